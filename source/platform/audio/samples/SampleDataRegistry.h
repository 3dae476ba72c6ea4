// Decoded audio handed from the editor to the sample-playing blocks by handle, never by
// address. The writer publishes an immutable sample and gets a 64-bit token (slot and
// generation) that it writes into the model as a 12-byte record ("SSH1" + token); a block
// resolves the token to a counted reference and reads the sample until it lets go. A model
// string can thus only ever name a sample that is live in this process: anything else
// resolves to nothing.
// Threads: publish, retire and collect take the writer's mutex and allocate (never on the
// audio thread). acquire, the references' release and the record helpers are lock-free and
// allocation-free on any thread. A reference that drops to zero anywhere only queues its
// sample; collect frees it, on the writer's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// One channel of a sample as the writer hands it over: its first frame and its frame count.
struct cSampleChannel {
    const float* fData = nullptr;
    int32_t fFrames = 0;
};

// An immutable decoded sample. Channels may differ in length; frames() is the shortest,
// so reading frames [0, frames()) of every channel is always in bounds.
class cSampleData {
public:
    int32_t channelCount() const noexcept { return static_cast<int32_t>(fChannels.size()); }
    // Channel iChannel's first frame; iChannel must be in [0, channelCount()).
    const float* channel(int32_t iChannel) const noexcept { return fChannels[static_cast<size_t>(iChannel)].fData; }
    int32_t channelFrames(int32_t iChannel) const noexcept { return fChannels[static_cast<size_t>(iChannel)].fFrames; }
    // The data length: the shortest channel's frames.
    int32_t frames() const noexcept { return fFrames; }
    float sampleRate() const noexcept { return fSampleRate; }

private:
    friend class cSampleDataRegistry;
    std::vector<cSampleChannel> fChannels;
    int32_t fFrames = 0;
    float fSampleRate = 0.0f;
    std::shared_ptr<const void> fOwner;  // keeps the channel memory alive until collected
};

class cSampleDataRegistry;

// A counted reference to a live sample. Move-only; releasing (reset or destruction) is
// lock-free and allocation-free on any thread and never frees the sample itself.
class cSampleDataRef {
public:
    cSampleDataRef() noexcept = default;
    ~cSampleDataRef() { reset(); }
    cSampleDataRef(cSampleDataRef&& ioOther) noexcept;
    cSampleDataRef& operator=(cSampleDataRef&& ioOther) noexcept;
    cSampleDataRef(const cSampleDataRef&) = delete;
    cSampleDataRef& operator=(const cSampleDataRef&) = delete;

    // any thread: lock-free
    void reset() noexcept;
    const cSampleData* get() const noexcept { return fData; }
    const cSampleData* operator->() const noexcept { return fData; }
    explicit operator bool() const noexcept { return fData != nullptr; }
    // The token this reference was resolved from (0 when empty).
    uint64_t token() const noexcept { return fToken; }

private:
    friend class cSampleDataRegistry;
    cSampleDataRegistry* fRegistry = nullptr;
    const cSampleData* fData = nullptr;
    uint64_t fToken = 0;
};

class cSampleDataRegistry {
public:
    static constexpr int32_t kDefaultCapacity = 4096;

    // Room for iCapacity live samples at once (slots are reused after collect).
    explicit cSampleDataRegistry(int32_t iCapacity = kDefaultCapacity);
    // Frees every sample still held. No reference may outlive the registry.
    ~cSampleDataRegistry();
    cSampleDataRegistry(const cSampleDataRegistry&) = delete;
    cSampleDataRegistry& operator=(const cSampleDataRegistry&) = delete;

    //==== writer side: takes the writer's mutex, allocates ====

    // Registers a sample whose channels stay valid while iOwner lives, and returns its token
    // (never 0). The writer holds one reference until retire. Raises for no channels, a null
    // channel, a negative frame count, a rate that is not finite and positive, or a full
    // registry. Also frees what collect would.
    uint64_t publish(std::vector<cSampleChannel> iChannels, float iSampleRate, std::shared_ptr<const void> iOwner);
    // The same for channel data the registry takes over.
    uint64_t publish(std::vector<std::vector<float>> iChannels, float iSampleRate);
    // Withdraws the writer's reference: the token stops resolving at once; the sample is
    // freed by collect once no block holds it any more. An unknown or retired token is
    // ignored. Also frees what collect would.
    void retire(uint64_t iToken);
    // Frees every sample whose last reference has gone; returns how many were freed.
    int32_t collect();

    //==== any thread: lock-free, no allocation ====

    // A counted reference to the sample iToken names, or an empty one for a token that is
    // unknown, retired or stale.
    cSampleDataRef acquire(uint64_t iToken) noexcept;
    // Samples published and not yet freed (writer's view; for tests and diagnostics).
    int32_t liveCount() const noexcept;

private:
    friend class cSampleDataRef;
    struct cSlot;

    void release(uint32_t iSlot) noexcept;
    void pushRetired(uint32_t iSlot) noexcept;
    int32_t collectLocked();

    std::unique_ptr<cSlot[]> fSlots;
    uint32_t fCapacity = 0;
    std::atomic<uint32_t> fRetiredHead;  // intrusive stack of slots whose count reached zero
    std::atomic<int32_t> fLive{0};
    std::mutex fWriterMutex;
    std::vector<uint32_t> fFreeSlots;  // writer's mutex
};

// The process-wide registry that the editor writes through and the blocks read from. Its
// first call (construction) must not be on the audio thread: blocks fetch it when created.
cSampleDataRegistry& SampleDataRegistry_instance();

//==== the 12-byte model record ====

constexpr size_t kSampleRecordSize = 12;
constexpr char kSampleRecordMagic[4] = {'S', 'S', 'H', '1'};

// Writes the record for iToken (magic, then the token little-endian) into oRecord.
void SampleRecord_write(uint64_t iToken, char oRecord[kSampleRecordSize]) noexcept;
// The token of a record: 0 unless iBytes holds exactly kSampleRecordSize bytes starting with
// the magic. any thread: lock-free
uint64_t SampleRecord_read(const void* iBytes, size_t iSize) noexcept;

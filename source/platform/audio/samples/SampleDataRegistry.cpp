// Sample data registry. Each slot keeps one atomic word: the generation in the high 32 bits,
// a retired flag and the reference count (31 bits) in the low 32. A token names (generation, slot); acquiring is a
// compare-and-swap that only succeeds while the generation matches, the writer has not
// retired the sample and the count is above zero, so a retired or reused slot can never be resurrected by an old token. The count's
// last release pushes the slot onto a lock-free intrusive stack; the writer takes the whole
// stack at once (so the stack has no ABA problem), frees the samples, and only then moves
// the slot to its next generation and back to the free list.
#include "SampleDataRegistry.h"

#include "LogUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kNoChannels = "Sample data has no channels";
constexpr const char* kNullChannel = "Sample data has a channel without data";
constexpr const char* kBadFrames = "Sample data has a negative frame count";
constexpr const char* kBadRate = "Sample data has a sample rate that is not finite and positive";
constexpr const char* kRegistryFull = "Sample data registry is full";
constexpr const char* kBadCapacity = "Sample data registry capacity must be positive";

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint64_t kSlotMask = 0xFFFFFFFFull;
constexpr uint64_t kRetiredBit = 0x80000000ull;  // set by retire: acquiring fails from then on
constexpr uint64_t kCountMask = 0x7FFFFFFFull;

inline uint32_t generationOf(uint64_t iWord) noexcept { return static_cast<uint32_t>(iWord >> 32); }
inline uint32_t countOf(uint64_t iWord) noexcept { return static_cast<uint32_t>(iWord & kCountMask); }
inline uint64_t wordOf(uint32_t iGeneration, uint32_t iCount) noexcept {
    return (static_cast<uint64_t>(iGeneration) << 32) | iCount;
}

} // namespace

struct cSampleDataRegistry::cSlot {
    std::atomic<uint64_t> fState{wordOf(1, 0)};
    std::atomic<const cSampleData*> fData{nullptr};
    std::atomic<uint32_t> fNextRetired{kNoSlot};
    // Writer's mutex: the sample this slot owns, and whether the writer still holds its
    // own reference (between publish and retire).
    std::unique_ptr<cSampleData> fOwned;
    bool fPublished = false;
};

//==== references ====

cSampleDataRef::cSampleDataRef(cSampleDataRef&& ioOther) noexcept
    : fRegistry(std::exchange(ioOther.fRegistry, nullptr)),
      fData(std::exchange(ioOther.fData, nullptr)),
      fToken(std::exchange(ioOther.fToken, 0)) {}

cSampleDataRef& cSampleDataRef::operator=(cSampleDataRef&& ioOther) noexcept {
    if (this != &ioOther) {
        reset();
        fRegistry = std::exchange(ioOther.fRegistry, nullptr);
        fData = std::exchange(ioOther.fData, nullptr);
        fToken = std::exchange(ioOther.fToken, 0);
    }
    return *this;
}

void cSampleDataRef::reset() noexcept {
    if (fRegistry != nullptr) fRegistry->release(static_cast<uint32_t>(fToken & kSlotMask));
    fRegistry = nullptr;
    fData = nullptr;
    fToken = 0;
}

//==== registry ====

cSampleDataRegistry::cSampleDataRegistry(int32_t iCapacity) : fRetiredHead(kNoSlot) {
    if (iCapacity <= 0) MARZEL_THROW(std::invalid_argument(kBadCapacity));
    fCapacity = static_cast<uint32_t>(iCapacity);
    fSlots = std::make_unique<cSlot[]>(fCapacity);
    fFreeSlots.reserve(fCapacity);
    // Lowest slots first (popped from the back).
    for (uint32_t s = fCapacity; s > 0; --s) fFreeSlots.push_back(s - 1);
}

cSampleDataRegistry::~cSampleDataRegistry() {
    for (uint32_t s = 0; s < fCapacity; ++s) fSlots[s].fOwned.reset();
}

uint64_t cSampleDataRegistry::publish(std::vector<cSampleChannel> iChannels, float iSampleRate,
                                      std::shared_ptr<const void> iOwner) {
    if (iChannels.empty()) MARZEL_THROW(std::invalid_argument(kNoChannels));
    int32_t frames = iChannels.front().fFrames;
    for (const cSampleChannel& channel : iChannels) {
        if (channel.fData == nullptr) MARZEL_THROW(std::invalid_argument(kNullChannel));
        if (channel.fFrames < 0) MARZEL_THROW(std::invalid_argument(kBadFrames));
        frames = std::min(frames, channel.fFrames);
    }
    if (!std::isfinite(iSampleRate) || iSampleRate <= 0.0f) MARZEL_THROW(std::invalid_argument(kBadRate));

    auto data = std::make_unique<cSampleData>();
    data->fChannels = std::move(iChannels);
    data->fFrames = frames;
    data->fSampleRate = iSampleRate;
    data->fOwner = std::move(iOwner);

    std::lock_guard<std::mutex> lock(fWriterMutex);
    collectLocked();
    if (fFreeSlots.empty()) MARZEL_THROW(std::runtime_error(kRegistryFull));
    const uint32_t index = fFreeSlots.back();
    fFreeSlots.pop_back();
    cSlot& slot = fSlots[index];
    const uint32_t generation = generationOf(slot.fState.load(std::memory_order_relaxed));
    slot.fOwned = std::move(data);
    slot.fPublished = true;
    slot.fData.store(slot.fOwned.get(), std::memory_order_relaxed);
    // Release: a reader whose acquire sees the count of 1 also sees the data.
    slot.fState.store(wordOf(generation, 1), std::memory_order_release);
    fLive.fetch_add(1, std::memory_order_relaxed);
    return (static_cast<uint64_t>(generation) << 32) | index;
}

uint64_t cSampleDataRegistry::publish(std::vector<std::vector<float>> iChannels, float iSampleRate) {
    auto owned = std::make_shared<std::vector<std::vector<float>>>(std::move(iChannels));
    std::vector<cSampleChannel> channels;
    channels.reserve(owned->size());
    for (const std::vector<float>& channel : *owned) {
        if (channel.size() > static_cast<size_t>(INT32_MAX)) MARZEL_THROW(std::invalid_argument(kBadFrames));
        // An empty vector may have no storage; its frame count of 0 is never read.
        static const float kNoFrames = 0.0f;
        channels.push_back({channel.empty() ? &kNoFrames : channel.data(), static_cast<int32_t>(channel.size())});
    }
    return publish(std::move(channels), iSampleRate, std::move(owned));
}

void cSampleDataRegistry::retire(uint64_t iToken) {
    const uint32_t index = static_cast<uint32_t>(iToken & kSlotMask);
    const uint32_t generation = generationOf(iToken);
    std::lock_guard<std::mutex> lock(fWriterMutex);
    if (index < fCapacity && generation != 0) {
        cSlot& slot = fSlots[index];
        if (slot.fPublished && generationOf(slot.fState.load(std::memory_order_relaxed)) == generation) {
            slot.fPublished = false;
            slot.fState.fetch_or(kRetiredBit, std::memory_order_acq_rel);
            release(index);
        }
    }
    collectLocked();
}

int32_t cSampleDataRegistry::collect() {
    std::lock_guard<std::mutex> lock(fWriterMutex);
    return collectLocked();
}

int32_t cSampleDataRegistry::collectLocked() {
    uint32_t index = fRetiredHead.exchange(kNoSlot, std::memory_order_acquire);
    int32_t freed = 0;
    while (index != kNoSlot) {
        cSlot& slot = fSlots[index];
        const uint32_t next = slot.fNextRetired.load(std::memory_order_relaxed);
        slot.fData.store(nullptr, std::memory_order_relaxed);
        slot.fOwned.reset();
        // The count is 0, so no acquire can succeed; the next generation makes every old
        // token stale for good (0 is skipped: no token has generation 0).
        uint32_t generation = generationOf(slot.fState.load(std::memory_order_relaxed)) + 1;
        if (generation == 0) generation = 1;
        slot.fState.store(wordOf(generation, 0), std::memory_order_release);
        fFreeSlots.push_back(index);
        fLive.fetch_sub(1, std::memory_order_relaxed);
        ++freed;
        index = next;
    }
    return freed;
}

cSampleDataRef cSampleDataRegistry::acquire(uint64_t iToken) noexcept {
    cSampleDataRef ref;
    const uint32_t index = static_cast<uint32_t>(iToken & kSlotMask);
    const uint32_t generation = generationOf(iToken);
    if (index >= fCapacity || generation == 0) return ref;
    cSlot& slot = fSlots[index];
    uint64_t word = slot.fState.load(std::memory_order_acquire);
    for (;;) {
        if (generationOf(word) != generation || (word & kRetiredBit) != 0 || countOf(word) == 0 ||
            countOf(word) == kCountMask)
            return ref;
        if (slot.fState.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    ref.fRegistry = this;
    ref.fData = slot.fData.load(std::memory_order_relaxed);
    ref.fToken = iToken;
    return ref;
}

int32_t cSampleDataRegistry::liveCount() const noexcept { return fLive.load(std::memory_order_relaxed); }

void cSampleDataRegistry::release(uint32_t iSlot) noexcept {
    const uint64_t before = fSlots[iSlot].fState.fetch_sub(1, std::memory_order_acq_rel);
    if (countOf(before) == 1) pushRetired(iSlot);
}

void cSampleDataRegistry::pushRetired(uint32_t iSlot) noexcept {
    cSlot& slot = fSlots[iSlot];
    uint32_t head = fRetiredHead.load(std::memory_order_relaxed);
    do {
        slot.fNextRetired.store(head, std::memory_order_relaxed);
    } while (!fRetiredHead.compare_exchange_weak(head, iSlot, std::memory_order_release, std::memory_order_relaxed));
}

cSampleDataRegistry& SampleDataRegistry_instance() {
    static cSampleDataRegistry registry;
    return registry;
}

//==== records ====

void SampleRecord_write(uint64_t iToken, char oRecord[kSampleRecordSize]) noexcept {
    std::memcpy(oRecord, kSampleRecordMagic, sizeof(kSampleRecordMagic));
    for (int b = 0; b < 8; ++b) oRecord[4 + b] = static_cast<char>((iToken >> (8 * b)) & 0xFF);
}

uint64_t SampleRecord_read(const void* iBytes, size_t iSize) noexcept {
    if (iBytes == nullptr || iSize != kSampleRecordSize) return 0;
    const auto* bytes = static_cast<const unsigned char*>(iBytes);
    if (std::memcmp(bytes, kSampleRecordMagic, sizeof(kSampleRecordMagic)) != 0) return 0;
    uint64_t token = 0;
    for (int b = 0; b < 8; ++b) token |= static_cast<uint64_t>(bytes[4 + b]) << (8 * b);
    return token;
}

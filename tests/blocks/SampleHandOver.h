// Hands samples to blocks as the editor does: channel data registered in the process-wide
// sample data registry, its 12-byte record written into the block's "SampleSourcePtr". The
// owner of every published sample counts its frees and notes the ones off the test's
// thread. Whatever is still published is retired and collected when the hand-over goes.
#pragma once

#include "BlockTestFixture.h"
#include "SampleDataRegistry.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace BlockTest {

class cSampleHandOver {
public:
    cSampleHandOver() : fCounts(std::make_shared<cCounts>()) {}
    ~cSampleHandOver() {
        for (uint64_t token : fTokens) SampleDataRegistry_instance().retire(token);
        SampleDataRegistry_instance().collect();
    }
    cSampleHandOver(const cSampleHandOver&) = delete;
    cSampleHandOver& operator=(const cSampleHandOver&) = delete;

    // Registers channels (their lengths may differ) and returns the token.
    uint64_t publish(std::vector<std::vector<float>> iChannels, float iRate = 44100.0f) {
        auto counts = fCounts;
        const std::thread::id writer = std::this_thread::get_id();
        auto memory = std::shared_ptr<std::vector<std::vector<float>>>(
            new std::vector<std::vector<float>>(std::move(iChannels)),
            [counts, writer](std::vector<std::vector<float>>* iMemory) {
                counts->frees.fetch_add(1);
                if (std::this_thread::get_id() != writer) counts->freesOffThread.fetch_add(1);
                delete iMemory;
            });
        std::vector<cSampleChannel> channels;
        for (const std::vector<float>& channel : *memory)
            channels.push_back({channel.data(), static_cast<int32_t>(channel.size())});
        const uint64_t token = SampleDataRegistry_instance().publish(std::move(channels), iRate, memory);
        fTokens.push_back(token);
        return token;
    }
    // Writes the record of iToken into iPrefix + "SampleSourcePtr".
    static void handTo(cBlockRig& ioRig, uint64_t iToken, const std::string& iPrefix = "Blk_") {
        char record[kSampleRecordSize];
        SampleRecord_write(iToken, record);
        writeBytes(ioRig, std::string(record, sizeof(record)), iPrefix);
    }
    static void writeBytes(cBlockRig& ioRig, const std::string& iBytes, const std::string& iPrefix = "Blk_") {
        const int32_t id = ioRig.id(iPrefix + "SampleSourcePtr");
        ioRig.fStore->setString(id, iBytes.data(), static_cast<int32_t>(iBytes.size()));
    }
    uint64_t publishTo(cBlockRig& ioRig, std::vector<std::vector<float>> iChannels, const std::string& iPrefix = "Blk_") {
        const uint64_t token = publish(std::move(iChannels));
        handTo(ioRig, token, iPrefix);
        return token;
    }
    // The writer lets go of a sample (blocks may still hold it).
    void retire(uint64_t iToken) { SampleDataRegistry_instance().retire(iToken); }
    int32_t collect() { return SampleDataRegistry_instance().collect(); }

    int frees() const { return fCounts->frees.load(); }
    int freesOffThread() const { return fCounts->freesOffThread.load(); }

private:
    struct cCounts {
        std::atomic<int> frees{0};
        std::atomic<int> freesOffThread{0};
    };
    std::shared_ptr<cCounts> fCounts;
    std::vector<uint64_t> fTokens;
};

// 0, 1, 2, ... iFrames - 1.
inline std::vector<float> rampSamples(int32_t iFrames, float iOffset = 0.0f) {
    std::vector<float> samples(static_cast<size_t>(iFrames));
    for (int32_t i = 0; i < iFrames; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(i) + iOffset;
    return samples;
}

// A sine of period iPeriod frames and amplitude 0.5: sweep material within full scale.
inline std::vector<float> sineSamples(int32_t iFrames, float iPeriod) {
    std::vector<float> samples(static_cast<size_t>(iFrames));
    for (int32_t i = 0; i < iFrames; ++i)
        samples[static_cast<size_t>(i)] = 0.5f * std::sin(6.2831853f * static_cast<float>(i) / iPeriod);
    return samples;
}

} // namespace BlockTest

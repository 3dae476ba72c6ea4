// Test support for the editor's audio procedures and hand-overs: a drum loop made only of
// exact arithmetic (the same samples on every machine, on the 16-bit grid), the audio files of
// the application domain the tests load (WAV and AIFF, one to three channels), the store
// objects a sample-playing block and the audio engine would make, and the decoded audio of a
// loaded entry as the cache holds it. Threads: test thread only.
#pragma once

#include "AudioFileBytes.h"
#include "SampleDataRegistry.h"
#include "WindowTestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace AudioTest {

using namespace WindowTest;

constexpr uint32_t kLoopRate = 44100;
constexpr int32_t kLoopFrames = 44100;

// Four hits (a noise burst over a triangle tone, decaying) on the 16-bit grid.
inline std::vector<float> drumLoop() {
    std::vector<float> loop(size_t(kLoopFrames), 0.0f);
    const struct {
        int32_t start;
        float level;
    } kHits[] = {{2000, 0.9f}, {13000, 0.5f}, {24000, 0.7f}, {35000, 0.4f}};
    uint32_t seed = 12345u;
    for (const auto& hit : kHits) {
        float envelope = hit.level;
        for (int32_t i = 0; i < 8000; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = float(int32_t(seed >> 9) - (1 << 22)) / float(1 << 22);
            const int32_t phase = i % 294;  // 150 Hz
            const float tone = float(phase < 147 ? phase : 294 - phase) / 73.5f - 1.0f;
            loop[size_t(hit.start + i)] += envelope * (0.6f * noise + 0.4f * tone);
            envelope *= 0.9991f;
        }
    }
    for (float& sample : loop) sample = std::round(std::clamp(sample, -1.0f, 32767.0f / 32768.0f) * 32768.0f) / 32768.0f;
    return loop;
}

// iLeft and iRight interleaved, then any further channels.
inline std::vector<float> interleave(const std::vector<std::vector<float>>& iChannels) {
    std::vector<float> samples;
    for (size_t k = 0; k < iChannels[0].size(); ++k)
        for (const auto& channel : iChannels) samples.push_back(channel[k]);
    return samples;
}

class cAudioFixture : public cEditorFixture {
protected:
    // The loop as the files below hold it; its stereo and three-channel files mix back to it.
    const std::vector<float> fLoop = drumLoop();

    // Writes the files every audio test may load, under "audio/" of the application domain.
    void writeAudioFiles() {
        using MarzelTest::eSampleFormat;
        std::vector<float> above(fLoop.size()), below(fLoop.size()), noise(fLoop.size());
        uint32_t seed = 99u;
        for (size_t k = 0; k < fLoop.size(); ++k) {
            seed = seed * 1664525u + 1013904223u;
            const float offset = float(int32_t(seed >> 26) - 32) / 32768.0f;  // on the grid, exact sums
            above[k] = fLoop[k] + offset;
            below[k] = fLoop[k] - offset;
            noise[k] = float(int32_t(seed >> 16) - 32768) / 32768.0f;
        }
        writeApp("audio/loop.wav", MarzelTest::wavFileBytes(1, fLoop, kLoopRate, eSampleFormat::kInt16));
        writeApp("audio/loop.aiff", MarzelTest::aiffFileBytes(1, fLoop, kLoopRate));
        writeApp("audio/loop-stereo.wav", MarzelTest::wavFileBytes(2, interleave({above, below}), kLoopRate));
        writeApp("audio/loop-3ch.wav", MarzelTest::wavFileBytes(3, interleave({above, below, noise}), kLoopRate));
        writeApp("audio/loop-22050.wav", MarzelTest::wavFileBytes(1, fLoop, 22050));
        std::vector<float> changed = fLoop;
        changed[1234] += 0.25f;
        writeApp("audio/changed-22050.wav", MarzelTest::wavFileBytes(1, changed, 22050));
        writeApp("audio/short.wav", MarzelTest::wavFileBytes(1, std::vector<float>(fLoop.begin(), fLoop.begin() + 1000),
                                                             kLoopRate));
        writeApp("audio/silence.wav", MarzelTest::wavFileBytes(1, std::vector<float>(4410, 0.0f), kLoopRate));
        writeApp("audio/empty.wav", MarzelTest::wavFileBytes(1, {}, kLoopRate));
        writeApp("audio/nan.wav", MarzelTest::wavFileBytes(1, {0.5f, std::nanf(""), -0.5f}, kLoopRate));
        writeApp("audio/text.wav", "not audio at all");
        // Small files for the mixing and the hand-overs: constant, ramps, zeros.
        writeApp("audio/half.wav", MarzelTest::wavFileBytes(1, std::vector<float>(2000, 0.5f), 48000));
        for (const char* name : {"audio/zeros1.wav", "audio/zeros2.wav", "audio/zeros3.wav"})
            writeApp(name, MarzelTest::wavFileBytes(1, std::vector<float>(2000, 0.0f), 48000));
        std::vector<float> ramp(2 * 300);
        for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = float(k) / 1024.0f;
        writeApp("audio/ramp-stereo.aiff", MarzelTest::aiffFileBytes(2, ramp, 32000));
    }

    // A store with the objects that the sample-playing block of prefix "S_" and the audio
    // engine make, as the window finds them.
    Model::pStore handOverStore() {
        Model::pStore store = newStore({{"S_SampleSourcePtrCount", 0.0f}, {"T_SampleSourcePtrCount", 0.0f},
                                        {"AudioRootPtrCount", 0.0f}});
        for (const char* name : {"S_SampleSourcePtr", "T_SampleSourcePtr", "AudioRootPtr", "Hits", "Peaks", "Onsets"})
            store->setString(store->createObject(name, Model::kTypeString), "", 0);
        return store;
    }

    // Every byte of a string object.
    std::string bytesOf(const char* iName) const {
        const int32_t id = fStore->nameToId(iName);
        std::string bytes(size_t(std::max(0, fStore->getStringSize(id))), '\0');
        bytes.resize(size_t(std::max(0, fStore->getString(id, bytes.data(), int32_t(bytes.size())))));
        return bytes;
    }
    // The sample token a record object holds (0: none).
    uint64_t recordToken(const char* iName) const {
        const std::string bytes = bytesOf(iName);
        return SampleRecord_read(bytes.data(), bytes.size());
    }

    // The decoded audio of loaded entry iIndex as the cache holds it (scaled, channel after
    // channel).
    std::vector<float> decoded(cLuaGGUIWindow& iWindow, size_t iIndex) const {
        const cUseCachedResourceInScope<cMarzelSampleData> pin(iWindow.getWavData().at(iIndex).fResource, false);
        return pin ? pin->fSamples : std::vector<float>();
    }
};

} // namespace AudioTest

// Test fixture for plugs and plug chains: test signals (impulse, sine, noise, silence,
// non-finite bursts), a runner that drives anything with the plug Process signature in
// 64-frame batches, and measures (RMS, peak, Goertzel tone level, onset, finiteness).
// The runner watches allocations while it processes and checks the silent-flag contract.
// Threads: test thread only.
#pragma once

#include "AEPlug.h"
#include "AllocationChecker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PlugTest {

constexpr int kBatchFrames = 64;

//==== signals ====
std::vector<float> Silence(int iFrames);
std::vector<float> Impulse(int iFrames, int iAt = 0, float iAmplitude = 1.0f);
std::vector<float> Sine(int iFrames, double iFrequency, double iSampleRate, float iAmplitude = 1.0f,
                        double iPhase = 0.0);
// Uniform white noise in [-amplitude, amplitude], the same for the same seed.
std::vector<float> Noise(int iFrames, uint32_t iSeed, float iAmplitude = 1.0f);
// The signal with frames [at, at + length) replaced by value (NaN, inf, 1e30 ...).
std::vector<float> WithBurst(std::vector<float> iSignal, int iAt, int iLength, float iValue);

//==== measures over [begin, end); end -1 means the whole signal ====
double Rms(const std::vector<float>& iSignal, int iBegin = 0, int iEnd = -1);
float Peak(const std::vector<float>& iSignal, int iBegin = 0, int iEnd = -1);
// Amplitude of the tone at the frequency (Goertzel); exact for whole cycles in the window.
double ToneLevel(const std::vector<float>& iSignal, double iFrequency, double iSampleRate, int iBegin = 0,
                 int iEnd = -1);
// First frame whose magnitude exceeds the threshold, or -1.
int Onset(const std::vector<float>& iSignal, float iThreshold = 0.0f);
// First frame that is NaN or infinite, or -1.
int FirstNonFinite(const std::vector<float>& iSignal);
inline bool AllFinite(const std::vector<float>& iSignal) { return FirstNonFinite(iSignal) < 0; }
double ToDecibels(double iLevel);

//==== audio and the batch runner ====
struct cAudio {
    std::vector<float> left;
    std::vector<float> right;  // empty for mono
    bool stereo() const { return !right.empty(); }
    int frames() const { return static_cast<int>(left.size()); }
};
cAudio Mono(std::vector<float> iSignal);
cAudio Stereo(std::vector<float> iLeft, std::vector<float> iRight);

struct cRunOptions {
    bool bypass = false;
    int batchFrames = kBatchFrames;
    bool failOnAllocation = true;  // processing runs under a cFailOnAllocation guard
    bool checkSilentFlag = true;   // a batch reported silent must hold only zeros
};

struct cRunReport {
    int batches = 0;
    int silentBatches = 0;            // batches whose silent flag came back set
    std::vector<uint8_t> silentFlags; // per batch, as returned
};

// Processes the audio in place, batch by batch. The silent flag goes in set exactly when
// the batch's input is all zeros. Frames past the last whole batch are left untouched.
template <typename tUnit>
cRunReport RunBatches(tUnit& ioUnit, cAudio& ioAudio, const cRunOptions& iOptions = {});

// CreatePlug + ResetAudio(rate, 64, stereo); fails the test for an unknown name.
pAEPlug MakePlug(const std::string& iName, float iSampleRate = 48000.0f, bool iStereo = true);

//==== implementation details below ====
bool IsSilentBatch(const float* iLeft, const float* iRight, int iFrames);

template <typename tUnit>
cRunReport RunBatches(tUnit& ioUnit, cAudio& ioAudio, const cRunOptions& iOptions) {
    cRunReport report;
    const int frames = ioAudio.frames();
    const int batch = iOptions.batchFrames;
    if (ioAudio.stereo() && ioAudio.right.size() != ioAudio.left.size()) {
        ADD_FAILURE() << "left and right differ in length";
        return report;
    }
    report.silentFlags.reserve(static_cast<size_t>(frames / batch) + 1);
    int badSilentBatch = -1;
    {
        std::optional<cFailOnAllocation> guard;
        if (iOptions.failOnAllocation) guard.emplace();
        for (int start = 0; start + batch <= frames; start += batch) {
            float* left = ioAudio.left.data() + start;
            float* right = ioAudio.stereo() ? ioAudio.right.data() + start : left;
            bool silent = IsSilentBatch(left, right, batch);
            ioUnit.Process(batch, iOptions.bypass, silent, left, right);
            if (silent) {
                ++report.silentBatches;
                if (iOptions.checkSilentFlag && badSilentBatch < 0 && !IsSilentBatch(left, right, batch))
                    badSilentBatch = report.batches;
            }
            report.silentFlags.push_back(silent ? 1 : 0);
            ++report.batches;
        }
    }
    if (badSilentBatch >= 0) ADD_FAILURE() << "batch " << badSilentBatch << " reported silent but holds sound";
    return report;
}

} // namespace PlugTest

// The gain plugs: "gain" (linear factor times a decibel gain) and "tqgain" (a fader law
// of three coefficients), both running ProcessGain in place.
#include "AEGainPlugs.h"
#include "AEPlugCreators.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kMaxFold = 0.49998999f;  // 0.49999 in single precision
constexpr float kLn10 = 2.3025851f;
constexpr float kSnap = 1e-9f;
constexpr float kSettled = 1e-4f;
constexpr float kSilentTarget = 3.1622776e-13f;  // -250 dB
// The largest gain the "gain" plug can reach (100 * 10^(100/20)); the fader law's
// thousands of dB would otherwise give an infinite target and a NaN glide.
constexpr float kMaxFaderGain = 1e7f;

float rampCoefficient(float iSampleRate) {
    return 1.0f - std::exp(-kTwoPi * std::min(40.0f / iSampleRate, kMaxFold));
}

float idleCoefficient(float iSampleRate, int iBlockSize) {
    return 1.0f - std::exp(-kTwoPi * std::min(10.0f * static_cast<float>(iBlockSize) / iSampleRate, kMaxFold));
}

float decibelsToGain(float iDb) { return std::exp(iDb * 0.05f * kLn10); }

void fill(float* ioBuffer, int iFrames, float iValue) { std::fill(ioBuffer, ioBuffer + iFrames, iValue); }

// Four frames in one vector: lane-wise single-precision products, the same values as four
// scalar ones (the compiler does not vectorise the plain loops at the project's level).
typedef float v4f __attribute__((vector_size(16)));

inline v4f load4(const float* iFrom) {
    v4f v;
    std::memcpy(&v, iFrom, sizeof v);
    return v;
}

inline void store4(float* oTo, v4f iValue) { std::memcpy(oTo, &iValue, sizeof iValue); }

void scale(float* ioBuffer, int iFrames, float iGain) {
    const v4f gain = {iGain, iGain, iGain, iGain};
    int i = 0;
    for (; i + 4 <= iFrames; i += 4) store4(ioBuffer + i, load4(ioBuffer + i) * gain);
    for (; i < iFrames; ++i) ioBuffer[i] *= iGain;
}

// One group of four frames per step, each one 4-wide multiply per channel; returns the
// gain reached after the last group. A last group of fewer than four frames (callers pass
// multiples of four) scales only the frames that exist.
template <bool kStereo>
float glide(float* ioLeft, float* ioRight, int iFrames, float iCurrent, float iTarget, float iRamp) {
    const v4f fractions = {0.0f, 0.25f, 0.5f, 0.75f};
    int i = 0;
    for (; i + 4 <= iFrames; i += 4) {
        const float step = (iTarget - iCurrent) * iRamp;
        const v4f gains = v4f{iCurrent, iCurrent, iCurrent, iCurrent} + v4f{step, step, step, step} * fractions;
        store4(ioLeft + i, load4(ioLeft + i) * gains);
        if constexpr (kStereo) store4(ioRight + i, load4(ioRight + i) * gains);
        iCurrent = iCurrent + step;
    }
    if (i < iFrames) {
        const float step = (iTarget - iCurrent) * iRamp;
        for (int j = 0; i + j < iFrames; ++j) {
            const float gain = iCurrent + step * fractions[j];
            ioLeft[i + j] *= gain;
            if constexpr (kStereo) ioRight[i + j] *= gain;
        }
        iCurrent = iCurrent + step;
    }
    return iCurrent;
}

class cAEGainPlug final : public iAEPlug {
public:
    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return 2; }
    int GetFeedbackCount() override { return 0; }
    int FindParam(const std::string& iName) override {
        if (iName == "gain") return 0;
        if (iName == "db") return 1;
        return -1;
    }
    void GetParamRange(int /*iIndex: one range serves every index*/, float& oMin, float& oMax) override {
        oMin = -100.0f;
        oMax = 100.0f;
    }
    bool ConvertParamValueToText(int, float, std::string&) override { return false; }
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    void ResetAudio(float iSampleRate, int iBlockSize, bool /*iStereo*/) override {
        fRamp = rampCoefficient(iSampleRate);
        fIdle = idleCoefficient(iSampleRate, iBlockSize);
        fCurrent = fTarget;
    }
    int GetLatency() override { return 0; }
    // audio thread: no allocation, no blocking lock, no I/O
    void SetParam(int iIndex, float iValue) override {
        if (iIndex == 0) fGain = iValue;
        else if (iIndex == 1) fDb = iValue;
        // Values past the range (a logcut law has no limit) give at most the range's largest
        // gain, never an infinite or NaN target.
        const float target = fGain * decibelsToGain(fDb);
        fTarget = std::isnan(target) ? 0.0f : std::clamp(target, -kMaxFaderGain, kMaxFaderGain);
    }
    float GetFeedback(int) override { return 0.0f; }
    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override {
        ProcessGain(iFrames, iBypass, ioSilent, ioLeft, ioRight, fCurrent, fTarget, fRamp, fIdle);
    }
    void Idle() override {}

private:
    float fGain = 1.0f;
    float fDb = 0.0f;
    float fCurrent = 1.0f;
    float fTarget = 1.0f;
    float fRamp = 0.0f;
    float fIdle = 0.0f;
};

class cAETQGainPlug final : public iAEPlug {
public:
    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return 3; }
    int GetFeedbackCount() override { return 0; }
    int FindParam(const std::string& iName) override {
        if (iName == "x") return 0;
        if (iName == "n") return 1;
        if (iName == "k") return 2;
        return -1;
    }
    void GetParamRange(int iIndex, float& oMin, float& oMax) override {
        if (iIndex == 0) {
            oMin = 0.0f;
            oMax = 1.0f;
        } else if (iIndex == 1 || iIndex == 2) {
            oMin = -10000.0f;
            oMax = 10000.0f;
        }
    }
    bool ConvertParamValueToText(int iIndex, float iValue, std::string& oText) override {
        if (iIndex != 0) return false;
        if (iValue < 1e-9) {
            oText = "-oo";
            return true;
        }
        const double value = iValue;
        const double db = -1.0 / value + (static_cast<double>(fK) + static_cast<double>(fN) * value);
        if (db < -250.0) {
            oText = "-oo";
            return true;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", db);
        oText = text;
        return true;
    }
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    void ResetAudio(float iSampleRate, int iBlockSize, bool /*iStereo*/) override {
        fRamp = rampCoefficient(iSampleRate);
        fIdle = idleCoefficient(iSampleRate, iBlockSize);
        updateTarget();
        fCurrent = fTarget;
    }
    int GetLatency() override { return 0; }
    // audio thread: no allocation, no blocking lock, no I/O
    void SetParam(int iIndex, float iValue) override {
        float* field = iIndex == 0 ? &fX : iIndex == 1 ? &fN : iIndex == 2 ? &fK : nullptr;
        if (field == nullptr) return;
        if (iValue != *field || std::isnan(iValue) || std::isnan(*field)) {
            *field = iValue;
            fTargetStale = true;
        }
    }
    float GetFeedback(int) override { return 0.0f; }
    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override {
        updateTarget();
        ProcessGain(iFrames, iBypass, ioSilent, ioLeft, ioRight, fCurrent, fTarget, fRamp, fIdle);
    }
    void Idle() override {}

private:
    void updateTarget() {
        if (!fTargetStale) return;
        fTargetStale = false;
        if (fX < 1e-9f) {
            fTarget = 0.0f;
            return;
        }
        const float db = -1.0f / fX + (fN * fX + fK);
        float target = decibelsToGain(db);
        if (target < kSilentTarget) target = 0.0f;
        if (target > kMaxFaderGain) target = kMaxFaderGain;
        if (std::isnan(target)) target = 0.0f;  // a NaN coefficient falls back to a new plug's silence
        fTarget = target;
    }

    float fX = 0.0f;
    float fN = 0.0f;
    float fK = 0.0f;
    bool fTargetStale = true;
    float fCurrent = 0.0f;
    float fTarget = 0.0f;
    float fRamp = 0.0f;
    float fIdle = 0.0f;
};

} // namespace

void ProcessGain(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight, float& ioCurrent,
                 float iTarget, float iRamp, float iIdle) noexcept {
    float target = iTarget;
    if (std::fabs(target) < kSnap) target = 0.0f;
    if (std::fabs(target - 1.0f) < kSnap) target = 1.0f;
    if (!std::isfinite(ioCurrent)) ioCurrent = target;  // a broken glide restarts at the target

    const bool stereo = ioRight != ioLeft;
    if (std::fabs(ioCurrent - target) < kSettled) {
        ioCurrent = target;
        if (iBypass || target == 1.0f || ioSilent) return;
        if (target == 0.0f) {
            fill(ioLeft, iFrames, 0.0f);
            if (stereo) fill(ioRight, iFrames, 0.0f);
            ioSilent = true;
            return;
        }
        scale(ioLeft, iFrames, target);
        if (stereo) scale(ioRight, iFrames, target);
        return;
    }
    if (ioSilent || iBypass) {
        ioCurrent = ioCurrent + (target - ioCurrent) * iIdle;
        return;
    }
    ioCurrent = stereo ? glide<true>(ioLeft, ioRight, iFrames, ioCurrent, target, iRamp)
                       : glide<false>(ioLeft, ioRight, iFrames, ioCurrent, target, iRamp);
}

pAEPlug AEPlugs::createGainPlug() { return std::make_shared<cAEGainPlug>(); }
pAEPlug AEPlugs::createTQGainPlug() { return std::make_shared<cAETQGainPlug>(); }

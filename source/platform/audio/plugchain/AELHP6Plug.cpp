// "lp6" and "hp6": one-pole filters of 6 dB per octave whose coefficient glides once per
// call. At the open end of the range (20000 Hz low-pass, 20 Hz high-pass) the filter
// switches itself off. Mono only: a stereo chain runs a twin on the right channel, the two
// side by side in one loop.
#include "AEPlugCreators.h"
#include "AEPlugMath.h"
#include "BlockLimits.h"

#include <cmath>
#include <cstdio>

namespace {

using namespace AEPlugMath;

class cAELHP6Plug final : public iAEPlug {
public:
    explicit cAELHP6Plug(int iMode) : fMode(iMode) {}

    bool CanProcessStereo() override { return false; }
    int GetParamCount() override { return 1; }
    int GetFeedbackCount() override { return 0; }
    int FindParam(const std::string& iName) override { return iName == "freq" ? 0 : -1; }
    void GetParamRange(int, float& oMin, float& oMax) override {
        oMin = 20.0f;
        oMax = 20000.0f;
    }
    bool ConvertParamValueToText(int, float iValue, std::string& oText) override {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(iValue));
        oText = text;
        return true;
    }
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    int GetLatency() override { return 0; }
    float GetFeedback(int) override { return 0.0f; }
    void Idle() override {}

    // Every index sets the frequency.
    void SetParam(int, float iValue) override {
        fFrequency = sanitizeParam(iValue, 20.0f, 20000.0f, 441.0f);
        updateTarget();
    }

    void ResetAudio(float iSampleRate, int iBlockSize, bool) override {
        fSampleRate = sanitizeRate(iSampleRate, fSampleRate);
        fState = 0.0f;
        fSmoothing = 1.0f - std::exp(-kTwoPi * 10.0f * static_cast<float>(iBlockSize) / fSampleRate);
        if (!(fSmoothing >= 0.0f && fSmoothing <= 1.0f)) fSmoothing = fSmoothing > 1.0f ? 1.0f : 0.0f;
        fCurrent = fTarget;
        updateTarget();
    }

    // audio thread: the filter forgets its input.
    void SoftResetAudio() override { fState = 0.0f; }

    // audio thread: no allocation, no blocking lock, no I/O. Filters the left buffer only.
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float*) override {
        if (!beginCall(iBypass, ioSilent)) return;
        float state = fState;
        if (fMode == 0)
            lowPass(fCurrent, state, ioLeft, iFrames);
        else
            highPass(fCurrent, state, ioLeft, iFrames);
        endCall(state, ioSilent);
    }

    // audio thread: no allocation, no blocking lock, no I/O. The recursion of one channel
    // waits on itself sample by sample; the two channels run side by side in one loop.
    bool ProcessWithTwin(iAEPlug& ioTwin, int iFrames, bool iBypass, bool& ioLeftSilent, bool& ioRightSilent,
                         float* ioLeft, float* ioRight) override {
        auto* const twin = dynamic_cast<cAELHP6Plug*>(&ioTwin);
        if (twin == nullptr || twin == this || twin->fMode != fMode || ioLeft == ioRight) return false;
        const bool left = beginCall(iBypass, ioLeftSilent);
        const bool right = twin->beginCall(iBypass, ioRightSilent);
        float leftState = fState, rightState = twin->fState;
        if (left && right) {
            const float kLeft = fCurrent, kRight = twin->fCurrent;
            if (fMode == 0) {
                for (int i = 0; i < iFrames; ++i) {
                    leftState = leftState + kLeft * (ioLeft[i] - leftState);
                    rightState = rightState + kRight * (ioRight[i] - rightState);
                    ioLeft[i] = leftState;
                    ioRight[i] = rightState;
                }
            } else {
                for (int i = 0; i < iFrames; ++i) {
                    const float x = ioLeft[i], y = ioRight[i];
                    leftState = leftState + kLeft * (x - leftState);
                    rightState = rightState + kRight * (y - rightState);
                    ioLeft[i] = x - leftState;
                    ioRight[i] = y - rightState;
                }
            }
        } else if (left) {
            fMode == 0 ? lowPass(fCurrent, leftState, ioLeft, iFrames) : highPass(fCurrent, leftState, ioLeft, iFrames);
        } else if (right) {
            fMode == 0 ? lowPass(twin->fCurrent, rightState, ioRight, iFrames)
                       : highPass(twin->fCurrent, rightState, ioRight, iFrames);
        }
        if (left) endCall(leftState, ioLeftSilent);
        if (right) twin->endCall(rightState, ioRightSilent);
        return true;
    }

private:
    // The start of a call: false when this call leaves the buffer as it is (transparent,
    // bypassed, or silent with a state that has rung out below the silence level); otherwise
    // the coefficient has glided.
    bool beginCall(bool iBypass, bool iSilent) {
        if (fTransparent || iBypass || (iSilent && std::fabs(fState) <= Block::kSilenceLevel)) {
            fState = 0.0f;
            return false;
        }
        fCurrent = fCurrent + (fTarget - fCurrent) * fSmoothing;
        if (fMode == 0 ? fCurrent > 0.9999f : fCurrent < 0.00001f) {
            fTransparent = true;
            return false;
        }
        return true;
    }

    void endCall(float iState, bool& ioSilent) {
        // A non-finite input must not stick in the memory beyond this call.
        if (!std::isfinite(iState) || std::fabs(iState) < 1e-9f) iState = 0.0f;
        fState = iState;
        ioSilent = false;
    }

    static void lowPass(float iK, float& ioState, float* ioData, int iFrames) {
        float state = ioState;
        for (int i = 0; i < iFrames; ++i) {
            state = state + iK * (ioData[i] - state);
            ioData[i] = state;
        }
        ioState = state;
    }

    static void highPass(float iK, float& ioState, float* ioData, int iFrames) {
        float state = ioState;
        for (int i = 0; i < iFrames; ++i) {
            state = state + iK * (ioData[i] - state);
            ioData[i] = ioData[i] - state;
        }
        ioState = state;
    }

    void updateTarget() {
        if (fMode == 0 && fFrequency == 20000.0f) {
            fTarget = 1.0f;
            return;
        }
        if (fMode == 1 && fFrequency == 20.0f) {
            fTarget = 0.0f;
            return;
        }
        if ((fMode == 0 && fCurrent > 0.9999f) || (fMode == 1 && fCurrent < 0.00001f)) fTransparent = false;
        const float relative = fFrequency / fSampleRate;
        fTarget = 1.0f - std::exp(-kTwoPi * (relative < kAlmostHalf ? relative : kAlmostHalf));
    }

    int fMode;
    float fSampleRate = 44100.0f;
    float fFrequency = 441.0f;
    float fTarget = 0.060898662f;
    float fSmoothing = 0.13279152f;
    float fCurrent = 0.0f;
    float fState = 0.0f;
    bool fTransparent = false;
};

} // namespace

pAEPlug AEPlugs::createLHP6Plug(int iMode) { return std::make_shared<cAELHP6Plug>(iMode == 1 ? 1 : 0); }

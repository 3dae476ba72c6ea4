// "delay": a gliding delay line of whole frames, optionally rounded to a step of samples.
// The line is one power-of-two ring (interleaved when stereo) that keeps recording while
// bypassed and counts how much of its recent past is silence.
// Memory: the ring is allocated only in ResetAudio, for the longest delay the parameter
// ranges allow at that rate; SetParam and Process only choose the span in use.
#include "AEDelayPlug.h"
#include "AEPlugCreators.h"
#include "AEPlugMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using namespace AEPlugMath;
using AEDelayPlug::cAEDelay;

constexpr float kMaxParam = 10000.0f;     // every parameter's range is 0 .. 10000
constexpr int32_t kMaxBlockSize = 16384;  // larger blocks are held here when sizing

class cAEDelayPlug final : public iAEPlug {
public:
    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return 3; }
    int GetFeedbackCount() override { return 0; }
    int FindParam(const std::string& iName) override {
        if (iName == "time") return 0;
        if (iName == "maxTime") return 1;
        if (iName == "roundTo") return 2;
        return -1;
    }
    void GetParamRange(int, float& oMin, float& oMax) override {
        oMin = 0.0f;
        oMax = kMaxParam;
    }
    bool ConvertParamValueToText(int, float, std::string&) override { return false; }
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    int GetLatency() override { return 0; }
    float GetFeedback(int) override { return 0.0f; }
    void Idle() override {}

    // audio thread: no allocation; a new maximum or rounding step only chooses and clears
    // the span of the line in use.
    void SetParam(int iIndex, float iValue) override {
        switch (iIndex) {
            case 0: fTime = sanitizeParam(iValue, 0.0f, kMaxParam, 100.0f); break;
            case 1: fMaxTime = sanitizeParam(iValue, 0.0f, kMaxParam, 500.0f); break;
            case 2: fRoundTo = truncToInt(sanitizeParam(iValue, 0.0f, kMaxParam, 0.0f)); break;
            default: break;
        }
        updatePrivates();
    }

    // Allocates when the rate, block size or channel count changes the room needed.
    void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) override {
        fSampleRate = sanitizeRate(iSampleRate, fSampleRate);
        fBlockSize = std::clamp(iBlockSize, 1, kMaxBlockSize);
        fStereo = iStereo;
        fSmoothing = 1.0f - std::exp(-kTwoPi * 5.0f * static_cast<float>(fBlockSize) / fSampleRate);
        // The only allocation: room for the longest delay any parameter values can ask for.
        fLine.reserve(channels() * (longestPossibleDelay() + fBlockSize));
        updatePrivates(true);
        fCurrentDelay = fTargetDelay;
        fLine.clear();
    }

    void SoftResetAudio() override { fLine.clear(); }

    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override {
        if (iFrames <= 0 || !fLine.ready()) return;
        const int32_t n = iFrames;
        const float old = fCurrentDelay;
        const float next = old + guardTiny(fTargetDelay - old) * fSmoothing;
        // Once a step no longer changes the float the glide has stalled just short of its
        // target (below it, when gliding up, truncation would read one frame early): land.
        fCurrentDelay = next == old ? fTargetDelay : next;
        const int32_t d0 = limitDelay(old);
        const int32_t d1 = limitDelay(fCurrentDelay);

        if (fStereo) {
            if (ioSilent) fLine.feedDeath(2 * n);
            else fLine.feedStereo(n, ioLeft, ioRight);
        } else {
            if (ioSilent) fLine.feedDeath(n);
            else fLine.feed(n, ioLeft);
        }
        if (iBypass) return;

        const int64_t reach = (int64_t(n) + std::max(d0, d1)) * channels();
        if (fLine.quietCount() >= reach) {
            if (ioSilent) return;
            std::memset(ioLeft, 0, sizeof(float) * n);
            if (fStereo && ioRight != ioLeft) std::memset(ioRight, 0, sizeof(float) * n);
            ioSilent = true;
            return;
        }

        const uint32_t w = fLine.writePosition();
        if (d0 == d1) {
            if (d0 == 0) return;
            if (fStereo) {
                const uint32_t base = w - 2u * static_cast<uint32_t>(d0 + n);
                for (int32_t i = 0; i < n; ++i) {
                    ioLeft[i] = fLine.at(base + 2u * i);
                    ioRight[i] = fLine.at(base + 2u * i + 1u);
                }
            } else {
                const uint32_t base = w - static_cast<uint32_t>(d0 + n);
                for (int32_t i = 0; i < n; ++i) ioLeft[i] = fLine.at(base + i);
            }
        } else {
            // The read position moves by whole frames; no interpolation.
            const float span = fCurrentDelay - old;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t di = limitDelay(old + span * static_cast<float>(i) / static_cast<float>(n));
                if (fStereo) {
                    const uint32_t pos = w - 2u * static_cast<uint32_t>(di + n - i);
                    ioLeft[i] = fLine.at(pos);
                    ioRight[i] = fLine.at(pos + 1u);
                } else {
                    ioLeft[i] = fLine.at(w + static_cast<uint32_t>(i) - static_cast<uint32_t>(n) - static_cast<uint32_t>(di));
                }
            }
        }
        ioSilent = false;
    }

private:
    int32_t channels() const { return fStereo ? 2 : 1; }

    // Frames for a time in milliseconds. With a rounding step R, times of a second or more
    // count units of R samples, and the result is rounded up to a multiple of R.
    int32_t framesFor(float iMilliseconds, int32_t iRoundTo, float iRate) const {
        const float sign = iRoundTo != 0 ? -1.0f : 1.0f;
        const float s = iMilliseconds * 0.001f * sign;
        if (s >= 0.0f) return truncToInt(s * iRate + 0.5f);
        const float unit = s > -1.0f ? iRate : static_cast<float>(iRoundTo);
        const int32_t q = truncToInt(0.5f - unit * s);
        const int32_t frames = iRoundTo + q - 1;
        return frames - frames % iRoundTo;
    }

    // The longest delay the law gives over the whole parameter range at this rate.
    int32_t longestPossibleDelay() const {
        const int32_t unrounded = framesFor(kMaxParam, 0, fSampleRate);
        const int32_t inSteps = 110000;  // 10 s in units of at most 10000 samples, rounded up
        const int32_t underASecond = truncToInt(fSampleRate + 0.5f) + static_cast<int32_t>(kMaxParam);
        return std::max({unrounded, inSteps, underASecond});
    }

    int32_t limitDelay(float iFrames) const {
        const int32_t frames = truncToInt(iFrames);
        return frames < 0 ? 0 : std::min(frames, fMaxDelay);
    }

    void updatePrivates(bool iForce = false) {
        fMaxDelay = framesFor(fMaxTime, fRoundTo, fSampleRate);
        // A rounded time below a second can exceed a maximum given in units of R samples.
        fTargetDelay = static_cast<float>(std::min(framesFor(std::min(fTime, fMaxTime), fRoundTo, fSampleRate), fMaxDelay));
        const int32_t needed = channels() * (fMaxDelay + fBlockSize);
        if (needed == fLine.lineLength() && !iForce) return;
        if (fLine.fits(needed)) fLine.setLength(needed);  // before the first ResetAudio: sized there
    }

public:
    const cAEDelay& line() const { return fLine; }

private:
    float fSampleRate = 44100.0f;
    int32_t fBlockSize = 64;
    bool fStereo = false;
    float fTime = 100.0f;
    float fMaxTime = 500.0f;
    int32_t fRoundTo = 0;
    float fTargetDelay = 0.0f;
    float fCurrentDelay = 0.0f;
    float fSmoothing = 0.0f;
    int32_t fMaxDelay = 0;
    cAEDelay fLine;
};

} // namespace

const AEDelayPlug::cAEDelay* AEDelayPlug::FindLine(const iAEPlug& iPlug) {
    const auto* plug = dynamic_cast<const cAEDelayPlug*>(&iPlug);
    return plug ? &plug->line() : nullptr;
}

pAEPlug AEPlugs::createDelayPlug() { return std::make_shared<cAEDelayPlug>(); }

// "lp12", "bp12", "hp12", "notch12", "bpPeak", "lpShelf", "hpShelf": one second-order
// filter class with seven coefficient makers and one direct-form-I kernel. Coefficients
// glide to new settings over a time that depends on the cutoff; settings that make the
// filter (nearly) transparent take it out of the path with a short cross-fade.
#include "AEPlugCreators.h"
#include "AEPlugMath.h"
#include "BlockLimits.h"

#include <cmath>
#include <cstdio>

namespace {

using namespace AEPlugMath;

enum eFilterType { kLowPass = 0, kBandPass, kHighPass, kNotch, kPeak, kLowShelf, kHighShelf };

// Divided by a0, in this order.
struct cBiQuadCoeffs {
    float a1 = 0.0f, a2 = 0.0f, b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
};

// x[n-2], x[n-1], y[n-2], y[n-1]
struct cBiQuadState {
    float x2 = 0.0f, x1 = 0.0f, y2 = 0.0f, y1 = 0.0f;
};

enum eKernel { kFilter, kCrossFade, kRingDown };

constexpr int64_t kLongestRing = int64_t{1} << 31;  // frames: a ring this long does not end

// Four samples of one channel. Only the third and fourth outputs become state, so only
// they pass the tiny-value guard; the first two feed the recursion as computed.
// kRingDown runs on zero input and discards the output; kCrossFade writes
// iWet * y + (1 - iWet) * x.
template <eKernel kKind>
inline void runGroup(const cBiQuadCoeffs& iK, cBiQuadState& ioS, float* ioData, float iWet) {
    float x0 = 0.0f, x1 = 0.0f, x2 = 0.0f, x3 = 0.0f;
    if constexpr (kKind != kRingDown) {
        x0 = ioData[0];
        x1 = ioData[1];
        x2 = ioData[2];
        x3 = ioData[3];
    }
    const float y0 = iK.b0 * x0 + iK.b1 * ioS.x1 + iK.b2 * ioS.x2 - iK.a1 * ioS.y1 - iK.a2 * ioS.y2;
    const float y1 = iK.b0 * x1 + iK.b1 * x0 + iK.b2 * ioS.x1 - iK.a1 * y0 - iK.a2 * ioS.y1;
    const float y2 = iK.b0 * x2 + iK.b1 * x1 + iK.b2 * x0 - iK.a1 * y1 - iK.a2 * y0;
    const float y3 = iK.b0 * x3 + iK.b1 * x2 + iK.b2 * x1 - iK.a1 * y2 - iK.a2 * y1;
    ioS.x2 = x2;
    ioS.x1 = x3;
    ioS.y2 = guardTiny(y2);
    ioS.y1 = guardTiny(y3);
    if constexpr (kKind == kFilter) {
        ioData[0] = y0;
        ioData[1] = y1;
        ioData[2] = y2;
        ioData[3] = y3;
    } else if constexpr (kKind == kCrossFade) {
        const float dry = 1.0f - iWet;
        ioData[0] = iWet * y0 + dry * x0;
        ioData[1] = iWet * y1 + dry * x1;
        ioData[2] = iWet * y2 + dry * x2;
        ioData[3] = iWet * y3 + dry * x3;
    }
}

class cAEBiQuadPlug final : public iAEPlug {
public:
    explicit cAEBiQuadPlug(int iFilterType) : fFilterType(iFilterType) {
        // Defined coefficient sets from the construction values; the first real update
        // still applies at once.
        updatePrivates();
        fCurrent = fTarget;
        fStart = fTarget;
        fFresh = true;
    }

    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return 3; }
    int GetFeedbackCount() override { return 0; }
    int FindParam(const std::string& iName) override {
        if (iName == "freq") return 0;
        if (iName == "q") return 1;
        if (iName == "db" && fFilterType >= kPeak) return 2;
        return -1;
    }
    void GetParamRange(int iIndex, float& oMin, float& oMax) override {
        switch (iIndex) {
            case 0: oMin = 20.0f; oMax = 20000.0f; break;
            case 1: oMin = 0.01f; oMax = 10000.0f; break;
            case 2: oMin = -100.0f; oMax = 100.0f; break;
            default: break;
        }
    }
    bool ConvertParamValueToText(int iIndex, float iValue, std::string& oText) override {
        char text[64];
        std::snprintf(text, sizeof text, (iIndex == 1 || iIndex == 2) ? "%.2f" : "%.0f", static_cast<double>(iValue));
        oText = text;
        return true;
    }
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    int GetLatency() override { return 0; }
    float GetFeedback(int) override { return 0.0f; }
    void Idle() override {}

    // The frequency is not held to its range (values beyond it reach the clamps of the
    // coefficient update); Q and gain are, since outside them the filter is undefined.
    void SetParam(int iIndex, float iValue) override {
        switch (iIndex) {
            case 0: fFrequency = std::isnan(iValue) ? 20.0f : iValue; break;
            case 1: fQ = sanitizeParam(iValue, 0.01f, 10000.0f, 1.0f); break;
            case 2: fGain = sanitizeParam(iValue, -100.0f, 100.0f, 0.0f); break;
            default: break;
        }
        updatePrivates();
    }

    void ResetAudio(float iSampleRate, int, bool) override {
        fSampleRate = sanitizeRate(iSampleRate, fSampleRate);
        clearState();
        fFresh = true;
        // 10 ms rounded down to whole batches of 64, and never shorter than one batch, so
        // that every fade completes.
        int32_t fade = truncToInt(0.01f * fSampleRate);
        fade -= fade % 64;
        fFadeLength = fade < 64 ? 64 : fade;
        fFadeInverse = 1.0f / static_cast<float>(fFadeLength);
        updatePrivates();
        fCurrent = fTarget;
        fGlideBase = truncToInt(0.075f * fSampleRate);
        fGlideRemaining = 0;
        finishFade();
    }

    void SoftResetAudio() override {
        clearState();
        fFresh = true;
        fCurrent = fTarget;
        fGlideRemaining = 0;
        finishFade();
    }

    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override {
        const bool stereo = ioRight != ioLeft;
        if (fGlideRemaining != 0) {
            fGlideRemaining -= iFrames;
            if (fGlideRemaining <= 0 || iBypass || fTransparent) {
                if (iBypass || fTransparent) clearState();
                fGlideRemaining = 0;
                fCurrent = fTarget;
            } else {
                const float g = 1.0f - static_cast<float>(fGlideRemaining) * fGlideStep;
                fCurrent.a1 = fStart.a1 + g * (fTarget.a1 - fStart.a1);
                fCurrent.a2 = fStart.a2 + g * (fTarget.a2 - fStart.a2);
                fCurrent.b0 = fStart.b0 + g * (fTarget.b0 - fStart.b0);
                fCurrent.b1 = fStart.b1 + g * (fTarget.b1 - fStart.b1);
                fCurrent.b2 = fStart.b2 + g * (fTarget.b2 - fStart.b2);
            }
            fRingFrames = -1;  // the poles moved: a ring is counted again from here
        }

        if (iBypass || fTransparent) {
            // Out of the path: the state rings down on zero input, the buffers stay.
            if (!ringing()) return;
            run<kRingDown>(iFrames, ioLeft, stereo ? ioRight : nullptr, 0.0f, 0.0f);
        } else {
            if (ioSilent && !(stateSum() > static_cast<double>(Block::kSilenceLevel) && ringsOn(iFrames))) return;
            if (!ioSilent) fRingFrames = -1;
            if (fFadePending && fFadeRemaining > 0) {
                const int32_t length = fFadeLength, remaining = fFadeRemaining;
                float start, end;
                if (fFadeDirection == 1) {
                    start = static_cast<float>(remaining) * fFadeInverse;
                    end = static_cast<float>(remaining - iFrames) * fFadeInverse;
                } else {
                    start = static_cast<float>(length - remaining) * fFadeInverse;
                    end = static_cast<float>(length - remaining + iFrames) * fFadeInverse;
                }
                end = end < 0.0f ? 0.0f : (end > 1.0f ? 1.0f : end);
                fFadeRemaining = remaining - iFrames;
                run<kCrossFade>(iFrames, ioLeft, stereo ? ioRight : nullptr, start, end);
                if (fFadeRemaining < 1) {
                    fFadePending = false;
                    if (fFadeDirection == 1) {
                        fTransparent = true;
                        clearState();
                    }
                }
            } else {
                run<kFilter>(iFrames, ioLeft, stereo ? ioRight : nullptr, 0.0f, 0.0f);
            }
        }

        flushState(fLeft);
        flushState(fRight);
        ioSilent = false;
    }

private:
    template <eKernel kKind>
    void run(int iFrames, float* ioLeft, float* ioRight, float iStart, float iEnd) {
        const cBiQuadCoeffs k = fCurrent;
        cBiQuadState left = fLeft, right = fRight;
        const float slope = iEnd - iStart;
        const float count = static_cast<float>(iFrames);
        for (int j = 0; j + 4 <= iFrames; j += 4) {
            // All four samples of a group share the wet fraction of its first sample.
            const float wet = kKind == kCrossFade ? iStart + slope * static_cast<float>(j) / count : 0.0f;
            runGroup<kKind>(k, left, kKind == kRingDown ? nullptr : ioLeft + j, wet);
            if (ioRight) runGroup<kKind>(k, right, kKind == kRingDown ? nullptr : ioRight + j, wet);
        }
        fLeft = left;
        fRight = right;
    }

    // The decayed-state test of both channels, in double precision as it always was.
    double stateSum() const {
        return static_cast<double>(std::fabs(fLeft.y1)) + std::fabs(fLeft.y2) + std::fabs(fRight.y1) +
               std::fabs(fRight.y2);
    }
    // While bypassed or transparent the output is not heard: the state rings down only so far.
    bool ringing() const { return stateSum() > static_cast<double>(1e-5f); }

    // audio thread: whether a call on a silent input whose state holds more than the silence
    // level plays its ring, as into a bed far below hearing: for no longer than a ring of its
    // level takes to fall below the silence level at the filter's pole radius (past that the
    // single-precision recursion holds only its own rounding, a limit cycle far below hearing
    // that could stand for good, and is cleared).
    bool ringsOn(int iFrames) {
        if (fRingFrames < 0) fRingFrames = ringLength(stateSum());
        if (fRingFrames > 0) {
            fRingFrames = fRingFrames > iFrames ? fRingFrames - iFrames : 0;
            return true;
        }
        clearState();
        return false;
    }

    // Frames for a ring of iLevel to fall below the silence level at the current poles' radius.
    int64_t ringLength(double iLevel) const {
        const double a1 = fCurrent.a1, a2 = fCurrent.a2;
        const double d = a1 * a1 - 4.0 * a2;
        const double radius = d < 0.0 ? std::sqrt(a2) : (std::fabs(a1) + std::sqrt(d)) * 0.5;
        const double frames = std::log(static_cast<double>(Block::kSilenceLevel) / iLevel) / std::log(radius);
        // A radius of 1 or more (or NaN) is no decay: the longest ring.
        return radius < 1.0 && frames < static_cast<double>(kLongestRing) ? static_cast<int64_t>(frames) + 1
                                                                           : kLongestRing;
    }

    static void flushState(cBiQuadState& ioS) {
        // A non-finite input must not stick in the recursion beyond this call.
        if (!std::isfinite(ioS.x1) || !std::isfinite(ioS.x2) || !std::isfinite(ioS.y1) || !std::isfinite(ioS.y2)) {
            ioS = cBiQuadState();
            return;
        }
        if (std::fabs(ioS.x2) < 1e-9f) ioS.x2 = 0.0f;
        if (std::fabs(ioS.x1) < 1e-9f) ioS.x1 = 0.0f;
        if (std::fabs(ioS.y2) < 1e-9f) ioS.y2 = 0.0f;
        if (std::fabs(ioS.y1) < 1e-9f) ioS.y1 = 0.0f;
    }

    void clearState() {
        fLeft = cBiQuadState();
        fRight = cBiQuadState();
    }

    // A pending fade towards transparency completes at once; any other is dropped.
    void finishFade() {
        if (fFadePending && fFadeDirection == 1) {
            fTransparent = true;
            clearState();
        }
        fFadePending = false;
        fFadeRemaining = 0;
    }

    bool testTransparent() const {
        const bool nominalQ = std::fabs(fQ - 0.707f) < 0.02f;
        switch (fFilterType) {
            case kLowPass: return fFrequency > 37461.0f && nominalQ;
            case kBandPass: return false;
            case kHighPass: return fFrequency < 6.0f && nominalQ;
            case kNotch: return (fFrequency < 6.0f || fFrequency > 37461.0f) && nominalQ;
            default: return std::fabs(fGain) < 0.0001f;
        }
    }

    void updatePrivates() {
        float f = fFrequency / fSampleRate;
        float qe = fQ;
        if (f > 0.49f) {
            f = 0.49f;
        } else if (f < 4.2e-5f) {
            // Very low cutoffs are held at the limit with Q pulled 6 % towards 0.707,
            // blended back to the set Q just below the limit.
            qe = fQ + 0.06f * (0.707f - fQ);
            if (f > 3.125e-5f) qe = qe + (fQ - qe) * (f - 3.125e-5f) / 1.0749998e-5f;
            f = 4.2e-5f;
        }

        if (fFresh) {
            fGlideRemaining = 0;
        } else {
            fGlideRemaining = truncToInt(static_cast<float>(fGlideBase) * std::pow(2.0f * f, 0.1771f));
            if (fGlideRemaining != 0) fGlideStep = 1.0f / static_cast<float>(fGlideRemaining);
        }
        fStart = fCurrent;

        const float w = kTwoPi * f;
        const float s = std::sin(w);
        const float c = std::cos(w);
        const float alpha = 0.5f * s / qe;

        const bool transparent = testTransparent();
        if (transparent) {
            if (fFresh) fTransparent = true;
            else if (!fLastTransparent) startFade(1);
        } else {
            fTransparent = false;
            if (fLastTransparent) startFade(0);
        }
        fLastTransparent = transparent;

        float b0, b1, b2, a0, a1, a2;
        const float A = std::pow(10.0f, 0.025f * fGain);
        const float rootA = std::sqrt(A);
        switch (fFilterType) {
            case kLowPass:
                b0 = (1.0f - c) / 2.0f; b1 = 1.0f - c; b2 = (1.0f - c) / 2.0f;
                a0 = 1.0f + alpha; a1 = -2.0f * c; a2 = 1.0f - alpha;
                break;
            case kBandPass:
                b0 = qe * alpha; b1 = 0.0f; b2 = -qe * alpha;
                a0 = 1.0f + alpha; a1 = -2.0f * c; a2 = 1.0f - alpha;
                break;
            case kHighPass:
                b0 = (1.0f + c) / 2.0f; b1 = -(1.0f + c); b2 = (1.0f + c) / 2.0f;
                a0 = 1.0f + alpha; a1 = -2.0f * c; a2 = 1.0f - alpha;
                break;
            case kNotch:
                b0 = 1.0f; b1 = -2.0f * c; b2 = 1.0f;
                a0 = 1.0f + alpha; a1 = -2.0f * c; a2 = 1.0f - alpha;
                break;
            case kPeak:
                b0 = 1.0f + alpha * A; b1 = -2.0f * c; b2 = 1.0f - alpha * A;
                a0 = 1.0f + alpha / A; a1 = -2.0f * c; a2 = 1.0f - alpha / A;
                break;
            case kLowShelf:
                b0 = A * ((A + 1.0f) - (A - 1.0f) * c + 2.0f * rootA * alpha);
                b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c);
                b2 = A * ((A + 1.0f) - (A - 1.0f) * c - 2.0f * rootA * alpha);
                a0 = (A + 1.0f) + (A - 1.0f) * c + 2.0f * rootA * alpha;
                a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c);
                a2 = (A + 1.0f) + (A - 1.0f) * c - 2.0f * rootA * alpha;
                break;
            default:  // high shelf
                b0 = A * ((A + 1.0f) + (A - 1.0f) * c + 2.0f * rootA * alpha);
                b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
                b2 = A * ((A + 1.0f) + (A - 1.0f) * c - 2.0f * rootA * alpha);
                a0 = (A + 1.0f) - (A - 1.0f) * c + 2.0f * rootA * alpha;
                a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
                a2 = (A + 1.0f) - (A - 1.0f) * c - 2.0f * rootA * alpha;
                break;
        }
        const float inverse = 1.0f / a0;
        fTarget.a1 = a1 * inverse;
        fTarget.a2 = a2 * inverse;
        fTarget.b0 = b0 * inverse;
        fTarget.b1 = b1 * inverse;
        fTarget.b2 = b2 * inverse;
        fCurrent = fTarget;
        fFresh = false;
        fRingFrames = -1;  // a ring is counted again at the new poles
    }

    void startFade(int iDirection) {
        fFadePending = true;
        fFadeRemaining = fFadeLength;
        fFadeDirection = iDirection;
    }

    int fFilterType;
    float fSampleRate = 44100.0f;
    float fFrequency = 20.0f;
    float fQ = 1.0f;
    float fGain = 0.0f;
    cBiQuadCoeffs fCurrent, fStart, fTarget;
    int32_t fGlideBase = 5000;
    int32_t fGlideRemaining = 0;
    float fGlideStep = 0.0002f;
    cBiQuadState fLeft, fRight;
    bool fTransparent = false;
    bool fLastTransparent = false;
    bool fFadePending = false;
    int32_t fFadeRemaining = 0;
    int32_t fFadeLength = 64;
    float fFadeInverse = 1.0f / 64.0f;
    int32_t fFadeDirection = 0;
    bool fFresh = true;
    int64_t fRingFrames = -1;  // frames left of the ring on a silent input; -1: not yet counted
};

} // namespace

pAEPlug AEPlugs::createBiQuadPlug(int iFilterType) {
    return std::make_shared<cAEBiQuadPlug>(iFilterType >= 0 && iFilterType <= 6 ? iFilterType : 0);
}

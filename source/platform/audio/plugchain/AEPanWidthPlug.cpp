// "panWidth": mixes the two channels through a 2x2 matrix built from a pan position, a
// width and one of five mixing types; a phase switch negates it. The matrix glides with
// a one-pole step every second frame. A mono call leaves the audio alone.
#include "AEPlugCreators.h"
#include "AEPlugMath.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

using namespace AEPlugMath;

// GCC and Clang vector extension: arithmetic on two v4f values works lane by lane, one lane per
// frame.
typedef float v4f __attribute__((vector_size(16)));

// The index is the type number that updateTargets switches on, so the order here, its cases and
// the upper limit of 4 in the range code must change together.
constexpr const char* kTypeNames[] = {"CrossMix", "Stereo", "Reversed", "Only Left Source", "Only Right Source"};

// Gain into the left output for a source at iPosition in -1 .. 1: 1 at -1, 0.75 in the centre (3 *
// 0.25) and 0 at 1. panRight is its mirror image, so a centred source reaches both outputs at
// 0.75.
float panLeft(float iPosition) { return (iPosition + 3.0f) * (0.25f - 0.25f * iPosition); }
float panRight(float iPosition) { return (3.0f - iPosition) * (0.25f * iPosition + 0.25f); }

class cAEPanWidthPlug final : public iAEPlug {
public:
    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return 4; }
    int GetFeedbackCount() override { return 0; }
    int FindParam(const std::string& iName) override {
        if (iName == "pan") return 0;
        if (iName == "width") return 1;
        if (iName == "type") return 2;
        if (iName == "phaseinv") return 3;
        return -1;
    }
    void GetParamRange(int iIndex, float& oMin, float& oMax) override {
        switch (iIndex) {
            case 0:
            case 1: oMin = -1.0f; oMax = 1.0f; break;
            case 2: oMin = 0.0f; oMax = 4.0f; break;
            case 3: oMin = 0.0f; oMax = 1.0f; break;
            default: break;
        }
    }
    bool ConvertParamValueToText(int iIndex, float iValue, std::string& oText) override {
        char text[64];
        switch (iIndex) {
            case 0: {
                const char side = iValue < 0.0f ? '<' : (iValue > 0.0f ? '>' : ' ');
                std::snprintf(text, sizeof text, "%c%.0f", side, static_cast<double>(std::fabs(iValue * 100.0f)));
                break;
            }
            case 1: std::snprintf(text, sizeof text, "%+.0f", static_cast<double>(iValue * 100.0f)); break;
            case 2: {
                const int32_t type = truncToInt(iValue);
                if (type < 0 || type > 4) return true;  // no name: the text stays
                oText = kTypeNames[type];
                return true;
            }
            case 3: oText = iValue >= 0.5f ? "Inverted" : "Normal"; return true;
            default: return false;
        }
        oText = text;
        return true;
    }
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    int GetLatency() override { return 0; }
    float GetFeedback(int) override { return 0.0f; }
    void Idle() override {}

    void SetParam(int iIndex, float iValue) override {
        switch (iIndex) {
            case 0: store(fPan, sanitizeParam(iValue, -1.0f, 1.0f, 0.0f)); break;
            case 1: store(fWidth, sanitizeParam(iValue, -1.0f, 1.0f, 0.0f)); break;
            case 2: store(fType, sanitizeParam(iValue, 0.0f, 4.0f, 0.0f)); break;
            case 3: {
                // On from 0.5 up; a NaN compares false and leaves it off. Repeating the same state
                // does not force a new target matrix.
                const bool invert = iValue >= 0.5f;
                if (invert != fPhaseInvert) {
                    fPhaseInvert = invert;
                    fStale = true;
                }
                break;
            }
            default: break;
        }
    }

    // The current matrix takes the target as it stands, even when stale: a new plug fades
    // in from the zero matrix.
    void ResetAudio(float iSampleRate, int, bool) override {
        for (int k = 0; k < 4; ++k) fCurrent[k] = fTarget[k];
        const float rate = sanitizeRate(iSampleRate, 44100.0f);
        const float relative = 20.0f / rate;
        // Share of the remaining distance covered by one step. At 44100 the ratio is 20 / 44100,
        // about 0.00045, which gives roughly 0.0028. The exponential keeps the result below 1, so
        // a step does not pass its target.
        fSmoothing = 1.0f - std::exp(-kTwoPi * (relative < kAlmostHalf ? relative : kAlmostHalf));
        fFrameCounter = 0;
    }

    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override {
        if (fStale) updateTargets();
        bool moving = false;
        // One entry 0.0001 or more from its target keeps the whole matrix gliding. Once all four
        // are closer than that, the rest is a single jump and the cheaper settled path takes over.
        for (int k = 0; k < 4; ++k) moving = moving || std::fabs(fCurrent[k] - fTarget[k]) >= 0.0001f;
        // An entry on its way to 0 shrinks by a fixed factor and would linger at ever smaller
        // values while others still move, so it is cut to a true 0.
        if (moving)
            for (int k = 0; k < 4; ++k)
                if (std::fabs(fCurrent[k]) < 1e-9f) fCurrent[k] = 0.0f;
        const bool firstStepOdd = (fFrameCounter & 1u) != 0;  // frames with an even running index step

        if (ioSilent || iBypass || ioLeft == ioRight) {
            // The audio stays as it is, but the glide runs on at its normal pace, so the matrix
            // does not resume from an old position when it is needed again.
            if (!moving) settle();
            else
                for (int i = firstStepOdd ? 1 : 0; i < iFrames; i += 2) step();
        } else if (!moving) {
            settle();
            mixSettled(iFrames, ioLeft, ioRight);
        } else {
            for (int i = 0; i < iFrames; ++i) {
                // The step comes before the mix, so an even frame and the odd one after it share
                // one matrix.
                if (((fFrameCounter + static_cast<uint32_t>(i)) & 1u) == 0) step();
                // Both inputs are read before either output is written: the mix is in place and
                // each output needs both.
                const float l = ioLeft[i], r = ioRight[i];
                ioLeft[i] = fCurrent[0] * l + fCurrent[1] * r;
                ioRight[i] = fCurrent[2] * l + fCurrent[3] * r;
            }
        }
        fFrameCounter += static_cast<uint32_t>(iFrames);
    }

private:
    void store(float& ioField, float iValue) {
        if (iValue != ioField) {
            ioField = iValue;
            fStale = true;
        }
    }
    // Four frames at a time as one 4-wide vector operation per channel (frame counts are
    // multiples of 4).
    void mixSettled(int iFrames, float* ioLeft, float* ioRight) const {
        const v4f a = {fCurrent[0], fCurrent[0], fCurrent[0], fCurrent[0]};
        const v4f b = {fCurrent[1], fCurrent[1], fCurrent[1], fCurrent[1]};
        const v4f c = {fCurrent[2], fCurrent[2], fCurrent[2], fCurrent[2]};
        const v4f d = {fCurrent[3], fCurrent[3], fCurrent[3], fCurrent[3]};
        for (int i = 0; i + 4 <= iFrames; i += 4) {
            v4f l, r;
            // The copies act as unaligned loads and stores, so the buffers need no 16-byte
            // alignment.
            __builtin_memcpy(&l, ioLeft + i, sizeof l);
            __builtin_memcpy(&r, ioRight + i, sizeof r);
            const v4f outLeft = a * l + b * r;
            const v4f outRight = c * l + d * r;
            __builtin_memcpy(ioLeft + i, &outLeft, sizeof outLeft);
            __builtin_memcpy(ioRight + i, &outRight, sizeof outRight);
        }
    }
    void settle() {
        for (int k = 0; k < 4; ++k) fCurrent[k] = fTarget[k];
    }
    void step() {
        for (int k = 0; k < 4; ++k) fCurrent[k] = fCurrent[k] + (fTarget[k] - fCurrent[k]) * fSmoothing;
    }

    // Rebuilds fTarget one output at a time: t[0] and t[1] are the shares of the left and right
    // input in the left output, t[2] and t[3] their shares in the right output.
    void updateTargets() {
        fStale = false;
        const float p = fPan, w = fWidth;
        float* t = fTarget;
        switch (truncToInt(fType)) {
            case 0: {
                // The left input is placed at p - e and the right at p + e. Limiting e to 1 - |p|
                // keeps both within -1 .. 1: p = 0.5 and w = 0.8 give e = 0.5, so the left input
                // sits at 0 and the right at 1. With p = 0, w = 1 gives the identity matrix and w
                // = 0 puts 0.75 in all four entries.
                const float limit = 1.0f - std::fabs(p);
                const float magnitude = std::fabs(w) < limit ? std::fabs(w) : limit;
                const float e = w > 0.0f ? magnitude : (w < 0.0f ? -magnitude : 0.0f);
                t[0] = panLeft(p - e);
                t[1] = panLeft(p + e);
                t[2] = panRight(p - e);
                t[3] = panRight(p + e);
                break;
            }
            case 1:
                // w blends each output between its own and the opposite input: 0 keeps them apart,
                // 0.5 makes an equal mix, 1 swaps them. A negative w subtracts the opposite
                // channel: w = -1 at p = 0 gives 1.5 and -0.75 for the left output.
                t[0] = panLeft(p) * (1.0f - w);
                t[1] = panLeft(p) * w;
                t[2] = panRight(p) * w;
                t[3] = panRight(p) * (1.0f - w);
                break;
            case 2: t[0] = 0.0f; t[1] = panLeft(p); t[2] = panRight(p); t[3] = 0.0f; break;
            case 3: t[0] = panLeft(p); t[1] = 0.0f; t[2] = panRight(p); t[3] = 0.0f; break;
            default: t[0] = 0.0f; t[1] = panLeft(p); t[2] = 0.0f; t[3] = panRight(p); break;
        }
        // Negating the target and not the current matrix makes a phase change glide through 0.
        if (fPhaseInvert)
            for (int k = 0; k < 4; ++k) t[k] = -t[k];
    }

    float fPan = 0.0f;
    float fWidth = 0.0f;
    float fType = 0.0f;
    bool fPhaseInvert = false;
    // Set from the start, so the first Process builds a target even if no parameter was ever set.
    bool fStale = true;
    float fTarget[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float fCurrent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float fSmoothing = 0.0f;
    uint32_t fFrameCounter = 0;  // frames since ResetAudio; only its parity matters
};

} // namespace

pAEPlug AEPlugs::createPanWidthPlug() { return std::make_shared<cAEPanWidthPlug>(); }

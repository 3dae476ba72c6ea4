// "satLimit": limits to a threshold with a cubic saturation instead of a hard clip, and
// meters how much it saturates (feedback 0, in dB, with a display decay).
// The shaping runs four frames at a time as one 4-wide vector operation per channel.
#include "AEPlugCreators.h"
#include "AEPlugMath.h"

#include <cmath>

namespace {

using namespace AEPlugMath;

typedef float v4f __attribute__((vector_size(16)));

constexpr float kUnitScale = 0.72538453f;  // maps full scale into the cubic's knee region
constexpr float kCeiling = 1.54f - 0.54f;     // the curve at full scale, 0.99999994
constexpr float kMeterFloor = 3.1622776e-13f;  // -250 dB

class cAESaturatingLimiter final : public iAEPlug {
public:
    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return 2; }
    int GetFeedbackCount() override { return 1; }
    int FindParam(const std::string& iName) override {
        if (iName == "threshold") return 0;
        if (iName == "dispdecay") return 1;
        return -1;
    }
    void GetParamRange(int iIndex, float& oMin, float& oMax) override {
        if (iIndex == 0) {
            oMin = -100.0f;
            oMax = 100.0f;
        } else if (iIndex == 1) {
            oMin = 1.0f;
            oMax = 100000.0f;
        }
    }
    bool ConvertParamValueToText(int, float, std::string&) override { return false; }
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    int GetLatency() override { return 0; }
    void Idle() override {}

    void SetParam(int iIndex, float iValue) override {
        if (iIndex == 0) {
            const float threshold = sanitizeParam(iValue, -100.0f, 100.0f, 0.0f);
            fInputGain = std::exp(-0.05f * threshold * kLn10) * kUnitScale;
            fOutputGain = std::exp(0.05f * threshold * kLn10);
        } else if (iIndex == 1) {
            fDisplayDecay = sanitizeParam(iValue, 1.0f, 100000.0f, 500.0f);
            updateMeter();
        }
    }

    void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) override {
        fSampleRate = sanitizeRate(iSampleRate, fSampleRate);
        fBlockSize = iBlockSize > 0 ? iBlockSize : 0;
        fStereo = iStereo;
        fEnergy = 0.0f;
        updateMeter();
    }

    // audio thread: the meter forgets the saturation heard.
    void SoftResetAudio() override { fEnergy = 0.0f; }

    float GetFeedback(int) override {
        const float level = std::sqrt(fEnergy * fMeterWeight);
        return 20.0f * std::log10(level > kMeterFloor ? level : kMeterFloor);
    }

    // audio thread: no allocation, no blocking lock, no I/O. The silent flag never changes.
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override {
        if (iFrames <= 0) return;
        if (iFrames != fBlockSize) {
            fBlockSize = iFrames;
            updateMeter();
        }
        if (iBypass) {
            fEnergy = 0.0f;
            return;
        }
        v4f sums = {0.0f, 0.0f, 0.0f, 0.0f};
        if (!ioSilent) {
            const bool both = fStereo && ioRight != ioLeft;
            for (int i = 0; i + 4 <= iFrames; i += 4) {
                shape4(ioLeft + i, sums);
                if (both) shape4(ioRight + i, sums);
            }
        }
        const float total = fEnergy + sums[0] + sums[1] + sums[2] + sums[3];
        fEnergy = guardTiny(total * fBlockDecay);
        // A non-finite sample must not freeze the meter.
        if (!std::isfinite(fEnergy)) fEnergy = 0.0f;
    }

private:
    // Four frames as one vector; lane k of ioSums collects the squared saturation of the
    // frames at position k within their group of four.
    void shape4(float* ioData, v4f& ioSums) const {
        const v4f in = {fInputGain, fInputGain, fInputGain, fInputGain};
        const v4f out = {fOutputGain, fOutputGain, fOutputGain, fOutputGain};
        const v4f eight = {8.0f, 8.0f, 8.0f, 8.0f};
        const v4f one = {1.0f, 1.0f, 1.0f, 1.0f};
        const v4f linear = {1.54f, 1.54f, 1.54f, 1.54f};
        const v4f cubic = {-0.54f, -0.54f, -0.54f, -0.54f};
        const v4f top = {kCeiling, kCeiling, kCeiling, kCeiling};
        v4f x;
        __builtin_memcpy(&x, ioData, sizeof x);
        const v4f u = (x * in + eight) - eight;  // rounds small values to the grid near 8
        v4f c = u > one ? one : u;
        c = c < -one ? -one : c;
        v4f s = c * linear + c * c * c * cubic;
        // The cubic overshoots to 1.00099 near c = 0.975 (its slope at 1 is -0.08): hold it
        // at its value at full scale so that the output never exceeds the threshold level.
        s = s > top ? top : s;
        s = s < -top ? -top : s;
        const v4f y = s * out;
        __builtin_memcpy(ioData, &y, sizeof y);
        const v4f excess = u - s;
        ioSums = ioSums + excess * excess;
    }

    void updateMeter() {
        if (fBlockSize == 0) {
            fMeterWeight = 0.0f;
            fBlockDecay = 0.0f;
            return;
        }
        const float decaySamples = fDisplayDecay / 1000.0f * fSampleRate;
        const float base = decaySamples != 0.0f ? std::exp(-5.5262046f / decaySamples) : 0.0f;
        fMeterWeight = 1.0f - base;
        fBlockDecay = std::pow(base, static_cast<float>(fBlockSize * (fStereo ? 2 : 1)));
    }

    float fSampleRate = 44100.0f;
    int fBlockSize = 0;
    bool fStereo = false;
    float fDisplayDecay = 500.0f;
    float fBlockDecay = 0.0f;
    float fMeterWeight = 0.0f;
    float fEnergy = 0.0f;
    float fInputGain = 0.0f;
    float fOutputGain = 0.0f;
};

} // namespace

pAEPlug AEPlugs::createSaturatingLimiter() { return std::make_shared<cAESaturatingLimiter>(); }

// Modern soft compressor plug: shared gain-curve table, peak envelope in groups of four
// samples, ramped gain, automatic make-up and a gain-reduction meter. A full group of four
// is read, measured and scaled as one 4-wide vector per channel.
#include "ModernSoftComp.h"

#include "AENonLinearDsp.h"
#include "AEPlugCreators.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

namespace {

// Compresses audio in groups of four samples: the group's peak drives an envelope, a table turns
// the envelope into a gain, and that gain is ramped across the same samples. SetParam just stores
// values and marks them stale; UpdateInternals derives targets and coefficients from them, and
// Process moves the running input gain, make-up and ratio towards those targets. Settle jumps
// straight to the targets and must follow UpdateInternals, as it does in the constructor,
// ResetAudio and Process. The table is shared by the instances and must be filled before a row
// pointer is taken from it.
struct sParamInfo {
    const char* name;
    bool hasRange;
    float min, max, initial;
};

// The order must match the parameter indices (kThreshold, kRatio and so on), because fParams is
// addressed with the same index. The assertion below checks the count, not the order. Entries
// without a range keep any value except NaN, apart from Make-up, which SetParam turns into a
// switch.
constexpr sParamInfo kParams[] = {
    {"Threshold", true, -96.0f, 96.0f, 0.0f},  {"Ratio", true, 1.0f, 8.0f, 1.0f},
    {"Attack", true, 0.01f, 10000.0f, 0.1f},   {"Release", true, 0.01f, 10000.0f, 10.0f},
    {"Output", true, -96.0f, 96.0f, 0.0f},     {"Make-up", false, 0.0f, 1.0f, 0.0f},
    {"Make-upMult", false, 0.0f, 0.0f, 0.0f},  {"Make-upRef", true, -96.0f, 96.0f, 0.0f},
    {"Make-upAttack", false, 0.0f, 0.0f, 0.0f}, {"Make-upRelease", false, 0.0f, 0.0f, 0.0f}};
static_assert(std::size(kParams) == ModernCompPlugIn::kParamCount);

constexpr float kLn10 = 2.3025851f;
// Both this ramp and fAttackRamp end at 1, so a full group finishes exactly on its new gain and
// the next one can start from there.
constexpr float kLinearRamp[4] = {0.25f, 0.5f, 0.75f, 1.0f};
constexpr float kSettledEnvelope = 1e-9f;

} // namespace

float ModernCompPlugIn::gPowerArray[kRows][kColumns];
std::once_flag ModernCompPlugIn::gInitialized;

// Row i holds one compression curve, from input level to output level, where 1.0 is the threshold.
// Callers that use gPowerArray directly rely on the constructor having called this first.
const float (&ModernCompPlugIn::PowerArray())[kRows][kColumns] {
    // Instances may be built on several threads at once: the fill runs exactly once.
    std::call_once(gInitialized, [] {
        for (int i = 0; i < kRows; ++i) {
            // The exponent is the inverse ratio: row 0 gives 1, row 10 about 0.511 (a ratio near
            // 1.96) and row 31 gives 1/8.
            const float a = expf(static_cast<float>(i) * 0.032258064f * -2.0794415f);
            const float b = expf(a * 0.4054651f);
            const float c = expf(a * 0.91629076f);
            // b and c are the power curve at 1.5 and 2.5. The three factors sum to b - 0.5, so the
            // knee ends at t = 1 on b and meets the power curve without a step. In row 0, b = 1.5
            // and c = 2.5 give 1, 0 and 0, which leaves the signal unchanged.
            const float k1 = 0.5f * b + 0.25f;
            const float k2 = 2.0f * b - 1.75f - 0.5f * c;
            const float k3 = -1.5f * b + 1.0f + 0.5f * c;
            for (int j = 0; j < kColumns; ++j) {
                // Columns lie 0.25 apart, so column 4 is the threshold itself. ProcessSamples
                // relies on this spacing when it multiplies the envelope by 4.
                const float x = static_cast<float>(j * 256) * 0.0009765625f;
                float y;
                if (x < 0.5f) {
                    y = x;
                } else if (x < 1.5f) {
                    const float t = x - 0.5f;
                    y = (t * k1 + (t * t * k2 + t * t * t * k3)) + 0.5f;
                } else {
                    y = expf(logf(x) * a);
                }
                gPowerArray[i][j] = y;
            }
        }
    });
    return gPowerArray;
}

// Rows are spaced evenly in the logarithm of the ratio: 2 gives 0.693 * 14.908 = 10.33 and so row
// 10. Ratios below 1 are held at row 0, and a NaN ratio lands there as well.
int ModernCompPlugIn::RowForRatio(float iRatio) {
    const float position = std::clamp(logf(iRatio) * 14.907848f, 0.0f, 31.0f);
    return std::isnan(position) ? 0 : static_cast<int>(truncf(position));
}

ModernCompPlugIn::ModernCompPlugIn() {
    // The table has to exist before fRow points into it, and UpdateInternals has to set the
    // targets before Settle copies them.
    PowerArray();
    fRow = gPowerArray[0];
    UpdateInternals();
    Settle();
}

int ModernCompPlugIn::FindParam(const std::string& iName) {
    for (int i = 0; i < kParamCount; ++i)
        if (iName == kParams[i].name) return i;
    return -1;
}

void ModernCompPlugIn::GetParamRange(int iIndex, float& oMin, float& oMax) {
    // For a bad index or a parameter without a range, the outputs keep what the caller put in
    // them.
    if (iIndex < 0 || iIndex >= kParamCount || !kParams[iIndex].hasRange) return;
    oMin = kParams[iIndex].min;
    oMax = kParams[iIndex].max;
}

bool ModernCompPlugIn::ConvertParamValueToText(int iIndex, float iValue, std::string& oText) {
    if (iIndex == kRatio) {
        AENonLinear::formatParamText("%.2f : 1", iValue, oText);
        return true;
    }
    if (iIndex == kMakeUp) {
        oText = iValue < 0.5f ? "Out" : "In";
        return true;
    }
    return false;
}

void ModernCompPlugIn::SetParam(int iIndex, float iValue) {
    fRecalculate = true;
    if (iIndex < 0 || iIndex >= kParamCount) return;
    const sParamInfo& info = kParams[iIndex];
    float value;
    if (iIndex == kMakeUp)
        value = iValue >= 0.5f ? 1.0f : 0.0f;
    else if (info.hasRange)
        value = AENonLinear::sanitizeParam(iValue, info.min, info.max, info.initial);
    else
        value = std::isnan(iValue) ? info.initial : iValue;
    fParams[iIndex] = value;
}

// Reports the curve's gain in dB without make-up: 0.5 reads about -6.
float ModernCompPlugIn::GetFeedback(int /*iIndex*/) { return 20.0f * log10f(fMeterGain); }

void ModernCompPlugIn::UpdateInternals() {
    if (!fRecalculate) return;
    fRecalculate = false;
    const float threshold = fParams[kThreshold];
    const float ratio = fParams[kRatio];
    const float attack = fParams[kAttack];
    const float release = fParams[kRelease];
    const float rate = fSampleRate;

    // Scales the detector so that a signal at the threshold reads 1.0: -24 dB gives about 15.85.
    const float b = expf(-0.05f * threshold * kLn10);
    float d = 1.0f;
    // Make-up applies just for thresholds below 0 dB, where b exceeds 1, and with the switch on.
    if (b > 1.0f && fParams[kMakeUp] != 0.0f) {
        // Attack leaves the make-up unchanged at 0.1 and release does so at 1000, where the inner
        // logarithms are 0. With positive weights, a longer attack or a shorter release lowers it.
        const float m = expf(-(logf(expf(logf(attack) * 0.16276422f) * 1.4546691f) * fParams[kMakeUpAttack]));
        const float t = expf(-(logf(expf(logf(release) * -0.30103f) * 8.0f) * fParams[kMakeUpRelease]));
        const float v = expf(logf(t * (m * b)) * ((ratio - 1.0f) / ratio));
        const float base = threshold / 48.0f + 1.0f;
        // The share of make-up applied is 0 at 0 dB, peaks at 0.9 at -48 dB and is back to 0 at
        // -96 dB. With zero weights, -24 dB and ratio 2, v is about 3.98 (12 dB), e is 0.675, and
        // d is about 2.54 (8.1 dB).
        const float e = 0.9f - base * base * 0.9f;
        d = expf(logf(v) * e);
        // Extreme make-up weights can overflow the factor: no make-up then.
        if (!std::isfinite(d)) d = 1.0f;
    }
    // Make-upRef shifts the level the detector sees; the make-up factor above uses b without it.
    fInputGainTarget = b * expf(fParams[kMakeUpRef] * -0.05f * kLn10);
    const float outputGain = expf(fParams[kOutput] * 0.05f * kLn10);
    fMakeUpTarget = outputGain * d;
    if (!std::isfinite(fMakeUpTarget)) fMakeUpTarget = outputGain;

    // This coefficient and the gain glide are applied once per group of four, so they are scaled
    // for a quarter of the sample rate.
    fMeterRelease = 1.0f - expf((176400.0f / rate) * -0.00010002159f);
    fGainGlide = 1.0f - expf(-6.2831855f * std::min(160.0f / rate, 0.49999f));
    // The ratio moves once per block, so its step depends on the block length. That is why a new
    // length forces a recalculation.
    fRatioGlide = 1.0f - expf(-6.2831855f * std::min(static_cast<float>(fBlockLength) * 160.0f / rate, 0.49999f));
    // exp(-2.9957) is 0.05, so the envelope closes 95% of a gap within the attack time: 10 ms at
    // 44100 Hz is 441 samples and gives about 0.027 per group. Release uses the same rule over 2.5
    // times its setting.
    fAttackCoeff = 1.0f - expf(-2.9957323f * 4.0f / (0.001f * rate * attack));
    fReleaseCoeff = 1.0f - expf(-2.9957323f * 4.0f / (0.0025f * rate * release));
    const float c = fAttackCoeff;
    // A fast attack brings the gain down early in the group: c = 0.5 gives 0.5, 1, 1, 1. Slower
    // attacks use the even ramp.
    for (int k = 0; k < 4; ++k)
        fAttackRamp[k] = c > 0.25f ? std::min(static_cast<float>(k + 1) * c, 1.0f) : kLinearRamp[k];
}

// Drops any glide in progress. The tiny envelope lies below the knee, where the curve's gain is 1,
// so the applied gain of the next quiet group equals the make-up target set here.
void ModernCompPlugIn::Settle() {
    fCurrentInputGain = fInputGainTarget;
    fCurrentMakeUp = fMakeUpTarget;
    for (float& g : fAppliedGain) g = fMakeUpTarget;
    fCurrentRatio = fParams[kRatio];
    fRow = gPowerArray[RowForRatio(fCurrentRatio)];
    fEnvelope = kSettledEnvelope;
    fMeterGain = 1.0f;
}

void ModernCompPlugIn::ResetAudio(float iSampleRate, int iBlockSize, bool /*iStereo*/) {
    // A rate that is not a positive number keeps the last good one.
    if (std::isfinite(iSampleRate) && iSampleRate > 0.0f && iSampleRate != fSampleRate) {
        fSampleRate = iSampleRate;
        fRecalculate = true;
    }
    const int32_t blockLength = iBlockSize <= 0 ? 1 : iBlockSize;
    if (blockLength != fBlockLength) {
        fBlockLength = blockLength;
        fRecalculate = true;
    }
    UpdateInternals();
    Settle();
}

// Runs one block and writes the running state back at the end. The gain comes from the very
// samples it scales, which is why no delay is needed. Without kGliding, the caller must already
// have set the current gains to their targets.
template <bool kStereo, bool kGliding>
void ModernCompPlugIn::ProcessSamples(int iFrames, float* ioLeft, float* ioRight) {
    const float* const row = fRow;
    float envelope = fEnvelope;
    float previous = fAppliedGain[3];
    float meter = fMeterGain;
    float inputGain = fCurrentInputGain;
    float makeUp = fCurrentMakeUp;

    for (int start = 0; start < iFrames; start += 4) {
        // A count that is not a multiple of four ends with a shorter group.
        const int n = std::min(4, iFrames - start);
        float* const left = ioLeft + start;
        float* const right = ioRight + start;
        if constexpr (kGliding) inputGain += (fInputGainTarget - inputGain) * fGainGlide;

        float peak = 0.0f;
        if (n == 4) {
            // The four levels as one vector. The maximum is exact in any order; taking it
            // with 0 first drops a NaN level, as the running std::max below does.
            const __m128 sign = _mm_set1_ps(-0.0f);
            __m128 level = _mm_andnot_ps(sign, _mm_loadu_ps(left));
            if constexpr (kStereo)
                level = _mm_mul_ps(_mm_add_ps(_mm_andnot_ps(sign, _mm_loadu_ps(right)), level), _mm_set1_ps(0.5f));
            const __m128 scaled = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(inputGain), level), _mm_set1_ps(1e-9f));
            __m128 highest = _mm_max_ps(scaled, _mm_setzero_ps());
            highest = _mm_max_ps(highest, _mm_movehl_ps(highest, highest));
            highest = _mm_max_ss(highest, _mm_shuffle_ps(highest, highest, 1));
            peak = _mm_cvtss_f32(highest);
        } else {
            for (int k = 0; k < n; ++k) {
                const float level = kStereo ? (fabsf(right[k]) + fabsf(left[k])) * 0.5f : fabsf(left[k]);
                peak = std::max(peak, inputGain * level + 1e-9f);
            }
        }
        const float diff = peak - envelope;
        // The attack ramp is chosen when the peak is more than twice the envelope: from 0.4, a
        // peak of 0.9 qualifies and 0.7 does not.
        const float* const ramp = diff - envelope > 0.0f ? fAttackRamp : kLinearRamp;
        envelope += diff * (diff > 0.0f ? fAttackCoeff : fReleaseCoeff);
        // An infinite sample would otherwise stay in the envelope for good.
        if (!std::isfinite(envelope)) envelope = kSettledEnvelope;

        float gain = 1.0f;
        // Up to 0.5 the curve returns its input, so the gain is 1 and the lookup can be skipped.
        if (envelope > 0.5f) {
            const float position = 4.0f * envelope;
            // Stopping at 1022 keeps row[w + 1] readable; a higher envelope extends the line
            // through the last two points used. An envelope of 2.1 gives position 8.4, which is
            // column 8 plus 0.4 of the way to column 9.
            const int w = static_cast<int>(std::clamp(floorf(position), 0.0f, 1022.0f));
            const float y = row[w] + (position - static_cast<float>(w)) * (row[w + 1] - row[w]);
            gain = (1.0f / envelope) * y;
        }
        // The meter shows a deeper reduction at once and then recovers slowly.
        if (meter > gain)
            meter = gain;
        else
            meter += (gain - meter) * fMeterRelease;

        if constexpr (kGliding) makeUp += (fMakeUpTarget - makeUp) * fGainGlide;
        const float next = gain * makeUp;
        const float step = next - previous;
        if (n == 4) {
            const __m128 g = _mm_add_ps(_mm_set1_ps(previous), _mm_mul_ps(_mm_loadu_ps(ramp), _mm_set1_ps(step)));
            _mm_storeu_ps(left, _mm_mul_ps(_mm_loadu_ps(left), g));
            if constexpr (kStereo) _mm_storeu_ps(right, _mm_mul_ps(_mm_loadu_ps(right), g));
        } else {
            for (int k = 0; k < n; ++k) {
                const float g = previous + ramp[k] * step;
                left[k] *= g;
                if constexpr (kStereo) right[k] *= g;
            }
        }
        previous = next;
    }

    fEnvelope = envelope;
    for (float& g : fAppliedGain) g = previous;
    fMeterGain = meter;
    fCurrentInputGain = inputGain;
    fCurrentMakeUp = makeUp;
}

void ModernCompPlugIn::Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) {
    if (iFrames <= 0) return;
    if (iFrames != fBlockLength) {
        fBlockLength = iFrames;
        fRecalculate = true;
    }
    UpdateInternals();
    // Silent input is still processed while the envelope is above 1e-6, so the release can run
    // out. The negated comparison also sends a NaN envelope to Settle. The buffers are left
    // untouched on this path.
    if (iBypass || (ioSilent && !(fEnvelope >= 1e-6f))) {
        Settle();
        return;
    }

    const bool gliding =
        fabsf(fCurrentInputGain - fInputGainTarget) >= 1e-4f || fabsf(fCurrentMakeUp - fMakeUpTarget) >= 1e-4f;
    // The last small difference is closed here, because the loops without gliding never move these
    // gains.
    if (!gliding) {
        fCurrentInputGain = fInputGainTarget;
        fCurrentMakeUp = fMakeUpTarget;
    }

    const float ratio = fParams[kRatio];
    if (fabsf(ratio - fCurrentRatio) >= 1e-4f) {
        // With 64 frames at 44100 Hz the glide is about 0.77, so a change from 1 to 4 reaches
        // about 3.3 after one block, which selects row 17.
        fCurrentRatio += (ratio - fCurrentRatio) * fRatioGlide;
        fRow = gPowerArray[RowForRatio(fCurrentRatio)];
    } else if (fCurrentRatio != ratio) {
        fCurrentRatio = ratio;
        fRow = gPowerArray[RowForRatio(fCurrentRatio)];
    }

    // Identical pointers select the mono loop; the stereo loop would apply the gain to the same
    // samples twice.
    const bool mono = ioLeft == ioRight;
    if (mono)
        gliding ? ProcessSamples<false, true>(iFrames, ioLeft, ioLeft) : ProcessSamples<false, false>(iFrames, ioLeft, ioLeft);
    else
        gliding ? ProcessSamples<true, true>(iFrames, ioLeft, ioRight) : ProcessSamples<true, false>(iFrames, ioLeft, ioRight);
    ioSilent = false;
}

pAEPlug CreateModernCompPlugIn() { return std::make_shared<ModernCompPlugIn>(); }

// The flutter block ("cFlutter"): a worn playback medium by gain alone. A sine LFO dips the
// level (flutter), a wear stage attenuates the channels and a drop-out stage pulls the level
// down while a steering value lies inside a window. Three steering signals come from other
// parties through the model. Two peak histories ("1", "2") show the lowest gain per stretch.
// Invariant: every gain that multiplies the signal is finite; the wear and drop gains lie in
// 0..1 and the flutter factor in (1 - D) .. 1, times the makeup.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "LFO.h"
#include "PeakHistoryPair.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#if defined(MARZEL_BLOCK_AVX_LOOPS)
#include <immintrin.h>
#endif

namespace Block {

namespace {

constexpr float kPointMs = 11.609977f;  // 512 frames at 44.1 kHz
constexpr float kWearFloor = 0.031f;
constexpr float kMinWindow = 1e-6f;     // narrower drop-out windows act as a step
constexpr float kSteerLimit = 1.0e9f;   // outside values only made finite

float limit(float iValue, float iLo, float iHi) noexcept { return iValue < iLo ? iLo : (iValue > iHi ? iHi : iValue); }

// Smoothstep over -0.1 .. 1.1.
float smoothStep(float iValue) noexcept {
    if (iValue < -0.1f) return 0.0f;
    if (iValue > 1.1f) return 1.0f;
    const float u = (iValue + 0.1f) / 1.2f;
    return (3.0f - 2.0f * u) * u * u;
}

// The last input and result of a function of one per-batch value: an unchanged input (or
// one of the other sign of zero, which none of these functions tells apart) skips the work.
struct cLastResult {
    float fInput = NAN;  // never equal: the first call computes
    float fResult = 0.0f;
    template <class tFunction>
    float of(float iInput, tFunction iFunction) noexcept {
        if (!(iInput == fInput)) {
            fInput = iInput;
            fResult = iFunction(iInput);
        }
        return fResult;
    }
};

float wearLimit(float iGain) noexcept {
    const float g = iGain > 1.0f ? 1.0f : iGain;
    return g < kWearFloor ? kWearFloor : g;
}

// audio thread: the drop gains of one frame from its steering value, window and pan (the
// glided values of that frame); the same for both channels without per-channel wear.
void dropGainsOfFrame(float iSteer, float iMax, float iMin, float iInvWidth, float iPan, bool iPerChannel, float& oLeft,
                      float& oRight) noexcept {
    float dn;
    if (iMax - iMin < kMinWindow) {
        dn = iSteer >= iMax ? 1.0f : 0.0f;  // a window of no width is a step
    } else {
        dn = limit((limit(iSteer, iMin, iMax) - iMin) * iInvWidth, 0.0f, 1.0f);
    }
    if (iPerChannel) {
        const float aL = iPan < -1.0f ? 0.0f : 1.0f + std::min(0.0f, iPan);
        const float aR = iPan < 0.0f ? 1.0f : 1.0f - std::min(1.0f, iPan);
        oLeft = limit(1.0f - aL * (1.0f - dn), 0.0f, 1.0f);
        oRight = limit(1.0f - aR * (1.0f - dn), 0.0f, 1.0f);
    } else {
        oLeft = oRight = dn;
    }
}

// The per-batch values of one channel's gain. Depth and wear glide by their steps; the wear
// is 1 and the drop gain 1 while their stages are off (multiplying by 1 changes nothing).
struct cChannelGains {
    float fDepth, fDepthStep, fMakeup;
    float fWear, fWearStep;  // before the limit to 0..1
    float fDrop;             // every frame's drop gain, when it does not glide
    const float* fDrops;     // the drop gain per frame, when it glides
    float fPhaseBase, fPhaseStep;  // the LFO phases as base + i x step, when they form a ramp
    const float* fPhases;          // the LFO phase per frame otherwise
    float* fCurve;                 // the flutter factor per frame, kept or given
};

// Where a channel's flutter factor comes from: none (no flutter), the sine at LFO phases per
// frame or in a ramp (also kept for the other channel), or the other channel's, when both
// LFOs run in step.
enum ePhases { kNoPhases, kPhaseArray, kPhaseRamp, kPhaseArrayKeep, kPhaseRampKeep, kSharedCurve };
constexpr bool isRamp(ePhases iPhases) { return iPhases == kPhaseRamp || iPhases == kPhaseRampKeep; }
constexpr bool isKept(ePhases iPhases) { return iPhases == kPhaseArrayKeep || iPhases == kPhaseRampKeep; }

#if defined(__SSE2__)
// Four lanes of limit(v, lo, hi) with the same results, NaN included (min and max return
// their second operand when either is NaN).
inline __m128 limit4(__m128 iValue, __m128 iLo, __m128 iHi) { return _mm_min_ps(iHi, _mm_max_ps(iLo, iValue)); }
inline __m128 select4(__m128 iMask, __m128 iYes, __m128 iNo) {
    return _mm_or_ps(_mm_and_ps(iMask, iYes), _mm_andnot_ps(iMask, iNo));
}
// k = 63 - i for the first four frames; each step of four frames subtracts 4 (exact).
inline __m128 firstGlideSteps() { return _mm_set_ps(60.0f, 61.0f, 62.0f, 63.0f); }
inline __m128 glideStep() { return _mm_set1_ps(4.0f); }
#endif

// audio thread: one channel's 64 gains applied to ioSamples and written to oViz, or with
// iLowest only where lower than what oViz holds. With flutter, the LFO's sine at its phases
// dips the gain (the factor computed, or taken from the other channel); kGlide: depth and
// wear glide (else every k x step is 0 and V + k x step is V); kDropPerFrame: the drop
// gains come per frame. Per frame, in this order:
// g = (1 + (sine - 1) x 0.5 x depth) x makeup, g x= limit(wear, 0, 1), g x= drop.
template <ePhases kPhases, bool kGlide, bool kDropPerFrame>
void runChannel(float* ioSamples, float* oViz, bool iLowest, const cChannelGains& iGains) noexcept {
    constexpr bool kFlutter = kPhases != kNoPhases;
#if defined(__SSE2__)
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps(), half = _mm_set1_ps(0.5f);
    const __m128 depth = _mm_set1_ps(iGains.fDepth), depthStep = _mm_set1_ps(iGains.fDepthStep);
    const __m128 makeup = _mm_set1_ps(iGains.fMakeup);
    const __m128 wear = _mm_set1_ps(iGains.fWear), wearStep = _mm_set1_ps(iGains.fWearStep);
    const __m128 steadyWear = limit4(wear, zero, one);
    const __m128 drop = _mm_set1_ps(iGains.fDrop);
    const __m128 phaseBase = _mm_set1_ps(iGains.fPhaseBase), phaseStep = _mm_set1_ps(iGains.fPhaseStep);
    __m128 k = firstGlideSteps();
    for (int32_t i = 0; i < kBatchFrames; i += 4) {
        __m128 g = one;
        if constexpr (kPhases == kSharedCurve) {
            g = _mm_load_ps(iGains.fCurve + i);
        } else if constexpr (kFlutter) {
            const __m128 d = kGlide ? _mm_add_ps(depth, _mm_mul_ps(k, depthStep)) : depth;
            const __m128 phase = isRamp(kPhases)
                                     ? _mm_add_ps(phaseBase, _mm_mul_ps(_mm_load_ps(cLFO::kIndexes + i), phaseStep))
                                     : _mm_loadu_ps(iGains.fPhases + i);
            const __m128 lfo = cLFO::sine4(phase);
            g = _mm_mul_ps(_mm_add_ps(one, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(lfo, one), half), d)), makeup);
            if constexpr (isKept(kPhases)) _mm_store_ps(iGains.fCurve + i, g);
        }
        g = _mm_mul_ps(g, kGlide ? limit4(_mm_add_ps(wear, _mm_mul_ps(k, wearStep)), zero, one) : steadyWear);
        g = _mm_mul_ps(g, kDropPerFrame ? _mm_loadu_ps(iGains.fDrops + i) : drop);
        _mm_storeu_ps(ioSamples + i, _mm_mul_ps(_mm_loadu_ps(ioSamples + i), g));
        // min(g, viz) is g < viz ? g : viz, as the plain loop decides.
        _mm_storeu_ps(oViz + i, iLowest ? _mm_min_ps(g, _mm_loadu_ps(oViz + i)) : g);
        if constexpr (kGlide) k = _mm_sub_ps(k, glideStep());
    }
#else
    cLFO::wavestate noState;  // the sine has none
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float k = kGlide ? static_cast<float>(kBatchFrames - 1 - i) : 0.0f;
        float g = 1.0f;
        if constexpr (kPhases == kSharedCurve) {
            g = iGains.fCurve[i];
        } else if constexpr (kFlutter) {
            const float phase = isRamp(kPhases) ? iGains.fPhaseBase + cLFO::kIndexes[i] * iGains.fPhaseStep
                                                      : iGains.fPhases[i];
            const float lfo = cLFO::Sine(phase, noState);
            g = (1.0f + (lfo - 1.0f) * 0.5f * (iGains.fDepth + k * iGains.fDepthStep)) * iGains.fMakeup;
            if constexpr (isKept(kPhases)) iGains.fCurve[i] = g;
        }
        g *= limit(iGains.fWear + k * iGains.fWearStep, 0.0f, 1.0f);
        g *= kDropPerFrame ? iGains.fDrops[i] : iGains.fDrop;
        ioSamples[i] *= g;
        if (!iLowest || g < oViz[i]) oViz[i] = g;
    }
#endif
}
using tChannelRun = void (*)(float*, float*, bool, const cChannelGains&);

#if defined(MARZEL_BLOCK_AVX_LOOPS)
// The same, eight frames at a time with AVX (the same operations on each lane).
template <ePhases kPhases, bool kGlide, bool kDropPerFrame>
[[gnu::target("avx")]] void runChannelAvx(float* ioSamples, float* oViz, bool iLowest, const cChannelGains& iGains) noexcept {
    constexpr bool kFlutter = kPhases != kNoPhases;
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f);
    const __m256 depth = _mm256_set1_ps(iGains.fDepth), depthStep = _mm256_set1_ps(iGains.fDepthStep);
    const __m256 makeup = _mm256_set1_ps(iGains.fMakeup);
    const __m256 wear = _mm256_set1_ps(iGains.fWear), wearStep = _mm256_set1_ps(iGains.fWearStep);
    const __m256 steadyWear = _mm256_min_ps(one, _mm256_max_ps(zero, wear));
    const __m256 drop = _mm256_set1_ps(iGains.fDrop);
    const __m256 phaseBase = _mm256_set1_ps(iGains.fPhaseBase), phaseStep = _mm256_set1_ps(iGains.fPhaseStep);
    __m256 k = _mm256_set_ps(56.0f, 57.0f, 58.0f, 59.0f, 60.0f, 61.0f, 62.0f, 63.0f);  // 63 - i
    for (int32_t i = 0; i < kBatchFrames; i += 8) {
        __m256 g = one;
        if constexpr (kPhases == kSharedCurve) {
            g = _mm256_load_ps(iGains.fCurve + i);
        } else if constexpr (kFlutter) {
            const __m256 d = kGlide ? _mm256_add_ps(depth, _mm256_mul_ps(k, depthStep)) : depth;
            const __m256 phase =
                isRamp(kPhases) ? _mm256_add_ps(phaseBase, _mm256_mul_ps(_mm256_load_ps(cLFO::kIndexes + i), phaseStep))
                                      : _mm256_loadu_ps(iGains.fPhases + i);
            const __m256 lfo = cLFO::sine8(phase);
            g = _mm256_mul_ps(_mm256_add_ps(one, _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(lfo, one), half), d)), makeup);
            if constexpr (isKept(kPhases)) _mm256_store_ps(iGains.fCurve + i, g);
        }
        const __m256 w = kGlide ? _mm256_min_ps(one, _mm256_max_ps(zero, _mm256_add_ps(wear, _mm256_mul_ps(k, wearStep))))
                                : steadyWear;
        g = _mm256_mul_ps(g, w);
        g = _mm256_mul_ps(g, kDropPerFrame ? _mm256_loadu_ps(iGains.fDrops + i) : drop);
        _mm256_storeu_ps(ioSamples + i, _mm256_mul_ps(_mm256_loadu_ps(ioSamples + i), g));
        _mm256_storeu_ps(oViz + i, iLowest ? _mm256_min_ps(g, _mm256_loadu_ps(oViz + i)) : g);
        if constexpr (kGlide) k = _mm256_sub_ps(k, _mm256_set1_ps(8.0f));
    }
}
#endif

// What a batch's per-frame values depend on besides the memory of the previous batch (no
// padding: compared bit for bit).
struct cBatchInputs {
    float fDepth, fMax, fMin;  // the smoothers' outputs
    float fWearDepth, fWearSteer, fPan, fDropSteer, fDropAmount;
    int32_t fChannels, fPerChannel;
};
static_assert(sizeof(cBatchInputs) == 10 * 4);

// A batch's values for the frames: flutter depth and makeup, wear and drop gains, and their
// glides from the previous batch.
struct cBatchValues {
    float fDepthStep = 0.0f, fMakeup = 1.0f;
    float fWear[2] = {1.0f, 1.0f}, fWearStep[2] = {0.0f, 0.0f};
    float fDrop[2] = {1.0f, 1.0f};  // every frame's drop gains, unless they come per frame
    bool fFlutter = false, fWearOn = false, fDropPerFrame = false;
};

class cFlutterBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cFlutterBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void resetSmoothing() override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): "FX_ResetCounter" restarts the LFOs.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the LFOs, which stand still while the block hears silence, start again
    // with the next sound, and the gains glide in from the previous batch's a new block has.
    void restart() noexcept override;

private:
    float stereoPhase() const noexcept { return sanitize(fStereoPhase, 0.0f, 1.0f, 0.0f); }
    // audio thread: fValues (and fDropGain when the drop gains glide) from the inputs and the
    // memory of the previous batch, which then holds this batch's values.
    void computeBatchValues(const cBatchInputs& iInputs);

    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fDepth;
    Model::cFloatWrap fDepthSteer;
    Model::cFloatParam fRateParam;
    Model::cFloatWrap fStereoPhase;
    Model::cFloatWrap fWearGain;
    Model::cFloatWrap fWearPan;
    Model::cFloatWrap fWearPanEnable;
    Model::cFloatWrap fWearDepth;
    Model::cFloatWrap fDropSteer;
    Model::cFloatWrap fDropMax;
    Model::cFloatWrap fDropMin;
    Model::cFloatWrap fDropAmount;

    cLimitedStepOnePole fSa, fSb, fSc;
    cLFO fLFOs[2];
    cLFOPhaseRamp fRamps[2];
    cLastResult fSteerCurve, fWearCurve, fInverseWidth;  // smoothstep of the two steering values, 1 / width
    cLFORate fLfoRate;
    float fCachedStereoPhase = -1.0f;

    // The previous batch's values, which this batch glides from.
    float fPrevDepth = 0.0f;
    float fPrevWear[2] = {0.0f, 0.0f};
    float fPrevSteer = 0.0f;
    float fPrevMax = 0.0f;
    float fPrevMin = -0.1f;
    float fPrevInvWidth = 0.0f;
    float fPrevPan = 0.0f;
    bool fActive = false;

    alignas(16) float fDropGain[2][kBatchFrames] = {};  // per frame, while the window or the steering glides
    cBatchValues fValues;
    cBatchInputs fValuesInputs{};
    bool fValuesSteady = false;  // fValues hold no glide: the same inputs give them again
    cPeakHistoryPair fHistories;  // the lowest gain: of both channels in "1" and "2", or per channel
    int32_t fResetCounterId = -1;
};

cFlutterBlock::cFlutterBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    const int32_t size = historySizeArgument(fArgs.fArgString, "cFlutter");
    fHistories.init(fArgs, size, kPointMs, 1);
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
    initWrapParamAndState(fDepth, fArgs, "Depth", 0.5f);
    initWrapParamAndState(fDepthSteer, fArgs, "DepthSteerSig", 0.5f);
    // The middle of its range: 8 Hz.
    initParamAndState(fRateParam, fArgs, "Rate", Model::metaSpecFit3(4.0f, 8.0f, 20.0f, 0.5f, nullptr));
    initWrapParamAndState(fStereoPhase, fArgs, "StereoPhase", 0.0f);
    initWrapParamAndState(fWearGain, fArgs, "WearGain", 1.0f);
    initWrapParamAndState(fWearPan, fArgs, "WearPan", 1.0f);
    initWrapParamAndState(fWearPanEnable, fArgs, "WearPanEnable", 0.0f);
    initWrapParamAndState(fWearDepth, fArgs, "WearDepth", 1.0f);
    initWrapParamAndState(fDropSteer, fArgs, "DropOutSteerSig", 1.0f);
    initWrapParamAndState(fDropMax, fArgs, "DropOutsMax", 1.0f);
    initWrapParamAndState(fDropMin, fArgs, "DropOutsMin", 0.0f);
    initWrapParamAndState(fDropAmount, fArgs, "DropOutsAmount", 0.0f);
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
}

void cFlutterBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    const float sr = fSampleRate;
    fLfoRate.invalidate();
    fCachedStereoPhase = -1.0f;
    for (cLFO& lfo : fLFOs) lfo.prepareSine(sr, 0.25f);
    fHistories.prepare(sr);
    for (cLimitedStepOnePole *s : {&fSa, &fSb, &fSc})
        s->setup(0.00005f * sr * (1.0f / static_cast<float>(kBatchFrames)), 0.001f);
}

void cFlutterBlock::resetSmoothing() {
    if (!fActive) return;
    for (cLimitedStepOnePole* s : {&fSa, &fSb, &fSc}) s->reset();
}

void cFlutterBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId != fResetCounterId) return;
    fLFOs[0].fPhase = 0.25f;
    fLFOs[1].fPhase = cLFO::wrapPhase(0.25f + 0.5f * stereoPhase());
}

void cFlutterBlock::restart() noexcept {
    abcFilter::restart();
    fCachedStereoPhase = -1.0f;  // the next batch sets both phases
    fPrevDepth = fPrevSteer = fPrevMax = fPrevInvWidth = fPrevPan = 0.0f;
    fPrevWear[0] = fPrevWear[1] = 0.0f;
    fPrevMin = -0.1f;
    fValuesSteady = false;
}

void cFlutterBlock::computeBatchValues(const cBatchInputs& iInputs) {
    cBatchValues& v = fValues;
    const float d = iInputs.fDepth;
    const float max = iInputs.fMax;
    const float min = iInputs.fMin;
    const bool perChannel = iInputs.fPerChannel != 0;

    // 3. Wear.
    const float wear = iInputs.fWearDepth * fWearCurve.of(iInputs.fWearSteer, smoothStep);
    const float pan = iInputs.fPan;
    float* wearGain = v.fWear;
    if (perChannel) {
        wearGain[0] = wearLimit(1.0f - wear * (pan < 0.0f ? 1.0f : 1.0f - std::min(1.0f, pan)));
        wearGain[1] = wearLimit(1.0f - wear * (pan < -1.0f ? 0.0f : 1.0f + std::min(0.0f, pan)));
    } else {
        wearGain[0] = wearGain[1] = wearLimit(1.0f - wear);
    }

    // 6. Drop-out window.
    const float invWidth = fInverseWidth.of(max - min, [](float iWidth) { return iWidth >= kMinWindow ? 1.0f / iWidth : 0.0f; });
    const float s = iInputs.fDropSteer;
    const float q = limit(0.5f * pan, -1.0f, 1.0f);

    // 7. and 8. The frames, every per-batch value V gliding from the previous batch's as
    // V + k (previous - V) / 64 with k = 63 - i (the division by 64 is exact, so the step
    // is taken once per batch).
    v.fMakeup = 1.0f + 0.41253754f * d;
    v.fDepthStep = (fPrevDepth - d) / static_cast<float>(kBatchFrames);
    v.fFlutter = d + (fPrevDepth - d) / static_cast<float>(kBatchFrames) > 0.0f;
    v.fWearOn = iInputs.fWearDepth != 0.0f;
    for (int32_t c = 0; c < 2; ++c)
        v.fWearStep[c] = v.fWearOn ? (fPrevWear[c] - wearGain[c]) / static_cast<float>(kBatchFrames) : 0.0f;
    const bool dropOn = iInputs.fDropAmount != 0.0f;
    float* steadyDrop = v.fDrop;
    steadyDrop[0] = steadyDrop[1] = 1.0f;  // without drop-outs, a factor of 1 changes nothing
    v.fDropPerFrame = false;
    if (dropOn) {
        const float sStep = (fPrevSteer - s) / static_cast<float>(kBatchFrames);
        const float maxStep = (fPrevMax - max) / static_cast<float>(kBatchFrames);
        const float minStep = (fPrevMin - min) / static_cast<float>(kBatchFrames);
        const float wStep = (fPrevInvWidth - invWidth) / static_cast<float>(kBatchFrames);
        const float qStep = (fPrevPan - q) / static_cast<float>(kBatchFrames);
        if (sStep == 0.0f && maxStep == 0.0f && minStep == 0.0f && wStep == 0.0f && qStep == 0.0f) {
            // Nothing glides: every frame has the same gains (k x step is the same signed zero
            // for every k, as the step itself is).
            dropGainsOfFrame(s + sStep, max + maxStep, min + minStep, invWidth + wStep, q + qStep, perChannel,
                             steadyDrop[0], steadyDrop[1]);
        } else {
            v.fDropPerFrame = true;
#if defined(__SSE2__)
        const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
        __m128 k = firstGlideSteps();
        for (int32_t i = 0; i < kBatchFrames; i += 4, k = _mm_sub_ps(k, glideStep())) {
            const __m128 sK = _mm_add_ps(_mm_set1_ps(s), _mm_mul_ps(k, _mm_set1_ps(sStep)));
            const __m128 maxK = _mm_add_ps(_mm_set1_ps(max), _mm_mul_ps(k, _mm_set1_ps(maxStep)));
            const __m128 minK = _mm_add_ps(_mm_set1_ps(min), _mm_mul_ps(k, _mm_set1_ps(minStep)));
            const __m128 wK = _mm_add_ps(_mm_set1_ps(invWidth), _mm_mul_ps(k, _mm_set1_ps(wStep)));
            const __m128 inWindow = _mm_mul_ps(_mm_sub_ps(limit4(sK, minK, maxK), minK), wK);
            // A window of no width is a step.
            const __m128 narrow = _mm_cmplt_ps(_mm_sub_ps(maxK, minK), _mm_set1_ps(kMinWindow));
            const __m128 dn = select4(narrow, _mm_and_ps(_mm_cmpge_ps(sK, maxK), one), limit4(inWindow, zero, one));
            if (perChannel) {
                const __m128 qK = _mm_add_ps(_mm_set1_ps(q), _mm_mul_ps(k, _mm_set1_ps(qStep)));
                const __m128 aL = _mm_andnot_ps(_mm_cmplt_ps(qK, _mm_set1_ps(-1.0f)), _mm_add_ps(one, _mm_min_ps(qK, zero)));
                const __m128 aR = select4(_mm_cmplt_ps(qK, zero), one, _mm_sub_ps(one, _mm_min_ps(qK, one)));
                const __m128 rest = _mm_sub_ps(one, dn);
                _mm_storeu_ps(fDropGain[0] + i, limit4(_mm_sub_ps(one, _mm_mul_ps(aL, rest)), zero, one));
                _mm_storeu_ps(fDropGain[1] + i, limit4(_mm_sub_ps(one, _mm_mul_ps(aR, rest)), zero, one));
            } else {
                _mm_storeu_ps(fDropGain[0] + i, dn);
                _mm_storeu_ps(fDropGain[1] + i, dn);
            }
        }
#else
        for (int32_t i = 0; i < kBatchFrames; ++i) {
            const float k = static_cast<float>(kBatchFrames - 1 - i);
            dropGainsOfFrame(s + k * sStep, max + k * maxStep, min + k * minStep, invWidth + k * wStep, q + k * qStep,
                             perChannel, fDropGain[0][i], fDropGain[1][i]);
        }
#endif
        }
    }

    // 9. The memory of this batch.
    fPrevDepth = d;
    fPrevWear[0] = wearGain[0];
    fPrevWear[1] = wearGain[1];
    fPrevSteer = s;
    fPrevMax = max;
    fPrevMin = min;
    fPrevInvWidth = invWidth;
    fPrevPan = q;
    // Without glides the memory now equals these values: the same inputs give them again.
    fValuesSteady = v.fDepthStep == 0.0f && v.fWearStep[0] == 0.0f && v.fWearStep[1] == 0.0f && !v.fDropPerFrame;
}

void cFlutterBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    // 1. Activity.
    const float depth = sanitize(fDepth, 0.0f, 1.0f, 0.5f);
    const float wearDepth = sanitize(fWearDepth, 0.0f, 1.0f, 1.0f);
    if (!(sanitize(fEnable, 0.0f, 1.0f, 1.0f) >= 0.5f) || (depth == 0.0f && wearDepth == 0.0f)) {
        fActive = false;
        return;
    }
    fActive = true;
    if (ioBuffer.fGain == 0.0f) return;
    const int32_t channels = std::min(std::min(fNumChannels, ioBuffer.fNumChannels), 2);
    if (channels <= 0) return;

    // 2. Effective depth.
    constexpr float kScale = cLimitedStepOnePole::kScale;
    const float steer = std::fabs(sanitize(fDepthSteer, -kSteerLimit, kSteerLimit, 0.5f));
    const float d = fSa.next(depth * (1.0f - fSteerCurve.of(steer, smoothStep)) * kScale) / kScale;

    // 4. and 5. Rate and stereo phase.
    // The scale law runs again only after a notice of the value or its spec.
    if (!fRateParam.fDisplayValid) {
        const float rate = fRateParam.fMeta.fScaleData.scale(sanitize(fRateParam.get(), 0.0f, 1.0f, 0.5f));
        fRateParam.fDisplayValue = std::isfinite(rate) ? limit(rate, 0.0f, 1000.0f) : 8.0f;
        fRateParam.fDisplayValid = true;
    }
    fLfoRate.follow(fRateParam.fDisplayValue, {&fLFOs[0], &fLFOs[1]});
    const float sp = stereoPhase();
    if (sp != fCachedStereoPhase) {
        fCachedStereoPhase = sp;
        fLFOs[0].fPhase = 0.0f;
        fLFOs[1].fPhase = cLFO::wrapPhase(0.5f * sp);
    }

    // 6. Drop-out window (the smoothers' part).
    const float max = fSb.next(sanitize(fDropMax, 0.0f, 1.0f, 1.0f) * kScale) / kScale;
    const float min = fSc.next(sanitize(fDropMin, 0.0f, 1.0f, 0.0f) * kScale) / kScale;

    // The rest of the per-batch values depends on these inputs and the memory of the previous
    // batch. After a batch in which nothing glided, the memory holds that batch's own values,
    // so the same inputs give the same values again: they are reused.
    const cBatchInputs inputs{d,
                              max,
                              min,
                              wearDepth,
                              std::fabs(sanitize(fWearGain, -kSteerLimit, kSteerLimit, 1.0f)),
                              sanitize(fWearPan, -1.0f, 1.0f, 1.0f),
                              sanitize(fDropSteer, 0.0f, 1.0f, 1.0f),
                              sanitize(fDropAmount, 0.0f, 1.0f, 0.0f),
                              channels,
                              channels == 2 && static_cast<float>(fWearPanEnable) == 1.0f ? 1 : 0};
    if (!(fValuesSteady && std::memcmp(&inputs, &fValuesInputs, sizeof inputs) == 0)) {
        fValuesInputs = inputs;
        computeBatchValues(inputs);
    }
    const cBatchValues& v = fValues;
    const bool perChannel = inputs.fPerChannel != 0;
    const bool flutter = v.fFlutter;
    const float depthStep = v.fDepthStep;
    const float makeup = v.fMakeup;
    const float* wearGain = v.fWear;
    const bool wearOn = v.fWearOn;
    const float* steadyDrop = v.fDrop;
    const bool dropPerFrame = v.fDropPerFrame;

    // Runs by factor source (6) x glide (2) x drop gains per frame (2).
#define FLUTTER_RUNS_OF(run, source) \
    &run<source, false, false>, &run<source, false, true>, &run<source, true, false>, &run<source, true, true>
#define FLUTTER_RUNS(run)                                                                                       \
    {FLUTTER_RUNS_OF(run, kNoPhases),       FLUTTER_RUNS_OF(run, kPhaseArray),    FLUTTER_RUNS_OF(run, kPhaseRamp), \
     FLUTTER_RUNS_OF(run, kPhaseArrayKeep), FLUTTER_RUNS_OF(run, kPhaseRampKeep), FLUTTER_RUNS_OF(run, kSharedCurve)}
    static constexpr tChannelRun kRuns[24] = FLUTTER_RUNS(runChannel);
#if defined(MARZEL_BLOCK_AVX_LOOPS)
    static constexpr tChannelRun kAvxRuns[24] = FLUTTER_RUNS(runChannelAvx);
    const tChannelRun* runs = useAvxLoops() ? kAvxRuns : kRuns;
#else
    const tChannelRun* runs = kRuns;
#endif
#undef FLUTTER_RUNS
#undef FLUTTER_RUNS_OF
    alignas(32) float phases[kBatchFrames];
    alignas(32) float curve[kBatchFrames];
    // LFOs in step (same phase and increment) give both channels the same flutter factor:
    // the right channel takes the left one's.
    const bool shared = flutter && channels == 2 && fLFOs[0].fPhase == fLFOs[1].fPhase &&
                        fLFOs[0].fIncrement == fLFOs[1].fIncrement;
    for (int32_t c = 0; c < channels; ++c) {
        // Without wear a factor of 1, which changes nothing.
        const float wearC = wearOn ? wearGain[c] : 1.0f;
        const float wearStep = v.fWearStep[c];
        const bool glide = (flutter && depthStep != 0.0f) || wearStep != 0.0f;
        cChannelGains gains{d, depthStep, makeup, wearC, wearStep, steadyDrop[c], fDropGain[c], 0.0f, 0.0f, phases, curve};
        ePhases source = kNoPhases;  // the LFOs stand still without flutter
        if (flutter && shared && c == 1) {
            source = kSharedCurve;
            fLFOs[1].fPhase = fLFOs[0].fPhase;  // where the same ticks take it
        } else if (flutter) {
            source = shared ? kPhaseRampKeep : kPhaseRamp;
            if (!fRamps[c].take(fLFOs[c], kBatchFrames, gains.fPhaseBase, gains.fPhaseStep)) {
                fLFOs[c].advancePhases(phases, kBatchFrames);
                source = shared ? kPhaseArrayKeep : kPhaseArray;
            }
        }
        const tChannelRun run = runs[4 * source + (glide ? 2 : 0) + (dropPerFrame ? 1 : 0)];
        // Without per-channel wear, the first history batch gets the smallest gain of each frame.
        run(ioBuffer.channel(c), fHistories.values(perChannel ? c : 0), !perChannel && c > 0, gains);
    }

    // 9. The histories (the memory of the batch is kept with its values).
    fHistories.process(0, perChannel ? 1 : 0);
}

} // namespace

pBlock createFlutterBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cFlutterBlock>(iArgs, "Block::pBlock Block::createFlutterBlock(const Block::cCreateArguments &)");
}

} // namespace Block

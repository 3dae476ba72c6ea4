// Tape saturation plug: drive, low warmth, high-band companding through the shared power
// table, a cubic clipper, the gain-reduction meter and the zero run after quiet stretches.
#include "TapeSatPlugIn.h"

#include "AENonLinearDsp.h"
#include "AEPlugCreators.h"
#include "VectorLoops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <numbers>
#include <type_traits>

namespace {

constexpr const char* kParamNames[] = {"Drive",    "LowStatus", "LowFreq", "LowWarmth", "HighStatus",
                                       "HighFreq", "HighComp",  "Bias",    "G.R."};
constexpr float kDefaults[] = {0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.0f, 0.5f};
constexpr int kStoredParams = TapeSatPlugIn::kGainReduction;
static_assert(std::size(kParamNames) == TapeSatPlugIn::kParamCount);
static_assert(std::size(kDefaults) == kStoredParams);

constexpr float kSilence = 1e-6f;
constexpr float kClipInput = 1.4907119751f;  // where the cubic's slope reaches 0
constexpr float kClipOutput = 0.9938079714775085f;

// Branch-free (the cubic is formed for every value, the limits selected after), so a signal
// that clips now and then costs no mispredicted branches.
inline float cubicClip(float iValue) {
    const double v = iValue;
    const float cubic = static_cast<float>(v * -0.15 * v * v + v);
    const float upper = iValue >= kClipInput ? kClipOutput : cubic;
    return iValue <= -kClipInput ? -kClipOutput : upper;
}

inline float meterRatio(float iClipped, float iDriven) {
    return static_cast<float>((std::fabs(static_cast<double>(iClipped)) + 1e-4) /
                              (std::fabs(static_cast<double>(iDriven)) + 1e-4));
}

// Spans of independent values, four per step: the companding of the high band and the
// clipper with its meter ratio. Each lane runs exactly the operations of the one-value forms
// (Compand, cubicClip, meterRatio: the same roundings between float and double), so results
// are bit for bit the same; the processor only overlaps more of them, above all the double
// divides. The plain x86-64 build holds four doubles in two SSE2 registers; processors with
// AVX2 run a second build of the frame loop (chosen at run time) that holds them in one.
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4l __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v4f load4(const float* iValues) {
    v4f v;
    std::memcpy(&v, iValues, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store4(float* oValues, v4f iValue) { std::memcpy(oValues, &iValue, sizeof iValue); }

[[gnu::always_inline]] inline v4f splat4(float iValue) { return v4f{iValue, iValue, iValue, iValue}; }

struct sCompandTerms {
    double biasGain, inverseBiasGain;
    const float* row;
};

// The companding of four values; see TapeSatPlugIn::Compand for the one-value form.
[[gnu::always_inline]] inline v4f compand4(v4f iValue, v4f iBand, v4f iEnvelope, const sCompandTerms& iTerms) {
    const v4d o = __builtin_convertvector(iEnvelope, v4d);
    const v4d u = __builtin_convertvector(__builtin_convertvector(iTerms.biasGain * (o * 0.5), v4f), v4d);
    v4f position = __builtin_convertvector(u / (u + 1.0) * 4094.0, v4f);
    const v4f last = splat4(4093.0f);
    position = position >= 0.0f ? (last < position ? last : position) : splat4(0.0f);
    const v4i j = __builtin_convertvector(position, v4i);
    const float* const row = iTerms.row;
    const v4f low{row[j[0]], row[j[1]], row[j[2]], row[j[3]]};
    const v4f high{row[j[0] + 1], row[j[1] + 1], row[j[2] + 1], row[j[3] + 1]};
    const v4f t = low + (high - low) * (position - __builtin_convertvector(j, v4f));
    const v4d sum = __builtin_convertvector(iValue, v4d) +
                    __builtin_convertvector(t, v4d) *
                        (__builtin_convertvector(iBand, v4d) * 0.03125 * iTerms.inverseBiasGain / o);
    const v4f result = __builtin_convertvector(sum, v4f);
    // An envelope of 0 leaves the value as it is (its quotient above is 0/0).
    return iEnvelope == 0.0f ? iValue : result;
}

// The clipper and its meter ratio for four values; see cubicClip and meterRatio.
[[gnu::always_inline]] inline void clip4(v4f iValue, v4f& oClipped, v4f& oRatio) {
    const v4d v = __builtin_convertvector(iValue, v4d);
    const v4f cubic = __builtin_convertvector(v * -0.15 * v * v + v, v4f);
    const v4f upper = iValue >= kClipInput ? splat4(kClipOutput) : cubic;
    const v4f clipped = iValue <= -kClipInput ? splat4(-kClipOutput) : upper;
    oClipped = clipped;
    const v4l magnitudeBits = v4l{} + 0x7FFFFFFFFFFFFFFFll;
    const v4d clippedMagnitude =
        reinterpret_cast<v4d>(reinterpret_cast<v4l>(__builtin_convertvector(clipped, v4d)) & magnitudeBits);
    const v4d valueMagnitude = reinterpret_cast<v4d>(reinterpret_cast<v4l>(v) & magnitudeBits);
    oRatio = __builtin_convertvector((clippedMagnitude + 1e-4) / (valueMagnitude + 1e-4), v4f);
}

// Both spans return how many values they did (a multiple of four); the caller does the rest.
int compandSpanPlain(float* ioValues, const float* iBands, const float* iEnvelopes, int iCount,
                     const sCompandTerms& iTerms) {
    int i = 0;
    for (; i + 4 <= iCount; i += 4)
        store4(ioValues + i, compand4(load4(ioValues + i), load4(iBands + i), load4(iEnvelopes + i), iTerms));
    return i;
}

int clipSpanPlain(const float* iValues, float* oClipped, float* oRatios, int iCount) {
    int i = 0;
    for (; i + 4 <= iCount; i += 4) {
        v4f clipped, ratio;
        clip4(load4(iValues + i), clipped, ratio);
        store4(oClipped + i, clipped);
        store4(oRatios + i, ratio);
    }
    return i;
}

// The same two with AVX2 instructions: four doubles in one register, and each curve pair read
// with one load.
[[gnu::target("avx2")]] inline __m128 compand4Avx2(__m128 iValue, __m128 iBand, __m128 iEnvelope,
                                                    const sCompandTerms& iTerms) {
    const __m256d o = _mm256_cvtps_pd(iEnvelope);
    const __m256d u = _mm256_cvtps_pd(
        _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_set1_pd(iTerms.biasGain), _mm256_mul_pd(o, _mm256_set1_pd(0.5)))));
    __m128 position = _mm256_cvtpd_ps(
        _mm256_mul_pd(_mm256_div_pd(u, _mm256_add_pd(u, _mm256_set1_pd(1.0))), _mm256_set1_pd(4094.0)));
    const __m128 last = _mm_set1_ps(4093.0f);
    const __m128 capped = _mm_blendv_ps(position, last, _mm_cmplt_ps(last, position));
    position = _mm_and_ps(_mm_cmpge_ps(position, _mm_setzero_ps()), capped);  // NaN gives 0
    const __m128i j = _mm_cvttps_epi32(position);
    const float* const row = iTerms.row;
    auto pair = [row](int iIndex) { return reinterpret_cast<const __m64*>(row + iIndex); };  // row[j], row[j + 1]
    const __m128 pairs01 =
        _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(_mm_cvtsi128_si32(j))), pair(_mm_extract_epi32(j, 1)));
    const __m128 pairs23 =
        _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(_mm_extract_epi32(j, 2))), pair(_mm_extract_epi32(j, 3)));
    const __m128 low = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 high = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 t =
        _mm_add_ps(low, _mm_mul_ps(_mm_sub_ps(high, low), _mm_sub_ps(position, _mm_cvtepi32_ps(j))));
    const __m256d quotient = _mm256_div_pd(
        _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtps_pd(iBand), _mm256_set1_pd(0.03125)),
                      _mm256_set1_pd(iTerms.inverseBiasGain)),
        o);
    const __m128 result =
        _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(iValue), _mm256_mul_pd(_mm256_cvtps_pd(t), quotient)));
    return _mm_blendv_ps(result, iValue, _mm_cmpeq_ps(iEnvelope, _mm_setzero_ps()));
}

[[gnu::target("avx2")]] int compandSpanAvx2(float* ioValues, const float* iBands, const float* iEnvelopes, int iCount,
                                            const sCompandTerms& iTerms) {
    int i = 0;
    for (; i + 4 <= iCount; i += 4)
        _mm_storeu_ps(ioValues + i, compand4Avx2(_mm_loadu_ps(ioValues + i), _mm_loadu_ps(iBands + i),
                                                 _mm_loadu_ps(iEnvelopes + i), iTerms));
    return i;
}

[[gnu::target("avx2")]] int clipSpanAvx2(const float* iValues, float* oClipped, float* oRatios, int iCount) {
    const __m256d magnitudeBits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    int i = 0;
    for (; i + 4 <= iCount; i += 4) {
        const __m128 value = _mm_loadu_ps(iValues + i);
        const __m256d v = _mm256_cvtps_pd(value);
        const __m128 cubic = _mm256_cvtpd_ps(
            _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(v, _mm256_set1_pd(-0.15)), v), v), v));
        const __m128 upper =
            _mm_blendv_ps(cubic, _mm_set1_ps(kClipOutput), _mm_cmpge_ps(value, _mm_set1_ps(kClipInput)));
        const __m128 clipped =
            _mm_blendv_ps(upper, _mm_set1_ps(-kClipOutput), _mm_cmple_ps(value, _mm_set1_ps(-kClipInput)));
        const __m256d ratio =
            _mm256_div_pd(_mm256_add_pd(_mm256_and_pd(_mm256_cvtps_pd(clipped), magnitudeBits), _mm256_set1_pd(1e-4)),
                          _mm256_add_pd(_mm256_and_pd(v, magnitudeBits), _mm256_set1_pd(1e-4)));
        _mm_storeu_ps(oClipped + i, clipped);
        _mm_storeu_ps(oRatios + i, _mm256_cvtpd_ps(ratio));
    }
    return i;
}

} // namespace

float TapeSatPlugIn::powarr[kRows][kColumns];
std::once_flag TapeSatPlugIn::powarrIsInited;

const float (&TapeSatPlugIn::PowerTable())[kRows][kColumns] {
    // Instances may be built on several threads at once: the fill runs exactly once.
    std::call_once(powarrIsInited, [] {
        for (int j = 0; j < kColumns; ++j) powarr[0][j] = static_cast<float>(j) * 0.015625f;
        for (int k = 1; k < kRows; ++k) {
            const double exponent = std::pow(0.5946, k / 15.0);
            for (int j = 0; j < kColumns; ++j)
                powarr[k][j] = static_cast<float>(std::pow(static_cast<double>(j) * 0.015625, exponent));
        }
    });
    return powarr;
}

//==== first-order sections ====

void TapeSatPlugIn::sFirstOrder::setLowPass(double iFreq, double iInverseRate) {
    const double k = std::tan(std::numbers::pi * iFreq * iInverseRate);
    const double a = 1.0 / (1.0 / k + 1.0);
    c0 = static_cast<float>(a);
    c1 = static_cast<float>(a * (1.0 - 1.0 / k));
}

void TapeSatPlugIn::sFirstOrder::setHighPass(double iFreq, double iInverseRate) {
    const double k = std::tan(std::numbers::pi * iFreq * iInverseRate);
    const double a = 1.0 / (k + 1.0);
    c0 = static_cast<float>(a);
    c1 = static_cast<float>(a * (1.0 - k));
}

//==== construction and the iAEPlug face ====

TapeSatPlugIn::TapeSatPlugIn() {
    for (int i = 0; i < kParamCount; ++i) fParamNames.emplace(kParamNames[i], i);
    PowerTable();
    for (int i = 0; i < kStoredParams; ++i) UpdateDerived(i);
    suspend();
}

int TapeSatPlugIn::FindParam(const std::string& iName) {
    const auto found = fParamNames.find(iName);
    return found == fParamNames.end() ? -1 : found->second;
}

float TapeSatPlugIn::GetFeedback(int /*iIndex*/) { return 20.0f * log10f(fGainReduction); }

void TapeSatPlugIn::ResetAudio(float iSampleRate, int /*iBlockSize*/, bool /*iStereo*/) {
    if (fActive) {
        suspend();
        fActive = false;
    }
    const float rate = (iSampleRate >= 20000.0f && iSampleRate <= 200000.0f) ? iSampleRate : 44100.0f;
    fInverseSampleRate = 1.0f / rate;
}

void TapeSatPlugIn::SoftResetAudio() {
    fGainReduction = 1.0f;
    fMeter = 1.0f;
    setZeroMax(static_cast<int32_t>(truncf(0.25f * fNominalRate)));
    ClearChannels();
    fDriveSmoothed = fDriveGain;
    fWarmthLevel = fWarmthGain * fLowLevel;
    fWarmthDrive = fWarmthBase * 6.0f;
}

void TapeSatPlugIn::Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) {
    if (iBypass) {
        if (fActive) {
            suspend();
            fActive = false;
        }
        return;
    }
    if (!fActive) {
        resume();
        fActive = true;
    }
    if (iFrames <= 0) return;
    // A silent input (its buffers hold zeros) rings out what the sections hold, as an input
    // below the quiet level would, until the zero run has begun; then silence costs nothing.
    if (ioSilent) {
        fRinging = fRinging && !getZerosOnOutput();
        if (!fRinging) return;
    }
    float* buffers[2] = {ioLeft, ioRight};
    if (ioLeft == ioRight)
        processReplacingMono(buffers, buffers, iFrames);
    else
        processReplacingStereo(buffers, buffers, iFrames);
    fRinging = true;
    ioSilent = false;
}

bool TapeSatPlugIn::getZerosOnOutput() { return fZeroCountdown <= 0; }

void TapeSatPlugIn::setZeroMax(int32_t iFrames) {
    fZeroRunLength = iFrames;
    fZeroCountdown = iFrames;
}

//==== inner effect face ====

void TapeSatPlugIn::UpdateDerived(int iIndex) {
    const float v = fParams[iIndex];
    switch (iIndex) {
        case kDrive: fDriveGain = static_cast<float>(std::pow(256.0, v)) * 0.5f; break;
        case kLowFreq: {
            const float t = 0.167f * v + 0.167f;
            fLowFrequency = t * t * 450.0f + 50.0f;
            break;
        }
        case kLowWarmth:
            fWarmthBase = (36.9f * v * v + 0.1f) * 0.65f;
            fWarmthGain = static_cast<float>(10.0 / (std::pow(static_cast<double>(fWarmthBase), 0.65) * 4.466835921509632));
            fLowLevel = static_cast<float>(std::pow(10.0, v * 0.25 * -1.2));
            break;
        case kHighFreq: fHighFrequency = 2500.0f * v * v + 2500.0f; break;
        case kHighComp:
            fHighCompression = static_cast<float>(std::pow(0.595, v));
            fCurveRow = static_cast<int32_t>(truncf(15.0f * v));
            break;
        case kBias:
            fBiasGain = static_cast<float>(std::pow(16.0, v)) * 0.25f;
            fInverseBiasGain = 1.0f / fBiasGain;
            break;
        default: break;  // the status switches are read per call
    }
}

void TapeSatPlugIn::UpdateLowFilters() {
    for (sChannel& c : fChannels) {
        c.lowSplit1.setLowPass(fLowFrequency, fInverseSampleRate);
        c.lowSplit2.setLowPass(fLowFrequency, fInverseSampleRate);
        c.warmthLowPass.setLowPass(1.9 * fLowFrequency, fInverseSampleRate);
    }
}

void TapeSatPlugIn::UpdateHighFilters() {
    for (sChannel& c : fChannels) {
        c.highSplit1.setHighPass(fHighFrequency, fInverseSampleRate);
        c.highSplit2.setHighPass(fHighFrequency, fInverseSampleRate);
    }
}

void TapeSatPlugIn::setParameter(int iIndex, float iValue) {
    if (iIndex < 0 || iIndex >= kStoredParams) return;
    fParams[iIndex] = AENonLinear::sanitizeParam(iValue, 0.0f, 1.0f, kDefaults[iIndex]);
    UpdateDerived(iIndex);
    if (iIndex == kLowFreq) UpdateLowFilters();
    if (iIndex == kHighFreq) UpdateHighFilters();
}

void TapeSatPlugIn::ClearChannels() {
    fRinging = false;
    for (sChannel& c : fChannels) {
        c.warmth = 0.0f;
        c.envelope = 0.0f;
        for (sFirstOrder* f : {&c.lowSplit1, &c.warmthLowPass, &c.lowSplit2, &c.highSplit1, &c.highSplit2})
            f->x1 = f->y1 = 1e-6f;
    }
}

void TapeSatPlugIn::suspend() {
    fGainReduction = 1.0f;
    fMeter = 1.0f;
    UpdateLowFilters();
    UpdateHighFilters();
    ClearChannels();
}

void TapeSatPlugIn::resume() {
    setZeroMax(11025);
    for (int i = 0; i < kStoredParams; ++i) {
        fParams[i] = AENonLinear::sanitizeParam(fParams[i], 0.0f, 1.0f, kDefaults[i]);
        UpdateDerived(i);
    }
    UpdateLowFilters();
    UpdateHighFilters();
    fDriveSmoothed = fDriveGain;
    fWarmthLevel = fWarmthGain * fLowLevel;
    fWarmthDrive = fWarmthBase * 6.0f;
}

[[gnu::always_inline]] inline float TapeSatPlugIn::NextNoise(uint32_t (&ioWords)[3]) {
    uint32_t& s1 = ioWords[0];
    uint32_t& s2 = ioWords[1];
    uint32_t& s3 = ioWords[2];
    s1 = ((((s1 << 9) ^ s1) >> 15) & 0x1FFFu) | (s1 << 13);
    s2 = ((((s2 << 2) ^ s2) >> 9) & 0xFFFFFu) | (s2 << 20);
    s3 = ((((s3 << 6) ^ s3) >> 14) & 0x1FFFFu) | (s3 << 17);
    const double uniform = static_cast<double>(s1 ^ s2 ^ s3) * 2.3283064365e-10 * 2.0 - 1.0;
    return static_cast<float>(uniform * 9.99999983775159e-18);
}

// Whether iValue + (iTarget - iValue) * iRate + n, rounded to float, is iValue itself for every
// noise value n the generator can give. Rounding is monotonic, so checking the two extremes of
// n proves it for all of them; then a glide at iValue stays there step after step.
bool TapeSatPlugIn::Settles(float iValue, double iTarget, double iRate) {
    // |n| <= 1: the largest magnitude NextNoise returns.
    constexpr double kNoiseBound = static_cast<float>(9.99999983775159e-18);
    const double base = iValue + (iTarget - iValue) * iRate;
    return static_cast<float>(base + kNoiseBound) == iValue && static_cast<float>(base - kNoiseBound) == iValue;
}

// The low section: the driven value with its low band replaced by the warmth. T is float for
// one channel, or a vector whose first two lanes are the left and right channel: the same
// single-precision operations lane by lane.
template <typename T>
[[gnu::always_inline]] inline T TapeSatPlugIn::LowStep(T iDriven, T iWarmthDrive, T iWarmthLevel, sLowLanes<T>& ioLanes,
                                                       T iNoise, const sCallConstants& iConstants) {
    T v = iDriven;
    const T a = LowPass(ioLanes.split1, v) + iNoise;
    const T c = LowPass(ioLanes.split2, a);
    v = v - c;
    const T m0 = ioLanes.warmth;
    const T falling = m0 + (c - m0) * iConstants.warmthFall;
    const T m = m0 < c ? c : falling;
    ioLanes.warmth = m;
    // The quotient of two floats formed in double and rounded is the float quotient itself
    // (53 >= 2 * 24 + 2 bits), so the single-precision divide gives the same value.
    const T s = (iWarmthDrive * m) / (MagnitudeOf(m) + 5.0f);
    const T b = LowPass(ioLanes.warmthLowPass, s) + iNoise;
    return v + iWarmthLevel * b;
}

// The high section, first part: the value without its high band, and the high band p
// (scaled) and its envelope o, which Compand then needs.
template <typename T>
[[gnu::always_inline]] inline T TapeSatPlugIn::HighSplit(T iValue, sHighLanes<T>& ioLanes, T iNoise,
                                                         const sCallConstants& iConstants, T& oBand, T& oEnvelope) {
    const T d = HighPass(ioLanes.split1, iValue) + iNoise;
    const T e = HighPass(ioLanes.split2, d);
    const T p = e * iConstants.highCompression;
    const T q = MagnitudeOf(p);
    T o = ioLanes.envelope;
    o = o + (q - o) * (o < q ? Splat<T>(iConstants.attack) : Splat<T>(iConstants.release));
    ioLanes.envelope = o;
    oBand = p;
    oEnvelope = o;
    return iValue - e;
}

// The high section, second part: the band companded against its envelope, added back. A
// function of its arguments alone, so the frames of a pass never wait on each other.
[[gnu::always_inline]] inline float TapeSatPlugIn::Compand(float iValue, float iBand, float iEnvelope,
                                                           const sCallConstants& iConstants) {
    const float p = iBand, o = iEnvelope;
    // o is 0 only when p is 0 too; the companding term is then 0 (0/0 would be NaN).
    if (o == 0.0f) return iValue;
    const float u = static_cast<float>(static_cast<double>(iConstants.biasGain) * (static_cast<double>(o) * 0.5));
    float position = static_cast<float>(static_cast<double>(u) / (static_cast<double>(u) + 1.0) * 4094.0);
    // Index-checked: a non-finite envelope gives NaN here, which reads row[0].
    position = position >= 0.0f ? std::min(position, 4093.0f) : 0.0f;
    const int j = static_cast<int>(position);
    const float* const row = iConstants.row;
    const float t = row[j] + (row[j + 1] - row[j]) * (position - static_cast<float>(j));
    return static_cast<float>(static_cast<double>(iValue) +
                              static_cast<double>(t) * (static_cast<double>(p) * 0.03125 *
                                                        static_cast<double>(iConstants.inverseBiasGain) /
                                                        static_cast<double>(o)));
}

template <typename T>
[[gnu::always_inline]] inline T TapeSatPlugIn::LowPass(sPoleLanes<T>& ioPole, T iInput) {
    const T y = ioPole.c0 * (iInput + ioPole.x1) - ioPole.c1 * ioPole.y1;
    ioPole.x1 = iInput;
    ioPole.y1 = y;
    return y;
}

template <typename T>
[[gnu::always_inline]] inline T TapeSatPlugIn::HighPass(sPoleLanes<T>& ioPole, T iInput) {
    const T y = ioPole.c0 * (iInput - ioPole.x1) + ioPole.c1 * ioPole.y1;
    ioPole.x1 = iInput;
    ioPole.y1 = y;
    return y;
}

template <typename T>
TapeSatPlugIn::sPoleLanes<T> TapeSatPlugIn::PackPole(const sChannel (&iChannels)[2], int iFilter) {
    const sFirstOrder& left = FilterOf(iChannels[0], iFilter);
    const sFirstOrder& right = FilterOf(iChannels[1], iFilter);
    auto pack = [](float iLeft, float iRight) {
        const float values[2] = {iLeft, iRight};
        return LanesOf<T>(values);
    };
    return {pack(left.x1, right.x1), pack(left.y1, right.y1), pack(left.c0, right.c0), pack(left.c1, right.c1)};
}

template <typename T>
void TapeSatPlugIn::UnpackPole(const sPoleLanes<T>& iLanes, sChannel (&oChannels)[2], int iFilter, int iCount) {
    for (int c = 0; c < iCount; ++c) {
        sFirstOrder& filter = FilterOf(oChannels[c], iFilter);
        filter.x1 = LaneOf(iLanes.x1, c);
        filter.y1 = LaneOf(iLanes.y1, c);
    }
}

// Every state the frames touch is a local copy, written back at the end: stores to the
// output buffers cannot alias locals, so the states stay in registers.
template <bool kStereo, bool kWide>
[[gnu::always_inline]] inline void TapeSatPlugIn::ProcessFrames(float* const* iInputs, float* const* iOutputs,
                                                                 int iFrames) {
    const double lowWarmth = fParams[kLowWarmth];
    sCallConstants k;
    k.warmthFall = static_cast<float>((1.0 - lowWarmth) * (1.0 - lowWarmth) * 0.43 + 0.07);
    const double highStep = static_cast<double>(fHighFrequency) * static_cast<double>(fInverseSampleRate);
    k.attack = static_cast<float>(1.0 - std::pow(0.2929, highStep));
    k.release = static_cast<float>(1.0 - std::pow(0.2929, 0.02 * highStep));
    k.meterRelease = static_cast<float>(1.0 - std::pow(0.9999, static_cast<double>(fInverseSampleRate) * 44100.0));
    k.lowOn = truncf(fParams[kLowStatus] + 0.5f) != 0.0f;
    k.highOn = truncf(fParams[kHighStatus] + 0.5f) != 0.0f;
    k.highCompression = fHighCompression;
    k.biasGain = fBiasGain;
    k.inverseBiasGain = fInverseBiasGain;
    k.row = powarr[fCurveRow];
    const sCompandTerms compandTerms{k.biasGain, k.inverseBiasGain, k.row};

    const float* const inLeft = iInputs[0];
    const float* const inRight = kStereo ? iInputs[1] : iInputs[0];
    float* const outLeft = iOutputs[0];
    float* const outRight = iOutputs[1];
    const double warmthTarget = static_cast<double>(fWarmthGain) * static_cast<double>(fLowLevel);
    const double warmthDriveTarget = static_cast<double>(fWarmthBase) * 6.0;
    const double driveTarget = fDriveGain;
    const int32_t zeroRunLength = fZeroRunLength;

    using tLanes = std::conditional_t<kStereo, v4f, float>;
    const float warmths[2] = {fChannels[0].warmth, fChannels[1].warmth};
    const float envelopes[2] = {fChannels[0].envelope, fChannels[1].envelope};
    sLowLanes<tLanes> lowLanes{LanesOf<tLanes>(warmths), PackPole<tLanes>(fChannels, kLowSplit1),
                               PackPole<tLanes>(fChannels, kWarmthLowPass), PackPole<tLanes>(fChannels, kLowSplit2)};
    sHighLanes<tLanes> highLanes{LanesOf<tLanes>(envelopes), PackPole<tLanes>(fChannels, kHighSplit1),
                                 PackPole<tLanes>(fChannels, kHighSplit2)};
    uint32_t noise[3] = {fNoise[0], fNoise[1], fNoise[2]};
    float warmthLevel = fWarmthLevel, warmthDrive = fWarmthDrive, drive = fDriveSmoothed, meter = fMeter;
    int32_t zeroCountdown = fZeroCountdown;

    // Once the glides have arrived, each step gives back its value (the noise is far below
    // half a unit in the last place), and the three can be left as they are for the call.
    const bool settled = Settles(warmthLevel, warmthTarget, 0.015625) &&
                         Settles(warmthDrive, warmthDriveTarget, 0.015625) && Settles(drive, driveTarget, 0.03125);

    constexpr int kLanes = kStereo ? 2 : 1;
    const float* const inputs[2] = {inLeft, inRight};
    int i = 0;
    while (i < iFrames) {
        // As long as no frame can reach the end of a zero run, frames run in chunks, section by
        // section (input and low section, high section, clipper and meter): the frames of a
        // pass do not wait on each other, so the processor overlaps them. Otherwise one frame.
        const int32_t safe = std::min(zeroCountdown, zeroRunLength) - 1;
        const bool chunked = safe >= 1;
        const int frames = chunked ? std::min({kChunk, iFrames - i, static_cast<int>(std::min(safe, int32_t{kChunk}))}) : 1;
        // Per frame f and channel c, at f * kLanes + c.
        float noiseAt[kChunk], driven[kChunk * 2];
        bool loud[kChunk];
        int active = frames;
        sLowLanes<tLanes> low = lowLanes;  // a local per pass, kept in registers
        for (int f = 0; f < frames; ++f) {
            const float n = NextNoise(noise);
            if (!settled) {
                const double nd = n;
                warmthLevel = static_cast<float>(warmthLevel + (warmthTarget - warmthLevel) * 0.015625 + nd);
                warmthDrive = static_cast<float>(warmthDrive + (warmthDriveTarget - warmthDrive) * 0.015625 + nd);
                drive = static_cast<float>(drive + (driveTarget - drive) * 0.03125 + nd);
            }
            noiseAt[f] = n;

            float x[2];
            for (int c = 0; c < kLanes; ++c) x[c] = inputs[c][i + f] + n;
            const double level = kStereo ? std::fabs(static_cast<double>(x[0])) + std::fabs(static_cast<double>(x[1]))
                                         : std::fabs(static_cast<double>(x[0]));
            loud[f] = level > kSilence;
            if (!chunked) {
                if (loud[f]) zeroCountdown = zeroRunLength;
                loud[f] = false;  // applied
                if (zeroCountdown <= 0) {
                    outLeft[i] = 0.0f;
                    outRight[i] = 0.0f;
                    active = 0;
                    break;
                }
            }
            float* const out = driven + f * kLanes;
            for (int c = 0; c < kLanes; ++c) out[c] = x[c] * drive;
            if (k.lowOn) {
                const tLanes lowValue = LowStep(LanesOf<tLanes>(out), Splat<tLanes>(warmthDrive),
                                                Splat<tLanes>(warmthLevel), low, Splat<tLanes>(n), k);
                for (int c = 0; c < kLanes; ++c) out[c] = LaneOf(lowValue, c);
            }
        }
        lowLanes = low;
        const int values = active * kLanes;
        if (k.highOn) {
            float band[kChunk * 2], envelope[kChunk * 2];
            sHighLanes<tLanes> high = highLanes;
            for (int f = 0; f < active; ++f) {
                tLanes bands, envelopes;
                float* const value = driven + f * kLanes;
                const tLanes rest =
                    HighSplit(LanesOf<tLanes>(value), high, Splat<tLanes>(noiseAt[f]), k, bands, envelopes);
                for (int c = 0; c < kLanes; ++c) {
                    value[c] = LaneOf(rest, c);
                    band[f * kLanes + c] = LaneOf(bands, c);
                    envelope[f * kLanes + c] = LaneOf(envelopes, c);
                }
            }
            highLanes = high;
            int v = kWide ? compandSpanAvx2(driven, band, envelope, values, compandTerms)
                             : compandSpanPlain(driven, band, envelope, values, compandTerms);
            for (; v < values; ++v) driven[v] = Compand(driven[v], band[v], envelope[v], k);
        }
        float clipped[kChunk * 2], ratio[kChunk * 2];
        int v = kWide ? clipSpanAvx2(driven, clipped, ratio, values) : clipSpanPlain(driven, clipped, ratio, values);
        for (; v < values; ++v) {
            clipped[v] = cubicClip(driven[v]);
            ratio[v] = meterRatio(clipped[v], driven[v]);
        }
        for (int f = 0; f < active; ++f) {
            if (loud[f]) zeroCountdown = zeroRunLength;
            const float yLeft = clipped[f * kLanes];
            float r = ratio[f * kLanes];
            float yRight = yLeft;
            double outLevel = std::fabs(static_cast<double>(yLeft));
            if constexpr (kStereo) {
                yRight = clipped[f * kLanes + 1];
                r = std::min(r, ratio[f * kLanes + 1]);
                outLevel += std::fabs(static_cast<double>(yRight));
            }
            if (meter > r)
                meter = r;
            else
                meter += (r - meter) * k.meterRelease;
            if (outLevel < kSilence)
                --zeroCountdown;
            else
                zeroCountdown = zeroRunLength;
            outLeft[i + f] = yLeft;
            outRight[i + f] = yRight;
        }
        i += frames;
    }

    for (int c = 0; c < kLanes; ++c) {
        fChannels[c].warmth = LaneOf(lowLanes.warmth, c);
        fChannels[c].envelope = LaneOf(highLanes.envelope, c);
    }
    UnpackPole(lowLanes.split1, fChannels, kLowSplit1, kLanes);
    UnpackPole(lowLanes.warmthLowPass, fChannels, kWarmthLowPass, kLanes);
    UnpackPole(lowLanes.split2, fChannels, kLowSplit2, kLanes);
    UnpackPole(highLanes.split1, fChannels, kHighSplit1, kLanes);
    UnpackPole(highLanes.split2, fChannels, kHighSplit2, kLanes);
    for (int w = 0; w < 3; ++w) fNoise[w] = noise[w];
    fWarmthLevel = warmthLevel;
    fWarmthDrive = warmthDrive;
    fDriveSmoothed = drive;
    fMeter = meter;
    fZeroCountdown = zeroCountdown;
    RecoverFromNonFinite();
    fGainReduction = fMeter;
}

void TapeSatPlugIn::RecoverFromNonFinite() {
    bool finite = AENonLinear::isFiniteAll({fMeter, fDriveSmoothed, fWarmthLevel, fWarmthDrive});
    for (const sChannel& c : fChannels) {
        finite = finite && AENonLinear::isFiniteAll({c.warmth, c.envelope});
        for (const sFirstOrder* f : {&c.lowSplit1, &c.warmthLowPass, &c.lowSplit2, &c.highSplit1, &c.highSplit2})
            finite = finite && AENonLinear::isFiniteAll({f->x1, f->y1});
    }
    if (finite) return;
    // A non-finite input reached the states: start again as suspend does.
    suspend();
    fDriveSmoothed = fDriveGain;
    fWarmthLevel = fWarmthGain * fLowLevel;
    fWarmthDrive = fWarmthBase * 6.0f;
}

template <bool kStereo>
void TapeSatPlugIn::ProcessFramesPlain(float* const* iInputs, float* const* iOutputs, int iFrames) {
    ProcessFrames<kStereo, false>(iInputs, iOutputs, iFrames);
}

template <bool kStereo>
[[gnu::target("avx2")]] void TapeSatPlugIn::ProcessFramesAvx2(float* const* iInputs, float* const* iOutputs,
                                                              int iFrames) {
    ProcessFrames<kStereo, true>(iInputs, iOutputs, iFrames);
}


void TapeSatPlugIn::processReplacingMono(float** iInputs, float** iOutputs, int iFrames) {
    if (Tavik::useAvx2Loops())
        ProcessFramesAvx2<false>(iInputs, iOutputs, iFrames);
    else
        ProcessFramesPlain<false>(iInputs, iOutputs, iFrames);
}

void TapeSatPlugIn::processReplacingStereo(float** iInputs, float** iOutputs, int iFrames) {
    if (Tavik::useAvx2Loops())
        ProcessFramesAvx2<true>(iInputs, iOutputs, iFrames);
    else
        ProcessFramesPlain<true>(iInputs, iOutputs, iFrames);
}

pAEPlug CreateTapeSatPlugIn() { return std::make_shared<TapeSatPlugIn>(); }

/*
 * Takes one voice's batch of 64 frames through fStage: StartMix fills it, the EQ and then drive
 * and filter rewrite it in place, and FinishMix adds it to the output. A single chain's EQ is
 * vectorised across its bands as a pipeline while the envelope holds still. Up to eight chains can
 * instead run their EQ or state-variable filter together: frames and recursive states are laid out
 * with one chain per vector lane, processed, then scattered back. The states live in fStates
 * between batches, where each path picks them up and leaves them. StartMix must come first, and
 * when it returns false the batch ends there.
 */
#include "AEDirectChain.h"

#include "VectorLoops.h"

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace Block {

// Adding this and subtracting it again rounds tiny values to exactly 0: floats near 0.0001 are
// about 7.3e-12 apart, so anything below half of that vanishes in the sum. The volatile keeps the
// compiler from treating the value as known.
const volatile float gChainRoundingOffset = 0.0001f;
// Added to the high-cut's input in FinishMix, so that in silence its state settles near 1e-9
// instead of decaying into denormal numbers, which can be slow to compute with.
const volatile float gChainDenormalGuard = 1e-9f;

namespace {

#if defined(__SSE2__)
template <int32_t kGroups>
void runPipeline(float (&ioTable)[9][12], int32_t iBands, float* ioFrames) noexcept;

// The EQ of the close chain when the band gains stay put for the whole batch (one EQ envelope
// value in all eight blocks): the bands that are on as a pipeline, four to a vector, band s
// working on frame t - s at step t. Each band sees the same inputs, coefficients and states in
// the same order as in RunChainEQ, so every value is the same. False (nothing done) when the
// envelope moves within the batch.

bool runSteadyEQ(cAEChainStates<1>& ioStates, cAEEQParamBuffers& ioEQ, const float* iEnvelope,
                 float* ioFrames) noexcept {
    constexpr int32_t kBlocks = kBatchFrames / 8;
    // Rounds the band count up to whole vectors. The table has to bind to runPipeline's
    // float[9][12], so this must come out as 3, which holds for 9 to 12 bands.
    constexpr int32_t kGroups = (cAEEQParamBuffers::kBands + 3) / 4;
    for (int32_t k = 0; k < kBlocks; ++k)
        if (!(iEnvelope[k] == iEnvelope[0])) return false;  // also NaN
    ioEQ.UpdateGains(iEnvelope[0]);  // the later updates of the batch would change nothing
    int32_t bands[cAEEQParamBuffers::kBands];
    int32_t m = 0;
    // Packs the bands that are on without gaps and in ascending order, which keeps their order in
    // the series: bands 1, 4 and 6 on give {1, 4, 6} and m = 3.
    for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b)
        if (ioEQ.fBandOn[b]) bands[m++] = b;
    if (m == 0) return true;
    // Column n belongs to the nth band that is on. The columns past m stay zero, and since the
    // signal moves only towards higher lanes, they cannot disturb a real band.
    alignas(16) float table[9][4 * kGroups] = {};  // b0 b1 b2 a1 a2, then x1 x2 y1 y2, per band
    for (int32_t n = 0; n < m; ++n) {
        const Filters::BiQuadFilter::Params& p = ioEQ.fParams[bands[n]];
        const auto& state = ioStates.fEQ[bands[n]];
        const float values[9] = {p.fB0, p.fB1, p.fB2, p.fA1, p.fA2,
                                 state.fX1[0], state.fX2[0], state.fY1[0], state.fY2[0]};
        for (int32_t v = 0; v < 9; ++v) table[v][n] = values[v];
    }
    switch ((m + 3) / 4) {
    case 1: runPipeline<1>(table, m, ioFrames); break;
    case 2: runPipeline<2>(table, m, ioFrames); break;
    default: runPipeline<3>(table, m, ioFrames); break;
    }
    for (int32_t n = 0; n < m; ++n) {
        auto& state = ioStates.fEQ[bands[n]];
        state.fX1[0] = table[5][n];
        state.fX2[0] = table[6][n];
        state.fY1[0] = table[7][n];
        state.fY2[0] = table[8][n];
    }
    return true;
}

// The pipeline of iBands bands in kGroups vectors over the batch; the states in ioTable are
// read and written back.
template <int32_t kGroups>
void runPipeline(float (&ioTable)[9][12], int32_t iBands, float* ioFrames) noexcept {
    float (&table)[9][12] = ioTable;
    constexpr int32_t groups = kGroups;
    const int32_t m = iBands;
    __m128 c[5][kGroups], x1[kGroups], x2[kGroups], y1[kGroups], y2[kGroups], out[kGroups];
    for (int32_t g = 0; g < groups; ++g) {
        for (int32_t v = 0; v < 5; ++v) c[v][g] = _mm_load_ps(&table[v][4 * g]);
        x1[g] = _mm_load_ps(&table[5][4 * g]);
        x2[g] = _mm_load_ps(&table[6][4 * g]);
        y1[g] = _mm_load_ps(&table[7][4 * g]);
        y2[g] = _mm_load_ps(&table[8][4 * g]);
        out[g] = _mm_setzero_ps();
    }
    const __m128 r = _mm_set1_ps(gChainRoundingOffset);
    const __m128i lanes = _mm_set_epi32(3, 2, 1, 0);
    const __m128i frames = _mm_set1_epi32(kBatchFrames);
    const auto select = [](__m128 iMask, __m128 iNew, __m128 iOld) noexcept {
        return _mm_or_ps(_mm_and_ps(iMask, iNew), _mm_andnot_ps(iMask, iOld));
    };
    const int32_t lastBand = m - 1;
    // The last band runs lastBand frames behind the first, so that many extra steps drain the
    // pipeline. With 5 bands there are 68 steps: frame 0 comes out at t = 4 and frame 63 at t =
    // 67.
    for (int32_t t = 0; t < kBatchFrames + lastBand; ++t) {
        // band 0 takes frame t; band s the output of band s - 1 from the step before
        __m128 carry = _mm_set_ss(t < kBatchFrames ? ioFrames[t] : 0.0f);
#pragma GCC unroll 3
        for (int32_t g = 0; g < groups; ++g) {
            // Moves each band's last output up one lane, to the input of the band after it. Lane 0
            // is then filled from carry: the new frame, or the top lane of the vector before.
            __m128 x = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(out[g]), 4));
            x = _mm_move_ss(x, carry);
            // Taken before out[g] is overwritten below, so the next vector's first band gets the
            // output of the step before, not of this one.
            carry = _mm_shuffle_ps(out[g], out[g], _MM_SHUFFLE(3, 3, 3, 3));
            // band 4g + l works on frame t - 4g - l, while that is one of the batch
            const __m128i frame = _mm_sub_epi32(_mm_set1_epi32(t - 4 * g), lanes);
            // Selects the lanes with 0 <= frame < 64. At t = 2 the first vector holds frames 2, 1,
            // 0 and -1, so its lane 3 must not change its states yet.
            const __m128 active = _mm_castsi128_ps(
                _mm_andnot_si128(_mm_cmplt_epi32(frame, _mm_setzero_si128()), _mm_cmplt_epi32(frame, frames)));
            // The order of the terms is part of the result: floating-point addition is not
            // associative, so regrouping them could change the last bits and break the match with
            // RunChainEQ.
            __m128 y = _mm_add_ps(_mm_mul_ps(c[0][g], x), _mm_mul_ps(c[1][g], x1[g]));
            y = _mm_add_ps(y, _mm_mul_ps(c[2][g], x2[g]));
            y = _mm_sub_ps(y, _mm_mul_ps(c[3][g], y1[g]));
            y = _mm_sub_ps(y, _mm_mul_ps(c[4][g], y2[g]));
            y = _mm_sub_ps(_mm_add_ps(y, r), r);
            // Each older value is moved on before the newer one replaces it, so x2 and y2 must be
            // set ahead of x1 and y1.
            x2[g] = select(active, x1[g], x2[g]);
            x1[g] = select(active, x, x1[g]);
            y2[g] = select(active, y1[g], y2[g]);
            y1[g] = select(active, y, y1[g]);
            // Needs no mask: a lane that is idle at this step hands its output to a band that is
            // idle at the next one, since both work on the same frame number.
            out[g] = y;
        }
        if (t >= lastBand) {
            alignas(16) float done[4];
            _mm_store_ps(done, out[kGroups - 1]);  // the last band is in the last vector
            ioFrames[t - lastBand] = done[lastBand % 4];
        }
    }
    for (int32_t g = 0; g < groups; ++g) {
        _mm_store_ps(&table[5][4 * g], x1[g]);
        _mm_store_ps(&table[6][4 * g], x2[g]);
        _mm_store_ps(&table[7][4 * g], y1[g]);
        _mm_store_ps(&table[8][4 * g], y2[g]);
    }
}

// Lanes of several chains side by side: for the state-variable filters cAESse4 (up to four) and
// cSse8 (two vectors, up to eight), for the EQ pipeline cLanes4 (SSE2) and cLanes8 (AVX, chosen
// at run time). Each lane's arithmetic is the single-precision operation of the one-chain code.
struct cLanes4 {
    __m128 v;
    static cLanes4 load(const float* iP) noexcept { return {_mm_load_ps(iP)}; }
    static cLanes4 set1(float iX) noexcept { return {_mm_set1_ps(iX)}; }
    static void store(const cLanes4& iX, float* oP) noexcept { _mm_store_ps(oP, iX.v); }
    // Each mask entry must be 0 or -1, all bits clear or all set, because anything between would
    // mix the bits of the two values.
    static cLanes4 select(const int32_t* iMask, cLanes4 iNew, cLanes4 iOld) noexcept {
        const __m128 mask = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(iMask)));
        return {_mm_or_ps(_mm_and_ps(mask, iNew.v), _mm_andnot_ps(mask, iOld.v))};
    }
    friend cLanes4 operator+(cLanes4 a, cLanes4 b) noexcept { return {_mm_add_ps(a.v, b.v)}; }
    friend cLanes4 operator-(cLanes4 a, cLanes4 b) noexcept { return {_mm_sub_ps(a.v, b.v)}; }
    friend cLanes4 operator*(cLanes4 a, cLanes4 b) noexcept { return {_mm_mul_ps(a.v, b.v)}; }
};

#define MARZEL_LANES_TARGET
namespace sse {
#include "AEEQPipeline.inl"
}
#undef MARZEL_LANES_TARGET

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the AVX functions pass vectors among themselves only
// The same source is included twice, in namespaces sse and avx, so the two copies stay separate
// functions. This attribute allows AVX instructions in the marked functions alone; the rest still
// runs on a processor without AVX, and these may be called only when gHasAvx is true.
#define MARZEL_LANES_TARGET __attribute__((target("avx")))
struct cLanes8 {
    __m256 v;
    MARZEL_LANES_TARGET static cLanes8 load(const float* iP) noexcept { return {_mm256_load_ps(iP)}; }
    MARZEL_LANES_TARGET static cLanes8 set1(float iX) noexcept { return {_mm256_set1_ps(iX)}; }
    MARZEL_LANES_TARGET static void store(const cLanes8& iX, float* oP) noexcept { _mm256_store_ps(oP, iX.v); }
    MARZEL_LANES_TARGET static cLanes8 select(const int32_t* iMask, cLanes8 iNew, cLanes8 iOld) noexcept {
        const __m256 mask = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(iMask)));
        return {_mm256_blendv_ps(iOld.v, iNew.v, mask)};
    }
    MARZEL_LANES_TARGET friend cLanes8 operator+(cLanes8 a, cLanes8 b) noexcept { return {_mm256_add_ps(a.v, b.v)}; }
    MARZEL_LANES_TARGET friend cLanes8 operator-(cLanes8 a, cLanes8 b) noexcept { return {_mm256_sub_ps(a.v, b.v)}; }
    MARZEL_LANES_TARGET friend cLanes8 operator*(cLanes8 a, cLanes8 b) noexcept { return {_mm256_mul_ps(a.v, b.v)}; }
};
namespace avx {
#include "AEEQPipeline.inl"
}
#undef MARZEL_LANES_TARGET
#pragma GCC diagnostic pop

// Read once when the library loads, so that the audio thread only reads a flag.
const bool gHasAvx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
#else
constexpr bool gHasAvx = false;
#endif

// Gives the filter template eight lanes on plain SSE2. Its size must stay exactly eight floats,
// because runStateVariableLanes takes its lane count from sizeof, and lo has to hold lanes 0 to 3.
struct cSse8 {
    __m128 lo, hi;
    static cSse8 load(const float* iP) noexcept { return {_mm_load_ps(iP), _mm_load_ps(iP + 4)}; }
    static cSse8 set1(float iX) noexcept { return {_mm_set1_ps(iX), _mm_set1_ps(iX)}; }
    void store(float* oP) const noexcept {
        _mm_store_ps(oP, lo);
        _mm_store_ps(oP + 4, hi);
    }
    friend cSse8 operator+(cSse8 a, cSse8 b) noexcept { return {_mm_add_ps(a.lo, b.lo), _mm_add_ps(a.hi, b.hi)}; }
    friend cSse8 operator-(cSse8 a, cSse8 b) noexcept { return {_mm_sub_ps(a.lo, b.lo), _mm_sub_ps(a.hi, b.hi)}; }
    friend cSse8 operator*(cSse8 a, cSse8 b) noexcept { return {_mm_mul_ps(a.lo, b.lo), _mm_mul_ps(a.hi, b.hi)}; }
};

alignas(16) constexpr float kSilence[kBatchFrames] = {};
using tLaneFrames = float[kBatchFrames][cAELaneWorkspace::kMaxLanes];

// oFrames[i][l] = frame i of chain l's stage, for the first iWidth lanes (silence in the lanes
// past iCount), four lanes at a time.
void gatherFrames(cAEDirectChain* const* iChains, int32_t iCount, int32_t iWidth, tLaneFrames& oFrames) noexcept {
    for (int32_t l0 = 0; l0 < iWidth; l0 += 4) {
        const float* in[4];
        for (int32_t l = 0; l < 4; ++l) in[l] = l0 + l < iCount ? iChains[l0 + l]->fStage : kSilence;
        for (int32_t i = 0; i < kBatchFrames; i += 4) {
            __m128 r0 = _mm_load_ps(in[0] + i), r1 = _mm_load_ps(in[1] + i);
            __m128 r2 = _mm_load_ps(in[2] + i), r3 = _mm_load_ps(in[3] + i);
            // Turns four chains by four frames into four frames by four chains. In the group that
            // starts at lane 4, r1 holds frames 0 to 3 of chain 5 before; afterwards r2 holds
            // frame 2 of chains 4 to 7, which goes to oFrames[2] + 4.
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_store_ps(oFrames[i] + l0, r0);
            _mm_store_ps(oFrames[i + 1] + l0, r1);
            _mm_store_ps(oFrames[i + 2] + l0, r2);
            _mm_store_ps(oFrames[i + 3] + l0, r3);
        }
    }
}

// Back: each of the first iCount chains' stage from its lane of iFrames.
void scatterFrames(const tLaneFrames& iFrames, cAEDirectChain* const* iChains, int32_t iCount) noexcept {
    for (int32_t l0 = 0; l0 < iCount; l0 += 4) {
        // Takes the lanes past iCount, since the transpose gives four at a time: with 6 chains,
        // lanes 6 and 7 of the second group end here.
        alignas(16) float unused[kBatchFrames];
        float* out[4];
        for (int32_t l = 0; l < 4; ++l) out[l] = l0 + l < iCount ? iChains[l0 + l]->fStage : unused;
        for (int32_t i = 0; i < kBatchFrames; i += 4) {
            __m128 r0 = _mm_load_ps(iFrames[i] + l0), r1 = _mm_load_ps(iFrames[i + 1] + l0);
            __m128 r2 = _mm_load_ps(iFrames[i + 2] + l0), r3 = _mm_load_ps(iFrames[i + 3] + l0);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_store_ps(out[0] + i, r0);
            _mm_store_ps(out[1] + i, r1);
            _mm_store_ps(out[2] + i, r2);
            _mm_store_ps(out[3] + i, r3);
        }
    }
}

bool sameBits(float a, float b) noexcept { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// True when every band of the chain's EQ set that is on starts from what the band before it
// (among those on) gave: its last two inputs are that band's last two outputs. RunEQ leaves
// the states so from the trigger on; the side-by-side EQ keeps each band's input only once.
bool chainedStates(const cAEChainStates<1>& iStates, const cAEEQParamBuffers& iEQ) noexcept {
    int32_t previous = -1;
    for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b) {
        if (!iEQ.fBandOn[b]) continue;
        if (previous >= 0) {
            const auto& before = iStates.fEQ[previous];
            const auto& band = iStates.fEQ[b];
            if (!sameBits(band.fX1[0], before.fY1[0]) || !sameBits(band.fX2[0], before.fY2[0])) return false;
        }
        previous = b;
    }
    return true;
}

// The EQ of iCount chains in W lanes: the bands in iBands (those on in any lane) with each
// lane's coefficients, masks and last two inputs and outputs set out in ioWork for iPipeline,
// and the states and frames taken back from it.
using tEQPipeline = void (*)(cAELaneWorkspace&, const bool*, int32_t, bool) noexcept;

template <int32_t W>
void runEQLanes(cAEDirectChain* const* iChains, cAEEQParamBuffers* const* iEQ, const float* const* iEnvelopes,
                int32_t iCount, const int32_t* iBands, int32_t iM, bool iSteady, tEQPipeline iPipeline,
                cAELaneWorkspace& ioWork) noexcept {
    auto& coefficients = ioWork.fCoefficients;
    // Row j is the input history of band j of the list and row j + 1 its output history, which is
    // also the next band's input. This sharing is why RunEQSideBySide checks chainedStates first:
    // two differing histories would not fit in one row.
    auto& ring = ioWork.fRing;
    auto& masks = ioWork.fMasks;
    auto& frames = ioWork.fFrames;
    const int32_t blocks = iSteady ? 1 : kBatchFrames / 8;
    // Ends up true for a band that is on in every used lane. Empty lanes do not clear it and get
    // masks of -1, so true means the band's whole mask row is -1.
    bool allOn[cAEEQParamBuffers::kBands];
    for (int32_t j = 0; j < iM; ++j) allOn[j] = true;
    for (int32_t l = 0; l < W; ++l) {
        if (l >= iCount) {  // an empty lane: silence through zero coefficients
            for (int32_t k = 0; k < blocks; ++k)
                for (int32_t j = 0; j < iM; ++j)
                    for (int32_t c = 0; c < 5; ++c) coefficients[k][j][c][l] = 0.0f;
            for (int32_t j = 0; j <= iM; ++j) ring[j][2][l] = ring[j][3][l] = 0.0f;
            for (int32_t j = 0; j < iM; ++j) masks[j][l] = -1;
            continue;
        }
        cAEEQParamBuffers& eq = *iEQ[l];
        const auto& states = iChains[l]->fStates.fEQ;
        for (int32_t k = 0; k < blocks; ++k) {
            // The coefficients are copied right after each update, because the next one works on
            // the same set. The blocks must go in order, so that the set ends at the batch's last
            // envelope value.
            eq.UpdateGains(iEnvelopes[l][k]);
            for (int32_t j = 0; j < iM; ++j) {
                const int32_t b = iBands[j];
                const Filters::BiQuadFilter::Params& p = eq.fParams[b];
                const bool on = eq.fBandOn[b];
                const float values[5] = {p.fB0, p.fB1, p.fB2, p.fA1, p.fA2};
                for (int32_t c = 0; c < 5; ++c) coefficients[k][j][c][l] = on ? values[c] : 0.0f;
            }
        }
        // frames -1 and -2 (slots 3 and 2): the first band's inputs, then each band's outputs
        ring[0][3][l] = ring[0][2][l] = 0.0f;
        // The list holds the bands on in any lane, so its first ones may be off in this one. The
        // lane's input history comes from its own first band that is on, and stays zero when it
        // has none.
        for (int32_t j = 0; j < iM; ++j) {
            if (eq.fBandOn[iBands[j]]) {
                ring[0][3][l] = states[iBands[j]].fX1[0];
                ring[0][2][l] = states[iBands[j]].fX2[0];
                break;
            }
        }
        // A band that is off copies its input history to its output row, so that the next band
        // that is on finds the right one. With bands 1, 4 and 6 listed and 4 off, row 2 copies row
        // 1, and band 6 starts from the last outputs of band 1.
        for (int32_t j = 0; j < iM; ++j) {
            const auto& band = states[iBands[j]];
            const bool on = eq.fBandOn[iBands[j]];
            ring[j + 1][3][l] = on ? band.fY1[0] : ring[j][3][l];
            ring[j + 1][2][l] = on ? band.fY2[0] : ring[j][2][l];
            masks[j][l] = on ? -1 : 0;
            allOn[j] = allOn[j] && on;
        }
    }
    gatherFrames(iChains, iCount, W, frames);

    iPipeline(ioWork, allOn, iM, iSteady);

    // frames 63 and 62 are in slots 3 and 2
    for (int32_t l = 0; l < iCount; ++l) {
        auto& states = iChains[l]->fStates.fEQ;
        for (int32_t j = 0; j < iM; ++j) {
            if (!iEQ[l]->fBandOn[iBands[j]]) continue;
            auto& band = states[iBands[j]];
            band.fX1[0] = ring[j][3][l];
            band.fX2[0] = ring[j][2][l];
            band.fY1[0] = ring[j + 1][3][l];
            band.fY2[0] = ring[j + 1][2][l];
        }
    }
    scatterFrames(frames, iChains, iCount);
}

// The state-variable filter of iCount chains in the W lanes of P, as runStateVariable runs it
// on one, each lane with its own steps' f and d.
template <class P, bool kSeries>
void runStateVariableLanes(cAEDirectChain* const* iChains, const cAEFilterParamBuffers* const* iParams,
                           int32_t iCount, int32_t iShift, int32_t iPasses, ChainDetail::eOutput iOutput,
                           cAELaneWorkspace& ioWork) noexcept {
    using namespace ChainDetail;
    constexpr int32_t W = sizeof(P) / sizeof(float);
    auto& steps = ioWork.fSteps;
    auto& frames = ioWork.fFrames;
    // Each step of f and d covers 1 << iShift frames. A shift of 3, for example, gives 64 >> 3 = 8
    // steps, and frame 20 uses step 20 >> 3 = 2.
    const int32_t stepCount = kBatchFrames >> iShift;
    alignas(16) float states[2][4][cAELaneWorkspace::kMaxLanes];
    for (int32_t l = 0; l < W; ++l) {
        const bool used = l < iCount;
        for (int32_t s = 0; s < stepCount; ++s) {
            steps[s][0][l] = used ? iParams[l]->fStateVariable[s][cAEFilterParamBuffers::kSVF] : 0.0f;
            steps[s][1][l] = used ? iParams[l]->fStateVariable[s][cAEFilterParamBuffers::kSVDamping] : 0.0f;
        }
        for (int32_t n = 0; n < 2; ++n) {
            // An unused lane names chain 0 merely to have a valid reference, as iChains may end at
            // iCount; zeros replace the values.
            const auto& f = iChains[used ? l : 0]->fStates.fFilters[n];
            const float values[4] = {f.fLow[0], f.fBand[0], f.fHigh[0], f.fNotch[0]};
            for (int32_t v = 0; v < 4; ++v) states[n][v][l] = used ? values[v] : 0.0f;
        }
    }
    gatherFrames(iChains, iCount, W, frames);
    const P r = P::set1(gChainRoundingOffset);
    cSV<P> sv[2];
    for (int32_t n = 0; n < 2; ++n)
        sv[n] = {P::load(states[n][0]), P::load(states[n][1]), P::load(states[n][2]),
                 P::load(states[n][3])};
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const P f = P::load(steps[i >> iShift][0]);
        const P d = P::load(steps[i >> iShift][1]);
        const P x = P::load(frames[i]);
        for (int32_t p = 0; p < iPasses; ++p) svfPass<P, true>(sv[0], x, f, d, r);
        P out = outputOf(sv[0], iOutput);
        // In series the second filter runs on the first one's output. Otherwise sv[1] is not
        // advanced, and its states are stored back below as they were loaded.
        if constexpr (kSeries) {
            for (int32_t p = 0; p < iPasses; ++p) svfPass<P, true>(sv[1], out, f, d, r);
            out = outputOf(sv[1], iOutput);
        }
        out.store(frames[i]);
    }
    for (int32_t n = 0; n < 2; ++n) {
        sv[n].low.store(states[n][0]);
        sv[n].band.store(states[n][1]);
        sv[n].high.store(states[n][2]);
        sv[n].notch.store(states[n][3]);
    }
    for (int32_t l = 0; l < iCount; ++l) {
        for (int32_t n = 0; n < 2; ++n) {
            auto& f = iChains[l]->fStates.fFilters[n];
            f.fLow[0] = states[n][0][l];
            f.fBand[0] = states[n][1][l];
            f.fHigh[0] = states[n][2][l];
            f.fNotch[0] = states[n][3][l];
        }
    }
    scatterFrames(frames, iChains, iCount);
}

template <class P>
bool runFilterLanes(cAEDirectChain* const* iChains, const cAEFilterParamBuffers* const* iParams, int32_t iType,
                    int32_t iShift, int32_t iCount, cAELaneWorkspace& ioWork) noexcept {
    using namespace ChainDetail;
    // Types 0 to 4 feed each frame to the filter twice, 20 to 25 once; apart from that, types t
    // and t + 20 share output and filter count. Type 25, two high outputs in series, has no
    // partner in the lower range.
    const int32_t passes = iType < 20 ? 2 : 1;
    switch (iType) {
    case 0:
    case 20: runStateVariableLanes<P, false>(iChains, iParams, iCount, iShift, passes, kLow, ioWork); return true;
    case 1:
    case 21: runStateVariableLanes<P, true>(iChains, iParams, iCount, iShift, passes, kLow, ioWork); return true;
    case 2:
    case 22: runStateVariableLanes<P, false>(iChains, iParams, iCount, iShift, passes, kHigh, ioWork); return true;
    case 3:
    case 23: runStateVariableLanes<P, false>(iChains, iParams, iCount, iShift, passes, kBand, ioWork); return true;
    case 4:
    case 24: runStateVariableLanes<P, false>(iChains, iParams, iCount, iShift, passes, kNotch, ioWork); return true;
    case 25: runStateVariableLanes<P, true>(iChains, iParams, iCount, iShift, passes, kHigh, ioWork); return true;
    // Must not be reached from RunFilterSideBySide, which has applied the drive by then, so its
    // type test and these cases have to be changed together.
    default: return false;
    }
}
#else
bool runSteadyEQ(cAEChainStates<1>&, cAEEQParamBuffers&, const float*, float*) noexcept { return false; }
#endif

} // namespace

// Leaves the EQ and filter states in fStates alone; Trigger clears those before it starts a
// sample.
void cAEDirectChain::Reset(float iSampleRate) noexcept {
    fPlayer.Reset(iSampleRate);
    fY = fZ = 0.0f;
    fGainSmoothing = ChainGainSmoothing(iSampleRate);
}

void cAEDirectChain::Trigger(iAESampleDataSupplier* iSupplier, double iRate, int32_t iDelayFrames, float iGain,
                             float iBalance) noexcept {
    // Written straight to the player, so a new sample begins at its own gain and balance instead
    // of gliding there from those of the previous one through the smoothing.
    fPlayer.fGain = iGain;
    fPlayer.fBalance = iBalance;
    fY = fZ = 0.0f;
    fStates.Clear();
    fPlayer.Start(iSupplier, iRate, iDelayFrames);
}

bool cAEDirectChain::RenderPlain(double iRate, const float* iPitch, float iGainTarget, float iBalanceTarget,
                                 float* oOut) noexcept {
    if (iAESampleDataSupplier* supplier = fPlayer.Supplier()) {
        const int32_t frames = supplier->GetFrameCount();
        if (fPlayer.Frame() < frames) {
            // no stage after the player: its frames go straight into the output
            fPlayer.RenderMonoAdd(iRate, iPitch, oOut, iGainTarget, iBalanceTarget, fGainSmoothing);
            // The position is read again because the render has moved it. The batch that reaches
            // the end still counts as sound; the tail test starts with the next.
            if (fPlayer.Frame() >= frames) fPlayer.Release();
            return true;
        }
    }
    if (std::fabs(fZ) < 1e-6f) {
        fY = fZ = 0.0f;
        return false;
    }
    for (int32_t i = 0; i < kBatchFrames; ++i) oOut[i] += 0.0f;  // the silence of a tail whose filter is off
    return true;
}

bool cAEDirectChain::RenderMix(double iRate, const float* iPitch, float iHighCut, float iLowCut, bool iOk,
                               bool iConstantAmp, const float* iAmp, float iGainTarget, float iBalanceTarget,
                               float* oOut, bool iFilterOn, int32_t iFilterType, float iDrive,
                               const cAEFilterParamBuffers& iFilterParams, int32_t iFilterRate, bool iEQOn,
                               cAEEQParamBuffers& ioEQ, const float* iEQEnvelope) noexcept {
    // The short cut needs every one of these conditions: RenderPlain takes no amplitude values and
    // has no stage where the EQ, the filter or the output filter could act on the frames.
    if (iOk && !iEQOn && !iFilterOn && iConstantAmp && OutputFilterOff(iHighCut, iLowCut))
        return RenderPlain(iRate, iPitch, iGainTarget, iBalanceTarget, oOut);
    if (!StartMix(iRate, iPitch, iOk, iGainTarget, iBalanceTarget)) return false;
    if (iEQOn) RunEQ(ioEQ, iEQEnvelope);
    if (iFilterOn) RunDriveAndFilter(iFilterType, iDrive, iFilterParams, iFilterRate);
    FinishMix(iHighCut, iLowCut, iConstantAmp, iAmp, oOut);
    return true;
}

bool cAEDirectChain::StartMix(double iRate, const float* iPitch, bool iOk, float iGainTarget,
                              float iBalanceTarget) noexcept {
    iAESampleDataSupplier* const supplier = fPlayer.Supplier();
    // Releasing the supplier does not end the output at once: control goes on to the tail test
    // below, so the output filter can still ring out.
    if (!iOk) {
        fPlayer.Release();
    } else if (const int32_t frames = supplier ? supplier->GetFrameCount() : 0; supplier && fPlayer.Frame() < frames) {
        fPlayer.RenderMono(iRate, iPitch, fStage, iGainTarget, iBalanceTarget, fGainSmoothing);
        if (fPlayer.Frame() >= frames) fPlayer.Release();
        return true;
    }
    if (std::fabs(fZ) < 1e-6f) {
        fY = fZ = 0.0f;
        return false;
    }
    for (float& x : fStage) x = 0.0f;  // the filters ring out
    return true;
}

void cAEDirectChain::RunEQ(cAEEQParamBuffers& ioEQ, const float* iEQEnvelope) noexcept {
    // runSteadyEQ does the work itself when it returns true, so RunChainEQ may run only after a
    // false, which leaves the states and fStage untouched. scalarLoops skips the vector path
    // altogether.
    if (cAESamplePlayer::scalarLoops() || !runSteadyEQ(fStates, ioEQ, iEQEnvelope, fStage))
        RunChainEQ<float, true>(fStates, ioEQ, iEQEnvelope, fStage);
}

void cAEDirectChain::RunDriveAndFilter(int32_t iFilterType, float iDrive, const cAEFilterParamBuffers& iFilterParams,
                                       int32_t iFilterRate) noexcept {
    RunChainDrive<float>(iDrive, fStage);
    RunChainFilter<float, true>(fStates, iFilterType, iFilterParams, iFilterRate, fStage);
}

void cAEDirectChain::FinishMix(float iHighCut, float iLowCut, bool iConstantAmp, const float* iAmp,
                               float* oOut) noexcept {
    const float* const buffer = fStage;
    if (OutputFilterOff(iHighCut, iLowCut)) {
        if (iConstantAmp) {
            for (int32_t i = 0; i < kBatchFrames; ++i) oOut[i] += buffer[i];
        } else {
            // One amplitude value serves two frames: i >> 1 is 3 for frames 6 and 7.
            for (int32_t i = 0; i < kBatchFrames; ++i) oOut[i] += buffer[i] * iAmp[i >> 1];
        }
        return;
    }
    const float guard = gChainDenormalGuard;
    float y = fY;
    float z = fZ;
    // y follows the amplified input, z follows the slow part of the y just updated, and the
    // difference is the output. From zero states with input 1, iHighCut 0.5 and iLowCut 0.1, y is
    // 0.5, z 0.05 and the output 0.45, guard aside. iAmp is read here whatever iConstantAmp says,
    // so it must be filled.
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        y += iHighCut * (buffer[i] * iAmp[i >> 1] + guard - y);
        z += iLowCut * (y - z);
        oOut[i] += y - z;
    }
    fY = y;
    fZ = z;
}

bool cAEDirectChain::RunEQSideBySide(cAEDirectChain* const* iChains, cAEEQParamBuffers* const* iEQ,
                                     const float* const* iEnvelopes, int32_t iCount, cAELaneWorkspace& ioWork) noexcept {
#if defined(__SSE2__)
    if (iCount < 1 || iCount > cAELaneWorkspace::kMaxLanes || cAESamplePlayer::scalarLoops()) return false;
    bool steady = true;
    bool any[cAEEQParamBuffers::kBands] = {};
    for (int32_t l = 0; l < iCount; ++l) {
        // Comes before any UpdateGains or write to a stage, so that false leaves each chain as it
        // was.
        if (!chainedStates(iChains[l]->fStates, *iEQ[l])) return false;
        for (int32_t k = 0; k < kBatchFrames / 8; ++k)
            if (!(iEnvelopes[l][k] == iEnvelopes[l][0])) steady = false;  // also NaN
        for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b) any[b] = any[b] || iEQ[l]->fBandOn[b];
    }
    int32_t bands[cAEEQParamBuffers::kBands];
    int32_t m = 0;
    for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b)
        if (any[b]) bands[m++] = b;
    if (m == 0) return true;  // no band on: RunEQ changes nothing either
    if (iCount <= 4) {
        runEQLanes<4>(iChains, iEQ, iEnvelopes, iCount, bands, m, steady, sse::runEQPipeline<cLanes4>, ioWork);
    } else if (gHasAvx && Tavik::wideVectorLoopsAllowed()) {  // tests switch it off to run the path below
#if defined(__x86_64__) && defined(__GNUC__)
        runEQLanes<8>(iChains, iEQ, iEnvelopes, iCount, bands, m, steady, avx::runEQPipeline<cLanes8>, ioWork);
#endif
    } else {  // four lanes, then the rest
        // Six chains, for example, run as 4 and then 2. Both calls use the same workspace, so the
        // first has to finish scattering before the second fills it. The band list covers all the
        // chains, so a group may carry a band that is off in each of its lanes.
        runEQLanes<4>(iChains, iEQ, iEnvelopes, 4, bands, m, steady, sse::runEQPipeline<cLanes4>, ioWork);
        runEQLanes<4>(iChains + 4, iEQ + 4, iEnvelopes + 4, iCount - 4, bands, m, steady, sse::runEQPipeline<cLanes4>,
                      ioWork);
    }
    return true;
#else
    (void)iChains, (void)iEQ, (void)iEnvelopes, (void)iCount, (void)ioWork;
    return false;
#endif
}

bool cAEDirectChain::RunFilterSideBySide(cAEDirectChain* const* iChains, const cAEFilterParamBuffers* const* iParams,
                                         const float* iDrives, int32_t iType, int32_t iFilterRate, int32_t iCount,
                                         cAELaneWorkspace& ioWork) noexcept {
#if defined(__SSE2__)
    // Settled before the drive is applied: returning false after it would make a caller that falls
    // back to RunDriveAndFilter drive the same samples twice.
    const bool stateVariable = (iType >= 0 && iType <= 4) || (iType >= 20 && iType <= 25);
    if (!stateVariable || iCount < 1 || iCount > cAELaneWorkspace::kMaxLanes || cAESamplePlayer::scalarLoops())
        return false;
    for (int32_t l = 0; l < iCount; ++l) RunChainDrive<float>(iDrives[l], iChains[l]->fStage);
    const int32_t shift = FilterStepShift(iFilterRate);
    return iCount <= 4 ? runFilterLanes<cAESse4>(iChains, iParams, iType, shift, iCount, ioWork)
                       : runFilterLanes<cSse8>(iChains, iParams, iType, shift, iCount, ioWork);
#else
    (void)iChains, (void)iParams, (void)iDrives, (void)iType, (void)iFilterRate, (void)iCount, (void)ioWork;
    return false;
#endif
}

} // namespace Block

/*
 * Resamples a supplier's frames into 64-frame batches with four-tap cubic interpolation. A
 * position is a whole frame, fFrame, plus fFraction in 1/256 frame, and the frames around it lie
 * in a sliding window that LoadBuffers refills. The public render calls pick the scalar or vector
 * build and enter render, which tests for unit speed; renderBatch then works through 16 groups of
 * four frames, and finishBatch stores the new position. Start must have set a supplier first, or
 * the render calls return without writing. The scalar and vector builds keep the same order of
 * sums, since float addition depends on it.
 */
#include "AESamplePlayer.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Block {

namespace {

// Computes the Catmull-Rom weights for the 256 fractions t = i / 256. Row 0 gives the second tap
// weight 1 and the others 0, so a whole position returns the stored frame; row 128 is (-0.0625,
// 0.5625, 0.5625, -0.0625). The weights of a row add up to 1, which keeps a constant signal
// constant.
constexpr tCubicInterpolationTable makeCubicTable() {
    tCubicInterpolationTable table{};
    for (int i = 0; i < 256; ++i) {
        const double t = i / 256.0;
        // Tap 0 is the frame before the position, tap 1 the frame at it, and taps 2 and 3 the two
        // after it. This is why the render code starts its reads one frame early.
        table[i][0] = static_cast<float>(-0.5 * t * (1.0 - t) * (1.0 - t));
        table[i][1] = static_cast<float>(-0.5 * (3.0 * t * t - 2.0 * t - 2.0) * (1.0 - t));
        table[i][2] = static_cast<float>(-0.5 * t * (3.0 * t * t - 4.0 * t - 1.0));
        table[i][3] = static_cast<float>(-0.5 * t * t * (1.0 - t));
    }
    return table;
}

// Relaxed order is enough, as the flag guards no other data. A render call reads it once at its
// start, so a change takes effect from a later call and does not split a batch.
std::atomic<bool> gScalarLoops{false};

// Positions never come near the int range: a player nobody stops stays here.
constexpr int32_t kMaxFrame = 1 << 30;

enum eMode { kStereo, kDouble, kMono, kMonoAdd };  // kMonoAdd: the mono render added into its output

// Four interpolated frames of one window: taps from window slots iSlot[j] .. iSlot[j] + 3 with
// the weights of table row iRow[j]. The sum runs over the taps in order, in both builds.
template <bool kVector>
inline void interpolate4(const float* iWindow, const int32_t* iSlot, const int32_t* iRow, float* oOut) noexcept {
#if defined(__SSE2__)
    // Window slots can fall on any float, so they are loaded unaligned, while the table rows rely
    // on the table's 16-byte alignment. The aligned store below needs a 16-byte aligned oOut too,
    // which is why callers pass local aligned arrays.
    if constexpr (kVector) {
        __m128 p0 = _mm_mul_ps(_mm_loadu_ps(iWindow + iSlot[0]), _mm_load_ps(gCubicInterpolationTable[iRow[0]].data()));
        __m128 p1 = _mm_mul_ps(_mm_loadu_ps(iWindow + iSlot[1]), _mm_load_ps(gCubicInterpolationTable[iRow[1]].data()));
        __m128 p2 = _mm_mul_ps(_mm_loadu_ps(iWindow + iSlot[2]), _mm_load_ps(gCubicInterpolationTable[iRow[2]].data()));
        __m128 p3 = _mm_mul_ps(_mm_loadu_ps(iWindow + iSlot[3]), _mm_load_ps(gCubicInterpolationTable[iRow[3]].data()));
        _MM_TRANSPOSE4_PS(p0, p1, p2, p3);  // now pk holds tap k of the four frames
        _mm_store_ps(oOut, _mm_add_ps(_mm_add_ps(_mm_add_ps(p0, p1), p2), p3));
        return;
    }
#endif
    for (int j = 0; j < 4; ++j) {
        const float* x = iWindow + iSlot[j];
        const float* w = gCubicInterpolationTable[iRow[j]].data();
        const float t0 = x[0] * w[0];
        const float t1 = x[1] * w[1];
        const float t2 = x[2] * w[2];
        const float t3 = x[3] * w[3];
        // The brackets fix the order of the sum to that of the vector path; another grouping could
        // round differently.
        oOut[j] = ((t0 + t1) + t2) + t3;
    }
}

// Four interpolated frames from consecutive window slots iX[0] .. iX[6], all with the weights
// iW of one table row: the same products and sums as interpolate4, frame by frame.
template <bool kVector>
inline void interpolateRow4(const float* iX, const float* iW, float* oOut) noexcept {
#if defined(__SSE2__)
    if constexpr (kVector) {
        // Lane j of the four products holds iX[j] to iX[j + 3] with their weights, so adding them
        // gives four frames without a transpose. This works because one row serves them all and
        // the frames lie one slot apart.
        const __m128 t0 = _mm_mul_ps(_mm_loadu_ps(iX), _mm_set1_ps(iW[0]));
        const __m128 t1 = _mm_mul_ps(_mm_loadu_ps(iX + 1), _mm_set1_ps(iW[1]));
        const __m128 t2 = _mm_mul_ps(_mm_loadu_ps(iX + 2), _mm_set1_ps(iW[2]));
        const __m128 t3 = _mm_mul_ps(_mm_loadu_ps(iX + 3), _mm_set1_ps(iW[3]));
        _mm_store_ps(oOut, _mm_add_ps(_mm_add_ps(_mm_add_ps(t0, t1), t2), t3));
        return;
    }
#endif
    for (int j = 0; j < 4; ++j) {
        const float t0 = iX[j] * iW[0];
        const float t1 = iX[j + 1] * iW[1];
        const float t2 = iX[j + 2] * iW[2];
        const float t3 = iX[j + 3] * iW[3];
        oOut[j] = ((t0 + t1) + t2) + t3;
    }
}

// The mono blend of a group: g_j x ((1 - b_j) x left + b_j x right).
template <bool kVector>
inline void blend4(const float* iLeft, const float* iRight, float iGain, float iGainStep, float iBalance,
                   float iBalanceStep, float* oOut) noexcept {
#if defined(__SSE2__)
    if constexpr (kVector) {
        // Gain and balance move within the group: frame j takes the start value plus the step
        // times kOneByFour[j]. The caller adds the whole step afterwards, and the next group
        // starts from there.
        const __m128 k = _mm_load_ps(kOneByFour);
        const __m128 g = _mm_add_ps(_mm_set1_ps(iGain), _mm_mul_ps(_mm_set1_ps(iGainStep), k));
        const __m128 b = _mm_add_ps(_mm_set1_ps(iBalance), _mm_mul_ps(_mm_set1_ps(iBalanceStep), k));
        const __m128 l = _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), b), _mm_load_ps(iLeft));
        const __m128 r = _mm_mul_ps(b, _mm_load_ps(iRight));
        // Unaligned, because oOut may point straight into the caller's buffer; iLeft and iRight
        // must be aligned.
        _mm_storeu_ps(oOut, _mm_mul_ps(g, _mm_add_ps(l, r)));
        return;
    }
#endif
    // Balance 0 gives the left channel alone, 1 the right alone, and 0.5 the mean of both.
    for (int j = 0; j < 4; ++j) {
        const float g = iGain + iGainStep * kOneByFour[j];
        const float b = iBalance + iBalanceStep * kOneByFour[j];
        oOut[j] = g * ((1.0f - b) * iLeft[j] + b * iRight[j]);
    }
}

// The truncated positions fraction + j x inc x 256 of a group, in 1/256 frame.
template <bool kVector>
inline void positions4(float iFraction, float iInc256, int32_t* oQ) noexcept {
#if defined(__SSE2__)
    if constexpr (kVector) {
        // Positions are multiplied out from the group's start, not added up frame by frame, so
        // both builds round alike. With a fraction of 64 and a speed of 1.5 (384 units) they are
        // 64, 448, 832 and 1216: whole frames 0, 1, 3 and 4 with table rows 64, 192, 64 and 192.
        const __m128 j = _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f);
        const __m128 q = _mm_add_ps(_mm_set1_ps(iFraction), _mm_mul_ps(j, _mm_set1_ps(iInc256)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(oQ), _mm_cvttps_epi32(q));
        return;
    }
#endif
    for (int j = 0; j < 4; ++j) oQ[j] = static_cast<int32_t>(iFraction + static_cast<float>(j) * iInc256);
}

} // namespace

// constinit forces the table to be built at compile time, so code that runs during static
// initialisation can already use it. The alignment is required by the aligned row loads.
alignas(16) constinit const tCubicInterpolationTable gCubicInterpolationTable = makeCubicTable();

void cAESamplePlayer::useScalarLoops(bool iScalar) noexcept { gScalarLoops.store(iScalar, std::memory_order_relaxed); }
bool cAESamplePlayer::scalarLoops() noexcept { return gScalarLoops.load(std::memory_order_relaxed); }

float cAESamplePlayer::stepOf(double iRate) const noexcept {
    double step = iRate;
    // Source frames per output frame: a 96000 Hz sample in a 48000 Hz engine at rate 1 moves 2
    // frames per output frame. Without a supplier the rate itself is the step.
    if (fSupplier) step = iRate * static_cast<double>(fSupplier->GetSampleRate()) * fInverseSampleRate;
    if (std::isnan(step)) return 1.0f;  // the natural speed
    // A zero or negative step becomes 0, which holds the position; playback does not run
    // backwards.
    return step > 0.0 ? static_cast<float>(step) : 0.0f;
}

void cAESamplePlayer::Start(iAESampleDataSupplier* iSupplier, double iRate, int32_t iDelayFrames) noexcept {
    // Starting the supplier already held keeps its usage count and the window, so frames still
    // there need no new read. For another supplier the old one must be released before the pointer
    // is overwritten, or its count would stay raised. The window is emptied because its frames
    // belong to the old sample.
    if (iSupplier != fSupplier) {
        Release();
        fSupplier = iSupplier;
        if (fSupplier) fSupplier->UpdateUsageCount(1);
        fWindowStart = 0;
        fWindowCount = 0;
    }
    // Comes after the supplier is set, since stepOf uses that supplier's sample rate.
    const float step = stepOf(iRate);
    // A delay is a start before frame 0: after iDelayFrames output frames at this step the
    // position reaches 0. The delay is negated as a double, so even the lowest int32_t cannot
    // overflow.
    float p =
        static_cast<float>(static_cast<double>(step < kMaxStep ? step : kMaxStep) * -static_cast<double>(iDelayFrames));
    // Keeps the casts below within the int range; 2^30 is exact as a float.
    p = p < -kMaxFrame ? -kMaxFrame : p > kMaxFrame ? kMaxFrame : p;
    // Floor, not truncation, keeps the fraction non-negative before frame 0. A delay of 5 at step
    // 0.5 gives p = -2.5: frame -3 and fraction 0.5 x 256 = 128.
    const float whole = std::floor(p);
    fFrame = static_cast<int32_t>(whole);
    fFraction = (p - whole) * 256.0f;
}

// Gives back the one use that Start counted. The null test makes a repeated call harmless to the
// count. The window stays, but the next Start with a supplier sees a different pointer and empties
// it.
void cAESamplePlayer::Release() noexcept {
    if (fSupplier) fSupplier->UpdateUsageCount(-1);
    fSupplier = nullptr;
}

void cAESamplePlayer::Reset(float iSampleRate) noexcept {
    Release();
    // A rate that is NaN, infinite, zero or negative falls back to 44100, so stepOf gets a finite
    // factor.
    fInverseSampleRate = std::isfinite(iSampleRate) && iSampleRate > 0.0f ? 1.0f / iSampleRate : 1.0f / 44100.0f;
    fWindowStart = 0;
    fWindowCount = 0;
}

// Makes the window cover iFirst to iFirst + iCount - 1. Frames already held from iFirst on move to
// the front, and reads continue from their end until the range is covered or the supplier has
// nothing more. The window may then start before iFirst, so callers must work out slots from
// fWindowStart afterwards.
void cAESamplePlayer::LoadBuffers(int32_t iFirst, int32_t iCount) noexcept {
    if (iCount > kWindowFrames) iCount = kWindowFrames;
    const int32_t held = iFirst - fWindowStart;
    if (held >= 0 && held < fWindowCount) {
        // With frames 100 to 299 held and iFirst 280, held is 180 and the last 20 frames move to
        // slot 0. Source and target may overlap, hence memmove. A first frame before or past the
        // window keeps nothing.
        const int32_t moved = fWindowCount - held;
        std::memmove(fLeft, fLeft + held, sizeof(float) * static_cast<size_t>(moved));
        std::memmove(fRight, fRight + held, sizeof(float) * static_cast<size_t>(moved));
        fWindowCount = moved;
    } else {
        fWindowCount = 0;
    }
    fWindowStart = iFirst;
    const int32_t wanted = iFirst + iCount;
    bool aligned = true;
    while (fWindowStart + fWindowCount < wanted) {
        const int32_t end = fWindowStart + fWindowCount;
        int32_t a = fSupplier && aligned ? fSupplier->Align(end) : end;
        // An alignment that would leave no room for the frames asked for reads unaligned.
        if (a > end || a < wanted - kWindowFrames / 2) a = end;
        // A read that begins inside the window goes to its own slot and overwrites frames held
        // from there on. One that begins at or before the window start fills from slot 0, and the
        // window start then moves back to a.
        const int32_t o = a > fWindowStart ? a - fWindowStart : 0;
        int32_t r = 0;
        if (fSupplier) {
            fSupplier->Touch(kAELoadNow, a, kLookAheadFrames);
            // Asks for all the room left, beyond what is wanted, so that later groups find their
            // frames held. Without a supplier r stays 0 and the range ends up as zeros.
            r = fSupplier->ReadStereo(a, kWindowFrames - o, fLeft + o, fRight + o);
        }
        // The returned count is forced into the room available, so fWindowCount cannot point past
        // the buffers.
        r = r < 0 ? 0 : r > kWindowFrames - o ? kWindowFrames - o : r;
        if (a <= fWindowStart) fWindowStart = a;
        fWindowCount = a + r - fWindowStart;
        // Checks whether the read got past the old end. With end 500, a = 448 and r = 40 the
        // window now ends at 488, and the next read starts there unaligned. From then on a read
        // either gains frames or ends the loop, so it cannot spin.
        if (a + r <= end && a < end) {
            aligned = false;  // a short read from a block start: go on where it ended
        } else if (a + r <= end) {
            // Nothing new delivered: the missing frames read as zeros, and the refill ends.
            const int32_t to = wanted - fWindowStart;
            // The range fits: it is iCount frames at most, or, when an aligned start moved the
            // window back, no more than half the window.
            std::memset(fLeft + fWindowCount, 0, sizeof(float) * static_cast<size_t>(to - fWindowCount));
            std::memset(fRight + fWindowCount, 0, sizeof(float) * static_cast<size_t>(to - fWindowCount));
            fWindowCount = to;
            return;
        }
    }
}

template <int kMode, bool kVector>
void cAESamplePlayer::render(cAESamplePlayer& ioA, cAESamplePlayer* ioB, double iRate, const float* iPitch,
                             float* oOut0, float* oOut1, float* oOut2, float* oOut3, float iGainTarget,
                             float iBalanceTarget, float iSmoothing) noexcept {
    // The step comes from A's supplier even for a pair; B is read at A's positions.
    const float step = ioA.stepOf(iRate);
    // At one source frame per output frame from a whole fraction every position of the batch
    // is exact: one table row for all 64 frames and consecutive window slots.
    bool unit = ioA.fFraction >= 0.0f && ioA.fFraction < 256.0f && ioA.fFraction == std::floor(ioA.fFraction);
#if defined(__SSE2__)
    const __m128 s4 = _mm_set1_ps(step), one = _mm_set1_ps(1.0f);
    // Checks the eight pitch values in two halves, joined by the AND; mask 15 means that the four
    // lanes hold in both. A NaN pitch compares unequal and sends the batch down the general path.
    unit = unit && _mm_movemask_ps(_mm_and_ps(_mm_cmpeq_ps(_mm_mul_ps(_mm_loadu_ps(iPitch), s4), one),
                                              _mm_cmpeq_ps(_mm_mul_ps(_mm_loadu_ps(iPitch + 4), s4), one))) == 15;
#else
    for (int32_t t = 0; t < kGroups / 2; ++t) unit &= iPitch[t] * step == 1.0f;
#endif
    if (unit)
        renderBatch<kMode, kVector, true>(ioA, ioB, step, iPitch, oOut0, oOut1, oOut2, oOut3, iGainTarget,
                                          iBalanceTarget, iSmoothing);
    else
        renderBatch<kMode, kVector, false>(ioA, ioB, step, iPitch, oOut0, oOut1, oOut2, oOut3, iGainTarget,
                                           iBalanceTarget, iSmoothing);
}

// Has up to three routes with the same results: the batch fully in the window, a mono batch with
// resting gains that needs refills, and the group loop for the rest. Position, gain and balance
// are worked on in local copies and go back to the player through finishBatch, which each route
// must call before it returns.
template <int kMode, bool kVector, bool kUnit>
void cAESamplePlayer::renderBatch(cAESamplePlayer& ioA, cAESamplePlayer* ioB, float step, const float* iPitch,
                                  float* oOut0, float* oOut1, float* oOut2, float* oOut3, float iGainTarget,
                                  float iBalanceTarget, float iSmoothing) noexcept {
    const int32_t frame = ioA.fFrame;
    float fraction = ioA.fFraction;
    float gain = ioA.fGain;
    float balance = ioA.fBalance;
    if constexpr (kMode == kMono || kMode == kMonoAdd) {
        // NaN would stay in the smoothed values for good: a NaN target holds the current value,
        // a NaN smoothing jumps.
        if (std::isnan(iGainTarget)) iGainTarget = gain;
        if (std::isnan(iBalanceTarget)) iBalanceTarget = balance;
        if (std::isnan(iSmoothing)) iSmoothing = 1.0f;
        // Landing on the target here makes the ramp step exactly 0, which opens the faster routes
        // below.
        if (std::fabs(gain - iGainTarget) < 0.0001f) gain = iGainTarget;
        if (std::fabs(balance - iBalanceTarget) < 0.0001f) balance = iBalanceTarget;
    }
    // the unit batch: q_j = whole + 1024 g + 256 j exactly
    const int32_t whole0 = kUnit ? static_cast<int32_t>(fraction) : 0;
    // At unit speed a position grows by 256 per frame, so its low 8 bits, the table row, stay the
    // same. A start fraction of 128 uses row 128 for the whole batch.
    const float* unitRow = gCubicInterpolationTable[static_cast<size_t>(whole0 & 255)].data();
#if defined(__SSE2__)
    if constexpr (kUnit && kVector) {
        // The whole batch already held: the groups' arithmetic without a window check each.
        const int32_t first = frame + (whole0 >> 8) - 1;
        // The 64 frames need 67 taps: first + 4 x 15 + 6 = first + 66 is the last one.
        const int32_t last = first + 4 * (kGroups - 1) + 6;
        const auto holds = [&](const cAESamplePlayer& iPlayer) noexcept {
            return first >= iPlayer.fWindowStart && last < iPlayer.fWindowStart + iPlayer.fWindowCount;
        };
        const __m128 w0 = _mm_set1_ps(unitRow[0]), w1 = _mm_set1_ps(unitRow[1]);
        const __m128 w2 = _mm_set1_ps(unitRow[2]), w3 = _mm_set1_ps(unitRow[3]);
        const auto row = [&](const float* iX) noexcept {
            const __m128 t0 = _mm_mul_ps(_mm_loadu_ps(iX), w0);
            const __m128 t1 = _mm_mul_ps(_mm_loadu_ps(iX + 1), w1);
            const __m128 t2 = _mm_mul_ps(_mm_loadu_ps(iX + 2), w2);
            const __m128 t3 = _mm_mul_ps(_mm_loadu_ps(iX + 3), w3);
            return _mm_add_ps(_mm_add_ps(_mm_add_ps(t0, t1), t2), t3);
        };
        // ioB is null outside the double mode, so the mode must be tested before it is
        // dereferenced.
        if (holds(ioA) && (kMode != kDouble || holds(*ioB))) {
            const float* aLeft = ioA.fLeft + (first - ioA.fWindowStart);
            const float* aRight = ioA.fRight + (first - ioA.fWindowStart);
            const __m128 k = _mm_load_ps(kOneByFour);
            const __m128 one = _mm_set1_ps(1.0f);
            const auto put = [&](float* oOut, __m128 iValue) noexcept {
                if constexpr (kMode == kMonoAdd) iValue = _mm_add_ps(_mm_loadu_ps(oOut), iValue);
                _mm_storeu_ps(oOut, iValue);
            };
            constexpr bool kMonoRender = kMode == kMono || kMode == kMonoAdd;
            if constexpr (kMonoRender) {
                // Gain and balance at their targets: g_j = gain + 0 x k_j in every group, the
                // same value (a gain or balance of 0 may differ in its sign alone, which leaves
                // every frame's value as it is; the stored values come from the ramp itself).
                const float dg = (iGainTarget - gain) * iSmoothing;
                const float db = (iBalanceTarget - balance) * iSmoothing;
                // The step is 0 at the target, but also when iSmoothing is 0 and the gain rests
                // elsewhere.
                if (dg == 0.0f && db == 0.0f) {
                    const __m128 gv = _mm_add_ps(_mm_set1_ps(gain), _mm_mul_ps(_mm_set1_ps(dg), k));
                    const __m128 bv = _mm_add_ps(_mm_set1_ps(balance), _mm_mul_ps(_mm_set1_ps(db), k));
                    const __m128 bl = _mm_sub_ps(one, bv);
                    if (ioA.fSupplier->IsMono() && balance == 0.5f) {
                        // both windows hold the same frames, and both weights are 1/2: the two
                        // products are one
#pragma GCC unroll 4
                        for (int32_t o = 0; o < kBatchFrames; o += 4) {
                            const __m128 half = _mm_mul_ps(bv, row(aLeft + o));
                            put(oOut0 + o, _mm_mul_ps(gv, _mm_add_ps(half, half)));
                        }
                    } else if (ioA.fSupplier->IsMono()) {  // both windows hold the same frames
                        // One interpolation serves both channels here; the two weights are still
                        // applied separately, so the rounding stays that of the general blend.
                        for (int32_t o = 0; o < kBatchFrames; o += 4) {
                            const __m128 v = row(aLeft + o);
                            put(oOut0 + o, _mm_mul_ps(gv, _mm_add_ps(_mm_mul_ps(bl, v), _mm_mul_ps(bv, v))));
                        }
                    } else {
                        for (int32_t o = 0; o < kBatchFrames; o += 4)
                            put(oOut0 + o, _mm_mul_ps(gv, _mm_add_ps(_mm_mul_ps(bl, row(aLeft + o)),
                                                                     _mm_mul_ps(bv, row(aRight + o)))));
                    }
                    // x + (+-0) is x unless x is a zero, whose sign the ramp may change
                    for (int32_t g = 0; gain == 0.0f && g < kGroups; ++g) gain += (iGainTarget - gain) * iSmoothing;
                    for (int32_t g = 0; balance == 0.0f && g < kGroups; ++g)
                        balance += (iBalanceTarget - balance) * iSmoothing;
                    // fraction has not been advanced on this route: 16384 is 64 frames x 256.
                    finishBatch<kMode>(ioA, ioB, frame, fraction + 16384.0f, gain, balance);
                    return;
                }
            }
            // The step is taken from the value at the start of a group and added after the group
            // is written, as in the group loop below.
            for (int32_t o = 0; o < kBatchFrames; o += 4) {
                if constexpr (kMonoRender) {
                    const float dg = (iGainTarget - gain) * iSmoothing;
                    const float db = (iBalanceTarget - balance) * iSmoothing;
                    const __m128 gv = _mm_add_ps(_mm_set1_ps(gain), _mm_mul_ps(_mm_set1_ps(dg), k));
                    const __m128 bv = _mm_add_ps(_mm_set1_ps(balance), _mm_mul_ps(_mm_set1_ps(db), k));
                    const __m128 l = _mm_mul_ps(_mm_sub_ps(one, bv), row(aLeft + o));
                    const __m128 r = _mm_mul_ps(bv, row(aRight + o));
                    put(oOut0 + o, _mm_mul_ps(gv, _mm_add_ps(l, r)));
                    gain += dg;
                    balance += db;
                } else {
                    _mm_storeu_ps(oOut0 + o, row(aLeft + o));
                    _mm_storeu_ps(oOut1 + o, row(aRight + o));
                    if constexpr (kMode == kDouble) {
                        // B holds the same frame numbers, but its window may start elsewhere, so
                        // its slot is worked out separately.
                        const int32_t b = first - ioB->fWindowStart + o;
                        _mm_storeu_ps(oOut2 + o, row(ioB->fLeft + b));
                        _mm_storeu_ps(oOut3 + o, row(ioB->fRight + b));
                    }
                }
                fraction += 1024.0f;  // 4 x 256 per group
            }
            finishBatch<kMode>(ioA, ioB, frame, fraction, gain, balance);
            return;
        }
        if constexpr (kMode == kMono || kMode == kMonoAdd) {
            // A batch at rest whose window runs out within it: the window refilled where the
            // group loop below would refill it, and the held groups between at once. A gain and
            // balance at rest and not 0 stay exactly as they are from group to group.
            if (gain != 0.0f && balance != 0.0f && (iGainTarget - gain) * iSmoothing == 0.0f &&
                (iBalanceTarget - balance) * iSmoothing == 0.0f) {
                const __m128 gv = _mm_set1_ps(gain), bv = _mm_set1_ps(balance);
                const __m128 bl = _mm_sub_ps(_mm_set1_ps(1.0f), bv);
                for (int32_t g = 0; g < kGroups;) {
                    // A refill can move the window, so its end and the slot offset are read again
                    // after it. The offset alone may be negative: with first 100 and a window from
                    // 140 it is -40, and group 10 adds 40 to reach slot 0.
                    ioA.ensureHeld(first + 4 * g, first + 4 * g + 6);
                    const int32_t end = ioA.fWindowStart + ioA.fWindowCount;
                    const int32_t slot = first - ioA.fWindowStart;
                    // The group just requested is held, so it runs without a test; the loop goes
                    // on while the next group's last tap still lies inside the window.
                    do {
                        const int32_t o = 4 * g;
                        const __m128 l = _mm_mul_ps(bl, row(ioA.fLeft + (slot + o)));
                        const __m128 r = _mm_mul_ps(bv, row(ioA.fRight + (slot + o)));
                        __m128 v = _mm_mul_ps(gv, _mm_add_ps(l, r));
                        if constexpr (kMode == kMonoAdd) v = _mm_add_ps(_mm_loadu_ps(oOut0 + o), v);
                        _mm_storeu_ps(oOut0 + o, v);
                    } while (++g < kGroups && first + 4 * g + 6 < end);
                }
                finishBatch<kMode>(ioA, ioB, frame, fraction + 16384.0f, gain, balance);
                return;
            }
        }
    }
#endif
    // frame stays fixed throughout the loop and fraction alone grows, so positions are counted
    // from the start of the batch until finishBatch splits them.
    for (int32_t g = 0; g < kGroups; ++g) {
        alignas(16) int32_t q[4];
        alignas(16) int32_t slotA[4];
        alignas(16) int32_t rows[4];
        float inc256 = 256.0f;
        int32_t first = 0, last = 0;
        if constexpr (kUnit) {
            first = frame + (whole0 >> 8) + 4 * g - 1;
            last = first + 6;
            ioA.ensureHeld(first, last);
            slotA[0] = first - ioA.fWindowStart;
        } else {
            // One pitch value covers two groups, that is 8 frames, so 8 values serve the batch.
            float inc = iPitch[g >> 1] * step;
            // The negated test catches NaN along with negative values: NaN falls back to the plain
            // step, a negative pitch holds the position. The cap must follow, as the step itself
            // may be infinite; it also limits how many source frames a group spans.
            if (!(inc >= 0.0f)) inc = std::isnan(inc) ? step : 0.0f;
            if (inc > kMaxStep) inc = kMaxStep;
            inc256 = inc * 256.0f;
            positions4<kVector>(fraction, inc256, q);
            // With frame 1000 and whole parts 0, 1, 3 and 4, first is 999 and last is 999 + 4 - 0
            // + 3 = 1006, the fourth tap of the last position.
            first = frame + (q[0] >> 8) - 1;
            last = first + (q[3] >> 8) - (q[0] >> 8) + 3;
            ioA.ensureHeld(first, last);
            // Slots count from fWindowStart, so they must be worked out after ensureHeld, which
            // may have moved it.
            for (int j = 0; j < 4; ++j) {
                slotA[j] = frame + (q[j] >> 8) - 1 - ioA.fWindowStart;
                rows[j] = q[j] & 255;
            }
            __builtin_prefetch(ioA.fLeft + slotA[3] + 16);
            __builtin_prefetch(ioA.fRight + slotA[3] + 16);
        }
        // one channel's four frames from a window
        const auto interpolate = [&](const float* iWindow, const int32_t* iSlot, float* oOut) noexcept {
            if constexpr (kUnit)
                interpolateRow4<kVector>(iWindow + iSlot[0], unitRow, oOut);
            else
                interpolate4<kVector>(iWindow, iSlot, rows, oOut);
        };
        const int32_t o = g * 4;
        if constexpr (kMode == kMono || kMode == kMonoAdd) {
            alignas(16) float left[4];
            alignas(16) float right[4];
            interpolate(ioA.fLeft, slotA, left);
            interpolate(ioA.fRight, slotA, right);
            const float dg = (iGainTarget - gain) * iSmoothing;
            const float db = (iBalanceTarget - balance) * iSmoothing;
            if constexpr (kMode == kMono) {
                blend4<kVector>(left, right, gain, dg, balance, db, oOut0 + o);
            } else {
                // blend4 overwrites its output, so the adding mode blends into a local array and
                // then adds that to the buffer.
                alignas(16) float v[4];
                blend4<kVector>(left, right, gain, dg, balance, db, v);
                for (int j = 0; j < 4; ++j) oOut0[o + j] += v[j];
            }
            gain += dg;
            balance += db;
        } else {
            // The interpolation stores aligned, which the caller's buffers need not be, so each
            // channel passes through this array.
            alignas(16) float v[4];
            interpolate(ioA.fLeft, slotA, v);
            std::memcpy(oOut0 + o, v, sizeof v);
            interpolate(ioA.fRight, slotA, v);
            std::memcpy(oOut1 + o, v, sizeof v);
            if constexpr (kMode == kDouble) {
                // B has its own window and must be filled for the same range; positions and rows
                // are shared with A.
                ioB->ensureHeld(first, last);
                alignas(16) int32_t slotB[4];
                if constexpr (kUnit) {
                    slotB[0] = first - ioB->fWindowStart;
                } else {
                    for (int j = 0; j < 4; ++j) slotB[j] = frame + (q[j] >> 8) - 1 - ioB->fWindowStart;
                    __builtin_prefetch(ioB->fLeft + slotB[3] + 16);
                    __builtin_prefetch(ioB->fRight + slotB[3] + 16);
                }
                interpolate(ioB->fLeft, slotB, v);
                std::memcpy(oOut2 + o, v, sizeof v);
                interpolate(ioB->fRight, slotB, v);
                std::memcpy(oOut3 + o, v, sizeof v);
            }
        }
        // Moves on by four frames at this group's speed; a new pitch thus takes over at a group's
        // start without a jump in position.
        fraction += 4.0f * inc256;
    }
    finishBatch<kMode>(ioA, ioB, frame, fraction, gain, balance);
}

template <int kMode>
void cAESamplePlayer::finishBatch(cAESamplePlayer& ioA, cAESamplePlayer* ioB, int32_t iFrame, float iFraction,
                                  float iGain, float iBalance) noexcept {
    // Splits the grown fraction: from frame 10 with 16512 units, whole is 64, the new frame 74 and
    // the rest 128. Taking the rest in float keeps what lies below 1/256 frame, so slow drifts in
    // speed add up correctly across batches.
    const int32_t whole = static_cast<int32_t>(iFraction) >> 8;
    // Stopping at 2^30 keeps a player that runs on and on from overflowing its frame number.
    ioA.fFrame = iFrame + whole < kMaxFrame ? iFrame + whole : kMaxFrame;
    ioA.fFraction = iFraction - 256.0f * static_cast<float>(whole);
    // The stereo and double modes have no gain ramp and leave the stored values alone.
    if constexpr (kMode == kMono || kMode == kMonoAdd) {
        ioA.fGain = iGain;
        ioA.fBalance = iBalance;
    }
    if constexpr (kMode == kDouble) {
        // B takes over A's position, so the pair cannot drift apart, even from unequal starts.
        ioB->fFrame = ioA.fFrame;
        ioB->fFraction = ioA.fFraction;
    }
}

// Without a supplier the outputs are left as they are, so a caller that reads them must fill them
// itself. The zero gain arguments go unused in this mode.
void cAESamplePlayer::RenderStereo(double iRate, const float* iPitch, float* oLeft, float* oRight) noexcept {
    if (!fSupplier) return;
    if (gScalarLoops.load(std::memory_order_relaxed))
        render<kStereo, false>(*this, nullptr, iRate, iPitch, oLeft, oRight, nullptr, nullptr, 0, 0, 0);
    else
        render<kStereo, true>(*this, nullptr, iRate, iPitch, oLeft, oRight, nullptr, nullptr, 0, 0, 0);
}

void cAESamplePlayer::RenderDouble(cAESamplePlayer& ioA, cAESamplePlayer& ioB, double iRate, const float* iPitch,
                                   float* oALeft, float* oARight, float* oBLeft, float* oBRight) noexcept {
    // One missing supplier stops the whole call; a caller with a single player uses RenderStereo
    // for it.
    if (!ioA.fSupplier || !ioB.fSupplier) return;
    if (gScalarLoops.load(std::memory_order_relaxed))
        render<kDouble, false>(ioA, &ioB, iRate, iPitch, oALeft, oARight, oBLeft, oBRight, 0, 0, 0);
    else
        render<kDouble, true>(ioA, &ioB, iRate, iPitch, oALeft, oARight, oBLeft, oBRight, 0, 0, 0);
}

// Adds to what ioOut already holds. Gain and balance carry over from batch to batch, and Start
// does not reset them, so a new sample ramps on from the last values.
void cAESamplePlayer::RenderMonoAdd(double iRate, const float* iPitch, float* ioOut, float iGainTarget,
                                    float iBalanceTarget, float iSmoothing) noexcept {
    if (!fSupplier) return;
    if (gScalarLoops.load(std::memory_order_relaxed))
        render<kMonoAdd, false>(*this, nullptr, iRate, iPitch, ioOut, nullptr, nullptr, nullptr, iGainTarget,
                                iBalanceTarget, iSmoothing);
    else
        render<kMonoAdd, true>(*this, nullptr, iRate, iPitch, ioOut, nullptr, nullptr, nullptr, iGainTarget,
                               iBalanceTarget, iSmoothing);
}

// Blends like RenderMonoAdd but overwrites oOut, so the buffer needs no clearing first.
void cAESamplePlayer::RenderMono(double iRate, const float* iPitch, float* oOut, float iGainTarget,
                                 float iBalanceTarget, float iSmoothing) noexcept {
    if (!fSupplier) return;
    if (gScalarLoops.load(std::memory_order_relaxed))
        render<kMono, false>(*this, nullptr, iRate, iPitch, oOut, nullptr, nullptr, nullptr, iGainTarget,
                             iBalanceTarget, iSmoothing);
    else
        render<kMono, true>(*this, nullptr, iRate, iPitch, oOut, nullptr, nullptr, nullptr, iGainTarget, iBalanceTarget,
                            iSmoothing);
}

} // namespace Block

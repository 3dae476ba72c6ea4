// SOLK block decoders. Both follow the same single-precision steps in the same order:
// r = (code - centre) × gain, then the predictor strictly in frame order, then left = A + B
// and right = A - B (also when a channel is silent, so signed zeros agree). The vector one
// only converts and scales 4 codes at a time and sums the channels 4 frames at a time; the
// predictors stay scalar chains, so both give the same bits (built with -ffp-contract=off).
#include "SOLKBlockDecoder.h"

#include <array>
#include <utility>
#include <emmintrin.h>

namespace {

// The 4 codes of one group of a channel, most significant bits first.
template <int kBits>
inline void unpackGroup(const uint8_t* iBytes, int32_t* oCodes) {
    // Bytes 0xAB 0xCD hold the codes 10, 11, 12, 13: the high nibble comes first.
    if constexpr (kBits == 4) {
        oCodes[0] = iBytes[0] >> 4;
        oCodes[1] = iBytes[0] & 15;
        oCodes[2] = iBytes[1] >> 4;
        oCodes[3] = iBytes[1] & 15;
    } else if constexpr (kBits == 6) {
        // Four 6-bit codes share three bytes, so the middle two straddle a byte border: 0x12 0x34
        // 0x56 gives 4, 35, 17, 22.
        oCodes[0] = iBytes[0] >> 2;
        oCodes[1] = ((iBytes[0] & 3) << 4) | (iBytes[1] >> 4);
        oCodes[2] = ((iBytes[1] & 15) << 2) | (iBytes[2] >> 6);
        oCodes[3] = iBytes[2] & 63;
    } else {
        oCodes[0] = iBytes[0];
        oCodes[1] = iBytes[1];
        oCodes[2] = iBytes[2];
        oCodes[3] = iBytes[3];
    }
}

// Picks the width at run time for the scalar path; the vector path fixes it by template argument.
// A width other than 4 or 6 is read as 8 bits, so the caller must have dealt with silence (width
// 0) before.
inline void unpackGroupAnyWidth(int iBits, const uint8_t* iBytes, int32_t* oCodes) {
    if (iBits == 4) unpackGroup<4>(iBytes, oCodes);
    else if (iBits == 6) unpackGroup<6>(iBytes, oCodes);
    else unpackGroup<8>(iBytes, oCodes);
}

//==== scalar reference ====

void decodeChannelScalar(const uint8_t* iCodes, int iGroupBytes, int iOffset, int iFormat, float iGain, float iDelta,
                         float* oFrames) {
    // A silent channel has no codes in the block and ignores iDelta, so it has to leave before
    // anything is unpacked.
    if (iFormat == 0) {
        for (int i = 0; i < kSOLKFramesPerBlock; ++i) oFrames[i] = 0.0f;
        return;
    }
    const float centre = SOLKCodeCentre(iFormat);
    int32_t codes[kSOLKFramesPerBlock];
    // Groups of A and B alternate in the data: iGroupBytes steps over both and iOffset selects the
    // channel. With formats 2 and 1 a pair takes 3 + 2 bytes, so group 1 of B starts at byte 1 × 5
    // + 3 = 8.
    for (int k = 0; k < kSOLKGroupsPerBlock; ++k)
        unpackGroupAnyWidth(SOLKCodeBits(iFormat), iCodes + k * iGroupBytes + iOffset, codes + 4 * k);
    // The block's delta is the value before its first frame. Nothing is carried over from the
    // previous block, so blocks can be decoded in any order.
    float sum = iDelta;
    float slope = 0.0f;
    for (int i = 0; i < kSOLKFramesPerBlock; ++i) {
        const float residual = (static_cast<float>(codes[i]) - centre) * iGain;
        switch (SOLKPredictor(iFormat)) {
        case 0:
            // With the direct predictor the delta is a constant offset on all 64 frames, not a
            // starting value.
            oFrames[i] = residual + iDelta;
            break;
        case 1:
            sum = sum + residual;
            oFrames[i] = sum;
            break;
        default:
            // The slope starts at 0 in each block: residuals 1, 1, 1 with a delta of 0 give slopes
            // 1, 2, 3 and frames 1, 3, 6.
            slope = slope + residual;
            sum = sum + slope;
            oFrames[i] = sum;
            break;
        }
    }
}

//==== vector decoders, one per format pair ====

template <int kFormat>
inline void decodeChannel(const uint8_t* iCodes, int iGroupBytes, int iOffset, float iGain, float iDelta,
                          float* oFrames) {
    if constexpr (kFormat == 0) {
        const __m128 zero = _mm_setzero_ps();
        // The aligned store needs oFrames on a 16-byte boundary, which decodeBlock's own buffers
        // provide.
        for (int i = 0; i < kSOLKFramesPerBlock; i += 4) _mm_store_ps(oFrames + i, zero);
    } else {
        alignas(16) int32_t codes[kSOLKFramesPerBlock];
        for (int k = 0; k < kSOLKGroupsPerBlock; ++k)
            unpackGroup<SOLKCodeBits(kFormat)>(iCodes + k * iGroupBytes + iOffset, codes + 4 * k);
        const __m128 centre = _mm_set1_ps(SOLKCodeCentre(kFormat));
        const __m128 gain = _mm_set1_ps(iGain);
        const __m128 delta = _mm_set1_ps(iDelta);
        for (int i = 0; i < kSOLKFramesPerBlock; i += 4) {
            // Codes are at most 255 and the centres end in .5, so conversion and subtraction are
            // exact in single precision; the multiplication is the first step that can round, as
            // in the scalar decoder.
            const __m128 steps = _mm_sub_ps(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(codes + i))), centre);
            const __m128 residuals = _mm_mul_ps(steps, gain);
            // The delta is added here for the direct predictor alone. For the summing ones the raw
            // residuals are stored, and runPredictors starts its sums from the delta; adding it
            // here as well would count it again in each frame.
            _mm_store_ps(oFrames + i, SOLKPredictor(kFormat) == 0 ? _mm_add_ps(residuals, delta) : residuals);
        }
    }
}

// The running sums of both channels in one loop: two independent chains that the processor
// overlaps, each still strictly in frame order.
template <int kFormatA, int kFormatB>
inline void runPredictors(float iDeltaA, float iDeltaB, float* ioA, float* ioB) {
    // Silence and the direct predictor both give 0: such a channel is already finished and its
    // buffer stays untouched. If both channels are at 0, no loop is generated.
    constexpr int kA = kFormatA == 0 ? 0 : SOLKPredictor(kFormatA);
    constexpr int kB = kFormatB == 0 ? 0 : SOLKPredictor(kFormatB);
    if constexpr (kA != 0 || kB != 0) {
        float sumA = iDeltaA, slopeA = 0.0f, sumB = iDeltaB, slopeB = 0.0f;
        for (int i = 0; i < kSOLKFramesPerBlock; ++i) {
            if constexpr (kA == 1) {
                // Works in place: the residual is read before the finished frame overwrites it.
                // Regrouping these additions would change the rounding and break the match with
                // the scalar decoder.
                ioA[i] = sumA = sumA + ioA[i];
            } else if constexpr (kA == 2) {
                slopeA = slopeA + ioA[i];
                ioA[i] = sumA = sumA + slopeA;
            }
            if constexpr (kB == 1) {
                ioB[i] = sumB = sumB + ioB[i];
            } else if constexpr (kB == 2) {
                slopeB = slopeB + ioB[i];
                ioB[i] = sumB = sumB + slopeB;
            }
        }
    }
}

template <int kFormatA, int kFormatB>
const uint8_t* decodeBlock(const uint8_t* iCodes, float iGainA, float iGainB, float iDeltaA, float iDeltaB,
                           float* oLeft, float* oRight) {
    // A's group comes first and B's follows it, hence the offsets 0 and SOLKGroupBytes(kFormatA)
    // below.
    constexpr int kGroupBytes = SOLKGroupBytes(kFormatA) + SOLKGroupBytes(kFormatB);
    alignas(16) float a[kSOLKFramesPerBlock];
    alignas(16) float b[kSOLKFramesPerBlock];
    decodeChannel<kFormatA>(iCodes, kGroupBytes, 0, iGainA, iDeltaA, a);
    decodeChannel<kFormatB>(iCodes, kGroupBytes, SOLKGroupBytes(kFormatA), iGainB, iDeltaB, b);
    runPredictors<kFormatA, kFormatB>(iDeltaA, iDeltaB, a, b);
    for (int i = 0; i < kSOLKFramesPerBlock; i += 4) {
        const __m128 va = _mm_load_ps(a + i);
        const __m128 vb = _mm_load_ps(b + i);
        // The caller's buffers may have any alignment, so these stores are unaligned, unlike the
        // loads from a and b. 64 is a multiple of 4, so no frames remain after the loop.
        _mm_storeu_ps(oLeft + i, _mm_add_ps(va, vb));
        _mm_storeu_ps(oRight + i, _mm_sub_ps(va, vb));
    }
    return iCodes + kSOLKGroupsPerBlock * kGroupBytes;
}

using tBlockDecoder = const uint8_t* (*)(const uint8_t*, float, float, float, float, float*, float*);

// Unfolds a pair number into its two formats: 47 becomes A = 47 / 10 = 4 and B = 47 % 10 = 7.
// DecompressStereoBlockA must compute its index the same way round.
template <int... kPairs>
constexpr std::array<tBlockDecoder, sizeof...(kPairs)> makeDecoders(std::integer_sequence<int, kPairs...>) {
    return {&decodeBlock<kPairs / kSOLKFormatCount, kPairs % kSOLKFormatCount>...};
}

// Built at compile time, so the first decode on the audio thread has no table to set up.
constexpr auto kDecoders = makeDecoders(std::make_integer_sequence<int, kSOLKFormatCount * kSOLKFormatCount>());

bool validFormats(int iFormatA, int iFormatB) {
    return iFormatA >= 0 && iFormatA < kSOLKFormatCount && iFormatB >= 0 && iFormatB < kSOLKFormatCount;
}

// Not a format pair: the parser refuses such clusters, so this only keeps a stray call in bounds.
const uint8_t* silence(const uint8_t* iCodes, float* oLeft, float* oRight) {
    for (int i = 0; i < kSOLKFramesPerBlock; ++i) oLeft[i] = oRight[i] = 0.0f;
    // The position does not advance, as no group size is known for such a pair.
    return iCodes;
}

} // namespace

const uint8_t* DecompressStereoBlockA(const uint8_t* iCodes, int iFormatA, int iFormatB, float iGainA, float iGainB,
                                      float iDeltaA, float iDeltaB, float* oLeft, float* oRight) {
    if (!validFormats(iFormatA, iFormatB)) return silence(iCodes, oLeft, oRight);
    // One indirect call per block: the format choices are settled here and not inside the frame
    // loops.
    return kDecoders[static_cast<size_t>(iFormatA * kSOLKFormatCount + iFormatB)](iCodes, iGainA, iGainB, iDeltaA,
                                                                                  iDeltaB, oLeft, oRight);
}

const uint8_t* DecompressStereoBlockScalar(const uint8_t* iCodes, int iFormatA, int iFormatB, float iGainA,
                                           float iGainB, float iDeltaA, float iDeltaB, float* oLeft, float* oRight) {
    if (!validFormats(iFormatA, iFormatB)) return silence(iCodes, oLeft, oRight);
    const int groupBytes = SOLKGroupBytes(iFormatA) + SOLKGroupBytes(iFormatB);
    float a[kSOLKFramesPerBlock];
    float b[kSOLKFramesPerBlock];
    decodeChannelScalar(iCodes, groupBytes, 0, iFormatA, iGainA, iDeltaA, a);
    decodeChannelScalar(iCodes, groupBytes, SOLKGroupBytes(iFormatA), iFormatB, iGainB, iDeltaB, b);
    // Sum and difference are taken after both predictors have finished, the same order as in
    // decodeBlock.
    for (int i = 0; i < kSOLKFramesPerBlock; ++i) {
        oLeft[i] = a[i] + b[i];
        oRight[i] = a[i] - b[i];
    }
    return iCodes + kSOLKGroupsPerBlock * groupBytes;
}

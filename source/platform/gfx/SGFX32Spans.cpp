// Span writers. Each blend operation is one small struct with a one-pixel form and a four-pixel
// SSE2 form that give identical words; three loop templates (solid, same-size, scaled) run an
// operation over a span, taking the vector form for whole groups of four when target and source
// do not overlap and the one-pixel form for the rest. Red and blue share one 32-bit word in the
// one-pixel blend; the vector forms work in 16-bit lanes, where every intermediate below fits.
#include "SGFX32Spans.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace {

// Read by the span loops each time a span starts and written by sgfx32_spans_set_scalar_only. It
// is a plain bool without synchronisation, so it must not change while another thread is drawing.
bool gScalarOnly = false;

uint32_t channel(uint32_t iPixel, int iShift) { return (iPixel >> iShift) & 0xFF; }
// The weight formulas rely on 0..255: the vector blend computes 256 − w and multiplies in unsigned
// 16-bit lanes. A fade_alpha of 300 becomes 255 and −5 becomes 0.
uint32_t clampWeight(int32_t iValue) { return uint32_t(std::clamp(iValue, 0, 255)); }

// d + (v − d) × w / 256 per channel, rounded down; alpha byte 0.
uint32_t blendToward(uint32_t d, uint32_t v, uint32_t w) {
    // Blue sits in bits 0..7 and red in bits 16..23, so one multiply serves both, with eight free
    // bits above blue for the product. A negative difference wraps modulo 2^32, and adding d back
    // and masking cancels the wrap. With d = 200, v = 100, w = 128, the step is −12800 >> 8 = −50,
    // giving 150.
    const uint32_t dRB = d & 0xFF00FF, dG = d & 0xFF00;
    const uint32_t rb = (dRB + ((((v & 0xFF00FF) - dRB) * w) >> 8)) & 0xFF00FF;
    // The divisor is 256 while the weight stops at 255, so full weight does not quite reach v: d =
    // 0, v = 255, w = 255 gives 65025 >> 8 = 254. Weight 0 returns d exactly.
    const uint32_t g = (dG + ((((v & 0xFF00) - dG) * w) >> 8)) & 0xFF00;
    return rb | g;
}

// Inverts d, scales it by 1 − s × a and inverts back, with a different rounding per channel that
// screen16 must reproduce. Blue keeps the whole factor, green rounds its factor up to a multiple
// of 256 and red rounds it down. For s = 100, a = 255, d = 100 the factors are 40291, 157 and 156,
// so blue and green become 160 but red 161.
uint32_t screenPixel(uint32_t d, uint32_t s, uint32_t a) {
    // 65791 is 65536 + 255. With a = 0 the extra 255 adds less than one unit after the shift, so d
    // comes back unchanged in all three channels.
    const uint32_t kB = 65791 - channel(s, 0) * a;
    const uint32_t kG = (65791 - channel(s, 8) * a) >> 8;
    const uint32_t kR = (65536 - channel(s, 16) * a) >> 8;
    const uint32_t b = 255 - (((255 - channel(d, 0)) * kB) >> 16);
    const uint32_t g = 255 - (((255 - channel(d, 8)) * kG) >> 8);
    const uint32_t r = 255 - (((255 - channel(d, 16)) * kR) >> 8);
    return (s & 0xFF000000) | r << 16 | g << 8 | b;
}

// Saturates each channel separately, so a bright blue cannot carry into green. The alpha byte of
// the result is 0, which the vector form gets by masking.
uint32_t addPixel(uint32_t d, uint32_t s) {
    const uint32_t b = std::min(255u, channel(d, 0) + channel(s, 0));
    const uint32_t g = std::min(255u, channel(d, 8) + channel(s, 8));
    const uint32_t r = std::min(255u, channel(d, 16) + channel(s, 16));
    return r << 16 | g << 8 | b;
}

// The shift divides by 256, not 255, so multiplying by white still lowers a nonzero channel by
// one: 255 × 255 >> 8 = 254. The alpha byte comes from a separate argument because cMulFade
// changes m but must keep the source's own alpha.
uint32_t mulPixel(uint32_t d, uint32_t m, uint32_t iAlpha) {
    const uint32_t b = (channel(m, 0) * channel(d, 0)) >> 8;
    const uint32_t g = (channel(m, 8) * channel(d, 8)) >> 8;
    const uint32_t r = (channel(m, 16) * channel(d, 16)) >> 8;
    return (iAlpha & 0xFF000000) | r << 16 | g << 8 | b;
}

//==== vector helpers: four pixels, as two halves of 16-bit lanes B G R A B G R A ====

const __m128i kZero = _mm_setzero_si128();
// Widens pixels 0 and 1 to 16-bit lanes and high16 widens pixels 2 and 3. Packing the low result
// first and the high one second restores the pixel order.
inline __m128i low16(__m128i x) { return _mm_unpacklo_epi8(x, kZero); }
inline __m128i high16(__m128i x) { return _mm_unpackhi_epi8(x, kZero); }
inline __m128i colourOnly(__m128i x) { return _mm_and_si128(x, _mm_set1_epi32(0x00FFFFFF)); }
inline __m128i alphaOnly(__m128i x) { return _mm_and_si128(x, _mm_set1_epi32(int(0xFF000000u))); }
// The logical shift leaves 0..255 in each 32-bit lane with the upper half zero, the form that
// productShift8 and spreadWeights expect.
inline __m128i alphas(__m128i s) { return _mm_srli_epi32(s, 24); }
// (a × b) >> 8 for 32-bit lanes holding values below 256.
inline __m128i productShift8(__m128i a, __m128i b) { return _mm_srli_epi32(_mm_mullo_epi16(a, b), 8); }

// A weight per pixel (32-bit lanes) copied into the four 16-bit lanes of that pixel.
inline void spreadWeights(__m128i w32, __m128i& oLow, __m128i& oHigh) {
    // Works for any value below 65536, since the copy goes into the empty upper half of the lane.
    // The bilinear loop uses it for 16-bit fractions as well as for weights.
    const __m128i w = _mm_or_si128(w32, _mm_slli_epi32(w32, 16));
    // Unpacking w with itself doubles each 32-bit lane: pixels 0, 0, 1, 1 go low and 2, 2, 3, 3 go
    // high, matching low16 and high16.
    oLow = _mm_unpacklo_epi32(w, w);
    oHigh = _mm_unpackhi_epi32(w, w);
}

// (d × (256 − w) + v × w) >> 8, the same value as d + (v − d) × w / 256 rounded down.
inline __m128i blend16(__m128i d, __m128i v, __m128i w) {
    // Written as two positive products because v − d could be negative. The two weights add up to
    // 256, so the sum is at most 255 × 256 = 65280 and fits an unsigned lane; the shift must
    // therefore be logical, not arithmetic.
    const __m128i inverse = _mm_sub_epi16(_mm_set1_epi16(256), w);
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(d, inverse), _mm_mullo_epi16(v, w)), 8);
}

// Four-pixel counterpart of blendToward. The alpha lanes are blended along with the others and
// then cleared, so whatever v holds in its alpha byte has no effect.
inline __m128i blendTowardV(__m128i d, __m128i v, __m128i w32) {
    __m128i wLow, wHigh;
    spreadWeights(w32, wLow, wHigh);
    return colourOnly(_mm_packus_epi16(blend16(low16(d), low16(v), wLow), blend16(high16(d), high16(v), wHigh)));
}

// Vector form of the three factors of screenPixel. 65791 − v and 65536 − v can exceed 16 bits, so
// they are built from t = 65535 − v, which always fits. With v = 0, kHigh is 255 + 1 = 256 and
// kLow is 255, together 65791.
inline __m128i screen16(__m128i d, __m128i s, __m128i a) {
    const __m128i v = _mm_mullo_epi16(s, a);
    const __m128i t = _mm_xor_si128(v, _mm_set1_epi16(-1));  // 65535 − v
    const __m128i low8 = _mm_set1_epi16(0xFF);
    const __m128i kHigh = _mm_add_epi16(_mm_srli_epi16(t, 8), _mm_set1_epi16(1));  // (65791 − v) >> 8
    const __m128i kLow = _mm_and_si128(t, low8);                                    // (65791 − v) & 255
    // Adding 1 to t directly would wrap to 0 when v = 0. Adding it to the low byte and carrying
    // only bit 8 gives 255 + 1 = 256 instead.
    const __m128i kRed = _mm_add_epi16(_mm_srli_epi16(t, 8),
                                       _mm_srli_epi16(_mm_add_epi16(kLow, _mm_set1_epi16(1)), 8));  // (65536 − v) >> 8
    const __m128i x = _mm_sub_epi16(low8, d);
    // x is at most 255 and kHigh at most 256, so the product stays within 65280. Blue then adds at
    // most 255 × 255 >> 8 = 254, reaching 65534, still inside the lane.
    const __m128i xHigh = _mm_mullo_epi16(x, kHigh);
    // Blue: (x × (256 kHigh + kLow)) >> 16 without leaving 16 bits.
    const __m128i blue = _mm_srli_epi16(_mm_add_epi16(xHigh, _mm_srli_epi16(_mm_mullo_epi16(x, kLow), 8)), 8);
    const __m128i green = _mm_srli_epi16(xHigh, 8);
    const __m128i red = _mm_srli_epi16(_mm_mullo_epi16(x, kRed), 8);
    // The last argument of _mm_set_epi16 is lane 0, so this selects lanes 0 and 4, the blue of
    // both pixels. Shifting each 64-bit half by 16 and 32 bits moves the mask to green and red.
    const __m128i blueLanes = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    const __m128i greenLanes = _mm_slli_epi64(blueLanes, 16);
    const __m128i redLanes = _mm_slli_epi64(blueLanes, 32);
    const __m128i q = _mm_or_si128(_mm_or_si128(_mm_and_si128(blue, blueLanes), _mm_and_si128(green, greenLanes)),
                                   _mm_and_si128(red, redLanes));
    // The alpha lanes of q are 0 and come out as 255 here; screenV replaces them with the alpha of
    // the source.
    return _mm_sub_epi16(low8, q);
}

// Four-pixel counterpart of screenPixel. The weight a32 is passed apart from s because a fade
// reduces the weight while the written alpha byte stays that of s.
inline __m128i screenV(__m128i d, __m128i s, __m128i a32) {
    __m128i aLow, aHigh;
    spreadWeights(a32, aLow, aHigh);
    const __m128i r = _mm_packus_epi16(screen16(low16(d), low16(s), aLow), screen16(high16(d), high16(s), aHigh));
    return _mm_or_si128(colourOnly(r), alphaOnly(s));
}

// Per channel (m × d) >> 8 with the alpha byte of iAlphaFrom.
inline __m128i mulV(__m128i d, __m128i m, __m128i iAlphaFrom) {
    // A product of two bytes is at most 65025, so the low 16 bits hold all of it and the logical
    // shift reads it as unsigned.
    const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(low16(m), low16(d)), 8);
    const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(high16(m), high16(d)), 8);
    return _mm_or_si128(colourOnly(_mm_packus_epi16(lo, hi)), alphaOnly(iAlphaFrom));
}

// 255 − (((255 − s) × f) >> 8) per byte (alpha byte included, callers ignore it).
inline __m128i lightenV(__m128i s, __m128i f16) {
    // f = 0 turns every byte into 255, the multiplier that darkens least. At f = 255 a byte below
    // 255 still rises by one, since n × 255 >> 8 is n − 1 for n from 1 to 255.
    const __m128i low8 = _mm_set1_epi16(0xFF);
    const auto half = [&](__m128i x) {
        return _mm_sub_epi16(low8, _mm_srli_epi16(_mm_mullo_epi16(_mm_sub_epi16(low8, x), f16), 8));
    };
    return _mm_packus_epi16(half(low16(s)), half(high16(s)));
}

//==== the operations ====

struct cCopy {
    // Every operation has this shape: the constructor takes its parameters from the target once
    // per span, and pixel and vec receive the old target pixels first and the source second. Copy
    // is the only one that passes the source word through whole, alpha byte included.
    explicit cCopy(const _SGFX32_SURFACE&) {}
    uint32_t pixel(uint32_t, uint32_t s) const { return s; }
    __m128i vec(__m128i, __m128i s) const { return s; }
};

// One weight for the whole span; the source's alpha is ignored and the result's alpha byte is 0.
struct cCopyFade {
    uint32_t f;
    explicit cCopyFade(const _SGFX32_SURFACE& t) : f(clampWeight(t.fade_alpha)) {}
    uint32_t pixel(uint32_t d, uint32_t s) const { return blendToward(d, s, f); }
    __m128i vec(__m128i d, __m128i s) const { return blendTowardV(d, s, _mm_set1_epi32(int(f))); }
};

struct cAdd {
    explicit cAdd(const _SGFX32_SURFACE&) {}
    uint32_t pixel(uint32_t d, uint32_t s) const { return addPixel(d, s); }
    __m128i vec(__m128i d, __m128i s) const { return colourOnly(_mm_adds_epu8(d, s)); }
};

// Scales the source by the fade, then adds with saturation. For a source channel of 101 and f =
// 128, blue gives (12928 + 255) >> 8 = 51 while green and red give 50.
struct cAddFade {
    uint32_t f;
    explicit cAddFade(const _SGFX32_SURFACE& t) : f(clampWeight(t.fade_alpha)) {}
    uint32_t pixel(uint32_t d, uint32_t s) const {
        // Only blue is rounded up.
        const uint32_t b = (channel(s, 0) * f + 255) >> 8;
        const uint32_t g = (channel(s, 8) * f) >> 8;
        const uint32_t r = (channel(s, 16) * f) >> 8;
        return addPixel(d, r << 16 | g << 8 | b);
    }
    __m128i vec(__m128i d, __m128i s) const {
        const __m128i f16 = _mm_set1_epi16(short(f));
        // Puts the rounding term in the blue lanes only, as the one-pixel form does. The largest
        // sum is 65025 + 255 = 65280, so it cannot overflow a lane.
        const __m128i round = _mm_set_epi16(0, 0, 0, 255, 0, 0, 0, 255);
        const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(low16(s), f16), round), 8);
        const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(high16(s), f16), round), 8);
        return colourOnly(_mm_adds_epu8(d, _mm_packus_epi16(lo, hi)));
    }
};

// The source serves as both multiplier and alpha donor, so the target takes over the source's
// alpha byte.
struct cMul {
    explicit cMul(const _SGFX32_SURFACE&) {}
    uint32_t pixel(uint32_t d, uint32_t s) const { return mulPixel(d, s, s); }
    __m128i vec(__m128i d, __m128i s) const { return mulV(d, s, s); }
};

// Moves the source toward white as the fade falls, then multiplies. With s = 55, f = 128, d = 200
// the multiplier is 255 − (200 × 128 >> 8) = 155 and the result is 155 × 200 >> 8 = 121.
struct cMulFade {
    uint32_t f;
    explicit cMulFade(const _SGFX32_SURFACE& t) : f(clampWeight(t.fade_alpha)) {}
    uint32_t pixel(uint32_t d, uint32_t s) const {
        uint32_t m = 0;
        for (int shift = 0; shift < 24; shift += 8) m |= (255 - (((255 - channel(s, shift)) * f) >> 8)) << shift;
        return mulPixel(d, m, s);
    }
    __m128i vec(__m128i d, __m128i s) const { return mulV(d, lightenV(s, _mm_set1_epi16(short(f))), s); }
};

// The source's own alpha is the strength of the screen and is also written into the target's alpha
// byte.
struct cScreen {
    explicit cScreen(const _SGFX32_SURFACE&) {}
    uint32_t pixel(uint32_t d, uint32_t s) const { return screenPixel(d, s, s >> 24); }
    __m128i vec(__m128i d, __m128i s) const { return screenV(d, s, alphas(s)); }
};

// Only the strength is faded: f = 128 with a source alpha of 200 screens at 25600 >> 8 = 100, but
// the alpha byte written is still 200.
struct cScreenFade {
    uint32_t f;
    explicit cScreenFade(const _SGFX32_SURFACE& t) : f(clampWeight(t.fade_alpha)) {}
    uint32_t pixel(uint32_t d, uint32_t s) const { return screenPixel(d, s, (f * (s >> 24)) >> 8); }
    __m128i vec(__m128i d, __m128i s) const {
        return screenV(d, s, productShift8(alphas(s), _mm_set1_epi32(int(f))));
    }
};

// Uses straight, not premultiplied, source colour. Pixels with alpha 0 keep the target's colour,
// yet the target's alpha byte is still cleared.
struct cAlpha {
    explicit cAlpha(const _SGFX32_SURFACE&) {}
    uint32_t pixel(uint32_t d, uint32_t s) const { return blendToward(d, s, s >> 24); }
    __m128i vec(__m128i d, __m128i s) const { return blendTowardV(d, s, alphas(s)); }
};

// Both factors are merged into one weight before the blend, rounding down on the way, so f = 255
// with alpha 255 gives a weight of 254. The vector form has to round at the same point to match.
struct cAlphaFade {
    uint32_t f;
    explicit cAlphaFade(const _SGFX32_SURFACE& t) : f(clampWeight(t.fade_alpha)) {}
    uint32_t pixel(uint32_t d, uint32_t s) const { return blendToward(d, s, (f * (s >> 24)) >> 8); }
    __m128i vec(__m128i d, __m128i s) const {
        return blendTowardV(d, s, productShift8(alphas(s), _mm_set1_epi32(int(f))));
    }
};

// Uses the source as a stencil: only its alpha counts, and the painted colour is that of the
// target's color field. The fade travels in the top byte of color, so fade_alpha is not read here.
struct cColorFade {
    uint32_t c;
    explicit cColorFade(const _SGFX32_SURFACE& t) : c(t.color) {}
    uint32_t pixel(uint32_t d, uint32_t s) const { return blendToward(d, c, ((s >> 24) * (c >> 24)) >> 8); }
    __m128i vec(__m128i d, __m128i s) const {
        return blendTowardV(d, _mm_set1_epi32(int(c)), productShift8(alphas(s), _mm_set1_epi32(int(c >> 24))));
    }
};

// Multiplies the source by the tint with 128 as neutral, so a tint can brighten as well as darken:
// 200 × 128 >> 7 = 200, while 200 × 200 >> 7 = 312 is cut to 255. The tinted colour is then
// blended by source alpha times fade; the tint's own top byte is ignored.
struct cTint2Fade {
    uint32_t c, f;
    explicit cTint2Fade(const _SGFX32_SURFACE& t) : c(t.color), f(clampWeight(t.fade_alpha)) {}
    uint32_t pixel(uint32_t d, uint32_t s) const {
        uint32_t tinted = 0;
        for (int shift = 0; shift < 24; shift += 8)
            tinted |= std::min(255u, (channel(s, shift) * channel(c, shift)) >> 7) << shift;
        return blendToward(d, tinted, (f * (s >> 24)) >> 8);
    }
    __m128i vec(__m128i d, __m128i s) const {
        const __m128i c16 = low16(_mm_set1_epi32(int(c)));
        const __m128i limit = _mm_set1_epi16(255);
        // The product may reach 65025, so the shift is logical; what is left is at most 508, small
        // enough for the signed minimum to compare correctly.
        const __m128i lo = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(low16(s), c16), 7), limit);
        const __m128i hi = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(high16(s), c16), 7), limit);
        return blendTowardV(d, _mm_packus_epi16(lo, hi), productShift8(alphas(s), _mm_set1_epi32(int(f))));
    }
};

//==== the loops ====

inline __m128i load4(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Unaligned access, like load4, because a span may start at any pixel of a row.
inline void store4(uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The ranges are half-open, so spans that merely touch do not overlap, while a span drawn onto
// itself does.
bool overlaps(const uint32_t* a, const uint32_t* aEnd, const uint32_t* b, const uint32_t* bEnd) {
    return a < bEnd && b < aEnd;
}

// Applies an operation with the target's color as the source of every pixel. The color is read
// once, so it has to be set before the call.
template <class tOp>
void solidSpan(_SGFX32_SURFACE* target, uint32_t* dst, int count) {
    if (count <= 0) return;
    const tOp op(*target);
    const uint32_t c = target->color;
    int i = 0;
    if (!gScalarOnly) {
        const __m128i c4 = _mm_set1_epi32(int(c));
        for (; i + 4 <= count; i += 4) store4(dst + i, op.vec(load4(dst + i), c4));
    }
    // Finishes what the groups left, or does the whole span in scalar mode: a count of 10 takes
    // two groups of four and then two single pixels.
    for (; i < count; ++i) dst[i] = op.pixel(dst[i], c);
}

// With overlapping spans, a forward pixel-by-pixel pass can read source pixels it has already
// rewritten. Loading four at once would read their old values, so such spans stay in the one-pixel
// loop to keep the result the same in both modes.
template <class tOp>
void sameSizeSpan(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count) {
    if (count <= 0) return;
    const tOp op(*target);
    int i = 0;
    if (!gScalarOnly && !overlaps(dst, dst + count, src, src + count))
        for (; i + 4 <= count; i += 4) store4(dst + i, op.vec(load4(dst + i), load4(src + i)));
    for (; i < count; ++i) dst[i] = op.pixel(dst[i], src[i]);
}

// Samples the nearest column at or below a 16.16 fixed-point position, so a step of 0x18000 (1.5)
// from 0 reads columns 0, 1, 3, 4. A negative step mirrors. There is no clamp: the caller must
// choose x, step and count so that every column lies inside the row.
template <class tOp>
void scaledSpan(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    if (count <= 0) return;
    const tOp op(*target);
    // Kept in 64 bits because count × step can exceed the int range on the way along a span.
    int64_t position = x;
    int i = 0;
    // Positions move in one direction only, so all columns read lie between the first and the
    // last. Taking the minimum and maximum of the two covers negative steps in the overlap test.
    const int64_t first = position >> 16, last = (position + int64_t(count - 1) * step) >> 16;
    if (!gScalarOnly && !overlaps(dst, dst + count, row + std::min(first, last), row + std::max(first, last) + 1)) {
        for (; i + 4 <= count; i += 4) {
            const uint32_t s0 = row[position >> 16], s1 = row[(position + step) >> 16];
            const uint32_t s2 = row[(position + 2 * int64_t(step)) >> 16], s3 = row[(position + 3 * int64_t(step)) >> 16];
            store4(dst + i, op.vec(load4(dst + i), _mm_set_epi32(int(s3), int(s2), int(s1), int(s0))));
            position += 4 * int64_t(step);
        }
    }
    for (; i < count; ++i, position += step) dst[i] = op.pixel(dst[i], row[position >> 16]);
}

// Rows are taken as exactly width pixels apart, and the index is computed in 64 bits to avoid int
// overflow. Nothing is clipped, so x and y must lie inside the surface.
template <class tOp>
void plot(_SGFX32_SURFACE* target, int x, int y) {
    uint32_t& d = target->pixels[int64_t(y) * target->width + x];
    d = tOp(*target).pixel(d, target->color);
}

} // namespace

void sgfx32_pixel_copy_noclip(_SGFX32_SURFACE* t, int x, int y) { plot<cCopy>(t, x, y); }
void sgfx32_pixel_add_noclip(_SGFX32_SURFACE* t, int x, int y) { plot<cAdd>(t, x, y); }
void sgfx32_pixel_mul_noclip(_SGFX32_SURFACE* t, int x, int y) { plot<cMul>(t, x, y); }
// The top byte of the target's color is the strength here, so a color with a zero top byte leaves
// the three colour channels as they were.
void sgfx32_pixel_screen_noclip(_SGFX32_SURFACE* t, int x, int y) { plot<cScreen>(t, x, y); }

// Has its own loop because a fill never needs the old target pixels, which solidSpan loads for
// each group. The whole color word is stored, top byte included.
void sgfx32_hline_copy(_SGFX32_SURFACE* t, uint32_t* dst, int count) {
    if (count <= 0) return;
    const uint32_t c = t->color;
    int i = 0;
    if (!gScalarOnly) {
        const __m128i c4 = _mm_set1_epi32(int(c));
        for (; i + 8 <= count; i += 8) {
            store4(dst + i, c4);
            store4(dst + i + 4, c4);
        }
    }
    for (; i < count; ++i) dst[i] = c;
}
void sgfx32_hline_add(_SGFX32_SURFACE* t, uint32_t* dst, int count) { solidSpan<cAdd>(t, dst, count); }
void sgfx32_hline_mul(_SGFX32_SURFACE* t, uint32_t* dst, int count) { solidSpan<cMul>(t, dst, count); }
void sgfx32_hline_screen(_SGFX32_SURFACE* t, uint32_t* dst, int count) { solidSpan<cScreen>(t, dst, count); }
// Blends by the top byte of the target's color, which _GetHLine0 fills with the alpha of the call.
void sgfx32_hline_alpha(_SGFX32_SURFACE* t, uint32_t* dst, int count) {
    if (count <= 0) return;
    const uint32_t c = t->color, w = c >> 24;
    int i = 0;
    if (!gScalarOnly) {
        // The colour's share c × w is the same for every pixel: one multiply per channel remains.
        const __m128i share = _mm_mullo_epi16(low16(_mm_set1_epi32(int(c))), _mm_set1_epi16(short(w)));
        // The inverse runs from 1 to 256 and pairs with share so that their sum stays within
        // 65280, as in blend16. One share serves both halves because it holds the colour twice.
        const __m128i inverse = _mm_set1_epi16(short(256 - w));
        for (; i + 4 <= count; i += 4) {
            const __m128i d = load4(dst + i);
            const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(low16(d), inverse), share), 8);
            const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(high16(d), inverse), share), 8);
            store4(dst + i, colourOnly(_mm_packus_epi16(lo, hi)));
        }
    }
    for (; i < count; ++i) dst[i] = blendToward(dst[i], c, w);
}

// The same-size writers pair src[i] with dst[i]. Those that fade or tint take their parameters
// from the target's fade_alpha and color, which sgfx32_resolve_blend sets, so those fields must
// not change between resolving and drawing.
void sgfx32_hline2_copy_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cCopyFade>(t, dst, src, count);
}
void sgfx32_hline2_add(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cAdd>(t, dst, src, count);
}
void sgfx32_hline2_add_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cAddFade>(t, dst, src, count);
}
void sgfx32_hline2_mul(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cMul>(t, dst, src, count);
}
void sgfx32_hline2_mul_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cMulFade>(t, dst, src, count);
}
void sgfx32_hline2_screen(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cScreen>(t, dst, src, count);
}
void sgfx32_hline2_screen_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cScreenFade>(t, dst, src, count);
}
void sgfx32_hline2_alpha(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cAlpha>(t, dst, src, count);
}
void sgfx32_hline2_alpha_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cAlphaFade>(t, dst, src, count);
}
void sgfx32_hline2_color_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cColorFade>(t, dst, src, count);
}
void sgfx32_hline2_tint2_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* src, int count) {
    sameSizeSpan<cTint2Fade>(t, dst, src, count);
}
// The scaled writers take x and step in 16.16 fixed point and otherwise use the same operations
// and target fields as the same-size ones.
void sgfx32_hline3_copy_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cCopyFade>(t, dst, row, count, x, step);
}
void sgfx32_hline3_add(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cAdd>(t, dst, row, count, x, step);
}
void sgfx32_hline3_add_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cAddFade>(t, dst, row, count, x, step);
}
void sgfx32_hline3_mul(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cMul>(t, dst, row, count, x, step);
}
void sgfx32_hline3_mul_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cMulFade>(t, dst, row, count, x, step);
}
void sgfx32_hline3_screen(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cScreen>(t, dst, row, count, x, step);
}
void sgfx32_hline3_screen_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cScreenFade>(t, dst, row, count, x, step);
}
void sgfx32_hline3_alpha(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cAlpha>(t, dst, row, count, x, step);
}
void sgfx32_hline3_alpha_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cAlphaFade>(t, dst, row, count, x, step);
}
void sgfx32_hline3_color_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cColorFade>(t, dst, row, count, x, step);
}
void sgfx32_hline3_tint2_fade(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    scaledSpan<cTint2Fade>(t, dst, row, count, x, step);
}

// The target parameter is unused but keeps the signature that the sHLine2 table needs.
void sgfx32_hline2_copy(_SGFX32_SURFACE*, uint32_t* dst, const uint32_t* src, int count) {
    if (count <= 0) return;
    // memcpy is undefined for overlapping ranges. The forward loop has a fixed outcome instead:
    // with src one pixel before dst, the first source pixel is repeated along the span.
    if (gScalarOnly || overlaps(dst, dst + count, src, src + count)) {
        for (int i = 0; i < count; ++i) dst[i] = src[i];  // forward, one pixel at a time
        return;
    }
    std::memcpy(dst, src, size_t(count) * sizeof(uint32_t));  // the C library's widest vector copy
}

// Has a single path for both modes, so neither overlap nor gScalarOnly needs a test: pixels are
// always copied forward one by one.
void sgfx32_hline3_copy(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    if (count <= 0) return;
    int64_t position = x;
    for (int i = 0; i < count; ++i, position += step) dst[i] = row[position >> 16];
}

namespace {

// floor(d × f / 65536) for signed 16-bit d and f read as unsigned 0..65535: mulhi reads f as
// signed, which is 65536 too small when f ≥ 32768; d × 65536 / 65536 = d puts it back.
inline __m128i mulFraction(__m128i d, __m128i f) {
    // The arithmetic shift by 15 makes an all-ones mask exactly when f was read as negative. For d
    // = 100 and f = 49152 (0.75), mulhi sees −16384 and gives −25; adding d back yields 75.
    return _mm_add_epi16(_mm_mulhi_epi16(d, f), _mm_and_si128(d, _mm_srai_epi16(f, 15)));
}

// p00 + (p01 − p00) × fx / 65536 per byte for two pixels, whose pairs are loaded from 'row'.
inline __m128i lerpPairs(__m128i iPairs0, __m128i iPairs1, __m128i fx) {
    // Interleaving puts the two left pixels in the low half and their right neighbours in the high
    // half, so one subtraction gives all eight differences, each within −255..255.
    const __m128i both = _mm_unpacklo_epi32(iPairs0, iPairs1);  // p00 p00' p01 p01'
    const __m128i left = _mm_unpacklo_epi8(both, kZero), right = _mm_unpackhi_epi8(both, kZero);
    return _mm_add_epi16(left, mulFraction(_mm_sub_epi16(right, left), fx));
}

// Reads eight bytes, the pixel at p and the one after it, which is why the column must have a
// right neighbour inside the row.
inline __m128i loadPair(const uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Two pixels at columns j0, j1 (both with a right neighbour inside the row), their horizontal
// fractions already spread over their four 16-bit lanes each.
inline __m128i bilinearTwo(const uint32_t* upper, const uint32_t* lower, int32_t j0, int32_t j1, __m128i fx, __m128i fy) {
    // Each horizontal result is rounded down to a whole number before the vertical step. The
    // one-pixel loop rounds in the same order, and changing either would make the two differ.
    const __m128i top = lerpPairs(loadPair(upper + j0), loadPair(upper + j1), fx);
    const __m128i bottom = lerpPairs(loadPair(lower + j0), loadPair(lower + j1), fx);
    return _mm_add_epi16(top, mulFraction(_mm_sub_epi16(bottom, top), fy));
}

} // namespace

// Bilinear sampling between two source rows, with fy as the 16-bit fraction of the way from upper
// to lower. All four bytes are interpolated, so alpha is kept, unlike in the blending writers. A
// row width of zero or less draws nothing.
void sgfx32_hline4_copy(_SGFX32_SURFACE*, uint32_t* dst, const uint32_t* upper, const uint32_t* lower, int count,
                        int x, int step, int fy, int rowWidth) {
    if (count <= 0 || rowWidth <= 0) return;
    // Holds the fraction to 16 bits, so an fy of 65536 becomes 65535 instead of wrapping to 0 in
    // the vector lanes.
    const int32_t fraction = std::clamp(fy, 0, 0xFFFF);
    int64_t position = x;
    int i = 0;
    const bool apart = !overlaps(dst, dst + count, upper, upper + rowWidth) && !overlaps(dst, dst + count, lower, lower + rowWidth);
    // A non-negative start and step mean no column falls left of the row, so the loop has only the
    // right end to check and can split positions with logical shifts.
    if (!gScalarOnly && apart && step >= 0 && x >= 0 && rowWidth < 32768) {
        // Whole groups of four while the last of them still has its right neighbour in the row.
        const __m128i fy16 = _mm_set1_epi16(short(fraction));
        // Rows below 32768 pixels keep every position below 2^31, so four fit 32-bit lanes.
        __m128i positions = _mm_set_epi32(int32_t(position + 3 * int64_t(step)), int32_t(position + 2 * int64_t(step)),
                                  int32_t(position + step), int32_t(position));
        const __m128i advance = _mm_set1_epi32(int32_t(4 * int64_t(step)));
        const __m128i fractionMask = _mm_set1_epi32(0xFFFF);
        // The 64-bit position decides whether a group runs, so lanes that wrapped in the last
        // advance are never used. With a row of 8 pixels, x = 0 and a step of 0x10000, columns
        // 0..3 pass, but 4..7 fail because column 7 has no right neighbour, and the loop below
        // takes them.
        for (; i + 4 <= count && ((position + 3 * int64_t(step)) >> 16) + 1 < rowWidth; i += 4) {
            __m128i fxLow, fxHigh;
            spreadWeights(_mm_and_si128(positions, fractionMask), fxLow, fxHigh);
            const __m128i columns = _mm_srli_epi32(positions, 16);
            const int32_t j0 = _mm_cvtsi128_si32(columns), j1 = _mm_cvtsi128_si32(_mm_srli_si128(columns, 4));
            const int32_t j2 = _mm_cvtsi128_si32(_mm_srli_si128(columns, 8)), j3 = _mm_cvtsi128_si32(_mm_srli_si128(columns, 12));
            const __m128i lo = bilinearTwo(upper, lower, j0, j1, fxLow, fy16);
            const __m128i hi = bilinearTwo(upper, lower, j2, j3, fxHigh, fy16);
            // Interpolated values stay between their inputs, 0..255, so the saturating pack only
            // narrows them.
            store4(dst + i, _mm_packus_epi16(lo, hi));
            positions = _mm_add_epi32(positions, advance);
            position += 4 * int64_t(step);
        }
    }
    for (; i < count; ++i, position += step) {
        // Columns outside the row are clamped to its ends. At the last column the right neighbour
        // is the column itself, so the difference is 0 and the fraction has no effect.
        const int64_t column = std::clamp<int64_t>(position >> 16, 0, rowWidth - 1);
        const int64_t right = std::min<int64_t>(column + 1, rowWidth - 1);
        const int32_t fx = int32_t(position & 0xFFFF);
        const uint32_t p00 = upper[column], p01 = upper[right], p10 = lower[column], p11 = lower[right];
        uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const int32_t a = int32_t(channel(p00, shift)), b = int32_t(channel(p01, shift));
            const int32_t c = int32_t(channel(p10, shift)), d = int32_t(channel(p11, shift));
            // A difference times a 16-bit fraction is at most 255 × 65535, which fits int32_t.
            // With a = 10, b = 20, c = 30, d = 40, fx = 0x8000 and fraction = 0x4000, top is 15,
            // bottom 35 and the result 15 + 5 = 20.
            const int32_t top = a + (((b - a) * fx) >> 16);
            const int32_t bottom = c + (((d - c) * fx) >> 16);
            out |= uint32_t(top + (((bottom - top) * fraction) >> 16)) << shift;
        }
        dst[i] = out;
    }
}

// The order is a contract with sgfx32_resolve_blend, which returns an index into this table: 0 to
// 9 are pairs of a plain writer and its fading form, 10 is the colour stencil and 11 the tint.
// sHLine3 must keep the same order.
const SGFX32_HLINE2 sHLine2[kSGFX32SpanOperations] = {
    sgfx32_hline2_copy,   sgfx32_hline2_copy_fade,   sgfx32_hline2_add,   sgfx32_hline2_add_fade,
    sgfx32_hline2_mul,    sgfx32_hline2_mul_fade,    sgfx32_hline2_screen, sgfx32_hline2_screen_fade,
    sgfx32_hline2_alpha,  sgfx32_hline2_alpha_fade,  sgfx32_hline2_color_fade, sgfx32_hline2_tint2_fade};
const SGFX32_HLINE3 sHLine3[kSGFX32SpanOperations] = {
    sgfx32_hline3_copy,   sgfx32_hline3_copy_fade,   sgfx32_hline3_add,   sgfx32_hline3_add_fade,
    sgfx32_hline3_mul,    sgfx32_hline3_mul_fade,    sgfx32_hline3_screen, sgfx32_hline3_screen_fade,
    sgfx32_hline3_alpha,  sgfx32_hline3_alpha_fade,  sgfx32_hline3_color_fade, sgfx32_hline3_tint2_fade};

// Picks a solid writer and folds alpha into the colour beforehand, since these writers do not read
// fade_alpha. It overwrites the target's color, so the writer must run before anything else
// changes that field.
SGFX32_HLINE _GetHLine0(_SGFX32_SURFACE* target, int mode, unsigned char alpha, unsigned color) {
    SGFX32_HLINE writer = nullptr;
    const uint32_t a = alpha;
    if (mode == SD_BLEND_SCREEN) {
        // The alpha is ORed in, so it becomes the exact weight only when the caller's color has a
        // zero top byte.
        color |= a << 24;
        writer = sgfx32_hline_screen;
    } else if (mode == SD_BLEND_MUL) {
        // Alpha 255 skips the step because the division by 256 would still alter the colour: a
        // channel of 55 would become 255 − (200 × 255 >> 8) = 56. The lightened word has a zero
        // top byte, which the writer then stores as alpha.
        if (a != 255) {
            uint32_t lightened = 0;
            for (int shift = 0; shift < 24; shift += 8)
                lightened |= (255 - (((255 - channel(color, shift)) * a) >> 8)) << shift;
            color = lightened;
        }
        writer = sgfx32_hline_mul;
    } else if (mode == SD_BLEND_ADD) {
        if (a != 255) {
            uint32_t scaled = 0;
            // Rounds all three channels down, so a faded solid add can differ by one in blue from
            // cAddFade.
            for (int shift = 0; shift < 24; shift += 8) scaled |= ((channel(color, shift) * a) >> 8) << shift;
            color = scaled;
        }
        writer = sgfx32_hline_add;
    } else if (a == 255) {
        writer = sgfx32_hline_copy;
    } else {
        color |= a << 24;
        writer = sgfx32_hline_alpha;
    }
    target->color = color;
    return writer;
}

// Turns mode, alpha and tint into a table index and stores in the target what the chosen writer
// will read. Two calls on one target share these fields, so draw with the first result before
// resolving again.
int sgfx32_resolve_blend(_SGFX32_SURFACE* target, const _SGFX32_SURFACE* source, int mode, unsigned char alpha,
                         unsigned tint) {
    if (mode == SD_BLEND_DEFAULT) {
        // 0x808080 is the tint that changes nothing, 128 being neutral in cTint2Fade, so the
        // cheaper alpha or opaque writers can serve. The comparison covers the whole word, so a
        // nonzero top byte selects the tint.
        if (tint == 0x808080u)
            mode = (source->flags & SGFX32_HAS_ALPHA) ? SD_BLEND_ALPHA : SD_BLEND_OPAQUE;
        else
            mode = SD_BLEND_TINT;
    }
    // A tint always tints by the tint of this call, not by what an earlier call left in color.
    if (mode == SD_BLEND_TINT) target->color = tint;
    if (alpha != 255) {
        target->fade_alpha = alpha;
        // The fade flag is added only after the default mode has been resolved, so an
        // automatically chosen mode fades too. The sum is unsigned because an arbitrary mode value
        // could overflow an int.
        mode = int(unsigned(mode) + SD_BLEND_FADE);
    }
    switch (mode) {
    case SD_BLEND_ADD: return 2;
    case SD_BLEND_MUL: return 4;
    case SD_BLEND_SCREEN: return 6;
    case SD_BLEND_COLOR:
    case SD_BLEND_FADE | SD_BLEND_COLOR:
        // The stencil writer finds its fade in the top byte of color, so faded and unfaded calls
        // share one index. The tint's own top byte is dropped.
        target->color = uint32_t(alpha) << 24 | (tint & 0xFFFFFF);
        return 10;
    case SD_BLEND_TINT:
        // Tinting has only a fading writer, so full strength must be stored explicitly; otherwise
        // the fade_alpha left by an earlier call would apply.
        target->fade_alpha = 255;
        return 11;
    case SD_BLEND_ALPHA: return 8;
    case SD_BLEND_FADE | SD_BLEND_COPY:
    case SD_BLEND_FADE | SD_BLEND_OPAQUE: return 1;
    case SD_BLEND_FADE | SD_BLEND_ADD: return 3;
    case SD_BLEND_FADE | SD_BLEND_MUL: return 5;
    case SD_BLEND_FADE | SD_BLEND_SCREEN: return 7;
    case SD_BLEND_FADE | SD_BLEND_TINT: return 11;
    case SD_BLEND_FADE | SD_BLEND_ALPHA: return 9;
    default: return 0;  // copy, and a faded mode without a fading variant
    }
}

// The source is consulted only for its alpha flag, and only for the default mode with the neutral
// tint. The index is always within the table, because unmatched modes resolve to 0.
SGFX32_HLINE2 _GetHLine2(_SGFX32_SURFACE* target, _SGFX32_SURFACE* source, int mode, unsigned char alpha,
                         unsigned tint) {
    return sHLine2[sgfx32_resolve_blend(target, source, mode, alpha, tint)];
}

void sgfx32_spans_set_scalar_only(bool iScalarOnly) { gScalarOnly = iScalarOnly; }

// Shared reverb pieces: lane damping, the comb pass, OrvFilter and the text helpers.
#include "Orv_CommonLib.h"
#include "StringUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
// Also the index where getNumber writes its terminator. It cuts only longer texts, so that write
// lands inside the caller's text.
constexpr std::size_t kMaxNumberText = 255;
} // namespace

//==== OrvFilter ====

OrvFilter::OrvFilter(float iSampleRate, int32_t iType, float iFrequency, float iQ, float iGainDb)
    : fSampleRate(iSampleRate), fType(iType), fFrequency(iFrequency), fQ(iQ), fGainDb(iGainDb) {
    reset();
}

// Coefficients stay as they are, so a caller can drop the filter's history without paying for
// reset. fLastInput and fLastOutput mirror fX1 and fY1.
void OrvFilter::clearState() {
    fLastInput = fX1 = fX2 = 0.0f;
    fLastOutput = fY1 = fY2 = 0.0f;
}

// Call this after setSampleRate, which only stores the rate. fSampleRate and fQ are divisors here
// and must not be zero.
void OrvFilter::reset() {
    clearState();
    // Types that return early from the switch keep 1 in every coefficient they don't set.
    fA0 = fA1 = fA2 = fB0 = fB1 = fB2 = 1.0f;
    // Radians per sample: 11025 Hz at a rate of 44100 gives pi / 2, so sn is 1 and cs about 0.
    const float w = static_cast<float>(2.0 * 3.141592653589793 * fFrequency / fSampleRate);
    const float sn = std::sin(w);
    const float cs = std::cos(w);
    const float alpha = sn / (2.0f * fQ);
    // Ten to the power gain / 40, the square root of the amplitude gain: 12 dB gives about 1.995,
    // whose square is 3.98. Only the shelves and the peaking type use it.
    const float a = std::exp(fGainDb / 40.0f * 2.3025851f);
    const float beta = std::sqrt(a) * sn / fQ;
    float a0 = 1.0f, a1 = 1.0f, a2 = 1.0f, b0 = 1.0f, b1 = 1.0f, b2 = 1.0f;
    switch (fType) {
        case 1:  // high-pass
            a0 = 1.0f + alpha;
            b0 = (1.0f + cs) / 2.0f, b1 = -(1.0f + cs), b2 = (1.0f + cs) / 2.0f;
            a1 = -2.0f * cs, a2 = 1.0f - alpha;
            break;
        case 2:  // one-pole coefficient only
            // Returns before the normalisation, so a0() hands out this coefficient itself. It is 1
            // at 0 Hz and falls as the frequency rises.
            fA0 = std::exp(-5.2983174f * fFrequency / fSampleRate);
            return;
        case 3:  // low shelf
            a0 = (a + 1.0f) + (a - 1.0f) * cs + beta;
            b0 = a * ((a + 1.0f) - (a - 1.0f) * cs + beta);
            b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * cs);
            b2 = a * ((a + 1.0f) - (a - 1.0f) * cs - beta);
            a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * cs);
            a2 = (a + 1.0f) + (a - 1.0f) * cs - beta;
            break;
        case 4:  // peaking
            // The centre gain is (alpha * a) / (alpha / a) = a * a. At 0 dB, a is 1, both halves
            // match and the signal passes unchanged.
            a0 = 1.0f + alpha / a;
            b0 = 1.0f + alpha * a, b1 = -2.0f * cs, b2 = 1.0f - alpha * a;
            a1 = -2.0f * cs, a2 = 1.0f - alpha / a;
            break;
        case 5:  // band-pass, 0 dB peak
            a0 = 1.0f + alpha;
            b0 = alpha, b1 = 0.0f, b2 = -alpha;
            a1 = -2.0f * cs, a2 = 1.0f - alpha;
            break;
        case 6:  // notch
            a0 = 1.0f + alpha;
            b0 = 1.0f, b1 = -2.0f * cs, b2 = 1.0f;
            a1 = -2.0f * cs, a2 = 1.0f - alpha;
            break;
        case 7:  // high shelf
            a0 = (a + 1.0f) - (a - 1.0f) * cs + beta;
            b0 = a * ((a + 1.0f) + (a - 1.0f) * cs + beta);
            b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cs);
            b2 = a * ((a + 1.0f) + (a - 1.0f) * cs - beta);
            a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cs);
            a2 = (a + 1.0f) - (a - 1.0f) * cs - beta;
            break;
        case 8:  // low-pass
            a0 = 1.0f + alpha;
            b0 = (1.0f - cs) / 2.0f, b1 = 1.0f - cs, b2 = (1.0f - cs) / 2.0f;
            a1 = -2.0f * cs, a2 = 1.0f - alpha;
            break;
        case 9:  // one-pole pair
            fA0 = std::exp(-5.2983174f * fFrequency / fSampleRate);
            // Halfway between fA0 and 1: 0.8 gives 0.9.
            fA1 = (fA0 + 1.0f) / 2.0f;
            return;
        case 10:  // all-pass
            a0 = 1.0f + alpha;
            b0 = 1.0f - alpha, b1 = -2.0f * cs, b2 = 1.0f + alpha;
            a1 = -2.0f * cs, a2 = 1.0f - alpha;
            break;
        default:
            return;
    }
    // Kept undivided; step never reads it, since the other five are scaled to make the output's
    // own weight 1.
    fA0 = a0;
    fA1 = a1 / a0;
    fA2 = a2 / a0;
    fB0 = b0 / a0;
    fB1 = b1 / a0;
    fB2 = b2 / a0;
}

//==== text helpers ====

void float2string2(float iValue, int iDecimals, char* oText, std::size_t iTextSize) {
    if (oText == nullptr || iTextSize == 0) return;
    char format[16];
    // Two decimals give "%.2f". The clamp keeps a minus sign out of the format and the format
    // within its 16 bytes.
    std::snprintf(format, sizeof(format), "%%.%df", std::clamp(iDecimals, 0, 40));
    std::snprintf(oText, iTextSize, format, static_cast<double>(iValue));
}

double getNumber(char* ioText) {
    if (ioText == nullptr) return -1.0;
    if (std::strlen(ioText) > kMaxNumberText) ioText[kMaxNumberText] = '\0';
    return ConvertLeadingTextToDouble(ioText);  // a dot, whatever locale the host has set
}

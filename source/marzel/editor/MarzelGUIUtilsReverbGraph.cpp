// The echo and reverb response picture: a noise table smoothed in five steps (built once), the
// tail curve it textures, echoes as spikes, and the sum drawn as a filled curve with an outline.
#include "MarzelGUIUtils.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kColumns = cSorvelGraphDrawing::kColumns;
constexpr int kNoiseSize = kColumns * cSorvelGraphDrawing::kNoiseRows;
constexpr uint32_t kSeed = 666;
constexpr int kMaxEchoes = 100;
constexpr float kCompression = 0.7f;
// Keeps u / (1 - u) finite whatever an amplitude: valid ones stay below 1 / 0.7 and never reach it.
constexpr float kMaxCompressed = 0.98f;

// Logical positions and sizes are held to the bitmap's coordinate range before truncation.
int toCoordinate(float iValue) {
    const float limit = float(sdBitmap::kMaxPixelCoordinate);
    return int(std::trunc(std::clamp(iValue, -limit, limit)));
}

} // namespace

//==== the noise generator ====

void cSorvelGraphDrawing::cNoiseRandom::seed(uint32_t iSeed) {
    int64_t word = iSeed == 0 ? 1 : int32_t(iSeed);
    fState[0] = uint32_t(word);
    for (int i = 1; i < 31; ++i) {
        // 16807 × word mod (2^31 - 1) without overflow (Schrage)
        const int64_t hi = word / 127773, lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        fState[i] = uint32_t(word);
    }
    fFront = 3;
    fRear = 0;
    for (int i = 0; i < 310; ++i) next();
}

int32_t cSorvelGraphDrawing::cNoiseRandom::next() {
    fState[fFront] += fState[fRear];
    const int32_t result = int32_t(fState[fFront] >> 1);
    fFront = (fFront + 1) % 31;
    fRear = (fRear + 1) % 31;
    return result;
}

//==== tables ====

void cSorvelGraphDrawing::init() {
    fNoise.assign(kNoiseSize, 0.0f);
    fTail.assign(kColumns, 0.0f);
    fResponse.assign(kColumns, 0.0f);
    fRandom.seed(kSeed);
    for (int i = 15; i < kColumns; ++i) fNoise[i] = float(fRandom.next() % 20001) / 20000.0f - 0.5f;
    // Each row is a moving mean of the one above, raised by 1.4, keeping about half of the
    // detail at its start and almost none at its end.
    for (int j = 1; j < kNoiseRows; ++j) {
        const float* above = &fNoise[size_t(j - 1) * kColumns];
        float* row = &fNoise[size_t(j) * kColumns];
        const int window = 5 * j, half = window / 2;
        for (int k = 0; k < half; ++k) row[k] = above[k];
        float sum = 0;
        for (int k = 0; k < window; ++k) sum += above[k];
        for (int k = 0; k <= kColumns - 1 - 2 * half; ++k) {
            const float mean = 1.4f * sum / float(window);
            const float weight = float(kColumns - half - k) * 0.5f / float(kColumns);
            row[half + k] = mean + (above[half + k] - mean) * weight;
            // Counted from the start of the row above in the flat table: may reach into this row.
            sum = sum - above[k] + above[window + k];
        }
    }
}

void cSorvelGraphDrawing::updateReverbData(int iColumns, float iPreDelay, float iTexture, float iDecay, int iVariant) {
    if (!fInitialised) {
        init();
        fInitialised = true;
    }
    const int n = std::min(iColumns, kColumns);
    if (n <= 0) return;
    const int leading = iPreDelay >= 0 ? int(std::trunc(std::min(1.0f, iPreDelay) * 80.0f)) : 0;
    const float r = iTexture >= 0 ? std::min(1.0f, iTexture) * 4.9999f : 0.0f;
    const int row = int(std::trunc(r));
    const float blend = r - float(row);
    const float v = iDecay >= 0.0000001f ? 0.1f / iDecay : 0.1f;
    const int start = kColumns * row + (3 - (iVariant & 3)) * 32 + 45;
    for (int column = 0; column < std::min(leading, n); ++column) fTail[size_t(column)] = 0;
    for (int k = 0; leading + k < n; ++k) {
        float& value = fTail[size_t(leading + k)];
        if (start + kColumns + k >= kNoiseSize) {
            value = 0;  // the lookup would run past the table
            continue;
        }
        const float low = fNoise[size_t(start + k)], high = fNoise[size_t(start + kColumns + k)];
        float c = low + (high - low) * blend;
        if (k <= 9) c = c * float(k) / 10.0f;
        value = float(n - k) / float(n) * (c * 0.34f + 0.9f) / (v * float(k) + 1.0f);
    }
}

//==== the response and its drawing ====

void cSorvelGraphDrawing::addAmplitude(int iColumn, float iAmplitude) {
    const float u = std::min(kCompression * iAmplitude, kMaxCompressed);
    fResponse[size_t(iColumn)] += u / (1.0f - u);
}

void cSorvelGraphDrawing::addTail(int iPosition, int iColumns, float iAmplitude) {
    for (int k = iPosition; k < iColumns; ++k) addAmplitude(k, fTail[size_t(k - iPosition)] * iAmplitude);
}

void cSorvelGraphDrawing::draw(sdBitmap& ioBitmap, float iX, float iY, float iWidth, float iHeight, float iMix,
                               float iSpacing, float iFeedback, float iOddShift, float iPreDelay, float iTexture,
                               float iDecay, int iVariant, uint32_t iFillColor, int iFillAlpha, uint32_t iLineColor,
                               int iLineAlpha) {
    for (const float value :
         {iX, iY, iWidth, iHeight, iMix, iSpacing, iFeedback, iOddShift, iPreDelay, iTexture, iDecay})
        if (!std::isfinite(value)) return;
    if (!fInitialised) {
        init();
        fInitialised = true;
    }
    const float mix = std::clamp(iMix, 0.0f, 1.0f);
    const float feedback = std::clamp(iFeedback, 0.0f, 1.0f);
    const float shift = std::clamp(iOddShift, 0.0f, 1.0f);  // keeps every echo inside the graph

    const float widthLimit = std::min(499.0f, iWidth);
    const int n = int(std::trunc(std::max(widthLimit, 0.0f)));
    const int graphWidth = int(std::trunc(widthLimit - 8.0f));
    updateReverbData(n, iPreDelay * iPreDelay, iTexture, iDecay, iVariant);
    std::fill(fResponse.begin(), fResponse.end(), 0.0f);

    const float t2 = iSpacing * iSpacing;
    const float distance = std::clamp(t2, 0.025f, 1.0f);
    float g = feedback;
    if (t2 < 0.025f) {
        const float e = t2 / 0.025f * feedback;
        g = e + (feedback - e) * feedback;
    }
    const float p = mix > 0.5f ? 1.0f : 2.0f * mix;
    const float r = mix < 0.5f ? 0.9f : 0.9f * (2.0f - 2.0f * mix);

    float index = 0, position = 10;
    for (int i = 0; i < kMaxEchoes && position < float(n); ++i) {
        const int pos = int(std::trunc(position));
        const float frac = position - float(pos);
        if (i == 0) {
            addTail(pos, n, p);
        } else {
            const float m = std::pow(g, i == 1 ? 0.0f : index - 1.0f) * r;
            const float q = (1.0f - p) * m;
            addAmplitude(pos - 1, (1.0f - frac) * q);
            addAmplitude(pos, q);
            addAmplitude(pos + 1, frac * q);
            if (i <= 7) addTail(pos, n, float(8 - i) * m * p * 0.125f);
        }
        const int nextEcho = i + 1;
        index = nextEcho % 2 == 0 ? float(nextEcho) : float(nextEcho) + shift - 0.5f;
        position = index * 1000.0f * 0.16f * distance + 10.0f;
    }
    for (int k = 0; k < n; ++k) fResponse[size_t(k)] = fResponse[size_t(k)] * 1.4285715f / (fResponse[size_t(k)] + 1.0f);

    const int height = toCoordinate(iHeight - 8.0f);
    if (graphWidth <= 0 || height <= 0) return;
    const int left = toCoordinate(iX + 4.0f);
    _SGFX32_SURFACE* const surface = ioBitmap.GetSurface();
    if (!surface) return;
    // The caller's clip is kept in pixels: a round trip through logical units would lose the
    // last pixel of an odd clip at scale 2.
    const int32_t savedClip[4] = {surface->clip_x0, surface->clip_y0, surface->clip_x1, surface->clip_y1};
    ioBitmap.ClipRectUnion(sdRect{left, toCoordinate(iY + 4.0f), graphWidth, height});
    const sdRect box{left, toCoordinate(iY + 3.0f), graphWidth, height + 2};
    const float divisor = -1.0f / float(height);
    ioBitmap.DrawFormula(true, box, 1, divisor, 0, float(height), fResponse.data(), iFillColor, 0,
                         static_cast<unsigned char>(iFillAlpha));
    ioBitmap.DrawFormula(false, box, 1, divisor, 0, float(height), fResponse.data(), iLineColor, 0,
                         static_cast<unsigned char>(iLineAlpha));
    surface->clip_x0 = savedClip[0];
    surface->clip_y0 = savedClip[1];
    surface->clip_x1 = savedClip[2];
    surface->clip_y1 = savedClip[3];
}

// Synthesised test loops for the hit finder: hits of known kind, loudness and onset frame
// (decaying noise bursts, 2 ms square clicks, decaying tones, a pulse that never changes
// sign),
// and a quiet tone that swells into a hit.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace WaveSplicerSignals {

enum class Kind { noise, click, tone, positivePulse };

struct Hit {
    int at;      // onset frame
    float gain;  // peak level
    Kind kind;
};

// iHz sine from iFrom to iTo (exclusive), scaled by iEnvelope(frames since iFrom), added.
template <typename tEnvelope>
void addTone(std::vector<float>& ioBuffer, int iFrom, int iTo, double iHz, int iRate, tEnvelope iEnvelope) {
    for (int n = iFrom; n < iTo && n < static_cast<int>(ioBuffer.size()); ++n)
        ioBuffer[static_cast<size_t>(n)] += iEnvelope(n - iFrom) *
                                            static_cast<float>(std::sin(2.0 * M_PI * iHz * (n - iFrom) / iRate));
}

inline std::vector<float> synthesise(const std::vector<Hit>& iHits, int iFrames, int iRate) {
    std::vector<float> buffer(static_cast<size_t>(iFrames), 0.0f);
    for (const Hit& hit : iHits) {
        std::mt19937 random(static_cast<uint32_t>(hit.at));
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        const double seconds = hit.kind == Kind::click ? 0.002 : hit.kind == Kind::tone ? 0.08 : 0.03;
        const double tau = seconds * iRate;
        const int length = std::min(iFrames - hit.at, static_cast<int>(8 * tau));
        auto envelope = [&](int n) { return hit.gain * static_cast<float>(std::exp(-n / tau)); };
        if (hit.kind == Kind::tone) {
            addTone(buffer, hit.at, hit.at + length, 330.0, iRate, envelope);
            continue;
        }
        if (hit.kind == Kind::click) {  // 2 ms of a square wave at a quarter of the rate: |x| = gain
            for (int n = 0; n < static_cast<int>(tau) && hit.at + n < iFrames; ++n)
                buffer[static_cast<size_t>(hit.at + n)] += (n / 2) % 2 == 0 ? hit.gain : -hit.gain;
            continue;
        }
        for (int n = 0; n < length; ++n) {
            float& sample = buffer[static_cast<size_t>(hit.at + n)];
            if (hit.kind == Kind::positivePulse)
                sample += envelope(n);
            else
                sample += envelope(n) * (n == 0 ? 1.0f : dist(random));  // the onset at full level
        }
    }
    return buffer;
}

// A 2 kHz tone from iStart, quiet (-44 dB) and swelling by a factor e every 40 ms: its onset
// strength stays below the threshold of sensitivity 0, but its loudness-weighted strength
// rises right at the start. A loud noise burst follows at iHitAt.
inline std::vector<float> swell(int iStart, int iHitAt, int iFrames, int iRate) {
    std::vector<float> buffer = synthesise({{iHitAt, 0.8f, Kind::noise}}, iFrames, iRate);
    addTone(buffer, iStart, iHitAt, 2000.0, iRate,
            [&](int n) { return 0.006f * static_cast<float>(std::exp(25.0 * n / iRate)); });
    return buffer;
}

} // namespace WaveSplicerSignals

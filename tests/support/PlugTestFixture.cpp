// Signals, measures and plug set-up of the plug and chain test fixture.
#include "PlugTestFixture.h"

#include <algorithm>
#include <numbers>
#include <random>

namespace PlugTest {

namespace {
// A negative end or one past the signal becomes its size: for 100 frames, -1 and 500 both give
// 100, while 40 stays 40.
int endOf(const std::vector<float>& iSignal, int iEnd) {
    const int size = static_cast<int>(iSignal.size());
    return iEnd < 0 || iEnd > size ? size : iEnd;
}
} // namespace

std::vector<float> Silence(int iFrames) { return std::vector<float>(static_cast<size_t>(iFrames), 0.0f); }

std::vector<float> Impulse(int iFrames, int iAt, float iAmplitude) {
    std::vector<float> signal = Silence(iFrames);
    // A position outside the signal leaves plain silence.
    if (iAt >= 0 && iAt < iFrames) signal[static_cast<size_t>(iAt)] = iAmplitude;
    return signal;
}

std::vector<float> Sine(int iFrames, double iFrequency, double iSampleRate, float iAmplitude, double iPhase) {
    std::vector<float> signal(static_cast<size_t>(iFrames));
    // Radians per frame, as iPhase is in radians. Each sample is computed from its index, so no
    // rounding error builds up along the signal.
    const double w = 2.0 * std::numbers::pi * iFrequency / iSampleRate;
    for (int i = 0; i < iFrames; ++i)
        signal[static_cast<size_t>(i)] = static_cast<float>(iAmplitude * std::sin(w * i + iPhase));
    return signal;
}

std::vector<float> Noise(int iFrames, uint32_t iSeed, float iAmplitude) {
    std::vector<float> signal(static_cast<size_t>(iFrames));
    std::mt19937 generator(iSeed);
    for (float& sample : signal) {
        // Fixed mapping of the 32-bit draw, independent of the library's distributions.
        const double unit = static_cast<double>(generator()) / 4294967295.0;
        // Draw 0 gives -amplitude and the largest draw, 4294967295, gives +amplitude.
        sample = static_cast<float>((unit * 2.0 - 1.0) * iAmplitude);
    }
    return signal;
}

std::vector<float> WithBurst(std::vector<float> iSignal, int iAt, int iLength, float iValue) {
    const int size = static_cast<int>(iSignal.size());
    // Both ends are clamped, so a burst may hang over: at -2 with length 5 only frames 0 to 2 are
    // written.
    for (int i = std::max(iAt, 0); i < std::min(iAt + iLength, size); ++i) iSignal[static_cast<size_t>(i)] = iValue;
    return iSignal;
}

double Rms(const std::vector<float>& iSignal, int iBegin, int iEnd) {
    const int end = endOf(iSignal, iEnd);
    // An empty window gives 0 and avoids a division by zero. iBegin is not clamped, so it must not
    // be negative.
    if (end <= iBegin) return 0.0;
    double sum = 0.0;
    for (int i = iBegin; i < end; ++i) sum += static_cast<double>(iSignal[static_cast<size_t>(i)]) * iSignal[static_cast<size_t>(i)];
    return std::sqrt(sum / (end - iBegin));
}

float Peak(const std::vector<float>& iSignal, int iBegin, int iEnd) {
    const int end = endOf(iSignal, iEnd);
    float peak = 0.0f;
    // std::max keeps the old peak when the new value is NaN, as the comparison is false;
    // FirstNonFinite finds such frames.
    for (int i = iBegin; i < end; ++i) peak = std::max(peak, std::fabs(iSignal[static_cast<size_t>(i)]));
    return peak;
}

double ToneLevel(const std::vector<float>& iSignal, double iFrequency, double iSampleRate, int iBegin, int iEnd) {
    const int end = endOf(iSignal, iEnd);
    const int n = end - iBegin;
    if (n <= 0) return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * iFrequency / iSampleRate);
    double s1 = 0.0, s2 = 0.0;
    for (int i = iBegin; i < end; ++i) {
        const double s = iSignal[static_cast<size_t>(i)] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Squared magnitude at the frequency, from the last two filter states. A sine of amplitude 0.5
    // over 480 frames of whole cycles has magnitude 0.5 * 480 / 2 = 120, and 2 * 120 / 480 gives
    // 0.5 back. Rounding can push the power just below zero, hence the clamp before the root.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / n;
}

int Onset(const std::vector<float>& iSignal, float iThreshold) {
    // The negated comparison makes a NaN frame count as an onset; a plain > would skip it.
    for (size_t i = 0; i < iSignal.size(); ++i)
        if (!(std::fabs(iSignal[i]) <= iThreshold)) return static_cast<int>(i);
    return -1;
}

int FirstNonFinite(const std::vector<float>& iSignal) {
    for (size_t i = 0; i < iSignal.size(); ++i)
        if (!std::isfinite(iSignal[i])) return static_cast<int>(i);
    return -1;
}

// Takes an amplitude, not a power: 0.5 gives about -6.02 dB, and 0 gives minus infinity.
double ToDecibels(double iLevel) { return 20.0 * std::log10(iLevel); }

cAudio Mono(std::vector<float> iSignal) { return cAudio{std::move(iSignal), {}}; }

cAudio Stereo(std::vector<float> iLeft, std::vector<float> iRight) {
    return cAudio{std::move(iLeft), std::move(iRight)};
}

bool IsSilentBatch(const float* iLeft, const float* iRight, int iFrames) {
    // -0.0 passes as silence, NaN does not.
    for (int i = 0; i < iFrames; ++i)
        if (iLeft[i] != 0.0f || iRight[i] != 0.0f) return false;
    return true;
}

pAEPlug MakePlug(const std::string& iName, float iSampleRate, bool iStereo) {
    pAEPlug plug = CreatePlug(iName, nullptr);
    if (!plug) {
        // ADD_FAILURE does not end the test, so the caller gets the null plug and must check it
        // before use.
        ADD_FAILURE() << "no plug named \"" << iName << "\"";
        return plug;
    }
    plug->ResetAudio(iSampleRate, kBatchFrames, iStereo);
    return plug;
}

} // namespace PlugTest

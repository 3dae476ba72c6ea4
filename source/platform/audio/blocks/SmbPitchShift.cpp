/*
 * Shifts the pitch of a mono stream in the frequency domain, one overlapping frame at a time.
 * prepare must come first: it fixes frame length, hop and window, and until then both entry points
 * write silence. process and process2 share stream, which trades each input sample for a delayed
 * output sample and calls frame once per hop. Between frames the state lives in the input FIFO,
 * the accumulator, the last analysis phases and the running synthesis phases; a non-finite value
 * found in a frame clears all of it.
 */
#include "SmbPitchShift.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// The bound is the largest finite double; a NaN fails the comparison, so it counts as not finite
// too.
inline bool isFiniteValue(double iValue) noexcept { return std::fabs(iValue) <= 1.7976931348623157e308; }

// A phase in [-pi, pi), in double, so a running sum keeps its resolution for good.
inline double wrapPhase(double iPhase) noexcept {
    if (iPhase >= -kPi && iPhase < kPi) return iPhase;
    // For example 1.5 pi: floor(2.5 pi / 2 pi) = 1, giving -0.5 pi. NaN and infinity come out as
    // NaN, which frame then detects.
    return iPhase - kTwoPi * std::floor((iPhase + kPi) / kTwoPi);
}

// The target bin of source bin k, or -1 when it lies outside 0 .. half (also for a negative
// or NaN factor): k p in single precision, truncated toward zero.
inline int64_t targetBin(int64_t iBin, float iFactor, int64_t iHalf) noexcept {
    const float t = static_cast<float>(iBin) * iFactor;
    // Tested before the cast, because converting a NaN or an out-of-range float to an integer is
    // undefined.
    if (!(t >= 0.0f && t < static_cast<float>(iHalf + 1))) return -1;
    const auto target = static_cast<int64_t>(t);
    return target <= iHalf ? target : -1;
}

} // namespace

// prepare clears none of these arrays, so the zeros set here are what makes the first hop of
// output silent.
cSmbPitchShift::cSmbPitchShift() {
    std::memset(fInFIFO, 0, sizeof(fInFIFO));
    std::memset(fOutFIFO, 0, sizeof(fOutFIFO));
    std::memset(fWorkspace, 0, sizeof(fWorkspace));
    std::memset(fLastPhase, 0, sizeof(fLastPhase));
    std::memset(fSumPhase, 0, sizeof(fSumPhase));
    std::memset(fOutputAccum, 0, sizeof(fOutputAccum));
    std::memset(fAnaFreq, 0, sizeof(fAnaFreq));
    std::memset(fAnaMagn, 0, sizeof(fAnaMagn));
    std::memset(fSynFreq, 0, sizeof(fSynFreq));
    std::memset(fSynMagn, 0, sizeof(fSynMagn));
    std::memset(fWindow, 0, sizeof(fWindow));
}

void cSmbPitchShift::prepare(long iFrameLength, long iOversampling, float iSampleRate, int& oLatency) {
    // Rounds down to a power of two, as smbFft requires: 1000 becomes 512, and anything below 4
    // becomes 2.
    long n = 2;
    while (n * 2 <= iFrameLength && n * 2 <= kMaxFrameLength) n *= 2;
    // Oversampling above N would make the hop 0, and the FIFO position would then start past the
    // frame's end.
    long o = iOversampling < 1 ? 1 : (iOversampling > n ? n : iOversampling);
    const double rate = std::isfinite(iSampleRate) && iSampleRate > 0.0f ? static_cast<double>(iSampleRate) : 44100.0;
    fOversampling = o;
    fFrameLength = n;
    fHalf = n / 2;
    fStepSize = n / o;
    fFreqPerBin = rate / static_cast<double>(n);
    fExpected = kTwoPi * static_cast<double>(fStepSize) / static_cast<double>(n);
    fLatency = n - fStepSize;
    // A kept position must lie in [N - hop, N), or stream would index before the output FIFO or
    // beyond the frame. With N = 1024 and O = 4 that is 768 .. 1023.
    if (fRover == 0 || fRover < fLatency || fRover >= n) fRover = fLatency;
    for (long k = 0; k < n; ++k) fWindow[k] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(k) / static_cast<double>(n));
    fPrepared = true;
    oLatency = static_cast<int>(n + fStepSize / 2 + 1);
}

void cSmbPitchShift::process(float iPitchFactor, long iCount, const float* iInput, float* iOutput) noexcept {
    stream(eMethod::kVocoder, iPitchFactor, 0.0f, iCount, iInput, iOutput);
}

void cSmbPitchShift::process2(float iPitchFactor, float iPhaseTurns, long iCount, const float* iInput,
                              float* iOutput) noexcept {
    const auto turn = static_cast<float>(2.0 * (static_cast<double>(iPhaseTurns) * kPi));
    stream(eMethod::kMagnitudes, iPitchFactor, turn, iCount, iInput, iOutput);
}

void cSmbPitchShift::setPhaseSumsForTest(float iValue) noexcept {
    for (float& sum : fSumPhase) sum = iValue;
}

void cSmbPitchShift::stream(eMethod iMethod, float iPitchFactor, float iTurn, long iCount, const float* iInput,
                            float* iOutput) noexcept {
    if (iCount <= 0) return;
    if (!fPrepared) {
        for (long i = 0; i < iCount; ++i) iOutput[i] = 0.0f;
        return;
    }
    // The position survives between calls, so iCount need not relate to the hop. The pitch factor
    // takes effect per frame: the call that completes a frame supplies it.
    for (long i = 0; i < iCount; ++i) {
        fInFIFO[fRover] = iInput[i];  // read before the output of the same index is written
        iOutput[i] = fOutFIFO[fRover - fLatency];
        fRover += 1;
        if (fRover >= fFrameLength) {
            fRover = fLatency;
            frame(iMethod, iPitchFactor, iTurn);
        }
    }
}

void cSmbPitchShift::frame(eMethod iMethod, float iPitchFactor, float iTurn) noexcept {
    const int64_t n = fFrameLength;
    const int64_t half = fHalf;
    bool finite = true;

    for (int64_t k = 0; k < n; ++k) {
        fWorkspace[2 * k] = static_cast<float>(static_cast<double>(fInFIFO[k]) * fWindow[k]);
        // The input is real, so the upper half of the spectrum mirrors the lower and only bins 0
        // .. N / 2 are analysed.
        fWorkspace[2 * k + 1] = 0.0f;
    }
    smbFft(fWorkspace, static_cast<long>(n), -1);

    // Analysis.
    for (int64_t k = 0; k <= half; ++k) {
        const double re = fWorkspace[2 * k];
        const double im = fWorkspace[2 * k + 1];
        const double magnitude = 2.0 * std::sqrt(re * re + im * im);
        const double phase = std::atan2(im, re);
        finite = finite && isFiniteValue(magnitude);
        if (iMethod == eMethod::kMagnitudes) {
            fAnaMagn[k] = static_cast<float>(magnitude);
            // Stored by both methods: here it is the phase used for synthesis, in the vocoder the
            // reference for the next frame's phase advance.
            fLastPhase[k] = static_cast<float>(phase);
            continue;
        }
        double temp = phase - static_cast<double>(fLastPhase[k]);
        fLastPhase[k] = static_cast<float>(phase);
        // Bin k's centre frequency advances by k x fExpected per hop; what remains, once wrapped,
        // is the deviation from that centre.
        temp -= static_cast<double>(k) * fExpected;
        const double quotient = temp / kPi;
        int64_t qpd = isFiniteValue(quotient) ? static_cast<int64_t>(quotient) : 0;
        // Rounds an odd count of pi away from zero to an even one, so whole turns are removed and
        // the rest lies within -pi .. pi. With O = 4, k = 3 and a measured advance of -0.5 pi, the
        // difference is -2 pi, qpd is -2 and the deviation 0.
        if (qpd >= 0)
            qpd += qpd & 1;
        else
            qpd -= qpd & 1;
        temp -= kPi * static_cast<double>(qpd);
        // Turns the deviation into a fraction of a bin: with O = 4, 0.25 pi is half a bin.
        temp = static_cast<double>(fOversampling) * temp / kTwoPi;
        temp = static_cast<double>(k) * fFreqPerBin + temp * fFreqPerBin;
        fAnaMagn[k] = static_cast<float>(magnitude);
        fAnaFreq[k] = static_cast<float>(temp);
    }

    // Shift.
    std::memset(fSynMagn, 0, sizeof(float) * static_cast<size_t>(n));
    std::memset(fSynFreq, 0, sizeof(float) * static_cast<size_t>(n));
    for (int64_t k = 0; k <= half; ++k) {
        const int64_t target = targetBin(k, iPitchFactor, half);
        if (target < 0) continue;
        // Several source bins can share a target: at factor 0.5, bins 2 and 3 both land in 1.
        // Their magnitudes add, while the frequency of the last one wins.
        fSynMagn[target] += fAnaMagn[k];
        if (iMethod == eMethod::kVocoder) fSynFreq[target] = fAnaFreq[k] * iPitchFactor;
    }

    // Synthesis.
    for (int64_t k = 0; k <= half; ++k) {
        if (iMethod == eMethod::kMagnitudes) {
            const float phase = fLastPhase[k] + iTurn;
            const double magnitude = fSynMagn[k];
            fWorkspace[2 * k] = static_cast<float>(magnitude * std::cos(static_cast<double>(phase)));
            fWorkspace[2 * k + 1] = static_cast<float>(magnitude * std::sin(static_cast<double>(phase)));
            continue;
        }
        const double magnitude = fSynMagn[k];
        double temp = fSynFreq[k];
        // Runs the analysis backwards, from frequency to phase advance per hop. For a target bin
        // that received nothing, the two terms cancel when O divides N, so its sum stands still.
        temp -= static_cast<double>(k) * fFreqPerBin;
        temp /= fFreqPerBin;
        temp = kTwoPi * temp / static_cast<double>(fOversampling);
        temp += static_cast<double>(k) * fExpected;
        // Wrapped in double before it is stored: a float sum that only grows would lose the
        // resolution of the high bins within a minute.
        const double sum = wrapPhase(static_cast<double>(fSumPhase[k]) + temp);
        fSumPhase[k] = static_cast<float>(sum);
        finite = finite && isFiniteValue(sum);
        const double phase = fSumPhase[k];
        fWorkspace[2 * k] = static_cast<float>(magnitude * std::cos(phase));
        fWorkspace[2 * k + 1] = static_cast<float>(magnitude * std::sin(phase));
    }
    // The bins above N / 2 stay empty instead of mirrored, so the inverse result is complex and
    // only its real part is used below.
    for (int64_t j = n + 2; j < 2 * n; ++j) fWorkspace[j] = 0.0f;
    smbFft(fWorkspace, static_cast<long>(n), 1);

    // Overlap-add.
    const double factor = iMethod == eMethod::kVocoder ? 2.0 : 1.25;
    // smbFft is unscaled and O frames overlap, so dividing by both keeps the level from growing
    // with either.
    const auto scale = static_cast<double>(fOversampling * half);
    for (int64_t k = 0; k < n; ++k) {
        const double sum = static_cast<double>(fOutputAccum[k]) + factor * fWindow[k] * fWorkspace[2 * k] / scale;
        fOutputAccum[k] = static_cast<float>(sum);
        // Tested after narrowing to float, which also catches a sum that fits a double but not a
        // float.
        finite = finite && isFiniteValue(fOutputAccum[k]);
    }
    for (int64_t k = 0; k < fStepSize; ++k) fOutFIFO[k] = fOutputAccum[k];
    // The finished hop must be copied out before this shift overwrites it. Source and destination
    // overlap, hence memmove.
    std::memmove(fOutputAccum, fOutputAccum + fStepSize, sizeof(float) * static_cast<size_t>(n));
    // Keeps the newest N - hop inputs as the start of the next frame; stream has already set the
    // position just behind them.
    for (int64_t k = 0; k < fLatency; ++k) fInFIFO[k] = fInFIFO[k + fStepSize];

    // Runs last, so the output just queued is cleared too and the next hop is silent. A NaN left
    // in a phase sum would otherwise persist in every later vocoder frame.
    if (!finite) clearAfterNonFinite();
}

void cSmbPitchShift::restart() noexcept {
    clearAfterNonFinite();
    if (fPrepared) fRover = fLatency;
}

void cSmbPitchShift::clearAfterNonFinite() noexcept {
    std::memset(fInFIFO, 0, sizeof(fInFIFO));
    std::memset(fOutFIFO, 0, sizeof(fOutFIFO));
    std::memset(fOutputAccum, 0, sizeof(fOutputAccum));
    std::memset(fLastPhase, 0, sizeof(fLastPhase));
    std::memset(fSumPhase, 0, sizeof(fSumPhase));
}

void cSmbPitchShift::smbFft(float* ioBuffer, long iFrameLength, long iSign) noexcept {
    const long twoN = 2 * iFrameLength;
    // Bit reversal.
    for (long i = 2; i < twoN - 2; i += 2) {
        // Indices count floats, two per complex value, so j stays even. For N = 8, i = 2 (value 1)
        // gives j = 8 (value 4).
        long j = 0;
        for (long bit = 2; bit < twoN; bit <<= 1) {
            if ((i & bit) != 0) j++;
            j <<= 1;
        }
        // Swaps each pair once; without the test the second visit would undo the first.
        if (i < j) {
            float* p1 = ioBuffer + i;
            float* p2 = ioBuffer + j;
            float temp = *p1;
            *(p1++) = *p2;
            *(p2++) = temp;
            temp = *p1;
            *p1 = *p2;
            *p2 = temp;
        }
    }
    // Butterflies.
    const auto stages = static_cast<long>(std::log(static_cast<double>(iFrameLength)) / std::log(2.0) + 0.5);
    long le = 2;
    for (long k = 0; k < stages; ++k) {
        le <<= 1;
        const long le2 = le >> 1;
        float ur = 1.0f;
        float ui = 0.0f;
        const auto arg = static_cast<float>(kPi / static_cast<double>(le2 >> 1));
        const auto wr = static_cast<float>(std::cos(static_cast<double>(arg)));
        const auto wi = static_cast<float>(static_cast<double>(iSign) * std::sin(static_cast<double>(arg)));
        for (long j = 0; j < le2; j += 2) {
            float* p1r = ioBuffer + j;
            float* p1i = p1r + 1;
            float* p2r = p1r + le2;
            float* p2i = p2r + 1;
            for (long i = j; i < twoN; i += le) {
                const float tr = *p2r * ur - *p2i * ui;
                const float ti = *p2r * ui + *p2i * ur;
                *p2r = *p1r - tr;
                *p2i = *p1i - ti;
                *p1r += tr;
                *p1i += ti;
                p1r += le;
                p1i += le;
                p2r += le;
                p2i += le;
            }
            // Steps the twiddle factor by one rotation; ur is held back in tr because ui still
            // needs its old value.
            const float tr = ur * wr - ui * wi;
            ui = ur * wi + ui * wr;
            ur = tr;
        }
    }
}

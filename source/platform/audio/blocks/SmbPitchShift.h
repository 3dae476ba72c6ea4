// cSmbPitchShift: a streaming short-time Fourier pitch shifter for one channel. Input is
// collected in a FIFO; every hop samples the last frame is windowed, transformed with the
// class's own complex FFT, its bins moved by the pitch factor, resynthesised and added into
// an overlap-add accumulator whose finished part is the output of the next hop, so the
// path is N samples long. process is the phase vocoder (true bin frequencies from the phase
// advance, coherent phase sums); process2 moves only magnitudes and gives each target bin the
// phase found in that same bin, turned by a fixed offset.
// Threads: one owner; prepare, process and process2 allocate nothing and take no lock (the
// audio thread of the pitch shifter block). The object is large (about 430 KB): embed it in
// a heap object, never on the stack.
#pragma once

#include <cstdint>

class cSmbPitchShift {
public:
    static constexpr int64_t kMaxFrameLength = 8192;

    cSmbPitchShift();

    // Frame length N (a power of two, 2 .. 8192) and oversampling O (1 .. N); hop = N / O.
    // Latency reported as N + hop / 2 + 1. A first prepare puts the FIFO position at N - hop;
    // a later one keeps the FIFOs, phases and accumulator. Values outside the ranges are
    // limited to them (N to the power of two at or below it); a rate that is not finite and
    // positive counts as 44100.
    void prepare(long iFrameLength, long iOversampling, float iSampleRate, int& oLatency);
    // audio thread: the phase-vocoder shift of iCount samples. iInput and iOutput may be the
    // same array. A factor below 0 or NaN moves nothing into the frame (silence); bins whose
    // target lies beyond N / 2 are dropped.
    void process(float iPitchFactor, long iCount, const float* iInput, float* iOutput) noexcept;
    // audio thread: the magnitude-only shift, every target bin turned by iPhaseTurns turns.
    void process2(float iPitchFactor, float iPhaseTurns, long iCount, const float* iInput, float* iOutput) noexcept;
    // audio thread: forgets every sample: FIFOs, phases and accumulator cleared, and the FIFO
    // position where a first prepare puts it.
    void restart() noexcept;

    // In-place complex FFT of n interleaved complex values; sign -1 forward, +1 inverse;
    // unscaled. n a power of two.
    static void smbFft(float* ioBuffer, long iFrameLength, long iSign) noexcept;

    //==== test hooks ====
    void setPhaseSumsForTest(float iValue) noexcept;
    float phaseSumForTest(int iBin) const noexcept { return fSumPhase[iBin]; }
    float analysisMagnitudeForTest(int iBin) const noexcept { return fAnaMagn[iBin]; }
    float synthesisMagnitudeForTest(int iBin) const noexcept { return fSynMagn[iBin]; }
    float synthesisFrequencyForTest(int iBin) const noexcept { return fSynFreq[iBin]; }
    int64_t fifoPositionForTest() const noexcept { return fRover; }

private:
    enum class eMethod { kVocoder, kMagnitudes };
    void stream(eMethod iMethod, float iPitchFactor, float iTurn, long iCount, const float* iInput,
                float* iOutput) noexcept;
    void frame(eMethod iMethod, float iPitchFactor, float iTurn) noexcept;
    // A frame whose magnitudes, phase sums or accumulator are not finite clears all state.
    void clearAfterNonFinite() noexcept;

    float fInFIFO[kMaxFrameLength];
    float fOutFIFO[kMaxFrameLength];
    float fWorkspace[2 * kMaxFrameLength];
    float fLastPhase[kMaxFrameLength / 2 + 1];
    float fSumPhase[kMaxFrameLength / 2 + 1];
    float fOutputAccum[2 * kMaxFrameLength];
    float fAnaFreq[kMaxFrameLength];
    float fAnaMagn[kMaxFrameLength];
    float fSynFreq[kMaxFrameLength];
    float fSynMagn[kMaxFrameLength];
    double fWindow[kMaxFrameLength];  // 0.5 - 0.5 cos(2 pi k / N), tabled by prepare
    int64_t fRover = 0;
    bool fPrepared = false;
    double fFreqPerBin = 44100.0 / 1024.0;
    double fExpected = 0.0;  // 2 pi hop / N
    int64_t fLatency = 0;    // N - hop
    int64_t fStepSize = 0;   // hop
    int64_t fHalf = 0;
    int64_t fFrameLength = 0;
    int64_t fOversampling = 0;
};

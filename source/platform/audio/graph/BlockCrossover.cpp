#include "BlockCrossover.h"

#include "BlockFactory.h"
#include "BlockInputPull.h"
#include "BlockNumbers.h"
#include "DebugUtils.h"
#include "LogUtils.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Block {

namespace {

constexpr const char* kNoStore = "cCrossover: no model store";
constexpr const char* kUnknownFault = "cCrossover: unknown exception while processing";
constexpr int32_t kInPort = 0;
constexpr int32_t kLoPort = kFirstOutputPortId;
constexpr int32_t kHiPort = kFirstOutputPortId + 1;
constexpr float kFreqDefault = 0.5f;
constexpr float kSteepnessDefault = 0.0f;
constexpr float kPairAbove = 0.8f;          // steeper than this: the second-order pair
constexpr float kDenormalGuard = 1e-4f;     // added and taken away again: tiny values become 0
constexpr float kMaxDesignRatio = 0.49f;    // the pair's design frequency stays below Nyquist
// The longest a ring goes on after the input turned silent. The slowest filters (at 20 Hz)
// fall from full scale below the silence level within a quarter of a second; what could be
// left later is only a remainder that the flush's rounding holds standing.
constexpr float kLongestRingSeconds = 2.0f;

// The recursion's flush of values too small for the float format. In the pair's double
// precision its grid is finer, and what it keeps still lies far above the float format's
// smallest numbers.
template <typename T>
inline T flushTiny(T iValue) {
    const T raised = iValue + static_cast<T>(kDenormalGuard);
    return raised - static_cast<T>(kDenormalGuard);
}

template <typename T, size_t tCount>
bool anyAbove(const T (&iState)[tCount], size_t iUsed, float iLevel) {
    for (size_t i = 0; i < iUsed && i < tCount; ++i)
        if (std::fabs(iState[i]) > iLevel) return true;
    return false;
}

// A filter state that is not finite (its input was not) would hold every later output: the
// filter starts again from silence.
template <typename T, size_t tCount>
void restartIfNotFinite(T (&ioState)[tCount]) {
    for (const T value : ioState)
        if (!std::isfinite(value)) {
            std::memset(ioState, 0, sizeof(ioState));
            return;
        }
}

} // namespace

cCrossoverBlock::cCrossoverBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    if (!fArgs.fModel) MARZEL_THROW(std::runtime_error(kNoStore));
    fPortManager->registerPort(&fIn, "in", kInPort, fChannels);
    fPortManager->registerPort(&fOutLo, "lo", kLoPort, fChannels);
    fPortManager->registerPort(&fOutHi, "hi", kHiPort, fChannels);
    fEnableId = initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fFreq, fArgs, "Freq", kFreqDefault);
    initWrapParamAndState(fSteepness, fArgs, "Steepness", kSteepnessDefault);
    fTimeStampId = Model::getOrCreate(fArgs.fModel, "TimeStamp", 0.0f, false);
    fLo.setNumChannels(fChannels);
    fHi.setNumChannels(fChannels);
    addModelListener(fEnableId, 0, this);
}

void cCrossoverBlock::prepare(float iSampleRate) {
    fSampleRate = iSampleRate;
    fLo.setNumChannels(fChannels);
    fHi.setNumChannels(fChannels);
    fLo.fGain = fHi.fGain = 0.0f;
    fLastFreq = -1.0f;
    clearFilterState();
}

void cCrossoverBlock::clearFilterState() noexcept {
    std::memset(fBiquadState, 0, sizeof(fBiquadState));
    std::memset(fOnePole.fState, 0, sizeof(fOnePole.fState));
    fRinging = false;
}

// audio thread: no allocation, no blocking lock, no I/O
void cCrossoverBlock::restart() noexcept {
    clearFilterState();
    fLo.fGain = fHi.fGain = 0.0f;
    fLastBatchTime = -1;
}

void cCrossoverBlock::wakeOutputs(int32_t iBatchTime) {
    for (cConnection* out : {fOutLo, fOutHi}) {
        if (out == nullptr || out->fAwake) continue;
        out->fAwake = true;
        if (out->fTo != nullptr) out->fTo->wakeUp(out->fToPort, iBatchTime);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cCrossoverBlock::process(int32_t iPort, cAudioBatchBuffer& iBuffer) {
    const int32_t t = iBuffer.fBatchTime;
    if (t != fLastBatchTime) {
        fLastBatchTime = t;
        fLo.fBatchTime = fHi.fBatchTime = t;
        if (fEnable > 0.0f) {
            pullInputReported(*fIn, iBuffer, kUnknownFault);
            if (iBuffer.fGain != 0.0f) {
                // The filters hear the input as it sounds, so that what they keep rings out
                // at the level it was heard at.
                normalizeBatchGain(iBuffer);
                fLo.fGain = fHi.fGain = 1.0f;
                processCrossover(iBuffer, fLo, fHi);
            } else if (fRinging) {
                ringOut();
            } else {
                fLo.fGain = fHi.fGain = 0.0f;  // silent, and nothing left ringing
            }
        } else {
            pullInputReported(*fIn, fLo, kUnknownFault);
            fHi.fGain = 0.0f;
        }
    }
    const cAudioBatchBuffer& source = iPort == kLoPort ? fLo : fHi;
    if (source.fGain == 0.0f)
        iBuffer.fGain = 0.0f;
    else
        iBuffer.copyFrom(source);
}

// audio thread: no allocation, no blocking lock, no I/O
void cCrossoverBlock::processCrossover(const cAudioBatchBuffer& iInput, cAudioBatchBuffer& ioLo,
                                       cAudioBatchBuffer& ioHi) {
    followFreq();
    const int32_t channels = iInput.fNumChannels < 2 ? iInput.fNumChannels : 2;
    const float steepness = clampOr(fSteepness, 0.0f, 1.0f, kSteepnessDefault);
    for (int32_t c = 0; c < channels; ++c)
        splitChannel<false>(iInput.fChannels[c], ioLo.fChannels[c], ioHi.fChannels[c], c, steepness);
    fChannelsSplit = channels;
    fRinging = true;
    fRingFrames = 0;
    ioLo.clear(channels);
    ioHi.clear(channels);
}

// audio thread: no allocation, no blocking lock, no I/O
void cCrossoverBlock::followFreq() noexcept {
    const float freq = clampOr(fFreq, 0.0f, 1.0f, kFreqDefault);
    if (freq == fLastFreq) return;
    fLastFreq = freq;
    const float hz = 20.0f * std::exp(6.9077554f * freq);
    const float designHz = fSampleRate > 0.0f && hz > kMaxDesignRatio * fSampleRate ? kMaxDesignRatio * fSampleRate : hz;
    fCoefs.Setup(designHz, fSampleRate);
    const float n = clampOr(hz / fSampleRate, 0.0f, fOnePole.fMaxNormFreq, fOnePole.fMaxNormFreq);
    if (n != fOnePole.fNormFreq) {
        fOnePole.fNormFreq = n;
        fOnePole.fPole = std::exp(-2.0f * static_cast<float>(M_PI) * n);
        fOnePole.fA = 1.0f - fOnePole.fPole;
    }
}

// audio thread: no allocation, no blocking lock, no I/O. With tSilentInput, iIn is not read:
// the input is exact zeros.
template <bool tSilentInput>
void cCrossoverBlock::splitChannel(const float* iIn, float* oLo, float* oHi, int32_t iChannel,
                                   float iSteepness) noexcept {
    if (iSteepness > kPairAbove) {
        const double b0L = fCoefs.fLowB0, b1L = fCoefs.fLowB1, b0H = fCoefs.fHighB0, b1H = fCoefs.fHighB1;
        const double a1 = fCoefs.fA1, a2 = fCoefs.fA2;
        double* st = fBiquadState[iChannel];
        double x1 = st[0], x2 = st[1], yL1 = st[2], yL2 = st[3], yH1 = st[4], yH2 = st[5];
        for (int32_t k = 0; k < kBatchFrames; ++k) {
            const double x = tSilentInput ? 0.0 : iIn[k];
            const double l = flushTiny(b0L * (x + x2) + b1L * x1 - a1 * yL1 - a2 * yL2);
            const double h = flushTiny(b0H * (x + x2) + b1H * x1 - a1 * yH1 - a2 * yH2);
            x2 = x1;
            x1 = x;
            yL2 = yL1;
            yL1 = l;
            yH2 = yH1;
            yH1 = h;
            oLo[k] = static_cast<float>(l);
            oHi[k] = static_cast<float>(-h);
        }
        st[0] = x1, st[1] = x2, st[2] = yL1, st[3] = yL2, st[4] = yH1, st[5] = yH2;
        restartIfNotFinite(fBiquadState[iChannel]);
        fPairPlayed = true;
        return;
    }
    const float s = 4.0f * iSteepness + 1.0f;
    const auto m = static_cast<int32_t>(s);  // 1 to 4 after the clamp
    const int32_t sections = m < 3 ? m : 3;
    const float blend = m > 3 ? 1.0f : s - static_cast<float>(m);
    const float f = fOnePole.fPole, a = fOnePole.fA;
    float* y = fOnePole.fState[iChannel];
    for (int32_t k = 0; k < kBatchFrames; ++k) {
        const float x = tSilentInput ? 0.0f : iIn[k];
        float stage[5];
        stage[0] = x;
        y[0] = flushTiny(y[0] * f + x * a);
        stage[1] = y[0];
        if (m >= 1) stage[2] = y[1] = flushTiny(y[1] * f + y[0] * a);
        if (sections >= 2) stage[3] = y[2] = flushTiny(y[2] * f + y[1] * a);
        if (sections == 3) stage[4] = y[3] = flushTiny(y[3] * f + y[2] * a);
        const float l = flushTiny(stage[sections] + (stage[sections + 1] - stage[sections]) * blend);
        oLo[k] = l;
        oHi[k] = flushTiny(x - l);
    }
    restartIfNotFinite(fOnePole.fState[iChannel]);
    fPairPlayed = false;
    fOnePoleStages = sections + 1;
}

bool cCrossoverBlock::holdsSound() const noexcept {
    for (int32_t c = 0; c < fChannelsSplit; ++c) {
        const bool held = fPairPlayed ? anyAbove(fBiquadState[c], 6, kSilenceLevel)
                                      : anyAbove(fOnePole.fState[c], static_cast<size_t>(fOnePoleStages), kSilenceLevel);
        if (held) return true;
    }
    return false;
}

// audio thread: no allocation, no blocking lock, no I/O
void cCrossoverBlock::ringOut() {
    double pairBefore[2][6];
    float onePoleBefore[2][4];
    std::memcpy(pairBefore, fBiquadState, sizeof(pairBefore));
    std::memcpy(onePoleBefore, fOnePole.fState, sizeof(onePoleBefore));
    followFreq();  // the ring is heard at the crossover as it is now, as sound would be
    const float steepness = clampOr(fSteepness, 0.0f, 1.0f, kSteepnessDefault);
    for (int32_t c = 0; c < fChannelsSplit; ++c)
        splitChannel<true>(nullptr, fLo.fChannels[c], fHi.fChannels[c], c, steepness);
    fLo.clear(fChannelsSplit);
    fHi.clear(fChannelsSplit);
    fLo.fGain = fHi.fGain = 1.0f;
    fRingFrames += kBatchFrames;
    // This batch still plays what is left; the next silent one is silence. The flush's
    // rounding can hold a remainder far below hearing that no longer decays: a batch that
    // changed nothing ends the ring, and so does its longest length.
    const bool standing = std::memcmp(pairBefore, fBiquadState, sizeof(pairBefore)) == 0 &&
                          std::memcmp(onePoleBefore, fOnePole.fState, sizeof(onePoleBefore)) == 0;
    if (!holdsSound() || standing || static_cast<float>(fRingFrames) > kLongestRingSeconds * fSampleRate)
        clearFilterState();
}

// audio thread: no allocation, no blocking lock, no I/O
void cCrossoverBlock::wakeUp(int32_t iPort, int32_t iBatchTime) { wakeOutputs(iBatchTime); }

// audio thread (the engine's flush of the observer handle)
void cCrossoverBlock::objectChanged(int32_t iId, int32_t iUserId) {
    if (iId != fEnableId || !(fEnable > 0.0f)) return;
    wakeOutputs(truncToInt32(fArgs.fModel->getFloat(fTimeStampId)));
    clearFilterState();
}

pBlock createCrossoverBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createCrossoverBlock(const Block::cCreateArguments &)");
    return std::make_shared<cCrossoverBlock>(iArgs);
}

} // namespace Block

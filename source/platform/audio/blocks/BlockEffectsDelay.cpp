// The delay block ("cDelay"): a wet-only echo with feedback, swing, ping-pong weighting
// between the channels, tempo sync and two-pole high- and low-cut filters in the feedback
// paths. Per channel three rings: A carries the even echoes, B the input delayed by the swing
// offset and C the odd echoes built on it.
// Invariant: the rings are sized in prepare only; a change of length empties that ring.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace Block {

namespace {

constexpr int32_t kMaxRingCapacity = 524288;
constexpr double kEndlessTail = 1073741824.0;  // 2^30 frames: a tail this long never ends
constexpr float kFloor = 1e-9f;

float flushTiny(float iValue) noexcept { return std::fabs(iValue) < kFloor ? 0.0f : iValue; }

// The length a ring takes for a raw length in frames (compared with the capacity in double,
// so that a raw length of any size is cut to the capacity).
int ringLength(float iRaw, int iCapacity) noexcept {
    if (!(static_cast<double>(iRaw) < static_cast<double>(iCapacity))) return iCapacity - 1 > 0 ? iCapacity - 1 : 1;
    const int length = static_cast<int>(iRaw);
    return length < 1 ? 1 : length;
}

// A ring of whole samples: read the slot at the position, write it, advance. Emptying costs
// the same for every length: the slots are not touched, but a slot not written since the
// ring was emptied reads as 0 (after an emptying, the first full turn reads nothing but 0).
class cDelayRing {
public:
    // Room for iCapacity slots (at least 1), allocated and touched here; the length is kept
    // within it and the ring is empty.
    void prepare(int iCapacity) {
        fSlots.assign(static_cast<size_t>(iCapacity > 0 ? iCapacity : 1), 0.0f);
        setLength(fLength);
    }
    // audio thread: the length limited to 1 .. capacity, the position at the start, empty.
    void setLength(int iLength) noexcept {
        const int capacity = static_cast<int>(fSlots.size());
        fLength = iLength < 1 ? 1 : (iLength < capacity ? iLength : capacity);
        fPosition = 0;
        empty();
    }
    // audio thread: every slot reads 0 until written again; the position stays.
    void empty() noexcept { fWritten = 0; }
    int getLength() const noexcept { return fLength; }

    // audio thread: the slot at the position.
    float read() const noexcept { return fWritten >= fLength ? fSlots[static_cast<size_t>(fPosition)] : 0.0f; }
    // audio thread: iValue into the slot at the position, which then advances.
    void write(float iValue) noexcept {
        fSlots[static_cast<size_t>(fPosition)] = iValue;
        fPosition = fPosition + 1 < fLength ? fPosition + 1 : 0;
        if (fWritten < fLength) ++fWritten;
    }

private:
    std::vector<float> fSlots = std::vector<float>(1, 0.0f);
    int fLength = 1;
    int fPosition = 0;
    int fWritten = 0;  // slots written since the ring was emptied, at most the length
};

struct cDelayChannel {
    cDelayRing fA, fB, fC;
    float fHiA[2] = {0.0f, 0.0f};
    float fHiB = 0.0f;
    float fHiC[2] = {0.0f, 0.0f};
    float fLoAIn[2] = {0.0f, 0.0f}, fLoAOut[2] = {0.0f, 0.0f};
    float fLoBIn = 0.0f, fLoBOut = 0.0f;
    float fLoCIn[2] = {0.0f, 0.0f}, fLoCOut[2] = {0.0f, 0.0f};
    float fGainA = 0.5f;
    float fGainBC = 0.5f;
    float fGainB = 1.0f;  // F

    void clearFilters() noexcept {
        fHiA[0] = fHiA[1] = fHiB = fHiC[0] = fHiC[1] = 0.0f;
        fLoAIn[0] = fLoAIn[1] = fLoAOut[0] = fLoAOut[1] = 0.0f;
        fLoBIn = fLoBOut = 0.0f;
        fLoCIn[0] = fLoCIn[1] = fLoCOut[0] = fLoCOut[1] = 0.0f;
    }
    void clearRings() noexcept {
        fA.empty();
        fB.empty();
        fC.empty();
    }
};

class cDelayBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cDelayBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): a reset counter change empties
    // the rings at the next batch.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the rings, the filters and the tail count start empty.
    void restart() noexcept override;

private:
    // audio thread: every ring and filter of both channels empty.
    void clearLines() noexcept;
    float delayTime() const noexcept;
    int32_t tailLength() const noexcept;
    void updateLengths(float iTime, float iSwing) noexcept;
    void updateLevels(float iLevel, float iPingPong) noexcept;
    template <bool kHighCut, bool kLowCut>
    void run(cAudioBatchBuffer& ioBuffer, int32_t iChannels) noexcept;

    Model::cFloatWrap fEnable, fTime, fLevel, fSwing, fPingPong, fTempoSync, fFilterHi, fFilterLo;
    Model::cFloatWrap* fHostTempo = nullptr;
    Model::cFloatWrap* fMidiTempo = nullptr;
    Model::cFloatWrap* fUseHostTempo = nullptr;

    cSampleRateGuard fRate;
    cDelayChannel fChannels[2];
    int fCapacity = 1;
    float fCachedTime = -1.0f, fCachedLevel = -1.0f, fCachedSwing = -1.0f, fCachedPingPong = -1.0f;
    float fCachedFilterHi = -1.0f, fCachedFilterLo = -1.0f;
    float fSwingFactor = 0.0f;  // q
    float fFeedback = 0.0f;
    cOnePoleCoeffs fHighCut, fLowCut;
    bool fHighCutOn = false, fLowCutOn = false;
    bool fEndless = false;
    cSilenceTail fTail;
    int32_t fResetCounterId = -1;
    bool fRunning = false;
};

cDelayBlock::cDelayBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fTime, fArgs, "Time", 0.43f);
    initWrapParamAndState(fLevel, fArgs, "Level", 0.67f);
    initWrapParamAndState(fSwing, fArgs, "Swing", 0.5f);
    initWrapParamAndState(fPingPong, fArgs, "PingPong", 0.5f);
    initWrapParamAndState(fTempoSync, fArgs, "TempoSync", 0.0f);
    initWrapParamAndState(fFilterHi, fArgs, "Filter_Hi", 1.0f);
    initWrapParamAndState(fFilterLo, fArgs, "Filter_Lo", 0.0f);
    // The engine owns "HostTempo"; it is created here only for a store without an engine.
    fHostTempo = &addFloatView(Model::getOrCreate(fArgs.fModel, "HostTempo", 120.0f, false));
    fMidiTempo = &addFloatView(Model::getOrCreate(fArgs.fModel, "MidiPlayerTempoRead", 120.0f, false));
    fUseHostTempo = &addFloatView(Model::getOrCreate(fArgs.fModel, "UseHostTempoRead", 0.0f, false));
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
}

void cDelayBlock::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    abcFilter::prepare(rate);
    fCachedTime = fCachedFilterHi = fCachedFilterLo = -1.0f;
    const double capacity = std::ceil(4.0 * static_cast<double>(rate));
    fCapacity = capacity < 1.0 ? 1 : (capacity > kMaxRingCapacity ? kMaxRingCapacity : static_cast<int>(capacity));
    for (cDelayChannel& channel : fChannels) {
        channel.fA.prepare(2 * fCapacity);
        channel.fB.prepare(fCapacity);
        channel.fC.prepare(2 * fCapacity);
        channel.clearFilters();
    }
    fTail.reset();
}

void cDelayBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId == fResetCounterId) fRunning = false;
}

void cDelayBlock::clearLines() noexcept {
    for (cDelayChannel& channel : fChannels) {
        channel.clearRings();
        channel.clearFilters();
    }
}

void cDelayBlock::restart() noexcept {
    abcFilter::restart();
    clearLines();
    fTail.reset();
}

float cDelayBlock::delayTime() const noexcept {
    const float time = sanitize(fTime, 0.0f, 16.0f, 0.43f);
    float t = time * time;
    if (sanitize(fTempoSync, 0.0f, 1.0f, 0.0f) >= 0.5f) {
        float tempo = toIntSafe(*fUseHostTempo, 0) == 1 ? static_cast<float>(*fHostTempo) : static_cast<float>(*fMidiTempo);
        if (!std::isfinite(tempo) || tempo <= 0.0f) tempo = 120.0f;
        t = time * 240.0f / tempo;
    }
    return t > 0.00005f ? t : 0.00005f;
}

int32_t cDelayBlock::tailLength() const noexcept {
    const double t = std::fmax(0.0, std::ceil(static_cast<double>(fCachedTime) * static_cast<double>(fSampleRate)));
    const double swing = std::trunc(t * static_cast<double>(fSwingFactor));
    double tail = swing;
    if (fCachedLevel > 0.0f && fCachedLevel < 0.999f)
        tail += std::trunc(-13.815511 * t / std::log(static_cast<double>(fCachedLevel)));
    return tail < kEndlessTail ? static_cast<int32_t>(tail) : static_cast<int32_t>(kEndlessTail);
}

void cDelayBlock::updateLengths(float iTime, float iSwing) noexcept {
    fCachedTime = iTime;
    fCachedSwing = iSwing;
    fSwingFactor = iSwing * 0.5f + 0.25f;
    // Single precision, as the lengths are defined: a double product lands one sample short
    // for some synchronised times (70 bpm, 0.1875 bar at 44.1 kHz: 56699.99 in double).
    const float raw = fSampleRate * iTime * 2.0f;
    const int lengthA = ringLength(raw, 2 * fCapacity);
    const int lengthB = ringLength(fSwingFactor * raw, fCapacity);
    for (cDelayChannel& channel : fChannels) {
        if (channel.fA.getLength() != lengthA) channel.fA.setLength(lengthA);
        if (channel.fC.getLength() != lengthA) channel.fC.setLength(lengthA);
        if (channel.fB.getLength() != lengthB) channel.fB.setLength(lengthB);
    }
    fCachedLevel = -1.0f;
}

void cDelayBlock::updateLevels(float iLevel, float iPingPong) noexcept {
    fCachedLevel = iLevel;
    fCachedPingPong = iPingPong;
    fChannels[0].fGainA = iPingPong;
    fChannels[0].fGainBC = 1.0f - iPingPong;
    fChannels[1].fGainA = 1.0f - iPingPong;
    fChannels[1].fGainBC = iPingPong;
    if (iLevel > 0.0f) {
        const float level = iLevel > 0.01f ? iLevel : 0.01f;
        fFeedback = level * level;
        const float f = std::pow(fFeedback, fSwingFactor);
        for (cDelayChannel& channel : fChannels) {
            channel.fGainA *= 2.0f / f;
            channel.fGainBC *= 2.0f / f;
            channel.fGainB = f;
        }
    } else {
        fFeedback = iLevel;
        for (cDelayChannel& channel : fChannels) channel.fGainB = 2.0f;
    }
}

template <bool kHighCut, bool kLowCut>
void cDelayBlock::run(cAudioBatchBuffer& ioBuffer, int32_t iChannels) noexcept {
    for (int32_t c = 0; c < iChannels; ++c) {
        cDelayChannel& ch = fChannels[c];
        float* samples = ioBuffer.channel(c);
        for (int32_t i = 0; i < kBatchFrames; ++i) {
            float w = ch.fA.read();
            const float x = samples[i];
            if constexpr (kHighCut) w = fHighCut.lowPass(fHighCut.lowPass(w, ch.fHiA[0]), ch.fHiA[1]);
            if constexpr (kLowCut)
                w = fLowCut.highPass(fLowCut.highPass(w, ch.fLoAIn[0], ch.fLoAOut[0]), ch.fLoAIn[1], ch.fLoAOut[1]);
            w = flushTiny(w * fFeedback);
            ch.fB.write(x);
            const float b = ch.fB.read();
            float g = ch.fC.read();
            float in = flushTiny(ch.fGainB * b);
            if constexpr (kHighCut) {
                in = fHighCut.lowPass(in, ch.fHiB);
                g = fHighCut.lowPass(fHighCut.lowPass(g, ch.fHiC[0]), ch.fHiC[1]);
            }
            if constexpr (kLowCut) {
                in = fLowCut.highPass(in, ch.fLoBIn, ch.fLoBOut);
                g = fLowCut.highPass(fLowCut.highPass(g, ch.fLoCIn[0], ch.fLoCOut[0]), ch.fLoCIn[1], ch.fLoCOut[1]);
            }
            const float h = flushTiny(g * fFeedback);
            ch.fA.write(w + x);
            ch.fC.write(h + in);
            samples[i] = ch.fGainA * w + ch.fGainBC * (in + h);
        }
    }
}

void cDelayBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (sanitize(fEnable, 0.0f, 1.0f, 0.0f) < 0.5f) {
        fRunning = false;
        return;
    }
    if (!fRunning) {
        clearLines();
        fRunning = true;
    }
    // With an endless tail (Level 0.999 or more) the count starts anew every silent batch.
    const bool silent = ioBuffer.fGain == 0.0f;
    if (silent && (fEndless || fCachedLevel >= 0.999f)) fTail.reset();
    if (!fTail.process(ioBuffer, [this] {
            const int32_t tail = tailLength();
            fEndless = tail >= static_cast<int32_t>(kEndlessTail);
            return tail;
        }))
        return;
    // The rings mix batches of different gains: work on true samples.
    normalizeBatchGain(ioBuffer);
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) return;

    const float time = delayTime();
    const float swing = sanitize(fSwing, 0.0f, 1.0f, 0.5f);
    const float level = sanitize(fLevel, 0.0f, 1.0f, 0.67f);
    // A tail counted with another time or level is counted again from here with these.
    if (silent && (time != fCachedTime || swing != fCachedSwing || level != fCachedLevel)) fTail.reset();
    if (time != fCachedTime || swing != fCachedSwing) updateLengths(time, swing);
    const float pingPong = sanitize(fPingPong, 0.0f, 1.0f, 0.5f);
    if (level != fCachedLevel || pingPong != fCachedPingPong) updateLevels(level, pingPong);
    const float filterHi = sanitize(fFilterHi, 0.0f, 1.0f, 1.0f);
    if (filterHi != fCachedFilterHi) {
        fCachedFilterHi = filterHi;
        fHighCutOn = filterHi < 1.0f;
        if (fHighCutOn) fHighCut.setCutoff(cutoffFromParam(filterHi, fSampleRate));
    }
    const float filterLo = sanitize(fFilterLo, 0.0f, 1.0f, 0.0f);
    if (filterLo != fCachedFilterLo) {
        fCachedFilterLo = filterLo;
        fLowCutOn = filterLo > 0.0f;
        if (fLowCutOn) fLowCut.setCutoff(cutoffFromParam(filterLo, fSampleRate));
    }

    if (fHighCutOn && fLowCutOn)
        run<true, true>(ioBuffer, channels);
    else if (fHighCutOn)
        run<true, false>(ioBuffer, channels);
    else if (fLowCutOn)
        run<false, true>(ioBuffer, channels);
    else
        run<false, false>(ioBuffer, channels);

    // A non-finite input would circulate in the feedback for ever: empty the rings and
    // answer zeros for this batch (gain 1, so the consumer keeps pulling).
    if (!batchIsFinite(ioBuffer, channels)) {
        clearLines();
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
}

} // namespace

pBlock createDelayBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cDelayBlock>(iArgs, "Block::pBlock Block::createDelayBlock(const Block::cCreateArguments &)");
}

} // namespace Block

// The delay block ("cDelay"): a wet-only echo with feedback, swing, ping-pong weighting
// between the channels, tempo sync and two-pole high- and low-cut filters in the feedback
// paths. Per channel three rings: A carries the even echoes, B the input delayed by the swing
// offset and C the odd echoes built on it.
// Invariant: the rings are sized in prepare only; a change of length empties that ring.
// Its ring ends when its lines hold no more earlier sound: a silent input is run through the
// rings while what they and the filters hold still changes and stands above what the filters'
// rounding can keep flickering (the silence level without filters).
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Block {

namespace {

constexpr int32_t kMaxRingCapacity = 524288;
constexpr int32_t kNothingHeld = 1 << 30;  // frames: longer than any ring
constexpr float kEndlessLevel = 0.999f;    // from this level on the echoes never stop
constexpr float kFloor = 1e-9f;
// The level up to which a remainder that the filters' rounding keeps flickering ends the ring,
// in remainders of one filter: a cascade of two holds two, and a ring's input adds what the
// other path brings. It bounds only what flickers: fed back through the high cut, a remainder
// can stand constant far above it, and ends the ring because it no longer changes.
constexpr float kRemainderMargin = 4.0f;

float flushTiny(float iValue) noexcept { return std::fabs(iValue) < kFloor ? 0.0f : iValue; }

// Frames since, one batch later.
int32_t later(int32_t iFrames) noexcept {
    return iFrames < kNothingHeld - kBatchFrames ? iFrames + kBatchFrames : kNothingHeld;
}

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
    // The filter memory in use, for the ring's watch.
    void addStates(cRingWatch& ioWatch, bool iHighCut, bool iLowCut) const noexcept {
        if (iHighCut)
            for (float state : {fHiA[0], fHiA[1], fHiB, fHiC[0], fHiC[1]}) ioWatch.add(state);
        if (iLowCut)
            for (float state : {fLoAIn[0], fLoAIn[1], fLoAOut[0], fLoAOut[1], fLoBIn, fLoBOut, fLoCIn[0], fLoCIn[1],
                                fLoCOut[0], fLoCOut[1]})
                ioWatch.add(state);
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
    // audio thread: the rings and the filters start empty, holding nothing of earlier sound.
    void restart() noexcept override;

private:
    // audio thread: every ring and filter of both channels empty.
    void clearLines() noexcept;
    float delayTime() const noexcept;
    // audio thread: whether the lines still hold earlier sound, asked for a silent batch.
    bool holdsSound() const noexcept;
    // audio thread: whether what rings A and C and the filters held in this silent batch is
    // earlier sound (asked once per silent batch, after the run).
    bool linesRing() noexcept;
    void updateLengths(float iTime, float iSwing) noexcept;
    void updateLevels(float iLevel, float iPingPong) noexcept;
    template <bool kHighCut, bool kLowCut, bool kWatch>
    void run(cAudioBatchBuffer& ioBuffer, int32_t iChannels) noexcept;
    template <bool kWatch>
    void runFiltered(cAudioBatchBuffer& ioBuffer, int32_t iChannels) noexcept;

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
    // What the lines hold, in frames since they last held earlier sound: ring B holds the
    // input, rings A and C what the feedback and the filters make of it (watched while the
    // input is silent, as linesRing tells). A ring holds nothing once its length has passed.
    int32_t fQuietB = kNothingHeld;
    int32_t fQuietAC = kNothingHeld;
    cRingWatch fWatch;       // what rings A and C and the filters hold
    cRingWatch fLoopOut;     // what the output takes from the feedback: gA w + gBC H
    cRingWatch fDelayedOut;  // and from ring B through its filters: gBC I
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
    fQuietB = fQuietAC = kNothingHeld;
}

void cDelayBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId == fResetCounterId) fRunning = false;
}

void cDelayBlock::clearLines() noexcept {
    for (cDelayChannel& channel : fChannels) {
        channel.clearRings();
        channel.clearFilters();
    }
    fQuietB = fQuietAC = kNothingHeld;
}

void cDelayBlock::restart() noexcept {
    abcFilter::restart();
    clearLines();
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

bool cDelayBlock::holdsSound() const noexcept {
    // At the endless levels a ring never ends, whatever it holds.
    if (fCachedLevel >= kEndlessLevel) return true;
    // Both channels' rings have the same lengths. At any level, any swing: what is left in A
    // or C is heard when the level rises, and B's echo comes through C.
    return fQuietB < fChannels[0].fB.getLength() || fQuietAC < fChannels[0].fA.getLength();
}

bool cDelayBlock::linesRing() noexcept {
    // The rounding of the filters holds a remainder against their decay (a state stops moving
    // once a step's decay rounds away). Fed back, it is rounded anew on every pass and flickers
    // across the lines' floor, so it changes from batch to batch although it no longer decays:
    // in the lines and what the output takes from the feedback it is not earlier sound up to
    // what the rounding can hold. Ring B's filters hear no feedback: a silent ring B leaves
    // their remainder constant, and a constant remainder is not earlier sound either.
    float remainder = 0.0f;
    if (fHighCutOn) remainder += kRemainderMargin * fHighCut.roundingRemainder();
    if (fLowCutOn) remainder += kRemainderMargin * fLowCut.roundingRemainder();
    float loopGain = 0.0f;
    for (const cDelayChannel& channel : fChannels)
        loopGain = std::max(loopGain, (std::fabs(channel.fGainA) + std::fabs(channel.fGainBC)) * std::fabs(fFeedback));
    // Each asked, so that each starts the next batch afresh.
    const bool held = fWatch.rings(std::max(kSilenceLevel, remainder));
    const bool loopOut = fLoopOut.rings(std::max(kSilenceLevel, remainder * loopGain));
    const bool delayedOut = fDelayedOut.rings();
    return held || loopOut || delayedOut;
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
    if (fChannels[0].fA.getLength() != lengthA) fQuietAC = kNothingHeld;
    if (fChannels[0].fB.getLength() != lengthB) fQuietB = kNothingHeld;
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

// kWatch: what goes into rings A and C and out is added to the ring's watch.
template <bool kHighCut, bool kLowCut, bool kWatch>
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
            const float out = ch.fGainA * w + ch.fGainBC * (in + h);
            samples[i] = out;
            if constexpr (kWatch) {
                fWatch.add(std::fabs(w + x) + std::fabs(h + in));
                fLoopOut.add(ch.fGainA * w + ch.fGainBC * h);
                fDelayedOut.add(ch.fGainBC * in);
            }
        }
    }
}

template <bool kWatch>
void cDelayBlock::runFiltered(cAudioBatchBuffer& ioBuffer, int32_t iChannels) noexcept {
    if (fHighCutOn && fLowCutOn)
        run<true, true, kWatch>(ioBuffer, iChannels);
    else if (fHighCutOn)
        run<true, false, kWatch>(ioBuffer, iChannels);
    else if (fLowCutOn)
        run<false, true, kWatch>(ioBuffer, iChannels);
    else
        run<false, false, kWatch>(ioBuffer, iChannels);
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
    // A silent batch rings out what the lines hold, from zeros at gain 1; once they hold
    // nothing more it stays silent.
    const bool silent = ioBuffer.fGain == 0.0f;
    if (silent) {
        if (!holdsSound()) return;
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
    // The rings mix batches of different gains: work on true samples.
    normalizeBatchGain(ioBuffer);
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) return;

    const float time = delayTime();
    const float swing = sanitize(fSwing, 0.0f, 1.0f, 0.5f);
    const float level = sanitize(fLevel, 0.0f, 1.0f, 0.67f);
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

    if (silent) {
        runFiltered<true>(ioBuffer, channels);
        for (int32_t c = 0; c < channels; ++c) fChannels[c].addStates(fWatch, fHighCutOn, fLowCutOn);
        fQuietAC = linesRing() ? 0 : later(fQuietAC);
        fQuietB = later(fQuietB);
    } else {
        runFiltered<false>(ioBuffer, channels);
        fQuietB = fQuietAC = 0;
    }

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

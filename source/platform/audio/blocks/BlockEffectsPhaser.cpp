// The phaser block ("cPhaser"): per channel a chain of up to 104 identical first-order
// all-pass sections with feedback around the chain, their common coefficient swept by an
// LFO, mixed with the dry signal by an equal-power law. The section count is the nominal
// stage count scaled by the sample rate; the two channels run their LFOs with a phase
// offset (stereo mode) or share one. The rate runs freely or locks to the host bar position.
#include "BarSync.h"
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "LFO.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace Block {

namespace {

// Sizes the per-channel state arrays, so the section count has to be capped to it before it
// indexes them.
constexpr int32_t kMaxSections = 104;

// Parameters are read once per batch and derived values are recomputed only when their cached
// source changes. The blocks in processAudio depend on their order, because an earlier one can
// invalidate the cache that a later one tests.
class cPhaserBlock final : public abcFilter {
public:
    explicit cPhaserBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void resetSmoothing() override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread: the sections and the feedback forget their input; the chain, its sweep
    // and the ramps start again with the next sound, as after a prepare.
    void restart() noexcept override;

private:
    // One channel's LFO, sweep and chain memory. fX1 and fY1 hold each section's previous input
    // and output, and fFeedback holds the last section's output from the previous sample.
    // fLastSweep starts at -1, which a sweep clamped to 0 or more cannot equal, so the first
    // sample computes the coefficient.
    struct cChannel {
        cLFO fLFO;
        float fSweepState = 0.0f;
        float fLastSweep = -1.0f;
        float fCoefficient = 1.0f;
        float fFeedback = 0.0f;
        float fX1[kMaxSections] = {};
        float fY1[kMaxSections] = {};
    };

    // Offset of the second channel in LFO cycles: a quarter for shapes 0, 1, 2 and 5, half a cycle
    // for the others. It depends on fShapeIndex, so the phases must be set again after a shape
    // change.
    float stereoOffset() const noexcept {
        return fShapeIndex == 0 || fShapeIndex == 1 || fShapeIndex == 2 || fShapeIndex == 5 ? 0.25f : 0.5f;
    }
    void setPhases(float iBasePhase) noexcept;
    // audio thread, once per silent batch: whether the sections or the feedback still ring
    // with earlier input (the inputs of the later sections are the outputs of the earlier ones).
    bool chainRings() noexcept;

    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fStages;
    Model::cFloatWrap fPhase;
    Model::cFloatWrap fFeedbackParam;
    Model::cFloatWrap fXModFeedback;
    Model::cFloatWrap fModShape;
    Model::cFloatWrap fModShapeInvert;
    Model::cFloatWrap fModRate;
    Model::cFloatWrap fModDepth;
    Model::cFloatWrap fModStereo;
    Model::cFloatWrap fTempoSync;
    Model::cFloatWrap fLevel;
    Model::cFloatWrap fXModLevel;
    Model::cFloatWrap* fXMod = nullptr;  // owned by the base

    // With fStereo off only the first channel's LFO ticks, and its sweep drives both channels.
    cChannel fChannels[2];
    cOnePoleCoeffs fSweepSmoothing;
    cSteppedRamp fLevelRamp;
    cSteppedRamp fFeedbackRamp;
    cBarSync fBarSync;
    cLFOShapeChoice fShapeChoice;

    // Values seen by the last batch that changed them. Resetting one to -1 asks for its terms to
    // be derived again; new stages also reset the phase cache, and a new shape resets the stereo
    // and frequency caches.
    float fCachedStages = -1.0f;
    float fCachedPhase = -1.0f;
    float fCachedShape = -1.0f;
    float fCachedInvert = -1.0f;
    float fCachedFrequency = -1.0f;
    float fCachedDepth = -1.0f;
    float fCachedStereo = -1.0f;
    // The nominal count scales the phase term, while fSections is the number of sections actually
    // run at the current sample rate.
    uint32_t fStageCount = 0;
    int32_t fSections = -1;  // -1: not set
    float fPhaseTerm = 0.01f;
    float fDepthTerm = 0.0f;
    int32_t fShapeIndex = -1;
    bool fStereo = false;
    float fDry = 0.0f;
    float fWet = 0.0f;
    cSilenceTail fTail;
    cRingWatch fChainRings;
    // False makes the next enabled batch take the start path in processAudio.
    bool fEnabled = false;
};

cPhaserBlock::cPhaserBlock(const cCreateArguments& iArgs) : abcFilter(iArgs), fBarSync(iArgs.fModel) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fStages, fArgs, "Stages", 20.0f);
    initWrapParamAndState(fPhase, fArgs, "Phase", 0.33f);
    initWrapParamAndState(fFeedbackParam, fArgs, "Feedback", 0.75f);
    initWrapParamAndState(fXModFeedback, fArgs, "XMod2Feedback", 0.0f);
    initWrapParamAndState(fModShape, fArgs, "ModShape", 0.0f);
    initWrapParamAndState(fModShapeInvert, fArgs, "ModShapeInvert", 0.0f);
    initWrapParamAndState(fModRate, fArgs, "ModRate", 0.5f);
    initWrapParamAndState(fModDepth, fArgs, "ModDepth", 0.7f);
    initWrapParamAndState(fModStereo, fArgs, "ModStereo", 1.0f);
    initWrapParamAndState(fTempoSync, fArgs, "TempoSync", 0.0f);
    initWrapParamAndState(fLevel, fArgs, "Level", 1.0f);
    initWrapParamAndState(fXModLevel, fArgs, "XMod2Level", 0.0f);
    fXMod = &addFloatView(Model::getOrCreate(fArgs.fModel, kXModName, 0.0f, false));
}

void cPhaserBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    const float sr = fSampleRate;
    // The section count and the LFO increments both depend on the sample rate, so the next batch
    // has to derive them again even with unchanged parameters.
    fCachedFrequency = -1.0f;
    fCachedStages = -1.0f;
    fSweepSmoothing.setCutoff(0.001f * (44100.0f / sr));
    for (cChannel& channel : fChannels) {
        channel.fLFO.setSampleRate(sr);
        channel.fSweepState = 0.0f;
    }
    // The ramps advance once per batch, so 0.1 s and 0.05 s are converted to batch counts here.
    fLevelRamp.fStepsPerChange = static_cast<int32_t>(0.1f * sr / static_cast<float>(kBatchFrames));
    fLevelRamp.fMaxStep = 0.01f * (44100.0f / sr);
    fFeedbackRamp.fStepsPerChange = static_cast<int32_t>(0.05f * sr / static_cast<float>(kBatchFrames));
    fFeedbackRamp.fMaxStep = 0.05f * (44100.0f / sr);
    fBarSync.setSampleRate(sr);
}

void cPhaserBlock::resetSmoothing() {
    // A reset while disabled can be skipped because the start path calls this again after setting
    // fEnabled.
    if (!fEnabled) return;
    fLevelRamp.reset();
    fFeedbackRamp.reset();
}

void cPhaserBlock::restart() noexcept {
    abcFilter::restart();
    fEnabled = false;  // the next batch takes the start path: sections, phases, ramps
    for (cChannel& channel : fChannels) {
        // The start path resets counts and ramps but does not clear these arrays, so old sound has
        // to be removed here.
        std::fill(std::begin(channel.fX1), std::end(channel.fX1), 0.0f);
        std::fill(std::begin(channel.fY1), std::end(channel.fY1), 0.0f);
        channel.fFeedback = channel.fSweepState = 0.0f;
    }
    fCachedShape = -1.0f;
    fTail.reset();
}

bool cPhaserBlock::chainRings() noexcept {
    for (const cChannel& channel : fChannels) {
        fChainRings.add(channel.fFeedback);
        fChainRings.add(channel.fX1[0]);
        // Before the first count is set fSections is -1 and the loop adds nothing.
        for (int32_t i = 0; i < fSections && i < kMaxSections; ++i) fChainRings.add(channel.fY1[i]);
    }
    return fChainRings.rings();
}

// Uses fStereo and fShapeIndex as they stand, so both must be current. In stereo with a quarter
// offset, a base of 0.5 puts the channels at 0.5 and 0.75.
void cPhaserBlock::setPhases(float iBasePhase) noexcept {
    for (int32_t k = 0; k < 2; ++k)
        fChannels[k].fLFO.fPhase = cLFO::wrapPhase(fStereo ? iBasePhase + static_cast<float>(k) * stereoOffset() : iBasePhase);
}

void cPhaserBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    // A disabled block leaves the batch untouched, so the dry signal passes at full level.
    if (!(sanitize(fEnable, 0.0f, 1.0f, 0.0f) >= 0.5f)) {
        fEnabled = false;
        return;
    }
    if (!fEnabled) {
        fEnabled = true;
        fCachedStages = -1.0f;
        fCachedStereo = -1.0f;
        fSections = -1;
        resetSmoothing();
    }
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) return;

    const float phase = sanitize(fPhase, 0.0f, 1.0f, 0.33f);
    // A false result ends the batch here. The tail length uses the section count of the preceding
    // batch, as the count is updated further down: phase 0.33 with 20 sections gives 6.6 + 0.99,
    // truncated to 7.
    if (!fTail.process(
            ioBuffer,
            [&] { return fSections >= 1 ? static_cast<int32_t>(phase * static_cast<float>(fSections) + 0.99f) : 0; },
            [this] { return chainRings(); }))
        return;
    // The chain keeps what it heard at the level it sounded: a lazy gain is applied first.
    normalizeBatchGain(ioBuffer);

    // A non-finite sample must not stay in the chain for good.
    for (cChannel& channel : fChannels) {
        // All slots are checked, not just the active ones, because the start path can bring idle
        // slots back into use without overwriting them. One bad value clears the whole channel, as
        // the feedback would spread it.
        bool finite = std::isfinite(channel.fFeedback);
        for (int32_t i = 0; i < kMaxSections && finite; ++i)
            finite = std::isfinite(channel.fX1[i]) && std::isfinite(channel.fY1[i]);
        if (!finite) {
            channel.fFeedback = 0.0f;
            std::fill(std::begin(channel.fX1), std::end(channel.fX1), 0.0f);
            std::fill(std::begin(channel.fY1), std::end(channel.fY1), 0.0f);
        }
    }

    const float x = sanitize(*fXMod, -1.0f, 1.0f, 0.0f);

    // Stages: the rounded count, unsigned as it stands (a negative count gives the most).
    float stages = fStages;
    // NaN compares unequal to itself and would rebuild the chain in every batch.
    if (std::isnan(stages)) stages = 20.0f;
    if (stages != fCachedStages) {
        fCachedStages = stages;
        fStageCount = static_cast<uint32_t>(toIntSafe(stages + 0.5f, 20));
        // Scaling by the sample rate keeps the sweep in a similar frequency range: 20 stages give
        // 20 sections at 44100 Hz and 44 at 96000 Hz. The cap is tested in float, before a
        // conversion that could overflow int32_t.
        const float wanted = fSampleRate / 44110.0f * static_cast<float>(fStageCount) + 0.5f;
        int32_t m = wanted >= static_cast<float>(kMaxSections) ? kMaxSections : static_cast<int32_t>(wanted);
        if (m == 0) m = 1;
        // Added sections copy the state of the last active one, which avoids the jump of starting
        // them from zero. After a start fSections is -1, so the count is simply set.
        if (fSections >= 0 && m > fSections) {
            for (cChannel& channel : fChannels) {
                int32_t from = fSections;
                if (from == 0) {
                    channel.fX1[0] = channel.fY1[0] = 0.0f;
                    channel.fFeedback = 0.0f;
                    from = 1;
                }
                for (int32_t i = from; i < m; ++i) {
                    channel.fX1[i] = channel.fX1[i - 1];
                    channel.fY1[i] = channel.fY1[i - 1];
                }
            }
            fSections = m;
            fCachedShape = -1.0f;
        } else {
            fSections = m;
        }
        // The phase term divides by the stage count and must follow it.
        fCachedPhase = -1.0f;
    }

    if (phase != fCachedPhase) {
        fCachedPhase = phase;
        const uint32_t n = fStageCount == 0 ? 1u : fStageCount;
        // Phase 0.33 with 20 stages gives 0.528. A count of 0 is taken as 1 to avoid dividing by
        // zero.
        fPhaseTerm = phase * 32.0f / static_cast<float>(n);
        if (!(fPhaseTerm >= 0.01f)) fPhaseTerm = 0.01f;
    }

    float feedback =
        applyXMod(sanitize(fFeedbackParam, 0.0f, 1.0f, 0.75f), sanitize(fXModFeedback, 0.0f, 1.0f, 0.0f), x);
    // All-pass sections do not change the level, so the feedback factor must stay below 1 for the
    // loop to decay.
    if (feedback > 0.97f) feedback = 0.97f;
    if (feedback < 0.01f) feedback = 0.01f;
    const float fb = fFeedbackRamp.next(feedback);

    const float shape = std::isnan(static_cast<float>(fModShape)) ? -1.0f : static_cast<float>(fModShape);
    const float invert = sanitize(fModShapeInvert, 0.0f, 1.0f, 0.0f);
    if (shape != fCachedShape || invert != fCachedInvert) {
        fCachedShape = shape;
        fCachedInvert = invert;
        fShapeChoice.invalidate();
        fShapeIndex = fShapeChoice.update(fChannels[0].fLFO, shape, invert, 8, &cLFO::SampleNHold);
        fChannels[1].fLFO.fShape = fChannels[0].fLFO.fShape;
        fChannels[1].fSweepState = 0.0f;
        // The phase offset and the halved LFO rate both depend on the shape, so the stereo and
        // frequency blocks below must run again.
        fCachedStereo = -1.0f;
        fCachedFrequency = -1.0f;
    }

    const float depth = sanitize(fModDepth, 0.0f, 1.0f, 0.7f);
    if (depth != fCachedDepth) {
        fCachedDepth = depth;
        fDepthTerm = 2.0f * depth;
    }

    const float rate = sanitize(fModRate, 0.0f, 1.0f, 0.5f);
    float frequency;
    float basePhase = 0.0f;
    if (sanitize(fTempoSync, 0.0f, 1.0f, 0.0f) >= 0.5f) {
        const double position = fBarSync.advance();
        // The rate is the cycle length in bars, at least 0.01 to keep the division finite.
        // Position 3.2 at rate 0.5 is 6.4 cycles, so phase 0.4; the whole cycles are removed in
        // double, before float would lose the fraction.
        const double bars = static_cast<double>(rate > 0.01f ? rate : 0.01f);
        const double cycles = position / bars;
        basePhase = cLFO::wrapPhase(static_cast<float>(cycles - std::floor(cycles)));
        frequency = static_cast<float>(fBarSync.getBarsPerSecond() / bars);
        setPhases(basePhase);
    } else {
        // Rate 0.5 gives 0.9 Hz and rate 1 gives 12 Hz; rate 0 gives 0 and is raised to 0.01 Hz.
        frequency = 12.0f * (0.075f * rate) / (rate * -0.85f + 1.0f - 0.075f);
        if (!(frequency >= 0.01f)) frequency = 0.01f;
    }

    const float stereo = sanitize(fModStereo, 0.0f, 1.0f, 1.0f);
    if (stereo != fCachedStereo) {
        fCachedStereo = stereo;
        fStereo = stereo >= 0.5f;
        // Repeats the synced phase setting with the new fStereo; when running freely, basePhase is
        // 0 and the LFOs start over.
        setPhases(basePhase);
        for (cChannel& channel : fChannels) channel.fSweepState = 0.0f;
        fCachedFrequency = -1.0f;
    }

    if (frequency != fCachedFrequency) {
        fCachedFrequency = frequency;
        const bool half = fStereo && (fShapeIndex == 2 || fShapeIndex == 3 || fShapeIndex == 4 || fShapeIndex == 8);
        for (cChannel& channel : fChannels) channel.fLFO.setFrequency(half ? frequency / 2.0f : frequency);
    }

    float level = fLevelRamp.next(
        applyXMod(sanitize(fLevel, 0.0f, 1.0f, 1.0f), sanitize(fXModLevel, 0.0f, 1.0f, 0.0f), x));
    // The square roots below need a level within 0..1, otherwise one of them gives NaN.
    if (level < 0.0f) level = 0.0f;
    if (level > 1.0f) level = 1.0f;
    // Equals (fb * level + 1) to the power -0.2, which lowers the output as feedback and wet level
    // rise: fb 0.75 at level 1 gives about 0.894, and level 0 leaves the dry signal at 1.
    const double norm = std::pow(10.0, std::log10(static_cast<double>(fb * level + 1.0f)) * -0.2);
    fDry = static_cast<float>(std::sqrt(1.0 - static_cast<double>(level)) * norm);
    fWet = static_cast<float>(std::sqrt(static_cast<double>(level)) * norm);

    const float clip = fCachedPhase + 1.5f;
    const bool smooth = fShapeIndex >= 2 || fShapeIndex < 0;
    const int32_t sections = fSections;
    float sweep = 0.0f;
    // Frames form the outer loop because, without stereo, the second channel reuses the sweep that
    // the first has just computed for the same frame.
    for (int32_t n = 0; n < kBatchFrames; ++n) {
        for (int32_t k = 0; k < channels && k < 2; ++k) {
            cChannel& channel = fChannels[k];
            if (k == 0 || fStereo) {
                const float v = channel.fLFO.tick();
                sweep = fPhaseTerm + fDepthTerm * (v + 1.0f);
                if (smooth) sweep = fSweepSmoothing.lowPass(sweep, channel.fSweepState);
                if (sweep < 0.0f) sweep = 0.0f;
            }
            if (sweep != channel.fLastSweep) {
                channel.fLastSweep = sweep;
                // Sweep 0 gives 1, sweep 1 gives 0 and sweep 3 gives -0.5. The clamp to 0 or more
                // keeps the divisor at 1 or above.
                channel.fCoefficient = (1.0f - sweep) / (1.0f + sweep);
            }
            const float a = channel.fCoefficient;
            float* samples = ioBuffer.channel(k);
            const float input = samples[n];
            // The feedback is one sample old. Limiting the sum bounds what enters the chain, while
            // the dry path below uses the unlimited input.
            float y = channel.fFeedback * fb + input;
            if (y > clip) y = clip;
            if (y < -clip) y = -clip;
            for (int32_t i = 0; i < sections; ++i) {
                // Needs the section's previous input and output, so both are overwritten only
                // afterwards; the result then becomes the next section's input.
                const float out = denormalGuard((y - channel.fY1[i]) * a + channel.fX1[i]);
                channel.fX1[i] = y;
                channel.fY1[i] = out;
                y = out;
            }
            channel.fFeedback = y;
            samples[n] = input * fDry + y * fWet;
        }
    }
}

} // namespace

pBlock createPhaserBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cPhaserBlock>(iArgs, "Block::pBlock Block::createPhaserBlock(const Block::cCreateArguments &)");
}

} // namespace Block

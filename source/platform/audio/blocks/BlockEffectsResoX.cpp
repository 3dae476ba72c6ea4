// The resonator network block ("cResoX"): a smoothed, optionally wobbling pre-delay feeds
// twelve inverted feedback lines per lane, tuned to the semitones from B0 up, each with a
// partial high-pass and low-pass inside its loop; in reverb mode the lines' sum can pass four
// series all-passes, and in stereo reverb mode the lanes are detuned and their all-passes
// spread. Publishes a level meter per line and lane for the editor.
// Invariant: lines, all-passes and pre-delay rings are sized in prepare only, for every
// tuning "StereoDetune" can reach; a reconfiguration restarts them empty.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "FixedDelayLineBase.h"
#include "ResoXPreDelay.h"
#include "ResonatorFrame.h"
#include "ResonatorTuning.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace Block {

namespace {

// run walks the lines in groups of four, so this count must stay a multiple of four.
constexpr int32_t kLines = 12;
constexpr int32_t kAllPasses = 4;
constexpr int32_t kLanes = 2;
constexpr float kHalfPi = 1.5707964f;

// Marks a class whose members need 16-byte alignment (the four-wide line groups).
struct alignas(16) cAligned {};

// The loop gain applies only to what is written back, not to the output: with 0.5, an impulse of 1
// comes out as -1 at once, as 1 after one length, then as 0.5, 0.25 and so on.
struct cResoXAllPass : cFixedDelayLineBase<float> {
    float fFeedback = 0.5f;
};

// fWanted keeps the exact fractional loop length, while the line itself runs at the nearest whole
// length. The feedback gains are computed from fWanted, not from the rounded value.
struct cResoXLane {
    cFixedDelayLineBase<float> fLines[kLines];
    float fWanted[kLines] = {};
    float fFeedback[kLines] = {};
    cResoXAllPass fAllPasses[kAllPasses];

    // Only the audio contents go. fWanted, fFeedback and the lengths stay valid, so no reconfigure
    // is needed afterwards.
    void clear() noexcept {
        for (auto& line : fLines) line.Reset();
        for (auto& allPass : fAllPasses) allPass.Reset();
    }
};

// A float that is NaN reads as iDefault.
float orDefault(float iValue, float iDefault) noexcept { return std::isnan(iValue) ? iDefault : iValue; }

// Control changes are found by comparing values with their fLast copies at batch rate; only then
// are lengths, gains or cutoffs recomputed. The order in processAudio matters: lengths first, then
// the feedback that depends on them, then run, then the meters that read what run left in fEnergy.
class alignas(16) cResoXBlock final : public abcFilter, public Model::iObserver, public cAligned {
public:
    explicit cResoXBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void resetSmoothing() override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): the soft reset restarts the
    // wobble and empties the line filters; the lines keep their contents.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the lines, the all-passes, the pre-delay and the line filters forget
    // their input, and the meters fall to 0; the wobble keeps its phase.
    void restart() noexcept override;

private:
    // The raw 0..1 value of a parameter with a meta spec (NaN: the spec's default, limited).
    static float rawOf(Model::cFloatParam& iParam) noexcept;
    float preDelayMs() noexcept;
    void clearDelayLines() noexcept;
    void clearFilters() noexcept;
    // audio thread: every lane's lines and all-passes, both pre-delay rings, the line filters
    // and the energies.
    void clearLinesAndFilters() noexcept;
    void reconfigure() noexcept;
    void publishMeters(bool iStereo) noexcept;
    template <bool kMeters, bool kAllPass>
    void run(cAudioBatchBuffer& ioBuffer, int32_t iChannels, int32_t iLanes, bool iDual, bool iStereo,
             float iInputGain) noexcept;

    // the lines' filter memories, four-wide groups first
    alignas(16) float fHighPassIn[kLanes][kLines] = {};
    alignas(16) float fHighPassOut[kLanes][kLines] = {};
    alignas(16) float fLowPassOut[kLanes][kLines] = {};
    // Square of the value last written into each line, so after a batch it holds the final frame
    // only, not a sum over the batch.
    alignas(16) float fEnergy[kLanes][kLines] = {};
    // Displayed levels from 0 to 1, derived from fEnergy and scaled by "Level"; they rise at once
    // and fall smoothly.
    float fMeters[kLanes][kLines] = {};

    Model::cFloatWrap fEnable, fDecay;
    Model::cFloatParam fDampen, fSoften;
    Model::cFloatWrap fLevel, fDoAllPass, fStereoDetune, fStereoMode, fDualMono, fEnableFeedBacks, fReverbMode;
    Model::cFloatParam fPreDelay;
    Model::cFloatWrap fPreWobbleNoise, fPreWobbleNoiseAmount;
    int32_t fMeterIds[kLanes][kLines];
    int32_t fResetCounterId = -1;

    cSampleRateGuard fRate;
    // processAudio leaves the buffer alone until prepare has sized the rings.
    bool fPrepared = false;
    cResoXLane fLanes[kLanes];
    cResoXPreDelay fPreDelayStage;
    // Set when the rate or one of the stereo and reverb controls changes; the next processed batch
    // then calls reconfigure.
    bool fReconfigure = true;
    // Decay is limited to 0..1, so -1 never matches it and forces new feedback gains. The value is
    // also handed to enterBatch, before the new decay is read.
    float fLastDecay = -1.0f;
    // NaN compares unequal to everything, so the first comparison always counts as a change and
    // sets up the derived values.
    float fLastEnable = NAN, fLastLevel = NAN;
    float fLastStereoDetune = NAN, fLastStereoMode = NAN, fLastReverbMode = NAN;
    float fLastDampen = NAN, fLastSoften = NAN;
    float fMeterCoefficient = 0.0f;
    // Runs from 0 to 7; the meters are published when it wraps to 0.
    int32_t fPublishCounter = 0;
    cOnePoleCoeffs fDamping, fSoftening;
    cResonatorFrame fFrame;
};


cResoXBlock::cResoXBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fDecay, fArgs, "Decay", 0.8f);
    initParamAndState(fDampen, fArgs, "Dampen", Model::metaSpec(0.0f, Model::kScale_Fit3, 0.0f, 22050.0f, 2000.0f, nullptr));
    initParamAndState(fSoften, fArgs, "Soften",
                      Model::metaSpec(0.0f, Model::kScale_Fit3, 22050.0f, 200.0f, 2000.0f, nullptr));
    initWrapParamAndState(fLevel, fArgs, "Level", 0.15f);
    initWrapParamAndState(fDoAllPass, fArgs, "DoAllPass", 1.0f);
    initWrapParamAndState(fStereoDetune, fArgs, "StereoDetune", 0.0f);
    initWrapParamAndState(fStereoMode, fArgs, "StereoMode", 0.0f);
    initWrapParamAndState(fDualMono, fArgs, "DualMono", 0.0f);
    initWrapParamAndState(fEnableFeedBacks, fArgs, "EnableFeedBacks", 1.0f);
    initWrapParamAndState(fReverbMode, fArgs, "ReverbMode", 1.0f);
    initParamAndState(fPreDelay, fArgs, "PreDelay", Model::metaSpec(0.01f, Model::kScale_Fit3, 0.0f, 100.0f, 50.0f, nullptr));
    initWrapParamAndState(fPreWobbleNoise, fArgs, "PreWobbleNoise", 0.0f);
    initWrapParamAndState(fPreWobbleNoiseAmount, fArgs, "PreWobbleNoiseAmount", 0.0f);

    for (int32_t j = 0; j < kLanes; ++j)
        for (int32_t k = 0; k < kLines; ++k) {
            char name[32];
            std::snprintf(name, sizeof(name), "R%d%d_%d", k / 10, k % 10, j);
            fMeterIds[j][k] = fArgs.fModel ? Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + name).c_str(), 0.0f, true) : -1;
        }
    if (fArgs.fModel) {
        for (int32_t j = 0; j < kLanes; ++j) {
            const std::string name = fArgs.fModelPrefix + (j == 0 ? "FeedBackIds_1" : "FeedBackIds_2");
            int32_t id = fArgs.fModel->nameToId(name.c_str());
            if (id == -1) id = fArgs.fModel->createObject(name.c_str(), Model::kTypeString);
            // The twelve ids of a lane are stored as raw int32_t bytes in a string object. The
            // length is passed explicitly because an id can contain zero bytes, which would end an
            // ordinary C string early.
            char bytes[sizeof(int32_t) * kLines];
            std::memcpy(bytes, fMeterIds[j], sizeof(bytes));
            fArgs.fModel->setString(id, bytes, static_cast<int32_t>(sizeof(bytes)));
        }
    }
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
}

float cResoXBlock::rawOf(Model::cFloatParam& iParam) noexcept {
    return sanitize(iParam.get(), 0.0f, 1.0f, sanitize(iParam.fMeta.fDefaultValue, 0.0f, 1.0f, 0.0f));
}

float cResoXBlock::preDelayMs() noexcept {
    // The raw 0..1 value goes through the meta scale to milliseconds, then is limited to 0..100,
    // with 0 standing in for a result that is not finite.
    return sanitize(fPreDelay.fMeta.fScaleData.scale(rawOf(fPreDelay)), 0.0f, 100.0f, 0.0f);
}

void cResoXBlock::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    abcFilter::prepare(rate);
    fLastDecay = -1.0f;
    for (cResoXLane& lane : fLanes) {
        for (int32_t k = 0; k < kLines; ++k) lane.fLines[k].Prepare(resoXLineCapacity(k, rate));
        for (int32_t i = 0; i < kAllPasses; ++i) {
            const int32_t n = resoXAllPassPrepareLength(i, rate);
            // Memory is reserved here, off the audio path; reconfigure later only picks a length
            // within it. The length set now is provisional until the first processed batch.
            lane.fAllPasses[i].Prepare(n);
            lane.fAllPasses[i].SetLength(n);
            lane.fAllPasses[i].fFeedback = 0.5f;
        }
    }
    // Line lengths depend on the sample rate, so they must be worked out again before the next
    // run.
    fReconfigure = true;
    // A 20 Hz one-pole coefficient, about 0.0026 at 48 kHz. It is applied once per batch, not per
    // frame, so a falling meter closes about 0.26 % of the gap in each batch.
    fMeterCoefficient = 1.0f - std::exp(20.0f / rate * -6.2831855f);
    std::memset(fMeters, 0, sizeof(fMeters));
    fPreDelayStage.prepare(rate, preDelayMs());
    // Storing the raw values together with their cutoffs keeps the first batch from computing the
    // same coefficients again.
    fLastDampen = rawOf(fDampen);
    fLastSoften = rawOf(fSoften);
    fDamping.setCutoff(fDampen.fMeta.fScaleData.scale(fLastDampen) / rate);
    fSoftening.setCutoff(fSoften.fMeta.fScaleData.scale(fLastSoften) / rate);
    clearFilters();
    fFrame.resetTail();
    fPrepared = true;
}

void cResoXBlock::resetSmoothing() { fPreDelayStage.resetSmoothing(preDelayMs()); }

void cResoXBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId != fResetCounterId) return;
    fPreDelayStage.restartWobble();
    clearFilters();
}

// Covers both lanes whatever the channel count, unlike clearDelayLines, and leaves lengths and
// gains as they are. Used by restart and after a non-finite batch.
void cResoXBlock::clearLinesAndFilters() noexcept {
    for (cResoXLane& lane : fLanes) lane.clear();
    fPreDelayStage.clear(kLanes);
    clearFilters();
    std::memset(fEnergy, 0, sizeof(fEnergy));
}

void cResoXBlock::restart() noexcept {
    abcFilter::restart();
    clearLinesAndFilters();
    std::memset(fMeters, 0, sizeof(fMeters));
    fLastDecay = -1.0f;  // a silent batch counts no tail, as after a prepare
    fFrame.resetTail();
    fFrame.restartRamp();
}

void cResoXBlock::clearFilters() noexcept {
    std::memset(fHighPassIn, 0, sizeof(fHighPassIn));
    std::memset(fHighPassOut, 0, sizeof(fHighPassOut));
    std::memset(fLowPassOut, 0, sizeof(fLowPassOut));
}

// Channel numbers index fLanes here, so fNumChannels must not exceed kLanes. The line filters keep
// their memories.
void cResoXBlock::clearDelayLines() noexcept {
    for (int32_t c = 0; c < fNumChannels; ++c) fLanes[c].clear();
    fPreDelayStage.clear(fNumChannels);
}

// Detune and spread apply only when StereoMode and ReverbMode are both exactly 1; otherwise the
// two lanes get the same notes. Each SetLength empties its line, so this must run only on a real
// change or the ringing would be cut every batch.
void cResoXBlock::reconfigure() noexcept {
    fReconfigure = false;
    const bool stereoReverb = orDefault(fStereoMode, 0.0f) == 1.0f && orDefault(fReverbMode, 1.0f) == 1.0f;
    const float detune = stereoReverb ? sanitize(fStereoDetune, 0.0f, 1.0f, 0.0f) : 0.0f;
    const float spread = stereoReverb ? kResoXSpread : 0.0f;
    for (int32_t j = 0; j < kLanes; ++j) {
        cResoXLane& lane = fLanes[j];
        for (int32_t k = 0; k < kLines; ++k) {
            const float note = static_cast<float>(23 + k) + (j == 0 ? detune : -detune);
            lane.fWanted[k] = resonatorLoopLength(note, fSampleRate);
            // Adding 0.5 before the cast rounds to the nearest whole length, so 700.6 becomes 701.
            lane.fLines[k].SetLength(static_cast<int32_t>(lane.fWanted[k] + 0.5f));  // clamped, restarted empty
        }
        for (int32_t i = 0; i < kAllPasses; ++i) lane.fAllPasses[i].SetLength(resoXAllPassLength(i, j, spread, fSampleRate));
    }
    // The feedback gains were computed for the old fWanted values; this makes processAudio
    // recompute them in the same batch.
    fLastDecay = -1.0f;
}

// Stereo writes both sets of ids. Otherwise only the first set is written, with the mean of the
// two lanes, and the second keeps its last published values.
void cResoXBlock::publishMeters(bool iStereo) noexcept {
    if (!fArgs.fModel) return;
    for (int32_t k = 0; k < kLines; ++k) {
        if (iStereo) {
            fArgs.fModel->setFloat(fMeterIds[0][k], fMeters[0][k]);
            fArgs.fModel->setFloat(fMeterIds[1][k], fMeters[1][k]);
        } else {
            fArgs.fModel->setFloat(fMeterIds[0][k], (fMeters[0][k] + fMeters[1][k]) * 0.5f);
        }
    }
}

// Handles one batch frame by frame: pre-delay, lines, optional all-passes, then the mix. The
// template flags settle the meter and all-pass choices at compile time, outside the inner loops.
// iStereo requires two channels, since in1 is written without a null check on that path.
template <bool kMeters, bool kAllPass>
void cResoXBlock::run(cAudioBatchBuffer& ioBuffer, int32_t iChannels, int32_t iLanes, bool iDual, bool iStereo,
                      float iInputGain) noexcept {
    float* in0 = ioBuffer.channel(0);
    float* in1 = iChannels > 1 ? ioBuffer.channel(1) : nullptr;
    const float b = fDamping.fB, p = fDamping.fP;
    const float a2 = fSoftening.fA, p2 = fSoftening.fP;
    const bool dualMono = orDefault(fDualMono, 0.0f) == 1.0f;
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float x0 = in0[i];
        const float x1 = in1 != nullptr ? in1[i] : 0.0f;
        float d[kLanes];
        fPreDelayStage.step(x0, x1, iChannels, dualMono, d[0], d[1]);
        d[0] *= iInputGain;
        d[1] *= iInputGain;
        float acc[kLanes] = {0.0f, 0.0f};
        for (int32_t j = 0; j < iLanes; ++j) {
            cResoXLane& lane = fLanes[j];
            // With dual mono each lane gets its own pre-delay output; without it both lanes are
            // fed from the first, and differ only by their tuning and all-passes.
            const float x = iDual ? d[j] : d[0];
            float* hpIn = fHighPassIn[j];
            float* hpOut = fHighPassOut[j];
            float* lpOut = fLowPassOut[j];
            float sum = 0.0f;
            for (int32_t g = 0; g < kLines; g += 4) {
                float y[4];
                for (int32_t q = 0; q < 4; ++q) {
                    const int32_t k = g + q;
                    float* slot = lane.fLines[k].current();
                    // The slot holds the oldest sample and is overwritten below, so it must be
                    // read first. Reading, writing and then advancing makes the delay equal to the
                    // line's length.
                    const float s = *slot;
                    const float h = (s - hpIn[k]) * b + p * hpOut[k];
                    hpIn[k] = s;
                    hpOut[k] = h;
                    // Only 40 % of the high-pass and, below, 30 % of the low-pass is blended in. A
                    // component both filters remove completely still passes at 0.6 * 0.7 = 0.42,
                    // so the filters shorten its ringing rather than stop it.
                    const float m = s * 0.6f + h * 0.4f;
                    const float l = a2 * m + p2 * lpOut[k];
                    lpOut[k] = l;
                    y[q] = m * 0.7f + l * 0.3f;
                    // Subtracting inverts the loop, so it resonates where the loop length is half
                    // a period, and at odd multiples of that frequency. The filtered y is both
                    // what is fed back and what is heard.
                    const float w = x - lane.fFeedback[k] * y[q];
                    *slot = w;
                    lane.fLines[k].advance();
                    // Plain assignment: later frames replace earlier ones, leaving the last
                    // frame's energy for the meters.
                    if constexpr (kMeters) fEnergy[j][k] = w * w;
                }
                sum = sum + (((y[0] + y[1]) + y[2]) + y[3]);
            }
            if constexpr (kAllPass) {
                for (cResoXAllPass& allPass : lane.fAllPasses) {
                    float* slot = allPass.current();
                    const float v = *slot;
                    // The output uses the stored value from before this frame's write; it then
                    // becomes the input of the next all-pass in the series.
                    const float out = v - sum;
                    *slot = sum + v * allPass.fFeedback;
                    allPass.advance();
                    sum = out;
                }
            }
            acc[j] = sum;
        }
        const float dry = fFrame.fDry[i], wet = fFrame.fWet[i];
        if (iStereo) {
            // x0 and x1 were copied before this write, so the dry part is the undelayed input. The
            // gains come from the per-frame ramps, which avoids steps when "Level" moves.
            in0[i] = x0 * dry + acc[0] * wet;
            in1[i] = x1 * dry + acc[1] * wet;
        } else {
            in0[i] = x0 * dry + acc[0] * wet;
            if (in1 != nullptr) in1[i] = x1 * dry + acc[0] * wet;
        }
    }
}

void cResoXBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!fPrepared) return;
    const float enable = sanitize(fEnable, 0.0f, 1.0f, 0.0f);
    if (enable != fLastEnable) {
        fLastEnable = enable;
        // Emptying the lines at the moment of switching off means that switching on again does not
        // replay old ringing.
        if (enable < 0.5f) clearDelayLines();
    }
    const float level = sanitize(fLevel, 0.0f, 1.0f, 0.15f);
    if (level != fLastLevel) {
        fLastLevel = level;
        // A taper that keeps 0 at 0 and 1 at 1 but stays low between: level 0.5 gives 0.075 / 0.5
        // = 0.15. The divisor runs from 0.85 down to 0.15 and so never reaches zero.
        const float y = 0.15f * level / (level * -0.7f + 1.0f - 0.15f);
        // For y = 0.15 the targets are about 0.972 dry and 0.047 wet. At full level the dry part
        // vanishes and the wet gain is 0.2.
        fFrame.fDryTarget = std::cos(kHalfPi * y);
        fFrame.fWetTarget = std::sin(kHalfPi * y) * 0.2f;
        // At level 0 the block returns below without running the lines, so their contents would
        // otherwise be heard, stale, when the level is raised.
        if (y == 0.0f) clearDelayLines();
    }
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    const bool stereo = orDefault(fStereoMode, 0.0f) != 0.0f && channels > 1;
    // With the block off or at level 0 the lines do not run and sounding input passes through
    // unchanged; only the meters may still have work to do.
    if (!(enable > 0.5f && level > 0.0f)) {
        if (enable > 0.5f && fMeters[0][0] > 0.0001f) {
            for (auto& lane : fMeters)
                for (float& m : lane) m = m - m * fMeterCoefficient;
            publishMeters(stereo);
            // A silent answer would no longer be pulled and the meters would stop halfway:
            // zeros that count as sound keep them falling.
            if (ioBuffer.fGain == 0.0f) {
                ioBuffer.clear();
                ioBuffer.fGain = 1.0f;
            }
        }
        return;
    }

    if (!fFrame.enterBatch(ioBuffer, fLastDecay, fSampleRate)) return;
    if (channels <= 0) return;

    const float stereoDetune = sanitize(fStereoDetune, 0.0f, 1.0f, 0.0f);
    const float stereoMode = orDefault(fStereoMode, 0.0f);
    const float reverbMode = orDefault(fReverbMode, 1.0f);
    // The mode values went through orDefault and the detune through sanitize. A NaN let through
    // here would differ from itself every batch and empty the lines each time.
    if (stereoDetune != fLastStereoDetune || stereoMode != fLastStereoMode || reverbMode != fLastReverbMode) {
        fLastStereoDetune = stereoDetune;
        fLastStereoMode = stereoMode;
        fLastReverbMode = reverbMode;
        fReconfigure = true;
    }
    // Must come before the decay check, because it replaces fWanted and resets fLastDecay.
    if (fReconfigure) reconfigure();
    const float decay = sanitize(fDecay, 0.0f, 1.0f, 0.8f);
    if (decay != fLastDecay) {
        fLastDecay = decay;
        // Each line gets its own gain from its own loop length, and both lanes are kept current
        // even when only lane 0 runs.
        for (cResoXLane& lane : fLanes)
            for (int32_t k = 0; k < kLines; ++k) lane.fFeedback[k] = resonatorFeedback(decay, fSampleRate, lane.fWanted[k]);
    }
    fPreDelayStage.followDepth(sanitize(fPreWobbleNoiseAmount, 0.0f, 1.0f, 0.0f));
    const float dampen = rawOf(fDampen);
    if (dampen != fLastDampen) {
        fLastDampen = dampen;
        fDamping.setCutoff(fDampen.fMeta.fScaleData.scale(dampen) / fSampleRate);
    }
    const float soften = rawOf(fSoften);
    if (soften != fLastSoften) {
        fLastSoften = soften;
        fSoftening.setCutoff(fSoften.fMeta.fScaleData.scale(soften) / fSampleRate);
    }
    fFrame.rampGains();

    const bool meters = orDefault(fEnableFeedBacks, 1.0f) == 1.0f;
    // run writes energies only for the lanes it processes. Without this, lane 1 would keep its
    // last stereo value after a change to mono and its meter would never fall.
    if (meters) std::memset(fEnergy, 0, sizeof(fEnergy));
    const int32_t lanes = stereo ? 2 : 1;
    const bool allPass = reverbMode == 1.0f && orDefault(fDoAllPass, 1.0f) == 1.0f;
    // The lines are fed at 0.15 when their sum goes on through the all-passes, and at full gain
    // otherwise.
    const float inputGain = allPass ? 0.15f : 1.0f;
    const bool dual = orDefault(fDualMono, 0.0f) == 1.0f && channels > 1;
    // beginBatch and endBatch must enclose the per-frame step calls that run makes on the
    // pre-delay.
    fPreDelayStage.beginBatch(orDefault(fPreWobbleNoise, 0.0f), preDelayMs());

    if (meters && allPass)
        run<true, true>(ioBuffer, channels, lanes, dual, stereo, inputGain);
    else if (meters)
        run<true, false>(ioBuffer, channels, lanes, dual, stereo, inputGain);
    else if (allPass)
        run<false, true>(ioBuffer, channels, lanes, dual, stereo, inputGain);
    else
        run<false, false>(ioBuffer, channels, lanes, dual, stereo, inputGain);
    fPreDelayStage.endBatch();

    // A non-finite input would ring in the lines for ever: empty every ring and filter and
    // answer zeros for this batch (gain 1, so the consumer keeps pulling).
    if (!batchIsFinite(ioBuffer, channels)) {
        // This also zeroes fEnergy, so an infinite energy cannot drive the meters below to full
        // scale.
        clearLinesAndFilters();
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }

    if (meters) {
        fPublishCounter = (fPublishCounter + 1) & 7;
        for (int32_t j = 0; j < kLanes; ++j)
            for (int32_t k = 0; k < kLines; ++k) {
                const float e = fEnergy[j][k];
                // Maps -60..0 dB to 0..1: an energy of 0.001 is -30 dB and gives 0.5. Zero energy
                // is caught first because its logarithm is minus infinity. The result is then
                // limited and multiplied by level.
                float v = e > 0.0f ? (10.0f * std::log10(e) + 60.0f) / 60.0f : 0.0f;
                v = (v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v)) * level;
                float& m = fMeters[j][k];
                // A rise is taken at once; a fall moves only a small fraction of the way in each
                // batch.
                m = v >= m ? v : m + (v - m) * fMeterCoefficient;
            }
        if (fPublishCounter == 0) {
            // The fall is exponential and approaches zero ever more slowly, so values below 0.01
            // are set to 0 before publishing.
            for (int32_t j = 0; j < (stereo ? kLanes : 1); ++j)
                for (float& m : fMeters[j])
                    if (m < 0.01f) m = 0.0f;
            publishMeters(stereo);
        }
    }
}

} // namespace

// The class above has internal linkage, so other code can create the block only through this
// function.
pBlock createResoXBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cResoXBlock>(iArgs, "Block::pBlock Block::createResoXBlock(const Block::cCreateArguments &)");
}

} // namespace Block

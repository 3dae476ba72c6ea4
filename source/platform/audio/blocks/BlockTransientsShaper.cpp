// The in-place transient shaper ("cTransientShaper"): makes the attacks of drum hits louder
// or softer and their tails longer or shorter. One gain per frame comes from the classic law
// over the filtered mono detection signal (the sum of both channels) and multiplies every
// channel; a static gain, ramped over 40 ms, keeps the loudness about level. The extreme gain
// is reported to the editor as "GuiFeedback" every sixteenth batch while the editor is open.
// A bypassed or silent batch passes untouched and re-arms the detectors, which the next
// working batch starts from rest; any change of "FX_ResetCounter" resets them as well.
// Threads: construction on the graph thread; prepare, processAudio and objectChanged (the
// engine's flush of the first handle) on the audio thread.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockTransients.h"
#include "TransientShaperLaws.h"

#include <cmath>
#include <cstdint>

namespace Block {

namespace {

using Transients::cClassicCoefficients;
using Transients::cClassicFollowers;
using Transients::cClassicTimes;
using Transients::cDetectionFilter;

// The shaper's fixed follower frequencies (attack time 0.66, sustain time 0.49).
constexpr cClassicTimes kShaperTimes = {17.424f, 8.712f, 4.356f, 2.6136f, 0.49f};
constexpr float kNeutralFeedback = 0.5f;

class cTransientShaperBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cTransientShaperBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void resetSmoothing() override;
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): "FX_ResetCounter" changed.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the detectors, the hold and the gains reported forget the input; the next
    // working batch starts from rest.
    void restart() noexcept override;

private:
    // audio thread
    void resetDetectors() noexcept;
    void shape(cAudioBatchBuffer& ioBuffer, float iStaticGain, bool iStereo, float iHoldTime) noexcept;
    void report() noexcept;
    void writeFeedback(float iValue) noexcept;

    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fAttack;
    Model::cFloatWrap fAttackDecayEnvTime;
    Model::cFloatWrap fDecay;
    int32_t fFeedbackId = -1;
    int32_t fResetCounterId = -1;
    Model::cFloatWrap* fWindowOpen = nullptr;  // owned by the base

    cFeedbackCadence fCadence;
    bool fResetPending = true;
    cSteppedRamp fStaticGain;
    float fShownFeedback = kNeutralFeedback;
    float fHold = 1.0f;
    float fHoldFactor = 1.0f;
    cClassicCoefficients fCoefficients;
    float fLastAttack = -1.0f;  // -1: the coefficients are computed at the next working batch
    float fLastDecay = -1.0f;
    float fLastHoldTime = -1.0f;
    float fGains[kBatchFrames] = {};
    float fLargestGain = 1.0f;  // since the last report
    float fSmallestGain = 1.0f;
    cClassicFollowers fFollowers;
    cDetectionFilter fDetection;
    float fT = 1.0f / kDefaultSampleRate;
};

cTransientShaperBlock::cTransientShaperBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
    initWrapParamAndState(fAttack, fArgs, "Attack", 0.5f);
    initWrapParamAndState(fAttackDecayEnvTime, fArgs, "AttackDecayEnvTime", 0.0f);
    initWrapParamAndState(fDecay, fArgs, "Decay", 0.5f);
    if (fArgs.fModel)
        fFeedbackId = Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + "GuiFeedback").c_str(), kNeutralFeedback, true);
    fWindowOpen = &addFloatView(Model::getOrCreate(fArgs.fModel, kGuiWindowIsOpenName, 0.0f, false));
    fStaticGain.fStepsPerChange = 64;
}

void cTransientShaperBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    fT = 1.0f / fSampleRate;
    fDetection.setup(fT);
    fStaticGain.fStepsPerChange = static_cast<int32_t>(fSampleRate * 0.04f / static_cast<float>(kBatchFrames));
    fLastAttack = fLastDecay = fLastHoldTime = -1.0f;
    fResetPending = true;
    fHold = 1.0f;
    fLargestGain = fSmallestGain = 1.0f;
    writeFeedback(kNeutralFeedback);
}

void cTransientShaperBlock::writeFeedback(float iValue) noexcept {
    fShownFeedback = iValue;
    if (fFeedbackId >= 0) fArgs.fModel->setFloat(fFeedbackId, iValue);
}

void cTransientShaperBlock::resetDetectors() noexcept {
    fDetection.clear();
    fFollowers.reset();
    fStaticGain.reset();
}

void cTransientShaperBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId == fResetCounterId) resetDetectors();
}

void cTransientShaperBlock::restart() noexcept {
    abcFilter::restart();
    resetDetectors();
    fResetPending = true;
    fHold = 1.0f;
    fLargestGain = fSmallestGain = 1.0f;
}

void cTransientShaperBlock::resetSmoothing() {
    if (!fResetPending) fStaticGain.reset();
}

void cTransientShaperBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!(sanitize(fEnable, 0.0f, 1.0f, 0.0f) >= 0.5f) || ioBuffer.fGain == 0.0f) {
        if (fShownFeedback != kNeutralFeedback) writeFeedback(kNeutralFeedback);
        fResetPending = true;
        return;
    }
    normalizeBatchGain(ioBuffer);
    if (fResetPending) {
        fDetection.clear();
        fFollowers.reset();
        fResetPending = false;
    }

    const float attack = sanitize(fAttack, 0.0f, 1.0f, 0.5f);
    const float decay = sanitize(fDecay, 0.0f, 1.0f, 0.5f);
    const float holdTime = sanitize(fAttackDecayEnvTime, 0.0f, 1.0f, 0.0f);
    if (attack != fLastAttack || decay != fLastDecay || holdTime != fLastHoldTime) {
        fLastAttack = attack;
        fLastDecay = decay;
        fLastHoldTime = holdTime;
        fCoefficients.compute(attack, decay, holdTime, kShaperTimes, fT);
        fHoldFactor = holdTime > 0.0f ? std::exp(-2.0f * fCoefficients.fSign / (holdTime * fSampleRate)) : 1.0f;
    }
    if (!(holdTime > 0.0f)) fHold = 1.0f;
    const float staticGain = fStaticGain.next(fCoefficients.fStaticGain);

    const bool stereo = fNumChannels >= 2 && ioBuffer.fNumChannels >= 2;
    if (attack == 0.5f && decay == 0.5f) {
        for (float& gain : fGains) gain = staticGain;
        if (staticGain != 1.0f) {
            for (int32_t n = 0; n < kBatchFrames; ++n) ioBuffer.channel(0)[n] *= staticGain;
            if (stereo)
                for (int32_t n = 0; n < kBatchFrames; ++n) ioBuffer.channel(1)[n] *= staticGain;
        }
    } else {
        shape(ioBuffer, staticGain, stereo, holdTime);
    }
    report();
}

void cTransientShaperBlock::shape(cAudioBatchBuffer& ioBuffer, float iStaticGain, bool iStereo,
                                  float iHoldTime) noexcept {
    float* left = ioBuffer.channel(0);
    float* right = iStereo ? ioBuffer.channel(1) : nullptr;
    const float sign = fCoefficients.fSign;
    const bool holding = iHoldTime > 0.0f;
    const float g = iStaticGain;
    for (int32_t n = 0; n < kBatchFrames; ++n) {
        const float x = right != nullptr ? left[n] + right[n] : left[n];
        const float v = std::fabs(fDetection.step(x)) + 0.00001f;
        const float r = fFollowers.attack(v, fCoefficients);
        float h;
        if (holding) {
            if (sign * (r - fHold) >= 0.0f) fHold = r;
            h = fHold;
            fHold = fHold * fHoldFactor;
        } else {
            h = sign * (g * r - 1.0f) < 0.0f ? 1.0f / g : r;
        }
        const float d = fFollowers.decay(v, fCoefficients);
        fGains[n] = h * g * d;
    }
    for (int32_t n = 0; n < kBatchFrames; ++n) left[n] *= fGains[n];
    if (right != nullptr)
        for (int32_t n = 0; n < kBatchFrames; ++n) right[n] *= fGains[n];
    // A non-finite input would hold the detectors (and the gain) for good.
    if (!fFollowers.isFinite() || !fDetection.isFinite()) resetDetectors();
    if (std::isnan(fHold)) fHold = 1.0f;
}

void cTransientShaperBlock::report() noexcept {
    for (const float gain : fGains) {
        if (gain > fLargestGain) fLargestGain = gain;
        if (gain < fSmallestGain) fSmallestGain = gain;
    }
    if (!fCadence.tick() || static_cast<float>(*fWindowOpen) == 0.0f) return;
    // ln of the extreme gain since the last report, the one farther from 0 (a gain of 0 gives
    // -inf, which the limit turns into 0).
    const float high = std::log(fLargestGain);
    const float low = std::log(fSmallestGain);
    const float extreme = std::fabs(low) > std::fabs(high) ? low : high;
    const float value = sanitize(0.2f * extreme + 0.5f, 0.0f, 1.0f, kNeutralFeedback);
    if (value != fShownFeedback) writeFeedback(value);
    fLargestGain = fSmallestGain = 1.0f;
}

} // namespace

pBlock createTransientShaperBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cTransientShaperBlock>(
        iArgs, "Block::pBlock Block::createTransientShaperBlock(const Block::cCreateArguments &)");
}

} // namespace Block

/*
 * Plays one note of the drum sampler from Trigger until stillAlive finds nothing left to sound.
 * Trigger copies the note's settings, starts the envelopes and hands the suppliers to the close
 * chain and the overhead and room chains. A batch then runs in three steps that share fBatch:
 * beginBatch works out envelopes, rate and cutoffs and starts the close mix, RunStages applies EQ,
 * drive and filter to it, and finishBatch adds it to the outputs and renders the other chains. The
 * slot's tables are shared and are changed for a moment while envelopes render, so two voices of
 * one slot must not begin a batch at the same time.
 */
#include "AEVoice.h"

#include <algorithm>
#include <cmath>

namespace Block {

namespace {

constexpr float kSilentLevel = 1e-7f;  // below it a voice's priority is -1000
// Far below the lowest computed priority: a level of 1e-7 gives 20 x log10(1e-7) = -140.
constexpr float kSilentPriority = -1000.0f;
constexpr float kTailLevel = 1e-6f;    // an output filter state below it has rung out
// 1048576 frames, about 23.8 s at 44100 Hz; Trigger cuts longer delays to this.
constexpr int32_t kMaxDelayFrames = 1 << 20;
// A note's gain stays within +-120 dB, whatever the slot's velocity and key-to-volume
// settings ask for (they are read as given), so the chains' sums stay finite.
constexpr float kMaxNoteGain = 1e6f;
// Must match kMaxNoteGain: 120 dB x 0.05 = 6, and 10^6 is that gain.
constexpr float kMaxNoteGainDb = 120.0f;

// iX limited to iLow .. iHigh; NaN gives iLow.
float limit(float iX, float iLow, float iHigh) noexcept { return iX >= iLow ? (iX <= iHigh ? iX : iHigh) : iLow; }
// iX when finite, else iFallback.
float finiteOr(float iX, float iFallback) noexcept { return std::isfinite(iX) ? iX : iFallback; }

// The supplier of channel iChannel of the alternate, or null: a missing channel, and a
// supplier whose sample rate is not finite and positive, are not played.
iAESampleDataSupplier* supplierOf(const cAEStackLayerAlt& iAlternate, int32_t iChannel) noexcept {
    // The cast turns a negative channel into a huge index, so this one test rejects both ends.
    if (static_cast<size_t>(iChannel) >= iAlternate.fSuppliers.size()) return nullptr;
    iAESampleDataSupplier* supplier = iAlternate.fSuppliers[static_cast<size_t>(iChannel)];
    if (!supplier) return nullptr;
    const float rate = supplier->GetSampleRate();
    return std::isfinite(rate) && rate > 0.0f ? supplier : nullptr;
}

// The envelope's start (phase 0, stage 0, at the table's first level, looping).
void startEnvelope(cMultiStageEnvelopeA& ioEnv, const cAEEnvelopeTable& iTable) noexcept {
    ioEnv.fPhase = 0.0f;
    ioEnv.fStage = 0;
    ioEnv.fStartLevel = ioEnv.fLevel = iTable.fLevels[0];
    ioEnv.fPosition = 1.0;
    ioEnv.fLooping = true;
}

// Renders one tick with the table's settings and drops the phase. RenderEnvs needs oStage to tell
// whether the amplitude has reached its release.
float renderEnvelope(cMultiStageEnvelopeA& ioEnv, const cAEEnvelopeTable& iTable, int32_t& oStage) noexcept {
    float level = 0.0f, phase = 0.0f;
    ioEnv.render(iTable.fStageCount, iTable.fLoopStart, iTable.fLoopEnd, iTable.fRateScale, iTable.fLevels,
                 iTable.fRates, iTable.fCurves, level, phase, oStage);
    return level;
}

float renderEnvelope(cMultiStageEnvelopeA& ioEnv, const cAEEnvelopeTable& iTable) noexcept {
    int32_t stage = 0;
    return renderEnvelope(ioEnv, iTable, stage);
}

// The entries of the slot's stage tables that no parameter sets: the stage counts (attack,
// decay, sustain, release and the final level for the amplitude and the filter; hold, release
// and the final level for the pitch; the release and its level for the EQ), where the
// amplitude's attack starts, where the pitch offset ends, and the loop points of the pitch and
// EQ tables, which lie on their final stages: these envelopes run through without a sustain.
void fillStageTables(cAEKPSlotParams& ioSlot) noexcept {
    ioSlot.fAmpEnv.fStageCount = 5;
    ioSlot.fAmpEnv.fLevels[0] = 0.0f;
    ioSlot.fFilterEnv.fStageCount = 5;
    ioSlot.fPitchEnv.fStageCount = 3;
    ioSlot.fPitchEnv.fLevels[2] = 0.0f;
    ioSlot.fPitchEnv.fLoopStart = ioSlot.fPitchEnv.fLoopEnd = 2;
    ioSlot.fEQEnv.fStageCount = 2;
    ioSlot.fEQEnv.fLoopStart = ioSlot.fEQEnv.fLoopEnd = 1;
}

// The envelope values of a batch without envelopes and fades.
alignas(16) constexpr float kUnity[cAEVoice::kAmpTicks] = {
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
// kUnity is written out by hand with 32 values and also stands in for the pitch and EQ values, so
// it must be at least as long as both tick counts.
static_assert(cAEVoice::kAmpTicks == 32 && cAEVoice::kPitchTicks <= cAEVoice::kAmpTicks);

// The list of further destinations ends at its first negative entry, so a negative first entry
// means there are none.
bool hasDuplicates(const cAEKPSlotParams& iSlot, int32_t iSlotChannel) noexcept {
    return iSlot.fDestinations[static_cast<size_t>(iSlotChannel)].fMore[0] >= 0;
}

} // namespace

cAEVoice::cAEVoice(const iAEEngineValues& iEngine) noexcept : fEngine(iEngine) {}

cAEVoice::~cAEVoice() = default;  // the players give back their usage counts

// Read anew on each call, so the cutoffs of a sounding note follow a changed engine rate. An
// unusable rate gives the default, an extreme one is limited.
float cAEVoice::sampleRate() const noexcept {
    const float rate = fEngine.GetEngineValues().fSampleRate;
    if (!std::isfinite(rate) || rate <= 0.0f) return kDefaultSampleRate;
    return limit(rate, kMinSampleRate, kMaxSampleRate);
}

// Supplier 0 is the close player; the others go in pairs to the chains. Supplier 3 gives chain (3
// - 1) / 2 = 1, player A, and supplier 4 the same chain's player B. An index out of range gives
// the close player, so the reference is valid for whatever is passed.
const cAESamplePlayer& cAEVoice::player(int32_t iSupplier) const noexcept {
    if (iSupplier <= 0 || iSupplier >= kSuppliers) return fClose.fPlayer;
    const cAEOHRoomChain& chain = fOHRoom[static_cast<size_t>((iSupplier - 1) / 2)];
    return (iSupplier - 1) % 2 == 0 ? chain.fPlayerA : chain.fPlayerB;
}

// Clearing fSlotParams makes the voice inert: until the next Trigger, batches do nothing and the
// priority is the silent one.
void cAEVoice::ResetAudio(float iSampleRate) noexcept {
    const float rate = std::isfinite(iSampleRate) && iSampleRate > 0.0f ? iSampleRate : kDefaultSampleRate;
    fClose.Reset(rate);
    for (cAEOHRoomChain& chain : fOHRoom) chain.Reset(rate);
    fBatchPeriod = static_cast<float>(kBatchFrames) / rate;
    fSlotParams = nullptr;
}

// The attack rate per tick of velocity-dependent attack (1 - velocity) x iVel2Attack + iAttack.
float cAEVoice::attackRate(float iVel2Attack, float iAttack, double iTicksPerSecond) const noexcept {
    // Full velocity cancels the velocity part. The time is 2.45 a^2 / (0.65 - 0.3 a^2) seconds, so
    // a = 0.5 gives about 1.07 s and a = 1 gives 7 s. Limiting a to 1 keeps the divisor at 0.35 or
    // more.
    const double a = limit((1.0f - fVelocity) * iVel2Attack + iAttack, 0.0f, 1.0f);
    const double seconds = 7.0 * 0.35 * a * a / (1.0 - 0.3 * a * a - 0.35);
    const double ticks = seconds * iTicksPerSecond;
    // Very short attacks, a = 0 among them, get a fixed high rate; this also avoids dividing by
    // zero ticks.
    return ticks < 0.01 ? 100.0f : static_cast<float>(1.0 / ticks);
}

// Chain k uses microphones 2k and 2k + 1 but channel gains 2k + 1 and 2k + 2, because gain 0
// belongs to the close channel. finishBatch calls this again for every batch, so changes to the
// slot's level or matrix reach sounding notes, while the velocity gain stays as triggered.
void cAEVoice::gainMatrices(int32_t iChain, float* oGA, float* oGB) const noexcept {
    const cAEKPSlotParams& slot = *fSlotParams;
    const cAEMicrophoneMix& a = slot.fMicrophones[static_cast<size_t>(2 * iChain)];
    const cAEMicrophoneMix& b = slot.fMicrophones[static_cast<size_t>(2 * iChain + 1)];
    const float gainA = fVelocityGain * fChannelGains[static_cast<size_t>(2 * iChain + 1)] * slot.fLevel;
    const float gainB = fVelocityGain * fChannelGains[static_cast<size_t>(2 * iChain + 2)] * slot.fLevel;
    for (int32_t m = 0; m < 4; ++m) {
        oGA[m] = a.fMatrix[m] * gainA;
        oGB[m] = b.fMatrix[m] * gainB;
    }
}

void cAEVoice::Trigger(int32_t iSlotIndex, int32_t iStrokeIndex, int32_t iStealingGroup, int32_t iChokeGroup,
                       cAEKPSlotParams* iSlotParams, const cAEStackLayerAlt& iAlternate, float iVelocity, float iGain,
                       const std::vector<float>& iChannelGains, int32_t iDelayFrames, const cAEVoice* iChokedVoice,
                       double iRate, eAEMultiSamplesPerSlot iKind, const cStoreInVoiceFromTrigger& iRecord) noexcept {
    // Without slot parameters the voice keeps its present state, even a note that is still
    // sounding.
    if (!iSlotParams) return;
    cAEKPSlotParams& slot = *iSlotParams;
    const cAEEngineValues& engine = fEngine.GetEngineValues();
    const float sr = sampleRate();
    if (iChokedVoice == this) iChokedVoice = nullptr;  // nothing to copy from itself

    fSlotIndex = iSlotIndex;
    fStrokeIndex = iStrokeIndex;
    fVelocity = limit(iVelocity, 0.0f, 1.0f);
    fStealingGroup = iStealingGroup;
    fChokeGroup = iChokeGroup;
    fSlotParams = iSlotParams;
    fNoteOffModeAtTrigger = slot.fNoteOffMode;
    fStolen = fChoked = false;
    fChokeTarget = 1.0f;
    fFadeGain = 1.0f;
    // A gain that is NaN or infinite becomes 0, so a broken value silences the note instead of
    // playing it at the limit.
    fVelocityGain = limit(finiteOr(iGain, 0.0f), -kMaxNoteGain, kMaxNoteGain);
    fChannelGainCount = static_cast<int32_t>(std::min<size_t>(iChannelGains.size(), kSuppliers));
    // Channels beyond the end of the given list get gain 0 and are therefore silent.
    for (int32_t c = 0; c < kSuppliers; ++c)
        fChannelGains[static_cast<size_t>(c)] = c < fChannelGainCount ? finiteOr(iChannelGains[static_cast<size_t>(c)], 0.0f) : 0.0f;
    fNoise = iKind == kAENoises;
    fKind = iKind;
    fPitchEnvOn = fEQOn = fSecondEQSet = fEQEnvOn = fAmpEnvOn = false;
    const double rate = std::isfinite(iRate) && iRate > 0.0 ? iRate : 1.0;
    fBaseRate = rate;
    // Noises ignore the pitch bend, as they later ignore the vibrato and the slot's pitch ratios.
    fPlaybackRate = fNoise ? rate : fBendRatio * rate;
    const int32_t d = iDelayFrames < 0 ? 0 : iDelayFrames > kMaxDelayFrames ? kMaxDelayFrames : iDelayFrames;
    // Makes beginBatch compute the cutoff of the first step as well, since this note has no
    // earlier batch to ramp from.
    fFilter.fFirstBatch = true;

    // The vibrato keeps in phase with the host's timeline.
    fVibratoRateHz = limit(engine.fVibratoRateHz, 0.1f, 1e6f);
    // Without a usable timeline the time stays 0 and the vibrato starts at phase 0. Tempo 120 and
    // position 4032 give 4032 x 60 / (120 x 1920) = 1.05 s; at 5 Hz that is 5.25 cycles, so phase
    // 0.25. The whole cycles are removed in double precision, so a late position keeps its
    // fraction.
    double seconds = 0.0;
    float tempo = 0.0f, position = 0.0f;
    if (fEngine.GetHostTimeline(tempo, position) && std::isfinite(tempo) && std::isfinite(position) && tempo > 0.0f)
        seconds = static_cast<double>(position) * 60.0 / (static_cast<double>(tempo) * 1920.0);
    const double cycles = static_cast<double>(fVibratoRateHz) * seconds;
    fVibratoPhase = std::isfinite(cycles) ? cLFO::wrapPhase(static_cast<float>(cycles - std::floor(cycles))) : 0.0f;

    fRecord = iRecord;

    const float key2Volume = slot.value(kSlotKey2Volume);
    // 0.5 is neutral and skips the power. Stroke 72 with 0.75 gives 12 x 0.25 = 3 dB, a factor of
    // about 1.41. The product is limited again because both factors may be large.
    if (key2Volume != 0.5f) {
        const float dB = static_cast<float>(iStrokeIndex - 60) * (key2Volume - 0.5f);
        fVelocityGain = limit(fVelocityGain * std::pow(10.0f, limit(dB, -kMaxNoteGainDb, kMaxNoteGainDb) * 0.05f),
                              -kMaxNoteGain, kMaxNoteGain);
    }

    // Extra pitch ratio for starting the chains. It differs from 1 only when the note takes over a
    // choked voice's pitch envelope and must start at the ratio that voice had reached.
    float p0 = 1.0f;
    // Must come before the envelopes start, because startEnvelope reads the first level, which is
    // set here for the amplitude.
    fillStageTables(slot);
    if (slot.fEnvFiltersEnable) {
        if (slot.fPitchEnvEnable) {
            // The envelope goes on from where the choked voice left it, depth included, so it gets
            // no delay and does not depend on the new velocity.
            if (iChokedVoice) {
                fPitchEnv = iChokedVoice->fPitchEnv;
                fPitchDepth = iChokedVoice->fPitchDepth;
                fLastPitchRatio = iChokedVoice->fLastPitchRatio;
                fPitchDelay = 0;
                p0 = fLastPitchRatio;
            } else {
                // A negative first level turns the velocity round, so softer notes then get the
                // larger depth. Velocity 0.25 gives v = 0.75, and with a sensitivity of 0.5 the
                // depth is 1 + 0.5 x (0.75 - 1) = 0.875.
                const float v = slot.fPitchEnv.fLevels[0] < 0.0f ? 1.0f - fVelocity : fVelocity;
                fPitchDepth = 1.0f + slot.value(kSlotPitchEnvVelSens) * (v - 1.0f);
                // Pitch ticks last 8 frames and amplitude ticks 2, hence the shifts by 3 here and
                // by 1 for fAmpDelay: a delay of 100 frames is 12 pitch ticks and 50 amplitude
                // ticks.
                fPitchDelay = d >> 3;
                startEnvelope(fPitchEnv, slot.fPitchEnv);
            }
            fPitchEnvOn = true;
        }
        if (slot.fEQEnable) {
            AESetupEQ(slot, rate, sr, fNoise, fEQ[0], fEQ[1], fSecondEQSet);
            fEQOn = true;
            if (slot.fEQEnvEnable != 0.0f) {
                if (iChokedVoice)
                    fEQEnv = iChokedVoice->fEQEnv;
                else
                    startEnvelope(fEQEnv, slot.fEQEnv);
                fEQEnvOn = true;
            }
        }
        if (slot.fAmpEnvEnable) {
            if (iChokedVoice)
                fAmpEnv = iChokedVoice->fAmpEnv;
            else
                startEnvelope(fAmpEnv, slot.fAmpEnv);
            fAmpDelay = d >> 1;
            // An amplitude tick is two frames, so there are sr / 2 ticks per second.
            fAttackRate = attackRate(slot.value(kSlotAmpEnvVel2Attack), slot.value(kSlotAmpEnvAttack), sr / 2.0);
            // Until the first envelope tick is rendered, a delayed note counts at full level in
            // GetPriority and does not look silent.
            fLevelForPriority = 1.0f;
            fAmpEnvOn = true;
        }
        if (slot.fFilterEnable) {
            if (iChokedVoice) {
                fFilter.fEnv = iChokedVoice->fFilter.fEnv;
                fFilter.fAmount = iChokedVoice->fFilter.fAmount;
            } else {
                // With the filter envelope disabled the envelope still runs, but an amount of 0
                // takes away its effect on the cutoff. Otherwise velocity 0.5 with a setting of 1
                // gives half the amount.
                startEnvelope(fFilter.fEnv, slot.fFilterEnv);
                fFilter.fAmount =
                    slot.fFilterEnvEnable ? 1.0f + (fVelocity - 1.0f) * slot.value(kSlotFilterEnvVel2Amount) : 0.0f;
            }
            // The attack is counted in filter steps: 48000 Hz with a step of 16 frames makes 3000
            // per second.
            const int32_t filterRate = AEUsableFilterRate(engine.fFilterEnvUpdateRate);
            fFilter.fAttackRate = attackRate(slot.value(kSlotFilterEnvVel2Attack), slot.value(kSlotFilterEnvAttack),
                                             static_cast<double>(sr) / filterRate);
        }
    }

    // A channel the slot does not use starts without supplier, so nothing of an earlier note
    // plays on in a reused voice.
    const double closeRate = fNoise ? rate : rate * slot.fPitchRatioDirect * p0;
    fClose.Trigger(slot.isChannelUsed(0) ? supplierOf(iAlternate, 0) : nullptr, closeRate, d,
                   fVelocityGain * fChannelGains[0] * slot.fLevel, slot.fMicBalance);
    const double ohRoomRate = fNoise ? rate : rate * slot.fPitchRatioOHRoom * p0;
    for (int32_t k = 0; k < kOHRoomChains; ++k) {
        float ga[4], gb[4];
        gainMatrices(k, ga, gb);
        fOHRoom[static_cast<size_t>(k)].Trigger(slot.isChannelUsed(2 * k + 1) ? supplierOf(iAlternate, 2 * k + 1) : nullptr,
                                                slot.isChannelUsed(2 * k + 2) ? supplierOf(iAlternate, 2 * k + 2) : nullptr,
                                                ohRoomRate, d, ga, gb);
    }
    // finishBatch skips the overhead and room chains while this is set, so a reused voice has to
    // clear it.
    fOHRoomSettled = false;
    fPlaying = true;
}

// Fills the batch's pitch ratios, EQ values and amplitude ticks. It returns false once the fade
// has reached zero, with the amplitude all zeros; the pitch and EQ envelopes have moved on by
// then. oConstantAmp is true only if every amplitude tick is 1.
bool cAEVoice::RenderEnvs(float* oPitchRatios, float* oEQValues, float* oAmp, bool& oConstantAmp) noexcept {
    oConstantAmp = false;
    cAEKPSlotParams& slot = *fSlotParams;
    if (fPitchEnvOn) {
        for (int32_t t = 0; t < kPitchTicks; ++t) {
            float v;
            // The first level is held during the delay, so the pitch offset is already there when
            // the sample begins.
            if (fPitchDelay > 0) {
                --fPitchDelay;
                v = slot.fPitchEnv.fLevels[0];
            } else {
                v = renderEnvelope(fPitchEnv, slot.fPitchEnv);
            }
            // The envelope is in octaves: level 1 at depth 0.5 gives 2^0.5, about 1.41.
            oPitchRatios[t] = std::exp2(v * fPitchDepth);
        }
        // Kept for a later note that chokes this voice and continues its pitch.
        fLastPitchRatio = oPitchRatios[kPitchTicks - 1];
    } else {
        for (int32_t t = 0; t < kPitchTicks; ++t) oPitchRatios[t] = 1.0f;
    }
    if (fEQEnvOn) {
        for (int32_t t = 0; t < kPitchTicks; ++t) oEQValues[t] = renderEnvelope(fEQEnv, slot.fEQEnv);
    } else {
        for (int32_t t = 0; t < kPitchTicks; ++t) oEQValues[t] = 1.0f;
    }

    const float muteStep = slot.fMuteStep;
    // The choke target scales the fade step, so 2 fades twice as fast as 1 and 0 holds the gain.
    // NaN counts as 1.
    const float target = std::isnan(fChokeTarget) ? 1.0f : limit(fChokeTarget, 0.0f, 1e30f);
    const float halfMuteStep = slot.fHalfMuteStep * target;
    // The fade of one tick: linear when stolen, quadratic when choked.
    auto fade = [&]() noexcept {
        // Stealing comes before choking, so a voice with both flags fades linearly.
        if (fStolen) {
            fFadeGain = std::max(0.0f, fFadeGain - muteStep);
            return fFadeGain;
        }
        if (fChoked) {
            fFadeGain = std::max(0.0f, fFadeGain - halfMuteStep);
            return fFadeGain * fFadeGain;
        }
        return 1.0f;
    };
    if (!(fFadeGain > 0.0f)) {  // also NaN
        for (int32_t t = 0; t < kAmpTicks; ++t) oAmp[t] = 0.0f;
        return false;
    }
    if (!fAmpEnvOn) {
        if (!fStolen && !fChoked) {
            for (int32_t t = 0; t < kAmpTicks; ++t) oAmp[t] = 1.0f;
            oConstantAmp = true;
            return true;
        }
        for (int32_t t = 0; t < kAmpTicks; ++t) oAmp[t] = fade();
        return true;
    }
    cAEEnvelopeTable& table = slot.fAmpEnv;
    const float slotAttack = table.fRates[0];
    // The table belongs to the slot but the attack rate to this note's velocity, so the rate is
    // swapped in and put back after the loop. A return in between would leave this note's attack
    // in the slot.
    table.fRates[0] = fAttackRate;
    // A negative value means not yet worked out. The search finds the last stage whose level rises
    // above the one before: levels 0, 1, 0.5, 0.5, 0 give stage 1, and 0, 1, 0.3, 0.8, 0 give
    // stage 3. The result stays in the slot, so code that changes the levels has to set it
    // negative again.
    if (slot.fAmpReleaseStage < 0) {
        const float* l = table.fLevels;
        slot.fAmpReleaseStage = l[4] > l[3] ? 4 : l[3] > l[2] ? 3 : l[2] > l[1] ? 2 : 1;
    }
    const int32_t releaseStage = slot.fAmpReleaseStage;
    for (int32_t t = 0; t < kAmpTicks; ++t) {
        // Neither the fade nor the envelope moves during the delay; a voice choked or stolen
        // before it sounds begins to fade only afterwards.
        if (fAmpDelay > 0) {
            --fAmpDelay;
            oAmp[t] = 0.0f;
            continue;
        }
        const float g = fade();
        int32_t stage = 0;
        const float level = renderEnvelope(fAmpEnv, table, stage);
        // Before that stage the priority uses the level still to come, so a note in its attack is
        // not taken for a quiet one. From then on it follows the real level.
        fLevelForPriority = stage >= releaseStage ? level : table.fLevels[releaseStage];
        oAmp[t] = g * level;
    }
    table.fRates[0] = slotAttack;
    if (fChoked && fFadeGain == 0.0f) fStolen = true;
    return true;
}

// Takes one sine value for the whole batch and then advances the phase, so the first batch uses
// the phase set by Trigger. It is called only while the depth is not 0; otherwise the phase stands
// still.
void cAEVoice::applyVibrato(const cAEEngineValues& iEngine, float iDepth, double& ioRate) noexcept {
    fVibratoRateHz = limit(iEngine.fVibratoRateHz, 0.1f, 1e6f);
    fVibratoStep = fVibratoRateHz * fBatchPeriod;
    const float value = cLFO::Sine(fVibratoPhase, fWaveState);
    fVibratoPhase = cLFO::wrapPhase(fVibratoPhase + fVibratoStep);
    // Depth 1 at the sine's peak gives 2^(2 / 12), about 1.12, which is two semitones up.
    ioRate *= std::exp2(2.0 * iDepth * value / 12.0);
}

// Picks where a slot channel is rendered. With several destinations it is a cleared work buffer,
// which handleDuplicatesAndSilent then adds to each of them; with one valid output it is that
// output itself. Without a valid output the mixing buffer takes the signal, and this class does
// not pass it on.
float* cAEVoice::bufferOf(int32_t iSlotChannel, float* const* ioOutputs, int32_t iChannelCount, float* iMixingBuffer,
                          float* iWorkBuffer) const noexcept {
    if (hasDuplicates(*fSlotParams, iSlotChannel)) {
        std::fill(iWorkBuffer, iWorkBuffer + kBatchFrames, 0.0f);
        return iWorkBuffer;
    }
    const int32_t output = fSlotParams->fDestinations[static_cast<size_t>(iSlotChannel)].fFirst;
    return output >= 0 && output < iChannelCount ? ioOutputs[output] : iMixingBuffer;
}

// Runs a whole batch for a single voice. To process several voices together, call BeginBatch on
// each, then RunStagesSideBySide, then FinishBatch on each.
void cAEVoice::RenderForMixer(bool* ioSilentFlags, float* const* ioOutputs, int32_t iChannelCount,
                              float* iMixingBuffer, float* const* iWorkBuffers) noexcept {
    beginBatch();
    if (StagesPending()) RunStages();
    finishBatch(ioSilentFlags, ioOutputs, iChannelCount, iMixingBuffer, iWorkBuffers);
}

void cAEVoice::BeginBatch() noexcept { beginBatch(); }

void cAEVoice::FinishBatch(bool* ioSilentFlags, float* const* ioOutputs, int32_t iChannelCount, float* iMixingBuffer,
                           float* const* iWorkBuffers) noexcept {
    finishBatch(ioSilentFlags, ioOutputs, iChannelCount, iMixingBuffer, iWorkBuffers);
}

// Leaves in fBatch what the two later steps read. Without slot parameters fBegun stays false,
// which makes finishBatch do nothing.
inline void cAEVoice::beginBatch() noexcept {
    fBatch.fBegun = false;
    fBatch.fCloseMixing = false;
    if (!fSlotParams) return;
    fBatch.fBegun = true;
    cAEKPSlotParams& slot = *fSlotParams;
    const cAEEngineValues& engine = fEngine.GetEngineValues();
    // Detects the note-off mode being switched on while the note sounds and fades the note as
    // stolen. A choked voice was heard at the square of its fade gain, so 0.5 becomes 0.25 before
    // the linear fade takes over; without this the level would jump up.
    if (slot.fNoteOffMode && !fNoteOffModeAtTrigger && !fStolen) {
        if (fChoked) fFadeGain *= fFadeGain;
        fStolen = true;
    }
    fNoteOffModeAtTrigger = slot.fNoteOffMode;

    fBatch.fFilterRate = AEUsableFilterRate(engine.fFilterEnvUpdateRate);
    // Without envelopes and fades every value of the batch is 1, as RenderEnvs would write them.
    fBatch.fPitch = kUnity;
    fBatch.fEQValues = kUnity;
    fBatch.fAmp = kUnity;
    fBatch.fConstantAmp = true;
    fBatch.fOk = true;
    // Has to name every state in which RenderEnvs could write something other than ones; a new
    // kind of envelope or fade must be added here too.
    if (fPitchEnvOn || fEQEnvOn || fAmpEnvOn || fStolen || fChoked || !(fFadeGain > 0.0f)) {
        fBatch.fOk = RenderEnvs(fBatch.fPitchValues, fBatch.fEQEnvValues, fBatch.fAmpValues, fBatch.fConstantAmp);
        fBatch.fPitch = fBatch.fPitchValues;
        fBatch.fEQValues = fBatch.fEQEnvValues;
        fBatch.fAmp = fBatch.fAmpValues;
    }
    fBatch.fRate = fPlaybackRate;
    const float vibratoDepth = limit(engine.fVibratoDepth, 0.0f, 1.0f);
    if (!fNoise && vibratoDepth != 0.0f) applyVibrato(engine, vibratoDepth, fBatch.fRate);

    fBatch.fFilterType = slot.fFilterType;
    if (slot.fFilterEnable) {
        // A filter step of 16 frames makes 64 / 16 = 4 envelope steps in the batch.
        const int32_t steps = kBatchFrames / fBatch.fFilterRate;
        cAEEnvelopeTable& table = slot.fFilterEnv;
        const float slotAttack = table.fRates[0];
        // The note's own attack rate is lent to the shared table, as for the amplitude, and the
        // slot's is restored after the loop.
        table.fRates[0] = fFilter.fAttackRate;
        table.fRateScale = 1.0f;
        cAEFilterCutoffInputs in;
        in.fCutoff = slot.value(kSlotFilterCutoff);
        in.fXMod2Cutoff = slot.value(kSlotFilterXMod2Cutoff);
        in.fKey2Cutoff = slot.value(kSlotFilterKey2Cutoff);
        in.fVel2Cutoff = slot.value(kSlotFilterVel2Cutoff);
        in.fEnvAmount = fFilter.fAmount * slot.value(kSlotFilterEnvAmount);
        in.fVelocity = fVelocity;
        in.fStrokeIndex = fStrokeIndex;
        in.fXMod = limit(engine.fXModSmoothed, 0.0f, 1.0f);
        in.fSampleRate = sampleRate();
        // The envelope runs every step; only the first and the last step's cutoffs are needed,
        // the steps between are ramped.
        float first = 0.0f, last = 0.0f;
        for (int32_t j = 0; j < steps; ++j) {
            last = renderEnvelope(fFilter.fEnv, table);
            if (j == 0) first = last;
        }
        table.fRates[0] = slotAttack;
        const float firstCutoff = fFilter.fFirstBatch ? AEFilterCutoff(in, first) : 0.0f;
        AEUpdateFilterParams(fFilterParams, fFilter, fBatch.fFilterType, slot.value(kSlotFilterResonance), firstCutoff,
                             AEFilterCutoff(in, last), steps);
    }

    fBatch.fFilterOn = slot.fEnvFiltersEnable && slot.fFilterEnable;
    fBatch.fDrive = slot.value(kSlotFilterDrive);
    // With constant amplitude and no EQ, filter or output filter, the close channel needs only its
    // gain. StartMix is then left out, and finishBatch renders straight into the target buffer
    // with RenderPlain.
    fBatch.fPlainClose = fBatch.fOk && fBatch.fConstantAmp && !fEQOn && !fBatch.fFilterOn &&
                         cAEDirectChain::OutputFilterOff(slot.fHiLoLowPassCoef, slot.fHiLoHighPassCoef);
    if (!fBatch.fPlainClose)
        fBatch.fCloseMixing = fClose.StartMix(closeRate(), fBatch.fPitch, fBatch.fOk, closeGain(), slot.fMicBalance);
}

// Works on what StartMix left in the close chain, EQ before drive and filter. The overhead and
// room chains get the same settings through RenderMix instead.
void cAEVoice::RunStages() noexcept {
    if (fEQOn) fClose.RunEQ(fEQ[0], fBatch.fEQValues);
    if (fBatch.fFilterOn) fClose.RunDriveAndFilter(fBatch.fFilterType, fBatch.fDrive, fFilterParams, fBatch.fFilterRate);
}

// Does for many voices what RunStages does for one, in the same order, with up to kLanes chains
// per call. A single voice, or the scalar build, takes the plain path.
void cAEVoice::RunStagesSideBySide(cAEVoice* const* iVoices, int32_t iCount, cAELaneWorkspace& ioWork) noexcept {
    constexpr int32_t kLanes = cAELaneWorkspace::kMaxLanes;
    if (iCount < 2 || cAESamplePlayer::scalarLoops()) {
        for (int32_t v = 0; v < iCount; ++v) iVoices[v]->RunStages();
        return;
    }
    cAEVoice* group[kLanes];
    cAEDirectChain* chains[kLanes];
    int32_t n = 0;

    // the EQ of every voice that has it, eight at a time
    cAEEQParamBuffers* eq[kLanes];
    const float* envelopes[kLanes];
    const auto runEQ = [&]() noexcept {
        // A false result means the group was not processed, so the chains run one by one below.
        // The call must therefore refuse before it changes a chain, or the EQ would be applied
        // twice.
        if (n > 1 && cAEDirectChain::RunEQSideBySide(chains, eq, envelopes, n, ioWork)) {
            n = 0;
            return;
        }
        for (int32_t l = 0; l < n; ++l) chains[l]->RunEQ(*eq[l], envelopes[l]);
        n = 0;
    };
    for (int32_t v = 0; v < iCount; ++v) {
        cAEVoice& voice = *iVoices[v];
        // fFiltered means that no filter work is left, so voices without a filter start as done.
        // It has to be set before the EQ test, which skips the rest of the loop.
        voice.fBatch.fFiltered = !voice.fBatch.fFilterOn;
        if (!voice.fEQOn) continue;
        chains[n] = &voice.fClose;
        eq[n] = &voice.fEQ[0];
        envelopes[n] = voice.fBatch.fEQValues;
        if (++n == kLanes) runEQ();
    }
    // Runs the last, partly filled group: 11 voices with EQ make a group of eight and then one of
    // three.
    runEQ();

    // then drive and filter, the voices of one filter type eight at a time
    const cAEFilterParamBuffers* params[kLanes];
    float drives[kLanes];
    for (int32_t v = 0; v < iCount; ++v) {
        cAEVoice& first = *iVoices[v];
        if (first.fBatch.fFiltered) continue;
        n = 0;
        // Starting at v puts the first voice in its own group. Filter types A, B, A make the
        // groups {0, 2} and {1}. Voices beyond a full group stay unmarked and are gathered when
        // the outer loop reaches them.
        for (int32_t w = v; w < iCount && n < kLanes; ++w) {
            cAEVoice& voice = *iVoices[w];
            if (voice.fBatch.fFiltered || voice.fBatch.fFilterType != first.fBatch.fFilterType) continue;
            voice.fBatch.fFiltered = true;
            group[n] = &voice;
            chains[n] = &voice.fClose;
            params[n] = &voice.fFilterParams;
            drives[n] = voice.fBatch.fDrive;
            ++n;
        }
        // The first voice's filter rate is used for the whole group, so the voices must have begun
        // the batch with the same engine rate. When the call refuses, each chain uses its own
        // voice's rate.
        if (n > 1 && cAEDirectChain::RunFilterSideBySide(chains, params, drives, first.fBatch.fFilterType,
                                                         first.fBatch.fFilterRate, n, ioWork))
            continue;
        for (int32_t l = 0; l < n; ++l)
            chains[l]->RunDriveAndFilter(group[l]->fBatch.fFilterType, drives[l], *params[l],
                                         group[l]->fBatch.fFilterRate);
    }
}

inline void cAEVoice::finishBatch(bool* ioSilentFlags, float* const* ioOutputs, int32_t iChannelCount,
                                  float* iMixingBuffer, float* const* iWorkBuffers) noexcept {
    if (!fBatch.fBegun) return;
    // Cleared at once, so a second call without a new beginBatch cannot add the same batch again.
    fBatch.fBegun = false;
    cAEKPSlotParams& slot = *fSlotParams;
    const float highCut = slot.fHiLoLowPassCoef;
    const float lowCut = slot.fHiLoHighPassCoef;
    float* close = bufferOf(0, ioOutputs, iChannelCount, iMixingBuffer, iWorkBuffers[0]);
    bool closeAdded = fBatch.fCloseMixing;
    if (fBatch.fPlainClose)
        closeAdded = fClose.RenderPlain(closeRate(), fBatch.fPitch, closeGain(), slot.fMicBalance, close);
    else if (closeAdded)
        fClose.FinishMix(highCut, lowCut, fBatch.fConstantAmp, fBatch.fAmp, close);
    if (closeAdded) handleDuplicatesAndSilent(0, ioOutputs, iChannelCount, close, ioSilentFlags);

    if (fOHRoomSettled) return;  // every chain found settled stays so until the next trigger
    const double ohRoomRate = fBatch.fRate * (fNoise ? 1.0 : slot.fPitchRatioOHRoom);
    // The overhead and room chains share the close channel's EQ set unless AESetupEQ filled a
    // second one.
    cAEEQParamBuffers& ohRoomEQ = fEQ[fSecondEQSet ? 1 : 0];
    bool settled = true;
    for (int32_t k = 0; k < kOHRoomChains; ++k) {
        // The flag stays true only if no chain had work, so a chain that comes to rest in this
        // batch is noticed in the next one.
        if (fOHRoom[static_cast<size_t>(k)].Settled()) continue;  // nothing to play, no tail
        settled = false;
        float* out[4];
        // Chain k feeds slot channels 4k + 1 to 4k + 4, so chain 1 has 5 to 8. The four work
        // buffers can be reused because the copies are added to the outputs before the next chain
        // clears them.
        for (int32_t l = 0; l < 4; ++l)
            out[l] = bufferOf(4 * k + 1 + l, ioOutputs, iChannelCount, iMixingBuffer, iWorkBuffers[l]);
        float ga[4], gb[4];
        gainMatrices(k, ga, gb);
        if (fOHRoom[static_cast<size_t>(k)].RenderMix(
                ohRoomRate, fBatch.fPitch, highCut, lowCut, fBatch.fOk, fBatch.fAmp, ga, gb, slot.f40HzCoef, out[0],
                out[1], out[2], out[3], fBatch.fFilterOn, fBatch.fFilterType, fBatch.fDrive, fFilterParams,
                fBatch.fFilterRate, fEQOn, ohRoomEQ, fBatch.fEQValues)) {
            for (int32_t l = 0; l < 4; ++l)
                handleDuplicatesAndSilent(4 * k + 1 + l, ioOutputs, iChannelCount, out[l], ioSilentFlags);
        }
    }
    fOHRoomSettled = settled;
}

// Marks the outputs that received sound as not silent and spreads a work buffer over its
// destinations. A first destination out of range drops the channel, including any further ones.
void cAEVoice::handleDuplicatesAndSilent(int32_t iSlotChannel, float* const* ioOutputs, int32_t iChannelCount,
                                         const float* iBuffer, bool* ioSilentFlags) noexcept {
    if (!fSlotParams || iSlotChannel < 0 || iSlotChannel >= kAESlotChannels) return;
    const cAEChannelDestinations& destinations = fSlotParams->fDestinations[static_cast<size_t>(iSlotChannel)];
    const int32_t output = destinations.fFirst;
    if (output < 0 || output >= iChannelCount) return;
    ioSilentFlags[output] = false;
    if (destinations.fMore[0] < 0) return;  // the chain rendered straight into its output
    auto add = [&](int32_t iOutput) {
        float* out = ioOutputs[iOutput];
        for (int32_t i = 0; i < kBatchFrames; ++i) out[i] += iBuffer[i];
        ioSilentFlags[iOutput] = false;
    };
    add(output);
    // A negative entry ends the list, while an output that does not exist is merely skipped.
    for (int32_t more : destinations.fMore) {
        if (more < 0) break;
        if (more < iChannelCount) add(more);
    }
}

// A player counts until its frame reaches the supplier's end; a delayed one stands before frame 0
// and so counts as well. Filter states still above kTailLevel keep the voice alive after that, so
// tails are not cut off. If nothing remains, fPlaying is cleared here.
bool cAEVoice::stillAlive() noexcept {
    auto playing = [](const cAESamplePlayer& iPlayer) {
        return iPlayer.Supplier() && iPlayer.Frame() < iPlayer.Supplier()->GetFrameCount();
    };
    auto ringing = [](float iZ) { return std::fabs(iZ) >= kTailLevel; };  // NaN does not ring
    if (fSlotParams) {
        if (playing(fClose.fPlayer) || ringing(fClose.fZ)) return true;
        for (const cAEOHRoomChain& chain : fOHRoom) {
            if (chain.fSettled) continue;
            if (playing(chain.fPlayerA) || playing(chain.fPlayerB)) return true;
            for (float z : chain.fZ)
                if (ringing(z)) return true;
        }
    }
    fPlaying = false;
    return false;
}

// Rates the voice by its loudest supplier, in dB: a level of 0.1 gives -20. The fade and the
// envelope level count too, so voices that are dying away rank lower.
float cAEVoice::GetPriority() const noexcept {
    if (!fSlotParams) return kSilentPriority;
    const cAEKPSlotParams& slot = *fSlotParams;
    float loudest = 0.0f;
    for (int32_t j = 0; j < kSuppliers; ++j) {
        const cAESamplePlayer& p = player(j);
        iAESampleDataSupplier* supplier = p.Supplier();
        float level = 0.0f;
        if (supplier) {
            // Before its peak a sample is judged at the peak, afterwards at the current frame, so
            // a hit that has just started does not seem quiet.
            const float r = supplier->GetApproxRMS(std::max(p.Frame(), supplier->GetApproxPeakOffset()));
            level = r * fVelocityGain * fChannelGains[static_cast<size_t>(j)];
            // The close channel has no microphone entry, so supplier j uses entry j - 1.
            if (j > 0) level *= slot.fMicrophones[static_cast<size_t>(j - 1)].fLevelGain;
        }
        loudest = std::max(loudest, level);
    }
    const float level = loudest * slot.fLevel * fFadeGain * (fAmpEnvOn ? fLevelForPriority : 1.0f);
    // Written as a negated comparison so that NaN is caught too; the logarithm then sees only
    // positive, finite levels.
    if (!(level >= kSilentLevel) || !std::isfinite(level)) return kSilentPriority;
    return 20.0f * std::log10(level);
}

// Reports the first player that has a supplier. During a delay the result can be negative: frame
// -4410 at 44100 Hz gives -0.1. The value -1 is reserved for no position, so a player at exactly
// -1 s is passed over.
float cAEVoice::GetVoiceSampleSourcePosInSec() const noexcept {
    for (int32_t j = 0; j < kSuppliers; ++j) {
        const cAESamplePlayer& p = player(j);
        if (!p.Supplier()) continue;
        const float seconds = static_cast<float>(p.Frame()) / p.Supplier()->GetSampleRate();
        if (seconds != -1.0f) return seconds;
    }
    return -1.0f;
}

} // namespace Block

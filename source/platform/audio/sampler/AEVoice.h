// One sounding note of the drum sampler: plays one alternate of a multi-microphone stack through
// nine sample players (the close chain and four overhead/room chains), shapes it with the
// pitch, EQ, amplitude and filter envelopes, a vibrato, the filter and the 12-band EQ, fades it
// out when it is stolen or choked, and adds it, one 64-frame batch per call, into the sampler's
// output channels through the kit-piece slot's routing and duplicate routes. The voice reads,
// but never owns, its slot's parameter set; the engine writes the flags below on note-off,
// choke and pitch bend.
// Threads: audio thread (Trigger, RenderEnvs, RenderForMixer, IsAlive, the queries: no
// allocation, no lock, no I/O). While a voice renders it writes its attack rates into the
// slot's shared envelope tables and restores them before returning, so the voices of one
// engine render one after the other on one thread. ResetAudio runs on the audio thread too.
#pragma once

#include "AEDirectChain.h"
#include "AEEQParamBuffers.h"
#include "AEEngineValues.h"
#include "AEFilterParamBuffers.h"
#include "AEKPSlotParams.h"
#include "AEMultiSample.h"
#include "AEOHRoomChain.h"
#include "AEVoiceFilter.h"
#include "BlockLimits.h"
#include "LFO.h"
#include "MultiStageEnvelopeA.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Block {

// What the engine hands to every trigger for the voice to keep: the velocity layer chosen
// (its RMS curve serves the choke search) and the multi-sample it belongs to, held while the
// voice keeps the layer.
struct cStoreInVoiceFromTrigger {
    iSampleDataLayer* fLayer = nullptr;
    pMultiSample fMultiSample;
};

class cAEVoice {
public:
    static constexpr int32_t kSuppliers = kAEMicChannels;  // close, then A and B of four chains
    static constexpr int32_t kOHRoomChains = 4;
    static constexpr int32_t kWorkBuffers = 4;
    static constexpr int32_t kPitchTicks = kBatchFrames / 8;  // pitch and EQ values per batch
    static constexpr int32_t kAmpTicks = kBatchFrames / 2;    // amplitude values per batch
    static constexpr int32_t kNoChokeGroup = -10;              // the choke group of pedal-down sounds

    // A free voice (stolen and choked, fade gain 0) that reads iEngine's values.
    explicit cAEVoice(const iAEEngineValues& iEngine) noexcept;
    // Gives back the players' usage counts and the trigger record.
    ~cAEVoice();
    cAEVoice(const cAEVoice&) = delete;
    cAEVoice& operator=(const cAEVoice&) = delete;

    // audio thread: releases the suppliers, takes the sample rate (0 and rates that are not
    // finite count as 44100) and forgets the slot: the voice ends at its next IsAlive.
    void ResetAudio(float iSampleRate) noexcept;

    // audio thread: starts the voice on iAlternate (suppliers 0 .. 8, missing ones are none) for
    // the slot iSlotParams. iChannelGains: one linear gain per supplier (missing entries are 0);
    // iDelayFrames: the frame of the batch at which the note begins; iChokedVoice: the voice
    // whose envelopes the new note continues, or null; iRate: the playback ratio.
    void Trigger(int32_t iSlotIndex, int32_t iStrokeIndex, int32_t iStealingGroup, int32_t iChokeGroup,
                 cAEKPSlotParams* iSlotParams, const cAEStackLayerAlt& iAlternate, float iVelocity, float iGain,
                 const std::vector<float>& iChannelGains, int32_t iDelayFrames, const cAEVoice* iChokedVoice,
                 double iRate, eAEMultiSamplesPerSlot iKind, const cStoreInVoiceFromTrigger& iRecord) noexcept;

    // audio thread: one batch of the envelopes and fades: 8 pitch ratios, 8 EQ values and 32
    // amplitude values (one per 2 frames); oConstantAmp tells that every amplitude value is 1.
    // False when the voice is silent for this batch.
    bool RenderEnvs(float* oPitchRatios, float* oEQValues, float* oAmp, bool& oConstantAmp) noexcept;

    // audio thread: renders one batch and adds it into the outputs (iChannelCount buffers of
    // 64 frames), clearing the silent flag of every output it adds to. iMixingBuffer takes what
    // is routed nowhere; iWorkBuffers (4 buffers) hold slot channels with duplicate routes.
    void RenderForMixer(bool* ioSilentFlags, float* const* ioOutputs, int32_t iChannelCount, float* iMixingBuffer,
                        float* const* iWorkBuffers) noexcept;
    // audio thread: RenderForMixer in three steps, so that the voice manager can run the close
    // chains' stages of several voices side by side between the first and the last of them.
    // BeginBatch: the envelopes, the filter's parameters and the close player's batch (not yet
    // added anywhere). RunStages: this voice's close-chain EQ, drive and filter, when
    // StagesPending. FinishBatch: the close chain's output and the overhead/room chains, added
    // into the outputs as RenderForMixer adds them.
    void BeginBatch() noexcept;
    bool StagesPending() const noexcept { return fBatch.fCloseMixing && (fEQOn || fBatch.fFilterOn); }
    // True when the close chain's EQ or filter is on (its stages may be pending after BeginBatch).
    bool StagesOn() const noexcept {
        return fSlotParams && (fEQOn || (fSlotParams->fEnvFiltersEnable && fSlotParams->fFilterEnable));
    }
    void RunStages() noexcept;
    void FinishBatch(bool* ioSilentFlags, float* const* ioOutputs, int32_t iChannelCount, float* iMixingBuffer,
                     float* const* iWorkBuffers) noexcept;
    // audio thread: RunStages of iCount voices whose stages are pending, the EQ of up to eight
    // and the filters of one type of up to eight at once in vector lanes; the same results.
    static void RunStagesSideBySide(cAEVoice* const* iVoices, int32_t iCount, cAELaneWorkspace& ioWork) noexcept;

    // audio thread: distributes slot channel iSlotChannel, rendered into iBuffer: without
    // duplicate routes the chain rendered straight into its output, whose flag is cleared;
    // with them iBuffer is added to the routed output and to each duplicate.
    void handleDuplicatesAndSilent(int32_t iSlotChannel, float* const* ioOutputs, int32_t iChannelCount,
                                   const float* iBuffer, bool* ioSilentFlags) noexcept;

    // audio thread: true while anything of the voice can still sound (a player before its end,
    // an output filter tail); clears the playing flag when not.
    bool IsAlive() noexcept {
        // a close sample before its end answers at once
        const cAESamplePlayer& close = fClose.fPlayer;
        return fPlaying && ((fSlotParams && close.Supplier() && close.Frame() < close.Supplier()->GetFrameCount()) ||
                            stillAlive());
    }
    // audio thread: the voice's loudness in dB for voice stealing; -1000 when below 1e-7.
    float GetPriority() const noexcept;
    // audio thread: the play position in seconds of the first player that has a supplier
    // (negative before the sample starts), -1 when none has.
    float GetVoiceSampleSourcePosInSec() const noexcept;

    const cAEDirectChain& closeChain() const noexcept { return fClose; }
    const cAEOHRoomChain& ohRoomChain(int32_t iChain) const noexcept { return fOHRoom[static_cast<size_t>(iChain)]; }
    // The player of supplier iSupplier (0 close, 2k + 1 and 2k + 2 chain k's A and B).
    const cAESamplePlayer& player(int32_t iSupplier) const noexcept;
    const cAEEQParamBuffers& eqSet(int32_t iSet) const noexcept { return fEQ[static_cast<size_t>(iSet)]; }
    const cAEFilterParamBuffers& filterParams() const noexcept { return fFilterParams; }

    //==== identity (written by Trigger) ====
    eAEMultiSamplesPerSlot fKind = kAEMainSound;
    int32_t fSlotIndex = 0;
    int32_t fStrokeIndex = 0;
    float fVelocity = 0.0f;  // 0 .. 1
    int32_t fStealingGroup = 0;
    int32_t fChokeGroup = 0;
    cAEKPSlotParams* fSlotParams = nullptr;  // null after ResetAudio: the voice does not render

    //==== fading (the engine and the manager write these) ====
    bool fStolen = true;
    bool fChoked = true;
    float fChokeTarget = 1.0f;  // multiplies the half-mute step
    float fFadeGain = 0.0f;
    bool fNoteOffModeAtTrigger = false;
    bool fPlaying = false;

    //==== pitch (the engine writes the bend) ====
    double fBaseRate = 1.0;
    double fBendRatio = 1.0;
    double fPlaybackRate = 1.0;  // base rate x bend ratio; the base rate alone for noises
    bool fNoise = false;

    //==== envelopes (the engine releases the amplitude and filter envelopes) ====
    bool fPitchEnvOn = false;
    cMultiStageEnvelopeA fPitchEnv;
    int32_t fPitchDelay = 0;  // ticks of 8 frames
    float fPitchDepth = 1.0f;
    float fLastPitchRatio = 1.0f;

    bool fEQOn = false;
    bool fSecondEQSet = false;
    bool fEQEnvOn = false;
    cMultiStageEnvelopeA fEQEnv;

    bool fAmpEnvOn = false;
    cMultiStageEnvelopeA fAmpEnv;
    float fAttackRate = 100.0f;  // per tick of 2 frames
    float fLevelForPriority = 1.0f;
    int32_t fAmpDelay = 0;  // ticks of 2 frames

    cAEVoiceFilterState fFilter;  // filter envelope, amount, attack rate, smoothed resonance

    //==== vibrato ====
    cLFO::wavestate fWaveState;
    float fVibratoPhase = 0.0f;  // 0 .. 1
    float fVibratoStep = 0.0f;
    float fVibratoRateHz = 20.0f;
    float fBatchPeriod = 1.0f / 44100.0f;

    //==== layer and gains ====
    cStoreInVoiceFromTrigger fRecord;
    std::array<float, kSuppliers> fChannelGains{};
    int32_t fChannelGainCount = 0;  // entries the trigger's vector held (at most 9)
    float fVelocityGain = 0.0f;

private:
    // IsAlive of a voice still flagged as playing.
    bool stillAlive() noexcept;
    // The usable sample rate of the engine (44100 for -1, 0 and rates that are not finite).
    float sampleRate() const noexcept;
    float attackRate(float iVel2Attack, float iAttack, double iTicksPerSecond) const noexcept;
    void gainMatrices(int32_t iChain, float* oGA, float* oGB) const noexcept;
    // The vibrato of depth iDepth (0 .. 1, not 0) applied to ioRate.
    void applyVibrato(const cAEEngineValues& iEngine, float iDepth, double& ioRate) noexcept;
    // The buffer slot channel iSlotChannel renders into (see RenderForMixer).
    float* bufferOf(int32_t iSlotChannel, float* const* ioOutputs, int32_t iChannelCount, float* iMixingBuffer,
                    float* iWorkBuffer) const noexcept;

    // The bodies of BeginBatch and FinishBatch, which RenderForMixer runs inline.
    [[gnu::always_inline]] void beginBatch() noexcept;
    [[gnu::always_inline]] void finishBatch(bool* ioSilentFlags, float* const* ioOutputs, int32_t iChannelCount,
                                            float* iMixingBuffer, float* const* iWorkBuffers) noexcept;
    double closeRate() const noexcept { return fBatch.fRate * (fNoise ? 1.0 : fSlotParams->fPitchRatioDirect); }
    float closeGain() const noexcept { return fVelocityGain * fChannelGains[0] * fSlotParams->fLevel; }

    // What BeginBatch found for FinishBatch.
    struct cBatch {
        alignas(16) float fPitchValues[kPitchTicks];
        alignas(16) float fEQEnvValues[kPitchTicks];
        alignas(16) float fAmpValues[kAmpTicks];
        const float* fPitch = nullptr;  // the values above, or a table of 1
        const float* fEQValues = nullptr;
        const float* fAmp = nullptr;
        double fRate = 1.0;  // the playback rate with the vibrato
        int32_t fFilterRate = 2;
        int32_t fFilterType = 0;
        float fDrive = 0.0f;
        bool fOk = true;
        bool fConstantAmp = true;
        bool fFilterOn = false;
        bool fPlainClose = false;   // the close chain's whole batch waits for FinishBatch
        bool fCloseMixing = false;  // StartMix rendered the close chain's stage buffer
        bool fFiltered = false;     // RunStagesSideBySide's mark
        bool fBegun = false;
    };

    const iAEEngineValues& fEngine;
    cBatch fBatch;
    cAEDirectChain fClose;
    std::array<cAEOHRoomChain, kOHRoomChains> fOHRoom;
    bool fOHRoomSettled = false;  // every overhead/room chain found settled since the trigger
    std::array<cAEEQParamBuffers, 2> fEQ;
    cAEFilterParamBuffers fFilterParams;
};

} // namespace Block

// The drum sampler's pool of 200 voices: chooses the voice of a new note (a free one, else by
// stealing the least important ones according to a priority that weighs loudness against how
// crowded a voice's stealing group, slot and stroke are), finds the voices a choking note
// silences, and renders all living voices once per batch. Only the first TotalVoiceCount voices
// are used; the engine writes the three counts once per batch.
// Threads: construction and UpdatedGlobals on the thread that builds the engine (they
// allocate); everything else on the audio thread: no allocation, no lock, no I/O.
#pragma once

#include "AEEngineValues.h"
#include "AEVoice.h"
#include "BlockLimits.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Block {

class cAEVoiceManager {
public:
    static constexpr int32_t kMaxVoices = 200;
    // The voices each new pool makes: kMaxVoices unless a test or fuzz harness that builds
    // many samplers asks for fewer (clamped to 1 .. kMaxVoices); the voice counts are then
    // held to the pool. Set it before the engines are built.
    static void SetPoolSizeForTesting(int32_t iVoices) noexcept;

    // Makes the 200 voices for iEngine, sets the counts to 20, 4 and 16 and sizes the count
    // vectors from the engine's sampler file.
    explicit cAEVoiceManager(const iAEEngineValues& iEngine);
    cAEVoiceManager(const cAEVoiceManager&) = delete;
    cAEVoiceManager& operator=(const cAEVoiceManager&) = delete;

    // Sizes each slot's per-stroke counts to the number of stroke types its keymap uses.
    void UpdatedGlobals();

    // audio thread: chooses a voice and starts it (see cAEVoice::Trigger for the arguments);
    // false when no voice could be started (every voice in use sounds and none was stolen):
    // the note is then dropped.
    bool Trigger(const cAEMappedKey& iKey, cAEKPSlotParams* iSlotParams, const cAEStackLayerAlt& iAlternate,
                 float iVelocity, float iGain, const std::vector<float>& iChannelGains, int32_t iDelayFrames,
                 const cAEVoice* iChokedVoice, double iRate, eAEMultiSamplesPerSlot iKind,
                 const cStoreInVoiceFromTrigger& iRecord) noexcept;

    // audio thread: the living voice of lowest adjusted priority among those whose stolen flag
    // is iStolen, or -1; oLowest and oHighest receive the lowest and highest adjusted priority.
    // The note to come (iSlot, iStroke) counts towards its slot and stroke.
    int32_t FindLowestPriorityVoice(bool iStolen, int32_t iSlot, int32_t iStroke, float& oLowest,
                                    float& oHighest) noexcept;
    // audio thread: the loudest active voice of choke group iGroup by its current sample level,
    // and that level as a MIDI velocity 1 .. 127; null when there is none.
    cAEVoice* FindChokeVoiceOld(int32_t iGroup, int32_t& oVelocity) noexcept;
    // audio thread: the loudest active, unchoked voice of choke group iGroup and sound kind
    // iKind by the RMS curve of its velocity layer, and that level; null when there is none.
    cAEVoice* FindChokeVoice(int32_t iGroup, int32_t iKind, float& oLevel) noexcept;

    // audio thread: one batch of every living voice into iChannelCount output buffers of 64
    // frames, which are cleared first; ioSilentFlags[c] stays true for an output nobody added to.
    // The count of voices alive after the batch (AliveVoiceCount's).
    int32_t RenderForMixer(bool* ioSilentFlags, int32_t iChannelCount, float* const* ioOutputs) noexcept;

    // audio thread: ResetAudio on all 200 voices.
    void ResetAllVoices(float iSampleRate) noexcept;

    // audio thread: takes the three counts, each clamped to 1 .. 200; when any of them changes,
    // every one of the 200 voices is reset for iSampleRate (true then).
    bool SetVoiceCounts(int32_t iTotal, int32_t iMinActive, int32_t iMaxActive, float iSampleRate) noexcept;
    int32_t TotalVoiceCount() const noexcept { return fTotalVoiceCount; }
    int32_t MinActiveVoiceCount() const noexcept { return fMinActiveVoiceCount; }
    int32_t MaxActiveVoiceCount() const noexcept { return fMaxActiveVoiceCount; }

    // Voice iIndex (0 .. 199).
    cAEVoice& Voice(int32_t iIndex) noexcept { return *fVoices[static_cast<size_t>(iIndex)]; }
    // audio thread: living voices that are not stolen, among the first TotalVoiceCount.
    int32_t ActiveVoiceCount() noexcept;
    // audio thread: living voices among the first TotalVoiceCount.
    int32_t AliveVoiceCount() noexcept;

private:
    const iAEEngineValues& fEngine;
    std::vector<std::unique_ptr<cAEVoice>> fVoices;
    int32_t fPoolSize = kMaxVoices;
    std::vector<int32_t> fSlotCounts;
    std::vector<int32_t> fGroupCounts;
    std::vector<std::vector<int32_t>> fSlotStrokeCounts;
    int32_t fSlotCount = 0;
    int32_t fTotalVoiceCount = 20;
    int32_t fMinActiveVoiceCount = 4;
    int32_t fMaxActiveVoiceCount = 16;
    std::vector<cAEVoice*> fBegun;   // RenderForMixer's voices of this batch, one entry per voice
    std::vector<cAEVoice*> fStaged;  // those whose close-chain stages wait
    std::unique_ptr<cAELaneWorkspace> fLaneWork = std::make_unique<cAELaneWorkspace>();
    alignas(16) float fMixingBuffer[kBatchFrames] = {};
    alignas(16) float fWorkBuffers[cAEVoice::kWorkBuffers][kBatchFrames] = {};
};

} // namespace Block

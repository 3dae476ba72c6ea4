// The drum sampler's engine: reads the sampler file, builds one parameter set per kit-piece
// slot and the pool of voices, binds its own model objects, turns MIDI events into voices
// through the keymap, renders one batch at a time, and on every idle tick switches slots to
// newly selected kit pieces and publishes how far their samples have loaded.
// Threads: built and destroyed on the thread that builds the graph. ParseMIDIMessage and
// renderOneBatch run on the audio thread: no allocation, no blocking lock, no I/O. The idle
// work (objectChanged, on a change of "IdleTimerTick") runs on the thread that changes the
// tick, the message thread; it only touches the slots' kit-piece bookkeeping and model objects.
#pragma once

#include "AEEngineValues.h"
#include "AEGlobals.h"
#include "AEKPSlotParams.h"
#include "AEMultiSample.h"
#include "AEOwnerCallbacks.h"
#include "AEParameterRamp.h"
#include "AESampleStore.h"
#include "AEVoiceManager.h"
#include "Model.h"
#include "PlugWrap.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Block {

struct cCreateArguments;

constexpr int32_t kAEMaxVoices = 200;
constexpr int32_t kAEMidiChannels = 16;
constexpr int32_t kAEHeadFrames = 32768;  // frames of every used channel that must be resident
// What a choke search found of the loudest sounding voice of a group.
struct cAEChokeMatch {
    float fLevel = 0.0f;            // linear
    float fPositionSeconds = 0.0f;  // in its sample
    iSampleDataLayer* fLayer = nullptr;
    iMultiSample* fStack = nullptr;
};

class cTQAudioEngine final : public iOwnerCallbacks, public iAEEngineValues, public Model::iObserver {
public:
    // Reads the sampler file of iArgs into iGlobals and builds everything; the file's and a
    // slot's format errors (xTQFormatException) propagate.
    cTQAudioEngine(pAEGlobals iGlobals, const cCreateArguments& iArgs);
    // Stops the idle work first, then releases the slots' kit pieces without a loading cycle.
    ~cTQAudioEngine();
    cTQAudioEngine(const cTQAudioEngine&) = delete;
    cTQAudioEngine& operator=(const cTQAudioEngine&) = delete;

    // Makes ready for iSampleRate: resets every voice and sets the modulation ramp's length
    // and step. A rate that is not positive and finite leaves the engine unprepared (silent).
    void prepare(float iSampleRate);

    //==== audio thread: no allocation, no blocking lock, no I/O ====
    // One MIDI event of this batch, before the batch is rendered.
    void ParseMIDIMessage(const PlugWrap::cMidiEvent& iEvent) noexcept;
    // Every keymap entry of the event's note, as sound kind iKind.
    void TriggerUsingKeyMap(const PlugWrap::cMidiEvent& iEvent, eAEMultiSamplesPerSlot iKind) noexcept;
    // Starts a voice when the first 32768 frames of every used channel of iAlt are resident;
    // otherwise asks for the missing heads (priority 2) and returns false.
    bool Trigger(const cAEMappedKey& iKey, cAEKPSlotParams& iSlot, const cAEStackLayerAlt& iAlt, float iVelocity,
                 float iGain, const std::vector<float>& iChannelGains, int32_t iDelay, const cAEVoice* iChoked,
                 double iRate, eAEMultiSamplesPerSlot iKind, const cStoreInVoiceFromTrigger& iRecord) noexcept;
    // Renders 64 frames into iChannelCount buffers and marks each channel silent or not;
    // silence until prepared.
    void renderOneBatch(bool* oChannelSilent, int32_t iChannelCount, float* const* iChannelPointers) noexcept;
    // After a gap in the batch clock: the bend and modulation ramps jump to their next input.
    void restartRamps() noexcept;
    // The host restarted: every voice stops at once, its chains forgetting their audio (no
    // release tail). The MIDI state (notes down, pedals, controllers) stays.
    void restart() noexcept;

    //==== owner of the slots ====
    void soloChanged() override;
    int32_t getFilterEnvUpdateRate() override { return fValues.fFilterEnvUpdateRate; }
    void sampleSetChanged() override;
    // The idle work: switches pending kit pieces, then advances the loading progress.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    void CalcLoadingProgressFromGUIThread();

    //==== what the voices read ====
    const cAEEngineValues& GetEngineValues() const noexcept override { return fValues; }
    bool GetHostTimeline(float& oTempo, float& oPosition) const noexcept override {
        return AEReadHostTimeline(fValues, oTempo, oPosition);
    }

    //==== what the block and tests read ====
    const cAEEngineValues& values() const { return fValues; }
    cAEVoiceManager& voiceManager() { return *fVoiceManager; }
    const scAEGlobals& globals() const { return *fGlobals; }
    const std::vector<pAEKPSlotParams>& slotParams() const { return fSlotParams; }
    bool anySolo() const { return fAnySolo; }
    int32_t totalVoiceCount() const { return fVoiceManager->TotalVoiceCount(); }
    int32_t minActiveVoiceCount() const { return fVoiceManager->MinActiveVoiceCount(); }
    int32_t maxActiveVoiceCount() const { return fVoiceManager->MaxActiveVoiceCount(); }
    // The bend (semitones) after the ramp, as last applied.
    float pitchBendSemitones() const { return fPitchBendRamp.current(); }
    int32_t xModRampLength() const { return fXModRamp.length(); }
    float xModRampLargestStep() const { return fXModRamp.largestStep(); }
    int32_t controller(int32_t iChannel, int32_t iController) const {
        return fControllers[static_cast<size_t>(iChannel)][static_cast<size_t>(iController)];
    }
    bool isNoteDown(int32_t iChannel, int32_t iNote) const {
        return fNoteDownCount[static_cast<size_t>(iChannel)][static_cast<size_t>(iNote)] != 0;
    }
    bool isSustained(int32_t iChannel, int32_t iNote) const {
        return fSustained[static_cast<size_t>(iChannel)][static_cast<size_t>(iNote)];
    }
    bool isSostenutoHeld(int32_t iChannel, int32_t iNote) const {
        return fSostenutoHeld[static_cast<size_t>(iChannel)][static_cast<size_t>(iNote)];
    }

private:
    // audio thread: model values with the range rules (non-finite gives the default).
    float readValue(int32_t iId, float iDefault) const noexcept;
    float readClamped(int32_t iId, float iDefault, float iLow, float iHigh) const noexcept;
    int32_t readCount(int32_t iId, int32_t iDefault) const noexcept;
    void resetControllers(int32_t iChannel) noexcept;
    void bindObjects();
    void updateVoiceCounts() noexcept;
    // Sends note-on and note-off of pedal noise iNote (1 .. 6) through the keymap as noises.
    void playNoise(const PlugWrap::cMidiEvent& iEvent, int32_t iNote) noexcept;
    void endNoise(const PlugWrap::cMidiEvent& iEvent, int32_t iNote) noexcept;
    //==== the voice pool (audio thread: no allocation, no blocking lock, no I/O) ====
    void resetAllVoices() noexcept;
    // Sets the bend ratio of every voice in use that is not a noise.
    void applyBend(float iRatio) noexcept;
    // Renders the living voices; returns how many of the voices in use are alive.
    int32_t renderVoices(bool* oChannelSilent, int32_t iChannelCount, float* const* iChannelPointers) noexcept;
    // The active voices (alive, not stolen) in use: of choke group iGroup, or all.
    void stealVoices(int32_t iGroup) noexcept;
    void stealAllVoices() noexcept;
    // Chokes the active voices of iGroup that are not choked yet, towards iTarget.
    void chokeVoices(int32_t iGroup, float iTarget) noexcept;
    // Moves the looping envelopes of iSlot's table on, for the active voices of iGroup.
    void releaseLoopingEnvelopes(int32_t iGroup, const cAEKPSlotParams& iSlot) noexcept;
    cAEVoice* findChokeVoiceOld(int32_t iGroup, int32_t& oVelocity) noexcept;
    cAEVoice* findChokeVoice(int32_t iGroup, cAEChokeMatch& oMatch) noexcept;
    // Steals voice iVoice; a choked one squares its fade gain first, so its output stays continuous.
    static void steal(cAEVoice& ioVoice) noexcept;
    // Whether every used channel of iAlt holds its head; requests the missing heads.
    bool headsResident(const cAEKPSlotParams& iSlot, const cAEStackLayerAlt& iAlt) const noexcept;

    Model::ObserverHandle fObserverHandle;  // direct: the idle tick
    cAEEngineValues fValues;
    pAEGlobals fGlobals;
    std::vector<pAEKPSlotParams> fSlotParams;
    Model::pStore fStore;
    pAESampleStore fSampleStore;
    std::string fPrefix;
    std::unique_ptr<cAEVoiceManager> fVoiceManager;
    bool fAnySolo = false;

    std::array<std::array<int8_t, 128>, kAEMidiChannels> fControllers{};
    std::array<std::array<uint8_t, 128>, kAEMidiChannels> fNoteDownCount{};
    std::array<std::array<bool, 128>, kAEMidiChannels> fSustained{};
    std::array<std::array<bool, 128>, kAEMidiChannels> fSostenutoHeld{};
    bool fRetunePending = false;
    cAEParameterRamp fPitchBendRamp{1000000.0f, 0.0001f, 8};
    cAEParameterRamp fXModRamp{1000000.0f, 0.0001f, 64};
    float fAppliedBend = 0.0f;

    int32_t fVoiceCounterId = -1, fTotalVoiceCountId = -1, fMinActiveVoiceCountId = -1,
            fMaxActiveVoiceCountId = -1, fTraceFilenamesId = -1, fLoadingProgressId = -1, fLoadingDataId = -1,
            fIdleTimerTickId = -1, fFilterEnvUpdateRateId = -1, fPitchBendId = -1, fPitchBendRangeUpId = -1,
            fPitchBendRangeDownId = -1, fVibratoRateId = -1, fVibratoDepthId = -1, fVibratoXModId = -1,
            fXModId = -1, fFXResetCounterId = -1;
    std::array<int32_t, 128> fNoteTuningIds{};
};

} // namespace Block

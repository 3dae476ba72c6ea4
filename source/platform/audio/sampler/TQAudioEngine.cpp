// The sampler engine's construction, its per-batch values and rendering, and its idle work.
// The MIDI side lives in TQAudioEngineMidi.cpp.
#include "TQAudioEngine.h"

#include "AEAudioReadBudget.h"
#include "AESampleManager.h"
#include "BlockLimits.h"
#include "BlockSystem.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace Block {

namespace {

// The wheel's centre: renderOneBatch maps 0 .. 1 to -1 .. 1, so 0.5 means no bend.
constexpr float kDefaultPitchBend = 0.5f;
// |bend| up to 0.05 is the wheel at rest; the float 0.475 lies a hair beyond it.
constexpr float kBendDeadZone = 0.05f + 1e-6f;
constexpr float kMaxSemitones = 48.0f;
constexpr int32_t kMinFilterEnvUpdateRate = 2;  // the voices' filter control cannot step by 1
constexpr int32_t kMaxFilterEnvUpdateRate = kBatchFrames;
// Counted per slot, and only for stacks not yet marked as loaded, so the work of one tick stays
// bounded.
constexpr int32_t kStacksExaminedPerTick = 32;
// Must differ from 0, which CalcLoadingProgressFromGUIThread takes as the start of a new cycle.
constexpr float kFirstProgress = 0.001f;
constexpr float kXModLargestStepAtOneHz = 4410.0f;  // divided by the sample rate
constexpr float kXModRampSeconds = 0.02f;

} // namespace

cTQAudioEngine::cTQAudioEngine(pAEGlobals iGlobals, const cCreateArguments& iArgs)
    : fGlobals(std::move(iGlobals)), fStore(iArgs.fModel), fSampleStore(iArgs.fSampleStore),
      fPrefix(iArgs.fModelPrefix) {
    fValues.fStore = fStore;
    fValues.fGlobals = fGlobals;
    // -1 marks an unbound object, for which readValue returns the default; an engine without a
    // store therefore plays untuned.
    fNoteTuningIds.fill(-1);
    for (int32_t c = 0; c < kAEMidiChannels; ++c) resetControllers(c);

    std::vector<std::string> microphones;
    // Has to run before the loop below, which builds the parameter sets from the slots and the
    // microphone list.
    fGlobals->LoadKeymap(iArgs, microphones);
    fSlotParams.reserve(fGlobals->fSlots.size());
    for (const auto& slot : fGlobals->fSlots)
        fSlotParams.push_back(std::make_shared<cAEKPSlotParams>(slot, iArgs, *this, microphones));
    soloChanged();
    fVoiceManager = std::make_unique<cAEVoiceManager>(*this);

    if (fStore) bindObjects();
    fVoiceManager->SetVoiceCounts(readCount(fTotalVoiceCountId, 20), readCount(fMinActiveVoiceCountId, 4),
                                  readCount(fMaxActiveVoiceCountId, 16), fValues.fSampleRate);
    // In batches: 8 x 64 = 512 frames at any sample rate, as prepare rescales only the modulation
    // ramp.
    fPitchBendRamp.setLength(8);
}

cTQAudioEngine::~cTQAudioEngine() {
    fObserverHandle.reset();  // no idle work from here on
    fFXResetCounterId = -1;   // giving the kit pieces back starts no loading cycle
    fVoiceManager.reset();    // the voices read the slots
    fSlotParams.clear();
}

void cTQAudioEngine::bindObjects() {
    // Names bound through this helper carry the engine's prefix; those bound without it, such as
    // PitchBend, are the same objects for every engine on the store.
    const auto own = [this](const char* iName, float iDefault) {
        return AEBindFloat(fStore, fPrefix + iName, iDefault);
    };
    fVoiceCounterId = own("VoiceCounter", 0.0f);
    fTotalVoiceCountId = own("TotalVoiceCount", 20.0f);
    fMinActiveVoiceCountId = own("MinActiveVoiceCount", 4.0f);
    fMaxActiveVoiceCountId = own("MaxActiveVoiceCount", 16.0f);
    fTraceFilenamesId = own("TraceFilenames", 0.0f);
    fLoadingProgressId = own("LoadingProgress", 0.0f);
    fLoadingDataId = own("LoadingData", 0.0f);
    fObserverHandle = fStore->connectObserver(*this, true);
    fIdleTimerTickId = AEBindFloat(fStore, "IdleTimerTick", 0.0f);
    // Needs the handle made above. Without this listener no tick reaches objectChanged, and
    // pending kit pieces and the loading progress would stand still.
    if (fIdleTimerTickId != -1) fStore->addListener(fObserverHandle, fIdleTimerTickId, 0, this, true);
    fFilterEnvUpdateRateId = own("FilterEnvUpdateRate", 2.0f);
    fPitchBendId = AEBindFloat(fStore, "PitchBend", kDefaultPitchBend);
    fPitchBendRangeUpId = own("PitchBendRangeUp", 2.0f);
    fPitchBendRangeDownId = own("PitchBendRangeDown", -2.0f);
    // The names are built once here, so the audio thread works with ids and builds no strings.
    for (int32_t n = 0; n < 128; ++n)
        fNoteTuningIds[static_cast<size_t>(n)] = own(("NoteTuning_" + std::to_string(n)).c_str(), 0.0f);
    fVibratoRateId = own("Vibrato_Rate", 0.0f);
    fVibratoDepthId = own("Vibrato_Depth", 0.0f);
    fVibratoXModId = own("Vibrato_XMod", 0.5f);
    fXModId = AEBindFloat(fStore, "XMod", 0.0f);
    fValues.fHostTempoId = fStore->nameToId("HostTempo");
    fValues.fHostPositionId = fStore->nameToId("HostPosition");
    fFXResetCounterId = AEBindFloat(fStore, "FX_ResetCounter", 0.0f);
}

void cTQAudioEngine::prepare(float iSampleRate) {
    if (!std::isfinite(iSampleRate) || iSampleRate <= 0.0f) {
        // Marks the engine as unprepared: renderOneBatch tests for a rate of 0 or less and writes
        // silence.
        fValues.fSampleRate = -1.0f;
        return;
    }
    fValues.fSampleRate = iSampleRate;
    resetAllVoices();
    // Whole batches: 48000 x 0.02 / 64 = 15, while 44100 gives 13.78, truncated to 13. The largest
    // step below is 4410 / 44100 = 0.1 at that rate.
    fXModRamp.setLength(static_cast<int32_t>(iSampleRate * kXModRampSeconds / static_cast<float>(kBatchFrames)));
    fXModRamp.setLargestStep(kXModLargestStepAtOneHz / iSampleRate);
}

//==== model values ====

// audio thread: no allocation, no blocking lock, no I/O
float cTQAudioEngine::readValue(int32_t iId, float iDefault) const noexcept {
    if (iId == -1 || !fStore) return iDefault;
    const float value = fStore->getFloat(iId);
    // std::clamp would pass a NaN through, and converting one to an integer is undefined, so it is
    // replaced before readClamped and readCount use the value.
    return std::isfinite(value) ? value : iDefault;
}

// audio thread: no allocation, no blocking lock, no I/O
float cTQAudioEngine::readClamped(int32_t iId, float iDefault, float iLow, float iHigh) const noexcept {
    return std::clamp(readValue(iId, iDefault), iLow, iHigh);
}

// audio thread: a voice count, truncated and limited to 1 .. 200.
int32_t cTQAudioEngine::readCount(int32_t iId, int32_t iDefault) const noexcept {
    const float value = readClamped(iId, static_cast<float>(iDefault), 1.0f, static_cast<float>(kAEMaxVoices));
    // Limited before the conversion, so the value fits an integer; 19.9 voices become 19.
    return static_cast<int32_t>(value);
}

void cTQAudioEngine::resetControllers(int32_t iChannel) noexcept {
    auto& controllers = fControllers[static_cast<size_t>(iChannel)];
    controllers.fill(0);
    // In MIDI, 7 is the channel volume and 10 the pan, centred at 64. The zeros elsewhere also
    // make the pedals read as up.
    controllers[7] = 100;
    controllers[10] = 64;
}

//==== per batch ====

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::updateVoiceCounts() noexcept {
    const int32_t minimum = readCount(fMinActiveVoiceCountId, 4);
    const int32_t maximum = readCount(fMaxActiveVoiceCountId, 16);
    const int32_t total = readCount(fTotalVoiceCountId, 20);
    const float rate = readClamped(fFilterEnvUpdateRateId, 2.0f, static_cast<float>(kMinFilterEnvUpdateRate),
                                   static_cast<float>(kMaxFilterEnvUpdateRate));
    fValues.fFilterEnvUpdateRate = static_cast<int32_t>(rate);
    fVoiceManager->SetVoiceCounts(total, minimum, maximum, fValues.fSampleRate);  // resets the voices on a change
}

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::restart() noexcept { resetAllVoices(); }

void cTQAudioEngine::restartRamps() noexcept {
    fPitchBendRamp.restart();
    fXModRamp.restart();
}

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::renderOneBatch(bool* oChannelSilent, int32_t iChannelCount,
                                    float* const* iChannelPointers) noexcept {
    // A named object, so that it lasts until the batch has been rendered; a temporary would be
    // gone after this line.
    const cAEAudioReadBatch reads;  // the clusters this batch may read itself when the loader lags
    updateVoiceCounts();

    const float bend = 2.0f * readClamped(fPitchBendId, kDefaultPitchBend, 0.0f, 1.0f) - 1.0f;
    // A wheel at 0.75 gives bend 0.5 and, with a range of 2, +1 semitone. At 0.25 the bend is -0.5
    // and the down range -2: their product is +1, hence the minus sign.
    float semitones = 0.0f;
    if (bend > kBendDeadZone)
        semitones = bend * readClamped(fPitchBendRangeUpId, 2.0f, -kMaxSemitones, kMaxSemitones);
    else if (bend < -kBendDeadZone)
        semitones = -(bend * readClamped(fPitchBendRangeDownId, -2.0f, -kMaxSemitones, kMaxSemitones));
    const float ramped = fPitchBendRamp.next(semitones);
    // Voices are retuned when the ramp has moved, or when TriggerUsingKeyMap started one since the
    // last batch: a new voice needs the current ratio even if the wheel stands still.
    if (ramped != fAppliedBend || fRetunePending) {
        fAppliedBend = ramped;
        applyBend(std::exp2(ramped / 12.0f));
        fRetunePending = false;
    }

    fValues.fXModSmoothed = fXModRamp.next(readClamped(fXModId, 0.0f, 0.0f, 1.0f));

    const float q = readClamped(fVibratoRateId, 0.0f, 0.0f, 1.0f);
    // q = 0.5 gives 24 x 0.125 / 0.5 = 6 Hz and q = 1 gives 24 Hz; q = 0 is raised to 0.1 Hz. The
    // divisor stays at 0.25 or above.
    fValues.fVibratoRateHz = std::max(0.1f, 24.0f * (q / 4.0f) / (0.75f - q / 2.0f));
    float depth = readClamped(fVibratoDepthId, 0.0f, 0.0f, 1.0f);
    const float vibratoXMod = readClamped(fVibratoXModId, 0.5f, 0.0f, 1.0f);
    if (vibratoXMod != 0.5f && fValues.fXModSmoothed != 0.0f) {
        // Below 0.5 the wheel scales the depth towards 0, above it towards 1. With a depth of 0.4,
        // m = -0.5 gives 0.2 and m = 0.5 gives 0.7, so the result stays within 0 .. 1.
        const float m = (vibratoXMod - 0.5f) * 2.0f * fValues.fXModSmoothed;
        if (m <= 0.0f)
            depth *= 1.0f + m;
        else
            depth += (1.0f - depth) * m;
    }
    fValues.fVibratoDepth = depth;

    // Tested after the ramps, which therefore keep following their inputs while the engine is
    // unprepared; the voice counter is left as it was.
    if (fValues.fSampleRate <= 0.0f) {
        for (int32_t c = 0; c < iChannelCount; ++c) {
            oChannelSilent[c] = true;
            std::memset(iChannelPointers[c], 0, sizeof(float) * static_cast<size_t>(kBatchFrames));
        }
        return;
    }
    const int32_t alive = renderVoices(oChannelSilent, iChannelCount, iChannelPointers);
    if (fVoiceCounterId != -1) fStore->setFloat(fVoiceCounterId, static_cast<float>(alive));
}

//==== the owner's side ====

void cTQAudioEngine::soloChanged() {
    bool any = false;
    // Recomputed over all slots, because one slot losing its solo says nothing about the others.
    for (const auto& slot : fSlotParams) any = any || slot->fSolo;
    fAnySolo = any;
}

void cTQAudioEngine::sampleSetChanged() {
    if (fFXResetCounterId == -1) return;
    // Progress 0 together with loading data 1 is the state from which the next idle tick recounts
    // the stacks. The destructor sets the counter id to -1 to get the early return above.
    fStore->setFloat(fFXResetCounterId, readValue(fFXResetCounterId, 0.0f) + 1.0f);
    if (fLoadingProgressId != -1) fStore->setFloat(fLoadingProgressId, 0.0f);
    if (fLoadingDataId != -1) fStore->setFloat(fLoadingDataId, 1.0f);
}

void cTQAudioEngine::objectChanged(int32_t, int32_t) {
    // Switching comes first, so a loading cycle started through sampleSetChanged during the switch
    // is picked up in this same tick.
    for (const auto& slot : fSlotParams) slot->UpdateStacksFromIdle();
    CalcLoadingProgressFromGUIThread();
}

void cTQAudioEngine::CalcLoadingProgressFromGUIThread() {
    if (fLoadingDataId == -1 || fLoadingProgressId == -1) return;
    const float loading = fStore->getFloat(fLoadingDataId);
    float progress = fStore->getFloat(fLoadingProgressId);
    // Loading data 0 means no cycle is running, and progress is held at 1. During a cycle,
    // progress 0 starts the count, values between continue it, and 1 waits for the sample manager.
    if (loading == 0.0f) {
        if (progress != 1.0f) fStore->setFloat(fLoadingProgressId, 1.0f);
        return;
    }
    if (progress == 1.0f) {
        const pAESampleManager manager = fSampleStore ? fSampleStore->getSampleManager() : nullptr;
        if (!manager || manager->IsDoneLoading()) fStore->setFloat(fLoadingDataId, 0.0f);
        return;
    }
    if (progress == 0.0f) {
        for (const auto& slot : fSlotParams) {
            cAELoadingProgress& bookkeeping = slot->fProgress;
            bookkeeping.fLoadedCount = 0;
            // Limited to the number of flags the bookkeeping has room for; stacks beyond it do not
            // enter the ratio.
            bookkeeping.fStackCount = std::min(slot->LoadingProgress_CountStacks(), kAEMaxLoadingStacks);
            bookkeeping.fLoaded.fill(false);
            bookkeeping.fSearchIndex = -1;
            bookkeeping.fSearchKind = bookkeeping.fSearchStroke = 0;
        }
        progress = kFirstProgress;
        fStore->setFloat(fLoadingProgressId, progress);
    }
    int64_t loaded = 0, stacks = 0;
    for (const auto& slot : fSlotParams) {
        cAELoadingProgress& bookkeeping = slot->fProgress;
        int32_t examined = 0;
        // Stacks already marked cost nothing from the limit: with the first 40 loaded, the scan
        // passes over them and asks about up to 32 of the rest.
        for (int32_t i = 0; i < bookkeeping.fStackCount && examined < kStacksExaminedPerTick; ++i) {
            if (bookkeeping.fLoaded[static_cast<size_t>(i)]) continue;
            ++examined;
            if (slot->LoadingProgress_IsStackLoaded(i, true)) {
                bookkeeping.fLoaded[static_cast<size_t>(i)] = true;
                ++bookkeeping.fLoadedCount;
            }
        }
        loaded += bookkeeping.fLoadedCount;
        stacks += bookkeeping.fStackCount;
    }
    // With no stacks at all the ratio is 1, so the cycle can end instead of dividing by 0.
    const float ratio = stacks == 0 ? 1.0f : static_cast<float>(loaded) / static_cast<float>(stacks);
    // Published only when it rises: 1 of 2000 stacks is 0.0005 and leaves the initial 0.001
    // standing, 3 of 4 gives 0.75.
    if (ratio > progress) fStore->setFloat(fLoadingProgressId, ratio);
}

} // namespace Block

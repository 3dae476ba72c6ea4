// The sampler engine's side of its voice pool: resets, bend, the stealing, choking and
// envelope releases that triggers ask for, the choke searches and rendering. Every loop runs
// over the voices in use (the first TotalVoiceCount).
#include "TQAudioEngine.h"

namespace Block {

namespace {

// Moves a looping envelope on to the stage after iTable's loop, from where it stands.
void leaveLoop(cMultiStageEnvelopeA& ioEnvelope, const cAEEnvelopeTable& iTable) noexcept {
    if (!ioEnvelope.fLooping) return;
    ioEnvelope.fStage = iTable.fLoopEnd;
    ioEnvelope.fStartLevel = ioEnvelope.fLevel;
    ioEnvelope.fPhase = 0.0f;
    ioEnvelope.fPosition = 1.0;
    ioEnvelope.fLooping = false;
}

} // namespace

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::resetAllVoices() noexcept { fVoiceManager->ResetAllVoices(fValues.fSampleRate); }

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::applyBend(float iRatio) noexcept {
    const int32_t total = fVoiceManager->TotalVoiceCount();
    for (int32_t i = 0; i < total; ++i) {
        cAEVoice& voice = fVoiceManager->Voice(i);
        if (voice.fNoise) continue;
        voice.fBendRatio = iRatio;
        voice.fPlaybackRate = voice.fBaseRate * iRatio;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
int32_t cTQAudioEngine::renderVoices(bool* oChannelSilent, int32_t iChannelCount,
                                     float* const* iChannelPointers) noexcept {
    return fVoiceManager->RenderForMixer(oChannelSilent, iChannelCount, iChannelPointers);
}

void cTQAudioEngine::steal(cAEVoice& ioVoice) noexcept {
    if (ioVoice.fChoked) ioVoice.fFadeGain *= ioVoice.fFadeGain;
    ioVoice.fStolen = true;
}

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::stealVoices(int32_t iGroup) noexcept {
    const int32_t total = fVoiceManager->TotalVoiceCount();
    for (int32_t i = 0; i < total; ++i) {
        cAEVoice& voice = fVoiceManager->Voice(i);
        if (voice.fChokeGroup == iGroup && !voice.fStolen && voice.IsAlive()) steal(voice);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::stealAllVoices() noexcept {
    const int32_t total = fVoiceManager->TotalVoiceCount();
    for (int32_t i = 0; i < total; ++i) {
        cAEVoice& voice = fVoiceManager->Voice(i);
        if (!voice.fStolen && voice.IsAlive()) steal(voice);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::chokeVoices(int32_t iGroup, float iTarget) noexcept {
    const int32_t total = fVoiceManager->TotalVoiceCount();
    for (int32_t i = 0; i < total; ++i) {
        cAEVoice& voice = fVoiceManager->Voice(i);
        if (voice.fChokeGroup != iGroup || voice.fStolen || voice.fChoked || !voice.IsAlive()) continue;
        voice.fChoked = true;
        voice.fChokeTarget = iTarget;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::releaseLoopingEnvelopes(int32_t iGroup, const cAEKPSlotParams& iSlot) noexcept {
    const int32_t total = fVoiceManager->TotalVoiceCount();
    for (int32_t i = 0; i < total; ++i) {
        cAEVoice& voice = fVoiceManager->Voice(i);
        if (voice.fChokeGroup != iGroup || voice.fStolen || !voice.IsAlive()) continue;
        leaveLoop(voice.fAmpEnv, iSlot.fAmpEnv);
        leaveLoop(voice.fFilter.fEnv, iSlot.fFilterEnv);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
cAEVoice* cTQAudioEngine::findChokeVoiceOld(int32_t iGroup, int32_t& oVelocity) noexcept {
    return fVoiceManager->FindChokeVoiceOld(iGroup, oVelocity);
}

// audio thread: no allocation, no blocking lock, no I/O
cAEVoice* cTQAudioEngine::findChokeVoice(int32_t iGroup, cAEChokeMatch& oMatch) noexcept {
    cAEVoice* voice = fVoiceManager->FindChokeVoice(iGroup, kAEMainSound, oMatch.fLevel);
    if (voice == nullptr) return nullptr;
    oMatch.fPositionSeconds = voice->GetVoiceSampleSourcePosInSec();
    oMatch.fLayer = voice->fRecord.fLayer;
    oMatch.fStack = voice->fRecord.fMultiSample.get();
    return voice;
}

} // namespace Block

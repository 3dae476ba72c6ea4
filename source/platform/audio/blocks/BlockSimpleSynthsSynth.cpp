// The simple synth block ("cSimpleSynth"): up to 127 voices played from its "inMidi" port,
// each a fixed three-partial tone (fundamental, second partial at equal strength, fourth at
// half) with a one-pole attack and release, summed into both channels of "out". Velocity and
// sample offsets are not used: every event of a batch takes effect before its first frame.
// "NumVoices" reports the sounding voices.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockSimpleSynths.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Block {

namespace {

constexpr int32_t kMaxVoices = 127;
constexpr int32_t kMidiInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kOutChannels = 2;
constexpr float kVoiceLevel = 0.2f;
constexpr float kLevelStep = 0.007f;
constexpr float kEndLevel = 0.00001f;

// x - floor(x). Phases are never negative here, so below 2^31 the integer truncation is the
// floor (and costs no library call).
inline float fract(float iValue) noexcept {
    if (iValue >= 0.0f && iValue < 2147483648.0f) return iValue - static_cast<float>(static_cast<int32_t>(iValue));
    return iValue - std::floor(iValue);
}

// One cycle of a polynomial sine.
inline float polySine(float iPhase) noexcept {
    const float t = 2.0f * fract(iPhase) - 1.0f;
    const float u = (std::fabs(t) - 0.5f) * 3.1415927f;
    const float u2 = u * u;
    const float c = u2 * (u2 * 0.03679168f - 0.49558073f) + 0.9988062f;
    return t <= 0.0f ? c : -c;
}

class cSimpleSynthBlock final : public abcBlock {
public:
    explicit cSimpleSynthBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void process(int32_t iPort, cAudioBatchBuffer& ioBuffer) override;
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // audio thread
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;
    // audio thread: every voice stops at once.
    void restart() noexcept override;

private:
    struct cVoice {
        float fPhase = 0.0f;
        float fNote = 0.0f;
        float fLevel = 0.0f;
        float fTargetLevel = 0.0f;
        uint8_t fNoteNumber = 0;
        float fIncrement = 0.0f;
    };

    void handle(const PlugWrap::cMidiEvent& iEvent) noexcept;
    void writeVoiceCount() noexcept;

    cVoice fVoices[kMaxVoices];
    int32_t fActiveVoices = 0;
    int32_t fVoiceCountId = -1;
    cConnection fMidiIn;
    cConnection* fMidiInSlot = &fMidiIn;
    cConnection* fOut = nullptr;
    cSampleRateGuard fRate;
    float fMix[kBatchFrames] = {};
};

cSimpleSynthBlock::cSimpleSynthBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    if (fArgs.fModel) {
        const std::string name = fArgs.fModelPrefix + "NumVoices";
        fVoiceCountId = fArgs.fModel->nameToId(name.c_str());
        if (fVoiceCountId < 0) fVoiceCountId = Model::getOrCreate(fArgs.fModel, name.c_str(), 0.0f, false);
    }
    fPortManager->registerPort(&fMidiInSlot, "inMidi", kMidiInPort, 0);
    fPortManager->registerPort(&fOut, "out", kOutPort, kOutChannels);
}

void cSimpleSynthBlock::prepare(float iSampleRate) { fRate.accept(iSampleRate); }

void cSimpleSynthBlock::writeVoiceCount() noexcept {
    if (fVoiceCountId >= 0) fArgs.fModel->setFloat(fVoiceCountId, static_cast<float>(fActiveVoices));
}

void cSimpleSynthBlock::handle(const PlugWrap::cMidiEvent& iEvent) noexcept {
    const uint8_t kind = iEvent.fStatus & 0xF0;
    if (kind == 0x90 && iEvent.fData2 != 0) {
        if (fActiveVoices >= kMaxVoices) return;
        cVoice& voice = fVoices[fActiveVoices];
        const auto note = static_cast<float>(iEvent.fData1);
        voice.fPhase = 0.0f;
        voice.fNote = note;
        voice.fLevel = 0.0f;
        voice.fTargetLevel = kVoiceLevel;
        voice.fNoteNumber = iEvent.fData1;
        voice.fIncrement = 440.0f * std::exp2((note - 69.0f) / 12.0f) / fRate.get();
        ++fActiveVoices;
        writeVoiceCount();
    } else if (kind == 0x80 || kind == 0x90) {
        for (int32_t v = 0; v < fActiveVoices; ++v)
            if (fVoices[v].fNoteNumber == iEvent.fData1) fVoices[v].fTargetLevel = 0.0f;
    }
}

void cSimpleSynthBlock::process(int32_t, cAudioBatchBuffer& ioBuffer) {
    if (fMidiIn.fAwake) {
        fMidiIn.fAwake = false;
        if (fMidiIn.fFrom != nullptr) {
            cMidiBatchBuffer midi;
            midi.fBatchTime = ioBuffer.fBatchTime;
            fMidiIn.fFrom->processMidi(fMidiIn.fFromPort, midi);
            if (midi.fEvents != nullptr)
                for (int32_t e = 0; e < midi.fNumEvents; ++e) handle(midi.fEvents[e]);
        }
    }
    if (fActiveVoices == 0) {
        ioBuffer.fGain = 0.0f;
        return;
    }
    // The voices are summed once, in voice order, and the sum copied to every channel: the
    // same values as adding each voice into each channel.
    float* mix = fMix;
    for (int32_t i = 0; i < kBatchFrames; ++i) mix[i] = 0.0f;
    for (int32_t e = 0; e < fActiveVoices;) {
        cVoice& voice = fVoices[e];
        bool ended = false;
        for (int32_t i = 0; i < kBatchFrames; ++i) {
            voice.fLevel = voice.fLevel + (voice.fTargetLevel - voice.fLevel) * kLevelStep;
            voice.fPhase = fract(voice.fPhase + voice.fIncrement);
            if (voice.fLevel < kEndLevel) {
                // The last voice moves into this slot and is rendered from frame 0.
                voice.fLevel = 0.0f;
                --fActiveVoices;
                fVoices[e] = fVoices[fActiveVoices];
                ended = true;
                break;
            }
            const float p = voice.fPhase;
            mix[i] += (polySine(p) + polySine(2.0f * p) + 0.5f * polySine(4.0f * p)) * 0.333f * voice.fLevel;
        }
        if (!ended) ++e;
    }
    const int32_t channels = std::min(kOutChannels, ioBuffer.fNumChannels);
    for (int32_t c = 0; c < channels; ++c) std::memcpy(ioBuffer.fChannels[c], mix, sizeof(float) * kBatchFrames);
    ioBuffer.clear(channels);
    writeVoiceCount();
    ioBuffer.fGain = 1.0f;
}

void cSimpleSynthBlock::wakeUp(int32_t, int32_t iBatchTime) { wakeOutput(fOut, iBatchTime); }

void cSimpleSynthBlock::restart() noexcept {
    fActiveVoices = 0;
    writeVoiceCount();
}

} // namespace

pBlock createSimpleSynthBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cSimpleSynthBlock>(iArgs, "Block::pBlock Block::createSimpleSynthBlock(const Block::cCreateArguments &)");
}

} // namespace Block

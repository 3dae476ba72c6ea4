// The basic sampler's slot and voice. A slot holds one handed-over sample (a handle record
// in its "SampleSourcePtr" object, resolved through the sample data registry), the note that
// plays it, a 2x2 level matrix, a rate, a play mode, fades and an optional amplitude
// envelope; it refreshes itself from the model lazily, after a listened change. A voice plays
// one note of one slot with four-point interpolation and adds it into two output channels.
// Threads: init on the graph-building thread; prepare where the block is prepared; validate,
// trigger, release and render on the audio thread (no allocation, no lock, no I/O).
#pragma once

#include "Model.h"
#include "MultiStageEnvelopeA.h"
#include "SampleDataRegistry.h"

#include <cstdint>
#include <string>

namespace Block {

constexpr int32_t kBasicSamplerMaxSlots = 128;
constexpr int32_t kBasicSamplerMaxVoices = 128;

// A slot's amplitude envelope: the table its voices' envelopes run through.
struct cBasicSamplerEnvelope {
    int32_t fStageCount = 1;
    int32_t fSustainStart = 0;
    int32_t fSustainEnd = 0;
    float fRateMultiplier = 1.0f;
    float fLevels[cMultiStageEnvelopeA::kMaxStages] = {1.0f};
    float fRates[cMultiStageEnvelopeA::kMaxStages] = {};  // phase units per frame
    float fCurves[cMultiStageEnvelopeA::kMaxStages] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};

    // Rebuilds the table from the attack and decay controls (0..1), the gate flag and the
    // rate; returns whether the slot uses an envelope (otherwise the table is left as it was).
    bool build(float iAttack, float iDecay, bool iGate, float iSampleRate) noexcept;
};

class cBasicSamplerSlot {
public:
    // The slot parameters, in binding order (their names: kParamNames).
    enum eParam {
        kLevelLL, kLevelRR, kLevelLR, kLevelRL, kRate, kNoteNumber, kPlayMode, kGateOnNoteOff, kMidiDelay,
        kBlockedBy, kSampleHalfAmpPos, kSampleExtendFactor, kSampleFadeLoopMs, kParamCount
    };
    // The slot's plain objects, in creation order (their names: kObjectNames).
    enum eObject {
        kSampleSourcePtr, kSampleSourcePtrCount, kSampleOffset, kSampleEndPos, kSampleLoopPos, kSampleFadeIn,
        kSampleFadeOut, kSampleRate, kSampleLength, kAmpEnvAttack, kAmpEnvDecay, kObjectCount
    };
    static const char* const kParamNames[kParamCount];
    static const char* const kObjectNames[kObjectCount];
    // The parameters' meta specs.
    static std::string metaSpecOf(int32_t iParam);

    cBasicSamplerSlot() = default;
    cBasicSamplerSlot(const cBasicSamplerSlot&) = delete;
    cBasicSamplerSlot& operator=(const cBasicSamplerSlot&) = delete;

    // Finds or creates the slot's objects below iPrefix (each with its default).
    void init(const Model::pStore& iStore, const std::string& iPrefix, cSampleDataRegistry& iRegistry);
    // The parameter views the block bound for this slot (owned by the block).
    void setParam(int32_t iParam, Model::cFloatParam* iView) { fParams[iParam] = iView; }
    int32_t objectId(int32_t iObject) const { return fIds[iObject]; }
    void prepare(float iSampleRate) noexcept;
    // Releases the adopted sample (the registry's writer frees it once nobody holds it).
    void releaseSample() noexcept;

    // audio thread: a listened object changed.
    void invalidate() noexcept { fValidated = false; }
    // audio thread: refreshes the slot from the model unless it is up to date.
    void validate() noexcept;

    // audio thread: the values read where they are used.
    double midiDelaySeconds() const noexcept;
    int32_t blockedBy() const noexcept;
    int32_t halfAmpPos() const noexcept;
    float extendFactor() const noexcept;
    float loopFadeFrames() const noexcept;

    // What validate leaves for the voices and the block.
    float fLevelLL = 0.5f, fLevelRR = 0.5f, fLevelLR = 0.5f, fLevelRL = 0.5f;
    float fRate = 1.0f;             // source frames per output frame
    float fVelocityDynamic = 1.0f;  // the block's VelToVolDynamic, copied in at every note-on
    int32_t fNoteNumber = -1;
    int32_t fPlayMode = 0;  // 0 forward, 1 reverse, 2 loop, 3 ping-pong loop
    bool fGateOnNoteOff = false;
    // The region: at least 4 frames from fLeft and fRight, or none (null pointers, length 0).
    const float* fLeft = nullptr;
    const float* fRight = nullptr;
    int32_t fRegionLength = 0;
    int32_t fLoopPosition = 0;  // in [0, region length - 4]
    uint64_t fSourceToken = 0;  // the token of the adopted sample; 0 for none
    int32_t fFadeInLength = 0;
    int32_t fFadeOutStart = 0;
    float fFadeInStep = 1.0f;
    float fFadeOutStep = 1.0f;
    bool fEnvelopeEnabled = false;
    cBasicSamplerEnvelope fEnvelope;

private:
    float param(int32_t iParam, float iLo, float iHi, float iDefault) const noexcept;
    float scaled(int32_t iParam, float iLo, float iHi, float iDefault) const noexcept;
    float object(int32_t iObject, float iLo, float iHi, float iDefault) const noexcept;
    uint64_t readRecordToken() const noexcept;
    void adoptRegion(int32_t iOffset, int32_t iEnd) noexcept;

    Model::pStore fStore;
    cSampleDataRegistry* fRegistry = nullptr;
    cSampleDataRef fCurrent;
    Model::cFloatParam* fParams[kParamCount] = {};
    int32_t fIds[kObjectCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int32_t fLastOffset = -999;
    int32_t fLastEnd = -999;
    int32_t fLastFadeIn = -1;
    int32_t fLastFadeOut = -1;
    float fSampleRate = 44100.0f;
    bool fValidated = false;
};

class cBasicSamplerVoice {
public:
    // audio thread: starts the voice on iSlot at iStartFrame (0 .. 64) of this batch; false
    // (the voice unchanged) for a slot without a region or with all four levels at 0.
    bool trigger(cBasicSamplerSlot& iSlot, int32_t iStartFrame, int32_t iVelocity, int32_t iNote) noexcept;
    // audio thread: adds this batch from the start frame on into the two 64-frame channels
    // (which may be one); may end the voice.
    void render(float* ioLeft, float* ioRight) noexcept;
    // audio thread: a gated voice whose envelope still holds moves on to its release.
    void release() noexcept;
    // audio thread: silent at once.
    void stop() noexcept { fActive = false; }

    bool isActive() const noexcept { return fActive; }
    int32_t noteNumber() const noexcept { return fNoteNumber; }
    const cBasicSamplerSlot* slot() const noexcept { return fSlot; }

private:
    cBasicSamplerSlot* fSlot = nullptr;
    int64_t fPosition = 0;  // 64 bits: a long loop at a high rate never overflows it
    float fFraction = 0.0f;
    int32_t fStartFrame = 0;
    int32_t fNoteNumber = 0;
    bool fActive = false;
    bool fEnvelopeEnabled = false;
    cMultiStageEnvelopeA fEnvelope;
    float fVelocityGain = 1.0f;
    bool fReverse = false;
    bool fLoop = false;
    bool fPingPong = false;
    int32_t fLoopLength = 0;
    uint64_t fSourceToken = 0;  // the sample it plays: a slot that adopts another ends it
};

} // namespace Block

// The basic sampler's slot (validation from the model, the envelope table) and voice (the
// renderer). Every value from the model is brought into range before use, and every read of
// sample data stays inside the slot's region: a region has at least 4 frames and the voice's
// four-frame window starts at most 4 frames before its end.
#include "BasicSampler.h"

#include "BlockEffectHelpers.h"

#include <algorithm>
#include <cmath>

namespace Block {

namespace {

constexpr float kMaxRateFactor = 16.0f;
constexpr float kMaxMidiDelaySeconds = 10.0f;
constexpr float kMaxHalfAmpPos = 16777216.0f;  // 2^24 frames
constexpr float kMaxLoopFadeMs = 20.0f;
constexpr float kMinSourceRate = 1000.0f;
constexpr float kMaxSourceRate = 768000.0f;
constexpr float kDefaultSourceRate = 44100.0f;
constexpr float kEndGain = 0.000001f;

// Frames to the rate of a stage: a stage shorter than 0.01 frames runs at 100 per frame.
inline float stageRate(float iFrames) noexcept { return iFrames < 0.01f ? 100.0f : 1.0f / iFrames; }
// floor(y) for a step y, |y| below 2^31 (the rate is at most 16 x 768000 / 500): the
// truncation corrected for negative values, without a library call.
inline float floorOf(float iY) noexcept {
    // For -1.25 the cast gives -1, which lies above the value, so the result becomes -2.
    const auto t = static_cast<float>(static_cast<int32_t>(iY));
    return t > iY ? t - 1.0f : t;
}
// The envelope's time law: 0 at 0, 1 at 1, bending towards short times.
inline float curveLaw(float iX) noexcept { return iX * 0.35f / (iX * -0.3f + 1.0f - 0.35f); }

} // namespace

//==== envelope table ====

bool cBasicSamplerEnvelope::build(float iAttack, float iDecay, bool iGate, float iSampleRate) noexcept {
    // Without attack, decay or gate the envelope would be flat. The table then stays untouched,
    // and a voice triggered in that state uses its velocity gain alone.
    if (!(iDecay < 1.0f || iAttack > 0.0f || iGate)) return false;
    const float r = iSampleRate;
    int32_t n = 0;
    if (iAttack > 0.0f) {
        // Stage n starts at level n and heads for level n + 1, so each part below writes its own
        // start and leaves n at the next free stage. Attack, decay and gate together give the
        // levels 0, 1, 0, 0.
        fLevels[0] = 0.0f;
        fCurves[0] = 0.5f;
        // The time is at most 0.25 s. An attack of 0.5 is squared to 0.25, bent to about 0.152 and
        // becomes about 0.038 s, or some 1678 frames at 44100.
        fRates[0] = stageRate(curveLaw(iAttack * iAttack) * 0.25f * r);
        n = 1;
    }
    fLevels[n] = 1.0f;
    if (iDecay < 1.0f) {
        fCurves[n] = 0.0311228f;
        // Decay times run from 0.005 s at 0 towards 5 s near 1; the offset keeps the shortest
        // decay from being a jump.
        fRates[n] = stageRate((curveLaw(iDecay * iDecay) * 4.995f + 0.005f) * r);
        fLevels[n + 1] = 0.0f;
        n = n + 1;
    }
    // The envelope holds here: at level 0 after a decay, at level 1 without one. With a gate this
    // index is also the closing stage that release jumps to.
    fSustainStart = fSustainEnd = n;
    if (iGate) {
        fCurves[n] = 0.5f;
        fRates[n] = stageRate(r * 0.0054095834f);
        fLevels[n + 1] = 0.0f;
        n = n + 1;
    }
    // Counts the levels, the final one included: 4 with attack, decay and gate.
    fStageCount = n + 1;
    fRateMultiplier = 1.0f;
    return true;
}

//==== slot ====

const char* const cBasicSamplerSlot::kParamNames[kParamCount] = {
    "LevelLL",    "LevelRR",   "LevelLR",          "LevelRL",            "Rate",
    "NoteNumber", "PlayMode",  "GateOnNoteOff",    "MidiDelay",          "BlockedBy",
    "SampleHalfAmpPos", "SampleExtendFactor", "SampleFadeLoopMs"};

// Indexed by the object constants, as are fIds and the defaults in init; the three orders must
// stay the same.
const char* const cBasicSamplerSlot::kObjectNames[kObjectCount] = {
    "SampleSourcePtr", "SampleSourcePtrCount", "SampleOffset", "SampleEndPos", "SampleLoopPos", "SampleFadeIn",
    "SampleFadeOut",   "SampleRate",           "SampleLength", "AmpEnvAttack", "AmpEnvDecay"};

std::string cBasicSamplerSlot::metaSpecOf(int32_t iParam) {
    // In the order of kParamNames. iParam is not checked, so it must be a valid index.
    static const float kDefaults[kParamCount] = {1.0f, 1.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0.0f,
                                                 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.5f};
    if (iParam == kSampleFadeLoopMs) return Model::metaSpec(0.5f, Model::kScale_Linear, 0.0f, kMaxLoopFadeMs, 0.5f, nullptr);
    return Model::metaSpec(kDefaults[iParam], Model::kScale_Disabled, 0.0f, 1.0f, 0.5f, nullptr);
}

void cBasicSamplerSlot::init(const Model::pStore& iStore, const std::string& iPrefix, cSampleDataRegistry& iRegistry) {
    static const float kObjectDefaults[kObjectCount] = {0.0f, 0.0f, 0.0f, -1.0f, -1.0f, 0.0f,
                                                        100.0f, 44100.0f, 0.0f, 0.0f, 1.0f};
    fStore = iStore;
    fRegistry = &iRegistry;
    // Objects that already exist keep their values; only missing ones are created with a default.
    // An end of -1 stands for the end of the data and a loop position of -1 for the middle of the
    // region.
    for (int32_t o = 0; o < kObjectCount; ++o) {
        const std::string name = iPrefix + kObjectNames[o];
        int32_t id = fStore->nameToId(name.c_str());
        if (id < 0) {
            // The sample record is the one object held as a string; the others are floats.
            if (o == kSampleSourcePtr) {
                id = fStore->createObject(name.c_str(), Model::kTypeString);
                fStore->setString(id, "", -1);
            } else {
                id = fStore->createObject(name.c_str(), Model::kTypeFloat);
                fStore->setFloat(id, kObjectDefaults[o]);
            }
        }
        fIds[o] = id;
    }
}

void cBasicSamplerSlot::prepare(float iSampleRate) noexcept {
    // The playback rate and the envelope's stage rates are derived from this rate, so they must be
    // computed again. validate divides by it, so it must be above 0.
    fSampleRate = iSampleRate;
    fValidated = false;
}

void cBasicSamplerSlot::releaseSample() noexcept {
    fCurrent.reset();
    // Token 0 goes with the empty reference. Otherwise the next validation would take the record's
    // token for the adopted one and skip the lookup, leaving no data behind it.
    fSourceToken = 0;
    fLeft = fRight = nullptr;
    fRegionLength = 0;
    fValidated = false;
}

float cBasicSamplerSlot::param(int32_t iParam, float iLo, float iHi, float iDefault) const noexcept {
    Model::cFloatParam* view = fParams[iParam];
    return sanitize(view != nullptr ? view->get() : iDefault, iLo, iHi, iDefault);
}

// The scaled value of a parameter whose model value lies in [iLo, iHi]; a meta spec that a
// script replaced cannot take it outside that range either.
float cBasicSamplerSlot::scaled(int32_t iParam, float iLo, float iHi, float iDefault) const noexcept {
    // The value is limited before scaling and again after it. A parameter without a view gives its
    // default unscaled.
    Model::cFloatParam* view = fParams[iParam];
    const float value = param(iParam, iLo, iHi, iDefault);
    return view != nullptr ? sanitize(view->fMeta.fScaleData.scale(value), iLo, iHi, iDefault) : value;
}

float cBasicSamplerSlot::object(int32_t iObject, float iLo, float iHi, float iDefault) const noexcept {
    return sanitize(fStore->getFloat(fIds[iObject]), iLo, iHi, iDefault);
}

double cBasicSamplerSlot::midiDelaySeconds() const noexcept {
    return param(kMidiDelay, 0.0f, kMaxMidiDelaySeconds, 0.0f);
}

int32_t cBasicSamplerSlot::blockedBy() const noexcept {
    Model::cFloatParam* view = fParams[kBlockedBy];
    return view != nullptr ? toIntSafe(view->get(), 0) : 0;
}

int32_t cBasicSamplerSlot::halfAmpPos() const noexcept {
    // render reads this, the extend factor and the loop fade in every batch, outside validate, so
    // a change reaches a sounding voice without a new validation.
    return static_cast<int32_t>(scaled(kSampleHalfAmpPos, 0.0f, kMaxHalfAmpPos, 0.0f));
}

float cBasicSamplerSlot::extendFactor() const noexcept { return scaled(kSampleExtendFactor, 0.0f, 1.0f, 1.0f); }

float cBasicSamplerSlot::loopFadeFrames() const noexcept {
    float ms = param(kSampleFadeLoopMs, 0.0f, 1.0f, 0.5f);
    Model::cFloatParam* view = fParams[kSampleFadeLoopMs];
    if (view != nullptr) ms = sanitize(view->fMeta.fScaleData.scale(ms), 0.0f, kMaxLoopFadeMs, 0.5f * kMaxLoopFadeMs);
    // Milliseconds to frames: 10 ms at 44100 is 441 frames.
    return ms * fSampleRate / 1000.0f;
}

// The token of the slot's record: 0 unless the object holds exactly one well-formed record.
uint64_t cBasicSamplerSlot::readRecordToken() const noexcept {
    const int32_t id = fIds[kSampleSourcePtr];
    // The length is compared before the copy, so a string that is not exactly one record is turned
    // away without being read into the buffer.
    if (fStore->getStringSize(id) != static_cast<int32_t>(kSampleRecordSize)) return 0;
    char record[kSampleRecordSize];
    const int32_t n = fStore->getString(id, record, static_cast<int32_t>(kSampleRecordSize));
    if (n != static_cast<int32_t>(kSampleRecordSize)) return 0;
    return SampleRecord_read(record, kSampleRecordSize);
}

// The region from the adopted sample: offset and end against the data length (the shortest
// channel's); fewer than 4 frames count as none.
void cBasicSamplerSlot::adoptRegion(int32_t iOffset, int32_t iEnd) noexcept {
    // Cleared first, so that every early return below leaves the slot without a region, which
    // trigger and render test for.
    fLeft = fRight = nullptr;
    fRegionLength = 0;
    if (!fCurrent || fCurrent->channelCount() < 1) return;
    const int32_t frames = fCurrent->frames();
    // Length and adoption count go back to the model before the region is measured, so an offset
    // that leaves fewer than 4 frames is still counted, as is a new offset into the same sample.
    fStore->setFloat(fIds[kSampleLength], static_cast<float>(frames));
    fStore->setFloat(fIds[kSampleSourcePtrCount], fStore->getFloat(fIds[kSampleSourcePtrCount]) + 1.0f);
    // 64 bits, because a very negative end minus a large offset would overflow 32. With 1000
    // frames, offset 100 and end 900 the region has 800 frames; a negative end other than -1
    // leaves none.
    int64_t length = frames;
    if (iEnd != -1 && iEnd < length) length = iEnd;
    const int64_t offset = iOffset >= 1 ? iOffset : 0;
    length -= offset;
    if (length < 4) return;
    const float* left = fCurrent->channel(0);
    // A mono sample is read through both pointers; of more than two channels the first two are
    // used.
    const float* right = fCurrent->channelCount() == 1 ? left : fCurrent->channel(1);
    fLeft = left + offset;
    fRight = right + offset;
    fRegionLength = static_cast<int32_t>(length);
}

void cBasicSamplerSlot::validate() noexcept {
    // While the flag is set this costs one test, so trigger and render can both call it. Changed
    // model values handled below take effect only once the flag has been cleared.
    if (fValidated || !fStore) return;

    // The record: the same token as the adopted one needs no lookup; another is resolved
    // (a token the registry does not know is no sample).
    const uint64_t token = readRecordToken();
    cSampleDataRef fresh;
    uint64_t freshToken = 0;
    // fresh stays empty here on purpose: with equal tokens the assignment further down is not
    // reached, so the adopted sample is kept.
    if (token != 0 && token == fSourceToken) {
        freshToken = token;
    } else if (token != 0) {
        fresh = fRegistry->acquire(token);
        if (fresh) freshToken = token;
    }
    const int32_t offset = toIntSafe(fStore->getFloat(fIds[kSampleOffset]), 0);
    const int32_t end = toIntSafe(fStore->getFloat(fIds[kSampleEndPos]), -1);
    // A new offset or end moves the region within the same sample, so it is measured again even
    // when the token is unchanged.
    if (freshToken != fSourceToken || offset != fLastOffset || end != fLastEnd) {
        fLastOffset = offset;
        fLastEnd = end;
        if (freshToken != fSourceToken) {
            fCurrent = std::move(fresh);  // the old sample goes back to the registry's writer
            fSourceToken = freshToken;
        }
        adoptRegion(offset, end);
        // The fade-out start depends on the region's length, so both fades must be recomputed; -1
        // can never equal a length limited to 0 or more.
        fLastFadeIn = fLastFadeOut = -1;
    }

    // Fades, at least 0 frames.
    const int32_t fadeIn = std::max(0, toIntSafe(fStore->getFloat(fIds[kSampleFadeIn]), 0));
    if (fadeIn != fLastFadeIn) {
        fLastFadeIn = fadeIn;
        fFadeInLength = fadeIn;
        fFadeInStep = fadeIn > 0 ? 1.0f / static_cast<float>(fadeIn) : 1.0f;
    }
    const int32_t fadeOut = std::max(0, toIntSafe(fStore->getFloat(fIds[kSampleFadeOut]), 100));
    if (fadeOut != fLastFadeOut) {
        fLastFadeOut = fadeOut;
        // 1000 frames with a fade of 100 start fading after index 900, and index 950 gets (1000 -
        // 950) / 100 = 0.5. A fade of 0 starts at 1000, which no read index reaches.
        fFadeOutStart = fRegionLength - fadeOut;
        fFadeOutStep = fadeOut > 0 ? 1.0f / static_cast<float>(fadeOut) : 1.0f;
    }

    // Matrix, rate, note, mode, loop.
    fLevelLL = scaled(kLevelLL, 0.0f, 1.0f, 1.0f);
    fLevelRR = scaled(kLevelRR, 0.0f, 1.0f, 1.0f);
    fLevelLR = scaled(kLevelLR, 0.0f, 1.0f, 0.0f);
    fLevelRL = scaled(kLevelRL, 0.0f, 1.0f, 0.0f);
    const float rateFactor = scaled(kRate, 0.0f, kMaxRateFactor, 1.0f);
    fNoteNumber = fParams[kNoteNumber] != nullptr ? toIntSafe(fParams[kNoteNumber]->get(), -1) : -1;
    fGateOnNoteOff = fParams[kGateOnNoteOff] != nullptr && fParams[kGateOnNoteOff]->get() == 1.0f;
    int32_t loop = toIntSafe(fStore->getFloat(fIds[kSampleLoopPos]), -1);
    if (loop < 0) loop = fRegionLength / 2;
    // The loop starts at least 4 frames before the end, so its period in render is at least 1 and
    // the modulo never divides by 0. In 1000 frames a position of 999 becomes 996.
    const int32_t lastLoop = fRegionLength >= 4 ? fRegionLength - 4 : 0;
    fLoopPosition = loop < lastLoop ? loop : lastLoop;
    const int32_t mode = fParams[kPlayMode] != nullptr ? toIntSafe(fParams[kPlayMode]->get(), 0) : 0;
    fPlayMode = mode < 0 ? 0 : mode > 3 ? 3 : mode;
    float sourceRate = fStore->getFloat(fIds[kSampleRate]);
    // Written as a negated range test so that NaN also fails it. A rate outside the range is
    // replaced, not limited to the nearest bound.
    if (!(sourceRate >= kMinSourceRate && sourceRate <= kMaxSourceRate)) sourceRate = kDefaultSourceRate;
    // Source frames per output frame: a 48000 sample at an output rate of 96000 and factor 1
    // advances by 0.5.
    fRate = sourceRate / fSampleRate * rateFactor;

    // The amplitude envelope.
    const float attack = object(kAmpEnvAttack, 0.0f, 1.0f, 0.0f);
    const float decay = object(kAmpEnvDecay, 0.0f, 1.0f, 1.0f);
    fEnvelopeEnabled = fEnvelope.build(attack, decay, fGateOnNoteOff, fSampleRate);

    fValidated = true;
}

//==== voice ====

bool cBasicSamplerVoice::trigger(cBasicSamplerSlot& iSlot, int32_t iStartFrame, int32_t iVelocity,
                                 int32_t iNote) noexcept {
    // Must come first: the tests and copies below use values that validation fills in. A false
    // return from the two tests leaves the voice as it was.
    iSlot.validate();
    if (iSlot.fLevelLL == 0.0f && iSlot.fLevelRR == 0.0f && iSlot.fLevelLR == 0.0f && iSlot.fLevelRL == 0.0f)
        return false;
    if (iSlot.fLeft == nullptr || iSlot.fRegionLength < 4) return false;
    // kBatchFrames itself is allowed and means the first frame of the next batch: render then only
    // resets the start and returns.
    fStartFrame = iStartFrame < 0 ? 0 : iStartFrame > kBatchFrames ? kBatchFrames : iStartFrame;
    fPosition = 0;
    fFraction = 0.0f;
    fSlot = &iSlot;
    fActive = true;
    const float v = iSlot.fVelocityDynamic;
    const auto velocity = static_cast<float>(iVelocity);
    // 16129 is 127 squared. At full dynamics velocity 64 gives about 0.254, at dynamics 0 the gain
    // is 1 for any velocity, and values between blend the two.
    fVelocityGain = velocity * velocity * v / 16129.0f + (1.0f - v);
    fReverse = fLoop = fPingPong = false;
    // Fixed for the life of the voice, whereas the slot's loop position may change at a later
    // validation; render limits its read index for that reason.
    fLoopLength = iSlot.fRegionLength - iSlot.fLoopPosition;
    fNoteNumber = iNote;
    // Kept so that render can tell when the slot has moved to another sample.
    fSourceToken = iSlot.fSourceToken;
    if (iSlot.fPlayMode == 1) {
        fReverse = true;
        // The last position with four frames to read: 996 in a region of 1000.
        fPosition = iSlot.fRegionLength - 4;
    } else if (iSlot.fPlayMode >= 2) {
        fLoop = true;
        fPingPong = iSlot.fPlayMode == 3;
    }
    fEnvelopeEnabled = iSlot.fEnvelopeEnabled;
    if (fEnvelopeEnabled) {
        fEnvelope.fPhase = 0.0f;
        fEnvelope.fStage = 0;
        // Starts from the table's first level: 0 with an attack, 1 without.
        fEnvelope.fStartLevel = fEnvelope.fLevel = iSlot.fEnvelope.fLevels[0];
        fEnvelope.fPosition = 1.0;
        fEnvelope.fLooping = true;
    }
    return true;
}

void cBasicSamplerVoice::release() noexcept {
    // Without the gate a note-off changes nothing and the voice plays on. fLooping is cleared
    // below, so a second note-off does not restart the closing stage.
    if (fSlot == nullptr || !fSlot->fGateOnNoteOff || !fEnvelope.fLooping) return;
    fEnvelope.fStage = fSlot->fEnvelope.fSustainEnd;
    // The closing stage starts from the level reached so far, so a note-off during the attack or
    // decay does not jump.
    fEnvelope.fStartLevel = fEnvelope.fLevel;
    fEnvelope.fPhase = 0.0f;
    fEnvelope.fPosition = 1.0;
    fEnvelope.fLooping = false;
}

void cBasicSamplerVoice::render(float* ioLeft, float* ioRight) noexcept {
    if (!fActive || fSlot == nullptr) return;
    cBasicSamplerSlot& slot = *fSlot;
    slot.validate();
    // The slot lost its region, or adopted another sample: the data this voice read may be
    // gone.
    if (slot.fLeft == nullptr || slot.fRegionLength < 4 || slot.fSourceToken != fSourceToken) {
        fActive = false;
        return;
    }
    if (fStartFrame > kBatchFrames - 1) {
        fStartFrame = 0;
        return;
    }

    // Per-batch values.
    const float rate = fReverse ? -slot.fRate : slot.fRate;
    const float levelLL = slot.fLevelLL, levelRR = slot.fLevelRR, levelLR = slot.fLevelLR, levelRL = slot.fLevelRL;
    const float* left = slot.fLeft;
    const float* right = slot.fRight;
    const int32_t fadeInLength = slot.fFadeInLength;
    const int32_t fadeOutStart = slot.fFadeOutStart;
    const float fadeInStep = slot.fFadeInStep;
    const float fadeOutStep = slot.fFadeOutStep;
    const int32_t length = slot.fRegionLength;
    const int32_t loopPosition = slot.fLoopPosition;
    const int32_t h = slot.halfAmpPos();
    const float x = slot.extendFactor();
    const float fade = slot.loopFadeFrames();

    // The gain of the whole batch is computed ahead of the sample loop. Entries before the start
    // frame stay unset and are not read.
    float gains[kBatchFrames];
    const int32_t first = fStartFrame;
    if (fEnvelopeEnabled) {
        const cBasicSamplerEnvelope& table = slot.fEnvelope;
        float level = 0.0f, phase = 0.0f;
        int32_t stage = 0;
        for (int32_t i = first; i < kBatchFrames; ++i) {
            fEnvelope.render(table.fStageCount, table.fSustainStart, table.fSustainEnd, table.fRateMultiplier,
                             table.fLevels, table.fRates, table.fCurves, level, phase, stage);
            gains[i] = level * fVelocityGain;
        }
    } else {
        for (int32_t i = first; i < kBatchFrames; ++i)
            gains[i] = fVelocityGain;
    }

    const int32_t e = length - 3;  // positions below e still have four frames to read
    // The loop's period in read positions: 1000 frames looped from 500 give m = 497, covering the
    // indexes 500 to 996.
    const int32_t m = fLoopLength - 3;
    const bool loop = fLoop && m > 0;  // a loop of no frames plays as a one-shot
    const float loopFadeStart = static_cast<float>(e) - fade;
    // With h = 0 the decay correction is switched off; k stays 0 to avoid the division.
    const float k = h != 0 ? 2.0f / static_cast<float>(h) : 0.0f;
    const int32_t lastIndex = e - 1;

    // The state in locals: the output stores cannot alias them.
    int64_t position = fPosition;
    float fraction = fFraction;
    bool active = true;
    for (int32_t i = first; i < kBatchFrames; ++i) {
        float u = gains[i];
        const int64_t p = position;
        int32_t index;
        if (p < e && p >= 0) {
            index = static_cast<int32_t>(p);
        } else if (!loop) {
            active = false;  // the region shrank under a one-shot
            break;
        } else {
            // j is the offset within the current pass: with e = 997 and m = 497, position 997
            // gives 0 and position 1100 gives 103.
            int64_t j = (p - e) % m;
            if (fPingPong && ((p - j) / m) % 2 == 0) {
                // Passes whose quotient is even run backwards with inverted sign. With e = 997 and
                // m = 497, position 997 gives the quotient 2 and j = 497, so it would read index
                // 997; the limit below brings that to 996.
                j = m - j;
                u = -u;
            }
            const int64_t at = loopPosition + j;
            index = static_cast<int32_t>(at < lastIndex ? at : lastIndex);
            float d = 1.000001f;
            float g = 1.0f;
            if (h != 0) {
                // d is the decay expected at the index read and g the one at the unwrapped
                // position. With h = 1000, index 1000 and position 1500 they are about 0.0625 and
                // 0.0156, a ratio of 0.25. The small addend keeps the divisor above 0 for large
                // indexes.
                d = std::exp2(-2.0f * (static_cast<float>(index) * k)) + 0.000001f;
                g = std::exp2(-2.0f * (static_cast<float>(p) * k));
            }
            // x blends the correction in: at 0 the loop keeps its level, at 1 it takes the full
            // ratio and goes on fading with each pass.
            u = u * ((g / d - 1.0f) * x + 1.0f);
        }
        if (index > lastIndex) index = lastIndex;
        if (index < 0) index = 0;
        // Tested before the fades: a fade-in is 0 at index 0 and would otherwise end the voice on
        // its first frame. A velocity gain of 0 does end it there.
        if (std::fabs(u) < kEndGain) {
            active = false;
            break;
        }
        const auto fi = static_cast<float>(index);
        // Goes by the index read, so a loop that reaches into the fade-in is faded on each pass.
        if (index < fadeInLength) u = u * fi * fadeInStep;
        if (loop) {
            // From the first frame of the loop on (p == e included): the first pass over the
            // seam is faded like every later one.
            if (p >= e && static_cast<float>(loopPosition) + fade > fi) u = u * (fi - static_cast<float>(loopPosition)) / fade;
            // Applies to the first pass too, so the level is already low at the seam. With a fade
            // of 0 neither loop condition can hold, which keeps the division by fade from being
            // reached.
            if (fi > loopFadeStart) u = u * (static_cast<float>(e) - fi) / fade;
        } else if (index > fadeOutStart) {
            u = u * static_cast<float>(length - index) * fadeOutStep;
        }

        const float t = fraction;
        const float* l = left + index;
        const float* r = right + index;
        // Cubic interpolation between l[1] and l[2], with the outer two frames shaping the slopes:
        // t = 0 gives l[1] exactly, and t near 1 approaches l[2].
        const float lv = l[1] + 0.5f * t * ((l[2] - l[0]) + t * ((2.0f * l[0] - 5.0f * l[1] + 4.0f * l[2] - l[3]) +
                                                                  t * (3.0f * l[1] - 3.0f * l[2] + l[3] - l[0])));
        const float rv = r[1] + 0.5f * t * ((r[2] - r[0]) + t * ((2.0f * r[0] - 5.0f * r[1] + 4.0f * r[2] - r[3]) +
                                                                  t * (3.0f * r[1] - 3.0f * r[2] + r[3] - r[0])));
        // Added to what the buffers hold, so several voices can share them. RL is the right
        // channel's share in the left output, LR the reverse.
        ioLeft[i] += (levelLL * lv + levelRL * rv) * u;
        ioRight[i] += (levelRR * rv + levelLR * lv) * u;

        const float y = fraction + rate;
        // Whole frames go to the position and the rest stays as fraction: 0.75 + 0.5 moves on by 1
        // and leaves 0.25. In reverse, 0 - 0.25 gives -1 and 0.75, so the fraction still counts
        // forward.
        const float n = floorOf(y);
        fraction = y - n;
        position += static_cast<int64_t>(n);
        // A one-shot ends at either side of the region: forward at e, in reverse below 0.
        if (!loop && (position >= e || position < 0)) {
            active = false;
            break;
        }
    }
    fPosition = position;
    fFraction = fraction;
    fActive = active;
    // The offset holds for the batch of the trigger only; later batches render from their first
    // frame.
    fStartFrame = 0;
}

} // namespace Block

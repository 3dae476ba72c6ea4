// The sampler engine's MIDI side: per-channel controller, note and pedal state, and the walk
// of a note's keymap row that decides, entry by entry, which slot, sound, layer, alternate,
// gain and rate a trigger uses and which sounding voices it chokes or steals. Data bytes of
// 0x80 and above are not MIDI and are ignored; a frame offset outside the batch is limited to it.
#include "TQAudioEngine.h"

#include "BlockLimits.h"
#include "BlockMidiFilter.h"

#include <algorithm>
#include <cmath>

namespace Block {

namespace {

constexpr int32_t kSustainPedal = 64;
constexpr int32_t kSostenutoPedal = 66;
constexpr int32_t kSoftPedal = 67;
constexpr int32_t kAllSoundOff = 120;
constexpr int32_t kResetAllControllers = 121;
constexpr int32_t kPedalDown = 64;
// Velocity of the note-offs made up here when a pedal lets go of a note whose key is already up.
constexpr int32_t kPedalOffVelocity = 64;
constexpr int32_t kNoiseVelocity = 64;
constexpr float kMinMatchingRange = 0.01f;  // dB: a narrower release-matching range matches at the top
// Seconds: release matching reads the old sample's level curve no earlier than this, even if the
// voice has just begun.
constexpr float kMinReleasePosition = 0.14f;
// Below this an entry is skipped altogether; from here up to kSilentGainObject it still starts a
// voice, at gain 0.
constexpr float kMinGainObject = 0.00001f;
constexpr float kSilentGainObject = 0.005f;
constexpr float kMaxSemitones = 48.0f;

// Pedal noises, as notes of the keymap.
enum : int32_t { kSustainDownNoise = 1, kSustainUpNoise, kSostenutoDownNoise, kSostenutoUpNoise, kSoftDownNoise,
                 kSoftUpNoise };

// The velocity curve: x c / ((2c - 1) x + 1 - c), 0.5 is linear; limited to 0 .. 1.
float curve(float iX, float iCurve) {
    // With c = 0.75, x = 0.5 gives 0.375 / 0.5 = 0.75. The divisor is 0 for c = 0 at x = 1 and for
    // c = 1 at x = 0; x itself is the answer there.
    const float denominator = (2.0f * iCurve - 1.0f) * iX + 1.0f - iCurve;
    if (denominator == 0.0f) return std::clamp(iX, 0.0f, 1.0f);
    const float value = iX * iCurve / denominator;
    return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : std::clamp(iX, 0.0f, 1.0f);
}

// min + (max - min) * curve(x), or max when min equals max.
float curvedRange(float iMin, float iMax, float iX, float iCurve) {
    if (iMin == iMax) return iMax;
    return iMin + (iMax - iMin) * curve(iX, iCurve);
}

// The layer number 1 .. 127 of a layer position l (as given, so any float): l * 127 + iRound
// truncated and limited; NaN gives 1.
int32_t layerNumber(float iL, float iRound) {
    // l = 0.5 gives 63.5 and so layer 63 with iRound 0, but 64 with iRound 0.5. The limits are
    // applied before the conversion, and a NaN fails the first comparison.
    const float x = iL * 127.0f + iRound;
    return static_cast<int32_t>(x >= 1.0f ? (x <= 127.0f ? x : 127.0f) : 1.0f);
}

// An S-shaped rise from 0 to 1 with level ends; 0.5 gives 0.5. iR must not be negative, as only
// the upper end is limited.
float smooth(float iR) { return iR <= 1.0f ? (3.0f - 2.0f * iR) * iR * iR : 1.0f; }

float dBToGain(float iDecibels) { return std::pow(10.0f, iDecibels / 20.0f); }

// Where a sounding voice's level lies in a stack's release-matching range, 0 .. 1: the top for
// a range too narrow to divide by and for a level that is not a number.
float matchingLevel(float iLevel, float iMin, float iMax) {
    // Written as a negated comparison so that a NaN range also takes this exit. For a range of -60
    // .. -20 dB, a level of -30 dB gives 30 / 40 = 0.75.
    if (!(std::fabs(iMax - iMin) >= kMinMatchingRange)) return 1.0f;
    const float ratio = (iLevel - iMin) / (iMax - iMin);
    return std::isnan(ratio) ? 1.0f : std::clamp(ratio, 0.0f, 1.0f);
}

} // namespace

//==== parsing ====

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::ParseMIDIMessage(const PlugWrap::cMidiEvent& iEvent) noexcept {
    // Both bytes index or fill arrays of 128 entries further on, so this test has to stay first.
    if (!isDataByte(iEvent.fData1) || !isDataByte(iEvent.fData2)) return;
    PlugWrap::cMidiEvent event = iEvent;
    event.fSampleOffset = std::clamp(iEvent.fSampleOffset, 0, kBatchFrames - 1);
    const int32_t c = event.fStatus & 0x0F;
    const int32_t n = event.fData1;
    const int32_t v = event.fData2;
    int32_t kind = event.fStatus & 0xF0;
    // MIDI defines a note-on with velocity 0 as a note-off. The status byte is rewritten too,
    // because TriggerUsingKeyMap reads it from the event.
    if (kind == 0x90 && v == 0) {
        kind = 0x80;
        event.fStatus = static_cast<uint8_t>(0x80 | c);
    }
    auto& controllers = fControllers[static_cast<size_t>(c)];
    auto& downCount = fNoteDownCount[static_cast<size_t>(c)];
    auto& sustained = fSustained[static_cast<size_t>(c)];
    auto& held = fSostenutoHeld[static_cast<size_t>(c)];
    // The pedals as they were before this event: the new controller value is stored at the very
    // end.
    const bool sustainDown = controllers[kSustainPedal] >= kPedalDown;
    const bool sostenutoDown = controllers[kSostenutoPedal] >= kPedalDown;

    switch (kind) {
    case 0x90:
        // A key struck again belongs to the finger, so the pedal's claim on it is dropped; its
        // next note-off decides anew.
        sustained[static_cast<size_t>(n)] = false;
        // Stops at 255, since wrapping round to 0 would make the key read as up.
        if (downCount[static_cast<size_t>(n)] < 255) ++downCount[static_cast<size_t>(n)];
        if (sustainDown) TriggerUsingKeyMap(event, kAEPedalDownSound);
        TriggerUsingKeyMap(event, kAEMainSound);
        return;
    case 0x80:
        downCount[static_cast<size_t>(n)] = 0;
        // The note-off is only remembered: the release is triggered when the sustain pedal comes
        // up.
        if (sustainDown) {
            sustained[static_cast<size_t>(n)] = true;
            return;
        }
        // A note caught by the sostenuto pedal likewise waits, with its flag still set, until that
        // pedal comes up.
        if (sostenutoDown && held[static_cast<size_t>(n)]) return;
        TriggerUsingKeyMap(event, kAEMainSound);
        held[static_cast<size_t>(n)] = false;
        return;
    case 0xB0: break;
    default: return;  // pitch bend reaches the engine through "PitchBend"
    }

    const int32_t previous = controllers[static_cast<size_t>(n)];
    // Only crossings of 64 count: 30 to 90 is a press, while a further move from 90 to 100 does
    // nothing but store the value.
    const bool goingDown = v >= kPedalDown && previous < kPedalDown;
    const bool goingUp = v < kPedalDown && previous >= kPedalDown;
    switch (n) {
    case kSustainPedal:
        if (goingUp) {
            for (int32_t note = 0; note < 128; ++note) {
                if (!sustained[static_cast<size_t>(note)]) continue;
                // A note the sostenuto pedal still holds stays silent about its release until that
                // pedal rises. The key can be down here, because sostenuto-up passes held notes to
                // the sustain pedal without looking at the key.
                if (!(sostenutoDown && held[static_cast<size_t>(note)]) && downCount[static_cast<size_t>(note)] == 0)
                    TriggerUsingKeyMap(makeMidiEvent(event.fSampleOffset, 0x80 | c, note, kPedalOffVelocity),
                                       kAEMainSound);
                sustained[static_cast<size_t>(note)] = false;
            }
            // Follows the note-offs above, whose release matching searches for voices that are
            // still active.
            stealVoices(cAEVoice::kNoChokeGroup);
            playNoise(event, kSustainUpNoise);
            endNoise(event, kSustainDownNoise);
        } else if (goingDown) {
            playNoise(event, kSustainDownNoise);
            endNoise(event, kSustainUpNoise);
        }
        break;
    case kSostenutoPedal:
        if (goingUp) {
            for (int32_t note = 0; note < 128; ++note) {
                if (!held[static_cast<size_t>(note)]) continue;
                // With the sustain pedal down the note passes to it. Otherwise it is released if
                // its key is up; a key still down just loses the hold and is released by its own
                // note-off.
                if (sustainDown)
                    sustained[static_cast<size_t>(note)] = true;
                else if (downCount[static_cast<size_t>(note)] == 0)
                    TriggerUsingKeyMap(makeMidiEvent(event.fSampleOffset, 0x80 | c, note, kPedalOffVelocity),
                                       kAEMainSound);
                held[static_cast<size_t>(note)] = false;
            }
            playNoise(event, kSostenutoUpNoise);
            endNoise(event, kSostenutoDownNoise);
        } else if (goingDown) {
            // Catches just the keys down at this moment; notes struck later are not held by this
            // pedal.
            for (int32_t note = 0; note < 128; ++note)
                if (downCount[static_cast<size_t>(note)] != 0) held[static_cast<size_t>(note)] = true;
            playNoise(event, kSostenutoDownNoise);
            endNoise(event, kSostenutoUpNoise);
        }
        break;
    case kSoftPedal:
        if (goingUp) {
            playNoise(event, kSoftUpNoise);
            endNoise(event, kSoftDownNoise);
        } else if (goingDown) {
            playNoise(event, kSoftDownNoise);
            endNoise(event, kSoftUpNoise);
        }
        break;
    // Takes no channel, so it reaches the voices of the whole pool, whatever channel the message
    // came on.
    case kAllSoundOff: stealAllVoices(); break;
    case kResetAllControllers:
        resetControllers(c);
        // The bend is one model value for all channels. renderOneBatch reads it in the next batch
        // and ramps back to no bend.
        if (fPitchBendId != -1) fStore->setFloat(fPitchBendId, 0.5f);
        break;
    default: break;
    }
    // Stored last, because the edge tests need the old value. The noises and releases triggered
    // above therefore still see the previous controller state.
    controllers[static_cast<size_t>(n)] = static_cast<int8_t>(v);
}

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::playNoise(const PlugWrap::cMidiEvent& iEvent, int32_t iNote) noexcept {
    // Goes to the keymap directly rather than through ParseMIDIMessage, so the noise notes leave
    // the note-down and pedal flags untouched.
    TriggerUsingKeyMap(makeMidiEvent(iEvent.fSampleOffset, 0x90 | (iEvent.fStatus & 0x0F), iNote, kNoiseVelocity), kAENoises);
}

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::endNoise(const PlugWrap::cMidiEvent& iEvent, int32_t iNote) noexcept {
    TriggerUsingKeyMap(makeMidiEvent(iEvent.fSampleOffset, 0x80 | (iEvent.fStatus & 0x0F), iNote, kNoiseVelocity), kAENoises);
}

//==== the keymap ====

// audio thread: no allocation, no blocking lock, no I/O
void cTQAudioEngine::TriggerUsingKeyMap(const PlugWrap::cMidiEvent& iEvent, eAEMultiSamplesPerSlot iKind) noexcept {
    if (!isDataByte(iEvent.fData1) || !isDataByte(iEvent.fData2) || !fSampleStore) return;
    const int32_t c = iEvent.fStatus & 0x0F;
    const int32_t n = iEvent.fData1;
    const int32_t v = iEvent.fData2;
    const bool noteOff = (iEvent.fStatus & 0xF0) == 0x80;
    const int32_t delay = std::clamp(iEvent.fSampleOffset, 0, kBatchFrames - 1);
    // Velocity 1 gives 0, 64 gives 0.5 and 127 gives 1; the limit catches velocity 0, which would
    // be slightly negative.
    const float vNorm = std::clamp((static_cast<float>(v) - 1.0f) / 126.0f, 0.0f, 1.0f);
    const float vLin = static_cast<float>(v) / 127.0f;
    const float vPow = std::pow(vLin, 0.8f);
    const auto& controllers = fControllers[static_cast<size_t>(c)];
    // True from a main entry until a voice starts; while it is, companions are passed over.
    // keyGain lives outside the loop for the same reason: companions build on their main entry's
    // gain.
    bool pending = false;
    float keyGain = 1.0f;

    for (const cAEMappedKey& entry : fGlobals->fKeymap[static_cast<size_t>(n)]) {
        // A negative stroke index ends the row.
        if (entry.fStrokeIndex < 0) break;
        // Entries number channels from 1, with 0 matching every channel.
        if (entry.fMidiChannel != 0 && entry.fMidiChannel != c + 1) continue;
        if (entry.fSlot < 0 || entry.fSlot >= static_cast<int32_t>(fSlotParams.size())) continue;
        cAEKPSlotParams& slot = *fSlotParams[static_cast<size_t>(entry.fSlot)];

        // The sound and its gain.
        int32_t sound = kAEMainSound;
        float kindGain = 1.0f;
        if (iKind == kAEPedalDownSound) {
            if (slot.fInUseKitPiece[kAEPedalDownSound].load(std::memory_order_relaxed) == 0) continue;
            sound = kAEPedalDownSound;
            kindGain = slot.fKitPieceGain[kAEPedalDownSound];
        } else if (iKind == kAENoises) {
            sound = kAENoises;
            kindGain = slot.fKitPieceGain[kAENoises];
        } else if (noteOff) {
            // Done before the test for a release sound, so looping envelopes move on even in slots
            // that have none.
            if (slot.fNoteOffMode) releaseLoopingEnvelopes(entry.fGroup, slot);
            if (slot.fInUseKitPiece[kAEReleaseSound].load(std::memory_order_relaxed) == 0) continue;
            sound = kAEReleaseSound;
            kindGain = slot.fKitPieceGain[kAEReleaseSound];
        }

        // A companion sounds only after the entry before it started a voice.
        if (!entry.fIsCompanion) {
            // The gain starts afresh with each main entry. If that entry's gain comes to 0.5 and
            // its companion has a factor of 0.5 of its own, the companion gets 0.25.
            pending = true;
            keyGain = 1.0f;
        } else if (pending) {
            continue;
        }

        // Comes after the companion bookkeeping: a muted main entry leaves pending set, which
        // keeps its companions silent too.
        if (!slot.fAnyChannelUsed.load(std::memory_order_relaxed) || slot.fMute || (fAnySolo && !slot.fSolo)) continue;
        const int32_t inUse = slot.fInUseKitPiece[static_cast<size_t>(sound)].load(std::memory_order_acquire);
        // A difference means a kit-piece switch is still pending; the sound stays silent until the
        // idle work has made it.
        if (slot.fSelectedKitPiece[static_cast<size_t>(sound)].load(std::memory_order_relaxed) != inUse) continue;

        const auto& strokes = slot.slot().fStrokeTypeIds;
        if (entry.fStrokeIndex >= static_cast<int32_t>(strokes.size())) continue;
        const int32_t stroke = strokes[static_cast<size_t>(entry.fStrokeIndex)];
        int32_t x = stroke;
        if (iKind != kAENoises && stroke >= 0 && stroke <= 127) {
            // Stroke 60 with transpose 2 and rate shift 3: the range test sees 62, the sample of
            // 59 is used, and the rate is later raised by 3 semitones to reach 62 again.
            const int32_t transposed = stroke + slot.fNoteTranspose;
            if (transposed < slot.fNoteRangeLow || transposed > slot.fNoteRangeHigh) continue;
            x = transposed - slot.fRateShift;
            if (x < 0 || x > 127) continue;
        }
        // Compared with the stroke after transposing and shifting, so the limit refers to the
        // sample, not to the played key.
        if (noteOff && x >= slot.fDisableReleaseFromKey) continue;
        if (inUse == 0 || x < 0) continue;
        const pMultiSample stack = fSampleStore->getMultiSample(inUse, x);
        if (!stack) continue;

        if (entry.fGainObjectId >= 0) {
            const float g = readClamped(entry.fGainObjectId, 0.0f, 0.0f, 1.0f);
            if (g < kMinGainObject) continue;
            // Decibels: g = 1 gives 18 - 7 - 1 = +10 dB and g = 0.5 gives 9 - 7 - 2 = 0 dB.
            // Towards 0 the 1 / g term dominates and pulls the level down steeply.
            keyGain *= g < kSilentGainObject ? 0.0f : dBToGain(18.0f * g - 7.0f - 1.0f / g);
        }
        if (entry.fCCGainNumber >= 0 && entry.fCCGainNumber < 128) {
            // At gamma 1 a controller value of 64 gives 0.504, or 63 / 127 = 0.496 when inverted.
            // The value comes from the event's own channel.
            int32_t value = controllers[static_cast<size_t>(entry.fCCGainNumber)];
            if (entry.fCCGainInvert) value = 127 - value;
            keyGain *= std::pow(static_cast<float>(value) / 127.0f, entry.fCCGainGamma);
        }

        // Choke and release matching.
        const bool byOldLevel = entry.fMatchChoked && !stack->HasRmsEnvelope();
        iSampleDataLayer* layer = nullptr;
        cAEVoice* chokedVoice = nullptr;
        bool matched = false;
        float releaseGain = 0.0f;
        float chokeTarget = 1.0f;
        int32_t matchVelocity = 0;
        if (noteOff || entry.fMatchChoked) {
            // A note-off looks for the voice it ends, in its own group; a note-on looks for the
            // voice it is about to silence.
            const int32_t group = noteOff ? entry.fGroup : entry.fChokeGroup;
            if (byOldLevel) {
                chokedVoice = findChokeVoiceOld(group, matchVelocity);
                if (chokedVoice == nullptr) continue;
            } else {
                cAEChokeMatch match;
                chokedVoice = findChokeVoice(group, match);
                float top = 0.0f;
                if (chokedVoice != nullptr && match.fLayer != nullptr && match.fStack != nullptr) {
                    // The old voice's level at its present position is placed in the range of its
                    // own stack, and the same relative position selects the layer in the new
                    // stack: 0.75 there is 0.75 here.
                    const float level = match.fLayer->GetRMSdBAtTime(std::max(match.fPositionSeconds, kMinReleasePosition));
                    const float low = match.fStack->GetReleaseMatchingMindB();
                    const float high = match.fStack->GetReleaseMatchingMaxdB();
                    if (stack->GetAltByNormalized(matchingLevel(level, low, high), layer, &top, nullptr)) {
                        matched = true;
                        // The old level relative to the top of its range, at most 1, divided by
                        // the new layer's own level. With a level of 0.05, high = -20 dB (0.1) and
                        // top = 0 dB this is 0.42 x 0.5 = 0.21.
                        releaseGain = 0.42f * std::min(match.fLevel / dBToGain(high), 1.0f) / dBToGain(top);
                        const float longer = slot.value(kSlotLongerCrossFadeForStrongLowKeys);
                        if (noteOff && longer > 0.0f) {
                            // Full effect below key 20, fading to none at 64: key 42 gives f =
                            // 0.5. With top at 0 dB and longer = 1, the target is then 1 / 1.25 =
                            // 0.8, against 0.5 for the lowest keys.
                            const float f = x < 20 ? 1.0f : 1.0f - static_cast<float>(std::min(x - 20, 44)) / 44.0f;
                            chokeTarget = 1.0f / (1.0f + dBToGain(top) * longer * f * f);
                        }
                    } else {
                        // No layer matched: a note-off ends below, while a note-on falls back to
                        // the ordinary choice by velocity, which runs only for a null layer.
                        layer = nullptr;
                    }
                }
            }
        }

        // A noise or a release sound takes over from the voices of its group.
        if (iKind == kAENoises)
            stealVoices(entry.fGroup);
        else if (noteOff && sound == kAEReleaseSound)
            chokeVoices(entry.fGroup, chokeTarget);
        // A release sounds only while a voice of its group does, at that voice's level.
        if (noteOff && !byOldLevel && !matched) continue;

        float u = vNorm;
        // Works by degree rather than as a switch: with an amount of 0.5, a pedal at 127 halves u
        // and one at 64 leaves about 75 %. An amount of 1 turns the effect off.
        const int32_t soft = controllers[kSoftPedal];
        if (!noteOff && soft != 0)
            u = vNorm * (1.0f - static_cast<float>(soft) * (1.0f - slot.value(kSlotSoftPedalAmount)) / 127.0f);

        float gain = 1.0f;
        const float layerMin = slot.value(kSlotLayerByVelMin);
        const float layerMax = slot.value(kSlotLayerByVelMax);
        const float layerCurve = slot.value(kSlotLayerByVelCurve);
        if (layer == nullptr) {
            if (byOldLevel) {
                if (!stack->GetAltByVelocity(matchVelocity, !slot.fUseAlts, gain, layer) || layer == nullptr) continue;
                gain *= keyGain;
            } else if (slot.fTrigStyle == 0) {
                // For the range 0 .. 1 with a linear curve, u = 0.5 gives layer 63, looked up at
                // 63 / 127 = 0.496.
                const float l = curvedRange(layerMin, layerMax, u, layerCurve);
                const int32_t i = layerNumber(l, 0.0f);
                float top = 0.0f;
                if (!stack->GetAltByNormalized(static_cast<float>(i) / 127.0f, layer, &top, nullptr) || layer == nullptr)
                    continue;
                // Dividing by the layer's own level evens the layers out, so the amplitude curve
                // further down sets the loudness.
                gain = keyGain / dBToGain(top);
            } else if (slot.fTrigStyle == 1) {
                // j selects the layer while v stays the played velocity; they differ only if both
                // the filters and the response are enabled.
                int32_t j = v;
                float blend = 0.0f, h = 1.0f;
                if (slot.fEnvFiltersEnable && slot.fResponseEnable) {
                    const float l = curvedRange(layerMin, layerMax, vLin, layerCurve);
                    j = layerNumber(l, 0.5f);
                    const float a = slot.value(kSlotAmpByVelMin);
                    // The setting splits at 0.5, where both sides meet with blend 0 and h 1. Below
                    // it, 0.25 gives blend 0.5.
                    if (a < 0.5f) {
                        blend = (0.5f - a) * 2.0f;
                    } else {
                        // A setting of 0.75 gives t = 1 - 0.25 = 0.75, so soft notes can lose up
                        // to three quarters of their gain. Once vPow reaches 0.1 + 0.7 t t = 0.49,
                        // h is 1.
                        const float t = 1.0f - (1.0f - 2.0f * (a - 0.5f)) * (1.0f - 2.0f * (a - 0.5f));
                        h = (1.0f - t) + t * smooth(vPow / (0.1f + 0.7f * t * t));
                    }
                }
                if (!stack->GetAltByVelocity2(j, v, slot.fUseAlts, blend, gain, layer) || layer == nullptr) continue;
                gain *= h * keyGain;
            } else {
                if (!stack->GetAltByVelocity(v, !slot.fUseAlts, gain, layer) || layer == nullptr) continue;
                gain *= keyGain;
            }
        }

        // A note-on chokes its choke group: a fade where the new stack has a level curve to
        // follow, else a quick steal.
        if (!noteOff && entry.fChokeGroup != 0) {
            // Has to follow the matching above, which searches for voices not yet silenced, and
            // the layer lookups, so an entry that finds no layer silences nothing. A failing
            // Trigger below does not undo it.
            if (stack->HasRmsEnvelope())
                chokeVoices(entry.fChokeGroup, 1.0f);
            else
                stealVoices(entry.fChokeGroup);
        }

        if (matched && (noteOff || entry.fMatchChoked)) {
            // Replaces the gain, so the velocity and keyGain have no part in a matched sound;
            // kindGain still applies.
            gain = releaseGain;
        } else if (!noteOff && !entry.fMatchChoked && slot.fTrigStyle == 0) {
            // u = 0 enters the curve as 1 / 127 and u = 1 as 1. The amplitude is squared, so 0.5
            // becomes a gain of 0.25, about -12 dB.
            const float amp = curvedRange(slot.value(kSlotAmpByVelMin), slot.value(kSlotAmpByVelMax),
                                          (126.0f * u + 1.0f) / 127.0f, slot.value(kSlotAmpByVelCurve));
            gain *= amp * amp;
        }
        const float finalGain = kindGain * gain;
        // A NaN or infinite gain, for example from a controller gamma or a layer level, must not
        // reach a voice.
        if (!std::isfinite(finalGain)) continue;

        double rate = stack->GetStackRateAdjust();
        // Looked up by the played key, not by the stroke, so transposing leaves each key's tuning
        // in place. A tuning of 12 doubles the rate.
        const float tuning = readClamped(fNoteTuningIds[static_cast<size_t>(n)], 0.0f, -kMaxSemitones, kMaxSemitones);
        if (tuning != 0.0f) rate *= std::exp2(static_cast<double>(tuning) / 12.0);
        rate *= std::exp2(static_cast<double>(slot.fRateShift) / 12.0);

        cAEStackLayerAlt* alternate = nullptr;
        // With alternates off, a layer range that varies with velocity passes the velocity to the
        // lookup, and one fixed at 1 passes 0.
        if (slot.fUseAlts)
            alternate = layer->GetSuppliers();
        else if (layerMin != layerMax)
            alternate = layer->GetSuppliersNoAlts(static_cast<unsigned char>(v));
        else if (layerMin == 1.0f)
            alternate = layer->GetSuppliersNoAlts(0);
        else
            alternate = layer->GetSuppliers();
        if (alternate == nullptr) continue;

        cStoreInVoiceFromTrigger record;
        record.fLayer = layer;
        record.fMultiSample = stack;
        if (Trigger(entry, slot, *alternate, u, finalGain, stack->GetStereoChannelGains(), delay, chokedVoice, rate,
                    static_cast<eAEMultiSamplesPerSlot>(sound), record)) {
            // Advances only once a voice has started, so an alternate whose heads were still
            // missing is tried again on the next hit.
            if (slot.fUseAlts) layer->SwitchAlterningSample();
            // Makes the next renderOneBatch apply the bend ratio to the new voice even if the ramp
            // has not moved.
            fRetunePending = true;
            pending = false;
        }
    }
}

// audio thread: no allocation, no blocking lock, no I/O
bool cTQAudioEngine::headsResident(const cAEKPSlotParams& iSlot, const cAEStackLayerAlt& iAlt) const noexcept {
    // The loop goes on after a miss, so a single attempt requests every missing head instead of
    // one per hit.
    bool resident = true;
    const size_t channels = std::min(iAlt.fSuppliers.size(), static_cast<size_t>(kAEMicChannels));
    for (size_t k = 0; k < channels; ++k) {
        iAESampleDataSupplier* supplier = iAlt.fSuppliers[k];
        // Channels the slot does not use are passed over; their missing data neither blocks the
        // voice nor gets requested.
        if (supplier == nullptr || !iSlot.isChannelUsed(static_cast<int32_t>(k))) continue;
        if (!supplier->IsInMemory(0, kAEHeadFrames)) {
            supplier->Touch(kAELoadSoon, 0, kAEHeadFrames);
            resident = false;
        }
    }
    return resident;
}

// audio thread: no allocation, no blocking lock, no I/O
bool cTQAudioEngine::Trigger(const cAEMappedKey& iKey, cAEKPSlotParams& iSlot, const cAEStackLayerAlt& iAlt,
                             float iVelocity, float iGain, const std::vector<float>& iChannelGains, int32_t iDelay,
                             const cAEVoice* iChoked, double iRate, eAEMultiSamplesPerSlot iKind,
                             const cStoreInVoiceFromTrigger& iRecord) noexcept {
    // Returning false leaves pending set in TriggerUsingKeyMap, so the companions of an entry
    // still waiting for its samples stay silent as well.
    if (!headsResident(iSlot, iAlt)) return false;
    return fVoiceManager->Trigger(iKey, &iSlot, iAlt, iVelocity, iGain, iChannelGains,
                                  std::clamp(iDelay, 0, kBatchFrames - 1), iChoked, iRate, iKind, iRecord);
}

} // namespace Block

// The chord transform block: the keys held on "inMidiChord" settle into a chord (pitch
// classes and a root) that is reported to the model; each channel of "inMidi" passes its
// notes, mutes them, snaps them to chord tones or plays an arpeggio over the held keys.
#include "BlockMidiFilter.h"
#include "BlockMidiProcessing.h"
#include "DebugUtils.h"
#include "JenkinsHash.h"
#include "LogUtils.h"
#include "ModelSyncedParameters.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Block {

namespace {

constexpr const char* kNoStore = "cMidiChordTransform: no model store";
constexpr int32_t kChordPort = 1;
// Marks an empty entry in the note tables: it lies above the key range and is one byte, so memset
// can fill the tables with it.
constexpr uint8_t kNone = 255;
constexpr float kChordSettleTime = 0.04f;
constexpr int32_t kMaxChordTimeStamp = 64;
constexpr int32_t kMaxOctaves = 10;
constexpr int32_t kHighestBassKey = 49;
constexpr int32_t kNoteOffVelocity = 64;
constexpr int32_t kDefaultMode = 8;

// The numbers are what the Mode_%d parameters hold. processMidiEvents tests kModeUp to kModeByKey
// as one range of arpeggio modes, so a new one has to lie between them.
enum : int32_t { kModeUp = 0, kModeUpDown, kModeDown, kModeRandom, kModePlayed, kModeByKey, kModeSnap, kModeMute, kModePass };

// MIDI treats a note-on with velocity 0 as a note-off, so the two tests split status 0x90 by its
// velocity and cannot both hold.
bool isNoteOn(const PlugWrap::cMidiEvent& iEvent) { return (iEvent.fStatus & 0xF0) == 0x90 && iEvent.fData2 != 0; }
bool isNoteOff(const PlugWrap::cMidiEvent& iEvent) {
    const int32_t kind = iEvent.fStatus & 0xF0;
    return kind == 0x80 || (kind == 0x90 && iEvent.fData2 == 0);
}

// The chord half (readChordBatch, settleChord, onChordChange) runs first in a batch, and snapEvent
// and arpeggioEvent then use the chord fields it leaves. A new chord does not move sounding snap
// notes at once: onChordChange sets fRemapPending, and the next note-on on a snap channel runs
// remap for all channels.
class cMidiChordTransformBlock final : public abcMidiFilter, public abcModelSyncedParameters {
public:
    explicit cMidiChordTransformBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread: one batch.
    void processMidiEvents(cMidiBatchBuffer& iInput) override;
    void INTERNAL_PARAMETER_FUNCTION(int32_t iIndex, const char** oName, void* oValue, const void* iValue,
                                     int32_t* oType, float* oDefault) override;

protected:
    // The clock wakes the block only while a chord waits to settle or to be released.
    bool wantsWakeOnChange(int32_t iId) override {
        return iId != fGlobalTimeId || fChordChangePending || fReleasePending;
    }

private:
    void readChordBatch(const cMidiBatchBuffer& iChord, bool& oChanged, int32_t& oChordTime) noexcept;
    void settleChord(float iNow, bool iNowValid) noexcept;
    void onChordChange(int32_t iTimeStamp) noexcept;
    void snapEvent(const PlugWrap::cMidiEvent& iEvent, int32_t iChordTime) noexcept;
    void remap(int32_t iNoteOnTime, int32_t iChordTime) noexcept;
    void arpeggioEvent(const PlugWrap::cMidiEvent& iEvent, int32_t iMode) noexcept;
    bool isTone(int32_t iKey) const noexcept;
    // The nearest free tone for iKey on iChannel, or -1.
    int32_t findTone(int32_t iKey, int32_t iChannel) const noexcept;
    int32_t modeOf(int32_t iChannel) const noexcept { return syncedParamToInt(fModes[iChannel], kDefaultMode); }
    int32_t octavesOf(int32_t iChannel) const noexcept;
    // The iIndex-th held chord key counted from the lowest, or -1.
    int32_t heldKey(int32_t iIndex) const noexcept;

    float fModes[kMidiChannels];
    bool fChordPitchClasses[12] = {};
    // Pitch class of the lowest chord key plus 1, so 1 (C) to 12; 0 means that no chord is set and
    // no key is a tone.
    uint8_t fChordRoot = 0;
    bool fInputHeld[kMidiKeys][kMidiChannels] = {};
    uint8_t fInputVelocity[kMidiKeys][kMidiChannels] = {};
    // Note-ons less note-offs per key, so a key struck twice needs two note-offs to count as
    // released. fChordNoteCount is the sum over all keys.
    int32_t fChordKeyCount[kMidiKeys] = {};
    uint8_t fChordKeys[kMidiChordKeys] = {};
    int32_t fNumChordKeys = 0;
    // snapEvent and remap change this table and fInputForOutput in pairs, one being the inverse of
    // the other; an entry set or cleared in one alone would leave a hanging or blocked tone.
    // Arpeggio channels use only this one.
    uint8_t fOutputForInput[kMidiKeys][kMidiChannels];
    uint8_t fInputForOutput[kMidiKeys][kMidiChannels];
    cConnection fChordConnection;
    cConnection* fChordSlot = &fChordConnection;
    bool fRemapPending = false;
    // The last pedal value received on a snap channel, while fPedalOut is the last one sent. They
    // part when a chord change lifts the pedal at the output until remap presses it again.
    int32_t fPedalIn[kMidiChannels] = {};
    int32_t fPedalOut[kMidiChannels] = {};
    float fModWheel = 0.5f;
    float fSampleRate = 44100.0f;
    bool fReleasePending = false;
    float fLastChordNoteOffTime = 0.0f;
    bool fChordChangePending = false;
    float fLastChordNoteOnTime = 0.0f;
    float fChordReleaseTime = 0.0f;
    int32_t fGlobalTimeId = -1;
    int32_t fChordAndBassFeedbackId = -1;
    int32_t fBassFeedbackId = -1;
    int32_t fChordNoteCount = 0;
    int32_t fStep[kMidiChannels] = {};
    // The chord key that was passed on directly because single notes are not repeated, or -1;
    // arpeggioEvent ends it before an arpeggio starts.
    int32_t fRepeatNote[kMidiChannels];
    float fNumOctaves[kMidiChannels];
    float fSingleNoteRepeat[kMidiChannels];
};

cMidiChordTransformBlock::cMidiChordTransformBlock(const cCreateArguments& iArgs)
    : abcMidiFilter(iArgs), abcModelSyncedParameters(iArgs.fModel, iArgs.fModelPrefix, 1) {
    if (!fModel) MARZEL_THROW(std::runtime_error(kNoStore));
    for (int32_t c = 0; c < kMidiChannels; ++c) {
        fModes[c] = static_cast<float>(kDefaultMode);
        fRepeatNote[c] = -1;
        fNumOctaves[c] = 1.0f;
        fSingleNoteRepeat[c] = 1.0f;
    }
    std::memset(fOutputForInput, kNone, sizeof(fOutputForInput));
    std::memset(fInputForOutput, kNone, sizeof(fInputForOutput));
    fGlobalTimeId = Model::getOrCreate(fModel, "GlobalTime", 0.0f, false);
    fChordAndBassFeedbackId = Model::getOrCreate(fModel, (fPrefix + "ChordAndBassFeedback").c_str(), 0.0f, false);
    fBassFeedbackId = Model::getOrCreate(fModel, (fPrefix + "BassFeedback").c_str(), 0.0f, false);
    fPortManager->registerPort(&fChordSlot, "inMidiChord", kChordPort, 0);
    paramInit(fArgs.fAddToParamSet, fArgs.fAddToStateSet);
    arrayInit(fArgs.fAddToParamSet, fArgs.fAddToStateSet, fModes, "Mode_%d", kMidiChannels, static_cast<float>(kDefaultMode));
    arrayInit(fArgs.fAddToParamSet, fArgs.fAddToStateSet, fNumOctaves, "NumOctaves_%d", kMidiChannels, 1.0f);
    arrayInit(fArgs.fAddToParamSet, fArgs.fAddToStateSet, fSingleNoteRepeat, "SingleNoteRepeat_%d", kMidiChannels, 1.0f);
    for (int32_t id : fObjectIds) wakeOnChange(id);
    wakeOnChange(fGlobalTimeId);
}

void cMidiChordTransformBlock::INTERNAL_PARAMETER_FUNCTION(int32_t iIndex, const char** oName, void* oValue,
                                                           const void* iValue, int32_t* oType, float* oDefault) {
    if (iIndex == 0)
        serveSyncedParam(fChordReleaseTime, "ChordReleaseTime", 0.0f, oName, oValue, iValue, oType, oDefault);
}

void cMidiChordTransformBlock::prepare(float iSampleRate) {
    abcMidiFilter::prepare(iSampleRate);
    // An unusable rate keeps the previous one, 44100 at first, so settleChord has a finite
    // positive factor for its sample offset.
    if (std::isfinite(iSampleRate) && iSampleRate > 0.0f) fSampleRate = iSampleRate;
}

int32_t cMidiChordTransformBlock::octavesOf(int32_t iChannel) const noexcept {
    const float value = fNumOctaves[iChannel];
    // The range is tested before the cast, because converting a NaN or an oversized float to an
    // integer is undefined. 2.7 gives 2, 0 gives 1 and 50 gives 10.
    if (!std::isfinite(value) || value < 1.0f) return 1;
    return value >= static_cast<float>(kMaxOctaves) ? kMaxOctaves : static_cast<int32_t>(value);
}

int32_t cMidiChordTransformBlock::heldKey(int32_t iIndex) const noexcept {
    int32_t seen = 0;
    for (int32_t k = 0; k < kMidiKeys; ++k) {
        if (fChordKeyCount[k] == 0) continue;
        if (seen++ == iIndex) return k;
    }
    return -1;
}

bool cMidiChordTransformBlock::isTone(int32_t iKey) const noexcept {
    if (fChordRoot == 0) return false;
    // Bass keys accept the root alone. With root 1 (C) key 48 is a tone, but key 43 (G) is not,
    // even when G belongs to the chord.
    if (iKey <= kHighestBassKey) return iKey % 12 == fChordRoot - 1;
    return fChordPitchClasses[iKey % 12];
}

int32_t cMidiChordTransformBlock::findTone(int32_t iKey, int32_t iChannel) const noexcept {
    if (fChordRoot == 0) return -1;
    // Searches outward, the lower neighbour first at each distance, and skips tones that another
    // key already sounds on this channel. With C, E and G as the chord, key 66 gives 67; if 67 is
    // taken it gives 64. Beyond 11 semitones it gives up.
    for (int32_t d = 0; d < 12; ++d) {
        for (const int32_t candidate : {iKey - d, iKey + d}) {
            if (candidate < 0 || candidate >= kMidiKeys) continue;
            if (isTone(candidate) && fInputForOutput[candidate][iChannel] == kNone) return candidate;
        }
    }
    return -1;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiChordTransformBlock::onChordChange(int32_t iTimeStamp) noexcept {
    for (int32_t c = 0; c < kMidiChannels; ++c) {
        // Lifts the sustain pedal at the output so that notes of the old chord do not ring on into
        // the new one. fPedalIn stays as it is, so remap knows to press the pedal again.
        if (fModes[c] != static_cast<float>(kModeSnap) || fPedalIn[c] < 64) continue;
        fPedalOut[c] = 0;
        emit(makeMidiEvent(iTimeStamp, 0xB0 + c, 64, 0));
    }
    float pitchClasses = 0.0f;
    // Packs the chord into one float: pitch classes in bits 0 to 11, the root from bit 16. C, E
    // and G with root 1 give 1 + 16 + 128 + 65536 = 65681. The largest value, 12 * 65536 + 4095,
    // is below 2^24, so floats hold these integers exactly.
    for (int32_t p = 0; p < 12; ++p)
        if (fChordPitchClasses[p]) pitchClasses += static_cast<float>(1 << p);
    fModel->setFloat(fChordAndBassFeedbackId, pitchClasses + static_cast<float>(fChordRoot) * 65536.0f);
    fModel->setFloat(fBassFeedbackId, static_cast<float>(fChordRoot));
    fRemapPending = true;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiChordTransformBlock::readChordBatch(const cMidiBatchBuffer& iChord, bool& oChanged,
                                              int32_t& oChordTime) noexcept {
    const float now = fModel->getFloat(fGlobalTimeId);
    const bool nowValid = std::isfinite(now);  // a clock that is not finite leaves the timing alone
    for (int32_t i = 0; i < iChord.fNumEvents; ++i) {
        const PlugWrap::cMidiEvent& event = iChord.fEvents[i];
        const int32_t kind = event.fStatus & 0xF0;
        if (kind == 0xB0) {
            if (event.fData1 == 1) fModWheel = static_cast<float>(event.fData2) / 127.0f;
            continue;
        }
        if (!isNoteOn(event) && !isNoteOff(event)) continue;
        // Set before the key is checked, so a stray note-off also counts as a change for the
        // single-note handling in processMidiEvents.
        oChanged = true;
        const uint8_t k = event.fData1;
        if (!isDataByte(k)) continue;  // names no key
        if (isNoteOn(event)) {
            ++fChordKeyCount[k];
            oChordTime = event.fSampleOffset;
            fChordChangePending = true;
            // Each note-on restarts the settle delay, so keys rolled in 30 ms apart still form one
            // chord, 40 ms after the last of them.
            if (nowValid) fLastChordNoteOnTime = now;
            ++fChordNoteCount;
            fReleasePending = false;
            // Keys beyond the capacity are missing from the striking order, but the counts above
            // include them, so their note-offs still balance.
            if (fNumChordKeys < kMidiChordKeys) fChordKeys[fNumChordKeys++] = k;
        } else {
            if (fChordKeyCount[k] == 0) continue;  // a stray note-off takes no count below 0
            --fChordKeyCount[k];
            if (fChordNoteCount > 0) --fChordNoteCount;
            if (fChordNoteCount == 0) fReleasePending = true;  // the last chord key went up
            if (nowValid) fLastChordNoteOffTime = now;
            // Closes the gap in place and keeps the striking order; kept cannot pass j, so no
            // entry is overwritten before it is read.
            int32_t kept = 0;
            for (int32_t j = 0; j < fNumChordKeys; ++j)
                if (fChordKeys[j] != k) fChordKeys[kept++] = fChordKeys[j];
            fNumChordKeys = kept;
        }
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiChordTransformBlock::settleChord(float iNow, bool iNowValid) noexcept {
    if (fChordChangePending) {
        const float elapsed = iNowValid ? iNow - fLastChordNoteOnTime : 0.0f;
        // The delay cannot run out while the clock is not finite. With no key left down the scan
        // below finds nothing: the pending flag is dropped, and the chord in force stays until the
        // release part clears it.
        if ((iNowValid && elapsed > kChordSettleTime) || fChordNoteCount == 0) {
            fChordChangePending = false;
            bool pitchClasses[12] = {};
            int32_t lowest = -1;
            int32_t second = -1;
            int32_t held = 0;
            for (int32_t k = 0; k < kMidiKeys; ++k) {
                if (fChordKeyCount[k] == 0) continue;
                ++held;
                if (lowest == -1) {
                    lowest = k;
                    continue;
                }
                if (second == -1) second = k;
                pitchClasses[k % 12] = true;
            }
            if (lowest != -1) {
                // Among three or more keys, a lowest key more than 9 semitones below the next is a
                // separate bass: it sets the root but adds no pitch class itself. Keys 38, 60, 64
                // and 67 give root 3 (D) over C, E and G.
                if (!(held >= 3 && second - lowest > 9)) pitchClasses[lowest % 12] = true;
                const auto root = static_cast<uint8_t>(lowest % 12 + 1);
                if (root != fChordRoot || std::memcmp(pitchClasses, fChordPitchClasses, sizeof(pitchClasses)) != 0) {
                    std::memcpy(fChordPitchClasses, pitchClasses, sizeof(pitchClasses));
                    fChordRoot = root;
                    // The overshoot past the settle time becomes the sample offset. At 44100 Hz,
                    // 0.041 s elapsed gives 44 samples; 0.05 s would give 441 and is cut to 64.
                    const double samples = (static_cast<double>(elapsed) - kChordSettleTime) * fSampleRate;
                    const int32_t t = samples >= kMaxChordTimeStamp ? kMaxChordTimeStamp
                                      : samples <= 0.0                ? 0
                                                                      : static_cast<int32_t>(samples);
                    onChordChange(t);
                }
            }
        }
    }
    const float releaseTime = std::isfinite(fChordReleaseTime) ? fChordReleaseTime : 0.0f;
    // The comparison is strict, so with a release time of 0 the chord lasts until the clock has
    // moved past the last note-off.
    if (fReleasePending && iNowValid && iNow - fLastChordNoteOffTime > releaseTime) {
        // The fields are cleared before onChordChange reads them, so it reports 0 for both
        // feedback objects and the next remap ends the snap notes.
        std::memset(fChordPitchClasses, 0, sizeof(fChordPitchClasses));
        fChordRoot = 0;
        onChordChange(0);
        fReleasePending = false;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiChordTransformBlock::processMidiEvents(cMidiBatchBuffer& iInput) {
    cMidiBatchBuffer chord;
    chord.fBatchTime = iInput.fBatchTime;
    if (fChordConnection.fAwake) {
        if (fChordConnection.fFrom != nullptr) fChordConnection.fFrom->processMidi(fChordConnection.fFromPort, chord);
        fChordConnection.fAwake = false;
    }
    flushParams();
    bool chordChanged = false;
    int32_t chordTime = 0;
    readChordBatch(chord, chordChanged, chordTime);
    const float now = fModel->getFloat(fGlobalTimeId);
    settleChord(now, std::isfinite(now));

    // With SingleNoteRepeat at 0 an arpeggio channel does not arpeggiate a lone chord key; the
    // chord event is passed on directly. Its key is remembered so that arpeggioEvent can end it
    // once a second key is held.
    if (chordChanged && fNumChordKeys <= 1 && chord.fNumEvents > 0) {
        const PlugWrap::cMidiEvent& first = chord.fEvents[0];
        for (int32_t c = 0; c < kMidiChannels; ++c) {
            const int32_t mode = modeOf(c);
            if (mode < kModeUp || mode > kModeByKey || fSingleNoteRepeat[c] != 0.0f) continue;
            fRepeatNote[c] = fNumChordKeys == 0 ? -1 : first.fData1;
            emit(first);
        }
    }

    for (int32_t i = 0; i < iInput.fNumEvents; ++i) {
        const PlugWrap::cMidiEvent& event = iInput.fEvents[i];
        if (!isChannelStatus(event.fStatus)) {  // system messages carry no channel: they pass
            emit(event);
            continue;
        }
        // Snap and arpeggio use the first data byte as a row index into the note tables, so the
        // test for a valid byte has to stay ahead of both branches.
        const int32_t mode = modeOf(event.fStatus & 0x0F);
        if (mode == kModePass) {
            emit(event);
        } else if (mode == kModeMute) {
            continue;
        } else if (!isDataByte(event.fData1)) {
            emit(event);  // names no key: passes untouched
        } else if (mode == kModeSnap) {
            snapEvent(event, chordTime);
        } else {
            arpeggioEvent(event, mode);
        }
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiChordTransformBlock::remap(int32_t iNoteOnTime, int32_t iChordTime) noexcept {
    fRemapPending = false;
    for (int32_t c = 0; c < kMidiChannels; ++c) {
        if (fPedalIn[c] >= 64 && fPedalOut[c] != 127) {
            fPedalOut[c] = 127;
            emit(makeMidiEvent(iNoteOnTime, 0xB0 + c, 64, 127));
        }
        // First pass: ends the outputs that are foreign to the new chord. It comes before the
        // second pass so that freed tones can be given out again. Outputs that are still tones
        // sound on without a new attack.
        for (int32_t n = 0; n < kMidiKeys; ++n) {
            const uint8_t input = fInputForOutput[n][c];
            if (input == kNone || isTone(n)) continue;
            emit(makeMidiEvent(iChordTime, 0x80 + c, n, kNoteOffVelocity));
            fOutputForInput[input][c] = kNone;
            fInputForOutput[n][c] = kNone;
        }
        // Second pass: looks for a tone for each held key without one, including keys struck while
        // no chord was set. Going from C major to C minor, held key 64 loses output 64 and gets
        // 63.
        for (int32_t k = 0; k < kMidiKeys; ++k) {
            if (!fInputHeld[k][c] || fOutputForInput[k][c] != kNone) continue;
            const int32_t tone = findTone(k, c);
            if (tone < 0) continue;
            emit(makeMidiEvent(iChordTime, 0x90 + c, tone, fInputVelocity[k][c]));
            fOutputForInput[k][c] = static_cast<uint8_t>(tone);
            fInputForOutput[tone][c] = static_cast<uint8_t>(k);
        }
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiChordTransformBlock::snapEvent(const PlugWrap::cMidiEvent& iEvent, int32_t iChordTime) noexcept {
    const int32_t c = iEvent.fStatus & 0x0F;
    const int32_t k = iEvent.fData1;
    if (isNoteOn(iEvent)) {
        // Has to run before this key is marked as held; otherwise remap would sound it too, with a
        // velocity not yet stored.
        if (fRemapPending) remap(iEvent.fSampleOffset, iChordTime);
        if (fInputHeld[k][c]) return;
        fInputHeld[k][c] = true;
        // Wheel position 0.5 leaves velocity 100 at 100, while 1.0 gives 200, cut to 127. The
        // floor is 1, since velocity 0 would turn the note-on into a note-off.
        const double scaled = std::trunc(static_cast<double>(iEvent.fData2) * fModWheel * 2.0);
        const int32_t velocity = !(scaled >= 1.0) ? 1 : (scaled > 127.0 ? 127 : static_cast<int32_t>(scaled));
        fInputVelocity[k][c] = static_cast<uint8_t>(velocity);
        const int32_t tone = findTone(k, c);
        if (tone < 0) return;  // sounds at the next re-map
        emit(makeMidiEvent(iEvent.fSampleOffset, 0x90 + c, tone, velocity));
        fOutputForInput[k][c] = static_cast<uint8_t>(tone);
        fInputForOutput[tone][c] = static_cast<uint8_t>(k);
        return;
    }
    if (isNoteOff(iEvent)) {
        if (!fInputHeld[k][c]) return;
        fInputHeld[k][c] = false;
        fInputVelocity[k][c] = 0;
        const uint8_t output = fOutputForInput[k][c];
        if (output != kNone) {
            emit(makeMidiEvent(iEvent.fSampleOffset, 0x80 + c, output, kNoteOffVelocity));
            fOutputForInput[k][c] = kNone;
            fInputForOutput[output][c] = kNone;
        }
        return;
    }
    // The pedal is sent only when it crosses 64, as 0 or 127, so moving from 100 to 80 sends
    // nothing. While a remap is pending the value is just recorded, and remap acts on it.
    if ((iEvent.fStatus & 0xF0) == 0xB0 && k == 64) {
        const int32_t value = iEvent.fData2;
        if (!fRemapPending) {
            if (value < 64 && fPedalIn[c] >= 64) {
                fPedalOut[c] = 0;
                emit(makeMidiEvent(iEvent.fSampleOffset, iEvent.fStatus, 64, 0));
            } else if (value >= 64 && fPedalIn[c] <= 63) {
                fPedalOut[c] = 127;
                emit(makeMidiEvent(iEvent.fSampleOffset, iEvent.fStatus, 64, 127));
            }
        }
        fPedalIn[c] = value;
    }
    // Everything else on a snap channel is dropped.
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiChordTransformBlock::arpeggioEvent(const PlugWrap::cMidiEvent& iEvent, int32_t iMode) noexcept {
    const int32_t c = iEvent.fStatus & 0x0F;
    const int32_t trigger = iEvent.fData1;
    const int32_t n = fNumChordKeys;
    const bool repeatSingle = fSingleNoteRepeat[c] != 0.0f;
    if (isNoteOn(iEvent) && (n > 1 || repeatSingle)) {
        if (!repeatSingle && fRepeatNote[c] != -1) {
            emit(makeMidiEvent(iEvent.fSampleOffset, 0x80 + c, fRepeatNote[c], kNoteOffVelocity));
            fRepeatNote[c] = -1;
        }
        if (n == 0) {
            fStep[c] = 0;
            return;
        }
        const int32_t s = fStep[c];
        const int32_t octaves = octavesOf(c);
        const int32_t span = octaves * n;
        // Steps count through the keys first, then the octaves: with 3 keys and 2 octaves, step 4
        // is index 1 in octave 1. The modulo also catches a step left over from a larger chord.
        int32_t index = s % n;
        int32_t octave = (s / n) % octaves;
        int32_t next = s;
        switch (iMode) {
        case kModeUp:
        case kModePlayed: next = (s + 1) % span; break;
        case kModeUpDown: {
            // Runs up and back without repeating the end notes, and is at least 1 so that a single
            // note does not divide by 0. With 3 keys and 2 octaves the period is 10, and step 6
            // gives index 4 % 3 = 1 and octave 3 - 7 / 3 = 1, one position below the top.
            const int32_t period = 2 * span - 2 > 1 ? 2 * span - 2 : 1;
            const int32_t p = s % period;
            if (p >= span) {
                index = (period - p) % n;
                octave = 2 * octaves - 1 - (p + 1) / n;
            }
            next = (p + 1) % period;
            break;
        }
        case kModeDown:
            index = n - 1 - (s % n);
            octave = octaves - 1 - ((s / n) % octaves);
            next = (s + 1) % span;
            break;
        case kModeRandom: {
            const uint32_t h = jenkinsHash(static_cast<uint32_t>(s)) & 0x7FFFFFFFu;
            index = static_cast<int32_t>(h % static_cast<uint32_t>(n));
            octave = static_cast<int32_t>((h / static_cast<uint32_t>(n)) % static_cast<uint32_t>(octaves));
            // The step is not wrapped at span, since it seeds the hash and a short cycle would
            // repeat the same few notes; it restarts at 0 before it can overflow.
            next = s == INT32_MAX ? 0 : s + 1;
            break;
        }
        case kModeByKey:
            index = trigger % n;
            octave = (trigger / n) % octaves;
            break;
        default: break;  // the step does not advance
        }
        // fChordKeys is in striking order, heldKey counts from the lowest. A result of -1 leaves
        // output at kNone, and the trigger stays silent.
        const int32_t chordKey = iMode == kModePlayed ? fChordKeys[index] : heldKey(index);
        int32_t output = kNone;
        if (chordKey >= 0) {
            const int32_t key = chordKey + 12 * octave;
            output = key > kMidiKeys - 1 ? kMidiKeys - 1 : key;
        }
        // The table has room for one output per trigger, so a trigger struck again first ends its
        // earlier note.
        const uint8_t sounding = fOutputForInput[trigger][c];
        if (sounding != kNone) emit(makeMidiEvent(iEvent.fSampleOffset, 0x80 + c, sounding, kNoteOffVelocity));
        fOutputForInput[trigger][c] = static_cast<uint8_t>(output);
        if (output != kNone) emit(makeMidiEvent(iEvent.fSampleOffset, 0x90 + c, output, iEvent.fData2));
        fStep[c] = next;
        return;
    }
    if (isNoteOff(iEvent)) {
        // Ends the note this trigger started, as recorded, because step and chord may have moved
        // on. This works with no chord key held as well.
        const uint8_t sounding = fOutputForInput[trigger][c];
        if (sounding == kNone) return;
        emit(makeMidiEvent(iEvent.fSampleOffset, 0x80 + c, sounding, kNoteOffVelocity));
        fOutputForInput[trigger][c] = kNone;
    }
    // Everything else on an arpeggio channel is dropped.
}

} // namespace

pBlock createMidiChordTransformBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiChordTransformBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiChordTransformBlock>(iArgs);
}

} // namespace Block

// The XMod and note count blocks: they feed the model from the graph's MIDI for the
// product's scripts and editor. Their objects carry no prefix: every block of these classes
// in one instance shares them.
#include "BlockMidiFilter.h"
#include "BlockMidiProcessing.h"
#include "BlockNumbers.h"
#include "CSVParser.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "ModelSyncedParameters.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Block {

namespace {

// Pulls MIDI once per batch time and mirrors it into model objects shared by name. The XMod block
// collects its output in a buffer of its own: it reshapes note-on velocities, adds controllers for
// pedals moved in the model, and sums its modulation sources into one value. The note count block
// hands its input on unchanged and can flash feedback objects chosen by a CSV table. Both track
// held and pedal-sustained keys separately but write the same count object. Settings reach the
// XMod block through listener notices, while its source switches are polled at the start of each
// batch.
constexpr const char* kXModNoStore = "cMidiXMod: no model store";
constexpr const char* kNoteCountNoStore = "cMidiNoteCount: no model store";
constexpr const char* kUnexpectedChange = "cMidiXModBlock objectChanged unexpected change!";
constexpr int32_t kInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
// Marks a byte not received yet; MIDI data bytes end at 127, so 255 cannot be mistaken for one.
constexpr uint8_t kNoByte = 255;
constexpr int32_t kLedModulo = 9999;
constexpr int32_t kSlots = 18;
constexpr int32_t kStrokeTypes = 81;

// Passed to addModelListener and handed back to objectChanged, which tells pedals from settings by
// it.
enum : int32_t { kPedalUser = 0, kSettingUser = 1 };

// A model value used as a byte: not finite gives iFallback, others saturate to 0 to 255.
uint8_t toByte(float iValue, int32_t iFallback) {
    const int32_t value = syncedParamToInt(iValue, iFallback);
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

void advanceLed(Model::iStore& iStore, int32_t iId) {
    const int32_t value = syncedParamToInt(iStore.getFloat(iId), 0);
    // The sum is formed in 64 bits because adding 1 to the largest int32_t would overflow. A value
    // of 9998 wraps to 0.
    iStore.setFloat(iId, static_cast<float>((static_cast<int64_t>(value) + 1) % kLedModulo));
}

// The ports "inMidi" and "outMidi" and the wake-up of the MIDI blocks that are no filters.
class abcMidiModelBlock : public abcBlock {
public:
    explicit abcMidiModelBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
        fPortManager->registerPort(&fInputSlot, "inMidi", kInPort, 0);
        fPortManager->registerPort(&fOutput, "outMidi", kOutPort, 0);
    }
    void process(int32_t, cAudioBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override { wakeOutput(fOutput, iBatchTime); }

protected:
    // audio thread: pulls the input into ioBatch while it is awake, then lets it sleep.
    void pullInput(cMidiBatchBuffer& ioBatch) {
        if (!fInput.fAwake) return;
        if (fInput.fFrom != nullptr) fInput.fFrom->processMidi(fInput.fFromPort, ioBatch);
        fInput.fAwake = false;
    }

    cConnection fInput;
    // Gives registerPort a pointer to a pointer for the input, the same form that fOutput has for
    // the output.
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;
    // Batch time already handled; processMidi returns at once when it sees the same time again.
    int32_t fLastBatchTime = -1;
};

//==== XMod ====

class cMidiXModBlock final : public abcMidiModelBlock, public Model::iObserver {
public:
    explicit cMidiXModBlock(const cCreateArguments& iArgs);

    // emit fills the buffer only up to this capacity, so the audio thread does not grow it. Until
    // this has run, events count as dropped.
    void prepare(float) override { fOutputEvents.reserve(static_cast<size_t>(kMidiBlockOutputEvents)); }
    // audio thread: one batch; a second reader of the batch gets nothing.
    void processMidi(int32_t iPort, cMidiBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush): a pedal object wakes the block, a setting is mirrored.
    void objectChanged(int32_t iId, int32_t iUserId) override;

private:
    struct cIds {
        int32_t xMod, modEnable, aftertouchEnable, ccEnable, ccNumber, ccLearn, pitchBend, sustain, soft, sostenuto, led,
            lastNoteOn, response, responseMin, responseMax, rangeCC, rangeEnable, volumeCC, volumeEnable, volumeValue,
            noteOnCount, timeStamp;
    };

    void emit(const PlugWrap::cMidiEvent& iEvent) noexcept {
        if (fOutputEvents.size() < fOutputEvents.capacity())
            fOutputEvents.push_back(iEvent);
        else
            ++fDroppedInBatch;
    }
    void sendChangedPedals() noexcept;
    void readSources(bool& ioChanged) noexcept;
    void handleEvent(const PlugWrap::cMidiEvent& iEvent, bool& ioLearn, bool& ioChanged, int32_t& oLastNoteOn) noexcept;
    void handleController(const PlugWrap::cMidiEvent& iEvent, bool& ioLearn, bool& ioChanged) noexcept;
    uint8_t shapeVelocity(int32_t iVelocity) const noexcept;
    void writeCount() noexcept { fModel->setFloat(fIds.noteOnCount, static_cast<float>(fHeldCount)); }
    void setPedal(bool& ioState, int32_t iId, bool iDown) noexcept;
    void releaseSustained() noexcept;
    void clearNotes() noexcept;

    Model::pStore fModel;
    cIds fIds{};
    Model::cFloatWrap* fLastNoteOn = nullptr;
    float fVelocityResponse = 0.5f;
    float fVelocityMax = 1.0f;
    float fVelocityMin = 0.0f;
    uint8_t fVelocityRangeCC = 17;
    bool fVelocityRangeEnabled = false;
    // 0.5 is neutral: both formulas in shapeVelocity then leave the velocity as it is.
    float fVelocityRange = 0.5f;
    uint8_t fVolumeCC = 7;
    bool fVolumeEnabled = false;
    float fVolume = 1.0f;
    // Switch states as last seen by readSources. Starting at false makes a switch that is already
    // on count as a change in the first batch.
    bool fModEnabled = false;
    bool fAftertouchEnabled = false;
    bool fCCEnabled = false;
    float fModValue = 0.0f;
    float fAftertouchValue = 0.0f;
    float fCCValue = 0.0f;
    float fXMod = -1.0f;
    uint8_t fCCNumber = kNoByte;
    uint8_t fModLSB = kNoByte;
    uint8_t fCCLSB = kNoByte;
    bool fSoftPedalDown = false;
    bool fSostenutoPedalDown = false;
    bool fSustainDown = false;
    std::vector<PlugWrap::cMidiEvent> fOutputEvents;
    // A sustained key is also marked held, and fHeldCount equals the number of held marks. Change
    // the arrays and the count together.
    bool fHeld[kMidiKeys] = {};
    bool fSustained[kMidiKeys] = {};
    int32_t fHeldCount = 0;
    bool fReportedUnexpected = false;
    int32_t fDroppedInBatch = 0;
};

cMidiXModBlock::cMidiXModBlock(const cCreateArguments& iArgs) : abcMidiModelBlock(iArgs), fModel(iArgs.fModel) {
    if (!fModel) MARZEL_THROW(std::runtime_error(kXModNoStore));
    const auto object = [&](const char* iName, float iValue, bool iCompanion) {
        return Model::getOrCreate(fModel, iName, iValue, iCompanion);
    };
    fIds.xMod = object("XMod", 0.0f, true);
    fIds.modEnable = object("XModMidiModulationEnable", 1.0f, false);
    fIds.aftertouchEnable = object("XModMidiAftertouchEnable", 0.0f, false);
    fIds.ccEnable = object("XModMidiCCNumberEnable", 0.0f, false);
    fIds.ccNumber = object("XModMidiCCNumber", 0.0f, false);
    fIds.ccLearn = object("XModMidiCCNumberLearn", 0.0f, false);
    fIds.pitchBend = object("PitchBend", 0.5f, true);
    fIds.sustain = object("SustainPedalDown", 0.0f, true);
    fIds.soft = object("SoftPedalDown", 0.0f, true);
    fIds.sostenuto = object("SostenutoPedalDown", 0.0f, true);
    fIds.led = object("MidiEventLed", 0.0f, true);
    fIds.lastNoteOn = object("MidiLastNoteOn", 0.0f, true);
    fIds.response = object("GlobalVelocityResponse", 0.5f, false);
    fIds.responseMin = object("GlobalVelocityResponseMin", 0.0f, false);
    fIds.responseMax = object("GlobalVelocityResponseMax", 1.0f, false);
    fIds.rangeCC = object("VelocityRangeByMidiCCNumber", 17.0f, false);
    fIds.rangeEnable = object("VelocityRangeByMidiCCNumberEnable", 0.0f, false);
    fIds.volumeCC = object("VolumeByMidiCCNumber", 7.0f, false);
    fIds.volumeEnable = object("VolumeByMidiCCNumberEnable", 0.0f, false);
    fIds.volumeValue = object("VolumeByMidiCCNumberValue", 1.0f, false);
    fIds.noteOnCount = object("NoteOnCount", 0.0f, false);
    fIds.timeStamp = object("TimeStamp", 0.0f, false);
    fLastNoteOn = &addFloatView(fIds.lastNoteOn);
    // Only pedals and velocity or volume settings get listeners. The source switches, the
    // controller number and the learn flag have none, because processMidi reads them itself.
    for (int32_t id : {fIds.sustain, fIds.soft, fIds.sostenuto}) addModelListener(id, kPedalUser, this);
    for (int32_t id : {fIds.response, fIds.responseMin, fIds.responseMax, fIds.rangeCC, fIds.rangeEnable, fIds.volumeCC,
                       fIds.volumeEnable, fIds.volumeValue})
        addModelListener(id, kSettingUser, this);
}

// audio thread (the engine's flush): no allocation, no blocking lock, no I/O
void cMidiXModBlock::objectChanged(int32_t iId, int32_t iUserId) {
    if (iUserId == kPedalUser) {
        // Waking the output lets a batch be requested although no MIDI came in; sendChangedPedals
        // then finds the difference.
        wakeUp(kInPort, truncToInt32(fModel->getFloat(fIds.timeStamp)));
        return;
    }
    const float value = fModel->getFloat(iId);
    if (iId == fIds.response) {
        // The open range keeps the curve in shapeVelocity from dividing zero by zero, which a
        // response of 0 would do at full velocity and a response of 1 at the lowest.
        fVelocityResponse = clampOr(value, 0.001f, 0.999f, 0.5f);
    } else if (iId == fIds.responseMin) {
        fVelocityMin = value;
    } else if (iId == fIds.responseMax) {
        fVelocityMax = value;
    } else if (iId == fIds.rangeCC) {
        fVelocityRangeCC = toByte(value, 17);
    } else if (iId == fIds.rangeEnable) {
        fVelocityRangeEnabled = value != 0.0f;
    } else if (iId == fIds.volumeCC) {
        fVolumeCC = toByte(value, 7);
    } else if (iId == fIds.volumeEnable) {
        fVolumeEnabled = value != 0.0f;
        // Switching the control off puts the level back to full, through the object so that its
        // other readers see it too.
        if (value == 0.0f) fModel->setFloat(fIds.volumeValue, 1.0f);
    } else if (iId == fIds.volumeValue) {
        fVolume = value;
    } else if (!fReportedUnexpected) {
        // A notice no listener of this block asked for; thrown here it would unwind the flush.
        fReportedUnexpected = true;
        Tavik::reportFromAudioThread(kUnexpectedChange, false);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiXModBlock::sendChangedPedals() noexcept {
    // Pairs each remembered state with its model object and its standard MIDI controller number.
    const struct {
        bool* state;
        int32_t id;
        int32_t controller;
    } kPedals[] = {{&fSustainDown, fIds.sustain, 64}, {&fSoftPedalDown, fIds.soft, 67}, {&fSostenutoPedalDown, fIds.sostenuto, 66}};
    for (const auto& pedal : kPedals) {
        const bool down = fModel->getFloat(pedal.id) > 0.5f;
        // States set by setPedal already agree with the model, so a pedal that came in as MIDI is
        // not sent a second time.
        if (down == *pedal.state) continue;
        *pedal.state = down;
        emit(makeMidiEvent(0, 0xB0, pedal.controller, down ? 127 : 0));
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiXModBlock::readSources(bool& ioChanged) noexcept {
    const bool mod = fModel->getFloat(fIds.modEnable) > 0.5f;
    const bool aftertouch = fModel->getFloat(fIds.aftertouchEnable) > 0.5f;
    const bool cc = fModel->getFloat(fIds.ccEnable) > 0.5f;
    // A switch that flips in either direction clears the source's value, so that an old wheel
    // position neither lingers in the sum nor returns later.
    if (mod != fModEnabled) {
        fModEnabled = mod;
        fModValue = 0.0f;
        ioChanged = true;
    }
    if (aftertouch != fAftertouchEnabled) {
        fAftertouchEnabled = aftertouch;
        fAftertouchValue = 0.0f;
        ioChanged = true;
    }
    if (cc != fCCEnabled) {
        fCCEnabled = cc;
        fCCValue = 0.0f;
        fCCLSB = kNoByte;
        ioChanged = true;
    }
    if (fCCEnabled) {
        const uint8_t number = toByte(fModel->getFloat(fIds.ccNumber), 0);
        // Value and fine byte belong to the previous controller and must not be mixed with the new
        // one's.
        if (number != fCCNumber) {
            fCCNumber = number;
            fCCValue = 0.0f;
            fCCLSB = kNoByte;
            ioChanged = true;
        }
    }
}

// audio thread: no allocation, no blocking lock, no I/O
uint8_t cMidiXModBlock::shapeVelocity(int32_t iVelocity) const noexcept {
    // Maps velocity 1 to 0, 64 to 0.5 and 127 to 1. Velocity 0 does not get here, as handleEvent
    // treats it as a note-off.
    const float x = clampOr(static_cast<float>(iVelocity - 1) / 126.0f, 0.0f, 1.0f, 0.0f);
    const float r = fVelocityResponse;
    // A response of 0.5 gives a straight line. With 0.75 and x = 0.5 it is 0.375 / 0.5 = 0.75, so
    // the response is the output at half input.
    const float c = r * x / ((2.0f * r - 1.0f) * x + 1.0f - r);
    // A minimum above the maximum is allowed and turns the curve upside down.
    float w = fVelocityMin + (fVelocityMax - fVelocityMin) * c;
    if (fVelocityRangeEnabled) {
        const float s = fVelocityRange;
        // Above 0.5 the result is pulled towards 1, below it towards 0. For w = 0.5, a range of
        // 0.75 gives 0.75 and a range of 0.25 gives 0.25.
        w = s > 0.5f ? 1.0f - 2.0f * (1.0f - s) * (1.0f - w) : 2.0f * s * w;
    }
    w = clampOr(w, 0.0f, 1.0f, 0.0f);  // settings outside 0 to 1 or not finite still give a velocity
    // Yields 1 to 127. The added 1 matters: a note-on with velocity 0 would be read as a note-off
    // by receivers.
    return static_cast<uint8_t>(static_cast<int32_t>(w * 126.0f) + 1);
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiXModBlock::setPedal(bool& ioState, int32_t iId, bool iDown) noexcept {
    // The remembered state moves together with the object; otherwise sendChangedPedals would take
    // this write for a change made in the model.
    ioState = iDown;
    fModel->setFloat(iId, iDown ? 1.0f : 0.0f);
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiXModBlock::releaseSustained() noexcept {
    // Counted first and written once, so the model sees one step from, say, 5 to 2 and not each
    // key in between.
    int32_t released = 0;
    for (int32_t k = 0; k < kMidiKeys; ++k) {
        if (!fSustained[k]) continue;
        fSustained[k] = false;
        fHeld[k] = false;
        ++released;
    }
    if (released == 0) return;
    fHeldCount = fHeldCount > released ? fHeldCount - released : 0;
    writeCount();
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiXModBlock::clearNotes() noexcept {
    std::memset(fHeld, 0, sizeof(fHeld));
    std::memset(fSustained, 0, sizeof(fSustained));
    fHeldCount = 0;
    writeCount();
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiXModBlock::handleController(const PlugWrap::cMidiEvent& iEvent, bool& ioLearn, bool& ioChanged) noexcept {
    const int32_t n = iEvent.fData1;
    const int32_t v = iEvent.fData2;
    if (fModEnabled) {
        if (n == 33) {
            fModLSB = static_cast<uint8_t>(v);
        } else if (n == 1) {
            // The fine byte from controller 33 takes effect only with the next coarse value.
            // Without one, 127 / 127 gives 1; with a fine byte of 127, (127 * 128 + 127) / 16383
            // gives 1 as well, so both scales end at the same point.
            fModValue = fModLSB == kNoByte ? v / 127.0f : (v * 128 + fModLSB) / 16383.0f;
            ioChanged = true;
        }
    }
    if (fCCEnabled) {
        // MIDI pairs controllers 0 to 31 with fine parts 32 higher, so 11 listens to 43 too.
        // Higher numbers have no partner, and -1 equals no data byte.
        const int32_t fine = fCCNumber < 32 ? fCCNumber + 32 : -1;
        if (n == fCCNumber) {
            fCCValue = fCCLSB == kNoByte ? v / 127.0f : (v * 128 + fCCLSB) / 16383.0f;
            ioChanged = true;
        } else if (n == fine) {
            fCCLSB = static_cast<uint8_t>(v);
        }
    }
    // Numbers 32 to 63 are skipped because they are fine parts: a wheel that sends both bytes must
    // be learned by its coarse number. Clearing ioLearn stops later controllers in the batch from
    // replacing the first.
    if (ioLearn && (n < 32 || n > 63)) {
        fModel->setFloat(fIds.ccNumber, static_cast<float>(n));
        fModel->setFloat(fIds.ccLearn, 0.0f);
        fCCEnabled = false;  // the next batch starts the source afresh when its switch is on
        ioLearn = false;
    }
    if (fVolumeEnabled && n == fVolumeCC) {
        const float level = v / 127.0f;
        // Squaring makes the lower half finer: 64 gives about 0.504 and is stored as about 0.254.
        fModel->setFloat(fIds.volumeValue, level * level);
    }
    if (fVelocityRangeEnabled && n == fVelocityRangeCC) fVelocityRange = v / 127.0f;
    // Runs for controllers already used above too, so one number can feed a source and still work
    // as a pedal.
    switch (n) {
    case 64:
        // Values from 64 up mean down, as MIDI defines for switch controllers.
        setPedal(fSustainDown, fIds.sustain, v > 63);
        if (!fSustainDown) releaseSustained();
        break;
    case 66: setPedal(fSostenutoPedalDown, fIds.sostenuto, v > 63); break;
    case 67: setPedal(fSoftPedalDown, fIds.soft, v > 63); break;
    // All sound off ignores the pedal, whereas all notes off, 123, respects it.
    case 120: clearNotes(); break;
    case 123:
        // With the pedal down, held keys are only marked as sustained and stay counted until the
        // pedal is lifted.
        if (fSustainDown) {
            for (int32_t k = 0; k < kMidiKeys; ++k)
                if (fHeld[k]) fSustained[k] = true;
        } else {
            clearNotes();
        }
        break;
    case 121:
        fModValue = 0.0f;
        fAftertouchValue = 0.0f;
        if (fCCEnabled) {
            const int32_t number = fCCNumber;
            // Reset depends on the controller the source follows: these return to 0, 98 to 101 go
            // to 1, the value a data byte of 127 would give, and others, such as 7, keep their
            // value.
            if (number == 1 || number == 11 || (number >= 64 && number <= 67)) {
                fCCValue = 0.0f;
                fCCLSB = kNoByte;
            } else if (number >= 98 && number <= 101) {
                fCCValue = 1.0f;
                fCCLSB = kNoByte;
            }
        }
        // The centre, equal to what a bend of 8192 gives in handleEvent.
        fModel->setFloat(fIds.pitchBend, 0.5f);
        setPedal(fSustainDown, fIds.sustain, false);
        setPedal(fSoftPedalDown, fIds.soft, false);
        setPedal(fSostenutoPedalDown, fIds.sostenuto, false);
        ioChanged = true;
        break;
    default: break;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiXModBlock::handleEvent(const PlugWrap::cMidiEvent& iEvent, bool& ioLearn, bool& ioChanged,
                                 int32_t& oLastNoteOn) noexcept {
    const int32_t kind = iEvent.fStatus & 0xF0;
    if (!isChannelStatus(iEvent.fStatus) || !isDataByte(iEvent.fData1)) {  // names no key or controller
        emit(iEvent);
        return;
    }
    const int32_t k = iEvent.fData1;
    if (kind == 0x90 && iEvent.fData2 != 0) {
        // A repeated note-on for a key that is still held must not count twice.
        if (!fHeld[k]) {
            ++fHeldCount;
            writeCount();
        }
        fHeld[k] = true;
        // The key is down again, so lifting the pedal must no longer end it.
        fSustained[k] = false;
        PlugWrap::cMidiEvent shaped = iEvent;
        shaped.fData2 = shapeVelocity(iEvent.fData2);
        emit(shaped);
        // Only remembered here; processMidi writes the last one of the batch.
        oLastNoteOn = k;
        return;
    }
    // A note-on gets this far only with velocity 0, which MIDI defines as a note-off. The event is
    // forwarded below even when the pedal keeps the key counted.
    if (kind == 0x80 || kind == 0x90) {
        if (fHeld[k]) {
            if (fSustainDown) {
                fSustained[k] = true;
            } else {
                if (fHeldCount > 0) --fHeldCount;
                writeCount();
                fHeld[k] = false;
                fSustained[k] = false;
            }
        }
    } else if (kind == 0xD0) {
        if (fAftertouchEnabled) {
            // Channel pressure carries its amount in the first data byte, which is what k holds
            // here.
            fAftertouchValue = k / 127.0f;
            ioChanged = true;
        }
    } else if (kind == 0xE0) {
        const int32_t bend = iEvent.fData2 * 128 + iEvent.fData1;
        // The second byte holds the upper seven bits: 64 and 0 make 8192, exactly 0.5. The top
        // value is set to 1 by hand, since 16383 / 16384 would fall just short.
        fModel->setFloat(fIds.pitchBend, bend >= 16383 ? 1.0f : bend / 16384.0f);
    } else if (kind == 0xB0) {
        handleController(iEvent, ioLearn, ioChanged);
    }
    // Reached by the remaining channel messages too, so controllers used for learning, volume or
    // range still go out.
    emit(iEvent);
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiXModBlock::processMidi(int32_t, cMidiBatchBuffer& ioBuffer) {
    if (ioBuffer.fBatchTime == fLastBatchTime) return;
    fLastBatchTime = ioBuffer.fBatchTime;
    fOutputEvents.clear();
    fDroppedInBatch = 0;
    // Input goes to a local buffer because ioBuffer will point to this block's own events.
    cMidiBatchBuffer input;
    input.fBatchTime = ioBuffer.fBatchTime;
    try {
        pullInput(input);
    } catch (const std::exception& e) {
        // The source may have failed half way, so whatever it filled in is discarded and the batch
        // counts as empty.
        input = cMidiBatchBuffer();
        Tavik::reportFromAudioThread(e.what(), true);
    }
    // Pedal objects are compared with the remembered states only when no events came in.
    if (input.fNumEvents > 0)
        advanceLed(*fModel, fIds.led);
    else
        sendChangedPedals();
    bool changed = false;
    // Must come before the event loop, so that this batch's controllers meet the current switches
    // and number.
    readSources(changed);
    bool learn = fModel->getFloat(fIds.ccLearn) > 0.5f;
    int32_t lastNoteOn = -1;
    for (int32_t i = 0; i < input.fNumEvents; ++i) handleEvent(input.fEvents[i], learn, changed, lastNoteOn);
    if (changed) {
        const float sum = fModValue + fAftertouchValue + fCCValue;
        // Written once per batch however many controllers moved. Sources of 0.7 and 0.5 add up to
        // 1.2 and are stored as 1; no lower limit is needed because no source goes below 0.
        fXMod = sum < 1.0f ? sum : 1.0f;
        fModel->setFloat(fIds.xMod, fXMod);
    }
    if (lastNoteOn >= 0) *fLastNoteOn = static_cast<float>(lastNoteOn);
    if (fDroppedInBatch > 0) reportDroppedMidiEvents(getPath(), fDroppedInBatch);
    ioBuffer.fNumEvents = static_cast<int32_t>(fOutputEvents.size());
    // The reader gets a pointer into this block's vector, which holds good until the next batch
    // clears it.
    ioBuffer.fEvents = fOutputEvents.empty() ? nullptr : fOutputEvents.data();
}

//==== note count ====

const char* const kSlotShortNames[kSlots] = {"KICK", "SNAR", "HHAT", "FLX1", "TOM1", "TOM2", "TOM3", "TOM4", "CYM1",
                                             "CYM2", "CYM3", "RID1", "FLX2", "FLX3", "CYM4", "CYM5", "CYM6", "RID2"};

// Returns an index into kSlotShortNames, or -1 for an unknown name. Several names may share a
// slot: "KPS_Ride" and "KPS_Ride1" both give 11.
int32_t slotOf(const std::string& iName) {
    static const struct {
        const char* name;
        int32_t slot;
    } kSlotNames[] = {
        {"KPS_Kick", 0}, {"KPS_Snare", 1}, {"KPS_Hihat", 2}, {"KPS_Xtra", 3}, {"KPS_Tom1", 4}, {"KPS_Tom2", 5},
        {"KPS_Tom3", 6}, {"KPS_Tom4", 7}, {"KPS_Cym1", 8}, {"KPS_Cym2", 9}, {"KPS_Cym3", 10}, {"KPS_Ride", 11},
        {"KPS_None", 2}, {"KPS_Flex1", 3}, {"KPS_Flex2", 12}, {"KPS_Flex3", 13}, {"KPS_Cym4", 14}, {"KPS_Cym5", 15},
        {"KPS_Cym6", 16}, {"KPS_Ride1", 11}, {"KPS_Ride2", 17}};
    for (const auto& entry : kSlotNames)
        if (iName == entry.name) return entry.slot;
    return -1;
}

class cMidiNoteCountBlock final : public abcMidiModelBlock {
public:
    explicit cMidiNoteCountBlock(const cCreateArguments& iArgs);

    void prepare(float) override {}
    // audio thread: passes the input through, counting notes and flashing the feedback objects.
    void processMidi(int32_t iPort, cMidiBatchBuffer& ioBuffer) override;

private:
    void readStrokeTable(const std::string& iText);
    void clearNotes() noexcept;
    void releaseSustained() noexcept;

    Model::pStore fModel;
    int32_t fLedId = -1;
    int32_t fNoteOnCountId = -1;
    // Stays false without an argument text. The feedback ids are then not looked up and must not
    // be written to.
    bool fHasStrokeTable = false;
    int32_t fSlotIds[kSlots] = {};
    int32_t fFlashIds[kStrokeTypes] = {};
    bool fHeld[kMidiKeys] = {};
    bool fSustained[kMidiKeys] = {};
    int32_t fHeldCount = 0;
    bool fSustainDown = false;
    // Notes that no table row names keep 0 in both maps, which is slot 0 and stroke type 0.
    uint8_t fNoteToSlot[kMidiKeys] = {};
    uint8_t fNoteToStrokeType[kMidiKeys] = {};
    float fLastFeedback = 0.0f;
    float fFlashCount = 0.0f;
};

cMidiNoteCountBlock::cMidiNoteCountBlock(const cCreateArguments& iArgs) : abcMidiModelBlock(iArgs), fModel(iArgs.fModel) {
    if (!fModel) MARZEL_THROW(std::runtime_error(kNoteCountNoStore));
    fLedId = Model::getOrCreate(fModel, "MidiEventLed", 0.0f, true);
    fNoteOnCountId = Model::getOrCreate(fModel, "NoteOnCount", 0.0f, false);
    if (fArgs.fArgString.empty()) return;
    fHasStrokeTable = true;
    for (int32_t s = 0; s < kSlots; ++s) {
        const std::string name = std::string("Sampler_") + kSlotShortNames[s] + "_MidiFeedback";
        fSlotIds[s] = Model::getOrCreate(fModel, name.c_str(), 0.0f, true);
    }
    for (int32_t t = 0; t < kStrokeTypes; ++t) {
        const std::string name = "StrokeType_" + std::to_string(t) + "_ListFlash";
        fFlashIds[t] = Model::getOrCreate(fModel, name.c_str(), 0.0f, true);
    }
    readStrokeTable(fArgs.fArgString);
}

void cMidiNoteCountBlock::readStrokeTable(const std::string& iText) {
    const CSVParser<char> table(iText.c_str(), static_cast<int64_t>(iText.size()), ',', '"', '\r', '\n');
    int32_t noteColumn = -1, strokeColumn = -1, slotColumn = -1;
    // Columns are found by their heading in row 0, so their order is free; if a heading is
    // repeated, the last one wins.
    for (int32_t column = 0; column < table.GetColumnCount(); ++column) {
        const std::string header = table.GetCell(0, column);
        if (header == "MasterMapNoteNr") noteColumn = column;
        if (header == "InternalId") strokeColumn = column;
        if (header == "KitPieceSlot") slotColumn = column;
    }
    // Data begins in the third row; the one below the headings is not read.
    for (int32_t row = 2; row < table.GetRowCount(); ++row) {
        // Text that is not a number reads as 0, as does a missing column. The range check guards
        // the array writes below.
        const long note = noteColumn < 0 ? 0 : std::strtol(table.GetCell(row, noteColumn), nullptr, 10);
        if (note < 0 || note > 127) continue;
        // Without a slot column the name is empty and matches nothing, so every row is skipped.
        const int32_t slot = slotOf(slotColumn < 0 ? std::string() : table.GetCell(row, slotColumn));
        if (slot < 0) continue;
        const long stroke = strokeColumn < 0 ? 0 : std::strtol(table.GetCell(row, strokeColumn), nullptr, 10);
        // When a note appears in several rows, the last valid one stands.
        fNoteToSlot[note] = static_cast<uint8_t>(slot);
        // Keeping the low byte turns 256 into 0 and -1 into 255; the latter fails the range check
        // before the flash.
        fNoteToStrokeType[note] = static_cast<uint8_t>(stroke);  // kept as a byte
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiNoteCountBlock::clearNotes() noexcept {
    // Does not write to the model, unlike its XMod namesake: processMidi compares the count once
    // at the end.
    std::memset(fHeld, 0, sizeof(fHeld));
    std::memset(fSustained, 0, sizeof(fSustained));
    fHeldCount = 0;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiNoteCountBlock::releaseSustained() noexcept {
    for (int32_t k = 0; k < kMidiKeys; ++k) {
        if (!fSustained[k]) continue;
        fSustained[k] = false;
        fHeld[k] = false;
        if (fHeldCount > 0) --fHeldCount;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiNoteCountBlock::processMidi(int32_t, cMidiBatchBuffer& ioBuffer) {
    if (ioBuffer.fBatchTime == fLastBatchTime) return;
    fLastBatchTime = ioBuffer.fBatchTime;
    try {
        // Fills the caller's buffer directly, so the reader gets the source's own events without a
        // copy.
        pullInput(ioBuffer);  // passed through as it stands
    } catch (const std::exception& e) {
        ioBuffer.fEvents = nullptr;
        ioBuffer.fNumEvents = 0;
        Tavik::reportFromAudioThread(e.what(), true);
    }
    // Read back from the model because other blocks write this object too; the comparison at the
    // end is therefore with what is stored now, not with this block's last count.
    const int32_t previous = syncedParamToInt(fModel->getFloat(fNoteOnCountId), 0);
    const bool sustainWasDown = fSustainDown;
    for (int32_t i = 0; i < ioBuffer.fNumEvents; ++i) {
        const PlugWrap::cMidiEvent& event = ioBuffer.fEvents[i];
        const int32_t kind = event.fStatus & 0xF0;
        const int32_t k = event.fData1;
        if (!isChannelStatus(event.fStatus) || !isDataByte(event.fData1)) continue;  // names no key
        if (kind == 0x90) {
            if (event.fData2 != 0) {
                if (!fHeld[k]) ++fHeldCount;
                fHeld[k] = true;
                fSustained[k] = false;
            }
            if (fHasStrokeTable) {
                // The fraction is the velocity and the whole part a counter that wraps at 256, so
                // that equal hits in a row still change the value. Starting from 0, a first hit at
                // velocity 64 stores 1 + 0.5 = 1.5.
                fLastFeedback = static_cast<float>(event.fData2) / 128.0f +
                                static_cast<float>(syncedParamToInt(fLastFeedback + 1.0f, 0) % 256);
                fModel->setFloat(fSlotIds[fNoteToSlot[k]], fLastFeedback);
                fFlashCount += 1.0f;
                // The type comes from the table unchecked, and only values below 81 have an object
                // to flash.
                if (fNoteToStrokeType[k] < kStrokeTypes) fModel->setFloat(fFlashIds[fNoteToStrokeType[k]], fFlashCount);
            }
            // A sounding note ends here; velocity 0 continues into the note-off branch.
            if (event.fData2 != 0) continue;
        }
        if (kind == 0x80 || kind == 0x90) {
            if (!fHeld[k]) continue;
            if (fSustainDown) {
                fSustained[k] = true;
            } else {
                if (fHeldCount > 0) --fHeldCount;
                fHeld[k] = false;
                fSustained[k] = false;
            }
        } else if (kind == 0xB0) {
            if (k == 64) {
                fSustainDown = event.fData2 > 63;
            } else if (k == 121) {
                fSustainDown = false;
            } else if (k == 123) {
                if (fSustainDown) {
                    for (int32_t j = 0; j < kMidiKeys; ++j)
                        if (fHeld[j]) fSustained[j] = true;
                } else {
                    clearNotes();
                }
            } else if (k == 120) {
                clearNotes();
            }
        }
    }
    // Sustained keys are released after the loop, when the pedal was down before the batch and is
    // up after it.
    if (sustainWasDown && !fSustainDown) releaseSustained();
    if (fHeldCount != previous) fModel->setFloat(fNoteOnCountId, static_cast<float>(fHeldCount));
    // Advances in each handled batch while a note is held, even if that batch brought no events.
    if (fHeldCount != 0) advanceLed(*fModel, fLedId);
}

} // namespace

pBlock createMidiXModBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiXModBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiXModBlock>(iArgs);
}

// Building parses the argument text, creates model objects and allocates, work that the
// audio-thread methods of the block keep out of.
pBlock createMidiNoteCountBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiNoteCountBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiNoteCountBlock>(iArgs);
}

} // namespace Block

// The basic sampler block ("cBasicSampler"): NumSlots slots, each a handed-over sample played
// by one MIDI note, and a fixed pool of NumVoices voices rendered into the two channels of
// "out". Notes may be delayed per slot; delayed events wait in a fixed queue of 12700 places
// (more are dropped, and the drop is reported once per batch). The block listens to its
// slots' objects through a queued handle of its own, which it flushes at the start of every
// batch, so every change reaches it on the audio thread.
#include "BasicSampler.h"
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockSimpleSynths.h"
#include "DebugUtils.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Block {

namespace {

constexpr int32_t kMidiInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kOutChannels = 2;
constexpr int32_t kQueueCapacity = 12700;
// Has to equal the number of ids listed in kListened in the constructor: extra ids there would not
// compile, and missing ones would be filled with id index 0.
constexpr int32_t kObjectListenerCount = 8;  // the slot objects whose changes invalidate it
// Counts from the start of cBasicSamplerSlot::kParamNames, so the order of that table decides
// which parameters are listened to.
constexpr int32_t kParamListenerCount = 8;   // LevelLL .. GateOnNoteOff

constexpr const char* kQueueFull = "cBasicSampler: delayed MIDI events dropped (queue full)";
constexpr const char* kProcessFailed = "cBasicSampler: exception while processing";

// NumSlots and NumVoices: whole counts in 0 .. 128, NaN as 1.
int32_t countOf(float iValue, int32_t iMax) {
    // The cast drops the fraction after limiting: 2.9 gives 2, and 0.5 gives 0, which means no
    // slots or no voices.
    const float v = sanitize(iValue, 0.0f, static_cast<float>(iMax), 1.0f);
    return static_cast<int32_t>(v);
}

// All audio work starts in process(): flushing the block's own handle calls objectChanged(), then
// queued and new MIDI events go through processMidiEvent() to the slots and voices, and
// renderBatch() mixes what sounds. The slot array and the voice pool get their sizes in the
// constructor and keep them, so no note has to allocate a voice.
class cBasicSamplerBlock final : public abcBlock, public Model::iObserver {
public:
    explicit cBasicSamplerBlock(const cCreateArguments& iArgs);
    ~cBasicSamplerBlock() override;

    void prepare(float iSampleRate) override;
    // audio thread
    void process(int32_t iPort, cAudioBatchBuffer& ioBuffer) override;
    // Empty because the block has no MIDI output; its own input is pulled by process() through
    // fMidiIn.
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // audio thread
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;
    // audio thread (through the block's own flush)
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: every voice stops at once and the delayed notes are dropped.
    void restart() noexcept override;

private:
    // audio thread
    void processMidiEvent(const PlugWrap::cMidiEvent& iEvent, bool iDelayed) noexcept;
    // iDelayed marks an event that has already waited in fDelayed; the slot's delay is then not
    // added a second time.
    void noteOn(const PlugWrap::cMidiEvent& iEvent, bool iDelayed) noexcept;
    void noteOff(const PlugWrap::cMidiEvent& iEvent, bool iDelayed) noexcept;
    // iOffset counts frames from the start of the current batch and lies beyond its last frame.
    void enqueue(const PlugWrap::cMidiEvent& iEvent, int32_t iOffset) noexcept;
    void renderBatch(cAudioBatchBuffer& ioBuffer) noexcept;
    bool noteSounds(int32_t iNote) const noexcept;
    void stopAllVoices() noexcept;

    cSampleDataRegistry& fRegistry;
    // Stays empty without a model, which is why process() tests it before flushing.
    Model::ObserverHandle fOwnHandle;
    cConnection fMidiIn;
    // registerPort() takes the address of a connection pointer, so the embedded fMidiIn needs this
    // pointer beside it.
    cConnection* fMidiInSlot = &fMidiIn;
    cConnection* fOut = nullptr;
    // Null without a model; fNumSlots is then 0, which keeps every loop over the slots from
    // touching it.
    std::unique_ptr<cBasicSamplerSlot[]> fSlots;
    int32_t fNumSlots = 0;
    std::vector<cBasicSamplerVoice> fVoices;
    // Null without a model. noteOn() may still dereference it unchecked, because it gets there
    // only for a matching slot, and slots exist only with a model.
    Model::cFloatWrap* fVelToVolDynamic = nullptr;
    cSampleRateGuard fRate;
    std::vector<PlugWrap::cMidiEvent> fDelayed;  // capacity kQueueCapacity, never grown
    bool fDropped = false;                        // events dropped in this batch
};

// Without a model only the ports and the queue are set up: the block then has no slots and no
// voices and answers silence.
cBasicSamplerBlock::cBasicSamplerBlock(const cCreateArguments& iArgs)
    : abcBlock(iArgs), fRegistry(SampleDataRegistry_instance()) {
    fPortManager->registerPort(&fMidiInSlot, "inMidi", kMidiInPort, 0);
    fPortManager->registerPort(&fOut, "out", kOutPort, kOutChannels);
    fDelayed.reserve(kQueueCapacity);
    if (!fArgs.fModel) return;
    const Model::pStore& store = fArgs.fModel;
    // Connected before any listener is added, since the addModelListener() calls below take this
    // handle.
    fOwnHandle = store->connectObserver(*this, false);

    auto wrap = [&](const char* iName, float iDefault) -> Model::cFloatWrap& {
        const std::string name = fArgs.fModelPrefix + iName;
        return addFloatView(Model::getOrCreate(store, name.c_str(), iDefault, false));
    };
    Model::cFloatWrap& numSlots = wrap("NumSlots", 1.0f);
    Model::cFloatWrap& numVoices = wrap("NumVoices", 1.0f);
    fVelToVolDynamic = &wrap("VelToVolDynamic", 1.0f);
    // Both counts are read once, here; a later change of NumSlots or NumVoices resizes nothing.
    fNumSlots = countOf(numSlots, kBasicSamplerMaxSlots);
    fSlots = std::make_unique<cBasicSamplerSlot[]>(static_cast<size_t>(fNumSlots));
    fVoices.resize(static_cast<size_t>(countOf(numVoices, kBasicSamplerMaxVoices)));

    // "<prefix>Slot<n>_", formatted into a buffer sized for the prefix.
    std::vector<char> prefix(fArgs.fModelPrefix.size() + 32);
    // Slots are numbered from 1 in names and listener user ids but from 0 in fSlots: index 0 is
    // "Slot1_" with user id 1. The longest addition, "Slot128_" and its terminating zero, takes 9
    // of the 32 spare bytes.
    for (int32_t s = 0; s < fNumSlots; ++s) {
        std::snprintf(prefix.data(), prefix.size(), "%sSlot%d_", fArgs.fModelPrefix.c_str(), s + 1);
        const std::string slotPrefix(prefix.data());
        cBasicSamplerSlot& slot = fSlots[static_cast<size_t>(s)];
        slot.init(store, slotPrefix, fRegistry);
        for (int32_t o = 0; o < kObjectListenerCount; ++o) {
            static const int32_t kListened[kObjectListenerCount] = {
                cBasicSamplerSlot::kSampleSourcePtr, cBasicSamplerSlot::kSampleLoopPos,
                cBasicSamplerSlot::kSampleEndPos,    cBasicSamplerSlot::kSampleOffset,
                cBasicSamplerSlot::kSampleFadeIn,    cBasicSamplerSlot::kSampleFadeOut,
                cBasicSamplerSlot::kAmpEnvAttack,    cBasicSamplerSlot::kAmpEnvDecay};
            addModelListener(fOwnHandle, slot.objectId(kListened[o]), s + 1, this);
        }
        for (int32_t p = 0; p < cBasicSamplerSlot::kParamCount; ++p) {
            const std::string name = slotPrefix + cBasicSamplerSlot::kParamNames[p];
            slot.setParam(p, &addFloatParam(name.c_str(), -1, cBasicSamplerSlot::metaSpecOf(p)));
        }
        // Only these first parameters invalidate the slot when they change. Their ids are looked
        // up by name, so this loop runs after the one that sets the parameters up.
        for (int32_t p = 0; p < kParamListenerCount; ++p) {
            const std::string name = slotPrefix + cBasicSamplerSlot::kParamNames[p];
            addModelListener(fOwnHandle, store->nameToId(name.c_str()), s + 1, this);
        }
    }
}

cBasicSamplerBlock::~cBasicSamplerBlock() {
    // Listeners first, then the handle: nothing of this block is called again, and the slots'
    // samples go back to the registry's writer as the slots go.
    withdrawRegistrations();
    fOwnHandle.reset();
}

// Events already in the queue keep their offsets in frames; only notes arriving later are delayed
// by the new rate.
void cBasicSamplerBlock::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    for (int32_t s = 0; s < fNumSlots; ++s) fSlots[static_cast<size_t>(s)].prepare(rate);
}

// Runs inside the flush at the start of process(), before any note of that batch, so the
// validate() calls in noteOn() and noteOff() see the change. Voices of all slots stop when one
// slot gets a new sample source.
void cBasicSamplerBlock::objectChanged(int32_t iId, int32_t iUserId) {
    if (iUserId < 1 || iUserId > fNumSlots) return;
    cBasicSamplerSlot& slot = fSlots[static_cast<size_t>(iUserId - 1)];
    slot.invalidate();
    if (iId == slot.objectId(cBasicSamplerSlot::kSampleSourcePtr)) stopAllVoices();
}

void cBasicSamplerBlock::restart() noexcept {
    stopAllVoices();
    fDelayed.clear();  // keeps the reserved capacity
    fDropped = false;
}

void cBasicSamplerBlock::stopAllVoices() noexcept {
    for (cBasicSamplerVoice& voice : fVoices) voice.stop();
}

bool cBasicSamplerBlock::noteSounds(int32_t iNote) const noexcept {
    for (const cBasicSamplerVoice& voice : fVoices)
        if (voice.isActive() && voice.noteNumber() == iNote) return true;
    return false;
}

// The offset shrinks by one batch at the start of each following batch. With 64 frames a batch, an
// event queued at 200 becomes 136, then 72, and is played in the third batch at frame 8.
void cBasicSamplerBlock::enqueue(const PlugWrap::cMidiEvent& iEvent, int32_t iOffset) noexcept {
    if (fDelayed.size() >= static_cast<size_t>(kQueueCapacity)) {
        fDropped = true;
        return;
    }
    PlugWrap::cMidiEvent copy = iEvent;
    copy.fSampleOffset = iOffset;
    fDelayed.push_back(copy);  // within the reserved capacity
}

// Handles each slot that has this note, so one event can start several voices. Example at 48000
// Hz: a delay of 0.002 s is 96 frames; with an event offset of 10 the start is 106, past frame 63,
// so the event is queued and comes due at frame 42 of the next batch.
void cBasicSamplerBlock::noteOn(const PlugWrap::cMidiEvent& iEvent, bool iDelayed) noexcept {
    const int32_t note = iEvent.fData1;
    for (int32_t s = 0; s < fNumSlots; ++s) {
        cBasicSamplerSlot& slot = fSlots[static_cast<size_t>(s)];
        // Must come before fNoteNumber is read, as a change since the last note may have
        // invalidated the slot.
        slot.validate();
        if (slot.fNoteNumber != note) continue;
        const int32_t delay = iDelayed ? 0 : static_cast<int32_t>(slot.midiDelaySeconds() * static_cast<double>(fRate.get()));
        const int32_t start = iEvent.fSampleOffset + delay;
        if (start > kBatchFrames - 1) {
            enqueue(iEvent, start);
            continue;
        }
        // A slot can name a note that keeps it from starting while a voice sounds that note; 0
        // means none. The test follows the delay, so what counts is what sounds when the note is
        // due.
        const int32_t blocker = slot.blockedBy();
        if (blocker != 0 && noteSounds(blocker)) continue;
        // Guards front() below, which is undefined on an empty vector.
        if (fVoices.empty()) continue;
        cBasicSamplerVoice* voice = &fVoices.front();  // taken over when all are busy
        for (cBasicSamplerVoice& candidate : fVoices)
            if (!candidate.isActive()) {
                voice = &candidate;
                break;
            }
        // Set before trigger(), which is handed the slot; the current value is thus taken anew for
        // each started note.
        slot.fVelocityDynamic = sanitize(*fVelToVolDynamic, 0.0f, 1.0f, 1.0f);
        voice->trigger(slot, start, iEvent.fData2, note);
    }
}

// For a new event the first slot with this note decides the delay. If that reaches past a whole
// batch, the event is queued and the voice sounds on until the event returns with iDelayed set.
void cBasicSamplerBlock::noteOff(const PlugWrap::cMidiEvent& iEvent, bool iDelayed) noexcept {
    const int32_t note = iEvent.fData1;
    if (!iDelayed) {
        for (int32_t s = 0; s < fNumSlots; ++s) {
            cBasicSamplerSlot& slot = fSlots[static_cast<size_t>(s)];
            slot.validate();
            if (slot.fNoteNumber != note) continue;
            const int32_t delay = static_cast<int32_t>(slot.midiDelaySeconds() * static_cast<double>(fRate.get()));
            if (delay > kBatchFrames - 1) {
                enqueue(iEvent, iEvent.fSampleOffset + delay);
                return;
            }
            break;
        }
    }
    for (cBasicSamplerVoice& voice : fVoices)
        if (voice.isActive() && voice.noteNumber() == note) {
            voice.release();
            return;
        }
}

// The mask drops the channel, so the block answers on all 16. A note-on with velocity 0 counts as
// a note-off, as MIDI defines it. Controller 123 (all notes off) releases the voices, while 120
// (all sound off) cuts them.
void cBasicSamplerBlock::processMidiEvent(const PlugWrap::cMidiEvent& iEvent, bool iDelayed) noexcept {
    const uint8_t kind = iEvent.fStatus & 0xF0;
    if (kind == 0x90 && iEvent.fData2 > 0) {
        noteOn(iEvent, iDelayed);
    } else if (kind == 0x80 || kind == 0x90) {
        noteOff(iEvent, iDelayed);
    } else if (kind == 0xB0) {
        if (iEvent.fData1 == 123) {
            for (cBasicSamplerVoice& voice : fVoices)
                if (voice.isActive()) voice.release();
        } else if (iEvent.fData1 == 120) {
            stopAllVoices();
        }
    }
}

void cBasicSamplerBlock::renderBatch(cAudioBatchBuffer& ioBuffer) noexcept {
    ioBuffer.fGain = 0.0f;
    if (ioBuffer.fNumChannels < 1) return;
    bool sounding = !fDelayed.empty();  // waiting events keep the block pulled
    for (const cBasicSamplerVoice& voice : fVoices) sounding = sounding || voice.isActive();
    if (!sounding) return;  // a silent batch: its samples are not looked at
    float* left = ioBuffer.channel(0);
    // With a single channel both pointers are the same, so both sides of a voice go to that
    // channel.
    float* right = ioBuffer.fNumChannels > 1 ? ioBuffer.channel(1) : left;
    ioBuffer.clear();
    ioBuffer.fGain = 1.0f;
    for (cBasicSamplerVoice& voice : fVoices)
        if (voice.isActive()) voice.render(left, right);
}

void cBasicSamplerBlock::process(int32_t, cAudioBatchBuffer& ioBuffer) {
    try {
        // Flushed first, so that notes of this batch meet slots already marked as changed.
        if (fOwnHandle) fArgs.fModel->flushNotificationQueue(fOwnHandle);
        const PlugWrap::cMidiEvent* events = nullptr;
        int32_t count = 0;
        if (fMidiIn.fAwake) {
            // Cleared before the pull, so a wake that sets it again during processMidi() stays for
            // the next batch.
            fMidiIn.fAwake = false;
            if (fMidiIn.fFrom != nullptr) {
                cMidiBatchBuffer midi;
                midi.fBatchTime = ioBuffer.fBatchTime;
                fMidiIn.fFrom->processMidi(fMidiIn.fFromPort, midi);
                if (midi.fEvents != nullptr && midi.fNumEvents > 0) {
                    events = midi.fEvents;
                    count = midi.fNumEvents;
                }
            }
        }
        fDropped = false;
        // Due events leave the queue in order; the rest move 64 frames closer.
        size_t kept = 0;
        // Compacts in place: kept never passes e, so no unread event is overwritten. Replayed
        // events now lie in 0 .. 63 and get no further delay, so they cannot append to the queue
        // while it is being walked.
        for (size_t e = 0; e < fDelayed.size(); ++e) {
            PlugWrap::cMidiEvent event = fDelayed[e];
            const int32_t before = event.fSampleOffset;
            event.fSampleOffset = before - kBatchFrames;
            // Up to 127 before the subtraction means up to 63 after it, the last frame of this
            // batch.
            if (before <= 127)
                processMidiEvent(event, true);
            else
                fDelayed[kept++] = event;
        }
        fDelayed.resize(kept);  // shrinks only: no allocation
        // New events come after the queue pass; otherwise one queued here would lose 64 frames of
        // its delay at once.
        for (int32_t e = 0; e < count; ++e) {
            PlugWrap::cMidiEvent event = events[e];
            const int32_t offset = event.fSampleOffset;
            event.fSampleOffset = offset < 0 ? 0 : offset > kBatchFrames - 1 ? kBatchFrames - 1 : offset;
            processMidiEvent(event, false);
        }
        if (fDropped) Tavik::reportFromAudioThread(kQueueFull, false);
        renderBatch(ioBuffer);
    } catch (const std::exception& e) {
        // Gain 0 declares the batch silent, whatever the buffer holds. Mainly the flush and the
        // MIDI pull can lead here: an exception leaving the noexcept note and render methods would
        // end the program instead.
        ioBuffer.fGain = 0.0f;
        Tavik::reportFromAudioThread(e.what(), true);
    } catch (...) {
        ioBuffer.fGain = 0.0f;
        Tavik::reportFromAudioThread(kProcessFailed, true);
    }
}

// A wake of the input is passed on to the consumer of "out", whose pull then runs process().
void cBasicSamplerBlock::wakeUp(int32_t, int32_t iBatchTime) { wakeOutput(fOut, iBatchTime); }

} // namespace

pBlock createBasicSamplerBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cBasicSamplerBlock>(iArgs, "Block::pBlock Block::createBasicSamplerBlock(const Block::cCreateArguments &)");
}

} // namespace Block

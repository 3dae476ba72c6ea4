/*
 * Pulls events from the input connection, passes them through the derived block's
 * processMidiEvents and serves the collected list to readers. The batch time is the key: the first
 * request with a new time runs the block, further requests with that time get the stored list.
 * prepare must come first, since emit drops events once the reserved capacity is used up.
 * Separately, model changes wake the output connection.
 */
#include "BlockMidiFilter.h"

#include "BlockNumbers.h"
#include "DebugUtils.h"

#include <cstdio>
#include <exception>

namespace Block {

namespace {

constexpr int32_t kInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;

} // namespace

abcMidiFilter::abcMidiFilter(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    fPortManager->registerPort(&fInputSlot, "inMidi", kInPort, 0);
    fPortManager->registerPort(&fOutputConnection, "outMidi", kOutPort, 0);
}

void abcMidiFilter::prepare(float) {
    fOutputEvents.clear();
    fOutputEvents.reserve(static_cast<size_t>(kMidiBlockOutputEvents));
    // No batch has run yet, so a first batch at time 0 is not mistaken for a repeat.
    fLastBatchTime = -1;
}

// audio thread: no allocation, no blocking lock, no I/O
void abcMidiFilter::processMidi(int32_t, cMidiBatchBuffer& ioBuffer) {
    const int32_t t = ioBuffer.fBatchTime;
    if (t != fLastBatchTime) {
        fLastBatchTime = t;
        fOutputEvents.clear();
        fDroppedInBatch = 0;
        cMidiBatchBuffer input;
        input.fBatchTime = t;
        try {
            if (!fIgnoreInput && fInputConnection.fAwake) {
                if (fInputConnection.fFrom != nullptr)
                    fInputConnection.fFrom->processMidi(fInputConnection.fFromPort, input);
                // Cleared only after the pull returned: if upstream throws, the connection stays
                // awake and is pulled again at the next batch time.
                fInputConnection.fAwake = false;
            }
            processMidiEvents(input);
        } catch (const std::exception& e) {
            fOutputEvents.clear();
            Tavik::reportFromAudioThread(e.what(), true);
        } catch (...) {
            fOutputEvents.clear();
            Tavik::reportFromAudioThread("MIDI block: unknown exception while processing", true);
        }
        if (fDroppedInBatch > 0) {
            fDroppedEvents += fDroppedInBatch;
            reportDroppedMidiEvents(getPath(), fDroppedInBatch);
        }
    }
    ioBuffer.fNumEvents = static_cast<int32_t>(fOutputEvents.size());
    // The reader gets a pointer into this block's own list, usable until the next batch time
    // clears it.
    ioBuffer.fEvents = fOutputEvents.empty() ? nullptr : fOutputEvents.data();
}

// audio thread: no allocation, no blocking lock, no I/O
void reportDroppedMidiEvents(const std::string& iPath, int32_t iDropped) noexcept {
    // A stack buffer avoids allocation; a long path is cut off by snprintf.
    char text[256];
    std::snprintf(text, sizeof(text), "%s: %d MIDI events dropped (more than %d in one batch)", iPath.c_str(),
                  static_cast<int>(iDropped), static_cast<int>(kMidiBlockOutputEvents));
    Tavik::reportFromAudioThread(text, false);
}

void abcMidiFilter::wakeOnChange(int32_t iId) {
    const Model::pStore& store = getModel();
    if (!store) return;
    if (fTimeStampId == -1) fTimeStampId = Model::getOrCreate(store, "TimeStamp", 0.0f, false);
    addModelListener(iId, 0, &fWakeObserver);
}

// audio thread (the engine's flush of the observer handle, before the graph is pulled)
void abcMidiFilter::cWakeOnChange::objectChanged(int32_t iId, int32_t) {
    if (!fOwner.wantsWakeOnChange(iId)) return;
    const Model::pStore& store = fOwner.getModel();
    // The wake-up needs a batch time, which the callback does not receive, so it is read from the
    // "TimeStamp" object.
    wakeOutput(fOwner.fOutputConnection, truncToInt32(store->getFloat(fOwner.fTimeStampId)));
}

} // namespace Block

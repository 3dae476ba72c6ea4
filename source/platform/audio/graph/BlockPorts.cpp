/*
 * Links blocks into a pull graph and carries audio, MIDI and wake-ups across the links. Each port
 * data pulls its inputs at most once per batch time, sums or merges them, and answers further
 * pulls of that batch from what it kept. The target's port data owns a connection record, while
 * the source side holds only a pointer to it, so the manager must rebuild those pointers whenever
 * records move. Connections are made first, then prepare sizes the buffers from their number, then
 * batches run. Sleeping connections are skipped until wakeUp reaches them.
 */
#include "BlockPorts.h"

#include "DebugUtils.h"
#include "LogUtils.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace Block {

namespace {

constexpr const char* kPortAlreadyRegistered = "Port already registred";
constexpr const char* kPortNotConnected = "Port not connected: ";

// Lookups return references, so an unknown id needs an empty object that outlives the call.
const std::string kNoName;
const std::vector<cConnection> kNoConnections;

// The merge order of one batch: true when iLater must come before iEarlier.
bool mustSwap(const PlugWrap::cMidiEvent& iEarlier, const PlugWrap::cMidiEvent& iLater) {
    if (iLater.fSampleOffset != iEarlier.fSampleOffset) return iLater.fSampleOffset < iEarlier.fSampleOffset;
    // The mask drops the channel, so at one offset the order is 0xB0, 0x80, 0x90 whatever the
    // channels are.
    const int earlierKind = iEarlier.fStatus & 0xF0;
    const int laterKind = iLater.fStatus & 0xF0;
    if (earlierKind != laterKind)  // controllers first, then the kinds in ascending order
        return earlierKind != 0xB0 && (laterKind == 0xB0 || laterKind < earlierKind);
    // Both kinds are equal by now, so testing one is enough.
    if (earlierKind == 0x90)  // note-ons by velocity, then note number
        return iLater.fData2 < iEarlier.fData2 || (iLater.fData2 == iEarlier.fData2 && iLater.fData1 < iEarlier.fData1);
    return false;
}

} // namespace

// Accepts either end of a connection: a port data answers with its manager directly, a block
// through the manager it holds. The result is a plain pointer and does not keep the manager alive.
iPortManager* managerOf(iProcessor* iNode) {
    if (iNode == nullptr) return nullptr;
    if (iPortManager* manager = iNode->asPortManager()) return manager;
    if (iBlock* block = iNode->asBlock()) return block->getPortManager().get();
    return nullptr;
}

pPortManager createPortManager(iBlock* iOwner) { return std::make_shared<cPortManager>(iOwner); }

//==== port data ====

cPortData::cPortData(const std::string& iName, const std::string& iOwnerPath, int32_t iChannels,
                     cPortManager* iManager, const Model::pStore& iModel)
    : fName(iName), fFullName(iOwnerPath + "." + iName), fNumChannels(iChannels > 0 ? iChannels : 0),
      fPortManager(iManager), fModel(iModel),
      fUnconnectedText(std::string(kPortNotConnected) + ": " + iName) {}

iPortManager* cPortData::asPortManager() { return fPortManager; }

void cPortData::prepare(float iSampleRate) {
    fMidiCapacity = fNumChannels == 0 ? kMidiPortMidiEvents : kAudioPortMidiEvents;
    fMidiEvents.clear();
    // Room for the full capacity is taken here, so later appends never move the list and pointers
    // handed out by processMidi stay valid.
    fMidiEvents.reserve(static_cast<size_t>(fMidiCapacity));
    if (fInputs.size() >= 2) fMidiScratch.resize(static_cast<size_t>(fMidiCapacity));
    // The cache serves as scratch space for summing a second input and as the stored answer for a
    // second consumer; a port with one of each needs neither. The counts are read now, so
    // connections must be made before this call.
    if (fInputs.size() >= 2 || fBackConnections.size() >= 2) {
        fCache.setNumChannels(fNumChannels);
        fCache.fGain = 0.0f;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cPortData::restart() noexcept {
    // Forgetting the batch times makes the next pull fetch fresh data even if the host's batch
    // time repeats an earlier one.
    fLastBatchTime = -1;
    fLastMidiBatchTime = -1;
    fCache.fGain = 0.0f;
    fCache.fBatchTime = -1;
}

// audio thread: no allocation, no blocking lock, no I/O
void cPortData::process(int32_t iPort, cAudioBatchBuffer& iBuffer) {
    const int32_t t = iBuffer.fBatchTime;
    if (t == fLastBatchTime) {
        // This test must come before the cache is used, because during a pull the cache may hold
        // just one input's scratch data. The gain of 1 matters: a zero gain would put the
        // connection closing the loop to sleep.
        if (fBusy) {  // a feedback loop came back here: one batch of zeros that counts as sound
            iBuffer.clear();
            iBuffer.fGain = 1.0f;
        } else if (fCache.fGain == 0.0f) {
            iBuffer.fGain = 0.0f;
        } else {
            iBuffer.copyFrom(fCache);
        }
        return;
    }
    // Time and busy flag are set before any source is pulled, so a loop that returns here is
    // recognised instead of recursing without end.
    fLastBatchTime = t;
    fBusy = true;
    iBuffer.fGain = 0.0f;
    try {
        // Index, not iterator: a pull may not change the inputs, but stay safe if it ever does.
        for (size_t i = 0; i < fInputs.size(); ++i) {
            cConnection& input = fInputs[i];
            if (!input.fAwake || input.fFrom == nullptr) continue;
            // The first input that sounds writes straight into the caller's buffer, later ones go
            // through the cache and are added. With three inputs and the first silent, the second
            // fills the buffer and the third is added to it.
            if (iBuffer.fGain == 0.0f) {
                input.fFrom->process(input.fFromPort, iBuffer);
                if (iBuffer.fGain == 0.0f) input.fAwake = false;
            } else {
                // Cleared before the pull so that a source which writes nothing counts as silent.
                fCache.fGain = 0.0f;
                fCache.fBatchTime = t;
                input.fFrom->process(input.fFromPort, fCache);
                if (fCache.fGain == 0.0f) input.fAwake = false;
                iBuffer.add(fCache);
            }
        }
    } catch (...) {
        // A source failed: later pulls of this batch answer silence, not a feedback loop's
        // zeros, and the next batch pulls afresh.
        fCache.fGain = 0.0f;
        fBusy = false;
        throw;
    }
    // The copy is made only when another consumer may ask for the same batch. It also replaces the
    // last summed input left in the cache with the full sum.
    if (fBackConnections.size() >= 2) {
        if (iBuffer.fGain != 0.0f)
            fCache.copyFrom(iBuffer);
        else
            fCache.fGain = 0.0f;
    }
    fBusy = false;
}

void cPortData::appendMidi(const cMidiBatchBuffer& iEvents) {
    if (iEvents.fEvents == nullptr || iEvents.fNumEvents <= 0) return;
    // The subtraction is unsigned and relies on the list never exceeding the capacity. With 120 of
    // 127 places taken and 10 events arriving, 7 are kept and the last 3 are dropped.
    const size_t room = static_cast<size_t>(fMidiCapacity) - fMidiEvents.size();
    const size_t count = static_cast<size_t>(iEvents.fNumEvents);
    const size_t taken = count < room ? count : room;
    // By index: the events may be this port's own list (a MIDI loop), which never reallocates.
    for (size_t i = 0; i < taken; ++i) fMidiEvents.push_back(iEvents.fEvents[i]);
    if (taken < count) {
        const size_t dropped = count - taken;
        fDroppedMidiEvents += static_cast<int64_t>(dropped);
        char text[256];
        std::snprintf(text, sizeof(text), "%s: %zu MIDI events dropped (more than %d in one batch)",
                      fFullName.c_str(), dropped, fMidiCapacity);
        Tavik::reportFromAudioThread(text, false);
    }
}

void cPortData::sortMidi() {
    // Stable: events that need no swap keep their order, so the result is exactly that of the
    // neighbour-exchange sort, in n log n steps (a full list of 2048 events would take millions
    // of exchanges). Bottom-up merging through the scratch list sized in prepare; no allocation.
    const size_t n = fMidiEvents.size();
    // Without enough scratch space the events stay in arrival order, since growing the list here
    // would allocate.
    if (n < 2 || fMidiScratch.size() < n) return;
    PlugWrap::cMidiEvent* from = fMidiEvents.data();
    PlugWrap::cMidiEvent* to = fMidiScratch.data();
    // Each pass merges neighbouring runs and doubles their length; five events take passes of
    // width 1, 2 and 4. The min calls below cut short the last run.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t left = 0; left < n; left += 2 * width) {
            const size_t middle = std::min(left + width, n);
            const size_t right = std::min(left + 2 * width, n);
            size_t i = left, j = middle, k = left;
            while (i < middle && j < right) to[k++] = mustSwap(from[i], from[j]) ? from[j++] : from[i++];
            while (i < middle) to[k++] = from[i++];
            while (j < right) to[k++] = from[j++];
        }
        std::swap(from, to);
    }
    // After an odd number of passes the sorted events lie in the scratch list, but callers are
    // given the main list, so they are copied back.
    if (from != fMidiEvents.data()) std::copy(from, from + n, fMidiEvents.data());
}

// audio thread: no allocation, no blocking lock, no I/O
void cPortData::processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) {
    const int32_t t = iBuffer.fBatchTime;
    if (t != fLastMidiBatchTime) {
        // Set before pulling, so a MIDI loop that returns here gets the events gathered so far
        // rather than starting another pull.
        fLastMidiBatchTime = t;
        fMidiEvents.clear();
        if (fInputs.empty()) {
            // An unconnected MIDI input is empty; the fault is reported once.
            if (!fReportedUnconnected) {
                fReportedUnconnected = true;
                Tavik::reportFromAudioThread(fUnconnectedText.c_str(), true);
            }
        }
        for (size_t i = 0; i < fInputs.size(); ++i) {
            cConnection& input = fInputs[i];
            if (!input.fAwake || input.fFrom == nullptr) continue;
            cMidiBatchBuffer events;
            events.fBatchTime = t;
            input.fFrom->processMidi(input.fFromPort, events);
            input.fAwake = false;  // MIDI sources wake their outputs in every batch with events
            appendMidi(events);
        }
        if (fInputs.size() >= 2) sortMidi();
    }
    // The caller borrows this list and does not own it: the events last until the next batch
    // clears them.
    iBuffer.fNumEvents = static_cast<int32_t>(fMidiEvents.size());
    iBuffer.fEvents = fMidiEvents.empty() ? nullptr : fMidiEvents.data();
}

// audio thread: no allocation, no blocking lock, no I/O
void cPortData::wakeUp(int32_t iPort, int32_t iBatchTime) {
    for (size_t i = 0; i < fBackConnections.size(); ++i) {
        cConnection* consumer = fBackConnections[i];
        // An awake connection ends the walk along that branch. As the flag is set before going on,
        // a feedback loop meets an awake connection and stops.
        if (consumer->fAwake) continue;
        consumer->fAwake = true;
        if (consumer->fTo != nullptr) consumer->fTo->wakeUp(consumer->fToPort, iBatchTime);
    }
}

//==== port manager ====

void cPortManager::registerPort(cConnection** iSlot, const std::string& iName, int32_t iId, int32_t iChannels) {
    if (getPortId(iName) != -1 || fPorts.count(iId) != 0)
        MARZEL_THROW(cConnectException(kPortAlreadyRegistered, iName));
    const Model::pStore noModel;
    // Built in place because port data cannot be copied. Map nodes do not move, so its address
    // stays valid as more ports are added.
    auto inserted = fPorts.emplace(std::piecewise_construct, std::forward_as_tuple(iId),
                                   std::forward_as_tuple(iName, fOwner ? fOwner->getPath() : std::string(), iChannels,
                                                         this, fOwner ? fOwner->getModel() : noModel));
    fPortIds.push_back(iId);
    if (iSlot == nullptr) return;
    fSlots[iId] = iSlot;
    cPortData* data = &inserted.first->second;
    // Ids from kFirstOutputPortId up run from block to port data, lower ids from port data to
    // block. For an input the slot must already point to the block's own record, which connect
    // fills; for an output connect points the slot at the record held in the port data.
    cConnection internal = iId >= kFirstOutputPortId ? cConnection(fOwner, iId, data, iId, true)
                                                     : cConnection(data, iId, fOwner, iId, true);
    connect(internal);
}

cPortData* cPortManager::ownPortData(iProcessor* iNode, int32_t iPort) {
    if (iNode == nullptr || iNode->asPortManager() != this) return nullptr;
    auto found = fPorts.find(iPort);
    // The address is compared too, so an id paired with a different port's data of this manager is
    // refused.
    if (found == fPorts.end() || &found->second != iNode) return nullptr;
    return &found->second;
}

// Handles three targets: the owner block, whose record is filled through its slot; a port data of
// this manager, which stores a copy; and a foreign target. The last arises when another manager's
// connectBack passes on a record it holds, so that only the source side is entered here.
void cPortManager::connect(cConnection& iConnection) {
    if (iConnection.fTo == nullptr) return;
    if (fOwner != nullptr && iConnection.fTo->asBlock() == fOwner) {
        auto slot = fSlots.find(iConnection.fToPort);
        if (slot == fSlots.end() || *slot->second == nullptr) return;
        cConnection* record = *slot->second;
        *record = iConnection;
        connectBack(record);
        return;
    }
    cPortData* data = ownPortData(iConnection.fTo, iConnection.fToPort);
    if (data == nullptr) {
        // The address itself is kept, so the record must live in the target's storage and not be a
        // temporary.
        connectBack(&iConnection);
        return;
    }
    // Appending may move the inputs: their back-list entries go before and come back after.
    for (cConnection& input : data->fInputs) disconnectBack(&input);
    data->fInputs.push_back(iConnection);
    for (cConnection& input : data->fInputs) connectBack(&input);
}

void cPortManager::disconnect(cConnection& iConnection) {
    if (iConnection.fTo == nullptr) return;
    if (fOwner != nullptr && iConnection.fTo->asBlock() == fOwner) {
        auto slot = fSlots.find(iConnection.fToPort);
        if (slot == fSlots.end() || *slot->second == nullptr) return;
        cConnection* record = *slot->second;
        // Must precede the reset, since the source is read from the record.
        disconnectBack(record);
        *record = cConnection();
        return;
    }
    cPortData* data = ownPortData(iConnection.fTo, iConnection.fToPort);
    if (data == nullptr) {
        disconnectBack(&iConnection);
        return;
    }
    const auto held = std::find(data->fInputs.begin(), data->fInputs.end(), iConnection);
    // Leaves before any back entry is touched when no input matches. If duplicates exist, only the
    // first match is removed.
    if (held == data->fInputs.end()) return;
    const size_t index = static_cast<size_t>(held - data->fInputs.begin());
    // Erasing shifts the later records down, so every pointer to them is withdrawn first and
    // entered again at the new address.
    for (cConnection& input : data->fInputs) disconnectBack(&input);
    data->fInputs.erase(data->fInputs.begin() + static_cast<std::ptrdiff_t>(index));
    for (cConnection& input : data->fInputs) connectBack(&input);
}

void cPortManager::connectBack(cConnection* iConnection) {
    iProcessor* source = iConnection->fFrom;
    if (source == nullptr) return;
    if (fOwner != nullptr && source->asBlock() == fOwner) {
        auto slot = fSlots.find(iConnection->fFromPort);
        // A slot holds a single pointer, so the latest connection replaces the previous one.
        if (slot != fSlots.end()) *slot->second = iConnection;
        return;
    }
    if (cPortData* data = ownPortData(source, iConnection->fFromPort)) {
        data->fBackConnections.push_back(iConnection);
        return;
    }
    iPortManager* other = managerOf(source);
    // Excluding this manager stops connect and connectBack from calling each other forever when
    // the port is not found here.
    if (other != nullptr && other != this) other->connect(*iConnection);
}

void cPortManager::disconnectBack(cConnection* iConnection) {
    iProcessor* source = iConnection->fFrom;
    if (source == nullptr) return;
    if (fOwner != nullptr && source->asBlock() == fOwner) {
        auto slot = fSlots.find(iConnection->fFromPort);
        // Cleared only if it still points to this record, as a later connection may have taken the
        // slot.
        if (slot != fSlots.end() && *slot->second == iConnection) *slot->second = nullptr;
        return;
    }
    if (cPortData* data = ownPortData(source, iConnection->fFromPort)) {
        auto& back = data->fBackConnections;
        // Matches by address, not by content, so an equal connection stored elsewhere keeps its
        // entry.
        back.erase(std::remove(back.begin(), back.end(), iConnection), back.end());
        return;
    }
    iPortManager* other = managerOf(source);
    if (other != nullptr && other != this) other->disconnect(*iConnection);
}

int32_t cPortManager::getPortId(const std::string& iName) const {
    for (int32_t id : fPortIds) {
        auto found = fPorts.find(id);
        if (found != fPorts.end() && found->second.fName == iName) return id;
    }
    return -1;
}

const std::string& cPortManager::getPortName(int32_t iId, bool iFullName) const {
    auto found = fPorts.find(iId);
    if (found == fPorts.end()) return kNoName;
    return iFullName ? found->second.fFullName : found->second.fName;
}

int32_t cPortManager::getPortChannels(int32_t iId) const {
    auto found = fPorts.find(iId);
    return found == fPorts.end() ? 0 : found->second.fNumChannels;
}

// Refers to the live list; connecting or disconnecting at this port can invalidate its elements.
const std::vector<cConnection>& cPortManager::getConnections(int32_t iId) const {
    auto found = fPorts.find(iId);
    return found == fPorts.end() ? kNoConnections : found->second.fInputs;
}

// The manager keeps ownership; the pointer serves as a connection end and is valid while the
// manager lives.
iProcessor* cPortManager::getProcessor(int32_t iId) {
    auto found = fPorts.find(iId);
    return found == fPorts.end() ? nullptr : &found->second;
}

} // namespace Block

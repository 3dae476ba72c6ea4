// The sustain block: while controller 64 is down on a channel, the note-offs of that channel
// wait and leave when the pedal comes up; all-notes-off waits for the pedal too.
#include "BlockMidiFilter.h"
#include "BlockMidiProcessing.h"
#include "LogUtils.h"

#include <memory>
#include <vector>

namespace Block {

namespace {

constexpr uint8_t kSustainController = 64;
constexpr uint8_t kAllNotesOff = 123;
constexpr int16_t kNone = -1;

class cMidiSustainBlock final : public abcMidiFilter {
public:
    explicit cMidiSustainBlock(const cCreateArguments& iArgs);

    // audio thread: holds, releases and passes the events of one batch.
    void processMidiEvents(cMidiBatchBuffer& iInput) override;

private:
    // The note-offs held for one key and channel: the first few in place, the rest in a chain
    // of the shared reserve, in the order they were held.
    struct cHeldList {
        PlugWrap::cMidiEvent fFirst[kMidiSustainHeldPerKey];
        int32_t fCount = 0;
        int16_t fHead = kNone;
        int16_t fTail = kNone;
        bool empty() const { return fCount == 0; }
    };
    struct cSpare {
        PlugWrap::cMidiEvent fEvent;
        int16_t fNext = kNone;
    };

    void handleEvent(const PlugWrap::cMidiEvent& iEvent) noexcept;
    // False when the storage is full: the note-off then passes at once.
    bool hold(cHeldList& ioList, const PlugWrap::cMidiEvent& iEvent) noexcept;
    // Appends every held note-off of key iKey on all channels, stamped iTime, and empties them.
    void releaseKey(int32_t iKey, int32_t iTime) noexcept;

    bool fPedalDown[kMidiChannels] = {};
    bool fAllNotesOffPending[kMidiChannels] = {};
    uint8_t fLastPedalValue[kMidiChannels] = {};
    uint8_t fNoteOnCount[kMidiKeys][kMidiChannels] = {};  // wraps after 255 unmatched note-ons
    std::unique_ptr<cHeldList[]> fHeldNoteOffs;   // [key * kMidiChannels + channel]
    std::vector<cSpare> fSpares;
    int16_t fFreeSpare = kNone;
};

cMidiSustainBlock::cMidiSustainBlock(const cCreateArguments& iArgs)
    : abcMidiFilter(iArgs), fHeldNoteOffs(std::make_unique<cHeldList[]>(kMidiKeys * kMidiChannels)),
      fSpares(kMidiSustainSharedHeld) {
    static_assert(kMidiSustainSharedHeld <= INT16_MAX, "spares are linked by 16-bit indices");
    for (int32_t i = kMidiSustainSharedHeld - 1; i >= 0; --i) {
        fSpares[static_cast<size_t>(i)].fNext = fFreeSpare;
        fFreeSpare = static_cast<int16_t>(i);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiSustainBlock::processMidiEvents(cMidiBatchBuffer& iInput) {
    for (int32_t i = 0; i < iInput.fNumEvents; ++i) handleEvent(iInput.fEvents[i]);
}

// audio thread: no allocation, no blocking lock, no I/O
bool cMidiSustainBlock::hold(cHeldList& ioList, const PlugWrap::cMidiEvent& iEvent) noexcept {
    if (ioList.fCount < kMidiSustainHeldPerKey && ioList.fHead == kNone) {
        ioList.fFirst[ioList.fCount++] = iEvent;
        return true;
    }
    if (fFreeSpare == kNone) return false;
    const int16_t index = fFreeSpare;
    cSpare& spare = fSpares[static_cast<size_t>(index)];
    fFreeSpare = spare.fNext;
    spare.fEvent = iEvent;
    spare.fNext = kNone;
    if (ioList.fTail == kNone)
        ioList.fHead = index;
    else
        fSpares[static_cast<size_t>(ioList.fTail)].fNext = index;
    ioList.fTail = index;
    ++ioList.fCount;
    return true;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiSustainBlock::releaseKey(int32_t iKey, int32_t iTime) noexcept {
    for (int32_t c = 0; c < kMidiChannels; ++c) {
        cHeldList& list = fHeldNoteOffs[static_cast<size_t>(iKey * kMidiChannels + c)];
        if (list.empty()) continue;
        const int32_t inPlace = list.fCount < kMidiSustainHeldPerKey ? list.fCount : kMidiSustainHeldPerKey;
        for (int32_t i = 0; i < inPlace; ++i) {
            PlugWrap::cMidiEvent event = list.fFirst[i];
            event.fSampleOffset = iTime;
            emit(event);
        }
        for (int16_t index = list.fHead; index != kNone;) {
            cSpare& spare = fSpares[static_cast<size_t>(index)];
            PlugWrap::cMidiEvent event = spare.fEvent;
            event.fSampleOffset = iTime;
            emit(event);
            const int16_t next = spare.fNext;
            spare.fNext = fFreeSpare;
            fFreeSpare = index;
            index = next;
        }
        list = cHeldList();
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiSustainBlock::handleEvent(const PlugWrap::cMidiEvent& iEvent) noexcept {
    const uint8_t status = iEvent.fStatus;
    const int32_t kind = status & 0xF0;
    const int32_t c = status & 0x0F;
    const uint8_t k = iEvent.fData1;
    // A data byte of 0x80 or more names no key or controller: such an event passes untouched.
    if (!isChannelStatus(status) || !isDataByte(k)) {
        emit(iEvent);
        return;
    }
    uint8_t& count = fNoteOnCount[k][c];
    if (kind == 0x90 && iEvent.fData2 != 0) {
        ++count;
        emit(iEvent);
        return;
    }
    if (kind == 0x80 || kind == 0x90) {  // a note-off, or a note-on of velocity 0
        cHeldList& held = fHeldNoteOffs[static_cast<size_t>(k * kMidiChannels + c)];
        if (count == 0) {
            emit(iEvent);  // no note-on to match: never held
        } else if (fPedalDown[c]) {
            count = 0;
            if (!hold(held, iEvent)) emit(iEvent);  // storage full: it leaves at once
        } else {
            if (!held.empty()) releaseKey(k, iEvent.fSampleOffset);
            count = 0;
            emit(iEvent);
        }
        return;
    }
    if (kind == 0xB0 && k == kAllNotesOff) {
        if (fPedalDown[c])
            fAllNotesOffPending[c] = true;
        else
            emit(iEvent);
        return;
    }
    if (kind == 0xB0 && k == kSustainController) {
        const uint8_t value = iEvent.fData2;
        if (fLastPedalValue[c] > 63 && value <= 63) {
            fPedalDown[c] = false;
            for (int32_t j = 0; j < kMidiKeys; ++j)
                if (fNoteOnCount[j][c] == 0 && !fHeldNoteOffs[static_cast<size_t>(j * kMidiChannels + c)].empty())
                    releaseKey(j, iEvent.fSampleOffset);
            if (fAllNotesOffPending[c]) {
                PlugWrap::cMidiEvent allOff;
                allOff.fSampleOffset = iEvent.fSampleOffset;
                allOff.fStatus = static_cast<uint8_t>(0xB0 + c);
                allOff.fData1 = kAllNotesOff;
                emit(allOff);
                fAllNotesOffPending[c] = false;
            }
        } else if (fLastPedalValue[c] <= 63 && value >= 64) {
            fPedalDown[c] = true;
        }
        fLastPedalValue[c] = value;
        return;  // the pedal itself never leaves the block
    }
    emit(iEvent);
}

} // namespace

pBlock createMidiSustainBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiSustainBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiSustainBlock>(iArgs);
}

} // namespace Block

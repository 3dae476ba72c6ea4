// The editor's editable sequence: sequencer data that owns an array of exactly its event count
// and edits it by deleting a note with its end, inserting at the time-ordered place and merging
// duplicates; plus bulk forms of the same edits for whole passes over a list.
// Threads: a plain value of the caller's thread (the editor's message thread); every edit
// allocates a new array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MarzelMIDIUtils.h"

class cTQGUISequencerData : public cTQSequencerData {
public:
    cTQGUISequencerData() = default;  // tempo 120, no events
    ~cTQGUISequencerData();
    cTQGUISequencerData(const cTQGUISequencerData&) = delete;
    cTQGUISequencerData& operator=(const cTQGUISequencerData&) = delete;

    // An array of exactly iCount records (0 or less: none); the first events are kept, new
    // records are zero.
    void ResizeEvents(int iCount);
    // Removes event iIndex (nothing outside 0 .. count - 1); a note-on with a velocity above 0
    // takes with it the first later event that ends it (same channel and key, a note-off or a
    // note-on with velocity 0).
    void DeleteEvent(int iIndex);
    // Puts the event before the first event whose time is greater.
    void InsertEvent(int iTime, uint8_t iStatus, uint8_t iData1, uint8_t iData2);
    // For each note-on with a velocity above 0 and each controller, in order: every later event
    // of the same time, status and data 1 is removed as DeleteEvent removes it, and the first
    // keeps the larger data 2.
    void DeleteDoubles();

    //==== bulk edits, for passes over a whole list
    std::vector<cTQSequencerEvent> toVector() const;
    void assign(const std::vector<cTQSequencerEvent>& iEvents);
    bool isTimeOrdered() const;
    // Stable: events of equal time keep their order.
    void sortByTime();
    // The list as InsertEvent would leave it after inserting iEvents one by one in their order,
    // for a list that is in time order.
    void insertEvents(const std::vector<cTQSequencerEvent>& iEvents);

    // Kept for the editor; the edits above neither read nor change them.
    std::string fName;
    int32_t fGridBeats = 4;
    int32_t fGridDivision = 4;
    std::vector<int32_t> fMarks;
};

// The first events that end a note, per channel and key, among the events not yet removed:
// a pass that removes notes with their ends asks this instead of scanning the list each time.
class cTQNoteEndIndex {
public:
    // iVelocityZeroEnds: a note-on with velocity 0 ends a note too (as DeleteEvent has it).
    cTQNoteEndIndex(const cTQSequencerEvent* iEvents, int32_t iCount, bool iVelocityZeroEnds);

    static bool endsNote(const cTQSequencerEvent& iEvent, bool iVelocityZeroEnds);
    // The position of the first event after iPosition that ends a note of the channel and key
    // of iEvent and is not removed; -1 when there is none.
    int32_t firstEndAfter(const cTQSequencerEvent& iEvent, int32_t iPosition);
    // Tells the index that the event at iPosition is gone (any event; only ends matter).
    void removed(int32_t iPosition);

private:
    static int slotOf(const cTQSequencerEvent& iEvent) { return (iEvent.fStatus & 0x0F) * 128 + (iEvent.fData1 & 0x7F); }
    int32_t findAlive(std::vector<int32_t>& ioNext, int32_t iRank);

    std::vector<std::vector<int32_t>> fPositions;  // per slot: positions of the note ends, ascending
    std::vector<std::vector<int32_t>> fNext;       // per slot: the next rank that may be alive (size + 1)
    std::vector<int32_t> fSlotOfPosition;          // -1 for events that end no note
    std::vector<int32_t> fRankOfPosition;
};

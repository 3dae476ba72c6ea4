// Edits of the editor's sequence. The single edits move the array as their callers expect;
// DeleteDoubles and the bulk edits work in whole passes with marks and one final copy, so a
// long list never costs a scan per removed or inserted event.
#include "TQGUISequencerData.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <tuple>

#include "LogUtils.h"

namespace {

// A note-on with velocity 0 is left out because MIDI uses it as a note-off; such an event counts
// as an end in endsNote instead.
bool isNoteOnWithVelocity(const cTQSequencerEvent& iEvent) {
    return (iEvent.fStatus & 0xF0) == 0x90 && iEvent.fData2 > 0;
}

bool byTime(const cTQSequencerEvent& iA, const cTQSequencerEvent& iB) { return iA.fTime < iB.fTime; }

} // namespace

//==== note ends ====

cTQNoteEndIndex::cTQNoteEndIndex(const cTQSequencerEvent* iEvents, int32_t iCount, bool iVelocityZeroEnds)
    : fPositions(16 * 128), fNext(16 * 128) {
    // A negative count is taken as an empty list, so every later query answers -1.
    const int32_t count = std::max(iCount, 0);
    fSlotOfPosition.assign(static_cast<size_t>(count), -1);
    fRankOfPosition.assign(static_cast<size_t>(count), 0);
    for (int32_t p = 0; p < count; ++p) {
        if (!endsNote(iEvents[p], iVelocityZeroEnds)) continue;
        const int slot = slotOf(iEvents[p]);
        fSlotOfPosition[static_cast<size_t>(p)] = slot;
        // The rank is the size of the slot's list before the push below; swapping the two lines
        // would shift every rank by one.
        fRankOfPosition[static_cast<size_t>(p)] = static_cast<int32_t>(fPositions[static_cast<size_t>(slot)].size());
        fPositions[static_cast<size_t>(slot)].push_back(p);
    }
    for (size_t slot = 0; slot < fPositions.size(); ++slot) {
        if (fPositions[slot].empty()) continue;
        // The extra last entry stands for "no end left". With three ends the links start as 0, 1,
        // 2, 3, and since no event has rank 3, that entry keeps pointing at itself and stops
        // findAlive.
        fNext[slot].resize(fPositions[slot].size() + 1);
        std::iota(fNext[slot].begin(), fNext[slot].end(), 0);
    }
}

bool cTQNoteEndIndex::endsNote(const cTQSequencerEvent& iEvent, bool iVelocityZeroEnds) {
    const int type = iEvent.fStatus & 0xF0;
    return type == 0x80 || (iVelocityZeroEnds && type == 0x90 && iEvent.fData2 == 0);
}

// Links lead only to higher ranks, and a rank that points at itself is alive or the closing entry,
// so the walk must finish. With links 1, 2, 2, 3 (ranks 0 and 1 removed), a search from 0 reads 1,
// then 2, shortens the link of 0 to 2 and returns 2.
int32_t cTQNoteEndIndex::findAlive(std::vector<int32_t>& ioNext, int32_t iRank) {
    // Path halving: each rank points at the next rank that may still be alive.
    while (ioNext[static_cast<size_t>(iRank)] != iRank) {
        const int32_t up = ioNext[static_cast<size_t>(ioNext[static_cast<size_t>(iRank)])];
        ioNext[static_cast<size_t>(iRank)] = up;
        iRank = up;
    }
    return iRank;
}

int32_t cTQNoteEndIndex::firstEndAfter(const cTQSequencerEvent& iEvent, int32_t iPosition) {
    const size_t slot = static_cast<size_t>(slotOf(iEvent));
    const std::vector<int32_t>& positions = fPositions[slot];
    if (positions.empty()) return -1;
    // The search is strictly after iPosition, so an end never finds itself. With ends at 3, 7 and
    // 12 and iPosition 7, the rank is 2; if 12 has been removed, findAlive gives 3, the list's
    // size, and the answer is -1.
    const auto later = std::upper_bound(positions.begin(), positions.end(), iPosition);
    const int32_t rank = findAlive(fNext[slot], static_cast<int32_t>(later - positions.begin()));
    return rank < static_cast<int32_t>(positions.size()) ? positions[static_cast<size_t>(rank)] : -1;
}

void cTQNoteEndIndex::removed(int32_t iPosition) {
    if (iPosition < 0 || iPosition >= static_cast<int32_t>(fSlotOfPosition.size())) return;
    const int32_t slot = fSlotOfPosition[static_cast<size_t>(iPosition)];
    if (slot < 0) return;
    const int32_t rank = fRankOfPosition[static_cast<size_t>(iPosition)];
    // Positions are those of the list the index was built from, so a caller must not shift events
    // while using it. Repeating a removal does no harm: the link goes back to the next rank, from
    // which the search carries on.
    fNext[static_cast<size_t>(slot)][static_cast<size_t>(rank)] = rank + 1;
}

//==== the sequence ====

cTQGUISequencerData::~cTQGUISequencerData() { delete[] fEvents; }

void cTQGUISequencerData::ResizeEvents(int iCount) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("void cTQGUISequencerData::ResizeEvents(int)");
    const int count = std::max(iCount, 0);
    // The trailing parentheses zero the new records; without them the part beyond the kept events
    // could hold leftover memory.
    cTQSequencerEvent* events = count > 0 ? new cTQSequencerEvent[static_cast<size_t>(count)]() : nullptr;
    const int kept = std::min(count, fEvents != nullptr ? std::max(fEventCount, 0) : 0);
    std::copy(fEvents, fEvents + kept, events);
    // The old array is freed only after its events are copied, and a failed allocation above
    // leaves the sequence as it was.
    delete[] fEvents;
    fEvents = events;
    fEventCount = count;
}

void cTQGUISequencerData::DeleteEvent(int iIndex) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("void cTQGUISequencerData::DeleteEvent(int)");
    if (iIndex < 0 || iIndex >= fEventCount) return;
    std::vector<cTQSequencerEvent> events = toVector();
    // A copy is needed because the erase moves the following events over this place.
    const cTQSequencerEvent removed = events[static_cast<size_t>(iIndex)];
    events.erase(events.begin() + iIndex);
    if (isNoteOnWithVelocity(removed)) {
        // After the erase, the event that followed the note sits at iIndex itself, so the search
        // starts there and earlier ends are not considered.
        for (size_t i = static_cast<size_t>(iIndex); i < events.size(); ++i) {
            const cTQSequencerEvent& e = events[i];
            if (cTQNoteEndIndex::endsNote(e, true) && (e.fStatus & 0x0F) == (removed.fStatus & 0x0F) &&
                e.fData1 == removed.fData1) {
                // The erase shifts the array under the reference e, so the loop must leave at
                // once. A note without a later end simply goes alone.
                events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    assign(events);
}

void cTQGUISequencerData::InsertEvent(int iTime, uint8_t iStatus, uint8_t iData1, uint8_t iData2) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("void cTQGUISequencerData::InsertEvent(int, uint8_t, uint8_t, uint8_t)");
    std::vector<cTQSequencerEvent> events = toVector();
    // The strict comparison puts the new event behind those of equal time: with times 0, 480, 480,
    // 960, an event at 480 goes to index 3. When no event is later, it is appended.
    const auto at = std::find_if(events.begin(), events.end(), [&](const cTQSequencerEvent& e) { return e.fTime > iTime; });
    events.insert(at, cTQSequencerEvent{iTime, iStatus, iData1, iData2, 0});
    assign(events);
}

void cTQGUISequencerData::DeleteDoubles() {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("void cTQGUISequencerData::DeleteDoubles()");
    const int32_t count = fEvents != nullptr ? std::max(fEventCount, 0) : 0;
    if (count < 2) return;
    const cTQSequencerEvent* events = fEvents;
    // Events of one time, status and data 1 form a group, listed in position order.
    std::vector<int32_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    auto key = [&](int32_t p) {
        const cTQSequencerEvent& e = events[p];
        // The position as last key makes all keys distinct, so the unstable std::sort still lists
        // each group in sequence order.
        return std::make_tuple(e.fTime, e.fStatus, e.fData1, p);
    };
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return key(a) < key(b); });
    std::vector<int32_t> groupEnd(static_cast<size_t>(count));
    std::vector<int32_t> rankInOrder(static_cast<size_t>(count));
    for (int32_t start = 0; start < count;) {
        int32_t end = start + 1;
        const cTQSequencerEvent& first = events[order[static_cast<size_t>(start)]];
        while (end < count) {
            const cTQSequencerEvent& e = events[order[static_cast<size_t>(end)]];
            if (e.fTime != first.fTime || e.fStatus != first.fStatus || e.fData1 != first.fData1) break;
            ++end;
        }
        // Example: if events 0 and 2 match and 1 sorts after them, order is 0, 2, 1. Events 0 and
        // 2 get group end 2 and ranks 0 and 1; event 1 gets group end 3 and rank 2.
        for (int32_t r = start; r < end; ++r) {
            const size_t p = static_cast<size_t>(order[static_cast<size_t>(r)]);
            groupEnd[p] = end;
            rankInOrder[p] = r;
        }
        start = end;
    }

    // Events are marked rather than erased, so the positions in order, rankInOrder and the end
    // index stay valid throughout the pass.
    std::vector<cTQSequencerEvent> kept(events, events + count);
    std::vector<uint8_t> gone(static_cast<size_t>(count), 0);
    // Built once from the original velocities. It stays right because the pass raises data 2 only
    // on controllers and on note-ons already above 0, so no event starts or stops being an end.
    cTQNoteEndIndex ends(events, count, true);
    auto remove = [&](int32_t p) {
        gone[static_cast<size_t>(p)] = 1;
        ends.removed(p);
    };
    for (int32_t i = 0; i < count; ++i) {
        const cTQSequencerEvent& e = kept[static_cast<size_t>(i)];
        if (gone[static_cast<size_t>(i)] || !(isNoteOnWithVelocity(e) || (e.fStatus & 0xF0) == 0xB0)) continue;
        // The later members of the group follow i in the group's list; once removed, none is
        // left for a later member to find.
        for (int32_t r = rankInOrder[static_cast<size_t>(i)] + 1; r < groupEnd[static_cast<size_t>(i)]; ++r) {
            const int32_t j = order[static_cast<size_t>(r)];
            // A group member may already be gone as the end of an earlier duplicate, for instance
            // a velocity 0 note-on of the same key and time.
            if (gone[static_cast<size_t>(j)]) continue;
            const cTQSequencerEvent duplicate = kept[static_cast<size_t>(j)];
            remove(j);
            if (isNoteOnWithVelocity(duplicate)) {
                // With note-ons at 0 and 1 and their note-offs at 2 and 3, removing 1 takes the
                // end at 2 and leaves 3 to end note 0. Without this step a surplus end would stay
                // behind.
                const int32_t end = ends.firstEndAfter(duplicate, j);
                if (end >= 0) remove(end);
            }
            // Velocities 90 and 110 leave 110; a controller likewise keeps its largest value, not
            // its latest.
            kept[static_cast<size_t>(i)].fData2 = std::max(kept[static_cast<size_t>(i)].fData2, duplicate.fData2);
        }
    }
    std::vector<cTQSequencerEvent> out;
    out.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        if (!gone[static_cast<size_t>(i)]) out.push_back(kept[static_cast<size_t>(i)]);
    assign(out);
}

std::vector<cTQSequencerEvent> cTQGUISequencerData::toVector() const {
    // A null array or a negative count reads as an empty list.
    const int32_t count = fEvents != nullptr ? std::max(fEventCount, 0) : 0;
    return std::vector<cTQSequencerEvent>(fEvents, fEvents + count);
}

void cTQGUISequencerData::assign(const std::vector<cTQSequencerEvent>& iEvents) {
    // The new array is allocated before the old one is freed, so a failed allocation loses
    // nothing. An empty list is stored as a null pointer with count 0.
    cTQSequencerEvent* events = iEvents.empty() ? nullptr : new cTQSequencerEvent[iEvents.size()];
    std::copy(iEvents.begin(), iEvents.end(), events);
    delete[] fEvents;
    fEvents = events;
    fEventCount = static_cast<int32_t>(iEvents.size());
}

bool cTQGUISequencerData::isTimeOrdered() const {
    const int32_t count = fEvents != nullptr ? std::max(fEventCount, 0) : 0;
    // Equal neighbouring times count as ordered, and so does an empty list.
    return std::is_sorted(fEvents, fEvents + count, byTime);
}

void cTQGUISequencerData::sortByTime() {
    const int32_t count = fEvents != nullptr ? std::max(fEventCount, 0) : 0;
    // An unstable sort could swap a note-off and a note-on of the same tick and so change which
    // note the off ends.
    std::stable_sort(fEvents, fEvents + count, byTime);
}

void cTQGUISequencerData::insertEvents(const std::vector<cTQSequencerEvent>& iEvents) {
    if (iEvents.empty()) return;
    // One by one, each event would land after every event of its time or earlier, the ones
    // inserted before it included: a stable sort of the new events, merged after the old ones.
    std::vector<cTQSequencerEvent> added = iEvents;
    std::stable_sort(added.begin(), added.end(), byTime);
    const std::vector<cTQSequencerEvent> old = toVector();
    std::vector<cTQSequencerEvent> merged;
    merged.reserve(old.size() + added.size());
    // On equal times std::merge takes from the first range, so old events stay ahead of new ones.
    // Old times 0, 480 with new 480, 240 give 0, 240, old 480, new 480. Both ranges must already
    // be in time order.
    std::merge(old.begin(), old.end(), added.begin(), added.end(), std::back_inserter(merged), byTime);
    assign(merged);
}

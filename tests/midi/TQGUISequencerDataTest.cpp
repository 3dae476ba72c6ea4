// The editor's sequence edits: deleting a note takes its end, inserting keeps time order, merging
// duplicates keeps the loudest; the pass-wise forms checked against the one-by-one edits.
#include "TQGUISequencerData.h"
#include "SequenceTestEvents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using tEvents = std::vector<cTQSequencerEvent>;

constexpr auto ev = MidiTest::seqEvent;
std::string text(const tEvents& iEvents) { return MidiTest::sequenceText(iEvents); }

std::string text(const cTQGUISequencerData& iData) { return text(iData.toVector()); }

// DeleteDoubles done the plain way, one DeleteEvent at a time, as the oracle.
void deleteDoublesOneByOne(cTQGUISequencerData& ioData) {
    for (int i = 0; i < ioData.fEventCount; ++i) {
        const cTQSequencerEvent first = ioData.fEvents[i];
        const bool noteOn = (first.fStatus & 0xF0) == 0x90 && first.fData2 > 0;
        if (!noteOn && (first.fStatus & 0xF0) != 0xB0) continue;
        for (int j = i + 1; j < ioData.fEventCount;) {
            const cTQSequencerEvent e = ioData.fEvents[j];
            if (e.fTime == first.fTime && e.fStatus == first.fStatus && e.fData1 == first.fData1) {
                ioData.fEvents[i].fData2 = std::max(ioData.fEvents[i].fData2, e.fData2);
                ioData.DeleteEvent(j);
            } else {
                ++j;
            }
        }
    }
}

TEST(TQGUISequencerData, SingleEdits) {
    cTQGUISequencerData data;
    EXPECT_EQ(data.fTempo, 120.0f);
    EXPECT_EQ(data.fEventCount, 0);
    EXPECT_EQ(data.fEvents, nullptr);

    data.assign({ev(0, 0x90, 36, 100), ev(5, 0x91, 36, 0), ev(8, 0x90, 36, 0), ev(9, 0x80, 36, 0)});
    data.DeleteEvent(-1);
    data.DeleteEvent(4);
    EXPECT_EQ(data.fEventCount, 4);
    data.DeleteEvent(0);  // its end is the velocity-0 note-on of its channel, not the other channel's
    EXPECT_EQ(text(data), "5:91 24 00, 9:80 24 00");

    data.InsertEvent(5, 0xB0, 1, 2);  // after every event of its time
    data.InsertEvent(-3, 0x99, 38, 1);
    data.InsertEvent(100, 0x99, 38, 2);
    EXPECT_EQ(text(data), "-3:99 26 01, 5:91 24 00, 5:B0 01 02, 9:80 24 00, 100:99 26 02");
    data.ResizeEvents(2);
    EXPECT_EQ(text(data), "-3:99 26 01, 5:91 24 00");
    data.ResizeEvents(0);
    EXPECT_EQ(data.fEvents, nullptr);
}

TEST(TQGUISequencerData, DeleteDoublesKeepsTheLoudest) {
    cTQGUISequencerData data;
    data.assign({ev(0, 0x99, 38, 50), ev(0, 0x99, 36, 90), ev(0, 0x99, 38, 110), ev(0, 0xB0, 4, 10), ev(0, 0xB0, 4, 70),
                 ev(0, 0x89, 38, 0), ev(0, 0x89, 38, 0), ev(10, 0x89, 38, 0), ev(20, 0x99, 38, 60)});
    data.DeleteDoubles();
    // The second snare goes with the first end after it; note-offs never merge.
    EXPECT_EQ(text(data), "0:99 26 6E, 0:99 24 5A, 0:B0 04 46, 0:89 26 00, 10:89 26 00, 20:99 26 3C");
}

// Random short lists of few keys and times, so that duplicates, velocity-0 ends and
// unmatched notes meet: the pass-wise edits must equal the edits one at a time.
TEST(TQGUISequencerData, PassWiseEditsEqualOneByOne) {
    std::mt19937 random(79);
    const int kStatuses[] = {0x90, 0x91, 0x80, 0x81, 0xB0};
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        tEvents events;
        const int count = static_cast<int>(random() % 24);
        int32_t time = 0;
        for (int i = 0; i < count; ++i) {
            time += static_cast<int32_t>(random() % 3);
            events.push_back(ev(time, kStatuses[random() % 5], 36 + static_cast<int>(random() % 3),
                                static_cast<int>(random() % 4) * 40));
        }
        cTQGUISequencerData bulk, single;
        bulk.assign(events);
        single.assign(events);
        bulk.DeleteDoubles();
        deleteDoublesOneByOne(single);
        ASSERT_EQ(text(bulk), text(single)) << text(events);

        tEvents added;
        for (int i = static_cast<int>(random() % 8); i > 0; --i)
            added.push_back(ev(static_cast<int32_t>(random() % (time + 3)) - 1, 0x99, i, i));
        bulk.insertEvents(added);
        for (const cTQSequencerEvent& e : added) single.InsertEvent(e.fTime, e.fStatus, e.fData1, e.fData2);
        ASSERT_EQ(text(bulk), text(single)) << text(events);
    }
}

} // namespace

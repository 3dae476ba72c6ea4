// MIDI file resources read through the globals: empty resources, merged tracks, bad data.
#include "MidiFileResource.h"
#include "MidiTestBytes.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace MidiTest;

namespace {

class MidiFileResource : public ::testing::Test {
protected:
    // The stream is a temporary that is destroyed, and so closed, at the end of its statement; the
    // bytes are written out before the path is handed to a reader.
    std::string write(const std::string& iName, const Bytes& iBytes) {
        const std::string path = (fUser / iName).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(iBytes.data()),
                                                    static_cast<std::streamsize>(iBytes.size()));
        return path;
    }
    MarzelTest::cRerootedUser fUser;
};

TEST_F(MidiFileResource, EmptyMergedAndDamaged) {
    // An empty file is no error here: the caller gets a resource with default timing and no
    // tracks.
    const cMidiFile empty = LoadMidiFile("raw", write("empty.mid", {}).c_str(), false);
    EXPECT_TRUE(empty.fTracks.empty());
    EXPECT_EQ(empty.fTicksPerQuarterNote, 960);
    EXPECT_EQ(empty.fTempo, 500000);

    // The text shows deltas, not absolute times. The tracks play at ticks 0, 5 and 3, which merge
    // to 0, 3, 5 and so to deltas 0, 3, 2. The name comes from the first track, and the tempo 06
    // 1A 80, or 400000, from the third.
    const cMidiFile three = LoadMidiFile(
        "raw",
        write("three.mid", smf({"00 FF 03 01 41 00 90 01 01 00 FF 2F 00", "05 91 02 02 00 FF 2F 00",
                                "00 FF 51 03 06 1A 80 03 92 03 03 00 FF 2F 00"},
                               480))
            .c_str(),
        false);
    ASSERT_EQ(three.fTracks.size(), 1u);
    EXPECT_STREQ(three.fTracks[0].fName, "A");
    EXPECT_EQ(eventsText(three.fTracks[0]), "0:90 01 01, 3:92 03 03, 2:91 02 02");
    EXPECT_EQ(three.fTempo, 400000);
    EXPECT_EQ(three.fTicksPerQuarterNote, 480);

    // A damaged file is not merged: the caller gets what the reader left.
    const cMidiFile damaged =
        LoadMidiFile("raw", write("damaged.mid", smf({"00 90 01 01 00 FF 2F 00", "00 91 01 01"})).c_str(), false);
    // The second track has no end-of-track event, which is the damage meant here.
    ASSERT_EQ(damaged.fTracks.size(), 2u);
    EXPECT_EQ(eventsText(damaged.fTracks[1]), "0:91 01 01");

    EXPECT_THROW(LoadMidiFile("raw", (fUser / "missing.mid").string().c_str(), false), std::exception);
}

} // namespace

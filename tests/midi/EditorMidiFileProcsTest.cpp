// The editor's MIDI file procedures driven from Lua: resources into tables, texts and sequence
// objects and back, the groove table's rows, preset lookup by digest, merging across
// instances, the recorded events, and the refusals of short argument lists and unsafe paths.
#include "EditorMidiFixture.h"

#include "MidiFileMD5.h"

#include <gtest/gtest.h>

namespace {

using namespace MidiTest;
using Diluculum::LuaValue;
using Diluculum::LuaValueList;
namespace fs = std::filesystem;

using EditorMidiFileProcs = cEditorMidiFixture;

// Three tracks whose notes interleave: 0 on 36, 240 on 38, 480 off 36, 720 on 42.
Bytes threeTracks() {
    // The deltas are variable-length numbers: 83 60 is 480, 81 70 is 128 + 112 = 240 and 85 50 is
    // 640 + 80 = 720. Each track counts from its own start, so merging has to go by absolute time.
    return smf({"00 90 24 64 83 60 80 24 00 00 FF 2F 00", "81 70 90 26 64 00 FF 2F 00", "85 50 90 2A 64 00 FF 2F 00"});
}
// 6/8 at 600000 microseconds per quarter, named "Groove".
Bytes sixEight() {
    // The time signature event stores the denominator as a power of two, so 06 03 is 6/8. The
    // tempo 09 27 C0 is 600000, and 60000000 / 600000 gives 100 beats per minute.
    return smf({"00 FF 03 06 47 72 6F 6F 76 65 00 FF 58 04 06 03 18 08 00 FF 51 03 09 27 C0 00 99 24 64 83 60 89 24 00 "
                "00 FF 2F 00"});
}
// Tempo and time signature but no name; iVelocity tells files apart.
Bytes unnamed(int iVelocity = 100) {
    // The tempo 07 A1 20 is 500000 microseconds, that is 120 beats per minute, and 04 02 stands
    // for 4/4. The velocity is printed as one data byte, so it has to stay within 0 to 127.
    char body[200];
    std::snprintf(body, sizeof(body),
                  "00 FF 51 03 07 A1 20 00 FF 58 04 04 02 18 08 00 99 24 %02X 83 60 89 24 00 00 FF 2F 00", iVelocity);
    return smf({body});
}
bool holds(const std::string& iBytes, const std::string& iHexSequence) {
    // The wanted string is built from a pair of iterators because the sequences may contain zero
    // bytes, at which a terminated string would end.
    const Bytes wanted = hex(iHexSequence);
    return iBytes.find(std::string(wanted.begin(), wanted.end())) != std::string::npos;
}
cMidiFile loadedFile(const std::string& iBytes) {
    cMidiFile file;
    // A failed load is only recorded, not fatal: gtest's ASSERT macros need a function that
    // returns void, and this one returns the file.
    EXPECT_EQ(load(file, Bytes(iBytes.begin(), iBytes.end())), cMidiFile::kLoadOk);
    return file;
}

TEST_F(EditorMidiFileProcs, LoadMidiFileGivesOneMergedTrackTextOrSequenceObjects) {
    writeUser("three.mid", threeTracks());
    writeUser("empty.mid", {});
    sequenceObjects("Beat", {1, 3});

    // The table gives deltas, not absolute times. The merged events lie at 0, 240, 480 and 720, so
    // each delta after the first is 240, and the note-off of 36 falls between the notes of the
    // other two tracks.
    const LuaValueList table = lua(R"(
        local t = cppProc.loadMidiFile('user', 'three.mid', false)
        local s = ''
        for _, e in ipairs(t.tracks[1].events) do s = s .. e.delta .. ':' .. e.status .. '/' .. e.data1 .. ' ' end
        return #t.tracks, s)");
    EXPECT_EQ(table, (LuaValueList{1, "0:144/36 240:144/38 240:128/36 240:144/42 "}));

    // Without a number the events go to Events_1. Sequence objects hold absolute times at twice
    // the file's resolution, so tick 240 becomes 480 and 720 becomes 1440.
    lua("cppProc.loadMidiFile('user', 'three.mid', false, 'Beat')");
    EXPECT_EQ(sequenceText(eventsOf("Beat_Events_1")), "0:90 24 64, 480:90 26 64, 960:80 24 00, 1440:90 2A 64");
    // Events_1 is emptied first, so the check further down can show that loading into number 3
    // does not touch it.
    stringObject("Beat_Events_1");
    lua("cppProc.loadMidiFile('user', 'three.mid', false, 'Beat', 3)");
    EXPECT_EQ(eventsOf("Beat_Events_3").size(), 4u);
    EXPECT_TRUE(bytesOf("Beat_Events_1").empty());
    // The file has no tempo event, and 120 is the tempo a MIDI file has in that case.
    EXPECT_EQ(valueOf("Beat_TempoBPM"), 120.0f);

    // The empty file comes first on purpose: Lua adjusts a call in the middle of a list to one
    // value, so there are two results even if that call returns nothing.
    const LuaValueList texts = lua("return cppProc.loadMidiFileToHex('user', 'empty.mid', false), "
                                   "cppProc.loadMidiFileToHex('user', 'three.mid', false)");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].type(), LuaValue::kNil);
    // The text starts with the bytes of MThd and uses capital hex digits throughout. The digest
    // lookup works on the text, so the case of the digits matters.
    EXPECT_EQ(texts[1].asString().rfind("4D546864", 0), 0u);
    EXPECT_EQ(texts[1].asString().find_first_of("abcdef"), std::string::npos);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorMidiFileProcs, SetTextMidiFileAnswersTimeSignatureTempoAndName) {
    sequenceObjects("Beat");
    stringObject("Text", textOfBytes(sixEight()));
    stringObject("Empty");
    // The object stores the raw values, with 3 as the power of two for the denominator, while the
    // answer to Lua is the readable 6/8.
    EXPECT_EQ(lua("return cppProc.setTextMidiFile('Text', 'Beat')"), (LuaValueList{"6/8", 100.0f, "Groove"}));
    EXPECT_EQ(bytesOf("Beat_TimeSign"), timeSignBytes({6, 3, 24, 8}));
    EXPECT_EQ(eventsOf("Beat_Events_1").size(), 2u);

    // An empty text is not an error. It answers the defaults and also clears the events and the
    // length left by the call before, so no old groove stays behind.
    EXPECT_EQ(lua("return cppProc.setTextMidiFile('Empty', 'Beat')"), (LuaValueList{"4/4", 120.0f, ""}));
    EXPECT_TRUE(bytesOf("Beat_Events_1").empty());
    EXPECT_EQ(valueOf("Beat_LengthPPQ"), 0.0f);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorMidiFileProcs, SaveMidiFileFromHexFlagsAndDamagedText) {
    stringObject("Text", textOfBytes(unnamed()));
    // The source text has a tempo and a time signature but no name, so a name in the saved file
    // can only come from the argument. The fourth argument, when true, drops both tempo and time
    // signature, whether or not a name is given.
    const struct {
        const char* arguments;
        bool name, tempo;
    } kCases[] = {
        {"'', true", false, false},          // flags 6
        {"'Take 1'", true, true},            // flags 8
        {"'Take 1', true, -1", true, false}, // flags 14, no filter map
        {"", false, true},                   // flags 0
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.arguments);
        // The comma is added only when there are further arguments; otherwise the call would not
        // parse in the case with none.
        lua(std::string("cppProc.saveMidiFileFromHex('Text', 'Saved/out.mid'") + (*c.arguments ? ", " : "") +
            c.arguments + ")");
        const std::string saved = readUser("Saved/out.mid");
        // The bytes are a track name event at delta 0 with length 6 and the text Take 1.
        EXPECT_EQ(holds(saved, "00 FF 03 06 54 61 6B 65 20 31"), c.name);
        EXPECT_EQ(holds(saved, "FF 51 03"), c.tempo);
        EXPECT_EQ(holds(saved, "FF 58 04"), c.tempo);
        EXPECT_TRUE(holds(saved, "99 24 64"));
    }
    EXPECT_TRUE(fAlerts.empty());

    // A damaged text leaves the user's file as it was.
    const std::string before = readUser("Saved/out.mid");
    const std::string whole = textOfBytes(unnamed());
    // Twelve hex digits are six bytes, so the text ends right after the status of the note-off,
    // and the track is shorter than its header says.
    stringObject("Damaged", whole.substr(0, whole.size() - 12));
    lua("cppProc.saveMidiFileFromHex('Damaged', 'Saved/out.mid', 'x')");
    EXPECT_EQ(fAlerts, (std::vector<std::string>{alertOf("saveMidiFileFromHex", "saveMidiFileFromHex() damaged MIDI text")}));
    // The comparison with the earlier content shows that the text is checked before the file is
    // opened for writing.
    EXPECT_EQ(readUser("Saved/out.mid"), before);
}

TEST_F(EditorMidiFileProcs, SaveMidiFileFromEventsWritesTempoTimeSignatureNameAndNotes) {
    sequenceObjects("Rec");
    fStore->setFloat(fStore->nameToId("Rec_TempoBPM"), 100.0f);
    fStore->setFloat(fStore->nameToId("Rec_LengthPPQ"), 7680.0f);
    // Two events of eight bytes each make the length 16. It has to be given because the records
    // contain zeros.
    fStore->setString(fStore->nameToId("Rec_Events_1"), eventBytes({seqEvent(0, 0x99, 36, 90), seqEvent(1920, 0x99, 38, 80)}).c_str(), 16);
    // Only a complete set of four values is used. With three values, or none, the file gets 4/4,
    // even though the three begin with 3 and 2.
    const struct {
        std::vector<int32_t> timeSign;
        int numerator, power;
    } kCases[] = {{{3, 2, 24, 8}, 3, 2}, {{3, 2, 24}, 4, 2}, {{}, 4, 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.timeSign.size());
        const std::string bytes = timeSignBytes(c.timeSign);
        fStore->setString(fStore->nameToId("Rec_TimeSign"), bytes.data(), int32_t(bytes.size()));
        lua("cppProc.saveMidiFileFromEvents('Rec', 1, 'take.mid', 'Take')");
        const cMidiFile file = loadedFile(readUser("take.mid"));
        EXPECT_EQ(file.fTimeSigNumerator, c.numerator);
        EXPECT_EQ(file.fTimeSigDenominatorPower, c.power);
        // The model's 100 beats per minute are written as 60000000 / 100 = 600000 microseconds per
        // quarter.
        EXPECT_EQ(file.fTempo, 600000);
        ASSERT_EQ(file.fTracks.size(), 1u);
        EXPECT_STREQ(file.fTracks[0].fName, "Take");
        // The file has half the resolution of the model, so the event at 1920 is written at 960.
        // The velocities 90 and 80 appear as 5A and 50.
        EXPECT_EQ(eventsText(file.fTracks[0]), "0:99 24 5A, 960:99 26 50");
    }
    // An empty name and the final true leave out all three events: name, tempo and time signature.
    lua("cppProc.saveMidiFileFromEvents('Rec', 1, 'take.mid', '', true)");
    const std::string saved = readUser("take.mid");
    EXPECT_FALSE(holds(saved, "FF 51"));
    EXPECT_FALSE(holds(saved, "FF 58"));
    EXPECT_FALSE(holds(saved, "FF 03"));
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorMidiFileProcs, GrooveRowsByNumberAndPresetsByDigest) {
    sequenceObjects("Beat");
    // The velocity 7 marks the shared groove. The other rows use 20 plus their number and the
    // unknown preset uses 99, so no other text has the same digest.
    const std::string shared = textOfBytes(unnamed(7));
    std::string add = "function add(hex) return cppProc.addBeatToDB(hex, 'f.mid', 'G', '', 'L', '', 'C', '4/4', 120, "
                      "true, false, 0.5, 0.5, 0.5, 'HH', 'Snare', 0, 0, 0, false) end\n";
    // Rows 7 and 12 hold the same text. The lookup has to answer the first of them, and -1 for a
    // text that is in no row.
    for (int row = 0; row < 13; ++row)
        add += "add('" + (row == 7 || row == 12 ? shared : textOfBytes(unnamed(20 + row))) + "')\n";
    lua(add);
    stringObject("Preset", shared);
    stringObject("Other", textOfBytes(unnamed(99)));
    EXPECT_EQ(lua("return cppProc.getPresetMidiBeatId('Preset'), cppProc.getPresetMidiBeatId('Other')"),
              (LuaValueList{7, -1}));

    EXPECT_EQ(lua("return cppProc.loadDbMidiToHex(7)"), (LuaValueList{shared}));
    // Unlike setTextMidiFile, this answers only the time signature and the tempo, without a name.
    EXPECT_EQ(lua("return cppProc.setDbMidiFile(7, 'Beat')"), (LuaValueList{"4/4", 120.0f}));
    // The marker replaces the events just loaded, so any write by the refused rows below would be
    // noticed.
    stringObject("Beat_Events_1", "kept");
    // The table has rows 0 to 12. One past the end, a negative number, one beyond 32 bits and
    // not-a-number all give no result, write nothing and raise no alert.
    for (const char* row : {"13", "-1", "2^31", "0/0"}) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(lua(std::string("return cppProc.loadDbMidiToHex(") + row + ")").empty());
        EXPECT_TRUE(lua(std::string("return cppProc.setDbMidiFile(") + row + ", 'Beat')").empty());
        EXPECT_EQ(bytesOf("Beat_Events_1"), "kept");
    }
    // A call without a row number also returns nothing quietly, which is why this procedure is not
    // in the list of short calls that raise an alert.
    EXPECT_TRUE(lua("return cppProc.loadDbMidiToHex()").empty());
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorMidiFileProcs, MergeKeepsOneCopyOfANoteSharedByTwoInstances) {
    // The merge goes over the stores of all instances, so its counts below hold only if this test
    // starts with a single one.
    ASSERT_EQ(fStore->getStoreCount(), 1);
    const std::string mine = textOfBytes(smf({"00 99 24 64 83 60 89 24 00 00 FF 2F 00"}));
    stringObject("Recorded", mine);
    // With one instance the answer is 1 and the text stays exactly the same, not written anew.
    EXPECT_EQ(lua("return cppProc.mergeMidiOfAllPlugInstances('Recorded')"), (LuaValueList{1}));
    EXPECT_EQ(bytesOf("Recorded"), mine);

    // The second store stands for another instance. The variable keeps it alive during the merge,
    // and its text shares the kick with the first store and adds a snare.
    Model::pStore other = ModelStore_createInstance(100);
    const std::string theirs = textOfBytes(smf({"00 99 24 64 00 99 26 50 83 60 89 24 00 00 89 26 00 00 FF 2F 00"}));
    other->setString(other->createObject("Recorded", Model::kTypeString), theirs.c_str(), -1);
    EXPECT_EQ(lua("return cppProc.mergeMidiOfAllPlugInstances('Recorded')"), (LuaValueList{2}));
    cMidiFile merged;
    // The stream reads from the string's own memory, so the string is kept in a variable that
    // outlives the load.
    const std::string text = bytesOf("Recorded");
    cMidiParserReadTextMem stream(text.c_str());
    ASSERT_EQ(merged.load(&stream), cMidiFile::kLoadOk);
    ASSERT_EQ(merged.fTracks.size(), 1u);
    // The kick occurs in both texts but only once here, together with its one note-off, while the
    // snare of the other instance is added.
    EXPECT_EQ(eventsText(merged.fTracks[0]), "0:99 24 64, 0:99 26 50, 480:89 24 00, 0:89 26 00");
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorMidiFileProcs, RecordedEventsFromTextAndFromAFailedText) {
    const std::string text = textOfBytes(smf({"00 99 24 64 83 60 89 24 00 83 60 99 26 50 00 FF 2F 00"}));
    lua("cppProc.setRecordedMidiEventsFromMidiText('" + text + "')");
    const std::string recorded = bytesOf("RecordedMidiEvents");
    // Each record is eight bytes: a four-byte time with the low byte first, then status, key,
    // velocity and a zero. E0 01 is 480 and C0 03 is 960, so these times stay in file ticks and
    // are not doubled as in the sequence objects.
    EXPECT_EQ(textOfBytes(Bytes(recorded.begin(), recorded.end())),
              "0000000099246400" "E001000089240000" "C003000099265000");
    // Forty hex digits are 20 bytes: the 14 of the file header and six of the track header. The
    // broken text raises no alert, but it does clear the events recorded before.
    lua("cppProc.setRecordedMidiEventsFromMidiText('" + text.substr(0, 40) + "')");
    EXPECT_TRUE(bytesOf("RecordedMidiEvents").empty());
    EXPECT_TRUE(fAlerts.empty());
}

// Too few arguments, wrong types and unsafe paths, each one alert; nothing is written outside
// the user's folder.
TEST_F(EditorMidiFileProcs, ShortListsWrongTypesAndUnsafePathsAreRefused) {
    // The objects and the file named in the calls exist, so a refusal has to come from the
    // argument list or the path and not from something being absent.
    sequenceObjects("Beat");
    stringObject("Text", textOfBytes(unnamed()));
    writeUser("in.mid", unnamed());
    // Every procedure that needs arguments, called with one too few.
    const struct {
        // Two procedures appear twice. setBeatIsFavorite takes either a row and a flag or a group,
        // a variant and a flag, and each form is tried one short. addBeatToDB is tried with no
        // arguments and with a list that stops after the library.
        const char* call;
        const char* name;
    } kShort[] = {
        {"loadMidiFile('user', 'in.mid')", "loadMidiFile"},
        {"loadMidiFileToHex('user')", "loadMidiFileToHex"},
        {"setMidiFile({})", "setMidiFile"},
        {"setTextMidiFile('Text')", "setTextMidiFile"},
        {"saveMidiFileFromHex('Text')", "saveMidiFileFromHex"},
        {"setDbMidiFile(0)", "setDbMidiFile"},
        {"saveMidiFile('user', 'x.mid')", "saveMidiFile"},
        {"saveMidiFileFromEvents('Beat', 1, 'x.mid')", "saveMidiFileFromEvents"},
        {"getPresetMidiBeatId()", "getPresetMidiBeatId"},
        {"mergeMidiOfAllPlugInstances()", "mergeMidiOfAllPlugInstances"},
        {"setRecordedMidiEventsFromMidiText()", "setRecordedMidiEventsFromMidiText"},
        {"createMidiFilterMap('Kit')", "createMidiFilterMap"},
        {"setTrigPresetMidi('in.mid', 'user', false, 'Beat', 'Events_1', 38, 40)", "setTrigPresetMidi"},
        {"filterMapMidiFile(0, 'a', 'b', 'Beat')", "filterMapMidiFile"},
        {"processMidiFile({}, 'Beat', 1, 'Beat')", "processMidiFile"},
        {"sendMidiEvent('x', 0, 144, 36)", "sendMidiEvent"},
        {"setKeyTrig('x')", "setKeyTrig"},
        {"refreshBeatsCsv('MidiDb.csv', 'user')", "refreshBeatsCsv"},
        {"dumpMidiDbtoFile('user')", "dumpMidiDbtoFile"},
        {"addBeatToDB()", "addBeatToDB"},
        {"addBeatToDB('4D54', 'f.mid', 'G', 'V', 'L')", "addBeatToDB"},
        {"removeBeatFromDB()", "removeBeatFromDB"},
        {"removeBeatsWithLibraryFromDB()", "removeBeatsWithLibraryFromDB"},
        {"analyzeTextMidi()", "analyzeTextMidi"},
        {"getBeatIdFromFileName()", "getBeatIdFromFileName"},
        {"getBeatIdFromGroupAndVariant('G')", "getBeatIdFromGroupAndVariant"},
        {"getBeatFromDB()", "getBeatFromDB"},
        {"getMidiProductInfo()", "getMidiProductInfo"},
        {"doBeatsDBQuery()", "doBeatsDBQuery"},
        {"getBeatVariants('P')", "getBeatVariants"},
        {"getBeatMainVariant()", "getBeatMainVariant"},
        {"getBeatFileName()", "getBeatFileName"},
        {"setBeatIsFavorite(0)", "setBeatIsFavorite"},
        {"setBeatIsFavorite('G', 'V')", "setBeatIsFavorite"},
    };
    for (const auto& c : kShort) {
        SCOPED_TRACE(c.call);
        fAlerts.clear();
        EXPECT_TRUE(lua(std::string("return cppProc.") + c.call).empty());
        // Comparing the whole list checks that there is exactly one alert and that it names the
        // right procedure.
        EXPECT_EQ(fAlerts, (std::vector<std::string>{alertOf(c.name, std::string(c.name) + "() Bad parameters!")}));
    }

    // This is an absolute path inside the user's own folder. It must be refused all the same,
    // because only relative paths are accepted.
    const std::string canary = (fUser / "canary.mid").string();
    // The cases cover wrong types, absolute paths, paths with two dots at the start or further in,
    // and a missing object. A number is not accepted for a string, although Lua itself would
    // convert it. In the case with \0 Lua puts a zero byte into the path, and the alert shows only
    // the part in front of it.
    const struct {
        std::string call;
        std::string name, text;
    } kRefused[] = {
        {"loadMidiFile(1, 'in.mid', false)", "loadMidiFile", "Type mismatch: 'string' was expected but 'number' was found."},
        {"setMidiFile('t', 'Beat')", "setMidiFile", "Type mismatch: 'table' was expected but 'string' was found."},
        {"loadMidiFile('user', '../-1/in.mid', false)", "loadMidiFile", "loadMidiFile() refused path: ../-1/in.mid"},
        {"loadMidiFileToHex('user', '" + canary + "', false)", "loadMidiFileToHex",
         "loadMidiFileToHex() refused path: " + canary},
        {"saveMidiFile('user', '" + canary + "', {})", "saveMidiFile", "saveMidiFile() refused path: " + canary},
        {"saveMidiFile('user', 'a/../../canary.mid', {})", "saveMidiFile",
         "saveMidiFile() refused path: a/../../canary.mid"},
        {"saveMidiFileFromHex('Text', '../../../canary.mid')", "saveMidiFileFromHex",
         "saveMidiFileFromHex() refused path: ../../../canary.mid"},
        {"saveMidiFileFromEvents('Beat', 1, '../canary.mid', 'n')", "saveMidiFileFromEvents",
         "saveMidiFileFromEvents() refused path: ../canary.mid"},
        {"saveMidiFileFromHex('Text', 'a\\0/../../../../canary.mid')", "saveMidiFileFromHex",
         "saveMidiFileFromHex() refused path: a"},
        {"dumpMidiDbtoFile('user', '../../MidiDb.csv')", "dumpMidiDbtoFile",
         "dumpMidiDbtoFile() refused path: ../../MidiDb.csv"},
        {"refreshBeatsCsv('../MidiDb.csv', 'user', '')", "refreshBeatsCsv",
         "refreshBeatsCsv() refused path: ../MidiDb.csv"},
        {"setTrigPresetMidi('/etc/hostname', 'user', false, 'Beat', 'Events_1', 38, 40, 100)", "setTrigPresetMidi",
         "setTrigPresetMidi() refused path: /etc/hostname"},
        {"setTextMidiFile('Absent', 'Beat')", "setTextMidiFile", "No such model param: Absent"},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.call);
        fAlerts.clear();
        EXPECT_TRUE(lua("return cppProc." + c.call).empty());
        EXPECT_EQ(fAlerts, (std::vector<std::string>{alertOf(c.name, c.text)}));
    }
    // The walk covers everything below root(), subfolders included, so a file that landed beside
    // the intended folder would be found as well.
    for (const auto& entry : fs::recursive_directory_iterator(fUser.root())) {
        EXPECT_NE(entry.path().filename(), "canary.mid") << entry.path();
        EXPECT_NE(entry.path().filename(), "MidiDb.csv") << entry.path();
    }
}

} // namespace

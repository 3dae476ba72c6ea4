// The sampler file: ports and shared channels, slots with their groups and routing, the
// keymap with channels, companions, groups, gain objects and CC gains, and every error with
// the row and column at fault.
#include "SlotTestSupport.h"
#include "TQExceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace MarzelTest;

namespace {

// Three rows ending with the first "---", so whatever a test appends starts in row 4. Main has two
// channels, which makes L output 0 and R output 1.
const std::string kPorts = "OutPortName\tChannels\nMain\t2\tL\tR\n---\n";
// Row 4 when it follows kPorts. After the three fixed columns comes one microphone's _L and _R
// pair, so a slot row has three channel cells: 0 for the mono mix, 1 and 2 for Close. A fourth
// cell has no column here, hence "Channel:3" in one of the errors below.
const std::string kHeader = "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n";
// One slot in row 5 and the closing "---" in row 6, so the first keymap line appended to this text
// is row 7. Adding or removing a row here shifts the row in the expected keymap errors.
const std::string kSlots = kPorts + kHeader + "Kick\tkicks\tL\tL\tR\n---\n";

// Loads the text into fresh globals and gives back the message of the format error, or "(loaded)"
// when nothing was thrown. Exceptions of another type are not caught and so fail the calling test.
// As the globals are local, no case sees entries left by the one before.
std::string errorOf(const std::string& iFile) {
    cSlotRig rig;
    Block::scAEGlobals globals;
    std::vector<std::string> microphones;
    try {
        globals.LoadKeymap(rig.args(iFile), microphones);
    } catch (const xTQFormatException& e) {
        return e.what();
    }
    return "(loaded)";
}

// The copies are joined without a separator, so iRow has to bring its own newline. A count of 0
// gives an empty text.
std::string repeated(const std::string& iRow, int iCount) {
    std::string rows;
    for (int i = 0; i < iCount; ++i) rows += iRow;
    return rows;
}

} // namespace

// The cases go through the file from the ports over the slot header and slots to the keymap.
// Loading ends at the first error thrown, so each text has to be valid up to the fault it is meant
// to show.
TEST(SamplerFile, EveryErrorNamesItsProblemAndCell) {
    std::string nineMicrophones = "KPSlotName\tVoiceStealingGroup\tMonoMix";
    // Each pass adds a matching _L and _R column. Three fixed columns and eight pairs fill columns
    // 1 to 19, so the ninth pair starts at column 20, the cell the error names.
    for (int m = 0; m < 9; ++m) nineMicrophones += "\tM" + std::to_string(m) + "_L\tM" + std::to_string(m) + "_R";
    // The note cell reads as 1000 x channel + note: 17036 fails for channel 17 and 10200 for note
    // 200. The last case fills note 36 with rows 7 to 30, so the 25th entry in row 31 is refused,
    // and its parentheses do not exempt it from the count.
    const struct {
        std::string file;
        // Compared as a whole, with the cell at the end where the loader gives one. Rows and
        // columns count from 1: with "Main\t2\tL" in row 2, the second channel name is due in
        // column 4.
        std::string error;
    } kCases[] = {
        {"", "Invalid MQSampler file format (expected OutPortName)"},
        {"// only a comment\n\nPorts\n", "Invalid MQSampler file format (expected OutPortName)"},
        {"\tx\n", "Invalid MQSampler file format, non empty line with empty first item before first entry (row 1, column 1)"},
        {"OutPortName\nMain\n", "Missing specification of number of Channels in MQSampler Port spec (row 2, column 2)"},
        {"OutPortName\nMain\t-1\n", "Missing specification of number of Channels in MQSampler Port spec (row 2, column 2)"},
        {"OutPortName\nMain\t2\tL\n", "Missing specification of ChannelName in MQSampler Port spec (row 2, column 4)"},
        {"OutPortName\nMain\t1\tL\n", "Missing start of KPSlot configuration section (expexted ---)"},
        {"OutPortName\nMain\t1\tL\n---", "Missing start of KPSlot configuration section (expexted ---)"},
        // no slot header after the first "---"
        {kPorts + "\n; nothing\n", "Invalid MQSampler file format (expected SampleSetName or KPSlotName)"},
        {kPorts + "Slot\tVoiceStealingGroup\tMonoMix\n", "Invalid MQSampler file format (expected SampleSetName or KPSlotName)"},
        {kPorts + "KPSlotName\tGroup\tMonoMix\n", "Invalid MQSampler file format (expected VoiceStealingGroup)"},
        {kPorts + "SampleSetName\tVoiceStealingGroup\tMix\n", "Invalid MQSampler file format (expected MonoMix)"},
        {kPorts + "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_X\tClose_R\n",
         "Invalid MQSampler file format (expected column naming ending with _R or _L)"},
        {kPorts + "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tRoom_R\n",
         "Invalid MQSampler file format (expected matching columns)"},
        {kPorts + nineMicrophones + "\n", "Invalid MQSampler file format (more than 8 microphone pairs) (row 4, column 20)"},
        {kPorts + kHeader + "Kick\n", "Missing column for voice stealing group (row 5, column 2)"},
        {kPorts + kHeader + "Kick\tg\tL\tL\tR\tL\n",
         "Could not map Channel:3 (ChannelRef:L), missing ChannelName in header! (KPSlot Configuration)"},
        {kPorts + kHeader + "Kick\tg\tX\n", "Missing Channel:0 ChannelRef:X in KPSlot Configuration"},
        {kPorts + kHeader + "Kick\tg\t\tL\n", "-not used- (row 5, column 3)"},
        {kPorts + kHeader + "Kick\tg\n", "Missing start of keymap section (expexted ---)"},
        {kPorts + kHeader + "Kick\tg\n---", "Missing start of keymap section (expexted ---)"},
        {kSlots + "x\tKick\t036\n", "Invalid keymap file format (invalid / missing midi-note column) (row 7, column 1)"},
        {kSlots + "()\tKick\t036\n", "Invalid keymap file format (invalid / missing midi-note column) (row 7, column 1)"},
        {kSlots + "200\tKick\t036\n", "Invalid keymap file format (invalid / missing midi-note column) (row 7, column 1)"},
        {kSlots + "128\tKick\t036\n", "Invalid keymap file format (invalid / missing midi-note column) (row 7, column 1)"},
        {kSlots + "-1\tKick\t036\n", "Invalid keymap file format (invalid / missing midi-note column) (row 7, column 1)"},
        {kSlots + "17036\tKick\t036\n", "Invalid keymap file format (invalid / missing midi-note column) (row 7, column 1)"},
        {kSlots + "10200\tKick\t036\n", "Invalid keymap file format (invalid / missing midi-note column) (row 7, column 1)"},
        {kSlots + "36\n", "Invalid keymap file format (invalid / missing kit-piece slot column) (row 7, column 2)"},
        {kSlots + "36\tSnare\t036\n", "Invalid keymap file format (unknown kit-piece) (row 7, column 2)"},
        {kSlots + "36\tKick\n", "Invalid keymap file format (invalid / missing stroke type column) (row 7, column 3)"},
        {kSlots + "36\tKick\tabcd\n", "Invalid keymap file format (stroke type too long) (row 7, column 3)"},
        {kSlots + "36\tKick\tab\tAB\n", "Invalid keymap file format (invalid group) (row 7, column 4)"},
        {kSlots + "36\tKick\tab\t1\n", "Invalid keymap file format (invalid group) (row 7, column 4)"},
        {kSlots + "36\tKick\tab\tA\t<\n", "Invalid keymap file format (invalid group) (row 7, column 5)"},
        {kSlots + "36\tKick\tab\tA\t<BC\n", "Invalid keymap file format (invalid group) (row 7, column 5)"},
        {kSlots + "36\tKick\tab\t-\t-\t-\tCC128 \n", "Invalid keymap file format (CCGain: invalid CC number) (row 7, column 7)"},
        {kSlots + "36\tKick\tab\t-\t-\t-\tCC1 GAMMA -1\n",
         "Invalid keymap file format (CCGain: invalid CC number) (row 7, column 7)"},
        {kSlots + repeated("36\tKick\t036\n", 24) + "(36)\tKick\t037\n",
         "Invalid keymap file format (more than 24 entries for one midi-note) (row 31, column 1)"},
    };
    // The file is traced because many cases expect the same message, which alone would not tell
    // which one failed.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(errorOf(c.file), c.error);
    }
    // 24 entries fill a row exactly; other notes do not count towards it.
    EXPECT_EQ(errorOf(kSlots + repeated("36\tKick\t036\n", 24) + "37\tKick\t036\n"), "(loaded)");
}

// A valid cell is CC, a number from 0 to 127 and a space, then optionally INV, then optionally
// GAMMA with its number. The space after the CC number is required even when nothing follows: "CC4
// " loads, "CC4" does not. A gamma of 0 loads; negative, infinite, not-a-number and too large
// values are refused.
TEST(SamplerFile, CCGainGrammar) {
    const struct {
        const char* cell;
        int number;  // -1: none
        bool invert;
        float gamma;
        // When this is set, the three expected values before it are not looked at.
        const char* error;  // null: valid
    } kCases[] = {
        {"-", -1, false, 1.0f, nullptr},
        {"CC4 ", 4, false, 1.0f, nullptr},
        {"CC4 INV", 4, true, 1.0f, nullptr},
        {"CC4 GAMMA 2", 4, false, 2.0f, nullptr},
        {"CC11 INV GAMMA 0.5", 11, true, 0.5f, nullptr},
        {"CC127 INV ", 127, true, 1.0f, nullptr},
        {"CC0 GAMMA 0", 0, false, 0.0f, nullptr},
        {"C4 ", 0, false, 0, "Invalid keymap file format (CCGain must start with CC)"},
        {"CC", 0, false, 0, "Invalid keymap file format (CCGain must start with CC)"},
        {"cc4 ", 0, false, 0, "Invalid keymap file format (CCGain must start with CC)"},
        {"CC4", 0, false, 0, "Invalid keymap file format (CCGain: expected space 1)"},
        {"CC4INV", 0, false, 0, "Invalid keymap file format (CCGain: expected space 1)"},
        {"CC1234 ", 0, false, 0, "Invalid keymap file format (CCGain: expected space 1)"},
        {"CCx ", 0, false, 0, "Invalid keymap file format (CCGain: invalid CC number)"},
        {"CC-1 ", 0, false, 0, "Invalid keymap file format (CCGain: invalid CC number)"},
        {"CC128 ", 0, false, 0, "Invalid keymap file format (CCGain: invalid CC number)"},
        {"CC4 INVGAMMA 2", 0, false, 0, "Invalid keymap file format (CCGain: expected space 2)"},
        {"CC4 GAMA 2", 0, false, 0, "Invalid keymap file format (CCGain: expected \"GAMMA \")"},
        {"CC4 INV 2", 0, false, 0, "Invalid keymap file format (CCGain: expected \"GAMMA \")"},
        {"CC4 GAMMA x", 0, false, 0, "Invalid keymap file format (CCGain: invalid CC number)"},
        {"CC4 GAMMA -1", 0, false, 0, "Invalid keymap file format (CCGain: invalid CC number)"},
        {"CC4 GAMMA nan", 0, false, 0, "Invalid keymap file format (CCGain: invalid CC number)"},
        {"CC4 GAMMA inf", 0, false, 0, "Invalid keymap file format (CCGain: invalid CC number)"},
        {"CC4 GAMMA 1e300", 0, false, 0, "Invalid keymap file format (CCGain: invalid CC number)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cell);
        // Columns 4 to 6 (group, choke group, gain object) get "-", so the cell under test sits in
        // column 7 and the columns before it cannot fail first.
        const std::string file = kSlots + "36\tKick\tab\t-\t-\t-\t" + c.cell + "\n";
        if (c.error) {
            EXPECT_EQ(errorOf(file), std::string(c.error) + " (row 7, column 7)");
            continue;
        }
        cSlotRig rig;
        rig.build(file);
        // A reference into the rig's globals, valid while this pass's rig lives. The file has one
        // keymap line, so the entry is the first of note 36.
        const Block::cAEMappedKey& key = rig.fGlobals->fKeymap[36][0];
        EXPECT_EQ(key.fCCGainNumber, c.number);
        EXPECT_EQ(key.fCCGainInvert, c.invert ? 1 : 0);
        // The gammas 0, 0.5, 1 and 2 are exact in a float, so no tolerance is needed.
        EXPECT_EQ(key.fCCGainGamma, c.gamma);
    }
}

// One file with shared channels, a short slot row, a repeated group and seven keymap lines,
// checked in the order ports, slots, keymap. The expected numbers depend on the order of the lines
// in the text.
TEST(SamplerFile, PortsSlotsAndKeymap) {
    const std::string file =
        "OutPortName\n"
        "Main\t2\tL\tR\n"
        "Room\t2\tL\tRoomR\n"  // shares L with Main
        "---\n"
        "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\tRoom_L\tRoom_R\n"
        "Kick\tkicks\tL\tL\tR\tL\tRoomR\n"
        "Snare\tsnares\tR\n"  // short: the rest by position
        "\n"
        "Tom\tkicks\n"  // the group of Kick again
        "---\n"
        "36\tKick\t036\n"
        "(36)\tKick\t036\n"
        "10036\tSnare\tabc\tA\t<B\tSnareGain\tCC4 INV\n"
        "10038\tKick\t038\n"
        "0\tTom\t000\n"
        "1\tTom\t001\n"
        "40\tSnare\trim\tb\t-\n";
    cSlotRig rig;
    rig.build(file);
    const Block::scAEGlobals& g = *rig.fGlobals;

    EXPECT_EQ(rig.fMicrophones, (std::vector<std::string>{"Close", "Room"}));
    // The ports list four channel names, but L appears in both and is one output: L 0, R 1, RoomR
    // 2.
    EXPECT_EQ(g.GetOutputChannelCount(), 3);
    ASSERT_EQ(g.fPorts.size(), 2u);
    EXPECT_EQ(g.fPorts[0].fChannels, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(g.fPorts[1].fName, "Room");
    EXPECT_EQ(g.fPorts[1].fChannels, (std::vector<int32_t>{0, 2}));

    ASSERT_EQ(g.fSlots.size(), 3u);
    // Entry 0 is the mono mix, then come the microphone columns in header order. L, L, R, L, RoomR
    // becomes 0, 0, 1, 0, 2, and entries beyond the header's columns are -1.
    const std::array<int32_t, 17> kick{0, 0, 1, 0, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // The mono mix is given as R, output 1. Missing cells take the output of their own position:
    // entry 1 gets 1 and entry 2 gets 2, while entry 3 would need a fourth output and stays -1.
    const std::array<int32_t, 17> snare{1, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const std::array<int32_t, 17> tom{0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(g.fSlots[0]->fChannelRouting, kick);
    EXPECT_EQ(g.fSlots[1]->fChannelRouting, snare);
    EXPECT_EQ(g.fSlots[2]->fChannelRouting, tom);
    // Groups are numbered by first appearance. Tom names "kicks" again, so it reuses number 0 and
    // adds no third name.
    EXPECT_EQ(g.fVoiceStealingGroupNames, (std::vector<std::string>{"kicks", "snares"}));
    EXPECT_EQ(g.fSlots[2]->fVoiceStealingGroup, g.fSlots[0]->fVoiceStealingGroup);
    EXPECT_EQ(g.fSlots[1]->fVoiceStealingGroup, 1);
    EXPECT_EQ(g.fSlots[2]->fIndex, 2);
    // stroke types in byte order of their names, named by the sample store
    EXPECT_EQ(g.fSlots[0]->fStrokeTypeIds, (std::vector<int32_t>{36, 38}));
    // "abc" sorts before "rim" although rim's line comes later in the file. The store has no id
    // for "abc", so it is -1 but keeps its place and is counted.
    EXPECT_EQ(g.fSlots[1]->fStrokeTypeIds, (std::vector<int32_t>{-1, 200}));
    EXPECT_EQ(g.fSlots[1]->fStrokeTypeCount, 2);

    // One for each of the seven keymap lines, the companion included.
    EXPECT_EQ(g.fKeyInfos.size(), 7u);
    // A row gathers the entries of one note in file order, whatever their channel, so 10036
    // follows the two plain lines for 36.
    const auto& row36 = g.fKeymap[36];
    EXPECT_EQ(row36[0].fIsCompanion, 0);
    EXPECT_EQ(row36[1].fIsCompanion, 1);
    EXPECT_EQ(row36[0].fMidiChannel, 0);
    EXPECT_EQ(row36[0].fGroup, 256 + 36);
    EXPECT_EQ(row36[0].fChokeGroup, 0);
    EXPECT_EQ(row36[0].fStrokeIndex, 0);
    // 10036: note 36 on channel 10 only; letter groups, a matched choke, a new gain object, a CC gain
    EXPECT_EQ(row36[2].fMidiChannel, 10);
    EXPECT_EQ(row36[2].fSlot, 1);
    EXPECT_STREQ(row36[2].fStrokeTypeName, "abc");
    // An index into the slot's sorted stroke types, not a stroke type id: "abc" is first for
    // Snare.
    EXPECT_EQ(row36[2].fStrokeIndex, 0);
    EXPECT_EQ(row36[2].fVoiceStealingGroup, 1);
    // A letter group is stored as its character code, while computed groups start at 256, so the
    // two kinds cannot meet.
    EXPECT_EQ(row36[2].fGroup, 'A');
    EXPECT_EQ(row36[2].fChokeGroup, 'B');
    EXPECT_EQ(row36[2].fMatchChoked, 1);
    // The object did not exist before loading, so the loader created it. This has to hold before
    // its value can be read below.
    ASSERT_EQ(row36[2].fGainObjectId, rig.id("SnareGain"));
    EXPECT_EQ(rig.fStore->getFloat(row36[2].fGainObjectId), 0.0f);
    EXPECT_EQ(row36[2].fCCGainNumber, 4);
    EXPECT_EQ(row36[2].fCCGainInvert, 1);
    EXPECT_EQ(row36[3].fStrokeIndex, -1);  // the end of the row
    // computed groups: 256 + note + 128 x channel + 2176 x slot; notes 0 and 1 choke each other
    EXPECT_EQ(g.fKeymap[38][0].fGroup, 256 + 38 + 128 * 10);
    EXPECT_EQ(g.fKeymap[38][0].fStrokeIndex, 1);
    // Tom is slot 2, so its offset is 4352 and note 0 gets 4608. 2176 is 128 notes x 17 channels,
    // 0 to 16, which keeps the slots' ranges apart.
    EXPECT_EQ(g.fKeymap[0][0].fGroup, 256 + 0 + 2176 * 2);
    EXPECT_EQ(g.fKeymap[0][0].fChokeGroup, 1);
    EXPECT_EQ(g.fKeymap[1][0].fGroup, 256 + 1 + 2176 * 2);
    EXPECT_EQ(g.fKeymap[1][0].fChokeGroup, 0);
    EXPECT_EQ(g.fKeymap[0][0].fMatchChoked, 0);
    EXPECT_EQ(g.fKeymap[40][0].fGroup, 'b');
    EXPECT_EQ(g.fKeymap[40][0].fChokeGroup, 0);
    EXPECT_EQ(g.fKeymap[40][0].fStrokeIndex, 1);
    // The line for note 40 ends after its choke column. Missing gain object and CC columns both
    // give -1.
    EXPECT_EQ(g.fKeymap[40][0].fGainObjectId, -1);
    EXPECT_EQ(g.fKeymap[40][0].fCCGainNumber, -1);
    // A note without keymap lines has the end mark in its first entry.
    EXPECT_EQ(g.fKeymap[37][0].fStrokeIndex, -1);
}

// The counterpart to SnareGain above, which starts at 0: an object that is already there is taken
// over by name with its id and its value. It has to be created before the file is loaded.
TEST(SamplerFile, ExistingGainObjectKeepsItsValue) {
    cSlotRig rig;
    const int32_t id = rig.fStore->createObject("Accent", Model::kTypeFloat);
    rig.fStore->setFloat(id, 0.75f);
    rig.build(kSlots + "36\tKick\t036\t-\t-\tAccent\n");
    EXPECT_EQ(rig.fGlobals->fKeymap[36][0].fGainObjectId, id);
    EXPECT_EQ(rig.fStore->getFloat(id), 0.75f);
}

// The state blob: its layout, what a restore refuses, and that every map survives the trip.
#include "LogUtils.h"
#include "StateBlob.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace {

// Round trips between a state map and its byte form are checked from both ends. Fixed maps are
// encoded and compared byte for byte, hand-written blobs are parsed against an expected result,
// map and trace text, and seeded random maps go through both functions. The tests share no state.
// Expected bytes are built as strings with explicit lengths, because a plain literal would end at
// its first zero byte, and the helper here turns them into the vector that the encoder returns.
std::vector<uint8_t> bytes(const std::string& iText) { return std::vector<uint8_t>(iText.begin(), iText.end()); }

// Entries come out in key order, not in the order given: the empty key first, then a and b, so 4 +
// 2 + 4 + 4 = 14 bytes. Literals are split after a zero where a digit follows, since "\01" would
// be read as one octal escape. A key is escaped by the same rule as a value.
TEST(StateBlob, Layout) {
    EXPECT_EQ(StateBlob_encode({}), bytes("MRZL"));
    EXPECT_EQ(StateBlob_encode({{"b", "2"}, {"a", "1"}, {"", ""}}), bytes(std::string("MRZL\0\0a\0" "1\0b\0" "2\0", 14)));
    // Texts a zero byte would split, and texts that begin like an escape, are escaped.
    EXPECT_EQ(StateBlob_encode({{"k", std::string("a\0\x1B", 3)}, {"\x1Bk", "v"}}),
              bytes(std::string("MRZL\x1BHEX:1B6B\0v\0k\0\x1BHEX:61001B\0", 30)));
}

TEST(StateBlob, Parse) {
    const struct {
        const char* what;
        std::string blob;
        bool accepted;
        PlugWrap::tStateMap state;
        const char* trace;
    } kCases[] = {
        {"empty", "", false, {}, "setStateInformation Failed, to small"},
        {"magic alone", "MRZL", false, {}, "setStateInformation Failed, to small"},
        {"five bytes", std::string("MRZL\0", 5), false, {}, "setStateInformation Failed, to small"},
        {"other magic", std::string("MRZX\0\0", 6), false, {}, "setStateInformation Failed, not magic MRZL"},
        {"one empty entry", std::string("MRZL\0\0", 6), true, {{"", ""}}, nullptr},
        {"trailing bytes ignored", std::string("MRZL" "a\0" "1\0" "b", 9), true, {{"a", "1"}}, nullptr},
        {"key twice keeps the last", std::string("MRZL" "a\0" "1\0" "a\0" "2\0", 12), true, {{"a", "2"}}, nullptr},
        {"odd count", std::string("MRZL" "a\0" "1\0" "b\0", 10), false, {},
         "setStateInformation Failed, odd ending, count = 3, missing value: b"},
        {"escaped", std::string("MRZL" "k\0" "\x1BHEX:00ff\0", 16), true, {{"k", std::string("\0\xFF", 2)}}, nullptr},
        {"malformed escapes stay as read", std::string("MRZL" "a\0" "\x1BHEX:0\0" "b\0" "\x1BHEX:ZZ\0", 23), true,
         {{"a", "\x1BHEX:0"}, {"b", "\x1BHEX:ZZ"}}, nullptr},
    };
    // The map starts with a stale entry, so each case also shows that parsing replaces the
    // content, and that a refusal leaves the map empty rather than untouched.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MarzelTest::cTraceCapture capture(true);
        PlugWrap::tStateMap state{{"stale", "x"}};
        EXPECT_EQ(StateBlob_parse(c.blob.data(), static_cast<int64_t>(c.blob.size()), state), c.accepted);
        EXPECT_EQ(state, c.state);
        if (c.trace) {
            EXPECT_TRUE(capture.saw(c.trace));
        }
    }
    PlugWrap::tStateMap state;
    // A null pointer is refused even with a plausible size, and a negative size even with readable
    // data.
    EXPECT_FALSE(StateBlob_parse(nullptr, 100, state));
    EXPECT_FALSE(StateBlob_parse("MRZL\0\0", -1, state));
}

// A blob far beyond any state is refused before its map is built; one just inside is read.
TEST(StateBlob, BoundsOfSizeEntriesAndTexts) {
    // Every entry has the same key, so the accepted map ends up with one element: the bound counts
    // entries read, not distinct keys.
    const auto entries = [](int64_t iCount) {
        std::string blob = "MRZL";
        for (int64_t i = 0; i < iCount; ++i) blob.append("k\0v\0", 4);
        return blob;
    };
    // Texts alternate between runs of a and b, so two of them form one entry whose key and value
    // differ.
    const auto texts = [](int64_t iCount, int64_t iBytes) {
        std::string blob = "MRZL";
        for (int64_t i = 0; i < iCount; ++i) blob.append(static_cast<size_t>(iBytes), 'a' + i % 2).push_back('\0');
        return blob;
    };
    const struct {
        const char* what;
        // Builders instead of finished strings, so that each large blob exists only while its own
        // case runs.
        std::function<std::string()> blob;
        bool accepted;
        const char* trace;
    } kCases[] = {
        {"entries at the bound", [&] { return entries(kStateBlobMaxEntries); }, true, nullptr},
        {"one entry more", [&] { return entries(kStateBlobMaxEntries + 1); }, false,
         "setStateInformation Failed, more than 100000 entries"},
        {"text at the bound", [&] { return texts(2, kStateBlobMaxTextBytes); }, true, nullptr},
        {"text one byte longer", [&] { return texts(2, kStateBlobMaxTextBytes + 1); }, false,
         "setStateInformation Failed, entry 1: a text longer than 8388608 bytes"},
        {"blob beyond the bound", [&] { return texts(16, kStateBlobMaxBytes / 16); }, false,
         "setStateInformation Failed, too large, 67108884 bytes (at most 67108864)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MarzelTest::cTraceCapture capture(true);
        const std::string blob = c.blob();
        PlugWrap::tStateMap state{{"stale", "x"}};
        EXPECT_EQ(StateBlob_parse(blob.data(), static_cast<int64_t>(blob.size()), state), c.accepted);
        EXPECT_EQ(state.empty(), !c.accepted);
        EXPECT_EQ(state.count("stale"), 0u);
        if (c.trace) {
            EXPECT_TRUE(capture.saw(c.trace));
        }
    }
}

// Random maps whose texts are full of zero bytes and escape characters come back unchanged,
// and encoding the result again gives the same bytes.
TEST(StateBlob, EveryMapSurvivesTheTrip) {
    // A fixed seed, with plain modulo instead of a library distribution, gives the same numbers on
    // every run and standard library.
    std::mt19937 random(20261213);
    const char kAlphabet[] = {'\0', '\x1B', 'H', 'E', 'X', ':', '0', 'a', 'F', '\xFF', ','};
    auto text = [&] {
        std::string t(random() % 12, ' ');
        for (char& c : t) c = kAlphabet[random() % sizeof kAlphabet];
        return t;
    };
    for (int round = 0; round < 500; ++round) {
        PlugWrap::tStateMap map;
        const int entries = static_cast<int>(random() % 8);
        // A repeated key overwrites the earlier value, so the map can hold fewer than the drawn
        // number of entries.
        for (int e = 0; e < entries; ++e) map[text()] = text();
        const std::vector<uint8_t> blob = StateBlob_encode(map);
        PlugWrap::tStateMap back;
        // An empty map encodes to the magic alone, which the parser refuses as too small, so this
        // is the one map that cannot come back.
        if (map.empty()) {
            EXPECT_FALSE(StateBlob_parse(blob.data(), static_cast<int64_t>(blob.size()), back));  // 4 bytes
            continue;
        }
        ASSERT_TRUE(StateBlob_parse(blob.data(), static_cast<int64_t>(blob.size()), back)) << round;
        EXPECT_EQ(back, map) << round;
        EXPECT_EQ(StateBlob_encode(back), blob) << round;
    }
}

} // namespace

// Brel package reader on packages made by the test writer: layers, checksums, the
// scrambler, the table of contents and its limits, nested packages, and hostile packages
// (long layer strings, failed seeks, regions outside their package, self-covering nesting).
#include "TestErrors.h"
#include "BrelTestWriter.h"
#include "MQBrel.h"
#include "StringUtils.h"
#include "TQExceptions.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

using MarzelTest::cBrelTestEntry;
using MarzelTest::cBrelTestOptions;
using MarzelTest::writeBrelPackage;

using MarzelTest::errorOf;

namespace {

constexpr const char* kDataEnd = "End of file error (trying to read beyond end of data)";

// A package written to a scratch file and opened as a catalog.
class cPackage {
public:
    // Makes the stream from the path and the file, so those two come first. The catalog is not
    // opened here; a bad table of contents shows at the first call of catalog().
    explicit cPackage(const std::string& iBytes) {
        const auto file = fFolder.path() / "test.brel";
        MarzelTest::writeTextFile(file, iBytes);
        fPath = std::make_unique<PemFiles::Path>(ConvertToWideStringFromUTF8(file.c_str()));
        fFile = std::make_unique<PemFiles::ReadOnlyFile>(*fPath, true);
        fStream = std::make_unique<cBrelFileInputStream>(*fPath, *fFile);
    }
    // Opens the catalog at the first call and returns the same one afterwards. If opening throws,
    // fCatalog stays null and the next call tries again.
    cBrelCatalog& catalog() {
        if (!fCatalog) fCatalog = std::make_unique<cBrelCatalog>(*fStream);
        return *fCatalog;
    }
    // Reads as many bytes as GetSize reports, in one call. FindEntry gives -1 for an unknown name
    // and that goes on unchecked, so pass names the package holds; the size is cast to int and has
    // to stay below 2 GiB.
    std::string readWhole(const std::wstring& iName) {
        auto stream = catalog().OpenFile(catalog().FindEntry(iName));
        std::string data(static_cast<size_t>(stream->GetSize().value()), '\0');
        stream->Read(static_cast<int>(data.size()), reinterpret_cast<unsigned char*>(data.data()));
        return data;
    }

private:
    // Declared in order of dependence: destruction runs backwards, so the catalog goes before the
    // stream it was made from, the stream before its file and path, and the folder last.
    MarzelTest::cScratchFolder fFolder{"brel"};
    std::unique_ptr<PemFiles::Path> fPath;
    std::unique_ptr<PemFiles::ReadOnlyFile> fFile;
    std::unique_ptr<cBrelFileInputStream> fStream;
    std::unique_ptr<cBrelCatalog> fCatalog;
};

// The term i / 251 keeps the bytes from repeating every 256, so data taken from a wrong offset
// does not match. Byte 1 is 7 and byte 256 is (1792 + 1) & 0xFF = 1, where byte 0 is 0. Bytes
// 65536 apart differ by 5 or 6.
std::string pattern(size_t iSize) {
    std::string data(iSize, '\0');
    for (size_t i = 0; i < iSize; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return data;
}

unsigned char* bytes(std::string& iText) { return reinterpret_cast<unsigned char*>(iText.data()); }

} // namespace

// C is a checksum verified at the first operation, c one verified when the last byte is read, x
// the scrambler. Cx and xC put the same two layers in either order.
TEST(BrelReader, LayerStringsDecode) {
    const std::string content = pattern(3000);
    std::vector<cBrelTestEntry> entries;
    for (const char* layers : {"", "C", "c", "x", "Cx", "xC", "cxC"}) entries.push_back({std::string("e") + layers, layers, content});
    cPackage package(writeBrelPackage(entries));
    EXPECT_EQ(package.catalog().GetEntryCount(), static_cast<int>(entries.size()));
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.layers);
        EXPECT_EQ(package.readWhole(ConvertToWideStringFromUTF8(entry.name.c_str())), content);
    }
}

TEST(BrelReader, TableOfContentsLimits) {
    EXPECT_EQ(cPackage(writeBrelPackage({}, {"", -1, std::string(1, '\0')})).catalog().GetEntryCount(), 0);
    EXPECT_EQ(cPackage(writeBrelPackage({}, {"", -1, std::string(1, '\0')})).catalog().FindEntry(L"x"), -1);
    // Sizes go one step too far: 10000001 for a table that may have 10000000 bytes, 10001 for a
    // name that may have 10000. "\xC3\x28" lacks the continuation byte its first byte calls for,
    // and "\xED\xA0\x80" encodes the surrogate U+D800, which UTF-8 forbids. The three-byte file is
    // too short for the magic number.
    const struct {
        std::string bytes;
        std::string error;
    } kCases[] = {
        {writeBrelPackage({}, {"", 0, ""}) , kDataEnd},  // T = 0: no layer string to read
        {writeBrelPackage({}, {"", 10000001, ""}), "Invalid format (invalid table of contents size)"},
        {"\xF7\xE3\x2C", "End of file error (trying to read beyond end of file)"},
        {std::string("PK\x03\x04") + std::string(8, '\0'), "Invalid format (not Brel file)"},
        {writeBrelPackage({}, {"q", -1, ""}), "Invalid format (invalid composite stream format)"},
        {writeBrelPackage({{"n", "", "", {}, false, false, 0, 10001}}), "Invalid format (invalid file name length)"},
        {writeBrelPackage({{"n", "", "", {}, false, false, 0, -5}}), "Invalid format (invalid file name length)"},
        // a name (and fill) running past the end of the table
        {writeBrelPackage({{"abcd", "", "", {}, false, false, 0, 8}}), "Invalid format (invalid file name length)"},
        {writeBrelPackage({{"\xC3\x28", "", ""}}), "Invalid format (invalid UTF characters in file name)"},
        {writeBrelPackage({{"\xED\xA0\x80", "", ""}}), "Invalid format (invalid UTF characters in file name)"},
        {writeBrelPackage({}, {"", -1, MarzelTest::encodeLayered("", std::string(20, '\0'))}), "End of file error"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(errorOf([&] { cPackage(c.bytes).catalog(); }), c.error);
    }
    // A table of exactly the largest size passes the size check (its content is junk).
    std::string junk = MarzelTest::encodeLayered("", std::string(10000000 - 1, '\x01'));
    // The zero that ends the empty layer string takes one byte, so 9999999 bytes of content make a
    // table of 10000000. Just the size message is ruled out, as the junk may fail in another way.
    EXPECT_NE(errorOf([&] { cPackage(writeBrelPackage({}, {"", -1, junk})).catalog(); }),
              "Invalid format (invalid table of contents size)");
}

TEST(BrelReader, NamesLengthsFillAndCase) {
    const std::string longName(10000, 'n');
    cPackage package(writeBrelPackage({{"abcde", "", "five"}, {"abcdefgh", "", "eight"}, {longName, "", "long"},
                                       {"Snare.png", "", "one"}, {"snare.PNG", "", "two"}}));
    EXPECT_EQ(package.readWhole(L"abcde"), "five");
    EXPECT_EQ(package.readWhole(L"ABCDEFGH"), "eight");
    EXPECT_EQ(package.readWhole(ConvertToWideStringFromUTF8(longName.c_str())), "long");
    // Two entries match when case is ignored and either may be found, so the name is compared
    // without case and no particular index is expected.
    const int found = package.catalog().FindEntry(L"SNARE.png");
    ASSERT_GE(found, 0);
    EXPECT_EQ(CompareWideStringsNoCase(package.catalog().GetEntryInfo(found).name, L"snare.png"), 0);
    EXPECT_EQ(package.catalog().FindEntry(L"snare"), -1);
}

TEST(BrelReader, ChecksumsEagerAndLazy) {
    const std::string content = pattern(100);
    cPackage package(writeBrelPackage({{"lazy", "c", content, {}, false, true},
                                       {"eager", "C", content, {}, false, true},
                                       {"emptyEager", "C", ""},
                                       {"emptyLazyBad", "c", "", {}, false, true},
                                       {"good", "c", content}}));
    auto& catalog = package.catalog();
    auto lazy = catalog.OpenFile(catalog.FindEntry(L"lazy"));
    std::string buffer(100, '\0');
    EXPECT_EQ(lazy->GetSize().value(), 100);
    // The entry is corrupt, yet its size and first 99 bytes come without an error: the lazy sum is
    // compared when the last byte is delivered. A caller that stops early is told nothing.
    lazy->Read(99, bytes(buffer));
    EXPECT_EQ(errorOf([&] { lazy->Read(1, bytes(buffer) + 99); }), "CRC error (data is corrupt)");

    auto eager = catalog.OpenFile(catalog.FindEntry(L"eager"));
    // OpenFile has succeeded; the eager check runs at the first operation, even one that asks just
    // for the size.
    EXPECT_EQ(errorOf([&] { eager->GetSize(); }), "CRC error (data is corrupt)");

    auto emptyEager = catalog.OpenFile(catalog.FindEntry(L"emptyEager"));
    EXPECT_EQ(emptyEager->GetSize().value(), 0);
    auto emptyLazy = catalog.OpenFile(catalog.FindEntry(L"emptyLazyBad"));
    // Without data there is no last byte to set off the comparison, so a read of 0 bytes has to do
    // it. It writes nothing, hence the null buffer.
    EXPECT_EQ(errorOf([&] { emptyLazy->Read(0, nullptr); }), "CRC error (data is corrupt)");

    // Read to the end, back to 0, and to the end again: nothing raised, the sum not doubled.
    auto good = catalog.OpenFile(catalog.FindEntry(L"good"));
    good->Read(100, bytes(buffer));
    good->Seek(PemFiles::Int64(int64_t{0}));
    good->Read(100, bytes(buffer));
    EXPECT_EQ(buffer, content);
    EXPECT_EQ(errorOf([&] { good->Read(0, nullptr); }), kDataEnd);  // past the stored CRC now
}

// The checksum also covers the 199000 bytes the seek passes over, so they must enter the sum
// before the last 1000 can be judged. Three pieces of 65536 bytes make 196608, which puts position
// 199000 in the fourth piece.
TEST(BrelReader, LazyChecksumAfterAForwardSeek) {
    const std::string content = pattern(200000);  // crosses several 64 KiB pieces
    cPackage package(writeBrelPackage({{"good", "c", content}, {"bad", "c", content, {}, false, true}}));
    for (const auto& [name, error] : {std::pair{L"good", std::string("(no error)")}, {L"bad", std::string("CRC error (data is corrupt)")}}) {
        SCOPED_TRACE(ConvertToUTF8(name));
        auto stream = package.catalog().OpenFile(package.catalog().FindEntry(name));
        std::string tail(1000, '\0');
        stream->Seek(PemFiles::Int64(int64_t{199000}));
        EXPECT_EQ(errorOf([&] { stream->Read(1000, bytes(tail)); }), error);
        if (error == "(no error)") {
            EXPECT_EQ(tail, content.substr(199000));
        }
    }
    cPackage eager(writeBrelPackage({{"big", "C", content}}));
    EXPECT_EQ(eager.readWhole(L"big"), content);
}

TEST(BrelReader, ScrambledSeeksAndRandomAccess) {
    const std::string content = pattern(2000);
    cPackage package(writeBrelPackage({{"plain", "", content}, {"scrambled", "x", content}, {"checked", "C", content}}));
    auto scrambled = package.catalog().OpenFile(package.catalog().FindEntry(L"scrambled"));
    std::string piece(10, '\0');
    scrambled->Seek(PemFiles::Int64(int64_t{1000}));
    scrambled->Read(10, bytes(piece));
    EXPECT_EQ(piece, content.substr(1000, 10));
    // Goes backwards, from 1010 to 500: the bytes have to unscramble correctly from whichever side
    // a position is reached.
    scrambled->Seek(PemFiles::Int64(int64_t{500}));
    scrambled->Read(10, bytes(piece));
    EXPECT_EQ(piece, content.substr(500, 10));
    // ReadRandom works on the entry without layers below, but is refused where a scrambler or a
    // checksum lies in between.
    EXPECT_EQ(errorOf([&] { scrambled->ReadRandom(PemFiles::Int64(int64_t{0}), 1, bytes(piece)); }),
              "Random access not support by stream");

    auto plain = package.catalog().OpenFile(package.catalog().FindEntry(L"plain"));
    plain->ReadRandom(PemFiles::Int64(int64_t{1234}), 10, bytes(piece));
    EXPECT_EQ(piece, content.substr(1234, 10));
    auto checked = package.catalog().OpenFile(package.catalog().FindEntry(L"checked"));
    EXPECT_EQ(errorOf([&] { checked->ReadRandom(PemFiles::Int64(int64_t{0}), 1, bytes(piece)); }),
              "Random access not support by stream");
}

TEST(BrelReader, NestedPackagesEmptyEntriesAndTimes) {
    // Times are stored in 65536ths of a second since 1904, and 2082844800 seconds separate 1904
    // from 1970, so this is Unix time 0. Adding 0x8000 is half a second, which is rounded up to 1.
    // The product needs more than 32 bits, hence ull.
    const uint64_t epoch = 65536ull * 2082844800ull;
    cPackage package(writeBrelPackage({{"Folder", "", "", {{"inner.txt", "Cx", "inside"}, {"Deeper", "", "", {{"d.txt", "", "deep"}}, true}}, true},
                                       {"notAPackage", "", "just text"},
                                       {"empty", "", "", {}, false, false, 0, std::nullopt, std::string(1, '\0')},
                                       {"noZero", "", "", {}, false, false, 0, std::nullopt, "abc"},
                                       {"t0", "", "", {}, false, false, epoch},
                                       {"t1", "", "", {}, false, false, epoch + 0x8000}}));
    auto& catalog = package.catalog();
    const int folder = catalog.FindEntry(L"folder");
    ASSERT_GE(folder, 0);
    EXPECT_TRUE(catalog.GetEntryInfo(folder).isNestedPackage());
    auto nested = catalog.OpenCatalog(folder);
    auto inner = nested->OpenFile(nested->FindEntry(L"inner.txt"));
    std::string text(6, '\0');
    inner->Read(6, bytes(text));
    EXPECT_EQ(text, "inside");
    auto deeper = nested->OpenCatalog(nested->FindEntry(L"Deeper"));
    EXPECT_EQ(deeper->GetEntryCount(), 1);

    EXPECT_EQ(errorOf([&] { catalog.OpenCatalog(catalog.FindEntry(L"notAPackage")); }), "Invalid format (not Brel file)");
    EXPECT_EQ(catalog.OpenFile(catalog.FindEntry(L"empty"))->GetSize().value(), 0);
    // The raw region "abc" has no zero byte to end its layer string, so reading it runs into the
    // end of the region. "empty" is that zero byte alone, a valid stream of size 0.
    EXPECT_EQ(errorOf([&] { catalog.OpenFile(catalog.FindEntry(L"noZero"))->GetSize(); }), kDataEnd);
    EXPECT_EQ(catalog.GetEntryInfo(catalog.FindEntry(L"t0")).modificationTime.convertToCTime(), 0);
    EXPECT_EQ(catalog.GetEntryInfo(catalog.FindEntry(L"t1")).modificationTime.convertToCTime(), 1);
}

namespace {

constexpr const char* kBadLayers = "Invalid format (invalid composite stream format)";
constexpr const char* kSeekError = "Seek error (position unreachable)";
// Raised when the catalog is opened, for an entry that leaves its package; kNestedOutside comes
// later, when OpenCatalog enters a nested one.
constexpr const char* kBadRegion = "Invalid format (invalid entry offset or size)";
constexpr const char* kNestedOutside = "Invalid format (nested package not inside its parent)";

// Stored bytes in memory that count what is read from them.
class cCountingStream final : public iBrelInputStream {
public:
    explicit cCountingStream(std::string iBytes) : fBytes(std::move(iBytes)) {}
    PemFiles::Int64 GetSize() override { return PemFiles::Int64(static_cast<int64_t>(fBytes.size())); }
    PemFiles::Int64 GetPosition() override { return PemFiles::Int64(fPosition); }
    PemFiles::Path GetPhysicalFile() override { return PemFiles::Path(L"/memory"); }
    PemFiles::Int64 GetAbsolutePosition() override { return PemFiles::Int64(fPosition); }
    void Seek(PemFiles::Int64 iPosition) override {
        // The position just behind the last byte is allowed. A refused seek throws before the
        // assignment and leaves the position alone.
        if (iPosition.value() < 0 || iPosition.value() > static_cast<int64_t>(fBytes.size()))
            throw xTQEOFException("Seek error (file position unreachable)");
        fPosition = iPosition.value();
    }
    void Read(int iCount, unsigned char* oBuffer) override {
        // Passing through ReadRandom gets sequential reads checked and counted too. The position
        // moves afterwards, so a read that throws leaves it unchanged.
        ReadRandom(PemFiles::Int64(fPosition), iCount, oBuffer);
        fPosition += iCount;
    }
    void ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) override {
        const int64_t at = iPosition.value();
        if (iCount < 0 || at < 0 || at + iCount > static_cast<int64_t>(fBytes.size()))
            throw xTQEOFException("End of file error (trying to read beyond end of file)");
        std::copy_n(fBytes.data() + at, iCount, oBuffer);
        // Refused reads do not get here. Bytes fetched twice count twice, which is how a second
        // pass over the data shows.
        fBytesRead += iCount;
    }
    int64_t fBytesRead = 0;

private:
    std::string fBytes;
    int64_t fPosition = 0;
};

// Makes contents that can be worked out by hand: index 8 is I, index 20 is U, and index 26 is A
// again.
std::string letters(size_t iSize) {
    std::string text(iSize, '\0');
    for (size_t i = 0; i < iSize; ++i) text[i] = static_cast<char>('A' + i % 26);
    return text;
}

} // namespace

TEST(BrelReader, LayerStringsOfMoreThanEightLettersAreRefused) {
    const std::string content = pattern(100);
    cPackage package(writeBrelPackage({{"eight", "CcxCcxCx", content},
                                       {"nine", std::string(9, 'x'), content},
                                       {"manyScramblers", std::string(200, 'x'), content},
                                       {"manyChecksums", std::string(800, 'C'), content},
                                       {"plain", "", content}}));
    EXPECT_EQ(package.readWhole(L"eight"), content);
    for (const wchar_t* name : {L"nine", L"manyScramblers", L"manyChecksums"}) {
        SCOPED_TRACE(ConvertToUTF8(name));
        // The catalog has opened despite these entries: a layer string is judged when its own
        // entry is read, so the other entries stay usable.
        EXPECT_EQ(errorOf([&] { package.readWhole(name); }), kBadLayers);
    }
    EXPECT_EQ(package.readWhole(L"plain"), content);  // the rest of the package stays readable

    // The table of contents is a layered stream too: with too many letters the package is refused.
    for (const std::string& layers : {std::string(9, 'C'), std::string(200, 'x'), std::string(800, 'C')}) {
        SCOPED_TRACE(layers.size());
        // For the table itself the error already comes from opening the catalog, as the entries
        // are unknown until it is decoded.
        EXPECT_EQ(errorOf([&] { cPackage(writeBrelPackage({{"a", "", "a"}}, {layers})).catalog(); }), kBadLayers);
    }
}

TEST(BrelReader, OpeningReadsTheStoredBytesOnce) {
    const std::string content = pattern(100000);
    for (const char* layers : {"C", "CCCCCCCC", "CxCxCxCx", "cCcCcCcC"}) {
        SCOPED_TRACE(layers);
        const std::string stored = MarzelTest::encodeLayered(layers, content);
        cCountingStream input(stored);
        cBrelCompositeInputStream stream(input);
        // As the first operation, GetSize runs the eager checks. Verifying eight C layers one
        // after another would read the 100000 bytes eight times, while the limit below is the
        // stored length. The count is compared before Read, which may fetch the bytes again and
        // add to it.
        EXPECT_EQ(stream.GetSize().value(), 100000);
        EXPECT_LE(input.fBytesRead, static_cast<int64_t>(stored.size()));  // eager checks share one pass
        std::string data(content.size(), '\0');
        stream.Read(static_cast<int>(data.size()), bytes(data));
        EXPECT_EQ(data, content);
    }
    // A stored stream whose layer string never ends is refused after nine letters.
    cCountingStream endless(std::string(1 << 20, 'x'));
    cBrelCompositeInputStream stream(endless);
    EXPECT_EQ(errorOf([&] { stream.GetSize(); }), kBadLayers);
    // Eight letters could still be a legal string; the ninth settles it, and the rest of the
    // 1048576 bytes stays unread.
    EXPECT_LE(endless.fBytesRead, 9);

    // Eager checks still fail at the first operation, lazy ones at the last byte.
    const struct {
        const char* layers;
        bool failsAtOpening;
    } kCorrupt[] = {{"C", true}, {"CC", true}, {"Cc", true}, {"cC", true}, {"xC", true}, {"Cx", true}, {"c", false}, {"xc", false}};
    for (const auto& c : kCorrupt) {
        SCOPED_TRACE(c.layers);
        cCountingStream input(MarzelTest::encodeLayered(c.layers, content, true));
        cBrelCompositeInputStream corrupt(input);
        // One C is enough to fail here, whether it stands before or behind a c or an x. With lazy
        // sums alone GetSize passes, as no data has been delivered yet.
        EXPECT_EQ(errorOf([&] { corrupt.GetSize(); }), c.failsAtOpening ? "CRC error (data is corrupt)" : "(no error)");
    }
}

TEST(BrelReader, FailedSeeksLeaveEveryLayerKindWhereItWas) {
    const std::string content = letters(104);
    std::vector<cBrelTestEntry> entries;
    for (const char* layers : {"", "C", "c", "x", "Cx", "xC", "cx", "xx"}) entries.push_back({std::string("e") + layers, layers, content});
    cPackage package(writeBrelPackage(entries));
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.layers);
        auto stream = package.catalog().OpenFile(package.catalog().FindEntry(ConvertToWideStringFromUTF8(entry.name.c_str())));
        std::string piece(3, '\0');
        stream->Seek(PemFiles::Int64(int64_t{8}));
        // The size is 104, so 105 is the nearest position refused. The two extremes would overflow
        // in a check that did arithmetic on them carelessly.
        for (const int64_t bad : {int64_t{150}, int64_t{105}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
            SCOPED_TRACE(bad);
            EXPECT_EQ(errorOf([&] { stream->Seek(PemFiles::Int64(bad)); }), kSeekError);
        }
        // After five refused seeks the stream must still be at 8, where I, J and K stand.
        stream->Read(3, bytes(piece));
        EXPECT_EQ(piece, "IJK");
        stream->Seek(PemFiles::Int64(int64_t{104}));  // the end is reachable
        EXPECT_EQ(errorOf([&] { stream->Seek(PemFiles::Int64(int64_t{-1})); }), kSeekError);
        stream->Seek(PemFiles::Int64(int64_t{20}));
        stream->Read(3, bytes(piece));
        EXPECT_EQ(piece, "UVW");
    }
}

TEST(BrelReader, EntryRegionsLieInsideTheirPackage) {
    const auto withRegion = [](std::optional<int64_t> iOffset, std::optional<int64_t> iSize) {
        cBrelTestEntry entry{"e", "", "content"};
        entry.offsetOverride = iOffset;
        entry.sizeOverride = iSize;
        return writeBrelPackage({{"before", "", "x"}, entry});
    };
    // Measured on the untouched package. The cases rely on an override changing a stored number
    // and not the package's length.
    const int64_t packageSize = static_cast<int64_t>(withRegion(std::nullopt, std::nullopt).size());
    const struct {
        const char* what;
        // Four bytes from packageSize - 3 end one byte outside and are refused; 0 bytes at
        // packageSize end exactly at the end and pass. INT64_MAX plus 2 does not fit 64 bits, so a
        // plain comparison of offset + size would not do.
        std::optional<int64_t> offset, size;
        const char* error;
    } kCases[] = {
        {"as written", std::nullopt, std::nullopt, "(no error)"},
        {"2 GiB", std::nullopt, int64_t{1} << 31, kBadRegion},
        {"past the end", packageSize - 3, 4, kBadRegion},
        {"empty at the end", packageSize, 0, "(no error)"},
        {"beyond the end", packageSize + 1, 0, kBadRegion},
        {"negative offset", -1, 2, kBadRegion},
        {"negative size", 4, -1, kBadRegion},
        {"end overflows", INT64_MAX, 2, kBadRegion},
        {"whole package", 0, packageSize, "(no error)"},  // a file entry may read anything inside
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Regions are checked when the catalog opens, so one bad entry refuses the whole package,
        // the good entry "before" included.
        EXPECT_EQ(errorOf([&] { cPackage(withRegion(c.offset, c.size)).catalog(); }), c.error);
    }
}

TEST(BrelReader, NestedPackagesLieStrictlyInsideTheirParent) {
    cPackage selfCovering(MarzelTest::writeSelfCoveringPackage(5));
    ASSERT_EQ(selfCovering.catalog().GetEntryCount(), 5);
    // The package opens and lists its entries; the refusal comes on entering one. Otherwise a
    // package that covers itself could be entered again and again without end.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf([&] { selfCovering.catalog().OpenCatalog(i); }), kNestedOutside);

    // A nested package over its parent's magic number or table of contents.
    const std::string inner = writeBrelPackage({{"i.txt", "", "i"}});
    cBrelTestEntry overMagic{"overMagic"}, overTable{"overTable"}, honest{"honest"};
    honest.isPackage = overMagic.isPackage = overTable.isPackage = true;
    honest.rawRegion = inner;  // at offset 4
    overMagic.offsetOverride = 0;
    // From offset 0 this takes in the parent's 4-byte magic number and the honest package behind
    // it.
    overMagic.sizeOverride = static_cast<int64_t>(inner.size()) + 4;
    overTable.offsetOverride = 4;
    // Written once just to be measured, since overTable's size depends on the total. Its region
    // then runs from 4 to packageSize - 4 and takes in the table of contents.
    const int64_t packageSize = static_cast<int64_t>(writeBrelPackage({honest, overMagic, overTable}).size());
    overTable.sizeOverride = packageSize - 8;
    cPackage package(writeBrelPackage({honest, overMagic, overTable}));
    auto& catalog = package.catalog();
    EXPECT_EQ(errorOf([&] { catalog.OpenCatalog(catalog.FindEntry(L"overMagic")); }), kNestedOutside);
    EXPECT_EQ(errorOf([&] { catalog.OpenCatalog(catalog.FindEntry(L"overTable")); }), kNestedOutside);
    EXPECT_EQ(catalog.OpenCatalog(catalog.FindEntry(L"honest"))->GetEntryCount(), 1);

    // Overlapping nested packages are allowed: each is strictly inside the one that holds it.
    cPackage fanOut(MarzelTest::writeFanOutPackage(3, 3));
    for (int i = 0; i < 3; ++i) {
        auto nested = fanOut.catalog().OpenCatalog(i);
        ASSERT_EQ(nested->GetEntryCount(), 3);
        EXPECT_EQ(nested->OpenCatalog(2)->GetEntryCount(), 1);
    }
}

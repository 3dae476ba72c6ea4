// Resource catalogs and streams over folders, package files and nested packages: lookups,
// names, locations, whole reads, failures and the keep-alive chain.
#include "TestErrors.h"
#include "TraceCapture.h"
#include "BrelTestWriter.h"
#include "LogUtils.h"
#include "MarzelResourceCatalogs.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using MarzelTest::cTraceCapture;

using MarzelTest::cBrelTestEntry;
using MarzelTest::writeBrelPackage;
using MarzelTest::writeTextFile;

using MarzelTest::errorOf;

namespace {

// FindEntry gets only a pointer and no length, so the closing zero pushed here is what ends the
// name. Each wchar_t becomes one unit.
std::vector<unsigned int> units(const std::wstring& iText) {
    std::vector<unsigned int> result(iText.begin(), iText.end());
    result.push_back(0);
    return result;
}

// Reads the name back through the fixed-size buffer of GetEntryName. The loop has no bound of its
// own: it depends on the catalog ending the name with a zero, even one that had to be cut.
std::string nameOf(iTQResourceCatalog& iCatalog, int iEntry) {
    unsigned int name[kResourceEntryNameUnits];
    iCatalog.GetEntryName(iEntry, name);
    std::wstring wide;
    for (unsigned int* unit = name; *unit; ++unit) wide.push_back(static_cast<wchar_t>(*unit));
    return ConvertToUTF8(wide);
}

// The vector from units() is a temporary that lives until the end of the full expression, so its
// pointer stays valid during the call but must not be kept. A name without an entry gives -1.
int find(iTQResourceCatalog& iCatalog, const std::string& iName) {
    return iCatalog.FindEntry(units(ConvertToWideStringFromUTF8(iName.c_str())).data());
}

// The start values combine to a negative location, so a call that wrote nothing could not pass for
// a real one. Path size 0 with a null buffer asks for the position alone.
int64_t locationOf(iTQResourceCatalog& iCatalog, int iEntry) {
    int high = -1;
    unsigned int low = 0;
    iCatalog.GetEntryLocation(iEntry, &high, &low, 0, nullptr);
    return PemFiles::Int64(high, low).value();
}

std::unique_ptr<iTQResourceCatalog> folderCatalog(const std::filesystem::path& iFolder) {
    return std::make_unique<cTQExternalResourceCatalog>(
        PemFiles::Path(ConvertToWideStringFromUTF8((iFolder.string() + "/").c_str())));
}

std::string readAll(iTQResourceInputStream& iStream) { return ReadEntireResourceStreamAsString(&iStream); }

} // namespace

TEST(ResourceCatalogs, FolderEntriesLookupsAndCatalogKinds) {
    MarzelTest::cScratchFolder folder("catalogs");
    writeTextFile(folder.path() / "A.png", "upper");
    writeTextFile(folder.path() / "a.png", "lower");
    writeTextFile(folder.path() / "Sounds.BREL", writeBrelPackage({{"kick.wav", "C", "boom"}}));
    writeTextFile(folder.path() / "Images" / "logo.png", "logo");
    writeTextFile(folder.path() / ".hidden", "");

    auto catalog = folderCatalog(folder.path());
    // The two pictures, the package, the Images folder and the hidden file. The logo inside Images
    // is not counted, as a catalog lists one level.
    ASSERT_EQ(catalog->GetEntryCount(), 5);
    // Lookup ignores case, so both spellings land on the same entry although the folder holds two
    // distinct files.
    const int upper = find(*catalog, "A.png"), lower = find(*catalog, "a.png");
    EXPECT_EQ(upper, lower);
    int last = -1;
    // A folder listing has no fixed order, so the expected index is worked out from the catalog
    // itself: the higher index of the two overwrites the lower. For the same reason the content
    // expected below depends on which name that entry carries.
    for (int i = 0; i < catalog->GetEntryCount(); ++i)
        if (nameOf(*catalog, i) == "A.png" || nameOf(*catalog, i) == "a.png") last = i;
    EXPECT_EQ(lower, last);  // the one listed later
    EXPECT_EQ(find(*catalog, "missing.png"), -1);
    EXPECT_EQ(readAll(*catalog->OpenFile(lower)), nameOf(*catalog, lower) == "a.png" ? "lower" : "upper");

    const int sounds = find(*catalog, "sounds.brel"), images = find(*catalog, "IMAGES");
    ASSERT_GE(sounds, 0);
    ASSERT_GE(images, 0);
    EXPECT_TRUE(catalog->IsCatalog(sounds));
    EXPECT_TRUE(catalog->IsCatalog(images));
    EXPECT_FALSE(catalog->IsCatalog(upper));
    auto package = catalog->OpenCatalog(sounds);
    auto subFolder = catalog->OpenCatalog(images);
    ASSERT_TRUE(package && subFolder);
    // Both kinds come back as the same interface; the casts tell a package reader from a folder
    // reader.
    EXPECT_NE(dynamic_cast<cTQBrelResourceCatalog*>(package.get()), nullptr);
    EXPECT_NE(dynamic_cast<cTQExternalResourceCatalog*>(subFolder.get()), nullptr);
    EXPECT_EQ(readAll(*package->OpenFile(find(*package, "KICK.WAV"))), "boom");
    EXPECT_EQ(readAll(*subFolder->OpenFile(find(*subFolder, "logo.png"))), "logo");

    // A loose file's location is its path at position 0.
    unsigned int path[1024];
    // Both halves start out wrong, so the zero expected below has to be written by the call.
    int high = -1;
    unsigned int low = 9;
    // Passing 1023 for an array of 1024 leaves one unit spare for the zero that the loop below
    // stops at.
    catalog->GetEntryLocation(images, &high, &low, 1023, path);
    EXPECT_EQ(PemFiles::Int64(high, low).value(), 0);
    std::wstring wide;
    for (unsigned int* unit = path; *unit; ++unit) wide.push_back(static_cast<wchar_t>(*unit));
    // rfind with position 0 can match only at the very start, which makes this a "begins with"
    // test.
    EXPECT_EQ(ConvertToUTF8(wide).rfind(folder.str(), 0), 0u);
    EXPECT_NE(ConvertToUTF8(wide).find("Images"), std::string::npos);
}

TEST(ResourceCatalogs, FailuresGiveNullOrTheSystemsErrors) {
    MarzelTest::cScratchFolder folder("catalogs");
    writeTextFile(folder.path() / "broken.brel", "this is no package at all");
    writeTextFile(folder.path() / "gone.txt", "soon gone");
    // Held by a shared_ptr because the file spec further down shares ownership of its catalog.
    auto catalog = std::shared_ptr<iTQResourceCatalog>(folderCatalog(folder.path()));

    const int broken = find(*catalog, "broken.brel");
    // The entry counts as a catalog although its content is no package: the content is not checked
    // until OpenCatalog, which then gives null and leaves the reason in the trace.
    EXPECT_TRUE(catalog->IsCatalog(broken));
    {
        cTraceCapture trace;
        EXPECT_EQ(catalog->OpenCatalog(broken), nullptr);
        EXPECT_TRUE(trace.saw("Exception: Invalid format (not Brel file)"));
    }

    // The index must be looked up before the file is removed. The catalog goes on listing the
    // entry, so the calls below run with a valid index whose file no longer exists.
    const int gone = find(*catalog, "gone.txt");
    std::filesystem::remove(folder.path() / "gone.txt");
    EXPECT_EQ(catalog->OpenFile(gone), nullptr);
    // Both layers meet the same missing file: the catalog's OpenFile returns null, while the
    // spec's OpenFile throws and puts the entry's name into the message. The name is still
    // available because it comes from the listing and not from the disk.
    const cTQResourceFileSpec spec(catalog, gone);
    EXPECT_TRUE(spec.IsDefined());
    EXPECT_EQ(ConvertToUTF8(spec.GetName()), "gone.txt");
    EXPECT_EQ(errorOf([&] { spec.OpenFile(); }), "Could not open file (gone.txt)");
    EXPECT_FALSE(cTQResourceFileSpec().IsDefined());
    EXPECT_EQ(cTQResourceFileSpec().GetEntry(), -1);
    // Unlike the name, the time cannot be had once the file is gone, and asking for it throws. The
    // wording comes from the system, so the test checks just that there is an error.
    EXPECT_NE(errorOf([&] { catalog->GetEntryTime(gone); }), "(no error)");

    EXPECT_NE(errorOf([&] { OpenFile(ConvertToWideStringFromUTF8((folder.str() + "/none").c_str())); }), "(no error)");
}

TEST(ResourceCatalogs, DomainCatalogIsListedAfreshAndMissingFolderIsEmpty) {
    MarzelTest::cRerootedUser user;
    auto io = createIOResourceInstance();
    const auto root = user / "resources";
    io->setPath("user", ConvertToWideStringFromUTF8((root.string() + "/").c_str()));
    {
        cTraceCapture trace;
        // The domain has a path but its folder does not exist yet. That gives null and a trace
        // line, not an exception.
        EXPECT_EQ(openResourceCatalog(io.get(), "user"), nullptr);
        EXPECT_TRUE(trace.saw("openResourceCatalogI: user"));
    }
    writeTextFile(root / "one.txt", "1");
    auto first = openResourceCatalog(io.get(), "user");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetEntryCount(), 1);
    writeTextFile(root / "two.txt", "2");
    EXPECT_EQ(first->GetEntryCount(), 1);  // a snapshot
    cTraceCapture trace;
    // The second opening reads the folder again and sees both files, while the catalog opened
    // earlier keeps its count of 1.
    EXPECT_EQ(openResourceCatalog(io.get(), "user")->GetEntryCount(), 2);
    EXPECT_TRUE(trace.saw("openResourceCatalog: user 0"));
}

TEST(ResourceCatalogs, PackageNamesTimesAndLocations) {
    MarzelTest::cScratchFolder folder("catalogs");
    const std::string longName(600, 'n');
    cBrelTestEntry timed{"timed", "", "t"};
    // The seconds sit above 16 low bits, and 2082844800 is their count at 1970: shifting back
    // gives 2082845800, less 2082844800 leaves the 1000 expected below. The cast comes before the
    // shift because the result needs more than 32 bits.
    timed.modificationTime = (uint64_t(2082844800) + 1000) << 16;  // 1000 s after 1970
    cBrelTestEntry inner{"inner", "", "INNER-CONTENT"};
    cBrelTestEntry middleFile{"middleFile", "", "MIDDLE-CONTENT"};
    cBrelTestEntry innerPackage{"innerPackage"};
    innerPackage.isPackage = true;
    innerPackage.children = {inner};
    cBrelTestEntry middle{"middle"};
    middle.isPackage = true;
    // The padding entries here and in the outer package move the later content away from the
    // start, so an offset left out or added twice would change the locations checked below.
    middle.children = {middleFile, {"pad", "", std::string(77, 'p')}, innerPackage};
    const std::string bytes = writeBrelPackage({{longName, "", "x"}, timed, {"pad", "", std::string(33, 'q')}, middle});
    writeTextFile(folder.path() / "p.brel", bytes);

    // The folder holds a single file, so the package is entry 0.
    auto package = folderCatalog(folder.path())->OpenCatalog(0);
    ASSERT_NE(package, nullptr);
    const int longEntry = find(*package, longName);
    ASSERT_GE(longEntry, 0);
    unsigned int name[kResourceEntryNameUnits + 8];
    // The buffer is longer than the catalog's limit and filled with a marker, so a write past the
    // limit would show. The 600-character name is cut to 511 units, a zero follows at index 511,
    // and index 512 keeps the marker.
    std::fill(std::begin(name), std::end(name), 0xFFFFFFFFu);
    package->GetEntryName(longEntry, name);
    EXPECT_EQ(name[510], static_cast<unsigned int>('n'));
    EXPECT_EQ(name[511], 0u);
    EXPECT_EQ(name[512], 0xFFFFFFFFu);
    EXPECT_EQ(package->GetEntryTime(find(*package, "timed")), 1000);

    const int middleEntry = find(*package, "middle");
    EXPECT_TRUE(package->IsCatalog(middleEntry));
    EXPECT_FALSE(package->IsCatalog(longEntry));
    const int64_t middleOffset = locationOf(*package, middleEntry);
    // The location of a nested package is where its own first bytes lie in the outer file. None of
    // the four bytes is zero, so compare sees the whole literal.
    EXPECT_EQ(bytes.compare(static_cast<size_t>(middleOffset), 4, "\xF7\xE3\x2C\x19"), 0);
    auto middleCatalog = package->OpenCatalog(middleEntry);
    ASSERT_NE(middleCatalog, nullptr);
    // Nested once: the nested package's offset in the file plus the entry's offset.
    EXPECT_EQ(locationOf(*middleCatalog, find(*middleCatalog, "middleFile")),
              static_cast<int64_t>(bytes.find("MIDDLE-CONTENT")) - 1);
    // Nested twice: the inner package's offset within the middle one plus the entry's.
    auto innerCatalog = middleCatalog->OpenCatalog(find(*middleCatalog, "innerPackage"));
    ASSERT_NE(innerCatalog, nullptr);
    // One is taken off because the stored bytes begin with the layer string, here just its zero
    // byte. The result counts from the middle package, not from the file: with the middle at 1000
    // and the content found at 1501, it would be 500.
    EXPECT_EQ(locationOf(*innerCatalog, 0), static_cast<int64_t>(bytes.find("INNER-CONTENT")) - 1 - middleOffset);
    EXPECT_EQ(readAll(*innerCatalog->OpenFile(0)), "INNER-CONTENT");
    // Asking for the wrong kind of entry, or for an index out of range, gives null and does not
    // throw.
    EXPECT_EQ(package->OpenCatalog(longEntry), nullptr);  // no package inside
    EXPECT_EQ(package->OpenFile(999), nullptr);
}

TEST(ResourceCatalogs, StreamsKeepTheirFilesAlive) {
    MarzelTest::cScratchFolder folder("catalogs");
    cBrelTestEntry nested{"nested"};
    nested.isPackage = true;
    nested.children = {{"deep.txt", "cx", "deep content"}};
    writeTextFile(folder.path() / "p.brel", writeBrelPackage({{"top.txt", "C", "top content"}, nested}));

    // Declared outside the block so that the streams outlive every catalog they came from.
    std::unique_ptr<iTQResourceInputStream> top, deep;
    {
        auto package = folderCatalog(folder.path())->OpenCatalog(0);
        ASSERT_NE(package, nullptr);
        top = package->OpenFile(find(*package, "top.txt"));
        // The nested catalog is a temporary that is gone after this statement, and the outer
        // package follows at the end of the block. The stream itself has to hold on to whatever it
        // reads from.
        deep = package->OpenCatalog(find(*package, "nested"))->OpenFile(0);
    }
    ASSERT_TRUE(top && deep);
    EXPECT_EQ(readAll(*top), "top content");
    EXPECT_EQ(readAll(*deep), "deep content");

    // A spec keeps its catalog, and the catalog its package file.
    cTQResourceFileSpec spec;
    {
        pTQResourceCatalog package(folderCatalog(folder.path())->OpenCatalog(0));
        // When the block ends, the local pointer is released and the spec is the one holder left.
        // A spec that did not share ownership would open its file through a dead catalog.
        spec = cTQResourceFileSpec(package, find(*package, "top.txt"));
    }
    EXPECT_EQ(readAll(*spec.OpenFile()), "top content");
}

TEST(ResourceCatalogs, WholeReadsAndSizes) {
    MarzelTest::cScratchFolder folder("catalogs");
    writeTextFile(folder.path() / "empty", "");
    // The explicit length keeps the zero byte from ending the text. The literal is split because
    // "\056" in one piece would be read as a single octal escape.
    writeTextFile(folder.path() / "ten", std::string("0123\0" "56789", 10));
    const auto pathOf = [&](const char* iName) { return ConvertToWideStringFromUTF8((folder.str() + "/" + iName).c_str()); };

    auto empty = OpenFile(pathOf("empty"));
    std::vector<unsigned char> data{1, 2, 3};
    // The three old bytes must go: a whole read replaces the vector's content even when there is
    // nothing to read.
    ReadEntireResourceStream(empty.get(), data);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(ReadEntireResourceStreamAsString(empty.get()), "");

    auto ten = OpenFile(pathOf("ten"));
    EXPECT_EQ(ten->GetSize(), 10);
    // Starts with a vector that is empty, too short and too long; each time it must end with
    // exactly 10 bytes. The same stream serves all the passes, so a whole read does not depend on
    // where the previous one stopped.
    for (size_t before : {0, 3, 50}) {
        data.assign(before, 0xAB);
        ReadEntireResourceStream(ten.get(), data);
        EXPECT_EQ(std::string(data.begin(), data.end()), std::string("0123\0" "56789", 10));
    }
    EXPECT_EQ(ReadEntireResourceStreamAsString(ten.get()), std::string("0123\0" "56789", 10));
    unsigned char two[2];
    // The zero byte takes index 4, so index 7 holds '7'.
    ten->ReadRandom(7, 2, two);
    EXPECT_EQ(two[0], '7');
    // One past the size of 10 is refused.
    EXPECT_NE(errorOf([&] { ten->Seek(11); }), "(no error)");

    // A sparse file of 3 GiB: its size does not fit an int, and the whole read says so
    // instead of giving an empty result.
    {
        std::ofstream create(folder.path() / "huge");
    }
    std::filesystem::resize_file(folder.path() / "huge", uint64_t(3) << 30);
    auto huge = OpenFile(pathOf("huge"));
    // 3 GiB is 3221225472, above the int limit of 2147483647, and GetSize then answers 0, just as
    // for an empty file. Code that must tell the two apart has to ask GetFullSize.
    EXPECT_EQ(huge->GetSize(), 0);
    EXPECT_EQ(huge->GetFullSize(), int64_t(3) << 30);
    EXPECT_EQ(errorOf([&] { ReadEntireResourceStream(huge.get(), data); }), "Resource too large to read whole");
    EXPECT_EQ(errorOf([&] { ReadEntireResourceStreamAsString(huge.get()); }), "Resource too large to read whole");
}

TEST(ResourceCatalogs, LayeredEntriesRefuseRandomAccessAndReportTheirLocation) {
    MarzelTest::cScratchFolder folder("catalogs");
    const std::string bytes = writeBrelPackage({{"plain", "", "PLAIN-BYTES"}, {"checked", "C", "checked"}});
    writeTextFile(folder.path() / "p.brel", bytes);
    auto package = folderCatalog(folder.path())->OpenCatalog(0);
    ASSERT_NE(package, nullptr);

    auto checked = package->OpenFile(find(*package, "checked"));
    unsigned char byte;
    // An entry stored with a layer can't be read from an arbitrary position, so the call throws.
    // The entry with an empty layer string allows it, as the next reads show.
    EXPECT_EQ(errorOf([&] { checked->ReadRandom(0, 1, &byte); }), "Random access not support by stream");

    auto plain = package->OpenFile(find(*package, "plain"));
    plain->ReadRandom(6, 1, &byte);
    EXPECT_EQ(byte, 'B');
    // The seek makes the reported position depend on the stream: 2 for the seek plus 1 for the
    // zero byte gives the 3 expected at the end. The path, in contrast, names the package file and
    // not the entry.
    plain->Seek(2);
    int high = -1;
    unsigned int low = 0;
    unsigned int path[1024];
    plain->GetLocation(&high, &low, 1023, path);
    std::wstring wide;
    for (unsigned int* unit = path; *unit; ++unit) wide.push_back(static_cast<wchar_t>(*unit));
    EXPECT_EQ(ConvertToUTF8(wide), folder.str() + "/p.brel");
    // Within the entry's stored bytes, the (empty) layer string and its zero byte included.
    EXPECT_EQ(PemFiles::Int64(high, low).value(), 3);
}

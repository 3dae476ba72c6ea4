// Resource access through the globals: flat names found anywhere in a domain's folders and
// packages, reads, misses and their trace, sizes, times and hashes of flat names and package
// entries, file lists, locks by the name as passed, rescans, and the sample store's scans.
#include "BrelTestWriter.h"
#include "GlobalsTestTree.h"
#include "MarzelGlobalsInternal.h"
#include "TestErrors.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <atomic>

namespace fs = std::filesystem;
using MarzelTest::errorOf;
using MarzelTest::writeTextFile;

namespace {

// From 1904 to 1970 there are 66 years with 17 leap days: 24107 days of 86400 seconds.
constexpr uint64_t kSecondsFrom1904To1970 = 2082844800;

class GlobalsFlatIndex : public ::testing::Test {
protected:
    // Writes the tree before the globals exist, so that their first scan finds it. Several names
    // compete on purpose: Same.png lies in two folders, and a.png is both a loose file and a
    // package entry with different contents.
    void SetUp() override {
        const fs::path app = fTree.app();
        writeTextFile(app / "Top.txt", "top");
        writeTextFile(app / "a.md", "md");
        writeTextFile(app / "three.txt", "abc");
        // The length is given because a string made from the literal alone would end at the zero
        // byte.
        writeTextFile(app / "zero.bin", std::string("a\0b", 3));
        writeTextFile(app / "boot.lua", "--");
        writeTextFile(app / "X.LUA", "--");
        writeTextFile(app / "notes.TXT", "n");
        writeTextFile(app / "odd%2fname.txt", "odd");
        writeTextFile(app / "docs/help.txt", "help");
        writeTextFile(app / "skins/dark/Knob.png", "dark knob");
        writeTextFile(app / "a/Same.png", "a");
        writeTextFile(app / "b/Same.png", "b");
        writeTextFile(app / "z/a.png", "loose");
        MarzelTest::cBrelTestEntry packaged{"a.png", "C", "packaged"};
        // Package times count 65536ths of a second from 1904, hence the added seconds and the
        // shift by 16. The cast comes first so that the shift is done in 64 bits.
        packaged.modificationTime = (uint64_t(MarzelTest::kSampleStartTime) + kSecondsFrom1904To1970) << 16;
        writeTextFile(app / "sounds/kit.brel", MarzelTest::writeBrelPackage({packaged, {"abc.bin", "", "abc"}}));
        writeTextFile(fTree.user() / "Settings/u.txt", "user");
    }

    // Made at the first call, which is also when the tree is scanned. A test that wants a file in
    // the flat index writes it before that call or rescans afterwards.
    iMarzelGlobals& globals() {
        if (!fGlobals) fGlobals = getMarzelGlobals();
        return *fGlobals;
    }
    // A missing resource throws here, so call it just where content is expected.
    std::string text(const char* iDomain, const char* iPath, bool iFlat) {
        std::string result;
        return globals().getTextResource(iDomain, iPath, iFlat, result, false);
    }

    MarzelTest::cGlobalsTree fTree;
    pMarzelGlobals fGlobals;
};

} // namespace

TEST_F(GlobalsFlatIndex, AddressesResolveThroughTheIndex) {
    const struct {
        const char* domain;
        const char* path;
        bool flat;
        const char* content;  // null: missing
    } kCases[] = {
        {"app", "Knob.png", true, "dark knob"},
        {"app", "skins/dark/Knob.png", false, "dark knob"},
        {"app", "Knob.png", false, nullptr},  // a non-flat name looks only where it says
        {"app", "knob.png", true, nullptr},   // names compare byte-wise
        {"app", "Same.png", true, "b"},       // the folder that sorts last wins
        {"app", "a.png", true, "packaged"},   // a package entry beats a loose z/a.png
        {"app", "z/a.png", false, "loose"},
        {"app", "kit.brel", true, nullptr},   // the package file itself is not indexed
        {"app", "a.md", true, "md"},
        {"app", "Top.txt", true, "top"},
        {"app", "Top.txt", false, "top"},
        {"user", "u.txt", true, "user"},
        {"user", "Knob.png", true, nullptr},  // each domain has its own names
        {"app", "u.txt", true, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.domain) + ":" + c.path + (c.flat ? " flat" : " non-flat"));
        // The three ways to ask must agree. For a missing name resourceExists gives false and
        // openResource null, while reading the text would throw and is therefore left out.
        EXPECT_EQ(globals().resourceExists(c.domain, c.path, c.flat), c.content != nullptr);
        const pResourceInputStream stream = globals().openResource(c.domain, c.path, c.flat);
        EXPECT_EQ(stream != nullptr, c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(text(c.domain, c.path, c.flat), c.content);
        }
    }

    const fs::path app = fTree.app();
    // A flat name gets the folder where it was found, and a package counts as a folder, as with
    // abc.bin. A non-flat path is joined to the domain's folder whether or not the file exists,
    // and an unknown flat name is treated the same way.
    EXPECT_EQ(globals().getFullPath("app", "Knob.png", true), (app / "skins/dark/Knob.png").string());
    EXPECT_EQ(globals().getFullPath("app", "Knob.png", false), (app / "Knob.png").string());
    EXPECT_EQ(globals().getFullPath("app", "abc.bin", true), (app / "sounds/kit.brel/abc.bin").string());
    // The folder is the last one found, even where a package entry is what opens.
    EXPECT_EQ(globals().getFullPath("app", "a.png", true), (app / "z/a.png").string());
    EXPECT_EQ(globals().getFullPath("app", "Missing.png", true), (app / "Missing.png").string());
}

TEST_F(GlobalsFlatIndex, RawAndTextReadsAndTheirMisses) {
    std::vector<uint8_t> raw;
    // The raw read adds a zero behind the three bytes of the file, so the buffer holds four.
    EXPECT_EQ(globals().getRawResource("app", "three.txt", true, raw, false), (std::vector<uint8_t>{'a', 'b', 'c', 0}));
    EXPECT_EQ(text("app", "three.txt", true), "abc");
    EXPECT_EQ(text("app", "zero.bin", true), std::string("a\0b", 3));
    EXPECT_EQ(text("app", "a.png", true), "packaged");

    const struct {
        const char* path;
        bool flat;
        const char* error;
    } kMisses[] = {
        {"Knob2.png", true, "no such file app,Knob2.png (note CASE SENSITIVE!)"},
        {"knob.png", true, "no such file app,knob.png (note CASE SENSITIVE!)"},
        {"Knob.png", false, "no such file app,Knob.png (note CASE SENSITIVE!)"},
    };
    for (const auto& c : kMisses) {
        SCOPED_TRACE(c.path);
        // Filled beforehand to show that a miss throws without clearing or changing the caller's
        // buffer.
        std::vector<uint8_t> kept = {'k'};
        std::string keptText = "kept";
        EXPECT_EQ(errorOf([&] { globals().getRawResource("app", c.path, c.flat, kept, false); }), c.error);
        EXPECT_EQ(errorOf([&] { globals().getTextResource("app", c.path, c.flat, keptText, false); }), c.error);
        EXPECT_EQ(errorOf([&] { globals().getResourceHash("app", c.path, c.flat); }), c.error);
        EXPECT_EQ(kept, std::vector<uint8_t>{'k'});
        EXPECT_EQ(keptText, "kept");
    }
}

TEST_F(GlobalsFlatIndex, OnlyOpeningTracesAMissingResource) {
    // Made before the capture starts, so that the traces of the scan stay out of it.
    globals();
    MarzelTest::cTraceCapture capture;
    EXPECT_FALSE(globals().resourceExists("app", "Missing.png", true));
    EXPECT_FALSE(capture.saw("Resource missing"));
    EXPECT_TRUE(capture.saw("RESOURCETRACE: virtual bool cMarzelGlobals::resourceExists(const char *, const char *, "
                            "bool)(app, Missing.png, flat)"));
    EXPECT_FALSE(globals().openResource("app", "Missing.png", true));
    // The count of 1 belongs to openResource; resourceExists asked for the same name above and
    // added none.
    EXPECT_EQ(capture.count("getResourceSpec() Resource missing Fapp:Missing.png"), 1);
}

TEST_F(GlobalsFlatIndex, KeysAndPathsHoldingPercentAreTracedAsTheyAre) {
    // Starts before the globals are made, as the scan's own traces are wanted here. Used as a
    // printf format, "%2f" would be taken for a number to print and the key would come out
    // garbled.
    MarzelTest::cTraceCapture capture;
    globals();  // the scans trace every key
    EXPECT_TRUE(capture.saw("Fapp:odd%2fname.txt"));
    EXPECT_TRUE(capture.saw("Fuser:u.txt"));
    EXPECT_EQ(text("app", "odd%2fname.txt", true), "odd");
    EXPECT_TRUE(capture.saw("(app, odd%2fname.txt, flat)"));
}

TEST_F(GlobalsFlatIndex, SizesTimesAndHashesOfFlatNamesAndPackageEntries) {
    writeTextFile(fTree.app() / "huge/huge.bin", "");
    // Done before the first call of globals(), so the scan sees the file. The cast matters: 3 <<
    // 30 does not fit a 32-bit int.
    ASSERT_EQ(::truncate((fTree.app() / "huge/huge.bin").c_str(), int64_t(3) << 30), 0);  // sparse
    ::timeval times[2] = {{MarzelTest::kSampleStartTime, 0}, {MarzelTest::kSampleStartTime, 0}};
    ASSERT_EQ(::utimes((fTree.app() / "skins/dark/Knob.png").c_str(), times), 0);

    EXPECT_EQ(globals().getResourceSize("app", "Knob.png", true), 9);
    EXPECT_EQ(globals().getResourceSize("app", "skins/dark/Knob.png", false), 9);
    // "packaged" has 8 bytes; the loose z/a.png would give 5.
    EXPECT_EQ(globals().getResourceSize("app", "a.png", true), 8);  // the entry's own size
    EXPECT_EQ(globals().getResourceModifiedTime("app", "Knob.png", true), "2017-05-11 - 14-03-22");
    EXPECT_EQ(globals().getResourceModifiedTime("app", "a.png", true), "2017-05-11 - 14-03-22");  // catalog time
    EXPECT_NE(errorOf([&] { globals().getResourceSize("app", "Knob.png", false); }), "(no error)");

    const struct {
        const char* path;
        const char* md5;
    } kHashes[] = {
        {"three.txt", "900150983cd24fb0d6963f7d28e17f72"},  // the digest of "abc" in RFC 1321
        {"abc.bin", "900150983cd24fb0d6963f7d28e17f72"},    // the same bytes inside a package
        {"a.png", "97fb77134e3b38bab0edb15ac502d652"},      // through the entry's checksum layer
    };
    for (const auto& c : kHashes) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(globals().getResourceHash("app", c.path, true), c.md5);
    }
    // The size of 3221225472 bytes is reported in full, though the hash below refuses the same
    // file.
    EXPECT_EQ(globals().getResourceSize("app", "huge.bin", true), int64_t(3) << 30);
    EXPECT_EQ(errorOf([&] { globals().getResourceHash("app", "huge.bin", true); }),
              "getResourceHash() resource too large (2 GiB or more): app:huge.bin");
    writeTextFile(fTree.app() / "empty.txt", "");
    // Asked for by its path: the file was written after the scan, so the flat index does not know
    // it.
    EXPECT_EQ(globals().getResourceHash("app", "empty.txt", false), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(GlobalsFlatIndex, FileListsByExtensionAppendInScanOrder) {
    std::vector<std::string> bare = {"kept"};
    // The result follows the order of the extensions, lua before txt, and within one the order of
    // the scan: files at the top by byte value, so X comes before b, then those in folders.
    // Extensions match in any case, and what the list held stays in front.
    globals().getFlatFileList("app", "lua;txt", true, false, false, bare);
    EXPECT_EQ(bare, (std::vector<std::string>{"kept", "X.LUA", "boot.lua", "Top.txt", "notes.TXT", "odd%2fname.txt",
                                              "three.txt", "help.txt"}));
    std::vector<std::string> paths;
    globals().getFlatFileList("app", "png", false, false, false, paths);
    // The package takes its place among the folders, and both a.png are listed although a flat
    // name opens just one.
    EXPECT_EQ(paths, (std::vector<std::string>{"a/Same.png", "b/Same.png", "skins/dark/Knob.png", "sounds/kit.brel/a.png",
                                               "z/a.png"}));
}

TEST_F(GlobalsFlatIndex, LockResourceLocksTheNameAsPassed) {
    pResourceLock lock = globals().lockResource("app", "Knob.png", true);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(globals().isResourceLocked("app", "Knob.png", true));
    // The lock belongs to the domain and name as written. The full path of the same file is
    // another lock and still free, so callers exclude each other just when they use the same name.
    EXPECT_FALSE(cResourceLock(getResourceLockName("app", "Knob.png").c_str()).isTaken());
    EXPECT_TRUE(cResourceLock(getResourceLockName("app", "skins/dark/Knob.png").c_str()).isTaken());
    lock.reset();
    EXPECT_FALSE(globals().isResourceLocked("app", "Knob.png", true));
}

TEST_F(GlobalsFlatIndex, SavingAndRemovingFollowTheFlatName) {
    globals().saveTextResource("app", "Knob.png", true, "saved", false);
    EXPECT_EQ(MarzelTest::readTextFile(fTree.app() / "skins/dark/Knob.png"), "saved");
    globals().saveTextResource("app", "Knob.png", true, "+", true);
    const char raw[] = {'r', 0, 'w'};
    globals().saveRawResource("user", "Settings/raw.bin", false, raw, 3);
    EXPECT_EQ(MarzelTest::readTextFile(fTree.user() / "Settings/raw.bin"), std::string(raw, 3));
    EXPECT_EQ(text("app", "Knob.png", true), "saved+");
    globals().removeResource("app", "Knob.png", true);
    EXPECT_FALSE(fs::exists(fTree.app() / "skins/dark/Knob.png"));
    // Gone from the flat names without a rescan.
    EXPECT_FALSE(globals().resourceExists("app", "Knob.png", true));
}

TEST_F(GlobalsFlatIndex, NewFilesAreFoundByFlatNameAfterARescan) {
    globals();
    writeTextFile(fTree.app() / "late/Late.png", "late");
    EXPECT_FALSE(globals().resourceExists("app", "Late.png", true));
    // With false as the second argument the earlier list is used again and the new file stays
    // unknown; true reads the folders anew.
    globals().scanDomain("app", false, false);  // the cached list is delivered again
    EXPECT_FALSE(globals().resourceExists("app", "Late.png", true));
    globals().scanDomain("app", true, false);
    EXPECT_EQ(text("app", "Late.png", true), "late");
    EXPECT_FALSE(globals().resourceExists("user", "Late.png", true));
}

//==== the sample store's scans ====

TEST_F(GlobalsFlatIndex, SampleScansFileTheirDomainsIntoTheIndex) {
    writeTextFile(fTree.sound() / "Kits/Kick.wav", "kick");
    // The file was there before the globals were made, so its absence shows that the first scan
    // leaves the sound domain out until scanAndManageSamples files it.
    EXPECT_FALSE(globals().resourceExists("sound", "Kick.wav", true));
    globals().scanAndManageSamples({"sound"});
    EXPECT_EQ(text("sound", "Kick.wav", true), "kick");
    EXPECT_FALSE(globals().resourceExists("app", "Kick.wav", true));
    EXPECT_EQ(globals().getFullPath("sound", "Kick.wav", true), (fTree.sound() / "Kits/Kick.wav").string());

    // The sample store is made once; without kit pieces nothing is stored.
    const pAESampleManager manager = globals().getSampleManager();
    ASSERT_TRUE(manager);
    globals().scanAndManageSamples({"sound"});
    // A second scan keeps the same manager, so pointers taken earlier still refer to the one in
    // use.
    EXPECT_EQ(globals().getSampleManager(), manager);
    EXPECT_FALSE(globals().getMultiSample(0, 0));
    EXPECT_EQ(globals().strokeTypeNameToId("000"), -1);
}

TEST_F(GlobalsFlatIndex, PackagesWithTheExtensionInAnyCaseAreIndexedLikeCatalogs) {
    writeTextFile(fTree.app() / "packs/Kit.BREL", MarzelTest::writeBrelPackage({{"inner.txt", "C", "inside"}}));
    resetFileScanCache();  // the index comes from this tree's scan
    EXPECT_EQ(text("app", "inner.txt", true), "inside");
    EXPECT_EQ(globals().getResourceSize("app", "inner.txt", true), 6);
    EXPECT_FALSE(globals().resourceExists("app", "Kit.BREL", true));  // the package file itself is not indexed
}

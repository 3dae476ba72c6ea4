// Resource scanner: the walk of a domain's folders and packages, delivery by extension, the
// process-wide cache, the depth limit, ignored folders, broken packages and link cycles, and
// the bounds of one walk over hostile packages.
#include "TraceCapture.h"
#include "BrelTestWriter.h"
#include "LogUtils.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

using MarzelTest::cTraceCapture;

using MarzelTest::writeBrelPackage;
using MarzelTest::writeTextFile;

namespace {

using cItems = std::vector<std::pair<std::string, std::string>>;

// Keeps each delivered item as a folder and name pair, in order of delivery, so a test can compare
// a whole walk at once. An item with an empty name stands for the folder itself.
class cRecorder : public iScanForResourcesAction {
public:
    void forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec& iSpec) override {
        fItems.emplace_back(iFolder, iName);
        EXPECT_TRUE(iSpec.IsDefined());
        if (!iName.empty()) iSpec.OpenFile();  // every file item opens
    }
    cItems fItems;
};

// Points the "user" domain at a scratch "resources" folder. SetUp does not create that folder: it
// appears with the first file written, and CacheRescanAndReset relies on its absence.
class ResourceScanner : public ::testing::Test {
protected:
    void SetUp() override {
        resetFileScanCache();  // the cache is process-wide: no list of an earlier test's folder
        fIO = createIOResourceInstance();
        fIO->setPath("user", ConvertToWideStringFromUTF8((fRoot.string() + "/").c_str()));
    }
    void TearDown() override { resetFileScanCache(); }
    // Every call builds a new recorder and scanner, so only the process-wide cache links one scan
    // to the next. The recorder is declared first because the scanner is given its bare address.
    cItems scan(const char* iExtensions, bool iForceRescan = false, bool iDontCache = false) {
        cRecorder recorder;
        auto scanner = createScanForResources();
        scanner->addScanAction(&recorder, iExtensions);
        scanner->doScan(fIO.get(), "user", false, iForceRescan, iDontCache);
        return recorder.fItems;
    }
    // Collects through cFileScanner in place of the recorder. With iNamesOnly a nested file comes
    // back as "Snare.wav", without it as "Kits/Rock.brel/Snare.wav"; folder items are left out
    // either way.
    std::vector<std::string> names(bool iNamesOnly, const char* iExtensions) {
        std::vector<std::string> result;
        cFileScanner scanner(&result, iNamesOnly);
        auto scan = createScanForResources();
        scan->addScanAction(&scanner, iExtensions);
        scan->doScan(fIO.get(), "user", false, false, false);
        return result;
    }
    void write(const std::string& iPath, const std::string& iText = "x") { writeTextFile(fRoot / iPath, iText); }
    // The package holds a single file of five bytes, a size that ConcurrentScansAndResets counts
    // on.
    void writeRock(const std::string& iPath) { write(iPath, writeBrelPackage({{"Snare.wav", "C", "snare"}})); }

    MarzelTest::cRerootedUser fUser;
    std::filesystem::path fRoot = fUser / "resources";
    pIOResourceInstance fIO;
};

} // namespace

TEST_F(ResourceScanner, WalksFoldersAndPackagesInKeyOrder) {
    write("Kick.wav");
    writeRock("Kits/Rock.brel");
    write(".svn/entries.wav");
    // A package is delivered twice, first as a file of its folder and then as a folder of its own.
    // The root gets no item, and nothing of ".svn" appears.
    EXPECT_EQ(scan(nullptr), (cItems{{"", "Kick.wav"},
                                     {"Kits/", ""},
                                     {"Kits/", "Rock.brel"},
                                     {"Kits/Rock.brel/", ""},
                                     {"Kits/Rock.brel/", "Snare.wav"}}));
    // The scan above has cached its list, so this one and those below filter a stored walk. An
    // extension filter also drops the folder items.
    EXPECT_EQ(scan("wav"), (cItems{{"", "Kick.wav"}, {"Kits/Rock.brel/", "Snare.wav"}}));
    EXPECT_EQ(names(true, "wav"), (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
    EXPECT_EQ(names(false, ""), (std::vector<std::string>{"Kick.wav", "Kits/Rock.brel", "Kits/Rock.brel/Snare.wav"}));
}

TEST_F(ResourceScanner, ExtensionsAndIgnoredNames) {
    write("Kick.wav");
    write("Kick.wav.bak");
    write("wav");
    write("b.png");
    write("a.jpg");
    write("c.png");
    write("IGNORE.txt");
    write("IGNORE_old/x.png");
    write("ignore/y.png");
    write("installData/z.png");
    struct cCase {
        const char* extensions;
        cItems expected;
    };
    // Items come grouped by extension in the order given, so "png;jpg" delivers a.jpg last
    // although it sorts first. The file called "wav" has no extension and never matches.
    // "IGNORE_old" is skipped as a folder, while the file IGNORE.txt and the lower-case folder
    // "ignore" are delivered. One closing semicolon, as in "png;", adds no empty part; "jpg;;"
    // below does.
    const cCase cases[] = {
        {"WAV", {{"", "Kick.wav"}}},
        {"wav", {{"", "Kick.wav"}}},
        {"bak", {{"", "Kick.wav.bak"}}},
        {"png;jpg", {{"", "b.png"}, {"", "c.png"}, {"ignore/", "y.png"}, {"installData/", "z.png"}, {"", "a.jpg"}}},
        {"png;", {{"", "b.png"}, {"", "c.png"}, {"ignore/", "y.png"}, {"installData/", "z.png"}}},
        {"txt", {{"", "IGNORE.txt"}}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.extensions);
        EXPECT_EQ(scan(c.extensions), c.expected);
    }
    // An empty part registers for every file: one pass for "jpg", one for everything.
    EXPECT_EQ(scan("jpg;;").size(), 1u + scan(nullptr).size());

    cRecorder recorder;
    auto scanner = createScanForResources();
    scanner->addScanAction(&recorder, "png");
    // The first flag, which the scan helper leaves false, is what drops "installData" here. The
    // second forces a new walk, so the list cached by the scans above is not used.
    scanner->doScan(fIO.get(), "user", true, true, false);
    EXPECT_EQ(recorder.fItems, (cItems{{"", "b.png"}, {"", "c.png"}, {"ignore/", "y.png"}}));
}

// Each file is added without telling the scanner, so the count shows where a list came from: fewer
// items than files on disk means the cache answered, and an equal count means the folder was
// walked.
TEST_F(ResourceScanner, CacheRescanAndReset) {
    EXPECT_TRUE(scan(nullptr).empty());  // no folder: nothing, and nothing cached
    write("one.txt");
    EXPECT_EQ(scan("txt").size(), 1u);
    write("two.txt");
    EXPECT_EQ(scan("txt").size(), 1u);        // the cached list
    EXPECT_EQ(scan("txt", false, true).size(), 1u);  // do-not-cache still uses a cached list
    // Had the old list survived this call, the scan after "three.txt" would still find 1 file and
    // not 3.
    EXPECT_EQ(scan("txt", true, true).size(), 2u);   // rebuilt, not cached, cache dropped
    write("three.txt");
    EXPECT_EQ(scan("txt").size(), 3u);  // walked again, and cached
    write("four.txt");
    EXPECT_EQ(scan("txt").size(), 3u);
    // A forced scan without the do-not-cache flag replaces the stored list, so the next plain scan
    // finds these 4 files although a fifth has been added.
    EXPECT_EQ(scan("txt", true).size(), 4u);
    write("five.txt");
    EXPECT_EQ(scan("txt").size(), 4u);
    resetFileScanCache();
    EXPECT_EQ(scan("txt").size(), 5u);
}

TEST_F(ResourceScanner, DepthLimitCorruptPackagesAndLinkCycles) {
    std::string folder;
    // Makes eleven folders inside one another, each with a file, which is more than the walk
    // descends.
    for (int level = 1; level <= 11; ++level) {
        folder += "d" + std::to_string(level) + "/";
        write(folder + "f.txt");
    }
    write("broken.brel", "not a package");
    std::filesystem::create_directories(fRoot / "loop" / "inner");
    // A relative link is resolved from the folder it lies in: "up" leads to "loop", "top" to the
    // root of the domain and "self" to "loop" again. Following any of them would walk the same
    // folders over again.
    std::filesystem::create_directory_symlink("..", fRoot / "loop" / "inner" / "up");
    std::filesystem::create_directory_symlink("../..", fRoot / "loop" / "inner" / "top");
    std::filesystem::create_directory_symlink(".", fRoot / "loop" / "self");

    cTraceCapture trace;
    const cItems items = scan(nullptr);
    std::vector<std::string> files, folders;
    for (const auto& [itemFolder, name] : items) (name.empty() ? folders : files).push_back(itemFolder + name);
    std::string expectedFolder;
    for (int level = 1; level <= 10; ++level) {
        expectedFolder += "d" + std::to_string(level) + "/";
        EXPECT_NE(std::find(folders.begin(), folders.end(), expectedFolder), folders.end()) << level;
        // The tenth folder is still listed but its content is not: f.txt is found for levels 1 to
        // 9 and has to be missing at level 10.
        EXPECT_EQ(std::find(files.begin(), files.end(), expectedFolder + "f.txt") != files.end(), level <= 9) << level;
    }
    // After the loop expectedFolder holds the path down to d10, so this asks for the eleventh
    // level.
    EXPECT_EQ(std::find(folders.begin(), folders.end(), expectedFolder + "d11/"), folders.end());
    // A package that cannot be opened is still delivered as a file; only its folder item is
    // missing.
    EXPECT_NE(std::find(files.begin(), files.end(), "broken.brel"), files.end());
    EXPECT_EQ(std::find(folders.begin(), folders.end(), "broken.brel/"), folders.end());
    EXPECT_TRUE(trace.saw("Warning: could not open catalog broken.brel"));
    // The links back up are not walked.
    EXPECT_EQ(std::find(folders.begin(), folders.end(), "loop/self/"), folders.end());
    EXPECT_EQ(std::find(folders.begin(), folders.end(), "loop/inner/up/"), folders.end());
    EXPECT_EQ(std::find(folders.begin(), folders.end(), "loop/inner/top/"), folders.end());
    EXPECT_TRUE(trace.saw("Ignoring catalog self"));
    EXPECT_TRUE(trace.saw("Ignoring catalog up"));
}

TEST_F(ResourceScanner, ConcurrentScansAndResets) {
    const auto sound = fUser / "sound";
    fIO->setPath("sound", ConvertToWideStringFromUTF8((sound.string() + "/").c_str()));
    write("a.wav");
    writeRock("Kits/Rock.brel");
    writeTextFile(sound / "b.wav", "b");
    writeTextFile(sound / "Pack.brel", writeBrelPackage({{"c.wav", "", "c"}, {"d.wav", "x", "d"}}));

    // Reads every item to its end and adds up the bytes, so a missing, repeated or cut item
    // changes the total. In "user" that is 1 for a.wav and 5 for Snare.wav, 6 in all; "sound" has
    // three files of one byte.
    struct cOpener : iScanForResourcesAction {
        void forEach(const std::string&, const std::string&, const cTQResourceFileSpec& iSpec) override {
            fBytes += ReadEntireResourceStreamAsString(iSpec.OpenFile().get()).size();
        }
        size_t fBytes = 0;
    };
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                cOpener opener;
                auto scanner = createScanForResources();
                scanner->addScanAction(&opener, "wav");
                // Neighbouring threads start on different domains and each thread switches at
                // every step, so both lists are used and rebuilt side by side.
                const char* domain = (t + i) % 2 == 0 ? "user" : "sound";
                // Every third step forces a new walk and every fifth asks not to cache; steps 0,
                // 15 and 30 do both, which also drops the stored list.
                scanner->doScan(fIO.get(), domain, false, (i % 3) == 0, (i % 5) == 0);
                if (opener.fBytes != (domain[0] == 'u' ? 6u : 3u)) failed = true;  // "x" + "snare", "b" + "c" + "d"
            }
        });
    }
    // Clears the cache while the other threads scan. A list that is just being delivered has to
    // stay whole for its scan, or the byte totals would fall short.
    threads.emplace_back([] {
        for (int i = 0; i < 40; ++i) {
            resetFileScanCache();
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

TEST_F(ResourceScanner, HostilePackagesAreWalkedWithinBounds) {
    write("Self.brel", MarzelTest::writeSelfCoveringPackage(8));
    // Three levels beyond the bound make sure that the walk meets it.
    write("Deep.brel", MarzelTest::writeFanOutPackage(1, kMaxScanPackageNesting + 3));
    write("z.txt");
    {
        cTraceCapture trace;
        const cItems items = scan(nullptr);
        const auto listed = [&](const std::string& iFolder, const std::string& iName) {
            return std::find(items.begin(), items.end(), std::pair(iFolder, iName)) != items.end();
        };
        EXPECT_TRUE(listed("", "z.txt"));
        // A package whose nested entries cover the package itself is listed, its entries are not walked.
        EXPECT_TRUE(listed("Self.brel/", ""));
        EXPECT_FALSE(listed("Self.brel/self0/", ""));
        EXPECT_TRUE(trace.saw("Warning: could not open catalog self0"));
        // Packages inside packages are walked to the nesting bound, and the skip is traced.
        std::string folder = "Deep.brel/";
        // Deep.brel itself counts as the first level, so the loop adds one step fewer than the
        // bound. With a bound of 3 the folder would be "Deep.brel/n0/n0/", the deepest one still
        // listed.
        for (int nesting = 1; nesting < kMaxScanPackageNesting; ++nesting) folder += "n0/";
        EXPECT_TRUE(listed(folder, ""));
        EXPECT_FALSE(listed(folder + "n0/", ""));
        // Each level here holds a single package, so exactly one catalog is skipped at the bound,
        // and the trace names it.
        EXPECT_TRUE(trace.saw("Scanning user: skipped 1 catalogs of packages nested more than " +
                              std::to_string(kMaxScanPackageNesting) + " deep, first " + folder + "n0/"));
    }
    // Overlapping nested packages that fan out: the walk of that package stops at its entry
    // bound; the package beside it is walked whole.
    std::filesystem::remove(fRoot / "Self.brel");
    std::filesystem::remove(fRoot / "Deep.brel");
    write("Wide.brel", MarzelTest::writeFanOutPackage(8, 8));
    write("Rock.brel", writeBrelPackage({{"Snare.wav", "C", "snare"}}));
    cTraceCapture trace(false);
    // The walk has to be forced, because the list of the block above is still cached and knows
    // neither Wide.brel nor Rock.brel.
    const cItems items = scan(nullptr, true);
    // An entry that is itself a package can give two items, one as a file and one as a folder,
    // hence twice the entry bound.
    EXPECT_LE(items.size(), 2u * kMaxScanPackageEntries);
    // In name order Rock.brel comes before Wide.brel and z.txt after it, so finding both shows
    // that stopping inside one package does not end the rest of the scan.
    for (const auto& item : {std::pair<std::string, std::string>("", "z.txt"), {"Rock.brel/", "Snare.wav"}})
        EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << item.first << item.second;
    EXPECT_TRUE(trace.saw("Scanning user: stopped walking Wide.brel/ after " + std::to_string(kMaxScanPackageEntries) +
                          " entries"));
}

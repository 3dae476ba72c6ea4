// File layer: path texts, names, comparison, conversions, info, listings, folders, copies,
// moves, deletion and temporary names; every test works in its own scratch folder.
#include "PemFilesTestErrors.h"
#include "TestFolders.h"
#include "PemFiles.h"
#include "StringUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using PemFiles::Path;

using MarzelTest::readTextFile;
using MarzelTest::writeTextFile;

using MarzelTest::thrownBy;

namespace {

// Passes the text on as a C string, so it would end at an embedded NUL; the test for such text
// builds its wide string directly instead.
std::wstring wide(const std::string& iText) { return ConvertToWideStringFromUTF8(iText.c_str()); }

// Each test gets the folder marzel_files_<process id>/<test name> under the system's temporary
// folder. The process id keeps test programs that run at once apart, the test name keeps the tests
// of one program apart.
class PemFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        fRoot = fs::temp_directory_path() / ("marzel_files_" + std::to_string(::getpid())) / info->name();
        // Clears what an earlier run with the same process id may have left, since several tests
        // count the entries of the folder. A folder that does not exist is no error here.
        fs::remove_all(fRoot);
        fs::create_directories(fRoot);
    }
    // Removes the whole per-process folder, not just this test's part. That works because the
    // tests of one process run one after another.
    void TearDown() override { fs::remove_all(fRoot.parent_path()); }

    // iRelative must not start with a slash: operator/ of std::filesystem would then drop fRoot
    // and the test would leave its scratch folder. A slash at the end survives and marks the path
    // as a folder.
    Path pathOf(const std::string& iRelative) const { return Path(wide((fRoot / iRelative).string())); }
    Path folderPath() const { return Path(wide(fRoot.string() + "/")); }

    fs::path fRoot;
};

} // namespace

TEST(PemFilesPath, TextGivesTheLocationAndTheFolderFlag) {
    const std::string current = fs::current_path().string();
    // Relative texts resolve against the current folder, so their expected results are worked out
    // at run time. When the parent is the root, the last case must not add a second slash.
    const std::string above = fs::current_path().parent_path().string();
    // A slash at the end is the visible sign of the folder flag. It is kept as given, and a text
    // ending in "." or ".." gains it, because such a text can only name a folder: "/a/b/.."
    // becomes "/a/".
    const struct {
        std::wstring text;
        std::wstring full;
    } kCases[] = {
        {L"/Users/x/Music/", L"/Users/x/Music/"},
        {L"/Users/x/Music", L"/Users/x/Music"},
        {L"/a/b/..", L"/a/"},
        {L"/a/b/.", L"/a/b/"},
        {L"/a//b/./c", L"/a/b/c"},
        {L"/", L"/"},
        {L"/caf\u00E9/\U0001F600.txt", L"/caf\u00E9/\U0001F600.txt"},
        {L"rel/a.txt", wide(current + "/rel/a.txt")},
        {L"..", wide(above == "/" ? "/" : above + "/")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(ConvertToUTF8(c.text));
        EXPECT_EQ(Path(c.text).getFullPath(), c.full);
    }
}

TEST(PemFilesPath, TextThatNamesNoFileIsRefused) {
    // The explicit length 4 keeps the NUL and the "b" after it; without it the string would stop
    // at "/a", which is a valid path. The last two texts hold a lone surrogate and the first value
    // past the Unicode range, neither of which has a UTF-8 form.
    const std::wstring kTexts[] = {L"", std::wstring(L"/a\0b", 4), L"/a\xD800", L"/a\x110000"};
    for (const auto& text : kTexts) {
        const auto e = thrownBy([&] { Path path(text); });
        EXPECT_STREQ(e.what(), "Error converting string to path");
    }
}

TEST(PemFilesPath, RelativeResolvesInsideTheBase) {
    // The base counts as a folder with or without its final slash, so a name is added below it and
    // never replaces its last part. An empty name gives the base itself as a folder, and ".." may
    // climb out of the base.
    const struct {
        std::wstring base, name, full;
    } kCases[] = {
        {L"/tmp/dir", L"a/b.txt", L"/tmp/dir/a/b.txt"},
        {L"/tmp/dir/", L"a/b.txt", L"/tmp/dir/a/b.txt"},
        {L"/tmp/dir", L"sub/", L"/tmp/dir/sub/"},
        {L"/tmp/dir/", L"../x", L"/tmp/x"},
        {L"/tmp/dir", L"", L"/tmp/dir/"},
        {L"/", L"etc", L"/etc"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(ConvertToUTF8(c.base + L" + " + c.name));
        EXPECT_EQ(Path(c.base).getRelative(c.name).getFullPath(), c.full);
    }
}

TEST(PemFilesPath, NamesExtensionsAndParents) {
    // The extension is what follows the last dot of the last name only: "a.tar.gz" gives "gz", the
    // dot in "/a.b/c" belongs to the folder, and a leading dot as in ".profile" starts a name, not
    // an extension. The parent carries the folder slash.
    const struct {
        std::wstring text, name, extension, parent;
    } kCases[] = {
        {L"/tmp/a.tar.gz", L"a.tar.gz", L"gz", L"/tmp/"},
        {L"/tmp/README", L"README", L"", L"/tmp/"},
        {L"/tmp/.profile", L".profile", L"", L"/tmp/"},
        {L"/tmp/dir/", L"dir", L"", L"/tmp/"},
        {L"/a.b/c", L"c", L"", L"/a.b/"},
        {L"/top", L"top", L"", L"/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(ConvertToUTF8(c.text));
        const Path path(c.text);
        EXPECT_EQ(path.getNameWithExtension(), c.name);
        EXPECT_EQ(path.getExtension(), c.extension);
        EXPECT_EQ(path.getParent().getFullPath(), c.parent);
    }
    // The root has no parent, so the call throws rather than returning an empty path or the root
    // again.
    EXPECT_STREQ(thrownBy([] { Path(L"/").getParent(); }).what(), "Error obtaining parent path : /");
}

TEST(PemFilesPath, CompareIsNaturalAndIgnoresCase) {
    // Runs of digits compare by value, so Track9 comes before track10 although '1' sorts before
    // '9', and 007 equals 7. A result of 0 therefore does not mean the same file: "A.WAV" and
    // "a.wav" compare equal too. An empty path sorts before any other, and a folder before what it
    // holds.
    const struct {
        Path left, right;
        int expected;
    } kCases[] = {
        {Path(L"/tmp/Track9.wav"), Path(L"/tmp/track10.wav"), -1},
        {Path(L"/tmp/track10.wav"), Path(L"/tmp/Track9.wav"), 1},
        {Path(L"/tmp/a.wav"), Path(L"/tmp/a.wav"), 0},
        {Path(L"/tmp/A.WAV"), Path(L"/tmp/a.wav"), 0},
        {Path(L"/tmp/file007"), Path(L"/tmp/file7"), 0},
        {Path(L"/tmp/a"), Path(L"/tmp/b"), -1},
        {Path(L"/tmp/a"), Path(L"/tmp/a/b"), -1},
        {Path(), Path(L"/tmp/a"), -1},
        {Path(L"/tmp/a"), Path(), 1},
        {Path(), Path(), 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(ConvertToUTF8((c.left.isEmpty() ? L"<empty>" : c.left.getFullPath()) + L" vs " +
                                   (c.right.isEmpty() ? L"<empty>" : c.right.getFullPath())));
        EXPECT_EQ(c.left.compare(c.right), c.expected);
    }
}

TEST(PemFilesPath, ExceptionTextNamesPathAndCode) {
    // The text is built from up to three parts: the message, " : " with the path unless it is
    // empty, and the code in brackets unless it is 0. The path is written in UTF-8, so U+00E9
    // appears as the bytes C3 A9.
    const struct {
        const char* message;
        Path path;
        int code;
        const char* text;
    } kCases[] = {
        {"Error reading from file", Path(L"/tmp/a.wav"), -39, "Error reading from file : /tmp/a.wav [-39]"},
        {"Error deleting file or directory", Path(), 0, "Error deleting file or directory"},
        {"Error listing file directory", Path(L"/tmp/d/"), 0, "Error listing file directory : /tmp/d/"},
        {"Error creating temporary file", Path(), 13, "Error creating temporary file [13]"},
        {"Error opening file", Path(L"/tmp/caf\u00E9"), -43, "Error opening file : /tmp/caf\xC3\xA9 [-43]"},
    };
    for (const auto& c : kCases) {
        const PemFiles::Exception e(c.message, c.path, c.code);
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_EQ(e.describe(), c.text);
        EXPECT_EQ(e.getCode(), c.code);
    }
}

TEST(PemFilesPath, WideAndUtf16Conversions) {
    // One wchar_t must hold the whole code point, so this relies on a 32-bit wchar_t.
    const std::wstring smiley(1, static_cast<wchar_t>(0x1F600));
    const std::u16string pair = PemFiles::convertWStringToCFString(L"a" + smiley);
    // Worked through: 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, added to 0xD800 give
    // 0xD83D, and its lower ten bits, 0x200, added to 0xDC00 give 0xDE00.
    EXPECT_EQ(pair, (std::u16string{u'a', char16_t(0xD83D), char16_t(0xDE00)}));
    EXPECT_EQ(PemFiles::convertCFStringToWString(pair), L"a" + smiley);
    EXPECT_EQ(PemFiles::convertWStringToCFString(L""), u"");
    EXPECT_EQ(PemFiles::convertCFStringToWString(u""), L"");

    // Both ends of the surrogate range and the first value above U+10FFFF.
    for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u}) {
        const std::wstring text(1, static_cast<wchar_t>(bad));
        EXPECT_STREQ(thrownBy([&] { PemFiles::convertWStringToCFString(text); }).what(),
                     "Error converting 32-bit unicode string to 16-bit");
    }
    // The four ways a pair can be broken: a high half at the end of the text, a high half followed
    // by a letter, a low half alone, and the two halves in the wrong order.
    const std::u16string kBad16[] = {{char16_t(0xD83D)}, {char16_t(0xD83D), u'a'}, {char16_t(0xDE00)},
                                     {u'a', char16_t(0xDE00), char16_t(0xD83D)}};
    for (const auto& text : kBad16) {
        EXPECT_STREQ(thrownBy([&] { PemFiles::convertCFStringToWString(text); }).what(),
                     "Error converting 16-bit unicode string to 32-bit");
    }
}

TEST(PemFilesPath, PathTimeConvertsToSecondsSince1970) {
    // The value counts seconds in its upper 48 bits and 1/65536 seconds in its lower 16, from a
    // start 2082844800 seconds before 1970. Conversion rounds to the nearest second: a fraction of
    // 0x7FFF goes down, 0x8000 goes up. The largest value rounds up to 2^48 seconds, so adding the
    // half in 64 bits before the shift would wrap round to 0.
    const struct {
        uint64_t value;
        int64_t seconds;
    } kCases[] = {
        {0xC5BBB3520000ull, 1234567890},
        {0xC5BBB3527FFFull, 1234567890},
        {0xC5BBB3528000ull, 1234567891},
        {0x7C25B0800000ull, 0},
        {0, -2082844800},
        {0xFFFFFFFFFFFFFFFFull, 0x1000000000000ll - 2082844800},
    };
    for (const auto& c : kCases) {
        // The upper 32 bits come first, then the lower: 0xC5BBB3520000 is split into 0xC5BB and
        // 0xB3520000, so the seconds span both fields.
        const PemFiles::PathTime time{static_cast<uint32_t>(c.value >> 32), static_cast<uint32_t>(c.value)};
        EXPECT_EQ(time.convertToCTime(), c.seconds) << std::hex << c.value;
    }
}

TEST_F(PemFilesTest, InfoOfFilesFoldersAndMissingItems) {
    writeTextFile(fRoot / "five.bin", "12345");
    writeTextFile(fRoot / ".hidden", "");
    fs::create_directory(fRoot / "sub");
    const int64_t now = std::time(nullptr);

    const PemFiles::PathInfo file = pathOf("five.bin").getInfo();
    EXPECT_FALSE(file.isDirectory);
    EXPECT_EQ(file.size.value(), 5);
    EXPECT_FALSE(file.attributes.invisible);
    EXPECT_FALSE(file.attributes.locked);
    EXPECT_EQ(file.attributes.fileType, 0u);
    // The 5 seconds of tolerance cover rounding to whole seconds and the time that passes between
    // writing the file and reading the clock.
    for (const auto& time : {file.creationTime, file.modificationTime, file.accessTime}) {
        EXPECT_NEAR(static_cast<double>(time.convertToCTime()), static_cast<double>(now), 5.0);
    }
    EXPECT_TRUE(pathOf(".hidden").getInfo().attributes.invisible);
    const PemFiles::PathInfo folder = pathOf("sub").getInfo();
    EXPECT_TRUE(folder.isDirectory);
    // A folder reports size 0, not the size its own directory entry takes on disk.
    EXPECT_EQ(folder.size.value(), 0);

    // For a missing item the three questions answer false without throwing; only getInfo throws.
    // Its code is 0, which is why the described text ends after the path with no bracket.
    const Path missing = pathOf("missing.wav");
    EXPECT_FALSE(missing.exists());
    EXPECT_FALSE(missing.isFile());
    EXPECT_FALSE(missing.isDirectory());
    const auto e = thrownBy([&] { missing.getInfo(); });
    EXPECT_EQ(e.getCode(), 0);
    EXPECT_EQ(e.describe(), "Error obtaining file or directory info : " + (fRoot / "missing.wav").string());
    EXPECT_TRUE(pathOf("five.bin").isFile());
    EXPECT_TRUE(pathOf("sub").isDirectory());
}

TEST_F(PemFilesTest, CreateMakesOneFolderLevel) {
    pathOf("new/").create();
    EXPECT_TRUE(fs::is_directory(fRoot / "new"));
    // An existing folder is an error with a code of its own, so a caller can tell it from a
    // missing parent, which gives code 0 below.
    EXPECT_EQ(thrownBy([&] { pathOf("new").create(); }).getCode(), PemFiles::kDuplicateNameStatus);
    const auto e = thrownBy([&] { pathOf("a/b/").create(); });
    EXPECT_EQ(e.getCode(), 0);
    EXPECT_EQ(e.getMessage(), "Error creating directory");
}

TEST_F(PemFilesTest, TempFilesGetFreshNamesAndPrivateModes) {
    // A folder path puts the new file inside that folder, while a file path puts it in the file's
    // parent, so both files here land in fRoot.
    const Path first = folderPath().createTempFile();
    const Path second = pathOf("target.txt").createTempFile();  // beside a file that is not there yet
    EXPECT_NE(first.compare(second), 0);
    for (const Path& path : {first, second}) {
        const std::string name = ConvertToUTF8(path.getNameWithExtension());
        EXPECT_THAT(name, testing::MatchesRegex("tmp[0-9A-F]{5}"));
        EXPECT_EQ(ConvertToUTF8(path.getParent().getFullPath()), fRoot.string() + "/");
        struct stat info;
        ASSERT_EQ(::stat((fRoot / name).c_str(), &info), 0);
        // Only the owner may read or write the file, whatever the mode of the folder around it.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_size, 0);
    }
    // The exception carries neither path nor code, so the description is the bare message.
    EXPECT_EQ(thrownBy([&] { pathOf("missing/x").createTempFile(); }).describe(), "Error creating temporary file");
}

TEST_F(PemFilesTest, TempFilesFromConcurrentThreadsNeverCollide) {
    constexpr int kThreads = 8;
    constexpr int kFilesEach = 50;
    // The outer vector gets its full size before any thread starts and each thread appends only to
    // its own inner list, so the lists need no lock.
    std::vector<std::vector<std::wstring>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFilesEach; ++i) made[t].push_back(folderPath().createTempFile().getFullPath());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::wstring> names;
    for (const auto& list : made) names.insert(list.begin(), list.end());
    // The set merges equal names, so a single collision among the 8 * 50 = 400 files would make it
    // smaller. The next check counts the files on disk, which also shows that nothing else was
    // left behind.
    EXPECT_EQ(names.size(), size_t(kThreads * kFilesEach));
    EXPECT_EQ(std::distance(fs::directory_iterator(fRoot), fs::directory_iterator()), kThreads * kFilesEach);
}

TEST_F(PemFilesTest, ListingFiltersTwoHundredEntries) {
    // The counts below follow from this mix: 150 plain files, 50 of them .WAV (each third number),
    // then 40 dot files and 10 folders, two of which end in .wav. That makes 200 entries, 190
    // files, 160 visible ones, and 50 + 2 = 52 with the extension.
    for (int i = 0; i < 150; ++i) writeTextFile(fRoot / ("f" + std::to_string(i) + (i % 3 == 0 ? ".WAV" : ".txt")), "");
    for (int i = 0; i < 40; ++i) writeTextFile(fRoot / (".dot" + std::to_string(i)), "");
    for (int i = 0; i < 10; ++i) fs::create_directory(fRoot / ("d" + std::to_string(i) + (i < 2 ? ".wav" : "")));

    auto filter = [](bool iDirectoriesOnly, bool iFilesOnly, bool iSkipInvisible, const wchar_t* iExtension) {
        PemFiles::PathListFilter result;
        result.directoriesOnly = iDirectoriesOnly;
        result.filesOnly = iFilesOnly;
        result.skipInvisible = iSkipInvisible;
        result.extension = iExtension;
        return result;
    };
    const struct {
        const char* name;
        PemFiles::PathListFilter filter;
        size_t count;
    } kCases[] = {
        {"default", PemFiles::PathListFilter(), 200},
        {"folders", filter(true, false, false, L""), 10},
        {"files", filter(false, true, false, L""), 190},
        {"visible", filter(false, false, true, L""), 160},
        {"wav any case", filter(false, false, false, L"wav"), 52},
        {"wav files", filter(false, true, false, L"Wav"), 50},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The list starts with one path because listSubPaths appends and must leave earlier
        // elements in place; hence the count + 1.
        std::vector<Path> paths{Path(L"/kept")};
        folderPath().listSubPaths(paths, c.filter);
        EXPECT_EQ(paths.size(), c.count + 1);
        EXPECT_EQ(paths.front().getFullPath(), L"/kept");
    }
    std::vector<Path> paths;
    pathOf("d5").listSubPaths(paths);
    EXPECT_TRUE(paths.empty());
    folderPath().listSubPaths(paths, filter(true, false, false, L""));
    // Listed folders come back with the folder slash, although the names in a directory have none.
    for (const Path& path : paths) EXPECT_EQ(path.getFullPath().back(), L'/');

    EXPECT_EQ(thrownBy([&] { pathOf("missing").listSubPaths(paths); }).getCode(), 0);
    EXPECT_EQ(thrownBy([&] { pathOf("f1.txt").listSubPaths(paths); }).getCode(), 0);
}

TEST_F(PemFilesTest, NameThatIsNotUtf8IsListedAndStaysUsable) {
    // The bytes FF and FE occur nowhere in valid UTF-8. Each shows as U+FFFD in the wide name,
    // which would encode back to different bytes; isFile, getInfo and erase still reach the file,
    // so the path must keep the name's original bytes.
    const std::string bad = "bad\xFF\xFE.txt";
    writeTextFile(fRoot / bad, "x");
    std::vector<Path> paths;
    folderPath().listSubPaths(paths);
    // Stops the test on a wrong count, since the lines below index the first element.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].getNameWithExtension(), L"bad\uFFFD\uFFFD.txt");
    EXPECT_EQ(paths[0].getExtension(), L"txt");
    EXPECT_TRUE(paths[0].isFile());
    EXPECT_EQ(paths[0].getInfo().size.value(), 1);
    paths[0].erase();
    EXPECT_FALSE(fs::exists(fRoot / bad));
}

TEST_F(PemFilesTest, CopyIsDeepReplacesAndKeepsLinksAsLinks) {
    fs::create_directories(fRoot / "src/inner");
    writeTextFile(fRoot / "src/a.txt", "alpha");
    writeTextFile(fRoot / "src/inner/b.txt", "beta");
    // The target does not exist, so a copy that followed links would fail here. The folder link is
    // likewise made before its target, which a symbolic link allows.
    fs::create_symlink("/nonexistent/target", fRoot / "src/link");
    fs::create_directory_symlink(fRoot / "outside", fRoot / "src/dirlink");
    fs::create_directories(fRoot / "outside");
    writeTextFile(fRoot / "outside/never.txt", "must not be copied");
    fs::create_directories(fRoot / "dst/old");
    writeTextFile(fRoot / "dst/old/stale.txt", "stale");

    pathOf("src").copy(pathOf("dst"));
    EXPECT_EQ(readTextFile(fRoot / "dst/a.txt"), "alpha");
    EXPECT_EQ(readTextFile(fRoot / "dst/inner/b.txt"), "beta");
    EXPECT_EQ(fs::read_symlink(fRoot / "dst/link"), "/nonexistent/target");
    EXPECT_TRUE(fs::is_symlink(fRoot / "dst/dirlink"));
    // The copy replaces the target folder as a whole rather than merging into it, so its former
    // contents are gone.
    EXPECT_FALSE(fs::exists(fRoot / "dst/old"));
    EXPECT_EQ(readTextFile(fRoot / "src/a.txt"), "alpha");

    writeTextFile(fRoot / "one.txt", "new");
    writeTextFile(fRoot / "two.txt", "old content");
    pathOf("one.txt").copy(pathOf("two.txt"));
    EXPECT_EQ(readTextFile(fRoot / "two.txt"), "new");

    EXPECT_EQ(thrownBy([&] { pathOf("missing").copy(pathOf("x")); }).getCode(), 0);
    EXPECT_EQ(thrownBy([&] { pathOf("one.txt").copy(pathOf("missing/x")); }).getCode(), 0);
    // The target lies inside the source, so a plain recursive copy would keep meeting its own
    // output.
    EXPECT_EQ(thrownBy([&] { pathOf("src").copy(pathOf("src/inner/copy")); }).getMessage(), "Error copying file or directory");
    // Neither the copies that worked nor the ones that failed may leave a temporary name behind.
    // The iterator does not enter linked folders by default, so the walk stays inside fRoot.
    for (const auto& entry : fs::recursive_directory_iterator(fRoot)) {
        EXPECT_THAT(entry.path().filename().string(), testing::Not(testing::MatchesRegex("tmp[0-9A-F]{5}"))) << entry.path();
    }
}

TEST_F(PemFilesTest, MoveReplacesFilesAndFolders) {
    writeTextFile(fRoot / "a.txt", "A");
    writeTextFile(fRoot / "b.txt", "B");
    pathOf("a.txt").moveRename(pathOf("b.txt"));
    EXPECT_FALSE(fs::exists(fRoot / "a.txt"));
    EXPECT_EQ(readTextFile(fRoot / "b.txt"), "A");

    fs::create_directories(fRoot / "from");
    writeTextFile(fRoot / "from/x", "x");
    // The target folder is not empty on purpose: a bare POSIX rename refuses such a target, so
    // moveRename has to do more than that one call.
    fs::create_directories(fRoot / "to/full");
    pathOf("from").moveRename(pathOf("to"));
    EXPECT_EQ(readTextFile(fRoot / "to/x"), "x");
    EXPECT_FALSE(fs::exists(fRoot / "to/full"));
    EXPECT_FALSE(fs::exists(fRoot / "from"));

    EXPECT_EQ(thrownBy([&] { pathOf("missing").moveRename(pathOf("c")); }).getCode(), 0);
    // A folder onto its own parent would swallow itself: refused, nothing lost.
    fs::create_directories(fRoot / "p/c");
    writeTextFile(fRoot / "p/c/keep", "k");
    EXPECT_EQ(thrownBy([&] { pathOf("p/c").moveRename(pathOf("p")); }).getMessage(), "Error moving file or directory");
    // The target contains the source, so clearing the target before the move would have deleted
    // this file.
    EXPECT_EQ(readTextFile(fRoot / "p/c/keep"), "k");
}

TEST_F(PemFilesTest, EraseNeverFollowsLinks) {
    fs::create_directories(fRoot / "kept");
    writeTextFile(fRoot / "kept/inside", "i");
    fs::create_directory_symlink(fRoot / "kept", fRoot / "link");
    pathOf("link").erase();
    // symlink_status looks at the link itself. A plain exists(path) follows it and would also
    // answer false for a link left dangling because its target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fRoot / "link")));
    EXPECT_EQ(readTextFile(fRoot / "kept/inside"), "i");

    // erase is not recursive: a folder must be emptied first, and the system's own error code is
    // passed on in the exception.
    EXPECT_EQ(thrownBy([&] { pathOf("kept").erase(); }).getCode(), ENOTEMPTY);
    pathOf("kept/inside").erase();
    pathOf("kept/").erase();
    EXPECT_FALSE(fs::exists(fRoot / "kept"));
    // Erasing something already gone throws as well, with code 0 rather than ENOENT.
    EXPECT_EQ(thrownBy([&] { pathOf("kept").erase(); }).getCode(), 0);
}

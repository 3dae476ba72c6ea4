// Resource domains: resolution to Linux folders, overrides and prefixes, the path cache,
// the guard against paths that leave their domain, and the simple file operations.
#include "MarzelResources.h"
#include "PemFiles.h"
#include "StringUtils.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using MarzelTest::cRerootedUser;

namespace {

// Domain folders end in a slash, and a path inside one is appended directly to it; the expected
// values are built the same way.
std::string folderOf(const fs::path& iPath) { return iPath.string() + "/"; }

// Without a path this gives the folder of the domain itself.
std::string resolve(iIOResourceInstance& iIO, const char* iDomain, const char* iPath = "") {
    return ConvertToUTF8(iIO.getResourcePath(iDomain, iPath));
}

// Returns the message so that a test can compare the whole text. Only runtime_error is caught; an
// exception of another kind goes on and fails the test.
std::string errorOf(iIOResourceInstance& iIO, const char* iDomain, const char* iPath) {
    try {
        iIO.getResourcePath(iDomain, iPath);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// The binary folder is set through a free function, not on the instance, so TearDown has to set it
// again or the next test would still see this one's. SetUp runs after the members are built, so
// fIO exists before the folder is set and has to look it up when a domain is resolved.
class ResourceDomains : public ::testing::Test {
protected:
    void SetUp() override { setBinaryFolderForTesting(ConvertToWideStringFromUTF8(folderOf(fBinary).c_str())); }
    void TearDown() override { setBinaryFolderForTesting(L""); }

    cRerootedUser fUser;
    // Must stay below fUser: members are built in the order they are declared, and this path is
    // made from the rerooted user folder.
    fs::path fBinary = fUser / "bin";
    pIOResourceInstance fIO = createIOResourceInstance();
};

} // namespace

TEST_F(ResourceDomains, EveryDomainResolvesToItsLinuxFolder) {
    // The folder is there but holds no installData, so no override gets in the way of the standard
    // folders.
    fs::create_directories(fBinary);
    const std::string share = folderOf(fUser / "share");
    const std::string data = folderOf(fUser / "data");
    // A name before the slash picks another application. It replaces the application's part of the
    // path for "app", but "logs" gives the same folder with or without it, and "prg" loses its
    // last folder.
    const struct {
        const char* domain;
        std::string folder;
    } kCases[] = {
        {"app", share + "Tavik Audio/Halverd/App/"},
        {"Nimbolt/app", share + "Tavik Audio/Nimbolt/App/"},
        {"sound", share + "Tavik Audio/Halverd/Sound Data/"},
        {"app_mq", share + "Corvane/"},
        {"user", data + "Halverd/-1/"},
        {"extmidi", data + "Halverd/External MIDI Files/"},
        {"logs", folderOf(fUser / "state") + "Halverd Logs/"},
        {"Nimbolt/logs", folderOf(fUser / "state") + "Halverd Logs/"},
        {"cache", folderOf(fUser / "cache") + "Tavik Audio/Halverd/"},
        {"prg", "/opt/Tavik Audio/"},
        {"Tavik Online Installer/prg", "/opt/"},
        {"vst", "/usr/local/lib/VST/"},
        {"temp", folderOf(fUser / "tmp")},
        {"desktop", folderOf(fUser / "home/Desktop")},
        {"root", "/"},
        {"locks", folderOf(fUser / "home") + "Library/Caches/com.juce.locks/"},
        {"binary", folderOf(fBinary)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(resolve(*fIO, c.domain), c.folder);
        // The second request uses the same instance and domain, so the folder remembered from the
        // first must take a path just as well.
        EXPECT_EQ(resolve(*fIO, c.domain, "sub/file.txt"), c.folder + "sub/file.txt");
    }
    // Has to come after the loop, since resolving "temp" is what makes the folder.
    EXPECT_TRUE(fs::is_directory(fUser / "tmp"));  // "temp" is made when missing
}

// Without a usable home the per-user domains have no folder: resolving one fails, a resource
// in one does not exist (asked quietly), and no home is made. An XDG folder that is set serves
// without a home.
TEST_F(ResourceDomains, WithoutAUsableHomeThePerUserDomainsHoldNothingAndNoHomeIsMade) {
    const fs::path missing = fUser / "missing";
    ::setenv("HOME", missing.c_str(), 1);
    // These have to go as well, because a set XDG folder would serve its domain even without a
    // home.
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
    MarzelTest::cTraceCapture capture(false);
    for (const char* domain : {"user", "extmidi", "logs", "cache", "desktop", "locks", "Nimbolt/user"}) {
        SCOPED_TRACE(domain);
        // The three ways of asking answer "not there" instead of throwing, and the trace must stay
        // empty too. Resolving the path directly, further down, does throw.
        EXPECT_FALSE(fIO->resourceExist(domain, "Settings/do_trace.txt"));
        EXPECT_FALSE(fIO->existsResourceFolder(domain, ""));
        EXPECT_TRUE(findResourcePath(*fIO, domain, "x").empty());
    }
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(capture.fLines.empty()) << capture.fLines.front();
    EXPECT_EQ(errorOf(*fIO, "user", "x"), "getSystemPath: isDirectory");
    // Other domains, and other failures, stay as they are.
    EXPECT_EQ(resolve(*fIO, "app"), folderOf(fUser / "share") + "Tavik Audio/Halverd/App/");
    // Only the missing home is answered quietly. A domain name that does not exist still throws,
    // so a misspelled one is not mistaken for a missing file.
    EXPECT_THROW(fIO->resourceExist("nope", "x"), std::runtime_error);
    EXPECT_FALSE(fs::exists(missing));

    ::setenv("XDG_DATA_HOME", (fUser / "data").c_str(), 1);
    // HOME still points to the missing folder, so this result can come only from the XDG variable.
    EXPECT_EQ(resolve(*createIOResourceInstance(), "user"), folderOf(fUser / "data") + "Halverd/-1/");
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ResourceDomains, UnknownDomainsFailAndCacheNothing) {
    // "App" is in the list because domain names are case-sensitive.
    for (const char* domain : {"nope", "vst_x86", "au", "App"}) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(errorOf(*fIO, domain, "x"), std::string("getSystemPath: Unknown domain: ") + domain);
    }
    // Nothing was cached, so an override made later is found.
    fs::create_directories(fBinary / "installData/installData_vst_x86");
    // The same instance failed on this domain a moment ago. Had it remembered the failure, the new
    // folder would go unseen. An override folder is found by the domain's name, so it can serve
    // even a domain that has no standard folder.
    EXPECT_EQ(resolve(*fIO, "vst_x86", "a"), folderOf(fBinary / "installData/installData_vst_x86") + "a");
}

TEST_F(ResourceDomains, InstallOverridesAndPrefixes) {
    const fs::path beside = fBinary / "installData/installData_app";
    const fs::path inside = fBinary / "Halverd.app/Contents/Resources/installData/installData_app";
    const std::string standard = folderOf(fUser / "share") + "Tavik Audio/Halverd/App/";
    fs::create_directories(beside);
    // A new instance is used for each step because an instance keeps the first folder it found for
    // a domain, and folders made later would not count.
    EXPECT_EQ(resolve(*createIOResourceInstance(), "app"), folderOf(beside));
    fs::create_directories(inside);
    // Both override folders exist now, and the one inside the bundle wins over the one beside the
    // binary.
    EXPECT_EQ(resolve(*createIOResourceInstance(), "app"), folderOf(inside));
    // The override folders are still in place, so the standard folder can come only from the
    // prefix switching them off.
    EXPECT_EQ(resolve(*fIO, "NOOVERRIDEapp"), standard);
    EXPECT_EQ(resolve(*fIO, "Halverd/NOREDIRECTapp"), standard);
    // A named application looks for its override inside its own bundle, not beside ours.
    EXPECT_EQ(resolve(*fIO, "Halverd/app"), standard);
}

TEST_F(ResourceDomains, SetPathReplacesTheFolderAndClearsPrefixedVariants) {
    fIO->setPath("Nimbolt/NOREDIRECTapp", L"/custom/");
    fIO->setPath("Nimbolt/NOOVERRIDEapp", L"/custom2/");
    // Same application but another domain: this entry has to survive the setPath for "app" below.
    fIO->setPath("Nimbolt/NOREDIRECTuser", L"/other/");
    // Shows that the prefixed path is in effect first; otherwise the clearing checked later would
    // prove nothing.
    EXPECT_EQ(resolve(*fIO, "Nimbolt/NOREDIRECTapp", "f"), "/custom/f");

    fIO->setPath("Nimbolt/app", L"/new/");
    EXPECT_EQ(resolve(*fIO, "Nimbolt/app", "x"), "/new/x");
    const std::string standard = folderOf(fUser / "share") + "Tavik Audio/Nimbolt/App/";
    // The cleared variants go back to the standard folder and do not take over "/new/".
    EXPECT_EQ(resolve(*fIO, "Nimbolt/NOREDIRECTapp", "f"), standard + "f");
    EXPECT_EQ(resolve(*fIO, "Nimbolt/NOOVERRIDEapp", "f"), standard + "f");
    EXPECT_EQ(resolve(*fIO, "Nimbolt/NOREDIRECTuser", "f"), "/other/f");
}

TEST_F(ResourceDomains, RawEmptyDomainAndIdentity) {
    EXPECT_EQ(resolve(*fIO, "raw", "/tmp/a.txt"), "/tmp/a.txt");
    EXPECT_EQ(resolve(*fIO, "", "a.txt"), "a.txt");
    EXPECT_STREQ(fIO->getBinaryName(), "Halverd.app");
    // The name is put in lower case and its spaces are dropped.
    EXPECT_EQ(getApplicationPackageName("Tavik Online Installer"), "com.tavikaudio.tavikonlineinstaller");
}

TEST_F(ResourceDomains, PathsMayNotLeaveTheirDomain) {
    const std::string leaves = "getResourcePath: the path leaves its domain: ";
    // Whole path segments are judged, not the place where the path ends: "a/.." would end in the
    // domain's own folder and is still refused, while "a..b", "..x" and "..." are plain names. The
    // domain text is held to the same rule. "raw" accepts an absolute path, since it has no folder
    // to leave.
    const struct {
        const char* domain;
        const char* path;
        std::string error;  // empty: accepted
    } kCases[] = {
        {"user", "../x", leaves + "user:../x"},
        {"user", "a/../../x", leaves + "user:a/../../x"},
        {"user", "a/..", leaves + "user:a/.."},
        {"user", "/etc/passwd", leaves + "user:/etc/passwd"},
        {"../x", "f", leaves + "../x:f"},
        {"../x/app", "f", leaves + "../x/app:f"},
        {"Nimbolt/../app", "f", leaves + "Nimbolt/../app:f"},
        {"user", "a..b", ""},
        {"user", "..x", ""},
        {"user", "a/.../b", ""},
        {"raw", "/etc/hosts", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.domain) + " " + c.path);
        if (c.error.empty())
            EXPECT_NO_THROW(fIO->getResourcePath(c.domain, c.path));
        else
            EXPECT_EQ(errorOf(*fIO, c.domain, c.path), c.error);
    }
    // "Nimbolt/" has 8 characters, and 56 more make 64, which is already too long. The length is
    // checked before the name is looked up, or the message would speak of an unknown domain.
    const std::string longDomain = "Nimbolt/" + std::string(56, 'a');  // 64 characters
    EXPECT_EQ(errorOf(*fIO, longDomain.c_str(), "f"), "getResourcePath: domain text too long: " + longDomain + ":f");
}

TEST_F(ResourceDomains, SimpleOperations) {
    fIO->setPath("user", ConvertToWideStringFromUTF8(folderOf(fUser / "u").c_str()));
    MarzelTest::writeTextFile(fUser / "u/folder/file.txt", "12345");
    // resourceExist accepts files and folders alike; existsResourceFolder accepts folders only.
    EXPECT_TRUE(fIO->resourceExist("user", "folder"));
    EXPECT_TRUE(fIO->resourceExist("user", "folder/file.txt"));
    EXPECT_TRUE(fIO->existsResourceFolder("user", "folder"));
    EXPECT_FALSE(fIO->existsResourceFolder("user", "folder/file.txt"));
    EXPECT_EQ(fIO->getResourceSize("user", "folder/file.txt"), 5);

    EXPECT_FALSE(fIO->resourceExist("user", "missing"));
    // There is no size or time that could stand for "missing", so these two throw where
    // resourceExist answers false.
    EXPECT_THROW(fIO->getResourceSize("user", "missing"), PemFiles::Exception);
    EXPECT_THROW(fIO->getResourceModifiedTime("user", "missing"), PemFiles::Exception);

    // A sparse file of 5 GiB reports its full 64-bit size.
    const fs::path big = fUser / "u/big.bin";
    { std::ofstream touch(big); }
    // 5 GiB needs more than 32 bits: cut to 32 it would come back as 1 GiB. The suffix on the 5
    // keeps the shift itself from overflowing.
    fs::resize_file(big, 5ull << 30);
    EXPECT_EQ(fIO->getResourceSize("user", "big.bin"), 5ll << 30);

    EXPECT_EQ(fIO->getFreeDiskSpace(""), -1);
    // Failure is -1 and not 0, so it can't be taken for a full disk.
    EXPECT_EQ(fIO->getFreeDiskSpace((fUser / "no/such/path").c_str()), -1);
    EXPECT_GT(fIO->getFreeDiskSpace(fUser.root().c_str()), 0);
    EXPECT_NO_THROW(fIO->setPermissionsRecursive("user", "folder"));
}

// The text is in local time, so the zone is fixed to UTC first, and tzset makes the C library take
// up the change. Without this the expected texts would hold only on machines set to UTC.
TEST_F(ResourceDomains, ModifiedTimeIsLocalAndEpochZeroMeansNow) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    fIO->setPath("user", ConvertToWideStringFromUTF8(folderOf(fUser / "u").c_str()));
    const fs::path file = fUser / "u/t.txt";
    MarzelTest::writeTextFile(file, "x");
    // 1494511402 is 17297 full days and 50602 seconds, which is 14:03:22. One day before 1970 is
    // formatted like any other time, so only zero is special and not everything below it.
    const struct {
        time_t seconds;
        std::string text;  // empty: the current time
    } kCases[] = {{1494511402, "2017-05-11 - 14-03-22"}, {-86400, "1969-12-31 - 00-00-00"}, {0, ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.seconds);
        // The first element is the access time and the second the modification time, which is the
        // one read back.
        const timespec times[2] = {{c.seconds, 0}, {c.seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        const std::string text = fIO->getResourceModifiedTime("user", "t.txt");
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text);
        } else {
            // The current time can't be known in advance, so the shape is checked and then that
            // the text does not begin with the date a plain zero would give.
            EXPECT_THAT(text, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{2}"));
            EXPECT_NE(text.rfind("1970-01-01", 0), 0u) << text;
        }
    }
}

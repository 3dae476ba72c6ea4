// Configuration redirects ("config.txt" rows send a domain to another folder), the user-id
// sub-folder from the installer's "user.csv", and the configuration chooser's name check.
#include "MarzelResources.h"
#include "MarzelResourcesInternal.h"
#include "StringUtils.h"
#include "TestErrors.h"
#include "ChildProcess.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using MarzelTest::cRerootedUser;
using MarzelTest::errorOf;
using MarzelTest::writeTextFile;

namespace {

// The expected folders are compared as plain text with what the resolver returns, which ends in a
// slash. Adding it here lets a test append to a root directly, as in fData + "Halverd/-1/".
std::string folderOf(const fs::path& iPath) { return iPath.string() + "/"; }

// With an empty file name the resolved path is the domain's folder itself, so a redirect or an id
// folder shows up in the result with nothing after it.
std::string resolve(iIOResourceInstance& iIO, const char* iDomain) {
    return ConvertToUTF8(iIO.getResourcePath(iDomain, ""));
}

// Gives each test a scratch user folder and the two kinds of file that steer resolution: an
// application's "config.txt" under "share" and the installer's "user.csv" under "data". Nothing is
// written beforehand, so a test that adds no "user.csv" gets the id -1.
class ConfigRedirects : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(fBinary);  // an empty "binary" folder: no install overrides
        setBinaryFolderForTesting(ConvertToWideStringFromUTF8(folderOf(fBinary).c_str()));
    }
    // Both settings live outside the fixture object and would outlast it. Without this reset a
    // later test in the same process would still see this scratch folder, or a product name such
    // as "Marzel Test".
    void TearDown() override {
        setBinaryFolderForTesting(L"");
        ResourceRedirects::setProductNameForTesting(nullptr);
    }

    fs::path appFolder(const std::string& iApplication) const {
        return fUser / ("share/Tavik Audio/" + iApplication + "/App");
    }
    void writeConfig(const std::string& iApplication, const std::string& iText) const {
        writeTextFile(appFolder(iApplication) / "config.txt", iText);
    }
    fs::path userCsv() const { return fUser / "data/Tavik Online Installer/user.csv"; }

    cRerootedUser fUser;
    // Members are initialised in the order they are declared, so fUser has to stay above this and
    // fData, which are both built from it.
    fs::path fBinary = fUser / "bin";
    std::string fData = folderOf(fUser / "data");
};

} // namespace

TEST_F(ConfigRedirects, RowsOfConfigTxtRedirectDomains) {
    // No file and an empty file are different cases. Without "user.csv" the id is -1 and "user"
    // resolves to "/U/-1/"; with an empty one the id is empty and the same row gives "/U//".
    const char* kNoFile = nullptr;
    const struct {
        const char* name;
        const char* productConfig;    // "config.txt" of Halverd (nullptr: none)
        const char* installerConfig;  // "config.txt" of the installer
        const char* userCsv;          // the installer's "user.csv"
        const char* domain;
        std::string folder;
    } kCases[] = {
        {"user row gets the id folder", "user,/Volumes/Data/Users\n", kNoFile, kNoFile, "user", "/Volumes/Data/Users/-1/"},
        {"one-cell row gives the root", "logs\nother\n", kNoFile, kNoFile, "logs", "/"},
        {"separator not doubled", "logs,/L/\r\n", kNoFile, kNoFile, "logs", "/L/"},
        {"empty user.csv: empty id", "user,/U\n", kNoFile, "", "user", "/U//"},
        {"first cell of user.csv", "user,/U\n", kNoFile, "42,x\n7\n", "user", "/U/42/"},
        {"first of two rows wins", "user,/A\r\nuser,/B\r\n", kNoFile, kNoFile, "user", "/A/-1/"},
        {"quoted cells", "\"logs\",\"/a,b\"\n", kNoFile, kNoFile, "logs", "/a,b/"},
        {"no matching row", "app,/A\n", kNoFile, kNoFile, "logs", folderOf(fUser / "state") + "Halverd Logs/"},
        {"names are case-sensitive", "Logs,/A\n", kNoFile, kNoFile, "logs", folderOf(fUser / "state") + "Halverd Logs/"},
        {"vst follows the installer", "vst,/Product\n", "vst,/Installer\n", kNoFile, "vst", "/Installer/"},
        {"NOOVERRIDE follows it", "user,/U\n", kNoFile, kNoFile, "NOOVERRIDEuser", "/U/-1/"},
        {"NOREDIRECT does not", "user,/U\n", kNoFile, kNoFile, "NOREDIRECTuser", fData + "Halverd/-1/"},
        {"Corvane has no id folder", kNoFile, kNoFile, "42", "Corvane/user", fData + "Corvane/"},
        {"other apps ignore ours", "user,/P\n", kNoFile, kNoFile, "Nimbolt/user", fData + "Nimbolt/-1/"},
        {"a redirect file without rows", "", kNoFile, kNoFile, "user", fData + "Halverd/-1/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cases share one scratch folder, so the files of the case before are cleared first.
        // Otherwise its rows or its user id would decide this one.
        fs::remove_all(fUser / "share/Tavik Audio");
        fs::remove(userCsv());
        if (c.productConfig) writeConfig("Halverd", c.productConfig);
        if (c.installerConfig) writeConfig("Tavik Online Installer", c.installerConfig);
        if (c.userCsv) writeTextFile(userCsv(), c.userCsv);
        // A fresh object is made for each case, because an object keeps the user id it has once
        // read and would carry it into the next case.
        EXPECT_EQ(resolve(*createIOResourceInstance(), c.domain), c.folder);
    }
    // The longest application name a domain text allows still reads its own "config.txt".
    const std::string longName(59, 'n');
    // The 59 characters of the name and the 4 of "/app" make a domain text of 63 characters.
    writeConfig(longName, "app,/Long\n");
    EXPECT_EQ(resolve(*createIOResourceInstance(), (longName + "/app").c_str()), "/Long/");
    // Corvane's own "config.txt" redirects it, still without an id folder.
    writeConfig("Corvane", "user,/C\n");
    EXPECT_EQ(resolve(*createIOResourceInstance(), "Corvane/user"), "/C/");
}

TEST_F(ConfigRedirects, RedirectIsTraced) {
    writeConfig("Halverd", "logs,/L\n");
    MarzelTest::cTraceCapture trace;
    EXPECT_EQ(resolve(*createIOResourceInstance(), "logs"), "/L/");
    EXPECT_TRUE(trace.saw("Domain redirected: /logs = /L/"));
    EXPECT_EQ(resolve(*createIOResourceInstance(), "user"), fData + "Halverd/-1/");
    EXPECT_TRUE(trace.saw("getUserIdSubPath() end userId: -1"));
    // Corvane takes no id folder, so its trace ends with "empty", where the "user" domain above
    // traced the fallback id -1.
    EXPECT_EQ(resolve(*createIOResourceInstance(), "Corvane/user"), fData + "Corvane/");
    EXPECT_TRUE(trace.saw("getUserIdSubPath() end empty"));
}

// The second look at the same object asks for a domain it has not resolved before. Getting 7
// there, with 8 already in the file, shows that the id itself is kept and not just the finished
// path; a new object reads 8.
TEST_F(ConfigRedirects, UserIdIsReadOncePerObject) {
    writeTextFile(userCsv(), "7\n");
    const pIOResourceInstance io = createIOResourceInstance();
    EXPECT_EQ(resolve(*io, "user"), fData + "Halverd/7/");
    writeTextFile(userCsv(), "8\n");
    EXPECT_EQ(resolve(*io, "Nimbolt/user"), fData + "Nimbolt/7/");  // not yet cached, same id
    EXPECT_EQ(resolve(*createIOResourceInstance(), "user"), fData + "Halverd/8/");
}

TEST_F(ConfigRedirects, UnreadableFilesFailCleanlyAndCacheNothing) {
    const pIOResourceInstance io = createIOResourceInstance();
    // A folder under the name of the file makes something that exists but cannot be read as text,
    // without relying on permissions.
    fs::create_directories(appFolder("Halverd") / "config.txt");
    const std::string configError = errorOf([&] { io->getResourcePath("logs", "x"); });
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the prefix.
    EXPECT_EQ(configError.rfind("loadTextFile() exception: ", 0), 0u) << configError;
    // The file is named through the NOREDIRECT form of the app domain, the form that rows of
    // "config.txt" do not affect.
    EXPECT_NE(configError.find(" | resource: Halverd/NOREDIRECTapp:config.txt"), std::string::npos) << configError;
    // Nothing was cached: once the file is sound, the same object finds the redirect.
    fs::remove_all(appFolder("Halverd") / "config.txt");
    writeConfig("Halverd", "logs,/L\n");
    EXPECT_EQ(resolve(*io, "logs"), "/L/");

    // The same for "user.csv", and for an id that would lead out of the user folder.
    fs::create_directories(userCsv());
    // The configuration now in place has a row for "logs" only, so "user" keeps its default folder
    // and needs the id.
    const std::string userError = errorOf([&] { io->getResourcePath("user", "x"); });
    EXPECT_NE(userError.find(" | resource: Tavik Online Installer/user:user.csv"), std::string::npos) << userError;
    fs::remove_all(userCsv());
    // Each of these ids is a path step or holds a separator, so joined to the user folder it would
    // not name one folder directly below it. The same object is asked every time, and each refusal
    // must leave no id behind.
    for (const char* id : {"..", ".", "a/b", "../../etc"}) {
        SCOPED_TRACE(id);
        writeTextFile(userCsv(), id);
        EXPECT_EQ(errorOf([&] { io->getResourcePath("user", "x"); }),
                  std::string("getUserIdSubPath: user id is no folder name: ") + id);
    }
    writeTextFile(userCsv(), "5");
    // This object has failed five times on "user" by now: once on the folder and four times on bad
    // ids. Reading 5 shows that none of those attempts was remembered.
    EXPECT_EQ(resolve(*io, "user"), fData + "Halverd/5/");
}

// The check is for the prefix "Marzel " with its space, in exact case: "Marzel " alone passes,
// while "Marzel" and "marzel Drums" do not.
TEST_F(ConfigRedirects, ConfigChooserOnlyForMarzelProducts) {
    const struct {
        const char* name;
        bool applies;
    } kNames[] = {{"Marzel Drums", true}, {"Marzel ", true}, {"Marzel", false}, {"marzel Drums", false},
                  {"Halverd", false}, {"", false}};
    for (const auto& c : kNames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResourceRedirects::chooserAppliesTo(c.name), c.applies);
    }

    // The two files send "user" to different folders, so the result tells which of them was read.
    writeConfig("Halverd", "user,/FromConfig\n");
    writeTextFile(fData + "Halverd/-1/Settings/default.config", "user,/FromDefault\n");
    // The chooser has one chance per process, so its first use is shown in a fresh one.
    MarzelTest::runInChildProcess([&] {
        // This product never runs the chooser: "config.txt" holds and the flag stays down.
        EXPECT_EQ(resolve(*createIOResourceInstance(), "user"), "/FromConfig/-1/");
        // This has to come before the product name is changed, since the resolution after that
        // raises the flag.
        EXPECT_FALSE(ResourceRedirects::isConfigChosen());

        // A "Marzel …" product reads the user's "Settings/default.config" in its place.
        ResourceRedirects::setProductNameForTesting("Marzel Test");
        EXPECT_EQ(resolve(*createIOResourceInstance(), "user"), "/FromDefault/-1/");
        EXPECT_TRUE(ResourceRedirects::isConfigChosen());
        // With the user's own file gone, the same product falls back to "config.txt".
        fs::remove(fData + "Halverd/-1/Settings/default.config");
        EXPECT_EQ(resolve(*createIOResourceInstance(), "user"), "/FromConfig/-1/");
    });
}

TEST_F(ConfigRedirects, ConcurrentResolutionsShareOneUserId) {
    writeTextFile(userCsv(), "9\n");
    writeConfig("Halverd", "logs,/L\n");
    ResourceRedirects::setProductNameForTesting("Marzel Test");  // every resolution touches the chooser flag
    const pIOResourceInstance shared = createIOResourceInstance();
    const char* const kDomains[] = {"user", "Nimbolt/user", "NOOVERRIDEuser", "Corvane/user", "logs", "Nimbolt/logs"};
    // Each thread fills only its own slot and the slots are read after the joins, so the vectors
    // need no lock.
    std::vector<std::string> results[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Two threads share one object; the other two each resolve through their own.
            const pIOResourceInstance own = createIOResourceInstance();
            iIOResourceInstance& io = t < 2 ? *shared : *own;
            for (const char* domain : kDomains) results[t].push_back(resolve(io, domain));
        });
    }
    for (auto& thread : threads) thread.join();
    // The entries follow the order of kDomains. The "logs" row stands in Halverd's file, so
    // "Nimbolt/logs" is not redirected and ends in the default log folder.
    const std::vector<std::string> expected = {fData + "Halverd/9/", fData + "Nimbolt/9/", fData + "Halverd/9/",
                                               fData + "Corvane/", "/L/",
                                               folderOf(fUser / "state") + "Halverd Logs/"};
    for (const auto& result : results) EXPECT_EQ(result, expected);
    EXPECT_TRUE(ResourceRedirects::isConfigChosen());
}

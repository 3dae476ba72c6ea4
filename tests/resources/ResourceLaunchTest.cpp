// Running other programs: the argument vectors handed to the spawner (recorded through the
// seam), the domains programs may come from, zipped programs, executable mode, and one
// real spawn that proves a child is started and reaped.
#include "TestErrors.h"
#include "MarzelResources.h"
#include "MarzelResourcesInternal.h"
#include "TestFolders.h"
#include "TestZip.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using MarzelTest::writeTextFile;

using MarzelTest::errorOf;

namespace {

// One call of the spawner as it was received; the program is the first element of fArgv.
struct cSpawn {
    std::vector<std::string> fArgv;
    bool fBackground = false;
};

// The spawn function gets no context argument, so the record and the wanted result have to be
// globals. SetUp() resets both for each test.
std::vector<cSpawn> gSpawns;
int gSpawnResult = 0;

// Starts nothing. The call is recorded even when gSpawnResult reports a failure; 0 means success,
// other values are errno numbers such as ENOENT.
int recordSpawn(const std::vector<std::string>& iArgv, bool iBackground) {
    gSpawns.push_back({iArgv, iBackground});
    return gSpawnResult;
}

class ResourceLaunching : public ::testing::Test {
protected:
    void SetUp() override {
        gSpawns.clear();
        gSpawnResult = 0;
        // The previous function is kept so that TearDown() can put it back, also when a test has
        // installed another one or ended early at an ASSERT.
        fPrevious = ResourceLaunch::setSpawnFunction(&recordSpawn);
    }
    void TearDown() override { ResourceLaunch::setSpawnFunction(fPrevious); }

    MarzelTest::cRerootedUser fUser;
    // The folders that the "app" and "user" domains resolve to. Programs may be started from the
    // first but not from the second.
    fs::path fApp = fUser / "share/Tavik Audio/Halverd/App";
    fs::path fUserFolder = fUser / "data/Halverd/-1";
    pIOResourceInstance fIO = createIOResourceInstance();
    ResourceLaunch::SpawnFunction fPrevious = nullptr;
};

} // namespace

TEST_F(ResourceLaunching, WebOpensOnlyHttpAddressesAsOneArgument) {
    // The shell characters and the space must arrive unchanged in one argument, which shows that
    // no shell takes the address apart.
    const std::string address = "http://127.0.0.1/$(touch x)";
    // For "web" the domain is not resolved: an unknown name and a null pointer both work. The
    // arguments text does not reach the opener either.
    EXPECT_TRUE(fIO->execute("web", "no such domain", address.c_str(), "ignored", false));
    ASSERT_EQ(gSpawns.size(), 1u);
    EXPECT_EQ(gSpawns[0].fArgv, (std::vector<std::string>{"xdg-open", address}));
    EXPECT_TRUE(fIO->execute("web", nullptr, "HTTPS://example.com/a?b=c d", "", false));
    ASSERT_EQ(gSpawns.size(), 2u);

    // The scheme must stand at the very first character. A leading space is therefore refused, and
    // so is a leading "-", which the opener could take for an option.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "", " http://x", "-http://x"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(fIO->execute("web", "user", refused, "", false));
    }
    EXPECT_FALSE(fIO->execute("web", "user", nullptr, "", false));
    EXPECT_EQ(gSpawns.size(), 2u);

    gSpawnResult = ENOENT;  // no opener installed: false, not an exception
    EXPECT_FALSE(fIO->execute("web", "", "http://x", "", false));
}

// Needs no fixture, because only the domain name is judged and no file is touched.
TEST(ResourceLaunchDomains, OnlyInstalledDomainsMayHoldPrograms) {
    // The name is compared exactly, so "apps" and "App" fail. A part before the slash and the
    // words NOREDIRECT or NOOVERRIDE are passed over: "Halverd/NOREDIRECTapp" counts as app, while
    // "app/user" counts as user.
    const struct {
        const char* domain;
        bool installed;
    } kCases[] = {
        {"app", true}, {"sound", true}, {"app_mq", true}, {"prg", true}, {"binary", true},
        {"vst", true}, {"vst_x86", true}, {"au", true}, {"aax_x86", true}, {"rtas", true}, {"gbi", true},
        {"Nimbolt/app", true}, {"Halverd/NOREDIRECTapp", true}, {"NOOVERRIDEprg", true},
        {"user", false}, {"cache", false}, {"temp", false}, {"logs", false}, {"desktop", false},
        {"extmidi", false}, {"locks", false}, {"root", false}, {"raw", false}, {"", false},
        {nullptr, false}, {"apps", false}, {"App", false}, {"Halverd/NOREDIRECTuser", false}, {"app/user", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.domain ? c.domain : "(null)");
        EXPECT_EQ(ResourceLaunch::isInstalledDomain(c.domain), c.installed);
    }
}

TEST_F(ResourceLaunching, ProgramsGetTheirPathAndOneArgument) {
    writeTextFile(fApp / "bin/tool", "#!/bin/sh\n");
    const std::string tool = (fApp / "bin/tool").string();
    // The argument text stays one argument, spaces and quotes included. Null is passed on as an
    // empty string, so the program gets exactly one argument in each case.
    const struct {
        const char* type;
        const char* arguments;
        std::vector<std::string> argv;
        bool background;
    } kCases[] = {
        {"exe", "a b", {tool, "a b"}, false},
        {"exe", "", {tool, ""}, false},
        {"exe", nullptr, {tool, ""}, false},
        {"exe_bg", "--x 'y'", {tool, "--x 'y'"}, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.type);
        gSpawns.clear();
        EXPECT_TRUE(fIO->execute(c.type, "app", "bin/tool", c.arguments, false));
        ASSERT_EQ(gSpawns.size(), 1u);
        EXPECT_EQ(gSpawns[0].fArgv, c.argv);
        EXPECT_EQ(gSpawns[0].fBackground, c.background);
    }
    gSpawnResult = ENOENT;
    // For programs a spawner error becomes an exception with the system's text for the number,
    // unlike "web", which returns false.
    EXPECT_EQ(errorOf([&] { fIO->execute("exe", "app", "bin/tool", "", false); }),
              std::string("Error: systemExecute: LSOpenApplication: ") + std::strerror(ENOENT));
}

TEST_F(ResourceLaunching, ProgramsStartOnlyFromInstalledDomains) {
    writeTextFile(fUserFolder / "dl/tool", "#!/bin/sh\n");
    // The executable bit matters for the type "file": with it the file counts as a program,
    // without it as a document for the opener.
    fs::permissions(fUserFolder / "dl/tool", fs::perms::owner_all);
    MarzelTest::writeZipFile(fUserFolder / "dl/pack.zip", {{"pack", "#!/bin/sh\n"}});
    // The refusal covers both program types, a prefixed domain name, and archives, whose content
    // would be started. The file for "temp" is not created here, so the domain decides before
    // existence matters.
    const struct {
        const char* type;
        const char* domain;
        const char* path;
    } kRefused[] = {
        {"exe", "user", "dl/tool"},
        {"exe_bg", "user", "dl/tool"},
        {"exe", "Halverd/NOREDIRECTuser", "dl/tool"},
        {"file", "user", "dl/tool"},  // executable: a program launch
        {"exe", "user", "dl/pack.zip"},
        {"file", "user", "dl/pack.zip"},
        {"exe", "temp", "tool"},
        {"exe", "raw", "/bin/true"},
        {"exe", "root", "bin/true"},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(std::string(c.type) + " " + c.domain + ":" + c.path);
        EXPECT_EQ(errorOf([&] { fIO->execute(c.type, c.domain, c.path, "", false); }),
                  std::string("Error: systemExecute: not allowed from domain ") + c.domain);
    }
    EXPECT_TRUE(gSpawns.empty());
    EXPECT_FALSE(fs::exists(fUserFolder / "dl/pack"));  // refused before any extraction

    // A plain document of any domain goes to the opener, the argument text only traced.
    writeTextFile(fUserFolder / "doc.txt", "text");
    EXPECT_TRUE(fIO->execute("file", "user", "doc.txt", "ignored", false));
    ASSERT_EQ(gSpawns.size(), 1u);
    EXPECT_EQ(gSpawns[0].fArgv, (std::vector<std::string>{"xdg-open", (fUserFolder / "doc.txt").string()}));

    // An executable file of an installed domain is started like "exe".
    writeTextFile(fApp / "run", "#!/bin/sh\n");
    // Without this mode the file would go to xdg-open, as doc.txt did above.
    fs::permissions(fApp / "run", fs::perms::owner_all);
    gSpawns.clear();
    EXPECT_TRUE(fIO->execute("file", "app", "run", "arg", false));
    ASSERT_EQ(gSpawns.size(), 1u);
    EXPECT_EQ(gSpawns[0].fArgv, (std::vector<std::string>{(fApp / "run").string(), "arg"}));
}

TEST_F(ResourceLaunching, ZippedProgramsAreExtractedBesideTheArchiveFirst) {
    // The program is expected under the archive's name without its extension, in the same folder:
    // tools/prog.ZIP gives tools/prog. The extension is recognised in either case.
    const struct {
        const char* archive;
        fs::path program;
    } kCases[] = {
        {"tools/prog.ZIP", fApp / "tools/prog"},
        {"top.zip", fApp / "top"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.archive);
        const std::string name = c.program.filename().string();
        MarzelTest::writeZipFile(fApp / c.archive, {{name, "new program"}});
        // An older file is in the way, so the start must not settle for it but has to extract
        // again.
        writeTextFile(c.program, "earlier extraction");
        gSpawns.clear();
        EXPECT_TRUE(fIO->execute("exe", "app", c.archive, "x", false));
        EXPECT_EQ(MarzelTest::readTextFile(c.program), "new program");
        ASSERT_EQ(gSpawns.size(), 1u);
        EXPECT_EQ(gSpawns[0].fArgv, (std::vector<std::string>{c.program.string(), "x"}));
    }
    // An unknown type is noticed only after resolution and extraction.
    fs::remove(fApp / "top");
    gSpawns.clear();
    EXPECT_EQ(errorOf([&] { fIO->execute("run", "app", "top.zip", "", false); }),
              "Error: systemExecute expected 'exe', 'web' or 'file'");
    EXPECT_TRUE(fs::exists(fApp / "top"));
    // An unknown domain is reported by the resolution, not with the refusal text used for known
    // domains.
    EXPECT_EQ(errorOf([&] { fIO->execute("exe", "nowhere", "x", "", false); }), "getSystemPath: Unknown domain: nowhere");
    EXPECT_TRUE(gSpawns.empty());
}

TEST_F(ResourceLaunching, RestartAndExecutableMode) {
    EXPECT_EQ(errorOf([&] { fIO->restartAsAdmin(nullptr); }), "restartAsAdmin() is not supported on this platform");
    EXPECT_EQ(errorOf([&] { fIO->restartAsAdmin("x"); }), "restartAsAdmin() is not supported on this platform");
    EXPECT_TRUE(gSpawns.empty());

    writeTextFile(fApp / "bin/tool", "#!/bin/sh\n");
    // Starting from 0600, the result 0755 shows that the whole mode is set, including the read
    // rights of group and others.
    fs::permissions(fApp / "bin/tool", fs::perms::owner_read | fs::perms::owner_write);
    fIO->setAsExecutable("app", "bin/tool");
    struct stat info {};
    ASSERT_EQ(::stat((fApp / "bin/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    fs::create_directories(fApp);
    EXPECT_EQ(errorOf([&] { fIO->setAsExecutable("app", "missing"); }),
              std::string("setAsExecutable() failed: ") + std::strerror(ENOENT) + " | resource: app:missing");
    writeTextFile(fUserFolder / "dl/tool", "#!/bin/sh\n");
    fs::permissions(fUserFolder / "dl/tool", fs::perms::owner_read | fs::perms::owner_write);
    // The same domain rule guards this call, so a file in the user folder cannot be made
    // executable first and started later. The mask 0111 checks all three execute bits.
    EXPECT_EQ(errorOf([&] { fIO->setAsExecutable("user", "dl/tool"); }),
              "Error: systemExecute: not allowed from domain user");
    ASSERT_EQ(::stat((fUserFolder / "dl/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0u);
}

namespace {
// Children of this process that have ended but were not yet waited for.
int zombieChildren() {
    int count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries of /proc that are not processes have no such file, and a process can end between
        // listing and opening. Both fail at getline and are skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The program name stands in parentheses and may itself hold spaces or a ")", so the last
        // one is searched for. From "12 (a b) Z 7" the text behind it gives state Z and parent 7.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        std::string parent;
        std::istringstream fields(line.substr(close + 2));
        fields >> state >> parent;
        if (parent == self && state == 'Z') ++count;
    }
    return count;
}
} // namespace

TEST_F(ResourceLaunching, RealSpawnRunsTheProgramAndReapsIt) {
    // TearDown() puts back the function that was in force before SetUp(), so later tests are not
    // affected.
    ResourceLaunch::setSpawnFunction(nullptr);  // the real spawner
    const fs::path marker = fUser / "marker.txt";
    // The script writes its argument count into the file named by its first argument, so "ran with
    // 1" proves both the start and the single argument.
    writeTextFile(fApp / "bin/mark.sh", "#!/bin/sh\necho \"ran with $#\" > \"$1\"\n");
    fIO->setAsExecutable("app", "bin/mark.sh");
    const fs::path background = fUser / "background.txt";
    EXPECT_TRUE(fIO->execute("exe", "app", "bin/mark.sh", marker.c_str(), false));
    EXPECT_TRUE(fIO->execute("exe_bg", "app", "bin/mark.sh", background.c_str(), false));

    // One deadline covers all the waiting below. The steady clock is not moved by changes of the
    // system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const fs::path& written : {marker, background}) {
        // The whole text is compared, because the shell creates the file empty before it writes
        // into it.
        while (MarzelTest::readTextFile(written) != "ran with 1\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Checked again because the loop also ends when the deadline has passed.
        EXPECT_EQ(MarzelTest::readTextFile(written), "ran with 1\n");
    }
    // A finished child stays in state Z until it is waited for. That may happen shortly after its
    // output appears, hence the polling.
    while (zombieChildren() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zombieChildren(), 0);
}

// Process-wide globals: one object while anybody holds it, fresh ones after a flush, the log
// file and its lock (also when another process or another copy of the engine holds it), the
// inter-process slot, the start-up Lua list, named mutexes, date texts and a construction that
// fails and is retried.
#include "GlobalsTestTree.h"
#include "LockingChild.h"
#include "LogUtils.h"
#include "MarzelGlobalsInternal.h"
#include "TestErrors.h"
#include "TraceCapture.h"
#include "BrelTestWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using MarzelTest::cGlobalsTree;
using MarzelTest::cLockingChild;
using MarzelTest::errorOf;
using MarzelTest::readTextFile;
using MarzelTest::writeTextFile;

namespace {

const char* const kDatePattern = "[0-9]{4}-[0-9]{2}-[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{2}";

int slotOf(const pMarzelGlobals& iGlobals) { return dynamic_cast<cMarzelGlobals&>(*iGlobals).getProcessSlot(); }

bool lockIsFree(const std::string& iName) { return cResourceLock(iName.c_str()).isTaken(); }

} // namespace

TEST(Globals, OneObjectWhileHeldAndFreshOnesAfterReleaseOrFlush) {
    cGlobalsTree tree;
    writeTextFile(tree.app() / "skins/Knob.png", "png");
    pMarzelGlobals first = getMarzelGlobals();
    ASSERT_TRUE(first);
    EXPECT_EQ(getMarzelGlobals(), first);
    EXPECT_THAT(first->getStartDateString(), testing::MatchesRegex(kDatePattern));

    // Released by every holder: gone at once, and the next call builds new globals.
    std::weak_ptr<iMarzelGlobals> released = first;
    first.reset();
    EXPECT_TRUE(released.expired());
    pMarzelGlobals second = getMarzelGlobals();
    ASSERT_TRUE(second);
    EXPECT_THAT(second->getStartDateString(), testing::MatchesRegex(kDatePattern));

    // A flush forgets the current globals; their holder keeps a working object.
    flushMarzelGlobals();
    pMarzelGlobals third = getMarzelGlobals();
    ASSERT_TRUE(third);
    EXPECT_NE(third, second);
    EXPECT_EQ(getMarzelGlobals(), third);
    EXPECT_TRUE(second->resourceExists("app", "Knob.png", true));
    EXPECT_TRUE(third->resourceExists("app", "Knob.png", true));
    EXPECT_TRUE(second->lockMutex("old globals"));
    // Side by side, each holds a process slot of its own.
    EXPECT_GE(slotOf(second), 0);
    EXPECT_GE(slotOf(third), 0);
    EXPECT_NE(slotOf(second), slotOf(third));
}

TEST(Globals, LogFileIsNamedAfterTheStartAndLockedWhileTheGlobalsLive) {
    cGlobalsTree tree;
    setGlobalsStartTimeForTesting(MarzelTest::kSampleStartTime);
    const std::string name = "2017-05-11 - 14-03-22 Plugin Log.txt";
    const std::string lockName = "Tavik/logs__2017-05-11 - 14-03-22 Plugin Log.txt";
    ASSERT_EQ(getResourceLockName("logs", name.c_str()), lockName);

    Tavik::trace("a line before the globals");
    pMarzelGlobals globals = getMarzelGlobals();
    EXPECT_EQ(globals->getStartDateString(), "2017-05-11 - 14-03-22");
    EXPECT_EQ(Tavik::getLogPath(""), (tree.logs() / name).string());
    Tavik::trace("a line after the globals");

    const std::string log = readTextFile(tree.logs() / name);
    EXPECT_NE(log.find("Built on "), std::string::npos);
    EXPECT_NE(log.find("a line before the globals"), std::string::npos);
    EXPECT_NE(log.find("a line after the globals"), std::string::npos);

    EXPECT_FALSE(lockIsFree(lockName));
    // Globals rebuilt in the same second share the log file: nothing is lost.
    flushMarzelGlobals();
    pMarzelGlobals rebuilt = getMarzelGlobals();
    Tavik::trace("a line of the rebuilt globals");
    const std::string both = readTextFile(tree.logs() / name);
    EXPECT_NE(both.find("a line before the globals"), std::string::npos);
    EXPECT_NE(both.find("a line of the rebuilt globals"), std::string::npos);

    globals.reset();
    EXPECT_FALSE(lockIsFree(lockName));
    rebuilt.reset();
    EXPECT_TRUE(lockIsFree(lockName));
    setGlobalsStartTimeForTesting(0);
}

// Each plug-in bundle carries its own engine, so one host process may hold two copies and
// more. A copy that finds its log file locked within this process takes a name of its own at
// once; only a lock of another process (started in the same second) is given a second. The
// log of its own says why it has that name, but only once something is traced: a copy that
// traces nothing leaves no log.
TEST(Globals, ALockedLogGivesALogOfItsOwnWaitingOnlyForAnotherProcess) {
    const std::string date = "2017-05-11 - 14-03-22";
    const std::string shared = date + " Plugin Log.txt";
    const std::string own = date + " " + std::to_string(::getpid()) + " Plugin Log.txt";
    const std::string ownOfAThirdCopy = date + " " + std::to_string(::getpid()) + "-2 Plugin Log.txt";
    const char* const kByAnotherProcess = "is locked by another process";
    const char* const kByACopyHere = "is held by another copy of the engine in this process";
    const struct {
        const char* holders;
        std::vector<std::string> elsewhere;  // held by a child process
        std::vector<std::string> here;       // held by this process, each through a descriptor of its own
        std::string expected;
        std::vector<int> waits;
        const char* said;
    } kCases[] = {
        {"another process", {shared}, {}, own, {1000}, kByAnotherProcess},
        {"a second copy here", {}, {shared}, own, {}, kByACopyHere},
        {"a third copy here", {}, {shared, own}, ownOfAThirdCopy, {}, kByACopyHere},
        {"another process, then a copy here", {shared}, {own}, ownOfAThirdCopy, {1000}, kByAnotherProcess},
    };
    static std::vector<int> sWaits;
    struct cSeams {
        cSeams() {
            setGlobalsStartTimeForTesting(MarzelTest::kSampleStartTime);
            setLogLockWaitForTesting([](int iMilliseconds) { sWaits.push_back(iMilliseconds); });
        }
        ~cSeams() {
            setLogLockWaitForTesting(nullptr);
            setGlobalsStartTimeForTesting(0);
        }
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.holders);
        cGlobalsTree tree;
        const cSeams seams;
        sWaits.clear();
        std::vector<std::string> elsewhere;
        for (const auto& name : c.elsewhere) elsewhere.push_back(getResourceLockName("logs", name.c_str()));
        cLockingChild child(elsewhere);
        ASSERT_TRUE(child.tookAll());
        std::vector<std::unique_ptr<cResourceLock>> here;
        for (const auto& name : c.here) {
            here.push_back(std::make_unique<cResourceLock>(getResourceLockName("logs", name.c_str()).c_str()));
            ASSERT_TRUE(here.back()->isTaken());
        }
        for (const auto& name : c.elsewhere) writeTextFile(tree.logs() / name, "another log\n");
        for (const auto& name : c.here) writeTextFile(tree.logs() / name, "another log\n");

        pMarzelGlobals globals = getMarzelGlobals();
        EXPECT_FALSE(std::filesystem::exists(tree.logs() / c.expected)) << "a log made for the note alone";
        Tavik::trace("a line of this copy");

        EXPECT_EQ(sWaits, c.waits);
        EXPECT_EQ(Tavik::getLogPath(""), (tree.logs() / c.expected).string());
        const std::string log = readTextFile(tree.logs() / c.expected);
        const auto note = log.find("Log file " + shared + " " + c.said + "; logging to " + c.expected);
        EXPECT_NE(note, std::string::npos);
        const auto line = log.find("a line of this copy");
        EXPECT_NE(line, std::string::npos);
        EXPECT_LT(note, line);
        EXPECT_FALSE(lockIsFree(getResourceLockName("logs", c.expected.c_str())));
        for (const auto& name : c.elsewhere) EXPECT_EQ(readTextFile(tree.logs() / name), "another log\n");
        for (const auto& name : c.here) EXPECT_EQ(readTextFile(tree.logs() / name), "another log\n");
    }
}

// A logs folder that cannot be made leaves the engine without a log, whatever stands in its
// way: a file where the state folder belongs (the system folder is then no folder) or where
// the log folder belongs (the log file then cannot be opened). The globals come all the same,
// the failure writes no exception's lines, and lines still reach the hook.
TEST(Globals, ALogsFolderThatCannotBeMadeLeavesTheEngineWithoutALog) {
    for (const char* blocked : {"state", "state/Halverd Logs"}) {
        SCOPED_TRACE(blocked);
        cGlobalsTree tree;
        const fs::path file = tree.logs().parent_path().parent_path() / blocked;
        fs::remove_all(file);
        writeTextFile(file, "in the way");
        MarzelTest::cTraceCapture capture(false);
        pMarzelGlobals globals;
        ASSERT_NO_THROW(globals = getMarzelGlobals());
        ASSERT_TRUE(globals);
        Tavik::trace("a line with no log");
        EXPECT_TRUE(capture.saw("a line with no log"));
        EXPECT_FALSE(capture.saw("Exception")) << capture.fLines.front();
        EXPECT_EQ(readTextFile(file), "in the way");
    }
}

// Without a usable home (here a HOME that is not there, no XDG folder set) the engine starts
// without the user's settings and without a log, raises nothing, and makes no home; its locks
// live in a folder of the user's own in the temporary folder.
TEST(Globals, WithoutAUsableHomeTheEngineStartsWithoutSettingsOrALogAndMakesNoHome) {
    cGlobalsTree tree;
    const fs::path scratch = tree.user().parent_path().parent_path().parent_path();
    const fs::path missing = scratch / "missing";
    fs::create_directories(scratch / "tmp");
    ::setenv("HOME", missing.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
    MarzelTest::cTraceCapture capture(false);
    pMarzelGlobals globals;
    ASSERT_NO_THROW(globals = getMarzelGlobals());
    ASSERT_TRUE(globals);
    EXPECT_FALSE(globals->resourceExists("user", "Settings/do_trace.txt", false));
    EXPECT_FALSE(globals->resourceExists("user", "Settings/do_trace.txt", true));
    EXPECT_FALSE(globals->openResource("user", "Settings/do_trace.txt", false));
    EXPECT_EQ(Tavik::getLogPath(""), "");
    EXPECT_GE(slotOf(globals), 0);
    EXPECT_TRUE(fs::is_directory(scratch / "tmp" / ("tavik-audio-locks-" + std::to_string(::geteuid()))));
    for (const std::string& line : capture.fLines) EXPECT_EQ(line.find("Exception"), std::string::npos) << line;
    // Saving into the user's folder fails, and says why.
    EXPECT_EQ(errorOf([&] { globals->saveTextResource("user", "Settings/x.txt", false, "x", false); }),
              "saveFile() exception: getSystemPath: isDirectory | resource: user:Settings/x.txt");
    globals.reset();
    EXPECT_FALSE(fs::exists(missing));
}

TEST(Globals, ProcessSlotsHeldElsewhereGiveTheNextFreeOne) {
    cGlobalsTree tree;
    cLockingChild child({"Tavik_Process/00", "Tavik_Process/01", "Tavik_Process/02"});
    ASSERT_TRUE(child.tookAll());
    pMarzelGlobals globals = getMarzelGlobals();
    EXPECT_EQ(slotOf(globals), 3);
    EXPECT_FALSE(lockIsFree("Tavik_Process/03"));
    flushMarzelGlobals();
    pMarzelGlobals next = getMarzelGlobals();
    EXPECT_EQ(slotOf(next), 4);
    globals.reset();
    EXPECT_TRUE(lockIsFree("Tavik_Process/03"));
}

TEST(Globals, LuaInitFilesAreEveryFileWithThatExtensionInScanOrder) {
    cGlobalsTree tree;
    writeTextFile(tree.app() / "skins/Skin.luaInit", "-- skin");
    writeTextFile(tree.app() / "a.LUAINIT", "-- a");
    writeTextFile(tree.app() / "luaInit/readme.txt", "a folder's name adds nothing");
    writeTextFile(tree.app() / "notes.luaInit.bak", "not the extension");
    writeTextFile(tree.app() / "scripts.brel", MarzelTest::writeBrelPackage({{"Packed.luaInit", "C", "-- packed"}}));
    writeTextFile(tree.user() / "User.luaInit", "only the application domain counts");

    pMarzelGlobals globals = getMarzelGlobals();
    const std::vector<std::string> expected = {"a.LUAINIT", "Packed.luaInit", "Skin.luaInit"};
    EXPECT_EQ(globals->getLuaFiles(), expected);
    std::string text;
    EXPECT_EQ(globals->getTextResource("app", "Packed.luaInit", true, text, false), "-- packed");
}

TEST(Globals, AFlushScansTheDomainsAfresh) {
    cGlobalsTree tree;
    writeTextFile(tree.app() / "First.luaInit", "-- first");
    EXPECT_EQ(getMarzelGlobals()->getLuaFiles(), std::vector<std::string>{"First.luaInit"});
    // Files added on disk, or a tree re-rooted elsewhere, reach the next globals after a flush.
    writeTextFile(tree.app() / "Added.luaInit", "-- added");
    flushMarzelGlobals();
    EXPECT_EQ(getMarzelGlobals()->getLuaFiles(), (std::vector<std::string>{"Added.luaInit", "First.luaInit"}));
}

TEST(Globals, NamedMutexesAreRecursiveAndExclusiveBetweenThreads) {
    cGlobalsTree tree;
    pMarzelGlobals globals = getMarzelGlobals();
    auto first = globals->lockMutex("SetState1");
    auto again = globals->lockMutex("SetState1");  // the same thread enters at once
    ASSERT_TRUE(first);
    ASSERT_TRUE(again);

    std::atomic<bool> otherNameTaken{false};
    std::atomic<bool> started{false};
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        otherNameTaken = globals->lockMutex("SetState2") != nullptr;  // another name never waits
        started = true;
        auto held = globals->lockMutex("SetState1");
        acquired = true;
    });
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(otherNameTaken);
    first.reset();
    EXPECT_FALSE(acquired);  // one lock object of this thread is still held
    again.reset();
    other.join();
    EXPECT_TRUE(acquired);

    // A held lock may outlive the globals that made it.
    auto outliving = globals->lockMutex("SetState1");
    globals.reset();
    outliving.reset();
}

TEST(Globals, DateTextsOfGivenTimesAndOfNow) {
    cGlobalsTree tree;  // local time is UTC
    const struct {
        time_t time;
        const char* text;
    } kCases[] = {
        {MarzelTest::kSampleStartTime, "2017-05-11 - 14-03-22"},
        {1, "1970-01-01 - 00-00-01"},
        {951782399, "2000-02-28 - 23-59-59"},
        {951782400, "2000-02-29 - 00-00-00"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(getDateString(c.time), c.text);
    }
    const std::string before = getDateString(::time(nullptr));
    const std::string now = getDateString(0);
    const std::string after = getDateString(::time(nullptr));
    EXPECT_THAT(now, testing::MatchesRegex(kDatePattern));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(Globals, ApplicationFolderThatIsNoCatalogFailsUntilRepaired) {
    cGlobalsTree tree;
    writeTextFile(tree.app(), "a file where the folder belongs");
    EXPECT_EQ(errorOf([] { getMarzelGlobals(); }), "Could not open catalog (app)");
    EXPECT_EQ(errorOf([] { getMarzelGlobals(); }), "Could not open catalog (app)");

    fs::remove(tree.app());
    writeTextFile(tree.app() / "x.txt", "x");
    pMarzelGlobals globals = getMarzelGlobals();
    ASSERT_TRUE(globals);
    EXPECT_TRUE(globals->resourceExists("app", "x.txt", true));
    EXPECT_EQ(getMarzelGlobals(), globals);
}

TEST(Globals, JuceMessagesAndCrashReportsReachTheTrace) {
    MarzelTest::cTraceCapture capture;
    {
        JuceLogger logger;
        const JuceLogger copy(logger);  // a second object, not installed
        EXPECT_EQ(juce::Logger::getCurrentLogger(), &logger);
        juce::Logger::writeToLog("100%2f done %s");
        EXPECT_TRUE(capture.saw("100%2f done %s"));  // the text is no format
        Tavik::verboseTracing(false, false);
        juce::Logger::writeToLog("quiet unless verbose");
        Tavik::verboseTracing(true, false);
        EXPECT_FALSE(capture.saw("quiet unless verbose"));
    }
    EXPECT_EQ(juce::Logger::getCurrentLogger(), nullptr);

    crashLogging(nullptr);
    EXPECT_TRUE(capture.saw("crashLogging"));
    EXPECT_TRUE(capture.saw("traceStack"));
}

// Packages that once crashed or hung the start: layer strings that overflowed the stack or
// took minutes, nested entries covering their own package, regions far past the file. The
// start must come back, and each bad entry gives a clean error.
TEST(Globals, HostilePackagesInTheUserFolderLeaveTheStartWhole) {
    cGlobalsTree tree;
    resetFileScanCache();
    flushMarzelGlobals();
    const fs::path user = tree.user();
    std::string letters;
    for (int i = 0; i < 104; ++i) letters += static_cast<char>('A' + i % 26);
    MarzelTest::cBrelTestEntry claims{"claims.txt", "", "content"};
    claims.sizeOverride = int64_t{1} << 31;
    const struct {
        const char* name;
        std::string bytes;
    } kPackages[] = {
        {"TableScramblers.brel", MarzelTest::writeBrelPackage({{"t1.txt", "", "t"}}, {std::string(200, 'x')})},
        {"TableChecksums.brel", MarzelTest::writeBrelPackage({{"t2.txt", "", "t"}}, {std::string(800, 'C')})},
        {"Entries.brel", MarzelTest::writeBrelPackage({{"scramblers.txt", std::string(200, 'x'), "s"},
                                                       {"checksums.txt", std::string(800, 'C'), "c"},
                                                       {"letters.txt", "x", letters}})},
        {"Self5.brel", MarzelTest::writeSelfCoveringPackage(5)},
        {"Self8.brel", MarzelTest::writeSelfCoveringPackage(8)},
        {"Wide.brel", MarzelTest::writeFanOutPackage(8, 8)},
        {"Claims.brel", MarzelTest::writeBrelPackage({claims})},
    };
    for (const auto& package : kPackages) writeTextFile(user / package.name, package.bytes);
    writeTextFile(user / "ok.txt", "ok");

    pMarzelGlobals globals = getMarzelGlobals();
    ASSERT_TRUE(globals);
    std::string text;
    EXPECT_EQ(globals->getTextResource("user", "ok.txt", true, text, false), "ok");
    const struct {
        const char* name;
        const char* error;
    } kReads[] = {
        {"scramblers.txt", "Invalid format (invalid composite stream format)"},
        {"checksums.txt", "Invalid format (invalid composite stream format)"},
        {"t1.txt", "no such file user,t1.txt (note CASE SENSITIVE!)"},
        {"t2.txt", "no such file user,t2.txt (note CASE SENSITIVE!)"},
        {"claims.txt", "no such file user,claims.txt (note CASE SENSITIVE!)"},
    };
    for (const auto& c : kReads) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { globals->getTextResource("user", c.name, true, text, false); }), c.error);
    }
    // A failed seek on a scrambled entry leaves its bytes right.
    pResourceInputStream stream = globals->openResource("user", "letters.txt", true);
    ASSERT_TRUE(stream);
    stream->Seek(8);
    EXPECT_EQ(errorOf([&] { stream->Seek(150); }), "Seek error (position unreachable)");
    EXPECT_EQ(errorOf([&] { stream->Seek(-1); }), "Seek error (position unreachable)");
    unsigned char three[3];
    stream->Read(3, three);
    EXPECT_EQ(std::string(three, three + 3), "IJK");

    globals.reset();
    resetFileScanCache();
}

// The editor's system procedures (folders, programs, time, disks, machine facts, named
// mutexes, values shared by all instances, hashes, trace switches) and the account
// credentials, whose token must never show in a trace line or an alert.
#include "WindowTestSupport.h"

#include "MarzelGUISystem.h"
#include "MarzelResourcesInternal.h"
#include "OSUtils.h"
#include "TraceCapture.h"
#include "UserAuthentication.h"
#include "WaitingCall.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace WindowTest;

namespace {

class EditorSystemProcs : public cEditorFixture {
protected:
    // The hooks are global and would outlive the test. Clearing them here rather than at the end
    // of a test body covers tests that stop at a failed ASSERT as well.
    ~EditorSystemProcs() override {
        EditorSystem::setSystemFactsSourceForTesting(nullptr);
        ResourceLaunch::setSpawnFunction(nullptr);
        setLogonNameForTesting(nullptr);
    }
};

// The chooser's answer for the test that sets it.
std::string gChosen;
// A plain function pointer cannot capture anything, so the answer travels through gChosen. Empty
// stands for a cancelled dialog and returns false.
bool fakeChooser(const std::string&, const std::string&, std::string& oFolder) {
    oFolder = gChosen;
    return !gChosen.empty();
}

// The argument list of the latest start. Tests clear it before a call that must start nothing, so
// that an earlier start is not mistaken for a new one.
std::vector<std::string> gSpawned;
int fakeSpawn(const std::vector<std::string>& iArgv, bool) {
    gSpawned = iArgv;
    return 0;
}

int32_t gMHz = 0;
// Fixed facts except for the clock, which each case sets through gMHz before it asks for the
// statistics.
EditorSystem::cSystemFacts fakeFacts() {
    EditorSystem::cSystemFacts facts;
    facts.fName = "box";
    facts.fOperatingSystem = "Linux";
    facts.fCpuSpeedMHz = gMHz;
    facts.fMemoryMB = 16384;
    facts.fSSE2 = true;
    return facts;
}

TEST_F(EditorSystemProcs, FoldersProgramsTimeAndDisks) {
    cLuaGGUIWindow& w = window();
    EditorSystem::setFolderChooserForTesting(&fakeChooser);
    // A folder comes back ending in a separator: a slash is added if there is none, an existing
    // slash or backslash is kept, and a cancelled choice stays empty instead of becoming "/".
    const struct {
        const char* chosen;
        const char* result;
    } kChoices[] = {{"", ""}, {"/music/loops", "/music/loops/"}, {"/music/", "/music/"}, {"C:\\x\\", "C:\\x\\"}};
    for (const auto& c : kChoices) {
        gChosen = c.chosen;
        EXPECT_EQ(call(w, {"chooseFolder", "Pick", "/"}), (LuaValueList{c.result})) << c.chosen;
    }

    ResourceLaunch::setSpawnFunction(&fakeSpawn);
    EXPECT_EQ(call(w, {"execute", "web", "app", "https://example.org/a?b=c"}), (LuaValueList{true}));
    // The address is passed on as one argument of its own, so its ? and = never go through a shell
    // command line.
    EXPECT_EQ(gSpawned, (std::vector<std::string>{"xdg-open", "https://example.org/a?b=c"}));
    gSpawned.clear();
    // An address that is not for the web is turned down with false and no alert, while the program
    // from the user domain below raises an error and returns nothing.
    EXPECT_EQ(call(w, {"execute", "web", "app", "file:///etc/passwd", "", false}), (LuaValueList{false}));
    EXPECT_TRUE(gSpawned.empty());
    // Programs start only from installed domains.
    fAlerts.clear();
    EXPECT_TRUE(call(w, {"execute", "exe", "user", "tool"}).empty());
    EXPECT_EQ(fAlerts.size(), 1u);
    EXPECT_TRUE(gSpawned.empty());

    {
        MarzelTest::cTraceCapture capture;
        call(w, {"broadcastMessage", "hello"});
        call(w, {"quit"});
        EXPECT_EQ(capture.count("lua quit!!!"), 1);
    }
    EXPECT_TRUE(call(w, {"CreateLuaThread", "f"}).empty());
    EXPECT_EQ(call(w, {"getVersion"}), (LuaValueList{std::string(getMarzelPluginVersion())}));
    const double before = call(w, {"getMSTime"}).at(0).asNumber();
    // Not strictly greater, because both calls can fall within the same millisecond.
    EXPECT_GE(call(w, {"getMSTime"}).at(0).asNumber(), before);
    EXPECT_THAT(call(w, {"getDateString"}).at(0).asString(),
                testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{2}"));

    const std::string user = call(w, {"getDomainPath", "user"}).at(0).asString();
    EXPECT_EQ(user, ConvertToUTF8(getMarzelGlobals()->getIOResourceInstance()->getResourcePath("user", "")));
    EXPECT_EQ(user.back(), '/');
    // Makes both kinds of folder in one go: full contains inner, and inner contains nothing.
    fs::create_directories(fUser / "elsewhere/full/inner");
    // Given without a closing slash, which getDomainPath then adds. The relative paths in the
    // folder checks below resolve against this new location.
    call(w, {"setDomainPath", "user", (fUser / "elsewhere").string()});
    EXPECT_EQ(call(w, {"getDomainPath", "user"}), (LuaValueList{(fUser / "elsewhere").string() + "/"}));
    const struct {
        const char* path;
        bool folder;
        bool empty;
    } kFolders[] = {{"full", true, false}, {"full/inner", true, true}};
    for (const auto& c : kFolders) {
        EXPECT_EQ(call(w, {"isFolder", "user", c.path}), (LuaValueList{c.folder})) << c.path;
        EXPECT_EQ(call(w, {"isFolderEmpty", "user", c.path}), (LuaValueList{c.empty})) << c.path;
    }
    EXPECT_EQ(call(w, {"isFolder", "user", "missing"}), (LuaValueList{false}));
    EXPECT_GT(call(w, {"getFreeDiskSpace", "/"}).at(0).asNumber(), 0.0);
    // A path that does not exist gives -1, which a script can tell from a full disk, and no alert.
    EXPECT_EQ(call(w, {"getFreeDiskSpace", (fUser / "missing").string()}), (LuaValueList{-1}));
    // Still the single alert from the refused program; nothing since then has raised one.
    EXPECT_EQ(fAlerts.size(), 1u);
}

TEST_F(EditorSystemProcs, SystemStatsRoundClockAndMemory) {
    cLuaGGUIWindow& w = window();
    const LuaValueList real = call(w, {"getSystemStats"});
    ASSERT_EQ(real.size(), 1u);
    const Diluculum::LuaValueMap table = real[0].asTable();
    for (const char* key : {"name", "operating_system", "cpu_cores", "cpu_physical_cores", "cpu_vendor", "cpu_model",
                            "cpu_speed", "memory", "browser_version"})
        EXPECT_EQ(table.at(LuaValue(key)).type(), LuaValue::kString) << key;
    for (const char* key : {"is_cpu_mmx", "is_cpu_3dnow", "is_cpu_sse", "is_cpu_sse2", "is_cpu_sse3", "is_cpu_ssse3",
                            "is_cpu_sse41", "is_cpu_sse42", "is_cpu_avx", "is_cpu_avx2"})
        EXPECT_EQ(table.at(LuaValue(key)).type(), LuaValue::kBoolean) << key;
    // Nine strings and ten booleans from the two lists above, so a key added to the table has to
    // be added here too.
    EXPECT_EQ(table.size(), 19u);

    EditorSystem::setSystemFactsSourceForTesting(&fakeFacts);
    // The clock is shown in GHz with one decimal, rounded: 2949 gives 2.9, 2950 gives 3.0, and an
    // unknown clock of 0 still gives a number. Each row needs a fresh reading of the facts; a
    // cached one would repeat 2.7.
    const struct {
        int32_t mhz;
        const char* speed;
    } kClocks[] = {{2693, "2.7"}, {2950, "3.0"}, {2949, "2.9"}, {0, "0.0"}, {999, "1.0"}};
    for (const auto& c : kClocks) {
        gMHz = c.mhz;
        const Diluculum::LuaValueMap stats = call(w, {"getSystemStats"}).at(0).asTable();
        EXPECT_EQ(stats.at(LuaValue("cpu_speed")).asString(), c.speed) << c.mhz;
        EXPECT_EQ(stats.at(LuaValue("memory")).asString(), "16");
        EXPECT_EQ(stats.at(LuaValue("is_cpu_sse2")).asBoolean(), true);
        EXPECT_EQ(stats.at(LuaValue("operating_system")).asString(), "Linux");
    }
    // Memory is rounded to whole units of 1024: 1535 is just under one and a half and gives 1,
    // 1536 is exactly one and a half and gives 2.
    EXPECT_EQ(EditorSystem::formatMemory(1535), "1");
    EXPECT_EQ(EditorSystem::formatMemory(1536), "2");
}

TEST_F(EditorSystemProcs, MutexesHeldByScriptsGoAtTheEndOfTheEvent) {
    cLuaGGUIWindow& w = window();
    // The process id keeps test processes that run side by side from waiting on each other's
    // mutex.
    const std::string name = "EditorSystemProcsTest" + std::to_string(::getpid());
    call(w, {"lockMutex", name});
    call(w, {"lockMutex", name});  // the same thread again: no wait
    // Letting go of a name that is not held is ignored; the check for alerts at the end covers it.
    call(w, {"unlockMutex", "not held"});
    std::atomic<bool> released{false};
    MarzelTest::cWaitingCall other([&] { getMarzelGlobals()->lockMutex(name); }, released);
    other.awaitReturnedOrWaiting();  // blocked on the mutex the script holds
    // Must come before the event: the other thread may return as soon as the event ends, and that
    // return must not count as early.
    released = true;
    // The script locked the name twice, yet one event's end has to undo both, or the other thread
    // would go on waiting.
    w.mouseMove(1, 1);  // the event's end lets go
    EXPECT_FALSE(other.joinReturnedEarly());

    call(w, {"lockMutex", name});
    // No event happens between this and the next lock, so the other thread can only get the mutex
    // through this explicit unlock.
    call(w, {"unlockMutex", name});
    auto again = std::async(std::launch::async, [&] { getMarzelGlobals()->lockMutex(name); });
    EXPECT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorSystemProcs, ValuesSharedByAllInstances) {
    cLuaGGUIWindow& w = window();
    // Held until the end of the test, since only living stores are counted and reached. With the
    // fixture's own store that makes three.
    std::vector<Model::pStore> others = {newStore(), newStore()};
    const double count = call(w, {"getNumberOfPlugInstances"}).at(0).asNumber();
    EXPECT_EQ(count, double(fStore->getStoreCount()));
    ASSERT_EQ(count, 3.0);  // no other store lives in this test
    for (const Model::pStore& store : {fStore, others[0], others[1]}) {
        store->setString(store->createObject("SharedText", Model::kTypeString), "old", -1);
        store->setFloat(store->createObject("SharedFloat", Model::kTypeFloat), 0.0f);
    }
    call(w, {"setInAllInstances", "SharedFloat", 0.25});
    call(w, {"setInAllInstances", "SharedText", "new"});
    // The result is a Lua array, counted from 1, with one value per store.
    EXPECT_EQ(call(w, {"getFromAllInstances", "SharedFloat"}),
              (LuaValueList{Diluculum::LuaValueMap{{1, 0.25}, {2, 0.25}, {3, 0.25}}}));
    EXPECT_EQ(call(w, {"getFromAllInstances", "SharedText"}),
              (LuaValueList{Diluculum::LuaValueMap{{1, "new"}, {2, "new"}, {3, "new"}}}));
    // A number on a string object sets its float value, not a text "7".
    call(w, {"setInAllInstances", "SharedText", 7});
    // Looks at the other stores directly, so the call is shown to reach beyond the window's own.
    for (const Model::pStore& store : others) {
        std::string text;
        store->getString(store->nameToId("SharedText"), text);
        EXPECT_EQ(store->getFloat(store->nameToId("SharedText")), 7.0f);
        EXPECT_NE(text.c_str(), std::string("7"));
    }
    call(w, {"setInAllInstances", "Unknown", 1});
    // Setting an unknown name creates no object anywhere, so reading it back finds no values and
    // raises nothing.
    EXPECT_EQ(call(w, {"getFromAllInstances", "Unknown"}), (LuaValueList{Diluculum::LuaValueMap{}}));
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorSystemProcs, HashesAreTheMd5OfEveryByte) {
    cLuaGGUIWindow& w = window();
    std::string binary;
    // As 37 is odd, the first 256 steps give each byte value once, so the text contains zeros,
    // line breaks and bytes above 127.
    for (int i = 0; i < 1000; ++i) binary += char(i * 37);
    // The texts with zero bytes are built with a length; as plain C strings "a\0b" would shrink to
    // "a" and the three zeros to nothing.
    const std::string kTexts[] = {"", "a", "abc", std::string("a\0b", 3), std::string(3, '\0'), "\xFF\xFE", binary};
    for (const std::string& text : kTexts) {
        const fs::path file = fUser / "hash-input";
        // The temporary stream is closed at the end of this statement, so md5sum reads the
        // complete file.
        std::ofstream(file, std::ios::binary) << text;
        std::string expected;
        if (FILE* pipe = ::popen(("md5sum '" + file.string() + "'").c_str(), "r")) {
            char digest[33] = {};
            // Takes the 32 hex digits and leaves the file name that follows. If md5sum is absent
            // or fails, expected stays empty and the ASSERT below stops the test.
            if (std::fread(digest, 1, 32, pipe) == 32) expected = digest;
            ::pclose(pipe);
        }
        ASSERT_EQ(expected.size(), 32u);
        EXPECT_EQ(call(w, {"getHash", text}), (LuaValueList{expected})) << text.size();
    }
}

TEST_F(EditorSystemProcs, ErrorMessageAndBigDebugTracing) {
    cLuaGGUIWindow& w = window();
    call(w, {"setGeneralErrorMessage", "Please tell support: "});
    fAlerts.clear();
    call(w, {"getBitmapSize", 99});
    ASSERT_EQ(fAlerts.size(), 1u);
    // rfind with position 0 can only match at the start, so this checks that the alert begins with
    // the message.
    EXPECT_EQ(fAlerts[0].rfind("Please tell support: ", 0), 0u) << fAlerts[0];
    // The message is global and would otherwise be put in front of alerts in later tests.
    Tavik::setGeneralErrorMessage("");

    fStore->setString(fStore->createObject("traceText1", Model::kTypeString), "", -1);
    call(w, {"startBigDebugTracing"});
    Tavik::trace("big debug marker %d", 61);
    // Taking the hook out keeps later traces away from this store. The marker was traced before
    // that, so it still has to be in traceText1 after the idle.
    Tavik::setTraceHook(nullptr, nullptr);
    w.idle();
    EXPECT_NE(textOf("traceText1").find("big debug marker 61"), std::string::npos) << textOf("traceText1");
}

//==== account credentials ====

TEST_F(EditorSystemProcs, CredentialsArePrivatePerLogonAndNeverTraced) {
    cLuaGGUIWindow& w = window();
    const std::string application = getApplicationPackageName(getMarzelOnlineInstallerName());
    // Starts before the first credential call, so the check at the end covers saving, loading,
    // removing and the failing save.
    MarzelTest::cTraceCapture capture;
    run(w, "cpp:luaDebugHookEnable(1, true)");  // the call trace of the scripts too
    setLogonNameForTesting("alice");
    EXPECT_TRUE(call(w, {"loadCredentials"}).empty());  // nothing stored: no values at all

    EXPECT_TRUE(run(w, "return cppProc.saveCredentials('u1', 't0ken')").empty());
    // The logon name is part of each key, which is what keeps alice's and bob's entries apart.
    for (const char* key : {"userid_alice", "token_alice"}) {
        struct stat info {};
        const std::string file = Tavik::getPreferencesFilePath(application, key);
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner only, and for the folder 0700.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
        ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // Shows that the files land in the test's own folder and not in the preferences of whoever
        // runs the tests.
        EXPECT_EQ(fs::path(file).parent_path().parent_path(), fUser / "config");
    }
    EXPECT_EQ(run(w, "return cppProc.loadCredentials()"), (LuaValueList{"u1", "t0ken"}));

    setLogonNameForTesting("bob");
    EXPECT_TRUE(call(w, {"loadCredentials"}).empty());
    // The explicit length keeps the zero byte in the middle, so the load below shows that it
    // survives storage.
    const std::string zeroId("u\0x", 3);
    call(w, {"saveCredentials", zeroId, "bobs"});
    EXPECT_EQ(call(w, {"loadCredentials"}), (LuaValueList{zeroId, "bobs"}));
    setLogonNameForTesting("alice");
    // Bob's save has not replaced alice's values.
    EXPECT_EQ(call(w, {"loadCredentials"}), (LuaValueList{"u1", "t0ken"}));
    call(w, {"removeCredentials"});
    // After a removal there are two empty strings, whereas a logon that never saved gets no values
    // at all.
    EXPECT_EQ(call(w, {"loadCredentials"}), (LuaValueList{"", ""}));

    // A failing save is reported without the token.
    call(w, {"saveCredentials", "u1", "t0ken"});
    // With a regular file in its place the config folder cannot be created. Unlike removed
    // permissions, this makes the save fail for root as well.
    fs::remove_all(fUser / "config");
    std::ofstream(fUser / "config") << "a file where the folder should be";
    fAlerts.clear();
    call(w, {"saveCredentials", "u1", "t0ken"});
    EXPECT_EQ(fAlerts.size(), 1u);
    run(w, "cpp:luaDebugHookEnable(1, false)");

    // Proves that the calls really were traced; without it the next check would also pass on an
    // empty capture.
    EXPECT_GT(capture.count("lua proc(saveCredentials)"), 0);
    EXPECT_FALSE(capture.saw("t0ken"));
    for (const std::string& alert : fAlerts) EXPECT_EQ(alert.find("t0ken"), std::string::npos) << alert;
}

} // namespace

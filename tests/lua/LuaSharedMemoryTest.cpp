// Texts shared between processes: reads, writes through a script function (the old text
// arrives as data), sizes, locks, a segment cut short by another process, permissions and
// names, and two processes appending to one segment.
#include "GlobalsTestTree.h"
#include "DebugUtils.h"
#include "LuaTestSupport.h"
#include "LuaWithModelSharedProc.h"
#include "MarzelGlobals.h"
#include "MarzelResources.h"

#include <boost/interprocess/shared_memory_object.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

// Has Lua scripts read and write named shared texts through cpp:proc, and checks the results
// against the segments themselves. A script call goes to the owner object, which opens the
// segment; for a write it calls a named Lua function with the old text and stores what that
// returns. Several tests open the same segment through POSIX calls to shrink it, change its mode
// or fill it beforehand. The last one starts this test program twice more, so that separate
// processes write to one segment.
extern char** environ;

using Diluculum::LuaValueList;

namespace {

// Functions that setSharedMemory calls by name, giving them the old text and storing the returned
// one. give999 and give1000 lie on either side of the longest text that fits. The text from
// hostile would close a long-bracket string if it were pasted into Lua source.
constexpr const char* kScripts = R"(
function append(old) return old .. 'x' end
function give999() return string.rep('a', 999) end
function give1000() return string.rep('a', 1000) end
function none() end
function number() return 5 end
function keep(old) seen = old return old end
function hostile() return ']] os.exit(1) [[' end
)";
// Carries the task into a child process as one letter, a colon and the segment name, for example
// "a:" followed by the name.
constexpr const char* kChildVariable = "MARZEL_SHARED_MEMORY_CHILD";

// One complete user of shared texts: a store, a Lua state and the owner object that answers the
// state's proc calls. Tests create a second one to look at a segment through a separate owner.
class cOwnerState {
public:
    // The Lua state is given the owner's address when it is created, and only then can the owner
    // be given the store and the state. Scripts may call proc once both setters have run.
    cOwnerState() {
        fStore = ModelStore_createInstance(16);
        fLua = LuaWithModel_createInstance(fStore, nullptr, &fOwner, nullptr, true);
        fOwner.setStore(fStore);
        fOwner.setLua(fLua);
        fLua->doString(kScripts, "scripts");
    }
    // The results of a procedure call from a script; "error: " and the text when it raised.
    LuaValueList call(const std::string& iArguments) {
        // The arguments are pasted into Lua source, so strings must arrive already quoted. pcall
        // puts its status in r[1] and the results from r[2] on. table.maxn finds the last one even
        // when a nil lies between, where # might stop early. With no results it is 1, and unpack
        // from 2 to 1 gives an empty list.
        return fLua->doString("local r = {pcall(function() return cpp:proc(" + iArguments +
                                  ") end)} if not r[1] then return 'error: ' .. r[2] end return unpack(r, 2, table.maxn(r))",
                              "call");
    }
    pLuaWithModel& lua() { return fLua; }

private:
    // Declared first and therefore destroyed last, so the address handed to the Lua state stays
    // valid while the fLua and fStore handles are released.
    cLuaWithModelSharedProc fOwner;
    Model::pStore fStore;
    pLuaWithModel fLua;
};

// The first "error: " is added by call, and the rest is the wrapper's text for a failed proc.
std::string failure(const std::string& iText) { return "error: Error found when calling 'proc': " + iText; }

class LuaSharedMemory : public ::testing::Test {
protected:
    void SetUp() override { flushMarzelGlobals(); }
    void TearDown() override {
        // Segments stay in the system until they are removed. A name whose segment was never made,
        // or one listed twice, does no harm, as remove then just returns false.
        for (const auto& name : fNames)
            boost::interprocess::shared_memory_object::remove(cLuaWithModelSharedProc::sharedMemoryObjectName(name).c_str());
        flushMarzelGlobals();
    }
    // A segment name of this test only (segments outlive the process).
    std::string segment(const char* iTag) {
        // The process id keeps test runs going on at the same time apart. Asking again for the
        // same tag gives the same name.
        fNames.push_back(std::string("test") + std::to_string(::getpid()) + "-" + iTag);
        return fNames.back();
    }
    static std::string quoted(const std::string& iText) { return "'" + iText + "'"; }

    MarzelTest::cGlobalsTree fTree;
    std::vector<std::string> fNames;
};

TEST_F(LuaSharedMemory, ReadsWritesSizesAndClearing) {
    cOwnerState owner;
    const std::string n = quoted(segment("a"));
    const std::string m = quoted(segment("b"));
    // The rows build on each other. Reading an absent segment returns nothing, while a created or
    // cleared one returns an empty text. Three appends give "xxx" whatever the first argument
    // after the procedure name is. 1000 characters do not fit and a function returning nothing
    // writes nothing, so "xxx" is still there afterwards; 999 characters fit.
    const struct {
        std::string call;
        LuaValueList results;
    } kSteps[] = {
        {"'getSharedMemory', " + n, {}},
        {"'getOrCreateSharedMemory', " + n, {""}},
        {"'getSharedMemory', " + n, {""}},
        {"'getOrCreateSharedMemory', " + n, {""}},
        {"'setSharedMemory', nil, " + n + ", 'append'", {true}},
        {"'setSharedMemory', 7, " + n + ", 'append'", {true}},
        {"'setSharedMemory', 'x', " + n + ", 'append'", {true}},
        {"'getSharedMemory', " + n, {"xxx"}},
        {"'setSharedMemory', 0, " + n + ", 'give1000'", {}},
        {"'setSharedMemory', 0, " + n + ", 'none'", {}},
        {"'getSharedMemory', " + n, {"xxx"}},
        {"'setSharedMemory', 0, " + n + ", 'give999'", {true}},
        {"'getOrCreateSharedMemory', " + n, {std::string(999, 'a')}},
        {"'clearSharedMemory', " + n, {}},
        {"'getSharedMemory', " + n, {""}},
        // Read first, then write through the same owner: the write needs a writable view.
        {"'getSharedMemory', " + m, {}},
        {"'setSharedMemory', 0, " + m + ", 'append'", {true}},
        {"'getSharedMemory', " + m, {"x"}},
    };
    for (const auto& step : kSteps) EXPECT_EQ(owner.call(step.call), step.results) << step.call;

    // Another owner (another instance) sees the same texts.
    cOwnerState other;
    EXPECT_EQ(other.call("'getSharedMemory', " + m), (LuaValueList{"x"}));
}

TEST_F(LuaSharedMemory, TheOldTextReachesTheFunctionAsData) {
    cOwnerState owner;
    const std::string n = quoted(segment("data"));
    // Stores the awkward text first, so that the next call has to pass it to keep as the old
    // value.
    EXPECT_EQ(owner.call("'setSharedMemory', 0, " + n + ", 'hostile'"), (LuaValueList{true}));
    EXPECT_EQ(owner.call("'setSharedMemory', 0, " + n + ", 'keep'"), (LuaValueList{true}));
    EXPECT_EQ(owner.lua()->doString("return seen", ""), (LuaValueList{"]] os.exit(1) [["}));

    // A segment name must not be empty, hold a slash, be '..' or run to 65 characters. The
    // function must be a plain global name, so 'os.exit' is refused before any call. A wrong
    // result type or a missing function raises an error as well.
    const struct {
        std::string call;
        std::string error;
    } kErrors[] = {
        {"'getSharedMemory', '..'", "getSharedMemory() bad segment name: .."},
        {"'getOrCreateSharedMemory', '/'", "getOrCreateSharedMemory() bad segment name: /"},
        {"'clearSharedMemory', 'a/b'", "clearSharedMemory() bad segment name: a/b"},
        {"'getSharedMemory', ''", "getSharedMemory() bad segment name: "},
        {"'getSharedMemory', string.rep('a', 65)", "getSharedMemory() bad segment name: " + std::string(65, 'a')},
        {"'getSharedMemory'", "getSharedMemory() Bad parameters!"},
        {"'setSharedMemory', 0, " + n, "setSharedMemory() Bad parameters!"},
        {"'setSharedMemory', 0, " + n + ", 'os.exit'", "setSharedMemory() bad function name: os.exit"},
        {"'getSharedMemory', 5", "Type mismatch: 'string' was expected but 'number' was found."},
        {"'setSharedMemory', 0, " + n + ", 'number'", "Type mismatch: 'string' was expected but 'number' was found."},
        {"'setSharedMemory', 0, " + n + ", 'missing'", "attempt to call a nil value"},
    };
    for (const auto& e : kErrors) EXPECT_EQ(owner.call(e.call), (LuaValueList{failure(e.error)})) << e.call;
    // The failed writes in the table above must have left the stored text alone.
    EXPECT_EQ(owner.call("'getSharedMemory', " + n), (LuaValueList{"]] os.exit(1) [["}));

    struct stat info {};
    // Linux shows POSIX shared memory objects as files in /dev/shm. The mask drops the file type
    // bits, leaving the permissions: read and write for the owner, nothing for others.
    ASSERT_EQ(::stat(("/dev/shm/" + cLuaWithModelSharedProc::sharedMemoryObjectName(segment("data"))).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LuaSharedMemory, ACutSegmentAndAHeldLock) {
    cOwnerState owner;
    const std::string name = segment("cut");
    EXPECT_EQ(owner.call("'getOrCreateSharedMemory', " + quoted(name)), (LuaValueList{""}));
    // shm_open wants a leading slash, which the object name does not include.
    const int file = ::shm_open(("/" + cLuaWithModelSharedProc::sharedMemoryObjectName(name)).c_str(), O_RDWR, 0);
    ASSERT_GE(file, 0);
    // One byte is less than a text segment needs, and the size stays that way after the descriptor
    // is closed.
    ASSERT_EQ(::ftruncate(file, 1), 0);
    ::close(file);
    // This owner already opened the segment for writing through getOrCreateSharedMemory, so even
    // its plain read reports the size. The fresh reader below has no such view.
    for (const char* proc : {"'getOrCreateSharedMemory', ", "'clearSharedMemory', ", "'getSharedMemory', "})
        EXPECT_EQ(owner.call(proc + quoted(name)), (LuaValueList{failure("shared memory segment too small: " + name)}))
            << proc;
    EXPECT_EQ(owner.call("'setSharedMemory', 0, " + quoted(name) + ", 'append'"),
              (LuaValueList{failure("shared memory segment too small: " + name)}));
    cOwnerState reader;  // a read-only view reads within the segment's one byte
    EXPECT_EQ(reader.call("'getSharedMemory', " + quoted(name)), (LuaValueList{""}));

    const std::string held = segment("held");
    // Takes the lock under the segment's name directly, as another user of the segment would. Both
    // reading calls then return nothing, while the write raises an error, so a script can't take a
    // skipped write for a finished one.
    const pResourceLock lock = getMarzelGlobals()->lockResource("Nimbolt/app", held.c_str(), false);
    ASSERT_TRUE(lock);
    EXPECT_EQ(owner.call("'getSharedMemory', " + quoted(held)), LuaValueList{});
    EXPECT_EQ(owner.call("'getOrCreateSharedMemory', " + quoted(held)), LuaValueList{});
    EXPECT_EQ(owner.call("'setSharedMemory', 0, " + quoted(held) + ", 'append'"),
              (LuaValueList{failure("setSharedMemory() lock busy: " + held)}));
}

// The names are predictable and the folder is shared by all users: an object made first by
// someone else, or open to other users, is refused before anything is read or written.
TEST_F(LuaSharedMemory, SegmentsOfOthersOrOpenToOthersAreRefused) {
    cOwnerState owner;
    // Each row breaks one rule: 0640 shows that read access for the group is already too much, and
    // the foreign row has the proper mode 0600, so only the owner can be the reason for its
    // refusal.
    const struct {
        const char* tag;
        mode_t mode;
        bool foreign;
        const char* error;
    } kCases[] = {
        {"open", 0666, false, "shared memory segment open to other users refused: "},
        {"readable", 0640, false, "shared memory segment open to other users refused: "},
        {"foreign", 0600, true, "shared memory segment of another user refused: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tag);
        if (c.foreign && ::geteuid() != 0) continue;  // only root can give an object away
        const std::string name = segment(c.tag);
        const std::string object = "/" + cLuaWithModelSharedProc::sharedMemoryObjectName(name);
        // O_EXCL makes the call fail if the object exists, so the test knows it made this one
        // itself.
        const int file = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
        ASSERT_GE(file, 0);
        // The mode given to shm_open is reduced by the process's umask; 0666 would become 0644
        // under a umask of 022. fchmod sets the exact bits.
        ASSERT_EQ(::fchmod(file, c.mode), 0);
        ASSERT_EQ(::ftruncate(file, 1000), 0);
        // Eight bytes are the seven letters and the closing zero.
        ASSERT_EQ(::pwrite(file, "planted", 8, 0), 8);
        if (c.foreign) {
            ASSERT_EQ(::fchown(file, 65534, 65534), 0);
        }
        for (const char* call : {"'getSharedMemory', ", "'getOrCreateSharedMemory', ", "'clearSharedMemory', "})
            EXPECT_EQ(owner.call(call + quoted(name)), (LuaValueList{failure(c.error + name)})) << call;
        EXPECT_EQ(owner.call("'setSharedMemory', 0, " + quoted(name) + ", 'append'"),
                  (LuaValueList{failure(c.error + name)}));
        char text[8] = {};
        // Reads through the descriptor still open from the setup, which does not depend on the
        // owner's checks. The planted text must have survived the clearing and the append.
        EXPECT_EQ(::pread(file, text, 8, 0), 8);
        EXPECT_STREQ(text, "planted");
        ::close(file);
    }
}

// Another process cuts the segment again and again while this one reads and writes it: each
// call gives its answer or the "too small" error, never a fault.
TEST_F(LuaSharedMemory, ConcurrentCutsGiveErrorsNotFaults) {
    cOwnerState owner;
    const std::string name = segment("cutting");
    EXPECT_EQ(owner.call("'getOrCreateSharedMemory', " + quoted(name)), (LuaValueList{""}));
    const int file = ::shm_open(("/" + cLuaWithModelSharedProc::sharedMemoryObjectName(name)).c_str(), O_RDWR, 0);
    ASSERT_GE(file, 0);
    std::atomic<bool> stop{false};
    // Started only after the ASSERT checks, since returning early with an unjoined std::thread
    // would end the program. Cutting to 0 drops the content, and growing to 1000 again fills it
    // with zeros, so the size switches between unusable and full.
    std::thread cutter([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (::ftruncate(file, 0) != 0 || ::ftruncate(file, 1000) != 0) break;
        }
    });
    const LuaValueList tooSmall{failure("shared memory segment too small: " + name)};
    int answers = 0;
    for (int i = 0; i < 1500; ++i) {
        for (const std::string& call : {"'getOrCreateSharedMemory', " + quoted(name),
                                       "'setSharedMemory', 0, " + quoted(name) + ", 'append'",
                                       "'clearSharedMemory', " + quoted(name)}) {
            const LuaValueList results = owner.call(call);
            // The type is tested before asString because a successful write returns true, which is
            // not a string. rfind with position 0 asks whether the text starts with "error: ".
            const bool failed = results.size() == 1 && results[0].type() == Diluculum::LuaValue::kString &&
                                results[0].asString().rfind("error: ", 0) == 0;
            if (failed)
                EXPECT_EQ(results, tooSmall) << call;
            else
                ++answers;
        }
    }
    // The thread must have ended before the descriptor is closed, or it could go on calling
    // ftruncate on a number that has since been given to another file.
    stop = true;
    cutter.join();
    ::close(file);
    // Errors alone would also pass the loop, so at least one call must have got through.
    EXPECT_GT(answers, 0);
}

// Run only as a child of TwoProcessesAppendingKeepEveryCharacter.
TEST(LuaSharedMemoryChild, DISABLED_AppendsTwentyTimes) {
    const char* task = std::getenv(kChildVariable);
    ASSERT_NE(task, nullptr);
    // The first character is the letter to append and the name starts at index 2, past the colon.
    const std::string text = task;
    const std::string name = text.substr(2);
    cOwnerState owner;
    owner.lua()->doString(std::string("function appendMine(old) return old .. '") + text[0] + "' end", "child");
    // Both children compete for the same segment. A busy lock would come back as an error text
    // instead of true, fail the expectation and give the child a non-zero exit status.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(owner.call("'setSharedMemory', 0, '" + name + "', 'appendMine'"), (LuaValueList{true}));
}

TEST_F(LuaSharedMemory, TwoProcessesAppendingKeepEveryCharacter) {
    const std::string name = segment("two");
    std::vector<pid_t> children;
    // Both children are started before either is waited for, so their appends can overlap.
    for (const char mine : {'a', 'b'}) {
        const std::string task = std::string(kChildVariable) + "=" + mine + ":" + name;
        std::vector<std::string> environment;
        // The child gets the parent's whole environment plus the task, as posix_spawn hands over
        // exactly the list it is given.
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back(task);
        std::vector<char*> envp;
        // The pointers are taken only once the vector is complete, because growing it could move
        // the strings and leave them dangling. The list must end with a null pointer.
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // On Linux this link leads to the running program, so the child is the same test binary
        // whatever its path.
        std::string program = "/proc/self/exe";
        // The filter selects the child's test alone, but gtest still skips a DISABLED_ test unless
        // the flag on the next line is set too.
        std::string filter = "--gtest_filter=LuaSharedMemoryChild.DISABLED_AppendsTwentyTimes";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Keeps the children's gtest output out of the parent's report.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit status has a meaning only if the child ended normally, so that is tested first;
        // a crash fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    cOwnerState owner;
    const auto text = owner.call("'getSharedMemory', " + quoted(name));
    ASSERT_EQ(text.size(), 1u);
    const std::string& both = text[0].asString();
    // Two children with 20 appends each make 40 characters. Had one read the old text while the
    // other was writing, an append would be lost and the total would be lower. Counting each
    // letter also shows whose is missing.
    EXPECT_EQ(both.size(), 40u);
    EXPECT_EQ(std::count(both.begin(), both.end(), 'a'), 20);
    EXPECT_EQ(std::count(both.begin(), both.end(), 'b'), 20);
}

} // namespace

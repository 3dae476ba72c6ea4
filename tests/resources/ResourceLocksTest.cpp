// Resource locks between processes: names, holding and release across a fork, the private
// lock folder, planted links, and the cache under concurrent resolution.
#include "ChildProcess.h"
#include "LockingChild.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

TEST(ResourceLocks, NamesAndResourceTexts) {
    const struct {
        const char* domain;
        const char* path;
        const char* name;
    } kNames[] = {
        {"logs", "2017-05-11 - 14-03-22 Plugin Log.txt", "Tavik/logs__2017-05-11 - 14-03-22 Plugin Log.txt"},
        {"Nimbolt/app", "a/b:c", "Tavik/Nimbolt/app__a%2fb%3ac"},
        {"user", "\xc3\xa9", "Tavik/user__%c3%a9"},
        {"user", "100%", "Tavik/user__100%25"},
        {"user", "", "Tavik/user__"},
        {"user", "-+.()_ Az09", "Tavik/user__-+.()_ Az09"},
    };
    for (const auto& c : kNames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getResourceLockName(c.domain, c.path), c.name);
    }
    EXPECT_EQ(resourceAsString("user", nullptr), "user:NULL");
    EXPECT_EQ(resourceAsString(nullptr, "x"), "NULL");
    EXPECT_EQ(resourceAsString("user", "a/b"), "user:a/b");
}

TEST(ResourceLocks, HeldByAnotherProcessThenReleased) {
    MarzelTest::cRerootedUser user;
    auto io = createIOResourceInstance();
    MarzelTest::cLockingChild child({getResourceLockName("logs", "shared.txt")});
    ASSERT_TRUE(child.tookAll());
    EXPECT_TRUE(io->isResourceLocked("logs", "shared.txt"));
    EXPECT_FALSE(io->lockResource("logs", "shared.txt"));
    EXPECT_FALSE(io->isResourceLocked("logs", "other.txt"));

    child.release();
    EXPECT_FALSE(io->isResourceLocked("logs", "shared.txt"));  // and holds nothing afterwards
    auto mine = io->lockResource("logs", "shared.txt");
    ASSERT_TRUE(mine);
    // A second lock of the same name is not taken, in this process either.
    EXPECT_FALSE(io->lockResource("logs", "shared.txt"));
    mine.reset();
    EXPECT_TRUE(io->lockResource("logs", "shared.txt"));
}

TEST(ResourceLocks, ALockFileLastsOnlyWhileItsLockIsHeld) {
    MarzelTest::cRerootedUser user;
    auto io = createIOResourceInstance();
    const std::string file = cResourceLock::getLockFilePath(getResourceLockName("logs", "x Plugin Log.txt"));
    EXPECT_FALSE(io->isResourceLocked("logs", "x Plugin Log.txt"));  // taken and given up at once
    EXPECT_FALSE(fs::exists(file));
    auto held = io->lockResource("logs", "x Plugin Log.txt");
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_FALSE(io->lockResource("logs", "x Plugin Log.txt"));  // a refused taker removes nothing
    EXPECT_TRUE(fs::is_regular_file(file));
    held.reset();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(fs::path(file).parent_path()));
}

TEST(ResourceLocks, LockFilesAreKeptPrivateAndLinksAreNotFollowed) {
    MarzelTest::cRerootedUser user;
    auto io = createIOResourceInstance();
    auto lock = io->lockResource("user", "a/b");
    ASSERT_TRUE(lock);
    const std::string file = cResourceLock::getLockFilePath(getResourceLockName("user", "a/b"));
    const fs::path folder = fs::path(file).parent_path();
    EXPECT_EQ(folder, user / "runtime" / "tavik-audio-locks");
    EXPECT_TRUE(fs::is_regular_file(file));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link planted where a lock file goes is not followed and its target stays untouched.
    const fs::path target = user / "target.txt";
    MarzelTest::writeTextFile(target, "keep");
    const std::string planted = cResourceLock::getLockFilePath(getResourceLockName("user", "planted"));
    fs::create_symlink(target, planted);
    EXPECT_FALSE(io->lockResource("user", "planted"));
    EXPECT_EQ(MarzelTest::readTextFile(target), "keep");

    // A domain that tries to climb out still makes its file inside the lock folder.
    auto climbing = io->lockResource("../x", "y");
    EXPECT_TRUE(climbing);
    EXPECT_TRUE(fs::is_regular_file(folder / "Tavik%2f..%2fx__y"));
    EXPECT_FALSE(fs::exists(user / "runtime" / "x__y"));
}

// The lock folder is the runtime folder's, else the home's cache's; with neither (no usable
// home: missing, read-only, or unset with no account home) it is a folder of the user's own
// in the temporary folder, and no home is made for it.
TEST(ResourceLocks, WithoutARuntimeFolderOrAHomeTheLocksLiveInAFolderOfTheUsersOwnInTheTemporaryFolder) {
    MarzelTest::cRerootedUser user;
    fs::create_directories(user / "tmp");
    const fs::path own = user / "tmp" / ("tavik-audio-locks-" + std::to_string(::geteuid()));
    const fs::path home = user / "home";
    const struct {
        const char* runtime;  // XDG_RUNTIME_DIR under the scratch folder, or none
        const char* home;     // HOME under the scratch folder
        fs::path folder;
    } kCases[] = {
        {"runtime", "home", user / "runtime/tavik-audio-locks"},
        {nullptr, "home", home / ".cache/tavik-audio-locks"},
        {"no-such-runtime", "home", home / ".cache/tavik-audio-locks"},
        {nullptr, "missing", own},
        {nullptr, "home/file", own},  // a file where the home should be
    };
    MarzelTest::writeTextFile(home / "file", "not a folder");
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.runtime ? c.runtime : "(no runtime folder)") + ", HOME " + c.home);
        if (c.runtime) ::setenv("XDG_RUNTIME_DIR", (user / c.runtime).c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("HOME", (user / c.home).c_str(), 1);
        const std::string file = cResourceLock::getLockFilePath("Tavik/logs__x");
        EXPECT_EQ(fs::path(file).parent_path(), c.folder);
        cResourceLock lock("Tavik/logs__x");
        EXPECT_TRUE(lock.isTaken());
        EXPECT_TRUE(fs::is_regular_file(file));
        struct stat info {};
        ASSERT_EQ(::lstat(c.folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(fs::exists(user / "missing"));

    // A link in its place (planted by another user of the temporary folder, say) is not used:
    // no lock is taken, and nothing is made where it leads.
    fs::remove_all(own);
    fs::create_directories(user / "elsewhere");
    fs::create_directory_symlink(user / "elsewhere", own);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("HOME", (user / "missing").c_str(), 1);
    EXPECT_FALSE(cResourceLock("Tavik/logs__x").isTaken());
    EXPECT_TRUE(fs::is_empty(user / "elsewhere"));
}

// Each plug-in bundle carries its own engine: a lock that another copy in this process holds
// counts as held here, through the process's own open files. Nothing else does: a lock file
// that a dead holder left, a lock of another process, or a link to a lock file held here.
TEST(ResourceLocks, HeldInThisProcessOnlyThroughADescriptorOfItsOwn) {
    MarzelTest::cRerootedUser user;
    const std::string name = getResourceLockName("logs", "x Plugin Log.txt");
    const std::string file = cResourceLock::getLockFilePath(name);
    enum class eHolder { kNone, kAnotherLockHere, kLeftBehind, kAnotherProcess, kLinkToALockHeldHere };
    const struct {
        eHolder holder;
        const char* text;
        bool held;
    } kCases[] = {{eHolder::kNone, "none", false},
                  {eHolder::kAnotherLockHere, "another lock here", true},
                  {eHolder::kLeftBehind, "left behind", false},
                  {eHolder::kAnotherProcess, "another process", false},
                  {eHolder::kLinkToALockHeldHere, "a link to a lock held here", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<cResourceLock> here;
        std::unique_ptr<MarzelTest::cLockingChild> child;
        if (c.holder == eHolder::kAnotherLockHere) {
            here = std::make_unique<cResourceLock>(name.c_str());
        } else if (c.holder == eHolder::kLeftBehind) {
            MarzelTest::writeTextFile(file, "");  // its holder died: the file stays, nobody holds it
        } else if (c.holder == eHolder::kAnotherProcess) {
            child = std::make_unique<MarzelTest::cLockingChild>(std::vector<std::string>{name});
            ASSERT_TRUE(child->tookAll());
        } else if (c.holder == eHolder::kLinkToALockHeldHere) {
            const std::string other = getResourceLockName("logs", "y Plugin Log.txt");
            here = std::make_unique<cResourceLock>(other.c_str());
            fs::create_symlink(cResourceLock::getLockFilePath(other), file);
        }
        if (here) {
            ASSERT_TRUE(here->isTaken());
        }

        EXPECT_EQ(cResourceLock::isHeldInThisProcess(name), c.held);

        child.reset();
        here.reset();
        fs::remove(file);
    }
}

// A signal's handler that ends the process removes the files of the locks this process holds,
// and no other: not another process's (on a name this process held before), nor one that a
// dead holder left. The handler runs in a fork, which holds what this process holds.
TEST(ResourceLocks, ASignalsHandlerRemovesOnlyTheLockFilesHeldHere) {
    MarzelTest::cRerootedUser user;
    const std::string mine = getResourceLockName("logs", "mine Plugin Log.txt");
    const std::string alsoMine = getResourceLockName("Tavik_Process", "00");
    const std::string theirs = getResourceLockName("logs", "theirs Plugin Log.txt");
    const std::string left = getResourceLockName("logs", "left Plugin Log.txt");
    auto held = std::make_unique<cResourceLock>(mine.c_str());
    auto alsoHeld = std::make_unique<cResourceLock>(alsoMine.c_str());
    ASSERT_TRUE(held->isTaken() && alsoHeld->isTaken());
    ASSERT_TRUE(cResourceLock(theirs.c_str()).isTaken());  // held here once, then given up
    MarzelTest::cLockingChild child({theirs});
    ASSERT_TRUE(child.tookAll());
    MarzelTest::writeTextFile(cResourceLock::getLockFilePath(left), "");  // its holder died

    const pid_t handler = ::fork();
    if (handler == 0) {
        cResourceLock::removeHeldLockFilesForSignal();
        ::_exit(0);
    }
    ASSERT_GT(handler, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(handler, &status, 0), handler);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(cResourceLock::getLockFilePath(mine)));
    EXPECT_FALSE(fs::exists(cResourceLock::getLockFilePath(alsoMine)));
    EXPECT_TRUE(fs::is_regular_file(cResourceLock::getLockFilePath(theirs)));
    EXPECT_TRUE(fs::is_regular_file(cResourceLock::getLockFilePath(left)));
    // Here they are given up as usual (their files gone already).
    held.reset();
    alsoHeld.reset();
    EXPECT_TRUE(cResourceLock(mine.c_str()).isTaken());
}

// A signal may come while another thread makes a lock or gives one up: the handler waits for
// that thread and removes the file too, and no lock is taken once it has run, so the process
// that ends right after it leaves no file. Each stop is a fork of a fresh process, whose locker
// thread makes and gives up locks while the handler runs at a moment that differs from stop to
// stop, and which then ends at once, as the handler's raised signal ends it. The locker counts
// the locks it has taken, not those it has tried: a stop whose locker takes none fails.
TEST(ResourceLocks, ASignalsHandlerLeavesNoFileOfALockBeingMadeOrGivenUp) {
    MarzelTest::cRerootedUser user;
    MarzelTest::runInChildProcess([] {
        constexpr int kStops = 200;
        constexpr int kExitTookTooFew = 3;
        const fs::path folder = cResourceLock::getLockFolder();
        int stopsThatLeftFiles = 0;
        for (int stop = 0; stop < kStops; ++stop) {
            const pid_t child = ::fork();
            if (child == 0) {
                std::atomic<int> tried{0};
                std::atomic<int> taken{0};
                std::thread([&tried, &taken] {
                    for (int i = 0;; ++i) {
                        const std::string name = std::to_string(i) + " Plugin Log.txt";
                        const cResourceLock lock(getResourceLockName("logs", name.c_str()).c_str());
                        if (lock.isTaken()) taken.fetch_add(1);
                        tried.fetch_add(1);
                    }
                }).detach();
                // Every lock of a new name is taken; a thousand tries more than needed means
                // they no longer are.
                const int wanted = 20 + stop % 50;
                while (taken.load() < wanted && tried.load() < wanted + 1000) {
                }
                if (taken.load() < wanted) ::_exit(kExitTookTooFew);
                cResourceLock::removeHeldLockFilesForSignal();
                ::_exit(0);
            }
            ASSERT_GT(child, 0);
            int status = -1;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0) << "stop " << stop << ": the locker took too few locks";
            std::vector<fs::path> left;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder)) left.push_back(entry.path());
            if (!left.empty()) ++stopsThatLeftFiles;
            for (const fs::path& path : left) fs::remove(path);
        }
        EXPECT_EQ(stopsThatLeftFiles, 0) << "of " << kStops << " stops";
    });
}

TEST(ResourceDomainCache, ConcurrentStressResolutionStaysConsistent) {
    MarzelTest::cRerootedUser user;
    setBinaryFolderForTesting(ConvertToWideStringFromUTF8((user / "bin").string().c_str()) + L"/");
    auto io = createIOResourceInstance();
    const std::vector<std::string> kDomains = {
        "app",   "sound",      "app_mq",      "user",        "extmidi",      "logs",         "cache",
        "prg",   "vst",        "root",        "binary",      "locks",        "Nimbolt/app",  "Nimbolt/user",
        "Tavik Online Installer/prg", "Halverd/NOREDIRECTapp", "NOOVERRIDEuser", "Nimbolt/NOREDIRECTapp",
        "Corvane/cache", "Nimbolt/NOOVERRIDEapp"};
    std::vector<std::wstring> expected;
    for (const auto& d : kDomains) expected.push_back(createIOResourceInstance()->getResourcePath(d.c_str(), "f"));

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12500; ++i) {
                const size_t k = static_cast<size_t>(t * 7 + i) % kDomains.size();
                if (i % 50 == 0) io->setPath("Extra/app" + std::to_string(t), L"/x/");
                if (io->getResourcePath(kDomains[k].c_str(), "f") != expected[k]) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    setBinaryFolderForTesting(L"");
}

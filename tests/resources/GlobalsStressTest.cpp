// The globals under concurrent use: threads build, release and flush globals while others
// scan "app" and "user" into one shared globals object, open resources and take named
// mutexes. Every name must end up filed under its own domain only.
#include "BrelTestWriter.h"
#include "GlobalsTestTree.h"
#include "MarzelGlobals.h"
#include "PemThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using MarzelTest::writeTextFile;

namespace {

constexpr int kNamesPerDomain = 12;
constexpr int kThreads = 6;
constexpr int kRounds = 60;

std::string appName(int i) { return "AppFile" + std::to_string(i) + ".txt"; }
std::string userName(int i) { return "UserFile" + std::to_string(i) + ".txt"; }

} // namespace

TEST(GlobalsStress, ScansOpensLocksAndRebuildsOnManyThreads) {
    MarzelTest::cGlobalsTree tree;
    std::vector<MarzelTest::cBrelTestEntry> packed;
    for (int i = 0; i < kNamesPerDomain; ++i) {
        if (i % 3 == 0)
            packed.push_back({appName(i), "C", appName(i)});
        else
            writeTextFile(tree.app() / ("f" + std::to_string(i % 4)) / appName(i), appName(i));
        writeTextFile(tree.user() / ("u" + std::to_string(i % 3)) / userName(i), userName(i));
    }
    writeTextFile(tree.app() / "pack.brel", MarzelTest::writeBrelPackage(packed));

    pMarzelGlobals shared = getMarzelGlobals();
    std::atomic<int> failures{0};
    std::atomic<int> counter{0};  // changed only while the named mutex is held
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const int i = (t * 7 + round) % kNamesPerDomain;
                switch (t % 3) {
                case 0:  // scans of both domains on the shared globals, at the same time
                    shared->scanDomain("app", round % 10 == 0, false);
                    shared->scanDomain("user", round % 10 == 5, false);
                    break;
                case 1: {  // build, use, release and flush globals
                    pMarzelGlobals globals = getMarzelGlobals();
                    std::string text;
                    if (globals->getTextResource("app", appName(i).c_str(), true, text, false) != appName(i)) ++failures;
                    if (round % 4 == 0) flushMarzelGlobals();
                    break;
                }
                default: {  // opens and named mutexes on the shared globals
                    if (!shared->openResource("user", userName(i).c_str(), true)) ++failures;
                    if (!shared->openResource("app", appName(i).c_str(), true)) ++failures;
                    auto held = shared->lockMutex("stress");
                    const int before = counter.load(std::memory_order_relaxed);
                    std::this_thread::yield();
                    counter.store(before + 1, std::memory_order_relaxed);
                    break;
                }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter.load(), kRounds * (kThreads / 3));
    pMarzelGlobals latest = getMarzelGlobals();
    for (const pMarzelGlobals& globals : {shared, latest}) {
        for (int i = 0; i < kNamesPerDomain; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(globals->resourceExists("app", appName(i).c_str(), true));
            EXPECT_FALSE(globals->resourceExists("user", appName(i).c_str(), true));
            EXPECT_TRUE(globals->resourceExists("user", userName(i).c_str(), true));
            EXPECT_FALSE(globals->resourceExists("app", userName(i).c_str(), true));
        }
    }
}

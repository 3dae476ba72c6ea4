// Alerts (headless sink), the audio-thread hand-over, key state and preference blobs.
#include "ChildProcess.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "OSUtils.h"
#include "TQExceptions.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace {

// The trace hook and the alert sink fill the vector they were given: each test brings its
// own, so a repeated run starts empty.
void collect(const char* iLine, void* iLines) { static_cast<std::vector<std::string>*>(iLines)->emplace_back(iLine); }

// Substring match, so a trace line may carry more text around the part looked for. With no lines
// at all the answer is false.
bool anyLineHolds(const std::vector<std::string>& iLines, const std::string& iText) {
    for (const auto& line : iLines)
        if (line.find(iText) != std::string::npos) return true;
    return false;
}

// Keeps the message and drops the title. iShown must point to a vector that lives until the sink
// is taken out again.
bool recordingSink(const std::string&, const std::string& iMessage, void* iShown) {
    static_cast<std::vector<std::string>*>(iShown)->push_back(iMessage);
    return true;
}

} // namespace

// One Cancel blocks every later alert for the rest of the process, so the test runs in a
// child process of its own and leaves this one's alerts working.
TEST(Alerts, CancelSilencesEveryLaterAlert) {
    MarzelTest::runInChildProcess([] {
        // A headless answer of false plays the part of Cancel, so the first alert returns false.
        Tavik::setHeadlessAlertAnswer(false);
        EXPECT_FALSE(Tavik::alert("first"));
        // Back to true before the second alert: its false can then only come from the remembered
        // Cancel, not from the headless answer.
        Tavik::setHeadlessAlertAnswer(true);
        std::vector<std::string> lines;
        // Hooked in after the first alert, so the empty vector shows that a silenced alert leaves
        // no trace line either.
        Tavik::setTraceHook(&collect, &lines);
        EXPECT_FALSE(Tavik::alert("second"));
        Tavik::setTraceHook(nullptr, nullptr);
        EXPECT_TRUE(lines.empty());
    });
    EXPECT_TRUE(Tavik::alert("this process still shows alerts"));
}

TEST(Alerts, AnAlertDuringAnotherIsSkipped) {
    std::vector<std::string> lines;
    Tavik::setTraceHook(&collect, &lines);
    // Static because the sink lambda captures nothing and could not reach a local.
    static bool sInner = true;
    Tavik::setAlertSink(
        [](const std::string&, const std::string&, void*) {
            EXPECT_TRUE(Tavik::alertIsActive());
            // The nested call must return false without calling the sink, or the sink would call
            // itself without end.
            sInner = Tavik::alert("inner text");
            return true;
        },
        nullptr);
    // The outer alert still returns the sink's own true; the refusal inside does not change it.
    EXPECT_TRUE(Tavik::alert("outer"));
    Tavik::setTraceHook(nullptr, nullptr);
    EXPECT_FALSE(sInner);
    EXPECT_TRUE(anyLineHolds(lines, "MORE THAN ONE ALERT!!!  skipped: inner text"));
    EXPECT_FALSE(Tavik::alertIsActive());
    Tavik::setAlertSink(nullptr, nullptr);
}

// An alert on the marked thread returns false at once and shows nothing. Its text waits until
// deliverAudioThreadAlerts() passes it to the sink, here on the test's own thread.
TEST(Alerts, AudioThreadHandsItsTextToTheMessageThread) {
    std::vector<std::string> shown;
    Tavik::setAlertSink(&recordingSink, &shown);
    bool answer = true;
    std::thread audio([&] {
        Tavik::markAudioThread(true);
        answer = Tavik::alert("from the audio thread");
    });
    // The join comes before answer and shown are read, so these plain variables need no lock.
    audio.join();
    EXPECT_FALSE(answer);
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "from the audio thread");
    // Each text is delivered once: a second call finds nothing waiting and returns false.
    EXPECT_FALSE(Tavik::deliverAudioThreadAlerts());
    // The sink holds a pointer to the local vector, so it has to go before the test returns.
    Tavik::setAlertSink(nullptr, nullptr);
}

// In each round 8 threads raise an alert together. The one that gets in stays in the sink until
// the other 7 have been refused, so the calls are sure to overlap.
TEST(Alerts, ConcurrentStressShowsOneAlertPerRound) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    static std::atomic<int> sShown{0};
    static std::atomic<int> sRefused{0};
    Tavik::setAlertSink(
        [](const std::string&, const std::string&, void*) {
            // Were two threads let in during one round, at most 6 refusals could follow and both
            // would spin here: that failure shows as a hang, not as a bad round.
            ++sShown;
            while (sRefused.load() < kThreads - 1) std::this_thread::yield();  // the others try meanwhile
            return true;
        },
        nullptr);
    std::atomic<int> badRounds{0};
    // The barrier runs this once per round while all the threads wait, so checking and resetting
    // the counters cannot race with them. std::barrier requires a completion function that does
    // not throw.
    std::barrier roundEnd(kThreads, [&]() noexcept {
        if (sShown.load() != 1) ++badRounds;
        sShown = 0;
        sRefused = 0;
    });
    std::barrier roundStart(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                roundStart.arrive_and_wait();
                // The refused threads must count themselves before they wait at the round's end,
                // since that count releases the thread in the sink.
                if (!Tavik::alert("stress")) ++sRefused;
                roundEnd.arrive_and_wait();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(badRounds.load(), 0);
    Tavik::setAlertSink(nullptr, nullptr);
}

TEST(KeyState, HeadlessEveryKeyIsUp) {
    for (int key = Tavik::kKeyShift; key <= Tavik::kKeyRight; ++key) EXPECT_FALSE(Tavik::keyIsDown(key)) << key;
    EXPECT_EQ(Tavik::getBrowserVersion(), "");
}

TEST(Preferences, BlobsRoundTripInPrivateFiles) {
    // Must come before the first write: it puts the preference files under user / "config" instead
    // of the real account.
    MarzelTest::cRerootedUser user;
    const uint8_t bytes[] = {1, 2, 3};
    std::vector<std::string> lines;
    Tavik::setTraceHook(&collect, &lines);
    Tavik::WriteToPreferencesFile("com.tavikaudio.app", "userid_me", "", bytes, bytes + 3);
    // Starts with a stale byte: the read must replace the contents, giving {1, 2, 3} and not {9,
    // 1, 2, 3}.
    std::vector<uint8_t> read = {9};
    Tavik::ReadFromPreferencesFile("com.tavikaudio.app", "userid_me", "", read);
    EXPECT_EQ(read, std::vector<uint8_t>({1, 2, 3}));

    const std::string token = "token-value-SECRET";
    Tavik::WriteToPreferencesFile("com.tavikaudio.app", "token_me", "", reinterpret_cast<const uint8_t*>(token.data()),
                                  reinterpret_cast<const uint8_t*>(token.data() + token.size()));
    Tavik::ReadFromPreferencesFile("com.tavikaudio.app", "token_me", "", read);
    EXPECT_EQ(std::string(read.begin(), read.end()), token);
    Tavik::setTraceHook(nullptr, nullptr);
    // The hook was in place for both the write and the read, so neither may trace the token's
    // value.
    EXPECT_FALSE(anyLineHolds(lines, "SECRET"));

    const std::string file = Tavik::getPreferencesFilePath("com.tavikaudio.app", "userid_me");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits; what is left lets only the owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((user / "config" / "com.tavikaudio.app").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    try {
        Tavik::ReadFromPreferencesFile("com.tavikaudio.app", "never_written", "", read);
        FAIL() << "no exception";
    } catch (const xTQException& e) {
        EXPECT_STREQ(e.what(), "Cannot obtain value from preferences");
    }
}

// Each key would leave the folder or name no file if used as it is, yet must end as a regular file
// directly inside it.
TEST(Preferences, NamesStayInsideTheApplicationFolder) {
    MarzelTest::cRerootedUser user;
    const uint8_t bytes[] = {7};
    for (const char* key : {"../x", "..", ".", "a/b", ""}) {
        SCOPED_TRACE(key);
        Tavik::WriteToPreferencesFile("app", key, "", bytes, bytes + 1);
        const std::filesystem::path file = Tavik::getPreferencesFilePath("app", key);
        // parent_path() works on the text alone, so a path left as "app/../x" has the parent
        // "app/.." and fails here.
        EXPECT_EQ(file.parent_path(), user / "config" / "app");
        EXPECT_TRUE(std::filesystem::is_regular_file(file));
    }
    Tavik::WriteToPreferencesFile("../evil", "k", "", bytes, bytes + 1);
    // Two steps up, from file to application folder to "config": the application name may not
    // climb out either.
    EXPECT_EQ(std::filesystem::path(Tavik::getPreferencesFilePath("../evil", "k")).parent_path().parent_path(),
              user / "config");
}

// Without $XDG_CONFIG_HOME and without a usable home preferences are not kept: a write fails,
// a read finds nothing, and no home is made for them, nor is a shared folder (the temporary
// one) taken in its place, where another user could put settings for this one to read.
TEST(Preferences, WithoutAHomeNothingIsKeptAndNoHomeIsMade) {
    MarzelTest::cRerootedUser user;
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", (user / "missing").c_str(), 1);
    const uint8_t bytes[] = {7};
    std::vector<uint8_t> read{1, 2};
    try {
        Tavik::WriteToPreferencesFile("com.tavikaudio.app", "k", "", bytes, bytes + 1);
        FAIL() << "no exception";
    } catch (const xTQException& e) {
        EXPECT_STREQ(e.what(), "Cannot synchronize / flush preference data");
    }
    EXPECT_THROW(Tavik::ReadFromPreferencesFile("com.tavikaudio.app", "k", "", read), xTQException);
    // The failed read leaves the caller's vector as it was.
    EXPECT_EQ(read, (std::vector<uint8_t>{1, 2}));
    EXPECT_FALSE(std::filesystem::exists(user / "missing"));

    // With a home, a missing ~/.config is made in it.
    ::setenv("HOME", (user / "home").c_str(), 1);
    // The same call that failed above now works, so the folder is looked up again and the earlier
    // failure is not remembered.
    Tavik::WriteToPreferencesFile("com.tavikaudio.app", "k", "", bytes, bytes + 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(user / "home/.config/com.tavikaudio.app/k"));
}

// A call that should wait for something the test holds (a removal waiting for a call under
// way, a stop waiting for a load, a lock waiting for its holder), run on a thread of its own,
// and what the kernel counts of that thread. The test waits until the call has returned or is
// seen waiting, on what it observes and never on the clock: however busy the machine, a call
// seen waiting has reached its wait, and one that returned before the release returned early.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace MarzelTest {

// What the kernel counts of one thread of this process: how often it has blocked, how often it
// left its core while it could have run on (it yielded, or its time was up), its time on a core
// in nanoseconds, and whether it is blocked now.
struct cThreadCounts {
    int64_t fBlocks = 0;
    int64_t fSwitchedOff = 0;
    int64_t fOnCoreNs = 0;
    bool fBlockedNow = false;
};

inline cThreadCounts countsOf(pid_t iThread) {
    cThreadCounts counts;
    const std::string task = "/proc/self/task/" + std::to_string(iThread);
    std::ifstream status(task + "/status");
    const std::string blocks = "voluntary_ctxt_switches:", switchedOff = "nonvoluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, blocks.size(), blocks) == 0) counts.fBlocks = std::stoll(line.substr(blocks.size()));
        if (line.compare(0, switchedOff.size(), switchedOff) == 0)
            counts.fSwitchedOff = std::stoll(line.substr(switchedOff.size()));
    }
    std::ifstream(task + "/schedstat") >> counts.fOnCoreNs;
    // "<tid> (<name>) <state> ...": the name may hold blanks and brackets, the state follows
    // the last closing one.
    std::ifstream statFile(task + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
        const char state = stat[close + 2];
        counts.fBlockedNow = state == 'S' || state == 'D';
    }
    return counts;
}

// Runs iCall on a thread of its own at once. It is seen waiting once its thread, since the call
// began, has blocked and is blocked now, has blocked three times, has left its core ten times
// while it could have run on (a spin that yields, where other threads want the core), or has
// spent 50 ms on a core (a spin where they do not): a call with nothing to wait for returns
// long before any of these. A return before the test sets iReleased is a return with the thing
// waited for still held.
class cWaitingCall {
public:
    cWaitingCall(std::function<void()> iCall, const std::atomic<bool>& iReleased)
        : fThread([this, call = std::move(iCall), &iReleased] {
              fThreadId = gettid();
              fBefore = countsOf(fThreadId);
              fStarted = true;
              call();
              fReturnedEarly = !iReleased.load();
              fReturned = true;
          }) {}
    ~cWaitingCall() {
        if (fThread.joinable()) fThread.join();
    }
    cWaitingCall(const cWaitingCall&) = delete;
    cWaitingCall& operator=(const cWaitingCall&) = delete;

    // Until the call has returned or is seen waiting.
    void awaitReturnedOrWaiting() const {
        while (!fReturned.load() && !waiting()) std::this_thread::yield();
    }
    bool returned() const { return fReturned.load(); }
    // Once the test has released what the call waits for: true when the call had returned before.
    bool joinReturnedEarly() {
        fThread.join();
        return fReturnedEarly.load();
    }

private:
    bool waiting() const {
        if (!fStarted.load()) return false;
        const cThreadCounts now = countsOf(fThreadId);
        const int64_t blocks = now.fBlocks - fBefore.fBlocks;
        return (blocks >= 1 && now.fBlockedNow) || blocks >= 3 || now.fSwitchedOff - fBefore.fSwitchedOff >= 10 ||
               now.fOnCoreNs - fBefore.fOnCoreNs >= 50000000;
    }

    pid_t fThreadId = 0;    // written before fStarted
    cThreadCounts fBefore;  // written before fStarted
    std::atomic<bool> fStarted{false}, fReturned{false}, fReturnedEarly{false};
    std::thread fThread;  // last: starts once the members above are made
};

} // namespace MarzelTest

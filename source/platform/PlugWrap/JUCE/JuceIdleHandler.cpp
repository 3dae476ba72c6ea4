#include "JuceIdleHandler.h"

#include "LogUtils.h"
#include "PemThreads.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// How long exit() waits for a tick that runs: a tick that waits in turn for the exiting thread
// must not hang the process.
constexpr std::chrono::milliseconds kExitWaitForTick{2000};

class cIdleTimer final : public juce::Timer {
public:
    void timerCallback() override { cIdleHandler::MacTimerAction(); }
};

} // namespace

struct cIdleHandler::sState {
    PemThreads::Mutex fMutex;
    std::vector<iIdler*> fIdlers;
    juce::Timer* fTimer = nullptr;  // null when none
    bool fExitHookSet = false;
    std::atomic<bool> fExiting{false};  // exit() has begun: no tick calls an idler
};

cIdleHandler::sState& cIdleHandler::state() {
    // Never destroyed: exit() destroys this library's statics while JUCE's message thread,
    // which a host that exits with processors alive leaves running, may still tick. A
    // destroyed mutex locked there writes into freed heap memory, which breaks the host's
    // malloc later ("malloc_consolidate(): unaligned fastbin chunk detected").
    static sState* const sTheState = new sState;
    return *sTheState;
}

// Registered with the first idler, after this library's statics and the first instance's
// were made, so exit() calls it before it destroys them: a tick that runs ends first, and the
// ticks after it call no idler, whose instances use those statics.
void cIdleHandler::stopTicksAtExit() {
    sState& s = state();
    s.fExiting.store(true);
    const auto giveUp = std::chrono::steady_clock::now() + kExitWaitForTick;
    while (!s.fMutex.tryLock()) {
        if (std::chrono::steady_clock::now() >= giveUp) return;
        PemThreads::Thread::sleep(1);
    }
    s.fMutex.unlock();
}

void cIdleHandler::registerIdler(iIdler* iIdler, double iPeriodMs) {
    if (gLogUtilsTraceVerbose) Tavik::trace("registerIdler: %p, %g", static_cast<void*>(iIdler), iPeriodMs);
    initIdleHandling(iPeriodMs);
    sState& s = state();
    PemThreads::MutexLock lock(s.fMutex);
    s.fIdlers.push_back(iIdler);
    if (!s.fExitHookSet) s.fExitHookSet = std::atexit(&cIdleHandler::stopTicksAtExit) == 0;
}

void cIdleHandler::unregisterIdler(iIdler* iIdler) {
    sState& s = state();
    PemThreads::MutexLock lock(s.fMutex);
    const auto found = std::find(s.fIdlers.begin(), s.fIdlers.end(), iIdler);
    if (found != s.fIdlers.end()) s.fIdlers.erase(found);
    if (s.fIdlers.empty() && s.fTimer != nullptr) {
        juce::Timer* timer = s.fTimer;
        s.fTimer = nullptr;
        timer->stopTimer();
        delete timer;
    }
}

void cIdleHandler::initIdleHandling(double iPeriodMs) {
    Tavik::cScopeTrace scope(true);
    scope("static void cIdleHandler::initIdleHandling(double)");
    sState& s = state();
    PemThreads::MutexLock lock(s.fMutex);  // the timer's record is shared with unregisterIdler
    if (s.fTimer != nullptr) return;
    // A period that is no finite positive number (an idle rate of 0, NaN) falls back to 60 Hz.
    const double period = std::isfinite(iPeriodMs) && iPeriodMs > 0.0 ? iPeriodMs : 1000.0 / 60.0;
    const int milliseconds = static_cast<int>(std::clamp(std::lround(period), 1L, 3600000L));
    auto* timer = new cIdleTimer();
    timer->startTimer(milliseconds);
    s.fTimer = timer;
}

void cIdleHandler::IdleAll() {
    sState& s = state();
    try {
        PemThreads::MutexLock lock(s.fMutex);
        // The size is read again after each call; exit() may begin during a tick.
        for (size_t i = 0; i < s.fIdlers.size() && !s.fExiting.load(); ++i) s.fIdlers[i]->idle();
    } catch (...) {
        Tavik::trace("idleAll unknown exception");
    }
}

void cIdleHandler::MacTimerAction() {
    if (gLogUtilsTraceVerbose) Tavik::trace("static void cIdleHandler::MacTimerAction()");
    IdleAll();
}

bool cIdleHandler::hasTimer() {
    sState& s = state();
    PemThreads::MutexLock lock(s.fMutex);
    return s.fTimer != nullptr;
}

int cIdleHandler::getTimerInterval() {
    sState& s = state();
    PemThreads::MutexLock lock(s.fMutex);
    return s.fTimer != nullptr ? s.fTimer->getTimerInterval() : 0;
}

size_t cIdleHandler::getIdlerCount() {
    sState& s = state();
    PemThreads::MutexLock lock(s.fMutex);
    return s.fIdlers.size();
}

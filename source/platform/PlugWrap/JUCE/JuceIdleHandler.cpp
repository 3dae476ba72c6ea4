#include "JuceIdleHandler.h"

#include "LogUtils.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>

namespace {

class cIdleTimer final : public juce::Timer {
public:
    void timerCallback() override { cIdleHandler::MacTimerAction(); }
};

} // namespace

std::vector<iIdler*> cIdleHandler::gIdlers;
PemThreads::Mutex cIdleHandler::gIdlersMutex;
juce::Timer* cIdleHandler::gMacTimerRef = nullptr;

void cIdleHandler::registerIdler(iIdler* iIdler, double iPeriodMs) {
    if (gLogUtilsTraceVerbose) Tavik::trace("registerIdler: %p, %g", static_cast<void*>(iIdler), iPeriodMs);
    initIdleHandling(iPeriodMs);
    PemThreads::MutexLock lock(gIdlersMutex);
    gIdlers.push_back(iIdler);
}

void cIdleHandler::unregisterIdler(iIdler* iIdler) {
    PemThreads::MutexLock lock(gIdlersMutex);
    const auto found = std::find(gIdlers.begin(), gIdlers.end(), iIdler);
    if (found != gIdlers.end()) gIdlers.erase(found);
    if (gIdlers.empty() && gMacTimerRef != nullptr) {
        juce::Timer* timer = gMacTimerRef;
        gMacTimerRef = nullptr;
        timer->stopTimer();
        delete timer;
    }
}

void cIdleHandler::initIdleHandling(double iPeriodMs) {
    Tavik::cScopeTrace scope(true);
    scope("static void cIdleHandler::initIdleHandling(double)");
    PemThreads::MutexLock lock(gIdlersMutex);  // the timer reference is shared with unregisterIdler
    if (gMacTimerRef != nullptr) return;
    // A period that is no finite positive number (an idle rate of 0, NaN) falls back to 60 Hz.
    const double period = std::isfinite(iPeriodMs) && iPeriodMs > 0.0 ? iPeriodMs : 1000.0 / 60.0;
    const int milliseconds = static_cast<int>(std::clamp(std::lround(period), 1L, 3600000L));
    auto* timer = new cIdleTimer();
    timer->startTimer(milliseconds);
    gMacTimerRef = timer;
}

void cIdleHandler::IdleAll() {
    try {
        PemThreads::MutexLock lock(gIdlersMutex);
        for (size_t i = 0; i < gIdlers.size(); ++i) gIdlers[i]->idle();  // the size is read again after each call
    } catch (...) {
        Tavik::trace("idleAll unknown exception");
    }
}

void cIdleHandler::MacTimerAction() {
    if (gLogUtilsTraceVerbose) Tavik::trace("static void cIdleHandler::MacTimerAction()");
    IdleAll();
}

bool cIdleHandler::hasTimer() {
    PemThreads::MutexLock lock(gIdlersMutex);
    return gMacTimerRef != nullptr;
}

int cIdleHandler::getTimerInterval() {
    PemThreads::MutexLock lock(gIdlersMutex);
    return gMacTimerRef != nullptr ? gMacTimerRef->getTimerInterval() : 0;
}

size_t cIdleHandler::getIdlerCount() {
    PemThreads::MutexLock lock(gIdlersMutex);
    return gIdlers.size();
}

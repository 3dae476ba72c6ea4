// The idle tick of the whole process: one repeating juce::Timer on JUCE's message thread,
// shared by every plug-in processor loaded in the process, calling each registered idler in
// turn. A processor registers when it is constructed and unregisters before it deletes its
// instance, so a tick never reaches a processor that is going away.
// Threads: ticks on the message thread; registration from the threads on which the
// framework constructs and destroys processors. A recursive mutex guards the list, so an
// idler may register or unregister idlers from inside its own idle().
// The end of the process: a host may call exit() with processors alive and JUCE's message
// thread still running. Once exit() has begun no tick calls an idler, and the list, its mutex
// and the timer's record are never destroyed, so a late tick, or a processor the host destroys
// after this library's statics, finds them whole.
#pragma once

#include <cstddef>

// Anything the idle timer calls. Never deleted through this interface.
class iIdler {
public:
    virtual void idle() = 0;

protected:
    ~iIdler() = default;
};

// Static members only: the state exists once per process.
class cIdleHandler {
public:
    cIdleHandler() = delete;

    // Starts the timer with iPeriodMs when none runs, then appends the idler. The first one
    // also has exit() stop the ticks before it destroys this library's statics.
    static void registerIdler(iIdler* iIdler, double iPeriodMs);
    // Removes the first entry equal to the idler (an unknown idler changes nothing); the last
    // one to leave stops and forgets the timer.
    static void unregisterIdler(iIdler* iIdler);
    // Installs the timer with this period (milliseconds, rounded, at least 1) unless one runs.
    static void initIdleHandling(double iPeriodMs);
    // One tick: every idler in list order. An exception ends the tick (traced "idleAll unknown
    // exception"); the timer keeps running. Once exit() has begun, a tick calls no idler.
    static void IdleAll();
    // The timer's callback.
    static void MacTimerAction();

    // Whether the timer exists, and its interval in milliseconds (0 when none).
    static bool hasTimer();
    static int getTimerInterval();
    static size_t getIdlerCount();

private:
    struct sState;
    static sState& state();
    static void stopTicksAtExit();
};

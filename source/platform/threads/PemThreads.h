// Thread layer: the engine's only door to threads and synchronisation. A recursive mutex
// and its scope lock, an auto-reset event with a timed wait, full-barrier atomics and a
// thread object that runs its own run(). Built on std::thread, pthreads and std::atomic.
// Threads: every operation may be called from any thread; lock() may block (never on the
// audio thread unless the holder is known to be brief, as the trace lock is).
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

namespace PemThreads {

// A failed platform call: the operation's text, then " [status]" when the status is non-zero.
class Exception : public std::exception {
public:
    Exception(const std::string& iMessage, int32_t iStatus);
    ~Exception() override;
    const char* what() const noexcept override;
    int32_t getStatus() const noexcept { return fStatus; }

private:
    std::string fMessage;
    int32_t fStatus;
};

// Formats the message and throws a PemThreads::Exception (the layer's one raise site).
[[noreturn]] void throwCarbonException(const std::string& iWhat, int iStatus);

// Status codes reported by the layer (kept from the original platform's values).
constexpr int kTimeoutStatus = -29296;

class Mutex {
public:
    Mutex();
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() const;    // recursive: the holder may enter again
    void unlock() const;  // leave once per lock()
    bool tryLock() const; // never waits; true when entered

private:
    struct Impl;
    Impl* fImpl;
};

class MutexLock {
public:
    explicit MutexLock(const Mutex& iMutex);
    virtual ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    const Mutex* fMutex;
};

// Auto-reset event: signal() sets it, the next successful wait clears it. Signals given
// while nobody waits do not count up.
class Event {
public:
    Event();
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void signal();
    bool timedWait(int iMs);  // true when set (and clears it), false on time-out

private:
    struct Impl;
    Impl* fImpl;
};

// Full-barrier atomics over plain int locations; increment/decrement/add return the NEW
// value, swap the OLD one, swapIfEqual whether it stored.
class AtomicInt {
public:
    explicit AtomicInt(int iValue = 0) : fValue(iValue) {}

    static int assign(volatile int* iPtr, int iValue);
    static int increment(volatile int* iPtr);
    static int decrement(volatile int* iPtr);
    static int add(volatile int* iPtr, int iDelta);
    static int swap(volatile int* iPtr, int iValue);
    static bool swapIfEqual(volatile int* iPtr, int iExpected, int iValue);
    static int read(const volatile int* iPtr);

    int assign(int iValue) { return assign(&fValue, iValue); }
    int increment() { return increment(&fValue); }
    int decrement() { return decrement(&fValue); }
    int add(int iDelta) { return add(&fValue, iDelta); }
    int swap(int iValue) { return swap(&fValue, iValue); }
    bool swapIfEqual(int iExpected, int iValue) { return swapIfEqual(&fValue, iExpected, iValue); }
    int get() const { return read(&fValue); }

private:
    volatile int fValue;
};

class AtomicPointerBaseClass {
public:
    // Stores iValue; returns the OLD pointer.
    static const void* swap(const void* volatile* iPtr, const void* iValue);
};

class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

struct ThreadIdVoid;
using ThreadId = ThreadIdVoid*;

// A class that wants a thread derives from Thread and overrides run(). The thread exists
// from construction but run() begins only after start(). The owner makes run() return and
// joins before destroying a started thread.
class Thread : public Runnable {
public:
    Thread();
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void run() override {}

    void start();
    void setPriority(int iPriority);          // -10..10, clamped; recorded as a weight
    bool timedJoin(int iMs) const;            // true once the thread has ended
    bool join() const;
    bool isRunning() const;
    int getPriorityWeight() const;            // the weight last set (100 by default)

    static void sleep(int iMs);
    static void yield();
    static int64_t readMsTimer();             // ms since an arbitrary fixed start (monotonic)
    static ThreadId getCurrentId();
    static int priorityWeight(int iPriority); // the weight table, -10..10 clamped

    struct Impl;

private:
    Impl* fImpl;
};

// Every signal blocked on the calling thread while the object lives: a signal's handler then
// runs on another thread, never on this one with its work half done.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t fOld;
};

// For a signal's handler (async-signal-safe): while ioState reads iBusy, another thread, its
// signals blocked, is still at a few system calls that the handler must see the end of; waits
// for that, a second at most (a stalled file system), and returns the state read last.
int waitInSignalHandlerWhile(const std::atomic<int>& iState, int iBusy);

} // namespace PemThreads

// Thread layer over std::thread, std::recursive_mutex, condition variables and std::atomic.
#include "PemThreads.h"

#include "LogUtils.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace PemThreads {

namespace {
// Passed to pthread_attr_setstacksize in the Thread constructor, so it bounds the stack that run()
// of any Thread subclass has to live within.
constexpr size_t kThreadStackBytes = 0x80000;  // 512 KiB, as every engine thread gets

// Indexed by priority + 10: priority -10 takes entry 0 (weight 1), 0 takes entry 10 (weight 100,
// which is also the default of fWeight) and 10 takes entry 20 (weight 10000).
constexpr int kPrioWeights[21] = {1,   2,   3,   5,    7,    10,   15,   25,   50,   75,  100,
                                  150, 250, 500, 750, 1000, 1500, 2500, 5000, 7500, 10000};

// Views a plain int as an atomic in place, which is why the sizes must match; the assertion stops
// the build on a platform where they differ.
std::atomic<int>* asAtomic(volatile int* iPtr) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
    return reinterpret_cast<std::atomic<int>*>(const_cast<int*>(iPtr));
}
} // namespace

//==== Exception ====

Exception::Exception(const std::string& iMessage, int32_t iStatus) : fMessage(iMessage), fStatus(iStatus) {}
Exception::~Exception() = default;
const char* Exception::what() const noexcept { return fMessage.c_str(); }

void throwCarbonException(const std::string& iWhat, int iStatus) {
    std::string message = iWhat;
    if (iStatus != 0) {
        // The longest text, " [-2147483648]", is 14 characters, so it fits with its terminator.
        char status[32];
        std::snprintf(status, sizeof status, " [%d]", iStatus);
        message += status;
    }
    MARZEL_THROW(Exception(message, iStatus));
}

//==== Mutex ====

struct Mutex::Impl {
    std::recursive_mutex fMutex;
};

Mutex::Mutex() : fImpl(new Impl) {}
Mutex::~Mutex() { delete fImpl; }
void Mutex::lock() const { fImpl->fMutex.lock(); }
void Mutex::unlock() const { fImpl->fMutex.unlock(); }
bool Mutex::tryLock() const { return fImpl->fMutex.try_lock(); }

// Keeps a pointer to the mutex, not a copy, so the mutex must outlive the lock object.
MutexLock::MutexLock(const Mutex& iMutex) : fMutex(&iMutex) { fMutex->lock(); }
MutexLock::~MutexLock() { fMutex->unlock(); }

//==== Event ====

struct Event::Impl {
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fSet = false;
};

Event::Event() : fImpl(new Impl) {}
Event::~Event() { delete fImpl; }

// The flag is set under the mutex, so a waiter that has just found it clear is already asleep when
// the notification comes and cannot miss it. A signal with nobody waiting stays in fSet for the
// next wait.
void Event::signal() {
    {
        std::lock_guard<std::mutex> lock(fImpl->fMutex);
        fImpl->fSet = true;
    }
    fImpl->fCondition.notify_one();
}

bool Event::timedWait(int iMs) {
    std::unique_lock<std::mutex> lock(fImpl->fMutex);
    const auto ready = [this] { return fImpl->fSet; };
    // 0x7FFFFFFF means no time limit. Smaller values are a limit in milliseconds, with negative
    // ones raised to 0, which just polls the flag.
    if (iMs >= 0x7FFFFFFF) {
        fImpl->fCondition.wait(lock, ready);
    } else if (!fImpl->fCondition.wait_for(lock, std::chrono::milliseconds(std::max(iMs, 0)), ready)) {
        return false;
    }
    // Cleared while the mutex is still held, so of several waiters one signal lets a single one
    // through.
    fImpl->fSet = false;
    return true;
}

//==== AtomicInt ====

int AtomicInt::assign(volatile int* iPtr, int iValue) {
    asAtomic(iPtr)->store(iValue, std::memory_order_seq_cst);
    return iValue;
}
// The atomic add wraps at 2^32; the new value is computed the same way (no signed overflow).
int AtomicInt::add(volatile int* iPtr, int iDelta) {
    const int old = asAtomic(iPtr)->fetch_add(iDelta, std::memory_order_seq_cst);
    return static_cast<int>(static_cast<uint32_t>(old) + static_cast<uint32_t>(iDelta));
}
int AtomicInt::increment(volatile int* iPtr) { return add(iPtr, 1); }
int AtomicInt::decrement(volatile int* iPtr) { return add(iPtr, -1); }
int AtomicInt::swap(volatile int* iPtr, int iValue) { return asAtomic(iPtr)->exchange(iValue, std::memory_order_seq_cst); }
// iExpected is a copy, so the value found on a mismatch does not reach the caller, who has to read
// again before a retry. The strong form does not fail while the values are equal.
bool AtomicInt::swapIfEqual(volatile int* iPtr, int iExpected, int iValue) {
    return asAtomic(iPtr)->compare_exchange_strong(iExpected, iValue, std::memory_order_seq_cst);
}
int AtomicInt::read(const volatile int* iPtr) {
    return asAtomic(const_cast<volatile int*>(iPtr))->load(std::memory_order_seq_cst);
}

const void* AtomicPointerBaseClass::swap(const void* volatile* iPtr, const void* iValue) {
    static_assert(sizeof(std::atomic<const void*>) == sizeof(const void*));
    auto* atomic = reinterpret_cast<std::atomic<const void*>*>(const_cast<const void**>(iPtr));
    return atomic->exchange(iValue, std::memory_order_seq_cst);
}

//==== Thread ====

// Shared between the Thread object and its running task; whichever of the two lets go
// last deletes it.
struct Thread::Impl {
    // Starts at 2, one share for the Thread object and one for the task. The task's share keeps
    // the mutex and condition alive through its last notify, even if the owner has already been
    // woken and destroyed the Thread.
    std::atomic<int> fShareCount{2};
    Runnable* fRunnable = nullptr;
    pthread_t fTask{};
    Event fStartEvent;
    std::atomic<bool> fStarted{false};
    std::atomic<bool> fCancelled{false};  // destroyed before start(): run() must not be called
    std::mutex fEndMutex;
    std::condition_variable fEndCondition;
    bool fEnded = false;
    std::atomic<int> fWeight{100};

    // fetch_sub gives the count before the subtraction, so 1 means the other side has already let
    // go. The acquire-release order makes that side's writes visible before the delete.
    void release() {
        if (fShareCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    bool waitForEnd(int iMs) {
        std::unique_lock<std::mutex> lock(fEndMutex);
        const auto ended = [this] { return fEnded; };
        if (iMs >= 0x7FFFFFFF) {
            fEndCondition.wait(lock, ended);
            return true;
        }
        // Returns the flag's state when the wait ends, so a thread that has already ended gives
        // true even with a limit of 0.
        return fEndCondition.wait_for(lock, std::chrono::milliseconds(std::max(iMs, 0)), ended);
    }
};

namespace {
// Parks on the start event, then runs the owner's run() unless cancelled. Exceptions stop here
// because one leaving a thread's entry function would terminate the process; the end is still
// recorded afterwards, so joiners wake whichever way run() finished.
void* taskEntryPoint(void* iImpl) {
    auto* impl = static_cast<Thread::Impl*>(iImpl);
    try {
        impl->fStartEvent.timedWait(0x7FFFFFFF);
        if (!impl->fCancelled.load(std::memory_order_acquire)) impl->fRunnable->run();
    } catch (const std::exception& e) {
        Tavik::trace("Thread body ended by exception: %s", e.what());
    } catch (...) {
        Tavik::trace("Thread body ended by an unknown exception");
    }
    {
        std::lock_guard<std::mutex> lock(impl->fEndMutex);
        impl->fEnded = true;
    }
    impl->fEndCondition.notify_all();
    // Must come last: it may delete impl, so nothing after it may touch the object.
    impl->release();
    return nullptr;
}
} // namespace

Thread::Thread() : fImpl(new Impl) {
    fImpl->fRunnable = this;
    pthread_attr_t attributes;
    int status = pthread_attr_init(&attributes);
    if (status == 0) status = pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    if (status == 0) status = pthread_create(&fImpl->fTask, &attributes, &taskEntryPoint, fImpl);
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        // No task exists to drop its share, so the Impl is deleted directly. The throw leaves the
        // constructor, so ~Thread() will not run to do it.
        delete fImpl;
        fImpl = nullptr;
        throwCarbonException("Error creating thread", status);
    }
    // Nobody calls pthread_join: ends are waited for through fEnded, and the system reclaims a
    // detached thread by itself. Reading fTask is possible here because the Thread's own share
    // still holds the Impl.
    pthread_detach(fImpl->fTask);
}

// By now the derived class's part is already destroyed, so the run() of a started thread must have
// returned before. A started thread is not waited for here; only the share is dropped.
Thread::~Thread() {
    if (!fImpl) return;
    if (!fImpl->fStarted.load(std::memory_order_acquire)) {
        // Never started: release the waiting task without running run(), wait for it to go.
        fImpl->fCancelled.store(true, std::memory_order_release);
        // Signalled after fCancelled is set: the other way round, the task could wake, read false
        // and call run() on an object being destroyed.
        fImpl->fStartEvent.signal();
        fImpl->waitForEnd(0x7FFFFFFF);
    }
    fImpl->release();
}

void Thread::start() {
    // The exchange lets one caller through, so further calls do nothing, and a thread whose run()
    // has returned cannot be started again.
    if (fImpl->fStarted.exchange(true, std::memory_order_acq_rel)) return;
    fImpl->fStartEvent.signal();
}

// Clamping keeps the index inside the table: a priority of 25 becomes 10, index 20, weight 10000.
int Thread::priorityWeight(int iPriority) { return kPrioWeights[std::clamp(iPriority, -10, 10) + 10]; }

void Thread::setPriority(int iPriority) {
    // Linux gives unprivileged threads no real weights; the weight is recorded for the
    // owner's information and the scheduler keeps the default policy.
    fImpl->fWeight.store(priorityWeight(iPriority), std::memory_order_relaxed);
}

int Thread::getPriorityWeight() const { return fImpl->fWeight.load(std::memory_order_relaxed); }

// Waits for the flag rather than the system thread, so it can be repeated and called from several
// threads. On a thread that was not started it runs into its time-out, and join() blocks until
// someone calls start().
bool Thread::timedJoin(int iMs) const { return fImpl->waitForEnd(iMs); }
bool Thread::join() const { return fImpl->waitForEnd(0x7FFFFFFF); }

// True from start() on, even before the task has woken to enter run(); the wait of 0 ms only polls
// the end flag.
bool Thread::isRunning() const {
    if (!fImpl->fStarted.load(std::memory_order_acquire)) return false;
    return !fImpl->waitForEnd(0);
}

void Thread::sleep(int iMs) {
    if (iMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(iMs));
}

void Thread::yield() { sched_yield(); }

int64_t Thread::readMsTimer() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

ThreadId Thread::getCurrentId() { return reinterpret_cast<ThreadId>(pthread_self()); }

//==== signals

SignalsBlocked::SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &fOld);
}

// Puts back the mask saved at construction instead of unblocking everything, so an inner object
// leaves the signals blocked for an outer one on the same thread.
SignalsBlocked::~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &fOld, nullptr); }

// 10000 pauses of 100000 ns add up to the one-second limit. A result still equal to iBusy means
// the limit ran out, so the caller has to check the value it gets.
int waitInSignalHandlerWhile(const std::atomic<int>& iState, int iBusy) {
    constexpr int kWaits = 10000;
    constexpr long kWaitNanoseconds = 100000;
    int state = iState.load();
    for (int wait = 0; state == iBusy && wait < kWaits; ++wait) {
        const timespec pause{0, kWaitNanoseconds};
        ::nanosleep(&pause, nullptr);
        state = iState.load();
    }
    return state;
}

} // namespace PemThreads

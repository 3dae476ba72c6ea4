// Thread layer: atomics, priority weights, the auto-reset event, thread lifecycle and
// joins, the recursive mutex and the status text of failures.
#include "LogUtils.h"
#include "PemThreads.h"
#include "WaitingCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A thread whose body is a function given by the test.
class cFunctionThread : public PemThreads::Thread {
public:
    // The body runs on the started thread, so whatever it captures by reference has to outlive
    // that thread; the tests declare such variables before the thread object.
    explicit cFunctionThread(std::function<void()> iBody) : fBody(std::move(iBody)) {}
    // Nothing is caught here: an exception from the body leaves run() as it is, which the
    // exception test below depends on.
    void run() override { fBody(); }

private:
    std::function<void()> fBody;
};

// Reads the steady clock, so a change of the system time cannot bend a measurement. The cast drops
// fractions: 9.9 ms reads as 9, hence the lower bounds below sit one under the time waited for.
int64_t msSince(std::chrono::steady_clock::time_point iStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - iStart).count();
}

} // namespace

TEST(AtomicInt, OperationsReturnTheDocumentedValue) {
    using A = PemThreads::AtomicInt;
    // The result and the value left behind stand in separate columns because they can differ: swap
    // on 4 returns the old 4 and leaves 9, while swapIfEqual returns whether it stored, so a miss
    // gives 0 and keeps 5.
    const struct {
        const char* name;
        int before;
        std::function<int(volatile int*)> op;
        int result;
        int after;
    } kCases[] = {
        {"increment", 5, [](volatile int* p) { return A::increment(p); }, 6, 6},
        {"decrement", 1, [](volatile int* p) { return A::decrement(p); }, 0, 0},
        {"add -3", 10, [](volatile int* p) { return A::add(p, -3); }, 7, 7},
        {"swap", 4, [](volatile int* p) { return A::swap(p, 9); }, 4, 9},
        {"assign", 4, [](volatile int* p) { return A::assign(p, -2); }, -2, -2},
        {"swapIfEqual miss", 5, [](volatile int* p) { return int{A::swapIfEqual(p, 4, 9)}; }, 0, 5},
        {"swapIfEqual hit", 4, [](volatile int* p) { return int{A::swapIfEqual(p, 4, 9)}; }, 1, 9},
        {"increment wraps", INT32_MAX, [](volatile int* p) { return A::increment(p); }, INT32_MIN, INT32_MIN},
        {"decrement wraps", INT32_MIN, [](volatile int* p) { return A::decrement(p); }, INT32_MAX, INT32_MAX},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        volatile int value = c.before;
        EXPECT_EQ(c.op(&value), c.result);
        EXPECT_EQ(value, c.after);
    }

    const char a = 'a', b = 'b';
    // The pointer itself is volatile, not what it points to; swap hands back the old address and
    // stores the new one.
    const void* volatile pointer = &a;
    EXPECT_EQ(PemThreads::AtomicPointerBaseClass::swap(&pointer, &b), &a);
    EXPECT_EQ(pointer, &b);
}

TEST(AtomicInt, ConcurrentIncrementsAreNotLost) {
    PemThreads::AtomicInt counter;
    std::vector<std::thread> threads;
    // Four threads of 50000 increments make 200000. If an increment were a separate read and
    // write, two threads could store the same number and the total would fall short.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) counter.increment();
        });
    // Joined before the total is read: the count is final then, and no thread still holds the
    // reference to counter.
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.get(), 200000);
}

TEST(Thread, PriorityMapsToTheWeightTable) {
    // Priorities -10 and 10 are the ends of the range; -50 and 50 show that values beyond it are
    // clamped to the end weights 1 and 10000.
    const struct {
        int priority;
        int weight;
    } kCases[] = {{-10, 1}, {-5, 10}, {-1, 75}, {0, 100}, {1, 150}, {7, 2500}, {10, 10000}, {-50, 1}, {50, 10000}};
    // Not started on purpose: the weight can be set and read without a running body. A new thread
    // has the weight of priority 0.
    cFunctionThread thread([] {});
    EXPECT_EQ(thread.getPriorityWeight(), 100);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.priority);
        thread.setPriority(c.priority);
        EXPECT_EQ(thread.getPriorityWeight(), c.weight);
    }
}

TEST(Event, AWaitConsumesAnyNumberOfSignals) {
    PemThreads::Event event;
    event.signal();
    event.signal();
    EXPECT_TRUE(event.timedWait(10));
    const auto start = std::chrono::steady_clock::now();
    // This wait has to run its full time, because the wait before it used up both signals at once.
    EXPECT_FALSE(event.timedWait(10));  // signals do not count up
    EXPECT_GE(msSince(start), 9);

    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.timedWait(0));  // clear: false at once
    EXPECT_FALSE(event.timedWait(-5));
    // The bound is wide so that a busy machine passes, yet it catches a timeout of -5 that is
    // taken for a very long wait.
    EXPECT_LT(msSince(now), 1000);
}

TEST(Event, ConcurrentSignalWakesTheWaiter) {
    PemThreads::Event event;
    std::atomic<bool> signalled{false};
    bool woke = false;
    // 0x7FFFFFFF ms is nearly 25 days, so in practice a signal alone ends this wait.
    MarzelTest::cWaitingCall waiter([&] { woke = event.timedWait(0x7FFFFFFF); }, signalled);
    waiter.awaitReturnedOrWaiting();  // the signal comes to a waiter, not before one
    // Set before the signal: the other way round, the wait could return while the flag is still
    // false and be counted as an early return.
    signalled = true;
    event.signal();
    EXPECT_FALSE(waiter.joinReturnedEarly());
    EXPECT_TRUE(woke);
    // The waiter's return consumed the signal, so the event is clear again.
    EXPECT_FALSE(event.timedWait(0));
}

TEST(Thread, ConcurrentRunBeginsOnlyAfterStartAndJoinsRepeatedly) {
    std::atomic<bool> ran{false};
    // A plain variable is enough: the body writes it, and it is read here after join() has
    // returned.
    PemThreads::ThreadId bodyId = nullptr;
    cFunctionThread thread([&] {
        bodyId = PemThreads::Thread::getCurrentId();
        ran = true;
    });
    EXPECT_FALSE(thread.isRunning());
    // Gives a body that began without start() time to show itself; without the pause the next
    // check could pass by luck.
    PemThreads::Thread::sleep(20);
    EXPECT_FALSE(ran.load());
    // Joining a thread that has not been started is no error: the timed join reports that it has
    // not ended.
    EXPECT_FALSE(thread.timedJoin(0));
    thread.start();
    EXPECT_TRUE(thread.join());
    // A finished thread can be joined again, with or without a timeout, and still answers true.
    EXPECT_TRUE(thread.join());
    EXPECT_TRUE(thread.timedJoin(0));
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(ran.load());
    EXPECT_NE(bodyId, nullptr);
    EXPECT_NE(bodyId, PemThreads::Thread::getCurrentId());
}

TEST(Thread, ConcurrentTimedJoinReturnsFalseWhileRunStillRuns) {
    // Declared before the thread, so it is destroyed after it; the body waits on it by reference.
    PemThreads::Event release;
    cFunctionThread thread([&] { release.timedWait(0x7FFFFFFF); });
    thread.start();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread.timedJoin(50));
    EXPECT_GE(msSince(start), 49);
    EXPECT_TRUE(thread.isRunning());
    // Lets the body end; without it the join below would wait as long as the body does.
    release.signal();
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.isRunning());
}

// The exception ends the body quietly for the owner; the trace log keeps its text.
TEST(Thread, ConcurrentExceptionFromRunEndsTheThreadNormally) {
    struct cCapture {
        std::vector<std::string> lines;
        // Static, so that it fits a plain function pointer; iParam brings back the capture object.
        // The text is copied into a string, so the line need not outlive the call.
        static void hook(const char* iLine, void* iParam) { static_cast<cCapture*>(iParam)->lines.emplace_back(iLine); }
    };
    const struct {
        const char* name;
        std::function<void()> body;
        const char* line;
    } kCases[] = {
        {"std", [] { throw std::runtime_error("disk gone"); }, "Thread body ended by exception: disk gone\r\n"},
        {"other", [] { throw 42; }, "Thread body ended by an unknown exception\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cCapture capture;
        Tavik::trace("warm-up");  // the start message, if armed, is out of the way
        // Hooked after the warm-up and before the start, so that the capture holds what the body's
        // end writes and nothing earlier.
        Tavik::setTraceHook(&cCapture::hook, &capture);
        cFunctionThread thread(c.body);
        thread.start();
        // The inner check sees a normal join; the outer one sees that the body's exception is not
        // raised again in the owner.
        EXPECT_NO_THROW(EXPECT_TRUE(thread.join()));
        // Unhooked before the checks: a failing ASSERT leaves the function, and the hook would
        // then point to a capture that is gone.
        Tavik::setTraceHook(nullptr, nullptr);
        ASSERT_EQ(capture.lines.size(), 1u);
        const std::string& line = capture.lines[0];
        // The end of the line is compared, since the text stands behind a prefix made on the other
        // thread.
        EXPECT_EQ(line.substr(line.size() - std::string(c.line).size()), c.line);
    }
}

TEST(Thread, DestroyingANeverStartedThreadSkipsRun) {
    std::atomic<bool> ran{false};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        cFunctionThread thread([&] { ran = true; });
    }
    EXPECT_FALSE(ran.load());
    // The limit covers 20 objects, about 250 ms apiece, so a destructor that waits even half a
    // second fails.
    EXPECT_LT(msSince(start), 5000);  // promptly: no wait for a start that never comes
}

TEST(Mutex, ConcurrentRecursiveLockIsLeftFreeAfterAsManyUnlocks) {
    PemThreads::Mutex mutex;
    // Runs a body on another thread and waits for its end. The mutex is recursive, so a tryLock()
    // on the thread that holds it would succeed and prove nothing; questions about being held have
    // to come from elsewhere.
    auto inThread = [](std::function<void()> iBody) {
        cFunctionThread thread(std::move(iBody));
        thread.start();
        thread.join();
    };
    inThread([&] {
        mutex.lock();
        mutex.lock();  // recursive: does not deadlock
        mutex.unlock();
        mutex.unlock();
    });
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();

    // Locked twice and left once, the mutex stays held until the second unlock.
    PemThreads::Event heldOnce, checked;
    cFunctionThread holder([&] {
        mutex.lock();
        mutex.lock();
        mutex.unlock();
        // Signalled after two locks and one unlock, so the main thread's tryLock() meets a count
        // of one.
        heldOnce.signal();
        checked.timedWait(0x7FFFFFFF);
        mutex.unlock();
    });
    holder.start();
    ASSERT_TRUE(heldOnce.timedWait(10000));
    EXPECT_FALSE(mutex.tryLock());
    checked.signal();
    holder.join();
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();

    {
        PemThreads::MutexLock outer(mutex);
        PemThreads::MutexLock inner(mutex);
        // Starts with the opposite of the expected answer, so the check also fails if the lambda
        // did not run. The later taken starts false for the same reason.
        bool taken = true;
        inThread([&] { taken = mutex.tryLock(); });
        EXPECT_FALSE(taken);
    }
    bool taken = false;
    inThread([&] {
        taken = mutex.tryLock();
        // Given back on the thread that took it, before that thread ends.
        if (taken) mutex.unlock();
    });
    EXPECT_TRUE(taken);
}

TEST(ThreadsException, StatusIsAppendedInBrackets) {
    // A status of 0 adds no brackets to the text, but getStatus() still returns it.
    const struct {
        const char* text;
        int status;
        const char* message;
    } kCases[] = {
        {"Error creating thread", -108, "Error creating thread [-108]"},
        {"Error creating thread", -50, "Error creating thread [-50]"},
        {"Error waiting on an event", 0, "Error waiting on an event"},
        {"Error setting thread priority", 22, "Error setting thread priority [22]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        try {
            PemThreads::throwCarbonException(c.text, c.status);
            // Reached when the call returns instead of throwing; without it such a row would pass
            // unnoticed.
            FAIL() << "did not throw";
        } catch (const PemThreads::Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.getStatus(), c.status);
        }
    }
}

TEST(Thread, TimerAdvancesAcrossASleep) {
    const int64_t before = PemThreads::Thread::readMsTimer();
    PemThreads::Thread::sleep(20);
    const int64_t after = PemThreads::Thread::readMsTimer();
    // Both readings are whole milliseconds, so a sleep of 20 can show as 19.
    EXPECT_GE(after - before, 19);
    EXPECT_GT(before, 0);
}

// The sample data registry: tokens and records, references that outlive the writer's
// retirement, freeing once on the writer's thread, and a writer racing an audio thread.
#include "SampleDataRegistry.h"

#include "AllocationChecker.h"
#include "TestErrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the frees of the channel memory a test hands over, and on which thread they ran.
struct cFreeCounter {
    // Atomic because the deleter runs on whichever thread drops the last owner, which need not be
    // the one that reads the count.
    std::atomic<int> fFrees{0};
    std::atomic<int> fFreesOffThread{0};
    // Taken when the counter is built, so a test has to build it on the thread that publishes and
    // collects; a free on another thread counts as off-thread.
    std::thread::id fWriter = std::this_thread::get_id();

    // Channel memory of iFrames frames per channel holding iValue, whose owner counts here.
    uint64_t publish(cSampleDataRegistry& ioRegistry, std::vector<int32_t> iFrames, float iValue) {
        // The deleter captures this, so the counter must outlive the memory it hands over.
        auto memory = std::shared_ptr<std::vector<std::vector<float>>>(
            new std::vector<std::vector<float>>(), [this](std::vector<std::vector<float>>* iMemory) {
                fFrees.fetch_add(1);
                if (std::this_thread::get_id() != fWriter) fFreesOffThread.fetch_add(1);
                delete iMemory;
            });
        std::vector<cSampleChannel> channels;
        // The extra float keeps data() non-null even for a channel of 0 frames; the registry is
        // still told the count without it.
        for (int32_t frames : iFrames) memory->emplace_back(static_cast<size_t>(frames) + 1, iValue);
        for (size_t c = 0; c < iFrames.size(); ++c) channels.push_back({(*memory)[c].data(), iFrames[c]});
        // The registry gets its own copy of the shared pointer. The local one goes at the return,
        // which leaves the registry's side to decide when the deleter runs.
        return ioRegistry.publish(std::move(channels), 44100.0f, memory);
    }
};

std::string recordOf(uint64_t iToken) {
    char record[kSampleRecordSize];
    SampleRecord_write(iToken, record);
    // The explicit length keeps zero bytes inside the record, where a conversion from a C string
    // would stop at the first.
    return std::string(record, sizeof(record));
}

TEST(SampleDataRegistry, RecordsNameOnlyLiveTokensOfTheirExactForm) {
    cSampleDataRegistry registry(8);
    const uint64_t live = registry.publish({{1.0f, 2.0f, 3.0f}}, 44100.0f);
    const uint64_t retired = registry.publish({{4.0f}}, 44100.0f);
    registry.retire(retired);
    const uint64_t reused = registry.publish({{5.0f}}, 44100.0f);  // takes the retired slot
    // The low 32 bits of a token are its slot, the high 32 its generation. The slot has to be the
    // same here, or the stale generation case below would only be asking for an empty slot.
    ASSERT_EQ(reused & 0xFFFFFFFFu, retired & 0xFFFFFFFFu);

    // The token bytes stay those of a live sample, so the magic alone can cause the refusal.
    std::string wrongMagic = recordOf(live);
    wrongMagic[3] = '2';
    const struct {
        const char* name;
        std::string bytes;
        bool resolves;
    } kCases[] = {
        {"live token", recordOf(live), true},
        {"unknown slot", recordOf((uint64_t{1} << 32) | 7), false},
        {"slot past the capacity", recordOf((uint64_t{1} << 32) | 9999), false},
        {"generation 0", recordOf(live & 0xFFFFFFFFu), false},
        {"stale generation", recordOf(retired), false},
        {"wrong magic", wrongMagic, false},
        {"empty", std::string(), false},
        {"1 byte", std::string("S"), false},
        {"11 bytes", recordOf(live).substr(0, 11), false},
        {"13 bytes", recordOf(live) + '\0', false},
        {"1 MB", recordOf(live) + std::string(1 << 20, '\0'), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Reading sees only bytes, so it can refuse a wrong length or magic. Whether the slot and
        // generation are live is for acquire() to settle, and a token of 0 from a refused record
        // must resolve to nothing there.
        const uint64_t token = SampleRecord_read(c.bytes.data(), c.bytes.size());
        cSampleDataRef ref = registry.acquire(token);
        EXPECT_EQ(static_cast<bool>(ref), c.resolves);
        if (c.resolves) {
            EXPECT_EQ(ref.token(), live);
            EXPECT_EQ(ref->frames(), 3);
            EXPECT_EQ(ref->channel(0)[2], 3.0f);
        }
    }
    EXPECT_EQ(SampleRecord_read(nullptr, kSampleRecordSize), 0u);
}

TEST(SampleDataRegistry, DataLengthIsTheShortestChannel) {
    cFreeCounter counter;  // before the registry, whose samples' owners count here when it goes
    cSampleDataRegistry registry(4);
    // The shortest channel is in the middle: taking the count of the first (100) or the last (80)
    // would not give 60.
    const uint64_t token = counter.publish(registry, {100, 60, 80}, 0.5f);
    cSampleDataRef ref = registry.acquire(token);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->channelCount(), 3);
    EXPECT_EQ(ref->frames(), 60);
    EXPECT_EQ(ref->channelFrames(0), 100);
    EXPECT_EQ(ref->sampleRate(), 44100.0f);
}

TEST(SampleDataRegistry, RefusesBadSamplesAndAFullRegistry) {
    // A single slot makes the later steps telling: had one of the refused samples taken it, the
    // first good publish would find the registry full.
    cSampleDataRegistry registry(1);
    const float frame = 0.0f;
    const struct {
        const char* name;
        std::vector<cSampleChannel> channels;
        float rate;
        const char* error;
    } kCases[] = {
        {"no channels", {}, 44100.0f, "Sample data has no channels"},
        {"null channel", {{&frame, 1}, {nullptr, 1}}, 44100.0f, "Sample data has a channel without data"},
        {"negative frames", {{&frame, -1}}, 44100.0f, "Sample data has a negative frame count"},
        {"zero rate", {{&frame, 1}}, 0.0f, "Sample data has a sample rate that is not finite and positive"},
        {"NaN rate", {{&frame, 1}}, std::nanf(""), "Sample data has a sample rate that is not finite and positive"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MarzelTest::errorOf([&] { registry.publish(c.channels, c.rate, nullptr); }), c.error);
    }
    const uint64_t first = registry.publish({{1.0f}}, 44100.0f);
    EXPECT_EQ(MarzelTest::errorOf([&] { registry.publish({{2.0f}}, 44100.0f); }), "Sample data registry is full");
    registry.retire(first);
    // With no reference out, retiring makes the slot available at once, without a collect() in
    // between. 0 is the value that stands for no token.
    EXPECT_NE(registry.publish({{3.0f}}, 44100.0f), 0u);
    EXPECT_EQ(MarzelTest::errorOf([] { cSampleDataRegistry none(0); }),
              "Sample data registry capacity must be positive");
}

TEST(SampleDataRegistry, AReferenceOutlivesRetirementAndTheSampleIsFreedOnceOnTheWriter) {
    cFreeCounter counter;  // before the registry, whose samples' owners count here when it goes
    cSampleDataRegistry registry(4);
    const uint64_t token = counter.publish(registry, {16, 16}, 0.25f);
    cSampleDataRef held = registry.acquire(token);
    registry.retire(token);
    registry.retire(token);  // a second retire is ignored
    // Retirement stops new lookups at once, while the reference taken earlier keeps its data
    // readable.
    EXPECT_FALSE(registry.acquire(token));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->channel(1)[15], 0.25f);
    // collect() returns how many samples it freed; the held reference keeps this one back.
    EXPECT_EQ(registry.collect(), 0);
    EXPECT_EQ(counter.fFrees.load(), 0);

    // The last reference goes on another thread: the sample waits for the writer's collect.
    std::thread audio([&] {
        // Built inside the thread's function, so that what starting the thread allocates falls
        // outside the guard.
        cFailOnAllocation guard;
        held.reset();
    });
    audio.join();
    EXPECT_EQ(counter.fFrees.load(), 0);
    // A retired sample counts as live until it is freed, even with its last reference gone.
    EXPECT_EQ(registry.liveCount(), 1);
    EXPECT_EQ(registry.collect(), 1);
    EXPECT_EQ(registry.collect(), 0);
    EXPECT_EQ(counter.fFrees.load(), 1);
    EXPECT_EQ(counter.fFreesOffThread.load(), 0);
    EXPECT_EQ(registry.liveCount(), 0);
}

TEST(SampleDataRegistry, ResolvingAndReleasingAllocateNothing) {
    cSampleDataRegistry registry(4);
    const uint64_t token = registry.publish({{1.0f, 2.0f}}, 48000.0f);
    // Set after the publish, so the guard covers acquiring, moving and releasing but not the
    // writer's work.
    cFailOnAllocation guard;
    for (int i = 0; i < 100; ++i) {
        cSampleDataRef ref = registry.acquire(token);
        cSampleDataRef moved = std::move(ref);
        EXPECT_TRUE(moved);
        // The move must empty its source, or both would release the same reference.
        EXPECT_FALSE(ref);
        // Same generation, next slot: a failed lookup must not allocate either.
        EXPECT_FALSE(registry.acquire(token + 1));
    }
}

TEST(SampleDataRegistry, DestroyingTheRegistryFreesWhatItHolds) {
    cFreeCounter counter;
    {
        cSampleDataRegistry registry(4);
        counter.publish(registry, {4}, 1.0f);
        // Nothing refers to this sample, so retire() frees it on the spot: 1 free inside the
        // scope, then the other 2 when the registry goes, 3 in all.
        registry.retire(counter.publish(registry, {4}, 2.0f));
        counter.publish(registry, {4}, 3.0f);
        EXPECT_EQ(counter.fFrees.load(), 1);
    }
    EXPECT_EQ(counter.fFrees.load(), 3);
}

// A writer publishes and retires samples while an audio thread resolves whatever is current,
// reads it whole and lets go. Every sample is freed exactly once, never on the audio thread.
TEST(SampleDataRegistryStress, WriterAndAudioThreadShareSamples) {
    constexpr int32_t kSamples = 100000;
    constexpr int32_t kFrames = 8;
    // Far fewer slots than samples, and the loop below has no collect(): a sample still held when
    // it is retired has to be reclaimed by later registry calls, or its slot stays taken.
    cSampleDataRegistry registry(64);
    std::vector<std::atomic<int>> freedTimes(kSamples);
    std::atomic<int> offThread{0};
    const std::thread::id writerThread = std::this_thread::get_id();
    // 0 until the first publish; the audio thread gets an empty reference for it and tries again.
    std::atomic<uint64_t> current{0};
    std::atomic<bool> done{false};
    std::atomic<long> resolved{0};
    std::atomic<long> wrongData{0};
    std::atomic<bool> started{false};
    std::atomic<bool> seenAny{false};

    std::thread audio([&] {
        // Plain locals keep the loop's counting off shared memory; they are stored once at the end
        // and read after the join.
        long seen = 0;
        long wrong = 0;
        started.store(true, std::memory_order_release);
        while (!done.load(std::memory_order_acquire)) {
            // The token may be retired between the load and the lookup, which then gives an empty
            // reference. A reference that resolves lasts to the end of the pass, so its release,
            // perhaps the last, happens on this thread.
            cSampleDataRef ref = registry.acquire(current.load(std::memory_order_acquire));
            if (!ref) continue;
            ++seen;
            seenAny.store(true, std::memory_order_release);
            // Every frame of a sample holds the same number, so a frame that differs from the
            // first shows memory freed or reused during the read.
            const float expected = ref->channel(0)[0];
            for (int32_t c = 0; c < ref->channelCount(); ++c)
                for (int32_t f = 0; f < ref->frames(); ++f) wrong += ref->channel(c)[f] != expected;
        }
        resolved.store(seen);
        wrongData.store(wrong);
    });

    // The two threads overlap however they are scheduled: the writer starts once the audio
    // thread runs, and keeps the last sample current until the audio thread has read one.
    while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
    uint64_t previous = 0;
    for (int32_t n = 0; n < kSamples; ++n) {
        // n is captured by value, since the deleter may run in a later pass. One block of 16
        // floats serves both channels: frames 0 to 7, then 8 to 15.
        auto memory = std::shared_ptr<std::vector<float>>(new std::vector<float>(2 * kFrames, static_cast<float>(n)),
                                                          [&, n](std::vector<float>* iMemory) {
                                                              freedTimes[static_cast<size_t>(n)].fetch_add(1);
                                                              if (std::this_thread::get_id() != writerThread)
                                                                  offThread.fetch_add(1);
                                                              delete iMemory;
                                                          });
        // Read before the call, because the order in which arguments are initialised is not fixed
        // and the move may already have emptied the pointer.
        const float* data = memory->data();
        const uint64_t token =
            registry.publish({{data, kFrames}, {data + kFrames, kFrames}}, 44100.0f, std::move(memory));
        // The new token goes out before the old one is retired, so the audio thread is not left
        // with only a retired token to load.
        current.store(token, std::memory_order_release);
        if (previous != 0) registry.retire(previous);
        previous = token;
    }
    while (!seenAny.load(std::memory_order_acquire)) std::this_thread::yield();
    registry.retire(previous);
    done.store(true, std::memory_order_release);
    // The join comes before collect(): only then is the audio thread's last reference surely gone
    // and the final sample free to go.
    audio.join();
    registry.collect();

    EXPECT_EQ(registry.liveCount(), 0);
    EXPECT_GT(resolved.load(), 0);
    EXPECT_EQ(wrongData.load(), 0);
    EXPECT_EQ(offThread.load(), 0);
    int notOnce = 0;
    // Counts samples never freed (0) as well as those freed twice (2).
    for (const auto& times : freedTimes) notOnce += times.load() != 1;
    EXPECT_EQ(notOnce, 0);
}

TEST(SampleDataRegistry, TheProcessWideRegistryIsOneForEveryThread) {
    // The editor publishes on its thread; the blocks resolve the token on the audio thread.
    cFreeCounter counter;
    const uint64_t token = counter.publish(SampleDataRegistry_instance(), {5}, 0.25f);
    int32_t frames = 0;
    float last = 0.0f;
    std::thread audio([&] {
        const cSampleDataRef ref = SampleDataRegistry_instance().acquire(token);
        // frames then stays 0, and the check after the join fails on the test's own thread.
        if (!ref) return;
        frames = ref->frames();
        last = ref->channel(0)[4];
    });
    audio.join();
    EXPECT_EQ(frames, 5);
    EXPECT_EQ(last, 0.25f);
    // The shared registry outlives this test and the counter does not, so the sample has to be
    // freed before the test returns.
    SampleDataRegistry_instance().retire(token);
    SampleDataRegistry_instance().collect();
    EXPECT_EQ(counter.fFrees.load(), 1);
}

} // namespace

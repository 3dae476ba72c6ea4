// The sample store under its real threads: the loader thread, audio threads that touch ahead
// and read as voices do, a thread that switches kits by raising and dropping usage counts,
// and stop/start cycles; and a cluster whose reads fail until the stream recovers. The
// ThreadSanitizer build runs these.
#include "AESOLKSample.h"
#include "SampleManager.h"
#include "SampleStoreTestSupport.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <random>
#include <thread>

using namespace MarzelTest;

namespace {

// Registers iCount samples named "S<i>" over the given encodings, every other one with its
// head file; returns them in order.
std::vector<cAESOLKSample*> registerSamples(scAESampleManager& ioManager, const std::vector<cEncodedSample>& iEncoded,
                                            int iCount, std::shared_ptr<cStreamFaults> iFaults = nullptr) {
    std::vector<cAESOLKSample*> samples;
    for (int i = 0; i < iCount; ++i) {
        const cSOLKTestFile& file = iEncoded[static_cast<size_t>(i) % iEncoded.size()].file;
        const std::wstring name = L"S" + std::to_wstring(i);
        auto catalog = std::make_shared<cMemoryScanEntry::cCatalog>();
        catalog->fFiles.push_back({std::make_shared<cMemorySampleFile>(name + L".solk", bytesOf(file.sample), iFaults),
                                   int64_t(i) << 16});
        if (file.hasHead)
            catalog->fFiles.push_back(
                {std::make_shared<cMemorySampleFile>(name + L".pre", bytesOf(file.head), iFaults), int64_t(i) << 12});
        const std::string narrow = "S" + std::to_string(i);
        ioManager.ScanSampleFile("Kit/", narrow + ".solk", cMemoryScanEntry(catalog, 0));
        samples.push_back(dynamic_cast<cAESOLKSample*>(ioManager.FindSample(narrow)));
    }
    ioManager.PublishSamples();
    return samples;
}

bool sameFrames(const cEncodedSample& iReference, int iFrame, int iCount, const float* iLeft, const float* iRight) {
    for (int i = 0; i < iCount; ++i)
        if (iLeft[i] != iReference.left[static_cast<size_t>(iFrame + i)] ||
            iRight[i] != iReference.right[static_cast<size_t>(iFrame + i)])
            return false;
    return true;
}

TEST(SampleStoreStress, VoicesKitSwitchesAndRestartsShareSuppliersWithTheLoader) {
    constexpr int kSamples = 300, kVoices = 8, kNotesPerVoice = 120, kKitSwitches = 25, kRestarts = 8;
    std::vector<cEncodedSample> encoded;
    encoded.emplace_back(3 * 2048 + 100, 1, 1);
    encoded.emplace_back(3 * 2048 + 100, 3);
    encoded.emplace_back(2 * 2048, 5, 0);
    encoded.emplace_back(4 * 2048 - 7, 7);
    scAESampleManager manager;
    const std::vector<cAESOLKSample*> samples = registerSamples(manager, encoded, kSamples);
    manager.StartManaging();
    // Every other sample is held with its heads loaded before the voices start, so notes play
    // however the threads are scheduled; the rest come and go with the kit switches.
    for (size_t i = 0; i < samples.size(); i += 2) {
        samples[i]->UpdateUsageCount(1);
        samples[i]->Touch(kAELoadKitHeads, 0, 32768);
    }
    ASSERT_TRUE(eventually([&] {
        for (size_t i = 0; i < samples.size(); i += 2)
            if (!samples[i]->IsInMemory(0, 2048)) return false;
        return true;
    }));

    std::atomic<int> mismatches{0}, notesPlayed{0}, readsChecked{0};
    std::atomic<bool> voicesDone{false};
    auto voice = [&](uint32_t iSeed) {
        cAudioThreadMark audio;
        std::mt19937 random(iSeed);
        float left[256], right[256];
        const int kSizes[] = {64, 128, 17, 5, 192};
        for (int note = 0; note < kNotesPerVoice; ++note) {
            const int index = static_cast<int>(random() % kSamples);
            cAESOLKSample& sample = *samples[static_cast<size_t>(index)];
            const cEncodedSample& reference = encoded[static_cast<size_t>(index) % encoded.size()];
            sample.UpdateUsageCount(1);
            if (!sample.IsInMemory(0, 2048)) {  // heads not resident: the note is dropped, the heads asked for
                sample.Touch(kAELoadSoon, 0, 32768);
                sample.UpdateUsageCount(-1);
                continue;
            }
            ++notesPlayed;
            const int frames = sample.GetFrameCount();
            for (int at = 0, step = 0; at < frames; ++step) {
                sample.Touch(kAELoadNow, at + 2048, 2048);
                const int count = kSizes[step % 5];
                const bool resident = sample.IsInMemory(at, count);
                const int got = sample.ReadStereo(at, count, left, right);
                if (got <= 0 || got > count) {
                    ++mismatches;
                    break;
                }
                if (resident) {
                    ++readsChecked;
                    const int inside = std::min(got, frames - at);
                    if (!sameFrames(reference, at, inside, left, right)) ++mismatches;
                }
                at += got;
            }
            sample.UpdateUsageCount(-1);
        }
    };
    std::thread kitSwitcher([&] {
        for (int kit = 0; kit < kKitSwitches; ++kit) {
            for (cAESOLKSample* sample : samples) {
                sample->UpdateUsageCount(1);
                sample->Touch(kAELoadKitHeads, 0, 32768);
                sample->Touch(kAELoadKitRest, 32768, -1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (cAESOLKSample* sample : samples) sample->UpdateUsageCount(-1);
        }
    });
    std::thread restarter([&] {
        for (int i = 0; i < kRestarts && !voicesDone.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            manager.StopManaging();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            manager.StartManaging();
        }
    });
    std::vector<std::thread> voices;
    for (int v = 0; v < kVoices; ++v) voices.emplace_back(voice, 100u + static_cast<uint32_t>(v));
    for (std::thread& v : voices) v.join();
    voicesDone = true;
    kitSwitcher.join();
    restarter.join();
    for (size_t i = 0; i < samples.size(); i += 2) samples[i]->UpdateUsageCount(-1);

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(notesPlayed.load(), 0);
    EXPECT_GT(readsChecked.load(), 0);
    // The loader may still be freeing a file (its count marked negative meanwhile): stopped,
    // it has finished every job it took.
    manager.StopManaging();
    for (cAESOLKSample* sample : samples) ASSERT_EQ(sample->GetUsageCount(), 0) << sample->GetName();
    // Unload requests dropped by a stop leave files open: the next release frees them.
    manager.StartManaging();
    for (cAESOLKSample* sample : samples)
        if (sample->IsOpen()) sample->UpdateUsageCount(1), sample->UpdateUsageCount(-1);
    EXPECT_TRUE(eventually([&] {
        return std::none_of(samples.begin(), samples.end(), [](cAESOLKSample* s) { return s->IsOpen(); });
    }));
    EXPECT_TRUE(manager.StopManaging());
}

// A cluster fails at the loader's first two reads of it while an audio thread asks for it
// every 2 ms: it must play once the loader, retrying at most once a second, reads it a third
// time. The bound on the audio thread's asking is met only where the loader never retries.
void playAFailingClusterUntilItRecovers() {
    const cEncodedSample encoded(6 * 2048, 21);
    auto faults = std::make_shared<cStreamFaults>();
    faults->watch(encoded.clusterBegin(3), encoded.clusterEnd(3));
    faults->failUntilOtherReads(2);
    scAESampleManager manager;
    cAESOLKSample& sample = *registerSamples(manager, {encoded}, 1, faults)[0];
    manager.StartManaging();
    sample.UpdateUsageCount(1);
    sample.Touch(kAELoadKitHeads, 0, -1);

    const auto start = std::chrono::steady_clock::now();
    bool recovered = false;
    std::thread audio([&] {
        cAudioThreadMark mark;
        float left[64], right[64];
        while (!recovered && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            sample.Touch(kAELoadNow, 3 * 2048, 2048);
            if (sample.ReadStereo(3 * 2048, 64, left, right) == 64 && sameFrames(encoded, 3 * 2048, 64, left, right))
                recovered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    audio.join();
    EXPECT_TRUE(recovered);
    EXPECT_LE(faults->audioReads(), 1);
    const std::vector<int64_t> times = faults->otherReadTimes();
    EXPECT_EQ(times.size(), 3u);  // two that failed, the one that brought it
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 990) << i;
    sample.UpdateUsageCount(-1);
    EXPECT_TRUE(manager.StopManaging());
}

TEST(SampleStoreConcurrent, AFailingClusterIsReadOnceByTheAudioThreadAndRetriedByTheLoaderUntilItRecovers) {
    playAFailingClusterUntilItRecovers();
}

// The same on one core shared with a thread that never sleeps, as on a loaded two-core
// machine: the loader, woken every 2 ms, must still get round to its jobs (its wake-up drain
// once spun and yielded without end there).
TEST(SampleStoreConcurrent, AFailingClusterRecoversWhileTheLoaderSharesItsCoreWithABusyThread) {
    cpu_set_t before;
    ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof before, &before), 0);
    int core = -1;
    for (int c = 0; c < CPU_SETSIZE && core < 0; ++c)
        if (CPU_ISSET(c, &before)) core = c;
    ASSERT_GE(core, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);  // threads made now inherit it
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    playAFailingClusterUntilItRecovers();
    stop = true;
    busy.join();
    ::pthread_setaffinity_np(::pthread_self(), sizeof before, &before);
}

} // namespace

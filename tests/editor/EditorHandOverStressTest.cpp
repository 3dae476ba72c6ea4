// The two hand-overs across threads, driven the way the editor drives them: the message thread
// hands decoded audio and new roots over thousands of times (mostly before the previous one is
// acknowledged) and flushes the window, which releases the older value at every
// acknowledgement; a fake audio side adopts on its own thread as the blocks and the engine do
// (it reads the target, resolves the token, holds what it names and adds 1 to the counter).
// Run under ThreadSanitizer: no race; every token the audio side reads resolves; what it holds
// stays registered until it has adopted the successor; the samples it reads are whole.
#include "AudioFixture.h"

#include "AudioRootRegistry.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

using namespace AudioTest;

namespace {

using EditorHandOverStress = cAudioFixture;

TEST_F(EditorHandOverStress, TheAudioSideAdoptsOnItsOwnThreadWhileTheEditorSwapsDataAndRoots) {
    writeAudioFiles();
    writeApp("GUIBoot.lua", "");
    cLuaGGUIWindow& w = makeWindow(handOverStore());
    const char* const kFiles[] = {"audio/half.wav", "audio/short.wav", "audio/ramp-stereo.aiff"};
    // The sum of every sample of each file, by its frame count (the three differ).
    std::map<int32_t, double> sums;
    for (size_t i = 0; i < std::size(kFiles); ++i) {
        ASSERT_EQ(call(w, {"loadWavFile", "app", kFiles[i], false}), (LuaValueList{int(i)}));
        double sum = 0.0;
        for (float sample : decoded(w, i)) sum += sample;
        sums[int32_t(call(w, {"getWavLength", int(i)}).at(0).asNumber())] = sum;
    }
    ASSERT_EQ(sums.size(), 3u);
    const int32_t recordId = fStore->nameToId("S_SampleSourcePtr"), wavCountId = fStore->nameToId("S_SampleSourcePtrCount");
    const int32_t rootId = fStore->nameToId("AudioRootPtr"), rootCountId = fStore->nameToId("AudioRootPtrCount");
    cSampleDataRegistry& registry = SampleDataRegistry_instance();

    std::atomic<bool> done{false};
    std::atomic<int> adoptions{0}, unresolved{0}, releasedEarly{0}, broken{0};
    std::thread audio([&] {
        cSampleDataRef sample;
        Block::pBlock root;
        uint64_t rootToken = 0;
        while (!done.load()) {
            char bytes[kSampleRecordSize + 1];
            const int32_t size = fStore->getString(recordId, bytes, int32_t(sizeof bytes));
            const uint64_t token = size < 0 ? 0 : SampleRecord_read(bytes, size_t(size));
            if (token != 0 && token != sample.token()) {
                if (sample && !registry.acquire(sample.token())) releasedEarly.fetch_add(1);
                cSampleDataRef fresh = registry.acquire(token);
                if (!fresh) {
                    unresolved.fetch_add(1);
                } else {
                    double sum = 0.0;
                    for (int32_t c = 0; c < fresh->channelCount(); ++c)
                        for (int32_t k = 0; k < fresh->frames(); ++k) sum += fresh->channel(c)[k];
                    const auto expected = sums.find(fresh->frames());
                    if (expected == sums.end() || sum != expected->second) broken.fetch_add(1);
                }
                sample = std::move(fresh);
                fStore->setFloat(wavCountId, fStore->getFloat(wavCountId) + 1.0f);
                adoptions.fetch_add(1);
            }
            std::string rootBytes(8, '\0');
            uint64_t next = 0;
            if (fStore->getString(rootId, rootBytes.data(), 8) == 8 && AudioRootRegistry::fromBytes(rootBytes, next) &&
                next != rootToken) {
                if (root && !AudioRootRegistry::find(rootToken)) releasedEarly.fetch_add(1);
                Block::pBlock fresh = AudioRootRegistry::find(next);
                if (!fresh || fresh->getName() != "Root") unresolved.fetch_add(1);
                root = std::move(fresh);
                rootToken = next;
                fStore->setFloat(rootCountId, fStore->getFloat(rootCountId) + 1.0f);
                adoptions.fetch_add(1);
            }
            std::this_thread::yield();
        }
    });

    // Thousands of rounds, and on until the audio side has adopted often enough to show the
    // two threads overlapping, however they are scheduled.
    constexpr int kRounds = 3000, kAdoptions = 400;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; (round < kRounds || adoptions.load() < kAdoptions) && std::chrono::steady_clock::now() < deadline;
         ++round) {
        call(w, {"swapWavData", round % 3, "S_SampleSourcePtr"});
        if (round % 2 == 0) {
            call(w, {"createBlock", "G" + std::to_string(round), "cGain", "", "G_", false, false});
            call(w, {"swapAudioRoot"});
        }
        w.flush();
        if (round % 64 == 0) w.idle();  // drains the registry's retire queue
    }
    done.store(true);
    audio.join();
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
    EXPECT_EQ(unresolved.load(), 0);
    EXPECT_EQ(releasedEarly.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GE(adoptions.load(), kAdoptions);
}

} // namespace

// The root hand-over across threads: a message thread builds roots, hands each over by
// token and lets the previous one go once "AudioRootPtrCount" has moved; the audio thread
// prepares between runs of process (as hosts do); a third thread writes block parameters
// and the monitor port. Run under ThreadSanitizer: no race, and every root is released.
// The builder keeps the protocol a graph's owner must keep: it lets an old root go only
// when nobody writes its parameters any more and a batch has delivered what was written.
#include "EngineTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class EngineStress : public EngineTest::cEngineFixture {};

TEST_F(EngineStress, RootsHandedOverWhileTheAudioThreadRenders) {
    boot();
    constexpr int kRounds = 24;
    std::atomic<bool> done{false};
    std::atomic<int> adopted{0};
    const Block::pBlockFactory factory = fEngine->getBlockFactory();
    std::vector<std::weak_ptr<Block::iBlock>> released;

    std::thread audio([&] {
        EngineTest::cHostBuffers host(2, 128);
        while (!done.load()) {
            fEngine->prepare(2, 2, 48000.0f, 512);
            for (int call = 0; call < 8; ++call) {
                for (auto& channel : host.fData) std::fill(channel.begin(), channel.end(), call % 3 ? 0.5f : 0.0f);
                fEngine->process(128, host.channels(), 2, 2, 0, nullptr);
            }
        }
    });
    std::atomic<int> current{0};      // the round whose parameters are written
    std::atomic<int> writerRound{-1};  // the round the writer has moved to
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            const int round = current.load();
            set(("Sel" + std::to_string(round) + "_Switch").c_str(), static_cast<float>(i % 3));
            set("HostTempo", static_cast<float>(100 + i % 50));
            setText("AudioDebugMonitorPort", i % 2 ? "Root/Sel.out" : "");
            writerRound.store(round);
            std::this_thread::yield();
        }
    });
    const auto waitFor = [&](const auto& iCondition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!iCondition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return iCondition();
    };

    const int32_t countId = fStore->nameToId("AudioRootPtrCount");
    const int32_t timeId = fStore->nameToId("TimeStamp");
    auto previous = std::make_unique<AudioRootRegistry::cRootSlot>();
    for (int round = 0; round < kRounds; ++round) {
        const std::string prefix = "Sel" + std::to_string(round) + "_";
        Block::pBlock root = createRootBlock(factory, fStore);
        Block::pBlock selector = factory->createBlock(record("Root/Sel", "cSelector", "in,2", prefix));
        root->getConstructInterface()->addBlock("Sel", selector);
        connect(root, "inAudio", "Sel.i00");
        connect(root, "Sel.out", "outAudio");
        auto next = std::make_unique<AudioRootRegistry::cRootSlot>();
        const float before = fStore->getFloat(countId);
        AudioRootRegistry::publish(fStore, next->set(root));
        root.reset();
        selector.reset();
        ASSERT_TRUE(waitFor([&] { return fStore->getFloat(countId) != before; })) << "round " << round;
        adopted.fetch_add(1);
        current.store(round);
        ASSERT_TRUE(waitFor([&] { return writerRound.load() == round; }));
        const float time = fStore->getFloat(timeId);
        ASSERT_TRUE(waitFor([&] {
            const float now = fStore->getFloat(timeId);
            return now >= time + 128.0f || now < time;  // two batches on (or the clock wrapped)
        }));
        if (previous->root()) released.push_back(previous->root());
        previous = std::move(next);  // the old slot goes: its root is released here
    }
    done.store(true);
    audio.join();
    writer.join();
    EXPECT_EQ(adopted.load(), kRounds);
    for (const auto& root : released) EXPECT_TRUE(root.expired());
}

} // namespace

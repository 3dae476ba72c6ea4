// The root hand-over across threads, driven the way the editor drives it: the editor window
// builds each root through its procedures (createBlock, connect, swapAudioRoot) while the
// audio thread renders the root before it, and its idle flush lets the older root go as soon
// as it sees "AudioRootPtrCount" move; the audio thread prepares between runs of process (as
// hosts do); a third thread keeps writing the parameters that every round's root shares (so
// those of the old and the new root) and the monitor port. Run under ThreadSanitizer: no
// race, no failed procedure, and each root is released at the acknowledgement after its own.
#include "DebugUtils.h"
#include "EngineTestSupport.h"
#include "MarzelGUI.h"
#include "StandInInstance.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::vector<std::string> gAlerts;

bool recordAlert(const std::string&, const std::string& iMessage, void*) {
    gAlerts.push_back(iMessage);
    return true;
}

class EngineStress : public EngineTest::cEngineFixture {
protected:
    void SetUp() override {
        cEngineFixture::SetUp();
        gAlerts.clear();
        Tavik::setAlertSink(&recordAlert, nullptr);
    }
    void TearDown() override {
        Tavik::setAlertSink(nullptr, nullptr);
        cEngineFixture::TearDown();
    }
};

// One graph script, the same names and prefixes every round: gains (a plain one and a
// driver), a selector, a mono-to-stereo and a merge, with ports of two consumers left in.
void buildGraph(cLuaGGUIWindow& iWindow) {
    const auto call = [&](Diluculum::LuaValueList iArguments) {
        Diluculum::LuaValueList results;
        const std::string name = iArguments.at(0).asString();
        iWindow.proc(name, iArguments, results);
    };
    call({"createBlock", "G", "cGain", "", "G_", false, false});
    call({"createBlock", "D", "cGain", "D_Level*!D_Mute", "D_"});
    call({"createBlock", "S", "cSelector", "in,2", "S_"});
    call({"createBlock", "M", "cMonoToStereo", "0.5,0.5", "M_"});
    call({"createBlock", "X", "cMerge", "1,1", "X_"});
    call({"connect", "inAudio", "G.in"});
    call({"connect", "G.out", "D.in"});
    call({"connect", "D.out", "S.i00"});
    call({"connect", "inAudio", "S.i01"});
    call({"connect", "S.out", "M.inMono"});
    call({"connect", "M.out", "X.i00"});
    call({"connect", "G.out", "X.i01"});
    call({"connect", "X.out", "outAudio"});
}

TEST_F(EngineStress, RootsBuiltByTheEditorAreHandedOverAndReleasedWhileTheAudioThreadRenders) {
    boot();
    constexpr int kRounds = 24;
    MarzelTest::cStandInInstance instance(fEngine->getBlockFactory());
    auto window = std::make_unique<cLuaGGUIWindow>(&instance, fStore, fBlockObserverHandle, fBlockParamHandle, fDrive);
    gAlerts.clear();  // the engine's fixture has no "GUIBoot.lua" to run
    // Made here, once: the writer must not race the graph script to create them.
    for (const char* name : {"G_Gain", "D_Level", "D_Mute", "S_Switch"}) set(name, 1.0f);
    std::atomic<bool> done{false};

    std::thread audio([&] {
        EngineTest::cHostBuffers host(2, 128);
        for (int run = 0; !done.load(); ++run) {
            fEngine->prepare(2, 2, 48000.0f, 512);
            for (int call = 0; call < 8; ++call) {
                for (auto& channel : host.fData) std::fill(channel.begin(), channel.end(), (run + call) % 3 ? 0.5f : 0.0f);
                fEngine->process(128, host.channels(), 2, 2, 0, nullptr);
            }
        }
    });
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            set("G_Gain", static_cast<float>(i % 4) * 0.25f);
            set("D_Level", i % 5 ? 0.5f : 0.0f);
            set("D_Mute", static_cast<float>(i % 2));
            set("S_Switch", static_cast<float>(i % 3));
            set("HostTempo", static_cast<float>(100 + i % 50));
            setText("AudioDebugMonitorPort", i % 7 ? "" : "Root/S.out");
            std::this_thread::yield();
        }
    });

    const int32_t countId = fStore->nameToId("AudioRootPtrCount");
    std::vector<std::weak_ptr<Block::iBlock>> roots;
    for (int round = 0; round < kRounds; ++round) {
        roots.push_back(window->getAudioRoot());
        buildGraph(*window);
        ASSERT_TRUE(window->getAudioRoot()->getConstructInterface()->getBlock("X")) << "round " << round;
        const float before = fStore->getFloat(countId);
        Diluculum::LuaValueList results;
        window->proc("swapAudioRoot", {"swapAudioRoot"}, results);
        // The editor's idle ticks until the engine has adopted this root and the window has
        // heard of it, which releases the root before this one.
        const auto acknowledged = [&] {
            return fStore->getFloat(countId) != before && (round == 0 || roots[round - 1].expired());
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!acknowledged() && std::chrono::steady_clock::now() < deadline) {
            window->flush();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(acknowledged()) << "round " << round;
    }
    done.store(true);
    audio.join();
    writer.join();
    EXPECT_TRUE(gAlerts.empty()) << gAlerts.front();
    window.reset();
    fEngine.reset();
    for (const auto& root : roots) EXPECT_TRUE(root.expired());
}

} // namespace

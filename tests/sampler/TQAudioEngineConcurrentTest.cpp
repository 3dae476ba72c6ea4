// The sampler engine on the process's sample library with its threads as they run in a
// plug-in: kit-piece selections and idle ticks on a "message" thread, parameter notices, MIDI
// and rendering on an "audio" thread, and the loader thread streaming a compressed kit piece.
#include "../samples/SampleStoreTestSupport.h"
#include "AESOLKSample.h"
#include "EngineTestSupport.h"
#include "GlobalsTestTree.h"
#include "MarzelGlobals.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace MarzelTest;

namespace {

// The usage count once no unload runs (while one does, the count reads negative); waits at
// most 20 s.
int settledUsageCount(const cAESOLKSample& iSupplier) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (iSupplier.GetUsageCount() < 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return iSupplier.GetUsageCount();
}

cAESOLKSample* solkSupplierOf(const pMultiSample& iStack) {
    iSampleDataLayer* layer = nullptr;
    if (!iStack || !iStack->GetAltByNormalized(1.0f, layer, nullptr, nullptr) || layer == nullptr) return nullptr;
    cAEStackLayerAlt* alternate = layer->GetSuppliersNoAlts(0);
    return alternate ? dynamic_cast<cAESOLKSample*>(alternate->fSuppliers[0]) : nullptr;
}

} // namespace

TEST(SamplerEngineConcurrent, SelectionsIdleTicksMidiRenderingAndTheLoaderTogether) {
    cGlobalsTree tree;
    const auto kits = tree.sound() / "Kits";
    writeTextFile(kits / "001234_Snare.kpinfo", "");
    writeTextFile(kits / "002222_Hat.kpinfo", "");
    const cEncodedSample solk(40 * 2048, 11);  // longer than the head: the loader streams the rest
    writeTextFile(kits / "001234_036_CL_hits.solk", solk.file.sample);
    writeTextFile(kits / "001234_036_Snare.stackv3", oneLayerStackText("001234_036_XX_hits"));
    writeFloatWav(kits / "002222_036_CL_hits.wav", TestSignals::noise(3000, 3, 0.5f), {}, 48000);
    writeTextFile(kits / "002222_036_Hat.stackv3", oneLayerStackText("002222_036_XX_hits"));
    flushMarzelGlobals();
    pMarzelGlobals globals = getMarzelGlobals();
    globals->scanAndManageSamples({"sound"});
    const pMultiSample snare = globals->getMultiSample(1234, 36);
    cAESOLKSample* streamed = solkSupplierOf(snare);
    ASSERT_NE(streamed, nullptr);
    {
        cEngineRig rig;  // built over the rig's store; its sample store is swapped for the library below
        rig.fEngine.reset();
        rig.fRig.fSampleStore = globals;
        rig.fEngine = std::make_unique<Block::cTQAudioEngine>(std::make_shared<Block::scAEGlobals>(),
                                                              rig.fRig.args(kSlotTestFile));
        rig.fEngine->prepare(48000.0f);
        Block::cTQAudioEngine& engine = *rig.fEngine;
        const Block::cAEKPSlotParams& slot = *engine.slotParams()[0];
        const int32_t selection = rig.fRig.id(kickParam("KPSelection"));
        const int32_t tick = rig.fRig.id("IdleTimerTick");
        std::atomic<bool> done{false};
        std::atomic<int> pendingSounds{0};
        std::atomic<int> batches{0};
        std::atomic<int> notFinite{0};
        std::atomic<int> started{0};

        std::thread message([&] {
            const float kitPieces[] = {1234.0f, 2222.0f, 0.0f, 1234.0f};
            for (int i = 0; i < 400; ++i) {
                if (i % 8 == 0) rig.fRig.fStore->setFloat(selection, kitPieces[(i / 8) % 4]);
                if (i % 8 != 1) rig.fRig.fStore->setFloat(tick, static_cast<float>(i + 1));
                while (batches.load() < i) std::this_thread::yield();  // the audio thread keeps up
            }
            // The last selection stays until its heads have arrived and a note sounded.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 400; started.load() == 0 && std::chrono::steady_clock::now() < limit; ++i) {
                rig.fRig.fStore->setFloat(tick, static_cast<float>(i + 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            done = true;
        });
        std::thread audio([&] {
            cAudioThreadMark mark;  // it never waits: a full job queue drops instead
            Block::cAEVoiceManager& voices = engine.voiceManager();
            int n = 0;
            while (!done.load()) {
                rig.fRig.flush();  // the parameter notices, as every batch begins
                const int32_t inUseBefore = slot.fInUseKitPiece[0].load();
                const bool pending = slot.fSelectedKitPiece[0].load() != inUseBefore;
                const int32_t aliveBefore = voices.AliveVoiceCount();
                engine.ParseMIDIMessage(midiEvent(n % 2 ? 0x80 : 0x90, 36, 100, n % 64));
                started += voices.AliveVoiceCount() > aliveBefore;
                // A slot with a switch pending starts nothing, unless the switch finished meanwhile.
                if (pending && voices.AliveVoiceCount() > aliveBefore && slot.fInUseKitPiece[0].load() == inUseBefore)
                    ++pendingSounds;
                engine.renderOneBatch(rig.fSilent.get(), static_cast<int32_t>(rig.fPointers.size()), rig.fPointers.data());
                for (float s : rig.fSamples) notFinite += !std::isfinite(s);
                ++n;
                ++batches;
            }
        });
        message.join();
        audio.join();
        EXPECT_GE(batches.load(), 399);
        EXPECT_GT(started.load(), 0);
        EXPECT_EQ(pendingSounds.load(), 0);
        EXPECT_EQ(notFinite.load(), 0);
        rig.fRig.fStore->setFloat(selection, 1234.0f);
        rig.fRig.flush();
        rig.fRig.fStore->setFloat(tick, 1000.0f);
        EXPECT_GE(settledUsageCount(*streamed), 1);
    }
    EXPECT_EQ(settledUsageCount(*streamed), 0);  // every count given back
    globals.reset();
    flushMarzelGlobals();
}

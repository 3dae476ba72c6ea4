// The utility blocks on the audio thread: nothing allocates after prepare, and the editor's
// scratch-pad calls run beside recording and playback without a data race.
#include "AllocationChecker.h"
#include "AudioScratchPad.h"
#include "BlockAudioRecorder.h"
#include "UtilityBlockRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace MarzelTest;

// Each case gets a rig of its own, so no state carries over from one class to the next. Everything
// that may allocate, such as building, preparing and looking up names, comes before the guard.
TEST(UtilityBlocks, NothingAllocatesAfterPrepare) {
    const struct {
        const char* className;
        const char* args;
        std::vector<const char*> triggers;  // objects changed during the run
    } kCases[] = {
        {"cGain", "", {"Gain"}},
        {"cGain", "#2:A*!B*$C", {"A", "C"}},
        {"cPeakMeasure", "chaverage", {}},
        {"cCrossover", "", {"Enable", "Freq", "Steepness"}},
        {"cClickFix", "", {"GlobalClickFix"}},
        {"cAudioRecorder", "", {"Recording", "AutoRecord"}},
        {"cAudioRecorderAndPlayback", "size,200,enablewaveexport,1,audiovizconf,20,200,audiomarkerconf,20,200",
         {"PlayTrig", "ClearRecTrig", "Playing"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.className << " " << c.args);
        cBlockRig rig;
        rig.set("GuiWindowIsOpen", 1.0f);
        rig.set("Enable", 1.0f);
        rig.build(c.className, c.args);
        rig.prepare(48000.0f);
        rig.fSource->fSignal = [](int32_t ch, int64_t t) { return 0.5f * std::sin(0.01f * static_cast<float>(t + ch)); };
        rig.run(2);
        // The ids are looked up here because rig.id() takes a std::string and push_back grows a
        // vector, and either could allocate under the guard.
        std::vector<int32_t> ids;
        for (const char* name : c.triggers) ids.push_back(rig.id(name));
        // Declared after the rig, so it is destroyed first and the rig's own teardown is not
        // checked.
        cFailOnAllocation guard;
        for (int b = 0; b < 400; ++b) {
            // Runs at batches 25, 75, up to 375. The value differs from one write to the next:
            // 0.25 at 25, 1.0 at 75, 0.5 at 125, 1.25 at 175.
            if (b % 50 == 25)
                for (int32_t id : ids) rig.fStore->setFloat(id, static_cast<float>((b / 50) % 2) + 0.25f * (b % 3));
            // Batches 200 to 229 get a silent source; the setGain at 230 also wakes the block, so
            // going quiet and resuming both run under the guard.
            if (b == 200) rig.fSource->setGain(0.0f, rig.fTime);
            if (b == 230) rig.fSource->setGain(1.0f, rig.fTime);
            rig.runBatch();
        }
    }
}

TEST(UtilityBlocks, ConcurrentScratchPadCallsBesideRecordingAndPlayback) {
    cBlockRig rig;
    rig.build("cAudioRecorderAndPlayback", "size,100,enablewaveexport,1");
    rig.prepare(44100.0f);
    Model::iAudioScratchPad* pad = rig.fStore->getAudioScratchPad();
    // Checked before a thread starts: ASSERT returns from the test, and destroying a joinable
    // std::thread terminates the program.
    ASSERT_NE(pad, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> images{0};
    std::thread editor([&] {
        std::vector<float> points;
        points.reserve(512);
        do {  // at least once, however fast the audio side is
            unsigned int size = 0;
            unsigned char* image = pad->createWaveFile(size, 0.01f, 0, 0, false);
            if (image != nullptr) {
                images.fetch_add(1);
                pad->freeWaveFile(image);
            }
            points.clear();
            pad->getWavePoints(-1, -1, true, 200, points);
            pad->getWavePoints(0, 0, false, 100, points);
        } while (!done.load());
    });
    std::thread audio([&] {
        // The flush modes belong to a thread, so the one the rig set on the test thread does not
        // cover this one.
        cScopedFlushDenormals flush;
        for (int b = 0; b < 3000; ++b) {
            // The batch number serves as the value (150, 450, 750), so each write differs from the
            // last.
            if (b % 300 == 150) rig.fStore->setFloat(rig.id("PlayTrig"), static_cast<float>(b));
            if (b % 700 == 0) rig.fStore->setFloat(rig.id("ClearRecTrig"), 1.0f);
            rig.runBatch();
        }
        done.store(true);
    });
    audio.join();
    editor.join();
    EXPECT_GT(images.load(), 0);

    // The recorder: the editor takes the buffer over while the audio thread records.
    cBlockRig recorderRig;
    recorderRig.build("cAudioRecorder", "");
    recorderRig.prepare(44100.0f);
    Model::iAudioScratchPad* recorderPad = recorderRig.fStore->getAudioScratchPad();
    // Still true from the first half; left so, the new editor loop would end before its first
    // pass.
    done.store(false);
    std::thread recorderEditor([&] {
        while (!done.load()) {
            unsigned int size = 0;
            if (unsigned char* image = recorderPad->createWaveFile(size, 0.0f, 0, 0, false)) {
                // 44 % 6 is 2, so sizes such as 44, 50 and 56 pass and 47 fails.
                EXPECT_EQ(size % 6, 44u % 6);
                recorderPad->freeWaveFile(image);
            }
            (void)recorderPad->haveRecording();
            (void)recorderPad->getSampleSize();
        }
    });
    for (int b = 0; b < 3000; ++b) {
        if (b % 100 == 0) recorderRig.fStore->setFloat(recorderRig.id("Recording"), 1.0f);
        recorderRig.runBatch();
    }
    // Must come before the join, which would otherwise wait forever.
    done.store(true);
    recorderEditor.join();
}

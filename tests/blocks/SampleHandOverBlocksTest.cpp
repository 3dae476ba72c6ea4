// What the sample-playing blocks accept as "SampleSourcePtr", how they acknowledge it, and
// that a sample outlives neither its last block nor the writer's collect.
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "SampleHandOver.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class SampleHandOverBlocks : public ::testing::Test {
protected:
    // Delivers alerts until the call returns false, so nothing queued during one test is left for
    // the next.
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

const char* const kClasses[] = {"cGranularSampler", "cLooper"};

// A block that plays whatever it adopted (the granular sampler in advancing direct play).
void makePlayer(cBlockRig& ioRig, const char* iClass) {
    ioRig.create(iClass, "");
    // The parameters a block has decide what is set: one without Blk_PlayMode skips both settings.
    // They go in before prepare, so the first batch already runs with them.
    if (ioRig.exists("Blk_PlayMode")) {
        ioRig.set("Blk_PlayMode", 1.0f);
        ioRig.set("Blk_PlayRate", 0.0f);
    }
    ioRig.prepare(44100.0f);
}

std::string recordOf(uint64_t iToken) {
    char record[kSampleRecordSize];
    SampleRecord_write(iToken, record);
    // The length is passed explicitly because the record is binary: a string built from the
    // pointer alone would end at the first zero byte.
    return std::string(record, sizeof(record));
}

TEST_F(SampleHandOverBlocks, OnlyARecordOfALiveSampleIsAdopted) {
    cSampleHandOver samples;
    // This sample stays published through all the cases, so the damaged records derived from it
    // are refused for their bytes and not because their sample is gone.
    const uint64_t live = samples.publish({rampSamples(500, 1.0f)});
    const uint64_t stale = samples.publish({rampSamples(500, 1.0f)});
    // No block holds this sample, so the collect below drops it and leaves a well-formed token
    // that names nothing.
    samples.retire(stale);
    samples.collect();
    std::string wrongMagic = recordOf(live);
    wrongMagic[0] = 's';
    // The lengths bracket the 12-byte record: 11 bytes is one short and 13 is one over, although
    // its first 12 are valid. The 1 MB case also starts with a valid record and is 12 + 1048576
    // bytes long, so a block that read a prefix without checking the size would adopt it.
    const struct {
        const char* name;
        std::string bytes;
    } kCases[] = {
        {"unknown token", recordOf((uint64_t{77} << 32) | 3000)},
        {"stale generation", recordOf(stale)},
        {"wrong magic", wrongMagic},
        {"1 byte", "S"},
        {"11 bytes", recordOf(live).substr(0, 11)},
        {"13 bytes", recordOf(live) + "x"},
        {"1 MB", recordOf(live) + std::string(1 << 20, 'x')},
        {"two native pointers", std::string(16, '\x7f')},
    };
    for (const char* blockClass : kClasses) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(blockClass) + ": " + c.name);
            // A new rig per case keeps the acknowledgement count at its initial 0, so an adoption
            // in one case can't hide behind another.
            cBlockRig rig;
            makePlayer(rig, blockClass);
            cSampleHandOver::writeBytes(rig, c.bytes);
            const cRunResult run = rig.run(3);
            EXPECT_EQ(run.gains, std::vector<float>(3, 0.0f));
            EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 0.0f);
            // Refusing must not allocate either, not even for the 1 MB string.
            EXPECT_EQ(run.allocations, 0);
        }
    }
}

TEST_F(SampleHandOverBlocks, EachNewSampleIsAcknowledgedOnce) {
    for (const char* blockClass : kClasses) {
        SCOPED_TRACE(blockClass);
        {
            cBlockRig unused;
            makePlayer(unused, blockClass);
            EXPECT_EQ(unused.run(2).gains, std::vector<float>(2, 0.0f));  // nothing published: writes nothing
            EXPECT_EQ(unused.get("Blk_SampleSourcePtrCount"), 0.0f);
            if (unused.exists("Blk_SampleLength")) {
                EXPECT_EQ(unused.get("Blk_SampleLength"), 0.0f);
            }
        }
        // Declared before the rig, so the rig and its block go first and the hand-over's final
        // collect finds the samples released.
        cSampleHandOver samples;
        cBlockRig rig;
        makePlayer(rig, blockClass);
        const bool granular = rig.exists("Blk_SampleStart");

        const uint64_t first = samples.publishTo(rig, {rampSamples(700, 1.0f), rampSamples(650, 1.0f)});
        EXPECT_EQ(rig.run(1).gains[0], 1.0f);
        EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 1.0f);
        if (granular) {
            EXPECT_EQ(rig.get("Blk_SampleStart"), 0.0f);
            EXPECT_EQ(rig.get("Blk_SampleLength"), 650.0f);  // the shorter channel
            // Moves the region away from what adoption writes (0 and 650). If the same token were
            // adopted again below, these two values would be overwritten and give it away.
            rig.set("Blk_SampleStart", 10.0f);
            rig.set("Blk_SampleLength", 600.0f);
        }
        // Tokens mean something only inside this process: never part of a saved state.
        std::string state;  // the names of the ids the state set lists
        if (rig.exists("Set_State")) {
            // The string is a packed array of 32-bit ids, hence the division by 4 for the element
            // count and the multiplication by 4 for the byte count.
            std::vector<int32_t> ids(static_cast<size_t>(rig.fStore->getStringSize(rig.id("Set_State"))) / 4);
            rig.fStore->getString(rig.id("Set_State"), reinterpret_cast<char*>(ids.data()),
                                  static_cast<int32_t>(ids.size() * 4));
            for (int32_t id : ids) state += std::string(rig.fStore->getName(id)) + " ";
        }
        for (const char* name : {"SampleSourcePtr", "SampleStart", "SampleLength"})
            EXPECT_EQ(state.find(name), std::string::npos) << name;
        if (granular) {
            // Guards the searches above: they would also pass on an empty list, so a parameter
            // that does belong to the state has to be found.
            EXPECT_NE(state.find("Blk_Amplitude"), std::string::npos);
        }
        cSampleHandOver::handTo(rig, first);  // the same token again
        rig.run(2);
        EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 1.0f);
        if (granular) {
            EXPECT_EQ(rig.get("Blk_SampleStart"), 10.0f);
            EXPECT_EQ(rig.get("Blk_SampleLength"), 600.0f);
        }

        // A new token counts again and resets the region to the whole new sample, replacing the 10
        // and 600 set above.
        samples.publishTo(rig, {rampSamples(300, 1.0f)});
        rig.run(2);
        EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 2.0f);
        if (granular) {
            EXPECT_EQ(rig.get("Blk_SampleStart"), 0.0f);
            EXPECT_EQ(rig.get("Blk_SampleLength"), 300.0f);
        }
    }
}

TEST_F(SampleHandOverBlocks, ASampleOutlivesTheWritersRetirementAndIsFreedOnceOnTheWriter) {
    for (const char* blockClass : kClasses) {
        SCOPED_TRACE(blockClass);
        cSampleHandOver samples;
        cBlockRig rig;
        makePlayer(rig, blockClass);
        // One second of audio, far more than the few batches run here, so the output can't fall
        // silent because the sample has ended.
        const uint64_t first = samples.publishTo(rig, {std::vector<float>(44100, 0.5f)});
        rig.run(1);
        samples.retire(first);
        EXPECT_EQ(samples.collect(), 0);
        const cRunResult stillPlaying = rig.run(2);
        EXPECT_EQ(stillPlaying.gains, std::vector<float>(2, 1.0f));
        // The constant 0.5 must still be audible after the writer let go, which shows that the
        // block reads the sample itself and does not merely keep its gain at 1.
        EXPECT_GT(peak(stillPlaying.channel(0)), 0.4f);
        EXPECT_EQ(samples.frees(), 0);

        // Adopting the next sample lets go of the first on the audio thread; only the
        // writer's collect frees it.
        const uint64_t second = samples.publishTo(rig, {std::vector<float>(44100, 0.25f)});
        rig.run(1);
        EXPECT_EQ(samples.frees(), 0);
        EXPECT_EQ(samples.collect(), 1);
        EXPECT_EQ(samples.frees(), 1);

        // Destroying the block while it holds the second sample.
        samples.retire(second);
        rig.fStore->flushNotificationQueue(rig.fBlockObserverHandle); // the block's own writes of the last batch
        cSampleHandOver::writeBytes(rig, "x");  // the block listens to its record
        // Exactly one notification, the write of "x", proves that the block was listening. Without
        // this check the 0 after release would prove nothing.
        EXPECT_EQ(rig.fStore->flushNotificationQueue(rig.fBlockObserverHandle), 1);
        rig.release();
        cSampleHandOver::writeBytes(rig, "y");
        EXPECT_EQ(rig.fStore->flushNotificationQueue(rig.fBlockObserverHandle), 0);
        // Releasing the block drops its hold but frees nothing; the count moves from 1 to 2 in the
        // collect that follows.
        EXPECT_EQ(samples.frees(), 1);
        EXPECT_EQ(samples.collect(), 1);
        EXPECT_EQ(samples.frees(), 2);
        EXPECT_EQ(samples.freesOffThread(), 0);
        for (const char* name : {"Blk_SampleSourcePtrCount", "Blk_PlayPos", "Blk_Amplitude", "Blk_GrainLength"})
            if (rig.exists(name)) {
                EXPECT_EQ(rig.notificationsFor(name), 0) << name;
            }
    }
}

} // namespace

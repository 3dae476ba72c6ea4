/*
 * Pulls audio batches through single connections with pullInputReported and checks the gain, the
 * awake flag and the fault report that come out. Each test joins a source's "out" to the "in" of a
 * cScaleBlock and then pulls the sink's fInRecord. Pending audio-thread reports live outside the
 * fixture and outlast a test, so they are drained before and after each one.
 */
#include "BlockInputPull.h"
#include "DebugUtils.h"
#include "TestBlocks.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace MarzelTest;

namespace {

constexpr const char* kUnknownFault = "cTest: unknown exception while processing";

// Output "out" (1000): throws a std::runtime_error, or an int with fThrowNonStandard.
class cThrowingSource : public Block::abcBlock {
public:
    cThrowingSource() : abcBlock(blockArgs("Root/thrower")) { fPortManager->registerPort(&fOut, "out", 1000, 2); }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        // Full gain is set before the throw, so the zero gain the test expects can only come from
        // the pull's handling of the fault.
        ioBuffer.fGain = 1.0f;
        if (fThrowNonStandard) throw 7;
        throw std::runtime_error("source failed");
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

    Block::cConnection* fOut = nullptr;
    bool fThrowNonStandard = false;
};

class BlockInputPull : public ::testing::Test {
protected:
    void SetUp() override { drainReports(); }
    void TearDown() override { drainReports(); }
    // Delivers until nothing is pending. A report left by an earlier test would otherwise answer
    // the delivery checks of the fault test.
    static void drainReports() {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
};

} // namespace

TEST_F(BlockInputPull, PullsWhileAwakeAndSleepsOnSilence) {
    auto source = std::make_shared<cSourceBlock>("Root/src");
    auto sink = std::make_shared<cScaleBlock>("Root/sink");
    // This connection object is a temporary that ends with the statement; the pulls go through the
    // sink's own record.
    Block::cConnection(source, "out", sink, "in", true).connect();
    Block::cConnection& input = sink->fInRecord;
    auto buffer = makeBuffer(2);

    buffer.fBatchTime = 0;
    pullInputReported(input, buffer, kUnknownFault);
    EXPECT_EQ(buffer.fGain, 1.0f);
    EXPECT_EQ(buffer.fChannels[1][5], 2.0f);
    EXPECT_TRUE(input.fAwake);

    source->fGain = 0.0f;
    buffer.fBatchTime = 64;
    pullInputReported(input, buffer, kUnknownFault);
    EXPECT_EQ(buffer.fGain, 0.0f);
    EXPECT_FALSE(input.fAwake);

    // Asleep: silence without asking the source.
    source->fGain = 1.0f;
    // Put back to 1 so that the zero checked below must have been written by the pull. fCalls
    // stays at 2, from the batches at 0 and 64.
    buffer.fGain = 1.0f;
    buffer.fBatchTime = 128;
    pullInputReported(input, buffer, kUnknownFault);
    EXPECT_EQ(buffer.fGain, 0.0f);
    EXPECT_EQ(source->fCalls, 2);

    // Unconnected: silence.
    Block::cConnection unconnected;
    buffer.fGain = 1.0f;
    pullInputReported(unconnected, buffer, kUnknownFault);
    EXPECT_EQ(buffer.fGain, 0.0f);
}

TEST_F(BlockInputPull, AFaultUpstreamGivesSilenceAndOneReport) {
    // A runtime_error is reported with its own text. The thrown int has no text, so kUnknownFault
    // is reported instead.
    for (bool nonStandard : {false, true}) {
        SCOPED_TRACE(nonStandard);
        cTraceCapture trace(false);
        auto source = std::make_shared<cThrowingSource>();
        source->fThrowNonStandard = nonStandard;
        auto sink = std::make_shared<cScaleBlock>("Root/sink");
        Block::cConnection(source, "out", sink, "in", true).connect();
        auto buffer = makeBuffer(2);
        buffer.fBatchTime = 0;
        pullInputReported(sink->fInRecord, buffer, kUnknownFault);
        EXPECT_EQ(buffer.fGain, 0.0f);
        EXPECT_FALSE(sink->fInRecord.fAwake);
        EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
        // The second delivery finds nothing, so the one failed pull left exactly one report.
        EXPECT_FALSE(Tavik::deliverAudioThreadAlerts());
        EXPECT_TRUE(trace.saw(nonStandard ? kUnknownFault : "source failed"));
    }
}

/*
 * Drives the filter base class through a probe that counts smoothing resets and records the gain
 * of each batch it is handed. A call to process pulls the input through the filter's connection
 * record, unless that record is asleep, and then hands the batch to processAudio. The tests check
 * how arguments choose the ports, when a jump in batch time causes a reset, how silence and
 * wake-ups travel between connected blocks, and what becomes of an exception. Batch times advance
 * in steps of 64, and connections are made before the first batch is pulled.
 */
#include "BlockFilter.h"
#include "DebugUtils.h"
#include "TestBlocks.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace MarzelTest;

namespace {

// Passes its input on; counts resets and records the input gain of every batch.
class cProbeFilter : public Block::abcFilter {
public:
    explicit cProbeFilter(const std::string& iArgs) : abcFilter(blockArgs("Root/probe", iArgs)) {}
    void resetSmoothing() override { ++fResets; }
    void processAudio(Block::cAudioBatchBuffer& ioBuffer) override {
        fInputGains.push_back(ioBuffer.fGain);
        if (fThrow) throw std::runtime_error("probe failed");
    }
    int32_t channels() const { return fNumChannels; }
    bool hasSideChain() const { return fHasSideChain; }
    Block::cConnection& inRecord() { return fInConnection; }

    int fResets = 0;
    bool fThrow = false;
    std::vector<float> fInputGains;
};

// Each call uses a new buffer, so only the filter's own state links one batch to the next.
void process(Block::abcFilter& iFilter, int32_t iBatchTime) {
    auto buffer = makeBuffer(2);
    buffer.fBatchTime = iBatchTime;
    iFilter.process(1000, buffer);
}

} // namespace

// The start of the string decides: "monosidechain" is mono without a side chain, "sidechain,mono"
// is stereo with one, and "side" is too short to match.
TEST(FilterBase, ArgumentsChooseChannelsAndSideChain) {
    const struct {
        const char* args;
        int32_t channels;
        bool sideChain;
    } kCases[] = {
        {"", 2, false},          {"stereo", 2, false},         {"mono", 1, false}, {"mono,whatever", 1, false},
        {"sidechain", 2, true},  {"monosidechain", 1, false},  {"sidechain,mono", 2, true}, {"side", 2, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cProbeFilter filter(c.args);
        auto manager = filter.getPortManager();
        EXPECT_EQ(filter.channels(), c.channels);
        EXPECT_EQ(filter.hasSideChain(), c.sideChain);
        EXPECT_EQ(manager->getPortIds(), c.sideChain ? (std::vector<int32_t>{0, 1, 1000}) : (std::vector<int32_t>{0, 1000}));
        EXPECT_EQ(manager->getPortId("insidechain"), c.sideChain ? 1 : -1);
        EXPECT_EQ(manager->getPortChannels(1000), c.channels);
    }
}

TEST(FilterBase, ResetSmoothingAfterAGap) {
    const struct {
        const char* name;
        // A new filter expects time 0, so starting at 128 already counts as a gap. In the wrap
        // case the single reset comes from the jump to 2^24 - 64; the 0 after it is the next batch
        // in order, because the time wraps at 2^24.
        std::vector<int32_t> times;
        int resets;
    } kCases[] = {
        {"first batch at 0", {0}, 0},
        {"first batch at 128", {128}, 1},
        {"consecutive batches", {0, 64, 128, 192}, 0},
        {"a skipped batch", {0, 64, 128, 192, 320}, 1},
        {"the clock wraps", {0, (1 << 24) - 64, 0, 64}, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cProbeFilter filter("");
        for (int32_t t : c.times) process(filter, t);
        EXPECT_EQ(filter.fResets, c.resets);
    }
}

TEST(FilterBase, SilentInputSleepsAndProcessAudioStillRuns) {
    auto source = std::make_shared<cSourceBlock>("Root/src");
    auto filter = std::make_shared<cProbeFilter>("");
    Block::cConnection(source, "out", filter, "in", true).connect();
    source->fGain = 0.0f;
    for (int32_t t = 0; t < 4 * 64; t += 64) process(*filter, t);
    // The source is asked once, at time 0. Its silence puts the input record to sleep, so the
    // other three batches don't pull it, yet processAudio still sees each of them with gain 0.
    EXPECT_EQ(source->fCalls, 1);
    EXPECT_EQ(filter->fInputGains, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(filter->inRecord().fAwake);
    // A wake-up from upstream re-arms the input record and the filter's own output.
    auto consumer = std::make_shared<cScaleBlock>("Root/next", 1.0f);
    Block::cConnection(filter, "out", consumer, "in", true).connect();
    auto buffer = makeBuffer(2);
    pullPort(*consumer, 1000, buffer, 256);  // the filter answers silence: its output sleeps
    EXPECT_FALSE(consumer->fInRecord.fAwake);
    source->fGain = 1.0f;
    // The gain is raised before the wake-up, so the next pull finds sound. One call at the source
    // must reach two records, the filter's input and the consumer's.
    source->wakeOutput(320);
    EXPECT_TRUE(filter->inRecord().fAwake);
    EXPECT_TRUE(consumer->fInRecord.fAwake);
    pullPort(*consumer, 1000, buffer, 320);
    EXPECT_EQ(buffer.fGain, 1.0f);
    // The pull at 256 found the filter's input asleep and left the source alone, so only the
    // batches at 0 and 320 count.
    EXPECT_EQ(source->fCalls, 2);
}

TEST(FilterBase, AnExceptionGivesSilenceAndOneReport) {
    cTraceCapture trace(false);
    // Empties the queue of alerts left by earlier tests, so that the delivery checked below
    // belongs to this exception.
    while (Tavik::deliverAudioThreadAlerts()) {
    }
    auto source = std::make_shared<cSourceBlock>("Root/src");
    auto filter = std::make_shared<cProbeFilter>("");
    Block::cConnection(source, "out", filter, "in", true).connect();
    filter->fThrow = true;
    auto buffer = makeBuffer(2);
    buffer.fBatchTime = 0;
    filter->process(1000, buffer);
    EXPECT_EQ(buffer.fGain, 0.0f);
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    EXPECT_TRUE(trace.saw("probe failed"));
}

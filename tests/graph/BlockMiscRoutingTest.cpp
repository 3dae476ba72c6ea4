// Routing blocks: the audio input block, the selector, mono-to-stereo and merge, pulled
// through their ports from test sources; their argument strings and their errors.
#include "BlockFactory.h"
#include "BlockMiscRouting.h"
#include "TestBlocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

using MarzelTest::cSourceBlock;

// Connecting a handle to the store takes an observer. These tests judge the blocks by their
// output, so notices to it are ignored.
class cNullObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// Holds one store, two handles, one output batch and a running time for a test. Cases looped over
// inside a test share them, so an object set in one case keeps its value in the next until it is
// set again.
class Routing : public ::testing::Test {
protected:
    Block::cCreateArguments args(const std::string& iClass, const std::string& iArgString,
                                 const std::string& iPrefix = "R_") {
        // The path is the same for all blocks made here; the prefix is what separates their
        // objects. With "R_" a selector follows "R_Switch", with "N_" it follows "N_Switch".
        return Block::cCreateArguments{.fPath = "Root/R",
                                       .fClassName = iClass,
                                       .fModel = fStore,
                                       .fBlockObserverHandle = fBlockObserverHandle,
                                       .fBlockParamHandle = fBlockParamHandle,
                                       .fModelPrefix = iPrefix,
                                       .fArgString = iArgString,
                                       .fAddToStateSet = true,
                                       .fAddToParamSet = true};
    }
    // Source iSource's "out" into iBlock's input iInput.
    static void feed(cSourceBlock& iSource, const Block::pBlock& iBlock, const std::string& iInput) {
        Block::pBlock target = iBlock;
        const int32_t id = target->getPortManager()->getPortId(iInput);
        // A fatal assertion leaves only this helper. The calling test carries on with the input
        // unconnected.
        ASSERT_NE(id, -1) << iInput;
        Block::cConnection connection(iSource.getPortManager()->getProcessor(1000), 1000,
                                      target->getPortManager()->getProcessor(id), id, true);
        connection.connect();
    }
    // Pulls output port 1000 for a new batch. The samples start at 7, so a 7 afterwards means the
    // block did not write there. The result refers to fOut, which the next call replaces.
    Block::cAudioBatchBuffer& pull(Block::iBlock& iBlock, int32_t iChannels = 2) {
        fOut = MarzelTest::makeBuffer(iChannels);
        for (int32_t c = 0; c < iChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) fOut.fChannels[c][i] = 7.0f;
        // Time moves on before the pull, so no two pulls of a test ask for the same batch.
        // Afterwards fTime is still the time of the batch just pulled, which the wake-up calls
        // rely on.
        fTime += Block::kBatchFrames;
        MarzelTest::pullPort(iBlock, 1000, fOut, fTime);
        return fOut;
    }
    // Only the observer handle is flushed, so listeners on it hear of the change before the next
    // pull. The name may be set before the block that uses it is built.
    void setFloat(const char* iName, float iValue) {
        fStore->setFloat(Model::getOrCreate(fStore, iName, 0.0f, false), iValue);
        fStore->flushNotificationQueue(fBlockObserverHandle);
    }

    // The order of these members matters: the handles are made from the store and the observer,
    // and being declared later they are destroyed first.
    cNullObserver fObserver;
    Model::pStore fStore = ModelStore_createInstance(256);
    Model::ObserverHandle fBlockObserverHandle = fStore->connectObserver(fObserver, false);
    Model::ObserverHandle fBlockParamHandle = fStore->connectObserver(fObserver, false);
    Block::cAudioBatchBuffer fOut;
    int32_t fTime = 0;
};

TEST_F(Routing, AudioInputBlockPassesTheHostBatch) {
    // The block keeps reading this buffer after it is created, so later changes to its gain and
    // samples show in the pulls. It is declared before the block and therefore outlives it.
    Block::cAudioBatchBuffer input = MarzelTest::makeBuffer(1);
    const Block::pBlock in = Block::createAudioInBlock(args("cAudioIn", "", ""), input);
    MarzelTest::preparePorts({in.get()});
    EXPECT_EQ(in->getPortManager()->getPortChannels(1000), 2);

    input.fGain = 0.0f;
    Block::cAudioBatchBuffer& silent = pull(*in);
    EXPECT_EQ(silent.fGain, 0.0f);
    EXPECT_EQ(silent.fChannels[1][5], 7.0f);  // untouched

    input.fGain = 0.5f;
    in->wakeUp(0, fTime);  // the silent batch put the output to sleep
    for (int32_t i = 0; i < Block::kBatchFrames; ++i) input.fChannels[0][i] = 3.0f;
    // This is the same fOut as "silent" above, so the checks on the silent batch have to come
    // before this pull.
    Block::cAudioBatchBuffer& mono = pull(*in);
    EXPECT_EQ(mono.fGain, 0.5f);
    EXPECT_EQ(mono.fChannels[0][63], 3.0f);
    // The host buffer has one channel and the port two. The channel without a source is cleared,
    // or the 7 would still be there.
    EXPECT_EQ(mono.fChannels[1][0], 0.0f);
}

TEST_F(Routing, SelectorPassesTheSelectedInputOnly) {
    cSourceBlock a("Root/A"), b("Root/B");
    a.fValue = 1.0f;
    b.fValue = 10.0f;
    // "in,2" gives two inputs, named "i00" and "i01".
    const Block::pBlock selector = Block::createSelectorBlock(args("cSelector", "in,2"));
    feed(a, selector, "i00");
    feed(b, selector, "i01");
    MarzelTest::preparePorts({&a, &b, selector.get()});

    // The switch value is cut to a whole number: 1.7 selects input 1, which is b with 10, where
    // rounding would give 2 and silence. Past the last input, at -1, for NaN and for a value too
    // large for an integer, the output is silent.
    const struct {
        float value;
        float gain;  // of the output
        float sample;
    } kCases[] = {{1.7f, 1.0f, 10.0f}, {0.0f, 1.0f, 1.0f}, {2.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f},
                  {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}, {1e30f, 0.0f, 0.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        setFloat("R_Switch", c.value);
        // The call counts keep adding up over the cases, so only the difference across one pull
        // tells how many sources ran.
        const int before = a.fCalls + b.fCalls;
        Block::cAudioBatchBuffer& out = pull(*selector);
        EXPECT_EQ(out.fGain, c.gain);
        if (c.gain != 0.0f) {
            EXPECT_EQ(out.fChannels[0][0], c.sample);
        }
        EXPECT_EQ(a.fCalls + b.fCalls - before, c.gain != 0.0f ? 1 : 0);  // the others are not pulled
    }

    // The output sleeps after a silent batch; a wake-up of either input wakes it while an
    // input is selected, and does nothing while none is.
    const auto outputAwake = [&] { return selector->getPortManager()->getConnections(1000).at(0).fAwake; };
    setFloat("R_Switch", 1.0f);
    b.fGain = 0.0f;
    pull(*selector);
    ASSERT_FALSE(outputAwake());
    a.fGain = 0.0f;
    // Follows an output port to the connection record held on its consumer's side. The cast is
    // unchecked, so the id must name a port of this block, and at(0) throws if nothing is
    // connected.
    const auto backOf = [](Block::iBlock& iBlock, int32_t iPort) {
        return static_cast<Block::cPortData*>(iBlock.getPortManager()->getProcessor(iPort))->fBackConnections.at(0);
    };
    Block::cConnection* toSelector = backOf(a, 1000);      // a's port to the selector's input port
    Block::cConnection* intoSelector = backOf(*selector, 0);  // that port to the selector itself
    // Pulling a's own output does not pass through the selector, so the two flags further on are
    // cleared by hand. The pull also moves fTime on, and the wake-up that follows uses that new
    // time.
    const auto sleepA = [&] {  // the whole way from a into the selector asleep
        pull(*a.asBlock());
        toSelector->fAwake = false;
        intoSelector->fAwake = false;
    };
    // With nothing selected the wake-up still arrives at the selector's input, which shows that it
    // is the selector that stops it there.
    setFloat("R_Switch", -1.0f);
    sleepA();
    a.wakeOutput(fTime);
    EXPECT_TRUE(intoSelector->fAwake);
    EXPECT_FALSE(outputAwake());
    // Input 1 is selected but the wake-up comes from a on input 0. The output wakes all the same:
    // a valid selection counts, not which input called.
    setFloat("R_Switch", 1.0f);
    sleepA();
    a.wakeOutput(fTime);
    EXPECT_TRUE(outputAwake());

    const Block::pBlock none = Block::createSelectorBlock(args("cSelector", "", "N_"));
    MarzelTest::preparePorts({none.get()});
    setFloat("N_Switch", 0.0f);
    EXPECT_EQ(pull(*none).fGain, 0.0f);
}

TEST_F(Routing, MonoToStereoSpreadsWithSideGains) {
    // These names carry no "R_" although the blocks are built with that prefix, so gain objects
    // are looked up by the name as written.
    setFloat("PanL", 0.5f);
    setFloat("PanR", 0.25f);
    // The source gives 1 on the left and 2 on the right. With side gains its batch gain is worked
    // into the samples: 1 x 2.0 x 0.25 = 0.5 and 1 x 2.0 x 0.75 = 1.5, at output gain 1. In the
    // "#i1,0.5" rows the right side tells which channel fed it: 1 x 0.5 = 0.5 from the first, 2 x
    // 0.5 = 1.0 from the second.
    const struct {
        const char* arguments;
        int32_t sourceChannels;
        float sourceGain;
        float numIn;  // "NumInChannels" at prepare
        float gain, left, right;
    } kCases[] = {
        {"", 1, 0.5f, 2.0f, 0.5f, 1.0f, 1.0f},            // samples untouched, lazy gain
        {"0.25,0.75", 1, 2.0f, 2.0f, 1.0f, 0.5f, 1.5f},   // mono x: 0.5x and 1.5x
        {"#2", 2, 0.5f, 2.0f, 0.5f, 1.0f, 2.0f},          // both channels, lazy gain
        {"#1PanL,PanR", 1, 1.0f, 2.0f, 1.0f, 0.5f, 0.25f},  // gains from objects
        {"#2Nothing,0.5", 2, 1.0f, 2.0f, 1.0f, 1.0f, 1.0f},  // unknown name: 1.0; the right 2 x 0.5
        {"#i1,0.5", 2, 1.0f, 1.0f, 1.0f, 1.0f, 0.5f},     // one channel from the host
        {"#i1,0.5", 2, 1.0f, 2.0f, 1.0f, 1.0f, 1.0f},
        {"#i1,0.5", 2, 1.0f, 3.0f, 1.0f, 1.0f, 1.0f},     // 3 and 0 count as 2
        {"#i1,0.5", 2, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.arguments) + " NumInChannels " + std::to_string(c.numIn));
        // Has to be in the store before the block is prepared below, since the channel count is
        // taken then.
        setFloat("NumInChannels", c.numIn);
        cSourceBlock source("Root/S", c.sourceChannels);
        source.fGain = c.sourceGain;
        const Block::pBlock block = Block::createMonoToStereoBlock(args("cMonoToStereo", c.arguments));
        feed(source, block, "inMono");
        MarzelTest::preparePorts({&source, block.get()});
        block->prepare(48000.0f);
        Block::cAudioBatchBuffer& out = pull(*block);
        EXPECT_EQ(out.fGain, c.gain);
        EXPECT_FLOAT_EQ(out.fChannels[0][10], c.left);
        EXPECT_FLOAT_EQ(out.fChannels[1][10], c.right);
    }
}

TEST_F(Routing, MergeStacksChannelsAndCombinesGains) {
    // When any input sounds, the output gain is 1 and each input's gain is worked into its own
    // channel: 4 x 0.5 = 2 for b, while a silent a gives 0 instead of the 7 from pull.
    const struct {
        float gainA, gainB;
        float gain, ch0, ch1;
    } kCases[] = {
        {0.0f, 0.5f, 1.0f, 0.0f, 2.0f},  // silent input cleared, the other scaled
        {0.0f, 0.0f, 0.0f, 7.0f, 7.0f},  // silent output, samples left alone
        {1.0f, 1.0f, 1.0f, 3.0f, 4.0f},  // no scaling
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.gainA) + "," + std::to_string(c.gainB));
        cSourceBlock a("Root/A", 1), b("Root/B", 1);
        a.fValue = 3.0f;
        b.fValue = 4.0f;
        a.fGain = c.gainA;
        b.fGain = c.gainB;
        // Each number is the channel count of one input, and the output has their sum: 1 + 1 = 2.
        // Input i00 fills channel 0 and i01 channel 1.
        const Block::pBlock merge = Block::createMergeBlock(args("cMerge", "1,1"));
        EXPECT_EQ(merge->getPortManager()->getPortChannels(1000), 2);
        feed(a, merge, "i00");
        feed(b, merge, "i01");
        MarzelTest::preparePorts({&a, &b, merge.get()});
        Block::cAudioBatchBuffer& out = pull(*merge);
        EXPECT_EQ(out.fGain, c.gain);
        EXPECT_EQ(out.fChannels[0][3], c.ch0);
        EXPECT_EQ(out.fChannels[1][3], c.ch1);
    }
    const Block::pBlock empty = Block::createMergeBlock(args("cMerge", ""));
    MarzelTest::preparePorts({empty.get()});
    // With zero channels the fill loop in pull does nothing, and only the gain is left to check.
    EXPECT_EQ(pull(*empty, 0).fGain, 0.0f);
}

TEST_F(Routing, ArgumentCountsOutsideTheLimitsRaise) {
    std::string many;
    // Builds 65 entries of one channel each, so the number of inputs is the only thing wrong with
    // the string.
    for (int i = 0; i < 65; ++i) many += i == 0 ? "1" : ",1";
    // The limits are 64 inputs and 32 channels: the last row sits on both and is accepted, while
    // 65 and 33 are refused. The count of twenty nines does not fit an integer, and the message
    // repeats it as written.
    const struct {
        const char* className;
        std::string arguments;
        const char* error;
    } kCases[] = {
        {"cSelector", "in,65", "cSelector: bad input count: 65"},
        {"cSelector", "in,-1", "cSelector: bad input count: -1"},
        {"cSelector", "in,99999999999999999999", "cSelector: bad input count: 99999999999999999999"},
        {"cSelector", "in,2,ch,33", "cSelector: bad channel count: 33"},
        {"cMerge", "1,40", "cMerge: bad channel count: 40"},
        {"cMerge", "2,x-3", "(no error)"},  // atoi reads no digits: 0 channels
        {"cMerge", many, "cMerge: bad input count: 65"},
        {"cSelector", "in,64,ch,32", "(no error)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.arguments);
        // Stays as it is when nothing is thrown, so accepted and refused strings are compared in
        // the same way.
        std::string error = "(no error)";
        try {
            // Goes through the factory by class name, and the block is dropped at once. An
            // exception of another type is not caught here and fails the test.
            Block::cBlockFactory().createBlock(args(c.className, c.arguments));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

} // namespace

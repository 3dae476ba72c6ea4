// The multi-channel transient shaper ("cTransientShaperFX"): latency, rest after silence, the
// two laws at their neutral settings, the editor traces, the hand-over to consumers and the
// driver entry's lifetime.
#include "BlockPorts.h"
#include "BlockTestFixture.h"
#include "DrumSignals.h"
#include "ParamSweep.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace BlockTest;
using TransientTest::drums;

// Batches hold 64 frames, so at this rate one lasts about 1.45 ms, and a latency of 0.004 s is
// 176.4 frames, cut to 176. That 176 stands as a plain number in many checks below, so another
// rate here would move them all.
constexpr float kRate = 44100.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The rig's sources are drivers of priority 0 (keys from 0); drivers run from the largest key
// down. A block driven after them sees each batch's input in that batch.
constexpr const char* kAfterSources = "driverprio,-100,";

// A rig with the block created, fed, configured by iSetup (before prepare) and prepared.
std::unique_ptr<cBlockRig> fx(const cSignal& iIn, const std::string& iArgs = "",
                              const std::function<void(cBlockRig&)>& iSetup = {}, float iRate = kRate) {
    // Settings go in before prepare because the delay gets its capacity there: a longer latency
    // set later is cut to that capacity. iSetup runs after "Blk_Enable" is set, so a test can
    // override that value as well.
    auto rig = std::make_unique<cBlockRig>();
    rig->create("cTransientShaperFX", kAfterSources + iArgs);
    rig->feed("in", iIn);
    rig->set("Blk_Enable", 1.0f);
    if (iSetup) iSetup(*rig);
    rig->prepare(iRate);
    return rig;
}

// The first frame where the channel's magnitude exceeds half the peak.
int32_t arrival(const cRunResult& iRun, int32_t iChannel = 0) { return onset(iRun.channel(iChannel), 0.5f); }

// The latency has two units. Positive values are seconds. Values between 0 and -1 are seconds
// rounded to whole batches: 0.5 s is 344.5 batches, so -0.5 gives 345 x 64 = 22080 frames. From -1
// down the value counts batches, so -2 gives 128. Zero still costs one frame, and the upper limit
// of 131072 frames is 2048 batches.
TEST(TransientShaperFX, NeutralSettingsOnlyDelayByTheLatency) {
    const struct {
        float latency;
        int32_t frames;
    } kCases[] = {{0.004f, 176}, {-0.5f, 22080}, {-2.0f, 128}, {-1.0f, 64}, {0.0f, 1},
                  // outside any sense: limited, or the default for NaN
                  {kNaN, 176}, {1e9f, 131072}, {-1e9f, 131072}, {kInf, 131072}, {-kInf, 131072}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.latency);
        // The whole delay plus 40 batches, so that even the longest case, 2048 + 40 batches, still
        // compares audio after its leading zeros.
        const int32_t batches = c.frames / 64 + 40;
        cSignal in = drums(2, kRate, batches);
        auto rig = fx(in, "", [&](cBlockRig& r) { r.set("Blk_Nat_Latency", c.latency); });
        const cRunResult run = rig->run(batches);
        EXPECT_EQ(run.allocations, 0);
        // The comparison is exact, since a neutral law must not alter a sample even by rounding.
        // The step of 7 shares no factor with 64, so the checked frames pass through every
        // position within a batch while the long cases stay quick.
        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < run.channel(0).size(); i += 7)
                ASSERT_EQ(run.channel(ch)[i], i >= size_t(c.frames) ? in.channels[ch][i - size_t(c.frames)] : 0.0f)
                    << i;
    }
}

TEST(TransientShaperFX, WorksUntilTheDelayHasEmptiedThenRestsAndWakesFromRest) {
    MarzelTest::cTraceCapture trace(true, true);
    cSignal in = cSignal::sine(2, 440.0f, 0.5f, kRate, 10);
    in.then(cSignal::silence(2, 10)).then(cSignal::sine(2, 440.0f, 0.5f, kRate, 5));
    // Away from the neutral 0.5, so that the law is at work and its envelopes matter.
    auto rig = fx(in, "", [](cBlockRig& r) { r.set("Blk_Attack", 0.7f); });
    const cRunResult run = rig->run(25);
    // L = 176: the first two batches are still in the delay; three more batches after the
    // input falls silent, the fourth rests (gain 0).
    for (int32_t b = 0; b < 25; ++b) {
        // The input's first frame leaves at frame 176, inside batch 2 (128 to 191). Its last frame
        // before the silence, 639, leaves at 815, inside batch 12, so batch 13 is the first at
        // rest. The second sound enters at frame 1280 and leaves at 1456, inside batch 22.
        const bool sounding = (b >= 2 && b < 13) || b >= 22;
        EXPECT_EQ(run.gains[size_t(b)] != 0.0f, sounding) << b;
    }
    EXPECT_EQ(trace.count("drive silent fx 0 832"), 1);  // countdown 3, 2, 1, then 0: rest
    // Batches 10 to 13 write one line each, for the counts 3, 2, 1 and 0. The batches already at
    // rest, 14 to 19, add none.
    EXPECT_EQ(trace.count("drive silent fx"), 4);
    EXPECT_EQ(trace.count("resetEnvelopes fx"), 2);  // the first sound and the one after the rest
    // The delayed tail of the last sounding batch came out whole before the rest.
    const std::vector<float> tail = run.slice(0, 10 * 64, 176);
    // The slice covers frames 640 to 815, which carry the last 176 input frames, 464 to 639. A
    // rest that began with the silent input would have cut them off.
    EXPECT_GT(peak(tail), 0.1f);
    // Woken by the sound after the rest: the consumer's connection slept and was re-armed.
    EXPECT_GT(peak(run.slice(0, 20 * 64 + 176)), 0.1f);
}

// One rig runs twice over a single signal: 200 batches with the attack raised, then 500 at
// neutral. The first part proves that the law really changed the audio, since otherwise the unity
// gain found in the second would show nothing.
TEST(TransientShaperFX, TheNaturalLawSettlesAtUnityGainAtNeutralAttackAndSustain) {
    const cSignal in = drums(2, kRate, 700);
    auto rig = fx(in, "", [](cBlockRig& r) {
        r.set("Blk_Natural", 1.0f);
        r.set("Blk_Attack", 0.8f);  // not neutral: the law runs
    });
    const cRunResult shaped = rig->run(200);
    float change = 0.0f;
    // Starts at 176 because the output before that is the empty delay, which has no input frame to
    // be compared with.
    for (size_t i = 176; i < shaped.channel(0).size(); ++i)
        change = std::max(change, std::fabs(shaped.channel(0)[i] - in.channels[0][i - 176]));
    EXPECT_GT(change, 0.05f);
    rig->set("Blk_Attack", 0.5f);
    const cRunResult settled = rig->run(500);
    // qa = 1 - 2w = 0 and qs = 1.2 bend(0.5, 0.416666657) - 0.5 (about 0): the gain is 1.
    for (size_t i = 200 * 64; i < settled.channel(0).size(); ++i) {
        // The second run goes on where the first stopped, so its frame i belongs to input frame
        // 200 x 64 + i, less the latency. The loop also skips the first 200 batches after the
        // change, which the envelopes get to settle. The tolerance is relative for samples above 1
        // and absolute below, as the gain is 1 only up to rounding.
        const float x = in.channels[0][200 * 64 + i - 176];
        ASSERT_NEAR(settled.channel(0)[i], x, 1e-5f * std::max(1.0f, std::fabs(x))) << i;
    }
}

TEST(TransientShaperFX, ShapesDrumsByBothLaws) {
    for (const float natural : {0.0f, 1.0f}) {
        SCOPED_TRACE(natural);
        const cSignal in = drums(2, kRate, 400);
        double crests[2];
        for (const float attack : {1.0f, 0.0f}) {
            // A new rig for each setting, so that no envelope state of one attack value reaches
            // the measurement of the other.
            auto rig = fx(in, "", [&](cBlockRig& r) {
                r.set("Blk_Natural", natural);
                r.set("Blk_Attack", attack);
            });
            const cRunResult run = rig->run(400);
            EXPECT_TRUE(run.allFinite());
            // Slot 0 holds the raised attack and slot 1 the lowered one. Both are held against the
            // crest of the input: full attack has to lift the peaks over the average level by more
            // than 5 %, zero attack has to flatten them by as much.
            crests[attack == 1.0f ? 0 : 1] = TransientTest::crest(run.channel(0), 64 * 64);
        }
        const double original = TransientTest::crest(in.channels[0], 64 * 64);
        EXPECT_GT(crests[0], original * 1.05);
        EXPECT_LT(crests[1], original * 0.95);
    }
}

TEST(TransientShaperFX, ChannelsComeFromTheArgumentOrTheEngineLimitedToThirtyTwo) {
    // The "ch" value is read as whole digits, so "1e9" counts as 1 while "1000000000" reaches the
    // limit of 32. With "ch,in" the ports keep 2 channels and "NumInChannels" sets how many of
    // them work: 1 or 0 gives one working channel, and NaN or a huge count gives both.
    const struct {
        const char* args;
        float inChannels;
        int32_t portChannels;
        int32_t working;  // channels that carry the delayed input
    } kCases[] = {{"", 2, 2, 2},          {"ch,1", 2, 1, 1},      {"ch,0", 2, 1, 1},     {"ch,-1", 2, 1, 1},
                  {"ch,1e9", 2, 1, 1},  {"ch,1000000000", 2, 32, 32},  {"ch,in", 1, 2, 1},     {"ch,in", 0, 2, 1},    {"ch,in", 1e9f, 2, 2},
                  {"ch,in", kNaN, 2, 2},  {"ch,7", 2, 7, 7}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.args) + " " + std::to_string(c.inChannels));
        cBlockRig rig;
        rig.set("NumInChannels", c.inChannels);
        const Block::pBlock block = rig.create("cTransientShaperFX", kAfterSources + std::string(c.args));
        const Block::pPortManager ports = block->getPortManager();
        EXPECT_EQ(ports->getPortChannels(ports->getPortId("in")), c.portChannels);
        EXPECT_EQ(ports->getPortChannels(ports->getPortId("out")), c.portChannels);
        const int32_t channels = c.portChannels;
        cSignal in = cSignal::constant(channels, 0.25f, 20);
        rig.feed("in", in);
        rig.set("Blk_Enable", 1.0f);
        rig.prepare(kRate);
        const cRunResult run = rig.run(20);
        const int32_t working = std::min(c.working, channels);
        // The input feeds 0.25 to every port channel, including those that do not work, so a 0
        // there shows that the block leaves them silent. The last frame, 1279, lies far beyond the
        // 176 frames of delay.
        for (int32_t ch = 0; ch < channels; ++ch)
            EXPECT_EQ(run.channel(ch).back(), ch < working ? 0.25f : 0.0f) << ch;
    }
}

TEST(TransientShaperFX, ArgumentsOutsideTheirRangeAreRefusedByName) {
    // A number outside the range is refused, but a value that is no number, a missing value or an
    // unclosed quote still gives a working block. The large number does not fit 32 bits and has to
    // be quoted in full: wrapped, it would read 1215752191.
    const struct {
        const char* args;
        const char* error;  // null: a block
    } kCases[] = {
        {"wsize,99999999999", "cTransientShaperFX() Argument \"wsize\" outside 0..10000: 99999999999"},
        {"wsize,-4", "cTransientShaperFX() Argument \"wsize\" outside 0..10000: -4"},
        {"driverprio,99999999999", "cTransientShaperFX() Argument \"driverprio\" outside -1000..1000: 99999999999"},
        {"driverprio,fast", nullptr},
        {"wsize,x,ch,many", nullptr},
        {"wsize", nullptr},
        {"ch,\"unclosed", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig rig;
        if (c.error != nullptr) {
            try {
                rig.create("cTransientShaperFX", c.args);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                // rfind with position 0 tests for a prefix, so the message may go on after the
                // expected text. An exception of another type is not caught here and fails the
                // test.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
            // A refused block must leave nothing registered, or the drive manager would go on
            // holding an entry for a block that was never handed out.
            EXPECT_EQ(rig.fDriveManager->getDriverMap().size(), 0u);
            continue;
        }
        rig.create("cTransientShaperFX", c.args);
        rig.feed("in", drums(2, kRate, 8));
        rig.set("Blk_Enable", 1.0f);
        rig.prepare(kRate);
        EXPECT_TRUE(rig.run(8).allFinite());
    }
}

TEST(TransientShaperFX, TracesLevelAndGainAndScrollZerosOutAfterTheRest) {
    cSignal in = cSignal::sine(2, 100.0f, 0.5f, kRate, 40);
    in.then(cSignal::silence(2, 60));
    auto rig = fx(in, "wsize,4", [](cBlockRig& r) {
        r.set("Blk_Attack", 1.0f);
        r.set("Blk_Sustain", 0.8f);
    });
    EXPECT_EQ(rig->get("Blk_AudioPeakBufL.Size"), 4.0f);
    const float tickBefore = rig->get("Blk_NonSilenceTick");
    rig->run(40);
    // 8.333 ms per point: 368 frames, a point every 5 or 6 batches.
    const int32_t position = int32_t(rig->get("Blk_AudioPeakBufL"));
    ASSERT_GE(position, 0);
    ASSERT_LT(position, 4);
    EXPECT_NEAR(rig->get("Blk_AudioPeakBufL_" + std::to_string(position + 1)), 0.5f, 0.01f);  // |level mean| peak
    // A gain point can be negative, so its magnitude is taken. The window must show some gain, as
    // attack and sustain are both off neutral.
    float gainTrace = 0.0f;
    for (int32_t k = 1; k <= 4; ++k) gainTrace = std::max(gainTrace, std::fabs(rig->get("Blk_AudioPeakBufR_" + std::to_string(k))));
    EXPECT_GT(gainTrace, 0.0f);
    EXPECT_LE(gainTrace, 1.05f);
    EXPECT_GT(rig->get("Blk_NonSilenceTick"), tickBefore);

    // Resting: ceil(368 / 64) x 4 + 1 = 25 batches of tail push zeros through both queues.
    rig->run(60);
    for (int32_t k = 1; k <= 4; ++k) {
        EXPECT_EQ(rig->get("Blk_AudioPeakBufL_" + std::to_string(k)), 0.0f) << k;
        EXPECT_EQ(rig->get("Blk_AudioPeakBufR_" + std::to_string(k)), 0.0f) << k;
    }
    const float tickAfterTail = rig->get("Blk_NonSilenceTick");
    // The silence began at batch 40 and the rest at 43, so the 25 batches of tail were over by 68,
    // well before this run starts at 100.
    rig->run(20);
    EXPECT_EQ(rig->get("Blk_NonSilenceTick"), tickAfterTail);  // the tail is done
}

TEST(TransientShaperFX, TracesOnlyWhenAskedAndQueuePositionsAreBroughtIntoRange) {
    {
        cBlockRig rig;
        rig.create("cTransientShaperFX", "wsize,0");
        for (const char* name : {"Blk_AudioPeakBufL", "Blk_AudioPeakBufR", "Blk_NonSilenceTick", "Blk_AudioPeakBufMsPP"})
            EXPECT_FALSE(rig.exists(name)) << name;
    }
    // The position is first brought into 0..3 and then moved on by one: -6 becomes 2 and goes to
    // 3, while -5 and -1 become 3 and wrap to 0. NaN, infinity and 1e9, a multiple of 4, all count
    // as 0 and go to 1.
    const struct {
        float position;
        int32_t next;
    } kCases[] = {{kNaN, 1}, {kInf, 1}, {-5.0f, 0}, {-6.0f, 3}, {-1.0f, 0}, {2.0f, 3}, {3.0f, 0}, {1e9f, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.position);
        auto rig = fx(cSignal::sine(2, 100.0f, 0.5f, kRate, 20), "wsize,4");
        rig->set("Blk_AudioPeakBufL", c.position);
        rig->set("Blk_AudioPeakBufR", c.position);
        rig->run(6);  // the first point falls due in batch 6
        EXPECT_EQ(rig->get("Blk_AudioPeakBufL"), float(c.next));
        EXPECT_EQ(rig->get("Blk_AudioPeakBufR"), float(c.next));
    }
}

TEST(TransientShaperFX, ALatencyAboveTheCapacityKeepsTheAudioContinuous) {
    const cSignal in = cSignal::sine(2, 440.0f, 0.5f, kRate, 60);
    auto rig = fx(in);  // capacity 176 from prepare
    // Fills the delay first, so that the run after the change is compared from its very first
    // frame and a jump at the change itself would show.
    rig->run(20);
    rig->set("Blk_Nat_Latency", 0.5f);  // 22050 frames: limited to 176
    const cRunResult run = rig->run(40);
    for (size_t i = 0; i < run.channel(0).size(); ++i)
        ASSERT_EQ(run.channel(0)[i], in.channels[0][20 * 64 + i - 176]) << i;
}

// A stereo source that sounds 0.25 in every batch.
class cConstantSource final : public Block::abcBlock {
public:
    cConstantSource() : abcBlock(Block::cCreateArguments{.fPath = "Root/src", .fClassName = "cConstant"}) {
        fPortManager->registerPort(&fOut, "out", Block::kFirstOutputPortId, 2);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        // The frames rise from 0.25 to 16, the same in every batch, so a shifted or partly copied
        // batch shows at its first wrong frame.
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) ioBuffer.fChannels[c][i] = 0.25f * float(i + 1);
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    Block::cConnection* fOut = nullptr;
};

TEST(TransientShaperFX, EveryConsumerOfABatchReceivesIt) {
    cBlockRig rig;
    // Built by the factory and not by the rig's create, so the test itself decides when the block
    // is driven and which consumer asks, in what order.
    const Block::pBlock block =
        rig.fFactory->createBlock(Block::cCreateArguments{.fPath = "Root/fx",
                                                          .fClassName = "cTransientShaperFX",
                                                          .fModel = rig.fStore,
                                                          .fBlockObserverHandle = rig.fBlockObserverHandle,
                                                          .fBlockParamHandle = rig.fBlockParamHandle,
                                                          .fModelPrefix = "F_",
                                                          .fDriveManager = rig.fDriveManager});
    auto source = std::make_shared<cConstantSource>();
    Block::cConnection feed(source, "out", block, "in", true);
    feed.connect();
    rig.set("F_Enable", 1.0f);
    rig.set("F_Nat_Latency", -1.0f);  // one batch
    // Delivers the settings made above before prepare sizes the delay from the latency.
    rig.fStore->flushNotificationQueue(rig.fBlockParamHandle);
    block->prepare(kRate);
    const struct {
        const char* name;
        int32_t capacity;  // of the consumers' buffers
    } kCases[] = {{"exchange", 2}, {"copy", 3}};
    // Runs on across both cases, as batch time must not go back for a block that is still in use.
    // Only the very first batch then meets an empty delay.
    int32_t t = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Block::cAudioBatchBuffer first, second;
        first.setNumChannels(c.capacity);
        second.setNumChannels(c.capacity);
        first.fNumChannels = second.fNumChannels = 2;
        for (int32_t b = 0; b < 4; ++b, t += 64) {
            block->drive(t);
            first.fBatchTime = second.fBatchTime = t;
            block->process(Block::kFirstOutputPortId, first);
            // The second consumer must still get the untouched batch, so this write may not reach
            // memory the block hands out again.
            first.fChannels[0][0] = -7.0f;  // a consumer working in place
            block->process(Block::kFirstOutputPortId, second);
            if (t == 0) continue;  // the first batch is still in the delay
            EXPECT_EQ(first.fGain, 1.0f);
            EXPECT_EQ(second.fGain, 1.0f);
            for (int32_t ch = 0; ch < 2; ++ch) {
                for (int32_t i = 0; i < 64; ++i) {
                    const float expected = 0.25f * float(i + 1);
                    ASSERT_EQ(first.fChannels[ch][i], ch == 0 && i == 0 ? -7.0f : expected);
                    ASSERT_EQ(second.fChannels[ch][i], expected);
                }
            }
        }
    }
    feed.disconnect();
}

TEST(TransientShaperFX, ANonFiniteBurstLeavesBothLawsUsableAgain) {
    // Finite output once the burst has left the delay, for both laws and the classic law's
    // hold; a huge but finite burst only has to leave finite output.
    const struct {
        float natural, hold;
    } kLaws[] = {{0.0f, 0.0f}, {0.0f, 0.5f}, {1.0f, 0.0f}};
    for (const auto& law : kLaws) {
        for (const float bad : {kNaN, kInf, -kInf, 1e30f}) {
            SCOPED_TRACE(testing::Message() << law.natural << " " << law.hold << " " << bad);
            cSignal in = cSignal::constant(2, bad, 2);
            in.then(drums(2, kRate, 300));
            auto rig = fx(in, "", [&](cBlockRig& r) {
                r.set("Blk_Natural", law.natural);
                r.set("Blk_Attack", 1.0f);
                r.set("Blk_AttackDecayEnvTime", law.hold);
            });
            // The burst of 128 frames has left the delay by frame 304, within the fifth batch; ten
            // batches leave room for the law to recover.
            rig->run(10);  // the burst leaves the delay
            const cRunResult after = rig->run(292);
            EXPECT_TRUE(after.allFinite());
            if (std::isinf(bad) || std::isnan(bad)) {
                // Finite output alone would also be met by a block stuck at silence, so the drums
                // must be heard again.
                EXPECT_GT(after.peak(), 0.1f);
            }
        }
    }
}

TEST(TransientShaperFX, ARateThatIsNoRateKeepsTheLastOne) {
    for (const float rate : {0.0f, kNaN, -44100.0f}) {
        SCOPED_TRACE(rate);
        const cSignal in = cSignal::impulse(2, 10, 3);
        cBlockRig rig;
        rig.create("cTransientShaperFX", kAfterSources);
        rig.feed("in", in);
        rig.set("Blk_Enable", 1.0f);
        rig.prepare(rate);  // 44100 before any: 176 frames
        const cRunResult run = rig.run(10);
        // The impulse sits at frame 3, and the delay of 176 frames exists only if prepare fell
        // back to 44100.
        EXPECT_EQ(arrival(run), 3 + 176);
    }
}

TEST(TransientShaperFX, NothingListensOrIsDrivenAfterRelease) {
    auto rig = fx(drums(2, kRate, 20), "wsize,8");
    rig->set("Blk_Attack", 0.9f);
    EXPECT_EQ(rig->run(20).allocations, 0);
    const std::vector<std::string> names = rig->parameterNames("Blk_");
    // Keeps the last loop from passing on an empty list of names.
    EXPECT_GE(names.size(), 13u);
    const auto drivesBlock = [&rig](const Block::iProcessor* iBlock) {
        for (const auto& [key, data] : rig->fDriveManager->getDriverMap())
            if (data.fProcessor == iBlock) return true;
        return false;
    };
    // Kept only to compare addresses: after release it may point to a destroyed block and must not
    // be dereferenced.
    const Block::iProcessor* block = rig->fBlock.get();
    EXPECT_TRUE(drivesBlock(block));
    rig->release();
    EXPECT_FALSE(drivesBlock(block));
    for (const std::string& name : names) EXPECT_EQ(rig->notificationsFor(name), 0) << name;
}

TEST(TransientShaperFX, ConcurrentDrivingNeverReachesAReleasedBlock) {
    cBlockRig rig;
    // There is nothing to expect here: a block reached after its release would show as a crash or
    // a sanitizer report. The repeats give the race many chances, and reusing one rig also checks
    // that a block can be created again in the same store.
    for (int round = 0; round < 20; ++round) {
        rig.create("cTransientShaperFX", "driverprio,-100,wsize,2");
        rig.feed("in", drums(2, kRate, 4));
        rig.set("Blk_Enable", 1.0f);
        rig.prepare(kRate);
        rig.releaseWhileDriven();
    }
}

TEST(TransientShaperFX, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cTransientShaperFX";
    sweep.args = "wsize,8";
    sweep.afterCreate = [](cBlockRig& ioRig) { ioRig.set("Blk_Enable", 1.0f); };
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    EXPECT_GE(params, 13u);
    // The second sweep covers the other law, on a single channel and without asking for the
    // traces.
    sweep.afterCreate = [](cBlockRig& ioRig) {
        ioRig.set("Blk_Enable", 1.0f);
        ioRig.set("Blk_Natural", 1.0f);
    };
    sweep.args = "ch,1";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace

// The drum sampler block in a graph: ports over shared channel buffers, silent ports, one
// rendering per batch time, ramps that restart after a gap in the batch clock, driving and
// waking, its drive entry after the MIDI player's, and a graph that is built, driven and
// destroyed leaving nothing registered.
#include "../graph/TestBlocks.h"
#include "../support/EngineBatch.h"
#include "AllocationChecker.h"
#include "BlockFactory.h"
#include "BlockMidiFilter.h"
#include "MarzelMIDIUtils.h"
#include "SlotTestSupport.h"
#include "TQExceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace MarzelTest;

namespace {

// Port "Mono" carries channel L of port "Main".
const std::string kBlockTestFile =
    "OutPortName\nMain\t2\tL\tR\nMono\t1\tL\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n"
    "Kick\tkicks\tL\tL\tR\n---\n"
    "36\tKick\t036\n";

constexpr int32_t kMain = 1000, kMono = 1001;

// A MIDI source, the sampler, and a scaler on "Main", over the engine's model side.
class cSamplerRig : public cEngineBatch {
public:
    explicit cSamplerRig(bool iConnectMain = true) : cEngineBatch(withSampleRate()) {
        auto [mix, close] = fSamples->addStack(5, 36);
        for (cSamplerTestSupplier* s : {mix, close}) {
            s->fLeft.resize(48000);
            for (size_t i = 0; i < s->fLeft.size(); ++i) s->fLeft[i] = static_cast<float>(i) / 48000.0f;
            s->fRight = s->fLeft;
        }
        fBlock = Block::cBlockFactory().createBlock(
            blockArguments("Root/Drum", "cMQSampler", kBlockTestFile, "Drum_", false, false, fSamples));
        Block::cConnection(fSource, "outMidi", fBlock, "inMidi", true).connect();
        if (iConnectMain) Block::cConnection(fBlock, "Main", fScale, "in", true).connect();
        preparePorts({fSource.get(), fBlock.get(), fScale.get()});
        fBlock->prepare(48000.0f);
        fDriveManager->rebuildDriveList();
        selectKitPiece(*this, 1.0f);
    }

    // A store whose "SampleRate" is 48000.
    static Model::pStore withSampleRate() {
        Model::pStore store = ModelStore_createInstance(16384);
        store->setFloat(store->createObject("SampleRate", Model::kTypeFloat), 48000.0f);
        return store;
    }
    // Kick selects kit piece 5, switched in by an idle tick (the selection's notice first).
    static void selectKitPiece(cEngineBatch& ioBatch, float iTick) {
        ioBatch.fStore->setFloat(ioBatch.fStore->nameToId("Drum_Kick_KPSelection"), 5.0f);
        ioBatch.fStore->flushNotificationQueue(ioBatch.fBlockParamHandle);
        ioBatch.fStore->setFloat(ioBatch.fStore->nameToId("IdleTimerTick"), iTick);
    }

    // One batch at iTime: the engine's work, then the events, then a pull of iPort.
    void batch(int32_t iTime, const std::vector<PlugWrap::cMidiEvent>& iEvents = {}, int32_t iPort = kMain) {
        fSource->fEvents = iEvents;
        if (!iEvents.empty()) fSource->wakeUp(0, iTime);
        beginBatch(iTime);
        pullPort(*fBlock, iPort, iPort == kMain ? fMain : fMono, iTime);
    }
    // Pulls the scaler at iTime; a silent batch puts its input and the port behind it to sleep.
    void pullScale(int32_t iTime) {
        Block::cAudioBatchBuffer buffer = makeBuffer(2);
        buffer.fBatchTime = iTime;
        fScale->process(1000, buffer);
    }
    bool driving() const {
        for (int32_t i = 0; i < fDriveManager->getDriveListSize(); ++i)
            if (fDriveManager->getDriveListEntry(i)->fProcessor == fBlock.get()) return fDriveManager->getDriveListEntry(i)->fEnabled;
        return false;
    }

    std::shared_ptr<cSlotTestStore> fSamples = std::make_shared<cSlotTestStore>();
    std::shared_ptr<cMidiSourceBlock> fSource = std::make_shared<cMidiSourceBlock>("Root/source");
    std::shared_ptr<cScaleBlock> fScale = std::make_shared<cScaleBlock>("Root/scale", 1.0f, 2);
    Block::pBlock fBlock;
    Block::cAudioBatchBuffer fMain = makeBuffer(2);
    Block::cAudioBatchBuffer fMono = makeBuffer(1);
};

PlugWrap::cMidiEvent noteOn(int iNote, int iVelocity = 100) { return Block::makeMidiEvent(0, 0x90, iNote, iVelocity); }

std::vector<float> samplesOf(const Block::cAudioBatchBuffer& iBuffer, int32_t iChannel) {
    return {iBuffer.channel(iChannel), iBuffer.channel(iChannel) + Block::kBatchFrames};
}

} // namespace

TEST(SamplerBlock, PortsShareChannelsAndSilentPortsHaveGainZero) {
    cSamplerRig rig;
    auto ports = rig.fBlock->getPortManager();
    EXPECT_EQ(ports->getPortId("inMidi"), 0);
    EXPECT_EQ(ports->getPortChannels(kMain), 2);
    EXPECT_EQ(ports->getPortChannels(kMono), 1);

    // Nothing sounds: gain 0, the (silent) samples still copied.
    for (int32_t c = 0; c < 2; ++c) std::fill(rig.fMain.channel(c), rig.fMain.channel(c) + Block::kBatchFrames, 9.0f);
    rig.batch(64);
    EXPECT_EQ(rig.fMain.fGain, 0.0f);
    EXPECT_EQ(samplesOf(rig.fMain, 0), std::vector<float>(Block::kBatchFrames, 0.0f));

    rig.batch(128, {noteOn(36)});
    ASSERT_EQ(rig.fMain.fGain, 1.0f);
    pullPort(*rig.fBlock, kMono, rig.fMono, 128);
    EXPECT_EQ(rig.fMono.fGain, 1.0f);
    EXPECT_EQ(samplesOf(rig.fMono, 0), samplesOf(rig.fMain, 0));
    EXPECT_NE(samplesOf(rig.fMain, 0), std::vector<float>(Block::kBatchFrames, 0.0f));
    EXPECT_EQ(rig.fStore->getFloat(rig.fStore->nameToId("Drum_VoiceCounter")), 1.0f);
}

TEST(SamplerBlock, ASecondPullOfABatchRendersNothingNew) {
    cSamplerRig rig;
    rig.batch(64, {noteOn(36)});
    const std::vector<float> first = samplesOf(rig.fMain, 1);
    const int calls = rig.fSource->fCalls;
    {
        cFailOnAllocation guard;
        pullPort(*rig.fBlock, kMain, rig.fMain, 64);
        pullPort(*rig.fBlock, kMono, rig.fMono, 64);
        pullPort(*rig.fBlock, kMain, rig.fMain, 128);  // a new batch renders, still without allocating
    }
    EXPECT_EQ(rig.fSource->fCalls, calls);
    pullPort(*rig.fBlock, kMain, rig.fMain, 64);
    EXPECT_NE(samplesOf(rig.fMain, 1), first);  // batch 128 was rendered in between
    rig.fSource->fEvents = {noteOn(36), Block::makeMidiEvent(5, 0xB0, 64, 127), Block::makeMidiEvent(9, 0x90, 36, 127)};
    rig.fSource->wakeUp(0, 192);
    {
        cFailOnAllocation guard;  // the triggers, a pedal and the batch that renders them
        rig.beginBatch(192);
        pullPort(*rig.fBlock, kMain, rig.fMain, 192);
    }
    EXPECT_EQ(rig.fStore->getFloat(rig.fStore->nameToId("Drum_VoiceCounter")), 3.0f);
    const std::vector<float> later = samplesOf(rig.fMain, 1);
    pullPort(*rig.fBlock, kMain, rig.fMain, 192);  // the same batch again
    EXPECT_EQ(samplesOf(rig.fMain, 1), later);
}

TEST(SamplerBlock, AGapInTheBatchClockMakesTheBendJump) {
    // The voice plays a ramp, so the output's slope is its playback rate: after the bend moves
    // to +2 semitones the slope grows by the ratio the ramp reached in that batch.
    const auto slopeRatio = [](int32_t iGap) {
        cSamplerRig rig;
        int32_t time = 64;
        rig.batch(time, {noteOn(36)});
        for (int b = 0; b < 4; ++b) rig.batch(time += 64);
        const float before = rig.fMain.channel(0)[50] - rig.fMain.channel(0)[20];
        rig.fStore->setFloat(rig.fStore->nameToId("PitchBend"), 1.0f);
        rig.batch(time += iGap);
        const float after = rig.fMain.channel(0)[50] - rig.fMain.channel(0)[20];
        return after / before;
    };
    EXPECT_NEAR(slopeRatio(64), std::exp2(2.0 / 9.0 / 12.0), 2e-3);  // the first of 8 steps
    EXPECT_NEAR(slopeRatio(64 * 3), std::exp2(2.0 / 12.0), 2e-3);    // at once
}

TEST(SamplerBlock, DrivingRendersWakesSoundingOutputsAndSwitchesItselfOff) {
    cSamplerRig rig;
    Block::cConnection& toScale = *rig.fScale->fIn;
    EXPECT_TRUE(rig.driving());

    // Without MIDI: rendered, nothing woken, driving off.
    rig.pullScale(64);
    ASSERT_FALSE(toScale.fAwake);
    rig.beginBatch(128);
    EXPECT_FALSE(rig.driving());
    EXPECT_FALSE(toScale.fAwake);

    // MIDI arriving wakes the sampler, whose drive renders it and wakes the scaler.
    rig.fSource->fEvents = {noteOn(36)};
    rig.fSource->wakeUp(0, 192);
    EXPECT_TRUE(rig.driving());
    rig.beginBatch(192);
    EXPECT_TRUE(toScale.fAwake);
    EXPECT_FALSE(rig.driving());
    EXPECT_EQ(rig.fStore->getFloat(rig.fStore->nameToId("Drum_VoiceCounter")), 1.0f);
}

TEST(SamplerBlock, DrivingSkipsAPortThatIsNotConnected) {
    cSamplerRig rig(false);
    rig.fSource->fEvents = {noteOn(36)};
    rig.fSource->wakeUp(0, 64);
    rig.beginBatch(64);  // "Main" and "Mono" both sound, neither is connected
    EXPECT_FALSE(rig.driving());
    EXPECT_EQ(rig.fStore->getFloat(rig.fStore->nameToId("Drum_VoiceCounter")), 1.0f);
}

TEST(SamplerBlock, TheMidiPlayerDrivesFirstAndFeedsTheSamplerInTheSameBatch) {
    cSamplerRig rig;
    Block::pBlock player =
        Block::cBlockFactory().createBlock(rig.blockArguments("Root/Player", "cMidiPlayer", "", "P_", false, false));
    Block::cConnection(player, "outMidi", rig.fBlock, "inMidi", true).connect();
    preparePorts({player.get()});
    player->prepare(48000.0f);
    rig.fDriveManager->rebuildDriveList();
    const auto drivers = rig.fDriveManager->getDriverMap();
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0].first, 60001);  // the sampler registered first
    EXPECT_EQ(drivers[1].first, 80002);
    EXPECT_EQ(rig.fDriveManager->getDriveListEntry(0)->fProcessor, player.get());
    EXPECT_EQ(rig.fDriveManager->getDriveListEntry(1)->fProcessor, rig.fBlock.get());

    rig.beginBatch(64);  // both switch driving off
    rig.pullScale(64);   // the connections sleep
    ASSERT_FALSE(rig.fScale->fIn->fAwake);
    cTQSequencerEvent note;
    note.fStatus = 0x90;
    note.fData1 = 36;
    note.fData2 = 100;
    rig.fStore->setString(rig.fStore->nameToId("P_EventsInjected"), reinterpret_cast<const char*>(&note), 8);
    rig.beginBatch(128);
    EXPECT_TRUE(rig.fScale->fIn->fAwake);  // the sampler sounded in this very batch
    EXPECT_EQ(rig.fStore->getFloat(rig.fStore->nameToId("Drum_VoiceCounter")), 1.0f);
    player.reset();
}

TEST(SamplerBlock, AGraphBuiltDrivenReplacedAndDestroyedLeavesNothingRegistered) {
    cEngineBatch batch(cSamplerRig::withSampleRate());
    auto samples = std::make_shared<cSlotTestStore>();
    samples->addStack(5, 36);
    Block::pBlock old;
    std::shared_ptr<cMidiSourceBlock> oldSource;
    int32_t time = 0;
    float tick = 0.0f;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto source = std::make_shared<cMidiSourceBlock>("Root/source", std::vector<PlugWrap::cMidiEvent>{noteOn(36)});
        Block::pBlock sampler = Block::cBlockFactory().createBlock(
            batch.blockArguments("Root/Drum", "cMQSampler", kBlockTestFile, "Drum_", true, true, samples));
        Block::cConnection(source, "outMidi", sampler, "inMidi", true).connect();
        preparePorts({source.get(), sampler.get()});
        sampler->prepare(48000.0f);
        batch.fDriveManager->rebuildDriveList();
        // The new graph is in place: the old one goes at once.
        old.reset();
        oldSource.reset();
        EXPECT_EQ(batch.fDriveManager->getDriverMap().size(), 1u);
        cSamplerRig::selectKitPiece(batch, tick += 1.0f);
        source->wakeUp(0, time + 64);
        for (int b = 0; b < 10; ++b) batch.beginBatch(time += 64);
        old = sampler;
        oldSource = source;
    }
    old.reset();
    oldSource.reset();
    EXPECT_TRUE(batch.fDriveManager->getDriverMap().empty());
    // Nothing of the destroyed graph is called any more.
    batch.fStore->setFloat(batch.fStore->nameToId("IdleTimerTick"), tick += 1.0f);
    batch.fStore->setFloat(batch.fStore->nameToId("Drum_Kick_Level"), 0.3f);
    batch.beginBatch(time += 64);
    for (auto& supplier : samples->fSuppliers) EXPECT_EQ(supplier->fUsage, 0);
}

TEST(SamplerBlock, ABrokenSamplerFileMakesNoBlock) {
    cEngineBatch batch(16384);
    EXPECT_THROW(Block::cBlockFactory().createBlock(
                     batch.blockArguments("Root/Drum", "cMQSampler", "OutPortName\n", "Drum_", false, false)),
                 xTQFormatException);
    EXPECT_TRUE(batch.fDriveManager->getDriverMap().empty());
}

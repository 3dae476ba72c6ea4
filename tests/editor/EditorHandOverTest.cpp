// The hand-over records as the window drives them, with the test as the audio side (it reads
// the target, resolves the token and adds 1 to the counter): at most one value in flight, the
// value before released only at the acknowledgement after its successor, repeated notices and
// counters without a record changing nothing; createBlock's paths and sets; addSampleData
// refused on audio that is handed over.
#include "AudioFixture.h"

#include "AudioRootRegistry.h"
#include "BlockSystem.h"

#include <algorithm>

using namespace AudioTest;

namespace {

class EditorHandOver : public cAudioFixture {
protected:
    void SetUp() override {
        writeAudioFiles();
        writeApp("GUIBoot.lua", "");
        cLuaGGUIWindow& w = makeWindow(handOverStore());
        for (const char* file : {"audio/half.wav", "audio/zeros1.wav", "audio/zeros2.wav", "audio/ramp-stereo.aiff"})
            ASSERT_EQ(call(w, {"loadWavFile", "app", file, false}).size(), 1u);
        fWavAck = fStore->nameToId("S_SampleSourcePtrCount");
        fRootAck = fStore->nameToId("AudioRootPtrCount");
    }
    cLuaGGUIWindow& w() { return *fWindows.back(); }

    void swapWav(int32_t iIndex, bool iReload = false) {
        EXPECT_TRUE(call(w(), {"swapWavData", iIndex, "S_SampleSourcePtr", iReload}).empty());
    }
    // The audio side adopted what the target names: the counter moves and the window hears of it.
    void acknowledge(int32_t iCountId) {
        fStore->setFloat(iCountId, fStore->getFloat(iCountId) + 1.0f);
        w().flush();
    }
    static bool resolves(uint64_t iToken) { return bool(SampleDataRegistry_instance().acquire(iToken)); }
    const cSwapWavData& wavRecord() const { return *fWindows.back()->getWavSwap(fWavAck); }
    uint64_t rootToken() const {
        uint64_t token = 0;
        return AudioRootRegistry::fromBytes(bytesOf("AudioRootPtr"), token) ? token : 0;
    }
    std::vector<int32_t> setOf(const char* iSet) const {
        const int32_t id = fStore->nameToId(iSet);
        return id < 0 ? std::vector<int32_t>() : Model::readIntArray(fStore, id);
    }

    int32_t fWavAck = -1, fRootAck = -1;
};

TEST_F(EditorHandOver, AudioDataIsWrittenOncePerAcknowledgementAndReleasedAtTheOneAfter) {
    swapWav(0);
    const uint64_t first = recordToken("S_SampleSourcePtr");
    ASSERT_TRUE(resolves(first));
    EXPECT_TRUE(wavRecord().isWaiting());
    EXPECT_EQ(wavRecord().slotIndex(), 0);
    EXPECT_EQ(wavRecord().slot(0).value()->token(), first);

    // A second before the acknowledgement waits; a third replaces it, which is let go unwritten.
    swapWav(1);
    ASSERT_TRUE(wavRecord().pending());
    const uint64_t second = wavRecord().pending()->token();
    EXPECT_TRUE(resolves(second));
    swapWav(2);
    const uint64_t third = wavRecord().pending()->token();
    EXPECT_FALSE(resolves(second));
    EXPECT_EQ(recordToken("S_SampleSourcePtr"), first);

    // The acknowledgement writes the third at once; the first stays until the next one.
    acknowledge(fWavAck);
    EXPECT_EQ(recordToken("S_SampleSourcePtr"), third);
    EXPECT_TRUE(wavRecord().isWaiting());
    EXPECT_FALSE(wavRecord().pending());
    EXPECT_EQ(wavRecord().slotIndex(), 1);
    EXPECT_TRUE(resolves(first));
    acknowledge(fWavAck);
    EXPECT_FALSE(resolves(first));
    EXPECT_TRUE(resolves(third));
    EXPECT_FALSE(wavRecord().isWaiting());
    EXPECT_EQ(wavRecord().slotIndex(), 0);

    // The audio in use again, by the same entry or another entry of the same file: nothing is
    // written and the record stays idle.
    ASSERT_EQ(call(w(), {"loadWavFile", "app", "audio/zeros2.wav", false}), (LuaValueList{4}));
    for (int32_t index : {2, 4}) {
        swapWav(index);
        EXPECT_FALSE(wavRecord().isWaiting());
        EXPECT_FALSE(wavRecord().pending());
        EXPECT_EQ(recordToken("S_SampleSourcePtr"), third);
    }
    // Reloading decodes the file again: new audio, written.
    swapWav(2, true);
    EXPECT_TRUE(wavRecord().isWaiting());
    EXPECT_NE(recordToken("S_SampleSourcePtr"), third);
    EXPECT_TRUE(resolves(recordToken("S_SampleSourcePtr")));
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorHandOver, UnacknowledgedAndRepeatedNoticesReleaseNothing) {
    swapWav(0);
    const uint64_t first = recordToken("S_SampleSourcePtr");
    // The audio side holds the first as a block would.
    cSampleDataRef held = SampleDataRegistry_instance().acquire(first);
    ASSERT_TRUE(held);
    acknowledge(fWavAck);
    swapWav(1);
    const uint64_t second = recordToken("S_SampleSourcePtr");
    ASSERT_NE(second, first);

    // Notices without the counter moving, however many: the first stays, the record waits.
    for (int i = 0; i < 3; ++i) w().objectChanged(fWavAck, 0);
    fStore->setFloat(fWavAck, fStore->getFloat(fWavAck));
    w().flush();
    EXPECT_TRUE(wavRecord().isWaiting());
    EXPECT_TRUE(resolves(first));
    // Never acknowledged: later values wait, the written ones stay, whatever the idle ticks do.
    swapWav(2);
    swapWav(3);
    for (int i = 0; i < 3; ++i) w().idle();
    EXPECT_TRUE(resolves(first));
    EXPECT_TRUE(resolves(second));
    EXPECT_EQ(recordToken("S_SampleSourcePtr"), second);

    // Counters that no record listens to, or of the other kind: nothing.
    const int32_t other = fStore->nameToId("T_SampleSourcePtrCount");
    w().objectChanged(other, 0);
    w().objectChanged(other, 1);
    w().objectChanged(fWavAck, 1);
    acknowledge(other);
    EXPECT_EQ(w().getWavSwap(other), nullptr);
    EXPECT_EQ(w().getRootSwap(other), nullptr);
    EXPECT_TRUE(wavRecord().isWaiting());

    // The acknowledgement releases the first, once: its token stops resolving, while the
    // block's reference still reads the samples until the block lets go; the idle tick then
    // frees them, on this thread.
    acknowledge(fWavAck);
    EXPECT_FALSE(resolves(first));
    EXPECT_EQ(held->frames(), 2000);
    EXPECT_EQ(held->channel(0)[1999], 0.758f);
    const int32_t live = SampleDataRegistry_instance().liveCount();
    held.reset();
    EXPECT_EQ(SampleDataRegistry_instance().liveCount(), live);
    w().idle();
    EXPECT_EQ(SampleDataRegistry_instance().liveCount(), live - 1);
    EXPECT_TRUE(resolves(recordToken("S_SampleSourcePtr")));
}

TEST_F(EditorHandOver, AddSampleDataRefusesAudioThatIsHandedOver) {
    swapWav(1);  // written
    swapWav(2);  // pending
    const std::vector<float> before = decoded(w(), 1);
    for (int32_t target : {1, 2}) {
        SCOPED_TRACE(target);
        fAlerts.clear();
        call(w(), {"addSampleData", 0, 0, 0, 10, target, 0, 0});
        ASSERT_EQ(fAlerts.size(), 2u);
        EXPECT_NE(fAlerts[1].find("addSampleData: the audio is in use by the audio side: index " +
                                  std::to_string(target)),
                  std::string::npos)
            << fAlerts[1];
    }
    EXPECT_EQ(decoded(w(), 1), before);
    // Audio that no record holds takes the mix; audio let go by its record does again.
    fAlerts.clear();
    call(w(), {"addSampleData", 0, 0, 0, 10, 3, 0, 0});
    EXPECT_EQ(fAlerts.size(), 1u);
    acknowledge(fWavAck);  // the second written
    swapWav(3);
    acknowledge(fWavAck);  // the third written, the first (entry 1) let go
    acknowledge(fWavAck);  // the second let go
    fAlerts.clear();
    call(w(), {"addSampleData", 0, 0, 0, 10, 1, 0, 0});
    EXPECT_EQ(fAlerts.size(), 1u);
    EXPECT_EQ(decoded(w(), 1)[0], 0.758f);
}

TEST_F(EditorHandOver, RootsAlternateSlotsAndTheOlderGoesAtTheAcknowledgementAfterTheNext) {
    const std::weak_ptr<Block::iBlock> first = w().getAudioRoot();
    ASSERT_TRUE(call(w(), {"swapAudioRoot"}).empty());
    const cSwapAudioRoot* record = w().getRootSwap(fRootAck);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->slotIndex(), 0);
    EXPECT_EQ(rootToken(), record->slot(0).token());
    EXPECT_EQ(AudioRootRegistry::find(rootToken()), first.lock());
    EXPECT_NE(w().getAudioRoot(), first.lock());  // a new, empty root to build into
    EXPECT_TRUE(w().getAudioRoot()->getConstructInterface()->getBlocks().empty());

    acknowledge(fRootAck);
    EXPECT_EQ(record->slotIndex(), 1);
    EXPECT_FALSE(record->isWaiting());
    const uint64_t firstToken = rootToken();
    const std::weak_ptr<Block::iBlock> second = w().getAudioRoot();
    ASSERT_TRUE(call(w(), {"swapAudioRoot"}).empty());
    EXPECT_EQ(rootToken(), record->slot(1).token());
    EXPECT_EQ(AudioRootRegistry::find(rootToken()), second.lock());
    EXPECT_FALSE(first.expired());
    EXPECT_TRUE(AudioRootRegistry::find(firstToken));

    acknowledge(fRootAck);
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(AudioRootRegistry::find(firstToken));
    EXPECT_FALSE(second.expired());
    EXPECT_EQ(record->slotIndex(), 0);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorHandOver, CreateBlockBuildsUnderRootAndListsParametersAsItsFlagsSay) {
    // A plain gain lists the parameter of the product's table; a trigger makes its own.
    fStore->setFloat(fStore->createObject("gain1_Gain", Model::kTypeFloat), 0.5f);
    const struct {
        LuaValueList call;
        const char* parameter;
        bool inState, inOwnSet;
    } kCases[] = {
        {{"createBlock", "gain1", "cGain", "", "gain1_"}, "gain1_Gain", true, true},
        {{"createBlock", "trig1", "cTransientTrig", "", "trig1_"}, "trig1_Sense", true, true},
        {{"createBlock", "trig2", "cTransientTrig", "", "trig2_", false}, "trig2_Sense", false, true},
        {{"createBlock", "trig3", "cTransientTrig", "", "trig3_", false, false}, "trig3_Sense", false, false},
    };
    for (const auto& c : kCases) {
        const std::string name = c.call[1].asString();
        SCOPED_TRACE(name);
        EXPECT_TRUE(call(w(), c.call).empty());
        const Block::pBlock block = w().getAudioRoot()->getConstructInterface()->getBlock(name);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->getPath(), "Root/" + name);
        EXPECT_EQ(block->getName(), name);
        const int32_t parameter = fStore->nameToId(c.parameter);
        ASSERT_GE(parameter, 0);
        const std::vector<int32_t> state = setOf("Set_State"), own = setOf(("Set_" + name).c_str());
        EXPECT_EQ(std::count(state.begin(), state.end(), parameter), c.inState ? 1 : 0);
        EXPECT_EQ(std::count(own.begin(), own.end(), parameter), c.inOwnSet ? 1 : 0);
    }
    EXPECT_TRUE(call(w(), {"connect", "inAudio", "gain1.in"}).empty());
    EXPECT_TRUE(call(w(), {"connect", "gain1.out", "trig1.in"}).empty());
    EXPECT_TRUE(call(w(), {"connect", "gain1.out", "outAudio"}).empty());
    EXPECT_TRUE(fAlerts.empty());
    // A failed creation or connection leaves the root as it was.
    call(w(), {"createBlock", "bad", "cNothing", "", "bad_"});
    call(w(), {"connect", "trig2.out", "nowhere.in"});
    EXPECT_EQ(fAlerts.size(), 2u);
    EXPECT_FALSE(w().getAudioRoot()->getConstructInterface()->getBlock("bad"));
    EXPECT_EQ(w().getAudioRoot()->getConstructInterface()->getBlocks().size(), 4u);
}

} // namespace

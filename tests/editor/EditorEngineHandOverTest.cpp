// The hand-overs end to end, with the audio engine and real blocks as the audio side: a graph
// that a script builds and hands over plays at the engine's next prepare, and a second one
// releases the first while an audio thread keeps rendering; forged tokens from scripts,
// states and other writers are never followed; decoded audio reaches a looper block.
#include "AudioFixture.h"

#include "AudioRootRegistry.h"
#include "MarzelAudioEngine.h"
#include "StandInInstance.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using namespace AudioTest;

namespace {

constexpr int kFrames = 512;

class EditorEngine : public cAudioFixture {
protected:
    void SetUp() override {
        writeAudioFiles();
        writeApp("GUIBoot.lua", "");
        fStore = newStore();
        fStore->setString(fStore->createObject("StateProductName", Model::kTypeString), "Halverd", -1);
        fStore->createObject("SetStateCounter", Model::kTypeFloat);
        // The gains' parameters, as the product's table would define them.
        for (const char* name : {"gain1_Gain", "gain2_Gain"}) fStore->setFloat(fStore->createObject(name, Model::kTypeFloat), 1.0f);
        fHandleA = fStore->connectObserver(fNoObserver, false);
        fHandleB = fStore->connectObserver(fNoObserver, false);
        fEngine = std::make_unique<cMarzelAudioEngine>();
        fEngine->init(fStore, fHandleA, fHandleB, fDrive);
        fEngineInstance = std::make_unique<MarzelTest::cStandInInstance>(fEngine->getBlockFactory());
        fWindows.push_back(std::make_shared<cLuaGGUIWindow>(fEngineInstance.get(), fStore, fHandleA, fHandleB, fDrive));
        fAlerts.clear();
    }
    void TearDown() override {
        fWindows.clear();
        fEngine.reset();
    }
    cLuaGGUIWindow& w() { return *fWindows.back(); }

    // One host block of iInput on both channels; the last frame of channel 0 afterwards.
    float render(float iInput) {
        for (auto& channel : fHost) std::fill(channel.begin(), channel.end(), iInput);
        float* channels[2] = {fHost[0].data(), fHost[1].data()};
        fEngine->process(kFrames, channels, 2, 2, 0, nullptr);
        return fHost[0][kFrames - 1];
    }
    void prepare() { fEngine->prepare(2, 2, 48000.0f, kFrames); }
    void setValue(const std::string& iName, float iValue) { fStore->setFloat(fStore->nameToId(iName.c_str()), iValue); }

    Block::pDriveManager fDrive = std::make_shared<Block::cDriveManager>();
    std::unique_ptr<cMarzelAudioEngine> fEngine;
    std::unique_ptr<MarzelTest::cStandInInstance> fEngineInstance;
    std::vector<std::vector<float>> fHost{2, std::vector<float>(kFrames, 0.0f)};
};

// A gain and a transient trigger fed by it, built and handed over by the editor's scripts.
std::string graphScript(int iRound) {
    const std::string gain = "gain" + std::to_string(iRound), trig = "trig" + std::to_string(iRound);
    return "cppProc.createBlock('" + gain + "', 'cGain', '', '" + gain + "_')\n" +  //
           "cppProc.createBlock('" + trig + "', 'cTransientTrig', 'wsize,64', '" + trig + "_')\n" +
           "cppProc.connect('inAudio', '" + gain + ".in')\n" +  //
           "cppProc.connect('" + gain + ".out', 'outAudio')\n" +
           "cppProc.connect('" + gain + ".out', '" + trig + ".in')\n" +  //
           "cppProc.swapAudioRoot()\n";
}

TEST_F(EditorEngine, ConcurrentHandOverPlaysAScriptBuiltGraphAndReleasesTheOldOneWhileTheAudioThreadRenders) {
    const std::weak_ptr<Block::iBlock> first = w().getAudioRoot();
    run(w(), graphScript(1));
    ASSERT_TRUE(fAlerts.empty()) << fAlerts.front();
    setValue("gain1_Gain", 0.5f);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 0.0f);
    prepare();
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 1.0f);
    EXPECT_EQ(fEngine->getRoot(), first.lock());
    render(0.8f);
    EXPECT_FLOAT_EQ(render(0.8f), 0.4f);
    w().flush();
    ASSERT_EQ(w().getRootSwap(fStore->nameToId("AudioRootPtrCount"))->slotIndex(), 1);

    // The first trigger is driven while its graph plays: its display queue moves.
    const int32_t firstQueue = fStore->nameToId("trig1_AudioPeakBufL");
    ASSERT_GE(firstQueue, 0);
    const float queueBefore = fStore->getFloat(firstQueue);
    for (int i = 0; i < 20; ++i) render(i % 8 ? 0.0f : 0.8f);
    ASSERT_NE(fStore->getFloat(firstQueue), queueBefore);

    // The second graph is handed over while the audio thread renders and prepares again (as
    // hosts do, never both at once); the editor lets the first go once it hears of the adoption.
    run(w(), graphScript(2));
    ASSERT_TRUE(fAlerts.empty()) << fAlerts.front();
    setValue("gain2_Gain", 0.25f);
    const int32_t secondQueue = fStore->nameToId("trig2_AudioPeakBufL");
    std::atomic<bool> done{false};
    std::atomic<int> runs{0};
    std::atomic<float> last{0.0f};
    std::thread audio([&] {
        for (int run = 0; !done.load(); ++run) {
            prepare();
            for (int call = 0; call < 8; ++call) last.store(render(call % 4 ? 0.0f : 0.8f));
            runs.fetch_add(1);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(floatOf("AudioRootPtrCount") == 2.0f && first.expired()) && std::chrono::steady_clock::now() < deadline) {
        w().flush();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(first.expired());
    // Released, trigger included: its queue stays still while the second trigger's moves. A
    // queue's value is its write position, which wraps at the window's length (64 points):
    // one look after a fixed number of runs can find it back where it was after a whole turn,
    // so both are watched all along, until the second has been seen elsewhere.
    const float firstAfter = fStore->getFloat(firstQueue);
    const float secondBefore = fStore->getFloat(secondQueue);
    const int runsBefore = runs.load();
    bool firstMoved = false, secondMoved = false;
    while (!(secondMoved && runs.load() >= runsBefore + 10) && std::chrono::steady_clock::now() < deadline) {
        firstMoved = firstMoved || fStore->getFloat(firstQueue) != firstAfter;
        secondMoved = secondMoved || fStore->getFloat(secondQueue) != secondBefore;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done.store(true);
    audio.join();
    EXPECT_FALSE(firstMoved);
    EXPECT_EQ(fStore->getFloat(firstQueue), firstAfter);
    EXPECT_TRUE(secondMoved);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 2.0f);
    EXPECT_FLOAT_EQ(render(0.8f), 0.2f);
    EXPECT_TRUE(fAlerts.empty());
}

// Whatever a script, a state or another writer puts into "AudioRootPtr" or a
// "SampleSourcePtr" object, the audio side follows only tokens that are registered now (run
// under AddressSanitizer).
TEST_F(EditorEngine, ForgedTokensAreNeverFollowed) {
    run(w(), "cppProc.createBlock('loop1', 'cLooper', '', 'L_')\n"
             "cppProc.connect('loop1.out', 'outAudio')\n"
             "cppProc.swapAudioRoot()\n");
    prepare();
    const Block::pBlock root = fEngine->getRoot();
    ASSERT_EQ(floatOf("AudioRootPtrCount"), 1.0f);
    w().flush();
    Model::appendSetParam(fStore, "State", "StateProductName");
    Model::appendSetParam(fStore, "State", "AudioRootPtr");
    Model::appendSetParam(fStore, "State", "L_SampleSourcePtr");
    const std::string rootBytes = bytesOf("AudioRootPtr");

    // A token the registry had, retired since: stale.
    uint64_t stale = 0;
    {
        ASSERT_EQ(call(w(), {"loadWavFile", "app", "audio/zeros1.wav", false}), (LuaValueList{0}));
        const cUseCachedResourceInScope<cMarzelSampleData> pin(w().getWavData()[0].fResource, false);
        stale = SampleDataRegistry_instance().publish(std::vector<std::vector<float>>{pin->fSamples}, 48000.0f);
        SampleDataRegistry_instance().retire(stale);
    }
    std::mt19937_64 random(20261214u);
    std::vector<std::string> forged;
    for (int i = 0; i < 16; ++i) {
        std::string bytes(size_t(1 + random() % 24), '\0');
        for (char& byte : bytes) byte = char(random() & 0xFF);
        forged.push_back(bytes);
        char record[kSampleRecordSize];
        SampleRecord_write(random(), record);  // the right form, a token never issued
        forged.emplace_back(record, sizeof record);
        forged.push_back(AudioRootRegistry::toBytes(random()));
    }
    char record[kSampleRecordSize];
    SampleRecord_write(stale, record);
    forged.emplace_back(record, sizeof record);

    const auto expectIgnored = [&](const std::string& iWhat) {
        SCOPED_TRACE(iWhat);
        prepare();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(render(0.5f), 0.0f);  // the looper has nothing to play
        EXPECT_EQ(fEngine->getRoot(), root);
        EXPECT_EQ(floatOf("AudioRootPtrCount"), 1.0f);
        EXPECT_EQ(floatOf("L_SampleSourcePtrCount"), 0.0f);
    };
    for (const std::string& bytes : forged) {
        for (const char* target : {"AudioRootPtr", "L_SampleSourcePtr"}) {
            // As another writer would, every byte; as a script would, through the model API.
            fStore->setString(fStore->nameToId(target), bytes.data(), int32_t(bytes.size()));
            expectIgnored("written");
            std::string literal;
            for (unsigned char c : bytes) literal += "\\" + std::to_string(int(c));
            run(w(), std::string("cpp:set('") + target + "', '" + literal + "')");
            expectIgnored("from a script");
        }
        // A state that lists them restores neither.
        fStore->setString(fStore->nameToId("AudioRootPtr"), rootBytes.data(), int32_t(rootBytes.size()));
        fStore->setString(fStore->nameToId("L_SampleSourcePtr"), "", 0);
        call(w(), {"setState", Diluculum::LuaValueMap{{LuaValue("StateProductName"), LuaValue("Halverd")},
                                                      {LuaValue("AudioRootPtr"), LuaValue(bytes)},
                                                      {LuaValue("L_SampleSourcePtr"), LuaValue(bytes)}}});
        EXPECT_EQ(bytesOf("AudioRootPtr"), rootBytes);
        EXPECT_EQ(bytesOf("L_SampleSourcePtr"), "");
        expectIgnored("from a state");
    }
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();

    // The editor's own hand-over reaches the looper, which plays the audio and acknowledges it.
    EXPECT_TRUE(call(w(), {"loadWavFile", "app", "audio/half.wav", false}) == (LuaValueList{1}));
    EXPECT_TRUE(call(w(), {"swapWavData", 1, "L_SampleSourcePtr"}).empty());
    render(0.0f);
    EXPECT_EQ(render(0.0f), 0.758f);
    EXPECT_EQ(floatOf("L_SampleSourcePtrCount"), 1.0f);
    w().flush();
    EXPECT_FALSE(w().getWavSwap(fStore->nameToId("L_SampleSourcePtrCount"))->isWaiting());
}

} // namespace

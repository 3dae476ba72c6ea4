// The audio engine: set-up and its script's procedures, the root hand-over by token, the
// monitor port, batches and their exchange with the host, the transport, drivers, errors on
// the audio thread and the absence of allocation while rendering.
#include "AllocationChecker.h"
#include "BlockFactory.h"
#include "BlockFilter.h"
#include "BlockMiscRouting.h"
#include "BlockPorts.h"
#include "DebugUtils.h"
#include "EngineTestSupport.h"
#include "TraceCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>

namespace {

using EngineTest::cHostBuffers;
using Diluculum::LuaValueList;

// Gives the tests the engine bench plus three helpers. One drives silent host blocks. The other
// two turn a refused procedure call into its message, so a test can compare text instead of
// catching exceptions.
class Engine : public EngineTest::cEngineFixture {
protected:
    // Runs iCalls host blocks of iFrames frames (stereo in and out), input silent.
    void run(int iCalls, int iFrames, int iIn = 2, int iOut = 2) {
        // One buffer serves all iCalls calls, and process writes its output over the input. From
        // the second call on the input is what the last call played, which stays silent as long as
        // the graph answers silence with silence.
        cHostBuffers host(std::max(iIn, iOut), iFrames);
        for (int i = 0; i < iCalls; ++i) fEngine->process(iFrames, host.channels(), iIn, iOut, 0, nullptr);
    }
    // Calls a procedure directly from C++, without Lua in between. The message comes back exactly
    // as thrown and can be compared with EXPECT_EQ.
    std::string procError(const LuaValueList& iArguments) {
        LuaValueList results;
        try {
            // Element 0 serves twice: as the name to look up and as the first entry of the
            // argument list, the same layout as in the direct getLatencySamples calls below.
            fEngine->proc(iArguments.at(0).asString(), iArguments, results);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
    // Runs the call inside a Lua pcall, so an error comes back as text and does not leave
    // doString. Lua may add to the message on the way, so the callers search it with find instead
    // of comparing it whole.
    std::string scriptError(const std::string& iCall) {
        const LuaValueList results = fEngine->getLua()->doString(
            "local ok, e = pcall(function() " + iCall + " end) return ok and '(no error)' or tostring(e)", "test");
        return results.at(0).asString();
    }
};

// Records the order in which the engine drives it; can be told to throw in one batch.
class cProbeBlock : public Block::abcBlock {
public:
    // With a base above 0 the block also registers as a driver and keeps the key it is given. That
    // key need not equal the base: the driver test below passes 80001 and gets 80003. A base of 0
    // makes it a plain sound source.
    cProbeBlock(const Block::cCreateArguments& iArgs, std::vector<int32_t>* iLog, int32_t iBase)
        : abcBlock(iArgs), fLog(iLog) {
        // Port number 1000 is also the one the tests pass to getProcessor to reach the audio input
        // block's port.
        fPortManager->registerPort(&fOut, "out", 1000, 2);
        if (iBase > 0) fKey = registerAsDriver(iBase);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        // The flag is cleared before the throw, so exactly one batch fails and the next one plays
        // again without help from the test.
        if (fThrowOnce) {
            fThrowOnce = false;
            throw std::runtime_error("probe failed");
        }
        // A batch carries its gain beside its samples, and a gain of 0 marks it as silent. Writing
        // samples alone would not be enough to be heard.
        ioBuffer.fGain = 1.0f;
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) ioBuffer.fChannels[c][i] = 0.25f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {
        // Logs the key handed out at registration, not the base, so the expected lists in the
        // driver test contain the keys.
        if (fLog) fLog->push_back(fKey);
    }
    void wakeUp(int32_t, int32_t) override {}

    std::vector<int32_t>* fLog;
    // Stays -1 for a probe that is not a driver.
    int32_t fKey = -1;
    bool fThrowOnce = false;
    Block::cConnection* fOut = nullptr;
};

//==== set-up ====

TEST_F(Engine, WithoutAudioBootTheOwnRootIsNamedAndNothingIsAdopted) {
    // With no script given there is no Lua state at all, yet the engine still builds a root of its
    // own and publishes its token in the store.
    boot();
    EXPECT_FALSE(fEngine->getLua());
    EXPECT_FALSE(fEngine->scriptHasProcess());
    const std::string bytes = text("AudioRootPtr");
    // The token travels through the store as a string of exactly 8 raw bytes, which fromBytes
    // turns back into the number.
    ASSERT_EQ(bytes.size(), 8u);
    uint64_t token = 0;
    ASSERT_TRUE(AudioRootRegistry::fromBytes(bytes, token));
    EXPECT_EQ(token, fEngine->getOwnRootToken());
    EXPECT_EQ(AudioRootRegistry::find(token), fEngine->getRoot());
    EXPECT_EQ(fEngine->getRoot()->getName(), "Root");
    EXPECT_EQ(fEngine->getRoot()->getClassName(), "cContainer");

    // The published token names the engine's own root, which is already the current one, so this
    // prepare counts no adoption.
    fEngine->prepare(2, 2, 48000.0f, 512);
    EXPECT_EQ(get("AudioRootPtrCount"), 0.0f);
    EXPECT_EQ(get("SampleRate"), 48000.0f);
    run(4, 64);  // no "outAudio": silence, the clock stands still
    EXPECT_EQ(fEngine->getBatchClock(), 0);
    EXPECT_EQ(fEngine->flush(), 0);

    // The token is copied first because the engine is gone after the reset. Destroying the engine
    // must take its root out of the registry, or a later lookup would find a root without an
    // owner.
    const uint64_t own = fEngine->getOwnRootToken();
    fEngine.reset();
    EXPECT_FALSE(AudioRootRegistry::find(own));
}

// Values that a host or preset put in the store before init must survive it. Only objects that do
// not exist yet get defaults, such as 1 for ProcessDriveMul and 2 for NumInChannels.
TEST_F(Engine, ModelObjectsKeepExistingValues) {
    set("HostTempo", 90.0f);
    setText("HostTimeSign", "7/8");
    boot();
    EXPECT_EQ(get("HostTempo"), 90.0f);
    EXPECT_EQ(text("HostTimeSign"), "7/8");
    EXPECT_EQ(get("ProcessDriveMul"), 1.0f);
    EXPECT_EQ(get("NumInChannels"), 2.0f);
    EXPECT_NE(fStore->nameToId("BlockReflectionCSV"), -1);
    EXPECT_NE(fStore->nameToId("VerboseTraceAudio"), -1);
}

// The script's createBlock takes a path, a class, an argument string, a model prefix and an
// optional boolean. A path with a slash puts the block into the container named before it, which
// must have been created earlier.
TEST_F(Engine, AudioBootBuildsTheRootThroughItsProcedures) {
    boot(R"(
      cppProc.createBlock("Drive", "cSelector", "in,1", "Drive_")
      cppProc.createBlock("Quiet", "cSelector", "", "Quiet_", false)
      cppProc.createBlock("Chain", "cContainer", "", "")
      cppProc.createBlock("Chain/Eq", "cMonoToStereo", "#2", "Eq_")
      cppProc.connect("inAudio", "Drive.i00")
      cppProc.connect("Drive.out", "outAudio")
    )");
    ASSERT_TRUE(fEngine->getLua());
    const Block::pBlock drive = fEngine->getRoot()->getConstructInterface()->getBlock("Drive");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->getPath(), "Root/Drive");
    EXPECT_EQ(drive->getModelPrefix(), "Drive_");
    // Reads back the create record a block was built with. The optional boolean governs only the
    // state set: "Quiet" passes false and gives (false, true), while "Drive" omits it and gets
    // true for both.
    const auto flagsOf = [](const Block::pBlock& iBlock) {
        const auto& record = dynamic_cast<Block::abcBlock&>(*iBlock).getCreateArguments();
        return std::make_pair(record.fAddToStateSet, record.fAddToParamSet);
    };
    EXPECT_EQ(flagsOf(drive), std::make_pair(true, true));
    EXPECT_EQ(flagsOf(fEngine->getRoot()->getConstructInterface()->getBlock("Quiet")), std::make_pair(false, true));
    EXPECT_EQ(fEngine->getRoot()->getConstructInterface()->getBlock("Chain/Eq")->getPath(), "Root/Chain/Eq");
    EXPECT_NE(fStore->nameToId("Drive_Switch"), -1);

    const std::string bad = "createBlock() Bad parameters!";
    EXPECT_NE(scriptError("cppProc.play()").find("No such proc (in audio): play"), std::string::npos);
    EXPECT_NE(scriptError("cppProc.createBlock('X', 'cNothing', '', '')").find("Unknown block class: cNothing"),
              std::string::npos);
    EXPECT_NE(scriptError("cppProc.createBlock('X', 'cSelector', '')").find(bad), std::string::npos);
    // The fifth argument must be a real boolean. The number 1 is refused, although Lua would treat
    // it as true in a condition.
    EXPECT_NE(scriptError("cppProc.createBlock('X', 'cSelector', '', '', 1)").find(bad), std::string::npos);
    EXPECT_NE(scriptError("cppProc.connect('Nothing.out', 'outAudio')").find("Unknown block"), std::string::npos);
    // Called without Lua, the message is exact, so equality is tested here where the script
    // variants search for a substring.
    EXPECT_EQ(procError({"play"}), "No such proc (in audio): play");

    // A class whose creation hands back a block of the graph: adding the root or its child
    // container below itself is refused, and the graph stays as it was.
    static Block::pBlock sHandedBack;
    auto& factory = dynamic_cast<Block::cBlockFactory&>(*fEngine->getBlockFactory());
    // The creating lambda captures nothing and reaches the block through the static variable,
    // which is why sHandedBack cannot be an ordinary local.
    factory.registerBlockClass("cHandBack", [](const Block::cCreateArguments&) { return sHandedBack; });
    for (const Block::pBlock& block : {fEngine->getRoot(), fEngine->getRoot()->getConstructInterface()->getBlock("Chain")}) {
        sHandedBack = block;
        EXPECT_NE(scriptError("cppProc.createBlock('Chain/Loop', 'cHandBack', '', '')").find("Block cycle: Loop"),
                  std::string::npos);
    }
    // A static outlives the test. Left set, it would hold a block of this graph after the engine
    // is gone.
    sHandedBack.reset();
    // Only "Eq" is left in the container, so neither refused "Loop" was half added. The prepare
    // that follows shows that the graph can still be walked.
    EXPECT_EQ(fEngine->getRoot()->getConstructInterface()->getBlock("Chain")->getConstructInterface()->getBlocks().size(), 1u);
    fEngine->prepare(2, 2, 48000.0f, 512);
}

// The sign of the argument selects the unit. Positive values are seconds: 0.01 * 48000 = 480
// frames. Values of -1 and below count batches of 64 frames, so -2 gives 128. Values between -1
// and 0 are seconds brought to whole batches: -0.01 is 480 frames or 7.5 batches and gives 8 * 64
// = 512, while -0.5 is exactly 375 batches, 24000 frames. Huge values stop at the largest int32_t
// and NaN gives 0.
TEST_F(Engine, LatencyInFramesSecondsAndBatches) {
    boot();
    set("SampleRate", 48000.0f);
    const struct {
        double w;
        int frames;
    } kCases[] = {{0.01, 480}, {-0.01, 512}, {-1.0, 64}, {-2.0, 128}, {0.0, 0}, {-0.5, 24000},
                  {1e30, std::numeric_limits<int32_t>::max()}, {std::nan(""), 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.w);
        LuaValueList results;
        fEngine->proc("getLatencySamples", {"getLatencySamples", c.w}, results);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].asInteger(), c.frames);
    }
    EXPECT_EQ(procError({"getLatencySamples"}), "getLatencySamples() Bad parameters!");
}

// The script runs up to its error and nothing is rolled back. The block created before it stays,
// the function after it is not defined, and init still goes on to publish the root token.
TEST_F(Engine, AFailingAudioBootIsAlertedAndInitGoesOn) {
    MarzelTest::cTraceCapture trace(false);
    boot("cppProc.createBlock('Kept', 'cSelector', '', 'K_')\nerror('boom')\nfunction process() end");
    EXPECT_TRUE(trace.saw("cMarzelAudioEngine::init() AudioBoot.txt exception: exception: "));
    EXPECT_TRUE(trace.saw("boom"));
    EXPECT_TRUE(fEngine->getRoot()->getConstructInterface()->getBlock("Kept"));
    EXPECT_FALSE(fEngine->scriptHasProcess());  // the script stopped before defining it
    EXPECT_EQ(text("AudioRootPtr").size(), 8u);
}

//==== root hand-over ====

TEST_F(Engine, ATokenIsAdoptedOnceAndOnlyKnownTokensAre) {
    boot();
    AudioRootRegistry::cRootSlot slot;
    const Block::pBlock first = passThroughRoot();
    // The engine has taken the root over by the time handOver returns, so the tests can check
    // getRoot and the count straight after it, without a process call.
    handOver(slot, first);
    EXPECT_EQ(fEngine->getRoot(), first);
    // The count is the engine's answer to the builder: it rises by one per adoption, and a builder
    // may let go of its old root once it has moved.
    EXPECT_EQ(get("AudioRootPtrCount"), 1.0f);
    fEngine->prepare(2, 2, 48000.0f, 512);  // the same token again
    EXPECT_EQ(get("AudioRootPtrCount"), 1.0f);
    AudioRootRegistry::publish(fStore, fEngine->getOwnRootToken());  // the own token names the current root
    fEngine->prepare(2, 2, 48000.0f, 512);
    EXPECT_EQ(get("AudioRootPtrCount"), 1.0f);

    // A fixed seed gives the same unknown token on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    AudioRootRegistry::cRootSlot gone;
    // This token was valid once. After clear the registry no longer knows it, so it must be
    // treated like one that was never given out.
    const uint64_t withdrawn = gone.set(passThroughRoot());
    gone.clear();
    const uint64_t unknown = random();
    // Each entry must leave both root and count alone. They cover unknown and withdrawn tokens,
    // strings one byte short or four bytes long, two tokens in a row and no bytes at all.
    const std::string kBad[] = {
        AudioRootRegistry::toBytes(unknown),
        AudioRootRegistry::toBytes(withdrawn),
        AudioRootRegistry::toBytes(slot.token()).substr(0, 7),
        AudioRootRegistry::toBytes(slot.token()) + "abcd",
        AudioRootRegistry::toBytes(unknown) + AudioRootRegistry::toBytes(slot.token()),  // only the first counts
        "",
    };
    for (const std::string& bytes : kBad) {
        setText("AudioRootPtr", bytes);
        fEngine->prepare(2, 2, 48000.0f, 512);
        EXPECT_EQ(fEngine->getRoot(), first);
        EXPECT_EQ(get("AudioRootPtrCount"), 1.0f);
    }
    AudioRootRegistry::cRootSlot second;
    // After all the refused strings a good token is still accepted, so a bad one does not block
    // later hand-overs.
    handOver(second, passThroughRoot());
    EXPECT_EQ(get("AudioRootPtrCount"), 2.0f);
}

// Being the engine's own root and being adopted are different states: only an adoption connects
// the audio input. The same graph, input wired straight to output, is therefore silent at first
// and passes 0.5 after it has been handed over.
TEST_F(Engine, TheOwnRootNeverHearsTheInputAHandedOverOneDoes) {
    boot("cppProc.connect('inAudio', 'outAudio')");
    const Block::pBlock own = fEngine->getRoot();
    fEngine->prepare(2, 2, 48000.0f, 512);
    cHostBuffers host(2, 128);
    const auto render = [&] {
        for (int call = 0; call < 2; ++call) {
            // The input is filled again before each call because process has overwritten it with
            // output.
            for (auto& channel : host.fData) std::fill(channel.begin(), channel.end(), 0.5f);
            fEngine->process(128, host.channels(), 2, 2, 0, nullptr);
        }
        return host.fData[0][100];
    };
    EXPECT_EQ(render(), 0.0f);
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, own);  // the current root already: nothing changes
    EXPECT_EQ(get("AudioRootPtrCount"), 0.0f);
    EXPECT_EQ(render(), 0.0f);
    // Another root has to come in between. Handing over the current root is no change, so own can
    // be adopted only once it has stopped being current. The two adoptions make the count 2.
    handOver(slot, newRoot());
    handOver(slot, own);  // handed over again after another: now it is connected
    EXPECT_EQ(get("AudioRootPtrCount"), 2.0f);
    EXPECT_EQ(render(), 0.5f);
}

// A root may lack either port. Without an input port the graph still renders. Without an output
// port nothing is pulled, so the clock does not move.
TEST_F(Engine, RootsWithoutInputOrOutputPorts) {
    boot();
    std::vector<int32_t> log;
    AudioRootRegistry::cRootSlot slot;
    // Without "inAudio": no input, the graph's own source plays.
    Block::pBlock noInput = newRoot();
    auto probe = std::make_shared<cProbeBlock>(record("Root/P", "cProbe", ""), nullptr, 0);
    noInput->getConstructInterface()->addBlock("P", probe);
    connect(noInput, "P.out", "outAudio");
    handOver(slot, noInput);
    // The back connections of the input block's port are the consumers it reaches. They show
    // directly whether adoption has wired the input to the root.
    auto* inPort = static_cast<Block::cPortData*>(fEngine->getAudioInBlock()->getPortManager()->getProcessor(1000));
    EXPECT_TRUE(inPort->fBackConnections.empty());
    cHostBuffers host(2, 128);
    fEngine->process(128, host.channels(), 2, 2, 0, nullptr);
    EXPECT_EQ(host.fData[1][127], 0.25f);

    // Without "outAudio": silence and a standing clock.
    Block::pBlock noOutput = newRoot();
    add(noOutput, "M", "cMonoToStereo", "");
    connect(noOutput, "inAudio", "M.inMono");
    handOver(slot, noOutput);
    EXPECT_EQ(inPort->fBackConnections.size(), 1u);
    const int32_t clock = fEngine->getBatchClock();
    for (auto& channel : host.fData) std::fill(channel.begin(), channel.end(), 0.5f);
    fEngine->process(128, host.channels(), 2, 2, 0, nullptr);
    fEngine->process(128, host.channels(), 2, 2, 0, nullptr);
    // The buffer held 0.5 before the call, so reading 0 shows that the engine writes silence and
    // does not leave the host's input standing in its output.
    EXPECT_EQ(host.fData[0][100], 0.0f);
    EXPECT_EQ(fEngine->getBatchClock(), clock);
}

// Checks ownership across an adoption. Once the count has moved the engine must hold neither a
// reference nor a connection to the old root, because the builder may destroy it while the host
// goes on calling process.
TEST_F(Engine, TheOldRootLetGoWhileProcessingGoesOnIsNeverReached) {
    boot();
    AudioRootRegistry::cRootSlot first, second;
    handOver(first, passThroughRoot());
    // A weak pointer watches the old root without keeping it alive. A shared one would hide a
    // reference that the engine failed to drop.
    std::weak_ptr<Block::iBlock> old = first.root();
    cHostBuffers host(2, 256);
    fEngine->process(256, host.channels(), 2, 2, 0, nullptr);

    handOver(second, passThroughRoot());
    first.clear();  // the builder lets go once the count moved
    // The slot was the last owner. If this fails, the engine or one of its connections still holds
    // the old root.
    EXPECT_TRUE(old.expired());
    auto* inPort = static_cast<Block::cPortData*>(fEngine->getAudioInBlock()->getPortManager()->getProcessor(1000));
    ASSERT_EQ(inPort->fBackConnections.size(), 1u);
    EXPECT_EQ(Block::managerOf(inPort->fBackConnections[0]->fTo), second.root()->getPortManager().get());
    // Loud input wakes the input block: only the new root hears it (ASan: nothing freed is touched).
    for (int pass = 0; pass < 3; ++pass) {
        // Loud, silent, loud: the silent pass in the middle makes the last one a fresh wake-up,
        // when the input block has to reach its consumers again.
        for (auto& channel : host.fData) std::fill(channel.begin(), channel.end(), pass == 1 ? 0.0f : 0.75f);
        fEngine->process(256, host.channels(), 2, 2, 0, nullptr);
    }
    EXPECT_EQ(host.fData[0][200], 0.75f);
}

// A monitor port is written as block path, dot, port name. While it resolves, the engine plays
// that port in place of the root's output. The probe is connected to nothing, so its 0.25 can be
// heard only this way, while the normal path gives 0.5.
TEST_F(Engine, TheMonitorPortIsFollowedAndResolvedAgainOnAdoption) {
    boot();
    AudioRootRegistry::cRootSlot slot;
    Block::pBlock root = passThroughRoot();
    add(root, "Chain", "cContainer", "");
    auto eq = std::make_shared<cProbeBlock>(record("Root/Chain/Eq", "cProbe", ""), nullptr, 0);
    root->getConstructInterface()->addBlock("Chain/Eq", eq);
    handOver(slot, root);
    cHostBuffers host(2, 128);
    const auto render = [&](float iInput) {
        for (int call = 0; call < 2; ++call) {  // the buffers carry the output back
            for (auto& channel : host.fData) std::fill(channel.begin(), channel.end(), iInput);
            fEngine->process(128, host.channels(), 2, 2, 0, nullptr);
        }
        return host.fData[0][127];
    };
    EXPECT_EQ(render(0.5f), 0.5f);
    const struct {
        const char* text;
        bool monitoring;
        float output;
    } kCases[] = {
        {"Root/Chain/Eq.out", true, 0.25f}, {"", false, 0.5f}, {"Root/Chain/Eq.nothing", false, 0.5f},
        {"Root/Chain/Eq", false, 0.5f},      {"Root", false, 0.5f}, {"Root/Chain/None.out", false, 0.5f},
        {"Root/Eq.out", false, 0.5f},        {"Root/Chain/Eq.out", true, 0.25f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        setText("AudioDebugMonitorPort", c.text);
        EXPECT_EQ(render(0.5f), c.output);
        EXPECT_EQ(fEngine->isMonitoring(), c.monitoring);
    }
    // A new root without that path: the monitor is cleared at adoption.
    AudioRootRegistry::cRootSlot other;
    handOver(other, passThroughRoot());
    // The store still contains the old path. No process call lies between, so it is the adoption
    // itself that clears the monitor, before slot lets go of the monitored graph.
    EXPECT_FALSE(fEngine->isMonitoring());
    slot.clear();
    EXPECT_EQ(render(0.5f), 0.5f);
}

//==== batches and their exchange ====

TEST_F(Engine, OutputLagsInputByOneBatchForAnyBlockSize) {
    boot();
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, passThroughRoot());
    // 64 matches the batch, 100 and 333 cross batch borders at changing places, and 1 exchanges a
    // single frame per call. The delay must be the same for all of them.
    for (int blockSize : {64, 100, 1, 333}) {
        SCOPED_TRACE(blockSize);
        // Prepares again so that each size starts with the 64 silent frames of the lag, not with
        // leftovers of the size before.
        fEngine->prepare(2, 2, 48000.0f, 512);
        std::vector<float> in, out;
        cHostBuffers host(2, blockSize);
        for (int call = 0; call < 1200 / blockSize + 2; ++call) {
            for (int i = 0; i < blockSize; ++i) {
                // The samples count 1, 2, 3 and so on, and the second channel has the negative
                // value. A lost, repeated or shifted frame or a swapped channel shows up as a
                // wrong number.
                const float value = static_cast<float>(in.size() + 1);
                in.push_back(value);
                host.fData[0][static_cast<size_t>(i)] = value;
                host.fData[1][static_cast<size_t>(i)] = -value;
            }
            fEngine->process(blockSize, host.channels(), 2, 2, 0, nullptr);
            out.insert(out.end(), host.fData[0].begin(), host.fData[0].end());
            EXPECT_EQ(host.fData[1][0], -host.fData[0][0]);
        }
        // Frame 64 of the output is frame 0 of the input. The 64 frames before it must be zero.
        for (size_t t = 0; t < out.size(); ++t) ASSERT_EQ(out[t], t < 64 ? 0.0f : in[t - 64]) << t;
    }
}

// A batch whose input is all zero is not pulled through the graph; one sample that is not zero,
// at any place in the batch and on either channel, is input all the same (a click, an impulse,
// the first samples of a sound).
TEST_F(Engine, OneSampleAnywhereInABatchIsHeard) {
    boot();
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, passThroughRoot());
    cHostBuffers host(2, 64);
    for (int channel : {0, 1}) {
        for (int place = 0; place < 64; ++place) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << ", frame " << place);
            for (int call = 0; call < 2; ++call) {  // the output lags one batch
                for (auto& samples : host.fData) std::fill(samples.begin(), samples.end(), 0.0f);
                if (call == 0) host.fData[static_cast<size_t>(channel)][static_cast<size_t>(place)] = 0.5f;
                fEngine->process(64, host.channels(), 2, 2, 0, nullptr);
            }
            // Both channels are compared whole, so the click must come back at its own frame and
            // channel and nowhere else.
            std::vector<std::vector<float>> expected(2, std::vector<float>(64, 0.0f));
            expected[static_cast<size_t>(channel)][static_cast<size_t>(place)] = 0.5f;
            EXPECT_EQ(host.fData, expected);
        }
    }
}

// A batch is rendered only when a frame beyond the last one is asked for, so after n frames since
// the prepare (n - 1) / 64 batches exist, rounded down. After 200 frames that is 3. After exactly
// 320 it is still 4, and the fifth comes with frame 321.
TEST_F(Engine, BatchesAreRenderedLazilyAsFramesAreExchanged) {
    boot();
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, passThroughRoot());
    const int32_t start = fEngine->getBatchClock();
    const struct {
        int frames;
        int32_t batches;  // rendered so far
    } kSteps[] = {{100, 1}, {100, 3}, {0, 3}, {28, 3}, {1, 3}, {64, 4}, {27, 4}, {1, 5}};
    for (const auto& step : kSteps) {
        run(1, step.frames);
        EXPECT_EQ(fEngine->getBatchClock() - start, step.batches * 64) << step.frames;
    }
    // TimeStamp holds the clock at the start of the batch rendered last, and the clock has since
    // moved on by that batch's 64 frames.
    EXPECT_EQ(get("TimeStamp"), static_cast<float>(fEngine->getBatchClock() - 64));
}

// Hosts may call with no frames just to pass on changes. Such a call still publishes the channel
// count it was given (1, although the prepare said 2) and handles a resync, but it renders
// nothing, so the clock stays at 0.
TEST_F(Engine, ZeroFramesStillPublishTheSetUpAndTheResync) {
    boot();
    fEngine->prepare(2, 2, 48000.0f, 512);
    set("HostPosition", 960.0f);
    cHostBuffers host(2, 1);
    fEngine->process(0, host.channels(), 1, 2, 0, nullptr);
    EXPECT_EQ(get("NumInChannels"), 1.0f);
    EXPECT_EQ(get("HostResyncPosition"), 960.0f);  // the first call sees the override change
    EXPECT_EQ(get("ForceResync"), 0.0f);
    EXPECT_EQ(fEngine->getBatchClock(), 0);
}

TEST_F(Engine, MonoAndStereoHostsMapOntoTheRoot) {
    boot();
    AudioRootRegistry::cRootSlot slot;
    const struct {
        const char* what;
        int in, out;
        const char* rootArgs;
        float expected[2];
    } kCases[] = {
        {"mono in, stereo root", 1, 2, "in,2,out,2", {0.5f, 0.5f}},
        {"mono out: the mean", 2, 1, "in,2,out,2", {0.25f, 0.0f}},
        {"one root output, stereo host", 2, 2, "in,2,out,1", {0.5f, 0.0f}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Block::pBlock root = fEngine->getBlockFactory()->createBlock(Block::cCreateArguments{.fPath = "Root",
                                                                                             .fClassName = "cContainer",
                                                                                             .fModel = fStore,
                                                                                             .fArgString = c.rootArgs,
                                                                                             .fAddToStateSet = true,
                                                                                             .fAddToParamSet = true});
        connect(root, "inAudio", "outAudio");
        handOver(slot, root, c.in, c.out);
        cHostBuffers host(2, 128);
        for (int call = 0; call < 2; ++call) {
            std::fill(host.fData[0].begin(), host.fData[0].end(), 0.5f);
            std::fill(host.fData[1].begin(), host.fData[1].end(), c.in == 2 ? 0.0f : 9.0f);  // 9: not an input
            fEngine->process(128, host.channels(), c.in, c.out, 0, nullptr);
        }
        EXPECT_EQ(host.fData[0][100], c.expected[0]);
        // With one host output the second buffer is not an output, so its content says nothing.
        if (c.out == 2) {
            EXPECT_EQ(host.fData[1][100], c.expected[1]);
        }
    }
}

// A positive factor scales the host's frames: 2 renders 128 frames for a call of 64. A negative
// one asks for a fixed number per call: -256 gives 256. Both are limited, to 16 times and to 16384
// frames, and NaN counts as a factor of 1.
TEST_F(Engine, ProcessDriveMulSetsTheFramesRenderedPerCall) {
    boot();
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, passThroughRoot());
    const struct {
        float mul;
        int64_t framesPerCall;  // -1: between 1 and 1024
    } kCases[] = {{2.0f, 128}, {-256.0f, 256}, {1e9f, 16 * 64}, {-1e9f, 16384}, {std::nanf(""), 64}, {0.0f, -1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mul);
        set("ProcessDriveMul", c.mul);
        fEngine->prepare(2, 2, 48000.0f, 512);
        run(1, 0);  // the parameter handle is flushed at the first batch; nothing rendered yet
        const int32_t start = fEngine->getBatchClock();
        run(1, 64);  // flushes the view
        const int32_t after = fEngine->getBatchClock();
        run(3, 64);
        // Counted over three calls, after the call that brought the new value in: factor 2 must
        // give 3 * 128 / 64 = 6 batches.
        const int32_t rendered = (fEngine->getBatchClock() - after) / 64;
        if (c.framesPerCall > 0) {
            EXPECT_EQ(rendered, 3 * c.framesPerCall / 64);
        } else {
            EXPECT_GE(rendered, 0);
            // The extra batch allows for one that was already due when counting began.
            EXPECT_LE(rendered, 3 * 1024 / 64 + 1);
        }
        EXPECT_GE(after, start);
    }

    // Doubled: each host input frame feeds two batch frames, each output frame takes the
    // second of its two: a pass-through graph delays by 32 host frames.
    set("ProcessDriveMul", 2.0f);
    fEngine->prepare(2, 2, 48000.0f, 512);
    run(1, 64);
    std::vector<float> in, out;
    cHostBuffers host(2, 50);
    // Blocks of 50 do not divide the batch, so a pair of batch frames belonging to one host frame
    // would show any slip at the borders.
    for (int call = 0; call < 6; ++call) {
        for (int i = 0; i < 50; ++i) {
            in.push_back(static_cast<float>(in.size() + 1));
            host.fData[0][static_cast<size_t>(i)] = in.back();
        }
        fEngine->process(50, host.channels(), 2, 2, 0, nullptr);
        out.insert(out.end(), host.fData[0].begin(), host.fData[0].end());
    }
    // Starts at 32 because the output before that still belongs to the silent block that run
    // played.
    for (size_t t = 32; t < out.size(); ++t) ASSERT_EQ(out[t], in[t - 32]) << t;
}

// One call of 8192 frames holds 128 batches, so 2048 calls hand over 262144 * 64 = 2^24 frames.
// Below that limit a float holds each whole number exactly, which matters because the clock is
// published as the float TimeStamp.
TEST_F(Engine, TheBatchClockWrapsAfter2To24Frames) {
    boot();
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, passThroughRoot());
    cHostBuffers host(2, 8192);
    for (int call = 0; call < 262144 / 128; ++call) fEngine->process(8192, host.channels(), 2, 2, 0, nullptr);
    // Since batches are rendered lazily, the last one is still due after exactly 2^24 frames. One
    // more frame makes the engine render it, and the clock wraps to 0.
    fEngine->process(1, host.channels(), 2, 2, 0, nullptr);  // renders the last batch
    EXPECT_EQ(fEngine->getBatchClock(), 0);
}

//==== transport ====

TEST_F(Engine, TransportIsPublished) {
    boot();
    fEngine->prepare(2, 2, 48000.0f, 512);
    setText("HostTimeSign", "3/4");
    set("HostTimeSignRatio", 0.75f);
    set("HostResyncPosition", -5.0f);
    // A time signature of 0/0 is taken as 4/4. Positions are kept in ticks, 1920 to the beat: 2.5
    // beats are 4800 ticks, also published as beat 2 and fraction 0.5. The last argument reports a
    // jump, and without one the resync position keeps its -5.
    fEngine->updateTransport(120.0f, 0, 0, true, 2.5, false);
    EXPECT_EQ(text("HostTimeSign"), "4/4");
    EXPECT_EQ(get("HostTimeSignRatio"), 1.0f);
    EXPECT_EQ(get("HostPosition"), 4800.0f);
    EXPECT_EQ(get("HostPositionBeat"), 2.0f);
    EXPECT_EQ(get("HostPositionFrac"), 0.5f);
    EXPECT_EQ(get("HostIsPlaying"), 1.0f);
    EXPECT_EQ(get("HostResyncPosition"), -5.0f);
    setText("HostTimeSign", "kept");
    // The signature text is rewritten only when the ratio changes. The ratio is 1 before and after
    // this call, so the marker text survives.
    fEngine->updateTransport(120.0f, 4, 4, true, 2.5, false);  // the ratio is 1 already
    EXPECT_EQ(text("HostTimeSign"), "kept");
    fEngine->stopTransport();
    EXPECT_EQ(get("HostIsPlaying"), 0.0f);
}

// Listeners learn of a jump through a change of HostResyncPosition. Jumping twice to beat 3 ends
// on 3 * 1920 = 5760 both times, yet the second jump must be noticed as well, and the value must
// still finish at exactly 5760.
TEST_F(Engine, TwoJumpsToOnePositionBothChangeTheResync) {
    boot();
    struct cCounter final : Model::iObserver {
        void objectChanged(int32_t, int32_t) override { ++fCount; }
        int fCount = 0;
    } counter;
    Model::ObserverHandle direct = fStore->connectObserver(counter, true);
    const int32_t id = fStore->nameToId("HostResyncPosition");
    fStore->addListener(direct, id, 0, &counter, true);
    set("HostMarkFirstBeat", 1.0f);
    fEngine->updateTransport(120.0f, 4, 4, true, 3.0, true);
    const int first = counter.fCount;
    EXPECT_GE(first, 1);
    // The mark asks for the next jump to become the first beat. The jump stores its position as
    // the offset and sets the mark back to 0, so it acts once.
    EXPECT_EQ(get("HostFirstBeatOffset"), 5760.0f);
    EXPECT_EQ(get("HostMarkFirstBeat"), 0.0f);
    EXPECT_EQ(get("HostResyncBeatPosition"), 3.0f);
    fEngine->updateTransport(120.0f, 4, 4, true, 3.0, true);
    EXPECT_GT(counter.fCount, first);
    EXPECT_EQ(get("HostResyncPosition"), 5760.0f);
    // The counter is a local and goes before the fixture's store does, so the store must stop
    // calling it here.
    fStore->removeListener(direct, id, 0, &counter);
}

TEST_F(Engine, TheOverrideRunsTheTransportAt0Point08TicksPerFrame) {
    boot();
    fEngine->prepare(2, 2, 48000.0f, 512);
    set("HostTempo", 120.0f);
    set("OverrideHostTransport", 1.0f);
    run(1, 480);
    const float first = get("HostPosition");
    run(1, 480);
    EXPECT_NEAR(get("HostPosition") - first, 38.4f, 1e-3f);
    EXPECT_EQ(get("HostIsPlaying"), 1.0f);
    fEngine->updateTransport(60.0f, 4, 4, false, 100.0, true);  // ignored under the override
    EXPECT_EQ(get("HostTempo"), 120.0f);
    const float reached = get("HostPosition");
    set("OverrideHostTransport", 0.0f);
    // A call without frames is enough for the engine to see the override go off. It then resyncs
    // to the position the override had reached, so the transport goes on from there.
    run(1, 0);
    EXPECT_EQ(get("HostResyncPosition"), reached);

    // Far beyond 2^24 ticks the position still moves by whole frames' worth.
    set("HostPosition", 3.0e7f);
    run(1, 0);
    const float before = get("HostPosition");
    run(1, 480);
    // Near 3.0e7 neighbouring floats are 2 apart, so the published positions are rounded and their
    // difference cannot hit 38.4 exactly. The second check makes sure that the step is not lost in
    // the rounding altogether.
    EXPECT_NEAR(get("HostPosition") - before, 38.4f, 4.0f);
    EXPECT_GT(get("HostPosition"), before);
}

// DoSyncEveryBatch takes effect only at a prepare. Until then a call of 256 frames delivers as
// often as one of 64. Afterwards its four batches deliver more often than a single one.
TEST_F(Engine, NotificationsPerHostBlockUntilTheNextPrepare) {
    boot("function process() end");
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, passThroughRoot());
    run(1, 64);
    set("DoSyncEveryBatch", 1.0f);
    const auto deliveries = [&](int iFrames) {
        // The capture lives for one call of the lambda, so each count covers just the block it
        // surrounds.
        MarzelTest::cTraceCapture trace(true, true);  // the audio thread's lines too
        run(1, iFrames);
        return trace.count("sendNotifications");
    };
    EXPECT_EQ(deliveries(256), deliveries(64));  // per host block
    fEngine->prepare(2, 2, 48000.0f, 512);
    run(1, 64);
    EXPECT_GT(deliveries(256), deliveries(64));  // per batch
}

//==== drivers ====

TEST_F(Engine, DriversOfTheAdoptedGraphRunInDescendingKeyOrder) {
    boot();
    std::vector<int32_t> log;
    Block::pBlock root = passThroughRoot();
    for (int32_t base : {40001, 60001, 80001}) {
        const std::string name = "D" + std::to_string(base);
        // The bases go in ascending while the drivers must run descending, so the order of
        // registration cannot pass for the right one by chance.
        root->getConstructInterface()->addBlock(
            name, std::make_shared<cProbeBlock>(record("Root/" + name, "cProbe", ""), &log, base));
    }
    // A driver of another graph, alive but not adopted, is never driven.
    Block::pBlock other = passThroughRoot();
    // Its base is the highest of all, so if this driver were run it would come first in the log.
    other->getConstructInterface()->addBlock("X", std::make_shared<cProbeBlock>(record("Root/X", "cProbe", ""), &log, 90001));
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, root);
    // The 65th frame makes the first batch due, so the log holds exactly one round of drivers. The
    // calls of 64 after it add one round each.
    run(1, 65);
    EXPECT_EQ(log, (std::vector<int32_t>{80003, 60002, 40001}));
    // Switches off only the driver with key 60002. The others keep their order, and switching it
    // on again puts it back in its place.
    fDrive->setEnabledAt(1, false);
    log.clear();
    run(1, 64);
    EXPECT_EQ(log, (std::vector<int32_t>{80003, 40001}));
    fDrive->setEnabledAt(1, true);
    log.clear();
    run(1, 64);
    EXPECT_EQ(log, (std::vector<int32_t>{80003, 60002, 40001}));
}

//==== mends ====

TEST_F(Engine, PendingMidiKeepsItsFixedRoom) {
    boot("for i = 1, 3000 do cppProc.pushMidiEvent(i, 144, 60, 100, 0) end");
    // The room is 2048 events. Of the 3000 pushed, the other 952 are dropped and counted, and the
    // queue does not grow. A prepare empties what is pending.
    EXPECT_EQ(fEngine->getPendingMidiEventCount(), 2048u);
    EXPECT_EQ(fEngine->getDroppedMidiEvents(), 952);
    fEngine->prepare(2, 2, 48000.0f, 512);
    EXPECT_EQ(fEngine->getPendingMidiEventCount(), 0u);
    EXPECT_EQ(procError({"pushMidiEvent", 1, 2}), "pushMidiEvent() Bad parameters!");
}

// The script's process runs while a batch is rendered, when the graph must not change. Both
// building procedures raise there, although they are allowed while AudioBoot runs.
TEST_F(Engine, GraphBuildingFromTheScriptProcessRaises) {
    boot(R"(
      errors = {}
      function process()
        local ok, e = pcall(cppProc.createBlock, "Late", "cSelector", "", "L_")
        errors[1] = tostring(e)
        ok, e = pcall(cppProc.connect, "inAudio", "outAudio")
        errors[2] = tostring(e)
      end
    )");
    ASSERT_TRUE(fEngine->scriptHasProcess());
    AudioRootRegistry::cRootSlot slot;
    handOver(slot, passThroughRoot());
    // One frame more than a batch, so that a batch is rendered and the script's process runs. The
    // messages are kept in a Lua global, since they have to be read after the call is over.
    run(1, 65);
    const LuaValueList errors = fEngine->getLua()->doString("return errors[1], errors[2]", "test");
    EXPECT_NE(errors.at(0).asString().find("createBlock() not allowed while processing"), std::string::npos);
    EXPECT_NE(errors.at(1).asString().find("connect() not allowed while processing"), std::string::npos);
    EXPECT_FALSE(fEngine->getRoot()->getConstructInterface()->getBlock("Late"));
}

// An exception from a block or from the script must cost one silent batch and no more: the clock
// still advances, the next batch plays as before and one alert is queued. The script clears its
// flag before raising, as the probe does, so it also fails once.
TEST_F(Engine, AnErrorInABatchGivesOneSilentBatchAndOneReport) {
    boot("failing = false\nfunction process() if failing then failing = false error('script failed') end end");
    MarzelTest::cTraceCapture trace(false);
    // Empties the queue of alerts that earlier tests may have left, so the single delivery counted
    // below belongs to this test.
    while (Tavik::deliverAudioThreadAlerts()) {}
    // The probe plays 0.25 straight out, behind a merge (on its second input, while the merge
    // shifts the batch's channel table) and behind a mono-to-stereo (which narrows the batch).
    const struct {
        const char* name;
        const char* routing;  // the block between the probe and "outAudio", if any
        const char* args;
        const char* input;
        float left;
    } kCases[] = {
        {"direct", nullptr, "", "outAudio", 0.25f},
        {"merge", "cMerge", "1,1", "X.i01", 0.0f},
        {"mono to stereo", "cMonoToStereo", "", "X.inMono", 0.25f},
    };
    AudioRootRegistry::cRootSlot slot;
    cHostBuffers host(2, 64);
    const auto batch = [&] {
        fEngine->process(64, host.channels(), 2, 2, 0, nullptr);
        return std::make_pair(host.fData[0][0], host.fData[1][0]);
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Block::pBlock root = newRoot();
        auto probe = std::make_shared<cProbeBlock>(record("Root/P", "cProbe", ""), nullptr, 0);
        root->getConstructInterface()->addBlock("P", probe);
        if (c.routing != nullptr) {
            add(root, "X", c.routing, c.args, "X_");
            connect(root, "X.out", "outAudio");
        }
        connect(root, "P.out", c.input);
        handOver(slot, root);
        const std::pair<float, float> playing(c.left, 0.25f);
        // The first call after a hand-over hands out only the starting lag and renders nothing, so
        // its result is dropped.
        batch();
        EXPECT_EQ(batch(), playing);
        // The script failure is tried only on the direct graph. The routed graphs are there for an
        // exception that passes through blocks which have changed the batch on the way.
        for (int kind = 0; kind < (c.routing == nullptr ? 2 : 1); ++kind) {
            SCOPED_TRACE(kind == 0 ? "block" : "script");
            if (kind == 0) {
                probe->fThrowOnce = true;
            } else {
                fEngine->getLua()->doString("failing = true", "test");
            }
            const int32_t clock = fEngine->getBatchClock();
            EXPECT_EQ(batch(), std::make_pair(0.0f, 0.0f));  // each call renders the batch it then hands out
            EXPECT_EQ(fEngine->getBatchClock(), clock + 64);
            // Two good batches in a row show that the channel table and width changed by the
            // routing block were put back after the exception.
            EXPECT_EQ(batch(), playing);
            EXPECT_EQ(batch(), playing);
            // The first delivery finds the one report and the second finds nothing, so the failure
            // was reported exactly once.
            EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
            EXPECT_FALSE(Tavik::deliverAudioThreadAlerts());
        }
    }
    EXPECT_TRUE(trace.saw("probe failed"));
    EXPECT_TRUE(trace.saw("script failed"));
    EXPECT_FALSE(Tavik::isAudioThread());  // process gives the mark back
}

TEST_F(Engine, ALazyGainAtTheRootOutputIsApplied) {
    boot();
    // Mono-to-stereo "0.5,0.5" hands on its input with the batch gain 0.5; two of them added
    // at "outAudio" keep that gain on the summed samples.
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count);
        Block::pBlock root = newRoot();
        for (int i = 0; i < count; ++i) {
            const std::string name = "M" + std::to_string(i);
            add(root, name, "cMonoToStereo", "0.5,0.5", name + "_");
            connect(root, "inAudio", name + ".inMono");
            connect(root, name + ".out", "outAudio");
        }
        AudioRootRegistry::cRootSlot slot;
        handOver(slot, root);
        cHostBuffers host(2, 64);
        for (int call = 0; call < 3; ++call) {
            for (auto& channel : host.fData) std::fill(channel.begin(), channel.end(), 0.4f);
            fEngine->process(64, host.channels(), 2, 2, 0, nullptr);
        }
        // One block gives 0.4 * 0.5 = 0.2, two give (0.4 + 0.4) * 0.5 = 0.4. Samples taken without
        // the batch gain would come out twice as large.
        for (int c = 0; c < 2; ++c) EXPECT_FLOAT_EQ(host.fData[c][10], 0.2f * static_cast<float>(count));
    }
}

//==== a prepare restarts ====

// Plays the batch it heard before: it holds one batch, which its prepare keeps (as the
// phaser's, the chorus's and the pitch shifter's prepares keep some of what they heard) and
// its restart forgets.
class cOneBatchLateBlock final : public Block::abcFilter {
public:
    using abcFilter::abcFilter;
    static Block::pBlock create(const Block::cCreateArguments& iArgs) {
        return std::make_shared<cOneBatchLateBlock>(iArgs);
    }
    void processAudio(Block::cAudioBatchBuffer& ioBuffer) override {
        // With a gain of 0 the batch counts as silent and its samples must not be read, so zeros
        // are stored for the next batch. Otherwise the gain is worked into the stored samples.
        const bool heard = ioBuffer.fGain != 0.0f;
        for (int32_t c = 0; c < 2 && c < ioBuffer.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) {
                // The input is read before the held sample overwrites it, because the batch is
                // processed in place.
                const float in = heard ? ioBuffer.fChannels[c][i] * ioBuffer.fGain : 0.0f;
                ioBuffer.fChannels[c][i] = fHeld[c][i];
                fHeld[c][i] = in;
            }
        // The samples now are the held ones, with their gain already worked in. The incoming gain
        // would scale them a second time, or mute them if the input just went silent.
        ioBuffer.fGain = 1.0f;
    }
    // The only place that clears the held batch. The class has no prepare of its own that does so,
    // hence a prepare of the engine that did not call restart would let the old batch through.
    void restart() noexcept override {
        abcFilter::restart();
        for (auto& channel : fHeld) std::fill(std::begin(channel), std::end(channel), 0.0f);
    }

private:
    float fHeld[2][Block::kBatchFrames] = {};
};

// An engine of a store of its own whose root runs one block ("Root/fx", parameters under
// "Fx_") between its input and its output, handed over and prepared (stereo, 48 kHz); iCreate
// makes the block (the engine's factory when null).
struct cOneBlockEngine : EngineTest::cEngineBench {
    cOneBlockEngine(const std::string& iClass, const std::vector<std::pair<const char*, float>>& iValues,
                    Block::tCreateFunction iCreate) {
        start();
        Block::pBlock root = newRoot();
        if (iCreate != nullptr)
            root->getConstructInterface()->addBlock("fx", iCreate(record("Root/fx", iClass, "", "Fx_")));
        else
            add(root, "fx", iClass, "", "Fx_");
        connect(root, "inAudio", "fx.in");
        connect(root, "fx.out", "outAudio");
        // Set once the block has been created and before the hand-over, so the prepare at adoption
        // already sees these values.
        for (const auto& [name, value] : iValues) set((std::string("Fx_") + name).c_str(), value);
        handOver(fSlot, root);
    }
    // iBatches batches of iInput (frame by frame, both channels) in host blocks of 100; the output.
    std::vector<float> play(int iBatches, const std::function<float(int)>& iInput) {
        // Whole blocks are played, so the output may be longer than asked: 24 batches are 1536
        // frames and give 16 blocks or 1600 frames. Only the left channel is returned.
        std::vector<float> out;
        cHostBuffers host(2, 100);
        for (int done = 0; done < iBatches * 64; done += 100) {
            // The input function is called once per frame and the value goes to both channels. A
            // random source would otherwise advance twice and make the channels differ.
            for (size_t i = 0; i < 100; ++i) host.fData[0][i] = host.fData[1][i] = iInput(done + static_cast<int>(i));
            fEngine->process(100, host.channels(), 2, 2, 0, nullptr);
            out.insert(out.end(), host.fData[0].begin(), host.fData[0].end());
        }
        return out;
    }

    // A member, so that the slot outlives the constructor: later prepares read the published token
    // again and need it to be known.
    AudioRootRegistry::cRootSlot fSlot;
};

// A host's prepare starts the plug-in from silence, whatever a block's own prepare keeps: an
// engine that heard loud noise and is prepared again plays what an engine that heard only
// silence plays after the same prepare.
TEST_F(Engine, APrepareStartsTheGraphFromSilence) {
    const struct {
        const char* name;
        const char* className;
        std::vector<std::pair<const char*, float>> values;
        Block::tCreateFunction create = nullptr;
    } kCases[] = {{"a block whose prepare keeps the batch it holds", "cOneBatchLate", {}, &cOneBatchLateBlock::create},
                  {"phaser with feedback", "cPhaser", {{"Enable", 1.0f}, {"Feedback", 0.9f}}}};
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> uniform(-0.9f, 0.9f);
    const std::function<float(int)> noise = [&](int) { return uniform(generator); };
    const std::function<float(int)> silence = [](int) { return 0.0f; };
    const std::function<float(int)> tone = [](int iFrame) {
        return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * iFrame / 48000.0));
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> played;
        // Both engines are new and play the same number of frames before the prepare, so they
        // differ only in what they heard. The loud one comes first, as played[0].
        for (const bool loud : {true, false}) {
            cOneBlockEngine engine(c.className, c.values, c.create);
            engine.play(24, loud ? noise : silence);
            engine.fEngine->prepare(2, 2, 48000.0f, 512);
            played.push_back(engine.play(48, tone));
        }
        float largest = 0.0f, peak = 0.0f;
        size_t at = 0;
        for (size_t i = 0; i < played[1].size(); ++i) {
            peak = std::max(peak, std::fabs(played[1][i]));
            if (std::fabs(played[0][i] - played[1][i]) > largest) {
                largest = std::fabs(played[0][i] - played[1][i]);
                at = i;
            }
        }
        // Two silent outputs would match as well, so the quiet engine must first be shown to play
        // the tone at all.
        EXPECT_GT(peak, 0.1f);
        // The limit is relative to the peak, which leaves room for rounding but not for an audible
        // rest of the noise. The frame number tells where the two outputs differ most.
        EXPECT_LE(largest, 1e-6f * peak) << "frame " << at << " after the prepare";
    }
}

//==== no allocation ====

TEST_F(Engine, RenderingATwentyBlockGraphAllocatesNothing) {
    for (const char* script : {"", "count = 0\nfunction process() count = count + 1 end"}) {
        SCOPED_TRACE(script);
        // The fixture may still hold the engine of the round before, so it is destroyed before the
        // next boot with another script.
        fEngine.reset();
        boot(script);
        Block::pBlock root = newRoot();
        std::string previous = "inAudio";
        for (int i = 0; i < 20; ++i) {
            const std::string name = "B" + std::to_string(i);
            // Three kinds of block alternate in one long chain, so the output depends on each
            // link. The merge takes the same output on both its inputs, so that one output feeds
            // two consumers within a batch.
            switch (i % 3) {
            case 0:
                add(root, name, "cMonoToStereo", i % 2 ? "#20.5,0.75" : "#2", name + "_");
                connect(root, previous, name + ".inMono");
                break;
            case 1:
                add(root, name, "cSelector", "in,2", name + "_");
                connect(root, previous, name + ".i00");
                break;
            default:
                add(root, name, "cMerge", "1,1", name + "_");
                connect(root, previous, name + ".i00");
                connect(root, previous, name + ".i01");
                break;
            }
            previous = name + ".out";
        }
        connect(root, previous, "outAudio");
        AudioRootRegistry::cRootSlot slot;
        handOver(slot, root);
        cHostBuffers host(2, 256);
        const auto render = [&](int iCalls) {
            for (int call = 0; call < iCalls; ++call) {
                // Each fourth call is silent, so the guarded part also covers the graph falling
                // asleep and waking up, not just steady playing.
                for (auto& channel : host.fData) std::fill(channel.begin(), channel.end(), call % 4 == 3 ? 0.0f : 0.5f);
                fEngine->process(256, host.channels(), 2, 2, 0, nullptr);
            }
        };
        render(50);  // warms the Lua pool up
        {
            // Building, hand-over and warm-up are outside this scope because they may allocate.
            // From here to the closing brace an allocation is a failure.
            cFailOnAllocation guard;
            render(100);
            set("B1_Switch", 1.0f);  // a selector change reaches it through the handle
            render(4);
            EXPECT_EQ(host.fData[0][200], 0.0f);  // the unconnected input
            set("B1_Switch", 0.0f);
            // Three calls and not four: the fourth would have silent input, and the check below
            // needs the last block to carry the 0.5.
            render(3);
        }
        EXPECT_NE(host.fData[0][200], 0.0f);  // the slept branch is heard again
    }
}

} // namespace

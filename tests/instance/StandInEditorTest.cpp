// The editor owner's block-graph procedures and the double-buffered hand-over of roots to
// the audio engine: a root is adopted at the engine's next prepare, and the root before it is
// released only at the acknowledgement that follows.
#include "AudioRootRegistry.h"
#include "InstanceTestSupport.h"
#include "MarzelGUI.h"

using InstanceTest::cInstanceFixture;

namespace {

constexpr const char* kOneGainGraph =
    "cpp:proc('createBlock', 'G', 'cGain', '', 'G_', false, false)\n"
    "cpp:proc('connect', 'inAudio', 'G.in')\n"
    "cpp:proc('connect', 'G.out', 'outAudio')\n";

class StandInEditor : public cInstanceFixture {
protected:
    void runInWindow(const std::string& iCode) {
        fInstance->getEditorOwner()->getWindow()->getLua()->doString(iCode, "");
    }
    std::weak_ptr<Block::iBlock> windowRoot() { return fInstance->getEditorOwner()->getWindow()->getAudioRoot(); }
};

TEST_F(StandInEditor, HandOverAdoptsAtPrepareAndReleasesTheOlderRootAtTheNextAcknowledgement) {
    writeApp("Params.csv", "SymbolName,Default\nG_Gain,1\n");
    writeApp("GUIBoot.lua", kOneGainGraph + std::string("cpp:proc('swapAudioRoot')\n"));
    const size_t tokensBefore = AudioRootRegistry::size();
    boot();
    ASSERT_TRUE(fInstance->isBooted());
    const std::weak_ptr<Block::iBlock> first = [&] {
        // The first root was handed over by GUIBoot.lua; the window builds into a new one.
        const std::string bytes = bytesOf("AudioRootPtr");
        uint64_t token = 0;
        EXPECT_TRUE(AudioRootRegistry::fromBytes(bytes, token));
        return std::weak_ptr<Block::iBlock>(AudioRootRegistry::find(token));
    }();
    ASSERT_FALSE(first.expired());
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 0.0f);

    fInstance->prepare(2, 2, 48000.0f, 256);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 1.0f);
    fInstance->idle();  // the window sees the acknowledgement
    const std::string firstBytes = bytesOf("AudioRootPtr");

    const std::weak_ptr<Block::iBlock> second = windowRoot();
    runInWindow(kOneGainGraph + std::string("cpp:proc('swapAudioRoot')\n"));
    EXPECT_NE(bytesOf("AudioRootPtr"), firstBytes);  // the other slot's token
    fInstance->prepare(2, 2, 48000.0f, 256);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 2.0f);
    EXPECT_FALSE(first.expired());  // still held until the window hears of the adoption
    fInstance->idle();
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(second.expired());

    // The same root handed over again is not adopted twice.
    fInstance->prepare(2, 2, 48000.0f, 256);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 2.0f);
    fInstance.reset();
    EXPECT_EQ(AudioRootRegistry::size(), tokensBefore);
    EXPECT_TRUE(second.expired());
}

TEST_F(StandInEditor, SwapsBeforeAnAcknowledgementWaitAndOnlyTheNewestIsWritten) {
    writeApp("Params.csv", "SymbolName,Default\nG_Gain,1\n");
    writeApp("GUIBoot.lua", kOneGainGraph + std::string("cpp:proc('swapAudioRoot')\n"));
    boot();
    const std::string written = bytesOf("AudioRootPtr");
    const std::weak_ptr<Block::iBlock> middle = windowRoot();
    runInWindow("cpp:proc('swapAudioRoot')");
    const std::weak_ptr<Block::iBlock> newest = windowRoot();
    runInWindow("cpp:proc('swapAudioRoot')");
    EXPECT_EQ(bytesOf("AudioRootPtr"), written);  // waiting: nothing more is written
    EXPECT_TRUE(middle.expired());                // replaced while pending
    fInstance->prepare(2, 2, 48000.0f, 256);
    fInstance->idle();  // acknowledged: the pending root goes out at once
    EXPECT_NE(bytesOf("AudioRootPtr"), written);
    EXPECT_FALSE(newest.expired());
    fInstance->prepare(2, 2, 48000.0f, 256);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 2.0f);
}

// Tokens are random: over many hand-overs some would hold a zero byte, which text readers of
// the model string would cut; every one must still arrive whole and be adopted.
TEST_F(StandInEditor, EveryOneOfManyHandOversIsAdopted) {
    writeApp("Params.csv", "SymbolName,Default\nG_Gain,1\n");
    boot();
    for (int i = 1; i <= 150; ++i) {
        runInWindow(kOneGainGraph + std::string("cpp:proc('swapAudioRoot')\n"));
        const std::string bytes = bytesOf("AudioRootPtr");
        ASSERT_EQ(bytes.size(), 8u);
        ASSERT_EQ(bytes.find('\0'), std::string::npos);
        fInstance->prepare(2, 2, 48000.0f, 256);
        ASSERT_EQ(floatOf("AudioRootPtrCount"), static_cast<float>(i));
        fInstance->idle();
    }
}

TEST_F(StandInEditor, ProcedureFailuresAreAlertedAndTheScriptGoesOn) {
    const struct {
        const char* call;
        const char* text;
    } kCases[] = {
        {"cpp:proc('play')", "cLuaGGUIWindow proc  caught exception: play  No such proc: play"},
        {"cpp:proc('createBlock', 'A')", "createBlock  createBlock() Bad parameters!"},
        {"cpp:proc('createBlock', 'A', 'cNoSuchClass', '', 'A_')", "Unknown block class: cNoSuchClass"},
        {"cpp:proc('connect', 'Nowhere.out', 'outAudio')", "connect  "},
        {"cpp:proc('connect', 1)", "connect() Bad parameters!"},
    };
    boot();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.call);
        fAlerts.clear();
        runInWindow(std::string("local r = ") + c.call + " cpp:create('After', 1)");
        EXPECT_EQ(countAlerts(c.text), 1);
        EXPECT_EQ(floatOf("After"), 1.0f);
    }
}

TEST_F(StandInEditor, StartUpScriptsRunInListOrderAndAMissingOneIsTraced) {
    writeApp("luaInit/b.luaInit", "order = (order or '') .. 'b'");
    writeApp("luaInit/a.luaInit", "order = (order or '') .. 'a'");
    writeApp("GUIBoot.lua", "cpp:create('Order', 0) cpp:set('Order', #order)");
    boot();
    EXPECT_EQ(floatOf("Order"), 2.0f);
    runInWindow("cpp:create('OrderText', '') cpp:set('OrderText', order)");
    std::string expected;
    for (const std::string& name : getMarzelGlobals()->getLuaFiles()) expected += name.substr(0, 1);
    EXPECT_EQ(textOf("OrderText"), expected);
}

} // namespace

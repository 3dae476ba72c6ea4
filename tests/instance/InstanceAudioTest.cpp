// The instance's latency, channel layout and names, editor geometry, editor presence and the
// process-time history.
#include "InstanceTestSupport.h"
#include "TraceCapture.h"

#include <cmath>

using InstanceTest::cInstanceFixture;

namespace {

// Checks what an instance reports and does after boot by setting named model objects and then
// calling the instance as a host would. The size, channel and latency getters work from the values
// held at the time of the call, so one booted instance can be taken through several settings. The
// audio tests call prepare before process, and changes set between blocks take effect inside
// process. Problems raised there become visible only through a later idle. Results come back as
// return values, as channel or pixel buffers, or as model objects the instance writes itself.
class InstanceAudio : public cInstanceFixture {};

// A positive latency is seconds times rate: 0.01 at 48000 gives 480 frames, plus one batch of 64,
// so 544. A value of -1 or below counts batches: -2 gives 128 + 64 = 192 at either rate, even at
// rate 0. The small negative -0.01 is also seconds, but its 480 frames become 8 whole batches, 512
// + 64 = 576. NaN adds nothing, and the 10 s cap applies to the sum, so 9 + 9 gives 480000 + 64. A
// gap in the numbering ends the list: PluginLatency3 without PluginLatency2 is ignored.
TEST_F(InstanceAudio, LatencyAddsTheProductsLatenciesToOneBatch) {
    const struct {
        const char* name;
        float latency;                       // "PluginLatency"
        std::vector<std::pair<int, float>> further;  // "PluginLatency%d"
        float rate;
        int32_t frames;
    } kCases[] = {
        {"none", 0.0f, {}, 44100.0f, 64},
        {"none at 96 kHz", 0.0f, {}, 96000.0f, 64},
        {"seconds", 0.01f, {}, 48000.0f, 544},
        {"seconds in whole batches", -0.01f, {}, 48000.0f, 576},
        {"two batches", -2.0f, {}, 48000.0f, 192},
        {"two batches at 44.1 kHz", -2.0f, {}, 44100.0f, 192},
        {"second latency", 0.0f, {{2, -1.0f}}, 48000.0f, 128},
        {"third without second", 0.0f, {{3, -1.0f}}, 48000.0f, 64},
        {"second and third", 0.01f, {{2, -1.0f}, {3, 0.001f}}, 48000.0f, 480 + 64 + 48 + 64},
        // Whatever a script writes, the product's latency is a number from 0 to 10 s.
        {"NaN", std::nanf(""), {}, 48000.0f, 64},
        {"NaN as a further latency", 0.01f, {{2, std::nanf("")}}, 48000.0f, 544},
        {"a million seconds", 1e6f, {}, 48000.0f, 480000 + 64},
        {"40000 seconds", 40000.0f, {}, 48000.0f, 480000 + 64},
        {"infinity", HUGE_VALF, {}, 44100.0f, 441000 + 64},
        {"a billion batches", -1e9f, {}, 48000.0f, 480000 + 64},
        {"two sums beyond the cap", 9.0f, {{2, 9.0f}}, 48000.0f, 480000 + 64},
        {"batches at an unusable rate", -2.0f, {}, 0.0f, 192},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new boot for each row keeps a PluginLatency2 or PluginLatency3 of an earlier row from
        // being added to this one.
        boot();
        setFloat("PluginLatency", c.latency);
        for (const auto& [k, value] : c.further) setFloat(("PluginLatency" + std::to_string(k)).c_str(), value);
        EXPECT_EQ(fInstance->getLatencySamples(c.rate), c.frames);
        // getLatencySamples also publishes its result in this object, so the read has to follow
        // the call above.
        EXPECT_EQ(floatOf("PluginLatencySamples"), static_cast<float>(c.frames));
    }
}

TEST_F(InstanceAudio, ChannelCountsAndNames) {
    boot();
    setFloat("NumInChannels", 1.0f);
    setFloat("NumOutChannels", 2.0f);
    setText("InChannelName0", "Mono In");
    setText("OutChannelName1", "Right");
    EXPECT_EQ(fInstance->getInChannels(), 1);
    EXPECT_EQ(fInstance->getOutChannels(), 2);
    EXPECT_EQ(fInstance->getInChannelName(0), "Mono In");
    // Index 1 lies beyond the single input channel and still gets the fallback name, built from
    // the prefix and the index.
    EXPECT_EQ(fInstance->getInChannelName(1), "InChannel1");
    EXPECT_EQ(fInstance->getOutChannelName(0), "OutChannel0");
    EXPECT_EQ(fInstance->getOutChannelName(1), "Right");
    EXPECT_EQ(fInstance->getName(), "Halverd");
}

// The script stops the boot early, so the count objects are missing and the getters fall back to
// no inputs and two outputs.
TEST_F(InstanceAudio, ChannelCountsWithoutTheirObjects) {
    writeApp("Boot.lua", "error('stop before the engine')");
    boot();
    ASSERT_FALSE(fInstance->isBooted());
    EXPECT_EQ(fInstance->getInChannels(), 0);
    EXPECT_EQ(fInstance->getOutChannels(), 2);
}

TEST_F(InstanceAudio, EditorSizeWithAndWithoutTheDebugLayout) {
    const struct {
        float bigDebug, width, extra, minimum;
        int32_t result;
    } kCases[] = {{1, 800, 300, 1200, 1200}, {1, 800, 300, 1000, 1100}, {0, 800, 300, 1200, 800},
                  {1.9f, 800.7f, 300.6f, 0, 1100}};
    boot();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.minimum);
        setFloat("big_debug", c.bigDebug);
        setFloat("PlugWidth", c.width);
        setFloat("BigDebugExtraWidth", c.extra);
        setFloat("BigDebugMinWidth", c.minimum);
        setFloat("PlugHeight", c.width / 2);
        setFloat("BigDebugExtraHeight", c.extra);
        setFloat("BigDebugMinHeight", c.minimum);
        EXPECT_EQ(fInstance->getWidth(), c.result);
        // The height follows the same rule from half the width. In the second row 400 + 300 = 700
        // stays below the minimum of 1000, so here the minimum wins although the width took the
        // sum.
        EXPECT_EQ(fInstance->getHeight(), c.bigDebug >= 1 ? std::max(static_cast<int32_t>(c.minimum),
                                                                     static_cast<int32_t>(c.width / 2) + static_cast<int32_t>(c.extra))
                                                          : static_cast<int32_t>(c.width / 2));
    }
    setFloat("MarzelZoom", 1.5f);
    EXPECT_EQ(fInstance->getZoom(), 1.5f);
    EXPECT_EQ(fInstance->getIdleRate(), 60.0f);
}

TEST_F(InstanceAudio, HasEditorFollowsItsObject) {
    boot();
    EXPECT_TRUE(fInstance->hasEditor());
    setFloat("HasEditor", 0.0f);
    EXPECT_FALSE(fInstance->hasEditor());
    setFloat("HasEditor", 1.0f);
    EXPECT_TRUE(fInstance->hasEditor());
}

TEST_F(InstanceAudio, EditorDrawsTheProductSizeWhileOpen) {
    boot();
    setFloat("PlugWidth", 40.0f);
    setFloat("PlugHeight", 30.0f);
    // The caller owns the returned editor; destroying it is what closes the window further down.
    std::unique_ptr<PlugWrap::iGUI> editor(fInstance->createEditor(nullptr));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(floatOf("GuiWindowIsOpen"), 1.0f);
    editor->sizeChangeRealized(40, 30);  // as the host adapter does before its first paint
    std::vector<PlugWrap::cPixelDataRect> rects;
    // Starts as true so that the false expected below proves that draw wrote it.
    bool doubleResolution = true;
    editor->draw(0, 0, 40, 30, rects, 1.0f, doubleResolution);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_FALSE(doubleResolution);
    EXPECT_EQ(rects[0].fWidth, 40);
    EXPECT_EQ(rects[0].fHeight, 30);
    EXPECT_EQ(rects[0].fRowBytes, 40 * 4);
    uint32_t first = 0;
    // Copies the first four bytes into an integer, which avoids any alignment assumption about the
    // pixel pointer; the top byte is alpha.
    std::memcpy(&first, rects[0].fPixels, 4);
    EXPECT_EQ(first >> 24, 0xFFu);  // opaque
    editor.reset();
    EXPECT_EQ(floatOf("GuiWindowIsOpen"), 0.0f);
}

TEST_F(InstanceAudio, HistoryGetsAnEntryEvery33MeasuredBlocks) {
    boot();
    fInstance->prepare(2, 2, 48000.0f, 64);
    setFloat("MeasurePerformance", 1.0f);
    std::vector<float> left(64), right(64);
    float* channels[] = {left.data(), right.data()};
    std::vector<int> advances;
    float position = floatOf("MeasuredProcessTimeHistory");
    // 120 blocks are enough for three entries at a spacing of 33 and end before a fourth would
    // fall due at block 134.
    for (int block = 1; block <= 120; ++block) {
        fInstance->process(64, channels, 2, 2, 0, nullptr);
        if (floatOf("MeasuredProcessTimeHistory") != position) {
            position = floatOf("MeasuredProcessTimeHistory");
            advances.push_back(block);
        }
    }
    // The switch is seen in the first block; 33 measured blocks later comes the first entry.
    EXPECT_EQ(advances, (std::vector<int>{35, 68, 101}));
    EXPECT_EQ(position, 3.0f);
    setFloat("MeasurePerformance", 0.0f);
    // 40 blocks are more than one interval of 33, so an entry would show up here if measuring had
    // gone on.
    for (int block = 0; block < 40; ++block) fInstance->process(64, channels, 2, 2, 0, nullptr);
    EXPECT_EQ(floatOf("MeasuredProcessTimeHistory"), 3.0f);
}

TEST_F(InstanceAudio, AHookThatThrowsWhileProcessingGivesSilenceAndOneReport) {
    writeApp("GUIBoot.lua", "");
    // The hook runs when a change of Bomb is delivered, not when the script registers it, so the
    // boot succeeds and the error waits for the first block after the set below.
    writeApp("Boot.lua",
             "cpp:create('Bomb', 0)\n"
             "function luaModelChange(id) error('bang') end\n"
             "cpp:onChangeHook('Bomb', 1)\n");
    boot();
    ASSERT_TRUE(fInstance->isBooted());
    fInstance->prepare(2, 2, 48000.0f, 256);
    setFloat("Bomb", 1.0f);
    // Non-zero input makes the zeros expected below prove that the failed block was cleared, not
    // merely left as it was.
    std::vector<float> left(256, 0.25f), right(256, 0.25f);
    float* channels[] = {left.data(), right.data()};
    fInstance->process(256, channels, 2, 2, 0, nullptr);
    EXPECT_EQ(left, std::vector<float>(256, 0.0f));
    EXPECT_EQ(right, std::vector<float>(256, 0.0f));
    EXPECT_TRUE(fAlerts.empty());  // nothing is shown on the audio thread
    fInstance->idle();
    // The second idle shows that the report is handed over once and not repeated.
    fInstance->idle();
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_NE(fAlerts[0].find("cMarzelInstance::process exception: "), std::string::npos);
    EXPECT_NE(fAlerts[0].find("bang"), std::string::npos);
    // The next block is processed normally.
    fInstance->process(256, channels, 2, 2, 0, nullptr);
    // Bomb was not set again, so the hook has nothing to throw on and the alert count stays at
    // one.
    fInstance->idle();
    EXPECT_EQ(fAlerts.size(), 1u);
}

// The audio thread traces only with the audio flag on as well: verbose tracing alone ("do_trace")
// must not put a lock, a write and a flush into every block.
TEST_F(InstanceAudio, VerboseTracingWritesNothingFromTheAudioThreadWithoutTheAudioFlag) {
    useDefaultProduct();  // its scripts: relations and hooks run in every block
    boot();
    ASSERT_TRUE(fInstance->isBooted());
    fInstance->prepare(2, 2, 48000.0f, 256);
    setFloat("do_trace", 1.0f);
    // Setting the object switches the global flag at once; without this check, the empty trace
    // below could simply mean that verbose tracing was off.
    ASSERT_TRUE(gLogUtilsTraceVerbose);
    std::vector<float> left(256, 0.25f), right(256, 0.25f);
    float* channels[] = {left.data(), right.data()};
    // Moves the position on by 0.5 per block and passes true as the last transport argument for
    // block 0 only, so the blocks form one continuous run.
    const auto block = [&](int iBlock) {
        fInstance->updateTransport(120.0f, 4, 4, true, iBlock * 0.5, iBlock == 0);
        fInstance->process(256, channels, 2, 2, 0, nullptr);
    };
    {
        // The inner scope ends this capture before the next one starts with the audio flag added.
        MarzelTest::cTraceCapture capture(true);
        for (int i = 0; i < 100; ++i) block(i);
        // Comparing with an empty list, instead of testing for emptiness, makes a failure print
        // the lines that were written.
        EXPECT_EQ(capture.fLines, std::vector<std::string>{});
    }
    MarzelTest::cTraceCapture capture(true, true);
    block(100);
    EXPECT_TRUE(capture.saw("virtual void cMarzelInstance::process("));  // with both flags it does
    EXPECT_TRUE(capture.saw("sendNotifications"));
}

} // namespace

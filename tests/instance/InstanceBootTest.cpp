// Boot of an instance: model capacity, boot information and the start text, the switch files,
// the installer's user file, the start-up script and its failures, the settle loop's limit,
// the instance's own listeners, and many instances in one process.
#include "ChildProcess.h"
#include "InstanceTestSupport.h"
#include "LuaWithModel.h"
#include "MarzelGUIData.h"
#include "TraceCapture.h"

#include <gmock/gmock.h>

using InstanceTest::cInstanceFixture;

namespace {

class InstanceBoot : public cInstanceFixture {};

constexpr const char* kBootFailed = "cMarzelInstance::doBoot() FAILED! exception: ";

TEST_F(InstanceBoot, ModelCapacityComesFromMaxModelObjectsWhenWholeAndInRange) {
    const struct {
        const char* text;  // nullptr: no file
        int32_t capacity;
    } kCases[] = {{nullptr, 10000}, {"5000", 5000},       {"5000\n", 10000}, {"many", 10000},
                  {"-5", 10000},    {"99999999999", 10000}, {"0", 10000},    {"1000000", 1000000}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        std::filesystem::remove(app() / "MaxModelObjects.txt");
        if (c.text) writeApp("MaxModelObjects.txt", c.text);
        boot();
        ASSERT_TRUE(fInstance->isBooted());
        EXPECT_EQ(store()->getMaxObjectCount(), c.capacity);
    }
}

TEST_F(InstanceBoot, BootInformationNeverOverwritesTheTableButTheStartTextListsTheComputedValue) {
    writeApp("Params.csv", "SymbolName,Default,Type\nPluginName,Custom,string\n");
    MarzelTest::cTraceCapture capture(false);
    boot();
    std::string all;
    for (const auto& line : capture.fLines) all += line;
    EXPECT_EQ(textOf("PluginName"), "Custom");
    EXPECT_NE(all.find("\r\nMarzel Boot\r\nInstanceId: "), std::string::npos);
    EXPECT_NE(all.find("PluginName: Halverd\r\n"), std::string::npos);
    EXPECT_NE(all.find("RELEASE_BUILD: 1\r\n"), std::string::npos);
    EXPECT_EQ(all.find("Platform: "), std::string::npos);  // not one of the listed items
}

TEST_F(InstanceBoot, BootInformationObjects) {
    boot();
    const std::string uuid = textOf("StateInstanceUUID");
    EXPECT_THAT(uuid, testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(textOf("SessionUUID"), uuid);
    EXPECT_EQ(textOf("StateInstanceUUID.Default"), uuid);
    const struct {
        const char* name;
        const char* text;
    } kTexts[] = {{"Platform", "linux"},         {"MarzelJuceVersion", "7.0.5"}, {"PluginName", "Halverd"},
                  {"ProductId", "KQKQ0008"},      {"BinaryISA", "x64"},           {"BinaryType", "VST"},
                  {"HostDescription", "Test Host"}, {"Version", ""},             {"StateProductName", "Halverd"}};
    for (const auto& c : kTexts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textOf(c.name), c.text);
    }
    EXPECT_THAT(textOf("BinBuildDate"), testing::MatchesRegex("[0-9]{6}"));
    EXPECT_EQ(floatOf("RELEASE_BUILD"), 1.0f);
    EXPECT_EQ(floatOf("Standalone"), 0.0f);
    EXPECT_GE(floatOf("CPUCores"), 1.0f);
    EXPECT_EQ(floatOf("UserId"), -1.0f);
    EXPECT_EQ(textOf("UserForumNameCached"), "");
    // The saved state lists the instance's UUID and the product's name.
    const std::vector<int32_t> state = Model::readIntArray(store(), idOf("Set_State"));
    EXPECT_NE(std::find(state.begin(), state.end(), idOf("StateInstanceUUID")), state.end());
    EXPECT_NE(std::find(state.begin(), state.end(), idOf("StateProductName")), state.end());
}

TEST_F(InstanceBoot, TwoInstancesHaveTwoUUIDs) {
    boot();
    const std::string first = textOf("StateInstanceUUID");
    boot();
    EXPECT_NE(textOf("StateInstanceUUID"), first);
}

TEST_F(InstanceBoot, UserFileOfTheInstallerGivesUserIdAndName) {
    const struct {
        const char* text;
        float id;
        const char* name;
    } kCases[] = {{"123,name\r\n", 123.0f, "name"}, {"77", 77.0f, ""}, {"\"9\",\"Jo, Smith\"\n", 9.0f, "Jo, Smith"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        MarzelTest::writeTextFile(installerUser() / "user.csv", c.text);
        boot();
        EXPECT_EQ(floatOf("UserId"), c.id);
        EXPECT_EQ(textOf("UserForumNameCached"), c.name);
    }
}

TEST_F(InstanceBoot, BigDebugFileSwitchesTheTraceRing) {
    const struct {
        const char* text;
        float value;
    } kCases[] = {{"1", 1.0f}, {"10", 1.0f}, {"01", 0.0f}, {"", 0.0f}, {"x1", 0.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        writeUser("Settings/big_debug.txt", c.text);
        boot();
        EXPECT_EQ(floatOf("big_debug"), c.value);
        const uint32_t before = TraceTextRing::getCounter();
        Tavik::trace("ring probe");
        EXPECT_EQ(TraceTextRing::getCounter() != before, c.value == 1.0f);
        Tavik::setTraceHook(nullptr, nullptr);
    }
    EXPECT_EQ(textOf("traceText1"), "traceText1");  // until an editor tick fills it
    EXPECT_EQ(textOf("traceText9"), "traceText9");
}

TEST_F(InstanceBoot, TraceMonitorFileSwitchesTheMonitorWithoutBeingRewritten) {
    writeUser("Settings/model_trace_monitor.txt", "*");
    const auto file = user() / "Settings/model_trace_monitor.txt";
    const auto written = std::filesystem::last_write_time(file);
    boot();
    EXPECT_EQ(textOf("model_trace_monitor"), "*");
    EXPECT_TRUE(store()->isTraceMonitorActive(idOf("SampleRate")));
    EXPECT_EQ(std::filesystem::last_write_time(file), written);
    // A change from a script or the editor applies and is kept for the next boot.
    setText("model_trace_monitor", "SampleRate|TimeStamp");
    EXPECT_TRUE(store()->isTraceMonitorActive(idOf("TimeStamp")));
    EXPECT_FALSE(store()->isTraceMonitorActive(idOf("PluginName")));
    EXPECT_EQ(MarzelTest::readTextFile(file), "SampleRate|TimeStamp");
    setText("model_trace_monitor", "");
    EXPECT_FALSE(store()->isTraceMonitorActive(idOf("TimeStamp")));
}

TEST_F(InstanceBoot, DoTraceFileAndRebootObject) {
    writeUser("Settings/do_trace.txt", "");
    boot();
    EXPECT_TRUE(gLogUtilsTraceVerbose);
    EXPECT_EQ(floatOf("do_trace"), 1.0f);
    setFloat("do_trace", 0.0f);
    EXPECT_FALSE(gLogUtilsTraceVerbose);
    setFloat("reboot", 2.0f);
    EXPECT_EQ(fHost.fReboots, std::vector<int32_t>{2});
    EXPECT_EQ(floatOf("reboot"), 0.0f);
}

// The first boot of a process reads the general error texts for the audio thread's reports:
// without a call stack (a fresh process, so this boot is the first).
TEST_F(InstanceBoot, ASuccessfulBootWritesNoStack) {
    MarzelTest::runInChildProcess([&] {
        MarzelTest::cTraceCapture capture(false);
        boot();
        EXPECT_TRUE(fInstance->isBooted());
        EXPECT_FALSE(capture.saw("traceStack"));
    });
}

// A plug-in in a host goes on without a log when its logs folder cannot be made (a file where
// ~/.local/state belongs): the boot succeeds and names no log file.
TEST_F(InstanceBoot, BootsWithoutALogWhenTheLogsFolderCannotBeMade) {
    std::filesystem::remove_all(fUser / "state");
    MarzelTest::writeTextFile(fUser / "state", "in the way");
    boot();
    ASSERT_TRUE(fInstance->isBooted());
    EXPECT_EQ(textOf("CurrentLogFile"), "");
}

// Without any product file the boot still succeeds, empty; the instance says so and where it
// looked, so that a tool can refuse to run it.
TEST_F(InstanceBoot, TellsWhetherItFoundItsProductAndWhereItLooked) {
    boot();
    ASSERT_TRUE(fInstance->isBooted());
    EXPECT_FALSE(fInstance->hasProduct());
    EXPECT_EQ(fInstance->getProductFolder(), app().string() + "/");
    EXPECT_EQ(fInstance->getParamCount(), 0);
    for (const char* name : {"Params.csv", "Boot.lua", "AudioBoot.lua", "GUIBoot.lua"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(app());
        writeApp(name, "");
        boot();
        EXPECT_TRUE(fInstance->hasProduct());
    }
    useDefaultProduct();
    boot();
    EXPECT_TRUE(fInstance->hasProduct());
    EXPECT_EQ(fInstance->getProductFolder(), std::string(MARZEL_PRODUCT_BINARY_DIR) + "/installData/installData_app/");
}

TEST_F(InstanceBoot, BootScriptRunsWithTheInstanceAsItsProcedureHandler) {
    writeApp("Boot.lua", "cpp:create('FromBoot', 4) cpp:proc('testme', 1, 'x') cpp:proc('OnVolumeChange', 2)");
    writeApp("GUIBoot.lua", "");
    boot();
    ASSERT_TRUE(fInstance->isBooted());
    EXPECT_EQ(floatOf("FromBoot"), 4.0f);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(InstanceBoot, FailingBootScriptIsAlertedAndTheInstanceStaysUsable) {
    writeApp("Boot.lua", "cpp:create('BeforeError', 1)\nerror('boot broke')\n");
    boot();
    EXPECT_FALSE(fInstance->isBooted());
    ASSERT_EQ(countAlerts(kBootFailed), 1);
    EXPECT_EQ(countAlerts("boot broke"), 1);
    EXPECT_EQ(floatOf("BeforeError"), 1.0f);
    // No engine and no editor owner: silence, no editor, and every other call is harmless.
    EXPECT_FALSE(fInstance->hasEditor());
    EXPECT_EQ(fInstance->createEditor(nullptr), nullptr);
    EXPECT_EQ(fInstance->getBlockFactory(), nullptr);
    fInstance->prepare(2, 2, 48000.0f, 512);
    fInstance->updateTransport(120.0f, 4, 4, true, 0.0, false);
    std::vector<float> left(100, 0.5f), right(100, -0.5f);
    float* channels[] = {left.data(), right.data()};
    fInstance->process(100, channels, 2, 2, 0, nullptr);
    EXPECT_EQ(left, std::vector<float>(100, 0.0f));
    EXPECT_EQ(right, std::vector<float>(100, 0.0f));
    fInstance->stopTransport();
    fInstance->idle();
    EXPECT_EQ(fInstance->getLatencySamples(48000.0f), 64);
}

TEST_F(InstanceBoot, SettleLoopStopsAfterItsLimit) {
    // A hook that changes its own object at every delivery never lets the queues go quiet.
    writeApp("Boot.lua",
             "cpp:create('Spin', 0)\n"
             "function luaModelChange(id) cpp:set('Spin', cpp:get('Spin') + 1) end\n"
             "cpp:onChangeHook('Spin', 1)\n"
             "cpp:set('Spin', 1)\n");
    boot();
    ASSERT_TRUE(fInstance->isBooted());
    EXPECT_EQ(countAlerts("cMarzelInstance::doBoot() settle loop did not end"), 1);
    EXPECT_GE(floatOf("Spin"), static_cast<float>(kMaxSettlePasses));
    EXPECT_LE(floatOf("Spin"), static_cast<float>(kMaxSettlePasses) + 2.0f);
}

TEST_F(InstanceBoot, ManyInstancesComeAndGoWithoutLeftovers) {
    writeApp("Boot.lua", "cpp:create('X', 1)");
    writeApp("GUIBoot.lua", "");
    boot();
    fInstance.reset();
    const int32_t stores = Model::pStore(ModelStore_createInstance(10))->getStoreCount();
    const int32_t states = cLuaWithModelConnection::liveCount();
    for (int i = 0; i < 50; ++i) {
        auto instance = std::make_unique<cMarzelInstance>(&fHost);
        ASSERT_TRUE(instance->isBooted());
    }
    EXPECT_EQ(Model::pStore(ModelStore_createInstance(10))->getStoreCount(), stores);
    EXPECT_EQ(cLuaWithModelConnection::liveCount(), states);
    EXPECT_TRUE(fAlerts.empty());
}

} // namespace

// The reboot proxy: forwarding, its host face, the reboot styles with the kept prepare
// arguments and the state carried over, the editor the host keeps across reboots, when a
// replaced instance is released, and a reboot that fails.
#include "FakeHostWindow.h"
#include "HostCallLog.h"
#include "PlugWrapRebootProxy.h"
#include "TraceCapture.h"

#include <functional>
#include <stdexcept>
#include <utility>

using InstanceTest::cLoggingHost;
using InstanceTest::cInstanceFixture;

namespace {

using cWindow = MarzelTest::cFakeHostWindow;  // the editor window as the host gives it

// A host whose wrapper-type answer, which an instance asks for while it boots, can fail (the
// boot of a new instance then fails) or run a step of the test once, in the middle of a boot.
class cScriptedHost final : public PlugWrap::iHost {
public:
    bool beginEditParam(int32_t) override { return true; }
    void setEditParam(int32_t, float) override {}
    void endEditParam(int32_t) override {}
    std::string getWrapperType() override {
        if (fFail) throw std::runtime_error("host went away");
        if (fDuringBoot) std::exchange(fDuringBoot, nullptr)();
        return "VST";
    }
    std::string getDescription() override { return ""; }
    std::string getCommandLine() override { return ""; }
    void reboot(PlugWrap::eRebootStyle) override {}
    PlugWrap::iHost* getInnerHost() override { return this; }
    bool fFail = false;
    std::function<void()> fDuringBoot;
};

class RebootProxy : public cInstanceFixture {
protected:
    RebootProxy() {
        writeApp("Params.csv", "SymbolName,Default,Type,HostTextStyle,Set_HostExposed,Set_State\n"
                               "Gain,0.5,float,%,1,1\nLevel,1,float,,,1\nPlugWidth,300,float,,,\nPlugHeight,200,float,,,\n");
    }
    ~RebootProxy() override { fProxy.reset(); }

    cPlugWrapRebootProxy& create(PlugWrap::iHost* iHost) {
        fProxy.reset();
        resetFileScanCache();
        flushMarzelGlobals();
        fProxy = std::make_unique<cPlugWrapRebootProxy>(iHost);
        return *fProxy;
    }
    cMarzelInstance& current() { return *dynamic_cast<cMarzelInstance*>(fProxy->getCurrentInstance()); }
    const Model::pStore& currentStore() { return current().getStore(); }
    float currentFloat(const char* iName) { return currentStore()->getFloat(currentStore()->nameToId(iName)); }
    void setCurrent(const char* iName, float iValue) { currentStore()->setFloat(currentStore()->nameToId(iName), iValue); }
    void processOneBlock() {
        float left[64] = {}, right[64] = {};
        float* channels[] = {left, right};
        fProxy->process(64, channels, 2, 2, 0, nullptr);
    }

    cLoggingHost fLog;
    std::unique_ptr<cPlugWrapRebootProxy> fProxy;
};

TEST_F(RebootProxy, ForwardsToTheInstanceAndToTheHost) {
    create(&fLog);
    EXPECT_EQ(fProxy->getParamCount(), 1);
    EXPECT_STREQ(fProxy->getParamName(0), "Gain");
    fProxy->setParam(0, 0.25f);
    EXPECT_EQ(fProxy->getParam(0), 0.25f);
    EXPECT_EQ(fProxy->getParamAsText(0, 0.25f), "25%");
    EXPECT_EQ(fProxy->getWidth(), 300);
    EXPECT_EQ(fProxy->getName(), "Halverd");
    EXPECT_EQ(fProxy->getWrapperType(), "VST");
    EXPECT_EQ(fProxy->getDescription(), "Logging Host");
    EXPECT_EQ(fProxy->getCommandLine(), "--logging");
    EXPECT_EQ(fProxy->getInnerHost(), &fLog);
    EXPECT_EQ(current().getPlugWrapHost(), &fLog);  // the instance reaches the adapter's host
    EXPECT_TRUE(fProxy->beginEditParam(3));
    fProxy->setEditParam(3, 0.5f);
    fProxy->endEditParam(3);
    EXPECT_EQ(fLog.take(), (std::vector<std::string>{"begin 3", "set 3 0.5", "end 3"}));
    PlugWrap::tStateMap state;
    fProxy->getState(state);
    EXPECT_EQ(state.at("Gain"), "0.25");

    PlugWrap::iPlug* plug = plugWrap_createInstance(nullptr);
    EXPECT_NE(dynamic_cast<cPlugWrapRebootProxy*>(plug), nullptr);
    delete plug;
}

TEST_F(RebootProxy, WithoutHost) {
    create(nullptr);
    EXPECT_EQ(fProxy->getWrapperType(), "cPlugWrapRebootProxy");
    EXPECT_EQ(fProxy->getInnerHost(), nullptr);
    EXPECT_FALSE(fProxy->beginEditParam(0));
    EXPECT_EQ(fProxy->getDescription(), "");
    std::string binaryType;
    currentStore()->getString(currentStore()->nameToId("BinaryType"), binaryType);
    EXPECT_EQ(binaryType, "cPlugWrapRebootProxy");
}

TEST_F(RebootProxy, StylesDecideStateAndGlobals) {
    const struct {
        int32_t style;
        bool newInstance;
        bool keepsState;
        bool freshGlobals;
    } kCases[] = {{1, true, false, false}, {2, false, true, false}, {3, true, true, false},
                  {4, true, true, true},   {5, true, false, false}, {7, true, true, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.style);
        create(&fLog);
        const auto globals = getMarzelGlobals();
        PlugWrap::iPlug* before = fProxy->getCurrentInstance();
        setCurrent("Level", 7.0f);
        setCurrent("reboot", static_cast<float>(c.style));
        EXPECT_EQ(currentFloat("reboot"), 0.0f);
        EXPECT_EQ(fProxy->getCurrentInstance(), before);  // only recorded so far
        fProxy->idle();
        EXPECT_EQ(fProxy->getCurrentInstance() != before, c.newInstance);
        EXPECT_EQ(fProxy->holdsPrevious(), c.newInstance);
        EXPECT_EQ(currentFloat("Level"), c.keepsState ? 7.0f : 1.0f);
        EXPECT_EQ(getMarzelGlobals() != globals, c.freshGlobals);
    }
}

TEST_F(RebootProxy, NewInstanceIsPreparedOnlyAsTheOldOneWas) {
    create(&fLog);
    setCurrent("reboot", 3.0f);
    fProxy->idle();
    EXPECT_EQ(currentFloat("SampleRate"), 0.0f);  // never prepared
    processOneBlock();
    fProxy->idle();
    fProxy->prepare(1, 2, 48000.0f, 512);
    setCurrent("reboot", 1.0f);
    fProxy->idle();
    EXPECT_EQ(currentFloat("SampleRate"), 48000.0f);
    EXPECT_EQ(currentFloat("NumInChannels"), 1.0f);
    EXPECT_EQ(currentFloat("NumOutChannels"), 2.0f);
}

TEST_F(RebootProxy, OldInstanceIsKeptUntilABlockWasProcessedAndASecondRebootWaitsForIt) {
    create(&fLog);
    PlugWrap::iPlug* first = fProxy->getCurrentInstance();
    setCurrent("reboot", 3.0f);
    fProxy->idle();
    PlugWrap::iPlug* second = fProxy->getCurrentInstance();
    EXPECT_NE(second, first);
    fProxy->idle();
    EXPECT_TRUE(fProxy->holdsPrevious());  // no block yet

    setCurrent("reboot", 3.0f);  // two reboots within one host block
    fProxy->idle();
    fProxy->idle();
    EXPECT_EQ(fProxy->getCurrentInstance(), second);  // waits while the first old one is held
    EXPECT_TRUE(fProxy->holdsPrevious());

    processOneBlock();
    fProxy->idle();  // releases the first, then runs the waiting reboot
    EXPECT_NE(fProxy->getCurrentInstance(), second);
    EXPECT_TRUE(fProxy->holdsPrevious());
    processOneBlock();
    fProxy->idle();
    EXPECT_FALSE(fProxy->holdsPrevious());
}

TEST_F(RebootProxy, HostKeepsItsEditorAcrossReboots) {
    create(&fLog);
    cWindow window;
    std::unique_ptr<PlugWrap::iGUI> editor(fProxy->createEditor(&window));
    auto* guiProxy = dynamic_cast<cGUIProxy*>(editor.get());
    ASSERT_NE(guiProxy, nullptr);
    const PlugWrap::iGUI* firstInner = guiProxy->getInner().get();
    ASSERT_NE(firstInner, nullptr);
    EXPECT_EQ(currentFloat("GuiWindowIsOpen"), 1.0f);

    PlugWrap::iPlug* instance = fProxy->getCurrentInstance();
    setCurrent("Level", 5.0f);
    setCurrent("reboot", 2.0f);  // the editor only
    fProxy->idle();
    EXPECT_EQ(fProxy->getCurrentInstance(), instance);
    const PlugWrap::iGUI* secondInner = guiProxy->getInner().get();
    EXPECT_NE(secondInner, firstInner);
    EXPECT_EQ(currentFloat("Level"), 5.0f);
    EXPECT_EQ(window.fInvalidated, (std::vector<cWindow::tRect>{{0, 0, 300, 200}}));
    EXPECT_TRUE(fProxy->holdsPrevious());  // the old editor, until a block went by
    processOneBlock();
    fProxy->idle();
    EXPECT_FALSE(fProxy->holdsPrevious());

    setCurrent("reboot", 3.0f);
    fProxy->idle();
    EXPECT_NE(fProxy->getCurrentInstance(), instance);
    EXPECT_NE(guiProxy->getInner().get(), secondInner);
    EXPECT_EQ(currentFloat("GuiWindowIsOpen"), 1.0f);  // the new instance's own editor
    EXPECT_EQ(window.fInvalidated.size(), 2u);
    std::vector<PlugWrap::cPixelDataRect> rects;
    bool doubled = true;
    editor->draw(0, 0, 300, 200, rects, 1.0f, doubled);
    EXPECT_EQ(rects.size(), 1u);

    editor.reset();  // the host closes its editor: later reboots leave editors alone
    setCurrent("reboot", 2.0f);
    processOneBlock();
    fProxy->idle();
    EXPECT_EQ(window.fInvalidated.size(), 2u);
}

TEST_F(RebootProxy, EditorOutlivingTheProxyGoesBlank) {
    create(&fLog);
    cWindow window;
    std::unique_ptr<PlugWrap::iGUI> editor(fProxy->createEditor(&window));
    fProxy.reset();
    EXPECT_EQ(dynamic_cast<cGUIProxy*>(editor.get())->getInner(), nullptr);
    std::vector<PlugWrap::cPixelDataRect> rects;
    bool doubled = false;
    editor->draw(0, 0, 10, 10, rects, 1.0f, doubled);
    EXPECT_TRUE(rects.empty());
    editor.reset();  // no call back into the gone proxy
}

TEST_F(RebootProxy, FailedRebootKeepsTheOldInstance) {
    cScriptedHost host;
    create(&host);
    PlugWrap::iPlug* instance = fProxy->getCurrentInstance();
    setCurrent("Level", 6.0f);
    MarzelTest::cTraceCapture capture(false);
    host.fFail = true;  // the new instance's boot stops early; applying the state then fails
    setCurrent("reboot", 3.0f);
    fProxy->idle();
    host.fFail = false;
    EXPECT_EQ(fProxy->getCurrentInstance(), instance);
    EXPECT_FALSE(fProxy->holdsPrevious());
    EXPECT_EQ(currentFloat("Level"), 6.0f);
    EXPECT_TRUE(capture.saw("cPlugWrapRebootProxy::doReboot() failed, the instance stays: No such model param: "
                            "StateProductName"));
    EXPECT_EQ(countAlerts("host went away"), 1);  // the half-built instance's boot said so
    // The request is not repeated; a new one works.
    fProxy->idle();
    EXPECT_EQ(fProxy->getCurrentInstance(), instance);
    setCurrent("reboot", 3.0f);
    fProxy->idle();
    EXPECT_NE(fProxy->getCurrentInstance(), instance);
    EXPECT_EQ(currentFloat("Level"), 6.0f);
}

// A restore or automation from the host while the new instance boots went to the old one, which
// is then dropped: it must reach the new one, whatever the style carries over, and the later of
// a restore and a parameter write wins.
TEST_F(RebootProxy, HostWritesDuringARebootReachTheNewInstance) {
    const struct {
        int32_t style;
        bool writeBeforeRestore;
        float gain;
    } kCases[] = {{3, false, 0.9f}, {1, false, 0.9f}, {3, true, 0.4f}, {1, true, 0.4f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.style) + (c.writeBeforeRestore ? " write, restore" : " restore, write"));
        cScriptedHost host;
        create(&host);
        PlugWrap::tStateMap restore;
        fProxy->getState(restore);
        restore["Gain"] = "0.4";
        restore["Level"] = "0.25";
        host.fDuringBoot = [&] {
            if (c.writeBeforeRestore) fProxy->setParam(0, 0.9f);
            fProxy->setState(restore);
            if (!c.writeBeforeRestore) fProxy->setParam(0, 0.9f);
        };
        PlugWrap::iPlug* before = fProxy->getCurrentInstance();
        setCurrent("reboot", static_cast<float>(c.style));
        fProxy->idle();
        ASSERT_NE(fProxy->getCurrentInstance(), before);
        EXPECT_FALSE(host.fDuringBoot);  // it ran during the new instance's boot
        EXPECT_EQ(currentFloat("Gain"), c.gain);
        EXPECT_EQ(currentFloat("Level"), 0.25f);
    }
}

// The text must still be readable after the instance it came from is released.
TEST_F(RebootProxy, ParamNameIsACopyThatOutlivesItsInstance) {
    create(&fLog);
    const char* name = fProxy->getParamName(0);
    EXPECT_NE(name, current().getParamName(0));
    setCurrent("reboot", 1.0f);
    fProxy->idle();
    processOneBlock();
    fProxy->idle();
    ASSERT_FALSE(fProxy->holdsPrevious());
    EXPECT_STREQ(name, "Gain");
}

} // namespace

// The editor owner and its proxies: every opened editor gets a fresh proxy of the one window;
// deleting a proxy closes the window; the window keeps its state across opens and closes and
// outlives the owner while a proxy holds it.
#include "WindowTestSupport.h"

using namespace WindowTest;

namespace {

constexpr const char* kCountingBoot =
    "cpp:create('Opens', 0) cpp:create('Closes', 0) cpp:create('PlugWidth', 20) cpp:create('PlugHeight', 10)\n"
    "GUIPrimitivesN = 0 GUIPrimitives = {}\n"
    "function openWindow() cpp:set('Opens', cpp:get('Opens') + 1) end\n"
    "function closeWindow() cpp:set('Closes', cpp:get('Closes') + 1) end\n";

class cRecordingCallbacks final : public iGUIProxyCallbacks {
public:
    void guiDeleted() override { ++fDeleted; }
    int fDeleted = 0;
};

class EditorOwner : public cEditorFixture {
protected:
    cGGUI& makeOwner() {
        fStore = newStore();
        fHandleA = fStore->connectObserver(fNoObserver, false);
        fHandleB = fStore->connectObserver(fNoObserver, false);
        fOwner.reset(GUI_createInstance());
        fOwner->init(fStore, fHandleA, fHandleB, std::make_shared<Block::cDriveManager>(), &fInstance);
        return *fOwner;
    }
    // The pixels an editor shows for the whole product.
    static const uint8_t* drawn(PlugWrap::iGUI& iEditor) {
        std::vector<PlugWrap::cPixelDataRect> rects;
        bool doubleResolution = true;
        iEditor.sizeChangeRealized(20, 10);  // as the host adapter does before it paints
        iEditor.draw(0, 0, 20, 10, rects, 1.0f, doubleResolution);
        return rects.size() == 1 ? rects[0].fPixels : nullptr;
    }

    std::unique_ptr<cGGUI> fOwner;
};

TEST_F(EditorOwner, TwoProxiesForwardToOneWindowAndDeletingEitherClosesIt) {
    writeApp("GUIBoot.lua", kCountingBoot);
    cGGUI& owner = makeOwner();
    std::unique_ptr<PlugWrap::iGUI> first(owner.openWindow(nullptr, nullptr));
    EXPECT_EQ(owner.getCurrentProxy(), first.get());
    std::unique_ptr<PlugWrap::iGUI> second(owner.openWindow(nullptr, nullptr));
    EXPECT_EQ(owner.getCurrentProxy(), second.get());
    EXPECT_EQ(floatOf("Opens"), 2.0f);
    EXPECT_EQ(floatOf("GuiWindowIsOpen"), 1.0f);
    ASSERT_NE(drawn(*first), nullptr);
    EXPECT_EQ(drawn(*first), drawn(*second));  // one window image behind both

    first.reset();
    EXPECT_EQ(floatOf("Closes"), 1.0f);
    EXPECT_EQ(owner.getCurrentProxy(), nullptr);
    EXPECT_EQ(floatOf("GuiWindowIsOpen"), 0.0f);
    EXPECT_NE(drawn(*second), nullptr);  // the window lives on
    second.reset();
    EXPECT_EQ(floatOf("Closes"), 2.0f);
    EXPECT_TRUE(fAlerts.empty());
}

// The reboot proxy wraps the instance's proxy in one of its own.
TEST_F(EditorOwner, AnOuterProxyForwardsToTheInnerOneAndDeletesIt) {
    writeApp("GUIBoot.lua", kCountingBoot);
    cGGUI& owner = makeOwner();
    cRecordingCallbacks outerOwner;
    std::shared_ptr<PlugWrap::iGUI> inner(owner.openWindow(nullptr, nullptr));
    auto outer = std::make_unique<cGUIProxy>(&outerOwner, inner);
    const uint8_t* pixels = drawn(*inner);
    inner.reset();  // the outer proxy holds it now
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(drawn(*outer), pixels);
    EXPECT_EQ(floatOf("Closes"), 0.0f);
    outer.reset();
    EXPECT_EQ(outerOwner.fDeleted, 1);
    EXPECT_EQ(floatOf("Closes"), 1.0f);  // the inner proxy went with it
    EXPECT_EQ(owner.getCurrentProxy(), nullptr);
}

TEST_F(EditorOwner, ClosingAndReopeningKeepsObjectsGlobalsAndImagesAndObjectChangedDoesNothing) {
    writePng("knob.png", 4, 4);
    writeApp("GUIBoot.lua", std::string(kCountingBoot) +
                                "knob = cppProc.loadBitmap('app', 'knob.png', true)\n"
                                "cpp:create('Kept', 7)\n");
    cGGUI& owner = makeOwner();
    cLuaGGUIWindow& window = *owner.getWindow();
    const int32_t keptId = fStore->nameToId("Kept");
    const size_t images = window.getImageCount();
    const int32_t background = window.getBackgroundId();
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<PlugWrap::iGUI>(owner.openWindow(nullptr, nullptr)).reset();
        for (int32_t id : {-1, 0, keptId, 100000})
            for (int32_t userId : {0, 1, 2, 3}) owner.objectChanged(id, userId);
    }
    EXPECT_EQ(owner.getWindow(), &window);
    EXPECT_EQ(floatOf("Opens"), 2.0f);
    EXPECT_EQ(floatOf("Closes"), 2.0f);
    EXPECT_EQ(fStore->nameToId("Kept"), keptId);
    EXPECT_EQ(floatOf("Kept"), 7.0f);
    EXPECT_EQ(run(window, "return knob").at(0).asNumber(), 0.0);
    EXPECT_EQ(window.getImageCount(), images);
    EXPECT_EQ(window.getBackgroundId(), background);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorOwner, AProxyKeptAfterTheOwnerHoldsTheWindowAndReachesNoOwner) {
    writeApp("GUIBoot.lua", std::string(kCountingBoot) + "function closeApp() cpp:create('AppClosed', 1) end\n");
    cGGUI& owner = makeOwner();
    std::unique_ptr<PlugWrap::iGUI> proxy(owner.openWindow(nullptr, nullptr));
    fOwner.reset();
    EXPECT_LT(fStore->nameToId("AppClosed"), 0);  // the window is still alive
    EXPECT_NE(drawn(*proxy), nullptr);
    proxy.reset();  // the last holder: closeApp runs, and no owner is told
    EXPECT_EQ(floatOf("AppClosed"), 1.0f);
    EXPECT_EQ(floatOf("Closes"), 0.0f);
}

} // namespace

// The editor owner and its window in their least form: start-up scripts, the block-graph
// procedures with their hand-over record, the flush and idle tick, and a one-colour editor.
#include "MarzelGUI.h"

#include "BlockContainer.h"
#include "BlockFactory.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelGUIData.h"
#include "MarzelGlobals.h"
#include "MarzelInstance.h"

#include "AudioRootRegistry.h"
#include "MarzelAudioUtils.h"
#include "MarzelVisTree.h"

#include <lua5.1/lua.hpp>

#include <cstring>
#include <stdexcept>
#include <string>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

constexpr const char* kGUIBoot = "GUIBoot.lua";
constexpr const char* kProcCaught = "cLuaGGUIWindow proc  caught exception: ";
constexpr const char *kProcCaughtUnknown = "cLuaGGUIWindow proc  caught unknown exception: ";
constexpr const char* kNoRootObjects = "swapAudioRoot() no AudioRootPtr or AudioRootPtrCount";
constexpr const char* kLaterExecuteFailed = "laterExecute failed: ";
constexpr int32_t kRootAcknowledged = 1;
constexpr uint32_t kEditorColour = 0xFF20262Eu;  // opaque ARGB

bool hasZeroByte(uint64_t iToken) {
    for (int i = 0; i < 8; ++i)
        if (((iToken >> (8 * i)) & 0xFFu) == 0) return true;
    return false;
}

void setFloatObject(const Model::pStore& iStore, const char* iName, float iValue) {
    iStore->setFloat(Model::getOrCreate(iStore, iName, iValue, false), iValue);
}

// The default observer of a root's own handles: blocks always name their own observer.
class cNoObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// The editor handed to the host: the product's size filled with one colour.
class cPlainEditor final : public PlugWrap::iGUI {
public:
    explicit cPlainEditor(Model::pStore iStore) : fStore(std::move(iStore)) {
        setFloatObject(fStore, "GuiWindowIsOpen", 1.0f);
    }
    ~cPlainEditor() override { setFloatObject(fStore, "GuiWindowIsOpen", 0.0f); }

    void mouseMove(float, float) override {}
    void mouseDown(float, float, PlugWrap::eButton) override {}
    void mouseUp(float, float, PlugWrap::eButton) override {}
    void mouseWheelMove(float, float, float, float, bool) override {}
    bool keyPressed(const PlugWrap::cKeyPress&) override { return false; }
    void draw(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight, std::vector<PlugWrap::cPixelDataRect>& oRects,
              float, bool& oDoubleResolution) override {
        oDoubleResolution = false;
        const int32_t width = sizeOf("PlugWidth");
        const int32_t height = sizeOf("PlugHeight");
        const int32_t left = std::max(iX, 0), top = std::max(iY, 0);
        const int32_t right = std::min(iX + std::max(iWidth, 0), width);
        const int32_t bottom = std::min(iY + std::max(iHeight, 0), height);
        if (right <= left || bottom <= top) return;
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        if (fPixels.size() != pixels) fPixels.assign(pixels, kEditorColour);
        PlugWrap::cPixelDataRect rect;
        rect.fX = left;
        rect.fY = top;
        rect.fWidth = right - left;
        rect.fHeight = bottom - top;
        rect.fRowBytes = width * 4;
        rect.fPixels = reinterpret_cast<const uint8_t*>(fPixels.data() + static_cast<size_t>(top) * width + left);
        oRects.push_back(rect);
    }
    void filesDropped(float, float, const std::vector<std::wstring>&) override {}
    void textEditorTextChanged(const std::wstring&, bool) override {}
    void sizeChangeRealized(int32_t, int32_t) override {}

private:
    // A size object truncated and limited to 0 .. 4096 (0 when missing).
    int32_t sizeOf(const char* iName) const {
        const float value = Model::floatOr(fStore, iName, 0.0f);
        if (!(value > 0.0f)) return 0;
        return value > 4096.0f ? 4096 : static_cast<int32_t>(value);
    }

    Model::pStore fStore;
    std::vector<uint32_t> fPixels;
};

} // namespace

//==== the hand-over record ====

// The record keeps what the engine was last seen to adopt in slot (1 - slot index) and, while
// waiting, what was last written in slot (slot index). A slot registers its root with the
// engine's root registry, so "AudioRootPtr" carries the slot's token, never an address; a
// slot that lets its root go withdraws the token.
class cSwapAudioRoot {
public:
    cSwapAudioRoot(int32_t iTargetId, Block::pBlock iRoot) : fPending(std::move(iRoot)), fTargetId(iTargetId) {}

    // Writes the pending root into the target unless the engine already uses it.
    void swap(const Model::pStore& iStore) {
        if (fPending == fSlots[1 - fSlotIndex].root()) {
            fPending.reset();
            return;
        }
        fWaiting = true;
        uint64_t token = fSlots[fSlotIndex].set(fPending);
        // The token travels in a model string, which readers may take as text up to its first
        // zero byte: a token with a zero byte is exchanged for another one.
        while (hasZeroByte(token)) token = fSlots[fSlotIndex].set(fPending);
        fPending.reset();
        const std::string bytes = AudioRootRegistry::toBytes(token);
        iStore->setString(fTargetId, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    // The engine adopted what was written: the root before it is let go, a pending one written.
    void acknowledged(const Model::pStore& iStore) {
        if (!fWaiting) return;
        fWaiting = false;
        updateReflectionTreeModel(fSlots[fSlotIndex].root(), iStore);
        fSlotIndex = 1 - fSlotIndex;
        fSlots[fSlotIndex].clear();
        if (fPending) swap(iStore);
    }

    bool fWaiting = false;
    Block::pBlock fPending;

private:
    int32_t fTargetId;
    AudioRootRegistry::cRootSlot fSlots[2];
    int32_t fSlotIndex = 0;
};

//==== the window ====

cLuaGGUIWindow::cLuaGGUIWindow(const Model::pStore& iStore, const Model::ObserverHandle&,
                               const Model::ObserverHandle&, const Block::pDriveManager& iDriveManager,
                               iMarzelInstance* iInstance, std::shared_ptr<iMarzelGlobals> iGlobals)
    : fStore(iStore),
      fDriveManager(iDriveManager),
      fInstance(iInstance),
      fGlobals(std::move(iGlobals)) {
    fWindowHandle = fStore->connectObserver(*this, false);
    fAudioRoot = newRoot();
    fLua = LuaWithModel_createInstance(fStore, fGlobals, this, fWindowHandle, true);
    setStore(fStore);
    setLua(fLua);
    const std::vector<std::string> luaInit = fGlobals->getLuaFiles();
    std::vector<std::string> scripts(luaInit.begin(), luaInit.end());
    scripts.push_back(kGUIBoot);
    for (const std::string& name : scripts) {
        if (!fGlobals->resourceExists("app", name.c_str(), true)) {
            Tavik::trace("cLuaGGUIWindow: no %s", name.c_str());
            continue;
        }
        std::string text;
        fGlobals->getTextResource("app", name.c_str(), true, text, false);
        text.resize(std::strlen(text.c_str()));
        fLua->doString(text, fGlobals->getFullPath("app", name.c_str(), true));
    }
}

cLuaGGUIWindow::~cLuaGGUIWindow() {
    setLua(nullptr);
    fLua.reset();  // no script runs into the members below any more
    fPendingRootSwaps.clear();
    fWindowHandle.reset();
}

Block::pBlock cLuaGGUIWindow::newRoot() {
    // A pair of handles of the new root's own: nothing flushes them before the engine adopts
    // the root (it flushes the handles of the graph it adopted), and the handles of an older
    // root are flushed no longer once it is replaced.
    static cNoObserver sNoObserver;
    fBlockObserverHandle = fStore->connectObserver(sNoObserver, false);
    fBlockParamHandle = fStore->connectObserver(sNoObserver, false);
    const Block::pBlockFactory factory = fInstance ? fInstance->getBlockFactory() : nullptr;
    // Without an engine no root is ever adopted; the window still builds into a container.
    if (!factory) return createRootBlock(Block::createBlockFactory(), fStore);
    return createRootBlock(factory, fStore);
}

void cLuaGGUIWindow::proc(const std::string& iName, const LuaValueList& iArguments, LuaValueList& oResults) {
    // iArguments[0] is the procedure's name; the script's arguments follow.
    try {
        Block::iConstruct *root = fAudioRoot ? fAudioRoot->getConstructInterface() : nullptr;
        if (iName == "createBlock")
            runCreateBlockProc(iArguments, fInstance ? fInstance->getBlockFactory() : nullptr, root,
                               {.fModel = fStore,
                                .fBlockObserverHandle = fBlockObserverHandle,
                                .fBlockParamHandle = fBlockParamHandle,
                                .fGlobals = fGlobals,
                                .fDriveManager = fDriveManager});
        else if (iName == "connect")
            runConnectProc(iArguments, root);
        else if (iName == "swapAudioRoot")
            swapAudioRoot();
        else
            cLuaWithModelSharedProc::proc(iName, iArguments, oResults);
    } catch (const std::bad_alloc& e) {
        oResults.clear();
        Tavik::alert((Tavik::getGeneralErrorMessage(true) + kProcCaught + iName + "  " + e.what()).c_str());
    } catch (const std::exception& e) {
        oResults.clear();
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kProcCaught + iName + "  " + e.what()).c_str());
    } catch (...) {
        oResults.clear();
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kProcCaughtUnknown + iName).c_str());
    }
}

void cLuaGGUIWindow::swapAudioRoot() {
    const int32_t targetId = fStore->nameToId("AudioRootPtr");
    const int32_t ackId = fStore->nameToId("AudioRootPtrCount");
    // The engine makes both objects; without them nothing could ever acknowledge the root.
    if (targetId < 0 || ackId < 0) MARZEL_THROW(std::runtime_error(kNoRootObjects));
    Block::optimiseBlockSystem(fAudioRoot.get());
    Block::pBlock handed = std::move(fAudioRoot);
    fAudioRoot = newRoot();
    auto found = fPendingRootSwaps.find(ackId);
    if (found == fPendingRootSwaps.end()) {
        fStore->addListener(fWindowHandle, ackId, kRootAcknowledged, nullptr, false);
        found = fPendingRootSwaps.emplace(ackId, std::make_unique<cSwapAudioRoot>(targetId, std::move(handed))).first;
    } else {
        found->second->fPending = std::move(handed);
    }
    if (!found->second->fWaiting) found->second->swap(fStore);
}

void cLuaGGUIWindow::objectChanged(int32_t iId, int32_t iUserId) {
    if (iUserId != kRootAcknowledged) return;
    auto found = fPendingRootSwaps.find(iId);
    if (found != fPendingRootSwaps.end()) found->second->acknowledged(fStore);
}

int32_t cLuaGGUIWindow::laterExecute() {
    lua_State* L = fLua->getLua()->getState();
    lua_getglobal(L, "laterExecute");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    if (lua_pcall(L, 0, 1, 0) != 0) {
        const char* text = lua_tostring(L, -1);
        const std::string message = std::string(kLaterExecuteFailed) + (text ? text : "");
        lua_pop(L, 1);
        MARZEL_THROW(std::runtime_error(message));
    }
    const int32_t taken = lua_isnumber(L, -1) ? static_cast<int32_t>(lua_tonumber(L, -1)) : 0;
    lua_pop(L, 1);
    return taken;
}

int32_t cLuaGGUIWindow::flush() {
    int32_t work = fStore->flushNotificationQueue(fWindowHandle);
    work += fLua->sendNotifications(0.0f, true);
    work += laterExecute();
    return work;
}

void cLuaGGUIWindow::idle() {
    TraceTextRing::copyToModel(fStore, fTraceCounter);
    flush();
}

//==== the editor owner ====

cGGUI* GUI_createInstance() { return new cGGUI(); }

cGGUI::~cGGUI() {
    Tavik::cScopeTrace scope(true);
    scope("virtual cGGUI::~cGGUI()");
    fWindow.reset();
}

void cGGUI::init(const Model::pStore& iStore, const Model::ObserverHandle& iHandleA,
                 const Model::ObserverHandle& iHandleB, const Block::pDriveManager& iDriveManager,
                 iMarzelInstance* iInstance) {
    fStore = iStore;
    fWindow = std::make_unique<cLuaGGUIWindow>(iStore, iHandleA, iHandleB, iDriveManager, iInstance,
                                               getMarzelGlobals());
}

int32_t cGGUI::flush() { return fWindow ? fWindow->flush() : 0; }

void cGGUI::idle() {
    if (!fWindow) return;
    // The tick comes many times a second: a failing script is traced, not shown every time.
    try {
        fWindow->idle();
    } catch (const std::exception& e) {
        Tavik::trace("cGGUI::idle exception: %s", e.what());
    } catch (...) {
        Tavik::trace("cGGUI::idle unknown exception");
    }
}

PlugWrap::iGUI* cGGUI::openWindow(PlugWrap::iHost*, PlugWrap::iHostGUI*) { return new cPlainEditor(fStore); }


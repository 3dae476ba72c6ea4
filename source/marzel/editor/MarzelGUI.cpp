// The editor owner and its window: construction with the window's model objects, default
// fonts and start-up scripts, teardown, the block-graph procedures and the acknowledgements of
// both hand-overs, and the owner.
#include "MarzelGUI.h"

#include "BlockContainer.h"
#include "BlockFactory.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelGUIData.h"
#include "MarzelGUIUtils.h"
#include "MarzelGlobals.h"
#include "MarzelInstanceInterface.h"
#include "WebBrowserData.h"

#include "AudioRootRegistry.h"
#include "MarzelAudioUtils.h"

#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

constexpr const char* kApp = "app";
constexpr const char* kGUIBoot = "GUIBoot.lua";
constexpr const char* kNoGUIBoot =
    "No GUIBoot found!\nIf downloaded, make sure the zip was extracted correctly.\nOtherwise check your installation.";
constexpr const char* kInitCaught = "cLuaGGUIWindow init caught exception: ";
constexpr const char* kInitCaughtUnknown = "cLuaGGUIWindow init caught unknown exception: ";
constexpr const char* kBootCaught = "cLuaGGUIWindow GUIBoot.lua init caught exception: ";
constexpr const char* kBootCaughtUnknown = "cLuaGGUIWindow GUIBoot.lua init caught unknown exception";
constexpr const char* kConstructorCaught = "cLuaGGUIWindow cLuaGGUIWindow() caught exception: ";
constexpr const char* kConstructorCaughtUnknown = "cLuaGGUIWindow cLuaGGUIWindow() caught unknown exception";
constexpr const char* kCloseAppCaught = "cLuaGGUIWindow closeApp caught exception: ";
constexpr const char* kScriptCaught = "cLuaGGUIWindow ";
constexpr const char* kCaught = " caught exception: ";
constexpr const char* kStandardColorSpaceFile = "Settings/standard_colorspace.txt";
constexpr const char* kDefaultBackground = "gen_back.tga";
constexpr const char* kDefaultFontName = "gen_font9";
constexpr const char* kNoRootObjects = "swapAudioRoot() no AudioRootPtr or AudioRootPtrCount";
constexpr const char* kLaterExecuteFailed = "laterExecute failed: ";
// These numbers are handed to addListener() and come back as iUserId in objectChanged(). They
// share that switch with kWavAcknowledged and kRootAcknowledged, so all of them must stay
// distinct.
constexpr int32_t kBackgroundChanged = 2;
constexpr int32_t kMeasurePerformanceChanged = 3;
constexpr int32_t kCacheLimitChanged = 4;
constexpr int32_t kColourSpaceChanged = 5;
constexpr int32_t kHistorySize = 128;

// The default observer of a root's own handles: blocks always name their own observer.
class cNoObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// The general error text, the window's prefix, the operation and what was caught.
std::string caughtText(const std::exception& iCaught, const std::string& iOperation) {
    // The general message depends on whether memory ran out, which the dynamic type of the
    // exception tells even though it arrives as std::exception.
    const bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&iCaught) != nullptr;
    return Tavik::getGeneralErrorMessage(outOfMemory) + kScriptCaught + iOperation + kCaught + iCaught.what();
}

} // namespace

// Converts gigabytes of 2^30 bytes and clamps the result: 1.0 gives 1073741824, -1 gives 0 and 100
// gives 2^36. NaN is replaced first by 0.2, which gives 214748368, because std::clamp would let
// NaN through and converting it to an integer is undefined.
int64_t resourceCacheLimitBytes(float iGigabytes) {
    constexpr double kMaxBytes = 68719476736.0;  // 2^36
    const double gigabytes = double(std::isnan(iGigabytes) ? 0.2f : iGigabytes);
    return int64_t(std::clamp(gigabytes * 1073741824.0, 0.0, kMaxBytes));
}

//==== the window: construction and teardown ====

cLuaGGUIWindow::cLuaGGUIWindow(iMarzelInstance* iInstance, const Model::pStore& iStore,
                               const Model::ObserverHandle& iHandleA, const Model::ObserverHandle& iHandleB,
                               const Block::pDriveManager& iDriveManager)
    : fInstance(iInstance),
      fStore(iStore),
      fHandleB(iHandleB),
      fHandleA(iHandleA),
      fDriveManager(iDriveManager),
      fTraceVerbose(gLogUtilsTraceVerbose != 0) {
    registerMarzelGUIResourceLoaders();  // a window without a booted instance draws images too
    // Filled before build(), which runs scripts and calls proc() for the background.
    populateProcMapping();
    try {
        // An exception is reported and goes no further, so the window object exists even when
        // build() stopped halfway. Members set late in build(), such as fLua, may then still be
        // null, which is why the destructor tests fLua.
        build();
    } catch (const std::exception& e) {
        alertException(Tavik::getGeneralErrorMessage(dynamic_cast<const std::bad_alloc*>(&e) != nullptr) +
                       kConstructorCaught + e.what());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kConstructorCaughtUnknown).c_str());
    }
}

// The default applies just when the object is created. An object already in the store keeps its
// value, so a new window on the same store takes over what the previous one left there.
int32_t cLuaGGUIWindow::floatObject(const char* iName, float iDefault) {
    int32_t id = fStore->nameToId(iName);
    if (id < 0) {
        id = fStore->createObject(iName, Model::kTypeFloat);
        fStore->setFloat(id, iDefault);
    }
    return id;
}

// Follows floatObject(): an existing text is kept, and iDefault is written to a newly created
// object.
int32_t cLuaGGUIWindow::stringObject(const char* iName, const char* iDefault) {
    int32_t id = fStore->nameToId(iName);
    if (id < 0) {
        id = fStore->createObject(iName, Model::kTypeString);
        fStore->setString(id, iDefault, -1);
    }
    return id;
}

void cLuaGGUIWindow::bindFloat(Model::cFloatWrap& oView, const char* iName, float iDefault,
                               const Model::ObserverHandle& iHandle) {
    // The object must exist before the view is attached, as init() takes its id.
    oView.init(fStore, floatObject(iName, iDefault), iHandle);
}

void cLuaGGUIWindow::bindString(Model::cStringWrap& oView, const char* iName, const char* iDefault) {
    oView.init(fStore, stringObject(iName, iDefault));
}

// The order matters. The handles and fGlobals come first because the bindings use them, the model
// objects and the first root come before the Lua state so that scripts find them, and the fonts
// are loaded before any script runs. The background is last, since scripts may choose it.
void cLuaGGUIWindow::build() {
    setStore(fStore);
    // Two separate handles: this one carries the window's own listeners and the parameter cache,
    // while fScriptHandle is given to the Lua state and to a few views.
    fWindowHandle = fStore->connectObserver(*this, false);
    fScriptHandle = fStore->connectObserver(*this, false);
    fGlobals = getMarzelGlobals();
    fRetina = PlugWrap::hasRetina();
    fReverbGraph.init();

    bindFloat(fMarzelRetinaOverride, "MarzelRetinaOverride", -1.0f);
    bindFloat(fMarzelDrawPerf, "MarzelDrawPerf", 0.0f);
    // Whether the user's file exists decides the flag, and also the default of the model object
    // bound next.
    gUseStandardRGBColorSpace = fGlobals->resourceExists("user", kStandardColorSpaceFile, false);
    bindFloat(fUseStandardRGBColorSpace, "UseStandardRGBColorSpace", gUseStandardRGBColorSpace ? 1.0f : 0.0f,
              fWindowHandle);
    fSharedPresetsListId = stringObject("SharedPresetsList", "");

    bindFloat(fMarzelZoom, "MarzelZoom", 1.0f);
    bindFloat(fMouseX, "MouseX", 0.0f);
    bindFloat(fMouseY, "MouseY", 0.0f);
    bindFloat(fMouseDown, "MouseDown", 0.0f);
    bindFloat(fRMouseDown, "RMouseDown", 0.0f);
    bindFloat(fMMouseDown, "MMouseDown", 0.0f);
    bindFloat(fMousePosChange, "MousePosChange", 0.0f);
    bindFloat(fMouseWheelX, "MouseWheelX", 0.0f);
    bindFloat(fMouseWheelY, "MouseWheelY", 0.0f);
    bindFloat(fMouseWheelReverse, "MouseWheelReverse", 1.0f);
    bindFloat(fShiftKeyDown, "ShiftKeyDown", 0.0f);
    bindFloat(fControlKeyDown, "ControlKeyDown", 0.0f);
    bindFloat(fEscapeKeyDown, "EscapeKeyDown", 0.0f);
    bindFloat(fAltKeyDown, "AltKeyDown", 0.0f);
    bindFloat(fCmdWinKeyDown, "CmdWinKeyDown", 0.0f);
    bindFloat(fGuiWindowIsOpen, "GuiWindowIsOpen", 0.0f);
    bindFloat(fUpKeyDown, "UpKeyDown", 0.0f);
    bindFloat(fDownKeyDown, "DownKeyDown", 0.0f);
    bindFloat(fLeftKeyDown, "LeftKeyDown", 0.0f);
    bindFloat(fRightKeyDown, "RightKeyDown", 0.0f);
    bindString(fKeyPressed, "KeyPressed", "");
    bindFloat(fMarzelIdleFps, "MarzelIdleFps", 0.0f);
    bindFloat(fVerboseTrace, "verboseTrace", 0.0f);
    bindFloat(fDebugRenderArea, "DebugRenderArea", 0.0f);
    bindFloat(fNumDrawingPasses, "NumDrawingPasses", 20.0f);
    bindFloat(fForceDoOneLuaPass, "ForceDoOneLuaPass", 0.0f);

    bindFloat(fResourceCacheMaxUsage, "ResourceCacheMaxUsage", 0.2f, fScriptHandle);
    // Applied directly for the starting value, because the listener that notices changes is added
    // afterwards.
    applyResourceCacheLimit();
    // Later changes of the two settings are applied by the idle tick.
    fStore->addListener(fWindowHandle, fStore->nameToId("ResourceCacheMaxUsage"), kCacheLimitChanged, nullptr, false);
    fStore->addListener(fWindowHandle, fStore->nameToId("UseStandardRGBColorSpace"), kColourSpaceChanged, nullptr,
                        false);
    bindFloat(fResourceCacheUsage, "ResourceCacheUsage", 0.0f);
    bindFloat(fBigDebug, "big_debug", 0.0f, fScriptHandle);
    floatObject("BigDebugMinWidth", 1400.0f);
    floatObject("BigDebugMinHeight", 800.0f);
    floatObject("BigDebugExtraWidth", 400.0f);
    floatObject("BigDebugExtraHeight", 200.0f);

    bindString(fMainBackground, "MainBackground", "");
    fStore->addListener(fWindowHandle, fStore->nameToId("MainBackground"), kBackgroundChanged, nullptr, false);
    bindFloat(fIdleTimerTick, "IdleTimerTick", 0.0f);
    bindString(fTextEditorText, "TextEditorText", "");
    bindFloat(fTextEditorIsEditing, "TextEditorIsEditing", 0.0f);

    // The first root for scripts to build into. swapAudioRoot() later hands it over and puts a new
    // one in its place.
    fAudioRoot = newRoot();

    fFlushIdleObserverEnableId = floatObject("FlushIdleObserverEnable", 1.0f);
    fMeasurePerformanceId = floatObject("MeasurePerformance", 0.0f);
    fStore->addListener(fWindowHandle, fMeasurePerformanceId, kMeasurePerformanceChanged, nullptr, false);
    fMeasuredDrawTimeHistory.init(fStore, "MeasuredDrawTimeHistory", kHistorySize, 0.0f, false);
    fMeasuredMouseTimeHistory.init(fStore, "MeasuredMouseTimeHistory", kHistorySize, 0.0f, false);
    fMeasuredProcessTimeHistory.init(fStore, "MeasuredProcessTimeHistory", kHistorySize, 0.0f, false);

    const struct {
        const char* name;
        float value;
    } kTransport[] = {{"TimeStamp", 0.0f},    {"SampleRate", 44100.0f}, {"HostTempo", 120.0f},
                      {"HostPosition", 0.0f}, {"HostIsPlaying", 0.0f},  {"HostIsDriving", 1.0f}};
    // The row number is the slot in fTransportIds: TimeStamp is 0, SampleRate 1, HostIsDriving 5.
    // Reordering the table moves the ids to other slots.
    for (size_t i = 0; i < std::size(kTransport); ++i)
        fTransportIds[i] = floatObject(kTransport[i].name, kTransport[i].value);
    fRecordingMidiId = floatObject("RecordingMidi", 0.0f);
    fRecordedMidi.fTracks.emplace_back();
    const struct {
        const char* name;
        bool text;
        float value;
        // Each row names its own slot, since rows and slots are in different order:
        // RecordedMidiTrimBegSecs is the sixth row but goes to slot 7. In text rows the value is
        // ignored and the object starts empty.
        int32_t* id;
    } kRecording[] = {{"RecordedMidiText", true, 0.0f, &fRecordingIds[0]},
                      {"HostTimeSignRatio", false, 1.0f, &fRecordingIds[1]},
                      {"RecordedMidiEvents", true, 0.0f, &fRecordingIds[2]},
                      {"RecordedMidiBeatLength", false, 1.0f, &fRecordingIds[3]},
                      {"RecordedMidiPosition", false, 0.0f, &fRecordingIds[4]},
                      {"RecordedMidiTrimBegSecs", false, -1.0f, &fRecordingIds[7]},
                      {"RecordedMidiTrimEnd", false, 1.0f, &fRecordingIds[8]},
                      {"RecordingMidiStopOnRewind", false, 1.0f, &fRecordingIds[5]},
                      {"RecordingMidiStopOnHostStop", false, 0.0f, &fRecordingIds[6]}};
    for (const auto& entry : kRecording)
        *entry.id = entry.text ? stringObject(entry.name, "") : floatObject(entry.name, entry.value);
    fCommandLineId = stringObject("CommandLine", "");
    const struct {
        const char* name;
        bool text;
    } kDownload[] = {{"TotalBytesDownloaded", false}, {"CurrentDownloadSpeed", false},
                     {"CurrentDownloadState", false}, {"CurrentDownloadFile", true},
                     {"CurrentDownloadHash", true},   {"CurrentBytesDownloaded", false},
                     {"CurrentBytesToDownload", false}};
    // As with the transport table, the row number is the slot, so CurrentDownloadFile must stay
    // fourth to remain at index 3.
    for (size_t i = 0; i < std::size(kDownload); ++i)
        fDownloadIds[i] = kDownload[i].text ? stringObject(kDownload[i].name, "") : floatObject(kDownload[i].name, 0.0f);

    fLua = LuaWithModel_createInstance(fStore, fGlobals, this, fScriptHandle, true);
    setLua(fLua);

    loadDefaultFonts();
    fParamCache = ModelCache_createInstance(fStore, fWindowHandle, false);
    // Runs before PlugWidth and PlugHeight are bound, so sizes that a script has already created
    // in the store are kept and the 0 defaults fill in just for missing ones.
    runStartupScripts();

    bindFloat(fPlugWidth, "PlugWidth", 0.0f);
    bindFloat(fPlugHeight, "PlugHeight", 0.0f);
    // The default image is used when neither the store nor a start-up script has named one.
    if (std::strlen(fMainBackground.c_str()) == 0) fMainBackground = kDefaultBackground;
    // Called directly so that the first background is loaded now, without waiting for a
    // notification. The id is -1 because this case does not look at it.
    objectChanged(-1, kBackgroundChanged);
}

void cLuaGGUIWindow::applyResourceCacheLimit() {
    // The cache counts in int: a larger limit is the largest it can hold.
    const int64_t bytes = resourceCacheLimitBytes(fResourceCacheMaxUsage);
    // With a setting of 3 the limit is 3221225472 bytes, which is cut to 2147483647 here.
    // Converting it unclamped would not fit an int.
    fGlobals->userResourceCache_setMaxUsage(int(std::min<int64_t>(bytes, INT32_MAX)));
}

void cLuaGGUIWindow::loadDefaultFonts() {
    const int32_t nameId = stringObject("DefaultFont", kDefaultFontName);
    std::string name;
    fStore->getString(nameId, name);
    // Cuts the string at its first NUL, so that no embedded zero bytes end up in the resource
    // name.
    name.resize(std::strlen(name.c_str()));
    const struct {
        sdFont* font;
        bool doubleResolution;
        float scale;
    } kFonts[] = {{&fFont1x, false, 1.0f}, {&fFont2x, true, 2.0f}};
    // Both sizes are prepared whatever the current display is, so choosing a font is just a matter
    // of pointing fCurrentFont at one of them.
    for (const auto& entry : kFonts) {
        std::string path;
        bool loaded = false;
        if (getImageResourcePath(kApp, name, true, path, entry.doubleResolution)) {
            std::vector<uint8_t> bytes;
            fGlobals->getRawResource(kApp, path.c_str(), true, bytes, false);
            loaded = entry.font->Load(int(std::min<size_t>(bytes.size(), INT32_MAX)), bytes.data(),
                                      kSFontDefaultSpacing, entry.scale);
        }
        // Reached when no file was found as well as when Load() refused the data, so both fonts
        // are given glyphs either way.
        if (!loaded) entry.font->CreateDefault(0);
    }
    fCurrentFont = fRetina ? &fFont2x : &fFont1x;
}

// Runs the scripts in the order getLuaFiles() gives, then GUIBoot.lua. Each script has its own try
// block: a failing one is reported by name and the next still runs.
void cLuaGGUIWindow::runStartupScripts() {
    for (const std::string& name : fGlobals->getLuaFiles()) {
        try {
            std::string text;
            fGlobals->getTextResource(kApp, name.c_str(), true, text, false);
            // Drops everything from the first NUL on, so a terminator or padding in the loaded
            // text does not reach the Lua parser.
            text.resize(std::strlen(text.c_str()));
            fLua->doString(text, fGlobals->getFullPath(kApp, name.c_str(), true));
        } catch (const std::exception& e) {
            alertException(Tavik::getGeneralErrorMessage(dynamic_cast<const std::bad_alloc*>(&e) != nullptr) +
                           kInitCaught + name + "  " + e.what());
        } catch (...) {
            Tavik::alert((Tavik::getGeneralErrorMessage(false) + kInitCaughtUnknown + name).c_str());
        }
    }
    // Checked up front so that a missing boot script gets its own message, not a generic load
    // error. The other scripts have already run by then.
    if (!fGlobals->resourceExists(kApp, kGUIBoot, true)) {
        Tavik::alert(kNoGUIBoot);
        return;
    }
    try {
        std::string text;
        fGlobals->getTextResource(kApp, kGUIBoot, true, text, false);
        text.resize(std::strlen(text.c_str()));
        fLua->doString(text, fGlobals->getFullPath(kApp, kGUIBoot, true));
        // Reached after the boot script has finished without an exception, so a failed boot does
        // not switch script drawing on.
        fScriptDrawing = true;
    } catch (const std::exception& e) {
        alertException(Tavik::getGeneralErrorMessage(dynamic_cast<const std::bad_alloc*>(&e) != nullptr) +
                       kBootCaught + e.what());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kBootCaughtUnknown).c_str());
    }
}

// Takes the window down in dependency order: the script's own closing function while everything
// still exists, then the browsers, the Lua state, the pending hand-overs and the cache, and last
// the observer handles that the cache and the listeners were set up with.
cLuaGGUIWindow::~cLuaGGUIWindow() {
    if (fLua) {
        try {
            // The test inside the script makes closeApp optional. Whatever it raises is caught
            // here, because an exception leaving a destructor ends the process.
            fLua->doString("if closeApp then closeApp() end", "");
        } catch (const std::exception& e) {
            alertException(Tavik::getGeneralErrorMessage(false) + kCloseAppCaught + e.what());
        } catch (...) {
            Tavik::trace("cLuaGGUIWindow closeApp caught unknown exception");
        }
    }
    fWebBrowsers.clear();  // their views go, and with them the entries' share of the Lua state
    // Takes back the state that build() registered, before this window's share of it is released.
    setLua(nullptr);
    fLua.reset();  // no script runs into the members below any more
    fPendingWavSwaps.clear();
    fPendingRootSwaps.clear();
    fParamCache.reset();
    fScriptHandle.reset();
    fWindowHandle.reset();
}

std::shared_ptr<iSharedUserResource> cLuaGGUIWindow::getImageEntry(int32_t iIndex) const {
    // The sign is tested before the cast, as -1 would otherwise become a huge size_t. Any index
    // outside the list gives null.
    return iIndex >= 0 && size_t(iIndex) < fImages.size() ? fImages[size_t(iIndex)] : nullptr;
}

std::shared_ptr<iSharedUserResource> cLuaGGUIWindow::getFontEntry(int32_t iIndex) const {
    return iIndex >= 0 && size_t(iIndex) < fFonts.size() ? fFonts[size_t(iIndex)] : nullptr;
}

//==== the window: host window, events and notifications ====

void cLuaGGUIWindow::callScript(const char* iFunction) {
    try {
        // For closeApp this builds "if closeApp then closeApp() end", so a function the scripts do
        // not define is skipped silently. The name is pasted in as code and must therefore be a
        // valid Lua name.
        fLua->doString(std::string("if ") + iFunction + " then " + iFunction + "() end", "");
    } catch (const std::exception& e) {
        alertException(caughtText(e, iFunction));
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kScriptCaught + iFunction + " caught unknown exception")
                         .c_str());
    }
}

// iUserId tells why the listener fired. For the two acknowledgements iId is the acknowledgement
// object's id, which is also the key of the pending map, and an id without a record is ignored.
// The cache and colour settings just raise a flag here.
void cLuaGGUIWindow::objectChanged(int32_t iId, int32_t iUserId) {
    switch (iUserId) {
    case kWavAcknowledged: {
        auto found = fPendingWavSwaps.find(iId);
        if (found != fPendingWavSwaps.end()) found->second->acknowledged(fStore);
        break;
    }
    case kRootAcknowledged: {
        // Letting the older root go destroys its blocks here, when nothing else holds them.
        auto found = fPendingRootSwaps.find(iId);
        if (found != fPendingRootSwaps.end()) found->second->acknowledged(fStore);
        break;
    }
    case kBackgroundChanged:
        loadBackground();
        break;
    case kMeasurePerformanceChanged:
        fMeasureDraw = fMeasureMouse = fStore->getFloat(fMeasurePerformanceId) != 0.0f;
        fDrawDepth = 0;  // a measurement switched midway starts afresh
        fDrawStart = {};
        break;
    case kCacheLimitChanged:
        fCacheLimitChanged = true;
        break;
    case kColourSpaceChanged:
        fColourSpaceChanged = true;
        break;
    default:
        break;
    }
}

void cLuaGGUIWindow::loadBackground() {
    // Through the dispatch, which reports a failure; an empty result leaves no image.
    fBackgroundId = -1;
    // The procedure name appears twice: proc() is called with it, and it is also the first entry
    // of the argument list.
    const tArgs arguments = {LuaValue("loadBitmap"), LuaValue(kApp), LuaValue(fMainBackground.c_str()), LuaValue(true)};
    tArgs results;
    proc("loadBitmap", arguments, results);
    // A missing or non-numeric result leaves fBackgroundId at -1, so an image from an earlier
    // background is not kept by mistake.
    if (!results.empty() && results[0].type() == LuaValue::kNumber) fBackgroundId = int32_t(results[0].asNumber());
}

//==== the window: block graphs ====

Block::pBlock cLuaGGUIWindow::newRoot() {
    // A pair of handles of the new root's own: nothing flushes them before the engine adopts
    // the root (it flushes the handles of the graph it adopted), and the handles of an older
    // root are flushed no longer once it is replaced.
    static cNoObserver sNoObserver;
    // Overwrites the window's pair of handles, so these members belong to the newest root.
    // Anything still needing the previous pair must hold it itself.
    fBlockObserverHandle = fStore->connectObserver(sNoObserver, false);
    fBlockParamHandle = fStore->connectObserver(sNoObserver, false);
    // A window can be built without an instance, so the pointer is tested before it is asked for
    // its factory.
    const Block::pBlockFactory factory = fInstance ? fInstance->getBlockFactory() : nullptr;
    // Without an engine no root is ever adopted; the window still builds into a container.
    if (!factory) return createRootBlock(Block::createBlockFactory(), fStore);
    return createRootBlock(factory, fStore);
}


// Hands the finished root to the engine and starts a new one. The root goes into the record filed
// under the acknowledgement object's id, and when that object changes, objectChanged() passes the
// news to the same record.
void cLuaGGUIWindow::swapAudioRoot() {
    const int32_t targetId = fStore->nameToId("AudioRootPtr");
    const int32_t ackId = fStore->nameToId("AudioRootPtrCount");
    // The engine makes both objects; without them nothing could ever acknowledge the root.
    if (targetId < 0 || ackId < 0 || fStore->getType(targetId) != Model::kTypeString ||
        fStore->getType(ackId) != Model::kTypeFloat)
        MARZEL_THROW(std::runtime_error(kNoRootObjects));
    // Done while the window still holds the root, before it is offered to the engine.
    Block::optimiseBlockSystem(fAudioRoot.get());
    Block::pBlock fresh = newRoot();  // first: when it fails, the root being built stays
    // Puts the new root in place and takes out the finished one in a single step, so fAudioRoot is
    // not null in between.
    Block::pBlock handed = std::exchange(fAudioRoot, std::move(fresh));
    auto found = fPendingRootSwaps.find(ackId);
    // Record and listener are created together on the first swap and reused later. Adding a
    // listener at every swap would report each acknowledgement several times.
    if (found == fPendingRootSwaps.end()) {
        auto record = std::make_unique<cSwapAudioRoot>(targetId, ackId, nullptr);
        fStore->addListener(fWindowHandle, ackId, kRootAcknowledged, nullptr, false);
        found = fPendingRootSwaps.emplace(ackId, std::move(record)).first;
    }
    found->second->offer(fStore, std::move(handed));
}

// Returns a borrowed pointer, or null when nothing is filed under the id. It is valid while the
// record stays in the map.
const cSwapWavData* cLuaGGUIWindow::getWavSwap(int32_t iAckId) const {
    const auto found = fPendingWavSwaps.find(iAckId);
    return found == fPendingWavSwaps.end() ? nullptr : found->second.get();
}

const cSwapAudioRoot* cLuaGGUIWindow::getRootSwap(int32_t iAckId) const {
    const auto found = fPendingRootSwaps.find(iAckId);
    return found == fPendingRootSwaps.end() ? nullptr : found->second.get();
}

// Calls the global Lua function laterExecute and returns its number. It uses the raw Lua stack, so
// each path pops the one value it left there, including the path that throws.
int32_t cLuaGGUIWindow::laterExecute() {
    lua_State* L = fLua->getLua()->getState();
    lua_getglobal(L, "laterExecute");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    if (lua_pcall(L, 0, 1, 0) != 0) {
        // Null when the error value is neither a string nor a number, such as a table. The text is
        // copied into message before the pop, after which Lua may free it.
        const char* text = lua_tostring(L, -1);
        const std::string message = std::string(kLaterExecuteFailed) + (text ? text : "");
        lua_pop(L, 1);
        MARZEL_THROW(std::runtime_error(message));
    }
    // A result that is no number counts as 0, and fractions are cut off: 2.7 gives 2. Lua also
    // accepts numeric strings here, so "3" gives 3.
    const int32_t taken = lua_isnumber(L, -1) ? static_cast<int32_t>(lua_tonumber(L, -1)) : 0;
    lua_pop(L, 1);
    return taken;
}

//==== the editor owner ====

cGGUI* GUI_createInstance() { return new cGGUI(); }

cGGUI::cGGUI() {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose != 0);
    scope("cGGUI::cGGUI()");
}

cGGUI::~cGGUI() {
    Tavik::cScopeTrace scope(true);
    scope("virtual cGGUI::~cGGUI()");
    // A proxy the host still keeps holds the window on, but must not reach this owner.
    for (const auto& link : fProxyLinks)
        if (link->fProxy) link->fProxy->detachCallbacks();
    fWindow.reset();
    fStore.reset();
}

void cGGUI::init(const Model::pStore& iStore, const Model::ObserverHandle& iHandleA,
                 const Model::ObserverHandle& iHandleB, const Block::pDriveManager& iDriveManager,
                 iMarzelInstance* iInstance) {
    fStore = iStore;
    fWindow.reset();  // the previous window goes before the next one builds
    fWindow = std::make_shared<cLuaGGUIWindow>(iInstance, iStore, iHandleA, iHandleB, iDriveManager);
}

// Negative results become 0 before the cast, since -1 would turn into 4294967295. Without a window
// there is nothing to flush and the result is 0.
uint32_t cGGUI::flush() { return fWindow ? uint32_t(std::max(fWindow->flush(), 0)) : 0u; }

void cGGUI::idle() {
    if (fWindow) fWindow->idle();
}

PlugWrap::iGUI* cGGUI::openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose != 0);
    scope("virtual PlugWrap::iGUI *cGGUI::openWindow(PlugWrap::iHost *, PlugWrap::iHostGUI *)");
    // No window exists until init() has run, and then the host gets no editor.
    if (!fWindow) return nullptr;
    fWindow->openWindow(iHost, iHostGUI);
    // Links of deleted proxies are cleared here and not in guiDeleted(), because that call runs
    // inside the link itself and erasing it there would destroy the object in use.
    std::erase_if(fProxyLinks, [](const auto& iLink) { return iLink->fProxy == nullptr; });
    auto link = std::make_unique<cProxyLink>();
    link->fOwner = this;
    // The host owns the returned proxy and deletes it. The proxy keeps a raw pointer to the link,
    // which stays valid when the unique_ptr moves into the list because the link itself does not
    // move.
    fCurrentProxy = new cGUIProxy(link.get(), fWindow);
    link->fProxy = fCurrentProxy;
    fProxyLinks.push_back(std::move(link));
    return fCurrentProxy;
}

void cGGUI::cProxyLink::guiDeleted() {
    // Null marks the link for removal at the next openWindow() and keeps ~cGGUI() from touching a
    // proxy that is already gone.
    fProxy = nullptr;
    fOwner->guiDeleted();
}

void cGGUI::objectChanged(int32_t, int32_t) {}

void cGGUI::guiDeleted() {
    fCurrentProxy = nullptr;
    if (fWindow) fWindow->closeWindow();
}

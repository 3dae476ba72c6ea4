// The window's procedure table and its dispatch: 112 names registered once, in a fixed order;
// a name outside the table goes to the shared procedures; every failure becomes an alert.
#include "MarzelGUI.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelAudioUtils.h"
#include "MarzelGUIDisplayList.h"
#include "MarzelGUIUtils.h"
#include "MarzelInstanceInterface.h"

#include <stdexcept>

namespace {

constexpr const char* kProcCaught = "cLuaGGUIWindow proc  caught exception: ";
constexpr const char* kProcCaughtUnknown = "cLuaGGUIWindow proc  caught unknown exception: ";
constexpr const char* kNotAvailable = "not available yet: ";

} // namespace

void cLuaGGUIWindow::registerProc(const std::string& iName, tProcedure iHandler) {
    if (fProcs.find(iName) == fProcs.end()) fProcOrder.push_back(iName);
    fProcs[iName] = std::move(iHandler);
}

void cLuaGGUIWindow::registerProc(const std::string& iName, tFixedStringProcedure iMember, const std::string& iFixed) {
    registerProc(iName, [this, iMember, iFixed](const tArgs& iArguments, tArgs& oResults) {
        (this->*iMember)(iArguments, oResults, iFixed);
    });
}

void cLuaGGUIWindow::registerPending(const char* iName) {
    registerProc(iName, [](const tArgs& iArguments, tArgs&) {
        MARZEL_THROW(std::runtime_error(kNotAvailable + iArguments.at(0).asString()));
    });
}

std::vector<std::string> cLuaGGUIWindow::getProcNames() const { return fProcOrder; }

void cLuaGGUIWindow::populateProcMapping() {
    const auto member = [this](void (cLuaGGUIWindow::*iMember)(const tArgs&, tArgs&)) {
        return [this, iMember](const tArgs& iArguments, tArgs& oResults) { (this->*iMember)(iArguments, oResults); };
    };
    for (const char* name : {"scaleValue", "scaleAndFormatValue", "beginEditAutomationParam",
                             "setEditAutomationParam", "endEditAutomationParam"})
        registerPending(name);
    registerProc("wantRepaint", member(&cLuaGGUIWindow::procWantRepaint));
    registerProc("loadFont", member(&cLuaGGUIWindow::procLoadFont));
    registerProc("getTextExtent", member(&cLuaGGUIWindow::procGetTextExtent));
    registerProc("loadBitmap", member(&cLuaGGUIWindow::procLoadBitmap));
    registerProc("getBitmapSize", member(&cLuaGGUIWindow::procGetBitmapSize));
    registerProc("getBitmapFrameCount", member(&cLuaGGUIWindow::procGetBitmapFrameCount));
    registerProc("createBitmapFromWav", member(&cLuaGGUIWindow::procCreateBitmapFromWav));
    for (const char* name : {"createTextEditor", "grabKeyboardFocus", "createWebBrowser", "openWebBrowser",
                             "closeWebBrowser", "goToURL", "getWebBrowserContent"})
        registerPending(name);
    registerProc("scanAndManageSamples", member(&cLuaGGUIWindow::procScanAndManageSamples));
    registerProc("spliceLoop", member(&cLuaGGUIWindow::procSpliceLoop));
    registerProc("compareWavFiles", member(&cLuaGGUIWindow::procCompareWavFiles));
    registerProc("loadWavFile", member(&cLuaGGUIWindow::procLoadWavFile));
    // Retired: each says so and does nothing more.
    registerProc("createSampleBuffer", [](const tArgs&, tArgs& oResults) {
        Tavik::alert("DEPRECATED, is this used? createSampleBuffer");
        oResults.emplace_back(-1);
    });
    registerProc("clearSampleData", [](const tArgs&, tArgs&) { Tavik::alert("DEPRECATED, is this used? clearSampleData"); });
    registerProc("addSampleData", member(&cLuaGGUIWindow::procAddSampleData));
    registerProc("getWavLength", member(&cLuaGGUIWindow::procGetWavLength));
    registerProc("getWavRate", member(&cLuaGGUIWindow::procGetWavRate));
    registerProc("swapWavData", member(&cLuaGGUIWindow::procSwapWavData));
    registerProc("createBlock", [this](const tArgs& iArguments, tArgs&) {
        runCreateBlockProc(iArguments, fInstance ? fInstance->getBlockFactory() : nullptr,
                           fAudioRoot ? fAudioRoot->getConstructInterface() : nullptr,
                           {.fModel = fStore,
                            .fBlockObserverHandle = fBlockObserverHandle,
                            .fBlockParamHandle = fBlockParamHandle,
                            .fSampleStore = fGlobals,
                            .fDriveManager = fDriveManager});
    });
    registerProc("connect", [this](const tArgs& iArguments, tArgs&) {
        runConnectProc(iArguments, fAudioRoot ? fAudioRoot->getConstructInterface() : nullptr);
    });
    registerProc("swapAudioRoot", [this](const tArgs&, tArgs&) { swapAudioRoot(); });
    for (const char* name :
         {"loadCredentials", "saveCredentials", "removeCredentials", "chooseFolder", "setPermissionsRecursive",
          "execute", "CreateLuaThread", "broadcastMessage", "quit", "getVersion", "getMSTime", "getDateString",
          "getDomainPath", "setDomainPath", "getFreeDiskSpace", "isFolder", "isFolderEmpty"})
        registerPending(name);
    registerProc("getState", member(&cLuaGGUIWindow::procGetState));
    registerProc("setState", member(&cLuaGGUIWindow::procSetState));
    registerProc("exportMidiDbToMidiFiles", [](const tArgs&, tArgs&) {});
    for (const char* name :
         {"performExternalDragDropOfFiles", "getSystemStats", "lockMutex", "unlockMutex",
          "parseBeatCsvs", "refreshBeatsCsv", "dumpMidiDbtoFile", "addBeatToDB", "removeBeatFromDB",
          "removeBeatsWithLibraryFromDB", "analyzeTextMidi", "getBeatIdFromFileName", "getBeatIdFromGroupAndVariant",
          "getBeatFromDB", "getMidiProductInfo", "doBeatsDBQuery", "getBeatVariants", "getBeatMainVariant",
          "getBeatFileName", "setBeatIsFavorite", "getBeatsDBCategories", "getBeatsDBTimeSigns", "getBeatLibraries",
          "createMidiFilterMap", "setTrigPresetMidi", "filterMapMidiFile", "processMidiFile",
          "saveMidiFileFromEvents", "setMidiFile", "saveMidiFile"})
        registerPending(name);
    registerProc("loadMidiFile", &cLuaGGUIWindow::procLoadMidiFile, "");
    registerProc("loadMidiFileToHex", &cLuaGGUIWindow::procLoadMidiFile, "toHex");
    registerPending("loadDbMidiToHex");
    registerProc("setTextMidiFile", &cLuaGGUIWindow::procSaveMidiFile, "");
    registerProc("saveMidiFileFromHex", &cLuaGGUIWindow::procSaveMidiFile, "fromHex");
    for (const char* name :
         {"setDbMidiFile", "getPresetMidiBeatId", "sendMidiEvent", "getNumberOfPlugInstances",
          "mergeMidiOfAllPlugInstances", "setRecordedMidiEventsFromMidiText", "setInAllInstances",
          "getFromAllInstances", "setKeyTrig"})
        registerPending(name);
    registerProc("saveWaveFileFromAudioRecorder", member(&cLuaGGUIWindow::procSaveWaveFileFromAudioRecorder));
    registerProc("getWavePointsFromAudioRecorder", member(&cLuaGGUIWindow::procGetWavePointsFromAudioRecorder));
    registerProc("listPresets", member(&cLuaGGUIWindow::procListPresets));
    registerProc("loadPreset", member(&cLuaGGUIWindow::procLoadPreset));
    registerProc("savePreset", member(&cLuaGGUIWindow::procSavePreset));
    registerPending("getPixelDataSize");
    registerProc("dumpState", member(&cLuaGGUIWindow::procDumpState));
    registerPending("purgeResources");
    registerProc("cloudSync", member(&cLuaGGUIWindow::procCloudSync));
    registerProc("getTextResourceInCloud", member(&cLuaGGUIWindow::procGetTextResourceInCloud));
    registerProc("saveTextResourceInCloud", member(&cLuaGGUIWindow::procSaveTextResourceInCloud));
    for (const char* name :
         {"getHash", "pushAutomationToHost", "getWrapperType", "setGeneralErrorMessage", "startBigDebugTracing"})
        registerPending(name);
}

// No argument: the whole window; four: that rectangle; any other count does nothing. Only
// while a host window is open.
void cLuaGGUIWindow::procWantRepaint(const tArgs& iArguments, tArgs&) {
    if (!fHostGUI) return;
    if (iArguments.size() == 5) {
        int32_t values[4];
        for (size_t i = 0; i < 4; ++i)
            values[i] = DisplayList::toInt(float(iArguments[i + 1].asNumber()));
        wantRepaint(values[0], values[1], values[2], values[3]);
    } else if (iArguments.size() <= 1) {
        fDirtyRects.assign(1, sdRect{0, 0, fWidth, fHeight});
    }
}

// The MIDI file procedures come with the groove library; the mode tells the two names apart.
void cLuaGGUIWindow::procLoadMidiFile(const tArgs& iArguments, tArgs&, const std::string& iMode) {
    if (gLogUtilsTraceVerbose) Tavik::trace("procLoadMidiFile mode '%s'", iMode.c_str());
    MARZEL_THROW(std::runtime_error(kNotAvailable + iArguments.at(0).asString()));
}

void cLuaGGUIWindow::procSaveMidiFile(const tArgs& iArguments, tArgs&, const std::string& iMode) {
    if (gLogUtilsTraceVerbose) Tavik::trace("procSaveMidiFile mode '%s'", iMode.c_str());
    MARZEL_THROW(std::runtime_error(kNotAvailable + iArguments.at(0).asString()));
}

void cLuaGGUIWindow::alertProcFailure(const std::string& iName, const std::string& iText) {
    alertException(Tavik::getGeneralErrorMessage(false) + kProcCaught + iName + "  " + iText);
}

void cLuaGGUIWindow::proc(const std::string& iName, const tArgs& iArguments, tArgs& oResults) {
    try {
        const auto found = fProcs.find(iName);
        if (found != fProcs.end())
            found->second(iArguments, oResults);
        else
            cLuaWithModelSharedProc::proc(iName, iArguments, oResults);
    } catch (const std::bad_alloc& e) {
        alertException(Tavik::getGeneralErrorMessage(true) + kProcCaught + iName + "  " + e.what());
    } catch (const std::exception& e) {
        alertProcFailure(iName, e.what());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kProcCaughtUnknown + iName).c_str());
    }
}

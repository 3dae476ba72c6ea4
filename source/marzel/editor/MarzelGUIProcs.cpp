// The window's procedure table and its dispatch: 112 names registered once, in a fixed order;
// a name outside the table goes to the shared procedures; every failure becomes an alert.
#include "MarzelGUI.h"

#include "DBQueryBeats.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelAudioUtils.h"
#include "MarzelGUIArguments.h"
#include "MarzelGUIDisplayList.h"
#include "MarzelGUIUtils.h"
#include "MarzelInstanceInterface.h"

#include <initializer_list>
#include <stdexcept>

namespace {

// Connects script calls to the window's code. populateProcMapping fills the table through
// registerProc, binding each name to a member, a small lambda, or a handler obtained from hostProc
// or systemProc. proc then looks a name up and runs its handler with the argument list and a
// result list that the handler appends to. Element 0 of the arguments is the procedure's own name,
// so real arguments start at index 1. The stored handlers capture the window pointer, so neither
// the table nor a copy of a handler may be used after the window is gone.
constexpr const char* kProcCaught = "cLuaGGUIWindow proc  caught exception: ";
constexpr const char* kProcCaughtUnknown = "cLuaGGUIWindow proc  caught unknown exception: ";

} // namespace

// Registering a name a second time replaces its handler but keeps its first position, so
// fProcOrder holds each name once and matches the keys of fProcs.
void cLuaGGUIWindow::registerProc(const std::string& iName, tProcedure iHandler) {
    // The lookup has to come before the assignment below: operator[] creates the key, and a test
    // made after it would find every name present and never record the order.
    if (fProcs.find(iName) == fProcs.end()) fProcOrder.push_back(iName);
    fProcs[iName] = std::move(iHandler);
}

// Lets one member serve several names that differ only in a constant string. The lambda holds its
// own copy of iFixed, because the caller's string is often a temporary that ends with the
// registration call.
void cLuaGGUIWindow::registerProc(const std::string& iName, tFixedStringProcedure iMember, const std::string& iFixed) {
    registerProc(iName, [this, iMember, iFixed](const tArgs& iArguments, tArgs& oResults) {
        (this->*iMember)(iArguments, oResults, iFixed);
    });
}

// Returns a copy, so a caller can sort or edit the list without disturbing the registration order.
std::vector<std::string> cLuaGGUIWindow::getProcNames() const { return fProcOrder; }

// The sequence of calls here is the order getProcNames reports, so moving a line changes that list
// even though lookup by name is unaffected.
void cLuaGGUIWindow::populateProcMapping() {
    // Turns a pointer to a member into a callable that fits the table. The member pointer is
    // copied into the inner lambda, so the handler stays valid after this helper goes out of
    // scope.
    const auto member = [this](void (cLuaGGUIWindow::*iMember)(const tArgs&, tArgs&)) {
        return [this, iMember](const tArgs& iArguments, tArgs& oResults) { (this->*iMember)(iArguments, oResults); };
    };
    // hostProc is asked once per name, here at registration, and the handler it returns is what
    // later calls run. The name is passed twice: as the table key and to tell hostProc which
    // handler is wanted.
    const auto host = [this](std::initializer_list<const char*> iNames) {
        for (const char* name : iNames) registerProc(name, hostProc(name));
    };
    // Works as the host helper does, with systemProc supplying the handlers. The groups stay split
    // into several calls so that the overall name order is kept.
    const auto system = [this](std::initializer_list<const char*> iNames) {
        for (const char* name : iNames) registerProc(name, systemProc(name));
    };
    host({"scaleValue", "scaleAndFormatValue", "beginEditAutomationParam", "setEditAutomationParam",
          "endEditAutomationParam", "wantRepaint"});
    registerProc("loadFont", member(&cLuaGGUIWindow::procLoadFont));
    registerProc("getTextExtent", member(&cLuaGGUIWindow::procGetTextExtent));
    registerProc("loadBitmap", member(&cLuaGGUIWindow::procLoadBitmap));
    registerProc("getBitmapSize", member(&cLuaGGUIWindow::procGetBitmapSize));
    registerProc("getBitmapFrameCount", member(&cLuaGGUIWindow::procGetBitmapFrameCount));
    registerProc("createBitmapFromWav", member(&cLuaGGUIWindow::procCreateBitmapFromWav));
    host({"createTextEditor", "grabKeyboardFocus", "createWebBrowser", "openWebBrowser", "closeWebBrowser", "goToURL",
          "getWebBrowserContent"});
    registerProc("scanAndManageSamples", member(&cLuaGGUIWindow::procScanAndManageSamples));
    registerProc("spliceLoop", member(&cLuaGGUIWindow::procSpliceLoop));
    registerProc("compareWavFiles", member(&cLuaGGUIWindow::procCompareWavFiles));
    registerProc("loadWavFile", member(&cLuaGGUIWindow::procLoadWavFile));
    // Retired: each says so and does nothing more.
    registerProc("createSampleBuffer", [](const tArgs&, tArgs& oResults) {
        Tavik::alert("DEPRECATED, is this used? createSampleBuffer");
        // The script still gets a number to read; -1 is also what the font and bitmap loaders
        // answer when they have no id to give.
        oResults.emplace_back(-1);
    });
    registerProc("clearSampleData", [](const tArgs&, tArgs&) { Tavik::alert("DEPRECATED, is this used? clearSampleData"); });
    registerProc("addSampleData", member(&cLuaGGUIWindow::procAddSampleData));
    registerProc("getWavLength", member(&cLuaGGUIWindow::procGetWavLength));
    registerProc("getWavRate", member(&cLuaGGUIWindow::procGetWavRate));
    registerProc("swapWavData", member(&cLuaGGUIWindow::procSwapWavData));
    registerProc("createBlock", [this](const tArgs& iArguments, tArgs&) {
        // Both pointers are read at the time of the call, not captured at registration, so a
        // replaced instance or audio root is picked up by the next call. When either is absent,
        // nullptr is handed on in its place.
        runCreateBlockProc(iArguments, fInstance ? fInstance->getBlockFactory() : nullptr,
                           fAudioRoot ? fAudioRoot->getConstructInterface() : nullptr,
                           {.fModel = fStore,
                            .fBlockObserverHandle = fBlockObserverHandle,
                            .fBlockParamHandle = fBlockParamHandle,
                            .fSampleStore = fGlobals,
                            .fDriveManager = fDriveManager});
    });
    // Like createBlock, it fetches the construct interface anew on each call rather than keeping
    // one that belongs to an earlier audio root.
    registerProc("connect", [this](const tArgs& iArguments, tArgs&) {
        runConnectProc(iArguments, fAudioRoot ? fAudioRoot->getConstructInterface() : nullptr);
    });
    registerProc("swapAudioRoot", [this](const tArgs&, tArgs&) { swapAudioRoot(); });
    system({"loadCredentials", "saveCredentials", "removeCredentials", "chooseFolder", "setPermissionsRecursive",
            "execute", "CreateLuaThread", "broadcastMessage", "quit", "getVersion", "getMSTime", "getDateString",
            "getDomainPath", "setDomainPath", "getFreeDiskSpace", "isFolder", "isFolderEmpty"});
    registerProc("getState", member(&cLuaGGUIWindow::procGetState));
    registerProc("setState", member(&cLuaGGUIWindow::procSetState));
    // The empty handler still claims the name: proc finds it here and returns with no results,
    // instead of passing the call to the shared procedures.
    registerProc("exportMidiDbToMidiFiles", [](const tArgs&, tArgs&) {});
    host({"performExternalDragDropOfFiles"});
    system({"getSystemStats", "lockMutex", "unlockMutex"});
    // Both domains are read into the same table, app first. If the app pass raises, the user pass
    // is not run and proc reports the failure.
    registerProc("parseBeatCsvs", [this](const tArgs&, tArgs&) {
        parseBeatDBCSV(fBeatTable, "app");
        parseBeatDBCSV(fBeatTable, "user");
    });
    registerProc("refreshBeatsCsv", member(&cLuaGGUIWindow::procRefreshBeatsCsv));
    registerProc("dumpMidiDbtoFile", member(&cLuaGGUIWindow::procDumpMidiDbtoFile));
    registerProc("addBeatToDB", member(&cLuaGGUIWindow::procAddBeatToDB));
    registerProc("removeBeatFromDB", member(&cLuaGGUIWindow::procRemoveBeatFromDB));
    registerProc("removeBeatsWithLibraryFromDB", member(&cLuaGGUIWindow::procRemoveBeatsWithLibraryFromDB));
    registerProc("analyzeTextMidi", member(&cLuaGGUIWindow::procAnalyzeTextMidi));
    registerProc("getBeatIdFromFileName", member(&cLuaGGUIWindow::procGetBeatIdFromFileName));
    registerProc("getBeatIdFromGroupAndVariant", member(&cLuaGGUIWindow::procGetBeatIdFromGroupAndVariant));
    registerProc("getBeatFromDB", member(&cLuaGGUIWindow::procGetBeatFromDB));
    registerProc("getMidiProductInfo", member(&cLuaGGUIWindow::procGetMidiProductInfo));
    // The argument count is checked before index 1 is read. Nothing is appended to the results;
    // the query is given the store and the beat table to work with.
    registerProc("doBeatsDBQuery", [this](const tArgs& iArguments, tArgs&) {
        EditorArguments::requireCount(iArguments, 1);
        doBeatsDBQuery(fStore, EditorArguments::stringAt(iArguments, 1), fBeatTable);
    });
    registerProc("getBeatVariants", member(&cLuaGGUIWindow::procGetBeatVariants));
    registerProc("getBeatMainVariant", [this](const tArgs& iArguments, tArgs& oResults) {
        EditorArguments::requireCount(iArguments, 1);
        // The row count is read on each call, so the bound given to rowAt follows the table as
        // beats are added or removed.
        oResults.emplace_back(fBeatTable.getMainVariant(EditorArguments::rowAt(iArguments, 1, fBeatTable.getRowCount())));
    });
    registerProc("getBeatFileName", member(&cLuaGGUIWindow::procGetBeatFileName));
    registerProc("setBeatIsFavorite", member(&cLuaGGUIWindow::procSetBeatIsFavorite));
    registerProc("getBeatsDBCategories", member(&cLuaGGUIWindow::procGetBeatsDBCategories));
    registerProc("getBeatsDBTimeSigns", member(&cLuaGGUIWindow::procGetBeatsDBTimeSigns));
    registerProc("getBeatLibraries", member(&cLuaGGUIWindow::procGetBeatLibraries));
    registerProc("createMidiFilterMap", member(&cLuaGGUIWindow::procCreateMidiFilterMap));
    registerProc("setTrigPresetMidi", member(&cLuaGGUIWindow::procSetTrigPresetMidi));
    registerProc("filterMapMidiFile", member(&cLuaGGUIWindow::procFilterMapMidiFile));
    registerProc("processMidiFile", member(&cLuaGGUIWindow::procProcessMidiFile));
    registerProc("saveMidiFileFromEvents", member(&cLuaGGUIWindow::procSaveMidiFileFromEvents));
    registerProc("setMidiFile", member(&cLuaGGUIWindow::procSetMidiFile));
    registerProc("saveMidiFile", member(&cLuaGGUIWindow::procSaveMidiFile));
    // This name and the next share one member and differ in the fixed string: empty here, "toHex"
    // for the other.
    registerProc("loadMidiFile", &cLuaGGUIWindow::procLoadMidiFile, "");
    registerProc("loadMidiFileToHex", &cLuaGGUIWindow::procLoadMidiFile, "toHex");
    registerProc("loadDbMidiToHex", member(&cLuaGGUIWindow::procLoadDbMidiToHex));
    // procSaveMidiFile is overloaded. saveMidiFile above goes through the member helper and so
    // takes the two-argument form; here the parameter type of registerProc selects the form with
    // the fixed string. Changing either signature can break the overload choice.
    registerProc("setTextMidiFile", &cLuaGGUIWindow::procSaveMidiFile, "");
    registerProc("saveMidiFileFromHex", &cLuaGGUIWindow::procSaveMidiFile, "fromHex");
    registerProc("setDbMidiFile", member(&cLuaGGUIWindow::procSetDbMidiFile));
    registerProc("getPresetMidiBeatId", member(&cLuaGGUIWindow::procGetPresetMidiBeatId));
    registerProc("sendMidiEvent", member(&cLuaGGUIWindow::procSendMidiEvent));
    system({"getNumberOfPlugInstances"});
    registerProc("mergeMidiOfAllPlugInstances", member(&cLuaGGUIWindow::procMergeMidiOfAllPlugInstances));
    registerProc("setRecordedMidiEventsFromMidiText", member(&cLuaGGUIWindow::procSetRecordedMidiEventsFromMidiText));
    system({"setInAllInstances", "getFromAllInstances"});
    registerProc("setKeyTrig", member(&cLuaGGUIWindow::procSetKeyTrig));
    registerProc("saveWaveFileFromAudioRecorder", member(&cLuaGGUIWindow::procSaveWaveFileFromAudioRecorder));
    registerProc("getWavePointsFromAudioRecorder", member(&cLuaGGUIWindow::procGetWavePointsFromAudioRecorder));
    registerProc("listPresets", member(&cLuaGGUIWindow::procListPresets));
    registerProc("loadPreset", member(&cLuaGGUIWindow::procLoadPreset));
    registerProc("savePreset", member(&cLuaGGUIWindow::procSavePreset));
    host({"getPixelDataSize"});
    registerProc("dumpState", member(&cLuaGGUIWindow::procDumpState));
    host({"purgeResources"});
    registerProc("cloudSync", member(&cLuaGGUIWindow::procCloudSync));
    registerProc("getTextResourceInCloud", member(&cLuaGGUIWindow::procGetTextResourceInCloud));
    registerProc("saveTextResourceInCloud", member(&cLuaGGUIWindow::procSaveTextResourceInCloud));
    system({"getHash"});
    host({"pushAutomationToHost", "getWrapperType"});
    system({"setGeneralErrorMessage", "startBigDebugTracing"});
    // The host's own readout and reading of a host parameter, for editors that show and take
    // values as the host's parameter field does.
    host({"getParamText", "getParamValueForText"});
}

// No argument: the whole window; four: that rectangle; any other count does nothing. Only
// while a host window is open.
void cLuaGGUIWindow::procWantRepaint(const tArgs& iArguments, tArgs&) {
    if (!fHostGUI) return;
    // Five elements mean the name plus four coordinates: {"wantRepaint", 10, 20, 30, 40} has size
    // 5, and index i + 1 skips the name.
    if (iArguments.size() == 5) {
        int32_t values[4];
        for (size_t i = 0; i < 4; ++i)
            values[i] = DisplayList::toInt(float(iArguments[i + 1].asNumber()));
        wantRepaint(values[0], values[1], values[2], values[3]);
    } else if (iArguments.size() <= 1) {
        // assign replaces the whole list, so smaller rectangles already waiting are dropped in
        // favour of the single one that covers them. The branch also takes an empty argument list,
        // without even a name.
        fDirtyRects.assign(1, sdRect{0, 0, fWidth, fHeight});
    }
}

// Builds the same text for failures that end a call and for those a procedure survives: proc uses
// it from its catch block, and the cloud text procedure calls it directly when it can still return
// a local copy.
void cLuaGGUIWindow::alertProcFailure(const std::string& iName, const std::string& iText) {
    alertException(Tavik::getGeneralErrorMessage(false) + kProcCaught + iName + "  " + iText);
}

// The try block covers the lookup, the handler and the shared fallback alike. Results appended
// before a handler raised stay in oResults, so a caller may see a partial list after an alert.
void cLuaGGUIWindow::proc(const std::string& iName, const tArgs& iArguments, tArgs& oResults) {
    try {
        const auto found = fProcs.find(iName);
        if (found != fProcs.end())
            found->second(iArguments, oResults);
        else
            cLuaWithModelSharedProc::proc(iName, iArguments, oResults);
    } catch (const std::bad_alloc& e) {
        // bad_alloc derives from std::exception, so this clause must stay ahead of the general one
        // or it would never be reached. It is also the one case that asks for the general message
        // with true.
        alertException(Tavik::getGeneralErrorMessage(true) + kProcCaught + iName + "  " + e.what());
    } catch (const std::exception& e) {
        alertProcFailure(iName, e.what());
    } catch (...) {
        // An object that is not a std::exception offers no text to read, so only the procedure's
        // name can be shown.
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kProcCaughtUnknown + iName).c_str());
    }
}

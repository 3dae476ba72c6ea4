// The scripted editor of one instance: the owner that the instance creates at boot (cGGUI,
// driven through iGGUI) and its one long-lived window (cLuaGGUIWindow). The window has no
// widgets of its own: scripts of the application domain observe the model objects it writes,
// call its procedures by name and hand block graphs and decoded audio to the audio side
// through it. The host reaches the window only through fresh cGUIProxy objects, one per
// opened editor.
// Threads: everything here runs on the message thread; the audio side sees only the model
// objects of the hand-overs ("AudioRootPtr", the blocks' "SampleSourcePtr" and their counters)
// and the registries their tokens name.
#pragma once

#include "BlockSystem.h"
#include "CloudIndexedFolder.h"
#include "DBTableBeats.h"
#include "GUIProxy.h"
#include "LuaWithModel.h"
#include "LuaWithModelSharedProc.h"
#include "MarzelGUIAudio.h"
#include "MarzelGUIUtils.h"
#include "MidiFile.h"
#include "Model.h"
#include "PemThreads.h"
#include "PlugWrap.h"
#include "WaveSplicer.h"
#include "sdBitmap.h"
#include "sdFont.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class cMidiFilterMapWithModel;
class iMarzelGlobals;
class iMarzelInstance;
class iSharedUserResource;

// One web view that a script asked for (defined in WebBrowserData.h).
class cWebBrowserData;

// The window of one instance. Every entry point that runs scripts catches what they raise and
// reports it through alertException; the window itself is built once and survives any number
// of editors opened and closed on it.
class cLuaGGUIWindow final : public PlugWrap::iGUI, public cLuaWithModelSharedProc, public Model::iObserver {
public:
    using tArgs = Diluculum::LuaValueList;
    using tProcedure = std::function<void(const tArgs& iArguments, tArgs& oResults)>;
    using tFixedStringProcedure = void (cLuaGGUIWindow::*)(const tArgs& iArguments, tArgs& oResults,
                                                           const std::string& iFixed);

    // Creates the window's model objects (only those still absent), its Lua state and default
    // fonts, and runs the start-up scripts and "GUIBoot.lua". A failing script is alerted and
    // construction goes on; any other failure is alerted and skips the remaining steps, and the
    // window is still usable. iInstance (not owned) outlives the window or is null; handleA,
    // handleB and the drive manager are kept for blocks.
    cLuaGGUIWindow(iMarzelInstance* iInstance, const Model::pStore& iStore, const Model::ObserverHandle& iHandleA,
                   const Model::ObserverHandle& iHandleB, const Block::pDriveManager& iDriveManager);
    // Runs the script function closeApp, then releases everything; the shared procedures' HTTP
    // thread is stopped last, within about a second.
    ~cLuaGGUIWindow() override;
    cLuaGGUIWindow(const cLuaGGUIWindow&) = delete;
    cLuaGGUIWindow& operator=(const cLuaGGUIWindow&) = delete;

    //==== PlugWrap::iGUI: the host window's events; drawing fills the product's size
    void mouseMove(float iX, float iY) override;
    void mouseDown(float iX, float iY, PlugWrap::eButton iButton) override;
    void mouseUp(float iX, float iY, PlugWrap::eButton iButton) override;
    void mouseWheelMove(float iX, float iY, float iDeltaX, float iDeltaY, bool iReversed) override;
    bool keyPressed(const PlugWrap::cKeyPress& iKey) override;
    void draw(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight, std::vector<PlugWrap::cPixelDataRect>& oRects,
              float iDisplayScale, bool& oDoubleResolution) override;
    void filesDropped(float iX, float iY, const std::vector<std::wstring>& iFiles) override;
    void textEditorTextChanged(const std::wstring& iText, bool iFinal) override;
    void sizeChangeRealized(int32_t iWidth, int32_t iHeight) override;

    // One pass of notification work: the Lua notifications (with the relation engine) and the
    // window handle; returns the notifications delivered.
    int32_t flush();
    // The bounded settle loop after every event: flush and the script's laterExecute until both
    // have nothing left, at most 200 rounds ("flush loop detected!!!" after that).
    void GUIFlush();
    // The key objects from the keyboard's state now.
    void updateKeys();
    // Remakes the window image (zero-filled, at scale 2 with iRetina) when the resolution or the
    // requested size changed, or with iForce; the whole window is then queued for repaint.
    void doInternalResizeIfNeeded(bool iRetina, bool iForce);
    // The idle tick, also while no editor is open: keys, tick count, trace lines, transport,
    // MIDI recording, one command line, cache settings, the script function idle, the changes
    // waiting for each MIDI filter map, the flush and the repaint request. A failure is alerted
    // and ends the tick. A tick with nothing to do allocates nothing.
    void idle();
    // Queues a rectangle (logical units) for repaint, clipped to the window and merged with
    // the queued rectangles it overlaps. Ignored when it lies outside the window.
    void wantRepaint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight);
    // Moves the queued rectangles to the invalidated list (one bounding box when they are more
    // than "NumDrawingPasses") and asks the host to repaint every one. Nothing without a host
    // window.
    void flushQueuedDraw(bool iUnused);
    // The host opened an editor on iHostGUI: "GuiWindowIsOpen" becomes 1, the script function
    // openWindow runs and the queued rectangles are invalidated. Failures go to the caller.
    void openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI);
    // The host's editor is gone: the host window is forgotten, "GuiWindowIsOpen" becomes 0, the
    // script function closeWindow runs and the window image is freed.
    void closeWindow();
    // The trace hook that feeds the trace-text ring. Any thread (under the trace lock).
    static void pushTraceText(const char* iLine, void* iParameter);
    // Decodes a WAV or AIFF resource into interleaved float samples; errors are raised.
    static void parseWavFromMarzelResource(const char* iDomain, const char* iName, bool iFlat,
                                           std::vector<float>& oSamples, int32_t* oChannels, int32_t* oSampleRate);

    // The procedure dispatch: a name of the table runs its handler, any other name goes to
    // the shared procedures. Every failure becomes an alert; results appended before it stay.
    void proc(const std::string& iName, const tArgs& iArguments, tArgs& oResults) override;
    // User id 0: the acknowledgement object of an audio data hand-over moved, the blocks
    // adopted the audio written last; 1: "AudioRootPtrCount" moved, the engine adopted the
    // root written last; 2: "MainBackground" changed, its image is loaded through the
    // dispatch; 3: "MeasurePerformance" changed. An id without a record changes nothing.
    void objectChanged(int32_t iId, int32_t iUserId) override;

    // The file of an image or font name: the name without a three-letter extension, then
    // ".png", ".jpg", ".tga" ("_2x.png" ... for double resolution), the first that exists.
    // False when none does (oPath holds the last candidate).
    static bool getImageResourcePath(const char* iDomain, const std::string& iName, bool iFlat, std::string& oPath,
                                     bool iDoubleResolution);

    // The cloud index update of a folder: due for a download at most once per 7201 idle
    // ticks and only for a folder in the index, at once for an upload (iFileName and iText
    // then go along). A successful reply replaces the folder's versions and
    // "SharedPresetsList"; a failed request keeps both, still counts as the folder's sync and
    // raises. Raises "cloud service not configured" without the service's address.
    void cloudSync(const std::string& iFolder, bool iUpload, const std::string& iFileName, const std::string& iText);
    // Writes the local copy of a cloud file and its stamp (the version the index lists for it,
    // or "local file"); the folder joins the index when new.
    void cloudSyncSaveStampedLocal(const std::string& iFolder, const std::string& iFileName, const std::string& iText);
    const std::map<std::string, cCloudIndexedFolder>& getCloudFolders() const { return fCloudFolders; }

    // The procedure names in registration order.
    std::vector<std::string> getProcNames() const;
    const pLuaWithModel& getLua() const { return fLua; }
    const Block::pBlock& getAudioRoot() const { return fAudioRoot; }
    // The loaded audio entries in load order, and the hand-over records by the id of their
    // acknowledgement object (null when there is none).
    const std::vector<cWavData>& getWavData() const { return fWavData; }
    const cSwapWavData* getWavSwap(int32_t iAckId) const;
    const cSwapAudioRoot* getRootSwap(int32_t iAckId) const;
    // The MIDI filter maps that scripts made, in the order of their indexes.
    const std::vector<std::shared_ptr<cMidiFilterMapWithModel>>& getMidiFilterMaps() const { return fMidiFilterMaps; }
    bool isScriptDrawingEnabled() const { return fScriptDrawing; }
    int32_t getBackgroundId() const { return fBackgroundId; }
    bool isRetina() const { return fRetina; }
    const sdFont& getCurrentFont() const { return *fCurrentFont; }
    const sdFont& getDefaultFont(bool iDoubleResolution) const { return iDoubleResolution ? fFont2x : fFont1x; }
    // The cache entries of the image and font lists (null outside the lists).
    std::shared_ptr<iSharedUserResource> getImageEntry(int32_t iIndex) const;
    std::shared_ptr<iSharedUserResource> getFontEntry(int32_t iIndex) const;
    size_t getImageCount() const { return fImages.size(); }
    size_t getFontCount() const { return fFonts.size(); }
    // The window image, its logical size and the rectangles waiting: queued, and invalidated on
    // the host but not yet drawn.
    const sdBitmap& getWindowImage() const { return fWindowImage; }
    int32_t getWidth() const { return fWidth; }
    int32_t getHeight() const { return fHeight; }
    const std::vector<sdRect>& getDirtyRects() const { return fDirtyRects; }
    const std::vector<sdRect>& getInvalidatedRects() const { return fInvalidatedRects; }
    // The largest side, in logical units, that sizeChangeRealized takes.
    static constexpr int32_t kMaxWindowSide = 4096;
    // The most display-list entries a frame reads.
    static constexpr int32_t kMaxDisplayListEntries = int32_t(1) << 22;

private:
    //==== construction
    void build();
    void runStartupScripts();
    void loadDefaultFonts();
    int32_t floatObject(const char* iName, float iDefault);
    int32_t stringObject(const char* iName, const char* iDefault);
    void bindFloat(Model::cFloatWrap& oView, const char* iName, float iDefault,
                   const Model::ObserverHandle& iHandle = nullptr);
    void bindString(Model::cStringWrap& oView, const char* iName, const char* iDefault);
    // Runs a global script function when the scripts define it; failures are alerted.
    void callScript(const char* iFunction);
    // Pin of the cache's size limit to "ResourceCacheMaxUsage".
    void applyResourceCacheLimit();

    //==== the procedure table
    void populateProcMapping();
    void registerProc(const std::string& iName, tProcedure iHandler);
    void registerProc(const std::string& iName, tFixedStringProcedure iMember, const std::string& iFixed);
    // The handlers of the host and widget procedures and of the system and account procedures,
    // by name; each raises std::out_of_range for a name outside its group.
    tProcedure hostProc(const std::string& iName);
    tProcedure systemProc(const std::string& iName);

    //==== procedures
    void procBeginEditAutomationParam(const tArgs& iArguments, tArgs& oResults);
    void procSetEditAutomationParam(const tArgs& iArguments, tArgs& oResults);
    void procEndEditAutomationParam(const tArgs& iArguments, tArgs& oResults);
    void procWantRepaint(const tArgs& iArguments, tArgs& oResults);
    void procCreateTextEditor(const tArgs& iArguments, tArgs& oResults);
    void procCreateWebBrowser(const tArgs& iArguments, tArgs& oResults);
    void procGoToURL(const tArgs& iArguments, tArgs& oResults);
    void procPerformExternalDragDropOfFiles(const tArgs& iArguments, tArgs& oResults);
    // The parameter view of the object named by argument 1 ("No such model param: " when none).
    Model::cFloatParam& paramOf(const tArgs& iArguments);
    // The web-view entry of the index in argument 1; raises "<name>: no such web browser <index>".
    cWebBrowserData& webBrowserOf(const tArgs& iArguments);
    void procLoadFont(const tArgs& iArguments, tArgs& oResults);
    void procGetTextExtent(const tArgs& iArguments, tArgs& oResults);
    void procLoadBitmap(const tArgs& iArguments, tArgs& oResults);
    void procGetBitmapSize(const tArgs& iArguments, tArgs& oResults);
    void procGetBitmapFrameCount(const tArgs& iArguments, tArgs& oResults);
    void procCreateBitmapFromWav(const tArgs& iArguments, tArgs& oResults);
    //==== MIDI file procedures
    void procLoadMidiFile(const tArgs& iArguments, tArgs& oResults, const std::string& iMode);
    void procLoadDbMidiToHex(const tArgs& iArguments, tArgs& oResults);
    void procSetMidiFile(const tArgs& iArguments, tArgs& oResults);
    void procSaveMidiFile(const tArgs& iArguments, tArgs& oResults, const std::string& iMode);
    void procSetDbMidiFile(const tArgs& iArguments, tArgs& oResults);
    void procSaveMidiFile(const tArgs& iArguments, tArgs& oResults);
    void procSaveMidiFileFromEvents(const tArgs& iArguments, tArgs& oResults);
    void procGetPresetMidiBeatId(const tArgs& iArguments, tArgs& oResults);
    void procMergeMidiOfAllPlugInstances(const tArgs& iArguments, tArgs& oResults);
    void procSetRecordedMidiEventsFromMidiText(const tArgs& iArguments, tArgs& oResults);
    //==== MIDI filter, processing and event procedures
    void procCreateMidiFilterMap(const tArgs& iArguments, tArgs& oResults);
    void procSetTrigPresetMidi(const tArgs& iArguments, tArgs& oResults);
    void procFilterMapMidiFile(const tArgs& iArguments, tArgs& oResults);
    void procProcessMidiFile(const tArgs& iArguments, tArgs& oResults);
    void procSendMidiEvent(const tArgs& iArguments, tArgs& oResults);
    void procSetKeyTrig(const tArgs& iArguments, tArgs& oResults);
    // The filter map that argument iIndex names; raises "<name>() Bad parameters!" for an
    // index outside the list.
    cMidiFilterMapWithModel& filterMapAt(const tArgs& iArguments, size_t iIndex);
    //==== groove-library procedures
    void procRefreshBeatsCsv(const tArgs& iArguments, tArgs& oResults);
    void procDumpMidiDbtoFile(const tArgs& iArguments, tArgs& oResults);
    void procAddBeatToDB(const tArgs& iArguments, tArgs& oResults);
    void procRemoveBeatFromDB(const tArgs& iArguments, tArgs& oResults);
    void procRemoveBeatsWithLibraryFromDB(const tArgs& iArguments, tArgs& oResults);
    void procAnalyzeTextMidi(const tArgs& iArguments, tArgs& oResults);
    void procGetBeatIdFromFileName(const tArgs& iArguments, tArgs& oResults);
    void procGetBeatIdFromGroupAndVariant(const tArgs& iArguments, tArgs& oResults);
    void procGetBeatFromDB(const tArgs& iArguments, tArgs& oResults);
    void procGetMidiProductInfo(const tArgs& iArguments, tArgs& oResults);
    void procGetBeatVariants(const tArgs& iArguments, tArgs& oResults);
    void procGetBeatFileName(const tArgs& iArguments, tArgs& oResults);
    void procSetBeatIsFavorite(const tArgs& iArguments, tArgs& oResults);
    void procGetBeatsDBCategories(const tArgs& iArguments, tArgs& oResults);
    void procGetBeatsDBTimeSigns(const tArgs& iArguments, tArgs& oResults);
    void procGetBeatLibraries(const tArgs& iArguments, tArgs& oResults);
    // Writes iPrefix + "ListVariants_Entries": the variants of the row's group as text that
    // scripts read as a Lua table, every text an escaped Lua string literal.
    void getBeatVariants(const std::string& iPrefix, int32_t iRow);
    // The row that argument iIndex names, or -1 (with the trace line of a row outside the
    // table) for any other number.
    int32_t beatRowAt(const tArgs& iArguments, size_t iIndex);
    void procGetState(const tArgs& iArguments, tArgs& oResults);
    void procSetState(const tArgs& iArguments, tArgs& oResults);
    void procListPresets(const tArgs& iArguments, tArgs& oResults);
    void procLoadPreset(const tArgs& iArguments, tArgs& oResults);
    void procSavePreset(const tArgs& iArguments, tArgs& oResults);
    void procDumpState(const tArgs& iArguments, tArgs& oResults);
    void procCloudSync(const tArgs& iArguments, tArgs& oResults);
    void procGetTextResourceInCloud(const tArgs& iArguments, tArgs& oResults);
    void procSaveTextResourceInCloud(const tArgs& iArguments, tArgs& oResults);
    void procScanAndManageSamples(const tArgs& iArguments, tArgs& oResults);
    void procSpliceLoop(const tArgs& iArguments, tArgs& oResults);
    void procCompareWavFiles(const tArgs& iArguments, tArgs& oResults);
    void procLoadWavFile(const tArgs& iArguments, tArgs& oResults);
    void procAddSampleData(const tArgs& iArguments, tArgs& oResults);
    void procGetWavLength(const tArgs& iArguments, tArgs& oResults);
    void procGetWavRate(const tArgs& iArguments, tArgs& oResults);
    void procSwapWavData(const tArgs& iArguments, tArgs& oResults);
    void procSaveWaveFileFromAudioRecorder(const tArgs& iArguments, tArgs& oResults);
    void procGetWavePointsFromAudioRecorder(const tArgs& iArguments, tArgs& oResults);
    // A pin of the decoded audio of loaded entry iIndex (decoded now when it is not loaded,
    // again with iReload); raises for an index outside the list or audio without channels.
    pWavPin pinWavData(const tArgs& iArguments, int32_t iIndex, bool iReload) const;
    // Whether a hand-over record holds that decoded audio, pending or in a slot.
    bool isHandedOver(const cMarzelSampleData* iData) const;
    // The dispatch's alert for a failure that a procedure reports without raising.
    void alertProcFailure(const std::string& iName, const std::string& iText);
    void swapAudioRoot();
    Block::pBlock newRoot();
    int32_t laterExecute();
    // The image or font list entry for a script's id at the current resolution; raises for an
    // id the list does not hold.
    const std::shared_ptr<iSharedUserResource>& imageOfId(const tArgs& iArguments, int32_t iId) const;
    const std::shared_ptr<iSharedUserResource>& fontOfId(const tArgs& iArguments, int32_t iId) const;
    void loadBackground();

    //==== events, idle tick and frame drawing
    // Runs iStep, GUIFlush, the release of held locks and the repaint request, unless an alert
    // is showing; a failure is alerted with the event's name. False when nothing ran to the end.
    template <typename tStep>
    bool runEvent(const char* iEvent, tStep&& iStep);
    void releaseHeldLocks();
    void watchTransport();
    void recordMidi();
    // The script function idle, if any, through a chunk compiled once: a tick that finds
    // nothing to do allocates nothing.
    void runScriptIdle();
    void publishRecording(bool iStopped);
    void pollCacheSettings();
    void drawPasses(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                    std::vector<PlugWrap::cPixelDataRect>& oRects);
    // One pass; in one-pass mode the display list is rendered into every rectangle of the list.
    void drawPass(const sdRect& iPass, const std::vector<sdRect>* iOnePassList);
    void renderDisplayList(const sdRect& iClip, int32_t iCount);
    void drawBackground();
    void drawOverlays();
    void drawPerformanceOverlay();
    void markPixelsOpaque(const sdRect& iRect);
    void appendPixelRect(const sdRect& iRect, std::vector<PlugWrap::cPixelDataRect>& oRects);
    int32_t readDisplayList();
    // The smallest rectangle holding every one of iRects (not empty).
    static sdRect boundingBox(const std::vector<sdRect>& iRects);
    // The element after the one a circular queue's own object names (its value truncated,
    // taken modulo the queue's length).
    int32_t nextQueuePosition(const Model::cCircularQueue& iQueue) const;

    //==== members (the order of release matters: the Lua state is released first)
    PlugWrap::iHostGUI* fHostGUI = nullptr;
    PlugWrap::iHost* fHost = nullptr;
    iMarzelInstance* fInstance;
    bool fRetina = false;
    Model::pStore fStore;
    std::shared_ptr<iMarzelGlobals> fGlobals;

    Model::cFloatWrap fMarzelDrawPerf, fMarzelRetinaOverride, fUseStandardRGBColorSpace, fBigDebug,
        fResourceCacheUsage, fResourceCacheMaxUsage, fMarzelZoom, fMouseX, fMouseY, fMouseDown, fRMouseDown,
        fMMouseDown, fMousePosChange, fMouseWheelX, fMouseWheelY, fMouseWheelReverse, fShiftKeyDown,
        fControlKeyDown, fEscapeKeyDown, fAltKeyDown, fCmdWinKeyDown, fGuiWindowIsOpen, fUpKeyDown, fDownKeyDown,
        fLeftKeyDown, fRightKeyDown;
    Model::cStringWrap fKeyPressed;
    Model::cFloatWrap fMarzelIdleFps, fVerboseTrace, fDebugRenderArea;
    Model::cStringWrap fMainBackground;
    int32_t fBackgroundId = -1;
    Model::cStringWrap fTextEditorText;
    Model::cFloatWrap fTextEditorIsEditing;
    std::vector<std::shared_ptr<iSharedUserResource>> fImages;  // pairs: 1x at even, 2x after it
    std::vector<std::shared_ptr<iSharedUserResource>> fFonts;
    Block::pBlock fAudioRoot;
    std::vector<cWavData> fWavData;  // only grows: an index names one entry for the window's life
    std::map<int32_t, std::unique_ptr<cSwapWavData>> fPendingWavSwaps;
    std::map<int32_t, std::unique_ptr<cSwapAudioRoot>> fPendingRootSwaps;
    // User ids of the window handle's listeners.
    static constexpr int32_t kWavAcknowledged = 0;
    static constexpr int32_t kRootAcknowledged = 1;
    int32_t fTransportIds[6] = {-1, -1, -1, -1, -1, -1};
    float fWatchdogHostPosition = -1.0f;
    float fWatchdogTimeStamp = 0.0f;
    int32_t fWatchdogCountdown = 4;
    cMidiFile fRecordedMidi;  // 960 ticks per quarter, 120 bpm, 4/4; one empty track once built
    std::vector<Model::cMidiFileEvent> fRecordedEvents;  // absolute ticks
    bool fWasRecording = false, fWasHostPlaying = false;
    bool fWaitingForFirstNote = true;
    int32_t fRecordingMidiId = -1;
    int32_t fRecordTrimCountdown = 0;
    // "RecordedMidiText", "HostTimeSignRatio", "RecordedMidiEvents", "RecordedMidiBeatLength",
    // "RecordedMidiPosition", "RecordingMidiStopOnRewind", "RecordingMidiStopOnHostStop",
    // "RecordedMidiTrimBegSecs", "RecordedMidiTrimEnd"
    int32_t fRecordingIds[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    float fRecordStartTimeStamp = 0.0f, fRecordStartHostPosition = 0.0f;
    int32_t fRecordedTicks = 0;
    int32_t fCommandLineId = -1;
    int32_t fDownloadIds[7] = {-1, -1, -1, -1, -1, -1, -1};
    cDBTableBeats fBeatTable;  // the groove library of the beat procedures, group index on
    // The filter maps of the scripts, addressed by their position; never removed.
    std::vector<std::shared_ptr<cMidiFilterMapWithModel>> fMidiFilterMaps;
    bool fScriptDrawing = false;
    sdBitmap fWindowImage;
    int32_t fWidth = 0, fHeight = 0;                    // logical size the image was made for
    int32_t fRequestedWidth = 0, fRequestedHeight = 0;  // as the host last realised it
    std::vector<sdRect> fDirtyRects;                    // queued, not yet invalidated on the host
    std::vector<sdRect> fInvalidatedRects;              // invalidated on the host, not yet drawn
    std::vector<sdRect> fClipStack;                     // the display list's, kept between lists
    std::vector<float> fDisplayList;                    // reused from frame to frame
    cSorvelGraphDrawing fReverbGraph;
    std::map<std::string, std::shared_ptr<PemThreads::MutexLock>> fHeldLocks;  // lockMutex's, until the event ends
    std::vector<std::shared_ptr<cWebBrowserData>> fWebBrowsers;  // in creation order; an index is kept for good
    uint32_t fDebugRandom = 0x2545F491u;  // the debug fill's own generator state
    int32_t fDrawDepth = 0;
    std::chrono::steady_clock::time_point fDrawStart{};
    int64_t fDrawSumMicros = 0, fDrawCount = 0, fDrawMaxMicros = 0;
    uint32_t fIdleTicks = 0;
    // The idle ticks so far, as the cloud folders count their sync interval.
    int32_t idleTickCount() const { return static_cast<int32_t>(std::min<uint32_t>(fIdleTicks, INT32_MAX)); }
    bool fCacheLimitChanged = false, fColourSpaceChanged = false;
    bool fRecordingSawNoteOff = false;
    sdFont fFont2x, fFont1x;
    sdFont* fCurrentFont = &fFont1x;
    Model::ObserverHandle fWindowHandle;
    Model::ObserverHandle fScriptHandle;
    Model::cFloatWrap fForceDoOneLuaPass, fNumDrawingPasses;
    Model::cFloatWrap fPlugWidth, fPlugHeight;
    cWaveSplicer fSplicer;  // the offline hit finder of the loop-splicing procedure
    uint32_t fTraceCounter = 0;
    Model::cFloatWrap fIdleTimerTick;
    int32_t fSharedPresetsListId = -1, fMeasurePerformanceId = -1, fFlushIdleObserverEnableId = -1;
    bool fMeasureDraw = false;
    bool fMeasureMouse = false;
    Model::cCircularQueue fMeasuredDrawTimeHistory, fMeasuredMouseTimeHistory, fMeasuredProcessTimeHistory;
    Model::ObserverHandle fHandleB, fHandleA;
    Block::pDriveManager fDriveManager;
    Model::ObserverHandle fBlockObserverHandle;  // the handles of fAudioRoot's blocks
    Model::ObserverHandle fBlockParamHandle;
    bool fTraceVerbose = false;
    Model::pCache fParamCache;
    std::map<std::string, cCloudIndexedFolder> fCloudFolders = {{"Shared Presets", {}}};
    std::vector<std::string> fProcOrder;
    std::map<std::string, tProcedure> fProcs;
    pLuaWithModel fLua;  // last member: destroyed first, before what its procedures reach
};

// The editor owner as the instance drives it.
class iGGUI {
public:
    virtual ~iGGUI() = default;
    // One pass of the editor's notification work; 0 when there was none.
    virtual uint32_t flush() = 0;
    // Builds the window at once and runs the editor's start-up scripts.
    virtual void init(const Model::pStore& iStore, const Model::ObserverHandle& iHandleA,
                      const Model::ObserverHandle& iHandleB, const Block::pDriveManager& iDriveManager,
                      iMarzelInstance* iInstance) = 0;
    // The idle tick, also while no editor is open.
    virtual void idle() = 0;
    // A new proxy of the window for that host window, owned by the caller.
    virtual PlugWrap::iGUI* openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI) = 0;
};

// The editor owner: the sole long-term owner of the window; each opened editor gets a fresh
// proxy that holds the window too and tells the owner when the host deletes it.
class cGGUI final : public iGGUI, public Model::iObserver, public iGUIProxyCallbacks {
public:
    cGGUI();
    // Releases the window, then the store; a proxy the host still keeps holds the window on.
    ~cGGUI() override;
    cGGUI(const cGGUI&) = delete;
    cGGUI& operator=(const cGGUI&) = delete;

    uint32_t flush() override;
    void init(const Model::pStore& iStore, const Model::ObserverHandle& iHandleA,
              const Model::ObserverHandle& iHandleB, const Block::pDriveManager& iDriveManager,
              iMarzelInstance* iInstance) override;
    void idle() override;
    PlugWrap::iGUI* openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI) override;
    // Does nothing.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // The host deleted the current proxy: the window closes.
    void guiDeleted() override;

    cLuaGGUIWindow* getWindow() { return fWindow.get(); }
    cGUIProxy* getCurrentProxy() const { return fCurrentProxy; }

private:
    // The owner side of one handed-out proxy: tells the owner when the host deletes the proxy,
    // and lets the owner detach a proxy that outlives it.
    struct cProxyLink final : public iGUIProxyCallbacks {
        cGGUI* fOwner = nullptr;
        cGUIProxy* fProxy = nullptr;  // null once the host deleted it
        void guiDeleted() override;
    };

    Model::pStore fStore;
    std::shared_ptr<cLuaGGUIWindow> fWindow;
    cGUIProxy* fCurrentProxy = nullptr;  // not owned: the host deletes it
    std::vector<std::unique_ptr<cProxyLink>> fProxyLinks;
};

cGGUI* GUI_createInstance();

// The resource cache's size limit for "ResourceCacheMaxUsage" (in units of 2^30 bytes):
// computed in 64 bits, NaN taken as 0.2, limited to 0 .. 2^36 bytes.
int64_t resourceCacheLimitBytes(float iGigabytes);

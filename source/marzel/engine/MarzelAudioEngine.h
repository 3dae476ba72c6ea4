// cMarzelAudioEngine: the audio side of one instance (iAudioEngine). At init it publishes its
// model objects, builds its root container, runs "AudioBoot.lua" in a Lua state of its own
// (whose procedures createBlock, connect, pushMidiEvent and getLatencySamples it serves) and
// makes the audio input block. At prepare it adopts a root handed over by token through
// "AudioRootPtr" (see AudioRootRegistry.h) and orders the drivers of that graph; process cuts
// the host's blocks into 64-frame batches and pulls the root's "outAudio" (or the port that
// "AudioDebugMonitorPort" names) once per batch. Each batch flushes the engine's two block
// handles and those of the adopted graph, whose blocks nothing reaches before the adoption.
// Threads: as iAudioEngine. The Lua state, the block handles, the drive list and the graph
// are used only by the audio thread once processing has started.
#pragma once

#include "LuaWithModel.h"
#include "MarzelAudio.h"

#include <cstdint>
#include <string>
#include <vector>

class iMarzelGlobals;

class cMarzelAudioEngine final : public iAudioEngine, public iHardCodedLuaListener, public Model::iObserver {
public:
    cMarzelAudioEngine();
    ~cMarzelAudioEngine() override;
    cMarzelAudioEngine(const cMarzelAudioEngine&) = delete;
    cMarzelAudioEngine& operator=(const cMarzelAudioEngine&) = delete;

    void init(const Model::pStore& iStore, const Model::ObserverHandle& iBlockObserverHandle,
              const Model::ObserverHandle& iBlockParamHandle, const Block::pDriveManager& iDriveManager) override;
    int flush() override { return 0; }
    void updateTransport(float iTempo, int iNumerator, int iDenominator, bool iPlaying, double iPpqPosition,
                         bool iJump) override;
    void stopTransport() override;
    void prepare(int32_t iInChannels, int32_t iOutChannels, float iSampleRate, int32_t iMaxBlockSize) override;
    void process(int iFrames, float* const* iChannels, int iInChannels, int iOutChannels, int iNumMidiEvents,
                 const PlugWrap::cMidiEvent* iMidiEvents) noexcept override;
    void restart() noexcept override;
    Block::pBlockFactory getBlockFactory() override { return fFactory; }

    // The audio script's procedures (createBlock, connect, pushMidiEvent, getLatencySamples).
    void proc(const std::string& iName, const Diluculum::LuaValueList& iArguments,
              Diluculum::LuaValueList& oResults) override;
    // audio thread (block observer handle): follows "AudioDebugMonitorPort".
    void objectChanged(int32_t iId, int32_t iUserId) override;

    //==== diagnostics (not while processing) ====
    const Block::pBlock& getRoot() const { return fRoot; }
    const Block::pBlock& getAudioInBlock() const { return fAudioIn; }
    uint64_t getOwnRootToken() const { return fOwnToken; }
    int32_t getBatchClock() const { return fBatchClock; }
    bool scriptHasProcess() const { return fScriptHasProcess; }
    const pLuaWithModel& getLua() const { return fLua; }
    bool isMonitoring() const { return fMonitor.fFrom != nullptr; }
    size_t getPendingMidiEventCount() const { return fPendingMidi.size(); }
    int64_t getDroppedMidiEvents() const { return fDroppedMidiEvents; }

    static constexpr size_t kMaxPendingMidiEvents = 2048;
    static constexpr int32_t kMinDriveMul = -16384;  // frames per call at most 16384 ...
    static constexpr int32_t kMaxDriveMul = 16;      // ... or 16 times the host's frames
    static constexpr int32_t kReportBytes = 512;

private:
    struct cIds {
        int32_t fTimeStamp = -1, fSampleRate = -1, fHostTempo = -1, fHostTimeSign = -1, fHostTimeSignRatio = -1;
        int32_t fHostIsPlaying = -1, fHostPosition = -1, fHostResyncPosition = -1, fHostResyncBeatPosition = -1;
        int32_t fHostResyncTimeStamp = -1, fHostPositionBeat = -1, fHostPositionFrac = -1, fHostMarkFirstBeat = -1;
        int32_t fHostFirstBeatOffset = -1, fForceResync = -1, fOverrideHostTransport = -1;
        int32_t fNumInChannels = -1, fNumOutChannels = -1, fAudioRootPtr = -1, fAudioRootPtrCount = -1;
        int32_t fAudioDebugMonitorPort = -1, fMonitorSetCountMax = -1, fMonitorGetCountMax = -1;
    };

    void createModelObjects();
    void runAudioBoot();
    void updateBlockSystem();
    void adoptRoot(const Block::pBlock& iRoot);
    // audio thread: no allocation; the monitor connection from the text of "AudioDebugMonitorPort".
    void resolveMonitor() noexcept;
    // audio thread: no allocation, no blocking lock, no I/O
    void renderOneBatch(int iInChannels) noexcept;
    void exchangeExact(float* const* iChannels, int32_t iHostFrame, int32_t iCount, int iInChannels, int iOutChannels) noexcept;
    void exchangeStretched(float* const* iChannels, int64_t iDone, int32_t iCount, int64_t iFrames, int64_t iTotal,
                           int iInChannels, int iOutChannels) noexcept;
    int64_t framesToRender(int iFrames, bool& oExact) noexcept;
    double readHostPosition() noexcept;
    void writeHostPosition(double iTicks) noexcept;
    void sendNotifications(float iTime, bool iDrive) noexcept;
    void reportAudioError(const char* iWhere, const char* iText) noexcept;
    uint32_t nextRandom() noexcept;

    Model::pStore fStore;
    Model::ObserverHandle fBlockParamHandle;
    Model::ObserverHandle fBlockObserverHandle;
    Block::pDriveManager fDriveManager;
    Block::pBlockFactory fFactory;
    Block::cConnection fOutput;
    Block::pBlock fRoot;
    Block::pBlock fAudioIn;
    Block::cConnection fInputConnection;  // the audio input block to the adopted root's "inAudio"
    // The handles the adopted graph's blocks listen through besides the engine's own (a graph
    // built by the editor has a pair of its own): flushed with them, and only from adoption on.
    std::vector<Model::ObserverHandle> fGraphParamHandles;
    std::vector<Model::ObserverHandle> fGraphObserverHandles;
    uint64_t fOwnToken = 0;
    Block::cConnection fMonitor;
    pLuaWithModel fLua;
    bool fScriptHasProcess = false;
    std::shared_ptr<iMarzelGlobals> fGlobals;
    Block::cAudioBatchBuffer fOutputBuffer;
    Block::cAudioBatchBuffer fInputBuffer;
    int32_t fPositionInBatch = 0;
    std::vector<PlugWrap::cMidiEvent> fPendingMidi;
    int64_t fDroppedMidiEvents = 0;
    bool fSyncEveryBatch = false;
    bool fProcessing = false;
    bool fListening = false;
    Model::cFloatWrap fMonitorSetCountMax;
    Model::cFloatWrap fMonitorGetCountMax;
    Model::cFloatWrap fProcessDriveMul;
    Model::cFloatWrap fModelSyncDriveEnable;
    cIds fIds;
    float fSampleRate = 0.0f;
    int32_t fRootInChannels = 0;
    int32_t fRootOutChannels = 0;
    float fLastOverride = -1.0f;
    double fOverrideFraction = 0.0;
    int64_t fOverrideTicks = 0;
    double fHostPosition = 0.0;  // "HostPosition" kept in double; the model gets the float
    int32_t fBatchClock = 0;
    uint32_t fRandom = 0x2545F491u;
    float fHeldInput[Block::kMaxChannels] = {};  // one host frame's input while it is stretched
    char fMonitorText[512] = {};
    char fReport[kReportBytes] = {};
};

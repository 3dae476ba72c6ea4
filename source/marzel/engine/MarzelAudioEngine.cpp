/*
 * Renders an instance's audio by collecting host samples in a batch buffer and pulling one batch
 * from the root block each time the buffer is full. init creates the model objects, builds the
 * engine's own root and runs the audio script, and prepare may then swap the root for one named by
 * a registry token before it sizes the buffers and prepares the graph. process settles the
 * transport, alternates sample exchange with renderOneBatch, and leaves a partly filled batch for
 * the next call. Model objects carry the settings between host, script and graph, and
 * fPositionInBatch and fBatchClock carry the progress from call to call.
 */
#include "MarzelAudioEngine.h"

#include "AudioRootRegistry.h"
#include "BlockContainer.h"
#include "BlockLuaMidiProcessor.h"
#include "BlockMiscRouting.h"
#include "BlockNumbers.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelAudioUtils.h"
#include "MarzelGlobals.h"
#include "MarzelVisTree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

constexpr const char* kInitSignature =
    "virtual void cMarzelAudioEngine::init(const Model::pStore &, const Model::ObserverHandle &, const "
    "Model::ObserverHandle &, const Block::pDriveManager &)";
constexpr const char* kPrepareSignature = "virtual void cMarzelAudioEngine::prepare(int32_t, int32_t, float, int32_t)";
constexpr const char* kProcSignature =
    "virtual void cMarzelAudioEngine::proc(const std::string &, const Diluculum::LuaValueList &, "
    "Diluculum::LuaValueList &)";
constexpr const char* kAudioBootFile = "AudioBoot.lua";
constexpr const char* kAudioBootFailed = "cMarzelAudioEngine::init() AudioBoot.txt exception: exception: ";
constexpr const char* kAudioBootUnknown = "cMarzelAudioEngine::init() AudioBoot.txt exception:unknown exception";
constexpr const char* kNoSuchProc = "No such proc (in audio): ";
constexpr const char* kCreateBlockWhileProcessing = "createBlock() not allowed while processing";
constexpr const char *kConnectWhileProcessing = "connect() not allowed while processing";
constexpr const char* kBadPushMidiEvent = "pushMidiEvent() Bad parameters!";
constexpr const char *kBadGetLatencySamples = "getLatencySamples() Bad parameters!";

constexpr int32_t kBatch = Block::kBatchFrames;
// 1920 ticks per beat divided by 60 seconds is 32. At 120 BPM that makes 3840 ticks per second, or
// 0.08 ticks per frame at 48000 Hz.
constexpr float kTicksPerSecondPerBpm = 32.0f;  // 1920 ticks per quarter note
constexpr float kSilenceThreshold = Block::kSilenceLevel;
// Ticks per quarter note: updateTransport turns a host position of 2.5 quarter notes into 4800
// ticks.
constexpr double kPositionScale = 1920.0;

// A float from the model as an integer, truncated; NaN gives 0 and large values saturate.
int32_t truncToInt(float iValue) {
    // NaN is the one value that differs from itself.
    if (!(iValue == iValue)) return 0;
    // 2147483520 is the largest float below 2^31, since floats are 128 apart there. Converting a
    // float outside the int32_t range would be undefined.
    if (iValue >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
    if (iValue <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(iValue);
}

// An index past the end counts as "not a number", so the callers need no size check of their own.
bool isNumber(const LuaValueList& iArgs, size_t iIndex) {
    return iIndex < iArgs.size() && iArgs[iIndex].type() == LuaValue::kNumber;
}
// Wraps instead of saturating: 300 becomes 44 and -1 becomes 255.
uint8_t toByte(const LuaValue& iValue) { return static_cast<uint8_t>(static_cast<uint64_t>(iValue.asInteger()) & 0xFFu); }

// Every block of the graph below iBlock (iBlock included).
void collectBlocks(Block::iBlock* iBlock, std::unordered_set<const Block::iProcessor*>& oBlocks) {
    // A failed insert means the block was visited before, which ends the recursion there. The set
    // holds iProcessor pointers because the drive list's filter in prepare is asked with those.
    if (iBlock == nullptr || !oBlocks.insert(iBlock).second) return;
    if (Block::iConstruct* construct = iBlock->getConstructInterface())
        for (Block::iBlock* child : construct->getBlocks()) collectBlocks(child, oBlocks);
}

// Adds iHandle to ioList unless it is empty, one of the engine's own or listed already.
void addHandleOnce(std::vector<Model::ObserverHandle>& ioList, const Model::ObserverHandle& iHandle,
                   const Model::ObserverHandle& iOwnA, const Model::ObserverHandle& iOwnB) {
    // renderOneBatch flushes the engine's own two handles by itself, so listing them, or listing a
    // shared handle twice, would flush the same queue twice in a batch.
    if (!iHandle || iHandle == iOwnA || iHandle == iOwnB) return;
    if (std::find(ioList.begin(), ioList.end(), iHandle) == ioList.end()) ioList.push_back(iHandle);
}

// The parameter and observer handles of the creation records below iBlock (iBlock included)
// that are not the engine's own two.
void collectHandles(Block::iBlock* iBlock, const Model::ObserverHandle& iOwnA, const Model::ObserverHandle& iOwnB,
                    std::vector<Model::ObserverHandle>& oParams, std::vector<Model::ObserverHandle>& oObservers) {
    if (iBlock == nullptr) return;
    // A block that is no abcBlock has no creation record to read, but its children are still
    // searched below.
    if (const auto* block = dynamic_cast<const Block::abcBlock*>(iBlock)) {
        const Block::cCreateArguments& record = block->getCreateArguments();
        addHandleOnce(oParams, record.fBlockParamHandle, iOwnA, iOwnB);
        addHandleOnce(oObservers, record.fBlockObserverHandle, iOwnA, iOwnB);
    }
    if (Block::iConstruct* construct = iBlock->getConstructInterface())
        for (Block::iBlock* child : construct->getBlocks()) collectHandles(child, iOwnA, iOwnB, oParams, oObservers);
}

// Marks the calling thread as the audio thread while it lives, then restores the mark.
class cAudioThreadScope {
public:
    cAudioThreadScope() : fWasAudio(Tavik::isAudioThread()) { Tavik::markAudioThread(true); }
    ~cAudioThreadScope() { Tavik::markAudioThread(fWasAudio); }

private:
    bool fWasAudio;
};

} // namespace

//==== construction and set-up ====

cMarzelAudioEngine::cMarzelAudioEngine() : fFactory(Block::createBlockFactory()) {
    // The block classes of the engine's own layer.
    if (auto* factory = dynamic_cast<Block::cBlockFactory*>(fFactory.get()))
        factory->registerBlockClass("cLuaMidiProcessor", &Block::createLuaMidiProcessorBlock);
    // The audio script can push events as early as its boot run, before prepare reserves the room
    // again.
    fPendingMidi.reserve(kMaxPendingMidiEvents);
}

cMarzelAudioEngine::~cMarzelAudioEngine() {
    // fListening is set once init has registered this object, so it also tells that fStore exists.
    // Without the removal the store would keep a pointer to a destroyed engine.
    if (fListening) fStore->removeListener(fBlockObserverHandle, fIds.fAudioDebugMonitorPort, -1, this);
    // The adopted root may outlive the engine in its builder: it must not keep an input from
    // the audio input block that goes now.
    fInputConnection.disconnect();
    fInputConnection = Block::cConnection();
    // Stays 0 when init never ran; there is then nothing to withdraw.
    if (fOwnToken != 0) AudioRootRegistry::withdraw(fOwnToken);
}

int32_t latencyValueToFrames(double iValue, double iSampleRate, int32_t iMaxFrames) {
    double frames = 0.0;
    if (iValue >= 0.0) {
        frames = std::trunc(iSampleRate * iValue + 0.5);
    } else if (iValue > -1.0) {
        frames = std::ceil(std::trunc(0.5 - iSampleRate * iValue) / kBatch) * kBatch;
    } else if (iValue <= -1.0) {
        frames = std::ceil(std::trunc(0.5 - kBatch * iValue) / kBatch) * kBatch;
    }
    // NaN or out of range: 0 or the cap, never an undefined conversion.
    if (!(frames >= 0.0)) return 0;
    // The comparison is made in double, before the cast, so an infinite or huge product meets the
    // cap and never reaches the conversion.
    return frames >= static_cast<double>(iMaxFrames) ? iMaxFrames : static_cast<int32_t>(frames);
}

iAudioEngine* AudioEngine_createInstance() {
    Tavik::cScopeTrace scope(true);
    scope("iAudioEngine *AudioEngine_createInstance()");
    return new cMarzelAudioEngine();
}

// The order matters. The model objects come first because the later steps use their ids, and the
// root exists before the audio script runs because the script's createBlock and connect work on
// its construct interface. fOutput looks up "outAudio" after the script has had its chance to
// change the root.
void cMarzelAudioEngine::init(const Model::pStore& iStore, const Model::ObserverHandle& iBlockObserverHandle,
                              const Model::ObserverHandle& iBlockParamHandle, const Block::pDriveManager& iDriveManager) {
    Tavik::cScopeTrace scope(true);
    scope("%s", kInitSignature);
    fStore = iStore;
    fBlockObserverHandle = iBlockObserverHandle;
    fBlockParamHandle = iBlockParamHandle;
    fDriveManager = iDriveManager;

    createModelObjects();
    // Differs from both 0 and 1, so the first process call sees a change of the override. With the
    // override off, that call requests a resync and so publishes "HostResyncPosition" once.
    fLastOverride = -1.0f;
    fGlobals = getMarzelGlobals();
    fRoot = createRootBlock(fFactory, fStore);
    runAudioBoot();

    // The engine owns this block, and it stays outside the root's graph: prepare, restart and the
    // drive list therefore name it separately. adoptRoot connects it to a root's "inAudio".
    fAudioIn = Block::createAudioInBlock(Block::cCreateArguments{.fPath = "AudioIn",
                                                                 .fClassName = "cAudioIn",
                                                                 .fModel = fStore,
                                                                 .fAddToStateSet = true,
                                                                 .fAddToParamSet = true},
                                         fInputBuffer);
    fOutput = Block::cConnection(fRoot, "outAudio", nullptr, "", false);

    // "AudioRootPtr" names the engine's own root until something else is written there.
    fOwnToken = AudioRootRegistry::add(fRoot);
    // While this token stands, updateBlockSystem finds fRoot itself behind it and changes nothing.
    AudioRootRegistry::publish(fStore, fOwnToken);

    Model::getOrCreateString(fStore, "BlockReflectionCSV", "", 0);
    if (fOutput.fFromPort != -1) updateReflectionTreeModel(fRoot, fStore);
}

void cMarzelAudioEngine::createModelObjects() {
    const auto floatObject = [this](const char *iName, float iDefault) {
        return Model::getOrCreate(fStore, iName, iDefault, false);
    };
    const auto stringObject = [this](const char *iName, const char *iDefault) {
        return Model::getOrCreateString(fStore, iName, iDefault, static_cast<int32_t>(std::strlen(iDefault)));
    };
    fIds.fMonitorSetCountMax = floatObject("MonitorSetCountMax", 0.0f);
    fIds.fMonitorGetCountMax = floatObject("MonitorGetCountMax", 0.0f);
    // These two ids stay local because the engine reads the values through the parameter objects
    // initialised below, not by id.
    const int32_t driveMul = floatObject("ProcessDriveMul", 1.0f);
    const int32_t driveEnable = floatObject("ModelSyncDriveEnable", 1.0f);
    fIds.fTimeStamp = floatObject("TimeStamp", 0.0f);
    fIds.fSampleRate = floatObject("SampleRate", 44100.0f);
    fIds.fHostTempo = floatObject("HostTempo", 120.0f);
    fIds.fHostTimeSign = stringObject("HostTimeSign", "4/4");
    fIds.fHostTimeSignRatio = floatObject("HostTimeSignRatio", 1.0f);
    fIds.fHostIsPlaying = floatObject("HostIsPlaying", 0.0f);
    fIds.fHostPosition = floatObject("HostPosition", 0.0f);
    fIds.fHostResyncPosition = floatObject("HostResyncPosition", 0.0f);
    fIds.fHostResyncBeatPosition = floatObject("HostResyncBeatPosition", 0.0f);
    fIds.fHostResyncTimeStamp = floatObject("HostResyncTimeStamp", 0.0f);
    fIds.fHostPositionBeat = floatObject("HostPositionBeat", 0.0f);
    fIds.fHostPositionFrac = floatObject("HostPositionFrac", 0.0f);
    fIds.fHostMarkFirstBeat = floatObject("HostMarkFirstBeat", 0.0f);
    fIds.fHostFirstBeatOffset = floatObject("HostFirstBeatOffset", 0.0f);
    fIds.fForceResync = floatObject("ForceResync", 0.0f);
    fIds.fOverrideHostTransport = floatObject("OverrideHostTransport", 0.0f);
    fIds.fNumInChannels = floatObject("NumInChannels", 2.0f);
    fIds.fNumOutChannels = floatObject("NumOutChannels", 2.0f);
    fIds.fAudioRootPtr = stringObject("AudioRootPtr", "");
    fIds.fAudioRootPtrCount = floatObject("AudioRootPtrCount", 0.0f);
    fIds.fAudioDebugMonitorPort = stringObject("AudioDebugMonitorPort", "");
    floatObject("VerboseTraceAudio", 0.0f);

    fMonitorSetCountMax.init(fStore, fIds.fMonitorSetCountMax, nullptr);
    fMonitorGetCountMax.init(fStore, fIds.fMonitorGetCountMax, nullptr);
    fProcessDriveMul.init(fStore, driveMul, fBlockParamHandle);
    fModelSyncDriveEnable.init(fStore, driveEnable, fBlockParamHandle);
    // Starts the double copy from what the store holds, so that the first readHostPosition does
    // not take the stored value for somebody else's write.
    fHostPosition = fStore->getFloat(fIds.fHostPosition);
    // Without an observer handle, changes of "AudioDebugMonitorPort" are not heard, and the
    // monitor is resolved at a root's adoption alone.
    if (fBlockObserverHandle) {
        fStore->addListener(fBlockObserverHandle, fIds.fAudioDebugMonitorPort, -1, this, false);
        fListening = true;
    }
}

// Leaves fLua empty when there is no script, which the callers test. A script that fails halfway
// is alerted but keeps its state, since fLua is assigned before the text runs: procedures defined
// before the error remain, and the check for process below still applies.
void cMarzelAudioEngine::runAudioBoot() {
    try {
        if (!fGlobals->resourceExists("app", kAudioBootFile, true)) return;
        std::string text;
        fGlobals->getTextResource("app", kAudioBootFile, true, text, true);
        fLua = LuaWithModel_createInstance(fStore, fGlobals, this, nullptr, true, Diluculum::eLuaAllocator::kPool);
        fLua->doString(text, fGlobals->getFullPath("app", kAudioBootFile, true));
    } catch (const std::bad_alloc& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(true) + kAudioBootFailed + e.what()).c_str());
    } catch (const std::exception& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kAudioBootFailed + e.what()).c_str());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kAudioBootUnknown).c_str());
    }
    if (!fLua) return;
    try {
        // Asked once here, so that a batch need not look the global up. A process function defined
        // after this point is not called by renderOneBatch.
        const LuaValueList results = fLua->doString("return process ~= nil", "");
        fScriptHasProcess =
            !results.empty() && results[0].type() == LuaValue::kBoolean && results[0].asBoolean();
    } catch (const std::exception& e) {
        Tavik::trace("%s", e.what());
        fScriptHasProcess = false;
    }
}

//==== the audio script's procedures ====

void cMarzelAudioEngine::proc(const std::string& iName, const LuaValueList& iArguments, LuaValueList& oResults) {
    // Serves the audio script's calls by name. The script's own arguments start at index 1, after
    // the procedure's name. An unknown name or a bad argument is thrown as an exception to the
    // caller.
    Tavik::cScopeTrace scope(true);
    scope("%s", kProcSignature);
    if (iName == "createBlock") {
        // A block made here would be added, unprepared, to the graph being rendered.
        if (fProcessing) MARZEL_THROW(std::runtime_error(kCreateBlockWhileProcessing));
        // The globals travel as the sample store: cLuaMidiProcessor casts that field back to
        // iMarzelGlobals to set up its own Lua state.
        runCreateBlockProc(iArguments, fFactory, fRoot ? fRoot->getConstructInterface() : nullptr,
                           {.fModel = fStore,
                            .fBlockObserverHandle = fBlockObserverHandle,
                            .fBlockParamHandle = fBlockParamHandle,
                            .fSampleStore = fGlobals});
        return;
    }
    if (iName == "connect") {
        // The script's process function and its notifications run inside the engine's process,
        // when the graph is about to be pulled; its connections must not change at that moment.
        if (fProcessing) MARZEL_THROW(std::runtime_error(kConnectWhileProcessing));
        runConnectProc(iArguments, fRoot ? fRoot->getConstructInterface() : nullptr);
        return;
    }
    if (iName == "pushMidiEvent") {
        for (size_t i = 1; i <= 5; ++i)
            if (!isNumber(iArguments, i)) MARZEL_THROW(std::runtime_error(kBadPushMidiEvent));
        // Fixed room: the list never grows on the audio thread; what does not fit is counted.
        if (fPendingMidi.size() >= kMaxPendingMidiEvents) {
            // A full list raises no error, so the script's run goes on and the event is lost.
            ++fDroppedMidiEvents;
            return;
        }
        PlugWrap::cMidiEvent event;
        // Keeps the low 32 bits as a signed value: -1 stays -1, and 4294967297 becomes 1.
        event.fSampleOffset = static_cast<int32_t>(static_cast<uint64_t>(iArguments[1].asInteger()) & 0xFFFFFFFFu);
        event.fStatus = toByte(iArguments[2]);
        event.fData1 = toByte(iArguments[3]);
        event.fData2 = toByte(iArguments[4]);
        event.fExtra = toByte(iArguments[5]);
        fPendingMidi.push_back(event);
        return;
    }
    if (iName == "getLatencySamples") {
        if (!isNumber(iArguments, 1)) MARZEL_THROW(std::runtime_error(kBadGetLatencySamples));
        // Read from the model and not from fSampleRate, so the script can ask while it boots,
        // before the first prepare: the object's default of 44100 then applies.
        const double rate = fStore ? fStore->getFloat(fIds.fSampleRate) : 0.0;
        // Narrowed to float first, the precision in which the model hands out its values.
        const float w = static_cast<float>(iArguments[1].asNumber());
        oResults.emplace_back(static_cast<int>(latencyValueToFrames(w, rate, std::numeric_limits<int32_t>::max())));
        return;
    }
    MARZEL_THROW(std::runtime_error(kNoSuchProc + iName));
}

//==== root hand-over and the monitor port ====

void cMarzelAudioEngine::updateBlockSystem() {
    // Read as bytes: a token may hold zero bytes.
    const int32_t size = fStore->getStringSize(fIds.fAudioRootPtr);
    // An empty object names no root, and the current one stays.
    if (size <= 0) return;
    uint64_t token = 0;
    char bytes[sizeof(token)];
    // Sizes that are a multiple of eight pass the first test, so 16 passes and 12 does not. The
    // second test demands that eight bytes really arrived in the buffer.
    if (size % static_cast<int32_t>(sizeof(token)) != 0 ||
        fStore->getString(fIds.fAudioRootPtr, bytes, sizeof(bytes)) != static_cast<int32_t>(sizeof(bytes))) {
        Tavik::trace("AudioRootPtr: %d bytes are no root token; ignored", static_cast<int>(size));
        return;
    }
    std::memcpy(&token, bytes, sizeof(token));  // only the first counts
    // This shared reference keeps the root alive during the adoption, even if its builder
    // withdraws the token meanwhile.
    const Block::pBlock root = AudioRootRegistry::find(token);
    if (!root) {
        Tavik::trace("AudioRootPtr: unknown root token; ignored");
        return;
    }
    // Compared by identity: a new token for the current root causes no reconnection and does not
    // move "AudioRootPtrCount".
    if (root == fRoot) return;
    adoptRoot(root);
}

// Moves the engine from the old root to iRoot. prepare reaches this through updateBlockSystem,
// before it reads the root's ports and prepares the graph, so a new root is sized and prepared in
// the same call. The steps keep one rule: whatever refers to the old graph is dropped or replaced
// before the count at the end is raised.
void cMarzelAudioEngine::adoptRoot(const Block::pBlock& iRoot) {
    // The old root keeps no input from the audio input block (its builder may free it now),
    // and nothing here points into it any more once the monitor is resolved again.
    fInputConnection.disconnect();
    fInputConnection = Block::cConnection();
    fMonitor = Block::cConnection();
    fRoot = iRoot;
    AudioRootRegistry::replace(fOwnToken, fRoot);  // the own token names the current root
    // From now on the batches flush the new graph's handles and no longer the old one's, whose
    // builder may release it as soon as it sees the acknowledgement below.
    fGraphParamHandles.clear();
    fGraphObserverHandles.clear();
    collectHandles(fRoot.get(), fBlockParamHandle, fBlockObserverHandle, fGraphParamHandles, fGraphObserverHandles);

    Block::cConnection input(fAudioIn, "out", fRoot, "inAudio", false);
    // A root without "inAudio" leaves fTo null; it gets no input connection and can still render.
    if (input.fTo != nullptr) {
        fInputConnection = input;
        fInputConnection.connect();
        // A root that rendered before (handed over again) may hold sleeping connections
        // behind "inAudio"; the new input's wake-ups would stop at the fresh, awake one.
        input.fTo->wakeUp(input.fToPort, fBatchClock);
    }
    fOutput = Block::cConnection(fRoot, "outAudio", nullptr, "", false);
    resolveMonitor();
    // Raised last, because a builder takes the change as leave to release the old root. By now the
    // connections, the handle lists and the monitor refer to the new one.
    fStore->setFloat(fIds.fAudioRootPtrCount, fStore->getFloat(fIds.fAudioRootPtrCount) + 1.0f);
}

// Finds the port named by "AudioDebugMonitorPort" below the current root, or leaves the monitor
// off. The first five characters are skipped unread, the last dot separates path and port, and
// slashes separate block names: after the prefix, "Group/Gain.out" means port "out" of block
// "Gain" inside "Group". A container's name may thus hold a dot, a port's name may not.
void cMarzelAudioEngine::resolveMonitor() noexcept {
    fMonitor = Block::cConnection();
    if (!fStore || !fRoot) return;
    const int32_t size = fStore->getStringSize(fIds.fAudioDebugMonitorPort);
    // A text too long for the fixed buffer is refused whole, since a shortened path could name a
    // different block.
    if (size < 5 || size >= static_cast<int32_t>(sizeof(fMonitorText))) return;
    const int32_t n = fStore->getString(fIds.fAudioDebugMonitorPort, fMonitorText, sizeof(fMonitorText) - 1);
    const std::string_view text(fMonitorText, static_cast<size_t>(n < 0 ? 0 : n));
    const size_t dot = text.rfind('.');
    // Checked again on the bytes really read. A dot within the first five characters would make
    // the length passed to substr wrap around.
    if (text.size() < 5 || dot == std::string_view::npos || dot < 5) return;
    std::string_view path = text.substr(5, dot - 5);
    const std::string_view port = text.substr(dot + 1);

    // Down the containers by name, without building strings (this runs on the audio thread).
    Block::iBlock* block = fRoot.get();
    // Each round consumes one name of the path. A missing child, or a block that is no container,
    // makes block null, which ends the search without a monitor; the last name ends it with the
    // block found.
    while (block != nullptr) {
        const size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        Block::iConstruct* construct = block->getConstructInterface();
        Block::iBlock* child = nullptr;
        if (construct != nullptr)
            for (Block::iBlock* candidate : construct->getBlocks())
                if (candidate != nullptr && std::string_view(candidate->getName()) == name) {
                    child = candidate;
                    break;
                }
        block = child;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (block == nullptr) return;
    const Block::pPortManager& manager = block->getPortManager();
    if (!manager) return;
    for (int32_t id : manager->getPortIds())
        if (std::string_view(manager->getPortName(id, false)) == port) {
            // The connection has no destination: renderOneBatch pulls from its source side in
            // place of fOutput.
            fMonitor = Block::cConnection(manager->getProcessor(id), id, nullptr, -1, true);
            return;
        }
}

// Arrives while renderOneBatch flushes the observer queue, which comes before it picks its source,
// so a new monitor port is heard in the same batch.
void cMarzelAudioEngine::objectChanged(int32_t iId, int32_t) {
    if (iId == fIds.fAudioDebugMonitorPort) resolveMonitor();
}

//==== prepare and transport ====

void cMarzelAudioEngine::prepare(int32_t iInChannels, int32_t iOutChannels, float iSampleRate, int32_t) {
    Tavik::cScopeTrace scope(true);
    scope("%s", kPrepareSignature);
    const float previousRate = fSampleRate;
    // Written as a negated range test so that NaN is refused too. A refused rate leaves the
    // previous one in force, or the default when there was none.
    if (!(iSampleRate >= Block::kMinSampleRate && iSampleRate <= Block::kMaxSampleRate)) {
        if (gLogUtilsTraceVerbose) Tavik::trace("Warning! Ignoring bogus sample rate info received from host!");
        if (fSampleRate == 0.0f) fSampleRate = Block::kDefaultSampleRate;
    } else {
        fSampleRate = iSampleRate;
    }
    if (fSampleRate != previousRate) fStore->setFloat(fIds.fSampleRate, fSampleRate);
    if (gLogUtilsTraceVerbose) Tavik::trace("Sample rate: %f", static_cast<double>(fSampleRate));

    const int32_t inChannels = std::max(iInChannels, 0);
    const int32_t outChannels = std::max(iOutChannels, 0);
    fStore->setFloat(fIds.fNumInChannels, static_cast<float>(inChannels));
    fStore->setFloat(fIds.fNumOutChannels, static_cast<float>(outChannels));
    if (gLogUtilsTraceVerbose) Tavik::trace("Channel config: %d In -> %d Out", inChannels, outChannels);

    // Must come before the port lookups and the prepare calls below, as it may replace fRoot.
    updateBlockSystem();

    const Block::pPortManager rootPorts = fRoot->getPortManager();
    const int32_t outId = rootPorts->getPortId("outAudio");
    const int32_t inId = rootPorts->getPortId("inAudio");
    // A missing port counts as zero channels. The exchange methods then copy nothing for it, and
    // exchangeExact fills the host's outputs with silence.
    fRootOutChannels = outId == -1 ? 0 : rootPorts->getPortChannels(outId);
    fRootInChannels = inId == -1 ? 0 : rootPorts->getPortChannels(inId);
    // Sized for the larger of the two sides, so that the root's channels all have a buffer even
    // when the host offers fewer.
    fOutputBuffer.setNumChannels(std::max(outChannels, fRootOutChannels));
    fInputBuffer.setNumChannels(std::max(inChannels, fRootInChannels));
    fOutputBuffer.fGain = 0.0f;
    fInputBuffer.fGain = 0.0f;
    fPositionInBatch = 0;

    fRoot->prepare(fSampleRate);
    fAudioIn->prepare(fSampleRate);
    const Block::pPortManager inPorts = fAudioIn->getPortManager();
    for (int32_t id : inPorts->getPortIds())
        if (Block::iProcessor* data = inPorts->getProcessor(id)) data->prepare(fSampleRate);

    if (fDriveManager) {
        // Only blocks of the adopted graph are driven: a released graph's entries never are.
        std::unordered_set<const Block::iProcessor*> live;
        // The filter below compares addresses with this set and never dereferences the entry it is
        // asked about, so an entry whose block is already gone does no harm.
        collectBlocks(fRoot.get(), live);
        live.insert(fAudioIn.get());
        fDriveManager->rebuildDriveList([&live](Block::iProcessor* iProcessor) { return live.count(iProcessor) != 0; });
    }

    // The time argument is the number of batches per second, 750 at 48000 Hz, as process passes it
    // too.
    if (fLua) sendNotifications(fSampleRate / kBatch, fModelSyncDriveEnable == 1.0f);

    // Looked up without creating it: a product that lacks the object gets one notification round
    // per process call. The value is read here alone, so a change takes effect at the next
    // prepare.
    const int32_t syncId = fStore->nameToId("DoSyncEveryBatch");
    fSyncEveryBatch = syncId != -1 && fStore->getFloat(syncId) != 0.0f;

    fPendingMidi.clear();
    fPendingMidi.reserve(kMaxPendingMidiEvents);
    // A prepare starts from silence, whatever a block's own prepare keeps.
    restart();
}

// Returns the position in double precision although the model holds a float. Above 16777216 ticks
// floats are 2 apart, so adding a batch's 5.12 ticks (120 BPM, 48000 Hz) to the stored value would
// drift. The stored float is compared with the rounded copy: if they differ, somebody else wrote
// it and that value wins.
double cMarzelAudioEngine::readHostPosition() noexcept {
    // Somebody else (a script, the instance) may have written the object since.
    const float published = fStore->getFloat(fIds.fHostPosition);
    if (published != static_cast<float>(fHostPosition)) fHostPosition = published;
    return fHostPosition;
}

// Writes both copies together. Setting the model object alone would look like a foreign write to
// readHostPosition and cost the fraction.
void cMarzelAudioEngine::writeHostPosition(double iTicks) noexcept {
    fHostPosition = iTicks;
    fStore->setFloat(fIds.fHostPosition, static_cast<float>(iTicks));
}

void cMarzelAudioEngine::updateTransport(float iTempo, int iNumerator, int iDenominator, bool iPlaying,
                                         double iPpqPosition, bool iJump) {
    // While the override is on, the host's tempo, play state and position are all ignored, and
    // process advances the position itself.
    if (fStore->getFloat(fIds.fOverrideHostTransport) != 0.0f) return;
    fStore->setFloat(fIds.fHostTempo, iTempo);
    fStore->setFloat(fIds.fHostIsPlaying, iPlaying ? 1.0f : 0.0f);

    const int numerator = iNumerator <= 0 ? 4 : iNumerator;
    const int denominator = iDenominator <= 0 ? 4 : iDenominator;
    const float ratio = static_cast<float>(numerator) / static_cast<float>(denominator);
    if (ratio != fStore->getFloat(fIds.fHostTimeSignRatio)) {
        char text[32];
        const int length = std::snprintf(text, sizeof(text), "%d/%d", numerator, denominator);
        // snprintf returns the length it wanted to write, hence the cap at what the buffer can
        // hold.
        fStore->setString(fIds.fHostTimeSign, text, std::min(length, static_cast<int>(sizeof(text)) - 1));
        fStore->setFloat(fIds.fHostTimeSignRatio, ratio);
    }

    const double position = kPositionScale * iPpqPosition;
    const float published = static_cast<float>(position);
    if (gLogUtilsTraceVerbose && gLogUtilsTraceVerboseAudio) Tavik::trace("new ppqPosition: %f", position);
    writeHostPosition(position);

    if (iJump) {
        if (fStore->getFloat(fIds.fHostResyncPosition) == published)
            fStore->setFloat(fIds.fHostResyncPosition, published + 1.0f);  // so the next write is a change
        fStore->setFloat(fIds.fHostResyncPosition, published);
        fStore->setFloat(fIds.fHostResyncBeatPosition, static_cast<float>(iPpqPosition));
        // The engine time of the next host frame, on the same scale as "TimeStamp": with the clock
        // at 128 and 10 frames collected it is 138.
        fStore->setFloat(fIds.fHostResyncTimeStamp,
                         static_cast<float>(fPositionInBatch) + static_cast<float>(fBatchClock));
        // A one-shot request: the first jump after it was set records the offset and clears it.
        if (fStore->getFloat(fIds.fHostMarkFirstBeat) != 0.0f) {
            fStore->setFloat(fIds.fHostFirstBeatOffset, published);
            fStore->setFloat(fIds.fHostMarkFirstBeat, 0.0f);
        }
    }
    // Rounding down keeps the fraction from going negative: position -0.25 is beat -1 with
    // fraction 0.75.
    const double beat = std::floor(iPpqPosition);
    fStore->setFloat(fIds.fHostPositionBeat, static_cast<float>(beat));
    fStore->setFloat(fIds.fHostPositionFrac, static_cast<float>(iPpqPosition - beat));
}

void cMarzelAudioEngine::stopTransport() { fStore->setFloat(fIds.fHostIsPlaying, 0.0f); }

//==== process ====

uint32_t cMarzelAudioEngine::nextRandom() noexcept { return Block::xorshift32(fRandom); }

// Turns the host's frame count into the number of batch frames to run. A factor of 2 makes 1024 of
// 512, a negative one gives a fixed count whatever the host asked (-3 gives 3), and 0 draws 1 to
// 1024 at random. Fractions are cut off after the clamp, and NaN counts as 1. With a factor of 1
// alone, oExact lets process copy samples one to one.
int64_t cMarzelAudioEngine::framesToRender(int iFrames, bool& oExact) noexcept {
    const float mul = fProcessDriveMul;
    int32_t m = 1;
    if (mul == mul) m = static_cast<int32_t>(std::clamp(mul, static_cast<float>(kMinDriveMul), static_cast<float>(kMaxDriveMul)));
    oExact = m == 1;
    if (m >= 1) return static_cast<int64_t>(iFrames) * m;
    if (m < 0) return -static_cast<int64_t>(m);
    return 1 + static_cast<int64_t>(nextRandom() % 1024u);
}

// Swallows and reports what the script throws, because process is noexcept and an escaping
// exception would end the program.
void cMarzelAudioEngine::sendNotifications(float iTime, bool iDrive) noexcept {
    try {
        fLua->sendNotifications(iTime, iDrive);
    } catch (const std::exception& e) {
        reportAudioError("sendNotifications", e.what());
    } catch (...) {
        reportAudioError("sendNotifications", "unknown exception");
    }
}

void cMarzelAudioEngine::reportAudioError(const char* iWhere, const char* iText) noexcept {
    // Formatted into a member buffer, so reporting allocates nothing here; a text that is too long
    // is cut.
    std::snprintf(fReport, sizeof(fReport), "cMarzelAudioEngine::process() %s exception: %s", iWhere, iText);
    Tavik::reportFromAudioThread(fReport, true);
}

void cMarzelAudioEngine::process(int iFrames, float* const* iChannels, int iInChannels, int iOutChannels, int,
                                 const PlugWrap::cMidiEvent*) noexcept {
    // Before init there is nothing to render with, and the host's buffers stay untouched.
    if (!fStore || !fRoot) return;
    cAudioThreadScope audioThread;
    // Makes proc refuse graph changes from the script until the end of this call.
    fProcessing = true;
    const int frames = iChannels == nullptr || iFrames < 0 ? 0 : iFrames;
    const int inChannels = std::max(iInChannels, 0);
    const int outChannels = std::max(iOutChannels, 0);

    bool exact = true;
    const int64_t total = framesToRender(frames, exact);
    if (gLogUtilsTraceVerbose && gLogUtilsTraceVerboseAudio) Tavik::trace("process numSamples %d", static_cast<int>(total));

    // Written on a change alone. The buffers keep the size prepare gave them; the exchange methods
    // and the silence test take the smaller channel count of both sides.
    if (inChannels != truncToInt(fStore->getFloat(fIds.fNumInChannels)) ||
        outChannels != truncToInt(fStore->getFloat(fIds.fNumOutChannels))) {
        fStore->setFloat(fIds.fNumInChannels, static_cast<float>(inChannels));
        fStore->setFloat(fIds.fNumOutChannels, static_cast<float>(outChannels));
        if (gLogUtilsTraceVerbose && gLogUtilsTraceVerboseAudio)
            Tavik::trace("Channel config changed during process: %d In -> %d Out", inChannels, outChannels);
    }

    // Transport override: the engine runs the position itself while it is on.
    const double tempo = fStore->getFloat(fIds.fHostTempo);
    // The rate guard avoids a division by zero before the first prepare.
    const double ticksPerRateFrame = fSampleRate > 0.0f ? tempo * kTicksPerSecondPerBpm / fSampleRate : 0.0;
    bool playing = fStore->getFloat(fIds.fHostIsPlaying) != 0.0f;
    float overrideOn = fStore->getFloat(fIds.fOverrideHostTransport);
    // A NaN would differ from fLastOverride in each call and restart the override again and again.
    if (!(overrideOn == overrideOn)) overrideOn = 0.0f;
    // Switching on takes over at the current position and starts playing. Switching off asks for a
    // resync, which the ForceResync step below carries out in this same call.
    if (overrideOn != fLastOverride) {
        if (overrideOn != 0.0f) {
            fOverrideFraction = readHostPosition();
            fOverrideTicks = 0;
            fStore->setFloat(fIds.fHostIsPlaying, 1.0f);
            playing = true;
        } else {
            fStore->setFloat(fIds.fForceResync, 1.0f);
        }
        fLastOverride = overrideOn;
    }
    if (overrideOn != 0.0f && playing) {
        // Whole ticks are counted as an integer and only the remainder stays in double, so long
        // runs do not lose precision. fOverrideFraction first holds the entire starting position:
        // from 960.5, 512 frames at 0.08 ticks give 1001.46, which leaves 1001 ticks and 0.46.
        const double n = ticksPerRateFrame * static_cast<double>(total) + fOverrideFraction;
        const double whole = std::floor(n);
        fOverrideFraction = n - whole;
        fOverrideTicks += static_cast<int64_t>(whole);
        writeHostPosition(static_cast<double>(fOverrideTicks) + fOverrideFraction);
    }
    // A request flag, set above or by another writer of the model, and cleared once the position
    // is published.
    if (fStore->getFloat(fIds.fForceResync) != 0.0f) {
        fStore->setFloat(fIds.fHostResyncPosition, fStore->getFloat(fIds.fHostPosition));
        fStore->setFloat(fIds.fForceResync, 0.0f);
    }

    const bool drive = fModelSyncDriveEnable == 1.0f;
    const float time = fSampleRate / kBatch;
    // Otherwise the loop below sends the notifications ahead of each batch it renders.
    if (!fSyncEveryBatch && fLua) sendNotifications(time, drive);

    const double ticksPerFrame = playing ? ticksPerRateFrame : 0.0;
    int64_t done = 0;
    // A full batch is rendered when the next frame is needed, not when its last frame arrives.
    // From an empty batch, 100 frames run as 64, a render, then 36. A host block of exactly 64
    // renders at the start of the following call, which gives the one batch of delay.
    while (done < total) {
        if (fPositionInBatch == kBatch) {
            if (fSyncEveryBatch && fLua) sendNotifications(time, drive);
            renderOneBatch(inChannels);
            fPositionInBatch = 0;
        }
        const int32_t k = static_cast<int32_t>(std::min<int64_t>(kBatch - fPositionInBatch, total - done));
        if (exact)
            exchangeExact(iChannels, static_cast<int32_t>(done), k, inChannels, outChannels);
        else
            exchangeStretched(iChannels, done, k, frames, total, inChannels, outChannels);
        done += k;
        fPositionInBatch += k;
        // Advanced piece by piece, so a batch rendered later in this call sees the position its
        // collected frames have reached. Reading it back first respects a position the script has
        // set in between.
        if (playing) writeHostPosition(readHostPosition() + k * ticksPerFrame);
    }
    // Reached on each path that set the flag, because the calls in between let no exception out.
    fProcessing = false;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMarzelAudioEngine::restart() noexcept {
    // fBatchClock and the model's transport objects are left as they are; what goes is the audio
    // held in buffers and blocks.
    if (!fRoot) return;
    // The batch in the making and the one being played out: the next frames out are the
    // silence a prepare starts with, while the next batch fills.
    fInputBuffer.clear();
    fInputBuffer.fGain = 0.0f;
    fOutputBuffer.clear();
    fOutputBuffer.fGain = 0.0f;
    fPositionInBatch = 0;
    // Used by exchangeStretched, which may carry a host frame's input from one piece to the next.
    std::fill(std::begin(fHeldInput), std::end(fHeldInput), 0.0f);
    Block::restartWithPorts(*fRoot);
    // The audio input block is no part of the root's graph, so the restart of fRoot does not reach
    // it.
    if (fAudioIn) Block::restartWithPorts(*fAudioIn);
}

void cMarzelAudioEngine::exchangeExact(float* const* iChannels, int32_t iHostFrame, int32_t iCount, int iInChannels,
                                       int iOutChannels) noexcept {
    // Takes the input before it writes the output, because both live in the same host buffers. The
    // same range of the batch buffers is used for both: new input goes in at fPositionInBatch
    // while the previous batch's output is read from there.
    const size_t bytes = sizeof(float) * static_cast<size_t>(iCount);
    const int32_t p = fPositionInBatch;
    const int32_t inUsed = std::min(iInChannels, fRootInChannels);
    for (int32_t c = 0; c < inUsed; ++c) std::memcpy(fInputBuffer.fChannels[c] + p, iChannels[c] + iHostFrame, bytes);
    for (int32_t c = inUsed; c < fRootInChannels; ++c) {
        // Applies to the root's second channel alone; further channels of a mono host's root stay
        // silent.
        if (iInChannels == 1 && c == 1)
            std::memcpy(fInputBuffer.fChannels[c] + p, iChannels[0] + iHostFrame, bytes);  // mono feeds both sides
        else
            std::memset(fInputBuffer.fChannels[c] + p, 0, bytes);
    }

    // A mono host gets the average of the first two root channels, so 0.5 and 0.3 give 0.4;
    // further root channels are not mixed in.
    if (iOutChannels == 1 && fRootOutChannels >= 2) {
        const float* left = fOutputBuffer.fChannels[0] + p;
        const float* right = fOutputBuffer.fChannels[1] + p;
        float* out = iChannels[0] + iHostFrame;
        for (int32_t i = 0; i < iCount; ++i) out[i] = (left[i] + right[i]) * 0.5f;
        return;
    }
    const int32_t outUsed = std::min(iOutChannels, fRootOutChannels);
    for (int32_t c = 0; c < outUsed; ++c) std::memcpy(iChannels[c] + iHostFrame, fOutputBuffer.fChannels[c] + p, bytes);
    // Surplus host channels are zeroed, as they would otherwise play the host's own input back.
    for (int32_t c = outUsed; c < iOutChannels; ++c) std::memset(iChannels[c] + iHostFrame, 0, bytes);
}

void cMarzelAudioEngine::exchangeStretched(float* const* iChannels, int64_t iDone, int32_t iCount, int64_t iFrames,
                                           int64_t iTotal, int iInChannels, int iOutChannels) noexcept {
    // A fixed or random frame count can be positive although the host gave no frames, or no
    // channels. The batches then still run, but there is nothing to exchange.
    if (iFrames == 0) return;
    const int32_t p = fPositionInBatch;
    // The third bound limits the index into fHeldInput.
    const int32_t inUsed = std::min({iInChannels, fRootInChannels, Block::kMaxChannels});
    const int32_t outUsed = std::min(iOutChannels, fRootOutChannels);
    // The host buffers carry input and output: a host frame's input is taken before the
    // first batch frame mapped onto it writes its output there, and kept for the others.
    int64_t held = iDone == 0 ? -1 : (iDone - 1) * iFrames / iTotal;
    for (int32_t j = 0; j < iCount; ++j) {
        // Spreads the batch frames evenly over the host's: with 4 host frames and 8 batch frames
        // the indices run 0, 0, 1, 1, 2, 2, 3, 3. Each host frame feeds two batch frames and keeps
        // the output of the second.
        const int64_t h = (iDone + j) * iFrames / iTotal;
        // held starts at the host frame the previous piece ended on. With 100 host frames and 200
        // batch frames, batch frames 64 and 65 both map to 32; if a piece begins at 65, frame 32
        // already carries output and must not be read again as input.
        if (h != held) {
            for (int32_t c = 0; c < inUsed; ++c) fHeldInput[c] = iChannels[c][h];
            held = h;
        }
        for (int32_t c = 0; c < inUsed; ++c) fInputBuffer.fChannels[c][p + j] = fHeldInput[c];
        for (int32_t c = 0; c < outUsed; ++c) iChannels[c][h] = fOutputBuffer.fChannels[c][p + j];
    }
}

// Renders the collected input into fOutputBuffer, whose frames the host receives during the
// following batch. Script, notifications, drivers and the pull from the graph run in that order,
// so what the script changes can reach the blocks within the same batch.
void cMarzelAudioEngine::renderOneBatch(int iInChannels) noexcept {
    const int32_t clock = fBatchClock;
    fStore->setFloat(fIds.fTimeStamp, static_cast<float>(clock));
    fOutputBuffer.fGain = 0.0f;
    try {
        if (fScriptHasProcess && fLua) fLua->globalCall("process");

        // Keeps the highest per-batch counts seen so far, then clears the store's counters for the
        // next batch.
        fMonitorSetCountMax = static_cast<float>(std::max(truncToInt(fMonitorSetCountMax), fStore->getMonitorSetCount()));
        fMonitorGetCountMax = static_cast<float>(std::max(truncToInt(fMonitorGetCountMax), fStore->getMonitorGetCount()));
        fStore->clearMonitorSetCount();
        fStore->clearMonitorGetCount();

        fOutputBuffer.fGain = 0.0f;
        if (fOutput.fFromPort == -1 || fOutput.fFrom == nullptr) {
            // No "outAudio": silence, and the clock stands still.
            fOutputBuffer.clear();
            return;
        }

        // A gain of 0 marks the input as silent. The scan below raises it to 1 and wakes the input
        // block at the first sample above the threshold, and then leaves both loops.
        fInputBuffer.fGain = 0.0f;
        fInputBuffer.fBatchTime = clock;
        const int32_t tested = std::min(iInChannels, fInputBuffer.fNumChannels);
        for (int32_t c = 0; c < tested && fInputBuffer.fGain == 0.0f; ++c) {
            const float* samples = fInputBuffer.fChannels[c];
            for (int32_t i = 0; i < kBatch; ++i)  // every sample: a click may be one alone
                if (samples[i] != 0.0f && std::fabs(samples[i]) > kSilenceThreshold) {
                    fInputBuffer.fGain = 1.0f;
                    fAudioIn->wakeUp(0, clock);
                    break;
                }
        }

        // Parameter queues go before observer queues, and both before the drivers and the pull, so
        // the blocks render with values that are up to date.
        if (fBlockParamHandle) fStore->flushNotificationQueue(fBlockParamHandle);
        for (const Model::ObserverHandle& handle : fGraphParamHandles) fStore->flushNotificationQueue(handle);
        if (fBlockObserverHandle) fStore->flushNotificationQueue(fBlockObserverHandle);
        for (const Model::ObserverHandle& handle : fGraphObserverHandles) fStore->flushNotificationQueue(handle);
        if (fDriveManager) fDriveManager->driveAll(clock);

        // A resolved monitor replaces the normal output entirely; the two are not mixed.
        const Block::cConnection& source = fMonitor.fFrom != nullptr ? fMonitor : fOutput;
        fOutputBuffer.fBatchTime = clock;
        source.fFrom->process(source.fFromPort, fOutputBuffer);
    } catch (const std::exception& e) {
        // The rest of this batch is given up and becomes silence, but the clock below still
        // advances and the next batch is tried as usual.
        reportAudioError("batch", e.what());
        fOutputBuffer.fGain = 0.0f;
    } catch (...) {
        reportAudioError("batch", "unknown exception");
        fOutputBuffer.fGain = 0.0f;
    }
    // The modulo keeps the clock bounded, so the addition cannot overflow however long the engine
    // runs.
    fBatchClock = (clock + kBatch) % Block::kBatchTimeModulo;
    // The host takes plain samples: a lazy gain is applied here.
    if (fOutputBuffer.fGain == 0.0f) {
        // With a gain of 0 the samples may be left over from an earlier batch, so they are zeroed
        // before the exchange copies them out.
        fOutputBuffer.clear();
    } else if (fOutputBuffer.fGain != 1.0f) {
        fOutputBuffer.multiplyConst(fOutputBuffer.fGain);
        fOutputBuffer.fGain = 1.0f;
    }
}

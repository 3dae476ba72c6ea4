// The reboot proxy: forwards to the current instance and recreates it on request. The audio
// thread and the message thread meet only in the atomic instance pointer, the processed-block
// count and the count of forwarded calls in flight; a replaced instance is released on the
// message thread once a block went to its successor and no call is inside any instance.
#include "PlugWrapRebootProxy.h"

#include "LogUtils.h"
#include "MarzelGlobals.h"
#include "MarzelInstance.h"
#include "MarzelResourceScanner.h"

#include <algorithm>
#include <exception>

namespace {
constexpr const char* kWrapperTypeWithoutHost = "cPlugWrapRebootProxy";
constexpr const char* kRebootFailed = "cPlugWrapRebootProxy::doReboot() failed, the instance stays: %s";
} // namespace

PlugWrap::iPlug* plugWrap_createInstance(PlugWrap::iHost* iHost) { return new cPlugWrapRebootProxy(iHost); }

// any thread: lock-free. Raised before the instance pointer is read, lowered after the call
// returned, so a release that reads 0 after the exchange cannot meet a call on the old one.
class cPlugWrapRebootProxy::cInFlight {
public:
    explicit cInFlight(std::atomic<int32_t>& iCount) : fCount(iCount) { fCount.fetch_add(1); }
    ~cInFlight() { fCount.fetch_sub(1); }
    cInFlight(const cInFlight&) = delete;
    cInFlight& operator=(const cInFlight&) = delete;

private:
    std::atomic<int32_t>& fCount;
};

cPlugWrapRebootProxy::cPlugWrapRebootProxy(PlugWrap::iHost* iHost) : fHost(iHost) {
    fCurrent.reset(plug_createInstance(this));
    fInner.store(fCurrent.get());
    // Hosts learn the parameter list once, from the first instance.
    fHostParamCount = std::max(0, fCurrent->getParamCount());
    fHostParamWrites = std::make_unique<cHostParamWrite[]>(static_cast<size_t>(fHostParamCount));
}

cPlugWrapRebootProxy::~cPlugWrapRebootProxy() {
    if (fGUIProxy) {
        // The host still holds its editor: it must neither reach us nor keep an instance's editor.
        fGUIProxy->detachCallbacks();
        fGUIProxy->setInner(nullptr);
        fGUIProxy = nullptr;
    }
    fPreviousGUI.reset();
    fPrevious.reset();
    fInner.store(nullptr);
    fCurrent.reset();
}

//==== forwarded ====

bool cPlugWrapRebootProxy::hasEditor() {
    cInFlight call(fInFlight);
    return fInner.load()->hasEditor();
}

PlugWrap::iGUI* cPlugWrapRebootProxy::createEditor(PlugWrap::iHostGUI* iWindow) {
    auto proxy = std::make_unique<cGUIProxy>(this);
    {
        cInFlight call(fInFlight);
        proxy->setInner(std::shared_ptr<PlugWrap::iGUI>(fInner.load()->createEditor(iWindow)));
    }
    if (fGUIProxy) {
        // Only one editor follows reboots; an older one left open goes blank instead of
        // keeping an editor of an instance that may be released.
        fGUIProxy->detachCallbacks();
        fGUIProxy->setInner(nullptr);
    }
    fHostGUI = iWindow;
    fGUIProxy = proxy.get();
    return proxy.release();
}

std::string cPlugWrapRebootProxy::getName() {
    cInFlight call(fInFlight);
    return fInner.load()->getName();
}
int32_t cPlugWrapRebootProxy::getWidth() {
    cInFlight call(fInFlight);
    return fInner.load()->getWidth();
}
int32_t cPlugWrapRebootProxy::getHeight() {
    cInFlight call(fInFlight);
    return fInner.load()->getHeight();
}
float cPlugWrapRebootProxy::getZoom() {
    cInFlight call(fInFlight);
    return fInner.load()->getZoom();
}
float cPlugWrapRebootProxy::getIdleRate() {
    cInFlight call(fInFlight);
    return fInner.load()->getIdleRate();
}
int32_t cPlugWrapRebootProxy::getParamCount() {
    cInFlight call(fInFlight);
    return fInner.load()->getParamCount();
}
const char* cPlugWrapRebootProxy::getParamName(int32_t iIndex) {
    // Copied while the call counts as in flight: the instance that owns the text may be
    // released right after it. The copy lives until this thread's next call.
    thread_local std::string tName;
    cInFlight call(fInFlight);
    const char* name = fInner.load()->getParamName(iIndex);
    tName.assign(name != nullptr ? name : "");
    return tName.c_str();
}
float cPlugWrapRebootProxy::getParamDefault(int32_t iIndex) {
    cInFlight call(fInFlight);
    return fInner.load()->getParamDefault(iIndex);
}
int32_t cPlugWrapRebootProxy::getParamSteps(int32_t iIndex) {
    cInFlight call(fInFlight);
    return fInner.load()->getParamSteps(iIndex);
}
int32_t cPlugWrapRebootProxy::getInChannels() {
    cInFlight call(fInFlight);
    return fInner.load()->getInChannels();
}
int32_t cPlugWrapRebootProxy::getOutChannels() {
    cInFlight call(fInFlight);
    return fInner.load()->getOutChannels();
}
std::string cPlugWrapRebootProxy::getInChannelName(int32_t iChannel) {
    cInFlight call(fInFlight);
    return fInner.load()->getInChannelName(iChannel);
}
std::string cPlugWrapRebootProxy::getOutChannelName(int32_t iChannel) {
    cInFlight call(fInFlight);
    return fInner.load()->getOutChannelName(iChannel);
}
int32_t cPlugWrapRebootProxy::getLatencySamples(float iSampleRate) {
    cInFlight call(fInFlight);
    return fInner.load()->getLatencySamples(iSampleRate);
}
float cPlugWrapRebootProxy::getParam(int32_t iIndex) {
    cInFlight call(fInFlight);
    return fInner.load()->getParam(iIndex);
}
std::string cPlugWrapRebootProxy::getParamAsText(int32_t iIndex, float iValue) {
    cInFlight call(fInFlight);
    return fInner.load()->getParamAsText(iIndex, iValue);
}
bool cPlugWrapRebootProxy::getParamFromText(int32_t iIndex, const std::string& iText, float& oValue) {
    cInFlight call(fInFlight);
    return fInner.load()->getParamFromText(iIndex, iText, oValue);
}
void cPlugWrapRebootProxy::setParam(int32_t iIndex, float iValue) {
    if (iIndex >= 0 && iIndex < fHostParamCount) {
        cHostParamWrite& write = fHostParamWrites[static_cast<size_t>(iIndex)];
        write.fValue.store(iValue);
        write.fCount.fetch_add(1);  // after the value: a reader that sees the count sees the value
    }
    cInFlight call(fInFlight);
    fInner.load()->setParam(iIndex, iValue);
}

void cPlugWrapRebootProxy::prepare(int32_t iInChannels, int32_t iOutChannels, float iSampleRate, int32_t iMaxFrames) {
    const std::lock_guard<std::mutex> lock(fPrepareMutex);
    fInChannels = iInChannels;
    fOutChannels = iOutChannels;
    fSampleRate = iSampleRate;
    fMaxFrames = iMaxFrames;
    fPrepared = true;
    cInFlight call(fInFlight);
    fInner.load()->prepare(iInChannels, iOutChannels, iSampleRate, iMaxFrames);
}

void cPlugWrapRebootProxy::updateTransport(float iTempo, int32_t iNumerator, int32_t iDenominator, bool iPlaying,
                                           double iPositionInQuarters, bool iJump) {
    cInFlight call(fInFlight);
    fInner.load()->updateTransport(iTempo, iNumerator, iDenominator, iPlaying, iPositionInQuarters, iJump);
}

void cPlugWrapRebootProxy::stopTransport() {
    cInFlight call(fInFlight);
    fInner.load()->stopTransport();
}

void cPlugWrapRebootProxy::process(int32_t iFrames, float** iChannels, int32_t iInCount, int32_t iOutCount,
                                   int32_t iEventCount, const PlugWrap::cMidiEvent* iEvents) {
    cInFlight call(fInFlight);
    fInner.load()->process(iFrames, iChannels, iInCount, iOutCount, iEventCount, iEvents);
    fProcessCount.fetch_add(1);
}

void cPlugWrapRebootProxy::restart() {
    cInFlight call(fInFlight);
    fInner.load()->restart();
}

void cPlugWrapRebootProxy::getState(PlugWrap::tStateMap& oState) {
    cInFlight call(fInFlight);
    fInner.load()->getState(oState);
}

void cPlugWrapRebootProxy::setState(const PlugWrap::tStateMap& iState) {
    const std::lock_guard<std::mutex> lock(fHostStateMutex);
    std::vector<uint32_t> marks;
    if (fRebooting) marks = hostParamMarks();  // parameter writes before the restore are in it
    {
        cInFlight call(fInFlight);
        fInner.load()->setState(iState);
    }
    if (fRebooting) {  // the newest restore wins
        fStateDuringReboot = std::make_unique<PlugWrap::tStateMap>(iState);
        fMarksAtStateDuringReboot = std::move(marks);
    }
}

void cPlugWrapRebootProxy::idle() {
    {
        cInFlight call(fInFlight);
        fInner.load()->idle();
    }
    guiIdle();
}

//==== towards the instance: the host face ====

bool cPlugWrapRebootProxy::beginEditParam(int32_t iIndex) { return fHost ? fHost->beginEditParam(iIndex) : false; }
void cPlugWrapRebootProxy::setEditParam(int32_t iIndex, float iValue) {
    if (fHost) fHost->setEditParam(iIndex, iValue);
}
void cPlugWrapRebootProxy::endEditParam(int32_t iIndex) {
    if (fHost) fHost->endEditParam(iIndex);
}
std::string cPlugWrapRebootProxy::getWrapperType() {
    return fHost ? fHost->getWrapperType() : std::string(kWrapperTypeWithoutHost);
}
std::string cPlugWrapRebootProxy::getDescription() { return fHost ? fHost->getDescription() : std::string(); }
std::string cPlugWrapRebootProxy::getCommandLine() { return fHost ? fHost->getCommandLine() : std::string(); }
PlugWrap::iHost* cPlugWrapRebootProxy::getInnerHost() { return fHost ? fHost->getInnerHost() : nullptr; }

void cPlugWrapRebootProxy::reboot(PlugWrap::eRebootStyle iStyle) {
    fRebootStyle.store(iStyle);
    fRebootPending.store(true);
}

void cPlugWrapRebootProxy::guiDeleted() { fGUIProxy = nullptr; }

//==== the reboot (message thread) ====

void cPlugWrapRebootProxy::guiIdle() {
    if (fProcessCount.load() > 0 && fInFlight.load() == 0) {
        fPreviousGUI.reset();  // the editor before its instance
        fPrevious.reset();
    }
    if (fRebootPending.exchange(false)) doReboot();
}

void cPlugWrapRebootProxy::replaceEditor(PlugWrap::iPlug& iInstance, std::shared_ptr<PlugWrap::iGUI>& oReplaced) {
    std::shared_ptr<PlugWrap::iGUI> editor(iInstance.createEditor(fHostGUI));
    const int32_t width = iInstance.getWidth();
    const int32_t height = iInstance.getHeight();
    if (editor) editor->sizeChangeRealized(width, height);
    // Nothing below may fail: the host's editor never shows an editor whose instance is dropped.
    oReplaced = fGUIProxy->getInner();
    fGUIProxy->setInner(std::move(editor));
    try {
        if (fHostGUI) fHostGUI->invalidate(0, 0, width, height);
    } catch (...) {
        Tavik::trace("cPlugWrapRebootProxy: the editor window could not be repainted");
    }
}

void cPlugWrapRebootProxy::doReboot() {
    const auto style = static_cast<PlugWrap::eRebootStyle>(fRebootStyle.load());
    const bool editorOpen = fGUIProxy != nullptr && fGUIProxy->getInner() != nullptr;
    if (style == PlugWrap::kRebootEditorOnly) {
        try {
            std::shared_ptr<PlugWrap::iGUI> replaced;
            if (editorOpen) replaceEditor(*fCurrent, replaced);
            if (replaced) fPreviousGUI = std::move(replaced);
            fProcessCount.store(0);
        } catch (const std::exception& e) {
            Tavik::trace(kRebootFailed, e.what());
        } catch (...) {
            Tavik::trace(kRebootFailed, "unknown exception");
        }
        return;
    }
    // The audio thread may still be in the instance replaced last time: wait for a block.
    if (fPrevious) {
        fRebootPending.store(true);
        return;
    }
    if (fRebootObserver) fRebootObserver->rebootStarts();
    {
        const std::lock_guard<std::mutex> lock(fHostStateMutex);
        fRebooting = true;
        fStateDuringReboot.reset();
    }
    try {
        rebootInstance(style, editorOpen);
    } catch (const std::exception& e) {
        Tavik::trace(kRebootFailed, e.what());  // the new instance, if any, is gone again
    } catch (...) {
        Tavik::trace(kRebootFailed, "unknown exception");
    }
    {
        const std::lock_guard<std::mutex> lock(fHostStateMutex);
        fRebooting = false;
        fStateDuringReboot.reset();
    }
    // Unlocked: whoever hears of the new values may restore a state right away.
    if (fRebootObserver) fRebootObserver->rebootEnded();
}

void cPlugWrapRebootProxy::rebootInstance(PlugWrap::eRebootStyle iStyle, bool iEditorOpen) {
    // The host keeps writing to the current instance while the new one boots; what it writes
    // after this point reaches the new instance below, not through the state taken here.
    std::vector<uint32_t> marks = hostParamMarks();
    PlugWrap::tStateMap state;
    if (iStyle != PlugWrap::kRebootWithoutState && iStyle != PlugWrap::kRebootWithoutState2) fCurrent->getState(state);
    if (iStyle == PlugWrap::kRebootFreshGlobals) {
        flushMarzelGlobals();  // the old instance keeps its own reference until released
        resetFileScanCache();
    }
    // A prepare from the host waits until the new instance is published, so it is never lost.
    const std::lock_guard<std::mutex> prepareLock(fPrepareMutex);
    std::shared_ptr<PlugWrap::iPlug> fresh(plug_createInstance(this));
    if (fPrepared) fresh->prepare(fInChannels, fOutChannels, fSampleRate, fMaxFrames);
    if (!state.empty()) fresh->setState(state);
    // From here to the swap a host restore waits, so none can fall between the two instances.
    std::unique_lock<std::mutex> stateLock(fHostStateMutex);
    if (fStateDuringReboot) {
        fresh->setState(*fStateDuringReboot);
        marks = fMarksAtStateDuringReboot;
    }
    replayHostParams(*fresh, marks);
    std::shared_ptr<PlugWrap::iGUI> replaced;
    if (iEditorOpen) replaceEditor(*fresh, replaced);  // the last step that may fail
    if (replaced) fPreviousGUI = std::move(replaced);
    fPrevious = std::move(fCurrent);
    fCurrent = std::move(fresh);
    fInner.exchange(fCurrent.get());
    fProcessCount.store(0);
    fRebooting = false;
    fStateDuringReboot.reset();
    stateLock.unlock();
    replayHostParams(*fCurrent, marks);  // a write that was on its way to the old instance at the swap
}

std::vector<uint32_t> cPlugWrapRebootProxy::hostParamMarks() const {
    std::vector<uint32_t> marks(static_cast<size_t>(fHostParamCount));
    for (int32_t i = 0; i < fHostParamCount; ++i) marks[static_cast<size_t>(i)] = fHostParamWrites[static_cast<size_t>(i)].fCount.load();
    return marks;
}

void cPlugWrapRebootProxy::replayHostParams(PlugWrap::iPlug& iInstance, std::vector<uint32_t>& ioMarks) {
    for (int32_t i = 0; i < fHostParamCount; ++i) {
        const cHostParamWrite& write = fHostParamWrites[static_cast<size_t>(i)];
        uint32_t& mark = ioMarks[static_cast<size_t>(i)];
        // Again while writes come in between: the instance ends with the host's last value.
        for (uint32_t count = write.fCount.load(); count != mark; count = write.fCount.load()) {
            mark = count;
            iInstance.setParam(i, write.fValue.load());
        }
    }
}

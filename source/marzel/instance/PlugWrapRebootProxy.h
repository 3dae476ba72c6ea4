// The plug-in as the host adapter holds it. The adapter never holds an instance directly:
// it creates the plug-in here, drives it as its PlugWrap::iPlug and deletes it through
// that interface. Behind it, cPlugWrapRebootProxy owns the current instance, forwards every
// call to it, is that instance's host, and can recreate it (or only its editor) while the host
// keeps running. Threads: process and updateTransport on the audio thread; idle, createEditor,
// the reboot itself and destruction on the message thread; the rest on any thread.
#pragma once

#include "GUIProxy.h"
#include "PlugWrap.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Creates the plug-in for iHost (not owned; it outlives the result) and boots its first
// instance. The caller owns the result and deletes it through PlugWrap::iPlug.
PlugWrap::iPlug* plugWrap_createInstance(PlugWrap::iHost* iHost);

// Told of every reboot that replaces the instance, whoever asked for it (the host, or the
// product itself from within its idle). Message thread; no lock of the proxy is held.
class iRebootObserver {
public:
    virtual ~iRebootObserver() = default;
    // Before anything of the reboot ran: the values are still the current instance's.
    virtual void rebootStarts() = 0;
    // After it, whether the new instance took over or the reboot failed.
    virtual void rebootEnded() = 0;
};

class cPlugWrapRebootProxy final : public PlugWrap::iPlug, public PlugWrap::iHost, public iGUIProxyCallbacks {
public:
    // iHost may be null (no adapter: the wrapper type is then "cPlugWrapRebootProxy").
    explicit cPlugWrapRebootProxy(PlugWrap::iHost* iHost);
    // Releases the previous editor, the previous instance and the current one, in this order.
    ~cPlugWrapRebootProxy() override;
    cPlugWrapRebootProxy(const cPlugWrapRebootProxy&) = delete;
    cPlugWrapRebootProxy& operator=(const cPlugWrapRebootProxy&) = delete;

    //==== PlugWrap::iPlug: forwarded to the current instance
    bool hasEditor() override;
    // The result is a cGUIProxy that the caller owns.
    PlugWrap::iGUI* createEditor(PlugWrap::iHostGUI* iWindow) override;
    std::string getName() override;
    int32_t getWidth() override;
    int32_t getHeight() override;
    float getZoom() override;
    float getIdleRate() override;
    int32_t getParamCount() override;
    const char* getParamName(int32_t iIndex) override;
    float getParamDefault(int32_t iIndex) override;
    int32_t getParamSteps(int32_t iIndex) override;
    int32_t getInChannels() override;
    int32_t getOutChannels() override;
    std::string getInChannelName(int32_t iChannel) override;
    std::string getOutChannelName(int32_t iChannel) override;
    int32_t getLatencySamples(float iSampleRate) override;
    float getParam(int32_t iIndex) override;
    std::string getParamAsText(int32_t iIndex, float iValue) override;
    bool getParamFromText(int32_t iIndex, const std::string& iText, float& oValue) override;
    // Any thread, the audio thread included (lock-free). A write made while a reboot builds
    // the new instance reaches the new one as well.
    void setParam(int32_t iIndex, float iValue) override;
    // Kept for the instances a reboot makes.
    void prepare(int32_t iInChannels, int32_t iOutChannels, float iSampleRate, int32_t iMaxFrames) override;
    // audio thread
    void updateTransport(float iTempo, int32_t iNumerator, int32_t iDenominator, bool iPlaying,
                         double iPositionInQuarters, bool iJump) override;
    void stopTransport() override;
    // audio thread: forwarded, then counted; no allocation, no lock
    void process(int32_t iFrames, float** iChannels, int32_t iInCount, int32_t iOutCount, int32_t iEventCount,
                 const PlugWrap::cMidiEvent* iEvents) override;
    // audio thread: forwarded to the instance the audio thread plays (a reboot's new instance
    // starts afresh anyway); no allocation, no lock
    void restart() override;
    void getState(PlugWrap::tStateMap& oState) override;
    // During a reboot the state goes to the current instance and is kept for the new one.
    void setState(const PlugWrap::tStateMap& iState) override;
    // The instance's idle, then guiIdle.
    void idle() override;

    // Returns "cPlugWrapRebootProxy" without a host.
    std::string getWrapperType() override;
    // Runs the recorded reboot now (message thread). A failure leaves the current instance.
    void doReboot();
    void guiDeleted() override;
    // Releases the previous instance and editor once a block was processed with the new one
    // and no forwarded call is inside any instance; then runs a pending reboot.
    void guiIdle();

    //==== PlugWrap::iHost, towards the instance: forwarded to the adapter
    bool beginEditParam(int32_t iIndex) override;
    void setEditParam(int32_t iIndex, float iValue) override;
    void endEditParam(int32_t iIndex) override;
    std::string getDescription() override;
    std::string getCommandLine() override;
    // Any thread: only records the request (a later one replaces the style).
    void reboot(PlugWrap::eRebootStyle iStyle) override;
    PlugWrap::iHost* getInnerHost() override;

    // The current instance (message thread; for the adapter's tests and tools).
    PlugWrap::iPlug* getCurrentInstance() const { return fCurrent.get(); }
    // Whether a reboot was requested and has not run yet.
    bool isRebootPending() const { return fRebootPending.load(); }
    // iObserver (not owned; null for none) hears the reboots from now on (message thread). A
    // reboot of the editor only changes no value and is not told.
    void setRebootObserver(iRebootObserver* iObserver) { fRebootObserver = iObserver; }
    // Whether a replaced instance or editor is still held.
    bool holdsPrevious() const { return fPrevious != nullptr || fPreviousGUI != nullptr; }

private:
    // Counts a forwarded call for its whole length; the instance it reads stays alive.
    class cInFlight;
    void replaceEditor(PlugWrap::iPlug& iInstance, std::shared_ptr<PlugWrap::iGUI>& oReplaced);
    void rebootInstance(PlugWrap::eRebootStyle iStyle, bool iEditorOpen);
    // The write count of every host parameter, to tell later writes from these.
    std::vector<uint32_t> hostParamMarks() const;
    // Gives iInstance every host parameter written since ioMarks, and moves the marks on.
    void replayHostParams(PlugWrap::iPlug& iInstance, std::vector<uint32_t>& ioMarks);

    // The host's last write of each parameter and how many writes it made (lock-free).
    struct cHostParamWrite {
        std::atomic<float> fValue{0.0f};
        std::atomic<uint32_t> fCount{0};
    };

    std::atomic<PlugWrap::iPlug*> fInner{nullptr};
    std::shared_ptr<PlugWrap::iPlug> fCurrent;
    std::shared_ptr<PlugWrap::iPlug> fPrevious;
    std::shared_ptr<PlugWrap::iGUI> fPreviousGUI;
    std::atomic<int32_t> fProcessCount{0};
    std::atomic<int32_t> fInFlight{0};
    PlugWrap::iHost* fHost;
    cGUIProxy* fGUIProxy = nullptr;
    PlugWrap::iHostGUI* fHostGUI = nullptr;
    iRebootObserver* fRebootObserver = nullptr;
    std::atomic<bool> fRebootPending{false};
    std::atomic<int32_t> fRebootStyle{PlugWrap::kRebootWithoutState};
    std::unique_ptr<cHostParamWrite[]> fHostParamWrites;  // as many as the first instance has parameters
    int32_t fHostParamCount = 0;
    std::mutex fHostStateMutex;  // a host's setState against the start and the swap of a reboot
    bool fRebooting = false;     // under fHostStateMutex
    std::unique_ptr<PlugWrap::tStateMap> fStateDuringReboot;  // under fHostStateMutex
    std::vector<uint32_t> fMarksAtStateDuringReboot;         // under fHostStateMutex
    std::mutex fPrepareMutex;  // the kept prepare arguments, and a prepare against a reboot
    int32_t fInChannels = 0;
    int32_t fOutChannels = 0;
    float fSampleRate = 44100.0f;
    int32_t fMaxFrames = 64;
    bool fPrepared = false;
};

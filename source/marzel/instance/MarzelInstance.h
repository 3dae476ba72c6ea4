// The plug-in instance: one running copy of the product inside a host. Its constructor boots
// the whole instance from the product's resources (store from "Params.csv", boot information,
// its listeners, "Boot.lua", the audio engine, the editor owner, the settle loop); its
// PlugWrap::iPlug face carries audio, transport, latency, channels and editor geometry, and
// its iMarzelInstance face is what the editor reaches of it.
// Threads: construction, destruction, idle and the editor calls on the message thread;
// process and updateTransport on the audio thread; the getters on the host's thread of the
// moment. After boot only process touches the instance's Lua state and queued handle.
#pragma once

#include "BlockFactory.h"
#include "LuaWithModel.h"
#include "MarzelInstanceInterface.h"
#include "Model.h"
#include "PlugState.h"
#include "PlugWrap.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class iMarzelGlobals;
class iAudioEngine;
class cGGUI;

// Allocates and boots an instance for iHost (not owned; it outlives the instance). The
// caller owns the result and deletes it through PlugWrap::iPlug.
PlugWrap::iPlug* plug_createInstance(PlugWrap::iHost* iHost);

// The trace hook that feeds the editor's trace-text ring (installed while "big_debug" is 1
// at boot). Any thread that traces.
void pushTraceText(const char* iLine, void* iParam);

// Most passes of the boot's settle loop; a product whose hooks keep changing values stops
// there with a trace and an alert instead of hanging the host.
constexpr int32_t kMaxSettlePasses = 1000;
// Model capacity without a usable "MaxModelObjects.txt", and the accepted range of the file.
constexpr int32_t kDefaultModelObjects = 10000;
constexpr int32_t kMaxModelObjects = 1000000;

// Where the product of a new instance comes from: the folder the "app" domain names, and
// whether any of the product's files ("Params.csv" and the boot scripts) is found there.
// Without them an instance boots empty: no parameters, no graph (silence), an editor that only
// says so. A tool asks before it creates a plug-in. Message thread, as a boot; throws when the
// domain's folder cannot be worked out.
struct cProductLocation {
    bool fFound = false;
    std::string fFolder;
};
cProductLocation findProduct();

// The readout style of one host parameter: a style code of its "HostTextStyle" object, or
// (fUseTextStyle false) the display format or options of its parsed meta spec.
struct cHostExposedParamTextStyle {
    bool fUseTextStyle = true;
    std::string fStyle;  // the code, or the spec's format or "<options>" (for traces)
    Model::cMetaData fMeta;
};
using pHostExposedParamTextStyle = std::shared_ptr<cHostExposedParamTextStyle>;

// The readout text of one value in one style code ("%", "sdb", "pan" ...; any other code
// prints the value itself), with the locale's decimal separator, as hosts show it. Any thread.
std::string hostParamTextOfStyle(const std::string& iStyle, float iValue);
// The inverse: the value whose readout in style iStyle a typed text names. The number takes a
// dot in every locale and the locale's decimal separator as the readout shows it (a comma
// under de_DE); the unit may be left out, is compared without case and, for "lhz", may be kHz
// or k. False for text it cannot read. The value is not clamped: a number past an end of the
// range gives a value past that end, and one the scale cannot show (0 Hz or less on a
// logarithmic scale, a number too large for a double) an infinite one on its side. Any thread.
bool hostParamValueOfStyle(const std::string& iStyle, const std::string& iText, float& oValue);


class cMarzelInstance final : public iMarzelInstance,
                              public PlugWrap::iPlug,
                              public Model::iObserver,
                              public iHardCodedLuaListener {
public:
    // Boots at once; never throws: a failing boot is shown in an alert and the instance is
    // left as far as the boot got (no engine means silence, no editor owner means no editor).
    explicit cMarzelInstance(PlugWrap::iHost* iHost);
    ~cMarzelInstance() override;
    cMarzelInstance(const cMarzelInstance&) = delete;
    cMarzelInstance& operator=(const cMarzelInstance&) = delete;

    //==== iMarzelInstance
    PlugWrap::iHost* getPlugWrapHost() override;
    void beginEditAutomationParam(int32_t iId) override;
    void setEditAutomationParam(int32_t iId, float iValue) override;
    void endEditAutomationParam(int32_t iId) override;
    void pushAutomationToHost() override;
    std::string getWrapperType() override;
    bool getHostParamText(int32_t iId, std::string& oText) override;
    bool getHostParamValueForText(int32_t iId, const std::string& iText, float& oValue) override;
    Block::pBlockFactory getBlockFactory() override;

    //==== iHardCodedLuaListener: "restartAsAdmin", "testme", "OnVolumeChange"
    void proc(const std::string& iName, const Diluculum::LuaValueList& iArguments,
              Diluculum::LuaValueList& oResults) override;

    //==== PlugWrap::iPlug
    bool hasEditor() override;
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
    // Style codes only: a readout from a meta spec's format or options is not read back.
    bool getParamFromText(int32_t iIndex, const std::string& iText, float& oValue) override;
    void setParam(int32_t iIndex, float iValue) override;
    void prepare(int32_t iInChannels, int32_t iOutChannels, float iSampleRate, int32_t iMaxFrames) override;
    // audio thread
    void updateTransport(float iTempo, int32_t iNumerator, int32_t iDenominator, bool iPlaying,
                         double iPositionInQuarters, bool iJump) override;
    void stopTransport() override;
    // audio thread: no allocation, no blocking lock, no I/O; failures give silence and one
    // deferred report that idle shows
    void process(int32_t iFrames, float** iChannels, int32_t iInCount, int32_t iOutCount, int32_t iEventCount,
                 const PlugWrap::cMidiEvent* iEvents) override;
    // audio thread: the engine forgets the audio it holds (no allocation, no lock, no I/O)
    void restart() override;
    void getState(PlugWrap::tStateMap& oState) override;
    void setState(const PlugWrap::tStateMap& iState) override;
    void idle() override;

    //==== Model::iObserver: the instance's own listeners ("do_trace", "reboot",
    // "model_trace_monitor", "MeasurePerformance" and the host parameters)
    void objectChanged(int32_t iId, int32_t iUserId) override;

    // Applies "model_trace_monitor" to the store's trace monitor; with iSave also writes it to
    // "Settings/model_trace_monitor.txt".
    void updateModelTraceMonitor(bool iSave);

    // The readout style of a host parameter (null outside the list).
    pHostExposedParamTextStyle getParamTextStyle(int32_t iIndex) const;
    // The backup values kept by the last setState (one per host parameter, or none).
    std::vector<float> getAutomationMirrorValues();

    // The instance's store (empty when the boot failed before it).
    const Model::pStore& getStore() const { return fStore; }
    // The editor owner (null when the boot ended before it).
    cGGUI* getEditorOwner() const { return fGUI.get(); }
    // Whether the boot ran to its end.
    bool isBooted() const { return fBooted; }
    // Whether the boot found its product, and where it looked (findProduct at boot; the
    // folder is empty when the boot failed before it).
    bool hasProduct() const { return fProduct.fFound; }
    const std::string& getProductFolder() const { return fProduct.fFolder; }

private:
    void doBoot();
    // Collects the host parameters from "Set_HostExposed" (stops at one without a readout).
    void bootHostParams();
    bool isHostIndex(int32_t iIndex) const {
        return iIndex >= 0 && iIndex < static_cast<int32_t>(fHostExposedParamIdToModelId.size());
    }
    int32_t hostIndexOfId(int32_t iId) const;
    // A host parameter's own object changed on this thread.
    void hostParamChanged(int32_t iIndex);
    bool isTraced(int32_t iId) const;
    void applyState(const PlugWrap::tStateMap& iState);
    void backupAutomation();
    // Publishes the boot information and the start text; returns the instance's new UUID.
    std::string bootInformation();
    void bootListeners(float iDoTrace);
    void settle();
    int32_t readModelCapacity();
    int32_t sizeWithDebugLayout(const char* iSize, const char* iMinimum, const char* iExtra);
    float floatOr(const char* iName, float iDefault) const;
    // Makes the texts that a failing process reports ready before any audio thread needs them.
    static void readyAudioReports();
    void measureStart() noexcept;
    void measureEnd() noexcept;

    std::shared_ptr<iMarzelGlobals> fGlobals;
    // The instance whose setParam runs on this thread (null: none). Per thread, so that only
    // the host's own write goes unechoed while other threads change parameters meanwhile.
    static thread_local const cMarzelInstance* fIsSettingFromHost;
    Model::pStore fStore;
    Model::ObserverHandle fDirectHandle;
    Model::ObserverHandle fQueuedHandle;
    Model::ObserverHandle fBlockObserverHandle;  // A: the blocks' own listeners
    Model::ObserverHandle fBlockParamHandle;     // B: the blocks' parameter views
    pLuaWithModel fLua;
    std::unique_ptr<iAudioEngine> fEngine;
    std::unique_ptr<cGGUI> fGUI;
    Block::pDriveManager fDriveManager;

    // Host parameters, one entry each in host order. Fixed after boot, read on any thread; the
    // gesture flags are atomics because listeners read them on the thread of a change.
    std::mutex fAutomationMirrorMutex;  // the backup values: setState's thread and the editor's
    std::vector<float> fAutomationMirrorValues;
    std::vector<int32_t> fHostExposedParamIdToModelId;
    std::vector<std::string> fHostExposedParamNames;
    std::vector<pHostExposedParamTextStyle> fHostExposedParamTextStyles;
    std::deque<std::atomic<bool>> fHostExposedParamIsEditing;

    // Process-time measurement (audio thread, switched by "MeasurePerformance").
    int32_t fMeasureNesting = 0;
    bool fMeasuring = false;
    int32_t fMeasuredBlocks = 0;
    int64_t fMeasureStart = 0;
    int64_t fMeasureTotal = 0;
    int64_t fMeasureMax = 0;
    int32_t fMeasurePerformanceId = -1;
    Model::cCircularQueue fMeasuredHistory;

    int32_t fBinaryTypeId = -1;
    Model::cFloatWrap fBlockAutomationFromHost;
    Model::cFloatWrap fAlwaysPushAutomationToHost;
    Model::cFloatWrap fZoom;
    PlugWrap::iHost* fHost = nullptr;
    bool fBooted = false;
    cProductLocation fProduct;

    struct cBroadcastListener;
    std::unique_ptr<cBroadcastListener> fBroadcast;  // registered for the instance's whole life
};

// The instance's boot and teardown, its own listeners, its Lua procedures and the trace hook
// that feeds the editor's trace-text ring.
#include "MarzelInstance.h"

#include "CSVParser.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelAudio.h"
#include "MarzelGUI.h"
#include "MarzelGUIData.h"
#include "MarzelGUIUtils.h"
#include "MarzelGlobals.h"
#include "MarzelResources.h"
#include "StringUtils.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <stdexcept>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

constexpr const char* kBootFailed = "cMarzelInstance::doBoot() FAILED! exception: ";
constexpr const char* kBootFailedUnknown = "cMarzelInstance::doBoot() FAILED!unknown exception";
constexpr const char* kSettleNoEnd = "cMarzelInstance::doBoot() settle loop did not end";
constexpr const char* kDoTrace = "Settings/do_trace.txt";
constexpr const char* kTraceMonitorFile = "Settings/model_trace_monitor.txt";
constexpr const char* kBigDebugFile = "Settings/big_debug.txt";
// The instance's own listeners use negative ids because objectChanged passes ids from 0 upwards on
// as host parameters.
constexpr int32_t kUserIdDoTrace = -100;
constexpr int32_t kUserIdReboot = -101;
constexpr int32_t kUserIdMeasure = -102;
constexpr int32_t kUserIdTraceMonitor = -103;
constexpr int32_t kHistoryEntries = 128;
// The files of which any one makes a product.
constexpr const char* kProductFiles[] = {"Params.csv", "Boot.lua", "AudioBoot.lua", "GUIBoot.lua"};

// Ensures a float object: created with the value when absent, else left as it is.
int32_t ensureFloat(const Model::pStore& iStore, const char* iName, float iValue) {
    return Model::getOrCreate(iStore, iName, iValue, false);
}

// Ensures a string object: created with the text (and its closing zero) when absent.
int32_t ensureString(const Model::pStore& iStore, const char* iName, const std::string& iText) {
    return Model::getOrCreateString(iStore, iName, iText.c_str(), -1);
}

// A text resource up to its first zero byte; empty when it does not exist.
std::string textResource(iMarzelGlobals& iGlobals, const char* iDomain, const char* iPath, bool iFlat) {
    std::string text;
    if (!iGlobals.resourceExists(iDomain, iPath, iFlat)) return text;
    iGlobals.getTextResource(iDomain, iPath, iFlat, text, false);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The compiler's date ("Dec 13 2026") as year, month and day in two digits each ("261213").
std::string buildDate() {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[8] = {};
    int day = 0, year = 0;
    // The month buffer holds the three letters that %3s allows plus the zero. A one-digit day is
    // padded with a space in __DATE__, which %d skips.
    std::sscanf(__DATE__, "%3s %d %d", month, &day, &year);
    int monthNumber = 0;
    for (int m = 0; m < 12; ++m)
        if (std::strcmp(month, kMonths[m]) == 0) monthNumber = m + 1;
    char text[48];
    // For 2026 the tens digit is 202 % 10 = 2 and the last digit 6, giving 26; "Dec  3 2026"
    // becomes "261203".
    std::snprintf(text, sizeof text, "%02d%02d%02d", (year / 10 % 10) * 10 + year % 10, monthNumber, day % 100);
    return text;
}

// A limit cut to a signed 32-bit integer; unlimited is -1.
int32_t limitOf(rlim_t iLimit) {
    // Must be tested before the cut below, because RLIM_INFINITY is a huge value and would come
    // out as INT32_MAX.
    if (iLimit == RLIM_INFINITY) return -1;
    return iLimit > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(iLimit);
}

std::string localeOf(int iCategory) {
    // A null name asks for the current locale without changing it.
    const char* name = std::setlocale(iCategory, nullptr);
    return name ? name : "";
}

} // namespace

//==== broadcast messages ====

// Turns broadcast messages into command lines for the editor. JUCE delivers none on Linux; the
// listener is registered all the same, so the instance behaves as on the other platforms.
struct cMarzelInstance::cBroadcastListener final : public juce::ActionListener {
    cBroadcastListener() { juce::MessageManager::getInstance()->registerBroadcastListener(this); }
    ~cBroadcastListener() override {
        // During shutdown the message manager may be gone already; this call returns null then
        // instead of creating a new one.
        if (auto* manager = juce::MessageManager::getInstanceWithoutCreating())
            manager->deregisterBroadcastListener(this);
    }
    // message thread
    void actionListenerCallback(const juce::String& iMessage) override {
        if (gLogUtilsTraceVerbose) Tavik::trace("cMarzelBroadcastCallback: %s", iMessage.toRawUTF8());
        gCommandLines.push_back(iMessage.toStdString());
    }
};

//==== trace-text ring ====

void pushTraceText(const char* iLine, void*) { TraceTextRing::push(iLine); }

//==== construction and boot ====

PlugWrap::iPlug* plug_createInstance(PlugWrap::iHost* iHost) { return new cMarzelInstance(iHost); }

cProductLocation findProduct() {
    const std::shared_ptr<iMarzelGlobals> globals = getMarzelGlobals();
    cProductLocation location;
    location.fFolder = ConvertToUTF8(globals->getIOResourceInstance()->getResourcePath("app", ""));
    // The || stops further lookups once one file has been found.
    for (const char* name : kProductFiles) location.fFound = location.fFound || globals->resourceExists("app", name, true);
    return location;
}

cMarzelInstance::cMarzelInstance(PlugWrap::iHost* iHost) : fHost(iHost) {
    readyAudioReports();
    fBroadcast = std::make_unique<cBroadcastListener>();
    Tavik::cScopeTrace scope(true);
    scope("cMarzelInstance::cMarzelInstance(PlugWrap::iHost *)");
    // Exceptions from boot end here and are shown as an alert. The constructor still completes, so
    // the object lives on with fBooted not set to true and its destructor later releases whatever
    // boot had managed to create.
    try {
        doBoot();
        fBooted = true;
    } catch (const std::bad_alloc& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(true) + kBootFailed + e.what()).c_str());
    } catch (const std::exception& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kBootFailed + e.what()).c_str());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kBootFailedUnknown).c_str());
    }
}

cMarzelInstance::~cMarzelInstance() {
    {
        Tavik::cScopeTrace scope(true);
        scope("virtual cMarzelInstance::~cMarzelInstance()");
    }
    // Teardown runs roughly against the boot order: what was built on the store goes before the
    // store, and the store before the globals. After a failed boot the pointers not yet set are
    // null, and resetting those does nothing.
    fBlockAutomationFromHost.reset();
    fAlwaysPushAutomationToHost.reset();
    fZoom.reset();
    fMeasuredHistory = Model::cCircularQueue();
    fHostExposedParamIsEditing.clear();
    fHostExposedParamTextStyles.clear();
    fHostExposedParamNames.clear();
    fHostExposedParamIdToModelId.clear();
    fAutomationMirrorValues.clear();
    fGUI.reset();     // the editor first: its scripts may still reach the engine's factory
    fEngine.reset();  // then the engine with its graph and Lua state
    fLua.reset();
    // The observer handles came from fStore->connectObserver, so they are released while the store
    // still exists.
    fBlockParamHandle.reset();
    fBlockObserverHandle.reset();
    fDriveManager.reset();
    fQueuedHandle.reset();
    fDirectHandle.reset();
    fStore.reset();
    fGlobals.reset();
    fBroadcast.reset();
}

// Needs fGlobals, so doBoot sets that first. The result is passed on when the store is created.
// "5000" gives 5000, while "abc", "0" or "2000000" gives the default, as does a missing file.
int32_t cMarzelInstance::readModelCapacity() {
    if (!fGlobals->resourceExists("app", "MaxModelObjects.txt", true)) return kDefaultModelObjects;
    const std::string text = textResource(*fGlobals, "app", "MaxModelObjects.txt", true);
    int32_t capacity = 0;
    // Only the whole text as a number counts; outside 1 .. 1,000,000 it is as unreadable.
    if (!ConvertDecimalStringToInt(text, capacity) || capacity < 1 || capacity > kMaxModelObjects)
        return kDefaultModelObjects;
    return capacity;
}

// Each stage relies on the ones before it: globals, store, model values, observers and listeners,
// Lua, engine, editor, host parameters, and finally settling. An exception at any stage leaves the
// rest undone and goes to the constructor.
void cMarzelInstance::doBoot() {
    registerMarzelGUIResourceLoaders();  // the editor's images and fonts in the resource cache
    fGlobals = getMarzelGlobals();
    fProduct = findProduct();

    // Held in a local because the store does not exist yet; bootListeners later creates do_trace
    // with this value. Verbose tracing itself starts at once, so the rest of the boot is covered.
    float doTrace = 0.0f;
    if (fGlobals->resourceExists("user", kDoTrace, false)) {
        Tavik::verboseTracing(true, false);
        doTrace = 1.0f;
        Tavik::trace("\r\nVERBOSE TRACING IS ON DUE do_trace.txt\r\n");
    }

    // From here on fStore is valid; the helpers below that create model objects depend on it.
    fStore = fGlobals->createModelForNewInstance(readModelCapacity());
    for (const char* name : {"ResetMeasurements", "StartTimedMeasurements", "TimeStamp", "SampleRate"})
        ensureFloat(fStore, name, 0.0f);

    // The returned id is used again below, where StateInstanceUUID is made part of the saved state
    // parameters.
    const std::string uuid = bootInformation();

    std::string monitor;
    if (fGlobals->resourceExists("user", kTraceMonitorFile, false))
        monitor = textResource(*fGlobals, "user", kTraceMonitorFile, false);
    ensureString(fStore, "model_trace_monitor", monitor);
    // Called directly because the listener for this object is attached later, in bootListeners.
    // False skips saving, as the text has just been read from that very file.
    if (!monitor.empty()) updateModelTraceMonitor(false);

    const int32_t bigDebug = ensureFloat(fStore, "big_debug", 0.0f);
    if (fGlobals->resourceExists("user", kBigDebugFile, false)) {
        const std::string text = textResource(*fGlobals, "user", kBigDebugFile, false);
        // Looks at the first character alone: "1" and "1 on" both switch it on, while an empty
        // file or other text gives 0.
        fStore->setFloat(bigDebug, !text.empty() && text[0] == '1' ? 1.0f : 0.0f);
    }
    for (int i = 1; i <= 9; ++i) {
        char name[16];
        // Creates traceText1 to traceText9, with the object's own name as its first text.
        std::snprintf(name, sizeof name, "traceText%d", i);
        ensureString(fStore, name, name);
    }
    // Installed after the traceText objects exist. Setting big_debug later does not install the
    // hook, since this is tested once per boot.
    if (fStore->getFloat(bigDebug) == 1.0f) Tavik::setTraceHook(pushTraceText, nullptr);

    Model::appendSetParam(fStore, "State", "StateInstanceUUID");
    Model::createMetaString(fStore, "StateInstanceUUID", "Default", uuid.c_str());
    ensureString(fStore, "StateProductName", getMarzelPluginName());
    Model::appendSetParam(fStore, "State", "StateProductName");
    ensureFloat(fStore, "SetStateCounter", 0.0f);
    // bootInformation has already created BinaryType, so this finds its id and leaves the text as
    // it is.
    fBinaryTypeId = ensureString(fStore, "BinaryType", "");

    // Both connections must exist before bootListeners, which attaches listeners to each. Changes
    // on the queued one are collected and delivered by flushNotificationQueue, as in settle.
    fDirectHandle = fStore->connectObserver(*this, true);
    fQueuedHandle = fStore->connectObserver(*this, false);
    bootListeners(doTrace);

    fMeasuredHistory.init(fStore, "MeasuredProcessTimeHistory", kHistoryEntries, 0.0f, false);
    fZoom.init(fStore, ensureFloat(fStore, "MarzelZoom", 1.0f), nullptr);

    // The instance's state runs on the audio thread every host block: the audio-side pool.
    fLua = LuaWithModel_createInstance(fStore, fGlobals, this, nullptr, true, Diluculum::eLuaAllocator::kPool);
    // The script is optional and runs before the engine and the editor are made. It can therefore
    // prepare the model for them, but getBlockFactory still answers with an empty pointer at this
    // point.
    if (fGlobals->resourceExists("app", "Boot.lua", true)) {
        const std::string script = textResource(*fGlobals, "app", "Boot.lua", true);
        fLua->doString(script, "");
    }

    const std::string installerDomain = std::string(getMarzelOnlineInstallerName()) + "/user";
    // Stays -1 when there is no user file. A file without a usable number gives 0, which is also
    // what atoi returns for text; a first row of "1234,name" gives 1234 and "name".
    float userId = -1.0f;
    std::string userName;
    if (fGlobals->resourceExists(installerDomain.c_str(), "user.csv", true)) {
        const std::string text = textResource(*fGlobals, installerDomain.c_str(), "user.csv", true);
        const CSVParser<char> table(text.data(), static_cast<int64_t>(text.size()), ',', '"', '\r', '\n');
        userId = 0.0f;
        if (table.GetRowCount() > 0 && table.GetColumnCount() > 0) {
            // As a float the id is exact up to 16,777,216; larger ones may be rounded.
            userId = static_cast<float>(std::atoi(table.GetCell(0, 0)));
            if (table.GetColumnCount() > 1) userName = table.GetCell(0, 1);
        }
    }
    ensureFloat(fStore, "UserId", userId);
    ensureString(fStore, "UserForumNameCached", userName);

    // The engine and the editor receive the same two handles and the same drive manager, so these
    // are made before either of them.
    fBlockObserverHandle = fStore->connectObserver(*this, false);
    fBlockParamHandle = fStore->connectObserver(*this, false);
    fDriveManager = std::make_shared<Block::cDriveManager>();

    fEngine.reset(AudioEngine_createInstance());
    fEngine->init(fStore, fBlockObserverHandle, fBlockParamHandle, fDriveManager);

    // Comes after the engine because the editor gets this instance, through which its scripts can
    // ask for the engine's block factory.
    fGUI.reset(GUI_createInstance());
    fGUI->init(fStore, fBlockObserverHandle, fBlockParamHandle, fDriveManager, this);

    bootHostParams();

    fBlockAutomationFromHost.init(fStore, ensureFloat(fStore, "BlockAutomationFromHost", 0.0f), nullptr);
    fAlwaysPushAutomationToHost.init(fStore, ensureFloat(fStore, "AlwaysPushAutomationToHost", 0.0f), nullptr);
    if (gLogUtilsTraceVerbose)
        Tavik::trace("BlockAutomationFromHost = %d; AlwaysPushAutomationToHost = %d",
                     static_cast<int>(static_cast<float>(fBlockAutomationFromHost)),
                     static_cast<int>(static_cast<float>(fAlwaysPushAutomationToHost)));

    // Has to wait until the engine, the Lua state, the editor and the store all exist, since
    // settle uses them without testing for null.
    settle();

    if (gLogUtilsTraceVerbose) {
        Tavik::trace("Creating cMarzelInstance");
        Tavik::trace("Testing Tavik_TRACE: %s %d, %f", "testing", 1, 2.0);
    }
}

// Delivers what boot left pending until nothing more happens. Work in one part can cause work in a
// part already flushed, so the loop repeats until a whole pass reports 0. Counts of 0, 2, 0 and 1
// add up to 3 and lead to another pass.
void cMarzelInstance::settle() {
    for (int32_t pass = 0; pass < kMaxSettlePasses; ++pass) {
        int32_t work = fEngine->flush();
        work += fLua->sendNotifications(0.0f, true);
        work += fGUI->flush();
        work += fStore->flushNotificationQueue(fQueuedHandle);
        if (work == 0) return;
    }
    // Hooks that keep changing values would hold the host here for good: stop and say so.
    Tavik::trace("%s", kSettleNoEnd);
    // No exception is thrown here, so boot carries on and the instance counts as booted.
    Tavik::alert((Tavik::getGeneralErrorMessage(false) + kSettleNoEnd).c_str());
}

// Gathers facts about the process, product, host and machine, then publishes each one twice: as a
// model object and as a line of the start trace message. Needs fGlobals and fStore; without a
// host, the host's entries are empty.
std::string cMarzelInstance::bootInformation() {
    // One id serves as both StateInstanceUUID and SessionUUID, and is also the return value.
    const std::string uuid = juce::Uuid().toString().toStdString();
    iIOResourceInstance* resources = fGlobals->getIOResourceInstance();

    std::string logFile = Tavik::getLogPath("");
    // Empty when the logs folder cannot be resolved: there is no log then either. Only a logs
    // folder that really starts the log path is cut off.
    const std::string logsFolder = ConvertToUTF8(findResourcePath(*resources, "logs", ""));
    // A log at "/var/logs/a.txt" with the folder "/var/logs/" becomes "a.txt". An empty folder
    // matches with length 0, and the erase then removes nothing.
    if (logFile.compare(0, logsFolder.size(), logsFolder) == 0) logFile.erase(0, logsFolder.size());

    // Packs the three parts into one number, the major part from bit 16 and the minor from bit 8:
    // 1, 2 and 3 give 0x010203.
    const int32_t juceVersion = (JUCE_MAJOR_VERSION << 16) | (JUCE_MINOR_VERSION << 8) | JUCE_BUILDNUMBER;
    const std::string versionName = std::string(getMarzelProductId()) + ".version";
    const std::string version = textResource(*fGlobals, "app", versionName.c_str(), true);

    const std::pair<const char*, std::string> texts[] = {
        {"StateInstanceUUID", uuid},
        {"SessionUUID", uuid},
        {"ProductId", getMarzelProductId()},
        {"ProductLineName", getMarzelProductLineName()},
        {"PluginName", getMarzelPluginName()},
        {"PluginManufacturer", getMarzelPluginManufacturer()},
        {"OnlineInstallerName", getMarzelOnlineInstallerName()},
        {"Version", version},
        {"BinaryVersion", getMarzelPluginVersion()},
        {"MarzelJuceVersion", ConvertVersionToString(juceVersion)},
        {"CurrentLogFile", logFile},
        {"BinaryISA", "x64"},
        {"PlatformISA", juce::SystemStats::isOperatingSystem64Bit() ? "x64" : "x86"},
        {"PlatformDescription", juce::SystemStats::getOperatingSystemName().toStdString()},
        {"BinBuildDate", buildDate()},
        {"BinaryName", resources->getBinaryName()},
        {"BinaryType", fHost ? fHost->getWrapperType() : std::string()},
        {"BinaryLocation", ConvertToUTF8(resources->getResourcePath("binary", ""))},
        {"HostDescription", fHost ? fHost->getDescription() : std::string()},
        {"CommandLine", fHost ? fHost->getCommandLine() : std::string()},
        {"ComputerName", juce::SystemStats::getComputerName().toStdString()},
        {"LocaleALL", localeOf(LC_ALL)},
        {"LocaleCOLLATE", localeOf(LC_COLLATE)},
        {"LocaleCTYPE", localeOf(LC_CTYPE)},
        {"LocaleMONETARY", localeOf(LC_MONETARY)},
        {"LocaleNUMERIC", localeOf(LC_NUMERIC)},
        {"LocaleTIME", localeOf(LC_TIME)},
        {"StartDate", fGlobals->getStartDateString()},
    };
    rlimit files{};
    // If the call fails both limits read 0, which stays distinct from the -1 that limitOf gives
    // for unlimited.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) files.rlim_cur = files.rlim_max = 0;
    const std::pair<const char*, int32_t> integers[] = {
        {"RELEASE_BUILD", 1},
        {"Standalone", 0},
        {"MemorySizeMB", juce::SystemStats::getMemorySizeInMegabytes()},
        {"CPUSpeedMHz", juce::SystemStats::getCpuSpeedInMegahertz()},
        {"CPUCores", juce::SystemStats::getNumCpus()},
        {"FileLimitCountCur", limitOf(files.rlim_cur)},
        {"FileLimitCountMax", limitOf(files.rlim_max)},
    };

    char line[64];
    std::snprintf(line, sizeof line, "InstanceId: %d\r\n",
                  static_cast<int>(fStore->getFloat(fStore->nameToId("InstanceId"))));
    std::string start = std::string("\r\nMarzel Boot\r\n") + line;
    for (const auto& [name, value] : texts) {
        // Creates objects that are absent and leaves existing ones alone, so a value already in
        // the model wins there, while the trace message shows the one gathered here.
        ensureString(fStore, name, value);
        start += std::string(name) + ": " + value + "\r\n";
        // Platform is added alongside the BinaryISA row as a model object and gets no line in the
        // trace message.
        if (std::strcmp(name, "BinaryISA") == 0) ensureString(fStore, "Platform", "linux");
    }
    for (const auto& [name, value] : integers) {
        // The model keeps these as floats, exact up to 16,777,216. A file limit cut to 2147483647
        // is stored as 2147483648, while the trace line below shows the integer itself.
        ensureFloat(fStore, name, static_cast<float>(value));
        start += std::string(name) + ": " + std::to_string(value) + "\r\n";
    }
    Tavik::setStartTraceMessage(start);
    return uuid;
}

// Connects the instance's control objects to objectChanged. Both observer handles must be
// connected already, and model_trace_monitor must have been created, because its id is looked up
// here and not made.
void cMarzelInstance::bootListeners(float iDoTrace) {
    const int32_t doTraceId = ensureFloat(fStore, "do_trace", iDoTrace);
    fStore->addListener(fDirectHandle, doTraceId, kUserIdDoTrace, nullptr, true);
    fStore->addListener(fDirectHandle, ensureFloat(fStore, "reboot", 0.0f), kUserIdReboot, nullptr, true);
    fStore->addListener(fDirectHandle, Model::nameToIdThrowOnFail(fStore, "model_trace_monitor"),
                        kUserIdTraceMonitor, nullptr, true);
    fMeasurePerformanceId = ensureFloat(fStore, "MeasurePerformance", 0.0f);
    // Uses the queued handle, unlike the three above, so a change takes effect when that queue is
    // flushed.
    fStore->addListener(fQueuedHandle, fMeasurePerformanceId, kUserIdMeasure, nullptr, false);
}

// Applies the monitor text to the store: empty turns monitoring off, "*" turns it on without a
// list of names, and "a|b" turns it on for the names "a" and "b".
void cMarzelInstance::updateModelTraceMonitor(bool iSave) {
    std::string text;
    fStore->getString(Model::nameToIdThrowOnFail(fStore, "model_trace_monitor"), text);
    // Stored text can carry its closing zero. Without this cut an empty text would not test as
    // empty, and "*" would not compare equal.
    text.resize(std::strlen(text.c_str()));
    if (text.empty()) {
        fStore->setTraceMonitor(false, nullptr);
    } else if (text == "*") {
        fStore->setTraceMonitor(true, nullptr);
    } else {
        std::vector<std::string> names;
        splitString(names, text, "|");
        fStore->setTraceMonitor(true, &names);
    }
    // Saving is for changes made while running, which arrive through the listener; boot passes
    // false.
    if (iSave) fGlobals->saveTextResource("user", kTraceMonitorFile, false, text, false);
}

//==== the instance's own listeners and procedures ====

void cMarzelInstance::objectChanged(int32_t iId, int32_t iUserId) {
    // Chooses by the user id given at registration, not by the model id, which is needed just to
    // read or reset the value.
    switch (iUserId) {
        case kUserIdDoTrace:
            Tavik::verboseTracing(fStore->getFloat(iId) != 0.0f, false);
            break;
        case kUserIdReboot: {
            const float style = fStore->getFloat(iId);
            if (style != 0.0f && fHost) fHost->reboot(static_cast<PlugWrap::eRebootStyle>(static_cast<int32_t>(style)));
            // Puts the trigger back to 0 even when there is no host, so a later request is again a
            // change of value. A value of 0 asks nothing of the host.
            fStore->setFloat(iId, 0.0f);
            break;
        }
        case kUserIdMeasure:
            // Any change also clears the nesting depth and start time, so a measurement left open
            // before the switch cannot run on into the next one.
            fMeasuring = fStore->getFloat(iId) != 0.0f;
            fMeasureNesting = 0;
            fMeasureStart = 0;
            break;
        case kUserIdTraceMonitor:
            updateModelTraceMonitor(true);
            break;
        default:
            // A negative id without a case of its own is ignored.
            if (iUserId >= 0) hostParamChanged(iUserId);
            break;
    }
}

// Entry point for procedures called from Lua. The result list is unnamed because no procedure here
// returns anything.
void cMarzelInstance::proc(const std::string& iName, const LuaValueList& iArguments, LuaValueList&) {
    if (iName == "restartAsAdmin") {
        // Index 0 is the procedure's name, so the text is at index 1. Missing, non-string and
        // empty text are all passed on as null.
        const bool hasText = iArguments.size() > 1 && iArguments[1].type() == LuaValue::kString &&
                             !iArguments[1].asString().empty();
        // Keeps a failed restart from reaching the calling script as an exception; it is traced
        // instead.
        try {
            fGlobals->getIOResourceInstance()->restartAsAdmin(hasText ? iArguments[1].asString().c_str() : nullptr);
        } catch (const std::exception& e) {
            Tavik::trace("restartAsAdmin: %s", e.what());  // not supported on this platform
        }
    }
    // "testme", "OnVolumeChange" and any other name do nothing.
}

//==== the iMarzelInstance face ====

PlugWrap::iHost* cMarzelInstance::getPlugWrapHost() { return fHost ? fHost->getInnerHost() : nullptr; }
std::string cMarzelInstance::getWrapperType() { return fHost ? fHost->getWrapperType() : std::string(); }
// Empty until doBoot has made the engine, and for good if boot failed before that, so callers must
// test the result. During teardown the factory remains available while the editor is being
// destroyed.
Block::pBlockFactory cMarzelInstance::getBlockFactory() {
    return fEngine ? fEngine->getBlockFactory() : Block::pBlockFactory();
}

// The instance's state map: the objects listed in "Set_State" saved as texts and applied back
// with the product check, defaults for what a map lacks, the restore counter and the backup of
// the host parameters' values. Numbers are written and read independent of the locale; control
// and pointer objects are never carried.
#include "MarzelInstance.h"

#include "CSVParser.h"
#include "LogUtils.h"
#include "MarzelGlobals.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int32_t kFloatTextBytes = 64;

// Controls, trace switches and native-pointer hand-overs: meaningless or unsafe in a saved state.
constexpr const char* kDeniedNames[] = {"reboot",          "do_trace",        "model_trace_monitor",
                                        "big_debug",       "MeasurePerformance", "ProcessDriveMul",
                                        "OverrideHostTransport", "ForceResync", "AudioDebugMonitorPort",
                                        "AudioRootPtr",    "AudioRootPtrCount"};
constexpr const char* kDeniedSuffixes[] = {"SampleSourcePtr", "SampleSourcePtrCount"};

bool endsWith(std::string_view iText, std::string_view iSuffix) {
    return iText.size() >= iSuffix.size() && iText.compare(iText.size() - iSuffix.size(), iSuffix.size(), iSuffix) == 0;
}

// One trace line per process, the first time a state lists such an object.
void traceDeniedOnce(const char* iName) {
    static std::atomic<bool> sTraced{false};
    if (!sTraced.exchange(true))
        Tavik::trace("State: control and pointer objects are neither saved nor restored (first: %s)", iName);
}

// "%.9g" without the locale: nine significant digits read back as the same float.
std::string floatText(float iValue) {
    char text[kFloatTextBytes];
    const auto result = std::to_chars(text, text + sizeof text, iValue, std::chars_format::general, 9);
    return std::string(text, result.ptr);
}

// The whole text as a finite float, or false (missing, unreadable, out of range, not finite).
bool parseFloatText(const std::string& iText, float& oValue) {
    float value = 0.0f;
    const char* end = iText.data() + iText.size();
    const auto result = std::from_chars(iText.data(), end, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return false;
    oValue = value;
    return true;
}

// Every byte of a string object less the terminating zero a text write leaves.
std::string storedBytes(const Model::pStore& iStore, int32_t iId) {
    std::string bytes;
    for (int attempt = 0; attempt < 4; ++attempt) {  // a writer on another thread may resize it
        const int32_t size = iStore->getStringSize(iId);
        bytes.assign(static_cast<size_t>(std::max(0, size)), '\0');
        const int32_t got = size > 0 ? iStore->getString(iId, bytes.data(), size) : 0;
        bytes.resize(static_cast<size_t>(std::max(0, got)));
        if (got == size && iStore->getStringSize(iId) == size) break;
    }
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
}

// Stored as a text write would store it: the bytes and one terminating zero.
void storeBytes(const Model::pStore& iStore, int32_t iId, const std::string& iBytes) {
    iStore->setString(iId, iBytes.c_str(), static_cast<int32_t>(iBytes.size()) + 1);
}

} // namespace

bool isStateDeniedObject(const char* iName) {
    if (iName == nullptr) return true;
    for (const char* name : kDeniedNames)
        if (std::strcmp(iName, name) == 0) return true;
    for (const char* suffix : kDeniedSuffixes)
        if (endsWith(iName, suffix)) return true;
    return false;
}

//==== saving ====

void cMarzelInstance::getState(PlugWrap::tStateMap& oState) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void cMarzelInstance::getState(std::map<std::string, std::string> &)");
    if (!fStore) return;
    {
        Tavik::cScopeTrace inner(gLogUtilsTraceVerbose);
        inner("void getPlugState(Model::pStore &, std::map<std::string, std::string> &, std::string)");
        const std::vector<int32_t> ids = Model::readIntArray(fStore, Model::nameToIdThrowOnFail(fStore, "Set_State"));
        for (size_t position = 0; position < ids.size(); ++position) {
            const int32_t id = ids[position];
            const char* name = fStore->getName(id);
            if (name[0] == 0) continue;  // an id that names no object
            if (isStateDeniedObject(name)) {
                traceDeniedOnce(name);
                continue;
            }
            std::string value = fStore->getType(id) == Model::kTypeString ? storedBytes(fStore, id)
                                                                           : floatText(fStore->getFloat(id));
            if (isTraced(id))
                Tavik::trace("%3d: %s = %s", static_cast<int>(position), name, value.c_str());
            oState[name] = std::move(value);
        }
    }
    if (!gLogUtilsTraceVerbose) return;
    for (int32_t index = 0; index < getParamCount(); ++index) {
        const float value = fStore->getFloat(fHostExposedParamIdToModelId[static_cast<size_t>(index)]);
        Tavik::trace("getState() %3d = (%s) %f (%s)", static_cast<int>(index), getParamName(index),
                     static_cast<double>(value), getParamAsText(index, value).c_str());
    }
}

//==== restoring ====

void cMarzelInstance::setState(const PlugWrap::tStateMap& iState) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void cMarzelInstance::setState(const std::map<std::string, std::string> &)");
    if (!fStore) return;
    char lockName[32];
    std::snprintf(lockName, sizeof lockName, "SetState%d",
                  static_cast<int>(fStore->getFloat(fStore->nameToId("InstanceId"))));
    const auto lock = fGlobals->lockMutex(lockName);  // held until return, also by an exception
    applyState(iState);
    backupAutomation();
}

void cMarzelInstance::applyState(const PlugWrap::tStateMap& iState) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("void setPlugState(Model::pStore &, const pMarzelGlobals &, const std::map<std::string, std::string> &, "
          "std::string)");

    // A map that names no product, or another product this one does not accept, is refused.
    const auto product = iState.find("StateProductName");
    bool compatible = false;
    if (product != iState.end()) {
        std::string own;
        fStore->getString(Model::nameToIdThrowOnFail(fStore, "StateProductName"), own);
        compatible = product->second == own;
        const int32_t compatibleId = fStore->nameToId("StateCompatibleProducts");
        if (!compatible && compatibleId >= 0) {
            std::string list;
            fStore->getString(compatibleId, list);
            const CSVParser<char> table(list.data(), static_cast<int64_t>(list.size()), ',', '"', '\r', '\n');
            for (int32_t c = 0; table.GetRowCount() > 0 && c < table.GetColumnCount() && !compatible; ++c)
                compatible = product->second == table.GetCell(0, c);
        }
    }
    if (!compatible) {
        if (gLogUtilsTraceVerbose) Tavik::trace("Got incompatible state");
        return;
    }

    const std::vector<int32_t> ids = Model::readIntArray(fStore, Model::nameToIdThrowOnFail(fStore, "Set_State"));
    for (size_t position = 0; position < ids.size(); ++position) {
        const int32_t id = ids[position];
        const char* name = fStore->getName(id);
        if (name[0] == 0) continue;
        if (isStateDeniedObject(name)) {
            traceDeniedOnce(name);
            continue;
        }
        // The product check reads this object: it names this product, whichever product
        // wrote the map, or this product's own states would be refused after another's.
        if (std::strcmp(name, "StateProductName") == 0) continue;
        const bool isString = fStore->getType(id) == Model::kTypeString;
        const bool isHostParam = hostIndexOfId(id) >= 0;
        const auto entry = iState.find(name);
        float value = 0.0f;
        if (entry != iState.end() && (isString || parseFloatText(entry->second, value))) {
            if (isTraced(id)) Tavik::trace("%3d: %s = %s", static_cast<int>(position), name, entry->second.c_str());
            if (isString)
                storeBytes(fStore, id, entry->second);
            else
                fStore->setFloat(id, isHostParam ? std::clamp(value, 0.0f, 1.0f) : value);
            continue;
        }
        if (gLogUtilsTraceVerbose) Tavik::trace("not in state: %s (will be set to default)", name);
        const int32_t defaultId = Model::getModelMetaId(fStore, id, "Default", false, Model::kTypeFloat);
        const int32_t metaId = Model::getModelMetaId(fStore, id, "meta", false, Model::kTypeString);
        Model::cMetaData meta;
        if (defaultId < 0 && metaId >= 0) {
            std::string spec;
            fStore->getString(metaId, spec);
            Model::parseMetaSpec(spec.c_str(), &meta, true);
        }
        if (isString) {
            std::string text;
            if (defaultId >= 0)
                text = storedBytes(fStore, defaultId);
            else if (metaId >= 0 && meta.fDefaultText)
                text = *meta.fDefaultText;
            storeBytes(fStore, id, text);
        } else {
            value = defaultId >= 0 ? fStore->getFloat(defaultId) : metaId >= 0 ? meta.fDefaultValue : 0.0f;
            if (isHostParam) value = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
            fStore->setFloat(id, value);
        }
    }

    const int32_t counter = Model::nameToIdThrowOnFail(fStore, "SetStateCounter");
    fStore->setFloat(counter, fStore->getFloat(counter) + 1.0f);
}

void cMarzelInstance::backupAutomation() {
    const int32_t mirrorId = fStore->nameToId("Set_AutomationMirror");
    if (mirrorId < 0) return;
    const std::vector<int32_t> mirror = Model::readIntArray(fStore, mirrorId);
    if (mirror.size() != fHostExposedParamIdToModelId.size()) {
        if (gLogUtilsTraceVerbose)
            Tavik::trace("WARNING Set_AutomationMirror: params.size() != fHostExposedParamIdToModelId.size()");
        return;
    }
    std::vector<float> values;
    values.reserve(mirror.size());
    for (size_t index = 0; index < fHostExposedParamIdToModelId.size(); ++index) {
        const int32_t id = fHostExposedParamIdToModelId[index];
        values.push_back(fStore->getFloat(id));
        if (isTraced(id))
            Tavik::trace("Set_AutomationMirror: backup (%3d) %s = %f", static_cast<int>(index),
                         fHostExposedParamNames[index].c_str(), static_cast<double>(values.back()));
    }
    const std::lock_guard<std::mutex> lock(fAutomationMirrorMutex);
    fAutomationMirrorValues = std::move(values);
}

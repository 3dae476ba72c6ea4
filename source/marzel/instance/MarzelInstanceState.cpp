// The instance's state map: the objects listed in "Set_State" saved as texts and applied back
// with the product check, defaults for what a map lacks, the restore counter and the backup of
// the host parameters' values. Numbers are written and read independent of the locale; control
// and pointer objects are never carried.
#include "MarzelInstance.h"

#include "LogUtils.h"
#include "MarzelGlobals.h"
#include "PlugState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

//==== saving ====

void cMarzelInstance::getState(PlugWrap::tStateMap& oState) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void cMarzelInstance::getState(std::map<std::string, std::string> &)");
    if (!fStore) return;
    getPlugState(fStore, oState, "Set_State");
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
    // Host parameters take values of 0 to 1 only.
    setPlugState(fStore, iState, "Set_State", [this](int32_t iId, float iValue) {
        if (hostIndexOfId(iId) < 0) return iValue;
        return std::isnan(iValue) ? 0.0f : std::clamp(iValue, 0.0f, 1.0f);
    });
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

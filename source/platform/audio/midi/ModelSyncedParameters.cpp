/*
 * Binds a block's members to float objects in a model store and keeps them in step. paramInit
 * binds the table's parameters and arrayInit the elements of float arrays; both get their objects
 * from bindObject, add a listener and then call objectChanged themselves. Later changes reach
 * objectChanged through flushParams, so one path writes the members at start-up and while running.
 * The user id picks the route: ids below fParamCount go through the table function, higher ones
 * through fArrayTargets.
 */
#include "ModelSyncedParameters.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace {

constexpr size_t kMaxElementName = 1024;  // an element's printed name: at most 1023 characters

// The set a block's parameters are listed in: its prefix without the separator that ends it.
std::string setNameOf(const std::string& iPrefix) {
    // Exactly one character is cut, so a prefix has to end in a one-character separator.
    return iPrefix.empty() ? iPrefix : iPrefix.substr(0, iPrefix.size() - 1);
}

} // namespace

int32_t syncedParamToInt(float iValue, int32_t iFallback) {
    if (!std::isfinite(iValue)) return iFallback;
    // As a float 2147483647 rounds to 2^31, the first value that does not fit; a cast from there
    // on would be undefined, so both ends are caught before it.
    if (iValue >= 2147483647.0f) return INT32_MAX;
    if (iValue <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(iValue);
}

abcModelSyncedParameters::abcModelSyncedParameters(Model::pStore iModel, std::string iPrefix, int32_t iParamCount)
    : fModel(std::move(iModel)), fPrefix(std::move(iPrefix)), fParamCount(iParamCount) {}

// Releasing the handle ends its connection and every listener made through it.
abcModelSyncedParameters::~abcModelSyncedParameters() = default;

int32_t abcModelSyncedParameters::bindObject(const std::string& iName, float iDefault) {
    int32_t id = fModel->nameToId(iName.c_str());
    if (id == -1) {
        id = fModel->createObject(iName.c_str(), Model::kTypeFloat);
        fModel->setFloat(id, iDefault);
    }
    fObjectIds.push_back(id);
    return id;
}

void abcModelSyncedParameters::paramInit(bool iAddToSets, bool iAddToState) {
    // The handle comes first because each addListener below is made through it.
    fObserverHandle = fModel->connectObserver(*this, false);
    const std::string setName = setNameOf(fPrefix);
    fObjectIds.reserve(static_cast<size_t>(fParamCount));
    for (int32_t i = 0; i < fParamCount; ++i) {
        const char* name = nullptr;
        float defaultValue = -1.0f;  // a table that gives no default
        INTERNAL_PARAMETER_FUNCTION(i, &name, nullptr, nullptr, nullptr, &defaultValue);
        const std::string objectName = fPrefix + (name != nullptr ? name : "");
        const int32_t id = bindObject(objectName, defaultValue);
        fModel->addListener(fObserverHandle, id, i, nullptr, false);
        // Called directly so that the member holds the object's value at once; an object that
        // existed before may differ from the default.
        objectChanged(id, i);
        Model::initMetaParams(fModel, iAddToSets, setName, objectName, iAddToState, defaultValue);
    }
}

int32_t abcModelSyncedParameters::arrayInit(bool iAddToSets, bool iAddToState, float* iTarget,
                                            const char* iNameFormat, int32_t iCount, float iDefaultValue) {
    const std::string setName = setNameOf(fPrefix);
    // The map grows by one per element, so its size gives the next id: with 10 table parameters
    // and 3 elements bound, the next element gets 13.
    const int32_t first = fParamCount + static_cast<int32_t>(fArrayTargets.size());
    for (int32_t k = 0; k < iCount; ++k) {
        char element[kMaxElementName];
        std::snprintf(element, sizeof(element), iNameFormat, k + 1);
        const std::string objectName = fPrefix + element;
        const int32_t id = bindObject(objectName, iDefaultValue);
        const int32_t userId = fParamCount + static_cast<int32_t>(fArrayTargets.size());
        fModel->addListener(fObserverHandle, id, userId, nullptr, false);
        // The plain pointer is kept, so the array must outlive this object. It is stored before
        // objectChanged, which looks it up.
        fArrayTargets[userId] = iTarget + k;
        objectChanged(id, userId);
        Model::initMetaParams(fModel, iAddToSets, setName, objectName, iAddToState, iDefaultValue);
    }
    return first;
}

void abcModelSyncedParameters::objectChanged(int32_t iId, int32_t iUserId) {
    if (iUserId >= 0 && iUserId < fParamCount) {
        int32_t type = -1;
        INTERNAL_PARAMETER_FUNCTION(iUserId, nullptr, nullptr, nullptr, &type, nullptr);
        const float value = fModel->getFloat(iId);
        if (type == kSyncedParamFloat) {
            INTERNAL_PARAMETER_FUNCTION(iUserId, nullptr, nullptr, &value, nullptr, nullptr);
        } else if (type == kSyncedParamBool) {
            // A bool member takes one byte, so the float is turned into a real bool before the
            // table function copies it.
            const bool on = value != 0.0f;  // a NaN reads as true
            INTERNAL_PARAMETER_FUNCTION(iUserId, nullptr, nullptr, &on, nullptr, nullptr);
        }
        paramChanged(iUserId, static_cast<eModelSyncedParametersType>(type), iId);
        return;
    }
    const auto target = fArrayTargets.find(iUserId);
    if (target == fArrayTargets.end()) return;
    *target->second = fModel->getFloat(iId);
    paramChanged(iUserId, kSyncedParamFloat, iId);
}

// audio thread: no allocation, no blocking lock, no I/O
int32_t abcModelSyncedParameters::flushParams() noexcept {
    if (!fObserverHandle) return 0;
    return fModel->flushNotificationQueue(fObserverHandle);
}

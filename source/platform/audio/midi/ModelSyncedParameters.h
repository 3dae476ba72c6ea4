// A block's settings as model parameters: the block describes them in one table function;
// this base creates one float object per parameter (and per element of parameter arrays),
// lists them in the model's sets with their ".Default" objects, listens to them through a
// queued handle of its own and writes every change into the block's members, then tells
// the block through paramChanged.
// Threads: construction, paramInit and arrayInit on the building thread; afterwards the
// block flushes the handle (flushParams) on the audio thread, so the members are read and
// written by that thread only.
#pragma once

#include "Model.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

enum eModelSyncedParametersType { kSyncedParamFloat = 0, kSyncedParamBool = 1 };

// Integer settings read from float parameters: a value that is not finite gives iFallback,
// others are truncated toward zero and saturate at the int32 limits.
int32_t syncedParamToInt(float iValue, int32_t iFallback);

class abcModelSyncedParameters : public Model::iObserver {
public:
    // Keeps the store, the prefix and the table size; creates nothing.
    abcModelSyncedParameters(Model::pStore iModel, std::string iPrefix, int32_t iParamCount);
    virtual ~abcModelSyncedParameters();
    abcModelSyncedParameters(const abcModelSyncedParameters&) = delete;
    abcModelSyncedParameters& operator=(const abcModelSyncedParameters&) = delete;

    // Connects the handle and binds every table parameter: its object (created with the
    // default when missing; an existing one keeps its value), the listener with user id =
    // index, the member set from the object (paramChanged runs once), the set listing and
    // the ".Default" object. Call once, at the end of the block's constructor.
    void paramInit(bool iAddToSets, bool iAddToState);
    // Binds iCount elements of iTarget to the objects prefix + iNameFormat printed with 1 to
    // iCount; returns the user id of the first (ids follow the table's, in registration
    // order). After paramInit.
    int32_t arrayInit(bool iAddToSets, bool iAddToState, float* iTarget, const char* iNameFormat, int32_t iCount,
                      float iDefaultValue);

    // Writes the object's value into the member or array element, then calls paramChanged.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // The block's hook; iType is kSyncedParamFloat for array elements.
    virtual void paramChanged(int32_t iUserId, eModelSyncedParametersType iType, int32_t iId) {}
    // The parameter table. For an index of the table it serves each pointer that is not null:
    // oName the name, oValue a copy of the member (4 bytes float, 1 byte bool), iValue sets
    // the member (same width), oType the eModelSyncedParametersType, oDefault the default.
    // Any other index writes nothing.
    virtual void INTERNAL_PARAMETER_FUNCTION(int32_t iIndex, const char** oName, void* oValue, const void* iValue,
                                             int32_t* oType, float* oDefault) = 0;

    // audio thread (the block's own): delivers the queued changes; returns their number.
    int32_t flushParams() noexcept;

protected:
    Model::pStore fModel;
    Model::ObserverHandle fObserverHandle;
    std::string fPrefix;
    int32_t fParamCount;
    std::vector<int32_t> fObjectIds;          // table parameters in order, then array elements
    std::map<int32_t, float*> fArrayTargets;  // user id of an array element -> its float

private:
    // The object's id (found, or created as a float holding iDefault), appended to fObjectIds.
    int32_t bindObject(const std::string& iName, float iDefault);
};

// Serves one entry of a parameter table for a float or bool member (see
// INTERNAL_PARAMETER_FUNCTION): each pointer that is not null is served.
template <typename T>
void serveSyncedParam(T& ioMember, const char* iName, float iDefault, const char** oName, void* oValue,
                      const void* iValue, int32_t* oType, float* oDefault) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, bool>, "float or bool members only");
    if (oName != nullptr) *oName = iName;
    if (oValue != nullptr) std::memcpy(oValue, &ioMember, sizeof(T));
    if (iValue != nullptr) std::memcpy(&ioMember, iValue, sizeof(T));
    if (oType != nullptr) *oType = std::is_same_v<T, bool> ? kSyncedParamBool : kSyncedParamFloat;
    if (oDefault != nullptr) *oDefault = iDefault;
}

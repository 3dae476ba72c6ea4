// Structures built from single objects by naming: circular queues and arrays of float
// objects with their size objects and "Conf" id arrays, and the registration of objects in
// id sets. Run where their owners build their model objects, one thread per structure.
#include "Model.h"

#include <cstdio>
#include <string>

namespace Model {

namespace {

// Id of the float object iName, created holding iValue when absent.
int32_t floatObject(const pStore& iStore, const std::string& iName, float iValue) {
    int32_t id = iStore->nameToId(iName.c_str());
    if (id == -1) {
        id = iStore->createObject(iName.c_str(), kTypeFloat);
        iStore->setFloat(id, iValue);
    }
    return id;
}

std::string indexed(const std::string& iBase, int32_t iIndex) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%d", iIndex);
    return iBase + suffix;
}

// Replaces the whole int array iName (created as "" when absent) with iValues.
void writeIdArray(const pStore& iStore, const std::string& iName, const std::vector<int32_t>& iValues) {
    int32_t id = iStore->nameToId(iName.c_str());
    if (id == -1) {
        id = iStore->createObject(iName.c_str(), kTypeString);
        iStore->setString(id, "", -1);
    }
    std::vector<char> bytes(iValues.size() * 4);
    for (size_t i = 0; i < iValues.size(); ++i) {
        const auto u = static_cast<uint32_t>(iValues[i]);
        for (size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
    }
    iStore->setString(id, bytes.data(), static_cast<int32_t>(bytes.size()));
}

} // namespace

void initMetaParams(const pStore& iStore, bool iAddToSets, const std::string& iSetName,
                    const std::string& iObjectName, bool iAddToState, float iDefault) {
    if (iAddToSets) {
        if (iAddToState) appendSetParam(iStore, "State", iObjectName);
        appendSetParam(iStore, iSetName, iObjectName);
    }
    if (iDefault == kNoDefault) return;
    floatObject(iStore, iObjectName + ".Default", iDefault);
}

void cCircularQueue::init(pStore& iStore, const char* iName, int32_t iSize, float iDefault, bool iMakeConf) {
    fStore = iStore;
    fSize = iSize;
    std::string name = iName;
    fBaseId = getOrCreate(fStore, iName, 0.0f, true);
    fSizeMaxId = floatObject(fStore, name + ".SizeMax", static_cast<float>(iSize));
    fSizeId = floatObject(fStore, name + ".Size", static_cast<float>(iSize));
    fIds.clear();
    for (int32_t k = 1; k <= iSize; ++k) fIds.push_back(floatObject(fStore, indexed(name, k), iDefault));
    if (iMakeConf) createIdArrayInModel(name);
}

void cCircularQueue::createIdArrayInModel(std::string& iName) {
    std::vector<int32_t> ids{fSizeMaxId, fSizeId, fBaseId};
    ids.insert(ids.end(), fIds.begin(), fIds.end());
    writeIdArray(fStore, iName + "Conf", ids);
}

void cArray::init(pStore& iStore, const char* iName, const char* iSuffix, int32_t iSize, bool iAudioToGui,
                  float iDefault, bool iMakeConf, bool iRegisterSets) {
    fStore = iStore;
    fSize = iSize;
    std::string name = iName;
    std::string base = name + iSuffix;
    fBaseId = getOrCreate(fStore, base.c_str(), 0.0f, iAudioToGui);
    // A prefix such as "Trig_" names its set without the separator.
    const std::string setName = name.empty() ? name : name.substr(0, name.size() - 1);
    if (iRegisterSets) initMetaParams(fStore, true, setName, base, true, kNoDefault);
    fSizeId = floatObject(fStore, base + ".Size", 0.0f);
    fIds.clear();
    for (int32_t k = 0; k < iSize; ++k) {
        const std::string element = indexed(base, k);
        fIds.push_back(floatObject(fStore, element, iDefault));
        if (iRegisterSets) initMetaParams(fStore, true, setName, element, true, kNoDefault);
    }
    if (iMakeConf) createIdArrayInModel(base);
    fInitialised = true;
}

void cArray::createIdArrayInModel(std::string& iBaseName) {
    std::vector<int32_t> ids{fConfFirst, fSizeId};
    ids.insert(ids.end(), fIds.begin(), fIds.end());
    writeIdArray(fStore, iBaseName + "Conf", ids);
}

} // namespace Model

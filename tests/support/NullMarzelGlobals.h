// Process globals that do nothing: every lookup answers empty, every action is ignored. Tests
// and benchmarks derive from it and override only the lookups they hand out.
#pragma once

#include "MarzelGlobals.h"

#include <cstdint>
#include <string>
#include <vector>

// Answers each call with a fixed value, so code that needs a globals object can run without files,
// samples or a model behind it. The answers are constants, empty objects, null pointers or the
// caller's own buffer handed back, and no call changes what a later one returns. The only state is
// two empty members that back the methods returning const references. A derived class that
// overrides one lookup must also override its partners where they have to agree, for example
// resourceExists beside getTextResource.
class cNullMarzelGlobals : public iMarzelGlobals {
public:
    Model::pStore createModelForNewInstance(int) override { return {}; }
    void setModelMetaFloat(Model::pStore&, int, const char*, float) override {}
    void setModelMetaString(Model::pStore&, int, const char*, const char*) override {}
    float getModelMetaFloat(Model::pStore&, int, const char*, float) override { return 0; }
    // Hands back the caller's string untouched: what it held before the call is still there, and
    // the last argument is not copied into it.
    std::string& getModelMetaString(Model::pStore&, int, const char*, std::string& oValue, const char*) override {
        return oValue;
    }
    pSharedUserResource getSharedUserResourceFromSpec(const std::string&) override { return {}; }
    std::string getSharedUserResourceSpec(int, const char*, const char*, bool, const char*) override { return {}; }
    std::string getSharedUserCalculationSpec(int, const std::string&, const std::string&) override { return {}; }
    void userResourceCache_setMaxUsage(int) override {}
    void userResourceCache_purge(int) override {}
    int userResourceCache_getUsage() override { return 0; }
    void userResourceCache_updateTime() override {}
    // The buffer is not cleared, so a reused one still shows its old bytes after the call.
    std::vector<uint8_t>& getRawResource(const char*, const char*, bool, std::vector<uint8_t>& oData, bool) override {
        return oData;
    }
    std::string& getTextResource(const char*, const char*, bool, std::string& oText, bool) override { return oText; }
    bool resourceExists(const char*, const char*, bool) override { return false; }
    // Nothing is remembered here, so isResourceLocked stays false even straight after this call.
    pResourceLock lockResource(const char*, const char*, bool) override { return {}; }
    bool isResourceLocked(const char*, const char*, bool) override { return false; }
    void saveTextResource(const char*, const char*, bool, const std::string&, bool) override {}
    void saveRawResource(const char*, const char*, bool, const char*, uint32_t) override {}
    std::string getFullPath(const char*, const char*, bool) override { return {}; }
    void removeResource(const char*, const char*, bool) override {}
    void setPermissionsRecursive(const char*, const char*, bool) override {}
    int64_t getResourceSize(const char*, const char*, bool) override { return 0; }
    std::string getResourceModifiedTime(const char*, const char*, bool) override { return {}; }
    std::string getResourceHash(const char*, const char*, bool) override { return {}; }
    bool execute(const char*, const char*, const char*, bool, const char*, bool) override { return false; }
    pResourceInputStream openResource(const char*, const char*, bool) override { return {}; }
    void scanDomain(const char*, bool, bool) override {}
    void getFlatFileList(const char*, const char*, bool, bool, bool, std::vector<std::string>&) override {}
    void modelDebug(Model::pStore&, bool, std::vector<int>*) override {}
    void scanAndManageSamples(const std::vector<std::string>&) override {}
    pAESampleManager getSampleManager() override { return nullptr; }
    pMultiSample getMultiSample(int, int) override { return nullptr; }
    // -1 rather than 0, so the answer cannot be mistaken for an id of 0.
    int32_t strokeTypeNameToId(const std::string&) override { return -1; }
    // The reference is to a member, not a temporary, and stays valid as long as this object lives.
    const std::vector<std::string>& getLuaFiles() override { return fNoFiles; }
    iIOResourceInstance* getIOResourceInstance() override { return nullptr; }
    const std::string& getStartDateString() override { return fNoDate; }
    // The empty pointer holds no mutex: two threads that pass the same name both go on at once.
    const std::shared_ptr<PemThreads::MutexLock> lockMutex(const std::string&) override { return {}; }

private:
    std::vector<std::string> fNoFiles;
    std::string fNoDate;
};

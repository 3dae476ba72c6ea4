// Test harness for plug chains: a model store with a queued observer handle, building a
// chain from a table and setting model values with the flush the engine does per batch.
// Threads: test thread only.
#pragma once

#include "AEPlugChain.h"
#include "Model.h"

#include <string>

namespace PlugTest {

class cChainHarness : public Model::iObserver {
public:
    explicit cChainHarness(int32_t iMaxObjects = 10000);

    // Builds with the name "proc"; a bad table raises as CreateFromString does.
    scAEPlugChain::pChain build(const std::string& iText, bool iStereo = true, const std::string& iPrefix = "P_",
                                bool iSetFlag = false, bool iStateFlag = false);
    // The fault text of a table that must not build, or "" when it builds.
    std::string buildError(const std::string& iText, bool iStereo = true, const std::string& iPrefix = "P_");

    int32_t id(const std::string& iName) const { return store->nameToId(iName.c_str()); }
    bool exists(const std::string& iName) const { return id(iName) >= 0; }
    float get(const std::string& iName) const { return store->getFloat(id(iName)); }
    // setFloat on an existing object, then the flush; returns the listener calls made.
    int32_t set(const std::string& iName, float iValue);
    int32_t flush() { return store->flushNotificationQueue(handle); }

    void objectChanged(int32_t, int32_t) override {}

    Model::pStore store;
    Model::ObserverHandle handle;
};

} // namespace PlugTest

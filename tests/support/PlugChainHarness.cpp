// Model store and handle of the plug-chain test harness.
#include "PlugChainHarness.h"

#include <gtest/gtest.h>

#include <exception>

namespace PlugTest {

// The handle comes from the store, so store must stay declared before handle in the class: members
// are initialised in declaration order, whatever this list says.
cChainHarness::cChainHarness(int32_t iMaxObjects)
    : store(ModelStore_createInstance(iMaxObjects)), handle(store->connectObserver(*this, false)) {}

scAEPlugChain::pChain cChainHarness::build(const std::string& iText, bool iStereo, const std::string& iPrefix,
                                           bool iSetFlag, bool iStateFlag) {
    return scAEPlugChain::CreateFromString(L"proc", iText, iStereo, iPrefix, store, handle, iSetFlag, iStateFlag);
}

std::string cChainHarness::buildError(const std::string& iText, bool iStereo, const std::string& iPrefix) {
    try {
        // The chain is dropped at once; only whether building throws matters.
        build(iText, iStereo, iPrefix);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

int32_t cChainHarness::set(const std::string& iName, float iValue) {
    const int32_t objectId = id(iName);
    // A negative id means an unknown name; the test is marked failed but goes on, so return before
    // the store is touched.
    if (objectId < 0) {
        ADD_FAILURE() << "no model object " << iName;
        return 0;
    }
    store->setFloat(objectId, iValue);
    return flush();
}

} // namespace PlugTest

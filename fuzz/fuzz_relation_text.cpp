// Relation texts from scripts: written into a hooked spec object of a store with 50 objects,
// half of them parameters with ".meta" specs, then two syncs. Every error must be one the
// engine documents.
#include "LuaExceptions.h"
#include "ModelSync.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

bool startsWith(const char* iText, const char* iPrefix) {
    return std::strncmp(iText, iPrefix, std::strlen(iPrefix)) == 0;
}

bool isDocumented(const char* iText) {
    for (const char* prefix : {"No such operand relationSpecUpdated, spec=",
                               "relationSpecUpdated()  fCount >= kMaxRelationsPerSpec",
                               "relationSpecUpdated() invalid object id ", "cModelSync::doSync() stuck in loop?"})
        if (startsWith(iText, prefix)) return true;
    return false;
}

struct cFixture {
    Model::pStore fStore = ModelStore_createInstance(64);
    std::unique_ptr<cModelSync> fSync = std::make_unique<cModelSync>();
    int32_t fSpec = -1;

    cFixture() {
        for (int i = 0; i < 25; ++i) {
            const std::string name = "P" + std::to_string(i);
            fStore->createObject(name.c_str(), Model::kTypeFloat);
        }
        const char* kMetas[] = {"{ 0.5, 0, 0, 10 }", "{ 0, 28, 0, 1, 0.5, \"a,0\nb,0.5\nc,1\" }",
                                "{ 0, 1, 20, 20000 }", "{ 0, 10 }", "garbage"};
        for (int i = 0; i < 23; ++i)
            Model::createMetaString(fStore, ("P" + std::to_string(i)).c_str(), "meta", kMetas[i % 5]);
        fSpec = fStore->createObject("Spec", Model::kTypeString);
        fSync->init(fStore);
        fSync->hookRelationSpecParam(fSpec);
    }
    void reset() {  // the previous input's relations go first, then the values are restored
        fStore->setString(fSpec, "", -1);
        sync();
        for (int i = 0; i < 25; ++i) fStore->setFloat(2 + i, static_cast<float>(i) / 24.0f);
    }
    void sync() {
        try {
            fSync->doSync(689.0625f, true);
        } catch (const Diluculum::LuaError& e) {
            if (!startsWith(e.what(), "Expected space at ")) __builtin_trap();
        } catch (const std::runtime_error& e) {
            if (std::strcmp(e.what(), "cModelSync : relationSpec too long") != 0) __builtin_trap();
        } catch (const char* e) {
            if (!isDocumented(e)) __builtin_trap();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    static cFixture* const sFixture = new cFixture;  // one engine for every input: making one costs milliseconds
    sFixture->reset();
    sFixture->fStore->setString(sFixture->fSpec, reinterpret_cast<const char*>(iData), static_cast<int32_t>(iSize));
    sFixture->sync();
    sFixture->sync();
    return 0;
}

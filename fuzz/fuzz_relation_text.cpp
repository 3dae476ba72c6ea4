// Relation texts from scripts, written into three hooked spec objects of one engine over a
// store of 25 parameters (most with ".meta" specs). The input is a list of texts separated
// by line feeds; the first byte of each chooses its slot (its value modulo 3), the rest is
// the text. Every error must be one the engine documents, and once every text is cleared no
// relation may be left behind: setting each parameter changes that parameter alone.
#include "LuaExceptions.h"
#include "ModelSync.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr int kSlots = 3;
constexpr int kParams = 25;
constexpr int32_t kFirstParam = 2;  // after "InstanceId" and "InstanceCount"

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
    int32_t fSpecs[kSlots] = {};

    cFixture() {
        for (int i = 0; i < kParams; ++i) {
            const std::string name = "P" + std::to_string(i);
            fStore->createObject(name.c_str(), Model::kTypeFloat);
        }
        const char* kMetas[] = {"{ 0.5, 0, 0, 10 }", "{ 0, 28, 0, 1, 0.5, \"a,0\nb,0.5\nc,1\" }",
                                "{ 0, 1, 20, 20000 }", "{ 0, 10 }", "garbage"};
        for (int i = 0; i < 23; ++i)
            Model::createMetaString(fStore, ("P" + std::to_string(i)).c_str(), "meta", kMetas[i % 5]);
        fSync->init(fStore);
        for (int k = 0; k < kSlots; ++k) {
            fSpecs[k] = fStore->createObject(("Spec" + std::to_string(k)).c_str(), Model::kTypeString);
            fSync->hookRelationSpecParam(fSpecs[k]);
        }
    }
    void clearTexts() {
        for (int32_t spec : fSpecs) fStore->setString(spec, "", -1);
        sync();
        sync();
    }
    void setParams(float iOffset) {
        for (int i = 0; i < kParams; ++i) fStore->setFloat(kFirstParam + i, (static_cast<float>(i) + iOffset) / 24.0f);
    }
    void sync() {
        try {
            fSync->doSync(689.0625f, true);
        } catch (const Diluculum::LuaError& e) {
            if (!startsWith(e.what(), "Expected space at ")) __builtin_trap();
        } catch (const std::runtime_error& e) {
            // the text too long, or the handle's listener items used up
            if (std::strcmp(e.what(), "cModelSync : relationSpec too long") != 0 &&
                std::strstr(e.what(), "you need to set a higher MaxListeners") == nullptr)
                __builtin_trap();
        } catch (const char* e) {
            if (!isDocumented(e)) __builtin_trap();
        }
    }
    // With every text cleared, nothing but the setter writes a parameter.
    void checkNothingIsLeft() {
        setParams(0.5f);
        sync();
        for (int i = 0; i < kParams; ++i)
            if (fStore->getFloat(kFirstParam + i) != (static_cast<float>(i) + 0.5f) / 24.0f) __builtin_trap();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    static cFixture* const sFixture = new cFixture;  // one engine for every input: making one costs milliseconds
    cFixture& f = *sFixture;
    f.clearTexts();
    f.setParams(0.0f);
    const char* data = reinterpret_cast<const char*>(iData);
    for (size_t start = 0; start < iSize;) {
        const char* end = static_cast<const char*>(std::memchr(data + start, '\n', iSize - start));
        const size_t length = (end ? static_cast<size_t>(end - data) : iSize) - start;
        if (length > 0) {
            const int slot = static_cast<unsigned char>(data[start]) % kSlots;
            f.fStore->setString(f.fSpecs[slot], data + start + 1, static_cast<int32_t>(length - 1));
            f.sync();
        }
        start += length + 1;
    }
    f.setParams(0.25f);
    f.sync();
    f.clearTexts();
    f.checkNothingIsLeft();
    return 0;
}

// Fuzz target for plug-chain tables: the bytes are a table, built mono and stereo. A build
// gives a chain, which then runs a few noise batches while its model values change, or
// the table's format fault (or the store's refusal when it is full). Once the chain is
// gone no listener of it may remain. Both builds of one input share one store, each with a
// prefix of its own.
// Making a store and its observer handle costs far more than one input, so inputs share a
// store of the same size, and nothing of one input may reach the next: afterwards every
// object the input made is back at its initial value, the objects are stirred in an
// order and with values chosen by name (not id), and a table that the shared store refuses for
// room runs again on a new store, whose answer counts.
#include "AEPlugChain.h"
#include "Model.h"
#include "TQExceptions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kFaultPrefix = "Invalid plug-chain file: proc ";

constexpr int32_t kStoreObjects = 2048;

class cQuietObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// The store's own refusals of a table too big for it.
bool isCapacityError(const char* iText) {
    return std::strstr(iText, "model store full") != nullptr || std::strstr(iText, "MaxListeners") != nullptr;
}

[[noreturn]] void failOracle(const char* iWhy, const char* iDetail) {
    std::fprintf(stderr, "oracle: %s: %s\n", iWhy, iDetail);
    std::abort();
}

uint32_t hashName(const char* iName) {
    uint32_t hash = 2166136261u;
    for (; *iName; ++iName) hash = (hash ^ static_cast<uint8_t>(*iName)) * 16777619u;
    return hash;
}

// A float object to stir and the hash of its name.
struct cStirred {
    int32_t fId;
    uint32_t fKey;
};

// The float objects from iFirst on, ordered by their names' hashes (then names).
std::vector<cStirred> floatsByName(const Model::pStore& iStore, int32_t iFirst) {
    struct cNamed {
        cStirred fObject;
        const char* fName;  // names stay put: nothing is deleted
    };
    std::vector<cNamed> named;
    for (int32_t id = iFirst; id < iStore->getObjectCount(); ++id) {
        if (iStore->getType(id) != Model::kTypeFloat) continue;
        const char* name = iStore->getName(id);
        named.push_back({{id, hashName(name)}, name});
    }
    std::sort(named.begin(), named.end(), [](const cNamed& a, const cNamed& b) {
        return a.fObject.fKey != b.fObject.fKey ? a.fObject.fKey < b.fObject.fKey : std::strcmp(a.fName, b.fName) < 0;
    });
    std::vector<cStirred> stirred;
    stirred.reserve(named.size());
    for (const cNamed& entry : named) stirred.push_back(entry.fObject);
    return stirred;
}

// Sets every object of iObjects to a value drawn from the bytes by the object's name, then
// flushes.
int32_t stirModel(const Model::pStore& iStore, const Model::ObserverHandle& iHandle,
                  const std::vector<cStirred>& iObjects, const uint8_t* iData, size_t iSize, int iRound) {
    static const float kValues[] = {0.0f, 1.0f, 0.5f, -1.0f, 1e30f, -1e30f, 0.04f, 0.96f, 1e-9f, 100.0f,
                                    __builtin_nanf(""), __builtin_inff(), -__builtin_inff(), 0.4999f, 1.5f, 2.0f};
    for (const cStirred& object : iObjects) {
        const uint32_t key = object.fKey + static_cast<uint32_t>(iRound);
        const uint8_t pick = iSize > 0 ? iData[key % iSize] : 0;
        iStore->setFloat(object.fId, kValues[(pick + key) % 16]);
    }
    return iStore->flushNotificationQueue(iHandle);
}

// One build and its run; false when the store had no room for the table.
bool runOnce(const uint8_t* iData, size_t iSize, const std::string& iText, bool iStereo, const Model::pStore& iStore,
             const Model::ObserverHandle& iHandle, int32_t iFirst) {
    const std::string prefix = iStereo ? "S_" : "M_";
    bool roomy = true;
    try {
        auto chain = scAEPlugChain::CreateFromString(L"proc", iText, iStereo, prefix, iStore, iHandle, true, true);
        chain->ResetAudio(48000.0f, 64, iStereo);
        const std::vector<cStirred> stirred = floatsByName(iStore, iFirst);
        std::vector<float> left(64), right(64);
        uint32_t noise = 22222;
        for (int round = 0; round < 4; ++round) {
            stirModel(iStore, iHandle, stirred, iData, iSize, round);
            for (int i = 0; i < 64; ++i) {
                noise = noise * 1664525u + 1013904223u;
                left[static_cast<size_t>(i)] = static_cast<float>(static_cast<int32_t>(noise)) / 2147483648.0f;
                right[static_cast<size_t>(i)] = -left[static_cast<size_t>(i)];
            }
            bool silent = round == 3;  // the last batch is silence
            if (silent) {
                std::fill(left.begin(), left.end(), 0.0f);
                std::fill(right.begin(), right.end(), 0.0f);
            }
            chain->Process(64, false, silent, left.data(), iStereo ? right.data() : left.data());
            chain->SoftResetAudio();
        }
        for (int i = 0; i < chain->GetFeedbackCount(); ++i) {
            int32_t id = -1;
            float value = 0.0f;
            chain->GetFeedback(i, id, value);
            if (!(value >= 0.0f && value <= 1.0f)) failOracle("feedback out of 0..1", iText.c_str());
            if (id < 0 || id >= iStore->getObjectCount()) failOracle("feedback id", iText.c_str());
        }
    } catch (const xTQFormatException& e) {
        if (std::strncmp(e.what(), kFaultPrefix, std::strlen(kFaultPrefix)) != 0) failOracle("fault text", e.what());
    } catch (const std::runtime_error& e) {
        if (!isCapacityError(e.what())) failOracle("unexpected error", e.what());
        roomy = false;
    }
    // The chain is gone, built or not: no listener of it may hear a change.
    if (stirModel(iStore, iHandle, floatsByName(iStore, iFirst), iData, iSize, 7) != 0)
        failOracle("listener left behind", iText.c_str());
    return roomy;
}

// A store of the size every table gets, with its observer handle.
struct cTableStore {
    cQuietObserver fObserver;
    Model::pStore fStore;
    Model::ObserverHandle fHandle;
    int32_t fFirst = 0;  // the first object a table made

    cTableStore()
        : fStore(ModelStore_createInstance(kStoreObjects)), fHandle(fStore->connectObserver(fObserver, false)),
          fFirst(fStore->getObjectCount()) {}

    bool runBoth(const uint8_t* iData, size_t iSize, const std::string& iText) {
        const bool mono = runOnce(iData, iSize, iText, false, fStore, fHandle, fFirst);
        return runOnce(iData, iSize, iText, true, fStore, fHandle, fFirst) && mono;
    }

    // Every object the tables made goes back to how a new store would make it.
    void resetObjects() {
        for (int32_t id = fFirst; id < fStore->getObjectCount(); ++id) {
            if (fStore->getType(id) == Model::kTypeFloat) {
                const float value = fStore->getFloat(id);
                if (value != 0.0f || std::signbit(value)) fStore->setFloat(id, 0.0f);
            } else if (fStore->getStringSize(id) != 0) {
                fStore->setString(id, "", -1);
            }
        }
    }
};

// The shared store is made again once earlier tables have left this many objects in it.
constexpr int32_t kMaxLeftObjects = 64;

std::unique_ptr<cTableStore> gShared;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string text(reinterpret_cast<const char*>(iData), iSize);
    if (!gShared || gShared->fStore->getObjectCount() - gShared->fFirst > kMaxLeftObjects) {
        gShared.reset();
        gShared = std::make_unique<cTableStore>();
    }
    const bool roomy = gShared->runBoth(iData, iSize, text);
    gShared->resetObjects();
    if (gShared->fStore->flushNotificationQueue(gShared->fHandle) != 0) failOracle("listener left behind", text.c_str());
    if (!roomy) {
        // Earlier tables' objects may have taken the room: a new store gives the answer.
        gShared.reset();
        cTableStore fresh;
        fresh.runBoth(iData, iSize, text);
    }
    return 0;
}

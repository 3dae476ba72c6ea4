// Fuzz target for plug-chain tables: the bytes are a table, built mono and stereo. A build
// gives a chain, which then runs a few noise batches while its model values change, or
// the table's format fault (or the store's refusal when it is full). Once the chain is
// gone no listener of it may remain. Both builds of one input share a fresh store, each
// with a prefix of its own.
#include "AEPlugChain.h"
#include "Model.h"
#include "TQExceptions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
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

// Sets every float object of the store to a value drawn from the bytes, then flushes.
int32_t stirModel(const Model::pStore& iStore, const Model::ObserverHandle& iHandle, const uint8_t* iData,
                  size_t iSize, int iRound) {
    static const float kValues[] = {0.0f, 1.0f, 0.5f, -1.0f, 1e30f, -1e30f, 0.04f, 0.96f, 1e-9f, 100.0f,
                                    __builtin_nanf(""), __builtin_inff(), -__builtin_inff(), 0.4999f, 1.5f, 2.0f};
    const int32_t count = iStore->getObjectCount();
    for (int32_t id = 0; id < count; ++id) {
        if (iStore->getType(id) != Model::kTypeFloat) continue;
        const uint8_t pick = iSize > 0 ? iData[(static_cast<size_t>(id) + iRound) % iSize] : 0;
        iStore->setFloat(id, kValues[(pick + iRound) % 16]);
    }
    return iStore->flushNotificationQueue(iHandle);
}

void runOnce(const uint8_t* iData, size_t iSize, const std::string& iText, bool iStereo,
             const Model::pStore& iStore, const Model::ObserverHandle& iHandle) {
    const std::string prefix = iStereo ? "S_" : "M_";
    try {
        auto chain = scAEPlugChain::CreateFromString(L"proc", iText, iStereo, prefix, iStore, iHandle, true, true);
        chain->ResetAudio(48000.0f, 64, iStereo);
        std::vector<float> left(64), right(64);
        uint32_t noise = 22222;
        for (int round = 0; round < 4; ++round) {
            stirModel(iStore, iHandle, iData, iSize, round);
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
    }
    // The chain is gone, built or not: no listener of it may hear a change.
    if (stirModel(iStore, iHandle, iData, iSize, 7) != 0) failOracle("listener left behind", iText.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string text(reinterpret_cast<const char*>(iData), iSize);
    cQuietObserver observer;
    const Model::pStore store = ModelStore_createInstance(kStoreObjects);
    const Model::ObserverHandle handle = store->connectObserver(observer, false);
    runOnce(iData, iSize, text, false, store, handle);
    runOnce(iData, iSize, text, true, store, handle);
    return 0;
}

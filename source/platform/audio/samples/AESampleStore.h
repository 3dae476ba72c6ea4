// What the blocks may ask of the process-wide sample store: its manager and the
// multi-samples it hands out by (group, index). The process-wide globals implement it and
// blocks find it in their creation record, so the audio layer never names the globals.
// Threads: message thread (blocks call it while they are created).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class iAESampleManager;
class iMultiSample;
using pAESampleManager = std::shared_ptr<iAESampleManager>;
using pMultiSample = std::shared_ptr<iMultiSample>;

class iAESampleStore {
public:
    // The store's manager; empty before the store is managed.
    virtual pAESampleManager getSampleManager() = 0;
    // The multi-sample of (group, index), or empty.
    virtual pMultiSample getMultiSample(int iKitPieceId, int iStrokeTypeId) = 0;
    // The id of a stroke-type name ("036", "rim" ...), or -1 when the library has none such.
    virtual int32_t strokeTypeNameToId(const std::string& iName) = 0;
    virtual ~iAESampleStore() = default;
};

using pAESampleStore = std::shared_ptr<iAESampleStore>;

// Catalog entries as the sample store sees them.
#include "SampleScanAction.h"

#include "AESampleInputStream.h"
#include "AESampleManager.h"
#include "StringUtils.h"

#include <vector>

namespace {

// Hands each scanned catalog entry to the sample manager, wrapped so that the sample layer deals
// only with its own interfaces. The scan action builds a scan entry around the file's spec, and
// from that the manager can get a file, a location or a sibling entry of the same catalog. Each
// wrapper keeps its own copy of the spec, so a file can be opened after the scan entry is gone.
class cResourceSampleFile final : public iAESampleFile {
public:
    explicit cResourceSampleFile(cTQResourceFileSpec iSpec) : fSpec(std::move(iSpec)) {}

    pAESampleInputStream OpenFile() const override {
        return AESampleInputStreamOver(std::shared_ptr<iTQResourceInputStream>(fSpec.OpenFile()));
    }
    std::wstring GetName() const override { return fSpec.GetName(); }

private:
    cTQResourceFileSpec fSpec;
};

class cResourceScanEntry final : public iAESampleScanEntry {
public:
    explicit cResourceScanEntry(cTQResourceFileSpec iSpec) : fSpec(std::move(iSpec)) {}

    pAESampleFile GetFile() const override { return createResourceSampleFile(fSpec); }
    void GetLocation(int32_t& oHigh, uint32_t& oLow) const override {
        int high = 0;
        unsigned int low = 0;
        // The call is told 1024 units, so the last of the 1025 stays zero. The path itself is
        // dropped; only the two location halves are passed on.
        std::vector<unsigned int> path(1025, 0);
        fSpec.GetCatalog()->GetEntryLocation(fSpec.GetEntry(), &high, &low, 1024, path.data());
        oHigh = high;
        oLow = low;
    }
    std::unique_ptr<iAESampleScanEntry> FindSibling(const std::wstring& iName) const override {
        int32_t units[kResourceEntryNameUnits] = {};
        // One unit less than the array holds is offered, which leaves a zero at the end.
        ConvertToIntString(iName, kResourceEntryNameUnits - 1, units);
        const int entry = fSpec.GetCatalog()->FindEntry(reinterpret_cast<const unsigned int*>(units));
        if (entry < 0) return nullptr;
        return std::make_unique<cResourceScanEntry>(cTQResourceFileSpec(fSpec.GetCatalog(), entry));
    }

private:
    cTQResourceFileSpec fSpec;
};

class cSampleScanAction final : public iScanForResourcesAction {
public:
    explicit cSampleScanAction(iAESampleManager* iManager) : fManager(iManager) {}

    void forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec& iSpec) override {
        if (iName.empty() || !iSpec.IsDefined()) return;
        // The scan entry is a temporary that ends with this statement.
        fManager->ScanSampleFile(iFolder, iName, cResourceScanEntry(iSpec));
    }

private:
    iAESampleManager* fManager;
};

} // namespace

pAESampleFile createResourceSampleFile(const cTQResourceFileSpec& iSpec) {
    return std::make_shared<cResourceSampleFile>(iSpec);
}

std::shared_ptr<iScanForResourcesAction> createSampleScanAction(iAESampleManager* iManager) {
    return std::make_shared<cSampleScanAction>(iManager);
}

#include "SampleSourceInput.h"

#include <string>

namespace Block {

void cSampleSourceInput::init(const cCreateArguments& iArgs) {
    fRegistry = &SampleDataRegistry_instance();
    fStore = iArgs.fModel;
    if (!fStore) return;
    const std::string recordName = iArgs.fModelPrefix + "SampleSourcePtr";
    fRecordId = fStore->nameToId(recordName.c_str());
    if (fRecordId < 0) {
        fRecordId = fStore->createObject(recordName.c_str(), Model::kTypeString);
        if (fRecordId >= 0) fStore->setString(fRecordId, "", 0);
    }
    fCountId = Model::getOrCreate(fStore, (iArgs.fModelPrefix + "SampleSourcePtrCount").c_str(), 0.0f, false);
    if (fRecordId >= 0 && iArgs.fObserverHandle) {
        fStore->addListener(iArgs.fObserverHandle, fRecordId, 0, this, false);
        fHandle = iArgs.fObserverHandle;
    }
}

cSampleSourceInput::~cSampleSourceInput() {
    if (fHandle) fStore->removeListener(fHandle, fRecordId, 0, this);
}

void cSampleSourceInput::objectChanged(int32_t, int32_t) { fChanged = true; }

bool cSampleSourceInput::update() noexcept {
    if (fRecordId < 0 || fRegistry == nullptr || !fChanged) return false;
    if (fHandle) fChanged = false;
    // One byte more than a record: a longer string must not pass as its first 12 bytes.
    char bytes[kSampleRecordSize + 1];
    const int32_t size = fStore->getString(fRecordId, bytes, static_cast<int32_t>(sizeof(bytes)));
    const uint64_t token = size < 0 ? 0 : SampleRecord_read(bytes, static_cast<size_t>(size));
    if (token == fHeld.token()) return false;  // the same sample, or still none
    cSampleDataRef fresh = fRegistry->acquire(token);
    if (!fresh && !fHeld) return false;  // still an empty list
    fHeld = std::move(fresh);           // the old sample goes to the registry's retire queue
    if (fCountId >= 0) fStore->setFloat(fCountId, fStore->getFloat(fCountId) + 1.0f);
    return true;
}

} // namespace Block

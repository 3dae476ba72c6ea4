#include "SampleSourceInput.h"

#include "BlockEffectHelpers.h"

#include <string>

namespace Block {

void cSampleSourceInput::init(const cCreateArguments& iArgs, cConnection* const* iOutput) {
    fRegistry = &SampleDataRegistry_instance();
    fOutput = iOutput;
    fStore = iArgs.fModel;
    if (!fStore) return;
    const std::string recordName = iArgs.fModelPrefix + "SampleSourcePtr";
    fRecordId = fStore->nameToId(recordName.c_str());
    if (fRecordId < 0) {
        fRecordId = fStore->createObject(recordName.c_str(), Model::kTypeString);
        if (fRecordId >= 0) fStore->setString(fRecordId, "", 0);
    }
    fCountId = Model::getOrCreate(fStore, (iArgs.fModelPrefix + "SampleSourcePtrCount").c_str(), 0.0f, false);
    fTimeStampId = Model::getOrCreate(fStore, "TimeStamp", 0.0f, false);
    if (fRecordId >= 0 && iArgs.fBlockObserverHandle) {
        fHandle = iArgs.fBlockObserverHandle;
        wakeOn(fRecordId);
    }
}

void cSampleSourceInput::wakeOn(int32_t iId) {
    if (!fHandle || iId < 0) return;
    fStore->addListener(fHandle, iId, 0, this, false);
    fListened.push_back(iId);
}

cSampleSourceInput::~cSampleSourceInput() {
    for (int32_t id : fListened) fStore->removeListener(fHandle, id, 0, this);
}

void cSampleSourceInput::objectChanged(int32_t iId, int32_t) {
    if (iId == fRecordId) fChanged = true;
    // The engine sets "TimeStamp" to the batch about to be pulled before this flush.
    if (fOutput != nullptr)
        wakeOutput(*fOutput, fTimeStampId >= 0 ? toIntSafe(fStore->getFloat(fTimeStampId), 0) : 0);
}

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

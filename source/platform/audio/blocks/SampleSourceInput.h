// The reading side of the sample hand-over that the sample-playing blocks share: the model
// objects prefix + "SampleSourcePtr" (a 12-byte record naming a registered sample) and
// prefix + "SampleSourcePtrCount" (counted up once per adopted sample), and the counted
// reference to the sample in use. A record that is malformed or names no live sample reads
// as an empty list.
// The record is read again only after the engine's flush of the first observer handle has
// reported a change (or in every batch when there is no handle). A block answers silence while
// it has no sample and is then no longer pulled: a change of the record (or of any object the
// block adds with wakeOn) wakes the block's output, so the next batch pulls it again.
// Threads: init and destruction on the graph-building thread; objectChanged (the flush) and
// update on the audio thread (lock-free, no allocation). The reference is released in the
// destructor; the registry frees the sample later, on the writer's side.
#pragma once

#include "BlockSystem.h"
#include "SampleDataRegistry.h"

#include <cstdint>
#include <vector>

namespace Block {

class cSampleSourceInput final : public Model::iObserver {
public:
    cSampleSourceInput() = default;
    // Withdraws the listener and lets go of the sample.
    ~cSampleSourceInput();
    cSampleSourceInput(const cSampleSourceInput&) = delete;
    cSampleSourceInput& operator=(const cSampleSourceInput&) = delete;

    // Looks up or creates the two objects ("SampleSourcePtr" as an empty string,
    // "SampleSourcePtrCount" as 0), listens to the record and takes the process-wide registry.
    // iOutput: the block's output pointer, woken when the record changes (null: none).
    void init(const cCreateArguments& iArgs, cConnection* const* iOutput);
    // Also wakes the output when object iId changes (graph thread, after init).
    void wakeOn(int32_t iId);
    // audio thread: the record (or another listened object) changed; wakes the output.
    void objectChanged(int32_t iId, int32_t iUserId) override;

    // audio thread: reads the record once; when it names another sample than the one in use
    // (or none while one is in use) the block adopts it, "SampleSourcePtrCount" goes up by
    // 1 and true is returned.
    bool update() noexcept;

    // The sample in use, or null (an empty list).
    const cSampleData* data() const noexcept { return fHeld.get(); }

private:
    Model::pStore fStore;
    cSampleDataRegistry* fRegistry = nullptr;
    int32_t fRecordId = -1;
    int32_t fCountId = -1;
    int32_t fTimeStampId = -1;
    Model::ObserverHandle fHandle;  // the handle listened on; empty: the record is read every batch
    std::vector<int32_t> fListened;  // the record first, then the objects of wakeOn
    cConnection* const* fOutput = nullptr;
    bool fChanged = true;
    cSampleDataRef fHeld;
};

} // namespace Block

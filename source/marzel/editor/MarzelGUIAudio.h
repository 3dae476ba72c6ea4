// The editor's audio: the entries of the audio files its scripts loaded (cWavData), and the
// double-buffered hand-over of what the editor prepares for sound to the audio side, one
// record per target object: decoded audio for the sample-playing blocks (cSwapWavData) and
// block graphs for the audio engine (cSwapAudioRoot). A record writes a registry token into
// its target, never an address; the audio side adopts what the token names and adds 1 to the
// acknowledgement object; only at that acknowledgement does the record let go of what the
// audio side used before. Invariant: slot (1 - slot index) holds what the audio side was last
// seen to adopt and, while waiting, slot (slot index) what was written last; so the target
// always names a value one of the two slots keeps registered.
// Threads: message thread only. The audio side sees nothing here, only the model objects
// and the two registries.
#pragma once

#include "AudioRootRegistry.h"
#include "BlockSystem.h"
#include "MarzelGUIUtils.h"
#include "MarzelGlobals.h"
#include "Model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// A loaded audio file: the cache entry of its decoded audio (sound resources, type 2) and
// where it came from. A value: copies share the entry.
struct cWavData {
    pSharedUserResource fResource;
    std::string fDomain;
    std::string fName;
    bool fFlat = false;
};

// A pin of decoded audio, shared by whoever keeps the audio loaded.
using tWavPin = cUseCachedResourceInScope<cMarzelSampleData>;
using pWavPin = std::shared_ptr<tWavPin>;

// Decoded audio published in the process's sample data registry: the registry holds the pin
// (and with it the samples) until the last block lets go of the token; destroying the
// publication retires the token, so it stops resolving at once.
class cPublishedWav {
public:
    // Raises the registry's error when the audio cannot be published (no channels, no rate).
    explicit cPublishedWav(const pWavPin& iPin);
    ~cPublishedWav();
    cPublishedWav(const cPublishedWav&) = delete;
    cPublishedWav& operator=(const cPublishedWav&) = delete;

    uint64_t token() const { return fToken; }
    const cMarzelSampleData* data() const { return fData; }

private:
    uint64_t fToken = 0;
    const cMarzelSampleData* fData = nullptr;
};
using pPublishedWav = std::shared_ptr<const cPublishedWav>;

// The slot of an audio data record: the publication and the 12-byte record naming it.
class cWavHandOverSlot {
public:
    using tValue = pPublishedWav;
    // Same token, same decoded audio: the audio side already reads it.
    bool holds(const tValue& iValue) const { return fValue && iValue && fValue->token() == iValue->token(); }
    std::string set(tValue iValue);
    void clear() { fValue.reset(); }
    const tValue& value() const { return fValue; }

private:
    tValue fValue;
};

// The slot of a block graph record: the root registered in the root registry and its 8-byte
// token; the token is withdrawn when the slot lets the root go.
class cRootHandOverSlot {
public:
    using tValue = Block::pBlock;
    bool holds(const tValue& iValue) const { return iValue && iValue == fSlot.root(); }
    std::string set(tValue iValue);
    void clear() { fSlot.clear(); }
    const tValue& value() const { return fSlot.root(); }
    uint64_t token() const { return fSlot.token(); }

private:
    AudioRootRegistry::cRootSlot fSlot;
};

// One hand-over record: the protocol both kinds share.
template <class tSlot>
class cHandOverRecord {
public:
    using tValue = typename tSlot::tValue;

    // Idle (not waiting, slots empty, slot index 0) with iFirst pending.
    cHandOverRecord(int32_t iTargetId, int32_t iAckId, tValue iFirst)
        : fPending(std::move(iFirst)), fTargetId(iTargetId), fAckId(iAckId) {}
    cHandOverRecord(const cHandOverRecord&) = delete;
    cHandOverRecord& operator=(const cHandOverRecord&) = delete;

    // iValue becomes the pending value (the one pending before is let go) and is written at
    // once unless a write is in flight.
    void offer(const Model::pStore& iStore, tValue iValue) {
        fPending = std::move(iValue);
        if (!fWaiting) swap(iStore);
    }
    // Writes the pending value into the target unless the audio side already uses it.
    void swap(const Model::pStore& iStore) {
        if (fSlots[1 - fSlotIndex].holds(fPending)) {
            fPending = tValue();
            return;
        }
        // Read before the write: an adoption right after it must show as a change.
        const float count = iStore->getFloat(fAckId);
        const std::string bytes = fSlots[fSlotIndex].set(std::move(fPending));
        fPending = tValue();
        fWaiting = true;
        fCountAtWrite = count;
        iStore->setString(fTargetId, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    // The acknowledgement object changed: the audio side adopted what was written, so the
    // value before it is let go and a pending one is written. A notice while the counter
    // still shows its value at the write (a repeated notice) changes nothing.
    void acknowledged(const Model::pStore& iStore) {
        if (!fWaiting || iStore->getFloat(fAckId) == fCountAtWrite) return;
        fWaiting = false;
        fSlotIndex = 1 - fSlotIndex;
        fSlots[fSlotIndex].clear();
        if (fPending) swap(iStore);
    }

    bool isWaiting() const { return fWaiting; }
    int32_t slotIndex() const { return fSlotIndex; }
    const tSlot& slot(int32_t iIndex) const { return fSlots[iIndex & 1]; }
    const tValue& pending() const { return fPending; }
    int32_t targetId() const { return fTargetId; }

private:
    tSlot fSlots[2];
    tValue fPending;
    int32_t fTargetId;
    int32_t fAckId;
    int32_t fSlotIndex = 0;
    bool fWaiting = false;
    float fCountAtWrite = 0.0f;
};

class cSwapWavData final : public cHandOverRecord<cWavHandOverSlot> {
public:
    using cHandOverRecord::cHandOverRecord;
    // The publication of iData that this record keeps (pending or in a slot), else null: the
    // same decoded audio handed over again keeps its token.
    pPublishedWav publicationOf(const cMarzelSampleData* iData) const;
};

class cSwapAudioRoot final : public cHandOverRecord<cRootHandOverSlot> {
public:
    using cHandOverRecord::cHandOverRecord;
};

// Relation engine: scripts tie model objects together by relation texts written into string
// objects ("I Dc 5 1F a 5 6 7 "). Each hooked text is parsed into up to 768 relations whose
// listeners re-evaluate them; cModelSync runs noise steps and flushes its queued handle until
// quiet. Threads: one owner thread (init, hook, doSync and the flushes it makes; the audio
// thread for the audio engine's state); direct relations also run on the setting thread.
#pragma once

#include "Filters.h"
#include "Model.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

constexpr int32_t kMaxRelationsPerSpec = 768;
constexpr int32_t kMaxListenedIds = 5;  // objects one relation listens to
constexpr int32_t kMaxRelationSpecs = 16;
constexpr int32_t kMaxRelationSpecBytes = 16384;  // the stored text with its zero byte stays below
// Direct relations run inside the set of their source. One evaluation that no other
// evaluation on its thread encloses, with everything nested in it, evaluates at most this many
// relations, however they feed each other (two relations writing back into their common
// source would otherwise fan out exponentially); the rest are stopped and reported as nested
// too deep.
constexpr int32_t kMaxEvaluationsPerChange = 1024;
// Raised (as plain text) by doSync when its last flush still delivered notices.
constexpr const char* kModelSyncStuck = "cModelSync::doSync() stuck in loop?";

// One parsed relation. P0..P4 hold numbers (float) or further object ids by opcode; noise
// relations keep their last reset value in P3 and the reset-pending flag in P4, written by
// evaluation on any thread and read by Drive, hence the atomics (relaxed: single words).
struct cRelation {
    int32_t fIdA = -1;
    int32_t fIdB = -1;
    int32_t fIdDst = -1;
    std::atomic<int32_t> fP[5] = {};
    int32_t fSeed = 0;
    std::atomic<float> fLastRate{-1.0f};
    cNoiseGenData fNoise;
    std::shared_ptr<Model::cMetaData> fMeta;
    int32_t fOpcode = 'c';
    cRelation* fNextNoise = nullptr;
    // While its spec is rewritten: the objects the old relation in this slot listened to,
    // each watched by a guard listener until the new relations listen.
    int32_t fGuarded[kMaxListenedIds] = {};
    int32_t fGuardedCount = 0;

    float getF(int iSlot) const;
    void setF(int iSlot, float iValue);
    int32_t getI(int iSlot) const { return fP[iSlot].load(std::memory_order_relaxed); }
    void setI(int iSlot, int32_t iValue) { fP[iSlot].store(iValue, std::memory_order_relaxed); }
};

// The relations of one spec object.
class cRelationSpecHandler final : public Model::iObserver {
public:
    cRelationSpecHandler() = default;
    ~cRelationSpecHandler();  // the relations it made; the engine's block holds their memory
    cRelationSpecHandler(const cRelationSpecHandler&) = delete;
    cRelationSpecHandler& operator=(const cRelationSpecHandler&) = delete;

    // Drops the old relations (and their listeners) and parses iSpec, which ends at its first
    // zero byte. Raises Diluculum::LuaError ("Expected space at ...") or a plain text; the
    // relations before the failing one stay in force. A change of an object the old relations
    // listened to, made on another thread while the text is parsed, reaches the new ones.
    void relationSpecUpdated(const char* iSpec, Model::ObserverHandle& iHandle);
    // Evaluates relation iUserId (iId, the changed object, is not used).
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // Advances every noise relation by one step of iRate steps per second. Owner thread.
    void Drive(float iRate);

    // Evaluations of direct relations stopped since the last call because they nested too
    // deep (a relation feeding its own source). Any thread: lock-free.
    int32_t takeNestingStops() { return fNestingStops.exchange(0, std::memory_order_relaxed); }

    int32_t fSpecId = -1;
    Model::pStore fStore;
    // Room for kMaxRelationsPerSpec, in the engine's block; each is constructed when a text
    // first reaches it (fMade of them so far), so room never used is never written.
    cRelation* fRelations = nullptr;
    int32_t fMade = 0;
    cRelation* fFirstNoise = nullptr;
    // Relations 0 .. fCount - 1 are in force. Read by direct evaluations on other threads.
    std::atomic<int32_t> fCount{0};

private:
    // Each listener of the old relations gives way to a guard listener first when iGuard.
    void removeListeners(Model::ObserverHandle& iHandle, bool iGuard);
    // Takes the guard listeners away; their pending notices count as dropped.
    void removeGuards(Model::ObserverHandle& iHandle, int32_t iOldCount);
    // Returns once the sets of the guarded objects in progress on other threads have ended.
    void waitForGuardedSets(int32_t iOldCount);
    void noteDropped(int32_t iId);
    void parseRelations(const char* iSpec, Model::ObserverHandle& iHandle);
    // Evaluates the relations in force that listen to an object whose queued notice the
    // removal of the old relations dropped: the change reaches the new relations instead.
    void deliverDroppedNotices();
    // Registers the listeners of relation iIndex; when the handle runs out of items, the
    // ones already added go again before the error leaves.
    void addListeners(Model::ObserverHandle& iHandle, int32_t iIndex, bool iDirect);

    // Sets in the gap between the old relations' listeners and the new ones reach nobody:
    // the guard listeners (queued, on the engine's handle) note them meanwhile. Never called:
    // they go before the owner thread flushes again.
    struct cGuard final : Model::iObserver {
        void objectChanged(int32_t, int32_t) override {}
    } fGuard;
    std::atomic<int32_t> fNestingStops{0};
    // Objects whose queued notices the last removal dropped (owner thread; sorted when read).
    std::array<int32_t, kMaxRelationsPerSpec> fDropped{};
    int32_t fDroppedCount = 0;
    bool fDroppedOverflow = false;  // more than fDropped holds: every relation is evaluated
};

// The engine of one Lua state: 16 relation-spec slots and one queued handle.
class cModelSync final : public Model::iObserver {
    // The room for the relations of all slots, made before the slots and gone after them. On
    // the audio side one block of huge pages, touched at once: a text parsed on the audio thread
    // meets no first-use page fault there, and 16 x 768 relations in 4 KiB pages took a
    // thousand faults at every boot of a Lua state. Elsewhere plain memory whose pages come
    // as relations first use them.
    struct cRelationBlock {
        explicit cRelationBlock(bool iTouched);
        ~cRelationBlock();
        cRelationBlock(const cRelationBlock&) = delete;
        cRelationBlock& operator=(const cRelationBlock&) = delete;
        cRelation* fRelations;
        bool fTouched;
    } fRelationBlock;

public:
    // iAudioSide: its owner thread may be the audio thread (see cRelationBlock).
    explicit cModelSync(bool iAudioSide = true);
    ~cModelSync();
    cModelSync(const cModelSync&) = delete;
    cModelSync& operator=(const cModelSync&) = delete;

    void init(const Model::pStore& iStore);
    // Registers string object iId as a relation spec and parses its text; once per object.
    void hookRelationSpecParam(int32_t iId);
    // The spec object of slot iUserId changed: parse its text.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // With iDrive a noise step at iRate, then flushes until no notice is left (16 at most).
    void doSync(float iRate, bool iDrive);

    std::array<cRelationSpecHandler, kMaxRelationSpecs> fRelationSpecs;
    Model::pStore fStore;
    Model::ObserverHandle fHandle;

private:
    // Traces the nesting stops counted since the last report, once, on the flushing thread.
    void reportNestingStops(int32_t iPass);

    std::array<char, kMaxRelationSpecBytes + 1> fText;  // the spec being parsed
};

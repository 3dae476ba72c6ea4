// The per-instance list of driver blocks: nodes that must run once per batch, before the
// graph is pulled, even when nothing pulls them. A block registers once, in its
// constructor, under a key of its own base plus the registration counter; the engine
// rebuilds the drive list at every prepare, largest key first, and drives it every batch.
// Threads: registration and withdrawal happen on the building thread (they take the map's
// mutex, which the audio thread never takes); rebuildDriveList runs at prepare, never
// while driving; driveAll and setEnabledAt are audio-thread calls and never allocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Block {

class iProcessor;

class cDriveManager {
public:
    struct cDriverData {
        bool fEnabled = true;
        int32_t fIndex = -1;  // position in the drive list, -1 until a list holds it
        iProcessor* fProcessor = nullptr;
    };

    // One registration; the block that made it keeps it and gives it back when it goes.
    class cEntry {
    public:
        int32_t getKey() const { return fKey; }
        // The entry's position in the current drive list, -1 when no list holds it.
        int32_t getIndex() const { return fIndex.load(std::memory_order_acquire); }

    private:
        friend class cDriveManager;
        int32_t fKey = -1;
        bool fEnabledAtRegistration = true;
        iProcessor* fProcessor = nullptr;
        std::atomic<int32_t> fIndex{-1};
        std::atomic<bool> fWithdrawn{false};
        std::atomic<bool> fDriving{false};  // set around each drive call
    };
    using pEntry = std::shared_ptr<cEntry>;

    cDriveManager() = default;
    cDriveManager(const cDriveManager&) = delete;
    cDriveManager& operator=(const cDriveManager&) = delete;

    // Key = iBase + the registration counter, after which the counter grows by one.
    pEntry registerDriver(int32_t iBase, iProcessor* iProcessor, bool iEnabled);
    // The entry is never driven again, also not from the list built at the last prepare. A
    // drive of it running on another thread is waited for, so that the block may go at once
    // (the audio thread itself never withdraws; a withdrawal from inside driveAll on the
    // driving thread does not wait).
    void withdrawDriver(const pEntry& iEntry) noexcept;

    // Rebuilds the drive list from the map, descending by key, keeping only processors for
    // which iKeep answers true (all without one). Entries left out get index -1.
    void rebuildDriveList(const std::function<bool(iProcessor*)>& iKeep = {});

    // audio thread: drive(iBatchTime) on every enabled, live entry of the list, in order.
    void driveAll(int32_t iBatchTime);
    // audio thread: switches the list entry at iIndex; out-of-range indexes do nothing.
    void setEnabledAt(int32_t iIndex, bool iEnabled) noexcept;
    // audio thread: the list entry at iIndex, or null.
    const cDriverData* getDriveListEntry(int32_t iIndex) const noexcept;
    int32_t getDriveListSize() const noexcept { return static_cast<int32_t>(fDriveList.size()); }

    int32_t getRegistrationCounter() const;
    // The map's entries, ascending by key (a copy; for tests and diagnostics).
    std::vector<std::pair<int32_t, cDriverData>> getDriverMap() const;

private:
    struct cListEntry {
        cDriverData fData;
        pEntry fEntry;
    };

    mutable std::mutex fMapMutex;
    int32_t fCounter = 0;
    std::map<int32_t, pEntry> fMap;
    std::vector<cListEntry> fDriveList;
};

using pDriveManager = std::shared_ptr<cDriveManager>;

} // namespace Block

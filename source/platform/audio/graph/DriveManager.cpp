#include "DriveManager.h"

#include "BlockSystem.h"

#include <thread>

namespace Block {

cDriveManager::pEntry cDriveManager::registerDriver(int32_t iBase, iProcessor* iProcessor, bool iEnabled) {
    auto entry = std::make_shared<cEntry>();
    entry->fProcessor = iProcessor;
    entry->fEnabledAtRegistration = iEnabled;
    std::lock_guard<std::mutex> lock(fMapMutex);
    // Keys wrap like the 32-bit counter they are made of; a clash replaces nothing.
    int32_t key = static_cast<int32_t>(static_cast<uint32_t>(iBase) + static_cast<uint32_t>(fCounter));
    while (fMap.count(key) != 0) key = static_cast<int32_t>(static_cast<uint32_t>(key) + 1u);
    ++fCounter;
    entry->fKey = key;
    fMap.emplace(key, entry);
    return entry;
}

namespace {

// The manager whose driveAll runs on this thread, if any.
thread_local const cDriveManager* tDriving = nullptr;

// Marks this thread as driving iManager while it lives.
class cDrivingThread {
public:
    explicit cDrivingThread(const cDriveManager* iManager) : fOuter(tDriving) { tDriving = iManager; }
    ~cDrivingThread() { tDriving = fOuter; }

private:
    const cDriveManager* fOuter;
};

// Raises an entry's drive flag while it lives; lowered also when a drive throws, which would
// otherwise keep a withdrawal waiting for good.
class cDrivingFlag {
public:
    explicit cDrivingFlag(std::atomic<bool>& iFlag) : fFlag(iFlag) { fFlag.store(true, std::memory_order_seq_cst); }
    ~cDrivingFlag() { fFlag.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& fFlag;
};

} // namespace

void cDriveManager::withdrawDriver(const pEntry& iEntry) noexcept {
    if (!iEntry) return;
    // Sequentially consistent with driveAll's flag and check: either the driver sees the
    // withdrawal, or this thread sees the drive running and waits for it to end.
    iEntry->fWithdrawn.store(true, std::memory_order_seq_cst);
    if (tDriving != this)
        while (iEntry->fDriving.load(std::memory_order_seq_cst)) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(fMapMutex);
    auto found = fMap.find(iEntry->fKey);
    if (found != fMap.end() && found->second == iEntry) fMap.erase(found);
}

void cDriveManager::rebuildDriveList(const std::function<bool(iProcessor*)>& iKeep) {
    std::lock_guard<std::mutex> lock(fMapMutex);
    for (cListEntry& old : fDriveList) old.fEntry->fIndex.store(-1, std::memory_order_release);
    fDriveList.clear();
    fDriveList.reserve(fMap.size());
    for (auto it = fMap.rbegin(); it != fMap.rend(); ++it) {
        const pEntry& entry = it->second;
        if (iKeep && !iKeep(entry->fProcessor)) continue;
        const auto index = static_cast<int32_t>(fDriveList.size());
        entry->fIndex.store(index, std::memory_order_release);
        fDriveList.push_back({{entry->fEnabledAtRegistration, index, entry->fProcessor}, entry});
    }
}

void cDriveManager::driveAll(int32_t iBatchTime) {
    const cDrivingThread thread(this);
    for (cListEntry& item : fDriveList) {
        if (!item.fData.fEnabled) continue;
        const cDrivingFlag driving(item.fEntry->fDriving);
        if (!item.fEntry->fWithdrawn.load(std::memory_order_seq_cst)) item.fData.fProcessor->drive(iBatchTime);
    }
}

void cDriveManager::setEnabledAt(int32_t iIndex, bool iEnabled) noexcept {
    if (iIndex < 0 || iIndex >= static_cast<int32_t>(fDriveList.size())) return;
    fDriveList[static_cast<size_t>(iIndex)].fData.fEnabled = iEnabled;
}

const cDriveManager::cDriverData* cDriveManager::getDriveListEntry(int32_t iIndex) const noexcept {
    if (iIndex < 0 || iIndex >= static_cast<int32_t>(fDriveList.size())) return nullptr;
    return &fDriveList[static_cast<size_t>(iIndex)].fData;
}

int32_t cDriveManager::getRegistrationCounter() const {
    std::lock_guard<std::mutex> lock(fMapMutex);
    return fCounter;
}

std::vector<std::pair<int32_t, cDriveManager::cDriverData>> cDriveManager::getDriverMap() const {
    std::lock_guard<std::mutex> lock(fMapMutex);
    std::vector<std::pair<int32_t, cDriverData>> result;
    for (const auto& [key, entry] : fMap)
        result.push_back({key, {entry->fEnabledAtRegistration, entry->fIndex.load(), entry->fProcessor}});
    return result;
}

} // namespace Block

/*
 * Keeps a process-wide table that maps 64-bit tokens to block graph roots, all of it behind one
 * mutex. add hands out a token, publish writes its bytes into the model, and the receiver turns
 * the bytes back into a token and asks find, which returns a shared reference or nothing.
 * cRootSlot ties one token to a builder's lifetime: set registers a root, and clear, which the
 * destructor also runs, withdraws it.
 */
#include "AudioRootRegistry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <random>

namespace AudioRootRegistry {

namespace {

struct cTable {
    std::mutex fMutex;
    std::map<uint64_t, Block::pBlock> fRoots;
    uint64_t fNext = 0;
};

cTable& table() {
    static cTable* sTable = new cTable;  // never destroyed: builders may outlive main's statics
    return *sTable;
}

// splitmix64: a bijection, so distinct counter values give distinct tokens that look unrelated.
uint64_t mix(uint64_t iValue) {
    uint64_t z = iValue + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

uint64_t add(const Block::pBlock& iRoot) {
    cTable& t = table();
    std::lock_guard<std::mutex> lock(t.fMutex);
    // Zero means not seeded yet: the first add joins two 32-bit random values into a 64-bit
    // starting point for the counter.
    if (t.fNext == 0) t.fNext = (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    uint64_t token = 0;
    // One counter value maps to 0, which cRootSlot and the engine read as "no token", so the loop
    // steps past it.
    do token = mix(t.fNext++);
    while (token == 0 || t.fRoots.count(token) != 0);
    t.fRoots.emplace(token, iRoot);
    return token;
}

void replace(uint64_t iToken, const Block::pBlock& iRoot) {
    Block::pBlock old;  // released outside the lock: a root's destruction takes time
    cTable& t = table();
    std::lock_guard<std::mutex> lock(t.fMutex);
    auto found = t.fRoots.find(iToken);
    if (found == t.fRoots.end()) return;
    old = std::move(found->second);
    found->second = iRoot;
}

void withdraw(uint64_t iToken) {
    // Declared outside the inner block, so the mutex is free again before the last reference may
    // go: a root's destructor may then call the registry without deadlock.
    Block::pBlock old;
    {
        cTable& t = table();
        std::lock_guard<std::mutex> lock(t.fMutex);
        auto found = t.fRoots.find(iToken);
        if (found == t.fRoots.end()) return;
        old = std::move(found->second);
        t.fRoots.erase(found);
    }
}

Block::pBlock find(uint64_t iToken) {
    cTable& t = table();
    std::lock_guard<std::mutex> lock(t.fMutex);
    auto found = t.fRoots.find(iToken);
    // The copy is made under the lock, so the caller's root stays alive even if its token is
    // withdrawn straight afterwards.
    return found == t.fRoots.end() ? Block::pBlock() : found->second;
}

size_t size() {
    cTable& t = table();
    std::lock_guard<std::mutex> lock(t.fMutex);
    return t.fRoots.size();
}

std::string toBytes(uint64_t iToken) {
    std::string bytes(sizeof(iToken), '\0');
    // Native byte order: writer and reader share one process.
    std::memcpy(bytes.data(), &iToken, sizeof(iToken));
    return bytes;
}

bool fromBytes(const std::string& iBytes, uint64_t& oToken) {
    if (iBytes.size() != sizeof(oToken)) return false;
    std::memcpy(&oToken, iBytes.data(), sizeof(oToken));
    return true;
}

void publish(const Model::pStore& iStore, uint64_t iToken) {
    int32_t id = iStore->nameToId("AudioRootPtr");
    if (id == -1) id = iStore->createObject("AudioRootPtr", Model::kTypeString);
    const std::string bytes = toBytes(iToken);
    iStore->setString(id, bytes.data(), static_cast<int32_t>(bytes.size()));
}

uint64_t cRootSlot::set(const Block::pBlock& iRoot) {
    clear();
    fRoot = iRoot;
    fToken = add(iRoot);
    return fToken;
}

void cRootSlot::clear() {
    if (fToken != 0) withdraw(fToken);
    fToken = 0;
    fRoot.reset();
}

} // namespace AudioRootRegistry

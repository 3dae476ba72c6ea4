// Root hand-over by token: a graph builder (the editor, a test) registers the root it wants
// the audio engine to adopt and writes the 8-byte token into the model object
// "AudioRootPtr"; the engine accepts only tokens that are registered here, so no writer
// (a script, a restored state) can make it follow an address. The builder withdraws its
// token when it lets the root go (after "AudioRootPtrCount" has moved).
// Threads: any thread; a mutex guards the table, so the audio thread never calls it (the
// engine reads it in prepare).
#pragma once

#include "BlockSystem.h"
#include "Model.h"

#include <cstdint>
#include <string>

namespace AudioRootRegistry {

// A new token (never 0) holding iRoot until it is withdrawn.
uint64_t add(const Block::pBlock& iRoot);
// The root of iToken now becomes iRoot (nothing for an unknown token).
void replace(uint64_t iToken, const Block::pBlock& iRoot);
// Forgets iToken and drops its reference; unknown tokens are ignored.
void withdraw(uint64_t iToken);
// The root of iToken, or empty.
Block::pBlock find(uint64_t iToken);
// Tokens registered now (for leak checks).
size_t size();

// The 8 bytes of a token, as "AudioRootPtr" holds them, and back (false unless exactly 8
// bytes were given).
std::string toBytes(uint64_t iToken);
bool fromBytes(const std::string& iBytes, uint64_t& oToken);
// Writes iToken into "AudioRootPtr" of iStore (created as a string object when missing).
void publish(const Model::pStore& iStore, uint64_t iToken);

// A builder's slot: registers its root on set(), withdraws the token when it is cleared,
// replaced or destroyed.
class cRootSlot {
public:
    cRootSlot() = default;
    ~cRootSlot() { clear(); }
    cRootSlot(const cRootSlot&) = delete;
    cRootSlot& operator=(const cRootSlot&) = delete;

    uint64_t set(const Block::pBlock& iRoot);
    void clear();
    uint64_t token() const { return fToken; }
    const Block::pBlock& root() const { return fRoot; }

private:
    Block::pBlock fRoot;
    uint64_t fToken = 0;
};

} // namespace AudioRootRegistry

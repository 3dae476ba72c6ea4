// Containers: blocks that hold named child blocks and pass-through ports. Graphs are built
// inside them by name and path ("child/grandchild", "child.port", or a bare port name for
// the container's own port, created on first use), and optimised before the hand-over by
// bypassing port data that pass one connection to one consumer.
// Threads: building, connecting and optimising on the building thread only; prepare where
// the engine prepares; a container processes nothing itself.
#pragma once

#include "BlockSystem.h"

#include <map>
#include <string>
#include <vector>

namespace Block {

class cContainer final : public iConstruct, public abcBlock {
public:
    // Reads "in,<n>,out,<n>" cells from the argument string (2 and 2 when absent). A count
    // outside 0 to 32 raises std::runtime_error "cContainer: bad channel count: <cell>".
    explicit cContainer(const cCreateArguments& iArgs);
    // Withdraws the registrations of every block below it before the first child goes: the
    // children go one at a time, and one still listening could follow its connections into
    // a sibling already destroyed (from a flush on the audio thread).
    ~cContainer() override;

    // Children in name order with the data of their ports, then the own ports' data.
    void prepare(float iSampleRate) override;
    void process(int32_t iPort, cAudioBatchBuffer& iBuffer) override {}
    void processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) override {}
    void drive(int32_t iBatchTime) override {}
    void wakeUp(int32_t iPort, int32_t iBatchTime) override {}
    // audio thread: every child, with the data of its ports (restartWithPorts restarts the
    // container's own, as any block's).
    void restart() noexcept override;
    iConstruct* getConstructInterface() override { return this; }

    const std::vector<iBlock*>& getBlocks() const override { return fBlocks; }
    // Empty when the path names no block (also through a missing or non-container child).
    pBlock getBlock(const std::string& iPath) override;
    // Raises "Block already exists" for a taken name, "Unknown block" for a path whose first
    // component names no child container, "Block cycle" for a block that is this container
    // or holds it.
    void addBlock(const std::string& iName, const pBlock& iBlock) override;
    // Raises "Unknown block" or "Unknown port"; a failing connection is not made.
    void connect(const std::string& iFrom, const std::string& iTo) override;

    // The source end is the port that iPortPath names (the container's own port is created
    // when missing: an input when iAsSource, else an output); the target end is empty.
    cConnection getConnection(const std::string& iPortPath, bool iAsSource);

    int32_t getNumInChannels() const { return fNumInChannels; }
    int32_t getNumOutChannels() const { return fNumOutChannels; }

private:
    std::vector<iBlock*> fBlocks;
    std::map<std::string, pBlock> fBlockMap;
    int32_t fLastInputId = -1;
    int32_t fLastOutputId = kFirstOutputPortId - 1;
    int32_t fNumInChannels = 2;
    int32_t fNumOutChannels = 2;
};

// audio thread: restarts iBlock and the data of each of its ports (no allocation).
void restartWithPorts(iBlock& iBlock) noexcept;

// The creation function registered as "cContainer".
pBlock createContainerBlock(const cCreateArguments& iArgs);

// Bypasses, below iRoot, every port data with exactly one input and one consumer; iRoot's
// own ports stay. Call on a finished graph before it is handed to the audio side.
void optimiseBlockSystem(iBlock* iRoot);
// The recursive step, on one container's children.
void optimiseRemovePorts(iBlock* iContainer);

} // namespace Block

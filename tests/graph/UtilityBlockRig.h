// A small rig for the utility-block tests: one block of a registered class on the engine's
// model side (cEngineBatch: a real store, the two queued handles, a drive manager), fed by a
// signal source and run batch by batch in the engine's order, on the test thread.
// Denormals are flushed (FTZ and DAZ) for the rig's life, as on the audio thread.
#pragma once

#include "BlockBuffers.h"
#include "BlockFactory.h"
#include "BlockPorts.h"
#include "BlockSystem.h"
#include "DriveManager.h"
#include "EngineBatch.h"
#include "Model.h"
#include "ScopedFlushDenormals.h"
#include "TestBlocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MarzelTest {

// Output "out" (1000): sample k of channel c in the batch at time t is fSignal(c, t + k), with
// gain fGain (0: silent).
class cRigSource : public Block::abcBlock {
public:
    explicit cRigSource(int32_t iChannels = 2) : abcBlock(blockArgs("Root/source")) {
        fPortManager->registerPort(&fOut, "out", 1000, iChannels);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        ++fCalls;
        ioBuffer.fGain = fGain;
        if (fGain == 0.0f) return;
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c)
            for (int32_t k = 0; k < Block::kBatchFrames; ++k)
                ioBuffer.fChannels[c][k] = fSignal(c, static_cast<int64_t>(ioBuffer.fBatchTime) + k);
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}
    // Switches the gain; a source that starts to sound wakes what it feeds.
    void setGain(float iGain, int32_t iBatchTime) {
        fGain = iGain;
        if (iGain != 0.0f) Block::wakeOutput(fOut, iBatchTime);
    }
    void setConstant(float iLeft, float iRight) {
        fSignal = [iLeft, iRight](int32_t c, int64_t) { return c == 0 ? iLeft : iRight; };
    }

    Block::cConnection* fOut = nullptr;
    std::function<float(int32_t, int64_t)> fSignal = [](int32_t, int64_t) { return 1.0f; };
    float fGain = 1.0f;
    int fCalls = 0;
};

class cBlockRig : public cEngineBatch {
public:
    cBlockRig() : cEngineBatch(20000) {}
    ~cBlockRig() {
        fBlock.reset();
        fSource.reset();
    }

    Block::cCreateArguments args(const std::string& iClass, const std::string& iArgs, const std::string& iPrefix = "",
                                 bool iAddToState = false, bool iAddToSet = false) const {
        return blockArguments("Root/" + iClass, iClass, iArgs, iPrefix, iAddToState, iAddToSet);
    }
    Block::pBlock make(const std::string& iClass, const std::string& iArgs, const std::string& iPrefix = "",
                       bool iAddToState = false, bool iAddToSet = false) const {
        return Block::createBlockFactory()->createBlock(args(iClass, iArgs, iPrefix, iAddToState, iAddToSet));
    }
    // The rig's block, fed on its port "in" by a source of iSourceChannels channels.
    Block::iBlock& build(const std::string& iClass, const std::string& iArgs, const std::string& iPrefix = "",
                         int32_t iSourceChannels = 2) {
        fBlock = make(iClass, iArgs, iPrefix);
        fSource = std::make_shared<cRigSource>(iSourceChannels);
        Block::pBlock source = fSource;
        Block::cConnection(source, "out", fBlock, "in", true).connect();
        return *fBlock;
    }
    void prepare(float iRate) {
        fRate = iRate;
        for (Block::iBlock* block : {fBlock.get(), static_cast<Block::iBlock*>(fSource.get())}) {
            if (block == nullptr) continue;
            block->prepare(iRate);
            for (int32_t id : block->getPortManager()->getPortIds())
                block->getPortManager()->getProcessor(id)->prepare(iRate);
        }
        fDriveManager->rebuildDriveList();
        for (int32_t id : fBlock->getPortManager()->getPortIds())
            if (id >= Block::kFirstOutputPortId) {
                fOutputs[id].setNumChannels(fBlock->getPortManager()->getPortChannels(id));
            }
    }
    // One batch in the engine's order; pulls every output of the block into outputs(port).
    void runBatch() {
        beginBatch(fTime);
        for (auto& [port, buffer] : fOutputs) pullPort(*fBlock, port, buffer, fTime);
        fTime = (fTime + Block::kBatchFrames) % Block::kBatchTimeModulo;
    }
    void run(int32_t iBatches) {
        for (int32_t i = 0; i < iBatches; ++i) runBatch();
    }
    Block::cAudioBatchBuffer& out(int32_t iPort = 1000) { return fOutputs[iPort]; }
    // Sample k of channel c of an output as heard (the lazy gain applied).
    float heard(int32_t iPort, int32_t iChannel, int32_t iFrame) {
        const Block::cAudioBatchBuffer& buffer = fOutputs[iPort];
        return buffer.fGain == 0.0f ? 0.0f : buffer.fChannels[iChannel][iFrame] * buffer.fGain;
    }
    int32_t id(const std::string& iName) const { return fStore->nameToId(iName.c_str()); }
    void set(const std::string& iName, float iValue) {
        fStore->setFloat(Model::getOrCreate(fStore, iName.c_str(), 0.0f, false), iValue);
    }
    float get(const std::string& iName) const { return fStore->getFloat(id(iName)); }

    cScopedFlushDenormals fFlush;
    Block::pBlock fBlock;
    std::shared_ptr<cRigSource> fSource;
    std::map<int32_t, Block::cAudioBatchBuffer> fOutputs;
    int32_t fTime = 0;
    float fRate = 44100.0f;
};

} // namespace MarzelTest

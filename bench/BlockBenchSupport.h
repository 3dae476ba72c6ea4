// Shared set-up of the block benchmarks: a store with the two queued observer handles a block
// takes; a noise source block; a block fed by a source through its ports and pulled through
// an output port (the block's cost with the port pulls); the same inside a root container,
// as the engine runs it; and an effect block made by the factory whose stereo batches go
// straight to processAudio (the block's own cost, without the port pulls). All run at 48 kHz
// in 64-frame batches with denormals flushed; the peers get the same noise batches.
#pragma once

#include "BlockContainer.h"
#include "BlockFactory.h"
#include "BlockFilter.h"
#include "BlockPorts.h"
#include "PlugBenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace BlockBench {

using PlugBench::cNoiseBatches;
using PlugBench::countFrames;
using PlugBench::kBatchFrames;
using PlugBench::kRate;

inline void flushDenormals() {
#if defined(__x86_64__) || defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
#endif
}

// Takes the notifications of the handles and does nothing with them.
class cQuietObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// A store of iMaxObjects with the two queued handles (the first for the blocks' own
// listeners, the second for their parameter views), and the arguments that make blocks on
// it with their objects below iPrefix.
struct cBenchModel {
    explicit cBenchModel(int32_t iMaxObjects = 1000, std::string iPrefix = "",
                         Block::pDriveManager iDriveManager = nullptr)
        : fStore(ModelStore_createInstance(iMaxObjects)),
          fBlockObserverHandle(fStore->connectObserver(fObserver, false)),
          fBlockParamHandle(fStore->connectObserver(fObserver, false)), fPrefix(std::move(iPrefix)),
          fDriveManager(std::move(iDriveManager)) {}

    Block::cCreateArguments arguments(const char* iPath, const char* iClass, const std::string& iArgs = "") const {
        return Block::cCreateArguments{.fPath = iPath,
                                       .fClassName = iClass,
                                       .fModel = fStore,
                                       .fBlockObserverHandle = fBlockObserverHandle,
                                       .fBlockParamHandle = fBlockParamHandle,
                                       .fModelPrefix = fPrefix,
                                       .fArgString = iArgs,
                                       .fDriveManager = fDriveManager};
    }
    // A parameter by its name below the prefix; delivered before the next batch.
    void set(const char* iName, float iValue) { setId(fStore->nameToId((fPrefix + iName).c_str()), iValue); }
    void setId(int32_t iId, float iValue) {
        fStore->setFloat(iId, iValue);
        fStore->flushNotificationQueue(fBlockObserverHandle);
        fStore->flushNotificationQueue(fBlockParamHandle);
    }

    cQuietObserver fObserver;  // first: the handles name it
    Model::pStore fStore;
    Model::ObserverHandle fBlockObserverHandle, fBlockParamHandle;
    std::string fPrefix;
    Block::pDriveManager fDriveManager;
};

// The input of a block pulled through its ports: the noise batches on "out", rendered in
// advance so that a pull costs one copy; silence (gain 0) while fSilent is set.
class cNoiseSource : public Block::abcBlock {
public:
    explicit cNoiseSource(const Block::cCreateArguments &iArgs = Block::cCreateArguments{.fPath = "Root/noise",
                                                                                         .fClassName = "cNoise"})
        : abcBlock(iArgs) {
        fPortManager->registerPort(&fOut, "out", Block::kFirstOutputPortId, 2);
        cNoiseBatches noise;
        for (auto& batch : fSamples) {
            noise.next();
            std::memcpy(batch[0], noise.left, sizeof(noise.left));
            std::memcpy(batch[1], noise.right, sizeof(noise.right));
        }
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        if (fSilent) {
            ioBuffer.fGain = 0.0f;
            return;
        }
        std::memcpy(ioBuffer.fChannels[0], fSamples[fIndex][0], sizeof(fSamples[0][0]));
        std::memcpy(ioBuffer.fChannels[1], fSamples[fIndex][1], sizeof(fSamples[0][1]));
        fIndex = (fIndex + 1) % kBatches;
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

    bool fSilent = false;

private:
    static constexpr int kBatches = 64;  // the noise batches' cycle
    Block::cConnection* fOut = nullptr;
    alignas(16) float fSamples[kBatches][2][kBatchFrames];
    int fIndex = 0;
};

// iBlock fed by iSource (its port iFrom to the block's iTo) and pulled through an output
// port into stereo batches. Prepares the block and every port of both.
class cPulledBlock {
public:
    cPulledBlock(Block::pBlock iBlock, Block::pBlock iSource, const char* iFrom = "out", const char* iTo = "in")
        : fBlock(std::move(iBlock)), fSource(std::move(iSource)) {
        flushDenormals();
        Block::cConnection(fSource, iFrom, fBlock, iTo, true).connect();
        fBlock->prepare(kRate);
        for (Block::iBlock* node : {fBlock.get(), fSource.get()})
            for (int32_t id : node->getPortManager()->getPortIds()) node->getPortManager()->getProcessor(id)->prepare(kRate);
        fOut.setNumChannels(2);
        fOut2.setNumChannels(2);
    }
    // Output iPort at the current batch time into ioBuffer.
    void pull(int32_t iPort, Block::cAudioBatchBuffer& ioBuffer) {
        ioBuffer.fBatchTime = fTime;
        fBlock->process(iPort, ioBuffer);
    }
    void advance() { fTime += kBatchFrames; }
    // The benchmark loop: the first output into fOut, batch after batch.
    void run(benchmark::State& ioState) {
        for (auto _ : ioState) {
            pull(Block::kFirstOutputPortId, fOut);
            advance();
            benchmark::DoNotOptimize(fOut.fChannels[1][kBatchFrames - 1]);
        }
        countFrames(ioState);
    }

    Block::pBlock fBlock;
    Block::pBlock fSource;
    Block::cAudioBatchBuffer fOut, fOut2;  // two, for the blocks with two outputs
    int32_t fTime = 0;
};

// iBlock as the engine runs it: inside a root container behind iSource ("src.out" to
// "fx.in", "fx.out" to the root's "out"), the graph optimised and prepared, pulled at the
// root's "out" into stereo batches.
class cContainedBlock {
public:
    cContainedBlock(const cBenchModel& iModel, const Block::pBlock& iBlock, const Block::pBlock& iSource) {
        flushDenormals();
        fRoot = Block::createContainerBlock(iModel.arguments("Root", "cContainer"));
        Block::iConstruct& graph = *fRoot->getConstructInterface();
        graph.addBlock("src", iSource);
        graph.addBlock("fx", iBlock);
        graph.connect("src.out", "fx.in");
        graph.connect("fx.out", "out");
        Block::optimiseBlockSystem(fRoot.get());
        fRoot->prepare(kRate);
        fOutId = fRoot->getPortManager()->getPortId("out");
        fOut = fRoot->getPortManager()->getProcessor(fOutId);
        fBuffer.setNumChannels(2);
    }
    // The next batch into fBuffer.
    void pull() {
        fBuffer.fBatchTime = fTime;
        fTime += kBatchFrames;
        fOut->process(fOutId, fBuffer);
    }
    // The benchmark loop.
    void run(benchmark::State& ioState) {
        for (auto _ : ioState) {
            pull();
            benchmark::DoNotOptimize(fBuffer.fChannels[0]);
            benchmark::ClobberMemory();
        }
        countFrames(ioState);
    }

    Block::pBlock fRoot;
    Block::iProcessor* fOut = nullptr;
    int32_t fOutId = -1;
    Block::cAudioBatchBuffer fBuffer;
    int32_t fTime = 0;
};

// An effect block of iClass made by the factory, prepared, fed stereo batches straight
// through processAudio; its parameters below "B_".
class cEffectBench {
public:
    explicit cEffectBench(const char* iClass, const std::string& iArgs = "", float iRate = kRate)
        : fModel(2000, "B_", std::make_shared<Block::cDriveManager>()) {
        flushDenormals();
        fBlock = Block::cBlockFactory().createBlock(fModel.arguments("Root/fx", iClass, iArgs));
        fFilter = dynamic_cast<Block::abcFilter*>(fBlock.get());
        fFilter->prepare(iRate);
        fBuffer.setNumChannels(2);
    }
    // A parameter by its name below the block's prefix; delivered before the next batch.
    void set(const char* iName, float iValue) { fModel.set(iName, iValue); }
    // One batch of iNoise (or a silent batch) through the block.
    void batch(cNoiseBatches* iNoise) {
        if (iNoise != nullptr) {
            iNoise->next();
            std::memcpy(fBuffer.channel(0), iNoise->left, sizeof(iNoise->left));
            std::memcpy(fBuffer.channel(1), iNoise->right, sizeof(iNoise->right));
            fBuffer.fGain = 1.0f;
        } else {
            fBuffer.fGain = 0.0f;
        }
        fBuffer.fBatchTime = fTime;
        fTime += kBatchFrames;
        fFilter->processAudio(fBuffer);
        benchmark::DoNotOptimize(fBuffer.fChannels[0]);
        benchmark::ClobberMemory();
    }
    // The benchmark loop: sounding noise batches, or silent ones after a second of noise
    // and a minute of silence, past any tail.
    void run(benchmark::State& ioState, bool iSilent) {
        cNoiseBatches noise;
        if (iSilent) {
            for (int32_t i = 0; i < 750; ++i) batch(&noise);
            for (int32_t i = 0; i < 45000; ++i) batch(nullptr);
        }
        for (auto _ : ioState) batch(iSilent ? nullptr : &noise);
        countFrames(ioState);
    }

private:
    cBenchModel fModel;
    Block::pBlock fBlock;
    Block::abcFilter* fFilter = nullptr;
    Block::cAudioBatchBuffer fBuffer;
    int32_t fTime = 0;
};

} // namespace BlockBench

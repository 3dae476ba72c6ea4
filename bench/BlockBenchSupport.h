// Shared set-up of the effect block benchmarks: a block made by the factory with its own
// store and handles, prepared at 48 kHz, its parameters set through the model, and stereo
// batches handed straight to processAudio (the block's own cost, without the port pulls).
// The peers get the same noise batches.
#pragma once

#include "BlockFactory.h"
#include "BlockFilter.h"
#include "PlugBenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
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

class cEffectBench {
public:
    explicit cEffectBench(const char* iClass, const std::string& iArgs = "") {
        flushDenormals();
        fStore = ModelStore_createInstance(2000);
        fFirst = fStore->connectObserver(fObserver, false);
        fSecond = fStore->connectObserver(fObserver, false);
        fBlock = Block::cBlockFactory().createBlock(Block::cCreateArguments(
            "Root/fx", iClass, fStore, fFirst, fSecond, "B_", iArgs, false, false, nullptr,
            std::make_shared<Block::cDriveManager>()));
        fFilter = dynamic_cast<Block::abcFilter*>(fBlock.get());
        fFilter->prepare(kRate);
        fBuffer.setNumChannels(2);
    }
    // A parameter by its name below the block's prefix; delivered before the next batch.
    void set(const char* iName, float iValue) {
        fStore->setFloat(fStore->nameToId((std::string("B_") + iName).c_str()), iValue);
        fStore->flushNotificationQueue(fFirst);
        fStore->flushNotificationQueue(fSecond);
    }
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
    // The benchmark loop: sounding noise batches, or silent ones.
    void run(benchmark::State& ioState, bool iSilent) {
        cNoiseBatches noise;
        for (auto _ : ioState) batch(iSilent ? nullptr : &noise);
        countFrames(ioState);
    }

private:
    class cQuietObserver : public Model::iObserver {
    public:
        void objectChanged(int32_t, int32_t) override {}
    };

    cQuietObserver fObserver;
    Model::pStore fStore;
    Model::ObserverHandle fFirst, fSecond;
    Block::pBlock fBlock;
    Block::abcFilter* fFilter = nullptr;
    Block::cAudioBatchBuffer fBuffer;
    int32_t fTime = 0;
};

} // namespace BlockBench

// The plug-chain block per 64-frame stereo batch at 48 kHz, pulled through its "out" port
// from a noise source, beside its three-plug chain's Process alone on the same noise: the
// difference is the block's own cost (ports, gain handling, feedback cadence). The
// "per_frame" counter is the time per stereo frame.
#include "AEPlugChain.h"
#include "BlockContainer.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockPorts.h"
#include "PlugBenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

using PlugBench::cNoiseBatches;
using PlugBench::countFrames;
using PlugBench::kBatchFrames;
using PlugBench::kRate;

const std::string kThreePlugs =
    "plug\tparam\tvalue\tmin\tmax\tscale\n"
    "gain\tgain\tvol\t0\t2\n"
    "lp6\tfreq\ttone\t20\t20000\tlog\n"
    "satLimit\tthreshold\tthresh\t-24\t0\n"
    "-\t<0\tmeter\t-60\t0\n";

void flushDenormals() {
#if defined(__x86_64__) || defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
#endif
}

class cQuietObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// Plays 64 batches of noise on "out", copied straight into the pulled batch.
class cNoiseSource : public Block::abcBlock {
public:
    explicit cNoiseSource(const Block::cCreateArguments& iArgs) : abcBlock(iArgs) {
        fPortManager->registerPort(&fOut, "out", Block::kFirstOutputPortId, 2);
        for (int b = 0; b < kBatches; ++b) {
            fNoise.next();
            std::memcpy(fSamples[b][0], fNoise.left, sizeof(fNoise.left));
            std::memcpy(fSamples[b][1], fNoise.right, sizeof(fNoise.right));
        }
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        std::memcpy(ioBuffer.fChannels[0], fSamples[fIndex][0], sizeof(fSamples[0][0]));
        std::memcpy(ioBuffer.fChannels[1], fSamples[fIndex][1], sizeof(fSamples[0][1]));
        fIndex = (fIndex + 1) % kBatches;
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    static constexpr int kBatches = 64;
    Block::cConnection* fOut = nullptr;
    cNoiseBatches fNoise;
    alignas(16) float fSamples[kBatches][2][kBatchFrames];
    int fIndex = 0;
};

void setValues(const Model::pStore& iStore, const std::string& iPrefix) {
    iStore->setFloat(iStore->nameToId((iPrefix + "vol").c_str()), 0.5f);
    iStore->setFloat(iStore->nameToId((iPrefix + "tone").c_str()), 0.7f);
    iStore->setFloat(iStore->nameToId((iPrefix + "thresh").c_str()), 0.5f);
}

void BM_PlugChainBlock(benchmark::State& ioState) {
    flushDenormals();
    cQuietObserver observer;
    Model::pStore store = ModelStore_createInstance(1000);
    Model::ObserverHandle first = store->connectObserver(observer, false);
    Model::ObserverHandle second = store->connectObserver(observer, false);
    auto manager = std::make_shared<Block::cDriveManager>();
    Block::cBlockFactory factory;
    auto argsFor = [&](const char* iPath, const char* iClass, const std::string& iArgs) {
        return Block::cCreateArguments(iPath, iClass, store, first, second, "B_", iArgs, false, false, nullptr, manager);
    };
    Block::pBlock block = factory.createBlock(argsFor("Root/fx", "cPlugChain", kThreePlugs));
    // As the engine runs it: inside a root container, optimised, prepared, pulled at the root.
    Block::pBlock root = Block::createContainerBlock(argsFor("Root", "cContainer", ""));
    Block::iConstruct& graph = *root->getConstructInterface();
    graph.addBlock("src", std::make_shared<cNoiseSource>(argsFor("Root/src", "cNoise", "")));
    graph.addBlock("fx", block);
    graph.connect("src.out", "fx.in");
    graph.connect("fx.out", "out");
    Block::optimiseBlockSystem(root.get());
    root->prepare(kRate);
    setValues(store, "B_");
    // With the editor open the block also publishes the meter every sixteenth batch.
    store->setFloat(store->nameToId("GuiWindowIsOpen"), static_cast<float>(ioState.range(0)));
    store->flushNotificationQueue(first);
    store->flushNotificationQueue(second);
    const int32_t outId = root->getPortManager()->getPortId("out");
    Block::iProcessor* out = root->getPortManager()->getProcessor(outId);
    Block::cAudioBatchBuffer buffer;
    buffer.setNumChannels(2);
    int32_t time = 0;
    for (auto _ : ioState) {
        buffer.fBatchTime = time;
        time += kBatchFrames;
        out->process(outId, buffer);
        benchmark::DoNotOptimize(buffer.fChannels[0]);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
BENCHMARK(BM_PlugChainBlock)->Arg(0)->Arg(1);

void BM_ThreePlugChainAlone(benchmark::State& ioState) {
    flushDenormals();
    cQuietObserver observer;
    Model::pStore store = ModelStore_createInstance(1000);
    Model::ObserverHandle handle = store->connectObserver(observer, false);
    auto chain = scAEPlugChain::CreateFromString(L"proc", kThreePlugs, true, "B_", store, handle, false, false);
    chain->ResetAudio(kRate, kBatchFrames, true);
    setValues(store, "B_");
    store->flushNotificationQueue(handle);
    cNoiseBatches noise;
    for (auto _ : ioState) {
        noise.next();
        bool silent = false;
        chain->Process(kBatchFrames, false, silent, noise.left, noise.right);
        benchmark::DoNotOptimize(noise.left);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
BENCHMARK(BM_ThreePlugChainAlone);

} // namespace

// The plug-chain block per 64-frame stereo batch at 48 kHz, pulled through its "out" port
// from a noise source, beside its three-plug chain's Process alone on the same noise: the
// difference is the block's own cost (ports, gain handling, feedback cadence). The
// "per_frame" counter is the time per stereo frame.
#include "AEPlugChain.h"
#include "BlockBenchSupport.h"
#include "BlockEffects.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace BlockBench;

const std::string kThreePlugs =
    "plug\tparam\tvalue\tmin\tmax\tscale\n"
    "gain\tgain\tvol\t0\t2\n"
    "lp6\tfreq\ttone\t20\t20000\tlog\n"
    "satLimit\tthreshold\tthresh\t-24\t0\n"
    "-\t<0\tmeter\t-60\t0\n";

void setValues(const Model::pStore& iStore, const std::string& iPrefix) {
    iStore->setFloat(iStore->nameToId((iPrefix + "vol").c_str()), 0.5f);
    iStore->setFloat(iStore->nameToId((iPrefix + "tone").c_str()), 0.7f);
    iStore->setFloat(iStore->nameToId((iPrefix + "thresh").c_str()), 0.5f);
}

void BM_PlugChainBlock(benchmark::State& ioState) {
    cBenchModel model(1000, "B_", std::make_shared<Block::cDriveManager>());
    Block::pBlock block = Block::cBlockFactory().createBlock(model.arguments("Root/fx", "cPlugChain", kThreePlugs));
    // As the engine runs it: inside a root container, optimised, prepared, pulled at the root.
    cContainedBlock graph(model, block, std::make_shared<cNoiseSource>(model.arguments("Root/src", "cNoise")));
    setValues(model.fStore, "B_");
    // With the editor open the block also publishes the meter every sixteenth batch.
    model.setId(model.fStore->nameToId("GuiWindowIsOpen"), static_cast<float>(ioState.range(0)));
    graph.run(ioState);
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

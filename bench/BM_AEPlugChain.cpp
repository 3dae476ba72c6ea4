// A ten-plug chain per 64-frame stereo batch at 48 kHz, settled and with a linked model
// value changing every batch. Time per frame = time / 64.
#include "AEPlugChain.h"
#include "Model.h"

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 64;

class cQuietObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

std::string tenPlugTable() {
    std::string table = "plug\tparam\tvalue\tmin\tmax\tscale\tcurve\n";
    for (int i = 0; i < 5; ++i) {
        table += "gain\tdb\tlevel" + std::to_string(i) + "\t-12\t12\tsym\t0.4\n";
        table += "-\t[enabled]\ton\n";
        table += "tqgain\tx\tfader\t0\t1\n-\tk\t0.5\n";
    }
    return table;
}

void runChain(benchmark::State& ioState, bool iMoving) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
    cQuietObserver observer;
    Model::pStore store = ModelStore_createInstance(1000);
    Model::ObserverHandle handle = store->connectObserver(observer, false);
    auto chain = scAEPlugChain::CreateFromString(L"bench", tenPlugTable(), true, "B_", store, handle, false, false);
    store->setFloat(store->nameToId("B_on"), 1.0f);
    store->setFloat(store->nameToId("B_fader"), 1.0f);
    for (int i = 0; i < 5; ++i) store->setFloat(store->nameToId(("B_level" + std::to_string(i)).c_str()), 0.5f);
    store->flushNotificationQueue(handle);
    chain->ResetAudio(48000.0f, kFrames, true);
    const int32_t level = store->nameToId("B_level0");
    std::vector<float> left(kFrames), right(kFrames);
    for (int i = 0; i < kFrames; ++i) left[i] = right[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    int batch = 0;
    for (auto _ : ioState) {
        if (iMoving) chain->UpdateParamFromTQParam(level, (++batch & 16) ? 0.2f : 0.8f);
        bool silent = false;
        chain->Process(kFrames, false, silent, left.data(), right.data());
        left[0] = right[0] = 0.1f;
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
}

void BM_TenPlugChainSettled(benchmark::State& ioState) { runChain(ioState, false); }
void BM_TenPlugChainMoving(benchmark::State& ioState) { runChain(ioState, true); }

} // namespace

BENCHMARK(BM_TenPlugChainSettled);
BENCHMARK(BM_TenPlugChainMoving);

// The streamed SOLK supplier's read path per 64-frame batch: resident reads straight into the
// caller's buffers and short reads through a stack block, beside the parsed file's own block
// decoding (the floor); and the worst case of the audio thread, a read that finds its cluster
// missing and reads it (one cluster from a stream in memory, so the file system's own time
// is not included) before decoding.
#include "AESOLKSample.h"
#include "MemorySampleStream.h"
#include "NullSampleManager.h"
#include "SOLKSample.h"
#include "SOLKTestEncoder.h"
#include "TestSignals.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int kClusters = 64;

class cMemoryFile final : public iAESampleFile {
public:
    explicit cMemoryFile(std::string iBytes) : fBytes(std::move(iBytes)) {}
    pAESampleInputStream OpenFile() const override { return std::make_shared<MarzelTest::cMemorySampleStream>(fBytes); }
    std::wstring GetName() const override { return L"Bench.solk"; }

private:
    std::string fBytes;
};

struct cFixture {
    cNullSampleManager manager;
    MarzelTest::cSOLKTestFile file;
    cAESampleSpec spec;

    cFixture() {
        const size_t frames = size_t(kClusters) * 2048;
        file = MarzelTest::encodeSOLK(TestSignals::noise(frames, 1, 0.5f), TestSignals::noise(frames, 2, 0.5f));
        spec.name = "Bench";
        spec.file = std::make_shared<cMemoryFile>(file.sample);
    }
    // A supplier in use with its file open and, when iResident, every cluster loaded.
    std::unique_ptr<cAESOLKSample> supplier(bool iResident) {
        auto sample = std::make_unique<cAESOLKSample>(&manager, spec);
        sample->UpdateUsageCount(1);
        sample->Load({kAELoadNow, 0, sample.get(), 0, iResident ? cAELoadJob::kToTheEnd : 0}, 0);
        return sample;
    }
};

cFixture& fixture() {
    static cFixture instance;
    return instance;
}

void BM_StreamedRead(benchmark::State& ioState) {
    const int count = static_cast<int>(ioState.range(0));
    auto sample = fixture().supplier(true);
    float left[64], right[64];
    int at = 0;
    for (auto _ : ioState) {
        benchmark::DoNotOptimize(sample->ReadStereo(at, count, left, right));
        benchmark::ClobberMemory();
        at = (at + 64) % (kClusters * 2048);
    }
    ioState.SetItemsProcessed(ioState.iterations() * count);
}
BENCHMARK(BM_StreamedRead)->Arg(64)->Arg(17);

void BM_ParsedFileBlock(benchmark::State& ioState) {
    cSOLKSample parsed(std::make_shared<MarzelTest::cMemorySampleStream>(fixture().file.sample), nullptr);
    for (int c = 0; c < parsed.GetClusterCount(); ++c) parsed.LoadCluster(c);
    float left[64], right[64];
    int block = 0;
    for (auto _ : ioState) {
        benchmark::DoNotOptimize(parsed.RenderBlocks(block / 32, block % 32, 1, left, right));
        benchmark::ClobberMemory();
        block = (block + 1) % (kClusters * 32);
    }
    ioState.SetItemsProcessed(ioState.iterations() * 64);
}
BENCHMARK(BM_ParsedFileBlock);

// Every read meets a missing cluster: one random read of the cluster, then one block decoded.
void BM_UnderrunRead(benchmark::State& ioState) {
    auto sample = fixture().supplier(false);
    float left[64], right[64];
    int cluster = 0;
    for (auto _ : ioState) {
        if (cluster == kClusters) {
            ioState.PauseTiming();
            sample = fixture().supplier(false);
            cluster = 0;
            ioState.ResumeTiming();
        }
        benchmark::DoNotOptimize(sample->ReadStereo(cluster * 2048, 64, left, right));
        benchmark::ClobberMemory();
        ++cluster;
    }
    ioState.SetItemsProcessed(ioState.iterations() * 64);
}
BENCHMARK(BM_UnderrunRead);

} // namespace

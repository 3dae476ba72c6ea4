// The drum sampler's sample player and microphone chains, per 64-frame batch: the player's
// stereo, paired and mono renders in their SSE2 and plain builds, and the close and an
// overhead/room chain with every stage on.
#include "AEDirectChain.h"
#include "AEOHRoomChain.h"
#include "AERawSample.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Block;

// 2^20 = 1,048,576 frames, about 23.8 s at 44.1 kHz, so a render at rate 1 runs some 16,000
// batches before it has to restart.
constexpr int kFrames = 1 << 20;
// The eight factors average exactly 1, so the pitch moves within a batch while the mean advance
// stays at the nominal rate.
constexpr float kPitch[8] = {1.0f, 1.01f, 1.02f, 1.01f, 1.0f, 0.99f, 0.98f, 0.99f};

// One seeded generator fills the first channel and then the second, so the channels differ from
// each other but a given seed repeats the same noise on each run.
std::unique_ptr<cAERawSample> noiseSample(uint32_t iSeed) {
    std::mt19937 random(iSeed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    pAESampleChannel channels[2] = {std::make_shared<std::vector<float>>(kFrames),
                                    std::make_shared<std::vector<float>>(kFrames)};
    for (auto& c : channels)
        for (float& x : *c) x = dist(random);
    return std::make_unique<cAERawSample>(44100.0f, channels);
}

// Called after a batch, so the margin must exceed what one batch can consume. At the highest rate
// here, 4.0, with a pitch factor of 1.02, that is about 64 * 4.08 = 261 frames, well below 2048.
// The restart falls inside the timed loop but is rare: at rate 4 about once in 4,000 batches.
void restartAtEnd(cAESamplePlayer& ioPlayer, iAESampleDataSupplier* iSupplier, double iRate) {
    if (ioPlayer.Frame() > kFrames - 2048) ioPlayer.Start(iSupplier, iRate, 0);
}

void BM_PlayerStereo(benchmark::State& state) {
    const bool scalar = state.range(0) != 0;
    // The rate argument is a percentage because benchmark arguments are integers: 137 becomes
    // 1.37.
    const double rate = static_cast<double>(state.range(1)) / 100.0;
    cAESamplePlayer::useScalarLoops(scalar);
    // The player is given a raw pointer, so the sample is declared first and thus destroyed after
    // it.
    auto sample = noiseSample(1);
    auto player = std::make_unique<cAESamplePlayer>();
    player->Reset(44100.0f);
    player->Start(sample.get(), rate, 0);
    float left[64], right[64];
    for (auto _ : state) {
        player->RenderStereo(rate, kPitch, left, right);
        benchmark::DoNotOptimize(left[0] + right[63]);
        restartAtEnd(*player, sample.get(), rate);
    }
    // The switch is static and outlives this player; left on, it would put the benchmarks that run
    // later on the scalar loops too.
    cAESamplePlayer::useScalarLoops(false);
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_PlayerStereo)->ArgNames({"scalar", "rate%"})->ArgsProduct({{0, 1}, {100, 137, 400}});

void BM_PlayerDouble(benchmark::State& state) {
    auto a = noiseSample(2);
    auto b = noiseSample(3);
    auto playerA = std::make_unique<cAESamplePlayer>();
    auto playerB = std::make_unique<cAESamplePlayer>();
    for (auto* p : {playerA.get(), playerB.get()}) p->Reset(44100.0f);
    playerA->Start(a.get(), 1.37, 0);
    playerB->Start(b.get(), 1.37, 0);
    float out[4][64];
    for (auto _ : state) {
        cAESamplePlayer::RenderDouble(*playerA, *playerB, 1.37, kPitch, out[0], out[1], out[2], out[3]);
        benchmark::DoNotOptimize(out[3][63]);
        // Both players start at frame 0 and advance at the same rate and pitch, so player A's
        // position stands for both, and they must restart together to stay in step.
        if (playerA->Frame() > kFrames - 2048) {
            playerA->Start(a.get(), 1.37, 0);
            playerB->Start(b.get(), 1.37, 0);
        }
    }
    // A batch counts as 64 items although it fills four buffers. To compare with two separate
    // stereo renders, set one batch here against two of BM_PlayerStereo at 137.
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_PlayerDouble);

void BM_PlayerMono(benchmark::State& state) {
    auto sample = noiseSample(4);
    auto player = std::make_unique<cAESamplePlayer>();
    player->Reset(44100.0f);
    player->Start(sample.get(), 1.37, 0);
    float out[64];
    float target = 0.5f;
    for (auto _ : state) {
        player->RenderMono(1.37, kPitch, out, target, 0.3f, 0.01f);
        // Alternates between 0.5 and 1.0 (1.5 - 0.5 = 1.0, 1.5 - 1.0 = 0.5), so each batch gets a
        // different target from the one before.
        target = 1.5f - target;
        benchmark::DoNotOptimize(out[63]);
        restartAtEnd(*player, sample.get(), 1.37);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_PlayerMono);

// Constant parameters shared by both chain benchmarks, so their filter, EQ and level inputs are
// identical. They are filled once, before timing starts.
struct cSettings {
    cAEFilterParamBuffers filter;
    cAEEQParamBuffers eq;
    float amp[32];
    float eqEnvelope[8];
    cSettings() {
        for (auto& step : filter.fStateVariable) {
            step[cAEFilterParamBuffers::kSVF] = 0.2f;
            step[cAEFilterParamBuffers::kSVDamping] = 0.8f;
        }
        for (int b = 0; b < cAEEQParamBuffers::kBands; ++b) {
            eq.fBandOn[b] = true;
            eq.fBaseGain[b] = 3.0f;
            // The third-to-last factor grows with the band, from 0.002 for the first to 0.024 for
            // the twelfth, so no two bands share the same setup.
            eq.fParams[b].Setup(Filters::BiQuadFilter::kPeakingDB, 0.002f * static_cast<float>(b + 1), 1.0f, 3.0f);
        }
        for (float& a : amp) a = 0.8f;
        for (float& e : eqEnvelope) e = 1.0f;
    }
};

// Every stage on: EQ with 12 bands, drive, a 24 dB two-pass filter, the high/low cut.
void BM_DirectChain(benchmark::State& state) {
    auto sample = noiseSample(5);
    auto chain = std::make_unique<cAEDirectChain>();
    auto settings = std::make_unique<cSettings>();
    chain->Reset(44100.0f);
    chain->Trigger(sample.get(), 1.0, 0, 1.0f, 0.5f);
    float out[64] = {};
    for (auto _ : state) {
        chain->RenderMix(1.0, kPitch, 0.5f, 0.01f, true, false, settings->amp, 1.0f, 0.5f, out, true, 1, 0.3f,
                         settings->filter, 2, true, settings->eq, settings->eqEnvelope);
        benchmark::DoNotOptimize(out[63]);
        // Retriggering repeats the arguments of the first Trigger, so each pass through the sample
        // starts alike.
        if (chain->fPlayer.Frame() > kFrames - 2048) chain->Trigger(sample.get(), 1.0, 0, 1.0f, 0.5f);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_DirectChain);

void BM_OHRoomChain(benchmark::State& state) {
    auto a = noiseSample(6);
    auto b = noiseSample(7);
    auto chain = std::make_unique<cAEOHRoomChain>();
    auto settings = std::make_unique<cSettings>();
    const float ga[4] = {0.8f, 0.1f, 0.1f, 0.8f};
    chain->Reset(44100.0f);
    chain->Trigger(a.get(), b.get(), 1.0, 0, ga, ga);
    float out[4][64] = {};
    for (auto _ : state) {
        chain->RenderMix(1.0, kPitch, 0.5f, 0.01f, true, settings->amp, ga, ga, 0.01f, out[0], out[1], out[2], out[3],
                         true, 1, 0.3f, settings->filter, 2, true, settings->eq, settings->eqEnvelope);
        benchmark::DoNotOptimize(out[3][63]);
        // Player A alone is checked because Trigger takes both samples and starts them at the same
        // frame.
        if (chain->fPlayerA.Frame() > kFrames - 2048) chain->Trigger(a.get(), b.get(), 1.0, 0, ga, ga);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_OHRoomChain);

} // namespace

// The four non-linear plugs ("distort", "magicDistort", "modernSoftComp", "tapeSat") under
// extreme parameters and rates, long silence and noise, non-finite bursts; no allocation on the
// audio-thread calls; no latency.
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace PlugTest;

namespace {

const struct {
    const char* name;
    int params, feedbacks;
} kPlugs[] = {{"distort", 9, 0}, {"magicDistort", 9, 0}, {"modernSoftComp", 10, 1}, {"tapeSat", 9, 1}};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kRates[] = {8000.0f, 44100.0f, 96000.0f, 192000.0f};

// Every value a link can deliver to a plug, from the ends of its range to non-finite ones.
std::vector<float> extremeValues(iAEPlug& iPlug, int iIndex) {
    float lo = 0.0f, hi = 1.0f;
    iPlug.GetParamRange(iIndex, lo, hi);
    return {lo, hi, kNaN, kInf, -kInf, 1e30f, -1e30f, 0.0f};
}

// Audio-thread calls, watched for allocations by the runner's guard (SetParam and GetFeedback
// under their own guard).
void setWatched(iAEPlug& ioPlug, int iIndex, float iValue) {
    cFailOnAllocation guard;
    ioPlug.SetParam(iIndex, iValue);
    (void)ioPlug.GetFeedback(0);
}

} // namespace

TEST(NonLinearPlugs, ContractCountsAndLatency) {
    for (const auto& p : kPlugs) {
        SCOPED_TRACE(p.name);
        pAEPlug plug = MakePlug(p.name, 48000.0f);
        ASSERT_TRUE(plug);
        EXPECT_TRUE(plug->CanProcessStereo());
        EXPECT_EQ(plug->GetParamCount(), p.params);
        EXPECT_EQ(plug->GetFeedbackCount(), p.feedbacks);
        EXPECT_EQ(plug->GetLatency(), 0);
        EXPECT_EQ(plug->FindParam("gain"), -1);
        EXPECT_NE(CreatePlug(p.name, nullptr), plug);  // a new instance per call

        // An impulse at frame 0 comes out at frame 0.
        for (bool stereo : {false, true}) {
            pAEPlug fresh = MakePlug(p.name, 48000.0f, stereo);
            cAudio audio = stereo ? Stereo(Impulse(64), Impulse(64)) : Mono(Impulse(64));
            RunBatches(*fresh, audio);
            EXPECT_NE(audio.left[0], 0.0f) << (stereo ? "stereo" : "mono");
        }
    }
}

// Each parameter at each extreme value (the others at their defaults), then all at once, at
// each rate: the output stays finite and nothing allocates.
TEST(NonLinearPlugs, ExtremeParametersAndRatesKeepOutputFinite) {
    for (const auto& p : kPlugs) {
        for (float rate : kRates) {
            SCOPED_TRACE(testing::Message() << p.name << " at " << rate);
            pAEPlug probe = CreatePlug(p.name, nullptr);
            for (int index = 0; index < p.params; ++index) {
                for (float value : extremeValues(*probe, index)) {
                    SCOPED_TRACE(testing::Message() << "parameter " << index << " = " << value);
                    pAEPlug plug = MakePlug(p.name, rate);
                    setWatched(*plug, index, value);
                    cAudio audio = Stereo(Noise(64 * 6, 1), Sine(64 * 6, 100.0, rate));
                    RunBatches(*plug, audio);
                    ASSERT_TRUE(AllFinite(audio.left));
                    ASSERT_TRUE(AllFinite(audio.right));
                    ASSERT_TRUE(std::isfinite(plug->GetFeedback(0)) || p.feedbacks == 0);
                }
            }
            for (int corner = 0; corner < 2; ++corner) {
                pAEPlug plug = MakePlug(p.name, rate);
                for (int index = 0; index < p.params; ++index) {
                    float lo = -1e30f, hi = 1e30f;
                    plug->GetParamRange(index, lo, hi);
                    setWatched(*plug, index, corner == 0 ? lo : hi);
                }
                cAudio audio = Stereo(Noise(64 * 6, 2), Noise(64 * 6, 3));
                RunBatches(*plug, audio);
                EXPECT_TRUE(AllFinite(audio.left) && AllFinite(audio.right)) << "all at " << (corner ? "max" : "min");
            }
        }
    }
}

// A minute of silence, then a minute of full-scale noise: finite, and the tape never above its
// clip level.
TEST(NonLinearPlugs, MinuteOfSilenceAndOfFullScaleNoise) {
    const int frames = 48000 * 60;
    for (const auto& p : kPlugs) {
        SCOPED_TRACE(p.name);
        pAEPlug plug = MakePlug(p.name, 48000.0f);
        cAudio quiet = Stereo(Silence(frames), Silence(frames));
        const cRunReport report = RunBatches(*plug, quiet);
        EXPECT_EQ(report.silentBatches, report.batches);

        cAudio noise = Stereo(Noise(frames, 17), Noise(frames, 18));
        RunBatches(*plug, noise);
        ASSERT_TRUE(AllFinite(noise.left) && AllFinite(noise.right));
        if (std::string(p.name) == "tapeSat") {
            EXPECT_LE(Peak(noise.left), 0.9938080f);
            EXPECT_LE(Peak(noise.right), 0.9938080f);
        }
    }
}

// NaN, infinite and huge bursts inside a batch: the batch after it is finite again, mono and
// stereo, for every shape of the distortions.
TEST(NonLinearPlugs, NonFiniteBurstsRecoverWithinOneBatch) {
    const int batches = 12, burstBatch = 5;
    for (const auto& p : kPlugs) {
        const int shapes = p.params == 9 && std::string(p.name) != "tapeSat" ? 4 : 1;
        for (int shape = 0; shape < shapes; ++shape) {
            for (float burst : {kNaN, kInf, -kInf, 1e30f, -1e30f}) {
                for (bool stereo : {false, true}) {
                    SCOPED_TRACE(testing::Message() << p.name << " shape " << shape << " burst " << burst
                                                    << (stereo ? " stereo" : " mono"));
                    pAEPlug plug = MakePlug(p.name, 48000.0f, stereo);
                    if (shapes == 4) {
                        plug->SetParam(plug->FindParam("shape"), static_cast<float>(shape));
                        plug->SetParam(plug->FindParam("amount"), 70.0f);
                    }
                    const std::vector<float> left = WithBurst(Noise(64 * batches, 5, 0.5f), 64 * burstBatch + 20, 3, burst);
                    cAudio audio = stereo ? Stereo(left, Noise(64 * batches, 6, 0.5f)) : Mono(left);
                    RunBatches(*plug, audio);
                    const int from = 64 * (burstBatch + 1);
                    for (int i = from; i < audio.frames(); ++i) {
                        ASSERT_TRUE(std::isfinite(audio.left[static_cast<size_t>(i)])) << "frame " << i;
                        if (stereo) {
                            ASSERT_TRUE(std::isfinite(audio.right[static_cast<size_t>(i)])) << "frame " << i;
                        }
                    }
                    if (p.feedbacks > 0) {
                        EXPECT_TRUE(std::isfinite(plug->GetFeedback(0)));
                    }
                }
            }
        }
    }
}

// Instances built on several threads at once share the compressor's and the tape's tables,
// filled exactly once: every thread's plug gives the same output.
TEST(NonLinearPlugs, ConcurrentConstructionSharesFilledTables) {
    constexpr int kThreads = 8;
    for (const char* name : {"modernSoftComp", "tapeSat"}) {
        SCOPED_TRACE(name);
        std::vector<std::vector<float>> outputs(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&outputs, name, t] {
                pAEPlug plug = CreatePlug(name, nullptr);
                plug->ResetAudio(48000.0f, 64, false);
                plug->SetParam(0, name[0] == 'm' ? -30.0f : 0.8f);  // threshold, or drive
                plug->SetParam(1, name[0] == 'm' ? 6.0f : 1.0f);
                std::vector<float> audio = Sine(64 * 20, 500.0, 48000.0, 0.9f);
                for (int start = 0; start < 64 * 20; start += 64) {
                    bool silent = false;
                    plug->Process(64, false, silent, audio.data() + start, audio.data() + start);
                }
                outputs[static_cast<size_t>(t)] = std::move(audio);
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(outputs[static_cast<size_t>(t)], outputs[0]) << "thread " << t;
    }
}

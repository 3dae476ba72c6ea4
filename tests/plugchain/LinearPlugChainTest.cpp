// The linear plugs inside plug chains: one-pole twins with a left-only tail, the limiter's
// meter through a feedback row, and absurd model values arriving through links.
#include "LinearPlugKit.h"
#include "PlugChainHarness.h"

#include <gtest/gtest.h>

namespace {

using namespace LinKit;

bool chainBatch(scAEPlugChain& ioChain, float* ioLeft, float* ioRight, bool iBypass = false) {
    bool silent = zeros(ioLeft, kBatch) && zeros(ioRight, kBatch);
    cFailOnAllocation guard;
    ioChain.Process(kBatch, iBypass, silent, ioLeft, ioRight);
    return silent;
}

// Audio on the left only, then silence: the left instance rings out, the right twin stays
// silent, so the chain writes zeros on the right and reports sound until the tail ends.
TEST(LinearPlugChain, OnePoleTwinsWithALeftOnlyTail) {
    for (const char* name : {"lp6", "hp6"}) {
        SCOPED_TRACE(name);
        PlugTest::cChainHarness harness;
        auto chain = harness.build(std::string("plug\tparam\tvalue\n") + name + "\tfreq\t200\n", true);
        chain->ResetAudio(48000.0f, kBatch, true);
        std::vector<float> left(kBatch), right(kBatch);
        for (uint32_t b = 0; b < 10; ++b) {
            left = noise(kBatch, b);
            std::fill(right.begin(), right.end(), 0.0f);
            EXPECT_FALSE(chainBatch(*chain, left.data(), right.data()));
            EXPECT_TRUE(zeros(right.data(), kBatch));
        }
        std::fill(left.begin(), left.end(), 0.0f);
        EXPECT_FALSE(chainBatch(*chain, left.data(), right.data()));
        EXPECT_FALSE(zeros(left.data(), kBatch));
        EXPECT_TRUE(zeros(right.data(), kBatch));
        bool silent = false;
        for (int b = 0; b < 2000 && !silent; ++b) {
            std::fill(left.begin(), left.end(), 0.0f);
            silent = chainBatch(*chain, left.data(), right.data());
        }
        EXPECT_TRUE(silent);
    }
}

// A meter row from -60 to 0 dB: silence and bypass read 0, saturation in between.
TEST(LinearPlugChain, LimiterMeterThroughAFeedbackRow) {
    PlugTest::cChainHarness harness;
    auto chain = harness.build("plug\tparam\tvalue\tmin\tmax\nsatLimit\tthreshold\t0\n-\t<0\tmeter\t-60\t0\n", true);
    chain->ResetAudio(48000.0f, kBatch, true);
    ASSERT_EQ(chain->GetFeedbackCount(), 1);
    auto meter = [&] {
        int32_t id = -1;
        float value = -1.0f;
        chain->GetFeedback(0, id, value);
        EXPECT_EQ(id, harness.id("P_meter"));
        return value;
    };
    std::vector<float> left(kBatch, 0.0f), right(kBatch, 0.0f);
    chainBatch(*chain, left.data(), right.data());
    EXPECT_EQ(meter(), 0.0f);
    for (uint32_t b = 0; b < 20; ++b) {
        left = noise(kBatch, b, 2.0f);
        right = noise(kBatch, b + 100, 2.0f);
        chainBatch(*chain, left.data(), right.data());
    }
    EXPECT_GT(meter(), 0.0f);
    EXPECT_LT(meter(), 1.0f);
    chainBatch(*chain, left.data(), right.data(), true);
    EXPECT_EQ(meter(), 0.0f);
}

// Every parameter linked to a model value, lin over the plug's range and, where the range
// allows it, logcut (no limits at all); NaN, infinities and 1e30 arrive through the links.
TEST(LinearPlugChain, AbsurdModelValuesThroughLinks) {
    const char* const kNames[] = {"delay", "panWidth", "lp6", "hp6", "satLimit", "lp12", "bp12", "hp12", "notch12",
                                  "bpPeak", "lpShelf", "hpShelf"};
    const float kValues[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 0.0f, 1.0f};
    for (const char* name : kNames) {
        pAEPlug probe = CreatePlug(name, nullptr);
        std::string table = "plug\tparam\tvalue\tmin\tmax\tscale\n";
        std::vector<std::string> models;
        for (int index = 0; index < probe->GetParamCount(); ++index) {
            float lo = 0.0f, hi = 1.0f;
            probe->GetParamRange(index, lo, hi);
            const std::string model = "v" + std::to_string(index);
            const bool logcut = lo > 0.0f || hi < 0.0f;
            table += std::string(index == 0 ? name : "-") + "\t" + std::to_string(index) + "\t" + model +
                     (logcut ? "\t" + std::to_string(lo) + "\t" + std::to_string(hi) + "\tlogcut\n" : "\n");
            models.push_back("P_" + model);
        }
        for (float rate : {8000.0f, 44100.0f, 96000.0f, 192000.0f}) {
            PlugTest::cChainHarness harness;
            auto chain = harness.build(table, std::string(name) != "lp6" && std::string(name) != "hp6");
            const bool stereo = std::string(name) != "lp6" && std::string(name) != "hp6";
            chain->ResetAudio(rate, kBatch, stereo);
            for (float value : kValues) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(rate) + " " + std::to_string(value));
                for (const std::string& model : models) harness.set(model, value);
                for (uint32_t b = 0; b < 8; ++b) {
                    std::vector<float> left = noise(kBatch, b), right = noise(kBatch, b + 50);
                    chainBatch(*chain, left.data(), stereo ? right.data() : left.data());
                    for (int i = 0; i < kBatch; ++i) {
                        ASSERT_TRUE(std::isfinite(left[size_t(i)]) && std::isfinite(right[size_t(i)])) << b;
                    }
                }
            }
        }
    }
}

} // namespace

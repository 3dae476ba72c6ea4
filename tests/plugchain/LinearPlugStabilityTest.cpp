// Every delay, pan, filter and limiter plug: latency, extreme and non-finite parameter
// values at several rates, bursts of non-finite input, and a minute of noise and silence.
#include "LinearPlugKit.h"

#include <gtest/gtest.h>

namespace {

using namespace LinKit;

const char* const kPlugNames[] = {"delay", "panWidth", "lp6",     "hp6",    "satLimit", "lp12",
                                  "bp12",  "hp12",     "notch12", "bpPeak", "lpShelf",  "hpShelf"};
constexpr float kRates[] = {8000.0f, 44100.0f, 96000.0f, 192000.0f};

bool monoOnly(const std::string& iName) { return iName == "lp6" || iName == "hp6"; }

// A working setting for each plug (the limiter needs a threshold to pass anything).
pAEPlug makeSet(const std::string& iName, float iRate) {
    pAEPlug plug = CreatePlug(iName, nullptr);
    if (iName == "satLimit") plug->SetParam(0, -6.0f);
    if (plug->FindParam("freq") == 0) plug->SetParam(0, 1000.0f);
    if (plug->FindParam("db") == 2) plug->SetParam(2, 6.0f);
    if (iName == "panWidth") plug->SetParam(2, 1.0f);
    plug->ResetAudio(iRate, kBatch, !monoOnly(iName));
    return plug;
}

struct cStereoRun {
    pAEPlug plug;
    bool stereo;
    std::vector<float> left = std::vector<float>(kBatch), right = std::vector<float>(kBatch);
    bool next() { return batch(*plug, left.data(), stereo ? right.data() : left.data()); }
    bool finite() const {
        for (int i = 0; i < kBatch; ++i)
            if (!std::isfinite(left[size_t(i)]) || (stereo && !std::isfinite(right[size_t(i)]))) return false;
        return true;
    }
};

TEST(LinearPlugs, NoLatencyAndImpulseAtFrameZero) {
    for (const char* name : kPlugNames) {
        SCOPED_TRACE(name);
        pAEPlug plug = makeSet(name, 44100.0f);
        EXPECT_EQ(plug->GetLatency(), 0);
        EXPECT_EQ(plug->CanProcessStereo(), !monoOnly(name));
        const int delay = std::string(name) == "delay" ? 4410 : 0;
        std::vector<float> audio = impulse(delay + kBatch);
        run(*plug, audio);
        int onset = -1;
        for (size_t i = 0; i < audio.size() && onset < 0; ++i)
            if (audio[i] != 0.0f) onset = int(i);
        EXPECT_EQ(onset, delay);
    }
}

// In-range extremes and values no range holds, set before and after the reset; then full
// scale noise with one non-finite or huge sample. The output is finite again one batch
// after the burst (the delay line carries the burst through, once).
TEST(LinearPlugs, ExtremeValuesAndBurstsStayContained) {
    const float kValues[] = {0.0f, 1.0f, NAN, INFINITY, -INFINITY, 1e30f, -1e30f};
    const float kBursts[] = {NAN, INFINITY, -INFINITY, 1e30f};
    for (const char* name : kPlugNames) {
        const bool isDelay = std::string(name) == "delay";
        for (float rate : kRates) {
            pAEPlug probe = CreatePlug(name, nullptr);
            for (int index = 0; index < probe->GetParamCount(); ++index) {
                float lo = 0.0f, hi = 1.0f;
                probe->GetParamRange(index, lo, hi);
                std::vector<float> values(std::begin(kValues), std::end(kValues));
                values[0] = lo;
                values[1] = hi;
                for (float value : values) {
                    for (float burst : kBursts) {
                        SCOPED_TRACE(std::string(name) + " rate " + std::to_string(rate) + " param " +
                                     std::to_string(index) + " = " + std::to_string(value) + " burst " +
                                     std::to_string(burst));
                        cStereoRun r{CreatePlug(name, nullptr), !monoOnly(name)};
                        r.plug->SetParam(0, 1000.0f);
                        r.plug->SetParam(index, value);
                        r.plug->ResetAudio(rate, kBatch, r.stereo);
                        r.plug->SetParam(index, value);
                        if (isDelay && index != 0) r.plug->SetParam(0, 1.0f);  // bring the burst back soon
                        int nonFinite = 0;
                        for (int b = 0; b < 40; ++b) {
                            r.left = noise(kBatch, uint32_t(b), 1.0f);
                            r.right = noise(kBatch, uint32_t(b + 1000), 1.0f);
                            if (b == 5) r.left[17] = r.right[30] = burst;
                            r.next();
                            if (!r.finite()) ++nonFinite;
                            if (!isDelay && b != 5) {
                                ASSERT_TRUE(r.finite()) << "batch " << b;
                            }
                        }
                        if (isDelay) {
                            EXPECT_LE(nonFinite, std::isfinite(burst) ? 0 : 3);
                        }
                    }
                }
            }
        }
    }
}

// Output of a second of silence, a minute of full-scale noise, a minute of silence: the
// noise stays finite (the limiter under its ceiling), and once the tails are over the
// silence comes out as exact zeros with the silent flag set.
class LinearPlugMinute : public testing::TestWithParam<const char*> {};

TEST_P(LinearPlugMinute, NoiseStaysBoundedAndSilenceEndsSilent) {
    const std::string name = GetParam();
    for (float rate : kRates) {
        SCOPED_TRACE(rate);
        cStereoRun r{makeSet(name, rate), !monoOnly(name)};
        const int second = int(rate) / kBatch;
        for (int b = 0; b < second; ++b) {
            std::fill(r.left.begin(), r.left.end(), 0.0f);
            std::fill(r.right.begin(), r.right.end(), 0.0f);
            ASSERT_TRUE(r.next()) << "fresh plug, batch " << b;
            ASSERT_TRUE(zeros(r.left.data(), kBatch) && zeros(r.right.data(), kBatch));
        }
        uint32_t state = 12345u;
        float peak = 0.0f;
        for (int b = 0; b < 60 * second; ++b) {
            for (int i = 0; i < kBatch; ++i) {
                state = state * 1664525u + 1013904223u;
                r.left[size_t(i)] = float(int32_t(state)) * (1.0f / 2147483648.0f);
                state = state * 1664525u + 1013904223u;
                r.right[size_t(i)] = float(int32_t(state)) * (1.0f / 2147483648.0f);
            }
            r.next();
            ASSERT_TRUE(r.finite()) << "noise batch " << b;
            for (int i = 0; i < kBatch; ++i) peak = std::max({peak, std::fabs(r.left[size_t(i)]), std::fabs(r.right[size_t(i)])});
        }
        if (name == "satLimit") {
            EXPECT_LE(peak, 0.5011872f);
        }
        for (int b = 0; b < 60 * second; ++b) {
            std::fill(r.left.begin(), r.left.end(), 0.0f);
            std::fill(r.right.begin(), r.right.end(), 0.0f);
            const bool silent = r.next();
            if (b < second) continue;  // tails
            ASSERT_TRUE(silent) << "silence batch " << b;
            ASSERT_TRUE(zeros(r.left.data(), kBatch) && zeros(r.right.data(), kBatch)) << "silence batch " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachPlug, LinearPlugMinute, testing::ValuesIn(kPlugNames));

} // namespace

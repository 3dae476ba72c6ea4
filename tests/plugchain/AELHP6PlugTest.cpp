// "lp6" and "hp6" plugs: the coefficient, the open ends, the measured response against
// the one-pole's transfer function, and the ringing tail.
#include "LinearPlugKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace LinKit;

TEST(LHP6Plug, CoefficientAtOneKilohertz) {
    pAEPlug plug = CreatePlug("lp6", nullptr);
    plug->SetParam(0, 1000.0f);
    plug->ResetAudio(44100.0f, kBatch, false);  // the coefficient starts at the target
    std::vector<float> audio = impulse(kBatch);
    batch(*plug, audio.data(), audio.data());
    EXPECT_NEAR(audio[0], 0.1327915f, 1e-6f);
    EXPECT_NEAR(audio[1], 0.1327915f * (1.0f - 0.1327915f), 1e-6f);
}

// Once the coefficient has glided to the open end the plug switches itself off, and a
// frequency away from the end brings it back.
TEST(LHP6Plug, BitIdenticalOnceFullyOpen) {
    const struct { const char* name; float open, closed; } kCases[] = {{"lp6", 20000.0f, 1000.0f}, {"hp6", 20.0f, 1000.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        pAEPlug plug = make(c.name);
        plug->SetParam(0, c.open);
        std::vector<float> audio = noise(200 * kBatch, 5);
        const std::vector<float> in = audio;
        run(*plug, audio);
        const size_t tail = 100 * kBatch;
        EXPECT_TRUE(std::equal(audio.begin() + tail, audio.end(), in.begin() + tail));
        EXPECT_FALSE(std::equal(audio.begin(), audio.begin() + kBatch, in.begin()));

        plug->SetParam(0, c.closed);
        audio = in;
        run(*plug, audio);
        EXPECT_FALSE(std::equal(audio.begin() + tail, audio.end(), in.begin() + tail));
    }
}

// The gain at f/4, f and 4f against k / (1 - (1 - k) z^-1) with the coefficient k.
TEST(LHP6Plug, ResponseMatchesTheOnePole) {
    for (const char* name : {"lp6", "hp6"}) {
        for (double rate : {44100.0, 48000.0, 96000.0}) {
            const double k = 1.0 - std::exp(-2.0 * std::numbers::pi * 1000.0 / rate);
            for (double frequency : {250.0, 1000.0, 4000.0}) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(rate) + " " + std::to_string(frequency));
                pAEPlug plug = CreatePlug(name, nullptr);
                plug->SetParam(0, 1000.0f);
                plug->ResetAudio(float(rate), kBatch, false);
                plug->ResetAudio(float(rate), kBatch, false);  // start on this rate's coefficient
                const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
                std::complex<double> h = k / (1.0 - (1.0 - k) * z1);
                if (name[0] == 'h') h = 1.0 - h;
                EXPECT_NEAR(sineGainDb(*plug, frequency, rate), decibels(std::abs(h)), 0.1);
            }
        }
    }
}

// After loud audio a silent input still gets the decaying tail, reported as sound; once the
// state has decayed the plug leaves silence alone.
TEST(LHP6Plug, TailRingsOutThenStaysSilent) {
    for (const char* name : {"lp6", "hp6"}) {
        SCOPED_TRACE(name);
        pAEPlug plug = make(name);
        plug->SetParam(0, 100.0f);
        std::vector<float> audio = noise(20 * kBatch, 9);
        audio.resize(size_t(2 * 44100), 0.0f);
        const std::vector<bool> flags = run(*plug, audio);
        EXPECT_FALSE(flags[20]);
        EXPECT_NE(audio[20 * kBatch], 0.0f);
        EXPECT_TRUE(flags.back());
        size_t firstSilent = 20;
        while (!flags[firstSilent]) ++firstSilent;
        for (size_t b = firstSilent; b < flags.size(); ++b) ASSERT_TRUE(flags[b]) << b;
        EXPECT_TRUE(zeros(audio.data() + firstSilent * kBatch, int(audio.size() - firstSilent * kBatch)));
    }
}

// A stereo chain runs a twin per channel. With audio on the left only, the left instance
// rings out and reports sound while the right one keeps reporting silence.
TEST(LHP6Plug, TwinsKeepTheirOwnState) {
    for (const char* name : {"lp6", "hp6"}) {
        SCOPED_TRACE(name);
        pAEPlug left = CreatePlug(name, nullptr), right = CreatePlug(name, nullptr);
        for (const pAEPlug& plug : {left, right}) {
            plug->SetParam(0, 200.0f);
            plug->ResetAudio(48000.0f, kBatch, true);
        }
        std::vector<float> l = noise(10 * kBatch, 4), r(l.size(), 0.0f);
        run(*left, l);
        EXPECT_TRUE(std::ranges::all_of(run(*right, r), [](bool iSilent) { return iSilent; }));
        std::vector<float> tailLeft(kBatch, 0.0f), tailRight(kBatch, 0.0f);
        EXPECT_FALSE(batch(*left, tailLeft.data(), tailLeft.data()));
        EXPECT_TRUE(batch(*right, tailRight.data(), tailRight.data()));
        EXPECT_FALSE(zeros(tailLeft.data(), kBatch));
        EXPECT_TRUE(zeros(tailRight.data(), kBatch));
    }
}

// The twins' shared pass gives, sample for sample and flag for flag, what two separate
// instances give: through frequency changes, the fully open end, bypass, and silence on
// either side, on both or in the tail.
TEST(LHP6Plug, SharedTwinPassMatchesSeparateInstances) {
    enum eInput { kSound, kQuiet };
    const struct {
        float freq;
        eInput left, right;
        bool bypass;
    } kBatches[] = {{300.0f, kSound, kSound, false}, {300.0f, kSound, kQuiet, false}, {5000.0f, kQuiet, kSound, false},
                    {5000.0f, kQuiet, kQuiet, false}, {5000.0f, kSound, kSound, true}, {40.0f, kSound, kSound, false},
                    {20000.0f, kSound, kSound, false}, {20.0f, kSound, kSound, false}, {900.0f, kSound, kQuiet, false},
                    {900.0f, kQuiet, kQuiet, false}, {900.0f, kQuiet, kQuiet, false}};
    for (const char* name : {"lp6", "hp6"}) {
        SCOPED_TRACE(name);
        pAEPlug shared = CreatePlug(name, nullptr), sharedTwin = CreatePlug(name, nullptr);
        pAEPlug left = CreatePlug(name, nullptr), right = CreatePlug(name, nullptr);
        for (const pAEPlug& plug : {shared, sharedTwin, left, right}) plug->ResetAudio(48000.0f, kBatch, true);
        uint32_t seed = 10;
        for (int repeat = 0; repeat < 3; ++repeat)
            for (const auto& b : kBatches) {
                SCOPED_TRACE(b.freq);
                for (const pAEPlug& plug : {shared, sharedTwin, left, right}) plug->SetParam(0, b.freq);
                std::vector<float> l = b.left == kSound ? noise(kBatch, ++seed) : std::vector<float>(kBatch, 0.0f);
                std::vector<float> r = b.right == kSound ? noise(kBatch, ++seed) : std::vector<float>(kBatch, 0.0f);
                std::vector<float> l2 = l, r2 = r;
                bool leftSilent = b.left == kQuiet, rightSilent = b.right == kQuiet;
                bool leftSilent2 = leftSilent, rightSilent2 = rightSilent;
                {
                    cFailOnAllocation guard;
                    ASSERT_TRUE(shared->ProcessWithTwin(*sharedTwin, kBatch, b.bypass, leftSilent, rightSilent, l.data(),
                                                        r.data()));
                }
                left->Process(kBatch, b.bypass, leftSilent2, l2.data(), l2.data());
                right->Process(kBatch, b.bypass, rightSilent2, r2.data(), r2.data());
                EXPECT_EQ(leftSilent, leftSilent2);
                EXPECT_EQ(rightSilent, rightSilent2);
                EXPECT_EQ(0, std::memcmp(l.data(), l2.data(), sizeof(float) * kBatch));
                EXPECT_EQ(0, std::memcmp(r.data(), r2.data(), sizeof(float) * kBatch));
            }
    }
    // Another plug as the twin: nothing happens and the caller runs the two itself.
    pAEPlug plug = CreatePlug("lp6", nullptr), other = CreatePlug("hp6", nullptr);
    std::vector<float> l(kBatch, 0.5f), r(kBatch, 0.5f);
    bool leftSilent = false, rightSilent = false;
    EXPECT_FALSE(plug->ProcessWithTwin(*other, kBatch, false, leftSilent, rightSilent, l.data(), r.data()));
    EXPECT_EQ(l, std::vector<float>(kBatch, 0.5f));
}

} // namespace

// "delay" plug: ring sizes, onsets and rounding, limits, recording while bypassed, the
// glide in whole frames and the silent tail.
#include "AEDelayPlug.h"
#include "LinearPlugKit.h"

#include <gtest/gtest.h>

namespace {

using namespace LinKit;

struct cDelaySettings {
    float time = 100.0f, maxTime = 500.0f, roundTo = 0.0f;
};

// Parameters first, then the reset, so that the delay starts at its target.
pAEPlug makeDelay(const cDelaySettings& iSettings, float iRate, bool iStereo) {
    pAEPlug plug = CreatePlug("delay", nullptr);
    plug->SetParam(plug->FindParam("time"), iSettings.time);
    plug->SetParam(plug->FindParam("maxTime"), iSettings.maxTime);
    plug->SetParam(plug->FindParam("roundTo"), iSettings.roundTo);
    plug->ResetAudio(iRate, kBatch, iStereo);
    return plug;
}

// Frame of the first non-zero output for an impulse at frame 0, in every channel used.
int onsetOf(iAEPlug& ioPlug, bool iStereo, int iFrames) {
    std::vector<float> left = impulse(iFrames), right = impulse(iFrames);
    run(ioPlug, left, iStereo ? &right : nullptr);
    int onset = -1;
    for (int i = 0; i < iFrames && onset < 0; ++i)
        if (left[size_t(i)] != 0.0f) onset = i;
    if (iStereo) {
        for (int i = 0; i < iFrames; ++i)
            if (right[size_t(i)] != 0.0f) {
                EXPECT_EQ(i, onset) << "right channel";
                break;
            }
    }
    return onset;
}

TEST(DelayPlug, DefaultRingSizes) {
    const struct { bool stereo; int lineLength, ringSize; } kCases[] = {{false, 22114, 32768}, {true, 44228, 65536}};
    for (const auto& c : kCases) {
        pAEPlug plug = make("delay", 44100.0f, c.stereo);
        const AEDelayPlug::cAEDelay* line = AEDelayPlug::FindLine(*plug);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->lineLength(), c.lineLength);
        EXPECT_EQ(line->ringSize(), c.ringSize);
    }
    EXPECT_EQ(AEDelayPlug::FindLine(*make("lp12")), nullptr);
}

TEST(DelayPlug, ImpulseOnsetFollowsRateTimeAndRounding) {
    const struct {
        const char* what;
        float rate;
        cDelaySettings settings;
        int onset;
    } kCases[] = {
        {"default at 44.1k", 44100.0f, {}, 4410},
        {"default at 48k", 48000.0f, {}, 4800},
        {"default at 96k", 96000.0f, {}, 9600},
        {"10 ms in steps of 64", 44100.0f, {10.0f, 500.0f, 64.0f}, 448},
        {"2 s counts units of 64", 44100.0f, {2000.0f, 10000.0f, 64.0f}, 128},
        {"time above the maximum", 44100.0f, {600.0f, 500.0f, 0.0f}, 22050},
        // The rounded 100 ms (4416 frames) is longer than the 128-frame maximum.
        {"rounded time limited to the maximum", 44100.0f, {100.0f, 2000.0f, 64.0f}, 128},
        {"round step 1", 48000.0f, {1.0f, 500.0f, 1.0f}, 48},
    };
    for (const auto& c : kCases) {
        for (bool stereo : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (stereo ? " stereo" : " mono"));
            pAEPlug plug = makeDelay(c.settings, c.rate, stereo);
            EXPECT_EQ(onsetOf(*plug, stereo, c.onset + 4 * kBatch), c.onset);
        }
    }
}

// Before the impulse comes out the cleared line plays zeros and reports sound; after it,
// the plug writes zeros once, reports silence and stays silent.
TEST(DelayPlug, TailEndsInSilenceOnceTheLineIsQuiet) {
    const struct { cDelaySettings settings; int delay; } kCases[] = {{{}, 4410}, {{100.0f, 2000.0f, 64.0f}, 128}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.delay);
        pAEPlug plug = makeDelay(c.settings, 44100.0f, false);
        std::vector<float> audio = impulse(c.delay + 20 * kBatch);
        const std::vector<bool> flags = run(*plug, audio);
        const size_t quietFrom = size_t(c.delay + kBatch + kBatch - 1) / kBatch;  // quiet count >= 64 + delay
        for (size_t b = 0; b < flags.size(); ++b) EXPECT_EQ(flags[b], b >= quietFrom) << "batch " << b;
        EXPECT_EQ(audio[size_t(c.delay)], 1.0f);
        audio[size_t(c.delay)] = 0.0f;
        EXPECT_TRUE(zeros(audio.data(), int(audio.size())));
    }
}

TEST(DelayPlug, TimeZeroPassesAudioUnchanged) {
    pAEPlug plug = makeDelay({0.0f, 500.0f, 0.0f}, 44100.0f, true);
    std::vector<float> left = noise(10 * kBatch, 1), right = noise(10 * kBatch, 2);
    const std::vector<float> inLeft = left, inRight = right;
    run(*plug, left, &right);
    EXPECT_EQ(left, inLeft);
    EXPECT_EQ(right, inRight);
}

// A call longer than the reset's block size wraps inside the ring, never past it.
TEST(DelayPlug, CallLongerThanTheRingStaysInside) {
    for (bool stereo : {false, true}) {
        pAEPlug plug = makeDelay({0.0f, 0.0f, 0.0f}, 44100.0f, stereo);  // a ring of one block
        std::vector<float> left = noise(1024, 1), right = noise(1024, 2);
        const std::vector<float> in = left;
        for (bool silent : {false, true, false}) {
            plug->Process(1024, false, silent, left.data(), stereo ? right.data() : left.data());
        }
        EXPECT_EQ(left, in);
    }
}

TEST(DelayPlug, LineRecordsWhileBypassed) {
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo);
        pAEPlug plug = makeDelay({10.0f, 500.0f, 0.0f}, 44100.0f, stereo);  // 441 frames
        std::vector<float> left = noise(100 * kBatch, 3), right = noise(100 * kBatch, 4);
        const std::vector<float> inLeft = left, inRight = right;
        for (size_t b = 0; b < 100; ++b) {
            float* l = left.data() + b * kBatch;
            batch(*plug, l, stereo ? right.data() + b * kBatch : l, b < 50);
        }
        for (size_t i = 0; i < 50 * kBatch; ++i) ASSERT_EQ(left[i], inLeft[i]) << "bypassed frame " << i;
        for (size_t i = 50 * kBatch; i < left.size(); ++i) {
            ASSERT_EQ(left[i], inLeft[i - 441]) << i;
            if (stereo) {
                ASSERT_EQ(right[i], inRight[i - 441]) << i;
            }
        }
    }
}

// Distinct whole-number samples show which input frame each output frame read.
TEST(DelayPlug, GlideMovesTheReadPositionByWholeFrames) {
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo);
        pAEPlug plug = makeDelay({}, 44100.0f, stereo);
        const int frames = 600 * kBatch;
        std::vector<float> left(frames), right(frames);
        for (int i = 0; i < frames; ++i) left[size_t(i)] = right[size_t(i)] = float(i + 1);
        const std::vector<float> in = left;
        const size_t changeAt = 100 * kBatch;
        for (size_t b = 0; b < size_t(frames / kBatch); ++b) {
            if (b * kBatch == changeAt) plug->SetParam(0, 200.0f);
            float* l = left.data() + b * kBatch;
            batch(*plug, l, stereo ? right.data() + b * kBatch : l);
        }
        int previous = 4410, changes = 0;
        for (size_t i = 4410; i < size_t(frames); ++i) {
            const int delay = int(i) + 1 - int(left[i]);
            ASSERT_EQ(float(int(left[i])), left[i]) << "no interpolation at " << i;
            if (stereo) {
                ASSERT_EQ(right[i], left[i]) << i;
            }
            if (i < changeAt) {
                ASSERT_EQ(delay, 4410) << i;
            }
            ASSERT_GE(delay, previous) << i;
            changes += delay != previous;
            previous = delay;
        }
        EXPECT_EQ(previous, 8820);
        EXPECT_GT(changes, 2 * kBatch) << "the glide spans several calls";
    }
}

// A new maximum or rounding step starts the line afresh: whatever the ring held before is
// silence, and the output is zeros until the new input has come through the delay.
TEST(DelayPlug, NewMaximumOrStepPlaysSilenceUntilTheLineRefills) {
    const struct {
        const char* what;
        int index;
        float value;
    } kChanges[] = {{"maximum", 1, 400.0f}, {"rounding step", 2, 64.0f}, {"maximum back", 1, 500.0f}};
    const int delay = 4416;  // a multiple of 64 frames: the same before and after each change, no glide
    for (bool stereo : {false, true}) {
        pAEPlug plug = makeDelay({100.136f, 500.0f, 0.0f}, 44100.0f, stereo);
        for (const auto& c : kChanges) {
            SCOPED_TRACE(std::string(c.what) + (stereo ? " stereo" : " mono"));
            std::vector<float> left = noise(kBatch * 400, 5), right = noise(kBatch * 400, 6);
            run(*plug, left, stereo ? &right : nullptr);  // the ring is full of noise
            plug->SetParam(c.index, c.value);
            const int frames = kBatch * 100;
            std::vector<float> ones(size_t(frames), 1.0f), twos(size_t(frames), 2.0f);
            run(*plug, ones, stereo ? &twos : nullptr);
            for (int i = 0; i < frames; ++i) {
                const float expected = i < delay ? 0.0f : 1.0f;
                ASSERT_EQ(ones[size_t(i)], expected) << i;
                if (stereo) {
                    ASSERT_EQ(twos[size_t(i)], 2.0f * expected) << i;
                }
            }
        }
    }
}

// The line is sized in ResetAudio for the whole parameter range; later changes of the
// maximum or the rounding step only choose and clear the span in use.
TEST(DelayPlug, ParameterChangesAfterResetDoNotAllocate) {
    for (float rate : {8000.0f, 44100.0f, 192000.0f}) {
        for (bool stereo : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (stereo ? " stereo" : " mono"));
            pAEPlug plug = make("delay", rate, stereo);
            const int capacity = AEDelayPlug::FindLine(*plug)->capacity();
            std::vector<float> left = noise(kBatch, 1), right = noise(kBatch, 2);
            const struct { int index; float value; } kChanges[] = {
                {1, 10000.0f}, {0, 10000.0f}, {2, 64.0f}, {2, 10000.0f}, {2, 1.0f}, {1, 0.0f}, {2, 0.0f}, {1, 10000.0f}};
            for (const auto& change : kChanges) {
                {
                    cFailOnAllocation guard;
                    plug->SetParam(change.index, change.value);
                }
                batch(*plug, left.data(), stereo ? right.data() : left.data());
                EXPECT_EQ(AEDelayPlug::FindLine(*plug)->capacity(), capacity);
            }
        }
    }
}

} // namespace

/*
 * Checks the batch buffer through its public fields: what a fresh one holds, how its channel
 * storage grows, is cleared, aligned and moved, and how add and multiplyConst change it. Samples
 * are stored raw with one gain beside them, so the level heard is sample times gain, and add must
 * settle two gains as well as two sets of samples. Most operands come from filled, whose values
 * differ by channel and frame, so a mixed-up channel or frame gives a wrong number.
 */
#include "BlockBuffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

using Block::cAudioBatchBuffer;
using Block::kBatchFrames;

namespace {

// Channel c, frame i holds iFirstValue + c + 0.001 * i, so filled(2, g, 10) has 11.021 in channel
// 1 at frame 21. setNumChannels must run before the writes, since a new buffer has no storage. The
// gain is stored without scaling the samples.
cAudioBatchBuffer filled(int32_t iChannels, float iGain, float iFirstValue) {
    cAudioBatchBuffer buffer;
    buffer.setNumChannels(iChannels);
    for (int32_t c = 0; c < iChannels; ++c)
        for (int32_t i = 0; i < kBatchFrames; ++i) buffer.fChannels[c][i] = iFirstValue + static_cast<float>(c) + 0.001f * i;
    buffer.fGain = iGain;
    return buffer;
}

} // namespace

TEST(AudioBatchBuffer, NewBufferIsEmptyAndSilent) {
    const cAudioBatchBuffer buffer;
    EXPECT_EQ(buffer.fStorage, nullptr);
    EXPECT_EQ(buffer.fNumChannels, 0);
    EXPECT_EQ(buffer.fCapacity, 0);
    EXPECT_EQ(buffer.fGain, 0.0f);
    EXPECT_EQ(buffer.fBatchTime, -1);
}

TEST(AudioBatchBuffer, AddFollowsTheGainRules) {
    // other channels, other gain, this channels, this gain; expected per sample of channel c:
    // (other x otherFactor) + (this x thisFactor), with this's channels from n on scaled by thisRest.
    const struct {
        const char* name;
        int32_t otherChannels;
        float otherGain;
        int32_t thisChannels;
        float thisGain;
        float expectedGain;
        float otherFactor, thisFactor, thisRest;
        bool restCleared;
    } kCases[] = {
        {"silent other leaves this untouched", 2, 0.0f, 2, 0.7f, 0.7f, 0.0f, 1.0f, 1.0f, false},
        {"into a silent buffer: copied, gain taken", 1, 0.5f, 2, 0.0f, 0.5f, 1.0f, 0.0f, 0.0f, true},
        {"equal gains: raw sum", 2, 0.25f, 2, 0.25f, 0.25f, 1.0f, 1.0f, 1.0f, false},
        {"different gains: applied, gain 1", 1, 0.5f, 2, 2.0f, 1.0f, 0.5f, 2.0f, 2.0f, false},
    };
    // In the last row, channel 0 at frame 0 becomes 10 * 0.5 + 100 * 2 = 205 at gain 1. Channel 1,
    // which the other lacks, becomes 101 * 2 = 202: it must be scaled too, because the gain it
    // shares drops from 2 to 1.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const cAudioBatchBuffer other = filled(c.otherChannels, c.otherGain, 10.0f);
        cAudioBatchBuffer self = filled(c.thisChannels, c.thisGain, 100.0f);
        const cAudioBatchBuffer before = filled(c.thisChannels, c.thisGain, 100.0f);
        self.add(other);
        EXPECT_EQ(self.fGain, c.expectedGain);
        EXPECT_EQ(self.fNumChannels, c.thisChannels);
        // Channels from n on have no partner in the other buffer. When this buffer was silent
        // their old samples must be zeroed, or the gain of 0.5 it takes over would make them
        // audible.
        const int32_t n = std::min(c.otherChannels, c.thisChannels);
        for (int32_t ch = 0; ch < c.thisChannels; ++ch) {
            // With 64 frames the step of 21 lands on 0, 21, 42 and 63, both ends included.
            for (int32_t i = 0; i < kBatchFrames; i += 21) {
                float expected;
                if (ch < n)
                    expected = other.fChannels[ch][i] * c.otherFactor + before.fChannels[ch][i] * c.thisFactor;
                else
                    expected = c.restCleared ? 0.0f : before.fChannels[ch][i] * c.thisRest;
                EXPECT_FLOAT_EQ(self.fChannels[ch][i], expected) << "channel " << ch << " sample " << i;
            }
        }
    }
}

TEST(AudioBatchBuffer, ExtraChannelsOfTheOtherAreIgnored) {
    const cAudioBatchBuffer other = filled(3, 1.0f, 5.0f);
    cAudioBatchBuffer self = filled(1, 1.0f, 1.0f);
    self.add(other);
    EXPECT_EQ(self.fNumChannels, 1);
    EXPECT_FLOAT_EQ(self.fChannels[0][0], 6.0f);
}

TEST(AudioBatchBuffer, CapacityGrowsAndNeverShrinks) {
    cAudioBatchBuffer buffer;
    buffer.setNumChannels(2);
    // Capacity counts channels. An unchanged pointer after the shrink shows that the allocation is
    // reused, and the 9 written below shows that reused channels are cleared.
    void* const first = buffer.fStorage;
    buffer.fChannels[0][3] = 9.0f;
    buffer.setNumChannels(1);
    EXPECT_EQ(buffer.fStorage, first);
    EXPECT_EQ(buffer.fCapacity, 2);
    EXPECT_EQ(buffer.fNumChannels, 1);
    EXPECT_EQ(buffer.fChannels[0][3], 0.0f);  // cleared
    buffer.setNumChannels(3);
    EXPECT_EQ(buffer.fCapacity, 3);
    EXPECT_EQ(buffer.fNumChannels, 3);
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t i = 0; i < kBatchFrames; ++i) ASSERT_EQ(buffer.fChannels[c][i], 0.0f);
    buffer.setNumChannels(0);
    EXPECT_EQ(buffer.fCapacity, 3);
    EXPECT_EQ(buffer.fNumChannels, 0);
}

TEST(AudioBatchBuffer, EveryChannelStartsOnA16ByteBoundary) {
    for (int32_t channels : {1, 2, 3, 5, 32}) {
        SCOPED_TRACE(channels);
        cAudioBatchBuffer buffer;
        buffer.setNumChannels(channels);
        for (int32_t c = 0; c < channels; ++c) EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.fChannels[c]) % 16, 0u);
    }
}

TEST(AudioBatchBuffer, MultiplyConstScalesSamplesAndLeavesTheGain) {
    cAudioBatchBuffer buffer = filled(2, 0.5f, 2.0f);
    buffer.multiplyConst(3.0f);
    EXPECT_EQ(buffer.fGain, 0.5f);
    EXPECT_FLOAT_EQ(buffer.fChannels[0][0], 6.0f);
    EXPECT_FLOAT_EQ(buffer.fChannels[1][0], 9.0f);
}

TEST(AudioBatchBuffer, MoveHandsTheStorageOver) {
    cAudioBatchBuffer source = filled(2, 1.0f, 1.0f);
    void* const storage = source.fStorage;
    cAudioBatchBuffer moved(std::move(source));
    // The same pointer proves the samples were not copied. The source has to give it up, or both
    // destructors would release one block.
    EXPECT_EQ(moved.fStorage, storage);
    EXPECT_EQ(moved.fNumChannels, 2);
    EXPECT_EQ(source.fStorage, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.fCapacity, 0);
}

/*
 * Checks delay lines that work as a ring: step stores a value and returns the one stored a full
 * length earlier. Prepare sets the capacity and SetLength the part in use, so Prepare has to come
 * first. The constructing variant is used through element, current and advance instead, and its
 * elements own storage that must survive a change of length.
 */
#include "FixedDelayLineBase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(FixedDelayLineBase, PrepareAndSetLengthClamp) {
    // Capacity is raised to at least 1, and length is kept between 1 and the capacity: -3 with 5
    // gives 1 and 1, 512 with 1000 gives 512.
    const struct {
        int capacity;
        int length;
        int expectedCapacity;
        int expectedLength;
    } kCases[] = {
        {0, 1, 1, 1}, {-3, 5, 1, 1}, {512, 0, 512, 1}, {512, -5, 512, 1}, {512, 1000, 512, 512}, {512, 7, 512, 7},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " / " << c.length);
        cFixedDelayLineBase<float> line;
        line.Prepare(c.capacity);
        line.SetLength(c.length);
        EXPECT_EQ(line.getCapacity(), c.expectedCapacity);
        EXPECT_EQ(line.getLength(), c.expectedLength);
    }
}

TEST(FixedDelayLineBase, DelaysByItsLength) {
    cFixedDelayLineBase<float> line;
    line.Prepare(8);
    line.SetLength(3);
    std::vector<float> out;
    // With length 3 the first three steps return the cleared ring, and the fourth returns the 1.0
    // put in first.
    for (float in : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) out.push_back(line.step(in));
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f, 2.0f}));
    // A new length restarts the ring, cleared.
    line.SetLength(2);
    // The values 3.0 to 5.0 still in the ring are discarded, so 9.0 comes out two steps later.
    EXPECT_EQ(line.step(9.0f), 0.0f);
    EXPECT_EQ(line.step(8.0f), 0.0f);
    EXPECT_EQ(line.step(7.0f), 9.0f);
}

TEST(FixedDelayLineBase, EventsAndIntegersStepToo) {
    cFixedDelayLineBase<PlugWrap::cMidiEvent> events;
    events.Prepare(4);
    events.SetLength(1);
    PlugWrap::cMidiEvent note;
    note.fStatus = 0x90;
    EXPECT_EQ(events.step(note).fStatus, 0);
    EXPECT_EQ(events.step(note).fStatus, 0x90);
    cFixedDelayLineBase<int32_t> numbers;
    numbers.Prepare(2);
    numbers.SetLength(2);
    numbers.step(5);
    numbers.step(6);
    EXPECT_EQ(numbers.step(7), 5);
}

TEST(FixedDelayLineBase, UnpreparedLineStepsSafely) {
    cFixedDelayLineBase<float> line;
    line.SetLength(10);  // before Prepare: lost
    EXPECT_EQ(line.getLength(), 0);
    EXPECT_EQ(line.current(), nullptr);
    // With no elements each step answers zero and stores nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(line.step(1.0f), 0.0f);
    line.Reset();
    line.advance();
    line.Prepare(4);
    // Prepare starts at length 1; the earlier 10 was not remembered and clamped to 4.
    EXPECT_EQ(line.getLength(), 1);
    EXPECT_EQ(line.step(2.0f), 0.0f);
    EXPECT_EQ(line.step(3.0f), 2.0f);
}

TEST(FixedDelayLineBase, BatchBufferLineKeepsItsElementsAndFreesThemWhenPreparedAgain) {
    cConstructingFixedDelayLine<Block::cAudioBatchBuffer> line;
    line.Prepare(3);
    line.SetLength(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(line.element(i).fStorage, nullptr);
        EXPECT_EQ(line.element(i).fBatchTime, -1);
        line.element(i).setNumChannels(2);
        line.element(i).fChannels[1][0] = static_cast<float>(i + 1);
    }
    line.SetLength(2);  // keeps storage and content
    EXPECT_EQ(line.element(1).fChannels[1][0], 2.0f);
    EXPECT_EQ(line.current(), &line.element(0));
    // Two steps forward in a ring of length 2 come back to element 0; the third element is not
    // visited.
    line.advance();
    line.advance();
    EXPECT_EQ(line.current(), &line.element(0));
    // Preparing again destroys the elements (the leak checker sees their storage freed).
    line.Prepare(2);
    EXPECT_EQ(line.getCapacity(), 2);
    EXPECT_EQ(line.element(0).fStorage, nullptr);
    line.element(0).setNumChannels(1);
}

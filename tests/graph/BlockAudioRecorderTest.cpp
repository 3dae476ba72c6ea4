/*
 * Tests two recording blocks and the 24-bit WAV images made from what they hold: a ring that
 * records, plays back and keeps peak histories, and a recorder that stores one take. The rigs
 * build a block, prepare it at a sample rate and run it in batches of 64 frames. Tests steer it
 * through named objects such as Rec/Recording and read the results from such objects or from the
 * block. Images come from the store's scratch pad, which hands out one at a time, so an image has
 * to be freed before the next can be made.
 */
#include "AudioScratchPad.h"
#include "BlockAudioRecorder.h"
#include "PemAudioFiles.h"
#include "TestFolders.h"
#include "UtilityBlockRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace MarzelTest;

namespace {

using tRingBlock = Block::cAudioRecorderAndPlaybackBlock;

// Builds and prepares the block in the constructor, so a test can run batches straight away.
// Calling prepare again, as the size test does with rate 0, sizes the ring anew.
struct cRingRig : cBlockRig {
    explicit cRingRig(const std::string& iArgs, float iRate = 44100.0f) {
        build("cAudioRecorderAndPlayback", iArgs, "Rec/");
        prepare(iRate);
    }
    // The cast is unchecked and relies on the block name given to build above.
    tRingBlock& ring() { return static_cast<tRingBlock&>(*fBlock); }
};

struct cRecorderRig : cBlockRig {
    explicit cRecorderRig(float iRate = 44100.0f, const char* iArgs = "") {
        build("cAudioRecorder", iArgs, "Rec/");
        prepare(iRate);
    }
    Block::cAudioRecorderBlock& recorder() { return static_cast<Block::cAudioRecorderBlock&>(*fBlock); }
};

// The 24-bit little-endian integer at iBytes.
int32_t read24(const unsigned char* iBytes) {
    // Bit 23 is the sign. Bytes FF FF FF give 0xFFFFFF - 0x1000000 = -1, and 00 00 80 gives
    // -8388608.
    int32_t v = iBytes[0] | iBytes[1] << 8 | iBytes[2] << 16;
    return v >= 0x800000 ? v - 0x1000000 : v;
}

uint32_t read32(const unsigned char* iBytes) {
    uint32_t v;
    // memcpy works at any alignment. It takes the bytes in host order, which fits the
    // little-endian WAV fields on a little-endian machine.
    std::memcpy(&v, iBytes, 4);
    return v;
}

// Lets the WAV reader work on an image in memory. It keeps a bare pointer and owns nothing, so the
// image may go back to the pad only when reading is over.
class cMemoryReader : public PemAudioFiles::ByteReader {
public:
    cMemoryReader(const unsigned char* iData, size_t iSize) : fData(iData), fSize(iSize) {}
    void readBytes(int iPosition, int iCount, uint8_t* oBuffer) override {
        // Bytes beyond the end are skipped and oBuffer keeps what it held there. A negative
        // position becomes a huge size_t in the cast and is skipped too.
        for (int i = 0; i < iCount; ++i)
            if (static_cast<size_t>(iPosition + i) < fSize) oBuffer[i] = fData[iPosition + i];
    }
    int64_t getSize() override { return static_cast<int64_t>(fSize); }

private:
    const unsigned char* fData;
    size_t fSize;
};

// Returns standard output alone, so a caller that needs the error stream adds 2>&1. The exit
// status is dropped: a command that fails silently and a pipe that does not open both give an
// empty string.
std::string runCommand(const std::string& iCommand) {
    std::string output;
    FILE* pipe = ::popen(iCommand.c_str(), "r");
    if (pipe == nullptr) return output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
    ::pclose(pipe);
    return output;
}

} // namespace

TEST(AudioRecorderAndPlayback, RingSizeAndArgumentChecks) {
    {
        cRingRig rig("size,1000");
        // 1000 ms at 44.1 kHz are 44100 frames or 689.06 batches, rounded up to 690. The ring then
        // holds 690 * 64 = 44160 frames, more than was asked for.
        EXPECT_EQ(rig.ring().getRingBatches(), 690);
        EXPECT_EQ(rig.ring().getRingFrames(), 44160);
        EXPECT_EQ(rig.ring().getSampleSize(), 44160);
        const auto drivers = rig.fDriveManager->getDriverMap();
        ASSERT_EQ(drivers.size(), 1u);
        EXPECT_EQ(drivers[0].first, 80001);
    }
    // The lower size limit lies between 2 and 3, the upper one between 60000 and 1e12. A zero
    // among a view's values is refused, while a view cut short or a stray word at the end is not.
    const struct {
        const char* args;
        bool accepted;
    } kCases[] = {
        {"", false},
        {"size,0", false},
        {"size,2", false},
        {"size,3", true},
        {"size,abc", false},
        {"size,nan", false},
        {"size,-5", false},
        {"size,1e12", false},
        {"size,60000", true},
        {"size", false},  // a key without its value ends the scan
        {"size,100,audiovizconf,0,100", false},
        {"size,100,audiomarkerconf,10,0", false},
        {"size,100,audiovizconf,10", true},  // the view's values are missing: the scan ends
        {"size,100,audiovizconf,10,100,delay,-20,junk", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig rig;
        if (c.accepted) {
            EXPECT_NO_THROW(rig.make("cAudioRecorderAndPlayback", c.args));
            continue;
        }
        try {
            rig.make("cAudioRecorderAndPlayback", c.args);
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            // The text is the same when a view's values are at fault and the size is good.
            EXPECT_STREQ(e.what(), "cAudioRecorderAndPlayback: bad size");
        }
    }
    // A ring of 3 ms still gives two batches; a prepare at rate 0 as well.
    cRingRig small("size,3");
    // 3 ms are 132.3 frames, a little over two batches, so the ring gets 3. At rate 0 the time
    // gives no frames at all and the ring still has 2.
    EXPECT_EQ(small.ring().getRingBatches(), 3);
    small.prepare(0.0f);
    EXPECT_EQ(small.ring().getRingBatches(), 2);
}

TEST(AudioRecorderAndPlayback, RecordDecision) {
    const struct {
        // In mode 0 the sound decides, or the host's play state when sync is 1. Mode 1 follows
        // manualActive, for which 0.5 is not enough, and ignores sound and host. Mode 2 does not
        // record even with manualActive at 1 and sound present.
        float manualMode, manualActive, sync, hostPlays;
        bool sound;
        bool records;
    } kCases[] = {
        {0, 0, 0, 0, true, true},   {0, 0, 0, 0, false, false}, {0, 0, 1, 1, false, true}, {0, 0, 1, 1, true, true},
        {0, 0, 1, 0, true, false},  {1, 1, 0, 0, false, true},  {1, 0.5f, 0, 0, true, false}, {1, 0, 1, 1, true, false},
        {2, 1, 0, 0, true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.manualMode << " " << c.manualActive << " " << c.sync << " " << c.hostPlays
                                        << " " << c.sound);
        cRingRig rig("size,100");
        rig.set("Rec/ManualRecMode", c.manualMode);
        rig.set("Rec/ManualRecActive", c.manualActive);
        rig.set("Rec/SyncRecToHostPlay", c.sync);
        rig.set("HostIsPlaying", c.hostPlays);
        rig.fSource->setConstant(0.25f, -0.5f);
        rig.fSource->setGain(c.sound ? 1.0f : 0.0f, 0);
        rig.run(3);
        EXPECT_EQ(rig.ring().isRecording(), c.records);
        // Three batches of 64 frames, or no movement at all.
        EXPECT_EQ(rig.ring().getWritePosition(), c.records ? 192 : 0);
        // Recording silences the output; otherwise the input passes.
        EXPECT_EQ(rig.heard(1000, 1, 5), c.records || !c.sound ? 0.0f : -0.5f);
    }
}

TEST(AudioRecorderAndPlayback, PlaysWithFadesThenStops) {
    cRingRig rig("size,1000");
    rig.fSource->setConstant(1.0f, 1.0f);
    // As many batches as the ring holds, so playback reads 1.0 wherever it starts and the fades
    // alone shape what is heard.
    rig.run(690);  // the whole ring holds 1.0
    // Silence ends the recording, and whatever is heard from here on comes from the ring.
    rig.fSource->setGain(0.0f, rig.fTime);
    rig.runBatch();
    rig.set("Rec/PlayTrig", 1.0f);
    std::vector<float> played;
    int batches = 0;
    for (int b = 0; b < 300; ++b) {
        rig.runBatch();
        // isPlaying can already be false in the batch that carries the last frames, so the loop
        // also waits for an output gain of 0. The bound of 300 is well above the 206 batches
        // expected.
        if (b > 0 && !rig.ring().isPlaying() && rig.out().fGain == 0.0f) break;
        ++batches;
        for (int k = 0; k < 64; ++k) played.push_back(rig.heard(1000, 0, k));
        if (rig.ring().isPlaying()) {
            EXPECT_GT(rig.get("Rec/PlayCurrPos"), 0.0f);
        }
    }
    // The quotient is 206.7 and is cut, not rounded.
    EXPECT_EQ(batches, 206);  // 300 / 1000 * (44100 / 64)
    ASSERT_EQ(played.size(), 206u * 64u);
    EXPECT_EQ(played[0], 0.0f);
    // The fade-in is linear over 256 frames: frame k has the factor k / 256, so 128 gives 0.5 and
    // 256 is the first at full level.
    EXPECT_NEAR(played[128], 0.5f, 1e-5f);
    EXPECT_NEAR(played[255], 255.0f / 256.0f, 1e-5f);
    EXPECT_EQ(played[256], 1.0f);
    // The fade-out takes the last 1600 frames, 25 batches. Its frame k has the factor (1600 - k) /
    // 1600, which runs from 1 down to 1 / 1600 and does not reach 0.
    const size_t fadeStart = played.size() - 1600;
    EXPECT_EQ(played[fadeStart - 1], 1.0f);
    EXPECT_NEAR(played[fadeStart], 1.0f, 1e-6f);
    EXPECT_NEAR(played[fadeStart + 800], 0.5f, 1e-4f);
    EXPECT_NEAR(played.back(), 1.0f / 1600.0f, 1e-4f);
    EXPECT_EQ(rig.get("Rec/Playing"), 0.0f);
    EXPECT_FALSE(rig.ring().isPlaying());

    // A play length below one batch plays one batch and ends.
    rig.set("Rec/PlayLengthMs", 0.5f);
    rig.set("Rec/PlayTrig", 2.0f);
    // 0.5 ms are 22 frames, less than the 64 of a batch.
    rig.runBatch();
    EXPECT_FALSE(rig.ring().isPlaying());
}

TEST(AudioRecorderAndPlayback, MarkersAndPeakHistories) {
    // One point per batch (1 ms per point at 44.1 kHz is 44 frames).
    cRingRig rig("size,100,audiovizconf,10,10,audiomarkerconf,10,10");
    const auto& views = rig.ring().getPeakHistories();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(rig.id("Rec/AudioVizHistory_1_10") != -1, true);
    EXPECT_EQ(rig.id("Rec/AudioVizHistory_2Conf") != -1, true);
    rig.fSource->setConstant(0.75f, -0.5f);
    rig.run(3);  // W = 192
    // Element names count from 1 and the index from 0, so the newest value, at index 3, is in
    // element 4.
    EXPECT_FLOAT_EQ(rig.get("Rec/AudioVizHistory_1_4"), 0.75f);  // pushed at index 1, 2, 3
    EXPECT_EQ(rig.get("Rec/AudioVizHistory_1"), 3.0f);
    EXPECT_EQ(rig.get("Rec/AudioVizNonSilenceTick_1"), 3.0f);
    EXPECT_EQ(rig.get("Rec/AudioVizHistory_2_4"), 0.0f);  // no marker yet
    rig.fSource->setGain(0.0f, rig.fTime);
    rig.runBatch();  // the stretch ends: the marker is the write position
    rig.fSource->setGain(1.0f, rig.fTime);
    rig.runBatch();
    EXPECT_EQ(rig.get("Rec/AudioVizHistory_2_5"), 192.0f);

    // Clearing empties the ring and the histories but keeps the write position.
    rig.set("Rec/ClearRecTrig", 1.0f);
    rig.fSource->setGain(0.0f, rig.fTime);
    rig.runBatch();
    EXPECT_EQ(rig.get("Rec/ClearRecTrig"), 0.0f);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(rig.get("Rec/AudioVizHistory_1_" + std::to_string(i)), 0.0f);
    // The four batches with sound moved it to 4 * 64 = 256; the silent ones added nothing.
    EXPECT_EQ(rig.ring().getWritePosition(), 256);
    std::vector<float> points;
    rig.ring().getWavePoints(0, 0, false, 10, points);
    for (float p : points) EXPECT_EQ(p, 0.0f);

    // History index objects that another writer spoiled still give a valid next element.
    const struct {
        // The next index is the old one plus 1, wrapped into 0..9. -6 leads to -5, which wraps to
        // 5, element 6. 2.9 is cut to 2 and leads to 3, element 4. NaN counts as 0 and leads to 1,
        // element 2, as does 1e9, a multiple of 10.
        float index;
        int expectedElement;
    } kIndexes[] = {{-6.0f, 6}, {1e9f, 2}, {std::numeric_limits<float>::quiet_NaN(), 2}, {2.9f, 4}};
    rig.fSource->setGain(1.0f, rig.fTime);
    for (const auto& c : kIndexes) {
        SCOPED_TRACE(c.index);
        rig.set("Rec/AudioVizHistory_1", c.index);
        // Cleared so that a 0.75 can only come from the batch that follows.
        for (int i = 1; i <= 10; ++i) rig.set("Rec/AudioVizHistory_1_" + std::to_string(i), 0.0f);
        rig.runBatch();
        EXPECT_FLOAT_EQ(rig.get("Rec/AudioVizHistory_1_" + std::to_string(c.expectedElement)), 0.75f);
        EXPECT_EQ(rig.get("Rec/AudioVizHistory_1"), static_cast<float>(c.expectedElement - 1));
    }
}

TEST(AudioRecorderAndPlayback, WaveImagesAndPoints) {
    cRingRig rig("size,30,enablewaveexport,1");  // 1323 frames: 21 batches, L = 1344
    ASSERT_EQ(rig.ring().getRingFrames(), 1344);
    Model::iAudioScratchPad* pad = rig.fStore->getAudioScratchPad();
    ASSERT_EQ(pad, rig.ring().getScratchPad());
    // A ramp makes each frame recognisable by its value. It ends at 1343 / 2000 = 0.67, so nothing
    // is limited in the conversion.
    rig.fSource->fSignal = [](int32_t c, int64_t t) { return (c == 0 ? 1.0f : 0.5f) * static_cast<float>(t) / 2000.0f; };
    rig.run(21);  // W wraps to 0: the oldest frame is frame 0
    ASSERT_EQ(rig.ring().getWritePosition(), 0);

    unsigned int size = 0;
    unsigned char* image = pad->createWaveFile(size, 0.0f, 0, 0, false);
    ASSERT_NE(image, nullptr);
    // A 44-byte header and 6 bytes per frame, two channels of 3 bytes: 1344 * 6 + 44 = 8108.
    EXPECT_EQ(size, 1344u * 6 + 44);
    EXPECT_EQ(std::memcmp(image, "RIFF", 4), 0);
    // The RIFF size field leaves out the first 8 bytes, the tag and the field itself. The sample
    // rate is at offset 24.
    EXPECT_EQ(read32(image + 4), size - 8);
    EXPECT_EQ(read32(image + 24), 44100u);
    EXPECT_EQ(read24(image + 44 + 6 * 100), static_cast<int32_t>(std::floor(100.0f / 2000.0f * 8388607.5f)));
    // Starts at 7 so that the 0 below proves a refused call writes the size.
    unsigned int second = 7;
    EXPECT_EQ(pad->createWaveFile(second, 0.0f, 0, 0, false), nullptr);  // still handed out
    EXPECT_EQ(second, 0u);
    pad->freeWaveFile(nullptr);  // not the image: nothing
    EXPECT_EQ(pad->createWaveFile(second, 0.0f, 0, 0, false), nullptr);
    pad->freeWaveFile(image);
    image = pad->createWaveFile(size, 0.0f, 100, 200, false);
    ASSERT_NE(image, nullptr);
    // The end is exclusive: 100 to 200 gives 100 frames, the first of them frame 100.
    EXPECT_EQ(size, 100u * 6 + 44);
    EXPECT_EQ(read24(image + 44), static_cast<int32_t>(std::floor(100.0f / 2000.0f * 8388607.5f)));
    pad->freeWaveFile(image);

    // Positions beyond the ring are limited to it.
    const struct {
        // Positions are cut to 1344, so 1000 to 9000 leaves 344 frames. With ring set, 100 to 50
        // does not continue at the start of the ring but stops at its end: 1344 - 100 = 1244. A
        // range of 0 frames still gives a 44-byte image that has to be freed.
        unsigned int start, end;
        bool ring;
        unsigned int frames;
    } kRanges[] = {
        {5000, 9000, false, 0},   {1000, 9000, false, 344}, {0, 1u << 31, false, 1344}, {0xFFFFFFFFu, 0xFFFFFFFFu, true, 1344},
        {100, 50, true, 1244},    {5000, 9000, true, 0},    {9000, 100, true, 1},  // never across W
    };
    for (const auto& c : kRanges) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.end << " " << c.ring);
        image = pad->createWaveFile(size, 0.0f, c.start, c.end, c.ring);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(size, c.frames * 6 + 44);
        pad->freeWaveFile(image);
    }

    // 100 points over 1000 frames: each the peak of its 10 frames, (left + right) / 2.
    std::vector<float> points;
    pad->getWavePoints(0, 1000, false, 100, points);
    ASSERT_EQ(points.size(), 100u);
    // The ramp rises, so the peak of ten frames is the last one, 10 * j + 9. The mean of the two
    // channels is (1 + 0.5) / 2 = 0.75 of the ramp.
    for (int j = 0; j < 100; ++j) EXPECT_FLOAT_EQ(points[j], 0.75f * (10 * j + 9) / 2000.0f) << j;
    points.assign(1, -1.0f);  // appended after what is there
    pad->getWavePoints(0, 100, false, 150, points);
    // There are fewer frames than points asked for, so each frame gives one point: 1 old entry,
    // 100 points and the closing 0.
    ASSERT_EQ(points.size(), 1u + 100u + 1u);  // falls short: one 0 closes the list
    EXPECT_EQ(points.back(), 0.0f);
    points.clear();
    // A count of 0 or less adds nothing, not even the closing 0.
    pad->getWavePoints(0, 100, false, 0, points);
    pad->getWavePoints(0, 100, false, -3, points);
    EXPECT_TRUE(points.empty());
}

TEST(AudioRecorderAndPlayback, DestroyedBlocksLeaveTheScratchPad) {
    cBlockRig rig;
    auto first = rig.make("cAudioRecorderAndPlayback", "size,100,enablewaveexport,1");
    auto second = rig.make("cAudioRecorder", "");
    EXPECT_EQ(rig.fStore->getAudioScratchPad(), static_cast<Block::cAudioRecorderBlock&>(*second).getScratchPad());
    first->prepare(44100.0f);  // the last to set it wins
    EXPECT_EQ(rig.fStore->getAudioScratchPad(), static_cast<tRingBlock&>(*first).getScratchPad());
    // A block takes the pad out of the store only if it is its own; otherwise destroying the
    // second would cut off the first, which is still alive.
    second.reset();  // not the store's pad any more: left alone
    EXPECT_EQ(rig.fStore->getAudioScratchPad(), static_cast<tRingBlock&>(*first).getScratchPad());
    first.reset();
    EXPECT_EQ(rig.fStore->getAudioScratchPad(), nullptr);
    auto third = rig.make("cAudioRecorder", "");
    third.reset();
    EXPECT_EQ(rig.fStore->getAudioScratchPad(), nullptr);
}

TEST(WaveImage, ConvertsTo24BitWithAFade) {
    const struct {
        // The expected values are floor(value * 8388607.5), limited to 24 bits. 0.5 gives
        // 4194303.75 and so 4194303, while -0.5 gives -4194303.75 and so -4194304. NaN becomes 0.
        float value;
        int32_t expected;
    } kCases[] = {
        {1.0f, 8388607},  {-1.0f, -8388608}, {1.5f, 8388607},  {-7.0f, -8388608},
        {0.5f, 4194303},  {0.0f, 0},         {-0.5f, -4194304}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 8388607},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        // The conversion works in place: two floats of 4 bytes become two integers of 3, so the
        // second result starts at byte 3.
        float data[2] = {c.value, c.value};
        auto* bytes = reinterpret_cast<unsigned char*>(data);
        Block::convertTo24Bit(bytes, 1, 0);
        EXPECT_EQ(read24(bytes), c.expected);
        EXPECT_EQ(read24(bytes + 3), c.expected);
    }
    // A fade over the last two frames: values 4 of 4 get factors 3/4, 2/4, 1/4, 0.
    float data[6] = {1, 1, 1, 1, 1, 1};
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    // The fade's length is given in frames but its factor steps with each value, so the two
    // channels of one frame differ: the last frame gets 1/4 and 0.
    Block::convertTo24Bit(bytes, 3, 2);
    const int32_t expected[6] = {8388607, 8388607, 6291455, 4194303, 2097151, 0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(read24(bytes + 3 * k), expected[k]) << k;
}

TEST(AudioRecorder, HoldsFifteenSecondsAndMakesOneImagePerRecording) {
    // 15 * 44100 = 661500 is not a multiple of 64: unlike the ring, the recorder does not round
    // its capacity to whole batches.
    for (const auto& [rate, frames] : std::vector<std::pair<float, int32_t>>{{44100.0f, 661500}, {48000.0f, 720000}}) {
        cRecorderRig rig(rate);
        EXPECT_EQ(rig.recorder().getCapacity(), frames);
    }
    cRecorderRig rig;
    Model::iAudioScratchPad* pad = rig.fStore->getAudioScratchPad();
    ASSERT_EQ(pad, rig.recorder().getScratchPad());
    unsigned int size = 5;
    EXPECT_FALSE(pad->haveRecording());
    EXPECT_EQ(pad->createWaveFile(size, 0.0f, 0, 0, false), nullptr);
    EXPECT_EQ(size, 0u);
    rig.fSource->setConstant(0.5f, -0.25f);
    rig.set("Rec/Recording", 1.0f);
    rig.run(10);
    EXPECT_TRUE(pad->haveRecording());
    EXPECT_EQ(pad->getSampleSize(), 640);
    EXPECT_FLOAT_EQ(rig.heard(1000, 1, 3), -0.25f);  // passes its input
    unsigned char* image = pad->createWaveFile(size, 0.0f, 0, 0, false);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(size, 640u * 6 + 44);
    // Making the image ends the take, so the block itself has reset the object that the test set
    // to 1.
    EXPECT_EQ(rig.get("Rec/Recording"), 0.0f);
    EXPECT_EQ(read24(image + 44), 4194303);
    EXPECT_EQ(read24(image + 47), -2097152);
    rig.run(3);  // handed out: neither records nor stops
    EXPECT_EQ(pad->getSampleSize(), 640);
    EXPECT_EQ(pad->createWaveFile(size, 0.0f, 0, 0, false), nullptr);
    pad->freeWaveFile(image);
    unsigned char* again = pad->createWaveFile(size, 0.0f, 0, 0, false);  // the same image, not converted twice
    EXPECT_EQ(again, image);
    EXPECT_EQ(read24(image + 44), 4194303);
    pad->freeWaveFile(again);
    rig.runBatch();
    EXPECT_EQ(rig.get("Rec/RecordingStoppedCount"), 0.0f);  // stopped by the image, not counted

    // A mono recorder records its channel on both sides.
    cRecorderRig mono(44100.0f, "mono");
    // The two sides differ at the source, so equal samples in the image show that one channel was
    // used for both.
    mono.fSource->setConstant(0.5f, 0.9f);
    mono.set("Rec/Recording", 1.0f);
    mono.run(2);
    Model::iAudioScratchPad* monoPad = mono.fStore->getAudioScratchPad();
    image = monoPad->createWaveFile(size, 0.0f, 0, 0, false);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(read24(image + 44), read24(image + 47));
    monoPad->freeWaveFile(image);
}

TEST(AudioRecorder, AutoRecordStartsWithANoteAndStopsAfterFiftyMillisecondsOfQuiet) {
    cRecorderRig rig;
    rig.set("Rec/AutoRecord", 1.0f);
    // 1e-6 is -120 dB: quiet, but not zero. The difference matters, because a gain of 0 ends a
    // take without the hold time measured below.
    rig.fSource->setConstant(1e-6f, 1e-6f);  // below -96 dB
    rig.run(5);
    EXPECT_EQ(rig.get("Rec/Recording"), 0.0f);
    rig.set("NoteOnCount", 1.0f);
    rig.run(5);
    EXPECT_EQ(rig.get("Rec/Recording"), 1.0f);
    // The batch that first sees the note is already recorded: 5 * 64 = 320 frames.
    EXPECT_EQ(rig.recorder().getSampleSize(), 5 * 64);
    rig.set("NoteOnCount", 0.0f);
    int quiet = 0;
    // The limit of 100 keeps the loop finite if the recording does not stop.
    while (rig.get("Rec/Recording") == 1.0f && quiet < 100) {
        rig.runBatch();
        ++quiet;
    }
    // 50 ms at 44.1 kHz are 2205 frames. 34 batches make 2176, still below that; the 35th would
    // make 2240 and is not stored.
    EXPECT_EQ(quiet, 35);  // 2205 frames of hold: 34 quiet batches recorded, the 35th stops
    EXPECT_EQ(rig.recorder().getSampleSize(), (5 + 34) * 64);
    EXPECT_EQ(rig.get("Rec/RecordingStoppedCount"), 1.0f);

    // A louder signal keeps the recording going; silence stops it at once.
    rig.set("NoteOnCount", 2.0f);
    rig.fSource->setConstant(0.01f, 0.0f);
    // 60 batches are 3840 frames, longer than the hold, so a take that the hold could end would be
    // over by now.
    rig.run(60);
    EXPECT_EQ(rig.get("Rec/Recording"), 1.0f);
    rig.set("NoteOnCount", 0.0f);
    rig.fSource->setGain(0.0f, rig.fTime);
    // Two batches are 128 frames, far less than the hold of 2205, so the stop cannot come from it.
    rig.run(2);
    EXPECT_EQ(rig.get("Rec/Recording"), 0.0f);
    EXPECT_EQ(rig.get("Rec/RecordingStoppedCount"), 2.0f);
}

TEST(AudioRecorder, ImagesMatchSoxAndTheWavReader) {
    // The shell prints the program's path, or nothing if it is not found.
    if (runCommand("command -v sox").empty()) GTEST_SKIP() << "sox is not installed";
    cScratchFolder folder("recorder-wav");
    cRecorderRig rig(48000.0f);
    const float hz = 1000.0f;
    // 1000 Hz at 48 kHz has 48 frames per period and frame 12 falls on the crest, so the left peak
    // is 0.5 itself and not a little less.
    rig.fSource->fSignal = [hz](int32_t c, int64_t t) {
        return (c == 0 ? 0.5f : 0.25f) * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(t) / 48000.0));
    };
    rig.set("Rec/Recording", 1.0f);
    rig.run(750);  // one second
    Model::iAudioScratchPad* pad = rig.fStore->getAudioScratchPad();
    unsigned int size = 0;
    unsigned char* image = pad->createWaveFile(size, 0.0f, 0, 0, false);
    ASSERT_NE(image, nullptr);
    const std::string path = (folder.path() / "take.wav").string();
    {
        // The inner block closes the file, which writes out its buffer before sox opens it.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(image), size);
    }
    const std::string info = runCommand("sox --i '" + path + "' 2>&1");
    EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
    EXPECT_NE(info.find("Precision      : 24-bit"), std::string::npos) << info;
    // sox prints these figures on the error stream, hence 2>&1. remix 1 picks the left channel.
    const std::string stat = runCommand("sox '" + path + "' -n remix 1 stat 2>&1");
    const size_t at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    // 18 is the length of the label searched for; stod skips the blanks that follow it.
    const double peak = std::stod(stat.substr(at + 18));
    // 0.01 dB is about 0.1 percent of the amplitude.
    EXPECT_NEAR(20 * std::log10(peak / 0.5), 0.0, 0.01);

    cMemoryReader source(image, size);
    PemAudioFiles::WAVReader reader(source);
    ASSERT_EQ(reader.getFrameCount(), 48000);
    ASSERT_EQ(reader.getChannelCount(), 2);
    EXPECT_EQ(reader.getBitResolution(), 24);
    std::vector<int> samples(2 * 48000);
    reader.readInterleavedIntAudio(0, 48000, samples.data());
    // 97 frames are two periods and one frame, so successive checks move through the sine one
    // frame of phase at a time instead of meeting the same values again.
    for (int i = 0; i < 48000; i += 97)
        for (int c = 0; c < 2; ++c) EXPECT_EQ(samples[2 * i + c], read24(image + 44 + 6 * i + 3 * c)) << i;
    pad->freeWaveFile(image);
}

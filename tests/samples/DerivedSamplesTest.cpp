// Spliced and looped samples over block-reading sources.
#include "AELoopedSample.h"
#include "AESplicedSample.h"
#include "AllocationChecker.h"
#include "SampleTestSupport.h"
#include "SOLKTestEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace MarzelTest;

namespace {

// Frame t of the source is iBase + t. Reads start at aligned frames and, like the streaming
// compressed sample, deliver whole blocks for counts of a block or more and never cross a
// 2048-frame cluster. Records what it is asked.
class cRampSupplier final : public iAESampleDataSupplier {
public:
    // A block of 1 lifts the limits on reads: any start and count is delivered in full. The larger
    // default imitates a compressed source.
    cRampSupplier(std::string iName, int iFrames, float iBase, int iBlock = 64, bool iMono = true)
        : fName(std::move(iName)), fFrames(iFrames), fBase(iBase), fBlock(iBlock), fMono(iMono) {}

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return fMono; }
    int GetFrameCount() const override { return fFrames; }
    float GetSampleRate() const override { return 44100.0f; }
    // Rounds down for negative frames too. With blocks of 64, -20 becomes -64, where a plain
    // remainder would give 0, a frame after the one asked for.
    int Align(int iFrame) const override { return iFrame - (iFrame % fBlock + fBlock) % fBlock; }
    // Residency is one flag for the whole sample, so the answer ignores the range; the range is
    // just recorded.
    bool IsInMemory(int iFirst, int iCount) const override {
        fAsked.push_back({iFirst, iCount});
        return fResident;
    }
    void Touch(eAELoadPriority, int iFirst, int iCount) override { fTouched.push_back({iFirst, iCount}); }
    // The buffers are filled for the full count, but the return value says how many frames count
    // as delivered. From frame 1984 a request for 128 returns 64, because the cluster ends at
    // 2048. Requests shorter than a block are returned whole.
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override {
        if (fRecordReads) fRead.push_back({iFirst, iCount});
        for (int i = 0; i < iCount; ++i) oLeft[i] = oRight[i] = fBase + static_cast<float>(iFirst + i);
        if (fBlock == 1 || iCount < fBlock) return iCount;
        const int clusterEnd = (iFirst / 2048 + 1) * 2048;
        return std::min(iCount / fBlock * fBlock, clusterEnd - iFirst);
    }
    // Frames in the 2048 from fPeak on have the peak level and all others 0.1, so a test can tell
    // which frame was asked about.
    float GetApproxRMS(int iFrame) const override { return iFrame >= fPeak && iFrame < fPeak + 2048 ? fPeakRMS : 0.1f; }
    int GetApproxPeakOffset() const override { return fPeak; }
    void UpdateUsageCount(int iDelta) override { fUsage += iDelta; }
    int Load(const cAELoadJob& iJob, int) override { return iJob.count; }
    void Unload(int) override {}

    struct cRange {
        int first, count;
        // Lets whole vectors of ranges be compared in one expectation.
        bool operator==(const cRange&) const = default;
    };
    // Mutable because IsInMemory is const but has to record the question.
    mutable std::vector<cRange> fAsked;
    std::vector<cRange> fTouched;
    std::vector<cRange> fRead;
    // Off by default: appending to fRead can allocate, which would disturb the tests that forbid
    // allocation while reading.
    bool fRecordReads = false;
    bool fResident = true;
    int fPeak = 0;
    float fPeakRMS = 0.5f;
    int fUsage = 0;

private:
    std::string fName;
    int fFrames;
    float fBase;
    int fBlock;
    bool fMono;
};

using cRange = cRampSupplier::cRange;

TEST(SplicedSample, PlaysAUpToTheSpliceThenBFromItsFrame) {
    // B's values start at 100000, so each sample shows which source it came from and at which
    // frame.
    cRampSupplier a("A", 5000, 0.0f), b("B", 2000, 100000.0f);
    cAESplicedSample spliced(&a, 1000, &b, 300);
    // 1000 frames of A plus the 2000 - 300 = 1700 frames that B has left.
    EXPECT_EQ(spliced.GetFrameCount(), 2700);
    EXPECT_EQ(spliced.GetName(), "A->B@1000,300");
    EXPECT_EQ(spliced.GetSampleRate(), 44100.0f);

    float left[256], right[256];
    // Set up after the name was compared, since building strings may allocate. From here on the
    // reads have to do without.
    cFailOnAllocation guard;
    EXPECT_EQ(spliced.ReadStereo(960, 64, left, right), 40);  // cut at the splice
    EXPECT_EQ(left[39], 999.0f);
    // at the splice B is read from its block at 256 and moved down by 44
    const int n = spliced.ReadStereo(1000, 64, left, right);
    // Of the 64 frames read from B's frame 256, the first 44 lie before frame 300 and are dropped,
    // which leaves 20.
    EXPECT_EQ(n, 20);
    for (int i = 0; i < n; ++i) EXPECT_EQ(left[i], 100300.0f + static_cast<float>(i)) << i;
    // past the splice reads go to B at the mapped frame
    EXPECT_EQ(spliced.ReadStereo(1020, 128, left, right), 128);
    EXPECT_EQ(left[0], 100320.0f);
    // Before the splice A's own blocks decide: 960 is a multiple of 64.
    EXPECT_EQ(spliced.Align(970), 960);
    EXPECT_EQ(spliced.Align(1030), 1020);  // B's block at 320
    EXPECT_EQ(spliced.Align(1010), 1000);  // B's block at 256 would lie before the splice
}

TEST(SplicedSample, TheReadAtTheSpliceAlwaysDeliversAFrame) {
    // B reads whole blocks: a count below B's skip k (44) used to come back as a negative count
    std::vector<float> tone(4096);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    auto encoded = encodeSOLK(tone, {});
    cSOLKTestSupplier b(std::make_unique<cSOLKSample>(memoryStream(encoded.sample), nullptr), "B");
    cRampSupplier a("A", 5000, 0.0f);
    cAESplicedSample spliced(&a, 1000, &b, 300);
    float expectedLeft[128], expectedRight[128];
    // The reference is read straight from B at the block start 256, so the splice's first frame
    // corresponds to index 44.
    ASSERT_EQ(b.ReadStereo(256, 128, expectedLeft, expectedRight), 128);
    // The counts 43, 44 and 45 lie around the skip of 44, where the number of usable frames would
    // cross zero. The others cover a single frame, a whole block and more than one block.
    for (int count : {1, 10, 43, 44, 45, 64, 200}) {
        SCOPED_TRACE(count);
        std::vector<float> left(static_cast<size_t>(count)), right(static_cast<size_t>(count));
        const int n = spliced.ReadStereo(1000, count, left.data(), right.data());
        // A result of 0 would leave a caller that reads in a loop at the same frame for ever.
        EXPECT_GE(n, 1);
        EXPECT_LE(n, count);
        // The reference holds 128 frames, and 128 - 44 = 84 of them lie after the skip.
        for (int i = 0; i < n && i < 84; ++i) ASSERT_EQ(left[static_cast<size_t>(i)], expectedLeft[44 + i]) << i;
    }
}

// Frames from 1000 on map to B by subtracting 1000 and adding 300: 1500 becomes 800. A range
// across the splice is cut in two, and the part before frame 0 is dropped, so -20 with 40 frames
// leaves 20. A source without a share is not asked at all.
TEST(SplicedSample, TheRangeIsSplitBetweenTheSources) {
    cRampSupplier a("A", 5000, 0.0f), b("B", 2000, 0.0f);
    cAESplicedSample spliced(&a, 1000, &b, 300);
    const struct {
        int first, count;
        std::vector<cRange> a, b;
    } kCases[] = {
        {900, 50, {{900, 50}}, {}},
        {950, 100, {{950, 50}}, {{300, 50}}},
        {1500, 10, {}, {{800, 10}}},
        {-20, 40, {{0, 20}}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.first);
        a.fAsked.clear(), b.fAsked.clear(), a.fTouched.clear(), b.fTouched.clear();
        EXPECT_TRUE(spliced.IsInMemory(c.first, c.count));
        spliced.Touch(kAELoadNow, c.first, c.count);
        EXPECT_EQ(a.fAsked, c.a);
        EXPECT_EQ(b.fAsked, c.b);
        EXPECT_EQ(a.fTouched, c.a);
        EXPECT_EQ(b.fTouched, c.b);
    }
    a.fTouched.clear(), b.fTouched.clear();
    spliced.Touch(kAELoadKitRest, 200, -1);  // to the end: A to the splice, B to its end
    EXPECT_EQ(a.fTouched, (std::vector<cRange>{{200, 800}}));
    EXPECT_EQ(b.fTouched, (std::vector<cRange>{{300, -1}}));
    // With B out of memory, 1000 frames still fit entirely in A; one frame more needs B.
    b.fResident = false;
    EXPECT_TRUE(spliced.IsInMemory(0, 1000));
    EXPECT_FALSE(spliced.IsInMemory(0, 1001));
    spliced.UpdateUsageCount(2);
    EXPECT_EQ(a.fUsage, 2);
    EXPECT_EQ(b.fUsage, 2);
}

TEST(SplicedSample, LevelsComeFromTheSourceHoldingTheFrame) {
    cRampSupplier a("A", 5000, 0.0f), b("B", 2000, 0.0f);
    a.fPeak = 2048, a.fPeakRMS = 0.25f;
    b.fPeak = 128, b.fPeakRMS = 0.75f;
    cAESplicedSample spliced(&a, 1000, &b, 300);
    // Frame 10 lies outside A's peak window, which starts at 2048.
    EXPECT_EQ(spliced.GetApproxRMS(10), 0.1f);
    EXPECT_EQ(spliced.GetApproxRMS(1000), 0.75f);  // B's frame 300
    // B is louder: its peak (128, before B's splice frame) becomes a frame of the splice, not before it
    EXPECT_EQ(spliced.GetApproxPeakOffset(), 1000);
    b.fPeak = 1000;
    // B's peak at 1000 lies 700 frames after its splice frame 300, so it comes 700 frames after
    // the splice at 1000.
    EXPECT_EQ(spliced.GetApproxPeakOffset(), 1700);
    a.fPeakRMS = 0.9f;
    EXPECT_EQ(spliced.GetApproxPeakOffset(), 2048);
}

// The name has to contain both splice frames. The first pair differs in B's frame alone, the
// second in A's.
TEST(SplicedSample, SplicesAtOtherFramesAreOtherSamples) {
    cRampSupplier a("A", 5000, 0.0f), b("B", 2000, 0.0f);
    EXPECT_NE(cAESplicedSample::MakeName(&a, 1000, &b, 300), cAESplicedSample::MakeName(&a, 1000, &b, 400));
    EXPECT_NE(cAESplicedSample::MakeName(&a, 900, &b, 300), cAESplicedSample::MakeName(&a, 1000, &b, 300));
}

TEST(SplicedSample, WithoutBTheSampleEndsAtTheSplice) {
    cRampSupplier a("A", 5000, 0.0f);
    cAESplicedSample spliced(&a, 1000, nullptr, 0);
    EXPECT_EQ(spliced.GetFrameCount(), 1000);
    float left[64], right[64];
    EXPECT_EQ(spliced.ReadStereo(960, 64, left, right), 40);
    // Reads past the end still deliver the full count, filled with zeros, so a caller moves on
    // instead of stalling.
    EXPECT_EQ(spliced.ReadStereo(1000, 64, left, right), 64);
    EXPECT_EQ(left[0], 0.0f);
    EXPECT_EQ(left[63], 0.0f);
    // The part after the splice is silence and needs no memory, so just the 100 frames of A count.
    EXPECT_TRUE(spliced.IsInMemory(900, 500));
    EXPECT_EQ(spliced.GetApproxRMS(1200), 0.0f);
    spliced.Touch(kAELoadNow, 0, -1);
    // The open count of -1 becomes a definite 1000, because A itself goes on to 5000 and its rest
    // would be loaded for nothing.
    EXPECT_EQ(a.fTouched, (std::vector<cRange>{{0, 1000}}));
}

TEST(LoopedSample, RepeatsTheRegionForEver) {
    cRampSupplier source("S", 3000, 0.0f, 1);
    cAELoopedSample looped(&source, 200, 1000);
    EXPECT_EQ(looped.GetName(), "S|200..1000");
    // The length is 2 to the power of 29, a fixed large number that stands for an endless sample
    // within the range of int.
    EXPECT_EQ(looped.GetFrameCount(), 536870912);
    float left[64], right[64];
    cFailOnAllocation guard;
    // A read stops at the loop end and the caller asks again for the rest. It doesn't wrap within
    // one call.
    EXPECT_EQ(looped.ReadStereo(990, 64, left, right), 10);
    EXPECT_EQ(left[9], 999.0f);
    EXPECT_EQ(looped.ReadStereo(1000, 64, left, right), 64);
    EXPECT_EQ(left[0], 200.0f);
    // The frame lies 4007 past the loop end. The loop is 800 long, and 4007 modulo 800 is 7, so
    // reading goes on at 200 + 7.
    EXPECT_EQ(looped.ReadStereo(1000 + 800 * 5 + 7, 4, left, right), 4);
    EXPECT_EQ(left[0], 207.0f);
    EXPECT_EQ(looped.GetApproxRMS(1000 + 800 * 3), source.GetApproxRMS(200));
}

// From 990, 64 frames pass the end at 1000, so the whole loop of 800 from 200 is asked for. A
// range starting before the loop reaches from its own start to the loop end: 100 with 900 frames.
// 1810 wraps to 210 and fits as it is.
TEST(LoopedSample, RangesReachingPastTheLoopEndAskForTheLoop) {
    cRampSupplier source("S", 3000, 0.0f, 1);
    cAELoopedSample looped(&source, 200, 1000);
    const struct {
        int first, count;
        cRange asked;
    } kCases[] = {{100, 50, {100, 50}}, {990, 64, {200, 800}}, {1810, 10, {210, 10}}, {100, 2000, {100, 900}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.first);
        source.fAsked.clear(), source.fTouched.clear();
        looped.IsInMemory(c.first, c.count);
        looped.Touch(kAELoadNow, c.first, c.count);
        EXPECT_EQ(source.fAsked, std::vector<cRange>{c.asked});
        EXPECT_EQ(source.fTouched, std::vector<cRange>{c.asked});
    }
    source.fTouched.clear();
    looped.Touch(kAELoadNow, 1800, -1);
    EXPECT_EQ(source.fTouched, (std::vector<cRange>{{200, -1}}));
}

TEST(LoopedSample, ReadsAskTheSourceOnlyForFramesBeforeTheLoopEnd) {
    cRampSupplier source("S", 3000, 0.0f);
    source.fRecordReads = true;
    // The loop end is not a multiple of the source's block of 64, so a read of whole blocks could
    // run past it.
    cAELoopedSample looped(&source, 200, 2040);
    float left[64], right[64];
    // The request to the source is shortened to 10 frames beforehand, as the recorded reads below
    // confirm; cutting the result afterwards would have asked for frames beyond the loop.
    EXPECT_EQ(looped.ReadStereo(2030, 64, left, right), 10);
    EXPECT_EQ(looped.ReadStereo(2040 + 1840, 64, left, right), 64);  // wrapped to the loop start
    EXPECT_EQ(source.fRead, (std::vector<cRange>{{2030, 10}, {200, 64}}));
}

TEST(LoopedSample, ADegenerateLoopNeitherDividesByZeroNorStalls) {
    cRampSupplier source("S", 3000, 0.0f, 1);
    // Start and end are equal, so the loop length is 0 and wrapping by a plain remainder would
    // divide by zero.
    cAELoopedSample looped(&source, 500, 500);
    float left[8], right[8];
    // Frame 700 lies past the loop end, so this read has to wrap. At least one frame must come
    // back for the caller to advance.
    EXPECT_GE(looped.ReadStereo(700, 8, left, right), 1);
    EXPECT_EQ(looped.GetName(), "S|500..500");
}

} // namespace

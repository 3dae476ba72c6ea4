// The streamed SOLK supplier driven by hand, the test thread acting as the loader thread:
// block alignment, residency, trimming of requests, load steps, reads at the edges, unload
// tickets, reads of missing clusters on the audio thread (including clusters that another
// thread is reading or whose read failed), and files that cannot be opened or parsed.
#include "AEAudioReadBudget.h"
#include "AESOLKSample.h"
#include "AllocationChecker.h"
#include "SOLKSample.h"
#include "SampleStoreTestSupport.h"
#include "TestErrors.h"

#include <gtest/gtest.h>

#include <thread>

using namespace MarzelTest;

namespace {

// Each test drives a single cAESOLKSample whose files live in memory and whose manager records
// posted jobs and unload requests for the test to inspect. Nothing loads by itself: a test raises
// the usage count, calls Load to open the file and bring in clusters, then compares ReadStereo's
// output with the reference frames of the encoded sample. The geometry behind the numbers is 64
// frames to a block and 2048 frames, or 32 blocks, to a cluster. Where a test acts as the audio
// thread it marks itself as one, and the fault recorder then tells its reads from those of other
// threads.
constexpr int kToTheEnd = cAELoadJob::kToTheEnd;

// One supplier over an encoded stereo sample of iClusters clusters, its store a recorder.
struct cStreamRig {
    // iFrames (when given) shorter than the clusters: the last block ends in the codec's padding.
    explicit cStreamRig(int iClusters, int iHeadClusters = -1, int iFrames = 0)
        : fEncoded(iFrames > 0 ? iFrames : iClusters * 2048, 7, iHeadClusters),
          fSample(&fManager, memorySpec("Snare", fEncoded.file, fFaults)) {}

    // Calls Load directly, past the manager, so the job appears nowhere in fManager.fJobs. The
    // result is the progress to pass to the next call; the job is finished once it reaches iCount.
    int load(eAELoadPriority iPriority, int iFirst, int iCount, int iProgress = 0) {
        return fSample.Load({iPriority, 0, &fSample, iFirst, iCount}, iProgress);
    }
    // A job of zero clusters opens the file and loads nothing. It needs a usage count of at least
    // 1, because Load without a user returns as finished and leaves the file closed.
    void open() { load(kAELoadNow, 0, 0); }
    // One call is enough because a kAELoadNow job is not cut into steps.
    void loadAll() { load(kAELoadNow, 0, kToTheEnd); }
    // Called after open(), so that the watched range matters just for the cluster reads a test
    // goes on to count, fail or stall.
    void watchCluster(int iCluster) { fFaults->watch(fEncoded.clusterBegin(iCluster), fEncoded.clusterEnd(iCluster)); }
    // Whether [iFirst, iFirst + iCount) of the buffers hold the reference frames from iFrame.
    bool matches(const float* iLeft, const float* iRight, int iCount, int iFrame) const {
        // The comparison is exact, with no tolerance: decoded frames must equal the reference bit
        // for bit in value. A count of 0 matches trivially, which the cases that expect pure
        // silence rely on.
        for (int i = 0; i < iCount; ++i)
            if (iLeft[i] != fEncoded.left[static_cast<size_t>(iFrame + i)] ||
                iRight[i] != fEncoded.right[static_cast<size_t>(iFrame + i)])
                return false;
        return true;
    }

    // The order of these members matters: fSample is built from the three above it, so it must
    // come last, and it is then also destroyed before the manager it points to.
    cEncodedSample fEncoded;
    std::shared_ptr<cStreamFaults> fFaults = std::make_shared<cStreamFaults>();
    cRecordingManager fManager;
    cAESOLKSample fSample;
};

bool allZero(const float* iValues, int iCount) {
    // A count of 0 gives true, so cases without leading silence can use the same check.
    for (int i = 0; i < iCount; ++i)
        if (iValues[i] != 0.0f) return false;
    return true;
}

TEST(SOLKStreaming, AlignRoundsDownToBlockStartsTowardMinusInfinity) {
    cRecordingManager manager;
    // The spec is empty and nothing is opened: alignment and block size have to be available on a
    // closed sample.
    cAESOLKSample sample(&manager, cAESampleSpec{});
    // The negative frames are the telling ones. Division that truncates toward zero would take -1
    // to 0, whereas the block holding it starts at -64; likewise -65 lies in the block from -128.
    const struct {
        int frame, aligned;
    } kCases[] = {{0, 0}, {63, 0}, {64, 64}, {100, 64}, {-1, -64}, {-64, -64}, {-65, -128}};
    for (const auto& c : kCases) EXPECT_EQ(sample.Align(c.frame), c.aligned) << c.frame;
    EXPECT_EQ(sample.GetBlockSize(), 64);
}

TEST(SOLKStreaming, ResidencyNeedsAUserAnOpenFileAndEveryClusterOfTheRange) {
    // The range is cut to the sample before its clusters are checked. With 10 clusters, or 20480
    // frames, the range from -500 with 20980 frames covers exactly the whole sample, and the one
    // from 40960 becomes empty. An empty range needs no cluster, so it counts as resident once the
    // file is open and in use.
    const struct {
        const char* label;
        int usage;
        bool open, loadAll;
        int first, count;
        bool resident;
    } kCases[] = {
        {"closed", 1, false, false, 0, 0, false},
        {"unused but all resident", 0, true, true, 0, 2048, false},
        {"in use, count 0", 1, true, false, 100, 0, true},
        {"in use, nothing loaded", 1, true, false, 0, 1, false},
        {"in use, all resident", 1, true, true, -500, 10 * 2048 + 500, true},
        {"in use, past the end", 1, true, false, 20 * 2048, 100, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        cStreamRig rig(10);
        // A user is needed first in every case, or open() and loadAll() would do nothing.
        rig.fSample.UpdateUsageCount(1);
        if (c.open) rig.open();
        if (c.loadAll) rig.loadAll();
        // Brings the count to the case's value. For usage 0 this is a step of -1; the unload it
        // requests is merely recorded, so the clusters are still loaded and the missing user alone
        // makes the answer false.
        rig.fSample.UpdateUsageCount(c.usage - 1);
        EXPECT_EQ(rig.fSample.IsInMemory(c.first, c.count), c.resident);
    }
}

TEST(SOLKStreaming, TouchPostsClusterJobsTrimmedAgainstWhatIsResidentOrRequested) {
    {
        SCOPED_TRACE("closed, with a head file: the head job carries the head file's key");
        cStreamRig rig(20, 4);
        rig.fSample.UpdateUsageCount(1);
        // 32768 frames are 16 clusters of 2048, hence the job for clusters 0 to 15.
        rig.fSample.Touch(kAELoadKitHeads, 0, 32768);
        // A touch of zero frames still posts a job while the file is closed, since a job of zero
        // clusters is what opens it.
        rig.fSample.Touch(kAELoadKitRest, 0, 0);
        ASSERT_EQ(rig.fManager.fJobs.size(), 2u);
        EXPECT_EQ(rig.fManager.fJobs[0], (cAELoadJob{kAELoadKitHeads, 10, &rig.fSample, 0, 16}));
        EXPECT_EQ(rig.fManager.fJobs[1], (cAELoadJob{kAELoadKitRest, 10, &rig.fSample, 0, 0}));
    }
    {
        SCOPED_TRACE("open, heads requested more urgently: nothing posted");
        cStreamRig rig(20, 4);
        rig.fSample.UpdateUsageCount(1);
        rig.open();
        rig.fSample.Touch(kAELoadSoon, 0, 32768);
        // Trimmed to nothing, because all 16 clusters are already requested at kAELoadSoon, which
        // is more urgent than kAELoadKitHeads.
        rig.fSample.Touch(kAELoadKitHeads, 0, 32768);
        ASSERT_EQ(rig.fManager.fJobs.size(), 1u);
        EXPECT_EQ(rig.fManager.fJobs[0], (cAELoadJob{kAELoadSoon, 10, &rig.fSample, 0, 16}));
        rig.fSample.Touch(kAELoadSoon, 0, 32768);  // the same priority is not skipped
        EXPECT_EQ(rig.fManager.fJobs.size(), 2u);
    }
    {
        SCOPED_TRACE("open, nothing requested: to the end from the cluster of frame 5000");
        cStreamRig rig(10);
        rig.fSample.UpdateUsageCount(1);
        rig.open();
        rig.load(kAELoadNow, 0, 1);  // cluster 0 resident: a later job starts past it
        // Frame 5000 lies in cluster 2, which spans 4096 to 6143, and a count of -1 means up to
        // the end, so the job runs from cluster 2 to kToTheEnd.
        rig.fSample.Touch(kAELoadNow, 5000, -1);
        // The frames are -3000 to 2999. Cut at 0 they reach into cluster 1, and with cluster 0
        // resident a job for cluster 1 alone remains.
        rig.fSample.Touch(kAELoadNow, -3000, 6000);  // clusters 0 and 1: 0 resident, 1 not requested
        rig.fSample.Touch(kAELoadSoon, 0, 3 * 2048);  // all resident or more urgent
        rig.fSample.Touch(kAELoadNow, -5000, 100);  // wholly before the start
        // Of the four touches the last two post nothing: one asks for clusters 0 to 2, which are
        // resident or requested at kAELoadNow, the other ends before frame 0.
        ASSERT_EQ(rig.fManager.fJobs.size(), 2u);
        EXPECT_EQ(rig.fManager.fJobs[0], (cAELoadJob{kAELoadNow, 1000, &rig.fSample, 2, kToTheEnd}));
        EXPECT_EQ(rig.fManager.fJobs[1], (cAELoadJob{kAELoadNow, 1000, &rig.fSample, 1, 1}));
    }
}

TEST(SOLKStreaming, LoadStepsTakeTwoClustersUnlessTheJobIsUrgent) {
    // Steps hold the progress after each call, counted from the job's first cluster. From cluster
    // 15 of 20, five clusters remain: the calls give 2, 4 and then kToTheEnd, since a finished job
    // returns its own count rather than the 5 clusters loaded.
    const struct {
        eAELoadPriority priority;
        int first, count;
        std::vector<int> steps;
    } kCases[] = {
        {kAELoadKitHeads, 0, 7, {2, 4, 6, 7}},
        {kAELoadKitRest, 15, kToTheEnd, {2, 4, kToTheEnd}},
        {kAELoadKitRest, 17, 3, {2, 3}},
        {kAELoadNow, 0, 7, {7}},
        {kAELoadSoon, 0, 0, {0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.first);
        cStreamRig rig(20);
        rig.fSample.UpdateUsageCount(1);
        std::vector<int> steps;
        // Feeds each result back as the next progress. The test for empty steps forces a first
        // call, without which the job of count 0 would not run at all.
        for (int progress = 0; steps.empty() || progress < c.count;) {
            progress = rig.load(c.priority, c.first, c.count, progress);
            steps.push_back(progress);
        }
        EXPECT_EQ(steps, c.steps);
        // Turns kToTheEnd into the rig's real cluster count, so that the range checked below is
        // finite.
        const int last = c.count == kToTheEnd ? 20 : c.first + c.count;
        EXPECT_EQ(rig.fSample.IsInMemory(c.first * 2048, (last - c.first) * 2048), true);
    }
    cStreamRig idle(20);
    EXPECT_EQ(idle.load(kAELoadNow, 0, 5), 5);  // no user: finished, nothing opened
    EXPECT_FALSE(idle.fSample.IsOpen());
    // Counts opens on the file itself, which shows that the idle job did not open and close it
    // again unnoticed.
    EXPECT_EQ(dynamic_cast<const cMemorySampleFile&>(*idle.fSample.GetSpec().file).opens(), 0);
}

TEST(SOLKStreaming, ReadsStopAtTheClusterEndAndAreSilentOutsideTheSample) {
    cStreamRig rig(10);
    rig.fSample.UpdateUsageCount(1);
    rig.loadAll();
    // A read may return less than asked, and the caller goes on from there. From -100 it gives 100
    // zeros and then block 0, stopping at frame 64, so 164 frames. From 4096 it stops at the
    // cluster's end, 6144. From 4100 it gives 60 frames, up to the block start at 4160. A request
    // of 30 that fits inside one block is met in full.
    const struct {
        int first, count, returned, zeros, frame;  // frame: reference frame of the first value after the zeros
    } kCases[] = {
        {-100, 200, 164, 100, 0}, {4096, 10000, 2048, 0, 4096}, {4096, 30, 30, 0, 4096},
        {20480, 64, 64, 64, 0},   {4100, 64, 60, 0, 4100},      {-64, 64, 64, 64, 0},
    };
    std::vector<float> left(12000), right(12000);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.first);
        // The value 9 is neither silence nor expected sound, so frames the read reports but does
        // not write fail the checks below.
        std::fill(left.begin(), left.end(), 9.0f), std::fill(right.begin(), right.end(), 9.0f);
        int returned = 0;
        {
            cFailOnAllocation guard;
            returned = rig.fSample.ReadStereo(c.first, c.count, left.data(), right.data());
        }
        EXPECT_EQ(returned, c.returned);
        EXPECT_TRUE(allZero(left.data(), c.zeros) && allZero(right.data(), c.zeros));
        EXPECT_TRUE(rig.matches(left.data() + c.zeros, right.data() + c.zeros, c.returned - c.zeros, c.frame));
    }
    // Silence before the start or past the end is a correct answer and must not count as an
    // underrun.
    EXPECT_EQ(rig.fSample.GetUnderrunCount(), 0);
    EXPECT_EQ(rig.fSample.GetFrameCount(), 20480);
    EXPECT_EQ(rig.fSample.GetSampleRate(), 48000.0f);

    cStreamRig closed(10);  // nothing open: neutral answers and silence
    float l[64], r[64];
    std::fill(l, l + 64, 9.0f), std::fill(r, r + 64, 9.0f);
    EXPECT_EQ(closed.fSample.ReadStereo(0, 64, l, r), 64);
    EXPECT_TRUE(allZero(l, 64) && allZero(r, 64));
    EXPECT_EQ(closed.fSample.GetFrameCount(), 0);
    EXPECT_EQ(closed.fSample.GetSampleRate(), 0.0f);
    EXPECT_FALSE(closed.fSample.IsMono());
    EXPECT_EQ(closed.fSample.GetApproxRMS(0), 0.0f);
    EXPECT_EQ(closed.fSample.GetApproxPeakOffset(), 0);
}

TEST(SOLKStreaming, FramesPastTheLastOneAreSilentAlsoInsideTheLastBlock) {
    cStreamRig rig(10, -1, 20000);  // the last block holds frames 19968 .. 19999 and 32 of padding
    // Guards the test itself: with silent padding, a supplier that let the padding through would
    // pass every case below.
    ASSERT_FALSE(allZero(rig.fEncoded.left.data() + 20000, 32) && allZero(rig.fEncoded.right.data() + 20000, 32))
        << "the fixture's padding decodes to silence anyway";
    rig.fSample.UpdateUsageCount(1);
    rig.loadAll();
    ASSERT_EQ(rig.fSample.GetFrameCount(), 20000);
    // Returned lengths still follow whole blocks while the sound ends at frame 20000. From 18432,
    // 25 blocks reach 20032: 1568 frames of sound, then 32 of silence. From 19990, ten frames
    // sound and ten are silent.
    const struct {
        int first, count, returned, sound;  // sound: frames of the sample before the silence
    } kCases[] = {
        {19968, 64, 64, 32},    // the last block straight into the buffers
        {18432, 1600, 1600, 1568},  // the last cluster's 25 blocks
        {19968, 30, 30, 30},    // a short read inside the sample
        {19990, 20, 20, 10},    // a short read over the end
        {19999, 1, 1, 1},
        {-32, 64, 64, 0},       // before 0: silence, then block 0 (whole, not cut)
    };
    std::vector<float> left(2100), right(2100);
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.first << " + " << c.count);
        std::fill(left.begin(), left.end(), 9.0f), std::fill(right.begin(), right.end(), 9.0f);
        int returned = 0;
        {
            cFailOnAllocation guard;
            returned = rig.fSample.ReadStereo(c.first, c.count, left.data(), right.data());
        }
        // Fatal on a mismatch, because the lengths checked below are computed from this value.
        ASSERT_EQ(returned, c.returned);
        if (c.first >= 0) {
            EXPECT_TRUE(rig.matches(left.data(), right.data(), c.sound, c.first));
            EXPECT_TRUE(allZero(left.data() + c.sound, returned - c.sound) && allZero(right.data() + c.sound, returned - c.sound));
        } else {
            // For the read from -32, the first 32 values are silence and the remaining 64 - 32 =
            // 32 must be frames 0 to 31, found 32 values into the buffers.
            EXPECT_TRUE(allZero(left.data(), -c.first) && allZero(right.data(), -c.first));
            EXPECT_TRUE(rig.matches(left.data() - c.first, right.data() - c.first, returned + c.first, 0));
        }
    }
}

TEST(SOLKStreaming, OnlyTheLatestUnloadRequestOfAnUnusedSampleFreesIt) {
    {
        SCOPED_TRACE("1 -> 0 -> 1 before the request is served");
        cStreamRig rig(3);
        rig.fSample.UpdateUsageCount(1);
        rig.loadAll();
        rig.fSample.UpdateUsageCount(-1);
        rig.fSample.UpdateUsageCount(1);
        ASSERT_EQ(rig.fManager.fUnloads.size(), 1u);
        // The ticket belongs to the one request made, but the sample has a user again, so serving
        // it must leave the file and its clusters alone.
        rig.fSample.Unload(rig.fManager.fUnloads[0].ticket);
        EXPECT_TRUE(rig.fSample.IsOpen());
        EXPECT_TRUE(rig.fSample.IsInMemory(0, 3 * 2048));
        EXPECT_EQ(rig.fSample.GetUsageCount(), 1);
    }
    {
        SCOPED_TRACE("two decrements to 0: the stale request does nothing, the latest frees");
        cStreamRig rig(3);
        rig.fSample.UpdateUsageCount(1);
        rig.loadAll();
        rig.fSample.UpdateUsageCount(-1);
        rig.fSample.UpdateUsageCount(1);
        rig.fSample.UpdateUsageCount(-1);
        ASSERT_EQ(rig.fManager.fUnloads.size(), 2u);
        // The usage count is 0 here, so it is the outdated ticket alone that keeps the file open.
        // Without the ticket check the first request would free a sample that was taken up again
        // in between.
        rig.fSample.Unload(rig.fManager.fUnloads[0].ticket);
        EXPECT_TRUE(rig.fSample.IsOpen());
        rig.fSample.Unload(rig.fManager.fUnloads[1].ticket);
        EXPECT_FALSE(rig.fSample.IsOpen());
        EXPECT_EQ(rig.fSample.GetUsageCount(), 0);
        // taken up again: the next job opens the file afresh, every cluster to be loaded again
        rig.fSample.UpdateUsageCount(1);
        // Even an empty range is not resident while the file is closed; a new user does not reopen
        // it, the next job does.
        EXPECT_FALSE(rig.fSample.IsInMemory(0, 0));
        rig.fSample.Touch(kAELoadNow, 0, 64);
        // Touching 64 frames asks for the whole of cluster 0. It would have been trimmed away if
        // its residency had outlived the unload.
        EXPECT_EQ(rig.fManager.fJobs.back(), (cAELoadJob{kAELoadNow, 1000, &rig.fSample, 0, 1}));
        rig.load(kAELoadNow, 0, 1);
        EXPECT_TRUE(rig.fSample.IsInMemory(0, 2048));
        // Frame 2048, the last of this range, belongs to cluster 1, which was not loaded.
        EXPECT_FALSE(rig.fSample.IsInMemory(0, 2049));
    }
}

TEST(SOLKStreaming, AMissingClusterIsReadOnceOnTheAudioThreadWithoutAllocating) {
    cStreamRig rig(6);
    rig.fSample.UpdateUsageCount(1);
    rig.open();
    rig.watchCluster(3);
    float left[64], right[64];
    // Marks this thread as an audio thread for the rest of the scope. It comes after open(), so
    // the file is opened as the loader would do it.
    cAudioThreadMark audio;
    {
        cFailOnAllocation guard;
        // Starts in the second block of cluster 3. The read brings in the whole cluster, as the
        // residency check below shows, although 64 frames are asked for.
        EXPECT_EQ(rig.fSample.ReadStereo(3 * 2048 + 64, 64, left, right), 64);
    }
    EXPECT_TRUE(rig.matches(left, right, 64, 3 * 2048 + 64));
    EXPECT_EQ(rig.fFaults->audioReads(), 1);
    EXPECT_EQ(rig.fManager.fPriorityDrops.load(), 1);
    EXPECT_EQ(rig.fSample.GetUnderrunCount(), 1);
    EXPECT_TRUE(rig.fSample.IsInMemory(3 * 2048, 2048));
    rig.fSample.ReadStereo(3 * 2048, 64, left, right);  // resident now: no read, no underrun
    EXPECT_EQ(rig.fFaults->audioReads(), 1);
    EXPECT_EQ(rig.fSample.GetUnderrunCount(), 1);
}

TEST(SOLKStreaming, ABatchReadsAtMostItsBoundOfClustersAndLeavesTheRestToTheLoader) {
    constexpr int kClusters = 8;
    constexpr int kBound = kAEMaxAudioClusterReadsPerBatch;
    // After two batches at least one cluster must still be missing, so that the read outside a
    // batch has something to fetch.
    static_assert(kBound > 0 && 2 * kBound < kClusters);
    cStreamRig rig(kClusters);
    rig.fSample.UpdateUsageCount(1);
    rig.open();
    rig.fFaults->watch(rig.fEncoded.clusterBegin(0), rig.fEncoded.clusterEnd(kClusters - 1));
    float left[64], right[64];
    cAudioThreadMark audio;
    // Two batches each ask for every cluster: each reads its bound, the rest plays silence.
    for (int batch = 1; batch <= 2; ++batch) {
        SCOPED_TRACE(batch);
        int heard = 0;
        {
            cFailOnAllocation guard;
            // The bound holds for the lifetime of this object; the next turn of the loop makes a
            // new one and so starts with a fresh allowance.
            const cAEAudioReadBatch reads;
            for (int c = 0; c < kClusters; ++c) {
                std::fill(left, left + 64, 9.0f), std::fill(right, right + 64, 9.0f);
                EXPECT_EQ(rig.fSample.ReadStereo(c * 2048, 64, left, right), 64);
                if (rig.matches(left, right, 64, c * 2048))
                    ++heard;
                else
                    EXPECT_TRUE(allZero(left, 64) && allZero(right, 64)) << c;
            }
        }
        // The second batch finds the clusters of the first resident, at no cost, and spends its
        // own allowance on the next ones, so both totals grow by kBound with each batch.
        EXPECT_EQ(rig.fFaults->audioReads(), batch * kBound);
        EXPECT_EQ(heard, batch * kBound);
        // every missing cluster counts, read or not; the second batch misses all but the first's
        EXPECT_EQ(rig.fSample.GetUnderrunCount(), batch == 1 ? kClusters : 2 * kClusters - kBound);
    }
    // Outside a batch the thread is unbounded again; the loader brings what was left.
    EXPECT_EQ(rig.fSample.ReadStereo((kClusters - 1) * 2048, 64, left, right), 64);
    EXPECT_TRUE(rig.matches(left, right, 64, (kClusters - 1) * 2048));
    EXPECT_EQ(rig.fFaults->audioReads(), 2 * kBound + 1);
    rig.loadAll();
    EXPECT_TRUE(rig.fSample.IsInMemory(0, kClusters * 2048));
}

TEST(SOLKStreaming, AClusterWhoseReadFailedPlaysAsSilenceAndIsNeitherReadNorRequestedAgainAtOnce) {
    cStreamRig rig(6);
    rig.fSample.UpdateUsageCount(1);
    rig.open();
    rig.watchCluster(3);
    rig.fFaults->setFailing(true);
    float left[64], right[64];
    {
        cAudioThreadMark audio;
        // Only the first of the five reads goes to the file; the others find the cluster marked as
        // failed. Each still counts as an underrun, since each plays silence in place of sound.
        for (int i = 0; i < 5; ++i) {
            std::fill(left, left + 64, 9.0f), std::fill(right, right + 64, 9.0f);
            EXPECT_EQ(rig.fSample.ReadStereo(3 * 2048, 64, left, right), 64);
            EXPECT_TRUE(allZero(left, 64) && allZero(right, 64));
        }
        EXPECT_EQ(rig.fFaults->audioReads(), 1);
        EXPECT_EQ(rig.fSample.GetUnderrunCount(), 5);
        // The failed cluster is trimmed from the request like a resident one, which leaves nothing
        // to post.
        rig.fSample.Touch(kAELoadNow, 3 * 2048, 2048);
        EXPECT_TRUE(rig.fManager.fJobs.empty());
    }
    // the loader thread within the second after the failure: the cluster is skipped
    rig.fFaults->setFailing(false);
    // Reads would succeed again by now, so the zero reads show that the loader skips the cluster
    // by its recent failure. The job nevertheless reports its full count, so it ends instead of
    // being repeated.
    EXPECT_EQ(rig.load(kAELoadNow, 3, 1), 1);
    EXPECT_EQ(rig.fFaults->otherReads(), 0);
    EXPECT_FALSE(rig.fSample.IsInMemory(3 * 2048, 64));
}

TEST(SOLKStreaming, AClusterThatAnotherThreadIsReadingPlaysAsSilenceWithoutWaiting) {
    cStreamRig rig(6);
    rig.fSample.UpdateUsageCount(1);
    rig.open();
    rig.watchCluster(2);
    // Set after open(), so that it is the loader's read of cluster 2 that is held.
    rig.fFaults->setStalling(true);
    std::thread loader([&] { rig.load(kAELoadKitHeads, 2, 1); });
    // Makes sure the other thread is inside its read before the audio read starts; otherwise the
    // audio thread might come first and load the cluster itself.
    ASSERT_TRUE(rig.fFaults->waitUntilStalled());
    float left[64], right[64];
    {
        cAudioThreadMark audio;
        std::fill(left, left + 64, 9.0f), std::fill(right, right + 64, 9.0f);
        // This thread alone ends the stall, further down, so a ReadStereo that waited for the
        // loader would not return.
        EXPECT_EQ(rig.fSample.ReadStereo(2 * 2048, 64, left, right), 64);
        EXPECT_TRUE(allZero(left, 64) && allZero(right, 64));
        EXPECT_EQ(rig.fFaults->audioReads(), 0);
        EXPECT_EQ(rig.fSample.GetUnderrunCount(), 1);
    }
    // Must come before the join, which would otherwise wait for a read that is still held.
    rig.fFaults->setStalling(false);
    loader.join();
    EXPECT_TRUE(rig.fSample.IsInMemory(2 * 2048, 2048));
    EXPECT_EQ(rig.fSample.ReadStereo(2 * 2048, 64, left, right), 64);
    EXPECT_TRUE(rig.matches(left, right, 64, 2 * 2048));
}

TEST(SOLKStreaming, FilesThatCannotBeOpenedOrParsedGiveClearErrorsAndStayClosed) {
    // The two samples differ in their head files: this one has a head of one cluster, the next has
    // none, so its header and cluster table come from the sample file.
    const cEncodedSample good(3 * 2048, 5, 1);
    const cEncodedSample plain(3 * 2048, 5);
    std::string badMagic = good.file.sample;
    badMagic[0] = 'X';
    std::string badHeadMagic = good.file.head;
    badHeadMagic[0] = 'X';
    // What a cut breaks depends on where the header is. With an intact head file the header
    // parses, and half a sample shows up as cluster offsets beyond the data. Without one, losing
    // the last 20 bytes already puts the cluster table outside the file, and keeping just 20 cuts
    // the header itself.
    const struct {
        const char* label;
        std::shared_ptr<const std::string> sample, head;
        const char* error;
    } kCases[] = {
        {"truncated, with a head file", bytesOf(good.file.sample.substr(0, good.file.sample.size() / 2)),
         bytesOf(good.file.head), "Invalid data format (cluster offsets descend or pass the data size)"},
        {"truncated", bytesOf(plain.file.sample.substr(0, plain.file.sample.size() - 20)), nullptr,
         "Invalid data format (cluster table outside the header file)"},
        {"cut inside the header", bytesOf(plain.file.sample.substr(0, 20)), nullptr,
         "Invalid data format (header beyond the end of the file)"},
        {"not SOLK", bytesOf(badMagic), nullptr, "Invalid data format"},
        {"head not SOLK", bytesOf(good.file.sample), bytesOf(badHeadMagic), "Invalid data format"},
        {"missing", nullptr, nullptr, "Could not open file (Gone.solk)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        cRecordingManager manager;
        cAESampleSpec spec;
        spec.name = "Gone";
        auto file = std::make_shared<cMemorySampleFile>(L"Gone.solk", c.sample);
        spec.file = file;
        // Left unset when the case has no head, so that the sample file has to supply the header.
        if (c.head) spec.headFile = std::make_shared<cMemorySampleFile>(L"Gone.pre", c.head);
        cAESOLKSample sample(&manager, spec);
        // Without a user Load would return as finished and no error would show.
        sample.UpdateUsageCount(1);
        const cAELoadJob job{kAELoadNow, 0, &sample, 0, kToTheEnd};
        // The error leaves Load as an exception, and the checks after it require the sample to be
        // as closed as before the call.
        EXPECT_EQ(errorOf([&] { sample.Load(job, 0); }), c.error);
        EXPECT_FALSE(sample.IsOpen());
        EXPECT_FALSE(sample.IsInMemory(0, 0));
        EXPECT_EQ(errorOf([&] { sample.Load(job, 0); }), c.error);  // a later job tries again
    }
}

} // namespace

// The plug test fixture itself: the allocation guard and the measures.
#include "PlugTestFixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace PlugTest;

namespace {

// Checks the fixture by making it fail on purpose: guarded allocations and a deliberately bad unit
// must raise reports, and signals with known properties check the measures.
// EXPECT_NONFATAL_FAILURE catches a report, but demands exactly one failure containing the given
// text, so a second one would fail the test.
int* volatile gSink = nullptr;

TEST(PlugTestFixture, AllocationGuardFailsOnNewAndMalloc) {
    // The inner braces end the guard within the caught statement. Storing the pointer in a
    // volatile keeps the compiler from dropping the allocation.
    EXPECT_NONFATAL_FAILURE(
        {
            cFailOnAllocation guard;
            auto p = std::make_unique<int>(3);
            EXPECT_EQ(guard.count(), 1);
            gSink = p.get();
        },
        "1 allocation(s)");
    EXPECT_NONFATAL_FAILURE(
        {
            cFailOnAllocation guard;
            void* volatile p = std::malloc(16);
            std::free(p);
        },
        "allocation(s)");
    cFailOnAllocation guard;  // nothing allocates here
    float buffer[64] = {};
    EXPECT_EQ(guard.count(), 0);
    (void)buffer;
}

// The sine spans 100 whole cycles, so its RMS is 0.5 / sqrt(2), about 0.354. Uniform noise over -1
// to 1 has RMS 1 / sqrt(3), about 0.577.
TEST(PlugTestFixture, MeasuresOfKnownSignals) {
    const std::vector<float> sine = Sine(4800, 1000.0, 48000.0, 0.5f);
    EXPECT_NEAR(Rms(sine), 0.5 / std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(Peak(sine), 0.5f, 1e-6f);
    EXPECT_NEAR(ToneLevel(sine, 1000.0, 48000.0), 0.5, 1e-5);
    EXPECT_LT(ToneLevel(sine, 3000.0, 48000.0), 1e-5);
    EXPECT_EQ(Onset(Impulse(256, 77, 0.25f)), 77);
    EXPECT_EQ(Onset(Silence(256)), -1);
    EXPECT_EQ(FirstNonFinite(WithBurst(Noise(256, 1), 100, 8, std::nanf(""))), 100);
    EXPECT_TRUE(AllFinite(Noise(4096, 1)));
    EXPECT_EQ(Noise(64, 9), Noise(64, 9));
    EXPECT_NEAR(Rms(Noise(48000, 2)), 1.0 / std::sqrt(3.0), 0.01);
}

// A unit that breaks the plug contract in one of two ways.
class cBadUnit {
public:
    explicit cBadUnit(bool iAllocates) : fAllocates(iAllocates) {}
    void Process(int, bool, bool& ioSilent, float* ioLeft, float*) {
        if (fAllocates) fKeep.push_back(ioLeft[0]);
        else ioSilent = true;  // claims silence but keeps the sound
    }
    bool fAllocates;
    std::vector<float> fKeep;
};

TEST(PlugTestFixture, RunnerReportsContractBreaches) {
    cBadUnit liar(false), allocator(true);
    cAudio audio = Mono(Noise(64 * 4, 3));
    // All four batches would breach the rule, yet the macro accepts one failure, so the runner
    // must report just once.
    EXPECT_NONFATAL_FAILURE(RunBatches(liar, audio), "batch 0 reported silent but holds sound");
    EXPECT_NONFATAL_FAILURE(RunBatches(allocator, audio), "allocation(s)");
    cRunOptions lenient;
    lenient.failOnAllocation = false;
    // This call stands outside the macro, so a failure reported here fails the test.
    RunBatches(allocator, audio, lenient);
}

} // namespace

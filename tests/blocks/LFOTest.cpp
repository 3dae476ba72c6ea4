/*
 * Checks the LFO against known values and the bar sync against a simulated host. In the LFO tests
 * tick() is the reference: its shapes and phase wrapping are checked directly, and the batch
 * functions must then give exactly the same floats. For this, oscillators get the same phase,
 * increment, shape and random seed, run for the same number of samples and are compared. In the
 * bar sync tests the host's tempo and position go through a model store; advance() returns the bar
 * position of a batch, and syncLFO() turns it into phase and frequency.
 */
#include "BarSync.h"
#include "LFO.h"
#include "Model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using Block::cBarSync;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each call starts from a fresh state, so this suits shapes whose value depends on the phase
// alone.
float at(cLFO::tShape iShape, float iPhase) {
    cLFO::wavestate state;
    return iShape(iPhase, state);
}

} // namespace

// A tolerance of 0 demands the exact float. The step edges are not exact fractions: Steps3Down
// changes between 0.3329 and 0.3331, just before 1/3, and Steps6Down between 0.1669 and 0.1671,
// just after 1/6. Edges at exactly 1/3 and 1/6 would fail here.
TEST(LFO, ShapesAtTheirThresholds) {
    const struct {
        const char* name;
        cLFO::tShape shape;
        float phase, expected, tolerance;
    } kCases[] = {
        {"Sine 0", &cLFO::Sine, 0.0f, 0.0f, 2e-3f},          {"Sine .25", &cLFO::Sine, 0.25f, 1.0f, 1e-6f},
        {"Sine .5", &cLFO::Sine, 0.5f, 0.0f, 2e-3f},         {"Sine .75", &cLFO::Sine, 0.75f, -1.0f, 1e-6f},
        {"Cosine 0", &cLFO::Cosine, 0.0f, 1.0f, 1e-6f},      {"Cosine .5", &cLFO::Cosine, 0.5f, -1.0f, 1e-6f},
        {"CosineInv 0", &cLFO::CosineInv, 0.0f, -1.0f, 1e-6f},
        {"Triangle90 0", &cLFO::Triangle90, 0.0f, 1.0f, 0},  {"Triangle90 .5", &cLFO::Triangle90, 0.5f, -1.0f, 0},
        {"Triangle270 0", &cLFO::Triangle270, 0.0f, -1.0f, 0},
        {"Square .4999", &cLFO::Square, 0.4999f, 1.0f, 0},   {"Square .5", &cLFO::Square, 0.5f, -1.0f, 0},
        {"SquareInv .5", &cLFO::SquareInv, 0.5f, 1.0f, 0},   {"SawDown 0", &cLFO::SawtoothDown, 0.0f, 1.0f, 0},
        {"SawUp .75", &cLFO::SawtoothUp, 0.75f, 0.5f, 0},
        {"Steps3Down .3329", &cLFO::Steps3Down, 0.3329f, 1.0f, 0},
        {"Steps3Down .3331", &cLFO::Steps3Down, 0.3331f, 0.0f, 0},
        {"Steps3Up .667", &cLFO::Steps3Up, 0.667f, 1.0f, 0},
        {"Steps4Down .3", &cLFO::Steps4Down, 0.3f, 0.33f, 0}, {"Steps4Up .6", &cLFO::Steps4Up, 0.6f, 0.33f, 0},
        {"Steps6Down .1669", &cLFO::Steps6Down, 0.1669f, 1.0f, 0},
        {"Steps6Down .1671", &cLFO::Steps6Down, 0.1671f, 0.6f, 0},
        {"Steps6Up .84", &cLFO::Steps6Up, 0.84f, 1.0f, 0},   {"Steps6Up .6", &cLFO::Steps6Up, 0.6f, 0.2f, 0},
    };
    for (const auto& c : kCases) EXPECT_NEAR(at(c.shape, c.phase), c.expected, c.tolerance) << c.name;
    // The polynomial sine follows sin(2 pi p) closely over the whole cycle.
    for (int i = 0; i < 1000; ++i) {
        const float p = static_cast<float>(i) / 1000.0f;
        EXPECT_NEAR(at(&cLFO::Sine, p), std::sin(2.0 * M_PI * p), 2e-3) << p;
        EXPECT_NEAR(at(&cLFO::Cosine, p), std::cos(2.0 * M_PI * p), 2e-3) << p;
    }
}

// Both generators get the same seed, and the reference is stepped only where a draw is expected,
// so a missing or extra draw puts them out of step.
TEST(LFO, RandomShapesUseTheSeededGenerator) {
    cLFO::wavestate state, reference;
    state.fRandom.seed(1234);
    reference.fRandom.seed(1234);
    // Sample and hold: 0 until the phase wraps, then the generator's next value.
    EXPECT_EQ(cLFO::SampleNHold(0.1f, state), 0.0f);
    EXPECT_EQ(cLFO::SampleNHold(0.5f, state), 0.0f);
    EXPECT_EQ(cLFO::SampleNHold(0.9f, state), 0.0f);
    // The phase falls from 0.9 to 0.05, which counts as a wrap.
    const float held = cLFO::SampleNHold(0.05f, state);
    EXPECT_EQ(held, reference.fRandom.nextBipolar());
    // Rules out that the initial 0 is still being held.
    EXPECT_NE(held, 0.0f);
    EXPECT_EQ(cLFO::SampleNHold(0.5f, state), held);
    // Random: two calls take two successive values.
    const float first = cLFO::Random(0.3f, state);
    const float second = cLFO::Random(0.3f, state);
    // The hold took exactly one value, so these must be the second and third of the sequence.
    EXPECT_EQ(first, reference.fRandom.nextBipolar());
    EXPECT_EQ(second, reference.fRandom.nextBipolar());
}

// The phase must stay in [0, 1) for any increment. Floats as large as 1e30 are whole numbers, so
// their fraction is 0. For -1e-9 the sum 1 - 1e-9 rounds to 1.0 in single precision, which has to
// become 0 to stay below 1.
TEST(LFO, TickWrapsEveryIncrementAtOnce) {
    const struct {
        float increment;
        float phaseAfterOne;
    } kCases[] = {{0.25f, 0.25f}, {1e30f, 0.0f}, {-0.3f, 0.7f}, {kNaN, 0.0f}, {-1e-9f, 0.0f}, {1.75f, 0.75f}};
    for (const auto& c : kCases) {
        cLFO lfo;
        lfo.fIncrement = c.increment;
        EXPECT_NEAR(lfo.tick(), 0.0f, 2e-3f) << c.increment;  // the value before the advance
        EXPECT_FLOAT_EQ(lfo.fPhase, c.phaseAfterOne) << c.increment;
        for (int i = 0; i < 1000; ++i) {
            EXPECT_TRUE(std::isfinite(lfo.tick()));
            ASSERT_GE(lfo.fPhase, 0.0f) << c.increment;
            ASSERT_LT(lfo.fPhase, 1.0f) << c.increment;
        }
    }
    // setFrequency limits the increment to +-0.5 per sample.
    cLFO lfo;
    lfo.setSampleRate(48000.0f);
    lfo.setFrequency(480.0f);
    // 480 Hz / 48000 Hz = 0.01 cycles per sample.
    EXPECT_FLOAT_EQ(lfo.fIncrement, 0.01f);
    lfo.setFrequency(1e9f);
    EXPECT_EQ(lfo.fIncrement, 0.5f);
    lfo.setFrequency(-1e9f);
    EXPECT_EQ(lfo.fIncrement, -0.5f);
    lfo.setFrequency(kNaN);
    EXPECT_EQ(lfo.fIncrement, 0.0f);
    lfo.setSampleRate(0.0f);  // ignored
    // The rate is still 48000 Hz, so the increment comes out as 0.01 again.
    lfo.setFrequency(480.0f);
    EXPECT_FLOAT_EQ(lfo.fIncrement, 0.01f);
    EXPECT_EQ(cLFO::wrapPhase(std::numeric_limits<float>::infinity()), 0.0f);
    // The next whole number below is -3, and -2.25 + 3 = 0.75.
    EXPECT_FLOAT_EQ(cLFO::wrapPhase(-2.25f), 0.75f);
}

TEST(LFO, BatchTickGivesTheSameValuesAsTick) {
    const cLFO::tShape kShapes[] = {
        &cLFO::Sine,        &cLFO::Cosine,      &cLFO::CosineInv,  &cLFO::Triangle90, &cLFO::Triangle270,
        &cLFO::Square,      &cLFO::SquareInv,   &cLFO::SawtoothDown, &cLFO::SawtoothUp, &cLFO::Steps3Down,
        &cLFO::Steps3Up,    &cLFO::Steps4Down,  &cLFO::Steps4Up,   &cLFO::Steps6Down, &cLFO::Steps6Up,
        &cLFO::SampleNHold, &cLFO::Random};
    for (float increment : {0.0123f, 0.5f, -0.3f}) {
        for (size_t s = 0; s < std::size(kShapes); ++s) {
            SCOPED_TRACE(std::to_string(s) + " " + std::to_string(increment));
            cLFO one, batch;
            one.fShape = batch.fShape = kShapes[s];
            one.fIncrement = batch.fIncrement = increment;
            // Starting at 0.9 brings the first wrap early: after 9 ticks at 0.0123. SampleNHold
            // therefore draws new values well within the 200 samples.
            one.fPhase = batch.fPhase = 0.9f;
            one.fState.fRandom.seed(7);
            batch.fState.fRandom.seed(7);
            std::vector<float> expected(200), values(200);
            for (float& v : expected) v = one.tick();
            // Two calls of unequal size show that phase and shape state carry over from one batch
            // to the next.
            batch.tickBatch(values.data(), 64);
            batch.tickBatch(values.data() + 64, 136);
            EXPECT_EQ(values, expected);
            EXPECT_EQ(batch.fPhase, one.fPhase);

            // Two at once: the second oscillator at another rate and phase.
            cLFO first, second, alone;
            // The first oscillator repeats the set-up used above, so its values can be compared
            // with the same expected list.
            first.fShape = second.fShape = alone.fShape = kShapes[s];
            first.fIncrement = increment;
            first.fPhase = 0.9f;
            second.fIncrement = alone.fIncrement = increment * 0.5f;
            second.fPhase = alone.fPhase = 0.3f;
            first.fState.fRandom.seed(7);
            // A seed different from the first oscillator's would reveal random states mixed up
            // between the two.
            second.fState.fRandom.seed(9);
            alone.fState.fRandom.seed(9);
            std::vector<float> firstValues(200), secondValues(200), aloneValues(200);
            cLFO::tickBatchPair(first, firstValues.data(), second, secondValues.data(), 200);
            for (float& v : aloneValues) v = alone.tick();
            EXPECT_EQ(firstValues, expected);
            EXPECT_EQ(secondValues, aloneValues);
            EXPECT_EQ(second.fPhase, alone.fPhase);
        }
    }
}

// The batch takes whole runs of additions at once while the phase stays in one binade: the
// values must still be those of one tick() after another, at slow rates (long runs), at
// increments below the phase's spacing, on rounding ties and across binade edges and wraps.
TEST(LFO, BatchPhaseRunsMatchTickAtEveryRate) {
    const float kTie = std::ldexp(3.0f, -26);  // 1.5 spacings of [0.5, 1): every addition a tie
    // Near 0.7 floats are about 6e-8 apart. Adding 1e-8 is less than half of that and leaves the
    // phase where it is, while 3e-8 is just over half and moves it by a full spacing each time.
    // From 0.2499, steps of 1e-6 cross the binade edge at 0.25 after about 100 ticks; from 0.999,
    // 20 Hz wraps on the third.
    const struct {
        float phase;
        float increment;
    } kCases[] = {
        {0.5f, 8.0f / 48000.0f}, {0.2f, 0.1f / 48000.0f}, {0.7f, 1e-8f},   {0.7f, 3e-8f},
        {0.5f, kTie},            {0.6f, kTie},            {0.2499f, 1e-6f}, {0.999f, 20.0f / 44100.0f},
        {0.0f, 4.0f / 48000.0f}, {1e-30f, 1e-7f},         {0.3f, 0.0f},     {0.3f, -1e-5f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.phase) + " " + std::to_string(c.increment));
        cLFO one, batch;
        one.fIncrement = batch.fIncrement = c.increment;
        one.fPhase = batch.fPhase = c.phase;
        std::vector<float> expected(64 * 40), values(64 * 40);
        for (float& v : expected) v = one.tick();
        // 40 separate calls, so each run of additions also has to resume correctly from the stored
        // phase.
        for (size_t b = 0; b < values.size(); b += 64) batch.tickBatch(values.data() + b, 64);
        EXPECT_EQ(values, expected);
        EXPECT_EQ(batch.fPhase, one.fPhase);
    }
}

// Batches split their phase runs where a binade ends: over a sweep of increments and start
// phases, tickBatch, advancePhases and tick() agree on every phase and value.
TEST(LFO, BatchPhasesMatchTickOverASweepOfIncrements) {
    uint32_t seed = 12345u;
    auto uniform = [&seed] {
        // Unsigned arithmetic wraps modulo 2^32 by definition, and the fixed seed makes the sweep
        // repeatable. The upper 24 bits fit a float exactly; scaled by 2^-24 they lie in [0, 1).
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) * (1.0f / 16777216.0f);
    };
    for (int32_t n = 0; n < 400; ++n) {
        // Spreads the increments evenly over nine decades, from 0.5 down to about 5e-10.
        const float increment = 0.5f * std::pow(10.0f, -9.0f * uniform());
        // Every fourth run starts at 0, from where the phase climbs through many small binades. No
        // number is drawn in that case.
        const float start = n % 4 == 0 ? 0.0f : uniform();
        SCOPED_TRACE(std::to_string(start) + " " + std::to_string(increment));
        cLFO one, batch, phases;
        one.fIncrement = batch.fIncrement = phases.fIncrement = increment;
        one.fPhase = batch.fPhase = phases.fPhase = start;
        std::vector<float> expectedPhases, expected, values(64), runs(64);
        for (int32_t b = 0; b < 24; ++b) {
            expectedPhases.clear();
            expected.clear();
            for (int32_t i = 0; i < 64; ++i) {
                // Stored before tick(), which advances the phase; advancePhases() likewise writes
                // the phase each sample starts from.
                expectedPhases.push_back(one.fPhase);
                expected.push_back(one.tick());
            }
            batch.tickBatch(values.data(), 64);
            phases.advancePhases(runs.data(), 64);
            ASSERT_EQ(values, expected) << "batch " << b;
            ASSERT_EQ(runs, expectedPhases) << "batch " << b;
            ASSERT_EQ(batch.fPhase, one.fPhase);
            ASSERT_EQ(phases.fPhase, one.fPhase);
        }
    }
}

// The returned index is the truncated shape number even when it has no row: 9 comes back as 9
// while the oscillator keeps its Sine. A third argument of 0.5 instead of 0 selects the inverted
// form of the same row, SquareInv for Square.
TEST(LFO, ShapeChoiceLeavesTheShapeForIndexesOutsideTheTable) {
    cLFO lfo;
    cLFOShapeChoice choice;
    EXPECT_EQ(choice.update(lfo, 9.0f, 0.0f, 4), 9);
    EXPECT_EQ(lfo.fShape, &cLFO::Sine);
    EXPECT_EQ(choice.update(lfo, 2.7f, 0.0f, 4), 2);
    EXPECT_EQ(lfo.fShape, &cLFO::Square);
    EXPECT_EQ(choice.update(lfo, 2.7f, 0.5f, 4), 2);
    EXPECT_EQ(lfo.fShape, &cLFO::SquareInv);
    const struct {
        float shape;
        int32_t rows;
        cLFO::tShape expected;
    } kCases[] = {{-1.0f, 8, &cLFO::SquareInv}, {kNaN, 8, &cLFO::SquareInv}, {4.0f, 4, &cLFO::SquareInv},
                  {7.0f, 8, &cLFO::SampleNHold}, {1e30f, 8, &cLFO::SampleNHold}, {0.0f, 8, &cLFO::Triangle270}};
    // The rows share one oscillator, so their order matters. The first three are out of range and
    // keep the SquareInv set above; 1e30 keeps the SampleNHold chosen by the row before it.
    for (const auto& c : kCases) {
        choice.update(lfo, c.shape, 1.0f, c.rows, &cLFO::SampleNHold);
        EXPECT_EQ(lfo.fShape, c.expected) << c.shape;
    }
}

//==== bar sync ====

class BarSync : public ::testing::Test {
protected:
    // A new store for each test, with the host stopped at bar 0 and 120 beats per minute.
    void SetUp() override {
        store = ModelStore_createInstance(100);
        host(120.0f, 0.0f, 0.0f);
    }
    void host(float iTempo, float iBeat, float iFrac) {
        set("HostTempo", iTempo);
        set("HostPositionBeat", iBeat);
        set("HostPositionFrac", iFrac);
    }
    // Creates the object on first use, so a test can write host values before or after a cBarSync
    // exists.
    void set(const char* iName, float iValue) {
        int32_t id = store->nameToId(iName);
        if (id < 0) id = store->createObject(iName, Model::kTypeFloat);
        store->setFloat(id, iValue);
    }
    Model::pStore store;
};

TEST_F(BarSync, FollowsTheHostWithinATolerance) {
    cBarSync sync(store);
    sync.setSampleRate(48000.0f);
    // 240 is 4 beats per bar times 60 seconds. At 120 beats per minute this is 0.5 bar per second,
    // so a batch of 64 frames covers 1/1500 bar.
    const double perBatch = 64.0 * 120.0 / 240.0 / 48000.0;
    // Stopped host (position unchanged after the first batch): runs on at the tempo.
    EXPECT_EQ(sync.advance(), 0.0);
    EXPECT_DOUBLE_EQ(sync.advance(), perBatch);
    EXPECT_DOUBLE_EQ(sync.advance(), 2.0 * perBatch);
    EXPECT_DOUBLE_EQ(sync.getBarsPerSecond(), 0.5);
    // A drift of 0.02 bar is kept, a jump of half a bar is taken in the next batch.
    const double running = sync.getRunningBarPosition();
    // The host counts in beats, so the bar position is multiplied by 4.
    host(120.0f, static_cast<float>((running + 0.02) * 4.0), 0.0f);
    EXPECT_NEAR(sync.advance(), running, 1e-9);
    // Beat 2 is bar 0.5, too far from the running position to be kept as drift.
    host(120.0f, 2.0f, 0.0f);
    EXPECT_DOUBLE_EQ(sync.advance(), 0.5);
    // Tempo 0 and NaN count as 120; a NaN position is ignored.
    for (float tempo : {0.0f, kNaN, -60.0f}) {
        // With the host position unusable, the sync must carry on from its own running position.
        host(tempo, kNaN, 0.0f);
        const double before = sync.getRunningBarPosition();
        EXPECT_DOUBLE_EQ(sync.advance(), before);
        EXPECT_DOUBLE_EQ(sync.getBarsPerSecond(), 0.5);
    }
}

// Beat 6 is bar 1.5; at one bar per cycle that leaves a phase of 0.5. The frequency is 0.5 bar per
// second / 1 bar = 0.5 Hz, which is also written to cached.
TEST_F(BarSync, SyncsTheLFOPhaseAndFrequency) {
    cBarSync sync(store);
    sync.setSampleRate(48000.0f);
    cLFO lfo;
    lfo.setSampleRate(48000.0f);
    // Starts at a value that matches none of the frequencies used here.
    float cached = -1.0f;
    host(120.0f, 6.0f, 0.0f);  // bar 1.5
    const double bar = sync.advance();
    sync.syncLFO(lfo, bar, 1.0f, cached);
    EXPECT_FLOAT_EQ(lfo.fPhase, 0.5f);
    EXPECT_FLOAT_EQ(cached, 0.5f);
    EXPECT_FLOAT_EQ(lfo.fIncrement, 0.5f / 48000.0f);
    // Rate 0 (and NaN) count as 0.01 bar per cycle.
    for (float rate : {0.0f, kNaN, -3.0f}) {
        // At 0.01 bar per cycle, bar 1.505 is 150.5 cycles, so the phase is 0.5, and the frequency
        // is 0.5 / 0.01 = 50 Hz. A negative rate is treated the same way.
        sync.syncLFO(lfo, 1.505, rate, cached);
        EXPECT_NEAR(lfo.fPhase, 0.5f, 1e-4f) << rate;
        EXPECT_FLOAT_EQ(cached, 50.0f) << rate;
    }
}

// Does not use the fixture, whose SetUp would already have created the host objects.
TEST(BarSyncSetup, MissingHostObjectsAreCreated) {
    Model::pStore store = ModelStore_createInstance(100);
    cBarSync sync(store);
    EXPECT_EQ(store->getFloat(store->nameToId("HostTempo")), 120.0f);
    EXPECT_EQ(store->getFloat(store->nameToId("HostPositionBeat")), 0.0f);
    EXPECT_EQ(store->getFloat(store->nameToId("HostPositionFrac")), 0.0f);
    EXPECT_EQ(sync.advance(), 0.0);
    // A null store is accepted: the sync starts at 0 and still moves forward by itself.
    cBarSync without(nullptr);
    EXPECT_EQ(without.advance(), 0.0);
    EXPECT_GT(without.advance(), 0.0);
}

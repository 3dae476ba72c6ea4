#include "MultiStageEnvelopeA.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int32_t kN = cMultiStageEnvelopeA::kMaxStages;

// A stage table with room for eight stages; unused entries are 0 (curves 0.5).
struct cTable {
    int32_t count = 2;
    int32_t loopStart = 8;
    int32_t loopEnd = 8;
    float rateScale = 1.0f;
    float levels[kN] = {};
    float rates[kN] = {};
    float curves[kN] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};

    cTable(std::vector<float> iLevels, std::vector<float> iRates, std::vector<float> iCurves = {}) {
        count = static_cast<int32_t>(iLevels.size());
        for (size_t i = 0; i < iLevels.size(); ++i) levels[i] = iLevels[i];
        for (size_t i = 0; i < iRates.size(); ++i) rates[i] = iRates[i];
        for (size_t i = 0; i < iCurves.size(); ++i) curves[i] = iCurves[i];
    }
};

struct cTick {
    float level;
    float phase;
    int32_t stage;
};

// The owner's start: stage 0 at level 0 of the table, looping.
cMultiStageEnvelopeA started(const cTable& iTable) {
    cMultiStageEnvelopeA envelope;
    envelope.fPhase = 0.0f;
    envelope.fStage = 0;
    envelope.fStartLevel = envelope.fLevel = iTable.levels[0];
    envelope.fPosition = 1.0;
    envelope.fLooping = true;
    return envelope;
}

cTick tick(cMultiStageEnvelopeA& ioEnvelope, const cTable& iTable) {
    cTick t{};
    ioEnvelope.render(iTable.count, iTable.loopStart, iTable.loopEnd, iTable.rateScale, iTable.levels, iTable.rates,
                      iTable.curves, t.level, t.phase, t.stage);
    return t;
}

std::vector<float> levels(cMultiStageEnvelopeA& ioEnvelope, const cTable& iTable, int32_t iTicks) {
    std::vector<float> out;
    for (int32_t i = 0; i < iTicks; ++i) out.push_back(tick(ioEnvelope, iTable).level);
    return out;
}

TEST(MultiStageEnvelopeA, IdleReturnsItsStoredLevelWhateverTheTable) {
    cMultiStageEnvelopeA envelope;
    envelope.fLevel = 0.25f;
    envelope.fPhase = 0.5f;
    const cTable table({1.0f, 0.0f}, {16.0f});
    for (int32_t i = 0; i < 3; ++i) {
        const cTick t = tick(envelope, table);
        EXPECT_EQ(t.level, 0.25f);
        EXPECT_EQ(t.phase, 0.5f);
        EXPECT_EQ(t.stage, -1);
    }
}

TEST(MultiStageEnvelopeA, StageShapes) {
    // Stage 0 (rate 1) is crossed on the first tick, so stage 1 is entered by a transition
    // and its level runs one tick ahead of its phase.
    cTable line({0.0f, 0.0f, 1.0f}, {1.0f, 0.25f});
    cMultiStageEnvelopeA a = started(line);
    EXPECT_EQ(levels(a, line, 6), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f}));

    // Curve c: at half the stage the level is start + (1 - c)(target - start).
    for (float c : {0.0311228f, 0.2f, 0.8f}) {
        SCOPED_TRACE(c);
        cTable curved({0.0f, 1.0f}, {1.0f / 1000.0f}, {c});
        cMultiStageEnvelopeA e = started(curved);
        const std::vector<float> out = levels(e, curved, 500);
        EXPECT_NEAR(out.back(), 1.0f - c, 2e-3);
        for (size_t i = 1; i < out.size(); ++i) ASSERT_GE(out[i], out[i - 1]);
    }

    // A one-stage table holds its level.
    cTable single({0.6f}, {});
    cMultiStageEnvelopeA s = started(single);
    EXPECT_EQ(levels(s, single, 3), (std::vector<float>{0.6f, 0.6f, 0.6f}));
}

TEST(MultiStageEnvelopeA, TransitionsCarryTheLeftoverPhase) {
    const struct {
        const char* name;
        cTable table;
        int32_t ticks;
        cTick expected;
    } kCases[] = {
        // Tick 2 crosses stage 1 (rate 8: phase 8) and enters stage 2 with (8 - 1) x 0.5 / 8.
        {"several stages in one tick", cTable({0.0f, 1.0f, 0.0f, 1.0f, 0.0f}, {1.0f, 8.0f, 0.5f, 0.1f}), 2,
         {0.9375f, 0.4375f, 2}},
        // Rate 100 steps by 16, not 100: the leftover of 15 arrives as 15 / 3200.
        {"rate limited to 16 per tick", cTable({0.0f, 0.0f, 1.0f, 0.0f}, {1.0f, 100.0f, 1.0f / 32.0f}), 2,
         {1.0f - 15.0f / 3200.0f - 1.0f / 32.0f, 15.0f / 3200.0f, 2}},
        // A stage of rate 0 never ends and stays at its start level (also when curved).
        {"rate 0 holds", cTable({1.0f, 0.5f, 0.0f}, {1.0f, 0.0f}, {0.5f, 0.2f}), 50, {0.5f, 0.0f, 1}},
        {"rate scale doubles the speed", [] {
             cTable t({0.0f, 1.0f}, {0.125f});
             t.rateScale = 2.0f;
             return t;
         }(), 2, {0.5f, 0.5f, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cMultiStageEnvelopeA e = started(c.table);
        cTick t{};
        for (int32_t i = 0; i < c.ticks; ++i) t = tick(e, c.table);
        EXPECT_FLOAT_EQ(t.level, c.expected.level);
        EXPECT_FLOAT_EQ(t.phase, c.expected.phase);
        EXPECT_EQ(t.stage, c.expected.stage);
        EXPECT_TRUE(std::isfinite(t.level));
    }
}

TEST(MultiStageEnvelopeA, SustainPointHoldsUntilReleased) {
    cTable table({0.0f, 1.0f, 0.0f}, {0.5f, 0.25f});
    table.loopStart = table.loopEnd = 1;
    cMultiStageEnvelopeA e = started(table);
    const std::vector<float> held = levels(e, table, 20);
    EXPECT_EQ(held[0], 0.5f);
    for (size_t i = 1; i < held.size(); ++i) ASSERT_EQ(held[i], 1.0f) << i;
    EXPECT_EQ(e.fStage, 1);
    e.fLooping = false;  // release: continues with stage 1 on the next tick
    EXPECT_EQ(levels(e, table, 6), (std::vector<float>{0.75f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(e.fStage, 2);
}

TEST(MultiStageEnvelopeA, LoopRepeatsItsStagesUntilCleared) {
    cTable table({0.0f, 1.0f, 0.0f, 0.25f}, {0.5f, 0.5f, 0.5f});
    table.loopStart = 0;
    table.loopEnd = 2;
    cMultiStageEnvelopeA e = started(table);
    for (int32_t i = 0; i < 100; ++i) ASSERT_LT(tick(e, table).stage, 2) << i;
    e.fLooping = false;
    cTick t{};
    for (int32_t i = 0; i < 10; ++i) t = tick(e, table);
    EXPECT_EQ(t.stage, 3);
    EXPECT_EQ(t.level, 0.25f);
}

TEST(MultiStageEnvelopeA, AbsurdTablesStayBoundedAndInside) {
    // A sustain point entered at 1e30 times the previous stage's speed: the leftover phase
    // would take longer than the universe to count down one by one.
    cTable runaway({0.0f, 1.0f, 0.0f}, {0.75f, 1e30f});
    runaway.loopStart = runaway.loopEnd = 1;
    cMultiStageEnvelopeA e = started(runaway);
    for (int32_t i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(tick(e, runaway).level));
    EXPECT_EQ(e.fStage, 1);

    // Stage counts and loop starts outside the table's room.
    cTable wide({0.0f, 1.0f}, {0.5f});
    for (int32_t count : {-3, 0, 1, 9, 1000}) {
        for (int32_t loopStart : {-5, 0, 7, 100}) {
            cTable t = wide;
            t.count = count;
            t.loopStart = loopStart;
            t.loopEnd = 1;
            cMultiStageEnvelopeA env = started(t);
            for (int32_t i = 0; i < 20; ++i) {
                const cTick r = tick(env, t);
                ASSERT_GE(r.stage, 0);
                ASSERT_LT(r.stage, kN);
                ASSERT_TRUE(std::isfinite(r.level));
            }
        }
    }
}

TEST(MultiStageEnvelopeA, BadTablesGiveFiniteBoundedShapes) {
    const struct {
        const char* name;
        cTable table;
        int32_t ticks;
        cTick expected;
        float tolerance;
    } kCases[] = {
        // Curve 1 (limited to 0.99999) keeps the start level for most of the stage instead of
        // jumping to the target; curve 0 (0.00001) closes 1 - 99999^(-2f) of the distance per tick.
        {"curve 1 holds the start until late", cTable({0.0f, 1.0f}, {0.1f}, {1.0f}), 5, {0.0f, 0.5f, 0}, 1e-4f},
        {"curve 0 moves fast at first", cTable({0.0f, 1.0f}, {0.1f}, {0.0f}), 1, {0.9f, 0.1f, 0}, 1e-4f},
        {"rate 0 with curve 0.3 holds", cTable({1.0f, 0.5f, 0.0f}, {1.0f, 0.0f}, {0.5f, 0.3f}), 20,
         {0.5f, 0.0f, 1}, 0.0f},
        {"a NaN rate holds", cTable({0.2f, 1.0f}, {std::nanf("")}), 20, {0.2f, 0.0f, 0}, 0.0f},
        {"a negative rate holds", cTable({0.2f, 1.0f}, {-0.5f}), 20, {0.2f, 0.0f, 0}, 0.0f},
        {"a NaN rate ahead drops the leftover", cTable({0.0f, 1.0f, 0.0f}, {0.75f, std::nanf("")}), 2,
         {1.0f, 0.0f, 1}, 0.0f},
        {"a NaN curve is a straight line", cTable({0.0f, 1.0f}, {0.25f}, {std::nanf("")}), 2, {0.5f, 0.5f, 0}, 0.0f},
        {"an empty table holds its first level", cTable({0.7f}, {}), 3, {0.7f, 0.0f, 0}, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cTable table = c.table;
        if (std::string(c.name).find("empty") != std::string::npos) table.count = 0;
        cMultiStageEnvelopeA e = started(table);
        cTick t{};
        for (int32_t i = 0; i < c.ticks; ++i) {
            t = tick(e, table);
            ASSERT_TRUE(std::isfinite(t.level)) << i;
            ASSERT_TRUE(std::isfinite(t.phase)) << i;
        }
        EXPECT_NEAR(t.level, c.expected.level, c.tolerance);
        EXPECT_FLOAT_EQ(t.phase, c.expected.phase);
        EXPECT_EQ(t.stage, c.expected.stage);
    }
}

TEST(MultiStageEnvelopeA, ChangedCurveTakesEffectAtTheSamePosition) {
    cTable table({0.0f, 1.0f}, {0.05f}, {0.2f});
    cMultiStageEnvelopeA e = started(table);
    levels(e, table, 4);
    const double position = e.fPosition;
    table.curves[0] = 0.8f;
    const float level = tick(e, table).level;
    const double c = 0.8f;
    const double f = 0.05f;
    const double b = std::pow(1.0 / c - 1.0, -2.0 * f);
    const double expected = b * position + (1.0 - b) * c * c / (2.0 * c - 1.0);
    EXPECT_FLOAT_EQ(level, static_cast<float>(1.0 - expected));
}

} // namespace

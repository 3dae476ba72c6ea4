// The sampler engine's model objects and per-batch values: bend, vibrato, voice counts and
// the filter envelope step with their range rules, the ramps, and the idle work's kit-piece
// switching and loading cycle.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace MarzelTest;

namespace {

// Non-finite settings in the tables below fall back to a default, whereas finite values out of
// range go to the nearest limit: an infinite bend range gives 2 semitones, a range of 500 gives
// 48.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

} // namespace

TEST(SamplerEngine, BindsItsObjectsWithDefaultsAndKeepsExistingValues) {
    cSlotRig rig;
    // The object has to exist before the engine is constructed. The engine then binds to it and
    // leaves its 64 in place, instead of writing the default of 20 that the voice count test sees.
    rig.fStore->setFloat(rig.fStore->createObject("Drum_TotalVoiceCount", Model::kTypeFloat), 64.0f);
    Block::cTQAudioEngine engine(std::make_shared<Block::scAEGlobals>(), rig.args(kSlotTestFile));
    const struct {
        const char* name;
        float value;
    } kCases[] = {{"Drum_TotalVoiceCount", 64.0f}, {"Drum_MinActiveVoiceCount", 4.0f},
                  {"Drum_MaxActiveVoiceCount", 16.0f}, {"Drum_FilterEnvUpdateRate", 2.0f},
                  {"PitchBend", 0.5f}, {"Drum_PitchBendRangeUp", 2.0f}, {"Drum_PitchBendRangeDown", -2.0f},
                  {"Drum_NoteTuning_0", 0.0f}, {"Drum_NoteTuning_127", 0.0f}, {"Drum_Vibrato_XMod", 0.5f},
                  {"XMod", 0.0f}, {"IdleTimerTick", 0.0f}, {"FX_ResetCounter", 0.0f}, {"Drum_LoadingData", 0.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // An id of -1 means no such object, so the case must stop here before the id is used for a
        // read.
        ASSERT_NE(rig.id(c.name), -1);
        EXPECT_EQ(rig.fStore->getFloat(rig.id(c.name)), c.value);
    }
    // No batch has been rendered yet, so this value was taken over while the engine was being
    // constructed.
    EXPECT_EQ(engine.totalVoiceCount(), 64);
    EXPECT_EQ(rig.id("HostTempo"), -1);  // looked up only
    EXPECT_EQ(engine.values().fSampleRate, -1.0f);
    EXPECT_EQ(engine.getFilterEnvUpdateRate(), 2);
}

// A bend of 0.5 is the centre. Each half scales to its own range: 0.75 with 12 up gives (0.75 -
// 0.5) * 2 * 12 = 6 semitones. A bend of 7 is limited to 1, and ranges stop at 48 either way.
TEST(SamplerEngine, PitchBendHasADeadZoneAndFollowsTheRanges) {
    const struct {
        float bend, up, down, semitones;
    } kCases[] = {
        {0.5f, 2.0f, -2.0f, 0.0f},    {0.475f, 2.0f, -2.0f, 0.0f}, {0.525f, 2.0f, -2.0f, 0.0f},
        {1.0f, 2.0f, -2.0f, 2.0f},    {0.0f, 2.0f, -2.0f, -2.0f},  {0.75f, 12.0f, -2.0f, 6.0f},
        {0.0f, 2.0f, -12.0f, -12.0f}, {kNaN, 2.0f, -2.0f, 0.0f},   {7.0f, 2.0f, -2.0f, 2.0f},
        {1.0f, 500.0f, -2.0f, 48.0f}, {1.0f, kInf, -2.0f, 2.0f},   {0.0f, 2.0f, -500.0f, -48.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.bend << " " << c.up << " " << c.down);
        // Each case needs a fresh engine. With a shared one, the later cases would glide from the
        // previous bend and one batch would not reach the expected value.
        cEngineRig rig;
        rig.set("PitchBend", c.bend);
        rig.set("Drum_PitchBendRangeUp", c.up);
        rig.set("Drum_PitchBendRangeDown", c.down);
        rig.render();  // the first batch jumps
        EXPECT_FLOAT_EQ(rig.fEngine->pitchBendSemitones(), c.semitones);
    }
}

TEST(SamplerEngine, RampsGlideOverTheirLengthAndJumpAfterARestart) {
    cEngineRig rig;
    // Uses up the jump of the first batch, so that the bend change that follows is glided.
    rig.render();
    rig.set("PitchBend", 1.0f);
    std::vector<float> path;
    for (int b = 0; b < 10; ++b) {
        rig.render();
        path.push_back(rig.fEngine->pitchBendSemitones());
    }
    // 8 steps of 2/9, then the target.
    for (int b = 0; b < 8; ++b) EXPECT_NEAR(path[static_cast<size_t>(b)], 2.0f * static_cast<float>(b + 1) / 9.0f, 1e-5f) << b;
    // The ninth batch must land on the target itself. The steps before it are compared with a
    // tolerance, but a sum of ninths could miss 2 by a rounding error.
    EXPECT_EQ(path[8], 2.0f);
    rig.set("PitchBend", 0.0f);
    // Without the restart the next batch would take just a small step down from 2. With it the
    // bend goes straight to the lower range limit.
    rig.fEngine->restartRamps();
    rig.render();
    EXPECT_EQ(rig.fEngine->pitchBendSemitones(), -2.0f);

    // XMod at 48 kHz: 15 batches of 20 ms, steps of at most 4410 / 48000.
    EXPECT_EQ(rig.fEngine->xModRampLength(), 15);
    EXPECT_FLOAT_EQ(rig.fEngine->xModRampLargestStep(), 4410.0f / 48000.0f);
    rig.set("XMod", 1.0f);
    rig.render();
    // A ramp length of 15 means 15 steps and then the target, so one step is a sixteenth of the
    // way. That is 0.0625, below the largest step of about 0.0919, so the step limit doesn't act
    // here.
    EXPECT_FLOAT_EQ(rig.fEngine->values().fXModSmoothed, 1.0f / 16.0f);
    rig.set("XMod", kNaN);  // the default, 0
    // Twenty batches are more than the ramp takes, so the value has settled and can be compared
    // exactly.
    for (int b = 0; b < 20; ++b) rig.render();
    EXPECT_EQ(rig.fEngine->values().fXModSmoothed, 0.0f);
}

// The rate is not linear: 0.5 gives 6 Hz, a quarter of the 24 Hz at 1, and the bottom is held at
// 0.1 Hz. With XMod at 1 the depth is scaled by twice Drum_Vibrato_XMod: 0.4 * 2 * 0.25 = 0.2. At
// 0.5 that factor is 1, so XMod has no effect.
TEST(SamplerEngine, VibratoRateAndDepth) {
    const struct {
        float rate, depth, vibratoXMod, xMod, hz, resultDepth;
    } kCases[] = {
        {0.0f, 0.5f, 0.5f, 0.0f, 0.1f, 0.5f},  {0.5f, 0.5f, 0.5f, 1.0f, 6.0f, 0.5f},
        {1.0f, 0.5f, 0.5f, 0.0f, 24.0f, 0.5f}, {kNaN, kNaN, kNaN, kNaN, 0.1f, 0.0f},
        {9.0f, 3.0f, 0.5f, 0.0f, 24.0f, 1.0f}, {-1.0f, 0.5f, 1.0f, 1.0f, 0.1f, 1.0f},
        {0.5f, 0.5f, 0.0f, 1.0f, 6.0f, 0.0f},  {0.5f, 0.5f, 0.75f, 1.0f, 6.0f, 0.75f},
        {0.5f, 0.4f, 0.25f, 1.0f, 6.0f, 0.2f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.depth << " " << c.vibratoXMod << " " << c.xMod);
        cEngineRig rig;
        rig.set("Drum_Vibrato_Rate", c.rate);
        rig.set("Drum_Vibrato_Depth", c.depth);
        rig.set("Drum_Vibrato_XMod", c.vibratoXMod);
        rig.set("XMod", c.xMod);
        // One batch is enough because the first one takes XMod over at once rather than gliding to
        // it.
        rig.render();
        EXPECT_NEAR(rig.fEngine->values().fVibratoRateHz, c.hz, 1e-5f);
        EXPECT_NEAR(rig.fEngine->values().fVibratoDepth, c.resultDepth, 1e-6f);
    }
}

// Fractions are cut off, not rounded: 33.9 voices become 33. Counts stay within 1 .. 200 and the
// step within 2 .. 64. Each value is limited by itself, so a total of 1 can stand beside a maximum
// of 200.
TEST(SamplerEngine, VoiceCountsAndFilterEnvelopeStepAreLimited) {
    const struct {
        float total, minimum, maximum, rate;
        int32_t total2, minimum2, maximum2, rate2;
    } kCases[] = {
        {300.0f, 4.0f, 16.0f, 2.0f, 200, 4, 16, 2}, {0.0f, -5.0f, 1e9f, 1.0f, 1, 1, 200, 2},
        {kNaN, kInf, -kInf, kNaN, 20, 4, 16, 2},    {33.9f, 7.5f, 20.2f, 100.0f, 33, 7, 20, 64},
        {20.0f, 4.0f, 16.0f, 17.9f, 20, 4, 16, 17},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.total << " " << c.minimum << " " << c.maximum << " " << c.rate);
        cEngineRig rig;
        rig.set("Drum_TotalVoiceCount", c.total);
        rig.set("Drum_MinActiveVoiceCount", c.minimum);
        rig.set("Drum_MaxActiveVoiceCount", c.maximum);
        rig.set("Drum_FilterEnvUpdateRate", c.rate);
        EXPECT_EQ(rig.fEngine->getFilterEnvUpdateRate(), 2);  // until a batch reads it
        rig.render();
        EXPECT_EQ(rig.fEngine->totalVoiceCount(), c.total2);
        EXPECT_EQ(rig.fEngine->minActiveVoiceCount(), c.minimum2);
        EXPECT_EQ(rig.fEngine->maxActiveVoiceCount(), c.maximum2);
        EXPECT_EQ(rig.fEngine->getFilterEnvUpdateRate(), c.rate2);
    }
}

TEST(SamplerEngine, RendersSilenceUntilPrepared) {
    for (const float rate : {-1.0f, 0.0f, kNaN, kInf}) {
        SCOPED_TRACE(rate);
        cEngineRig rig(kSlotTestFile, rate);
        // Filling the buffer with 7 shows that the engine writes the zeros itself. Untouched
        // memory that happened to be zero would otherwise pass.
        std::fill(rig.fSamples.begin(), rig.fSamples.end(), 7.0f);
        // The note-on makes sure that the silence comes from the unusable sample rate and not from
        // having nothing to play.
        rig.render({midiEvent(0x90, 36, 100)});
        EXPECT_EQ(rig.fEngine->values().fSampleRate, -1.0f);
        for (float s : rig.fSamples) ASSERT_EQ(s, 0.0f);
        for (size_t c = 0; c < rig.fPointers.size(); ++c) EXPECT_TRUE(rig.fSilent[c]);
    }
}

TEST(SamplerEngine, LoadingCycleWithoutStacksEndsAtOnce) {
    cEngineRig rig;
    rig.tick();
    EXPECT_EQ(rig.get("Drum_LoadingProgress"), 1.0f);  // no cycle: kept at 1
    // Starting from 5 tells counting up apart from setting the counter to 1.
    rig.set("FX_ResetCounter", 5.0f);
    rig.fEngine->sampleSetChanged();
    EXPECT_EQ(rig.get("FX_ResetCounter"), 6.0f);
    EXPECT_EQ(rig.get("Drum_LoadingProgress"), 0.0f);
    EXPECT_EQ(rig.get("Drum_LoadingData"), 1.0f);
    // The cycle ends in two ticks: this one brings the progress to 1 while the loading flag stays
    // set, and the next one clears the flag.
    rig.tick();
    EXPECT_EQ(rig.get("Drum_LoadingProgress"), 1.0f);
    EXPECT_EQ(rig.get("Drum_LoadingData"), 1.0f);
    rig.tick();  // no sample manager: done
    EXPECT_EQ(rig.get("Drum_LoadingData"), 0.0f);
}

TEST(SamplerEngine, IdleTickSwitchesKitPiecesAndProgressRisesAsHeadsArrive) {
    cEngineRig rig;
    auto [kickA, kickB] = rig.fRig.fSamples->addStack(5, 36);
    // The second stack belongs to the same kit piece on another stroke. It therefore counts
    // towards the progress although no note asks for it.
    auto [rimA, rimB] = rig.fRig.fSamples->addStack(5, 37);
    for (cSamplerTestSupplier* s : {kickA, kickB, rimA, rimB}) s->fResident = false;
    // The reference leads into the engine's slot parameters, so it must not be read after the
    // engine is reset below.
    const Block::cAEKPSlotParams& slot = *rig.fEngine->slotParams()[0];

    rig.set(kickParam("KPSelection"), 5.0f);
    EXPECT_EQ(slot.fInUseKitPiece[0].load(), 0);  // until the idle work
    rig.tick();
    EXPECT_EQ(slot.fInUseKitPiece[0].load(), 5);
    EXPECT_EQ(kickA->fUsage, 1);
    EXPECT_EQ(rig.get("FX_ResetCounter"), 1.0f);
    EXPECT_EQ(rig.get("Drum_LoadingData"), 1.0f);
    // The switch started the cycle; the tick's progress step then found nothing loaded.
    EXPECT_FLOAT_EQ(rig.get("Drum_LoadingProgress"), 0.001f);

    // Two of the kit piece's four suppliers have now arrived, hence a progress of 0.5.
    kickA->fResident = kickB->fResident = true;
    rig.tick();
    EXPECT_FLOAT_EQ(rig.get("Drum_LoadingProgress"), 0.5f);
    rig.tick();  // nothing new: progress never falls
    EXPECT_FLOAT_EQ(rig.get("Drum_LoadingProgress"), 0.5f);
    rimA->fResident = rimB->fResident = true;
    rig.tick();
    EXPECT_EQ(rig.get("Drum_LoadingProgress"), 1.0f);
    EXPECT_EQ(rig.get("Drum_LoadingData"), 1.0f);
    rig.tick();
    EXPECT_EQ(rig.get("Drum_LoadingData"), 0.0f);
    EXPECT_EQ(rig.get("Drum_LoadingProgress"), 1.0f);

    // The engine's going gives the stacks back without starting a cycle.
    rig.fEngine.reset();
    // The usage count was 1 since the switch. Its return to 0 shows that the engine's destruction
    // paired the release with the earlier claim.
    EXPECT_EQ(kickA->fUsage, 0);
    EXPECT_EQ(rig.get("Drum_LoadingData"), 0.0f);
    EXPECT_EQ(rig.get("FX_ResetCounter"), 1.0f);
    rig.tick();  // nobody listens any more
}

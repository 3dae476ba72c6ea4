// A voice's filter and EQ control: the cutoff law, the per-batch filter steps and their ramps,
// the smoothed resonance, and the EQ sets designed at trigger with gains that follow the EQ
// envelope.
#include "AEVoiceFilter.h"
#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace Block;
using MarzelTest::cVoiceRig;
using SV = cAEFilterParamBuffers::eStateVariable;
using OP = cAEFilterParamBuffers::eOnePole;

constexpr float kPi = 3.14159265358979323846f;

// A cutoff from 0 to 1 spans 120 semitones, so 0.1 is an octave and 0.5 is note 72, or 523.25 Hz.
// The result stays between note 12 and the lower of note 132 and 0.4999 of the sample rate.
TEST(VoiceFilter, CutoffRunsFromNoteTwelveToNoteOneThirtyTwo) {
    const struct {
        const char* name;
        // The three depths are neutral at 0.5, where their inputs have no effect, and reach -1 at
        // 0 and +1 at 1. A velocity depth of 0 with velocity 0.1 gives -0.1, an octave down from
        // 523.25 to 261.63 Hz.
        float cutoff, xmod2Cutoff, key2Cutoff, vel2Cutoff, envAmount, env, velocity;
        // Key tracking counts semitones from stroke 84, so stroke 96 at full depth adds 12.
        int32_t stroke;
        // Cross-modulation covers a share of the distance to the end of the range. From note 72,
        // full depth with 0.5 goes halfway to note 132, which is note 102 or 2959.96 Hz.
        float xmod, sampleRate, hz;
    } kCases[] = {
        {"cutoff 0 alone", 0.0f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.7f, 30, 1.0f, 44100.0f, 16.351598f},
        {"cutoff 1 alone", 1.0f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.7f, 30, 1.0f, 44100.0f, 16744.036f},
        {"cutoff 1 limited", 1.0f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.7f, 30, 1.0f, 32000.0f, 0.4999f * 32000.0f},
        {"cross-modulation opens", 0.0f, 1.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 84, 1.0f, 44100.0f, 16744.036f},
        {"cross-modulation closes", 1.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 84, 1.0f, 44100.0f, 16.351598f},
        {"half cross-modulation", 0.5f, 1.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 84, 0.5f, 44100.0f, 2959.9553f},
        {"envelope adds an octave", 0.5f, 0.5f, 0.5f, 0.5f, 0.1f, 1.0f, 0.0f, 84, 0.0f, 44100.0f, 1046.5023f},
        {"key adds an octave", 0.5f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 96, 0.0f, 44100.0f, 1046.5023f},
        {"velocity takes an octave", 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.1f, 84, 0.0f, 44100.0f, 261.62557f},
        {"below note 12", 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 84, 0.0f, 44100.0f, 16.351598f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cAEFilterCutoffInputs in;
        in.fCutoff = c.cutoff;
        in.fXMod2Cutoff = c.xmod2Cutoff;
        in.fKey2Cutoff = c.key2Cutoff;
        in.fVel2Cutoff = c.vel2Cutoff;
        in.fEnvAmount = c.envAmount;
        in.fVelocity = c.velocity;
        in.fStrokeIndex = c.stroke;
        in.fXMod = c.xmod;
        in.fSampleRate = c.sampleRate;
        // The function returns a fraction of the sample rate, so the product is in Hz. The
        // tolerance is relative because the expected values span ten octaves.
        EXPECT_NEAR(AEFilterCutoff(in, c.env) * c.sampleRate, c.hz, c.hz * 2e-5f);
    }
}

TEST(VoiceFilter, UpdateRateGivesTheStepsAndTheFramesThatReadThem) {
    const struct {
        int32_t rate, usable, steps;
        int32_t stepOfFrame63;
    } kCases[] = {
        {2, 2, 32, 31}, {3, 3, 21, 0}, {1, 2, 32, 31}, {0, 2, 32, 31}, {8, 8, 8, 7}, {64, 64, 1, 0}, {500, 64, 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        // Rates below 2 become 2 and rates above 64 become 64, so a batch has between 1 and 32
        // steps.
        const int32_t usable = AEUsableFilterRate(c.rate);
        EXPECT_EQ(usable, c.usable);
        EXPECT_EQ(kBatchFrames / usable, c.steps);
        // A frame finds its step by a shift: at rate 8 the shift is 3 and frame 63 reads step 7.
        // Rate 3 is no power of two; there even frame 63 reads step 0, so the whole batch uses the
        // first of its 21 steps.
        EXPECT_EQ(63 >> FilterStepShift(usable), c.stepOfFrame63);
    }
}

// The end coefficients of one family at a cutoff, by the closed forms.
float endCoefficient(int32_t iType, float iC) {
    // iC is a fraction of the sample rate. At 0.1 the feedback is about 0.5335 and the sine form
    // about 0.6180; at 0.2 they are about 0.2846 and 1.1756.
    if (iType == 30) return std::exp(-2.0f * kPi * iC);
    return 2.0f * std::sin(kPi * iC);  // types 20 .. 25
}

TEST(VoiceFilter, StepsRampLinearlyFromTheLastBatchToTheEnd) {
    for (const int32_t type : {20, 30}) {
        for (const int32_t steps : {32, 21, 8, 1}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << ", " << steps << " steps");
            cAEFilterParamBuffers params;
            cAEVoiceFilterState state;
            std::vector<float> cutoffs(static_cast<size_t>(steps), 0.1f);
            // This batch is there to leave its end coefficients behind, as the point from which
            // the next one ramps.
            AEUpdateFilterParams(params, state, type, 0.5f, cutoffs.front(), cutoffs.back(), steps);
            cutoffs.assign(static_cast<size_t>(steps), 0.2f);
            AEUpdateFilterParams(params, state, type, 0.5f, cutoffs.front(), cutoffs.back(), steps);
            const float start = endCoefficient(type, 0.1f);
            const float end = endCoefficient(type, 0.2f);
            for (int32_t j = 0; j < steps; ++j) {
                // The ramp is linear in the coefficient, not in the cutoff, and its last step
                // lands on the end. For type 20 with 32 steps, step 0 is 0.6180 + 0.5575 / 32,
                // about 0.6354. A single step goes straight to the end.
                const float expected = start + (end - start) * static_cast<float>(j + 1) / static_cast<float>(steps);
                const float got = type == 30 ? params.fOnePole[j][OP::kOPFeedback] : params.fStateVariable[j][SV::kSVF];
                EXPECT_NEAR(got, expected, 1e-5f) << "step " << j;
            }
            if (type == 30) {
                const float e = params.fOnePole[0][OP::kOPFeedback];
                // Both gains stay tied to the feedback during the ramp. With 32 steps the feedback
                // at step 0 is about 0.5257, which gives 0.4743 and 0.7629.
                EXPECT_FLOAT_EQ(params.fOnePole[0][OP::kOPGain], 1.0f - e);
                EXPECT_FLOAT_EQ(params.fOnePole[0][OP::kOPHighGain], (1.0f + e) / 2.0f);
            }
            if (steps < 32) {  // the steps beyond the batch's are not touched
                EXPECT_EQ(params.fStateVariable[31][SV::kSVCutoff], -1.0f);
                EXPECT_EQ(params.fOnePole[31][OP::kOPCutoff], -1.0f);
            }
        }
    }
}

TEST(VoiceFilter, StateVariableEndFollowsItsDampingLaw) {
    cAEFilterParamBuffers params;
    cAEVoiceFilterState state;
    AEUpdateFilterParams(params, state, 0, 0.0f, 0.05f, 0.08f, 32);
    const float* end = params.fStateVariable[31];
    const float w = kPi * 0.08f;
    // For a cutoff of 0.08, w is about 0.2513 and f about 0.2362. The entry at step 31 follows the
    // last cutoff passed in, not the first one of 0.05.
    const float f = std::sqrt(2.0f * (1.0f - std::cos(w)) * std::sin(w) / ((1.0f - std::cos(w)) * 1.0f + std::sin(w)));
    EXPECT_NEAR(state.fResonance, 1.4142136f, 1e-4f);
    EXPECT_FLOAT_EQ(end[SV::kSVCutoff], 0.08f);
    EXPECT_NEAR(end[SV::kSVF], f, 1e-6f);
    EXPECT_NEAR(end[SV::kSVTwoMinusF], 2.0f - f, 1e-6f);
    // The damping is capped at 2 - f. Here it is about 1.343 against a cap of 1.764, so the cap
    // does not act.
    EXPECT_NEAR(end[SV::kSVDamping], std::min(state.fResonance * f / std::sin(w), 2.0f - f), 1e-5f);
    // The same cutoff and resonance leave the entry as it is.
    const float before[SV::kSVSize] = {end[0], end[1], end[2], end[3], end[4], end[5]};
    AEUpdateFilterParams(params, state, 0, 0.0f, 0.05f, 0.08f, 32);
    for (int32_t k = 0; k < SV::kSVSize; ++k) EXPECT_EQ(end[k], before[k]);
}

TEST(VoiceFilter, ResonanceMovesAtMostAStepPerBatchAndJumpsOnANewType) {
    cAEFilterParamBuffers params;
    cAEVoiceFilterState state;
    std::vector<float> cutoffs(32, 0.1f);
    AEUpdateFilterParams(params, state, 0, 0.0f, cutoffs.front(), cutoffs.back(), 32);
    EXPECT_NEAR(state.fResonance, 1.4142136f, 1e-4f);  // the first batch jumps
    // The rows run in order on one state, so each expected value depends on the rows before it.
    // The stored value falls as the resonance rises, by at most 0.015 per batch while the type
    // stays the same. Type 1 after type 0 goes to 0.2 at once, while the next row, with the type
    // unchanged, gets only to 0.215.
    const struct {
        int32_t type;
        float resonance, q;
    } kBatches[] = {
        {0, 1.0f, 1.4142136f - 0.015f},     {0, 1.0f, 1.4142136f - 0.030f}, {0, 0.0f, 1.4142136f - 0.015f},
        {0, 0.0f, 1.4142136f},              {1, 1.0f, 0.2f},                {1, 0.0f, 0.2f + 0.015f},
        {2, 1.0f, 0.065f},                  {2, 1.0f, 0.065f},
        {30, 0.0f, 0.065f},                 {2, 0.0f, 1.4142136f},  // a one-pole batch between: a new type
        {2, 1.0f, 1.4142136f - 0.015f},     {7, 1.0f, 1.4142136f - 0.015f}, {2, 1.0f, 0.065f},  // so is an unfiltered one
    };
    for (const auto& b : kBatches) {
        SCOPED_TRACE(::testing::Message() << "type " << b.type << ", resonance " << b.resonance);
        AEUpdateFilterParams(params, state, b.type, b.resonance, cutoffs.front(), cutoffs.back(), 32);
        EXPECT_NEAR(state.fResonance, b.q, 1e-5f);
        // Types 30 and 7 have no resonance of their own to store, and the state keeps the value of
        // the last batch that had one.
        if (b.type <= 4) {
            EXPECT_EQ(params.fStateVariable[31][SV::kSVResonance], state.fResonance);
        }
    }
}

TEST(VoiceFilter, FirstBatchOfANoteRampsFromItsOwnFirstStep) {
    for (const int32_t type : {0, 20, 30}) {
        for (const bool first : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << (first ? ", first batch" : ", later batch"));
            cAEFilterParamBuffers params;
            cAEVoiceFilterState state;
            std::vector<float> cutoffs(32, 0.3f);  // the previous note
            AEUpdateFilterParams(params, state, type, 0.5f, cutoffs.front(), cutoffs.back(), 32);
            // Set by hand as at the start of a note. The update clears it, so the batches that
            // follow ramp again.
            state.fFirstBatch = first;
            cutoffs.assign(32, 0.05f);
            AEUpdateFilterParams(params, state, type, 0.5f, cutoffs.front(), cutoffs.back(), 32);
            EXPECT_FALSE(state.fFirstBatch);
            auto coefficient = [&](int32_t j) {
                return type == 30 ? params.fOnePole[j][OP::kOPFeedback] : params.fStateVariable[j][SV::kSVF];
            };
            // The cutoff is constant within this batch, so without a ramp the first and last steps
            // are equal. In a later batch of type 20, step 0 is still at about 1.577, close to the
            // 1.618 of cutoff 0.3, while step 31 is at 0.313.
            if (first)
                EXPECT_EQ(coefficient(0), coefficient(31));  // no ramp from the previous note
            else
                EXPECT_GT(std::fabs(coefficient(0) - coefficient(31)), 1e-3f);
        }
    }
}

//==== the EQ ====

// Kick with the EQ on: band 1 off, band 2 at freq(0.5) = 632.46 Hz, gain 0.8, q 0.7.
struct cEQRig : cVoiceRig {
    cEQRig() {
        set("EnvFiltersEnable", 1.0f);
        set("EQ_Enable", 1.0f);
        set("EQ_Band1_Freq", 0.0f);
        set("EQ_Band2_Freq", 0.5f);
        set("EQ_Band2_Gain", 0.8f);
        set("EQ_Band2_Q", 0.7f);
        voice.ResetAudio(44100.0f);
    }
    // Built on the engine of the base class, which exists by then because a base is constructed
    // before the members.
    cAEVoice voice{fEngine};
};

constexpr float kBand2Hz = 632.45553f;

// Follows the two stages of a band: a design at its base gain, then a change to the gain in use.
// Without a change the design stays untouched, so no rounding is added.
Filters::BiQuadFilter::Params peak(float iNormalized, float iGain, float iAppliedGain) {
    Filters::BiQuadFilter::Params p;
    p.Setup(Filters::BiQuadFilter::kPeakingDB, iNormalized, 0.7f, iGain);
    if (iAppliedGain != iGain) p.ChangeGain(Filters::BiQuadFilter::kPeakingDB, iAppliedGain);
    return p;
}

void expectSameParams(const Filters::BiQuadFilter::Params& a, const Filters::BiQuadFilter::Params& b) {
    EXPECT_FLOAT_EQ(a.fB0, b.fB0);
    EXPECT_FLOAT_EQ(a.fB1, b.fB1);
    EXPECT_FLOAT_EQ(a.fB2, b.fB2);
    EXPECT_FLOAT_EQ(a.fA1, b.fA1);
    EXPECT_FLOAT_EQ(a.fA2, b.fA2);
}

TEST(VoiceEQ, BandsAreDesignedAtTriggerAndFollowTheEnvelope) {
    const struct {
        const char* name;
        // The applied gain is the base gain times minus the level, which is 1 with the envelope
        // off and 1.5 V - 1 otherwise. V = 1 gives 0.8 x -0.5 = -0.4, and V = 2/3 gives 0.
        float envEnable, envLevel, appliedGain;
    } kCases[] = {
        {"envelope off", 0.0f, 1.0f, -0.8f},
        {"envelope at 0.5", 1.0f, 1.0f, -0.4f},  // levels 1.5 V - 1
        {"envelope at 0", 1.0f, 2.0f / 3.0f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cEQRig rig;
        rig.set("EQ_Env_Enable", c.envEnable);
        rig.set("EQ_Env_InitialLevel", c.envLevel);
        rig.set("EQ_Env_ReleaseLevel", c.envLevel);
        rig.trigger(rig.voice);
        rig.set("EQ_Band1_Freq", 0.5f);  // too late for this note
        rig.render(rig.voice);
        const cAEEQParamBuffers& eq = rig.voice.eqSet(0);
        EXPECT_FALSE(eq.fBandOn[0]);
        EXPECT_TRUE(eq.fBandOn[1]);
        for (int32_t b = 2; b < cAEEQParamBuffers::kBands; ++b) EXPECT_FALSE(eq.fBandOn[b]);
        EXPECT_FLOAT_EQ(eq.fBaseGain[1], 0.8f);
        EXPECT_NEAR(eq.fCurrentGain[1], c.appliedGain, 1e-6f);
        // The reference takes the gain the voice really holds, not the table's value, so the
        // tolerance allowed above does not spill into the coefficients.
        expectSameParams(eq.fParams[1], peak(kBand2Hz / 44100.0f, 0.8f, eq.fCurrentGain[1]));
        EXPECT_FALSE(rig.voice.fSecondEQSet);
    }
}

TEST(VoiceEQ, OverheadRoomPitchOfItsOwnGivesASecondSet) {
    const struct {
        const char* name;
        float ohRoomOffset;
        Block::eAEMultiSamplesPerSlot kind;
        double rate;
        bool secondSet;
        // The first scale is the playback rate. The second also takes the offset, where 0.25 away
        // from 0.5 is half an octave: an offset of 0.25 at rate 2 gives 2 x 0.7071 = 1.4142.
        float firstScale, secondScale;
    } kCases[] = {
        {"same pitch", 0.5f, kAEMainSound, 1.0, false, 1.0f, 0.0f},
        {"half an octave up", 0.75f, kAEMainSound, 1.0, true, 1.0f, 1.4142135f},
        {"at double speed", 0.25f, kAEMainSound, 2.0, true, 2.0f, 1.4142135f},
        {"noises follow the rate only", 0.75f, kAENoises, 1.0, false, 1.0f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cEQRig rig;
        rig.set("Pitch_Enable", 1.0f);
        rig.set("Pitch_OHRoomOffset", c.ohRoomOffset);
        // The checks below come before any render, so they see the sets as the trigger designed
        // them.
        rig.trigger(rig.voice, 1.0f, 0, 0, c.kind, nullptr, c.rate);
        EXPECT_EQ(rig.voice.fSecondEQSet, c.secondSet);
        // A set that is not needed has to have its band off.
        EXPECT_EQ(rig.voice.eqSet(1).fBandOn[1], c.secondSet);
        // The applied gain equals the base gain here, because the envelope has not yet acted on
        // the design.
        expectSameParams(rig.voice.eqSet(0).fParams[1], peak(kBand2Hz * c.firstScale / 44100.0f, 0.8f, 0.8f));
        if (c.secondSet)
            expectSameParams(rig.voice.eqSet(1).fParams[1], peak(kBand2Hz * c.secondScale / 44100.0f, 0.8f, 0.8f));
    }
}

} // namespace

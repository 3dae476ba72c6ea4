// A kit-piece slot's parameters: the laws that turn model values into what the voices read,
// the range rules for values from outside, binding, and set and default registration.
#include "SlotTestSupport.h"
#include "TQExceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace MarzelTest;
using Block::cAEKPSlotParams;

namespace {

// Put in as parameter values to check that neither reaches what the voices read.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Every value a voice or the triggering reads.
std::vector<float> valuesOf(const cAEKPSlotParams& iSlot) {
    // The order of the pushes sets the entry number printed when a value is not finite, so a
    // maintainer can count back to the field. Integer and bool fields are left out, as they cannot
    // hold NaN or infinity.
    std::vector<float> v(iSlot.fKitPieceGain.begin(), iSlot.fKitPieceGain.end());
    for (float x : {iSlot.fLevel, iSlot.fMicBalance, iSlot.fEQEnvEnable, iSlot.fPitchCourse, iSlot.fPitchSemitones,
                    iSlot.fPitchOHRoomOffset, iSlot.fPitchRatioDirect, iSlot.fPitchRatioOHRoom, iSlot.fHiFreq,
                    iSlot.fLoFreq, iSlot.fHiLoLowPassCoef, iSlot.fHiLoHighPassCoef, iSlot.f40HzCoef, iSlot.fMuteTime,
                    iSlot.fHalfMuteTime, iSlot.fMuteStep, iSlot.fHalfMuteStep, iSlot.fRateShiftRatio,
                    iSlot.fSampleRate})
        v.push_back(x);
    // The tables' levels, rates and curves are taken whole, including entries that no parameter in
    // these tests sets.
    for (const Block::cAEEnvelopeTable* table : {&iSlot.fPitchEnv, &iSlot.fEQEnv, &iSlot.fAmpEnv, &iSlot.fFilterEnv}) {
        v.push_back(table->fRateScale);
        v.insert(v.end(), std::begin(table->fLevels), std::end(table->fLevels));
        v.insert(v.end(), std::begin(table->fRates), std::end(table->fRates));
        v.insert(v.end(), std::begin(table->fCurves), std::end(table->fCurves));
    }
    v.insert(v.end(), iSlot.fEQBandFreq.begin(), iSlot.fEQBandFreq.end());
    for (const auto& mix : iSlot.fMicrophones) {
        v.insert(v.end(), {mix.fLevelValue, mix.fLevelGain, mix.fPan, mix.fWidth, mix.fInvertSign});
        v.insert(v.end(), std::begin(mix.fMatrix), std::end(mix.fMatrix));
    }
    // Adds the values as kept per parameter, next to the ones derived from them above, since the
    // two can differ: a MicBalance of 7 is kept as 7 but read as 1.
    for (int p = 0; p < Block::kSlotParamCount; ++p) v.push_back(iSlot.value(static_cast<Block::eTQKPSlotParam>(p)));
    return v;
}

// A set is an object named "Set_" plus its name, holding an array of object ids. A set that does
// not exist answers false, just like one without the object, so a false result does not show that
// the set is there.
bool inSet(cSlotRig& ioRig, const std::string& iSet, const std::string& iObject) {
    const int32_t set = ioRig.id("Set_" + iSet);
    if (set < 0) return false;
    const std::vector<int32_t> ids = Model::readIntArray(ioRig.fStore, set);
    return std::find(ids.begin(), ids.end(), ioRig.id(iObject)) != ids.end();
}

// Holds no state; each test builds its own rig.
class SlotParams : public ::testing::Test {};

} // namespace

// Each row sets one parameter of a freshly built slot and reads one value derived from it. Rows
// for the same parameter give the ends of its law, a point between them or the edge of a
// threshold.
TEST_F(SlotParams, LawsTurnValuesIntoWhatVoicesRead) {
    using tGet = std::function<float(const cAEKPSlotParams&)>;
    // The getters named here serve several rows; the ones used once are written in the table.
    const tGet level = [](const cAEKPSlotParams& s) { return s.fLevel; };
    // Release sounds have a kit-piece gain of their own: 0.5 is unity, and just below 0.005 the
    // gain is exactly 0 instead of a very small number.
    const tGet releaseGain = [](const cAEKPSlotParams& s) { return s.fKitPieceGain[Block::kAEReleaseSound]; };
    // The 0 .. 1 value spans -12 .. 12 semitones in whole steps: 0.54 x 24 - 12 = 0.96, which
    // becomes 1.
    const tGet rateShift = [](const cAEKPSlotParams& s) { return static_cast<float>(s.fRateShift); };
    // Two to the power of shift / 12, so -12 semitones give 0.5 and 12 give 2.
    const tGet rateRatio = [](const cAEKPSlotParams& s) { return s.fRateShiftRatio; };
    // A logarithmic scale from 20 to 20000 Hz: the middle is 20 x the square root of 1000, or
    // 632.4555.
    const tGet loFreq = [](const cAEKPSlotParams& s) { return s.fLoFreq; };
    // Unlike the Hi/Lo filter, whose range starts at 20 Hz, a band's frequency is exactly 0 at the
    // value 0.
    const tGet band3 = [](const cAEKPSlotParams& s) { return s.fEQBandFreq[2]; };
    // Curves are kept just inside 0 and 1, at 0.00001 and 0.99999, so the ends themselves are not
    // reached.
    const tGet pitchCurve = [](const cAEKPSlotParams& s) { return s.fPitchEnv.fCurves[1]; };
    const struct {
        // Without the slot's prefix, which kickParam adds.
        const char* name;
        // As written to the model, at times far outside the parameter's range to show where it is
        // bound. A NaN for EQ_Band1_Q, for instance, comes back as 0.7.
        float value;
        tGet get;
        // Some limits to know: on/off values differ at the middle, as 0.5 switches Mute on but
        // leaves UseAlts off. NoteTranspose drops its fraction towards zero, -3.7 to -3. A
        // MuteTime of 0 becomes 0.000001 s, which keeps the step 2 / (rate x time) finite.
        // 2147483647 has no exact float form, but the literal and the converted integer round to
        // the same float.
        float expected;
        // 0 asks for the exact value. It is used where a result is bound, switched or passed
        // through, not computed with rounding.
        float tolerance;
    } kCases[] = {
        {"Level", 0.7579823f, level, 1.0f, 1e-4f},
        {"Level", 1.0f, level, std::sqrt(10.0f), 1e-4f},
        {"Level", 0.0099f, level, 0.0f, 0.0f},
        {"Level", 0.0f, level, 0.0f, 0.0f},
        {"ReleaseKPGain", 0.5f, releaseGain, 1.0f, 1e-6f},
        {"ReleaseKPGain", 0.0049f, releaseGain, 0.0f, 0.0f},
        {"NoisesKPGain", 0.5f, [](const cAEKPSlotParams& s) { return s.fKitPieceGain[Block::kAENoises]; }, 1.0f, 1e-6f},
        {"AmpEnv_SustainLevel", 1.0f, [](const cAEKPSlotParams& s) { return s.fAmpEnv.fLevels[3]; }, 1.0f, 1e-6f},
        {"AmpEnv_AttackLevel", 0.019f, [](const cAEKPSlotParams& s) { return s.fAmpEnv.fLevels[1]; }, 0.0f, 0.0f},
        {"AmpEnv_ReleaseLevel", 0.25f, [](const cAEKPSlotParams& s) { return s.fAmpEnv.fLevels[4]; }, 0.25f, 0.0f},
        {"RateShift", 0.0f, rateShift, -12.0f, 0.0f},
        {"RateShift", 0.0f, rateRatio, 0.5f, 1e-6f},
        {"RateShift", 0.5f, rateShift, 0.0f, 0.0f},
        {"RateShift", 0.54f, rateShift, 1.0f, 0.0f},
        {"RateShift", 1.0f, rateShift, 12.0f, 0.0f},
        {"RateShift", 1.0f, rateRatio, 2.0f, 1e-6f},
        {"FilterHiLo_LoFreq", 0.0f, loFreq, 20.0f, 1e-4f},
        {"FilterHiLo_LoFreq", 0.5f, loFreq, 632.4555f, 1e-2f},
        {"FilterHiLo_HiFreq", 1.0f, [](const cAEKPSlotParams& s) { return s.fHiFreq; }, 20000.0f, 1e-1f},
        {"EQ_Band3_Freq", 0.0f, band3, 0.0f, 0.0f},
        {"EQ_Band3_Freq", 1.0f, band3, 20000.0f, 1e-1f},
        {"EQ_Band3_Gain", 0.25f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotEQBand3Gain); }, 0.25f, 0.0f},
        {"PitchEnv_Curve", 0.0f, pitchCurve, 0.00001f, 0.0f},
        {"PitchEnv_Curve", 1.0f, pitchCurve, 0.99999f, 0.0f},
        {"AmpEnv_ReleaseCurve", 0.3f, [](const cAEKPSlotParams& s) { return s.fAmpEnv.fCurves[3]; }, 0.3f, 0.0f},
        {"FilterEnv_DecayCurve", 0.2f, [](const cAEKPSlotParams& s) { return s.fFilterEnv.fCurves[1]; }, 0.2f, 0.0f},
        {"FilterEnv_StartLevel", 0.2f, [](const cAEKPSlotParams& s) { return s.fFilterEnv.fLevels[0]; }, 0.2f, 0.0f},
        {"EQ_Env_InitialLevel", 1.0f, [](const cAEKPSlotParams& s) { return s.fEQEnv.fLevels[0]; }, 0.5f, 1e-6f},
        {"EQ_Env_ReleaseLevel", 0.0f, [](const cAEKPSlotParams& s) { return s.fEQEnv.fLevels[1]; }, -1.0f, 0.0f},
        {"EQ_Env_Curve", 0.7f, [](const cAEKPSlotParams& s) { return s.fEQEnv.fCurves[0]; }, 0.7f, 0.0f},
        {"EQ_Env_Enable", 0.5f, [](const cAEKPSlotParams& s) { return s.fEQEnvEnable; }, 1.0f, 0.0f},
        {"PitchEnv_OffsetLevel", 1.0f, [](const cAEKPSlotParams& s) { return s.fPitchEnv.fLevels[0]; }, 2.0f, 0.0f},
        {"PitchEnv_OffsetLevel", 0.0f, [](const cAEKPSlotParams& s) { return s.fPitchEnv.fLevels[1]; }, -2.0f, 0.0f},
        {"Pitch_Course", 1.0f, [](const cAEKPSlotParams& s) { return s.fPitchCourse; }, 1.0f, 0.0f},
        {"Pitch_Semitones", 100.0f, [](const cAEKPSlotParams& s) { return s.fPitchSemitones; }, 48.0f, 0.0f},
        {"MuteTime", 0.0f, [](const cAEKPSlotParams& s) { return s.fMuteTime; }, 0.000001f, 0.0f},
        {"MuteTime", 0.0f, [](const cAEKPSlotParams& s) { return s.fMuteStep; }, 2.0f / (44100.0f * 0.000001f), 1.0f},
        {"HalfMuteTime", 100.0f, [](const cAEKPSlotParams& s) { return s.fHalfMuteTime; }, 10.0f, 0.0f},
        {"HalfMuteTime", 0.5f, [](const cAEKPSlotParams& s) { return s.fHalfMuteStep; }, 2.0f / 22050.0f, 1e-9f},
        {"UseAlts", 0.5f, [](const cAEKPSlotParams& s) { return s.fUseAlts ? 1.0f : 0.0f; }, 0.0f, 0.0f},
        {"UseAlts", 0.51f, [](const cAEKPSlotParams& s) { return s.fUseAlts ? 1.0f : 0.0f; }, 1.0f, 0.0f},
        {"Mute", 0.5f, [](const cAEKPSlotParams& s) { return s.fMute ? 1.0f : 0.0f; }, 1.0f, 0.0f},
        {"NoteTranspose", -3.7f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fNoteTranspose); }, -3.0f, 0.0f},
        // transposes and note ranges mean nothing beyond what a MIDI note can reach
        {"NoteTranspose", 1e30f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fNoteTranspose); }, 256.0f, 0.0f},
        {"NoteTranspose", -300.0f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fNoteTranspose); }, -256.0f,
         0.0f},
        {"NoteTranspose", 140.0f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fNoteTranspose); }, 140.0f, 0.0f},
        {"NoteRangeHigh", 1e30f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fNoteRangeHigh); }, 1024.0f,
         0.0f},
        {"NoteRangeLow", -1e30f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fNoteRangeLow); }, -1024.0f,
         0.0f},
        {"DisableReleaseFromKey", 1e30f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fDisableReleaseFromKey); },
         2147483647.0f, 0.0f},
        // values kept as given; the balance is bound to its ends where it is read
        {"MicBalance", 7.0f, [](const cAEKPSlotParams& s) { return s.fMicBalance; }, 1.0f, 0.0f},
        {"MicBalance", 7.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotMicBalance); }, 7.0f, 0.0f},
        {"EQ_Band1_Gain", -12.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotEQBand1Gain); }, -12.0f, 0.0f},
        {"EQ_Band12_Q", 4.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotEQBand12Q); }, 4.0f, 0.0f},
        {"EQ_Band1_Q", kNaN, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotEQBand1Q); }, 0.7f, 0.0f},
        {"FilterEnv_Amount", -0.5f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotFilterEnvAmount); }, -0.5f,
         0.0f},
        {"PitchEnv_VelSens", 2.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotPitchEnvVelSens); }, 2.0f, 0.0f},
        {"Filter_Resonance", 3.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotFilterResonance); }, 3.0f, 0.0f},
        {"AmpByVelMax", 2.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotAmpByVelMax); }, 2.0f, 0.0f},
        {"Filter_Type", 22.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotFilterType); }, 22.0f, 0.0f},
        {"Filter_Type", 31.7f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fFilterType); }, 31.0f, 0.0f},
        {"Filter_Type", 1e30f, [](const cAEKPSlotParams& s) { return static_cast<float>(s.fFilterType); }, 2147483647.0f,
         0.0f},
        // the normalised ones stay within 0 .. 1
        {"Level", 7.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotLevel); }, 1.0f, 0.0f},
        {"AmpEnv_Attack", -3.0f, [](const cAEKPSlotParams& s) { return s.value(Block::kSlotAmpEnvAttack); }, 0.0f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.value));
        // A new rig for each row, so that no earlier value changes the result.
        cSlotRig rig;
        // Building creates the parameter objects, so the value can be set only after it. The set
        // value has taken effect when the call returns.
        rig.build(kSlotTestFile);
        rig.set(kickParam(c.name), c.value);
        EXPECT_NEAR(c.get(*rig.fSlots[0]), c.expected, c.tolerance);
    }
}

TEST_F(SlotParams, SoloTellsTheOwner) {
    cSlotRig rig;
    rig.build(kSlotTestFile);
    // Taken after building, so that changes reported while the slot is made do not count.
    const int before = rig.fOwner.fSoloChanges.load();
    rig.set(kickParam("Solo"), 1.0f);
    EXPECT_TRUE(rig.fSlots[0]->fSolo);
    EXPECT_EQ(rig.fOwner.fSoloChanges.load(), before + 1);
}

// Sets up both pitch and Hi/Lo filter, then goes through several sample rates and at last turns
// the common switch off. The order matters: the rates are checked with the filter on, as the
// coefficients no longer follow the rate once it is off.
TEST_F(SlotParams, PitchRatiosAndHiLoCoefficientsFollowTheSampleRate) {
    cSlotRig rig;
    rig.build(kSlotTestFile);
    cAEKPSlotParams& slot = *rig.fSlots[0];
    for (const char* name : {"EnvFiltersEnable", "Pitch_Enable", "Pitch_Course", "FilterHiLo_Enable", "FilterHiLo_HiFreq"})
        rig.set(kickParam(name), 1.0f);
    // Twelve semitones and the full course are one octave each, so the direct ratio is 2 x 2 = 4.
    // The offset below takes one octave off for overhead and room, leaving 2.
    rig.set(kickParam("Pitch_Semitones"), 12.0f);
    rig.set(kickParam("Pitch_OHRoomOffset"), 0.0f);  // -1 octave
    rig.set(kickParam("FilterHiLo_LoFreq"), 0.0f);   // 20 Hz
    EXPECT_FLOAT_EQ(slot.fPitchRatioDirect, 4.0f);
    EXPECT_FLOAT_EQ(slot.fPitchRatioOHRoom, 2.0f);
    const double twoPi = 2.0 * 3.14159265358979323846;
    // The 0 at the end stands for a rate that cannot be used; the slot falls back to 44100.
    for (float rate : {44100.0f, 48000.0f, 96000.0f, 0.0f}) {
        SCOPED_TRACE(rate);
        rig.set("SampleRate", rate);
        const double sr = rate == 0.0f ? 44100.0 : rate;
        // One-pole coefficient, 1 - exp(-2 pi f / rate). At 44100 the 20000 Hz cutoff is 0.4535 of
        // the rate, under the bound of 0.49999, and gives about 0.942.
        EXPECT_NEAR(slot.fHiLoLowPassCoef, 1.0 - std::exp(-twoPi * std::min(20000.0 / sr, 0.49999)), 1e-6);
        EXPECT_NEAR(slot.fHiLoHighPassCoef, 1.0 - std::exp(-twoPi * 20.0 / sr), 1e-6);
        EXPECT_NEAR(slot.f40HzCoef, 1.0 - std::exp(-twoPi * 40.0 / sr), 1e-6);
        // MuteTime is at its default of 0.06 s: 2 / (44100 x 0.06) is about 0.000756 per sample.
        EXPECT_NEAR(slot.fMuteStep, 2.0 / (sr * 0.06), 1e-6);
        EXPECT_EQ(slot.fSampleRate, static_cast<float>(sr));
    }
    // Pitch_Enable and FilterHiLo_Enable are still 1, so this shows that EnvFiltersEnable
    // overrides both. The course and the overhead and room offset drop out.
    rig.set(kickParam("EnvFiltersEnable"), 0.0f);
    EXPECT_FLOAT_EQ(slot.fPitchRatioDirect, 2.0f);  // the semitones alone
    EXPECT_FLOAT_EQ(slot.fPitchRatioOHRoom, 2.0f);
    // 1 and 0 are the coefficients of a filter that lets the signal through unchanged.
    EXPECT_EQ(slot.fHiLoLowPassCoef, 1.0f);
    EXPECT_EQ(slot.fHiLoHighPassCoef, 0.0f);
}

// The sustain is a loop with the same start and end point, 4 or 3 depending on the mode. Going
// back from 1 to 0.49 shows that the point returns and that the mode changes no lower than that
// value.
TEST_F(SlotParams, NoteOffModeMovesTheSustainPoint) {
    cSlotRig rig;
    rig.build(kSlotTestFile);
    const cAEKPSlotParams& slot = *rig.fSlots[0];
    for (auto [value, loop] : {std::pair{0.0f, 4}, std::pair{1.0f, 3}, std::pair{0.49f, 4}}) {
        rig.set(kickParam("NoteOffMode"), value);
        for (const Block::cAEEnvelopeTable* table : {&slot.fAmpEnv, &slot.fFilterEnv}) {
            EXPECT_EQ(table->fLoopStart, loop);
            EXPECT_EQ(table->fLoopEnd, loop);
        }
    }
}

// Entries 0 and 1 feed the left output from the left and right inputs, 2 and 3 the right output. A
// width of 0.5 is no width, 1 is full and 0 is full with the sides swapped. Pan limits the width:
// at either end both inputs land on one side.
TEST_F(SlotParams, MicrophoneMatrix) {
    const struct {
        float pan, width, invert;
        float matrix[4];
    } kCases[] = {
        {0.0f, 0.5f, 0.0f, {1.0f, 1.0f, 0.0f, 0.0f}},    // hard left, no width
        {0.0f, 0.5f, 1.0f, {-1.0f, -1.0f, 0.0f, 0.0f}},  // inverted
        {0.5f, 1.0f, 0.0f, {1.0f, 0.0f, 0.0f, 1.0f}},    // centre, full width
        {0.5f, 1.0f, 0.6f, {-1.0f, 0.0f, 0.0f, -1.0f}},
        {1.0f, 1.0f, 0.0f, {0.0f, 0.0f, 1.0f, 1.0f}},    // hard right leaves no width
        {0.5f, 0.5f, 0.0f, {0.75f, 0.75f, 0.75f, 0.75f}},
        {0.5f, 0.0f, 0.0f, {0.0f, 1.0f, 1.0f, 0.0f}},    // negative width swaps the sides
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.pan) + " " + std::to_string(c.width) + " " + std::to_string(c.invert));
        cSlotRig rig;
        rig.build(kSlotTestFile);
        rig.set(kickParam("Room_Pan"), c.pan);
        rig.set(kickParam("Room_Width"), c.width);
        rig.set(kickParam("Room_Invert"), c.invert);
        // Room is the second microphone, index 1; the parameters reach it by name.
        const Block::cAEMicrophoneMix& mix = rig.fSlots[0]->fMicrophones[1];
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(mix.fMatrix[i], c.matrix[i], 1e-6f) << i;
        // Inverting turns the sign of the level gain as well as of the matrix, and 0.6 is enough
        // to do so. The level itself is untouched and gives 1.
        EXPECT_EQ(mix.fLevelGain, c.invert > 0.5f ? -1.0f : 1.0f);
        EXPECT_EQ(rig.fSlots[0]->fMicrophones[0].fMatrix[0], 1.0f);  // the close pair untouched
    }
}

// A rate is 1 / (seconds x ticks per second). At 44100 the expected ticks are 22050 for the amp
// envelope, 11025 for the filter and 5512.5 for pitch and EQ. The owner's update rate is set
// before building, so the slot has it from the start.
TEST_F(SlotParams, EnvelopeRatesPerTick) {
    cSlotRig rig;
    rig.fOwner.fFilterEnvUpdateRate = 4;
    rig.build(kSlotTestFile);
    const cAEKPSlotParams& slot = *rig.fSlots[0];
    // No time would mean a division by zero, so the rate is a fixed 100 instead.
    EXPECT_EQ(slot.fAmpEnv.fRates[0], 100.0f);  // an attack of 0 s
    rig.set(kickParam("AmpEnv_Attack"), 1.0f);
    // A time of 0 here becomes 0.005 s, unlike the attack of 0 s above with its fixed rate.
    rig.set(kickParam("AmpEnv_Decay"), 0.0f);
    rig.set(kickParam("AmpEnv_Release"), 1.0f);
    rig.set(kickParam("FilterEnv_SustainHold"), 0.0f);
    rig.set(kickParam("PitchEnv_Hold"), 1.0f);
    rig.set(kickParam("PitchEnv_Release"), 0.5f);
    rig.set(kickParam("EQ_Env_ReleaseTime"), 1.0f);
    // The time law at 0.5, as a share of the longest time: 0.35 x² / (0.65 - 0.3 x²) is 0.0875 /
    // 0.575, about 0.152. Of the 10 s of the pitch release that is 1.52 s. At 1 the law gives
    // exactly 1.
    const double half = 0.35 * 0.25 / (0.65 - 0.3 * 0.25);
    // The longest attack is 7 s, or 154350 ticks, and the rate is one over that.
    EXPECT_FLOAT_EQ(slot.fAmpEnv.fRates[0], static_cast<float>(1.0 / (7.0 * 22050.0)));
    EXPECT_FLOAT_EQ(slot.fAmpEnv.fRates[1], static_cast<float>(1.0 / (0.005 * 22050.0)));
    EXPECT_FLOAT_EQ(slot.fAmpEnv.fRates[3], static_cast<float>(1.0 / (15.0 * 22050.0)));
    EXPECT_FLOAT_EQ(slot.fFilterEnv.fRates[2], static_cast<float>(1.0 / (0.005 * 11025.0)));
    EXPECT_FLOAT_EQ(slot.fPitchEnv.fRates[0], static_cast<float>(1.0 / (0.5 * 5512.5)));
    EXPECT_FLOAT_EQ(slot.fPitchEnv.fRates[1], static_cast<float>(1.0 / (10.0 * half * 5512.5)));
    EXPECT_FLOAT_EQ(slot.fEQEnv.fRates[0], static_cast<float>(1.0 / (5.0 * 5512.5)));
    // Setting the rate alone has to recompute the envelopes, without any envelope parameter being
    // touched.
    rig.set("SampleRate", 88200.0f);  // rates per tick halve with twice the ticks
    EXPECT_FLOAT_EQ(slot.fAmpEnv.fRates[0], static_cast<float>(1.0 / (7.0 * 44100.0)));
}

// A negative rate makes a rig without a SampleRate object. Mute steps and envelope rates then have
// to come from 44100, not from 0 or an unset rate.
TEST_F(SlotParams, WithoutSampleRateObjectUses44100) {
    cSlotRig rig(-1.0f);
    rig.build(kSlotTestFile);
    EXPECT_EQ(rig.fSlots[0]->fSampleRate, 44100.0f);
    EXPECT_NEAR(rig.fSlots[0]->fMuteStep, 2.0 / (44100.0 * 0.06), 1e-9);
    EXPECT_EQ(rig.fSlots[0]->fAmpEnv.fRates[1], static_cast<float>(1.0 / (0.005 * 22050.0)));
}

// Puts each value into every numeric parameter in turn and checks the whole slot after each single
// change, so the first parameter to cause a bad result is the one named. Values are not put back,
// so each is also tried together with what the earlier ones left behind.
TEST_F(SlotParams, ValuesFromOutsideStayFinite) {
    cSlotRig rig;
    rig.build(kSlotTestFile);
    const cAEKPSlotParams& slot = *rig.fSlots[0];
    std::vector<std::string> names;
    // The channel mixer holds text, so a number cannot be set on it.
    for (int p = 0; p < Block::kSlotParamCount; ++p)
        if (p != Block::kSlotChannelMixer) names.push_back(kickParam(Block::MQSamplerParamNames[p]));
    // The suffixes follow the microphone's name directly and bring their own separator, as in
    // Room_Pan.
    for (const char* microphone : {"Close", "Room"})
        for (const char* suffix : Block::MQSamplerNamesPerChannel) names.push_back(kickParam(microphone) + suffix);
    names.push_back("SampleRate");
    // Keep 1 last: the check after the loops relies on it.
    for (float value : {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.0f, 1.0f}) {
        for (const std::string& name : names) {
            rig.set(name, value);
            const std::vector<float> values = valuesOf(slot);
            const auto bad = std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
            // Stops at the first failure, since later changes build on the same slot. The number
            // is the position in the list from valuesOf.
            ASSERT_EQ(bad, values.end()) << name << " = " << value << ": entry " << (bad - values.begin());
        }
    }
    EXPECT_EQ(slot.value(Block::kSlotLevel), 1.0f);  // the last pass set every value to 1
}

// Being in the State set takes both flags, while the slot's sets follow the second flag alone. The
// case with state but no set therefore expects neither.
TEST_F(SlotParams, SetsAndDefaultsFollowTheCreationFlags) {
    const struct {
        bool state, set, inState, inSet;
    } kCases[] = {{true, true, true, true}, {true, false, false, false}, {false, true, false, true}, {false, false, false, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.state) + std::to_string(c.set));
        cSlotRig rig;
        rig.build(kSlotTestFile, c.state, c.set);
        // A plain value, a kit-piece selection and the text parameter, each expected to register
        // the same way.
        for (const std::string& object : {kickParam("Level"), kickParam("KPSelection"), kickParam("ChannelMixer")}) {
            EXPECT_EQ(inSet(rig, "State", object), c.inState) << object;
            EXPECT_EQ(inSet(rig, "Drum_Kick", object), c.inSet) << object;
        }
        EXPECT_EQ(inSet(rig, "State", kickParam("Room_Width")), c.inState);
        EXPECT_EQ(inSet(rig, "Drum_Kick_Room", kickParam("Room_Width")), c.inSet);
        // A microphone's parameters belong to the microphone's own set and not to the slot's,
        // whichever flags are given.
        EXPECT_FALSE(inSet(rig, "Drum_Kick", kickParam("Room_Width")));
        // ".Default" objects in every case
        EXPECT_FLOAT_EQ(rig.fStore->getFloat(rig.id(kickParam("Level.Default"))), 0.7579823f);
        EXPECT_FLOAT_EQ(rig.fStore->getFloat(rig.id(kickParam("DisableReleaseFromKey.Default"))), 128.0f);
        EXPECT_FLOAT_EQ(rig.fStore->getFloat(rig.id(kickParam("Room_Width.Default"))), 1.0f);
        // Has to exist before its type can be asked for. The default of a text parameter is text
        // too.
        ASSERT_GE(rig.id(kickParam("ChannelMixer.Default")), 0);
        EXPECT_EQ(rig.fStore->getType(rig.id(kickParam("ChannelMixer.Default"))), Model::kTypeString);
        EXPECT_EQ(rig.fStore->getType(rig.id(kickParam("ChannelMixer"))), Model::kTypeString);
    }
}

// Level exists with 0 before the slot is built, MuteTime does not. Building has to leave the first
// alone and create the second at its default.
TEST_F(SlotParams, BindingKeepsExistingValues) {
    cSlotRig rig;
    const int32_t level = rig.fStore->createObject(kickParam("Level").c_str(), Model::kTypeFloat);
    rig.fStore->setFloat(level, 0.0f);
    rig.build(kSlotTestFile);
    EXPECT_EQ(rig.fStore->getFloat(level), 0.0f);
    // The existing value also reaches the derived level at once, without a change notice from the
    // test.
    EXPECT_EQ(rig.fSlots[0]->fLevel, 0.0f);
    // The default object holds the parameter's own default, not the value found in the model.
    EXPECT_FLOAT_EQ(rig.fStore->getFloat(rig.id(kickParam("Level.Default"))), 0.7579823f);
    EXPECT_EQ(rig.fStore->getFloat(rig.id(kickParam("MuteTime"))), 0.06f);  // created at its default
}

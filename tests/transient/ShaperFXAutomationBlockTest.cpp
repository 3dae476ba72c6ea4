// The shaper FX automation block ("cShaperFXAutomation"): the mapping of the ten "sfx_"
// controls onto the three shapers, the crossover, the gains and the limiter.
#include "BlockTestFixture.h"
#include "ParamSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace BlockTest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The parameters the tests read back when they check that nothing was written; a target missing
// here could change unnoticed.
const std::vector<std::string> kTargets = {
    "MaShaper_Attack",     "MaShaper_Sustain",     "MaShaper_AttackTime", "MaShaper_SustainTime", "MaShaper_Natural",
    "MaShaper_Nat_D1",     "Crossover_Enable",     "Crossover_Freq",      "LoShaper_Attack",      "LoShaper_Sustain",
    "LoShaper_AttackTime", "LoShaper_SustainTime", "LoShaper_Nat_D1",     "HiShaper_Attack",      "HiShaper_Sustain",
    "HiShaper_AttackTime", "HiShaper_SustainTime", "HiShaper_Nat_D1",     "LoShaperGain",         "OutGain",
    "Limiter_Enable"};

std::map<std::string, float> targets(const cBlockRig& iRig) {
    std::map<std::string, float> values;
    for (const std::string& name : kTargets) values[name] = iRig.get(name);
    return values;
}

// A rig with the block, controls set before prepare (which maps once), then one batch.
std::unique_ptr<cBlockRig> automation(const std::map<std::string, float>& iControls = {}) {
    auto rig = std::make_unique<cBlockRig>();
    rig->create("cShaperFXAutomation", "");
    rig->feed("in", cSignal::sine(2, 440.0f, 0.5f, 48000.0f, 40));
    for (const auto& [name, value] : iControls) rig->set(name, value);
    rig->prepare(48000.0f);
    rig->run(1);
    return rig;
}

// Each row sets some controls and checks the targets it lists; those it leaves out go unchecked,
// and only the defaults row covers all 21. Kick mode turns tightness into m = 1 - 2 * tightness:
// 0.2 gives 0.6 and 0.9 gives -0.8. The slopes change with the sign of m, so the loose kick has a
// low gain of 1 - 0.2 * 0.6 = 0.88 and the tight one 1 + 0.45 * 0.8 = 1.36. Output level spans 24
// dB around 0.5: 0 is -12 dB (0.251), 1 is +12 dB (3.981).
TEST(ShaperFXAutomation, MapsTheControlsByModeAndLaw) {
    const struct {
        const char* name;
        std::map<std::string, float> controls;
        // Some expected values are written as the sum they come from; they may leave 0..1, as
        // LoShaper_Sustain does for the tight kick: 2 * (0.5 - 0.9) + 0.5 = -0.3.
        std::map<std::string, float> expected;
    } kCases[] = {
        {"defaults: bus, Natural law",
         {},
         {{"MaShaper_Natural", 1.0f}, {"MaShaper_Nat_D1", 0.5f}, {"MaShaper_Attack", 0.5f}, {"MaShaper_Sustain", 0.5f},
          {"MaShaper_AttackTime", 0.65f}, {"MaShaper_SustainTime", 0.69f}, {"Crossover_Enable", 1.0f},
          {"Crossover_Freq", 0.66f}, {"LoShaper_Attack", 0.5f}, {"LoShaper_Sustain", 0.5f},
          {"LoShaper_AttackTime", 0.68f}, {"LoShaper_SustainTime", 0.33f}, {"LoShaper_Nat_D1", 0.5f},
          {"HiShaper_Attack", 0.5f}, {"HiShaper_Sustain", 0.5f}, {"HiShaper_AttackTime", 0.68f},
          {"HiShaper_SustainTime", 0.33f}, {"HiShaper_Nat_D1", 0.29f}, {"LoShaperGain", 1.0f}, {"OutGain", 1.0f},
          {"Limiter_Enable", 0.0f}}},
        {"kick, tightness 0.5 (m = 0), classic",
         {{"sfx_Mode", 0.0f}, {"sfx_Algo", 0.0f}},
         {{"MaShaper_Natural", 0.0f}, {"MaShaper_AttackTime", 0.56f}, {"MaShaper_SustainTime", 0.48f},
          {"Crossover_Freq", 0.37f}, {"LoShaper_Sustain", 0.9f}, {"LoShaper_AttackTime", 0.82f},
          {"LoShaper_SustainTime", 0.0f}, {"LoShaper_Nat_D1", 0.36f}, {"HiShaper_Attack", 0.5f},
          {"HiShaper_Sustain", 0.54f}, {"LoShaperGain", 1.0f}}},
        {"kick, loose (m = 0.6), short fall",
         {{"sfx_Mode", 0.0f}, {"sfx_Algo", 1.0f}, {"sfx_KickTightness", 0.2f}, {"sfx_Attack", 0.3f}},
         {{"MaShaper_Natural", 1.0f}, {"MaShaper_Nat_D1", 0.23f}, {"MaShaper_Attack", 0.3f},
          {"MaShaper_AttackTime", 0.65f}, {"MaShaper_SustainTime", 0.63f}, {"LoShaper_SustainTime", 0.3f},
          {"HiShaper_Attack", 0.5f - 0.0699999928f * 0.6f}, {"LoShaperGain", 1.0f - 0.2f * 0.6f}}},
        {"kick, tight (m = -0.8)",
         {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 0.9f}, {"sfx_Sustain", 0.2f}},
         {{"MaShaper_SustainTime", 0.45f}, {"LoShaper_Sustain", 2.0f * (0.5f - 0.9f) + 0.5f},
          {"LoShaper_AttackTime", 0.7f}, {"LoShaper_SustainTime", 0.81f}, {"HiShaper_Attack", 0.5f - 0.0799999833f * -0.8f},
          {"HiShaper_Sustain", 0.5f}, {"LoShaperGain", 1.0f - 0.45f * -0.8f}}},
        {"snare, body above and below",
         {{"sfx_Mode", 0.5f}, {"sfx_Algo", 0.0f}, {"sfx_SnareBody", 1.0f}, {"sfx_Attack", 0.1f}},
         {{"MaShaper_AttackTime", 0.7f}, {"MaShaper_SustainTime", 0.59f}, {"Crossover_Freq", 0.68f},
          {"LoShaper_Sustain", 0.459999979f + 0.5f}, {"LoShaper_AttackTime", 0.4f}, {"LoShaper_SustainTime", 0.35f},
          {"LoShaper_Nat_D1", 0.34f}, {"LoShaperGain", 0.85f}}},
        {"snare, thin body, Natural",
         {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.0f}, {"sfx_Sustain", 0.0f}},
         {{"MaShaper_AttackTime", 0.65f}, {"MaShaper_SustainTime", 0.52f}, {"LoShaperGain", 1.2f}}},
        {"bus presence, limiter, levels",
         {{"sfx_BusPresence", 0.8f}, {"sfx_Limiter", 0.75f}, {"sfx_OutLevel", 1.0f}, {"sfx_Algo", 0.0f}},
         {{"HiShaper_Attack", 0.8f}, {"Limiter_Enable", 1.0f}, {"MaShaper_AttackTime", 0.55f},
          {"MaShaper_SustainTime", 0.51f}, {"OutGain", 3.98107171f}}},
        {"quiet output", {{"sfx_OutLevel", 0.0f}}, {{"OutGain", 0.251188643f}}},
        // Out of range and NaN: limited to 0..1, NaN as the default.
        {"hostile levels", {{"sfx_OutLevel", 1e9f}, {"sfx_Limiter", kNaN}}, {{"OutGain", 3.98107171f}, {"Limiter_Enable", 0.0f}}},
        {"NaN mode is bus", {{"sfx_Mode", kNaN}}, {{"Crossover_Freq", 0.66f}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, so that no mapping left by the row before can make a missing
        // write pass.
        auto rig = automation(c.controls);
        for (const auto& [name, value] : c.expected) EXPECT_FLOAT_EQ(rig->get(name), value) << name;
    }
}

// Walks one rig through a fixed sequence, each step starting from the values the last one left: a
// plain change, a mode that is none of the three, bypass, and release from it. A run follows the
// changes before the targets are read.
TEST(ShaperFXAutomation, ControlChangesMapAgainExceptForAModeOfItsOwnOrWhileBypassed) {
    auto rig = automation();
    EXPECT_EQ(rig->get("MaShaper_Attack"), 0.5f);
    rig->set("sfx_Attack", 0.9f);
    rig->run(1);
    EXPECT_EQ(rig->get("MaShaper_Attack"), 0.9f);

    // A mode between the three writes nothing.
    rig->set("sfx_Mode", 0.25f);
    // Taken after the mode is set but before the block runs, so neither the change of mode nor the
    // new attack may show in the next batch.
    const auto before = targets(*rig);
    rig->set("sfx_Attack", 0.2f);
    rig->run(1);
    EXPECT_EQ(targets(*rig), before);

    // Bypass: neutral values at once, then frozen.
    rig->set("sfx_Mode", 0.0f);
    // Moves the output gain off 1 first, to 10^(0.4 * 24 / 20) = 3.02, so that the neutral 1
    // expected under bypass can only come from a write.
    rig->set("sfx_OutLevel", 0.9f);
    rig->run(1);
    rig->set("sfx_Bypass", 1.0f);
    rig->run(1);
    for (const char* name : {"MaShaper_Attack", "MaShaper_Sustain", "LoShaper_Attack", "LoShaper_Sustain",
                             "HiShaper_Attack", "HiShaper_Sustain"})
        EXPECT_EQ(rig->get(name), 0.5f) << name;
    EXPECT_EQ(rig->get("Crossover_Enable"), 0.0f);
    EXPECT_EQ(rig->get("LoShaperGain"), 1.0f);
    EXPECT_EQ(rig->get("OutGain"), 1.0f);
    EXPECT_EQ(rig->get("Limiter_Enable"), 0.0f);
    const auto bypassed = targets(*rig);
    // These two changes reach the controls but must not reach the targets; they are the values
    // expected back after the release.
    rig->set("sfx_Attack", 0.7f);
    rig->set("sfx_Limiter", 1.0f);
    rig->run(1);
    EXPECT_EQ(targets(*rig), bypassed);

    // Released: everything is mapped from the controls as they stand.
    rig->set("sfx_Bypass", 0.0f);
    rig->run(1);
    // Attack and limiter were changed during the bypass, mode and output level before it: all four
    // must show, so the mapping starts from the current controls and not from what was last
    // mapped.
    EXPECT_EQ(rig->get("MaShaper_Attack"), 0.7f);
    EXPECT_EQ(rig->get("Limiter_Enable"), 1.0f);
    EXPECT_EQ(rig->get("Crossover_Freq"), 0.37f);
    EXPECT_FLOAT_EQ(rig->get("OutGain"), float(std::pow(10.0, (0.9 - 0.5) * 24.0 / 20.0)));
}

TEST(ShaperFXAutomation, PassesItsAudioAndLetsGoOfItsControls) {
    const cSignal in = cSignal::sine(2, 440.0f, 0.5f, 48000.0f, 10);
    cBlockRig rig;
    rig.create("cShaperFXAutomation", "");
    rig.feed("in", in);
    rig.prepare(48000.0f);
    const cRunResult run = rig.run(10);
    // Exact equality: the block steers other parameters and must hand on its audio unchanged.
    EXPECT_EQ(run.out, in.channels);
    EXPECT_EQ(run.allocations, 0);
    rig.set("sfx_Attack", 0.8f);
    EXPECT_EQ(rig.run(5).allocations, 0);  // a mapping on the audio thread
    rig.release();
    // After the release the count must be zero for each of the ten controls, so that a later
    // change does not call into the block.
    for (const char* name : {"sfx_Algo", "sfx_Mode", "sfx_Attack", "sfx_Sustain", "sfx_KickTightness", "sfx_SnareBody",
                             "sfx_BusPresence", "sfx_OutLevel", "sfx_Limiter", "sfx_Bypass"})
        EXPECT_EQ(rig.notificationsFor(name), 0) << name;
}

TEST(ShaperFXAutomation, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cShaperFXAutomation";
    sweep.prefix = "sfx_";  // its controls carry no block prefix: this sweeps them
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    // Guards against an empty sweep: with a prefix that matched nothing there would be no failures
    // to report either.
    EXPECT_EQ(params, 10u);
}

} // namespace

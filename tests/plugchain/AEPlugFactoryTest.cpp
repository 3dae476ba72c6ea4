// The plug factory: exact names, independent instances, the trivial operations, and the soft
// reset of every plug it makes.
#include "AEPlug.h"
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const kAllNames[] = {"gain",    "tqgain",  "delay",   "panWidth", "lp6",          "hp6",
                                 "lp12",    "bp12",    "hp12",    "notch12",  "lpShelf",      "hpShelf",
                                 "bpPeak",  "satLimit", "distort", "modernSoftComp", "tapeSat", "roomVerb",
                                 "hallVerb", "plateVerb", "ambienceVerb", "magicDistort"};

TEST(AEPlugFactory, NearMissesGiveNoPlug) {
    for (const char* name : {"Gain", " gain", "gain ", "", "gain\t", "TQGain", "lp6 ", "-", "[enabled]"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CreatePlug(name, nullptr), nullptr);
    }
    EXPECT_EQ(CreatePlug(std::string("gain\0", 5), nullptr), nullptr);
}

TEST(AEPlugFactory, EveryBuiltPlugKeepsTheInterfaceContract) {
    for (const char* name : kAllNames) {
        SCOPED_TRACE(name);
        pAEPlug plug = CreatePlug(name, nullptr);
        ASSERT_NE(plug, nullptr) << "every listed name makes a plug";
        const std::string n = name;
        EXPECT_EQ(plug->CanProcessStereo(), n != "lp6" && n != "hp6");
        EXPECT_EQ(plug->GetLatency(), 0);
        EXPECT_EQ(plug->FindParam("no such parameter"), -1);
        EXPECT_EQ(plug->FindParam(""), -1);
        float value = 7.0f;
        EXPECT_FALSE(plug->ConvertParamTextToValue(0, "1", value));
        EXPECT_EQ(value, 7.0f);
        for (int i = 0; i < plug->GetParamCount(); ++i) {
            float lo = 1e30f, hi = -1e30f;
            plug->GetParamRange(i, lo, hi);
            if (lo == 1e30f && hi == -1e30f) continue;  // the reverbs write no range: the caller's stays
            EXPECT_LE(lo, hi) << "parameter " << i;
        }
        if (plug->GetFeedbackCount() == 0) {
            EXPECT_EQ(plug->GetFeedback(0), 0.0f);
        }
    }
}

TEST(AEPlugFactory, GainPlugsHaveTheirParameters) {
    const struct {
        const char* plug;
        const char* param;
        int index;
    } kCases[] = {{"gain", "gain", 0}, {"gain", "db", 1},   {"gain", "x", -1},   {"gain", "Gain", -1},
                  {"tqgain", "x", 0},  {"tqgain", "n", 1},  {"tqgain", "k", 2},  {"tqgain", "gain", -1},
                  {"tqgain", "db", -1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.plug) + "." + c.param);
        pAEPlug plug = CreatePlug(c.plug, nullptr);
        ASSERT_NE(plug, nullptr);
        EXPECT_EQ(plug->FindParam(c.param), c.index);
        EXPECT_TRUE(plug->CanProcessStereo());
        EXPECT_EQ(plug->GetFeedbackCount(), 0);
    }
    EXPECT_EQ(CreatePlug("gain", nullptr)->GetParamCount(), 2);
    EXPECT_EQ(CreatePlug("tqgain", nullptr)->GetParamCount(), 3);
}

TEST(AEPlugFactory, RangesOfKnownAndUnknownIndices) {
    const struct {
        const char* plug;
        int index;
        float lo, hi;  // 5, 6: left unwritten
    } kCases[] = {{"gain", 0, -100, 100},      {"gain", 1, -100, 100},       {"gain", 7, -100, 100},
                  {"gain", -1, -100, 100},     {"tqgain", 0, 0, 1},          {"tqgain", 1, -10000, 10000},
                  {"tqgain", 2, -10000, 10000}, {"tqgain", 3, 5, 6},         {"tqgain", -1, 5, 6}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.plug) + " " + std::to_string(c.index));
        float lo = 5, hi = 6;
        CreatePlug(c.plug, nullptr)->GetParamRange(c.index, lo, hi);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
}

TEST(AEPlugFactory, TwoCallsGiveIndependentInstances) {
    pAEPlug a = PlugTest::MakePlug("gain");
    pAEPlug b = PlugTest::MakePlug("gain");
    ASSERT_NE(a, b);
    a->SetParam(0, 0.0f);
    a->ResetAudio(48000.0f, 64, true);
    PlugTest::cAudio audio = PlugTest::Mono(PlugTest::Noise(256, 1));
    const std::vector<float> input = audio.left;
    PlugTest::RunBatches(*b, audio);
    EXPECT_EQ(audio.left, input);  // b keeps a new plug's unity gain
    PlugTest::RunBatches(*a, audio);
    EXPECT_EQ(PlugTest::Peak(audio.left), 0.0f);
}

//==== soft reset

// Every plug of the factory, set up so that it holds what it hears (a line, a filter's state,
// an envelope, a reverb's tail), or marked as holding nothing.
struct cHoldCase {
    const char* name;
    std::vector<std::pair<const char*, float>> settings;  // parameter values, set before ResetAudio
    bool holdsAudio = true;
};

std::vector<cHoldCase> holdCases() {
    return {
        {"gain", {{"db", 6.0f}}, false},
        {"tqgain", {{"x", 0.8f}}, false},
        {"delay", {{"maxTime", 100.0f}, {"time", 12.0f}}},
        {"panWidth", {{"pan", 0.3f}, {"width", 1.5f}}, false},
        {"lp6", {{"freq", 3000.0f}}},
        {"hp6", {{"freq", 90.0f}}},
        {"lp12", {{"freq", 5000.0f}, {"q", 2.0f}}},
        {"bp12", {{"freq", 900.0f}}},
        {"hp12", {{"freq", 70.0f}}},
        {"notch12", {{"freq", 1200.0f}}},
        {"lpShelf", {{"freq", 300.0f}, {"db", 6.0f}}},
        {"hpShelf", {{"freq", 4000.0f}, {"db", -6.0f}}},
        {"bpPeak", {{"freq", 1500.0f}, {"db", 9.0f}}},
        {"satLimit", {{"threshold", -12.0f}}},
        {"distort", {{"amount", 60.0f}}},
        {"modernSoftComp", {{"Threshold", -30.0f}, {"Ratio", 6.0f}, {"Release", 300.0f}}},
        {"tapeSat", {{"Drive", 0.8f}}},
        {"roomVerb", {{"Decay", 0.6f}}},
        {"hallVerb", {{"Decay", 0.6f}}},
        {"plateVerb", {{"Decay", 0.6f}}},
        {"ambienceVerb", {{"Decay", 0.6f}}},
        {"magicDistort", {{"amount", 70.0f}}},
    };
}

constexpr int kBeforeBatches = 24;  // loud noise or silence
constexpr int kAfterBatches = 48;   // iQuiet silent batches, then a tone

struct cHeard {
    PlugTest::cAudio out;         // the batches after the soft reset
    std::vector<float> feedback;  // the meters at the end
};

// A plug of iCase that heard loud noise (iLoud) or silence, soft-reset after it when
// iSoftReset, then iQuiet silent batches and a tone.
cHeard heardAfter(const cHoldCase& iCase, bool iLoud, bool iSoftReset, int iQuiet) {
    pAEPlug plug = CreatePlug(iCase.name, nullptr);
    if (plug == nullptr) {
        ADD_FAILURE() << "no plug";
        return {};
    }
    for (const auto& [name, value] : iCase.settings) {
        const int index = plug->FindParam(name);
        EXPECT_GE(index, 0) << name;
        plug->SetParam(index, value);
    }
    const bool stereo = plug->CanProcessStereo();  // a mono-only plug is called mono
    // Twice, as hosts prepare: a coefficient that glides from the rate of an earlier reset (the
    // first-order plugs') has arrived, whatever the plug hears.
    plug->ResetAudio(48000.0f, PlugTest::kBatchFrames, stereo);
    plug->ResetAudio(48000.0f, PlugTest::kBatchFrames, stereo);
    const int before = kBeforeBatches * PlugTest::kBatchFrames;
    const auto channel = [&](uint32_t iSeed) {
        return iLoud ? PlugTest::Noise(before, iSeed, 0.9f) : PlugTest::Silence(before);
    };
    PlugTest::cAudio heard = stereo ? PlugTest::Stereo(channel(1), channel(2)) : PlugTest::Mono(channel(1));
    PlugTest::RunBatches(*plug, heard);
    if (iSoftReset) {
        cFailOnAllocation guard;
        plug->SoftResetAudio();
    }
    std::vector<float> after = PlugTest::Silence(iQuiet * PlugTest::kBatchFrames);
    const std::vector<float> tone = PlugTest::Sine((kAfterBatches - iQuiet) * PlugTest::kBatchFrames, 220.0, 48000.0, 0.5f);
    after.insert(after.end(), tone.begin(), tone.end());
    cHeard result{stereo ? PlugTest::Stereo(after, after) : PlugTest::Mono(after), {}};
    PlugTest::RunBatches(*plug, result.out);
    for (int i = 0; i < plug->GetFeedbackCount(); ++i) result.feedback.push_back(plug->GetFeedback(i));
    return result;
}

// The largest difference between two runs' samples and feedback values.
float differenceOf(const cHeard& iA, const cHeard& iB) {
    float largest = 0.0f;
    const auto compare = [&](const std::vector<float>& iX, const std::vector<float>& iY) {
        if (iX.size() != iY.size()) largest = INFINITY;
        for (size_t i = 0; i < iX.size() && i < iY.size(); ++i) {
            const float e = std::fabs(iX[i] - iY[i]);
            if (!(e <= largest)) largest = std::isnan(e) ? INFINITY : e;
        }
    };
    compare(iA.out.left, iB.out.left);
    compare(iA.out.right, iB.out.right);
    compare(iA.feedback, iB.feedback);
    return largest;
}

// A soft reset (a host's restart of the chain's block) makes a plug that heard loud noise
// play what a plug that heard only silence plays, at once and after silence, meters
// included; without it a plug that holds audio plays some of it on, and one that holds
// nothing plays the same either way.
TEST(AEPlugSoftReset, APlugSoftResetPlaysWhatAPlugThatHeardOnlySilencePlays) {
    for (const cHoldCase& c : holdCases())
        for (int quiet : {0, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(quiet) + " silent batches after the reset");
            const cHeard silent = heardAfter(c, false, false, quiet);
            const float peak = PlugTest::Peak(silent.out.left);
            ASSERT_GT(peak, 0.0f);
            EXPECT_LE(differenceOf(heardAfter(c, true, true, quiet), silent), 1e-6f * peak) << "peak " << peak;
            const float kept = differenceOf(heardAfter(c, true, false, quiet), silent);
            if (c.holdsAudio) {
                if (quiet == 0) {
                    EXPECT_GT(kept, 1e-3f * peak) << "the case holds nothing a reset could forget";
                }
            } else {
                EXPECT_LE(kept, 1e-6f * peak) << "it holds what it heard: list it as holding audio";
            }
        }
}

// The table above names every plug of the factory once: a plug added later fails until it is
// listed, with settings under which it holds what it hears or as holding nothing.
TEST(AEPlugSoftReset, TheTableNamesEveryPlugOfTheFactory) {
    std::multiset<std::string> listed;
    for (const cHoldCase& c : holdCases()) listed.insert(c.name);
    for (const std::string& name : GetPlugNames()) EXPECT_EQ(listed.count(name), 1u) << name;
    EXPECT_EQ(listed.size(), GetPlugNames().size());
    EXPECT_EQ(GetPlugNames().size(), std::size(kAllNames));
}

} // namespace

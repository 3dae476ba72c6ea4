// The plug factory: exact names, independent instances, the trivial operations.
#include "AEPlug.h"
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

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

} // namespace

// The drum sampler's voice pool: which voice a note takes, when and which voices are stolen,
// the choke searches, the counts and their resets, and hostile values through 200 voices.
#include "AEVoiceManager.h"
#include "AllocationChecker.h"
#include "MQStack.h"
#include "SamplerTestSupport.h"
#include "ScopedVectorLoops.h"
#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Block;
using MarzelTest::cVoiceRig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A voice rig with a manager over its engine; notes are Kick's key 36.
struct cManagerRig : cVoiceRig {
    // Resets the voices at 44100 Hz before the first note. The default sample length of 44100
    // frames is one second at that rate, so a note does not run out in the tests that render
    // little.
    explicit cManagerRig(int iFrames = 44100) : cVoiceRig(iFrames) { manager.ResetAllVoices(44100.0f); }

    const cAEMappedKey& key() const { return fRig.fGlobals->fKeymap[36][0]; }
    // Velocity stays at 1 and the start at frame 0, so notes with the same channel gains differ in
    // loudness through iGain alone. The result is Trigger's own: false when no voice took the
    // note.
    bool note(float iGain, eAEMultiSamplesPerSlot iKind = kAEMainSound) {
        return manager.Trigger(key(), &slot(), fAlternate, 1.0f, iGain, fGains, 0, nullptr, 1.0, iKind, fRecord);
    }
    // Indices come out in ascending order, ready to compare with a literal list. A voice that is
    // no longer alive is left out even if its flag is still set.
    std::vector<int> stolen() {
        std::vector<int> voices;
        for (int v = 0; v < manager.TotalVoiceCount(); ++v)
            if (manager.Voice(v).IsAlive() && manager.Voice(v).fStolen) voices.push_back(v);
        return voices;
    }
    // One batch of all voices into the four outputs; the count the render gives back is checked
    // against the voices found alive after it.
    cBatch renderAll() {
        cBatch batch;
        float* outputs[kOutputs];
        // The manager takes one pointer per output, so the batch's rows are handed over as an
        // array of pointers into it.
        for (int c = 0; c < kOutputs; ++c) outputs[c] = batch.out[c];
        const int32_t alive = manager.RenderForMixer(batch.silent, kOutputs, outputs);
        EXPECT_EQ(alive, manager.AliveVoiceCount());
        return batch;
    }

    // The engine belongs to the base class, so it is built before the manager that uses it and
    // destroyed after it.
    cAEVoiceManager manager{fEngine};
};

// The counts are the defaults of 20 voices, at least 4 and at most 16 active. Three voices are too
// few to steal from. Gains 1 to 0.001 span 60 dB and pass, while 1e-5 lies 100 dB down and voice 2
// goes. Below 16 equal voices nothing is stolen; at 16 the next note takes one.
TEST(VoiceManager, FreeVoicesComeFirstAndStealingWaitsForThePrioritySpread) {
    const struct {
        const char* name;
        std::vector<float> gains;  // one note each
        std::vector<int> stolen;   // after one more note
    } kCases[] = {
        {"below the minimum", {1.0f, 1.0f, 1.0f}, {}},
        {"four within 80 dB", {1.0f, 0.1f, 0.01f, 0.001f}, {}},
        {"four spread over 100 dB", {1.0f, 1.0f, 1e-5f, 1.0f}, {2}},
        {"fifteen alike", std::vector<float>(15, 1.0f), {}},
        {"sixteen alike", std::vector<float>(16, 1.0f), {0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cManagerRig rig;
        for (float gain : c.gains) ASSERT_TRUE(rig.note(gain));
        // The notes that build up the case must not steal, or the list below would mix their
        // victims with that of the last note.
        EXPECT_TRUE(rig.stolen().empty());
        ASSERT_TRUE(rig.note(1.0f));
        EXPECT_EQ(rig.stolen(), c.stolen);
        // A stolen voice goes on fading in its own place, so the new note lands on the first
        // unused index: with four notes held, on voice 4.
        EXPECT_TRUE(rig.manager.Voice(static_cast<int>(c.gains.size())).IsAlive());  // the next free voice
    }
}

// Sixteen of the 20 voices are active, so four more notes find voices 16 to 19 free, while voices
// 0 to 3 are stolen in turn. All priorities are equal here, and the lowest index that is still
// active loses.
TEST(VoiceManager, SixteenActiveVoicesStealOnEveryNoteLowestIndexFirst) {
    cManagerRig rig;
    for (int n = 0; n < 16; ++n) rig.note(1.0f);
    std::vector<int> expected;
    for (int n = 0; n < 4; ++n) {
        rig.note(1.0f);
        expected.push_back(n);
        EXPECT_EQ(rig.stolen(), expected);
        // Stolen voices still sound but are not counted as active: one comes in, one goes out, and
        // the count stays at 16.
        EXPECT_EQ(rig.manager.ActiveVoiceCount(), 16);
    }
}

// With both voices of the pool in use, a third note has to replace one. A stolen voice goes before
// an active one, whatever their levels: in the last case voice 0 is 40 dB quieter but still
// active, so voice 1 is reused. Between two stolen voices the quieter goes.
TEST(VoiceManager, FadingStolenVoiceIsReusedQuietestFirst) {
    const struct {
        const char* name;
        float gain0, gain1;
        bool stolen0;
        int reused;
    } kCases[] = {
        {"second quieter", 1.0f, 0.1f, true, 1},
        {"first quieter", 0.1f, 1.0f, true, 0},
        {"before an active voice", 0.01f, 1.0f, false, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cManagerRig rig;
        rig.manager.SetVoiceCounts(2, 4, 16, 44100.0f);
        rig.note(c.gain0);
        rig.note(c.gain1);
        // The flags are set by hand, because with a total of 2 and a minimum of 4 the manager
        // steals nothing by itself.
        rig.manager.Voice(0).fStolen = c.stolen0;
        rig.manager.Voice(1).fStolen = true;
        ASSERT_TRUE(rig.note(0.5f));
        EXPECT_FALSE(rig.manager.Voice(c.reused).fStolen);
        // The gain of 0.5 belongs to neither earlier note, so finding it shows that the new note
        // is in this voice.
        EXPECT_FLOAT_EQ(rig.manager.Voice(c.reused).fVelocityGain, 0.5f);
        // The other voice keeps its flag. If voice 0 was reused, that is voice 1, stolen in all
        // cases; otherwise it is voice 0 with the case's own flag.
        EXPECT_EQ(rig.manager.Voice(1 - c.reused).fStolen, c.reused == 0 || c.stolen0);
    }
}

// A choked voice sounds at the square of its fade, a stolen one at the fade itself. Changing from
// one to the other without adjusting the fade would make the level jump, here from 0.25 to 0.5.
TEST(VoiceManager, StealingAChokedVoiceKeepsItsOutputGain) {
    cManagerRig rig;
    rig.closeOnly();
    rig.set("HalfMuteTime", 2.0f * 64.0f / 44100.0f);
    // At ten seconds the fade of the stolen voice hardly moves within a batch, so a step in the
    // output can only come from the change of state.
    rig.set("MuteTime", 10.0f);
    rig.manager.SetVoiceCounts(20, 1, 1, 44100.0f);  // every note steals every active voice
    rig.note(1.0f);
    cAEVoice& choked = rig.manager.Voice(0);
    choked.fChoked = true;
    const cVoiceRig::cBatch before = rig.render(choked);
    rig.note(1.0f);
    EXPECT_TRUE(choked.fStolen);
    const cVoiceRig::cBatch after = rig.render(choked);
    // One batch is half of HalfMuteTime, so the fade is at 0.5 and the gain at 0.25; the constant
    // signal of 0.5 comes out as 0.125.
    EXPECT_NEAR(before.out[0][63], 0.125f, 1e-4f);
    EXPECT_NEAR(after.out[0][0], before.out[0][63], 1e-4f);
}

// The level becomes a velocity between 1 and 127, held at 127 from -20 dB upwards and at 1 from
// -80 dB down. At -40 dB a third of that range is used up: 127 - 126 / 3 = 85. With only two
// channel gains the voice is still found, but at the lowest velocity.
TEST(VoiceManager, ChokeSearchByCurrentLevelGivesAVelocity) {
    const struct {
        const char* name;
        float level;  // of the close channel
        int32_t group;  // added to the key's group
        size_t gainCount;
        bool found;
        int32_t velocity;
    } kCases[] = {
        {"0 dB", 1.0f, 0, 9, true, 127},
        {"-20 dB", 0.1f, 0, 9, true, 127},
        {"-40 dB", 0.01f, 0, 9, true, 85},
        {"-80 dB", 1e-4f, 0, 9, true, 1},
        {"-100 dB", 1e-5f, 0, 9, true, 1},
        {"group compared as a byte", 0.1f, 256, 9, true, 127},
        {"other group", 0.1f, 1, 9, false, -1},
        {"two channel gains", 1.0f, 0, 2, true, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cManagerRig rig;
        rig.fGains.assign(c.gainCount, 0.0f);
        rig.fGains[0] = c.level / 0.5f;  // the suppliers' RMS is 0.5
        rig.note(1.0f);
        int32_t velocity = -1;
        // Adding 256 leaves the low byte of the group as it was and still matches; adding 1
        // changes it and finds nothing.
        const cAEVoice* voice = rig.manager.FindChokeVoiceOld(rig.key().fGroup + c.group, velocity);
        EXPECT_EQ(voice != nullptr, c.found);
        EXPECT_EQ(velocity, c.velocity);
    }
    // Among several voices of the group the loudest wins: the first two differ only in their close
    // gain, 0.2 against 0.4, so voice 1 is found. The third is reached through its own group
    // alone.
    cManagerRig rig;
    rig.closeOnly();
    rig.fGains[0] = 0.2f;
    rig.note(1.0f);
    rig.fGains[0] = 0.4f;
    rig.note(1.0f);
    rig.note(1.0f, kAEPedalDownSound);  // choke group -10
    const int32_t group = rig.key().fGroup;
    int32_t velocity = 0;
    EXPECT_EQ(rig.manager.FindChokeVoiceOld(group, velocity), &rig.manager.Voice(1));
    EXPECT_EQ(rig.manager.FindChokeVoiceOld(-10, velocity), &rig.manager.Voice(2));
    // A stolen voice is passed over, which leaves the quieter voice 0 as the answer.
    rig.manager.Voice(1).fStolen = true;
    EXPECT_EQ(rig.manager.FindChokeVoiceOld(group, velocity), &rig.manager.Voice(0));
}

// A layer whose RMS curve runs from iStartdB to iEnddB (above the floor) over one second.
void setCurve(cAEStackLayer& oLayer, float iStartdB, float iEnddB) {
    // Levels are stored in tenths of a decibel, so 70 dB becomes 700.
    oLayer.fEnvelopePointCount = 2;
    oLayer.fEnvelope[0] = {0.0f, static_cast<int16_t>(iStartdB * 10.0f), 500};
    oLayer.fEnvelope[1] = {1.0f, static_cast<int16_t>(iEnddB * 10.0f), 500};
}

// The search compares the levels at the moment it is made. The flat layer at gain 0.2 (-14 dB)
// stands at about 56 dB above the floor. The falling one, taken as a straight line, is at 74.4 dB
// after 0.14 s and at about 45 dB after 0.87 s, so the louder voice changes.
TEST(VoiceManager, ChokeSearchFollowsTheLayersCurve) {
    cManagerRig rig;
    cAEStackLayer loud, falling;
    setCurve(loud, 70.0f, 70.0f);
    setCurve(falling, 80.0f, 40.0f);
    rig.fRecord.fLayer = &loud;
    rig.note(0.2f);
    rig.fRecord.fLayer = &falling;
    rig.note(1.0f);
    const int32_t group = rig.key().fGroup;
    float level = 0.0f;
    // At the start (read at 0.14 s) the falling layer is louder.
    EXPECT_EQ(rig.manager.FindChokeVoice(group, kAEMainSound, level), &rig.manager.Voice(1));
    EXPECT_NEAR(level, std::pow(10.0f, falling.GetRMSdBAtTime(0.14f) / 20.0f), 1e-6f);
    for (int b = 0; b < 600; ++b) rig.renderAll();  // 0.87 s on
    const float seconds = rig.manager.Voice(1).GetVoiceSampleSourcePosInSec();
    EXPECT_NEAR(seconds, 600.0f * 64.0f / 44100.0f, 1e-3f);
    EXPECT_EQ(rig.manager.FindChokeVoice(group, kAEMainSound, level), &rig.manager.Voice(0));
    // Later on the curve is read at the voice's own position instead of at 0.14 s. Both voices
    // started together, so the position of voice 1 serves for voice 0 too.
    EXPECT_NEAR(level, 0.2f * std::pow(10.0f, loud.GetRMSdBAtTime(seconds) / 20.0f), 1e-6f);
    // Choked, stolen or of another kind, a voice is not searched.
    rig.manager.Voice(0).fChoked = true;
    rig.manager.Voice(1).fStolen = true;
    EXPECT_EQ(rig.manager.FindChokeVoice(group, kAEMainSound, level), nullptr);
    EXPECT_EQ(level, 0.0f);
    // Voice 1 is active again, so only the kind of sound asked for can keep it from being found.
    rig.manager.Voice(1).fStolen = false;
    EXPECT_EQ(rig.manager.FindChokeVoice(group, kAEReleaseSound, level), nullptr);
}

// Two active voices do not reach the minimum of 4, so none is stolen, and with no free or fading
// voice left the third note is refused. The two that sound are left alone.
TEST(VoiceManager, TotalBelowTheMinimumDropsTheExtraNote) {
    cManagerRig rig;
    rig.manager.SetVoiceCounts(2, 4, 16, 44100.0f);
    EXPECT_TRUE(rig.note(1.0f));
    EXPECT_TRUE(rig.note(1.0f));
    EXPECT_FALSE(rig.note(1.0f));
    EXPECT_EQ(rig.manager.AliveVoiceCount(), 2);
    EXPECT_FALSE(rig.manager.Voice(2).IsAlive());
    EXPECT_TRUE(rig.stolen().empty());
}

TEST(VoiceManager, ASmallerPoolForTestingHoldsEveryCountToItsVoices) {
    // The size is shared by the whole class and is taken up when a manager is built. It therefore
    // has to be set before the rig and can be put back right after it.
    cAEVoiceManager::SetPoolSizeForTesting(3);
    cManagerRig rig;
    cAEVoiceManager::SetPoolSizeForTesting(cAEVoiceManager::kMaxVoices);  // later pools as in the product
    EXPECT_EQ(rig.manager.TotalVoiceCount(), 3);
    rig.manager.SetVoiceCounts(200, 100, 150, 44100.0f);
    EXPECT_EQ(rig.manager.TotalVoiceCount(), 3);
    EXPECT_EQ(rig.manager.MinActiveVoiceCount(), 3);
    EXPECT_EQ(rig.manager.MaxActiveVoiceCount(), 3);
    // Twice as many notes as voices, so the last three meet a full pool and must not reach beyond
    // it.
    for (int n = 0; n < 6; ++n) rig.note(1.0f);
    EXPECT_EQ(rig.manager.AliveVoiceCount(), 3);
    rig.renderAll();
    cManagerRig product;
    product.manager.SetVoiceCounts(200, 4, 16, 44100.0f);
    EXPECT_EQ(product.manager.TotalVoiceCount(), cAEVoiceManager::kMaxVoices);
}

// The first row repeats the counts already in force and keeps the voices, although the rate passed
// differs. The other rows change one count or more. The total is held to 200, while the minimum
// and maximum do not go below 1: 300, 0 and -5 become 200, 1 and 1.
TEST(VoiceManager, AnyChangeOfTheCountsResetsEveryVoice) {
    const struct {
        int32_t total, minimum, maximum;
        bool reset;
        int32_t totalUsed, minimumUsed, maximumUsed;
    } kCases[] = {
        {20, 4, 16, false, 20, 4, 16}, {21, 4, 16, true, 21, 4, 16},  {20, 5, 16, true, 20, 5, 16},
        {20, 4, 17, true, 20, 4, 17},  {300, 0, -5, true, 200, 1, 1}, {INT_MAX, INT_MIN, 200, true, 200, 1, 200},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.total << ", " << c.minimum << ", " << c.maximum);
        cManagerRig rig;
        for (int n = 0; n < 3; ++n) rig.note(1.0f);
        EXPECT_EQ(rig.manager.SetVoiceCounts(c.total, c.minimum, c.maximum, 48000.0f), c.reset);
        EXPECT_EQ(rig.manager.TotalVoiceCount(), c.totalUsed);
        EXPECT_EQ(rig.manager.MinActiveVoiceCount(), c.minimumUsed);
        EXPECT_EQ(rig.manager.MaxActiveVoiceCount(), c.maximumUsed);
        EXPECT_EQ(rig.manager.AliveVoiceCount(), c.reset ? 0 : 3);
        // Three notes count three uses on each channel they play; a reset has to give all of them
        // back.
        for (size_t s = 0; s < rig.fSuppliers.size(); ++s)  // Kick uses the first three channels
            EXPECT_EQ(rig.fSuppliers[s]->fUsage, c.reset || s >= 3 ? 0 : 3) << "supplier " << s;
    }
}

// The rig lives through all five rounds without a reset, so each new set of values also meets
// voices started under the one before.
TEST(VoiceManager, HostileValuesThroughTwoHundredVoicesRenderFiniteOutputWithoutAllocating) {
    cManagerRig rig;
    rig.manager.SetVoiceCounts(200, 200, 200, 44100.0f);
    std::vector<std::string> names;
    // The channel mixer is left out because it is set as text, not as a number. The names are
    // built here, since joining strings allocates and must be over before the guard starts.
    for (int32_t p = 0; p < kSlotParamCount; ++p)
        if (p != kSlotChannelMixer) names.push_back(MarzelTest::kickParam(MQSamplerParamNames[p]));
    for (const std::string& microphone : rig.fRig.fMicrophones)
        for (const char* suffix : MQSamplerNamesPerChannel) names.push_back(MarzelTest::kickParam(microphone + suffix));
    const float kHostile[] = {kNaN, kInf, -kInf, 1e30f, -1e30f};
    const int32_t kRates[] = {INT_MIN, 0, 1, 3, INT_MAX};
    // Bad samples are counted and judged once at the end; there are 5 x 600 x 4 x 64 = 768000 to
    // look at.
    long nonFinite = 0;
    int alive = 0;
    for (int h = 0; h < 5; ++h) {
        const float value = kHostile[h];
        for (const std::string& name : names) rig.fRig.set(name, value);
        cAEEngineValues& engine = rig.fEngine.fValues;
        engine.fSampleRate = value;
        engine.fFilterEnvUpdateRate = kRates[h];
        engine.fVibratoRateHz = value;
        engine.fVibratoDepth = value;
        engine.fXModSmoothed = value;
        rig.fEngine.fHasTimeline = true;
        rig.fEngine.fTempo = value;
        rig.fEngine.fPosition = value;
        // Watches up to the end of this round, so the parameters are set before it and the notes
        // and rendering fall under it.
        cFailOnAllocation guard;
        for (int b = 0; b < 600; ++b) {  // all 200 voices taken, then twice as many steals
            // The notes start at changing frames of the batch, and every fourth is of another
            // kind. The hostile value arrives as the velocity, and on even batches in the double
            // argument as well.
            rig.manager.Trigger(rig.key(), &rig.slot(), rig.fAlternate, value, 1.0f, rig.fGains, b % 64, nullptr,
                                b % 2 ? 1.0 : static_cast<double>(value), b % 4 == 3 ? kAENoises : kAEMainSound,
                                rig.fRecord);
            const cVoiceRig::cBatch batch = rig.renderAll();
            for (const auto& channel : batch.out)
                for (float x : channel)
                    if (!std::isfinite(x)) ++nonFinite;
        }
        alive = std::max(alive, rig.manager.AliveVoiceCount());
    }
    EXPECT_EQ(nonFinite, 0);
    // Shows that the pool really filled up; finite output from a few voices would prove little.
    EXPECT_EQ(alive, 200);
}

// The manager runs the close chains' EQ and filters of its voices side by side; they sound as
// each voice rendered alone (the plain build's loops): twenty voices with the enveloped EQ,
// filter and amplitude, notes of several velocities every third batch, the filter type
// changed while they sound. Side by side with the AVX vector (where the processor has it)
// and without it, as on a processor that lacks it.
TEST(VoiceManager, VoicesRenderedSideBySideSoundAsEachAlone) {
    const struct {
        // The first entry is the reference that the other two are compared with.
        bool scalar, wide;
    } kBuilds[] = {{true, true}, {false, true}, {false, false}};
    std::vector<float> outputs[3];
    for (size_t k = 0; k < 3; ++k) {
        // Both switches are set before the rig is built and outlast it, so one kind of loop serves
        // the whole run.
        MarzelTest::cScopedScalarLoops loops(kBuilds[k].scalar);
        MarzelTest::cScopedVectorLoops wide(kBuilds[k].wide);
        // 240 batches take 15360 frames, so even the first note does not reach the end of its
        // sample.
        cManagerRig rig(20000);
        rig.closeOnly();
        rig.manager.SetVoiceCounts(20, 20, 20, 44100.0f);
        for (const char* on : {"EnvFiltersEnable", "Filter_Enable", "FilterEnv_Enable", "EQ_Enable", "EQ_Env_Enable",
                               "AmpEnv_Enable"})
            rig.set(on, 1.0f);
        for (int band = 1; band <= 12; ++band) {
            const std::string name = "EQ_Band" + std::to_string(band) + "_";
            // Bands differ in frequency, and neighbours also in gain, so a band worked out with
            // the values of another would show in the output.
            rig.set(name + "Freq", static_cast<float>(band) / 13.0f);
            rig.set(name + "Gain", band % 2 ? 0.7f : 0.3f);
        }
        rig.set("EQ_Env_InitialLevel", 1.0f);  // the band gains from half theirs to their negative
        rig.set("EQ_Env_ReleaseLevel", 0.0f);
        rig.set("Filter_Resonance", 0.4f);
        rig.set("Filter_Drive", 0.3f);
        const int kTypes[] = {0, 21, 1, 30, 3, 25};
        for (int b = 0; b < 240; ++b) {
            // Each of the six types sounds for 40 batches, and the first is set before the first
            // note.
            if (b % 40 == 0) rig.set("Filter_Type", static_cast<float>(kTypes[b / 40]));
            if (b % 3 == 0)
                rig.manager.Trigger(rig.key(), &rig.slot(), rig.fAlternate, 0.3f + 0.1f * static_cast<float>(b % 7),
                                    1.0f, rig.fGains, b % 64, nullptr, 1.0, kAEMainSound, rig.fRecord);
            const cVoiceRig::cBatch batch = rig.renderAll();
            for (const auto& channel : batch.out) outputs[k].insert(outputs[k].end(), channel, channel + 64);
        }
    }
    for (size_t k = 1; k < 3; ++k) {
        SCOPED_TRACE(kBuilds[k].wide ? "side by side" : "side by side without AVX");
        ASSERT_EQ(outputs[0].size(), outputs[k].size());
        // The samples must match exactly, not nearly. The printed index leads back to the place:
        // 1000 is 3 x 256 + 3 x 64 + 40, so batch 3, output 3, frame 40.
        for (size_t i = 0; i < outputs[0].size(); ++i) ASSERT_EQ(outputs[0][i], outputs[k][i]) << i;
    }
    // Three silent runs would be equal too, so the reference has to contain sound.
    EXPECT_GT(*std::max_element(outputs[0].begin(), outputs[0].end()), 0.01f);
}

} // namespace

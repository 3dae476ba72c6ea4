// The transient trigger block ("cTransientTrig"): arguments and timings, model reactions,
// detection (sleep, hold, sensitivity, gate, velocity, channels), the delayed events and
// their corrections, the display codes, hostile settings, the parameter sweep and lifetime.
#include "TransientTrigRig.h"

#include "ParamSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace TransientTrigRig;

// Silence, then iLevel held from batch iAt on.
cSignal step(float iLevel, int32_t iAt, int32_t iBatches) {
    // The vector starts at zero, so only the frames from batch iAt on are written. With iAt at or
    // past iBatches the signal stays silent.
    std::vector<float> samples(static_cast<size_t>(iBatches) * kFrames, 0.0f);
    for (size_t i = static_cast<size_t>(iAt) * kFrames; i < samples.size(); ++i) samples[i] = iLevel;
    return signalOf(samples);
}

//==== construction ====

TEST(TransientTrig, ArgumentsGiveChannelsAndWindow) {
    // Counts below 1 are raised to 1, and "1e9" is read as its leading 1. A name without a value
    // keeps its default, 2 channels or a window of 1. Only "ch,in" takes the count from
    // "NumInChannels", which the test sets to 3.
    const struct {
        const char* args;
        int32_t channels;   // ports and work buffer after prepare
        int32_t window;
    } kCases[] = {
        {"ch,1,wsize,256", 1, 256}, {"ch,in,wsize,100", 3, 100}, {"wsize,64", 2, 64}, {"ch,0", 1, 1},
        {"ch,-1", 1, 1},            {"ch,1e9", 1, 1},            {"ch,99", 32, 1},    {"wsize,0", 2, 1},
        {"wsize,-5", 2, 1},         {"wsize,1e9", 2, 1},         {"wsize,12,ch", 2, 12}, {"ch,1,wsize", 1, 1},
        {"\"unclosed", 2, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig rig;
        rig.set("NumInChannels", 3.0f);
        Block::pBlock block;
        // Refusal and acceptance both pass, but a refusal must carry the parser's text, so an
        // exception from elsewhere in the construction still fails the row.
        try {
            block = rig.create("cTransientTrig", c.args);
        } catch (const std::exception& e) {
            // The argument parser's own refusal, in the frame's form.
            EXPECT_NE(std::string(e.what()).find("cTransientTrig() Bad argument string"), std::string::npos) << e.what();
            continue;
        }
        const auto ports = block->getPortManager();
        EXPECT_EQ(ports->getPortId("in"), 0);
        EXPECT_EQ(ports->getPortId("outMidi"), 1000);
        EXPECT_EQ(ports->getPortId("out"), 1001);
        // Only the "ch,in" row reaches 3. There the ports are registered with 2 channels, while
        // the block works on 3 after prepare.
        EXPECT_EQ(ports->getPortChannels(0), c.channels == 3 ? 2 : c.channels);
        EXPECT_EQ(rig.get("Blk_AudioPeakBufL.Size"), static_cast<float>(c.window));
        // Points are named from 1, so the one numbered like the window is the last.
        EXPECT_TRUE(rig.exists("Blk_AudioPeakBufTrig_" + std::to_string(c.window)));
        rig.feed("in", cSignal::noise(2, 0.5f, 4));
        rig.prepare(kRate);
        const auto* trigBlock = dynamic_cast<cTransientTrigBlock*>(block.get());
        EXPECT_EQ(trigBlock->timings().channels, c.channels);
        EXPECT_EQ(trigBlock->timings().windowSize, c.window);
        const cRunResult run = rig.run(4);
        EXPECT_TRUE(run.allFinite());
        EXPECT_EQ(run.allocations, 0);
    }
}

TEST(TransientTrig, EngineChannelCountIsLimited) {
    // Zero and negative counts end at 1, huge ones and infinity at 32. NaN cannot be limited by
    // comparison and gives the default of 2.
    for (const auto& [count, channels] : {std::pair{0.0f, 1}, {-4.0f, 1}, {1e9f, 32}, {kNaN, 2}, {kInf, 32}}) {
        cBlockRig rig;
        rig.set("NumInChannels", count);
        rig.create("cTransientTrig", "ch,in");
        rig.feed("in", cSignal::noise(2, 0.5f, 4));
        rig.prepare(kRate);
        EXPECT_EQ(dynamic_cast<cTransientTrigBlock*>(rig.fBlock.get())->timings().channels, channels) << count;
        const cRunResult run = rig.run(4);
        EXPECT_TRUE(run.allFinite());
        EXPECT_EQ(run.allocations, 0);
    }
}

TEST(TransientTrig, CreatesItsModelObjectsWithDefaults) {
    cBlockRig rig;
    rig.create("cTransientTrig", "wsize,8");
    // Among these, 11.609977 ms per point is 512 frames at 44100 Hz, the same figure that
    // RateGivesItsTimings finds as samplesPerPoint.
    const std::pair<const char*, float> kObjects[] = {
        {"Blk_AudioPeakBufMsPP", 11.609977f},  {"Blk_Enable", 1.0f},      {"Blk_Hold", 0.2222f},
        {"Blk_NoiseFloor", -50.0f},            {"Blk_Latency", -0.1f},    {"Blk_HPFilterinputFreq", 0.1111111f},
        {"Blk_SteerSigLevel", 0.5f},           {"Blk_midiVsAudioBalance", 0.5f},
        {"Blk_FingerprintTriggered4", -1.0f},  {"Blk_fp3_FingerprintTrigNote", -1.0f},
        {"Blk_DefaultTrigNote", 38.0f},        {"Blk_SetLastFingerprintFromHistory", -1.0f},
        {"Blk_NonSilenceTick", 1.0f},          {"Blk_GuiFeedback", 0.0f}, {"Blk_Latency.Default", -0.1f},
        {"Blk_FingerprintVizTarget2_8", 0.0f}, {"Blk_FingerprintVizLast_8", 0.0f},
        {"Blk_GuiFeedback.AudioToGui", 1.0f},
    };
    for (const auto& [name, value] : kObjects) EXPECT_EQ(rig.get(name), value) << name;
    EXPECT_FALSE(rig.exists("Blk_HPFilterinputFreq.Default"));  // looked up raw, not a state parameter
    EXPECT_FALSE(rig.exists("Blk_FingerprintVizLast_9"));
}

TEST(TransientTrig, RateGivesItsTimings) {
    // The batch rate is the rate over 64, and the longest delay is 0.1 s of it: 68.9 batches give
    // 69 at 44100 Hz. A latency of -0.01 s at 48000 Hz is 7.5 batches, below the minimum of 32, so
    // 32 is used and written back to the model as -32 / 750. From -1 down the value counts
    // batches, so -3 is raised to 32 as well.
    const struct {
        float rate, latency;
        float batchRate;
        int32_t tickDivider, noteLength, minDelay, maxDelay, samplesPerPoint;
        float latencyAfter;
        int32_t midiDelay;
    } kCases[] = {
        {44100.0f, -0.1f, 689.0625f, 3, 11, 32, 69, 512, -0.1f, 69},
        {48000.0f, -0.01f, 750.0f, 4, 12, 32, 75, 557, -32.0f / 750.0f, 32},
        {96000.0f, -0.1f, 1500.0f, 8, 24, 64, 150, 1115, -0.1f, 150},
        {44100.0f, -3.0f, 689.0625f, 3, 11, 32, 69, 512, -32.0f / 689.0625f, 32},
        {32000.0f, -0.01f, 500.0f, 2, 8, 16, 50, 372, -16.0f / 500.0f, 16},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        cTrigRig t = trig(cSignal::noise(2, 0.3f, 2), {{"Latency", c.latency}}, "wsize,64", c.rate);
        const auto timings = t.timings();
        EXPECT_EQ(timings.batchRate, c.batchRate);
        EXPECT_EQ(timings.tickDivider, c.tickDivider);
        EXPECT_EQ(timings.noteLength, c.noteLength);
        EXPECT_EQ(timings.minDelay, c.minDelay);
        EXPECT_EQ(timings.maxDelay, c.maxDelay);
        EXPECT_EQ(timings.samplesPerPoint, c.samplesPerPoint);
        EXPECT_FLOAT_EQ(t.rig->get("Blk_Latency"), c.latencyAfter);
        // The other timings stand after prepare; the delay in use is read once a batch has run.
        t.rig->run(1);
        EXPECT_EQ(t.timings().midiDelay, c.midiDelay);
    }
}

TEST(TransientTrig, ModelReactions) {
    // The input gain spans 36 dB around the middle: 1 is +18 dB or 7.94, 0 is -18 dB or 0.126, and
    // NaN counts as the middle, gain 1. The balance lowers one side at a time: at 0.25 the audio
    // gain is 2 x 0.25 = 0.5 and the other stays 1; at 0.75 it is the reverse.
    const struct {
        const char* set;
        float value;
        const char* read;
        float expected;
    } kCases[] = {
        {"SteerSigLevel", 1.0f, "InternalInputGain", 7.943282f},
        {"SteerSigLevel", 0.0f, "InternalInputGain", 0.12589253f},
        {"SteerSigLevel", kNaN, "InternalInputGain", 1.0f},
        {"midiVsAudioBalance", 0.25f, "outAudioGain", 0.5f},
        {"midiVsAudioBalance", 0.25f, "SrcOutGain", 1.0f},
        {"midiVsAudioBalance", 0.75f, "outAudioGain", 1.0f},
        {"midiVsAudioBalance", 0.75f, "SrcOutGain", 0.5f},
        {"AudioPeakVizTimeDivide", 1.0f, "AudioPeakBufMsPP", 1000.0f / 60.0f},
        {"AudioPeakVizTimeDivide", 0.0f, "AudioPeakBufMsPP", 200.0f / 60.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.set) + " -> " + c.read);
        // Starting the time divide at 0.5 makes both 1 and 0 a real change, so each row has
        // something to react to.
        cTrigRig t = trig(cSignal::noise(2, 0.3f, 4), {{"AudioPeakVizTimeDivide", 0.5f}});
        t.rig->set(std::string("Blk_") + c.set, c.value);
        t.rig->run(1);
        EXPECT_FLOAT_EQ(t.rig->get(std::string("Blk_") + c.read), c.expected);
    }
    // The high-pass cut-off: 100 Hz to 1000 Hz, normalised to the rate.
    for (const auto& [value, hz] : {std::pair{0.0f, 100.0f}, {1.0f, 1000.0f}, {0.1111111f, 200.0f}}) {
        cTrigRig t = trig(cSignal::noise(2, 0.3f, 4));
        t.rig->set("Blk_HPFilterinputFreq", value);
        t.rig->run(1);
        // The cut-off is linear in the setting: 100 + 900 x 0.1111111 = 200 Hz. It is kept as a
        // fraction of the rate, hence the multiplication.
        EXPECT_NEAR(t.timings().hpCutoff * kRate, hz, 0.01f) << value;
    }
}

TEST(TransientTrig, ASecondProcessInABatchHandsOutTheSameAudio) {
    cTrigRig t = trig(cSignal::noise(2, 0.5f, 200), {{"Latency", -0.01f}});
    const cRunResult run = t.rig->run(100);
    // batchTime already points at the next batch, so one batch back is the last one the run
    // processed, which the block can be asked for again.
    const int32_t last = t.rig->batchTime() - kFrames;
    std::vector<std::vector<float>> copies;
    for (int i = 0; i < 2; ++i) {
        Block::cAudioBatchBuffer buffer;
        buffer.setNumChannels(2);
        buffer.fBatchTime = last;
        t.block->process(1001, buffer);
        ASSERT_EQ(buffer.fGain, 1.0f);
        copies.emplace_back(buffer.channel(1), buffer.channel(1) + kFrames);
    }
    EXPECT_EQ(copies[0], copies[1]);
    // The repeated calls must match not just each other but also what the run itself received, so
    // asking again neither advances the delay nor computes the batch anew.
    EXPECT_EQ(copies[0], run.slice(1, 99 * kFrames, kFrames));
    // The input of the print length ago (the shortest delay).
    EXPECT_EQ(t.timings().audioDelay, 32);
    // The noise is made a second time with the same arguments, which relies on the generator
    // giving the same samples each time.
    const std::vector<float> input = cSignal::noise(2, 0.5f, 200).channels[1];
    const int32_t from = 99 * kFrames - kLag - 32 * kFrames;
    EXPECT_EQ(copies[0], std::vector<float>(input.begin() + from, input.begin() + from + kFrames));
}

//==== detection ====

TEST(TransientTrig, SleepsAfterTheSilentTailAndWakesOnSound) {
    // Sound below the gate: no hit changes the note length (11 batches).
    cSignal in = cSignal::noise(2, 0.02f, 5);
    in.then(cSignal::silence(2, 400));
    cTrigRig t = trig(in);
    // The tail is the note length plus the delay, 11 + 69 = 80 batches after the 5 of sound, and
    // one more. After these 86 batches the block is still awake, and the next one puts it to
    // sleep.
    t.rig->run(5 + 80 + 1);
    EXPECT_FALSE(t.timings().asleep);
    const float ticks = t.rig->get("Blk_NonSilenceTick");
    t.rig->run(1);
    EXPECT_TRUE(t.timings().asleep);
    const cRunResult asleep = t.rig->run(30);
    EXPECT_EQ(t.rig->get("Blk_NonSilenceTick"), ticks);  // nothing processed
    for (float gain : asleep.gains) EXPECT_EQ(gain, 0.0f);
    t.rig->refeed("in", cSignal::noise(2, 0.2f, 1));
    // The new sound gets two batches to reach the block and wake it.
    t.rig->run(1 + 1);
    EXPECT_FALSE(t.timings().asleep);
}

TEST(TransientTrig, TheSilentTailLastsUntilEveryEventHasLeft) {
    // "Latency" -0.05 (35 batches) with "TimeOffset" -1: the events wait 51 batches, longer
    // than the tail of 20 + 35 + 1 batches that follows the input's end at batch 10.
    cSignal in = hits({{8 * kFrames + 5, 0.8f, Kind::noise}}, 10);
    in.then(cSignal::silence(2, 300));
    cTrigRig t = trig(in, {{"Latency", -0.05f}, {"TimeOffset", -1.0f}});
    const cRunResult run = t.rig->run(200);
    EXPECT_EQ(t.timings().midiDelay, 51);
    const auto on = eventsOf(run, kNoteOn);
    const auto off = eventsOf(run, kNoteOff);
    ASSERT_EQ(on.size(), 1u);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].batch, on[0].batch + 20);
    // The hit in batch 8 leaves 51 batches later, at 59 or after, and its note-off follows 20
    // batches on, at 79 or after. The plain tail would be over at 10 + 56 = 66, so the block has
    // to stay awake for events still waiting.
    EXPECT_TRUE(t.timings().asleep);  // and then it sleeps
}

TEST(TransientTrig, BypassingEndsASoundingNote) {
    // The note leaves at batch 90 and would end at 110; bypassed from batch 95 it ends at
    // once, and enabling the block again sends no second note-off.
    cTrigRig t = trig(hits({{20 * kFrames + 17, 0.8f, Kind::noise}}, 300));
    const cRunResult before = t.rig->run(95);
    ASSERT_EQ(eventsOf(before, kNoteOn).size(), 1u);
    ASSERT_TRUE(eventsOf(before, kNoteOff).empty());
    t.rig->set("Blk_Enable", 0.0f);
    const cRunResult bypassed = t.rig->run(30);
    const auto off = eventsOf(bypassed, kNoteOff);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].batch, 0);
    EXPECT_EQ(off[0].data1, 38);
    EXPECT_TRUE(eventsOf(bypassed, kNoteOn).empty());
    t.rig->set("Blk_Enable", 1.0f);
    // The planned end at batch 110 passed during the bypass, which lasted to 125. A countdown
    // merely paused by the bypass would send its note-off in these 60 batches.
    EXPECT_TRUE(t.rig->run(60).midi.empty());
}

TEST(TransientTrig, HoldAndNoteLengthFollowHoldAndCollapse) {
    // The hold runs from 10 ms at 0 to 100 ms at 1: the default 0.2222 gives 30 ms, or 20.7
    // batches, rounded to 21. Collapsing notes forces the shortest hold of 7, and NaN acts as the
    // default. The note is one batch shorter than the hold so that it ends before the next hit can
    // sound; at the longest hold it is only 34.
    const struct {
        float hold, collapse;
        int32_t inhibit, noteLength;
    } kCases[] = {{0.2222f, 0.0f, 21, 20}, {0.2222f, 1.0f, 7, 6}, {0.0f, 0.0f, 7, 6}, {1.0f, 0.0f, 69, 34},
                  {kNaN, 0.0f, 21, 20}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.hold << " " << c.collapse);
        cTrigRig t = trig(hits({{2 * kFrames + 5, 0.8f, Kind::noise}}, 10),
                          {{"Hold", c.hold}, {"AllowCollapseNotes", c.collapse}});
        // Just long enough for the hit in batch 2 to arrive. The countdown starts there and falls
        // from then on, so a longer run would read a smaller value.
        t.rig->run(4);
        EXPECT_EQ(t.timings().inhibitCountdown, c.inhibit);
        EXPECT_EQ(t.timings().noteLength, c.noteLength);
    }
}

// The first onset measure at a step from a settled level iFrom to iTo, high-pass off: the
// largest onset value of the step's batch (an oracle of the documented followers).
float onsetPeakOfStep(float iFrom, float iTo) {
    // Both followers are one-pole filters, given here by their rates per second. Over one batch
    // the fast one covers about 84 % of a step and the slow one about 4 %, and it is this gap that
    // makes the onset. The small offset keeps the division defined when the level starts at 0.
    const double fastDecay = std::exp(-1250.0 / kRate), slowDecay = std::exp(-30.0 / kRate);
    double fast = iFrom + 0.00001, slow = iFrom + 0.00001, peak = 0.0;
    for (int k = 0; k < kFrames; ++k) {
        const double x = iTo + 0.00001;
        fast = (1 - fastDecay) * x + fastDecay * fast;
        slow = (1 - slowDecay) * x + slowDecay * slow;
        // Starting from 0, the peak cannot turn negative: a step downwards gives 0.
        peak = std::max(peak, std::sqrt(fast / slow) - 1.0);
    }
    return static_cast<float>(peak);
}

// The level a step from iFrom must reach for an onset peak of iPeak.
float stepFor(float iFrom, float iPeak) {
    // Halves the interval between iFrom and a hundred times iFrom, which works because a higher
    // step always gives a higher onset. iFrom must be above 0, and an onset no step in the
    // interval reaches returns one of its ends. Sixty halvings take it down to the resolution of a
    // float.
    float lo = iFrom, hi = 100.0f * iFrom;
    for (int i = 0; i < 60; ++i) {
        const float mid = 0.5f * (lo + hi);
        (onsetPeakOfStep(iFrom, mid) < iPeak ? lo : hi) = mid;
    }
    return 0.5f * (lo + hi);
}

TEST(TransientTrig, SensitivityFloorAndGateDecideTheHits) {
    // A settled level of 0.2 (its own first batch triggers from the fresh detector), then a
    // step to a level whose onset peak is known.
    const auto notesFor = [](float iSense, float iFrom, float iTo) {
        // The level starts in the first batch and changes in batch 150, halfway through. By then
        // the slow follower has long settled, as the oracle above assumes. The high-pass has to be
        // off for the same reason, since it would not pass a held level.
        cSignal in = step(iFrom, 0, 300);
        for (size_t c = 0; c < in.channels.size(); ++c)
            for (size_t i = 300 * kFrames / 2; i < in.channels[c].size(); ++i) in.channels[c][i] = iTo;
        cTrigRig t = trig(in, {{"Sense", iSense}, {"HPFilterInputEnable", 0.0f}, {"Latency", -16.0f}});
        return static_cast<int32_t>(eventsOf(t.rig->run(300), kNoteOn).size());
    };
    // From 0.2 these come to levels of about 0.96 and 0.73. The threshold at "Sense" 0.5 must lie
    // between their onsets, 0.9 and 0.7.
    const float for09 = stepFor(0.2f, 0.9f), for07 = stepFor(0.2f, 0.7f);
    const struct {
        float sense, from, to;
        int32_t notes;
    } kCases[] = {
        {0.5f, 0.2f, for09, 2}, {0.5f, 0.2f, for07, 1}, {0.0f, 0.2f, 0.2f * 100.0f, 1},
        // The floor of "Floor" 0.6 and "NoiseFloor" -50 is 0.1: a level at it never opens the gate.
        {0.5f, 0.0f, 0.1f, 0}, {0.5f, 0.0f, 0.11f, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.sense << " " << c.from << " -> " << c.to);
        EXPECT_EQ(notesFor(c.sense, c.from, c.to), c.notes);
    }
    // "Sense" 1: a threshold of 0, so a held level triggers again after every hold.
    EXPECT_GT(notesFor(1.0f, 0.2f, for07), 5);
}

TEST(TransientTrig, VelocityFollowsTheGainedPeak) {
    // On the dB scale the level is placed between the noise floor of -50 dB and full scale: -10 dB
    // is 40 / 50 = 0.8, and 127 x 0.8 = 101.6 is cut to 101. With that scale off, 127 x 0.316
    // gives 40. A gain of +18 dB lifts 0.5 to almost 4, which is limited to 127.
    const struct {
        float level, curve;
        tSettings extra;
        int32_t velocity;
    } kCases[] = {
        {0.31622776f, 0.23f, {}, 69},                                 // -10 dB
        {1.0f, 0.5f, {}, 127},
        {1.0f, 0.23f, {}, 127},                                       // full scale, the default curve
        {0.31622776f, 0.5f, {}, 101},                                 // linear: 127 x 0.8
        {0.31622776f, 0.5f, {{"AudioPeakVizdBScaling", 0.0f}}, 40},  // linear in the level
        {0.5f, 0.5f, {{"SteerSigLevel", 1.0f}}, 127},                 // +18 dB before the peak
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.level);
        tSettings settings = {{"HPFilterInputEnable", 0.0f}, {"AudioPeakCurveResponse", c.curve}};
        settings.insert(settings.end(), c.extra.begin(), c.extra.end());
        cTrigRig t = trig(step(c.level, 3, 120), settings);
        const auto on = eventsOf(t.rig->run(120), kNoteOn);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_EQ(on[0].data2, c.velocity);
        // The feedback value is the velocity as a share of 127, so 101 shows as about 0.795.
        EXPECT_FLOAT_EQ(t.rig->get("Blk_GuiFeedback"), static_cast<float>(c.velocity) / 127.0f);
    }
}

TEST(TransientTrig, BoostOnlyActsBehindTheHighPass) {
    const cSignal in = hits({{500, 0.3f, Kind::noise}, {9000, 0.2f, Kind::tone}, {20000, 0.6f, Kind::click}}, 500);
    const auto run = [&in](float iHighPass, float iBoost) {
        cTrigRig t = trig(in, {{"HPFilterInputEnable", iHighPass}, {"HPFilterPostBoostEnable", iBoost}});
        return t.rig->run(500).midi;
    };
    const auto same = [](const std::vector<cTimedMidi>& a, const std::vector<cTimedMidi>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].batch != b[i].batch || a[i].offset != b[i].offset || a[i].data2 != b[i].data2) return false;
        return true;
    };
    const auto plain = run(0.0f, 0.0f);
    // Without this check two empty event lists would also count as the same.
    EXPECT_FALSE(plain.empty());
    EXPECT_TRUE(same(plain, run(0.0f, 1.0f)));
    EXPECT_FALSE(same(run(1.0f, 0.0f), run(1.0f, 1.0f)));  // +2 dB raise the velocities
}

TEST(TransientTrig, DetectsOnTheFirstChannelOfThreeOrMore) {
    for (const int32_t channel : {0, 1, 2}) {
        SCOPED_TRACE(channel);
        cSignal in = cSignal::constant(3, 0.0f, 200);
        // Just one channel sounds in each round and the others stay at zero, so a hit on the
        // second or third must go unheard.
        in.channels[static_cast<size_t>(channel)] =
            WaveSplicerSignals::synthesise({{1000, 0.8f, Kind::noise}}, 200 * kFrames, static_cast<int>(kRate));
        cTrigRig t = trig(in, {}, "ch,3");
        EXPECT_EQ(eventsOf(t.rig->run(200), kNoteOn).size(), channel == 0 ? 1u : 0u);
    }
}

TEST(TransientTrig, HitsInsideTheHoldGiveOneEvent) {
    // 10 ms apart: inside the default hold of 21 batches (30 ms); 40 ms apart: two events.
    for (const auto& [apart, notes] : {std::pair{441, 1u}, {1764, 2u}}) {
        cTrigRig t = trig(hits({{1000, 0.8f, Kind::click}, {1000 + apart, 0.8f, Kind::click}}, 200));
        EXPECT_EQ(eventsOf(t.rig->run(200), kNoteOn).size(), notes) << apart;
    }
}

//==== delayed events and output ====

TEST(TransientTrig, NotesLeaveWithTheDelayedAudioAndTheirNoteOff) {
    // Frame 17 of batch 20, so the position inside the batch is tested too. At the output this
    // becomes kLag + 1297 + 4416, and note and audio must meet there to the frame.
    const int32_t at = 20 * kFrames + 17;
    cTrigRig t = trig(hits({{at, 0.8f, Kind::noise}}, 200));
    const cRunResult run = t.rig->run(200);
    EXPECT_EQ(t.timings().midiDelay, 69);
    const auto on = eventsOf(run, kNoteOn);
    const auto off = eventsOf(run, kNoteOff);
    ASSERT_EQ(on.size(), 1u);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(on[0].data1, 38);
    EXPECT_EQ(frameOf(on[0]), kLag + at + 69 * kFrames);
    EXPECT_EQ(onset(run.channel(0), 0.1f), kLag + at + 69 * kFrames);  // the audio, as long delayed
    EXPECT_EQ(off[0].batch, on[0].batch + 20);                  // the note length of the hold
    EXPECT_EQ(off[0].offset, on[0].offset);
    EXPECT_EQ(off[0].data1, 38);
    EXPECT_EQ(off[0].data2, 1);
}

TEST(TransientTrig, TimingCorrectionsAndDelays) {
    const int32_t at = 20 * kFrames + 18;
    // Gives the frame of the only note, or -1 when there is none or more than one.
    const auto noteFrame = [](const tSettings& iSettings) {
        cTrigRig t = trig(hits({{at, 0.8f, Kind::noise}}, 200), iSettings);
        const auto on = eventsOf(t.rig->run(200), kNoteOn);
        return on.size() == 1 ? frameOf(on[0]) : -1;
    };
    const int32_t plain = noteFrame({});
    // Stops here if the reference failed, as the sums below would otherwise be built on -1.
    ASSERT_GT(plain, 0);
    // 2 ms earlier (88 frames): offset -70 in slot 34 moves to slot 36 with offset 58.
    EXPECT_EQ(noteFrame({{"TrigSampleOffset", 2.0f}}), plain - 88);
    // 2 ms later would leave the batch: the offset stays at its last frame.
    EXPECT_EQ(noteFrame({{"TrigSampleOffset", -2.0f}}), plain - 18 + kFrames - 1);
    // "TimeOffset" 1: 17 batches earlier (H 52).
    EXPECT_EQ(noteFrame({{"TimeOffset", 1.0f}}), plain - 17 * kFrames);
    // Without the correction the strongest onset of the batch places the note.
    EXPECT_NE(noteFrame({{"DisableSampleOffsetCorrection", 1.0f}}), -1);
}

TEST(TransientTrig, TheVelocityWindowRunsOnlyWithRoomForIt) {
    // A soft click, then a loud burst inside the hold: the note takes the loud batch's
    // velocity, unless the delay is the print length (at 32 kHz 16 batches: half 8, window 10).
    constexpr float kLowRate = 32000.0f;
    const cSignal in = hits({{1000, 0.15f, Kind::click}, {1000 + 5 * kFrames, 0.9f, Kind::noise}}, 200, 2, kLowRate);
    const auto velocity = [&in](float iLatency) {
        // At 32 kHz "Latency" -16 is exactly the minimum of 16 batches, while -0.1 gives 50, whose
        // half of 25 has room for the window of 10. The burst comes 5 batches after the click,
        // inside the hold, so it adds no note of its own but can still raise the first one's
        // velocity.
        cTrigRig t = trig(in, {{"Latency", iLatency}}, "wsize,64", kLowRate);
        const auto on = eventsOf(t.rig->run(200), kNoteOn);
        return on.size() == 1 ? on[0].data2 : -1;
    };
    const int soft = velocity(-16.0f);
    const int raised = velocity(-0.1f);
    EXPECT_GT(soft, 0);
    EXPECT_GT(raised, soft + 20);
}

TEST(TransientTrig, RetriggerDecayKeepsOneNoteAndTheDisplayDropsIt) {
    // "Hold" 0: a hold of 7 batches; a weaker second hit 8 batches later.
    const cSignal in = hits({{1000, 0.9f, Kind::click}, {1000 + 8 * kFrames, 0.3f, Kind::click}}, 300);
    const auto count = [&in](float iDisable) {
        // At 1 ms, or 44 frames, per point every batch gives one point, and the window of 300 is
        // as long as the run. No code can scroll out before it is counted.
        cTrigRig t = trig(in, {{"Hold", 0.0f}, {"DisableEnvCurveDecaying", iDisable}, {"AudioPeakBufMsPP", 1.0f}},
                          "wsize,300");
        const size_t notes = eventsOf(t.rig->run(300), kNoteOn).size();
        size_t codes = 0;
        for (float code : queueOf(*t.rig, "AudioPeakBufTrig", 300)) codes += code != 0.0f;
        return std::pair{notes, codes};
    };
    // With the decay disabled both hits become notes. With it active the weaker second hit stays
    // under the decaying curve, and it must vanish from the notes and the display alike.
    EXPECT_EQ(count(1.0f), (std::pair<size_t, size_t>{2, 2}));
    EXPECT_EQ(count(0.0f), (std::pair<size_t, size_t>{1, 1}));
}

TEST(TransientTrig, DisplayCodesTellClassAndLevel) {
    // One point per batch: the code of an unclassified note is 1 + its level, negative above 1.
    for (const auto& [gain, lo, hi] : {std::tuple{0.5f, 1.3f, 1.6f}, {1.6f, -1.9999f, -1.3f}}) {
        SCOPED_TRACE(gain);
        cTrigRig t = trig(hits({{1000, gain, Kind::click}}, 200), {{"AudioPeakBufMsPP", 1.0f}}, "wsize,200");
        t.rig->run(200);
        std::vector<float> codes;
        for (float code : queueOf(*t.rig, "AudioPeakBufTrig", 200))
            if (code != 0.0f) codes.push_back(code);
        // The window holds as many points as the run has batches, so the only hit must still be
        // there, exactly once.
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_GT(codes[0], lo);
        EXPECT_LT(codes[0], hi);
        float peak = 0.0f;
        for (float level : queueOf(*t.rig, "AudioPeakBufL", 200)) peak = std::max(peak, level);
        EXPECT_GT(peak, 0.5f * gain);
    }
}

TEST(TransientTrig, OutputVelocityMapping) {
    // The first velocity is mapped into the range between lo and hi and then sent as trunc(x 126)
    // + 1, which keeps it in 1..127: a range starting at 0.5 lifts the lowest hit to 63 + 1 = 64.
    // With lo equal to hi, neither hit strength nor curve changes the result.
    const struct {
        float level, response, lo, hi, curve;
        int32_t velocity;
    } kCases[] = {
        {1.0f, 0.5f, 0.5f, 1.0f, 0.5f, 127},    // 127 -> 127
        {0.5f, 0.001f, 0.5f, 1.0f, 0.5f, 64},   // 1 -> 64
        {1.0f, 0.23f, 0.0f, 0.0f, 0.5f, 1},
        {1.0f, 0.23f, 0.2f, 0.2f, 0.9f, 26},    // trunc(0.2 x 126) + 1
        {1.0f, 0.5f, 0.0f, 1.0f, 0.23f, 127},   // 127 stays 127 on any curve
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.response << " " << c.lo << " " << c.hi);
        cTrigRig t = trig(step(c.level, 3, 120), {{"HPFilterInputEnable", 0.0f},
                                                  {"AudioPeakCurveResponse", c.response},
                                                  {"NoteVelLo", c.lo},
                                                  {"NoteVelHi", c.hi},
                                                  {"NoteVelResponse", c.curve}});
        const auto on = eventsOf(t.rig->run(120), kNoteOn);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_EQ(on[0].data2, c.velocity);
    }
}

TEST(TransientTrig, SplitVelocityGivesLoudHitsTheSecondaryNote) {
    for (const auto& [gain, note] : {std::pair{0.95f, 50}, {0.12f, 38}}) {
        cTrigRig t = trig(hits({{1000, gain, Kind::noise}}, 150),
                          {{"SplitVelocityTrigEnable", 1.0f}, {"SecondaryTrigNote", 50.0f},
                           {"SplitVelocityTrigCrossing", 0.5f}});
        const cRunResult run = t.rig->run(150);
        ASSERT_EQ(eventsOf(run, kNoteOn).size(), 1u) << gain;
        EXPECT_EQ(eventsOf(run, kNoteOn)[0].data1, note) << gain;
        // The note-off has to name the same note as its note-on, or the secondary note would keep
        // sounding.
        EXPECT_EQ(eventsOf(run, kNoteOff)[0].data1, note) << gain;
    }
}

TEST(TransientTrig, EventsReachingTheEndDuringASoundingNoteAreDropped) {
    // The second hit, 25 batches after the first, is placed 10 ms earlier (7 batches): it
    // reaches the end while the first note (20 batches) still sounds.
    const cSignal in = hits({{1000, 0.8f, Kind::click}, {1000 + 25 * kFrames, 0.8f, Kind::click}}, 200);
    for (const auto& [earlier, notes] : {std::pair{0.0f, 2u}, {10.0f, 1u}}) {
        cTrigRig t = trig(in);
        // Lets the first hit be placed with the old offset; only the second, in batch 40, meets
        // the new one. The first note sounds from batch 85 to 105. The second would start at 110,
        // but 7 batches earlier makes it 103, inside the first.
        cRunResult run = t.rig->run(30);
        t.rig->set("Blk_TrigSampleOffset", earlier);
        const cRunResult rest = t.rig->run(170);
        EXPECT_EQ(eventsOf(rest, kNoteOn).size(), notes) << earlier;
        // On and off go together: a dropped event must not leave a note-off behind.
        EXPECT_EQ(eventsOf(rest, kNoteOff).size(), notes) << earlier;
    }
}

TEST(TransientTrig, ADelayChangeDropsEventsUnderWayButNotAPendingNoteOff) {
    // The first note leaves at batch 85 and ends at 105; the second hit is under way at 95.
    const cSignal in = hits({{1000, 0.8f, Kind::click}, {1000 + 30 * kFrames, 0.8f, Kind::click}}, 300);
    cTrigRig t = trig(in);
    const cRunResult first = t.rig->run(95);
    ASSERT_EQ(eventsOf(first, kNoteOn).size(), 1u);
    // Shortens the delay from 69 to 52 batches while the second hit is still waiting in it.
    t.rig->set("Blk_TimeOffset", 1.0f);
    const cRunResult rest = t.rig->run(205);
    EXPECT_EQ(t.timings().midiDelay, 52);
    EXPECT_TRUE(eventsOf(rest, kNoteOn).empty());
    const auto off = eventsOf(rest, kNoteOff);
    ASSERT_EQ(off.size(), 1u);
    // Run time starts again at 0 for each run, so the 95 batches of the first are added back
    // before the two events are compared.
    EXPECT_EQ(95 + off[0].batch, eventsOf(first, kNoteOn)[0].batch + 20);
}

//==== hostile settings ====

TEST(TransientTrig, HostileSettingsLeaveValidEvents) {
    // The hits include one above full scale, at 1.5, and one very soft, at 0.05, so that each
    // setting meets extreme levels as well as ordinary ones.
    const cSignal in = hits({{1000, 0.8f, Kind::noise}, {9000, 1.5f, Kind::click}, {20000, 0.3f, Kind::noise},
                             {30000, 0.9f, Kind::tone}, {40000, 0.05f, Kind::noise}},
                            800);
    const struct {
        tSettings settings;
        int32_t note;  // of every note-on, -1: not checked
    } kCases[] = {
        {{{"NoiseFloor", 0.0f}}, 38},
        {{{"NoiseFloor", 10.0f}}, 38},
        {{{"AudioPeakCurveResponse", 0.0f}}, 38},
        {{{"AudioPeakCurveResponse", 1.0f}}, 38},
        {{{"AudioPeakCurveResponse", 2.0f}}, 38},
        {{{"NoteVelResponse", 0.0f}, {"NoteVelLo", 0.2f}}, 38},
        {{{"NoteVelResponse", 1.0f}}, 38},
        {{{"NoteVelResponse", 2.0f}}, 38},
        {{{"DefaultTrigNote", 300.0f}}, 127},
        {{{"DefaultTrigNote", -1.0f}}, 0},
        {{{"DefaultTrigNote", kNaN}}, 38},
        {{{"SplitVelocityTrigEnable", 1.0f}, {"SecondaryTrigNote", 1e9f}, {"SplitVelocityTrigCrossing", -1.0f}}, 127},
        {{{"NoteVelLo", -5.0f}, {"NoteVelHi", 5.0f}}, 38},
        {{{"NoteVelLo", 5.0f}, {"NoteVelHi", -5.0f}}, 38},
        {{{"Latency", -1e9f}}, 38},
        {{{"Latency", kInf}}, 38},
        {{{"Latency", kNaN}}, 38},
        {{{"TimeOffset", 1e6f}}, 38},
        {{{"TimeOffset", -1e6f}}, 38},
        {{{"TrigSampleOffset", 1e6f}}, 38},
        {{{"TrigSampleOffset", -1e6f}}, 38},
        {{{"AudioPeakBufMsPP", 0.0f}}, 38},
        {{{"AudioPeakBufMsPP", -1.0f}}, 38},
        {{{"AudioPeakBufL", kNaN}, {"AudioPeakBufR", -5.0f}, {"AudioPeakBufTrig", 1e9f}}, 38},
        {{{"RetrigInhibitDecayTime", kInf}, {"Hold", -3.0f}}, 38},
        {{{"Sense", kNaN}, {"Floor", kNaN}, {"InternalInputGain", kInf}}, -1},
    };
    for (const auto& c : kCases) {
        std::string name;
        for (const auto& [key, value] : c.settings) name += key + "=" + std::to_string(value) + " ";
        SCOPED_TRACE(name);
        cTrigRig t = trig(in, c.settings, "wsize,16");
        const cRunResult run = t.rig->run(800);
        EXPECT_TRUE(run.allFinite());
        EXPECT_EQ(run.allocations, 0);
        expectValidEvents(run);
        const auto on = eventsOf(run, kNoteOn);
        // Latency and "TimeOffset" rows may end without a note, and all others must still detect
        // something. Only the first setting of a row is looked at, so a row that needs this
        // exception has to name it first.
        if (c.settings[0].first.rfind("TimeOffset", 0) != 0 && c.settings[0].first != "Latency") {
            EXPECT_FALSE(on.empty());
        }
        if (c.note >= 0) {
            for (const cTimedMidi& e : on) EXPECT_EQ(e.data1, c.note);
        }
        // Whatever position the settings wrote, each queue must end at an index inside its window
        // of 16 and hold finite points only.
        for (const char* queue : {"AudioPeakBufL", "AudioPeakBufR", "AudioPeakBufTrig"}) {
            const float position = t.rig->get(std::string("Blk_") + queue);
            EXPECT_GE(position, 0.0f) << queue;
            EXPECT_LT(position, 16.0f) << queue;
            for (float v : queueOf(*t.rig, queue, 16)) EXPECT_TRUE(std::isfinite(v)) << queue;
        }
    }
}

TEST(TransientTrig, ANonFiniteBatchDoesNotStopDetection) {
    for (const float bad : {kNaN, kInf, -kInf, 1e30f}) {
        cSignal in = hits({{40 * kFrames, 0.8f, Kind::noise}, {80 * kFrames, 0.8f, Kind::click}}, 300);
        // The whole of batch 5 is bad on both channels. It is gone from the output well before
        // batch 80, where the audio check starts, and the hits at 40 and 80 come after it.
        for (auto& channel : in.channels)
            for (int32_t i = 5 * kFrames; i < 6 * kFrames; ++i) channel[static_cast<size_t>(i)] = bad;
        cTrigRig t = trig(in);
        const cRunResult run = t.rig->run(300);
        expectValidEvents(run);
        // The audio is finite again once the batch has left the delay.
        for (int32_t c = 0; c < 2; ++c)
            for (const float v : run.slice(c, 80 * kFrames)) ASSERT_TRUE(std::isfinite(v)) << bad;
        // A huge finite batch is a real level: the slow follower needs seconds to forget it.
        if (std::isfinite(bad)) continue;
        const auto on = eventsOf(run, kNoteOn);
        // The bad batch may cause notes of its own, so the two real hits are taken from the end of
        // the list. At least 2 events must be there before the index size - 2 is formed. A few
        // frames of tolerance allow for a detector still recovering.
        ASSERT_GE(on.size(), 2u) << bad;
        EXPECT_NEAR(frameOf(on[on.size() - 2]), kLag + 40 * kFrames + 69 * kFrames, 4) << bad;
        EXPECT_NEAR(frameOf(on.back()), kLag + 80 * kFrames + 69 * kFrames, 4) << bad;
    }
}

TEST(TransientTrig, TheStartCounterStopsAtItsFloor) {
    // Near its floor the counter of the last crossing stays there instead of wrapping to a
    // start that would pass for a fresh crossing (the second measure never sets it).
    cTrigRig t = trig(hits({{1000, 0.8f, Kind::noise}, {12000, 0.8f, Kind::noise}}, 300), {{"NewTrigAlgo", 1.0f}});
    // 100 steps above the floor, which the run of 300 batches is long enough to use up. The exact
    // match below shows that the counter got there and stayed.
    t.block->setTrigStartForTest(-(1 << 24) + 100);
    const cRunResult run = t.rig->run(300);
    EXPECT_EQ(t.block->trigStartForTest(), -(1 << 24));
    expectValidEvents(run);
    EXPECT_EQ(eventsOf(run, kNoteOn).size(), 2u);
}

//==== frame ====

TEST(TransientTrig, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cTransientTrig";
    sweep.args = "wsize,8";
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    // Shows that the sweep found the parameters at all; with none it would report no failure
    // either.
    EXPECT_GE(params, 60u);
    // The second sweep takes the smallest sizes, one channel and a window of one point, together
    // with the second onset measure.
    sweep.args = "ch,1,wsize,1";
    sweep.afterCreate = [](cBlockRig& ioRig) { ioRig.set("Blk_NewTrigAlgo", 1.0f); };
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

TEST(TransientTrig, NothingListensOrIsDrivenAfterRelease) {
    cTrigRig t = trig(hits({{1000, 0.8f, Kind::noise}}, 100));
    EXPECT_EQ(t.rig->run(100).allocations, 0);
    const std::vector<std::string> names = t.rig->parameterNames("Blk_");
    const auto drivesBlock = [&t](const Block::iProcessor* iBlock) {
        for (const auto& [key, data] : t.rig->fDriveManager->getDriverMap())
            if (data.fProcessor == iBlock) return true;
        return false;
    };
    const Block::iProcessor* block = t.block;
    EXPECT_TRUE(drivesBlock(block));
    // Shows that the count does see listeners before the release; without it the zeros at the end
    // would prove little.
    EXPECT_GT(t.rig->notificationsFor("Blk_SteerSigLevel"), 0);
    // Cleared before the release ends the block's life. The copy taken above serves only to
    // compare addresses and is not dereferenced again.
    t.block = nullptr;
    t.rig->release();
    EXPECT_FALSE(drivesBlock(block));
    for (const std::string& name : names) EXPECT_EQ(t.rig->notificationsFor(name), 0) << name;
}

TEST(TransientTrig, ConcurrentDrivingNeverReachesAReleasedBlock) {
    cBlockRig rig;
    // Nothing is expected by value: reaching a released block would show as a crash or a sanitizer
    // report. "Blk_Enable" needs no setting here, as this block starts enabled.
    for (int round = 0; round < 20; ++round) {
        rig.create("cTransientTrig", "wsize,2");
        rig.feed("in", hits({{100, 0.8f, Kind::noise}}, 4));
        rig.prepare(kRate);
        rig.releaseWhileDriven();
    }
}

} // namespace

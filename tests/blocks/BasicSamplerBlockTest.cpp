/*
 * Plays short samples through a cBasicSampler block and compares the output, in batches of 64
 * frames, with values worked out by hand. Samples go into a shared registry, slots get a record
 * holding the sample's token plus their parameter values, timed MIDI is fed, and the rig runs a
 * number of batches. play() does this in one go on top of build(); tests that read parameters back
 * or run in several stages drive a rig themselves. The signals are chosen so that the output names
 * its source: sums of constants tell which voices sound, and a ramp tells which frame was read.
 * The registry outlives each test, so published tokens must be retired once the rigs using them
 * are gone.
 */
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "SampleDataRegistry.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace BlockTest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Has to agree with the text the block reports when its event queue overflows, because the flood
// test searches the trace for it.
constexpr const char* kQueueFullText = "cBasicSampler: delayed MIDI events dropped (queue full)";

cSampleDataRegistry& registry() { return SampleDataRegistry_instance(); }

// Slots count from 1, so slot 1 and "NoteNumber" give "Blk_Slot1_NoteNumber".
std::string slotName(int32_t iSlot, const char* iName) { return "Blk_Slot" + std::to_string(iSlot) + "_" + iName; }

// Hands a sample to a slot by writing its token as a binary record into the slot's string
// parameter. The length is passed explicitly because the token's bytes may include zeros.
void setRecord(cBlockRig& ioRig, int32_t iSlot, uint64_t iToken) {
    char record[kSampleRecordSize];
    SampleRecord_write(iToken, record);
    ioRig.fStore->setString(ioRig.id(slotName(iSlot, "SampleSourcePtr")), record, static_cast<int32_t>(kSampleRecordSize));
}

std::vector<float> constant(int32_t iFrames, float iValue) { return std::vector<float>(static_cast<size_t>(iFrames), iValue); }
// Frame i holds i / 1024 (exact in floats): a read position shows in the output.
std::vector<float> ramp(int32_t iFrames) {
    // Frame 0 is 0 and cannot be told from silence, but forward play reads one frame ahead, so its
    // first output is already 1/1024.
    std::vector<float> out(static_cast<size_t>(iFrames));
    for (int32_t i = 0; i < iFrames; ++i) out[static_cast<size_t>(i)] = static_cast<float>(i) / 1024.0f;
    return out;
}
// Uses the same formula as ramp(), which lets tests compare with exact equality where no gain is
// applied.
float rampAt(int32_t iFrame) { return static_cast<float>(iFrame) / 1024.0f; }

// The default velocity of 127 plays at level 1, so expected values are the sample values
// themselves.
cTimedMidi on(int32_t iBatch, int32_t iOffset, uint8_t iNote, uint8_t iVelocity = 127) {
    return {iBatch, iOffset, 0x90, iNote, iVelocity};
}
cTimedMidi off(int32_t iBatch, int32_t iOffset, uint8_t iNote) { return {iBatch, iOffset, 0x80, iNote, 0}; }
// Controller events sit at offset 0 with value 0; the tests use controllers 120 and 123.
cTimedMidi cc(int32_t iBatch, uint8_t iController) { return {iBatch, 0, 0xB0, iController, 0}; }

// One slot: its sample token, note and further model values (slot names without prefix).
struct cSlot {
    // 0 means that build() writes no record and the slot stays without a sample.
    uint64_t token = 0;
    float note = 60.0f;
    std::vector<std::pair<std::string, float>> values;
};

// Shared setup for the sampler tests. Rigs are locals of the test bodies, so their blocks are
// destroyed and have let go of their samples before TearDown() collects.
class BasicSamplerBlock : public ::testing::Test {
protected:
    void TearDown() override {
        // Retiring only marks a sample; collect() then frees those that no block holds. Pending
        // alerts are drained too, so that none reach the trace of a later test.
        for (uint64_t token : fTokens) registry().retire(token);
        registry().collect();
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }

    // Publishes a sample and remembers its token for TearDown(). Tests that retire a token
    // themselves go to the registry directly, which keeps it out of fTokens.
    uint64_t publish(std::vector<std::vector<float>> iChannels) {
        const uint64_t token = registry().publish(std::move(iChannels), 44100.0f);
        fTokens.push_back(token);
        return token;
    }

    // A block of iSlots slots and iVoices voices at iRate, the slots set up, the MIDI fed.
    // The source material's rate is iRate unless a slot sets "SampleRate" (rate factor 1).
    static void build(cBlockRig& ioRig, float iSlots, float iVoices, const std::vector<cSlot>& iSetups,
                      const std::vector<cTimedMidi>& iMidi, float iRate = 44100.0f) {
        // The slot and voice counts are set before create(), since the slot count decides which
        // slot parameters exist afterwards.
        ioRig.set("Blk_NumSlots", iSlots);
        ioRig.set("Blk_NumVoices", iVoices);
        ioRig.create("cBasicSampler", "");
        for (size_t s = 0; s < iSetups.size(); ++s) {
            const auto n = static_cast<int32_t>(s + 1);
            ioRig.set(slotName(n, "NoteNumber"), iSetups[s].note);
            // Written before the slot's own values, so a "SampleRate" among those wins. With
            // source and block at the same rate, one output frame advances the read position by
            // one sample frame.
            ioRig.set(slotName(n, "SampleRate"), iRate);
            if (iSetups[s].token != 0) setRecord(ioRig, n, iSetups[s].token);
            for (const auto& [name, value] : iSetups[s].values) ioRig.set(slotName(n, name.c_str()), value);
        }
        // Event batches are counted from the rig's first run and go on across later run() calls,
        // so the MIDI for all stages is fed here at once.
        ioRig.feedMidi("inMidi", iMidi);
        ioRig.prepare(iRate);
    }

    // Runs a fresh rig once and returns its output. It also checks for allocations and non-finite
    // samples, so tests calling it get both checks for free; those running a rig directly must
    // repeat the ones they need.
    static cRunResult play(float iSlots, float iVoices, const std::vector<cSlot>& iSetups,
                           const std::vector<cTimedMidi>& iMidi, int32_t iBatches, float iRate = 44100.0f) {
        cBlockRig rig;
        build(rig, iSlots, iVoices, iSetups, iMidi, iRate);
        cRunResult run = rig.run(iBatches);
        EXPECT_EQ(run.allocations, 0);
        EXPECT_TRUE(run.allFinite());
        return run;
    }

    // A member and not a local, so it is alive for the whole test, including the alerts drained in
    // TearDown().
    MarzelTest::cTraceCapture fQuiet{false};
    std::vector<uint64_t> fTokens;
};

// The first and last frames of a channel that are not 0 (-1 when none).
std::pair<int32_t, int32_t> soundingSpan(const std::vector<float>& iSamples) {
    // Compares with exactly 0, so gaps between the two frames go unnoticed and a sample frame of
    // value 0 counts as silence.
    int32_t first = -1, last = -1;
    for (size_t i = 0; i < iSamples.size(); ++i)
        if (iSamples[i] != 0.0f) {
            if (first < 0) first = static_cast<int32_t>(i);
            last = static_cast<int32_t>(i);
        }
    return {first, last};
}

//==== slots and MIDI ====

TEST_F(BasicSamplerBlock, SlotsAndMidi) {
    // With 0.25 and 0.5 on two slots each sum is distinct: 0.25 or 0.5 is one slot alone, 0.75 is
    // both. In the delayed case 1.0 is the old 0.25 plus a restarted 0.25 plus 0.5.
    const uint64_t one = publish({constant(44100, 1.0f)});
    const uint64_t quarter = publish({constant(44100, 0.25f)});
    const uint64_t half = publish({constant(44100, 0.5f)});
    // Reading ends 3 frames before the end of the region: 800 frames end at position 797, 1000 at
    // 997 and 1001 at 998. The expected frames below follow from this.
    const uint64_t ramp44100 = publish({ramp(44100)});
    const uint64_t ramp1001 = publish({ramp(1001)});
    const uint64_t mono = publish({ramp(4000)});
    // Each case lists a few frames to probe. A delay is converted at the block's rate: 0.001 s at
    // 48 kHz is 48 frames, so offset 10 starts at 58, while offset 20 gives 68, which is frame 4
    // of batch 1.
    const struct {
        const char* name;
        float slots, voices;
        std::vector<cSlot> setups;
        std::vector<cTimedMidi> midi;
        float rate;
        std::vector<std::pair<int32_t, float>> expected;  // frame of the left channel, value
    } kCases[] = {
        {"offset 10 with 0.001 s at 48 kHz starts at frame 58", 1, 1,
         {{one, 60, {{"MidiDelay", 0.001f}}}}, {on(0, 10, 60)}, 48000.0f, {{57, 0.0f}, {58, 1.0f}}},
        {"offset 20 is queued and starts at frame 4 of the next batch", 1, 1,
         {{one, 60, {{"MidiDelay", 0.001f}}}}, {on(0, 20, 60)}, 48000.0f, {{67, 0.0f}, {68, 1.0f}}},
        // Slot 2 waits 750 frames; when its copy comes due, both slots start again there.
        {"two slots on one note, one delayed", 2, 4,
         {{quarter, 40, {}}, {half, 40, {{"MidiDelay", 0.015625f}}}}, {on(0, 0, 40)}, 48000.0f,
         {{0, 0.25f}, {749, 0.25f}, {750, 1.0f}, {900, 1.0f}}},
        {"BlockedBy 36 drops the note while 36 sounds", 2, 4,
         {{quarter, 36, {}}, {half, 50, {{"BlockedBy", 36}}}}, {on(0, 0, 36), on(0, 0, 50)}, 44100.0f,
         {{10, 0.25f}}},
        {"BlockedBy 0 never blocks", 2, 4, {{quarter, 36, {}}, {half, 50, {}}}, {on(0, 0, 36), on(0, 0, 50)},
         44100.0f, {{10, 0.75f}}},
        {"one voice: the second note takes it over", 2, 1, {{quarter, 36, {}}, {half, 50, {}}},
         {on(0, 0, 36), on(1, 0, 50)}, 44100.0f, {{10, 0.25f}, {64, 0.5f}, {100, 0.5f}}},
        {"no voice: a note-on does nothing", 1, 0, {{one, 60, {}}}, {on(0, 0, 60)}, 44100.0f, {{10, 0.0f}}},
        // Region of 800 frames from 200: frame i reads data[200 + i + 1] up to position 796.
        {"EndPos 1000 with Offset 200", 1, 1,
         {{ramp44100, 60, {{"SampleEndPos", 1000}, {"SampleOffset", 200}, {"SampleFadeOut", 0}}}}, {on(0, 0, 60)},
         44100.0f, {{0, rampAt(201)}, {796, rampAt(997)}, {797, 0.0f}}},
        // Loop position 500 of 1001 frames; past E = 998 the index is 500 + (p - 998) mod 498.
        {"LoopPos -1 gives half the region", 1, 1,
         {{ramp1001, 60, {{"PlayMode", 2}, {"SampleFadeLoopMs", 0}, {"SampleFadeOut", 0}}}}, {on(0, 0, 60)},
         44100.0f, {{997, rampAt(998)}, {998, rampAt(501) * 0.999999f}, {1100, rampAt(603) * 0.999999f}}},
        {"unmatched note", 1, 1, {{one, 61, {}}}, {on(0, 0, 60)}, 44100.0f, {{10, 0.0f}}},
        {"velocity 0 is a note-off", 1, 1, {{one, 60, {}}}, {on(0, 0, 60, 0)}, 44100.0f, {{10, 0.0f}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // 20 batches give 1280 frames; a probed frame must stay below that, as the lookup has no
        // bounds check.
        const cRunResult run = play(c.slots, c.voices, c.setups, c.midi, 20, c.rate);
        for (const auto& [frame, value] : c.expected)
            EXPECT_FLOAT_EQ(run.channel(0)[static_cast<size_t>(frame)], value) << "frame " << frame;
    }

    // "SampleLength" reports the data length, whatever the region.
    {
        cBlockRig rig;
        // The region is only 800 frames long, yet the expected length is the full 44100. The count
        // of 1 shows that the record was taken up once.
        build(rig, 1, 1, {{ramp44100, 60, {{"SampleEndPos", 1000}, {"SampleOffset", 200}}}}, {on(0, 0, 60)});
        rig.run(2);
        EXPECT_EQ(rig.get("Blk_Slot1_SampleLength"), 44100.0f);
        EXPECT_EQ(rig.get("Blk_Slot1_SampleSourcePtrCount"), 1.0f);
    }
    // One begin/end pair plays on both sides of the matrix.
    {
        // A one-channel sample has to feed left and right alike; comparing with the peak rules out
        // two equal but silent channels.
        const cRunResult run = play(1, 1, {{mono, 60, {}}}, {on(0, 0, 60)}, 8);
        EXPECT_EQ(run.channel(0), run.channel(1));
        EXPECT_GT(peak(run.channel(0)), 0.0f);
    }
}

TEST_F(BasicSamplerBlock, ControllersStopAndRelease) {
    const uint64_t one = publish({constant(44100, 1.0f)});
    const uint64_t half = publish({constant(44100, 0.5f)});
    // Slot 1 gated, slot 2 not: 123 releases only slot 1 (its 239-frame fade), 120 stops all.
    const cRunResult run = play(2, 4, {{one, 60, {{"GateOnNoteOff", 1}}}, {half, 62, {}}},
                                {on(0, 0, 60), on(0, 0, 62), cc(4, 123), cc(12, 120)}, 16);
    const std::vector<float>& left = run.channel(0);
    // Frame 255 is the last one before controller 123 arrives in batch 4, so both slots still
    // sound: 1.0 + 0.5. Frame 376 lies inside the fade of slot 1, and frame 556 lies past its end
    // at about 495, leaving 0.5.
    EXPECT_FLOAT_EQ(left[255], 1.5f);
    EXPECT_LT(left[256 + 120], 1.5f);
    EXPECT_FLOAT_EQ(left[256 + 300], 0.5f);
    EXPECT_FLOAT_EQ(left[12 * 64 - 1], 0.5f);
    // Controller 120 cuts at the start of its batch, frame 768, without a fade.
    for (size_t i = 12 * 64; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
    // Checked one batch after the stop, when no voice is left and the block reports a gain of 0.
    EXPECT_EQ(run.gains[13], 0.0f);
}

//==== voices ====

TEST_F(BasicSamplerBlock, VoiceLevels) {
    const uint64_t one = publish({constant(44100, 1.0f)});
    // With full dynamic the level is the square of velocity / 127: 64 / 127 is 0.50394, squared
    // 0.25395. With dynamic 0 the velocity has no influence, so even velocity 1 plays at full
    // level.
    const struct {
        const char* name;
        uint8_t velocity;
        float dynamic;
        float level;
    } kCases[] = {
        {"velocity 127", 127, 1.0f, 1.0f},
        {"velocity 64", 64, 1.0f, 0.2539525f},
        {"velocity 64 without dynamic", 64, 0.0f, 1.0f},
        {"velocity 1 without dynamic", 1, 0.0f, 1.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cBlockRig rig;
        rig.set("Blk_VelToVolDynamic", c.dynamic);
        build(rig, 1, 1, {{one, 60, {}}}, {on(0, 0, 60, c.velocity)});
        const cRunResult run = rig.run(2);
        EXPECT_FLOAT_EQ(run.channel(0)[10], c.level);
        EXPECT_FLOAT_EQ(run.channel(1)[10], c.level);
    }
    // All four levels 0: no voice starts.
    const cRunResult muted = play(
        1, 1, {{one, 60, {{"LevelLL", 0}, {"LevelRR", 0}, {"LevelLR", 0}, {"LevelRL", 0}}}}, {on(0, 0, 60)}, 2);
    EXPECT_EQ(muted.gains[0], 0.0f);
}

TEST_F(BasicSamplerBlock, AmplitudeEnvelope) {
    const uint64_t one = publish({constant(44100, 1.0f)});
    // Attack 1: a straight rise over 11025 frames.
    {
        const cRunResult run = play(1, 1, {{one, 60, {{"AmpEnvAttack", 1}}}}, {on(0, 0, 60)}, 180);
        const std::vector<float>& left = run.channel(0);
        // The envelope has already risen by one step at the first frame: frame i holds (i + 1) /
        // 11025, so frame 5511 holds 0.49995.
        EXPECT_NEAR(left[0], 1.0f / 11025.0f, 1e-6);
        EXPECT_NEAR(left[5511], 0.5f, 1e-4);
        EXPECT_NEAR(left[11023], 1.0f, 2e-4);
        EXPECT_LT(left[11000], 1.0f);
        EXPECT_FLOAT_EQ(left[11100], 1.0f);
    }
    // Decay 0: gone after 0.005 s (220.5 frames).
    {
        const cRunResult run = play(1, 1, {{one, 60, {{"AmpEnvDecay", 0}}}}, {on(0, 0, 60)}, 8);
        const auto [first, last] = soundingSpan(run.channel(0));
        EXPECT_EQ(first, 0);
        EXPECT_GE(last, 216);
        EXPECT_LE(last, 221);
        // The voice ends by frame 221, inside batch 3, so batch 4 is the first one with nothing to
        // play.
        EXPECT_EQ(run.gains[4], 0.0f);
    }
    // The gate holds at 1 until the note-off (batch 10), then falls linearly over 238.6 frames.
    {
        const cRunResult run =
            play(1, 1, {{one, 60, {{"GateOnNoteOff", 1}}}}, {on(0, 0, 60), off(10, 30, 60)}, 20);
        const std::vector<float>& left = run.channel(0);
        EXPECT_FLOAT_EQ(left[639], 1.0f);
        // The fall starts at frame 640, the start of batch 10, although the note-off has offset
        // 30: the offset does not shift the release. The loop stops at 230, short of the end,
        // whose exact frame is checked by the span below.
        for (int32_t i = 0; i < 230; ++i)
            ASSERT_NEAR(left[static_cast<size_t>(640 + i)], 1.0f - static_cast<float>(i + 1) / 238.56f, 1e-4) << i;
        const auto [first, last] = soundingSpan(left);
        // The fall reaches 0 between i = 237, where 1 - 238 / 238.56 is still just positive, and i
        // = 238, so the last sounding frame is about 877.
        EXPECT_EQ(first, 0);
        EXPECT_GE(last, 640 + 236);
        EXPECT_LE(last, 640 + 238);
    }
}

TEST_F(BasicSamplerBlock, PlayModes) {
    const uint64_t ramp1000 = publish({ramp(1000)});
    // Both fades are off, so that ramp values come through unscaled and show the read position
    // directly.
    const std::vector<std::pair<std::string, float>> plain = {{"SampleFadeOut", 0}, {"SampleFadeLoopMs", 0}};
    auto with = [&](std::vector<std::pair<std::string, float>> iMore) {
        std::vector<std::pair<std::string, float>> values = plain;
        values.insert(values.end(), iMore.begin(), iMore.end());
        return values;
    };

    // Forward one-shot: the last frame written is position 996 (it ends at 997).
    {
        const cRunResult run = play(1, 1, {{ramp1000, 60, plain}}, {on(0, 0, 60)}, 20);
        const auto [first, last] = soundingSpan(run.channel(0));
        EXPECT_EQ(last, 996);
        EXPECT_EQ(run.channel(0)[996], rampAt(997));
    }
    // Mode 2, loop 500: from 997 on, frame 500 + ((p - 997) mod 497) (read at index + 1).
    {
        const cRunResult run = play(1, 1, {{ramp1000, 60, with({{"PlayMode", 2}, {"SampleLoopPos", 500}})}},
                                    {on(0, 0, 60)}, 80);
        for (int32_t p = 997; p < 80 * 64; ++p) {
            // The loop runs from 500 to 997, which is 497 frames: p = 997 reads position 500, p =
            // 1493 reads 996, and p = 1494 is back at 500. 80 batches cover about eight laps,
            // enough to expose a drift of one frame per lap.
            const int32_t index = 500 + (p - 997) % 497;
            ASSERT_FLOAT_EQ(run.channel(0)[static_cast<size_t>(p)], rampAt(index + 1) * 0.999999f) << p;
        }
    }
    // Reverse: from 4 frames before the end down to position 0.
    {
        const cRunResult run = play(1, 1, {{ramp1000, 60, with({{"PlayMode", 1}})}}, {on(0, 0, 60)}, 20);
        // Output frame k reads data frame 997 - k, so frame 995 gives 2 and frame 996 gives 1, the
        // last value that is not 0.
        EXPECT_EQ(run.channel(0)[0], rampAt(997));
        EXPECT_EQ(run.channel(0)[995], rampAt(2));
        EXPECT_EQ(soundingSpan(run.channel(0)).second, 996);
    }
    // A voice started at frame 40 leaves frames 0..39 untouched.
    {
        const cRunResult run = play(1, 1, {{ramp1000, 60, plain}}, {on(0, 40, 60)}, 2);
        // The start offset must move the whole voice: frame 40 carries the sample's first output
        // and not its 41st.
        EXPECT_EQ(soundingSpan(run.channel(0)).first, 40);
        EXPECT_EQ(run.channel(0)[40], rampAt(1));
    }
}

TEST_F(BasicSamplerBlock, PingPongStaysInsideItsRegion) {
    // 0.5 inside the region [100, 600), a marker of 1000 everywhere else.
    std::vector<float> marked = constant(800, 1000.0f);
    // A single read outside the region, even one blended in by interpolation, would lift the peak
    // far above 0.5.
    for (int32_t i = 100; i < 600; ++i) marked[static_cast<size_t>(i)] = 0.5f;
    const uint64_t token = publish({marked});
    // A region of 500 frames ends at 497, so loop positions 495 and 496 leave only 2 and 1 frames
    // to turn around in, and 499 lies past the end. At rate 16 one step is longer than that
    // stretch, so a single reflection may not be enough to land inside.
    for (float loop : {0.0f, 250.0f, 495.0f, 496.0f, 499.0f}) {
        for (float rate : {1.0f, 3.7f, 16.0f}) {
            SCOPED_TRACE(std::to_string(loop) + " at rate " + std::to_string(rate));
            const cRunResult run = play(1, 1,
                                        {{token, 60,
                                          {{"PlayMode", 3}, {"SampleOffset", 100}, {"SampleEndPos", 600},
                                           {"SampleLoopPos", loop}, {"SampleFadeLoopMs", 0}, {"Rate", rate}}}},
                                        {on(0, 0, 60)}, 200);
            EXPECT_LE(run.peak(), 0.5f);
            EXPECT_GT(peak(run.slice(0, 199 * 64)), 0.4f);  // still playing
        }
    }
}

TEST_F(BasicSamplerBlock, LoopSeamFadeKeepsTheStepOfTheWaveform) {
    // A sine whose period does not divide the loop: the seam jumps.
    std::vector<float> wave(1000);
    // 497 loop frames are about 13.32 periods, so the jump lands roughly a third of a period off.
    for (size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<float>(std::sin(2.0 * 3.14159265358979 * static_cast<double>(i) / 37.3));
    // The largest step between neighbouring frames of the sine itself is the yardstick: a seam no
    // larger than this is no sharper than the waveform.
    float waveStep = 0.0f;
    for (size_t i = 1; i < wave.size(); ++i) waveStep = std::max(waveStep, std::fabs(wave[i] - wave[i - 1]));
    const uint64_t token = publish({wave});
    // The steps where the read jumps from the region's end back to the loop position 500.
    auto largestSeamStep = [&](float iFadeMs) {
        const cRunResult run = play(
            1, 1, {{token, 60, {{"PlayMode", 2}, {"SampleLoopPos", 500}, {"SampleFadeLoopMs", iFadeMs}}}},
            {on(0, 0, 60)}, 40);
        const std::vector<float>& left = run.channel(0);
        float step = 0.0f;
        // The first jump back happens at frame 997 and then every 497 frames, so 40 batches (2560
        // frames) contain four seams: 997, 1494, 1991 and 2488.
        for (size_t seam = 997; seam < left.size(); seam += 497) step = std::max(step, std::fabs(left[seam] - left[seam - 1]));
        return step;
    };
    EXPECT_GT(largestSeamStep(0.0f), 2.0f * waveStep);  // the unfaded seam clicks
    EXPECT_LE(largestSeamStep(0.1f), waveStep);         // 2 ms of fade on both sides
}

TEST_F(BasicSamplerBlock, LevelMatrixRoutesLeftIntoRight) {
    // Different values per channel show where a level takes its input. LevelLR sends left data to
    // the right output, LevelRL the reverse; with all at 0.5 each side gets 0.5 * 1 + 0.5 * 0.25 =
    // 0.625.
    const uint64_t token = publish({constant(1000, 1.0f), constant(1000, 0.25f)});
    const struct {
        const char* name;
        float ll, rr, lr, rl;
        float left, right;
    } kCases[] = {
        {"LevelLR alone", 0, 0, 1, 0, 0.0f, 1.0f},
        {"LevelRL alone", 0, 0, 0, 1, 0.25f, 0.0f},
        {"straight", 1, 1, 0, 0, 1.0f, 0.25f},
        {"all half", 0.5f, 0.5f, 0.5f, 0.5f, 0.625f, 0.625f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const cRunResult run =
            play(1, 1, {{token, 60, {{"LevelLL", c.ll}, {"LevelRR", c.rr}, {"LevelLR", c.lr}, {"LevelRL", c.rl}}}},
                 {on(0, 0, 60)}, 2);
        EXPECT_FLOAT_EQ(run.channel(0)[10], c.left);
        EXPECT_FLOAT_EQ(run.channel(1)[10], c.right);
    }
}

//==== mends: hostile values stay finite, inside the data and allocation-free ====

TEST_F(BasicSamplerBlock, HostileValuesStayFiniteAndInside) {
    const uint64_t long1 = publish({constant(2000, 0.5f), constant(2000, -0.5f)});
    std::vector<uint64_t> shortTokens;
    // Lengths 0 to 5 straddle the 3 frames kept free at the end of a region, so some of these
    // samples have no playable frame at all.
    for (int32_t frames = 0; frames <= 5; ++frames) shortTokens.push_back(publish({constant(frames, 0.5f)}));
    std::vector<cTimedMidi> flood;
    // All 13000 note-ons fall into batch 0. With a delay of 1 s none comes due within the 4
    // batches run, so they pile up in the queue.
    for (int32_t i = 0; i < 13000; ++i) flood.push_back(on(0, i % 64, 60));
    // Overlapping starts, a note-off and a restart, so each hostile value meets starting, mixing
    // and releasing voices.
    const std::vector<cTimedMidi> notes = {on(0, 0, 60), on(1, 30, 60), off(3, 0, 60), on(4, 0, 60)};

    // One hostile setting: parameter values for slot 1, the MIDI to play and the sample to use.
    struct cCase {
        std::string name;
        std::vector<std::pair<std::string, float>> values;
        std::vector<cTimedMidi> midi;
        uint64_t token;
    };
    std::vector<cCase> cases = {
        {"MidiDelay -1", {{"MidiDelay", -1}}, notes, long1},
        {"MidiDelay 1e9", {{"MidiDelay", 1e9f}}, notes, long1},
        {"MidiDelay NaN", {{"MidiDelay", kNaN}}, notes, long1},
        {"event offsets -5 and 200", {}, {on(0, -5, 60), on(1, 200, 60), off(2, 200, 60), off(3, -5, 60)}, long1},
        {"LoopPos at L - 1", {{"PlayMode", 3}, {"SampleLoopPos", 1999}}, notes, long1},
        {"LoopPos -1e9", {{"PlayMode", 2}, {"SampleLoopPos", -1e9f}}, notes, long1},
        {"LoopPos NaN", {{"PlayMode", 3}, {"SampleLoopPos", kNaN}}, notes, long1},
        {"Rate 0", {{"Rate", 0}, {"PlayMode", 2}}, notes, long1},
        {"Rate 1e10", {{"Rate", 1e10f}, {"PlayMode", 3}, {"SampleRate", 768000}}, notes, long1},
        {"SampleRate 1e30", {{"SampleRate", 1e30f}, {"PlayMode", 2}}, notes, long1},
        {"SampleHalfAmpPos -5", {{"SampleHalfAmpPos", -5}, {"PlayMode", 2}}, notes, long1},
        {"SampleHalfAmpPos 1", {{"SampleHalfAmpPos", 1}, {"PlayMode", 3}, {"SampleExtendFactor", 0.5f}}, notes, long1},
        {"offset beyond the data", {{"SampleOffset", 1e9f}}, notes, long1},
        {"end before the offset", {{"SampleOffset", 1000}, {"SampleEndPos", 500}}, notes, long1},
        {"fades of 1e9 and -1e9", {{"SampleFadeIn", 1e9f}, {"SampleFadeOut", -1e9f}}, notes, long1},
        {"envelope controls out of range", {{"AmpEnvAttack", 1e30f}, {"AmpEnvDecay", -1e30f}, {"GateOnNoteOff", 1}},
         notes, long1},
    };
    // Adds 24 cases, each short length in each of the four play modes.
    for (int32_t frames = 0; frames <= 5; ++frames)
        for (float mode : {0.0f, 1.0f, 2.0f, 3.0f})
            cases.push_back({"region of " + std::to_string(frames) + " frames, mode " + std::to_string(mode),
                             {{"PlayMode", mode}}, notes, shortTokens[static_cast<size_t>(frames)]});
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cRunResult run = play(1, 4, {{c.token, 60, c.values}}, c.midi, 12);
        // The data stays within 0.5 in magnitude and there are 4 voices, so 2.0 is the most they
        // can add up to at full level.
        EXPECT_LE(run.peak(), 2.0f);
    }

    // 13000 waiting events: 12700 wait, the rest are dropped and reported.
    {
        // Created before the run, so that it is in place when the alert is delivered.
        MarzelTest::cTraceCapture trace(false);
        const cRunResult run = play(1, 4, {{long1, 60, {{"MidiDelay", 1}}}}, flood, 4);
        EXPECT_EQ(run.gains[3], 1.0f);  // events wait: the block stays pulled
        // The overflow is noted on the audio thread and only reaches the trace when delivered
        // here, so this has to come before the search.
        while (Tavik::deliverAudioThreadAlerts()) {
        }
        EXPECT_TRUE(trace.saw(kQueueFullText));
    }
    // NumSlots 1e6 and NumVoices NaN: 128 slots, one voice.
    {
        cBlockRig rig;
        // Both counts are clamped when the block is created, which shows in the slot parameters
        // that exist; the NaN voice count must still leave a voice to play the notes.
        build(rig, 1e6f, kNaN, {{long1, 60, {}}}, notes);
        EXPECT_TRUE(rig.exists("Blk_Slot128_NoteNumber"));
        EXPECT_FALSE(rig.exists("Blk_Slot129_NoteNumber"));
        const cRunResult run = rig.run(4);
        EXPECT_EQ(run.allocations, 0);
        EXPECT_GT(run.peak(), 0.0f);
    }
}

TEST_F(BasicSamplerBlock, RecordsThatNameNoSampleAreSilent) {
    const uint64_t token = publish({constant(1000, 1.0f)});
    const uint64_t stale = registry().publish(std::vector<std::vector<float>>{constant(1000, 1.0f)}, 44100.0f);
    // Nothing holds this sample, so it is gone after collect() and its token names nothing.
    registry().retire(stale);
    registry().collect();
    char record[kSampleRecordSize];
    // A valid record serves as the base, so the damaged variants below fail for their magic or
    // length and not for their token. It has 12 bytes: 4 of magic and 8 of token.
    SampleRecord_write(token, record);
    const struct {
        const char* name;
        std::string bytes;
    } kCases[] = {
        {"empty", ""},
        {"stale token", [&] {
             char r[kSampleRecordSize];
             SampleRecord_write(stale, r);
             // The explicit length keeps zero bytes of the token, at which a plain C string would
             // end.
             return std::string(r, kSampleRecordSize);
         }()},
        {"wrong magic", "XSH1" + std::string(record + 4, 8)},
        {"11 bytes", std::string(record, 11)},
        {"13 bytes", std::string(record, kSampleRecordSize) + "x"},
        {"native pointers", std::string(16, '\x7f')},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cBlockRig rig;
        // Token 0 makes build() leave the record unset; the bytes under test are written after
        // prepare() and must be judged while the block runs.
        build(rig, 1, 1, {{0, 60, {}}}, {on(0, 0, 60)});
        rig.fStore->setString(rig.id("Blk_Slot1_SampleSourcePtr"), c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
        const cRunResult run = rig.run(2);
        EXPECT_EQ(run.gains[0], 0.0f);
        // A rejected record must not count as taken up, so the counter stays at 0 and the note-on
        // starts no voice.
        EXPECT_EQ(rig.get("Blk_Slot1_SampleSourcePtrCount"), 0.0f);
    }
}

TEST_F(BasicSamplerBlock, NewRecordStopsEveryVoiceAndIsAcknowledgedOnce) {
    const uint64_t a = publish({constant(2000, 0.25f)});
    const uint64_t b = publish({constant(2000, 0.5f)});
    cBlockRig rig;
    build(rig, 2, 2, {{a, 60, {}}, {a, 62, {}}}, {on(0, 0, 60), on(0, 0, 62), on(3, 0, 60)});
    // Batches 0 and 1: both slots play sample a, 0.25 + 0.25.
    EXPECT_FLOAT_EQ(rig.run(2).channel(0)[10], 0.5f);
    EXPECT_EQ(rig.get("Blk_Slot1_SampleSourcePtrCount"), 1.0f);
    setRecord(rig, 1, a);  // the same token again: not adopted twice
    rig.run(1);
    EXPECT_EQ(rig.get("Blk_Slot1_SampleSourcePtrCount"), 1.0f);
    setRecord(rig, 1, b);
    const cRunResult next = rig.run(2);
    // Batch 3: both voices of batch 0 stopped, the new note-on plays b on slot 1 alone.
    EXPECT_FLOAT_EQ(next.channel(0)[10], 0.5f);
    EXPECT_EQ(rig.get("Blk_Slot1_SampleSourcePtrCount"), 2.0f);
}

TEST_F(BasicSamplerBlock, RandomizedRunStaysClean) {
    // The fixed seed lets a failure be replayed in the same build.
    std::mt19937 random(20261214);
    auto uniform = [&](float iLo, float iHi) { return std::uniform_real_distribution<float>(iLo, iHi)(random); };
    const std::vector<float> hostile = {kNaN, std::numeric_limits<float>::infinity(), -1e30f, -1.0f, 0.0f, 1e30f};
    // Index 0 is a token that names no sample and the last entry will be a retired one, so records
    // drawn at random include bad ones.
    std::vector<uint64_t> tokens = {0};
    for (int32_t i = 0; i < 12; ++i) {
        const auto frames = static_cast<int32_t>(random() % 3000);
        std::vector<std::vector<float>> channels(1 + random() % 3);
        for (auto& channel : channels) {
            // Channels of one sample may differ in length by up to 49 frames, and their number
            // runs from 1 to 3.
            channel.resize(static_cast<size_t>(frames + static_cast<int32_t>(random() % 50)));
            for (float& v : channel) v = uniform(-1.0f, 1.0f);
        }
        tokens.push_back(publish(std::move(channels)));
    }
    const uint64_t stale = registry().publish(std::vector<std::vector<float>>{constant(100, 1.0f)}, 44100.0f);
    registry().retire(stale);
    tokens.push_back(stale);

    constexpr int32_t kSegments = 500;
    constexpr int32_t kBatchesPerSegment = 200;  // 10^5 batches
    std::vector<cTimedMidi> midi;
    for (int32_t b = 0; b < kSegments * kBatchesPerSegment; ++b)
        for (uint32_t e = random() % 4; e > 0; --e) {
            const uint32_t r = random();
            const uint8_t kinds[] = {0x90, 0x90, 0x80, 0xB0, 0xE0};
            // Offsets run from -10 to 89 and so leave the batch on both sides. Notes run from 60
            // to 65 while the slots listen to 60 to 63, so some match nothing.
            cTimedMidi event{b, static_cast<int32_t>(r % 100) - 10, kinds[r % 5], static_cast<uint8_t>(60 + (r >> 8) % 6),
                             static_cast<uint8_t>((r >> 16) % 128)};
            // Controller events get their number replaced, because the random notes 60 to 65 would
            // never hit 120 or 123.
            if (event.status == 0xB0) event.data1 = (r & 0x100) != 0 ? 120 : 123;
            midi.push_back(event);
        }
    cBlockRig rig;
    build(rig, 4, 6, {{tokens[1], 60, {}}, {tokens[2], 61, {}}, {tokens[3], 62, {}}, {tokens[4], 63, {}}}, midi, 48000.0f);
    const std::vector<std::string> names = rig.parameterNames("Blk_Slot");
    long allocations = 0;
    bool finite = true;
    float loudest = 0.0f;
    for (int32_t s = 0; s < kSegments; ++s) {
        // Three parameters change before each segment of 200 batches: a quarter of the values are
        // hostile, a quarter are whole numbers from -100 to 3899 that suit positions, and half lie
        // between 0 and 1.
        for (int32_t change = 0; change < 3; ++change) {
            const std::string& name = names[random() % names.size()];
            const uint32_t pick = random() % 4;
            rig.set(name, pick == 0   ? hostile[random() % hostile.size()]
                          : pick == 1 ? static_cast<float>(static_cast<int32_t>(random() % 4000) - 100)
                                      : uniform(0.0f, 1.0f));
        }
        // In about one segment in four a slot gets another record, which swaps samples while
        // voices may be sounding.
        if (random() % 4 == 0) setRecord(rig, 1 + static_cast<int32_t>(random() % 4), tokens[random() % tokens.size()]);
        const cRunResult run = rig.run(kBatchesPerSegment);
        allocations += run.allocations;
        finite = finite && run.allFinite();
        // std::max keeps the old value when the peak is NaN, so this bound cannot reveal one; that
        // is why finiteness is tracked separately.
        loudest = std::max(loudest, run.peak());
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(finite);
    EXPECT_LT(loudest, 100.0f);
}

//==== lifetime ====

TEST_F(BasicSamplerBlock, AfterDestructionNothingIsCalledAndSamplesGoBack) {
    // Published without the fixture's publish(), because this test retires the token itself and
    // counts what collect() frees. The live count is taken afterwards and so includes it.
    const uint64_t token = registry().publish(std::vector<std::vector<float>>{constant(4000, 0.5f)}, 44100.0f);
    const int32_t liveBefore = registry().liveCount();
    cBlockRig rig;
    build(rig, 2, 2, {{token, 60, {}}, {token, 61, {}}}, {on(0, 0, 60), on(0, 0, 61)});
    EXPECT_GT(rig.run(2).peak(), 0.0f);
    // The names are gathered while the block exists, to be checked after it is gone.
    std::vector<std::string> names = rig.parameterNames("Blk_");
    registry().retire(token);
    // Retiring does not take the data away from a block that uses it: collect() frees nothing and
    // the live count stays the same.
    EXPECT_EQ(registry().collect(), 0);  // the block still holds it
    EXPECT_EQ(registry().liveCount(), liveBefore);

    rig.release();
    // The store outlives the block, so a subscription left behind would call into a destroyed
    // object. No parameter may still have one, and a write to the record must queue nothing.
    for (const std::string& name : names) EXPECT_EQ(rig.notificationsFor(name), 0) << name;
    rig.fStore->setString(rig.id("Blk_Slot1_SampleSourcePtr"), "x", -1);
    EXPECT_EQ(rig.fStore->flushNotificationQueue(rig.fBlockObserverHandle), 0);
    // With the block gone the last hold on the retired sample is released, so exactly this one is
    // freed.
    EXPECT_EQ(registry().collect(), 1);
    EXPECT_EQ(registry().liveCount(), liveBefore - 1);
}

//==== parameter sweep ====

TEST_F(BasicSamplerBlock, ParameterSweep) {
    const uint64_t token = publish({ramp(3000), constant(2900, 0.5f)});
    cSweepCase sweep;
    sweep.className = "cBasicSampler";
    sweep.audioInputs = {};
    sweep.midiInputs = {"inMidi"};
    sweep.noiseBatches = 6;
    // Gives slot 1 a looping sample, so that it can keep sounding while parameters are swept. The
    // token is captured by value, since the function is stored in the sweep and called later.
    sweep.afterCreate = [token](cBlockRig& ioRig) {
        ioRig.set("Blk_Slot1_NoteNumber", 60.0f);
        ioRig.set("Blk_Slot1_PlayMode", 2.0f);
        setRecord(ioRig, 1, token);
    };
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    // Guards against a sweep that finds too few parameters and passes because it tested almost
    // nothing.
    EXPECT_GE(params, 3u + 10u + 13u);
}

} // namespace

// One drum-sampler voice on a kit-piece slot: where its controls start in a batch, how it fades
// when stolen or choked, what the slot's key, velocity and note-off settings do to it, its
// vibrato phase, priority and liveness, its routing into the outputs and its usage counts.
#include "TestSignals.h"
#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace Block;
using MarzelTest::cVoiceRig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kOneBatch = 64.0f / 44100.0f;  // seconds

// The control values of one batch of 64 frames: a tick covers 8 frames for pitch and EQ and 2 for
// the amplitude. The arrays are not initialised here, so they mean something only if ok is true.
struct cEnvs {
    float pitch[8], eq[8], amp[32];
    bool constant = false;
    bool ok = false;
};

cEnvs renderEnvs(cAEVoice& ioVoice) {
    cEnvs envs;
    envs.ok = ioVoice.RenderEnvs(envs.pitch, envs.eq, envs.amp, envs.constant);
    return envs;
}

float dB(float iGain) { return 20.0f * std::log10(iGain); }

// A start at frame 37 falls into amplitude tick 37 / 2 = 18 and pitch tick 37 / 8 = 4, rounded
// down. One voice is used for its control values and the other for its sound, so that each is
// rendered just once from a fresh note.
TEST(Voice, NoteStartedInsideABatchStartsEachControlAtItsTick) {
    cVoiceRig rig;
    rig.closeOnly();
    rig.set("EnvFiltersEnable", 1.0f);
    rig.set("AmpEnv_Enable", 1.0f);
    rig.set("PitchEnv_Enable", 1.0f);
    rig.set("PitchEnv_OffsetLevel", 0.75f);  // an octave up, released at once
    cAEVoice envelopes(rig.fEngine), sound(rig.fEngine);
    envelopes.ResetAudio(44100.0f);
    sound.ResetAudio(44100.0f);
    rig.trigger(envelopes, 1.0f, 37);
    const cEnvs envs = renderEnvs(envelopes);
    for (int t = 0; t < 18; ++t) EXPECT_EQ(envs.amp[t], 0.0f) << "amplitude tick " << t;
    EXPECT_GT(envs.amp[18], 0.0f);
    // Before its start the pitch stands at the envelope's offset level, a ratio of 2; from the
    // starting tick on it is back at 1.
    for (int t = 0; t < 4; ++t) EXPECT_FLOAT_EQ(envs.pitch[t], 2.0f) << "pitch tick " << t;
    for (int t = 4; t < 8; ++t) EXPECT_FLOAT_EQ(envs.pitch[t], 1.0f) << "pitch tick " << t;

    rig.set("PitchEnv_OffsetLevel", 0.5f);  // no pitch offset: the players run at the note's rate
    rig.trigger(sound, 1.0f, 37);
    const cVoiceRig::cBatch batch = rig.render(sound);
    int first = -1;
    for (int i = 0; i < kBatchFrames && first < 0; ++i)
        if (batch.out[0][i] != 0.0f) first = i;
    EXPECT_EQ(first, 37);
    // The player has moved on only by the 27 frames that were left after the start.
    EXPECT_EQ(sound.player(0).Frame(), 64 - 37);
}

// Two voices get the same note and only one fades, so dividing out the second leaves the fade by
// itself, with or without a rising attack. Both kinds of fade are timed to end with the batch.
TEST(Voice, StolenAndChokedVoicesFade) {
    const struct {
        const char* name;
        bool ampEnv, choked;
    } kCases[] = {
        {"stolen, no envelope", false, false},
        {"stolen, with envelope", true, false},
        {"choked, no envelope", false, true},
        {"choked, with envelope", true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cVoiceRig rig;
        rig.set("EnvFiltersEnable", 1.0f);
        rig.set("AmpEnv_Enable", c.ampEnv ? 1.0f : 0.0f);
        rig.set("AmpEnv_Attack", 0.3f);  // still rising during the batch
        rig.set("MuteTime", kOneBatch);
        rig.set("HalfMuteTime", 2.0f * kOneBatch);
        cAEVoice fading(rig.fEngine), free(rig.fEngine);
        fading.ResetAudio(44100.0f);
        free.ResetAudio(44100.0f);
        rig.trigger(fading);
        rig.trigger(free);
        if (c.choked) {
            fading.fChoked = true;
            // HalfMuteTime is two batches, and a target of 2 halves that.
            fading.fChokeTarget = 2.0f;  // twice as fast: over one batch too
        } else {
            fading.fStolen = true;
        }
        const cEnvs faded = renderEnvs(fading);
        const cEnvs reference = renderEnvs(free);
        // The amplitude counts as constant only if neither an envelope nor a fade moves it.
        EXPECT_EQ(reference.constant, !c.ampEnv);
        EXPECT_FALSE(faded.constant);
        for (int t = 0; t < 32; ++t) {
            const float ramp = 1.0f - static_cast<float>(t + 1) / 32.0f;
            // At tick 15 the ramp is 1 - 16 / 32 = 0.5: a stolen voice is at half its level, a
            // choked one at a quarter.
            const float gain = c.choked ? ramp * ramp : ramp;
            EXPECT_NEAR(faded.amp[t], gain * reference.amp[t], 2e-5f) << "tick " << t;
        }
        EXPECT_NEAR(fading.fFadeGain, 0.0f, 1e-5f);
        // Rounding may leave a tiny rest after 32 steps. At exactly zero the voice has nothing
        // more to render and drops to the lowest priority.
        fading.fFadeGain = 0.0f;
        EXPECT_FALSE(renderEnvs(fading).ok);
        EXPECT_EQ(fading.GetPriority(), -1000.0f);
    }
}

// Here the voice is stolen from inside its own rendering, through the note-off mode, and the level
// must carry over there as well.
TEST(Voice, ChokedVoiceThatIsStolenKeepsItsOutputGain) {
    cVoiceRig rig;
    rig.closeOnly();
    rig.set("HalfMuteTime", 2.0f * kOneBatch);  // half way in one batch
    rig.set("MuteTime", 10.0f);
    cAEVoice voice(rig.fEngine);
    voice.ResetAudio(44100.0f);
    rig.trigger(voice);
    voice.fChoked = true;
    const cVoiceRig::cBatch choked = rig.render(voice);
    EXPECT_NEAR(voice.fFadeGain, 0.5f, 1e-5f);
    // The sample's 0.5 times the squared fade, 0.5 x 0.5, gives 0.125.
    EXPECT_NEAR(choked.out[0][63], 0.5f * 0.25f, 1e-5f);
    rig.set("NoteOffMode", 1.0f);  // steals the voice started without it
    const cVoiceRig::cBatch stolen = rig.render(voice);
    EXPECT_TRUE(voice.fStolen);
    // A stolen voice applies its fade without squaring, so the same 0.125 needs a fade near 0.25
    // instead of 0.5. Over ten seconds the mute itself takes away almost nothing in one frame.
    EXPECT_NEAR(stolen.out[0][0], choked.out[0][63], 1e-4f);
}

// Rendering compares the mode with the one remembered from the trigger. Only the change from off
// to on steals; a voice started with the mode on keeps playing when it is switched off.
TEST(Voice, SwitchingNoteOffModeOnStealsTheVoicesStartedWithItOff) {
    const struct {
        const char* name;
        float atTrigger, later;
        bool stolen;
    } kCases[] = {
        {"switched on", 0.0f, 1.0f, true},
        {"on from the start", 1.0f, 1.0f, false},
        {"off throughout", 0.0f, 0.0f, false},
        {"switched off", 1.0f, 0.0f, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cVoiceRig rig;
        rig.set("NoteOffMode", c.atTrigger);
        cAEVoice voice(rig.fEngine);
        voice.ResetAudio(44100.0f);
        rig.trigger(voice);
        rig.set("NoteOffMode", c.later);
        rig.render(voice);
        EXPECT_EQ(voice.fStolen, c.stolen);
        // The remembered mode follows the current one even where nothing is stolen, so the name
        // describes it only until the first render.
        EXPECT_EQ(voice.fNoteOffModeAtTrigger, c.later != 0.0f);
    }
}

// Key 60 is the pivot for the volume, and the gain in decibels is (stroke - 60) x (Key2Volume -
// 0.5). Stroke 70 with 3.0 gives 10 x 2.5 = 25 dB. Extreme settings stop at 120 dB up or down.
TEST(Voice, KeyAndVelocityShapeGainAndAttack) {
    const struct {
        float key2Volume;
        int32_t stroke;
        float gaindB;
    } kKeys[] = {{1.0f, 60, 0.0f},   {1.0f, 61, 0.5f},        {1.0f, 50, -5.0f},      {0.5f, 10, 0.0f},
                 {0.0f, 62, -1.0f},  {3.0f, 70, 25.0f},       {1e30f, 30, -120.0f},   {-1e30f, 30, 120.0f}};
    for (const auto& c : kKeys) {
        SCOPED_TRACE(::testing::Message() << "Key2Volume " << c.key2Volume << ", stroke " << c.stroke);
        cVoiceRig rig;
        rig.set("Key2Volume", c.key2Volume);
        cAEVoice voice(rig.fEngine);
        rig.trigger(voice, 1.0f, 0, c.stroke);
        EXPECT_NEAR(dB(voice.fVelocityGain), c.gaindB, 1e-4f);
    }
    // Attack times of 7 x 0.35 a^2 / (1 - 0.3 a^2 - 0.35) seconds, in ticks of 2 frames.
    const struct {
        // The amount is a = attack + (1 - velocity) x Vel2Attack, held to 1; the third row gives
        // 0.1 + 0.5 x 0.4 = 0.3. That makes 0.354 s, and a tick of 2 / 44100 s divided by it is
        // the rate of 1.28136e-4. Without an attack the rate is 100, so full level is reached
        // within the first tick.
        float velocity, vel2Attack, attack, rate;
    } kAttacks[] = {
        {1.0f, 1.0f, 0.4f, 6.96474e-5f},  // a = 0.4: velocity 1 adds nothing
        {0.0f, 1.0f, 0.4f, 6.47878e-6f},  // a = 1: the full Vel2Attack, clamped
        {0.5f, 0.4f, 0.1f, 1.28136e-4f},  // a = 0.3
        {1.0f, 0.0f, 0.0f, 100.0f},       // no attack
    };
    for (const auto& c : kAttacks) {
        SCOPED_TRACE(::testing::Message() << "velocity " << c.velocity << ", Vel2Attack " << c.vel2Attack);
        cVoiceRig rig;
        rig.set("EnvFiltersEnable", 1.0f);
        rig.set("AmpEnv_Enable", 1.0f);
        rig.set("AmpEnv_Vel2Attack", c.vel2Attack);
        rig.set("AmpEnv_Attack", c.attack);
        cAEVoice voice(rig.fEngine);
        voice.ResetAudio(44100.0f);
        rig.trigger(voice, c.velocity);
        // The tolerance scales with the rate, as the expected values run from about 6e-6 to 100.
        EXPECT_NEAR(voice.fAttackRate, c.rate, c.rate * 1e-4f);
    }
}

TEST(Voice, EveryFilterTypeOfTheSlotPlays) {
    // A constant signal through the filter: low-passes and the notch keep it, high-passes and
    // the band-pass take it away, an unknown type leaves it alone.
    const struct {
        // The type is a float cut down to a whole number: 31.9 has to act as type 31 and remove
        // the constant. Rounded up to 32 it would not be a type of this table.
        float type;
        float dcGain;
    } kTypes[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}, {4, 1}, {20, 1}, {21, 1}, {22, 0}, {23, 0},
                  {24, 1}, {25, 0}, {30, 1}, {31, 0}, {7, 1}, {31.9f, 0}};
    for (const auto& c : kTypes) {
        SCOPED_TRACE(::testing::Message() << "Filter_Type " << c.type);
        cVoiceRig rig;
        rig.closeOnly();
        rig.set("EnvFiltersEnable", 1.0f);
        rig.set("Filter_Enable", 1.0f);
        // With the filter's envelope off, the cutoff does not move while the output settles.
        rig.set("FilterEnv_Enable", 0.0f);
        rig.set("Filter_Type", c.type);
        cAEVoice voice(rig.fEngine);
        voice.ResetAudio(44100.0f);
        rig.trigger(voice);
        cVoiceRig::cBatch batch;
        // 3840 frames, about 87 ms, let the filter's starting transient die away; only the last
        // frame is then compared.
        for (int b = 0; b < 60; ++b) batch = rig.render(voice);
        EXPECT_NEAR(batch.out[0][63], 0.5f * c.dcGain, 0.01f);
    }
}

// One setting at a time is pushed out of range under five filter types, 13 x 4 x 5 = 260 fresh
// rigs, so a bad value cannot carry over and the trace names its cause.
TEST(Voice, SlotValuesFarOutsideTheirRangesKeepTheOutputFinite) {
    const char* const kNames[] = {"Key2Volume",   "PitchEnv_VelSens", "Filter_Cutoff",       "Filter_Resonance",
                                  "Filter_Drive", "FilterEnv_Amount", "Filter_Key2Cutoff",    "Filter_XMod2Cutoff",
                                  "EQ_Band1_Gain", "EQ_Band1_Q",      "FilterEnv_Vel2Amount", "AmpEnv_Vel2Attack",
                                  "MicBalance"};
    // Noise reaches the filters over a wide range of frequencies, where the constant signal would
    // test them only at 0 Hz.
    const std::vector<float> noise = TestSignals::noise(40 * kBatchFrames, 3, 0.5f);
    for (const char* name : kNames) {
        for (const float value : {1e30f, -1e30f, 3.0f, -3.0f}) {
            for (const float type : {0.0f, 1.0f, 4.0f, 21.0f, 31.0f}) {
                SCOPED_TRACE(::testing::Message() << name << " = " << value << ", Filter_Type " << type);
                cVoiceRig rig(40 * kBatchFrames);
                for (auto& supplier : rig.fSuppliers) supplier->fLeft = supplier->fRight = noise;
                for (const char* on : {"EnvFiltersEnable", "Filter_Enable", "EQ_Enable", "PitchEnv_Enable"}) rig.set(on, 1.0f);
                rig.set("EQ_Band1_Freq", 0.3f);
                rig.set("Filter_Type", type);
                rig.set(name, value);
                cAEVoice voice(rig.fEngine);
                voice.ResetAudio(44100.0f);
                // Key2Volume does nothing at key 60 and Vel2Attack nothing at velocity 1, so the
                // note is played at neither.
                rig.trigger(voice, 0.5f, 0, 30);
                bool finite = true;
                for (int b = 0; b < 40; ++b) {
                    const cVoiceRig::cBatch batch = rig.render(voice);
                    for (const auto& channel : batch.out)
                        for (float x : channel) finite = finite && std::isfinite(x);
                }
                ASSERT_TRUE(finite);
            }
        }
    }
}

// The phase is the number of vibrato periods since the start of the timeline, without its whole
// part. The rows count 1920 position units to a beat: 640 units at tempo 100 are a third of 0.6 s,
// so 0.2 s, and 3 Hz makes 0.6 of that. Without a usable tempo or position the phase starts at 0.
TEST(Voice, VibratoStartsInPhaseWithTheHostTimeline) {
    const struct {
        const char* name;
        bool timeline;
        float tempo, position, phase;
    } kCases[] = {
        {"no host objects", false, 120.0f, 1920.0f, 0.0f},
        {"no tempo", true, 0.0f, 1920.0f, 0.0f},
        {"half a second in", true, 120.0f, 1920.0f, 0.5f},
        {"a second in", true, 120.0f, 3840.0f, 0.0f},
        {"0.2 s in", true, 100.0f, 640.0f, 0.6f},
        {"before the start", true, 120.0f, -1920.0f, 0.5f},
        {"NaN tempo", true, kNaN, 1920.0f, 0.0f},
        {"infinite position", true, 120.0f, kInf, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cVoiceRig rig;
        rig.fEngine.fValues.fVibratoRateHz = 3.0f;
        rig.fEngine.fValues.fVibratoDepth = 0.5f;
        // The timeline has to be in place before the note, because the phase is taken at the
        // trigger.
        rig.fEngine.fHasTimeline = c.timeline;
        rig.fEngine.fTempo = c.tempo;
        rig.fEngine.fPosition = c.position;
        cAEVoice voice(rig.fEngine);
        voice.ResetAudio(44100.0f);
        rig.trigger(voice);
        EXPECT_NEAR(voice.fVibratoPhase, c.phase, 1e-5f);
        rig.render(voice);
        // One batch adds 3 x 64 / 44100, about 0.0044 of a period, and the phase wraps at 1.
        const float next = c.phase + 3.0f * kOneBatch;
        EXPECT_NEAR(voice.fVibratoPhase, next - std::floor(next), 1e-5f);
    }
}

// The suppliers' RMS of 0.5 is -6.02 dB, and a fade of 0.5 takes off as much again. Zero and NaN
// both end at -1000, which keeps a voice with a broken gain comparable when voices are ranked.
TEST(Voice, PriorityIsTheLoudestPlayerInDecibels) {
    const struct {
        const char* name;
        float fade, gain;
        float priority;
    } kCases[] = {
        {"fresh", 1.0f, 1.0f, -6.0206f},
        {"half faded", 0.5f, 1.0f, -12.0412f},
        {"faded out", 0.0f, 1.0f, -1000.0f},
        {"no gain", 1.0f, 0.0f, -1000.0f},
        {"NaN gain", 1.0f, kNaN, -1000.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cVoiceRig rig;
        cAEVoice voice(rig.fEngine);
        voice.ResetAudio(44100.0f);
        // Called directly in order to set the voice's gain, the eighth argument.
        voice.Trigger(0, 0, 0, 1, &rig.slot(), rig.fAlternate, 1.0f, c.gain, rig.fGains, 0, nullptr, 1.0, kAEMainSound,
                      rig.fRecord);
        voice.fFadeGain = c.fade;
        EXPECT_NEAR(voice.GetPriority(), c.priority, 1e-3f);
    }
}

// A voice outlives its sample for as long as the high/low filter still holds energy. Cutting it
// off earlier would clip the tail.
TEST(Voice, LivesWhileItsOutputFilterRingsOut) {
    for (const bool hiLo : {false, true}) {
        SCOPED_TRACE(hiLo ? "with the high/low filter" : "without it");
        cVoiceRig rig(100);
        rig.set("EnvFiltersEnable", 1.0f);
        rig.set("FilterHiLo_Enable", hiLo ? 1.0f : 0.0f);
        rig.set("FilterHiLo_LoFreq", 0.3f);  // 159 Hz
        cAEVoice voice(rig.fEngine);
        voice.ResetAudio(44100.0f);
        rig.trigger(voice);
        EXPECT_GT(voice.GetVoiceSampleSourcePosInSec(), -1.0f);
        rig.render(voice);
        // The sample has 100 frames and two batches ask for 128, so it ends within this one.
        rig.render(voice);  // past the end: the players let go of their suppliers
        EXPECT_EQ(voice.player(0).Supplier(), nullptr);
        // With no player left on a supplier there is no position to report, and -1 stands for
        // that.
        EXPECT_EQ(voice.GetVoiceSampleSourcePosInSec(), -1.0f);
        EXPECT_EQ(voice.IsAlive(), hiLo);
        int batches = 0;
        // The limit ends the test with a failure instead of a hang if the filter does not come to
        // rest.
        while (voice.IsAlive() && batches < 10000) {
            rig.render(voice);
            ++batches;
        }
        EXPECT_FALSE(voice.IsAlive());
        EXPECT_LT(std::fabs(voice.closeChain().fZ), 1e-6f);
        if (hiLo) {
            // More than one further batch shows that the voice lived on through the decay and not
            // just until the next look.
            EXPECT_GT(batches, 1);
        }
    }
}

// Chains come to rest at different times: most samples end after 100 frames, the close one after
// 1000, in the sixteenth batch. A new note has to wake all of them, or the second playing would
// lack some outputs.
TEST(Voice, RetriggeredVoicePlaysEveryChainAgain) {
    cVoiceRig rig(100);
    rig.fSuppliers[0]->fLeft.assign(1000, 0.5f);  // the close sample outlasts the others
    rig.fSuppliers[0]->fRight.assign(1000, 0.5f);
    cAEVoice voice(rig.fEngine);
    voice.ResetAudio(44100.0f);
    rig.trigger(voice);
    const cVoiceRig::cBatch first = rig.render(voice);
    int batches = 0;
    while (voice.IsAlive() && batches < 100) {
        rig.render(voice);
        ++batches;
    }
    ASSERT_FALSE(voice.IsAlive());  // every chain at rest, the overhead/room ones long before the close one
    rig.trigger(voice);
    const cVoiceRig::cBatch again = rig.render(voice);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(voice.player(s).Frame(), 64) << "player " << s;  // the slot's
    for (int o = 0; o < cVoiceRig::kOutputs; ++o) {
        // The silence flags are compared as well as the samples, since a chain that stayed at rest
        // would show there too.
        EXPECT_EQ(again.silent[o], first.silent[o]) << "output " << o;
        for (int i = 0; i < kBatchFrames; ++i) ASSERT_EQ(again.out[o][i], first.out[o][i]) << "output " << o << " " << i;
    }
}

// An entry of 0 sends the signal and -1 does not. The first and second entries both go to output
// 0, the third to fifth to outputs 1 to 3. Five zeros therefore add up to 1.0 on output 0 and give
// 0.5 on the others.
TEST(Voice, DuplicateRoutesAddToEveryListedOutput) {
    const struct {
        const char* mixer;
        float out[cVoiceRig::kOutputs];
        bool silent[cVoiceRig::kOutputs];
    } kCases[] = {
        {"", {0.5f, 0.0f, 0.0f, 0.0f}, {false, false, false, false}},     // the chains' own routes
        {"0 -1 0 ", {0.5f, 0.5f, 0.0f, 0.0f}, {false, false, true, true}},  // mono mix to L and R
        {"0 0 0 0 0 ", {1.0f, 0.5f, 0.5f, 0.5f}, {false, false, false, false}},
        {"-1 -1 0 ", {0.0f, 0.5f, 0.0f, 0.0f}, {true, false, true, true}},  // to R alone
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mixer);
        cVoiceRig rig;
        rig.closeOnly();
        rig.fRig.setText(MarzelTest::kickParam("ChannelMixer"), c.mixer);
        cAEVoice voice(rig.fEngine);
        voice.ResetAudio(44100.0f);
        rig.trigger(voice);
        const cVoiceRig::cBatch batch = rig.render(voice);
        for (int o = 0; o < cVoiceRig::kOutputs; ++o) {
            EXPECT_NEAR(batch.out[o][32], c.out[o], 1e-6f) << "output " << o;
            // The flag is no test of the samples: in the first case three outputs carry zeros and
            // are still not marked silent.
            EXPECT_EQ(batch.silent[o], c.silent[o]) << "output " << o;
        }
    }
}

// The rate is a divisor for the playing speed, so NaN, infinity, zero and negative values are
// refused at the trigger. Only 48000 is accepted, though it differs from the engine's rate.
TEST(Voice, SupplierWithoutAUsableRateIsNotPlayed) {
    for (const float rate : {kNaN, kInf, 0.0f, -44100.0f, 48000.0f}) {
        SCOPED_TRACE(rate);
        cVoiceRig rig;
        rig.fSuppliers[0]->fSampleRate = rate;
        cAEVoice voice(rig.fEngine);
        voice.ResetAudio(44100.0f);
        rig.trigger(voice);
        const bool usable = rate == 48000.0f;
        EXPECT_EQ(voice.player(0).Supplier() != nullptr, usable);
        // A refused supplier must not be counted as in use, as there is no player to give the
        // count back later.
        EXPECT_EQ(rig.fSuppliers[0]->fUsage, usable ? 1 : 0);
        EXPECT_NE(voice.player(1).Supplier(), nullptr);  // the other channels play
        const cVoiceRig::cBatch batch = rig.render(voice);
        for (float x : batch.out[0]) EXPECT_TRUE(std::isfinite(x));
    }
}

// A supplier's count is the number of voices holding it, not of notes played. Voice a triggers
// twice and b once, which makes 2 on the first three channels and 0 on the rest.
TEST(Voice, ResetAudioGivesBackEveryUsageCount) {
    cVoiceRig rig;
    cAEVoice a(rig.fEngine), b(rig.fEngine);
    a.ResetAudio(44100.0f);
    b.ResetAudio(44100.0f);
    rig.trigger(a);
    rig.trigger(a);  // the same suppliers again: counted once
    rig.trigger(b);
    for (int c = 0; c < cAEVoice::kSuppliers; ++c)
        EXPECT_EQ(rig.fSuppliers[static_cast<size_t>(c)]->fUsage, c < 3 ? 2 : 0) << "supplier " << c;
    rig.render(a);
    // The reset has to let go of the suppliers in the middle of a sound, after one batch has been
    // rendered.
    a.ResetAudio(48000.0f);
    b.ResetAudio(0.0f);
    for (int c = 0; c < cAEVoice::kSuppliers; ++c) EXPECT_EQ(rig.fSuppliers[static_cast<size_t>(c)]->fUsage, 0);
    EXPECT_FALSE(a.IsAlive());
    EXPECT_FALSE(b.IsAlive());
    EXPECT_EQ(a.GetPriority(), -1000.0f);
    EXPECT_FLOAT_EQ(a.player(0).InverseSampleRate(), 1.0f / 48000.0f);
    // A rate of 0 is not taken over, which would make the inverse infinite; the voice works with
    // 44100 Hz.
    EXPECT_FLOAT_EQ(b.player(0).InverseSampleRate(), 1.0f / 44100.0f);
}

} // namespace

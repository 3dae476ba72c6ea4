// The sampler engine's triggering through the keymap, seen in the voices it starts, chokes and
// steals: note-offs and release sounds, the sustain, sostenuto and soft pedals with their pedal
// noises, companions, the level-matched release of a one-layer stack, and events from outside
// the MIDI ranges.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

using namespace MarzelTest;

namespace {

using tEvents = std::vector<PlugWrap::cMidiEvent>;

// Kick plays note 36 and the pedal noises on notes 1 .. 6; Hat's entry on 36 is a companion
// of Kick's.
const std::string kTriggerTestFile =
    "OutPortName\nMain\t2\tL\tR\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n"
    "Kick\tkicks\tL\tL\tR\nHat\thats\tL\tL\tR\n---\n"
    "36\tKick\t036\n(36)\tHat\t036\n"
    "1\tKick\t001\n2\tKick\t002\n3\tKick\t003\n4\tKick\t004\n5\tKick\t005\n6\tKick\t006\n";

// Passes everything on to a stack and keeps the last level a layer was picked by.
class cLevelRecordingStack final : public iMultiSample {
public:
    explicit cLevelRecordingStack(pMultiSample iStack) : fStack(std::move(iStack)) {}
    // The level is noted before the call is passed on, so it is kept even when the wrapped stack
    // finds no layer.
    bool GetAltByNormalized(float iLevel, iSampleDataLayer*& oLayer, float* oTop, float* oOffset) override {
        fLevels.push_back(iLevel);
        return fStack->GetAltByNormalized(iLevel, oLayer, oTop, oOffset);
    }
    // Picks by velocity are not recorded, so ordinary note-ons that choose their layer this way
    // leave fLevels alone.
    bool GetAltByVelocity(int iVelocity, bool iTop, float& oGain, iSampleDataLayer*& oLayer) override {
        return fStack->GetAltByVelocity(iVelocity, iTop, oGain, oLayer);
    }
    bool GetAltByVelocity2(int iLayer, int iLevel, bool iRandom, float iBlend, float& oGain,
                           iSampleDataLayer*& oLayer) override {
        return fStack->GetAltByVelocity2(iLayer, iLevel, iRandom, iBlend, oGain, oLayer);
    }
    void UpdateSampleUsageCount(int iDelta, const PemThreads::AtomicInt* iSwitches) override {
        fStack->UpdateSampleUsageCount(iDelta, iSwitches);
    }
    void CalcLoadingProgress(int& oHead, int& oFull, int& oTotal, const PemThreads::AtomicInt* iSwitches,
                             bool iSparse) override {
        fStack->CalcLoadingProgress(oHead, oFull, oTotal, iSwitches, iSparse);
    }
    void TouchSamples(eAELoadPriority iPriority, int iFirst, int iCount, const PemThreads::AtomicInt* iSwitches) override {
        fStack->TouchSamples(iPriority, iFirst, iCount, iSwitches);
    }
    const std::vector<float>& GetStereoChannelGains() override { return fStack->GetStereoChannelGains(); }
    double GetStackRateAdjust() override { return fStack->GetStackRateAdjust(); }
    void SetStackRateAdjust(double iRate) override { fStack->SetStackRateAdjust(iRate); }
    bool HasRmsEnvelope() override { return fStack->HasRmsEnvelope(); }
    float GetReleaseMatchingMindB() override { return fStack->GetReleaseMatchingMindB(); }
    float GetReleaseMatchingMaxdB() override { return fStack->GetReleaseMatchingMaxdB(); }

    // Keeps the wrapped stack alive once the wrapper has taken its place in the rig's map.
    pMultiSample fStack;
    // One entry per pick by level, in call order, so a test can check the number of picks as well
    // as their values.
    std::vector<float> fLevels;
};

// Kit-piece numbers, one for each kind of sound, so that every kind finds its own stack on the
// same stroke. Kick and Hat share kMain.
constexpr int kMain = 5, kPedalDown = 8, kRelease = 9, kNoises = 7;

// A rig whose stacks are a second long: main, pedal-down and release sounds on 36, noises 1 .. 6.
class cTriggerRig : public cEngineRig {
public:
    // The order matters: the stacks are added first, then the slots select their kit pieces, and
    // the tick at the end carries out the switch.
    cTriggerRig() : cEngineRig(kTriggerTestFile) {
        for (const auto& [kitPiece, stroke] : std::vector<std::pair<int, int>>{
                 {kMain, 36}, {kPedalDown, 36}, {kRelease, 36}, {kNoises, 1}, {kNoises, 2}, {kNoises, 3},
                 {kNoises, 4}, {kNoises, 5}, {kNoises, 6}}) {
            auto [mix, close] = fRig.fSamples->addStack(kitPiece, stroke);
            // The length outlasts the few batches of a case, so a voice that disappears was ended
            // by the engine and not by the end of its sample.
            for (cSamplerTestSupplier* s : {mix, close}) s->fLeft = s->fRight = std::vector<float>(48000, 0.25f);
        }
        set(kickParam("KPSelection"), kMain);
        set(kickParam("PedalDownKPSelection"), kPedalDown);
        set(kickParam("ReleaseKPSelection"), kRelease);
        set(kickParam("NoisesKPSelection"), kNoises);
        set("Drum_Hat_KPSelection", kMain);
        // Selections take effect in the idle work. Without this tick the slots would still have no
        // kit piece in use when the first note arrives.
        tick();
    }

    // The living voices in index order: slot name, "." and sound kind, "~" when stolen, "c"
    // when choked.
    std::string voices() {
        // The digit is the sound kind: 0 main, 1 release, 2 pedal-down, 3 pedal noise. A voice
        // that is both stolen and choked shows just the "~". The text depends on voice indices, so
        // the expected strings also fix the order in which voices were taken.
        std::string text;
        Block::cAEVoiceManager& manager = fEngine->voiceManager();
        for (int32_t i = 0; i < manager.TotalVoiceCount(); ++i) {
            Block::cAEVoice& voice = manager.Voice(i);
            if (!voice.IsAlive()) continue;
            text += (text.empty() ? "" : " ") + fEngine->globals().fSlots[static_cast<size_t>(voice.fSlotIndex)]->fName +
                    "." + std::to_string(static_cast<int>(voice.fKind)) + (voice.fStolen ? "~" : voice.fChoked ? "c" : "");
        }
        return text;
    }
    // Finds the living voice of lowest index with this slot name and kind, for example "Kick.0".
    // Stolen voices are passed over, choked ones are not. The result is null when there is none,
    // and otherwise points at the manager's own voice, whose fields change with later batches.
    Block::cAEVoice* voiceOf(const std::string& iText) {
        Block::cAEVoiceManager& manager = fEngine->voiceManager();
        for (int32_t i = 0; i < manager.TotalVoiceCount(); ++i) {
            Block::cAEVoice& voice = manager.Voice(i);
            const std::string name = fEngine->globals().fSlots[static_cast<size_t>(voice.fSlotIndex)]->fName + "." +
                                     std::to_string(static_cast<int>(voice.fKind));
            if (voice.IsAlive() && !voice.fStolen && name == iText) return &voice;
        }
        return nullptr;
    }
};

// A velocity of 0 turns this into a note-off, as MIDI defines it; one of the cases below uses
// that.
PlugWrap::cMidiEvent on(int iNote, int iVelocity = 100) { return midiEvent(0x90, iNote, iVelocity); }
PlugWrap::cMidiEvent off(int iNote, int iVelocity = 64) { return midiEvent(0x80, iNote, iVelocity); }
// The controllers used here are 64 sustain, 66 sostenuto, 67 soft pedal and 120 all sound off.
PlugWrap::cMidiEvent cc(int iController, int iValue) { return midiEvent(0xB0, iController, iValue); }

} // namespace

// Each inner list is rendered as one batch and the voices are compared after the last. Voices
// stolen in that batch are still alive and appear with "~". Hat has just a main sound selected,
// and its voice sounds on through Kick's note-offs.
TEST(SamplerTrigger, KeymapPedalsAndReleases) {
    const struct {
        const char* name;
        std::vector<tEvents> batches;  // one batch each
        const char* voices;            // after the last
    } kCases[] = {
        {"a note plays its entry and then its companion", {{on(36)}}, "Kick.0 Hat.0"},
        {"a note-off plays the release and chokes the note", {{on(36)}, {off(36)}}, "Kick.0c Hat.0 Kick.1"},
        {"velocity 0 is a note-off", {{on(36)}, {on(36, 0)}}, "Kick.0c Hat.0 Kick.1"},
        {"no release without a sounding voice of its group", {{off(36)}}, ""},
        {"sustain down plays noise 1", {{cc(64, 127)}}, "Kick.3"},
        {"under sustain the pedal-down sound comes first", {{cc(64, 127)}, {on(36)}}, "Kick.3 Kick.2 Kick.0 Hat.0"},
        {"under sustain a note-off only marks the note", {{cc(64, 127)}, {on(36)}, {off(36)}},
         "Kick.3 Kick.2 Kick.0 Hat.0"},
        {"sustain up: the release, pedal-down voices stolen, noise 2 for noise 1",
         {{cc(64, 127)}, {on(36)}, {off(36)}, {cc(64, 0)}},
         "Kick.3~ Kick.2~ Kick.0c Hat.0 Kick.1 Kick.3"},
        {"a note still down at sustain up is not released", {{cc(64, 127)}, {on(36)}, {cc(64, 0)}},
         "Kick.3~ Kick.2~ Kick.0 Hat.0 Kick.3"},
        {"pedal values on one side of 64 do nothing", {{cc(64, 70)}, {cc(64, 127)}, {cc(64, 100)}}, "Kick.3"},
        {"pedal values below 64 do nothing", {{cc(64, 10)}, {cc(64, 63)}}, ""},
        {"sostenuto holds a note through its note-off",
         {{on(36)}, {cc(66, 127)}, {off(36)}}, "Kick.0 Hat.0 Kick.3"},
        {"sostenuto up releases the held note, noise 4 for noise 3",
         {{on(36)}, {cc(66, 127)}, {off(36)}, {cc(66, 0)}}, "Kick.0c Hat.0 Kick.3~ Kick.1 Kick.3"},
        {"soft pedal noises", {{cc(67, 127)}, {cc(67, 0)}}, "Kick.3~ Kick.3"},
        {"all sound off steals every voice", {{on(36)}, {cc(120, 0)}}, "Kick.0~ Hat.0~"},
        {"bytes of 0x80 and above are not MIDI data",
         {{on(36 + 128), on(36, 200), cc(64 + 128, 127), midiEvent(0xB0, 0xFF, 0xFF), midiEvent(0x90, 0xFF, 0xFF)}},
         ""},
        {"offsets of plus and minus 2^31", {{midiEvent(0x90, 36, 100, INT_MIN), midiEvent(0x90, 36, 90, INT_MAX)}},
         "Kick.0 Hat.0 Kick.0 Hat.0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new rig per case, because pedal positions and sounding voices would carry over and
        // change the expected text.
        cTriggerRig rig;
        for (const auto& batch : c.batches) rig.render(batch);
        EXPECT_EQ(rig.voices(), c.voices);
        // Checks the last batch's output too, which matters most for the extreme event offsets:
        // the voice list alone would not show a broken sample position.
        for (float s : rig.fSamples) ASSERT_TRUE(std::isfinite(s));
    }
}

// The three notes share one rig. The first two must leave no voice at all, otherwise the text
// after the third would contain more than one pair.
TEST(SamplerTrigger, CompanionSoundsOnlyAfterItsEntryStarted) {
    cTriggerRig rig;
    rig.set(kickParam("Mute"), 1.0f);
    rig.render({on(36)});
    EXPECT_EQ(rig.voices(), "");  // Kick skipped: its companion waits
    rig.set(kickParam("Mute"), 0.0f);
    // With no head in memory Kick's voice can't start. Kick is no longer muted, so this is a
    // different path to the same result.
    for (auto& supplier : rig.fRig.fSamples->fSuppliers) supplier->fResident = false;
    rig.render({on(36)});
    EXPECT_EQ(rig.voices(), "");  // Kick dropped for its heads: no companion either
    for (auto& supplier : rig.fRig.fSamples->fSuppliers) supplier->fResident = true;
    rig.render({on(36)});
    EXPECT_EQ(rig.voices(), "Kick.0 Hat.0");
}

TEST(SamplerTrigger, ReleaseOfAOneLayerStackFollowsTheSoundingLevel) {
    cTriggerRig rig;
    auto& stacks = rig.fRig.fSamples->fStacks;
    // The wrapper takes hold of the old entry before the next line overwrites it. The swap comes
    // after the rig's tick, so the test relies on the stack being looked up when the release is
    // triggered.
    auto recording = std::make_shared<cLevelRecordingStack>(stacks[{kRelease, 36}]);
    stacks[{kRelease, 36}] = recording;
    rig.render({on(36, 90)});
    const Block::cAEVoice* note = rig.voiceOf("Kick.0");
    ASSERT_NE(note, nullptr);
    // Copied before the note-off, so the expected release level comes from the note as it sounded
    // and not from whatever choking does to the voice.
    const float level = note->fVelocityGain;
    // A level of 0 would make the expected release gain 0 as well, and the comparison would prove
    // nothing.
    ASSERT_GT(level, 0.0f);
    rig.render({off(36)});
    const Block::cAEVoice* release = rig.voiceOf("Kick.1");
    ASSERT_NE(release, nullptr);
    // The stack's matching range is empty (one layer): the release is taken at the top, at
    // 0.42 of the sounding level, times the release sound's gain.
    const float releaseGain = rig.fEngine->slotParams()[0]->fKitPieceGain[Block::kAEReleaseSound];
    // A sounding level above 1 counts as 1. With a level of 0.5 and a release gain of 1 the result
    // would be 0.21.
    EXPECT_FLOAT_EQ(release->fVelocityGain, releaseGain * 0.42f * std::min(level, 1.0f));
    EXPECT_TRUE(note->fChoked);
    EXPECT_EQ(recording->fLevels, std::vector<float>{1.0f});  // not 0 / 0
}

TEST(SamplerTrigger, SoftPedalLowersTheVelocityAndTuningChangesTheRate) {
    cTriggerRig rig;
    rig.set(kickParam("SoftPedalAmount"), 0.5f);
    rig.set("Drum_NoteTuning_36", 12.0f);
    // Pedal and note share a batch with the pedal first, so the events must be handled in order
    // for the note to be softened.
    rig.render({cc(67, 127), on(36, 127)});
    const Block::cAEVoice* note = rig.voiceOf("Kick.0");
    ASSERT_NE(note, nullptr);
    // Velocity 127 is 1.0, and a pedal amount of 0.5 brings it down to one half.
    EXPECT_FLOAT_EQ(note->fVelocity, 0.5f);
    // Twelve semitones are one octave, so the rate doubles.
    EXPECT_DOUBLE_EQ(note->fBaseRate, 2.0);
    rig.set("Drum_NoteTuning_36", 1e9f);  // limited to 48 semitones
    rig.render({cc(67, 0), on(36, 127)});
    Block::cAEVoiceManager& manager = rig.fEngine->voiceManager();
    // The first note may still be alive at rate 2. Taking the highest rate among the main sounds
    // finds the new note without depending on its index.
    double highest = 0.0;
    for (int32_t i = 0; i < manager.TotalVoiceCount(); ++i)
        if (manager.Voice(i).IsAlive() && manager.Voice(i).fKind == Block::kAEMainSound)
            highest = std::max(highest, manager.Voice(i).fBaseRate);
    // 48 semitones are four octaves: 2 to the power of 4 is 16.
    EXPECT_DOUBLE_EQ(highest, 16.0);
}

TEST(SamplerTrigger, TransposesAndNoteRangesReachAsFarAsAMidiNoteCan) {
    // Note 1 plays Kick's stroke 001 transposed; the main sound has a stack on 36 only.
    const struct {
        // The stroke looked up is the transposed note minus a shift that runs from -12 at rate
        // shift 0 to +12 at 1. For a transpose of 23: 1 + 23 = 24, and 24 + 12 = 36. For 47: 48 -
        // 12 = 36. At 0.5 there is no shift.
        float transpose, rangeLow, rangeHigh, rateShift;
        const char* voices;
    } kCases[] = {
        {35.0f, 0.0f, 127.0f, 0.5f, "Kick.0"},
        {23.0f, 0.0f, 127.0f, 0.0f, "Kick.0"},  // 24, played 12 semitones up from 36
        {47.0f, 0.0f, 127.0f, 1.0f, "Kick.0"},  // 48, played 12 down from 36
        {35.0f, 37.0f, 127.0f, 0.5f, ""},       // outside the range
        {1e30f, 0.0f, 127.0f, 0.5f, ""},
        {1e30f, -1e30f, 1e30f, 0.5f, ""},  // no overflow in 1 + transpose
        {1e30f, -1e30f, 1e30f, 0.0f, ""},
        {-1e30f, -1e30f, 1e30f, 1.0f, ""},  // nor in transposed - rate shift
        {140.0f, 0.0f, 200.0f, 1.0f, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "transpose " << c.transpose << ", range " << c.rangeLow << " .. "
                                          << c.rangeHigh << ", rate shift " << c.rateShift);
        cTriggerRig rig;
        rig.set(kickParam("NoteTranspose"), c.transpose);
        rig.set(kickParam("NoteRangeLow"), c.rangeLow);
        rig.set(kickParam("NoteRangeHigh"), c.rangeHigh);
        rig.set(kickParam("RateShift"), c.rateShift);
        rig.render({on(1)});
        EXPECT_EQ(rig.voices(), c.voices);
    }
}

// The new count is noticed by the next batch, which ends the voices outright: the text is empty,
// without any "~" of a voice fading out.
TEST(SamplerTrigger, AnyChangeOfTheVoiceCountsSilencesEveryVoice) {
    for (const char* count : {"Drum_TotalVoiceCount", "Drum_MinActiveVoiceCount", "Drum_MaxActiveVoiceCount"}) {
        SCOPED_TRACE(count);
        cTriggerRig rig;
        rig.render({on(36)});
        // 30 differs from the defaults of all three counts (20, 4 and 16), so it is a change in
        // each case.
        rig.set(count, 30.0f);
        rig.render();
        EXPECT_EQ(rig.voices(), "");
        // Shows that the voices can be used again afterwards, even where the minimum of 30 now
        // exceeds the total of 20.
        rig.render({on(36)});
        EXPECT_EQ(rig.voices(), "Kick.0 Hat.0");
    }
}

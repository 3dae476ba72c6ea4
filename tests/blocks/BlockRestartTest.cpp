// A host's restart of every block class (Block::restartWithPorts, which the engine calls at a
// host's reset and prepare): a block that heard loud noise and MIDI notes, restarted, plays
// what the same block that heard only silence and no MIDI plays, batch for batch on the same
// clock, and the restart allocates nothing. The table names every class of the factory.
#include "AllocationChecker.h"
#include "BlockContainer.h"
#include "BlockFactory.h"
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "SampleHandOver.h"
#include "SampleStoreFakes.h"
#include "TraceCapture.h"
#include "../sampler/SlotTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace BlockTest;

constexpr float kRate = 48000.0f;
constexpr int32_t kBefore = 24;  // batches heard before the restart
constexpr int32_t kAfter = 48;   // batches compared after it: a tone, at once or after silence

const std::string kPlugHead = "plug\tparam\tvalue\n";

// The drum sampler's file: port "out" carries the close microphones of one kit piece on note 36.
const std::string kDrumFile =
    "OutPortName\nout\t2\tL\tR\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n"
    "Kick\tkicks\tL\tL\tR\n---\n"
    "36\tKick\t036\n";

// What a block needs beyond its arguments and parameters.
enum class eMaterial {
    kNone,
    kNoise,    // the test globals' noise recordings (type 0)
    kPlayer,   // a named sample of the test globals' sample manager in "File"
    kSample,   // a sample handed over through "SampleSourcePtr"
    kSlot,     // the basic sampler: one slot on note 60 with a sample
    kDrums,    // the drum sampler's kit piece
};

// Which MIDI the block hears: before the restart only the restarted block hears its part;
// after it both hear the same, from the batch where the tone starts.
enum class eMidi { kNotes, kPlayPosition };

struct cRestartCase {
    const char* name;
    const char* className;
    std::string args;
    std::vector<std::pair<const char*, float>> values;  // parameters below "Blk_", before prepare
    eMaterial material = eMaterial::kNone;
    const char* output = "out";
    eMidi midi = eMidi::kNotes;
    uint8_t note = 60;
    const char* change = nullptr;  // a model object (full name) changed one batch before the restart
    bool toneAfterSilence = false;  // only a tone that follows silence is compared (see the case)
    bool notesOut = false;          // the notes on "outMidi" and the bands of the last print are compared too
    std::vector<std::pair<const char*, float>> changed;  // parameters below "Blk_" set anew at the restart
};

// The bands of the transient trigger's last print, as the editor reads them.
std::vector<std::string> lastPrintBands() {
    std::vector<std::string> names;
    for (int32_t band = 0; band < 9; ++band) names.push_back("Blk_FingerprintVizLast_" + std::to_string(band));
    return names;
}

std::vector<cRestartCase> restartCases() {
    const std::string delayPlugs = kPlugHead + "delay\tmaxTime\t100\n-\ttime\t12\n";
    const std::string filterPlugs = kPlugHead +
                                    "lp6\tfreq\t3000\nhp6\tfreq\t90\nlp12\tfreq\t5000\n-\tq\t2\nbp12\tfreq\t900\n"
                                    "hp12\tfreq\t70\nnotch12\tfreq\t1200\nlpShelf\tfreq\t300\n-\tdb\t6\n"
                                    "hpShelf\tfreq\t4000\n-\tdb\t-6\nbpPeak\tfreq\t1500\n-\tdb\t9\n";
    const std::string dynamicsPlugs = kPlugHead +
                                      "satLimit\tthreshold\t-12\ndistort\tamount\t60\nmodernSoftComp\tThreshold\t-30\n"
                                      "-\tRatio\t6\n-\tRelease\t300\ntapeSat\tDrive\t0.8\nmagicDistort\tamount\t70\n";
    return {
        {"plug chain: delay", "cPlugChain", delayPlugs, {}},
        {"plug chain: filters", "cPlugChain", filterPlugs, {}},
        {"plug chain: dynamics and saturation", "cPlugChain", dynamicsPlugs, {}},
        {"plug chain: room", "cPlugChain", kPlugHead + "roomVerb\tDecay\t0.6\n", {}},
        {"plug chain: hall", "cPlugChain", kPlugHead + "hallVerb\tDecay\t0.6\n", {}},
        {"plug chain: plate", "cPlugChain", kPlugHead + "plateVerb\tDecay\t0.6\n", {}},
        {"plug chain: ambience", "cPlugChain", kPlugHead + "ambienceVerb\tDecay\t0.6\n", {}},
        {"tremolo with filter and panner", "cTremolo", "",
         {{"Enable", 1.0f}, {"Depth", 0.9f}, {"FilterEnable", 1.0f}, {"PannerDepth", 0.7f}}},
        {"bit colour", "cBitColor", "", {{"Enable", 1.0f}}},
        // Echoes 480 frames apart: they come round within the loud batches, through the filters.
        {"delay with feedback and filters", "cDelay", "",
         {{"Enable", 1.0f}, {"Time", 0.1f}, {"Level", 0.7f}, {"Filter_Hi", 0.8f}, {"Filter_Lo", 0.2f}}},
        {"chorus with filters", "cChorus", "", {{"Enable", 1.0f}, {"FilterHi", 0.8f}, {"FilterLo", 0.2f}}},
        {"phaser", "cPhaser", "", {{"Enable", 1.0f}, {"Feedback", 0.9f}}},
        // A slow sweep. Its oscillators run on through the tail a silent block rings for (longer
        // than kBefore batches), so they keep their phases through a restart.
        {"wobbler", "cWobbler", "", {{"Enable", 1.0f}, {"Depth", 0.5f}, {"Depth2", 0.0f}}},
        // Its oscillators stand still while it hears silence; they start again with the next sound.
        {"flutter", "cFlutter", "", {{"Depth", 0.8f}}},
        {"stereo width", "cStereoWidth", "", {}},
        {"pitch shifter, magnitudes", "cPitchShifter", "", {{"Pitch", 1.5f}}},
        {"pitch shifter, phase vocoder", "cPitchShifter", "", {{"Pitch", 0.75f}, {"Type", 1.0f}}},
        {"limiter", "cLimiter", "", {{"Threshold", 0.2f}}},
        // Switched on, the ringing fades in over 0.25 s from the block's first batch on, which a
        // block prepared afresh hears in silence before it sleeps: a restarted block's fade
        // starts the same way when the tone follows silence.
        {"twelve resonators", "cReso12", "", {{"Enable", 1.0f}, {"HiddenEnable", 1.0f}, {"Level", 0.8f}},
         eMaterial::kNone, "out", eMidi::kNotes, 60, nullptr, true},
        {"resonator network, stereo reverb", "cResoX", "",
         {{"Enable", 1.0f}, {"Level", 0.8f}, {"StereoMode", 1.0f}, {"PreDelay", 0.3f}}},
        {"resonator network, lines only", "cResoX", "", {{"Enable", 1.0f}, {"Level", 0.8f}, {"ReverbMode", 0.0f}}},
        // A block that slept in silence jumps to a new pre-delay when it is pulled again; so
        // does a restarted one.
        {"resonator network, pre-delay changed at the restart", "cResoX", "",
         {{"Enable", 1.0f}, {"Level", 0.8f}, {"PreDelay", 0.3f}}, eMaterial::kNone, "out", eMidi::kNotes, 60, nullptr,
         false, false, {{"PreDelay", 0.7f}}},
        {"single resonator", "cReso1", "", {{"Enable", 1.0f}, {"Level", 0.8f}}},
        {"noise", "cNoise", "", {{"Enable", 1.0f}, {"NoiseLevel", 0.9f}, {"MidiTrigger", 0.0f}}, eMaterial::kNoise},
        {"noise follower", "cNoiseFX", "",
         {{"Enable", 1.0f}, {"NoiseLevel", 0.8f}, {"RandomSeekEnable", 0.0f}, {"FollowAttack", 0.0f}},
         eMaterial::kNoise},
        {"transient shaper", "cTransientShaper", "", {{"Enable", 1.0f}, {"Attack", 0.9f}, {"Decay", 0.2f}}},
        {"transient shaper FX, classic", "cTransientShaperFX", "",
         {{"Enable", 1.0f}, {"Attack", 0.9f}, {"Sustain", 0.2f}}},
        {"transient shaper FX, natural", "cTransientShaperFX", "",
         {{"Enable", 1.0f}, {"Natural", 1.0f}, {"Attack", 0.9f}, {"Sustain", 0.2f}}},
        {"shaper FX automation", "cShaperFXAutomation", "", {}},
        // The shortest delay of the audio and the notes, 32 batches at 48 kHz.
        {"transient trigger", "cTransientTrig", "", {{"Latency", -0.03f}}, eMaterial::kNone, "out", eMidi::kNotes, 60,
         nullptr, false, true},
        {"sample degrader with transient analysis", "cSampleDegrader", "", {{"SampleRate", 0.3f}, {"AttackDepth", 0.7f}}},
        {"audio wave history", "cAudioWaveViz", "", {}},
        {"simple compressor", "cSimpleComp", "", {{"Threshold", 0.7f}, {"Averaging", 0.0f}}},
        {"simple compressor on a high-passed side chain", "cSimpleComp", "sidechain",
         {{"Threshold", 0.7f}, {"HiPassSidechain", 1.0f}}},
        {"simple reverb", "cSimpleReverb", "", {{"RoomSize", 0.8f}, {"PreDelay", 0.05f}}},
        {"selector", "cSelector", "in,2,ch,2", {{"Switch", 1.0f}}},
        {"mono to stereo", "cMonoToStereo", "0.7,0.3", {}},
        {"merge", "cMerge", "1,2", {}},
        {"gain", "cGain", "Blk_Level", {{"Level", 0.7f}}},
        {"peak measure", "cPeakMeasure", "", {}},
        // Triggered in the last batch before the restart: the restarted block would fade in.
        {"click fix", "cClickFix", "", {}, eMaterial::kNone, "out", eMidi::kNotes, 60, "GlobalClickFix"},
        {"audio recorder", "cAudioRecorder", "", {{"Recording", 1.0f}}},
        // It records while sound arrives, silent meanwhile; a restart forgets its batch of the
        // last batch time and keeps the recording.
        {"audio recorder and playback", "cAudioRecorderAndPlayback", "size,1000", {}},
        {"crossover, one-pole low band", "cCrossover", "", {{"Enable", 1.0f}, {"Steepness", 0.3f}}, eMaterial::kNone, "lo"},
        {"crossover, second-order high band", "cCrossover", "", {{"Enable", 1.0f}, {"Steepness", 0.9f}},
         eMaterial::kNone, "hi"},
        {"drum sampler", "cMQSampler", kDrumFile, {}, eMaterial::kDrums, "out", eMidi::kNotes, 36},
        {"simple synth", "cSimpleSynth", "", {}},
        {"granular sampler", "cGranularSampler", "", {{"PlayMode", 2.0f}, {"PlayPos", 0.0f}, {"SourcePosJitter", 0.0f}},
         eMaterial::kSample, "out", eMidi::kPlayPosition},
        {"basic sampler", "cBasicSampler", "", {}, eMaterial::kSlot},
        {"audio player", "cAudioPlayer", "", {{"Play", 1.0f}, {"Loop", 1.0f}}, eMaterial::kPlayer},
        {"looper", "cLooper", "", {}, eMaterial::kSample},
        // The MIDI blocks hold no audio: they have no audio output to compare, and their MIDI
        // state stays through a restart.
        {"MIDI sustain", "cMidiSustain", "", {}},
        {"MIDI chord transform", "cMidiChordTransform", "", {}},
        {"MIDI player", "cMidiPlayer", "", {}},
        {"MIDI recorder", "cMidiRecorder", "", {}},
        {"MIDI tool", "cMidiTool", "", {}},
        {"MIDI cross-modulation", "cMidiXMod", "", {}},
        {"MIDI note count", "cMidiNoteCount", "MasterMapNoteNr,KitPieceSlot\n\n60,KPS_Snare", {}},
        {"MIDI filter map", "cMidiFilterMap", "", {}},
        {"MIDI trigger", "cMidiTrig", "", {}},
        {"MIDI to parameter", "cMidiToParam", "cc,7,Targets,Sources", {}},
    };
}

std::vector<float> noiseFrames(int32_t iFrames, uint32_t iSeed) {
    std::mt19937 generator(iSeed);
    std::uniform_real_distribution<float> uniform(-0.7f, 0.7f);
    std::vector<float> frames(static_cast<size_t>(iFrames));
    for (float& v : frames) v = uniform(generator);
    return frames;
}

// The MIDI of a run at run batch indices: the restarted block's notes held across the
// restart, then the notes both blocks hear (the first of them released later).
std::vector<cTimedMidi> midiOf(const cRestartCase& iCase, bool iLoud, int32_t iQuiet) {
    std::vector<cTimedMidi> events;
    const uint8_t n = iCase.note;
    if (iCase.midi == eMidi::kPlayPosition) {
        // "PlayPos" by controller 1: grains sound before the restart and are parked at 0 just
        // before it; after it both blocks move to the same place.
        if (iLoud) events = {{1, 0, 0xB0, 1, 64}, {kBefore - 1, 0, 0xB0, 1, 0}};
        events.push_back({kBefore + iQuiet, 0, 0xB0, 1, 40});
        return events;
    }
    if (iLoud) events = {{1, 0, 0x90, n, 110}, {kBefore - 4, 7, 0x90, static_cast<uint8_t>(n + 4), 90}};
    events.push_back({kBefore + iQuiet, 5, 0x90, n, 100});
    events.push_back({kBefore + 10, 30, 0x90, static_cast<uint8_t>(n + 7), 80});
    events.push_back({kBefore + 30, 0, 0x80, n, 0});
    return events;
}

class BlockRestart : public ::testing::Test {
protected:
    void SetUp() override {
        fDir = std::filesystem::temp_directory_path() /
               ("marzel-block-restart-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(fDir);
        fManager = std::make_shared<cTestManager>();
        fGlobals = std::make_shared<cTestGlobals>(fManager);
        const std::vector<std::vector<float>> noise = {noiseFrames(2 * 48000, 3), noiseFrames(2 * 48000, 4)};
        fManager->fSamples["Noise0"] = makeTestSample("Noise0", fDir / "Noise0.wav", noise, 48000);
        fGlobals->addNoiseType(0, fManager->fSamples["Noise0"].get());
        fManager->fSamples["Player"] = makeTestSample("Player", fDir / "Player.wav", noise, 44100);
        auto [mix, close] = fDrums->addStack(5, 36);
        for (MarzelTest::cSamplerTestSupplier* s : {mix, close}) {
            s->fLeft = noiseFrames(48000, 5);
            s->fRight = noiseFrames(48000, 6);
        }
    }
    void TearDown() override {
        std::filesystem::remove_all(fDir);
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }

    // The block of iCase, prepared at 48 kHz, hearing loud noise and its notes (iLoud) or
    // silence for kBefore batches; restarted after them when iRestart; then kAfter batches
    // of the input both hear (iQuiet silent batches, then a tone), whose output is returned.
    // With iCase.notesOut, oBands gets the last print's bands after the run. iRestartFirst
    // restarts the block before its first prepare too, as a host's reset before its prepare.
    cRunResult play(const cRestartCase& iCase, bool iLoud, bool iRestart, int32_t iQuiet,
                    std::vector<float>* oBands = nullptr, bool iRestartFirst = false) {
        cBlockRig::cOptions options;
        options.sourcesDriveFirst = true;
        if (iCase.material == eMaterial::kNoise || iCase.material == eMaterial::kPlayer) options.globals = fGlobals;
        if (iCase.material == eMaterial::kDrums) options.globals = fDrums;
        cBlockRig rig(options);
        if (iCase.material == eMaterial::kSlot) {
            rig.set("Blk_NumSlots", 1.0f);
            rig.set("Blk_NumVoices", 4.0f);
        }
        if (iCase.material == eMaterial::kDrums) rig.set("SampleRate", kRate);
        const Block::pBlock block = rig.create(iCase.className, iCase.args, "Blk_", iCase.output);
        for (const auto& [name, value] : iCase.values) {
            const std::string full = std::string("Blk_") + name;
            EXPECT_TRUE(rig.exists(full)) << full;
            rig.set(full, value);
        }
        if (iCase.material == eMaterial::kSlot) {
            rig.set("Blk_Slot1_NoteNumber", 60.0f);
            rig.set("Blk_Slot1_SampleRate", kRate);
        }
        const Block::pPortManager ports = block->getPortManager();
        for (int32_t id : ports->getPortIds()) {
            if (id >= Block::kFirstOutputPortId) continue;
            const std::string port = ports->getPortName(id, false);
            const int32_t channels = ports->getPortChannels(id);
            if (channels == 0) {
                rig.feedMidi(port, midiOf(iCase, iLoud, iQuiet));
                continue;
            }
            cSignal input = iLoud ? cSignal::noise(channels, 0.9f, kBefore, 7 + static_cast<uint32_t>(id))
                                  : cSignal::silence(channels, kBefore);
            if (iQuiet > 0) input.then(cSignal::silence(channels, iQuiet));
            input.then(cSignal::sine(channels, 220.0f + 110.0f * static_cast<float>(id), 0.5f, kRate, kAfter - iQuiet));
            rig.feed(port, input);
        }
        if (ports->getPortId("outMidi") >= 0) rig.consumeMidi();
        if (iRestartFirst)
            rig.onAudioThread([&] {
                cFailOnAllocation guard;
                Block::restartWithPorts(*block);
            });
        // Prepared twice, as hosts do: a coefficient that glides from the rate of an earlier
        // prepare (the first-order plugs') has arrived, in both blocks.
        rig.prepare(kRate);
        rig.prepare(kRate);
        handMaterial(iCase, rig);

        if (iCase.change != nullptr) {
            rig.run(kBefore - 1);
            rig.set(iCase.change, 1.0f);
            rig.run(1);
        } else {
            rig.run(kBefore);
        }
        for (const auto& [name, value] : iCase.changed) rig.set(std::string("Blk_") + name, value);
        if (iRestart)
            rig.onAudioThread([&] {
                cFailOnAllocation guard;
                Block::restartWithPorts(*block);
            });
        cRunResult after = rig.run(kAfter);
        if (oBands != nullptr)
            for (const std::string& name : lastPrintBands()) oBands->push_back(rig.get(name));
        EXPECT_EQ(after.allocations, 0);
        EXPECT_TRUE(after.allFinite());
        return after;
    }

    void handMaterial(const cRestartCase& iCase, cBlockRig& ioRig) {
        const std::vector<std::vector<float>> sample = {noiseFrames(96000, 8), noiseFrames(96000, 9)};
        switch (iCase.material) {
        case eMaterial::kSample: fSamples.publishTo(ioRig, sample); break;
        case eMaterial::kSlot: fSamples.publishTo(ioRig, sample, "Blk_Slot1_"); break;
        case eMaterial::kPlayer: ioRig.fStore->setString(ioRig.id("Blk_File"), "Player", -1); break;
        case eMaterial::kDrums:
            // The kit piece is switched in by an idle tick, after the selection's notice.
            ioRig.set("Blk_Kick_KPSelection", 5.0f);
            ioRig.fStore->flushNotificationQueue(ioRig.fBlockParamHandle);
            ioRig.set("IdleTimerTick", 1.0f);
            break;
        default: break;
        }
    }

    std::filesystem::path fDir;
    std::shared_ptr<cTestManager> fManager;
    std::shared_ptr<cTestGlobals> fGlobals;
    std::shared_ptr<MarzelTest::cSlotTestStore> fDrums = std::make_shared<MarzelTest::cSlotTestStore>();
    cSampleHandOver fSamples;
    MarzelTest::cTraceCapture fQuiet{false};
};

// The notes of a run as (batch, offset, status, note, velocity).
std::vector<std::vector<int32_t>> notesOf(const cRunResult& iRun) {
    std::vector<std::vector<int32_t>> notes;
    for (const cTimedMidi& e : iRun.midi) notes.push_back({e.batch, e.offset, e.status, e.data1, e.data2});
    return notes;
}

// The largest difference between two runs, and where it is.
struct cDifference {
    float largest = 0.0f;
    int32_t channel = -1, frame = -1;
};

cDifference differenceOf(const cRunResult& iA, const cRunResult& iB) {
    cDifference d;
    for (size_t c = 0; c < iA.out.size() && c < iB.out.size(); ++c)
        for (size_t i = 0; i < iA.out[c].size() && i < iB.out[c].size(); ++i) {
            const float e = std::fabs(iA.out[c][i] - iB.out[c][i]);
            if (!(e <= d.largest)) {
                d = {e, static_cast<int32_t>(c), static_cast<int32_t>(i)};
                if (std::isnan(e)) return d;
            }
        }
    return d;
}

TEST_F(BlockRestart, ARestartedBlockPlaysWhatABlockThatHeardOnlySilencePlays) {
    for (const cRestartCase& c : restartCases())
        for (int32_t quiet : {0, 3}) {  // a tone at once; a tone after silence, in which tails would ring
            if (c.toneAfterSilence && quiet == 0) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(quiet) + " silent batches after the restart");
            std::vector<float> restartedBands, silentBands;
            const cRunResult restarted = play(c, true, true, quiet, c.notesOut ? &restartedBands : nullptr);
            const cRunResult silent = play(c, false, false, quiet, c.notesOut ? &silentBands : nullptr);
            ASSERT_EQ(restarted.out.size(), silent.out.size());
            const float peak = silent.peak();
            const cDifference d = differenceOf(restarted, silent);
            EXPECT_LE(d.largest, 1e-6f * peak) << "peak " << peak << ", channel " << d.channel << ", frame "
                                               << d.frame << " (" << d.frame / Block::kBatchFrames
                                               << " batches after the restart)";
            if (c.notesOut) {
                EXPECT_EQ(notesOf(restarted), notesOf(silent));
                ASSERT_EQ(restartedBands.size(), silentBands.size());
                for (size_t band = 0; band < silentBands.size(); ++band)
                    EXPECT_NEAR(restartedBands[band], silentBands[band], 1e-6f) << "band " << band;
            }
        }
}

// Without a restart the loud block still plays what it heard: the table's cases hold audio
// where the comparison above can tell (a guard against a case that proves nothing).
TEST_F(BlockRestart, WithoutARestartTheCasesThatHoldAudioPlayItOn) {
    const std::set<std::string> kHoldNothing = {
        "cStereoWidth", "cLimiter",      "cShaperFXAutomation", "cAudioWaveViz", "cSelector", "cMonoToStereo",
        "cMerge",       "cPeakMeasure",  "cAudioRecorder",      "cAudioRecorderAndPlayback", "cAudioPlayer",
        "cLooper",      "cFlutter",      "cGain"};
    for (const cRestartCase& c : restartCases()) {
        if (kHoldNothing.count(c.className) != 0 || std::string(c.className).rfind("cMidi", 0) == 0) continue;
        SCOPED_TRACE(c.name);
        const int32_t quiet = c.toneAfterSilence ? 3 : 0;
        std::vector<float> loudBands, silentBands;
        const cRunResult loud = play(c, true, false, quiet, c.notesOut ? &loudBands : nullptr);
        const cRunResult silent = play(c, false, false, quiet, c.notesOut ? &silentBands : nullptr);
        EXPECT_GT(differenceOf(loud, silent).largest, 1e-3f);
        if (c.notesOut) {
            EXPECT_NE(notesOf(loud), notesOf(silent));
            EXPECT_FALSE(notesOf(silent).empty());  // the tone is heard as a hit
            EXPECT_NE(loudBands, silentBands);
            EXPECT_NE(silentBands, std::vector<float>(silentBands.size(), 0.0f));  // its print finished
        }
    }
}

// A host may reset before its first prepare: a restart of a block never prepared changes
// nothing of what it plays once prepared.
TEST_F(BlockRestart, ARestartBeforeThePrepareIsHarmless) {
    for (const cRestartCase& c : restartCases()) {
        SCOPED_TRACE(c.name);
        const cDifference d = differenceOf(play(c, false, false, 0, nullptr, true), play(c, false, false, 0));
        EXPECT_EQ(d.largest, 0.0f) << "channel " << d.channel << ", frame " << d.frame;
    }
}

TEST(BlockRestartTable, NamesEveryClassOfTheFactory) {
    std::set<std::string> named;
    for (const cRestartCase& c : restartCases()) named.insert(c.className);
    for (const std::string& name : Block::getBlockClassVocabulary()) {
        // The container holds nothing of its own and restarts what it holds
        // (Container.ARestartReachesEveryBlockAndPortBelowIt); the Lua MIDI processor is
        // registered by the engine, needs its Lua bridge and holds no audio.
        if (name == "cContainer" || name == "cLuaMidiProcessor") continue;
        EXPECT_EQ(named.count(name), 1u) << name;
    }
}

} // namespace

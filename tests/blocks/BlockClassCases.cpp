#include "BlockClassCases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace BlockTest {

const std::string kPlugHead = "plug\tparam\tvalue\n";

namespace {

// The drum sampler's file: port "out" carries the close microphones of one kit piece on note 36.
const std::string kDrumFile =
    "OutPortName\nout\t2\tL\tR\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n"
    "Kick\tkicks\tL\tL\tR\n---\n"
    "36\tKick\t036\n";

} // namespace

std::vector<cBlockClassCase> blockClassCases() {
    // A row linked to "Moved" is what the tail test moves in the ring; until then it stands
    // at the row's min.
    const std::string delayPlugs = kPlugHead + "delay\tmaxTime\t100\n-\ttime\tMoved\t12\t40\n";
    const std::string filterPlugs = kPlugHead +
                                    "lp6\tfreq\t3000\nhp6\tfreq\t90\nlp12\tfreq\t5000\n-\tq\t2\nbp12\tfreq\t900\n"
                                    "hp12\tfreq\t70\nnotch12\tfreq\t1200\nlpShelf\tfreq\t300\n-\tdb\t6\n"
                                    "hpShelf\tfreq\t4000\n-\tdb\t-6\nbpPeak\tfreq\tMoved\t1500\t500\n-\tdb\t9\n";
    const std::string dynamicsPlugs = kPlugHead +
                                      "satLimit\tthreshold\t-12\ndistort\tamount\t60\nmodernSoftComp\tThreshold\t-30\n"
                                      "-\tRatio\t6\n-\tRelease\tMoved\t300\t3000\ntapeSat\tDrive\t0.8\nmagicDistort\tamount\t70\n";
    return {
        {"plug chain: delay", "cPlugChain", delayPlugs, {}},
        {"plug chain: filters", "cPlugChain", filterPlugs, {}},
        {"plug chain: dynamics and saturation", "cPlugChain", dynamicsPlugs, {}},
        {"plug chain: room", "cPlugChain", kPlugHead + "roomVerb\tDecay\tMoved\t0.6\t0.95\n", {}},
        {"plug chain: hall", "cPlugChain", kPlugHead + "hallVerb\tDecay\tMoved\t0.6\t0.95\n", {}},
        {"plug chain: plate", "cPlugChain", kPlugHead + "plateVerb\tDecay\tMoved\t0.6\t0.95\n", {}},
        {"plug chain: ambience", "cPlugChain", kPlugHead + "ambienceVerb\tDecay\tMoved\t0.6\t0.95\n", {}},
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

std::vector<float> noiseFrames(int32_t iFrames, uint32_t iSeed) {
    std::mt19937 generator(iSeed);
    std::uniform_real_distribution<float> uniform(-0.7f, 0.7f);
    std::vector<float> frames(static_cast<size_t>(iFrames));
    for (float& v : frames) v = uniform(generator);
    return frames;
}

cClassCaseBench::cClassCaseBench() {
    fManager = std::make_shared<cTestManager>();
    fGlobals = std::make_shared<cTestGlobals>(fManager);
    const std::vector<std::vector<float>> noise = {noiseFrames(2 * 48000, 3), noiseFrames(2 * 48000, 4)};
    fManager->fSamples["Noise0"] = makeTestSample("Noise0", fDir.path() / "Noise0.wav", noise, 48000);
    fGlobals->addNoiseType(0, fManager->fSamples["Noise0"].get());
    fManager->fSamples["Player"] = makeTestSample("Player", fDir.path() / "Player.wav", noise, 44100);
    auto [mix, close] = fDrums->addStack(5, 36);
    for (MarzelTest::cSamplerTestSupplier* s : {mix, close}) {
        s->fLeft = noiseFrames(48000, 5);
        s->fRight = noiseFrames(48000, 6);
    }
}

cBlockRig::cOptions cClassCaseBench::rigOptions(const cBlockClassCase& iCase) const {
    cBlockRig::cOptions options;
    options.sourcesDriveFirst = true;
    if (iCase.material == eMaterial::kNoise || iCase.material == eMaterial::kPlayer) options.globals = fGlobals;
    if (iCase.material == eMaterial::kDrums) options.globals = fDrums;
    return options;
}

Block::pBlock cClassCaseBench::create(const cBlockClassCase& iCase, cBlockRig& ioRig, float iRate) const {
    if (iCase.material == eMaterial::kSlot) {
        ioRig.set("Blk_NumSlots", 1.0f);
        ioRig.set("Blk_NumVoices", 4.0f);
    }
    if (iCase.material == eMaterial::kDrums) ioRig.set("SampleRate", iRate);
    Block::pBlock block = ioRig.create(iCase.className, iCase.args, "Blk_", iCase.output);
    for (const auto& [name, value] : iCase.values) {
        const std::string full = std::string("Blk_") + name;
        EXPECT_TRUE(ioRig.exists(full)) << full;
        ioRig.set(full, value);
    }
    if (iCase.material == eMaterial::kSlot) {
        ioRig.set("Blk_Slot1_NoteNumber", 60.0f);
        ioRig.set("Blk_Slot1_SampleRate", iRate);
    }
    return block;
}

void cClassCaseBench::handMaterial(const cBlockClassCase& iCase, cBlockRig& ioRig) {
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

} // namespace BlockTest

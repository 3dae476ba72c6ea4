// A tail rings out: a block that heard loud sound and then digital silence (silent batches,
// gain 0, whose samples nobody reads) plays what the same block plays when the sound ends
// into a bed of +-1e-7 (-140 dBFS, which the engine does not take for silence), within 1e-5
// of the output's peak beyond what the block makes of two such beds alone, until its tail has
// died away; then it sleeps, answering silence (gain 0), and stays silent.
// While it rings a block follows its parameters as with sound: a parameter moved in the ring
// gives what moving it over the bed gives. Every block class of the table that hears audio,
// and every plug of the plug chain alone.
#include "AEPlug.h"
#include "BlockClassCases.h"
#include "BlockLimits.h"
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace BlockTest;

constexpr float kRate = 48000.0f;
constexpr int32_t kSound = 24;          // batches of loud noise
constexpr float kBed = 1e-7f;           // the bed's largest value
constexpr int32_t kStretch = 750;       // batches run and compared at a time: a second, longer than any echo
constexpr int32_t kLongest = 60 * 750;  // a minute: no tail of the cases rings longer
constexpr float kTolerance = 1e-5f;     // of the output's peak
constexpr float kDied = 1e-8f;          // of the output's peak: a tail this low can no longer differ by the tolerance
constexpr float kLazyGain = 0.5f;       // of the sound and the beds

// A parameter (below "Blk_") moved in the ring to a value, some batches after the sound's end.
struct cMove {
    const char* param;
    float to;
    int32_t after = 1;
};

// What each case that rings moves in its ring, one move to a run: what shapes its tail, each
// to its lowest and its highest value where the two differ from where it stands. Where the
// highest rings for good (a feedback, a decay or a room of 1), it goes as high as a ring that
// ends within the comparison.
const std::map<std::string, std::vector<cMove>> kMovedInTheRing = {
    {"tremolo with filter and panner", {{"FilterCutoff", 0.0f}, {"FilterCutoff", 1.0f}}},
    {"bit colour", {{"Feedback", 0.0f}, {"Feedback", 0.95f}}},
    // From Level 0.999 on the echoes never stop: 0.998 is the highest level whose ring ends, in
    // seconds through the filters; without them a level of 0.9 rings for as long as is waited for.
    {"delay with feedback and filters",
     {{"Level", 0.0f}, {"Level", 0.998f}, {"Time", 0.0f}, {"Time", 1.0f}, {"Swing", 0.0f}, {"Swing", 1.0f},
      {"Filter_Hi", 0.0f}, {"Filter_Hi", 1.0f}, {"Filter_Lo", 0.0f}, {"Filter_Lo", 1.0f}}},
    {"delay with feedback", {{"Level", 0.0f}, {"Level", 0.9f}, {"Time", 0.0f}, {"Swing", 1.0f}}},
    // Rings A and C hold the sound unheard until the level rises.
    {"delay without feedback", {{"Level", 0.7f}, {"Time", 0.0f}, {"Swing", 0.0f}}},
    {"delay without feedback, short", {{"Level", 0.9f}, {"Time", 1.0f}, {"Swing", 1.0f}}},
    // It stands at its longest time and swing; without filters a higher level rings for longer
    // than is waited for (the rows above move it up).
    {"delay, echoes seconds apart", {{"Level", 0.0f}, {"Time", 0.0f}, {"Swing", 0.0f}}},
    // Its filters shape the input of its line: in the ring only the low-cut's memory is heard.
    {"chorus with filters", {{"Depth", 0.0f}, {"Depth", 1.0f}, {"FilterLo", 1.0f}}},
    {"phaser", {{"Feedback", 0.0f}, {"Feedback", 1.0f}}},
    // Its line rings for one batch: moved at once.
    {"wobbler", {{"Depth", 0.0f, 0}, {"Depth", 1.0f, 0}}},
    {"pitch shifter, magnitudes", {{"Pitch", 0.0f}, {"Pitch", 2.0f}}},
    {"pitch shifter, phase vocoder", {{"Pitch", 0.0f}, {"Pitch", 2.0f}}},
    // Its ringing fades in over 0.25 s, and so is faint after the short sound: a longer decay
    // is not heard in it beyond the tolerance.
    {"twelve resonators", {{"Level", 0.0f}, {"Level", 1.0f}, {"Decay", 0.0f}, {"Dampen", 0.0f}, {"Dampen", 1.0f}}},
    // Dampen stands at its lowest.
    {"resonator network, stereo reverb", {{"Decay", 0.0f}, {"Decay", 0.95f}, {"Dampen", 1.0f}}},
    {"resonator network, lines only", {{"Decay", 0.0f}, {"Decay", 0.95f}}},
    {"resonator network, pre-delay changed at the restart", {{"Dampen", 1.0f}}},
    {"single resonator", {{"Decay", 0.0f}, {"Decay", 0.95f}, {"Dampen", 0.0f}, {"Dampen", 1.0f}}},
    // The level follows its 30 ms ramp in the ring as in sound. A longer decay than the
    // case's 7 s (2000 s at 1) rings for longer than is waited for.
    {"noise", {{"NoiseLevel", 0.0f}, {"NoiseLevel", 1.0f}, {"DecayTime", 0.0f}}},
    {"noise follower", {{"NoiseLevel", 0.0f}, {"NoiseLevel", 1.0f}, {"Tone", 0.0f}, {"Tone", 1.0f}}},
    // Its line holds 192 frames, the most it can: a longer latency is cut to that.
    // The laws' followers shape what the line plays: a move up of Attack is not heard in the
    // classic one's ring, nor one of Sustain in the natural one's.
    {"transient shaper FX, classic", {{"Nat_Latency", 0.0f}, {"Attack", 0.0f}, {"Sustain", 0.0f}}},
    {"transient shaper FX, natural", {{"Nat_Latency", 0.0f}, {"Attack", 0.0f}, {"Attack", 1.0f}}},
    // Its line rings for one frame: moved at once.
    {"transient shaper FX without latency", {{"Attack", 0.0f, 0}}},
    {"transient trigger", {{"Latency", -0.06f}, {"Latency", -1.0f}}},
    // Its held value plays for one batch: the hold switched off at once, and moved at once to a
    // hold of one frame, which plays nothing held from before it in any batch.
    {"sample degrader with transient analysis", {{"SampleRateEnable", 0.0f, 0}, {"SampleRate", 1.0f, 0}}},
    {"simple reverb", {{"RoomSize", 0.0f}, {"RoomSize", 0.95f}, {"Dampening", 0.0f}, {"Dampening", 1.0f}}},
    {"crossover, one-pole low band", {{"Freq", 0.0f}, {"Freq", 1.0f}}},
    {"crossover, second-order high band", {{"Freq", 0.0f}, {"Freq", 1.0f}}},
};

// Cases of the tail alone, beside the class table's: settings whose ring another setting of
// the same class does not show.
std::vector<cBlockClassCase> ringCases() {
    return {
        // Echoes 480 frames apart, as in the class table's, without its filters.
        {"delay with feedback", "cDelay", "", {{"Enable", 1.0f}, {"Time", 0.1f}, {"Level", 0.7f}}},
        // One echo, 185 ms after the sound (the default time), all of it in the ring.
        {"delay without feedback", "cDelay", "", {{"Enable", 1.0f}, {"Level", 0.0f}}},
        // One echo, 10 ms after the sound: its last 10 ms in the ring.
        {"delay without feedback, short", "cDelay", "", {{"Enable", 1.0f}, {"Time", 0.1f}, {"Level", 0.0f}}},
        // Echoes 1.5, 2, 3.5 and 4 s after the sound, each quieter by 20 to 60 dB: a whole
        // stretch between the second and the third is quiet while the lines still hold them.
        {"delay, echoes seconds apart", "cDelay", "",
         {{"Enable", 1.0f}, {"Time", 1.0f}, {"Swing", 1.0f}, {"Level", 0.01f}}},
        // Its line holds one frame.
        {"transient shaper FX without latency", "cTransientShaperFX", "",
         {{"Enable", 1.0f}, {"Attack", 0.9f}, {"Sustain", 0.2f}, {"Nat_Latency", 0.0f}}},
    };
}

struct cAudioInput {
    std::string port;
    int32_t channels;
    uint32_t seed;
};

// The classes that hear no audio, whose output cannot depend on an input turning silent:
// the sources and samplers play notes and recordings (a voice rings out after its note,
// whatever an input does), the MIDI blocks carry no audio.
const std::set<std::string> kHearNoAudio = {
    "cMQSampler", "cSimpleSynth", "cGranularSampler", "cBasicSampler", "cAudioPlayer", "cLooper",
    "cMidiSustain", "cMidiChordTransform", "cMidiPlayer", "cMidiRecorder", "cMidiTool", "cMidiXMod",
    "cMidiNoteCount", "cMidiFilterMap", "cMidiTrig", "cMidiToParam"};

// The cases whose block never answers silence, whatever it heard: it answers every batch at gain
// 1 (the simple reverb runs a silent batch through its loops as zeros).
const std::set<std::string> kAwakeForGood = {"simple reverb"};

// Every plug alone in a chain, set where it has one to give it a long tail; a plug that
// rings links what shapes its tail to model parameters ("Moved" and others) whose values place
// it within the row's range (a log row: min x (max / min)^value), and moves each to both ends.
struct cPlugCase {
    const char* name;
    const char* rows;
    std::vector<std::pair<const char*, float>> values;  // where the linked parameters stand
    std::vector<cMove> moves;
};

// Frequencies on 20 Hz .. 20 kHz (30 Hz at 0.0587, 200 Hz at 0.3333, 300 Hz at 0.392, 400 Hz
// at 0.4337, 1 kHz at 0.5663) and q on 0.1 .. 100 (4 at 0.534, 8 at 0.634): a q beyond 100
// rings for longer than is waited for.
const std::vector<cMove> kBothEnds = {{"Moved", 0.0f}, {"Moved", 1.0f}};
const std::vector<cMove> kBothEndsAndQ = {{"Moved", 0.0f}, {"Moved", 1.0f}, {"Q", 0.0f}, {"Q", 1.0f}};

const std::vector<cPlugCase>& plugTable() {
    static const std::vector<cPlugCase> kPlugs = {
        {"gain", "gain\tdb\t-6\n", {}, {}},
        {"tqgain", "tqgain\tx\t0.5\n", {}, {}},
        {"delay", "delay\tmaxTime\t200\n-\ttime\tMoved\t0\t200\n", {{"Moved", 0.75f}}, kBothEnds},
        {"panWidth", "panWidth\tpan\t0.3\n-\twidth\t0.5\n", {}, {}},
        {"lp6", "lp6\tfreq\tMoved\t20\t20000\tlog\n", {{"Moved", 0.0587f}}, kBothEnds},
        {"hp6", "hp6\tfreq\tMoved\t20\t20000\tlog\n", {{"Moved", 0.0587f}}, kBothEnds},
        {"lp12", "lp12\tfreq\tMoved\t20\t20000\tlog\n-\tq\tQ\t0.1\t100\tlog\n", {{"Moved", 0.4337f}, {"Q", 0.534f}},
         kBothEndsAndQ},
        {"bp12", "bp12\tfreq\tMoved\t20\t20000\tlog\n-\tq\tQ\t0.1\t100\tlog\n", {{"Moved", 0.5663f}, {"Q", 0.634f}},
         kBothEndsAndQ},
        {"hp12", "hp12\tfreq\tMoved\t20\t20000\tlog\n-\tq\tQ\t0.1\t100\tlog\n", {{"Moved", 0.392f}, {"Q", 0.534f}},
         kBothEndsAndQ},
        {"notch12", "notch12\tfreq\tMoved\t20\t20000\tlog\n-\tq\tQ\t0.1\t100\tlog\n",
         {{"Moved", 0.5663f}, {"Q", 0.634f}}, kBothEndsAndQ},
        {"lpShelf", "lpShelf\tfreq\tMoved\t20\t20000\tlog\n-\tdb\t12\n", {{"Moved", 0.392f}}, kBothEnds},
        {"hpShelf", "hpShelf\tfreq\tMoved\t20\t20000\tlog\n-\tdb\t-12\n", {{"Moved", 0.392f}}, kBothEnds},
        {"bpPeak", "bpPeak\tfreq\tMoved\t20\t20000\tlog\n-\tq\tQ\t0.1\t100\tlog\n-\tdb\t18\n",
         {{"Moved", 0.5663f}, {"Q", 0.634f}}, kBothEndsAndQ},
        {"satLimit", "satLimit\tthreshold\t-12\n", {}, {}},
        {"distort", "distort\tamount\t60\n-\tdistLP\tMoved\t20\t20000\tlog\n-\tlowFreq\t60\n-\thighFreq\t300\n",
         {{"Moved", 0.3333f}}, kBothEnds},
        {"modernSoftComp", "modernSoftComp\tThreshold\t-30\n-\tRatio\t6\n-\tRelease\t2000\n", {}, {}},
        // Drive scales the input before everything the plug holds: in the ring it drives
        // nothing but the bed.
        {"tapeSat", "tapeSat\tDrive\t0.5\n-\tLowWarmth\tMoved\n-\tLowFreq\tLow\n-\tHighFreq\tHigh\n-\tHighComp\t1\n",
         {{"Moved", 0.5f}, {"Low", 0.5f}, {"High", 0.5f}},
         {{"Moved", 0.0f}, {"Moved", 1.0f}, {"Low", 0.0f}, {"Low", 1.0f}, {"High", 0.0f}, {"High", 1.0f}}},
        {"roomVerb", "roomVerb\tDecay\tMoved\n-\tDamp\tDamp\n", {{"Moved", 0.8f}, {"Damp", 0.5f}},
         {{"Moved", 0.0f}, {"Moved", 1.0f}, {"Damp", 0.0f}, {"Damp", 1.0f}}},
        {"hallVerb", "hallVerb\tDecay\tMoved\n-\tDamp\tDamp\n", {{"Moved", 0.8f}, {"Damp", 0.5f}},
         {{"Moved", 0.0f}, {"Moved", 1.0f}, {"Damp", 0.0f}, {"Damp", 1.0f}}},
        {"plateVerb", "plateVerb\tDecay\tMoved\n-\tDamp\tDamp\n", {{"Moved", 0.8f}, {"Damp", 0.5f}},
         {{"Moved", 0.0f}, {"Moved", 1.0f}, {"Damp", 0.0f}, {"Damp", 1.0f}}},
        {"ambienceVerb", "ambienceVerb\tDecay\tMoved\n-\tDamp\tDamp\n", {{"Moved", 0.8f}, {"Damp", 0.5f}},
         {{"Moved", 0.0f}, {"Moved", 1.0f}, {"Damp", 0.0f}, {"Damp", 1.0f}}},
        {"magicDistort",
         "magicDistort\tamount\t70\n-\tdistLP\tMoved\t20\t20000\tlog\n-\tlowFreq\t60\n-\thighFreq\t300\n",
         {{"Moved", 0.3333f}}, kBothEnds},
    };
    return kPlugs;
}

std::vector<cBlockClassCase> plugCases() {
    std::vector<cBlockClassCase> cases;
    for (const cPlugCase& plug : plugTable())
        cases.push_back({plug.name, "cPlugChain", kPlugHead + plug.rows, plug.values});
    return cases;
}

// A plug chain that the table does not name moves the plug parameter that a row links to
// "Moved": from the row's min, where it stands, to its max.
const cMove kChainMove = {"Moved", 1.0f};

std::vector<cMove> movesOf(const cBlockClassCase& iCase) {
    const auto found = kMovedInTheRing.find(iCase.name);
    if (found != kMovedInTheRing.end()) return found->second;
    for (const cPlugCase& plug : plugTable())
        if (iCase.name == std::string(plug.name) && iCase.className == std::string("cPlugChain")) return plug.moves;
    if (std::string(iCase.className) == "cPlugChain" && iCase.args.find("\tMoved\t") != std::string::npos)
        return {kChainMove};
    return {};
}

class BlockTail : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }

    // The block of iCase prepared at 48 kHz, its audio inputs fed loud noise for kSound
    // batches; returns its audio inputs (none: it hears no audio).
    std::vector<cAudioInput> build(const cBlockClassCase& iCase, cBlockRig& ioRig) {
        const Block::pBlock block = fBench.create(iCase, ioRig, kRate);
        const Block::pPortManager ports = block->getPortManager();
        std::vector<cAudioInput> inputs;
        for (int32_t id : ports->getPortIds()) {
            if (id >= Block::kFirstOutputPortId) continue;
            const std::string port = ports->getPortName(id, false);
            const int32_t channels = ports->getPortChannels(id);
            if (channels == 0) {
                ioRig.feedMidi(port, {});
                continue;
            }
            inputs.push_back({port, channels, static_cast<uint32_t>(7 + id)});
            // Loud noise behind a lazy gain, as after a gain block (the beds pass it too): what
            // a block keeps of it must ring at the level it sounded. Past its end a source
            // answers silence.
            cSignal input = cSignal::noise(channels, 0.9f / kLazyGain, kSound, inputs.back().seed);
            input.gains.assign(kSound, kLazyGain);
            ioRig.feed(port, input);
        }
        if (ports->getPortId("outMidi") >= 0) ioRig.consumeMidi();
        ioRig.prepare(kRate);
        fBench.handMaterial(iCase, ioRig);
        return inputs;
    }

    // Bed iBed (0 or 1) for the stretch that starts at batch iFrom, on every audio input.
    static void bed(cBlockRig& ioRig, const std::vector<cAudioInput>& iInputs, uint32_t iBed, int32_t iFrom) {
        for (const cAudioInput& input : iInputs) {
            const uint32_t seed = (input.seed * 2u + iBed) * 7919u + static_cast<uint32_t>(iFrom);
            cSignal bed = cSignal::noise(input.channels, kBed / kLazyGain, kStretch, seed);
            bed.gains.assign(kStretch, kLazyGain);
            ioRig.refeed(input.port, bed);
        }
    }

    // Runs iCase into digital silence and into a bed, and two blocks that hear beds alone from
    // the start, iMove (if any) set in the four alike, and checks the silent run against the
    // bedded one until the tail has died away; a move must be heard beyond that check's
    // tolerance. Returns whether the silent block sounded after the sound's end.
    bool ringOut(const cBlockClassCase& iCase, const cMove* iMove) {
        cBlockRig silent(fBench.rigOptions(iCase)), bedded(fBench.rigOptions(iCase)), unmoved(fBench.rigOptions(iCase)),
            bedOnly(fBench.rigOptions(iCase)), otherBedOnly(fBench.rigOptions(iCase));
        cBlockRig* const moved[] = {&silent, &bedded, &bedOnly, &otherBedOnly};
        const std::vector<cAudioInput> inputs = build(iCase, silent);
        build(iCase, bedded);
        if (iMove) build(iCase, unmoved);
        build(iCase, bedOnly);
        build(iCase, otherBedOnly);
        bed(bedOnly, inputs, 0, 0);
        bed(otherBedOnly, inputs, 1, 0);
        EXPECT_EQ(inputs.empty(), kHearNoAudio.count(iCase.className) == 1) << iCase.className;
        if (inputs.empty()) return false;
        const std::string param = iMove ? std::string("Blk_") + iMove->param : std::string();
        EXPECT_TRUE(!iMove || silent.exists(param)) << param;
        const int32_t movedAt = iMove ? kSound + iMove->after : -1;

        // Stretch by stretch, until the tail has died away in the silent block; the stretch
        // that the move falls in is cut there.
        float peak = 0.0f, bedsApart = 0.0f, moveHeard = 0.0f;
        cDifference worst;
        int32_t worstBatch = 0, ran = 0, batches = kSound;
        bool died = false, rang = false;
        for (; !died && ran < kSound + kLongest; ran += batches) {
            batches = ran == 0 ? kSound : (ran < movedAt ? movedAt - ran : kStretch);
            if (ran == movedAt)
                for (cBlockRig* rig : moved) rig->set(param, iMove->to);
            if (ran > 0) {
                bed(bedded, inputs, 0, ran);
                bed(bedOnly, inputs, 0, ran);
                bed(otherBedOnly, inputs, 1, ran);
                if (iMove) bed(unmoved, inputs, 0, ran);
            }
            const cRunResult a = silent.run(batches), e = bedded.run(batches);
            EXPECT_EQ(a.allocations, 0);
            peak = std::max(peak, e.peak());
            bedsApart = std::max(bedsApart, differenceOf(bedOnly.run(batches), otherBedOnly.run(batches)).largest);
            if (iMove) moveHeard = std::max(moveHeard, differenceOf(unmoved.run(batches), e).largest);
            const cDifference d = differenceOf(a, e);
            if (!(d.largest <= worst.largest)) {
                worst = d;
                worstBatch = ran;
            }
            rang = rang || (ran > 0 && a.peak() > 0.0f);
            // Died: quiet, and asleep (a quiet stretch may fall between two echoes of a long line).
            const bool slept = std::all_of(a.gains.begin(), a.gains.end(), [](float g) { return g == 0.0f; });
            died = ran > 0 && ran >= movedAt && a.peak() <= kDied * peak &&
                   (slept || kAwakeForGood.count(iCase.name) == 1);
        }
        EXPECT_TRUE(died) << "the tail rings on, or the block stays awake, " << kLongest * kFrames / kRate
                          << " s after the sound";
        // Its tail rung out, the silent block sleeps: a whole stretch answers silence (gain 0)
        // before the longest tail has passed. Zeros at gain 1 keep it and all after it awake.
        // A tail that has died stays quiet: one taken for dead between two echoes sounds again.
        bool asleep = false;
        for (; !asleep && ran < kSound + kLongest && kAwakeForGood.count(iCase.name) == 0; ran += kStretch) {
            const cRunResult after = silent.run(kStretch);
            asleep = std::all_of(after.gains.begin(), after.gains.end(), [](float g) { return g == 0.0f; });
            EXPECT_LE(after.peak(), kDied * peak)
                << "the tail sounds again " << (ran - kSound) * kFrames / kRate << " s after the sound";
        }
        EXPECT_TRUE(asleep || kAwakeForGood.count(iCase.name) == 1)
            << "awake " << (ran - kSound) * kFrames / kRate << " s after the sound";
        // Digital silence is held to the tolerance and to what the block makes of two beds alone
        // (a distortion raises them), from blocks that never heard the sound: they hold nothing
        // of it, so a fault that lets a bed decide whether something held of the sound plays (a
        // hold replayed over one bed and not over the other) cannot widen the bound that must
        // catch it. What a bed changes in the rounding of a recursion that holds the sound is the
        // block's own rounding at the sound's level, which the tolerance is for.
        const float tolerance = kTolerance * peak + bedsApart;
        EXPECT_LE(worst.largest, tolerance)
            << "peak " << peak << ", two beds " << bedsApart << " apart, channel " << worst.channel << ", "
            << ((worstBatch - kSound) * kFrames + worst.frame) / kRate << " s after the sound";
        if (iMove) {
            EXPECT_GT(moveHeard, tolerance) << param << " to " << iMove->to << " is not heard in the ring";
        }
        return rang;
    }

    cClassCaseBench fBench;
    MarzelTest::cTraceCapture fQuiet{false};
};

// The class table's cases, those of the tail alone, then every plug alone.
std::vector<cBlockClassCase> tailCases() {
    std::vector<cBlockClassCase> cases = blockClassCases();
    for (const cBlockClassCase& c : ringCases()) cases.push_back(c);
    for (const cBlockClassCase& c : plugCases()) cases.push_back(c);
    return cases;
}

TEST_F(BlockTail, ATailRingsOutIntoDigitalSilenceAsIntoABedFarBelowHearing) {
    for (const cBlockClassCase& c : tailCases()) {
        SCOPED_TRACE(c.name);
        ringOut(c, nullptr);
    }
}

TEST_F(BlockTail, AParameterMovedInTheRingIsHeardAsOverTheBed) {
    const std::vector<cBlockClassCase> cases = tailCases();
    for (const cBlockClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<cMove> moves = movesOf(c);
        bool rang = false;
        for (const cMove& move : moves) {
            SCOPED_TRACE(std::string(move.param) + " to " + std::to_string(move.to));
            rang = ringOut(c, &move) || rang;
        }
        if (moves.empty()) rang = ringOut(c, nullptr);
        EXPECT_TRUE(!moves.empty() || !rang) << "it rings: name a parameter to move in its ring";
    }
    for (const auto& named : kMovedInTheRing) {
        const std::string name = named.first;
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const cBlockClassCase& c) { return c.name == name; }))
            << name;
    }
}

// The plug table above names every plug the factory makes: one added later is checked too.
TEST(BlockTailPlugTable, NamesEveryPlugOfTheFactory) {
    std::set<std::string> named;
    for (const cBlockClassCase& c : plugCases()) named.insert(c.name);
    for (const std::string& name : GetPlugNames()) EXPECT_EQ(named.count(name), 1u) << name;
}

} // namespace

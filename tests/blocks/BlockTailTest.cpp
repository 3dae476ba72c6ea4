// A tail rings out: a block that heard loud sound and then digital silence (silent batches,
// gain 0, whose samples nobody reads) plays what the same block plays when the sound ends
// into a bed of +-1e-7 (-140 dBFS, which the engine does not take for silence), within 1e-5
// of the output's peak beyond what tells two such beds apart, until its tail has died away.
// Every block class of the table that hears audio, and every plug of the plug chain alone.
#include "AEPlug.h"
#include "BlockClassCases.h"
#include "BlockLimits.h"
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// Every plug alone in a chain, set where it has one to give it a long tail.
std::vector<cBlockClassCase> plugCases() {
    const struct {
        const char* name;
        const char* rows;
    } kPlugs[] = {
        {"gain", "gain\tdb\t-6\n"},
        {"tqgain", "tqgain\tx\t0.5\n"},
        {"delay", "delay\tmaxTime\t200\n-\ttime\t150\n"},
        {"panWidth", "panWidth\tpan\t0.3\n-\twidth\t0.5\n"},
        {"lp6", "lp6\tfreq\t30\n"},
        {"hp6", "hp6\tfreq\t30\n"},
        {"lp12", "lp12\tfreq\t400\n-\tq\t4\n"},
        {"bp12", "bp12\tfreq\t1000\n-\tq\t8\n"},
        {"hp12", "hp12\tfreq\t300\n-\tq\t4\n"},
        {"notch12", "notch12\tfreq\t1000\n-\tq\t8\n"},
        {"lpShelf", "lpShelf\tfreq\t300\n-\tdb\t12\n"},
        {"hpShelf", "hpShelf\tfreq\t4000\n-\tdb\t-12\n"},
        {"bpPeak", "bpPeak\tfreq\t1000\n-\tq\t8\n-\tdb\t18\n"},
        {"satLimit", "satLimit\tthreshold\t-12\n"},
        {"distort", "distort\tamount\t60\n-\tdistLP\t200\n-\tlowFreq\t60\n-\thighFreq\t300\n"},
        {"modernSoftComp", "modernSoftComp\tThreshold\t-30\n-\tRatio\t6\n-\tRelease\t2000\n"},
        {"tapeSat", "tapeSat\tDrive\t0.5\n-\tLowWarmth\t0.5\n-\tHighComp\t1\n"},
        {"roomVerb", "roomVerb\tDecay\t0.8\n"},
        {"hallVerb", "hallVerb\tDecay\t0.8\n"},
        {"plateVerb", "plateVerb\tDecay\t0.8\n"},
        {"ambienceVerb", "ambienceVerb\tDecay\t0.8\n"},
        {"magicDistort", "magicDistort\tamount\t70\n-\tdistLP\t200\n-\tlowFreq\t60\n-\thighFreq\t300\n"},
    };
    std::vector<cBlockClassCase> cases;
    for (const auto& plug : kPlugs) cases.push_back({plug.name, "cPlugChain", kPlugHead + plug.rows, {}});
    return cases;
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

    cClassCaseBench fBench;
    MarzelTest::cTraceCapture fQuiet{false};
};

TEST_F(BlockTail, ATailRingsOutIntoDigitalSilenceAsIntoABedFarBelowHearing) {
    std::vector<cBlockClassCase> cases = blockClassCases();
    for (const cBlockClassCase& c : plugCases()) cases.push_back(c);
    for (const cBlockClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        cBlockRig silent(fBench.rigOptions(c)), bedded(fBench.rigOptions(c)), otherBed(fBench.rigOptions(c));
        const std::vector<cAudioInput> inputs = build(c, silent);
        build(c, bedded);
        build(c, otherBed);
        EXPECT_EQ(inputs.empty(), kHearNoAudio.count(c.className) == 1) << c.className;
        if (inputs.empty()) continue;

        // Stretch by stretch, until the tail has died away in the silent block.
        float peak = 0.0f, bedsApart = 0.0f;
        cDifference worst;
        int32_t worstBatch = 0, ran = 0;
        bool died = false;
        for (int32_t batches = kSound; !died && ran < kSound + kLongest; ran += batches, batches = kStretch) {
            if (ran > 0) {
                bed(bedded, inputs, 0, ran);
                bed(otherBed, inputs, 1, ran);
            }
            const cRunResult a = silent.run(batches), e = bedded.run(batches);
            EXPECT_EQ(a.allocations, 0);
            peak = std::max(peak, e.peak());
            bedsApart = std::max(bedsApart, differenceOf(otherBed.run(batches), e).largest);
            const cDifference d = differenceOf(a, e);
            if (!(d.largest <= worst.largest)) {
                worst = d;
                worstBatch = ran;
            }
            died = ran > 0 && a.peak() <= kDied * peak;
        }
        EXPECT_TRUE(died) << "the tail rings on after " << kLongest * kFrames / kRate << " s: compare longer";
        // Digital silence is held to what tells two beds apart: what a block makes of a bed (a
        // distortion raises it) and the rounding of a recursion that differs with it.
        EXPECT_LE(worst.largest, kTolerance * peak + bedsApart)
            << "peak " << peak << ", two beds " << bedsApart << " apart, channel " << worst.channel << ", "
            << ((worstBatch - kSound) * kFrames + worst.frame) / kRate << " s after the sound";
    }
}

// The plug table above names every plug the factory makes: one added later is checked too.
TEST(BlockTailPlugTable, NamesEveryPlugOfTheFactory) {
    std::set<std::string> named;
    for (const cBlockClassCase& c : plugCases()) named.insert(c.name);
    for (const std::string& name : GetPlugNames()) EXPECT_EQ(named.count(name), 1u) << name;
}

} // namespace

// The transient trigger block's fingerprint targets: how a finished print classifies its
// event, targets set, cleared and reloaded from the model, the look-up from a display point,
// learning of target 1 and the gain quote, the shortest delay at every rate, the editor and
// the display beside the audio thread, and a run that learns a sine and rejects noise.
#include "TransientTrigRig.h"

#include "GoldenImage.h"
#include "MarzelGUIDisplayList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TransientTrigRig;

constexpr int32_t kBands = 9;
using tBands = std::array<float, kBands>;

std::string numbered(const char* iFormat, int iNumber) {
    char name[64];
    std::snprintf(name, sizeof name, iFormat, iNumber);
    return name;
}

void applySettings(cBlockRig& ioRig, const tSettings& iSettings) {
    for (const auto& [name, value] : iSettings) ioRig.set("Blk_" + name, value);
}

tBands bandsOf(const cBlockRig& iRig, const std::string& iArray) {
    tBands bands{};
    for (int i = 0; i < kBands; ++i) bands[static_cast<size_t>(i)] = iRig.get("Blk_" + iArray + "_" + std::to_string(i));
    return bands;
}

tBands lastBands(const cBlockRig& iRig) { return bandsOf(iRig, "FingerprintVizLast"); }

// What the editor does to give target iTarget its bands: the elements, then a step of the
// array's own object.
tSettings writeTarget(int iTarget, const tBands& iBands, float iStep = 1.0f) {
    tSettings out;
    for (int i = 0; i < kBands; ++i)
        out.emplace_back(numbered("FingerprintVizTarget%d_", iTarget) + std::to_string(i), iBands[static_cast<size_t>(i)]);
    out.emplace_back(numbered("FingerprintVizTarget%d", iTarget), iStep);
    return out;
}

// Bands at correlation iCorrelation with iPrint: one band moved by 1 - iCorrelation.
tBands bandsAt(const tBands& iPrint, float iCorrelation) {
    tBands out = iPrint;
    out[0] += 1.0f - iCorrelation;
    return out;
}

struct cTarget {
    int number;
    float correlation;  // with the reference print
    float enable, reject, note;
};

tSettings targetSettings(const std::vector<cTarget>& iTargets, const tBands& iPrint) {
    tSettings out;
    for (const cTarget& t : iTargets) {
        const tSettings bands = writeTarget(t.number, bandsAt(iPrint, t.correlation));
        out.insert(out.end(), bands.begin(), bands.end());
        out.emplace_back(numbered("FingerprintEnableTarget%d", t.number), t.enable);
        out.emplace_back(numbered("FingerprintRejectTarget%d", t.number), t.reject);
        out.emplace_back(numbered("fp%d_FingerprintTrigNote", t.number), t.note);
    }
    return out;
}

// A display queue oldest point first.
std::vector<float> historyOf(const cBlockRig& iRig, const std::string& iName, int32_t iSize) {
    const std::vector<float> elements = queueOf(iRig, iName, iSize);
    const auto newest = static_cast<int32_t>(iRig.get("Blk_" + iName));
    std::vector<float> out;
    for (int32_t k = 1; k <= iSize; ++k) out.push_back(elements[static_cast<size_t>((newest + k) % iSize)]);
    return out;
}

// The event classes of the display codes, oldest first (points without an event left out).
std::vector<int> classesOf(const cBlockRig& iRig, int32_t iWindow) {
    std::vector<int> out;
    for (float code : historyOf(iRig, "AudioPeakBufTrig", iWindow))
        if (code != 0.0f) out.push_back(static_cast<int>(std::fabs(code)));
    return out;
}

std::vector<int> notesOf(const cRunResult& iRun) {
    std::vector<int> out;
    for (const cTimedMidi& e : eventsOf(iRun, kNoteOn)) out.push_back(e.data1);
    return out;
}

void expectBands(const tBands& iActual, const tBands& iExpected) {
    for (size_t i = 0; i < iActual.size(); ++i) EXPECT_FLOAT_EQ(iActual[i], iExpected[i]) << "band " << i;
}

// Short bursts (15 ms decay) of a 440 Hz sine (Kind::tone) or of noise (any other kind),
// which have faded when the next one comes 40 batches later.
cSignal bursts(const std::vector<Hit>& iHits, int32_t iBatches) {
    std::vector<float> out(static_cast<size_t>(iBatches) * kFrames, 0.0f);
    const double tau = 0.015 * kRate;
    for (const Hit& hit : iHits) {
        const int end = std::min(static_cast<int>(out.size()), hit.at + static_cast<int>(8 * tau));
        const auto envelope = [&](int iFrame) { return hit.gain * static_cast<float>(std::exp(-iFrame / tau)); };
        if (hit.kind == Kind::tone) {
            WaveSplicerSignals::addTone(out, hit.at, end, 440.0, static_cast<int>(kRate), envelope);
            continue;
        }
        std::mt19937 random(static_cast<uint32_t>(hit.at));
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (int n = hit.at; n < end; ++n) out[static_cast<size_t>(n)] += envelope(n - hit.at) * dist(random);
    }
    return signalOf(out);
}

// One noise hit, and the bands of its print with no target (the reference of the cases).
const int32_t kHitAt = 20 * kFrames + 17;
cSignal oneHit() { return hits({{kHitAt, 0.8f, Kind::noise}}, 200); }

tBands printOfOneHit() {
    cTrigRig t = trig(oneHit());
    t.rig->run(200);
    return lastBands(*t.rig);
}

//==== classification ====

TEST(TransientTrigTargets, AFinishedPrintClassifiesItsEvent) {
    const tBands print = printOfOneHit();
    ASSERT_GT(print[8], 0.0f);
    const struct {
        const char* name;
        std::vector<cTarget> targets;
        tSettings settings;
        int note;          // of the note that leaves; -1: none leaves
        int eventClass;    // of the display code
        float lastValue;   // "FingerprintLastValue"
        int matched;       // the target whose "FingerprintTriggered%d" becomes 1; 0: none
    } kCases[] = {
        {"no target", {}, {}, 38, 1, -100.0f, 0},
        {"a disabled target", {{1, 0.9f, 0.0f, 0.0f, 60}}, {}, 38, 1, -100.0f, 0},
        {"a match", {{1, 0.7f, 1.0f, 0.0f, 60}}, {}, 60, 2, 0.7f, 1},
        {"a match without note mapping", {{1, 0.7f, 1.0f, 0.0f, 60}}, {{"FingerprintEnableNoteMapping", 0.0f}}, 38, 2, 0.7f, 1},
        {"a match without a target note", {{1, 0.7f, 1.0f, 0.0f, -1}}, {}, 38, 2, 0.7f, 1},
        {"too low", {{1, 0.5f, 1.0f, 0.0f, 60}}, {}, -1, 5, 0.5f, 0},
        {"a similar reject target", {{1, 0.7f, 1.0f, 1.0f, 61}}, {}, -1, 3, 0.7f, 1},
        {"a dissimilar reject target", {{1, 0.5f, 1.0f, 1.0f, 61}}, {}, 61, 4, 0.5f, 0},
        {"enable 0.5 is not active", {{1, 0.5f, 1.0f, 1.0f, 61}, {2, 0.45f, 0.5f, 0.0f, 62}}, {}, 61, 4, 0.5f, 0},
        {"enable 0.5 takes part", {{2, 0.7f, 0.5f, 0.0f, 62}}, {}, 62, 2, 0.7f, 2},
        {"the best of two", {{1, 0.65f, 1.0f, 0.0f, 60}, {3, 0.8f, 1.0f, 0.0f, 63}}, {}, 63, 2, 0.8f, 3},
        {"an earlier target wins a tie", {{2, 0.8f, 1.0f, 0.0f, 62}, {4, 0.8f, 1.0f, 0.0f, 64}}, {}, 62, 2, 0.8f, 2},
        {"classification off", {{1, 0.5f, 1.0f, 0.0f, 60}}, {{"FingerprintReject", 0.0f}}, 38, 1, 0.0f, 0},
        {"a threshold that is no number", {{1, 0.5f, 1.0f, 0.0f, 60}}, {{"FingerprintReject", kNaN}}, 38, 1, 0.0f, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        tSettings settings = targetSettings(c.targets, print);
        settings.insert(settings.end(), c.settings.begin(), c.settings.end());
        cTrigRig t = trig(oneHit(), settings);
        const cRunResult run = t.rig->run(200);
        expectValidEvents(run);
        EXPECT_EQ(notesOf(run), c.note < 0 ? std::vector<int>{} : std::vector<int>{c.note});
        EXPECT_EQ(eventsOf(run, kNoteOff).size(), c.note < 0 ? 0u : 1u);
        EXPECT_EQ(classesOf(*t.rig, 64), std::vector<int>{c.eventClass});
        EXPECT_NEAR(t.rig->get("Blk_FingerprintLastValue"), c.lastValue, 1e-5f);
        for (int target = 1; target <= 4; ++target)
            EXPECT_EQ(t.rig->get(numbered("Blk_FingerprintTriggered%d", target)), target == c.matched ? 1.0f : -1.0f);
        EXPECT_EQ(t.rig->get("Blk_FingerprintMatchTooLow"), 0.0f);
        expectBands(lastBands(*t.rig), print);
    }
}

TEST(TransientTrigTargets, EveryValidPrintWithoutTargetsSaysMinus100) {
    // Three hits; the last value is -100 after each print and the "FingerprintVizLast" count
    // steps once per print.
    const cSignal in = hits({{20 * kFrames, 0.8f, Kind::noise}, {80 * kFrames, 0.5f, Kind::tone},
                             {140 * kFrames, 0.9f, Kind::click}},
                            260);
    cTrigRig t = trig(in);
    int prints = 0;
    for (int b = 0; b < 260; ++b) {
        t.rig->set("Blk_FingerprintLastValue", 5.0f);
        const float before = t.rig->get("Blk_FingerprintVizLast");
        t.rig->run(1);
        if (t.rig->get("Blk_FingerprintVizLast") == before) continue;
        ++prints;
        EXPECT_EQ(t.rig->get("Blk_FingerprintLastValue"), -100.0f) << b;
    }
    EXPECT_EQ(prints, 3);
}

TEST(TransientTrigTargets, AFourthHitDuringThreePrintsPlaysUnclassified) {
    // Clicks 8 batches apart (a hold of 7 batches, no retrigger decay) against a target none
    // of them resembles: the three printed ones are suppressed, the fourth finds every maker
    // busy and plays, the fifth is printed again.
    tBands lowBand{};
    lowBand[0] = 1.0f;
    std::vector<Hit> clicks;
    for (int32_t batch : {20, 28, 36, 44, 60}) clicks.push_back({batch * kFrames + 17, 0.8f, Kind::click});
    tSettings settings = writeTarget(1, lowBand);
    settings.insert(settings.end(), {{"FingerprintEnableTarget1", 1.0f}, {"Hold", 0.0f}, {"DisableEnvCurveDecaying", 1.0f}});
    cTrigRig t = trig(hits(clicks, 200), settings);
    const cRunResult run = t.rig->run(200);
    const auto on = eventsOf(run, kNoteOn);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].data1, 38);
    EXPECT_NEAR(frameOf(on[0]), kLag + 44 * kFrames + 17 + 69 * kFrames, kFrames);
    EXPECT_EQ(classesOf(*t.rig, 64), (std::vector<int>{5, 5, 5, 1, 5}));
}

TEST(TransientTrigTargets, EventsMovedBeforeTheirPrintsFinishNeverBecomeEmptyNotes) {
    // The shortest delay (half 16). Onsets placed 3 ms early make the midpoint move each
    // event two or more batches older, so it leaves before its print finishes; and pairs of
    // clicks 10 batches apart collapse into one note, which drops the other event while its
    // print runs. The prints match the target, but no empty slot may become a note (note 0).
    std::vector<Hit> clicks;
    for (int32_t i = 0; i < 12; ++i) {
        clicks.push_back({(20 + 40 * i) * kFrames + 9 * i, 0.8f, Kind::click});
        clicks.push_back({(30 + 40 * i) * kFrames + 9 * i, 0.5f, Kind::click});
    }
    const cSignal in = hits(clicks, 520);
    for (float early : {3.0f, 1.0f, 0.0f}) {
        SCOPED_TRACE(early);
        cTrigRig t = trig(in, {{"Latency", -32.0f}, {"AllowCollapseNotes", 1.0f}, {"TrigSampleOffset", early},
                               {"FingerprintEnableNoteMapping", 0.0f}, {"FingerprintEnableTarget1", 1.0f},
                               {"FingerprintReject", 0.3f}, {"DisableEnvCurveDecaying", 1.0f}});
        cRunResult run = t.rig->run(60);  // the first click's print
        t.rig->set("Blk_FingerprintSetTarget1", 1.0f);
        const cRunResult rest = t.rig->run(460);
        run.midi.insert(run.midi.end(), rest.midi.begin(), rest.midi.end());
        expectValidEvents(run);
        const std::vector<int> notes = notesOf(run);
        EXPECT_GE(notes.size(), 10u);
        for (int note : notes) EXPECT_EQ(note, 38);
        EXPECT_EQ(t.rig->get("Blk_FingerprintIsValid1"), 1.0f);
    }
}

TEST(TransientTrigTargets, APrintFinishesBeforeItsEventLeavesAtTheShortestDelay) {
    // At every rate the shortest delay is the print's length (decimation 1 below 36 kHz, 2
    // from 36 kHz, 4 from 72 kHz), and the print of a hit classifies its event in time: the
    // second of two equal clicks takes the note of the target set from the first.
    for (const auto& [rate, batches] : {std::pair{32000.0f, 16}, {44100.0f, 32}, {48000.0f, 32}, {96000.0f, 64}}) {
        SCOPED_TRACE(rate);
        const cSignal in = hits({{20 * kFrames + 30, 0.8f, Kind::click}, {200 * kFrames + 30, 0.8f, Kind::click}}, 400,
                                2, rate);
        cTrigRig t = trig(in, {{"Latency", -0.001f}, {"FingerprintEnableTarget1", 1.0f}, {"fp1_FingerprintTrigNote", 60.0f}},
                          "wsize,64", rate);
        cRunResult first = t.rig->run(150);
        EXPECT_EQ(t.timings().printBatches, batches);
        EXPECT_EQ(t.timings().midiDelay, batches);
        EXPECT_EQ(notesOf(first), std::vector<int>{38});
        t.rig->set("Blk_FingerprintSetTarget1", 1.0f);
        const cRunResult second = t.rig->run(250);
        EXPECT_EQ(notesOf(second), std::vector<int>{60});
        EXPECT_NEAR(t.rig->get("Blk_FingerprintLastValue"), 1.0f, 1e-4f);
    }
}

//==== targets ====

TEST(TransientTrigTargets, SettingATargetWithoutAValidPrintOnlyResetsTheRequest) {
    cTrigRig t = trig(cSignal::constant(2, 0.0f, 10));
    t.rig->run(2);
    t.rig->set("Blk_FingerprintSetTarget2", 1.0f);
    t.rig->run(3);
    EXPECT_EQ(t.rig->get("Blk_FingerprintSetTarget2"), 0.0f);
    EXPECT_EQ(t.rig->get("Blk_FingerprintIsValid2"), 0.0f);
    EXPECT_EQ(t.rig->get("Blk_FingerprintVizTarget2"), 0.0f);
}

TEST(TransientTrigTargets, TargetsFollowTheModel) {
    // Two equal clicks: the first one's print becomes target 1 (note 60) before the click
    // leaves as a plain note; then the model is written as the case says, and the second
    // click shows what target 1 became.
    const cSignal in = hits({{20 * kFrames + 17, 0.8f, Kind::click}, {120 * kFrames + 17, 0.8f, Kind::click}}, 220);
    const auto withBand = [](tBands iBands, int iBand, float iValue) {
        iBands[static_cast<size_t>(iBand)] = iValue;
        return iBands;
    };
    const struct {
        const char* name;
        std::function<tSettings(const tBands&)> write;
        float valid;  // "FingerprintIsValid1" afterwards
        int note;     // of the second click; -1: suppressed
    } kCases[] = {
        {"nothing", [](const tBands&) { return tSettings{}; }, 1.0f, 60},
        {"all zero bands", [](const tBands&) { return writeTarget(1, tBands{}, 2.0f); }, 1.0f, 60},
        {"a band that is no number", [&](const tBands& p) { return writeTarget(1, withBand(p, 3, kNaN), 2.0f); }, 1.0f, 60},
        {"an infinite band", [&](const tBands& p) { return writeTarget(1, withBand(p, 8, kInf), 2.0f); }, 1.0f, 60},
        {"unlike bands", [](const tBands& p) { return writeTarget(1, bandsAt(p, 0.3f), 2.0f); }, 1.0f, -1},
        {"bands without the step", [](const tBands& p) { return writeTarget(1, bandsAt(p, 0.3f), 1.0f); }, 1.0f, 60},
        {"cleared", [](const tBands&) { return tSettings{{"FingerprintClearTarget1", 1.0f}}; }, 0.0f, 38},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cTrigRig t = trig(in, {{"FingerprintEnableTarget1", 1.0f}, {"fp1_FingerprintTrigNote", 60.0f}});
        t.rig->run(60);
        const tBands print = lastBands(*t.rig);
        t.rig->set("Blk_FingerprintSetTarget1", 1.0f);
        t.rig->run(2);
        EXPECT_EQ(t.rig->get("Blk_FingerprintSetTarget1"), 0.0f);
        EXPECT_EQ(t.rig->get("Blk_FingerprintIsValid1"), 1.0f);
        EXPECT_EQ(t.rig->get("Blk_FingerprintVizTarget1"), 1.0f);
        expectBands(bandsOf(*t.rig, "FingerprintVizTarget1"), print);

        applySettings(*t.rig, c.write(print));
        t.rig->run(2);
        EXPECT_EQ(t.rig->get("Blk_FingerprintIsValid1"), c.valid);
        EXPECT_EQ(t.rig->get("Blk_FingerprintClearTarget1"), 0.0f);
        const cRunResult second = t.rig->run(158);
        EXPECT_EQ(notesOf(second), c.note < 0 ? std::vector<int>{38} : (std::vector<int>{38, c.note}));
    }
    // Clearing shows zero bands.
    cTrigRig t = trig(in);
    t.rig->run(60);
    t.rig->set("Blk_FingerprintSetTarget4", 1.0f);
    t.rig->run(2);
    t.rig->set("Blk_FingerprintClearTarget4", 1.0f);
    t.rig->run(2);
    EXPECT_EQ(t.rig->get("Blk_FingerprintVizTarget4"), 2.0f);
    expectBands(bandsOf(*t.rig, "FingerprintVizTarget4"), tBands{});
}

//==== look-up from the display ====

TEST(TransientTrigTargets, TargetsInTheModelBeforeTheBlockIsBuiltClassify) {
    // A state applied before the graph is built (or a graph built anew over the same model):
    // the target's bands and counter are there already, so no change announces them.
    const tBands print = printOfOneHit();
    const struct {
        const char* name;
        tBands bands;
        int note;
        float valid;
    } kCases[] = {{"a learned target", print, 60, 1.0f}, {"a cleared target", tBands{}, 38, 0.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        tSettings state = writeTarget(1, c.bands, 5.0f);
        state.insert(state.end(), {{"FingerprintIsValid1", c.valid}, {"FingerprintEnableTarget1", 1.0f},
                                   {"fp1_FingerprintTrigNote", 60.0f}});
        cTrigRig t;
        t.rig = std::make_unique<cBlockRig>();
        applySettings(*t.rig, state);
        t.rig->create("cTransientTrig", "wsize,64");
        t.rig->consumeMidi();
        t.rig->feed("in", oneHit());
        t.rig->prepare(kRate);
        const cRunResult run = t.rig->run(200);
        EXPECT_EQ(notesOf(run), std::vector<int>{c.note});
        EXPECT_EQ(t.rig->get("Blk_FingerprintIsValid1"), c.valid);
        EXPECT_EQ(t.rig->get("Blk_FingerprintVizTarget1"), 5.0f);
    }
}

TEST(TransientTrigTargets, ALookUpMakesTheDisplayedHitsPrintTheLastPrint) {
    // One point per batch and a window of 256. A noise hit X whose display point is the
    // editor's point 0 (tag index 254), then a tone hit Y whose print is the last one.
    constexpr int32_t kWindow = 256;
    const auto signal = [](int32_t iShift) {
        const int32_t x = 20 + iShift;
        return hits({{x * kFrames + 17, 0.8f, Kind::noise}, {(x + 40) * kFrames + 17, 0.8f, Kind::tone}}, x + 160);
    };
    const tSettings kPoints = {{"AudioPeakBufMsPP", 1.0f}};
    // Where X's point lands without a shift; then X's print with the shift.
    int32_t shift = 0;
    {
        cTrigRig t = trig(signal(0), kPoints, "wsize,256");
        t.rig->run(20 + 75);
        const std::vector<float> codes = queueOf(*t.rig, "AudioPeakBufTrig", kWindow);
        const auto at = std::find_if(codes.begin(), codes.end(), [](float c) { return c != 0.0f; });
        ASSERT_NE(at, codes.end());
        shift = kWindow - 1 - static_cast<int32_t>(at - codes.begin());  // onto the last element
    }
    tBands printX{};
    {
        cTrigRig t = trig(signal(shift), kPoints, "wsize,256");
        t.rig->run(20 + shift + 70);
        printX = lastBands(*t.rig);
    }
    const struct {
        float point;
        std::vector<cTarget> targets;  // correlations with X's print
        bool found;
        float lastValue;  // after a look-up that found X
        float triggered1, tooLow;
    } kCases[] = {
        {0.0f, {}, true, 0.0f, -1.0f, 0.0f},
        {256.0f, {}, true, 0.0f, -1.0f, 0.0f},
        {0.9f, {}, true, 0.0f, -1.0f, 0.0f},
        {1.0f, {}, false},
        {255.0f, {}, false},
        {257.0f, {}, false},
        {258.0f, {}, false},
        {1e9f, {}, false},
        {-5.0f, {}, false},
        {kNaN, {}, false},
        {kInf, {}, false},
        {0.0f, {{1, 0.7f, 1.0f, 0.0f, 60}}, true, 0.7f, 2.0f, 0.0f},
        {0.0f, {{1, 0.5f, 1.0f, 0.0f, 60}}, true, 0.5f, -1.0f, 1.0f},
        {0.0f, {{1, 0.7f, 1.0f, 1.0f, 60}}, true, 0.7f, 2.0f, 0.0f},
        {0.0f, {{1, 0.5f, 1.0f, 1.0f, 60}}, true, 0.5f, -1.0f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.point << " with " << c.targets.size() << " targets");
        tSettings settings = targetSettings(c.targets, printX);
        settings.insert(settings.end(), kPoints.begin(), kPoints.end());
        cTrigRig t = trig(signal(shift), settings, "wsize,256");
        t.rig->run(20 + shift + 130);
        ASSERT_NE(t.rig->get("Blk_AudioPeakBufTrig_256"), 0.0f);  // X's point is the editor's point 0
        const tBands printY = lastBands(*t.rig);
        ASSERT_LT(std::inner_product(printX.begin(), printX.end(), printY.begin(), 0.0f), 0.9f);
        const float shown = t.rig->get("Blk_FingerprintVizLast");
        const float lastValue = t.rig->get("Blk_FingerprintLastValue");
        const float triggered = t.rig->get("Blk_FingerprintTriggered1");
        t.rig->set("Blk_SetLastFingerprintFromHistory", c.point);
        t.rig->run(1);
        EXPECT_EQ(t.rig->get("Blk_SetLastFingerprintFromHistory"), -1.0f);
        if (!c.found) {
            EXPECT_EQ(t.rig->get("Blk_FingerprintVizLast"), shown);
            EXPECT_EQ(t.rig->get("Blk_FingerprintLastValue"), lastValue);
            EXPECT_EQ(t.rig->get("Blk_FingerprintTriggered1"), triggered);
            continue;
        }
        EXPECT_EQ(t.rig->get("Blk_FingerprintVizLast"), shown + 1.0f);
        expectBands(lastBands(*t.rig), printX);
        EXPECT_NEAR(t.rig->get("Blk_FingerprintLastValue"), c.lastValue, 1e-5f);
        EXPECT_EQ(t.rig->get("Blk_FingerprintTriggered1"), c.triggered1);
        EXPECT_EQ(t.rig->get("Blk_FingerprintMatchTooLow"), c.tooLow);
        // The looked-up print is the one a following request makes a target.
        t.rig->set("Blk_FingerprintSetTarget3", 1.0f);
        t.rig->run(2);
        expectBands(bandsOf(*t.rig, "FingerprintVizTarget3"), printX);
    }
}

//==== learning ====

// Learning in a window of 16 one-batch points (16 batches of wait) over a quiet noise bed
// with hits 60 batches apart (100 after the first): a loud sine burst L, then noise bursts
// of which the third is the loudest.
struct cLearnFixture {
    static constexpr int32_t kBatches = 900;
    static constexpr float kNoiseGains[9] = {0.25f, 0.2f, 0.5f, 0.25f, 0.2f, 0.3f, 0.25f, 0.2f, 0.3f};

    static cSignal signal() {
        std::vector<Hit> list{{150 * kFrames + 17, 0.9f, Kind::tone}};
        for (int32_t i = 0; i < 9; ++i) list.push_back({(250 + 60 * i) * kFrames + 17, kNoiseGains[i], Kind::noise});
        cSignal s = bursts(list, kBatches);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> bed(-0.01f, 0.01f);
        for (float& sample : s.channels[0]) sample += bed(random);
        s.channels[1] = s.channels[0];
        return s;
    }
    static tSettings settings() { return {{"AudioPeakBufMsPP", 1.0f}}; }

    // The batch in which each print finishes, and its bands.
    struct cPrint {
        int32_t batch;
        tBands bands;
    };
    static std::vector<cPrint> prints() {
        std::vector<cPrint> out;
        cTrigRig t = trig(signal(), settings(), "wsize,16");
        for (int32_t b = 0; b < kBatches; ++b) {
            const float before = t.rig->get("Blk_FingerprintVizLast");
            t.rig->run(1);
            if (t.rig->get("Blk_FingerprintVizLast") != before) out.push_back({b, lastBands(*t.rig)});
        }
        return out;
    }
};

TEST(TransientTrigTargets, LearningWaitsForTheWindowThenKeepsTheLoudestOfEightPrints) {
    const std::vector<cLearnFixture::cPrint> prints = cLearnFixture::prints();
    ASSERT_EQ(prints.size(), 10u);  // L and nine noise hits
    // Learning starts so that L's print finishes in the 17th batch of learning (the last of
    // the wait: not collected) or in the 18th (the first collected).
    const struct {
        int32_t learningBatchOfL;
        size_t loudest, last;  // prints: the one target 1 becomes, the eighth collected
        float progressAt18;
    } kCases[] = {{17, 3, 8, 0.20008f}, {18, 0, 7, 0.3f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.learningBatchOfL);
        const int32_t start = prints[0].batch - (c.learningBatchOfL - 1);
        cTrigRig t = trig(cLearnFixture::signal(), cLearnFixture::settings(), "wsize,16");
        t.rig->run(start);
        t.rig->set("Blk_AutoLearnFingerprintAndGain", 1.0f);
        float peakBefore17 = 0.0f;
        bool notes = false;
        int32_t end = -1;
        for (int32_t batch = 1; start + batch - 1 < cLearnFixture::kBatches && end < 0; ++batch) {
            if (batch == 17) {
                for (float v : queueOf(*t.rig, "AudioPeakBufL", 16)) peakBefore17 = std::max(peakBefore17, v);
                ASSERT_GT(peakBefore17, 0.0f);
            }
            notes = notes || !eventsOf(t.rig->run(1), kNoteOn).empty();
            const float progress = t.rig->get("Blk_AutoLearnProgress");
            const float quote = t.rig->get("Blk_AutoLearnFingerprintGainNormQuote");
            if (batch == 6) {
                EXPECT_FLOAT_EQ(progress, 0.075f);  // (16 - 10) / 16 x 0.2
            } else if (batch == 16) {
                EXPECT_FLOAT_EQ(progress, 0.2f);
            } else if (batch == 17) {
                EXPECT_FLOAT_EQ(progress, 0.2f);
                EXPECT_FLOAT_EQ(quote, 1.0f / peakBefore17);
            } else if (batch == 18) {
                EXPECT_FLOAT_EQ(progress, c.progressAt18);
            }
            if (batch < 17) {
                EXPECT_EQ(quote, 0.0f) << batch;
            }
            EXPECT_EQ(t.rig->get("Blk_FingerprintIsValid1"), 0.0f);
            if (t.rig->get("Blk_AutoLearnFingerprintAndGain") == 0.0f) end = start + batch - 1;
        }
        EXPECT_FALSE(notes);  // learning sends no notes
        EXPECT_EQ(end, prints[c.last].batch);
        EXPECT_EQ(t.rig->get("Blk_AutoLearnProgress"), 1.0f);
        expectBands(bandsOf(*t.rig, "FingerprintVizTarget1"), prints[c.loudest].bands);
        t.rig->run(1);
        EXPECT_EQ(t.rig->get("Blk_FingerprintIsValid1"), 1.0f);
    }
}

TEST(TransientTrigTargets, StoppingLearningStartsItAfresh) {
    cTrigRig t = trig(cLearnFixture::signal(), cLearnFixture::settings(), "wsize,16");
    t.rig->set("Blk_AutoLearnFingerprintAndGain", 1.0f);
    t.rig->run(12);
    t.rig->set("Blk_AutoLearnFingerprintAndGain", 0.0f);
    t.rig->run(1);
    t.rig->set("Blk_AutoLearnFingerprintAndGain", 1.0f);
    t.rig->run(6);
    EXPECT_FLOAT_EQ(t.rig->get("Blk_AutoLearnProgress"), 0.075f);  // the sixth batch of a new wait
}

TEST(TransientTrigTargets, TheGainQuoteReadsOnlyTheWindow) {
    // The queue's count and position as any script may leave them before the 17th batch of
    // learning: the count is kept within the window and every index within the queue. A
    // quote of 0.25 stands before; a window of zero peaks keeps it.
    constexpr int32_t kWindow = 16;
    const struct {
        float size, position;
        int32_t count;  // of the points read; -1: the quote is kept
        bool silent = false;
    } kCases[] = {
        {16.0f, -2.0f, 16},      {1e6f, -2.0f, 16},    {-3.0f, -2.0f, -1},   {kNaN, -2.0f, -1},
        {4.0f, kNaN, 4},         {4.0f, -1e9f, 4},      {1e6f, -1e9f, 16},    {5.0f, 1e9f, 5},
        {kInf, kInf, -1},        {16.0f, -2.0f, -1, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.position << " " << c.silent);
        const cSignal in = c.silent ? cSignal::constant(2, 0.0f, 200) : cLearnFixture::signal();
        tSettings settings = cLearnFixture::settings();
        settings.emplace_back("AutoLearnFingerprintGainNormQuote", 0.25f);
        cTrigRig t = trig(in, settings, "wsize,16");
        t.rig->run(170);
        t.rig->set("Blk_AutoLearnFingerprintAndGain", 1.0f);
        t.rig->run(16);
        t.rig->set("Blk_AudioPeakBufL.Size", c.size);
        if (c.position != -2.0f) t.rig->set("Blk_AudioPeakBufL", c.position);
        const std::vector<float> peaks = queueOf(*t.rig, "AudioPeakBufL", kWindow);
        const float position = t.rig->get("Blk_AudioPeakBufL");
        t.rig->run(1);
        float expected = 0.25f;
        if (c.count >= 0) {
            // The points that end at the position (a position that is no number counts as 0).
            const int64_t p = std::isfinite(position) ? static_cast<int64_t>(position) : 0;
            float m = 0.0f;
            for (int64_t i = 0; i < c.count; ++i) m = std::max(m, peaks[static_cast<size_t>(((p + 1 - c.count + i) % kWindow + kWindow) % kWindow)]);
            ASSERT_GT(m, 0.0f);
            expected = 1.0f / m;
        }
        EXPECT_FLOAT_EQ(t.rig->get("Blk_AutoLearnFingerprintGainNormQuote"), expected);
    }
}

//==== the editor and the display beside the audio thread ====

TEST(TransientTrigTargetsStress, EditorAndDisplayThreadsBesideTheAudioThread) {
    // The block loops over hits of three kinds; the editor thread sets, clears and rewrites
    // targets, toggles learning and looks points up through the model; the display thread
    // reads the queues and the target arrays.
    std::vector<Hit> list;
    for (int32_t i = 0; i < 12; ++i)
        list.push_back({(10 + 25 * i) * kFrames + 7 * i, 0.3f + 0.05f * static_cast<float>(i % 5),
                        i % 3 == 0 ? Kind::tone : i % 3 == 1 ? Kind::noise : Kind::click});
    const cSignal loop = hits(list, 320);
    cTrigRig t = trig(loop, {{"AudioPeakBufMsPP", 2.0f}, {"Latency", -40.0f}}, "wsize,32");
    const Model::pStore store = t.rig->fStore;
    const auto id = [&](const std::string& iName) {
        const int32_t found = t.rig->id("Blk_" + iName);
        EXPECT_GE(found, 0) << iName;
        return found;
    };
    std::vector<int32_t> editorIds, displayIds, arrayIds;
    for (int target = 1; target <= 4; ++target) {
        arrayIds.push_back(id(numbered("FingerprintVizTarget%d", target)));
        for (const char* format : {"FingerprintSetTarget%d", "FingerprintClearTarget%d", "FingerprintEnableTarget%d",
                                   "FingerprintRejectTarget%d", "fp%d_FingerprintTrigNote"})
            editorIds.push_back(id(numbered(format, target)));
        for (int i = 0; i < kBands; ++i) displayIds.push_back(id(numbered("FingerprintVizTarget%d_", target) + std::to_string(i)));
    }
    const int32_t learn = id("AutoLearnFingerprintAndGain"), lookUp = id("SetLastFingerprintFromHistory");
    for (const char* queue : {"AudioPeakBufL_", "AudioPeakBufR_", "AudioPeakBufTrig_"})
        for (int k = 1; k <= 32; ++k) displayIds.push_back(id(queue + std::to_string(k)));

    std::atomic<bool> stop{false};
    std::thread editor([&] {
        std::mt19937 random(3);
        while (!stop.load()) {
            const int target = static_cast<int>(random() % 4) + 1;
            switch (random() % 6) {
                case 0: store->setFloat(editorIds[static_cast<size_t>((target - 1) * 5)], 1.0f); break;
                case 1: store->setFloat(editorIds[static_cast<size_t>((target - 1) * 5 + 1)], 1.0f); break;
                case 2:
                    store->setFloat(editorIds[static_cast<size_t>((target - 1) * 5 + 2)], static_cast<float>(random() % 3) * 0.5f);
                    store->setFloat(editorIds[static_cast<size_t>((target - 1) * 5 + 3)], static_cast<float>(random() % 2));
                    store->setFloat(editorIds[static_cast<size_t>((target - 1) * 5 + 4)], static_cast<float>(random() % 130) - 1.0f);
                    break;
                case 3: {
                    for (int i = 0; i < kBands; ++i)
                        store->setFloat(displayIds[static_cast<size_t>((target - 1) * kBands + i)], static_cast<float>(random() % 100) / 100.0f);
                    const int32_t own = arrayIds[static_cast<size_t>(target - 1)];
                    store->setFloat(own, store->getFloat(own) + 1.0f);
                    break;
                }
                case 4: store->setFloat(learn, static_cast<float>(random() % 2)); break;
                default: store->setFloat(lookUp, static_cast<float>(random() % 40) - 2.0f); break;
            }
            std::this_thread::yield();
        }
    });
    std::atomic<long> reads{0}, notFinite{0};
    std::thread display([&] {
        while (!stop.load()) {
            for (int32_t object : displayIds) notFinite += std::isfinite(store->getFloat(object)) ? 0 : 1;
            reads += static_cast<long>(displayIds.size());
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 16; ++round) {
        const cRunResult run = t.rig->run(320);
        expectValidEvents(run);
        EXPECT_EQ(run.allocations, 0);
        t.rig->refeed("in", loop);
    }
    stop = true;
    editor.join();
    display.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(notFinite.load(), 0);
}

//==== a sine learned, noise rejected ====

// Alternating parts of a synthesised file at 44.1 kHz: sine bursts (440 Hz) while target 1
// is learned, noise bursts of which the first becomes reject target 2, then tones and noise
// alternating. Hits are 40 batches apart.
struct cSineAndNoise {
    static constexpr int32_t kWindow = 128;
    static constexpr int32_t kLearnTones = 16, kNoises = 2, kAlternating = 12;
    static constexpr int32_t kSpacing = 40, kFirst = 10;

    static int32_t hitBatch(int32_t iHit) { return kFirst + kSpacing * iHit; }
    static bool isTone(int32_t iHit) {
        if (iHit < kLearnTones) return true;
        if (iHit < kLearnTones + kNoises) return false;
        return (iHit - kLearnTones - kNoises) % 2 == 0;
    }
    static constexpr int32_t hitCount() { return kLearnTones + kNoises + kAlternating; }
    static int32_t batches() { return hitBatch(hitCount()) + 100; }

    static cSignal signal() {
        std::vector<Hit> list;
        for (int32_t i = 0; i < hitCount(); ++i)
            list.push_back({hitBatch(i) * kFrames + 5 * (i % 7), 0.5f + 0.04f * static_cast<float>(i % 6),
                            isTone(i) ? Kind::tone : Kind::noise});
        return bursts(list, batches());
    }

    struct cResult {
        cTrigRig trig;
        std::vector<cTimedMidi> notes;  // batches counted from the start
        int32_t learnedAt = -1;
    };

    static cResult run() {
        cResult r;
        // Two batches per display point: the window covers 256 batches, and so does the wait.
        r.trig = trig(signal(), {{"AudioPeakBufMsPP", 2.9f}, {"FingerprintEnableTarget1", 1.0f},
                                 {"fp1_FingerprintTrigNote", 60.0f}, {"AutoLearnFingerprintAndGain", 1.0f}},
                      "wsize,128");
        cBlockRig& rig = *r.trig.rig;
        int32_t batch = 0;
        const auto advance = [&](int32_t iBatches) {
            const cRunResult run = rig.run(iBatches);
            expectValidEvents(run);
            for (cTimedMidi e : eventsOf(run, kNoteOn)) {
                e.batch += batch;
                r.notes.push_back(e);
            }
            batch += iBatches;
        };
        while (batch < hitBatch(kLearnTones) && r.learnedAt < 0) {
            advance(1);
            if (rig.get("Blk_AutoLearnFingerprintAndGain") == 0.0f) r.learnedAt = batch;
        }
        // The first noise hit's print, then it becomes reject target 2.
        advance(hitBatch(kLearnTones) + 40 - batch);
        applySettings(rig, {{"FingerprintSetTarget2", 1.0f}, {"FingerprintRejectTarget2", 1.0f}, {"FingerprintEnableTarget2", 1.0f}});
        advance(batches() - batch);
        return r;
    }
};

TEST(TransientTrigTargets, ALearnedSineIsPlayedAndRejectedNoiseIsNot) {
    cSineAndNoise::cResult r = cSineAndNoise::run();
    cBlockRig& rig = *r.trig.rig;
    ASSERT_GT(r.learnedAt, 0);
    EXPECT_EQ(rig.get("Blk_AutoLearnProgress"), 1.0f);
    EXPECT_EQ(rig.get("Blk_FingerprintIsValid1"), 1.0f);
    EXPECT_EQ(rig.get("Blk_FingerprintIsValid2"), 1.0f);
    EXPECT_GT(rig.get("Blk_AutoLearnFingerprintGainNormQuote"), 1.0f);
    // Every note after the noise became a target is a tone burst's, with target 1's note, and
    // every tone burst of the alternating part plays.
    const int32_t delay = r.trig.timings().midiDelay;
    std::vector<int32_t> played;
    for (const cTimedMidi& e : r.notes) {
        const int32_t hitBatch = (frameOf(e) - kLag) / kFrames - delay;
        if (hitBatch < cSineAndNoise::hitBatch(cSineAndNoise::kLearnTones + cSineAndNoise::kNoises)) continue;
        const int32_t hit = (hitBatch - cSineAndNoise::kFirst + cSineAndNoise::kSpacing / 2) / cSineAndNoise::kSpacing;
        EXPECT_TRUE(cSineAndNoise::isTone(hit)) << hit;
        EXPECT_EQ(e.data1, 60) << hit;
        played.push_back(hit);
    }
    std::vector<int32_t> tones;
    for (int32_t i = cSineAndNoise::kLearnTones + cSineAndNoise::kNoises; i < cSineAndNoise::hitCount(); ++i)
        if (cSineAndNoise::isTone(i)) tones.push_back(i);
    EXPECT_EQ(played, tones);
    // Nothing leaves while learning runs.
    for (const cTimedMidi& e : r.notes) EXPECT_GT(e.batch, r.learnedAt);
}

TEST(TransientTrigTargets, TheLevelHistoryShowsTheQueuesOfTheRun) {
    // The three queues after the run, drawn by the level history in its ten styles, one
    // above the other.
    cSineAndNoise::cResult r = cSineAndNoise::run();
    const Model::pStore& store = r.trig.rig->fStore;
    const auto conf = [&](const char* iQueue) {
        return static_cast<float>(store->nameToId((std::string("Blk_") + iQueue + "Conf").c_str()));
    };
    constexpr int kWidth = cSineAndNoise::kWindow, kRow = 48;
    sdBitmap image;
    image.Create(kWidth, 10 * kRow, 0);
    image.SetDPIScaling(1.0f);
    std::fill_n(image._access_bits(), size_t(kWidth) * size_t(10 * kRow), 0xFF000000u);
    image.SetClipRect(sdRect{0, 0, kWidth, 10 * kRow});
    std::vector<sdRect> clips;
    cDisplayListContext context;
    context.fBitmap = &image;
    context.fClipStack = &clips;
    context.fStore = store;
    std::vector<float> list;
    for (int style = 0; style <= 9; ++style) {
        const float mode = style == 5 ? 1.0f : 0.0f;  // one style in decibels
        list.insert(list.end(), {1017, 0, float(style * kRow), float(kWidth), float(kRow), 0xFFFFFF, 0.9f,
                                 conf("AudioPeakBufL"), conf("AudioPeakBufR"), float(style), 0xFF4040,
                                 conf("AudioPeakBufTrig"), -1, mode, -48, 0.5f, 4, 0, -1});
    }
    drawFromFloatSpec(context, static_cast<int>(list.size()), list.data());
    EXPECT_TRUE(MarzelTest::matchesGolden(*image.GetSurface(), "transient/trigger-history", 2));
}

} // namespace

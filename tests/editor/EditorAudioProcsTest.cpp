// The window's audio procedures: loop splicing (the hit text against a checked-in text and
// against the hit finder run alone, in any locale), the comparison of two files, the list of
// loaded audio with its queries and mixing, the retired procedures, the recorder procedures
// against a fake recorder, the sample library scan, and the checks of every index, channel,
// range and object name.
#include "AudioFixture.h"

#include "AudioScratchPad.h"
#include "WaveSplicer.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace AudioTest;

namespace {

// spliceLoop and the lone hit finder both get this point count, and an overview holds one float
// per point: 200 points make 800 bytes.
constexpr int kPoints = 200;
// The procedure takes these as Lua numbers and the lone hit finder as floats. 0.5 is exact in both
// types, so the two analyses start from identical parameters; a value such as 0.1 would be rounded
// on one path.
constexpr double kCorner = 0.5, kSensitivity = 0.5, kSpacing = 0.5;
// Holds the expected hit text on its own. The tests cut trailing newlines from it before
// comparing, so the file may end in a line break.
const std::string kHitTextFile = std::string(MARZEL_TEST_DATA_DIR) + "/editor/splice-loop-hits.txt";

// The window is made on first use rather than in a set-up step, so a test can prepare its
// surroundings, such as the locale, before the window exists.
class EditorAudio : public cAudioFixture {
protected:
    // The first call writes the audio files and an empty boot script before making the window.
    // Later calls return the same window, so the indexes of loaded audio stay valid through a
    // test.
    cLuaGGUIWindow& audioWindow() {
        if (fWindows.empty()) {
            writeAudioFiles();
            writeApp("GUIBoot.lua", "");
            makeWindow(handOverStore());
        }
        return *fWindows.back();
    }
    // On success the results are the hit text and the frame count; the hit list and both overviews
    // go into the three named string objects. A failed call returns an empty list, so callers
    // check the size before indexing.
    LuaValueList splice(const char* iFile) {
        return call(audioWindow(), {"spliceLoop", "app", iFile, false, kPoints, "Hits", "Peaks", "Onsets", kCorner,
                                    kSensitivity, kSpacing});
    }
    // For procedures that return exactly one number. It expects rather than asserts, because a
    // fatal assertion cannot be used in a function that returns a value; -12345 then stands for
    // the missing result and fails the caller's comparison too.
    double number(LuaValueList iArguments) {
        const LuaValueList results = call(audioWindow(), std::move(iArguments));
        EXPECT_EQ(results.size(), 1u) << (fAlerts.empty() ? "" : fAlerts.back());
        return results.empty() ? -12345.0 : results[0].asNumber();
    }
    // Loads the file and returns its index.
    int32_t load(const char* iFile) { return int32_t(number({"loadWavFile", "app", iFile, false})); }
};

// The hit text as the C formatting rules make it, from a hit finder run alone.
std::string hitTextOf(const cWaveSplicer& iSplicer) {
    std::string text = "{";
    char entry[4096];
    for (size_t i = 0; i < iSplicer.getHits().size(); ++i) {
        const hitpoint_s& h = iSplicer.getHits()[i];
        // snprintf takes its decimal sign from the current locale, so this helper gives the
        // expected text only while a locale with a decimal point is set. The locale test therefore
        // compares against the checked-in text instead of calling it.
        std::snprintf(entry, sizeof entry,
                      "[%d] = { peakVal=%.7f, transVal=%.7f, samplePos=%d, samplePosFrac=%.7f, spectralCentroid=%.7f, "
                      "halfAmpPos=%.7f, transientLength=%.7f, fpEnergy=%.7f, fingerPrint={ ",
                      int(i + 1), double(h.peakVal), double(h.transVal), h.samplePos, h.samplePosFrac,
                      double(h.spectralCentroid), double(iSplicer.getTransientHalfAmpPos(int(i))),
                      double(iSplicer.getTransientLengthMeasure(int(i))), double(h.fpEnergy));
        text += entry;
        // Nine bands make up the fingerprint. The first eight are followed by a comma; the ninth
        // is written apart because it also closes both the inner table and the entry.
        for (int band = 0; band < 8; ++band) {
            std::snprintf(entry, sizeof entry, "%.7f, ", double(h.fingerPrint[band]));
            text += entry;
        }
        std::snprintf(entry, sizeof entry, "%.7f } },", double(h.fingerPrint[8]));
        text += entry;
    }
    // Without hits the loop adds nothing and the text is "{}", the same as spliceLoop returns for
    // silence.
    return text + "}";
}

TEST_F(EditorAudio, SpliceLoopAnalysesTheMonoMixAndStoresHitsAndOverviews) {
    audioWindow();
    // A copy, because processAudio takes pointers to writable samples and the fixture's loop
    // should stay as it is.
    std::vector<float> mono = fLoop;
    float* channel = mono.data();
    cWaveSplicer oracle;
    oracle.processAudio(&channel, 1, int(kLoopRate), kLoopFrames, kPoints, float(kCorner), float(kSensitivity),
                        float(kSpacing));
    // Guards the comparisons below: with no hits on either side they would agree without showing
    // anything.
    ASSERT_EQ(oracle.getHits().size(), 4u);
    const std::string expected = hitTextOf(oracle);
    const std::string checkedIn = readFile(kHitTextFile);
    // Ties the lone hit finder to the checked-in text, so that a change in the analysis shows even
    // when procedure and finder change together. For an empty file find_last_not_of gives npos,
    // npos + 1 wraps to 0, and the text compared is empty.
    EXPECT_EQ(expected, checkedIn.substr(0, checkedIn.find_last_not_of('\n') + 1));
    // The store receives the hits as raw records of 72 bytes, so four hits make 288 bytes. The
    // size is written out, so a change in the record's layout makes the comparison with the stored
    // bytes fail.
    const std::string hitBytes(reinterpret_cast<const char*>(oracle.getHits().data()), 72 * oracle.getHits().size());
    // Turns floats into their raw bytes, 4 for each value. Comparing bytes demands bit-equal
    // overviews, with no rounding tolerance.
    const auto floats = [](const std::vector<float>& iValues) {
        return std::string(reinterpret_cast<const char*>(iValues.data()), 4 * iValues.size());
    };

    // Stereo: the mean of the two channels; three channels: the mean of the first two. Each
    // counts its frames, half or a third of its samples.
    for (const char* file : {"audio/loop.wav", "audio/loop.aiff", "audio/loop-stereo.wav", "audio/loop-3ch.wav"}) {
        SCOPED_TRACE(file);
        // Overwrites the hits of the previous file; otherwise a call that stored nothing would
        // still pass, since the four files give the same hits.
        fStore->setString(fStore->nameToId("Hits"), "stale", -1);
        const LuaValueList results = splice(file);
        ASSERT_EQ(results.size(), 2u) << (fAlerts.empty() ? "" : fAlerts.back());
        EXPECT_EQ(results[0].asString(), expected);
        EXPECT_EQ(results[1].asNumber(), double(kLoopFrames));
        EXPECT_EQ(bytesOf("Hits"), hitBytes);
        EXPECT_EQ(bytesOf("Peaks"), floats(oracle.getPeakOverview()));
        EXPECT_EQ(bytesOf("Onsets"), floats(oracle.getOnsetOverview()));
    }
    EXPECT_TRUE(fAlerts.empty());

    // No hits: "{}", an empty hit list and the overviews of the silence.
    const LuaValueList silent = splice("audio/silence.wav");
    ASSERT_EQ(silent.size(), 2u);
    EXPECT_EQ(silent[0].asString(), "{}");
    EXPECT_EQ(silent[1].asNumber(), 4410.0);
    // The hit object is emptied, not left with the hits of the last loop.
    EXPECT_EQ(fStore->getStringSize(fStore->nameToId("Hits")), 0);
    // Silence still fills the whole overview: 200 peaks of exactly zero. For the onsets only the
    // size is checked.
    EXPECT_EQ(bytesOf("Peaks"), floats(std::vector<float>(kPoints, 0.0f)));
    EXPECT_EQ(bytesOf("Onsets").size(), 4u * kPoints);
}

TEST_F(EditorAudio, TheHitTextIsTheSameUnderADecimalCommaLocale) {
    const std::string checkedIn = readFile(kHitTextFile);
    // Copied into a string at once, because the next setlocale call may overwrite the text that
    // the returned pointer refers to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "no de_DE.UTF-8 locale: run scripts/setup.sh";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5");  // the locale is in effect
    const LuaValueList results = splice("audio/loop.wav");
    // Restored before the next fatal assertion, which would leave the test at once and let the
    // comma locale leak into later tests of the same process.
    std::setlocale(LC_ALL, before.c_str());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].asString(), checkedIn.substr(0, checkedIn.find_last_not_of('\n') + 1));
    // The text is a Lua table whose first hit is [1].
    const LuaValueList table = run(audioWindow(), "return " + results[0].asString());
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].tableRef().size(), 4u);
    // The map is ordered by key, so its first entry shows that the keys are numbers starting at 1.
    EXPECT_EQ(table[0].tableRef().begin()->first, LuaValue(1));
}

TEST_F(EditorAudio, CompareWavFilesGivesTheLargestDifferenceOrOne) {
    // The result 1.0 also serves as the answer for files that cannot be compared: other channel
    // counts, other lengths or no samples. Differing rates alone do not count.
    const struct {
        const char* first;
        const char* second;
        double result;
    } kCases[] = {
        {"audio/loop.wav", "audio/loop.wav", 0.0},
        {"audio/loop.wav", "audio/loop.aiff", 0.0},           // formats apart, samples alike
        {"audio/loop.wav", "audio/loop-22050.wav", 0.0},      // only the rate differs
        {"audio/loop.wav", "audio/changed-22050.wav", 0.25},  // the rate and one sample
        {"audio/loop.wav", "audio/loop-stereo.wav", 1.0},     // mono against stereo
        {"audio/loop.wav", "audio/short.wav", 1.0},           // different lengths
        {"audio/empty.wav", "audio/empty.wav", 1.0},          // nothing to compare
        {"audio/nan.wav", "audio/nan.wav", 0.0},              // not a number is passed over
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        // Both orders are tried, since the result must not depend on which file comes first. For
        // the changed file this means 0.25 either way, an absolute difference and not a signed
        // one.
        EXPECT_EQ(number({"compareWavFiles", "app", c.first, false, "app", c.second, false}), c.result);
        EXPECT_EQ(number({"compareWavFiles", "app", c.second, false, "app", c.first, false}), c.result);
    }
    EXPECT_TRUE(fAlerts.empty());
    EXPECT_EQ(number({"compareWavFiles", "app", "loop.wav", true, "app", "loop.aiff", true}), 0.0);  // flat names
}

TEST_F(EditorAudio, UnreadableFilesStopSpliceAndCompareWithTheirError) {
    cLuaGGUIWindow& w = audioWindow();
    // Covers a file that does not exist and one that exists but cannot be decoded. The comparison
    // has the bad file once in second and once in first place, as an error in either must stop it.
    const struct {
        LuaValueList call;
        const char* error;
    } kCases[] = {
        {{"spliceLoop", "app", "audio/missing.wav", false, 10, "Hits", "Peaks", "Onsets", 0.5, 0.5, 0.5},
         "no such file app,audio/missing.wav (note CASE SENSITIVE!)"},
        {{"spliceLoop", "app", "audio/text.wav", false, 10, "Hits", "Peaks", "Onsets", 0.5, 0.5, 0.5},
         "parseWav UNKNOWN FORMAT"},
        {{"compareWavFiles", "app", "audio/loop.wav", false, "app", "audio/text.wav", false},
         "parseWav UNKNOWN FORMAT"},
        {{"compareWavFiles", "app", "audio/missing.wav", false, "app", "audio/loop.wav", false},
         "no such file app,audio/missing.wav (note CASE SENSITIVE!)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        // A known text, so that a failed splice which had already cleared or filled the object
        // would be noticed.
        fStore->setString(fStore->nameToId("Hits"), "kept", -1);
        fAlerts.clear();
        EXPECT_TRUE(call(w, c.call).empty());
        ASSERT_EQ(fAlerts.size(), 1u);
        // Searched for within the alert, which may carry more text around the error.
        EXPECT_NE(fAlerts[0].find(c.error), std::string::npos) << fAlerts[0];
        EXPECT_EQ(textOf("Hits"), "kept");  // nothing stored
    }
}

TEST_F(EditorAudio, LoadedFilesFormAListThatOnlyGrows) {
    cLuaGGUIWindow& w = audioWindow();
    // A missing file gives -1 and takes no place in the list, so the next file that loads still
    // gets index 0.
    EXPECT_EQ(load("audio/missing.wav"), -1);
    EXPECT_TRUE(w.getWavData().empty());
    // Loading the same file twice gives two indexes, though both entries share one cached
    // resource.
    EXPECT_EQ(load("audio/loop.aiff"), 0);
    EXPECT_EQ(load("audio/loop.aiff"), 1);
    EXPECT_EQ(number({"loadWavFile", "app", "ramp-stereo.aiff", true}), 2.0);
    EXPECT_EQ(load("audio/loop-3ch.wav"), 3);
    EXPECT_EQ(load("audio/text.wav"), 4);  // it exists; decoding fails only when it is used
    ASSERT_EQ(w.getWavData().size(), 5u);
    EXPECT_EQ(w.getWavData()[0].fResource, w.getWavData()[1].fResource);  // one cache entry
    EXPECT_EQ(w.getWavData()[2].fName, "ramp-stereo.aiff");
    EXPECT_TRUE(w.getWavData()[2].fFlat);

    // Lengths are in frames, not samples: index 2 holds 600 samples in two channels and reports
    // 300, and the three-channel file reports the same length as the mono loop.
    const struct {
        int32_t index;
        double length, rate;
    } kCases[] = {{0, kLoopFrames, kLoopRate}, {2, 300, 32000}, {3, kLoopFrames, kLoopRate}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(number({"getWavLength", c.index}), c.length);
        EXPECT_EQ(number({"getWavRate", c.index}), c.rate);
    }
    // The cache holds the audio channel after channel, scaled so that its peak is 0.758.
    const std::vector<float> ramp = decoded(w, 2);
    ASSERT_EQ(ramp.size(), 600u);
    // The file's samples count up in steps of 1/1024 across both channels, peaking at 599/1024.
    // Frame 1 of the first channel is therefore 2/1024, scaled to about 0.00253. Were the cache
    // interleaved, position 1 would hold 1/1024 scaled, half of that.
    EXPECT_EQ(ramp[1], 2.0f / 1024.0f * (0.758f / (599.0f / 1024.0f)));
    EXPECT_TRUE(fAlerts.empty());
    fAlerts.clear();
    // The text file got its index without complaint; asking for its length is the first use that
    // needs it decoded, and so the first to raise the error.
    EXPECT_TRUE(call(w, {"getWavLength", 4}).empty());
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_NE(fAlerts[0].find("parseWav UNKNOWN FORMAT"), std::string::npos) << fAlerts[0];
}

TEST_F(EditorAudio, AddSampleDataMixesWithTheFadeWeightsAfterItsAlert) {
    cLuaGGUIWindow& w = audioWindow();
    const int32_t source = load("audio/half.wav");  // 0.758 everywhere once scaled
    // The fades span three decades over the count. Fading in, frame i of 1000 weighs 0.001 *
    // 10^(3(i+1)/1000): about 0.001007 at first and 1 at last. Fading out mirrors it, from
    // 10^-0.003, about 0.993, down to 0.001. The gain of 0.5 multiplies these weights.
    const struct {
        const char* target;
        int32_t fade;
        double gain;
        float first, last;  // the weights of the first and the last of 1000 frames
    } kCases[] = {
        {"audio/zeros1.wav", 0, 1.0, 1.0f, 1.0f},
        {"audio/zeros2.wav", 1, 0.5, 0.5f * 0.001f * std::pow(10.0f, 0.003f), 0.5f},
        {"audio/zeros3.wav", -1, 0.5, 0.5f * 0.001f * std::pow(10.0f, 2.997f), 0.5f * 0.001f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fade);
        // A fresh silent target for each case, so the mixed values are the weighted source alone.
        // The source has index 0, so the first target gets index 1, which the last call of this
        // test relies on.
        const int32_t target = load(c.target);
        fAlerts.clear();
        // The arguments are index, frame offset and channel of the source, the frame count, the
        // same three for the target, then fade and gain. Target frames 500 to 1499 are written, so
        // 499 and 1500 must stay zero.
        EXPECT_TRUE(call(w, {"addSampleData", source, 100, 0, 1000, target, 500, 0, c.fade, c.gain}).empty());
        ASSERT_EQ(fAlerts.size(), 1u);
        EXPECT_EQ(fAlerts[0], "DEPRECATED, is this used? addSampleData");
        const std::vector<float> mixed = decoded(w, size_t(target));
        EXPECT_EQ(mixed[499], 0.0f);
        EXPECT_EQ(mixed[1500], 0.0f);
        // The tolerance shrinks with the weight; a fixed 1e-6 would be loose against a faded value
        // of about 0.00038.
        EXPECT_NEAR(mixed[500], c.first * 0.758f, 1e-6f * c.first);
        EXPECT_NEAR(mixed[1499], c.last * 0.758f, 1e-6f * c.last);
        if (c.fade == 0) {
            EXPECT_EQ(mixed[500], 0.758f);  // unscaled
        } else {  // a steady slope in decibels
            // The source is constant, so the ratio of neighbouring frames is the ratio of their
            // weights: 0.003 in log10, or 0.06 dB a frame, rising or falling with the sign of the
            // fade.
            const double step = std::log10(double(mixed[901]) / double(mixed[900]));
            EXPECT_NEAR(step, c.fade * 0.003, 1e-5);
        }
    }
    // Without fade and gain: added unscaled, into what was there.
    EXPECT_TRUE(call(w, {"addSampleData", source, 0, 0, 1, 1, 500, 0}).empty());
    // Index 1 is the target of the unfaded case, which left 0.758 at frame 500. Adding one more
    // frame doubles it to 1.516, which also shows that the sum is not clipped at 1.
    EXPECT_EQ(decoded(w, 1)[500], 0.758f + 0.758f);
}

TEST_F(EditorAudio, RetiredProceduresOnlyAlert) {
    cLuaGGUIWindow& w = audioWindow();
    // Still returns a value, -1, where a script expects an index, but adds nothing to the list of
    // loaded audio.
    EXPECT_EQ(call(w, {"createSampleBuffer", 1, 2, 3}), (LuaValueList{-1}));
    EXPECT_TRUE(call(w, {"clearSampleData", 0}).empty());
    EXPECT_EQ(fAlerts, (std::vector<std::string>{"DEPRECATED, is this used? createSampleBuffer",
                                                  "DEPRECATED, is this used? clearSampleData"}));
    EXPECT_TRUE(w.getWavData().empty());
}

// A recorder whose recording the test sets; it keeps the arguments it was called with.
class cFakeRecorder final : public Model::iAudioScratchPad {
public:
    bool haveRecording() const override { return fHave; }
    // Hands out a pointer into fImage rather than new memory, so fImage must not change while the
    // caller holds it. An empty fImage plays a recorder that cannot make a file: null and size 0.
    // The arguments are kept as floats, the flag as 1 or 0.
    unsigned char* createWaveFile(unsigned int& oSize, float iFade, unsigned int iStart, unsigned int iEnd,
                                  bool iCircular) override {
        fCreated = {iFade, float(iStart), float(iEnd), iCircular ? 1.0f : 0.0f};
        oSize = fImage.empty() ? 0 : unsigned(fImage.size());
        return fImage.empty() ? nullptr : reinterpret_cast<unsigned char*>(fImage.data());
    }
    // Only notes the pointer; the memory belongs to fImage and must not be released here.
    void freeWaveFile(unsigned char* iImage) override { fFreed.push_back(iImage); }
    // A round length makes the conversion from fractions easy to follow: 0.25 becomes position
    // 250.
    int32_t getSampleSize() const override { return 1000; }
    // Appends 0, 0.25, 0.5 and so on, so the stored bytes can be worked out from the point count
    // alone.
    void getWavePoints(int iStart, int iEnd, bool iAbsolute, int iPoints, std::vector<float>& oPoints) override {
        fPointCalls.push_back({iStart, iEnd, iAbsolute ? 1 : 0, iPoints});
        for (int p = 0; p < iPoints; ++p) oPoints.push_back(float(p) * 0.25f);
    }

    bool fHave = true;
    std::string fImage = "RIFF-image";
    // Holds the arguments of the latest createWaveFile call and is empty until there is one,
    // whereas fFreed gathers pointers over the whole test.
    std::vector<float> fCreated;
    std::vector<unsigned char*> fFreed;
    std::vector<std::vector<int>> fPointCalls;
};

TEST_F(EditorAudio, RecorderProceduresPassTheRangeToTheRecorder) {
    cLuaGGUIWindow& w = audioWindow();
    const std::string saved = "Recordings/take.wav";
    // Reads the file anew at each use, so one lambda serves before and after the save. A file that
    // does not exist reads as an empty text, which the checks for "nothing written" rely on.
    const auto savedBytes = [&] { return readFile(getMarzelGlobals()->getFullPath("user", saved.c_str(), false)); };
    // No recorder in the graph: nothing written, nothing stored, nothing returned.
    fStore->setString(fStore->nameToId("Peaks"), "kept", -1);
    EXPECT_TRUE(call(w, {"saveWaveFileFromAudioRecorder", saved}).empty());
    EXPECT_TRUE(call(w, {"getWavePointsFromAudioRecorder", "Peaks", 4}).empty());
    EXPECT_EQ(savedBytes(), "");
    EXPECT_EQ(textOf("Peaks"), "kept");

    cFakeRecorder recorder;
    fStore->setAudioScratchPad(&recorder);
    recorder.fHave = false;  // a recorder without a recording
    EXPECT_TRUE(call(w, {"saveWaveFileFromAudioRecorder", saved}).empty());
    // Without a recording the procedure must stop before it asks for an image.
    EXPECT_TRUE(recorder.fCreated.empty());
    recorder.fHave = true;
    recorder.fImage.clear();  // a recording that makes no file
    EXPECT_TRUE(call(w, {"saveWaveFileFromAudioRecorder", saved, 0.5, 3, 9, true}).empty());
    EXPECT_EQ(recorder.fCreated, (std::vector<float>{0.5f, 3.0f, 9.0f, 1.0f}));
    EXPECT_EQ(savedBytes(), "");
    recorder.fImage = "RIFF-image";
    EXPECT_TRUE(call(w, {"saveWaveFileFromAudioRecorder", saved}).empty());
    // What the script leaves out arrives as no fade, start 0, end 0 and not circular.
    EXPECT_EQ(recorder.fCreated, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(savedBytes(), "RIFF-image");
    // One image given back after two calls that asked for one: the null of the failed attempt was
    // not passed to freeWaveFile.
    ASSERT_EQ(recorder.fFreed.size(), 1u);
    EXPECT_EQ(recorder.fFreed[0], reinterpret_cast<unsigned char*>(recorder.fImage.data()));
    // A write that fails comes back as a text; the image is given back all the same.
    const LuaValueList failed = call(w, {"saveWaveFileFromAudioRecorder", "../outside.wav"});
    ASSERT_EQ(failed.size(), 1u);
    // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(failed[0].asString().rfind("Error in saveWaveFileFromAudioRecorder:", 0), 0u) << failed[0].asString();
    EXPECT_EQ(recorder.fFreed.size(), 2u);
    EXPECT_TRUE(fAlerts.empty());

    // Fractions of the recording unless absolute; 0 to 1 covers it all.
    const struct {
        LuaValueList call;
        std::vector<int> passed;  // start, end, absolute, points
    } kCases[] = {
        {{"getWavePointsFromAudioRecorder", "Peaks", 3}, {0, 1000, 0, 3}},
        {{"getWavePointsFromAudioRecorder", "Peaks", 2, 0.25, 0.5}, {250, 500, 0, 2}},
        {{"getWavePointsFromAudioRecorder", "Peaks", 2, 10.9, 20, true}, {10, 20, 1, 2}},
        {{"getWavePointsFromAudioRecorder", "Peaks", 0}, {0, 1000, 0, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.passed[3]);
        recorder.fPointCalls.clear();
        EXPECT_TRUE(call(w, c.call).empty());
        ASSERT_EQ(recorder.fPointCalls.size(), 1u);
        EXPECT_EQ(recorder.fPointCalls[0], c.passed);
        std::vector<float> points;
        for (int p = 0; p < c.passed[3]; ++p) points.push_back(float(p) * 0.25f);
        EXPECT_EQ(bytesOf("Peaks"), std::string(reinterpret_cast<const char*>(points.data()), 4 * points.size()));
    }
    // The store still points to the local recorder, which ends with this function while the
    // fixture goes on to use and release the store.
    fStore->setAudioScratchPad(nullptr);
}

TEST_F(EditorAudio, ScanAndManageSamplesStartsTheSampleLibraryOnce) {
    cLuaGGUIWindow& w = audioWindow();
    // The test shows that the procedure makes the manager, so there must be none beforehand.
    ASSERT_FALSE(getMarzelGlobals()->getSampleManager());
    EXPECT_TRUE(call(w, {"scanAndManageSamples", Diluculum::LuaValueMap{{LuaValue(1), LuaValue("app")}}}).empty());
    EXPECT_TRUE(fAlerts.empty());
    // Keeping this pointer lets the second scan be compared with it: even an empty list of roots
    // must reuse the manager and not replace it.
    const pAESampleManager manager = getMarzelGlobals()->getSampleManager();
    EXPECT_TRUE(manager);
    EXPECT_TRUE(call(w, {"scanAndManageSamples", Diluculum::LuaValueMap{}}).empty());
    EXPECT_EQ(getMarzelGlobals()->getSampleManager(), manager);
    // The entries of the list must be strings; a number raises the type error and is not turned
    // into a name.
    call(w, {"scanAndManageSamples", Diluculum::LuaValueMap{{LuaValue(1), LuaValue(2.0)}}});
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_NE(fAlerts[0].find("Type mismatch: 'string' was expected but 'number' was found."), std::string::npos);
}

// Every bad index, channel, range or name raises one alert naming the procedure and the value,
// and reads or writes nothing outside the data (run under AddressSanitizer).
TEST_F(EditorAudio, BadIndexesChannelsRangesAndNamesRaise) {
    cLuaGGUIWindow& w = audioWindow();
    const int32_t mono = load("audio/half.wav");             // 2000 frames, one channel
    const int32_t stereo = load("audio/ramp-stereo.aiff");  // 300 frames, two channels
    // An object that exists but is not a string, so that lookups are tested for the wrong type as
    // well as for an unknown name.
    fStore->createObject("Level", Model::kTypeFloat);
    // Taken before the bad calls and compared after them, to show that no refused mix wrote into
    // the target.
    const std::vector<float> before = decoded(w, size_t(stereo));
    // Several ranges miss by one frame: 299 + 2 is 301 of 300, and 1999 + 2 is 2001 of 2000. With
    // 2147483647 as both offset and count, a 32-bit sum would overflow and could pass as small.
    // That alert names offset 0, the source's, so the source range is checked before the target's.
    const struct {
        LuaValueList call;
        const char* error;
    } kCases[] = {
        {{"getWavLength", 2}, "getWavLength: no such audio index 2"},
        {{"getWavRate", -1}, "getWavRate: no such audio index -1"},
        {{"swapWavData", 7, "S_SampleSourcePtr"}, "swapWavData: no such audio index 7"},
        {{"swapWavData", mono, "Nothing"}, "swapWavData: no string object named Nothing"},
        {{"swapWavData", mono, "Level"}, "swapWavData: no string object named Level"},
        {{"swapWavData", mono, "Hits"}, "swapWavData: no number object named HitsCount"},
        {{"addSampleData", 9, 0, 0, 1, stereo, 0, 0}, "addSampleData: no such audio index 9"},
        {{"addSampleData", mono, 0, 0, 1, -3, 0, 0}, "addSampleData: no such audio index -3"},
        {{"addSampleData", mono, 0, 1, 1, stereo, 0, 0}, "addSampleData: no such channel 1"},
        {{"addSampleData", mono, 0, 0, 1, stereo, 0, 2}, "addSampleData: no such channel 2"},
        {{"addSampleData", mono, 0, 0, 1, stereo, 0, -1}, "addSampleData: no such channel -1"},
        {{"addSampleData", mono, -1, 0, 1, stereo, 0, 0}, "addSampleData: frames outside the audio: offset -1, count 1"},
        {{"addSampleData", mono, 0, 0, 301, stereo, 0, 1}, "addSampleData: frames outside the audio: offset 0, count 301"},
        {{"addSampleData", mono, 0, 0, 2, stereo, 299, 1}, "addSampleData: frames outside the audio: offset 299, count 2"},
        {{"addSampleData", mono, 1999, 0, 2, stereo, 0, 1}, "addSampleData: frames outside the audio: offset 1999, count 2"},
        {{"addSampleData", mono, 0, 0, 2147483647, stereo, 2147483647, 0},
         "addSampleData: frames outside the audio: offset 0, count 2147483647"},
        {{"addSampleData", mono, 0, 0, -5, stereo, 0, 0}, "addSampleData: bad count -5"},
        {{"spliceLoop", "app", "audio/loop.wav", false, 10, "Nothing", "Peaks", "Onsets", 0.5, 0.5, 0.5},
         "spliceLoop: no string object named Nothing"},
        {{"spliceLoop", "app", "audio/loop.wav", false, 10, "Hits", "Level", "Onsets", 0.5, 0.5, 0.5},
         "spliceLoop: no string object named Level"},
        {{"spliceLoop", "app", "audio/loop.wav", false, 10, "Hits", "Peaks", "", 0.5, 0.5, 0.5},
         "spliceLoop: no string object named "},
        {{"spliceLoop", "app", "audio/loop.wav", false, 0, "Hits", "Peaks", "Onsets", 0.5, 0.5, 0.5},
         "cWaveSplicer: bad point count"},
        {{"getWavePointsFromAudioRecorder", "Nothing", 4}, "getWavePointsFromAudioRecorder: no string object named Nothing"},
        {{"getWavePointsFromAudioRecorder", "Peaks", -4}, "getWavePointsFromAudioRecorder: bad count -4"},
        {{"saveWaveFileFromAudioRecorder", "take.wav", 0, -1}, "saveWaveFileFromAudioRecorder: bad position -1"},
        {{"saveWaveFileFromAudioRecorder", "take.wav", 0, 0, -2}, "saveWaveFileFromAudioRecorder: bad position -2"},
    };
    fAlerts.clear();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        fStore->setString(fStore->nameToId("Hits"), "kept", -1);
        fAlerts.clear();
        EXPECT_TRUE(call(w, c.call).empty());
        // addSampleData raises its deprecation alert before it checks its arguments, so its
        // failures give two alerts, and the error is the last.
        ASSERT_EQ(fAlerts.size(), c.call[0].asString() == "addSampleData" ? 2u : 1u);
        const std::string& alert = fAlerts.back();
        // Compares the end of the alert, so nothing may follow the error text; a wrong or longer
        // value in the message would fail.
        EXPECT_EQ(alert.substr(alert.size() - std::strlen(c.error)), c.error) << alert;
        EXPECT_EQ(textOf("Hits"), "kept");
        // The refused swapWavData calls must leave the source pointer object at zero, and so must
        // the other procedures.
        EXPECT_EQ(recordToken("S_SampleSourcePtr"), 0u);
    }
    EXPECT_EQ(decoded(w, size_t(stereo)), before);
    // No swap is on record for the count object either, so a refused swapWavData leaves nothing
    // behind in the window.
    EXPECT_EQ(w.getWavSwap(fStore->nameToId("S_SampleSourcePtrCount")), nullptr);
}

} // namespace

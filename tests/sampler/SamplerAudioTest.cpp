// The drum sampler's sound, checked with sox: a groove written by python3-mido is served batch
// by batch by a MIDI source block to a sampler block on the scanned sample library, once from
// a kit of WAV files and once from the same hits as SOLK files, and rendered at 48 kHz to
// 24-bit WAV files. The renders must be loud enough and unclipped, every note must start on
// time, and the two kits must sound the same.
#include "../graph/TestBlocks.h"
#include "../samples/SampleStoreTestSupport.h"
#include "../support/EngineBatch.h"
#include "BlockFactory.h"
#include "GlobalsTestTree.h"
#include "MarzelGlobals.h"
#include "MidiFile.h"
#include "SOLKTestEncoder.h"
#include "SoxRun.h"
#include "TestFolders.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace MarzelTest;

namespace {

constexpr float kRate = 48000.0f;
const int kNotes[] = {36, 38, 42};

// Three bars at 120 beats per minute: kick on 1 and 3, snare on 2 and 4, hats on the
// off-beats, velocities varying; one note every quarter of a second.
const char* const kGrooveScript = R"(
import sys, mido
f = mido.MidiFile(ticks_per_beat=480)
t = mido.MidiTrack()
f.tracks.append(t)
last = 0
for i in range(24):
    beat, off = divmod(i, 2)
    note = 42 if off else (36 if beat % 2 == 0 else 38)
    vel = 60 + (i * 37) % 64
    at = i * 240
    t.append(mido.Message('note_on', note=note, velocity=vel, time=at - last))
    t.append(mido.Message('note_off', note=note, velocity=0, time=120))
    last = at + 120
f.save(sys.argv[1])
)";

const std::string kSamplerFile =
    "OutPortName\nMain\t2\tL\tR\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n"
    "Drums\tdrums\tL\tL\tR\n---\n"
    "36\tDrums\t036\n38\tDrums\t038\n42\tDrums\t042\n";

// A hit: a tone (and noise for the snare and hat) decaying within a few tens of milliseconds.
std::vector<float> hit(int iNote) {
    std::vector<float> samples(9600);
    const float tone = iNote == 36 ? 60.0f : iNote == 38 ? 190.0f : 7000.0f;
    const std::vector<float> noise = TestSignals::noise(samples.size(), static_cast<uint32_t>(iNote), 1.0f);
    const float noiseShare = iNote == 36 ? 0.0f : iNote == 38 ? 0.5f : 0.8f;
    for (size_t n = 0; n < samples.size(); ++n) {
        const float t = static_cast<float>(n) / kRate;
        const float body = std::sin(2.0f * 3.14159265f * tone * t) * (1.0f - noiseShare) + noise[n] * noiseShare;
        samples[n] = 0.7f * body * std::exp(-t / 0.02f);
    }
    return samples;
}


struct cNoteAt {
    int64_t frame;
    PlugWrap::cMidiEvent event;
};

// The groove's events at their frames (480 ticks per quarter note at 120 beats per minute).
std::vector<cNoteAt> readGroove(const std::filesystem::path& iFile) {
    const std::string bytes = readFileBytes(iFile);
    cMidiParserReadStreamMem stream(static_cast<int>(bytes.size()), bytes.data());
    cMidiFile file;
    EXPECT_EQ(file.load(&stream), cMidiFile::kLoadOk);
    std::vector<cNoteAt> notes;
    for (const cMidiFileTrack& track : file.fTracks) {
        int64_t tick = 0;
        for (const Model::cMidiFileEvent& event : track.fEvents) {
            tick += event.fTime;
            const int64_t frame = tick * static_cast<int64_t>(file.fTempo) * 48 / 1000 / file.fTicksPerQuarterNote;
            PlugWrap::cMidiEvent midi;
            midi.fStatus = event.fStatus;
            midi.fData1 = event.fData1;
            midi.fData2 = event.fData2;
            notes.push_back({frame, midi});
        }
    }
    return notes;
}

class SamplerAudio : public ::testing::Test {
protected:
    void SetUp() override {
        const auto kits = fTree.sound() / "Kits";
        writeTextFile(kits / "001234_Wav.kpinfo", "");
        writeTextFile(kits / "001235_Solk.kpinfo", "");
        for (int note : kNotes) {
            char key[8];
            std::snprintf(key, sizeof(key), "%03d", note);
            const std::vector<float> samples = hit(note);
            writeFloatWav(kits / ("001234_" + std::string(key) + "_CL_hits.wav"), samples, samples, 48000);
            writeTextFile(kits / ("001235_" + std::string(key) + "_CL_hits.solk"), encodeSOLK(samples, samples).sample);
            writeTextFile(kits / ("001234_" + std::string(key) + "_Wav.stackv3"), oneLayerStackText("001234_" + std::string(key) + "_XX_hits"));
            writeTextFile(kits / ("001235_" + std::string(key) + "_Solk.stackv3"), oneLayerStackText("001235_" + std::string(key) + "_XX_hits"));
        }
        flushMarzelGlobals();
        fGlobals = getMarzelGlobals();
        fGlobals->scanAndManageSamples({"sound"});

        const std::filesystem::path script = fFolder.path() / "groove.py";
        writeTextFile(script, kGrooveScript);
        const std::filesystem::path groove = fFolder.path() / "groove.mid";
        ASSERT_EQ(runTool("/usr/bin/python3", {script.string(), groove.string()}, {}, fFolder.path() / "python.log"), 0)
            << readFileBytes(fFolder.path() / "python.log");
        fGroove = readGroove(groove);
        ASSERT_EQ(fGroove.size(), 48u);
    }
    void TearDown() override {
        fGlobals.reset();
        flushMarzelGlobals();
    }

    // Renders the groove from kit piece iKitPiece into a 24-bit WAV file.
    std::filesystem::path render(int iKitPiece) {
        cEngineBatch batch(16384);
        batch.fStore->setFloat(batch.fStore->createObject("SampleRate", Model::kTypeFloat), kRate);
        Block::pBlock sampler = Block::cBlockFactory().createBlock(
            batch.blockArguments("Root/Drum", "cMQSampler", kSamplerFile, "Drum_", false, false, fGlobals));
        auto source = std::make_shared<cMidiSourceBlock>("Root/source");
        Block::cConnection(source, "outMidi", sampler, "inMidi", true).connect();
        preparePorts({source.get(), sampler.get()});
        sampler->prepare(kRate);
        batch.fDriveManager->rebuildDriveList();
        batch.fStore->setFloat(batch.fStore->nameToId("Drum_Drums_KPSelection"), static_cast<float>(iKitPiece));
        batch.fStore->flushNotificationQueue(batch.fBlockParamHandle);
        batch.fStore->setFloat(batch.fStore->nameToId("IdleTimerTick"), 1.0f);
        // Every head arrives before the groove starts (the loader thread brings the SOLK files).
        for (int i = 0; i < 4000 && batch.fStore->getFloat(batch.fStore->nameToId("Drum_LoadingData")) != 0.0f; ++i) {
            batch.fStore->setFloat(batch.fStore->nameToId("IdleTimerTick"), static_cast<float>(i + 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(batch.fStore->getFloat(batch.fStore->nameToId("Drum_LoadingProgress")), 1.0f);

        const int64_t frames = fGroove.back().frame + static_cast<int64_t>(kRate);
        std::vector<float> left, right;
        Block::cAudioBatchBuffer out = makeBuffer(2);
        size_t next = 0;
        for (int64_t start = 0; start < frames; start += Block::kBatchFrames) {
            const int32_t time = static_cast<int32_t>(start % Block::kBatchTimeModulo);
            source->fEvents.clear();
            for (; next < fGroove.size() && fGroove[next].frame < start + Block::kBatchFrames; ++next) {
                PlugWrap::cMidiEvent event = fGroove[next].event;
                event.fSampleOffset = static_cast<int32_t>(fGroove[next].frame - start);
                source->fEvents.push_back(event);
            }
            if (!source->fEvents.empty()) source->wakeUp(0, time);
            batch.beginBatch(time);
            pullPort(*sampler, 1000, out, time);
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) {
                left.push_back(out.fGain == 0.0f ? 0.0f : out.channel(0)[i]);
                right.push_back(out.fGain == 0.0f ? 0.0f : out.channel(1)[i]);
            }
        }
        for (float s : left) EXPECT_TRUE(std::isfinite(s));
        const std::filesystem::path floats = fFolder.path() / ("render" + std::to_string(iKitPiece) + "f.wav");
        const std::filesystem::path wav = fFolder.path() / ("render" + std::to_string(iKitPiece) + ".wav");
        writeFloatWav(floats, left, right, 48000);
        EXPECT_EQ(runSox({"-D", floats.string(), "-b", "24", wav.string()}, fFolder.path() / "convert.log"), 0);
        return wav;
    }

    // A field of sox's "stats" report of the inputs after the effects, as a number.
    double stat(const std::vector<std::string>& iInputs, const std::string& iField,
                const std::vector<std::string>& iEffects = {}) {
        std::string report;
        std::vector<std::string> arguments = iInputs;
        arguments.push_back("-n");
        arguments.insert(arguments.end(), iEffects.begin(), iEffects.end());
        arguments.push_back("stats");
        EXPECT_EQ(runSox(arguments, fFolder.path() / "stats.log", &report), 0) << report;
        const std::string value = soxField(report, iField);
        return value.empty() ? NAN : std::stod(value);
    }

    cScratchFolder fFolder{"sampler-audio"};  // first: the tree below moves TMPDIR
    cGlobalsTree fTree;
    pMarzelGlobals fGlobals;
    std::vector<cNoteAt> fGroove;
};

} // namespace

TEST_F(SamplerAudio, WavAndSolkKitsPlayTheGrooveOnTimeAndAlike) {
    const std::filesystem::path wav = render(1234);
    const std::filesystem::path solk = render(1235);
    for (const auto& file : {wav, solk}) {
        SCOPED_TRACE(file.filename().string());
        const double peak = stat({file.string()}, "Pk lev dB");
        EXPECT_GT(peak, -30.0);
        EXPECT_LT(peak, -0.1);
        RecordProperty(file.stem().string() + "_peak_dB", std::to_string(peak));
        std::string report;
        runSox({file.string(), "-n", "stats"}, fFolder.path() / "clip.log", &report);
        EXPECT_NE(report.find("Num samples"), std::string::npos);
        EXPECT_EQ(report.find("clipped"), std::string::npos);
        // Every note starts within a millisecond of its time, at least 20 dB above what precedes it.
        for (const cNoteAt& note : fGroove) {
            if ((note.event.fStatus & 0xF0) != 0x90) continue;
            const double at = static_cast<double>(note.frame) / kRate;
            SCOPED_TRACE(at);
            const double onset = stat({file.string()}, "RMS lev dB", {"trim", std::to_string(at + 0.001), "0.003"});
            const double before = stat({file.string()}, "RMS lev dB", {"trim", std::to_string(at - 0.003), "0.003"});
            EXPECT_GT(onset - (std::isfinite(before) ? before : -200.0), 20.0);
        }
    }
    const double signal = stat({wav.string()}, "RMS lev dB");
    const double difference = stat({"-m", "-v", "1", wav.string(), "-v", "-1", solk.string()}, "RMS lev dB");
    EXPECT_LT(difference, signal - 40.0);
}

// The drum sampler block against DrumGizmo (Debian's drumgizmo), side by side at 48 kHz on the
// same dense groove of three minutes from the same WAV hits (three instruments, one layer,
// left and right channels): ours through the block, with filter and EQ off and, recorded
// beside it, with the filter and 12 EQ bands on; DrumGizmo's command-line program as a child
// process, timed by its CPU time less that of a run that renders nothing. Each reports its
// real-time factor ("rtf": seconds of audio per second of CPU). Run pinned to one core.
//
// Where the time goes (callgrind, instructions of the whole program; about 7 voices sound at
// once, one close microphone each, at one source frame per output frame):
// - filter and EQ off: 1.28 G instructions (1.69 G before the plain voice batch below, 3.7 G
//   before the unit-rate path), about 1,300 per voice and batch, a twentieth of it the
//   benchmark's own setup. A voice without envelopes, fades, EQ, filter or output filter reads
//   its batch's values of 1 from a constant table and calls its close chain's plain batch, which
//   adds the player's frames straight into the output; overhead/room chains that have settled
//   are skipped until the next trigger. The player's unit-rate batch takes half: its arithmetic,
//   kept for bit-identical output (four products and three sums per frame, then the blend,
//   which for a mono sample at the centre balance is one product), a quarter; its per-batch
//   checks (rate, NaN guards, window) a sixth; the window refills 6 %. The voice's per-batch
//   bookkeeping (routing, flags, the chain call) is about a sixth, the liveness tests 4 %, the
//   engine's per-batch parameter reads and the block around it about a tenth.
// - filter and 12 EQ bands on: 16 G instructions (25 G with each voice's stages alone, 32 G
//   before the EQ pipeline). The voice manager runs the close chains' stages of all its voices
//   side by side, one voice a vector lane: the EQ of up to eight voices at once as a pipeline of
//   the bands (in one AVX vector where the processor has it), the state-variable filters of up to
//   eight voices of one type in two SSE vectors. By time (perf): the EQ pipeline 27 %, its
//   per-batch setup (the lanes' coefficients, states and frames) 9 %; the amplitude and filter
//   envelopes, ticked every 2 frames in double precision, 16 %; the state-variable filter 13 %,
//   which is bound by its recursion (two passes a frame, each a chain of dependent products and
//   sums with rounding), not by its arithmetic. Each voice still does every band's five products
//   and four sums and the rounding per frame, in the order that keeps its output bit for bit.
#include "AEMultiSample.h"
#include "AERawSample.h"
#include "AESampleStore.h"
#include "BlockFactory.h"
#include "BlockLimits.h"
#include "BlockSystem.h"
#include "DriveManager.h"
#include "Model.h"
#include "PemAudioFiles.h"
#include "SamplerBenchSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRate = 48000;
constexpr int kGrooveSeconds = 180;
constexpr int kSixteenthsPerSecond = 8;  // 120 beats per minute
const int kNotes[] = {36, 38, 42};
const char* const kNames[] = {"Kick", "Snare", "Hat"};

// A hit of one second: a tone and noise decaying over a few hundred milliseconds.
std::vector<float> hit(int iIndex) {
    std::vector<float> samples(kRate);
    const float tone = iIndex == 0 ? 55.0f : iIndex == 1 ? 190.0f : 6000.0f;
    uint32_t seed = 12345u + static_cast<uint32_t>(iIndex);
    for (size_t n = 0; n < samples.size(); ++n) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        const float t = static_cast<float>(n) / kRate;
        samples[n] = 0.5f * (0.6f * std::sin(6.2831853f * tone * t) + 0.4f * noise) * std::exp(-t / 0.15f);
    }
    return samples;
}

// The groove: every sixteenth, the hat; kick and snare alternate on the quarters; velocities vary.
struct cHit {
    int64_t frame;
    int note;
    int velocity;
};
std::vector<cHit> groove() {
    std::vector<cHit> hits;
    const int64_t step = kRate / kSixteenthsPerSecond;
    for (int64_t i = 0; i < static_cast<int64_t>(kGrooveSeconds) * kSixteenthsPerSecond; ++i) {
        const int velocity = 50 + static_cast<int>((i * 37) % 70);
        if (i % 4 == 0) hits.push_back({i * step, (i / 4) % 2 == 0 ? 36 : 38, velocity});
        hits.push_back({i * step, 42, velocity});
    }
    return hits;
}

// In-memory stacks of the hits: kit piece 1, stroke types "036", "038", "042".
class cBenchKit final : public iAESampleStore {
public:
    cBenchKit() {
        for (int i = 0; i < 3; ++i) {
            auto channel = std::make_shared<std::vector<float>>(hit(i));
            const pAESampleChannel channels[2] = {channel, channel};
            fSamples.push_back(std::make_unique<cAERawSample>(static_cast<float>(kRate), channels));
            std::vector<iAESampleDataSupplier*> suppliers(9, nullptr);
            suppliers[0] = fSamples.back().get();
            fStacks[kNotes[i]] = std::make_shared<cAEMemoryMultiSample>(suppliers, std::vector<float>(9, 1.0f));
        }
    }
    pAESampleManager getSampleManager() override { return nullptr; }
    pMultiSample getMultiSample(int iKitPiece, int iStroke) override {
        const auto found = fStacks.find(iStroke);
        return iKitPiece == 1 && found != fStacks.end() ? found->second : nullptr;
    }
    int32_t strokeTypeNameToId(const std::string& iName) override { return std::stoi(iName); }

private:
    std::vector<std::unique_ptr<cAERawSample>> fSamples;
    std::map<int, pMultiSample> fStacks;
};

const std::string kSamplerFile =
    "OutPortName\nMain\t2\tL\tR\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n"
    "Kick\tkick\tL\tL\tR\nSnare\tsnare\tL\tL\tR\nHat\that\tL\tL\tR\n---\n"
    "36\tKick\t036\n38\tSnare\t038\n42\tHat\t042\n";

void BM_MQSamplerGroove(benchmark::State& ioState) {
    const bool filters = ioState.range(0) != 0;
    const std::vector<cHit> hits = groove();
    const int64_t frames = static_cast<int64_t>(kGrooveSeconds + 1) * kRate;
    for (auto _ : ioState) {
        ioState.PauseTiming();
        MarzelBench::cQuietObserver quiet;
        Model::pStore store = ModelStore_createInstance(16384);
        store->setFloat(store->createObject("SampleRate", Model::kTypeFloat), static_cast<float>(kRate));
        Model::ObserverHandle handle = store->connectObserver(quiet, false);
        auto drivers = std::make_shared<Block::cDriveManager>();
        Block::pBlock sampler = Block::cBlockFactory().createBlock(
            Block::cCreateArguments{.fPath = "Root/Drum", .fClassName = "cMQSampler", .fModel = store,
                                    .fBlockObserverHandle = handle, .fBlockParamHandle = handle,
                                    .fModelPrefix = "Drum_", .fArgString = kSamplerFile,
                                    .fSampleStore = std::make_shared<cBenchKit>(), .fDriveManager = drivers});
        auto source = std::make_shared<MarzelBench::cEventSource>();
        Block::cConnection(source, "outMidi", sampler, "inMidi", true).connect();
        MarzelBench::prepareBlocks(*source, *sampler, static_cast<float>(kRate));
        drivers->rebuildDriveList();
        for (const char* slot : kNames) {
            const std::string prefix = std::string("Drum_") + slot + "_";
            store->setFloat(store->nameToId((prefix + "KPSelection").c_str()), 1.0f);
            for (const char* on : {"EnvFiltersEnable", "Filter_Enable", "EQ_Enable"})
                store->setFloat(store->nameToId((prefix + on).c_str()), filters ? 1.0f : 0.0f);
            for (int band = 1; filters && band <= 12; ++band) {
                const std::string name = prefix + "EQ_Band" + std::to_string(band) + "_";
                store->setFloat(store->nameToId((name + "Freq").c_str()), static_cast<float>(band) / 13.0f);
                store->setFloat(store->nameToId((name + "Gain").c_str()), band % 2 ? 0.7f : 0.3f);
            }
        }
        store->flushNotificationQueue(handle);
        store->setFloat(store->nameToId("IdleTimerTick"), 1.0f);
        Block::cAudioBatchBuffer out;
        out.setNumChannels(2);
        source->fEvents.reserve(16);
        const int32_t timeStamp = Model::getOrCreate(store, "TimeStamp", 0.0f, false);
        ioState.ResumeTiming();

        size_t next = 0;
        double sum = 0.0;
        for (int64_t start = 0; start < frames; start += Block::kBatchFrames) {
            const int32_t time = static_cast<int32_t>(start % Block::kBatchTimeModulo);
            source->fEvents.clear();
            for (; next < hits.size() && hits[next].frame < start + Block::kBatchFrames; ++next) {
                PlugWrap::cMidiEvent event;
                event.fSampleOffset = static_cast<int32_t>(hits[next].frame - start);
                event.fStatus = 0x90;
                event.fData1 = static_cast<uint8_t>(hits[next].note);
                event.fData2 = static_cast<uint8_t>(hits[next].velocity);
                source->fEvents.push_back(event);
            }
            store->setFloat(timeStamp, static_cast<float>(time));
            store->flushNotificationQueue(handle);
            if (!source->fEvents.empty()) source->wakeUp(0, time);
            drivers->driveAll(time);
            out.fBatchTime = time;
            sampler->getPortManager()->getProcessor(Block::kFirstOutputPortId)->process(Block::kFirstOutputPortId, out);
            sum += out.fGain * out.channel(0)[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    ioState.counters["rtf"] = benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MQSamplerGroove)->ArgName("filters_eq")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

//==== DrumGizmo ====

void writeText(const std::filesystem::path& iPath, const std::string& iText) { std::ofstream(iPath) << iText; }

// A Standard MIDI File of format 0 with the groove's note-ons at 480 ticks per quarter note.
void writeGrooveMidi(const std::filesystem::path& iPath, const std::vector<cHit>& iHits) {
    std::string track;
    const auto variable = [&](uint32_t iValue) {
        uint8_t bytes[5];
        int n = 0;
        do {
            bytes[n++] = static_cast<uint8_t>(iValue & 0x7F);
            iValue >>= 7;
        } while (iValue != 0);
        for (int k = n - 1; k >= 0; --k) track += static_cast<char>(bytes[k] | (k > 0 ? 0x80 : 0));
    };
    int64_t lastTick = 0;
    for (const cHit& hit : iHits) {
        const int64_t tick = hit.frame * 960 / kRate;  // 120 beats per minute: 960 ticks per second
        variable(static_cast<uint32_t>(tick - lastTick));
        lastTick = tick;
        track += {static_cast<char>(0x90), static_cast<char>(hit.note), static_cast<char>(hit.velocity)};
    }
    track += {0, static_cast<char>(0xFF), 0x2F, 0};
    std::string file = "MThd";
    file += {0, 0, 0, 6, 0, 0, 0, 1, 0x01, static_cast<char>(0xE0)};
    file += "MTrk";
    const uint32_t size = static_cast<uint32_t>(track.size());
    file += {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8), static_cast<char>(size)};
    std::ofstream(iPath, std::ios::binary) << file << track;
}

// A 16-bit stereo WAV file.
void writeWav(const std::filesystem::path& iPath, const std::vector<float>& iSamples) {
    std::string data;
    for (float s : iSamples) {
        const int16_t v = static_cast<int16_t>(std::lround(std::max(-1.0f, std::min(1.0f, s)) * 32767.0f));
        for (int c = 0; c < 2; ++c) data += {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    }
    const auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    std::string file = "RIFF" + le32(static_cast<uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16);
    file += {1, 0, 2, 0};
    file += le32(kRate) + le32(kRate * 4);
    file += {4, 0, 16, 0};
    file += "data" + le32(static_cast<uint32_t>(data.size())) + data;
    std::ofstream(iPath, std::ios::binary) << file;
}

// The child's CPU seconds, or a negative number when it could not run or failed.
double childCpuSeconds(const std::vector<std::string>& iArguments) {
    std::vector<std::string> words = iArguments;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1.0;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_DrumGizmoGroove(benchmark::State& ioState) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("bm_drumgizmo_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::string instruments, map;
    for (int i = 0; i < 3; ++i) {
        const std::string name = kNames[i];
        writeWav(folder / (name + ".wav"), hit(i));
        writeText(folder / (name + ".xml"),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<instrument version=\"2.0\" name=\"" + name +
                      "\">\n <samples>\n  <sample name=\"" + name + "-1\" power=\"1\">\n"
                      "   <audiofile channel=\"L\" file=\"" + name + ".wav\" filechannel=\"1\"/>\n"
                      "   <audiofile channel=\"R\" file=\"" + name + ".wav\" filechannel=\"2\"/>\n"
                      "  </sample>\n </samples>\n</instrument>\n");
        instruments += "  <instrument name=\"" + name + "\" file=\"" + name + ".xml\">\n"
                       "   <channelmap in=\"L\" out=\"L\"/>\n   <channelmap in=\"R\" out=\"R\"/>\n  </instrument>\n";
        map += " <map note=\"" + std::to_string(kNotes[i]) + "\" instr=\"" + name + "\"/>\n";
    }
    writeText(folder / "kit.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<drumkit name=\"Bench\" samplerate=\"48000\">\n"
                                  " <channels>\n  <channel name=\"L\"/>\n  <channel name=\"R\"/>\n </channels>\n"
                                  " <instruments>\n" + instruments + " </instruments>\n</drumkit>\n");
    writeText(folder / "midimap.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<midimap>\n" + map + "</midimap>\n");
    writeGrooveMidi(folder / "groove.mid", groove());

    const int64_t frames = static_cast<int64_t>(kGrooveSeconds + 1) * kRate;
    const auto run = [&](int64_t iFrames) {
        return childCpuSeconds({"drumgizmo", "-r", "-i", "midifile", "-I",
                                "file=" + (folder / "groove.mid").string() + ",midimap=" + (folder / "midimap.xml").string(),
                                "-o", "dummy", "-e", std::to_string(iFrames), (folder / "kit.xml").string()});
    };
    double rendering = 0.0;
    for (auto _ : ioState) {
        const double empty = run(0);
        const double full = run(frames);
        if (empty < 0.0 || full < 0.0) {
            ioState.SkipWithError("drumgizmo is not installed or failed");
            break;
        }
        rendering = full - empty;
        ioState.SetIterationTime(rendering);
    }
    if (rendering > 0.0) ioState.counters["rtf"] = static_cast<double>(frames) / kRate / rendering;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DrumGizmoGroove)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

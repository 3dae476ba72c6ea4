// SOLK decoding of resident clusters in 2048-frame reads, beside libFLAC decoding the same
// 60 s of 48 kHz stereo drum hits with noise tails (made by sox) from memory to floats; and
// the block decoder per format pair, to find the slowest pair. Frames per second are the
// items processed.
#include "SOLKSample.h"
#include "SOLKTestEncoder.h"
#include "AERawSample.h"
#include "MemorySampleStream.h"

#include <FLAC/stream_decoder.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// A fixture built on first use has sox synthesize the sound and keeps it in memory twice, as FLAC
// bytes and as an encoded sample with its clusters loaded. The two SOLK benchmarks run the same
// loop and differ only in the block decoder, while the FLAC one streams its bytes through
// callbacks. All three fetch the fixture before their timed loop and divide by the same frame
// count, so their rates compare directly. The format pair benchmark needs no fixture and decodes
// random bytes.
extern char** environ;

namespace {

using MarzelTest::cMemorySampleStream;

// Runs sox and waits for it. The status starts at -1, so a failed spawn throws just like a
// non-zero exit or a death by signal.
void sox(std::vector<std::string> iArguments) {
    iArguments.insert(iArguments.begin(), "sox");
    std::vector<char*> argv;
    // argv points into these strings, so the vector must not change from here until the spawn.
    for (std::string& a : iArguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 is stderr: messages from sox stay out of the benchmark's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, "sox", &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::runtime_error("sox failed (scripts/setup.sh installs it)");
}

// A file that cannot be opened gives an empty string, not an error.
std::string readBytes(const std::filesystem::path& iPath) {
    std::ifstream in(iPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct cFixture {
    std::string flac;
    std::unique_ptr<cSOLKSample> solk;
    int frames = 0;

    cFixture() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/bm-solk-XXXXXX";
        const std::filesystem::path folder = mkdtemp(pattern);
        auto at = [&](const char* iName) { return (folder / iName).string(); };
        sox({"-n", "-r", "48000", "-c", "2", "-b", "16", at("hit.wav"), "synth", "0.5", "sine", "160-45", "sine",
             "150-40", "fade", "q", "0.002", "0.5", "0.4"});
        sox({"-n", "-r", "48000", "-c", "2", "-b", "16", at("tail.wav"), "synth", "0.5", "whitenoise", "vol", "0.25",
             "fade", "q", "0.01", "0.5", "0.49"});
        sox({"-m", at("hit.wav"), at("tail.wav"), "-t", "wavpcm", at("bar.wav")});
        // repeat adds 119 plays to the first: 120 × 0.5 s = 60 s, or 2,880,000 frames at 48 kHz.
        sox({at("bar.wav"), "-t", "wavpcm", at("all.wav"), "repeat", "119"});
        sox({at("all.wav"), at("all.flac")});
        flac = readBytes(at("all.flac"));
        cMemorySampleStream wav(readBytes(at("all.wav")));
        auto raw = cAERawSample::LoadWAV(wav);
        frames = raw->GetFrameCount();
        std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
        raw->ReadStereo(0, frames, left.data(), right.data());
        const auto file = MarzelTest::encodeSOLK(left, right);
        solk = std::make_unique<cSOLKSample>(std::make_shared<cMemorySampleStream>(file.sample), nullptr);
        // Loading belongs here, ahead of the timed loops, so that they measure decoding alone.
        for (int c = 0; c < solk->GetClusterCount(); ++c) solk->LoadCluster(c);
        // Nothing needs the files any more: the FLAC bytes, the WAV and the encoded sample are all
        // in memory.
        std::filesystem::remove_all(folder);
    }
};

cFixture& fixture() {
    static cFixture instance;
    return instance;
}

void BM_SOLKDecode(benchmark::State& iState) {
    cFixture& f = fixture();
    std::vector<float> left(2048), right(2048);
    for (auto _ : iState) {
        for (int c = 0; c < f.solk->GetClusterCount(); ++c) {
            // 32 blocks of 64 frames fill the 2048-frame buffers exactly; each cluster overwrites
            // the one before.
            f.solk->RenderBlocks(c, 0, 32, left.data(), right.data());
            benchmark::DoNotOptimize(left.data());
        }
    }
    iState.SetItemsProcessed(iState.iterations() * f.frames);
}
BENCHMARK(BM_SOLKDecode)->Unit(benchmark::kMillisecond);

void BM_SOLKDecodeScalarReference(benchmark::State& iState) {
    cFixture& f = fixture();
    std::vector<float> left(2048), right(2048);
    for (auto _ : iState) {
        for (int c = 0; c < f.solk->GetClusterCount(); ++c) {
            // The extra argument replaces the default block decoder with the scalar one;
            // everything else matches BM_SOLKDecode.
            f.solk->RenderBlocks(c, 0, 32, left.data(), right.data(), &DecompressStereoBlockScalar);
            benchmark::DoNotOptimize(left.data());
        }
    }
    iState.SetItemsProcessed(iState.iterations() * f.frames);
}
BENCHMARK(BM_SOLKDecodeScalarReference)->Unit(benchmark::kMillisecond);

// Client data for the callbacks: the read side moves position through the bytes, and the write
// side keeps just the latest FLAC frame in left and right.
struct cFlacReader {
    const std::string* bytes;
    size_t position = 0;
    std::vector<float> left, right;
};

FLAC__StreamDecoderReadStatus flacRead(const FLAC__StreamDecoder*, FLAC__byte oBuffer[], size_t* ioBytes, void* iData) {
    auto* reader = static_cast<cFlacReader*>(iData);
    // Position never passes the end, so the subtraction cannot wrap. Once it reaches the end, n is
    // 0 and the return value below reports the end of the stream.
    const size_t n = std::min(*ioBytes, reader->bytes->size() - reader->position);
    std::memcpy(oBuffer, reader->bytes->data() + reader->position, n);
    reader->position += n;
    *ioBytes = n;
    return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderWriteStatus flacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* iFrame,
                                         const FLAC__int32* const iBuffers[], void* iData) {
    auto* reader = static_cast<cFlacReader*>(iData);
    // Maps full scale to ±1: 16-bit samples are multiplied by 1 / 32768.
    const float scale = 1.0f / static_cast<float>(1 << (iFrame->header.bits_per_sample - 1));
    const unsigned n = iFrame->header.blocksize;
    // Memory is allocated only when a block is larger than those before it. Two channels are read
    // below, so the stream must be stereo.
    reader->left.resize(n), reader->right.resize(n);
    for (unsigned i = 0; i < n; ++i) {
        reader->left[i] = static_cast<float>(iBuffers[0][i]) * scale;
        reader->right[i] = static_cast<float>(iBuffers[1][i]) * scale;
    }
    benchmark::DoNotOptimize(reader->left.data());
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC refuses to initialize a stream decoder without an error callback, even an empty one.
void flacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

void BM_FLACDecode(benchmark::State& iState) {
    cFixture& f = fixture();
    for (auto _ : iState) {
        // The reader starts at byte 0 and the decoder is new on each pass, so creating and
        // deleting it is part of the measured time.
        cFlacReader reader{&f.flac};
        FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
        FLAC__stream_decoder_init_stream(decoder, flacRead, nullptr, nullptr, nullptr, nullptr, flacWrite, nullptr,
                                         flacError, &reader);
        FLAC__stream_decoder_process_until_end_of_stream(decoder);
        FLAC__stream_decoder_delete(decoder);
    }
    iState.SetItemsProcessed(iState.iterations() * f.frames);
}
BENCHMARK(BM_FLACDecode)->Unit(benchmark::kMillisecond);

// One cluster of random codes per format pair.
void BM_SOLKBlockPair(benchmark::State& iState) {
    const int a = static_cast<int>(iState.range(0)), b = static_cast<int>(iState.range(1));
    std::mt19937 random(7);
    // Room for 132 bytes in each of 32 blocks. The decoder returns where the next block starts, so
    // blocks follow each other at the length their formats take.
    std::vector<uint8_t> codes(32 * 132);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(random());
    float left[64], right[64];
    // Format 0 is given zero gain, the others a small one.
    const float gainA = a ? 0.01f : 0.0f, gainB = b ? 0.01f : 0.0f;
    for (auto _ : iState) {
        const uint8_t* p = codes.data();
        for (int block = 0; block < 32; ++block) {
            p = DecompressStereoBlockA(p, a, b, gainA, gainB, 0.1f, -0.1f, left, right);
            benchmark::DoNotOptimize(left);
        }
    }
    iState.SetItemsProcessed(iState.iterations() * 2048);
}
// Ten formats on each side make 100 runs; the short minimum time keeps the whole sweep to a few
// seconds.
BENCHMARK(BM_SOLKBlockPair)->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1), benchmark::CreateDenseRange(0, 9, 1)})
    ->MinTime(0.02);

} // namespace

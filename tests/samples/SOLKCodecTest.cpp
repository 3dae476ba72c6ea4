// Round trips through the test encoder and the decoder on sounds made by sox: the decoded
// sample, written as WAV, is compared with the original by sox itself.
#include "AERawSample.h"
#include "SOLKSample.h"
#include "SOLKTestEncoder.h"
#include "SampleTestSupport.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

using namespace MarzelTest;

namespace {

// Checks the codec by measuring what is left of a sound after encoding and decoding. Sounds that
// sox synthesises are loaded as float, encoded in both byte orders with and without a longer head
// file, decoded through the streaming supplier and written back to disk. There sox subtracts the
// decoded file from the original, and the fixture reads the level of the remainder from its
// statistics report. Silence takes a shorter path and is compared sample by sample. A separate
// disabled test uses the same encoder to write small good and malformed inputs to a folder.
class SOLKCodec : public ::testing::Test {
protected:
    std::filesystem::path path(const std::string& iName) const { return fScratch.path() / iName; }

    // The overall "RMS lev dB" that "sox ... -n stats" reports.
    double rmsLevel(const std::vector<std::string>& iArguments) {
        std::string output;
        std::vector<std::string> arguments = iArguments;
        // The null output discards the audio, so sox runs just for the report, which runSox
        // collects in output. A report that can't be parsed gives NaN, and since NaN compares
        // false with everything, the caller's EXPECT_LE then fails instead of passing unnoticed.
        arguments.insert(arguments.end(), {"-n", "stats"});
        EXPECT_EQ(runSox(arguments, path("stats.log"), &output), 0) << output;
        const std::size_t at = output.find("RMS lev dB");
        if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
        std::istringstream row(output.substr(at + std::strlen("RMS lev dB")));
        std::string level;
        if (!(row >> level)) return std::numeric_limits<double>::quiet_NaN();
        // Digital silence has no finite level. As a difference it means a perfect round trip, and
        // minus infinity passes the margin check.
        if (level == "-inf") return -std::numeric_limits<double>::infinity();
        char* end = nullptr;
        const double value = std::strtod(level.c_str(), &end);
        // The whole token must be a number: strtod stops at the first character it can't use, so
        // trailing text gives NaN.
        return *end == '\0' ? value : std::numeric_limits<double>::quiet_NaN();
    }

    cScratchFolder fScratch{"solk-codec"};
};

TEST_F(SOLKCodec, SoxSoundsSurviveTheRoundTrip) {
    const struct {
        const char* name;
        std::vector<std::string> synth;
        double margin;  // dB below the signal, or 0 for silence, which must stay exact
    } kSounds[] = {
        {"plucks", {"synth", "1", "pluck", "C3", "pluck", "G3", "fade", "0", "1", "0.3"}, 45},
        {"sweep", {"synth", "1", "sine", "60-16000", "sine", "16000-60", "vol", "0.7"}, 45},
        {"noise", {"synth", "1", "whitenoise", "vol", "0.5"}, 35},
        {"silence", {"trim", "0", "0.3"}, 0},
    };
    for (const auto& sound : kSounds) {
        for (int channels : {1, 2}) {
            // The channel count is part of the name (plucks1.wav, plucks2.wav), so the mono and
            // stereo originals stay apart.
            const std::string original = path(std::string(sound.name) + std::to_string(channels) + ".wav").string();
            std::vector<std::string> make = {"-n", "-r", "48000", "-c", std::to_string(channels), "-e", "floating-point",
                                             "-b", "32", original};
            make.insert(make.end(), sound.synth.begin(), sound.synth.end());
            ASSERT_EQ(runSox(make, path("make.log")), 0) << "sox must be installed (scripts/setup.sh)";
            cMemorySampleStream originalStream(readFileBytes(original));
            auto raw = cAERawSample::LoadWAV(originalStream);
            const int frames = raw->GetFrameCount();
            std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
            raw->ReadStereo(0, frames, left.data(), right.data());
            const double signal = rmsLevel({original});

            for (bool bigEndian : {true, false}) {
                for (int headBytes : {-1, 6000}) {
                    SCOPED_TRACE(testing::Message() << sound.name << " channels " << channels << " big-endian "
                                                    << bigEndian << " head " << headBytes);
                    cSOLKTestOptions options;
                    // The cluster table has to lie inside the head file when there is one, so the
                    // 6000 byte case also puts the table before the data.
                    options.bigEndian = bigEndian, options.headBytes = headBytes, options.tableFirst = headBytes > 0;
                    // An empty right vector asks for a mono file, which IsMono confirms below.
                    const auto file = encodeSOLK(left, channels == 2 ? right : std::vector<float>(), options);
                    cSOLKTestSupplier decoder(std::make_unique<cSOLKSample>(
                        memoryStream(file.sample), file.hasHead ? memoryStream(file.head) : nullptr));
                    EXPECT_EQ(decoder.IsMono(), channels == 1);
                    // Requests are whole blocks of 64 frames, so the last one can run up to 63
                    // frames past the end. The 64 spare frames take that overrun.
                    std::vector<float> outLeft(static_cast<size_t>(frames) + 64), outRight(outLeft.size());
                    for (int at = 0; at < frames;) {
                        // Rounds the remaining frames up to whole blocks, at most 2048. With 896
                        // left, 959 / 64 * 64 is 896; with 10 left, 73 / 64 * 64 is 64.
                        const int n = decoder.ReadStereo(at, std::min(2048, frames - at + 63) / 64 * 64,
                                                         outLeft.data() + at, outRight.data() + at);
                        // A read that returns nothing would otherwise keep this loop going for
                        // ever.
                        ASSERT_GT(n, 0);
                        at += n;
                    }
                    // Drops the block padding so that the decoded file is as long as the original.
                    outLeft.resize(static_cast<size_t>(frames)), outRight.resize(static_cast<size_t>(frames));
                    if (sound.margin == 0) {
                        for (int i = 0; i < frames; ++i) ASSERT_EQ(outLeft[static_cast<size_t>(i)], 0.0f);
                        continue;
                    }
                    const std::string decoded = path("decoded.wav").string();
                    writeFloatWav(decoded, outLeft, channels == 2 ? outRight : std::vector<float>(), 48000);
                    // Mixing with factors 1 and -1 gives original minus decoded. Both factors are
                    // stated because sox scales the inputs of a mix down when none are given. With
                    // a signal at -12 dB and a margin of 45, the difference may reach -57 dB at
                    // most.
                    const double difference = rmsLevel({"-m", "-v", "1", original, "-v", "-1", decoded});
                    EXPECT_LE(difference, signal - sound.margin) << "signal " << signal << " dB";
                }
            }
        }
    }
}

} // namespace

namespace {

// Writes the fuzz target's seeds (the first byte chooses the head file's share) into the
// folder named by MARZEL_SOLK_SEED_DIR: run with --gtest_also_run_disabled_tests.
TEST(SOLKFuzzSeeds, DISABLED_Write) {
    const char* folder = std::getenv("MARZEL_SOLK_SEED_DIR");
    ASSERT_NE(folder, nullptr);
    // 300 frames more than one cluster of 2048, so a second cluster exists and the format choice
    // below can differ between the two.
    std::vector<float> left(2048 + 300), right(2048 + 300);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.6f * std::sin(0.03f * static_cast<float>(i)) * std::exp(-0.001f * static_cast<float>(i));
        right[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
    }
    int index = 0;
    auto write = [&](const cSOLKTestOptions& iOptions, const std::vector<float>& iRight, unsigned char iSplit) {
        const auto file = encodeSOLK(left, iRight, iOptions);
        std::string bytes(1, static_cast<char>(iSplit));
        // The seed is the split byte followed by the sample file; file.head is not stored.
        bytes += file.sample;
        char name[32];
        // The index runs on through both loops, giving seed-00 to seed-18.
        std::snprintf(name, sizeof name, "seed-%02d", index++);
        std::ofstream(std::filesystem::path(folder) / name, std::ios::binary) << bytes;
    };
    for (int a = 0; a < 10; ++a) {  // every format on each side, both header variants
        cSOLKTestOptions options;
        options.bigEndian = a % 2 == 0;
        options.tableFirst = a % 3 == 0;
        options.shortLastCluster = a % 4 == 1;
        // Channel 0 keeps format a while channel 1 moves on by 3 per cluster: for a = 4 it has
        // format 5 in cluster 0 and 8 in cluster 1.
        options.format = [a](int iCluster, int iChannel) { return iChannel == 0 ? a : (a + 3 * iCluster + 1) % 10; };
        write(options, right, a % 3 == 0 ? 40 : 0);
    }
    for (auto malformation : {eSOLKMalformation::kChannels3, eSOLKMalformation::kFramesNegative,
                              eSOLKMalformation::kRateNaN, eSOLKMalformation::kTableBeyondFile,
                              eSOLKMalformation::kOffsetsDescend, eSOLKMalformation::kFormat10,
                              eSOLKMalformation::kDataSizeNegative, eSOLKMalformation::kDataBeyondFile,
                              eSOLKMalformation::kHeadTooShort}) {
        cSOLKTestOptions options;
        // kDataBeyondFile is written little-endian, the same pairing that the reader's table of
        // malformed files uses.
        options.bigEndian = malformation != eSOLKMalformation::kDataBeyondFile;
        options.malformation = malformation;
        write(options, {}, malformation == eSOLKMalformation::kHeadTooShort ? 20 : 0);
    }
}

} // namespace

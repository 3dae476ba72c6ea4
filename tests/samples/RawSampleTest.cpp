// WAV samples held in memory, the byte reader over sample streams, load jobs and locality keys.
#include "AERawSample.h"
#include "AESampleDataSupplier.h"
#include "AESampleSpec.h"
#include "AllocationChecker.h"
#include "BrelTestWriter.h"
#include "MarzelResourceCatalogs.h"
#include "SampleTestSupport.h"
#include "StringUtils.h"
#include "TestErrors.h"
#include "TestFolders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

using namespace MarzelTest;

namespace {

// Fixture for tests on real WAV files. Googletest builds a new one for each test; the audio comes
// from the sox program, so these tests need it installed.
class RawSample : public ::testing::Test {
protected:
    // A fixture made by sox: "synth" of iSamples samples with the given channel count.
    std::string soxFile(const std::string& iName, int iChannels, int iSamples, const std::string& iBits = "16") {
        const auto path = fScratch.path() / iName;
        // Synth takes its sines channel by channel, so left and right carry different tones and
        // swapped channels would show. The wavpcm type asks for a plain PCM header, on which the
        // test that patches the sample rate depends.
        const int status = runSox({"-n", "-r", "48000", "-b", iBits, "-c", std::to_string(iChannels), "-t", iName.ends_with(".wav") ? "wavpcm" : "aiff", path.string(),
                                   "synth", std::to_string(iSamples) + "s", "sine", "440", "sine", "1320", "sine", "3000"},
                                  fScratch.path() / "sox.log");
        // EXPECT is used because googletest's ASSERT macros need a function returning void, so a
        // failed run still goes on to read the file.
        EXPECT_EQ(status, 0) << "sox must be installed (scripts/setup.sh)";
        return readFileBytes(path);
    }

    // The stream dies when this returns, so the sample must have taken all its data from it by
    // then.
    std::unique_ptr<cAERawSample> load(const std::string& iBytes) {
        cMemorySampleStream stream(iBytes);
        return cAERawSample::LoadWAV(stream);
    }

    cScratchFolder fScratch{"raw-samples"};
};

TEST_F(RawSample, MonoAndStereoFilesReadAsTheWavReaderDeliversThem) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::string bytes = soxFile("tone.wav", channels, 5000);
        auto sample = load(bytes);
        EXPECT_EQ(sample->GetFrameCount(), 5000);
        EXPECT_EQ(sample->GetSampleRate(), 48000.0f);
        EXPECT_EQ(sample->IsMono(), channels == 1);

        // The oracle gets its own stream so that it starts from the first byte, whatever the
        // loader has consumed.
        cMemorySampleStream stream(bytes);
        cInputStreamByteReader byteReader(&stream);
        PemAudioFiles::WAVReader oracle(byteReader);
        std::vector<float> interleaved(5000 * static_cast<size_t>(channels));
        oracle.readInterleavedFloatAudio(0, 5000, interleaved.data());
        std::vector<float> left(5000), right(5000);
        EXPECT_EQ(sample->ReadStereo(0, 5000, left.data(), right.data()), 5000);
        for (size_t i = 0; i < 5000; ++i) {
            ASSERT_EQ(left[i], interleaved[i * channels]) << i;
            // For mono this is the same index as the left channel, so both outputs must match. For
            // stereo it is 2i + 1, the second value of each frame.
            ASSERT_EQ(right[i], interleaved[i * channels + channels - 1]) << i;
        }
        // Guards the fixture: with equal channels the comparison above could not notice a left and
        // right mix-up.
        if (channels == 2) {
            EXPECT_NE(left, right);
        }
    }
}

TEST_F(RawSample, ReadsBeforeTheStartAndPastTheEndAreSilent) {
    auto sample = load(soxFile("five.wav", 1, 5));
    std::vector<float> expected(5);
    sample->ReadStereo(0, 5, expected.data(), expected.data());
    // The fill of 9 marks untouched cells, so silence has to be written and cannot be left over
    // from the buffer.
    std::vector<float> left(20, 9.0f), right(20, 9.0f);
    {
        cFailOnAllocation guard;
        // The return value is the count asked for, 20, although only five of those frames exist.
        // Frame 0 lands at index 10, because the read starts ten frames early.
        EXPECT_EQ(sample->ReadStereo(-10, 20, left.data(), right.data()), 20);
    }
    for (int i = 0; i < 20; ++i) {
        const float want = i >= 10 && i < 15 ? expected[static_cast<size_t>(i - 10)] : 0.0f;
        EXPECT_EQ(left[static_cast<size_t>(i)], want) << i;
        EXPECT_EQ(right[static_cast<size_t>(i)], want) << i;
    }
    // A sine starts at zero, so the second frame is the one to check. If it were silent too, the
    // comparison above would prove little.
    EXPECT_NE(expected[1], 0.0f);
}

// Every range against a frame-by-frame oracle: before, across and past either end, empty,
// a whole sample, an empty sample, positions where first + count leaves int; and one buffer
// for both channels, which ends up holding the right channel.
TEST(RawSampleRanges, ReadsTheFramesInsideAndZerosOutside) {
    constexpr int kFrames = 100;
    // Frame i holds i + 1 on the left and the negative on the right, so no real frame equals
    // silence and the sign tells the channels apart.
    pAESampleChannel channels[2] = {std::make_shared<std::vector<float>>(kFrames),
                                    std::make_shared<std::vector<float>>(kFrames)};
    for (int i = 0; i < kFrames; ++i) {
        (*channels[0])[size_t(i)] = float(i + 1);
        (*channels[1])[size_t(i)] = -float(i + 1);
    }
    cAERawSample sample(48000.0f, channels);
    pAESampleChannel none[2] = {std::make_shared<std::vector<float>>(), nullptr};
    // Both channels share one empty vector, which gives a sample of zero frames without a null
    // channel.
    none[1] = none[0];
    cAERawSample empty(48000.0f, none);
    const int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
    const struct {
        // The extremes are there for the arithmetic: kMax - 3 plus 10 leaves int, and so does
        // negating kMin. A negative count must write nothing and is still handed back as it is.
        int first, count;
    } kCases[] = {{0, 100}, {10, 20},   {-30, 20}, {-30, 40},  {-10, 130}, {90, 30},       {100, 5},
                  {150, 7}, {99, 1},    {0, 0},    {5, -3},    {kMax - 3, 10}, {kMin, 64}, {kMin + 40, 64}};
    for (cAERawSample* source : {&sample, &empty}) {
        const int frames = source->GetFrameCount();
        for (const auto& c : kCases) {
            SCOPED_TRACE(testing::Message() << frames << " frames, " << c.first << " + " << c.count);
            // Two spare cells follow the requested range, and they must keep their 9, which
            // catches a write past the end.
            const size_t size = size_t(std::max(c.count, 0)) + 2;
            std::vector<float> left(size, 9.0f), right(size, 9.0f), both(size, 9.0f);
            {
                cFailOnAllocation guard;
                EXPECT_EQ(source->ReadStereo(c.first, c.count, left.data(), right.data()), c.count);
                // With one buffer for both outputs the right channel must be stored last, so the
                // result has to equal the right channel.
                source->ReadStereo(c.first, c.count, both.data(), both.data());
            }
            for (size_t i = 0; i < size; ++i) {
                // Computed in 64 bits so the oracle does not overflow on the cases meant to test
                // overflow. For first -30, index 35 is frame 5, so left expects 6 and right -6.
                const int64_t frame = int64_t(c.first) + int64_t(i);
                const bool written = i < size - 2;
                const bool inside = frame >= 0 && frame < frames;
                const float wantLeft = !written ? 9.0f : inside ? float(frame + 1) : 0.0f;
                const float wantRight = !written ? 9.0f : inside ? -float(frame + 1) : 0.0f;
                ASSERT_EQ(left[i], wantLeft) << i;
                ASSERT_EQ(right[i], wantRight) << i;
                ASSERT_EQ(both[i], wantRight) << i;
            }
        }
    }
}

TEST_F(RawSample, UnusableFilesAreRefusedWithTheirError) {
    std::string zeroRate = soxFile("rate.wav", 1, 100);
    // In a plain RIFF header the rate is the four bytes at offset 24, after 12 bytes of RIFF
    // header, 8 of chunk header and 4 for format and channel count.
    zeroRate.replace(24, 4, std::string(4, '\0'));  // the fmt chunk's rate
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } kCases[] = {
        {"three channels", soxFile("three.wav", 3, 100), "More than two channels in wav file"},
        {"rate 0", zeroRate, "Invalid sample rate in wav file"},
        {"AIFF data", soxFile("tone.aiff", 1, 100), "(WAV reader's error)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string error = errorOf([&] { load(c.bytes); });
        // This text is a marker, not an expected message. The wording belongs to the WAV reader,
        // so the test asks only for an error that mentions WAV.
        if (std::string(c.error) == "(WAV reader's error)") {
            EXPECT_NE(error, "(no error)");
            EXPECT_NE(error.find("WAV"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(RawSample, ConstantAnswersAndLabels) {
    auto first = load(soxFile("a.wav", 2, 300));
    auto second = load(soxFile("b.wav", 2, 300));
    EXPECT_THAT(first->GetName(), testing::MatchesRegex("cAERawSample @[0-9a-f]{16}"));
    // Both files hold the same audio, so the label cannot be derived from the content and has to
    // tell the objects apart.
    EXPECT_NE(first->GetName(), second->GetName());
    EXPECT_EQ(first->Align(77), 77);
    EXPECT_EQ(first->GetBlockSize(), 1);
    // The range runs far outside the 300 frames on both sides, and the answer is still true.
    EXPECT_TRUE(first->IsInMemory(-100, 100000));
    EXPECT_EQ(first->GetApproxRMS(5), 1.0f);
    EXPECT_EQ(first->GetApproxPeakOffset(), 0);
    // Load reports back the count the job asked for, and the kToTheEnd marker comes back as it is,
    // not turned into a number of frames.
    for (int count : {0, 1, 7, cAELoadJob::kToTheEnd}) {
        cAELoadJob job{kAELoadKitRest, 0, first.get(), 3, count};
        EXPECT_EQ(first->Load(job, 0), count);
    }
}

TEST(SampleFileNames, OnlyTheSOLKExtensionMakesACompressedSample) {
    const struct {
        const wchar_t* name;
        // Case does not matter, but the name must end in the extension: "Kick.solk.pre" ends in
        // another one, "solk" has no dot and "Kick.solkx" goes on after it.
        bool solk;
    } kCases[] = {{L"Kick.solk", true}, {L"Kick.SOLK", true}, {L"a.b.Solk", true}, {L"Kick.wav", false},
                  {L"Kick.aiff", false}, {L"Kick.solk.pre", false}, {L"solk", false}, {L"Kick.solkx", false}};
    for (const auto& c : kCases) EXPECT_EQ(AEIsSOLKFileName(c.name), c.solk) << ConvertToUTF8(c.name);
}

TEST(LoadJobs, OrderByLocalityThenSupplierFirstCountPriority) {
    // Made-up addresses serve only to be compared. They must not be dereferenced, so these jobs
    // cannot be loaded.
    auto* s1 = reinterpret_cast<iAESampleDataSupplier*>(0x1000);
    auto* s2 = reinterpret_cast<iAESampleDataSupplier*>(0x2000);
    const cAELoadJob base{kAELoadKitRest, 5, s1, 3, 4};
    // Each entry is larger in the field under test while first and count, where they come later in
    // the order, are smaller. A comparison that took the fields in another order would fail.
    const cAELoadJob larger[] = {
        {kAELoadNow, 6, s1, 0, 0},           // locality decides before all else
        {kAELoadNow, 5, s2, 0, 0},           // then the supplier
        {kAELoadNow, 5, s1, 4, 0},           // then first
        {kAELoadNow, 5, s1, 3, 5},           // then count
        {static_cast<eAELoadPriority>(5), 5, s1, 3, 4},  // priority last
    };
    for (const cAELoadJob& job : larger) {
        // Both directions are checked, and equality below, because sorting needs a strict order in
        // which no job comes before itself.
        EXPECT_TRUE(base < job);
        EXPECT_FALSE(job < base);
    }
    EXPECT_FALSE(base < base);
    EXPECT_TRUE(base == (cAELoadJob{kAELoadKitRest, 5, s1, 3, 4}));
    // Compared as unsigned, -1 would be the largest key and sort last. The higher supplier address
    // must not matter either.
    const cAELoadJob negative{kAELoadNow, -1, s2, 0, 0};
    EXPECT_TRUE(negative < base);  // the key is signed
}

TEST(LocalityKeys, FolderHashOnHighBitsPositionInKilobytesBelow) {
    // The hash is shifted as an unsigned value so that its top bit can move into the sign bit.
    // Keys can therefore be negative, which is why jobs compare them as signed.
    const int64_t folderBits = static_cast<int64_t>(static_cast<uint64_t>(CalculateHash(L"Kits/Snare")) << 32);
    EXPECT_EQ(AESampleLocalityKey("Kits/Snare", 0), folderBits);
    EXPECT_EQ(AESampleLocalityKey("Kits/Snare", 1023), folderBits);
    // Positions count in steps of 1024 bytes: 0 and 1023 share a key, and 1024 begins the next.
    EXPECT_EQ(AESampleLocalityKey("Kits/Snare", 1024), folderBits | 1);
    EXPECT_EQ(AESampleLocalityKey("Kits/Snare", int64_t(5) << 32), folderBits | (int64_t(5) << 22));
    // The three-argument form takes the position as a high and a low 32-bit half, so 1 and 0 mean
    // 2^32 bytes.
    EXPECT_EQ(AESampleLocalityKey("Kits/Snare", 1, 0), AESampleLocalityKey("Kits/Snare", int64_t(1) << 32));
    EXPECT_NE(AESampleLocalityKey("Kits/Kick", 0), folderBits);
}

TEST(LocalityKeys, PackageEntriesOrderByTheirPlaceInThePackage) {
    cScratchFolder scratch("locality");
    std::vector<cBrelTestEntry> entries;
    // At 5000 bytes an entry is larger than the 1 KB step of the key. Much smaller entries could
    // share a key and fail the strict comparisons at the end.
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) entries.push_back({name, "", std::string(5000, 'x')});
    const auto packagePath = scratch.path() / "kit.brel";
    writeTextFile(packagePath, writeBrelPackage(entries));
    auto folder = std::make_shared<cTQExternalResourceCatalog>(
        PemFiles::Path(ConvertToWideStringFromUTF8((scratch.str() + "/").c_str())));
    // The cast works because char32_t and unsigned int are both 32 bits wide on the platforms this
    // builds for.
    const int packageEntry = folder->FindEntry(reinterpret_cast<const unsigned int*>(U"kit.brel"));
    ASSERT_GE(packageEntry, 0);
    std::shared_ptr<iTQResourceCatalog> package = folder->OpenCatalog(packageEntry);
    ASSERT_TRUE(package);
    std::vector<int64_t> keys;
    for (const char32_t* name : {U"a.wav", U"b.wav", U"c.wav"}) {
        const int entry = package->FindEntry(reinterpret_cast<const unsigned int*>(name));
        ASSERT_GE(entry, 0);
        int high = 0;
        unsigned int low = 0;
        unsigned int path[kResourceEntryNameUnits];
        package->GetEntryLocation(entry, &high, &low, kResourceEntryNameUnits, path);
        keys.push_back(AESampleLocalityKey("Kits", high, low));
        // the entry's stream serves sample readers through the adapter, random reads included
        pAESampleInputStream stream = AESampleInputStreamOver(std::shared_ptr<iTQResourceInputStream>(package->OpenFile(entry)));
        unsigned char bytes[3] = {};
        // Offset 4997 plus 3 ends exactly at the entry's 5000 bytes, so this reads up to the last
        // byte without passing it.
        stream->ReadRandom(4997, 3, bytes);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "xxx");
        EXPECT_EQ(stream->GetFullSize(), 5000);
        // Cut to 32 bits, this offset would become 0 and the read would succeed, so the exception
        // shows that the full 64-bit position gets through.
        EXPECT_THROW(stream->ReadRandom(int64_t(1) << 32, 1, bytes), xTQEOFException);
    }
    EXPECT_LT(keys[0], keys[1]);
    EXPECT_LT(keys[1], keys[2]);
}

} // namespace

// Decoding 100 MB stereo WAV files held in memory to floats: our reader against
// libsndfile's sf_readf_float over a virtual memory file, 16-bit and 24-bit.
#include "PemAudioFiles.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kFileBytes = 100 * 1000 * 1000;
constexpr int kChannels = 2;
constexpr int kChunkFrames = 4096;

// Appends the low iBytes bytes of the value, lowest first, as RIFF fields need: 48000 (0xBB80) in
// 4 bytes becomes 80 BB 00 00. iBytes must not exceed 4, since a shift by 32 or more is undefined.
void putLE(std::string& oBytes, uint32_t iValue, int iBytes) {
    for (int i = 0; i < iBytes; ++i) oBytes.push_back(static_cast<char>(iValue >> (8 * i)));
}

// A PCM WAV of about 100 MB whose samples are a deterministic pseudo-random walk.
const std::string& wavFile(int iBits) {
    // Slot 0 holds the 16-bit file and slot 1 the 24-bit one. Each is built on first request and
    // then kept, so the returned reference stays valid for the readers that borrow it.
    static std::string files[2];
    std::string& file = files[iBits == 24];
    if (!file.empty()) return file;
    const int bytesPerSample = iBits / 8;
    const int blockAlign = kChannels * bytesPerSample;
    // Rounds down to whole frames: 16-bit has 4-byte frames and keeps 100,000,000 bytes, 24-bit
    // has 6-byte frames and gets 16,666,666 * 6 = 99,999,996.
    const uint32_t dataBytes = static_cast<uint32_t>(kFileBytes / blockAlign * blockAlign);
    file.reserve(dataBytes + 44);
    file += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so of the 44 header bytes 36 are counted.
    putLE(file, 36 + dataBytes, 4);
    file += "WAVEfmt ";
    putLE(file, 16, 4);
    putLE(file, 1, 2);
    putLE(file, kChannels, 2);
    putLE(file, 48000, 4);
    putLE(file, 48000 * blockAlign, 4);
    putLE(file, blockAlign, 2);
    putLE(file, iBits, 2);
    file += "data";
    putLE(file, dataBytes, 4);
    uint32_t state = 12345;
    for (uint32_t i = 0; i < dataBytes; ++i) {
        // The state wraps modulo 2^32. The top byte is taken because the low bits of such a
        // generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        file.push_back(static_cast<char>(state >> 24));
    }
    return file;
}

// Borrows the string without copying it, so the string must outlive the reader.
class cMemoryReader : public PemAudioFiles::ByteReader {
public:
    explicit cMemoryReader(const std::string& iBytes) : fBytes(iBytes) {}
    void readBytes(int iPosition, int iCount, uint8_t* oBuffer) override {
        // A position outside the file or a count of zero or less leaves the buffer untouched; a
        // read that runs past the end copies just the bytes that remain.
        if (iPosition < 0 || iCount <= 0 || static_cast<size_t>(iPosition) >= fBytes.size()) return;
        std::memcpy(oBuffer, fBytes.data() + iPosition, std::min<size_t>(iCount, fBytes.size() - iPosition));
    }
    int64_t getSize() override { return static_cast<int64_t>(fBytes.size()); }

private:
    const std::string& fBytes;
};

void BM_PemAudioFilesDecode(benchmark::State& iState) {
    const std::string& file = wavFile(static_cast<int>(iState.range(0)));
    std::vector<float> out(kChunkFrames * kChannels);
    for (auto _ : iState) {
        // Built anew per iteration, so opening the file is timed here as sf_open_virtual is for
        // the peer.
        cMemoryReader source(file);
        PemAudioFiles::WAVReader reader(source);
        const int frames = reader.getFrameCount();
        for (int frame = 0; frame < frames; frame += kChunkFrames) {
            // The last chunk is shorter: 25,000,000 frames at 16 bits leave 2,112 after 6,103 full
            // chunks.
            reader.readInterleavedFloatAudio(frame, std::min(kChunkFrames, frames - frame), out.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    iState.SetBytesProcessed(static_cast<int64_t>(iState.iterations()) * static_cast<int64_t>(file.size()));
}

// libsndfile's virtual I/O over the same bytes.
struct cVirtualFile {
    const std::string* fBytes;
    sf_count_t fPosition = 0;
};

sf_count_t virtualLength(void* iUser) { return static_cast<sf_count_t>(static_cast<cVirtualFile*>(iUser)->fBytes->size()); }
sf_count_t virtualSeek(sf_count_t iOffset, int iWhence, void* iUser) {
    auto* file = static_cast<cVirtualFile*>(iUser);
    const sf_count_t base = iWhence == SEEK_SET ? 0 : iWhence == SEEK_CUR ? file->fPosition : virtualLength(iUser);
    // Keeping the position between 0 and the length is what stops the count in virtualRead from
    // going negative.
    file->fPosition = std::clamp<sf_count_t>(base + iOffset, 0, virtualLength(iUser));
    return file->fPosition;
}
sf_count_t virtualRead(void* oBuffer, sf_count_t iCount, void* iUser) {
    auto* file = static_cast<cVirtualFile*>(iUser);
    // At the end of the file this is 0, which lets the decoding loop below finish.
    const sf_count_t count = std::min(iCount, virtualLength(iUser) - file->fPosition);
    std::memcpy(oBuffer, file->fBytes->data() + file->fPosition, static_cast<size_t>(count));
    file->fPosition += count;
    return count;
}
// Fills the write slot of SF_VIRTUAL_IO; the file is opened with SFM_READ.
sf_count_t virtualWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t virtualTell(void* iUser) { return static_cast<cVirtualFile*>(iUser)->fPosition; }

void BM_LibsndfileDecode(benchmark::State& iState) {
    const std::string& file = wavFile(static_cast<int>(iState.range(0)));
    std::vector<float> out(kChunkFrames * kChannels);
    SF_VIRTUAL_IO io{virtualLength, virtualSeek, virtualRead, virtualWrite, virtualTell};
    for (auto _ : iState) {
        cVirtualFile virtualFile{&file};
        SF_INFO info{};
        SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, &virtualFile);
        if (sound == nullptr) {
            // There is no handle after a failed open, so the error is asked for with a null one.
            iState.SkipWithError(sf_strerror(nullptr));
            return;
        }
        while (sf_readf_float(sound, out.data(), kChunkFrames) > 0) benchmark::DoNotOptimize(out.data());
        sf_close(sound);
    }
    iState.SetBytesProcessed(static_cast<int64_t>(iState.iterations()) * static_cast<int64_t>(file.size()));
}

} // namespace

BENCHMARK(BM_PemAudioFilesDecode)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibsndfileDecode)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);

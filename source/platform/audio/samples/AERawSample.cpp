// WAV samples held in memory. The label of a sample is made from a process-wide serial
// number, never from its address, so nothing outside can turn a label into a pointer.
#include "AERawSample.h"

#include "LogUtils.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cwctype>

namespace {

constexpr const char* kMoreThanTwoChannels = "More than two channels in wav file";
constexpr const char* kInvalidSampleRate = "Invalid sample rate in wav file";
constexpr int kChunkFrames = 2048;

std::atomic<uint64_t> gRawSampleSerial{0};

std::string makeLabel() {
    const uint64_t serial = ++gRawSampleSerial;
    return "cAERawSample @" + ConvertIntToHexString(static_cast<uint32_t>(serial >> 32), 8) +
           ConvertIntToHexString(static_cast<uint32_t>(serial), 8);
}

} // namespace

cAERawSample::cAERawSample(float iSampleRate, const pAESampleChannel* iChannels)
    : fSampleRate(iSampleRate), fLeft(iChannels[0]), fRight(iChannels[1]), fName(makeLabel()) {}

cAERawSample::~cAERawSample() = default;

std::unique_ptr<cAERawSample> cAERawSample::LoadWithAudioReader(PemAudioFiles::AudioReader& iReader) {
    const int frames = std::max(iReader.getFrameCount(), 0);
    const int channels = iReader.getChannelCount();
    const double rate = iReader.getSampleRate();
    if (channels != 1 && channels != 2) MARZEL_THROW(xTQException(kMoreThanTwoChannels));
    if (!std::isfinite(rate) || rate <= 0 || !std::isfinite(static_cast<float>(rate)))
        MARZEL_THROW(xTQException(kInvalidSampleRate));

    pAESampleChannel samples[2];
    samples[0] = std::make_shared<std::vector<float>>(static_cast<size_t>(frames), 0.0f);
    if (channels == 1) {
        samples[1] = samples[0];
        for (int64_t first = 0; first < frames; first += kChunkFrames) {
            const int count = static_cast<int>(std::min<int64_t>(kChunkFrames, frames - first));
            iReader.readInterleavedFloatAudio(static_cast<int>(first), count, samples[0]->data() + first);
        }
    } else {
        samples[1] = std::make_shared<std::vector<float>>(static_cast<size_t>(frames), 0.0f);
        std::vector<float> interleaved(2 * kChunkFrames);
        for (int64_t first = 0; first < frames; first += kChunkFrames) {
            const int count = static_cast<int>(std::min<int64_t>(kChunkFrames, frames - first));
            iReader.readInterleavedFloatAudio(static_cast<int>(first), count, interleaved.data());
            for (int i = 0; i < count; ++i) {
                (*samples[0])[first + i] = interleaved[2 * i];
                (*samples[1])[first + i] = interleaved[2 * i + 1];
            }
        }
    }
    return std::make_unique<cAERawSample>(static_cast<float>(rate), samples);
}

std::unique_ptr<cAERawSample> cAERawSample::LoadWAV(iAESampleInputStream& iStream) {
    cInputStreamByteReader bytes(&iStream);
    PemAudioFiles::WAVReader reader(bytes);
    return LoadWithAudioReader(reader);
}

// The frames inside the sample are copied in one piece per channel, the rest set to 0. Left
// is written before right, so a caller passing one buffer for both gets the right channel.
int cAERawSample::ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) {
    if (iCount <= 0) return iCount;
    const int64_t frames = static_cast<int64_t>(fLeft->size());
    const int64_t first = iFirst;
    // [from, to): the part of the request inside the sample, as offsets into the request.
    const int64_t from = std::clamp<int64_t>(-first, 0, iCount);
    const int64_t to = std::clamp<int64_t>(frames - first, from, iCount);
    auto copy = [&](float* oOut, const float* iIn) noexcept {
        std::fill(oOut, oOut + from, 0.0f);
        if (to > from) std::memcpy(oOut + from, iIn + (first + from), static_cast<size_t>(to - from) * sizeof(float));
        std::fill(oOut + to, oOut + iCount, 0.0f);
    };
    copy(oLeft, fLeft->data());
    copy(oRight, fRight->data());
    return iCount;
}

bool AEIsSOLKFileName(const std::wstring& iFileName) {
    const size_t dot = iFileName.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    return CompareWideStringsNoCase(iFileName.substr(dot), L".solk") == 0;
}

void cInputStreamByteReader::readBytes(int iPosition, int iCount, uint8_t* oBuffer) {
    fStream->Seek(iPosition);
    fStream->Read(iCount, oBuffer);
}

// halverd-render: renders a WAV file through the plug-in the way a host would, without any
// audio device or display. The processor is created through the framework's entry point with
// the file's channel layout and rate, prepared for the block size, fed block by block with
// the idle tick between blocks, and the result is written as a 32-bit float WAV. Input and
// output levels (peak and RMS in dBFS) and the reported latency go to standard output.
//
//   halverd-render --in a.wav --out b.wav [--block N] [--param Name=v]... [--load-state f]
//                  [--save-state f]
//
// Exit status: 0 done, 1 the input, the plug-in or an output failed, 2 bad arguments.
#include "JuceIdleHandler.h"
#include "JuceWrapFilter.h"
#include "PemAudioFiles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kDefaultBlock = 512;
constexpr int kMaxBlock = 1 << 16;
constexpr int kSettleTicks = 4;  // idle ticks that let parameter relations settle before audio

constexpr const char* kUsage =
    "usage: halverd-render --in a.wav --out b.wav [--block N] [--param Name=v]... "
    "[--load-state f] [--save-state f]\n";

struct cArguments {
    std::string in;
    std::string out;
    int block = kDefaultBlock;
    std::vector<std::pair<std::string, float>> params;
    std::string loadState;
    std::string saveState;
};

class cUsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Numbers in arguments are read the same way in every locale.
template <typename T>
bool parseNumber(const std::string& iText, T& oValue) {
    const char* end = iText.data() + iText.size();
    const auto [next, error] = std::from_chars(iText.data(), end, oValue);
    return error == std::errc() && next == end;
}

cArguments parseArguments(int iCount, char** iArguments) {
    cArguments arguments;
    for (int i = 1; i < iCount; ++i) {
        const std::string option = iArguments[i];
        if (i + 1 >= iCount) throw cUsageError("missing value after " + option);
        const std::string value = iArguments[++i];
        if (option == "--in") {
            arguments.in = value;
        } else if (option == "--out") {
            arguments.out = value;
        } else if (option == "--block") {
            if (!parseNumber(value, arguments.block) || arguments.block < 1 || arguments.block > kMaxBlock)
                throw cUsageError("--block needs a whole number from 1 to " + std::to_string(kMaxBlock));
        } else if (option == "--param") {
            const size_t equals = value.find('=');
            float number = 0.0f;
            if (equals == std::string::npos || equals == 0 || !parseNumber(value.substr(equals + 1), number) ||
                !std::isfinite(number) || number < 0.0f || number > 1.0f)
                throw cUsageError("--param needs Name=v with v from 0 to 1: " + value);
            arguments.params.emplace_back(value.substr(0, equals), number);
        } else if (option == "--load-state") {
            arguments.loadState = value;
        } else if (option == "--save-state") {
            arguments.saveState = value;
        } else {
            throw cUsageError("unknown option " + option);
        }
    }
    if (arguments.in.empty() || arguments.out.empty()) throw cUsageError("--in and --out are required");
    return arguments;
}

std::vector<uint8_t> readFile(const std::string& iPath) {
    std::ifstream file(iPath, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + iPath);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw std::runtime_error("cannot read " + iPath);
    return bytes;
}

void writeFile(const std::string& iPath, const void* iData, size_t iSize) {
    std::ofstream file(iPath, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(iData), static_cast<std::streamsize>(iSize));
    file.close();
    if (!file) throw std::runtime_error("cannot write " + iPath);
}

class cMemoryByteReader final : public PemAudioFiles::ByteReader {
public:
    explicit cMemoryByteReader(const std::vector<uint8_t>& iBytes) : fBytes(iBytes) {}
    void readBytes(int iPosition, int iCount, uint8_t* oBuffer) override {
        if (iPosition < 0 || iCount <= 0) return;
        const size_t start = std::min(static_cast<size_t>(iPosition), fBytes.size());
        const size_t count = std::min(static_cast<size_t>(iCount), fBytes.size() - start);
        std::memcpy(oBuffer, fBytes.data() + start, count);
    }
    int64_t getSize() override { return static_cast<int64_t>(fBytes.size()); }

private:
    const std::vector<uint8_t>& fBytes;
};

struct cAudioFile {
    int channels = 0;
    double rate = 0.0;
    std::vector<std::vector<float>> samples;  // per channel
    int frames() const { return samples.empty() ? 0 : static_cast<int>(samples[0].size()); }
};

cAudioFile readWave(const std::string& iPath) {
    const std::vector<uint8_t> bytes = readFile(iPath);
    cMemoryByteReader source(bytes);
    PemAudioFiles::WAVReader reader(source);
    cAudioFile audio;
    audio.channels = reader.getChannelCount();
    audio.rate = reader.getSampleRate();
    if (audio.channels != 1 && audio.channels != 2)
        throw std::runtime_error(iPath + ": only mono and stereo files can be rendered");
    if (!(audio.rate > 0.0)) throw std::runtime_error(iPath + ": no sample rate");
    const int frames = reader.getFrameCount();
    std::vector<float> interleaved(static_cast<size_t>(frames) * static_cast<size_t>(audio.channels));
    if (frames > 0) reader.readInterleavedFloatAudio(0, frames, interleaved.data());
    audio.samples.assign(static_cast<size_t>(audio.channels), std::vector<float>(static_cast<size_t>(frames)));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < audio.channels; ++c)
            audio.samples[static_cast<size_t>(c)][static_cast<size_t>(f)] =
                interleaved[static_cast<size_t>(f) * static_cast<size_t>(audio.channels) + static_cast<size_t>(c)];
    return audio;
}

void putLittle(std::vector<uint8_t>& oBytes, uint32_t iValue, int iWidth) {
    for (int i = 0; i < iWidth; ++i) oBytes.push_back(static_cast<uint8_t>(iValue >> (8 * i)));
}

// RIFF WAVE, IEEE float (format 3), 32 bits per sample, with the fact chunk float files carry.
void writeFloatWave(const std::string& iPath, const cAudioFile& iAudio) {
    const uint32_t channels = static_cast<uint32_t>(iAudio.channels);
    const uint32_t frames = static_cast<uint32_t>(iAudio.frames());
    const uint32_t rate = static_cast<uint32_t>(std::lround(iAudio.rate));
    const uint64_t dataBytes = uint64_t{frames} * channels * 4;
    if (dataBytes > 0xFFFFFFFFull - 64) throw std::runtime_error(iPath + ": too long for a WAV file");
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(dataBytes) + 64);
    const auto tag = [&](const char* iTag) { bytes.insert(bytes.end(), iTag, iTag + 4); };
    tag("RIFF");
    putLittle(bytes, static_cast<uint32_t>(4 + 8 + 18 + 12 + 8 + dataBytes), 4);
    tag("WAVE");
    tag("fmt ");
    putLittle(bytes, 18, 4);
    putLittle(bytes, 3, 2);
    putLittle(bytes, channels, 2);
    putLittle(bytes, rate, 4);
    putLittle(bytes, rate * channels * 4, 4);
    putLittle(bytes, channels * 4, 2);
    putLittle(bytes, 32, 2);
    putLittle(bytes, 0, 2);  // no extension: a float format carries the size field anyway
    tag("fact");
    putLittle(bytes, 4, 4);
    putLittle(bytes, frames, 4);
    tag("data");
    putLittle(bytes, static_cast<uint32_t>(dataBytes), 4);
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            uint32_t word = 0;
            std::memcpy(&word, &iAudio.samples[c][f], 4);
            putLittle(bytes, word, 4);
        }
    }
    writeFile(iPath, bytes.data(), bytes.size());
}

void printLevels(const char* iLabel, const cAudioFile& iAudio) {
    double peak = 0.0, sum = 0.0;
    size_t count = 0;
    for (const auto& channel : iAudio.samples) {
        for (float sample : channel) {
            peak = std::max(peak, static_cast<double>(std::fabs(sample)));
            sum += static_cast<double>(sample) * sample;
            ++count;
        }
    }
    const double rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    const auto decibels = [](double iLevel) { return iLevel > 0.0 ? 20.0 * std::log10(iLevel) : -INFINITY; };
    std::printf("%s: peak %.2f dBFS, RMS %.2f dBFS\n", iLabel, decibels(peak), decibels(rms));
}

int findParameter(JuceWrapFilter& iFilter, const std::string& iName) {
    const int count = iFilter.getNumParameters();
    if (count == 0) throw std::runtime_error("the plug-in reports no parameters, so --param " + iName + " cannot be set");
    for (int i = 0; i < count; ++i)
        if (iFilter.getParameterName(i).toStdString() == iName) return i;
    throw std::runtime_error("the plug-in has no parameter named " + iName);
}

void settle() {
    for (int i = 0; i < kSettleTicks; ++i) cIdleHandler::IdleAll();
}

int render(const cArguments& iArguments) {
    cAudioFile input = readWave(iArguments.in);
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    auto* filter = dynamic_cast<JuceWrapFilter*>(processor.get());
    if (filter == nullptr) throw std::runtime_error("the plug-in could not be created");

    juce::AudioProcessor::BusesLayout layout;
    const auto set = input.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    if (!filter->setBusesLayout(layout)) throw std::runtime_error("the plug-in refuses this channel layout");
    filter->setRateAndBufferSizeDetails(input.rate, iArguments.block);

    if (!iArguments.loadState.empty()) {
        const std::vector<uint8_t> blob = readFile(iArguments.loadState);
        filter->setStateInformation(blob.data(), static_cast<int>(std::min<size_t>(blob.size(), 0x7FFFFFFF)));
    }
    for (const auto& [name, value] : iArguments.params) {
        const int index = findParameter(*filter, name);
        filter->getParameters()[index]->setValueNotifyingHost(value);
    }
    settle();
    filter->prepareToPlay(input.rate, iArguments.block);
    settle();

    cAudioFile output = input;
    juce::AudioBuffer<float> buffer(input.channels, iArguments.block);
    juce::MidiBuffer midi;
    for (int start = 0; start < input.frames(); start += iArguments.block) {
        const int frames = std::min(iArguments.block, input.frames() - start);
        buffer.setSize(input.channels, frames, false, false, true);
        for (int c = 0; c < input.channels; ++c)
            buffer.copyFrom(c, 0, input.samples[static_cast<size_t>(c)].data() + start, frames);
        filter->processBlock(buffer, midi);
        for (int c = 0; c < input.channels; ++c)
            std::memcpy(output.samples[static_cast<size_t>(c)].data() + start, buffer.getReadPointer(c),
                        static_cast<size_t>(frames) * sizeof(float));
        cIdleHandler::IdleAll();
    }
    filter->releaseResources();

    writeFloatWave(iArguments.out, output);
    if (!iArguments.saveState.empty()) {
        juce::MemoryBlock blob;
        filter->getStateInformation(blob);
        writeFile(iArguments.saveState, blob.getData(), blob.getSize());
    }
    printLevels("input", input);
    printLevels("output", output);
    std::printf("latency: %d samples\n", filter->getLatencySamples());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The environment's locale, as a host application takes it: the plug-in must work the
    // same under any of them (a German one writes numbers with a decimal comma).
    std::setlocale(LC_ALL, "");
    cArguments arguments;
    try {
        arguments = parseArguments(argc, argv);
    } catch (const cUsageError& e) {
        std::fprintf(stderr, "halverd-render: %s\n%s", e.what(), kUsage);
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;  // the message thread is this one; idle ticks come from the loop
    try {
        return render(arguments);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "halverd-render: %s\n", e.what());
        return 1;
    }
}

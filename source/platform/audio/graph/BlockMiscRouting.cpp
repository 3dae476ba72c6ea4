#include "BlockMiscRouting.h"

#include "BlockLimits.h"
#include "CSVParser.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Block {

namespace {

constexpr const char* kBadInputCount = ": bad input count: ";
constexpr const char* kBadChannelCount = ": bad channel count: ";
constexpr const char* kBadArguments = ": bad argument string: ";

// A decimal count read the way atoi reads it (blanks, a sign, digits; anything after is
// ignored; no digits give 0), refused with the class and the cell when outside 0..iMax.
int32_t readCount(const std::string& iCell, int32_t iMax, const std::string& iClass, const char* iWhat) {
    const char* p = iCell.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        if (value > iMax) break;  // out of range already; no overflow
    }
    if (negative) value = -value;
    if (value < 0 || value > iMax) MARZEL_THROW(std::runtime_error(iClass + iWhat + iCell));
    return static_cast<int32_t>(value);
}

// The cells of the first CSV row of an argument string.
std::vector<std::string> firstRow(const std::string& iText, const std::string& iClass) {
    std::vector<std::string> cells;
    if (iText.empty()) return cells;
    try {
        CSVParser<char> parser(iText.c_str(), static_cast<int64_t>(iText.size()), ',', '"', '\r', '\n');
        if (parser.GetRowCount() > 0) cells = parser.fRows[0];
    } catch (const xTQException& e) {
        MARZEL_THROW(std::runtime_error(iClass + kBadArguments + e.what()));
    }
    return cells;
}

// The pull of one input record: only while it is awake; a silent answer puts it to sleep.
// audio thread: no allocation, no blocking lock, no I/O
inline void pullInput(cConnection* iInput, cAudioBatchBuffer& ioBuffer) {
    if (iInput == nullptr || !iInput->fAwake || iInput->fFrom == nullptr) {
        ioBuffer.fGain = 0.0f;
        return;
    }
    iInput->fFrom->process(iInput->fFromPort, ioBuffer);
    if (ioBuffer.fGain == 0.0f) iInput->fAwake = false;
}

// Puts a batch's channel table and count back on every way out of the scope, also when a
// source throws: the caller's buffer (the engine's output, after it catches) must not stay
// narrowed or shifted.
class cChannelViewGuard {
public:
    explicit cChannelViewGuard(cAudioBatchBuffer& ioBuffer)
        : fBuffer(ioBuffer), fChannels(ioBuffer.fChannels), fNumChannels(ioBuffer.fNumChannels) {}
    ~cChannelViewGuard() {
        fBuffer.fChannels = fChannels;
        fBuffer.fNumChannels = fNumChannels;
    }
    cChannelViewGuard(const cChannelViewGuard&) = delete;
    cChannelViewGuard& operator=(const cChannelViewGuard&) = delete;

private:
    cAudioBatchBuffer& fBuffer;
    float** const fChannels;
    const int32_t fNumChannels;
};

std::string inputName(int32_t iIndex) {
    char name[16];
    std::snprintf(name, sizeof(name), "i%02d", static_cast<int>(iIndex));
    return name;
}

// Input records of the selector and the merge block: the records and the pointers to them
// that the port manager keeps up to date (sized once, before the ports are registered).
struct cInputRecords {
    void resize(int32_t iCount) {
        fRecords.resize(static_cast<size_t>(iCount));
        fSlots.resize(static_cast<size_t>(iCount));
        for (size_t i = 0; i < fRecords.size(); ++i) fSlots[i] = &fRecords[i];
    }
    std::vector<cConnection> fRecords;
    std::vector<cConnection*> fSlots;
};

//==== the audio input block ====

class cAudioInBlock final : public abcBlock {
public:
    cAudioInBlock(const cCreateArguments& iArgs, cAudioBatchBuffer& iInput) : abcBlock(iArgs), fInput(iInput) {
        fPortManager->registerPort(&fOut, "out", kFirstOutputPortId, fNumChannels);
    }

    void prepare(float) override {}
    // audio thread: no allocation, no blocking lock, no I/O
    void process(int32_t, cAudioBatchBuffer& ioBuffer) override {
        if (fInput.fGain == 0.0f) {
            ioBuffer.fGain = 0.0f;  // the samples stay as they were
            return;
        }
        ioBuffer.copyFrom(fInput);
    }
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override { wakeOutput(fOut, iBatchTime); }

private:
    cAudioBatchBuffer& fInput;
    cConnection* fOut = nullptr;
    int32_t fNumChannels = 2;
};

//==== the selector ====

class cSelectorBlock final : public abcBlock, public Model::iObserver {
public:
    explicit cSelectorBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
        int32_t channels = 2;
        const std::vector<std::string> cells = firstRow(fArgs.fArgString, fArgs.fClassName);
        for (size_t i = 0; i + 1 < cells.size(); ++i) {
            if (cells[i] == "in") {
                fNumInputs = readCount(cells[i + 1], kMaxRoutingInputs, fArgs.fClassName, kBadInputCount);
                ++i;
            } else if (cells[i] == "ch") {
                channels = readCount(cells[i + 1], kMaxChannels, fArgs.fClassName, kBadChannelCount);
                ++i;
            }
        }
        fInputs.resize(fNumInputs);
        for (int32_t k = 0; k < fNumInputs; ++k)
            fPortManager->registerPort(&fInputs.fSlots[static_cast<size_t>(k)], inputName(k), k, channels);
        fPortManager->registerPort(&fOut, "out", kFirstOutputPortId, channels);

        if (fArgs.fModel) {
            const std::string name = fArgs.fModelPrefix + "Switch";
            fSwitchId = Model::getOrCreate(fArgs.fModel, name.c_str(), 0.0f, false);
            addModelListener(fSwitchId, 0, this);
        }
        readSwitch();
    }

    void prepare(float) override {}
    // audio thread: no allocation, no blocking lock, no I/O
    void process(int32_t, cAudioBatchBuffer& ioBuffer) override {
        fLastBatchTime = ioBuffer.fBatchTime;
        if (fSelected < 0) {
            ioBuffer.fGain = 0.0f;
            return;
        }
        pullInput(fInputs.fSlots[static_cast<size_t>(fSelected)], ioBuffer);
    }
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override {
        if (fSelected >= 0) wakeOutput(fOut, iBatchTime);
    }
    // audio thread (the observer handle is flushed once per batch)
    void objectChanged(int32_t iId, int32_t) override {
        if (iId != fSwitchId) return;
        const int32_t before = fSelected;
        readSwitch();
        // The output slept while the old choice was silent; the new one must be pulled again.
        if (fSelected != before && fSelected >= 0) wakeOutput(fOut, fLastBatchTime);
    }

private:
    void readSwitch() {
        const float value = fArgs.fModel && fSwitchId != -1 ? fArgs.fModel->getFloat(fSwitchId) : 0.0f;
        // Compared as a float first: a NaN or a huge value selects nothing instead of
        // converting out of range.
        const float whole = std::trunc(value);
        fSelected = whole >= 0.0f && whole < static_cast<float>(fNumInputs) ? static_cast<int32_t>(whole) : -1;
    }

    int32_t fSwitchId = -1;
    int32_t fNumInputs = 0;
    int32_t fSelected = -1;
    int32_t fLastBatchTime = 0;
    cInputRecords fInputs;
    cConnection* fOut = nullptr;
};

//==== mono to stereo ====

class cMonoToStereoBlock final : public abcBlock {
public:
    explicit cMonoToStereoBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
        const std::string& text = fArgs.fArgString;
        std::string rest = text;
        if (!text.empty() && text[0] == '#') {
            if (text.size() >= 2 && text[1] == 'i') {
                fInChannelsId = fArgs.fModel ? fArgs.fModel->nameToId("NumInChannels") : -1;
            } else {
                // Every digit after the "#" is read (saturating), though the head counts two.
                int64_t value = 0;
                for (size_t i = 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
                    value = value < 1000 ? value * 10 + (text[i] - '0') : value;
                fInChannels = value == 1 ? 1 : 2;
            }
            rest = text.size() > 2 ? text.substr(2) : std::string();
        }
        std::vector<std::string> pieces;
        splitString(pieces, rest, ",");
        if (pieces.empty()) pieces.emplace_back();
        for (size_t k = 0; k < 2 && k < pieces.size(); ++k) {
            const std::string& piece = pieces[k];
            if (!piece.empty() && std::isdigit(static_cast<unsigned char>(piece[0]))) {
                fSideGain[k] = static_cast<float>(ConvertLeadingTextToDouble(piece.c_str()));  // a dot in any locale
            } else if (fArgs.fModel) {
                fSideGainId[k] = fArgs.fModel->nameToId(piece.c_str());  // -1: the constant 1.0 stays
            }
        }
        fPortManager->registerPort(&fIn, "inMono", 0, fInChannels);
        fPortManager->registerPort(&fOut, "out", kFirstOutputPortId, fOutChannels);
    }

    void prepare(float) override {
        if (fInChannelsId == -1 || !fArgs.fModel) return;
        const float width = std::trunc(fArgs.fModel->getFloat(fInChannelsId));
        fInChannels = width == 1.0f ? 1 : 2;
    }

    // audio thread: no allocation, no blocking lock, no I/O
    void process(int32_t, cAudioBatchBuffer& ioBuffer) override {
        const int32_t width = ioBuffer.fNumChannels < fOutChannels ? ioBuffer.fNumChannels : fOutChannels;
        const int32_t inWidth = fInChannels < width ? fInChannels : width;
        {
            const cChannelViewGuard view(ioBuffer);
            ioBuffer.fNumChannels = inWidth;
            pullInput(fIn, ioBuffer);
        }
        if (ioBuffer.fGain == 0.0f || inWidth <= 0) return;

        for (int32_t k = 0; k < 2; ++k)
            if (fSideGainId[k] != -1) fSideGain[k] = fArgs.fModel->getFloat(fSideGainId[k]);

        if (fSideGain[0] == fSideGain[1]) {
            if (inWidth == 1 && width >= 2) std::memcpy(ioBuffer.fChannels[1], ioBuffer.fChannels[0], sizeof(float) * kBatchFrames);
            ioBuffer.fGain *= fSideGain[0];
            return;
        }
        // Each output channel from the input channel j mod s as it arrived: with one input
        // channel the right side is made first, since the left one is overwritten in place.
        const float g = ioBuffer.fGain;
        for (int32_t j = width - 1; j >= 0; --j) {
            const float* in = ioBuffer.fChannels[j % inWidth];
            float* out = ioBuffer.fChannels[j];
            const float factor = g * fSideGain[j];
            if (factor == 1.0f) {
                if (out != in) std::memcpy(out, in, sizeof(float) * kBatchFrames);
                continue;
            }
            for (int32_t i = 0; i < kBatchFrames; ++i) out[i] = in[i] * factor;
        }
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override { wakeOutput(fOut, iBatchTime); }

private:
    cConnection fInRecord;
    cConnection* fIn = &fInRecord;
    cConnection* fOut = nullptr;
    float fSideGain[2] = {1.0f, 1.0f};
    int32_t fSideGainId[2] = {-1, -1};
    int32_t fInChannelsId = -1;
    int32_t fInChannels = 1;
    int32_t fOutChannels = 2;
};

//==== merge ====

class cMergeBlock final : public abcBlock {
public:
    explicit cMergeBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
        const std::vector<std::string> cells = firstRow(fArgs.fArgString, fArgs.fClassName);
        if (cells.size() > static_cast<size_t>(kMaxRoutingInputs))
            MARZEL_THROW(std::runtime_error(fArgs.fClassName + kBadInputCount + std::to_string(cells.size())));
        for (const std::string& cell : cells) {
            fInputChannels.push_back(readCount(cell, kMaxChannels, fArgs.fClassName, kBadChannelCount));
            fTotalChannels += fInputChannels.back();
        }
        fChannelGains.assign(static_cast<size_t>(fTotalChannels), 0.0f);
        fInputs.resize(static_cast<int32_t>(cells.size()));
        for (size_t k = 0; k < fInputChannels.size(); ++k)
            fPortManager->registerPort(&fInputs.fSlots[k], inputName(static_cast<int32_t>(k)), static_cast<int32_t>(k),
                                       fInputChannels[k]);
        fPortManager->registerPort(&fOut, "out", kFirstOutputPortId, fTotalChannels);
    }

    void prepare(float) override {}
    // audio thread: no allocation, no blocking lock, no I/O
    void process(int32_t, cAudioBatchBuffer& ioBuffer) override {
        float** const channels = ioBuffer.fChannels;
        const int32_t count = ioBuffer.fNumChannels;
        const int32_t total = fTotalChannels < count ? fTotalChannels : count;
        {
            const cChannelViewGuard view(ioBuffer);
            int32_t j = 0;
            for (size_t k = 0; k < fInputChannels.size() && j < total; ++k) {
                int32_t n = fInputChannels[k];
                if (n > total - j) n = total - j;
                ioBuffer.fChannels = channels + j;
                ioBuffer.fNumChannels = n;
                ioBuffer.fGain = 1.0f;
                pullInput(fInputs.fSlots[k], ioBuffer);
                for (int32_t c = j; c < j + n; ++c) fChannelGains[static_cast<size_t>(c)] = ioBuffer.fGain;
                j += n;
            }
        }

        bool allSilent = true, allUnit = true;
        for (int32_t c = 0; c < total; ++c) {
            allSilent = allSilent && fChannelGains[static_cast<size_t>(c)] == 0.0f;
            allUnit = allUnit && fChannelGains[static_cast<size_t>(c)] == 1.0f;
        }
        if (total <= 0 || allSilent) {
            ioBuffer.fGain = 0.0f;
            return;
        }
        if (!allUnit) {
            for (int32_t c = 0; c < total; ++c) {
                const float gain = fChannelGains[static_cast<size_t>(c)];
                float* samples = channels[c];
                if (gain == 0.0f)
                    std::memset(samples, 0, sizeof(float) * kBatchFrames);
                else if (gain != 1.0f)
                    for (int32_t i = 0; i < kBatchFrames; ++i) samples[i] *= gain;
            }
        }
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override { wakeOutput(fOut, iBatchTime); }

private:
    cInputRecords fInputs;
    std::vector<int32_t> fInputChannels;
    int32_t fTotalChannels = 0;
    std::vector<float> fChannelGains;
    cConnection* fOut = nullptr;
};

} // namespace

pBlock createAudioInBlock(const cCreateArguments& iArgs, cAudioBatchBuffer& iInput) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createAudioInBlock(const Block::cCreateArguments &, Block::cAudioBatchBuffer &)");
    return std::make_shared<cAudioInBlock>(iArgs, iInput);
}

pBlock createSelectorBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createSelectorBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSelectorBlock>(iArgs);
}

pBlock createMonoToStereoBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMonoToStereoBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMonoToStereoBlock>(iArgs);
}

pBlock createMergeBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMergeBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMergeBlock>(iArgs);
}

} // namespace Block

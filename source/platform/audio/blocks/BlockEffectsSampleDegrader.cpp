// The sample degrader block ("cSampleDegrader"): quantises its input to 4 to 12 bits and holds
// it at 750 Hz to 48 kHz, both amounts swept by an LFO (free or locked to the host's bars) and
// by a transient analysis of the input that reacts to attacks and decays.
// Invariant: a disabled block, or a silent input once a held value has played out, leaves every
// state untouched except the analysis, which is cleared at the next processed batch.
#include "BarSync.h"
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "CSVParser.h"
#include "LFO.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace Block {

namespace {

constexpr float kMinLevels = 4.0f;
constexpr float kMaxLevels = 16777216.0f;  // 2^24: the quantiser's products stay exact in float
constexpr float kFollowerFloor = 0.00001f;

// The analysis channel count of a "ch" value: the integer at the head of the text as strtol
// reads it, limited to the int range; a text that is not a number gives 0.
int32_t channelCountOf(const std::string& iText) {
    errno = 0;
    const long long value = std::strtoll(iText.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The state-variable filter of the analysis: high-pass output of |x|.
struct cStateVariable {
    float fLow = 0.0f;
    float fBand = 0.0f;

    float step(float iIn, float iF, float iD) noexcept {
        fLow += iF * fBand;
        const float high = iIn - iD * fBand - fLow;
        fBand = denormalGuard(fBand + iF * high);
        return high;
    }
};

class cSampleDegraderBlock final : public abcFilter {
public:
    explicit cSampleDegraderBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread: the held values, the hold count and the analysis start as after a prepare.
    void restart() noexcept override;

private:
    // audio thread: the per-frame transient factor of this batch (1 without analysis).
    float analyse(const cAudioBatchBuffer& ioBuffer, float iAttack, float iDecay) noexcept;
    void clearAnalysis() noexcept;
    // audio thread: a batch that holds nothing; the next hold starts from a fresh sample.
    void endHold() noexcept;
    void quantise(cAudioBatchBuffer& ioBuffer, int32_t iChannels, float iLevels) noexcept;
    template <bool kQuantise>
    void sampleAndHold(cAudioBatchBuffer& ioBuffer, int32_t iChannels, float iLevels, float iHold) noexcept;
    template <bool kQuantise, int32_t kChannels>
    void holdFrames(cAudioBatchBuffer& ioBuffer, float iLevels, float iHold) noexcept;

    Model::cFloatWrap fEnable, fBitDepthEnable, fSampleRateEnable, fBitDepth, fSampleRateParam, fLfoRate,
        fLfoShape, fLfoShapeInvert, fLfoTempoSync, fLfoDepth, fAttackDepth, fDecayDepth;

    cSampleRateGuard fRate;
    cBarSync fBarSync;
    cLFO fLFO;  // ticks once per batch: its sample period is the batch period
    cLFOShapeChoice fShapeChoice;
    int32_t fShapeIndex = 0;
    float fLfoFrequency = -1.0f;
    cOnePoleCoeffs fLfoSmoothing;
    float fLfoSmoothed = 0.0f;

    float fLevels = 128.0f;
    float fLevelsFrom = -1.0f;
    float fHold = 1.0f;
    float fHoldFrom = -1.0f;
    float fHoldCounter = 0.0f;
    float fHeld[2] = {0.0f, 0.0f};
    // The last processed batch ran the sample-and-hold: its held values play on into silence
    // until the next take. A hold of a frame or less (at the top of SampleRate, nothing
    // modulating it) counts too, so one batch of zeros goes out at gain 1 before the block goes
    // quiet.
    bool fHolding = false;

    cStateVariable fSvf[2];
    float fSvfF = 0.0f;
    float fSvfD = 1.0f;
    float fFast = 0.0f, fMedium = 0.0f, fSlow = 0.0f;
    float fFastCoeff = 0.0f, fMediumCoeff = 0.0f, fSlowCoeff = 0.0f;

    int32_t fAnalysisChannels = 2;
    bool fChannelsFromInput = false;
    int32_t fNumInChannelsId = -1;
    bool fResetPending = true;
};

cSampleDegraderBlock::cSampleDegraderBlock(const cCreateArguments& iArgs) : abcFilter(iArgs), fBarSync(iArgs.fModel) {
    const std::string& text = fArgs.fArgString;
    CSVParser<char> parser(text.c_str(), static_cast<int64_t>(text.size()), ',', '"', '\r', '\n');
    if (!parser.fRows.empty()) {
        const auto& row = parser.fRows[0];
        for (size_t i = 0; i < row.size(); ++i) {
            if (row[i] != "ch") continue;
            if (i + 1 >= row.size()) break;
            if (row[i + 1] == "in") {
                fChannelsFromInput = true;
                if (fArgs.fModel) fNumInChannelsId = fArgs.fModel->nameToId("NumInChannels");
            } else {
                fChannelsFromInput = false;
                fAnalysisChannels = channelCountOf(row[i + 1]);
            }
            ++i;
        }
    }
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
    initWrapParamAndState(fBitDepthEnable, fArgs, "BitDepthEnable", 1.0f);
    initWrapParamAndState(fSampleRateEnable, fArgs, "SampleRateEnable", 1.0f);
    initWrapParamAndState(fBitDepth, fArgs, "BitDepth", 0.5f);
    initWrapParamAndState(fSampleRateParam, fArgs, "SampleRate", 0.5f);
    initWrapParamAndState(fLfoRate, fArgs, "LfoRate", 0.4f);
    initWrapParamAndState(fLfoShape, fArgs, "LfoShape", 0.0f);
    initWrapParamAndState(fLfoShapeInvert, fArgs, "LfoShapeInvert", 0.0f);
    initWrapParamAndState(fLfoTempoSync, fArgs, "LfoTempoSync", 0.0f);
    initWrapParamAndState(fLfoDepth, fArgs, "LfoDepth", 0.0f);
    initWrapParamAndState(fAttackDepth, fArgs, "AttackDepth", 0.5f);
    initWrapParamAndState(fDecayDepth, fArgs, "DecayDepth", 0.5f);
}

void cSampleDegraderBlock::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    abcFilter::prepare(rate);
    fHeld[0] = fHeld[1] = 0.0f;
    fHoldCounter = 0.0f;
    fLevelsFrom = -1.0f;
    fHoldFrom = -1.0f;
    if (fChannelsFromInput && fNumInChannelsId >= 0)
        fAnalysisChannels = toIntSafe(fArgs.fModel->getFloat(fNumInChannelsId), 0);
    fLFO.setSampleRate(rate / static_cast<float>(kBatchFrames));
    fLfoFrequency = -1.0f;  // the increment follows the new batch period
    fLfoSmoothed = 0.0f;
    fLfoSmoothing.setCutoff(5644.8003f / rate);
    fBarSync.setSampleRate(rate);
    fSlowCoeff = std::exp(-1.0f / rate);
    fMediumCoeff = std::exp(-30.0f / rate);
    fFastCoeff = std::exp(-1250.0f / rate);
    float f = 3840.0f / rate;
    if (f > 0.45f) f = 0.45f;
    fSvfF = 2.0f * std::sin(3.1415927f * f);
    fSvfD = 2.0f - fSvfF < 1.0f ? 2.0f - fSvfF : 1.0f;
}

void cSampleDegraderBlock::restart() noexcept {
    abcFilter::restart();
    clearAnalysis();
    fHoldCounter = 0.0f;
    fLfoSmoothed = 0.0f;
    fResetPending = true;
}

void cSampleDegraderBlock::endHold() noexcept {
    // Whatever the counter still owed is dropped: a hold that starts again takes a fresh sample
    // at its first frame, never a value held from before this batch.
    fHoldCounter = std::min(fHoldCounter, 0.0f);
    fHolding = false;
}

void cSampleDegraderBlock::clearAnalysis() noexcept {
    fHeld[0] = fHeld[1] = 0.0f;
    fFast = fMedium = fSlow = 0.0f;
    fSvf[0] = fSvf[1] = cStateVariable{};
}

float cSampleDegraderBlock::analyse(const cAudioBatchBuffer& ioBuffer, float iAttack, float iDecay) noexcept {
    const float* left = ioBuffer.channel(0);
    const float* right = fAnalysisChannels == 2 && ioBuffer.fNumChannels >= 2 ? ioBuffer.channel(1) : nullptr;
    float maxAttack = 0.0f;
    float maxDecay = 0.0f;
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        float s = fSvf[0].step(std::fabs(left[i]), fSvfF, fSvfD);
        if (right != nullptr) {
            const float r = fSvf[1].step(std::fabs(right[i]), fSvfF, fSvfD);
            if (r > s) s = r;
        }
        const float u = s + kFollowerFloor;
        fFast = fFastCoeff * fFast + (1.0f - fFastCoeff) * u;
        fMedium = fMediumCoeff * fMedium + (1.0f - fMediumCoeff) * u;
        fSlow = fSlowCoeff * fSlow + (1.0f - fSlowCoeff) * u;
        const float decay = fSlow / fFast;
        const float attack = fFast / fMedium;
        if (decay > maxDecay) maxDecay = decay;
        if (attack > maxAttack) maxAttack = attack;
    }
    if (!std::isfinite(fFast) || !std::isfinite(fMedium) || !std::isfinite(fSlow)) fFast = fMedium = fSlow = 0.0f;
    // A depth of 0 leaves its term out, so a zero maximum on the other side cannot make 0 x -inf.
    double exponent = 0.0;
    if (iAttack != 0.0f) exponent += static_cast<double>(iAttack) * std::log(static_cast<double>(maxAttack));
    if (iDecay != 0.0f) exponent += static_cast<double>(iDecay) * std::log(static_cast<double>(maxDecay));
    const auto t = static_cast<float>(std::exp(exponent));
    return std::isfinite(t) ? t : 1.0f;
}

void cSampleDegraderBlock::quantise(cAudioBatchBuffer& ioBuffer, int32_t iChannels, float iLevels) noexcept {
    const float inverse = 1.0f / iLevels;
    for (int32_t c = 0; c < iChannels; ++c) {
        float* samples = ioBuffer.channel(c);
        for (int32_t i = 0; i < kBatchFrames; ++i) samples[i] = std::trunc(samples[i] * iLevels) * inverse;
    }
}

template <bool kQuantise>
void cSampleDegraderBlock::sampleAndHold(cAudioBatchBuffer& ioBuffer, int32_t iChannels, float iLevels,
                                         float iHold) noexcept {
    if (iChannels > 1)
        holdFrames<kQuantise, 2>(ioBuffer, iLevels, iHold);
    else
        holdFrames<kQuantise, 1>(ioBuffer, iLevels, iHold);
}

template <bool kQuantise, int32_t kChannels>
void cSampleDegraderBlock::holdFrames(cAudioBatchBuffer& ioBuffer, float iLevels, float iHold) noexcept {
    // The counter and the held values live in locals: the sample pointers may alias any float
    // member, and a counter reloaded after every store would lengthen its chain.
    const float inverse = 1.0f / iLevels;
    float counter = fHoldCounter;
    float held[kChannels];
    float* samples[kChannels];
    for (int32_t c = 0; c < kChannels; ++c) {
        held[c] = fHeld[c];
        samples[c] = ioBuffer.channel(c);
    }
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        if (counter <= 0.0f) {
            for (int32_t c = 0; c < kChannels; ++c) {
                const float x = samples[c][i];
                held[c] = kQuantise ? std::trunc(x * iLevels) * inverse : x;
            }
            // A hold of a frame or less takes every sample and leaves the counter short by the
            // difference each time; without the floor a long stay at the top of the range would
            // keep a longer hold from starting for as long afterwards.
            counter = std::max(counter, -1.0f) + iHold;
        }
        for (int32_t c = 0; c < kChannels; ++c) samples[c][i] = held[c];
        counter -= 1.0f;
    }
    fHoldCounter = counter;
    for (int32_t c = 0; c < kChannels; ++c) fHeld[c] = held[c];
}

void cSampleDegraderBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (sanitize(fEnable, 0.0f, 1.0f, 1.0f) < 0.5f) {
        fResetPending = true;
        return;
    }
    if (ioBuffer.fGain == 0.0f) {
        // A held value plays on until the hold takes its next sample, as into a bed far below
        // hearing; then the batch stays silent.
        fHolding = fHolding && (std::fabs(fHeld[0]) > kSilenceLevel || std::fabs(fHeld[1]) > kSilenceLevel);
        if (!fHolding) {
            fResetPending = true;
            return;
        }
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
    if (fResetPending) {
        clearAnalysis();
        fResetPending = false;
    }
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) return;
    const bool bits = sanitize(fBitDepthEnable, 0.0f, 1.0f, 1.0f) > 0.0f;
    if (bits) {
        const float depth = sanitize(fBitDepth, 0.0f, 1.0f, 0.5f);
        if (depth != fLevelsFrom) {
            fLevelsFrom = depth;
            fLevels = std::exp((8.0f * depth + 4.0f - 1.0f) * 0.6931472f);
        }
    }
    bool hold = sanitize(fSampleRateEnable, 0.0f, 1.0f, 1.0f) > 0.0f;
    if (hold) {
        const float rateParam = sanitize(fSampleRateParam, 0.0f, 1.0f, 0.5f);
        if (rateParam != fHoldFrom) {
            fHoldFrom = rateParam;
            fHold = fSampleRate / (750.0f * std::exp(rateParam * 4.158883f));
            // Only in the batch it moved in: later, the LFO and the analysis decide whether the
            // hold they scale is longer than a frame, so at the top of the range they still
            // sweep it, and a batch they bring to a frame or less holds nothing and drops what
            // the counter owed (endHold). Where nothing scales it, a later batch runs the hold
            // as it is: one of a frame or less takes each sample once the counter has played
            // out what it still owes of a longer hold (one the modulation scaled before it
            // stopped).
            hold = fHold > 1.0f;
        }
    }
    if (!hold && !bits) {
        endHold();
        return;
    }

    fShapeIndex = fShapeChoice.update(fLFO, fLfoShape, sanitize(fLfoShapeInvert, 0.0f, 1.0f, 0.0f), 8, &cLFO::Random);
    if (sanitize(fLfoTempoSync, 0.0f, 1.0f, 0.0f) >= 0.5f) {
        const double bar = fBarSync.advance();
        fBarSync.syncLFO(fLFO, bar, sanitize(fLfoRate, 0.01f, 64.0f, 0.4f), fLfoFrequency);
    } else {
        const float frequency = sanitize(fLfoRate, 0.0f, 1.0f, 0.4f) * 11.99f + 0.01f;
        if (frequency != fLfoFrequency) {
            fLfoFrequency = frequency;
            fLFO.setFrequency(frequency);
        }
    }

    float levels = fLevels;
    float holdLength = fHold;
    const float depth = sanitize(fLfoDepth, -1.0f, 1.0f, 0.0f);
    if (depth != 0.0f) {
        float f = depth * fLFO.tick();
        if (fShapeIndex != 0 && fShapeIndex != 1) f = fLfoSmoothing.lowPass(f, fLfoSmoothed);
        const float factor = std::exp2(4.0f * f);
        if (bits) levels = sanitize(levels * factor, kMinLevels, kMaxLevels, kMinLevels);
        if (hold) {
            holdLength = holdLength * factor;
            hold = holdLength > 1.0f;
        }
    }
    const float attack = 2.0f * (sanitize(fAttackDepth, 0.0f, 1.0f, 0.5f) - 0.5f);
    const float decay = 2.0f * (sanitize(fDecayDepth, 0.0f, 1.0f, 0.5f) - 0.5f);
    normalizeBatchGain(ioBuffer);
    if (attack != 0.0f || decay != 0.0f) {
        const float t = analyse(ioBuffer, attack, decay);
        if (bits) levels = levels * t;
        if (hold) {
            holdLength = holdLength * t;
            hold = holdLength > 1.0f;
        }
    }
    levels = sanitize(levels, kMinLevels, kMaxLevels, kMinLevels);

    if (hold) {
        if (bits)
            sampleAndHold<true>(ioBuffer, channels, levels, holdLength);
        else
            sampleAndHold<false>(ioBuffer, channels, levels, holdLength);
        fHolding = true;
    } else {
        endHold();
        // Without the bit reduction a hold the modulation took to a frame or less leaves the
        // samples as they are: levels holds whatever depth the bits were last reduced to.
        if (bits) quantise(ioBuffer, channels, levels);
    }

    // A non-finite input would stick in the held values and the analysis: clear them and
    // answer zeros for this batch (gain 1, so the consumer keeps pulling).
    if (!batchIsFinite(ioBuffer, channels) || !std::isfinite(fFast)) {
        clearAnalysis();
        fLfoSmoothed = 0.0f;
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
}

} // namespace

pBlock createSampleDegraderBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cSampleDegraderBlock>(
        iArgs, "Block::pBlock Block::createSampleDegraderBlock(const Block::cCreateArguments &)");
}

} // namespace Block

// The granular sampler block ("cGranularSampler"): plays the sample handed over through its
// "SampleSourcePtr" record either straight from a moving play position (direct play) or as a
// cloud of up to 50 short jittered grains taken around that position. Its "inMidi" port
// takes note-ons (restart from position 0), note-offs (stop at the end, grains freed) and
// eleven controllers that set parameters. The region ("SampleStart", "SampleLength") is
// limited to whole frames inside the data, so nothing ever reads outside the sample. The
// block answers silence without a sample and outside 0 < PlayPos < 1; a new sample, or a
// change of the position, mode, amplitude or region, wakes its output.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockSimpleSynths.h"
#include "SampleSourceInput.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Block {

namespace {

constexpr int32_t kMidiInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kOutChannels = 2;
constexpr int32_t kGrainCount = 50;
constexpr int32_t kFreeAge = 999999999;
constexpr float kReferenceRate = 44100.0f;
constexpr float kUniformScale = 4.656613e-10f;  // 2^-31: generator values to [0, 1)
constexpr int32_t kMaxPlayMode = 127;
constexpr int32_t kMaxRegionFrames = 1 << 30;

// Output level of an Amplitude a in [0, 1]: 0 below 0.01, else 10^((40a - 29 - 1/a) / 20).
inline float gainOfAmplitude(float iAmplitude) noexcept {
    if (iAmplitude < 0.01f) return 0.0f;
    return std::exp((-1.0f / iAmplitude + (40.0f * iAmplitude - 29.0f)) * 0.05f * 2.3025851f);
}

// One grain: a stretch of the region played at its own rate under a trapezoid envelope.
struct cGrain {
    int32_t fSourcePosition = 0;  // frame offset into the region
    float fFraction = 0.0f;       // in [0, 1)
    float fRate = 1.0f;           // source frames per output frame, finite and above 0
    int32_t fLength = 0;          // frames
    int32_t fAge = kFreeAge;      // negative while the start is delayed; kFreeAge: free
    bool fInterpolate = true;
    int32_t fFadeLength = 0;

    bool isFree() const noexcept { return fAge == kFreeAge; }
    void free() noexcept { fAge = kFreeAge; }

    // audio thread: adds one batch of this grain to ioOut[0..1]; iLimit is the region's
    // length (the grain never reads at or past it), iStart the region's first frame.
    void renderOneBatch(float* const* ioOut, const cSampleData& iData, int32_t iStart, int32_t iLimit) noexcept;

private:
    template <bool kInterpolate>
    void render(float* ioLeft, float* ioRight, const float* iLeft, const float* iRight, int32_t iLimit) noexcept;
};

void cGrain::renderOneBatch(float* const* ioOut, const cSampleData& iData, int32_t iStart, int32_t iLimit) noexcept {
    const float* left = iData.channel(0) + iStart;
    const float* right = iData.channel(1 % iData.channelCount()) + iStart;
    if (fInterpolate)
        render<true>(ioOut[0], ioOut[1], left, right, iLimit);
    else
        render<false>(ioOut[0], ioOut[1], left, right, iLimit);
}

template <bool kInterpolate>
void cGrain::render(float* ioLeft, float* ioRight, const float* iLeft, const float* iRight, int32_t iLimit) noexcept {
    int32_t j = 0;
    if (fAge < 0) {  // a delayed start: these frames only count down
        j = std::min(kBatchFrames, -fAge);
        fAge += j;
    }
    const int32_t half = fLength / 2;
    const int32_t fadeLength = fFadeLength;
    const float fade = static_cast<float>(fadeLength);
    int32_t position = fSourcePosition;
    float fraction = fFraction;
    for (; j < kBatchFrames; ++j) {
        const int32_t a = fAge;
        if (a >= fLength) {
            free();
            break;
        }
        // x is at least 0 and below 1413 (rates stay below 1412): truncation is the floor.
        const float x = fraction + fRate;
        const int32_t k = static_cast<int32_t>(x);
        fraction = x - static_cast<float>(k);
        position += k;
        if (position + 1 >= iLimit) {
            free();
            break;
        }
        const int32_t e = half - std::abs((a + 1) - half);
        const float g = (fadeLength != 0 && e < fadeLength) ? static_cast<float>(e) / fade : 1.0f;
        const float* l = iLeft + position;
        const float* r = iRight + position;
        if constexpr (kInterpolate) {
            ioLeft[j] += (l[0] + (l[1] - l[0]) * fraction) * g;
            ioRight[j] += (r[0] + (r[1] - r[0]) * fraction) * g;
        } else {
            ioLeft[j] += l[0] * g;
            ioRight[j] += r[0] * g;
        }
        fAge = a + 1;
    }
    fSourcePosition = position;
    fFraction = fraction;
}

class cGranularSamplerBlock final : public abcBlock {
public:
    explicit cGranularSamplerBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void process(int32_t iPort, cAudioBatchBuffer& ioBuffer) override;
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // audio thread
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;
    // audio thread: every grain stops at once and the next one is emitted as by a new block;
    // the sample and the play position stay.
    void restart() noexcept override;

private:
    void handle(const PlugWrap::cMidiEvent& iEvent, bool& ioStop) noexcept;
    // The grain manager's batch: sources, position, rendering and the gain stage.
    void renderOneGrainBatch(bool iStop, cAudioBatchBuffer& ioBuffer) noexcept;
    void freeAllGrains() noexcept;
    // The scaled value of a parameter with a meta spec (NaN: the spec's default).
    static float scaledOf(Model::cFloatParam& iParam, float iLo, float iHi) noexcept;
    float uniform() noexcept { return static_cast<float>(fRandom.next()) * kUniformScale; }

    cSampleSourceInput fSource;
    cGrain fGrains[kGrainCount];
    int32_t fEmitCountdown = 0;
    float fSamplesPerMs = 1.0f;
    cSampleRateGuard fRate;
    int32_t fSampleStartId = -1;
    int32_t fSampleLengthId = -1;
    float fCurrentGain = 0.0f;
    cBlockRandom fRandom;

    Model::cFloatWrap fAmplitude, fEmitInterval, fPlayMode, fPlayPos, fPlayRate, fDestPosJitter;
    Model::cFloatParam fSourcePosJitter, fGrainLength;
    Model::cFloatWrap fGrainLengthJitter, fGrainPlayRate, fGrainPlayRateJitter;
    Model::cFloatParam fGrainFade;
    Model::cFloatWrap fInterpolate, fPitchSmoothness, fPlayPosFiltered;

    cConnection fMidiIn;
    cConnection* fMidiInSlot = &fMidiIn;
    cConnection* fOut = nullptr;
};

cGranularSamplerBlock::cGranularSamplerBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    fSource.init(fArgs, &fOut);
    if (fArgs.fModel) {
        fSampleStartId = Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + "SampleStart").c_str(), 0.0f, false);
        fSampleLengthId = Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + "SampleLength").c_str(), 0.0f, false);
    }
    // Whether the block sounds also follows these: a change wakes its output.
    fSource.wakeOn(fSampleStartId);
    fSource.wakeOn(fSampleLengthId);
    fSource.wakeOn(initWrapParamAndState(fAmplitude, fArgs, "Amplitude", 0.758f));
    initWrapParamAndState(fEmitInterval, fArgs, "EmitInterval", 5.0f);
    fSource.wakeOn(initWrapParamAndState(fPlayMode, fArgs, "PlayMode", 0.0f));
    initWrapParamAndState(fPlayPosFiltered, fArgs, "PlayPosFiltered", 0.0f);
    fSource.wakeOn(initWrapParamAndState(fPlayPos, fArgs, "PlayPos", 0.0f));
    initWrapParamAndState(fPlayRate, fArgs, "PlayRate", 1.0f);
    initWrapParamAndState(fDestPosJitter, fArgs, "DestPosJitter", 0.0f);
    initParamAndState(fSourcePosJitter, fArgs, "SourcePosJitter",
                      Model::metaSpec(0.5f, Model::kScale_Linear, 0.0f, 10.0f, 0.5f, nullptr));
    initParamAndState(fGrainLength, fArgs, "GrainLength",
                      Model::metaSpec(0.5f, Model::kScale_Linear, 1.0f, 80.0f, 0.5f, nullptr));
    initWrapParamAndState(fGrainLengthJitter, fArgs, "GrainLengthJitter", 0.0f);
    initWrapParamAndState(fGrainPlayRate, fArgs, "GrainPlayRate", 1.0f);
    initWrapParamAndState(fGrainPlayRateJitter, fArgs, "GrainPlayRateJitter", 0.0f);
    initParamAndState(fGrainFade, fArgs, "GrainFade", Model::metaSpec(0.5f, Model::kScale_Linear, 0.0f, 0.5f, 0.5f, nullptr));
    initWrapParamAndState(fInterpolate, fArgs, "Interpolate", 1.0f);
    initWrapParamAndState(fPitchSmoothness, fArgs, "PitchSmoothness", 0.005f);
    fCurrentGain = gainOfAmplitude(sanitize(fAmplitude, 0.0f, 1.0f, 0.758f));

    fPortManager->registerPort(&fMidiInSlot, "inMidi", kMidiInPort, 0);
    fPortManager->registerPort(&fOut, "out", kOutPort, kOutChannels);
}

void cGranularSamplerBlock::prepare(float iSampleRate) { fSamplesPerMs = fRate.accept(iSampleRate) / 1000.0f; }

float cGranularSamplerBlock::scaledOf(Model::cFloatParam& iParam, float iLo, float iHi) noexcept {
    const float raw = sanitize(iParam.get(), 0.0f, 1.0f, sanitize(iParam.fMeta.fDefaultValue, 0.0f, 1.0f, 0.5f));
    return sanitize(iParam.fMeta.fScaleData.scale(raw), iLo, iHi, iLo);
}

void cGranularSamplerBlock::freeAllGrains() noexcept {
    for (cGrain& grain : fGrains) grain.free();
}

void cGranularSamplerBlock::handle(const PlugWrap::cMidiEvent& iEvent, bool& ioStop) noexcept {
    const uint8_t kind = iEvent.fStatus & 0xF0;
    if (kind == 0x80 || (kind == 0x90 && iEvent.fData2 == 0)) {
        ioStop = true;
    } else if (kind == 0x90) {
        fPlayPos = 0.0f;
        fPlayPosFiltered = 0.0f;
    } else if (kind == 0xB0) {
        const float v = static_cast<float>(iEvent.fData2);
        switch (iEvent.fData1) {
        case 1: fPlayPos = v / 127.0f; break;
        case 2: fPlayPosFiltered = v / 127.0f; break;
        case 5: fEmitInterval = v * 0.5f; break;
        case 71: fPlayRate = v * 0.0625f; break;
        case 72: fGrainPlayRateJitter = static_cast<float>(std::pow(static_cast<double>(v) / 127.0, 4.0)); break;
        case 73: fDestPosJitter = v / 10.0f; break;
        case 74: fSourcePosJitter = v / 127.0f; break;
        case 75: fPlayMode = v; break;
        case 91: fGrainLength = v / 127.0f; break;
        case 92:
        case 93: fGrainLengthJitter = v / 126.0f; break;
        default: break;
        }
    }
}

void cGranularSamplerBlock::process(int32_t, cAudioBatchBuffer& ioBuffer) {
    bool stop = false;
    if (fMidiIn.fAwake) {
        fMidiIn.fAwake = false;
        if (fMidiIn.fFrom != nullptr) {
            cMidiBatchBuffer midi;
            midi.fBatchTime = ioBuffer.fBatchTime;
            fMidiIn.fFrom->processMidi(fMidiIn.fFromPort, midi);
            if (midi.fEvents != nullptr)
                for (int32_t e = 0; e < midi.fNumEvents; ++e) handle(midi.fEvents[e], stop);
        }
    }
    renderOneGrainBatch(stop, ioBuffer);
}

void cGranularSamplerBlock::renderOneGrainBatch(bool iStop, cAudioBatchBuffer& ioBuffer) noexcept {
    ioBuffer.fGain = 0.0f;
    const int32_t channels = std::min(kOutChannels, ioBuffer.fNumChannels);
    if (channels < kOutChannels) return;  // the port always has two channels
    float* out[kOutChannels] = {ioBuffer.fChannels[0], ioBuffer.fChannels[1]};
    std::memset(out[0], 0, sizeof(float) * kBatchFrames);
    std::memset(out[1], 0, sizeof(float) * kBatchFrames);

    // Gain.
    const int32_t mode = toIntSafe(sanitize(fPlayMode, 0.0f, static_cast<float>(kMaxPlayMode), 0.0f), 0);
    const int32_t group = mode / 2;
    const bool advancing = (mode & 1) != 0;
    const float newGain = gainOfAmplitude(sanitize(fAmplitude, 0.0f, 1.0f, 0.758f));
    if (newGain == 0.0f) {
        if (fCurrentGain != 0.0f) freeAllGrains();
        return;
    }
    const float emitIntervalMs = sanitize(fEmitInterval, 0.0f, 1000.0f, 5.0f);
    const float grainLengthMs = scaledOf(fGrainLength, 1.0f, 80.0f);
    const float grainFade = scaledOf(fGrainFade, 0.0f, 0.5f);
    float targetGain = iStop ? 0.0f : newGain;
    if (group == 1) targetGain *= emitIntervalMs / (grainLengthMs * (1.0f - grainFade));
    const float oldGain = fCurrentGain;
    fCurrentGain = targetGain;

    // Sources.
    if (fSource.update()) {
        const cSampleData* adopted = fSource.data();
        if (fSampleStartId >= 0) fArgs.fModel->setFloat(fSampleStartId, 0.0f);
        if (fSampleLengthId >= 0)
            fArgs.fModel->setFloat(fSampleLengthId, adopted != nullptr ? static_cast<float>(adopted->frames()) : 0.0f);
    }
    const cSampleData* data = fSource.data();
    if (data == nullptr) return;

    // The region, as whole frames inside the data.
    const int32_t dataFrames = data->frames();
    const int32_t start =
        fSampleStartId >= 0 ? std::clamp(toIntSafe(fArgs.fModel->getFloat(fSampleStartId), 0), 0, dataFrames) : 0;
    int32_t length = fSampleLengthId >= 0
                               ? std::clamp(toIntSafe(fArgs.fModel->getFloat(fSampleLengthId), 0), 0, dataFrames - start)
                               : dataFrames;
    if (length < 2) return;  // no two frames to read between
    // Positions are floats of the region: beyond 2^30 frames their integer parts would not fit.
    length = std::min(length, kMaxRegionFrames);
    const float sampleLength = static_cast<float>(length);

    // Position.
    const float sampleRate = fSamplesPerMs * 1000.0f;
    const float playRate = sanitize(fPlayRate, 0.0f, 64.0f, 1.0f);
    float advance = 0.0f;
    if (advancing)
        advance = playRate != 0.0f ? playRate * static_cast<float>(kBatchFrames) / sampleRate
                                   : 64.0f / sampleLength * kReferenceRate / sampleRate;
    const float old = sanitize(fPlayPos, 0.0f, 1.0f, 0.0f);
    float playPos = old + advance;
    if (iStop || playPos > 1.0f) playPos = 1.0f;
    fPlayPos = playPos;
    const bool interpolate = sanitize(fInterpolate, -1.0f, 1.0f, 1.0f) != 0.0f;
    const float* sourceChannels[kOutChannels] = {data->channel(0) + start, data->channel(1 % data->channelCount()) + start};

    if (group == 0) {
        const float filtered = sanitize(fPlayPosFiltered, 0.0f, 1.0f, 0.0f);
        if (playPos < 1.0f || (!advancing && filtered < 1.0f)) {
            const float f0 = filtered;
            const float s = advancing ? 1.0f : sanitize(fPitchSmoothness, 0.0f, 1.0f, 0.005f);
            const float f1 = f0 + (playPos - f0) * s;
            fPlayPosFiltered = f1;
            const float step = (f1 - f0) * sampleLength / static_cast<float>(kBatchFrames);
            float position = f0 * sampleLength;
            int32_t index = 0;
            for (int32_t i = 0; i < kBatchFrames; ++i) {
                position += step;
                const float k = std::floor(position);
                index += static_cast<int32_t>(k);  // |k| <= the region length: no overflow
                if (index < 0 || index + 1 >= length) break;
                position -= k;
                for (int32_t c = 0; c < kOutChannels; ++c) {
                    const float* x = sourceChannels[c] + index;
                    out[c][i] += interpolate ? x[0] + (x[1] - x[0]) * position : x[0];
                }
            }
        }
    } else if (playPos > 0.0f && playPos < 1.0f) {
        const float destJitter = sanitize(fDestPosJitter, 0.0f, 1000.0f, 0.0f);
        const float lengthJitter = sanitize(fGrainLengthJitter, 0.0f, 1.0f, 0.0f);
        const float grainRate = sanitize(fGrainPlayRate, 0.0f, 16.0f, 1.0f);
        const float rateJitter = sanitize(fGrainPlayRateJitter, 0.0f, 1.0f, 0.0f);
        const float sourceJitterMs = scaledOf(fSourcePosJitter, 0.0f, 10.0f);
        const float lastStart = sampleLength - 2.0f;
        int32_t nextFree = 0;
        for (int32_t f = 0; f < kBatchFrames; ++f) {
            const int32_t before = fEmitCountdown;
            fEmitCountdown = before - 1;
            if (before > 1) continue;
            while (nextFree < kGrainCount && !fGrains[nextFree].isFree()) ++nextFree;
            if (nextFree < kGrainCount) {
                cGrain& grain = fGrains[nextFree];
                const int32_t delay = static_cast<int32_t>(uniform() * destJitter * fSamplesPerMs);
                const float lengthFactor = (2.0f * uniform() - 1.0f) * lengthJitter + 1.0f;
                const int32_t grainLength = static_cast<int32_t>(lengthFactor * grainLengthMs * fSamplesPerMs);
                const float rate = ((2.0f * uniform() - 1.0f) * rateJitter + 1.0f) * grainRate * kReferenceRate / sampleRate;
                float p =
                    (old + (playPos - old) * static_cast<float>(f) / static_cast<float>(kBatchFrames)) * sampleLength +
                    (2.0f * uniform() - 1.0f) * sourceJitterMs * fSamplesPerMs;
                if (p < 0.0f) p = -p;
                if (p > sampleLength) p = 2.0f * sampleLength - p;
                p = std::clamp(p, 0.0f, lastStart);  // jitter wider than the region
                // A rate of 0 (or one that is not finite) would give a grain without end.
                if (std::isfinite(rate) && rate > 0.0f) {
                    grain.fAge = -(delay + f);
                    grain.fSourcePosition = static_cast<int32_t>(p);
                    grain.fFraction = p - static_cast<float>(grain.fSourcePosition);
                    grain.fRate = rate;
                    const float reach = (sampleLength - static_cast<float>(grain.fSourcePosition)) / rate;
                    grain.fLength = reach < static_cast<float>(grainLength) ? static_cast<int32_t>(reach) : grainLength;
                    grain.fInterpolate = interpolate;
                    grain.fFadeLength = static_cast<int32_t>(grainFade * static_cast<float>(grain.fLength));
                    if (group == 2) fEmitCountdown = grain.fLength - grain.fFadeLength;
                }
            }
            if (group == 1) fEmitCountdown = static_cast<int32_t>(emitIntervalMs * fSamplesPerMs);
        }
        for (cGrain& grain : fGrains)
            if (!grain.isFree()) grain.renderOneBatch(out, *data, start, length);
        fPlayPosFiltered = playPos;
    }

    // Gain stage.
    for (int32_t c = 0; c < kOutChannels; ++c) {
        float* samples = out[c];
        if (targetGain == oldGain) {
            for (int32_t i = 0; i < kBatchFrames; ++i) samples[i] *= targetGain;
        } else {
            for (int32_t i = 0; i < kBatchFrames; ++i) samples[i] *= batchInterpolate(oldGain, targetGain, i);
        }
    }
    if (iStop) freeAllGrains();
    if (playPos > 0.0f && playPos < 1.0f) ioBuffer.fGain = 1.0f;
}

void cGranularSamplerBlock::wakeUp(int32_t, int32_t iBatchTime) { wakeOutput(fOut, iBatchTime); }

void cGranularSamplerBlock::restart() noexcept {
    freeAllGrains();
    fEmitCountdown = 0;
}

} // namespace

pBlock createGranularSamplerBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cGranularSamplerBlock>(iArgs, "Block::pBlock Block::createGranularSamplerBlock(const Block::cCreateArguments &)");
}

} // namespace Block

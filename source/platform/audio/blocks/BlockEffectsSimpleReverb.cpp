// The simple reverb block ("cSimpleReverb"): the classic eight damped combs and four series
// all-passes per side, fed (L + R) x 0.015 through a pre-delay of up to half a second, with a
// symmetric stereo spread and the wet signal added to the untouched dry one. A one-channel
// block feeds both banks from its one channel and adds the mean of the two wet sides.
// Invariant: every line is sized in prepare only; only prepare and a "PreDelay" change (the
// pre-delay line alone) clear them.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "FixedDelayLineBase.h"
#include "ResonatorTuning.h"

#include <cmath>
#include <cstdint>

namespace Block {

namespace {

constexpr int32_t kCombs = 8;
constexpr int32_t kAllPasses = 4;
constexpr float kInputGain = 0.015f;

struct cDelayComb : cFixedDelayLineBase<float> {
    float fFeedback = 0.5f;
    float fStore = 0.0f;
    float fDamp1 = 0.5f;
    float fDamp2 = 0.5f;

    // audio thread
    float step(float iIn) noexcept {
        float* slot = fCurrent;
        const float e = *slot;
        fStore = fDamp1 * fStore + fDamp2 * e;
        *slot = (fStore * fFeedback + iIn + 1e-4f) - 1e-4f;
        fCurrent = slot == fLast ? fBuffer : slot + 1;
        return e;
    }
};

struct cDelayAllPass : cFixedDelayLineBase<float> {
    float fFeedback = 0.5f;

    // audio thread
    float step(float iIn) noexcept {
        float* slot = fCurrent;
        const float e = *slot;
        *slot = fFeedback * e + iIn;
        fCurrent = slot == fLast ? fBuffer : slot + 1;
        return e - iIn;
    }
};

class cSimpleReverbBlock final : public abcFilter {
public:
    explicit cSimpleReverbBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread: every comb, all-pass and the pre-delay forget their input.
    void restart() noexcept override;

private:
    void clearAll() noexcept;

    Model::cFloatWrap fEnable, fRoomSize, fDampening, fPreDelay, fMix;
    cSampleRateGuard fRate;
    bool fPrepared = false;
    cFixedDelayLineBase<float> fPreDelayLine;
    cDelayComb fCombs[2][kCombs];
    cDelayAllPass fAllPasses[2][kAllPasses];
    float fLastRoomSize = NAN, fLastDampening = NAN, fLastPreDelay = NAN;
};

cSimpleReverbBlock::cSimpleReverbBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
    initWrapParamAndState(fRoomSize, fArgs, "RoomSize", 0.1f);
    initWrapParamAndState(fDampening, fArgs, "Dampening", 0.1f);
    initWrapParamAndState(fPreDelay, fArgs, "PreDelay", 0.0f);
    initWrapParamAndState(fMix, fArgs, "Mix", 1.0f);
}

void cSimpleReverbBlock::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    abcFilter::prepare(rate);
    for (int32_t side = 0; side < 2; ++side) {
        for (int32_t k = 0; k < kCombs; ++k) {
            const int32_t n = simpleReverbCombLength(k, side, rate);
            fCombs[side][k].Prepare(n);
            fCombs[side][k].SetLength(n);
        }
        for (int32_t k = 0; k < kAllPasses; ++k) {
            const int32_t n = simpleReverbAllPassLength(k, side, rate);
            fAllPasses[side][k].Prepare(n);
            fAllPasses[side][k].SetLength(n);
            fAllPasses[side][k].fFeedback = 0.5f;
        }
    }
    fPreDelayLine.Prepare(simpleReverbPreDelayCapacity(rate));
    fLastRoomSize = fLastDampening = fLastPreDelay = NAN;  // recomputed at the next batch
    fPrepared = true;
}

void cSimpleReverbBlock::clearAll() noexcept {
    for (int32_t side = 0; side < 2; ++side) {
        for (cDelayComb& comb : fCombs[side]) {
            comb.Reset();
            comb.fStore = 0.0f;
        }
        for (cDelayAllPass& allPass : fAllPasses[side]) allPass.Reset();
    }
    fPreDelayLine.Reset();
}

void cSimpleReverbBlock::restart() noexcept {
    abcFilter::restart();
    clearAll();
}

void cSimpleReverbBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!(sanitize(fEnable, 0.0f, 1.0f, 1.0f) >= 0.5f) || !fPrepared) return;
    normalizeBatchGain(ioBuffer);
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) return;

    const float roomSize = sanitize(fRoomSize, 0.0f, 1.0f, 0.1f);
    const float dampening = sanitize(fDampening, 0.0f, 1.0f, 0.1f);
    if (!(roomSize == fLastRoomSize && dampening == fLastDampening)) {
        fLastRoomSize = roomSize;
        fLastDampening = dampening;
        const float damp1 = simpleReverbDamp1(dampening);
        for (auto& side : fCombs)
            for (cDelayComb& comb : side) {
                comb.fDamp1 = damp1;
                comb.fDamp2 = 1.0f - damp1;
                comb.fFeedback = simpleReverbFeedback(roomSize);
            }
    }
    const float preDelay = sanitize(fPreDelay, 0.0f, 1.0f, 0.0f);
    if (!(preDelay == fLastPreDelay)) {
        fLastPreDelay = preDelay;
        fPreDelayLine.SetLength(static_cast<int32_t>(preDelay * (0.5f * fSampleRate) + 0.5f));  // clamped, cleared
    }
    const float mix = sanitize(fMix, 0.0f, 1.0f, 1.0f);

    float* left = ioBuffer.channel(0);
    float* right = channels > 1 ? ioBuffer.channel(1) : nullptr;
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float l = left[i];
        const float r = right != nullptr ? right[i] : l;  // one channel feeds both banks
        float* slot = fPreDelayLine.current();
        *slot = (l + r) * kInputGain;
        fPreDelayLine.advance();
        const float d = *fPreDelayLine.current();
        float wetL = 0.0f, wetR = 0.0f;
        for (int32_t k = 0; k < kCombs; ++k) {
            wetL += fCombs[0][k].step(d);
            wetR += fCombs[1][k].step(d);
        }
        for (cDelayAllPass& allPass : fAllPasses[0]) wetL = allPass.step(wetL);
        for (cDelayAllPass& allPass : fAllPasses[1]) wetR = allPass.step(wetR);
        if (right != nullptr) {
            left[i] = l + mix * wetL;
            right[i] = r + mix * wetR;
        } else {
            left[i] = l + mix * ((wetL + wetR) * 0.5f);
        }
    }

    // A non-finite input would circulate in the combs for ever: empty every line and answer
    // zeros for this batch.
    if (!batchIsFinite(ioBuffer, channels)) {
        clearAll();
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
}

} // namespace

pBlock createSimpleReverbBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cSimpleReverbBlock>(iArgs,
                                             "Block::pBlock Block::createSimpleReverbBlock(const Block::cCreateArguments &)");
}

} // namespace Block

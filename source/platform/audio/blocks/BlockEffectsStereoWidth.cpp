// The stereo width block ("cStereoWidth"): scales the mid (L + R) and side (R - L) parts of
// a stereo batch. "Width" below 0.5 fades the side out toward mono, above 0.5 turns the mid
// down and the side up in decibels. The width is slew-limited from batch to batch and the
// two gains ramp linearly across each batch.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"

#include <cmath>
#include <cstring>

namespace Block {

namespace {

typedef float v4f __attribute__((vector_size(16)));

class cStereoWidthBlock final : public abcFilter {
public:
    explicit cStereoWidthBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;

private:
    cSampleRateGuard fRate;
    Model::cFloatParam fWidth;
    Model::cFloatWrap fEnable;
    cLimitedStepOnePole fWidthSmoother;
    float fPreviousSide = 0.5f;
    float fPreviousMid = 0.5f;
    float fRampFactor = 1.0f / static_cast<float>(kBatchFrames);
    float fPreviousWidth = 0.5f;
};

cStereoWidthBlock::cStereoWidthBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initParamAndState(fWidth, fArgs, "Width", Model::metaSpec(0.5f, Model::kScale_Fit3, 0.0f, 1.0f, 0.5f, nullptr));
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
}

void cStereoWidthBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    fWidthSmoother.setup(fSampleRate * 5e-5f * 0.015625f, 0.001f);
}

void cStereoWidthBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (fNumChannels < 2 || ioBuffer.fNumChannels < 2) return;
    if (static_cast<float>(fEnable) == 0.0f) return;

    // Outside 0 .. 1 the decibel law has no bound; NaN counts as neutral.
    const float target = sanitize(fWidth.get(), 0.0f, 1.0f, 0.5f);
    const float w = fWidthSmoother.next(target * cLimitedStepOnePole::kScale) * (1.0f / cLimitedStepOnePole::kScale);
    if (w == 0.5f && fPreviousWidth == 0.5f) return;
    if (ioBuffer.fGain == 0.0f) return;

    float mid;
    float side;
    if (w < 0.5f) {
        mid = 0.5f;
        side = (w * 0.5f) * 2.0f;
    } else {
        const float x = (w - 0.5f) * 2.0f * 6.0f;
        mid = static_cast<float>(std::pow(10.0, static_cast<double>(-6.0f - x) / 20.0));
        side = static_cast<float>(std::pow(10.0, static_cast<double>(x - 6.0f) / 20.0));
    }

    const float ds = (fPreviousSide - side) * fRampFactor;
    const float dm = (fPreviousMid - mid) * fRampFactor;
    // Four frames at a time, each lane in the scalar order of operations (no contraction),
    // so the results are those of a plain per-frame loop.
    const v4f sideV = {side, side, side, side};
    const v4f midV = {mid, mid, mid, mid};
    const v4f dsV = {ds, ds, ds, ds};
    const v4f dmV = {dm, dm, dm, dm};
    float* left = ioBuffer.channel(0);
    float* right = ioBuffer.channel(1);
    for (int32_t n = 0; n < kBatchFrames; n += 4) {
        const float first = static_cast<float>(kBatchFrames - 1 - n);
        const v4f remaining = {first, first - 1.0f, first - 2.0f, first - 3.0f};  // exact in float
        const v4f s = sideV + dsV * remaining;
        const v4f m = midV + dmV * remaining;
        v4f l, r;
        __builtin_memcpy(&l, left + n, sizeof l);
        __builtin_memcpy(&r, right + n, sizeof r);
        const v4f sum = l + r;
        const v4f diff = r - l;
        const v4f outLeft = sum * m - diff * s;
        const v4f outRight = sum * m + diff * s;
        __builtin_memcpy(left + n, &outLeft, sizeof outLeft);
        __builtin_memcpy(right + n, &outRight, sizeof outRight);
    }

    fPreviousSide = side;
    fPreviousMid = mid;
    fPreviousWidth = w;
}

} // namespace

pBlock createStereoWidthBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cStereoWidthBlock>(iArgs, "Block::pBlock Block::createStereoWidthBlock(const Block::cCreateArguments &)");
}

} // namespace Block

/*
 * Delays a mono or dual-mono signal by a smoothed, optionally wobbling time. prepare sizes the
 * rings; then each batch runs followDepth, beginBatch, one step per frame and endBatch.
 * followDepth has to precede beginBatch, which builds the depth ramp from fAmount, and endBatch
 * stores the offset reached as the start of the next ramp. Without it the following batch would
 * ramp from the old offset again.
 */
#include "ResoXPreDelay.h"

#include "ResonatorTuning.h"

#include <algorithm>
#include <cmath>

namespace Block {

namespace {

constexpr float kWobbleRestartPhase = 0.75f;
constexpr float kWobbleRestartHz = 0.1f;

float offsetFor(float iSmoothed, float iSampleRate) noexcept {
    // The delay is one frame longer than asked and at least 1, because read also takes the frame
    // after the delayed one, which at delay 1 is the newest written. At 44100 Hz, 100 ms is 4410
    // frames and is held at 4410 instead of 4411.
    if (iSmoothed + 1.0f < 1.0f) return 1.0f;
    const float limit = 0.1f * iSampleRate;
    return iSmoothed + 1.0f < limit ? iSmoothed + 1.0f : limit;
}

} // namespace

void cResoXPreDelay::prepare(float iSampleRate, float iPreDelayMs) {
    fSampleRate = iSampleRate;
    fWobbleSpan = resoXWobbleSpan(iSampleRate);
    fNeeded = resoXPreDelayNeeded(iSampleRate);
    const int32_t size = powerOfTwoAtLeast(fNeeded);
    for (std::vector<float>& ring : fRings) ring.assign(static_cast<size_t>(size), 0.0f);
    fMask = size - 1;

    fDepthFollower.setup(iSampleRate * 0.005f * 0.015625f, 0.001f);
    fDepthFollower.reset();

    const float t = iPreDelayMs * 0.001f * iSampleRate;
    fSmoothed = t;
    fSmoothing.setCutoff(static_cast<float>(kBatchFrames) / iSampleRate);
    fSmoothing.lowPass(t, fSmoothed);
    fReadOffset = offsetFor(fSmoothed, iSampleRate);
    fNewOffset = fOffsetStart = fReadOffset;

    fLFO.setSampleRate(iSampleRate);
    fLFO.fShape = &cLFO::Sine;
    restartWobble();
}

void cResoXPreDelay::resetSmoothing(float iPreDelayMs) noexcept {
    // fReadOffset is left alone, so the jump is still spread over the next batch as a linear ramp.
    fSmoothed = iPreDelayMs * 0.001f * fSampleRate;
    fDepthFollower.reset();
}

void cResoXPreDelay::restartWobble() noexcept {
    fLFO.fPhase = kWobbleRestartPhase;
    fLFO.setFrequency(kWobbleRestartHz);
}

void cResoXPreDelay::clear(int32_t iChannels) noexcept {
    for (int32_t c = 0; c < iChannels && c < 2; ++c) std::fill(fRings[c].begin(), fRings[c].end(), 0.0f);
}

void cResoXPreDelay::followDepth(float iAmount) noexcept {
    fAmount = fDepthFollower.next(iAmount * cLimitedStepOnePole::kScale) * (1.0f / cLimitedStepOnePole::kScale);
}

void cResoXPreDelay::beginBatch(float iWobbleRate, float iPreDelayMs) noexcept {
    if (fAmount != 0.0f) {
        fWobbleRate = sanitize(iWobbleRate, 0.0f, 1.0f, 0.0f);
        // Halved because step adds the depth to the swing: with a span of 883, amount 1 and an LFO
        // between -1 and 1, the extra delay runs from 0 to 883 frames.
        const float depth = static_cast<float>(fWobbleSpan) * fAmount * 0.5f;
        fDepthStart = fPreviousDepth;
        fPreviousDepth = depth;
        fDepthStep = (depth - fDepthStart) / static_cast<float>(kBatchFrames);
    } else {
        fWobbleRate = 0.0f;
        fDepthStart = fDepthStep = 0.0f;
    }
    const float t = iPreDelayMs * 0.001f * fSampleRate;
    fSmoothing.lowPass(t, fSmoothed);
    fNewOffset = offsetFor(fSmoothed, fSampleRate);
    fOffsetStart = fReadOffset;
    fOffsetStep = (fNewOffset - fOffsetStart) * (1.0f / static_cast<float>(kBatchFrames));
    // -2 means no earlier LFO value, so the first frame of a batch cannot count as a zero
    // crossing.
    fPreviousLFO = -2.0f;
    fFrame = 0;
}

float cResoXPreDelay::read(const std::vector<float>& iRing, int32_t iPosition, float iDelay) const noexcept {
    // A delay of 10.25 gives n = 10 and f = 0.25, a quarter of the way from y0 to the older ym1.
    // At f = 0 the result is y0 and at f = 1 it is ym1, so the curve stays continuous as n
    // changes.
    const auto n = static_cast<int32_t>(iDelay);
    const float f = iDelay - static_cast<float>(n);
    const int32_t c = iPosition - n;
    const float* ring = iRing.data();
    const float y1 = ring[(c + 1) & fMask];
    const float y0 = ring[c & fMask];
    const float ym1 = ring[(c - 1) & fMask];
    const float ym2 = ring[(c - 2) & fMask];
    return y0 + (f * 0.5f) * ((ym1 - y1) + f * ((2.0f * y1 - 5.0f * y0 + 4.0f * ym1 - ym2) +
                                                 f * (3.0f * y0 - 3.0f * ym1 + ym2 - y1)));
}

void cResoXPreDelay::step(float iIn0, float iIn1, int32_t iChannels, bool iDualMono, float& oDelayed0,
                          float& oDelayed1) noexcept {
    if (fMask == 0) {  // not prepared
        oDelayed0 = oDelayed1 = 0.0f;
        return;
    }
    const bool dual = iDualMono && iChannels > 1;
    fPositions[0] = (fPositions[0] + 1) & fMask;
    if (dual) {
        // Each ring takes three quarters of its own channel and a quarter of the other: inputs 1
        // and 0 are stored as 0.75 and 0.25.
        fRings[0][static_cast<size_t>(fPositions[0])] = iIn0 * 0.75f + iIn1 * 0.25f;
        fPositions[1] = (fPositions[1] + 1) & fMask;
        fRings[1][static_cast<size_t>(fPositions[1])] = iIn1 * 0.75f + iIn0 * 0.25f;
    } else {
        fRings[0][static_cast<size_t>(fPositions[0])] = iChannels > 1 ? (iIn0 + iIn1) * 0.5f : iIn0;
    }

    const float offset = fOffsetStart + static_cast<float>(fFrame) * fOffsetStep;
    float delay = offset;
    if (fAmount != 0.0f) {
        const float v = fLFO.tick();
        // A sign change marks the crossing; until one occurs the LFO keeps its former frequency,
        // such as the restart rate.
        if (fPreviousLFO > -2.0f && std::signbit(v) != std::signbit(fPreviousLFO)) fLFO.setFrequency(fWobbleRate);
        fPreviousLFO = v;
        const float depth = fDepthStart + static_cast<float>(fFrame) * fDepthStep;
        delay = v * depth + depth + offset;
    }
    ++fFrame;
    // Finite and inside the ring: a hostile amount still reads within it.
    if (!(delay >= 0.0f)) delay = 0.0f;
    // Done after the NaN and negative case, so the conversion to an integer in read gets a value
    // within 0 to fMask.
    if (delay > static_cast<float>(fMask)) delay = static_cast<float>(fMask);
    oDelayed0 = read(fRings[0], fPositions[0], delay);
    oDelayed1 = dual ? read(fRings[1], fPositions[1], delay) : 0.0f;
}

} // namespace Block

// A control value that glides to each new input over a number of batches instead of jumping:
// the sampler engine smooths its pitch bend and its external modulation with it. A restart
// makes the next input a jump (after a gap in the batch clock the old value is stale).
// Threads: audio thread: no allocation, no lock; the step count is bounded by the length or,
// with a largest step, by the distance over that step.
#pragma once

#include <cmath>
#include <cstdint>

namespace Block {

class cAEParameterRamp {
public:
    cAEParameterRamp(float iLargestStep, float iSmallestStep, int32_t iLength)
        : fLargestStep(iLargestStep), fSmallestStep(iSmallestStep), fLength(iLength) {}

    void setLength(int32_t iBatches) noexcept { fLength = iBatches < 0 ? 0 : iBatches; }
    void setLargestStep(float iStep) noexcept { fLargestStep = iStep; }
    int32_t length() const noexcept { return fLength; }
    float largestStep() const noexcept { return fLargestStep; }
    float current() const noexcept { return fCurrent; }
    // The next input jumps there.
    void restart() noexcept { fIndex = -1; }

    // audio thread: takes this batch's input and returns the value to use.
    float next(float iInput) noexcept {
        if (fIndex < 0) {
            fStart = fTarget = fCurrent = iInput;
            fStepCount = fIndex = 0;
            return iInput;
        }
        if (iInput != fTarget) {
            fStart = fCurrent;
            fTarget = iInput;
            const float distance = iInput - fCurrent;
            if (distance == 0.0f) return settle(iInput);
            fStepCount = fLength;
            fStep = distance / static_cast<float>(fLength + 1);
            if (std::fabs(fStep) > fLargestStep) {
                fStep = std::copysign(fLargestStep, distance);
                fStepCount = static_cast<int32_t>(std::floor(distance / fStep));
            }
            fIndex = 0;
            if (std::fabs(fStep) < fSmallestStep) return settle(iInput);
        }
        if (fIndex < fStepCount) {
            ++fIndex;
            fCurrent = fStart + static_cast<float>(fIndex) * fStep;
        } else {
            fCurrent = fTarget;
        }
        return fCurrent;
    }

private:
    float settle(float iValue) noexcept {
        fStepCount = 0;
        fCurrent = iValue;
        return iValue;
    }

    float fStart = 0.0f;
    float fTarget = 0.0f;
    float fCurrent = 0.0f;
    float fStep = 0.0f;
    float fLargestStep;
    float fSmallestStep;
    int32_t fLength;
    int32_t fStepCount = 0;
    int32_t fIndex = -1;
};

} // namespace Block

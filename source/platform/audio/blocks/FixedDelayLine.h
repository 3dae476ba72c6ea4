// cFixedDelayLine: a float delay line of fractional length for the resonators and the
// pitch shifter: a ring from the graph's cFixedDelayLineBase whose length is set from a
// float, the whole samples by the ring and, when asked, the fraction by a first-order
// all-pass (delay length + fraction at low frequencies).
// Threads: Prepare allocates (the owner's prepare); SetLength, Reset and the per-sample
// steps run on the audio thread without allocating. Before Prepare the line is empty: a step
// writes nothing and reads 0.
#pragma once

#include "BlockEffectHelpers.h"
#include "FixedDelayLineBase.h"

class cFixedDelayLine : public cFixedDelayLineBase<float> {
public:
    cFixedDelayLine() = default;

    // Capacity max(1, n), a new cleared ring; a set fraction becomes 0 (coefficient 1).
    void Prepare(int iCapacity) override;
    // The first length slots and both all-pass memories to 0.
    void Reset() override;
    using cFixedDelayLineBase<float>::SetLength;
    // audio thread: the delay in samples; with iAllPass the all-pass carries a fraction in
    // [0.5, 1.5). A new integer length restarts the line silent; a new fraction alone only
    // changes the coefficient. iCrossfade is not used (a new length always clears).
    void SetLength(float iLength, bool iAllPass, int iCrossfade);

    // audio thread: the sample written length steps ago (0 on an unprepared line).
    float read() const noexcept { return fCurrent != nullptr ? *fCurrent : 0.0f; }
    // audio thread: the all-pass output for the sample iRing just read, without the guard.
    float allPass(float iRing) noexcept {
        const float y = (iRing - fAllPassOut) * fCoefficient + fAllPassIn;
        fAllPassIn = iRing;
        fAllPassOut = y;
        return y;
    }
    // audio thread: as allPass, with the denormal guard on the output (inline: the resonators
    // call it for every sample of every loop).
    float allPassGuarded(float iRing) noexcept {
        const float y = Block::denormalGuard((iRing - fAllPassOut) * fCoefficient + fAllPassIn);
        fAllPassIn = iRing;
        fAllPassOut = y;
        return y;
    }
    // audio thread: stores iValue at the position and advances (nothing on an unprepared line).
    void write(float iValue) noexcept {
        if (fCurrent == nullptr) return;
        *fCurrent = iValue;
        fCurrent = fCurrent == fLast ? fBuffer : fCurrent + 1;
    }

    float getFraction() const noexcept { return fFraction; }
    float getCoefficient() const noexcept { return fCoefficient; }
    float getAllPassIn() const noexcept { return fAllPassIn; }
    float getAllPassOut() const noexcept { return fAllPassOut; }

private:
    float fAllPassIn = 0.0f;
    float fAllPassOut = 0.0f;
    float fFraction = -1.0f;
    float fCoefficient = 0.0f;
};

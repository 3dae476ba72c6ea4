/*
 * Splits a requested float delay into a whole-sample ring length and an optional all-pass fraction
 * with its coefficient, and clears the filter memories along with the ring.
 */
#include "FixedDelayLine.h"

#include "BlockEffectHelpers.h"

void cFixedDelayLine::Prepare(int iCapacity) {
    cFixedDelayLineBase<float>::Prepare(iCapacity);
    if (fFraction != 0.0f) {
        fFraction = 0.0f;
        // Agrees with SetLength's formula at fraction 0: (1 - 0) / (0 + 1) = 1.
        fCoefficient = 1.0f;
    }
    Reset();
}

void cFixedDelayLine::Reset() {
    cFixedDelayLineBase<float>::Reset();
    fAllPassIn = 0.0f;
    fAllPassOut = 0.0f;
}

void cFixedDelayLine::SetLength(float iLength, bool iAllPass, int /*iCrossfade*/) {
    // Truncation toward zero, defined for every float (NaN and infinities included).
    int n = Block::toIntSafe(iLength, 0);
    // Stays 0 when the length is clamped below.
    float f = 0.0f;
    if (n >= fCapacity) {
        n = fCapacity - 1;
    } else if (n <= 0) {
        n = 1;
    } else {
        f = iLength - static_cast<float>(n);
    }
    if (iAllPass) {
        // Lends the filter one ring sample: 10.25 becomes 9 + 1.25, coefficient -0.25 / 2.25,
        // about -0.11.
        if (f < 0.5f && n != 0) {
            f = f + 1.0f;
            n = n - 1;
        }
        if (f != fFraction) {
            fFraction = f;
            fCoefficient = (1.0f - f) / (f + 1.0f);
        }
    }
    if (n == fLength) return;
    cFixedDelayLineBase<float>::SetLength(n);  // clamps to 1 .. capacity, restarts and clears
}

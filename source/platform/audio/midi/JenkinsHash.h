// Robert Jenkins' 32-bit integer hash: the reproducible randomness of the MIDI tools (the chord
// block's random choices, the humanising of offline processing), the same for the same input
// on every run and platform.
// Threads: any thread; no state.
#pragma once

#include <cstdint>

constexpr uint32_t jenkinsHash(uint32_t a) {
    a = (a + 0x7ed55d16u) + (a << 12);
    a = (a ^ 0xc761c23cu) ^ (a >> 19);
    a = (a + 0x165667b1u) + (a << 5);
    a = (a + 0xd3a2646cu) ^ (a << 9);
    a = (a + 0xfd7046c5u) + (a << 3);
    a = (a ^ 0xb55a4f09u) ^ (a >> 16);
    return a;
}

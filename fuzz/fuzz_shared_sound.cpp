// The sound loader over arbitrary bytes: a sound whose samples, ranges and size agree, or a
// clean error. Nothing may be allocated for samples the data does not hold.
#include "MarzelGlobals.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize > 1 << 24) return 0;
    int bytes = -1;
    pUserResourceBase object;
    try {
        object = loadSharedWav(static_cast<int>(iSize), iSize == 0 ? nullptr : iData, "fuzz.wav", "", bytes);
    } catch (const std::exception&) {
        return 0;
    }
    const auto sound = std::dynamic_pointer_cast<cMarzelSampleData>(object);
    if (!sound) std::abort();
    const size_t count = sound->fSamples.size();
    if (count > iSize) std::abort();  // every sample takes at least one byte of the file
    if (sound->fChannelCount < 1 || count != size_t(sound->fFrameCount) * size_t(sound->fChannelCount)) std::abort();
    if (sound->fChannelRanges.size() != size_t(sound->fChannelCount) * 2) std::abort();
    if (bytes != static_cast<int>(count * 4)) std::abort();
    // Scaled sounds peak at 0.758; a sound left unscaled peaks at 0, at a tiny value or at infinity.
    float peak = 0.0f;
    for (float sample : sound->fSamples)
        if (sample > peak) peak = sample;
    if (std::isfinite(peak) && peak > 0.76f) std::abort();
    return 0;
}

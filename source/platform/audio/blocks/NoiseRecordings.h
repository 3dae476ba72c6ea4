// The noise recordings of the noise blocks: one multi-sample of group 990101 per noise type,
// fetched from the process-wide globals, and the selection of a type's recording into the
// block's resampling supplier (the first microphone channel of the velocity-127 alternate).
// Threads: init on the graph-building thread; the rest on the audio thread (no allocation,
// no lock; the sample store's calls are its audio-thread calls).
#pragma once

#include "BlockSystem.h"
#include "ResamplingAudioSupplier.h"

#include <cstdint>
#include <memory>
#include <vector>

class iMultiSample;

namespace Block {

class cNoiseRecordings {
public:
    static constexpr int32_t kDefaultTypes = 7;
    static constexpr int32_t kMaxTypes = 64;

    // iTypes (1 .. kMaxTypes) multi-samples, empty where the globals have none (or without
    // globals).
    void init(const cCreateArguments& iArgs, int32_t iTypes);

    // audio thread: the type a "NoiseType" value selects: truncated (NaN as 0); a value
    // that is negative or not below the type count selects the last type.
    int32_t typeFor(float iNoiseType) const noexcept;
    // audio thread: when iType differs from the current type, selects it: the held source is
    // given up, the type's recording (if its multi-sample has one) becomes the supplier's
    // source, which rewinds, and the channel gain is taken (1 without a multi-sample).
    // True when a selection ran.
    bool select(int32_t iType, cResamplingAudioSupplier& ioSupplier) noexcept;

    int32_t getCurrentType() const noexcept { return fCurrentType; }
    float getChannelGain() const noexcept { return fChannelGain; }
    int32_t getTypeCount() const noexcept { return static_cast<int32_t>(fMultiSamples.size()); }

private:
    std::vector<std::shared_ptr<iMultiSample>> fMultiSamples;
    int32_t fCurrentType = -1;
    float fChannelGain = 1.0f;
};

} // namespace Block

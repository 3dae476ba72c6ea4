// The sampler engine's side of its voice pool: resets, counts, bend, the stealing and choking
// that triggers ask for, the choke searches and rendering.
#include "TQAudioEngine.h"

#include "BlockLimits.h"

#include <cstring>

namespace Block {

void cTQAudioEngine::resetAllVoices() noexcept {}

void cTQAudioEngine::applyVoiceCounts() noexcept {}

void cTQAudioEngine::applyBend(float) noexcept {}

int32_t cTQAudioEngine::renderVoices(bool* oChannelSilent, int32_t iChannelCount,
                                     float* const* iChannelPointers) noexcept {
    for (int32_t c = 0; c < iChannelCount; ++c) {
        oChannelSilent[c] = true;
        std::memset(iChannelPointers[c], 0, sizeof(float) * static_cast<size_t>(kBatchFrames));
    }
    return 0;
}

void cTQAudioEngine::stealVoices(int32_t) noexcept {}

void cTQAudioEngine::stealAllVoices() noexcept {}

void cTQAudioEngine::chokeVoices(int32_t, float) noexcept {}

void cTQAudioEngine::releaseLoopingEnvelopes(int32_t, const cAEKPSlotParams&) noexcept {}

cAEVoice* cTQAudioEngine::findChokeVoiceOld(int32_t, int32_t&) noexcept { return nullptr; }

cAEVoice* cTQAudioEngine::findChokeVoice(int32_t, cAEChokeMatch&) noexcept { return nullptr; }

bool cTQAudioEngine::startVoice(const cAEMappedKey&, cAEKPSlotParams&, cAEStackLayerAlt&, float, float,
                                const std::vector<float>&, int32_t, cAEVoice*, double, eAEMultiSamplesPerSlot,
                                iSampleDataLayer*, const pMultiSample&) noexcept {
    return true;
}

} // namespace Block

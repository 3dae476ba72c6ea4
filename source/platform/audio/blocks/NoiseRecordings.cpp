/*
 * Keeps one multi-sample per noise type and puts the recording of the chosen type into a
 * resampling supplier. init sizes the table that the other methods index, so it has to run first;
 * typeFor then turns a control value into an index, and select acts on it.
 */
#include "NoiseRecordings.h"

#include "AEMultiSample.h"

#include <cmath>

namespace Block {

void cNoiseRecordings::init(const cCreateArguments& iArgs, int32_t iTypes) {
    // One slot at least, even for 0 types, so the count - 1 that typeFor returns is a valid index.
    fMultiSamples.assign(static_cast<size_t>(iTypes > 0 ? iTypes : 1), nullptr);
    if (!iArgs.fSampleStore) return;
    for (int32_t j = 0; j < static_cast<int32_t>(fMultiSamples.size()); ++j)
        fMultiSamples[static_cast<size_t>(j)] = iArgs.fSampleStore->getMultiSample(kAENoiseMultiSampleGroup, j);
}

int32_t cNoiseRecordings::typeFor(float iNoiseType) const noexcept {
    const int32_t count = getTypeCount();
    const float value = std::isnan(iNoiseType) ? 0.0f : iNoiseType;
    // With 7 types, 6.9 gives 6, 7.0 also gives 6 and -0.5 truncates to 0.
    if (!(value > -1.0f && value < static_cast<float>(count))) return count - 1;
    return static_cast<int32_t>(value);
}

bool cNoiseRecordings::select(int32_t iType, cResamplingAudioSupplier& ioSupplier) noexcept {
    if (iType == fCurrentType || iType < 0 || iType >= getTypeCount()) return false;
    fCurrentType = iType;
    iAESampleDataSupplier* source = nullptr;
    fChannelGain = 1.0f;
    iMultiSample* multi = fMultiSamples[static_cast<size_t>(iType)].get();
    if (multi != nullptr) {
        float gain = 1.0f;
        iSampleDataLayer* layer = nullptr;
        if (multi->GetAltByVelocity(127, true, gain, layer) && layer != nullptr) {
            const cAEStackLayerAlt* alt = layer->GetSuppliers();
            if (alt != nullptr && !alt->fSuppliers.empty()) source = alt->fSuppliers.front();
        }
        const std::vector<float>& gains = multi->GetStereoChannelGains();
        if (!gains.empty()) fChannelGain = gains.front();
    }
    ioSupplier.setSource(source);
    return true;
}

} // namespace Block

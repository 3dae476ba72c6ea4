// A multi-sample as the blocks see it: velocity layers whose current alternate holds one
// supplier per microphone channel, and the gains of those channels. The process-wide globals
// hand multi-samples out by (group, index); the noise recordings are group 990101.
// cAEMemoryMultiSample is the smallest one: one layer, one alternate, fixed suppliers.
// Threads: the read operations (GetAltByVelocity, GetSuppliers, GetStereoChannelGains) run
// on the audio thread: no allocation, no lock.
#pragma once

#include "AESampleDataSupplier.h"

#include <utility>
#include <vector>

// The multi-samples of the noise recordings; the index is the noise type.
constexpr int kAENoiseMultiSampleGroup = 990101;

// One alternate of a velocity layer: the suppliers of microphone channels 0 .. 8 (null: the
// channel has no sample). The suppliers belong to the sample store.
struct cAEStackLayerAlt {
    std::vector<iAESampleDataSupplier*> fSuppliers;
};

// One velocity layer.
class iSampleDataLayer {
public:
    // audio thread: the current alternate (null when the layer has none).
    virtual cAEStackLayerAlt* GetSuppliers() = 0;
    virtual ~iSampleDataLayer() = default;
};

class iMultiSample {
public:
    // audio thread: the layer for iVelocity (only the top layer with iTopLayerOnly) and the
    // gain to apply; false (oLayer untouched) when there is none.
    virtual bool GetAltByVelocity(int iVelocity, bool iTopLayerOnly, float& oGain, iSampleDataLayer*& oLayer) = 0;
    // audio thread: the linear gains of the microphone channels (the last one overall).
    virtual const std::vector<float>& GetStereoChannelGains() = 0;
    virtual ~iMultiSample() = default;
};

// One layer with one alternate of fixed suppliers, and fixed channel gains.
class cAEMemoryMultiSample final : public iMultiSample, private iSampleDataLayer {
public:
    cAEMemoryMultiSample(std::vector<iAESampleDataSupplier*> iSuppliers, std::vector<float> iChannelGains)
        : fChannelGains(std::move(iChannelGains)) {
        fAlt.fSuppliers = std::move(iSuppliers);
    }

    bool GetAltByVelocity(int, bool, float& oGain, iSampleDataLayer*& oLayer) override {
        oGain = 1.0f;
        oLayer = this;
        return true;
    }
    const std::vector<float>& GetStereoChannelGains() override { return fChannelGains; }

private:
    cAEStackLayerAlt* GetSuppliers() override { return &fAlt; }

    cAEStackLayerAlt fAlt;
    std::vector<float> fChannelGains;
};

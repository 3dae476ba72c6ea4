// A multi-sample as the blocks see it: velocity layers whose current alternate holds one
// supplier per microphone channel, and the gains of those channels. The process-wide globals
// hand multi-samples out by (group, index); the noise recordings are group 990101. Stacks
// (MQStack.h) are the multi-samples of the drum kit; cAEMemoryMultiSample is the smallest
// one: one layer, one alternate, fixed suppliers (channel c is supplier c), counted, touched
// and measured as a stack's are.
// Threads: the picks, GetSuppliers and the envelope lookups run on the audio thread: no
// allocation, no lock. Usage counting, touching and progress only call the suppliers.
#pragma once

#include "AESampleDataSupplier.h"
#include "PemThreads.h"

#include <utility>
#include <vector>

// The multi-samples of the noise recordings; the index is the noise type.
constexpr int kAENoiseMultiSampleGroup = 990101;
// Microphone channels of a multi-sample.
constexpr int kAEMicChannels = 9;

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
    // Alternate iIndex modulo their number (null when the layer has none).
    virtual cAEStackLayerAlt* GetSuppliersNoAlts(unsigned char iIndex) = 0;
    // Remembers the current alternate: the next random pick avoids it.
    virtual void SwitchAlterningSample() = 0;
    // audio thread: the layer's RMS envelope in dB at iTime seconds from the sample's start.
    virtual float GetRMSdBAtTime(float iTime) = 0;
    virtual float GetRMSdBPeak() = 0;
    virtual ~iSampleDataLayer() = default;
};

class iMultiSample {
public:
    // audio thread: the layer for a level 0..1, and how far (dB) the layer's top lies below
    // the stack's top (oTop) and the level below the layer's top (oOffset); false without layers.
    virtual bool GetAltByNormalized(float iLevel, iSampleDataLayer*& oLayer, float* oTop, float* oOffset) = 0;
    // audio thread: the layer for iVelocity (only the top layer with iTopLayerOnly) and the
    // gain to apply; false (oLayer untouched) when there is none.
    virtual bool GetAltByVelocity(int iVelocity, bool iTopLayerOnly, float& oGain, iSampleDataLayer*& oLayer) = 0;
    // audio thread: the layer of iLayerVelocity played at the level of iLevelVelocity; iBlend
    // (0..1) moves the gain toward the layer's own level.
    virtual bool GetAltByVelocity2(int iLayerVelocity, int iLevelVelocity, bool iRandomAlternate, float iBlend,
                                   float& oGain, iSampleDataLayer*& oLayer) = 0;
    // The suppliers of the channels whose switch is non-zero (all for null switches: nine).
    virtual void UpdateSampleUsageCount(int iDelta, const PemThreads::AtomicInt* iSwitches) = 0;
    // Counts the suppliers whose first 32768 frames (oHead) and whole data (oFull) are
    // resident, of oTotal; iSparse visits every fourth layer and every second alternate.
    virtual void CalcLoadingProgress(int& oHead, int& oFull, int& oTotal, const PemThreads::AtomicInt* iSwitches,
                                     bool iSparse) = 0;
    virtual void TouchSamples(eAELoadPriority iPriority, int iFirst, int iCount,
                              const PemThreads::AtomicInt* iSwitches) = 0;
    // audio thread: the linear gains of the microphone channels (the last one overall).
    virtual const std::vector<float>& GetStereoChannelGains() = 0;
    virtual double GetStackRateAdjust() = 0;
    virtual void SetStackRateAdjust(double iRate) = 0;
    virtual bool HasRmsEnvelope() = 0;
    virtual float GetReleaseMatchingMindB() = 0;
    virtual float GetReleaseMatchingMaxdB() = 0;
    virtual ~iMultiSample() = default;
};

// One layer with one alternate of fixed suppliers, and fixed channel gains.
class cAEMemoryMultiSample final : public iMultiSample, private iSampleDataLayer {
public:
    cAEMemoryMultiSample(std::vector<iAESampleDataSupplier*> iSuppliers, std::vector<float> iChannelGains)
        : fChannelGains(std::move(iChannelGains)) {
        fAlt.fSuppliers = std::move(iSuppliers);
    }

    bool GetAltByNormalized(float, iSampleDataLayer*& oLayer, float* oTop, float* oOffset) override {
        oLayer = this;
        if (oTop) *oTop = 0.0f;
        if (oOffset) *oOffset = 0.0f;
        return true;
    }
    bool GetAltByVelocity(int, bool, float& oGain, iSampleDataLayer*& oLayer) override {
        oGain = 1.0f;
        oLayer = this;
        return true;
    }
    bool GetAltByVelocity2(int, int, bool, float, float& oGain, iSampleDataLayer*& oLayer) override {
        return GetAltByVelocity(0, false, oGain, oLayer);
    }
    void UpdateSampleUsageCount(int iDelta, const PemThreads::AtomicInt* iSwitches) override {
        forEach(iSwitches, [&](iAESampleDataSupplier& ioSupplier) { ioSupplier.UpdateUsageCount(iDelta); });
    }
    void CalcLoadingProgress(int& oHead, int& oFull, int& oTotal, const PemThreads::AtomicInt* iSwitches,
                             bool) override {
        oHead = oFull = oTotal = 0;
        forEach(iSwitches, [&](iAESampleDataSupplier& ioSupplier) {
            if (ioSupplier.IsInMemory(0, 32768)) {
                ++oHead;
                if (ioSupplier.IsInMemory(0, ioSupplier.GetFrameCount())) ++oFull;
            }
            ++oTotal;
        });
    }
    void TouchSamples(eAELoadPriority iPriority, int iFirst, int iCount, const PemThreads::AtomicInt* iSwitches) override {
        forEach(iSwitches, [&](iAESampleDataSupplier& ioSupplier) { ioSupplier.Touch(iPriority, iFirst, iCount); });
    }
    const std::vector<float>& GetStereoChannelGains() override { return fChannelGains; }
    double GetStackRateAdjust() override { return 1.0; }
    void SetStackRateAdjust(double) override {}
    bool HasRmsEnvelope() override { return false; }
    float GetReleaseMatchingMindB() override { return 0.0f; }
    float GetReleaseMatchingMaxdB() override { return 0.0f; }

private:
    // The suppliers of the channels whose switch is set (all without switches).
    template <class tVisit>
    void forEach(const PemThreads::AtomicInt* iSwitches, tVisit iVisit) {
        for (size_t c = 0; c < fAlt.fSuppliers.size(); ++c)
            if (fAlt.fSuppliers[c] && (!iSwitches || iSwitches[c].get() != 0)) iVisit(*fAlt.fSuppliers[c]);
    }
    cAEStackLayerAlt* GetSuppliers() override { return &fAlt; }
    cAEStackLayerAlt* GetSuppliersNoAlts(unsigned char) override { return &fAlt; }
    void SwitchAlterningSample() override {}
    float GetRMSdBAtTime(float) override { return 0.0f; }
    float GetRMSdBPeak() override { return 0.0f; }

    cAEStackLayerAlt fAlt;
    std::vector<float> fChannelGains;
};

// Stacks: the multi-sampled recording of one stroke of one kit piece, parsed from a stack
// file (tab-separated text): velocity layers from soft to loud, each with alternates, each
// alternate with up to nine microphone channels whose samples the sample store finds by
// name; jumps and loops become derived samples of the store. A stack picks the layer and
// alternate for a velocity or a level with the gain to apply, counts usage, touches its
// samples and measures their loading.
// Threads: built on the scanning thread. Picks and envelope lookups on any audio thread:
// no allocation, no lock; the shared pick state (random state, current and last switched
// alternate, envelope cursor) is kept in relaxed atomics, where a lost update only repeats a
// pick or restarts a search.
#pragma once

#include "AEMultiSample.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class iAESampleManager;

// The RMS envelope's floor: a stored value of 0.
constexpr float kAEStackEnvelopeFloordB = -90.28511f;
constexpr int kAEStackMaxEnvelopePoints = 12;
constexpr int kAEStackMaxLayers = 128;
constexpr int kAEStackMaxSlot = 2000;

class cAEStackLayer final : public iSampleDataLayer {
public:
    struct cEnvelopePoint {
        float time = 0.0f;   // seconds
        int16_t value = 0;   // tenths of a dB above the floor
        int16_t curve = 0;   // shape × 1000; 500 is linear
    };

    cAEStackLayer() = default;
    cAEStackLayer(const cAEStackLayer& iOther);

    cAEStackLayerAlt* GetSuppliers() override;
    cAEStackLayerAlt* GetSuppliersNoAlts(unsigned char iIndex) override;
    void SwitchAlterningSample() override;
    float GetRMSdBAtTime(float iTime) override;
    float GetRMSdBPeak() override { return fPeakdB; }

    int fUpperVelocity = 127;
    float fVDR = 0.0f;
    std::vector<cAEStackLayerAlt> fAlternates;
    int fEnvelopePointCount = 0;
    std::array<cEnvelopePoint, kAEStackMaxEnvelopePoints> fEnvelope{};
    std::atomic<int> fEnvelopeCursor{0};
    float fPeakdB = -999.0f;
    std::atomic<int> fCurrentAlternate{0};
    std::atomic<int> fLastSwitchedAlternate{0};
};

class scAEStack final : public iMultiSample {
public:
    // Parses iText (the stack file iName) and links its slots to iManager's samples, making
    // derived samples there for jumps and loops. iKeyOffset transposes the stack by that many
    // semitones (rate and gain). Raises xTQFormatException naming the file and the problem.
    scAEStack(const std::string& iName, const std::string& iText, int iFormatKind, double iMaxRate, int iKeyOffset,
              iAESampleManager& iManager);

    bool GetAltByNormalized(float iLevel, iSampleDataLayer*& oLayer, float* oTop, float* oOffset) override;
    bool GetAltByVelocity(int iVelocity, bool iTopLayerOnly, float& oGain, iSampleDataLayer*& oLayer) override;
    bool GetAltByVelocity2(int iLayerVelocity, int iLevelVelocity, bool iRandomAlternate, float iBlend,
                           float& oGain, iSampleDataLayer*& oLayer) override;
    void UpdateSampleUsageCount(int iDelta, const PemThreads::AtomicInt* iSwitches) override;
    void CalcLoadingProgress(int& oHead, int& oFull, int& oTotal, const PemThreads::AtomicInt* iSwitches,
                             bool iSparse) override;
    void TouchSamples(eAELoadPriority iPriority, int iFirst, int iCount,
                      const PemThreads::AtomicInt* iSwitches) override;
    const std::vector<float>& GetStereoChannelGains() override { return fChannelGains; }
    double GetStackRateAdjust() override { return fRateAdjust; }
    void SetStackRateAdjust(double iRate) override { fRateAdjust = iRate; }
    bool HasRmsEnvelope() override;
    float GetReleaseMatchingMindB() override;
    float GetReleaseMatchingMaxdB() override;

    float GetDynamicRange() const { return fDynamicRange; }
    const std::vector<cAEStackLayer>& GetLayers() const { return fLayers; }

private:
    // The layer of a velocity (0..127) and the velocity's place in it (0 at its bottom, 1 at its top).
    int layerOf(int iVelocity, float& oPlace) const;
    // The sum of the VDRs of layers 0 to iLayer minus the dynamic range (0 for the top layer).
    float layerTop(int iLayer) const;
    int randomAlternate(const cAEStackLayer& iLayer);
    bool chooseAlternate(int iLayer, int iAlternate, iSampleDataLayer*& oLayer);
    template <typename tVisit>
    void forEachSupplier(const PemThreads::AtomicInt* iSwitches, bool iSparse, tVisit iVisit);

    float fDynamicRange = 0.0f;
    std::vector<float> fChannelGains;
    std::vector<cAEStackLayer> fLayers;
    double fRateAdjust = 1.0;
    std::atomic<uint32_t> fRandomState{0x2545F491u};
};

// A new stack (see scAEStack); its errors pass through.
std::shared_ptr<iMultiSample> createMultiSample(const std::string& iName, const std::string& iText, int iFormatKind,
                                                double iMaxRate, int iKeyOffset, iAESampleManager& iManager);

// Diagnostic hook run after every sample scan; writes nothing.
void DoSampleDump();

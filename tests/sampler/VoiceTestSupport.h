// Helpers of the voice tests: an engine double that voices and the voice manager read, and a
// rig of one kit-piece slot (the slot tests' file: outputs L, R, RoomL, RoomR) with nine
// in-memory suppliers of a constant signal, that triggers and renders voices.
// Threads: one thread.
#pragma once

#include "AEEngineValues.h"
#include "AEVoice.h"
#include "SlotTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace MarzelTest {

class cTestEngine final : public Block::iAEEngineValues {
public:
    cTestEngine() { fValues.fSampleRate = 44100.0f; }
    const Block::cAEEngineValues& GetEngineValues() const noexcept override { return fValues; }
    bool GetHostTimeline(float& oTempo, float& oPosition) const noexcept override {
        if (!fHasTimeline) return false;
        oTempo = fTempo;
        oPosition = fPosition;
        return true;
    }

    Block::cAEEngineValues fValues;
    bool fHasTimeline = false;
    float fTempo = 0.0f;
    float fPosition = 0.0f;
};

class cVoiceRig {
public:
    static constexpr int kOutputs = 4;
    // Suppliers of iFrames frames at iLevel (both channels), whose RMS is iLevel too.
    explicit cVoiceRig(int iFrames = 44100, float iLevel = 0.5f, const std::string& iFile = kSlotTestFile) {
        fRig.build(iFile);
        fEngine.fValues.fGlobals = fRig.fGlobals;
        for (int c = 0; c < Block::cAEVoice::kSuppliers; ++c) {
            fSuppliers.push_back(std::make_unique<cSamplerTestSupplier>(std::vector<float>(static_cast<size_t>(iFrames), iLevel),
                                                                        std::vector<float>(static_cast<size_t>(iFrames), iLevel)));
            fSuppliers.back()->fRMS = iLevel;
            fAlternate.fSuppliers.push_back(fSuppliers.back().get());
        }
    }

    Block::cAEKPSlotParams& slot() { return *fRig.fSlots[0]; }
    // Only the close microphone sounds.
    void closeOnly() {
        fGains.assign(Block::cAEVoice::kSuppliers, 0.0f);
        fGains[0] = 1.0f;
    }
    // Sets Kick's parameter iName and delivers the notice.
    void set(const std::string& iName, float iValue) { fRig.set(kickParam(iName), iValue); }

    // Starts iVoice on Kick with the rig's suppliers and gains (choke group 1).
    void trigger(Block::cAEVoice& ioVoice, float iVelocity = 1.0f, int32_t iDelay = 0, int32_t iStroke = 0,
                 Block::eAEMultiSamplesPerSlot iKind = Block::kAEMainSound, const Block::cAEVoice* iChoked = nullptr,
                 double iRate = 1.0) {
        ioVoice.Trigger(0, iStroke, 0, 1, &slot(), fAlternate, iVelocity, 1.0f, fGains, iDelay, iChoked, iRate, iKind,
                        fRecord);
    }

    struct cBatch {
        float out[kOutputs][Block::kBatchFrames] = {};
        bool silent[kOutputs] = {true, true, true, true};
    };
    // One batch of iVoice alone into the four outputs.
    cBatch render(Block::cAEVoice& ioVoice) {
        cBatch batch;
        float* outputs[kOutputs];
        for (int c = 0; c < kOutputs; ++c) outputs[c] = batch.out[c];
        float* work[Block::cAEVoice::kWorkBuffers];
        for (int w = 0; w < Block::cAEVoice::kWorkBuffers; ++w) work[w] = fWork[w];
        ioVoice.RenderForMixer(batch.silent, outputs, kOutputs, fMixing, work);
        return batch;
    }

    cSlotRig fRig;
    cTestEngine fEngine;
    std::vector<std::unique_ptr<cSamplerTestSupplier>> fSuppliers;
    cAEStackLayerAlt fAlternate;
    std::vector<float> fGains = std::vector<float>(Block::cAEVoice::kSuppliers, 1.0f);
    Block::cStoreInVoiceFromTrigger fRecord;
    float fMixing[Block::kBatchFrames] = {};
    float fWork[Block::cAEVoice::kWorkBuffers][Block::kBatchFrames] = {};
};

} // namespace MarzelTest

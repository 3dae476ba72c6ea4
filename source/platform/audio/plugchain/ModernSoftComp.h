// Modern soft compressor plug ("modernSoftComp"): a feed-forward peak compressor with a soft
// knee read from a gain-curve table shared by all instances, optional automatic make-up, and
// its gain reduction in dB as feedback 0.
// Threads: the shared table is filled once, thread-safely, by the first constructor; all else
// runs on the audio thread (Process, SetParam, GetFeedback: no allocation, no lock).
#pragma once

#include "AEPlug.h"

#include <cstdint>
#include <mutex>

// Marks a class whose objects are 16-byte aligned, as four-wide fields want.
struct alignas(16) cAligned {};

class ModernCompPlugIn : public cAligned, public iAEPlug {
public:
    enum eParam : int {
        kThreshold = 0, kRatio, kAttack, kRelease, kOutput, kMakeUp, kMakeUpMult, kMakeUpRef, kMakeUpAttack,
        kMakeUpRelease, kParamCount
    };
    static constexpr int kRows = 32;
    static constexpr int kColumns = 1024;

    ModernCompPlugIn();

    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return kParamCount; }
    int GetFeedbackCount() override { return 1; }
    int FindParam(const std::string& iName) override;
    void GetParamRange(int iIndex, float& oMin, float& oMax) override;
    bool ConvertParamValueToText(int iIndex, float iValue, std::string& oText) override;
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) override;
    void SoftResetAudio() override { Settle(); }
    int GetLatency() override { return 0; }
    // audio thread: no allocation, no blocking lock, no I/O
    void SetParam(int iIndex, float iValue) override;
    // audio thread: the gain reduction in dB (0 or negative), for any index
    float GetFeedback(int iIndex) override;
    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override;
    void Idle() override {}

    // Recomputes the derived values when a parameter, the rate or the block length changed.
    void UpdateInternals();
    // The table row for a ratio: rows are not blended, a ratio between two acts as the lower.
    static int RowForRatio(float iRatio);
    // The shared table, filled on first use.
    static const float (&PowerArray())[kRows][kColumns];

    float GetAttackCoefficient() const { return fAttackCoeff; }
    const float* GetAttackRamp() const { return fAttackRamp; }
    float GetCurrentRatio() const { return fCurrentRatio; }
    float GetMakeUpTarget() const { return fMakeUpTarget; }

private:
    template <bool kStereo, bool kGliding> void ProcessSamples(int iFrames, float* ioLeft, float* ioRight);
    void Settle();

    static float gPowerArray[kRows][kColumns];
    static std::once_flag gInitialized;

    bool fRecalculate = true;
    float fSampleRate = 44100.0f;
    int32_t fBlockLength = 64;
    float fParams[kParamCount] = {0.0f, 1.0f, 0.1f, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float fInputGainTarget = 1.0f;
    float fEnvelope = 1e-9f;
    alignas(16) float fAppliedGain[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float fMeterGain = 1.0f;
    float fCurrentMakeUp = 1.0f, fCurrentInputGain = 1.0f, fCurrentRatio = 1.0f;
    float fMeterRelease = 0.0f, fMakeUpTarget = 1.0f, fGainGlide = 0.0f, fRatioGlide = 0.0f, fAttackCoeff = 0.0f,
          fReleaseCoeff = 0.0f;
    alignas(16) float fAttackRamp[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const float* fRow = nullptr;
};

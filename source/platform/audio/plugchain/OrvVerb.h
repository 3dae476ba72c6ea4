// OrvVerbPlugIn: the stereo reverb plug, one class with four networks (ambience, room,
// hall, plate) chosen by the algorithm number, run directly or at 1/2 or 1/4 of the host
// rate between half-band resamplers, with a silence cut after the tail has died away.
// Threads: not synchronised. Process, SetParam, ResetAudio and the inner face run on the
// audio thread: no allocation (all memory is taken at construction), no lock, no I/O.
#pragma once

#include "AEPlug.h"
#include "Orv_CommonLib.h"

#include <array>
#include <cstdint>
#include <memory>

enum eOrvVerbAlgorithm : int32_t { kOrvAmbience = 0, kOrvRoom = 1, kOrvHall = 2, kOrvPlate = 3 };

class OrvVerbPlugIn final : public iAEPlug {
public:
    static constexpr int kMaxTaps = 100;
    static constexpr int kTextSize = 72;  // buffers of the text operations

    explicit OrvVerbPlugIn(int iAlgorithm);
    ~OrvVerbPlugIn() override;
    OrvVerbPlugIn(const OrvVerbPlugIn&) = delete;
    OrvVerbPlugIn& operator=(const OrvVerbPlugIn&) = delete;

    //==== iAEPlug ====
    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return 4; }
    int GetFeedbackCount() override { return 0; }
    int FindParam(const std::string& iName) override;
    void GetParamRange(int, float&, float&) override {}
    bool ConvertParamValueToText(int iIndex, float iValue, std::string& oText) override;
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    // A rate that is not finite and positive is ignored: the last valid one stays.
    void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) override;
    void SoftResetAudio() override;
    int GetLatency() override { return 0; }
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int) override { return 0.0f; }
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override;
    void Idle() override {}

    //==== inner effect face: parameter indices 0 Decay, 1 Damp, 2 Diffusion ====
    // audio thread: iInputs and iOutputs are pairs of channel pointers (may be the same).
    virtual void processReplacing(float** iInputs, float** iOutputs, int iFrames);
    // oText holds kTextSize bytes.
    virtual void getParameterTextFromValue(int iIndex, char* oText, float iValue);
    virtual float getParameterValueFromText(int iIndex, const char* iText);
    virtual float getGR() { return 1.0f; }
    virtual void setParameter(int iIndex, float iValue);
    virtual float getParameter(int iIndex);
    // oText holds kTextSize bytes; an unknown index leaves it untouched.
    virtual void getParameterName(int iIndex, char* oText);
    virtual void suspend() {}
    // The full reset: design for the host rate, clear every audio state.
    virtual void resume();

    //==== read-only views of the state ====
    const cOrvTap* GetTaps() const { return fTaps.data(); }
    int GetAlgorithm() const { return fAlgorithm; }
    int GetOversamplingMode() const { return fOversampling; }
    float GetInternalSampleRate() const { return fInternalRate; }
    float GetSizeConstant() const { return fSize; }
    float GetDecayCoefficient() const { return fDecayCoefficient; }
    float GetDampingCoefficient() const { return fDampingCoefficient; }
    float GetDiffusionCoefficient() const { return fDiffusionCoefficient; }
    float GetOutputGain(int iIndex) const { return fOutputGains[iIndex]; }
    float GetAmbienceDamping(int iIndex) const { return fDampingTable[iIndex]; }
    int GetSilenceCounter() const { return fSilenceCounter; }
    int GetPreDelay() const { return fPreDelay; }
    bool IsSuspended() const { return fSuspended; }

private:
    void setAmbience();
    void setRoom();
    void setHallEx();
    void setBasicPlate();
    void ambienceProcessReplacing(float** iIn, float** iOut, int iFrames);
    void roomProcessReplacing(float** iIn, float** iOut, int iFrames);
    void hallExProcessReplacing(float** iIn, float** iOut, int iFrames);
    void basicPlateProcessReplacing(float** iIn, float** iOut, int iFrames);
    void installCombTaps(const int32_t* iPositions, int iCount, int iLastWritten, int iLoopStates);

    void runSetUp();
    void runNetwork(float** iIn, float** iOut, int iFrames);
    void processSlice(float** iInputs, float** iOutputs, int iFrames);
    void updateCoefficient(int iIndex);
    void setAmbienceGains(float iScale);
    void clearAudio();
    void advanceTaps(int iCount, int iFrames);
    void inputDownsample2x(float** iIn, float** iOut, int iFrames);
    void outputUpsample2x(float** iIn, float** iOut, int iFrames);
    void inputDownsample4x(float** iIn, float** iOut, int iFrames);
    void outputUpsample4x(float** iIn, float** iOut, int iFrames);

    float fDecay = 0.5f;
    float fDamp = 0.5f;
    float fDiffusion = 0.5f;
    float fDecayCoefficient = 0.0f;
    float fSize = 0.0f;
    float fDiffusionCoefficient = 0.0f;
    std::unique_ptr<float[]> fDampingTable;  // 12 entries
    float fOutputGains[6] = {};
    float fDampingCoefficient = 0.0f;
    int32_t fOversampling = 0;
    std::unique_ptr<float[]> fBuffers;  // 4 x 64: down-sampled left, right; network out left, right
    float fDownHistory[2][64] = {};  // per channel, the last inputs, oldest first
    float fUpHistory[2][64] = {};
    std::array<std::unique_ptr<OrvFilter>, 10> fFilters;
    int32_t fAlgorithm;
    std::unique_ptr<float[]> fLoopStates;  // 100 entries
    std::array<cOrvTap, kMaxTaps> fTaps{};
    float fInternalRate = 44100.0f;
    float fHostRate = 44100.0f;
    std::unique_ptr<float[]> fMemory;  // the ring and its guard
    cOrvRing fRing;
    bool fSuspended = true;
    int32_t fSilenceCounter;
    int32_t fPreDelay = 0;  // host samples from an input to its first possible output
};

// Tape saturation plug ("tapeSat"): a driven signal whose low band is replaced by a rectified,
// soft-saturated warmth version, whose high band is companded against its own envelope through
// a shared power-curve table, and which ends in a cubic soft clipper; the clipper's gain
// reduction is feedback 0. Inside it is an effect with normalised 0..1 parameters.
// Threads: the shared table is filled once, thread-safely, by the first constructor; all else
// runs on the audio thread (Process, SetParam, GetFeedback: no allocation, no lock).
#pragma once

#include "AEPlug.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <type_traits>

class TapeSatPlugIn : public iAEPlug {
public:
    enum eParam : int {
        kDrive = 0, kLowStatus, kLowFreq, kLowWarmth, kHighStatus, kHighFreq, kHighComp, kBias, kGainReduction,
        kParamCount
    };
    static constexpr int kRows = 16;
    static constexpr int kColumns = 4096;
    static constexpr int kChunk = 64;  // frames per section pass

    TapeSatPlugIn();

    //==== iAEPlug ====
    bool CanProcessStereo() override { return true; }
    int GetParamCount() override { return kParamCount; }
    int GetFeedbackCount() override { return 1; }
    int FindParam(const std::string& iName) override;
    void GetParamRange(int, float&, float&) override {}
    bool ConvertParamValueToText(int, float, std::string&) override { return false; }
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) override;
    void SoftResetAudio() override;
    int GetLatency() override { return 0; }
    // audio thread: no allocation, no blocking lock, no I/O
    void SetParam(int iIndex, float iValue) override { setParameter(iIndex, iValue); }
    // audio thread: the gain reduction in dB, for any index
    float GetFeedback(int iIndex) override;
    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override;
    void Idle() override {}

    // True when the zero countdown has run out (the output is exact zeros).
    virtual bool getZerosOnOutput();
    virtual void setZeroMax(int32_t iFrames);

    //==== inner effect face (normalised parameters) ====
    void setParameter(int iIndex, float iValue);
    void suspend();
    void resume();
    void processReplacingMono(float** iInputs, float** iOutputs, int iFrames);
    void processReplacingStereo(float** iInputs, float** iOutputs, int iFrames);

    // The shared table, filled on first use.
    static const float (&PowerTable())[kRows][kColumns];
    int32_t GetCurveRow() const { return fCurveRow; }
    float GetHighCompression() const { return fHighCompression; }
    float GetInverseSampleRate() const { return fInverseSampleRate; }

private:
    struct sFirstOrder {
        float x1 = 1e-6f, y1 = 1e-6f, c0 = 0.0f, c1 = 0.0f;
        void setLowPass(double iFreq, double iInverseRate);
        void setHighPass(double iFreq, double iInverseRate);
    };
    struct sChannel {
        float warmth = 0.0f, envelope = 0.0f;
        sFirstOrder lowSplit1, warmthLowPass, lowSplit2, highSplit1, highSplit2;
    };
    enum eFilter : int { kLowSplit1 = 0, kWarmthLowPass, kLowSplit2, kHighSplit1, kHighSplit2, kFilterCount };
    static sFirstOrder& FilterOf(sChannel& ioChannel, int iFilter) {
        sFirstOrder* const filters[] = {&ioChannel.lowSplit1, &ioChannel.warmthLowPass, &ioChannel.lowSplit2,
                                        &ioChannel.highSplit1, &ioChannel.highSplit2};
        return *filters[iFilter];
    }
    static const sFirstOrder& FilterOf(const sChannel& iChannel, int iFilter) {
        return FilterOf(const_cast<sChannel&>(iChannel), iFilter);
    }

    // The channel states of a call as lanes: T is float (one channel) or v4f (left and right
    // in the first two lanes), so that both channels of a frame share each operation.
    typedef float v4f __attribute__((vector_size(16)));
    template <typename T> struct sPoleLanes {
        T x1, y1, c0, c1;
    };
    // The low and the high section apart, so that each pass holds only its own in registers.
    template <typename T> struct sLowLanes {
        T warmth;
        sPoleLanes<T> split1, warmthLowPass, split2;
    };
    template <typename T> struct sHighLanes {
        T envelope;
        sPoleLanes<T> split1, split2;
    };
    template <typename T> static T LanesOf(const float* iValues) {
        if constexpr (std::is_same_v<T, float>)
            return iValues[0];
        else
            return T{iValues[0], iValues[1], 0.0f, 0.0f};
    }
    template <typename T> static T Splat(float iValue) {
        if constexpr (std::is_same_v<T, float>)
            return iValue;
        else
            return T{iValue, iValue, iValue, iValue};
    }
    static float LaneOf(float iValue, int) { return iValue; }
    static float LaneOf(v4f iValue, int iLane) { return iValue[iLane]; }
    static float MagnitudeOf(float iValue) { return std::fabs(iValue); }
    static v4f MagnitudeOf(v4f iValue) {
        typedef int32_t v4i __attribute__((vector_size(16)));
        return reinterpret_cast<v4f>(reinterpret_cast<v4i>(iValue) & 0x7FFFFFFF);
    }
    template <typename T> static sPoleLanes<T> PackPole(const sChannel (&iChannels)[2], int iFilter);
    template <typename T>
    static void UnpackPole(const sPoleLanes<T>& iLanes, sChannel (&oChannels)[2], int iFilter, int iCount);
    template <typename T> static T LowPass(sPoleLanes<T>& ioPole, T iInput);
    template <typename T> static T HighPass(sPoleLanes<T>& ioPole, T iInput);
    // Per call: the coefficients and derived values the frames read, hoisted out of the loop.
    struct sCallConstants {
        float warmthFall, attack, release, meterRelease;
        bool lowOn, highOn;
        float highCompression, biasGain, inverseBiasGain;
        const float* row;  // the curve row of the power table
    };

    // kWide: the build for processors with AVX2 (same operations, wider registers, chosen at
    // run time).
    template <bool kStereo, bool kWide> void ProcessFrames(float* const* iInputs, float* const* iOutputs, int iFrames);
    template <bool kStereo> void ProcessFramesPlain(float* const* iInputs, float* const* iOutputs, int iFrames);
    template <bool kStereo>
    [[gnu::target("avx2")]] void ProcessFramesAvx2(float* const* iInputs, float* const* iOutputs, int iFrames);
    template <typename T>
    static T LowStep(T iDriven, T iWarmthDrive, T iWarmthLevel, sLowLanes<T>& ioLanes, T iNoise,
                     const sCallConstants& iConstants);
    template <typename T>
    static T HighSplit(T iValue, sHighLanes<T>& ioLanes, T iNoise, const sCallConstants& iConstants, T& oBand,
                       T& oEnvelope);
    static float Compand(float iValue, float iBand, float iEnvelope, const sCallConstants& iConstants);
    static float NextNoise(uint32_t (&ioWords)[3]);
    static bool Settles(float iValue, double iTarget, double iRate);
    void UpdateDerived(int iIndex);
    void UpdateLowFilters();
    void UpdateHighFilters();
    void ClearChannels();
    void RecoverFromNonFinite();

    static float powarr[kRows][kColumns];
    static std::once_flag powarrIsInited;

    bool fActive = false;
    bool fRinging = false;  // processed sound since the sections were cleared or the zero run began
    std::map<std::string, int> fParamNames;
    float fParams[kParamCount - 1] = {0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.0f, 0.5f};  // by index
    float fGainReduction = 1.0f;
    float fDriveGain = 0.5f, fHighFrequency = 0.0f, fHighCompression = 1.0f, fBiasGain = 1.0f,
          fInverseBiasGain = 1.0f, fLowFrequency = 0.0f, fLowLevel = 1.0f, fWarmthBase = 0.0f, fWarmthGain = 0.0f;
    float fDriveSmoothed = 0.5f, fWarmthLevel = 0.0f, fWarmthDrive = 0.0f;
    float fMeter = 1.0f;
    float fNominalRate = 44100.0f;
    float fInverseSampleRate = 1.0f / 44100.0f;
    sChannel fChannels[2];
    uint32_t fNoise[3] = {592u, 153768u, 1526u};
    int32_t fCurveRow = 0;
    int32_t fZeroCountdown = 11025;
    int32_t fZeroRunLength = 11025;
};

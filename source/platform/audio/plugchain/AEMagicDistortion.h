// Magic distortion plug ("magicDistort"): a band cut out of the signal by two one-pole splits
// runs through small models of analogue stages (tube pair, air pressure, iron transformer)
// and is mixed back with a smoothed wet share. Mono or stereo in one instance, no latency.
// Threads: not synchronised; Process and SetParam run on the audio thread (no allocation).
// The stage models are public so that they can be measured on their own.
#pragma once

#include "AEDistortionParams.h"

#include <cstdint>

class cAEMagicDistortion : public abcAEDistortionParams {
public:
    enum eShape : int32_t { kTubePair = 0, kAirPressure = 1, kIronTransformer = 2, kBlend = 3 };

    // Smoothing low-pass: y = p*y1 + (k2*x1 + k*x), gain exactly 1 at DC.
    struct sSmoother {
        float p = 0.8672085f, k = 0.11856385f, k2 = 0.014227662f;
        float y1[2] = {0.0f, 0.0f}, x1[2] = {0.0f, 0.0f};
        void setup(float iRate, float iFreq);
        float process(float iInput, int iChannel);
        void clear();
        bool finite() const;
    };
    // DC blocker: y = p*y1 + (h*x - h*x1); gain 0 at DC, 1 at Nyquist.
    struct sDCBlocker {
        float p = 0.8672085f, h = 0.93360424f, nh = -0.93360424f;
        float y1[2] = {0.0f, 0.0f}, x1[2] = {0.0f, 0.0f};
        void setup(float iRate, float iFreq);
        float processFlushed(float iInput, int iChannel);  // the flushed output is also the state
        void clear();
        bool finite() const;
    };

    // Frames per stage pass: a call is run in chunks of at most this many frames.
    static constexpr int kChunk = 64;

    // Each stage runs one sample of one channel (process), or a chunk of up to kChunk frames
    // of kLanes interleaved channels from iFirst (processBlock), in passes: the arctangents of
    // a pass are independent of each other, so they are evaluated together and overlap. The
    // per-channel order of operations is the same either way.
    struct tubePair {
        sDCBlocker dc1, dc2;
        sSmoother output, drive, outputGain;
        float c = 0.0f, g = 0.0f;
        void setup(float iRate, float iAmount);
        float process(float iInput, int iChannel);
        template <int kLanes> void processBlock(int iFirst, int iFrames, const float* iIn, float* oOut);
        // The parts of processBlock for one frame, between the arctangents of its two stages.
        template <int kLanes>
        void inputStep(int iFirst, const float* iIn, float* oDrive, float* oGain, float* oDriven, float* oShaped);
        template <int kLanes>
        void firstStageStep(int iFirst, const float* iShaped, const float* iDrive, const float* iGain, float* oDriven,
                            float* oShaped);
        template <int kLanes> void secondStageStep(int iFirst, const float* iShaped, const float* iGain, float* oOut);
        void clear();
        bool finite() const;
    };

    struct airPressure {
        static constexpr int kRingSize = 16;
        float integrator[2] = {0.0f, 0.0f};
        float drive = 0.0f, outputGain = 0.0f, leak = 0.0f;
        sDCBlocker dc;
        sSmoother driveSmooth, outputGainSmooth, leakSmooth;
        float ring[2][kRingSize] = {};
        uint32_t mask = kRingSize - 1;
        uint32_t position[2] = {0, 0};
        float delay = 1.0f, inverseDelay = 1.0f;
        void setup(float iRate, float iAmount);
        float process(float iInput, int iChannel);
        template <int kLanes> void processBlock(int iFirst, int iFrames, const float* iIn, float* oOut);
        // The parts of processBlock for one frame, before and after its arctangent. The rings
        // are passed in, so that a copy of the other state can live in registers.
        template <int kLanes>
        void inputStep(int iFirst, const float* iIn, float* oChange, float (*ioRings)[kRingSize]);
        template <int kLanes> void outputStep(int iFirst, const float* iLimited, float* oOut);
        // Everything but the rings, from a copy that ran with this stage's rings.
        void takeStateFrom(const airPressure& iCopy);
        void reset();
        bool finite() const;
    };

    struct ironTransformer {
        float flux[2] = {0.0f, 0.0f};
        float previousSaturated[2] = {0.0f, 0.0f};
        float drive = 0.0f, outputGain = 0.0f, leak = 0.0f;
        sSmoother highCut;
        float shelfPole = 0.0f, shelfC0 = 1.0f, shelfC1 = 0.0f;
        float shelfY1[2] = {0.0f, 0.0f}, shelfX1[2] = {0.0f, 0.0f};
        sSmoother driveSmooth, outputGainSmooth, leakSmooth;
        void setup(float iRate, float iAmount);
        float process(float iInput, int iChannel);
        template <int kLanes> void processBlock(int iFirst, int iFrames, const float* iIn, float* oOut);
        // The parts of processBlock for one frame, before and after its arctangent.
        template <int kLanes> void fluxStep(int iFirst, const float* iIn, float* oFlux);
        template <int kLanes> void outputStep(int iFirst, const float* iSaturated, float* oOut);
        void clear();
        bool finite() const;
    };

    cAEMagicDistortion() : abcAEDistortionParams(kBlend) {}

    bool CanProcessStereo() override { return true; }
    int GetFeedbackCount() override { return 0; }
    void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) override;
    void SoftResetAudio() override;
    int GetLatency() override { return 0; }
    float GetFeedback(int) override { return 0.0f; }
    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override;
    void Idle() override {}

    void CalcInternals();

    // Stages, public for measurement.
    ironTransformer fTransformerA, fTransformerB;
    airPressure fAirA, fAirB;
    tubePair fTubeA, fTubeB;

private:
    template <int kShapeIndex> void ShapeMono(float* ioBuffer, int iFrames);
    template <int kShapeIndex> void ShapeStereo(float* ioLeft, float* ioRight, int iFrames);
    template <int kShapeIndex, int kLanes> void RunShape(float* ioLeft, float* ioRight, int iFrames);
    void ClearSplitStates();
    void ClearStageStates();

    sSmoother fWet;
    float fSampleRate = 44100.0f;
    int32_t fBlockLength = 0;
    bool fStereo = false;
    float fWetShare = 1.0f, fDistGain = 1.0f, fPassGain = 1.0f;
    float fLowCoeff = 0.0f, fHighCoeff = 0.0f;
    float fLow[2] = {0.0f, 0.0f}, fHigh[2] = {0.0f, 0.0f};
    float fDistLPCoeff = 0.0f;
    float fDistLPState[2] = {0.0f, 0.0f};
};

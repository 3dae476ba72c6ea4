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
        void clear();
        bool finite() const;
    };
    // DC blocker: y = p*y1 + (h*x - h*x1), flushed (the flushed output is also the state);
    // gain 0 at DC, 1 at Nyquist.
    struct sDCBlocker {
        float p = 0.8672085f, h = 0.93360424f, nh = -0.93360424f;
        float y1[2] = {0.0f, 0.0f}, x1[2] = {0.0f, 0.0f};
        void setup(float iRate, float iFreq);
        void clear();
        bool finite() const;
    };

    // Frames per stage pass: a call is run in chunks of at most this many frames.
    static constexpr int kChunk = 64;

    // Each stage runs one sample of one channel here (process); the plug runs it over chunks
    // of frames with both channels side by side, its state in registers, in passes: the
    // arctangents of a pass are independent of each other, so they are evaluated together
    // and overlap. The per-channel order of operations is the same either way.
    struct tubePair {
        sDCBlocker dc1, dc2;
        sSmoother output, drive, outputGain;
        float c = 0.0f, g = 0.0f;
        void setup(float iRate, float iAmount);
        float process(float iInput, int iChannel);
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

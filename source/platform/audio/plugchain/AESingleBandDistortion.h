// Single-band distortion plug ("distort"): two one-pole splits cut a band out of the signal,
// one of four wave shapes distorts it, a one-pole low-pass smooths it, and it is mixed with
// the undistorted rest and the dry input. Mono or stereo in one instance, in place, no latency.
// Threads: not synchronised; Process and SetParam run on the audio thread (no allocation).
#pragma once

#include "AEDistortionParams.h"

#include <cstdint>

class cAESingleBandDistortion : public abcAEDistortionParams {
public:
    enum eShape : int32_t { kDriveClamp = 0, kBiasedSoft = 1, kSineFold = 2, kQuantise = 3 };

    // Derived constants of the shape in use; exposed for tests.
    struct sShapeConstants {
        float drive = 0.0f, bias = 0.0f, outputGain = 0.0f, outputOffset = 0.0f, referenceGain = 1.0f;
    };

    cAESingleBandDistortion() : abcAEDistortionParams(kDriveClamp) {}

    bool CanProcessStereo() override { return true; }
    int GetFeedbackCount() override { return 0; }
    void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) override;
    void SoftResetAudio() override { ClearStates(); }
    int GetLatency() override { return 0; }
    float GetFeedback(int) override { return 0.0f; }
    // audio thread: no allocation, no blocking lock, no I/O
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) override;
    void Idle() override {}

    // Recomputes the derived values now (Process does it lazily).
    void CalcInternals();
    sShapeConstants GetShapeConstants() const {
        return {fDrive, fBias, fOutputGain, fOutputOffset, fReferenceGain};
    }

private:
    struct sChannel {
        float low = 0.0f, high = 0.0f, distLP = 0.0f;
    };

    template <int kShapeIndex> float Shape(float iBand) const;
    template <int kShapeIndex> void ShapeMono(float* ioBuffer, int iFrames);
    template <int kShapeIndex> void ShapeStereo(float* ioLeft, float* ioRight, int iFrames);
    template <int kShapeIndex> float ProcessSample(float iInput, sChannel& ioState) const;
    void ClearStates();
    void FinishCall(bool iMono);

    float fSampleRate = 44100.0f;
    int32_t fBlockLength = 0;
    bool fStereo = false;

    float fDryGain = 0.0f, fDistGain = 1.0f, fPassGain = 1.0f, fReferenceGain = 1.0f;
    float fLowCoeff = 0.0f, fHighCoeff = 0.0f;
    sChannel fLeft, fRight;
    float fDrive = 0.0f, fBias = 0.0f, fOutputGain = 0.0f, fOutputOffset = 0.0f;
    float fDistLPCoeff = 0.0f;
};

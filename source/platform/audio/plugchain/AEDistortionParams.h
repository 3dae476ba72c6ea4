// The nine parameters the two distortion plugs share ("amount" … "shape"): names, ranges,
// display texts and the values SetParam keeps for the plug's next recalculation.
// Threads: SetParam runs on the audio thread (no allocation, no lock).
#pragma once

#include "AEPlug.h"

#include <cstdint>

class abcAEDistortionParams : public iAEPlug {
public:
    enum eParam : int { kAmount = 0, kDistDB, kDistLP, kHighFreq, kLowFreq, kMix, kPassDB, kRefLevel, kShape, kParamCount };

    int GetParamCount() override { return kParamCount; }
    int FindParam(const std::string& iName) override;
    void GetParamRange(int iIndex, float& oMin, float& oMax) override;
    bool ConvertParamValueToText(int iIndex, float iValue, std::string& oText) override;
    bool ConvertParamTextToValue(int, const std::string&, float&) override { return false; }
    // audio thread: no allocation, no blocking lock, no I/O. NaN gives the default; values
    // are held to their range; a change marks the plug for recalculation.
    void SetParam(int iIndex, float iValue) override;

protected:
    explicit abcAEDistortionParams(int32_t iDefaultShape) : fShape(iDefaultShape), fDefaultShape(iDefaultShape) {}

    bool fRecalculate = true;
    int32_t fShape;
    float fAmount = 0.0f, fDistDB = 0.0f, fPassDB = 0.0f, fHighFreq = 20000.0f, fLowFreq = 20.0f, fMix = 100.0f,
          fRefLevel = 0.0f;
    float fDistLP = 20000.0f;

private:
    int32_t fDefaultShape;
};

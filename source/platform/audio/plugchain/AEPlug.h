// Plug interface and factory: one small in-place effect unit of a plug chain. The chain
// knows plugs only through iAEPlug; CreatePlug makes one from its table name.
// Threads: a plug is not synchronised; one thread at a time. Process, SetParam and
// GetFeedback run on the audio thread: no allocation, no lock, no I/O.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Model {
class iStore;
}

class iAEPlug {
public:
    virtual bool CanProcessStereo() = 0;
    virtual int GetParamCount() = 0;
    virtual int GetFeedbackCount() = 0;
    virtual int FindParam(const std::string& iName) = 0;
    // Writes the accepted range of a parameter; an unknown index writes nothing.
    virtual void GetParamRange(int iIndex, float& oMin, float& oMax) = 0;
    virtual bool ConvertParamValueToText(int iIndex, float iValue, std::string& oText) = 0;
    virtual bool ConvertParamTextToValue(int iIndex, const std::string& iText, float& oValue) = 0;
    virtual void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) = 0;
    virtual void SoftResetAudio() {}
    virtual int GetLatency() = 0;
    // audio thread: no allocation, no blocking lock, no I/O (unless the plug says otherwise)
    virtual void SetParam(int iIndex, float iValue) = 0;
    virtual float GetFeedback(int iIndex) = 0;
    // audio thread: in place; left == right means one mono buffer. iFrames is a positive
    // multiple of 4. ioSilent: in, the input is all zeros; out, the output is.
    virtual void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) = 0;
    // audio thread: a mono-only plug on ioLeft and its twin, a second instance of the same
    // plug, on ioRight in one pass, with the results of Process on each (ioLeftSilent and
    // ioRightSilent as their ioSilent). Returns false, having done nothing, where the plug
    // has no such pass.
    virtual bool ProcessWithTwin(iAEPlug& /*ioTwin*/, int /*iFrames*/, bool /*iBypass*/, bool& /*ioLeftSilent*/,
                                 bool& /*ioRightSilent*/, float* /*ioLeft*/, float* /*ioRight*/) {
        return false;
    }
    virtual void Idle() = 0;
    virtual ~iAEPlug() = default;
};

using pAEPlug = std::shared_ptr<iAEPlug>;

// A new plug for an exact, case-sensitive table name, or the empty pointer.
pAEPlug CreatePlug(const std::string& iName, std::shared_ptr<Model::iStore> iStore);
// Every name CreatePlug knows, in the order of its table.
const std::vector<std::string>& GetPlugNames();

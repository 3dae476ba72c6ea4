// The plug-in instance as its editor sees it: the host to reach, the edit gestures of host
// parameters and their host readouts, the wrapper's type and the audio engine's block factory. The instance
// implements it; the editor holds only this face, so it never names the instance itself.
// Threads: message thread.
#pragma once

#include "BlockFactory.h"
#include "PlugWrap.h"

#include <cstdint>
#include <string>

class iMarzelInstance {
public:
    virtual PlugWrap::iHost* getPlugWrapHost() = 0;
    // Edit gestures by model object id; an id that is no host parameter is ignored.
    virtual void beginEditAutomationParam(int32_t iId) = 0;
    virtual void setEditAutomationParam(int32_t iId, float iValue) = 0;
    virtual void endEditAutomationParam(int32_t iId) = 0;
    virtual void pushAutomationToHost() = 0;
    virtual std::string getWrapperType() = 0;
    // The host's readout of a host parameter's current value ("0.00 dB"), by model object
    // id; false for an id that is no host parameter.
    virtual bool getHostParamText(int32_t iId, std::string& oText) = 0;
    // The value (0 to 1, clamped) a typed text stands for, read as the host's parameter field
    // reads it ("-6 dB", "1 kHz"); false when the id is no host parameter or the text can't be read.
    virtual bool getHostParamValueForText(int32_t iId, const std::string& iText, float& oValue) = 0;
    // The audio engine's factory (empty when the boot ended before the engine).
    virtual Block::pBlockFactory getBlockFactory() = 0;
    virtual ~iMarzelInstance() = default;
};

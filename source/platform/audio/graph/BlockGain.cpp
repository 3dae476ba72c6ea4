/*
 * Scales an audio stream by a product of values read from a model store. The constructor parses
 * the argument string into modifiers and listens to them; a change clears fGainValid, and
 * validateGain recomputes the target on the next wakeUp or process. With a non-empty argument
 * string the block is also a driver: drive pulls the input into fDriveBuffer, and a process call
 * for the same batch time works on a copy of it. fLastBatchTime ties the two together, so drive
 * does not pull again what process has already pulled. While the output is audible, process pulls
 * the input itself and the driver is off.
 */
#include "BlockGain.h"

#include "BlockInputPull.h"
#include "BlockNumbers.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "StringUtils.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace Block {

namespace {

constexpr const char* kBadChannelCount = "cGain: bad channel count: ";
constexpr const char* kNoStore = "cGain: no model store";
constexpr const char* kUnknownFault = "cGain: unknown exception while processing";
constexpr int32_t kInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kDriverBase = 40001;
constexpr float kJumpLimit = 1e-4f;     // changes this small are applied at once
constexpr float kSilentGain = 1e-9f;    // gains below this count as 0
// One gain value serves two neighbouring frames, so a 64-frame batch takes 32 steps.
constexpr int32_t kSmoothSteps = kBatchFrames / 2;

// Drops the last character of the model prefix, so "ab." gives "ab".
std::string setNameOf(const cCreateArguments& iArgs) {
    const std::string& prefix = iArgs.fModelPrefix;
    return prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
}

// The width after "#": every digit, 1 to kMaxChannels.
int32_t readWidth(const std::string& iArgs, size_t& ioPos) {
    int64_t value = 0;
    bool any = false;
    while (ioPos < iArgs.size() && iArgs[ioPos] >= '0' && iArgs[ioPos] <= '9') {
        any = true;
        // Accumulation stops above the limit, but the digits are still consumed, so ioPos ends
        // behind the whole number. "#100" reaches 100 and is refused; "#007" gives 7.
        if (value <= kMaxChannels) value = value * 10 + (iArgs[ioPos] - '0');  // no overflow
        ++ioPos;
    }
    if (!any || value < 1 || value > kMaxChannels) MARZEL_THROW(std::runtime_error(kBadChannelCount + iArgs));
    return static_cast<int32_t>(value);
}

} // namespace

cGainBlock::cGainBlock(const cCreateArguments& iArgs) : abcBlock(iArgs), fStore(iArgs.fModel) {
    if (!fStore) MARZEL_THROW(std::runtime_error(kNoStore));
    const std::string& args = fArgs.fArgString;
    std::vector<std::string> names;
    std::vector<int32_t> listened;  // the modifier objects, listened to through the parameter handle
    if (args.empty()) {
        const std::string name = fArgs.fModelPrefix + "Gain";
        if (fArgs.fAddToParamSet) {
            if (fArgs.fAddToStateSet) Model::appendSetParam(fStore, "State", name);
            Model::appendSetParam(fStore, setNameOf(fArgs), name);
        }
        Model::createMeta(fStore, name.c_str(), "Default", 1.0f);
        names.push_back(name);
    } else {
        size_t pos = 0;
        if (args[0] == '#') {
            if (args.size() >= 2 && args[1] == 'i') {
                // fChannels stays 2 here, so the ports are registered with two channels; prepare
                // reads the actual count.
                fInChannelsId = fStore->nameToId("NumInChannels");
                pos = 2;
            } else {
                pos = 1;
                fChannels = readWidth(args, pos);
            }
        }
        if (pos < args.size() && args[pos] == ':') ++pos;
        splitString(names, args.substr(pos), "*");
    }
    for (std::string& name : names) {
        cModelModifiers modifier;
        std::string plain;
        for (char c : name) {
            if (c == '!')
                modifier.fInvert = true;
            else if (c == '$')
                modifier.fSwitch = true;
            else
                plain += c;
        }
        if (plain.empty()) continue;  // "A**B" or a bare "!": no object to name
        const int32_t id = Model::getOrCreate(fStore, plain.c_str(), 1.0f, false);
        modifier.fValue = std::make_shared<Model::cFloatWrap>();
        // validateGain therefore sees the current store value whenever it recomputes.
        modifier.fValue->init(fStore, id, nullptr);  // no handle: every read goes to the store
        fModifiers.push_back(std::move(modifier));
        listened.push_back(id);
    }
    fTimeStampId = fStore->nameToId("TimeStamp");

    fPortManager->registerPort(&fIn, "in", kInPort, fChannels);
    fPortManager->registerPort(&fOut, "out", kOutPort, fChannels);
    fDriveBuffer.setNumChannels(fChannels);

    if (!args.empty()) {
        // Any non-empty string makes a driver, even "#2" without modifiers, whose gain is then the
        // constant 1.
        fDriverKey = registerAsDriver(kDriverBase, true);
        fDriverOn = true;
    }
    // Through the base, which withdraws them also when this constructor throws, and for the
    // whole graph before any of its blocks goes.
    for (int32_t id : listened)
        addModelListener(fArgs.fBlockParamHandle, id, 0, this);
}

void cGainBlock::prepare(float iSampleRate) {
    double ratio = 20.0 / static_cast<double>(iSampleRate);
    // The negated comparison also catches NaN, which fails every ordered test.
    if (!(ratio < 0.49999) || ratio < 0.0) ratio = 0.49999;  // a rate of 0, negative or NaN
    // One-pole coefficient for 20 Hz, applied once per frame pair. At 48000 it is about 0.0026, so
    // the 32 steps of a batch cover about 8 percent of the distance and a glide spans many
    // batches.
    fSmoothCoef = static_cast<float>(1.0 - std::exp(-2.0 * M_PI * ratio));
    if (fInChannelsId != -1) {
        const float width = fStore->getFloat(fInChannelsId);
        fChannels = width >= 2.0f ? 2 : (width >= 1.0f ? 1 : 0);  // NaN and below 1: 0
    }
    fDriveBuffer.setNumChannels(fChannels);
    fDriveBuffer.fGain = 0.0f;
}

void cGainBlock::validateGain() {
    if (fGainValid) return;
    float gain = 1.0f;
    // Inversion comes before the switch test. With A = 0.5, B = 0.2 and C = 1, "A*!B*$C" gives 0.5
    // * 0.8 = 0.4, then -0.4; a switch changes only the sign.
    for (const cModelModifiers& modifier : fModifiers) {
        float v = *modifier.fValue;
        if (modifier.fInvert) v = 1.0f - v;
        if (modifier.fSwitch) {
            if (v >= 0.5f) gain = -gain;
        } else {
            gain *= v;
        }
    }
    fTargetGain = gain;
    fGainValid = true;
}

// audio thread: no allocation, no blocking lock, no I/O
void cGainBlock::drive(int32_t iBatchTime) {
    if (iBatchTime == fLastBatchTime) return;
    // Time and busy flag are set before the pull, so that a loop arriving in process during it is
    // recognised instead of recursing.
    fLastBatchTime = iBatchTime;
    fBusy = true;
    fDriveBuffer.fBatchTime = iBatchTime;
    pullInputReported(*fIn, fDriveBuffer, kUnknownFault);
    fBusy = false;
    // With sound in the buffer the driver stays on; otherwise it switches off until wakeUp or
    // process enables it again.
    if (fDriveBuffer.fGain != 0.0f) return;
    setDriverEnabled(false);
    fDriverOn = false;
}

// audio thread: no allocation, no blocking lock, no I/O
void cGainBlock::process(int32_t iPort, cAudioBatchBuffer& iBuffer) {
    const int32_t t = iBuffer.fBatchTime;
    if (t == fLastBatchTime) {
        if (fBusy) {  // a feedback loop came back while the input is pulled: zeros that count as sound
            iBuffer.clear();
            iBuffer.fGain = 1.0f;
            return;
        }
        // The buffer holds the input before this block's gain, which is applied below as for a
        // direct pull.
        if (fDriveBuffer.fGain == 0.0f)
            iBuffer.fGain = 0.0f;
        else
            iBuffer.copyFrom(fDriveBuffer);
    } else {
        fLastBatchTime = t;
        fBusy = true;
        pullInputReported(*fIn, iBuffer, kUnknownFault);
        fBusy = false;
    }
    validateGain();
    const float c = iBuffer.fGain;
    if (c == 0.0f) {
        fCurrentGain = 0.0f;
        iBuffer.fGain = 0.0f;
    } else {
        // The gain still pending on the input is folded in, so samples are scaled once: an input
        // gain of 0.5 and a target of 0.8 give 0.4.
        float d = c * fTargetGain;
        if (std::fabs(d) < kSilentGain) d = 0.0f;
        // After silence there is no earlier sound to glide from, so the gain jumps.
        if (fInputWasSilent || std::fabs(fCurrentGain - d) <= kJumpLimit) {
            fCurrentGain = d;
            // For d = 1 the samples stay untouched. A driver with d = 0 passes on plain silence,
            // since drive can keep its input running.
            iBuffer.fGain = d;
            if (d == 0.0f) {
                if (!isDriver()) {  // digital silence that counts as sound: the branch keeps running
                    iBuffer.clear();
                    iBuffer.fGain = 1.0f;
                }
            } else if (d != 1.0f) {
                iBuffer.multiplyConst(d);
                iBuffer.fGain = 1.0f;
            }
        } else {
            // The glide starts from the gain the last batch ended with. A polarity flip passes
            // through 0, as the target has the opposite sign.
            float g = std::fabs(fCurrentGain) < kSilentGain ? 0.0f : fCurrentGain;
            const float coef = fSmoothCoef;
            for (int32_t k = 0; k < kSmoothSteps; ++k) {
                g = g + (d - g) * coef;
                for (int32_t ch = 0; ch < iBuffer.fNumChannels; ++ch) {
                    float* s = iBuffer.fChannels[ch];
                    s[2 * k] *= g;
                    s[2 * k + 1] *= g;
                }
            }
            fCurrentGain = g;
            iBuffer.fGain = 1.0f;
        }
    }
    // A silent output may no longer be pulled from downstream, so the driver takes over; an
    // audible one is pulled there and needs no driver. If the input itself is silent, the next
    // drive finds that and switches off again.
    if (isDriver()) {
        const bool silent = iBuffer.fGain == 0.0f;
        if (fDriverOn != silent) {
            setDriverEnabled(silent);
            fDriverOn = silent;
        }
    }
    // Set last, because the jump test above needs the state of the previous batch.
    fInputWasSilent = c == 0.0f;
}

// audio thread: no allocation, no blocking lock, no I/O
void cGainBlock::restart() noexcept {
    fCurrentGain = 0.0f;
    fInputWasSilent = true;
    fDriveBuffer.fGain = 0.0f;
    // No batch time equals -1, so the next batch is pulled afresh instead of being taken from
    // fDriveBuffer.
    fLastBatchTime = -1;
}

// audio thread: no allocation, no blocking lock, no I/O
void cGainBlock::wakeUp(int32_t iPort, int32_t iBatchTime) {
    validateGain();
    // A muted driver leaves its output asleep and only restarts the pulling of its input.
    if (!isDriver() || fTargetGain != 0.0f) wakeOutput(fOut, iBatchTime);
    if (isDriver() && !isDriverEnabled()) {
        setDriverEnabled(true);
        fDriverOn = true;
    }
}

// audio thread (the engine's flush of the parameter handle)
void cGainBlock::objectChanged(int32_t iId, int32_t iUserId) {
    const int32_t t = truncToInt32(fTimeStampId == -1 ? 0.0f : fStore->getFloat(fTimeStampId));
    // Cleared before wakeUp, which recomputes the target and so wakes the output of a driver that
    // has just been unmuted.
    fGainValid = false;
    wakeUp(0, t);
}

pBlock createGainBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createGainBlock(const Block::cCreateArguments &)");
    return std::make_shared<cGainBlock>(iArgs);
}

} // namespace Block

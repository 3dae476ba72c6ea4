// The effect and source blocks that graph scripts create by class name, and the frame they
// share: creation functions (registered with the block factory), the global objects they
// read without their model prefix, batch-gain normalising, the editor feedback cadence and
// the silence tail.
// Threads: creation functions on the graph-building thread; the helpers marked audio thread
// allocate nothing and take no lock.
#pragma once

#include "BlockFilter.h"
#include "BlockLimits.h"
#include "DebugUtils.h"
#include "LogUtils.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Block {

//==== creation functions (the factory's table names them) ====

pBlock createPlugChainBlock(const cCreateArguments& iArgs);
pBlock createTremoloBlock(const cCreateArguments& iArgs);
pBlock createChorusBlock(const cCreateArguments& iArgs);
pBlock createPhaserBlock(const cCreateArguments& iArgs);
pBlock createStereoWidthBlock(const cCreateArguments& iArgs);
pBlock createLimiterBlock(const cCreateArguments& iArgs);
pBlock createSampleDegraderBlock(const cCreateArguments& iArgs);
pBlock createDelayBlock(const cCreateArguments& iArgs);
pBlock createBitColorBlock(const cCreateArguments& iArgs);
pBlock createWobblerBlock(const cCreateArguments& iArgs);
pBlock createFlutterBlock(const cCreateArguments& iArgs);
pBlock createAudioWaveVizBlock(const cCreateArguments& iArgs);
pBlock createPitchShifterBlock(const cCreateArguments& iArgs);
pBlock createSimpleCompBlock(const cCreateArguments& iArgs);
pBlock createReso12Block(const cCreateArguments& iArgs);
pBlock createResoXBlock(const cCreateArguments& iArgs);
pBlock createReso1Block(const cCreateArguments& iArgs);
pBlock createSimpleReverbBlock(const cCreateArguments& iArgs);

//==== the frame ====

// The body of every creation function: a scope trace of the function's own signature
// (verbose tracing only), then the block. A constructor that throws releases the block's
// memory and its registrations, and the exception reaches the factory's caller.
template <class tBlock>
pBlock createBlockOf(const cCreateArguments& iArgs, const char* iSignature) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("%s", iSignature);
    return std::make_shared<tBlock>(iArgs);
}

// Process-wide objects the blocks use without their model prefix.
constexpr const char* kResetCounterName = "FX_ResetCounter";   // a change asks for a soft reset
constexpr const char* kGuiWindowIsOpenName = "GuiWindowIsOpen";  // editor feedback only while not 0
constexpr const char* kXModName = "XMod";                        // the cross-modulation input

// The largest history a block keeps for the editor's pictures (the store's default capacity
// is 10000 objects).
constexpr int32_t kMaxHistorySize = 10000;

// The leading integer of iText as the C library reads it (blanks, a sign, digits), limited
// to +-2^31 - 1 instead of overflowing; 0 without digits.
int32_t leadingInteger(const std::string& iText);

// The cells of the argument string's first row (comma-separated, double quotes, CR and LF
// ending a row); a string the parser refuses raises "<iClass>() Bad argument string: ...".
std::vector<std::string> argumentCells(const std::string& iArgString, const char* iClass);
// The cell after the first cell iKey, or null when the key is missing or is the last cell.
const std::string* keyedArgument(const std::vector<std::string>& iCells, const char* iKey);
// The decimal number (read as leadingInteger reads it) after iKey, or iDefault without one.
// A number outside iLo .. iHi raises "<iClass>() Argument "<key>" outside <lo>..<hi>: <cell>".
int32_t keyedIntegerArgument(const std::vector<std::string>& iCells, const char* iKey, int32_t iDefault, int32_t iLo,
                             int32_t iHi, const char* iClass);

// The "ch" argument of the multi-channel blocks among the cells: a count limited to 1 ..
// iMax (iDefault without the key), or -1 for "in" (the count of "NumInChannels" at prepare).
int32_t channelCountArgument(const std::vector<std::string>& iCells, int32_t iDefault, int32_t iMax);

// The history size after the key "size" among the cells of the argument string's first row:
// 0 when the key is missing, is the last cell, or is not followed by a positive number (the
// block keeps no history then). A size above kMaxHistorySize raises an error that names iClass
// and the key.
int32_t historySizeArgument(const std::string& iArgString, const char* iClass);

//==== driver blocks ====

// audio thread: pulls the input of a block that renders its own batch (a driver) by the port
// protocol: a silent answer puts the connection to sleep, a sleeping one gives gain 0.
// oBusy is set while the pull runs, so that a feedback path back into the block can tell.
inline void pullDriverInput(cConnection& ioIn, cAudioBatchBuffer& ioBatch, bool& oBusy) {
    oBusy = true;
    if (ioIn.fAwake && ioIn.fFrom != nullptr) {
        ioIn.fFrom->process(ioIn.fFromPort, ioBatch);
        if (ioBatch.fGain == 0.0f) ioIn.fAwake = false;
    } else {
        ioBatch.fGain = 0.0f;
    }
    oBusy = false;
}

// audio thread: runs a driver block's batch work; an exception gives a silent batch and one
// deferred report (iUnknown for anything that is no std::exception).
template <class tWork>
void renderOrSilence(cAudioBatchBuffer& ioBatch, bool& oBusy, const char* iUnknown, tWork&& iWork) noexcept {
    try {
        iWork();
    } catch (const std::exception& e) {
        oBusy = false;
        ioBatch.fGain = 0.0f;
        Tavik::reportFromAudioThread(e.what(), true);
    } catch (...) {
        oBusy = false;
        ioBatch.fGain = 0.0f;
        Tavik::reportFromAudioThread(iUnknown, true);
    }
}

// audio thread: writes iValue into the element after the one the queue's position object
// names and moves the position there. Scripts may have left anything in the position object:
// it is brought into 0 .. size - 1, NaN and infinities counting as 0.
void pushToHistory(const Model::pStore& iStore, const Model::cCircularQueue& iQueue, float iValue) noexcept;

// audio thread: true when the samples of the first iChannels channels are all finite. Tests
// the exponent bits, so the loop has no chain of float additions and vectorises.
inline bool batchIsFinite(const cAudioBatchBuffer& iBuffer, int32_t iChannels) noexcept {
    uint32_t bad = 0;
    for (int32_t c = 0; c < iChannels; ++c) {
        const float* samples = iBuffer.channel(c);
        for (int32_t i = 0; i < kBatchFrames; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i], sizeof(bits));
            bad |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
        }
    }
    return bad == 0;
}

// The editor feedback cadence: true in every sixteenth batch.
class cFeedbackCadence {
public:
    // audio thread: counts this batch; true when the count comes round to 0.
    bool tick() noexcept {
        fCount = (fCount + 1) & 15;
        return fCount == 0;
    }

private:
    int32_t fCount = 0;
};

// Whether what a block holds of earlier sound still rings, asked once per silent batch: the
// block adds each state it holds, then asks. It rings while a state is above the silence level
// and the states still change: the rounding of a recursion can hold a remainder that no longer
// decays, far below hearing, and that ends the ring.
class cRingWatch {
public:
    void add(float iState) noexcept {
        const float magnitude = std::fabs(iState);
        fSum += magnitude;
        if (magnitude > fLargest) fLargest = magnitude;
    }
    // iLevel: the level a state must pass to ring (a block whose rounding can hold more than
    // the silence level against the decay gives that).
    bool rings(float iLevel = kSilenceLevel) noexcept {
        const bool ringing = fLargest > iLevel && fSum != fBefore;
        fBefore = fSum;
        fSum = 0.0;
        fLargest = 0.0f;
        return ringing;
    }

private:
    double fSum = 0.0;
    float fLargest = 0.0f;
    double fBefore = -1.0;  // the sum at the last question
};

// The tail of a block that rings on after its input stops, in samples (-1: not counting).
class cSilenceTail {
public:
    // audio thread: for a batch entering processAudio. A sounding batch stops the count and
    // gives true. A silent one starts it at iTailSamples() (first silent batch), then: false
    // once it has run out (the batch stays silent); else the batch is zeroed with gain 1,
    // the count drops by 64, and true (process it, so the tail rings out of silence).
    template <class tTailLength>
    bool process(cAudioBatchBuffer& ioBuffer, tTailLength&& iTailSamples) noexcept {
        return process(ioBuffer, iTailSamples, [] { return false; });
    }
    // The same for a block whose memory (a filter's state, a feedback loop) can ring longer
    // than iTailSamples() says: while iRinging() (asked from the first silent batch on, until
    // it first says false) the batches are processed and the count waits; it starts once the
    // ringing has died away, so that the last of it passes the whole length of the block.
    template <class tTailLength, class tRinging>
    bool process(cAudioBatchBuffer& ioBuffer, tTailLength&& iTailSamples, tRinging&& iRinging) noexcept {
        if (ioBuffer.fGain != 0.0f) {
            fRemaining = kMayRing;
            return true;
        }
        if (fRemaining == kMayRing) {
            if (iRinging()) {
                ioBuffer.clear();
                ioBuffer.fGain = 1.0f;
                return true;
            }
            fRemaining = -1;
        }
        if (fRemaining < 0) fRemaining = iTailSamples();
        if (fRemaining <= 0) {
            fRemaining = 0;
            return false;
        }
        fRemaining = fRemaining > kBatchFrames ? fRemaining - kBatchFrames : 0;
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
        return true;
    }
    void reset() noexcept { fRemaining = -1; }
    int32_t remaining() const noexcept { return fRemaining; }

private:
    static constexpr int32_t kMayRing = -2;  // sound was heard: the memory may still ring
    int32_t fRemaining = -1;
};

} // namespace Block

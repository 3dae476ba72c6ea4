#include "BlockFilter.h"

#include "DebugUtils.h"

#include <cstdint>
#include <exception>

namespace Block {

namespace {

constexpr int32_t kInPort = 0;
constexpr int32_t kSideChainPort = 1;
constexpr int32_t kOutPort = kFirstOutputPortId;

// audio thread: one input pulled by the protocol; a silent answer puts the record to sleep.
void pullInput(cConnection& ioRecord, cAudioBatchBuffer& ioBuffer) {
    if (ioRecord.fAwake && ioRecord.fFrom != nullptr) {
        ioRecord.fFrom->process(ioRecord.fFromPort, ioBuffer);
        if (ioBuffer.fGain == 0.0f) ioRecord.fAwake = false;
    } else {
        ioBuffer.fGain = 0.0f;
    }
}

} // namespace

abcFilter::abcFilter(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    const std::string& args = fArgs.fArgString;
    fNumChannels = args.compare(0, 4, "mono") == 0 ? 1 : 2;
    fHasSideChain = args.compare(0, 9, "sidechain") == 0;
    fPortManager->registerPort(&fIn, "in", kInPort, fNumChannels);
    if (fHasSideChain) fPortManager->registerPort(&fSideChain, "insidechain", kSideChainPort, fNumChannels);
    fPortManager->registerPort(&fOut, "out", kOutPort, fNumChannels);
}

void abcFilter::prepare(float iSampleRate) { fSampleRate = iSampleRate; }

void abcFilter::process(int32_t iPort, cAudioBatchBuffer& iBuffer) {
    const int32_t t = iBuffer.fBatchTime;
    // Signed, in 64 bits: the first batch at 64 or later and any skipped batch reset; the
    // wrap of the clock to 0 does not.
    if (static_cast<int64_t>(t) > static_cast<int64_t>(fLastBatchTime) + kBatchFrames) resetSmoothing();
    fLastBatchTime = t;
    try {
        pullInput(fInConnection, iBuffer);
        processAudio(iBuffer);
    } catch (const std::exception& e) {
        iBuffer.fGain = 0.0f;
        Tavik::reportFromAudioThread(e.what(), true);
    } catch (...) {
        iBuffer.fGain = 0.0f;
        Tavik::reportFromAudioThread("abcFilter: unknown exception while processing", true);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void abcFilter::restart() noexcept { fLastBatchTime = -1; }

void abcFilter::pullSideChain(cAudioBatchBuffer& iBuffer) {
    if (!fHasSideChain) {
        iBuffer.fGain = 0.0f;
        return;
    }
    pullInput(fSideChainConnection, iBuffer);
}

void abcFilter::wakeUp(int32_t iPort, int32_t iBatchTime) {
    if (fOut == nullptr || fOut->fAwake) return;
    fOut->fAwake = true;
    if (fOut->fTo != nullptr) fOut->fTo->wakeUp(fOut->fToPort, iBatchTime);
}

} // namespace Block

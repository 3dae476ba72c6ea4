// The plug-chain block ("cPlugChain"): one plug chain built from the argument string, run
// in place on every batch, soft-reset when "FX_ResetCounter" changes, and publishing the
// chain's feedback values every sixteenth batch while the editor window is open. A silent
// answer is no longer pulled, which would freeze the meters halfway: while the editor is open
// and the last round of feedback values moved, a silent batch is answered with zeros at gain
// 1, and the editor opening wakes the output. A round stands still when no value changed
// and none is at the top of its range.
#include "AEPlugChain.h"
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace Block {

namespace {

constexpr const char* kMonoHead = "mono,";
constexpr const char* kStereoHead = "stereo,";

// The table: the argument string without a leading "mono," or "stereo,".
std::string tableText(const std::string& iArgs) {
    if (iArgs.compare(0, 5, kMonoHead) == 0) return iArgs.substr(5);
    if (iArgs.compare(0, 7, kStereoHead) == 0) return iArgs.substr(7);
    return iArgs;
}

class cPlugChainBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cPlugChainBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): a reset counter change asks
    // for a soft reset before the next batch; the editor opening wakes the output.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the plugs forget their audio at once (the chain's soft reset).
    void restart() noexcept override;

private:
    cSampleRateGuard fRate;
    cFeedbackCadence fFeedbackCadence;
    Model::cFloatWrap* fEditorOpen = nullptr;  // owned by the base, which withdraws it
    scAEPlugChain::pChain fChain;
    bool fSoftResetRequested = false;
    int32_t fResetCounterId = -1;
    int32_t fEditorOpenId = -1;
    int32_t fTimeStampId = -1;
    std::vector<float> fShownFeedback;  // per feedback link, the value last written (NaN: none)
    bool fFeedbackMoving = false;       // the last round wrote a value that had changed
};

cPlugChainBlock::cPlugChainBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    // The chain is named "proc" in its fault texts.
    fChain = scAEPlugChain::CreateFromString(L"proc", tableText(fArgs.fArgString), fNumChannels > 1, fArgs.fModelPrefix,
                                             fArgs.fModel, fArgs.fBlockParamHandle, fArgs.fAddToParamSet,
                                             fArgs.fAddToStateSet);
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
    fEditorOpenId = Model::getOrCreate(fArgs.fModel, kGuiWindowIsOpenName, 0.0f, false);
    fEditorOpen = &addFloatView(fEditorOpenId);
    fShownFeedback.assign(static_cast<size_t>(fChain->GetFeedbackCount()), NAN);
    if (!fShownFeedback.empty()) {
        addModelListener(fEditorOpenId, 0, this);
        fTimeStampId = Model::getOrCreate(fArgs.fModel, "TimeStamp", 0.0f, false);
    }
}

void cPlugChainBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    fChain->ResetAudio(fSampleRate, kBatchFrames, fNumChannels > 1);
}

void cPlugChainBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (fSoftResetRequested) {
        fChain->SoftResetAudio();
        fSoftResetRequested = false;
    }
    // A consumer with fewer channels than the block gets the chain on those it has.
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) {
        ioBuffer.fGain = 0.0f;
        return;
    }
    bool silent = ioBuffer.fGain == 0.0f;
    if (silent)
        ioBuffer.clear();
    else if (ioBuffer.fGain != 1.0f)
        ioBuffer.multiplyConst(ioBuffer.fGain);
    const bool inputSilent = silent;
    fChain->Process(kBatchFrames, false, silent, ioBuffer.channel(0), ioBuffer.channel(channels - 1));
    // Silence is reported only for a silent input: a consumer stops pulling a silent source
    // until that source wakes it, and only the input's return wakes this block. A chain that
    // mutes a sounding input (a gain at 0) answers zeros, so it is heard again once opened.
    ioBuffer.fGain = silent && inputSilent ? 0.0f : 1.0f;

    const bool editorOpen = *fEditorOpen != 0.0f;
    if (fFeedbackCadence.tick() && editorOpen) {
        const int count = fChain->GetFeedbackCount();
        bool moved = false;
        for (int i = 0; i < count; ++i) {
            int32_t id = -1;
            float value = 0.0f;
            fChain->GetFeedback(i, id, value);
            fArgs.fModel->setFloat(id, value);
            float& shown = fShownFeedback[static_cast<size_t>(i)];
            // A value at the top of its range may stand for a level still falling above it.
            moved = moved || !(value == shown) || value >= 1.0f;
            shown = value;
        }
        fFeedbackMoving = moved;
    }
    // The meters' silence tail: pulled on until a round of feedback values stands still.
    if (ioBuffer.fGain == 0.0f && editorOpen && fFeedbackMoving) {
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
}

void cPlugChainBlock::restart() noexcept {
    abcFilter::restart();
    fChain->SoftResetAudio();
    fSoftResetRequested = false;
}

void cPlugChainBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId == fResetCounterId) fSoftResetRequested = true;
    if (iId == fEditorOpenId && fArgs.fModel->getFloat(fEditorOpenId) != 0.0f) {
        // The meters stood still while the editor was closed: let them catch up.
        fFeedbackMoving = true;
        wakeUp(0, toIntSafe(fArgs.fModel->getFloat(fTimeStampId), 0));
    }
}

} // namespace

pBlock createPlugChainBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cPlugChainBlock>(iArgs, "Block::pBlock Block::createPlugChainBlock(const Block::cCreateArguments &)");
}

} // namespace Block

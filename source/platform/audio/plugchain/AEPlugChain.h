// Plug chain: an ordered list of in-place plugs built from a plug-chain table, with each
// plug parameter bound to a constant or, through a scaling law, to a model parameter;
// "[enabled]" rows vote plugs into bypass and meters flow back as normalised feedback.
// Threads: built and destroyed on the graph-building thread. Process, ResetAudio,
// SoftResetAudio, GetFeedback and the queued notifications run on one thread at a time.
#pragma once

#include "AEPlug.h"
#include "Model.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One row that links a plug parameter, or the plug's bypass vote, to a model parameter.
struct cAEPlugParamLink {
    int32_t fPlugIndex = 0;
    int32_t fParamIndex = 0;  // -1: an enable-vote link ("[enabled]" row)
    int32_t fInputSpan = 1;   // the model value is divided by it before scaling
    float fPlugMin = 0.0f;
    float fPlugMax = 1.0f;
    float fMin = 0.0f;
    float fMax = 1.0f;
    int32_t fScaleType = 0;   // 0 lin, 1 log, 2 plog, 3 sqr, 4 cube, 5 sym, 6 logcut
    float fCurve = 0.0f;      // sym only
    bool fVoteState = false;  // enable-vote links: true while voting for bypass

    // audio thread: the plug value for a model value, limited as the law says
    float ScaleToPlugParam(float iValue) const noexcept;
};

// One row that publishes a plug's feedback output to a model parameter.
struct cAEPlugFeedbackLink {
    int32_t fId = -1;
    int32_t fPlugIndex = 0;
    int32_t fFeedbackIndex = 0;
    float fMin = 0.0f;
    float fMax = 1.0f;
};

class scAEPlugChain final : public Model::iObserver {
public:
    using pChain = std::shared_ptr<scAEPlugChain>;

    // Builds a chain from a plug-chain table; a malformed table raises xTQFormatException
    // "Invalid plug-chain file: <name> <fault> (row R, column C)". Model parameters named
    // without "^" get iPrefix in front. The plugs are not reset: call ResetAudio first.
    static pChain CreateFromString(const std::wstring& iName, const std::string& iText, bool iStereo,
                                   const std::string& iPrefix, Model::pStore iStore, Model::ObserverHandle iHandle,
                                   bool iSetFlag, bool iStateFlag);

    // Withdraws every listener the chain registered.
    ~scAEPlugChain();
    scAEPlugChain(const scAEPlugChain&) = delete;
    scAEPlugChain& operator=(const scAEPlugChain&) = delete;

    // Thread that flushes the handle (the audio side): applies the object's new value.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: no allocation, no blocking lock, no I/O (a plug's SetParam may allocate)
    void UpdateParamFromTQParam(int32_t iId, float iValue) noexcept;

    // audio thread: every plug in order, in place; left == right is one mono buffer.
    void Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) noexcept;
    // A rate that is not finite and positive keeps the last valid one (44100 before any).
    void ResetAudio(float iSampleRate, int iBlockSize, bool iStereo);
    // audio thread: clears the plugs' audio memory
    void SoftResetAudio() noexcept;

    int GetFeedbackCount() const noexcept;
    // audio thread: feedback link iIndex (0 <= iIndex < count, unchecked): its model object
    // id and the plug's value normalised to 0 .. 1.
    void GetFeedback(int iIndex, int32_t& oId, float& oValue) const noexcept;

private:
    scAEPlugChain(Model::pStore iStore, Model::ObserverHandle iHandle);
    void build(const std::string& iFaultPrefix, const std::string& iText, bool iStereo, const std::string& iPrefix,
               bool iSetFlag, bool iStateFlag);
    void listenTo(int32_t iId);

    std::vector<int32_t> fVoteCounts;
    std::vector<pAEPlug> fPlugs;
    std::vector<pAEPlug> fTwins;
    std::multimap<int32_t, cAEPlugParamLink> fParamLinks;
    std::vector<cAEPlugFeedbackLink> fFeedbackLinks;
    Model::ObserverHandle fHandle;
    Model::pStore fStore;
    std::vector<int32_t> fListenedIds;  // in registration order, each once
    float fSampleRate = 44100.0f;
};

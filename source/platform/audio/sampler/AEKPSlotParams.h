// The parameter set of one kit-piece slot of the drum sampler: 127 named parameters plus
// four per microphone, bound to model objects and turned into the ready-to-use values that
// the engine's triggering and the voices read (linear gains, ratios, one-pole coefficients,
// envelope tables with rates per tick, microphone matrices, the channel mixer). It also owns
// the slot's kit-piece selections: which stacks it plays for its four kinds of sound, their
// usage counts, their head requests and their loading progress.
// Threads: parameter notices arrive through the block's parameter handle, flushed on the
// audio thread once the block is built (UpdateParam, UpdateSampleRate, UpdateChannelMixer:
// no allocation, no lock, no I/O; an invalid channel mixer is reported, not thrown). Usage
// counting and head requests (UpdateStacksPointer, UpdateStacksFromIdle) and the loading
// progress run only on the message thread: while the slot is built, in the engine's idle
// work and when it is destroyed. Kit-piece ids and used-channel flags are atomics, so the
// audio thread may compare selected and in-use ids and read the used channels at any time.
#pragma once

#include "AEEnvelopeTable.h"
#include "AEGlobals.h"
#include "AEOwnerCallbacks.h"
#include "AESampleStore.h"
#include "AEMultiSample.h"
#include "Model.h"
#include "PemThreads.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Block {

struct cCreateArguments;

// The four kinds of a slot's sound.
enum eAEMultiSamplesPerSlot : int32_t { kAEMainSound = 0, kAEReleaseSound = 1, kAEPedalDownSound = 2, kAENoises = 3 };
constexpr int32_t kAEKitPieceKinds = 4;

// The slot parameters by user id; the per-microphone ones follow at 127 + 4 * microphone.
enum eTQKPSlotParam : int32_t {
    kSlotKPSelection = 0,
    kSlotReleaseKPSelection = 1,
    kSlotReleaseKPGain = 2,
    kSlotPedalDownKPSelection = 3,
    kSlotPedalDownKPGain = 4,
    kSlotNoisesKPSelection = 5,
    kSlotNoisesKPGain = 6,
    kSlotSolo = 7,
    kSlotMute = 8,
    kSlotLevel = 9,
    kSlotMicBalance = 10,
    kSlotEnvFiltersEnable = 11,
    kSlotResponseEnable = 12,
    kSlotPitchEnable = 13,
    kSlotPitchSemitones = 14,
    kSlotPitchCourse = 15,
    kSlotPitchOHRoomOffset = 16,
    kSlotPitchEnvEnable = 17,
    kSlotPitchEnvOffsetLevel = 18,
    kSlotPitchEnvHold = 19,
    kSlotPitchEnvRelease = 20,
    kSlotPitchEnvVelSens = 21,
    kSlotPitchEnvCurve = 22,
    kSlotAmpEnvEnable = 23,
    kSlotAmpEnvAttack = 24,
    kSlotAmpEnvAttackCurve = 25,
    kSlotAmpEnvAttackLevel = 26,
    kSlotAmpEnvDecay = 27,
    kSlotAmpEnvDecayCurve = 28,
    kSlotAmpEnvDecayLevel = 29,
    kSlotAmpEnvSustainHold = 30,
    kSlotAmpEnvSustainCurve = 31,
    kSlotAmpEnvSustainLevel = 32,
    kSlotAmpEnvRelease = 33,
    kSlotAmpEnvReleaseCurve = 34,
    kSlotAmpEnvReleaseLevel = 35,
    kSlotAmpEnvVel2Attack = 36,
    kSlotKey2Volume = 37,
    kSlotFilterEnable = 38,
    kSlotFilterType = 39,
    kSlotFilterCutoff = 40,
    kSlotFilterXMod2Cutoff = 41,
    kSlotFilterKey2Cutoff = 42,
    kSlotFilterVel2Cutoff = 43,
    kSlotFilterResonance = 44,
    kSlotFilterDrive = 45,
    kSlotFilterEnvEnable = 46,
    kSlotFilterEnvAmount = 47,
    kSlotFilterEnvStartLevel = 48,
    kSlotFilterEnvAttack = 49,
    kSlotFilterEnvAttackCurve = 50,
    kSlotFilterEnvAttackLevel = 51,
    kSlotFilterEnvDecay = 52,
    kSlotFilterEnvDecayCurve = 53,
    kSlotFilterEnvDecayLevel = 54,
    kSlotFilterEnvSustainHold = 55,
    kSlotFilterEnvSustainCurve = 56,
    kSlotFilterEnvSustainLevel = 57,
    kSlotFilterEnvRelease = 58,
    kSlotFilterEnvReleaseCurve = 59,
    kSlotFilterEnvReleaseLevel = 60,
    kSlotFilterEnvVel2Amount = 61,
    kSlotFilterEnvVel2Attack = 62,
    kSlotFilterHiLoEnable = 63,
    kSlotFilterHiLoLoFreq = 64,
    kSlotFilterHiLoHiFreq = 65,
    kSlotNoteOffMode = 66,
    kSlotMuteTime = 67,
    kSlotHalfMuteTime = 68,
    kSlotLongerCrossFadeForStrongLowKeys = 69,
    kSlotAmpByVelMin = 70,
    kSlotAmpByVelMax = 71,
    kSlotAmpByVelCurve = 72,
    kSlotLayerByVelMin = 73,
    kSlotLayerByVelMax = 74,
    kSlotLayerByVelCurve = 75,
    kSlotChannelMixer = 76,
    kSlotRateShift = 77,
    kSlotNoteTranspose = 78,
    kSlotDisableReleaseFromKey = 79,
    kSlotNoteRangeLow = 80,
    kSlotNoteRangeHigh = 81,
    kSlotSoftPedalAmount = 82,
    kSlotTrigStyle = 83,
    kSlotUseAlts = 84,
    kSlotEQEnable = 85,
    kSlotEQBand1Freq = 86,
    kSlotEQBand1Gain = 87,
    kSlotEQBand1Q = 88,
    kSlotEQBand2Freq = 89,
    kSlotEQBand2Gain = 90,
    kSlotEQBand2Q = 91,
    kSlotEQBand3Freq = 92,
    kSlotEQBand3Gain = 93,
    kSlotEQBand3Q = 94,
    kSlotEQBand4Freq = 95,
    kSlotEQBand4Gain = 96,
    kSlotEQBand4Q = 97,
    kSlotEQBand5Freq = 98,
    kSlotEQBand5Gain = 99,
    kSlotEQBand5Q = 100,
    kSlotEQBand6Freq = 101,
    kSlotEQBand6Gain = 102,
    kSlotEQBand6Q = 103,
    kSlotEQBand7Freq = 104,
    kSlotEQBand7Gain = 105,
    kSlotEQBand7Q = 106,
    kSlotEQBand8Freq = 107,
    kSlotEQBand8Gain = 108,
    kSlotEQBand8Q = 109,
    kSlotEQBand9Freq = 110,
    kSlotEQBand9Gain = 111,
    kSlotEQBand9Q = 112,
    kSlotEQBand10Freq = 113,
    kSlotEQBand10Gain = 114,
    kSlotEQBand10Q = 115,
    kSlotEQBand11Freq = 116,
    kSlotEQBand11Gain = 117,
    kSlotEQBand11Q = 118,
    kSlotEQBand12Freq = 119,
    kSlotEQBand12Gain = 120,
    kSlotEQBand12Q = 121,
    kSlotEQEnvEnable = 122,
    kSlotEQEnvInitialLevel = 123,
    kSlotEQEnvReleaseTime = 124,
    kSlotEQEnvReleaseLevel = 125,
    kSlotEQEnvCurve = 126,
    kSlotParamCount = 127,
};
constexpr int32_t kAEEQBands = 12;
constexpr int32_t kAEParamsPerMicrophone = 4;  // _Level, _Pan, _Width, _Invert
constexpr int32_t kAEMaxLoadingStacks = 1024;

extern const char* const MQSamplerParamNames[kSlotParamCount];
extern const float MQSamplerParamDefaults[kSlotParamCount];
extern const char* const MQSamplerNamesPerChannel[kAEParamsPerMicrophone];
extern const float MQSamplerDefaultsPerChannel[kAEParamsPerMicrophone];

// One microphone's stereo placement. The matrix, in the order of the chains' gain matrices:
// left into left, right into left, left into right, right into right.
struct cAEMicrophoneMix {
    float fLevelValue = 0.5f;  // the _Level parameter, kept for the sign changes of _Invert
    float fLevelGain = 1.0f;   // with the invert sign applied
    float fPan = 0.0f;         // -1 .. 1
    float fWidth = 1.0f;       // -1 .. 1
    float fInvertSign = 1.0f;  // +1 or -1
    float fMatrix[4] = {1.0f, 0.0f, 0.0f, 1.0f};
};

// The output channels one source channel feeds: fFirst (-1: none), then fMore up to the
// first -1.
struct cAEChannelDestinations {
    int32_t fFirst = -1;
    std::array<int32_t, kAESlotChannels> fMore = filledWithMinusOne();

    static std::array<int32_t, kAESlotChannels> filledWithMinusOne() {
        std::array<int32_t, kAESlotChannels> values{};
        values.fill(-1);
        return values;
    }
};

// The engine's bookkeeping of a loading cycle (idle work only).
struct cAELoadingProgress {
    int32_t fLoadedCount = 0;
    int32_t fStackCount = 0;  // at most kAEMaxLoadingStacks
    std::array<bool, kAEMaxLoadingStacks> fLoaded{};
    // Where the stack search of LoadingProgress_IsStackLoaded resumes.
    int32_t fSearchIndex = -1;
    int32_t fSearchKind = 0;
    int32_t fSearchStroke = 0;
};

class cAEKPSlotParams final : public Model::iObserver {
public:
    // Binds every parameter (prefix + slot name + "_" + parameter name) on iArgs'
    // parameter handle and evaluates it once; puts the kit pieces selected now in use. An
    // invalid stored ChannelMixer text raises xTQFormatException "Invalid Channel-Mixer".
    cAEKPSlotParams(std::shared_ptr<const cAEKPSlot> iSlot, const cCreateArguments& iArgs, iOwnerCallbacks& iOwner,
                    const std::vector<std::string>& iMicrophoneNames);
    // Withdraws the listeners and releases the usage counts of the stacks in use.
    ~cAEKPSlotParams();
    cAEKPSlotParams(const cAEKPSlotParams&) = delete;
    cAEKPSlotParams& operator=(const cAEKPSlotParams&) = delete;

    // A notice of the parameter handle: "SampleRate", the ChannelMixer text, or parameter iUserId.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // Parameter iParam (an eTQKPSlotParam, or 127 + 4 * microphone + k) takes iValue.
    void UpdateParam(float iSampleRate, int32_t iParam, float iValue) noexcept;
    void UpdateSampleRate(float iSampleRate) noexcept;
    void CalcEnvRates(float iSampleRate) noexcept;
    // Reads the ChannelMixer text of object iId. Built: routes at once and leaves the new
    // used channels for the next idle tick; an invalid text is reported once and changes
    // nothing. While building: switches the stacks at once; an invalid text raises.
    void UpdateChannelMixer(int32_t iId);

    // message thread: switches kind iKind to its selected kit piece (without iChannelSet:
    // only when a switch is pending), counting the stacks with iChannelSet (9 flags).
    void UpdateStacksPointer(int32_t iKind, const PemThreads::AtomicInt* iChannelSet);
    // message thread, the engine's idle work: takes a pending channel-used set (switching all
    // kinds with it, then publishing it) or else switches the kinds whose selection changed.
    void UpdateStacksFromIdle();
    // message thread: the stacks of the selected kit pieces, and whether stack iIndex (kinds,
    // then stroke types, counting existing stacks) has all heads (or all data) resident.
    int32_t LoadingProgress_CountStacks();
    bool LoadingProgress_IsStackLoaded(int32_t iIndex, bool iHeadsOnly);

    // The parameter's value as given (after the range rules: defaults for non-finite values,
    // normalised parameters within 0 .. 1, the values the voices read as given unbounded).
    float value(eTQKPSlotParam iParam) const { return fValues[static_cast<size_t>(iParam)]; }
    bool isChannelUsed(int32_t iChannel) const { return fChannelUsed[static_cast<size_t>(iChannel)].get() != 0; }
    const PemThreads::AtomicInt* channelUsed() const { return fChannelUsed.data(); }
    int32_t microphoneCount() const { return fMicrophoneCount; }
    const cAEKPSlot& slot() const { return *fSlot; }

    //==== the values the engine and the voices read ====
    std::array<std::atomic<int32_t>, kAEKitPieceKinds> fSelectedKitPiece{};
    std::array<std::atomic<int32_t>, kAEKitPieceKinds> fInUseKitPiece{};
    std::array<float, kAEKitPieceKinds> fKitPieceGain{1.0f, 1.0f, 1.0f, 1.0f};  // main stays 1
    bool fSolo = false;
    bool fMute = false;
    float fLevel = 1.0f;
    float fMicBalance = 0.5f;  // 0 .. 1

    bool fEnvFiltersEnable = false, fResponseEnable = false, fPitchEnable = false, fPitchEnvEnable = false;
    bool fAmpEnvEnable = false, fFilterEnable = false, fFilterEnvEnable = false, fFilterHiLoEnable = false;
    bool fEQEnable = false, fNoteOffMode = false, fUseAlts = false;
    float fEQEnvEnable = 0.0f;

    float fPitchCourse = 0.0f;        // octaves
    float fPitchSemitones = 0.0f;     // semitones, limited to +-48
    float fPitchOHRoomOffset = 0.0f;  // octaves
    float fPitchRatioDirect = 1.0f;
    float fPitchRatioOHRoom = 1.0f;

    cAEEnvelopeTable fPitchEnv, fEQEnv, fAmpEnv, fFilterEnv;
    int32_t fAmpReleaseStage = -1;  // -1: to be recomputed by the voices

    float fHiFreq = 20000.0f, fLoFreq = 20.0f;  // Hz
    float fHiLoLowPassCoef = 1.0f, fHiLoHighPassCoef = 0.0f;
    float f40HzCoef = 0.0f;
    std::array<float, kAEEQBands> fEQBandFreq{};  // Hz; 0 = band off

    float fMuteTime = 0.06f, fHalfMuteTime = 0.24f;  // seconds, 0.000001 .. 10
    float fMuteStep = 0.0f, fHalfMuteStep = 0.0f;     // per-sample fade steps
    int32_t fRateShift = 0;                           // semitones -12 .. 12
    float fRateShiftRatio = 1.0f;
    int32_t fNoteTranspose = 0;                      // semitones, -256 .. 256
    int32_t fNoteRangeLow = 0, fNoteRangeHigh = 127;  // -1024 .. 1024
    int32_t fDisableReleaseFromKey = 128;
    int32_t fFilterType = 0;                          // Filter_Type truncated
    int32_t fTrigStyle = 0;
    float fSampleRate = 44100.0f;

    std::array<cAEMicrophoneMix, kAEMaxMicrophones> fMicrophones{};

    // Source channel k of the slot (0 mono mix, 1 + 2p, 2 + 2p microphone p) plays through
    // mixer position fChannelMixer[k]'s routing; -1 unused.
    std::array<int32_t, kAESlotChannels> fChannelMixer{};
    std::array<cAEChannelDestinations, kAESlotChannels> fDestinations{};
    std::array<PemThreads::AtomicInt, kAEMicChannels> fChannelUsed;
    std::atomic<bool> fAnyChannelUsed{false};

    cAELoadingProgress fProgress;

private:
    void release();
    void bindParameter(int32_t iUserId, const std::string& iName, const std::string& iSetName, float iDefault);
    void setSelection(int32_t iKind, int32_t iId) noexcept;
    void updateMicrophone(int32_t iMicrophone, int32_t iWhich, float iValue) noexcept;
    void updatePitchRatios() noexcept;
    void updateHiLoCoefficients(float iSampleRate) noexcept;
    void updateFadeSteps(float iSampleRate) noexcept;
    float currentSampleRate() const noexcept;
    pMultiSample stackOf(int32_t iKitPiece, int32_t iStrokeTypeId) const;

    Model::pStore fStore;
    Model::ObserverHandle fHandle;
    std::string fPrefix;
    bool fAddToStateSet = false;
    bool fAddToParamSet = false;
    pAESampleStore fSampleStore;
    std::shared_ptr<const cAEKPSlot> fSlot;
    iOwnerCallbacks& fOwner;
    int32_t fParamCount = 0;
    int32_t fSampleRateId = -1;
    int32_t fMicrophoneCount = 0;
    bool fBuilt = false;  // false while building: notices come from the building thread
    std::array<float, kSlotParamCount> fValues{};
    std::vector<std::pair<int32_t, int32_t>> fListeners;  // (object id, user id)
    // A channel-used set waiting for the idle work: bits 0 .. 8, kPendingChannels when set.
    std::atomic<uint32_t> fPendingChannelUsed{0};
};

using pAEKPSlotParams = std::shared_ptr<cAEKPSlotParams>;

} // namespace Block

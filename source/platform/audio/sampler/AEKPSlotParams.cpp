/*
 * Turns the store objects of one kit-piece slot into the gains, coefficients, envelope tables and
 * routing that the voices read. Each value comes in through objectChanged, at building as well as
 * later, passes a range rule and then its law. Kit-piece selections are merely noted in atomics;
 * sample usage counts and loading follow in UpdateStacksPointer, called from the idle tick. A
 * mixer text is counted at once while the slot is being built and handed to the idle tick
 * afterwards, with fBuilt telling the two phases apart. release undoes both the listeners and the
 * usage counts.
 */
#include "AEKPSlotParams.h"

#include "AEEngineValues.h"
#include "BlockLimits.h"
#include "BlockSystem.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "TQExceptions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Block {

namespace {

constexpr const char* kInvalidChannelMixer = "Invalid Channel-Mixer";
constexpr const char* kMixerScope = "void Block::cAEKPSlotParams::UpdateChannelMixer(int)";
constexpr int32_t kMaxChannelMixerBytes = 255;
// Marks a channel mask as waiting. The flags use bits 0 to 8, so a mask with no channel in use
// still differs from "nothing pending".
constexpr uint32_t kPendingChannels = 1u << 31;
// Above zero because the fade steps divide by the time.
constexpr float kMinMuteTime = 0.000001f;
constexpr float kMaxMuteTime = 10.0f;
constexpr float kMaxSemitones = 48.0f;
constexpr int32_t kMaxRateShift = 12;
// Transposes and note-range bounds beyond these mean what these mean: a stroke (0 .. 127)
// transposed by 256 or more lies off the keyboard even after the rate shift, and every
// transposed note lies within -256 .. 383. Held here, the triggering's note arithmetic
// cannot overflow.
constexpr int32_t kMaxNoteTranspose = 256;
constexpr int32_t kMaxNoteRangeBound = 1024;
constexpr double kPi = 3.14159265358979323846;
// Just below half the sample rate, the highest frequency a sampled signal can hold.
constexpr double kMaxCoefficientFrequency = 0.49999;  // of the sample rate
constexpr int32_t kHeadFrames = 32768;

//==== the laws ====

float dB18(float iV) { return iV < 0.005f ? 0.0f : std::pow(10.0f, (18.0f * iV - 7.0f - 1.0f / iV) / 20.0f); }
// At 1 this is 40 - 29 - 1 = 10 dB, a gain of about 3.16; at 0.5 it is -11 dB. The 1/v term pulls
// small values towards silence, and the cut to 0 comes at about -129 dB, before the division can
// blow up. dB18 works the same way and also tops out at 10 dB.
float dB40(float iV) { return iV < 0.01f ? 0.0f : std::pow(10.0f, (40.0f * iV - 29.0f - 1.0f / iV) / 20.0f); }
// Tops out at 25 - 24 - 1 = 0 dB, so an envelope level through this law does not exceed a gain of
// 1.
float dB25(float iV) { return iV < 0.02f ? 0.0f : std::pow(10.0f, (25.0f * iV - 24.0f - 1.0f / iV) / 20.0f); }
// Three decades: 0 gives 20 Hz, 0.5 about 632 Hz, 1 gives 20 kHz.
float freq(float iV) { return 20.0f * std::pow(1000.0f, iV); }
bool on(float iV) { return iV >= 0.5f; }
float bipolar(float iV) { return 2.0f * iV - 1.0f; }
// Keeps a curve off the exact ends 0 and 1.
float curve(float iV) { return std::clamp(iV, 0.00001f, 0.99999f); }
// Truncation that saturates instead of overflowing.
int32_t toInt(float iV) {
    // Compared with 2^31 because the largest int32_t has no exact float; the cast below then gets
    // values that fit. It truncates towards zero: -0.7 becomes 0.
    if (iV >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (iV < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(iV);
}
// The envelope time law: 0 .. 1 onto 0 .. 1, steep at the top.
double envTime(float iV) {
    const double v2 = static_cast<double>(iV) * iV;
    // At 1 this is 0.35 / 0.35 = 1; at 0.5 it is 0.0875 / 0.575, about 0.15. For inputs of 0 .. 1
    // the divisor stays at 0.35 or more.
    return 0.35 * v2 / (0.65 - 0.3 * v2);
}
float rateOf(double iSeconds, double iTicksPerSecond) {
    const double ticks = iSeconds * iTicksPerSecond;
    // The rate is the share of a stage covered per tick. Below a hundredth of a tick it is held at
    // 100, the value the formula reaches at that point, so a time of zero causes no division by
    // zero.
    return ticks < 0.01 ? 100.0f : static_cast<float>(1.0 / ticks);
}
float onePole(double iFrequency, double iSampleRate) {
    // The coefficient is 1 - e^(-2 pi f / rate): 40 Hz at 44100 Hz gives about 0.0057.
    return static_cast<float>(1.0 - std::exp(-2.0 * kPi * std::min(iFrequency / iSampleRate, kMaxCoefficientFrequency)));
}
// A rate the laws can divide by: 44100 for 0, a negative or a non-finite rate, others within
// the graph's limits.
float usableRate(float iSampleRate) {
    if (!std::isfinite(iSampleRate) || iSampleRate <= 0.0f) return kDefaultSampleRate;
    return std::clamp(iSampleRate, kMinSampleRate, kMaxSampleRate);
}

//==== the range rules applied to every value before its law ====

enum class eRange { kNormalised, kAsGiven, kInteger, kSemitones, kSeconds, kText };

bool isEQGainOrQ(int32_t iParam) {
    // The bands lie in groups of three: offset 0 is the frequency, offsets 1 and 2 are the gain
    // and Q. Offset 6 is thus the third band's frequency.
    return iParam >= kSlotEQBand1Freq && iParam < kSlotEQBand1Freq + 3 * kAEEQBands && (iParam - kSlotEQBand1Freq) % 3 != 0;
}

// A parameter not listed here is clamped to 0 .. 1, so a new one with a wider range needs its own
// case.
eRange rangeOf(int32_t iParam) {
    switch (iParam) {
    case kSlotKPSelection:
    case kSlotReleaseKPSelection:
    case kSlotPedalDownKPSelection:
    case kSlotNoisesKPSelection:
    case kSlotNoteTranspose:
    case kSlotDisableReleaseFromKey:
    case kSlotNoteRangeLow:
    case kSlotNoteRangeHigh:
    case kSlotTrigStyle:
        return eRange::kInteger;
    case kSlotPitchSemitones:
        return eRange::kSemitones;
    case kSlotMuteTime:
    case kSlotHalfMuteTime:
        return eRange::kSeconds;
    case kSlotChannelMixer:
        return eRange::kText;
    // Read as given by the voices and the triggering, which bound them where they would make a
    // filter or a gain unstable.
    case kSlotMicBalance:
    case kSlotPitchEnvVelSens:
    case kSlotAmpEnvVel2Attack:
    case kSlotKey2Volume:
    case kSlotFilterType:
    case kSlotFilterCutoff:
    case kSlotFilterXMod2Cutoff:
    case kSlotFilterKey2Cutoff:
    case kSlotFilterVel2Cutoff:
    case kSlotFilterResonance:
    case kSlotFilterDrive:
    case kSlotFilterEnvAmount:
    case kSlotFilterEnvVel2Amount:
    case kSlotFilterEnvVel2Attack:
    case kSlotLongerCrossFadeForStrongLowKeys:
    case kSlotAmpByVelMin:
    case kSlotAmpByVelMax:
    case kSlotAmpByVelCurve:
    case kSlotLayerByVelMin:
    case kSlotLayerByVelMax:
    case kSlotLayerByVelCurve:
    case kSlotSoftPedalAmount:
        return eRange::kAsGiven;
    default:
        return isEQGainOrQ(iParam) ? eRange::kAsGiven : eRange::kNormalised;
    }
}

float usableValue(eRange iRange, float iValue, float iDefault) {
    // NaN and infinity are replaced by the default for every kind of range, so the laws and the
    // integer conversions work on finite numbers.
    if (!std::isfinite(iValue)) return iDefault;
    switch (iRange) {
    case eRange::kNormalised:
        return std::clamp(iValue, 0.0f, 1.0f);
    case eRange::kSemitones:
        return std::clamp(iValue, -kMaxSemitones, kMaxSemitones);
    case eRange::kSeconds:
        return std::clamp(iValue, kMinMuteTime, kMaxMuteTime);
    default:
        return iValue;
    }
}

// The kind whose selection parameter iParam is, or -1.
int32_t selectionKind(int32_t iParam) {
    switch (iParam) {
    case kSlotKPSelection: return kAEMainSound;
    case kSlotReleaseKPSelection: return kAEReleaseSound;
    case kSlotPedalDownKPSelection: return kAEPedalDownSound;
    case kSlotNoisesKPSelection: return kAENoises;
    default: return -1;
    }
}

//==== the channel mixer text ====

// atoi of [iBegin, iEnd): leading white space, a sign, digits; saturates far beyond any valid entry.
int32_t leadingInt(const char* iBegin, const char* iEnd) {
    const char* p = iBegin;
    while (p < iEnd && (*p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')) ++p;
    bool negative = false;
    // Steps over a sign of either kind but remembers just the minus.
    if (p < iEnd && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int64_t value = 0;
    // Capped at each digit, so that the next multiplication by ten cannot overflow however long
    // the number is. No digits at all give 0, so two blanks in a row produce an entry for source
    // 0.
    for (; p < iEnd && *p >= '0' && *p <= '9'; ++p) value = std::min<int64_t>(value * 10 + (*p - '0'), 1000000000);
    return static_cast<int32_t>(negative ? -value : value);
}

// The mixer of a text: empty is the identity; otherwise up to 17 numbers, each ended by a
// blank, the rest -1. False when an entry lies outside -1 .. 16.
bool parseChannelMixer(const char* iText, int32_t iLength, std::array<int32_t, kAESlotChannels>& oMixer) {
    const char* end = std::find(iText, iText + iLength, '\0');
    if (end == iText) {
        for (int32_t k = 0; k < kAESlotChannels; ++k) oMixer[static_cast<size_t>(k)] = k;
        return true;
    }
    oMixer.fill(-1);
    size_t count = 0;
    const char* start = iText;
    for (const char* p = iText; p < end && count < oMixer.size(); ++p) {
        // A number counts when its blank is met: "0 2 1 " gives 0, 2, 1 and then -1s, while in "0
        // 2 1" the last number is not taken. Text after the 17th entry is ignored.
        if (*p != ' ') continue;
        oMixer[count++] = leadingInt(start, p);
        start = p + 1;
    }
    return std::all_of(oMixer.begin(), oMixer.end(), [](int32_t iSource) { return iSource >= -1 && iSource < kAESlotChannels; });
}

// The used-channel flag of a source channel: 0 the mono mix, 1 .. 8 the microphones.
int32_t usedFlagOf(int32_t iSource) { return iSource == 0 ? 0 : (iSource - 1) / 2 + 1; }

} // namespace

//==== building and releasing ====

cAEKPSlotParams::cAEKPSlotParams(std::shared_ptr<const cAEKPSlot> iSlot, const cCreateArguments& iArgs,
                                 iOwnerCallbacks& iOwner, const std::vector<std::string>& iMicrophoneNames)
    : fStore(iArgs.fModel),
      fHandle(iArgs.fBlockParamHandle),
      fPrefix(iArgs.fModelPrefix),
      fAddToStateSet(iArgs.fAddToStateSet),
      fAddToParamSet(iArgs.fAddToParamSet),
      fSampleStore(iArgs.fSampleStore),
      fSlot(std::move(iSlot)),
      fOwner(iOwner),
      fMicrophoneCount(static_cast<int32_t>(std::min<size_t>(iMicrophoneNames.size(), kAEMaxMicrophones))) {
    // All defaults are in place before anything is bound, because CalcEnvRates reads many
    // parameters at once and already runs with the first sample rate.
    for (size_t i = 0; i < fValues.size(); ++i) fValues[i] = MQSamplerParamDefaults[i];
    for (auto& destinations : fDestinations) destinations = cAEChannelDestinations();
    // The destructor does not run for an object whose constructor throws, hence the explicit
    // release on the way out.
    try {
        fSampleRateId = fStore->nameToId("SampleRate");
        if (fSampleRateId < 0) {
            Tavik::trace("cAEKPSlotParams: no \"SampleRate\" object, using %g Hz", kDefaultSampleRate);
            UpdateSampleRate(kDefaultSampleRate);
        } else {
            if (fHandle) {
                fStore->addListener(fHandle, fSampleRateId, 0, this, false);
                fListeners.emplace_back(fSampleRateId, 0);
            }
            // Reads the rate through the same path as a later notice, and before the parameters,
            // whose laws need it.
            objectChanged(fSampleRateId, -1);
        }
        const std::string base = fPrefix + fSlot->fName;
        for (int32_t i = 0; i < kSlotParamCount; ++i)
            bindParameter(i, base + "_" + MQSamplerParamNames[i], base, MQSamplerParamDefaults[i]);
        // Microphone parameters take the user ids after kSlotParamCount, microphone by microphone;
        // UpdateParam recovers both indexes by division and remainder.
        for (int32_t m = 0; m < fMicrophoneCount; ++m) {
            const std::string microphone = base + "_" + iMicrophoneNames[static_cast<size_t>(m)];
            for (int32_t k = 0; k < kAEParamsPerMicrophone; ++k)
                bindParameter(fParamCount, microphone + MQSamplerNamesPerChannel[k], microphone,
                              MQSamplerDefaultsPerChannel[k]);
        }
    } catch (...) {
        release();  // a slot that is not made gives back what it took
        throw;
    }
    // From here on a bad mixer text is reported instead of thrown, and a mixer change waits for
    // the idle tick.
    fBuilt = true;
}

cAEKPSlotParams::~cAEKPSlotParams() { release(); }

// Runs from the destructor and from a failed constructor. Listeners go first so that no further
// notice sets a selection; then each kind is set to 0, which makes UpdateStacksPointer give back
// the counts of the piece in use. That call also notifies the owner, which must still exist. A
// second run finds nothing left to do.
void cAEKPSlotParams::release() {
    for (const auto& [id, userId] : fListeners) fStore->removeListener(fHandle, id, userId, this);
    fListeners.clear();
    for (int32_t kind = 0; kind < kAEKitPieceKinds; ++kind) {
        const int32_t selected = fSelectedKitPiece[static_cast<size_t>(kind)].load();
        const int32_t inUse = fInUseKitPiece[static_cast<size_t>(kind)].load();
        if (selected == 0 && inUse == 0) continue;
        if (gLogUtilsTraceVerbose) Tavik::trace("UpdateKitPieceId from %d to %d", selected, 0);
        fSelectedKitPiece[static_cast<size_t>(kind)].store(0);
        UpdateStacksPointer(kind, nullptr);
    }
}

void cAEKPSlotParams::bindParameter(int32_t iUserId, const std::string& iName, const std::string& iSetName,
                                    float iDefault) {
    const bool text = iUserId == kSlotChannelMixer;
    const int32_t id = text ? Model::getOrCreateString(fStore, iName.c_str(), "", 0)
                            : AEBindFloat(fStore, iName, iDefault);
    // Raised before the first notice, since objectChanged drops user ids that are not below
    // fParamCount.
    fParamCount = iUserId + 1;
    if (id >= 0 && fHandle) {
        fStore->addListener(fHandle, id, iUserId, this, false);
        fListeners.emplace_back(id, iUserId);
    }
    if (id >= 0) {
        // The stored value may differ from iDefault when the object already existed, so the first
        // value is read back like any later change.
        objectChanged(id, iUserId);
    } else if (!text) {
        UpdateParam(currentSampleRate(), iUserId, iDefault);  // a full store: the default
    }
    Model::initMetaParams(fStore, fAddToParamSet, iSetName, iName, fAddToStateSet, text ? Model::kNoDefault : iDefault);
    if (text) Model::getOrCreateString(fStore, (iName + ".Default").c_str(), "", 0);
}

//==== parameter notices ====

void cAEKPSlotParams::objectChanged(int32_t iId, int32_t iUserId) {
    // The sample rate must be tested by object id, and first: its listener carries user id 0,
    // which is also the id of the first parameter.
    if (iId == fSampleRateId && fSampleRateId >= 0) {
        UpdateSampleRate(fStore->getFloat(iId));
    } else if (iUserId == kSlotChannelMixer) {
        UpdateChannelMixer(iId);
    } else if (iUserId >= 0 && iUserId < fParamCount) {
        UpdateParam(currentSampleRate(), iUserId, fStore->getFloat(iId));
    }
}

float cAEKPSlotParams::currentSampleRate() const noexcept {
    // The raw store value; the laws pass it through usableRate before dividing by it.
    return fSampleRateId >= 0 ? fStore->getFloat(fSampleRateId) : kDefaultSampleRate;
}

// Takes microphone ids first, then slot parameters: range rule, copy into fValues, then the law
// into its own field. The sample rate matters just for the cases that compute rates, fade steps or
// coefficients.
void cAEKPSlotParams::UpdateParam(float iSampleRate, int32_t iParam, float iValue) noexcept {
    if (iParam >= kSlotParamCount) {
        const int32_t microphone = (iParam - kSlotParamCount) / kAEParamsPerMicrophone;
        const int32_t which = (iParam - kSlotParamCount) % kAEParamsPerMicrophone;
        if (microphone < fMicrophoneCount) {
            updateMicrophone(microphone, which,
                             usableValue(eRange::kNormalised, iValue, MQSamplerDefaultsPerChannel[which]));
        }
        return;
    }
    if (iParam < 0 || iParam == kSlotChannelMixer) return;
    const float v = usableValue(rangeOf(iParam), iValue, MQSamplerParamDefaults[iParam]);
    // Stored before the switch, because CalcEnvRates reads the times back from here.
    fValues[static_cast<size_t>(iParam)] = v;

    if (const int32_t kind = selectionKind(iParam); kind >= 0) {
        // Loading does not start here; the idle tick compares the selection with the piece in use.
        setSelection(kind, toInt(v));
        return;
    }
    if (iParam >= kSlotEQBand1Freq && iParam < kSlotEQBand1Freq + 3 * kAEEQBands) {
        // 0 stays 0 instead of becoming 20 Hz, so a band without a frequency can be told from one
        // at the lowest frequency.
        if ((iParam - kSlotEQBand1Freq) % 3 == 0)
            fEQBandFreq[static_cast<size_t>((iParam - kSlotEQBand1Freq) / 3)] = v > 0.0f ? freq(v) : 0.0f;
        return;  // gains and Qs are read as given
    }
    switch (iParam) {
    case kSlotReleaseKPGain: fKitPieceGain[kAEReleaseSound] = dB18(v); break;
    case kSlotPedalDownKPGain: fKitPieceGain[kAEPedalDownSound] = dB18(v); break;
    case kSlotNoisesKPGain: fKitPieceGain[kAENoises] = dB18(v); break;
    case kSlotSolo:
        fSolo = on(v);
        // Called after fSolo holds the new state, so the owner can read it.
        fOwner.soloChanged();
        break;
    case kSlotMute: fMute = on(v); break;
    case kSlotLevel: fLevel = dB40(v); break;
    case kSlotMicBalance: fMicBalance = std::clamp(v, 0.0f, 1.0f); break;  // beyond its ends a balance is a gain
    case kSlotEnvFiltersEnable:
        // This switch gates both the pitch controls and the high/low filters, so both results are
        // computed again.
        fEnvFiltersEnable = on(v);
        updatePitchRatios();
        updateHiLoCoefficients(iSampleRate);
        break;
    case kSlotResponseEnable: fResponseEnable = on(v); break;
    case kSlotPitchEnable:
        fPitchEnable = on(v);
        updatePitchRatios();
        break;
    case kSlotPitchSemitones:
        fPitchSemitones = v;
        updatePitchRatios();
        break;
    case kSlotPitchCourse:
        fPitchCourse = bipolar(v);
        updatePitchRatios();
        break;
    case kSlotPitchOHRoomOffset:
        fPitchOHRoomOffset = bipolar(v);
        updatePitchRatios();
        break;
    case kSlotPitchEnvEnable: fPitchEnvEnable = on(v); break;
    // Both ends of the hold stage get the same level, which keeps it flat. 0 .. 1 maps onto -2 ..
    // 2, with 0.5 as no offset.
    case kSlotPitchEnvOffsetLevel: fPitchEnv.fLevels[0] = fPitchEnv.fLevels[1] = 4.0f * v - 2.0f; break;
    case kSlotPitchEnvHold:
    case kSlotPitchEnvRelease:
    case kSlotAmpEnvAttack:
    case kSlotAmpEnvDecay:
    case kSlotAmpEnvSustainHold:
    case kSlotAmpEnvRelease:
    case kSlotFilterEnvAttack:
    case kSlotFilterEnvDecay:
    case kSlotFilterEnvSustainHold:
    case kSlotFilterEnvRelease:
    // One changed time recomputes the rates of all envelopes from fValues.
    case kSlotEQEnvReleaseTime: CalcEnvRates(iSampleRate); break;
    case kSlotPitchEnvCurve: fPitchEnv.fCurves[1] = curve(v); break;
    case kSlotAmpEnvEnable: fAmpEnvEnable = on(v); break;
    case kSlotAmpEnvAttackCurve: fAmpEnv.fCurves[0] = curve(v); break;
    case kSlotAmpEnvDecayCurve: fAmpEnv.fCurves[1] = curve(v); break;
    case kSlotAmpEnvSustainCurve: fAmpEnv.fCurves[2] = curve(v); break;
    case kSlotAmpEnvReleaseCurve: fAmpEnv.fCurves[3] = curve(v); break;
    case kSlotAmpEnvAttackLevel:
        fAmpEnv.fLevels[1] = dB25(v);
        fAmpReleaseStage = -1;
        break;
    case kSlotAmpEnvDecayLevel:
        fAmpEnv.fLevels[2] = dB25(v);
        fAmpReleaseStage = -1;
        break;
    case kSlotAmpEnvSustainLevel:
        fAmpEnv.fLevels[3] = dB25(v);
        fAmpReleaseStage = -1;
        break;
    case kSlotAmpEnvReleaseLevel:
        // Used linearly, unlike the attack, decay and sustain levels, which go through dB25.
        fAmpEnv.fLevels[4] = v;
        fAmpReleaseStage = -1;
        break;
    case kSlotFilterEnable: fFilterEnable = on(v); break;
    case kSlotFilterEnvEnable: fFilterEnvEnable = on(v); break;
    case kSlotFilterEnvStartLevel: fFilterEnv.fLevels[0] = v; break;
    case kSlotFilterEnvAttackLevel: fFilterEnv.fLevels[1] = v; break;
    case kSlotFilterEnvDecayLevel: fFilterEnv.fLevels[2] = v; break;
    case kSlotFilterEnvSustainLevel: fFilterEnv.fLevels[3] = v; break;
    case kSlotFilterEnvReleaseLevel: fFilterEnv.fLevels[4] = v; break;
    case kSlotFilterEnvAttackCurve: fFilterEnv.fCurves[0] = curve(v); break;
    case kSlotFilterEnvDecayCurve: fFilterEnv.fCurves[1] = curve(v); break;
    case kSlotFilterEnvSustainCurve: fFilterEnv.fCurves[2] = curve(v); break;
    case kSlotFilterEnvReleaseCurve: fFilterEnv.fCurves[3] = curve(v); break;
    case kSlotFilterHiLoEnable:
        fFilterHiLoEnable = on(v);
        updateHiLoCoefficients(iSampleRate);
        break;
    case kSlotFilterHiLoLoFreq:
        fLoFreq = freq(v);
        updateHiLoCoefficients(iSampleRate);
        break;
    case kSlotFilterHiLoHiFreq:
        fHiFreq = freq(v);
        updateHiLoCoefficients(iSampleRate);
        break;
    case kSlotNoteOffMode:
        fNoteOffMode = on(v);
        // A sustain point at stage 3, released by the note-off; off, the loop lies beyond the stages.
        fAmpEnv.fLoopStart = fAmpEnv.fLoopEnd = fFilterEnv.fLoopStart = fFilterEnv.fLoopEnd = fNoteOffMode ? 3 : 4;
        break;
    case kSlotMuteTime:
        fMuteTime = v;
        updateFadeSteps(iSampleRate);
        break;
    case kSlotHalfMuteTime:
        fHalfMuteTime = v;
        updateFadeSteps(iSampleRate);
        break;
    case kSlotRateShift:
        // 0.5 gives 0, 0.6 gives 2.5 and so 2, and the ends give 12 and -12. Truncation makes the
        // zone for 0 twice as wide as the others. A shift of 2 semitones has a ratio of 2^(2/12),
        // about 1.122.
        fRateShift = std::clamp(toInt(25.0f * v - 12.5f), -kMaxRateShift, kMaxRateShift);
        fRateShiftRatio = std::exp2(static_cast<float>(fRateShift) / 12.0f);
        break;
    case kSlotNoteTranspose: fNoteTranspose = std::clamp(toInt(v), -kMaxNoteTranspose, kMaxNoteTranspose); break;
    case kSlotDisableReleaseFromKey: fDisableReleaseFromKey = toInt(v); break;
    case kSlotNoteRangeLow: fNoteRangeLow = std::clamp(toInt(v), -kMaxNoteRangeBound, kMaxNoteRangeBound); break;
    case kSlotNoteRangeHigh: fNoteRangeHigh = std::clamp(toInt(v), -kMaxNoteRangeBound, kMaxNoteRangeBound); break;
    case kSlotFilterType: fFilterType = toInt(v); break;
    case kSlotTrigStyle: fTrigStyle = toInt(v); break;
    // Strictly above one half, so exactly 0.5 is off here, whereas the switches using on() treat
    // it as on.
    case kSlotUseAlts: fUseAlts = v > 0.5f; break;
    case kSlotEQEnable: fEQEnable = on(v); break;
    case kSlotEQEnvEnable: fEQEnvEnable = on(v) ? 1.0f : 0.0f; break;
    // Maps 0 .. 1 onto -1 .. 0.5: the middle gives -0.25, and zero lies at two thirds.
    case kSlotEQEnvInitialLevel: fEQEnv.fLevels[0] = 1.5f * v - 1.0f; break;
    case kSlotEQEnvReleaseLevel: fEQEnv.fLevels[1] = 1.5f * v - 1.0f; break;
    case kSlotEQEnvCurve: fEQEnv.fCurves[0] = curve(v); break;
    default: break;  // read as given
    }
}

void cAEKPSlotParams::setSelection(int32_t iKind, int32_t iId) noexcept {
    std::atomic<int32_t>& selected = fSelectedKitPiece[static_cast<size_t>(iKind)];
    int32_t current = selected.load();
    if (iId == current) return;
    if (Tavik::verboseOn(fBuilt)) Tavik::trace("UpdateKitPieceId from %d to %d", current, iId);
    // Stores the new id if the selection is still the one read above; a value written in between
    // stays.
    selected.compare_exchange_strong(current, iId);
}

void cAEKPSlotParams::updateMicrophone(int32_t iMicrophone, int32_t iWhich, float iValue) noexcept {
    cAEMicrophoneMix& mix = fMicrophones[static_cast<size_t>(iMicrophone)];
    switch (iWhich) {
    case 0: mix.fLevelValue = iValue; break;
    case 1: mix.fPan = bipolar(iValue); break;
    case 2: mix.fWidth = bipolar(iValue); break;
    default: mix.fInvertSign = iValue > 0.5f ? -1.0f : 1.0f; break;
    }
    // The sign goes into the gain, so an inverted microphone flips all four matrix entries. The
    // gain and matrix are rebuilt whichever of the four values changed.
    mix.fLevelGain = mix.fInvertSign * dB18(mix.fLevelValue);
    const float g = mix.fLevelGain;
    const float a = mix.fPan;
    // The width is cut to the room the pan leaves, so that both positions stay within -1 .. 1: pan
    // 0.5 and width 0.8 give s = 0.5, hence l = 0 and r = 1. Keeping the sign lets a negative
    // width swap the sides.
    const float s = std::copysign(std::min(std::fabs(mix.fWidth), 1.0f - std::fabs(a)), mix.fWidth);
    const float l = a - s;  // where the microphone's left signal sits
    const float r = a + s;  // and its right signal
    // Entries 0 and 1 feed left and right input to the left output, 2 and 3 to the right output.
    // The law is 1 at the near side, 0.75 in the centre and 0 at the far side. Pan 0 with width 1
    // gives l = -1 and r = 1, a straight pass scaled by g; width 0 gives 0.75 g everywhere.
    mix.fMatrix[0] = g * (1.0f - l) * (l + 3.0f) / 4.0f;
    mix.fMatrix[1] = g * (1.0f - r) * (r + 3.0f) / 4.0f;
    mix.fMatrix[2] = g * (3.0f - l) * (l + 1.0f) / 4.0f;
    mix.fMatrix[3] = g * (3.0f - r) * (r + 1.0f) / 4.0f;
}

void cAEKPSlotParams::updatePitchRatios() noexcept {
    // In octaves, the unit exp2 takes: 7 semitones give a ratio of about 1.498. The semitones
    // apply even with the pitch section off; the course and the overhead/room offset do not.
    const float semitones = fPitchSemitones / 12.0f;
    if (fEnvFiltersEnable && fPitchEnable) {
        fPitchRatioDirect = std::exp2(fPitchCourse + semitones);
        fPitchRatioOHRoom = std::exp2(fPitchCourse + fPitchOHRoomOffset + semitones);
    } else {
        fPitchRatioDirect = fPitchRatioOHRoom = std::exp2(semitones);
    }
}

void cAEKPSlotParams::updateHiLoCoefficients(float iSampleRate) noexcept {
    if (fEnvFiltersEnable && fFilterHiLoEnable) {
        const double rate = usableRate(iSampleRate);
        // The higher of the two frequencies is used, so crossed settings cannot put the low-pass
        // cutoff below the high-pass one.
        fHiLoLowPassCoef = onePole(std::max(fHiFreq, fLoFreq), rate);
        fHiLoHighPassCoef = onePole(fLoFreq, rate);
    } else {
        // These are the limits of onePole for an infinite and a zero frequency, the neutral
        // settings of the two filters.
        fHiLoLowPassCoef = 1.0f;
        fHiLoHighPassCoef = 0.0f;
    }
}

void cAEKPSlotParams::updateFadeSteps(float iSampleRate) noexcept {
    const double rate = usableRate(iSampleRate);
    // The step for a fade of 1 that moves once per two frames: 0.01 s at 44100 Hz is 441 frames,
    // giving 2 / 441, about 0.0045.
    fMuteStep = static_cast<float>(2.0 / (rate * fMuteTime));
    fHalfMuteStep = static_cast<float>(2.0 / (rate * fHalfMuteTime));
}

// Recomputes everything that depends on the rate; a new rate-dependent field has to be added here
// as well as to its own parameter's case.
void cAEKPSlotParams::UpdateSampleRate(float iSampleRate) noexcept {
    fSampleRate = usableRate(iSampleRate);
    updateFadeSteps(fSampleRate);
    f40HzCoef = onePole(40.0, fSampleRate);
    CalcEnvRates(fSampleRate);
    updateHiLoCoefficients(fSampleRate);
}

void cAEKPSlotParams::CalcEnvRates(float iSampleRate) noexcept {
    const double rate = usableRate(iSampleRate);
    // Held within 1 .. 64 because the filter envelope's tick rate divides by it.
    const int32_t filterStep = std::clamp(fOwner.getFilterEnvUpdateRate(), 1, 64);
    auto time = [&](eTQKPSlotParam iParam) { return envTime(value(iParam)); };
    // Pitch and EQ envelopes tick once per 8 frames. A full hold of 0.5 s at 44100 Hz is 2756.25
    // ticks, a rate of about 0.00036.
    fPitchEnv.fRates[0] = rateOf(0.5 * time(kSlotPitchEnvHold), rate / 8.0);
    fPitchEnv.fRates[1] = rateOf(10.0 * time(kSlotPitchEnvRelease), rate / 8.0);
    fEQEnv.fRates[0] = rateOf(5.0 * time(kSlotEQEnvReleaseTime), rate / 8.0);
    auto stageRates = [&](cAEEnvelopeTable& oTable, double iTicksPerSecond, eTQKPSlotParam iAttack,
                          eTQKPSlotParam iDecay, eTQKPSlotParam iSustainHold, eTQKPSlotParam iRelease) {
        oTable.fRates[0] = rateOf(7.0 * time(iAttack), iTicksPerSecond);
        // The attack may shrink to nothing, but decay, sustain hold and release last at least 5
        // ms, which is 110.25 amplitude ticks at 44100 Hz. The longest times are 7 s, and 15 s for
        // the release.
        oTable.fRates[1] = rateOf(0.005 + 6.995 * time(iDecay), iTicksPerSecond);
        oTable.fRates[2] = rateOf(0.005 + 6.995 * time(iSustainHold), iTicksPerSecond);
        oTable.fRates[3] = rateOf(0.005 + 14.995 * time(iRelease), iTicksPerSecond);
    };
    // Amplitude ticks come once per 2 frames, filter ticks once per filterStep frames. The rates
    // hold for the update rate read above, so a new one needs this calculation again.
    stageRates(fAmpEnv, rate / 2.0, kSlotAmpEnvAttack, kSlotAmpEnvDecay, kSlotAmpEnvSustainHold, kSlotAmpEnvRelease);
    stageRates(fFilterEnv, rate / filterStep, kSlotFilterEnvAttack, kSlotFilterEnvDecay, kSlotFilterEnvSustainHold,
               kSlotFilterEnvRelease);
}

//==== the channel mixer ====

void cAEKPSlotParams::UpdateChannelMixer(int32_t iId) {
    char text[kMaxChannelMixerBytes + 1];
    const int32_t length = fStore->getString(iId, text, kMaxChannelMixerBytes);
    std::array<int32_t, kAESlotChannels> mixer{};
    // The whole text is read before any of it is applied: an invalid one changes nothing.
    if (!parseChannelMixer(text, length, mixer)) {
        // While building, the exception abandons the slot. Later a bad text is reported and the
        // previous mixer, destinations and flags remain in force.
        if (!fBuilt) MARZEL_THROW(xTQFormatException(kInvalidChannelMixer));
        Tavik::reportFromAudioThread(kInvalidChannelMixer, true);
        return;
    }
    fChannelMixer = mixer;
    // The mixer names a source for each slot channel; the destinations turn that round into the
    // outputs fed by each source, so they are rebuilt from empty.
    for (auto& destinations : fDestinations) destinations = cAEChannelDestinations();
    uint32_t used = 0;
    for (int32_t k = 0; k < kAESlotChannels; ++k) {
        const int32_t source = mixer[static_cast<size_t>(k)];
        const int32_t output = fSlot->fChannelRouting[static_cast<size_t>(k)];
        if (source < 0 || output < 0) continue;  // unused, or routed nowhere
        cAEChannelDestinations& destinations = fDestinations[static_cast<size_t>(source)];
        if (destinations.fFirst >= 0) {
            // The earlier first moves to the end of the list; 17 positions leave room for it.
            *std::find(destinations.fMore.begin(), destinations.fMore.end(), -1) = destinations.fFirst;
        }
        // The latest position takes fFirst. If three positions read one source and are routed to
        // outputs 4, 5 and 6, fFirst ends as 6 and fMore holds 4, 5.
        destinations.fFirst = output;
        // Sources without an output set no flag, so their samples are not requested. Sources 3 and
        // 4 both set bit 2.
        used |= 1u << usedFlagOf(source);
    }
    if (fBuilt) {
        // Overwrites a mask that has not been taken yet; the latest mixer is the one that counts.
        fPendingChannelUsed.store(used | kPendingChannels);  // counted by the next idle tick
        return;
    }
    std::array<PemThreads::AtomicInt, kAEMicChannels> flags;
    for (int32_t c = 0; c < kAEMicChannels; ++c) flags[static_cast<size_t>(c)].assign((used >> c) & 1u);
    {
        Tavik::cScopeTrace scope(true);
        scope("%s", kMixerScope);
        for (int32_t kind = 0; kind < kAEKitPieceKinds; ++kind) UpdateStacksPointer(kind, flags.data());
    }
    // Replaced after the loop, because UpdateStacksPointer releases the old counts by the old
    // flags in fChannelUsed.
    for (int32_t c = 0; c < kAEMicChannels; ++c) fChannelUsed[static_cast<size_t>(c)].assign((used >> c) & 1u);
    fAnyChannelUsed.store(used != 0);
}

//==== kit pieces ====

pMultiSample cAEKPSlotParams::stackOf(int32_t iKitPiece, int32_t iStrokeTypeId) const {
    // Kit piece 0 is no kit piece.
    return (fSampleStore && iKitPiece != 0) ? fSampleStore->getMultiSample(iKitPiece, iStrokeTypeId) : nullptr;
}

// Moves the usage counts of one kind from the piece in use to the selected one. Without a channel
// set it acts on a changed selection alone; with one it recounts even the same piece, because
// other channels may now be needed. The caller must then copy the set into fChannelUsed.
void cAEKPSlotParams::UpdateStacksPointer(int32_t iKind, const PemThreads::AtomicInt* iChannelSet) {
    std::atomic<int32_t>& inUse = fInUseKitPiece[static_cast<size_t>(iKind)];
    // One read of the selection: a newer one made meanwhile waits for the next tick.
    const int32_t selected = fSelectedKitPiece[static_cast<size_t>(iKind)].load();
    const int32_t use = inUse.load();
    if (iChannelSet == nullptr) {
        if (selected == use) return;
        iChannelSet = fChannelUsed.data();
    }
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("UpdateStacksPointer from %d to %d", use, selected);
    // The new stacks are counted before the old ones are released, so a sample used by both does
    // not drop to zero in between. Sample heads are requested before the rest.
    for (int32_t stroke : fSlot->fStrokeTypeIds) {
        if (const pMultiSample stack = stackOf(selected, stroke)) {
            stack->UpdateSampleUsageCount(1, iChannelSet);
            stack->TouchSamples(kAELoadKitHeads, 0, kHeadFrames, iChannelSet);
            stack->TouchSamples(kAELoadKitRest, kHeadFrames, -1, iChannelSet);  // to the end
        }
    }
    for (int32_t stroke : fSlot->fStrokeTypeIds)
        if (const pMultiSample stack = stackOf(use, stroke)) stack->UpdateSampleUsageCount(-1, fChannelUsed.data());
    // Recorded after the counts have moved, and from the value read at the top, so that the next
    // release matches what was counted here.
    inUse.store(selected);
    fOwner.sampleSetChanged();
}

void cAEKPSlotParams::UpdateStacksFromIdle() {
    // Takes the mask and clears it in one step; a mixer notice arriving afterwards is kept for the
    // next tick.
    const uint32_t pending = fPendingChannelUsed.exchange(0);
    if ((pending & kPendingChannels) == 0) {
        for (int32_t kind = 0; kind < kAEKitPieceKinds; ++kind) UpdateStacksPointer(kind, nullptr);
        return;
    }
    std::array<PemThreads::AtomicInt, kAEMicChannels> flags;
    for (int32_t c = 0; c < kAEMicChannels; ++c) flags[static_cast<size_t>(c)].assign((pending >> c) & 1u);
    {
        Tavik::cScopeTrace scope(true);
        scope("%s", kMixerScope);
        // Also picks up selections changed since the last tick, so no separate pass is needed.
        for (int32_t kind = 0; kind < kAEKitPieceKinds; ++kind) UpdateStacksPointer(kind, flags.data());
    }
    for (int32_t c = 0; c < kAEMicChannels; ++c) fChannelUsed[static_cast<size_t>(c)].assign((pending >> c) & 1u);
    // The marker bit is removed first, or a mixer without channels in use would read as having
    // some.
    fAnyChannelUsed.store((pending & ~kPendingChannels) != 0);
}

//==== loading progress ====

int32_t cAEKPSlotParams::LoadingProgress_CountStacks() {
    int32_t count = 0;
    // Counts the selected pieces, not those in use, and goes by kind and then stroke, the same
    // order in which LoadingProgress_IsStackLoaded numbers them.
    for (const auto& selected : fSelectedKitPiece) {
        const int32_t id = selected.load();
        if (id == 0) continue;
        for (int32_t stroke : fSlot->fStrokeTypeIds)
            if (stackOf(id, stroke)) ++count;
    }
    return count;
}

// Resumes at the stack found last, so asking for rising indexes walks the list once in total. A
// smaller index starts again from the beginning.
bool cAEKPSlotParams::LoadingProgress_IsStackLoaded(int32_t iIndex, bool iHeadsOnly) {
    cAELoadingProgress& progress = fProgress;
    if (progress.fSearchIndex < 0 || iIndex < progress.fSearchIndex) {
        progress.fSearchIndex = 0;
        progress.fSearchKind = 0;
        progress.fSearchStroke = 0;
    }
    // Walk on from the remembered stack (numbered fSearchIndex) to stack iIndex.
    int32_t index = progress.fSearchIndex;
    const int32_t strokes = static_cast<int32_t>(fSlot->fStrokeTypeIds.size());
    for (int32_t kind = progress.fSearchKind; kind < kAEKitPieceKinds; ++kind) {
        const int32_t id = fSelectedKitPiece[static_cast<size_t>(kind)].load();
        if (id == 0) continue;
        // The remembered stroke applies to the remembered kind; the kinds after it start at stroke
        // 0. After finding index 5, a call for 6 begins at stack 5 again and counts one on.
        for (int32_t s = kind == progress.fSearchKind ? progress.fSearchStroke : 0; s < strokes; ++s) {
            const pMultiSample stack = stackOf(id, fSlot->fStrokeTypeIds[static_cast<size_t>(s)]);
            if (!stack) continue;
            if (index == iIndex) {
                progress.fSearchIndex = index;
                progress.fSearchKind = kind;
                progress.fSearchStroke = s;
                int32_t head = 0, full = 0, total = 0;
                stack->CalcLoadingProgress(head, full, total, fChannelUsed.data(), false);
                // A stack with nothing to load has a total of 0 and so counts as loaded.
                return iHeadsOnly ? head >= total : full >= total;
            }
            ++index;
        }
    }
    // The index lies past the last stack: the answer is "not loaded" and the remembered position
    // is not moved forward.
    return false;
}

} // namespace Block

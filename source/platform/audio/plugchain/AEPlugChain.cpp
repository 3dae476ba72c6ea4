// Plug chain: table parser, parameter links with their scale laws, enable votes, feedback
// read-out and chain processing with right-channel twins of mono-only plugs.
#include "AEPlugChain.h"

#include "LogUtils.h"
#include "MQShared.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* kBadParameters = "scAEPlugChain::CreateFromString() Bad parameters!";
constexpr const char* kFaultPrefix = "Invalid plug-chain file: ";
constexpr const char* kMissingPlugColumn = "(missing plug column)";
constexpr const char* kMissingParamColumn = "(missing param column)";
constexpr const char* kMissingValueColumn = "(missing value column)";
constexpr const char* kInvalidMin = "(invalid min value)";
constexpr const char* kInvalidMax = "(invalid max value)";
constexpr const char* kUnknownScale = "(unknown scale)";
constexpr const char* kExpectedCurve = "(expected curve value)";
// Ends open: failRowOnly adds the row number and the closing bracket. The texts ending in a colon
// are likewise finished by the caller with the offending cell, name or value.
constexpr const char* kLogZero = "(log scale min or max cannot be 0) (row ";
constexpr const char* kLogSign = "(log scale min and max must have same sign) (row ";
constexpr const char* kPlogZero = "(plog scale min or max cannot be 0) (row ";
constexpr const char* kPlogSign = "(plog scale min and max must have same sign) (row ";
constexpr const char* kMissingFirstPlug = "(missing first plug-name)";
constexpr const char* kCannotFindPlug = "(cannot find plug: ";
constexpr const char* kScaleOnFeedback = "(scale on feedback not supported)";
constexpr const char* kInvalidFeedbackNumber = "(invalid feedback number: ";
constexpr const char* kNotGlobalFeedback = "('^' feedback not a global feedback: ";
constexpr const char* kUnknownParam = "(unknown param: ";
constexpr const char* kConstantOutOfRange = "(constant value out of range: ";
constexpr const char* kNotGlobalParameter = "('^' parameter not a global parameter: ";
constexpr const char* kCannotCreateParameter = "(cannot create parameter: ";
constexpr const char* kEnabled = "[enabled]";

enum eScale : int32_t { kLin = 0, kLog = 1, kPlog = 2, kSqr = 3, kCube = 4, kSym = 5, kLogCut = 6 };

// Table columns, counted from 0 as cTQTable does.
enum eColumn : int32_t { kPlugColumn = 0, kParamColumn, kValueColumn, kMinColumn, kMaxColumn, kScaleColumn, kCurveColumn };

[[noreturn]] void fail(const std::string& iPrefix, const std::string& iFault, int32_t iRow, int32_t iColumn) {
    MARZEL_THROW(xTQFormatException(iPrefix + iFault + cTQTable::CalcRowColumnString(iRow, iColumn)));
}

[[noreturn]] void failRowOnly(const std::string& iPrefix, const char* iFault, int32_t iRow) {
    MARZEL_THROW(xTQFormatException(iPrefix + iFault + ConvertIntToDecimalString(iRow + 1) + ")"));
}

// The enable test of an "[enabled]" row, in single precision: a whole max is inclusive.
bool enables(float iValue, float iMin, float iMax) {
    // Written as a negated comparison so that a NaN counts as below the minimum and does not
    // enable.
    if (!(iValue >= iMin)) return false;
    // A fractional max is exclusive, so the rows 0 .. 0.5 and 0.5 .. 1 split the range without
    // sharing 0.5, while a max of 1 still accepts a switch that stands at 1.
    return std::floor(iMax) == iMax ? iValue <= iMax : iValue < iMax;
}

// Limits iValue to [iLo, iHi], upper bound last: NaN gives iLo, and iLo > iHi gives iHi.
float limit(float iValue, float iLo, float iHi) {
    if (!(iValue >= iLo)) iValue = iLo;
    if (!(iValue <= iHi)) iValue = iHi;
    return iValue;
}

float signedSqrt(float iValue) { return iValue >= 0.0f ? std::sqrt(iValue) : -std::sqrt(-iValue); }

// The logarithm needs a positive argument, so 0 returns early and the sign is taken off and put
// back: -8 gives -exp(log(8) / 3), about -2.
float signedCubeRoot(float iValue) {
    constexpr float kThird = 1.0f / 3.0f;
    if (iValue == 0.0f) return 0.0f;
    return iValue > 0.0f ? std::exp(std::log(iValue) * kThird) : -std::exp(std::log(-iValue) * kThird);
}

// The value cell unwrapped from "(...)", then "^" for a global name.
struct cValueName {
    std::string name;
    bool global = false;
};

cValueName valueName(const std::string& iCell, const std::string& iPrefix) {
    std::string text = iCell;
    // One pair of brackets is stripped before the test for "^", so "(^Gain)" and "^Gain" both name
    // the global Gain, while "Gain" with the prefix "Synth." becomes "Synth.Gain".
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
    if (!text.empty() && text.front() == '^') return {text.substr(1), true};
    return {iPrefix + text, false};
}

} // namespace

//==== links ====

float cAEPlugParamLink::ScaleToPlugParam(float iValue) const noexcept {
    // a belongs to x = 0 and b to x = 1. a may be the larger of the two, which reverses the
    // control.
    const float a = fMin;
    const float b = fMax;
    const float span = static_cast<float>(fInputSpan);
    const float x = iValue / span;
    float y;
    switch (fScaleType) {
        case kLin: y = (b - a) * iValue / span + a; break;
        // Equal steps of x multiply by equal factors: a = 20 and b = 20000 give about 632 at x =
        // 0.5. The law needs b / a above 0, which is why build tests the row's min and max for
        // zeros and unequal signs.
        case kLog: y = a * std::exp(std::log(b / a) * x); break;
        case kPlog: {
            // A log curve cannot reach 0, so it is weighted down to 0 at the end of smaller
            // magnitude: a = 0.01 and b = 1 give 0.1 * 0.5 = 0.05 at x = 0.5, and 0 at x = 0.
            const float w = std::fabs(a) < std::fabs(b) ? x : 1.0f - x;
            y = a * std::exp(std::log(b / a) * x) * w;
            // Its own limits only, between 0 and the end of larger magnitude: not the plug's range.
            return b >= 0.0f ? limit(y, 0.0f, std::max(a, b)) : limit(y, std::min(a, b), 0.0f);
        }
        case kSqr: {
            // Interpolates between the signed roots, then squares with the sign kept, so a range
            // may cross 0: a = -1 and b = 1 at x = 0.25 give t = -0.5 and y = -0.25.
            const float t = x * (signedSqrt(b) - signedSqrt(a)) + signedSqrt(a);
            y = std::fabs(t) * t;
            break;
        }
        case kCube: {
            // The same with cube roots, where the cube keeps the sign by itself: 0 .. 8 at x = 0.5
            // gives t = 1 and y = 1.
            const float t = x * (signedCubeRoot(b) - signedCubeRoot(a)) + signedCubeRoot(a);
            y = t * t * t;
            break;
        }
        // fCurve is the share of the range reached at x = 0.5, with both ends fixed: 0.2 on 0 ..
        // 100 gives 20 there, and 0.5 makes the law linear.
        case kSym: y = (b - a) * (x * fCurve / ((2.0f * fCurve - 1.0f) * x + 1.0f - fCurve)) + a; break;
        case kLogCut: {
            float u = iValue;
            // The outer 4% at each end run steeper and join the middle without a jump at 0.04 and
            // 0.96. An input of 0 becomes u = -0.184 and 1 becomes 1.092, so a row of 20 .. 20000
            // reaches from about 5.6 to about 37760.
            if (iValue <= 0.04f) u = (iValue - 0.04f) * 5.6f + 0.04f;
            else if (iValue >= 0.96f) u = (iValue - 1.0f + 0.04f) * 3.3f + 1.0f - 0.04f;
            // No limits: the steeper ends run past [a, b] and the plug's range. Only a result
            // that is no number at all (NaN or an infinity) is kept to the plug's range.
            y = a * std::exp(std::log(b / a) * (u / span));
            return std::isfinite(y) ? y : limit(y, fPlugMin, fPlugMax);
        }
        default: y = iValue; break;
    }
    // The limits are the overlap of the row's range and the plug's, with the row's ends sorted
    // first because a may exceed b. A linear row of 0 .. 10 on a plug range of 0 .. 4 turns 0.9
    // into 9 and then into 4.
    return limit(y, std::max(std::min(a, b), fPlugMin), std::min(std::max(a, b), fPlugMax));
}

//==== construction ====

scAEPlugChain::scAEPlugChain(Model::pStore iStore, Model::ObserverHandle iHandle)
    : fHandle(std::move(iHandle)), fStore(std::move(iStore)) {}

scAEPlugChain::~scAEPlugChain() {
    // The arguments repeat those of listenTo, so each registration is matched by one removal.
    for (int32_t id : fListenedIds) fStore->removeListener(fHandle, id, 0, this);
}

scAEPlugChain::pChain scAEPlugChain::CreateFromString(const std::wstring& iName, const std::string& iText,
                                                      bool iStereo, const std::string& iPrefix, Model::pStore iStore,
                                                      Model::ObserverHandle iHandle, bool iSetFlag, bool iStateFlag) {
    if (!iStore || !iHandle) MARZEL_THROW(xTQException(kBadParameters));
    // Owned from the start, so a failing build releases what it made and withdraws its listeners.
    pChain chain(new scAEPlugChain(std::move(iStore), std::move(iHandle)));
    chain->build(kFaultPrefix + ConvertToUTF8(iName) + " ", iText, iStereo, iPrefix, iSetFlag, iStateFlag);
    return chain;
}

void scAEPlugChain::listenTo(int32_t iId) {
    fStore->addListener(fHandle, iId, 0, this, false);
    // Recorded only after addListener has returned, so the destructor does not withdraw a listener
    // that was not added.
    fListenedIds.push_back(iId);
}

// Works through the rows in one pass and acts on the chain and the model at once. When a later row
// throws, the model objects made for earlier rows stay in the store.
void scAEPlugChain::build(const std::string& iFault, const std::string& iText, bool iStereo,
                          const std::string& iPrefix, bool iSetFlag, bool iStateFlag) {
    cTQTable table(0, 0);
    cTQTable::ParseTabSeparatedString(iText, table);
    const int32_t rows = table.GetRowCount();
    // The first line is a heading and is never read.
    for (int32_t r = 1; r < rows; ++r) {
        if (table.GetColumnCount(r) == 0) continue;

        // 1. The required columns.
        const std::string plugCell = table.GetRequiredString(r, kPlugColumn, iFault + kMissingPlugColumn);
        const std::string paramCell = table.GetRequiredString(r, kParamColumn, iFault + kMissingParamColumn);
        const std::string valueCell = table.GetRequiredString(r, kValueColumn, iFault + kMissingValueColumn);

        // 2. Min and max; a cell that is not a finite number fails.
        const bool minGiven = !table.GetOptionalString(r, kMinColumn, "").empty();
        const bool maxGiven = !table.GetOptionalString(r, kMaxColumn, "").empty();
        // Provisional ends, used by the log checks in step 3. Step 7 replaces an end whose cell is
        // empty, except on feedback rows, which leave the loop before it and keep 0 .. 1.
        double minimum = 0.0, maximum = 1.0;
        if (minGiven) {
            minimum = table.GetRequiredDouble(r, kMinColumn, iFault + kInvalidMin);
            if (!std::isfinite(minimum)) fail(iFault, kInvalidMin, r, kMinColumn);
        }
        if (maxGiven) {
            maximum = table.GetRequiredDouble(r, kMaxColumn, iFault + kInvalidMax);
            if (!std::isfinite(maximum)) fail(iFault, kInvalidMax, r, kMaxColumn);
        }

        // 3. Scale law.
        const std::string scaleCell = table.GetOptionalString(r, kScaleColumn, "");
        int32_t scale = kLin;
        double curve = 0.0;
        if (scaleCell.empty() || scaleCell == "-" || scaleCell == "lin") scale = kLin;
        else if (scaleCell == "log") scale = kLog;
        else if (scaleCell == "logcut") scale = kLogCut;
        else if (scaleCell == "plog") scale = kPlog;
        else if (scaleCell == "sqr") scale = kSqr;
        else if (scaleCell == "cube") scale = kCube;
        else if (scaleCell == "sym") {
            scale = kSym;
            curve = table.GetRequiredDouble(r, kCurveColumn, iFault + kExpectedCurve);
            if (!std::isfinite(curve)) fail(iFault, kExpectedCurve, r, kCurveColumn);
        } else {
            fail(iFault, kUnknownScale, r, kScaleColumn);
        }
        if (scale == kLog || scale == kLogCut || scale == kPlog) {
            const bool plog = scale == kPlog;
            // Runs before the plug's range is known, so a log law needs its min cell filled: the
            // provisional 0 is refused here.
            if (minimum == 0.0 || maximum == 0.0) failRowOnly(iFault, plog ? kPlogZero : kLogZero, r);
            if ((minimum < 0.0) != (maximum < 0.0)) failRowOnly(iFault, plog ? kPlogSign : kLogSign, r);
        }

        // 4. The plug: a new one, or "-" for the current one.
        if (plugCell == "-") {
            if (fPlugs.empty()) fail(iFault, kMissingFirstPlug, r, kPlugColumn);
        } else {
            pAEPlug plug = CreatePlug(plugCell, fStore);
            if (!plug) fail(iFault, kCannotFindPlug + plugCell + ")", r, kPlugColumn);
            // A twin equal to its plug is the mark for "no twin", tested wherever twins are run. A
            // second instance is made only for a mono-only plug in a stereo chain, because the two
            // channels need separate audio state.
            pAEPlug twin = plug;
            if (iStereo && !plug->CanProcessStereo()) twin = CreatePlug(plugCell, fStore);
            // The three vectors grow together: one index means the same plug in all of them and in
            // both kinds of link.
            fVoteCounts.push_back(0);
            fPlugs.push_back(plug);
            fTwins.push_back(twin);
        }
        const int32_t plugIndex = static_cast<int32_t>(fPlugs.size()) - 1;
        iAEPlug& plug = *fPlugs.back();
        iAEPlug* const twin = fTwins.back() != fPlugs.back() ? fTwins.back().get() : nullptr;

        // 5. A feedback row: "<" and the feedback number.
        if (paramCell.front() == '<') {
            // GetFeedback maps linearly between min and max and has no place for another law.
            if (scale != kLin) fail(iFault, kScaleOnFeedback, r, kScaleColumn);
            int32_t number = -1;
            if (!ConvertDecimalStringToInt(paramCell.substr(1), number) || number < 0 ||
                number >= plug.GetFeedbackCount())
                fail(iFault, kInvalidFeedbackNumber + paramCell + ")", r, kParamColumn);
            const bool global = valueCell.front() == '^';
            const std::string name = global ? valueCell.substr(1) : iPrefix + valueCell;
            const int32_t id = Model::getOrCreate(fStore, name.c_str(), 0.0f, true);
            if (id < 0) {
                if (global) fail(iFault, kNotGlobalFeedback + name + ")", r, kParamColumn);
                fail(iFault, kCannotCreateParameter + name + ")", r, kValueColumn);
            }
            fFeedbackLinks.push_back({id, plugIndex, number, static_cast<float>(minimum), static_cast<float>(maximum)});
            continue;
        }

        // 6. The plug parameter, or -1 for "[enabled]".
        int32_t index = -1;
        if (paramCell != kEnabled) {
            // A number selects the parameter directly and anything else goes through FindParam: on
            // the panWidth plug "1" and "width" mean the same. The test below catches both the -1
            // of an unknown name and a number out of range.
            if (!ConvertDecimalStringToInt(paramCell, index)) index = plug.FindParam(paramCell);
            if (index < 0 || index >= plug.GetParamCount()) fail(iFault, kUnknownParam + paramCell + ")", r, kParamColumn);
        }

        // 7. Ranges: the plug's, and the row's where given.
        float plugMin = 0.0f, plugMax = 1.0f;
        if (index < 0) {
            // With both cells empty the plug runs from 0.5 up to and including 1, which suits a 0
            // or 1 switch.
            if (!minGiven) minimum = 0.5;
            if (!maxGiven) maximum = 1.0;
        } else {
            // NaN marks what the plug leaves unwritten; those ends stay 0 and 1.
            float reportedMin = std::nanf(""), reportedMax = std::nanf("");
            plug.GetParamRange(index, reportedMin, reportedMax);
            if (!std::isnan(reportedMin)) plugMin = reportedMin;
            if (!std::isnan(reportedMax)) plugMax = reportedMax;
            if (!minGiven) minimum = plugMin;
            if (!maxGiven) maximum = plugMax;
        }

        // 8. A constant.
        double constant = 0.0;
        if (ConvertStringToDouble(valueCell, constant)) {
            if (!std::isfinite(constant))
                fail(iFault, kConstantOutOfRange + ConvertDoubleToString(constant) + ")", r, kValueColumn);
            if (index >= 0) {
                // Min and max may stand in falling order, so they are sorted for the test. The
                // constant is in the plug's own units: no scale law is applied to it.
                if (constant < std::min(minimum, maximum) || constant > std::max(minimum, maximum))
                    fail(iFault, kConstantOutOfRange + ConvertDoubleToString(constant) + ")", r, kValueColumn);
                // Applied as written: the plug's SetParam limits what it accepts, and some
                // plugs accept more than the range they report (a biquad's transparent cutoffs).
                const float value = static_cast<float>(constant);
                plug.SetParam(index, value);
                if (twin != nullptr) twin->SetParam(index, value);
            } else if (!enables(static_cast<float>(constant), static_cast<float>(minimum), static_cast<float>(maximum))) {
                ++fVoteCounts[static_cast<size_t>(plugIndex)];  // bypassed for the chain's life
            }
            continue;
        }

        // 9. A model parameter.
        const cValueName target = valueName(valueCell, iPrefix);
        int32_t id = fStore->nameToId(target.name.c_str());
        if (id == -1) id = fStore->createObject(target.name.c_str(), Model::kTypeFloat);
        if (id < 0) {
            if (target.global) fail(iFault, kNotGlobalParameter + target.name + ")", r, kMinColumn);
            fail(iFault, kCannotCreateParameter + target.name + ")", r, kValueColumn);
        }
        // Tested before the new link goes in. Several rows may share one model parameter, and a
        // single listener serves them because UpdateParamFromTQParam walks every link of the id.
        if (fParamLinks.find(id) == fParamLinks.end()) listenTo(id);
        cAEPlugParamLink link;
        link.fPlugIndex = plugIndex;
        link.fParamIndex = index;
        link.fInputSpan = 1;
        link.fPlugMin = plugMin;
        link.fPlugMax = plugMax;
        link.fMin = static_cast<float>(minimum);
        link.fMax = static_cast<float>(maximum);
        link.fScaleType = scale;
        link.fCurve = static_cast<float>(curve);
        // Starts without a vote, in step with the plug's count, which is not touched here. The
        // update below adds the vote if the current value calls for bypass.
        link.fVoteState = false;
        fParamLinks.emplace(id, link);
        // Has to follow the insertion, as it finds the link through the map. Earlier links of the
        // same id are applied again, which leaves their votes alone because only a change is
        // counted.
        UpdateParamFromTQParam(id, fStore->getFloat(id));
        if (!target.global) {
            if (iSetFlag) {
                if (iStateFlag) Model::appendSetParam(fStore, "State", target.name);
                // The prefix is passed on without its last character, so "Synth." becomes "Synth".
                Model::appendSetParam(fStore, iPrefix.empty() ? "" : iPrefix.substr(0, iPrefix.size() - 1), target.name);
            }
            const std::string defaultName = target.name + ".Default";
            // Made only when absent, so a default already in the model keeps its value.
            if (fStore->nameToId(defaultName.c_str()) == -1) {
                const int32_t defaultId = fStore->createObject(defaultName.c_str(), Model::kTypeFloat);
                fStore->setFloat(defaultId, 0.0f);
            }
        }
    }
}

//==== running ====

void scAEPlugChain::objectChanged(int32_t iId, int32_t /*iUserId: always 0*/) {
    // Reads the value stored now and not one carried by the notification, so a late call still
    // applies the current state.
    UpdateParamFromTQParam(iId, fStore->getFloat(iId));
}

void scAEPlugChain::UpdateParamFromTQParam(int32_t iId, float iValue) noexcept {
    const auto [begin, end] = fParamLinks.equal_range(iId);
    for (auto it = begin; it != end; ++it) {
        cAEPlugParamLink& link = it->second;
        const size_t plugIndex = static_cast<size_t>(link.fPlugIndex);
        if (link.fParamIndex >= 0) {
            const float value = link.ScaleToPlugParam(iValue);
            fPlugs[plugIndex]->SetParam(link.fParamIndex, value);
            // The twin gets each value the plug gets; otherwise the two channels would be
            // processed with different settings.
            if (fTwins[plugIndex] != fPlugs[plugIndex]) fTwins[plugIndex]->SetParam(link.fParamIndex, value);
            continue;
        }
        const bool wantBypass = !enables(iValue, link.fMin, link.fMax);
        // The count moves only when this link's vote flips, so a link adds at most 1. With two
        // such rows on one plug, a single failing test is enough for bypass, and both must pass to
        // bring the count back to 0.
        if (wantBypass == link.fVoteState) continue;
        link.fVoteState = wantBypass;
        fVoteCounts[plugIndex] += wantBypass ? 1 : -1;
    }
}

void scAEPlugChain::Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) noexcept {
    const size_t count = fPlugs.size();
    if (ioLeft == ioRight) {
        for (size_t i = 0; i < count; ++i)
            fPlugs[i]->Process(iFrames, iBypass || fVoteCounts[i] > 0, ioSilent, ioLeft, ioLeft);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const bool bypass = iBypass || fVoteCounts[i] > 0;
        if (fTwins[i] == fPlugs[i]) {
            fPlugs[i]->Process(iFrames, bypass, ioSilent, ioLeft, ioRight);
            continue;
        }
        // From here ioSilent speaks for the right channel alone and leftSilent for the left; both
        // start from the common flag.
        bool leftSilent = ioSilent;
        if (!fPlugs[i]->ProcessWithTwin(*fTwins[i], iFrames, bypass, leftSilent, ioSilent, ioLeft, ioRight)) {
            fPlugs[i]->Process(iFrames, bypass, leftSilent, ioLeft, ioLeft);
            fTwins[i]->Process(iFrames, bypass, ioSilent, ioRight, ioRight);
        }
        // The next plug takes a single flag for both channels, so it may stay true only when both
        // are silent.
        if (!leftSilent && ioSilent) {
            // The left channel sounds while the right is silent: the right must hold true zeros.
            std::memset(ioRight, 0, sizeof(float) * static_cast<size_t>(iFrames));
            ioSilent = false;
        }
    }
}

void scAEPlugChain::ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) {
    // A rate of 0, a negative or a non-finite rate would break the plugs' rate folding.
    if (std::isfinite(iSampleRate) && iSampleRate > 0.0f) fSampleRate = iSampleRate;
    for (size_t i = 0; i < fPlugs.size(); ++i) {
        // The stored rate goes out and not the argument, which may just have been refused.
        fPlugs[i]->ResetAudio(fSampleRate, iBlockSize, iStereo);
        if (fTwins[i] != fPlugs[i]) fTwins[i]->ResetAudio(fSampleRate, iBlockSize, iStereo);
    }
}

void scAEPlugChain::SoftResetAudio() noexcept {
    for (size_t i = 0; i < fPlugs.size(); ++i) {
        fPlugs[i]->SoftResetAudio();
        if (fTwins[i] != fPlugs[i]) fTwins[i]->SoftResetAudio();
    }
}

int scAEPlugChain::GetFeedbackCount() const noexcept { return static_cast<int>(fFeedbackLinks.size()); }

void scAEPlugChain::GetFeedback(int iIndex, int32_t& oId, float& oValue) const noexcept {
    const cAEPlugFeedbackLink& link = fFeedbackLinks[static_cast<size_t>(iIndex)];
    oId = link.fId;
    // Only the first instance is read: where a twin runs, the value comes from the left channel.
    const float v = fPlugs[static_cast<size_t>(link.fPlugIndex)]->GetFeedback(link.fFeedbackIndex);
    // Min may exceed max, which reverses the meter: v = -5 with min 0 and max -20 gives 0.25.
    // Equal ends divide by zero, and the limits below turn the resulting infinity or NaN into 0 or
    // 1.
    const float n = (v - link.fMin) / (link.fMax - link.fMin) + 0.0f;
    oValue = n > 0.0f ? (n < 1.0f ? n : 1.0f) : 0.0f;  // NaN gives 0
}

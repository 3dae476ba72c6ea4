// The instance's host parameters: the list built at boot from "Set_HostExposed", the host's
// value and text queries, host writes, readouts, the editor's edit gestures, the echo of
// model changes to the host and the push of every value to the host.
#include "MarzelInstance.h"

#include "LogUtils.h"
#include "StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace {

// Connects the host's numbered parameters, whose values run from 0 to 1, with objects in the
// store. bootHostParams builds parallel vectors indexed by the host's number, and the queries,
// writes and edit gestures look things up there. A host write goes through setParam into the
// store; a change in the store goes through hostParamChanged back to the host, unless setParam
// caused it on the same thread. The editor names parameters by store id, which hostIndexOfId turns
// into the host's number. The two readout functions at the top are inverses of each other and have
// to be changed together.
constexpr const char* kNoReadout = "Automation parameter has no readout spec: ";
constexpr int32_t kContinuousSteps = 2147483647;
constexpr int32_t kReadoutBytes = 256;

// Matches the words anywhere in the name but with exactly this case: "Ch1 Mute" counts, "mute"
// does not.
bool isSoloOrMute(const std::string& iName) {
    return iName.find("Solo") != std::string::npos || iName.find("Mute") != std::string::npos;
}

std::string printed(const char* iFormat, float iValue) {
    // The format must take exactly one double. A longer result would be cut at 255 characters,
    // though even the largest float needs far fewer.
    char text[kReadoutBytes];
    std::snprintf(text, sizeof text, iFormat, static_cast<double>(iValue));
    return text;
}

std::string_view trimmed(std::string_view iText) {
    while (!iText.empty() && std::isspace(static_cast<unsigned char>(iText.front()))) iText.remove_prefix(1);
    while (!iText.empty() && std::isspace(static_cast<unsigned char>(iText.back()))) iText.remove_suffix(1);
    return iText;
}

bool equalsNoCase(std::string_view iText, std::string_view iWord) {
    return iText.size() == iWord.size() &&
           std::equal(iText.begin(), iText.end(), iWord.begin(), [](char a, char b) {
               // tolower is undefined for negative values, so a char above 127 has to pass through
               // unsigned char first.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The number at the start of iText (an optional sign, then digits) and the rest, blanks
// skipped; false when there is none. A number too large for a double is infinite. The
// readouts print in the locale, so its decimal separator is read as well as a dot.
bool leadingNumber(std::string_view iText, double& oNumber, std::string_view& oRest) {
    iText = trimmed(iText);
    bool negative = false;
    if (!iText.empty() && (iText.front() == '+' || iText.front() == '-')) {
        // The sign is taken off here and put back at the end, so the number reader sees the digits
        // alone. " -3.5 dB" gives -3.5 and the rest "dB".
        negative = iText.front() == '-';
        iText.remove_prefix(1);
    }
    // The reader would also take a second sign, "inf" or "nan".
    if (iText.empty() || iText.front() == '-' || std::isalpha(static_cast<unsigned char>(iText.front()))) return false;
    double number = 0.0;
    size_t length = 0;
    if (!ReadTypedNumber(iText, number, length)) return false;
    oNumber = negative ? -number : number;
    oRest = trimmed(iText.substr(length));
    return true;
}

// The value x of the gain law "slope x - offset - 1/x" dB for the level iDecibels: the
// positive root of slope x^2 - (dB + offset) x - 1 = 0. Below zero the root is taken in the
// form that does not cancel, so a level far down (-1e200 dB, -inf) comes out near 0 and not
// as the difference of two huge numbers.
double gainLawValue(double iDecibels, double iSlope, double iOffset) {
    const double b = iDecibels + iOffset;
    const double root = std::hypot(b, 2.0 * std::sqrt(iSlope));  // sqrt(b^2 + 4 slope), never overflowing
    // For "sdb" (slope 40, offset 29), 10 dB gives b = 39, root = 41 and (39 + 41) / 80 = 1. A
    // level of -35 dB gives b = -6, root = 14 and 2 / (14 + 6) = 0.1.
    return b >= 0.0 ? (b + root) / (2.0 * iSlope) : 2.0 / (root - b);
}

} // namespace

thread_local const cMarzelInstance* cMarzelInstance::fIsSettingFromHost = nullptr;

//==== readouts ====

std::string hostParamTextOfStyle(const std::string& iStyle, float v) {
    if (iStyle == "%") return printed("%.0f%%", v * 100.0f);
    // The middle of the range is zero: 0.75 reads "50%" and 0.25 reads "-50%". No plus sign is
    // printed.
    if (iStyle == "+-%") return printed("%.0f%%", (v - 0.5f) * 200.0f);
    // Values of 0 and below leave before the division 1 / v. At 1 the readout is 40 - 29 - 1 =
    // "10.00 dB".
    if (iStyle == "sdb") return v <= 0.0f ? "-inf" : printed("%.2f dB", 40.0f * v - 29.0f - 1.0f / v);
    if (iStyle == "kdb") return v <= 0.0f ? "-inf" : printed("%.2f dB", 18.0f * v - 7.0f - 1.0f / v);
    // The factor is the natural logarithm of 1000, so 0 to 1 covers 20 Hz to 20000 Hz and equal
    // steps are equal ratios.
    if (iStyle == "lhz") return printed("%.0f Hz", 20.0f * std::exp(6.9077554f * v));
    if (iStyle == "swi") return v >= 0.5f ? "on" : "off";
    if (iStyle == "pan") {
        // The side is decided before rounding, so 0.501 reads ">0" and only exactly 0.5 reads "0".
        if (v < 0.5f) return printed("<%.0f", (0.5f - v) * 200.0f);
        if (v > 0.5f) return printed(">%.0f", (v - 0.5f) * 200.0f);
        return "0";
    }
    // This scale and the next one fall as the value rises: 0 reads "12.00 st" and 1 reads "-12.00
    // st". The inverse therefore has a negative factor for both.
    if (iStyle == "st") return printed("%.2f st", (0.5f - v) * 24.0f);
    if (iStyle == "eqg") return printed("%.2f dB", (0.5f - v) * 48.0f);
    // The factor is the natural logarithm of 100, so the readout runs from 0.10 to 10.00 with 1.00
    // in the middle.
    if (iStyle == "eqq") return printed("%.2f", 0.1f * std::exp(4.6051702f * v));
    if (iStyle == "idb") return printed("%.1f dB", (v - 0.5f) * 24.0f);
    if (iStyle == "rdb") return printed("%.2f dB", (v - 0.5f) * 36.0f);
    if (iStyle == "tdb") return printed("%.0f dB", (v - 1.0f) * 50.0f);
    if (iStyle == "hms") return printed("%.0f ms", v * 90.0f + 10.0f);
    return printed("%.2f", v);
}

bool hostParamValueOfStyle(const std::string& iStyle, const std::string& iText, float& oValue) {
    // The styles whose readout is linear in the value: value = shown * scale + offset.
    struct cLinearStyle {
        const char* fStyle;
        const char* fUnit;
        double fScale;
        double fOffset;
    };
    // Each row undoes one line of hostParamTextOfStyle. For "hms", "55 ms" gives 55 / 90 - 10 / 90
    // = 0.5, and 0.5 reads "55 ms" again. An empty unit means that no text may follow the number.
    static constexpr cLinearStyle kLinearStyles[] = {
        {"%", "%", 0.01, 0.0},          {"+-%", "%", 1.0 / 200.0, 0.5}, {"pan", "", 1.0 / 200.0, 0.5},
        {"st", "st", -1.0 / 24.0, 0.5}, {"eqg", "dB", -1.0 / 48.0, 0.5}, {"idb", "dB", 1.0 / 24.0, 0.5},
        {"rdb", "dB", 1.0 / 36.0, 0.5}, {"tdb", "dB", 1.0 / 50.0, 1.0}, {"hms", "ms", 1.0 / 90.0, -10.0 / 90.0}};

    const std::string_view text = trimmed(iText);
    const bool gainLaw = iStyle == "sdb" || iStyle == "kdb";
    // Has to come before the number is read, because leadingNumber refuses letters after the sign.
    // 0 is the value that shows as "-inf".
    if (gainLaw && (equalsNoCase(text, "-inf") || equalsNoCase(text, "-inf dB") || equalsNoCase(text, "-infdB"))) {
        oValue = 0.0f;
        return true;
    }
    if (iStyle == "swi" && (equalsNoCase(text, "on") || equalsNoCase(text, "off"))) {
        oValue = equalsNoCase(text, "on") ? 1.0f : 0.0f;
        return true;
    }
    double sign = 1.0;
    // The arrow is removed from a copy of the view. "<50" becomes 50 with sign -1, and -50 / 200 +
    // 0.5 gives 0.25, which reads "<50" again.
    std::string_view numberText = text;
    if (iStyle == "pan" && !text.empty() && (text.front() == '<' || text.front() == '>')) {
        sign = text.front() == '<' ? -1.0 : 1.0;  // "<50" is 50 to the left
        numberText.remove_prefix(1);
    }
    double x = 0.0;
    std::string_view unit;
    // Up to here and in the refusals below oValue is left untouched, so a caller keeps its old
    // value when the text cannot be read.
    if (!leadingNumber(numberText, x, unit)) return false;
    x *= sign;
    // A missing unit is accepted, so "6" and "6 db" both work for a level, while "6 Hz" is refused
    // there.
    const auto unitIs = [&](std::string_view iUnit) { return unit.empty() || equalsNoCase(unit, iUnit); };

    double value = 0.0;
    const auto linear = std::find_if(std::begin(kLinearStyles), std::end(kLinearStyles),
                                     [&](const cLinearStyle& iLinear) { return iStyle == iLinear.fStyle; });
    if (linear != std::end(kLinearStyles)) {
        if (!unitIs(linear->fUnit)) return false;
        value = x * linear->fScale + linear->fOffset;
    } else if (gainLaw) {
        if (!unitIs("dB")) return false;
        value = iStyle == "sdb" ? gainLawValue(x, 40.0, 29.0) : gainLawValue(x, 18.0, 7.0);
    } else if (iStyle == "lhz") {
        const bool kilo = equalsNoCase(unit, "kHz") || equalsNoCase(unit, "k");  // "1k" as people write it
        // unitIs lets an empty unit pass as Hz, so a bare "1000" and "1k" both mean 1000 Hz and
        // give ln(50) / 6.9077554, about 0.566.
        if (!unitIs("Hz") && !kilo) return false;
        const double hz = kilo ? x * 1000.0 : x;
        value = hz > 0.0 ? std::log(hz / 20.0) / 6.9077554 : -INFINITY;  // no frequency: below the scale
    } else if (iStyle == "eqq") {
        if (!unit.empty()) return false;
        // The logarithm exists only above zero. "1" gives ln(10) / 4.6051702 = 0.5.
        value = x > 0.0 ? std::log(x / 0.1) / 4.6051702 : -INFINITY;
    } else if (iStyle == "swi") {
        if (!unit.empty()) return false;
        // A typed number is switched at the same threshold as the readout, so the result is
        // exactly 0 or 1.
        value = x >= 0.5 ? 1.0 : 0.0;
    } else {
        if (!unit.empty()) return false;
        value = x;  // the plain readout shows the value itself
    }
    // std::clamp hands a NaN through unchanged, so it has to be refused here, before a caller
    // clamps the result. Infinities may pass because clamping turns them into an end of the range.
    if (std::isnan(value)) return false;
    oValue = static_cast<float>(value);
    return true;
}

//==== the list, built at boot ====

void cMarzelInstance::bootHostParams() {
    const int32_t setId = fStore->nameToId("Set_HostExposed");
    // A product without this object simply has no host parameters; that is not an error.
    if (setId < 0) return;
    const std::vector<int32_t> ids = Model::readIntArray(fStore, setId);
    for (const int32_t id : ids) {
        const std::string name = fStore->getName(id);
        auto style = std::make_shared<cHostExposedParamTextStyle>();
        const int32_t metaId = fStore->nameToId((name + ".meta").c_str());
        if (metaId >= 0) {
            std::string spec;
            fStore->getString(metaId, spec);
            Model::parseMetaSpec(spec.c_str(), &style->fMeta, true);
            // The first usable source wins: the format in the meta spec, then its options, and
            // only without both the "HostTextStyle" object, which is then required.
            if (style->fMeta.fFormat && !style->fMeta.fFormat->empty()) {
                style->fUseTextStyle = false;
                style->fStyle = *style->fMeta.fFormat;
            } else if (style->fMeta.fScaleData.fOptions && !style->fMeta.fScaleData.fOptions->empty()) {
                style->fUseTextStyle = false;
                style->fStyle = "<options>";
            }
        }
        if (style->fUseTextStyle) {
            const int32_t styleId = Model::getModelMetaId(fStore, id, "HostTextStyle", false, Model::kTypeString);
            // The list keeps the parameters before this one; the boot ends here.
            if (styleId < 0) MARZEL_THROW(std::runtime_error(kNoReadout + name));
            fStore->getString(styleId, style->fStyle);
        }
        // Appended only once the entry is whole, so the five vectors always agree.
        const int32_t index = static_cast<int32_t>(fHostExposedParamIdToModelId.size());
        fHostExposedParamNames.push_back(name);
        fHostExposedParamIdToModelId.push_back(id);
        {
            const std::lock_guard<std::mutex> lock(fAutomationMirrorMutex);
            fAutomationMirrorValues.push_back(0.0f);
        }
        fHostExposedParamTextStyles.push_back(style);
        // The flag is built in place because an atomic can be neither copied nor moved. A deque
        // can grow without moving its elements, which a vector could not.
        fHostExposedParamIsEditing.emplace_back(false);
        // Registered last, since hostParamChanged reads the name and the editing flag stored under
        // this index.
        fStore->addListener(fDirectHandle, id, index, nullptr, true);
        if (gLogUtilsTraceVerbose)
            Tavik::trace("HostExposed parameter: %d: %s: %s", static_cast<int>(index), name.c_str(),
                         style->fStyle.c_str());
    }
}

int32_t cMarzelInstance::hostIndexOfId(int32_t iId) const {
    // A linear search in host order; if an id stood in the list twice, its first entry would be
    // found.
    const auto found = std::find(fHostExposedParamIdToModelId.begin(), fHostExposedParamIdToModelId.end(), iId);
    return found == fHostExposedParamIdToModelId.end()
               ? -1
               : static_cast<int32_t>(found - fHostExposedParamIdToModelId.begin());
}

bool cMarzelInstance::isTraced(int32_t iId) const {
    return gLogUtilsTraceVerbose || (fStore && fStore->isTraceMonitorActive(iId));
}

pHostExposedParamTextStyle cMarzelInstance::getParamTextStyle(int32_t iIndex) const {
    return isHostIndex(iIndex) ? fHostExposedParamTextStyles[static_cast<size_t>(iIndex)] : nullptr;
}

std::vector<float> cMarzelInstance::getAutomationMirrorValues() {
    const std::lock_guard<std::mutex> lock(fAutomationMirrorMutex);
    // The copy is made while the lock is still held, so callers work on their own values and need
    // no lock.
    return fAutomationMirrorValues;
}

//==== the host's queries and writes ====

int32_t cMarzelInstance::getParamCount() { return static_cast<int32_t>(fHostExposedParamIdToModelId.size()); }

const char* cMarzelInstance::getParamName(int32_t iIndex) {
    // The pointer refers to the stored string and stays valid as long as the list of names is not
    // changed.
    return isHostIndex(iIndex) ? fHostExposedParamNames[static_cast<size_t>(iIndex)].c_str() : "";
}

float cMarzelInstance::getParam(int32_t iIndex) {
    if (!isHostIndex(iIndex)) return 0.0f;
    const int32_t id = fHostExposedParamIdToModelId[static_cast<size_t>(iIndex)];
    const float value = fStore->getFloat(id);
    if (isTraced(id))
        Tavik::trace("getParam %d: %s (%f)", static_cast<int>(iIndex), fStore->getName(id), static_cast<double>(value));
    return value;
}

float cMarzelInstance::getParamDefault(int32_t iIndex) {
    if (!isHostIndex(iIndex)) return 0.0f;
    const int32_t id = fHostExposedParamIdToModelId[static_cast<size_t>(iIndex)];
    if (isTraced(id)) Tavik::trace("getParamDefault %d: %s", static_cast<int>(iIndex), fStore->getName(id));
    return getParam(iIndex);
}

int32_t cMarzelInstance::getParamSteps(int32_t iIndex) {
    if (!isHostIndex(iIndex)) return kContinuousSteps;
    const std::string& name = fHostExposedParamNames[static_cast<size_t>(iIndex)];
    // One byte is kept back for the terminator. The returned length is clamped before it serves as
    // an index, so a negative or oversized one cannot write outside the array.
    char binaryType[32] = {};
    const int32_t got = fStore->getString(fBinaryTypeId, binaryType, 31);
    binaryType[std::clamp(got, 0, 31)] = 0;
    // Comes before the options, so under AAX a Solo or Mute parameter has two steps whatever its
    // meta spec lists.
    if (std::strstr(binaryType, "AAX") != nullptr && isSoloOrMute(name)) return 2;
    const auto& options = fHostExposedParamTextStyles[static_cast<size_t>(iIndex)]->fMeta.fScaleData.fOptions;
    // A parameter with three options is reported with 3 steps; without options it counts as
    // continuous.
    if (options && !options->empty()) return static_cast<int32_t>(options->size());
    return kContinuousSteps;
}

std::string cMarzelInstance::getParamAsText(int32_t iIndex, float iValue) {
    if (!isHostIndex(iIndex)) return {};
    const std::string& name = fHostExposedParamNames[static_cast<size_t>(iIndex)];
    // Takes precedence over the readout style, so such a parameter reads "On" or "Off" even when
    // its spec has a format or options.
    if (fHost && isSoloOrMute(name) && fHost->getWrapperType() == "AAX") return iValue > 0.5f ? "On" : "Off";
    const cHostExposedParamTextStyle& style = *fHostExposedParamTextStyles[static_cast<size_t>(iIndex)];
    if (!style.fUseTextStyle) {
        char text[kReadoutBytes];
        style.fMeta.scaleAndFormatValue(text, sizeof text, iValue);
        return text;
    }
    return hostParamTextOfStyle(style.fStyle, iValue);
}

bool cMarzelInstance::getParamFromText(int32_t iIndex, const std::string& iText, float& oValue) {
    if (!isHostIndex(iIndex)) return false;
    const cHostExposedParamTextStyle& style = *fHostExposedParamTextStyles[static_cast<size_t>(iIndex)];
    return style.fUseTextStyle && hostParamValueOfStyle(style.fStyle, iText, oValue);
}

void cMarzelInstance::setParam(int32_t iIndex, float iValue) {
    // The host may send anything: outside the list or NaN does nothing, the rest is clamped.
    if (!isHostIndex(iIndex) || std::isnan(iValue)) return;
    const float value = std::clamp(iValue, 0.0f, 1.0f);
    // The previous mark is kept and put back, so a setParam that runs inside another one on this
    // thread does not end the outer one's mark too early.
    const cMarzelInstance* outer = fIsSettingFromHost;
    fIsSettingFromHost = this;
    try {
        const int32_t id = fHostExposedParamIdToModelId[static_cast<size_t>(iIndex)];
        // With the block active the store keeps its value and the call only leaves a trace, if the
        // parameter is traced.
        const bool blocked = static_cast<float>(fBlockAutomationFromHost) != 0.0f;
        if (isTraced(id))
            Tavik::trace("setParam %d: %s to %f (was %f) %s", static_cast<int>(iIndex), fStore->getName(id),
                         static_cast<double>(value), static_cast<double>(fStore->getFloat(id)), blocked ? "BLOCKED" : "");
        if (!blocked) fStore->setFloat(id, value);
    } catch (...) {
        Tavik::trace("cMarzelInstance::setParam unknown exception");
    }
    // Reached after an exception as well, because the catch above does not rethrow. If the mark
    // stayed set, later model changes on this thread would no longer reach the host.
    fIsSettingFromHost = outer;
}

//==== echo of model changes ====

void cMarzelInstance::hostParamChanged(int32_t iIndex) {
    if (!isHostIndex(iIndex)) return;  // also while the list is taken down
    const int32_t id = fHostExposedParamIdToModelId[static_cast<size_t>(iIndex)];
    const float value = fStore->getFloat(id);
    const bool traced = isTraced(id);
    const char* name = fHostExposedParamNames[static_cast<size_t>(iIndex)].c_str();
    if (traced)
        Tavik::trace("cMarzelInstance::objectChanged %d %s to %f", static_cast<int>(iIndex), name,
                     static_cast<double>(value));
    if (fIsSettingFromHost == this) return;  // the host's own write on this thread
    const bool editing = fHostExposedParamIsEditing[static_cast<size_t>(iIndex)].load();
    if (traced)
        Tavik::trace("setEditParam %d %s to %f (is editing: %s)", static_cast<int>(iIndex), name,
                     static_cast<double>(value), editing ? "Yes" : "No");
    if (!fHost) return;
    if (editing) {
        // A gesture is already open at the host, so the value goes out alone; a second begin or
        // end would break up the user's gesture.
        fHost->setEditParam(iIndex, value);
    } else if (static_cast<float>(fAlwaysPushAutomationToHost) != 0.0f) {
        // No gesture is open here, so the single value gets a complete one of its own. Without
        // fAlwaysPushAutomationToHost such a change is not sent.
        fHost->beginEditParam(iIndex);
        fHost->setEditParam(iIndex, value);
        fHost->endEditParam(iIndex);
    }
}

//==== edit gestures and the push to the host (message thread) ====

bool cMarzelInstance::getHostParamText(int32_t iId, std::string& oText) {
    const int32_t index = hostIndexOfId(iId);
    if (index < 0) return false;
    // Reads the current value from the store, so the editor shows the same text that the host gets
    // for that value.
    oText = getParamAsText(index, getParam(index));
    return true;
}

bool cMarzelInstance::getHostParamValueForText(int32_t iId, const std::string& iText, float& oValue) {
    const int32_t index = hostIndexOfId(iId);
    float value = 0.0f;
    if (index < 0 || !getParamFromText(index, iText, value)) return false;
    // Brings typed text into the host's range: "0 Hz" arrives as minus infinity and becomes 0, and
    // "30 kHz" becomes 1.
    oValue = std::clamp(value, 0.0f, 1.0f);
    return true;
}

void cMarzelInstance::beginEditAutomationParam(int32_t iId) {
    const int32_t index = hostIndexOfId(iId);
    if (index < 0) return;
    bool wasOpen = false;
    // Test and set are one atomic step, so of two begins without an end between them only the
    // first reaches the host.
    if (!fHostExposedParamIsEditing[static_cast<size_t>(index)].compare_exchange_strong(wasOpen, true)) return;
    if (isTraced(iId))
        Tavik::trace("beginEditAutomationParam %d %s", static_cast<int>(index),
                     fHostExposedParamNames[static_cast<size_t>(index)].c_str());
    if (fHost) fHost->beginEditParam(index);
}

void cMarzelInstance::setEditAutomationParam(int32_t iId, float iValue) {
    const int32_t index = hostIndexOfId(iId);
    // A value outside an open gesture is dropped, so beginEditAutomationParam has to come first.
    // The value goes straight to the host; this method does not write the store.
    if (index < 0 || !fHostExposedParamIsEditing[static_cast<size_t>(index)].load()) return;
    if (isTraced(iId))
        Tavik::trace("setEditAutomationParam %d %s to %f", static_cast<int>(index),
                     fHostExposedParamNames[static_cast<size_t>(index)].c_str(), static_cast<double>(iValue));
    if (fHost) fHost->setEditParam(index, iValue);
}

void cMarzelInstance::endEditAutomationParam(int32_t iId) {
    const int32_t index = hostIndexOfId(iId);
    // An end without an open gesture is ignored, which keeps the host's begins and ends paired.
    if (index < 0 || !fHostExposedParamIsEditing[static_cast<size_t>(index)].load()) return;
    if (isTraced(iId))
        Tavik::trace("endEditAutomationParam %d %s", static_cast<int>(index),
                     fHostExposedParamNames[static_cast<size_t>(index)].c_str());
    if (fHost) fHost->endEditParam(index);
    fHostExposedParamIsEditing[static_cast<size_t>(index)].store(false);
}

void cMarzelInstance::pushAutomationToHost() {
    // Works on a copy, so the mutex is not held while the store's listeners and the host are
    // called below.
    const std::vector<float> backup = getAutomationMirrorValues();
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void cMarzelInstance::pushAutomationToHost()");
    for (int32_t index = 0; index < getParamCount(); ++index) {
        const int32_t id = fHostExposedParamIdToModelId[static_cast<size_t>(index)];
        // The backup may be empty or shorter than the list; parameters without a backup value keep
        // what the store holds.
        if (static_cast<size_t>(index) < backup.size()) fStore->setFloat(id, backup[static_cast<size_t>(index)]);
        // Read back from the store even after a backup write, so the host is told the value that
        // the store reports.
        const float value = fStore->getFloat(id);
        if (isTraced(id))
            Tavik::trace("pushAutomationToHost: (%3d) %s = %f", static_cast<int>(index),
                         fHostExposedParamNames[static_cast<size_t>(index)].c_str(), static_cast<double>(value));
        // The store is restored from the backup even without a host; only the gesture is left out.
        if (!fHost) continue;
        fHost->beginEditParam(index);
        fHost->setEditParam(index, value);
        fHost->endEditParam(index);
    }
}

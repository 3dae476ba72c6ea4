/*
 * Turns the objects listed in a set object into a map of name to text, and applies such a map back
 * to the store. Both directions walk the same kind of id list, skip nameless and denied objects,
 * and choose string or float handling by the store's type, so what one writes the other can read.
 * Applying starts with the product check, then gives each remaining object its map entry or its
 * default, and raises a counter last. All values live in the store; the functions keep nothing
 * between calls but a flag that limits one trace line.
 */
#include "PlugState.h"

#include "CSVParser.h"
#include "LogUtils.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Nine significant digits need at most 15 characters ("-1.17549435e-38"), so the conversion can't
// run out of room and its error code needs no check.
constexpr int32_t kFloatTextBytes = 64;
constexpr const char* kProductName = "StateProductName";

// Controls, trace switches and native-pointer hand-overs: meaningless or unsafe in a saved state.
constexpr const char* kDeniedNames[] = {"reboot",          "do_trace",        "model_trace_monitor",
                                        "big_debug",       "MeasurePerformance", "ProcessDriveMul",
                                        "OverrideHostTransport", "ForceResync", "AudioDebugMonitorPort",
                                        "AudioRootPtr",    "AudioRootPtrCount"};
// Matched at the end of a name, so whatever stands in front is covered. The Count form needs its
// own entry because such a name doesn't end in "SampleSourcePtr".
constexpr const char* kDeniedSuffixes[] = {"SampleSourcePtr", "SampleSourcePtrCount"};

// The size test must come first: with a text shorter than the suffix the unsigned subtraction
// would wrap and compare would throw std::out_of_range.
bool endsWith(std::string_view iText, std::string_view iSuffix) {
    return iText.size() >= iSuffix.size() && iText.compare(iText.size() - iSuffix.size(), iSuffix.size(), iSuffix) == 0;
}

// One trace line per process, the first time a state lists such an object.
void traceDeniedOnce(const char* iName) {
    static std::atomic<bool> sTraced{false};
    // exchange hands back the former value, so just one caller sees false even when two threads
    // arrive together.
    if (!sTraced.exchange(true))
        Tavik::trace("State: control and pointer objects are neither saved nor restored (first: %s)", iName);
}

bool isTraced(const Model::pStore& iStore, int32_t iId) {
    return gLogUtilsTraceVerbose || iStore->isTraceMonitorActive(iId);
}

// Every byte of a string object less the terminating zero a text write leaves.
std::string storedBytes(const Model::pStore& iStore, int32_t iId) {
    std::string bytes;
    // Size and bytes come from separate calls, so a read counts only if it filled the expected
    // size and the size is still the same afterwards. After four tries the last read is kept as it
    // is.
    for (int attempt = 0; attempt < 4; ++attempt) {  // a writer on another thread may resize it
        const int32_t size = iStore->getStringSize(iId);
        bytes.assign(static_cast<size_t>(std::max(0, size)), '\0');
        const int32_t got = size > 0 ? iStore->getString(iId, bytes.data(), size) : 0;
        bytes.resize(static_cast<size_t>(std::max(0, got)));
        if (got == size && iStore->getStringSize(iId) == size) break;
    }
    // Takes off one zero at most: "ab" followed by two zeros comes back as "ab" and one zero.
    // Zeros inside the bytes stay.
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
}

// Stored as a text write would store it: the bytes and one terminating zero.
void storeBytes(const Model::pStore& iStore, int32_t iId, const std::string& iBytes) {
    // c_str() guarantees a readable zero right after the last byte, which the + 1 includes; an
    // empty text is thus stored as one byte, and storedBytes turns it back into an empty text.
    iStore->setString(iId, iBytes.c_str(), static_cast<int32_t>(iBytes.size()) + 1);
}

// Whether the map names this product or one that the store accepts.
bool isCompatible(const Model::pStore& iStore, const PlugWrap::tStateMap& iState) {
    const auto product = iState.find(kProductName);
    if (product == iState.end()) return false;
    if (product->second == storedBytes(iStore, Model::nameToIdThrowOnFail(iStore, kProductName))) return true;
    // Unlike the product name, this list is optional: without it just the exact product name is
    // accepted.
    const int32_t compatibleId = iStore->nameToId("StateCompatibleProducts");
    if (compatibleId < 0) return false;
    const std::string list = storedBytes(iStore, compatibleId);
    const CSVParser<char> table(list.data(), static_cast<int64_t>(list.size()), ',', '"', '\r', '\n');
    if (table.fRows.empty()) return false;
    // Further rows don't count: "A,B" on the first line and "C" on the second accept A and B, not
    // C.
    const auto& first = table.fRows.front();
    return std::find(first.begin(), first.end(), product->second) != first.end();
}

// The default of an object that a map lacks or gives no readable value.
void setDefault(const Model::pStore& iStore, int32_t iId, bool iIsString, const tPlugStateFloatLimit& iLimit) {
    Model::pStore store = iStore;  // the meta lookup takes a modifiable handle
    const int32_t defaultId = Model::getModelMetaId(store, iId, "Default", false, Model::kTypeFloat);
    const int32_t metaId = Model::getModelMetaId(store, iId, "meta", false, Model::kTypeString);
    Model::cMetaData meta;
    // The spec is parsed only when there is no default object, since that object wins for strings
    // and floats alike.
    if (defaultId < 0 && metaId >= 0) {
        const std::string spec = storedBytes(iStore, metaId);
        Model::parseMetaSpec(spec.c_str(), &meta, true);
    }
    if (iIsString) {
        std::string text;
        if (defaultId >= 0)
            text = storedBytes(iStore, defaultId);
        else if (metaId >= 0 && meta.fDefaultText)
            text = *meta.fDefaultText;
        storeBytes(iStore, iId, text);
        return;
    }
    float value = defaultId >= 0 ? iStore->getFloat(defaultId) : metaId >= 0 ? meta.fDefaultValue : 0.0f;
    // A default passes through the same limit as a value read from a map.
    if (iLimit) value = iLimit(iId, value);
    iStore->setFloat(iId, value);
}

} // namespace

bool isStateDeniedObject(const char* iName) {
    // An object without a name can't be matched against the lists, so it counts as denied.
    if (iName == nullptr) return true;
    for (const char* name : kDeniedNames)
        if (std::strcmp(iName, name) == 0) return true;
    for (const char* suffix : kDeniedSuffixes)
        if (endsWith(iName, suffix)) return true;
    return false;
}

std::string plugStateFloatText(float iValue) {
    char text[kFloatTextBytes];
    // to_chars writes no terminating zero, so the string is built up to result.ptr. 0.1f becomes
    // "0.100000001".
    const auto result = std::to_chars(text, text + sizeof text, iValue, std::chars_format::general, 9);
    return std::string(text, result.ptr);
}

bool plugStateParseFloat(const std::string& iText, float& oValue) {
    float value = 0.0f;
    const char* end = iText.data() + iText.size();
    // from_chars skips no leading blank and takes no plus sign, so " 1" and "+1" fail. It stops at
    // the comma of "0,5", which the test against end catches, and it does read "inf" and "nan",
    // hence the isfinite test. oValue is written on success only.
    const auto result = std::from_chars(iText.data(), end, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return false;
    oValue = value;
    return true;
}

void getPlugState(const Model::pStore& iStore, PlugWrap::tStateMap& oState, const std::string& iSetName) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("void getPlugState(Model::pStore &, std::map<std::string, std::string> &, std::string)");
    const std::vector<int32_t> ids = Model::readIntArray(iStore, Model::nameToIdThrowOnFail(iStore, iSetName.c_str()));
    for (size_t position = 0; position < ids.size(); ++position) {
        const int32_t id = ids[position];
        const char* name = iStore->getName(id);
        if (name[0] == 0) continue;  // an id that names no object
        if (isStateDeniedObject(name)) {
            traceDeniedOnce(name);
            continue;
        }
        // Every type other than string is read as a float.
        std::string value = iStore->getType(id) == Model::kTypeString ? storedBytes(iStore, id)
                                                                       : plugStateFloatText(iStore->getFloat(id));
        if (isTraced(iStore, id)) Tavik::trace("%3d: %s = %s", static_cast<int>(position), name, value.c_str());
        // The map isn't cleared beforehand: entries of the same name are replaced, others the
        // caller put there stay.
        oState[name] = std::move(value);
    }
}

PlugWrap::tStateMap plugStateFromPresetReply(const std::string& iReply) {
    const CSVParser<char> table(iReply.data(), static_cast<int64_t>(iReply.size()), ',', '"', '\r', '\n');
    PlugWrap::tStateMap state;
    // A row without fields adds nothing, and fields after the second are ignored: "gain,1,x" gives
    // "gain" the text "1".
    for (const auto& row : table.fRows)
        if (!row.empty()) state[row[0]] = row.size() >= 2 ? row[1] : std::string();
    return state;
}

bool setPlugState(const Model::pStore& iStore, const PlugWrap::tStateMap& iState, const std::string& iSetName,
                  const tPlugStateFloatLimit& iLimit) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("void setPlugState(Model::pStore &, const pMarzelGlobals &, const std::map<std::string, std::string> &, "
          "std::string)");
    // A map that names no product, or another product this one does not accept, is refused.
    if (!isCompatible(iStore, iState)) {
        if (gLogUtilsTraceVerbose) Tavik::trace("Got incompatible state");
        return false;
    }
    const std::vector<int32_t> ids = Model::readIntArray(iStore, Model::nameToIdThrowOnFail(iStore, iSetName.c_str()));
    // Looked up before the loop although it is used after it, so a missing counter raises before
    // any object has been written.
    const int32_t counter = Model::nameToIdThrowOnFail(iStore, "SetStateCounter");
    // The set drives the loop, not the map: a map entry whose name is outside the set has no
    // effect.
    for (size_t position = 0; position < ids.size(); ++position) {
        const int32_t id = ids[position];
        const char* name = iStore->getName(id);
        if (name[0] == 0) continue;
        // Checked on restoring too, because a map may carry such a name. The object isn't given
        // its default either; it keeps its value.
        if (isStateDeniedObject(name)) {
            traceDeniedOnce(name);
            continue;
        }
        // The product check reads this object: it names this product, whichever product
        // wrote the map, or this product's own states would be refused after another's.
        if (std::strcmp(name, kProductName) == 0) continue;
        const bool isString = iStore->getType(id) == Model::kTypeString;
        const auto entry = iState.find(name);
        float value = 0.0f;
        // A string object takes any text and never reaches the parser. For a float object an entry
        // such as "0,5" fails to parse and falls through to the default, just like a missing one.
        if (entry != iState.end() && (isString || plugStateParseFloat(entry->second, value))) {
            if (isTraced(iStore, id))
                Tavik::trace("%3d: %s = %s", static_cast<int>(position), name, entry->second.c_str());
            if (isString)
                storeBytes(iStore, id, entry->second);
            else
                iStore->setFloat(id, iLimit ? iLimit(id, value) : value);
            continue;
        }
        if (gLogUtilsTraceVerbose) Tavik::trace("not in state: %s (will be set to default)", name);
        setDefault(iStore, id, isString, iLimit);
    }
    // Raised after the last object is written, so a changed count means the whole set has been
    // applied.
    iStore->setFloat(counter, iStore->getFloat(counter) + 1.0f);
    return true;
}

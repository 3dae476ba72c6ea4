// Editor image and font names: the tags of a file name, the 1x/2x id pairs, the cache entry of
// a file resource, bitmap command specs and the reading of their integer arguments.
#include "MarzelGUIUtils.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "StringUtils.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

// Interprets the names and command specs of editor images and connects the image and font creators
// to the shared resource cache. parseBitmapFilenameForInfo writes only the values whose tags it
// finds, so callers set defaults beforehand. parseBitmapCommandSpec rewrites
// "file|command|command" as a file name and a chain of steps, each made of "|||", a letter and its
// arguments. Malformed tags and unknown commands are traced and skipped, whereas an odd id throws.
constexpr const char* kUnexpectedId = "getPotentialRetinaResource() unexpected id";
constexpr const char* kLevelSeparator = "|||";
constexpr size_t kMaxTagDigits = 31;
constexpr const char* kCompanionApplication = "Nimbolt";

// Decimal digits from ioAt, at most iMaxDigits, saturated at INT32_MAX; ioAt moves past them.
int32_t readDigits(const std::string& iText, size_t& ioAt, size_t iMaxDigits) {
    // Clamping after each digit keeps the next multiplication far inside 64 bits. Digits beyond
    // saturation are still consumed, up to iMaxDigits. Without a digit the result is 0 and ioAt
    // stays put.
    int64_t value = 0;
    for (size_t read = 0; read < iMaxDigits && ioAt < iText.size() && iText[ioAt] >= '0' && iText[ioAt] <= '9';
         ++read, ++ioAt)
        value = std::min<int64_t>(value * 10 + (iText[ioAt] - '0'), INT32_MAX);
    return int32_t(value);
}

bool startsWithAt(const std::string& iText, size_t iAt, const char* iWord) {
    // compare throws when iAt lies beyond the end of the text, so callers keep it at or below the
    // size. A text that ends too early simply does not match.
    return iText.compare(iAt, std::strlen(iWord), iWord) == 0;
}

bool startsWith(const std::string& iText, const char* iWord) { return startsWithAt(iText, 0, iWord); }

void traceExpectedSeparator(const std::string& iName) {
    Tavik::trace("Expected _ while parsing bitmap name: %s", iName.c_str());
}

// "_2x" at iAt (never before the start of the name).
bool doubleResolutionMarkAt(const std::string& iName, int64_t iAt) {
    return iAt >= 0 && startsWithAt(iName, size_t(iAt), "_2x");
}

std::string calculationStep(char iLetter, const std::string& iArguments) {
    return std::string(kLevelSeparator) + iLetter + iArguments;
}

} // namespace

int32_t marzelReadIntArgument(const std::string& iText) {
    size_t at = 0;
    const bool negative = !iText.empty() && iText[0] == '-';
    if (!iText.empty() && (iText[0] == '-' || iText[0] == '+')) at = 1;
    int64_t value = 0;
    // The clamp is one above INT32_MAX so that "-2147483648" comes out exactly, while "2147483648"
    // is cut to 2147483647 below. Reading stops at the first other character: "12px" gives 12, and
    // an empty text gives 0.
    for (; at < iText.size() && iText[at] >= '0' && iText[at] <= '9'; ++at)
        value = std::min<int64_t>(value * 10 + (iText[at] - '0'), int64_t(INT32_MAX) + 1);
    if (negative) return int32_t(-value);  // down to INT32_MIN
    return int32_t(std::min<int64_t>(value, INT32_MAX));
}

void parseBitmapFilenameForInfo(const std::string& iName, int& ioFrameCount, bool& ioTr, bool& ioDoubleResolution,
                                int& ioTag, SD_BLEND& ioBlendMode) {
    const size_t n = iName.size();
    // Tags count only after the first double underscore. In "knob__fc12_add.png" the first pass
    // reads 12 frames and steps over the underscore, and the second sets the add blend and stops
    // at the dot.
    size_t at = iName.find("__");
    if (at == std::string::npos) {
        at = n;
    } else {
        at += 2;
        // One pass tries every tag once, in a fixed order; a mismatch skips its first character.
        while (true) {
            bool mismatch = false;
            auto tag = [&](char iFirst, const char* iRest) {
                // After a mismatch the remaining tags of this pass are refused, so the next pass
                // tries the whole order again from the following character.
                if (mismatch || at >= n || iName[at] != iFirst) return false;
                if (!startsWithAt(iName, at + 1, iRest)) {
                    traceExpectedSeparator(iName);
                    ++at;
                    mismatch = true;
                    return false;
                }
                at += 1 + std::strlen(iRest);
                return true;
            };
            if (tag('f', "c")) {
                const int32_t frames = readDigits(iName, at, kMaxTagDigits);
                // Missing digits or a zero keep the caller's frame count. The xp tag below has no
                // such condition and stores 0 when no digits follow.
                if (frames > 0) ioFrameCount = frames;
            }
            if (tag('x', "p")) ioTag = readDigits(iName, at, kMaxTagDigits);
            if (tag('s', "creen")) ioBlendMode = SD_BLEND_SCREEN;
            if (tag('a', "dd")) ioBlendMode = SD_BLEND_ADD;
            if (tag('m', "ul")) ioBlendMode = SD_BLEND_MUL;
            if (tag('t', "r")) ioTr = true;
            if (tag('2', "x") && at < n && iName[at] != '.')
                Tavik::trace("Expected . after _2x while parsing bitmap name: %s", iName.c_str());
            if (mismatch) continue;
            if (at >= n || iName[at] == '.') break;
            if (iName[at] != '_') traceExpectedSeparator(iName);
            // Each pass that does not end the loop moves at least one character on, here or in the
            // mismatch branch, so the loop terminates.
            ++at;
        }
    }
    // The reading stopped at "at": a name ending in "_2x" plus a three-letter extension, or
    // "_2x" right before the stop.
    const int64_t stop = int64_t(at);
    // "knob_2x.png" has no tags, so the stop is its length, 11: the dot is at 7 and the mark at 4.
    // In "knob__fc12_2x.png" the loop stops at the dot, and the second branch finds the mark three
    // characters before it.
    if (at >= n && stop >= 4 && iName[size_t(stop - 4)] == '.') {
        if (doubleResolutionMarkAt(iName, stop - 7)) ioDoubleResolution = true;
    } else if (doubleResolutionMarkAt(iName, stop - 3)) {
        ioDoubleResolution = true;
    }
}

int getPotentialRetinaResourceId(int iId, bool iRetina) {
    // This test must come first, because -1 is odd and would throw below. Even ids are the 1x
    // images and the next id is the 2x one: 120 gives 121 for retina.
    if (iId == -1) return -1;
    if (iId % 2 != 0) MARZEL_THROW(std::runtime_error(kUnexpectedId));
    return iRetina ? iId + 1 : iId;
}

pSharedUserResource marzel_getSharedUserResource(int iType, const char* iDomain, const char* iPath, bool iFlat,
                                                 const char* iExtra) {
    const pMarzelGlobals globals = getMarzelGlobals();
    return globals->getSharedUserResourceFromSpec(
        globals->getSharedUserResourceSpec(iType, iDomain, iPath, iFlat, iExtra));
}

void registerMarzelGUIResourceLoaders() {
    marzelGlobals_RegisterEditorResourceFuncs(&createMarzelGUIBitmapFromFiledata, &createMarzelGUIFontFromFiledata,
                                              &marzelProcessBitmap);
}

void parseBitmapCommandSpec(const std::string& iSpec, std::string& oFile, std::string& oCalculation, bool iRetina,
                            bool* oHasResize, bool iHalveFirst) {
    std::vector<std::string> pieces;
    splitString(pieces, iSpec, "|");
    oFile = pieces.empty() ? std::string() : pieces.front();
    // The halving step has to lead the chain, ahead of the steps from the spec.
    oCalculation = iHalveFirst ? calculationStep('d', "") : std::string();
    if (oHasResize) *oHasResize = false;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        // Each prefix includes its trailing space, so "color " cannot match a "colorMul " piece
        // and the order of the tests is free. The substr offsets equal the prefix lengths. With
        // iRetina, "knob.png|resize 10 20" yields the file "knob.png" and the calculation "|||b10
        // 20".
        if (startsWith(piece, "resize ")) {
            oCalculation += calculationStep(iRetina ? 'b' : 'a', piece.substr(7));
            if (oHasResize) *oHasResize = true;
        } else if (startsWith(piece, "color ")) {
            oCalculation += calculationStep('c', piece.substr(6));
        } else if (startsWith(piece, "colorMul ")) {
            oCalculation += calculationStep('f', piece.substr(9));
        } else if (startsWith(piece, "halfRes ")) {
            oCalculation += calculationStep('d', piece.substr(8));
        } else {
            Tavik::trace("parseBitmapCommandSpec() unknown command:  %s", iSpec.c_str());
        }
    }
}

void alertException(const std::string& iText) {
    Tavik::alert(iText.c_str());
    const char* plugin = getMarzelPluginName();
    // The null test must precede startsWith, which builds a std::string from the pointer. The
    // alert above is shown in every case; only the trace depends on the plug-in name and the
    // verbose switch.
    if (plugin != nullptr && startsWith(plugin, kCompanionApplication) && gLogUtilsTraceVerbose)
        Tavik::trace("Nimbolt exception quit!!!");
}

// Meta specs: how a normalised parameter value maps to what users see (29 scale laws), how
// it prints and what its options are. Formats come from script-written text, so they are
// checked when parsed and again when printed, and always printed with snprintf.
#include "Model.h"

#include "CSVParser.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Model {

namespace {

// Turns a spec text into a cMetaData and uses that to map a normalised value to a shown one and
// print it. parseMetaSpec reads the numbers and the quoted section, then calls updateFunction,
// which selects the law from fScaleType. scaleAndFormatValue later runs that law and picks a
// format, an option name or a default text. The metaSpec builders write text in the form the
// parser expects, so a change to either side must be matched in the other. The laws keep no state
// and take their ranges from cScaleTypeData.
constexpr int32_t kSectionBytes = 4096;
// Each pass of the copy loop stores one byte and counts at least one, so at most 4094 bytes land
// in the section and its terminator always fits.
constexpr int32_t kSectionChars = 4094;
// In order: default, type, minimum, maximum, curve, macro minimum and macro maximum.
constexpr int32_t kMaxNumbers = 7;
constexpr int32_t kExponentLimit = 100;  // beyond it a float is inf or 0 anyway
constexpr const char* kFallbackFormat = "%g";
constexpr const char* kNoFormat = "%0.2f dB";
constexpr const char* kMinusInfinity = "-oo dB";

// x limited to 0..1; NaN counts as 0.
float clamp01(float iX) {
    if (!(iX > 0.0f)) return 0.0f;
    return iX < 1.0f ? iX : 1.0f;
}

// Bends 0..1 while keeping both ends, and gives iCurve at the midpoint: with 0.2, x = 0.5 gives
// 0.1 / 0.5 = 0.2. A curve of 0.5 is the straight line.
float curveLaw(float iX, float iCurve) {
    return iCurve * iX / ((2.0f * iCurve - 1.0f) * iX + 1.0f - iCurve);
}

// The option index of x for n options.
int32_t optionIndex(float iX, size_t iCount) {
    // Rounds to the nearest option: of three, x = 0.2 gives 0.9, so index 0, and x = 0.25 gives
    // 1.5 - 0.5 = 1.0, so index 1. iCount must be at least 1, since 0 would wrap around in the
    // subtraction.
    return static_cast<int32_t>(clamp01(iX) * static_cast<float>(iCount - 1) + 0.5f);
}

// Narrows the travel to a part of the range: with 0.25 and 0.75, x = 0 gives 0.25 and x = 1 gives
// 0.75.
float makro(float iX, const cScaleTypeData* iData) {
    return iData->fMacroMin + (iData->fMacroMax - iData->fMacroMin) * iX;
}

float gainLaw(float iX, float iThreshold, float iSlope, float iOffset) {
    // NaN fails every comparison, so it needs its own test to end as silence.
    if (iX < iThreshold || std::isnan(iX)) return 0.0f;
    const float y = std::min(iX, 4.0f);
    // This is a level in dB. The -1/y term makes it plunge near zero: the slider law gives 40 - 29
    // - 1 = 10 dB at 1, but about -128.6 dB at 0.01.
    const float d = (iSlope * y - iOffset) + (-1.0f / y);
    return powf(10.0f, d * 0.05f);
}

// Prints text that holds no conversion: "%%" gives one "%", every other byte stands.
int32_t printLiteral(char* oBuffer, int32_t iBufferSize, const char* iText) {
    int32_t length = 0;
    for (const char* p = iText; *p; ++p, ++length) {
        if (p[0] == '%' && p[1] == '%') ++p;
        if (length < iBufferSize - 1) oBuffer[length] = *p;
    }
    if (iBufferSize > 0) oBuffer[std::min(length, iBufferSize - 1)] = 0;
    // Like snprintf, returns the full length even when the buffer held less, so a result of
    // iBufferSize or more means the text was cut.
    return length;
}

} // namespace

//==== the laws ====

float Scale_Linear(float iX, const cScaleTypeData* iData) {
    return iData->fMin + (iData->fMax - iData->fMin) * iX;
}

// Equal steps of x multiply by equal factors: 20 to 20000 gives about 632 at x = 0.5. Both limits
// must be non-zero and of the same sign, or the logarithm has no usable value.
float Scale_Log(float iX, const cScaleTypeData* iData) {
    return iData->fMin * expf(iX * logf(iData->fMax / iData->fMin));
}

float Scale_PLog(float iX, const cScaleTypeData* iData) {
    const float lo = iData->fMin, hi = iData->fMax;
    // The factor t pulls the end with the smaller magnitude down to 0, which a plain logarithmic
    // law can't reach. From 1 to 100, x = 0 gives 0, x = 0.5 gives 10 * 0.5 = 5 and x = 1 gives
    // 100.
    const float t = std::fabs(lo) < std::fabs(hi) ? iX : 1.0f - iX;
    const float r = lo * expf(iX * logf(hi / lo)) * t;
    if (hi >= 0.0f) return std::clamp(r, 0.0f, std::max(lo, hi));
    return std::clamp(r, std::min(lo, hi), 0.0f);
}

// Interpolates between signed roots, then squares with the sign kept, so ranges across zero work:
// -100 to 100 gives -5 and thus -25 at x = 0.25.
float Scale_Square(float iX, const cScaleTypeData* iData) {
    auto s = [](float v) { return v >= 0.0f ? sqrtf(v) : -sqrtf(-v); };
    const float a = s(iData->fMin), b = s(iData->fMax);
    const float y = a + (b - a) * iX;
    return y * std::fabs(y);
}

// The same idea with cube roots: 0 to 8 gives 1 at x = 0.5. A limit of 0 works, since logf(0) is
// minus infinity and expf turns that into 0.
float Scale_Cube(float iX, const cScaleTypeData* iData) {
    auto k = [](float v) { return v >= 0.0f ? expf(logf(v) * (1.0f / 3.0f)) : -expf(logf(-v) * (1.0f / 3.0f)); };
    const float a = k(iData->fMin), b = k(iData->fMax);
    const float y = a + (b - a) * iX;
    return y * y * y;
}

float Scale_SymCurve(float iX, const cScaleTypeData* iData) {
    return iData->fMin + (iData->fMax - iData->fMin) * curveLaw(iX, iData->fCurve);
}

float Scale_LogCut(float iX, const cScaleTypeData* iData) {
    float x = iX;
    // Both outer pieces meet the middle one at 0.04 and 0.96 but are steeper, so the ends
    // overshoot the limits: x = 0 becomes -0.184 and x = 1 becomes 1.092. A range of 20 to 20000
    // thus runs from about 5.6 to about 37800.
    if (iX <= 0.04f)
        x = (iX - 0.04f) * 5.6f + 0.04f;
    else if (iX >= 0.96f)
        x = ((iX - 1.0f) + 0.04f) * 3.3f + 1.0f - 0.04f;
    return iData->fMin * expf(x * logf(iData->fMax / iData->fMin));
}

float Scale_EnvelopeTime(float iX, const cScaleTypeData* iData) {
    const float q = iX * iX;
    // Gives 0 at 0 and 0.35 / 0.35 = 1 at 1, with fine resolution at the low end: x = 0.5 gives
    // 0.0875 / 0.575, about 0.15 of the range.
    const float t = 0.35f * q / ((q * -0.3f + 1.0f) - 0.35f);
    return iData->fMin + (iData->fMax - iData->fMin) * t;
}

float Scale_EnvelopeLevel(float iX, const cScaleTypeData*) {
    if (iX < 0.02f || std::isnan(iX)) return 0.0f;
    // A level in dB that reaches 25 - 24 - 1 = 0 at x = 1, so the gain there is 1. The constant
    // below is ln 10, which makes expf a power of ten.
    const float d = (25.0f * iX - 24.0f) + (-1.0f / iX);
    return expf(d * 0.05f * 2.3025851f);
}

float Scale_SliderToGain(float iX, const cScaleTypeData*) {
    return gainLaw(iX, 0.01f, 40.0f, 29.0f);
}

float Scale_KnobToGain(float iX, const cScaleTypeData*) {
    return gainLaw(iX, 0.005f, 18.0f, 7.0f);
}

// Here fCurve is the value wanted at x = 0.5, in the units of the range, and not a 0..1 shape. For
// 0 to 100 with 10 in the middle, c is 0.1 and x = 0.5 gives 10. The limits must differ.
float Scale_Fit3(float iX, const cScaleTypeData* iData) {
    const float c = (iData->fCurve - iData->fMin) / (iData->fMax - iData->fMin);
    return iData->fMin + (iData->fMax - iData->fMin) * curveLaw(iX, c);
}

// The Makro laws pass x through makro first and then apply the plain law: Linear over 0 to 100
// with a macro range of 0.25 to 0.75 gives 25 to 75.
float Scale_Makro_Linear(float iX, const cScaleTypeData* d) { return Scale_Linear(makro(iX, d), d); }
float Scale_Makro_Log(float iX, const cScaleTypeData* d) { return Scale_Log(makro(iX, d), d); }
float Scale_Makro_PLog(float iX, const cScaleTypeData* d) { return Scale_PLog(makro(iX, d), d); }
float Scale_Makro_Square(float iX, const cScaleTypeData* d) { return Scale_Square(makro(iX, d), d); }
float Scale_Makro_Cube(float iX, const cScaleTypeData* d) { return Scale_Cube(makro(iX, d), d); }
float Scale_Makro_SymCurve(float iX, const cScaleTypeData* d) { return Scale_SymCurve(makro(iX, d), d); }
float Scale_Makro_LogCut(float iX, const cScaleTypeData* d) { return Scale_LogCut(makro(iX, d), d); }
float Scale_Makro_EnvelopeTime(float iX, const cScaleTypeData* d) { return Scale_EnvelopeTime(makro(iX, d), d); }
float Scale_Makro_EnvelopeLevel(float iX, const cScaleTypeData* d) { return Scale_EnvelopeLevel(makro(iX, d), d); }
float Scale_Makro_SliderToGain(float iX, const cScaleTypeData* d) { return Scale_SliderToGain(makro(iX, d), d); }
float Scale_Makro_KnobToGain(float iX, const cScaleTypeData* d) { return Scale_KnobToGain(makro(iX, d), d); }
float Scale_Makro_Fit3(float iX, const cScaleTypeData* d) { return Scale_Fit3(makro(iX, d), d); }

float Scale_Disabled(float iX, const cScaleTypeData*) {
    return iX;
}

float Scale_Options(float iX, const cScaleTypeData* iData) {
    if (!iData->fOptions || iData->fOptions->size() < 2) return iX;
    return (*iData->fOptions)[static_cast<size_t>(optionIndex(iX, iData->fOptions->size()))].second;
}

// Takes an option's value back to its position: with values 0, 5 and 10, 5 gives 1 / 2 = 0.5,
// which Scale_Options maps to 5 again. The first match within the tolerance wins, and an unknown
// value gives 0.
float Scale_OptionsR(float iX, const cScaleTypeData* iData) {
    if (!iData->fOptions) return 0.0f;
    const tOptions& options = *iData->fOptions;
    for (size_t i = 0; i < options.size(); ++i) {
        if (std::fabs(options[i].second - iX) < 0.0001f)
            return options.size() < 2 ? 0.0f : static_cast<float>(i) / static_cast<float>(options.size() - 1);
    }
    if (gLogUtilsTraceVerbose) Tavik::trace("MSOR not found!");
    return 0.0f;
}

void cScaleTypeData::updateFunction() {
    // Indexed directly by fScaleType, so the order of entries must match the numbering of the
    // scale types. Call updateFunction after each change of the type, or the old law stays in use.
    static constexpr tScaleFunction kLaws[kScaleTypeCount] = {
        Scale_Linear, Scale_Log, Scale_PLog, Scale_Square, Scale_Cube, Scale_SymCurve, Scale_LogCut,
        Scale_EnvelopeTime, Scale_EnvelopeLevel, Scale_SliderToGain, Scale_KnobToGain, Scale_Fit3,
        Scale_Makro_Linear, Scale_Makro_Log, Scale_Makro_PLog, Scale_Makro_Square, Scale_Makro_Cube,
        Scale_Makro_SymCurve, Scale_Makro_LogCut, Scale_Makro_EnvelopeTime, Scale_Makro_EnvelopeLevel,
        Scale_Makro_SliderToGain, Scale_Makro_KnobToGain, Scale_Makro_Fit3,
        Scale_Disabled, Scale_Linear, Scale_Disabled, Scale_Linear, Scale_Options};
    // Cleared first so that an inverse from an earlier options type doesn't survive a change of
    // type.
    fScaleR = nullptr;
    if (fScaleType < 0 || fScaleType >= kScaleTypeCount) {
        fScale = Scale_Disabled;
        return;
    }
    fScale = kLaws[fScaleType];
    if (fScaleType == kScale_Bipolar || fScaleType == kScale_Bipolar2) {
        // Overwrites whatever limits the spec gave.
        fMin = -1.0f;
        fMax = 1.0f;
    }
    if (fScaleType == kScale_Options) fScaleR = Scale_OptionsR;
}

//==== numbers, formats and printing ====

float stport_atof(const char* iText, int32_t* ioAdvance) {
    const char* p = iText;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    float v = 0.0f;
    int32_t e = 0;
    while (*p >= '0' && *p <= '9') v = v * 10.0f + static_cast<float>(*p++ - '0');
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            v = v * 10.0f + static_cast<float>(*p++ - '0');
            // Fraction digits beyond any float's reach would only push e out of int range.
            if (e > -INT_MAX / 2) --e;
        }
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool negativeExponent = false;
        if (*p == '+' || *p == '-') negativeExponent = *p++ == '-';
        int32_t exponent = 0;
        while (*p >= '0' && *p <= '9') {
            // Stops the exponent at 9999 at most, so it can't overflow, while the remaining digits
            // are still consumed and counted in the advance.
            if (exponent < 10 * kExponentLimit) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        e += negativeExponent ? -exponent : exponent;
    }
    // Bounds the two loops below to 100 and 164 steps, however large the written exponent.
    e = std::clamp(e, -kExponentLimit - 64, kExponentLimit);
    for (; e > 0; --e) v = v * 10.0f;
    for (; e < 0; ++e) v = v * 0.1f;
    if (ioAdvance) *ioAdvance += static_cast<int32_t>(p - iText);
    return negative ? -v : v;
}

// Accepts exactly one conversion that takes a plain int or double: "%.1f Hz" and "%d%%" pass,
// while "%s", "%ld", "%*d" and text without a conversion fail. oIsInt is written only if the scan
// reaches the end, so read it only after a true result.
bool isSafeValueFormat(const char* iFormat, bool* oIsInt) {
    int32_t conversions = 0;
    bool isInt = false;
    for (const char* p = iFormat; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        for (int32_t digits = 0; *p >= '0' && *p <= '9'; ++p)
            if (++digits > 2) return false;
        if (*p == '.') {
            ++p;
            for (int32_t digits = 0; *p >= '0' && *p <= '9'; ++p)
                if (++digits > 2) return false;
        }
        // The test for 0 is needed because strchr also finds the terminator, which would let a
        // format ending in "%5" through.
        if (*p == 0 || !std::strchr("diuxXoceEfFgGaA", *p)) return false;
        isInt = std::strchr("diuxXoc", *p) != nullptr;
        if (++conversions > 1) return false;
    }
    if (oIsInt) *oIsInt = isInt;
    return conversions == 1;
}

namespace {

int32_t printValue(char* oBuffer, int32_t iBufferSize, const char* iFormat, float iValue) {
    bool isInt = false;
    if (!isSafeValueFormat(iFormat, &isInt)) {
        iFormat = kFallbackFormat;
        isInt = false;
    }
    // snprintf takes the argument's type from the format, so a float conversion must get a double
    // and an integer one an int.
    if (!isInt) return std::snprintf(oBuffer, static_cast<size_t>(iBufferSize), iFormat, static_cast<double>(iValue));
    // Converting NaN or an out-of-range float to int is undefined, so those cases are pinned
    // first. The rest truncates toward zero: 2.9 prints as 2 with "%d".
    int32_t n = 0;
    if (std::isnan(iValue))
        n = 0;
    else if (iValue >= 2147483520.0f)  // the largest float below 2^31
        n = INT_MAX;
    else if (iValue <= -2147483648.0f)
        n = INT_MIN;
    else
        n = static_cast<int32_t>(iValue);
    return std::snprintf(oBuffer, static_cast<size_t>(iBufferSize), iFormat, n);
}

} // namespace

int32_t cMetaData::scaleAndFormatValue(char* oBuffer, int32_t iBufferSize, float iX) const {
    if (oBuffer == nullptr || iBufferSize <= 0) return 0;
    const char* format = nullptr;
    bool literal = false;  // an option name or the minus-infinity text: printed as it stands
    const tOptions* options = fScaleData.fOptions.get();
    // A format wins over option names, so with both present the option's value is printed, not its
    // name.
    if (fFormat) {
        format = fFormat->c_str();
    } else if (options && !options->empty()) {
        format = (*options)[static_cast<size_t>(optionIndex(iX, options->size()))].first.c_str();
        literal = true;
    }
    float v = fScaleData.scale(iX);
    const int32_t type = fScaleData.fScaleType;
    if (type == kScale_SliderToGain || type == kScale_KnobToGain) {
        if (iX < 0.005f) {
            if (format == nullptr) {
                format = kMinusInfinity;
                literal = true;
            }
        } else {
            // The gain laws return a factor, shown here in dB: at x = 1 the slider gives about
            // 3.162, printed as "10.00 dB" by the default format.
            v = 20.0f * log10f(v);
        }
    }
    // Option names go through printLiteral and never serve as a format, so a "%d" in a name can't
    // make snprintf read an argument.
    if (literal) return printLiteral(oBuffer, iBufferSize, format);
    return printValue(oBuffer, iBufferSize, format ? format : kNoFormat, v);
}

//==== parsing and building ====

void parseMetaSpec(const char* iSpec, cMetaData* oMeta, bool iReadStrings) {
    if (iSpec == nullptr || oMeta == nullptr) return;
    float numbers[kMaxNumbers];
    int32_t count = 0;
    int32_t pos = 0;
    // Without the exact "{ " start no numbers are read and pos stays 0, so a text that begins with
    // a quote can still supply a section.
    if (iSpec[0] == '{' && iSpec[1] == ' ') {
        pos = 2;
        while (count < kMaxNumbers && (iSpec[pos] == '-' || (iSpec[pos] >= '0' && iSpec[pos] <= '9'))) {
            // stport_atof moves pos past the number. A ", " must follow for the scan to go on, and
            // it also leaves pos on the opening quote of the section.
            numbers[count++] = stport_atof(iSpec + pos, &pos);
            if (iSpec[pos] == ',' && iSpec[pos + 1] == ' ')
                pos += 2;
            else
                break;
        }
    }

    if (iReadStrings && iSpec[pos] == '"') {
        char section[kSectionBytes];
        int32_t length = 0;
        const char* p = iSpec + pos + 1;
        for (int32_t read = 0; *p && *p != '"' && read < kSectionChars; ++read) {
            // A backslash makes the next byte ordinary, so \" doesn't end the section. This is
            // undone before the CSV parser sees the text.
            if (*p == '\\' && p[1] != 0) {
                ++p;
                ++read;
            }
            section[length++] = *p++;
        }
        section[length] = 0;
        try {
            const CSVParser<char> table(section, length, ',', '"', '\r', '\n');
            const int32_t rows = table.GetRowCount();
            int32_t row = 0;
            // The rows are taken in fixed order: "@def", then "@format", each optional, then
            // options. A "@def" after "@format" would be read as an option.
            if (row < rows && std::strcmp(table.GetCell(row, 0), "@def") == 0) {
                oMeta->fDefaultText = std::make_shared<std::string>(table.GetCell(row, 1));
                ++row;
            }
            if (row < rows && std::strcmp(table.GetCell(row, 0), "@format") == 0) {
                const char* format = table.GetCell(row, 1);
                oMeta->fFormat = std::make_shared<std::string>(isSafeValueFormat(format, nullptr) ? format : kFallbackFormat);
                ++row;
            }
            if (row < rows) {
                auto options = std::make_shared<tOptions>();
                // Each remaining row is a name and its value: "Off,0" and "On,1" give two options.
                for (; row < rows; ++row)
                    options->emplace_back(table.GetCell(row, 0),
                                          static_cast<float>(ConvertLeadingTextToDouble(table.GetCell(row, 1))));
                oMeta->fScaleData.fOptions = options;
            }
        } catch (const xTQException& e) {
            // Only the section is given up: fields set before the exception remain, and the
            // numbers below still apply.
            Tavik::trace("parseMetaSpec: section ignored (%s)", e.what());
        }
    }

    oMeta->fDefaultValue = count > 0 ? numbers[0] : 0.0f;
    cScaleTypeData& d = oMeta->fScaleData;
    const float type = count >= 2 ? numbers[1] : -1.0f;
    // Only a whole number from 0 to 28 counts as a type, so 3.5 or a missing one disables scaling
    // and leaves the limits as they were.
    if (count >= 2 && std::floor(type) == type && type >= 0.0f && type <= 28.0f) {
        d.fScaleType = static_cast<int32_t>(type);
        d.fMin = count >= 3 ? numbers[2] : 0.0f;
        d.fMax = count >= 4 ? numbers[3] : 1.0f;
        d.fCurve = count >= 5 ? numbers[4] : 0.5f;
        d.fMacroMin = count >= 6 ? numbers[5] : 0.25f;
        d.fMacroMax = count >= 7 ? numbers[6] : 0.75f;
    } else {
        d.fScaleType = kScale_Disabled;
    }
    // Comes last, since it needs the final type and may replace the limits just set.
    d.updateFunction();
}

namespace {
// In the C locale: the text is read back by parseMetaSpec and by scripts, which take only a dot.
std::string printSpec(float iDefault, int32_t iType, float iMin, float iMax, float iCurve, const char* iFormat) {
    // iFormat is inserted unescaped, so a quote in it would end the section early. The macro range
    // isn't written, so the parser fills in 0.25 and 0.75.
    return FormatInCLocale("{ %f, %d, %f, %f, %f, \"@format,%s\" }", static_cast<double>(iDefault), iType,
                           static_cast<double>(iMin), static_cast<double>(iMax), static_cast<double>(iCurve),
                           iFormat ? iFormat : "%f");
}
} // namespace

std::string metaSpec(float iDefault, eScaleType iType, float iMin, float iMax, float iCurve, const char* iFormat) {
    return printSpec(iDefault, iType, iMin, iMax, iCurve, iFormat);
}

std::string metaSpecFit3(float iMin, float iMiddle, float iMax, float iDefault, const char* iFormat) {
    // The middle value goes in the curve's place, where Scale_Fit3 expects it.
    return printSpec(iDefault, kScale_Fit3, iMin, iMax, iMiddle, iFormat);
}

} // namespace Model

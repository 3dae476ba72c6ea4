/*
 * Keeps one table of names, ranges, defaults and display formats, indexed by the number FindParam
 * returns. The range, text and set methods read the same row. SetParam stores the sanitized value
 * and raises fRecalculate only when it differs from the stored one, so repeating a value triggers
 * no recalculation.
 */
#include "AEDistortionParams.h"

#include "AENonLinearDsp.h"

#include <cmath>
#include <iterator>

namespace {

struct sParamInfo {
    const char* name;
    float min, max, initial;
    const char* format;  // nullptr: no display text
};

// The initial "shape" is each plug's own; the table's entry serves only its range.
constexpr sParamInfo kParams[] = {
    {"amount", 0.0f, 100.0f, 0.0f, "%.0f"},       {"distDB", -100.0f, 100.0f, 0.0f, "%.2f"},
    {"distLP", 20.0f, 20000.0f, 20000.0f, "%.0f"}, {"highFreq", 20.0f, 20000.0f, 20000.0f, "%.0f"},
    {"lowFreq", 20.0f, 20000.0f, 20.0f, "%.0f"},   {"mix", 0.0f, 100.0f, 100.0f, "%.0f"},
    {"passDB", -100.0f, 100.0f, 0.0f, "%.2f"},     {"refLevel", -100.0f, 100.0f, 0.0f, "%.2f"},
    {"shape", 0.0f, 3.0f, 0.0f, nullptr}};
// Checks only the count: rows must also stay in eParam order, since the enum value is the row
// index.
static_assert(std::size(kParams) == abcAEDistortionParams::kParamCount);

} // namespace

int abcAEDistortionParams::FindParam(const std::string& iName) {
    for (int i = 0; i < kParamCount; ++i)
        if (iName == kParams[i].name) return i;
    return -1;
}

// An unknown index leaves both outputs untouched.
void abcAEDistortionParams::GetParamRange(int iIndex, float& oMin, float& oMax) {
    if (iIndex < 0 || iIndex >= kParamCount) return;
    oMin = kParams[iIndex].min;
    oMax = kParams[iIndex].max;
}

bool abcAEDistortionParams::ConvertParamValueToText(int iIndex, float iValue, std::string& oText) {
    if (iIndex < 0 || iIndex >= kParamCount || !kParams[iIndex].format) return false;
    AENonLinear::formatParamText(kParams[iIndex].format, iValue, oText);
    return true;
}

void abcAEDistortionParams::SetParam(int iIndex, float iValue) {
    if (iIndex < 0 || iIndex >= kParamCount) return;
    const sParamInfo& info = kParams[iIndex];
    const float initial = iIndex == kShape ? static_cast<float>(fDefaultShape) : info.initial;
    const float value = AENonLinear::sanitizeParam(iValue, info.min, info.max, initial);
    if (iIndex == kShape) {
        // Truncation, not rounding, picks the shape: 2.9 gives 2, and only the top of the range,
        // 3.0, gives 3.
        const int32_t shape = static_cast<int32_t>(truncf(value));
        if (shape != fShape) {
            fShape = shape;
            fRecalculate = true;
        }
        return;
    }
    // Same order as eParam; kShape, the last index, has already returned, so iIndex stays within
    // these eight.
    float* const fields[] = {&fAmount, &fDistDB, &fDistLP, &fHighFreq, &fLowFreq, &fMix, &fPassDB, &fRefLevel};
    if (*fields[iIndex] != value) {
        *fields[iIndex] = value;
        fRecalculate = true;
    }
}

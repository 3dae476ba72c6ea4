// The sample library's own small readers on arbitrary bytes: the input as a "<kit piece>_mods.txt"
// tuning text applied to a kit piece's stacks (every stroke 0 .. 127 but a few, at rates from
// their files between 1/512 and just below 16), and its first line as a stack or ".kpinfo"
// file name (kit-piece id, stroke text). Oracle: every stack's rate stays above 0 and below
// 16 whatever the rows ask, and no more rows are reported than the text has; a name gives an
// id of at most 6 characters and a stroke of at most 3, or an exception.
#include "AEMultiSample.h"
#include "MarzelGlobalsInternal.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace {

// A stack that is only a rate.
class cRateOnlyStack final : public iMultiSample {
public:
    explicit cRateOnlyStack(double iRate) : fRate(iRate) {}
    bool GetAltByNormalized(float, iSampleDataLayer*&, float*, float*) override { return false; }
    bool GetAltByVelocity(int, bool, float&, iSampleDataLayer*&) override { return false; }
    bool GetAltByVelocity2(int, int, bool, float, float&, iSampleDataLayer*&) override { return false; }
    void UpdateSampleUsageCount(int, const PemThreads::AtomicInt*) override {}
    void CalcLoadingProgress(int& oHead, int& oFull, int& oTotal, const PemThreads::AtomicInt*, bool) override {
        oHead = oFull = oTotal = 0;
    }
    void TouchSamples(eAELoadPriority, int, int, const PemThreads::AtomicInt*) override {}
    const std::vector<float>& GetStereoChannelGains() override { return fGains; }
    double GetStackRateAdjust() override { return fRate; }
    void SetStackRateAdjust(double iRate) override { fRate = iRate; }
    bool HasRmsEnvelope() override { return false; }
    float GetReleaseMatchingMindB() override { return 0.0f; }
    float GetReleaseMatchingMaxdB() override { return 0.0f; }

private:
    double fRate;
    std::vector<float> fGains;
};

void check(bool iHolds) {
    if (!iHolds) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string text(reinterpret_cast<const char*>(iData), iSize);

    std::map<int, pMultiSample> stacks;
    const double kRates[] = {1.0, 0.25, 15.99, 1.0 / 512.0, 2.0};
    for (int stroke = 0; stroke <= 127; ++stroke) {
        if (stroke % 13 == 5) continue;  // no stack
        stacks[stroke] = stroke % 17 == 3 ? nullptr : pMultiSample(std::make_shared<cRateOnlyStack>(kRates[stroke % 5]));
    }
    const std::vector<std::string> refused = applyKitPieceTuning(text, &stacks);
    size_t lines = 1;
    for (char c : text) lines += c == '\n' || c == '\r';
    check(refused.size() <= lines);
    for (const auto& [stroke, stack] : stacks) {
        if (!stack) continue;
        const double rate = stack->GetStackRateAdjust();
        check(rate > 0.0 && rate < 16.0);
    }
    check(applyKitPieceTuning(text, nullptr).empty());

    const std::string name = text.substr(0, text.find_first_of("\r\n"));
    try {
        const int id = getGIdFromFilename(name);
        check(id >= -99999 && id <= 999999);  // 6 characters of strtoll
    } catch (const std::exception&) {
    }
    try {
        check(getStrokeFromStackFilename(name).size() <= 3);
    } catch (const std::out_of_range&) {
        check(name.size() < 7 || (name.size() < 19 && name.size() > 3 && name[2] == '-' && name[3] == '-'));
    }
    return 0;
}

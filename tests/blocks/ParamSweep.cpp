/*
 * Drives one block class through hostile parameter values at several sample rates and returns what
 * went wrong as text. Each rate gets a fresh rig; within a rate the same block takes every value
 * in turn without a new prepare, so state left by one run can reach the next. Failures are
 * collected rather than asserted, which leaves the reporting to the calling test.
 */
#include "ParamSweep.h"

#include "DebugUtils.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace BlockTest {

namespace {

constexpr float kMaxPeak = 100.0f;          // +40 dBFS
// Only a runaway loop, not a budget (speed is measured by the benchmarks): a batch that
// clears rings of seconds of audio may take a good part of a second on a loaded machine.
constexpr double kHangSeconds = 10.0;
constexpr size_t kMaxFailures = 20;

// Default stream formatting keeps tiny values readable: 1e-45f prints as 1.4013e-45, where
// std::to_string would give 0.000000.
std::string valueText(float iValue) {
    std::ostringstream text;
    text << iValue;
    return text.str();
}

} // namespace

const std::vector<float>& sweepValues() {
    static const std::vector<float> values = {std::numeric_limits<float>::quiet_NaN(),
                                              std::numeric_limits<float>::infinity(),
                                              -std::numeric_limits<float>::infinity(),
                                              1e30f, -1e30f, -1.0f, 0.0f, 1e-45f, 0.5f, 1.0f, 1.0001f, 2.0f};
    return values;
}

const std::vector<float>& sweepRates() {
    static const std::vector<float> rates = {8000.0f, 44100.0f, 96000.0f, 192000.0f, 0.0f,
                                             std::numeric_limits<float>::quiet_NaN(), 499.0f};
    return rates;
}

std::vector<std::string> sweepParameters(const cSweepCase& iCase, size_t* oParamCount) {
    std::vector<std::string> failures;
    auto fail = [&](const std::string& iText) {
        // Texts past the limit are dropped, but the sweep still runs to its end.
        if (failures.size() < kMaxFailures) failures.push_back(iText);
    };
    for (float rate : sweepRates()) {
        cBlockRig rig;
        rig.create(iCase.className, iCase.args, iCase.prefix);
        if (iCase.afterCreate) iCase.afterCreate(rig);
        const int32_t channels = 2;
        cSignal input = cSignal::noise(channels, iCase.level, iCase.noiseBatches, 7)
                            .then(cSignal::silence(channels, iCase.silentBatches));
        for (const std::string& port : iCase.audioInputs) rig.feed(port, input);
        // 0x90 and 0x80 are MIDI note-on and note-off: notes 60 and 67 both start and both end.
        // They are fed once per rig, not again before each run.
        for (const std::string& port : iCase.midiInputs)
            rig.feedMidi(port, {{0, 0, 0x90, 60, 100}, {0, 17, 0x90, 67, 1}, {2, 63, 0x80, 60, 0}, {3, 5, 0x80, 67, 64}});
        // NaN fails both comparisons, so it counts as invalid along with 0 and 499.
        const bool valid = rate >= 500.0f && rate <= 500000.0f;
        if (!valid) rig.prepare(44100.0f);
        rig.prepare(rate);

        const std::vector<std::string> params = rig.parameterNames(iCase.prefix);
        if (oParamCount != nullptr) *oParamCount = params.size();
        std::vector<float> defaults;
        // Read after prepare and before the first set, so changes made by afterCreate count as
        // defaults.
        for (const std::string& name : params) defaults.push_back(rig.get(name));

        // Each parameter alone, then all of them (index params.size()).
        for (float value : sweepValues()) {
            // The bound is inclusive for the extra all-at-once pass: 13 parameters give 14 runs
            // per value, so 12 values at 7 rates make 1176 runs.
            for (size_t which = 0; which <= params.size(); ++which) {
                // Writing every parameter each time also puts the one tested before back to its
                // default.
                for (size_t p = 0; p < params.size(); ++p)
                    rig.set(params[p], which == params.size() || which == p ? value : defaults[p]);
                for (const std::string& port : iCase.audioInputs) rig.refeed(port, input);
                const cRunResult run = rig.run(iCase.noiseBatches + iCase.silentBatches);
                const std::string where = iCase.className + " at " + valueText(rate) + " Hz, " +
                                          (which == params.size() ? std::string("all parameters") : params[which]) +
                                          " = " + valueText(value) + ": ";
                if (run.allocations != 0) fail(where + std::to_string(run.allocations) + " allocations");
                // The peak is compared only for finite output, so a NaN or infinity gives one
                // failure instead of two.
                if (!run.allFinite()) fail(where + "output not finite");
                else if (run.peak() > kMaxPeak) fail(where + "peak " + valueText(run.peak()));
                if (run.slowestBatchSeconds > kHangSeconds) fail(where + "a batch took " + valueText(static_cast<float>(run.slowestBatchSeconds)) + " s");
            }
        }
        for (size_t p = 0; p < params.size(); ++p) rig.set(params[p], defaults[p]);
    }
    while (Tavik::deliverAudioThreadAlerts()) {
    }
    return failures;
}

} // namespace BlockTest

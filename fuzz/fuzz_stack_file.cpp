// Stack files on arbitrary bytes: the first byte gives the key offset, the rest is the text,
// parsed against a store in which a name exists or not by its hash (some as streamed SOLK
// samples, which are never opened here). Oracle: a stack or xTQFormatException; for a stack,
// every velocity, level and pick form gives a valid layer and a finite gain, and envelope
// lookups are finite.
#include "AELoopedSample.h"
#include "AERawSample.h"
#include "AESOLKSample.h"
#include "AESampleManager.h"
#include "AESplicedSample.h"
#include "DebugUtils.h"
#include "MQStack.h"
#include "TQExceptions.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

// Owns every supplier it hands out as a raw pointer, so those pointers hold only as long as the
// store. Load and unload requests do nothing, which is why the store needs no thread and no disk.
class cHashStore final : public iAESampleManager {
public:
    void ScanSampleFile(const std::string&, const std::string&, const iAESampleScanEntry&) override {}
    void PublishSamples() override {}
    iAESampleDataSupplier* FindSample(const std::string& iName) override {
        const size_t hash = std::hash<std::string>()(iName);
        // The remainder alone decides the answer: 0 is a missing sample, 1 a streamed one, 2 a raw
        // one in memory. A name therefore gets the same answer each time it is looked up.
        if (hash % 3 == 0) return nullptr;
        // The first lookup of a name inserts an empty slot, filled below; later lookups return the
        // same object, so two layers naming one sample share it.
        auto& slot = fOwned[iName];
        if (!slot) {
            if (hash % 3 == 1) {
                cAESampleSpec spec;
                spec.name = iName;
                slot = std::make_unique<cAESOLKSample>(this, spec);
            } else {
                // 64 frames at 48 kHz last about 1.3 ms, so the level queries at 0.14 and 5
                // seconds in checkPick lie far past the end. Both channels share one vector.
                const pAESampleChannel channel = std::make_shared<std::vector<float>>(64, 0.25f);
                const pAESampleChannel channels[2] = {channel, channel};
                slot = std::make_unique<cAERawSample>(48000.0f, channels);
            }
        }
        return slot.get();
    }
    iAESampleDataSupplier* CreateSplicedSample(iAESampleDataSupplier* iA, int iFrameA, iAESampleDataSupplier* iB,
                                               int iFrameB) override {
        return keep(std::make_unique<cAESplicedSample>(iA, iFrameA, iB, iFrameB));
    }
    iAESampleDataSupplier* CreateLoopedSample(iAESampleDataSupplier* iSource, int iStart, int iEnd) override {
        return keep(std::make_unique<cAELoopedSample>(iSource, iStart, iEnd));
    }
    void AddLoadJobs(int, const cAELoadJob*) override {}
    bool AddUnloadJob(iAESampleDataSupplier*, std::atomic<int>&) override { return false; }
    void PriorityDrop() override {}
    void StartManaging() override {}
    bool StopManaging() override { return false; }
    bool IsDoneLoading() const override { return true; }

private:
    iAESampleDataSupplier* keep(std::unique_ptr<iAESampleDataSupplier> iSample) {
        // The pointer is taken before the move, which leaves iSample null.
        iAESampleDataSupplier* sample = iSample.get();
        fDerived.push_back(std::move(iSample));
        return sample;
    }
    std::map<std::string, std::unique_ptr<iAESampleDataSupplier>> fOwned;
    // Declared after fOwned and so destroyed before it: spliced and looped samples go before the
    // looked-up samples they were built from.
    std::vector<std::unique_ptr<iAESampleDataSupplier>> fDerived;
};

// Missing samples would alert on every input: the first alert is cancelled, which silences the rest.
bool cancel(const std::string&, const std::string&, void*) { return false; }

// Traps directly, so the checks also hold in builds where assert is compiled out.
void check(bool iHolds) {
    if (!iHolds) __builtin_trap();
}

// A lookup that picked nothing passes unchecked. Otherwise the layer must be one of the stack's
// own by address, which also rules out null, and this is settled before iLayer is dereferenced.
void checkPick(scAEStack& ioStack, bool iPicked, iSampleDataLayer* iLayer, float iGain) {
    if (!iPicked) return;
    bool known = false;
    for (const cAEStackLayer& layer : ioStack.GetLayers()) known = known || iLayer == &layer;
    check(known && std::isfinite(iGain));
    check(std::isfinite(iLayer->GetRMSdBAtTime(0.0f)) && std::isfinite(iLayer->GetRMSdBAtTime(0.14f)) &&
          std::isfinite(iLayer->GetRMSdBAtTime(5.0f)) && std::isfinite(iLayer->GetRMSdBPeak()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    // The static initialiser runs on the first input only, before any stack is built.
    static const bool kSilenced = [] {
        Tavik::setAlertSink(&cancel, nullptr);
        return true;
    }();
    (void)kSilenced;
    if (iSize == 0) return 0;
    // The signed remainder keeps the offset within -63 to 63: byte 100 gives 36, byte 200 is -56
    // and stays -56, byte 128 is -128 and gives 0.
    const int keyOffset = static_cast<int8_t>(iData[0]) % 64;
    // The explicit length keeps zero bytes inside the text; a one-byte input gives an empty text.
    const std::string text(reinterpret_cast<const char*>(iData) + 1, iSize - 1);
    // Declared before the stack so that it is destroyed after it.
    cHashStore store;
    std::unique_ptr<scAEStack> stack;
    try {
        stack = std::make_unique<scAEStack>("fuzz", text, 1, 16.0, keyOffset, store);
    } catch (const xTQFormatException&) {
        return 0;
    }
    for (float gain : stack->GetStereoChannelGains()) check(std::isfinite(gain));
    // Both bounds are exclusive, and a NaN fails the comparisons too.
    check(stack->GetStackRateAdjust() > 0.0 && stack->GetStackRateAdjust() < 16.0);
    for (int v = 0; v <= 127; ++v) {
        float gain = 0.0f;
        iSampleDataLayer* layer = nullptr;
        checkPick(*stack, stack->GetAltByVelocity(v, false, gain, layer), layer, gain);
        checkPick(*stack, stack->GetAltByVelocity(v, true, gain, layer), layer, gain);
        checkPick(*stack, stack->GetAltByVelocity2(v, 127 - v, false, 0.5f, gain, layer), layer, gain);
        checkPick(*stack, stack->GetAltByVelocity2(v, v, true, 0.0f, gain, layer), layer, gain);
    }
    // NaN compares false with every threshold, so it tries a search that no comparison would stop.
    for (float level : {0.0f, 0.25f, 0.5f, 1.0f, std::nanf("")}) {
        iSampleDataLayer* layer = nullptr;
        float top = 0.0f, offset = 0.0f;
        const bool picked = stack->GetAltByNormalized(level, layer, &top, &offset);
        // This lookup reports no gain, so a constant 1 stands in and only the layer checks count.
        checkPick(*stack, picked, layer, 1.0f);
        if (picked) check(std::isfinite(top) && std::isfinite(offset));
    }
    check(std::isfinite(stack->GetReleaseMatchingMindB()) && std::isfinite(stack->GetReleaseMatchingMaxdB()));
    int head = 0, full = 0, total = 0;
    // The three counts are not checked; the call only has to return for samples that were never
    // loaded.
    stack->CalcLoadingProgress(head, full, total, nullptr, true);
    return 0;
}

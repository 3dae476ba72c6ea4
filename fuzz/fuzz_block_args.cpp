// Argument strings of every block class the factory has registered. An input whose first line
// is a registered class name ("cDelay\nmono") goes to that class with the rest as its argument
// string, so seeds keep their class however many classes are registered; any other input goes
// to the class its first byte picks (its index among the registered names, modulo their
// count), the other bytes becoming the argument string; a block that is made is prepared and each of its outputs
// pulled for a few batches, its inputs fed by a sounding source. One class per input, not
// every class: the fuzzer learns which bytes reach which class's parser, and an input costs
// one block's set-up rather than every block's. Oracle: creation raises only the engine's
// error classes (std::exception and its kin: std::runtime_error, xTQException) or nothing;
// preparing and pulling raise nothing; no crash, no leak.
#include "BlockFactory.h"
#include "BlockPorts.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBatches = 3;
// The arguments do not depend on the rate. At 8 kHz the rings, the recorder's buffer and the
// other rate-sized memory a prepare allocates and clears is a sixth of what it is at 48 kHz;
// under the sanitizers that memory was most of an input's time.
constexpr float kSampleRate = 8000.0f;

class cNullObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// A stereo source that sounds in every batch.
class cSource final : public Block::abcBlock {
public:
    cSource() : abcBlock(Block::cCreateArguments{.fPath = "Root/Source", .fClassName = "cFuzzSource"}) {
        fPortManager->registerPort(&fOut, "out", 1000, Block::kMaxChannels);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        ioBuffer.fGain = 0.5f;
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) ioBuffer.fChannels[c][i] = 0.25f * static_cast<float>(i % 3);
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    Block::cConnection* fOut = nullptr;
};

[[noreturn]] void failOracle(const char* iClass, const char* iWhy) {
    std::fprintf(stderr, "oracle: %s: %s\n", iClass, iWhy);
    std::abort();
}

// One store per input, not per run: objects named by arguments would make a shared store
// grow with every new name, and libFuzzer runs an input whose allocations outnumber its frees
// again and then scans the heap for leaks.
struct cModel {
    cNullObserver fObserver;
    Model::pStore fStore = ModelStore_createInstance(4096);
    Model::ObserverHandle fBlockObserverHandle = fStore->connectObserver(fObserver, false);
    Model::ObserverHandle fBlockParamHandle = fStore->connectObserver(fObserver, false);
};

void exercise(cModel& ioModel, const std::string& iClass, const std::string& iArguments) {
    const Model::pStore& store = ioModel.fStore;
    const Model::ObserverHandle &blockHandle = ioModel.fBlockObserverHandle;
    const Model::ObserverHandle &paramHandle = ioModel.fBlockParamHandle;
    const auto drive = std::make_shared<Block::cDriveManager>();
    Block::pBlock block;
    try {
        block = Block::cBlockFactory().createBlock(Block::cCreateArguments{.fPath = "Root/F",
                                                                           .fClassName = iClass,
                                                                           .fModel = store,
                                                                           .fBlockObserverHandle = blockHandle,
                                                                           .fBlockParamHandle = paramHandle,
                                                                           .fModelPrefix = "F_",
                                                                           .fArgString = iArguments,
                                                                           .fAddToStateSet = true,
                                                                           .fAddToParamSet = true,
                                                                           .fDriveManager = drive});
    } catch (const std::exception&) {
        return;  // a clean refusal
    } catch (...) {
        failOracle(iClass.c_str(), "creation raised something that is no std::exception");
    }
    if (!block) failOracle(iClass.c_str(), "no block and no error");

    cSource source;
    const Block::pPortManager ports = block->getPortManager();
    try {
        for (int32_t id : ports->getPortIds())
            if (id < Block::kFirstOutputPortId && ports->getPortChannels(id) > 0) {
                Block::cConnection feed(source.getPortManager()->getProcessor(1000), 1000, ports->getProcessor(id), id);
                feed.connect();
            }
        block->prepare(kSampleRate);
        for (int32_t id : source.getPortManager()->getPortIds()) source.getPortManager()->getProcessor(id)->prepare(kSampleRate);
        for (int32_t id : ports->getPortIds()) ports->getProcessor(id)->prepare(kSampleRate);
        drive->rebuildDriveList();
        for (int32_t batch = 0; batch < kBatches; ++batch) {
            const int32_t time = batch * Block::kBatchFrames;
            store->flushNotificationQueue(paramHandle);
            store->flushNotificationQueue(blockHandle);
            drive->driveAll(time);
            for (int32_t id : ports->getPortIds()) {
                if (id < Block::kFirstOutputPortId) continue;
                Block::cAudioBatchBuffer buffer;
                buffer.setNumChannels(ports->getPortChannels(id));
                buffer.fBatchTime = time;
                ports->getProcessor(id)->process(id, buffer);
            }
        }
    } catch (const std::exception& e) {
        failOracle(iClass.c_str(), e.what());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize == 0) return 0;
    // Every class registered now, in name order, so classes added later join without an edit here.
    static const std::vector<std::string> kClasses = Block::cBlockFactory().getBlockClassNames();
    const char* text = reinterpret_cast<const char*>(iData);
    const void* lineEnd = std::memchr(text, '\n', std::min<size_t>(iSize, 64));
    const std::string head(text, lineEnd != nullptr ? static_cast<const char*>(lineEnd) - text : 0);
    cModel model;
    if (lineEnd != nullptr && std::binary_search(kClasses.begin(), kClasses.end(), head)) {
        exercise(model, head, std::string(text + head.size() + 1, iSize - head.size() - 1));
        return 0;
    }
    exercise(model, kClasses[iData[0] % kClasses.size()], std::string(text + 1, iSize - 1));
    return 0;
}

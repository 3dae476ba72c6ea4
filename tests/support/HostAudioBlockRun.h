// One block of the factory driven by host audio that may not be a number: a burst of batches
// of any floats (NaN, infinities, denormals, 1e30) on every audio input, then clean audio,
// each batch as the engine runs it (the batch's model work, then every audio output pulled),
// with denormals flushed on the calling thread as on the audio thread. Says which clean batch
// was the last with a sample that is not finite, and what the batches allocated, so that a
// test or a fuzz target can hold every block to a bounded recovery: no state may keep a NaN
// for good once the input is finite again. Shared by the unit test of every block class and
// the fuzz target of host audio.
// Threads: made, prepared and run on one thread (the caller's), marked as the audio thread
// while the batches run.
#pragma once

#include "EngineBatch.h"

#include "BlockFactory.h"
#include "BlockLimits.h"
#include "BlockPorts.h"
#include "DebugUtils.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace HostAudio {

// Host audio of one batch. The host plays stereo; inputs of more channels get the pair again.
struct cHostBatch {
    float fSamples[2][Block::kBatchFrames] = {};
};

// Batches after the burst within which every block's output must be finite again, and the
// clean batches after those that must stay finite. At the rates used here a batch is 1.3 to
// 8 ms: the bound covers the longest ring a block keeps past its input (the chorus's 23 ms)
// several times over, and catches a value that comes back round a delay line.
constexpr int32_t kRecoveryBatches = 24;
constexpr int32_t kSteadyBatches = 40;

// What a class needs from its graph to be made: the argument string a graph script gives it,
// and a float object below the block's prefix that the product's parameter list creates
// before any graph is built (none when null). Every other class is made without arguments.
struct cClassNeeds {
    const char* fClass;
    const char* fArgs;
    const char* fObject;
    float fValue;
};
inline constexpr cClassNeeds kClassNeeds[] = {
    // The gain of an argument-less block, as Halverd's graph has its three.
    {"cGain", "", "Gain", 1.0f},
    // Half a second of ring with a peak history of it, as an editor would show.
    {"cAudioRecorderAndPlayback", "size,500,audiovizconf,50,500", nullptr, 0.0f},
};

// Clean host audio for batch iIndex: a quiet tone with a little noise on both channels.
inline cHostBatch cleanBatch(int32_t iIndex) {
    cHostBatch batch;
    uint32_t seed = 0x9E3779B9u * static_cast<uint32_t>(iIndex + 1);
    for (int32_t i = 0; i < Block::kBatchFrames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        const float tone = 0.3f * std::sin(0.07f * static_cast<float>(iIndex * Block::kBatchFrames + i));
        batch.fSamples[0][i] = tone + 0.05f * noise;
        batch.fSamples[1][i] = 0.8f * tone - 0.05f * noise;
    }
    return batch;
}

// The host's audio on "out": the current batch, gain 1, on as many channels as are pulled.
class cHostAudioSource final : public Block::abcBlock {
public:
    cHostAudioSource()
        : abcBlock(Block::cCreateArguments{.fPath = "Root/host", .fClassName = "cHostAudio"}) {
        fPortManager->registerPort(&fOut, "out", Block::kFirstOutputPortId, Block::kMaxChannels);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        ioBuffer.fGain = 1.0f;
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c)
            std::memcpy(ioBuffer.fChannels[c], fBatch->fSamples[c % 2], sizeof(fBatch->fSamples[0]));
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

    const cHostBatch* fBatch = nullptr;

private:
    Block::cConnection* fOut = nullptr;
};

// What a run gave.
struct cRecovery {
    bool fMade = false;                // false: the factory refused the class (fRefusal says why)
    std::string fRefusal;
    bool fHasAudioOutput = false;      // at least one audio output was pulled
    int32_t fLastNonFiniteClean = -1;  // the last clean batch (0 the first) with a sample not finite
    long fAllocations = 0;             // while the batches ran, by the caller's counter
};

// Switches every part of a block on: its float objects below iPrefix named "...Enable" to 1
// and "...Bypass" to 0.
inline void switchEverythingOn(const Model::pStore& iStore, const std::string& iPrefix) {
    const auto endsWith = [](const std::string& iName, const std::string& iEnd) {
        return iName.size() >= iEnd.size() && iName.compare(iName.size() - iEnd.size(), iEnd.size(), iEnd) == 0;
    };
    for (int32_t id = 0; id < iStore->getObjectCount(); ++id) {
        const std::string name = iStore->getName(id);
        if (name.rfind(iPrefix, 0) != 0 || iStore->getType(id) != Model::kTypeFloat) continue;
        if (endsWith(name, "Enable")) iStore->setFloat(id, 1.0f);
        if (endsWith(name, "Bypass")) iStore->setFloat(id, 0.0f);
    }
}

// iClass made by the factory (prefix "Blk_") with what kClassNeeds gives it, its parameters
// as made or (iSwitchedOn) with every part switched on; each audio input fed the host's
// audio, each audio output pulled in every batch. The burst, then kRecoveryBatches +
// kSteadyBatches clean batches. iAllocations() is the caller's count of allocations on this
// thread so far.
template <typename tAllocationCount>
cRecovery runBurstThenClean(const std::string& iClass, bool iSwitchedOn, const std::vector<cHostBatch>& iBurst,
                            float iRate, tAllocationCount&& iAllocations) {
    cRecovery result;
    MarzelTest::cEngineBatch engine(10000);
    Block::pBlock block;
    std::string args;
    for (const cClassNeeds& needs : kClassNeeds) {
        if (iClass != needs.fClass) continue;
        args = needs.fArgs;
        if (needs.fObject != nullptr)
            Model::getOrCreate(engine.fStore, (std::string("Blk_") + needs.fObject).c_str(), needs.fValue, false);
    }
    try {
        block = Block::cBlockFactory().createBlock(engine.blockArguments("Root/fx", iClass, args, "Blk_", true, true));
    } catch (const std::exception& e) {
        result.fRefusal = e.what();
        return result;
    }
    if (!block) {
        result.fRefusal = "no block";
        return result;
    }
    result.fMade = true;
    if (iSwitchedOn) switchEverythingOn(engine.fStore, "Blk_");

    cHostAudioSource host;
    const Block::pPortManager ports = block->getPortManager();
    std::vector<int32_t> outputs;
    std::vector<Block::cAudioBatchBuffer> buffers;
    for (int32_t id : ports->getPortIds()) {
        if (ports->getPortChannels(id) <= 0) continue;
        if (id < Block::kFirstOutputPortId) {
            Block::cConnection(host.getPortManager()->getProcessor(Block::kFirstOutputPortId), Block::kFirstOutputPortId,
                               ports->getProcessor(id), id)
                .connect();
        } else {
            outputs.push_back(id);
            buffers.emplace_back();
            buffers.back().setNumChannels(ports->getPortChannels(id));
        }
    }
    result.fHasAudioOutput = !outputs.empty();
    block->prepare(iRate);
    for (int32_t id : host.getPortManager()->getPortIds()) host.getPortManager()->getProcessor(id)->prepare(iRate);
    for (int32_t id : ports->getPortIds()) ports->getProcessor(id)->prepare(iRate);
    engine.fDriveManager->rebuildDriveList();

    std::vector<cHostBatch> clean;
    for (int32_t i = 0; i < kRecoveryBatches + kSteadyBatches; ++i) clean.push_back(cleanBatch(i));

#if defined(__SSE__) || defined(__x86_64__)
    const unsigned int savedControl = _mm_getcsr();
    _mm_setcsr(savedControl | 0x8040u);  // FTZ and DAZ, as on the audio thread
#endif
    Tavik::markAudioThread(true);
    const long allocationsBefore = iAllocations();
    int32_t time = 0;
    const auto batch = [&](const cHostBatch& iHost) {
        host.fBatch = &iHost;
        engine.beginBatch(time);
        bool finite = true;
        for (size_t o = 0; o < outputs.size(); ++o) {
            Block::cAudioBatchBuffer& buffer = buffers[o];
            buffer.fBatchTime = time;
            buffer.fGain = 0.0f;
            ports->getProcessor(outputs[o])->process(outputs[o], buffer);
            if (buffer.fGain == 0.0f) continue;
            if (!std::isfinite(buffer.fGain)) finite = false;
            for (int32_t c = 0; c < buffer.fNumChannels; ++c)
                for (int32_t i = 0; i < Block::kBatchFrames; ++i)
                    if (!std::isfinite(buffer.fChannels[c][i])) finite = false;
        }
        time = (time + Block::kBatchFrames) % Block::kBatchTimeModulo;
        return finite;
    };
    for (const cHostBatch& hostile : iBurst) batch(hostile);
    for (int32_t i = 0; i < static_cast<int32_t>(clean.size()); ++i)
        if (!batch(clean[static_cast<size_t>(i)])) result.fLastNonFiniteClean = i;
    result.fAllocations = iAllocations() - allocationsBefore;
    Tavik::markAudioThread(false);
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(savedControl);
#endif
    return result;
}

} // namespace HostAudio

// The transient trigger block's detection per batch (conditioning, onset measure, gate and
// decision, the delayed events, the display pass and the audio delay), in ns per frame of a
// stereo batch, at 44.1 kHz and 96 kHz, beside aubio's onset detector (libaubio, method
// "hfc", hop 64, buffer 1024) on the same drum-like audio mixed to mono.
#include "BlockBenchSupport.h"

#include <aubio/aubio.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using BlockBench::kBatchFrames;

// Two seconds of hits every 0.2 s (noise bursts and clicks of varying loudness), stereo.
struct cHitLoop {
    // Integer division cuts the length to whole batches, so readers can wrap without a partial
    // one. At 44.1 kHz, 88200 frames become 1378 * 64 = 88192; at 96 kHz, 192000 already fits.
    explicit cHitLoop(float iRate) : frames(static_cast<int32_t>(2.0f * iRate) / kBatchFrames * kBatchFrames) {
        left.assign(static_cast<size_t>(frames), 0.0f);
        right.assign(static_cast<size_t>(frames), 0.0f);
        // The fixed seed gives both detectors the same audio at a given rate, so their event
        // counts can be compared.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        const auto spacing = static_cast<int32_t>(0.2f * iRate);
        for (int32_t hit = 0, at = 100; at < frames; ++hit, at += spacing) {
            // Even hits decay over 30 ms and odd ones over 2 ms, which is 1323 and about 88 frames
            // at 44.1 kHz.
            const double tau = (hit % 2 == 0 ? 0.03 : 0.002) * iRate;
            // Loudness steps from 0.3 to 0.8 and repeats every six hits.
            const float gain = 0.3f + 0.1f * static_cast<float>(hit % 6);
            // A hit ends after 8 time constants, at about 0.03 % of its level, or at the end of
            // the loop. A long one lasts 0.24 s, past the next start at 0.2 s, which is why
            // samples are added and not assigned.
            for (int32_t n = 0; n < static_cast<int32_t>(8 * tau) && at + n < frames; ++n) {
                const float v = gain * static_cast<float>(std::exp(-n / tau)) * noise(random);
                left[static_cast<size_t>(at + n)] += v;
                right[static_cast<size_t>(at + n)] += 0.8f * v;
            }
        }
    }
    int32_t frames;
    std::vector<float> left, right;
};

// Plays the loop on "out", one batch per pull.
class cLoopSource : public Block::abcBlock {
public:
    explicit cLoopSource(const cHitLoop& iLoop)
        : abcBlock(Block::cCreateArguments{.fPath = "Root/loop", .fClassName = "cLoop"}), fLoop(iLoop) {
        fPortManager->registerPort(&fOut, "out", Block::kFirstOutputPortId, 2);
    }
    void prepare(float) override {}
    // The read position moves in whole batches and the loop length is a multiple of them, so a
    // copy ends at the loop's end at the latest and fAt returns to exactly 0.
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        std::copy_n(fLoop.left.data() + fAt, kBatchFrames, ioBuffer.fChannels[0]);
        std::copy_n(fLoop.right.data() + fAt, kBatchFrames, ioBuffer.fChannels[1]);
        fAt = (fAt + kBatchFrames) % fLoop.frames;
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    Block::cConnection* fOut = nullptr;
    // Held by reference, so the loop must outlive the source; the benchmark declares it first.
    const cHitLoop& fLoop;
    int32_t fAt = 0;
};

void BM_TransientTrigDetection(benchmark::State& ioState) {
    const auto rate = static_cast<float>(ioState.range(0));
    BlockBench::flushDenormals();
    const cHitLoop loop(rate);
    BlockBench::cBenchModel model(2000, "T_", std::make_shared<Block::cDriveManager>());
    Block::pBlock block = Block::cBlockFactory().createBlock(model.arguments("Root/trig", "cTransientTrig", "wsize,64"));
    auto source = std::make_shared<cLoopSource>(loop);
    Block::cConnection(source, "out", block, "in", true).connect();
    block->prepare(rate);
    // Port processors of both the block and the source are prepared. The cast gives the list one
    // element type.
    for (Block::iBlock* node : {block.get(), static_cast<Block::iBlock*>(source.get())})
        for (int32_t id : node->getPortManager()->getPortIds()) node->getPortManager()->getProcessor(id)->prepare(rate);
    Block::cAudioBatchBuffer out;
    out.setNumChannels(2);
    Block::cMidiBatchBuffer midi;
    int32_t time = 0;
    int64_t notes = 0;
    for (auto _ : ioState) {
        // Each iteration drives the block first, then pulls audio from the second output port and
        // events from the first, all with the same batch time.
        block->drive(time);
        out.fBatchTime = midi.fBatchTime = time;
        block->process(Block::kFirstOutputPortId + 1, out);
        block->processMidi(Block::kFirstOutputPortId, midi);
        notes += midi.fNumEvents;
        time = (time + kBatchFrames) % Block::kBatchTimeModulo;
        // The pointer escapes and memory is clobbered, so the written samples count as used and
        // the work cannot be dropped.
        benchmark::DoNotOptimize(out.fChannels[0]);
        benchmark::ClobberMemory();
    }
    // A total over all iterations, so it grows with the iteration count. Divide by iterations
    // before comparing it with the other detector.
    ioState.counters["events"] = static_cast<double>(notes);
    BlockBench::countFrames(ioState);
}
BENCHMARK(BM_TransientTrigDetection)->Arg(44100)->Arg(96000);

void BM_AubioOnsetHfc(benchmark::State& ioState) {
    const auto rate = static_cast<uint_t>(ioState.range(0));
    BlockBench::flushDenormals();
    const cHitLoop loop(static_cast<float>(rate));
    // The hop equals the batch size, so each call takes exactly one batch.
    aubio_onset_t* onset = new_aubio_onset("hfc", 1024, kBatchFrames, rate);
    fvec_t* in = new_fvec(kBatchFrames);
    fvec_t* found = new_fvec(1);
    int32_t at = 0;
    int64_t onsets = 0;
    for (auto _ : ioState) {
        for (int32_t n = 0; n < kBatchFrames; ++n)  // the stereo batch mixed to mono
            in->data[n] = 0.5f * (loop.left[static_cast<size_t>(at + n)] + loop.right[static_cast<size_t>(at + n)]);
        aubio_onset_do(onset, in, found);
        // aubio writes a non-zero value when it finds an onset in this hop, so the comparison adds
        // 1 or 0.
        onsets += found->data[0] != 0.0f;
        at = (at + kBatchFrames) % loop.frames;
        benchmark::ClobberMemory();
    }
    ioState.counters["events"] = static_cast<double>(onsets);
    BlockBench::countFrames(ioState);
    del_fvec(found);
    del_fvec(in);
    del_aubio_onset(onset);
}
BENCHMARK(BM_AubioOnsetHfc)->Arg(44100)->Arg(96000);

} // namespace

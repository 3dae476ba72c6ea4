// The simple synth with 127 sounding voices per 64-frame stereo batch at 48 kHz, beside the
// same tone built from three juce::dsp::Oscillator<float> (128-point sine table) per voice,
// summed into both channels. "per_frame" is the time per stereo frame of all voices,
// "per_voice_frame" the same divided by the voice count.
#include "BlockBenchSupport.h"
#include "BlockSimpleSynths.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace BlockBench;

constexpr int kFrames = kBatchFrames;
constexpr int kVoices = 127;

// The time per stereo frame of one voice, beside the "per_frame" counter.
void countVoiceFrames(benchmark::State& ioState) {
    // Inverted and scaled by the iteration count, the counter becomes time divided by voice
    // frames: one iteration stands for 64 * 127 = 8128 of them.
    ioState.counters["per_voice_frame"] = benchmark::Counter(
        kFrames * kVoices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Note-ons of notes 0 .. 126 in its first batch, nothing afterwards.
class cChordSource : public Block::abcBlock {
public:
    // Status 0x90 is a note-on on the first MIDI channel. The list is built once here and not
    // changed later, so the pointer that processMidi hands out stays valid as long as the source
    // lives.
    cChordSource() : abcBlock(Block::cCreateArguments{.fPath = "Root/midi", .fClassName = "cChord"}) {
        fPortManager->registerPort(&fOut, "outMidi", 1000, 0);
        for (int n = 0; n < kVoices; ++n) {
            PlugWrap::cMidiEvent event;
            event.fStatus = 0x90;
            event.fData1 = static_cast<uint8_t>(n);
            event.fData2 = 100;
            fEvents.push_back(event);
        }
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer& ioBuffer) override {
        // Both lines read fSent before it is set below. Setting it first would send an empty first
        // batch and no voice would start. It is not reset, so a second chord needs a new source,
        // which the benchmark function builds on each call.
        ioBuffer.fEvents = fSent ? nullptr : fEvents.data();
        ioBuffer.fNumEvents = fSent ? 0 : static_cast<int32_t>(fEvents.size());
        fSent = true;
    }
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    Block::cConnection* fOut = nullptr;
    std::vector<PlugWrap::cMidiEvent> fEvents;
    bool fSent = false;
};

void BM_SimpleSynth127Voices(benchmark::State& ioState) {
    cBenchModel model;
    Block::pBlock synth = Block::createSimpleSynthBlock(model.arguments("Root/b", "cSimpleSynth"));
    cPulledBlock bench(synth, std::make_shared<cChordSource>(), "outMidi", "inMidi");
    bench.run(ioState);
    // Read after the timed loop: if the model no longer holds 127 voices, the run reports an error
    // instead of a time for less work.
    if (model.fStore->getFloat(model.fStore->nameToId("NumVoices")) != static_cast<float>(kVoices))
        ioState.SkipWithError("voices lost");
    countVoiceFrames(ioState);
}
BENCHMARK(BM_SimpleSynth127Voices);

void BM_JuceOscillators127Voices(benchmark::State& ioState) {
    flushDenormals();
    struct cVoice {
        juce::dsp::Oscillator<float> partial[3];
        float level = 0.2f;
    };
    std::vector<cVoice> voices(kVoices);
    const juce::dsp::ProcessSpec spec{kRate, static_cast<juce::uint32>(kFrames), 1};
    for (int v = 0; v < kVoices; ++v) {
        // Equal temperament around note 69 = 440 Hz. The top voice, 126, gets 440 * 2^(57/12),
        // about 11840 Hz.
        const float hz = 440.0f * std::exp2((static_cast<float>(v) - 69.0f) / 12.0f);
        const float multiples[3] = {1.0f, 2.0f, 4.0f};
        for (int p = 0; p < 3; ++p) {
            // The sine function only fills the 128-point table here. The timed loop reads the
            // table.
            voices[static_cast<size_t>(v)].partial[p].initialise([](float x) { return std::sin(x); }, 128);
            voices[static_cast<size_t>(v)].partial[p].prepare(spec);
            // The cap is 48000 * 0.45 = 21600 Hz, below half the sample rate. For voice 126 it
            // replaces both the second partial (about 23680 Hz) and the third. Passing true sets
            // the frequency at once, with no ramp inside the timed loop.
            voices[static_cast<size_t>(v)].partial[p].setFrequency(std::min(hz * multiples[p], kRate * 0.45f), true);
        }
    }
    alignas(16) float out[2][kFrames];
    for (auto _ : ioState) {
        // The voices add into the buffer, so it must be cleared for each batch or the sum would
        // grow from one to the next.
        std::memset(out, 0, sizeof out);
        for (cVoice& voice : voices)
            for (int i = 0; i < kFrames; ++i) {
                // One voice peaks at no more than (1 + 1 + 0.5) * 0.333 * 0.2, about 0.17. The
                // same value goes to both channels, so each oscillator advances once per frame.
                const float value = (voice.partial[0].processSample(0.0f) + voice.partial[1].processSample(0.0f) +
                                     0.5f * voice.partial[2].processSample(0.0f)) *
                                    0.333f * voice.level;
                out[0][i] += value;
                out[1][i] += value;
            }
        benchmark::DoNotOptimize(out[1][63]);
    }
    countFrames(ioState);
    countVoiceFrames(ioState);
}
BENCHMARK(BM_JuceOscillators127Voices);

} // namespace

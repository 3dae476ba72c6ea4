// The block graph per 64-frame stereo batch: a chain of 64 scaling blocks pulled from the
// root's output (as built and optimised), the same chain asleep after silence, and beside
// them juce::AudioProcessorGraph with 64 gain processors at 64-frame blocks in the same run.
#include "BlockContainer.h"
#include "BlockSystem.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <memory>
#include <string>

namespace {

// Both graphs use this length, so the block chain and the JUCE graph do the same number of gain
// stages.
constexpr int kChain = 64;
constexpr int kFrames = 64;
constexpr float kRate = 48000.0f;
// Close enough to 1 that the signal survives the chain: 0.999^64 is about 0.938, so 0.25 leaves
// the last block as about 0.2345, far from denormal range.
constexpr float kFactor = 0.999f;

Block::cCreateArguments args(const std::string& iPath) {
    return Block::cCreateArguments{.fPath = iPath, .fClassName = "cBench"};
}

// A steady stereo source on "out" that can fall silent.
class cSource : public Block::abcBlock {
public:
    explicit cSource(const std::string& iPath) : abcBlock(args(iPath)) {
        fPortManager->registerPort(&fOut, "out", 1000, 2);
    }
    void prepare(float) override {}
    // When silent it reports gain 0 and leaves the samples as they were, so a reader must check
    // fGain before using the channels.
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        ioBuffer.fGain = fSilent ? 0.0f : 1.0f;
        if (fSilent) return;
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c)
            for (int32_t i = 0; i < kFrames; ++i) ioBuffer.fChannels[c][i] = 0.25f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // A source has no input and its output is constant, so there is nothing to pass on.
    void wakeUp(int32_t, int32_t) override {}
    bool fSilent = false;

private:
    Block::cConnection* fOut = nullptr;
};

// Pulls "in" by the port protocol and scales the samples.
class cScale : public Block::abcBlock {
public:
    explicit cScale(const std::string& iPath) : abcBlock(args(iPath)) {
        fPortManager->registerPort(&fIn, "in", 0, 2);
        fPortManager->registerPort(&fOut, "out", 1000, 2);
    }
    void prepare(float) override {}
    // Works in place: the upstream block fills the caller's buffer and this one scales it. A gain
    // of 0 coming back clears fAwake on the input, and from then on the block answers with silence
    // without calling upstream until the flag is set again.
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        if (fIn->fAwake) {
            fIn->fFrom->process(fIn->fFromPort, ioBuffer);
            if (ioBuffer.fGain == 0.0f) fIn->fAwake = false;
        } else {
            ioBuffer.fGain = 0.0f;
        }
        // Samples under a gain of 0 carry no meaning, so silent batches skip the multiply.
        if (ioBuffer.fGain != 0.0f) ioBuffer.multiplyConst(kFactor);
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // Passes a wake-up downstream by setting the output connection's flag and calling the block
    // behind it. It stops at an output that is unconnected or already awake, so a repeated wake-up
    // does not walk the chain again.
    void wakeUp(int32_t, int32_t iBatchTime) override {
        if (fOut == nullptr || fOut->fAwake) return;
        fOut->fAwake = true;
        fOut->fTo->wakeUp(fOut->fToPort, iBatchTime);
    }

private:
    // The input's connection record lives inside this block and fIn points at it from the start,
    // whereas fOut is only a pointer and stays null until something is connected.
    Block::cConnection fRecord;
    Block::cConnection* fIn = &fRecord;
    Block::cConnection* fOut = nullptr;
};

struct cChain {
    // Members are initialised in declaration order, so being first makes this set the
    // flush-to-zero and denormals-are-zero bits before the root and source are built. The comma
    // expression only supplies a value to store.
    const bool fFlushed = (_mm_setcsr(_mm_getcsr() | 0x8040u), true);
    Block::pBlock fRoot = Block::createContainerBlock(args("Root"));
    // Kept with its concrete type besides being added to the root, so that a benchmark can switch
    // fSilent.
    std::shared_ptr<cSource> fSource = std::make_shared<cSource>("Root/src");
    Block::cAudioBatchBuffer fBuffer;
    Block::iProcessor* fOutput = nullptr;
    int32_t fTime = 0;

    // Wires src.out to s0.in, s0.out to s1.in and so on, with s63.out going to the root's
    // outAudio. Optimising comes after the last connection, so it sees the whole chain, and before
    // prepare().
    explicit cChain(bool iOptimise) {
        Block::iConstruct& root = *fRoot->getConstructInterface();
        root.addBlock("src", fSource);
        std::string previous = "src.out";
        for (int i = 0; i < kChain; ++i) {
            const std::string name = "s" + std::to_string(i);
            root.addBlock(name, std::make_shared<cScale>("Root/" + name));
            root.connect(previous, name + ".in");
            previous = name + ".out";
        }
        root.connect(previous, "outAudio");
        if (iOptimise) Block::optimiseBlockSystem(fRoot.get());
        fRoot->prepare(kRate);
        fBuffer.setNumChannels(2);
        // Looked up once, after the optimiser has run, so that pull() times the graph itself and
        // not the port lookup.
        fOutput = fRoot->getPortManager()->getProcessor(1000);
    }
    void pull() {
        fBuffer.fBatchTime = fTime;
        fOutput->process(1000, fBuffer);
        // The batch time wraps at the system's modulo, so a long run cannot overflow the counter.
        fTime = (fTime + kFrames) % Block::kBatchTimeModulo;
    }
};

void BM_BlockChain(benchmark::State& ioState) {
    cChain chain(ioState.range(0) != 0);
    for (auto _ : ioState) {
        chain.pull();
        benchmark::DoNotOptimize(chain.fBuffer.fChannels[0][0]);
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
    ioState.SetLabel(ioState.range(0) != 0 ? "optimised" : "as built");
}
// Argument 0 runs the chain as built and 1 the optimised one; the label in the results tells them
// apart.
BENCHMARK(BM_BlockChain)->Arg(0)->Arg(1);

void BM_BlockChainAsleep(benchmark::State& ioState) {
    cChain chain(ioState.range(0) != 0);
    // Has to be set before the first pull, since that pull is the one that carries the silence
    // down the chain.
    chain.fSource->fSilent = true;
    // In the chain as built, this pull reaches the source, and on the way back all 64 blocks clear
    // their input's fAwake. Later pulls then need to go no further than s63, and nothing in the
    // loop wakes the chain.
    chain.pull();  // the silence puts the chain to sleep
    for (auto _ : ioState) {
        chain.pull();
        // The gain is the result here, because a silent batch leaves the samples untouched.
        benchmark::DoNotOptimize(chain.fBuffer.fGain);
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
    ioState.SetLabel(ioState.range(0) != 0 ? "optimised" : "as built");
}
BENCHMARK(BM_BlockChainAsleep)->Arg(0)->Arg(1);

// The peer: a gain processor as a JUCE graph node.
class cJuceGain : public juce::AudioProcessor {
public:
    cJuceGain()
        : AudioProcessor(BusesProperties()
                             .withInput("in", juce::AudioChannelSet::stereo())
                             .withOutput("out", juce::AudioChannelSet::stereo())) {}
    const juce::String getName() const override { return "gain"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    // Scales in place by the same factor as cScale, so the difference between the two benchmarks
    // lies in how the graphs move and schedule audio.
    void processBlock(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer&) override { ioBuffer.applyGain(kFactor); }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

void BM_JuceProcessorGraph(benchmark::State& ioState) {
    const bool flushed = (_mm_setcsr(_mm_getcsr() | 0x8040u), true);
    benchmark::DoNotOptimize(flushed);
    // Creates the message manager on this thread, making it JUCE's message thread, before the
    // graph is edited.
    juce::MessageManager::getInstance();
    using Graph = juce::AudioProcessorGraph;
    Graph graph;
    // Set before the input and output nodes are added, because those take their channel counts
    // from the graph and connections are checked against them.
    graph.setPlayConfigDetails(2, 2, kRate, kFrames);
    auto input = graph.addNode(std::make_unique<Graph::AudioGraphIOProcessor>(Graph::AudioGraphIOProcessor::audioInputNode));
    auto output = graph.addNode(std::make_unique<Graph::AudioGraphIOProcessor>(Graph::AudioGraphIOProcessor::audioOutputNode));
    Graph::NodeID previous = input->nodeID;
    for (int i = 0; i < kChain; ++i) {
        auto node = graph.addNode(std::make_unique<cJuceGain>());
        // JUCE connects single channels, so each stereo link takes two connections.
        for (int c = 0; c < 2; ++c) graph.addConnection({{previous, c}, {node->nodeID, c}});
        previous = node->nodeID;
    }
    for (int c = 0; c < 2; ++c) graph.addConnection({{previous, c}, {output->nodeID, c}});
    graph.prepareToPlay(kRate, kFrames);
    juce::AudioBuffer<float> buffer(2, kFrames);
    juce::MidiBuffer midi;
    for (auto _ : ioState) {
        // processBlock() overwrites the buffer with the output, so without a refill the input
        // would shrink by a factor of about 0.938 each iteration. The fill is timed, as is the one
        // in cSource.
        for (int c = 0; c < 2; ++c) juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.25f, kFrames);
        graph.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0)[0]);
    }
    graph.releaseResources();
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
}
BENCHMARK(BM_JuceProcessorGraph);

} // namespace

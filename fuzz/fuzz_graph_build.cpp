// Graph construction from arbitrary bytes: container argument strings, block names holding
// "/" and ".", connection paths and the optimisation, then a few batches pulled from every
// output of the root. Oracle: building raises only cConnectException or std::runtime_error;
// preparing and pulling raise nothing; no crash, no leak.
#include "BlockContainer.h"
#include "BlockFilter.h"
#include "BlockPorts.h"
#include "DebugUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Bounds the size of the graph: bytes after the 200th command go unread, however long the input
// is.
constexpr size_t kMaxCommands = 200;
constexpr int32_t kBatches = 4;

[[noreturn]] void failOracle(const char* iWhy, const char* iDetail) {
    std::fprintf(stderr, "oracle: %s: %s\n", iWhy, iDetail);
    std::abort();
}

class cBytes {
public:
    cBytes(const uint8_t* iData, size_t iSize) : fData(iData), fSize(iSize) {}
    bool empty() const { return fPosition >= fSize; }
    // Past the end it yields 0 instead of failing, so a command cut short still completes: a
    // missing piece count gives an empty text, and each missing piece becomes "a", the token at
    // index 0.
    uint8_t next() { return fPosition < fSize ? fData[fPosition++] : 0; }
    // A short text made of the graph's vocabulary, with now and then a raw byte.
    std::string text() {
        static const char* const kTokens[] = {"a", "b", "box", "/", ".", "in", "out", "inMidi", "outMidi",
                                              "inAudio", "outAudio", ",", "1", "33", "-1", "Midi"};
        std::string result;
        const int count = next() % 6;
        for (int i = 0; i < count; ++i) {
            // Below 240 the byte picks a token by its remainder, 15 byte values for each of the
            // 16; 35, for example, gives 35 % 16 = 3, which is "/". From 240 up, the next byte
            // goes in raw, so a text can also hold a NUL. The 16 must stay equal to the length of
            // kTokens.
            const uint8_t token = next();
            if (token < 240)
                result += kTokens[token % 16];
            else
                result += static_cast<char>(next());
        }
        return result;
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPosition = 0;
};

Block::cCreateArguments args(const std::string& iPath, const std::string& iArgString) {
    return Block::cCreateArguments{.fPath = iPath, .fClassName = "cFuzz", .fArgString = iArgString};
}

// An audio source ("out") that sounds in some batches and wakes its output when it does.
class cSource : public Block::abcBlock {
public:
    cSource(const std::string& iPath, uint8_t iPattern) : abcBlock(args(iPath, "")), fPattern(iPattern) {
        fPortManager->registerPort(&fOut, "out", 1000, 2);
        fPortManager->registerPort(&fMidiOut, "outMidi", 1001, 0);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        // In a silent batch only the gain is written and the samples keep their old values, so a
        // reader has to go by fGain. In a sounding batch each sample is 1.0 under a gain of 0.5.
        ioBuffer.fGain = sounds(ioBuffer.fBatchTime) ? 0.5f : 0.0f;
        for (int32_t c = 0; c < ioBuffer.fNumChannels && ioBuffer.fGain != 0.0f; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) ioBuffer.fChannels[c][i] = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer& ioBuffer) override {
        ioBuffer.fEvents = fEvents;
        ioBuffer.fNumEvents = sounds(ioBuffer.fBatchTime) ? 3 : 0;
    }
    void drive(int32_t) override {}
    // The pattern is not consulted here: a source wakes its outputs for silent batches too. An
    // output still awake is skipped, so the block behind it is not woken again until something
    // clears fAwake, as cMidiSink::pull does.
    void wakeUp(int32_t, int32_t iBatchTime) override {
        for (Block::cConnection* out : {fOut, fMidiOut}) {
            if (out == nullptr || out->fAwake) continue;
            out->fAwake = true;
            if (out->fTo != nullptr) out->fTo->wakeUp(out->fToPort, iBatchTime);
        }
    }
    // Each bit of the pattern rules 64 frames, and the pattern repeats after 512. With fPattern 5
    // (binary 101), time 0 sounds, time 64 reads bit 1 and is silent, and time 128 reads bit 2 and
    // sounds. Audio and MIDI share this test, so they fall silent together.
    bool sounds(int32_t iBatchTime) const { return ((fPattern >> ((iBatchTime / 64) % 8)) & 1) != 0; }

private:
    Block::cConnection* fOut = nullptr;
    Block::cConnection* fMidiOut = nullptr;
    uint8_t fPattern;
    // The last event lies at offset 0 after two at offset 5, so whatever receives the list must
    // cope with events out of time order.
    PlugWrap::cMidiEvent fEvents[3] = {{5, 0x90, 60, 100, 0}, {5, 0xB0, 1, 2, 0}, {0, 0x80, 60, 0, 0}};
};

// A pass-through filter; with "sidechain" it adds the side chain to its input.
class cFilter : public Block::abcFilter {
public:
    cFilter(const std::string& iPath, const std::string& iArgs) : abcFilter(args(iPath, iArgs)) {
        if (fHasSideChain) fSide.setNumChannels(fNumChannels);
    }
    void processAudio(Block::cAudioBatchBuffer& ioBuffer) override {
        if (!fHasSideChain) return;
        // fSide is a separate buffer with its own time. Without this copy, a source feeding the
        // side chain would choose between sound and silence by an old batch time.
        fSide.fBatchTime = ioBuffer.fBatchTime;
        pullSideChain(fSide);
        ioBuffer.add(fSide);
    }

private:
    Block::cAudioBatchBuffer fSide;
};

// Pulls "inMidi" by the protocol.
class cMidiSink : public Block::abcBlock {
public:
    explicit cMidiSink(const std::string& iPath) : abcBlock(args(iPath, "")) {
        fPortManager->registerPort(&fIn, "inMidi", 0, 0);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}
    void pull(int32_t iBatchTime) {
        Block::cMidiBatchBuffer events;
        events.fBatchTime = iBatchTime;
        if (!fIn->fAwake || fIn->fFrom == nullptr) return;
        fIn->fFrom->processMidi(fIn->fFromPort, events);
        // Cleared only after the events are fetched; from then on the next wakeUp of the source
        // passes through this connection again.
        fIn->fAwake = false;
        for (int32_t i = 0; i < events.fNumEvents; ++i)
            if (events.fEvents[i].fStatus == 0xFF) std::abort();  // read every event
    }

private:
    Block::cConnection fRecord;
    // Points at the sink's own record from the start, because pull reads fIn->fAwake without a
    // null test.
    Block::cConnection* fIn = &fRecord;
};

// Turns the bytes into commands: one byte modulo 8 picks the operation, and the texts or pattern
// it needs follow. A refused command is dropped and the loop goes on, so the graph that gets
// pulled may be only partly connected.
void build(cBytes& ioBytes, Block::cContainer& ioRoot, std::vector<Block::pBlock>& oSources,
           std::vector<std::shared_ptr<cMidiSink>>& oSinks) {
    for (size_t command = 0; command < kMaxCommands && !ioBytes.empty(); ++command) {
        const uint8_t op = ioBytes.next() % 8;
        try {
            if (op == 7) {
                Block::optimiseBlockSystem(&ioRoot);
                return;  // nothing is built after the optimisation
            }
            if (op == 6) {
                // Read in a statement of its own because C++ leaves the order of evaluating call
                // arguments open; two text() calls inside connect could swap the two paths from
                // one compiler to another, and a saved input would then build a different graph.
                const std::string from = ioBytes.text();
                ioRoot.connect(from, ioBytes.text());
                continue;
            }
            const std::string name = ioBytes.text();
            const std::string path = "Root/" + name;
            Block::pBlock block;
            switch (op) {
            case 0: block = Block::createContainerBlock(args(path, ioBytes.text())); break;
            case 1: block = std::make_shared<cFilter>(path, ioBytes.text()); break;
            case 2: block = std::make_shared<cSource>(path, ioBytes.next()); break;
            case 3: block = std::make_shared<cMidiSink>(path); break;
            default: block = std::make_shared<cFilter>(path, "mono"); break;
            }
            ioRoot.addBlock(name, block);
            // Reached only when addBlock has not thrown, so a block the root refused is never
            // woken or pulled.
            if (op == 2) oSources.push_back(block);
            if (op == 3) oSinks.push_back(std::static_pointer_cast<cMidiSink>(block));
        } catch (const std::runtime_error&) {
            // cConnectException included: a clean refusal
        } catch (const std::exception& e) {
            // Catches what is not a std::runtime_error, such as the std::invalid_argument that
            // std::stoi raises for text without a number.
            failOracle("unexpected exception while building", e.what());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    cBytes bytes(iData, iSize);
    std::shared_ptr<Block::cContainer> root;
    try {
        // The first text of the input is the root's argument string. If it is refused there is no
        // graph to test, and the input ends there.
        root = std::static_pointer_cast<Block::cContainer>(Block::createContainerBlock(args("Root", bytes.text())));
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const std::exception& e) {
        failOracle("unexpected exception from the root's arguments", e.what());
    }
    std::vector<Block::pBlock> sources;
    std::vector<std::shared_ptr<cMidiSink>> sinks;
    build(bytes, *root, sources, sinks);
    try {
        // From here on a std::runtime_error is a failure as well: bad input may be refused while
        // building, but not while running.
        root->prepare(48000.0f);
        const Block::pPortManager ports = root->getPortManager();
        std::vector<Block::cAudioBatchBuffer> buffers;
        // One buffer for each port id, in the order of getPortIds. The batch loop finds them again
        // by position alone, so both loops must walk the ids in the same order.
        for (int32_t id : ports->getPortIds()) {
            buffers.emplace_back();
            buffers.back().setNumChannels(ports->getPortChannels(id));
        }
        for (int32_t t = 0; t < kBatches * Block::kBatchFrames; t += Block::kBatchFrames) {
            // Comes before the pulls, since a sink whose connection is not awake fetches nothing.
            for (const auto& source : sources) source->wakeUp(0, t);
            size_t index = 0;
            for (int32_t id : ports->getPortIds()) {
                Block::cAudioBatchBuffer& buffer = buffers[index++];
                buffer.fBatchTime = t;
                // The buffers are reused from batch to batch; the reset keeps the last batch's
                // gain from passing for new sound if a processor leaves the buffer alone.
                buffer.fGain = 0.0f;
                ports->getProcessor(id)->process(id, buffer);
                Block::cMidiBatchBuffer events;
                events.fBatchTime = t;
                ports->getProcessor(id)->processMidi(id, events);
            }
            for (const auto& sink : sinks) sink->pull(t);
        }
    } catch (const std::exception& e) {
        failOracle("exception while pulling", e.what());
    }
    // The answer is set before the loop delivers the waiting alerts, which it repeats until none
    // is reported, so that they do not pile up over the inputs run in this process.
    Tavik::setHeadlessAlertAnswer(true);
    while (Tavik::deliverAudioThreadAlerts()) {
    }
    return 0;
}

// Test bench of the effect and source blocks: a model store with the engine's host objects,
// the two queued handles, a drive manager and the block factory; a block made by class,
// arguments and prefix inside a root container, fed on "in", "insidechain" and "inMidi" by
// test sources, and run batch by batch in the engine's order (cEngineBatch, then pull "out")
// on a thread marked as the audio thread, with denormals
// flushed. Measures: RMS, peak, tone level (Goertzel), onset, energy decay slope, finiteness,
// allocations; and writes float WAV files that sox reads.
// Threads: the test thread builds and prepares; each run starts one audio thread and joins it.
#pragma once

#include "BlockContainer.h"
#include "BlockFactory.h"
#include "BlockSystem.h"
#include "EngineBatch.h"
#include "Model.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace BlockTest {

constexpr int32_t kFrames = 64;
constexpr int32_t kMaxCollectedPerBatch = 8;

// What a source plays: samples per channel and an optional gain per batch (the samples of
// a batch with gain 0 are not looked at). Past its end a source is silent.
struct cSignal {
    std::vector<std::vector<float>> channels;
    std::vector<float> gains;  // empty: 1 for every batch that has samples

    int32_t batches() const;
    float gainOf(int32_t iBatch) const;
    // Appends iNext (channel counts must agree); gains are kept per batch.
    cSignal& then(const cSignal& iNext);

    static cSignal sine(int32_t iChannels, float iHz, float iAmplitude, float iRate, int32_t iBatches);
    static cSignal noise(int32_t iChannels, float iAmplitude, int32_t iBatches, uint32_t iSeed = 1);
    static cSignal impulse(int32_t iChannels, int32_t iBatches, int32_t iAt = 0, float iAmplitude = 1.0f);
    static cSignal constant(int32_t iChannels, float iValue, int32_t iBatches);
    // Gain 0 batches.
    static cSignal silence(int32_t iChannels, int32_t iBatches);
};

// One event per entry, at a batch and an offset inside it.
struct cTimedMidi {
    int32_t batch;
    int32_t offset;
    uint8_t status, data1, data2;
};

// What a run gave: the true output samples per channel (gain applied; silent batches as
// zeros), each batch's gain, and the allocations made on the audio thread.
struct cRunResult {
    std::vector<std::vector<float>> out;
    std::vector<float> gains;
    std::vector<cTimedMidi> midi;  // what the MIDI consumer received (batch counted within the run)
    long allocations = 0;
    double slowestBatchSeconds = 0.0;

    const std::vector<float>& channel(int32_t iChannel) const { return out[static_cast<size_t>(iChannel)]; }
    // Samples iFirst .. iFirst + iCount - 1 of a channel (to the end with -1).
    std::vector<float> slice(int32_t iChannel, int32_t iFirst, int32_t iCount = -1) const;
    bool allFinite() const;
    float peak() const;
};

class cTestAudioSource;
class cTestMidiSource;
class cTestMidiSink;

class cBlockRig : public MarzelTest::cEngineBatch {
public:
    struct cOptions {
        int32_t maxObjects = 10000;
        bool stateFlag = true;  // new parameters also into "Set_State"
        bool setFlag = true;    // new parameters into "Set_" + prefix without its last character
        pAESampleStore globals;  // the sample store, for the blocks that need one (none by default)
        // The sources drive before every block, as the engine wakes its audio input before it
        // drives: a driver block then pulls a source that starts to sound in the same batch
        // (by default the sources drive last).
        bool sourcesDriveFirst = false;
    };

    cBlockRig();
    explicit cBlockRig(const cOptions& iOptions);
    ~cBlockRig();
    cBlockRig(const cBlockRig&) = delete;
    cBlockRig& operator=(const cBlockRig&) = delete;

    // The block of iClass with iArgs, as "Root/fx", its output iOut led to the root's output.
    // Raises what the factory raises (the rig keeps no block then).
    Block::pBlock create(const std::string& iClass, const std::string& iArgs, const std::string& iPrefix = "Blk_",
                         const std::string& iOut = "out");
    // A source on input port iPort ("in", "insidechain", "inMidi"), before the first prepare.
    void feed(const std::string& iPort, const cSignal& iSignal);
    void feedMidi(const std::string& iPort, const std::vector<cTimedMidi>& iEvents);
    // A MIDI consumer on the block's output iPort, pulled by the port protocol after "out" in
    // every batch; runs collect its events (up to kMaxCollectedPerBatch per batch).
    void consumeMidi(const std::string& iPort = "outMidi");
    // Replaces what a source already fed plays, from its next batch on (between runs).
    void refeed(const std::string& iPort, const cSignal& iSignal);

    // The engine's prepare: graph optimised (first time), root prepared, drive list rebuilt.
    void prepare(float iSampleRate);
    // iBatches batches on the rig's audio thread; the output collected.
    cRunResult run(int32_t iBatches);
    // iWork on the rig's audio thread between two runs (marked as the audio thread, denormals
    // flushed), where the engine restarts the graph between two host blocks.
    void onAudioThread(const std::function<void()>& iWork);
    // Releases the block and the graph around it (the store and handles stay).
    void release();
    // The engine's hand-over: another thread keeps driving the drive list built at the last
    // prepare while the graph is released at once.
    void releaseWhileDriven();

    // Model access, by full name.
    int32_t id(const std::string& iName) const { return fStore->nameToId(iName.c_str()); }
    bool exists(const std::string& iName) const { return id(iName) >= 0; }
    float get(const std::string& iName) const;
    // Sets an existing float object (created as a float when missing).
    void set(const std::string& iName, float iValue);
    // Host transport objects.
    void setHost(float iTempo, float iBeat, float iFrac, bool iPlaying);
    // The float objects below iPrefix that are parameters (derived objects left out).
    std::vector<std::string> parameterNames(const std::string& iPrefix) const;
    // Listeners of object iName registered on either handle, counted by setting it and flushing.
    int32_t notificationsFor(const std::string& iName);

    float sampleRate() const { return fSampleRate; }
    int32_t outChannels() const;
    int32_t batchTime() const { return fBatchTime; }
    void setBatchTime(int32_t iBatchTime) { fBatchTime = iBatchTime; }

    std::shared_ptr<Block::cBlockFactory> fFactory;
    std::shared_ptr<Block::cContainer> fRoot;
    Block::pBlock fBlock;

private:
    class cAudioThread;

    void build(const cOptions& iOptions);
    int32_t sourceDriverBase() const;
    void runBatch(Block::cAudioBatchBuffer& ioBuffer);

    cOptions fOptions;
    std::vector<std::shared_ptr<cTestAudioSource>> fAudioSources;
    std::vector<std::shared_ptr<cTestMidiSource>> fMidiSources;
    std::shared_ptr<cTestMidiSink> fMidiSink;
    int32_t fOutPortId = -1;
    bool fOptimised = false;
    float fSampleRate = 48000.0f;
    int32_t fBatchTime = 0;
    std::unique_ptr<cAudioThread> fAudioThread;  // started by the first run
};

//==== measures ====

double rms(const std::vector<float>& iSamples);
float peak(const std::vector<float>& iSamples);
// The amplitude of the iHz component (Goertzel over all samples; a full-scale sine gives 1).
double toneLevel(const std::vector<float>& iSamples, double iHz, double iRate);
// Index of the first sample whose magnitude exceeds iThreshold, or -1.
int32_t onset(const std::vector<float>& iSamples, float iThreshold);
double toDb(double iLevel);
// The slope in dB per second of the energy of iSamples in 20 ms windows, by least squares
// over [iFrom, iTo) seconds.
double energySlope(const std::vector<float>& iSamples, double iRate, double iFrom, double iTo);

// A 32-bit float WAV file of the channels (equal lengths).
void writeFloatWav(const std::filesystem::path& iPath, const std::vector<std::vector<float>>& iChannels, int32_t iRate);
// Writes a run into $MARZEL_BLOCK_WAV_DIR/<iName>.wav when that variable is set (for
// listening and sox); returns the path written, or empty.
std::filesystem::path dumpWav(const std::string& iName, const cRunResult& iRun, int32_t iRate);

} // namespace BlockTest

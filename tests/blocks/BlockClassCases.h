// Every block class of the factory as a table of cases, each with the arguments, parameters
// and material that make its block hold audio (the plug chain by groups of its plugs), and
// the bench that gives a case's block its material: the restart and tail tests go over it.
// Threads: the test thread.
#pragma once

#include "BlockTestFixture.h"
#include "SampleHandOver.h"
#include "SampleStoreFakes.h"
#include "TestFolders.h"
#include "../sampler/SlotTestSupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace BlockTest {

extern const std::string kPlugHead;

// What a block needs beyond its arguments and parameters.
enum class eMaterial {
    kNone,
    kNoise,    // the test globals' noise recordings (type 0)
    kPlayer,   // a named sample of the test globals' sample manager in "File"
    kSample,   // a sample handed over through "SampleSourcePtr"
    kSlot,     // the basic sampler: one slot on note 60 with a sample
    kDrums,    // the drum sampler's kit piece
};

// Which MIDI the block hears: before the restart only the restarted block hears its part;
// after it both hear the same, from the batch where the tone starts.
enum class eMidi { kNotes, kPlayPosition };

struct cBlockClassCase {
    const char* name;
    const char* className;
    std::string args;
    std::vector<std::pair<const char*, float>> values;  // parameters below "Blk_", before prepare
    eMaterial material = eMaterial::kNone;
    const char* output = "out";
    eMidi midi = eMidi::kNotes;
    uint8_t note = 60;
    const char* change = nullptr;  // a model object (full name) changed one batch before the restart
    bool toneAfterSilence = false;  // only a tone that follows silence is compared (see the case)
    bool notesOut = false;          // the notes on "outMidi" and the bands of the last print are compared too
    std::vector<std::pair<const char*, float>> changed;  // parameters below "Blk_" set anew at the restart
};

// The table: every class of the factory but the container and the Lua MIDI processor.
std::vector<cBlockClassCase> blockClassCases();

// The largest difference between two runs, and where it is.
struct cDifference {
    float largest = 0.0f;
    int32_t channel = -1, frame = -1;
};

cDifference differenceOf(const cRunResult& iA, const cRunResult& iB);

// iFrames of uniform noise within +-0.7.
std::vector<float> noiseFrames(int32_t iFrames, uint32_t iSeed);

// The material of the cases (noise recordings, samples, a kit piece) in a folder of its own,
// removed with the bench, and the blocks of cases made with it.
class cClassCaseBench {
public:
    cClassCaseBench();
    cClassCaseBench(const cClassCaseBench&) = delete;
    cClassCaseBench& operator=(const cClassCaseBench&) = delete;

    // The options of a rig for iCase: its globals; the sources drive first, as the engine's.
    cBlockRig::cOptions rigOptions(const cBlockClassCase& iCase) const;
    // The block of iCase in ioRig with its parameters, before the rig's prepare.
    Block::pBlock create(const cBlockClassCase& iCase, cBlockRig& ioRig, float iRate) const;
    // What the block of iCase is handed once prepared (a sample, a file, a kit piece).
    void handMaterial(const cBlockClassCase& iCase, cBlockRig& ioRig);

private:
    MarzelTest::cScratchFolder fDir{"class-case"};  // first: removed after the samples in it
    std::shared_ptr<cTestManager> fManager;
    std::shared_ptr<cTestGlobals> fGlobals;
    std::shared_ptr<MarzelTest::cSlotTestStore> fDrums = std::make_shared<MarzelTest::cSlotTestStore>();
    cSampleHandOver fSamples;
};

} // namespace BlockTest

// A MIDI block of the factory between a MIDI source and a MIDI sink, over the engine's model
// side (cEngineBatch): run() plays one batch as the engine does (cEngineBatch, then the pull
// from the sink) and returns what left the block, written as
// text ("90 60 100 @5" per event, hexadecimal status, decimal data bytes and offset).
#pragma once

#include "../graph/TestBlocks.h"
#include "../support/EngineBatch.h"
#include "BlockFactory.h"
#include "BlockLuaMidiProcessor.h"
#include "BlockMidiFilter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace MidiTest {

inline PlugWrap::cMidiEvent ev(int iStatus, int iData1, int iData2, int iOffset = 0) {
    PlugWrap::cMidiEvent event;
    event.fSampleOffset = iOffset;
    event.fStatus = static_cast<uint8_t>(iStatus);
    event.fData1 = static_cast<uint8_t>(iData1);
    event.fData2 = static_cast<uint8_t>(iData2);
    return event;
}

inline std::string text(const PlugWrap::cMidiEvent* iEvents, int32_t iCount) {
    std::string out;
    char one[48];
    for (int32_t i = 0; i < iCount; ++i) {
        std::snprintf(one, sizeof(one), "%s%02x %d %d @%d", out.empty() ? "" : ", ", iEvents[i].fStatus,
                      iEvents[i].fData1, iEvents[i].fData2, iEvents[i].fSampleOffset);
        out += one;
    }
    return out;
}

inline std::string text(const std::vector<PlugWrap::cMidiEvent>& iEvents) {
    return text(iEvents.data(), static_cast<int32_t>(iEvents.size()));
}

class cNullObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

class cMidiRig : public MarzelTest::cEngineBatch {
public:
    explicit cMidiRig(const std::string &iClass, const std::string &iArgs = "", const std::string &iPrefix = "M_",
                      Model::pStore iStore = nullptr, bool iSetFlags = true)
        : cEngineBatch(iStore ? std::move(iStore) : ModelStore_createInstance(16384)) {
        Block::cBlockFactory factory;  // with the engine's own class, as the engine registers it
        factory.registerBlockClass("cLuaMidiProcessor", &Block::createLuaMidiProcessorBlock);
        fBlock = factory.createBlock(blockArguments("Root/" + iClass, iClass, iArgs, iPrefix, iSetFlags, iSetFlags));
        Block::cConnection(fSource, "outMidi", fBlock, "inMidi", true).connect();
        Block::cConnection(fBlock, "outMidi", fSink, "inMidi", true).connect();
        if (fBlock->getPortManager()->getPortId("inMidiChord") != -1)
            Block::cConnection(fChordSource, "outMidi", fBlock, "inMidiChord", true).connect();
        MarzelTest::preparePorts({fSource.get(), fChordSource.get(), fBlock.get(), fSink.get()});
        fBlock->prepare(48000.0f);
    }

    // One batch: the input events and those of a second input "inMidiChord" where the block
    // has one (each source wakes its output only when it has some).
    std::string run(const std::vector<PlugWrap::cMidiEvent>& iInput = {},
                    const std::vector<PlugWrap::cMidiEvent>& iChord = {}) {
        pull(iInput, iChord);
        return text(fSink->fLast.fEvents, fSink->fLast.fNumEvents);
    }
    // The same, leaving the events in fSink->fLast; returns their count.
    int32_t pull(const std::vector<PlugWrap::cMidiEvent>& iInput, const std::vector<PlugWrap::cMidiEvent>& iChord = {}) {
        fTime += Block::kBatchFrames;
        beginBatch(fTime);
        fSource->fEvents = iInput;
        fChordSource->fEvents = iChord;
        if (!iInput.empty()) fSource->wakeUp(0, fTime);
        if (!iChord.empty()) fChordSource->wakeUp(0, fTime);
        return fSink->pull(fTime);
    }
    float get(const std::string& iName) const { return fStore->getFloat(fStore->nameToId(iName.c_str())); }
    void set(const std::string& iName, float iValue) {
        fStore->setFloat(Model::getOrCreate(fStore, iName.c_str(), 0.0f, false), iValue);
    }
    int32_t id(const std::string& iName) const { return fStore->nameToId(iName.c_str()); }
    void setBytes(const std::string& iName, const std::string& iBytes) {
        fStore->setString(fStore->nameToId(iName.c_str()), iBytes.data(), static_cast<int32_t>(iBytes.size()));
    }
    std::string bytes(const std::string& iName) const {
        std::string value;
        return fStore->getString(fStore->nameToId(iName.c_str()), value);
    }

    std::shared_ptr<MarzelTest::cMidiSourceBlock> fSource = std::make_shared<MarzelTest::cMidiSourceBlock>("Root/source");
    std::shared_ptr<MarzelTest::cMidiSourceBlock> fChordSource =
        std::make_shared<MarzelTest::cMidiSourceBlock>("Root/chordSource");
    std::shared_ptr<MarzelTest::cMidiSinkBlock> fSink = std::make_shared<MarzelTest::cMidiSinkBlock>("Root/sink");
    Block::pBlock fBlock;
    int32_t fTime = 0;
};

// One batch of a table of cases: settings written before it (full names), its input, its
// output and the object values expected afterwards.
using tValues = std::vector<std::pair<const char*, float>>;
struct cStep {
    tValues set;
    std::vector<PlugWrap::cMidiEvent> in;
    const char* out;
    tValues expect;
};

inline void playSteps(cMidiRig& ioRig, const std::vector<cStep>& iSteps) {
    for (size_t s = 0; s < iSteps.size(); ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        for (const auto& [name, value] : iSteps[s].set) ioRig.set(name, value);
        EXPECT_EQ(ioRig.run(iSteps[s].in), iSteps[s].out);
        for (const auto& [name, value] : iSteps[s].expect) EXPECT_EQ(ioRig.get(name), value) << name;
    }
}

// A trigger record: the key, then up to 20 keys to add.
inline std::string trigRecord(int iKey, std::initializer_list<int> iKeys) {
    std::string record(21, '\0');
    record[0] = static_cast<char>(iKey);
    size_t i = 1;
    for (int key : iKeys) record[i++] = static_cast<char>(key);
    return record;
}

} // namespace MidiTest

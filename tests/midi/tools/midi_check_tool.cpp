// Command-line side of the checks against other MIDI tools:
//   midi_check_tool read FILE         loads FILE, merges its tracks and lists the channel
//                                     events as "time status data1 data2" (absolute ticks)
//   midi_check_tool write SEED FILE   saves a seeded random file of 1 to 8 tracks and lists
//                                     its channel events as "track time status data1 data2"
//   midi_check_tool transpose IN OUT  runs the merged events of IN batch by batch through a
//                                     "cMidiTool" block (Transpose 12, FixNoteOnNoteOff on;
//                                     one tick per frame) and saves what leaves it as OUT
//   midi_check_tool record IN OUT     plays IN as a sequence (our reader, 1920 ticks per
//                                     quarter note) through a "cMidiPlayer" into an armed
//                                     "cMidiRecorder" at 48 kHz, lists the sequence's events
//                                     as "time status data1 data2" and saves the scratch pad's
//                                     events as OUT, one track at 1920 ticks
#include "../../graph/TestBlocks.h"
#include "../../support/EngineBatch.h"
#include "AESequencer.h"
#include "BlockFactory.h"
#include "BlockMidiProcessing.h"
#include "MarzelMIDIUtils.h"
#include "MidiFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

// The load's result, track count and division are printed first, even when the load fails; then
// the exit code is 1 and no events follow. The track count is the one from before the merge.
int readFile(const char* iPath) {
    std::ifstream in(iPath, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cMidiFile file;
    cMidiParserReadStreamMem stream(static_cast<int>(bytes.size()), bytes.data());
    const int result = file.load(&stream);
    std::printf("result %d tracks %zu division %d\n", result, file.fTracks.size(), file.fTicksPerQuarterNote);
    if (result != 0) return 1;
    // Event times are deltas within their own track, so the tracks must be merged before one
    // running sum can serve as absolute time. The sum below is not reset between tracks.
    file.convertToFormat0(0xFFFF, false);
    uint64_t time = 0;
    for (const cMidiFileTrack& track : file.fTracks) {
        for (const Model::cMidiFileEvent& e : track.fEvents) {
            time += static_cast<uint32_t>(e.fTime);
            std::printf("%llu %d %d %d\n", static_cast<unsigned long long>(time), e.fStatus, e.fData1, e.fData2);
        }
    }
    return 0;
}

// All values are drawn through pick from one generator, so the seed and the order of the draws
// decide the file: an added or dropped draw changes everything drawn after it. The standard leaves
// the algorithm of uniform_int_distribution open, so another standard library may give another
// file for the same seed.
int writeFile(unsigned iSeed, const char* iPath) {
    std::mt19937 random(iSeed);
    const auto pick = [&](int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(random); };
    cMidiFile file;
    file.fTicksPerQuarterNote = static_cast<uint16_t>(pick(96, 960));
    file.fTempo = pick(200000, 1000000);
    file.fTracks.resize(static_cast<size_t>(pick(1, 8)));
    static const int kTypes[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    for (size_t t = 0; t < file.fTracks.size(); ++t) {
        cMidiFileTrack& track = file.fTracks[t];
        std::snprintf(track.fName, sizeof(track.fName), "track %zu", t);
        const int count = pick(0, 40);
        for (int i = 0; i < count; ++i) {
            Model::cMidiFileEvent e;
            // About one event in ten may get a long delta. MIDI files store deltas in groups of 7
            // bits, so 500 takes two bytes while 200000, being above 16383, takes three.
            e.fTime = pick(0, 9) == 0 ? pick(0, 200000) : pick(0, 500);
            const int type = kTypes[pick(0, 6)];
            e.fStatus = static_cast<uint8_t>(type | pick(0, 15));
            e.fData1 = static_cast<uint8_t>(pick(0, 127));
            // Program change (0xC0) and channel pressure (0xD0) have a single data byte, so the
            // second is listed as 0. A note-on gets at least velocity 1, because velocity 0 means
            // note-off and another reader may report it as one.
            e.fData2 = (type == 0xC0 || type == 0xD0) ? 0 : static_cast<uint8_t>(pick(type == 0x90 ? 1 : 0, 127));
            track.fEvents.push_back(e);
        }
        track.fEndPadding = static_cast<uint32_t>(pick(0, 2000));
    }
    std::vector<unsigned char> bytes;
    cMidiParserWriteStreamMem out(bytes);
    file.save(&out, kMidiSaveAll, nullptr);
    std::ofstream(iPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    // The listing is made from the tracks in memory, not from the saved bytes, so it states what a
    // reader of the file should find. Time restarts at 0 for each track, unlike in readFile,
    // because nothing was merged here.
    for (size_t t = 0; t < file.fTracks.size(); ++t) {
        uint64_t time = 0;
        for (const Model::cMidiFileEvent& e : file.fTracks[t].fEvents) {
            time += static_cast<uint32_t>(e.fTime);
            std::printf("%zu %llu %d %d %d\n", t, static_cast<unsigned long long>(time), e.fStatus, e.fData1, e.fData2);
        }
    }
    return 0;
}

// The store hands out a handle in exchange for an observer, and the block's arguments need that
// handle; the tool itself has nothing to do on a change.
class cNullObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// Turns the file's deltas into absolute ticks, feeds them to the block in batches with one tick
// taken as one frame, and turns what comes out back into deltas. Returns 1 if the input does not
// load, before the output file is opened.
int transposeFile(const char* iIn, const char* iOut) {
    std::ifstream in(iIn, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cMidiFile file;
    cMidiParserReadStreamMem stream(static_cast<int>(bytes.size()), bytes.data());
    if (file.load(&stream) != 0) return 1;
    file.convertToFormat0(0xFFFF, false);
    std::vector<std::pair<uint64_t, PlugWrap::cMidiEvent>> input;  // absolute ticks
    uint64_t time = 0;
    for (const cMidiFileTrack& track : file.fTracks)
        for (const Model::cMidiFileEvent& e : track.fEvents) {
            time += static_cast<uint32_t>(e.fTime);
            PlugWrap::cMidiEvent event;
            event.fStatus = e.fStatus;
            event.fData1 = e.fData1;
            event.fData2 = e.fData2;
            input.emplace_back(time, event);
        }

    cNullObserver observer;
    Model::pStore store = ModelStore_createInstance(4096);
    Model::ObserverHandle handle = store->connectObserver(observer, false);
    Block::pBlock tool = Block::createMidiToolBlock(Block::cCreateArguments{.fPath = "Root/tool",
                                                                            .fClassName = "cMidiTool",
                                                                            .fModel = store,
                                                                            .fBlockObserverHandle = handle,
                                                                            .fBlockParamHandle = handle,
                                                                            .fModelPrefix = "T_",
                                                                            .fAddToStateSet = true,
                                                                            .fAddToParamSet = true});
    store->setFloat(store->nameToId("T_Transpose"), 12.0f);
    store->setFloat(store->nameToId("T_FixNoteOnNoteOff"), 1.0f);
    auto source = std::make_shared<MarzelTest::cMidiSourceBlock>("Root/source");
    Block::cConnection(source, "outMidi", tool, "inMidi", true).connect();
    tool->prepare(48000.0f);
    for (Block::iBlock* block : {static_cast<Block::iBlock*>(source.get()), tool.get()})
        for (int32_t id : block->getPortManager()->getPortIds()) block->getPortManager()->getProcessor(id)->prepare(48000.0f);
    Block::iProcessor* output = tool->getPortManager()->getProcessor(tool->getPortManager()->getPortId("outMidi"));

    // Copying the merged file keeps its division and other settings, so the output's ticks mean
    // the same as the input's; just the events are replaced.
    cMidiFile result = file;
    result.fTracks.resize(1);
    result.fTracks[0].fEvents.clear();
    uint64_t last = 0;
    const uint64_t end = input.empty() ? 0 : input.back().first;
    size_t next = 0;
    // The bound is inclusive so that a last event exactly on a batch start is still played: at
    // tick 2 * kBatchFrames it belongs to the third batch, which "<" would skip. Empty input still
    // runs one batch.
    for (uint64_t batchStart = 0; batchStart <= end; batchStart += Block::kBatchFrames) {
        source->fEvents.clear();
        // next carries over from batch to batch, which relies on input being in time order. The
        // condition keeps each offset below kBatchFrames.
        for (; next < input.size() && input[next].first < batchStart + Block::kBatchFrames; ++next) {
            PlugWrap::cMidiEvent event = input[next].second;
            event.fSampleOffset = static_cast<int32_t>(input[next].first - batchStart);
            source->fEvents.push_back(event);
        }
        // The time given to the blocks wraps at kBatchTimeModulo, while batchStart keeps growing,
        // so output times are computed from batchStart.
        const auto batchTime = static_cast<int32_t>(batchStart % Block::kBatchTimeModulo);
        store->flushNotificationQueue(handle);
        if (!source->fEvents.empty()) source->wakeUp(0, batchTime);
        Block::cMidiBatchBuffer batch;
        batch.fBatchTime = batchTime;
        output->processMidi(Block::kFirstOutputPortId, batch);
        for (int32_t i = 0; i < batch.fNumEvents; ++i) {
            const PlugWrap::cMidiEvent& e = batch.fEvents[i];
            const uint64_t at = batchStart + static_cast<uint64_t>(e.fSampleOffset);
            Model::cMidiFileEvent out;
            // Each delta counts from the previous event that left the block, the first one from
            // tick 0: events at 100 and 130 are stored as 100 and 30.
            out.fTime = static_cast<int32_t>(at - last);
            out.fStatus = e.fStatus;
            out.fData1 = e.fData1;
            out.fData2 = e.fData2;
            result.fTracks[0].fEvents.push_back(out);
            last = at;
        }
    }
    std::vector<unsigned char> saved;
    cMidiParserWriteStreamMem out(saved);
    result.save(&out, kMidiSaveAll, nullptr);
    std::ofstream(iOut, std::ios::binary).write(reinterpret_cast<const char*>(saved.data()),
                                                static_cast<std::streamsize>(saved.size()));
    return 0;
}

// Creates the value with 0 if the store lacks it, so callers can set names whether or not a block
// has made them yet.
void setFloat(const Model::pStore& iStore, const char* iName, float iValue) {
    iStore->setFloat(Model::getOrCreate(iStore, iName, 0.0f, false), iValue);
}

// Lists the converted sequence, not the raw file, because that is what the player gets; the
// recording is to be compared with this list. The chain player, recorder, sink is then run batch
// by batch by pulling at the sink.
int recordFile(const char* iIn, const char* iOut) {
    std::ifstream in(iIn, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cMidiFile file;
    cMidiParserReadStreamMem stream(static_cast<int>(bytes.size()), bytes.data());
    if (file.load(&stream) != 0) return 1;
    cMidiPlayerData sequence;
    MidiFileToMidiPlayerData(file, sequence);
    for (int32_t i = 0; i < sequence.fEventCount; ++i) {
        const cTQSequencerEvent& e = sequence.fEvents[i];
        std::printf("%d %d %d %d\n", e.fTime, e.fStatus, e.fData1, e.fData2);
    }

    // The host plays from the sequence's start at batch time 0; the recorder is armed.
    MarzelTest::cEngineBatch engine(4096);
    const Model::pStore& store = engine.fStore;
    for (const auto& [name, value] : {std::pair<const char*, float>{"HostTempo", sequence.fTempo}, {"HostIsPlaying", 1.0f},
                                      {"HostPosition", 0.0f}, {"HostFirstBeatOffset", 0.0f},
                                      {"HostResyncTimeStamp", 0.0f}, {"HostResyncBeatPosition", 0.0f}})
        setFloat(store, name, value);
    Block::cBlockFactory factory;
    Block::pBlock player = factory.createBlock(engine.blockArguments("Root/player", "cMidiPlayer", "", "G_", true, true));
    Block::pBlock recorder = factory.createBlock(engine.blockArguments("Root/recorder", "cMidiRecorder", "", "G_", true, true));
    auto sink = std::make_shared<MarzelTest::cMidiSinkBlock>("Root/sink");
    Block::cConnection(player, "outMidi", recorder, "inMidi", true).connect();
    Block::cConnection(recorder, "outMidi", sink, "inMidi", true).connect();
    player->prepare(48000.0f);
    recorder->prepare(48000.0f);
    MarzelTest::preparePorts({player.get(), recorder.get(), sink.get()});
    engine.fDriveManager->rebuildDriveList();
    // The sequence goes into the model before G_Play is set, so there is something to play at the
    // first batch. With looping off, playback can end and the batch loop below can stop on G_Play.
    MidiPlayerDataToModel(sequence, store, "G", 1);
    setFloat(store, "G_Looped", 0.0f);
    setFloat(store, "G_Play", 1.0f);
    setFloat(store, "AutoRecordMidi", 1.0f);

    const int32_t play = store->nameToId("G_Play");
    // Length in ticks over ticks per quarter note gives quarter notes, and 60 / tempo the seconds
    // for each. At a tempo of 120, 7680 ticks are 4 quarter notes or 2 seconds, thus 96000 frames
    // at 48 kHz. The 4 extra batches make up for rounding down and leave room for the end.
    const double seconds = 60.0 / Block::sequencerTempo(sequence.fTempo) * sequence.fLength / kSequencerTicksPerQuarterNote;
    const auto batches = static_cast<int64_t>(seconds * 48000.0 / Block::kBatchFrames) + 4;
    // The first batch runs without looking at G_Play; after that a 0 there ends the loop early.
    // The batch count is the upper limit should G_Play stay set.
    for (int64_t b = 0; b < batches && (b == 0 || store->getFloat(play) != 0.0f); ++b) {
        const auto time = static_cast<int32_t>(b * Block::kBatchFrames % Block::kBatchTimeModulo);
        engine.beginBatch(time);
        sink->pull(time);
    }

    cMidiFile recorded;
    recorded.fTicksPerQuarterNote = kSequencerTicksPerQuarterNote;
    recorded.fTracks.resize(1);
    // Popping empties the scratch pad in order. The events are stored with their times unchanged,
    // which is why the division above must be the sequencer's.
    Model::cMidiFileEvent event;
    while (store->getMidiScratchPad()->popEvent(event)) recorded.fTracks[0].fEvents.push_back(event);
    std::vector<unsigned char> saved;
    cMidiParserWriteStreamMem out(saved);
    recorded.save(&out, kMidiSaveAll, nullptr);
    std::ofstream(iOut, std::ios::binary).write(reinterpret_cast<const char*>(saved.data()),
                                                static_cast<std::streamsize>(saved.size()));
    return 0;
}

} // namespace

// Each mode needs its exact argument count; a wrong count or an unknown mode ends in the usage
// text and exit code 2, apart from the 1 of a file that fails to load.
int main(int iArgc, char** iArgv) {
    if (iArgc == 3 && std::strcmp(iArgv[1], "read") == 0) return readFile(iArgv[2]);
    if (iArgc == 4 && std::strcmp(iArgv[1], "write") == 0)
        return writeFile(static_cast<unsigned>(std::strtoul(iArgv[2], nullptr, 10)), iArgv[3]);
    if (iArgc == 4 && std::strcmp(iArgv[1], "transpose") == 0) return transposeFile(iArgv[2], iArgv[3]);
    if (iArgc == 4 && std::strcmp(iArgv[1], "record") == 0) return recordFile(iArgv[2], iArgv[3]);
    std::fprintf(stderr, "usage: midi_check_tool read FILE | write SEED FILE | transpose IN OUT | record IN OUT\n");
    return 2;
}

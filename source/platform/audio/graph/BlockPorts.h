// The port manager of a block and the port data behind each registered port. An input
// port's data sums whatever is connected to the port and the block pulls from it; an output
// port's data pulls the block, and whatever is connected to the port pulls the port data.
// A port data answers later pulls of a batch from a cache, puts inputs that answered
// silence to sleep, merges the MIDI of several inputs in time order and passes wake-ups on.
// Threads: registration and connecting on the building thread; process, processMidi and
// wakeUp on the audio thread (no allocation, no lock, no I/O).
#pragma once

#include "BlockSystem.h"

#include <map>
#include <string>
#include <vector>

namespace Block {

class cPortManager;

class cPortData final : public iProcessor {
public:
    cPortData(const std::string& iName, const std::string& iOwnerPath, int32_t iChannels, cPortManager* iManager,
              const Model::pStore& iModel);
    cPortData(const cPortData&) = delete;
    cPortData& operator=(const cPortData&) = delete;

    // Fixes the MIDI capacity (127 events, 2048 for a MIDI port) and sizes the cache when the
    // port has two inputs or two consumers.
    void prepare(float iSampleRate) override;
    void process(int32_t iPort, cAudioBatchBuffer& iBuffer) override;
    void processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) override;
    void drive(int32_t iBatchTime) override {}
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;
    // audio thread: the cached batch is forgotten.
    void restart() noexcept override;
    iBlock* asBlock() override { return nullptr; }
    iPortManager* asPortManager() override;

    // MIDI events dropped because a batch carried more than the capacity.
    int64_t getDroppedMidiEvents() const { return fDroppedMidiEvents; }

    std::string fName;
    std::string fFullName;
    int32_t fNumChannels;
    int32_t fLastBatchTime = -1;
    int32_t fLastMidiBatchTime = -1;
    cAudioBatchBuffer fCache;
    std::vector<PlugWrap::cMidiEvent> fMidiEvents;
    cPortManager* fPortManager;
    bool fBusy = false;
    std::vector<cConnection> fInputs;
    std::vector<cConnection*> fBackConnections;

private:
    void appendMidi(const cMidiBatchBuffer& iEvents);
    void sortMidi();

    Model::pStore fModel;
    int32_t fMidiCapacity = 0;  // fixed in prepare; fMidiEvents never grows beyond it
    std::vector<PlugWrap::cMidiEvent> fMidiScratch;  // the merge sort's second list
    int64_t fDroppedMidiEvents = 0;
    bool fReportedUnconnected = false;
    std::string fUnconnectedText;
};

class cPortManager final : public iPortManager {
public:
    explicit cPortManager(iBlock* iOwner) : fOwner(iOwner) {}
    ~cPortManager() = default;
    cPortManager(const cPortManager&) = delete;
    cPortManager& operator=(const cPortManager&) = delete;

    void registerPort(cConnection** iSlot, const std::string& iName, int32_t iId, int32_t iChannels) override;
    void connect(cConnection& iConnection) override;
    void disconnect(cConnection& iConnection) override;
    const std::vector<int32_t>& getPortIds() const override { return fPortIds; }
    int32_t getPortId(const std::string& iName) const override;
    const std::string& getPortName(int32_t iId, bool iFullName) const override;
    int32_t getPortChannels(int32_t iId) const override;
    const std::vector<cConnection>& getConnections(int32_t iId) const override;
    iProcessor* getProcessor(int32_t iId) override;

    void connectBack(cConnection* iConnection);
    void disconnectBack(cConnection* iConnection);

    iBlock* fOwner;
    std::vector<int32_t> fPortIds;
    std::map<int32_t, cPortData> fPorts;
    std::map<int32_t, cConnection**> fSlots;

private:
    cPortData* ownPortData(iProcessor* iNode, int32_t iPort);
};

// The manager that holds iNode: a port data's own, or a block's.
iPortManager* managerOf(iProcessor* iNode);

} // namespace Block

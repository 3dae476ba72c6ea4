// The drum sampler block: one engine, one MIDI input, one output port per port of the sampler
// file over a buffer per distinct output channel (ports that name the same channel share it),
// rendered at most once per batch time and copied out to every port that is pulled.
#include "MQSamplerBlock.h"

#include "BlockLimits.h"
#include "TQAudioEngine.h"

#include <cstring>
#include <memory>
#include <vector>

namespace Block {

namespace {

constexpr int32_t kDriverBase = 60001;
constexpr int32_t kMidiInPort = 0;

class cMQSamplerBlock final : public abcBlock, public Model::iObserver {
public:
    explicit cMQSamplerBlock(const cCreateArguments& iArgs);
    // The drive entry and the listeners go before the engine does.
    ~cMQSamplerBlock() override { withdrawRegistrations(); }

    void prepare(float iSampleRate) override { fEngine.prepare(iSampleRate); }
    // audio thread: no allocation, no blocking lock, no I/O
    void process(int32_t iPort, cAudioBatchBuffer& iBuffer) override;
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    // audio thread: renders; wakes the outputs that sound when MIDI came in; stops driving.
    void drive(int32_t iBatchTime) override;
    void wakeUp(int32_t, int32_t) override { setDriverEnabled(true); }
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: every voice stops at once and the rendered batch is forgotten.
    void restart() noexcept override;

private:
    // audio thread: renders iBatchTime unless done; returns the MIDI events taken in.
    int32_t processInternal(int32_t iBatchTime) noexcept;

    int32_t fChannelBufferSize = 0;
    std::unique_ptr<float[]> fChannelBuffer;
    std::vector<float*> fChannelPointers;
    cTQAudioEngine fEngine;
    cConnection fMidiInConnection{nullptr, -1, nullptr, -1, true};
    cConnection* fMidiInSlot = &fMidiInConnection;
    std::vector<cConnection*> fOutConnections;
    int32_t fDriveKey = -1;
    int32_t fTimeStampId = -1;
    int32_t fLastBatchTime = -1;
    std::unique_ptr<bool[]> fChannelSilent;
};

cMQSamplerBlock::cMQSamplerBlock(const cCreateArguments& iArgs)
    : abcBlock(iArgs), fEngine(std::make_shared<scAEGlobals>(), iArgs) {
    const scAEGlobals& globals = fEngine.globals();
    const int32_t channels = globals.GetOutputChannelCount();
    fChannelSilent = std::make_unique<bool[]>(static_cast<size_t>(channels));
    for (int32_t c = 0; c < channels; ++c) fChannelSilent[static_cast<size_t>(c)] = true;
    fChannelBufferSize = kBatchFrames * channels;
    fChannelBuffer = std::make_unique<float[]>(static_cast<size_t>(fChannelBufferSize));
    for (int32_t c = 0; c < channels; ++c) fChannelPointers.push_back(fChannelBuffer.get() + kBatchFrames * c);

    fPortManager->registerPort(&fMidiInSlot, "inMidi", kMidiInPort, 0);
    fOutConnections.assign(globals.fPorts.size(), nullptr);
    for (size_t i = 0; i < globals.fPorts.size(); ++i)
        fPortManager->registerPort(&fOutConnections[i], globals.fPorts[i].fName,
                                   kFirstOutputPortId + static_cast<int32_t>(i), globals.fPorts[i].fChannelCount);
    fDriveKey = registerAsDriver(kDriverBase);
    if (fArgs.fModel) fTimeStampId = Model::getOrCreate(fArgs.fModel, "TimeStamp", 0.0f, false);
}

// audio thread: no allocation, no blocking lock, no I/O
int32_t cMQSamplerBlock::processInternal(int32_t iBatchTime) noexcept {
    if (iBatchTime == fLastBatchTime) return 0;
    if (fLastBatchTime >= 0 && ((iBatchTime - fLastBatchTime) & (kBatchTimeModulo - 1)) > kBatchFrames)
        fEngine.restartRamps();
    fLastBatchTime = iBatchTime;

    int32_t events = 0;
    cConnection& input = *fMidiInSlot;
    if (input.fAwake) {
        input.fAwake = false;
        if (input.fFrom != nullptr) {
            cMidiBatchBuffer midi;
            midi.fBatchTime = iBatchTime;
            input.fFrom->processMidi(input.fFromPort, midi);
            if (midi.fEvents != nullptr) {
                events = midi.fNumEvents;
                for (int32_t i = 0; i < events; ++i) fEngine.ParseMIDIMessage(midi.fEvents[i]);
            }
        }
    }
    fEngine.renderOneBatch(fChannelSilent.get(), static_cast<int32_t>(fChannelPointers.size()), fChannelPointers.data());
    return events < 0 ? 0 : events;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMQSamplerBlock::process(int32_t iPort, cAudioBatchBuffer& iBuffer) {
    iBuffer.fGain = 0.0f;
    processInternal(iBuffer.fBatchTime);
    const auto& ports = fEngine.globals().fPorts;
    const int32_t index = iPort - kFirstOutputPortId;
    if (index < 0 || index >= static_cast<int32_t>(ports.size())) return;
    const cMQSamplerPortInfo& port = ports[static_cast<size_t>(index)];
    const int32_t channels = std::min(iBuffer.fNumChannels, static_cast<int32_t>(port.fChannels.size()));
    for (int32_t i = 0; i < channels; ++i) {
        const int32_t c = port.fChannels[static_cast<size_t>(i)];
        if (c < 0 || c >= static_cast<int32_t>(fChannelPointers.size())) continue;
        if (!fChannelSilent[static_cast<size_t>(c)]) iBuffer.fGain = 1.0f;
        std::memcpy(iBuffer.channel(i), fChannelPointers[static_cast<size_t>(c)],
                    sizeof(float) * static_cast<size_t>(kBatchFrames));
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMQSamplerBlock::drive(int32_t iBatchTime) {
    if (processInternal(iBatchTime) != 0) {
        const auto& ports = fEngine.globals().fPorts;
        for (size_t i = 0; i < fOutConnections.size(); ++i) {
            cConnection* out = fOutConnections[i];
            if (out == nullptr) continue;  // not connected
            bool sounding = false;
            for (const int32_t c : ports[i].fChannels)
                sounding = sounding || (c >= 0 && c < static_cast<int32_t>(fChannelPointers.size()) &&
                                        !fChannelSilent[static_cast<size_t>(c)]);
            if (sounding) wakeOutput(out, iBatchTime);
        }
    }
    setDriverEnabled(false);
}

// audio thread: no allocation, no blocking lock, no I/O
void cMQSamplerBlock::restart() noexcept {
    fEngine.restart();
    fLastBatchTime = -1;
    const auto channels = static_cast<int32_t>(fChannelPointers.size());
    for (int32_t c = 0; c < channels; ++c) fChannelSilent[static_cast<size_t>(c)] = true;
}

void cMQSamplerBlock::objectChanged(int32_t iId, int32_t) {
    if (iId == fTimeStampId && fTimeStampId != -1) drive(static_cast<int32_t>(fArgs.fModel->getFloat(iId)));
}

} // namespace

pBlock createMQSamplerBlock(const cCreateArguments& iArgs) { return std::make_shared<cMQSamplerBlock>(iArgs); }

} // namespace Block

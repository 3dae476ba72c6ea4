// The audio side of one plug-in instance: it publishes the host transport and channel set-up
// in the model, runs the product's audio script, adopts block graphs handed over through the
// model and renders the host's audio in 64-frame batches, one batch behind the host.
// Threads: init, prepare and stopTransport where the host prepares (never while processing);
// updateTransport and process on the host's audio thread, one call at a time.
#pragma once

#include "BlockFactory.h"
#include "DriveManager.h"
#include "Model.h"
#include "PlugWrap.h"

#include <cstdint>

class iAudioEngine {
public:
    virtual ~iAudioEngine() = default;
    // Once, before any other call but getBlockFactory.
    virtual void init(const Model::pStore& iStore, const Model::ObserverHandle& iBlockObserverHandle,
                      const Model::ObserverHandle& iBlockParamHandle, const Block::pDriveManager& iDriveManager) = 0;
    // Nothing to flush: always 0.
    virtual int flush() = 0;
    // audio thread: no allocation, no blocking lock, no I/O
    virtual void updateTransport(float iTempo, int iNumerator, int iDenominator, bool iPlaying, double iPpqPosition,
                                 bool iJump) = 0;
    virtual void stopTransport() = 0;
    // Adopts a handed-over root, sizes the batch buffers, prepares the graph, orders the drivers.
    virtual void prepare(int32_t iInChannels, int32_t iOutChannels, float iSampleRate, int32_t iMaxBlockSize) = 0;
    /** Renders in place: iChannels carry iFrames input frames and receive as many output
        frames, 64 frames behind. Host MIDI is not read. Errors give silence and a deferred
        report; nothing leaves. Audio thread: no allocation, no blocking lock, no I/O. */
    virtual void process(int iFrames, float* const* iChannels, int iInChannels, int iOutChannels, int iNumMidiEvents,
                         const PlugWrap::cMidiEvent* iMidiEvents) noexcept = 0;
    // audio thread, between two process calls: the host restarted the plug-in. The batch
    // buffers and every block of the graph forget the audio they hold, so that from here on
    // the output is what an engine that heard only silence gives, one batch behind as after
    // a prepare. No allocation, no blocking lock, no I/O.
    virtual void restart() noexcept = 0;
    virtual Block::pBlockFactory getBlockFactory() = 0;
};

// A new engine, owned by the caller.
iAudioEngine* AudioEngine_createInstance();

// Frames of one latency value as the product's scripts give it ("PluginLatency" objects, the
// audio script's getLatencySamples): iValue >= 0 is seconds, -1 < iValue < 0 seconds rounded up
// to whole 64-frame batches, iValue <= -1 a number of batches. NaN, and a product with a rate
// that is no finite number, give 0; anything larger than iMaxFrames gives iMaxFrames.
int32_t latencyValueToFrames(double iValue, double iSampleRate, int32_t iMaxFrames);

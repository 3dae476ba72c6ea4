// Bar position of the host transport for the blocks that lock an LFO to it (tremolo,
// phaser, sample degrader): once per batch the position follows the host within 0.025 bar
// and otherwise runs on at the host tempo, one batch ahead, four quarter notes per bar.
// Threads: constructed with its block; advance and syncLFO on the audio thread (no
// allocation, no lock). Double precision throughout, as the bar position grows without end.
#pragma once

#include "LFO.h"
#include "Model.h"

#include <cstdint>

namespace Block {

class cBarSync {
public:
    // Looks up "HostTempo", "HostPositionBeat" and "HostPositionFrac", creating missing ones
    // (120, 0, 0) so that no read ever uses an unknown id. A null store gives 120 bpm at a
    // standing position.
    explicit cBarSync(const Model::pStore& iStore);

    // Prepare: seconds per sample = 1 / rate (a rate that is not finite and positive is ignored).
    void setSampleRate(float iSampleRate) noexcept;
    // audio thread: the bar position for this batch; refreshes the bars per second. A tempo
    // that is not finite or at most 0 counts as 120; a position that is not finite is ignored.
    double advance() noexcept;
    // audio thread: sets iLFO's phase from iBarPosition for a rate in bars per cycle (below
    // 0.01 or NaN counts as 0.01) and its frequency when it differs from ioCachedFrequency.
    void syncLFO(cLFO& ioLFO, double iBarPosition, float iRateInBars, float& ioCachedFrequency) const noexcept;

    double getBarsPerSecond() const noexcept { return fBarsPerSecond; }
    double getRunningBarPosition() const noexcept { return fRunningBar; }

private:
    Model::pStore fStore;
    int32_t fTempoId = -1;
    int32_t fBeatId = -1;
    int32_t fFracId = -1;
    double fSamplePeriod = 1.0 / 44100.0;
    double fLastHostBar = -1.0;
    double fRunningBar = 0.0;
    double fBarsPerSecond = 2.0;
};

} // namespace Block

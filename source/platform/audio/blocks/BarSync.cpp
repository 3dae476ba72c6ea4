/*
 * Keeps a bar position running at the host tempo between the host's own updates, so that an LFO
 * locked to it does not step. advance runs once per batch and leaves the bars per second for
 * syncLFO, which turns position and tempo into phase and frequency.
 */
#include "BarSync.h"

#include "BlockEffects.h"

#include <cmath>

namespace Block {

namespace {

constexpr double kDefaultTempo = 120.0;
constexpr float kMaxRateInBars = 1.0e6f;

} // namespace

cBarSync::cBarSync(const Model::pStore& iStore) : fStore(iStore) {
    fTempoId = Model::getOrCreate(fStore, "HostTempo", 120.0f, false);
    fBeatId = Model::getOrCreate(fStore, "HostPositionBeat", 0.0f, false);
    fFracId = Model::getOrCreate(fStore, "HostPositionFrac", 0.0f, false);
}

void cBarSync::setSampleRate(float iSampleRate) noexcept {
    if (std::isfinite(iSampleRate) && iSampleRate > 0.0f) fSamplePeriod = 1.0 / static_cast<double>(iSampleRate);
}

double cBarSync::advance() noexcept {
    const bool havePosition = fBeatId >= 0 && fFracId >= 0;
    if (havePosition) {
        const double hostBar =
            (static_cast<double>(fStore->getFloat(fBeatId)) + static_cast<double>(fStore->getFloat(fFracId))) * 0.25;
        // A position equal to the last one read is skipped, so a host that repeats its position
        // does not hold the running one back.
        if (std::isfinite(hostBar) && hostBar != fLastHostBar) {
            if (std::fabs(hostBar - fRunningBar) >= 0.025) fRunningBar = hostBar;
            fLastHostBar = hostBar;
        }
    }
    const double barPosition = fRunningBar;
    double tempo = fTempoId >= 0 ? static_cast<double>(fStore->getFloat(fTempoId)) : kDefaultTempo;
    if (!(std::isfinite(tempo) && tempo > 0.0)) tempo = kDefaultTempo;
    // The factor is 1/240, from 60 seconds and 4 beats: 120 bpm gives 0.5 bars per second.
    fBarsPerSecond = tempo * 0.0041666666666666666;
    fRunningBar = fRunningBar + fSamplePeriod * static_cast<double>(kBatchFrames) * fBarsPerSecond;
    return barPosition;
}

void cBarSync::syncLFO(cLFO& ioLFO, double iBarPosition, float iRateInBars, float& ioCachedFrequency) const noexcept {
    const float rate = sanitize(iRateInBars, 0.01f, kMaxRateInBars, 0.01f);
    const double x = iBarPosition / static_cast<double>(rate);
    // Bar 5 at 2 bars per cycle gives x = 2.5 and phase 0.5. The wrap is needed because the cast
    // to float can round up to 1.
    ioLFO.fPhase = cLFO::wrapPhase(static_cast<float>(x - std::floor(x)));
    const auto frequency = static_cast<float>(fBarsPerSecond / static_cast<double>(rate));
    if (frequency != ioCachedFrequency) {
        ioCachedFrequency = frequency;
        ioLFO.setFrequency(frequency);
    }
}

} // namespace Block

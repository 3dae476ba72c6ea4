// The batch frame that the tuned resonator blocks ("cReso12", "cResoX", "cReso1") share
// around their loops: the count of silent batches the loops ring on for, and the dry and wet
// gains per frame, gliding to new targets across one batch.
// Threads: audio thread (reset in prepare); nothing here allocates or locks. The arithmetic
// is single precision in the order written: it fixes the blocks' output.
#pragma once

#include "BlockEffects.h"
#include "ResonatorTuning.h"

#include <cstdint>

namespace Block {

class cResonatorFrame {
public:
    // The gains the ramp moves to; the block sets them when its level changes.
    float fDryTarget = 1.0f, fWetTarget = 0.0f;
    // The gains per frame of this batch, after rampGains.
    float fDry[kBatchFrames];
    float fWet[kBatchFrames];

    // Prepare: the next silent batch starts a new count.
    void resetTail() noexcept { fTail = -1; }
    // The next batch takes the targets at once instead of gliding to them.
    void restartRamp() noexcept { fWetCurrent = -1.0f; }

    // audio thread: a batch entering processAudio. A sounding batch stops the count. A silent
    // one starts it at the tail of iLastDecay (first silent batch, and again whenever the
    // decay has moved since, as the loops follow it); once it has run out the ramp restarts
    // and the answer is false: the batch stays silent and the loops are not run. Decay 1 and
    // endless tails ring on without a count. Otherwise the samples are made true (gain 1) for
    // the loops, and true.
    bool enterBatch(cAudioBatchBuffer& ioBuffer, float iLastDecay, float iSampleRate) noexcept {
        if (ioBuffer.fGain == 0.0f) {
            if (fTail < 0 || (fTail > 0 && iLastDecay != fCountedDecay)) {
                fTail = resonatorTailSamples(iLastDecay, iSampleRate);
                fCountedDecay = iLastDecay;
            }
            if (fTail < kEndlessTail) {
                if (fTail == 0) {
                    restartRamp();
                    return false;
                }
                fTail = fTail > kBatchFrames ? fTail - kBatchFrames : 0;
            }
        } else {
            fTail = -1;
        }
        // The loops mix batches of different gains: work on true samples.
        normalizeBatchGain(ioBuffer);
        return true;
    }

    // audio thread: fills fDry and fWet. After a change of the wet target they glide from the
    // last batch's gains and land on the targets at the last frame; otherwise they hold them.
    void rampGains() noexcept {
        if (fWetTarget != fWetCurrent && fWetCurrent >= 0.0f) {
            for (int32_t i = 0; i < kBatchFrames; ++i) {
                const float t = static_cast<float>(i + 1) / 64.0f;
                fDry[i] = fDryCurrent + (fDryTarget - fDryCurrent) * t;
                fWet[i] = fWetCurrent + (fWetTarget - fWetCurrent) * t;
            }
        } else {
            for (int32_t i = 0; i < kBatchFrames; ++i) {
                fDry[i] = fDryTarget;
                fWet[i] = fWetTarget;
            }
        }
        fDryCurrent = fDryTarget;
        fWetCurrent = fWetTarget;
    }

private:
    float fDryCurrent = -1.0f, fWetCurrent = -1.0f;
    int32_t fTail = -1;  // samples the loops still ring on for; -1: not counting
    float fCountedDecay = -1.0f;  // the decay fTail was counted for
};

// The loop high-pass ("Dampen": at the frequency of MIDI note 64 x Dampen) and the output
// low-pass ("Soften": 1 kHz x 2^((0.5 - Soften) x 4)) of "cReso12" and "cReso1"; each is
// off at 0.
class cResonatorFilters {
public:
    cOnePoleCoeffs fDamping, fSoftening;

    // Prepare: the next follow recomputes both (their cutoffs are relative to the rate).
    void invalidate() noexcept { fLastDampen = fLastSoften = -1.0f; }
    // audio thread: the settings of this batch (sanitised to 0..1 by the caller).
    void follow(float iDampen, float iSoften, float iSampleRate) noexcept {
        if (iDampen != fLastDampen) {
            fLastDampen = iDampen;
            fDampingOn = iDampen > 0.0f;
            if (fDampingOn)
                fDamping.setCutoff(static_cast<float>(noteFrequency(iDampen * 64.0f) / static_cast<double>(iSampleRate)));
        }
        if (iSoften != fLastSoften) {
            fLastSoften = iSoften;
            fSofteningOn = iSoften > 0.0f;
            if (fSofteningOn) fSoftening.setCutoff(std::exp2((0.5f - iSoften) * 4.0f) * 1000.0f / iSampleRate);
        }
    }
    // audio thread: iRun.template operator()<kDamping, kSoftening>() for the filters that are
    // on, so that each block's loop is compiled once per combination.
    template <class tRun>
    void dispatch(tRun&& iRun) const {
        if (fDampingOn && fSofteningOn)
            iRun.template operator()<true, true>();
        else if (fDampingOn)
            iRun.template operator()<true, false>();
        else if (fSofteningOn)
            iRun.template operator()<false, true>();
        else
            iRun.template operator()<false, false>();
    }

private:
    float fLastDampen = -1.0f, fLastSoften = -1.0f;
    bool fDampingOn = false, fSofteningOn = false;
};

} // namespace Block

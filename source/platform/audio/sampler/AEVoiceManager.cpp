/*
 * Shares a fixed pool of voices among incoming notes and mixes the living ones batch by batch. A
 * trigger first marks active voices as stolen until the crowding is tolerable, then starts the
 * note on a voice that is not alive or, failing that, on a stolen one; both choices rest on the
 * same priority search. A stolen voice stays alive and is still rendered, but counts neither as
 * active nor as a choke candidate. Apart from the reset, scans stop at the total voice count, and
 * their scratch counts and pointer lists are members sized ahead of the audio calls.
 */
#include "AEVoiceManager.h"

#include "LogUtils.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Block {

namespace {

// Must stay well inside the ±1e11 seeds of FindLowestPriorityVoice, even after the crowding
// penalties. A NaN would fail each comparison there and leave its voice unfindable.
constexpr float kSilentPriority = -1000.0f;
constexpr float kAllowancedB = 80.0f;  // the priority spread tolerated at the minimum active count

// Read once per manager, in the constructor; a later store leaves existing pools as they are.
std::atomic<int32_t> gPoolSize{cAEVoiceManager::kMaxVoices};

// Needs iPoolSize of at least 1. With a pool of 200, 0 becomes 1 and 500 becomes 200.
int32_t clampCount(int32_t iCount, int32_t iPoolSize) noexcept {
    return iCount < 1 ? 1 : iCount > iPoolSize ? iPoolSize : iCount;
}

bool isActive(cAEVoice& ioVoice) noexcept { return ioVoice.IsAlive() && !ioVoice.fStolen; }

// A priority that is not finite counts as silent, so a search always finds a living voice.
float usablePriority(float iPriority) noexcept { return std::isfinite(iPriority) ? iPriority : kSilentPriority; }

} // namespace

void cAEVoiceManager::SetPoolSizeForTesting(int32_t iVoices) noexcept {
    gPoolSize.store(clampCount(iVoices, kMaxVoices));
}

cAEVoiceManager::cAEVoiceManager(const iAEEngineValues& iEngine) : fEngine(iEngine), fPoolSize(gPoolSize.load()) {
    fVoices.reserve(static_cast<size_t>(fPoolSize));
    for (int32_t v = 0; v < fPoolSize; ++v) fVoices.push_back(std::make_unique<cAEVoice>(iEngine));
    // Sized to the whole pool because RenderForMixer writes these by index and must not grow them
    // on the audio thread.
    fBegun.resize(static_cast<size_t>(fPoolSize));
    fStaged.resize(static_cast<size_t>(fPoolSize));
    // The defaults 20, 4 and 16 may exceed a small pool: with 8 voices they become 8, 4 and 8, so
    // the scans never index past fVoices.
    fTotalVoiceCount = clampCount(fTotalVoiceCount, fPoolSize);
    fMinActiveVoiceCount = clampCount(fMinActiveVoiceCount, fPoolSize);
    fMaxActiveVoiceCount = clampCount(fMaxActiveVoiceCount, fPoolSize);
    const std::shared_ptr<const scAEGlobals>& globals = fEngine.GetEngineValues().fGlobals;
    // Without globals there are no slots or groups; the count lookups then yield null and the
    // crowding penalties are zero.
    fSlotCount = globals ? static_cast<int32_t>(globals->fSlots.size()) : 0;
    fSlotCounts.assign(static_cast<size_t>(fSlotCount), 0);
    fGroupCounts.assign(globals ? globals->fVoiceStealingGroupNames.size() : 0, 0);
    // The outer vector must have its fSlotCount entries before UpdatedGlobals indexes into it.
    fSlotStrokeCounts.resize(static_cast<size_t>(fSlotCount));
    UpdatedGlobals();
}

void cAEVoiceManager::UpdatedGlobals() {
    const std::shared_ptr<const scAEGlobals>& globals = fEngine.GetEngineValues().fGlobals;
    if (!globals) return;
    // The slot count stays as constructed, so slots added since are ignored here and carry no
    // crowding penalty. Values kept by the resize do no harm: each search zeroes the counts first.
    for (int32_t s = 0; s < fSlotCount && s < static_cast<int32_t>(globals->fSlots.size()); ++s) {
        const int32_t strokes = std::max(0, globals->fSlots[static_cast<size_t>(s)]->fStrokeTypeCount);
        fSlotStrokeCounts[static_cast<size_t>(s)].resize(static_cast<size_t>(strokes), 0);
    }
}

bool cAEVoiceManager::SetVoiceCounts(int32_t iTotal, int32_t iMinActive, int32_t iMaxActive,
                                     float iSampleRate) noexcept {
    const int32_t total = clampCount(iTotal, fPoolSize), minimum = clampCount(iMinActive, fPoolSize),
                  maximum = clampCount(iMaxActive, fPoolSize);
    // Compared after clamping: with a pool of 200, going from 300 to 250 changes nothing and cuts
    // off no sound.
    if (total == fTotalVoiceCount && minimum == fMinActiveVoiceCount && maximum == fMaxActiveVoiceCount) return false;
    fTotalVoiceCount = total;
    fMinActiveVoiceCount = minimum;
    fMaxActiveVoiceCount = maximum;
    // Covers the whole pool, not just the first fTotalVoiceCount: voices beyond a lowered total
    // are no longer rendered and would otherwise keep their old state until the total rises again.
    ResetAllVoices(iSampleRate);
    return true;
}

void cAEVoiceManager::ResetAllVoices(float iSampleRate) noexcept {
    for (auto& voice : fVoices) voice->ResetAudio(iSampleRate);
}

int32_t cAEVoiceManager::ActiveVoiceCount() noexcept {
    int32_t active = 0;
    for (int32_t v = 0; v < fTotalVoiceCount; ++v)
        if (isActive(*fVoices[static_cast<size_t>(v)])) ++active;
    return active;
}

int32_t cAEVoiceManager::AliveVoiceCount() noexcept {
    int32_t alive = 0;
    for (int32_t v = 0; v < fTotalVoiceCount; ++v)
        if (fVoices[static_cast<size_t>(v)]->IsAlive()) ++alive;
    return alive;
}

// Works in two passes, since a penalty needs the complete counts: the first counts the voices with
// the wanted stolen flag by group, slot and stroke, the second scores those same voices. When none
// qualifies, the outputs keep their seeds of 1e11 and -1e11, so check for -1 before using them.
int32_t cAEVoiceManager::FindLowestPriorityVoice(bool iStolen, int32_t iSlot, int32_t iStroke, float& oLowest,
                                                 float& oHighest) noexcept {
    std::fill(fSlotCounts.begin(), fSlotCounts.end(), 0);
    std::fill(fGroupCounts.begin(), fGroupCounts.end(), 0);
    for (auto& strokes : fSlotStrokeCounts) std::fill(strokes.begin(), strokes.end(), 0);
    // The counts of a voice's group, slot and stroke; null for an index outside the file.
    auto slotCount = [&](int32_t iS) -> int32_t* {
        return iS >= 0 && iS < fSlotCount ? &fSlotCounts[static_cast<size_t>(iS)] : nullptr;
    };
    auto groupCount = [&](int32_t iG) -> int32_t* {
        return iG >= 0 && static_cast<size_t>(iG) < fGroupCounts.size() ? &fGroupCounts[static_cast<size_t>(iG)] : nullptr;
    };
    auto strokeCount = [&](int32_t iS, int32_t iK) -> int32_t* {
        if (iS < 0 || iS >= fSlotCount) return nullptr;
        std::vector<int32_t>& strokes = fSlotStrokeCounts[static_cast<size_t>(iS)];
        return iK >= 0 && static_cast<size_t>(iK) < strokes.size() ? &strokes[static_cast<size_t>(iK)] : nullptr;
    };
    auto bump = [](int32_t* ioCount) {
        if (ioCount) ++*ioCount;
    };
    auto countOf = [](const int32_t* iCount) { return iCount ? static_cast<float>(*iCount) : 0.0f; };

    // The coming note adds to slot and stroke but not to the stealing group, which makes voices on
    // its own slot and stroke likelier victims.
    bump(slotCount(iSlot));
    bump(strokeCount(iSlot, iStroke));
    for (int32_t v = 0; v < fTotalVoiceCount; ++v) {
        cAEVoice& voice = *fVoices[static_cast<size_t>(v)];
        if (!voice.IsAlive() || voice.fStolen != iStolen) continue;
        bump(groupCount(voice.fStealingGroup));
        bump(slotCount(voice.fSlotIndex));
        bump(strokeCount(voice.fSlotIndex, voice.fStrokeIndex));
    }
    oLowest = 1e11f;
    oHighest = -1e11f;
    int32_t result = -1;
    for (int32_t v = 0; v < fTotalVoiceCount; ++v) {
        cAEVoice& voice = *fVoices[static_cast<size_t>(v)];
        if (!voice.IsAlive() || voice.fStolen != iStolen) continue;
        // The counts include the voice itself. A priority of -10 with 2 voices in its group, 3 in
        // its slot and 2 on its stroke gives -10 - 6 - 9 - 12 = -37.
        const float p = usablePriority(voice.GetPriority()) - 3.0f * countOf(groupCount(voice.fStealingGroup)) -
                        3.0f * countOf(slotCount(voice.fSlotIndex)) -
                        6.0f * countOf(strokeCount(voice.fSlotIndex, voice.fStrokeIndex));
        // Strictly less, so the lowest index wins a tie.
        if (p < oLowest) {
            oLowest = p;
            result = v;
        }
        oHighest = std::max(oHighest, p);
    }
    return result;
}

bool cAEVoiceManager::Trigger(const cAEMappedKey& iKey, cAEKPSlotParams* iSlotParams,
                              const cAEStackLayerAlt& iAlternate, float iVelocity, float iGain,
                              const std::vector<float>& iChannelGains, int32_t iDelayFrames,
                              const cAEVoice* iChokedVoice, double iRate, eAEMultiSamplesPerSlot iKind,
                              const cStoreInVoiceFromTrigger& iRecord) noexcept {
    // Refused before the loop below, so a note that cannot start steals nothing.
    if (!iSlotParams) return false;
    const int32_t minimum = fMinActiveVoiceCount;
    const int32_t maximum = fMaxActiveVoiceCount;
    int32_t active = ActiveVoiceCount();
    // Each pass marks one voice as stolen and so lowers the active count by one, which bounds the
    // loop. At the latest it ends one below the minimum, leaving room for the new note.
    while (active >= minimum) {
        float lowest = 0.0f, highest = 0.0f;
        const int32_t i = FindLowestPriorityVoice(false, iKey.fSlot, iKey.fStrokeIndex, lowest, highest);
        if (i < 0) break;
        // With equal counts there is no allowance: every pass steals.
        if (maximum != minimum) {
            // The allowance shrinks linearly from 80 at the minimum to 0 at the maximum. With
            // counts 4 and 16 and 10 voices active it is 6 * 80 / 12 = 40: a spread of 30 ends the
            // stealing, one of 45 costs the lowest voice. From 16 active on it is 0 or negative,
            // so stealing continues.
            const float allowance =
                static_cast<float>(maximum - active) * (kAllowancedB / static_cast<float>(maximum - minimum));
            if (allowance > highest - lowest) break;
        }
        cAEVoice& victim = *fVoices[static_cast<size_t>(i)];
        if (victim.fChoked) victim.fFadeGain *= victim.fFadeGain;  // its output gain does not jump
        // Only flagged, not stopped: the voice remains alive, so the search for a free voice below
        // passes it over.
        victim.fStolen = true;
        active = ActiveVoiceCount();
    }
    int32_t chosen = -1;
    for (int32_t v = 0; v < fTotalVoiceCount && chosen < 0; ++v)
        if (!fVoices[static_cast<size_t>(v)]->IsAlive()) chosen = v;
    if (chosen < 0) {
        float lowest = 0.0f, highest = 0.0f;
        // All usable voices are alive, so the least important stolen one is cut short and
        // restarted with the new note. The crowding is counted among stolen voices only here.
        chosen = FindLowestPriorityVoice(true, iKey.fSlot, iKey.fStrokeIndex, lowest, highest);
    }
    if (chosen < 0) {
        if (Tavik::verboseOn(true)) Tavik::trace("Sampler: no voice free, note dropped");
        return false;
    }
    // The choke searches match on this group, so a pedal-down sound is not found under its key's
    // group.
    const int32_t chokeGroup = iKind == kAEPedalDownSound ? cAEVoice::kNoChokeGroup : iKey.fGroup;
    fVoices[static_cast<size_t>(chosen)]->Trigger(iKey.fSlot, iKey.fStrokeIndex, iKey.fVoiceStealingGroup, chokeGroup,
                                                  iSlotParams, iAlternate, iVelocity, iGain, iChannelGains,
                                                  iDelayFrames, iChokedVoice, iRate, iKind, iRecord);
    return true;
}

cAEVoice* cAEVoiceManager::FindChokeVoiceOld(int32_t iGroup, int32_t& oVelocity) noexcept {
    cAEVoice* best = nullptr;
    float bestLevel = -1000.0f;
    for (int32_t v = 0; v < fTotalVoiceCount; ++v) {
        cAEVoice& voice = *fVoices[static_cast<size_t>(v)];
        // Only the low 8 bits of the groups are compared, so 1 and 257 match. Voices already
        // choked still qualify, unlike in FindChokeVoice.
        if (!isActive(voice) || static_cast<int8_t>(voice.fChokeGroup) != static_cast<int8_t>(iGroup)) continue;
        float level = 0.0f;
        // The level sums the first three players, each RMS weighted by its channel gain. A voice
        // with fewer than three gains keeps level 0 but can still be chosen, as the search starts
        // at -1000.
        if (voice.fChannelGainCount >= 3) {
            for (int32_t c = 0; c < 3; ++c) {
                const cAESamplePlayer& player = voice.player(c);
                if (iAESampleDataSupplier* supplier = player.Supplier())
                    level += supplier->GetApproxRMS(std::max(player.Frame(), 0)) * voice.fChannelGains[static_cast<size_t>(c)];
            }
        }
        if (level > bestLevel) {
            bestLevel = level;
            best = &voice;
        }
    }
    if (best) {
        // Maps -80 dB to 1 and -20 dB to 127, at 2.1 steps per dB: a level of 0.01 is -40 dB and
        // gives 40 * 2.1 + 1 = 85.
        const float velocity = (20.0f * std::log10(bestLevel) + 80.0f) * 126.0f / 60.0f + 1.0f;
        // A level of 0 gives minus infinity and a negative one NaN; both fail the first test and
        // yield 1, so neither reaches the integer cast. Without a match oVelocity is left
        // untouched.
        oVelocity = velocity >= 1.0f ? (velocity <= 127.0f ? static_cast<int32_t>(velocity) : 127) : 1;
    }
    return best;
}

cAEVoice* cAEVoiceManager::FindChokeVoice(int32_t iGroup, int32_t iKind, float& oLevel) noexcept {
    cAEVoice* best = nullptr;
    float bestLevel = -1000.0f;
    for (int32_t v = 0; v < fTotalVoiceCount; ++v) {
        cAEVoice& voice = *fVoices[static_cast<size_t>(v)];
        if (voice.fKind != iKind || !voice.IsAlive() || voice.fStolen || voice.fChoked || voice.fChokeGroup != iGroup)
            continue;
        float level = 0.0f;
        if (iSampleDataLayer* layer = voice.fRecord.fLayer) {
            // The curve is read no earlier than 0.14 s, so a voice that has just started is judged
            // by its level at that point.
            const float d = layer->GetRMSdBAtTime(std::max(0.14f, voice.GetVoiceSampleSourcePosInSec()));
            // Decibels to linear: -20 dB with a velocity gain of 0.5 gives 0.5 * 0.1 = 0.05. A
            // voice without a layer stays at 0 and is still eligible.
            level = voice.fVelocityGain * std::pow(10.0f, d / 20.0f);
        }
        if (level > bestLevel) {
            bestLevel = level;
            best = &voice;
        }
    }
    oLevel = best ? bestLevel : 0.0f;
    return best;
}

int32_t cAEVoiceManager::RenderForMixer(bool* ioSilentFlags, int32_t iChannelCount, float* const* ioOutputs) noexcept {
    for (int32_t c = 0; c < iChannelCount; ++c) {
        ioSilentFlags[c] = true;
        std::fill(ioOutputs[c], ioOutputs[c] + kBatchFrames, 0.0f);
    }
    std::fill(std::begin(fMixingBuffer), std::end(fMixingBuffer), 0.0f);
    float* work[cAEVoice::kWorkBuffers];
    // The same work buffers go to one voice after another, so their contents do not belong to a
    // particular voice.
    for (int32_t w = 0; w < cAEVoice::kWorkBuffers; ++w) work[w] = fWorkBuffers[w];
    // A voice's liveness depends on its own state alone: a voice that was not alive stays so.
    // From the first voice whose close chain has stages on, every living voice begins its batch;
    // the stages of all of them run side by side; then each of those voices, in the pool's order,
    // adds its batch into the outputs. The voices before it render at once, as they come.
    int32_t alive = 0;
    int32_t begun = 0, staged = 0;
    for (int32_t v = 0; v < fTotalVoiceCount; ++v) {
        cAEVoice& voice = *fVoices[static_cast<size_t>(v)];
        if (!voice.IsAlive()) continue;
        // Once one voice has begun, later ones take the split path even with their stages off.
        // Rendering them at once would add them ahead of earlier voices, and floating-point sums
        // depend on the order.
        if (begun == 0 && !voice.StagesOn()) {
            voice.RenderForMixer(ioSilentFlags, ioOutputs, iChannelCount, fMixingBuffer, work);
            if (voice.IsAlive()) ++alive;
            continue;
        }
        voice.BeginBatch();
        fBegun[static_cast<size_t>(begun++)] = &voice;
        if (voice.StagesPending()) fStaged[static_cast<size_t>(staged++)] = &voice;
    }
    // Has to run after the last BeginBatch and before the first FinishBatch, which adds the
    // results to the outputs.
    cAEVoice::RunStagesSideBySide(fStaged.data(), staged, *fLaneWork);
    for (int32_t v = 0; v < begun; ++v) {
        cAEVoice& voice = *fBegun[static_cast<size_t>(v)];
        voice.FinishBatch(ioSilentFlags, ioOutputs, iChannelCount, fMixingBuffer, work);
        // Checked after rendering, because a voice may end within this batch.
        if (voice.IsAlive()) ++alive;
    }
    return alive;
}

} // namespace Block

// Offline sequence processing in stages: velocity-0 note-ons become note-offs, lanes are
// cleared and filled, one pass over the events quantises, swings, shapes velocities, remixes,
// shifts and stretches, duplicates merge, the bar count repeats or cuts, and humanising moves
// velocities and times. Stages that remove or add many events do it in whole passes (marks,
// merges, stable sorts), so the work grows with n log n, never with n squared.
#include "OfflineMidiFilterProcess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <stdexcept>
#include <utility>

#include "JenkinsHash.h"
#include "LogUtils.h"
#include "TQGUISequencerData.h"

// Indexed by eParam: names, defaults and enum must keep the same order.
const char* const g_OMFParamNames[kOfflineMidiFilterParamCount] = {
    "Enable",           "BaseTime",          "Velocity_Enable",    "Velocity_Min",        "Velocity_Max",
    "Velocity_Intensity", "Humanize_Vel_Enable", "Humanize_Vel",    "Humanize_Vel_Seed",   "Humanize_Pos_Enable",
    "Humanize_Pos",     "Humanize_Pos_Seed", "Quantize_Enable",    "Quantize_Amount",     "Swing_Enable",
    "Swing_Amount",     "FilterByVel_Enable", "FilterByVel_Low",   "FilterByVel_High",    "Accentuate_Enable",
    "Accentuate_Small", "Accentuate_Medium", "Speed",              "TimeWrap_Enable",     "TimeWrap_Fine",
    "TimeWrap",         "Bar_Count",         "Mixer_Enable",       "Mixer_CyAmt",         "Mixer_RiAmt",
    "Mixer_ToAmt",      "Mixer_HiAmt",       "Mixer_SnAmt",        "Mixer_KiAmt",         "Mixer_CyTrans",
    "Mixer_RiTrans",    "Mixer_ToTrans",     "Mixer_HiTrans",      "Mixer_SnTrans",       "Mixer_KiTrans",
    "GridClear_Ki",     "GridClear_Sn",      "GridClear_Ri",       "GridClear_Hi",        "GridInsert_Kick",
    "GridInsert_Snare", "GridInsert_SideStick", "GridInsert_ClosedHH", "GridInsert_OpenHH", "GridInsert_Ride"};

// Neutral values, also used in place of a setting that is not finite. A speed of 0.5, for example,
// becomes the factor 2 * 0.5 = 1.
const float g_OMFParamDefaults[kOfflineMidiFilterParamCount] = {
    0, 16, 0, 0, 1, 0.5f, 0, 0, 0, 0,        // Enable .. Humanize_Pos_Enable
    0, 0, 0, 1, 0, 0.5f, 0, 0, 1, 0,         // Humanize_Pos .. Accentuate_Enable
    0.5f, 0.5f, 0.5f, 0, 0.5f, 0.5f, 0, 0,   // Accentuate_Small .. Mixer_Enable
    0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,      // the mixer's amounts
    0, 0, 0, 0, 0, 0,                        // the mixer's articulations
    0, 0, 0, 0,                              // grid clear
    0, 0, 0, 0, 0, 0};                       // grid insert

namespace {

constexpr const char* kTooManyEvents = "OfflineMidiFilterProcess: the processed sequence would exceed 4194304 events";

// The last four entries start runs of lanes: amounts at 28 to 33, articulations at 34 to 39, grid
// clear at 40 to 43 and grid insert at 44 to 49. A new setting in front of them shifts every run,
// and both tables above must follow.
enum eParam {
    kEnable, kBaseTime, kVelocityEnable, kVelocityMin, kVelocityMax, kVelocityIntensity, kHumanizeVelEnable,
    kHumanizeVel, kHumanizeVelSeed, kHumanizePosEnable, kHumanizePos, kHumanizePosSeed, kQuantizeEnable,
    kQuantizeAmount, kSwingEnable, kSwingAmount, kFilterByVelEnable, kFilterByVelLow, kFilterByVelHigh,
    kAccentuateEnable, kAccentuateSmall, kAccentuateMedium, kSpeed, kTimeWrapEnable, kTimeWrapFine, kTimeWrap,
    kBarCount, kMixerEnable, kMixerAmount, kMixerTrans = kMixerAmount + 6, kGridClear = kMixerTrans + 6,
    kGridInsert = kGridClear + 4
};
// The mixer's lanes are the drum categories in their order (0 cymbals, 1 ride, 2 toms, 3 hi-hat,
// 4 snare, 5 kick); the grid-clear lanes (kick, snare, ride, hi-hat) by category:
constexpr int kClearOfCategory[6] = {-1, 2, -1, 3, 1, 0};
// Re-articulations by the mixer's choice.
constexpr int kRideToRide[] = {60, 62, 61};
constexpr int kRideToHihat[] = {49, 51, 50, 52};
constexpr int kRideToOpenHihat[] = {54, 55, 56, 57};
// Twelve keys for the hi-hat choices 8 to 19, read with the choice minus 8.
constexpr int kHihatTo[] = {49, 51, 50, 52, 54, 55, 56, 57, 48, 60, 62, 61};
constexpr int kSnareTo[] = {38, 37, 42, 43, 41, 44};

// Settings whose value is a fraction (amounts, positions, levels): kept within 0 .. 1.
constexpr eParam kFractions[] = {kVelocityMin,     kVelocityMax,     kVelocityIntensity, kHumanizeVel,
                                 kHumanizePos,     kQuantizeAmount,  kSwingAmount,       kFilterByVelLow,
                                 kFilterByVelHigh, kAccentuateSmall, kAccentuateMedium,  kSpeed,
                                 kTimeWrapFine,    kTimeWrap,        kBarCount};

constexpr int kGridInsertStep = 480;
// Four ticks short of the step, so an inserted note has ended before the next step can strike the
// same key.
constexpr int kGridInsertNoteOff = 476;
// With this base time the grid is 30720 / (4 * 7680) = 1 tick; a larger one would truncate it to
// 0, and the main pass divides by it.
constexpr int kMaxBaseTime = 7680;
constexpr int64_t kDefaultBar = 7680;
constexpr int64_t kMaxBar = std::numeric_limits<int32_t>::max() / 32;  // 32 bars must fit the tick range
constexpr int kSeamTicks = 160;

struct cGridNote {
    uint8_t key;
    uint8_t velocity;
};
// In the order of the grid-insert settings, so that patterns[lane] and kGridNotes[lane] belong
// together.
constexpr cGridNote kGridNotes[6] = {{36, 60}, {38, 100}, {42, 80}, {49, 40}, {54, 30}, {60, 50}};

// Truncates toward zero, with 0 for a NaN and the int32 limits for values beyond them, since a
// plain cast of such values is undefined.
int32_t truncSat(double iValue) {
    if (!(iValue == iValue)) return 0;
    if (iValue <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (iValue >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(iValue);
}

int32_t clampTime(int64_t iTime) {
    return static_cast<int32_t>(std::clamp<int64_t>(iTime, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// A 0x9n event with velocity 0 is neither a note-on nor a note-off here, though isNote accepts it;
// the entry function rewrites such events before the stages run.
bool isNoteOn(const cTQSequencerEvent& iEvent) { return (iEvent.fStatus & 0xF0) == 0x90 && iEvent.fData2 > 0; }
bool isNoteOff(const cTQSequencerEvent& iEvent) { return (iEvent.fStatus & 0xF0) == 0x80; }
// The mask drops the bit in which 0x8n and 0x9n differ, so both kinds pass on any channel.
bool isNote(const cTQSequencerEvent& iEvent) { return (iEvent.fStatus & 0xE0) == 0x80; }
bool byTime(const cTQSequencerEvent& iA, const cTQSequencerEvent& iB) { return iA.fTime < iB.fTime; }

// The velocity curve: 0.5 is neutral, 1 makes everything loudest, 0 softest.
int shapeVelocity(int iVelocity, float iCurve) {
    // w is on a scale from 0 to 126, one below the velocity. Velocity 100 with curve 0.75 gives
    // 126 - 0.25 * 54 = 112.5, rounded to 113 and returned as 114; with curve 0.25 it gives 0.25 *
    // 198 = 49.5, returned as 51. The lower clamp keeps a note-on from turning into velocity 0.
    const float w = iCurve > 0.5f ? 126.0f - (1.0f - iCurve) * static_cast<float>(2 * (127 - iVelocity))
                                  : iCurve * static_cast<float>(2 * iVelocity - 2);
    return static_cast<int>(std::clamp<int64_t>(int64_t{truncSat(std::floor(w + 0.5f))} + 1, 1, 127));
}

// -1 .. 1 from the low 29 bits.
float unitOf(uint32_t iHash) {
    // Both ends can occur: a hash of 0 gives -1, and the largest 29-bit value rounds up to 2^29 as
    // a float and gives 1.
    return 2.0f * static_cast<float>(iHash & 0x1FFFFFFFu) / 536870912.0f - 1.0f;
}

// Called before the memory for the new events is reserved. A list that is already over the limit
// passes as long as nothing is added to it.
void checkGrowth(size_t iCount, uint64_t iAdded) {
    if (iAdded > 0 && iCount + iAdded > static_cast<uint64_t>(kOfflineMidiFilterMaxEvents))
        MARZEL_THROW(std::length_error(kTooManyEvents));
}

// Events of a time-ordered list whose time is below iLimit.
size_t countBelow(const std::vector<cTQSequencerEvent>& iList, int64_t iLimit) {
    if (iLimit <= std::numeric_limits<int32_t>::min()) return 0;
    const int32_t limit = clampTime(iLimit);
    const auto end = std::lower_bound(iList.begin(), iList.end(), limit,
                                      [](const cTQSequencerEvent& e, int32_t t) { return e.fTime < t; });
    size_t n = static_cast<size_t>(end - iList.begin());
    // clampTime lowers such a limit to the largest int32, and the search would then leave out
    // events at exactly that time, although they lie below the real limit.
    if (iLimit > std::numeric_limits<int32_t>::max()) n = iList.size();
    return n;
}

// Copies of every event at its time plus k * iStride, k = 1 .. iLastK, below iLimit.
std::vector<cTQSequencerEvent> repeats(const std::vector<cTQSequencerEvent>& iList, int64_t iStride, int64_t iLastK,
                                       int64_t iLimit) {
    // The first loop just counts, so the result is reserved in one go and growth past the limit is
    // refused before anything is copied. countBelow searches by halves and therefore needs iList
    // in time order.
    uint64_t total = 0;
    int64_t lastK = 0;
    for (int64_t k = 1; k <= iLastK && k * iStride < iLimit; ++k) {
        total += countBelow(iList, iLimit - k * iStride);
        lastK = k;
        checkGrowth(iList.size(), total);
    }
    std::vector<cTQSequencerEvent> out;
    out.reserve(static_cast<size_t>(total));
    for (int64_t k = 1; k <= lastK; ++k)
        for (const cTQSequencerEvent& e : iList) {
            // Summed in 64 bits, because a late copy may pass the int32 range before the limit
            // test drops it.
            const int64_t t = e.fTime + k * iStride;
            if (t < iLimit) out.push_back(cTQSequencerEvent{static_cast<int32_t>(t), e.fStatus, e.fData1, e.fData2, 0});
        }
    return out;
}

//==== the settings ====

struct cSettings {
    explicit cSettings(const float* iParams) {
        // Replacing values that are not finite comes before the clamps, which would let a NaN
        // through, and before all the values derived below.
        for (int i = 0; i < kOfflineMidiFilterParamCount; ++i)
            p[i] = std::isfinite(iParams[i]) ? iParams[i] : g_OMFParamDefaults[i];
        for (eParam f : kFractions) p[f] = std::clamp(p[f], 0.0f, 1.0f);
        for (int lane = 0; lane < 6; ++lane) p[kMixerAmount + lane] = std::clamp(p[kMixerAmount + lane], 0.0f, 1.0f);
        p[kBaseTime] = std::clamp(p[kBaseTime], 1.0f, static_cast<float>(kMaxBaseTime));

        // Ticks of one grid step, and below it of a pair of steps: a base time of 16 gives 480 and
        // 960.
        grid = truncSat(30720.0f / (4.0f * p[kBaseTime]));
        pair = truncSat(30720.0f / (2.0f * p[kBaseTime]));
        // A factor on times, from 0.5 to 2: a setting of 0.25 gives 0.75, 0.5 gives 1 and 1 gives
        // 2. The two branches meet at 0.5.
        speed = p[kSpeed] < 0.5f ? p[kSpeed] + 0.5f : 2.0f * p[kSpeed];
        quantize = on(kQuantizeEnable) ? p[kQuantizeAmount] : 0.0f;
        if (on(kSwingEnable)) {
            // The signed square makes settings near the middle act gently: 0.75 gives s = 0.5 and
            // a swing of 0.5 + 0.125 = 0.625.
            const float s = (p[kSwingAmount] - 0.5f) * 2.0f;
            swing = 0.5f + s * std::fabs(s) / 2.0f;
        }
        if (on(kFilterByVelEnable)) {
            // Maps 0 to 1 onto velocities 1 to 127; 0.5 gives 63 + 1 = 64.
            velocityLow = truncSat(p[kFilterByVelLow] * 126.0f + 0.5f) + 1;
            velocityHigh = truncSat(p[kFilterByVelHigh] * 126.0f + 0.5f) + 1;
        }
        velocityRange = on(kVelocityEnable) && (p[kVelocityMin] != 0.0f || p[kVelocityMax] != 1.0f);
        accents = on(kAccentuateEnable) && (p[kAccentuateSmall] != 0.5f || p[kAccentuateMedium] != 0.5f);
        if (on(kTimeWrapEnable)) {
            const float f = (p[kTimeWrapFine] - 0.5f) * 2.0f;
            // Counted in grid steps: the coarse setting gives whole steps from -16 to 16, the fine
            // one adds up to half a step either way. A coarse 0.75 gives floor(24 - 15.5) = 8, and
            // a fine 0.75 adds 0.125.
            timeShift = std::floor(p[kTimeWrap] * 32.0f - 15.5f) + (f * std::fabs(f) / 2.0f + 0.5f) - 0.5f;
        }
        for (int lane = 0; lane < 6; ++lane) {
            trans[lane] = truncSat(p[kMixerTrans + lane]);
            // The mixer stage runs only when some lane departs from neutral, which is amount 0.5
            // with articulation 0.
            if (p[kMixerAmount + lane] != 0.5f || trans[lane] != 0) mixer = true;
        }
        mixer = mixer && on(kMixerEnable);
        // Squared for finer control of small amounts: 0.5 gives 0.25.
        humanizePos = on(kHumanizePosEnable) ? p[kHumanizePos] * p[kHumanizePos] : 0.0f;
        for (int i = 0; i < 4; ++i) clear = clear || on(kGridClear + i);
        for (int i = 0; i < 6; ++i) {
            // Bit n of a pattern stands for step n of 16.
            patterns[i] = static_cast<uint32_t>(truncSat(p[kGridInsert + i])) & 0xFFFFu;
            insert = insert || patterns[i] != 0;
        }
    }
    bool on(int iIndex) const { return p[iIndex] != 0.0f; }
    float amount(int iCategory) const { return p[kMixerAmount + iCategory]; }

    float p[kOfflineMidiFilterParamCount];
    int32_t grid = 480;
    int32_t pair = 960;
    float speed = 1.0f;
    float quantize = 0.0f;
    float swing = 0.5f;
    int velocityLow = 1;
    int velocityHigh = 127;
    bool velocityRange = false;
    bool accents = false;
    float timeShift = 0.0f;
    bool mixer = false;
    int32_t trans[6] = {};
    float humanizePos = 0.0f;
    bool clear = false;
    bool insert = false;
    uint32_t patterns[6] = {};
};

//==== stages before the main pass ====

void clearLanes(std::vector<cTQSequencerEvent>& ioList, const cSettings& iSettings) {
    // A cleared note-on's end has the same key and so is cleared too: a plain filter.
    std::erase_if(ioList, [&](const cTQSequencerEvent& e) {
        if (!isNote(e)) return false;
        // Categories 0 and 2 map to -1, so cymbals and toms have no clear switch and stay.
        const int clear = kClearOfCategory[midiNoteNumberToCategory(e.fData1)];
        return clear >= 0 && iSettings.on(kGridClear + clear);
    });
}

// Counts the notes first, so that checkGrowth can refuse them before any memory is taken. A length
// of 7680 gives 16 + 1 = 17 steps, the last one at the end itself.
void insertGridNotes(cTQGUISequencerData& ioSequence, const cSettings& iSettings, int32_t iLength) {
    // Steps t = 0, 480, ... while t - 480 is below the length.
    const int64_t steps = iLength < 0 ? 1 : (static_cast<int64_t>(iLength) + kGridInsertStep - 1) / kGridInsertStep + 1;
    uint64_t added = 0;
    for (int s = 0; s < 16; ++s) {
        // Steps that fall on bit s: of 17 steps, bit 0 gets two and the other bits one. Each set
        // bit then counts twice, for the note-on and its note-off.
        const uint64_t stepsWithBit = static_cast<uint64_t>(steps / 16 + (s < steps % 16 ? 1 : 0));
        for (uint32_t pattern : iSettings.patterns)
            if (pattern & (1u << s)) added += 2 * stepsWithBit;
    }
    checkGrowth(static_cast<size_t>(ioSequence.fEventCount), added);
    std::vector<cTQSequencerEvent> notes;
    notes.reserve(static_cast<size_t>(added));
    for (int64_t m = 0; m < steps; ++m) {
        const int32_t t = static_cast<int32_t>(m * kGridInsertStep);
        for (int lane = 0; lane < 6; ++lane) {
            if (!(iSettings.patterns[lane] & (1u << (m % 16)))) continue;
            const cGridNote& n = kGridNotes[lane];
            notes.push_back(cTQSequencerEvent{t, 0x9F, n.key, n.velocity, 0});
            notes.push_back(cTQSequencerEvent{clampTime(int64_t{t} + kGridInsertNoteOff), 0x8F, n.key, n.velocity, 0});
        }
    }
    ioSequence.insertEvents(notes);
}

//==== the main pass ====

// The events still to visit: the list from a position on, merged with the kick copies that
// the pass adds. A copy goes before the first waiting event of a later time, so waiting events
// stay in time order and a copy of equal time follows the list's events and earlier copies.
class cMainPass {
public:
    // The initialisers run in the order the members are declared: fGone and fEnds are built from
    // fList after it has taken over iList, so that order must stay. iStartLength is the length
    // before the speed factor, iLength the one after it.
    cMainPass(const cSettings& iSettings, std::vector<cTQSequencerEvent>&& iList, int32_t iStartLength,
              int32_t iLength)
        : s(iSettings), fList(std::move(iList)), fGone(fList.size(), 0),
          fEnds(fList.data(), static_cast<int32_t>(fList.size()), true), fStartLength(iStartLength),
          fLength(iLength) {}

    // Events come out in the order of the visit, which need not be the order of their new times;
    // the caller sorts afterwards.
    std::vector<cTQSequencerEvent> run() {
        std::vector<cTQSequencerEvent> out;
        out.reserve(fList.size());
        cTQSequencerEvent event;
        while (next(event))
            if (process(event)) out.push_back(event);
        return out;
    }

private:
    using tCopyKey = std::pair<int32_t, uint32_t>;  // time, number of the copy

    // One number per channel and key, e.g. channel nibble 9 with key 36 gives 9 * 128 + 36 = 1188.
    static int slotOf(const cTQSequencerEvent& e) { return (e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F); }

    bool next(cTQSequencerEvent& oEvent) {
        while (fNext < fList.size() && fGone[fNext]) ++fNext;
        while (!fCopyOrder.empty() && fCopyGone[fCopyOrder.top().second]) fCopyOrder.pop();
        // The strict comparison gives the list's event precedence at equal times; removeEndOf
        // relies on the same rule to find the end that would be visited first.
        const bool copyFirst =
            !fCopyOrder.empty() && (fNext == fList.size() || fCopyOrder.top().first < fList[fNext].fTime);
        if (copyFirst) {
            const tCopyKey key = fCopyOrder.top();
            fCopyOrder.pop();
            fCopyGone[key.second] = 1;
            oEvent = fCopies[key.second];
            // A visited end must leave the set, or a note-on removed later would claim an event
            // that has already been passed on.
            if (cTQNoteEndIndex::endsNote(oEvent, true)) fCopyEnds[slotOf(oEvent)].erase(key);
            return true;
        }
        if (fNext == fList.size()) return false;
        oEvent = fList[fNext];
        fGone[fNext] = 1;
        // The same for the list: a visited event may no longer be found as somebody's end.
        fEnds.removed(static_cast<int32_t>(fNext));
        ++fNext;
        return true;
    }

    void addCopy(const cTQSequencerEvent& iEvent) {
        // The copy's number is its index in fCopies and fCopyGone, so it is taken before the two
        // grow.
        const tCopyKey key{iEvent.fTime, static_cast<uint32_t>(fCopies.size())};
        fCopies.push_back(iEvent);
        fCopyGone.push_back(0);
        fCopyOrder.push(key);
        if (cTQNoteEndIndex::endsNote(iEvent, true)) fCopyEnds[slotOf(iEvent)].insert(key);
    }

    // A removed note-on takes the first waiting event that ends it.
    void removeEndOf(const cTQSequencerEvent& iNoteOn) {
        // fNext already points past a visited list event, so searching after fNext - 1 covers
        // exactly the events still waiting, whether the note-on came from the list or from a copy.
        const int32_t listEnd = fEnds.firstEndAfter(iNoteOn, static_cast<int32_t>(fNext) - 1);
        const auto copies = fCopyEnds.find(slotOf(iNoteOn));
        if (copies != fCopyEnds.end() && !copies->second.empty() &&
            (listEnd < 0 || copies->second.begin()->first < fList[static_cast<size_t>(listEnd)].fTime)) {
            fCopyGone[copies->second.begin()->second] = 1;
            copies->second.erase(copies->second.begin());
        } else if (listEnd >= 0) {
            // Both records are needed: fGone makes next() skip the event, and fEnds.removed lets
            // the next search go on to a later end.
            fGone[static_cast<size_t>(listEnd)] = 1;
            fEnds.removed(listEnd);
        }
    }

    // false: the event is removed.
    bool process(cTQSequencerEvent& e) {
        // Steps work on a 64-bit time and on the result of the step before: quantise, swing,
        // velocity, mixer, shift, speed. Changing their order changes the result.
        int64_t time = e.fTime;
        if (s.quantize != 0.0f) {
            const float g = static_cast<float>(s.grid);
            // Rounds to the nearest grid line and moves by the given share of the way. With a grid
            // of 480, time 700 rounds to 480, so d is -220 at full amount and -110 at half, giving
            // 480 or 590.
            const float nearest = std::trunc(static_cast<float>(time) / g + 0.5f) * g;
            const int32_t d = truncSat((nearest - static_cast<float>(time)) * s.quantize);
            time += d;
            // A moved note-off lands one tick early, so that it comes before a note-on quantised
            // to the same grid line.
            if (d != 0 && isNoteOff(e)) time -= 1;
        }
        if (s.swing != 0.5f) {
            const int64_t pair = s.pair;
            // The place within the pair of grid steps, from 0 to 1. The weight w is a cosine bump:
            // 1 in the middle of the pair, 0 at its borders, so events on a border stay. With a
            // pair of 960 and a swing of 0.625, an event at 480 has position 0.5 and w = 1, moves
            // to 0.625 and ends at 600.
            const float position = static_cast<float>(time % pair) / static_cast<float>(pair);
            const float x = 2.0f * position - 1.0f;
            const float w = std::fabs(x) < 1.0f ? (std::cos(x * static_cast<float>(M_PI)) + 1.0f) / 2.0f : 0.0f;
            const float moved = std::clamp(position + w * (s.swing - 0.5f), 0.0f, 1.0f);
            time = truncSat((static_cast<float>(time / pair) + moved) * static_cast<float>(pair));
        }
        // Stored here already because accented() and the kick copy read the quantised and swung
        // time from the event.
        e.fTime = clampTime(time);

        if (isNoteOn(e)) {
            int v = e.fData2;
            // With low above high the test turns round and drops what lies strictly between them:
            // low 100 and high 20 remove 21 to 99.
            const bool outside = s.velocityLow <= s.velocityHigh ? (v < s.velocityLow || v > s.velocityHigh)
                                                                 : (v > s.velocityHigh && v < s.velocityLow);
            if (outside) {
                // The note's end goes with it, otherwise a note-off without a note-on would be
                // left behind. The key is still unchanged here, so the search finds the right
                // slot.
                removeEndOf(e);
                return false;
            }
            if (s.velocityRange) {
                // Scales around the middle velocity 64. With 0.2 and 0.8, velocity 100 gives
                // floor(36 * 0.6 + 63.5) = 85, stored as 86. A minimum above the maximum turns
                // soft and loud round.
                const float lo = s.p[kVelocityMin], hi = s.p[kVelocityMax];
                const int32_t r =
                    truncSat(std::floor(static_cast<float>(v - 1 - 63) * (hi - lo) + ((lo + hi) * 63.0f + 0.5f)));
                v = r <= 0 ? 1 : std::min(r, 126) + 1;
            }
            if (s.accents) v = accented(v, e.fTime);
            if (s.p[kVelocityIntensity] != 0.5f) v = shapeVelocity(v, s.p[kVelocityIntensity]);
            e.fData2 = static_cast<uint8_t>(v);
        }

        if (s.mixer && isNote(e)) {
            // Note-ons and note-offs both pass here and are re-keyed by the same rule, which keeps
            // them paired.
            const cTQSequencerEvent before = e;
            const int category = midiNoteNumberToCategory(e.fData1);
            e.fData1 = static_cast<uint8_t>(rearticulated(category, e.fData1));
            if (category == 5 && s.trans[5] != 0) {
                // The copy joins the waiting events and goes through process() itself, so it gets
                // the mixer amount of its own key's category. Neither key may belong to category
                // 5, or each copy would add another one without end.
                cTQSequencerEvent copy = e;
                copy.fData1 = s.trans[5] == 1 ? 65 : 47;
                addCopy(copy);
            }
            const float m = s.amount(category);
            // Exactly 0 mutes the lane by removing its events; any amount above it just shapes the
            // velocity.
            if (m == 0.0f) {
                if (isNoteOn(before)) removeEndOf(before);  // the note's own end, by its key as it came
                return false;
            }
            if (m != 0.5f) e.fData2 = static_cast<uint8_t>(shapeVelocity(e.fData2, m));
        }

        time = e.fTime;
        if (s.timeShift != 0.0f && fStartLength > 0) {
            // y is the shifted time in units of the start length, and its fraction is the wrapped
            // position. With length 7680, grid 480 and a shift of 2 steps, time 7200 gives 8160 /
            // 7680 = 1.0625 and wraps to 480. Floor serves negative shifts too: time 0 moved back
            // one step gives -0.0625 and wraps to 7200.
            const float y = (static_cast<float>(time) + s.timeShift * static_cast<float>(s.grid)) /
                            static_cast<float>(fStartLength);
            const double whole = std::floor(static_cast<double>(y));
            time = truncSat((static_cast<double>(y) - whole) * fStartLength);
        }
        // Comes after the shift, which wraps within the length before the speed factor.
        if (s.speed != 1.0f) time = truncSat(static_cast<float>(time) * s.speed + 0.5f);
        // The end itself is allowed, so a note-off can lie exactly on the length.
        e.fTime = static_cast<int32_t>(std::clamp<int64_t>(time, 0, fLength));
        return true;
    }

    int accented(int iVelocity, int32_t iTime) const {
        // Position in pairs of grid steps; the second accent below reads x / 2 and so repeats
        // every two pairs.
        const float x = static_cast<float>(iTime) / static_cast<float>(s.pair);
        // How far from the accent grid: 1 on it, 0 half-way between.
        auto nearness = [](double iX, double iOffset, double iLow, double iHigh) {
            // The offset centres the stretch of full nearness on the accent: with 0.05 and a high
            // bound of 0.9, it runs from x = 0.95 to 1.05. Events slightly off the beat thus still
            // count as on it.
            const double shifted = iX - iOffset;
            const double f = shifted - std::floor(shifted);
            if (f < iLow) return 1.0 - f / iLow;
            if (f < 0.5) return 0.0;
            if (f < iHigh) return 1.0 - (iHigh - f) / iLow;
            return 1.0;
        };
        // A negative sum raises the velocity. With small at 0.75 and medium neutral, an event on
        // the accent has nearness 1 and a = -0.5, so velocity 80 becomes 80 + 32 = 112; half-way
        // between, a = 0.5 makes it 48.
        double a = 0.0;
        const float small = s.p[kAccentuateSmall], medium = s.p[kAccentuateMedium];
        if (small != 0.5f) a += (1.0 - 2.0 * nearness(x, 0.05, 0.4, 0.9)) * (small - 0.5f) * 2.0f;
        if (medium != 0.5f) a += (1.0 - 2.0 * nearness(x / 2.0f, 0.025, 0.45, 0.95)) * (medium - 0.5f) * 2.0f;
        return std::clamp(truncSat(iVelocity - 64.0 * a + 0.5), 1, 127);
    }

    int rearticulated(int iCategory, int iKey) const {
        // The result depends on the key and the settings alone, so both ends of a note change
        // alike. A choice that no test below matches leaves the key as it is.
        const int t = s.trans[iCategory];
        switch (iCategory) {
        case 1:  // ride
            if (t >= 1 && t <= 3 && iKey != 63) return kRideToRide[t - 1];
            if (t >= 4 && t <= 7 && iKey != 63) return kRideToHihat[t - 4];
            // Key 63 answers to these four choices only and becomes 48; the other ride choices
            // leave it alone.
            if (t >= 8 && t <= 11) return iKey == 63 ? 48 : kRideToOpenHihat[t - 8];
            if (t == 12 && iKey != 63) return 48;
            return iKey;
        case 2:  // toms: to the low or the high head of each pair
            // The pairs are 65/66, 67/68, 69/70 and 71/72: choice 1 takes 66 to 65, choice 2 takes
            // 65 to 66.
            if (t == 1 && iKey >= 66 && iKey <= 72 && iKey % 2 == 0) return iKey - 1;
            if (t == 2 && iKey >= 65 && iKey <= 71 && iKey % 2 == 1) return iKey + 1;
            return iKey;
        case 3:  // hi-hat
            // Choices 1 to 4 move within keys 54 to 57, by one or two up or down, and stop at the
            // ends: 56 with choice 2 gives 57.
            if (t == 1 && iKey >= 54 && iKey <= 56) return iKey + 1;
            if (t == 2 && iKey >= 54 && iKey <= 56) return std::min(iKey + 2, 57);
            if (t == 3 && iKey >= 55 && iKey <= 57) return iKey - 1;
            if (t == 4 && iKey >= 55 && iKey <= 57) return std::max(iKey - 2, 54);
            // Choices 5 and 6 swap within the pairs 49/50 and 51/52.
            if (t == 5 && (iKey == 52 || iKey == 50)) return iKey - 1;
            if (t == 6 && (iKey == 51 || iKey == 49)) return iKey + 1;
            if (t == 7) return iKey >= 54 && iKey <= 57 ? 58 : 53;
            if (t >= 8 && t <= 19) return kHihatTo[t - 8];
            return iKey;
        case 4:  // snare
            if (t >= 1 && t <= 6) return kSnareTo[t - 1];
            return iKey;
        default:
            return iKey;
        }
    }

    // Held by reference: the settings must outlive the pass.
    const cSettings& s;
    std::vector<cTQSequencerEvent> fList;
    // Marks in step with fList. Nothing is erased during the pass, so the positions known to fEnds
    // stay valid.
    std::vector<uint8_t> fGone;
    cTQNoteEndIndex fEnds;
    size_t fNext = 0;
    std::vector<cTQSequencerEvent> fCopies;
    std::vector<uint8_t> fCopyGone;
    // std::greater puts the smallest key on top: the earliest time, and among equal times the copy
    // added first.
    std::priority_queue<tCopyKey, std::vector<tCopyKey>, std::greater<tCopyKey>> fCopyOrder;
    // By slot, the copies that end a note and are still waiting; each set is ordered by time, so
    // begin() is the earliest.
    std::map<int, std::set<tCopyKey>> fCopyEnds;
    int32_t fStartLength;
    int32_t fLength;
};

//==== the bar count ====

int32_t applyBarCount(cTQGUISequencerData& ioSequence, float iBarCount, int32_t iLength, int iNumerator,
                      int iDenominator) {
    // The length wanted, in bars: a setting of 0.125 asks for 4.
    const float b = iBarCount * 32.0f;
    // Counts 1920 ticks to a quarter note: 3/4 and 6/8 both give 5760. A zero denominator yields
    // an infinity or a NaN, and the negated test below catches both.
    double barTicks = std::trunc(static_cast<double>(iNumerator) * 4.0 / iDenominator * 1920.0);
    if (!(barTicks >= 1.0 && barTicks <= static_cast<double>(kMaxBar))) barTicks = kDefaultBar;  // as 4/4
    const int64_t bar = static_cast<int64_t>(barTicks);
    const int64_t whole = (iLength / bar) * bar;
    std::vector<cTQSequencerEvent> list = ioSequence.toVector();

    int64_t base;
    if (whole == 0) {
        // Shorter than a bar: repeated to fill one bar first.
        const int64_t lengthBefore = iLength;
        // The caller's minimum length of 31 keeps this division away from 0. A length of 3000 in a
        // bar of 7680 gives copies at 3000 and 6000, cut at 7680.
        ioSequence.insertEvents(repeats(list, lengthBefore, bar / lengthBefore, bar));
        base = bar;
    } else {
        // The stretch to be repeated: all whole bars present if they fit the wanted count,
        // otherwise as many whole bars as it holds. Eight bars with 2.5 wanted leave 2.
        base = static_cast<double>(whole) <= static_cast<double>(b) * bar ? whole : static_cast<int64_t>(b) * bar;
        while (!list.empty() && list.back().fTime >= base) list.pop_back();
        ioSequence.assign(list);
    }

    const int64_t newLength = static_cast<int64_t>(std::trunc(static_cast<double>(bar) * b));
    // One bar repeated to four needs copies 1 to 3. For a longer base this number is too high, and
    // the limit newLength ends the repeats sooner.
    const int64_t lastK = static_cast<int64_t>(std::trunc(static_cast<double>(base) / bar * b)) - 1;
    list = ioSequence.toVector();
    if (base > 0) ioSequence.insertEvents(repeats(list, base, lastK, newLength));
    // Fewer than one bar: what lies beyond the new end goes.
    list = ioSequence.toVector();
    while (!list.empty() && list.back().fTime > newLength) list.pop_back();

    // Notes still sounding at the end are closed there.
    const int32_t end = static_cast<int32_t>(newLength);
    int32_t open[16][128] = {};
    bool channelHasNotes[16] = {};
    for (const cTQSequencerEvent& e : list) {
        if (!isNote(e)) continue;
        const int channel = e.fStatus & 0x0F;
        channelHasNotes[channel] = true;
        // Note-ons minus note-offs per channel and key; a count above 0 gets one closing note-off.
        // Those are appended at the end time, which no event exceeds, so the list stays in time
        // order.
        open[channel][e.fData1 & 0x7F] += isNoteOn(e) ? 1 : -1;
    }
    for (int channel = 0; channel < 16; ++channel) {
        if (!channelHasNotes[channel]) continue;
        for (int key = 0; key < 128; ++key)
            if (open[channel][key] > 0)
                list.push_back(cTQSequencerEvent{end, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 64, 0});
    }

    // The seam: a hit just before the end is dropped when the same hit starts the loop again
    // within 160 ticks, counted across the end.
    std::vector<int32_t> firstNoteOn(128, -1);
    // Looked up by key alone, whatever the channel.
    for (size_t i = 0; i < list.size(); ++i)
        if (isNoteOn(list[i]) && firstNoteOn[list[i].fData1 & 0x7F] < 0)
            firstNoteOn[list[i].fData1 & 0x7F] = static_cast<int32_t>(i);
    std::vector<uint8_t> gone(list.size(), 0);
    // Built after the closing note-offs were added, since they can be the ends of the hits dropped
    // here.
    cTQNoteEndIndex ends(list.data(), static_cast<int32_t>(list.size()), true);
    // Walks back from the end and stops at the first event more than 160 ticks before it. Position
    // 0 is left out, as no earlier hit can exist.
    for (size_t i = list.size(); i-- > 1;) {
        const cTQSequencerEvent& e = list[i];
        if (int64_t{end} - e.fTime > kSeamTicks) break;
        if (gone[i] || !isNoteOn(e)) continue;
        const int32_t first = firstNoteOn[e.fData1 & 0x7F];
        // What remains of the 160 ticks after the end: a hit at 7600 before an end at 7680 uses up
        // 80, so it is dropped if its key first sounds at 80 or earlier.
        const int64_t limit = kSeamTicks - (int64_t{end} - e.fTime);
        if (first < 0 || first >= static_cast<int32_t>(i) || list[static_cast<size_t>(first)].fTime > limit) continue;
        gone[i] = 1;
        ends.removed(static_cast<int32_t>(i));
        const int32_t noteEnd = ends.firstEndAfter(e, static_cast<int32_t>(i));
        if (noteEnd >= 0) {
            gone[static_cast<size_t>(noteEnd)] = 1;
            ends.removed(noteEnd);
        }
    }
    std::vector<cTQSequencerEvent> kept;
    kept.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        if (!gone[i]) kept.push_back(list[i]);
    ioSequence.assign(kept);
    return end;
}

//==== humanising ====

void humanizeVelocities(std::vector<cTQSequencerEvent>& ioList, float iAmount, int32_t iSeed) {
    for (cTQSequencerEvent& e : ioList) {
        if (!isNoteOn(e)) continue;
        // The hash takes just time and seed, so the same input always gives the same result, and
        // notes on one tick get the same offset. The unsigned sum wraps without harm.
        const uint32_t r = jenkinsHash(static_cast<uint32_t>(e.fTime) + static_cast<uint32_t>(iSeed));
        const int32_t d = truncSat(unitOf(r) * iAmount * 126.0f);
        // Never below 1, because velocity 0 would make the note-on an end.
        if (d != 0) e.fData2 = static_cast<uint8_t>(std::clamp(e.fData2 + d, 1, 127));
    }
}

void humanizeTimes(std::vector<cTQSequencerEvent>& ioList, float iAmount, int32_t iSeed, int32_t iLength) {
    // The first later note-off of each note-on's channel and key; positions do not change here.
    std::vector<int32_t> noteOff(ioList.size(), -1);
    // Walking backwards, this holds the nearest note-off after the current position for each
    // channel and key, or -1 if none follows.
    std::vector<int32_t> laterOff(16 * 128, -1);
    for (size_t i = ioList.size(); i-- > 0;) {
        const cTQSequencerEvent& e = ioList[i];
        const int slot = (e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F);
        if (isNoteOn(e)) noteOff[i] = laterOff[static_cast<size_t>(slot)];
        if (isNoteOff(e)) laterOff[static_cast<size_t>(slot)] = static_cast<int32_t>(i);
    }
    // Events moved later stop one tick before the length, those moved earlier stop at 0.
    const int64_t latest = std::max(iLength - 1, 0);
    auto move = [&](cTQSequencerEvent& e, int32_t d) {
        const int64_t t = int64_t{e.fTime} + d;
        e.fTime = static_cast<int32_t>(d > 0 ? std::min(t, latest) : std::max<int64_t>(t, 0));
    };
    for (size_t i = 0; i < ioList.size(); ++i) {
        if (!isNoteOn(ioList[i])) continue;
        const uint32_t x1 = static_cast<uint32_t>(ioList[i].fTime) + static_cast<uint32_t>(iSeed);
        const uint32_t r1 = jenkinsHash(x1);
        const uint32_t x2 = x1 + r1;
        const uint32_t r2 = jenkinsHash(x2 + 178237u);
        const uint32_t r3 = jenkinsHash(x2 + 723463u);
        // The product of three values from -1 to 1 clusters around 0, so most shifts are small. An
        // amount of 0.25 allows at most 120 ticks either way.
        const int32_t d = truncSat(unitOf(r1) * unitOf(r2) * unitOf(r3) * iAmount * 480.0f);
        if (d == 0) continue;
        move(ioList[i], d);
        // The note-off moves by the same distance, which keeps the note's duration unless a bound
        // cuts one of the moves.
        if (noteOff[i] >= 0) move(ioList[static_cast<size_t>(noteOff[i])], d);
    }
}

} // namespace

// Works on a copy and writes both results at the very end, so an exception from checkGrowth leaves
// the caller's events and length as they were. They also stay untouched when there are no events,
// no parameters or Enable is 0.
void OfflineMidiFilterProcess(float& ioLength, std::vector<cTQSequencerEvent>& ioEvents, const float* iParams,
                              int iTimeSigNumerator, int iTimeSigDenominator) {
    if (ioEvents.empty() || iParams == nullptr) return;
    const cSettings s(iParams);
    if (!s.on(kEnable)) return;

    cTQGUISequencerData sequence;
    sequence.ResizeEvents(static_cast<int>(std::min<size_t>(ioEvents.size(), std::numeric_limits<int>::max())));
    std::copy(ioEvents.begin(), ioEvents.begin() + sequence.fEventCount, sequence.fEvents);
    // The main pass merges by time and the search for ends goes by position, so both need time
    // order from the start.
    if (!sequence.isTimeOrdered()) sequence.sortByTime();

    const int32_t startLength =
        std::isfinite(ioLength) ? std::max(truncSat(ioLength), 0) : 0;  // a length that is no number counts as 0
    int32_t length = startLength;
    // The stretched length, rounded: 7680 at a factor of 0.75 gives 5760. startLength is kept as
    // well for the wrap in the main pass.
    if (s.speed != 1.0f) length = std::max(truncSat(static_cast<float>(startLength) * s.speed + 0.5f), 0);

    std::vector<cTQSequencerEvent> list = sequence.toVector();
    for (cTQSequencerEvent& e : list) {
        // From here on the status alone tells a note-on from a note-off, which isNoteOff and the
        // grid clear and mixer stages build on.
        if ((e.fStatus & 0xF0) == 0x90 && e.fData2 == 0) {
            e.fStatus = static_cast<uint8_t>(0x80 | (e.fStatus & 0x0F));
            e.fData2 = 64;
        }
    }
    // Clearing precedes inserting, so a lane can be emptied and then filled with grid notes.
    if (s.clear) clearLanes(list, s);
    sequence.assign(list);
    if (s.insert) insertGridNotes(sequence, s, length);
    if (gLogUtilsTraceVerbose) Tavik::trace("\nFilterAndUpdate Offline filter main loop");

    sequence.assign(cMainPass(s, sequence.toVector(), startLength, length).run());
    // Shifting wraps events around the end and swinging can pass a neighbour: the later stages
    // and the player want time order.
    if (!sequence.isTimeOrdered()) sequence.sortByTime();

    // Doubles are left in place unless a setting repeats bars or moves times; a swing near the
    // middle does not count.
    if (s.p[kBarCount] != 0.0f || s.speed != 1.0f || s.humanizePos != 0.0f || s.quantize != 0.0f ||
        s.timeShift != 0.0f || s.swing > 0.818f || s.swing < 0.182f)
        sequence.DeleteDoubles();

    if (gLogUtilsTraceVerbose) Tavik::trace("\nFilterAndUpdate OfflineTransform Bar Count");
    // Sequences under 31 ticks keep their length; applyBarCount divides by it when it is shorter
    // than a bar.
    if (s.p[kBarCount] != 0.0f && length >= 31)
        length = applyBarCount(sequence, s.p[kBarCount], length, iTimeSigNumerator, iTimeSigDenominator);

    if (gLogUtilsTraceVerbose) Tavik::trace("\nFilterAndUpdate OfflineTransform Humanize");
    list = sequence.toVector();
    // The fourth power makes low settings very fine: 0.5 gives 0.0625, at most 7 velocity steps.
    const float velocityAmount = s.p[kHumanizeVel] * s.p[kHumanizeVel] * s.p[kHumanizeVel] * s.p[kHumanizeVel];
    if (s.on(kHumanizeVelEnable) && velocityAmount != 0.0f)
        humanizeVelocities(list, velocityAmount, truncSat(s.p[kHumanizeVelSeed]));
    // Comes after the velocities because their hash reads the event times; the other way round the
    // same seed would give other velocities.
    if (s.humanizePos != 0.0f) humanizeTimes(list, s.humanizePos, truncSat(s.p[kHumanizePosSeed]), length);
    // A stable sort keeps events of equal time in their order, so a note-off placed before a
    // note-on stays there.
    if (!std::is_sorted(list.begin(), list.end(), byTime)) std::stable_sort(list.begin(), list.end(), byTime);

    ioEvents = std::move(list);
    // The length is kept as a float: above 2^24 ticks the nearest one may fall short of the
    // events at the end (the notes the bar count closes there), so it is the next one up.
    float stored = static_cast<float>(length);
    // For example 16777217 is stored as 16777216 at first, and the next float up is 16777218.
    if (static_cast<double>(stored) < static_cast<double>(length))
        stored = std::nextafter(stored, std::numeric_limits<float>::infinity());
    ioLength = stored;
}

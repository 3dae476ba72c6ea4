// Sequencer conversions. Running sums and lengths are 64-bit or double and clamped before
// they become 32-bit ticks, so no input makes a conversion undefined.
#include "MarzelMIDIUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "LogUtils.h"

namespace {

constexpr const char* kMissingModelParameters = "MidiPlayerDataToModel: missing model parameter(s): ";
// Microseconds per quarter note; equals the 120 beats per minute below, so change both together.
constexpr int32_t kDefaultTempo = 500000;
constexpr double kDefaultBeatsPerMinute = 120.0;
// A header with division 0 is converted as if it had this resolution.
constexpr int kFallbackTicksPerQuarterNote = 960;

int fileTicksPerQuarterNote(const cMidiFile& iFile) {
    return iFile.fTicksPerQuarterNote == 0 ? kFallbackTicksPerQuarterNote : iFile.fTicksPerQuarterNote;
}

// Drops the fraction and limits the result to the int32_t range, because casting a double outside
// that range is undefined. The negated comparison also catches NaN, which becomes 0.
int32_t truncateClamped(double iValue) {
    if (!(iValue > INT32_MIN)) return iValue != iValue ? 0 : INT32_MIN;
    if (iValue >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(iValue);
}

// A quarter of the bar in ticks (1920 for 4/4, 1440 for 3/4 and 6/8).
int32_t lengthUnit(int32_t iNumerator, int32_t iDenominatorPower) {
    // Keeps the shift below within range; an unusable time signature counts as 4/4.
    if (iNumerator <= 0 || iDenominatorPower < 0 || iDenominatorPower > 8) return kSequencerTicksPerQuarterNote;
    // The bar as a fraction of a whole note, times 1920: 7/8 gives 0.875 * 1920 = 1680.
    const int32_t unit = static_cast<int32_t>(static_cast<double>(iNumerator) / (1 << iDenominatorPower) *
                                              kSequencerTicksPerQuarterNote);
    return std::max<int32_t>(unit, 1);
}

void putLittle32(std::string& ioBytes, int32_t iValue) {
    // Shifting the unsigned value writes the low byte first on any platform: 1920 (0x780) becomes
    // 80 07 00 00.
    const uint32_t v = static_cast<uint32_t>(iValue);
    for (int i = 0; i < 4; ++i) ioBytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

double midiTempoToBeatsPerMinute(int32_t iMicroseconds) {
    if (iMicroseconds <= 0) return kDefaultBeatsPerMinute;
    return 60000000.0 / static_cast<uint32_t>(iMicroseconds);
}

int32_t midiBeatsPerMinuteToTempo(double iBeatsPerMinute, bool iRound) {
    if (!std::isfinite(iBeatsPerMinute) || iBeatsPerMinute <= 0.0) return kDefaultTempo;
    // With iRound, 110 beats per minute (545454.55) gives 545455, without it 545454. The lower
    // limit of 1 keeps an extreme tempo from becoming 0, which reads back as the default.
    return std::max<int32_t>(truncateClamped(60000000.0 / iBeatsPerMinute + (iRound ? 0.5 : 0.0)), 1);
}

// A strict ordering, as std::sort requires: two events that tie on all criteria compare false both
// ways.
bool sortseqptr(const void* iA, const void* iB) {
    const cTQSequencerEvent& a = *static_cast<const cTQSequencerEvent*>(iA);
    const cTQSequencerEvent& b = *static_cast<const cTQSequencerEvent*>(iB);
    if (a.fTime != b.fTime) return a.fTime < b.fTime;
    const int typeA = a.fStatus & 0xF0, typeB = b.fStatus & 0xF0;
    if (typeA != typeB) {
        if (typeA == 0xB0) return true;
        if (typeB == 0xB0) return false;
        // Note-offs (0x80) thus precede note-ons (0x90) at the same tick, so a repeated key is
        // released before it is struck again.
        return typeA < typeB;
    }
    if (typeA == 0x90) {
        // Ascending velocity puts note-ons with velocity 0, which act as note-offs in MIDI, before
        // the sounding ones.
        if (a.fData2 != b.fData2) return a.fData2 < b.fData2;
        return a.fData1 < b.fData1;
    }
    return false;
}

void MidiFileToMidiPlayerData(const cMidiFile& iFile, cMidiPlayerData& ioData) {
    ioData.fTempo = static_cast<float>(midiTempoToBeatsPerMinute(iFile.fTempo));
    ioData.fTimeSigNumerator = iFile.fTimeSigNumerator;
    ioData.fTimeSigDenominatorPower = iFile.fTimeSigDenominatorPower;
    ioData.fClocksPerClick = iFile.fClocksPerClick;
    ioData.fThirtySecondsPerQuarter = iFile.fThirtySecondsPerQuarter;

    // Sequence ticks per file tick: a file at 480 per quarter note gives 4.
    const double factor = static_cast<double>(kSequencerTicksPerQuarterNote) / fileTicksPerQuarterNote(iFile);
    size_t total = 0;
    for (const cMidiFileTrack& track : iFile.fTracks) total += track.fEvents.size();

    std::vector<cTQSequencerEvent> scratch;
    scratch.reserve(total);
    int32_t length = 0;
    for (const cMidiFileTrack& track : iFile.fTracks) {
        double sum = 0.0;
        for (const Model::cMidiFileEvent& event : track.fEvents) {
            // The running sum stays unrounded and only the absolute time is rounded, so errors do
            // not add up over a track. With a factor of 1.875, two deltas of 1 land on ticks 2 and
            // 4.
            sum += static_cast<uint32_t>(event.fTime) * factor;
            cTQSequencerEvent out;
            out.fTime = truncateClamped(sum + 0.5);
            out.fStatus = event.fStatus;
            out.fData1 = event.fData1;
            out.fData2 = event.fData2;
            scratch.push_back(out);
        }
        // The longest track, including the padding after its last event, sets the length.
        length = std::max(length, truncateClamped(track.fEndPadding * factor + sum + 0.5));
    }
    std::sort(scratch.begin(), scratch.end(),
              [](const cTQSequencerEvent& a, const cTQSequencerEvent& b) { return sortseqptr(&a, &b); });

    const int32_t unit = lengthUnit(iFile.fTimeSigNumerator, iFile.fTimeSigDenominatorPower);
    // Rounds up to whole units but forgives an overhang of about 0.05 unit. With a unit of 1920,
    // 1930 ticks give 1.005 + 0.95, so 1 unit; 2100 ticks give 1.094 + 0.95, so 2 units or 3840
    // ticks.
    const int64_t units = static_cast<int64_t>(static_cast<float>(length) / static_cast<float>(unit) + 0.95f);
    length = static_cast<int32_t>(std::min<int64_t>(units * unit, INT32_MAX));

    // Rounding may have shortened the length. The events are sorted, so those beyond it are at the
    // end; one exactly at the length stays.
    size_t count = scratch.size();
    while (count > 0 && scratch[count - 1].fTime > length) --count;

    ioData.fLength = length;
    // At least one element, so fEvents is non-null even without events. ioData's destructor frees
    // the array; one already held would leak here.
    ioData.fEvents = new cTQSequencerEvent[std::max<size_t>(count, 1)];
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count), ioData.fEvents);
    ioData.fEventCount = static_cast<int32_t>(count);
}

// The result, 0 to 5, also serves as the first index of the grid in cMidiAnalyzeBeat, so a new
// category needs a row there. Notes in the gaps, such as 46, 47 and 64, fall to 0.
int midiNoteNumberToCategory(int iNote) {
    if (iNote == 36) return 5;
    if ((iNote >= 26 && iNote <= 35) || (iNote >= 37 && iNote <= 44)) return 4;
    if (iNote == 45 || (iNote >= 60 && iNote <= 63)) return 1;
    if (iNote >= 48 && iNote <= 59) return 3;
    if (iNote >= 65 && iNote <= 72) return 2;
    return 0;
}

void MidiPlayerDataToModel(const cMidiPlayerData& iData, const std::shared_ptr<Model::iStore>& iStore,
                           const char* iModelPlayerName, int iIndex) {
    const std::string prefix = iModelPlayerName != nullptr ? iModelPlayerName : "";
    char eventsName[512];
    // Only the events carry the index; length, tempo and time signature are shared by all indices
    // of a player, so the latest call sets them.
    std::snprintf(eventsName, sizeof(eventsName), "%s_Events_%d", prefix.c_str(), iIndex);
    const int32_t eventsId = iStore->nameToId(eventsName);
    const int32_t lengthId = iStore->nameToId((prefix + "_LengthPPQ").c_str());
    const int32_t tempoId = iStore->nameToId((prefix + "_TempoBPM").c_str());
    const int32_t timeSignId = iStore->nameToId((prefix + "_TimeSign").c_str());
    if (eventsId < 0 || lengthId < 0 || tempoId < 0 || timeSignId < 0)
        MARZEL_THROW(std::runtime_error(kMissingModelParameters + prefix));

    std::string timeSign;
    for (int32_t value : {iData.fTimeSigNumerator, iData.fTimeSigDenominatorPower, iData.fClocksPerClick,
                          iData.fThirtySecondsPerQuarter})
        putLittle32(timeSign, value);
    std::string events;
    // A null array or a negative count is written as an empty sequence.
    const int32_t count = iData.fEvents != nullptr ? std::max(iData.fEventCount, 0) : 0;
    events.reserve(static_cast<size_t>(count) * sizeof(cTQSequencerEvent));
    for (int32_t i = 0; i < count; ++i) {
        const cTQSequencerEvent& event = iData.fEvents[i];
        // Eight bytes per event in the layout of cTQSequencerEvent: the time, three MIDI bytes and
        // a 0 for fUnused.
        putLittle32(events, event.fTime);
        for (uint8_t b : {event.fStatus, event.fData1, event.fData2, uint8_t(0)}) events.push_back(static_cast<char>(b));
    }

    // The events go last: their observers find length, tempo and time signature in place.
    iStore->setFloat(lengthId, static_cast<float>(iData.fLength));
    iStore->setFloat(tempoId, iData.fTempo);
    iStore->setString(timeSignId, timeSign.data(), static_cast<int32_t>(timeSign.size()));
    // The size is passed explicitly because the records contain zero bytes.
    iStore->setString(eventsId, events.data(), static_cast<int32_t>(events.size()));
}

void MidiPlayerDataToMidiFile(const std::vector<cTQSequencerEvent>& iEvents, cMidiFile& ioFile, float iTempo,
                              float iLength, std::vector<unsigned int>& iTimeSign) {
    ioFile.fTempo = midiBeatsPerMinuteToTempo(iTempo, true);
    // Appends to the tracks already there, while tempo and time signature apply to the whole file
    // and are overwritten.
    ioFile.fTracks.emplace_back();
    if (iTimeSign.size() == 4) {
        ioFile.fTimeSigNumerator = static_cast<int32_t>(iTimeSign[0]);
        ioFile.fTimeSigDenominatorPower = static_cast<int32_t>(iTimeSign[1]);
        ioFile.fClocksPerClick = static_cast<int32_t>(iTimeSign[2]);
        ioFile.fThirtySecondsPerQuarter = static_cast<int32_t>(iTimeSign[3]);
    }
    cMidiFileTrack& track = ioFile.fTracks.back();

    const double factor = static_cast<double>(fileTicksPerQuarterNote(ioFile)) / kSequencerTicksPerQuarterNote;
    // A length that is not finite counts as 0, which leaves only events at or before tick 0.
    const double length = std::isfinite(iLength) ? iLength : 0.0;
    int64_t previous = 0;
    for (const cTQSequencerEvent& event : iEvents) {
        // Stopping here relies on the time order; an event exactly at the length is still written.
        if (event.fTime > length) break;
        // Events before the start or out of order are kept at delta 0, never a wrapped delta.
        const int64_t fileTime = std::max<int64_t>(truncateClamped(event.fTime * factor + 0.5), previous);
        Model::cMidiFileEvent out;
        // A difference of rounded absolute times, so rounding does not accumulate. At 480 per
        // quarter note, ticks 1001 and 2002 become 250 and 501, giving deltas 250 and 251.
        out.fTime = static_cast<int32_t>(fileTime - previous);
        out.fStatus = event.fStatus;
        out.fData1 = event.fData1;
        out.fData2 = event.fData2;
        track.fEvents.push_back(out);
        previous = fileTime;
    }
    const int64_t end = truncateClamped(length * factor + 0.5);
    // Lets the track end at iLength: 7680 ticks at 480 per quarter note end at 1920, so a last
    // event at 1800 leaves 120.
    track.fEndPadding = end > previous ? static_cast<uint32_t>(end - previous) : 0;
}

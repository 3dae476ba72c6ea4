// The editor's offline sequence processing (processMidiFile) with what its model objects may
// hold: a length of any float, a time signature (mostly a byte, as files carry it), up to 64
// event records of any 8 bytes (any times, in any order) and the 50 settings, each its
// default, a value that matters or any float. Oracle: no crash, no undefined behaviour; the only error is the documented refusal of
// a list that would grow too long, which leaves both untouched; otherwise the length is a
// number from 0 on, the events are in time order within 0 .. that length, and a second run on
// the same input gives the same result.
#include "OfflineMidiFilterProcess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// As the editor procedure reads the time signature's second word.
constexpr unsigned kMaxTimeSigPower = 8;
// Grid notes fill the whole length: over a longer one they are millions of events, which cost
// the fuzzer seconds per input (the limit on the list's length has its unit test).
constexpr float kMaxGridLength = 1 << 21;
constexpr int kFirstGridInsert = 44;
// Events taken from an input: the bar count repeats a short sequence to fill a bar and then
// up to 32 bars (a 31-tick sequence makes about 7,900 copies of each event), so more events
// only repeat the same work at a cost the fuzzer pays on every input.
constexpr size_t kMaxEvents = 64;

// The input from its first byte on: settings first, then the event records.
class cBytes {
public:
    cBytes(const uint8_t* iData, size_t iSize) : fData(iData), fSize(iSize) {}
    uint8_t next() { return fPosition < fSize ? fData[fPosition++] : 0; }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(next()) << (8 * i);
        return value;
    }
    float number() {
        const uint32_t bits = word();
        float value;
        std::memcpy(&value, &bits, sizeof(value));
        return value;
    }
    size_t left() const { return fPosition < fSize ? fSize - fPosition : 0; }
    const uint8_t* rest() const { return fData + fPosition; }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPosition = 0;
};

[[noreturn]] void failOracle(const char* iWhy) {
    std::fprintf(stderr, "oracle: %s\n", iWhy);
    std::abort();
}

// A setting: one byte chooses its default, a value that matters, a fraction or any float.
float setting(cBytes& ioData, int iIndex) {
    static const float kValues[] = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f, 0.125f, 0.03125f, 0.9f, 0.1f, 2.0f,
                                    3.0f, 8.0f, 12.0f, 16.0f, 20.0f, 32.0f, 255.0f, 65535.0f, -1.0f, 7681.0f};
    const uint8_t kind = ioData.next();
    if (kind < 100) return g_OMFParamDefaults[iIndex];
    if (kind < 200) return kValues[ioData.next() % (sizeof(kValues) / sizeof(kValues[0]))];
    if (kind < 230) return static_cast<float>(ioData.next()) / 255.0f;
    return ioData.number();  // NaN and infinities included
}

float length(cBytes& ioData) {
    static const float kLengths[] = {7680.0f, 1920.0f, 30720.0f, 0.0f, 31.0f, 15360.5f, -7680.0f, 1e30f,
                                     std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    const uint8_t kind = ioData.next();
    if (kind < 200) return kLengths[kind % (sizeof(kLengths) / sizeof(kLengths[0]))];
    return ioData.number();
}

bool sameEvents(const std::vector<cTQSequencerEvent>& iA, const std::vector<cTQSequencerEvent>& iB) {
    return iA.size() == iB.size() &&
           (iA.empty() || std::memcmp(iA.data(), iB.data(), iA.size() * sizeof(cTQSequencerEvent)) == 0);
}

struct cRun {
    float fLength;
    std::vector<cTQSequencerEvent> fEvents;
    bool fRefused = false;
};

cRun run(float iLength, const std::vector<cTQSequencerEvent>& iEvents, const float* iParams, int iNumerator,
         int iDenominator) {
    cRun result{iLength, iEvents};
    try {
        OfflineMidiFilterProcess(result.fLength, result.fEvents, iParams, iNumerator, iDenominator);
    } catch (const std::length_error&) {
        result.fRefused = true;
        if (std::memcmp(&result.fLength, &iLength, sizeof(float)) != 0) failOracle("a refusal changed the length");
        if (!sameEvents(result.fEvents, iEvents))
            failOracle("a refusal changed the events");
    } catch (...) {
        failOracle("an error other than the length refusal");
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    cBytes data(iData, iSize);
    float params[kOfflineMidiFilterParamCount];
    for (int i = 0; i < kOfflineMidiFilterParamCount; ++i) params[i] = setting(data, i);
    if (data.next() < 224) params[0] = 1.0f;  // mostly on: "Enable" 0 does nothing
    const float start = length(data);
    if (std::fabs(start) > kMaxGridLength)
        for (int i = kFirstGridInsert; i < kOfflineMidiFilterParamCount; ++i) params[i] = 0.0f;
    // The two time-signature words as the procedure reads them from the sequence's object.
    // Mostly a byte, as a MIDI file carries it: a larger numerator makes bars of millions of
    // ticks, which the bar count fills up to the limit on the list's length, seconds per input.
    const int numerator = data.next() < 224 ? data.next() : static_cast<int>(data.word());
    const unsigned power = data.next() & 31u;
    const int denominator = power <= kMaxTimeSigPower ? 1 << power : 4;

    std::vector<cTQSequencerEvent> events(std::min(data.left() / sizeof(cTQSequencerEvent), kMaxEvents));
    if (!events.empty()) std::memcpy(events.data(), data.rest(), events.size() * sizeof(cTQSequencerEvent));

    const cRun first = run(start, events, params, numerator, denominator);
    if (first.fRefused) return 0;
    if (events.empty() || params[0] == 0.0f || !std::isfinite(params[0])) {  // not finite: its default, 0
        if (std::memcmp(&first.fLength, &start, sizeof(float)) != 0 || first.fEvents.size() != events.size())
            failOracle("nothing to do, yet something changed");
        return 0;
    }
    if (!std::isfinite(first.fLength) || first.fLength < 0.0f) failOracle("a length that is no count of ticks");
    const int64_t end = static_cast<int64_t>(first.fLength);
    for (size_t i = 0; i < first.fEvents.size(); ++i) {
        const int32_t time = first.fEvents[i].fTime;
        if (time < 0 || time > end) failOracle("an event outside the sequence");
        if (i > 0 && time < first.fEvents[i - 1].fTime) failOracle("events out of time order");
    }
    const cRun second = run(start, events, params, numerator, denominator);
    if (second.fRefused || second.fLength != first.fLength || !sameEvents(second.fEvents, first.fEvents))
        failOracle("the same input gave another result");
    return 0;
}

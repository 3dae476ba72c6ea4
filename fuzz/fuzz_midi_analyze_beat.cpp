// The editor's one-bar groove analysis (analyzeTextMidi): the input's bytes, as MIDI text (two
// hexadecimal digits per byte), are loaded as a MIDI file; a file that loads is analysed with
// sixteen slots and on-beats every two, as the editor and the database builder do, and once
// more with a slot count and on-beat step taken from the input's first bytes. Oracle: no
// crash, no undefined behaviour; a valid analysis has finite summary values in their ranges
// (swing, complexity and intensity 0 .. 1, the cymbal kind 0 .. 2, the snare kind 0 .. 1),
// counts that agree with the grid, and 24-bit patterns.
#include "MidiAnalyzeBeat.h"
#include "MidiFile.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void failOracle(const char* iWhy) {
    std::fprintf(stderr, "oracle: %s\n", iWhy);
    std::abort();
}

bool within(float iValue, float iLow, float iHigh) { return std::isfinite(iValue) && iValue >= iLow && iValue <= iHigh; }

void check(const cMidiAnalyzeBeat& iAnalysis, int iSlots) {
    if (!iAnalysis.fValid) {
        if (iAnalysis.fOnBeat.fNoteCount != 0 || iAnalysis.fOffBeat.fNoteCount != 0)
            failOracle("an invalid analysis that counted notes");
        return;
    }
    if (!within(iAnalysis.fSwing, 0.0f, 1.0f)) failOracle("swing outside 0 .. 1");
    if (!within(iAnalysis.fComplexity, 0.0f, 1.0f)) failOracle("complexity outside 0 .. 1");
    if (!within(iAnalysis.fIntensity, 0.0f, 1.0f)) failOracle("intensity outside 0 .. 1");
    if (iAnalysis.fHHType < 0 || iAnalysis.fHHType > 2) failOracle("a cymbal kind that has no name");
    if (iAnalysis.fSNType < 0 || iAnalysis.fSNType > 1) failOracle("a snare kind that has no name");
    int hits = 0;
    for (int category = 0; category < cMidiAnalyzeBeat::kCategories; ++category) {
        for (int slot = 0; slot < cMidiAnalyzeBeat::kMaxSlots; ++slot) {
            const cMidiAnalyzeGridSlot& cell = iAnalysis.fGrid[category][slot];
            if (!cell.fHit) continue;
            ++hits;
            if (slot >= iSlots) failOracle("a hit beyond the bar's slots");
            if (2 * std::abs(cell.fOffset) > cMidiAnalyzeBeat::kBarTicks / iSlots + 1) failOracle("a hit off its slot");
        }
        if (iSlots >= 16) {  // a pattern reads sixteen slots
            const int32_t bits = cMidiAnalyzeBeat::getBitGrid(iAnalysis.fGrid[category]);
            if (bits < 0 || bits >= (1 << 24)) failOracle("a pattern wider than 24 bits");
        }
    }
    if (hits > iAnalysis.fOnBeat.fNoteCount + iAnalysis.fOffBeat.fNoteCount) failOracle("more hits than notes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(2 * iSize);
    for (size_t i = 0; i < iSize; ++i) {
        hex += kDigits[iData[i] >> 4];
        hex += kDigits[iData[i] & 15];
    }
    cMidiFile file;
    cMidiParserReadTextMem stream(hex.c_str());
    if (hex.empty() || file.load(&stream) != cMidiFile::kLoadOk) return 0;
    check(cMidiAnalyzeBeat(file, 16, 2), 16);
    // Another grid: the slot count and step from the header's division bytes (any int).
    const int slots = iSize > 13 ? static_cast<int8_t>(iData[12]) : 16;
    const int step = iSize > 13 ? static_cast<int8_t>(iData[13]) : 2;
    const int clamped = slots < 1 ? 1 : slots > cMidiAnalyzeBeat::kMaxSlots ? cMidiAnalyzeBeat::kMaxSlots : slots;
    check(cMidiAnalyzeBeat(file, slots, step), clamped);
    return 0;
}

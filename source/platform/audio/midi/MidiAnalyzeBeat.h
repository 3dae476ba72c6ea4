// One bar of a drum groove measured on a grid of equal slots: where the hits fall, how far
// they are from the grid, how many fall off the beat, how many and how loud they are, and
// which cymbal and snare sounds lead. The groove library stores the summary values and the
// 24-bit hit patterns of getBitGrid; its search compares grooves by them.
// Threads: a plain value built on the caller's thread (the editor's message thread).
#pragma once

#include <cstdint>

#include "MidiFile.h"

struct cMidiAnalyzeGridSlot {
    bool fHit = false;
    int32_t fOffset = 0;  // ticks from the slot's grid position to the note; negative when early
};

class cMidiAnalyzeBeat {
public:
    static constexpr int kMaxSlots = 24;
    static constexpr int kCategories = 6;  // the drum categories of midiNoteNumberToCategory
    static constexpr int kBarTicks = 7680;  // four quarter notes at 1920 ticks, whatever the time signature

    // iNumSlots 1 to 24 and iOnBeatEvery at least 1 (callers pass 16 and 2); values outside
    // are brought into that range.
    cMidiAnalyzeBeat(const cMidiFile& iFile, int iNumSlots, int iOnBeatEvery);

    // The 24-bit hit pattern of 16 consecutive slots: slot i sets bit 23 - (3i + 1) / 2.
    static int32_t getBitGrid(const cMidiAnalyzeGridSlot* iSlots);

    struct cCounters {
        int32_t fNoteCount = 0;
        int32_t fVelocitySum = 0;
        int32_t fOffsetSum = 0;
        int32_t fNotesRide = 0;        // notes 60 to 63
        int32_t fNotesOpenHH = 0;      // notes 54 to 59
        int32_t fNotesHH = 0;          // notes 48 to 53
        int32_t fNotesSnare = 0;       // notes 37 to 44 except 42
        int32_t fNotesSideStick = 0;   // note 42
    };

    bool fValid = false;  // false when the file yields no events at all; the results are then 0
    cCounters fOnBeat;
    cCounters fOffBeat;
    cMidiAnalyzeGridSlot fGrid[kCategories][kMaxSlots];
    float fSwing = 0.0f;
    float fComplexity = 0.0f;
    float fIntensity = 0.0f;
    int32_t fHHType = 0;  // 0 closed hi-hat, 1 open hi-hat, 2 ride
    int32_t fSNType = 0;  // 0 snare, 1 side stick
};

// Offline processing of a whole drum sequence, as a groove editor does it: clear and fill lanes
// on a sixteenth grid, quantise, swing, filter and shape velocities, accent, remix and
// re-articulate the drum categories, shift in time, change speed, repeat or cut to a bar count
// and humanise with reproducible randomness, all from 50 named settings.
// Threads: a plain function of the caller's thread (the editor's message thread); allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "MarzelMIDIUtils.h"

constexpr int kOfflineMidiFilterParamCount = 50;
// The most events a processed sequence may hold when a stage adds events (grid notes, copies
// of bars and beats): more would only exhaust memory.
constexpr int32_t kOfflineMidiFilterMaxEvents = 1 << 22;

// The settings in their order, and their defaults.
extern const char* const g_OMFParamNames[kOfflineMidiFilterParamCount];
extern const float g_OMFParamDefaults[kOfflineMidiFilterParamCount];

// Processes ioEvents (absolute ticks at 1920 per quarter note, in time order) with the 50
// settings at iParams and, unless "Enable" is 0 or there are no events, replaces ioLength by
// the new length; the result is in time order with every time within 0 .. the new length.
// A setting that is not finite counts as its default; values outside a setting's range are
// brought into it. The time signature (numerator, denominator) is used by the bar count only.
// Raises std::length_error, leaving both untouched, when a stage would make the list longer
// than kOfflineMidiFilterMaxEvents.
void OfflineMidiFilterProcess(float& ioLength, std::vector<cTQSequencerEvent>& ioEvents, const float* iParams,
                              int iTimeSigNumerator, int iTimeSigDenominator);

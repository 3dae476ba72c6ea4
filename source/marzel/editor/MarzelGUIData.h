// Process-wide data of the editor: the command lines waiting for the editor's scripts, the
// colour-space switch and the trace-text ring, nine recent trace lines that the editor shows
// in its debug layout.
// Threads: gCommandLines on the message thread only. The ring is written by every thread that
// traces (through the instance's trace hook) and read by the editor's idle tick; writers and
// the reader meet only in the ring's snapshot slots and its atomic counter, never in a lock.
#pragma once

#include "Model.h"

#include <cstdint>
#include <deque>
#include <string>

// Command lines for the editor, taken from the front by its idle tick. Message thread only.
extern std::deque<std::string> gCommandLines;

// The renderer's colour-space switch: set when a window is built ("UseStandardRGBColorSpace")
// and by the idle tick. It has no effect on the pixels here. Message thread only.
extern bool gUseStandardRGBColorSpace;

namespace TraceTextRing {

constexpr int32_t kEntries = 9;
constexpr int32_t kLineBytes = 4096;  // one slot: at most 4095 bytes of text and the zero

// any thread (the trace lock serialises callers): stores the line in the next entry, cut to
// 4095 bytes. Waits only while the reader still holds the entry's other slot.
void push(const char* iLine);
// The count of lines pushed since load (wraps at 2^32). Any thread: lock-free.
uint32_t getCounter();
// Copies entry iAge (0 the newest line ... 8 the ninth newest) with its zero into oText, which
// holds kLineBytes bytes. Any thread: lock-free.
void read(int32_t iAge, char* oText);
// Message thread: when the counter moved since ioLastCounter, writes the nine entries into the
// string objects "traceText1" (newest) to "traceText9" and returns true.
bool copyToModel(const Model::pStore& iStore, uint32_t& ioLastCounter);

} // namespace TraceTextRing

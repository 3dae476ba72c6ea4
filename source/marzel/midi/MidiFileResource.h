// A MIDI file resource read through the process-wide globals into a one-track cMidiFile.
// Threads: the caller's (the editor's message thread).
#pragma once

#include "MidiFile.h"

// Reads (domain, path, flat) and merges its tracks into one, all channels kept. A missing
// resource raises the resource layer's exception; bad MIDI data gives what could be read.
cMidiFile LoadMidiFile(const char* iDomain, const char* iPath, bool iFlat);

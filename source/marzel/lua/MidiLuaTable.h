// MIDI files as Lua tables: "tempo" (beats per minute), "timeSignature" {numerator,
// denominator, clocks per click, 32nds per quarter}, "deltaTicksPerQuarterNote" and "tracks",
// each track {name, endPadding, events}, each event {delta, channel, status, data1, data2}.
// Threads: the caller's; the values belong to the state the caller works with.
#pragma once

#include "LuaValue.h"
#include "MidiFile.h"

// Sets the four top-level keys of ioTable; other keys stay.
void MidiFileToLuaTable(const cMidiFile& iFile, Diluculum::LuaValueMap& ioTable);

// Fills oFile from iTable. A missing key or a value of the wrong kind raises the binding's
// TypeMismatchError, a denominator that is no power of two from 1 to 256 std::runtime_error
// "LuaTableToMidiFile() Invalid Timesign Divisor"; the file keeps what was set before.
void LuaTableToMidiFile(Diluculum::LuaValueMap& iTable, cMidiFile& oFile);

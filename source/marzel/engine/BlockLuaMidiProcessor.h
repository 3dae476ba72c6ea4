// The Lua MIDI processor block ("cLuaMidiProcessor"): a MIDI filter whose behaviour is the
// script of its configuration text. The script's global process(time, status, data1, data2,
// byte4) sees every input event and sends events on with cppProc.pushMidiEvent(...). The
// block wakes its output once per batch, so a script may send while its input is silent.
// It lives with the engine because it needs the Lua bridge; the engine's factory registers it.
// Threads: construction off the audio thread or in the audio script; processing on the audio
// thread in an audio-side Lua state (pooled, with an instruction budget per batch).
#pragma once

#include "BlockSystem.h"

namespace Block {

pBlock createLuaMidiProcessorBlock(const cCreateArguments& iArgs);

// Lua instructions one batch may run: its notifications and every call of process together.
// Running out fails the call at hand like a script error: the batch's remaining events are
// skipped and one report is left for the message thread.
constexpr int64_t kLuaMidiBatchBudget = 1000000;
// Arguments (the procedure's name included) and results a method call of the script finds
// room for without allocating: pushMidiEvent takes six.
constexpr size_t kLuaMidiFrameArguments = 8;
constexpr size_t kLuaMidiFrameResults = 4;
// ... and the configuration script at construction.
constexpr int64_t kLuaMidiInitBudget = 100000000;

} // namespace Block

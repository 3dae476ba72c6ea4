// Gain stage shared by the "gain" and "tqgain" plugs: glides the current gain to a
// target in steps of four frames, leaves unity untouched and turns a settled zero into
// true silence. Audio thread: no allocation, no lock, no I/O.
#pragma once

// Scales left (and right when it is a different buffer) in place; iFrames is a multiple
// of 4. ioCurrent is updated; ioSilent is only ever set (a settled gain of 0), never cleared.
void ProcessGain(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight, float& ioCurrent,
                 float iTarget, float iRamp, float iIdle) noexcept;

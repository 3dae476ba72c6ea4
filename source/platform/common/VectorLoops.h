// Some audio loops also exist in wider builds for processors with AVX or AVX2, chosen at run
// time (the build itself targets plain x86-64). Each wider build gives the same results as
// the plain one; tests switch the wider builds off to run the plain ones on any processor.
#pragma once

namespace Tavik {

// What the processor offers (false where the wider builds are not compiled).
bool processorHasAvx() noexcept;
bool processorHasAvx2() noexcept;

// Whether the wider builds may run (on by default). Any thread; set it while no audio runs.
bool wideVectorLoopsAllowed() noexcept;
void allowWideVectorLoops(bool iAllowed) noexcept;

// The wider builds that run here.
inline bool useAvxLoops() noexcept { return processorHasAvx() && wideVectorLoopsAllowed(); }
inline bool useAvx2Loops() noexcept { return processorHasAvx2() && wideVectorLoopsAllowed(); }

} // namespace Tavik

// Whether the desktop draws at more than one physical pixel per logical pixel, for the editor
// and its window. Threads: message thread (JUCE's desktop); the answer is cached process-wide.
#pragma once

namespace PlugWrap {

// True when JUCE's global desktop scale factor (1.0 unless changed) is above 1. The factor
// is read on the first call only.
bool hasRetina();

} // namespace PlugWrap

// The free functions of the plug-in contract that ask the framework about the display.
#include "PlugWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace PlugWrap {

namespace {
std::atomic<float> gGlobalScaleCache{-1.0f};  // -1: not read yet
}

bool hasRetina() {
    float scale = gGlobalScaleCache.load();
    if (scale < 0.0f) {
        scale = juce::Desktop::getInstance().getGlobalScaleFactor();
        gGlobalScaleCache.store(scale);
    }
    return scale > 1.0f;
}

} // namespace PlugWrap

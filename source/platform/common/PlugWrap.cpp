// The free functions of the plug-in contract that ask the framework about the display.
#include "PlugWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdlib>

namespace PlugWrap {

namespace {
std::atomic<float> gGlobalScaleCache{-1.0f};  // -1: not read yet
}

bool hasRetina() {
    float scale = gGlobalScaleCache.load();
    if (scale < 0.0f) {
        // Without a display (a headless render) there is nothing to scale, and asking would
        // start JUCE's desktop with its settings watchers for nothing.
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
        scale = juce::Desktop::getInstance().getGlobalScaleFactor();
        gGlobalScaleCache.store(scale);
    }
    return scale > 1.0f;
}

} // namespace PlugWrap

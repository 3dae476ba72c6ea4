/*
 * Compares a cached desktop scale with 1; a scale changed after the first call goes unnoticed
 * until the process restarts.
 */
#include "JuceHasRetina.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace {
std::atomic<float> gGlobalScale{-1.0f};  // -1 until the first call
}

namespace PlugWrap {

bool hasRetina() {
    float scale = gGlobalScale.load();
    if (scale < 0.0f) {
        scale = juce::Desktop::getInstance().getGlobalScaleFactor();
        gGlobalScale.store(scale);
    }
    return scale > 1.0f;
}

} // namespace PlugWrap

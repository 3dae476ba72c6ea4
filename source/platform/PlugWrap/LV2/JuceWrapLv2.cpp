// The LV2 bundle's entry point, around JUCE's LV2 client. LV2 asks a plug-in to reset all its
// state at activate, and a host deactivates and activates a plug-in to restart it (Ardour does
// for a processor's Deactivate and Activate), but JUCE's client leaves both functions empty, so
// the processor would play what it held from before. The client's own descriptor is compiled
// under another name (juceLv2Descriptor, a definition of the LV2 build only, so its file stays as
// shipped); this descriptor is the same one with instantiate, activate, deactivate and cleanup
// passing through ours: an activation after a deactivation reaches the processor as a reset.
// Compiled into the LV2 bundle only (cmake/MarzelPlugin.cmake).
// Threads: LV2's instantiation functions, never at the same time as run for one instance (the
// LV2 rule), may come from several hosts' threads for several instances: the handles are kept
// under a mutex, which run never takes.
#include "JuceWrapFilter.h"

#include <lv2/core/lv2.h>

#include <map>
#include <mutex>

extern "C" const LV2_Descriptor* juceLv2Descriptor(uint32_t iIndex);

namespace {

struct cInstance {
    juce::AudioProcessor* fProcessor = nullptr;  // owned by the client's instance
    bool fDeactivated = false;
};

// The instances this bundle made, by handle. Never destroyed: a host may clean an instance up
// while the process exits.
struct cInstances {
    std::mutex fMutex;
    std::map<LV2_Handle, cInstance> fByHandle;
};

cInstances& instances() {
    static auto* theInstances = new cInstances;
    return *theInstances;
}

const LV2_Descriptor* client() { return juceLv2Descriptor(0); }

LV2_Handle instantiate(const LV2_Descriptor*, double iRate, const char* iBundle, const LV2_Feature* const* iFeatures) {
    takeProcessorMadeOnThisThread();
    LV2_Handle handle = client()->instantiate(client(), iRate, iBundle, iFeatures);
    juce::AudioProcessor* processor = takeProcessorMadeOnThisThread();
    if (handle != nullptr && processor != nullptr) {
        cInstances& all = instances();
        const std::lock_guard<std::mutex> lock(all.fMutex);
        all.fByHandle[handle] = cInstance{processor, false};
    }
    return handle;
}

void activate(LV2_Handle iHandle) {
    client()->activate(iHandle);
    cInstances& all = instances();
    const std::lock_guard<std::mutex> lock(all.fMutex);
    const auto found = all.fByHandle.find(iHandle);
    if (found == all.fByHandle.end()) return;
    // The first activation follows the instantiation, which prepared the processor afresh.
    if (found->second.fDeactivated) found->second.fProcessor->reset();
    found->second.fDeactivated = false;
}

void deactivate(LV2_Handle iHandle) {
    client()->deactivate(iHandle);
    cInstances& all = instances();
    const std::lock_guard<std::mutex> lock(all.fMutex);
    const auto found = all.fByHandle.find(iHandle);
    if (found != all.fByHandle.end()) found->second.fDeactivated = true;
}

void cleanup(LV2_Handle iHandle) {
    {
        cInstances& all = instances();
        const std::lock_guard<std::mutex> lock(all.fMutex);
        all.fByHandle.erase(iHandle);
    }
    client()->cleanup(iHandle);
}

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t iIndex) {  // the macro holds extern "C"
    const LV2_Descriptor* juce = juceLv2Descriptor(iIndex);
    if (juce == nullptr || iIndex != 0) return juce;
    static const LV2_Descriptor descriptor{juce->URI,     &instantiate, juce->connect_port, &activate, juce->run,
                                           &deactivate, &cleanup,     juce->extension_data};
    return &descriptor;
}

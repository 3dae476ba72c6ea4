// The sample-rate and bit-depth reducer of swh-plugins ("decimator", LADSPA id 1202, Debian
// swh-plugins), loaded with dlopen through the LADSPA header: the standard peer of the
// degrader blocks. One mono instance per channel, run in place on 64-frame batches.
#pragma once

#include <ladspa.h>

#include <dlfcn.h>

#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

namespace BlockBench {

// Wraps a plug-in library that may be absent: the constructor opens it, finds the descriptor,
// makes two instances, wires their control ports and activates them, and returns early at the
// first step that fails. Callers therefore check ready() before run(), which uses the descriptor
// and instances unchecked. Both instances read their settings from the same two floats, so set()
// changes both channels at once. The destructor undoes only the steps that were reached.
class cLadspaDecimator {
public:
    // Looks for decimator_1202.so along $LADSPA_PATH, then in Debian's folders.
    explicit cLadspaDecimator(float iRate) {
        std::vector<std::string> folders;
        if (const char* path = std::getenv("LADSPA_PATH")) {
            std::string list(path);
            // Empty entries are skipped: "/a::/b" gives "/a" (0 to 2), nothing at 3, then "/b" (4
            // to 6), and start = 7 ends the loop. Without a further colon, find returns npos and
            // min cuts it to the list's length.
            for (size_t start = 0; start <= list.size();) {
                const size_t end = std::min(list.find(':', start), list.size());
                if (end > start) folders.push_back(list.substr(start, end - start));
                start = end + 1;
            }
        }
        folders.push_back("/usr/lib/ladspa");
        folders.push_back("/usr/lib/x86_64-linux-gnu/ladspa");
        for (const std::string& folder : folders) {
            // RTLD_NOW makes an unresolved symbol fail here rather than during a run.
            fLibrary = dlopen((folder + "/decimator_1202.so").c_str(), RTLD_NOW | RTLD_LOCAL);
            if (fLibrary != nullptr) break;
        }
        if (fLibrary == nullptr) return;
        auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(fLibrary, "ladspa_descriptor"));
        // The descriptor function returns null past its last index, so fDescriptor is null after
        // the loop unless the id was found.
        for (unsigned long i = 0; entry != nullptr && (fDescriptor = entry(i)) != nullptr; ++i)
            if (fDescriptor->UniqueID == 1202) break;
        if (fDescriptor == nullptr) return;
        for (LADSPA_Handle& instance : fInstances) {
            instance = fDescriptor->instantiate(fDescriptor, static_cast<unsigned long>(iRate));
            if (instance == nullptr) return;
        }
        for (unsigned long p = 0; p < fDescriptor->PortCount; ++p) {
            const LADSPA_PortDescriptor kind = fDescriptor->PortDescriptors[p];
            const std::string name = fDescriptor->PortNames[p];
            for (int c = 0; c < 2; ++c) {
                // Control ports keep these addresses for the instance's life, so they are
                // connected once. A name containing "Bit" selects the depth, any other control
                // port the rate.
                if (LADSPA_IS_PORT_CONTROL(kind))
                    fDescriptor->connect_port(fInstances[c], p, name.find("Bit") != std::string::npos ? &fBits : &fRateHz);
            }
            if (LADSPA_IS_PORT_AUDIO(kind)) fAudioPorts[LADSPA_IS_PORT_INPUT(kind) ? 0 : 1] = p;
        }
        for (LADSPA_Handle instance : fInstances)
            if (fDescriptor->activate != nullptr) fDescriptor->activate(instance);
        fReady = true;
    }
    ~cLadspaDecimator() {
        for (LADSPA_Handle instance : fInstances) {
            if (instance == nullptr) continue;
            // Only activated instances are deactivated; fReady is set after activation.
            if (fReady && fDescriptor->deactivate != nullptr) fDescriptor->deactivate(instance);
            fDescriptor->cleanup(instance);
        }
        // Last, because the descriptor and the cleanup code live in the library.
        if (fLibrary != nullptr) dlclose(fLibrary);
    }
    // A copy would release the same instances twice, and its ports would still point at the
    // original's fields.
    cLadspaDecimator(const cLadspaDecimator&) = delete;
    cLadspaDecimator& operator=(const cLadspaDecimator&) = delete;

    bool ready() const { return fReady; }
    void set(float iBits, float iRateHz) {
        fBits = iBits;
        fRateHz = iRateHz;
    }
    // One stereo batch of 64 frames, in place (the plug-in allows it).
    void run(float* ioLeft, float* ioRight) {
        float* channels[2] = {ioLeft, ioRight};
        for (int c = 0; c < 2; ++c) {
            // Reconnected on every call, since the caller may pass different buffers each time.
            fDescriptor->connect_port(fInstances[c], fAudioPorts[0], channels[c]);
            fDescriptor->connect_port(fInstances[c], fAudioPorts[1], channels[c]);
            fDescriptor->run(fInstances[c], kFrames);
        }
    }

private:
    static constexpr unsigned long kFrames = 64;
    void* fLibrary = nullptr;
    const LADSPA_Descriptor* fDescriptor = nullptr;
    LADSPA_Handle fInstances[2] = {nullptr, nullptr};
    LADSPA_Data fBits = 24.0f;
    LADSPA_Data fRateHz = 48000.0f;
    unsigned long fAudioPorts[2] = {0, 0};  // input, output
    bool fReady = false;
};

} // namespace BlockBench

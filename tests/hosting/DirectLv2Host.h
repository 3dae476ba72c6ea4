// An LV2 host at the level of LV2's C interface, as lilv and Ardour call a plug-in, for what
// JUCE's host classes do not do: JUCE makes a new instance where an LV2 host such as Ardour
// deactivates an instance and activates the same one again, and JUCE's host needs JUCE. It loads a bundle's binary, gives the features JUCE's LV2 client needs
// (URID map, options with the largest block, bounded block length), finds the ports by symbol
// in the bundle's dsp.ttl and runs stereo blocks with an empty event sequence.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace HostedTest {

class cDirectLv2Host {
public:
    // iBundle: the bundle's folder; the binary is the bundle's Halverd.so.
    cDirectLv2Host(const std::filesystem::path& iBundle, double iRate, int32_t iMaxBlock)
        : fBundle(iBundle.string() + "/"), fMaxBlock(iMaxBlock) {
        // Loaded for good, as hosts keep a plug-in's binary: other tests may hold it too.
        void* binary = ::dlopen((iBundle / "Halverd.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (binary == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        auto* entry = reinterpret_cast<LV2_Descriptor_Function>(::dlsym(binary, "lv2_descriptor"));
        if (entry == nullptr || (fDescriptor = entry(0)) == nullptr) throw std::runtime_error("no lv2_descriptor(0)");
        readPorts(iBundle / "dsp.ttl");

        fMap = {this, &cDirectLv2Host::map};
        fOptions[0] = {LV2_OPTIONS_INSTANCE, 0, map(this, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                       map(this, LV2_ATOM__Int), &fMaxBlock};
        fOptions[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        fFeatureMap = {LV2_URID__map, &fMap};
        fFeatureOptions = {LV2_OPTIONS__options, fOptions};
        fFeatureBounded = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
        const LV2_Feature* features[] = {&fFeatureMap, &fFeatureOptions, &fFeatureBounded, nullptr};
        fHandle = fDescriptor->instantiate(fDescriptor, iRate, fBundle.c_str(), features);
        if (fHandle == nullptr) throw std::runtime_error("instantiate failed");

        for (auto& channel : fIn) channel.assign(static_cast<size_t>(iMaxBlock), 0.0f);
        for (auto& channel : fOut) channel.assign(static_cast<size_t>(iMaxBlock), 0.0f);
        fEventsIn.atom = {sizeof(LV2_Atom_Sequence_Body), map(this, LV2_ATOM__Sequence)};
        fEventsIn.body = {0, 0};
        fEventsOut.assign(8192 / sizeof(uint64_t), 0);
        connect("audio_in_1", fIn[0].data());
        connect("audio_in_2", fIn[1].data());
        connect("audio_out_1", fOut[0].data());
        connect("audio_out_2", fOut[1].data());
        connect("in", &fEventsIn);
        connect("out", fEventsOut.data());
        connect("latency", &fLatency);
        connect("freeWheeling", &fFreeWheeling);
        connect("enabled", &fEnabled);
    }
    ~cDirectLv2Host() {
        if (fActive) fDescriptor->deactivate(fHandle);
        fDescriptor->cleanup(fHandle);
    }
    cDirectLv2Host(const cDirectLv2Host&) = delete;
    cDirectLv2Host& operator=(const cDirectLv2Host&) = delete;

    void activate() {
        fDescriptor->activate(fHandle);
        fActive = true;
    }
    void deactivate() {
        fDescriptor->deactivate(fHandle);
        fActive = false;
    }
    // One block of iFrames (at most the largest block): the same input on both channels; the
    // left output is appended to ioOut.
    template <typename tInput>
    void run(int32_t iFrames, int64_t iFirstFrame, const tInput& iInput, std::vector<float>& ioOut) {
        for (int32_t i = 0; i < iFrames; ++i) fIn[0][size_t(i)] = fIn[1][size_t(i)] = iInput(iFirstFrame + i);
        auto* out = reinterpret_cast<LV2_Atom*>(fEventsOut.data());
        out->size = static_cast<uint32_t>(fEventsOut.size() * sizeof(uint64_t) - sizeof(LV2_Atom));
        out->type = 0;
        fDescriptor->run(fHandle, static_cast<uint32_t>(iFrames));
        ioOut.insert(ioOut.end(), fOut[0].begin(), fOut[0].begin() + iFrames);
    }
    float latency() const { return fLatency; }

private:
    static LV2_URID map(LV2_URID_Map_Handle iHandle, const char* iUri) {
        auto& uris = static_cast<cDirectLv2Host*>(iHandle)->fUris;
        return uris.emplace(iUri, static_cast<LV2_URID>(uris.size() + 1)).first->second;
    }
    // Each port's index by its symbol, from the port descriptions of the bundle's dsp.ttl; a
    // bundle without one (the sanitizer tree's) has them in the order JUCE's client numbers
    // them for a stereo effect.
    void readPorts(const std::filesystem::path& iTtl) {
        std::ifstream in(iTtl);
        if (!in) {
            const char* order[] = {"audio_in_1", "audio_in_2", "audio_out_1", "audio_out_2", "in",
                                   "out",        "latency",    "freeWheeling", "enabled"};
            for (uint32_t index = 0; index < std::size(order); ++index) fPorts[order[index]] = index;
            return;
        }
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        const std::regex symbol("lv2:symbol \"([A-Za-z0-9_]+)\""), index("lv2:index ([0-9]+)");
        size_t from = 0;
        for (size_t end; (end = text.find(']', from)) != std::string::npos; from = end + 1) {
            const std::string port = text.substr(from, end - from);
            std::smatch s, i;
            if (std::regex_search(port, s, symbol) && std::regex_search(port, i, index))
                fPorts[s[1]] = static_cast<uint32_t>(std::stoul(i[1]));
        }
    }
    void connect(const std::string& iSymbol, void* iData) {
        const auto found = fPorts.find(iSymbol);
        if (found == fPorts.end()) throw std::runtime_error("no port " + iSymbol + " in dsp.ttl");
        fDescriptor->connect_port(fHandle, found->second, iData);
    }

    std::string fBundle;
    int32_t fMaxBlock;
    const LV2_Descriptor* fDescriptor = nullptr;
    LV2_Handle fHandle = nullptr;
    bool fActive = false;
    std::map<std::string, uint32_t> fPorts;
    std::map<std::string, LV2_URID> fUris;
    LV2_URID_Map fMap{};
    LV2_Options_Option fOptions[2]{};
    LV2_Feature fFeatureMap{}, fFeatureOptions{}, fFeatureBounded{};
    std::vector<float> fIn[2], fOut[2];
    LV2_Atom_Sequence fEventsIn{};
    std::vector<uint64_t> fEventsOut;  // 8-byte aligned, as atoms are
    float fLatency = 0.0f;
    float fFreeWheeling = 0.0f;
    float fEnabled = 1.0f;
};

} // namespace HostedTest

// User-resource spec texts from outside: the bytes as a spec, through the cache's entry
// lookup and accessStart, with fake loaders and a fake calculation that loads its source.
// Each gives an object or a clean std::exception; nothing else may escape, and the usage
// never goes negative.
#include "FuzzRerootedTree.h"
#include "MarzelGlobals.h"
#include "StringUtils.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

struct cFakeObject : iUserResourceBase {
    pUserResourceBase fSource;
};

pMarzelGlobals gGlobals;
int gRuns = 0;

int sizeOf(const std::string& iText) {
    const long value = std::strtol(iText.c_str(), nullptr, 10);
    return value < 0 ? 0 : value > 100000 ? 100000 : static_cast<int>(value);
}

pUserResourceBase fakeLoader(int iSize, const unsigned char* iData, const char*, const std::string& iArguments,
                             int& oBytes) {
    if (iSize < 0 || (iSize > 0 && iData == nullptr)) std::abort();
    oBytes = sizeOf(iArguments);
    if (iArguments == "throw") throw std::runtime_error("fake loader failed");
    return std::make_shared<cFakeObject>();
}

pUserResourceBase fakeCalculation(const std::string& iSpec, int iKind, int& oBytes) {
    if (iKind < 0 || iKind > 5) std::abort();
    pSharedUserResource source;
    std::vector<std::string> arguments;
    marzelGlobalsHelper_specToSingleSourceCalc(iSpec, source, arguments);
    auto object = std::make_shared<cFakeObject>();
    if (source) object->fSource = source->accessStart(false);
    oBytes = arguments.empty() ? 0 : sizeOf(arguments.front());
    return object;
}

// Only domains inside the re-rooted folders may be opened: "raw", "root" and the system
// folders could reach devices and files of any size.
bool opensOnlySafeDomains(const std::string& iSpec) {
    for (size_t at = iSpec.find("@@@"); at != std::string::npos; at = iSpec.find("@@@", at + 1)) {
        const size_t start = at + 4;
        if (start > iSpec.size()) continue;
        const size_t colon = iSpec.find(':', start);
        if (colon == std::string::npos || colon - start > 63) continue;  // refused before any opening
        std::string domain = iSpec.substr(start, colon - start);
        if (const size_t slash = domain.find('/'); slash != std::string::npos) domain.erase(0, slash + 1);
        for (const char* prefix : {"NOREDIRECT", "NOOVERRIDE"})
            if (domain.rfind(prefix, 0) == 0) domain.erase(0, 10);
        if (domain != "app" && domain != "user" && domain != "sound") return false;
    }
    return true;
}

void writeFile(const std::filesystem::path& iPath, const std::string& iBytes) {
    std::filesystem::create_directories(iPath.parent_path());
    std::ofstream(iPath, std::ios::binary) << iBytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto root = FuzzTree::makeRerootedTree("fuzz_user_resource_text", [] {
        gGlobals.reset();
        flushMarzelGlobals();
    });
    const auto app = root / "share/Tavik Audio/Halverd/App";
    writeFile(app / "skins/Knob.png", "not really a png");
    // A mono 8-bit WAV of four frames, for the built-in sound loader.
    writeFile(app / "Hit.wav", std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xAC\0\0\x44\xAC\0\0\x01\0\x08\0"
                                           "data\x04\0\0\0\x80\xC0\x40\xFF", 48));
    marzelGlobals_RegisterRendererFuncs(&fakeLoader, &fakeLoader, &fakeCalculation);
    gGlobals = getMarzelGlobals();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string spec(reinterpret_cast<const char*>(iData), iSize);
    if (!opensOnlySafeDomains(spec)) return 0;
    if (++gRuns % 1000 == 0) {  // entries live as long as their globals: start afresh now and then
        gGlobals.reset();
        flushMarzelGlobals();
        gGlobals = getMarzelGlobals();
    }
    try {
        const pSharedUserResource entry = gGlobals->getSharedUserResourceFromSpec(spec);
        if (!entry || entry->getDebugName() != spec.substr(0, spec.find('\0'))) std::abort();
        if (!entry->accessStart(iSize % 2 == 1)) {
            // Fakes never return nothing; the sound loader returns a sound or raises.
            std::abort();
        }
    } catch (const std::exception&) {
    }
    if (gGlobals->userResourceCache_getUsage() < 0) std::abort();
    return 0;
}

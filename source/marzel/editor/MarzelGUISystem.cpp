// Machine facts and the folder chooser through JUCE.
#include "MarzelGUISystem.h"

#include "DebugUtils.h"

#include <juce_core/juce_core.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>

namespace EditorSystem {

namespace {

// Gathers facts about the machine and asks the user for a folder, both through JUCE.
// getSystemFacts and chooseFolder first look at a function pointer of this file and fall back to
// the real implementation when it is null. The two setters swap that pointer and return the
// previous value, so a test can put it back afterwards. The pointers are plain globals without a
// lock, so swaps and calls belong on one thread.
cSystemFacts realSystemFacts() {
    using juce::SystemStats;
    cSystemFacts facts;
    facts.fName = SystemStats::getComputerName().toStdString();
    facts.fOperatingSystem = SystemStats::getOperatingSystemName().toStdString();
    facts.fCpuCores = SystemStats::getNumCpus();
    facts.fCpuPhysicalCores = SystemStats::getNumPhysicalCpus();
    facts.fCpuVendor = SystemStats::getCpuVendor().toStdString();
    facts.fCpuModel = SystemStats::getCpuModel().toStdString();
    facts.fMMX = SystemStats::hasMMX();
    facts.f3DNow = SystemStats::has3DNow();
    facts.fSSE = SystemStats::hasSSE();
    facts.fSSE2 = SystemStats::hasSSE2();
    facts.fSSE3 = SystemStats::hasSSE3();
    facts.fSSSE3 = SystemStats::hasSSSE3();
    facts.fSSE41 = SystemStats::hasSSE41();
    facts.fSSE42 = SystemStats::hasSSE42();
    facts.fAVX = SystemStats::hasAVX();
    facts.fAVX2 = SystemStats::hasAVX2();
    facts.fCpuSpeedMHz = SystemStats::getCpuSpeedInMegahertz();
    facts.fMemoryMB = SystemStats::getMemorySizeInMegabytes();
    facts.fBrowserVersion = Tavik::getBrowserVersion();
    return facts;
}

bool realChooseFolder(const std::string& iTitle, const std::string& iStartFolder, std::string& oFolder) {
    // Without a display there is nobody to ask: the same as a cancel.
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset. The message manager is looked up, not created, because the
    // modal dialog below needs one that already exists.
    if (!display || !*display || !juce::MessageManager::getInstanceWithoutCreating()) return false;
    juce::File start;
    // juce::File expects an absolute path, so any other start folder leaves the default File in
    // place.
    if (juce::File::isAbsolutePath(juce::String::fromUTF8(iStartFolder.c_str())))
        start = juce::File(juce::String::fromUTF8(iStartFolder.c_str()));
    juce::FileChooser chooser(juce::String::fromUTF8(iTitle.c_str()), start, juce::String(), false);
    if (!chooser.browseForDirectory()) return false;
    oFolder = chooser.getResult().getFullPathName().toStdString();
    return !oFolder.empty();
}

tSystemFactsSource gFactsSource = nullptr;
tFolderChooser gChooser = nullptr;

} // namespace

cSystemFacts getSystemFacts() { return gFactsSource ? gFactsSource() : realSystemFacts(); }

tSystemFactsSource setSystemFactsSourceForTesting(tSystemFactsSource iSource) {
    const tSystemFactsSource previous = gFactsSource;
    gFactsSource = iSource;
    return previous;
}

std::string formatCpuSpeed(int32_t iMHz) {
    // Adding 50 before the divisions rounds to the nearest 100 MHz with a carry: 2960 becomes 3010
    // and prints "3.0". The 64-bit sum cannot overflow near INT32_MAX.
    const int64_t s = int64_t(iMHz) + 50;
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%lld", static_cast<long long>(s / 1000),
                  static_cast<long long>((s / 100) % 10));
    return text;
}

// Half a GB rounds up: 1536 gives "2", 1535 gives "1".
std::string formatMemory(int64_t iMB) { return std::to_string((iMB + 512) / 1024); }

bool chooseFolder(const std::string& iTitle, const std::string& iStartFolder, std::string& oFolder) {
    return gChooser ? gChooser(iTitle, iStartFolder, oFolder) : realChooseFolder(iTitle, iStartFolder, oFolder);
}

tFolderChooser setFolderChooserForTesting(tFolderChooser iChooser) {
    const tFolderChooser previous = gChooser;
    gChooser = iChooser;
    return previous;
}

} // namespace EditorSystem

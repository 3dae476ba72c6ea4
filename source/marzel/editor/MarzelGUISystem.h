// What the editor's system procedures ask of the operating system beyond the resource layer:
// the facts of the machine for getSystemStats and the native folder chooser, each behind a
// seam that tests replace. Threads: message thread.
#pragma once

#include <cstdint>
#include <string>

namespace EditorSystem {

// The machine as the system reports it.
struct cSystemFacts {
    std::string fName, fOperatingSystem, fCpuVendor, fCpuModel, fBrowserVersion;
    int32_t fCpuCores = 0, fCpuPhysicalCores = 0;
    int32_t fCpuSpeedMHz = 0;
    int64_t fMemoryMB = 0;
    bool fMMX = false, f3DNow = false, fSSE = false, fSSE2 = false, fSSE3 = false, fSSSE3 = false, fSSE41 = false,
         fSSE42 = false, fAVX = false, fAVX2 = false;
};

cSystemFacts getSystemFacts();
using tSystemFactsSource = cSystemFacts (*)();
// Test seam: replaces the source of the facts and returns the previous one; nullptr restores
// the real one.
tSystemFactsSource setSystemFactsSourceForTesting(tSystemFactsSource iSource);

// The clock as "%d.%d" GHz, rounded to the nearest 100 MHz ("2.7" for 2693 MHz).
std::string formatCpuSpeed(int32_t iMHz);
// The installed memory as "%d" GB, rounded to the nearest GB ("16" for 16384 MB).
std::string formatMemory(int64_t iMB);

// Shows the modal folder chooser; false when the user cancels (or no display exists), else
// the chosen folder's full path in oFolder (UTF-8).
bool chooseFolder(const std::string& iTitle, const std::string& iStartFolder, std::string& oFolder);
using tFolderChooser = bool (*)(const std::string& iTitle, const std::string& iStartFolder, std::string& oFolder);
// Test seam: replaces the chooser and returns the previous one; nullptr restores the real one.
tFolderChooser setFolderChooserForTesting(tFolderChooser iChooser);

} // namespace EditorSystem

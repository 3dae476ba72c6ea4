// A re-rooted account for tests of the process-wide globals: local time in UTC, the
// "binary" folder pointed at an empty folder (so no install override beside the test
// program interferes), and the folders of the domains "app", "user", "sound" and "logs".
// The process-wide scan cache is emptied when the tree comes and goes, so no domain list of
// an earlier tree is reused, and the trace log starts afresh: no log file, an empty start-up
// buffer (lines wait there) and the start message still to come, as in a new process.
#pragma once

#include "LogUtils.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "TestFolders.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace MarzelTest {

class cGlobalsTree {
public:
    cGlobalsTree() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::filesystem::create_directories(fUser / "bin");
        setBinaryFolderForTesting(ConvertToWideStringFromUTF8((fUser / "bin").string().c_str()) + L"/");
        resetFileScanCache();
        // Lines that earlier tests traced with no log set wait in the start-up buffer: they
        // go into a file of their own, so that this tree's log holds only its own.
        Tavik::setLogPath((fUser / "earlier tests.txt").string());
        Tavik::setLogPath("");
        Tavik::setStartTraceMessage("");
    }
    ~cGlobalsTree() {
        setBinaryFolderForTesting(L"");
        resetFileScanCache();
        Tavik::setLogPath("");
    }
    cGlobalsTree(const cGlobalsTree&) = delete;
    cGlobalsTree& operator=(const cGlobalsTree&) = delete;

    std::filesystem::path app() const { return fUser / "share/Tavik Audio/Halverd/App"; }
    std::filesystem::path sound() const { return fUser / "share/Tavik Audio/Halverd/Sound Data"; }
    std::filesystem::path user() const { return fUser / "data/Halverd/-1"; }
    std::filesystem::path logs() const { return fUser / "state/Halverd Logs"; }

private:
    cRerootedUser fUser;
};

// 2017-05-11 14:03:22 UTC.
constexpr time_t kSampleStartTime = 1494511402;

} // namespace MarzelTest

// A scratch account for a benchmark that loads the built plug-in: the plug-in writes its
// settings and logs under HOME and the XDG folders while it runs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace BenchSupport {

inline void useScratchAccount(const char* iName) {
    const auto root = std::filesystem::temp_directory_path() / (std::string(iName) + "-" + std::to_string(::getpid()));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        const auto folder = root / name;
        std::filesystem::create_directories(folder);
        ::setenv(name, folder.c_str(), 1);
    }
}

} // namespace BenchSupport

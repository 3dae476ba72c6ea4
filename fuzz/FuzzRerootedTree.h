// Shared by the fuzz targets that resolve resource domains: a folder tree of this process's
// own (so runs from several checkouts at once share nothing) into which HOME, TMPDIR and the
// XDG folders point. The tree is removed at exit, after the target's own clean-up, if any.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace FuzzTree {

inline std::filesystem::path& root() {
    static std::filesystem::path path;
    return path;
}

inline void (*&cleanUp())() {
    static void (*function)() = nullptr;
    return function;
}

// Where the tree goes: a memory file system when there is one, since targets write and read
// files for every input; otherwise the temporary folder.
inline std::filesystem::path treeParent() {
    if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// Makes the tree <parent>/marzel_<tag>_<pid> with its folders and points the environment at it.
inline std::filesystem::path makeRerootedTree(const char* iTag, void (*iCleanUp)() = nullptr) {
    namespace fs = std::filesystem;
    root() = treeParent() / ("marzel_" + std::string(iTag) + "_" + std::to_string(::getpid()));
    cleanUp() = iCleanUp;
    std::atexit([] {
        if (cleanUp()) cleanUp()();
        std::error_code ignored;
        fs::remove_all(root(), ignored);
    });
    for (const char* sub : {"home/Desktop", "data", "share", "state", "cache", "config", "runtime", "tmp"})
        fs::create_directories(root() / sub);
    fs::permissions(root() / "runtime", fs::perms::owner_all);
    const struct {
        const char* name;
        const char* sub;
    } kVariables[] = {{"HOME", "home"},     {"XDG_DATA_HOME", "data"},     {"XDG_DATA_DIRS", "share"},
                      {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"},
                      {"XDG_RUNTIME_DIR", "runtime"}, {"TMPDIR", "tmp"}};
    for (const auto& variable : kVariables) ::setenv(variable.name, (root() / variable.sub).c_str(), 1);
    return root();
}

} // namespace FuzzTree

// Shared by the fuzz targets that resolve resource domains: a folder tree of this process's
// own (so runs from several checkouts at once share nothing) into which HOME, TMPDIR and the
// XDG folders point. The tree is removed at exit, after the target's own clean-up, if any. A
// crash or a time-out ends the process without that clean-up (libFuzzer leaves with _Exit,
// and minimising a crash runs hundreds of processes that all crash), so each target, when
// it makes its tree, also removes the trees that processes no longer running left behind.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

constexpr const char* kTreePrefix = "marzel_fuzztree_";
// Earlier builds named their trees after the target alone ("marzel_fuzz_tsv_<pid>").
constexpr const char* kEarlierTreePrefix = "marzel_fuzz_";

// The process that made tree iName (kTreePrefix, a tag, "_", its process id), or 0 when the
// name is no such tree's.
inline pid_t ownerOfTree(const std::string& iName) {
    std::string prefix = kTreePrefix;
    if (iName.compare(0, prefix.size(), prefix) != 0) prefix = kEarlierTreePrefix;
    const size_t last = iName.rfind('_');
    if (iName.compare(0, prefix.size(), prefix) != 0 || last == std::string::npos || last < prefix.size() ||
        last + 1 >= iName.size() || iName.size() - last > 10)
        return 0;
    pid_t pid = 0;
    for (size_t i = last + 1; i < iName.size(); ++i) {
        if (iName[i] < '0' || iName[i] > '9') return 0;
        pid = pid * 10 + (iName[i] - '0');
    }
    return pid;
}

// Removes the trees below iParent whose process has ended (of any target, from any checkout:
// a tree of a process still running stays, whoever it is).
inline void removeTreesLeftBehind(const std::filesystem::path& iParent) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator entry(iParent, error), end; !error && entry != end; entry.increment(error)) {
        const pid_t owner = ownerOfTree(entry->path().filename().string());
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // running, or not ours to judge
        std::error_code ignored;
        fs::remove_all(entry->path(), ignored);
    }
}

// Makes the tree <parent>/marzel_fuzztree_<tag>_<pid> with its folders and points the
// environment at it.
inline std::filesystem::path makeRerootedTree(const char* iTag, void (*iCleanUp)() = nullptr) {
    namespace fs = std::filesystem;
    removeTreesLeftBehind(treeParent());
    root() = treeParent() / (kTreePrefix + std::string(iTag) + "_" + std::to_string(::getpid()));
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

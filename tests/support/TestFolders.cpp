/*
 * Gives tests disk space of their own and an environment that points into it. The re-rooted user
 * records the listed variables, builds its folder tree, then redirects the variables; its
 * destructor restores them before the scratch member deletes the tree. The environment belongs to
 * the whole process, so other threads see the change too.
 */
#include "TestFolders.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace MarzelTest {

cScratchFolder::cScratchFolder(const std::string& iTag) {
    static std::atomic<int> sCounter{0};
    // The process id keeps test programs running side by side apart, the counter keeps objects
    // within one process apart: tag "user" in process 41 gives marzel_user_41_0 if it comes first.
    fPath = std::filesystem::temp_directory_path() /
            ("marzel_" + iTag + "_" + std::to_string(::getpid()) + "_" + std::to_string(sCounter++));
    std::filesystem::remove_all(fPath);
    std::filesystem::create_directories(fPath);
}

cScratchFolder::~cScratchFolder() {
    std::error_code ignored;
    // A test may have taken away the owner's rights, which would block the removal. Only the top
    // folder gets them back, and errors are dropped so that the destructor does not throw.
    std::filesystem::permissions(fPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(fPath, ignored);
}

namespace {

// Must name each variable the constructor sets, or its old value is not restored.
constexpr const char* kRerootedVariables[] = {"HOME",           "XDG_DATA_HOME",   "XDG_DATA_DIRS",
                                              "XDG_STATE_HOME", "XDG_CACHE_HOME",  "XDG_CONFIG_HOME",
                                              "XDG_RUNTIME_DIR", "TMPDIR"};

} // namespace

cRerootedUser::cRerootedUser() : fScratch("user") {
    for (const char* name : kRerootedVariables) {
        const char* value = std::getenv(name);
        // The flag tells an unset variable from an empty one.
        fSaved.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
    const auto& root = fScratch.path();
    for (const char* folder : {"home/Desktop", "data", "share", "state", "cache", "config", "runtime"})
        std::filesystem::create_directories(root / folder);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
}

cRerootedUser::~cRerootedUser() {
    for (const cSaved& saved : fSaved) {
        if (saved.set)
            ::setenv(saved.name.c_str(), saved.value.c_str(), 1);
        else
            ::unsetenv(saved.name.c_str());
    }
}

void writeTextFile(const std::filesystem::path& iPath, const std::string& iText) {
    std::filesystem::create_directories(iPath.parent_path());
    std::ofstream out(iPath, std::ios::binary);
    out << iText;
}

std::string readTextFile(const std::filesystem::path& iPath) {
    std::ifstream in(iPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace MarzelTest

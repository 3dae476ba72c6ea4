// The user's home folder and the per-user folders below it.
#include "UserFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace Tavik {

namespace {

bool isFolder(const std::string& iPath) {
    struct stat info {};
    return ::stat(iPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string withoutTrailingSlashes(std::string iPath) {
    while (iPath.size() > 1 && iPath.back() == '/') iPath.pop_back();
    return iPath;
}

} // namespace

std::string getHomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return withoutTrailingSlashes(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return withoutTrailingSlashes(found->pw_dir);
    return {};
}

bool makeUserFolder(const std::string& iFolder) {
    if (iFolder.empty() || iFolder[0] != '/') return false;
    if (isFolder(iFolder)) return true;
    // Folders are made from just below the home when iFolder is in it, else from the top.
    size_t from = 1;
    const std::string home = getHomeFolder();
    if (!home.empty()) {
        const std::string inside = home == "/" ? home : home + "/";
        if (iFolder == home) return false;  // the home itself is never made
        if (iFolder.compare(0, inside.size(), inside) == 0) {
            if (!isFolder(home)) return false;
            from = inside.size();
        }
    }
    while (from <= iFolder.size()) {
        const size_t slash = iFolder.find('/', from);
        ::mkdir(iFolder.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return isFolder(iFolder);
}

} // namespace Tavik

// Internals shared by the path and file halves of the file layer; not for other layers.
// A path keeps its location as UTF-8 bytes, so entries whose names are not valid UTF-8
// can still be opened, moved and deleted even though their wide text shows U+FFFD.
#pragma once

#include "PemFiles.h"

#include <string>

namespace PemFiles {

class Path::Impl {
public:
    Impl(std::string iLocation, bool iFolder) : fLocation(std::move(iLocation)), fFolder(iFolder) {}
    virtual ~Impl() = default;

    std::string fLocation;  // absolute and normalised; no trailing '/' except the root itself
    bool fFolder;
};

namespace detail {

// The layer's one raise site: a PemFiles::Exception through MARZEL_THROW.
[[noreturn]] void throwFileException(const char* iMessage, const Path& iPath, int iCode);

// The location's bytes, or the empty string for the empty path.
const std::string& locationOf(const Path& iPath);
Path pathFromLocation(std::string iLocation, bool iFolder);

// iLocation's last '/' cut off: the containing folder ("/" for items in the root).
std::string parentLocation(const std::string& iLocation);

} // namespace detail

} // namespace PemFiles

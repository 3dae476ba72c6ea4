// Test folders: a scratch folder removed at the end of a test, and a fixture that re-roots
// HOME and the XDG folders into one, so resource tests never touch the real account.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace MarzelTest {

class cScratchFolder {
public:
    explicit cScratchFolder(const std::string& iTag = "scratch");
    ~cScratchFolder();
    cScratchFolder(const cScratchFolder&) = delete;
    cScratchFolder& operator=(const cScratchFolder&) = delete;

    const std::filesystem::path& path() const { return fPath; }
    std::string str() const { return fPath.string(); }

private:
    std::filesystem::path fPath;
};

// Points HOME, XDG_DATA_HOME, XDG_DATA_DIRS, XDG_STATE_HOME, XDG_CACHE_HOME,
// XDG_CONFIG_HOME, XDG_RUNTIME_DIR and TMPDIR into a scratch folder for its life; the
// destructor gives each variable back the value it had (or unsets it). The folders:
//   home/            HOME            (with Desktop/)
//   data/            XDG_DATA_HOME   (user application support)
//   share/           XDG_DATA_DIRS   (local application support)
//   state/ cache/ config/ runtime/ (0700) and tmp/ (TMPDIR, not created)
class cRerootedUser {
public:
    cRerootedUser();
    ~cRerootedUser();
    cRerootedUser(const cRerootedUser&) = delete;
    cRerootedUser& operator=(const cRerootedUser&) = delete;

    const std::filesystem::path& root() const { return fScratch.path(); }
    std::filesystem::path operator/(const std::string& iSub) const { return fScratch.path() / iSub; }

private:
    struct cSaved {
        std::string name;
        bool set = false;
        std::string value;
    };
    std::vector<cSaved> fSaved;  // the variables as they were before
    cScratchFolder fScratch;
};

// Writes a file, making its folders.
void writeTextFile(const std::filesystem::path& iPath, const std::string& iText);
std::string readTextFile(const std::filesystem::path& iPath);

} // namespace MarzelTest

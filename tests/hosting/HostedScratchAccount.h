// Scratch accounts for a test that loads a built bundle through JUCE's host classes: the
// plug-in writes its settings and logs under HOME and the XDG folders while the test runs, or
// has no home to write them in; the environment comes back afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace MarzelTest {

// A scratch folder named after a tag and the process, removed at the end, and the variables
// named by the account, put back as they were.
class cScratchRoot {
public:
    cScratchRoot(const cScratchRoot&) = delete;
    cScratchRoot& operator=(const cScratchRoot&) = delete;

protected:
    cScratchRoot(const std::string& iTag, std::initializer_list<const char*> iVariables)
        : fRoot(std::filesystem::temp_directory_path() / (iTag + "-" + std::to_string(::getpid()))) {
        for (const char* name : iVariables) {
            const char* old = std::getenv(name);
            fSaved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
    }
    ~cScratchRoot() {
        for (const auto& [name, value] : fSaved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(fRoot, ignored);
    }

    const std::filesystem::path fRoot;

private:
    std::map<std::string, std::optional<std::string>> fSaved;
};

class cHostedScratchAccount : private cScratchRoot {
public:
    explicit cHostedScratchAccount(const std::string& iTag)
        : cScratchRoot(iTag, {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            const auto folder = fRoot / name;
            std::filesystem::create_directories(folder);
            ::setenv(name, folder.c_str(), 1);
        }
    }
};

// An account without a usable home, as a service's user or a container's may have: HOME names
// a folder that is not there (Debian's nobody has /nonexistent), no XDG folder is set, and the
// temporary folder is a scratch one, where the plug-in's locks then live.
class cHomelessAccount : private cScratchRoot {
public:
    explicit cHomelessAccount(const std::string& iTag)
        : cScratchRoot(iTag, {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                              "XDG_RUNTIME_DIR"}) {
        std::filesystem::create_directories(temporary());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            ::unsetenv(name);
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("TMPDIR", temporary().c_str(), 1);
    }

    std::filesystem::path home() const { return fRoot / "missing"; }
    std::filesystem::path temporary() const { return fRoot / "tmp"; }
    // The files below the temporary folder (lock files left behind, say).
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary()))
            if (!entry.is_directory()) files.push_back(entry.path().string());
        return files;
    }
};

} // namespace MarzelTest

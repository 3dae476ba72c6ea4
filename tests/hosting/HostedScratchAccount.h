// A scratch account for a test that loads a built bundle through JUCE's host classes: the
// plug-in writes its settings and logs under HOME and the XDG folders while the test runs;
// the environment comes back afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace MarzelTest {

class cHostedScratchAccount {
public:
    explicit cHostedScratchAccount(const std::string& iTag) {
        fRoot = std::filesystem::temp_directory_path() / (iTag + "-" + std::to_string(::getpid()));
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            const char* old = std::getenv(name);
            fSaved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            const auto folder = fRoot / name;
            std::filesystem::create_directories(folder);
            ::setenv(name, folder.c_str(), 1);
        }
    }
    ~cHostedScratchAccount() {
        for (const auto& [name, value] : fSaved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(fRoot, ignored);
    }
    cHostedScratchAccount(const cHostedScratchAccount&) = delete;
    cHostedScratchAccount& operator=(const cHostedScratchAccount&) = delete;

private:
    std::filesystem::path fRoot;
    std::map<std::string, std::optional<std::string>> fSaved;
};

} // namespace MarzelTest

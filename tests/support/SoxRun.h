// sox (and other audio tools) run as a child process without a shell, for the tests that
// check audio against them: the exit status, sox's report (standard error, where "stat" and
// "stats" print) and the fields of that report.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace MarzelTest {

// Runs iProgram (looked up on the PATH) with the arguments, without a shell; its standard
// output goes to iOut (or is dropped when iOut is empty) and its standard error to iLog.
// Returns its exit status, or -1 when it could not be started or did not exit.
inline int runTool(const std::string& iProgram, const std::vector<std::string>& iArguments,
                   const std::filesystem::path& iOut, const std::filesystem::path& iLog) {
    std::vector<std::string> words{iProgram};
    words.insert(words.end(), iArguments.begin(), iArguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, iLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, iOut.empty() ? "/dev/null" : iOut.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, iProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs sox with the arguments; its standard error goes to iLog and, in oOutput, back to the
// caller. Returns sox's exit status, or -1 when it could not be started or did not exit.
inline int runSox(const std::vector<std::string>& iArguments, const std::filesystem::path& iLog,
                  std::string* oOutput = nullptr) {
    const int status = runTool("sox", iArguments, {}, iLog);
    if (oOutput) {
        std::ifstream in(iLog, std::ios::binary);
        *oOutput = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return status;
}

// The rest of the line after iLabel in a sox report ("RMS lev dB", "Samples read:" ...);
// empty when the label is missing.
inline std::string soxField(const std::string& iReport, const std::string& iLabel) {
    const size_t at = iReport.find(iLabel);
    if (at == std::string::npos) return {};
    const size_t from = at + iLabel.size();
    const size_t end = iReport.find('\n', from);
    return iReport.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

} // namespace MarzelTest

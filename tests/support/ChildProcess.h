// Runs part of a test in a child process: for process-wide state that can be set once and
// never cleared (a Cancel that silences every later alert, the configuration chooser's one
// chance). The child is this test program run again for the one test (GoogleTest's
// thread-safe death-test style), so it starts from a fresh process whatever ran before;
// a failed expectation inside the child fails the test and is shown in its report.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace MarzelTest {

// The temporary folder of a test part that runs in a new process. Such a child ends with
// _Exit (or exit(), its test's locals still alive), so what it makes under the temporary
// folder, a re-rooted account of its own above all, is never removed there: for this object's
// life TMPDIR points into a folder of this process, removed with all it holds when the object
// goes. The child runs the test from its start again and meets this object too: there it
// changes nothing, so the child's folders stay inside its parent's. Header-only, for the test
// programs that host the bundles without the engine's libraries.
class cChildTemporaryFolder {
public:
    cChildTemporaryFolder() {
        if (std::getenv(kParentsFolder) != nullptr) return;  // in the child
        const char* tmp = std::getenv("TMPDIR");
        if (tmp != nullptr) fSavedTmp = tmp;
        // A TMPDIR of a re-rooted account that does not exist (yet) is not used.
        std::error_code ignored;
        const std::filesystem::path base =
            fSavedTmp && std::filesystem::is_directory(*fSavedTmp, ignored) ? *fSavedTmp : "/tmp";
        std::string folder = (base / "marzel_child_XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            ADD_FAILURE() << "no temporary folder for a child process in " << base;
            return;
        }
        fFolder = folder;
        ::setenv("TMPDIR", folder.c_str(), 1);
        ::setenv(kParentsFolder, folder.c_str(), 1);
    }
    ~cChildTemporaryFolder() {
        if (fFolder.empty()) return;
        ::unsetenv(kParentsFolder);
        if (fSavedTmp)
            ::setenv("TMPDIR", fSavedTmp->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        std::filesystem::remove_all(fFolder, ignored);
    }
    cChildTemporaryFolder(const cChildTemporaryFolder&) = delete;
    cChildTemporaryFolder& operator=(const cChildTemporaryFolder&) = delete;

private:
    static constexpr const char* kParentsFolder = "MARZEL_TEST_CHILD_TMPDIR";
    std::optional<std::string> fSavedTmp;
    std::filesystem::path fFolder;
};

template <typename tBody>
void runInChildProcess(tBody&& iBody) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child makes its scratch folders before it re-roots the account again, inside this one.
    const cChildTemporaryFolder childFolder;
    EXPECT_EXIT(
        {
            iBody();
            const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int i = 0; i < result->total_part_count(); ++i) {
                const ::testing::TestPartResult& part = result->GetTestPartResult(i);
                if (part.failed())
                    std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                                 part.message());
            }
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace MarzelTest

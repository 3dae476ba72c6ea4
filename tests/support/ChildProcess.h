// Runs part of a test in a child process: for process-wide state that can be set once and
// never cleared (a Cancel that silences every later alert, the configuration chooser's one
// chance). The child is this test program run again for the one test (GoogleTest's
// thread-safe death-test style), so it starts from a fresh process whatever ran before;
// a failed expectation inside the child fails the test and is shown in its report.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace MarzelTest {

template <typename tBody>
void runInChildProcess(tBody&& iBody) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child makes its scratch folders before it re-roots the account again: a TMPDIR of a
    // re-rooted account that does not exist (yet) is not passed on.
    const char* tmp = std::getenv("TMPDIR");
    const std::optional<std::string> savedTmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    std::error_code ignored;
    if (savedTmp && !std::filesystem::is_directory(*savedTmp, ignored)) ::unsetenv("TMPDIR");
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
    if (savedTmp) ::setenv("TMPDIR", savedTmp->c_str(), 1);
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace MarzelTest

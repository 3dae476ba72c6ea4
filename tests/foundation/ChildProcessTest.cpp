// Test parts run in a child process: the child ends without its destructors, so what it makes
// under the temporary folder, its own re-rooted account above all, must go with a folder that
// its parent removes.
#include "ChildProcess.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

TEST(ChildProcess, WhatTheChildMakesInTheTemporaryFolderGoesWhenItHasEnded) {
    // The child runs this test from its start again: its own scratch folder is made wherever
    // its parent points TMPDIR, and the child's account inside that.
    const MarzelTest::cScratchFolder scratch("child-check");
    const char* tmp = std::getenv("TMPDIR");
    const std::optional<std::string> savedTmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    ::setenv("TMPDIR", scratch.str().c_str(), 1);
    MarzelTest::runInChildProcess([] {
        const MarzelTest::cRerootedUser user;
        EXPECT_TRUE(std::filesystem::is_directory(user / "runtime"));
    });
    if (savedTmp)
        ::setenv("TMPDIR", savedTmp->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path(), ignored)) << scratch.str();
}

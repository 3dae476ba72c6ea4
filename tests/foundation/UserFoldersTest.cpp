// The user's home and the folders made below it: a home that is not there, or that the user
// may not write to, is never made nor written into.
#include "TestFolders.h"
#include "UserFolders.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

TEST(UserFolders, TheHomeIsHomeWhenAbsoluteElseTheAccountsOne) {
    MarzelTest::cRerootedUser user;
    const passwd* account = ::getpwuid(::geteuid());
    const std::string accountHome = account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "";
    const struct {
        const char* home;  // nullptr: unset
        std::string expected;
    } kCases[] = {
        {"/some/where", "/some/where"},
        {"/some/where//", "/some/where"},
        {"/", "/"},
        {"relative/home", accountHome},
        {"", accountHome},
        {nullptr, accountHome},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        if (c.home) ::setenv("HOME", c.home, 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(Tavik::getHomeFolder(), c.expected);
    }
}

TEST(UserFolders, FoldersAreMadeBelowAHomeThatIsThereAndNeverMakeOne) {
    MarzelTest::cRerootedUser user;
    const fs::path home = user / "home";
    const fs::path missing = user / "missing";
    const fs::path file = user / "file";
    MarzelTest::writeTextFile(file, "not a folder");
    const struct {
        fs::path home;
        fs::path folder;
        bool made;
    } kCases[] = {
        {home, home / ".local/share", true},
        {home, home / ".cache", true},
        {home, user / "xdg/elsewhere/state", true},  // an XDG folder outside the home: with its parents
        {missing, missing / ".local/share", false},
        {missing, missing, false},
        {missing, user / "xdg/other", true},  // outside the missing home all the same
        {file, file / ".cache", false},
        {home, "relative/folder", false},
        {home, "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.home.string() + ": " + c.folder.string());
        ::setenv("HOME", c.home.c_str(), 1);
        EXPECT_EQ(Tavik::makeUserFolder(c.folder.string()), c.made);
        EXPECT_EQ(fs::is_directory(c.folder), c.made);
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_regular_file(file));
    struct stat info {};
    ASSERT_EQ(::stat((home / ".local").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A home the user may not write to gets nothing (root may write anywhere).
    if (::geteuid() != 0) {
        const fs::path readOnly = user / "readonly";
        fs::create_directories(readOnly);
        fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
        ::setenv("HOME", readOnly.c_str(), 1);
        EXPECT_FALSE(Tavik::makeUserFolder((readOnly / ".local/state").string()));
        EXPECT_TRUE(fs::is_empty(readOnly));
    }
}

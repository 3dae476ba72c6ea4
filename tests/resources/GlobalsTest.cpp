// Process-wide globals: the singleton, the log file and its locks, the start-up Lua list,
// named mutexes, and resource access through the flat index.
#include "MarzelGlobals.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using MarzelTest::cRerootedUser;
using MarzelTest::writeTextFile;

namespace {

const fs::path kAppFolder = "share/Tavik Audio/Halverd/App";

} // namespace

TEST(Globals, FlatNameReadsTheFileInItsSubFolder) {
    cRerootedUser user;
    writeTextFile(user / kAppFolder / "skins/dark/Knob.png", "png");
    pMarzelGlobals globals = getMarzelGlobals();
    std::string text;
    EXPECT_EQ(globals->getTextResource("app", "Knob.png", true, text, false), "png");
    EXPECT_EQ(globals->getFullPath("app", "Knob.png", true), (user / kAppFolder / "skins/dark/Knob.png").string());
    EXPECT_FALSE(globals->resourceExists("app", "Knob.png", false));
}

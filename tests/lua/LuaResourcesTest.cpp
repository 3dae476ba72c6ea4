// Resource access from scripts on a re-rooted tree with the domains "app" and "user".
#include "GlobalsTestTree.h"
#include "LuaTestSupport.h"
#include "MarzelGlobals.h"

#include <filesystem>

#include <lua5.1/lua.hpp>

namespace fs = std::filesystem;
using Diluculum::LuaValueList;
using MarzelTest::writeTextFile;

namespace {

// Calls the resource methods from Lua on files the setup has written, and checks both what the
// script gets back and what is on disk afterwards. Failures take two forms that the tests keep
// apart: wrong arguments raise an error, while many failed operations return a message or a
// default value instead. The setup writes its files before the Lua state starts. A file added
// during a test needs scanDomain before its flat name resolves.
class LuaResources : public LuaTest::cLuaFixture {
protected:
    void SetUp() override {
        flushMarzelGlobals();
        // The length is given because the content holds a zero byte, at which a plain C string
        // would end after four characters. The literal is split so that the digits after \0 are
        // not read as part of the octal escape.
        writeTextFile(fTree.app() / "ten.bin", std::string("0123\0" "56789", 10));
        // The same name in two folders and an extension in upper case let the listing checks show
        // how duplicates and letter case are treated.
        writeTextFile(fTree.app() / "Skins/a.png", "a");
        writeTextFile(fTree.app() / "Skins/b.PNG", "b");
        writeTextFile(fTree.app() / "Other/a.png", "other");
        writeTextFile(fTree.app() / "notes.txt", "n");
        writeTextFile(fTree.user() / "Settings/keep.txt", "keep");
        cLuaFixture::SetUp();
    }
    void TearDown() override { flushMarzelGlobals(); }
    // Builds the text of a raised error: the wrapper names the called method, and the message
    // proper follows.
    static std::string failure(const char* iMethod, const std::string& iText) {
        return std::string("Error found when calling '") + iMethod + "': " + iText;
    }
    // The list comes back in the global _getFlatFileListReturn and not as a result of the call, so
    // the script reads it right afterwards. Entries are joined in the order given, which makes
    // that order part of the check.
    std::string listing(const std::string& iCall) {
        return run(iCall + " local t = _getFlatFileListReturn return table.concat(t, ',')").at(0).asString();
    }

    MarzelTest::cGlobalsTree fTree;
};

TEST_F(LuaResources, ReadsListingsAndFacts) {
    // A raw read adds a zero byte at the end: ten bytes become eleven, with byte 11 the added one
    // and byte 5 the zero from the file itself. The text read below returns the ten bytes
    // unchanged.
    EXPECT_EQ(run("local s = cpp:getRawResource('app', 'ten.bin', true) return #s, s:byte(11), s:byte(5)"),
              (LuaValueList{11, 0, 0}));
    EXPECT_EQ(run("return cpp:getTextResource('app', 'ten.bin', false, false)"),
              (LuaValueList{std::string("0123\0" "56789", 10)}));
    EXPECT_EQ(run("return cpp:getResourceSize('app', 'ten.bin', true)"), (LuaValueList{10}));
    EXPECT_EQ(run("return #cpp:getResourceHash('app', 'notes.txt', false)"), (LuaValueList{32}));
    // The path is built without asking whether the file exists.
    EXPECT_EQ(run("return cpp:getFullPath('app', 'nothing.txt', false)"),
              (LuaValueList{(fTree.app() / "nothing.txt").string()}));

    // Extensions match without regard to case and are handled one after the other. Both 'png' and
    // 'PNG' find the same three files, so the list has six entries and duplicates stay in.
    EXPECT_EQ(listing("cpp:getFlatFileList('app', 'png;PNG', true, true)"), "a.png,a.png,b.PNG,a.png,a.png,b.PNG");
    // With false as the third argument the entries keep their folder; with true, or without that
    // argument, only the file name is listed.
    EXPECT_EQ(listing("cpp:getFlatFileList('app', 'png', false)"), "Other/a.png,Skins/a.png,Skins/b.PNG");
    // An empty extension list selects all files of the domain. The call itself returns nothing, so
    // the next line reads the global it left behind.
    EXPECT_EQ(run("return cpp:getFlatFileList('app', '')"), LuaValueList{});
    EXPECT_EQ(run("return table.concat(_getFlatFileListReturn, ',')"),
              (LuaValueList{"notes.txt,ten.bin,a.png,a.png,b.PNG"}));

    // The parameter checks are strict. The flat flag must be a real boolean, so a missing value,
    // nil and 1 are refused, and a number is not accepted as a name although Lua could convert it.
    // Surplus arguments to saveTextResource are refused too. The doubled backslash lets Lua build
    // a name with a zero byte in it, which counts as a bad parameter.
    const struct {
        const char* call;
        std::string result;
    } kErrors[] = {
        {"cpp:getRawResource('app', 'ten.bin')", failure("getRawResource", "getRawResource() Bad parameters!")},
        {"cpp:getRawResource('app', 'ten.bin', nil)", failure("getRawResource", "getRawResource() Bad parameters!")},
        {"cpp:getTextResource('app', 1, true)", failure("getTextResource", "getTextResource() Bad parameters!")},
        {"cpp:getRawResource('app', 'gone.bin', true)",
         failure("getRawResource", "getRawResource() no such resource: app gone.bin")},
        {"cpp:getTextResource('user', 'gone.txt', false)",
         failure("getTextResource", "getTextResource() no such resource: user gone.txt")},
        {"cpp:getTextResource('app', '../x', false)", failure("getTextResource", "getTextResource() refused path: ../x")},
        {"cpp:getFullPath('app', '/etc/passwd', false)",
         failure("getFullPath", "getFullPath() refused path: /etc/passwd")},
        {"cpp:getTextResource('app', 'notes.txt\\0x', false)",
         failure("getTextResource", "getTextResource() Bad parameters!")},
        {"cpp:saveTextResource('user', 'x.txt', false, 'a', 'b')", failure("saveTextResource", "Bad parameters!")},
        {"cpp:saveTextResource('user', 'x.txt', false, 1)", failure("saveTextResource", "Bad parameters!")},
        {"cpp:scanDomain()", failure("scanDomain", "scanDomain() Bad parameters!")},
        {"cpp:getFlatFileList('app')", failure("getFlatFileList", "getFlatFileList() Bad parameters!")},
        {"cpp:resourceExists('app', 'a.png')", failure("resourceExists", "resourceExists() Bad parameters!")},
        {"cpp:getResourceHash('app', 'a.png', 1)", failure("getResourceHash", "getResourceHash() Bad parameters!")},
    };
    for (const auto& error : kErrors) EXPECT_EQ(caught(error.call), error.result) << error.call;

    // Asking for facts about a missing resource raises nothing: the caller gets a value of the
    // usual type, 0 or an empty string, followed by the reason. Removing something that is not
    // there returns nothing at all, and clearCache ignores its arguments.
    const struct {
        const char* call;
        LuaValueList results;
    } kMissing[] = {
        {"cpp:getResourceSize('user', 'gone', false)", {0, "getResourceSize() no such resource: user gone"}},
        {"cpp:getResourceModifiedTime('user', 'gone', false)",
         {"", "getResourceModifiedTime() no such resource: user gone"}},
        {"cpp:getResourceHash('app', 'gone', true)", {"", "getResourceHash() no such resource: app gone"}},
        {"cpp:resourceExists('app', 'gone', true)", {false}},
        {"cpp:resourceExists('app', 'a.png', true)", {true}},
        {"cpp:isResourceLocked('user', 'Settings/keep.txt', false)", {false}},
        {"cpp:removeResource('user', 'gone', false)", {}},
        {"cpp:clearCache(1, 'x', {})", {}},
    };
    for (const auto& missing : kMissing) EXPECT_EQ(run("return " + std::string(missing.call)), missing.results) << missing.call;
}

TEST_F(LuaResources, WritesRemovalsAndTheDomainFolder) {
    // Success is an empty result, and the missing folder Notes is created on the way.
    EXPECT_EQ(run("return cpp:saveTextResource('user', 'Notes/n.txt', false, 'hello')"), LuaValueList{});
    EXPECT_EQ(MarzelTest::readTextFile(fTree.user() / "Notes/n.txt"), "hello");
    // A path leading out of the domain is returned as a message here, whereas the read methods
    // raise an error for it. A script must look at the result to notice it.
    EXPECT_EQ(run("return cpp:saveTextResource('user', '../escape.txt', false, 'x')"),
              (LuaValueList{"saveTextResource() refused path: ../escape.txt"}));
    // Looks in the folder above the domain, where the file would have landed had the name been
    // followed.
    EXPECT_FALSE(fs::exists(fTree.user().parent_path() / "escape.txt"));

    // A new file becomes reachable by flat name after a rescan; after clearCache a new globals
    // object answers.
    writeTextFile(fTree.app() / "Late/late.txt", "late");
    run("cpp:scanDomain('app', true)");
    EXPECT_EQ(run("return cpp:getTextResource('app', 'late.txt', true)"), (LuaValueList{"late"}));
    // The old pointer is kept to show that clearCache replaces the object. The new one finds
    // late.txt by flat name without another scanDomain call from the script.
    const pMarzelGlobals before = getMarzelGlobals();
    run("cpp:clearCache()");
    EXPECT_NE(getMarzelGlobals(), before);
    EXPECT_EQ(run("return cpp:resourceExists('app', 'late.txt', true)"), (LuaValueList{true}));

    // These names all come down to the domain folder itself, for example "a/.." after the step
    // back. Removing it would delete the whole domain, so the call is refused with a text of its
    // own.
    for (const char* name : {"", ".", "a/..", "./"}) {
        EXPECT_EQ(run(std::string("return cpp:removeResource('user', '") + name + "', false)"),
                  (LuaValueList{"removeResource() refused: domain folder"}))
            << name;
    }
    // This name climbs above the domain and is refused as a path, which is a different case from
    // naming the domain folder.
    EXPECT_EQ(run("return cpp:removeResource('user', 'Notes/../..', false)").at(0).asString(),
              "removeResource() refused path: Notes/../..");
    EXPECT_TRUE(fs::exists(fTree.user() / "Settings/keep.txt"));
    // Removing a folder takes its contents along, here Notes/n.txt, and leaves its neighbour
    // Settings alone.
    EXPECT_EQ(run("return cpp:removeResource('user', 'Notes', false)"), LuaValueList{});
    EXPECT_FALSE(fs::exists(fTree.user() / "Notes"));
    EXPECT_TRUE(fs::exists(fTree.user() / "Settings/keep.txt"));
}

TEST_F(LuaResources, SavedTablesAreDataSourceText) {
    // The table text uses single quotes only, so it can stand between double quotes in the Lua
    // call without escapes. It mixes named, positional and numbered keys, a key with a space and a
    // negative number.
    const std::string table = "{a = 1, b = {'x', [3] = true}, ['c d'] = -0.5}";
    // The text is stored as given, with "return " in front, so the file is a chunk that yields the
    // table when loaded.
    EXPECT_EQ(run("return cpp:saveTableResource('user', 'Tables/t.lua', false, \"" + table + "\")"), LuaValueList{});
    EXPECT_EQ(MarzelTest::readTextFile(fTree.user() / "Tables/t.lua"), "return " + table);
    // Loaded and called, or read by the data-only reader: the same table.
    EXPECT_EQ(run("local text = cpp:getTextResource('user', 'Tables/t.lua', false) "
                  "local a, b = loadstring(text)(), unserializeNoThrow(text) "
                  "return a.a, b.a, a.b[1], b.b[1], a.b[3], b.b[3], a['c d'], b['c d']"),
              (LuaValueList{1, 1, "x", "x", true, true, -0.5, -0.5}));
    // The prelude's wrapper turns a table into text with the script's serialize.
    run("function serialize(t) return '{' .. table.concat(t, ',') .. '}' end");
    // The C++ method accepts text only. The wrapper calls the global serialize, which the line
    // above had to define first.
    EXPECT_EQ(run("return saveTableResource('user', 'Tables/s.lua', false, {4, 5})"), LuaValueList{});
    EXPECT_EQ(MarzelTest::readTextFile(fTree.user() / "Tables/s.lua"), "return {4,5}");

    // Refused texts leave the existing file as it was.
    const struct {
        const char* text;
        std::string result;
    } kRefused[] = {
        {"{a = 1", "[string \"Diluculum Lua chunk\"]:1: '}' expected near '<eof>'"},
        {"{a = f()}", "saveTableResource: not a data table"},
        {"{a = function() end}", "saveTableResource: not a data table"},
        {"{} os.exit(1)", "[string \"Diluculum Lua chunk\"]:1: '<eof>' expected near 'os'"},
        {"5", "saveTableResource: not a data table"},
    };
    // The text goes into a Lua global through the C API, so its quotes need no escaping. The file
    // is read again after each refusal, because a write made before the check would already have
    // replaced the earlier table.
    for (const auto& r : kRefused) {
        lua_pushstring(L(), r.text);
        lua_setglobal(L(), "text");
        EXPECT_EQ(run("return cpp:saveTableResource('user', 'Tables/t.lua', false, text)"), (LuaValueList{r.result}))
            << r.text;
        EXPECT_EQ(MarzelTest::readTextFile(fTree.user() / "Tables/t.lua"), "return " + table);
    }
    // A table passed straight to the C++ method is a parameter error, unlike the refused texts
    // above, which return their message.
    EXPECT_EQ(caught("cpp:saveTableResource('user', 'x.lua', false, {})"),
              failure("saveTableResource", "Bad parameters!"));

    // A file holding a binary chunk: every loader refuses it.
    writeTextFile(fTree.app() / "Scripts/binary.lua", std::string("\x1bLuaQ\0\1\4\x08\4\x08\0", 12));
    // The file was added after the state had started, so its flat name is unknown until this
    // rescan.
    run("scanDomain('app', true)");
    // load keeps asking its function for pieces until it gets nil, so the reader hands over the
    // text once and clears the variable. loadstring, loadfile and load each have to refuse; the
    // message is compared for loadstring only.
    EXPECT_EQ(run("local text = getTextResource('app', 'binary.lua', true) "
                  "local path = cpp:getFullPath('app', 'binary.lua', true) "
                  "local f1, e1 = loadstring(text) local f2, e2 = loadfile(path) local f3, e3 = load(function() "
                  "local t = text text = nil return t end) "
                  "return f1 == nil and f2 == nil and f3 == nil, e1, unserializeNoThrow(text) == nil"),
              (LuaValueList{true, "binary chunks are not accepted", true}));
    // INCLUDE adds its own words around the message, so only the part about binary chunks is
    // searched for.
    EXPECT_NE(caught("INCLUDE('binary.lua')").find("binary chunks are not accepted"), std::string::npos);
}

} // namespace

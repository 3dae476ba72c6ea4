// The built-in prelude: the model proxy and tree values, hooks with callbacks, deferred calls,
// relation records and their spec text, one-time loading of script files and error texts.
#include "GlobalsTestTree.h"
#include "LuaTestSupport.h"
#include "MarzelGlobals.h"

using Diluculum::LuaValueList;
using MarzelTest::writeTextFile;

namespace {

// Runs Lua snippets against a model store and compares the returned value lists or raised texts
// with fixed expectations. The setup writes three script files and creates five float objects, and
// the tests then reach the prelude through the fixture's run and caught. Changed values arrive at
// hooks and relations only when a test calls sendNotifications, so a test sets a value, sends,
// then reads. Rows of the step tables share one Lua state and one store, so later rows build on
// what earlier ones left behind.
std::string thrown(const std::string& iText) { return "Error found when calling 'luaThrow': " + iText; }

class LuaPrelude : public LuaTest::cLuaFixture {
protected:
    // The files are written before the base setup so that they are already there when the
    // resources are first looked up. A file added later would need a rescan before its flat name
    // is found.
    void SetUp() override {
        flushMarzelGlobals();
        // Each of the three scripts counts its own runs in a global, which lets a test tell a
        // cached result from a second load. They differ in what they return: a string, nothing,
        // and a table.
        writeTextFile(fTree.app() / "Scripts/inc.lua", "includeRuns = (includeRuns or 0) + 1 return 'first'");
        writeTextFile(fTree.app() / "Scripts/Deep/quiet.lua", "quietRuns = (quietRuns or 0) + 1");
        writeTextFile(fTree.app() / "Modules/mod.lua", "modRuns = (modRuns or 0) + 1 return {name = 'mod'}");
        cLuaFixture::SetUp();
        for (const char* name : {"A", "B", "C", "D", "E"}) makeFloat(name, 0.0f);
    }
    // The test body of one tree must not leave its globals to the next test. This runs before
    // fTree is destroyed, as members go only after TearDown.
    void TearDown() override { flushMarzelGlobals(); }
    // Hooked object id of a listen id, or -1.
    int32_t hookedObject(int32_t iListenId) {
        // A lookup with find leaves the connection's map as it is, where operator[] would add an
        // entry for an id that is not hooked.
        const auto found = connection().fListenIdToObjectId.find(iListenId);
        return found == connection().fListenIdToObjectId.end() ? -1 : found->second;
    }

    MarzelTest::cGlobalsTree fTree;
};

TEST_F(LuaPrelude, ModelProxyAndTreeValues) {
    makeFloat("half", 0.5f);
    // The marker string makes L read as a table whose elements are the objects L_1, L_2 and so on.
    // L_2 carries the marker too and so nests. Reading stops at the first missing number: with no
    // L_3 the length is 2, although L_4 exists.
    makeString("L", "ModelTreeValueTableId");
    makeFloat("L_1", 1.0f);
    makeString("L_2", "ModelTreeValueTableId");
    makeString("L_2_1", "x");
    makeFloat("L_4", 4.0f);  // after the gap: not read
    // P has a child but holds a plain number instead of the marker, which the last check of this
    // test needs.
    makeFloat("P", 0.0f);
    makeFloat("P_1", 0.0f);
    // The order of the rows matters. Creating T from {3, 4} gives the elements lower ids than T
    // itself, so they are made first. Assigning {5} then rewrites T_1 alone and T_2 keeps its 4.
    // The rawget row shows that the proxy stores nothing in itself, so reads and writes go through
    // to the model. In the last row half goes from 0.25 to 1.25 by invalidate, and copy carries
    // that to A.
    const struct {
        const char* code;
        LuaValueList results;
    } kCases[] = {
        {"return m.half", {0.5}},
        {"local t = m.L return #t, t[1], #t[2], t[2][1]", {2, 1, 1, "x"}},
        {"create('T', {3, 4}) return m.T[1], m.T[2], nameToId('T_1') < nameToId('T'), nameToId('T_2') < nameToId('T')",
         {3, 4, true, true}},
        {"m.T = {5} return m.T[1], m.T[2], cpp:get('T')", {5, 4, "ModelTreeValueTableId"}},
        {"create('withMeta', 1, {Set_Test = true}) return objectExists('Set_Test'), setModelTreeValue('gone', 1)",
         {true}},
        {"m.half = 0.25 return cpp:get('half'), rawget(m, 'half')", {0.25, Diluculum::Nil}},
        {"return objectExists('half'), objectExists('gone')", {true, false}},
        {"invalidate('half') copy('half', 'A') return m.A", {1.25}},
    };
    for (const auto& c : kCases) EXPECT_EQ(run(c.code), c.results) << c.code;

    // These errors are raised by the prelude's own Lua code or passed on by it, so they carry the
    // luaThrow prefix. Texts are compared whole, including the argument shown at the end.
    const struct {
        const char* call;
        std::string error;
    } kErrors[] = {
        {"m.gone", thrown("get : Unknown model object! gone")},
        {"legacy_get(nil)", thrown("get : Unknown model object! (nil)")},
        {"legacy_set('gone', 1)", thrown("set : Unknown model object! gone")},
        {"create('M2', 1, 5)", thrown("setModelTreeValue() metaInfo not table!")},
        {"objectExists('')", thrown("objectExists() incorrect arg: nil or \"\"")},
        {"objectExists({})", thrown("objectExists() incorrect arg type table:")},
        {"allocateId({})", thrown("LuaWithModel: __maxCount Expected")},
    };
    for (const auto& e : kErrors) EXPECT_EQ(caught(e.call), e.error) << e.call;

    // A list written to an object without the marker: the elements first, then the assertion.
    EXPECT_NE(caught("setModelTreeValue('P', {7})").find("assertion failed!"), std::string::npos);
    // The raised error does not roll back the element that was already written.
    EXPECT_EQ(fStore->getFloat(fStore->nameToId("P_1")), 7.0f);
}

TEST_F(LuaPrelude, HooksShareListenIdsAndReuseThem) {
    // The recorder notes the argument count through select, which also counts a nil in the middle:
    // 'one', nil, 3 is logged as "3:one/nil/3", while a lone 'two' gives "1:two/nil/nil".
    run("calls = {} "
        "function note(...) local a, b, c = ... "
        "calls[#calls + 1] = select('#', ...) .. ':' .. tostring(a) .. '/' .. tostring(b) .. '/' .. tostring(c) end "
        "r1 = onChange('A', note, 'one', nil, 3) r2 = onChange('A', note, 'two') r3 = onChange('B', note, 'bee')");
    // A hook record holds the listen id first and the callback's position under that id second. A
    // takes id 1 for both of its callbacks, at positions 1 and 2, and B takes id 2.
    EXPECT_EQ(run("return r1[1], r1[2], r2[1], r2[2], r3[1], r3[2]"), (LuaValueList{1, 1, 1, 2, 2, 1}));
    EXPECT_EQ(connection().fObjectIdToListenIds.at(fStore->nameToId("A")).size(), 1u);  // hooked once

    // Setting the value calls nothing yet; sendNotifications runs the callbacks in the order they
    // were added. B did not change, so 'bee' is missing from the log.
    fStore->setFloat(fStore->nameToId("A"), 1.0f);
    fLua->sendNotifications(0.0f, false);
    EXPECT_EQ(run("return table.concat(calls, ',')"), (LuaValueList{"3:one/nil/3,1:two/nil/nil"}));

    // enableHook: false silences a callback without unhooking; true with runInitFuncs calls it.
    run("calls = {} enableHook(r1, false)");
    // Only the second callback logs this change. The entry of r1 in the expected text comes from
    // enableHook itself, which is why it stands last.
    fStore->setFloat(fStore->nameToId("A"), 2.0f);
    fLua->sendNotifications(0.0f, false);
    run("enableHook(r1, true, true)");
    EXPECT_EQ(run("return table.concat(calls, ',')"), (LuaValueList{"1:two/nil/nil,3:one/nil/3"}));

    // Unhooking both callbacks unhooks the object once; the next onChange takes its listen id.
    run("onChangeUnhook(r1)");
    // One callback of A is left, so listen id 1 must still point to it.
    EXPECT_EQ(hookedObject(1), fStore->nameToId("A"));
    // The repeated unhook must have no effect. If it released id 1 a second time, C and the next
    // new hook could both be given that id.
    run("onChangeUnhook(r2) onChangeUnhook(r2)");
    EXPECT_EQ(hookedObject(1), -1);
    EXPECT_EQ(run("local r = onChange('C', note) return r[1], r[2]"), (LuaValueList{1, 1}));
    EXPECT_EQ(hookedObject(1), fStore->nameToId("C"));
    // C now holds 1 and B still holds 2, so A, hooked anew, gets 3.
    EXPECT_EQ(run("return onChange('A', note)[1]"), (LuaValueList{3}));

    EXPECT_EQ(caught("onChange('A', 5)"), thrown("onChange func not a function: A: 5"));
    EXPECT_EQ(caught("onChange('gone', note)"), thrown("OnChange no such param"));
    EXPECT_EQ(run("return onChange('D', note)[1]"), (LuaValueList{5}));  // 4 stays reserved for 'gone'
}

// laterExecute returns how many calls it ran and takes only those queued when it starts. In the
// second row a and b are queued, and a queues c while running: the result is 2 and "ab". The next
// row runs c alone and gives 1 and "abc". Lua evaluates the return list from left to right, so the
// text is built after the calls ran.
TEST_F(LuaPrelude, DeferredCallsRunAtTheNextCall) {
    const struct {
        const char* code;
        LuaValueList results;
    } kSteps[] = {
        {"return laterExecute()", {0}},
        {"order = {} doLater(function() order[#order + 1] = 'a' doLater(function() order[#order + 1] = 'c' end) end) "
         "doLater(function() order[#order + 1] = 'b' end) return laterExecute(), table.concat(order)",
         {2, "ab"}},
        {"return laterExecute(), table.concat(order)", {1, "abc"}},
        {"return laterExecute()", {0}},
    };
    for (const auto& step : kSteps) EXPECT_EQ(run(step.code), step.results) << step.code;
}

TEST_F(LuaPrelude, RelationRecordsAndSpecTexts) {
    makeString("spec", "");
    // Spec texts name objects by id in upper-case hexadecimal. A 32-bit id needs at most eight
    // digits, so the buffer has room to spare.
    const auto hex = [&](const char* iName) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(fStore->nameToId(iName)));
        return std::string(text);
    };
    const std::string a = hex("A"), b = hex("B"), c = hex("C"), d = hex("D"), e = hex("E");
    // Numbers appear in the text multiplied by 65536 and in hexadecimal: 0.5 becomes 8000, 2
    // becomes 20000, and -1 becomes FFFFFFFFFFFF0000 as a 64-bit two's complement. A number given
    // as a string, such as '0.25', is converted the same way to 4000. Arguments left out are
    // filled in, for example 10000 for the factor of syncQuantized. Each record ends with a space,
    // and the init flag puts "I " in front.
    const struct {
        const char* records;
        bool withInit;
        std::string text;
    } kCases[] = {
        {"{syncToScaled('A', 'B', true)}", false, "DS " + a + " " + b + " "},
        {"{syncNoiseGen('A', 'B', 'C', 'D', 'E', false, -1)}", false,
         "N " + a + " " + b + " " + c + " " + d + " " + e + " FFFFFFFFFFFF0000 "},
        {"{syncNoiseGen('A', 'B', 'C', 'D', 'E', true, 'A')}", false,
         "O " + a + " " + b + " " + c + " " + d + " " + e + " " + a + " "},
        {"{syncCopy('A', 'B'), syncFromTo('A', 0, 1, 'C')}", true,
         "I c " + a + " " + b + " f " + a + " 0 10000 " + c + " 0 10000 8000 "},
        {"{syncQuantized('A', 'B'), syncQuantized('A', 'B', 0.5)}", false,
         "q " + a + " " + b + " 10000 q " + a + " " + b + " 8000 "},
        {"{syncKnob2AnyGain('A', 'B', 0, 2, '0.25'), syncFromScaled('A', 'B')}", false,
         "K " + a + " " + b + " 0 20000 4000 8000 U " + a + " " + b + " "},
    };
    for (const auto& k : kCases) {
        run(std::string("syncCommit('spec', ") + k.records + ", " + (k.withInit ? "true" : "false") + ")");
        EXPECT_EQ(run("return m.spec"), (LuaValueList{k.text})) << k.records;
    }

    // The whole text counts here, including the function name inside it, which is not always that
    // of the function called.
    const struct {
        const char* call;
        std::string error;
    } kErrors[] = {
        {"syncTriangleCrossFade('A', 'B', 'nope')", thrown("syncFromTo no such to param nope")},
        {"syncFromTo('nope', 0, 1, 'B')", thrown("syncFromTo no such from param nope")},
        {"syncMulTriple('A', 'B', 'C', 'nope')", thrown("syncMulTripe no such dst param nope")},
        {"syncNoiseGen('A', 'B', 'C', 'D', 'E', false)", thrown("syncNoiseGen no fxreset param")},
        {"syncCommit('nope', {})", thrown("set : Unknown model object! nope")},
    };
    for (const auto& k : kErrors) EXPECT_EQ(caught(k.call), k.error) << k.call;
}

TEST_F(LuaPrelude, CommittedRelationsDriveTheirTargets) {
    // The third argument of syncQuantized multiplies before rounding. With C at 2.4, D gets 2.4
    // rounded to 2, and E gets 2.4 * 4 = 9.6 rounded to 10. For B, A's range 0 to 1 is stretched
    // to 0 to 10.
    run("createSyncSpecParam('rel') "
        "syncCommit('rel', {syncFromTo('A', 0, 1, 'B', 0, 10), syncQuantized('C', 'D'), syncQuantized('C', 'E', 4)})");
    fLua->sendNotifications(0.0f, false);  // the engine reads the new text
    fStore->setFloat(fStore->nameToId("A"), 1.0f);
    fStore->setFloat(fStore->nameToId("C"), 2.4f);
    fLua->sendNotifications(0.0f, false);
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->nameToId("B")), 10.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->nameToId("D")), 2.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->nameToId("E")), 10.0f);
}

TEST_F(LuaPrelude, IncludeRequireEvalAndThrow) {
    // A file that returns nothing yields true, and a second INCLUDE hands back the first result
    // without running the file again. The dotted module name is looked up by its last part, while
    // package.loaded keeps the full name. eval passes on only the first value of its chunk.
    const struct {
        const char* code;
        LuaValueList results;
    } kSteps[] = {
        {"return INCLUDE('inc.lua'), INCLUDE('inc.lua'), includeRuns", {"first", "first", 1}},
        {"return INCLUDE('quiet.lua', true), INCLUDE('quiet.lua'), quietRuns", {true, true, 1}},
        {"return require('x.y.mod').name, require('x.y.mod').name, modRuns, package.loaded['x.y.mod'].name",
         {"mod", "mod", 1, "mod"}},
        {"return eval('return 1 + 1, 5')", {2}},
        {"return cppProc.anything('a', 2)", {"a", 2}},
        {"return proc('other', 3)", {3}},
    };
    for (const auto& step : kSteps) EXPECT_EQ(run(step.code), step.results) << step.code;
    EXPECT_EQ(fListener.fName, "other");

    // A missing file is reported by the C++ method, so its text has the prefix of getTextResource
    // and not that of luaThrow.
    const struct {
        const char* call;
        std::string error;
    } kErrors[] = {
        {"eval('return +', 'chunk')", thrown("\nchunk [string \"chunk\"]:1: unexpected symbol near '+'")},
        {"eval('error(\"boom\", 0)', 'chunk')", thrown("\nchunk boom")},
        {"eval({})", thrown("\neval str NOT A STRING buttable bad argument #1 to '?' (string expected, got table)")},
        {"throw('plain')", thrown("plain")},
        {"getResourceModifiedTime('', 'x', true)", thrown("getResourceModifiedTime() domain!")},
        {"getRawResource('', 'x', true)", thrown("getRawResource() no domain!")},
        {"INCLUDE('gone.lua')",
         "Error found when calling 'getTextResource': getTextResource() no such resource: app gone.lua"},
    };
    for (const auto& e : kErrors) EXPECT_EQ(caught(e.call), e.error) << e.call;
    EXPECT_NE(caught("throw()").find("attempt to concatenate"), std::string::npos);
    // A nil domain gets as far as the C++ parameter check, whereas the empty domain above is
    // stopped by the prelude with its own text.
    EXPECT_EQ(caught("getResourceModifiedTime(nil, 'x', true)"),
              "Error found when calling 'getResourceModifiedTime': getResourceModifiedTime() Bad parameters!");

    // A debug build (RELEASE_BUILD 0) appends the Lua traceback to the message.
    makeFloat("RELEASE_BUILD", 0.0f);
    // This comes last because the object made above changes the text of later errors, which the
    // whole-text comparisons before it would not match.
    EXPECT_NE(caught("throw('debug')").find("debug\n\nstack traceback:"), std::string::npos);
}

} // namespace

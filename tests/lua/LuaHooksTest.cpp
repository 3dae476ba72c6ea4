// Change hooks of scripts: listen-id bookkeeping, the store listener behind a hook, the handle
// that carries its notices, and the relation engine's spec objects.
#include "LuaTestSupport.h"

#include <cmath>

using Diluculum::LuaValueList;

namespace {

constexpr const char* kRecordingPrelude = R"(
calls = {}
function luaModelChange(listenId) calls[#calls + 1] = listenId end
)";

// Stands in for the creator (the editor window) that owns a queued handle of its own.
class cCreator final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override { ++fCalls; }
    int fCalls = 0;
};

class LuaHooks : public LuaTest::cLuaFixture {
protected:
    LuaHooks() : fRecording(kRecordingPrelude) {}
    void SetUp() override {
        cLuaFixture::SetUp();  // the fixture's state was made under the recording prelude
        fA = makeFloat("A", 0.0f);
        fB = makeFloat("B", 0.0f);
    }
    std::string calls() { return run("return table.concat(calls, ',')").at(0).asString(); }
    static std::string failure(const char* iMethod, const std::string& iText) {
        return std::string("Error found when calling '") + iMethod + "': " + iText;
    }

    LuaTest::cPreludeScope fRecording;
    int32_t fA = -1;
    int32_t fB = -1;
};

TEST_F(LuaHooks, ListenIdBookkeepingAndItsErrors) {
    makeFloat("missing.AudioToGui", 1.0f);
    const struct {
        const char* call;
        std::string result;
    } kSteps[] = {
        {"cpp:onChangeHook('A', 1)", "(no error)"},
        {"cpp:onChangeHook('B', 1)", failure("onChangeHook", "onChangeHook() luaListenId aldready hooked! B")},
        {"cpp:onChangeHook('A', 2)", failure("onChangeHook", "onChangeHook() tried to hook cpp twice! A")},
        {"cpp:onChangeUnhook(2)", failure("onChangeUnhook", "onChangeUnhook() no such luaListenId")},
        {"cpp:onChangeHook('B', 2)", "(no error)"},
        {"cpp:onChangeUnhook(1)", "(no error)"},
        {"cpp:onChangeUnhook(1)", failure("onChangeUnhook", "onChangeUnhook() no such luaListenId")},
        {"cpp:onChangeUnhook(77)", failure("onChangeUnhook", "onChangeUnhook() no such luaListenId")},
        {"cpp:onChangeHook('A', 3.9)", "(no error)"},  // listen id 3
        {"cpp:onChangeUnhook(3)", "(no error)"},
        {"cpp:onChangeHook('A', -1.5)", "(no error)"},  // listen id -1
        {"cpp:onChangeUnhook(-1)", "(no error)"},
        {"cpp:onChangeHook('missing', 5)", failure("onChangeHook", "onChangeHook() no such param missing")},
        {"cpp:onChangeHook('A')", failure("onChangeHook", "onChangeHook() Bad parameters!")},
        {"cpp:onChangeHook('A', '1')", failure("onChangeHook", "onChangeHook() Bad parameters!")},
        {"cpp:onChangeHook(1, 1)", failure("onChangeHook", "onChangeHook() Bad parameters!")},
        {"cpp:onChangeHook('A', 1, 2)", failure("onChangeHook", "onChangeHook() Bad parameters!")},
        {"cpp:onChangeHook('A', 0/0)", failure("onChangeHook", "onChangeHook() Bad parameters!")},
        {"cpp:onChangeUnhook()", failure("onChangeUnhook", "onChangeUnhook() Bad parameters!")},
        {"cpp:onChangeUnhook('2')", failure("onChangeUnhook", "onChangeUnhook() Bad parameters!")},
        {"cpp:createRelationSpecParam('1')",
         failure("createRelationSpecParam", "createRelationSpecParam() Bad parameters!")},
    };
    for (const auto& step : kSteps) EXPECT_EQ(caught(step.call), step.result) << step.call;

    // Refused calls left the maps as the successful ones made them: only B is hooked, with 2.
    auto& c = connection();
    EXPECT_EQ(c.fListenIdToObjectId, (std::map<int32_t, int32_t>{{2, fB}}));
    EXPECT_EQ(c.fObjectIdToListenIds,
              (std::map<int32_t, std::vector<int32_t>>{{fA, {}}, {fB, {2}}}));
}

TEST_F(LuaHooks, OneStoreListenerPerObjectAndOneCallPerFlush) {
    run("cpp:onChangeHook('A', 1) cpp:onChangeUnhook(1) cpp:onChangeHook('A', 2)");
    fStore->setFloat(fA, 1.0f);
    fStore->setFloat(fA, 2.0f);
    EXPECT_EQ(fLua->sendNotifications(0.0f, false), 1);  // one listener, one notice for two changes
    EXPECT_EQ(calls(), "2");
    fStore->setFloat(fA, 2.0f);  // the current value again: no change
    EXPECT_EQ(fLua->sendNotifications(0.0f, false), 0);

    // An unhooked object's notices still arrive and call nothing.
    run("cpp:onChangeUnhook(2)");
    fStore->setFloat(fA, 3.0f);
    EXPECT_EQ(fLua->sendNotifications(0.0f, false), 1);
    EXPECT_EQ(calls(), "2");

    // A hook that unhooks itself and hooks another object during its delivery.
    run("cpp:onChangeHook('A', 4) function luaModelChange(id) calls[#calls + 1] = id "
        "if id == 4 then cpp:onChangeUnhook(4) cpp:onChangeHook('B', 5) end end");
    fStore->setFloat(fA, 4.0f);
    fLua->sendNotifications(0.0f, false);
    fStore->setFloat(fA, 5.0f);
    fStore->setFloat(fB, 1.0f);
    fLua->sendNotifications(0.0f, false);
    EXPECT_EQ(calls(), "2,4,5");
}

TEST_F(LuaHooks, AudioToGuiRoutesToTheCreatorsHandleForGood) {
    cCreator creator;
    Model::ObserverHandle creatorHandle = fStore->connectObserver(creator, false);
    auto editor = LuaWithModel_createInstance(fStore, nullptr, nullptr, creatorHandle, true);
    const int32_t gui = makeFloat("G", 0.0f);
    const int32_t gate = makeFloat("G.AudioToGui", 1.0f);
    const int32_t nanGated = makeFloat("Q", 0.0f);
    makeFloat("Q.AudioToGui", std::nanf(""));
    makeFloat("A.AudioToGui", 0.0f);
    const auto editorCalls = [&] { return editor->doString("return table.concat(calls, ',')", "t").at(0).asString(); };

    editor->doString("cpp:onChangeHook('G', 1) cpp:onChangeHook('A', 2) cpp:onChangeHook('Q', 3)", "t");
    fStore->setFloat(gui, 1.0f);
    fStore->setFloat(fA, 1.0f);
    fStore->setFloat(nanGated, 1.0f);
    EXPECT_EQ(editor->sendNotifications(0.0f, false), 1);
    EXPECT_EQ(editorCalls(), "2");
    editor->doString("cpp:flushCustomObserver('ignored')", "t");
    EXPECT_EQ(editorCalls(), "2,1,3");

    // Neither clearing the gate nor unhooking and hooking again moves G to the own handle.
    fStore->setFloat(gate, 0.0f);
    editor->doString("cpp:onChangeUnhook(1) cpp:onChangeHook('G', 4)", "t");
    fStore->setFloat(gui, 2.0f);
    EXPECT_EQ(editor->sendNotifications(0.0f, false), 0);
    EXPECT_EQ(fStore->flushNotificationQueue(creatorHandle), 1);  // the creator's own flush
    EXPECT_EQ(editorCalls(), "2,1,3,4");
    EXPECT_EQ(creator.fCalls, 0);  // routed hooks are the connection's, not the creator's

    // Without a creator's handle the gate means nothing and flushCustomObserver does nothing.
    run("cpp:onChangeHook('G', 1) cpp:flushCustomObserver()");
    fStore->setFloat(gui, 3.0f);
    run("cpp:flushCustomObserver()");
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(fLua->sendNotifications(0.0f, false), 1);
    EXPECT_EQ(calls(), "1");
}

TEST_F(LuaHooks, RelationSpecObjectsAndFlushModelSync) {
    const int32_t spec = makeString("spec", "");
    char text[64];
    std::snprintf(text, sizeof text, "c %X %X ", fA, fB);
    run("cpp:onChangeHook('B', 1) cpp:createRelationSpecParam(" + std::to_string(spec) +
        ") cpp:createRelationSpecParam(" + std::to_string(spec) + ".7)");
    fStore->setString(spec, text, -1);
    run("cpp:flushModelSync()");  // reads the new text

    fStore->setFloat(fA, 0.25f);
    run("cpp:flushModelSync() seenInside = #calls");
    EXPECT_EQ(fStore->getFloat(fB), 0.25f);
    EXPECT_EQ(run("return seenInside"), (LuaValueList{0}));  // no hook called by flushModelSync
    fLua->sendNotifications(0.0f, false);
    EXPECT_EQ(calls(), "1");

    // Fifteen more distinct ids fill the slots (the same id twice took one); the seventeenth
    // returns without error and without effect.
    std::string code;
    int32_t ids[16];
    for (int i = 0; i < 16; ++i) {
        ids[i] = makeString(("spec" + std::to_string(i)).c_str(), "");
        code += "cpp:createRelationSpecParam(" + std::to_string(ids[i]) + ") ";
    }
    EXPECT_EQ(caught("(function() " + code + " end)()"), "(no error)");
    std::snprintf(text, sizeof text, "c %X %X ", fB, fA);
    fStore->setString(ids[15], text, -1);
    fStore->setFloat(fB, 0.5f);
    run("cpp:flushModelSync()");
    EXPECT_EQ(fStore->getFloat(fA), 0.25f);

    // The engine's errors reach the script with their texts.
    EXPECT_EQ(caught("cpp:createRelationSpecParam(100000)"),
              failure("createRelationSpecParam", "hookRelationSpecParam() invalid object id 186A0"));
}

} // namespace

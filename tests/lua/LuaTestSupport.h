// Shared set-up of the Lua tests: a store, a state with the built-in prelude (or a stand-in
// given by the test) and helpers to run code and read errors.
#pragma once

#include "LuaPrelude.h"
#include "LuaValuePrinter.h"
#include "LuaWithModel.h"
#include "Model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>


namespace LuaTest {

// Installs a prelude (the built-in one unless given) and restores the previous one.
class cPreludeScope {
public:
    explicit cPreludeScope(const std::string& iText = LuaPrelude_getBuiltInText()) : fOld(LuaPrelude_getText()) {
        LuaPrelude_setText(iText);
    }
    ~cPreludeScope() { LuaPrelude_setText(fOld); }

private:
    std::string fOld;
};

// A listener that records the last call and answers with the arguments after the name.
class cEchoListener final : public iHardCodedLuaListener {
public:
    void proc(const std::string& iName, const Diluculum::LuaValueList& iArguments,
              Diluculum::LuaValueList& oResults) override {
        fName = iName;
        fArguments = iArguments;
        if (iName == "throwInt") throw 42;
        if (iName == "throwText") throw std::runtime_error("no such procedure");
        oResults.assign(iArguments.begin() + 1, iArguments.end());
    }
    std::string fName;
    Diluculum::LuaValueList fArguments;
};

class cLuaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fStore = ModelStore_createInstance(256);
        fLua = LuaWithModel_createInstance(fStore, nullptr, &fListener, nullptr, true);
    }
    lua_State* L() { return fLua->getLua()->getState(); }
    cLuaWithModelConnection& connection() { return static_cast<cLuaWithModelConnection&>(*fLua); }
    Diluculum::LuaValueList run(const std::string& iCode) { return fLua->doString(iCode, "test"); }
    // The text a chunk fails with (after "Lua doString exception: "), or "(no error)".
    std::string errorOf(const std::string& iCode) {
        try {
            fLua->doString(iCode, "test");
        } catch (const std::exception& e) {
            const std::string text = e.what();
            const std::string prefix = "Lua doString exception: ";
            return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : "unexpected: " + text;
        }
        return "(no error)";
    }
    // What pcall of iCall (an expression) caught, as the script sees it.
    std::string caught(const std::string& iCall) {
        const auto results = run("local ok, e = pcall(function() return " + iCall + " end) "
                                 "if ok then return '(no error)' end return tostring(e)");
        return results.at(0).asString();
    }
    int32_t makeFloat(const char* iName, float iValue) {
        const int32_t id = fStore->createObject(iName, Model::kTypeFloat);
        fStore->setFloat(id, iValue);
        return id;
    }
    int32_t makeString(const char* iName, const std::string& iBytes) {
        const int32_t id = fStore->createObject(iName, Model::kTypeString);
        fStore->setString(id, iBytes.data(), static_cast<int32_t>(iBytes.size()));
        return id;
    }

    cPreludeScope fPrelude;
    cEchoListener fListener;
    Model::pStore fStore;
    pLuaWithModel fLua;
};

} // namespace LuaTest

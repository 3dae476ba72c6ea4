// The model-access methods of cpp: get/set/create, names and ids, raw-data hex, meta values,
// sets and float truncation, with every bad name or id refused.
#include "LuaTestSupport.h"
#include "TraceCapture.h"

#include <cmath>
#include <cstring>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;
using LuaTest::cLuaFixture;

namespace {

using LuaModelAccess = cLuaFixture;

TEST_F(LuaModelAccess, GetSetAndCreateFollowTheValueKind) {
    makeString("one", "1");
    makeFloat("f", 0.5f);
    // The rows run in order on one store, so each sees what the earlier ones left. The kind
    // follows the last value set: 'one' starts as a string, reads back as the number 2 and then as
    // a string again, cut at its zero byte. Creating 'f' a second time leaves its 0.1 alone, and
    // creating from nil or a table gives 0.
    const struct {
        const char* code;
        LuaValueList expected;
    } kCases[] = {
        {"return cpp:get('one')", {"1"}},
        {"return cpp:get('f'), cpp:get('f', false), cpp:get('f', true)", {0.5, 0.5, 0.5}},
        {"cpp:set('one', 2) return cpp:get('one')", {2}},
        {"cpp:set('one', 'a\\0b') return cpp:get('one')", {"a"}},
        {"cpp:set('f', true) return cpp:get('f')", {1}},
        {"cpp:set('f', false) return cpp:get('f')", {0}},
        {"cpp:set('f', 0.1) return cpp:get('f')", {static_cast<double>(0.1f)}},
        {"cpp:create('f', 'other') return cpp:get('f')", {static_cast<double>(0.1f)}},
        {"cpp:create('s', 'text') return cpp:get('s')", {"text"}},
        {"cpp:create('n', nil) cpp:create('t', {}) return cpp:get('n'), cpp:get('t')", {0, 0}},
        {"cpp:create('b', true) return cpp:get('b')", {1}},
        {"return cpp:objectExists('f'), cpp:objectExists('nope'), cpp:nameToId('nope')", {true, false, -1}},
        {"return cpp:getName(cpp:nameToId('f'))", {"f"}},
        {"return cpp:truncToFloat(0.1)", {static_cast<double>(0.1f)}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.expected);
    }
    // The long decimal is the exact value of the float nearest to 0.1. The double 0.1 differs from
    // it, so a truncation that did nothing would fail here.
    EXPECT_EQ(run("return cpp:truncToFloat(0.1) == 0.100000001490116119384765625"), (LuaValueList{true}));
}

TEST_F(LuaModelAccess, BadNamesAndIdsAreErrors) {
    makeFloat("f", 7.0f);
    // The low 32 bits of 2^40 are all zero, so simply cutting it to an int32_t would turn it into
    // id 0 instead of an error. Several methods report an unknown name with the ModelGet text, so
    // the text does not tell which method was called.
    const struct {
        const char* call;
        const char* text;
    } kCases[] = {
        {"cpp:get('nope')", "ModelGet : Unknown model object! nope"},
        {"cpp:set('nope', 1)", "setOrCreate() : Unknown model object! : nope"},
        {"cpp:set('f', nil)", "ModelSet : Unknown type! f"},
        {"cpp:set('f', {})", "ModelSet : Unknown type! f"},
        {"cpp:getName(9999)", "getName() Bad parameters!"},
        {"cpp:getName(-1)", "getName() Bad parameters!"},
        {"cpp:getName(2^40)", "getName() Bad parameters!"},
        {"cpp:getRawDataState('nope')", "ModelGet : Unknown model object! nope"},
        {"cpp:setRawDataState('nope', 'x')", "ModelGet : Unknown model object! nope"},
        {"cpp:getParamSet('Set_nope')", "ModelGet : Unknown model object! Set_nope"},
        {"cpp:createMeta('nope', 'Set_S', true)", "No such model param: nope"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.call);
        std::string name = c.call;
        // Skips the four characters of "cpp:" and stops at the bracket, so "cpp:get('nope')" gives
        // "get".
        name = name.substr(4, name.find('(') - 4);
        EXPECT_EQ(caught(c.call), "Error found when calling '" + name + "': " + c.text);
    }
    // The two refused calls on f pass nil and a table. The value 7 shows that the type is checked
    // before anything is written.
    EXPECT_EQ(fStore->getFloat(fStore->nameToId("f")), 7.0f) << "a refused set keeps the value";
    EXPECT_GE(fStore->nameToId("Set_S"), 0) << "the set made before the failing lookup stays";
}

TEST_F(LuaModelAccess, RawDataHexText) {
    const int32_t raw = makeString("raw", "");
    // Upper and lower case digits decode alike. A character that is no hex digit counts as F, so
    // "g1" gives F1, and a single digit left at the end gives the byte FF whatever it was, as in
    // "ABC". The last row passes a length because its first byte is zero.
    const struct {
        const char* text;
        std::string bytes;
    } kDecode[] = {{"ABC", "\xAB\xFF"}, {"g1", "\xF1"}, {"a0", "\xA0"}, {"A0", "\xA0"}, {"", ""}, {"00ff", std::string("\0\xFF", 2)}};
    for (const auto& c : kDecode) {
        SCOPED_TRACE(c.text);
        fStore->setString(raw, c.text, -1);
        EXPECT_EQ(run("return cpp:getRawDataState('raw')"), (LuaValueList{c.bytes}));
    }
    // Raw data is stored as hex text, so a zero byte survives here, whereas a plain set cuts the
    // string at it.
    run("cpp:setRawDataState('raw', '\\0\\255')");
    std::string text;
    EXPECT_EQ(fStore->getString(raw, text), "00FF");
    // Covers all 256 byte values at once; two digits for each make 512 characters.
    EXPECT_EQ(run("local all = {} for i = 0, 255 do all[#all + 1] = string.char(i) end all = table.concat(all) "
                  "cpp:setRawDataState('raw', all) return cpp:getRawDataState('raw') == all, #cpp:get('raw')"),
              (LuaValueList{true, 512}));
}

TEST_F(LuaModelAccess, MetaValuesAndSetMembership) {
    const int32_t p = makeFloat("p", 0.0f);
    // The rows build on each other. False and 0.5 add nothing, 1 adds p, true does not add it a
    // second time, and 0 does not take it out again.
    const struct {
        const char* code;
        std::vector<int32_t> members;  // of Set_S afterwards
    } kSetCases[] = {
        {"cpp:createMeta('p', 'Set_S', false)", {}},
        {"cpp:createMeta('p', 'Set_S', 0.5)", {}},
        {"cpp:createMeta('p', 'Set_S', 1)", {p}},
        {"cpp:createMeta('p', 'Set_S', true)", {p}},
        {"cpp:createMeta('p', 'Set_S', 0)", {p}},
    };
    for (const auto& c : kSetCases) {
        SCOPED_TRACE(c.code);
        run(c.code);
        const int32_t set = fStore->nameToId("Set_S");
        std::vector<int32_t> members;
        // The set may not exist yet after a row that adds nothing; that counts as having no
        // members.
        if (set >= 0) members = Model::readIntArray(fStore, set);
        EXPECT_EQ(members, c.members);
    }
    // getParamSet hands over its result in the global _getParamSetReturn, as a list of names
    // counted from 1.
    EXPECT_EQ(run("cpp:getParamSet('Set_S') return _getParamSetReturn"),
              (LuaValueList{LuaValue(Diluculum::LuaValueMap{{1, "p"}})}));

    // A meta name without the Set_ prefix becomes an object of its own, such as p.Default. The
    // second call keeps the first value, 0.5. No object q is needed for q.unit, whereas a set
    // refuses an unknown param.
    run("cpp:createMeta('p', 'Default', 0.5) cpp:createMeta('p', 'Default', 0.7) cpp:createMeta('q', 'unit', 'dB')");
    EXPECT_EQ(run("return cpp:get('p.Default'), cpp:get('q.unit')"), (LuaValueList{0.5, "dB"}));

    makeString("Set_Empty", "");
    // The global is set to 1 first, so that the empty table can only come from this call and not
    // from the one before.
    EXPECT_EQ(run("_getParamSetReturn = 1 cpp:getParamSet('Set_Empty') return _getParamSetReturn"),
              (LuaValueList{LuaValue(Diluculum::LuaValueMap{})}));
    // Members outside the store are skipped; a trailing partial id is ignored.
    const int32_t ids[] = {p, 4000, -3, p};
    // The set's value is the ids as raw bytes. The explicit size keeps the zero bytes in them, and
    // the two bytes added next make 18, which is four whole ids and a remainder.
    std::string bytes(reinterpret_cast<const char*>(ids), sizeof ids);
    bytes += "\x01\x02";
    makeString("Set_Odd", bytes);
    EXPECT_EQ(run("cpp:getParamSet('Set_Odd') return _getParamSetReturn"),
              (LuaValueList{LuaValue(Diluculum::LuaValueMap{{1, "p"}, {2, "p"}})}));
}

TEST_F(LuaModelAccess, VerboseLinesOnlyWhileVerbose) {
    makeFloat("f", 2.0f);
    {
        MarzelTest::cTraceCapture trace(false);
        run("cpp:get('f') cpp:set('f', 1) cpp:create('g', 'x')");
        EXPECT_EQ(trace.count("lua model->"), 0);
    }
    MarzelTest::cTraceCapture trace;
    // The 1 that get reports was set in the quiet block above. Passing false as the second
    // argument suppresses the line, hence a count of one for two reads. g2 is a fresh name because
    // g already exists, and pcall lets the chunk survive the unknown name.
    run("cpp:get('f') cpp:get('f', false) cpp:set('f', true) cpp:create('g2', 'x') pcall(cpp.get, cpp, 'zz')");
    EXPECT_EQ(trace.count("lua model->get(f) : 1.000000"), 1);
    EXPECT_TRUE(trace.saw("lua model->set(f) : true (1)"));
    EXPECT_TRUE(trace.saw("lua model->create(g2)"));
    // create also writes a set line for the initial value.
    EXPECT_TRUE(trace.saw("lua model->set(g2) : x"));
    EXPECT_TRUE(trace.saw("lua model->get(zz) -DOES NOT EXIST"));
}

} // namespace

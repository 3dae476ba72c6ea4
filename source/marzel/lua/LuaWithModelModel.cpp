// The model-access methods of `cpp`: get, set and create by name, names and ids, raw-data hex
// text, meta values and set membership, set reading and float truncation. Every id and name
// is checked against the store before use.
#include "LuaWithModel.h"

#include "LogUtils.h"

#include <lua5.1/lua.hpp>

#include <cmath>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

constexpr const char* kBadGet = "get() Bad parameters!";
constexpr const char* kBadSetOrCreate = "setOrCreate Bad parameters!";
constexpr const char* kUnknownGet = "ModelGet : Unknown model object! ";
constexpr const char* kUnknownSet = "setOrCreate() : Unknown model object! : ";
constexpr const char* kUnknownType = "ModelSet : Unknown type! ";
constexpr const char* kBadObjectExists = "objectExists() Bad parameters!";
constexpr const char* kBadNameToId = "nameToId() Bad parameters!";
constexpr const char* kBadGetName = "getName() Bad parameters!";
constexpr const char* kBadGetRaw = "getRawDataState Bad parameters!";
constexpr const char* kBadSetRaw = "setRawDataState Bad parameters!";
constexpr const char* kBadCreateMeta1 = "createMeta Bad parameters 1!";
constexpr const char* kBadCreateMeta2 = "createMeta Bad parameters 2!";
constexpr const char* kBadCreateMeta3 = "createMeta Bad parameters 3!";
constexpr const char* kBadGetParamSet = "getParamSet() Bad parameters!";
constexpr const char* kBadTruncToFloat = "truncToFloat() Bad parameters!";
// setRawDataState writes upper-case digits from this table, while hexValue also reads lower-case
// ones.
constexpr const char* kHexDigits = "0123456789ABCDEF";

// The size test comes first, so a missing argument gives false instead of an index past the end of
// the list.
bool isString(const LuaValueList& iArgs, size_t iIndex) {
    return iArgs.size() > iIndex && iArgs[iIndex].type() == LuaValue::kString;
}

// A script's number as an id: truncated toward zero; outside the 32-bit range it names nothing.
int32_t idOf(double iNumber) {
    const double value = std::trunc(iNumber);
    // The test is negated so that NaN, for which both comparisons are false, also ends as -1. For
    // example 3.9 becomes 3, -0.5 becomes 0, and 2147483648.0 is one past the range and becomes
    // -1, which callers treat as no object.
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) return -1;
    return static_cast<int32_t>(value);
}

// A character that is no hex digit gives 255, not an error. In getRawDataState, its only caller,
// such a value spreads over the bits it is combined with instead of stopping the read.
int hexValue(int iCharacter) {
    if (iCharacter >= '0' && iCharacter <= '9') return iCharacter - '0';
    if (iCharacter >= 'A' && iCharacter <= 'F') return iCharacter - 'A' + 10;
    if (iCharacter >= 'a' && iCharacter <= 'f') return iCharacter - 'a' + 10;
    return 255;
}

// Carries the names through the void pointer of callProtected. It does not own the vector, which
// must outlive the call.
struct cNameList {
    const std::vector<std::string>* fNames;
};

// Builds the script's result table from the cNameList behind iData. It keeps only a reference and
// an index of its own, nothing with a destructor, so a Lua error raised halfway, for instance on
// lack of memory, skips no cleanup here.
void setParamSetReturn(lua_State* iL, void* iData) {
    const auto& names = *static_cast<cNameList*>(iData)->fNames;
    lua_createtable(iL, static_cast<int>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        lua_pushlstring(iL, names[i].data(), names[i].size());
        // The pushed name is on top and the table just below it at -2. The call pops the name, so
        // the table is on top again for the next turn. Lua arrays count from 1, hence i + 1.
        lua_rawseti(iL, -2, static_cast<int>(i + 1));
    }
    // Pops the table, leaving the stack as it was on entry. An empty set still stores an empty
    // table, so the global never keeps the names of an earlier call.
    lua_setglobal(iL, "_getParamSetReturn");
}

} // namespace

void cLuaWithModelConnection::get(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    // The optional second argument must be a boolean. It only decides whether a successful read is
    // traced and has no effect on the value returned.
    if (iArgs.empty() || iArgs.size() > 2 || !isString(iArgs, 0) ||
        (iArgs.size() == 2 && iArgs[1].type() != LuaValue::kBoolean))
        raise(iL, kBadGet);
    const std::string& name = iArgs[0].asString();
    const int32_t id = fStore->nameToId(name.c_str());
    if (id < 0) {
        if (gLogUtilsTraceVerbose) Tavik::trace("lua model->get(%s) -DOES NOT EXIST", name.c_str());
        raise(iL, kUnknownGet + name);
    }
    // With verbose tracing on, leaving the flag out counts as true; a script passes false to keep
    // a frequent read out of the log.
    const bool traced = gLogUtilsTraceVerbose && (iArgs.size() < 2 || iArgs[1].asBoolean());
    // The object's own type decides what the script receives: text for a string object, a number
    // for every other type.
    if (fStore->getType(id) == Model::kTypeString) {
        std::string text;
        fStore->getString(id, text);
        if (traced) Tavik::trace("lua model->get(%s) : %s", name.c_str(), text.c_str());
        oResults.emplace_back(std::move(text));
        return;
    }
    const float value = fStore->getFloat(id);
    if (traced) Tavik::trace("lua model->get(%s) : %f", name.c_str(), static_cast<double>(value));
    oResults.emplace_back(value);
}

void cLuaWithModelConnection::set(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    setOrCreate(iL, iArgs, false);
}

void cLuaWithModelConnection::create(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    setOrCreate(iL, iArgs, true);
}

// Shared body of set and create, which differ on whether the object exists. With iCreate false the
// object must already be there, and an unknown name raises. With iCreate true an existing object
// is left as it is, so a script can call create repeatedly without resetting a value.
void cLuaWithModelConnection::setOrCreate(lua_State* iL, const LuaValueList& iArgs, bool iCreate) {
    if (iArgs.size() != 2 || !isString(iArgs, 0)) raise(iL, kBadSetOrCreate);
    const std::string& name = iArgs[0].asString();
    const LuaValue& value = iArgs[1];
    int32_t id = fStore->nameToId(name.c_str());
    if (id < 0) {
        if (!iCreate) raise(iL, kUnknownSet + name);
        if (gLogUtilsTraceVerbose) Tavik::trace("lua model->create(%s)", name.c_str());
        // The first value fixes the type: a string makes a string object, anything else a float
        // object. A boolean therefore lives in the store as 1.0 or 0.0.
        id = fStore->createObject(name.c_str(),
                                  value.type() == LuaValue::kString ? Model::kTypeString : Model::kTypeFloat);
    } else if (iCreate) {
        // Returns before the value is looked at, so neither its type nor its content matters for
        // an object that exists.
        return;
    }
    switch (value.type()) {
    case LuaValue::kBoolean:
        if (gLogUtilsTraceVerbose)
            Tavik::trace("lua model->set(%s) : %s", name.c_str(), value.asBoolean() ? "true (1)" : "false (0)");
        fStore->setFloat(id, value.asBoolean() ? 1.0f : 0.0f);
        break;
    case LuaValue::kNumber:
        if (gLogUtilsTraceVerbose) Tavik::trace("lua model->set(%s) : %f", name.c_str(), value.asNumber());
        // The script's double is narrowed to float, so 0.1 is handed on as about 0.10000000149. A
        // script that compares against the stored value can put its own number through
        // truncToFloat first.
        fStore->setFloat(id, static_cast<float>(value.asNumber()));
        break;
    case LuaValue::kString:
        if (gLogUtilsTraceVerbose) Tavik::trace("lua model->set(%s) : %s", name.c_str(), value.asString().c_str());
        fStore->setString(id, value.asString().c_str(), -1);
        break;
    default:
        // For a value such as nil or a table, set raises, but create has already made a float
        // object and returns normally without writing a value to it.
        if (!iCreate) raise(iL, kUnknownType + name);
        break;
    }
}

void cLuaWithModelConnection::objectExists(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (iArgs.size() != 1 || !isString(iArgs, 0)) raise(iL, kBadObjectExists);
    if (gLogUtilsTraceVerbose) Tavik::trace("lua objectExists(%s)", iArgs[0].asString().c_str());
    oResults.emplace_back(fStore->nameToId(iArgs[0].asString().c_str()) >= 0);
}

// An unknown name is not an error here, unlike in get or set: the script receives the negative id
// and has to test for it.
void cLuaWithModelConnection::nameToId(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (iArgs.size() != 1 || !isString(iArgs, 0)) raise(iL, kBadNameToId);
    if (gLogUtilsTraceVerbose) Tavik::trace("lua nameToId(%s)", iArgs[0].asString().c_str());
    oResults.emplace_back(static_cast<int>(fStore->nameToId(iArgs[0].asString().c_str())));
}

void cLuaWithModelConnection::getName(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (iArgs.size() != 1 || iArgs[0].type() != LuaValue::kNumber) raise(iL, kBadGetName);
    if (gLogUtilsTraceVerbose) Tavik::trace("lua getName(%f)", iArgs[0].asNumber());
    const int32_t id = idOf(iArgs[0].asNumber());
    // Valid ids run from 0 to the object count less one. With 10 objects, 9 passes and 10 raises,
    // as does the -1 that idOf gives for a number out of range.
    if (id < 0 || id >= fStore->getObjectCount()) raise(iL, kBadGetName);
    oResults.emplace_back(fStore->getName(id));
}

// Inverse of setRawDataState: reads the object's text as pairs of hex digits and returns the
// bytes, so "4A6B" comes back as the two bytes 0x4A and 0x6B.
void cLuaWithModelConnection::getRawDataState(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (iArgs.size() != 1 || !isString(iArgs, 0)) raise(iL, kBadGetRaw);
    const std::string& name = iArgs[0].asString();
    const int32_t id = fStore->nameToId(name.c_str());
    if (id < 0) raise(iL, kUnknownGet + name);
    std::string text;
    fStore->getString(id, text);
    std::string bytes;
    // The extra one leaves room for the byte made from a lone last digit when the text has odd
    // length.
    bytes.reserve(text.size() / 2 + 1);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(static_cast<unsigned char>(text[i]));
        const int low = i + 1 < text.size() ? hexValue(static_cast<unsigned char>(text[i + 1])) : 255;
        // The mask keeps the low eight bits. For "4A" this is 0x40 | 0x0A = 0x4A. A lone last
        // digit has 255 as its low part and gives 0xFF, and "G1" gives (0xFF0 | 1) & 0xFF = 0xF1.
        bytes.push_back(static_cast<char>(((high << 4) | low) & 0xFF));
    }
    oResults.emplace_back(std::move(bytes));
}

void cLuaWithModelConnection::setRawDataState(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 2 || !isString(iArgs, 0) || !isString(iArgs, 1)) raise(iL, kBadSetRaw);
    const std::string& name = iArgs[0].asString();
    const int32_t id = fStore->nameToId(name.c_str());
    if (id < 0) raise(iL, kUnknownGet + name);
    const std::string& bytes = iArgs[1].asString();
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // Plain char may be signed, and a byte of 0x80 or more would then shift to a negative
        // index into kHexDigits. Through unsigned char, 0xE9 gives indexes 14 and 9, the digits
        // "E9".
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(kHexDigits[value >> 4]);
        text.push_back(kHexDigits[value & 0x0F]);
    }
    fStore->setString(id, text.c_str(), -1);
}

void cLuaWithModelConnection::createMeta(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 3 || !isString(iArgs, 0) || !isString(iArgs, 1)) raise(iL, kBadCreateMeta1);
    const std::string& name = iArgs[0].asString();
    const std::string& key = iArgs[1].asString();
    const LuaValue& value = iArgs[2];
    // Keys starting with "Set_" mean membership: the key itself names a string object holding the
    // ids of its members, the form getParamSet reads back. Any other key goes to the meta helpers
    // below. A key shorter than four characters is compared as far as it goes and does not match.
    if (key.compare(0, 4, "Set_") == 0) {
        if (value.type() != LuaValue::kBoolean && value.type() != LuaValue::kNumber) raise(iL, kBadCreateMeta3);
        // Only true or exactly 1 adds the object. False, 0 or 2 return without touching the store,
        // so this method never takes a member out of a set.
        const bool add = value.type() == LuaValue::kBoolean ? value.asBoolean() : value.asNumber() == 1.0;
        if (!add) return;
        int32_t setId = fStore->nameToId(key.c_str());
        if (setId < 0) {
            setId = fStore->createObject(key.c_str(), Model::kTypeString);
            fStore->setString(setId, "", -1);
        }
        const int32_t id = Model::nameToIdThrowOnFail(fStore, name.c_str());
        Model::AppendArray<int32_t>(fStore, setId, {id}, true);
        return;
    }
    // Outside sets only text and numbers are accepted; a boolean, valid for a "Set_" key, raises
    // here.
    if (value.type() == LuaValue::kString) {
        Model::createMetaString(fStore, name.c_str(), key.c_str(), value.asString().c_str());
    } else if (value.type() == LuaValue::kNumber) {
        Model::createMeta(fStore, name.c_str(), key.c_str(), static_cast<float>(value.asNumber()));
    } else {
        raise(iL, kBadCreateMeta2);
    }
}

// The names are handed over in the global _getParamSetReturn, not as a return value, so a script
// has to read that global before its next call replaces it.
void cLuaWithModelConnection::getParamSet(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 1 || !isString(iArgs, 0)) raise(iL, kBadGetParamSet);
    const std::string& name = iArgs[0].asString();
    const int32_t setId = fStore->nameToId(name.c_str());
    if (setId < 0) raise(iL, kUnknownGet + name);
    const int32_t count = fStore->getObjectCount();
    std::vector<std::string> names;
    for (const int32_t id : Model::readIntArray(fStore, setId))
        if (id >= 0 && id < count) names.emplace_back(fStore->getName(id));  // others are skipped
    // Only a pointer to names is stored. The vector stays in scope until callProtected returns,
    // which setParamSetReturn relies on.
    cNameList list{&names};
    Diluculum::callProtected(iL, setParamSetReturn, &list);
}

void cLuaWithModelConnection::truncToFloat(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (iArgs.size() != 1 || iArgs[0].type() != LuaValue::kNumber) raise(iL, kBadTruncToFloat);
    // The round trip through float drops the digits a float cannot hold: 16777217 becomes
    // 16777216, while 0.5 is unchanged. This is the same narrowing that setOrCreate applies to
    // numbers.
    oResults.emplace_back(static_cast<double>(static_cast<float>(iArgs[0].asNumber())));
}

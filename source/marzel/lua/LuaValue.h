// Lua values on the C++ side of our binding: nil, boolean, number, string (bytes with a
// length), table (an ordered map from value to value), function and user data. Functions and
// user data are references into the registry of the state they came from; they can be pushed
// back only into that state and are released when the last copy goes. Values order by Lua type
// code first, then by value (functions and user data by identity; NaN after every number).
// Threads: plain values; a value holding a function or user data is used and destroyed on the
// thread of its state.
#pragma once

#include "LuaExceptions.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace Diluculum {

class LuaValue;
using LuaValueMap = std::map<LuaValue, LuaValue>;
using LuaValueList = std::vector<LuaValue>;

// One registry reference; unreferenced when the last holder goes while its state lives.
class cLuaReference {
public:
    cLuaReference(lua_State* iMain, std::weak_ptr<void> iAlive, int iRef, const void* iIdentity);
    ~cLuaReference();
    cLuaReference(const cLuaReference&) = delete;
    cLuaReference& operator=(const cLuaReference&) = delete;

    // The state's registry identity (the same for all of its threads) and the value's.
    const void* stateIdentity() const { return fStateIdentity; }
    const void* identity() const { return fIdentity; }
    int ref() const { return fRef; }
    bool alive() const { return !fAlive.expired(); }

private:
    lua_State* fMain;
    std::weak_ptr<void> fAlive;
    int fRef;
    const void* fIdentity;
    const void* fStateIdentity;
};

class LuaValue {
public:
    // Lua's own type codes (lua.h); light user data counts as user data.
    enum eType { kNil = 0, kBoolean = 1, kNumber = 3, kString = 4, kTable = 5, kFunction = 6, kUserData = 7 };

    LuaValue() = default;
    LuaValue(bool iValue) : fType(kBoolean), fBoolean(iValue) {}
    LuaValue(int iValue) : fType(kNumber), fNumber(iValue) {}
    LuaValue(unsigned int iValue) : fType(kNumber), fNumber(iValue) {}
    LuaValue(unsigned short iValue) : fType(kNumber), fNumber(iValue) {}
    LuaValue(long iValue) : fType(kNumber), fNumber(static_cast<double>(iValue)) {}
    LuaValue(float iValue) : fType(kNumber), fNumber(iValue) {}
    LuaValue(double iValue) : fType(kNumber), fNumber(iValue) {}
    LuaValue(const char* iText) : fType(kString), fString(iText) {}
    LuaValue(const char* iBytes, size_t iLength) : fType(kString), fString(iBytes, iLength) {}
    LuaValue(const std::string& iBytes) : fType(kString), fString(iBytes) {}
    LuaValue(std::string&& iBytes) : fType(kString), fString(std::move(iBytes)) {}
    LuaValue(const LuaValueMap& iTable);
    // A function or user data reference (iType kFunction or kUserData).
    LuaValue(eType iType, std::shared_ptr<cLuaReference> iReference);

    LuaValue(const LuaValue& iOther);
    LuaValue(LuaValue&& iOther) noexcept = default;
    LuaValue& operator=(const LuaValue& iOther);
    LuaValue& operator=(LuaValue&& iOther) noexcept = default;
    ~LuaValue();

    eType type() const { return fType; }
    // Lua's name of the type: "nil", "boolean", "number", "string", "table", "function", "userdata".
    const char* typeName() const;
    static const char* typeName(eType iType);

    // Accessors raise TypeMismatchError for a value of another type.
    const std::string& asString() const;
    double asNumber() const;
    int64_t asInteger() const;  // the number truncated toward zero (saturated at the 64-bit range)
    bool asBoolean() const;
    LuaValueMap asTable() const;  // a copy
    const LuaValueMap& tableRef() const;
    LuaValueMap& tableRef();
    const std::shared_ptr<cLuaReference>& reference() const;

    // Table element (inserts nil for a missing key); raises for a value that is no table.
    LuaValue& operator[](const LuaValue& iKey);

    bool operator<(const LuaValue& iOther) const { return compare(iOther) < 0; }
    bool operator==(const LuaValue& iOther) const { return compare(iOther) == 0; }
    bool operator!=(const LuaValue& iOther) const { return compare(iOther) != 0; }
    int compare(const LuaValue& iOther) const;

    // Becomes an empty table / the given string, in place (used by the converters).
    void makeTable();
    void assignString(const char* iBytes, size_t iLength);
    // Become nil, a boolean or a number in place; the string storage is kept for a later
    // assignString, so values refilled by the converters allocate nothing in steady use.
    void assignNil() { becomeScalar(kNil); }
    void assignBoolean(bool iValue) {
        becomeScalar(kBoolean);
        fBoolean = iValue;
    }
    void assignNumber(double iValue) {
        becomeScalar(kNumber);
        fNumber = iValue;
    }

private:
    void becomeScalar(eType iType) {
        fType = iType;
        fBoolean = false;
        fNumber = 0.0;
        fString.clear();
        fTable.reset();
        fReference.reset();
    }

    eType fType = kNil;
    bool fBoolean = false;
    double fNumber = 0.0;
    std::string fString;
    std::unique_ptr<LuaValueMap> fTable;
    std::shared_ptr<cLuaReference> fReference;
};

const LuaValue Nil;

} // namespace Diluculum

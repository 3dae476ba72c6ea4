// Lua values: copy, order and the typed accessors.
#include "LuaValue.h"

#include <lua5.1/lua.hpp>

#include <cmath>
#include <cstring>

namespace Diluculum {

// Implements the copying, typed reading and ordering of values that can hold several Lua types,
// and the registry reference behind functions and user data. Copying clones nested tables but
// shares the reference object, so its registry slot is released once, when the last holder goes.
// The typed accessors check the type tag first and throw on a mismatch, while compare calls itself
// on keys and values to order whole tables.
cLuaReference::cLuaReference(lua_State* iMain, std::weak_ptr<void> iAlive, int iRef, const void* iIdentity)
    : fMain(iMain), fAlive(std::move(iAlive)), fRef(iRef), fIdentity(iIdentity),
      fStateIdentity(lua_topointer(iMain, LUA_REGISTRYINDEX)) {}

cLuaReference::~cLuaReference() {
    // luaL_unref only rewrites existing registry slots: it neither allocates nor raises.
    if (!fAlive.expired()) luaL_unref(fMain, LUA_REGISTRYINDEX, fRef);
}

LuaValue::LuaValue(const LuaValueMap& iTable) : fType(kTable), fTable(std::make_unique<LuaValueMap>(iTable)) {}

LuaValue::LuaValue(eType iType, std::shared_ptr<cLuaReference> iReference)
    : fType(iType), fReference(std::move(iReference)) {}

LuaValue::LuaValue(const LuaValue& iOther)
    : fType(iOther.fType), fBoolean(iOther.fBoolean), fNumber(iOther.fNumber), fString(iOther.fString),
      fTable(iOther.fTable ? std::make_unique<LuaValueMap>(*iOther.fTable) : nullptr),
      fReference(iOther.fReference) {}

LuaValue& LuaValue::operator=(const LuaValue& iOther) {
    if (this != &iOther) {
        // Copies before releasing anything: iOther may sit inside this value's own table, as in v
        // = v["x"], and would die with it. A copy that throws also leaves this value unchanged.
        LuaValue copy(iOther);
        *this = std::move(copy);
    }
    return *this;
}

LuaValue::~LuaValue() = default;

const char* LuaValue::typeName(eType iType) {
    switch (iType) {
    case kNil: return "nil";
    case kBoolean: return "boolean";
    case kNumber: return "number";
    case kString: return "string";
    case kTable: return "table";
    case kFunction: return "function";
    case kUserData: return "userdata";
    }
    return "?";
}

const char* LuaValue::typeName() const { return typeName(fType); }

const std::string& LuaValue::asString() const {
    if (fType != kString) throw TypeMismatchError("string", typeName());
    return fString;
}

double LuaValue::asNumber() const {
    if (fType != kNumber) throw TypeMismatchError("number", typeName());
    return fNumber;
}

// Truncates toward zero, so -2.7 gives -2; NaN gives 0 and values out of range clamp to the
// nearest limit.
int64_t LuaValue::asInteger() const {
    const double value = std::trunc(asNumber());
    if (std::isnan(value)) return 0;
    // The bound is 2^63, one above INT64_MAX, which a double cannot hold exactly. Casting 2^63
    // itself would be undefined, hence >=.
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

bool LuaValue::asBoolean() const {
    if (fType != kBoolean) throw TypeMismatchError("boolean", typeName());
    return fBoolean;
}

// Returns a deep copy; tableRef reads the same map without one.
LuaValueMap LuaValue::asTable() const { return tableRef(); }

const LuaValueMap& LuaValue::tableRef() const {
    if (fType != kTable) throw TypeMismatchError("table", typeName());
    return *fTable;
}

LuaValueMap& LuaValue::tableRef() {
    if (fType != kTable) throw TypeMismatchError("table", typeName());
    return *fTable;
}

const std::shared_ptr<cLuaReference>& LuaValue::reference() const {
    if (fType != kFunction && fType != kUserData) throw TypeMismatchError("function", typeName());
    return fReference;
}

// A nil value does not turn into a table here: tableRef throws, so makeTable has to come first.
LuaValue& LuaValue::operator[](const LuaValue& iKey) { return tableRef()[iKey]; }

void LuaValue::makeTable() {
    *this = LuaValue();
    fType = kTable;
    fTable = std::make_unique<LuaValueMap>();
}

// The explicit length keeps zero bytes inside a Lua string.
void LuaValue::assignString(const char* iBytes, size_t iLength) {
    becomeScalar(kString);
    fString.assign(iBytes, iLength);
}

namespace {
int compareNumbers(double iA, double iB) {
    const bool aNaN = std::isnan(iA), bNaN = std::isnan(iB);
    // NaN equals itself and sorts after every number: (NaN, 5) gives 1, (5, NaN) gives -1. With
    // plain < it would tie with every number and break the ordering.
    if (aNaN || bNaN) return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
    return iA < iB ? -1 : (iB < iA ? 1 : 0);
}
} // namespace

int LuaValue::compare(const LuaValue& iOther) const {
    if (fType != iOther.fType) return fType < iOther.fType ? -1 : 1;
    switch (fType) {
    case kNil: return 0;
    case kBoolean: return fBoolean == iOther.fBoolean ? 0 : (fBoolean ? 1 : -1);
    case kNumber: return compareNumbers(fNumber, iOther.fNumber);
    case kString: {
        const int c = fString.compare(iOther.fString);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case kTable: {
        auto a = fTable->begin(), b = iOther.fTable->begin();
        // The first differing key or value decides, before size: {[1]=5} sorts after {[1]=3,
        // [2]=9}. When one table runs out first, it is the smaller.
        for (; a != fTable->end() && b != iOther.fTable->end(); ++a, ++b) {
            if (int c = a->first.compare(b->first); c != 0) return c;
            if (int c = a->second.compare(b->second); c != 0) return c;
        }
        if (a == fTable->end()) return b == iOther.fTable->end() ? 0 : -1;
        return 1;
    }
    case kFunction:
    case kUserData: {
        // Compares identities rather than registry slots, so two references to one function in the
        // same state are equal.
        const auto key = [](const LuaValue& v) {
            return std::make_pair(v.fReference->stateIdentity(), v.fReference->identity());
        };
        const auto a = key(*this), b = key(iOther);
        return a < b ? -1 : (b < a ? 1 : 0);
    }
    }
    return 0;
}

} // namespace Diluculum

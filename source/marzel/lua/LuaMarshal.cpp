// Encoding runs in two passes over the value (size, then bytes into a scratch user data), so no
// Lua buffer has to share the stack with the table traversal. Everything here runs inside Lua
// and holds only trivially destructible locals.
#include "LuaMarshal.h"

#include <lua5.1/lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char kMagic0 = 'L';
constexpr unsigned char kMagic1 = 'M';
constexpr unsigned char kVersion = 1;
constexpr int kMaxDepth = 64;
// Keeps every length within the 32-bit field that put32 writes.
constexpr size_t kMaxBytes = 0x7FFFFFFF;

// These values are written into the encoding, so changing one makes existing texts unreadable or
// read as something else.
enum eTag : unsigned char { kNil = 0, kFalse = 1, kTrue = 2, kNumber = 3, kString = 4, kTable = 5 };

// Used once per pass. fOpen holds the tables from the outermost to the one being encoded, indexed
// by depth.
struct cEncoder {
    unsigned char* fOut;  // null in the sizing pass
    size_t fSize;
    const void* fOpen[kMaxDepth + 1];
};

// Makes no check of the room left: the writing pass relies on the sizing pass having counted
// exactly the same bytes. Both hold because the table is traversed raw, without running any script
// between them.
void put(cEncoder& ioEncoder, const void* iBytes, size_t iCount) {
    if (ioEncoder.fOut != nullptr) std::memcpy(ioEncoder.fOut + ioEncoder.fSize, iBytes, iCount);
    ioEncoder.fSize += iCount;
}

void putByte(cEncoder& ioEncoder, unsigned char iByte) { put(ioEncoder, &iByte, 1); }

void put32(cEncoder& ioEncoder, uint32_t iValue) {
    // Low byte first on every machine: 258 becomes 2, 1, 0, 0.
    const unsigned char bytes[4] = {static_cast<unsigned char>(iValue), static_cast<unsigned char>(iValue >> 8),
                                    static_cast<unsigned char>(iValue >> 16), static_cast<unsigned char>(iValue >> 24)};
    put(ioEncoder, bytes, 4);
}

// Appends one value, calling itself for the keys and values of a table. iIndex must be an absolute
// stack index, since the pushes below would shift a relative one.
void encodeValue(lua_State* iL, int iIndex, cEncoder& ioEncoder, int iDepth) {
    switch (lua_type(iL, iIndex)) {
    case LUA_TNIL: putByte(ioEncoder, kNil); break;
    case LUA_TBOOLEAN: putByte(ioEncoder, lua_toboolean(iL, iIndex) ? kTrue : kFalse); break;
    case LUA_TNUMBER: {
        const double number = lua_tonumber(iL, iIndex);
        uint64_t bits = 0;
        std::memcpy(&bits, &number, 8);
        unsigned char bytes[8];
        // The exact bits go out, low byte first, so no digits are lost: 1.0 gives six zero bytes,
        // then 0xF0 and 0x3F.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
        putByte(ioEncoder, kNumber);
        put(ioEncoder, bytes, 8);
        break;
    }
    case LUA_TSTRING: {
        size_t size = 0;
        // Reached only for real strings. On a number, lua_tolstring would convert the stack slot
        // itself, and a converted key would confuse lua_next.
        const char* bytes = lua_tolstring(iL, iIndex, &size);
        if (size > kMaxBytes) luaL_error(iL, "marshal.encode: string too long");
        putByte(ioEncoder, kString);
        put32(ioEncoder, static_cast<uint32_t>(size));
        put(ioEncoder, bytes, size);
        break;
    }
    case LUA_TTABLE: {
        // The outermost table is at depth 0, so 64 nested tables pass and the 65th is refused.
        // This bounds the C recursion and keeps iDepth inside fOpen.
        if (iDepth >= kMaxDepth) luaL_error(iL, "marshal.encode: tables nested more than %d deep", kMaxDepth);
        const void* table = lua_topointer(iL, iIndex);
        // Only the enclosing tables are compared. A table reached twice side by side is no error:
        // it is written twice and decodes into two separate tables.
        for (int i = 0; i < iDepth; ++i)
            if (ioEncoder.fOpen[i] == table) luaL_error(iL, "marshal.encode: a table holds itself");
        ioEncoder.fOpen[iDepth] = table;
        uint32_t count = 0;
        luaL_checkstack(iL, 4, "marshal.encode");
        lua_pushnil(iL);
        // Counts first, because the count stands before the entries and the length operator would
        // miss keys outside the array part.
        while (lua_next(iL, iIndex) != 0) {
            ++count;
            lua_pop(iL, 1);
        }
        putByte(ioEncoder, kTable);
        put32(ioEncoder, count);
        lua_pushnil(iL);
        while (lua_next(iL, iIndex) != 0) {
            const int top = lua_gettop(iL);
            encodeValue(iL, top - 1, ioEncoder, iDepth + 1);
            encodeValue(iL, top, ioEncoder, iDepth + 1);
            lua_pop(iL, 1);
        }
        ioEncoder.fOpen[iDepth] = nullptr;
        break;
    }
    default: luaL_error(iL, "marshal.encode: cannot encode a %s", luaL_typename(iL, iIndex));
    }
    // Tested after every value, so the sizing pass stops before any memory is requested.
    if (ioEncoder.fSize > kMaxBytes) luaL_error(iL, "marshal.encode: value too large");
}

// Pushes the encoding of the value at iIndex.
void pushEncoding(lua_State* iL, int iIndex) {
    cEncoder encoder{};
    encoder.fOut = nullptr;
    // Room for the header, which the second pass writes through put after starting again from 0.
    // Encoding true needs 3 + 1 = 4 bytes.
    encoder.fSize = 3;
    encodeValue(iL, iIndex, encoder, 0);
    const size_t size = encoder.fSize;
    // Lua's collector owns this memory, so it is freed even if an error leaves the function early.
    auto* out = static_cast<unsigned char*>(lua_newuserdata(iL, size));
    encoder = cEncoder{};
    encoder.fOut = out;
    const unsigned char header[3] = {kMagic0, kMagic1, kVersion};
    put(encoder, header, 3);
    encodeValue(iL, iIndex, encoder, 0);
    lua_pushlstring(iL, reinterpret_cast<const char*>(out), size);
    lua_remove(iL, -2);
}

struct cDecoder {
    const unsigned char* fBytes;
    size_t fLeft;
};

// Returns a pointer into the text itself, not a copy; the text has to stay on the Lua stack while
// decoding runs. luaL_error does not return, so callers need no check.
const unsigned char* take(lua_State* iL, cDecoder& ioDecoder, size_t iCount) {
    if (ioDecoder.fLeft < iCount) luaL_error(iL, "marshal.decode: data ends early");
    const unsigned char* bytes = ioDecoder.fBytes;
    ioDecoder.fBytes += iCount;
    ioDecoder.fLeft -= iCount;
    return bytes;
}

uint32_t take32(lua_State* iL, cDecoder& ioDecoder) {
    const unsigned char* b = take(iL, ioDecoder, 4);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

// Leaves exactly one value on the stack, or raises an error. A table in progress keeps itself and
// its current key there while the value is decoded.
void decodeValue(lua_State* iL, cDecoder& ioDecoder, int iDepth) {
    luaL_checkstack(iL, 4, "marshal.decode");
    const unsigned char tag = *take(iL, ioDecoder, 1);
    switch (tag) {
    case kNil: lua_pushnil(iL); return;
    case kFalse: lua_pushboolean(iL, 0); return;
    case kTrue: lua_pushboolean(iL, 1); return;
    case kNumber: {
        const unsigned char* b = take(iL, ioDecoder, 8);
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(b[i]) << (8 * i);
        double number = 0;
        std::memcpy(&number, &bits, 8);
        lua_pushnumber(iL, number);
        return;
    }
    case kString: {
        const uint32_t size = take32(iL, ioDecoder);
        const unsigned char* bytes = take(iL, ioDecoder, size);
        lua_pushlstring(iL, reinterpret_cast<const char*>(bytes), size);
        return;
    }
    case kTable: {
        if (iDepth >= kMaxDepth) luaL_error(iL, "marshal.decode: tables nested more than %d deep", kMaxDepth);
        const uint32_t count = take32(iL, ioDecoder);
        // An entry takes at least two bytes, one tag for the key and one for the value. With 10
        // bytes left, a count above 5 cannot be met and is refused before the table is made.
        if (count > ioDecoder.fLeft / 2) luaL_error(iL, "marshal.decode: data ends early");
        // Only a size hint: the table grows as needed, and the cap keeps a large count from
        // reserving memory before its entries were read.
        lua_createtable(iL, 0, static_cast<int>(count < 4096 ? count : 4096));
        const int table = lua_gettop(iL);
        for (uint32_t i = 0; i < count; ++i) {
            decodeValue(iL, ioDecoder, iDepth + 1);
            const int keyType = lua_type(iL, -1);
            // Lua allows neither nil nor NaN as a key, so both are refused here with a message of
            // this module.
            if (keyType == LUA_TNIL || (keyType == LUA_TNUMBER && std::isnan(lua_tonumber(iL, -1))))
                luaL_error(iL, "marshal.decode: bad table key");
            // lua_rawget replaces the key it is given, so it gets a copy; the original stays for
            // lua_rawset.
            lua_pushvalue(iL, -1);
            lua_rawget(iL, table);
            if (!lua_isnil(iL, -1)) luaL_error(iL, "marshal.decode: duplicate table key");
            lua_pop(iL, 1);
            decodeValue(iL, ioDecoder, iDepth + 1);
            // Storing nil would leave the key absent and the table smaller than its count. The
            // encoder writes no such entry, as lua_next skips nil values.
            if (lua_isnil(iL, -1)) luaL_error(iL, "marshal.decode: nil table value");
            lua_rawset(iL, table);
        }
        return;
    }
    default: luaL_error(iL, "marshal.decode: unknown tag %d", static_cast<int>(tag));
    }
}

void decodeFrom(lua_State* iL, const char* iBytes, size_t iSize) {
    cDecoder decoder{reinterpret_cast<const unsigned char*>(iBytes), iSize};
    const unsigned char* header = take(iL, decoder, 3);
    if (header[0] != kMagic0 || header[1] != kMagic1) luaL_error(iL, "marshal.decode: not a marshal text");
    if (header[2] != kVersion) luaL_error(iL, "marshal.decode: unknown version %d", static_cast<int>(header[2]));
    decodeValue(iL, decoder, 0);
    // A text holds exactly one value, so a longer one is refused rather than cut.
    if (decoder.fLeft != 0) luaL_error(iL, "marshal.decode: bytes after the value");
}

} // namespace

int LuaMarshal_encode(lua_State* iL) {
    // Drops extra arguments and turns a missing one into nil, so index 1 always exists and calling
    // without an argument encodes nil.
    lua_settop(iL, 1);
    pushEncoding(iL, 1);
    return 1;
}

int LuaMarshal_decode(lua_State* iL) {
    size_t size = 0;
    const char* bytes = luaL_checklstring(iL, 1, &size);
    decodeFrom(iL, bytes, size);
    return 1;
}

// Copies by encoding and decoding, so the encoder's limits apply: functions and other user data
// raise an error, and metatables are not carried over.
int LuaMarshal_clone(lua_State* iL) {
    lua_settop(iL, 1);
    pushEncoding(iL, 1);
    size_t size = 0;
    // The encoding sits at index 2, right above the argument, and stays there while decodeFrom
    // reads its bytes.
    const char* bytes = lua_tolstring(iL, 2, &size);
    decodeFrom(iL, bytes, size);
    return 1;
}

void LuaMarshal_open(lua_State* iL) {
    static const luaL_Reg kFunctions[] = {
        {"encode", LuaMarshal_encode}, {"decode", LuaMarshal_decode}, {"clone", LuaMarshal_clone}, {nullptr, nullptr}};
    luaL_register(iL, "marshal", kFunctions);
    // luaL_register leaves the library table on the stack; removing it gives the caller its stack
    // back unchanged.
    lua_pop(iL, 1);
}

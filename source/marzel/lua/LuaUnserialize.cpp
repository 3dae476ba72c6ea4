// The data-only reader follows Lua 5.1's lexer (llex.c) for the tokens it accepts, so a text
// reads here as loadstring would build it: the same escapes and long brackets, newline pairs
// folded to "\n", numbers through the C library's strtod/strtoul in the "C" locale, and list
// items stored in runs of 50 as the compiler's SETLIST does (so "{[1]='a', 'b'}" gives 'b').
// The parser keeps no C++ object with a destructor: Lua may raise a memory error at any push.
#include "LuaUnserialize.h"

#include <lua5.1/lua.hpp>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

constexpr int kListFlush = 50;          // LFIELDS_PER_FLUSH of the Lua 5.1 compiler
constexpr size_t kMaxNumeralBytes = 256;  // longer numerals are refused
constexpr int kStackPerTable = kListFlush + 30;  // list items, key, value, a string buffer's pieces

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// Lua 5.1's reserved words: never a field name.
bool isReserved(const char* iName, size_t iLength) {
    static const char* const kWords[] = {"and",  "break", "do",     "else", "elseif", "end",   "false",
                                         "for",  "function", "if",  "in",   "local",  "nil",   "not",
                                         "or",   "repeat", "return", "then", "true",  "until", "while"};
    for (const char* word : kWords)
        if (std::strlen(word) == iLength && std::memcmp(word, iName, iLength) == 0) return true;
    return false;
}

struct cReader {
    lua_State* fL;
    const char* fPos;
    const char* fEnd;
    int fDepth;

    bool atEnd() const { return fPos >= fEnd; }
    char peek(size_t iAhead = 0) const {
        return fPos + iAhead < fEnd ? fPos[iAhead] : '\0';
    }
    bool has(size_t iAhead) const { return fPos + iAhead < fEnd; }

    // A newline: "\n", "\r", "\n\r" or "\r\n" counts once.
    void skipNewline() {
        const char first = *fPos++;
        if (!atEnd() && (*fPos == '\n' || *fPos == '\r') && *fPos != first) ++fPos;
    }

    // At "[" or "]": the count of "=" when the same bracket follows them, else -1. Moves nothing.
    int separator() const {
        const char bracket = *fPos;
        size_t at = 1;
        while (has(at) && fPos[at] == '=') ++at;
        if (has(at) && fPos[at] == bracket) return static_cast<int>(at - 1);
        return at > 1 ? -2 : -1;  // -2: "[=" without its second bracket, which Lua refuses
    }

    // Long bracket body after "[" "="*level "[". With iKeep the bytes go into a Lua string.
    bool longBracket(int iLevel, bool iKeep) {
        fPos += static_cast<size_t>(iLevel) + 2;
        if (!atEnd() && (*fPos == '\n' || *fPos == '\r')) skipNewline();
        luaL_Buffer buffer;
        if (iKeep) luaL_buffinit(fL, &buffer);
        while (!atEnd()) {
            const char c = *fPos;
            if (c == ']' && separator() == iLevel) {
                fPos += static_cast<size_t>(iLevel) + 2;
                if (iKeep) luaL_pushresult(&buffer);
                return true;
            }
            if (c == '[' && iLevel == 0 && separator() == 0) {
                if (iKeep) luaL_pushresult(&buffer), lua_pop(fL, 1);
                return false;  // "nesting of [[...]] is deprecated"
            }
            if (c == '\n' || c == '\r') {
                skipNewline();
                if (iKeep) luaL_addchar(&buffer, '\n');
                continue;
            }
            if (iKeep) luaL_addchar(&buffer, c);
            ++fPos;
        }
        if (iKeep) luaL_pushresult(&buffer), lua_pop(fL, 1);
        return false;  // unfinished
    }

    // Blanks and comments.
    bool skipSpace() {
        while (!atEnd()) {
            if (isSpace(*fPos)) {
                ++fPos;
            } else if (*fPos == '-' && peek(1) == '-') {
                fPos += 2;
                if (!atEnd() && *fPos == '[') {
                    const int level = separator();
                    if (level >= 0) {
                        if (!longBracket(level, false)) return false;
                        continue;
                    }
                }
                while (!atEnd() && *fPos != '\n' && *fPos != '\r') ++fPos;
            } else {
                break;
            }
        }
        return true;
    }

    bool quoted() {
        const char delimiter = *fPos++;
        luaL_Buffer buffer;
        luaL_buffinit(fL, &buffer);
        while (!atEnd() && *fPos != delimiter) {
            char c = *fPos;
            if (c == '\n' || c == '\r') break;  // unfinished string
            if (c != '\\') {
                luaL_addchar(&buffer, c);
                ++fPos;
                continue;
            }
            ++fPos;
            if (atEnd()) break;
            c = *fPos;
            switch (c) {
            case 'a': c = '\a'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'v': c = '\v'; break;
            case '\n':
            case '\r':
                skipNewline();
                luaL_addchar(&buffer, '\n');
                continue;
            default:
                if (isDigit(c)) {
                    int value = 0;
                    for (int i = 0; i < 3 && !atEnd() && isDigit(*fPos); ++i) value = value * 10 + (*fPos++ - '0');
                    if (value > 255) {
                        luaL_pushresult(&buffer);
                        lua_pop(fL, 1);
                        return false;  // "escape sequence too large"
                    }
                    luaL_addchar(&buffer, static_cast<char>(value));
                    continue;
                }
                break;  // any other character stands for itself
            }
            luaL_addchar(&buffer, c);
            ++fPos;
        }
        luaL_pushresult(&buffer);
        if (atEnd() || *fPos != delimiter) {
            lua_pop(fL, 1);
            return false;
        }
        ++fPos;
        return true;
    }

    // Lua's read_numeral and luaO_str2d.
    bool number(bool iNegative) {
        const char* start = fPos;
        while (!atEnd() && (isDigit(*fPos) || *fPos == '.')) ++fPos;
        if (!atEnd() && (*fPos == 'e' || *fPos == 'E')) {
            ++fPos;
            if (!atEnd() && (*fPos == '+' || *fPos == '-')) ++fPos;
        }
        while (!atEnd() && isAlnum(*fPos)) ++fPos;
        const size_t length = static_cast<size_t>(fPos - start);
        if (length == 0 || length > kMaxNumeralBytes) return false;
        char text[kMaxNumeralBytes + 1];
        std::memcpy(text, start, length);
        text[length] = '\0';
        char* end = nullptr;
        double value = strtod_l(text, &end, cLocale());
        if (end == text) return false;
        if (*end == 'x' || *end == 'X') value = static_cast<double>(std::strtoul(text, &end, 16));
        if (*end != '\0') return false;
        lua_pushnumber(fL, iNegative ? -value : value);
        return true;
    }

    // A name (identifier) at the position: its length, or 0.
    size_t nameLength() const {
        if (atEnd() || !isAlpha(*fPos)) return 0;
        size_t length = 1;
        while (has(length) && isAlnum(fPos[length])) ++length;
        return length;
    }
    bool isWord(const char* iWord) const {
        const size_t length = std::strlen(iWord);
        return nameLength() == length && std::memcmp(fPos, iWord, length) == 0;
    }

    bool value() {
        if (!skipSpace() || atEnd()) return false;
        const char c = *fPos;
        if (c == '{') return table();
        if (c == '"' || c == '\'') return quoted();
        if (c == '[') {
            const int level = separator();
            return level >= 0 && longBracket(level, true);
        }
        if (isDigit(c) || (c == '.' && isDigit(peek(1)))) return number(false);
        if (c == '-') {
            // Unary minus, also repeated ("- -1"): only in front of a numeral.
            bool negative = false;
            while (!atEnd() && *fPos == '-') {
                if (peek(1) == '-') return false;  // a comment here leaves nothing to negate
                ++fPos;
                negative = !negative;
                if (!skipSpace()) return false;
            }
            if (atEnd() || !(isDigit(*fPos) || (*fPos == '.' && isDigit(peek(1))))) return false;
            return number(negative);
        }
        if (isWord("nil")) {
            fPos += 3;
            lua_pushnil(fL);
            return true;
        }
        if (isWord("true") || isWord("false")) {
            const bool truth = *fPos == 't';
            fPos += truth ? 4 : 5;
            lua_pushboolean(fL, truth);
            return true;
        }
        return false;  // names, calls, operators, functions: never data
    }

    // Stores the iPending list items below the top at positions iBase + 1 ... (SETLIST).
    void flushList(int iTable, int& ioBase, int& ioPending) {
        for (int i = ioPending; i >= 1; --i) lua_rawseti(fL, iTable, ioBase + i);
        ioBase += ioPending;
        ioPending = 0;
    }

    bool table() {
        if (++fDepth > kUnserializeMaxDepth || !lua_checkstack(fL, kStackPerTable)) return false;
        ++fPos;
        lua_newtable(fL);
        const int tableIndex = lua_gettop(fL);
        int listBase = 0;
        int pending = 0;
        for (;;) {
            if (!skipSpace() || atEnd()) return false;
            if (*fPos == '}') break;
            if (pending == kListFlush) flushList(tableIndex, listBase, pending);
            const size_t name = nameLength();
            bool keyed = false;
            if (name > 0 && !isWord("nil") && !isWord("true") && !isWord("false")) {
                // name = value (a name as a value would be a variable)
                if (isReserved(fPos, name)) return false;
                lua_pushlstring(fL, fPos, name);
                fPos += name;
                if (!skipSpace() || atEnd() || *fPos != '=') return false;
                keyed = true;
            } else if (*fPos == '[' && separator() == -1) {
                ++fPos;
                if (!value()) return false;
                if (lua_isnil(fL, -1)) return false;  // "table index is nil"
                if (!skipSpace() || atEnd() || *fPos != ']') return false;
                ++fPos;
                if (!skipSpace() || atEnd() || *fPos != '=') return false;
                keyed = true;
            }
            if (keyed) {
                ++fPos;
                if (!value()) return false;
                lua_rawset(fL, tableIndex);
            } else {
                if (!value()) return false;
                ++pending;
            }
            if (!skipSpace() || atEnd()) return false;
            if (*fPos == ',' || *fPos == ';') {
                ++fPos;
            } else if (*fPos != '}') {
                return false;
            }
        }
        ++fPos;
        flushList(tableIndex, listBase, pending);
        --fDepth;
        return true;
    }

    bool chunk() {
        if (!skipSpace()) return false;
        if (isWord("return")) fPos += 6;
        if (!value() || !skipSpace()) return false;
        if (!atEnd() && *fPos == ';') {
            ++fPos;
            if (!skipSpace()) return false;
        }
        return atEnd();
    }
};

} // namespace

bool LuaUnserialize_push(lua_State* iL, const char* iText, size_t iSize) {
    const int top = lua_gettop(iL);
    bool ok = false;
    if (iText != nullptr && iSize <= kUnserializeMaxBytes && !(iSize > 0 && iText[0] == '\033') &&
        lua_checkstack(iL, kStackPerTable)) {
        cReader reader{iL, iText, iText + iSize, 0};
        ok = reader.chunk();
    }
    if (ok) {
        lua_settop(iL, top + 1);  // the value is the one thing above the old top
    } else {
        lua_settop(iL, top);
        lua_pushnil(iL);
    }
    return ok;
}

int LuaUnserialize_luaFunction(lua_State* iL) {
    if (lua_type(iL, 1) != LUA_TSTRING) {
        lua_pushnil(iL);
        return 1;
    }
    size_t size = 0;
    const char* text = lua_tolstring(iL, 1, &size);
    LuaUnserialize_push(iL, text, size);
    return 1;
}

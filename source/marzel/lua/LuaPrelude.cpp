// The prelude text, shared by every state that is created.
#include "LuaPrelude.h"

#include <cstddef>
#include <mutex>

// Generated at build time from LuaPrelude.lua.
extern const char gLuaPreludeText[];
extern const size_t gLuaPreludeText_size;

namespace {
std::mutex& preludeLock() {
    static std::mutex lock;
    return lock;
}
std::string& preludeText() {
    static std::string text = LuaPrelude_getBuiltInText();
    return text;
}
} // namespace

std::string LuaPrelude_getBuiltInText() { return std::string(gLuaPreludeText, gLuaPreludeText_size); }

std::string LuaPrelude_getText() {
    std::lock_guard<std::mutex> guard(preludeLock());
    return preludeText();
}

void LuaPrelude_setText(const std::string& iText) {
    std::lock_guard<std::mutex> guard(preludeLock());
    preludeText() = iText;
}

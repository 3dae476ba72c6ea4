// The prelude text, shared by every state that is created.
#include "LuaPrelude.h"

#include <mutex>

namespace {
std::mutex& preludeLock() {
    static std::mutex lock;
    return lock;
}
std::string& preludeText() {
    static std::string text;
    return text;
}
} // namespace

std::string LuaPrelude_getText() {
    std::lock_guard<std::mutex> guard(preludeLock());
    return preludeText();
}

void LuaPrelude_setText(const std::string& iText) {
    std::lock_guard<std::mutex> guard(preludeLock());
    preludeText() = iText;
}

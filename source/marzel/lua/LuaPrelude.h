// The Lua prelude that every model-bound state runs before any script of its owner. Until the
// product's prelude is built in, the text is empty and its user (tests, tools) supplies one.
// Threads: any thread (the text is copied under a lock).
#pragma once

#include <string>

std::string LuaPrelude_getText();
void LuaPrelude_setText(const std::string& iText);

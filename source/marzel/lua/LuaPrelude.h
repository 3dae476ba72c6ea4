// The Lua prelude that every model-bound state runs before any script of its owner: the text
// of LuaPrelude.lua, built into the engine. Tests and tools may put another text in its place.
// Threads: any thread (the text is copied under a lock).
#pragma once

#include <string>

// The text that new states run: the built-in prelude unless LuaPrelude_setText replaced it.
std::string LuaPrelude_getText();
void LuaPrelude_setText(const std::string& iText);
// The prelude as built in.
std::string LuaPrelude_getBuiltInText();

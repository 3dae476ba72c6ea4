// The user's home folder and the per-user folders below it (settings, logs, caches, locks).
// A home that is not there (HOME unset with no account home, Debian's nobody with
// /nonexistent) is never made, nor anything in it: the folders below it are then not to be
// had, and what the engine keeps there is off. Nor is anything made in a home the user may not
// write to (HOME=/ for a user who is not root). Threads: any thread (reads the environment).
#pragma once

#include <string>

namespace Tavik {

// $HOME when it is an absolute path, else the account's home folder; empty when neither names
// one. The home need not be there.
std::string getHomeFolder();

// Whether iFolder is a folder, made (mode 0700) with its missing parents when it is not. Below
// the home only the folders under it are made, and only when the home is there; a folder
// elsewhere (an XDG variable that names one) is made with every missing parent.
bool makeUserFolder(const std::string& iFolder);

} // namespace Tavik

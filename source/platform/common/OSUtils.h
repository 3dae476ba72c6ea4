// Byte blobs in the per-user preferences of a named application: one file per (application,
// key) under $XDG_CONFIG_HOME/<application>/ (folder 0700, file 0600), replaced atomically.
// Application id and key are escaped into single file names. Threads: message thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tavik {

// The user argument is accepted for the callers' sake: the files are per user anyway.
void WriteToPreferencesFile(const std::string& iApplicationId, const std::string& iKey, const std::string& iUser,
                            const uint8_t* iBegin, const uint8_t* iEnd);
// Replaces oData with the stored bytes; "Cannot obtain value from preferences" when none.
void ReadFromPreferencesFile(const std::string& iApplicationId, const std::string& iKey, const std::string& iUser,
                             std::vector<uint8_t>& oData);

// The file that holds one preference value; empty when preferences have no folder (neither
// $XDG_CONFIG_HOME nor a home names one): then nothing is read, and a write fails.
std::string getPreferencesFilePath(const std::string& iApplicationId, const std::string& iKey);

} // namespace Tavik

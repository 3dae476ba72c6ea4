// The cloud text sync's view of one folder of the user domain: the versions that the sync
// service listed at the last index update, and when that was. Also the checks and texts of
// the sync around it: which folder and file names may become local paths, how an index reply
// becomes the folder's versions and the "SharedPresetsList" text, and where the service is.
// Threads: message thread; the functions are pure apart from reading the settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct cCloudIndexedFolder {
    static constexpr int32_t kNeverSynced = -99999999;  // a new folder's first download sync is due at once

    int32_t fLastSyncTick = kNeverSynced;
    std::map<std::string, int32_t> fFileVersions;
};

// One row of an index reply: the version as its leading integer and the file name.
struct cCloudIndexRow {
    int32_t fVersion = 0;
    std::string fFileName;
};

// Parses an index reply (CSV: version, file name): every row in reply order, a row without a
// second cell naming the empty file. Raises for a reply that is no table.
std::vector<cCloudIndexRow> CloudIndex_parseReply(const std::string& iReply);

// The index update of a successful reply: the folder's sync tick becomes iTick, its versions
// those of the rows (the first row of a name wins). Returns the list text for
// "SharedPresetsList": "{  ", then per row "{ " + the name as a quoted Lua string + ", " +
// the version + "}, ", then " }"; data only, as unserializeNoThrow reads it.
std::string CloudIndex_update(cCloudIndexedFolder& ioFolder, const std::string& iReply, int32_t iTick);

// The list text of rows (see CloudIndex_update).
std::string CloudIndex_listText(const std::vector<cCloudIndexRow>& iRows);

// A folder or file name that may become part of a local path: not empty, at most 255 bytes,
// not absolute, without a ".." component, a backslash, a NUL or another control character.
bool CloudIndex_isSafeName(const std::string& iName);

// A name as one or more address segments: every "/"-separated piece percent-encoded.
std::string CloudIndex_addressPath(const std::string& iName);

// The service's addresses, settings read when a request is made (the preferences of the
// installer application): the sync service's base ("…/da-ziz-avor2/", ending in "/") and the
// preset endpoint ("…/da-ziz-avor/index.php"). Empty when not set.
struct cCloudServiceSettings {
    std::string fSyncBase;
    std::string fPresetEndpoint;
    int fTotalSeconds = 30;  // every request of the message thread ends after this long
};
cCloudServiceSettings CloudIndex_readSettings();

constexpr const char* kCloudSyncBaseKey = "CloudSyncBaseAddress";
constexpr const char* kPresetEndpointKey = "PresetEndpointAddress";

// Tests shorten the requests' total time-out (seconds; 0 restores 30).
void CloudIndex_setTotalTimeoutForTesting(int iSeconds);

/*
 * Turns the sync service's replies into a folder's version table and a Lua-readable list, and
 * checks names before they are used as paths or addresses. CloudIndex_update() drives the main
 * path: it parses the CSV reply into rows, rebuilds the folder's map from them and renders the
 * same rows as text. The name check and the address builder both work on the pieces between
 * slashes. Settings are read from preference files at each call, so the one piece of state kept
 * here is the atomic test time-out.
 */
#include "CloudIndexedFolder.h"

#include "CSVParser.h"
#include "MarzelHTTP.h"
#include "OSUtils.h"
#include "StringUtils.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <system_error>

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr int kDefaultTotalSeconds = 30;

std::atomic<int> gTotalSecondsForTesting{0};

// The number at the start of a cell as atoi reads it (blanks, a sign, digits), limited to 32 bits.
int32_t leadingInteger(const std::string& iCell) {
    // Saturates instead of wrapping: "12abc" gives 12, "abc" and an empty cell give 0, and
    // "99999999999" gives 2147483647.
    size_t at = 0;
    while (at < iCell.size() && (iCell[at] == ' ' || (iCell[at] >= '\t' && iCell[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < iCell.size() && (iCell[at] == '+' || iCell[at] == '-')) negative = iCell[at++] == '-';
    int64_t value = 0;
    for (; at < iCell.size() && iCell[at] >= '0' && iCell[at] <= '9'; ++at) {
        value = value * 10 + (iCell[at] - '0');
        // The extra 1 lets 2147483648 through, so "-2147483648" is reached exactly. Stopping above
        // it keeps the int64_t from overflowing on long digit runs.
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) break;  // saturates below
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// As Lua 5.1's string.format("%q"): read back by loadstring and unserializeNoThrow alike.
void appendQuoted(std::string& ioText, const std::string& iValue) {
    ioText += '"';
    for (const char c : iValue) {
        switch (c) {
            case '"':
            case '\\':
            case '\n':
                // A backslash goes in front of the character itself, so a line feed stays a real
                // line feed after the backslash.
                ioText += '\\';
                ioText += c;
                break;
            case '\r': ioText += "\\r"; break;
            case '\0': ioText += "\\000"; break;
            default: ioText += c;
        }
    }
    ioText += '"';
}

std::string readSetting(const char* iKey) {
    const std::string file = Tavik::getPreferencesFilePath(kInstallerApplicationId, iKey);
    std::error_code missing;
    // The error_code overload reports a failed lookup as false instead of throwing, so an absent
    // setting reads as empty.
    if (!std::filesystem::is_regular_file(file, missing)) return {};
    std::vector<uint8_t> bytes;
    try {
        Tavik::ReadFromPreferencesFile(kInstallerApplicationId, iKey, "", bytes);
    } catch (const std::exception&) {
        return {};
    }
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

} // namespace

std::vector<cCloudIndexRow> CloudIndex_parseReply(const std::string& iReply) {
    const CSVParser<char> table(iReply.data(), static_cast<int64_t>(iReply.size()), ',', '"', '\r', '\n');
    std::vector<cCloudIndexRow> rows;
    rows.reserve(table.fRows.size());
    for (const auto& cells : table.fRows) {
        cCloudIndexRow& row = rows.emplace_back();
        if (!cells.empty()) row.fVersion = leadingInteger(cells[0]);
        // A one-cell row keeps its default empty name, and the row still counts.
        if (cells.size() >= 2) row.fFileName = cells[1];
    }
    return rows;
}

std::string CloudIndex_listText(const std::vector<cCloudIndexRow>& iRows) {
    std::string text = "{  ";
    for (const cCloudIndexRow& row : iRows) {
        // One row of version 3 named a.lua gives {  { "a.lua", 3},  } as the whole text.
        text += "{ ";
        appendQuoted(text, row.fFileName);
        text += ", " + std::to_string(row.fVersion) + "}, ";
    }
    return text + " }";
}

std::string CloudIndex_update(cCloudIndexedFolder& ioFolder, const std::string& iReply, int32_t iTick) {
    // Parsed first: a reply that is no table leaves the folder as it was.
    const std::vector<cCloudIndexRow> rows = CloudIndex_parseReply(iReply);
    ioFolder.fLastSyncTick = iTick;
    ioFolder.fFileVersions.clear();
    // emplace() leaves an existing key alone, while the returned text still lists each duplicate
    // row.
    for (const cCloudIndexRow& row : rows) ioFolder.fFileVersions.emplace(row.fFileName, row.fVersion);
    return CloudIndex_listText(rows);
}

bool CloudIndex_isSafeName(const std::string& iName) {
    if (iName.empty() || iName.size() > kMaxNameBytes || iName.front() == '/') return false;
    for (const char c : iName) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fail the
        // control character test.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') return false;
    }
    std::vector<std::string> pieces;
    splitString(pieces, iName, "/");
    // Compares whole pieces: "a/../b" is refused, "a..b" passes.
    for (const std::string& piece : pieces)
        if (piece == "..") return false;
    return true;
}

std::string CloudIndex_addressPath(const std::string& iName) {
    std::vector<std::string> pieces;
    splitString(pieces, iName, "/");
    std::string path;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) path += '/';
        path += PercentEncode(pieces[i]);
    }
    return path;
}

cCloudServiceSettings CloudIndex_readSettings() {
    cCloudServiceSettings settings;
    settings.fSyncBase = readSetting(kCloudSyncBaseKey);
    // An empty base stays empty, so "not set" remains recognisable.
    if (!settings.fSyncBase.empty() && settings.fSyncBase.back() != '/') settings.fSyncBase += '/';
    settings.fPresetEndpoint = readSetting(kPresetEndpointKey);
    const int forTesting = gTotalSecondsForTesting.load();
    settings.fTotalSeconds = forTesting > 0 ? forTesting : kDefaultTotalSeconds;
    return settings;
}

void CloudIndex_setTotalTimeoutForTesting(int iSeconds) { gTotalSecondsForTesting.store(iSeconds); }

// Preference blobs as small private files, written through the exchanging file.
#include "OSUtils.h"

#include "LogUtils.h"
#include "PemFiles.h"
#include "StringUtils.h"
#include "TQExceptions.h"
#include "UserFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Tavik {

namespace {

constexpr const char* kNoValue = "Cannot obtain value from preferences";
constexpr const char* kCannotFlush = "Cannot synchronize / flush preference data";

// Empty when there is no home to hold it: never a shared folder, where another user could put
// preferences (a service's address) for this one to read.
std::string configFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return config;
    const std::string home = getHomeFolder();
    return home.empty() ? std::string() : (home == "/" ? "" : home) + "/.config";
}

// One file-name component: letters, digits and "-+()_ " stay, every other byte (also a
// leading dot, so neither "." nor ".." can come out) becomes "%xx".
std::string escapeComponent(const std::string& iText) {
    static const char kHex[] = "0123456789abcdef";
    if (iText.empty()) return "%";
    std::string result;
    for (size_t i = 0; i < iText.size(); ++i) {
        const auto byte = static_cast<unsigned char>(iText[i]);
        const bool keep = std::isalnum(byte) || (byte < 0x80 && std::strchr("-+()_ ", byte) && byte != 0) ||
                          (byte == '.' && i > 0);
        if (keep) {
            result += static_cast<char>(byte);
        } else {
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 15];
        }
    }
    return result;
}

// A missing home is not made: preferences are then not kept.
bool makePrivateFolder(const std::string& iPath) {
    if (!makeUserFolder(iPath)) return false;
    ::chmod(iPath.c_str(), 0700);
    return true;
}

} // namespace

std::string getPreferencesFilePath(const std::string& iApplicationId, const std::string& iKey) {
    const std::string folder = configFolder();
    if (folder.empty()) return {};
    return folder + "/" + escapeComponent(iApplicationId) + "/" + escapeComponent(iKey);
}

void WriteToPreferencesFile(const std::string& iApplicationId, const std::string& iKey, const std::string& /*iUser*/,
                            const uint8_t* iBegin, const uint8_t* iEnd) {
    const std::string file = getPreferencesFilePath(iApplicationId, iKey);
    if (file.empty() || !makePrivateFolder(file.substr(0, file.rfind('/')))) MARZEL_THROW(xTQException(kCannotFlush));
    const auto count = (iBegin && iEnd > iBegin) ? static_cast<int64_t>(iEnd - iBegin) : 0;
    if (count > 0x7FFFFFFF) MARZEL_THROW(xTQException(kCannotFlush));
    try {
        PemFiles::ExchangingFile out(PemFiles::Path(ConvertToWideStringFromUTF8(file.c_str())), PemFiles::PathAttributes());
        if (count > 0) out.write(PemFiles::Int64(int64_t{0}), static_cast<int>(count), iBegin);
        out.commit();
    } catch (const std::exception&) {
        MARZEL_THROW(xTQException(kCannotFlush));
    }
    ::chmod(file.c_str(), 0600);
}

void ReadFromPreferencesFile(const std::string& iApplicationId, const std::string& iKey, const std::string& /*iUser*/,
                             std::vector<uint8_t>& oData) {
    const std::string file = getPreferencesFilePath(iApplicationId, iKey);
    if (file.empty()) MARZEL_THROW(xTQException(kNoValue));
    try {
        PemFiles::ReadOnlyFile in(PemFiles::Path(ConvertToWideStringFromUTF8(file.c_str())), true);
        const int64_t size = in.getSize().value();
        if (size < 0 || size > 0x7FFFFFFF) MARZEL_THROW(xTQException(kNoValue));
        std::vector<uint8_t> data(static_cast<size_t>(size));
        if (size > 0) in.read(PemFiles::Int64(int64_t{0}), static_cast<int>(size), data.data());
        oData.swap(data);
    } catch (const xTQException&) {
        throw;
    } catch (const std::exception&) {
        MARZEL_THROW(xTQException(kNoValue));
    }
}

} // namespace Tavik

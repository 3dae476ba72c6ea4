// Preference blobs as small private files, written through the exchanging file.
#include "OSUtils.h"

#include "LogUtils.h"
#include "PemFiles.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Tavik {

namespace {

constexpr const char* kNoValue = "Cannot obtain value from preferences";
constexpr const char* kCannotFlush = "Cannot synchronize / flush preference data";

std::string configFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    const passwd* entry = getpwuid(geteuid());
    return std::string(entry && entry->pw_dir ? entry->pw_dir : "/tmp") + "/.config";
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

void makePrivateFolder(const std::string& iPath) {
    std::string partial;
    size_t from = 1;
    while (true) {
        const size_t slash = iPath.find('/', from);
        partial = iPath.substr(0, slash);
        ::mkdir(partial.c_str(), 0700);
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    ::chmod(iPath.c_str(), 0700);
}

} // namespace

std::string getPreferencesFilePath(const std::string& iApplicationId, const std::string& iKey) {
    return configFolder() + "/" + escapeComponent(iApplicationId) + "/" + escapeComponent(iKey);
}

void WriteToPreferencesFile(const std::string& iApplicationId, const std::string& iKey, const std::string& /*iUser*/,
                            const uint8_t* iBegin, const uint8_t* iEnd) {
    const std::string file = getPreferencesFilePath(iApplicationId, iKey);
    makePrivateFolder(file.substr(0, file.rfind('/')));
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

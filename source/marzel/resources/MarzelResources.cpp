// Resource domains: from a domain text to a folder (install override, configuration
// redirect, default system folder), the path cache, the simple file operations and the
// named inter-process locks.
#include "MarzelResources.h"
#include "MarzelResourcesInternal.h"

#include "CSVParser.h"
#include "LogUtils.h"
#include "PemFiles.h"
#include "PemThreads.h"
#include "StringUtils.h"
#include "ThrowTracing.h"
#include "UserFolders.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kProductName = "Halverd";
constexpr const char* kMakerName = "Tavik Audio";
constexpr const char* kInstallerName = "Tavik Online Installer";
constexpr const char* kSiblingName = "Corvane";
constexpr const char* kNoRedirect = "NOREDIRECT";
constexpr const char* kNoOverride = "NOOVERRIDE";
constexpr size_t kPrefixLength = 10;
constexpr size_t kMaxDomainTextLength = 63;
constexpr const char* kUnknownDomain = "getSystemPath: Unknown domain: ";
constexpr const char* kNotADirectory = "getSystemPath: isDirectory";
constexpr const char* kLeavesDomain = "getResourcePath: the path leaves its domain: ";
constexpr const char* kDomainTooLong = "getResourcePath: domain text too long: ";
constexpr const char* kNullResource = "lockResource: null domain or resource path";
constexpr const char* kLockFolderName = "tavik-audio-locks";
constexpr int kLockAttempts = 3;
constexpr size_t kMaxLockFileName = 240;

bool verbose() { return gLogUtilsTraceVerbose; }

std::wstring wide(const std::string& iText) { return ConvertToWideStringFromUTF8(iText.c_str()); }
std::string utf8(const std::wstring& iText) { return ConvertToUTF8(iText); }

//==== Linux system folders ====

// An XDG variable when it holds an absolute path, else the fallback.
std::string xdgFolder(const char* iVariable, const std::string& iFallback) {
    const char* value = std::getenv(iVariable);
    return (value && value[0] == '/') ? std::string(value) : iFallback;
}

std::string firstDataDir() {
    const char* value = std::getenv("XDG_DATA_DIRS");
    if (value && value[0] == '/') {
        std::string text(value);
        return text.substr(0, text.find(':'));
    }
    return "/usr/local/share";
}

bool isDirectoryPath(const std::string& iPath) {
    struct stat info {};
    return ::stat(iPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A system folder that is not there and cannot be made: a per-user one without a usable home
// (none, one that is missing, one the user may not write to), or an XDG folder with a file in
// its place. Nothing lives in it, so looking for a resource there finds nothing; anything else
// asked of it fails with this.
class xNoSystemFolder : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class eSystemFolder { kLocalAppSupport, kUserAppSupport, kUserLogs, kUserCaches, kApplications, kLocalPlugIns, kTemp, kDesktop, kHome };

struct cDomainEntry {
    const char* fName;
    eSystemFolder fFolder;
    const char* fSubFolder;
};

// Domains with a system folder. "au", "aax", "rtas", "gbi" and the "_x86" domains have no
// folder on this platform and resolve only through an override or a redirect.
constexpr cDomainEntry kDomainTable[] = {
    {"app", eSystemFolder::kLocalAppSupport, ""},
    {"sound", eSystemFolder::kLocalAppSupport, ""},
    {"app_mq", eSystemFolder::kLocalAppSupport, "Corvane/"},
    {"user", eSystemFolder::kUserAppSupport, ""},
    {"extmidi", eSystemFolder::kUserAppSupport, ""},
    {"logs", eSystemFolder::kUserLogs, ""},
    {"cache", eSystemFolder::kUserCaches, ""},
    {"prg", eSystemFolder::kApplications, ""},
    {"vst", eSystemFolder::kLocalPlugIns, "VST/"},
    {"temp", eSystemFolder::kTemp, ""},
    {"desktop", eSystemFolder::kDesktop, ""},
    {"locks", eSystemFolder::kHome, "Library/Caches/com.juce.locks/"},
};

// A folder below the home, or empty when there is no home to put it in.
std::string inHome(const char* iSub) {
    const std::string home = Tavik::getHomeFolder();
    return home.empty() ? std::string() : (home == "/" ? "" : home) + iSub;
}

// Per-user base folders are made (0700) when missing, as a fresh account may lack them; a
// missing home is not made (Tavik::makeUserFolder). Empty when there is none.
std::string userBaseFolder(const char* iVariable, const char* iInHome) {
    const std::string folder = xdgFolder(iVariable, inHome(iInHome));
    Tavik::makeUserFolder(folder);
    return folder;
}

// Empty when the folder cannot be named (no home).
std::string systemFolder(eSystemFolder iFolder) {
    switch (iFolder) {
        case eSystemFolder::kLocalAppSupport: return firstDataDir();
        case eSystemFolder::kUserAppSupport: return userBaseFolder("XDG_DATA_HOME", "/.local/share");
        case eSystemFolder::kUserLogs: return userBaseFolder("XDG_STATE_HOME", "/.local/state");
        case eSystemFolder::kUserCaches: return userBaseFolder("XDG_CACHE_HOME", "/.cache");
        case eSystemFolder::kApplications: return "/opt";
        case eSystemFolder::kLocalPlugIns: return "/usr/local/lib";
        case eSystemFolder::kTemp: {
            const std::string folder = xdgFolder("TMPDIR", "/tmp");
            if (!isDirectoryPath(folder)) ::mkdir(folder.c_str(), 01777);
            return folder;
        }
        case eSystemFolder::kDesktop: return inHome("/Desktop");
        case eSystemFolder::kHome: return Tavik::getHomeFolder();
    }
    return "/";
}

std::string withSeparator(std::string iFolder) {
    if (iFolder.empty() || iFolder.back() != '/') iFolder += '/';
    return iFolder;
}

//==== binary folder ====

std::mutex gBinaryFolderLock;

// The current folder when this code was loaded: a host that loads the module through a
// relative path (dlopen("build/x.so")) gets that path back from dladdr, and may change its
// folder before the product is looked for. Written once, before anything else runs here.
char gFolderAtLoad[4096] = {};
__attribute__((constructor)) void rememberFolderAtLoad() {
    if (::getcwd(gFolderAtLoad, sizeof gFolderAtLoad) == nullptr) gFolderAtLoad[0] = 0;
}

std::wstring gBinaryFolderOverride;

bool hasDotDotComponent(const std::string& iText) {
    size_t start = 0;
    while (start <= iText.size()) {
        const size_t slash = iText.find('/', start);
        const size_t end = slash == std::string::npos ? iText.size() : slash;
        if (iText.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return false;
}

std::wstring defaultApplication(const std::string& iDomain) {
    if (iDomain == "app_mq") return wide(kSiblingName);
    static const char* const kInstallerDomains[] = {"vst", "vst_x86", "au", "aax", "aax_x86", "rtas", "gbi"};
    for (const char* name : kInstallerDomains)
        if (iDomain == name) return wide(kInstallerName);
    return wide(kProductName);
}

} // namespace

//==== the resource file system ====

//==== configuration redirects and the user-id sub-folder ====

namespace {

constexpr const char* kRedirectFile = "config.txt";
constexpr const char* kDefaultConfigFile = "Settings/default.config";
constexpr const char* kUserIdFile = "user.csv";
constexpr const char* kChooserPrefix = "Marzel ";
constexpr const char* kBadUserId = "getUserIdSubPath: user id is no folder name: ";

// Process-wide: the chooser is offered at most once per process. Read and written under the
// resolving object's lock; atomic because two IO objects (an old and a new globals) may
// resolve at once.
std::atomic<bool> configChosen{false};
std::atomic<const char*> gChooserProductName{kProductName};

// A user id becomes one folder name: no separator, not "." or "..".
bool isFolderName(const std::string& iId) {
    return iId.find('/') == std::string::npos && iId != "." && iId != "..";
}

} // namespace

namespace ResourceRedirects {

bool chooserAppliesTo(const std::string& iProductName) { return iProductName.rfind(kChooserPrefix, 0) == 0; }

bool isConfigChosen() { return configChosen.load(); }

void setProductNameForTesting(const char* iName) { gChooserProductName.store(iName ? iName : kProductName); }

} // namespace ResourceRedirects

std::wstring cIOResourceInstance::getUserIdSubPath(const std::wstring& iApplication) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    if (verbose()) Tavik::trace("getUserIdSubPath() start");
    if (iApplication == wide(kInstallerName) || iApplication == wide(kSiblingName)) {
        if (verbose()) Tavik::trace("getUserIdSubPath() end empty");
        return {};
    }
    if (!fUserIdSubPath.empty()) return fUserIdSubPath;

    std::string id = "-1";
    const std::string installerUser = std::string(kInstallerName) + "/user";
    if (resourceExist(installerUser.c_str(), kUserIdFile)) {
        std::vector<char> content;
        loadTextFile(installerUser.c_str(), kUserIdFile, content);  // ends with a zero byte
        const CSVParser<char> table(content.data(), -1, ',', '"', '\r', '\n');
        id = table.GetCell(0, 0);
    }
    // The id names a folder below the user folder; it may not lead anywhere else.
    if (!isFolderName(id)) MARZEL_THROW(std::runtime_error(kBadUserId + id));
    if (verbose()) Tavik::trace("getUserIdSubPath() end userId: %s", id.c_str());
    fUserIdSubPath = wide(id) + L"/";  // last: a failure above leaves nothing stored
    return fUserIdSubPath;
}

std::optional<std::wstring> cIOResourceInstance::findRedirect(const std::wstring& iApplication,
                                                              const std::wstring& iGivenApplication,
                                                              const std::string& iDomain) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    std::string fileDomain = utf8(iApplication) + "/" + kNoRedirect + "app";
    std::string filePath = kRedirectFile;

    if (ResourceRedirects::chooserAppliesTo(gChooserProductName.load())) {
        const std::string chooserDomain = utf8(iApplication) + "/" + kNoRedirect + "user";
        // The chooser window (offered once per process while Option is held) is not built on
        // this platform; its one chance passes all the same.
        configChosen.store(true);
        if (resourceExist(chooserDomain.c_str(), kDefaultConfigFile)) {
            fileDomain = chooserDomain;
            filePath = kDefaultConfigFile;
        }
    }

    if (!resourceExist(fileDomain.c_str(), filePath.c_str())) return std::nullopt;
    std::vector<char> content;
    loadTextFile(fileDomain.c_str(), filePath.c_str(), content);  // ends with a zero byte
    const std::wstring text = wide(content.data());
    const CSVParser<wchar_t> table(text.c_str(), static_cast<int64_t>(text.size()), L',', L'"', L'\r', L'\n');

    for (int32_t row = 0; row < table.GetRowCount(); ++row) {
        const std::wstring name = table.GetCell(row, 0);
        if (utf8(name) != iDomain) continue;
        std::wstring folder = table.GetCell(row, 1);  // empty when the rows have one cell
        if (folder.empty() || folder.back() != L'/') folder += L'/';
        if (iDomain == "user") folder += getUserIdSubPath(iApplication);
        if (verbose()) {
            Tavik::trace("Domain redirected: %ls/%s = %ls", iGivenApplication.c_str(), utf8(name).c_str(), folder.c_str());
            Tavik::trace("getPath end %s %s", iDomain.c_str(), utf8(folder).c_str());
        }
        return folder;
    }
    return std::nullopt;
}

std::wstring cIOResourceInstance::getPath(const std::wstring& iApplication, const std::string& iDomainWithPrefix) {
    if (verbose()) Tavik::trace("getPath start %s", iDomainWithPrefix.c_str());
    std::string domain = iDomainWithPrefix;
    bool noOverride = false;
    bool noRedirect = false;
    if (domain.compare(0, kPrefixLength, kNoRedirect) == 0) {
        noOverride = noRedirect = true;
        domain.erase(0, kPrefixLength);
    } else if (domain.compare(0, kPrefixLength, kNoOverride) == 0) {
        noOverride = true;
        domain.erase(0, kPrefixLength);
    }
    const std::wstring application = iApplication.empty() ? defaultApplication(domain) : iApplication;
    const std::wstring overrideName = L"installData_" + wide(domain);

    if (!noOverride) {
        std::vector<std::wstring> candidates;
        if (!iApplication.empty()) {
            candidates.push_back(getPath(iApplication, std::string(kNoOverride) + "prg") + iApplication +
                                 L".app/Contents/Resources/installData/" + overrideName);
        } else {
            const std::wstring binary = getBinaryFolder();
            candidates.push_back(binary + wide(getBinaryName()) + L"/Contents/Resources/installData/" + overrideName);
            candidates.push_back(binary + L"installData/" + overrideName);
        }
        for (const auto& candidate : candidates) {
            if (PemFiles::Path(candidate).exists()) {
                const std::wstring folder = candidate + L"/";
                if (verbose())
                    Tavik::trace("Domain overridden: %ls/%s = %ls", iApplication.c_str(), domain.c_str(), folder.c_str());
                return folder;
            }
        }
    }

    if (!noRedirect) {
        if (auto redirect = findRedirect(application, iApplication, domain)) return *redirect;
    }

    std::wstring folder;
    if (domain == "app" || domain == "sound") {
        folder = getSystemPath("app") + wide(kMakerName) + L"/" + application + L"/" +
                 (domain == "app" ? L"App/" : L"Sound Data/");
    } else {
        folder = getSystemPath(domain);
        if (domain == "user") {
            folder += application + L"/" + getUserIdSubPath(application);
        } else if (domain == "extmidi") {
            folder += application + L"/External MIDI Files/";
        } else if (domain == "logs") {
            folder += wide(kProductName) + L" Logs/";
        } else if (domain == "prg") {
            if (application != wide(kInstallerName)) folder += wide(kMakerName) + L"/";
        } else if (domain == "cache") {
            folder += wide(kMakerName) + L"/" + application + L"/";
        }
    }
    if (verbose()) Tavik::trace("getPath end %s %s", iDomainWithPrefix.c_str(), utf8(folder).c_str());
    return folder;
}

std::wstring cIOResourceInstance::getPath(const std::string& iDomainText) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    if (const auto found = fDomainPaths.find(iDomainText); found != fDomainPaths.end()) return found->second;
    std::wstring folder;
    const auto slash = iDomainText.find('/');
    if (slash == std::string::npos) {
        folder = getPath(std::wstring(), iDomainText);
        if (verbose()) Tavik::trace("Domain %s = %ls", iDomainText.c_str(), folder.c_str());
    } else {
        folder = getPath(wide(iDomainText.substr(0, slash)), iDomainText.substr(slash + 1));
    }
    fDomainPaths[iDomainText] = folder;
    return folder;
}

std::wstring cIOResourceInstance::getResourcePath(const char* iDomain, const char* iResourceSpec) {
    const char* spec = iResourceSpec ? iResourceSpec : "";
    if (verbose()) Tavik::trace("getResourcePath start %s %s", iDomain ? iDomain : "", spec);
    const std::string domain = iDomain ? iDomain : "";
    if (domain == "raw") return wide(spec);

    // Paths from presets, scripts and servers must stay inside their domain.
    // Resolution itself adds a prefix to an application's domain ("<app>/NOREDIRECTapp"), so
    // a text that carries one may be longer by the prefix.
    const size_t slash = domain.find('/');
    const size_t prefixAt = slash == std::string::npos ? 0 : slash + 1;
    const bool prefixed = domain.compare(prefixAt, kPrefixLength, kNoRedirect) == 0 ||
                          domain.compare(prefixAt, kPrefixLength, kNoOverride) == 0;
    if (domain.size() > kMaxDomainTextLength + (prefixed ? kPrefixLength : 0))
        MARZEL_THROW(std::runtime_error(kDomainTooLong + resourceAsString(iDomain, iResourceSpec)));
    if (spec[0] == '/' || hasDotDotComponent(spec) || hasDotDotComponent(domain))
        MARZEL_THROW(std::runtime_error(kLeavesDomain + resourceAsString(iDomain, iResourceSpec)));

    const std::wstring result = (domain.empty() ? std::wstring() : getPath(domain)) + wide(spec);
    if (verbose()) Tavik::trace("getResourcePath end %s %s: %ls", domain.c_str(), spec, result.c_str());
    return result;
}

void cIOResourceInstance::setPath(const std::string& iDomain, const std::wstring& iFolder) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    if (const auto slash = iDomain.find('/'); slash != std::string::npos) {
        for (const char* prefix : {kNoOverride, kNoRedirect}) {
            std::string variant = iDomain;
            variant.insert(slash + 1, prefix);
            if (fDomainPaths.erase(variant) > 0 && verbose()) Tavik::trace("clearing fDomainPaths:%s", variant.c_str());
        }
    }
    fDomainPaths[iDomain] = iFolder;
}

const char* cIOResourceInstance::getBinaryName() {
    static const std::string sBinaryName = std::string(kProductName) + ".app";
    return sBinaryName.c_str();
}

bool cIOResourceInstance::lacksSystemFolder(const char* iDomain) {
    const std::string domain = iDomain ? iDomain : "";
    if (domain.empty() || domain == "raw") return false;
    Tavik::cQuietThrows quiet;
    try {
        (void)getPath(domain);
    } catch (const xNoSystemFolder&) {
        return true;
    } catch (const std::exception&) {
        // Raised again, and traced, by the resolution that follows.
    }
    return false;
}

bool cIOResourceInstance::resourceExist(const char* iDomain, const char* iResourceSpec) {
    if (lacksSystemFolder(iDomain)) return false;
    return resourcePath(iDomain, iResourceSpec).exists();
}

bool cIOResourceInstance::existsResourceFolder(const char* iDomain, const char* iResourceSpec) {
    if (lacksSystemFolder(iDomain)) return false;
    return resourcePath(iDomain, iResourceSpec).isDirectory();
}

int64_t cIOResourceInstance::getResourceSize(const char* iDomain, const char* iResourceSpec) {
    const PemFiles::PathInfo info = resourcePath(iDomain, iResourceSpec).getInfo();
    return static_cast<int64_t>(info.size.high) * 4294967296LL + static_cast<int64_t>(info.size.low);
}

std::string cIOResourceInstance::getResourceModifiedTime(const char* iDomain, const char* iResourceSpec) {
    const PemFiles::PathInfo info = resourcePath(iDomain, iResourceSpec).getInfo();
    std::time_t seconds = static_cast<std::time_t>(info.modificationTime.convertToCTime());
    if (seconds == 0) seconds = std::time(nullptr);
    std::tm local {};
    localtime_r(&seconds, &local);
    char text[512];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d - %H-%M-%S", &local);
    return std::string(text, length);
}

void cIOResourceInstance::setPermissionsRecursive(const char* iDomain, const char* iResourceSpec) {
    (void)resourcePath(iDomain, iResourceSpec);  // validates the address; permissions stay as installed
}

int64_t cIOResourceInstance::getFreeDiskSpace(const char* iPath) {
    if (!iPath || !iPath[0]) return -1;
    struct statvfs volume {};
    if (::statvfs(iPath, &volume) != 0) return -1;
    return static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
}

pResourceLock cIOResourceInstance::lockResource(const char* iDomain, const char* iResourceSpec) {
    if (!iDomain || !iResourceSpec) MARZEL_THROW(std::runtime_error(kNullResource));
    const std::string name = getResourceLockName(iDomain, iResourceSpec);
    auto lock = std::make_shared<cResourceLock>(name.c_str());
    if (!lock->isTaken()) return {};
    return lock;
}

bool cIOResourceInstance::isResourceLocked(const char* iDomain, const char* iResourceSpec) {
    return !lockResource(iDomain, iResourceSpec);
}

//==== free functions ====

pIOResourceInstance createIOResourceInstance() { return std::make_shared<cIOResourceInstance>(); }

std::wstring getSystemPath(const std::string& iDomain) {
    if (iDomain == "root") return L"/";
    if (iDomain == "binary") return getBinaryFolder();
    for (const auto& entry : kDomainTable) {
        if (iDomain != entry.fName) continue;
        const std::string folder = systemFolder(entry.fFolder);
        if (folder.empty() || !isDirectoryPath(folder)) MARZEL_THROW(xNoSystemFolder(kNotADirectory));
        const std::wstring result = wide(withSeparator(folder) + entry.fSubFolder);
        if (verbose()) Tavik::trace("getSystemPath: %s = %ls", iDomain.c_str(), result.c_str());
        return result;
    }
    MARZEL_THROW(std::runtime_error(kUnknownDomain + iDomain));
}

std::wstring findResourcePath(iIOResourceInstance& iIO, const char* iDomain, const char* iResourceSpec) {
    Tavik::cQuietThrows quiet;
    try {
        return iIO.getResourcePath(iDomain, iResourceSpec);
    } catch (const std::exception&) {
        return {};
    }
}

std::string getApplicationPackageName(const char* iApplication) {
    const std::string text = std::string("com.").append(kMakerName).append(".").append(iApplication ? iApplication : "");
    std::string result;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

std::wstring getBinaryFolder() {
    {
        std::lock_guard<std::mutex> lock(gBinaryFolderLock);
        if (!gBinaryFolderOverride.empty()) return gBinaryFolderOverride;
    }
    Dl_info info {};
    std::string file;
    if (::dladdr(reinterpret_cast<void*>(&getBinaryFolder), &info) != 0 && info.dli_fname) file = info.dli_fname;
    // A relative path with a folder in it was opened from the folder current at load time (the
    // host may have changed its folder since); a bare name (a program found on the PATH) names
    // no folder, and /proc/self/exe below does.
    bool relative = false;
    if (!file.empty() && file[0] != '/') {
        relative = file.find('/') != std::string::npos && gFolderAtLoad[0] == '/';
        file = relative ? std::string(gFolderAtLoad) + "/" + file : std::string();
    }
    // A program started through a link (an installed bin/halverd-render) names the link: the
    // binary folder is the one the file itself lives in.
    if (!file.empty()) {
        if (char* real = ::realpath(file.c_str(), nullptr)) {
            file = real;
            std::free(real);
        } else if (relative) {
            file.clear();  // not where the load-time folder puts it: no answer
        }
    }
    if (file.empty()) {
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        file = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string("/");
    }
    return wide(file.substr(0, file.rfind('/') + 1));
}

void setBinaryFolderForTesting(const std::wstring& iFolder) {
    std::lock_guard<std::mutex> lock(gBinaryFolderLock);
    gBinaryFolderOverride = iFolder;
}

std::string getResourceLockName(const char* iDomain, const char* iResourceSpec) {
    return std::string("Tavik/") + (iDomain ? iDomain : "") + "__" + createFileResourceId(iResourceSpec ? iResourceSpec : "");
}

std::string resourceAsString(const char* iDomain, const char* iResourceSpec) {
    if (!iDomain) return "NULL";
    return std::string(iDomain) + ":" + (iResourceSpec ? iResourceSpec : "NULL");
}

std::string createFileResourceId(const std::string& iResourcePath) {
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(iResourcePath.size());
    for (const char c : iResourcePath) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          (byte != 0 && std::string_view("-+.()_ ").find(c) != std::string_view::npos);
        if (keep) {
            id += c;
        } else {
            id += '%';
            id += kHex[byte >> 4];
            id += kHex[byte & 15];
        }
    }
    return id;
}

//==== cResourceLock ====

std::string cResourceLock::getLockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime && runtime[0] == '/' && isDirectoryPath(runtime)) {
        folder = std::string(runtime) + "/" + kLockFolderName;
    } else if (const std::string cache = inHome("/.cache"); !cache.empty() && Tavik::makeUserFolder(cache)) {
        folder = cache + "/" + kLockFolderName;
    } else {
        // No runtime folder and no home to keep a cache in (a service's user, a container): a
        // folder of this user's own in the temporary folder. Another user may have made one of
        // that name first; the lock folder's checks then take no lock in it.
        const std::string temporary = xdgFolder("TMPDIR", "/tmp");
        folder = (isDirectoryPath(temporary) ? temporary : "/tmp") + "/" + kLockFolderName + "-" +
                 std::to_string(::geteuid());
    }
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

std::string cResourceLock::getLockFilePath(const std::string& iName) {
    std::string file = createFileResourceId(iName);
    if (file.size() > kMaxLockFileName) {
        uint64_t hash = 1469598103934665603ull;  // FNV-1a keeps long names apart
        for (const char c : iName) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, "~%016llx", static_cast<unsigned long long>(hash));
        file = file.substr(0, kMaxLockFileName - 17) + suffix;
    }
    return getLockFolder() + "/" + file;
}

namespace {
// The lock folder must be ours, a real folder and private; anything else takes no lock.
bool lockFolderIsSafe(const std::string& iFolder) {
    struct stat info {};
    if (::lstat(iFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
    if ((info.st_mode & 077) != 0 && ::chmod(iFolder.c_str(), 0700) != 0) return false;
    return true;
}

// The files of the locks held here, for removeHeldLockFilesForSignal. A lock claims its slot,
// path and all, before it makes its file, and gives it back only once the file is gone; only
// the one that moves a slot out of "held" (its lock giving up, or a signal's handler) removes
// the file, while the lock is still held: so a handler never removes a file that another
// process has taken since, and never misses one that a thread of this process is making.
enum eHeldLockSlot : int {
    kSlotFree,
    kSlotOwned,     // the lock's own thread is making or removing its file (signals blocked there)
    kSlotHeld,      // the path is whole and the lock held
    kSlotRemoving,  // a signal's handler has the file: the process is ending
};
struct cHeldLockSlot {
    std::atomic<int> fState{kSlotFree};
    char fPath[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");
constexpr int kHeldLockSlots = 64;  // a lock beyond them is only not removed by a signal
cHeldLockSlot gHeldLocks[kHeldLockSlots];
// Set by a signal's handler before it looks at the slots: the process is ending, and no lock
// is taken any more (its file could be made after the handler has looked).
std::atomic<bool> gEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

// A slot owned, with iPath in it, or -1 when none is free (the lock's file is then only not
// removed by a signal).
int claimLockSlot(const std::string& iPath) {
    if (iPath.size() >= PATH_MAX) return -1;
    for (int slot = 0; slot < kHeldLockSlots; ++slot) {
        int free = kSlotFree;
        // In one order with the process's end (a handler sets it, then looks at the slots; a
        // lock claims its slot, then looks at the end), so that one of the two sees the other.
        if (!gHeldLocks[slot].fState.compare_exchange_strong(free, kSlotOwned)) continue;
        std::memcpy(gHeldLocks[slot].fPath, iPath.c_str(), iPath.size() + 1);
        return slot;
    }
    return -1;
}
} // namespace

void cResourceLock::removeHeldLockFilesForSignal() {
    gEnding.store(true);
    for (cHeldLockSlot& slot : gHeldLocks) {
        // A lock half made or half given up: its thread has signals blocked and ends it soon.
        int state = PemThreads::waitInSignalHandlerWhile(slot.fState, kSlotOwned);
        if (state == kSlotHeld && slot.fState.compare_exchange_strong(state, kSlotRemoving, std::memory_order_acquire))
            ::unlink(slot.fPath);
    }
}

cResourceLock::cResourceLock(const char* iName) {
    const std::string name = iName ? iName : "";
    fPath = getLockFilePath(name);
    const std::string folder = fPath.substr(0, fPath.rfind('/'));
    const PemThreads::SignalsBlocked blocked;  // from the slot's claim until the file is made and listed
    const int slot = claimLockSlot(fPath);
    // A holder removes the file as it lets go: a file locked just after its holder removed it
    // is no longer the lock, so the file is opened afresh (a few times at most). A process that
    // a signal is ending takes no lock: the handler may have looked at the slots already.
    for (int attempt = 0; attempt < kLockAttempts && !fTaken && !gEnding.load() && lockFolderIsSafe(folder);
         ++attempt) {
        fFile = ::open(fPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        struct stat info {};
        if (fFile >= 0 && (::fstat(fFile, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fFile);
            fFile = -1;
        }
        if (fFile < 0) break;
        if (::flock(fFile, LOCK_EX | LOCK_NB) != 0) {  // held by another
            ::close(fFile);
            fFile = -1;
            break;
        }
        struct stat named {};
        if (::lstat(fPath.c_str(), &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino) {
            fTaken = true;
        } else {
            ::close(fFile);
            fFile = -1;
        }
    }
    if (slot >= 0) {
        gHeldLocks[slot].fState.store(fTaken ? kSlotHeld : kSlotFree, std::memory_order_release);
        fSignalSlot = fTaken ? slot : -1;
    }
    if (verbose()) Tavik::trace("cResourceLock(%p): %s (%s)", static_cast<void*>(this), name.c_str(), fTaken ? "taken" : "not taken");
}

bool cResourceLock::isHeldInThisProcess(const std::string& iName) {
    const std::string path = getLockFilePath(iName);
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    struct stat lockFile {};
    if (!lockFolderIsSafe(folder) || ::lstat(path.c_str(), &lockFile) != 0 || !S_ISREG(lockFile.st_mode)) return false;
    // The kernel names an open file by its path with every link resolved; only a descriptor
    // whose name is the lock file's is looked at further, so no other open file is touched.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return false;
    const std::string target = std::string(resolved) + path.substr(slash);
    std::free(resolved);
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr) return false;
    std::vector<char> link(target.size() + 1);  // one byte more: a longer name shows as longer
    bool held = false;
    while (!held) {
        const dirent* entry = ::readdir(descriptors);
        if (entry == nullptr) break;
        const ssize_t length = ::readlinkat(::dirfd(descriptors), entry->d_name, link.data(), link.size());
        if (length < 0 || std::string_view(link.data(), static_cast<size_t>(length)) != target) continue;
        struct stat open {};
        held = ::fstatat(::dirfd(descriptors), entry->d_name, &open, 0) == 0 && open.st_dev == lockFile.st_dev &&
               open.st_ino == lockFile.st_ino;
    }
    ::closedir(descriptors);
    return held;
}

cResourceLock::~cResourceLock() {
    if (verbose()) Tavik::trace("cResourceLock(%p): killed: (%s)", static_cast<void*>(this), fTaken ? "taken" : "not taken");
    if (fFile < 0) return;
    const PemThreads::SignalsBlocked blocked;
    if (fSignalSlot >= 0) {
        int held = kSlotHeld;
        // A signal's handler has the file and ends the process: the lock stays held until then.
        if (!gHeldLocks[fSignalSlot].fState.compare_exchange_strong(held, kSlotOwned, std::memory_order_acquire))
            return;
    }
    ::unlink(fPath.c_str());  // while still held, so no taker can lock the old file and count it
    ::close(fFile);           // closing the only descriptor gives the flock up
    if (fSignalSlot >= 0) gHeldLocks[fSignalSlot].fState.store(kSlotFree, std::memory_order_release);
}

//==== sounds in memory ====

#include "MarzelUserResourceCache.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
constexpr const char* kParseWavUnknownFormat = "parseWav UNKNOWN FORMAT";
constexpr const char* kParseWavTooManySamples = "parseWav sample count exceeds the data";
constexpr uint32_t kRiffTag = 0x46464952u;  // "RIFF" read as a little-endian word
constexpr uint32_t kFormTag = 0x4D524F46u;  // "FORM"
} // namespace

void cRawByteReader::readBytes(int iPosition, int iCount, uint8_t* oBuffer) {
    if (fData == nullptr || oBuffer == nullptr || iPosition < 0 || iCount <= 0 || iPosition >= fSize) return;
    std::memcpy(oBuffer, fData + iPosition, static_cast<size_t>(std::min(iCount, fSize - iPosition)));
}

void parseWav(int iSize, const unsigned char* iData, std::vector<float>& oSamples, int* oChannels, int* oRate) {
    if (iData == nullptr || iSize < 4) MARZEL_THROW(std::runtime_error(kParseWavUnknownFormat));
    const uint32_t tag = static_cast<uint32_t>(iData[0]) | static_cast<uint32_t>(iData[1]) << 8 |
                         static_cast<uint32_t>(iData[2]) << 16 | static_cast<uint32_t>(iData[3]) << 24;
    cRawByteReader source(iSize, iData);
    std::unique_ptr<PemAudioFiles::AudioReader> reader;
    if (tag == kRiffTag) {
        reader = std::make_unique<PemAudioFiles::WAVReader>(source);
    } else if (tag == kFormTag) {
        reader = std::make_unique<PemAudioFiles::AIFFReader>(source);
    } else {
        MARZEL_THROW(std::runtime_error(kParseWavUnknownFormat));
    }
    const int frames = reader->getFrameCount();
    const int channels = reader->getChannelCount();
    // Every sample takes at least one byte of the file: a count beyond the data is a lie.
    const int64_t count = static_cast<int64_t>(frames) * channels;
    if (frames < 0 || channels < 1 || count > iSize) MARZEL_THROW(std::runtime_error(kParseWavTooManySamples));
    oSamples.resize(static_cast<size_t>(count));
    if (count > 0) reader->readInterleavedFloatAudio(0, frames, oSamples.data());
    if (oChannels != nullptr) {
        *oChannels = channels;
        if (oRate != nullptr) *oRate = static_cast<int>(reader->getSampleRate());
    }
}

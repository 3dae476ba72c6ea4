// Running other programs: a program of an installed domain (extracted first when it ships
// as a zip archive), a file handed to the desktop's opener, an http or https address shown
// in the browser. Processes are started with posix_spawn and an argument vector, never
// through a shell, and a detached thread reaps each child.
#include "MarzelResourcesInternal.h"

#include "LogUtils.h"
#include "PemFiles.h"
#include "StringUtils.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of this variable to the program. Children get it as their
// environment, so they inherit that of this process.
extern char** environ;

namespace {

constexpr const char* kLaunchFailed = "Error: systemExecute: LSOpenApplication: ";
constexpr const char* kUnknownType = "Error: systemExecute expected 'exe', 'web' or 'file'";
constexpr const char* kNotAllowed = "Error: systemExecute: not allowed from domain ";
constexpr const char* kRestartUnsupported = "restartAsAdmin() is not supported on this platform";
constexpr const char* kChmodFailed = "setAsExecutable() failed: ";
constexpr const char* kOpener = "xdg-open";
// Octal, so the leading zero matters. The mode replaces the file's permission bits, it is not
// added to them.
constexpr mode_t kExecutableMode = 0755;

bool verbose() { return gLogUtilsTraceVerbose; }

std::string utf8(const std::wstring& iText) { return ConvertToUTF8(iText); }
std::wstring wide(const char* iText) { return ConvertToWideStringFromUTF8(iText ? iText : ""); }

// Returns 0 once the child has started, otherwise an errno value; nothing is thrown for a refused
// start, so that each caller can choose between false and an exception. The argv array only
// borrows the strings of iArgv, which therefore have to outlive the spawn call.
int spawnProcess(const std::vector<std::string>& iArgv, bool iBackground) {
    if (iArgv.empty() || iArgv[0].empty()) return EINVAL;
    std::vector<char*> argv;
    for (const auto& argument : iArgv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int status = posix_spawn_file_actions_init(&actions);
    if (status != 0) return status;
    status = posix_spawnattr_init(&attributes);
    if (status != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return status;
    }
    if (iBackground) {
        // Detached from our terminal and our streams: a session of its own, nothing open.
        for (int stream = 0; stream < 3 && status == 0; ++stream) status = posix_spawn_file_actions_addclose(&actions, stream);
        if (status == 0) status = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    pid_t child = -1;
    if (status == 0) {
        // A name without a slash, such as "xdg-open", is looked up in PATH; one with a slash, such
        // as "/opt/a/run", is started exactly as written.
        const bool searchPath = iArgv[0].find('/') == std::string::npos;
        status = searchPath ? posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ)
                            : posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return status;

    // Without a wait the ended child would stay as a zombie. The thread holds its own copy of the
    // process id and repeats a wait that a signal interrupts. The exit status is dropped, so a 0
    // from here means started, not succeeded.
    std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

// Atomic, since one thread may replace the function while another is starting a program.
std::atomic<ResourceLaunch::SpawnFunction> gSpawn{&spawnProcess};

int spawn(const std::vector<std::string>& iArgv, bool iBackground) { return gSpawn.load()(iArgv, iBackground); }

// The domain name of a domain text, without the application and the prefix.
std::string domainNameOf(const char* iDomain) {
    std::string domain = iDomain ? iDomain : "";
    // Only the text up to the first slash goes: "x/NOREDIRECTprg" becomes "NOREDIRECTprg" here and
    // "prg" after the loop below.
    if (const size_t slash = domain.find('/'); slash != std::string::npos) domain.erase(0, slash + 1);
    for (const char* prefix : {"NOREDIRECT", "NOOVERRIDE"})
        if (domain.compare(0, std::strlen(prefix), prefix) == 0) domain.erase(0, std::strlen(prefix));
    return domain;
}

void requireInstalledDomain(const char* iDomain) {
    // The error text names the domain as the caller gave it, with application and prefix, since
    // that is what the caller can recognise.
    if (!ResourceLaunch::isInstalledDomain(iDomain))
        MARZEL_THROW(std::runtime_error(kNotAllowed + std::string(iDomain ? iDomain : "NULL")));
}

bool isExecutableFile(const std::wstring& iPath) {
    struct stat info {};
    // stat follows links, so a link to a program counts as one. Folders usually carry execute bits
    // too, hence the test for a regular file. One execute bit of the three is enough, and a path
    // that cannot be read gives false.
    return ::stat(utf8(iPath).c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

bool hasWebScheme(const std::string& iAddress) {
    for (const char* scheme : {"http://", "https://"})
        if (CompareByteStringsNoCase(iAddress.substr(0, std::strlen(scheme)), scheme) == 0) return true;
    return false;
}

bool hasZipExtension(const std::string& iResourceSpec) {
    // Only the text behind the last dot counts: "tools/run.ZIP" matches, "run.zip.txt" does not. A
    // match means the text ends in four characters of extension, which execute() relies on when it
    // shortens the path.
    const size_t dot = iResourceSpec.rfind('.');
    return dot != std::string::npos && CompareByteStringsNoCase(iResourceSpec.substr(dot + 1), "zip") == 0;
}

} // namespace

//==== seams and policy ====

ResourceLaunch::SpawnFunction ResourceLaunch::setSpawnFunction(SpawnFunction iFunction) {
    // Returns the function that was active, so a caller can put it back later. Null selects
    // spawnProcess again; gSpawn is thus never null, and spawn() calls it without a test.
    return gSpawn.exchange(iFunction != nullptr ? iFunction : &spawnProcess);
}

bool ResourceLaunch::isInstalledDomain(const char* iDomain) {
    // Names must match exactly, including case. A null domain gives an empty name, which is not in
    // the list and so is not installed.
    static const char* const kInstalled[] = {"app",     "sound",    "app_mq", "prg",      "prg_x86", "binary",
                                             "vst",     "vst_x86",  "au",     "au_x86",   "aax",     "aax_x86",
                                             "rtas",    "rtas_x86", "gbi",    "gbi_x86"};
    const std::string domain = domainNameOf(iDomain);
    for (const char* name : kInstalled)
        if (domain == name) return true;
    return false;
}

//==== starting ====

bool cIOResourceInstance::systemExecute(const char* iType, const std::wstring& iPath, const std::wstring& iArguments) {
    if (verbose()) Tavik::trace("systemExecute: %ls (%ls)", iPath.c_str(), iArguments.c_str());
    const std::string type = iType ? iType : "";
    const std::string path = utf8(iPath);
    // A "file" with an execute bit falls through to the direct start below, while other files go
    // to the opener. This is the same test execute() uses for its domain check, so the two have to
    // stay in step.
    if (type == "web" || (type == "file" && !isExecutableFile(iPath))) {
        // The opener gets the address or the path as its only argument.
        const int status = spawn({kOpener, path}, false);
        // A failed opener is traced and reported as false, unlike the direct start below, which
        // throws.
        if (status != 0) Tavik::trace("systemExecute: %s failed: %s", kOpener, std::strerror(status));
        return status == 0;
    }
    if (type == "exe" || type == "exe_bg" || type == "file") {
        // The whole argument text becomes one argv element: "-a -b" arrives as a single argument,
        // not as two.
        const int status = spawn({path, utf8(iArguments)}, type == "exe_bg");
        if (status != 0) MARZEL_THROW(std::runtime_error(kLaunchFailed + std::string(std::strerror(status))));
        return true;
    }
    MARZEL_THROW(std::runtime_error(kUnknownType));
}

bool cIOResourceInstance::execute(const char* iType, const char* iDomain, const char* iResourceSpec,
                                  const char* iArguments, bool /*iFlag*/) {
    const std::string type = iType ? iType : "";
    // For this type iResourceSpec is the address itself, so no path is resolved and the domain
    // plays no part.
    if (type == "web") {
        const std::string address = iResourceSpec ? iResourceSpec : "";
        if (!hasWebScheme(address)) {
            Tavik::trace("systemExecute: refused address (http and https only): %s", address.c_str());
            return false;
        }
        return systemExecute(iType, wide(iResourceSpec), wide(iArguments));
    }

    std::wstring path = getResourcePath(iDomain, iResourceSpec);
    const std::string spec = iResourceSpec ? iResourceSpec : "";
    const bool zipped = hasZipExtension(spec);
    // Programs start only from installed domains: a script cannot run what it downloaded.
    if (type == "exe" || type == "exe_bg" || zipped) requireInstalledDomain(iDomain);
    // The archive is unpacked into its own folder: "tools/run.zip" extracts to "tools", and a spec
    // without a slash gives an empty folder spec. The domain check above has to come first,
    // because this step already writes files.
    if (zipped) {
        const size_t slash = spec.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : spec.substr(0, slash);
        extractFile(iDomain, iResourceSpec, iDomain, folder.c_str());
        path.resize(path.size() - 4);  // the program is named like the archive, without ".zip"
    }
    // Tested only now, because an extracted program does not exist at this path before the
    // extraction. A file without an execute bit passes from any domain and goes to the opener.
    if (type == "file" && isExecutableFile(path)) requireInstalledDomain(iDomain);
    return systemExecute(iType, path, wide(iArguments));
}

void cIOResourceInstance::restartAsAdmin(const char* /*iArguments*/) {
    // Privilege elevation is not done here; the host is never asked to quit.
    MARZEL_THROW(std::runtime_error(kRestartUnsupported));
}

void cIOResourceInstance::setAsExecutable(const char* iDomain, const char* iResourceSpec) {
    const std::wstring path = getResourcePath(iDomain, iResourceSpec);
    if (verbose()) Tavik::trace("setAsExecutable: %ls", path.c_str());
    // Checked before the chmod, so a file outside the installed domains never gets its execute
    // bits here.
    requireInstalledDomain(iDomain);
    if (::chmod(utf8(path).c_str(), kExecutableMode) != 0) {
        // Saved at once, since building the message may call functions that change errno.
        const int status = errno;
        MARZEL_THROW(std::runtime_error(kChmodFailed + std::string(std::strerror(status)) + " | resource: " +
                                        resourceAsString(iDomain, iResourceSpec)));
    }
}

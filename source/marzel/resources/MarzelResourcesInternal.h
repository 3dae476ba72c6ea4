// The resource file system's one implementation, shared by its source files: resolution
// and the simple operations (MarzelResources.cpp), loading, saving, copies, moves and
// folders (MarzelResourceFileOps.cpp), running programs (MarzelResourceLaunch.cpp).
// Threads: any thread; only the path cache is guarded, the file operations take no lock.
#pragma once

#include "MarzelResources.h"
#include "PemFiles.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class cIOResourceInstance final : public iIOResourceInstance {
public:
    std::wstring getResourcePath(const char* iDomain, const char* iResourceSpec) override;
    void setPath(const std::string& iDomain, const std::wstring& iFolder) override;
    const char* getBinaryName() override;
    bool resourceExist(const char* iDomain, const char* iResourceSpec) override;
    bool isResourceLocked(const char* iDomain, const char* iResourceSpec) override;
    pResourceLock lockResource(const char* iDomain, const char* iResourceSpec) override;
    int64_t getResourceSize(const char* iDomain, const char* iResourceSpec) override;
    std::string getResourceModifiedTime(const char* iDomain, const char* iResourceSpec) override;
    bool existsResourceFolder(const char* iDomain, const char* iResourceSpec) override;
    void loadTextFile(const char* iDomain, const char* iResourceSpec, std::vector<char>& oContent) override;
    void saveFile(const char* iDomain, const char* iResourceSpec, const char* iData, int iCount, bool iAppend) override;
    void setPermissionsRecursive(const char* iDomain, const char* iResourceSpec) override;
    void copyFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                  const char* iDestinationResourceSpec, bool iRecursive) override;
    bool moveRenameFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                        const char* iDestinationResourceSpec, bool iNoThrow) override;
    void extractFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                     const char* iDestinationResourceSpec) override;
    bool execute(const char* iType, const char* iDomain, const char* iResourceSpec, const char* iArguments,
                 bool iFlag) override;
    void restartAsAdmin(const char* iArguments) override;
    void setAsExecutable(const char* iDomain, const char* iResourceSpec) override;
    int64_t getFreeDiskSpace(const char* iPath) override;
    void createFolder(const char* iDomain, const char* iResourceSpec, bool iIsFile) override;
    bool isFolderEmpty(const char* iDomain, const char* iResourceSpec) override;

    // Makes a folder and every missing folder above it, top-down. Never creates a folder
    // directly in a mount root ("/Volumes", "/media", "/mnt", "/run/media/<user>"), and
    // refuses to go on below an existing file.
    static void createDirPath(const PemFiles::Path& iTarget);
    // Copies a file, or merges a folder tree into another one, entry by entry. Symbolic
    // links are copied as links and never descended into.
    static void copyRecursive(PemFiles::Path& iSrcPath, PemFiles::Path& iDstPath);
    // Deletes a file or a folder tree; a symbolic link is deleted, never followed.
    static void eraseRecursive(PemFiles::Path& iPath);

private:
    // Whether iDomain resolves to a system folder that is not there and cannot be made (no
    // usable home): nothing is there then. Asked quietly: any other failure (an unknown
    // domain) is left to the resolution that follows, which raises it as always.
    bool lacksSystemFolder(const char* iDomain);
    std::wstring getPath(const std::string& iDomainText);
    std::wstring getPath(const std::wstring& iApplication, const std::string& iDomain);
    std::wstring getUserIdSubPath(const std::wstring& iApplication);
    // The folder that "config.txt" of the effective application gives the domain (prefix
    // removed), or nothing when no row names it. iGivenApplication only appears in traces.
    std::optional<std::wstring> findRedirect(const std::wstring& iApplication, const std::wstring& iGivenApplication,
                                             const std::string& iDomain);
    PemFiles::Path resourcePath(const char* iDomain, const char* iResourceSpec) {
        return PemFiles::Path(getResourcePath(iDomain, iResourceSpec));
    }
    // Starts a program ("exe", "exe_bg", an executable "file") or hands a file or an
    // address to the desktop's opener ("file", "web").
    static bool systemExecute(const char* iType, const std::wstring& iPath, const std::wstring& iArguments);

    // Resolution re-enters itself when it reads configuration resources, hence recursive.
    std::recursive_mutex fLock;
    std::map<std::string, std::wstring> fDomainPaths;
    std::wstring fUserIdSubPath;  // guarded by fLock; computed once per object
};

namespace ResourceRedirects {

// Whether a product of this name has the configuration chooser: only "Marzel …" products.
bool chooserAppliesTo(const std::string& iProductName);
// Whether the chooser's one chance in this process has passed (process-wide, never reset).
bool isConfigChosen();
// Test seam: the product name the chooser check sees; nullptr restores the real one.
void setProductNameForTesting(const char* iName);

} // namespace ResourceRedirects

namespace ResourceLaunch {

// Starts argv[0] with the argument vector, without a shell, in a new session with its
// standard streams closed when iBackground is set; returns 0 or the errno value of the
// failure. A name without "/" is looked up in PATH.
using SpawnFunction = int (*)(const std::vector<std::string>& iArgv, bool iBackground);

// Test seam: replaces the spawner and returns the previous one; nullptr restores the real one.
SpawnFunction setSpawnFunction(SpawnFunction iFunction);

// Whether programs of this domain text may be started or made executable: only the
// installed domains qualify (app, sound, app_mq, prg, binary and the plug-in folders).
bool isInstalledDomain(const char* iDomain);

} // namespace ResourceLaunch

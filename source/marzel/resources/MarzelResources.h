// The resource file system: every file the engine reads or writes is named by a resource
// domain ("app", "user", "Nimbolt/app" …) and a path relative to that domain's folder.
// This header gives the interface, domain resolution and the named inter-process locks.
// Threads: any thread; the path cache is guarded by one recursive mutex inside the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class cResourceLock;
using pResourceLock = std::shared_ptr<cResourceLock>;

class iIOResourceInstance {
public:
    virtual ~iIOResourceInstance() = default;

    // Absolute path of a resource. "raw" takes an absolute path as it is; every other
    // domain refuses paths that are absolute or step out with "..".
    virtual std::wstring getResourcePath(const char* iDomain, const char* iResourceSpec) = 0;
    // Replaces the cached folder of a domain text (the folder ends with "/").
    virtual void setPath(const std::string& iDomain, const std::wstring& iFolder) = 0;
    virtual const char* getBinaryName() = 0;
    virtual bool resourceExist(const char* iDomain, const char* iResourceSpec) = 0;
    virtual bool isResourceLocked(const char* iDomain, const char* iResourceSpec) = 0;
    // The lock, or an empty pointer when another holder has it. The path need not exist.
    virtual pResourceLock lockResource(const char* iDomain, const char* iResourceSpec) = 0;
    virtual int64_t getResourceSize(const char* iDomain, const char* iResourceSpec) = 0;
    // Local time "%Y-%m-%d - %H-%M-%S" of the last change of the content.
    virtual std::string getResourceModifiedTime(const char* iDomain, const char* iResourceSpec) = 0;
    virtual bool existsResourceFolder(const char* iDomain, const char* iResourceSpec) = 0;
    // The whole file followed by one zero byte (size = file size + 1). Files of 2 GiB - 1
    // bytes and more are refused.
    virtual void loadTextFile(const char* iDomain, const char* iResourceSpec, std::vector<char>& oContent) = 0;
    // Replaces the file through a temporary file beside it (folders made as needed), so a
    // reader sees the old or the new content, never a mix; with iAppend and an existing
    // file, adds the bytes at its end in place.
    virtual void saveFile(const char* iDomain, const char* iResourceSpec, const char* iData, int iCount,
                          bool iAppend) = 0;
    virtual void setPermissionsRecursive(const char* iDomain, const char* iResourceSpec) = 0;
    // Copies a file or folder, replacing the destination; when that fails and iRecursive is
    // set, merges the source into the destination entry by entry.
    virtual void copyFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                          const char* iDestinationResourceSpec, bool iRecursive) = 0;
    // Moves or renames; with both destination texts null, deletes the source tree. With
    // iNoThrow a failure returns false instead of raising.
    virtual bool moveRenameFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                const char* iDestinationDomain, const char* iDestinationResourceSpec, bool iNoThrow) = 0;
    // Extracts a zip archive into a folder (made when missing); a file that is no zip
    // archive extracts nothing.
    virtual void extractFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                             const char* iDestinationResourceSpec) = 0;
    // Hands a resource to the system: "exe" and "exe_bg" start a program of an installed
    // domain, "file" opens a file, "web" an http or https address (given as the path).
    virtual bool execute(const char* iType, const char* iDomain, const char* iResourceSpec, const char* iArguments,
                         bool iFlag) = 0;
    // Not supported here: always raises.
    virtual void restartAsAdmin(const char* iArguments) = 0;
    // Mode 0755 for a file of an installed domain.
    virtual void setAsExecutable(const char* iDomain, const char* iResourceSpec) = 0;
    // Bytes available to unprivileged users on the volume of a plain path; -1 on failure.
    virtual int64_t getFreeDiskSpace(const char* iPath) = 0;
    // Makes the folder and its missing ancestors; with iIsFile, the folder that holds the path.
    virtual void createFolder(const char* iDomain, const char* iResourceSpec, bool iIsFile) = 0;
    // True when the folder has no entry at all (dot files count as entries).
    virtual bool isFolderEmpty(const char* iDomain, const char* iResourceSpec) = 0;
};

using pIOResourceInstance = std::shared_ptr<iIOResourceInstance>;

pIOResourceInstance createIOResourceInstance();

// The system folder of a domain name, ending with "/". Throws std::runtime_error
// "getSystemPath: Unknown domain: <name>" for names it does not know.
std::wstring getSystemPath(const std::string& iDomain);

// iIO's getResourcePath, or an empty path when the address cannot be resolved (its system
// folder is no folder and cannot be made: a file where ~/.local/state belongs, say). For what
// the engine goes on without, the trace log above all; the failure is answered here, so it
// writes no exception's lines.
std::wstring findResourcePath(iIOResourceInstance& iIO, const char* iDomain, const char* iResourceSpec);

// "com.tavikaudio.<name>": the identifier under which an application's preferences live.
std::string getApplicationPackageName(const char* iApplication);

// The folder that holds the loaded engine binary, ending with "/".
std::wstring getBinaryFolder();
// Test seam: points "binary" at another folder (an empty text restores the real one).
void setBinaryFolderForTesting(const std::wstring& iFolder);

// Names a resource in error texts: "domain:path", "NULL" for a null domain or path.
std::string resourceAsString(const char* iDomain, const char* iResourceSpec);

// The path with every byte but letters, digits and "-+.()_ " written as "%xx".
std::string createFileResourceId(const std::string& iResourcePath);

// "Tavik/<domain>__<file resource id of the path>": the name a resource is locked under.
std::string getResourceLockName(const char* iDomain, const char* iResourceSpec);

// A named lock between processes, held while the object lives. Lock files live in a
// per-user folder of mode 0700; the name is escaped into a single file name and the file
// is held with flock, so a second lock of one name is not taken, in this process either.
// A held lock's file exists only while it is held: the holder removes it before letting go,
// and a taker checks that the file it locked is still the one the name stands for.
class cResourceLock {
public:
    explicit cResourceLock(const char* iName);
    ~cResourceLock();
    cResourceLock(const cResourceLock&) = delete;
    cResourceLock& operator=(const cResourceLock&) = delete;

    bool isTaken() const { return fTaken; }

    // The folder that holds the lock files (created 0700 on first use).
    static std::string getLockFolder();
    // The file that stands for a lock name inside that folder.
    static std::string getLockFilePath(const std::string& iName);
    // Whether a lock of this name is held by this process through a descriptor of its own:
    // taken by another copy of the engine in the process (each plug-in bundle carries one).
    // Only the process's own table of open files is asked, never what a file says, so a lock
    // file that a dead process left, or a process elsewhere with the same number, never counts.
    static bool isHeldInThisProcess(const std::string& iName);
    // For the handler of a signal that ends the process (any thread, async-signal-safe): removes
    // the files of the locks this process holds, and no other file. The locks stay held until
    // the process ends, as their objects are never given up after this.
    static void removeHeldLockFilesForSignal();

private:
    std::string fPath;
    int fFile = -1;
    bool fTaken = false;
    int fSignalSlot = -1;  // where removeHeldLockFilesForSignal finds the file, if anywhere
};

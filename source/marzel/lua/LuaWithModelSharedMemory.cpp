// The shared-memory procedures: one zero-terminated text of at most 999 bytes in a segment of
// 1000 bytes, named by the script, kept in a per-user shared-memory object of mode 0600 that is
// refused when it belongs to someone else or is open to others. Every access holds the
// inter-process resource lock of the name. An update calls a global function of the owner's
// state with the old text as a string argument (never as source text). Texts are read and
// written through the descriptor, so a segment that another process cuts gives an error.
#include "LuaWithModelSharedProc.h"

#include "LogUtils.h"
#include "MarzelGlobals.h"
#include "PemThreads.h"
#include "SharedMemoryData.h"

#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

constexpr size_t kSegmentBytes = cSharedMemoryData::kSegmentBytes;
constexpr size_t kMaxNameBytes = 64;
constexpr const char* kLockDomain = "Nimbolt/app";
constexpr const char* kObjectPrefix = "TavikAudio-";
constexpr int kLockRetryMs = 10;
constexpr int kLockGiveUpMs = 5000;
constexpr const char* kBadParameters = "() Bad parameters!";
constexpr const char* kBadName = "() bad segment name: ";
constexpr const char* kBadFunction = "() bad function name: ";
constexpr const char* kLockBusy = "() lock busy: ";
constexpr const char* kTooSmall = "shared memory segment too small: ";
constexpr const char* kForeignSegment = "shared memory segment of another user refused: ";
constexpr const char* kOpenSegment = "shared memory segment open to other users refused: ";

[[noreturn]] void refuse(const char* iProc, const char* iWhat, const std::string& iDetail = std::string()) {
    MARZEL_THROW(std::runtime_error(std::string(iProc) + iWhat + iDetail));
}

bool isSegmentName(const std::string& iName) {
    return !iName.empty() && iName.size() <= kMaxNameBytes &&
           std::all_of(iName.begin(), iName.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

bool isIdentifier(const std::string& iName) {
    if (iName.empty() || iName.size() > 255 || (iName[0] >= '0' && iName[0] <= '9')) return false;
    return std::all_of(iName.begin(), iName.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The segment name at iIndex, checked.
std::string segmentName(const LuaValueList& iArguments, size_t iIndex, const char* iProc) {
    if (iArguments.size() <= iIndex) refuse(iProc, kBadParameters);
    const std::string& name = iArguments[iIndex].asString();
    if (!isSegmentName(name)) refuse(iProc, kBadName, name);
    return name;
}

// The lock of the segment's name: asked once, or (iWait) again every 10 ms for up to 5 s.
pResourceLock lockSegment(const std::string& iName, bool iWait, const char* iProc) {
    const pMarzelGlobals globals = getMarzelGlobals();
    pResourceLock lock = globals->lockResource(kLockDomain, iName.c_str(), false);
    for (int waited = 0; !lock && iWait && waited < kLockGiveUpMs; waited += kLockRetryMs) {
        PemThreads::Thread::sleep(kLockRetryMs);
        lock = globals->lockResource(kLockDomain, iName.c_str(), false);
    }
    if (!lock && iWait) refuse(iProc, kLockBusy, iName);
    return lock;
}

[[noreturn]] void systemFailure(int iError = errno) { MARZEL_THROW(std::runtime_error(std::strerror(iError))); }

void writeAll(int iFile, const char* iBytes, size_t iSize) {
    for (size_t done = 0; done < iSize;) {
        const ssize_t put = ::pwrite(iFile, iBytes + done, iSize - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) systemFailure();
        done += static_cast<size_t>(put);
    }
}

// A protected call of a global function with one string argument, from C++.
struct cUpdateCall {
    const char* fFunction;
    const char* fText;
    size_t fSize;
    int fStatus = 0;
    std::string fMessage;
    int fResultCount = 0;
    int fResultType = LUA_TNIL;
    std::string fResult;
};

void callUpdate(lua_State* iL, void* iData) {
    auto* call = static_cast<cUpdateCall*>(iData);
    const int base = lua_gettop(iL);
    lua_getglobal(iL, call->fFunction);
    lua_pushlstring(iL, call->fText, call->fSize);
    call->fStatus = lua_pcall(iL, 1, LUA_MULTRET, 0);
    if (call->fStatus != 0) {
        Diluculum::errorTextOf(iL, call->fMessage);
    } else {
        call->fResultCount = lua_gettop(iL) - base;
        if (call->fResultCount > 0) {
            call->fResultType = lua_type(iL, base + 1);
            if (call->fResultType == LUA_TSTRING) {
                size_t size = 0;
                const char* text = lua_tolstring(iL, base + 1, &size);
                call->fResult.assign(text, size);
            }
        }
    }
    lua_settop(iL, base);
}

} // namespace

//==== one process's view of a segment ====

cSharedMemoryData::cSharedMemoryData(const std::string& iName, bool iWritable) : fName(iName), fWritable(iWritable) {
    Tavik::cScopeTrace scope(true);
    scope("cSharedMemoryData::cSharedMemoryData(const char *, int)");
    if (gLogUtilsTraceVerbose) Tavik::trace("new %s, %d", iName.c_str(), iWritable ? 1 : 0);
    const std::string object = std::string("/").append(cLuaWithModelSharedProc::sharedMemoryObjectName(iName));
    const int access = iWritable ? O_RDWR : O_RDONLY;
    int file = ::shm_open(object.c_str(), access | O_CREAT | O_EXCL, 0600);
    if (file >= 0) {
        ::fchmod(file, 0600);  // ours: the umask may have taken bits away
    } else if (errno == EEXIST) {
        file = ::shm_open(object.c_str(), access, 0);
    }
    if (file < 0) systemFailure();
    // The name is predictable and the folder shared by all users: trust only what this user
    // made, and check the object opened, not the name.
    struct stat info {};
    const bool statted = ::fstat(file, &info) == 0;
    const int error = errno;
    if (!statted || info.st_uid != ::geteuid() || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != 0600) {
        ::close(file);
        if (!statted) systemFailure(error);
        MARZEL_THROW(std::runtime_error(
            (info.st_uid != ::geteuid() ? kForeignSegment : kOpenSegment) + fName));
    }
    fFile = file;
}

cSharedMemoryData::~cSharedMemoryData() {
    if (fFile >= 0) ::close(fFile);
}

size_t cSharedMemoryData::checkedSize() {
    struct stat info {};
    if (::fstat(fFile, &info) != 0) systemFailure();
    auto size = static_cast<size_t>(std::max<off_t>(info.st_size, 0));
    if (!fWritable) return size;
    if (size == 0) {
        if (::ftruncate(fFile, static_cast<off_t>(kSegmentBytes)) != 0) systemFailure();
        size = kSegmentBytes;  // zero-filled: the empty text
    }
    if (size < kSegmentBytes) MARZEL_THROW(std::runtime_error(kTooSmall + fName));
    return size;
}

bool cSharedMemoryData::readText(std::string& oText) {
    const size_t size = std::min(checkedSize(), kSegmentBytes);
    if (size == 0) return false;
    char bytes[kSegmentBytes];
    const ssize_t got = ::pread(fFile, bytes, size, 0);
    if (got < 0) systemFailure();
    // Cut since the size was read: a writer needs all of its bytes, a reader takes what is left.
    if (fWritable && static_cast<size_t>(got) < kSegmentBytes) MARZEL_THROW(std::runtime_error(kTooSmall + fName));
    oText.assign(bytes, strnlen(bytes, static_cast<size_t>(got)));
    return true;
}

void cSharedMemoryData::writeText(const std::string& iText) {
    checkedSize();
    writeAll(fFile, iText.c_str(), std::min(iText.size() + 1, kSegmentBytes));
}

void cSharedMemoryData::clear() {
    checkedSize();
    const char zeros[kSegmentBytes] = {};
    writeAll(fFile, zeros, kSegmentBytes);
}

std::string cLuaWithModelSharedProc::sharedMemoryObjectName(const std::string& iSegmentName) {
    return kObjectPrefix + std::to_string(::getuid()) + "-" + iSegmentName;
}

cSharedMemoryData* cLuaWithModelSharedProc::getSharedMemoryData(const std::string& iName, bool iWritable) {
    auto found = fSegments.find(iName);
    // A writer needs a writable view: one opened for reading only is replaced.
    if (found == fSegments.end() || (iWritable && !found->second->writable())) {
        auto view = std::make_unique<cSharedMemoryData>(iName, iWritable);
        found = fSegments.insert_or_assign(iName, std::move(view)).first;
        if (gLogUtilsTraceVerbose) Tavik::trace("Created shared memory: %s", iName.c_str());
    }
    return found->second.get();
}

//==== the procedures ====

void cLuaWithModelSharedProc::getOrCreateSharedMemory(const LuaValueList& iArguments, LuaValueList& oResults) {
    const std::string name = segmentName(iArguments, 1, "getOrCreateSharedMemory");
    const pResourceLock lock = lockSegment(name, false, "getOrCreateSharedMemory");
    if (!lock) return;
    std::string text;
    getSharedMemoryData(name, true)->readText(text);
    oResults.emplace_back(std::move(text));
}

void cLuaWithModelSharedProc::getSharedMemory(const LuaValueList& iArguments, LuaValueList& oResults) {
    const std::string name = segmentName(iArguments, 1, "getSharedMemory");
    const pResourceLock lock = lockSegment(name, false, "getSharedMemory");
    if (!lock) return;
    std::string text;
    if (getSharedMemoryData(name, false)->readText(text)) oResults.emplace_back(std::move(text));
}

void cLuaWithModelSharedProc::setSharedMemory(const LuaValueList& iArguments, LuaValueList& oResults) {
    const char* proc = "setSharedMemory";
    if (iArguments.size() < 4) refuse(proc, kBadParameters);
    const std::string name = segmentName(iArguments, 2, proc);
    const std::string function = iArguments[3].asString();
    if (!isIdentifier(function)) refuse(proc, kBadFunction, function);
    if (!fLua) refuse(proc, kBadParameters);
    const pResourceLock lock = lockSegment(name, true, proc);
    cSharedMemoryData* segment = getSharedMemoryData(name, true);
    std::string old;
    segment->readText(old);
    cUpdateCall call{function.c_str(), old.data(), old.size()};
    Diluculum::callProtected(fLua->getLua()->getState(), callUpdate, &call);
    if (call.fStatus != 0) Diluculum::throwLuaError(call.fStatus, call.fMessage);
    if (call.fResultCount == 0) return;
    if (call.fResultType != LUA_TSTRING)
        MARZEL_THROW(Diluculum::TypeMismatchError("string", lua_typename(nullptr, call.fResultType)));
    if (call.fResult.size() >= kSegmentBytes) return;
    segment->writeText(call.fResult);  // checks the size again: the object is not ours alone
    oResults.emplace_back(true);
}

void cLuaWithModelSharedProc::clearSharedMemory(const LuaValueList& iArguments, LuaValueList&) {
    const std::string name = segmentName(iArguments, 1, "clearSharedMemory");
    const pResourceLock lock = lockSegment(name, true, "clearSharedMemory");
    getSharedMemoryData(name, true)->clear();
}

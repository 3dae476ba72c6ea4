// The shared-memory procedures: one zero-terminated text of at most 999 bytes in a segment of
// 1000 bytes, named by the script, kept in a per-user shared-memory object of mode 0600. Every
// access holds the inter-process resource lock of the name. An update calls a global function
// of the owner's state with the old text as a string argument (never as source text), and
// every access checks the segment's current size first: another process may have cut it.
#include "LuaWithModelSharedProc.h"

#include "LogUtils.h"
#include "MarzelGlobals.h"
#include "PemThreads.h"
#include "SharedMemoryData.h"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace bip = boost::interprocess;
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

// The text of a view: the bytes up to the first zero, never past what may be read.
std::string textOf(const char* iData, size_t iSize) { return std::string(iData, strnlen(iData, iSize)); }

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
    bip::permissions permissions;
    permissions.set_permissions(0600);
    const std::string object = cLuaWithModelSharedProc::sharedMemoryObjectName(iName);
    fObject = std::make_shared<bip::shared_memory_object>(bip::open_or_create, object.c_str(),
                                                          iWritable ? bip::read_write : bip::read_only, permissions);
}

cSharedMemoryData::~cSharedMemoryData() = default;  // unmaps and closes; the segment stays

char* cSharedMemoryData::getData(size_t& oSize) {
    bip::offset_t size = 0;
    fObject->get_size(size);
    if (!fWritable) {
        if (size <= 0) return nullptr;
        if (!fRegion) fRegion = std::make_shared<bip::mapped_region>(*fObject, bip::read_only);
        oSize = std::min(static_cast<size_t>(size), fRegion->get_size());
        return static_cast<char*>(fRegion->get_address());
    }
    bool sized = false;
    if (size == 0) {
        fObject->truncate(static_cast<bip::offset_t>(kSegmentBytes));
        sized = true;
    } else if (size < static_cast<bip::offset_t>(kSegmentBytes)) {
        MARZEL_THROW(std::runtime_error(kTooSmall + fName));
    }
    if (!fRegion) fRegion = std::make_shared<bip::mapped_region>(*fObject, bip::read_write, 0, kSegmentBytes);
    char* data = static_cast<char*>(fRegion->get_address());
    if (sized) data[0] = '\0';
    oSize = kSegmentBytes;
    return data;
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
    size_t size = 0;
    const char* data = getSharedMemoryData(name, true)->getData(size);
    oResults.emplace_back(textOf(data, size));
}

void cLuaWithModelSharedProc::getSharedMemory(const LuaValueList& iArguments, LuaValueList& oResults) {
    const std::string name = segmentName(iArguments, 1, "getSharedMemory");
    const pResourceLock lock = lockSegment(name, false, "getSharedMemory");
    if (!lock) return;
    size_t size = 0;
    const char* data = getSharedMemoryData(name, false)->getData(size);
    if (data != nullptr) oResults.emplace_back(textOf(data, size));
}

void cLuaWithModelSharedProc::setSharedMemory(const LuaValueList& iArguments, LuaValueList& oResults) {
    const char* proc = "setSharedMemory";
    if (iArguments.size() < 4) refuse(proc, kBadParameters);
    const std::string name = segmentName(iArguments, 2, proc);
    const std::string function = iArguments[3].asString();
    if (!isIdentifier(function)) refuse(proc, kBadFunction, function);
    if (!fLua) refuse(proc, kBadParameters);
    const pResourceLock lock = lockSegment(name, true, proc);
    size_t size = 0;
    char* data = getSharedMemoryData(name, true)->getData(size);
    const std::string old = textOf(data, size);
    cUpdateCall call{function.c_str(), old.data(), old.size()};
    Diluculum::callProtected(fLua->getLua()->getState(), callUpdate, &call);
    if (call.fStatus != 0) Diluculum::throwLuaError(call.fStatus, call.fMessage);
    if (call.fResultCount == 0) return;
    if (call.fResultType != LUA_TSTRING)
        MARZEL_THROW(Diluculum::TypeMismatchError("string", lua_typename(nullptr, call.fResultType)));
    if (call.fResult.size() >= kSegmentBytes) return;
    // The size again: the function ran while the lock was held, but the object is not ours.
    data = getSharedMemoryData(name, true)->getData(size);
    std::memcpy(data, call.fResult.data(), call.fResult.size());
    data[call.fResult.size()] = '\0';
    oResults.emplace_back(true);
}

void cLuaWithModelSharedProc::clearSharedMemory(const LuaValueList& iArguments, LuaValueList&) {
    const std::string name = segmentName(iArguments, 1, "clearSharedMemory");
    const pResourceLock lock = lockSegment(name, true, "clearSharedMemory");
    size_t size = 0;
    char* data = getSharedMemoryData(name, true)->getData(size);
    std::memset(data, 0, size);
}

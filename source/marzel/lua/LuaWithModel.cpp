// The connection: construction and teardown, the `cpp` class and its method table, cpp:proc,
// the fast id accessors, notifications, doString and globalCall, and the diagnostic methods.
#include "LuaWithModel.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "ThrowTracing.h"
#include "LuaMarshal.h"
#include "LuaPrelude.h"
#include "LuaUnserialize.h"
#include "MarzelGlobals.h"

#include <lua5.1/lua.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

// Names the class in kClass, the descriptor through which `cpp` is registered and pushed; the same
// text opens the "no model" error below.
constexpr const char* kClassName = "cLuaWithModelConnection";
constexpr const char* kNoModel = "cLuaWithModelConnection: no model";
constexpr const char* kNoListener = "Expected hardCodedListener!";
constexpr const char* kBadProc = "proc() Bad parameters!";
constexpr const char* kBadTrace = "trace() Bad parameters!";
constexpr const char* kBadTraceEnable = "traceEnable() Bad parameters!";
constexpr const char* kBadLuaThrow = "luaThrow() Bad parameters!";
constexpr const char* kBadAlert = "alert() Bad parameters!";
constexpr const char* kBadHookEnable = "luaDebugHookEnable() Bad parameters!";
// Serves both as the Lua error text and as the text in the throw trace when fastModelSet gets a
// value it can't store.
constexpr const char* kFastModelSet = "fastModelSet";
constexpr const char* kPreludeChunk = "--LuaWithModel";
// Written when a script switches profiling off with luaDebugHookEnable(3, false).
constexpr const char* kProfileReportPath = "Settings/lua_profile_report.txt";
constexpr const char* kDoStringScope =
    "virtual Diluculum::LuaValueList cLuaWithModelConnection::doString(const std::string &, const std::string &)";

//==== the method table ====

template <void (cLuaWithModelConnection::*kMethod)(lua_State*, const LuaValueList&, LuaValueList&)>
void thunk(void* iObject, lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    // The void pointer must have been made from a cLuaWithModelConnection pointer, not from one of
    // its two bases: static_cast from void* adjusts nothing, so a base pointer could arrive with
    // the wrong address.
    auto* connection = static_cast<cLuaWithModelConnection*>(iObject);
    // One check here covers every method in the table, so the methods themselves may use fStore
    // and fLua without asking. An object made by createFromLua has neither and fails here at each
    // call.
    if (connection == nullptr || !connection->hasModel()) throw Diluculum::LuaError(kNoModel);
    (connection->*kMethod)(iL, iArgs, oResults);
}

using C = cLuaWithModelConnection;
// The registration order scripts and later methods rely on.
const Diluculum::cLuaMethodEntry kMethods[] = {
    {"get", thunk<&C::get>},
    {"set", thunk<&C::set>},
    {"getRawDataState", thunk<&C::getRawDataState>},
    {"setRawDataState", thunk<&C::setRawDataState>},
    {"proc", thunk<&C::proc>},
    {"objectExists", thunk<&C::objectExists>},
    {"nameToId", thunk<&C::nameToId>},
    {"getName", thunk<&C::getName>},
    {"scanDomain", thunk<&C::scanDomain>},
    {"onChangeHook", thunk<&C::onChangeHook>},
    {"onChangeUnhook", thunk<&C::onChangeUnhook>},
    {"create", thunk<&C::create>},
    {"createMeta", thunk<&C::createMeta>},
    {"luaThrow", thunk<&C::luaThrow>},
    {"getParamSet", thunk<&C::getParamSet>},
    {"trace", thunk<&C::trace>},
    {"traceEnable", thunk<&C::traceEnable>},
    {"truncToFloat", thunk<&C::truncToFloat>},
    {"luaDebugHookEnable", thunk<&C::luaDebugHookEnable>},
    {"debug", thunk<&C::debug>},
    {"alert", thunk<&C::alert>},
    {"flushModelSync", thunk<&C::flushModelSync>},
    {"flushCustomObserver", thunk<&C::flushCustomObserver>},
    {"createRelationSpecParam", thunk<&C::createRelationSpecParam>},
    {"getFlatFileList", thunk<&C::getFlatFileList>},
    {"getRawResource", thunk<&C::getRawResource>},
    {"getTextResource", thunk<&C::getTextResource>},
    {"getFullPath", thunk<&C::getFullPath>},
    {"saveTextResource", thunk<&C::saveTextResource>},
    {"saveTableResource", thunk<&C::saveTableResource>},
    {"removeResource", thunk<&C::removeResource>},
    {"resourceExists", thunk<&C::resourceExists>},
    {"isResourceLocked", thunk<&C::isResourceLocked>},
    {"getResourceSize", thunk<&C::getResourceSize>},
    {"getResourceModifiedTime", thunk<&C::getResourceModifiedTime>},
    {"getResourceHash", thunk<&C::getResourceHash>},
    {"clearCache", thunk<&C::clearCache>},
    {"modelDebugDump", thunk<&C::modelDebugDump>},
};
// The count is written out again in kClass. Adding or removing a method means changing both, and
// this line stops the build if only the table was changed.
static_assert(sizeof kMethods / sizeof kMethods[0] == 38);

// Atomic because connections may be created and destroyed on different threads, although each one
// is used by a single thread at a time.
std::atomic<int32_t> gLiveConnections{0};

// Uses the default constructor, so the object has no store and no state of its own; destroyFromLua
// is the matching delete.
void* createFromLua() { return new cLuaWithModelConnection(); }
void destroyFromLua(void* iObject) { delete static_cast<cLuaWithModelConnection*>(iObject); }

const Diluculum::cLuaClass kClass = {kClassName, kMethods, 38, createFromLua, destroyFromLua};

//==== fast accessors ====

// The id argument: a number (or numeric string) truncated, cut to 32 bits; else 0.
int32_t idArgument(lua_State* iL) {
    // lua_tonumber gives 0 for anything that is neither a number nor a numeric string, so a wrong
    // argument becomes id 0 instead of raising an error.
    const double value = std::trunc(static_cast<double>(lua_tonumber(iL, 1)));
    // The bounds lie just inside the int64_t range, which keeps the cast below defined. The test
    // is written as a negated "inside" because every comparison with NaN is false, so NaN also
    // ends up here.
    if (!(value > -9.2e18 && value < 9.2e18)) return -1;  // NaN and huge numbers name no object
    // Going through uint32_t keeps the low 32 bits: 4294967298.7 is truncated to 4294967298 and
    // becomes id 2, while -1.5 becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(value)));
}

// Store calls run no Lua, but a direct listener may throw; its text goes to oError.
enum eFastKind { kFastFloat, kFastString };
// No C++ exception may travel through Lua's C frames, so the outcome leaves as a bool and a text
// in the caller's buffer. A text longer than the buffer is cut; with 512 bytes, 511 characters and
// the terminator remain.
bool fastSet(Model::iStore* iStore, int32_t iId, eFastKind iKind, float iValue, const char* iText, char* oError,
             size_t iErrorSize) noexcept {
    try {
        if (iKind == kFastFloat) {
            iStore->setFloat(iId, iValue);
        } else {
            iStore->setString(iId, iText, -1);
        }
        return true;
    } catch (const std::exception& e) {
        std::snprintf(oError, iErrorSize, "%s", e.what());
    } catch (...) {
        std::snprintf(oError, iErrorSize, "%s", "Unknown exception caught by wrapper.");
    }
    return false;
}

// Upvalues: the store, the connection. Reads the object's string or float.
int fastModelGet(lua_State* iL) {
    // Both upvalues are bare pointers that own nothing. They stay valid because the connection
    // holds the store and its destructor closes the state before the members go.
    auto* store = static_cast<Model::iStore*>(lua_touserdata(iL, lua_upvalueindex(1)));
    const int32_t id = idArgument(iL);
    // A string object reads as float 0, so only a 0 needs the kind asked.
    const float value = store->getFloat(id);
    // Any value other than 0 is returned after a single store call. An object that really holds 0
    // costs the extra getType and is then pushed as the number 0.
    if (value != 0.0f || store->getType(id) != Model::kTypeString) {
        lua_pushnumber(iL, value);
        return 1;
    }
    // Strings of up to 512 bytes are read without asking Lua for a buffer.
    char local[512];
    const int32_t size = store->getStringSize(id);
    char* buffer = local;
    int32_t room = static_cast<int32_t>(sizeof local);
    if (size > room) {
        room = size;
        // A longer string gets a buffer owned by Lua. Should lua_pushlstring raise an
        // out-of-memory error, the collector frees it, whereas memory from new would be lost with
        // the jump.
        buffer = static_cast<char*>(lua_newuserdata(iL, static_cast<size_t>(room)));
    }
    const int32_t got = store->getString(id, buffer, room);
    // The result ends at the first zero byte or after the count getString returned, whichever
    // comes first. A negative count is taken as 0 and gives an empty string.
    lua_pushlstring(iL, buffer, strnlen(buffer, static_cast<size_t>(got > 0 ? got : 0)));
    // The userdata lies directly under the new string; removing it leaves the string as the top
    // value.
    if (buffer != local) lua_remove(iL, -2);
    return 1;
}

int fastModelSet(lua_State* iL) {
    auto* store = static_cast<Model::iStore*>(lua_touserdata(iL, lua_upvalueindex(1)));
    auto* connection = static_cast<cLuaWithModelConnection*>(lua_touserdata(iL, lua_upvalueindex(2)));
    const int32_t id = idArgument(iL);
    // A plain array, since lua_error may leave by longjmp and skip destructors; a std::string in
    // this frame could leak its storage.
    char error[512];
    bool ok = true;
    // The Lua type of the value decides how it is stored, not the kind of the object: true is
    // stored as 1.0, 5 as a float and "5" as a string, with no numeric conversion.
    switch (lua_type(iL, 2)) {
    case LUA_TBOOLEAN:
        ok = fastSet(store, id, kFastFloat, lua_toboolean(iL, 2) ? 1.0f : 0.0f, nullptr, error, sizeof error);
        break;
    case LUA_TNUMBER:
        ok = fastSet(store, id, kFastFloat, static_cast<float>(lua_tonumber(iL, 2)), nullptr, error, sizeof error);
        break;
    case LUA_TSTRING: ok = fastSet(store, id, kFastString, 0.0f, lua_tostring(iL, 2), error, sizeof error); break;
    // Reached for nil, a missing value, tables, functions and the like. lua_error doesn't return,
    // so this branch needs no break.
    default:
        connection->traceThrowSite(iL, kFastModelSet, __FILE__, __LINE__);
        lua_pushstring(iL, kFastModelSet);
        lua_error(iL);
    }
    if (!ok) {
        // Lua copies the text here, before the jump abandons the frame that holds the array.
        lua_pushstring(iL, error);
        lua_error(iL);
    }
    // Nothing has been pushed on this path, so the result is the last argument: fastModelSet(id,
    // 0.5) gives back 0.5.
    return 1;
}

//==== calls into Lua ====

struct cGlobalCall {
    const char* fName;
    double fArgument;
    // Either 0 or 1, because callGlobal pushes at most one number. A larger count would make
    // lua_pcall take stack slots that hold no arguments.
    int fArgumentCount;
    int fStatus = 0;
    std::string fMessage;
};

// Runs inside callProtected, because looking up the global can itself raise an error. Errors of
// the called function are caught by lua_pcall and leave as a status and text in the struct; a
// missing global fails the same way, as a call of a nil value.
void callGlobal(lua_State* iL, void* iData) {
    auto* call = static_cast<cGlobalCall*>(iData);
    lua_getglobal(iL, call->fName);
    if (call->fArgumentCount > 0) lua_pushnumber(iL, call->fArgument);
    call->fStatus = lua_pcall(iL, call->fArgumentCount, 0, 0);
    if (call->fStatus != 0) Diluculum::errorTextOf(iL, call->fMessage);
}

// The C++ exception is thrown only after callProtected has returned, so it doesn't start among
// Lua's C frames. The struct may live on the caller's stack, as the call is finished by then.
void runGlobal(lua_State* iL, cGlobalCall& ioCall) {
    Diluculum::callProtected(iL, callGlobal, &ioCall);
    if (ioCall.fStatus != 0) Diluculum::throwLuaError(ioCall.fStatus, ioCall.fMessage);
}

// Carries the two pointers through the single void* that callProtected hands on.
struct cSetup {
    cLuaWithModelConnection* fConnection;
    Model::iStore* fStore;
};

// Fills the globals that scripts build on. It has to run before the prelude, which may already use
// `cpp` and the fast accessors.
void setupConnection(lua_State* iL, void* iData) {
    auto* setup = static_cast<cSetup*>(iData);
    LuaMarshal_open(iL);
    lua_pushlightuserdata(iL, setup->fStore);
    lua_pushlightuserdata(iL, setup->fConnection);
    lua_pushcclosure(iL, fastModelGet, 2);
    lua_setglobal(iL, "fastModelGet");
    lua_pushlightuserdata(iL, setup->fStore);
    lua_pushlightuserdata(iL, setup->fConnection);
    lua_pushcclosure(iL, fastModelSet, 2);
    lua_setglobal(iL, "fastModelSet");
    lua_pushcfunction(iL, LuaUnserialize_luaFunction);
    lua_setglobal(iL, "unserializeNoThrow");
    setup->fConnection->diagnostics().attach(iL);
    Diluculum::registerClass(iL, kClass);
    Diluculum::pushObject(iL, kClass, setup->fConnection, false);
    lua_setglobal(iL, "cpp");
}

} // namespace

//==== construction and teardown ====

pLuaWithModel LuaWithModel_createInstance(Model::pStore iStore, std::shared_ptr<iMarzelGlobals> iGlobals,
                                          iHardCodedLuaListener* iListener, Model::ObserverHandle iCreatorHandle,
                                          bool iOpenLibraries, Diluculum::eLuaAllocator iAllocator) {
    return std::make_shared<cLuaWithModelConnection>(std::move(iStore), std::move(iGlobals), iListener,
                                                     std::move(iCreatorHandle), iOpenLibraries, iAllocator);
}

cLuaWithModelConnection::cLuaWithModelConnection() = default;

// Counting in a member rather than in the constructor bodies covers both constructors, and keeps
// the count balanced when the larger one throws: members already built are destroyed even though
// the destructor of the connection doesn't run.
cLuaWithModelConnection::cLiveCounter::cLiveCounter() { gLiveConnections.fetch_add(1); }
cLuaWithModelConnection::cLiveCounter::~cLiveCounter() { gLiveConnections.fetch_sub(1); }

cLuaWithModelConnection::cLuaWithModelConnection(Model::pStore iStore, std::shared_ptr<iMarzelGlobals> iGlobals,
                                                 iHardCodedLuaListener* iListener,
                                                 Model::ObserverHandle iCreatorHandle, bool iOpenLibraries,
                                                 Diluculum::eLuaAllocator iAllocator)
    : fStore(std::move(iStore)), fGlobals(std::move(iGlobals)), fCreatorHandle(std::move(iCreatorHandle)),
      fListener(iListener), fModelSync(iAllocator == Diluculum::eLuaAllocator::kPool) {
    // The members were moved from the parameters, so the check has to look at fStore; iStore is
    // empty by now.
    if (!fStore) throw Diluculum::LuaError(kNoModel);
    // Changes for this handle wait in its queue until sendNotifications flushes it.
    fOwnHandle = fStore->connectObserver(*this, false);
    fLua = std::make_shared<Diluculum::LuaState>(iOpenLibraries, iAllocator);
    cSetup setup{this, fStore.get()};
    // The setup struct is needed only during this call; the closures keep the pointers themselves.
    Diluculum::callProtected(fLua->getState(), setupConnection, &setup);
    fModelSync.init(fStore);
    // Comes last because doString refuses to run until both the store and the state are in place,
    // and because the prelude should find the globals and the relation engine ready. An error in
    // it makes the construction fail.
    doString(LuaPrelude_getText(), kPreludeChunk);
}

cLuaWithModelConnection::~cLuaWithModelConnection() {
    // The state closes first, while every member still lives: its finalisers may call cpp
    // methods, which then find fLua already empty and refuse ("no model"). No debug hook may
    // report while it closes.
    if (fLua) {
        lua_sethook(fLua->getState(), nullptr, 0, 0);
        fLua.reset();
    }
    fListenIdToObjectId.clear();
    fObjectIdToListenIds.clear();
}

int32_t cLuaWithModelConnection::liveCount() { return gLiveConnections.load(); }

const Diluculum::cLuaClass& cLuaWithModelConnection::luaClass() { return kClass; }

//==== owner's operations ====

int cLuaWithModelConnection::sendNotifications(float iTime, bool iDrive) {
    // The failure text is kept and thrown anew after the handlers, once the Lua call stack has
    // been traced. The original type is lost: a std::exception leaves as a LuaError with the same
    // text, anything else as a runtime_error with a fixed text.
    if (!hasModel()) throw Diluculum::LuaError(kNoModel);
    Tavik::cScopeTrace scope(true, true);  // once per host block on the audio thread
    scope("sendNotifications");
    // An empty string needs no heap storage, so a call without a failure pays nothing for it.
    std::string failure;
    bool plain = false;
    try {
        try {
            fModelSync.doSync(iTime, iDrive);
        } catch (const char* e) {
            // Relations that never settle: traced (the throw site has written the stack), and
            // the hooks are delivered all the same; any other plain text goes on up.
            if (std::strcmp(e, kModelSyncStuck) != 0) throw;
            Tavik::trace("sendNotifications: %s", e);
        }
        return fStore->flushNotificationQueue(fOwnHandle);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        // A plain text rethrown by the inner handler also ends here, since it is no
        // std::exception; its wording isn't passed on.
        plain = true;
    }
    fDiagnostics.traceCallstack(fLua->getState());
    if (plain) MARZEL_THROW(std::runtime_error("Lua sendNotifications exception (...)"));
    MARZEL_THROW(Diluculum::LuaError(failure));
}

void cLuaWithModelConnection::globalCall(const char* iName) {
    if (!hasModel()) throw Diluculum::LuaError(kNoModel);
    // With a count of 0 the 0.0 is never pushed; the status and message start from their defaults.
    cGlobalCall call{iName, 0.0, 0};
    runGlobal(fLua->getState(), call);
}

LuaValueList cLuaWithModelConnection::doString(const std::string& iCode, const std::string& iChunkName) {
    if (!hasModel()) throw Diluculum::LuaError(kNoModel);
    Tavik::cScopeTrace scope(true);
    scope("%s", kDoStringScope);
    std::string failure;
    bool plain = false;
    try {
        return fLua->doString(iCode, iChunkName);
    } catch (const std::exception& e) {
        // Every std::exception leaves as a runtime_error with this prefix, so a caller can't tell
        // a syntax error from a run-time error by type. A chunk failing with "x" arrives as "Lua
        // doString exception: x".
        failure = std::string("Lua doString exception: ") + e.what();
    } catch (...) {
        plain = true;
    }
    fDiagnostics.traceCallstack(fLua->getState());
    if (plain) MARZEL_THROW(std::runtime_error("Lua doString exception (...)"));
    MARZEL_THROW(std::runtime_error(failure));
}

void cLuaWithModelConnection::objectChanged(int32_t iId, int32_t) {
    Tavik::cScopeTrace scope(true);
    scope("lua objectChanged(%s)", fStore->getName(iId));
    // The list is read afresh for every call: the hooks called may hook and unhook.
    for (size_t i = 0;; ++i) {
        // No iterator is kept across the Lua call, because a hook may erase the entry or make the
        // vector reallocate. The loop ends when the object has no entry or the index reaches the
        // current length. A hook that fails throws out of the loop, and the ids after it aren't
        // called.
        const auto found = fObjectIdToListenIds.find(iId);
        if (found == fObjectIdToListenIds.end() || i >= found->second.size()) break;
        cGlobalCall call{"luaModelChange", static_cast<double>(found->second[i]), 1};
        runGlobal(fLua->getState(), call);
    }
}

//==== throw sites ====

void cLuaWithModelConnection::traceThrowSite(lua_State* iL, const char* iText, const char* iFile, int iLine) noexcept {
    // Called just before lua_error, hence noexcept: an exception escaping here would replace the
    // Lua error the script is meant to get. The file and line come from the caller, so the trace
    // names its position rather than this one.
    if (!Tavik::getThrowTracing()) return;
    try {
        fDiagnostics.traceCallstack(iL);
        Tavik::detail::cThrowSiteScope site;
        Tavik::trace("Exception %s thrown at %s:%d", iText, iFile, iLine);
        Tavik::detail::traceStackAtSite();
    } catch (...) {
        // Tracing is best effort here: the caller raises its Lua error next.
    }
}

void cLuaWithModelConnection::raise(lua_State* iL, const std::string& iText) {
    // The stack is read from iL, the thread that made the call, which may be a coroutine and not
    // the main state.
    if (Tavik::getThrowTracing()) fDiagnostics.traceCallstack(iL);
    MARZEL_THROW(Diluculum::LuaError(iText));
}

//==== cpp:proc ====

void cLuaWithModelConnection::proc(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    // raise never returns, so each check guards the lines after it: iArgs[0] is read only once the
    // list is known to have an element.
    if (fListener == nullptr) raise(iL, kNoListener);
    if (iArgs.empty() || iArgs[0].type() != LuaValue::kString) raise(iL, kBadProc);
    const std::string& name = iArgs[0].asString();
    if (gLogUtilsTraceVerbose) Tavik::trace("lua proc(%s)", name.c_str());
    // The whole list is handed over, with the name still at index 0, so the script's own arguments
    // start at index 1.
    fListener->proc(name, iArgs, oResults);  // arrives empty, as the listener expects
}

//==== diagnostics ====

void cLuaWithModelConnection::trace(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    // The arguments are checked even when verbose tracing is off, so a wrong call fails the same
    // way in both settings.
    if (iArgs.size() != 1 || iArgs[0].type() != LuaValue::kString) raise(iL, kBadTrace);
    if (gLogUtilsTraceVerbose) Tavik::trace("LUA_TRACE:%s", iArgs[0].asString().c_str());
}

void cLuaWithModelConnection::traceEnable(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 1 || iArgs[0].type() != LuaValue::kBoolean) raise(iL, kBadTraceEnable);
    const bool on = iArgs[0].asBoolean();
    // The flag is read again after the switch, so each of the two lines obeys the setting in force
    // at its moment.
    if (gLogUtilsTraceVerbose) Tavik::trace("lua traceEnable(%d) pre", on ? 1 : 0);
    Tavik::verboseTracing(on, false);
    if (gLogUtilsTraceVerbose) Tavik::trace("lua traceEnable(%d) post", on ? 1 : 0);
}

void cLuaWithModelConnection::luaThrow(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 1 || iArgs[0].type() != LuaValue::kString) raise(iL, kBadLuaThrow);
    // Traces the Lua stack whether or not throw tracing is on, unlike raise, and throws a
    // LuaRunTimeError instead of a plain LuaError.
    fDiagnostics.traceCallstack(iL);
    MARZEL_THROW(Diluculum::LuaRunTimeError(iArgs[0].asString()));
}

void cLuaWithModelConnection::alert(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 1 || iArgs[0].type() != LuaValue::kString) raise(iL, kBadAlert);
    Tavik::alert(iArgs[0].asString().c_str());
}

// Does nothing but stays in the method table, so scripts that call cpp:debug() go on without an
// error or a result.
void cLuaWithModelConnection::debug(lua_State*, const LuaValueList&, LuaValueList&) {}

void cLuaWithModelConnection::luaDebugHookEnable(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 2 || iArgs[0].type() != LuaValue::kNumber || iArgs[1].type() != LuaValue::kBoolean)
        raise(iL, kBadHookEnable);
    // The mode is truncated, so 1.9 counts as 1. A number other than 1, 2 or 3 changes no flag and
    // raises no error.
    const int64_t mode = iArgs[0].asInteger();
    const bool on = iArgs[1].asBoolean();
    if (mode == 1) fDiagnostics.fCallTrace = on;
    if (mode == 2) fDiagnostics.fKeepCallstack = on;
    if (mode == 3) {
        fDiagnostics.fProfiling = on;
        // The report is taken and saved at each switch-off, even if profiling wasn't on before.
        if (!on) {
            const std::string report = fDiagnostics.takeProfileReport(iL);
            getMarzelGlobals()->saveTextResource("user", kProfileReportPath, false, report, false);
        }
    }
    // A Lua 5.1 hook belongs to a single thread. When a coroutine makes the call, both it and the
    // main state need their hook chosen again, after the flags have changed.
    lua_State* main = fLua->getState();
    fDiagnostics.chooseHook(main);
    if (iL != main) fDiagnostics.chooseHook(iL);
}

void cLuaWithModelConnection::modelDebugDump(lua_State*, const LuaValueList&, LuaValueList&) {
    // Falls back to the process-wide globals when the connection was created without its own.
    std::shared_ptr<iMarzelGlobals> globals = fGlobals ? fGlobals : getMarzelGlobals();
    globals->modelDebug(fStore, false, nullptr);
}


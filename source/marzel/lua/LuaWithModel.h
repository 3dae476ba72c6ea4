// Model-bound Lua state: a Lua 5.1 state bound to one model store, with the global user data
// `cpp` whose methods are the scripts' way into the model, the diagnostics and the owner's
// procedures (cpp:proc), the fast id accessors fastModelGet/fastModelSet, the marshal table,
// a relation engine and a queued observer handle through which model changes reach the
// script's change hooks (the Lua global luaModelChange).
// Threads: a connection is used by one thread at a time, its owner's (the audio thread for the
// engine's and the instance's states); create and destroy it off the audio thread. On the audio
// thread use a pooled state: sendNotifications and the fast accessors then allocate nothing.
#pragma once

#include "LuaDiagnostics.h"
#include "LuaState.h"
#include "Model.h"
#include "ModelSync.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class iMarzelGlobals;

// The procedure table of a state's owner. iArguments holds the procedure name at index 0 and
// the script's arguments after it; the handler appends its results to oResults (empty on
// entry) and reports a name it does not serve, or bad arguments, by throwing.
class iHardCodedLuaListener {
public:
    virtual void proc(const std::string& iName, const Diluculum::LuaValueList& iArguments,
                      Diluculum::LuaValueList& oResults) = 0;
    virtual ~iHardCodedLuaListener() = default;
};

class iLuaWithModel {
public:
    // Runs the relation engine (with iDrive its noise step at iTime first), then delivers the
    // own handle's pending changes to the hooks once; returns how many it delivered.
    virtual int sendNotifications(float iTime, bool iDrive) = 0;
    // Calls the global function iName without arguments; its results are dropped.
    virtual void globalCall(const char* iName) = 0;
    // Runs a chunk (named by the code itself when iChunkName is empty); its results in order.
    virtual Diluculum::LuaValueList doString(const std::string& iCode, const std::string& iChunkName) = 0;
    // The binding's state (owned by the connection); the connection's thread only.
    virtual Diluculum::LuaState* getLua() = 0;

protected:
    ~iLuaWithModel() = default;  // holders keep a shared pointer that deletes the concrete class
};
using pLuaWithModel = std::shared_ptr<iLuaWithModel>;

// A new state bound to iStore, with the prelude run. iListener and iCreatorHandle may be null;
// iAllocator kPool for a state that runs on the audio thread. Errors propagate.
pLuaWithModel LuaWithModel_createInstance(Model::pStore iStore, std::shared_ptr<iMarzelGlobals> iGlobals,
                                          iHardCodedLuaListener* iListener, Model::ObserverHandle iCreatorHandle,
                                          bool iOpenLibraries,
                                          Diluculum::eLuaAllocator iAllocator = Diluculum::eLuaAllocator::kMalloc);

class cLuaWithModelConnection final : public iLuaWithModel, public Model::iObserver {
public:
    // A connection made by Lua's "new": nothing bound; its methods raise "no model".
    cLuaWithModelConnection();
    cLuaWithModelConnection(Model::pStore iStore, std::shared_ptr<iMarzelGlobals> iGlobals,
                            iHardCodedLuaListener* iListener, Model::ObserverHandle iCreatorHandle,
                            bool iOpenLibraries, Diluculum::eLuaAllocator iAllocator);
    ~cLuaWithModelConnection();
    cLuaWithModelConnection(const cLuaWithModelConnection&) = delete;
    cLuaWithModelConnection& operator=(const cLuaWithModelConnection&) = delete;

    // audio thread (pooled state): no allocation in steady running, no lock, no I/O
    int sendNotifications(float iTime, bool iDrive) override;
    void globalCall(const char* iName) override;
    Diluculum::LuaValueList doString(const std::string& iCode, const std::string& iChunkName) override;
    Diluculum::LuaState* getLua() override { return fLua.get(); }
    // Delivers one change: luaModelChange(listenId) for each listen id hooked to iId.
    void objectChanged(int32_t iId, int32_t iUserId) override;

    // Hook bookkeeping behind cpp:onChangeHook: ties listen id iListenId to object iObjectId;
    // the first hook of an object registers its store listener, on the creator's handle when
    // the object's ".AudioToGui" object holds a non-zero float, else on the own handle.
    void addHook(int32_t iObjectId, int32_t iListenId);

    // The class of `cpp` (name, the 38 methods in their order).
    static const Diluculum::cLuaClass& luaClass();
    bool hasModel() const { return fStore != nullptr && fLua != nullptr; }
    // Connections alive in the process (for leak checks).
    static int32_t liveCount();

    //==== the cpp methods ====
    // Arguments after the object. Results are appended to oResults, which arrives empty and
    // keeps its storage from call to call, so steady calls allocate nothing.
    using tArgs = Diluculum::LuaValueList;
    void get(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void set(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void create(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getRawDataState(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void setRawDataState(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void proc(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void objectExists(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void nameToId(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getName(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void createMeta(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void luaThrow(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getParamSet(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void trace(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void traceEnable(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void truncToFloat(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void luaDebugHookEnable(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void debug(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void alert(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void modelDebugDump(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void onChangeHook(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void onChangeUnhook(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void flushCustomObserver(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void flushModelSync(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void createRelationSpecParam(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void scanDomain(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getFlatFileList(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getRawResource(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getTextResource(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getFullPath(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void saveTextResource(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void saveTableResource(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void removeResource(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void resourceExists(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void isResourceLocked(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getResourceSize(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getResourceModifiedTime(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void getResourceHash(lua_State* iL, const tArgs& iArgs, tArgs& oResults);
    void clearCache(lua_State* iL, const tArgs& iArgs, tArgs& oResults);

    // The bridge's throw site: the Lua call stack of iL, then the engine's throw-site lines.
    [[noreturn]] void raise(lua_State* iL, const std::string& iText);
    void traceThrowSite(lua_State* iL, const char* iText, const char* iFile, int iLine) noexcept;

    cLuaDiagnostics& diagnostics() { return fDiagnostics; }

private:
    void setOrCreate(lua_State* iL, const tArgs& iArgs, bool iCreate);
    // size (0), modified time (1) or hash (2) of an existing resource, else neutral and a message
    void resourceFact(lua_State* iL, const tArgs& iArgs, int iFact, tArgs& oResults);

    struct cLiveCounter {
        cLiveCounter();
        ~cLiveCounter();
    };
    cLiveCounter fCounted;
    Model::pStore fStore;
    std::shared_ptr<iMarzelGlobals> fGlobals;
    Model::ObserverHandle fCreatorHandle;
    Model::ObserverHandle fOwnHandle;
    std::shared_ptr<Diluculum::LuaState> fLua;
    iHardCodedLuaListener* fListener = nullptr;
    cModelSync fModelSync;

public:
    std::map<int32_t, std::vector<int32_t>> fObjectIdToListenIds;
    std::map<int32_t, int32_t> fListenIdToObjectId;

private:
    cLuaDiagnostics fDiagnostics;  // the debug flags and the per-thread records
};

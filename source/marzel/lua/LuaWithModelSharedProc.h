// The procedures that any owner of a model-bound Lua state can offer its scripts through
// cpp:proc (the editor window builds on it): HTTP requests, one of them at a time in the
// background with its result written into a model string object, and short texts shared
// between plug-in processes in named shared-memory segments.
// Threads: the procedures run on the thread of the calling state, the owner's. The background
// request runs on a worker thread of its own and touches only the store when it ends; the
// owner's destructor stops it (within about a second) and waits for it.
#pragma once

#include "LuaWithModel.h"
#include "MarzelHTTP.h"
#include "Model.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class cHttpDownloadAsync;
class cSharedMemoryData;

class cLuaWithModelSharedProc : public iHardCodedLuaListener {
public:
    cLuaWithModelSharedProc();
    ~cLuaWithModelSharedProc() override;
    cLuaWithModelSharedProc(const cLuaWithModelSharedProc&) = delete;
    cLuaWithModelSharedProc& operator=(const cLuaWithModelSharedProc&) = delete;

    // Dispatch: an empty name alerts "Err empty proc func name!"; an unknown one raises
    // "No such proc: " and the name; bad arguments raise before anything is sent or opened.
    void proc(const std::string& iName, const Diluculum::LuaValueList& iArguments,
              Diluculum::LuaValueList& oResults) override;

    // The owner sets both before its scripts run.
    void setStore(Model::pStore iStore) { fStore = std::move(iStore); }
    void setLua(pLuaWithModel iLua) { fLua = std::move(iLua); }

    // The shared-memory object that stands for a segment name of a script (per user).
    static std::string sharedMemoryObjectName(const std::string& iSegmentName);

private:
    using tArgs = Diluculum::LuaValueList;
    using tProcedure = void (cLuaWithModelSharedProc::*)(const tArgs& iArguments, tArgs& oResults);

    void httpGet(const tArgs& iArguments, tArgs& oResults);
    void httpRequest(const tArgs& iArguments, tArgs& oResults);
    void httpRequestAsync(const tArgs& iArguments, tArgs& oResults);
    void getOrCreateSharedMemory(const tArgs& iArguments, tArgs& oResults);
    void getSharedMemory(const tArgs& iArguments, tArgs& oResults);
    void setSharedMemory(const tArgs& iArguments, tArgs& oResults);
    void clearSharedMemory(const tArgs& iArguments, tArgs& oResults);

    // The view of a segment, writable or read-only, opened on first use and kept; a writable
    // one replaces a read-only one.
    cSharedMemoryData* getSharedMemoryData(const std::string& iName, bool iWritable);
    void stopWorker();

    std::map<std::string, tProcedure> fProcedures;
    std::map<std::string, std::unique_ptr<cSharedMemoryData>> fSegments;
    std::unique_ptr<cHttpDownloadAsync> fWorker;
    pLuaWithModel fLua;
    Model::pStore fStore;
};

// One request through a new client: the status (0 without a response) and the body appended
// to oResponse, or "ConnectionFailed: " and the reason. iStop (may be null) set ends the
// transfer within about a second; iTotalSeconds (0: none) ends a transfer that takes longer;
// a body of more than iMaxBytes (0: no limit) ends the transfer as a failure.
long doHttpRequest(std::string& oResponse, cHTTPRequest& ioRequest, int iTimeoutSeconds,
                   const std::atomic<bool>* iStop = nullptr, int iTotalSeconds = 0, size_t iMaxBytes = 0);
// "post" gives 1, "put" 2 (any case), every other word 0 (GET).
int httpMethodFromString(const std::string& iWord);
void addParameter(std::vector<std::pair<std::string, std::string>>& ioParameters, const std::string& iName,
                  const std::string& iValue);

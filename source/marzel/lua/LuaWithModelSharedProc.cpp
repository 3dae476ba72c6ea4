// The shared procedures: the table and its dispatch, and the HTTP procedures with their
// background worker. Every request makes its own client; a worker's stop flag is polled by
// the transfer's progress callback, so no thread is ever ended by force.
#include "LuaWithModelSharedProc.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelGlobals.h"
#include "SharedMemoryData.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

constexpr const char* kEmptyName = "Err empty proc func name!";
constexpr const char* kNoSuchProc = "No such proc: ";
constexpr const char* kDeprecated = "deprecated";
constexpr const char* kOldThreadAlive = "httpRequestAsync - Old thread still alive!";
constexpr const char* kBadHttpRequest = "httpRequest() Bad parameters!";
constexpr const char* kBadHttpRequestAsync = "httpRequestAsync() Bad parameters!";
constexpr const char* kConnectionFailed = "ConnectionFailed: ";
constexpr const char* kTotalTimeOut = "total time-out reached";
constexpr const char* kReplyTooLarge = "reply too large";
constexpr int kTransferTimeoutSeconds = 300;  // a transfer slower than 1 byte/s for this long fails
constexpr int kBlockingTotalSeconds = 30;     // httpRequest blocks its caller at most this long
constexpr int kWorkerStackBytes = 512 * 1024;

std::string withoutQuery(const std::string& iUrl) { return iUrl.substr(0, iUrl.find('?')); }

// The CA bundle shipped with the product, else none (the system's store).
std::string caBundlePath() {
    const std::string path = getMarzelGlobals()->getFullPath("app", "cacert.pem", true);
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) ? path : std::string();
}

// Collects the body; stops the transfer when asked, when the total time is up or when the
// body grows beyond its limit.
class cResponseWriter final : public iMarzelHTTPWriter {
public:
    cResponseWriter(std::string& oResponse, const std::atomic<bool>* iStop, int iTotalSeconds, size_t iMaxBytes)
        : fResponse(oResponse), fStop(iStop), fTotal(iTotalSeconds > 0),
          fDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(iTotalSeconds)), fMaxBytes(iMaxBytes) {}
    size_t write(const char* iData, size_t iSize, size_t iCount) override {
        if (stopped()) return 0;
        if (fMaxBytes != 0 && iSize * iCount > fMaxBytes - std::min(fMaxBytes, fResponse.size())) {
            fTooLarge = true;
            return 0;
        }
        fResponse.append(iData, iSize * iCount);
        return iSize * iCount;
    }
    int progress(unsigned long, unsigned long) override { return stopped() ? 1 : 0; }
    bool timedOut() const { return fTimedOut; }
    bool tooLarge() const { return fTooLarge; }

private:
    bool stopped() {
        if (fStop != nullptr && fStop->load()) return true;
        if (fTotal && std::chrono::steady_clock::now() > fDeadline) fTimedOut = true;
        return fTimedOut;
    }
    std::string& fResponse;
    const std::atomic<bool>* fStop;
    bool fTotal;
    std::chrono::steady_clock::time_point fDeadline;
    size_t fMaxBytes;
    bool fTimedOut = false;
    bool fTooLarge = false;
};

// The parameter table of a script: string names and values, in the binding's key order.
void readParameters(const LuaValue& iTable, std::vector<std::pair<std::string, std::string>>& oParameters) {
    for (const auto& [name, value] : iTable.asTable()) addParameter(oParameters, name.asString(), value.asString());
}

cHTTPRequest readRequest(const LuaValueList& iArguments, size_t iFirst) {
    cHTTPRequest request;
    request.url = iArguments[iFirst].asString();
    request.method = httpMethodFromString(iArguments[iFirst + 1].asString());
    readParameters(iArguments[iFirst + 2], request.parameters);
    return request;
}

} // namespace

//==== the background request ====

// One asynchronous request: up to fAttempts tries until one gets a response, then "status,text"
// into the string object fKey. A stopped worker writes nothing.
class cHttpDownloadAsync final : public juce::Thread {
public:
    cHttpDownloadAsync(Model::pStore iStore, std::string iKey, cHTTPRequest iRequest, int32_t iAttempts)
        : juce::Thread(juce::String::fromUTF8(iKey.c_str()), kWorkerStackBytes), fStore(std::move(iStore)),
          fKey(std::move(iKey)), fRequest(std::move(iRequest)), fAttempts(iAttempts) {}
    ~cHttpDownloadAsync() override { stop(); }

    // Owner's thread: no write starts after this returns; waits for the thread to end.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(fWriteLock);
            fStop.store(true);
        }
        waitForThreadToExit(-1);
    }

    void run() override {
        try {
            std::string response;
            long status = 0;
            for (int32_t i = 0; i < fAttempts; ++i) {
                if (fStop.load()) return;
                if (gLogUtilsTraceVerbose)
                    Tavik::trace("cHttpDownloadAsync::run() %d %s", static_cast<int>(i), withoutQuery(fRequest.url).c_str());
                response.clear();
                cHTTPRequest request = fRequest;  // the client rewrites the address in place
                status = doHttpRequest(response, request, kTransferTimeoutSeconds, &fStop);
                if (status != 0) break;
            }
            const std::string text = std::to_string(status) + "," + response;
            std::lock_guard<std::mutex> guard(fWriteLock);
            if (fStop.load()) return;
            const int32_t id = Model::nameToIdThrowOnFail(fStore, fKey.c_str());
            fStore->setString(id, text.c_str(), -1);
        } catch (const std::exception& e) {
            Tavik::trace("cHttpDownloadAsync: %s", e.what());
        } catch (...) {
            Tavik::trace("cHttpDownloadAsync: unknown exception");
        }
    }

private:
    Model::pStore fStore;
    std::string fKey;
    cHTTPRequest fRequest;
    int32_t fAttempts;
    std::atomic<bool> fStop{false};
    std::mutex fWriteLock;  // the stop flag and the result's write, one after the other
};

//==== free functions ====

long doHttpRequest(std::string& oResponse, cHTTPRequest& ioRequest, int iTimeoutSeconds,
                   const std::atomic<bool>* iStop, int iTotalSeconds, size_t iMaxBytes) {
    const bool verbose = gLogUtilsTraceVerbose;
    const std::string logPath = verbose ? Tavik::getLogPath("Curl") : std::string();
    pMarzelHTTP client = createMarzelHTTP(logPath, caBundlePath());
    std::string body;
    cResponseWriter writer(body, iStop, iTotalSeconds, iMaxBytes);
    const long status = client->makeRequest(writer, ioRequest, iTimeoutSeconds, 0, verbose);
    // As the client's own string form: a body counts unless the request failed without one.
    if ((status >= 200 && status <= 299) || (status != 0 && !body.empty())) {
        oResponse += body;
        return status;
    }
    oResponse += kConnectionFailed;
    oResponse += writer.timedOut()   ? std::string(kTotalTimeOut)
                 : writer.tooLarge() ? std::string(kReplyTooLarge)
                                     : client->getLastError();
    return status;
}

int httpMethodFromString(const std::string& iWord) {
    std::string word;
    for (const char c : iWord) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "post") return cHTTPRequest::kPostForm;
    if (word == "put") return cHTTPRequest::kPutJson;
    return cHTTPRequest::kGet;
}

void addParameter(std::vector<std::pair<std::string, std::string>>& ioParameters, const std::string& iName,
                  const std::string& iValue) {
    ioParameters.emplace_back(iName, iValue);
}

//==== the procedure table ====

cLuaWithModelSharedProc::cLuaWithModelSharedProc() {
    fProcedures["httpGet"] = &cLuaWithModelSharedProc::httpGet;
    fProcedures["httpRequest"] = &cLuaWithModelSharedProc::httpRequest;
    fProcedures["httpRequestAsync"] = &cLuaWithModelSharedProc::httpRequestAsync;
    fProcedures["getOrCreateSharedMemory"] = &cLuaWithModelSharedProc::getOrCreateSharedMemory;
    fProcedures["getSharedMemory"] = &cLuaWithModelSharedProc::getSharedMemory;
    fProcedures["setSharedMemory"] = &cLuaWithModelSharedProc::setSharedMemory;
    fProcedures["clearSharedMemory"] = &cLuaWithModelSharedProc::clearSharedMemory;
}

cLuaWithModelSharedProc::~cLuaWithModelSharedProc() {
    stopWorker();
    fProcedures.clear();
    fSegments.clear();
    fLua.reset();
    fStore.reset();
}

void cLuaWithModelSharedProc::stopWorker() {
    if (fWorker) fWorker->stop();
    fWorker.reset();
}

void cLuaWithModelSharedProc::proc(const std::string& iName, const LuaValueList& iArguments, LuaValueList& oResults) {
    if (iName.empty()) {
        Tavik::alert(kEmptyName);
        return;
    }
    const auto found = fProcedures.find(iName);
    if (found == fProcedures.end()) MARZEL_THROW(std::runtime_error(kNoSuchProc + iName));
    (this->*found->second)(iArguments, oResults);
}

//==== HTTP ====

void cLuaWithModelSharedProc::httpGet(const LuaValueList&, LuaValueList&) { Tavik::alert(kDeprecated); }

void cLuaWithModelSharedProc::httpRequest(const LuaValueList& iArguments, LuaValueList& oResults) {
    if (iArguments.size() < 4) MARZEL_THROW(std::runtime_error(kBadHttpRequest));
    cHTTPRequest request = readRequest(iArguments, 1);
    if (iArguments.size() >= 5) request.bearerToken = iArguments[4].asString();
    if (iArguments.size() >= 6) request.acceptJson = iArguments[5].asBoolean();
    std::string response;
    const long status = doHttpRequest(response, request, kTransferTimeoutSeconds, nullptr, kBlockingTotalSeconds);
    oResults.emplace_back(static_cast<double>(status));
    oResults.emplace_back(std::move(response));
}

void cLuaWithModelSharedProc::httpRequestAsync(const LuaValueList& iArguments, LuaValueList&) {
    if (iArguments.size() < 8) MARZEL_THROW(std::runtime_error(kBadHttpRequestAsync));
    const std::string key = iArguments[1].asString();
    cHTTPRequest request = readRequest(iArguments, 2);
    request.bearerToken = iArguments[5].asString();
    request.acceptJson = iArguments[6].asBoolean();
    const int64_t attempts = iArguments[7].asInteger();
    if (!fStore) MARZEL_THROW(std::runtime_error(kBadHttpRequestAsync));
    if (fWorker && fWorker->isThreadRunning()) Tavik::alert(kOldThreadAlive);
    // The old worker stops (within about a second) and writes nothing: the newer request wins.
    stopWorker();
    const int32_t clamped = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(attempts, INT32_MAX), INT32_MIN));
    fWorker = std::make_unique<cHttpDownloadAsync>(fStore, key, std::move(request), clamped);
    fWorker->startThread(juce::Thread::Priority::low);  // 3 on the old scale of 0 to 10
}

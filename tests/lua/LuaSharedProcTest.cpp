// The shared procedures' table and HTTP requests against the loopback server: method words
// and parameter order, failures as status 0, the background worker's attempts and its one
// write, and an owner that goes while a transfer stalls.
#include "GlobalsTestTree.h"
#include "DebugUtils.h"
#include "LoopbackHttpServer.h"
#include "LuaTestSupport.h"
#include "LuaWithModelSharedProc.h"
#include "MarzelGlobals.h"
#include "TraceCapture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

using Diluculum::LuaValueList;
using MarzelTest::cLoopbackHttpServer;

namespace {

// Tests compare this whole list, so the number and order of alerts matter as well as their text.
// SetUp empties it before each test, because it outlives the fixture.
std::vector<std::string> gAlerts;
bool recordAlert(const std::string&, const std::string& iMessage, void*) {
    gAlerts.push_back(iMessage);
    return true;
}

// Trace lines collected under a lock of their own: a worker thread traces while the test reads.
class cLockedTraceLines {
public:
    // The destructor puts null in place of the hook, not whatever was set before, so a hook
    // installed earlier is not brought back when this object goes. The object hands out its own
    // address, so it has to stay where it was built while the hook is set.
    cLockedTraceLines() { Tavik::setTraceHook(&cLockedTraceLines::collect, this); }
    ~cLockedTraceLines() { Tavik::setTraceHook(nullptr, nullptr); }
    // Waits up to 10 s for a line holding iText.
    bool await(const std::string& iText) {
        for (int i = 0; i < 1000; ++i) {
            {
                // The inner block releases the lock before the sleep. Held across the sleep, it
                // would keep a tracing worker waiting in collect() for most of the polling time.
                std::lock_guard<std::mutex> guard(fLock);
                for (const auto& line : fLines)
                    if (line.find(iText) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    static void collect(const char* iLine, void* iSelf) {
        auto* self = static_cast<cLockedTraceLines*>(iSelf);
        std::lock_guard<std::mutex> guard(self->fLock);
        self->fLines.emplace_back(iLine);
    }
    std::mutex fLock;
    std::vector<std::string> fLines;
};

// A server whose first connection closes without an answer and whose second answers "body".
class cFailOnceServer {
public:
    // Binding and listening finish before the thread starts, so url() works as soon as the object
    // exists. A client that connects before the first accept waits in the listen queue instead of
    // being refused.
    cFailOnceServer() {
        fSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The address was bound with port 0, which lets the system pick a free port; getsockname
        // reads back which one it picked. Test runs side by side therefore don't collide.
        socklen_t length = sizeof address;
        ::getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length);
        fPort = ntohs(address.sin_port);
        ::listen(fSocket, 4);
        fThread = std::thread([this] {
            for (int i = 0; i < 2; ++i) {
                const int connection = ::accept(fSocket, nullptr, nullptr);
                // The destructor's shutdown makes a waiting accept fail. This is how the thread
                // ends when fewer than two connections came, and without it the join would hang.
                if (connection < 0) return;
                // Connection 0 skips this block and is closed unanswered, which the client sees as
                // a failed attempt. Connection 1 is read once and answered.
                if (i == 1) {
                    char request[4096];
                    (void)::recv(connection, request, sizeof request, 0);
                    // sizeof counts the terminating zero, so the send takes one byte less. The
                    // Content-Length of 4 must match the text after the blank line, "body".
                    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
                    (void)::send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
                }
                ::close(connection);
            }
        });
    }
    ~cFailOnceServer() {
        ::shutdown(fSocket, SHUT_RDWR);
        ::close(fSocket);
        fThread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/once"; }

private:
    int fSocket = -1;
    int fPort = 0;
    std::thread fThread;
};

class LuaSharedProc : public ::testing::Test {
protected:
    // The Lua state gets the owner as a bare pointer, so the owner is built first and told of its
    // store and state afterwards. The "result" parameter comes last and is the one that background
    // requests write to.
    void SetUp() override {
        flushMarzelGlobals();
        gAlerts.clear();
        Tavik::setAlertSink(&recordAlert, nullptr);
        fStore = ModelStore_createInstance(64);
        fOwner = std::make_unique<cLuaWithModelSharedProc>();
        fLua = LuaWithModel_createInstance(fStore, nullptr, fOwner.get(), nullptr, true);
        fOwner->setStore(fStore);
        fOwner->setLua(fLua);
        fResult = fStore->createObject("result", Model::kTypeString);
    }
    // The owner goes first because its end also stops a running worker. Only then are the state,
    // the alert sink and the globals taken down, so a worker doesn't outlive what it uses.
    void TearDown() override {
        fOwner.reset();
        fLua.reset();
        Tavik::setAlertSink(nullptr, nullptr);
        flushMarzelGlobals();
    }
    LuaValueList run(const std::string& iCode) { return fLua->doString(iCode, "test"); }
    // A call that succeeds gives '(no error)' whatever it returned, so this tells only whether and
    // how a call failed. The error text comes as the script sees it, with the binding's prefix
    // that names the method.
    std::string caught(const std::string& iCall) {
        return run("local ok, e = pcall(function() return " + iCall + " end) return ok and '(no error)' or tostring(e)")
            .at(0)
            .asString();
    }
    std::string result() {
        char text[512] = {};
        fStore->getString(fResult, text, sizeof text);
        return text;
    }
    // Waits up to 10 s for the worker's write.
    std::string awaitResult() {
        // An empty text counts as not yet written. A test that sends a second request must
        // therefore set the parameter back to "" first, or this returns the older answer at once.
        // After a time-out it returns "".
        for (int i = 0; i < 1000 && result().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return result();
    }
    // The key and the address are pasted between single quotes in Lua source without escaping, so
    // neither may hold a quote or a backslash. The number of attempts is the last argument.
    std::string async(const std::string& iKey, const std::string& iUrl, int iAttempts) {
        return "cpp:proc('httpRequestAsync', '" + iKey + "', '" + iUrl + "', 'get', {}, '', false, " +
               std::to_string(iAttempts) + ")";
    }

    MarzelTest::cGlobalsTree fTree;
    cLoopbackHttpServer fServer;
    Model::pStore fStore;
    std::unique_ptr<cLuaWithModelSharedProc> fOwner;
    pLuaWithModel fLua;
    int32_t fResult = -1;
};

TEST_F(LuaSharedProc, MethodWordsAndParameterOrder) {
    const struct {
        const char* word;
        const char* method;
    } kWords[] = {{"POST", "POST"}, {"Post", "POST"}, {"post", "POST"}, {"put", "PUT"},
                  {"PUT", "PUT"},   {"get", "GET"},   {"delete", "GET"}, {"", "GET"}};
    for (const auto& w : kWords) {
        const auto results = run("return cpp:proc('httpRequest', '" + fServer.url("/echo") + "', '" + w.word +
                                 "', {b = '2', a = '1'})");
        EXPECT_EQ(results, (LuaValueList{200, "hello"})) << w.word;
        const auto request = fServer.requests().back();
        EXPECT_EQ(request.fMethod, w.method) << w.word;
        // Parameters travel in the address for GET and in the body for POST and PUT, so the search
        // has to look where the method puts them.
        const std::string& sent = request.fMethod == "GET" ? request.fTarget : request.fBody;
        const size_t a = sent.find(request.fMethod == "PUT" ? "\"a\"" : "a");
        // The search for b starts where a was found, so the check fails if b comes first. The
        // script lists b before a, which shows that the parameters are sent in key order and not
        // in the order written.
        const size_t b = sent.find(request.fMethod == "PUT" ? "\"b\"" : "b", a);
        EXPECT_TRUE(a != std::string::npos && b != std::string::npos) << w.word << ": " << sent;
    }
    // Requests are logged in the order of kWords, so index 5 is the word "get" and index 3 below
    // is "put". Reordering or inserting words shifts both numbers.
    EXPECT_EQ(fServer.requests()[5].fTarget, "/echo?dummy=0&a=1&b=2");
    EXPECT_NE(fServer.requests()[3].fBody.find("{\"a\":\"1\",\"b\":\"2\"}"), std::string::npos);

    const auto failed = run("return cpp:proc('httpRequest', 'http://127.0.0.1:" +
                            std::to_string(cLoopbackHttpServer::closedPort()) + "/', 'get', {})");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0], 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // the prefix may vary; the next check asks only that there is some.
    EXPECT_EQ(failed[1].asString().rfind("ConnectionFailed: ", 0), 0u) << failed[1].asString();
    EXPECT_GT(failed[1].asString().size(), std::string("ConnectionFailed: ").size());
}

TEST_F(LuaSharedProc, ABodyBeyondItsLimitFailsTheRequest) {
    const struct {
        // A limit of 0 means no limit. The limit itself is still allowed: the letters pass at 26
        // and fail at 25. On failure the response holds the error text alone, with nothing of the
        // part already received.
        size_t limit;
        long status;
        std::string response;
    } kCases[] = {{0, 200, cLoopbackHttpServer::kLetters},
                  {26, 200, cLoopbackHttpServer::kLetters},
                  {25, 0, "ConnectionFailed: reply too large"},
                  {1, 0, "ConnectionFailed: reply too large"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.limit);
        cHTTPRequest request;
        request.url = fServer.url("/letters");
        std::string response;
        EXPECT_EQ(doHttpRequest(response, request, 10, nullptr, 10, c.limit), c.status);
        EXPECT_EQ(response, c.response);
    }
}

TEST_F(LuaSharedProc, TableDispatchAndBadArguments) {
    // The calls name a live server, so a request sent in spite of bad arguments would show up in
    // its log at the end of the test.
    const std::string url = fServer.url("/");
    const struct {
        std::string call;
        std::string error;
    } kCases[] = {
        {"cpp:proc('httpGet', 'x')", "(no error)"},
        {"cpp:proc('')", "(no error)"},
        {"cpp:proc('nope', 1)", "Error found when calling 'proc': No such proc: nope"},
        {"cpp:proc('httpRequest', '" + url + "', 'get')", "Error found when calling 'proc': httpRequest() Bad parameters!"},
        {"cpp:proc('httpRequest', '" + url + "', 'get', {a = 1})",
         "Error found when calling 'proc': Type mismatch: 'string' was expected but 'number' was found."},
        {"cpp:proc('httpRequest', '" + url + "', 'get', {}, 'token', 1)",
         "Error found when calling 'proc': Type mismatch: 'boolean' was expected but 'number' was found."},
        {"cpp:proc('httpRequestAsync', 'result', '" + url + "', 'get', {})",
         "Error found when calling 'proc': httpRequestAsync() Bad parameters!"},
        {"cpp:proc('httpRequestAsync', 'result', '" + url + "', 'get', {}, '', false, 'x')",
         "Error found when calling 'proc': Type mismatch: 'number' was expected but 'string' was found."},
    };
    for (const auto& c : kCases) EXPECT_EQ(caught(c.call), c.error) << c.call;
    // Only the first two cases raise alerts: the old procedure name and the empty one are reported
    // this way and raise no Lua error. The other cases raise an error and leave no alert.
    EXPECT_EQ(gAlerts, (std::vector<std::string>{"deprecated", "Err empty proc func name!"}));
    EXPECT_TRUE(fServer.requests().empty());  // nothing was sent
    EXPECT_EQ(result(), "");
}

TEST_F(LuaSharedProc, AsyncAttemptsAndTheirOneWrite) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(cLoopbackHttpServer::closedPort()) + "/";
    {
        MarzelTest::cTraceCapture trace;
        // Three attempts are traced as 0, 1 and 2, so a trace with 3 would mean one too many. The
        // parameter gets status and text joined by a comma, here with status 0 because no attempt
        // got an answer.
        run(async("result", closed, 3));
        const std::string text = awaitResult();
        EXPECT_EQ(text.rfind("0,ConnectionFailed: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("0,ConnectionFailed: ").size());
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(trace.saw("cHttpDownloadAsync::run() " + std::to_string(i) + " " + closed)) << i;
        EXPECT_FALSE(trace.saw("cHttpDownloadAsync::run() 3"));
    }

    fStore->setString(fResult, "", -1);
    // With no attempts allowed nothing is transferred, yet the worker still writes its one result:
    // status 0, the comma and an empty text.
    run(async("result", closed, 0));
    EXPECT_EQ(awaitResult(), "0,");

    cFailOnceServer once;
    fStore->setString(fResult, "", -1);
    // The first attempt meets the closed connection and the second gets "body". Only the final
    // outcome is written, so the failed attempt leaves no trace in the parameter.
    run(async("result", once.url(), 2));
    EXPECT_EQ(awaitResult(), "200,body");

    fStore->setString(fResult, "", -1);
    // The count is taken before the request to show that a result name unknown to the store is
    // reported and not created.
    const int32_t objects = fStore->getObjectCount();
    cLockedTraceLines lines;
    run(async("nope", fServer.url("/"), 1));
    EXPECT_TRUE(lines.await("No such model param: nope"));
    EXPECT_EQ(fStore->getObjectCount(), objects);
    EXPECT_EQ(result(), "");
}

TEST_F(LuaSharedProc, AStalledTransferEndsWithItsOwnerAndWritesNothing) {
    // Inside the transfer once the server has its request. The owner's end stops it at the
    // worker's next look at its stop flag: far sooner than the transfer's own time-out (300 s
    // without a byte), which the bound stays well below.
    const auto awaitRequests = [&](size_t iCount) {
        // Up to 20 s of polling. The count is returned even after a time-out, so the caller's
        // assertion shows how many requests did arrive.
        for (int i = 0; i < 2000 && fServer.requests().size() < iCount; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fServer.requests().size();
    };
    run(async("result", fServer.url("/hang"), 1));
    ASSERT_EQ(awaitRequests(1), 1u);
    const auto start = std::chrono::steady_clock::now();
    fOwner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
    EXPECT_EQ(result(), "");

    // A newer request stops the older one, which writes nothing either.
    fOwner = std::make_unique<cLuaWithModelSharedProc>();
    fOwner->setStore(fStore);
    LuaValueList none;
    // The call goes straight to the new owner because the Lua state still holds the pointer to the
    // one just destroyed. The list repeats the procedure's name as its first element, which is the
    // form cpp:proc passes on.
    fOwner->proc("httpRequestAsync", {"httpRequestAsync", "result", fServer.url("/hang"), "get", Diluculum::LuaValueMap(), "", false, 1}, none);
    ASSERT_EQ(awaitRequests(2), 2u);
    fOwner->proc("httpRequestAsync", {"httpRequestAsync", "result", fServer.url("/late"), "get", Diluculum::LuaValueMap(), "", false, 1}, none);
    EXPECT_EQ(awaitResult(), "200,hello");
    // The one alert comes from the second request, which found the first still in its transfer.
    // The new owner's first request had no predecessor and raised none.
    EXPECT_EQ(gAlerts, (std::vector<std::string>{"httpRequestAsync - Old thread still alive!"}));
}

// Under ThreadSanitizer: workers write while their owner starts newer requests and goes.
TEST_F(LuaSharedProc, ConcurrentWorkersAndOwnerTeardown) {
    for (int round = 0; round < 4; ++round) {
        auto owner = std::make_unique<cLuaWithModelSharedProc>();
        owner->setStore(fStore);
        LuaValueList none;
        for (int i = 0; i < 3; ++i) {
            owner->proc("httpRequestAsync", {"httpRequestAsync", "result", fServer.url("/"), "get", Diluculum::LuaValueMap(), "", false, 2}, none);
            // Waits of 0, 5 and 10 ms let the next request, or the owner's end, meet the worker at
            // different stages. The read that follows runs against a possible write; its text is
            // not checked because it depends on timing.
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 5));
            char text[64];
            fStore->getString(fResult, text, sizeof text);
        }
        owner.reset();
    }
    SUCCEED();
}

} // namespace

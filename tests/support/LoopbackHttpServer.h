// A tiny HTTP server on 127.0.0.1 for client tests: one thread, one connection at a time,
// records every request. A path given a reply with setReply answers with it; otherwise
// "/404" answers 404 "missing", "/redirect-file" and "/redirect-http" answer 302 to a file://
// and to an http:// address, "/hang" and every path below it never answer,
// "/truncated" promises 100 bytes, sends 3 and closes, "/stall" sends the same 3 and then
// nothing, "/letters" answers the alphabet (206 and the rest from a "Range: bytes=N-"),
// everything else 200 "hello".
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace MarzelTest {

class cLoopbackHttpServer {
public:
    struct cRequest {
        std::string fMethod;
        std::string fTarget;   // path and query as sent
        std::string fHeaders;  // the raw header block
        std::string fBody;
    };

    cLoopbackHttpServer();
    ~cLoopbackHttpServer();
    cLoopbackHttpServer(const cLoopbackHttpServer&) = delete;
    cLoopbackHttpServer& operator=(const cLoopbackHttpServer&) = delete;

    int port() const { return fPort; }
    std::string url(const std::string& iPath) const;
    std::vector<cRequest> requests() const;
    // From now on the path (without query) answers iStatus with iBody.
    void setReply(const std::string& iPath, int iStatus, const std::string& iBody);

    // The fields of an application/x-www-form-urlencoded body, decoded ("+" is a blank).
    static std::map<std::string, std::string> formFields(const std::string& iBody);

    // A port on which nothing listens.
    static int closedPort();

    static constexpr const char* kLetters = "abcdefghijklmnopqrstuvwxyz";

private:
    void run();
    void handle(int iConnection);
    bool replyOf(const std::string& iPath, int& oStatus, std::string& oBody) const;

    int fSocket = -1;
    int fPort = 0;
    std::atomic<bool> fStop{false};
    mutable std::mutex fLock;
    std::vector<cRequest> fRequests;
    std::map<std::string, std::pair<int, std::string>> fReplies;
    std::thread fThread;
};

} // namespace MarzelTest

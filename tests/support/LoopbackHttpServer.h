// A tiny HTTP server on 127.0.0.1 for client tests: one thread, one connection at a time,
// records every request. Paths: "/404" answers 404 "missing", "/redirect-file" and
// "/redirect-http" answer 302 to a file:// and to an http:// address, "/hang" never answers,
// everything else 200 "hello".
#pragma once

#include <atomic>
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

    // A port on which nothing listens.
    static int closedPort();

private:
    void run();
    void handle(int iConnection);

    int fSocket = -1;
    int fPort = 0;
    std::atomic<bool> fStop{false};
    mutable std::mutex fLock;
    std::vector<cRequest> fRequests;
    std::thread fThread;
};

} // namespace MarzelTest

/*
 * Serves HTTP on a loopback port from a thread of its own, one connection at a time. The
 * constructor listens before it starts the thread, and run() hands each accepted connection to
 * handle(), which reads and records the request and then chooses the answer. Paths that hang or
 * break off come first, then replies set by the test, then the built-in paths; anything else gets
 * 200 and "hello". fLock guards the requests and replies shared with the test, and the waits for
 * input check fStop every 50 ms.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace MarzelTest {

namespace {

// Appends one chunk of at most 4096 bytes. False means that the client closed, an error occurred
// or the server is stopping; the short poll keeps a silent client from blocking the destructor's
// join.
bool readSome(int iConnection, std::string& ioData, const std::atomic<bool>& iStop) {
    pollfd poller{iConnection, POLLIN, 0};
    while (!iStop.load()) {
        if (::poll(&poller, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t got = ::recv(iConnection, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            ioData.append(buffer, static_cast<size_t>(got));
            return true;
        }
    }
    return false;
}

void sendAll(int iConnection, const std::string& iData) {
    size_t sent = 0;
    while (sent < iData.size()) {
        // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; a SIGPIPE would by default end the test process.
        const ssize_t n = ::send(iConnection, iData.data() + sent, iData.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string lower(std::string iText) {
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : iText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return iText;
}

} // namespace

cLoopbackHttpServer::cLoopbackHttpServer() {
    fSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    ::bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fSocket, 16);
    socklen_t length = sizeof address;
    ::getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
    fThread = std::thread([this] { run(); });
}

cLoopbackHttpServer::~cLoopbackHttpServer() {
    // The thread polls fSocket until it ends, so the socket is closed only after the join.
    fStop.store(true);
    fThread.join();
    ::close(fSocket);
}

std::string cLoopbackHttpServer::url(const std::string& iPath) const {
    return "http://127.0.0.1:" + std::to_string(fPort) + iPath;
}

std::vector<cLoopbackHttpServer::cRequest> cLoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(fLock);
    // The caller gets a copy made under the lock, as the server thread may append meanwhile.
    return fRequests;
}

void cLoopbackHttpServer::setReply(const std::string& iPath, int iStatus, const std::string& iBody) {
    std::lock_guard<std::mutex> lock(fLock);
    fReplies[iPath] = {iStatus, iBody};
}

// Leaves both outputs untouched when no reply is set; handle() relies on that to keep its
// defaults.
bool cLoopbackHttpServer::replyOf(const std::string& iPath, int& oStatus, std::string& oBody) const {
    std::lock_guard<std::mutex> lock(fLock);
    const auto reply = fReplies.find(iPath);
    if (reply == fReplies.end()) return false;
    oStatus = reply->second.first;
    oBody = reply->second.second;
    return true;
}

std::map<std::string, std::string> cLoopbackHttpServer::formFields(const std::string& iBody) {
    const auto decode = [](const std::string& iText) {
        std::string text;
        for (size_t i = 0; i < iText.size(); ++i) {
            if (iText[i] == '+') {
                text += ' ';
            } else if (iText[i] == '%' && i + 2 < iText.size()) {
                // "%41" becomes "A". A percent sign with fewer than two characters after it is
                // kept as it stands.
                text += static_cast<char>(std::stoi(iText.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                text += iText[i];
            }
        }
        return text;
    };
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // The body is split before decoding, so an encoded "&" or "=" stays inside its field. "a=1&b"
    // gives a = "1" and b = ""; a repeated name keeps its last value, and an empty body gives no
    // fields.
    while (!iBody.empty() && start <= iBody.size()) {
        size_t end = iBody.find('&', start);
        if (end == std::string::npos) end = iBody.size();
        const std::string field = iBody.substr(start, end - start);
        const size_t equals = field.find('=');
        fields[decode(field.substr(0, equals))] = equals == std::string::npos ? "" : decode(field.substr(equals + 1));
        start = end + 1;
    }
    return fields;
}

// The port is bound but never listened on, then given back, so connecting to it is refused unless
// another socket takes it in the meantime.
int cLoopbackHttpServer::closedPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

void cLoopbackHttpServer::run() {
    pollfd poller{fSocket, POLLIN, 0};
    while (!fStop.load()) {
        if (::poll(&poller, 1, 50) <= 0) continue;
        const int connection = ::accept(fSocket, nullptr, nullptr);
        if (connection < 0) continue;
        // The next accept waits for this call, so a hanging request holds up later connections.
        handle(connection);
        ::close(connection);
    }
}

void cLoopbackHttpServer::handle(int iConnection) {
    std::string data;
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (!readSome(iConnection, data, fStop)) return;
    cRequest request;
    // The +2 keeps the line break of the last header.
    request.fHeaders = data.substr(0, headerEnd + 2);
    const size_t space1 = data.find(' ');
    const size_t space2 = data.find(' ', space1 + 1);
    request.fMethod = data.substr(0, space1);
    // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, which gives a target of 3 characters,
    // "/ok".
    request.fTarget = data.substr(space1 + 1, space2 - space1 - 1);
    const std::string headers = lower(request.fHeaders);
    size_t contentLength = 0;
    if (const auto at = headers.find("content-length:"); at != std::string::npos)
        contentLength = std::stoul(headers.substr(at + 15));
    // A client that sent this header may hold back its body until it gets the interim answer, so
    // it goes out before the body is read.
    if (headers.find("expect: 100-continue") != std::string::npos) sendAll(iConnection, "HTTP/1.1 100 Continue\r\n\r\n");
    // The read that completed the headers may have brought the start of the body along.
    std::string body = data.substr(headerEnd + 4);
    while (body.size() < contentLength && readSome(iConnection, body, fStop)) {
    }
    request.fBody = body;
    {
        // Recorded before the final answer, so a test that has received its reply finds the
        // request in requests().
        std::lock_guard<std::mutex> lock(fLock);
        fRequests.push_back(request);
    }

    const std::string path = request.fTarget.substr(0, request.fTarget.find('?'));
    // No answer at all: the connection stays open until the client gives up or the server stops.
    if (path == "/hang" || path.rfind("/hang/", 0) == 0) {
        std::string ignored;
        while (readSome(iConnection, ignored, fStop)) {
        }
        return;
    }
    if (path == "/truncated" || path == "/stall") {
        // Promises 100 bytes and sends 3. "/truncated" then closes the connection, while "/stall"
        // leaves it open and silent.
        sendAll(iConnection, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
        std::string ignored;
        if (path == "/stall")
            while (readSome(iConnection, ignored, fStop)) {
            }
        return;
    }
    int status = 200;
    std::string text = "hello";
    std::string extra;
    if (replyOf(path, status, text)) {
        // as given
    } else if (path == "/letters") {
        text = kLetters;
        if (const auto at = headers.find("range: bytes="); at != std::string::npos) {
            // Parsing stops at the dash, so "bytes=5-9" starts at 5 and its end is ignored. A
            // start past the end is clamped to the size, as substr would throw beyond it.
            const size_t from = std::min<size_t>(std::stoul(headers.substr(at + 13)), text.size());
            status = 206;
            extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(text.size() - 1) + "/" +
                    std::to_string(text.size()) + "\r\n";
            // Cut only now, as the header above needs the full size.
            text = text.substr(from);
        }
    } else if (path == "/404") {
        status = 404;
        text = "missing";
    } else if (path == "/redirect-file") {
        status = 302;
        text = "";
        extra = "Location: file:///etc/hostname\r\n";
    } else if (path == "/redirect-http") {
        status = 302;
        text = "";
        extra = "Location: " + url("/ok") + "\r\n";
    }
    sendAll(iConnection, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(text.size()) +
                             "\r\n" + extra + "Connection: close\r\n\r\n" + text);
}

} // namespace MarzelTest

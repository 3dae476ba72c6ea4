// HTTP client against a loopback server: queries, JSON bodies, forms, failures, redirects,
// the abort flag, and secrets kept out of the trace and the transfer log.
#include "LogUtils.h"
#include "LoopbackHttpServer.h"
#include "MarzelHTTP.h"
#include "OSUtils.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <thread>

using MarzelTest::cLoopbackHttpServer;

namespace {

// GoogleTest builds a new fixture for each test, so every test has its own server with an empty
// request list. Tests rely on this when they count requests or read the last one.
class HttpClient : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite creates a client.
    static void SetUpTestSuite() { MarzelHTTPGlobalInit(); }

    // Sends one request, with any method despite the name, and returns the HTTP status, or 0 when
    // the transfer failed. The response then holds a text starting with "ConnectionFailed: " in
    // place of a body. Each call makes a new client, so no option survives from one call to the
    // next; tests about such leftovers keep their own client.
    long get(const std::string& iUrl, const std::vector<std::pair<std::string, std::string>>& iParameters,
             std::string& oResponse, int iMethod = cHTTPRequest::kGet) {
        cHTTPRequest request;
        request.url = iUrl;
        request.parameters = iParameters;
        request.method = iMethod;
        return createMarzelHTTP("", "")->makeRequest(&oResponse, request, 10, false);
    }

    cLoopbackHttpServer fServer;
};

// Global because the trace hook is a plain function that cannot capture. Lines are added as copies
// and stay until the process ends.
std::vector<std::string> gTraceLines;
void collect(const char* iLine, void*) { gTraceLines.emplace_back(iLine); }

// Keeps what a streamed transfer delivers; aborts from write or progress when asked.
class cRecordingWriter : public iMarzelHTTPWriter {
public:
    // The size arrives as element size times count, as with fwrite. Returning fewer bytes than
    // were offered ends the transfer; the early return also keeps the refused data out of fData.
    size_t write(const char* iData, size_t iSize, size_t iCount) override {
        if (fAbortInWrite) return 0;
        fData.append(iData, iSize * iCount);
        return iSize * iCount;
    }
    // Calls with a total of 0 are not recorded, since the size may not be known yet. fLastProgress
    // therefore holds the last call that named a total. A non-zero result stops the transfer.
    int progress(unsigned long iTotal, unsigned long iNow) override {
        if (iTotal > 0) fLastProgress = {iTotal, iNow};
        return fAbortInProgress ? 1 : 0;
    }

    std::string fData;
    std::pair<unsigned long, unsigned long> fLastProgress{0, 0};
    bool fAbortInWrite = false;
    bool fAbortInProgress = false;
};

// Sets the process-wide abort flag once the server has one more request than it had at the
// start (the transfer is under way then), or after 20 s where none comes; clears the flag when
// it goes.
class cDelayedAbort {
public:
    // The count is read in the constructing thread, before the new thread starts. Were it read
    // inside the thread, a quick request could already be included, and the wait would run its
    // full 20 s. The server is held by reference and must outlive this object.
    explicit cDelayedAbort(const cLoopbackHttpServer& iServer)
        : fThread([&iServer, before = iServer.requests().size()] {
              for (int i = 0; i < 2000 && iServer.requests().size() == before; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              MarzelHTTPSetAbort(true);
          }) {}
    // The join has to come first. If the flag were cleared before it, the thread could set it
    // afterwards and abort the requests of later tests.
    ~cDelayedAbort() {
        fThread.join();
        MarzelHTTPSetAbort(false);
    }

private:
    std::thread fThread;
};

} // namespace

TEST_F(HttpClient, GetQueriesAreBuiltAndEscaped) {
    // The first case shows how a query starts: "?dummy=0" is put in when the address has none, so
    // each parameter can follow with "&". An address with its own query is only extended, and one
    // without parameters gets no dummy. A blank becomes %20 and a plus %2B, in the path as well.
    const struct {
        std::string path;
        std::vector<std::pair<std::string, std::string>> parameters;
        std::string target;
    } kCases[] = {
        {"/ok", {{"a", "1"}, {"b", "x y"}}, "/ok?dummy=0&a=1&b=x%20y"},
        {"/ok?z=1", {{"a", "1"}}, "/ok?z=1&a=1"},
        {"/ok", {}, "/ok"},
        {"/ok a+b", {}, "/ok%20a%2Bb"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        std::string response;
        EXPECT_EQ(get(fServer.url(c.path), c.parameters, response), 200);
        EXPECT_EQ(response, "hello");
        EXPECT_EQ(fServer.requests().back().fTarget, c.target);
    }
}

TEST_F(HttpClient, PutSendsAnEscapedJsonObject) {
    std::string response;
    EXPECT_EQ(get(fServer.url("/ok"), {{"n", "5"}, {"ok", "true"}}, response, cHTTPRequest::kPutJson), 200);
    const auto sent = fServer.requests().back();
    EXPECT_EQ(sent.fMethod, "PUT");
    // The number stays a quoted string, while the word true becomes a JSON literal. The whole body
    // is compared, so order and spacing count too.
    EXPECT_EQ(sent.fBody, R"({"n":"5","ok":true})");
    EXPECT_NE(sent.fHeaders.find("Content-type: application/json"), std::string::npos);

    // Names and values that would break a body built by plain joining. The value of "injected"
    // would add a member "admin" if its quotes were not escaped. Only "object" holds strictly
    // valid JSON and may be embedded as an object; "trailing" begins with a valid object but has
    // text after it.
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"quo\"te", "a\"b"}, {"back\\slash", "c\\d"}, {"line", "x\ny"}, {"brace", "{not an object"},
        {"injected", "1\",\"admin\":\"true"}, {"object", R"({"x":[1,{"y":null}]})"}, {"trailing", R"({"x":1} junk)"},
        // Objects only a lenient parser takes: each must travel as a string.
        {"single", R"({"a":'x'})"}, {"comma", R"({"a":1,})"}, {"zero", R"({"a":01})"}, {"escape", R"({"a":"\x"})"}};
    EXPECT_EQ(get(fServer.url("/ok"), hostile, response, cHTTPRequest::kPutJson), 200);
    const std::string json = fServer.requests().back().fBody;
    ASSERT_TRUE(nlohmann::json::accept(json)) << json;
    const auto body = nlohmann::json::parse(json);
    ASSERT_TRUE(body.is_object());
    // An injected member would raise the count, and a lost or merged one would lower it.
    EXPECT_EQ(body.size(), hostile.size());
    for (const auto& [name, value] : hostile) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(body.contains(name));
        if (name == "object")
            EXPECT_EQ(body[name], nlohmann::json::parse(value));
        else
            EXPECT_EQ(body[name], nlohmann::json(value));
    }
}

TEST_F(HttpClient, EveryRequestOfAClientSetsItsMethod) {
    // One client serves the whole sequence, so a method or body left over from the previous step
    // would show up in the next one. The order puts GET after form, PUT and URL-encoded requests,
    // and also lets the sending methods follow one another directly.
    const auto client = createMarzelHTTP("", "");
    const struct {
        int method;
        const char* sent;
    } kSequence[] = {{cHTTPRequest::kGet, "GET"},      {cHTTPRequest::kGet, "GET"},
                     {cHTTPRequest::kPostForm, "POST"}, {cHTTPRequest::kGet, "GET"},
                     {cHTTPRequest::kPutJson, "PUT"},   {cHTTPRequest::kGet, "GET"},
                     {cHTTPRequest::kPostForm, "POST"}, {cHTTPRequest::kPutJson, "PUT"},
                     {cHTTPRequest::kPostUrlEncoded, "POST"}, {cHTTPRequest::kGet, "GET"},
                     {cHTTPRequest::kPutJson, "PUT"}, {cHTTPRequest::kPostUrlEncoded, "POST"}};
    for (const auto& step : kSequence) {
        cHTTPRequest request;
        request.url = fServer.url("/ok");
        request.parameters = {{"a", "1"}};
        request.method = step.method;
        std::string response;
        EXPECT_EQ(client->makeRequest(&response, request, 10, false), 200);
        EXPECT_EQ(fServer.requests().back().fMethod, step.sent);
        const std::string body = fServer.requests().back().fBody;
        // The body is checked where its exact text is known: "a=1" for the URL-encoded form, and
        // nothing for GET, whose parameter travels in the address.
        if (step.method == cHTTPRequest::kPostUrlEncoded) {
            EXPECT_EQ(body, "a=1");
        } else if (step.method == cHTTPRequest::kGet) {
            EXPECT_EQ(body, "");
        }
    }
}

TEST_F(HttpClient, UrlEncodedFormsCarryAnyBytes) {
    // Letters, digits and the marks - . _ ~ pass as they are; other bytes become % and two
    // upper-case hex digits, so a blank is %20 and not a plus. The last case gives its length of 8
    // because the zero byte inside would otherwise end the string, and that byte must arrive as
    // %00.
    const struct {
        std::vector<std::pair<std::string, std::string>> fields;
        const char* body;
    } kCases[] = {
        {{}, ""},
        {{{"a", ""}}, "a="},
        {{{"x y", "a&b=c%d+e"}, {"n", "line\nnext\r"}}, "x%20y=a%26b%3Dc%25d%2Be&n=line%0Anext%0D"},
        {{{"t", std::string("\xC3\xA9\0~-._\n", 8)}}, "t=%C3%A9%00~-._%0A"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        std::string response;
        EXPECT_EQ(get(fServer.url("/ok"), c.fields, response, cHTTPRequest::kPostUrlEncoded), 200);
        const auto request = fServer.requests().back();
        EXPECT_EQ(request.fMethod, "POST");
        EXPECT_EQ(request.fBody, c.body);
        EXPECT_NE(request.fHeaders.find("application/x-www-form-urlencoded"), std::string::npos);
    }
}

TEST_F(HttpClient, TransfersCutOffAfterTheHeadersFail) {
    // The server promises 100 bytes and sends 3: then it closes, or stalls until the abort
    // flag or the low-speed time-out ends the transfer.
    enum eCut { kClosed, kAbortFlag, kTooSlow };
    const struct {
        const char* path;
        eCut cut;
        bool streamed;
    } kCases[] = {{"/truncated", kClosed, false},
                  {"/truncated", kClosed, true},
                  {"/stall", kAbortFlag, false},
                  {"/stall", kTooSlow, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.path) + (c.streamed ? " to a writer" : " to a string") + ", cut " +
                     std::to_string(c.cut));
        // Lives for one pass of the loop. Its destructor clears the abort flag before the next
        // case starts, so the flag cannot end a transfer that is meant to fail for another reason.
        std::optional<cDelayedAbort> abort;
        if (c.cut == kAbortFlag) abort.emplace(fServer);
        // One second keeps the kTooSlow case short. The other cases get 10, so that the close or
        // the abort flag comes before the time-out.
        const int timeout = c.cut == kTooSlow ? 1 : 10;
        cHTTPRequest request;
        request.url = fServer.url(c.path);
        const auto client = createMarzelHTTP("", "");
        if (c.streamed) {
            cRecordingWriter writer;
            EXPECT_EQ(client->makeRequest(writer, request, timeout, 0, false), 0);
            EXPECT_EQ(writer.fData, "abc");  // the writer saw what came, but the transfer failed
        } else {
            std::string response;
            EXPECT_EQ(client->makeRequest(&response, request, timeout, false), 0);
            // A search backwards from position 0 can match only at the start, so this tests the
            // prefix. The partial body must not stand in front of the message, and the size check
            // below requires some reason after it.
            EXPECT_EQ(response.rfind("ConnectionFailed: ", 0), 0u) << response;
            EXPECT_GT(response.size(), std::string("ConnectionFailed: ").size());
        }
    }
}

TEST_F(HttpClient, WriterFollowsProgressAndCanAbort) {
    const std::string letters = cLoopbackHttpServer::kLetters;
    cHTTPRequest request;
    request.url = fServer.url("/letters");
    cRecordingWriter whole;
    EXPECT_EQ(createMarzelHTTP("", "")->makeRequest(whole, request, 10, 0, false), 200);
    EXPECT_EQ(whole.fData, letters);
    // The pair is total and received; at the end both are the full 26 bytes.
    EXPECT_EQ(whole.fLastProgress.first, 26u);
    EXPECT_EQ(whole.fLastProgress.second, 26u);

    // Each pass uses one way to stop: write returning 0, or progress returning 1. Both must end as
    // a failed transfer with status 0.
    for (const bool inWrite : {true, false}) {
        SCOPED_TRACE(inWrite ? "write takes nothing" : "progress says stop");
        cRecordingWriter writer;
        writer.fAbortInWrite = inWrite;
        writer.fAbortInProgress = !inWrite;
        request.url = fServer.url("/letters");
        EXPECT_EQ(createMarzelHTTP("", "")->makeRequest(writer, request, 10, 0, false), 0);
        // In the progress case this also shows that the stop came before any data was handed to
        // write.
        EXPECT_EQ(writer.fData, "");
    }
}

TEST_F(HttpClient, ResumeOffsetAppliesToItsRequestOnly) {
    const std::string letters = cLoopbackHttpServer::kLetters;
    const auto client = createMarzelHTTP("", "");
    cHTTPRequest request;
    request.url = fServer.url("/letters");
    cRecordingWriter resumed;
    // Starting at offset 20 of 26 leaves the last six letters, and the server answers 206 for
    // partial content.
    EXPECT_EQ(client->makeRequest(resumed, request, 10, 20, false), 206);
    EXPECT_EQ(resumed.fData, letters.substr(20));
    EXPECT_NE(fServer.requests().back().fHeaders.find("Range: bytes=20-"), std::string::npos);

    // The next requests of the same client clear the offset again.
    request.url = fServer.url("/letters");
    cRecordingWriter whole;
    EXPECT_EQ(client->makeRequest(whole, request, 10, 0, false), 200);
    EXPECT_EQ(whole.fData, letters);
    EXPECT_EQ(fServer.requests().back().fHeaders.find("Range:"), std::string::npos);

    request.url = fServer.url("/letters");
    // Sets an offset again, so that the request after it tests the overload that fills a string:
    // it takes no offset argument and must still clear the old one.
    EXPECT_EQ(client->makeRequest(resumed, request, 10, 24, false), 206);
    request.url = fServer.url("/letters");
    std::string response;
    EXPECT_EQ(client->makeRequest(&response, request, 10, false), 200);
    EXPECT_EQ(response, letters);
    EXPECT_EQ(fServer.requests().back().fHeaders.find("Range:"), std::string::npos);
}

TEST_F(HttpClient, FormsStatusesAndFailures) {
    std::string response;
    EXPECT_EQ(get(fServer.url("/ok"), {{"field", "value one"}}, response, cHTTPRequest::kPostForm), 200);
    const auto form = fServer.requests().back();
    EXPECT_EQ(form.fMethod, "POST");
    // In a multipart form the field name stands in the header of its part, and the value follows
    // unescaped, with its blank intact.
    EXPECT_NE(form.fBody.find("name=\"field\""), std::string::npos);
    EXPECT_NE(form.fBody.find("value one"), std::string::npos);

    // Emptied before each request, so that text from the previous one cannot satisfy the checks.
    response.clear();
    // A 404 is a completed exchange: the status and the server's body come back as they are,
    // without the ConnectionFailed text.
    EXPECT_EQ(get(fServer.url("/404"), {}, response), 404);
    EXPECT_EQ(response, "missing");

    response.clear();
    const std::string closed = "http://127.0.0.1:" + std::to_string(cLoopbackHttpServer::closedPort()) + "/x";
    EXPECT_EQ(get(closed, {}, response), 0);
    EXPECT_EQ(response.rfind("ConnectionFailed: ", 0), 0u);
    EXPECT_GT(response.size(), std::string("ConnectionFailed: ").size());
}

TEST_F(HttpClient, RedirectsLeadOnlyToHttps) {
    for (const char* path : {"/redirect-file", "/redirect-http"}) {
        SCOPED_TRACE(path);
        std::string response;
        // Both paths share one server, so the count is taken relative to the start of each pass.
        const size_t before = fServer.requests().size();
        EXPECT_NE(get(fServer.url(path), {}, response), 200);
        EXPECT_EQ(fServer.requests().size(), before + 1);  // the target was never asked for
        EXPECT_EQ(response.rfind("ConnectionFailed: ", 0), 0u);
    }
}

TEST_F(HttpClient, AbortFlagEndsAHangingRequest) {
    // The low-speed time-out (300 s) would end it too, far beyond the bound.
    std::string response;
    cHTTPRequest request;
    request.url = fServer.url("/hang");
    const auto start = std::chrono::steady_clock::now();
    {
        // Created before the request, because makeRequest blocks this thread until the abort
        // arrives. The block ends with the join and the cleared flag, so the time measured below
        // includes both.
        const cDelayedAbort abort(fServer);
        EXPECT_EQ(createMarzelHTTP("", "")->makeRequest(&response, request, 300, false), 0);
    }
    // The bound lies between the 20 s after which cDelayedAbort sets the flag at the latest and
    // the 300 s time-out, so a pass means the flag ended the request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
    // The aborted request must not be sent a second time.
    EXPECT_EQ(fServer.requests().size(), 1u);
    EXPECT_EQ(response.rfind("ConnectionFailed: ", 0), 0u);
}

TEST_F(HttpClient, SecretsStayOutOfTraceAndLog) {
    MarzelTest::cRerootedUser user;
    const auto log = user / "state" / "Curl Log.txt";
    Tavik::verboseTracing(true, false);
    // The hook and the verbose tracing are process-wide. Both are switched off after the block, so
    // later tests do not add to gTraceLines.
    Tavik::setTraceHook(&collect, nullptr);
    {
        cHTTPRequest form;
        form.url = fServer.url("/ok");
        form.method = cHTTPRequest::kPostForm;
        // Secrets under any name: a field's value never reaches the trace, only its name.
        form.parameters = {{"password", "SECRET-ONE"}, {"apiToken", "SECRET-TWO"}, {"credential", "SECRET-NINE"}};
        std::string response;
        createMarzelHTTP(log.string(), "")->makeRequest(&response, form, 10, true);
        form.method = cHTTPRequest::kPutJson;
        form.parameters = {{"credential", "SECRET-TEN"}};
        createMarzelHTTP(log.string(), "")->makeRequest(&response, form, 10, true);
        form.method = cHTTPRequest::kPostUrlEncoded;
        form.parameters = {{"password", "SECRET-ELEVEN"}};
        createMarzelHTTP(log.string(), "")->makeRequest(&response, form, 10, true);

        cHTTPRequest query;
        query.url = fServer.url("/ok");
        query.parameters = {{"token", "SECRET-THREE"}};
        query.bearerToken = "SECRET-FOUR";  // an http address: never sent
        // This client, like the temporary ones above, is gone at the end of the block, before the
        // log file is read.
        auto client = createMarzelHTTP(log.string(), "");
        EXPECT_TRUE(client->hasLoggerAttached());
        client->makeRequest(&response, query, 10, true);
    }
    Tavik::setTraceHook(nullptr, nullptr);
    Tavik::verboseTracing(false, false);

    const std::string logText = MarzelTest::readTextFile(log);
    // An empty log would pass the searches below without proving anything.
    EXPECT_FALSE(logText.empty());
    bool sawVisible = false;
    for (const char* secret : {"SECRET-ONE", "SECRET-TWO", "SECRET-THREE", "SECRET-FOUR", "SECRET-NINE", "SECRET-TEN"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(logText.find(secret), std::string::npos);
        for (const auto& line : gTraceLines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The same guard for the trace: the field's name must have been recorded, which shows that the
    // hook was active and that only values are held back.
    for (const auto& line : gTraceLines) sawVisible |= line.find("addPost: credential") != std::string::npos;
    EXPECT_TRUE(sawVisible);
    // The last request is the one with a bearer token, and it went out without the header.
    EXPECT_EQ(fServer.requests().back().fHeaders.find("Authorization"), std::string::npos);

    // Calls the filter directly. The query is cut after its question mark, and credential and
    // cookie headers vanish as whole lines. Header names match in any case, as the lower-case
    // proxy-authorization shows, while Host and Accept stay.
    const std::string filtered = MarzelHTTPDetail::filterDebugText(
        "GET /x?token=SECRET-FIVE HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer SECRET-SIX\r\n"
        "Cookie: s=SECRET-SEVEN\r\nproxy-authorization: Basic SECRET-EIGHT\r\nAccept: */*\r\n");
    EXPECT_EQ(filtered, "GET /x?... HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n");
}

TEST_F(HttpClient, BasicCredentialSettingIsNeverSentOverHttp) {
    MarzelTest::cRerootedUser user;
    const std::string setting = "ok\nAB\nsecretpassword";
    // Stores the setting as a byte range from the first byte to one past the last. With it in
    // place, a missing Authorization header below is not just the result of having no credential.
    Tavik::WriteToPreferencesFile(kInstallerApplicationId, kEventLogCredentialKey, "",
                                  reinterpret_cast<const uint8_t*>(setting.data()),
                                  reinterpret_cast<const uint8_t*>(setting.data() + setting.size()));
    std::string response;
    EXPECT_EQ(get(fServer.url("/ok"), {}, response), 200);
    EXPECT_EQ(fServer.requests().back().fHeaders.find("Authorization"), std::string::npos);
}

TEST_F(HttpClient, HttpsWithoutCredentialSettingRaisesNothing) {
    MarzelTest::cRerootedUser user;
    MarzelTest::cTraceCapture capture(false);
    std::string response;
    // Nothing listens on this port, so the request fails while connecting, and no certificate is
    // needed for an https address.
    const std::string closed = "https://127.0.0.1:" + std::to_string(cLoopbackHttpServer::closedPort()) + "/x";
    EXPECT_EQ(get(closed, {}, response), 0);
    EXPECT_EQ(response.rfind("ConnectionFailed: ", 0), 0u);
    // The failed connection is reported through the response alone; a missing setting is a normal
    // state and must leave no exception in the trace.
    EXPECT_FALSE(capture.saw("Exception"));
    EXPECT_FALSE(capture.saw("traceStack"));
}

// HTTP client against a loopback server: queries, JSON bodies, forms, failures, redirects,
// the abort flag, and secrets kept out of the trace and the transfer log.
#include "LogUtils.h"
#include "LoopbackHttpServer.h"
#include "MarzelHTTP.h"
#include "OSUtils.h"
#include "TestFolders.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using MarzelTest::cLoopbackHttpServer;

namespace {

class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MarzelHTTPGlobalInit(); }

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

std::vector<std::string> gTraceLines;
void collect(const char* iLine, void*) { gTraceLines.emplace_back(iLine); }

} // namespace

TEST_F(HttpClient, GetQueriesAreBuiltAndEscaped) {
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
    EXPECT_EQ(sent.fBody, R"({"n":"5","ok":true})");
    EXPECT_NE(sent.fHeaders.find("Content-type: application/json"), std::string::npos);

    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"quo\"te", "a\"b"}, {"back\\slash", "c\\d"}, {"line", "x\ny"}, {"brace", "{not an object"},
        {"injected", "1\",\"admin\":\"true"}, {"object", R"({"x":1})"}, {"trailing", R"({"x":1} junk)"}};
    EXPECT_EQ(get(fServer.url("/ok"), hostile, response, cHTTPRequest::kPutJson), 200);
    juce::var body;
    ASSERT_TRUE(juce::JSON::parse(juce::String::fromUTF8(fServer.requests().back().fBody.c_str()), body).wasOk());
    auto* object = body.getDynamicObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getProperties().size(), static_cast<int>(hostile.size()));
    for (const auto& [name, value] : hostile) {
        SCOPED_TRACE(name);
        const juce::var member = object->getProperty(juce::Identifier(juce::String::fromUTF8(name.c_str())));
        if (name == "object")
            EXPECT_TRUE(member.isObject());
        else
            EXPECT_EQ(member.toString().toStdString(), value);
    }
}

TEST_F(HttpClient, FormsStatusesAndFailures) {
    std::string response;
    EXPECT_EQ(get(fServer.url("/ok"), {{"field", "value one"}}, response, cHTTPRequest::kPostForm), 200);
    const auto form = fServer.requests().back();
    EXPECT_EQ(form.fMethod, "POST");
    EXPECT_NE(form.fBody.find("name=\"field\""), std::string::npos);
    EXPECT_NE(form.fBody.find("value one"), std::string::npos);

    response.clear();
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
        const size_t before = fServer.requests().size();
        EXPECT_NE(get(fServer.url(path), {}, response), 200);
        EXPECT_EQ(fServer.requests().size(), before + 1);  // the target was never asked for
        EXPECT_EQ(response.rfind("ConnectionFailed: ", 0), 0u);
    }
}

TEST_F(HttpClient, AbortFlagEndsAHangingRequest) {
    std::string response;
    std::thread aborter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        MarzelHTTPSetAbort(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(fServer.url("/hang"), {}, response), 0);
    aborter.join();
    MarzelHTTPSetAbort(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(response.rfind("ConnectionFailed: ", 0), 0u);
}

TEST_F(HttpClient, SecretsStayOutOfTraceAndLog) {
    MarzelTest::cRerootedUser user;
    const auto log = user / "state" / "Curl Log.txt";
    Tavik::verboseTracing(true, false);
    Tavik::setTraceHook(&collect, nullptr);
    {
        cHTTPRequest form;
        form.url = fServer.url("/ok");
        form.method = cHTTPRequest::kPostForm;
        form.parameters = {{"password", "SECRET-ONE"}, {"apiToken", "SECRET-TWO"}, {"name", "visible"}};
        std::string response;
        createMarzelHTTP(log.string(), "")->makeRequest(&response, form, 10, true);

        cHTTPRequest query;
        query.url = fServer.url("/ok");
        query.parameters = {{"token", "SECRET-THREE"}};
        query.bearerToken = "SECRET-FOUR";  // an http address: never sent
        auto client = createMarzelHTTP(log.string(), "");
        EXPECT_TRUE(client->hasLoggerAttached());
        client->makeRequest(&response, query, 10, true);
    }
    Tavik::setTraceHook(nullptr, nullptr);
    Tavik::verboseTracing(false, false);

    const std::string logText = MarzelTest::readTextFile(log);
    EXPECT_FALSE(logText.empty());
    bool sawVisible = false;
    for (const char* secret : {"SECRET-ONE", "SECRET-TWO", "SECRET-THREE", "SECRET-FOUR"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(logText.find(secret), std::string::npos);
        for (const auto& line : gTraceLines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    for (const auto& line : gTraceLines) sawVisible |= line.find("addPost: name = visible") != std::string::npos;
    EXPECT_TRUE(sawVisible);
    EXPECT_EQ(fServer.requests().back().fHeaders.find("Authorization"), std::string::npos);

    const std::string filtered = MarzelHTTPDetail::filterDebugText(
        "GET /x?token=SECRET-FIVE HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer SECRET-SIX\r\n"
        "Cookie: s=SECRET-SEVEN\r\nproxy-authorization: Basic SECRET-EIGHT\r\nAccept: */*\r\n");
    EXPECT_EQ(filtered, "GET /x?... HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n");
}

TEST_F(HttpClient, BasicCredentialSettingIsNeverSentOverHttp) {
    MarzelTest::cRerootedUser user;
    const std::string setting = "ok\nAB\nsecretpassword";
    Tavik::WriteToPreferencesFile(kInstallerApplicationId, kEventLogCredentialKey, "",
                                  reinterpret_cast<const uint8_t*>(setting.data()),
                                  reinterpret_cast<const uint8_t*>(setting.data() + setting.size()));
    std::string response;
    EXPECT_EQ(get(fServer.url("/ok"), {}, response), 200);
    EXPECT_EQ(fServer.requests().back().fHeaders.find("Authorization"), std::string::npos);
}

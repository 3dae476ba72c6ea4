// HTTP and HTTPS client, a thin layer over libcurl: GET with query parameters, multipart
// form POST, url-encoded form POST, PUT with a JSON body; optional bearer token. Only http and https, redirects
// only to https, peers verified. Secrets never reach the trace log or the transfer log.
// Threads: one client per request, used by one thread; the abort flag is process-wide.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct cHTTPRequest {
    // kPostUrlEncoded sends the parameters as an application/x-www-form-urlencoded body (none
    // without parameters: a POST of zero bytes).
    enum eMethod { kGet = 0, kPostForm = 1, kPutJson = 2, kPostUrlEncoded = 3 };

    std::string url;  // rewritten in place by makeRequest (escaped, query appended)
    std::vector<std::pair<std::string, std::string>> parameters;
    int method = kGet;
    std::string bearerToken;  // sent only to https addresses
    bool acceptJson = false;
};

class iMarzelHTTPWriter {
public:
    virtual ~iMarzelHTTPWriter() = default;
    // Bytes taken; any other number than iSize * iCount aborts the transfer.
    virtual size_t write(const char* iData, size_t iSize, size_t iCount) = 0;
    // Non-zero aborts the transfer.
    virtual int progress(unsigned long iTotal, unsigned long iNow) = 0;
};

class iMarzelHTTP {
public:
    virtual ~iMarzelHTTP() = default;
    // The status (0 when no response came); the body, or "ConnectionFailed: " and the reason.
    virtual long makeRequest(std::string* oResponse, cHTTPRequest& ioRequest, int iTimeoutSeconds, bool iVerbose) = 0;
    virtual long makeRequest(iMarzelHTTPWriter& iWriter, cHTTPRequest& ioRequest, int iTimeoutSeconds,
                             unsigned long iResumeFrom, bool iVerbose) = 0;
    virtual bool hasLoggerAttached() = 0;
    virtual bool hasCertFileAttached() = 0;
    // Why the last request failed (libcurl's error text), empty after a success.
    virtual std::string getLastError() { return {}; }
};

using pMarzelHTTP = std::shared_ptr<iMarzelHTTP>;

// Either path may be empty. The log file receives a filtered transfer log.
pMarzelHTTP createMarzelHTTP(const std::string& iLogFilePath, const std::string& iCaBundlePath);

void MarzelHTTPGlobalInit();
void MarzelHTTPGlobalShutdown();

// Stops every transfer of the process within about a second while set.
void MarzelHTTPSetAbort(bool iAbort);
bool MarzelHTTPIsAborting();

// Preference key (under the installer's application id) holding the basic-authentication
// setting of the event-logging service: three lines, the service word, the user name and
// the password. Without it no basic authentication is sent.
constexpr const char* kEventLogCredentialKey = "EventLogCredential";
constexpr const char* kInstallerApplicationId = "com.tavikaudio.tavikonlineinstaller";

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX" (upper-case
// hex): a form value or one segment of an address.
std::string PercentEncode(const std::string& iText);

namespace MarzelHTTPDetail {
// Filters one block of libcurl's debug output for the transfer log: header lines that
// carry credentials or cookies are dropped, query strings are cut. Returns what to write.
std::string filterDebugText(const std::string& iText);
// The JSON body of a PUT.
std::string makeJsonBody(const std::vector<std::pair<std::string, std::string>>& iParameters);
// The body of a url-encoded form POST: names and values percent-encoded, "name=value" joined
// with "&".
std::string makeFormBody(const std::vector<std::pair<std::string, std::string>>& iParameters);
} // namespace MarzelHTTPDetail

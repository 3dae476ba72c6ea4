// HTTP client over libcurl's easy interface.
#include "MarzelHTTP.h"

#include "LogUtils.h"
#include "OSUtils.h"
#include "StringUtils.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;
constexpr const char* kConnectionFailed = "ConnectionFailed: ";

// One flag for all clients of the process. progressCallback reads it, and it stays set until
// MarzelHTTPSetAbort(false), so requests started in the meantime are ended too.
std::atomic<bool> gAbort{false};

std::string toLower(std::string iText) {
    // The cast matters: tolower is undefined for negative values, which a signed char holds for
    // bytes from 0x80 up.
    for (char& c : iText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return iText;
}

bool startsWith(const std::string& iText, const char* iPrefix) { return iText.rfind(iPrefix, 0) == 0; }

bool isHttps(const std::string& iUrl) { return startsWith(toLower(iUrl.substr(0, 8)), "https://"); }

// For trace lines, since a GET carries its parameter values in the query. Without a '?' find gives
// npos and the whole URL is returned.
std::string withoutQuery(const std::string& iUrl) { return iUrl.substr(0, iUrl.find('?')); }

std::string jsonString(const std::string& iText) {
    std::string result = "\"";
    for (const char c : iText) {
        // Compared as unsigned: with a signed char the bytes of UTF-8 text would be negative, fall
        // below 0x20 and be escaped as control characters.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': result += "\\\""; break;
            case '\\': result += "\\\\"; break;
            case '\b': result += "\\b"; break;
            case '\f': result += "\\f"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    result += escaped;
                } else {
                    result += c;
                }
        }
    }
    return result + "\"";
}

// A value that starts with a brace goes into a body bare only when it is one whole JSON
// object by the strict grammar (no single quotes, trailing commas, leading zeros or bad
// escapes); the parser is iterative, so deep nesting cannot exhaust the stack.
bool isStrictJsonObject(const std::string& iText) {
    // The brace test keeps arrays, numbers and null out, although they are valid JSON too;
    // makeJsonBody sends those as strings. accept reports bad input by its result and does not
    // throw.
    return !iText.empty() && iText.front() == '{' && nlohmann::json::accept(iText);
}

struct cBasicCredential {
    // The text a URL must contain for the credential to be sent with it.
    std::string fWord;
    // User and password joined by a colon, the form CURLOPT_USERPWD takes.
    std::string fUserPassword;
};

// The event-logging service's basic credential, a setting of the installer; none when unset.
bool readBasicCredential(cBasicCredential& oCredential) {
    // No setting is the normal case: ask for the file first, so that no exception (and no
    // stack in the log) is raised for it.
    const std::string file = Tavik::getPreferencesFilePath(kInstallerApplicationId, kEventLogCredentialKey);
    // With an error_code the file test reports failure by returning false instead of throwing.
    std::error_code missing;
    if (!std::filesystem::is_regular_file(file, missing)) return false;
    std::vector<uint8_t> bytes;
    try {
        Tavik::ReadFromPreferencesFile(kInstallerApplicationId, kEventLogCredentialKey, "", bytes);
    } catch (const std::exception&) {
        return false;
    }
    std::vector<std::string> lines;
    splitString(lines, std::string(bytes.begin(), bytes.end()), "\n");
    // The lines are word, user and password. An empty word would be found in every URL and send
    // the credential to every https host, so it counts as no credential.
    if (lines.size() < 3 || lines[0].empty()) return false;
    oCredential.fWord = lines[0];
    oCredential.fUserPassword = lines[1] + ":" + lines[2];
    return true;
}

class marzelHTTPImpl final : public iMarzelHTTP {
public:
    marzelHTTPImpl(const std::string& iLogFilePath, const std::string& iCaBundlePath);
    ~marzelHTTPImpl() override;

    long makeRequest(std::string* oResponse, cHTTPRequest& ioRequest, int iTimeoutSeconds, bool iVerbose) override;
    long makeRequest(iMarzelHTTPWriter& iWriter, cHTTPRequest& ioRequest, int iTimeoutSeconds,
                     unsigned long iResumeFrom, bool iVerbose) override;
    bool hasLoggerAttached() override { return fLog != nullptr; }
    // True when libcurl accepted the path as an option; that says nothing yet about the file being
    // there or readable.
    bool hasCertFileAttached() override { return fCertificate; }
    std::string getLastError() override { return fError; }

private:
    template <typename tValue>
    void setOption(CURLoption iOption, tValue iValue, bool iVerbose = gLogUtilsTraceVerbose) {
        // The value goes through a variable-argument call that converts nothing, so callers must
        // pass exactly the type libcurl reads for the option: 1L rather than 1, curl_off_t for the
        // _LARGE ones. A refused option is at most traced, and the request goes on without it.
        const CURLcode result = curl_easy_setopt(fCurl, iOption, iValue);
        if (result != CURLE_OK && iVerbose)
            Tavik::trace("curl setopt error: %d: %d: %s", static_cast<int>(iOption), static_cast<int>(result), fError);
    }
    // False when the transfer failed, even after a response began: its data is partial.
    bool performRequest(cHTTPRequest& ioRequest, int iTimeoutSeconds, unsigned long iResumeFrom, bool iVerbose,
                        curl_write_callback iWrite, void* iWriteData);

    static int debugCallback(CURL*, curl_infotype iType, char* iData, size_t iSize, void* iThis);
    static int progressCallback(void* iWriter, curl_off_t iTotal, curl_off_t iNow, curl_off_t, curl_off_t);

    // Null when libcurl gave no handle; both forms of makeRequest then return 0 without trying.
    CURL* fCurl = nullptr;
    // The handle is given this buffer's address, so the object must stay where it is for as long
    // as the handle lives.
    char fError[CURL_ERROR_SIZE] = {};
    // Set only while debugCallback is installed as well; performRequest turns verbose output on
    // only when this is set.
    FILE* fLog = nullptr;
    // The offset the handle was last given, kept so that a later request from the start knows it
    // has to reset it.
    unsigned long fResumeFrom = 0;
    bool fCertificate = false;
    std::string fBody;  // of a PUT or a url-encoded POST: libcurl sends it without copying
};

marzelHTTPImpl::marzelHTTPImpl(const std::string& iLogFilePath, const std::string& iCaBundlePath) {
    fCurl = curl_easy_init();
    if (!fCurl) return;
    setOption(CURLOPT_ERRORBUFFER, fError);
    setOption(CURLOPT_HEADER, 0L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    setOption(CURLOPT_NOSIGNAL, 1L);
    // Only http and https; a redirect is followed only to https, a few times at most.
    setOption(CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    setOption(CURLOPT_FOLLOWLOCATION, 1L);
    setOption(CURLOPT_MAXREDIRS, kMaxRedirects);
    setOption(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // The two checks complete each other: this one wants a certificate chain that leads to a known
    // authority, the next one a certificate issued for the host being called.
    setOption(CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!iLogFilePath.empty()) {
        fLog = std::fopen(iLogFilePath.c_str(), "a");
        // Without the callback libcurl would print its verbose output unfiltered to standard
        // error, so if either option is refused the log is given up altogether.
        if (fLog && (curl_easy_setopt(fCurl, CURLOPT_DEBUGFUNCTION, &debugCallback) != CURLE_OK ||
                     curl_easy_setopt(fCurl, CURLOPT_DEBUGDATA, this) != CURLE_OK)) {
            std::fclose(fLog);
            fLog = nullptr;
        }
    }
    if (!iCaBundlePath.empty()) fCertificate = curl_easy_setopt(fCurl, CURLOPT_CAINFO, iCaBundlePath.c_str()) == CURLE_OK;
}

marzelHTTPImpl::~marzelHTTPImpl() {
    // The handle goes first: closing its connections can still call debugCallback, which writes to
    // fLog.
    if (fCurl) curl_easy_cleanup(fCurl);
    if (fLog) std::fclose(fLog);
}

int marzelHTTPImpl::debugCallback(CURL*, curl_infotype iType, char* iData, size_t iSize, void* iThis) {
    auto* self = static_cast<marzelHTTPImpl*>(iThis);
    if (!self->fLog) return 0;
    if (iType == CURLINFO_TEXT || iType == CURLINFO_HEADER_IN || iType == CURLINFO_HEADER_OUT) {
        // The data has no terminating zero, so the length has to come from iSize.
        const std::string text = MarzelHTTPDetail::filterDebugText(std::string(iData, iSize));
        std::fwrite(text.data(), 1, text.size(), self->fLog);
        std::fflush(self->fLog);
    }
    return 0;  // bodies are never logged
}

int marzelHTTPImpl::progressCallback(void* iWriter, curl_off_t iTotal, curl_off_t iNow, curl_off_t, curl_off_t) {
    // Tested before the writer, so that requests into a string, which have none, can be aborted
    // too. Returning 1 makes libcurl end the transfer with an error.
    if (gAbort.load()) return 1;
    if (!iWriter) return 0;
    if (gLogUtilsTraceVerbose) Tavik::trace("marzelHTTPImplProgress %d / %d", static_cast<int>(iNow), static_cast<int>(iTotal));
    // The total is 0 as long as the size of the response is unknown; writers must not divide by it
    // untested.
    return static_cast<iMarzelHTTPWriter*>(iWriter)->progress(static_cast<unsigned long>(iTotal),
                                                             static_cast<unsigned long>(iNow));
}

// Runs one request on the shared handle for both forms of makeRequest: completes the URL or builds
// the body, sets the options, performs, then detaches everything that belonged to this request.
// The URL is changed in place, escaped and for a GET extended by the parameters, so a request
// object that is to be sent again needs its url set anew.
bool marzelHTTPImpl::performRequest(cHTTPRequest& ioRequest, int iTimeoutSeconds, unsigned long iResumeFrom,
                                    bool iVerbose, curl_write_callback iWrite, void* iWriteData) {
    // libcurl need not touch the buffer when all goes well, so an old message would otherwise pass
    // for one of this request.
    fError[0] = 0;
    // The second test undoes an earlier resume: after a request from offset 4096, one with 0 must
    // still set the option, or it would start at 4096 too.
    if (iResumeFrom != 0 || fResumeFrom != 0) {
        if (iVerbose) Tavik::trace("resume: %ld (%ld)", static_cast<long>(iResumeFrom), static_cast<long>(fResumeFrom));
        setOption(CURLOPT_RESUME_FROM, static_cast<long>(iResumeFrom), iVerbose);
        fResumeFrom = iResumeFrom;
    }
    // Done before the parameters are appended, since those are escaped one by one and must not be
    // escaped twice.
    ioRequest.url = EscapeURL(ioRequest.url);

    curl_mime* form = nullptr;
    switch (ioRequest.method) {
        case cHTTPRequest::kGet:
            // Gives the URL a query to begin with, so that each parameter can simply start with
            // "&": "/a" with q = "x y" becomes "/a?dummy=0&q=x%20y", while "/a?b=1" becomes
            // "/a?b=1&q=x%20y".
            if (ioRequest.url.find('?') == std::string::npos && !ioRequest.parameters.empty()) ioRequest.url += "?dummy=0";
            for (const auto& [name, value] : ioRequest.parameters) {
                char* escapedName = curl_easy_escape(fCurl, name.c_str(), static_cast<int>(name.size()));
                char* escapedValue = curl_easy_escape(fCurl, value.c_str(), static_cast<int>(value.size()));
                ioRequest.url += std::string("&") + (escapedName ? escapedName : "") + "=" + (escapedValue ? escapedValue : "");
                curl_free(escapedName);
                curl_free(escapedValue);
            }
            break;
        case cHTTPRequest::kPostForm:
            form = curl_mime_init(fCurl);
            for (const auto& [name, value] : ioRequest.parameters) {
                // The field's name only: any value may be a credential, whatever its name.
                Tavik::trace("addPost: %s", name.c_str());
                curl_mimepart* part = curl_mime_addpart(form);
                const CURLcode named = curl_mime_name(part, name.c_str());
                // The explicit size lets a value hold zero bytes; libcurl copies the data into the
                // part.
                const CURLcode filled = curl_mime_data(part, value.data(), value.size());
                if ((named != CURLE_OK || filled != CURLE_OK) && iVerbose)
                    Tavik::trace("curl formadd error: %d: %s: %s", static_cast<int>(named != CURLE_OK ? named : filled),
                                 name.c_str(), fError);
            }
            break;
        case cHTTPRequest::kPutJson:
            if (iVerbose) {
                for (const auto& parameter : ioRequest.parameters) Tavik::trace("addPost: %s", parameter.first.c_str());
            }
            fBody = MarzelHTTPDetail::makeJsonBody(ioRequest.parameters);
            break;
        case cHTTPRequest::kPostUrlEncoded:
            // The fields' names only: any value may be a credential, whatever its name.
            if (iVerbose) {
                for (const auto& parameter : ioRequest.parameters) Tavik::trace("addPost: %s", parameter.first.c_str());
            }
            fBody = MarzelHTTPDetail::makeFormBody(ioRequest.parameters);
            break;
        // A method without a case above sends no parameters and goes out as a GET.
        default: break;
    }
    if (iVerbose) Tavik::trace("makeRequest: %s", withoutQuery(ioRequest.url).c_str());

    // Every request states its method: the handle keeps whatever the previous one chose.
    setOption(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr), iVerbose);
    switch (ioRequest.method) {
        case cHTTPRequest::kPostForm: setOption(CURLOPT_MIMEPOST, form, iVerbose); break;
        case cHTTPRequest::kPutJson:
            setOption(CURLOPT_POSTFIELDS, fBody.c_str(), iVerbose);
            // The size is stated because libcurl would otherwise measure the body up to its first
            // zero byte.
            setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fBody.size()), iVerbose);
            // POSTFIELDS makes this a POST with a body; only the method name in the request line
            // is replaced.
            setOption(CURLOPT_CUSTOMREQUEST, "PUT", iVerbose);
            break;
        case cHTTPRequest::kPostUrlEncoded:
            // libcurl labels a POSTFIELDS body application/x-www-form-urlencoded.
            setOption(CURLOPT_POSTFIELDS, fBody.c_str(), iVerbose);
            setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fBody.size()), iVerbose);
            break;
        default: setOption(CURLOPT_HTTPGET, 1L, iVerbose); break;
    }
    setOption(CURLOPT_URL, ioRequest.url.c_str(), iVerbose);
    setOption(CURLOPT_LOW_SPEED_LIMIT, 1L, iVerbose);
    // Together with the limit of 1 byte per second this ends a transfer that has stalled for the
    // given time, while a long download that keeps moving is never cut off. A time of 0 would
    // switch the check off, hence at least 1.
    setOption(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(iTimeoutSeconds, 1)), iVerbose);
    setOption(CURLOPT_WRITEFUNCTION, iWrite, iVerbose);
    setOption(CURLOPT_WRITEDATA, iWriteData, iVerbose);
    // Progress reports are off by default in libcurl; without this progressCallback would not run
    // and the abort flag would go unseen.
    setOption(CURLOPT_NOPROGRESS, 0L, iVerbose);
    setOption(CURLOPT_XFERINFOFUNCTION, &progressCallback, iVerbose);
    // Raw verbose output would show headers unfiltered: only the filtered log gets it.
    setOption(CURLOPT_VERBOSE, (iVerbose && fLog) ? 1L : 0L, iVerbose);

    const bool https = isHttps(ioRequest.url);
    cBasicCredential credential;
    setOption(CURLOPT_USERPWD, static_cast<const char*>(nullptr), iVerbose);
    // The order of the tests means the setting is read only for https, and anew for each such
    // request, so a changed credential takes effect with the next one. The USERPWD reset above
    // covers the requests that do not match.
    if (https && readBasicCredential(credential) && ioRequest.url.find(credential.fWord) != std::string::npos)
        setOption(CURLOPT_USERPWD, credential.fUserPassword.c_str(), iVerbose);
    // This sets the lowest version accepted; newer ones may still be negotiated.
    if (https) setOption(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), iVerbose);

    curl_slist* headers = nullptr;
    // Needed because libcurl would label the POSTFIELDS body as a url-encoded form.
    if (ioRequest.method == cHTTPRequest::kPutJson) headers = curl_slist_append(headers, "Content-type: application/json");
    if (ioRequest.acceptJson) headers = curl_slist_append(headers, "Accept: application/json");
    // Over plain http the token is left out and the request is sent without it. curl_slist_append
    // copies the text, so the temporary string may go.
    if (!ioRequest.bearerToken.empty() && https)
        headers = curl_slist_append(headers, ("Authorization: Bearer " + ioRequest.bearerToken).c_str());
    // libcurl keeps only the pointer, so the list must live until the transfer is over. With no
    // headers it is null, which is valid.
    setOption(CURLOPT_HTTPHEADER, headers, iVerbose);

    const CURLcode result = curl_easy_perform(fCurl);
    if (result != CURLE_OK) {
        // Not every failure fills the buffer; the general text for the code then stands in, so
        // that a failed request always has a message.
        if (fError[0] == 0) std::snprintf(fError, sizeof fError, "%s", curl_easy_strerror(result));
        Tavik::trace("ConnectionFailed: %d: %s", static_cast<int>(result), fError);
    }

    // Nothing of this request may leak into the next one of the same client.
    setOption(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr), iVerbose);
    setOption(CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr), iVerbose);
    setOption(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr), iVerbose);
    setOption(CURLOPT_USERPWD, static_cast<const char*>(nullptr), iVerbose);
    setOption(CURLOPT_HTTPGET, 1L, iVerbose);
    // Freed only now that the handle no longer points to the headers or the form. Both calls
    // accept null.
    curl_slist_free_all(headers);
    curl_mime_free(form);
    return result == CURLE_OK;
}

size_t writeToString(char* iData, size_t iSize, size_t iCount, void* iString) {
    if (gLogUtilsTraceVerbose) Tavik::trace("marzelHTTPImplWriterString %d", static_cast<int>(iSize * iCount));
    // Appends to what the string holds, so the caller should pass it in empty. With no string the
    // body is dropped.
    if (iString) static_cast<std::string*>(iString)->append(iData, iSize * iCount);
    // The full count is reported even when the data was dropped, since libcurl takes a smaller one
    // for a write error and ends the transfer.
    return iSize * iCount;
}

size_t writeToWriter(char* iData, size_t iSize, size_t iCount, void* iWriter) {
    if (gLogUtilsTraceVerbose) Tavik::trace("marzelHTTPImplWriter %d", static_cast<int>(iSize * iCount));
    // The writer can stop the transfer by returning a count smaller than iSize * iCount.
    return static_cast<iMarzelHTTPWriter*>(iWriter)->write(iData, iSize, iCount);
}

// Returns the HTTP status, or 0 when there was no complete response. A 404 with a body gives 404
// and that body; a 404 with an empty body gives 404 and a response starting with
// "ConnectionFailed: ", so the status and not the text tells whether the server answered.
long marzelHTTPImpl::makeRequest(std::string* oResponse, cHTTPRequest& ioRequest, int iTimeoutSeconds, bool iVerbose) {
    if (!fCurl) {
        if (oResponse) *oResponse = std::string(kConnectionFailed).append("no HTTP handle");
        return 0;
    }
    if (iVerbose) Tavik::trace("makeRequestString %s", withoutQuery(ioRequest.url).c_str());
    // The handle may still hold the writer of an earlier request, which can be gone by now; null
    // makes progressCallback skip it.
    setOption(CURLOPT_XFERINFODATA, static_cast<void*>(nullptr), iVerbose);
    const bool transferred = performRequest(ioRequest, iTimeoutSeconds, 0, iVerbose, &writeToString, oResponse);
    long status = 0;
    curl_easy_getinfo(fCurl, CURLINFO_RESPONSE_CODE, &status);
    if (transferred) {
        if (status >= 200 && status <= 299) return status;
        if (oResponse && !oResponse->empty() && fError[0] == 0) return status;
    }
    // A transfer cut off after the headers (closed, aborted, too slow) has a status but only
    // part of the body: it fails like one that never got a response.
    if (!transferred) status = 0;
    if (oResponse) {
        *oResponse = std::string(kConnectionFailed) + fError;
        if (iVerbose) Tavik::trace("%s", oResponse->c_str());
    }
    return status;
}

long marzelHTTPImpl::makeRequest(iMarzelHTTPWriter& iWriter, cHTTPRequest& ioRequest, int iTimeoutSeconds,
                                 unsigned long iResumeFrom, bool iVerbose) {
    if (!fCurl) return 0;
    if (iVerbose) Tavik::trace("makeRequestWriter %s", withoutQuery(ioRequest.url).c_str());
    setOption(CURLOPT_XFERINFODATA, static_cast<void*>(&iWriter), iVerbose);
    // A failed transfer (cut off, aborted by the writer or the abort flag, too slow) gives 0:
    // whatever the writer took is partial.
    if (!performRequest(ioRequest, iTimeoutSeconds, iResumeFrom, iVerbose, &writeToWriter, &iWriter)) return 0;
    long status = 0;
    curl_easy_getinfo(fCurl, CURLINFO_RESPONSE_CODE, &status);
    // Any status is passed on, and the body of an error page has gone to the writer like any
    // other. The caller has to check for 2xx, or for 206 after a resume, before using the data.
    return status;
}

} // namespace

std::string PercentEncode(const std::string& iText) {
    if (iText.empty()) return {};  // a length of 0 would make libcurl measure the text itself
    // The length is passed to libcurl as an int, so a longer text would be cut or turn negative in
    // the cast.
    if (iText.size() > size_t(std::numeric_limits<int>::max()))
        MARZEL_THROW(std::length_error("PercentEncode: text too long"));
    char* escaped = curl_easy_escape(nullptr, iText.data(), static_cast<int>(iText.size()));
    if (escaped == nullptr) throw std::bad_alloc();  // plain: tracing could itself need memory
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

namespace MarzelHTTPDetail {

// Works line by line and keeps the line ends, so what remains reads like the original output. A
// last line without '\n' is handled the same way.
std::string filterDebugText(const std::string& iText) {
    static const char* const kDropped[] = {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};
    std::string result;
    size_t start = 0;
    while (start < iText.size()) {
        size_t end = iText.find('\n', start);
        end = end == std::string::npos ? iText.size() : end + 1;
        std::string line = iText.substr(start, end - start);
        start = end;
        // Header names may come in any case, so the comparisons use a lowered copy while the line
        // itself is written as it was.
        const std::string lower = toLower(line);
        if (std::any_of(std::begin(kDropped), std::end(kDropped), [&](const char* p) { return startsWith(lower, p); }))
            continue;
        // libcurl's own remarks on the authentication it uses can name the user.
        if (lower.find("using basic") != std::string::npos || lower.find("using bearer") != std::string::npos) continue;
        // Cuts each query up to the next space or quote: "GET /a?key=1 HTTP/1.1" becomes "GET
        // /a?... HTTP/1.1". The search goes on at q + 1, behind the '?' just put back, or the loop
        // would find it again forever.
        for (size_t q = line.find('?'); q != std::string::npos; q = line.find('?', q + 1)) {
            size_t stop = q + 1;
            while (stop < line.size() && !std::isspace(static_cast<unsigned char>(line[stop])) && line[stop] != '\'' &&
                   line[stop] != '"')
                ++stop;
            line.replace(q, stop - q, "?...");
        }
        result += line;
    }
    return result;
}

// Writes the pairs in the order given, a repeated name each time it occurs. Values are strings
// except for true, false and whole objects: on = true, n = 5 and o = {"a":1} give
// {"on":true,"n":"5","o":{"a":1}}.
std::string makeJsonBody(const std::vector<std::pair<std::string, std::string>>& iParameters) {
    std::string body = "{";
    bool first = true;
    for (const auto& [name, value] : iParameters) {
        if (!first) body += ",";
        first = false;
        body += jsonString(name) + ":";
        if (value == "true" || value == "false" || isStrictJsonObject(value))
            body += value;
        else
            body += jsonString(value);
    }
    return body + "}";
}

std::string makeFormBody(const std::vector<std::pair<std::string, std::string>>& iParameters) {
    std::string body;
    for (const auto& [name, value] : iParameters) {
        // After the first pair the body holds at least "=", so this test puts the separator right
        // even when names and values are empty.
        if (!body.empty()) body += "&";
        body += PercentEncode(name) + "=" + PercentEncode(value);
    }
    return body;
}

} // namespace MarzelHTTPDetail

pMarzelHTTP createMarzelHTTP(const std::string& iLogFilePath, const std::string& iCaBundlePath) {
    return std::make_shared<marzelHTTPImpl>(iLogFilePath, iCaBundlePath);
}

// To be called once at start-up, before other threads use libcurl, and paired with the shutdown.
void MarzelHTTPGlobalInit() { curl_global_init(CURL_GLOBAL_ALL); }
// Only after the last client is destroyed, since each one owns a libcurl handle.
void MarzelHTTPGlobalShutdown() { curl_global_cleanup(); }
void MarzelHTTPSetAbort(bool iAbort) { gAbort.store(iAbort); }
bool MarzelHTTPIsAborting() { return gAbort.load(); }

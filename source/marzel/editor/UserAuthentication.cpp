// The account credentials as two preference blobs per logon name.
#include "UserAuthentication.h"

#include "OSUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

namespace {

constexpr const char* kUserIdKey = "userid_";
constexpr const char* kTokenKey = "token_";
constexpr const char* kAnyUser = "kCFPreferencesAnyUser";

// An optional rather than a plain string, so that an empty name can be set as the override and
// told apart from no override.
std::optional<std::string> gLogonNameForTesting;

// Just a view into the text: the pointer holds only while the string lives unchanged.
const uint8_t* bytesOf(const std::string& iText) { return reinterpret_cast<const uint8_t*>(iText.data()); }

} // namespace

std::string getLogonName() {
    if (gLogonNameForTesting) return *gLogonNameForTesting;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
    // tested. The name it finds lies inside buffer; returning it as std::string copies it before
    // the buffer goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return found->pw_name;
}

void setLogonNameForTesting(const char* iName) {
    if (iName)
        gLogonNameForTesting = iName;
    else
        gLogonNameForTesting.reset();
}

cUserAuthHandler::cUserAuthHandler(const std::string& iApplicationId, bool iFlag)
    : fApplicationId(iApplicationId), fFlag(iFlag) {}

void cUserAuthHandler::loadCredentials() {
    // A cached pair of empty texts counts as cached too, so after removeCredentials this reads
    // nothing.
    if (fCredentials) return;
    const std::string logon = getLogonName();
    // The pair is built only after both reads succeed: if the token's read raises, the user id
    // already read is dropped with it.
    try {
        std::vector<uint8_t> userId, token;
        Tavik::ReadFromPreferencesFile(fApplicationId, kUserIdKey + logon, kAnyUser, userId);
        Tavik::ReadFromPreferencesFile(fApplicationId, kTokenKey + logon, kAnyUser, token);
        fCredentials = std::make_unique<cCredentials>(
            cCredentials{std::string(userId.begin(), userId.end()), std::string(token.begin(), token.end())});
    } catch (const std::exception&) {
        fCredentials.reset();  // nothing stored (or unreadable): no pair, and nothing to report
    }
}

void cUserAuthHandler::saveCredentials(const std::string& iUserId, const std::string& iToken) {
    // Copied before anything is written, so the bytes stored and the pair cached at the end are
    // the same, even if the arguments refer to the old cached pair.
    auto credentials = std::make_unique<cCredentials>(cCredentials{iUserId, iToken});
    const std::string logon = getLogonName();
    Tavik::WriteToPreferencesFile(fApplicationId, kUserIdKey + logon, kAnyUser, bytesOf(credentials->fUserId),
                                  bytesOf(credentials->fUserId) + credentials->fUserId.size());
    Tavik::WriteToPreferencesFile(fApplicationId, kTokenKey + logon, kAnyUser, bytesOf(credentials->fToken),
                                  bytesOf(credentials->fToken) + credentials->fToken.size());
    fCredentials = std::move(credentials);
}

// Goes through the normal save, so getCredentials then returns a pair with two empty texts, not
// null.
void cUserAuthHandler::removeCredentials() { saveCredentials("", ""); }

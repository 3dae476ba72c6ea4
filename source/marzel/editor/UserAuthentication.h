// The user's account: a user id and a token, kept in the per-user preferences of the maker's
// installer application under keys that carry the logon name ("userid_" and "token_" followed
// by it). The token is a secret: nothing here traces, alerts or stores it anywhere else, and
// the preference files are private to the user (folder 0700, files 0600).
// Threads: message thread.
#pragma once

#include <memory>
#include <string>

class cUserAuthHandler {
public:
    struct cCredentials {
        std::string fUserId;
        std::string fToken;
    };

    // Nothing cached. The flag is kept and not read.
    cUserAuthHandler(const std::string& iApplicationId, bool iFlag);

    // Reads and caches the pair unless one is cached; when a value is missing or unreadable the
    // cache stays empty and nothing is reported.
    void loadCredentials();
    // Writes both values, then caches them; a failure of the preferences is raised and the cache
    // keeps what it held.
    void saveCredentials(const std::string& iUserId, const std::string& iToken);
    // Stores two empty values.
    void removeCredentials();
    // The cached pair, or null.
    const cCredentials* getCredentials() const { return fCredentials.get(); }

private:
    std::unique_ptr<cCredentials> fCredentials;
    std::string fApplicationId;
    [[maybe_unused]] bool fFlag;
};

// The current user's login name (UTF-8) from the password database; "" when it has none.
std::string getLogonName();
// Test seam: the logon name to use; nullptr restores the real one.
void setLogonNameForTesting(const char* iName);

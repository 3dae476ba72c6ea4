// The cloud text sync against a local server: the decision table of getTextResourceInCloud,
// the index's tick limit and new folders, stamps, failed requests that keep everything, and
// outside text (values, names from scripts and from the server) that arrives or is refused
// intact.
#include "WindowTestSupport.h"

#include "CloudIndexedFolder.h"
#include "LoopbackHttpServer.h"
#include "OSUtils.h"

#include <lua5.1/lua.hpp>

#include <algorithm>

using namespace WindowTest;

namespace {

// The path and the address given to setBase must share the prefix "/da-ziz-avor2/"; filePath
// repeats it too. If one changes alone, the replies set here are no longer the ones the window
// gets.
constexpr const char* kIndex = "/da-ziz-avor2/index.php";
// A new window has this folder in its index from the start, so its first sync is due at once.
// "Other" and "Fresh" in the tests below have to be added first.
constexpr const char* kShared = "Shared Presets";

// Each test sets replies on the local server, opens a window, calls the script functions through
// call(), and then checks four traces: the requests the server recorded, the files under the user
// folder, the index in the window and the alerts.
class EditorCloud : public cEditorFixture {
protected:
    // Requests take the service's own time-out, so that a loaded machine answers in time; only
    // a server that never answers is given up on sooner.
    EditorCloud() { setBase(fServer.url("/da-ziz-avor2/")); }
    // The time-out set for testing outlives the window and the fixture, so it goes back to 0, the
    // service's own, before the next test.
    ~EditorCloud() override { CloudIndex_setTotalTimeoutForTesting(0); }

    // Tests also call this while a window is open and expect the next request to go to the new
    // address.
    static void setBase(const std::string& iBase) {
        Tavik::WriteToPreferencesFile(kInstallerApplicationId, kCloudSyncBaseKey, "",
                                      reinterpret_cast<const uint8_t*>(iBase.data()),
                                      reinterpret_cast<const uint8_t*>(iBase.data() + iBase.size()));
    }
    // The product name has to be in the store before requests are made: it becomes
    // "product=Halverd" in the bodies and the folder "Halverd" in filePath. The empty boot script
    // adds no calls of its own to the counted requests.
    cLuaGGUIWindow& cloudWindow() {
        Model::pStore store = newStore();
        store->setString(store->createObject("StateProductName", Model::kTypeString), "Halverd", -1);
        writeApp("GUIBoot.lua", "");
        return makeWindow(store);
    }
    static std::string userPath(const std::string& iPath) {
        return getMarzelGlobals()->getFullPath("user", iPath.c_str(), false);
    }
    static void writeUser(const std::string& iPath, const std::string& iText) {
        MarzelTest::writeTextFile(userPath(iPath), iText);
    }
    static std::string readUser(const std::string& iPath) {
        return fs::exists(userPath(iPath)) ? readFile(userPath(iPath)) : std::string("<none>");
    }
    // Used with single-segment folders. The test with "Sub/Folder" spells its address out, because
    // there the slash has to stay a slash.
    static std::string filePath(const std::string& iFolder, const std::string& iName) {
        return "/da-ziz-avor2/Halverd/" + PercentEncode(iFolder) + "/" + PercentEncode(iName);
    }
    // Counts exact matches of the target over the whole test, whatever the reply's status was. The
    // counts are never reset, so expectations are running totals.
    int requestsTo(const std::string& iPath) const {
        const auto requests = fServer.requests();
        return int(std::count_if(requests.begin(), requests.end(),
                                 [&](const auto& iRequest) { return iRequest.fTarget == iPath; }));
    }
    static void ticks(cLuaGGUIWindow& iWindow, int iCount) {
        for (int i = 0; i < iCount; ++i) iWindow.idle();
    }
    // EXPECT_NE is used because ASSERT_NE cannot leave a function that returns a value. The test
    // goes on after it, hence the empty map instead of reading past the end.
    std::map<std::string, int32_t> versions(cLuaGGUIWindow& iWindow, const std::string& iFolder) {
        const auto& folders = iWindow.getCloudFolders();
        const auto found = folders.find(iFolder);
        EXPECT_NE(found, folders.end()) << iFolder;
        return found == folders.end() ? std::map<std::string, int32_t>{} : found->second.fFileVersions;
    }

    // As a member it is running before the constructor's body asks for its address, and each test
    // gets a new one with no requests recorded.
    MarzelTest::cLoopbackHttpServer fServer;
};

TEST_F(EditorCloud, TheSevenRowsOfTheDecisionTable) {
    // r3, r5a, r5b and r7 are left out on purpose: they are the rows where the server does not
    // list the file.
    fServer.setReply(kIndex, 200, "3,r1.txt\n3,r2.txt\n3,r4a.txt\n3,r4b.txt\n3,r4c.txt\n3,r6.txt\n");
    const struct {
        const char* name;
        const char* local;  // null: no local copy
        const char* stamp;  // null: no stamp
        const char* result;  // null: no result
        bool downloads;
    } kRows[] = {
        {"r1.txt", "local r1", "3", "local r1", false},             // stamp equals the listed version
        {"r2.txt", "local r2", "2", "server r2.txt", true},         // stamp differs
        {"r3.txt", "local r3", "5", nullptr, false},                // stamped, no longer listed
        {"r4a.txt", "local r4a", nullptr, "server r4a.txt", true},  // no stamp, listed
        {"r4b.txt", "local r4b", "abc", "server r4b.txt", true},    // stamp not a number
        {"r4c.txt", "local r4c", "0", "server r4c.txt", true},      // stamp 0
        {"r5a.txt", "local r5a", nullptr, "local r5a", false},      // no stamp, not listed
        {"r5b.txt", "local r5b", "local file", "local r5b", false}, // "local file", not listed
        {"r6.txt", nullptr, nullptr, "server r6.txt", true},        // no copy, listed
        {"r7.txt", nullptr, nullptr, nullptr, false},               // no copy, not listed
    };
    for (const auto& row : kRows) {
        if (row.local) writeUser(std::string(kShared) + "/" + row.name, row.local);
        if (row.stamp) writeUser(std::string(kShared) + "/SyncInfo/" + row.name + ".stamp", row.stamp);
        // Files that are not listed get a reply as well, so a download that should not happen
        // would succeed and show up in the request count and the local text.
        fServer.setReply(filePath(kShared, row.name), 200, std::string("server ") + row.name);
    }
    // All rows share one window and no tick passes between them, so the first row's call fetches
    // the index and the others reuse it.
    cLuaGGUIWindow& w = cloudWindow();
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        const LuaValueList results = call(w, {"getTextResourceInCloud", kShared, row.name});
        EXPECT_TRUE(fAlerts.empty());
        // For r3 the call returns nothing although a local copy exists; the check of the file
        // below shows that the copy itself stays on disk.
        if (row.result == nullptr) {
            EXPECT_TRUE(results.empty());
        } else {
            EXPECT_EQ(results, (LuaValueList{row.result}));
        }
        EXPECT_EQ(requestsTo(filePath(kShared, row.name)), row.downloads ? 1 : 0);
        if (row.downloads) {
            EXPECT_EQ(fServer.requests().back().fMethod, "POST");
            EXPECT_EQ(readUser(std::string(kShared) + "/" + row.name), std::string("server ") + row.name);
            // The stamp becomes the listed version, which turns the file into the first row's
            // case: a further call would find 3 equal to 3 and use the copy.
            EXPECT_EQ(readUser(std::string(kShared) + "/SyncInfo/" + row.name + ".stamp"), "3");
        } else {
            EXPECT_EQ(readUser(std::string(kShared) + "/" + row.name), row.local ? row.local : "<none>");
        }
    }
    // "Shared Presets" was due at once on the new window, and only then.
    EXPECT_EQ(requestsTo(kIndex), 1);
    EXPECT_EQ(fServer.requests().front().fBody, "product=Halverd&domain=Shared%20Presets");
}

TEST_F(EditorCloud, TheIndexIsRequestedAtMostOncePer7201TicksAndOnlyForKnownFolders) {
    fServer.setReply(kIndex, 200, "1,a.txt\n");
    cLuaGGUIWindow& w = cloudWindow();
    call(w, {"cloudSync", "Other"});  // not in the index: never due
    EXPECT_EQ(requestsTo(kIndex), 0);
    call(w, {"cloudSync", kShared});
    EXPECT_EQ(requestsTo(kIndex), 1);
    // The first sync happened at tick 0. At 7200 the folder is still within its interval; one more
    // tick, 7201, makes it due.
    ticks(w, 7200);
    call(w, {"cloudSync", kShared});
    EXPECT_EQ(requestsTo(kIndex), 1);
    ticks(w, 1);
    call(w, {"cloudSync", kShared});
    EXPECT_EQ(requestsTo(kIndex), 2);
    // 7200 + 1: one idle() is one tick, and the calls in between do not advance the counter.
    EXPECT_EQ(floatOf("IdleTimerTick"), 7201.0f);
    // Another folder's first call adds it without a request; its second call is due at once.
    call(w, {"getTextResourceInCloud", "Other", "a.txt"});
    EXPECT_EQ(requestsTo(kIndex), 2);
    call(w, {"getTextResourceInCloud", "Other", "a.txt"});
    EXPECT_EQ(requestsTo(kIndex), 3);
    // The third request is picked by position, not with back(): a.txt is listed and has no local
    // copy, so the same call can go on to ask for the file.
    EXPECT_EQ(fServer.requests()[2].fBody, "product=Halverd&domain=Other");
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorCloud, ALocalFileStampIsKeptUntilTheIndexListsTheFile) {
    fServer.setReply(kIndex, 200, "1,other.txt\n");
    fServer.setReply(filePath(kShared, "mine.txt"), 200, "from the service");
    cLuaGGUIWindow& w = cloudWindow();
    // Syncing first means the folder is not due again during the next calls, which therefore work
    // with a list that lacks mine.txt.
    call(w, {"cloudSync", kShared});
    // With true as the fourth argument the copy is stamped "local file"; the tests that pass false
    // expect an upload.
    EXPECT_TRUE(call(w, {"saveTextResourceInCloud", kShared, "mine.txt", true, "my text"}).empty());
    EXPECT_EQ(readUser("Shared Presets/SyncInfo/mine.txt.stamp"), "local file");
    EXPECT_EQ(call(w, {"getTextResourceInCloud", kShared, "mine.txt"}), (LuaValueList{"my text"}));
    fServer.setReply(kIndex, 200, "4,mine.txt\n");
    // Makes the index due, so the next call learns of version 4. "local file" is not a number and
    // so cannot equal it: the file is downloaded and the user's "my text" is replaced.
    ticks(w, 7201);
    EXPECT_EQ(call(w, {"getTextResourceInCloud", kShared, "mine.txt"}), (LuaValueList{"from the service"}));
    EXPECT_EQ(readUser("Shared Presets/SyncInfo/mine.txt.stamp"), "4");
    // One request in total proves that the earlier read, made while the file was not listed, did
    // not ask the server for it.
    EXPECT_EQ(requestsTo(filePath(kShared, "mine.txt")), 1);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorCloud, AnUploadSendsTheFileAndStampsFromTheIndex) {
    fServer.setReply(kIndex, 200, "6,up.txt\n");
    cLuaGGUIWindow& w = cloudWindow();
    // A folder new to the index: its reply is dropped, the copy stamped "local file".
    EXPECT_TRUE(call(w, {"saveTextResourceInCloud", "Fresh", "up.txt", false, "text"}).empty());
    EXPECT_EQ(readUser("Fresh/up.txt"), "text");
    EXPECT_EQ(readUser("Fresh/SyncInfo/up.txt.stamp"), "local file");
    // The reply did list up.txt with version 6, yet the folder is now in the index with no files;
    // versions() also fails if the folder was not added.
    EXPECT_TRUE(versions(w, "Fresh").empty());
    // A folder in the index takes the reply at once.
    EXPECT_TRUE(call(w, {"saveTextResourceInCloud", kShared, "up.txt", false, "text"}).empty());
    // No sync came before this upload, so the 6 can only come from the upload's own reply, which
    // has the form of an index.
    EXPECT_EQ(readUser("Shared Presets/SyncInfo/up.txt.stamp"), "6");
    EXPECT_EQ(fServer.requests().back().fBody,
              "product=Halverd&domain=Shared%20Presets&filename=up.txt&data=text");
    EXPECT_EQ(textOf("SharedPresetsList"), "{  { \"up.txt\", 6},  }");
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorCloud, TheListTextOfReplies) {
    const struct {
        const char* reply;
        const char* list;
    } kCases[] = {
        {"", "{   }"},
        {"7\n2,b.txt\n", "{  { \"\", 7}, { \"b.txt\", 2},  }"},  // a one-cell row names the empty file
        {"12abc,x\n-3,y\n99999999999,z\n,w", "{  { \"x\", 12}, { \"y\", -3}, { \"z\", 2147483647}, { \"w\", 0},  }"},
        {"1,a\n2,a\n", "{  { \"a\", 1}, { \"a\", 2},  }"},
    };
    cLuaGGUIWindow& w = cloudWindow();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reply);
        fServer.setReply(kIndex, 200, c.reply);
        // An upload takes a new list with every call, while cloudSync would ask once and then wait
        // 7201 ticks. The cases show how numbers are read: "12abc" gives 12, 99999999999 stops at
        // 2147483647, and an empty cell gives 0.
        call(w, {"saveTextResourceInCloud", kShared, "s.txt", false, ""});
        EXPECT_EQ(textOf("SharedPresetsList"), c.list);
    }
    // The index holds the last case alone, so each reply replaces the folder's files. The list
    // text keeps both rows of "a", but the map keeps version 1.
    EXPECT_EQ(versions(w, kShared), (std::map<std::string, int32_t>{{"a", 1}}));  // the first row of a name wins
}

// Every failure keeps the index, "SharedPresetsList" and the local copies, stores nothing
// and shows one alert.
TEST_F(EditorCloud, FailedRequestsKeepEverythingAndAlertOnce) {
    const std::string good = fServer.url("/da-ziz-avor2/");
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(MarzelTest::cLoopbackHttpServer::closedPort()) + "/da-ziz-avor2/";
    const std::string hanging = fServer.url("/hang/");
    const struct {
        const char* what;
        std::string base;
        int indexStatus;
        int fileStatus;
    } kCases[] = {
        {"closed port", closed, 200, 200},
        {"index status 500", good, 500, 200},
        {"file status 404 with a body", good, 200, 404},
        {"server never answers", hanging, 200, 200},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new window per case starts with a new index that is due at once, so the sync below
        // really takes place.
        fWindows.clear();
        // The case before may have left a one-second time-out and a bad address behind; the setup
        // needs a working server.
        CloudIndex_setTotalTimeoutForTesting(0);
        setBase(good);
        // Both files are listed with 5. kept.txt is stamped 5 and needs no download; stale.txt is
        // stamped 4 and would be fetched when read.
        fServer.setReply(kIndex, 200, "5,kept.txt\n5,stale.txt\n");
        writeUser("Shared Presets/kept.txt", "kept text");
        writeUser("Shared Presets/SyncInfo/kept.txt.stamp", "5");
        writeUser("Shared Presets/stale.txt", "stale text");
        writeUser("Shared Presets/SyncInfo/stale.txt.stamp", "4");
        cLuaGGUIWindow& w = cloudWindow();
        call(w, {"cloudSync", kShared});
        const std::string list = textOf("SharedPresetsList");
        const auto before = versions(w, kShared);
        // Without two entries here the setup sync did not work, and comparing "before" with the
        // state afterwards would prove nothing.
        ASSERT_EQ(before.size(), 2u);

        // The address changes after the good sync, so there is an index to lose.
        setBase(c.base);
        // A server that never answers is given up on after a second, not the service's 30.
        CloudIndex_setTotalTimeoutForTesting(c.base == hanging ? 1 : 0);
        // With status 500 this body is a valid list. Were it taken in spite of the status,
        // kept.txt would move to version 9 and stale.txt would disappear from the index.
        fServer.setReply(kIndex, c.indexStatus, "9,kept.txt\n");
        fServer.setReply(filePath(kShared, "stale.txt"), c.fileStatus, "<html>error page</html>");
        fAlerts.clear();
        if (c.fileStatus != 200) {
            // The index is not due; the stale copy's download fails: the copy is what there is.
            EXPECT_EQ(call(w, {"getTextResourceInCloud", kShared, "stale.txt"}), (LuaValueList{"stale text"}));
            EXPECT_EQ(fAlerts.size(), 1u);
        } else {
            // The index request fails: the call goes on with the index it has.
            ticks(w, 7201);
            // kept.txt is read because its stamp equals the listed version: no download follows,
            // so the one alert must come from the index request.
            EXPECT_EQ(call(w, {"getTextResourceInCloud", kShared, "kept.txt"}), (LuaValueList{"kept text"}));
            EXPECT_EQ(fAlerts.size(), 1u);
            // The failed request counts as the sync: no retry on the next call.
            EXPECT_EQ(call(w, {"getTextResourceInCloud", kShared, "kept.txt"}), (LuaValueList{"kept text"}));
            EXPECT_EQ(fAlerts.size(), 1u);
            // An upload keeps the user's text, stamped from the index as it stands, and raises.
            EXPECT_TRUE(call(w, {"saveTextResourceInCloud", kShared, "kept.txt", false, "new text"}).empty());
            EXPECT_EQ(fAlerts.size(), 2u);
            EXPECT_EQ(readUser("Shared Presets/kept.txt"), "new text");
            // The stamp is 5, from the old list, and not the 9 of the reply that was refused.
            EXPECT_EQ(readUser("Shared Presets/SyncInfo/kept.txt.stamp"), "5");
            // Another full interval allows one more request and so one more alert: one for the
            // first sync, one for the upload, one for this.
            ticks(w, 7201);
            call(w, {"cloudSync", kShared});
            EXPECT_EQ(fAlerts.size(), 3u);
        }
        EXPECT_EQ(versions(w, kShared), before);
        EXPECT_EQ(textOf("SharedPresetsList"), list);
        EXPECT_EQ(readUser("Shared Presets/stale.txt"), "stale text");
        EXPECT_EQ(readUser("Shared Presets/SyncInfo/stale.txt.stamp"), "4");
        // The wording after the prefix differs from case to case, so just the common part is
        // checked.
        for (const auto& alert : fAlerts) EXPECT_NE(alert.find("request failed: "), std::string::npos) << alert;
    }
}

TEST_F(EditorCloud, AFailedDownloadWithoutALocalCopyRaises) {
    fServer.setReply(kIndex, 200, "5,gone.txt\n");
    fServer.setReply(filePath(kShared, "gone.txt"), 404, "missing");
    cLuaGGUIWindow& w = cloudWindow();
    // The same 404 that left stale.txt usable in the test above gives no result here, as there is
    // no local copy to fall back on.
    EXPECT_TRUE(call(w, {"getTextResourceInCloud", kShared, "gone.txt"}).empty());
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_NE(fAlerts[0].find("getTextResourceInCloud request failed: HTTP status 404"), std::string::npos);
    // The error reply has a body, "missing", which must not end up as the file's text.
    EXPECT_EQ(readUser("Shared Presets/gone.txt"), "<none>");
    // Without the service's address a due index request says so.
    setBase("");
    fAlerts.clear();
    ticks(w, 7201);
    call(w, {"cloudSync", kShared});
    call(w, {"cloudSync", kShared});  // shown once per interval, as any failure
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_NE(fAlerts[0].find("cloudSync  cloud service not configured"), std::string::npos) << fAlerts[0];
}

TEST_F(EditorCloud, OutsideValuesArriveIntact) {
    fServer.setReply(kIndex, 200, "");
    cLuaGGUIWindow& w = cloudWindow();
    // Holds what each layer could misread: form separators, a plus sign, "%41" that decodes to
    // "A", closing brackets of a Lua long string, both kinds of line end, UTF-8, quotes and a
    // backslash.
    const std::string text = "a&b=c%41+d ]] [[x]]\nline\r\n\xC3\xA9\xE2\x82\xAC\"'\\";
    const std::string name = "a&b=c%41+d ]] \xC3\xA9.txt";
    EXPECT_TRUE(call(w, {"saveTextResourceInCloud", kShared, name, false, text}).empty());
    EXPECT_TRUE(fAlerts.empty());
    // The body is decoded as a form again, so "%41" has to be sent as "%2541" to come back
    // unchanged.
    const auto fields = MarzelTest::cLoopbackHttpServer::formFields(fServer.requests().back().fBody);
    EXPECT_EQ(fields, (std::map<std::string, std::string>{
                          {"product", "Halverd"}, {"domain", kShared}, {"filename", name}, {"data", text}}));
    EXPECT_EQ(readUser(std::string(kShared) + "/" + name), text);
    // The file request's address carries the names percent-encoded, segment by segment.
    fServer.setReply(kIndex, 200, "2,\"" + name + "\"\n");
    // The slash inside "Sub/Folder" stays a separator while everything special in the name is
    // encoded: "%" as %25, "+" as %2B, and the two bytes of the accented letter as %C3%A9.
    const std::string encoded = "/da-ziz-avor2/Halverd/Sub/Folder/a%26b%3Dc%2541%2Bd%20%5D%5D%20%C3%A9.txt";
    fServer.setReply(encoded, 200, "served");
    call(w, {"getTextResourceInCloud", "Sub/Folder", name});  // adds the folder
    EXPECT_EQ(call(w, {"getTextResourceInCloud", "Sub/Folder", name}), (LuaValueList{"served"}));
    EXPECT_EQ(requestsTo(encoded), 1);
}

TEST_F(EditorCloud, UnsafeNamesAreRefusedBeforeAnyRequest) {
    fServer.setReply(kIndex, 200, "1,x\n");
    cLuaGGUIWindow& w = cloudWindow();
    // The explicit length keeps the NUL byte, which would otherwise end the string after "a". The
    // last name, 300 bytes, is over the limit of 255.
    const std::string kNames[] = {"", "../x", "a/../x", "..", "/etc/x", "a\\b", std::string("a\0b", 3), "a\nb",
                                  "a\x7f", std::string(300, 'n')};
    for (const std::string& bad : kNames) {
        SCOPED_TRACE(bad);
        // Every bad name is tried both as a file and as a folder, in each function that takes one.
        const LuaValueList calls[] = {{"getTextResourceInCloud", kShared, bad},
                                      {"getTextResourceInCloud", bad, "x"},
                                      {"saveTextResourceInCloud", kShared, bad, false, "t"},
                                      {"saveTextResourceInCloud", bad, "x", false, "t"},
                                      {"cloudSync", bad}};
        for (const LuaValueList& arguments : calls) {
            // Cleared per call, so the count of one belongs to this call alone.
            fAlerts.clear();
            EXPECT_TRUE(call(w, arguments).empty());
            ASSERT_EQ(fAlerts.size(), 1u);
            EXPECT_NE(fAlerts[0].find(": refused folder or file name"), std::string::npos) << fAlerts[0];
        }
    }
    // The shared folder was due on this new window, yet not even its index was requested: names
    // are checked before the sync.
    EXPECT_TRUE(fServer.requests().empty());
    // "Shared Presets/../x" would resolve to this path, so a file here would mean that a name had
    // left its folder.
    EXPECT_FALSE(fs::exists(userPath("x")));
    // 255 bytes are still a name.
    EXPECT_TRUE(call(w, {"saveTextResourceInCloud", kShared, std::string(255, 'n'), false, "t"}).empty());
    // One request in all: an upload to a due folder does not fetch the index separately first.
    EXPECT_EQ(fServer.requests().size(), 1u);
}

TEST_F(EditorCloud, ServerNamesReachScriptsAsDataOnly) {
    // The first name closes a Lua long string, assigns canary and comments out the rest; the
    // others try quotes, backslashes, line ends and a NUL byte. Length 8 counts the NUL in
    // "nul\0byte".
    const std::vector<std::string> names = {"]] canary = 2 --[[", "say \"hi\"", "back\\slash\\", "two\nlines",
                                            "cr\rhere", std::string("nul\0byte", 8), "end]]"};
    std::string reply;
    // Names go out as quoted cells with inner quotes doubled, so say "hi" is sent as "say ""hi""".
    // The version i + 1 ties each name to its row.
    for (size_t i = 0; i < names.size(); ++i)
        reply += std::to_string(i + 1) + ",\"" + FindAndReplace(names[i], "\"", "\"\"") + "\"\n";
    fServer.setReply(kIndex, 200, reply);
    cLuaGGUIWindow& w = cloudWindow();
    // If a name were run as code while the list is stored or read back, this global would become
    // 2.
    run(w, "canary = 1");
    call(w, {"cloudSync", kShared});
    ASSERT_TRUE(fAlerts.empty());
    lua_State* L = w.getLua()->getLua()->getState();
    const std::string list = textOf("SharedPresetsList");
    // Pushed with its length and handed over as a global, the text reaches the script whole and is
    // not pasted into the script's source.
    lua_pushlstring(L, list.data(), list.size());
    lua_setglobal(L, "listText");
    const LuaValueList results = run(w,
        "local t = unserializeNoThrow(listText)\n"
        "if type(t) ~= 'table' then return 'not a table' end\n"
        "local names = {}\n"
        "for i, row in ipairs(t) do names[i] = row[1] .. '|' .. row[2] end\n"
        "return #t, names, canary");
    // Anything but a table makes the script return a single string, so this stops before the
    // results are indexed and prints the list.
    ASSERT_EQ(results.size(), 3u) << list;
    EXPECT_EQ(results[0].asNumber(), double(names.size()));
    const auto& got = results[1].asTable();
    // Lua counts rows from 1, hence the key i + 1; each entry is "name|version", for example
    // "end]]|7" for the last.
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(got.at(LuaValue(double(i + 1))).asString(), names[i] + "|" + std::to_string(i + 1));
    EXPECT_EQ(results[2].asNumber(), 1.0);
}

} // namespace

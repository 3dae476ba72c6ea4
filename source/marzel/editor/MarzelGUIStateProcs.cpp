// The window's state, preset and cloud text procedures: the state map read and applied while
// the plug-in runs, presets exchanged as CSV texts with a web service, the state dump, and text
// files of the user domain kept in step with the sync service through the cloud index, stamped
// local copies and a decision table. Requests block the message thread, each for at most the
// settings' total time-out. What a server, a script or a preset file sends is checked before
// it reaches a path or the model: a failed request stores and applies nothing and raises.
#include "MarzelGUI.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "LuaWithModelSharedProc.h"
#include "MarzelGUIArguments.h"
#include "MarzelGlobals.h"
#include "PlugState.h"
#include "StringUtils.h"

#include <cstring>
#include <stdexcept>

using namespace EditorArguments;
using Diluculum::LuaValue;
using Diluculum::LuaValueMap;

namespace {

constexpr const char* kSetState = "Set_State";
constexpr const char* kUser = "user";
constexpr const char* kStateDump = "Settings/StateDump.txt";
constexpr const char* kDeprecated = "deprecated";
constexpr const char* kNotConfigured = "cloud service not configured";
constexpr const char* kRequestFailed = " request failed: ";
constexpr const char* kHttpStatus = "HTTP status ";
constexpr const char* kNotWebAddress = "loadPreset: not an http or https address";
constexpr const char* kRefusedName = ": refused folder or file name";
constexpr const char* kLocalFile = "local file";
constexpr const char* kSyncInfo = "/SyncInfo/";
constexpr const char* kStampSuffix = ".stamp";
constexpr int32_t kSyncIntervalTicks = 7201;
constexpr size_t kMaxIndexReplyBytes = size_t(2) << 20;  // its list text stays readable by unserializeNoThrow
constexpr size_t kMaxTextReplyBytes = size_t(16) << 20;

// One POST (url-encoded fields, none for an empty list): the reply of a 2xx status, else a
// raise naming the request and the reason.
std::string postRequest(const std::string& iWhat, const std::string& iAddress,
                        std::vector<std::pair<std::string, std::string>> iFields, size_t iMaxBytes) {
    const cCloudServiceSettings settings = CloudIndex_readSettings();
    cHTTPRequest request;
    request.url = iAddress;
    request.method = cHTTPRequest::kPostUrlEncoded;
    request.parameters = std::move(iFields);
    std::string reply;
    const long status = doHttpRequest(reply, request, settings.fTotalSeconds, nullptr, settings.fTotalSeconds, iMaxBytes);
    if (status >= 200 && status <= 299) return reply;
    MARZEL_THROW(std::runtime_error(iWhat + kRequestFailed + (status == 0 ? reply : kHttpStatus + std::to_string(status))));
}

std::string configured(const std::string& iAddress) {
    if (iAddress.empty()) MARZEL_THROW(std::runtime_error(kNotConfigured));
    return iAddress;
}

std::string textOf(const Model::pStore& iStore, const char* iName) {
    std::string text;
    iStore->getString(Model::nameToIdThrowOnFail(iStore, iName), text);
    text.resize(std::strlen(text.c_str()));
    return text;
}

void checkNames(const tArgs& iArguments, std::initializer_list<const std::string*> iNames) {
    for (const std::string* name : iNames)
        if (!CloudIndex_isSafeName(*name)) MARZEL_THROW(std::runtime_error(stringAt(iArguments, 0) + kRefusedName));
}

// A CSV cell in double quotes, a quote inside doubled.
std::string quotedCell(const std::string& iText) {
    return std::string("\"").append(FindAndReplace(iText, "\"", "\"\"")).append("\"");
}

// The name as it stands unless it holds a separator, a quote or a line end.
std::string nameCell(const std::string& iName) {
    return iName.find_first_of(",\"\r\n") == std::string::npos ? iName : quotedCell(iName);
}

std::string localPath(const std::string& iFolder, const std::string& iFileName) { return iFolder + "/" + iFileName; }
std::string stampPath(const std::string& iFolder, const std::string& iFileName) {
    return iFolder + kSyncInfo + iFileName + kStampSuffix;
}

std::string readUserText(const pMarzelGlobals& iGlobals, const std::string& iPath) {
    std::string text;
    iGlobals->getTextResource(kUser, iPath.c_str(), false, text, false);
    text.resize(std::strlen(text.c_str()));
    return text;
}

} // namespace

//==== the state map ====

void cLuaGGUIWindow::procGetState(const tArgs& iArguments, tArgs& oResults) {
    const std::string setName = has(iArguments, 1) ? stringAt(iArguments, 1) : kSetState;
    PlugWrap::tStateMap state;
    getPlugState(fStore, state, setName);
    LuaValueMap table;
    for (const auto& [name, value] : state) table[LuaValue(name)] = LuaValue(value);
    oResults.emplace_back(std::move(table));
}

void cLuaGGUIWindow::procSetState(const tArgs& iArguments, tArgs&) {
    PlugWrap::tStateMap state;
    for (const auto& [name, value] : at(iArguments, 1).asTable()) state[name.asString()] = value.asString();
    setPlugState(fStore, state, has(iArguments, 2) ? stringAt(iArguments, 2) : kSetState);
}

void cLuaGGUIWindow::procDumpState(const tArgs&, tArgs&) {
    PlugWrap::tStateMap state;
    getPlugState(fStore, state, kSetState);
    std::string text;
    for (const auto& [name, value] : state) text += name + " = \"" + value + "\"\n";
    fGlobals->saveTextResource(kUser, kStateDump, false, text, false);
}

//==== presets ====

void cLuaGGUIWindow::procListPresets(const tArgs&, tArgs& oResults) {
    Tavik::alert(kDeprecated);
    oResults.emplace_back(LuaValueMap());
}

void cLuaGGUIWindow::procLoadPreset(const tArgs& iArguments, tArgs&) {
    const std::string& address = stringAt(iArguments, 1);
    // Checked here as well as by the client: an address without a scheme would be guessed as http.
    const std::string scheme = sToLower(address.substr(0, 8));
    if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0)
        MARZEL_THROW(std::runtime_error(kNotWebAddress));
    const std::string reply = postRequest("loadPreset", address, {}, kMaxTextReplyBytes);
    setPlugState(fStore, plugStateFromPresetReply(reply), kSetState);
}

void cLuaGGUIWindow::procSavePreset(const tArgs&, tArgs&) {
    const std::string endpoint = configured(CloudIndex_readSettings().fPresetEndpoint);
    PlugWrap::tStateMap state;
    getPlugState(fStore, state, kSetState);
    std::string rows;
    for (const auto& [name, value] : state) rows += nameCell(name) + "," + quotedCell(value) + "\n";
    postRequest("savePreset", endpoint, {{"resourcetype", textOf(fStore, "PresetTypeName")}, {"data", rows}},
                kMaxTextReplyBytes);
}

//==== cloud text sync ====

void cLuaGGUIWindow::cloudSync(const std::string& iFolder, bool iUpload, const std::string& iFileName,
                               const std::string& iText) {
    if (!iUpload) {
        const auto folder = fCloudFolders.find(iFolder);
        if (folder == fCloudFolders.end()) return;
        if (int64_t(idleTickCount()) - folder->second.fLastSyncTick < kSyncIntervalTicks) return;
    }
    try {
        const std::string base = configured(CloudIndex_readSettings().fSyncBase);
        std::vector<std::pair<std::string, std::string>> fields = {{"product", textOf(fStore, "StateProductName")},
                                                                   {"domain", iFolder}};
        if (iUpload) {
            fields.emplace_back("filename", iFileName);
            fields.emplace_back("data", iText);
        }
        const std::string reply = postRequest("cloudSync", base + "index.php", std::move(fields), kMaxIndexReplyBytes);
        const auto folder = fCloudFolders.find(iFolder);
        if (folder == fCloudFolders.end()) return;
        // A reply that is no table raises before the folder changes.
        const std::string list = CloudIndex_update(folder->second, reply, idleTickCount());
        fStore->setString(Model::nameToIdThrowOnFail(fStore, "SharedPresetsList"), list.c_str(), -1);
    } catch (...) {
        // The versions stay; the failed attempt still counts, so the service is retried (and
        // the failure shown) at the normal interval rather than on every call.
        const auto folder = fCloudFolders.find(iFolder);
        if (folder != fCloudFolders.end()) folder->second.fLastSyncTick = idleTickCount();
        throw;
    }
}

void cLuaGGUIWindow::cloudSyncSaveStampedLocal(const std::string& iFolder, const std::string& iFileName,
                                               const std::string& iText) {
    fGlobals->saveTextResource(kUser, localPath(iFolder, iFileName).c_str(), false, iText, false);
    const cCloudIndexedFolder& folder = fCloudFolders[iFolder];
    const auto version = folder.fFileVersions.find(iFileName);
    const std::string stamp = version == folder.fFileVersions.end() ? kLocalFile : std::to_string(version->second);
    fGlobals->saveTextResource(kUser, stampPath(iFolder, iFileName).c_str(), false, stamp, false);
}

void cLuaGGUIWindow::procCloudSync(const tArgs& iArguments, tArgs&) {
    const std::string& folder = stringAt(iArguments, 1);
    checkNames(iArguments, {&folder});
    cloudSync(folder, false, "", "");
}

void cLuaGGUIWindow::procGetTextResourceInCloud(const tArgs& iArguments, tArgs& oResults) {
    const std::string& folderName = stringAt(iArguments, 1);
    const std::string& fileName = stringAt(iArguments, 2);
    checkNames(iArguments, {&folderName, &fileName});
    // A failed request is shown once, and the call goes on with what it has.
    std::string failure;
    try {
        cloudSync(folderName, false, "", "");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const cCloudIndexedFolder& folder = fCloudFolders[folderName];
    const auto listed = folder.fFileVersions.find(fileName);
    const bool isListed = listed != folder.fFileVersions.end();
    const std::string local = localPath(folderName, fileName);
    const bool hasLocal = fGlobals->resourceExists(kUser, local.c_str(), false);
    int32_t stamp = 0;
    bool stampValid = false;
    const std::string stampFile = stampPath(folderName, fileName);
    if (hasLocal && fGlobals->resourceExists(kUser, stampFile.c_str(), false))
        stampValid = ConvertDecimalStringToInt(readUserText(fGlobals, stampFile), stamp) && stamp != 0;

    // A stamped copy that the service no longer lists counts as removed from the service.
    enum { kUseLocal, kDownload, kNothing } action = isListed ? kDownload : kNothing;
    if (hasLocal && stampValid && isListed && stamp == listed->second) action = kUseLocal;
    if (hasLocal && !stampValid && !isListed) action = kUseLocal;
    if (action == kNothing) {
        if (!failure.empty()) alertProcFailure(stringAt(iArguments, 0), failure);
        return;
    }
    if (action == kDownload) {
        try {
            const std::string address = configured(CloudIndex_readSettings().fSyncBase) +
                                        CloudIndex_addressPath(textOf(fStore, "StateProductName")) + "/" +
                                        CloudIndex_addressPath(folderName) + "/" + CloudIndex_addressPath(fileName);
            const std::string reply = postRequest("getTextResourceInCloud", address, {}, kMaxTextReplyBytes);
            if (!reply.empty()) {
                cloudSyncSaveStampedLocal(folderName, fileName, reply);
                oResults.emplace_back(reply);
                if (!failure.empty()) alertProcFailure(stringAt(iArguments, 0), failure);
                return;
            }
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
        }
    }
    // The local copy; without one a failure is the error to show.
    if (!hasLocal && !failure.empty()) MARZEL_THROW(std::runtime_error(failure));
    oResults.emplace_back(readUserText(fGlobals, local));
    if (!failure.empty()) alertProcFailure(stringAt(iArguments, 0), failure);
}

void cLuaGGUIWindow::procSaveTextResourceInCloud(const tArgs& iArguments, tArgs&) {
    const std::string& folder = stringAt(iArguments, 1);
    const std::string& fileName = stringAt(iArguments, 2);
    booleanAt(iArguments, 3);  // the flat flag: local names are never flat
    const std::string& text = stringAt(iArguments, 4);
    checkNames(iArguments, {&folder, &fileName});
    try {
        cloudSync(folder, true, fileName, text);
    } catch (...) {
        // The user's text is kept, stamped from the index as it stands.
        cloudSyncSaveStampedLocal(folder, fileName, text);
        throw;
    }
    cloudSyncSaveStampedLocal(folder, fileName, text);
}

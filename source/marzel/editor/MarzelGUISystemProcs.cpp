// The procedures through which editor scripts reach the operating system and the process: the
// folder chooser, domain folders, programs and web pages, time and version, disk space, system
// facts, hashes, named mutexes, values shared by all instances, broadcast messages, trace
// switches, and the account credentials. Message thread (the editor's scripts).
#include "MarzelGUI.h"

#include "LogUtils.h"
#include "MarzelGUIArguments.h"
#include "MarzelGUISystem.h"
#include "MarzelGlobals.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "UserAuthentication.h"

#include <juce_cryptography/juce_cryptography.h>
#include <juce_events/juce_events.h>

#include <stdexcept>
#include <utility>

using namespace EditorArguments;

namespace {

// Turns a procedure name into the function that carries it out for a script. systemProc builds its
// table of handlers, picks the one with that name and returns it for a later call. A handler reads
// its arguments from index 1 on, since element 0 serves as the prefix of error texts, and appends
// whatever it returns to oResults. Handlers that capture this work on the window's fGlobals,
// fStore and fHeldLocks, so the window must outlive them. Texts that continue as C strings pass
// through cTextAt first.
constexpr const char* kZeroByte = ": a text holds a zero byte";

// A text argument that goes on as a C string: a zero byte inside would cut it short.
const char* cTextAt(const EditorArguments::tArgs& iArguments, size_t iIndex) {
    // No copy is made: the returned pointer leads into the argument's own string, so a handler
    // uses it during the call and must not keep it.
    const std::string& text = stringAt(iArguments, iIndex);
    if (text.find('\0') != std::string::npos) MARZEL_THROW(std::runtime_error(iArguments[0].asString() + kZeroByte));
    return text.c_str();
}

// The credentials live with the installer application, whichever product asks.
cUserAuthHandler newUserAuthHandler() {
    // Each call makes a new handler, so no loaded credentials stay in memory here between two
    // procedures.
    return cUserAuthHandler(getApplicationPackageName(getMarzelOnlineInstallerName()), false);
}

Diluculum::LuaValueMap systemStatsTable(const EditorSystem::cSystemFacts& iFacts) {
    using Diluculum::LuaValue;
    Diluculum::LuaValueMap table;
    std::string system = iFacts.fOperatingSystem;
    // The suffix follows the pointer size of the running build: 8 bytes give " 64-bit", anything
    // else " 32-bit". Names without "Windows" pass through unchanged.
    if (system.find("Windows") != std::string::npos) system += sizeof(void*) == 8 ? " 64-bit" : " 32-bit";
    table[LuaValue("name")] = LuaValue(iFacts.fName);
    table[LuaValue("operating_system")] = LuaValue(system);
    // Both core counts go out as text, as cpu_speed and memory do below, while the flags are
    // booleans. In Lua "8" == 8 is false, so changing a type here would change the outcome of
    // comparisons in scripts.
    table[LuaValue("cpu_cores")] = LuaValue(std::to_string(iFacts.fCpuCores));
    table[LuaValue("cpu_physical_cores")] = LuaValue(std::to_string(iFacts.fCpuPhysicalCores));
    table[LuaValue("cpu_vendor")] = LuaValue(iFacts.fCpuVendor);
    table[LuaValue("cpu_model")] = LuaValue(iFacts.fCpuModel);
    const std::pair<const char*, bool> kFlags[] = {
        {"is_cpu_mmx", iFacts.fMMX},     {"is_cpu_3dnow", iFacts.f3DNow}, {"is_cpu_sse", iFacts.fSSE},
        {"is_cpu_sse2", iFacts.fSSE2},   {"is_cpu_sse3", iFacts.fSSE3},   {"is_cpu_ssse3", iFacts.fSSSE3},
        {"is_cpu_sse41", iFacts.fSSE41}, {"is_cpu_sse42", iFacts.fSSE42}, {"is_cpu_avx", iFacts.fAVX},
        {"is_cpu_avx2", iFacts.fAVX2}};
    for (const auto& [key, on] : kFlags) table[LuaValue(key)] = LuaValue(on);
    table[LuaValue("cpu_speed")] = LuaValue(EditorSystem::formatCpuSpeed(iFacts.fCpuSpeedMHz));
    table[LuaValue("memory")] = LuaValue(EditorSystem::formatMemory(iFacts.fMemoryMB));
    table[LuaValue("browser_version")] = LuaValue(iFacts.fBrowserVersion);
    return table;
}

} // namespace

cLuaGGUIWindow::tProcedure cLuaGGUIWindow::systemProc(const std::string& iName) {
    using Diluculum::LuaValue;
    // The array is local and not const so that the chosen handler can be moved out at the end. It
    // is rebuilt on each call, so the move leaves nothing empty for the next lookup.
    std::pair<const char*, tProcedure> handlers[] = {
        //==== account credentials: their values are never traced
        {"loadCredentials",
         [](const tArgs&, tArgs& oResults) {
             cUserAuthHandler handler = newUserAuthHandler();
             handler.loadCredentials();
             // A null pointer means there is nothing to report: the script then gets no results at
             // all, not two empty strings. The values are read through a pointer obtained from the
             // local handler, so they are pushed before it goes out of scope.
             if (const auto* credentials = handler.getCredentials()) {
                 oResults.push_back(credentials->fUserId);
                 oResults.push_back(credentials->fToken);
             }
         }},
        {"saveCredentials",
         [](const tArgs& iArguments, tArgs&) {
             const std::string& userId = stringAt(iArguments, 1);
             const std::string& token = stringAt(iArguments, 2);
             newUserAuthHandler().saveCredentials(userId, token);
         }},
        {"removeCredentials", [](const tArgs&, tArgs&) { newUserAuthHandler().removeCredentials(); }},

        //==== folders and programs
        {"chooseFolder",
         [](const tArgs& iArguments, tArgs& oResults) {
             std::string folder;
             // A cancel is reported as an empty string, so the script gets exactly one result
             // either way. Clearing also drops whatever a replaced chooser may have written before
             // it returned false.
             if (!EditorSystem::chooseFolder(stringAt(iArguments, 1), stringAt(iArguments, 2), folder)) folder.clear();
             // The closing separator lets a script append a file name directly: "/home/music"
             // becomes "/home/music/". The empty test comes first, because back() is undefined on
             // an empty string and a cancel must not turn into the root folder "/".
             if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
             oResults.push_back(folder);
         }},
        {"setPermissionsRecursive",
         [this](const tArgs& iArguments, tArgs&) {
             // All arguments are evaluated before the call, so a zero byte in either text throws
             // before any permission is touched.
             fGlobals->setPermissionsRecursive(cTextAt(iArguments, 1), cTextAt(iArguments, 2),
                                               booleanAt(iArguments, 3));
         }},
        {"execute",
         [this](const tArgs& iArguments, tArgs& oResults) {
             const char* kind = cTextAt(iArguments, 1);
             const char* domain = cTextAt(iArguments, 2);
             const char* path = cTextAt(iArguments, 3);
             // Arguments from index 4 on are optional: a missing text becomes empty and a missing
             // flag false.
             const char* arguments = has(iArguments, 4) ? cTextAt(iArguments, 4) : "";
             const bool flag = has(iArguments, 5) ? booleanAt(iArguments, 5) : false;
             const bool flat = has(iArguments, 6) ? booleanAt(iArguments, 6) : false;
             // The order differs from the script's: the sixth script argument, flat, goes before
             // the program arguments, and the fifth goes last. Both are booleans, so the compiler
             // would not notice if they were swapped.
             oResults.push_back(fGlobals->execute(kind, domain, path, flat, arguments, flag));
         }},
        {"CreateLuaThread", [](const tArgs& iArguments, tArgs&) { stringAt(iArguments, 1); }},
        {"broadcastMessage",
         [](const tArgs& iArguments, tArgs&) {
             const std::string& message = stringAt(iArguments, 1);
             juce::MessageManager::broadcastMessage(juce::String::fromUTF8(message.data(), int(message.size())));
         }},
        // A plug-in never ends its host: only the trace line remains.
        {"quit",
         [](const tArgs&, tArgs&) {
             if (gLogUtilsTraceVerbose) Tavik::trace("lua quit!!!");
         }},

        //==== time and version
        {"getVersion", [](const tArgs&, tArgs& oResults) { oResults.push_back(std::string(getMarzelPluginVersion())); }},
        {"getMSTime",
         [](const tArgs&, tArgs& oResults) { oResults.push_back(juce::Time::getMillisecondCounterHiRes()); }},
        {"getDateString", [](const tArgs&, tArgs& oResults) { oResults.push_back(getDateString(0)); }},

        //==== domains and disks
        {"getDomainPath",
         [this](const tArgs& iArguments, tArgs& oResults) {
             // The resource layer takes wide paths while scripts use UTF-8, so this converts on
             // the way out and setDomainPath converts on the way in.
             oResults.push_back(
                 ConvertToUTF8(fGlobals->getIOResourceInstance()->getResourcePath(cTextAt(iArguments, 1), nullptr)));
         }},
        {"setDomainPath",
         [this](const tArgs& iArguments, tArgs&) {
             const char* domain = cTextAt(iArguments, 1);
             // A copy, because a slash may be appended. "/data" becomes "/data/", "/data/" stays
             // as it is, and an empty text stays empty.
             std::string folder = cTextAt(iArguments, 2);
             if (!folder.empty() && folder.back() != '/') folder += '/';  // resolution appends paths to it
             fGlobals->getIOResourceInstance()->setPath(domain, ConvertToWideStringFromUTF8(folder.c_str()));
         }},
        {"getFreeDiskSpace",
         [this](const tArgs& iArguments, tArgs& oResults) {
             // Lua receives the number as a double, which holds whole values exactly up to 2^53.
             oResults.push_back(double(fGlobals->getIOResourceInstance()->getFreeDiskSpace(cTextAt(iArguments, 1))));
         }},
        {"isFolder",
         [this](const tArgs& iArguments, tArgs& oResults) {
             oResults.push_back(fGlobals->getIOResourceInstance()->existsResourceFolder(cTextAt(iArguments, 1),
                                                                                          cTextAt(iArguments, 2)));
         }},
        {"isFolderEmpty",
         [this](const tArgs& iArguments, tArgs& oResults) {
             oResults.push_back(
                 fGlobals->getIOResourceInstance()->isFolderEmpty(cTextAt(iArguments, 1), cTextAt(iArguments, 2)));
         }},
        {"getSystemStats",
         [](const tArgs&, tArgs& oResults) { oResults.push_back(systemStatsTable(EditorSystem::getSystemFacts())); }},

        //==== named mutexes, held until unlockMutex or the end of the event
        {"lockMutex",
         [this](const tArgs& iArguments, tArgs&) {
             const std::string& name = stringAt(iArguments, 1);
             // The lock is taken before the entry is assigned, so if lockMutex throws, no empty
             // entry is left behind. Locking a name that is already held asks for the new lock
             // while the old value is still in the map. Erasing the entry in unlockMutex gives the
             // lock up, and erasing a name that is not held does nothing.
             fHeldLocks[name] = fGlobals->lockMutex(name);
         }},
        {"unlockMutex", [this](const tArgs& iArguments, tArgs&) { fHeldLocks.erase(stringAt(iArguments, 1)); }},

        //==== all instances of the process
        {"getNumberOfPlugInstances",
         [this](const tArgs&, tArgs& oResults) { oResults.push_back(double(fStore->getStoreCount())); }},
        {"setInAllInstances",
         [this](const tArgs& iArguments, tArgs&) {
             const int32_t id = fStore->nameToId(cTextAt(iArguments, 1));
             const LuaValue& value = at(iArguments, 2);
             // A negative id marks an unknown name, and the procedure then ends without an error
             // and without changing a store.
             if (id < 0) return;
             // The type of the Lua value picks the setter here, not the type registered for the
             // id. Numbers are narrowed to float, so 16777217 is stored as 16777216.
             if (value.type() == LuaValue::kString)
                 fStore->toAllStoresSetString(id, value.asString().c_str());
             else
                 fStore->toAllStoresSetFloat(id, float(value.asNumber()));
         }},
        {"getFromAllInstances",
         [this](const tArgs& iArguments, tArgs& oResults) {
             // Reading goes by the registered type of the id, unlike setInAllInstances. An unknown
             // name still yields a table, only an empty one, so a script can loop over the result
             // without a nil check.
             const int32_t id = fStore->nameToId(cTextAt(iArguments, 1));
             Diluculum::LuaValueMap table;
             if (id >= 0 && fStore->getType(id) == Model::kTypeString) {
                 std::vector<std::string> values;
                 fStore->fromAllStoresCollectString(id, values);
                 // Lua sequences start at 1, so the first collected value gets key 1; with key 0
                 // ipairs and the length operator would miss it.
                 for (size_t i = 0; i < values.size(); ++i) table[LuaValue(double(i + 1))] = LuaValue(values[i]);
             } else if (id >= 0) {
                 std::vector<float> values;
                 fStore->fromAllStoresCollectFloat(id, values);
                 for (size_t i = 0; i < values.size(); ++i) table[LuaValue(double(i + 1))] = LuaValue(double(values[i]));
             }
             oResults.push_back(table);
         }},

        //==== hashes and the trace log
        {"getHash",
         [](const tArgs& iArguments, tArgs& oResults) {
             // The hash covers the raw bytes with an explicit length, so a zero byte is hashed
             // like any other and stringAt is enough here. The result is 32 hexadecimal digits.
             const std::string& text = stringAt(iArguments, 1);
             oResults.push_back(juce::MD5(text.data(), text.size()).toHexString().toStdString());
         }},
        {"setGeneralErrorMessage",
         [](const tArgs& iArguments, tArgs&) { Tavik::setGeneralErrorMessage(stringAt(iArguments, 1)); }},
        {"startBigDebugTracing",
         [](const tArgs&, tArgs&) { Tavik::setTraceHook(&cLuaGGUIWindow::pushTraceText, nullptr); }},
    };
    // The match is exact and case-sensitive. An unknown name throws during the lookup, so the
    // caller does not receive an empty procedure that would only fail when called.
    for (auto& [name, handler] : handlers)
        if (iName == name) return std::move(handler);
    MARZEL_THROW(std::out_of_range("no system procedure " + iName));
}

// The change-hook methods of `cpp`: onChangeHook and onChangeUnhook tie a model object to a
// listen id chosen by the script, flushCustomObserver and flushModelSync drive delivery, and
// createRelationSpecParam hands a string object to the relation engine.
#include "LuaWithModel.h"

#include "LogUtils.h"

#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

constexpr const char* kBadHook = "onChangeHook() Bad parameters!";
constexpr const char* kNoSuchParam = "onChangeHook() no such param ";
constexpr const char* kAlreadyHooked = "onChangeHook() luaListenId aldready hooked! ";
constexpr const char* kHookedTwice = "onChangeHook() tried to hook cpp twice! ";
constexpr const char* kBadUnhook = "onChangeUnhook() Bad parameters!";
constexpr const char* kNoSuchListenId = "onChangeUnhook() no such luaListenId";
constexpr const char* kBadSpecParam = "createRelationSpecParam() Bad parameters!";
constexpr const char* kSpecParamUnknown = "Lua sendNotifications exception (...)";
constexpr const char* kNoMoreSlots = "hookRelationSpecParam() NO MORE SLOTS fRelationSpecs";
constexpr const char* kAudioToGuiSuffix = ".AudioToGui";

// A listen id: the number truncated toward zero; false when it does not fit 32 bits (NaN too).
bool listenIdOf(const LuaValue& iValue, int32_t& oId) {
    const double value = std::trunc(iValue.asNumber());
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) return false;
    oId = static_cast<int32_t>(value);
    return true;
}

} // namespace

void cLuaWithModelConnection::addHook(int32_t iObjectId, int32_t iListenId) {
    auto found = fObjectIdToListenIds.find(iObjectId);
    if (found == fObjectIdToListenIds.end()) {
        // The handle is chosen once, at the object's first hook, and kept for good.
        bool toCreator = false;
        if (fCreatorHandle) {
            const std::string gate = std::string(fStore->getName(iObjectId)) + kAudioToGuiSuffix;
            const int32_t gateId = fStore->nameToId(gate.c_str());
            toCreator = gateId >= 0 && fStore->getFloat(gateId) != 0.0f;  // NaN counts as set
        }
        if (toCreator) {
            fStore->addListener(fCreatorHandle, iObjectId, -1, this, false);
        } else {
            fStore->addListener(fOwnHandle, iObjectId, -1, nullptr, false);
        }
        found = fObjectIdToListenIds.emplace(iObjectId, std::vector<int32_t>()).first;
    }
    found->second.push_back(iListenId);
    fListenIdToObjectId[iListenId] = iObjectId;
}

void cLuaWithModelConnection::onChangeHook(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 2 || iArgs[0].type() != LuaValue::kString || iArgs[1].type() != LuaValue::kNumber)
        raise(iL, kBadHook);
    int32_t listenId = 0;
    if (!listenIdOf(iArgs[1], listenId)) raise(iL, kBadHook);
    const std::string& name = iArgs[0].asString();
    if (gLogUtilsTraceVerbose) Tavik::trace("lua onChange(%s)", name.c_str());
    const int32_t id = fStore->nameToId(name.c_str());
    if (id < 0) raise(iL, kNoSuchParam + name);
    if (fListenIdToObjectId.count(listenId) != 0) raise(iL, kAlreadyHooked + name);
    const auto found = fObjectIdToListenIds.find(id);
    if (found != fObjectIdToListenIds.end() && !found->second.empty()) raise(iL, kHookedTwice + name);
    addHook(id, listenId);
}

void cLuaWithModelConnection::onChangeUnhook(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 1 || iArgs[0].type() != LuaValue::kNumber) raise(iL, kBadUnhook);
    int32_t listenId = 0;
    if (!listenIdOf(iArgs[0], listenId)) raise(iL, kBadUnhook);
    const auto hooked = fListenIdToObjectId.find(listenId);
    if (hooked == fListenIdToObjectId.end()) raise(iL, kNoSuchListenId);
    auto& list = fObjectIdToListenIds[hooked->second];
    list.erase(std::remove(list.begin(), list.end(), listenId), list.end());
    fListenIdToObjectId.erase(hooked);
}

void cLuaWithModelConnection::flushCustomObserver(lua_State*, const LuaValueList&, LuaValueList&) {
    if (fCreatorHandle) fStore->flushNotificationQueue(fCreatorHandle);
}

void cLuaWithModelConnection::flushModelSync(lua_State* iL, const LuaValueList&, LuaValueList&) {
    try {
        fModelSync.doSync(0.0f, true);
    } catch (const char*) {
        // Still busy after the engine's last flush: it has traced that; the call goes on.
    } catch (const Diluculum::LuaError&) {
        throw;
    } catch (const std::exception& e) {
        raise(iL, e.what());
    }
}

void cLuaWithModelConnection::createRelationSpecParam(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.size() != 1 || iArgs[0].type() != LuaValue::kNumber) raise(iL, kBadSpecParam);
    const double value = std::trunc(iArgs[0].asNumber());
    const int32_t id = value >= -2147483648.0 && value <= 2147483647.0 ? static_cast<int32_t>(value) : -1;
    std::string failure;
    try {
        fModelSync.hookRelationSpecParam(id);
        return;
    } catch (const char* text) {
        // With every slot taken the engine has traced its refusal; the call returns normally.
        if (std::string(text) == kNoMoreSlots) return;
        failure = text;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = kSpecParamUnknown;
    }
    raise(iL, failure);
}

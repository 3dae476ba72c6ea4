#include "BlockLuaMidiProcessor.h"

#include "BlockMidiFilter.h"
#include "BlockNumbers.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "LuaWithModel.h"
#include "MarzelGlobals.h"

#include <lua5.1/lua.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace Block {

namespace {

constexpr const char* kNoStore = "cLuaMidiProcessor: no model store";
constexpr const char* kNoSuchProc = "No such proc: ";
constexpr const char* kBadPushMidiEvent = "pushMidiEvent() Bad parameters!";
constexpr const char* kOverBudget = "cLuaMidiProcessor: the script ran too long (instruction budget used up)";
constexpr int32_t kHookInterval = 1000;  // instructions between two looks at the budget
constexpr size_t kReportBytes = 1024;

// A byte from a script's number: truncated, then its low eight bits; not finite gives 0.
uint8_t scriptByte(double iValue) {
    if (!std::isfinite(iValue)) return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(std::fmod(std::trunc(iValue), 256.0) + 256.0) & 0xFF);
}

class cLuaMidiProcessor final : public abcMidiFilter, public iHardCodedLuaListener, public Model::iObserver {
public:
    explicit cLuaMidiProcessor(const cCreateArguments& iArgs);
    ~cLuaMidiProcessor() override;

    // Also sizes the state's method frames, so that the first calls of a batch allocate nothing.
    void prepare(float iSampleRate) override;

    // audio thread: the state's notifications, then process for every input event.
    void processMidiEvents(cMidiBatchBuffer& iInput) override;
    // audio thread (inside the script): pushMidiEvent; any other name raises.
    void proc(const std::string& iName, const Diluculum::LuaValueList& iArguments,
              Diluculum::LuaValueList& oResults) override;
    // audio thread (the engine's flush of "TimeStamp"): wakes the output once per batch.
    void objectChanged(int32_t iId, int32_t iUserId) override;

private:
    static void callProcess(lua_State* iL, void* iData);
    static void countHook(lua_State* iL, lua_Debug* iDebug);
    void armBudget(int64_t iInstructions) noexcept;
    // Traces the text when the thread may, and leaves it for the message thread to show.
    void report(const char* iText) noexcept;

    Model::pStore fModel;
    pLuaWithModel fLua;
    int32_t fTimeStampId = -1;
    int64_t fBudgetLeft = 0;
    std::string fErrorPrefix;      // the general error message, made before it is needed
    std::string fMemoryPrefix;     // ... its out-of-memory form
};

// The block whose state runs a hook: kept in the state's registry under this key.
char kBlockKey;

cLuaMidiProcessor::cLuaMidiProcessor(const cCreateArguments& iArgs)
    : abcMidiFilter(iArgs), fModel(iArgs.fModel), fErrorPrefix(Tavik::getGeneralErrorText(false)),
      fMemoryPrefix(Tavik::getGeneralErrorText(true)) {
    if (!fModel) MARZEL_THROW(std::runtime_error(kNoStore));
    // The engine hands its blocks the globals as their sample store; empty: the state finds them.
    fLua = LuaWithModel_createInstance(fModel, std::dynamic_pointer_cast<iMarzelGlobals>(fArgs.fSampleStore), this,
                                       nullptr, true, Diluculum::eLuaAllocator::kPool);
    lua_State* L = fLua->getLua()->getState();
    lua_pushlightuserdata(L, &kBlockKey);
    lua_pushlightuserdata(L, this);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_sethook(L, &cLuaMidiProcessor::countHook, LUA_MASKCOUNT, kHookInterval);
    try {
        armBudget(kLuaMidiInitBudget);
        fLua->doString(fArgs.fArgString, "");
    } catch (const std::bad_alloc& e) {
        report((fMemoryPrefix + "cLuaMidiProcessor script init exception: " + e.what()).c_str());
    } catch (const std::exception& e) {
        report((fErrorPrefix + "cLuaMidiProcessor script init exception: " + e.what()).c_str());
    } catch (...) {
        report((fErrorPrefix + "cLuaMidiProcessor script initunknown exception").c_str());
    }
    fTimeStampId = Model::getOrCreate(fModel, "TimeStamp", 0.0f, false);
    addModelListener(fTimeStampId, 0, this);
}

// The listeners go first (the base's records), then the state with its hook.
cLuaMidiProcessor::~cLuaMidiProcessor() { withdrawRegistrations(); }

void cLuaMidiProcessor::report(const char* iText) noexcept {
    if (!Tavik::isAudioThread()) Tavik::trace("%s", iText);
    Tavik::reportFromAudioThread(iText, true);
}

void cLuaMidiProcessor::armBudget(int64_t iInstructions) noexcept { fBudgetLeft = iInstructions; }

void cLuaMidiProcessor::prepare(float iSampleRate) {
    abcMidiFilter::prepare(iSampleRate);
    fLua->getLua()->reserveFrames(kLuaMidiFrameArguments, kLuaMidiFrameResults);
}

void cLuaMidiProcessor::countHook(lua_State* iL, lua_Debug*) {
    lua_pushlightuserdata(iL, &kBlockKey);
    lua_rawget(iL, LUA_REGISTRYINDEX);
    auto* self = static_cast<cLuaMidiProcessor*>(lua_touserdata(iL, -1));
    lua_pop(iL, 1);
    if (self == nullptr) return;
    self->fBudgetLeft -= kHookInterval;
    if (self->fBudgetLeft < 0) luaL_error(iL, "%s", kOverBudget);
}

// Runs inside a protected call, which turns a Lua error into the binding's exception; keeps no
// object with a destructor across the Lua call. The results are dropped with the call's frame.
void cLuaMidiProcessor::callProcess(lua_State* iL, void* iData) {
    const PlugWrap::cMidiEvent& event = *static_cast<const PlugWrap::cMidiEvent*>(iData);
    lua_getglobal(iL, "process");
    lua_pushnumber(iL, event.fSampleOffset);
    lua_pushnumber(iL, event.fStatus);
    lua_pushnumber(iL, event.fData1);
    lua_pushnumber(iL, event.fData2);
    lua_pushnumber(iL, event.fExtra);
    lua_call(iL, 5, LUA_MULTRET);
}

// audio thread: no allocation after prepare, no blocking lock, no I/O
void cLuaMidiProcessor::processMidiEvents(cMidiBatchBuffer& iInput) {
    lua_State* L = fLua->getLua()->getState();
    try {
        // One budget for the whole batch: a script slow on every event must not hold the
        // audio thread for as many budgets as there are events.
        armBudget(kLuaMidiBatchBudget);
        fLua->sendNotifications(0.0f, true);
        fOutputEvents.clear();  // what the notifications pushed is not sent
        for (int32_t i = 0; i < iInput.fNumEvents; ++i) {
            auto* event = const_cast<PlugWrap::cMidiEvent*>(&iInput.fEvents[i]);
            Diluculum::callProtected(L, &cLuaMidiProcessor::callProcess, event);
        }
    } catch (const std::bad_alloc& e) {
        char text[kReportBytes];
        std::snprintf(text, sizeof(text), "%scLuaMidiProcessor process exception: %s  %s", fMemoryPrefix.c_str(),
                      getName().c_str(), e.what());
        report(text);
    } catch (const std::exception& e) {
        char text[kReportBytes];
        std::snprintf(text, sizeof(text), "%scLuaMidiProcessor process exception: %s  %s", fErrorPrefix.c_str(),
                      getName().c_str(), e.what());
        report(text);
    } catch (...) {
        char text[kReportBytes];
        std::snprintf(text, sizeof(text), "%scLuaMidiProcessor processunknown exception: %s", fErrorPrefix.c_str(),
                      getName().c_str());
        report(text);
    }
    lua_gc(L, LUA_GCSTEP, 0);  // the collector advances once per batch
}

void cLuaMidiProcessor::proc(const std::string& iName, const Diluculum::LuaValueList& iArguments,
                             Diluculum::LuaValueList&) {
    if (iName != "pushMidiEvent") MARZEL_THROW(std::runtime_error(kNoSuchProc + iName));
    if (iArguments.size() < 6) MARZEL_THROW(std::runtime_error(kBadPushMidiEvent));
    for (size_t i = 1; i <= 5; ++i)
        if (iArguments[i].type() != Diluculum::LuaValue::kNumber) MARZEL_THROW(std::runtime_error(kBadPushMidiEvent));
    PlugWrap::cMidiEvent event;
    event.fSampleOffset = truncToInt32(iArguments[1].asNumber());
    event.fStatus = scriptByte(iArguments[2].asNumber());
    event.fData1 = scriptByte(iArguments[3].asNumber());
    event.fData2 = scriptByte(iArguments[4].asNumber());
    event.fExtra = scriptByte(iArguments[5].asNumber());
    emit(event);
}

void cLuaMidiProcessor::objectChanged(int32_t iId, int32_t) {
    wakeUp(0, truncToInt32(fModel->getFloat(iId)));
}

} // namespace

pBlock createLuaMidiProcessorBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createLuaMidiProcessorBlock(const Block::cCreateArguments &)");
    return std::make_shared<cLuaMidiProcessor>(iArgs);
}

} // namespace Block

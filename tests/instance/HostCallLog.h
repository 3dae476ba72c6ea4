// A host that writes every call an instance or the reboot proxy makes of it into a log
// ("begin 0", "set 0 0.25", "end 0", "reboot 2"), from any thread, with a chosen wrapper type;
// and a fixture that boots instances against it. Threads: any (the log has a lock).
#pragma once

#include "InstanceTestSupport.h"

#include <cstdio>
#include <mutex>

namespace InstanceTest {

class cLoggingHost final : public PlugWrap::iHost {
public:
    bool beginEditParam(int32_t iIndex) override {
        log("begin " + std::to_string(iIndex));
        return true;
    }
    void setEditParam(int32_t iIndex, float iValue) override {
        char text[64];
        std::snprintf(text, sizeof text, "set %d %g", static_cast<int>(iIndex), static_cast<double>(iValue));
        log(text);
    }
    void endEditParam(int32_t iIndex) override { log("end " + std::to_string(iIndex)); }
    std::string getWrapperType() override { return fWrapperType; }
    std::string getDescription() override { return "Logging Host"; }
    std::string getCommandLine() override { return "--logging"; }
    void reboot(PlugWrap::eRebootStyle iStyle) override { log("reboot " + std::to_string(iStyle)); }
    PlugWrap::iHost* getInnerHost() override { return this; }

    std::vector<std::string> take() {
        const std::lock_guard<std::mutex> lock(fMutex);
        std::vector<std::string> calls;
        calls.swap(fCalls);
        return calls;
    }

    std::string fWrapperType = "VST";

private:
    void log(const std::string& iCall) {
        const std::lock_guard<std::mutex> lock(fMutex);
        fCalls.push_back(iCall);
    }
    std::mutex fMutex;
    std::vector<std::string> fCalls;
};

class cLoggingHostFixture : public cInstanceFixture {
protected:
    ~cLoggingHostFixture() override { fInstance.reset(); }  // before the host goes

    cMarzelInstance& bootLogged() {
        fInstance.reset();
        resetFileScanCache();
        flushMarzelGlobals();
        fInstance = std::make_unique<cMarzelInstance>(&fLog);
        fLog.take();
        return *fInstance;
    }

    cLoggingHost fLog;
};

} // namespace InstanceTest

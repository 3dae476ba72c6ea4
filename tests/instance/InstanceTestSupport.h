// Test support for instances: a re-rooted account (HOME and XDG_* in a scratch folder, local
// time in UTC, the binary folder pointed at an empty folder or at the default product), a host
// that records what the instance asks of it, and an alert sink that keeps the alert texts.
// Every switch it touches (binary folder, globals, trace hook, verbose flag, alert sink) is
// given back when the fixture goes. Threads: test thread only.
#pragma once

#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelGlobals.h"
#include "MarzelInstance.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace InstanceTest {

// The host side as an instance sees it.
class cRecordingHost final : public PlugWrap::iHost {
public:
    bool beginEditParam(int32_t) override { return true; }
    void setEditParam(int32_t, float) override {}
    void endEditParam(int32_t) override {}
    std::string getWrapperType() override { return "VST"; }
    std::string getDescription() override { return "Test Host"; }
    std::string getCommandLine() override { return ""; }
    void reboot(PlugWrap::eRebootStyle iStyle) override { fReboots.push_back(iStyle); }
    PlugWrap::iHost* getInnerHost() override { return this; }

    std::vector<int32_t> fReboots;
};

class cInstanceFixture : public ::testing::Test {
protected:
    cInstanceFixture() : fWasVerbose(gLogUtilsTraceVerbose) {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::filesystem::create_directories(fUser / "bin");
        useBinaryFolder(fUser / "bin");
        Tavik::setLogPath("");
        Tavik::setAlertSink(&cInstanceFixture::keepAlert, this);
        Tavik::deliverAudioThreadAlerts();  // a report left over from elsewhere is not ours
        fAlerts.clear();
    }
    ~cInstanceFixture() override {
        fInstance.reset();
        Tavik::setTraceHook(nullptr, nullptr);
        Tavik::verboseTracing(fWasVerbose, false);
        Tavik::deliverAudioThreadAlerts();
        Tavik::setAlertSink(nullptr, nullptr);
        setBinaryFolderForTesting(L"");
        resetFileScanCache();
        flushMarzelGlobals();
        Tavik::setLogPath("");
    }

    // The engine's binary folder; the next instance builds fresh globals.
    void useBinaryFolder(const std::filesystem::path& iFolder) {
        setBinaryFolderForTesting(ConvertToWideStringFromUTF8(iFolder.string().c_str()) + L"/");
        resetFileScanCache();
        flushMarzelGlobals();
    }
    void useDefaultProduct() { useBinaryFolder(MARZEL_PRODUCT_BINARY_DIR); }

    std::filesystem::path app() const { return fUser / "share/Tavik Audio/Halverd/App"; }
    std::filesystem::path user() const { return fUser / "data/Halverd/-1"; }
    std::filesystem::path installerUser() const { return fUser / "data/Tavik Online Installer"; }
    void writeApp(const std::string& iName, const std::string& iText) { MarzelTest::writeTextFile(app() / iName, iText); }
    void writeUser(const std::string& iName, const std::string& iText) {
        MarzelTest::writeTextFile(user() / iName, iText);
    }

    cMarzelInstance& boot() {
        fInstance.reset();
        resetFileScanCache();
        flushMarzelGlobals();
        fInstance = std::make_unique<cMarzelInstance>(&fHost);
        return *fInstance;
    }
    const Model::pStore& store() const { return fInstance->getStore(); }
    int32_t idOf(const char* iName) const { return store()->nameToId(iName); }
    float floatOf(const char* iName) const {
        const int32_t id = idOf(iName);
        EXPECT_GE(id, 0) << iName;
        return id < 0 ? -12345.0f : store()->getFloat(id);
    }
    std::string textOf(const char* iName) const {
        std::string text;
        const int32_t id = idOf(iName);
        EXPECT_GE(id, 0) << iName;
        if (id >= 0) store()->getString(id, text);
        text.resize(std::strlen(text.c_str()));
        return text;
    }
    // Every byte of a string object, zero bytes included.
    std::string bytesOf(const char* iName) const {
        const int32_t id = idOf(iName);
        EXPECT_GE(id, 0) << iName;
        std::string bytes(static_cast<size_t>(std::max(0, store()->getStringSize(id))), '\0');
        if (!bytes.empty()) store()->getString(id, bytes.data(), static_cast<int32_t>(bytes.size()));
        return bytes;
    }
    void setFloat(const char* iName, float iValue) {
        int32_t id = idOf(iName);
        if (id < 0) id = store()->createObject(iName, Model::kTypeFloat);
        store()->setFloat(id, iValue);
    }
    void setText(const char* iName, const std::string& iText) {
        int32_t id = idOf(iName);
        if (id < 0) id = store()->createObject(iName, Model::kTypeString);
        store()->setString(id, iText.c_str(), -1);
    }
    int countAlerts(const std::string& iText) const {
        int n = 0;
        for (const auto& alert : fAlerts) n += alert.find(iText) != std::string::npos ? 1 : 0;
        return n;
    }

    MarzelTest::cRerootedUser fUser;
    cRecordingHost fHost;
    std::unique_ptr<cMarzelInstance> fInstance;
    std::vector<std::string> fAlerts;

private:
    static bool keepAlert(const std::string&, const std::string& iMessage, void* iSelf) {
        static_cast<cInstanceFixture*>(iSelf)->fAlerts.push_back(iMessage);
        return true;
    }
    bool fWasVerbose;
};

} // namespace InstanceTest

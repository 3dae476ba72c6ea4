// Test support for the editor window: a re-rooted account (HOME and XDG_* in a scratch folder)
// whose application domain the test fills with scripts, images and glyph sheets, fresh globals
// over it, a store with the engine's two handles, a stand-in instance that offers a block
// factory, and an alert sink that keeps the alert texts. Every switch it touches is given back
// when the fixture goes. Threads: test thread only.
#pragma once

#include "DebugUtils.h"
#include "GoldenImage.h"
#include "LogUtils.h"
#include "MarzelGUI.h"
#include "MarzelGUISystem.h"
#include "MarzelGlobals.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StandInInstance.h"
#include "StringUtils.h"
#include "TestFolders.h"
#include "sdBitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace WindowTest {

namespace fs = std::filesystem;
using Diluculum::LuaValue;
using Diluculum::LuaValueList;

const std::string kImages = std::string(MARZEL_TEST_DATA_DIR) + "/gfx/";

inline std::string readFile(const std::string& iPath) {
    std::ifstream in(iPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class cNoObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

class cEditorFixture : public ::testing::Test {
protected:
    cEditorFixture() {
        fs::create_directories(fUser / "bin");
        setBinaryFolderForTesting(ConvertToWideStringFromUTF8((fUser / "bin").string().c_str()) + L"/");
        resetFileScanCache();
        flushMarzelGlobals();
        Tavik::setAlertSink(&cEditorFixture::keepAlert, this);
        fAlerts.clear();
        fSavedChooser = EditorSystem::setFolderChooserForTesting(&cancelChooser);
    }
    ~cEditorFixture() override {
        fWindows.clear();
        // What scripts may switch process-wide goes back.
        EditorSystem::setFolderChooserForTesting(fSavedChooser);
        Tavik::setGeneralErrorMessage("");
        Tavik::setTraceHook(nullptr, nullptr);
        Tavik::setAlertSink(nullptr, nullptr);
        setBinaryFolderForTesting(L"");
        resetFileScanCache();
        flushMarzelGlobals();
    }

    fs::path app() const { return fUser / "share/Tavik Audio/Halverd/App"; }
    void writeApp(const std::string& iName, const std::string& iBytes) {
        const fs::path path = app() / iName;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << iBytes;
    }
    // A PNG of that size whose pixel (x, y) is 0xFF000000 | x << 16 | y << 8.
    void writePng(const std::string& iName, int iWidth, int iHeight) {
        sdBitmap ramp;
        ASSERT_TRUE(ramp.Create(iWidth, iHeight, 0));
        for (int y = 0; y < iHeight; ++y)
            for (int x = 0; x < iWidth; ++x)
                ramp._access_bits()[y * iWidth + x] = 0xFF000000u | uint32_t(x & 0xFF) << 16 | uint32_t(y & 0xFF) << 8;
        fs::create_directories((app() / iName).parent_path());
        ASSERT_TRUE(MarzelTest::writeSurfacePng(*ramp.GetSurface(), (app() / iName).string()));
    }

    // A new store with the objects a parameter table would give (name, value).
    Model::pStore newStore(const std::vector<std::pair<const char*, float>>& iObjects = {}) {
        Model::pStore store = ModelStore_createInstance(4000);
        for (const auto& [name, value] : iObjects) store->setFloat(store->createObject(name, Model::kTypeFloat), value);
        return store;
    }
    // A window over the store (a new one when none is given), kept until the fixture goes.
    cLuaGGUIWindow& makeWindow(Model::pStore iStore = nullptr) {
        if (!iStore) iStore = newStore();
        fStore = iStore;
        fHandleA = iStore->connectObserver(fNoObserver, false);
        fHandleB = iStore->connectObserver(fNoObserver, false);
        fWindows.push_back(std::make_shared<cLuaGGUIWindow>(&fInstance, iStore, fHandleA, fHandleB,
                                                            std::make_shared<Block::cDriveManager>()));
        return *fWindows.back();
    }

    // Calls a procedure of the window as a script would; its results.
    static LuaValueList call(cLuaGGUIWindow& iWindow, LuaValueList iArguments) {
        LuaValueList results;
        const std::string name = iArguments.empty() ? std::string() : iArguments[0].asString();
        iWindow.proc(name, iArguments, results);
        return results;
    }
    // The fixture's window over an empty "GUIBoot.lua", made on first use.
    cLuaGGUIWindow& window() {
        if (fWindows.empty()) {
            writeApp("GUIBoot.lua", "");
            makeWindow();
        }
        return *fWindows.back();
    }
    static LuaValueList run(cLuaGGUIWindow& iWindow, const std::string& iCode) {
        return iWindow.getLua()->doString(iCode, "");
    }

    float floatOf(const char* iName) const {
        const int32_t id = fStore->nameToId(iName);
        EXPECT_GE(id, 0) << iName;
        return id < 0 ? -12345.0f : fStore->getFloat(id);
    }
    std::string textOf(const char* iName) const {
        std::string text;
        const int32_t id = fStore->nameToId(iName);
        EXPECT_GE(id, 0) << iName;
        if (id >= 0) fStore->getString(id, text);
        text.resize(std::strlen(text.c_str()));
        return text;
    }
    int countAlerts(const std::string& iText) const {
        int n = 0;
        for (const auto& alert : fAlerts) n += alert.find(iText) != std::string::npos ? 1 : 0;
        return n;
    }

    MarzelTest::cRerootedUser fUser;
    MarzelTest::cStandInInstance fInstance;
    cNoObserver fNoObserver;
    Model::pStore fStore;
    Model::ObserverHandle fHandleA, fHandleB;
    std::vector<std::shared_ptr<cLuaGGUIWindow>> fWindows;
    std::vector<std::string> fAlerts;

private:
    // No folder chooser shows in a test: every choice is cancelled unless a test says otherwise.
    static bool cancelChooser(const std::string&, const std::string&, std::string&) { return false; }
    EditorSystem::tFolderChooser fSavedChooser = nullptr;
    static bool keepAlert(const std::string&, const std::string& iMessage, void* iSelf) {
        static_cast<cEditorFixture*>(iSelf)->fAlerts.push_back(iMessage);
        return true;
    }
};

} // namespace WindowTest

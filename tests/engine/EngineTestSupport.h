// Shared set-up of the audio engine tests: a re-rooted account whose application domain may
// hold "AudioBoot.lua", a prelude whose cppProc forwards to cpp:proc, a store with the two
// block handles and a drive manager, an engine, and host buffers to process.
#pragma once

#include "../lua/LuaTestSupport.h"
#include "GlobalsTestTree.h"
#include "AudioRootRegistry.h"
#include "BlockContainer.h"
#include "MarzelAudioEngine.h"
#include "MarzelAudioUtils.h"
#include "MarzelGlobals.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace EngineTest {

constexpr const char* kEnginePrelude = R"(
cppProc = setmetatable({}, {__index = function(_, name)
  return function(...) return cpp:proc(name, ...) end
end})
function luaModelChange(listenId) end
)";

class cNullObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// Host channel buffers that process works on in place.
struct cHostBuffers {
    cHostBuffers(int iChannels, int iFrames)
        : fData(static_cast<size_t>(iChannels), std::vector<float>(static_cast<size_t>(iFrames), 0.0f)) {
        for (auto& channel : fData) fPointers.push_back(channel.data());
    }
    float* const* channels() { return fPointers.data(); }
    std::vector<std::vector<float>> fData;
    std::vector<float*> fPointers;
};

// A store with the two block handles and a drive manager, an engine over them, and the
// building of a root for it and its hand-over.
class cEngineBench {
public:
    // Makes and initialises the engine.
    void start() {
        fEngine = std::make_unique<cMarzelAudioEngine>();
        fEngine->init(fStore, fBlockObserverHandle, fBlockParamHandle, fDrive);
    }
    float get(const char* iName) const { return fStore->getFloat(fStore->nameToId(iName)); }
    void set(const char* iName, float iValue) { fStore->setFloat(Model::getOrCreate(fStore, iName, 0.0f, false), iValue); }
    void setText(const char* iName, const std::string& iText) {
        int32_t id = fStore->nameToId(iName);
        if (id == -1) id = fStore->createObject(iName, Model::kTypeString);
        fStore->setString(id, iText.data(), static_cast<int32_t>(iText.size()));
    }
    // Every byte of a string object (zero bytes included).
    std::string text(const char* iName) const {
        const int32_t id = fStore->nameToId(iName);
        std::string result(static_cast<size_t>(fStore->getStringSize(id)), '\0');
        result.resize(static_cast<size_t>(fStore->getString(id, result.data(), static_cast<int32_t>(result.size()))));
        return result;
    }
    // A creation record for a block of a root built here (handles and drive manager given).
    Block::cCreateArguments record(const std::string& iPath, const std::string& iClass, const std::string& iArgs,
                                   const std::string& iPrefix = "") {
        return Block::cCreateArguments{.fPath = iPath,
                                       .fClassName = iClass,
                                       .fModel = fStore,
                                       .fBlockObserverHandle = fBlockObserverHandle,
                                       .fBlockParamHandle = fBlockParamHandle,
                                       .fModelPrefix = iPrefix,
                                       .fArgString = iArgs,
                                       .fAddToStateSet = true,
                                       .fAddToParamSet = true,
                                       .fDriveManager = fDrive};
    }
    // A fresh root of the engine's kind.
    Block::pBlock newRoot() { return createRootBlock(fEngine->getBlockFactory(), fStore); }
    Block::pBlock add(const Block::pBlock& iRoot, const std::string& iName, const std::string& iClass,
                      const std::string& iArgs, const std::string& iPrefix = "") {
        Block::pBlock block = fEngine->getBlockFactory()->createBlock(record("Root/" + iName, iClass, iArgs, iPrefix));
        iRoot->getConstructInterface()->addBlock(iName, block);
        return block;
    }
    static void connect(const Block::pBlock& iRoot, const std::string& iFrom, const std::string& iTo) {
        iRoot->getConstructInterface()->connect(iFrom, iTo);
    }
    // A root that passes its input through (inAudio to outAudio).
    Block::pBlock passThroughRoot() {
        Block::pBlock root = newRoot();
        connect(root, "inAudio", "outAudio");
        return root;
    }
    // Hands iRoot over through a builder's slot and prepares (stereo, 48 kHz).
    void handOver(AudioRootRegistry::cRootSlot& ioSlot, const Block::pBlock& iRoot, int iIn = 2, int iOut = 2) {
        AudioRootRegistry::publish(fStore, ioSlot.set(iRoot));
        fEngine->prepare(iIn, iOut, 48000.0f, 512);
    }

    cNullObserver fObserver;
    Model::pStore fStore = ModelStore_createInstance(4096);
    Model::ObserverHandle fBlockObserverHandle = fStore->connectObserver(fObserver, false);
    Model::ObserverHandle fBlockParamHandle = fStore->connectObserver(fObserver, false);
    Block::pDriveManager fDrive = std::make_shared<Block::cDriveManager>();
    std::unique_ptr<cMarzelAudioEngine> fEngine;
};

// The bench of a test in a re-rooted account, with the prelude; Marzel's globals are flushed
// before and after.
class cEngineFixture : public ::testing::Test, public cEngineBench {
protected:
    void SetUp() override { flushMarzelGlobals(); }
    void TearDown() override {
        fEngine.reset();
        flushMarzelGlobals();
    }
    // Writes "AudioBoot.lua" (none for an empty text) and makes and initialises the engine.
    void boot(const std::string& iAudioBoot = "") {
        if (!iAudioBoot.empty()) MarzelTest::writeTextFile(fTree.app() / "AudioBoot.lua", iAudioBoot);
        start();
    }

    MarzelTest::cGlobalsTree fTree;
    LuaTest::cPreludeScope fPrelude{kEnginePrelude};
};

} // namespace EngineTest

// The model side of a block graph as the engine runs it, for the test rigs of blocks: a
// store, the two queued handles (the blocks' own listeners and their parameter views), a
// drive manager and "TimeStamp"; and the engine's work before each batch's pull, in its
// order: set "TimeStamp", flush the parameter handle, then the listener handle, then drive
// the registered drivers. Rigs derive from it, so that each follows the engine in one place.
// Threads: built on the test thread; beginBatch runs where the batch runs.
#pragma once

#include "BlockSystem.h"
#include "DriveManager.h"
#include "Model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace MarzelTest {

class cEngineBatch {
public:
    explicit cEngineBatch(int32_t iMaxObjects) : cEngineBatch(ModelStore_createInstance(iMaxObjects)) {}
    // Over a store the test has filled already.
    explicit cEngineBatch(Model::pStore iStore)
        : fStore(std::move(iStore)), fBlockObserverHandle(fStore->connectObserver(fQuiet, false)),
          fBlockParamHandle(fStore->connectObserver(fQuiet, false)),
          fTimeStampId(Model::getOrCreate(fStore, "TimeStamp", 0.0f, false)) {}
    cEngineBatch(const cEngineBatch&) = delete;
    cEngineBatch& operator=(const cEngineBatch&) = delete;

    // audio thread: what the engine does before it pulls the batch at iBatchTime.
    void beginBatch(int32_t iBatchTime) {
        fStore->setFloat(fTimeStampId, static_cast<float>(iBatchTime));
        fStore->flushNotificationQueue(fBlockParamHandle);
        fStore->flushNotificationQueue(fBlockObserverHandle);
        fDriveManager->driveAll(iBatchTime);
    }

    // The creation record of a block of this graph.
    Block::cCreateArguments blockArguments(const std::string& iPath, const std::string& iClass,
                                           const std::string& iArgs, const std::string& iPrefix, bool iStateFlag,
                                           bool iSetFlag, pAESampleStore iGlobals = nullptr) const {
        return Block::cCreateArguments{.fPath = iPath,
                                       .fClassName = iClass,
                                       .fModel = fStore,
                                       .fBlockObserverHandle = fBlockObserverHandle,
                                       .fBlockParamHandle = fBlockParamHandle,
                                       .fModelPrefix = iPrefix,
                                       .fArgString = iArgs,
                                       .fAddToStateSet = iStateFlag,
                                       .fAddToParamSet = iSetFlag,
                                       .fSampleStore = std::move(iGlobals),
                                       .fDriveManager = fDriveManager};
    }

private:
    class cQuietObserver : public Model::iObserver {
    public:
        void objectChanged(int32_t, int32_t) override {}
    };
    cQuietObserver fQuiet;  // first: the handles below name it

public:
    Model::pStore fStore;
    Model::ObserverHandle fBlockObserverHandle; // queued: the blocks' own listeners
    Model::ObserverHandle fBlockParamHandle;    // queued: the blocks' parameter views
    Block::pDriveManager fDriveManager = std::make_shared<Block::cDriveManager>();
    int32_t fTimeStampId = -1;
};

} // namespace MarzelTest

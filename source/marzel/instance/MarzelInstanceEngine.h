// The instance's calls into its audio engine, gathered in one place.
#pragma once

#include "BlockFactory.h"
#include "DriveManager.h"
#include "Model.h"
#include "PlugWrap.h"

#include <memory>

#if __has_include("MarzelAudio.h")
#include "MarzelAudio.h"
// Decides at compile time, by whether the engine's header can be found, if the instance gets a
// real engine or none. The inline functions below hide that choice, so their callers compile
// unchanged either way.
#define MARZEL_INSTANCE_HAS_ENGINE 1
#else
// Without the engine the instance boots without one and plays silence.
class iAudioEngine {
public:
    // The owning unique_ptr deletes through this type, so it must be complete and its destructor
    // virtual in this branch as well.
    virtual ~iAudioEngine() = default;
};
#define MARZEL_INSTANCE_HAS_ENGINE 0
#endif

inline std::unique_ptr<iAudioEngine> createInstanceEngine() {
#if MARZEL_INSTANCE_HAS_ENGINE
    return std::unique_ptr<iAudioEngine>(AudioEngine_createInstance());
#else
    // An empty pointer is a valid result: process answers it with silence.
    return nullptr;
#endif
}

inline void engineInit(iAudioEngine& iEngine, const Model::pStore& iStore, const Model::ObserverHandle& iObserverHandle,
                       const Model::ObserverHandle& iParamHandle, const Block::pDriveManager& iDriveManager) {
#if MARZEL_INSTANCE_HAS_ENGINE
    iEngine.init(iStore, iObserverHandle, iParamHandle, iDriveManager);
#else
    (void)iEngine, (void)iStore, (void)iObserverHandle, (void)iParamHandle, (void)iDriveManager;
#endif
}

inline int32_t engineFlush(iAudioEngine& iEngine) {
#if MARZEL_INSTANCE_HAS_ENGINE
    return iEngine.flush();
#else
    (void)iEngine;
    return 0;
#endif
}

inline Block::pBlockFactory engineBlockFactory(iAudioEngine& iEngine) {
#if MARZEL_INSTANCE_HAS_ENGINE
    return iEngine.getBlockFactory();
#else
    (void)iEngine;
    // Callers have to expect a null factory in a build without the engine.
    return nullptr;
#endif
}

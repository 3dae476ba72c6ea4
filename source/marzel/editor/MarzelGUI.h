// The editor owner that the instance creates at boot (cGGUI) and its window
// (cLuaGGUIWindow), in their least form: the window has its model-bound Lua state, which runs
// the start-up scripts ("luaInit" files, then "GUIBoot.lua"), serves the block-graph
// procedures (createBlock, connect, swapAudioRoot) through which a script hands a graph to the
// audio engine, and opens an editor that fills the product's size with one colour.
// Threads: everything here runs on the message thread; the audio side sees only the model
// objects "AudioRootPtr" and "AudioRootPtrCount".
#pragma once

#include "BlockSystem.h"
#include "LuaWithModel.h"
#include "Model.h"
#include "LuaWithModelSharedProc.h"
#include "PlugWrap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class iMarzelGlobals;
class iMarzelInstance;

// The double-buffered hand-over of a block graph to the audio engine (defined with the window).
class cSwapAudioRoot;

// The window serves its own procedures and passes every other name to the shared procedures
// (HTTP requests, shared memory) of its base.
class cLuaGGUIWindow final : public cLuaWithModelSharedProc, public Model::iObserver {
public:
    // Builds the window's handle and Lua state and runs the start-up scripts; errors propagate.
    // The engine's block handles (A, B) are not given to blocks built here: each root built
    // here has a pair of its own, which the engine flushes only once it has adopted the root,
    // so the audio thread reaches no block of it while it is being built or connected.
    cLuaGGUIWindow(const Model::pStore& iStore, const Model::ObserverHandle& iHandleA,
                   const Model::ObserverHandle& iHandleB, const Block::pDriveManager& iDriveManager,
                   iMarzelInstance* iInstance, std::shared_ptr<iMarzelGlobals> iGlobals);
    ~cLuaGGUIWindow();
    cLuaGGUIWindow(const cLuaGGUIWindow&) = delete;
    cLuaGGUIWindow& operator=(const cLuaGGUIWindow&) = delete;

    // Procedures of the window's scripts; a failure is shown in an alert and the call returns
    // no values.
    void proc(const std::string& iName, const Diluculum::LuaValueList& iArguments,
              Diluculum::LuaValueList& oResults) override;
    // User id 1: "AudioRootPtrCount" moved, the engine adopted the root written last.
    void objectChanged(int32_t iId, int32_t iUserId) override;

    // One pass of notification work: the window handle, the Lua notifications and the
    // script's laterExecute; returns the work done.
    int32_t flush();
    void idle();

    const pLuaWithModel& getLua() const { return fLua; }
    const Block::pBlock& getAudioRoot() const { return fAudioRoot; }

private:
    void swapAudioRoot();
    Block::pBlock newRoot();
    int32_t laterExecute();

    Model::pStore fStore;
    Block::pDriveManager fDriveManager;
    iMarzelInstance* fInstance;
    std::shared_ptr<iMarzelGlobals> fGlobals;
    Model::ObserverHandle fWindowHandle;
    Model::ObserverHandle fBlockObserverHandle; // the handles of fAudioRoot's blocks
    Model::ObserverHandle fBlockParamHandle;
    Block::pBlock fAudioRoot;
    std::map<int32_t, std::unique_ptr<cSwapAudioRoot>> fPendingRootSwaps;
    pLuaWithModel fLua;  // last member: destroyed first, before what its procedures reach
    uint32_t fTraceCounter = 0;
};

// The editor owner.
class cGGUI {
public:
    cGGUI() = default;
    virtual ~cGGUI();
    cGGUI(const cGGUI&) = delete;
    cGGUI& operator=(const cGGUI&) = delete;

    // Builds the window at once and runs the editor's start-up scripts; errors propagate.
    void init(const Model::pStore& iStore, const Model::ObserverHandle& iHandleA,
              const Model::ObserverHandle& iHandleB, const Block::pDriveManager& iDriveManager,
              iMarzelInstance* iInstance);
    // One pass of the editor's notification work; 0 when there was none.
    int32_t flush();
    // The idle tick, also while no editor is open.
    void idle();
    // A new editor for that host window, owned by the caller: "GuiWindowIsOpen" becomes 1
    // while it lives.
    PlugWrap::iGUI* openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI);

    cLuaGGUIWindow* getWindow() { return fWindow.get(); }

private:
    Model::pStore fStore;
    std::unique_ptr<cLuaGGUIWindow> fWindow;
};

cGGUI* GUI_createInstance();

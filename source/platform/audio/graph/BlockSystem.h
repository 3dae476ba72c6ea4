// The block graph: every node is an iProcessor; the nodes that scripts create by class name
// are blocks (iBlock, derived from abcBlock). Once per 64-frame batch the graph is pulled
// from its output; a node asked for an output pulls its inputs first. Ports, connections and
// the creation record of a block live here too.
// Threads: a graph is built (constructed, connected, optimised) on one thread and processed
// only on the audio thread after the hand-over. process, processMidi, drive and wakeUp are
// audio-thread calls: no allocation, no blocking lock, no I/O. The runtime takes no locks.
#pragma once

#include "AESampleStore.h"
#include "BlockBuffers.h"
#include "DriveManager.h"
#include "Model.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Block {

class iBlock;
class iPortManager;
class iConstruct;

using pBlock = std::shared_ptr<iBlock>;
using pPortManager = std::shared_ptr<iPortManager>;

// The creation record of every block: a plain value, built with designated initialisers
// ({.fPath = ..., .fClassName = ...}); empty handles, globals and drive manager are allowed
// (a block that needs one and finds it empty does without).
struct cCreateArguments {
    std::string fPath;                     // ancestors' names and its own, joined by "/"
    std::string fClassName;
    Model::pStore fModel;
    Model::ObserverHandle fBlockObserverHandle; // queued: the block's own listeners
    Model::ObserverHandle fBlockParamHandle;    // queued: the block's parameter views
    std::string fModelPrefix;
    std::string fArgString;
    bool fAddToStateSet = false;
    bool fAddToParamSet = false;
    pAESampleStore fSampleStore;
    pDriveManager fDriveManager;
};

// The interface of every node of the graph. No destructor: blocks are destroyed through
// iBlock, port data by the port manager that holds them.
class iProcessor {
public:
    // Makes ready for this rate; allocates what processing needs.
    virtual void prepare(float iSampleRate) = 0;
    /** Fills output iPort for iBuffer.fBatchTime, at most iBuffer.fNumChannels channels;
        sets fGain (0 = silent). Audio thread: no allocation, no blocking lock. */
    virtual void process(int32_t iPort, cAudioBatchBuffer& iBuffer) = 0;
    // audio thread: sets fEvents and fNumEvents for output iPort and iBuffer.fBatchTime.
    virtual void processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) = 0;
    // audio thread: once per batch, before the pull, for registered drivers.
    virtual void drive(int32_t iBatchTime) = 0;
    // audio thread: a source feeding input iPort became active; re-arm the sleeping
    // connections that lead from here towards the output.
    virtual void wakeUp(int32_t iPort, int32_t iBatchTime) = 0;
    // audio thread: the host restarted the plug-in. Forgets every sample held from before
    // (lines, filter states, envelopes, tails, sounding voices and cached batches), so that
    // what follows is what a node prepared afresh and fed only silence gives; settings,
    // recordings and loaded material stay. No allocation, no lock, no I/O.
    virtual void restart() noexcept = 0;
    virtual iBlock* asBlock() = 0;
    // The port manager that owns this node when it is a port's data, else null.
    virtual iPortManager* asPortManager() = 0;

protected:
    ~iProcessor() = default;
};

class iBlock : public iProcessor {
public:
    virtual const std::string& getPath() const = 0;
    virtual const std::string& getName() const = 0;
    virtual const std::string& getClassName() const = 0;
    virtual const std::string& getModelPrefix() const = 0;
    virtual const Model::pStore& getModel() const = 0;
    // A container's construction interface, null for every other block.
    virtual iConstruct* getConstructInterface() = 0;
    virtual pPortManager getPortManager() = 0;
    virtual ~iBlock() = default;
};

// One connection from a source node's port to a target node's port. The target side holds
// it by value; the source side keeps its address in a back list. Equality ignores fAwake.
class cConnection {
public:
    cConnection() = default;
    cConnection(iProcessor* iFrom, int32_t iFromPort, iProcessor* iTo, int32_t iToPort, bool iAwake = true)
        : fFrom(iFrom), fFromPort(iFromPort), fTo(iTo), fToPort(iToPort), fAwake(iAwake) {}
    // Resolves both ends by port name; an unregistered name gives a null end and port -1,
    // or, with iMustExist, cConnectException "Unknown port" (the source end first).
    cConnection(const pBlock& iFromBlock, const std::string& iFromPortName, const pBlock& iToBlock,
                const std::string& iToPortName, bool iMustExist);

    // Hand the connection to the port manager of the target side (nothing for a null target).
    void connect();
    void disconnect();
    bool operator==(const cConnection& iOther) const {
        return fFrom == iOther.fFrom && fFromPort == iOther.fFromPort && fTo == iOther.fTo && fToPort == iOther.fToPort;
    }
    bool operator!=(const cConnection& iOther) const { return !(*this == iOther); }

    iProcessor* fFrom = nullptr;
    int32_t fFromPort = -1;
    iProcessor* fTo = nullptr;
    int32_t fToPort = -1;
    bool fAwake = true;
};

// Wakes a sleeping output connection and whatever lies behind it (a null output: nothing).
// audio thread: no allocation, no blocking lock, no I/O
inline void wakeOutput(cConnection* iOut, int32_t iBatchTime) {
    if (iOut == nullptr || iOut->fAwake) return;
    iOut->fAwake = true;
    if (iOut->fTo != nullptr) iOut->fTo->wakeUp(iOut->fToPort, iBatchTime);
}

// The graph's error: "<message>: <detail>".
class cConnectException : public std::runtime_error {
public:
    cConnectException(const std::string& iMessage, const std::string& iDetail)
        : std::runtime_error(iMessage + ": " + iDetail) {}
};

// A block's named, numbered ports (inputs below 1000, outputs from 1000). No destructor:
// it is destroyed by the shared pointer createPortManager returns.
class iPortManager {
public:
    // iSlot: for an input the address of a pointer to the block's own record of that input,
    // for an output the address of the block's output pointer, or null for no link to the
    // block. Raises "Port already registred" for a name or id already taken.
    virtual void registerPort(cConnection** iSlot, const std::string& iName, int32_t iId, int32_t iChannels) = 0;
    virtual void connect(cConnection& iConnection) = 0;
    virtual void disconnect(cConnection& iConnection) = 0;
    virtual const std::vector<int32_t>& getPortIds() const = 0;
    virtual int32_t getPortId(const std::string& iName) const = 0;
    // For an id never registered: "", 0 channels, no connections, a null processor.
    virtual const std::string& getPortName(int32_t iId, bool iFullName) const = 0;
    virtual int32_t getPortChannels(int32_t iId) const = 0;
    virtual const std::vector<cConnection>& getConnections(int32_t iId) const = 0;
    virtual iProcessor* getProcessor(int32_t iId) = 0;

protected:
    ~iPortManager() = default;
};

pPortManager createPortManager(iBlock* iOwner);

// The construction interface of a container.
class iConstruct {
public:
    virtual const std::vector<iBlock*>& getBlocks() const = 0;
    virtual pBlock getBlock(const std::string& iPath) = 0;
    virtual void addBlock(const std::string& iName, const pBlock& iBlock) = 0;
    virtual void connect(const std::string& iFrom, const std::string& iTo) = 0;

protected:
    ~iConstruct() = default;
};

// Base of every block. A block registers its model listeners and parameter views only
// through the helpers below: the base records them and withdraws them in its destructor
// (also when a derived constructor throws), so nothing of a released graph is called again.
class abcBlock : public iBlock {
public:
    explicit abcBlock(const cCreateArguments& iArgs);
    ~abcBlock() override;
    abcBlock(const abcBlock&) = delete;
    abcBlock& operator=(const abcBlock&) = delete;

    iBlock* asBlock() override { return this; }
    iPortManager* asPortManager() override { return nullptr; }
    // A block that holds no samples has nothing to forget; the others override this.
    void restart() noexcept override {}
    const std::string& getPath() const override { return fArgs.fPath; }
    const std::string& getName() const override { return fName; }
    const std::string& getClassName() const override { return fArgs.fClassName; }
    const std::string& getModelPrefix() const override { return fArgs.fModelPrefix; }
    const Model::pStore& getModel() const override { return fArgs.fModel; }
    iConstruct* getConstructInterface() override { return nullptr; }
    pPortManager getPortManager() override { return fPortManager; }

    const cCreateArguments& getCreateArguments() const { return fArgs; }

    // Withdraws every listener, view and drive entry now (the destructor does it too). A
    // container does this for its whole graph before the first of its blocks is destroyed,
    // since a block still listening could follow its connections into a sibling already gone;
    // a block may also do it to let go of a handle of its own before its members go. Once it
    // returns, no listener of this block runs on any thread.
    void withdrawRegistrations() noexcept;

protected:
    // Listens to object iId through the creation record's observer handle (iObserver null:
    // the handle's own observer). Nothing without a store or handle.
    void addModelListener(int32_t iId, int32_t iUserId, Model::iObserver* iObserver);
    // The same through another handle of the block's own (one it flushes itself).
    void addModelListener(const Model::ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                          Model::iObserver* iObserver);
    // A float view of object iId bound through the parameter handle, owned by the base.
    Model::cFloatWrap& addFloatView(int32_t iId);
    // A float parameter (with its meta spec) bound through the parameter handle, owned by the base.
    Model::cFloatParam& addFloatParam(const char* iName, int32_t iId, const std::string& iMetaSpec);
    // Registers this block once as a driver with the creation record's drive manager (key:
    // iBase + the manager's registration counter); returns the key, -1 without a manager.
    int32_t registerAsDriver(int32_t iBase, bool iEnabled = true);
    // audio thread: switches this block's entry of the current drive list; does nothing
    // while no list holds it.
    void setDriverEnabled(bool iEnabled) noexcept;
    // The drive-list entry's enabled flag; false while no list holds the block.
    bool isDriverEnabled() const noexcept;
    std::string fName;
    pPortManager fPortManager;
    cCreateArguments fArgs;

private:
    struct cListenerRecord {
        Model::ObserverHandle fHandle;
        int32_t fId;
        int32_t fUserId;
        Model::iObserver* fObserver;
    };

    std::vector<cListenerRecord> fListeners;
    std::vector<std::unique_ptr<Model::cFloatWrap>> fViews;
    std::vector<std::unique_ptr<Model::cFloatParam>> fParams;
    cDriveManager::pEntry fDriverEntry;
};

} // namespace Block

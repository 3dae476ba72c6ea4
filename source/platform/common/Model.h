// Model store of one instance: parameters, editor and engine state and messages as named
// float or byte-string objects with dense ids, change notices to direct or queued observers,
// and the helpers and views every user shares (derived names, cached reads, id sets).
// Threads: values and notification from any thread, lock-free for values; createObject,
// connectObserver and the listener operations allocate or lock (not the audio thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Model {

// Kind of an object's current value. createObject treats every value other than 1 as float.
enum eType { kTypeFloat = 0, kTypeString = 1 };

// One MIDI event as the MIDI scratch pad and the MIDI file model carry it.
struct cMidiFileEvent {
    int32_t fTime = 0;     // delta ticks in a file, otherwise the owner's time
    uint8_t fStatus = 0;   // high nibble status, low nibble channel
    uint8_t fData1 = 0;
    uint8_t fData2 = 0;
};

// Listener interface. Observers are owned elsewhere (no virtual destructor on purpose).
class iObserver {
public:
    virtual void objectChanged(int32_t iId, int32_t iUserId) = 0;

protected:
    ~iObserver() = default;
};

// One observer connection; the connection ends when the last holder releases it, which
// removes every listener registered through it.
class iObserverHandle {
public:
    virtual ~iObserverHandle() = default;
};
using ObserverHandle = std::shared_ptr<iObserverHandle>;

// Lock-free MIDI event queue of 32768 events; any thread.
class iMidiScratchPad {
public:
    virtual ~iMidiScratchPad() = default;
    virtual void clear() = 0;
    virtual int32_t pushEvent(const cMidiFileEvent& iEvent) = 0;  // 1, or 0 when full
    virtual bool popEvent(cMidiFileEvent& oEvent) = 0;            // false when empty
    virtual int32_t numEvents() const = 0;
};
using pMidiScratchPad = std::shared_ptr<iMidiScratchPad>;

// Opaque to the store.
class iAudioScratchPad;

// The object store. Every operation taking an id checks it: a bad id reads as float 0.0,
// type 0, size 0, no bytes and name "", and writes or listener calls with it do nothing.
class iStore {
public:
    virtual ~iStore() = default;

    virtual int32_t createObject(const char* iName, eType iKind) = 0;
    virtual int32_t nameToId(const char* iName) const = 0;
    virtual int32_t getMaxObjectCount() const = 0;
    virtual int32_t getObjectCount() const = 0;
    virtual const char* getName(int32_t iId) const = 0;
    virtual eType getType(int32_t iId) const = 0;
    // any thread: lock-free; a direct listener runs inside the set on this thread
    virtual void setFloat(int32_t iId, float iValue) = 0;
    virtual float getFloat(int32_t iId) const = 0;
    // iLength -1: the zero-terminated text with its terminating zero; 0: no bytes
    virtual void setString(int32_t iId, const char* iData, int32_t iLength) = 0;
    virtual int32_t getString(int32_t iId, char* oBuffer, int32_t iMax) const = 0;
    virtual std::string& getString(int32_t iId, std::string& oText) const = 0;
    virtual int32_t getStringSize(int32_t iId) const = 0;

    virtual void addListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                             iObserver* iObserver, bool iDirect) = 0;
    virtual void removeListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                                iObserver* iObserver) = 0;
    virtual void enableListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                                bool iEnable, iObserver* iObserver) = 0;
    // Delivers the handle's queued notices on this thread; returns the calls made.
    virtual int32_t flushNotificationQueue(const ObserverHandle& iHandle) = 0;
    virtual ObserverHandle connectObserver(iObserver& iObserver, bool iDirect) = 0;

    virtual int32_t getStoreCount() const = 0;
    virtual void fromAllStoresCollectFloat(int32_t iId, std::vector<float>& oValues) const = 0;
    virtual void fromAllStoresCollectString(int32_t iId, std::vector<std::string>& oValues) const = 0;
    virtual void toAllStoresSetFloat(int32_t iId, float iValue) = 0;
    virtual void toAllStoresSetString(int32_t iId, const char* iText) = 0;

    virtual void setTraceMonitor(bool iOn, const std::vector<std::string>* iNames) = 0;
    virtual void setTraceMonitorEnable(bool iOn) = 0;
    virtual bool isTraceMonitorActive(int32_t iId) = 0;
    virtual int32_t getMonitorSetCount() = 0;
    virtual int32_t getMonitorGetCount() = 0;
    virtual void clearMonitorSetCount() = 0;
    virtual void clearMonitorGetCount() = 0;

    virtual pMidiScratchPad getMidiScratchPad() const = 0;
    virtual iAudioScratchPad* getAudioScratchPad() const = 0;
    virtual void setAudioScratchPad(iAudioScratchPad* iPad) = 0;
};
using pStore = std::shared_ptr<iStore>;

// Listener capacity of one observer handle.
constexpr int32_t kMaxListenersPerHandle = 8192;
constexpr int32_t kMidiScratchPadEvents = 32768;

//==== model helpers: derived names and lookups ====

// Id of the float object iName, created with iDefault when absent; with iAudioToGui also
// iName + ".AudioToGui" = 1.0 when absent.
int32_t getOrCreate(const pStore& iStore, const char* iName, float iDefault, bool iAudioToGui);
// nameToId, or std::runtime_error "No such model param: " + name.
int32_t nameToIdThrowOnFail(const pStore& iStore, const char* iName);
// "%g" of a float, a string's bytes up to the first zero; cut to iMaxLength unless -1.
std::string& getDataAsText(const pStore& iStore, int32_t iId, std::string& oText, int32_t iMaxLength);
int32_t createMeta(const pStore& iStore, const char* iName, const char* iKey, float iValue);
int32_t createMetaString(const pStore& iStore, const char* iName, const char* iKey, const char* iText);
// Id of getName(iId) + "." + iKey; created (no value set) when absent and iCreate, else -1.
int32_t getModelMetaId(pStore& iStore, int32_t iId, const char* iKey, bool iCreate, eType iKind);

// Int arrays: 32-bit little-endian integers in a string object's bytes.
template <typename T>
void AppendArray(const pStore& iStore, int32_t iId, const std::vector<T>& iValues, bool iUnique);
template <>
void AppendArray<int32_t>(const pStore& iStore, int32_t iId, const std::vector<int32_t>& iValues,
                          bool iUnique);
// Reads an int array (element count = size / 4).
std::vector<int32_t> readIntArray(const pStore& iStore, int32_t iId);
// Adds the id of iObjectName to "Set_" + iSetName once; raises when the object is missing.
void appendSetParam(const pStore& iStore, const std::string& iSetName, const std::string& iObjectName);

//==== views ====

// Float view of one object. With a handle it caches the value until a change notice; its
// notices arrive on the thread that flushes the handle (queued) or that sets (direct).
// reset() and the destructor withdraw the view's listener.
class cFloatWrap : public iObserver {
public:
    cFloatWrap() = default;
    ~cFloatWrap();
    cFloatWrap(const cFloatWrap&) = delete;
    cFloatWrap& operator=(const cFloatWrap&) = delete;

    void init(const pStore& iStore, int32_t iId, const ObserverHandle& iHandle);
    void reset();
    cFloatWrap& operator=(float iValue);
    operator float() const;
    void objectChanged(int32_t iId, int32_t iUserId) override;

private:
    ObserverHandle fHandle;
    pStore fStore;
    int32_t fId = -1;
    mutable bool fCacheValid = false;
    bool fListening = false;
    mutable float fCachedValue = 0.0f;
};

// String view of one object.
class cStringWrap {
public:
    cStringWrap() = default;
    cStringWrap(const cStringWrap&) = delete;
    cStringWrap& operator=(const cStringWrap&) = delete;

    void init(const pStore& iStore, int32_t iId);
    cStringWrap& operator=(const char* iText);
    const char* c_str() const;  // valid until the next c_str or the view's end

private:
    pStore fStore;
    int32_t fId = -1;
    mutable std::string fBuffer;
};

} // namespace Model

// A new store for at most iMaxObjects objects; registers it in the process-wide list.
Model::pStore ModelStore_createInstance(int32_t iMaxObjects);

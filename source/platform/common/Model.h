// Model store of one instance: parameters, editor and engine state and messages as named
// float or byte-string objects with dense ids, change notices to direct or queued observers,
// and the helpers and views every user shares (derived names, cached reads, id sets).
// Threads: values and notification from any thread, lock-free for values; createObject,
// connectObserver and the listener operations allocate or lock (not the audio thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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
    // The stored bytes; a text's terminating zero (a last byte of zero, the only zero) is left off.
    virtual std::string& getString(int32_t iId, std::string& oText) const = 0;
    virtual int32_t getStringSize(int32_t iId) const = 0;

    virtual void addListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                             iObserver* iObserver, bool iDirect) = 0;
    // True when the listener had a queued notice waiting, which is now dropped. Returns only
    // once no call of the listener is under way on another thread, nested or not, also when
    // another thread has just removed it and this call finds nothing, and also when it finds
    // the key (handle, id, user id, observer) added again while a call of the registration
    // removed before is under way: its observer may go at once. A removal from inside a call
    // of the listener (the observer removing itself) waits neither for that call nor for
    // flushes calling it on other threads; the end of its handle waits for both, where they run
    // on another thread than the end's (see flushNotificationQueue). From inside a call of
    // another listener, queued or direct, it waits as any removal does: for the calls of the
    // removed listener under way on other threads and for the sets of its object under way
    // there. Two calls on two threads that each remove the other's listener thus wait for each
    // other for good, as does a call that removes a listener whose call or set on another
    // thread waits for this thread (a lock it holds, a removal or waitForSets of its own): from
    // inside a call, remove only listeners whose calls and sets never wait for the calling thread.
    virtual bool removeListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                                iObserver* iObserver) = 0;
    virtual void enableListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                                bool iEnable, iObserver* iObserver) = 0;
    // Returns once every set of iId on another thread that was telling its listeners when
    // the call began has told them all: a listener added before the call is met by every
    // later set. Waits as removeListener does (this thread's own sets are not waited for).
    virtual void waitForSets(int32_t iId) = 0;
    // Delivers the handle's queued notices on this thread; returns the calls made. The handle's
    // last holder may go during a call, on this thread (the observer letting go) or on another:
    // the flush ends with that call, its other notices dropped. Let go of on this thread, the
    // handle is destroyed inside the call, and neither the call nor the flush touches it after;
    // let go of on another, it goes there once the call has returned and the flush has left.
    // The handle's end, on the thread where its last holder goes, removes its listeners as
    // removeListener does, waiting for their calls and the sets of their objects under way on
    // other threads. It then waits until every call of its listeners under way on another
    // thread has returned, direct or in a flush, also one whose listener was removed inside it
    // (the observer removing itself), and until every flush of the handle there has left. It
    // waits for nothing on its own thread: a call there in which the handle goes, direct or
    // queued, touches nothing of it once it returns. The ending thread must therefore hold
    // nothing that those calls and sets wait for: no lock they take (a call also after its
    // listener was removed), and it must not let go of the handle inside a call of another
    // handle's listener while such a call may let go of that other handle (two handles each let
    // go of in a call of the other's listener wait for each other for good).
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
// iName + ".AudioToGui" = 1.0 when absent. -1 without a store or when the store is full.
int32_t getOrCreate(const pStore& iStore, const char* iName, float iDefault, bool iAudioToGui);
// Id of the string object iName, created with setString(iData, iLength) when absent; -1 as above.
int32_t getOrCreateString(const pStore &iStore, const char *iName, const char *iData, int32_t iLength);
// The value of the float object iName, or iDefault without a store or such an object.
float floatOr(const pStore &iStore, const char *iName, float iDefault);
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
class cFloatWrap final : public iObserver {
public:
    cFloatWrap() = default;
    ~cFloatWrap();
    cFloatWrap(const cFloatWrap&) = delete;
    cFloatWrap& operator=(const cFloatWrap&) = delete;

    void init(const pStore& iStore, int32_t iId, const ObserverHandle& iHandle);
    void reset();
    cFloatWrap& operator=(float iValue);
    // The common case inline (blocks read their views every batch): a listening view whose
    // cache holds the value.
    operator float() const { return fListening && fCacheValid ? fCachedValue : read(); }
    void objectChanged(int32_t iId, int32_t iUserId) override;

private:
    float read() const;  // unbound, not listening, or the cache cleared by a change notice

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

//==== meta specs and scale laws ====

// Scale laws, selected by the spec's second number. 24 and 26 show the value unchanged;
// 25 and 27 are the linear law over -1..1; 28 picks the value of one of the spec's options.
enum eScaleType {
    kScale_Linear = 0, kScale_Log, kScale_PLog, kScale_Square, kScale_Cube, kScale_SymCurve, kScale_LogCut,
    kScale_EnvelopeTime, kScale_EnvelopeLevel, kScale_SliderToGain, kScale_KnobToGain, kScale_Fit3,
    kScale_Makro_Linear, kScale_Makro_Log, kScale_Makro_PLog, kScale_Makro_Square, kScale_Makro_Cube,
    kScale_Makro_SymCurve, kScale_Makro_LogCut, kScale_Makro_EnvelopeTime, kScale_Makro_EnvelopeLevel,
    kScale_Makro_SliderToGain, kScale_Makro_KnobToGain, kScale_Makro_Fit3,
    kScale_Disabled = 24, kScale_Bipolar = 25, kScale_Disabled2 = 26, kScale_Bipolar2 = 27, kScale_Options = 28
};
constexpr int32_t kScaleTypeCount = 29;

struct cScaleTypeData;
using tScaleFunction = float (*)(float iX, const cScaleTypeData* iData);
using tOptions = std::vector<std::pair<std::string, float>>;

struct cScaleTypeData {
    int32_t fScaleType = kScale_Disabled;
    tScaleFunction fScale = nullptr;
    tScaleFunction fScaleR = nullptr;  // inverse; only the options law has one
    float fMin = 0.0f;
    float fMax = 1.0f;
    float fCurve = 0.5f;
    float fMacroMin = 0.25f;
    float fMacroMax = 0.75f;
    std::shared_ptr<tOptions> fOptions;

    // Sets the law (and the inverse) from the scale type.
    void updateFunction();
    // The law of x (x itself while no law is set).
    float scale(float iX) const { return fScale ? fScale(iX, this) : iX; }
};

struct cMetaData {
    float fDefaultValue = 0.0f;
    cScaleTypeData fScaleData;
    std::shared_ptr<std::string> fFormat;       // printf format of the shown value, checked
    std::shared_ptr<std::string> fDefaultText;  // of a string parameter

    // Prints the shown value of x into oBuffer (iBufferSize bytes, always terminated); returns
    // what snprintf returned.
    int32_t scaleAndFormatValue(char* oBuffer, int32_t iBufferSize, float iX) const;
    void Free() {}
};

// Parses a meta spec: '{ default, type, min, max, curve, macroMin, macroMax }' then, with
// iReadStrings, a quoted CSV section of "@def", "@format" and option rows. Never fails;
// parts the text lacks keep what oMeta held.
void parseMetaSpec(const char* iSpec, cMetaData* oMeta, bool iReadStrings);
// The number at the start of iText; *ioAdvance grows by the characters it took.
float stport_atof(const char* iText, int32_t* ioAdvance);
// True when iFormat holds exactly one numeric conversion (flags, width and precision of at
// most two digits) and otherwise only text and "%%"; *oIsInt tells d i u x X o c apart.
bool isSafeValueFormat(const char* iFormat, bool* oIsInt);
std::string metaSpec(float iDefault, eScaleType iType, float iMin, float iMax, float iCurve, const char* iFormat);
std::string metaSpecFit3(float iMin, float iMiddle, float iMax, float iDefault, const char* iFormat);

float Scale_Linear(float iX, const cScaleTypeData* iData);
float Scale_Log(float iX, const cScaleTypeData* iData);
float Scale_PLog(float iX, const cScaleTypeData* iData);
float Scale_Square(float iX, const cScaleTypeData* iData);
float Scale_Cube(float iX, const cScaleTypeData* iData);
float Scale_SymCurve(float iX, const cScaleTypeData* iData);
float Scale_LogCut(float iX, const cScaleTypeData* iData);
float Scale_EnvelopeTime(float iX, const cScaleTypeData* iData);
float Scale_EnvelopeLevel(float iX, const cScaleTypeData* iData);
float Scale_SliderToGain(float iX, const cScaleTypeData* iData);
float Scale_KnobToGain(float iX, const cScaleTypeData* iData);
float Scale_Fit3(float iX, const cScaleTypeData* iData);
float Scale_Makro_Linear(float iX, const cScaleTypeData* iData);
float Scale_Makro_Log(float iX, const cScaleTypeData* iData);
float Scale_Makro_PLog(float iX, const cScaleTypeData* iData);
float Scale_Makro_Square(float iX, const cScaleTypeData* iData);
float Scale_Makro_Cube(float iX, const cScaleTypeData* iData);
float Scale_Makro_SymCurve(float iX, const cScaleTypeData* iData);
float Scale_Makro_LogCut(float iX, const cScaleTypeData* iData);
float Scale_Makro_EnvelopeTime(float iX, const cScaleTypeData* iData);
float Scale_Makro_EnvelopeLevel(float iX, const cScaleTypeData* iData);
float Scale_Makro_SliderToGain(float iX, const cScaleTypeData* iData);
float Scale_Makro_KnobToGain(float iX, const cScaleTypeData* iData);
float Scale_Makro_Fit3(float iX, const cScaleTypeData* iData);
float Scale_Disabled(float iX, const cScaleTypeData* iData);
float Scale_Options(float iX, const cScaleTypeData* iData);
float Scale_OptionsR(float iX, const cScaleTypeData* iData);

//==== parameters and the parameter cache ====

// One float object bound with its ".meta" spec: the spec is kept parsed and the value cached
// until a change notice. Notices arrive on the thread that flushes the handle; that thread
// owns the parameter. reset() and the destructor withdraw both listeners.
class cFloatParam final : public iObserver {
public:
    cFloatParam() = default;
    ~cFloatParam();
    cFloatParam(const cFloatParam&) = delete;
    cFloatParam& operator=(const cFloatParam&) = delete;

    // iName may be null when iId is given; iId may be -1 when iName is given.
    void init(const pStore& iStore, const char* iName, int32_t iId, const ObserverHandle& iHandle,
              const std::string& iDefaultSpec, bool iReadStrings);
    float get();
    cFloatParam& operator=(float iValue);
    void objectChanged(int32_t iId, int32_t iUserId) override;
    void reset();
    int32_t getId() const { return fId; }

    cMetaData fMeta;
    bool fDisplayValid = false;  // the users' second cache: cleared on every notice
    float fDisplayValue = 0.0f;

private:
    ObserverHandle fHandle;
    pStore fStore;
    int32_t fId = -1;
    int32_t fMetaId = -1;
    bool fValueValid = false;
    bool fReadStrings = false;
    float fCachedValue = 0.0f;
};

// Makes one cFloatParam per object on first use and keeps it; one thread uses a cache.
class iCache {
public:
    virtual ~iCache() = default;
    // Raise "No such model param: " for an id or name that names no object.
    virtual cFloatParam* get(int32_t iId) = 0;
    virtual cFloatParam* get(const char* iName) = 0;
};
using pCache = std::shared_ptr<iCache>;

//==== arrays, circular queues and id sets ====

// Adds iObjectName to "Set_State" (with iAddToState) and "Set_" + iSetName (with iAddToSets),
// then, unless iDefault is -9876, creates iObjectName + ".Default" = iDefault when absent.
void initMetaParams(const pStore& iStore, bool iAddToSets, const std::string& iSetName,
                    const std::string& iObjectName, bool iAddToState, float iDefault);
constexpr float kNoDefault = -9876.0f;

// A ring of float objects name_1 .. name_size with name.SizeMax and name.Size.
class cCircularQueue {
public:
    void init(pStore& iStore, const char* iName, int32_t iSize, float iDefault, bool iMakeConf);
    // name + "Conf" := [SizeMax id, Size id, base id, element ids...]
    void createIdArrayInModel(std::string& iName);

    int32_t fSize = 0;
    int32_t fSizeMaxId = -1;
    int32_t fSizeId = -1;
    int32_t fBaseId = -1;
    std::vector<int32_t> fIds;
    pStore fStore;
};

// Float objects base_0 .. base_(size-1) with base.Size, base = name + suffix.
class cArray {
public:
    void init(pStore& iStore, const char* iName, const char* iSuffix, int32_t iSize, bool iAudioToGui,
              float iDefault, bool iMakeConf, bool iRegisterSets);
    // base + "Conf" := [first word (-1: an array has no SizeMax object), Size id, element ids...]
    void createIdArrayInModel(std::string& iBaseName);

    int32_t fSize = -1;
    int32_t fConfFirst = -1;
    int32_t fSizeId = -1;
    int32_t fBaseId = -1;
    bool fInitialised = false;
    std::vector<int32_t> fIds;
    pStore fStore;
};

} // namespace Model

// A new store for at most iMaxObjects objects; registers it in the process-wide list.
Model::pStore ModelStore_createInstance(int32_t iMaxObjects);
// A parameter cache over iStore whose parameters listen through iHandle.
Model::pCache ModelCache_createInstance(Model::pStore iStore, Model::ObserverHandle iHandle, bool iReadStrings);

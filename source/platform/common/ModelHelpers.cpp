// Model helpers shared by every user of the store: find-or-create, lookups that throw, a
// value as text, derived ("meta") objects, int arrays and id sets, and the float and string
// views. Derived names are the base name plus a suffix; the store knows nothing of them.
#include "Model.h"

#include "LogUtils.h"
#include "StringUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Model {

namespace {
// Names are the only link between an object and its helpers here: a lookup by name decides whether
// an object is created, and its initial value is written at creation alone, so a value already in
// the store survives later calls. Id sets build on this as strings of four-byte integers, lowest
// byte first, which readIntArray decodes and AppendArray rewrites as a whole. The float view adds
// a cache that its listener callback marks stale, while the string view asks the store at each
// c_str call.
constexpr const char* kNoSuchParam = "No such model param: ";
} // namespace

// A null store gives -1, and a failed creation hands back the store's negative id. The flag object
// is checked apart from the main one, so asking with iAudioToGui for an existing "Gain" still adds
// "Gain.AudioToGui" holding 1.
int32_t getOrCreate(const pStore& iStore, const char* iName, float iDefault, bool iAudioToGui) {
    if (!iStore) return -1;
    int32_t id = iStore->nameToId(iName);
    if (id == -1) {
        id = iStore->createObject(iName, kTypeFloat);
        if (id < 0) return id;
        iStore->setFloat(id, iDefault);
    }
    if (iAudioToGui) {
        const std::string flag = std::string(iName) + ".AudioToGui";
        if (iStore->nameToId(flag.c_str()) == -1) iStore->setFloat(iStore->createObject(flag.c_str(), kTypeFloat), 1.0f);
    }
    return id;
}

int32_t getOrCreateString(const pStore &iStore, const char *iName, const char *iData, int32_t iLength) {
    if (!iStore) return -1;
    int32_t id = iStore->nameToId(iName);
    if (id == -1) {
        id = iStore->createObject(iName, kTypeString);
        if (id < 0) return id;
        iStore->setString(id, iData, iLength);
    }
    return id;
}

// Creates nothing: a null store or an unknown name gives iDefault.
float floatOr(const pStore &iStore, const char *iName, float iDefault) {
    const int32_t id = iStore ? iStore->nameToId(iName) : -1;
    return id < 0 ? iDefault : iStore->getFloat(id);
}

int32_t nameToIdThrowOnFail(const pStore& iStore, const char* iName) {
    const int32_t id = iStore->nameToId(iName);
    // The null test keeps the message from building a std::string out of a null pointer, which is
    // undefined.
    if (id == -1) MARZEL_THROW(std::runtime_error(std::string(kNoSuchParam) + (iName ? iName : "")));
    return id;
}

std::string& getDataAsText(const pStore& iStore, int32_t iId, std::string& oText, int32_t iMaxLength) {
    if (iStore->getType(iId) == kTypeFloat) {
        oText = FormatInCLocale("%g", static_cast<double>(iStore->getFloat(iId)));  // dumps are read with a dot
    } else {
        iStore->getString(iId, oText);
        // Cuts at the first zero byte. Without one, find gives npos, the largest size_t, and min
        // keeps the full size.
        oText.resize(std::min(oText.size(), oText.find('\0')));
    }
    // A negative iMaxLength means no limit. The cut counts bytes, not characters.
    if (iMaxLength >= 0 && oText.size() > static_cast<size_t>(iMaxLength)) oText.resize(static_cast<size_t>(iMaxLength));
    return oText;
}

int32_t createMeta(const pStore& iStore, const char* iName, const char* iKey, float iValue) {
    const std::string name = std::string(iName) + "." + iKey;
    int32_t id = iStore->nameToId(name.c_str());
    if (id == -1) {
        id = iStore->createObject(name.c_str(), kTypeFloat);
        iStore->setFloat(id, iValue);
    }
    return id;
}

int32_t createMetaString(const pStore& iStore, const char* iName, const char* iKey, const char* iText) {
    const std::string name = std::string(iName) + "." + iKey;
    int32_t id = iStore->nameToId(name.c_str());
    if (id == -1) {
        id = iStore->createObject(name.c_str(), kTypeString);
        iStore->setString(id, iText, -1);
    }
    return id;
}

// Unlike createMeta, this writes no initial value to an object it creates, so setting one is up to
// the caller. An id outside the store's range gives -1.
int32_t getModelMetaId(pStore& iStore, int32_t iId, const char* iKey, bool iCreate, eType iKind) {
    if (iId < 0 || iId >= iStore->getObjectCount()) return -1;
    const std::string name = std::string(iStore->getName(iId)) + "." + iKey;
    int32_t id = iStore->nameToId(name.c_str());
    if (id == -1 && iCreate) id = iStore->createObject(name.c_str(), iKind);
    return id;
}

//==== int arrays and id sets ====

std::vector<int32_t> readIntArray(const pStore& iStore, int32_t iId) {
    std::vector<int32_t> values;
    // The size can change under us (another writer); read until it holds still.
    int32_t n = iStore->getStringSize(iId) / 4;
    for (;;) {
        values.resize(static_cast<size_t>(n));
        const int32_t again = iStore->getStringSize(iId) / 4;
        if (again == n) break;
        n = again;
    }
    if (n > 0) {
        std::vector<unsigned char> bytes(static_cast<size_t>(4 * n));
        // The count actually read decides the final size, so a string that shrank after the loop
        // gives fewer values. Division by 4 drops a partial tail: 10 bytes give 2 integers.
        const int32_t got = iStore->getString(iId, reinterpret_cast<char*>(bytes.data()), 4 * n) / 4;
        values.resize(static_cast<size_t>(got));
        for (int32_t i = 0; i < got; ++i) {
            const unsigned char* p = &bytes[static_cast<size_t>(4 * i)];
            // Unsigned bytes avoid sign extension when they are combined. Bytes 2C 01 00 00 give
            // 0x2C + 0x100 = 300.
            values[static_cast<size_t>(i)] =
                static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        }
    }
    return values;
}

template <>
void AppendArray<int32_t>(const pStore& iStore, int32_t iId, const std::vector<int32_t>& iValues, bool iUnique) {
    if (iValues.empty()) return;
    std::vector<int32_t> values = readIntArray(iStore, iId);
    for (const int32_t v : iValues) {
        // The search covers values added earlier in this call too: appending {5, 5} to {3} with
        // iUnique gives {3, 5}. Duplicates already stored are left alone.
        if (iUnique && std::find(values.begin(), values.end(), v) != values.end()) continue;
        values.push_back(v);
    }
    std::vector<char> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto u = static_cast<uint32_t>(values[i]);
        bytes[4 * i] = static_cast<char>(u & 0xFF);
        bytes[4 * i + 1] = static_cast<char>((u >> 8) & 0xFF);
        bytes[4 * i + 2] = static_cast<char>((u >> 16) & 0xFF);
        bytes[4 * i + 3] = static_cast<char>((u >> 24) & 0xFF);
    }
    iStore->setString(iId, bytes.data(), static_cast<int32_t>(bytes.size()));
}

void appendSetParam(const pStore& iStore, const std::string& iSetName, const std::string& iObjectName) {
    const std::string setName = "Set_" + iSetName;
    int32_t setId = iStore->nameToId(setName.c_str());
    if (setId == -1) {
        setId = iStore->createObject(setName.c_str(), kTypeString);
        iStore->setString(setId, "", -1);
    }
    // The object must exist before it is registered, as an unknown name throws here. The set has
    // been created by then and stays.
    const int32_t id = nameToIdThrowOnFail(iStore, iObjectName.c_str());
    AppendArray<int32_t>(iStore, setId, {id}, true);
}

//==== views ====

cFloatWrap::~cFloatWrap() {
    reset();
}

// The reset comes first because withdrawing the old listener needs the old store, handle and id.
// Without a handle the view doesn't listen, and read goes to the store each time.
void cFloatWrap::init(const pStore& iStore, int32_t iId, const ObserverHandle& iHandle) {
    reset();
    fStore = iStore;
    fId = iId;
    fHandle = iHandle;
    if (fHandle) {
        fStore->addListener(fHandle, fId, -1, this, false);
        fListening = true;
        fCacheValid = false;
    }
}

void cFloatWrap::reset() {
    // Withdraw the listener: the handle may outlive this view.
    if (fListening && fStore && fHandle) fStore->removeListener(fHandle, fId, -1, this);
    // These fields are cleared only after removeListener has used them. The cleared state makes a
    // second reset harmless, which the destructor and init rely on.
    fHandle.reset();
    fCacheValid = false;
    fListening = false;
    fStore.reset();
    fId = -1;
}

cFloatWrap& cFloatWrap::operator=(float iValue) {
    if (!fStore) return *this;  // unbound: nothing to write to
    fStore->setFloat(fId, iValue);
    // Only the value is updated, not fCacheValid, so a cache marked stale is still refilled from
    // the store by the next read.
    fCachedValue = iValue;
    return *this;
}

float cFloatWrap::read() const {
    if (!fStore) return 0.0f;  // unbound
    if (!fListening) return fStore->getFloat(fId);
    if (!fCacheValid) {
        fCachedValue = fStore->getFloat(fId);
        fCacheValid = true;
    }
    return fCachedValue;
}

// Just marks the cache stale and leaves fetching to the next read, so several changes in a row
// cost one getFloat.
void cFloatWrap::objectChanged(int32_t, int32_t) {
    fCacheValid = false;
}

void cStringWrap::init(const pStore& iStore, int32_t iId) {
    fStore = iStore;
    fId = iId;
}

cStringWrap& cStringWrap::operator=(const char* iText) {
    if (fStore) fStore->setString(fId, iText, -1);
    return *this;
}

// The pointer leads into fBuffer, so it holds only until the next c_str call on this view or the
// view's end. Copy the text to keep it longer.
const char* cStringWrap::c_str() const {
    if (!fStore) return "";
    fStore->getString(fId, fBuffer);
    return fBuffer.c_str();
}

} // namespace Model

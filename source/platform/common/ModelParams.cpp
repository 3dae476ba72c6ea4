// Float parameters bound with their ".meta" spec, and the cache that makes them on demand.
// A parameter's caches and meta data belong to the thread that flushes its handle.
#include "Model.h"

#include "LogUtils.h"

#include <map>
#include <stdexcept>

namespace Model {

namespace {
constexpr const char* kNoSuchParam = "No such model param: ";
constexpr int32_t kSpecBytes = 512;
} // namespace

// The destructor only runs reset(), so the listeners registered with this pointer are withdrawn
// before the object is gone.
cFloatParam::~cFloatParam() {
    reset();
}

// Binds by name, or by id when iName is null, after dropping an earlier binding. An unknown name
// is created in the store; an unknown id throws. The meta object is settled first because a new
// value object starts from the parsed spec's default.
void cFloatParam::init(const pStore& iStore, const char* iName, int32_t iId, const ObserverHandle& iHandle,
                       const std::string& iDefaultSpec, bool iReadStrings) {
    reset();
    fStore = iStore;
    if (iId == -1 && iName != nullptr) iId = fStore->nameToId(iName);
    if (iName == nullptr && (iId < 0 || iId >= fStore->getObjectCount())) {
        // Dropping the store before the throw leaves an unbound parameter, whose get() gives 0.
        fStore.reset();
        MARZEL_THROW(std::runtime_error(std::string(kNoSuchParam) + std::to_string(iId)));
    }
    fId = iId;
    fHandle = iHandle;
    fReadStrings = iReadStrings;
    const std::string base = iName != nullptr ? iName : fStore->getName(fId);

    const std::string metaName = base + ".meta";
    fMetaId = fStore->nameToId(metaName.c_str());
    if (fMetaId == -1) {
        fMetaId = fStore->createObject(metaName.c_str(), kTypeString);
        fStore->setString(fMetaId, iDefaultSpec.c_str(), -1);
    }
    if (fHandle) fStore->addListener(fHandle, fMetaId, -1, this, false);
    // Called directly to fill fMeta now, since the value object may be created below from
    // fMeta.fDefaultValue. fId can still be -1 here, which sends the meta id into the parsing
    // branch.
    objectChanged(fMetaId, -1);

    if (fId == -1) {
        fId = fStore->nameToId(base.c_str());
        if (fId == -1) {
            fId = fStore->createObject(base.c_str(), kTypeFloat);
            fStore->setFloat(fId, fMeta.fDefaultValue);
        }
    }
    if (fHandle) fStore->addListener(fHandle, fId, -1, this, false);
}

float cFloatParam::get() {
    if (!fStore) return 0.0f;  // unbound
    if (!fValueValid) {
        fCachedValue = fStore->getFloat(fId);
        fValueValid = true;
    }
    return fCachedValue;
}

cFloatParam& cFloatParam::operator=(float iValue) {
    if (!fStore) return *this;  // unbound: nothing to write to
    fStore->setFloat(fId, iValue);
    fCachedValue = iValue;
    return *this;
}

// Both listeners end here. The value's id only marks the cached number stale and leaves the read
// to the next get(); any other id is taken as the meta object and parsed at once.
void cFloatParam::objectChanged(int32_t iId, int32_t) {
    if (!fStore) return;
    if (iId == fId) {
        fValueValid = false;
    } else {
        char spec[kSpecBytes];
        // One byte is held back for the zero: a spec of 511 bytes ends at spec[511].
        const int32_t n = fStore->getString(iId, spec, kSpecBytes - 1);
        spec[n] = 0;
        parseMetaSpec(spec, &fMeta, fReadStrings);
    }
    fDisplayValid = false;
}

void cFloatParam::reset() {
    // Withdraw both listeners: the handle may outlive this parameter.
    if (fStore && fHandle) {
        // Removal needs the store, the handle and the ids, so it comes before they are cleared. An
        // id of -1 marks an object that init() never reached.
        if (fMetaId != -1) fStore->removeListener(fHandle, fMetaId, -1, this);
        if (fId != -1) fStore->removeListener(fHandle, fId, -1, this);
    }
    fHandle.reset();
    fValueValid = false;
    fDisplayValid = false;
    fStore.reset();
    fId = -1;
    fMetaId = -1;
}

namespace {

class cCache final : public iCache, public iObserver {
public:
    cCache(pStore iStore, ObserverHandle iHandle, bool iReadStrings)
        : fStore(std::move(iStore)), fHandle(std::move(iHandle)), fReadStrings(iReadStrings) {}
    // Members are destroyed in reverse order of declaration, so without the explicit clear fHandle
    // would go before fParams.
    ~cCache() override {
        fParams.clear();  // the parameters withdraw their listeners while the handle lives
    }

    // The cache owns the result and keeps it until its own destruction; asking again for an id
    // gives the same object.
    cFloatParam* get(int32_t iId) override {
        const auto found = fParams.find(iId);
        if (found != fParams.end()) return found->second.get();
        if (iId < 0 || iId >= fStore->getObjectCount())
            MARZEL_THROW(std::runtime_error(std::string(kNoSuchParam) + std::to_string(iId)));
        auto param = std::make_shared<cFloatParam>();
        param->init(fStore, nullptr, iId, fHandle, metaSpec(0.0f, kScale_Disabled, 0.0f, 1.0f, 0.5f, "%f"),
                    fReadStrings);
        // Stored only after init() has returned, so a binding that throws leaves no entry behind.
        fParams[iId] = param;
        return param.get();
    }

    cFloatParam* get(const char* iName) override { return get(nameToIdThrowOnFail(fStore, iName)); }

    void objectChanged(int32_t, int32_t) override {}

private:
    pStore fStore;
    std::map<int32_t, std::shared_ptr<cFloatParam>> fParams;
    ObserverHandle fHandle;
    bool fReadStrings;
};

} // namespace

} // namespace Model

Model::pCache ModelCache_createInstance(Model::pStore iStore, Model::ObserverHandle iHandle, bool iReadStrings) {
    return std::make_shared<Model::cCache>(std::move(iStore), std::move(iHandle), iReadStrings);
}

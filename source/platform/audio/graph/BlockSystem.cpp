#include "BlockSystem.h"

#include "BlockPorts.h"
#include "LogUtils.h"

#include <utility>

namespace Block {

namespace {

constexpr const char* kUnknownPort = "Unknown port";

// The port data and id of a named port of iBlock, or a null end.
void resolveEnd(const pBlock& iBlock, const std::string& iPortName, bool iMustExist, iProcessor*& oNode,
                int32_t& oPort) {
    oNode = nullptr;
    oPort = -1;
    const pPortManager manager = iBlock ? iBlock->getPortManager() : nullptr;
    const int32_t id = manager ? manager->getPortId(iPortName) : -1;
    if (id == -1) {
        if (iMustExist)
            MARZEL_THROW(cConnectException(kUnknownPort, (iBlock ? iBlock->getPath() : std::string()) + "." + iPortName));
        return;
    }
    oNode = manager->getProcessor(id);
    oPort = id;
}

} // namespace

//==== connections ====

cConnection::cConnection(const pBlock& iFromBlock, const std::string& iFromPortName, const pBlock& iToBlock,
                         const std::string& iToPortName, bool iMustExist) {
    resolveEnd(iFromBlock, iFromPortName, iMustExist, fFrom, fFromPort);
    resolveEnd(iToBlock, iToPortName, iMustExist, fTo, fToPort);
}

void cConnection::connect() {
    if (iPortManager* manager = managerOf(fTo)) manager->connect(*this);
}

void cConnection::disconnect() {
    if (iPortManager* manager = managerOf(fTo)) manager->disconnect(*this);
}

//==== the block base ====

abcBlock::abcBlock(const cCreateArguments& iArgs) : fArgs(iArgs) {
    const size_t slash = fArgs.fPath.rfind('/');
    fName = slash == std::string::npos ? fArgs.fPath : fArgs.fPath.substr(slash + 1);
    fPortManager = createPortManager(this);
}

abcBlock::~abcBlock() { withdrawRegistrations(); }

void abcBlock::withdrawRegistrations() noexcept {
    // Listeners first: a removal waits for a delivery running on another thread, and such a
    // delivery may still switch the drive entry.
    for (const cListenerRecord& record : fListeners)
        if (fArgs.fModel) fArgs.fModel->removeListener(record.fHandle, record.fId, record.fUserId, record.fObserver);
    fListeners.clear();
    // The views stay (the block may hold them until it goes); they only stop listening.
    for (const auto& param : fParams) param->reset();
    for (const auto& view : fViews) view->reset();
    if (fDriverEntry && fArgs.fDriveManager) fArgs.fDriveManager->withdrawDriver(fDriverEntry);
    fDriverEntry.reset();
}

void abcBlock::addModelListener(int32_t iId, int32_t iUserId, Model::iObserver* iObserver) {
    addModelListener(fArgs.fBlockObserverHandle, iId, iUserId, iObserver);
}

void abcBlock::addModelListener(const Model::ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                                Model::iObserver* iObserver) {
    if (!fArgs.fModel || !iHandle) return;
    // The record's room must exist before the listener does; grown geometrically, since a
    // block may listen to hundreds of objects.
    if (fListeners.size() == fListeners.capacity()) fListeners.reserve(std::max<size_t>(16, fListeners.size() * 2));
    fArgs.fModel->addListener(iHandle, iId, iUserId, iObserver, false);
    fListeners.push_back({iHandle, iId, iUserId, iObserver});
}

Model::cFloatWrap& abcBlock::addFloatView(int32_t iId) {
    fViews.push_back(std::make_unique<Model::cFloatWrap>());
    if (fArgs.fModel) fViews.back()->init(fArgs.fModel, iId, fArgs.fBlockParamHandle);
    return *fViews.back();
}

Model::cFloatParam& abcBlock::addFloatParam(const char* iName, int32_t iId, const std::string& iMetaSpec) {
    fParams.push_back(std::make_unique<Model::cFloatParam>());
    if (fArgs.fModel) fParams.back()->init(fArgs.fModel, iName, iId, fArgs.fBlockParamHandle, iMetaSpec, false);
    return *fParams.back();
}

int32_t abcBlock::registerAsDriver(int32_t iBase, bool iEnabled) {
    if (!fArgs.fDriveManager) return -1;
    if (fDriverEntry) return fDriverEntry->getKey();
    fDriverEntry = fArgs.fDriveManager->registerDriver(iBase, this, iEnabled);
    return fDriverEntry->getKey();
}

void abcBlock::setDriverEnabled(bool iEnabled) noexcept {
    if (fDriverEntry) fArgs.fDriveManager->setEnabledAt(fDriverEntry->getIndex(), iEnabled);
}

bool abcBlock::isDriverEnabled() const noexcept {
    if (!fDriverEntry) return false;
    const cDriveManager::cDriverData* data = fArgs.fDriveManager->getDriveListEntry(fDriverEntry->getIndex());
    return data != nullptr && data->fEnabled;
}

} // namespace Block

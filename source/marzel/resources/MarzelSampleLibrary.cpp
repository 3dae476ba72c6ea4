// The globals' sample services: the one scan per process that builds the sample library
// (kit pieces from ".kpinfo" files, every WAV and SOLK file into the sample store, stacks of
// declared kit pieces, recorded keys spread over the keys around them, per-kit-piece tuning),
// then publishes it and starts the loader thread. A file that cannot be read is skipped with
// a trace line; one alert after the scan tells how many were skipped.
// Threads: the scan runs on the calling (editor) thread under the resource index lock; the
// answers read the published library without a lock from any thread.
#include "MarzelGlobalsInternal.h"

#include "AESampleManager.h"
#include "CSVParser.h"
#include "DebugUtils.h"
#include "MQStack.h"
#include "SampleManager.h"
#include "SampleScanAction.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kInvalidId = "Invalid id in stack file name: ";
constexpr int kLowestKey = 12;
constexpr int kHighestKey = 120;
// Counted from the highest recorded key and capped at kHighestKey: a highest key of 60 is spread
// up to 105, one of 100 only up to 120.
constexpr int kKeysAboveRecorded = 45;
constexpr int kNumericStrokeTypes = 127;  // "000" to "126"
constexpr size_t kSkippedNamedInAlert = 5;
// A stack's rate adjust lies above 0 and below this, from its file and after tuning; a tuning
// row may move it by at most the same factor either way (4800 cents).
constexpr double kMaxStackRate = 16.0;
constexpr double kMaxTuningCents = 4800.0;

// Tells the two file name layouts apart: with dashes at positions 2 and 3 the id starts at 12 and
// the stroke at 19, otherwise at 0 and 7. The size check comes first so that both positions exist.
bool hasDoubleDash(const std::string& iName) { return iName.size() > 3 && iName[2] == '-' && iName[3] == '-'; }

} // namespace

// The files a scan skipped, with their errors.
struct cSkippedFiles {
    std::vector<std::string> names;

    void add(const std::string& iName, const std::exception& iError) {
        Tavik::trace("Sample library: skipping %s: %s", iName.c_str(), iError.what());
        names.push_back(iName);
    }
    // Names the first five files only: seven skipped files give five names and then ", ...", while
    // the count in the text stays seven.
    void alertIfAny() const {
        if (names.empty()) return;
        std::string text = "Sample library: " + std::to_string(names.size()) + " file(s) could not be read and were skipped:";
        for (size_t i = 0; i < names.size() && i < kSkippedNamedInAlert; ++i) text += (i ? ", " : " ") + names[i];
        if (names.size() > kSkippedNamedInAlert) text += ", ...";
        Tavik::alert(text.c_str());
    }
};

namespace {

class cKPInfoScanner final : public iScanForResourcesAction {
public:
    // Both references must outlive the scanner. The set is added to, never cleared, so ids found
    // in earlier domains stay in it.
    cKPInfoScanner(std::set<int>& ioKitPieces, cSkippedFiles& ioSkipped) : fKitPieces(ioKitPieces), fSkipped(ioSkipped) {}
    void forEach(const std::string&, const std::string& iName, const cTQResourceFileSpec&) override {
        if (iName.empty()) return;
        try {
            fKitPieces.insert(getGIdFromFilename(iName));
        } catch (const std::exception& e) {
            fSkipped.add(iName, e);
        }
    }

private:
    std::set<int>& fKitPieces;
    cSkippedFiles& fSkipped;
};

// The store's scan action, with a file that fails to read skipped instead of ending the scan.
class cSkippingSampleScan final : public iScanForResourcesAction {
public:
    cSkippingSampleScan(iAESampleManager& ioManager, cSkippedFiles& ioSkipped)
        : fAction(createSampleScanAction(&ioManager)), fSkipped(ioSkipped) {}
    void forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec& iSpec) override {
        try {
            fAction->forEach(iFolder, iName, iSpec);
        } catch (const std::exception& e) {
            fSkipped.add(iName, e);
        }
    }

private:
    std::shared_ptr<iScanForResourcesAction> fAction;
    cSkippedFiles& fSkipped;
};

// One stack file as read. The whole text is kept because a recorded key is parsed again for each
// key it is spread to, each time with another key offset.
struct cStrokeData {
    std::string name, stroke, text;
};

// Works in two steps. forEach builds stacks with a non-numeric stroke at once but only collects
// the numeric ones; finish must follow the scan, or no numeric stroke gets a stack.
class cAEStackScanner final : public iScanForResourcesAction {
public:
    cAEStackScanner(cSampleLibrary& ioLibrary, iAESampleManager& ioManager, const std::set<int>& iKitPieces,
                    cSkippedFiles& ioSkipped)
        : fLibrary(ioLibrary), fManager(ioManager), fKitPieces(iKitPieces), fSkipped(ioSkipped) {}

    void forEach(const std::string&, const std::string& iName, const cTQResourceFileSpec& iSpec) override {
        if (iName.empty()) return;
        try {
            const int kitPiece = getGIdFromFilename(iName);
            const std::string stroke = getStrokeFromStackFilename(iName);
            // Stacks of undeclared kit pieces are dropped before their file is opened. Both name
            // parts are parsed earlier, so a malformed name is still reported for them.
            if (fKitPieces.count(kitPiece) == 0) return;
            if (gLogUtilsTraceVerbose) Tavik::trace("Loading stack: %s", iName.c_str());
            cStrokeData data{iName, stroke, ReadEntireResourceStreamAsString(iSpec.OpenFile().get())};
            int key = 0;
            if (ConvertDecimalStringToInt(stroke, key)) {
                fPendingKeys[kitPiece].insert(key);
                // A second file for the same kit piece and key in one scan replaces the first,
                // unlike non-numeric strokes, where the first one inserted stays.
                fPendingStacks[kitPiece][key] = std::move(data);
            } else {
                insertMultiSample(data, kitPiece, 0);
            }
        } catch (const std::exception& e) {
            fSkipped.add(iName, e);
        }
    }

    // Spreads every kit piece's recorded keys over the keys around them.
    void finish() {
        for (const auto& [kitPiece, keys] : fPendingKeys) {
            // The set gives the keys in ascending order, and never an empty list, because a kit
            // piece gets its entry together with its first key.
            const std::vector<int> recorded(keys.begin(), keys.end());
            const int lowest = recorded.front();
            for (int key = kLowestKey; key < lowest; ++key) copyStack(lowest, key, kitPiece);
            for (size_t k = 0; k + 1 < recorded.size(); ++k) {
                const int a = recorded[k], b = recorded[k + 1];
                // The lower recording serves roughly the first third of the gap, the upper one the
                // rest. Between 60 and 66, keys 60 to 62 use 60 (2/6 is below 0.34) and 63 to 65
                // use 66. Key b is left to the next pair.
                for (int key = a; key < b; ++key)
                    copyStack(static_cast<float>(key - a) / static_cast<float>(b - a) < 0.34f ? a : b, key, kitPiece);
            }
            const int highest = recorded.back();
            // The pairs above stop short of their upper key, so the highest recorded key, or a
            // single one, is still to be inserted here.
            copyStack(highest, highest, kitPiece);
            for (int key = highest + 1; key <= highest + kKeysAboveRecorded && key <= kHighestKey; ++key)
                copyStack(highest, key, kitPiece);
        }
        fPendingKeys.clear();
        fPendingStacks.clear();
    }

private:
    // Works on a copy, as the same source serves many keys. The three-digit stroke matches the
    // names registered before the scan, so target 62 from source 60 becomes "062" with a key
    // offset of 2.
    void copyStack(int iSource, int iTarget, int iKitPiece) {
        cStrokeData data = fPendingStacks[iKitPiece][iSource];
        if (iTarget != iSource) {
            char stroke[16];
            std::snprintf(stroke, sizeof(stroke), "%03d", iTarget);
            data.stroke = stroke;
            data.name += " Ranged generated";
        }
        insertMultiSample(data, iKitPiece, iTarget - iSource);
    }

    void insertMultiSample(const cStrokeData& iData, int iKitPiece, int iKeyOffset) {
        // A new stroke name takes the current map size as its id, and a known one keeps its id.
        // With the numeric names in place first, the first other name gets 127. Ids stay unique
        // only as long as no entry is removed.
        auto inserted = fLibrary.fStrokeTypeIds.emplace(iData.stroke, static_cast<int>(fLibrary.fStrokeTypeIds.size()));
        const int strokeType = inserted.first->second;
        std::map<int, pMultiSample>& stacks = fLibrary.fMultiSamples[iKitPiece];
        // The first stack wins, also across domains. If an earlier domain spread key 60 over 12 to
        // 105, a later domain's recording of 62 for that kit piece is ignored.
        if (stacks.count(strokeType) != 0) {
            if (gLogUtilsTraceVerbose) Tavik::trace("Skipping already inserted multisample %d", iKitPiece);
            return;
        }
        try {
            // The right side is evaluated before the map entry is made, so a stack that fails to
            // build leaves no empty entry behind.
            stacks[strokeType] = createMultiSample(iData.name, iData.text, 1, kMaxStackRate, iKeyOffset, fManager);
        } catch (const std::exception& e) {
            // a bad file copied over a range is reported once
            if (fReported.insert(iData.name.substr(0, iData.name.find(" Ranged generated"))).second)
                fSkipped.add(iData.name, e);
        }
    }

    cSampleLibrary& fLibrary;
    iAESampleManager& fManager;
    const std::set<int>& fKitPieces;
    cSkippedFiles& fSkipped;
    std::map<int, std::set<int>> fPendingKeys;
    std::map<int, std::map<int, cStrokeData>> fPendingStacks;
    // File names without the suffix that copyStack adds, so that all copies of one file count as
    // the same.
    std::set<std::string> fReported;
};

} // namespace

// Reads six characters: "123456_036.stackv3" gives 123456, and so does "ab--cdefghi_123456_036". A
// dashed name shorter than 12 characters makes substr throw std::out_of_range, so callers must
// catch more than xTQException.
int getGIdFromFilename(const std::string& iName) {
    const std::string digits = iName.substr(hasDoubleDash(iName) ? 12 : 0, 6);
    int32_t id = 0;
    if (!ConvertDecimalStringToInt(digits, id)) MARZEL_THROW(xTQException(kInvalidId + iName));
    return id;
}

// Gives "036" for "123456_036.stackv3". A name that ends before the stroke position throws
// std::out_of_range; one that ends within the stroke gives a shorter text.
std::string getStrokeFromStackFilename(const std::string& iName) { return iName.substr(hasDoubleDash(iName) ? 19 : 7, 3); }

// Expects a heading row, then the stroke in column 0 and the cents in column 1. Returns a text for
// each row with an invalid tuning; rows that match no stack are passed over silently. The stacks
// are changed in place, so this must run before the library is published.
std::vector<std::string> applyKitPieceTuning(const std::string& iText, std::map<int, pMultiSample>* ioStacks) {
    std::vector<std::string> refused;
    CSVParser<char> rows(iText.c_str(), static_cast<int64_t>(iText.size()), ',', '"', 13, 10);
    if (rows.fRows.empty() || rows.fRows.front().size() < 2) return refused;
    for (size_t r = 1; r < rows.fRows.size(); ++r) {
        const char* centsCell = rows.GetCell(static_cast<int32_t>(r), 1);
        const double cents = ConvertLeadingTextToDouble(centsCell);  // a dot in any locale
        if (cents == 0.0) continue;
        const char* strokeCell = rows.GetCell(static_cast<int32_t>(r), 0);
        // An empty cell becomes -1, since strtol would turn it into stroke 0.
        const long stroke = *strokeCell ? std::strtol(strokeCell, nullptr, 10) : -1;  // saturates, unlike atoi
        if (stroke < 0 || stroke > 127 || ioStacks == nullptr) continue;
        const auto stack = ioStacks->find(static_cast<int>(stroke));
        if (stack == ioStacks->end() || !stack->second) continue;
        // The tuning multiplies the rate the stack already has: 1200 cents double it, -1200 halve
        // it.
        const double rate = stack->second->GetStackRateAdjust() * std::exp2(cents / 1200.0);
        // Written as negated conditions so that a NaN is refused too. A stack at rate 8 with 1200
        // cents would reach 16, which is no longer below the limit, and keeps its 8.
        if (!(std::fabs(cents) <= kMaxTuningCents) || !(rate > 0.0 && rate < kMaxStackRate)) {
            refused.push_back("row " + std::to_string(r + 1) + ": invalid tuning " + ConvertDoubleToString(cents) +
                              " cents");
            continue;
        }
        stack->second->SetStackRateAdjust(rate);
    }
    return refused;
}

void cMarzelGlobals::scanAndManageSamples(const std::vector<std::string>& iDomains) {
    cSkippedFiles skipped;
    buildSampleLibrary(iDomains, skipped);
    skipped.alertIfAny();  // outside the resource index lock
}

void cMarzelGlobals::buildSampleLibrary(const std::vector<std::string>& iDomains, cSkippedFiles& ioSkipped) {
    PemThreads::MutexLock lock(fFlatIndexMutex);
    // Checked under the index lock, so a second caller waits for the running build and then
    // returns; its domains are not scanned.
    if (getSampleManager()) return;  // built once per process
    auto manager = std::make_shared<scAESampleManager>();
    {
        // getSampleManager may be called from other threads during the scan, hence the separate
        // short lock. They can get the manager from here on, while getMultiSample still answers
        // null.
        std::lock_guard<std::mutex> managerLock(fSampleManagerMutex);
        fSampleManager = manager;
    }
    fSampleLibrary = std::make_unique<cSampleLibrary>();
    cSampleLibrary& library = *fSampleLibrary;
    cSkippedFiles& skipped = ioSkipped;

    for (const std::string& domain : iDomains) {
        cKPInfoScanner kitPieces(fSampleKitPieces, skipped);
        // Kit pieces come first because the stack scanner drops ids not yet in the set. A later
        // domain can add stacks to pieces declared earlier, but not the other way round.
        scanIntoFlatIndex(domain, false, false, {{&kitPieces, "kpinfo"}});
        if (fSampleKitPieces.empty()) continue;
        cSkippingSampleScan samples(*manager, skipped);
        // Done once, before any stack is inserted, so that the id of a numeric stroke equals its
        // key: "036" is 36.
        if (library.fStrokeTypeIds.count("000") == 0) {
            for (int id = 0; id < kNumericStrokeTypes; ++id) {
                char name[16];
                std::snprintf(name, sizeof(name), "%03d", id);
                library.fStrokeTypeIds[name] = id;
            }
        }
        cAEStackScanner stacks(library, *manager, fSampleKitPieces, skipped);
        auto scanner = createScanForResources();
        scanner->addScanAction(&samples, nullptr);
        scanner->addScanAction(&stacks, "stackv3;stackdata");
        scanner->doScan(getIOResourceInstance(), domain.c_str(), false, false, false);
        // Spreading needs the complete set of the domain's recorded keys, so it waits until the
        // scan has ended.
        stacks.finish();
    }

    if (!fSampleKitPieces.empty()) {
        for (int kitPiece : fSampleKitPieces) {
            const std::string mods = std::to_string(kitPiece) + "_mods.txt";
            if (!resourceExists("app", mods.c_str(), true)) continue;
            std::string text;
            getTextResource("app", mods.c_str(), true, text, false);
            // Looked up with find, so a kit piece without stacks gets no empty entry; its tuning
            // rows then have no effect.
            const auto stacks = library.fMultiSamples.find(kitPiece);
            for (const std::string& row :
                 applyKitPieceTuning(text, stacks == library.fMultiSamples.end() ? nullptr : &stacks->second))
                Tavik::trace("Sample library: %s, %s, row skipped", mods.c_str(), row.c_str());
        }
    }
    // Published before the loader starts: every stack and derived sample is made by now.
    manager->PublishSamples();
    // Pairs with the acquire loads in the lookups: a thread that sees the pointer also sees the
    // finished maps. They must not change after this, as readers take no lock.
    fPublishedSampleLibrary.store(fSampleLibrary.get(), std::memory_order_release);
    if (!fSampleKitPieces.empty()) manager->StartManaging();
}

pAESampleManager cMarzelGlobals::getSampleManager() {
    std::lock_guard<std::mutex> lock(fSampleManagerMutex);
    return fSampleManager;
}

// Null means the library is not published yet, or the kit piece or stroke has no stack; callers
// cannot tell these apart.
pMultiSample cMarzelGlobals::getMultiSample(int iKitPieceId, int iStrokeTypeId) {
    const cSampleLibrary* library = fPublishedSampleLibrary.load(std::memory_order_acquire);
    if (!library) return nullptr;
    const auto piece = library->fMultiSamples.find(iKitPieceId);
    if (piece == library->fMultiSamples.end()) return nullptr;
    const auto stroke = piece->second.find(iStrokeTypeId);
    return stroke == piece->second.end() ? nullptr : stroke->second;
}

// Answers -1 both before publication and for an unknown name.
int32_t cMarzelGlobals::strokeTypeNameToId(const std::string& iName) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual int32_t cMarzelGlobals::strokeTypeNameToId(const std::string &)");
    const cSampleLibrary* library = fPublishedSampleLibrary.load(std::memory_order_acquire);
    if (!library) return -1;
    const auto found = library->fStrokeTypeIds.find(iName);
    return found == library->fStrokeTypeIds.end() ? -1 : found->second;
}

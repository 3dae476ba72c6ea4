// Relation engine: the relation text parser, the 21 formulas, noise stepping and the sync
// driver. All relation storage is inline; parsing allocates only the meta data of S and U
// relations and error texts. Ids from relation texts are checked against the store.
#include "ModelSync.h"

#include "HugePages.h"

#include "LogUtils.h"
#include "LuaExceptions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* kLimitError = "relationSpecUpdated()  fCount >= kMaxRelationsPerSpec";
constexpr const char* kNoSuchOperand = "No such operand relationSpecUpdated, spec=";
constexpr const char* kInvalidId = "relationSpecUpdated() invalid object id ";
constexpr const char* kHookInvalidId = "hookRelationSpecParam() invalid object id ";
constexpr const char* kNoMoreSlots = "hookRelationSpecParam() NO MORE SLOTS fRelationSpecs";
constexpr const char* kTooLong = "cModelSync : relationSpec too long";
constexpr const char* kInvalidUserId = "cModelSync : invalid userId";
constexpr int32_t kFlushPasses = 16;
// Direct relations run inside the set of their source; one that feeds its own source (or a
// ring of them) would nest without end. Evaluation stops this deep (or after
// kMaxEvaluationsPerChange evaluations) and says so.
constexpr int32_t kMaxDirectNesting = 128;

// Plain-text errors are raised as const char*: their texts live in per-thread storage until
// the next error of the same thread.
const char* errorText(const std::string& iText) {
    thread_local std::string tText;
    tText = iText;
    return tText.c_str();
}

std::string hex(int32_t iValue) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<uint32_t>(iValue));
    return text;
}

constexpr const char* baseName(const char* iPath) {
    const char* name = iPath;
    for (const char* p = iPath; *p; ++p)
        if (*p == '/') name = p + 1;
    return name;
}

[[noreturn]] void throwExpectedSpace(int iLine, const char* iSpec) {
    const std::string text =
        std::string("Expected space at ") + baseName(__FILE__) + ":" + std::to_string(iLine) + ", spec=" + iSpec;
    MARZEL_THROW(Diluculum::LuaError(text));
}

float curve(float iT, float iC) {
    return iT * iC / ((2.0f * iC - 1.0f) * iT + 1.0f - iC);
}

// Rounds v + 0.5 toward zero, in double precision (no integer overflow for huge values).
float roundHalfUp(float iValue) {
    return static_cast<float>(std::trunc(static_cast<double>(iValue) + 0.5));
}

float decibelsOf(float iX) {
    return std::clamp(20.0f * log10f(iX), -600.0f, 10.0f);
}

// Reads relation operands: hexadecimal runs, each closed by one blank.
class cOperandReader {
public:
    cOperandReader(const char* iSpec, int32_t iPos, int32_t iObjectCount)
        : fSpec(iSpec), fPos(iPos), fObjectCount(iObjectCount) {}

    uint32_t raw() {
        uint32_t value = 0;
        for (; fSpec[fPos] != ' '; ++fPos) {
            const auto c = static_cast<unsigned char>(fSpec[fPos]);
            if (c == 0) throwExpectedSpace(__LINE__, fSpec);
            uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else
                digit = (c + 9u) % 16u;  // 'A'..'F' and 'a'..'f' give 10..15
            value = (value << 4) | digit;
        }
        ++fPos;
        return value;
    }
    int32_t id() { return checked(static_cast<int32_t>(raw())); }
    int32_t idOrNone() {
        const auto value = static_cast<int32_t>(raw());
        return value < 0 ? -1 : checked(value);
    }
    float number() { return static_cast<float>(static_cast<int32_t>(raw())) * (1.0f / 65536.0f); }
    int32_t position() const { return fPos; }

private:
    int32_t checked(int32_t iId) const {
        if (iId < 0 || iId >= fObjectCount)
            MARZEL_THROW(errorText(std::string(kInvalidId) + hex(iId) + ", spec=" + fSpec));
        return iId;
    }

    const char* fSpec;
    int32_t fPos;
    int32_t fObjectCount;
};

bool isNoise(int32_t iOpcode) {
    return iOpcode == 'N' || iOpcode == 'O';
}

// The objects a relation listens to, in the order their listeners are added.
int32_t listenedIds(const cRelation& iRelation, int32_t (&oIds)[kMaxListenedIds]) {
    int32_t n = 0;
    switch (iRelation.fOpcode) {
        case 'a': case 'm': case 'n': case 'o': case 'p':
            oIds[n++] = iRelation.fIdA;
            oIds[n++] = iRelation.fIdB;
            break;
        case 'M': case 'b':
            oIds[n++] = iRelation.fIdA;
            oIds[n++] = iRelation.fIdB;
            oIds[n++] = iRelation.getI(0);
            break;
        case 'N': case 'O':
            if (iRelation.getI(2) != -1) oIds[n++] = iRelation.getI(2);  // RESET
            oIds[n++] = iRelation.fIdA;                                  // GAIN
            oIds[n++] = iRelation.fIdB;                                  // CHAOS
            oIds[n++] = iRelation.getI(0);                               // DECAY
            oIds[n++] = iRelation.getI(1);                               // SMOOTH
            break;
        default:
            oIds[n++] = iRelation.fIdA;
            break;
    }
    return n;
}

} // namespace

//==== relations ====

float cRelation::getF(int iSlot) const {
    return std::bit_cast<float>(fP[iSlot].load(std::memory_order_relaxed));
}

void cRelation::setF(int iSlot, float iValue) {
    fP[iSlot].store(std::bit_cast<int32_t>(iValue), std::memory_order_relaxed);
}

cRelationSpecHandler::~cRelationSpecHandler() {
    for (int32_t i = 0; i < fMade; ++i) fRelations[i].~cRelation();
}

void cRelationSpecHandler::removeListeners(Model::ObserverHandle& iHandle, bool iGuard) {
    // Every listener goes before any field changes: a direct relation may be evaluated on
    // another thread until its last listener is removed. Each removal names this handler, as
    // the other slots' relations listen through the same handle with the same indices.
    const int32_t count = fCount.load(std::memory_order_relaxed);
    if (iGuard) {
        // The guards listen before any relation stops. A set reads an object's listeners one
        // entry after another, so one that began before a guard came may pass the guard's
        // entry before it is there and the relation's after it is gone: the guarded objects'
        // sets in progress end first, and every later one meets the guard.
        for (int32_t i = 0; i < count; ++i) {
            cRelation& r = fRelations[static_cast<size_t>(i)];
            int32_t ids[kMaxListenedIds];
            const int32_t n = listenedIds(r, ids);
            r.fGuardedCount = 0;
            for (int32_t k = 0; k < n; ++k) {
                // Without an item for it a set in the gap may go unnoticed, as without guards.
                try {
                    fStore->addListener(iHandle, ids[k], i, &fGuard, false);
                    r.fGuarded[r.fGuardedCount++] = ids[k];
                } catch (const std::runtime_error&) {
                }
            }
        }
        waitForGuardedSets(count);
    }
    for (int32_t i = 0; i < count; ++i) {
        int32_t ids[kMaxListenedIds];
        const int32_t n = listenedIds(fRelations[static_cast<size_t>(i)], ids);
        // A queued notice of this relation was waiting: its change must not be lost.
        for (int32_t k = 0; k < n; ++k)
            if (fStore->removeListener(iHandle, ids[k], i, this)) noteDropped(ids[k]);
    }
    for (int32_t i = 0; i < count; ++i) {
        cRelation& r = fRelations[static_cast<size_t>(i)];
        r.fIdB = -1;
        if (isNoise(r.fOpcode)) {
            r.setI(0, -1);
            r.setI(1, -1);
            r.setI(2, -1);
        } else if (r.fOpcode == 'b' || r.fOpcode == 'M') {
            r.setI(0, -1);
        }
    }
}

void cRelationSpecHandler::waitForGuardedSets(int32_t iOldCount) {
    for (int32_t i = 0; i < iOldCount; ++i) {
        const cRelation& r = fRelations[static_cast<size_t>(i)];
        for (int32_t k = 0; k < r.fGuardedCount; ++k) fStore->waitForSets(r.fGuarded[k]);
    }
}

void cRelationSpecHandler::removeGuards(Model::ObserverHandle& iHandle, int32_t iOldCount) {
    // Likewise the new relations listen before any guard goes: a set that began before them
    // ends first (meeting a guard on its way), and every later one meets the new relations.
    waitForGuardedSets(iOldCount);
    for (int32_t i = 0; i < iOldCount; ++i) {
        cRelation& r = fRelations[static_cast<size_t>(i)];
        for (int32_t k = 0; k < r.fGuardedCount; ++k)
            if (fStore->removeListener(iHandle, r.fGuarded[k], i, &fGuard)) noteDropped(r.fGuarded[k]);
        r.fGuardedCount = 0;
    }
}

void cRelationSpecHandler::noteDropped(int32_t iId) {
    const auto end = fDropped.begin() + fDroppedCount;
    if (std::find(fDropped.begin(), end, iId) != end) return;
    if (fDroppedCount < kMaxRelationsPerSpec)
        fDropped[static_cast<size_t>(fDroppedCount++)] = iId;
    else
        fDroppedOverflow = true;
}

void cRelationSpecHandler::addListeners(Model::ObserverHandle& iHandle, int32_t iIndex, bool iDirect) {
    int32_t ids[kMaxListenedIds];
    const int32_t n = listenedIds(fRelations[static_cast<size_t>(iIndex)], ids);
    int32_t added = 0;
    try {
        for (; added < n; ++added) fStore->addListener(iHandle, ids[added], iIndex, this, iDirect);
    } catch (...) {
        // Out of listener items part-way: the relation is not taken, so nothing of it may stay.
        for (int32_t k = 0; k < added; ++k) fStore->removeListener(iHandle, ids[k], iIndex, this);
        throw;
    }
}

void cRelationSpecHandler::relationSpecUpdated(const char* iSpec, Model::ObserverHandle& iHandle) {
    fFirstNoise = nullptr;
    fDroppedCount = 0;
    fDroppedOverflow = false;
    // With "I" every relation is evaluated as it is parsed; else the dropped notices (and the
    // changes the guards noted) are delivered once the relations are in force, also those
    // before a failing one.
    const bool immediate = iSpec != nullptr && iSpec[0] == 'I';
    const bool guarded = iSpec != nullptr && !immediate;
    const int32_t oldCount = fCount.load(std::memory_order_relaxed);
    removeListeners(iHandle, guarded);
    fCount.store(0, std::memory_order_release);
    if (iSpec == nullptr) return;
    try {
        parseRelations(iSpec, iHandle);
    } catch (...) {
        removeGuards(iHandle, oldCount);
        if (!immediate) deliverDroppedNotices();
        throw;
    }
    removeGuards(iHandle, oldCount);
    if (!immediate) deliverDroppedNotices();
}

void cRelationSpecHandler::deliverDroppedNotices() {
    if (fDroppedCount == 0 && !fDroppedOverflow) return;
    const auto end = fDropped.begin() + fDroppedCount;
    std::sort(fDropped.begin(), end);
    const int32_t count = fCount.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < count; ++i) {
        const cRelation& r = fRelations[static_cast<size_t>(i)];
        int32_t ids[kMaxListenedIds];
        const int32_t n = listenedIds(r, ids);
        bool dropped = fDroppedOverflow;
        for (int32_t k = 0; k < n && !dropped; ++k) dropped = std::binary_search(fDropped.begin(), end, ids[k]);
        if (dropped) objectChanged(r.fIdA, i);
    }
    fDroppedCount = 0;
    fDroppedOverflow = false;
}

void cRelationSpecHandler::parseRelations(const char* iSpec, Model::ObserverHandle& iHandle) {
    int32_t pos = 0;
    bool immediate = false;
    if (iSpec[0] == 'I') {
        if (iSpec[1] != ' ') throwExpectedSpace(__LINE__, iSpec);
        pos = 2;
        immediate = true;
    }
    cRelation* lastNoise = nullptr;
    const int32_t objectCount = fStore->getObjectCount();
    while (iSpec[pos] != 0) {
        const int32_t index = fCount.load(std::memory_order_relaxed);
        if (index >= kMaxRelationsPerSpec) MARZEL_THROW(kLimitError);
        if (index == fMade) new (fRelations + fMade++) cRelation();  // first use of this slot
        cRelation& r = fRelations[static_cast<size_t>(index)];
        bool direct = false;
        if (iSpec[pos] == 'D') {
            direct = true;
            ++pos;
        }
        const char opcode = iSpec[pos];
        if (opcode == 0 || !std::strchr("ckltsqKSUamnopMXfFbNO", opcode))
            MARZEL_THROW(errorText(std::string(kNoSuchOperand) + (opcode == 0 ? "" : iSpec + pos + 1)));
        r.fOpcode = opcode;
        ++pos;
        if (iSpec[pos] != ' ') throwExpectedSpace(__LINE__, iSpec);
        cOperandReader read(iSpec, pos + 1, objectCount);
        r.fIdB = -1;
        r.fIdDst = -1;
        switch (opcode) {
            case 'c': case 'k': case 'l': case 's': case 't': case 'S': case 'U':
                r.fIdA = read.id();
                r.fIdDst = read.id();
                break;
            case 'q':
                r.fIdA = read.id();
                r.fIdDst = read.id();
                r.setF(0, read.number());
                break;
            case 'K':
                r.fIdA = read.id();
                r.fIdDst = read.id();
                r.setF(1, read.number());  // MINGAIN
                r.setF(0, read.number());  // MAXGAIN
                r.setF(3, read.number());  // MINCURVE
                r.setF(2, read.number());  // MAXCURVE
                break;
            case 'a': case 'm': case 'n': case 'o': case 'p':
                r.fIdA = read.id();
                r.fIdB = read.id();
                r.fIdDst = read.id();
                break;
            case 'M':
                r.fIdA = read.id();
                r.fIdB = read.id();
                r.setI(0, read.id());
                r.fIdDst = read.id();
                r.setF(1, read.number());
                r.setF(2, read.number());
                r.setF(3, read.number());
                break;
            case 'X':
                r.fIdA = read.id();
                r.setI(0, read.id());  // LEFT
                r.setI(1, read.id());  // RIGHT
                break;
            case 'f':
                r.fIdA = read.id();
                r.setF(0, read.number());  // FROMMIN
                r.setF(1, read.number());  // FROMMAX
                r.fIdDst = read.id();
                r.setF(2, read.number());  // TOMIN
                r.setF(3, read.number());  // TOMAX
                r.setF(4, read.number());  // CURVE
                break;
            case 'F':
                r.fIdA = read.id();
                r.fIdDst = read.id();
                r.setF(0, read.number());  // TOMIN
                r.setF(2, read.number());  // TOMID
                r.setF(1, read.number());  // TOMAX
                r.setF(3, read.number());  // MINCURVE
                r.setF(4, read.number());  // MAXCURVE
                break;
            case 'b':
                r.fIdA = read.id();
                r.fIdB = read.id();
                r.fIdDst = read.id();
                r.setI(0, read.id());  // STYLE
                break;
            default:  // 'N', 'O'
                r.fIdDst = read.id();
                r.fIdA = read.id();      // GAIN
                r.fIdB = read.id();      // CHAOS
                r.setI(1, read.id());    // SMOOTH
                r.setI(0, read.id());    // DECAY
                r.setI(2, read.idOrNone());  // RESET
                break;
        }
        pos = read.position();

        if (opcode == 'S' || opcode == 'U') {
            // The meta text is read here only; a missing meta object parses as the empty spec.
            int32_t paramId = opcode == 'S' ? r.fIdA : r.fIdDst;
            const int32_t metaId = Model::getModelMetaId(fStore, paramId, "meta", false, Model::kTypeFloat);
            std::string text;
            if (metaId != -1) fStore->getString(metaId, text);
            auto meta = std::make_shared<Model::cMetaData>();
            Model::parseMetaSpec(text.c_str(), meta.get(), true);
            r.fMeta = std::move(meta);
        }
        if (isNoise(opcode)) {
            r.fSeed = index;
            r.fLastRate.store(-1.0f, std::memory_order_relaxed);
            r.setF(3, 0.0f);
            r.setI(4, 0);
            NoiseGen_Reset(r.fNoise, index);
            r.fNextNoise = nullptr;
        }

        // Counted before its listeners exist, so that a direct one firing on another thread
        // at once finds the relation in force; taken back when they cannot all be added.
        fCount.store(index + 1, std::memory_order_release);
        try {
            addListeners(iHandle, index, direct);
        } catch (...) {
            fCount.store(index, std::memory_order_release);
            throw;
        }
        // Driven only once it is complete and listened to.
        if (isNoise(opcode)) {
            if (lastNoise != nullptr)
                lastNoise->fNextNoise = &r;
            else
                fFirstNoise = &r;
            lastNoise = &r;
        }
        if (immediate) objectChanged(r.fIdA, index);
    }
}

void cRelationSpecHandler::objectChanged(int32_t, int32_t iUserId) {
    if (iUserId < 0 || iUserId >= fCount.load(std::memory_order_acquire)) return;
    // Depth and work of the evaluations nested in the outermost one on this thread.
    thread_local int32_t tNesting = 0;
    thread_local int32_t tEvaluations = 0;
    if (tNesting == 0) tEvaluations = 0;
    if (tNesting >= kMaxDirectNesting || tEvaluations >= kMaxEvaluationsPerChange) {
        // Counted here, on whatever thread set the source; the engine's owner reports it.
        fNestingStops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ++tEvaluations;
    struct cNesting {
        cNesting() { ++tNesting; }
        ~cNesting() { --tNesting; }
    } nesting;
    cRelation& r = fRelations[static_cast<size_t>(iUserId)];
    Model::iStore& store = *fStore;
    const float x = store.getFloat(r.fIdA);
    auto valueOf = [&](int32_t iId) { return store.getFloat(iId); };
    bool write = true;
    float result = 0.0f;
    switch (r.fOpcode) {
        case 'c': result = x; break;
        case 'a': result = x + valueOf(r.fIdB); break;
        case 'm': result = x * valueOf(r.fIdB); break;
        case 'n': result = (x - 0.5f) * valueOf(r.fIdB) + 0.5f; break;
        case 'o': result = (x - 0.5f) * (valueOf(r.fIdB) - 0.5f) * 2.0f + 0.5f; break;
        case 'p': {
            const float b = valueOf(r.fIdB);
            result = x * b + (1.0f - b);
            break;
        }
        case 'M': {
            auto shaped = [](float iValue, float iCurve) { return iCurve == 0.5f ? iValue : curve(iValue, iCurve); };
            result = shaped(x, r.getF(1)) * shaped(valueOf(r.fIdB), r.getF(2)) * shaped(valueOf(r.getI(0)), r.getF(3));
            break;
        }
        case 'X':
            store.setFloat(r.getI(0), x < 0.5f ? 1.0f : 2.0f * (1.0f - x));
            store.setFloat(r.getI(1), x > 0.5f ? 1.0f : 2.0f * x);
            write = false;
            break;
        case 'f': {
            float t = (x - r.getF(0)) / (r.getF(1) - r.getF(0));
            t = std::min(t, 1.0f);
            if (t < 0.0f) t = 0.0f;
            result = r.getF(2) + (r.getF(3) - r.getF(2)) * curve(t, r.getF(4));
            break;
        }
        case 'F': {
            const bool low = x < 0.5f;
            const float t = low ? 2.0f * x : 2.0f * (x - 0.5f);
            const float lo = low ? r.getF(0) : r.getF(2);
            const float hi = low ? r.getF(2) : r.getF(1);
            result = lo + (hi - lo) * curve(t, low ? r.getF(3) : r.getF(4));
            break;
        }
        case 'k':
        case 's': {
            const bool knob = r.fOpcode == 'k';
            if (x < (knob ? 0.005f : 0.01f) || std::isnan(x)) {
                result = 0.0f;
            } else {
                const float y = std::min(x, 4.0f);
                result = knob ? powf(10.0f, (18.0f * y - 7.0f - 1.0f / y) * 0.05f)
                              : powf(10.0f, (40.0f * y - 29.0f - 1.0f / y) * 0.05f);
            }
            break;
        }
        case 'l':
            if (x < 4.51e-11f || std::isnan(x)) {
                result = 0.0f;
            } else {
                const float d = decibelsOf(x);
                result = (d + 7.0f + sqrtf(d * d + 14.0f * d + 121.0f)) * (1.0f / 36.0f);
            }
            break;
        case 't':
            if (x < 3.72e-7f || std::isnan(x)) {
                result = 0.0f;
            } else {
                const float d = decibelsOf(x);
                result = (d + 29.0f + sqrtf(d * d + 58.0f * d + 1001.0f)) * 0.0125f;
            }
            break;
        case 'K': {
            float dB;
            if (x < 0.5f) {
                const float y = curve(2.0f * x, 1.0f - r.getF(3));
                dB = (1.0f - y) * r.getF(1);
            } else {
                const float y = curve(2.0f * (x - 0.5f), r.getF(2));
                dB = y * r.getF(0);
            }
            result = powf(10.0f, dB * 0.05f);
            break;
        }
        case 'q': {
            const float factor = r.getF(0);
            result = factor < 1.0f ? factor * roundHalfUp(x) : roundHalfUp(x * factor);
            break;
        }
        case 'S': result = r.fMeta ? r.fMeta->fScaleData.scale(x) : x; break;
        case 'U':
            result = r.fMeta && r.fMeta->fScaleData.fScaleR ? r.fMeta->fScaleData.fScaleR(x, &r.fMeta->fScaleData) : x;
            break;
        case 'b': {
            const float in = x;
            const float mod = valueOf(r.fIdB);
            const float style = valueOf(r.getI(0));
            auto clamp = [](float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); };
            if (style <= 0.25f)
                result = clamp(in * (1.0f + mod), 0.0f, 1.0f);
            else if (style <= 0.5f)
                result = clamp(in * (1.0f - mod), 0.0f, 1.0f);
            else if (style <= 0.6f)
                result = clamp(in * mod, 0.0f, 1.0f);
            else if (style <= 0.75f)
                result = clamp(in + mod, 0.0f, 1.0f);
            else if (style <= 0.85f)
                result = clamp(in + mod, -1.0f, 1.0f);
            else if (style <= 0.9f)
                result = in - mod < 0.1f * in ? 0.1f * in : std::min(in, in - mod);
            else if (style <= 0.95f) {
                const float v = clamp(1.0f + mod, 0.0f, 1.0f) * in;
                result = v < 0.0f ? 0.0f : std::min(in, v);
            } else
                result = clamp(in - mod, 0.0f, 1.0f);  // also a style that is not a number
            break;
        }
        default:  // 'N', 'O': mark for the next drive step, write nothing
            write = false;
            r.fLastRate.store(-1.0f, std::memory_order_relaxed);
            if (r.getI(2) != -1) {
                const float v = valueOf(r.getI(2));
                const float last = r.getF(3);
                if (v != last || std::isnan(v) || std::isnan(last)) {
                    r.setF(3, v);
                    r.setI(4, 1);
                }
            }
            break;
    }
    if (write) store.setFloat(r.fIdDst, result);
    if (gLogUtilsTraceVerbose && r.fIdDst != -1)
        Tavik::trace("=> %s set to %f", store.getName(r.fIdDst), static_cast<double>(store.getFloat(r.fIdDst)));
}

void cRelationSpecHandler::Drive(float iRate) {
    Model::iStore& store = *fStore;
    for (cRelation* r = fFirstNoise; r != nullptr; r = r->fNextNoise) {
        const float last = r->fLastRate.load(std::memory_order_relaxed);
        if (iRate != last || std::isnan(iRate) || std::isnan(last)) {
            r->fLastRate.store(iRate, std::memory_order_relaxed);
            NoiseGen_SetParams(r->fNoise, store.getFloat(r->fIdA), store.getFloat(r->fIdB), store.getFloat(r->getI(1)),
                               store.getFloat(r->getI(0)), r->fOpcode == 'O', iRate);
        }
        if (r->fP[4].exchange(0, std::memory_order_relaxed) != 0) NoiseGen_Reset(r->fNoise, r->fSeed);
        store.setFloat(r->fIdDst, NoiseGen_GetValue(r->fNoise) * 16.0f);
    }
}

//==== the driver ====

namespace {
constexpr size_t kRelationBlockBytes = sizeof(cRelation) * kMaxRelationSpecs * kMaxRelationsPerSpec;
} // namespace

cModelSync::cRelationBlock::cRelationBlock(bool iTouched)
    : fRelations(reinterpret_cast<cRelation*>(iTouched ? HugePages::map(kRelationBlockBytes)
                                                       : static_cast<unsigned char*>(::operator new(kRelationBlockBytes)))),
      fTouched(iTouched) {}

cModelSync::cRelationBlock::~cRelationBlock() {
    if (fTouched)
        HugePages::unmap(reinterpret_cast<unsigned char*>(fRelations), kRelationBlockBytes);
    else
        ::operator delete(fRelations);
}

cModelSync::cModelSync(bool iAudioSide) : fRelationBlock(iAudioSide) {
    for (int32_t k = 0; k < kMaxRelationSpecs; ++k)
        fRelationSpecs[static_cast<size_t>(k)].fRelations = fRelationBlock.fRelations + k * kMaxRelationsPerSpec;
}

cModelSync::~cModelSync() = default;  // members go in reverse: handle, store, slots 15..0, relations

void cModelSync::init(const Model::pStore& iStore) {
    fStore = iStore;
    fHandle = fStore->connectObserver(*this, false);
    for (auto& handler : fRelationSpecs) handler.fStore = fStore;
}

void cModelSync::hookRelationSpecParam(int32_t iId) {
    if (iId < 0 || iId >= fStore->getObjectCount()) MARZEL_THROW(errorText(std::string(kHookInvalidId) + hex(iId)));
    int32_t slot = -1;
    for (int32_t k = 0; k < kMaxRelationSpecs; ++k) {
        const int32_t specId = fRelationSpecs[static_cast<size_t>(k)].fSpecId;
        if (specId == iId) return;
        if (specId == -1) {
            slot = k;
            break;
        }
    }
    if (slot == -1) MARZEL_THROW(kNoMoreSlots);
    fStore->addListener(fHandle, iId, slot, nullptr, false);
    fRelationSpecs[static_cast<size_t>(slot)].fSpecId = iId;
    objectChanged(iId, slot);
}

void cModelSync::objectChanged(int32_t iId, int32_t iUserId) {
    const int32_t n = fStore->getString(iId, fText.data(), kMaxRelationSpecBytes);
    if (n >= kMaxRelationSpecBytes) MARZEL_THROW(std::runtime_error(kTooLong));
    if (static_cast<uint32_t>(iUserId) >= static_cast<uint32_t>(kMaxRelationSpecs))
        MARZEL_THROW(std::runtime_error(kInvalidUserId));
    fText[static_cast<size_t>(n)] = 0;
    fRelationSpecs[static_cast<size_t>(iUserId)].relationSpecUpdated(fText.data(), fHandle);
}

void cModelSync::doSync(float iRate, bool iDrive) {
    if (iDrive) {
        for (auto& handler : fRelationSpecs) {
            if (handler.fSpecId == -1) break;
            handler.Drive(iRate);
        }
    }
    for (int32_t pass = 0; pass < kFlushPasses; ++pass) {
        int32_t delivered = 0;
        {
            Tavik::cScopeTrace scope(gLogUtilsTraceVerbose, true);  // each host block on the audio thread
            scope("modelsync: flush %d", pass);
            delivered = fStore->flushNotificationQueue(fHandle);
        }
        reportNestingStops(pass);
        if (delivered == 0) return;
    }
    MARZEL_THROW(kModelSyncStuck);
}

void cModelSync::reportNestingStops(int32_t iPass) {
    int32_t stops = 0;
    for (auto& handler : fRelationSpecs) {
        if (handler.fSpecId == -1) break;
        stops += handler.takeNestingStops();
    }
    if (stops > 0)
        Tavik::trace("modelsync: flush %d: %d evaluations of direct relations stopped, nested too deep", iPass, stops);
}

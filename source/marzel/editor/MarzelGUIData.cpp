// The editor's process-wide data: command lines and the trace-text ring.
#include "MarzelGUIData.h"

#include "PemLockFree.h"

#include <atomic>
#include <cstdio>
#include <cstring>

std::deque<std::string> gCommandLines;
bool gUseStandardRGBColorSpace = false;

namespace TraceTextRing {
namespace {

struct cLine {
    char fText[kLineBytes];
};

struct cRing {
    PemThreads::Snapshot<cLine> fEntries[kEntries];
    std::atomic<uint32_t> fCounter{0};

    cRing() {
        cLine empty;
        empty.fText[0] = 0;
        for (auto& entry : fEntries) entry.construct(2, empty);
    }
};

// Built on first use and never destroyed: threads may still trace while the process exits.
cRing& ring() {
    static cRing* const sRing = new cRing();
    return *sRing;
}

int32_t entryOf(uint32_t iNumber) { return static_cast<int32_t>((iNumber - 1u) % kEntries); }

} // namespace

void push(const char* iLine) {
    cRing& r = ring();
    cLine line;
    const size_t length = iLine ? strnlen(iLine, kLineBytes - 1) : 0;  // longer lines are cut
    if (length > 0) std::memcpy(line.fText, iLine, length);
    line.fText[length] = 0;
    const uint32_t number = r.fCounter.fetch_add(1, std::memory_order_acq_rel) + 1u;
    // Writer protocol: the line goes into a free slot, becomes current, the old slot is let go.
    auto& entry = r.fEntries[entryOf(number)];
    entry.release(entry.exchange(line));
}

uint32_t getCounter() { return ring().fCounter.load(std::memory_order_acquire); }

void read(int32_t iAge, char* oText) {
    cRing& r = ring();
    const uint32_t counter = r.fCounter.load(std::memory_order_acquire);
    auto& entry = r.fEntries[entryOf(counter - static_cast<uint32_t>(iAge))];
    const cLine* line = entry.lockCurrent();
    std::memcpy(oText, line->fText, kLineBytes);
    entry.release(line);
    oText[kLineBytes - 1] = 0;
}

bool copyToModel(const Model::pStore& iStore, uint32_t& ioLastCounter) {
    const uint32_t counter = getCounter();
    if (counter == ioLastCounter) return false;
    ioLastCounter = counter;
    char text[kLineBytes];
    for (int32_t age = 0; age < kEntries; ++age) {
        char name[16];
        std::snprintf(name, sizeof name, "traceText%d", static_cast<int>(age + 1));
        const int32_t id = iStore->nameToId(name);
        if (id < 0) continue;
        read(age, text);
        iStore->setString(id, text, -1);
    }
    return true;
}

} // namespace TraceTextRing

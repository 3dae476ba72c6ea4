// Mapping filter from outside bytes: a stroke-type table followed by a stream of parameter
// writes, single events (forward and inverse), batches and event lists. Oracle: no sanitizer
// error, and every event that passes has data bytes below 0x80.
#include "CSVParser.h"
#include "MidiFilterMapping.h"
#include "TQExceptions.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A cursor over the input that yields zeros once the bytes run out, so an operation cut off at the
// end still gets all its arguments and the main loop ends through empty().
class cBytes {
public:
    cBytes(const uint8_t* iData, size_t iSize) : fData(iData), fSize(iSize) {}
    bool empty() const { return fPos >= fSize; }
    uint8_t byte() { return fPos < fSize ? fData[fPos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    // Builds the float from its bits, lowest byte first: 00 00 80 3F gives 0x3F800000, which is
    // 1.0. Any pattern can occur, so NaN and infinities reach SetParam.
    float real() {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(byte()) << (8 * i);
        float value;
        std::memcpy(&value, &bits, sizeof(value));
        return value;
    }
    cTQSequencerEvent event() {
        cTQSequencerEvent e;
        e.fStatus = byte();
        e.fData1 = byte();
        e.fData2 = byte();
        // The signed cast allows times before zero: byte 0xFF gives -1.
        e.fTime = static_cast<int8_t>(byte());
        return e;
    }
    std::string text(size_t iCount) {
        // Clamps to what is left: in a 10-byte input the length word takes 2, so a request for 500
        // yields 8.
        const size_t n = std::min(iCount, fSize - std::min(fPos, fSize));
        std::string out(reinterpret_cast<const char*>(fData + fPos), n);
        fPos += n;
        return out;
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

// The OR tests both bytes at once: 0x40 and 0x80 give 0xC0, whose top bit is set.
void checkPassed(const cTQSequencerEvent& iEvent) {
    if (((iEvent.fData1 | iEvent.fData2) & 0x80) != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    cBytes in(iData, iSize);
    const std::string table = in.text(in.word());
    // The store is created once and shared by all inputs, while the filter on it is new for each.
    static Model::pStore store = ModelStore_createInstance(2000);
    cTQMidiFilterEdrummingandCustomMapping filter(store, "Fz_");
    try {
        CSVParser<char> parser(table.c_str(), static_cast<int64_t>(table.size()), ',', '"', 13, 10);
        filter.InitFromStrokeTypeTable(&parser);
    } catch (const xTQFormatException&) {
        // an absurdly padded table is refused; the filter stays without stroke types
    }
    // Every parameter written once, as an owner does, then the stream.
    for (int p = 0; p < filter.GetParamCount(); ++p) filter.SetParam(p, p == 244 ? 44100.0f : 0.5f);
    // Replaces the 0.5 just written by the loop; the stream may still change both parameters
    // through case 0.
    filter.SetParam(242, 0.0f);
    filter.SetParam(243, 0.0f);
    std::vector<cTQSequencerEvent> list;
    while (!in.empty()) {
        switch (in.byte() % 6) {
        case 0: {
            // Gives -2 to 397, a range fixed here and not taken from GetParamCount, so negative
            // indexes are tried as well.
            const int index = in.word() % 400 - 2;
            filter.SetParam(index, in.real());
            break;
        }
        case 1: {
            cTQSequencerEvent e = in.event();
            bool generated = false;
            // The filter may rewrite the event in place, so it is checked after the call, and only
            // if it passed.
            if (filter.ProcessMidiEvent(e, generated, (in.byte() & 1) != 0)) checkPassed(e);
            break;
        }
        case 2: {
            cTQSequencerEvent e = in.event();
            if (filter.ProcessMidiEventInverse(e)) checkPassed(e);
            break;
        }
        // Begin and end come in whatever order the bytes give, so they may be repeated or
        // unpaired.
        case 3:
            filter.ProcessMidiEventsBegin(in.word());
            break;
        case 4:
            filter.ProcessMidiEventsEnd();
            break;
        case 5: {
            list.clear();
            // 0 to 15 events, so an empty batch occurs too.
            const int count = in.byte() % 16;
            for (int i = 0; i < count; ++i) list.push_back(in.event());
            filter.ProcessMidiEventBatch(in.word(), list, in.byte() & 1);
            // Whatever the filter leaves in the list counts as passed.
            for (const cTQSequencerEvent& e : list) checkPassed(e);
            break;
        }
        }
    }
    // Runs after the stream, on the state the events left; 8 is the capacity of the array.
    cTQMidiFilterStoredInfo info[8];
    filter.GetStoredInfo(info, 8);
    return 0;
}

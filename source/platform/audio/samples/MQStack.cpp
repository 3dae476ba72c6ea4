// Stack files and the picks. Layout of a stack file (rows of tab-separated cells):
//   "Version N" (none: version 1), settings (version 4 on: "Pitch ", "Key2Pitch ",
//   "Key2Gain "), the "Layers" header with the layer count and dynamic range, one row per
//   layer from the top (version 2 on: number, VDR and, version 6 on, an RMS envelope), the
//   channel levels in dB, then " --- Layer N ---" sections of slot rows: slot number, jump
//   frame, jump slot, jump target frame, sample file name (channel code replaced by "XX").
#include "MQStack.h"

#include "AESampleManager.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MQShared.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

// Opens each refusal made through cStackParser. fail() and message() append " (", the stack's name
// and a detail that itself starts with ", ".
constexpr const char* kInvalidStackFile = "Invalid stack file";
// Gains are made of dB values clamped to this, so that no stack, however strange, yields an
// infinite gain.
constexpr float kMaxGaindB = 400.0f;

// Process-wide. It takes the return value of the alert, so once an alert returns false no later
// stack raises one.
std::atomic<bool> gAlertOnMissing{true};

// Computes 10^(dB/20) as exp(dB / 20 * ln 10): -20 dB gives exp(-2.3025851) = 0.1, and 0 dB gives
// 1. NaN gives silence instead of spreading into the gains.
float dBToGain(float iDB) {
    if (std::isnan(iDB)) return 0.0f;
    return expf(std::clamp(iDB, -kMaxGaindB, kMaxGaindB) * 0.05f * 2.3025851f);
}

bool startsWith(const std::string& iText, const char* iPrefix) { return iText.rfind(iPrefix, 0) == 0; }

// As sscanf(iText, iPattern "%d") reads a number after the pattern, but a number beyond the
// int range is clamped instead of undefined.
bool scanIntAfter(const std::string& iText, const char* iPattern, int& oValue) {
    // "%n" stores the count of characters consumed, but only when the whole pattern before it has
    // matched, so at stays -1 on a mismatch. A blank in the pattern matches any run of white
    // space, even none: " --- Layer" also accepts "--- Layer 3".
    int at = -1;
    const std::string pattern = std::string(iPattern) + "%n";
    std::sscanf(iText.c_str(), pattern.c_str(), &at);
    if (at < 0) return false;
    const char* begin = iText.c_str() + at;
    char* end = nullptr;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) return false;
    oValue = static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
    return true;
}

// A parsed slot row.
struct cSlot {
    // linked and linking are the marks of the depth-first walk in cStackParser::link: linking
    // while the slot is on the current jump path, linked once its suppliers are final.
    bool used = false;
    bool linked = false;
    bool linking = false;
    int jumpFrame = -1;
    int jumpSlot = -1;
    int jumpTarget = -1;
    // Set only for a slot that jumps to itself; loopEnd above 0 is what tells link() that there is
    // a loop.
    int loopStart = 0;
    int loopEnd = 0;
    std::string sampleName;  // "XX" at the channel code
    // Index of the first "X" in sampleName; the row parser has checked that two characters exist
    // there.
    int codeAt = 0;
    std::vector<iAESampleDataSupplier*> suppliers = std::vector<iAESampleDataSupplier*>(kAEMicChannels, nullptr);
};

// What the layer sections say, kept by slot number until every row is read and the slots can be
// linked. The order of slots becomes the order of the layer's alternates.
struct cLayerRecord {
    bool defined = false;
    std::vector<int> slots;
};

class cStackParser {
public:
    // Keeps references only, so the name and the manager must outlive the parser; the scAEStack
    // constructor uses it as a local.
    cStackParser(const std::string& iName, iAESampleManager& iManager) : fName(iName), fManager(iManager) {}

    [[noreturn]] void fail(const std::string& iWhat) const {
        MARZEL_THROW(xTQFormatException(std::string(kInvalidStackFile) + " (" + fName + iWhat + ")"));
    }
    // Leaves the bracket open, unlike fail(), which closes it: the text passed here must bring its
    // own ")".
    std::string message(const char* iWhat) const { return std::string(kInvalidStackFile).append(" (").append(fName).append(iWhat); }

    // Resolves a slot's suppliers, first those of the slot it jumps to. Finished slots return at
    // once, so a target shared by several jumps is resolved once. If slot 1 jumps to 2 and 2 back
    // to 1, the walk comes back to 1 while it is still marked as linking, and the file is refused
    // instead of recursing without end.
    void link(int iSlot, std::map<int, cSlot>& ioSlots) {
        cSlot& slot = ioSlots.at(iSlot);
        if (slot.linked) return;
        if (slot.linking)
            MARZEL_THROW(xTQFormatException("Invalid stack file format (" + fName + ", contains cyclic jump references)"));
        slot.linking = true;
        std::string name = slot.sampleName;
        // Writes the two code characters into the local copy of the name; sampleName keeps its
        // "XX".
        auto find = [&](const char* iCode) {
            name[static_cast<size_t>(slot.codeAt)] = iCode[0];
            name[static_cast<size_t>(slot.codeAt) + 1] = iCode[1];
            return fManager.FindSample(name);
        };
        // The first three channels are looked up by letters first, and any channel still without a
        // sample by its two-digit number. Channel 1 thus tries "OH" and then "01", while channel 3
        // tries only "03".
        const char* kNamed[] = {"CL", "OH", "RM"};
        for (int c = 0; c < 3; ++c) slot.suppliers[static_cast<size_t>(c)] = find(kNamed[c]);
        for (int c = 0; c < kAEMicChannels; ++c) {
            if (slot.suppliers[static_cast<size_t>(c)]) continue;
            const char digits[3] = {static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10), 0};
            slot.suppliers[static_cast<size_t>(c)] = find(digits);
        }
        if (slot.jumpSlot < 0) {
            if (slot.loopEnd > 0)
                for (iAESampleDataSupplier*& supplier : slot.suppliers)
                    if (supplier) supplier = fManager.CreateLoopedSample(supplier, slot.loopStart, slot.loopEnd);
        } else {
            const auto target = ioSlots.find(slot.jumpSlot);
            if (target == ioSlots.end() || !target->second.used)
                MARZEL_THROW(xTQFormatException("Invalid stack file format (" + fName + ", missing slot " +
                                                ConvertIntToDecimalString(slot.jumpSlot) + ")"));
            // The target must be final before its suppliers are read, or a chain of jumps would
            // splice in the target's bare sample without its own jump or loop. The references into
            // the map stay valid because nothing is inserted during the walk.
            link(slot.jumpSlot, ioSlots);
            // A channel this slot lacks stays null even if the target has it. A channel only the
            // target lacks is passed on as a null second source.
            for (size_t c = 0; c < slot.suppliers.size(); ++c)
                if (slot.suppliers[c])
                    slot.suppliers[c] = fManager.CreateSplicedSample(slot.suppliers[c], slot.jumpFrame,
                                                                     target->second.suppliers[c], slot.jumpTarget);
        }
        slot.linked = true;
        slot.linking = false;
        // A slot without any sample is not an error: it keeps null suppliers, which
        // forEachSupplier skips, and the load goes on.
        const bool none = std::none_of(slot.suppliers.begin(), slot.suppliers.end(), [](auto* s) { return s != nullptr; });
        if (none && gAlertOnMissing.load())
            gAlertOnMissing.store(Tavik::alert(("Error in stack (no sample found) " + fName).c_str()));
    }

private:
    const std::string& fName;
    iAESampleManager& fManager;
};

// Finite as a float, or refused.
float finiteFloat(double iValue, const cStackParser& iParser, const char* iWhat) {
    // A double can be finite and still too large for a float, such as 1e300, so the test comes
    // after the conversion.
    const float value = static_cast<float>(iValue);
    if (!std::isfinite(value)) iParser.fail(iWhat);
    return value;
}

int16_t toInt16(double iValue) {
    // Converting a non-finite or out-of-range double to an integer is undefined, hence this test
    // and the clamp to the 32-bit range before the cast.
    if (!std::isfinite(iValue)) return 0;
    const double clamped = std::clamp(iValue, -2147483648.0, 2147483647.0);
    return static_cast<int16_t>(static_cast<int32_t>(clamped));
}

} // namespace

//==== layers ====

cAEStackLayer::cAEStackLayer(const cAEStackLayer& iOther)
    : fUpperVelocity(iOther.fUpperVelocity), fVDR(iOther.fVDR), fAlternates(iOther.fAlternates),
      fEnvelopePointCount(iOther.fEnvelopePointCount), fEnvelope(iOther.fEnvelope),
      fEnvelopeCursor(iOther.fEnvelopeCursor.load()), fPeakdB(iOther.fPeakdB),
      fCurrentAlternate(iOther.fCurrentAlternate.load()), fLastSwitchedAlternate(iOther.fLastSwitchedAlternate.load()) {}

// The pick methods store the index and this reads it back, so a pick must come before it. The
// clamp keeps the result inside the list whatever index was stored; a layer without alternates
// gives null.
cAEStackLayerAlt* cAEStackLayer::GetSuppliers() {
    if (fAlternates.empty()) return nullptr;
    const int current = fCurrentAlternate.load(std::memory_order_relaxed);
    return &fAlternates[static_cast<size_t>(std::clamp<int>(current, 0, static_cast<int>(fAlternates.size()) - 1))];
}

// Takes the alternate from the caller and leaves the stored pick alone. The index wraps: 5 with
// three alternates gives alternate 2.
cAEStackLayerAlt* cAEStackLayer::GetSuppliersNoAlts(unsigned char iIndex) {
    if (fAlternates.empty()) return nullptr;
    return &fAlternates[iIndex % fAlternates.size()];
}

// Makes the current pick the one that randomAlternate avoids next. Picking alone does not do this,
// so two picks without a call here between them exclude the same alternate and may return equal
// results.
void cAEStackLayer::SwitchAlterningSample() {
    fLastSwitchedAlternate.store(fCurrentAlternate.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Finds the envelope segment around iTime and interpolates in it. The point times must ascend for
// the search to hold. The result is the floor when there is no envelope or the time is negative or
// NaN; the negated comparison is what catches NaN.
float cAEStackLayer::GetRMSdBAtTime(float iTime) {
    const int n = fEnvelopePointCount;
    if (!(iTime >= 0.0f) || n == 0) return kAEStackEnvelopeFloordB;
    // The search resumes at the point found last time, which makes rising times cheap. The cursor
    // is only a hint: it is clamped here and reset to 0 when it lies past iTime, so a value stored
    // by another caller costs steps but does not change the result.
    int i = std::clamp(fEnvelopeCursor.load(std::memory_order_relaxed), 0, n - 1);
    if (iTime < fEnvelope[static_cast<size_t>(i)].time) i = 0;
    while (i + 1 < n && fEnvelope[static_cast<size_t>(i) + 1].time <= iTime) ++i;
    fEnvelopeCursor.store(i, std::memory_order_relaxed);

    const cEnvelopePoint& point = fEnvelope[static_cast<size_t>(i)];
    float startTime = 0.0f, startValue = 0.0f, endTime = 0.0f, endValue = 0.0f, curve = 0.5f;
    // Before the first point the curve rises from value 0, the floor, at time 0.
    if (i == 0 && iTime < point.time) {
        endTime = point.time, endValue = point.value, curve = point.curve / 1000.0f;
    } else if (i == n - 1) {
        // After the last point the value fades in a straight line to the floor, reached at twice
        // that point's time. With a last point at 2 s and value 400, time 3 s gives x = 0.5 and
        // value 200, which is 20 dB above the floor.
        startTime = point.time, startValue = point.value, endTime = 2.0f * point.time;
    } else {
        const cEnvelopePoint& next = fEnvelope[static_cast<size_t>(i) + 1];
        startTime = point.time, startValue = point.value;
        endTime = next.time, endValue = next.value, curve = next.curve / 1000.0f;
    }
    float shape = 1.0f;  // a segment without width gives its end value
    if (endTime > startTime) {
        const float x = std::clamp((iTime - startTime) / (endTime - startTime), 0.0f, 1.0f);
        // Both branches run from 0 at x = 0 to 1 at x = 1 and pass 1 - curve half way. For curve
        // 0.25, a is about 0.086 and the shape at x = 0.5 is 0.043 + 1 - 0.293 = 0.75, a fast
        // start.
        if (curve < 0.5f) {
            const float a = 2.0f * (1.0f - std::sqrt(1.0f - 2.0f * curve) - curve);
            shape = a * x + 1.0f - std::pow(a, x);
        } else if (curve < 1.0f) {
            // The mirrored case: curve 0.75 gives 0.25 half way, and curve 0.5 makes b = 1 and the
            // shape exactly x. At curve 1, b would be 0 and the power infinite, so from there on
            // the shape keeps its initial 1.
            const float b = 2.0f * (curve - std::sqrt(2.0f * curve - 1.0f));
            shape = b * (x - 1.0f + std::pow(b, -x));
        }
    }
    // Envelope values are tenths of a dB above the floor.
    return (startValue + (endValue - startValue) * shape) * 0.1f + kAEStackEnvelopeFloordB;
}

//==== the stack file ====

scAEStack::scAEStack(const std::string& iName, const std::string& iText, int iFormatKind, double iMaxRate,
                     int iKeyOffset, iAESampleManager& iManager) {
    if (iFormatKind != 1) MARZEL_THROW(xTQFormatException(kInvalidStackFile));
    cStackParser parser(iName, iManager);
    cTQTable table(0, 0);
    cTQTable::ParseTabSeparatedString(iText, table);
    const int rows = table.GetRowCount();

    int version = 1;
    if (!scanIntAfter(table.GetOptionalString(0, 0, ""), "Version", version)) version = 1;
    if (version > 6) parser.fail(", unknown version " + ConvertIntToDecimalString(version));
    // Row of the "Layers" header, or from version 4 on the first settings row, from which the loop
    // below moves r forward.
    int r = version == 1 ? 0 : version >= 3 ? 4 : 2;

    double pitch = 1.0;
    float keyToPitch = 1.0f, keyToGain = 0.0f;
    if (version >= 4) {
        // Stops with r on the "Layers" row, or on the row after an empty cell, which is then taken
        // as the header row. The empty default also ends the loop when the table runs out of rows.
        // Unknown settings are passed over.
        for (;;) {
            const std::string cell = table.GetOptionalString(r, 0, "");
            if (startsWith(cell, "Layers")) break;
            ++r;
            if (cell.empty()) break;
            // numbers in files are written with a dot, whatever locale the host has set
            double number = 0.0;
            if (startsWith(cell, "Pitch ")) ReadLeadingNumber(cell.c_str() + 6, pitch);
            else if (startsWith(cell, "Key2Pitch ") && ReadLeadingNumber(cell.c_str() + 10, number))
                keyToPitch = static_cast<float>(number);
            else if (startsWith(cell, "Key2Gain ") && ReadLeadingNumber(cell.c_str() + 9, number))
                keyToGain = static_cast<float>(number);
        }
    }
    fRateAdjust = pitch;
    // The key offset is in semitones, scaled by keyToPitch: the factor is 2^(keyToPitch * offset /
    // 12), so offset 12 with the default of 1 doubles the rate.
    if (iKeyOffset != 0 && keyToPitch != 0.0f) fRateAdjust *= expf(keyToPitch * iKeyOffset / 12.0f * 0.6931472f);
    // Written as a negated range so that a NaN pitch is refused together with zero, negative and
    // too large ones.
    if (!(fRateAdjust > 0.0 && fRateAdjust < iMaxRate))
        parser.fail(", invalid pitch adjustment " + ConvertDoubleToString(fRateAdjust));

    const int count = table.GetRequiredInt(r + 1, 0, parser.message(", invalid / missing layer count column)"));
    fDynamicRange = static_cast<float>(
        table.GetRequiredInt(r + 1, 1, parser.message(", invalid / missing dynamic range column)")));
    if (count < 1) parser.fail(", no layers defined");
    // every layer must be opened, and a layer number is at most 128: nothing is sized by a larger count
    if (count > kAEStackMaxLayers) parser.fail(", missing layer " + ConvertIntToDecimalString(kAEStackMaxLayers + 1));

    std::vector<cAEStackLayer> layers(static_cast<size_t>(count));
    // Row of the channel levels in version 1. Later versions put one row per layer at this place,
    // which moves the levels to r + 6 + count: with r = 2 and three layers, the layers are rows 6
    // to 8 and the levels row 11.
    int gainsRow = r + 4;
    if (version == 1) {
        // Version 1 has no range per layer, so the dynamic range is split evenly: 60 dB over four
        // layers gives 15 dB each.
        for (cAEStackLayer& layer : layers) layer.fVDR = fDynamicRange / static_cast<float>(count);
    } else {
        // The file lists the loudest layer first, while the vector holds the softest at index 0.
        // With three layers the rows must be numbered 3, 2, 1 in that order and fill indices 2, 1,
        // 0.
        for (int k = 0; k < count; ++k) {
            const int row = r + 4 + k;
            const int number = table.GetRequiredInt(row, 0, parser.message(", invalid / missing layer number column)"));
            if (number != count - k) parser.fail(", invalid layer " + ConvertIntToDecimalString(number));
            cAEStackLayer& layer = layers[static_cast<size_t>(number - 1)];
            layer.fVDR = finiteFloat(table.GetRequiredDouble(row, 1, parser.message(", invalid / missing VDR column)")),
                                     parser, ", invalid / missing VDR column");
            if (version < 6) continue;
            // A missing count means no envelope. Each point takes three cells from column 3 on, so
            // point 1 is read from columns 6, 7 and 8.
            const int points = table.GetOptionalInt(row, 2, 0);
            int kept = 0;
            for (int j = 0; j < points; ++j) {
                const double time = table.GetRequiredDouble(row, 3 + 3 * j, parser.message(", missing AmpEnv time)"));
                const int value = table.GetRequiredInt(row, 4 + 3 * j, parser.message(", Missing AmpEnv value)"));
                const double curve = table.GetRequiredDouble(row, 5 + 3 * j, parser.message(", missing AmpEnv curve)"));
                // Dropped points have still been read, so a bad cell in one refuses the file. This
                // test also keeps the index within the fixed array. The last point matters because
                // the fade in GetRMSdBAtTime starts from it.
                if (j >= kAEStackMaxEnvelopePoints - 1 && j != points - 1) continue;  // the first eleven and the last
                cAEStackLayer::cEnvelopePoint& point = layer.fEnvelope[static_cast<size_t>(kept++)];
                point.time = finiteFloat(time, parser, ", missing AmpEnv time");
                point.value = static_cast<int16_t>(value);
                // Stored in thousandths, rounded by the added half: 0.25 becomes 250.5 and is cut
                // to 250. GetRMSdBAtTime divides by 1000 again.
                point.curve = toInt16(curve * 1000.0 + 0.5);
            }
            layer.fEnvelopePointCount = kept;
            if (kept > 0) {
                int16_t largest = 0;
                for (int j = 0; j < kept; ++j) largest = std::max(largest, layer.fEnvelope[static_cast<size_t>(j)].value);
                layer.fPeakdB = largest * 0.1f + kAEStackEnvelopeFloordB;
            }
        }
        gainsRow = r + 6 + count;
    }

    fChannelGains.resize(kAEMicChannels);
    for (int k = 0; k < kAEMicChannels; ++k) {
        const double level = table.GetOptionalDouble(gainsRow, k, 0.0);
        // Both terms are in dB and are added before the conversion: level -3 with key offset -4
        // and keyToGain 0.5 gives -5 dB. A missing level counts as 0 dB.
        fChannelGains[static_cast<size_t>(k)] = dBToGain(static_cast<float>(level + iKeyOffset * keyToGain));
    }

    std::vector<cLayerRecord> records(static_cast<size_t>(count));
    std::map<int, cSlot> slots;
    // Points into records, which must not be resized while the rows are read.
    cLayerRecord* open = nullptr;
    for (int row = std::max(gainsRow, 0); row < rows; ++row) {
        if (table.GetColumnCount(row) == 0) continue;
        int number = 0;
        if (scanIntAfter(table.GetOptionalString(row, 0, ""), " --- Layer", number)) {
            if (number < 1 || number > kAEStackMaxLayers || number > count)
                parser.fail(", invalid layer " + ConvertIntToDecimalString(number));
            // Sections may come in any order, since each is filed under its own number; only
            // duplicates are refused here, and gaps after linking.
            open = &records[static_cast<size_t>(number - 1)];
            if (open->defined) parser.fail(", duplicate layer " + ConvertIntToDecimalString(number));
            open->defined = true;
            continue;
        }
        // Rows before the first layer header, the channel levels among them, belong to no section
        // and are skipped.
        if (!open) continue;
        const int id = table.GetRequiredInt(row, 0, parser.message(", invalid / missing slot column)"));
        const std::string idText = ConvertIntToDecimalString(id);
        if (id < 0 || id > kAEStackMaxSlot) parser.fail(", invalid slot " + idText);
        // One map serves all layers, so a slot number must be unique in the whole file and a jump
        // may lead into another layer.
        cSlot& slot = slots[id];
        if (slot.used) parser.fail(", duplicate slot " + idText);
        slot.used = true;
        slot.jumpFrame = table.GetOptionalInt(row, 1, -1);
        slot.jumpSlot = table.GetOptionalInt(row, 2, -1);
        slot.jumpTarget = table.GetOptionalInt(row, 3, -1);
        // A jump needs all three cells; with none of them, or three negative ones, the slot plays
        // straight through.
        const int negatives = (slot.jumpFrame < 0) + (slot.jumpSlot < 0) + (slot.jumpTarget < 0);
        if (negatives != 0 && negatives != 3) parser.fail(", slot " + idText + " has invalid jump definition");
        // A jump to the slot itself is a loop: frame 5000 back to frame 1000 gives loopStart 1000
        // and loopEnd 5000. Clearing the jump cells sends link() into its loop branch; left in
        // place they would be reported as a cyclic jump. That is what happens to a self-jump at
        // frame 0, which does not enter here.
        if (slot.jumpFrame >= 1 && slot.jumpSlot == id) {
            if (slot.jumpTarget < 0 || slot.jumpTarget >= slot.jumpFrame)
                parser.fail(", slot " + idText + ", invalid loop point");
            slot.loopStart = slot.jumpTarget;
            slot.loopEnd = slot.jumpFrame;
            slot.jumpFrame = slot.jumpSlot = slot.jumpTarget = -1;
        }
        std::string name = table.GetRequiredString(row, 4, parser.message(", invalid / missing sample file name)"));
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
        // The channel code sits at index 11, 17 or 24, told apart by the separators near the start
        // of the name. The size tests come first so that no character past the end is read.
        const int at = name.size() > 13 && name[13] == '_' ? 11 : name.size() > 2 && name[2] == '-' ? 17 : 24;
        const size_t least = name.size() > 3 && name[2] == '-' && name[3] == '-' ? 19 : 18;
        // The second test guards the two writes below: with the code at index 24 the name needs at
        // least 26 characters, more than the general minimum.
        if (name.size() < least || name.size() < static_cast<size_t>(at) + 2)
            parser.fail(", sample name too short: " + name);
        name[static_cast<size_t>(at)] = 'X';
        name[static_cast<size_t>(at) + 1] = 'X';
        slot.sampleName = name;
        slot.codeAt = at;
        open->slots.push_back(id);
    }

    // Runs only after all rows are read, because a slot may jump to one that is listed later.
    for (auto& [id, slot] : slots) parser.link(id, slots);

    for (int i = 0; i < count; ++i) {
        const cLayerRecord& record = records[static_cast<size_t>(i)];
        if (!record.defined) parser.fail(", missing layer " + ConvertIntToDecimalString(i + 1));
        cAEStackLayer& layer = layers[static_cast<size_t>(i)];
        if (version == 1) layer.fVDR = fDynamicRange / static_cast<float>(count);
        // Splits the velocities 0 to 127 evenly, whatever the version: three layers end at 41, 84
        // and 127. The last one ends at 127 for any count, so layerOf finds a layer for every
        // velocity.
        layer.fUpperVelocity = (i + 1) * 128 / count - 1;
        for (int id : record.slots) layer.fAlternates.push_back({slots.at(id).suppliers});
    }
    fLayers = std::move(layers);
}

//==== picks ====

int scAEStack::layerOf(int iVelocity, float& oPlace) const {
    // Finds the first layer whose upper velocity reaches v, and its place there from 0 at the
    // lower end to 1 at the upper. With three layers, velocity 63 falls into layer 1 (42 to 84) at
    // place 21 / 42 = 0.5. fLayers must not be empty; the callers test that.
    const int v = std::clamp(iVelocity, 0, 127);
    int i = 0;
    while (i + 1 < static_cast<int>(fLayers.size()) && fLayers[static_cast<size_t>(i)].fUpperVelocity < v) ++i;
    const int lo = i == 0 ? 0 : fLayers[static_cast<size_t>(i) - 1].fUpperVelocity + 1;
    const int upper = fLayers[static_cast<size_t>(i)].fUpperVelocity;
    // layers that share an upper velocity (more than 64 of them) would divide 0 by 0
    oPlace = upper > lo ? static_cast<float>(v - lo) / static_cast<float>(upper - lo) : 1.0f;
    return i;
}

// Level of a layer's upper edge in dB below full. With a range of 60 dB and three layers of 20 dB
// the tops are -40, -20 and 0.
float scAEStack::layerTop(int iLayer) const {
    float sum = 0.0f;
    for (int i = 0; i <= iLayer; ++i) sum += fLayers[static_cast<size_t>(i)].fVDR;
    return sum - fDynamicRange;
}

// Picks any alternate but the last switched one, by stepping 1 to n - 1 places on from it. With n
// = 4, last = 2 and r % 3 = 1 the result is (2 + 1 + 1) % 4 = 0.
int scAEStack::randomAlternate(const cAEStackLayer& iLayer) {
    const uint32_t n = static_cast<uint32_t>(iLayer.fAlternates.size());
    if (n < 2) return 0;
    // The unsigned products wrap by definition. The state is loaded and stored in two steps, so
    // concurrent callers may draw the same number.
    uint32_t w = fRandomState.load(std::memory_order_relaxed) * 1453128179u - 115097135u;
    w = std::rotl(w, 1) * 842499503u - 905105367u;
    fRandomState.store(std::rotl(w, 1), std::memory_order_relaxed);
    const uint32_t r = (w >> 6) & 33554431u;
    const uint32_t last = static_cast<uint32_t>(iLayer.fLastSwitchedAlternate.load(std::memory_order_relaxed)) % n;
    return static_cast<int>((last + 1 + r % (n - 1)) % n);
}

// On a layer without alternates it returns false and leaves oLayer untouched, although the callers
// have already written oGain by then.
bool scAEStack::chooseAlternate(int iLayer, int iAlternate, iSampleDataLayer*& oLayer) {
    cAEStackLayer& layer = fLayers[static_cast<size_t>(iLayer)];
    if (layer.fAlternates.empty()) return false;
    layer.fCurrentAlternate.store(iAlternate, std::memory_order_relaxed);
    oLayer = &layer;
    return true;
}

// Treats iLevel as a linear position in the dB range and walks down from the loudest layer. With
// 60 dB, three layers of 20 dB and level 0.5, the target lies 30 dB below full: layer 1 is chosen,
// oTop is -20 and oOffset -10. Whatever lies deeper than the upper layers goes to layer 0.
bool scAEStack::GetAltByNormalized(float iLevel, iSampleDataLayer*& oLayer, float* oTop, float* oOffset) {
    if (fLayers.empty()) return false;
    const float level = std::isnan(iLevel) ? 0.0f : std::clamp(iLevel, 0.0f, 1.0f);
    const float below = (1.0f - level) * fDynamicRange;
    float above = 0.0f;
    int i = static_cast<int>(fLayers.size()) - 1;
    for (; i > 0; --i) {
        if (above + fLayers[static_cast<size_t>(i)].fVDR > below) break;
        above += fLayers[static_cast<size_t>(i)].fVDR;
    }
    cAEStackLayer& layer = fLayers[static_cast<size_t>(i)];
    layer.fCurrentAlternate.store(randomAlternate(layer), std::memory_order_relaxed);
    oLayer = &layer;
    if (oTop) *oTop = -above;
    if (oOffset) *oOffset = above - below;
    return true;
}

bool scAEStack::GetAltByVelocity(int iVelocity, bool iTopLayerOnly, float& oGain, iSampleDataLayer*& oLayer) {
    if (fLayers.empty()) return false;
    const int v = std::clamp(iVelocity, 0, 127);
    // The loudest layer covers the whole dynamic range alone, with its first alternate: velocity
    // 127 gives gain 1 and velocity 0 the full range below it.
    if (iTopLayerOnly) {
        oGain = dBToGain(-(1.0f - v / 127.0f) * fDynamicRange);
        return chooseAlternate(static_cast<int>(fLayers.size()) - 1, 0, oLayer);
    }
    float place = 0.0f;
    const int i = layerOf(v, place);
    // The gain is relative to the layer's own top: its highest velocity gives 1, its lowest is one
    // layer range below.
    oGain = dBToGain(-(1.0f - place) * fLayers[static_cast<size_t>(i)].fVDR);
    return chooseAlternate(i, randomAlternate(fLayers[static_cast<size_t>(i)]), oLayer);
}

// One velocity picks the layer, the other sets the level it is played at, so a loud sample can
// sound softly. The gain also removes the layer's own top level.
bool scAEStack::GetAltByVelocity2(int iLayerVelocity, int iLevelVelocity, bool iRandomAlternate, float iBlend,
                                  float& oGain, iSampleDataLayer*& oLayer) {
    if (fLayers.empty()) return false;
    const int va = std::clamp(iLayerVelocity, 0, 127);
    const int vb = std::clamp(iLevelVelocity, 0, 127);
    const float blend = std::isnan(iBlend) ? 0.0f : std::clamp(iBlend, 0.0f, 1.0f);
    float placeA = 0.0f;
    const int i = layerOf(va, placeA);
    const float topA = layerTop(i);
    float levelTop = topA, place = placeA;
    if (vb != va) {
        const int j = layerOf(vb, place);
        levelTop = layerTop(j);
    }
    const cAEStackLayer& layer = fLayers[static_cast<size_t>(i)];
    // With a 60 dB range, three layers of 20 dB and blend 0, layer velocity 127 and level velocity
    // 41 give topA = 0, levelTop = -40 and place = 1, hence -40 dB. Blend 1 drops the velocity's
    // level and leaves -topA.
    oGain = dBToGain((1.0f - blend) * (levelTop - (1.0f - place) * layer.fVDR) - topA);
    const int n = static_cast<int>(layer.fAlternates.size());
    int alternate = 0;
    if (n >= 2)
        alternate = iRandomAlternate ? randomAlternate(layer) : std::min(static_cast<int>(placeA * n), n - 1);
    return chooseAlternate(i, alternate, oLayer);
}

//==== the suppliers ====

template <typename tVisit>
void scAEStack::forEachSupplier(const PemThreads::AtomicInt* iSwitches, bool iSparse, tVisit iVisit) {
    // Sparse visits sample the stack: of ten layers only 0, 4 and 8, and in each every second
    // alternate. iSwitches is indexed by microphone channel and needs an entry for each; null
    // means all channels.
    for (size_t l = 0; l < fLayers.size(); l += iSparse ? 4 : 1) {
        const std::vector<cAEStackLayerAlt>& alternates = fLayers[l].fAlternates;
        for (size_t a = 0; a < alternates.size(); a += iSparse ? 2 : 1) {
            const std::vector<iAESampleDataSupplier*>& suppliers = alternates[a].fSuppliers;
            for (size_t c = 0; c < suppliers.size(); ++c)
                if (suppliers[c] && (!iSwitches || iSwitches[c].get() != 0)) iVisit(*suppliers[c]);
        }
    }
}

// An increment is undone only by a decrement made with the same channels switched on.
void scAEStack::UpdateSampleUsageCount(int iDelta, const PemThreads::AtomicInt* iSwitches) {
    forEachSupplier(iSwitches, false, [&](iAESampleDataSupplier& ioSupplier) { ioSupplier.UpdateUsageCount(iDelta); });
}

// The range goes to each supplier unchanged; a spliced sample takes a negative count as "to the
// end".
void scAEStack::TouchSamples(eAELoadPriority iPriority, int iFirst, int iCount, const PemThreads::AtomicInt* iSwitches) {
    forEachSupplier(iSwitches, false,
                    [&](iAESampleDataSupplier& ioSupplier) { ioSupplier.Touch(iPriority, iFirst, iCount); });
}

void scAEStack::CalcLoadingProgress(int& oHead, int& oFull, int& oTotal, const PemThreads::AtomicInt* iSwitches,
                                    bool iSparse) {
    oHead = oFull = oTotal = 0;
    forEachSupplier(iSwitches, iSparse, [&](iAESampleDataSupplier& ioSupplier) {
        // Paired with the decrement below, so that a progress query leaves the usage counts as it
        // found them.
        ioSupplier.UpdateUsageCount(1);
        if (ioSupplier.IsInMemory(0, 32768)) {
            ++oHead;
            // Counted only inside the head test, which keeps oFull <= oHead <= oTotal.
            if (ioSupplier.IsInMemory(0, ioSupplier.GetFrameCount())) ++oFull;
        }
        ++oTotal;
        ioSupplier.UpdateUsageCount(-1);
    });
}

// Looks at the softest layer only, as a sign for the whole stack.
bool scAEStack::HasRmsEnvelope() { return !fLayers.empty() && fLayers.front().fEnvelopePointCount > 0; }

// The softest layer's level 0.14 s into its envelope, the loudest layer's in the method below.
// Without layers or envelope points both give the floor.
float scAEStack::GetReleaseMatchingMindB() {
    return fLayers.empty() ? kAEStackEnvelopeFloordB : fLayers.front().GetRMSdBAtTime(0.14f);
}

float scAEStack::GetReleaseMatchingMaxdB() {
    return fLayers.empty() ? kAEStackEnvelopeFloordB : fLayers.back().GetRMSdBAtTime(0.14f);
}

std::shared_ptr<iMultiSample> createMultiSample(const std::string& iName, const std::string& iText, int iFormatKind,
                                                double iMaxRate, int iKeyOffset, iAESampleManager& iManager) {
    return std::make_shared<scAEStack>(iName, iText, iFormatKind, iMaxRate, iKeyOffset, iManager);
}

void DoSampleDump() {}

// Brel package reader: the file stream, windows, CRC and scrambling layers, layered streams
// and the table of contents.
#include "MQBrel.h"

#include "BinaryReaders.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <algorithm>

namespace {

// Finds an entry of a package by name or index and delivers its bytes through a chain of streams.
// cBrelCatalog checks the magic number, loads the table of contents from the end of its stream and
// sorts it; opening an entry then puts a window over its region, with a layered stream on top for
// files or a further catalog for nested packages. A read passes down through the layers and
// windows to the file, and the bytes are descrambled and checksummed on the way back up. Windows
// and layers keep no read position of their own but derive it from the stream below, so moving one
// stream moves its neighbours too.
constexpr int kPieceBytes = 65536;
constexpr int64_t kMagicBytes = 4;

constexpr const char* kNotBrel = "Invalid format (not Brel file)";
constexpr const char* kBadTableSize = "Invalid format (invalid table of contents size)";
constexpr const char* kBadNameLength = "Invalid format (invalid file name length)";
constexpr const char* kBadNameText = "Invalid format (invalid UTF characters in file name)";
constexpr const char* kBadLayers = "Invalid format (invalid composite stream format)";
constexpr const char* kCrcError = "CRC error (data is corrupt)";
constexpr const char* kFileSeekError = "Seek error (file position unreachable)";
constexpr const char* kSeekError = "Seek error (position unreachable)";
constexpr const char* kFileEnd = "End of file error (trying to read beyond end of file)";
constexpr const char* kDataEnd = "End of file error (trying to read beyond end of data)";
constexpr const char* kNoRandomAccess = "Random access not support by stream";
constexpr const char* kBadRegion = "Invalid format (invalid entry offset or size)";
constexpr const char* kNestedOutside = "Invalid format (nested package not inside its parent)";

// p..p+n within 0..size, without overflow.
bool fitsIn(int64_t iPosition, int64_t iCount, int64_t iSize) {
    // The count is compared with the room left, since position plus count could overflow. With
    // size 100 and position 90, a count of 20 fails against the 10 left, while a count of 0 at
    // position 100 passes. A negative size admits nothing.
    return iCount >= 0 && iPosition >= 0 && iPosition <= iSize && iCount <= iSize - iPosition;
}

// Splits the 64-bit value into two halves: 0x0000000100000002 gives high 1 and low 2.
PemFiles::PathTime toPathTime(int64_t iValue) {
    PemFiles::PathTime time;
    time.high = static_cast<uint32_t>(static_cast<uint64_t>(iValue) >> 32);
    time.low = static_cast<uint32_t>(static_cast<uint64_t>(iValue));
    return time;
}

} // namespace

namespace BrelDetail {

uint32_t scramblerStep(uint32_t iState) { return iState * kBrelScramblerMultiplier + kBrelScramblerAddend; }

// Each lead byte gives its payload bits and the sequence length, and each following byte adds six
// bits: E2 82 AC goes 0x2, 0x82, 0x20AC. On false, oText holds the characters decoded before the
// bad sequence, so callers must look at the result first.
bool decodeStrictUTF8(const unsigned char* iBytes, size_t iCount, std::wstring& oText) {
    oText.clear();
    size_t i = 0;
    while (i < iCount) {
        const unsigned char lead = iBytes[i];
        uint32_t code;
        size_t length;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1F;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07;
            length = 4;
        } else {
            // Lead bytes 0x80 to 0xC1 end here: they are continuation bytes out of place, or C0
            // and C1, which could only begin an overlong form. Those above 0xF4 would exceed
            // U+10FFFF.
            return false;
        }
        if (length > iCount - i) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = iBytes[i + k];
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Two-byte sequences need no minimum test, because the lowest lead, C2, already yields
        // 0x80. Longer ones do: E0 80 80 decodes to 0, which is below 0x800 and is refused.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        oText += static_cast<wchar_t>(code);
        i += length;
    }
    return true;
}

} // namespace BrelDetail

//==== file stream ====

cBrelFileInputStream::cBrelFileInputStream(const PemFiles::Path& iPath, PemFiles::ReadOnlyFile& iFile)
    : fPath(iPath), fFile(iFile), fSize(iFile.getSize().value()) {}

void cBrelFileInputStream::Seek(PemFiles::Int64 iPosition) {
    const int64_t position = iPosition.value();
    // The position just past the last byte is allowed; only a read of one or more bytes from there
    // fails.
    if (position < 0 || position > fSize) MARZEL_THROW(xTQEOFException(kFileSeekError));
    fPosition = position;
}

void cBrelFileInputStream::Read(int iCount, unsigned char* oBuffer) {
    if (!fitsIn(fPosition, iCount, fSize)) MARZEL_THROW(xTQEOFException(kFileEnd));
    if (iCount > 0) fFile.read(PemFiles::Int64(fPosition), iCount, oBuffer);
    // Advanced only after the read has succeeded, so a read that throws leaves the position where
    // it was.
    fPosition += iCount;
}

void cBrelFileInputStream::ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) {
    if (!fitsIn(iPosition.value(), iCount, fSize)) MARZEL_THROW(xTQEOFException(kFileEnd));
    if (iCount > 0) fFile.read(iPosition, iCount, oBuffer);
}

//==== window ====

cBrelPartialInputStream::cBrelPartialInputStream(iBrelInputStream& iParent, int64_t iStart, int64_t iSize)
    : fParent(iParent), fStart(iStart), fSize(iSize) {
    // This moves the parent at once, so creating a window disturbs any other stream that reads
    // through the same parent.
    Seek(PemFiles::Int64(int64_t{0}));
}

PemFiles::Int64 cBrelPartialInputStream::GetPosition() {
    // Derived from the parent on each call. If a window starting at 500 is open and another one
    // moves the shared parent to 900, the first now reports 400; it must be sought again before it
    // is read.
    return PemFiles::Int64(fParent.GetPosition().value() - fStart);
}

void cBrelPartialInputStream::Seek(PemFiles::Int64 iPosition) {
    const int64_t position = iPosition.value();
    // The size can be negative: a CRC layer over 3 bytes gets a size of -1. Refusing even position
    // 0 then makes the constructor's own seek throw, so no such window comes into being.
    if (position < 0 || fSize < 0 || position > fSize) MARZEL_THROW(xTQEOFException(kSeekError));
    // Starts add up through nested windows: position 20 in a window that starts at 100, inside one
    // that starts at 500, is 620 in the file.
    fParent.Seek(PemFiles::Int64(fStart + position));
}

void cBrelPartialInputStream::Read(int iCount, unsigned char* oBuffer) {
    if (!fitsIn(GetPosition().value(), iCount, fSize)) MARZEL_THROW(xTQEOFException(kDataEnd));
    fParent.Read(iCount, oBuffer);
}

void cBrelPartialInputStream::ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) {
    if (!fitsIn(iPosition.value(), iCount, fSize)) MARZEL_THROW(xTQEOFException(kDataEnd));
    // Passed on as a random read, so the shared position stays put; a parent that is a CRC or
    // scrambling layer refuses it.
    fParent.ReadRandom(PemFiles::Int64(fStart + iPosition.value()), iCount, oBuffer);
}

//==== CRC layer ====

cBrelCRCInputStream::cBrelCRCInputStream(iBrelInputStream& iInput)
    : cBrelPartialInputStream(iInput, 0, iInput.GetSize().value() - 4) {}

// Pieces go through a buffer on the heap: layers stack, and a thread's stack is small.
void cBrelCRCInputStream::VerifyWhole() {
    // The stream must stand at 0 on entry, because fSize bytes are read from wherever it is. The
    // data is thrown away; only the checksum kept by Read matters. For 150000 bytes the pieces are
    // 65536, 65536 and 18928.
    std::vector<unsigned char> piece(static_cast<size_t>(std::min<int64_t>(kPieceBytes, fSize)));
    for (int64_t done = 0; done < fSize;) {
        const int count = static_cast<int>(std::min<int64_t>(kPieceBytes, fSize - done));
        Read(count, piece.data());
        done += count;
    }
    Seek(PemFiles::Int64(int64_t{0}));
}

// Reads the bytes between the verified mark and iUpTo into the checksum (a read that starts
// past the mark after a forward seek must not leave a gap in it).
void cBrelCRCInputStream::extendChecksum(int64_t iUpTo) {
    // The caller guarantees that iUpTo lies past the mark and not beyond fSize.
    std::vector<unsigned char> piece(static_cast<size_t>(std::min<int64_t>(kPieceBytes, iUpTo - fVerifiedMark)));
    cBrelPartialInputStream::Seek(PemFiles::Int64(fVerifiedMark));
    while (fVerifiedMark < iUpTo) {
        const int count = static_cast<int>(std::min<int64_t>(kPieceBytes, iUpTo - fVerifiedMark));
        // The base class's read is named so that comparing with the stored CRC stays in Read. The
        // stream therefore ends exactly at iUpTo, where the caller's read goes on.
        cBrelPartialInputStream::Read(count, piece.data());
        fChecksum = ZipCRC32(piece.data(), piece.data() + count, fChecksum);
        fVerifiedMark += count;
    }
}

// Every byte must enter the checksum once and in order, whatever seeks come between. With the mark
// at 100, a read of 70 bytes from 60 takes 40 bytes without summing them again, then sums the
// other 30 and moves the mark to 130. A read from 150 first has the gap from 100 to 150 summed.
void cBrelCRCInputStream::Read(int iCount, unsigned char* oBuffer) {
    int64_t position = GetPosition().value();
    if (iCount < 0) MARZEL_THROW(xTQEOFException(kDataEnd));
    if (position > fVerifiedMark && position <= fSize) extendChecksum(position);
    if (position < fVerifiedMark) {
        const int behind = static_cast<int>(std::min<int64_t>(iCount, fVerifiedMark - position));
        cBrelPartialInputStream::Read(behind, oBuffer);
        oBuffer += behind;
        iCount -= behind;
        position += behind;
        if (position < fVerifiedMark) return;
    }
    if (!fitsIn(position, iCount, fSize)) MARZEL_THROW(xTQEOFException(kDataEnd));
    cBrelPartialInputStream::Read(iCount, oBuffer);
    // The previous result is passed in as the start value, so summing piece by piece gives the CRC
    // of the whole run.
    fChecksum = ZipCRC32(oBuffer, oBuffer + iCount, fChecksum);
    fVerifiedMark = position + iCount;
    if (fVerifiedMark == fSize) {
        unsigned char stored[4];
        // The stored CRC lies just outside this window, so it is read from the parent; the
        // window's own Read would refuse it.
        fParent.Read(4, stored);
        int32_t expected = 0;
        ReadLittleInt32(stored, stored + 4, expected);
        if (static_cast<uint32_t>(expected) != fChecksum) MARZEL_THROW(xTQFormatException(kCrcError));
        fVerified = true;
    }
}

// The running checksum needs bytes in sequence. An entry can therefore serve random reads only if
// its layer string is empty.
void cBrelCRCInputStream::ReadRandom(PemFiles::Int64, int, unsigned char*) { MARZEL_THROW(xTQException(kNoRandomAccess)); }

//==== scrambling layer ====

cBrelXOrInputStream::cBrelXOrInputStream(iBrelInputStream& iInput) : fInput(iInput) {
    Seek(PemFiles::Int64(int64_t{0}));
}

// The generator runs forward only. Going from position 10 back to 4 restarts at the initial state
// and takes 4 steps; going from 10 to 15 takes 5. A seek thus costs time in proportion to the
// distance, or to the target position when going back.
void cBrelXOrInputStream::stepTo(int64_t iPosition) {
    if (iPosition < fStatePosition) {
        fState = fInitialState;
        fStatePosition = 0;
    }
    for (; fStatePosition < iPosition; ++fStatePosition) fState = BrelDetail::scramblerStep(fState);
}

// The input first: a position it refuses leaves the generator as it was.
void cBrelXOrInputStream::Seek(PemFiles::Int64 iPosition) {
    fInput.Seek(iPosition);
    stepTo(iPosition.value());
}

// Descrambles in place in the caller's buffer. The generator follows the input's position,
// so a read that failed part-way below cannot leave the two apart.
void cBrelXOrInputStream::Read(int iCount, unsigned char* oBuffer) {
    if (iCount < 0) MARZEL_THROW(xTQEOFException(kDataEnd));
    if (iCount == 0) return;  // nothing is read from the input
    stepTo(fInput.GetPosition().value());
    fInput.Read(iCount, oBuffer);
    for (int i = 0; i < iCount; ++i) {
        // The step comes before the XOR: the byte at position 0 uses the state after one step, not
        // the initial state.
        fState = BrelDetail::scramblerStep(fState);
        oBuffer[i] = static_cast<unsigned char>(oBuffer[i] ^ (fState >> 24));
    }
    fStatePosition += iCount;
}

void cBrelXOrInputStream::ReadRandom(PemFiles::Int64, int, unsigned char*) { MARZEL_THROW(xTQException(kNoRandomAccess)); }

//==== layered stream ====

cBrelCompositeInputStream::cBrelCompositeInputStream(iBrelInputStream& iStored) : fStored(iStored) {}

// Every public operation comes through here, so even GetSize may read from the stored stream and
// throw on a bad layer string or a failed eager check. Once fTop is set, the layers stay as built.
iBrelInputStream& cBrelCompositeInputStream::top() {
    if (fTop) return *fTop;
    // An opening that fails part-way leaves the stream closed: the next operation starts over.
    fLayers.clear();
    fBody.reset();
    fStored.Seek(PemFiles::Int64(int64_t{0}));
    std::string layers;
    for (unsigned char byte = 0;;) {
        fStored.Read(1, &byte);
        if (byte == 0) break;
        // Eight letters are accepted; a ninth byte that is not zero throws. This also bounds the
        // search when the data has no zero byte.
        if (static_cast<int>(layers.size()) == kBrelMaxLayers) MARZEL_THROW(xTQFormatException(kBadLayers));
        layers += static_cast<char>(byte);
    }
    if (layers.find_first_not_of("Ccx") != std::string::npos) MARZEL_THROW(xTQFormatException(kBadLayers));
    // The zero byte counts as well: for the layer string "Cx" the body starts at offset 3.
    const int64_t headerBytes = static_cast<int64_t>(layers.size()) + 1;
    fBody = std::make_unique<cBrelPartialInputStream>(fStored, headerBytes, fStored.GetSize().value() - headerBytes);
    iBrelInputStream* current = fBody.get();
    std::vector<cBrelCRCInputStream*> eager;  // innermost first
    // The first letter is the outermost layer, so stacking runs from the last letter. With "Cx"
    // the scrambler sits on the body and the check sits above it, summing descrambled bytes; with
    // "xC" the check sums the bytes as stored.
    for (auto letter = layers.rbegin(); letter != layers.rend(); ++letter) {
        std::shared_ptr<iBrelInputStream> layer;
        if (*letter == 'x') {
            layer = std::make_shared<cBrelXOrInputStream>(*current);
        } else {
            auto check = std::make_shared<cBrelCRCInputStream>(*current);
            if (*letter == 'C') eager.push_back(check.get());
            layer = check;
        }
        // Layers refer to each other by address. The vector holds pointers, so its growth does not
        // move the layers themselves.
        fLayers.push_back(layer);
        current = layer.get();
    }
    // The eager checks, outermost first. The outermost one's whole read runs every layer
    // below it from start to end, so each check down there compares on the way: one pass
    // for the chain instead of one per check. Only a check above empty data reads nothing
    // and leaves those below to their own pass.
    for (auto check = eager.rbegin(); check != eager.rend(); ++check)
        if (!(*check)->IsVerified()) (*check)->VerifyWhole();
    // Set last, so that a throw above leaves the stream unopened. The stream stands at 0 here,
    // because each layer's constructor and VerifyWhole seek there.
    fTop = current;
    return *fTop;
}

cBrelInternalFileInputStream::cBrelInternalFileInputStream(std::shared_ptr<cBrelPartialInputStream> iRegion)
    : cBrelCompositeInputStream(*iRegion), fRegion(std::move(iRegion)) {}

//==== catalog ====

cBrelCatalog::cBrelCatalog(iBrelInputStream& iStream) : fStream(iStream) {
    unsigned char word[4];
    fStream.Seek(PemFiles::Int64(int64_t{0}));
    fStream.Read(4, word);
    int32_t magic = 0;
    ReadLittleInt32(word, word + 4, magic);
    if (static_cast<uint32_t>(magic) != kBrelMagic) MARZEL_THROW(xTQFormatException(kNotBrel));

    const int64_t size = fStream.GetSize().value();
    fStream.Seek(PemFiles::Int64(size - 4));
    fStream.Read(4, word);
    int32_t tableSize = 0;
    ReadLittleInt32(word, word + 4, tableSize);
    // Compared as unsigned, so a negative size word counts as a huge one and is refused.
    if (static_cast<uint32_t>(tableSize) > kBrelMaxTableOfContentsSize) MARZEL_THROW(xTQFormatException(kBadTableSize));

    // With a 1000-byte package and a table size of 200, the size word is at 996 and the table
    // fills 796 to 995. A table size larger than the package makes this negative, and the window's
    // seek below then throws.
    fTableStart = size - 4 - static_cast<uint32_t>(tableSize);
    std::vector<unsigned char> table;
    {
        cBrelPartialInputStream window(fStream, size - 4 - static_cast<uint32_t>(tableSize), static_cast<uint32_t>(tableSize));
        cBrelCompositeInputStream content(window);
        // Asking for the size opens the layered stream. Even an empty table needs its zero byte,
        // so a table size of 0 throws here.
        const int64_t contentSize = content.GetSize().value();
        if (contentSize > 0) {
            table.resize(static_cast<size_t>(contentSize));
            // Reading the whole content at once reaches its last byte, so a lazy check compares
            // here too, before any record is used. The size limit above keeps the count within
            // int.
            content.Read(static_cast<int>(contentSize), table.data());
        }
    }

    const unsigned char* cursor = table.data();
    const unsigned char* const end = table.data() + table.size();
    while (cursor < end) {
        cBrelEntryInfo info;
        int64_t offset = 0, entrySize = 0, time1 = 0, time2 = 0, time3 = 0;
        int32_t attributes = 0, field2 = 0, field3 = 0, nameLength = 0;
        // The fixed part is 56 bytes, read in this order: two 64-bit values, three 32-bit ones,
        // three 64-bit times and the name length. The name follows, filled up to a multiple of
        // four.
        cursor = ReadLittleInt64(cursor, end, offset);
        cursor = ReadLittleInt64(cursor, end, entrySize);
        cursor = ReadLittleInt32(cursor, end, attributes);
        cursor = ReadLittleInt32(cursor, end, field2);
        cursor = ReadLittleInt32(cursor, end, field3);
        cursor = ReadLittleInt64(cursor, end, time1);
        cursor = ReadLittleInt64(cursor, end, time2);
        cursor = ReadLittleInt64(cursor, end, time3);
        cursor = ReadLittleInt32(cursor, end, nameLength);
        if (static_cast<uint32_t>(nameLength) > static_cast<uint32_t>(kBrelMaxNameLength)) MARZEL_THROW(xTQEOFException(kBadNameLength));
        const size_t nameBytes = static_cast<size_t>(nameLength);
        // A name of 5 bytes is followed by 3 fill bytes, making a record of 64; a name of 8 bytes
        // has none. The outer remainder turns a fill of 4 into 0.
        const size_t fill = (4 - nameBytes % 4) % 4;
        if (nameBytes + fill > static_cast<size_t>(end - cursor)) MARZEL_THROW(xTQEOFException(kBadNameLength));
        if (!BrelDetail::decodeStrictUTF8(cursor, nameBytes, info.name)) MARZEL_THROW(xTQEOFException(kBadNameText));
        cursor += nameBytes + fill;
        // Offsets count from the start of this package's stream, not of the file. The region is
        // tested against the whole package, table included; OpenCatalog applies a narrower limit.
        if (offset < 0 || entrySize < 0 || offset > size || entrySize > size - offset) MARZEL_THROW(xTQFormatException(kBadRegion));
        info.offset = PemFiles::Int64(offset);
        info.size = PemFiles::Int64(entrySize);
        info.attributes = static_cast<uint32_t>(attributes);
        info.field2 = static_cast<uint32_t>(field2);
        info.field3 = static_cast<uint32_t>(field3);
        info.time1 = toPathTime(time1);
        info.modificationTime = toPathTime(time2);
        info.time3 = toPathTime(time3);
        fEntries.push_back(std::move(info));
    }
    // Entry indexes are positions in this sorted order, not in the stored table. FindEntry
    // searches with the same comparison, so the two must change together. Names that differ only
    // in case compare equal and end up in no particular order among themselves.
    std::sort(fEntries.begin(), fEntries.end(), [](const cBrelEntryInfo& a, const cBrelEntryInfo& b) {
        return CompareWideStringsNoCase(a.name, b.name) < 0;
    });
}

const cBrelEntryInfo& cBrelCatalog::entry(int iIndex) const {
    if (iIndex < 0 || iIndex >= GetEntryCount()) MARZEL_THROW(xTQException("cBrelCatalog() Bad parameters! (entry index)"));
    return fEntries[static_cast<size_t>(iIndex)];
}

cBrelEntryInfo cBrelCatalog::GetEntryInfo(int iIndex) const { return entry(iIndex); }

int cBrelCatalog::FindEntry(const std::wstring& iName) const {
    const auto found = std::lower_bound(fEntries.begin(), fEntries.end(), iName,
                                        [](const cBrelEntryInfo& e, const std::wstring& name) {
                                            return CompareWideStringsNoCase(e.name, name) < 0;
                                        });
    // lower_bound gives the first name not less than the one sought, which may be a later name, so
    // equality still has to be tested.
    if (found == fEntries.end() || CompareWideStringsNoCase(found->name, iName) != 0) return -1;
    return static_cast<int>(found - fEntries.begin());
}

// The window refers to fStream, which must outlive it. In a nested catalog that stream is the
// region the catalog itself holds, so streams opened from it must not outlive that catalog. The
// call also moves the shared position to the entry's start.
std::shared_ptr<cBrelPartialInputStream> cBrelCatalog::OpenRaw(int iIndex) {
    const cBrelEntryInfo& info = entry(iIndex);
    return std::make_shared<cBrelPartialInputStream>(fStream, info.offset.value(), info.size.value());
}

// The layer string is not read yet: a malformed one, or a failed eager check, shows at the
// stream's first operation.
std::unique_ptr<cBrelInternalFileInputStream> cBrelCatalog::OpenFile(int iIndex) {
    return std::make_unique<cBrelInternalFileInputStream>(OpenRaw(iIndex));
}

std::unique_ptr<cBrelInternalSubCatalog> cBrelCatalog::OpenCatalog(int iIndex) {
    const cBrelEntryInfo& info = entry(iIndex);
    // With the table at 796, an entry at 500 may hold at most 296 bytes. For an entry that starts
    // beyond the table the difference is negative, so any size fails.
    if (info.offset.value() < kMagicBytes || info.size.value() > fTableStart - info.offset.value())
        MARZEL_THROW(xTQFormatException(kNestedOutside));
    // The raw region is used, since a nested package starts with its own magic number and not with
    // a layer string. The attribute is not consulted: an entry that is no package fails on the
    // magic number in the catalog's constructor.
    return std::make_unique<cBrelInternalSubCatalog>(OpenRaw(iIndex));
}

cBrelInternalSubCatalog::cBrelInternalSubCatalog(std::shared_ptr<cBrelPartialInputStream> iRegion)
    : BrelDetail::cRegionHolder{std::move(iRegion)}, cBrelCatalog(*fRegion) {}

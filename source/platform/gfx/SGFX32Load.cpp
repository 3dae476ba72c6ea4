// The image loader: the first 12 bytes decide the kind; PNG goes to libpng, BMP and TGA share
// one row reader. Every count read is checked: a short file, an unknown depth or compression, or
// a size outside the cap gives null, so no unwritten pixel ever reaches the screen.
#include "SGFX32Load.h"

#include "SGFX32LoadPNG.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kHeaderBytes = 12;
constexpr int kTgaHeaderBytes = 18;
constexpr int kBmpFileHeaderBytes = 14;
constexpr int kBmpInfoHeaderBytes = 40;
constexpr int kBmpFixedDataOffset = 54;

struct cRasterLayout {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int64_t dataOffset = 0;
    bool bottomUp = true;
    bool paddedRows = false;  // BMP rows end on a multiple of four bytes
};

int16_t le16(const uint8_t* iBytes) { return int16_t(iBytes[0] | iBytes[1] << 8); }
uint32_t le32(const uint8_t* iBytes) {
    return uint32_t(iBytes[0]) | uint32_t(iBytes[1]) << 8 | uint32_t(iBytes[2]) << 16 | uint32_t(iBytes[3]) << 24;
}

// Reads exactly iCount bytes at iPosition, or reports failure.
bool readAt(sdFile& iFile, int64_t iPosition, void* oBuffer, int iCount) {
    if (iPosition < 0 || iPosition > iFile.GetLength()) return false;
    iFile.SetPosition(int(iPosition));
    return iFile.Stream(oBuffer, iCount) == iCount;
}

bool parseBmp(sdFile& iFile, cRasterLayout& oLayout) {
    uint8_t header[kBmpFileHeaderBytes + kBmpInfoHeaderBytes + 16];
    if (!readAt(iFile, 0, header, kBmpFileHeaderBytes + kBmpInfoHeaderBytes)) return false;
    const uint32_t infoBytes = le32(header + 14);
    if (infoBytes < kBmpInfoHeaderBytes) return false;  // the OS/2 core header has other offsets
    const int32_t width = int32_t(le32(header + 18));
    int32_t height = int32_t(le32(header + 22));
    const int bits = le16(header + 28);
    const uint32_t compression = le32(header + 30);
    if (compression == 3) {
        // Bit fields are accepted when they are the plain layout: red, green, blue bytes.
        if (!readAt(iFile, kBmpFileHeaderBytes + kBmpInfoHeaderBytes, header + 54, 12)) return false;
        if (bits != 32 || le32(header + 54) != 0x00FF0000u || le32(header + 58) != 0x0000FF00u ||
            le32(header + 62) != 0x000000FFu)
            return false;
    } else if (compression != 0) {
        return false;
    }
    oLayout.bottomUp = height >= 0;
    if (height < 0) height = height == INT32_MIN ? 0 : -height;
    oLayout.width = width;
    oLayout.height = height;
    oLayout.bitsPerPixel = bits;
    oLayout.paddedRows = true;
    const uint32_t offset = le32(header + 10);
    oLayout.dataOffset = offset >= kBmpFileHeaderBytes + infoBytes && offset < uint32_t(iFile.GetLength())
                             ? int64_t(offset)
                             : int64_t(kBmpFixedDataOffset);
    return true;
}

bool parseTga(sdFile& iFile, cRasterLayout& oLayout) {
    uint8_t header[kTgaHeaderBytes];
    if (!readAt(iFile, 0, header, kTgaHeaderBytes)) return false;
    const int mapType = header[1];
    const int imageType = header[2];
    if (imageType != 2 && imageType != 3) return false;  // colour-mapped and RLE images are not read
    int64_t mapBytes = 0;
    if (mapType == 1) mapBytes = int64_t(uint16_t(le16(header + 5))) * ((header[7] + 7) / 8);
    oLayout.width = le16(header + 12);
    oLayout.height = le16(header + 14);
    oLayout.bitsPerPixel = header[16];
    oLayout.bottomUp = (header[17] & 0x20) == 0;
    oLayout.paddedRows = false;
    oLayout.dataOffset = kTgaHeaderBytes + mapBytes;
    return true;
}

void convertRow(const uint8_t* iSource, uint32_t* oRow, int iWidth, int iBits) {
    switch (iBits) {
    case 32:
        std::memcpy(oRow, iSource, size_t(iWidth) * 4);  // B, G, R, A bytes are the native word
        break;
    case 24:
        for (int x = 0; x < iWidth; ++x, iSource += 3)
            oRow[x] = 0xFF000000u | uint32_t(iSource[2]) << 16 | uint32_t(iSource[1]) << 8 | iSource[0];
        break;
    default:
        for (int x = 0; x < iWidth; ++x) oRow[x] = iSource[x] * 0x010101u;
        break;
    }
}

bool readRaster(sdFile& iFile, const cRasterLayout& iLayout, _SGFX32_SURFACE& oSurface) {
    const int bits = iLayout.bitsPerPixel;
    if (bits != 8 && bits != 24 && bits != 32) return false;
    if (!sgfx32_surface_size_ok(iLayout.width, iLayout.height)) return false;
    const int64_t rowBytes = int64_t(iLayout.width) * (bits / 8);
    const int64_t padBytes = iLayout.paddedRows ? (4 - rowBytes % 4) % 4 : 0;
    const int64_t dataBytes = (rowBytes + padBytes) * iLayout.height;
    // The whole raster must be in the file before anything is allocated for it.
    if (iLayout.dataOffset + dataBytes > iFile.GetLength()) return false;

    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[size_t(rowBytes + padBytes)]);
    if (!row || !sgfx32_surface_create(iLayout.width, iLayout.height, &oSurface)) return false;
    iFile.SetPosition(int(iLayout.dataOffset));
    const int readBytes = int(rowBytes + padBytes);
    for (int r = 0; r < iLayout.height; ++r) {
        if (iFile.Stream(row.get(), readBytes) != readBytes) {
            std::free(oSurface.pixels);
            return false;
        }
        const int y = iLayout.bottomUp ? iLayout.height - 1 - r : r;
        convertRow(row.get(), oSurface.pixels + size_t(y) * size_t(iLayout.width), iLayout.width, bits);
    }
    if (bits == 32) oSurface.flags |= SGFX32_HAS_ALPHA;
    return true;
}

// Moves a decoded surface into the caller's record, or into a new record that the surface owns.
_SGFX32_SURFACE* deliver(const _SGFX32_SURFACE& iDecoded, _SGFX32_SURFACE* ioRecord) {
    if (ioRecord) {
        *ioRecord = iDecoded;
        return ioRecord;
    }
    auto* record = static_cast<_SGFX32_SURFACE*>(std::malloc(sizeof(_SGFX32_SURFACE)));
    if (!record) {
        std::free(iDecoded.pixels);
        return nullptr;
    }
    *record = iDecoded;
    record->flags |= SGFX32_OWNS_RECORD;
    return record;
}

} // namespace

_SGFX32_SURFACE* sgfx32_surface_loadf(sdFile* file, _SGFX32_SURFACE* record) {
    if (!file) return nullptr;
    uint8_t header[kHeaderBytes];
    if (file->Stream(header, kHeaderBytes) != kHeaderBytes) return nullptr;

    _SGFX32_SURFACE decoded{};
    if (header[0] == 137 && header[1] == 'P' && header[2] == 'N' && header[3] == 'G') {
        const int length = file->GetLength();
        const char* data = file->GetDataPointer();
        if (!data || length < kHeaderBytes) return nullptr;
        if (!sgfx32_decode_png(reinterpret_cast<const uint8_t*>(data), size_t(length), decoded)) return nullptr;
        return deliver(decoded, record);
    }
    cRasterLayout layout;
    if (header[0] == 'B') {
        if (header[1] != 'M' || !parseBmp(*file, layout)) return nullptr;
    } else if (header[0] == 0) {
        if (header[1] > 1 || !parseTga(*file, layout)) return nullptr;
    } else {
        return nullptr;
    }
    if (!readRaster(*file, layout, decoded)) return nullptr;
    return deliver(decoded, record);
}

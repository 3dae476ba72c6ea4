/*
 * Builds small BMP, TGA and PNG files in memory, decodes them through sgfx32_surface_loadf and
 * compares the resulting 0xAARRGGBB words, flags and clip with values worked out by hand. The
 * writers take a description with usable defaults, so a case names only what it changes, including
 * fields that make the file invalid. The bytes then go through a memory stream into a surface,
 * which is either allocated by the loader or a record of the caller's; in both cases the test has
 * to release it. Files on disk are checked against raw pixels stored beside them. The fill pattern
 * for fresh pixel memory is a global setting, which the fixture switches off after each test.
 */
#include "SGFX32Load.h"

#include "BinaryReaders.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using tBytes = std::vector<uint8_t>;

// Appends the lowest iCount bytes, least significant first, as BMP and TGA store their numbers;
// iCount may be 4 at most. A negative size survives the cast to unsigned: a height of -2 is
// written as FE FF FF FF.
void put(tBytes& oBytes, uint32_t iValue, int iCount) {
    for (int i = 0; i < iCount; ++i) oBytes.push_back(uint8_t(iValue >> (8 * i)));
}
// PNG stores its chunk lengths, image sizes and CRCs with the most significant byte first.
void putBigEndian(tBytes& oBytes, uint32_t iValue) {
    for (int i = 3; i >= 0; --i) oBytes.push_back(uint8_t(iValue >> (8 * i)));
}

// Cases fill this with designated initializers, which C++ accepts only in the order of
// declaration, so moving a field breaks the tables below. The defaults describe an uncompressed 1
// x 1 image of 24 bits with the 40-byte info header.
struct cBmp {
    int32_t width = 1, height = 1;
    int bits = 24;
    uint32_t compression = 0;
    uint32_t infoBytes = 40;
    tBytes palette;  // between the headers and the pixels
    tBytes pixels;
    int64_t dataOffset = -1;  // -1: right after the palette
};

tBytes bmpFile(const cBmp& iBmp) {
    tBytes file = {'B', 'M'};
    // With the defaults this is 14 + 40 = 54; a palette of 1024 bytes moves it to 1078. The 8-bit
    // case relies on that to show that pixels are read from the stored offset.
    const uint32_t offset = uint32_t(iBmp.dataOffset >= 0 ? iBmp.dataOffset : 14 + iBmp.infoBytes + iBmp.palette.size());
    put(file, uint32_t(offset + iBmp.pixels.size()), 4);
    put(file, 0, 4);
    put(file, offset, 4);
    put(file, iBmp.infoBytes, 4);
    put(file, uint32_t(iBmp.width), 4);
    put(file, uint32_t(iBmp.height), 4);
    put(file, 1, 2);
    put(file, uint32_t(iBmp.bits), 2);
    // This ends the 34 bytes written field by field. Zeros then fill the info header up to its
    // stated size, 20 of them for a 40-byte header.
    put(file, iBmp.compression, 4);
    while (file.size() < 14 + iBmp.infoBytes) file.push_back(0);
    // Palette bytes also serve as the bit-field masks, which follow a 40-byte header at the same
    // place.
    file.insert(file.end(), iBmp.palette.begin(), iBmp.palette.end());
    while (file.size() < offset) file.push_back(0);
    file.insert(file.end(), iBmp.pixels.begin(), iBmp.pixels.end());
    return file;
}

// The defaults are a 1 x 1 uncompressed true-colour image (type 2) without a colour map. Type 3 is
// grey, 1 is colour-mapped and 10 is run-length coded. Bit 5 of the descriptor, 0x20, makes the
// rows top-down.
struct cTga {
    int mapType = 0, imageType = 2;
    int mapLength = 0, mapEntryBits = 0;
    int width = 1, height = 1, bits = 24, descriptor = 0;
    tBytes pixels;
};

tBytes tgaFile(const cTga& iTga) {
    tBytes file = {0, uint8_t(iTga.mapType), uint8_t(iTga.imageType)};
    put(file, 0, 2);
    put(file, uint32_t(iTga.mapLength), 2);
    file.push_back(uint8_t(iTga.mapEntryBits));
    put(file, 0, 4);
    put(file, uint32_t(iTga.width), 2);
    put(file, uint32_t(iTga.height), 2);
    file.push_back(uint8_t(iTga.bits));
    file.push_back(uint8_t(iTga.descriptor));
    // Entry sizes are rounded up to whole bytes, so 3 entries of 24 bits take 9 bytes. The value
    // 0xEE occurs in no expected pixel, so a loader that failed to skip the map would be noticed.
    file.insert(file.end(), size_t(iTga.mapLength) * ((iTga.mapEntryBits + 7) / 8), uint8_t(0xEE));
    file.insert(file.end(), iTga.pixels.begin(), iTga.pixels.end());
    return file;
}

// A PNG of 8-bit RGBA pixels (bytes R, G, B, A per pixel) through libpng's simplified writer.
tBytes pngFile(int iWidth, int iHeight, const tBytes& iRgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(iWidth);
    image.height = png_uint_32(iHeight);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size it needs; the second call writes the file
    // and sets size to the bytes used. The checks are EXPECT because ASSERT can't be used in a
    // function that returns a value.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, iRgba.data(), 0, nullptr));
    tBytes file(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, iRgba.data(), 0, nullptr));
    file.resize(size);
    return file;
}

void pngChunk(tBytes& oFile, const char* iType, const tBytes& iData) {
    putBigEndian(oFile, uint32_t(iData.size()));
    // The CRC covers the type and the data but not the length before them, so the start of the
    // type has to be remembered.
    const size_t typeAt = oFile.size();
    oFile.insert(oFile.end(), iType, iType + 4);
    oFile.insert(oFile.end(), iData.begin(), iData.end());
    putBigEndian(oFile, ZipCRC32(oFile.data() + typeAt, oFile.data() + oFile.size(), 0));
}

// A PNG that is only a signature, an IHDR of the given size (8-bit RGBA) and an empty IEND.
tBytes pngHeaderOnly(uint32_t iWidth, uint32_t iHeight) {
    tBytes file = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    tBytes header;
    putBigEndian(header, iWidth);
    putBigEndian(header, iHeight);
    // Depth 8, colour type 6 (RGBA), then compression, filter and interlace methods 0. The chunks
    // get correct CRCs, so a refusal of such a file can't be put down to a damaged checksum.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    pngChunk(file, "IHDR", header);
    pngChunk(file, "IEND", {});
    return file;
}

// The stream lives only for this call and reads straight from iFile. Without a record the loader
// allocates one; with a record the same pointer comes back on success and null on failure.
_SGFX32_SURFACE* load(const tBytes& iFile, _SGFX32_SURFACE* ioRecord = nullptr) {
    sdFileReadMemory file(iFile.data(), int(iFile.size()));
    return sgfx32_surface_loadf(&file, ioRecord);
}

std::vector<uint32_t> pixelsOf(const _SGFX32_SURFACE& iSurface) {
    // Copies the words, so the result may be used after the surface is released. Rows are taken to
    // follow each other without a gap.
    return {iSurface.pixels, iSurface.pixels + size_t(iSurface.width) * size_t(iSurface.height)};
}

tBytes readFile(const std::string& iPath) {
    // A file that can't be opened gives an empty vector, so callers have to check for that before
    // trusting a comparison.
    std::ifstream in(iPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kImages = std::string(MARZEL_TEST_DATA_DIR) + "/gfx/";

class SGFX32Load : public ::testing::Test {
protected:
    // Done here and not at the end of the test, because a failed ASSERT leaves the test body early
    // and the pattern would then stay on for later tests.
    void TearDown() override { sgfx32_surface_set_fresh_fill(false, 0); }
};

} // namespace

TEST_F(SGFX32Load, DecodesTheRasterLayoutsOfBmpTgaAndPng) {
    tBytes opaque(4 * 4, 0xFF), oneTranslucent = opaque;
    // Byte 11 is the alpha of the third pixel, the left one of the second row; it comes back as
    // 0xFEFFFFFF at index 2.
    oneTranslucent[4 * 2 + 3] = 254;
    const struct {
        const char* what;
        tBytes file;
        int width, height;
        // Top row first, whatever the order in the file. BMP and TGA store blue, green, red, so
        // the bytes 1, 2, 3 become 0xFF030201 at 24 bits, with alpha filled in as 255.
        std::vector<uint32_t> pixels;
        // The flag does not simply follow the stored alpha bytes: grey images load with alpha 0
        // and the flag clear, and a PNG whose alpha is 255 throughout has it clear as well. A
        // single alpha of 254 sets it.
        bool hasAlpha;
    } kCases[] = {
        {"32-bit BMP, bottom-up: the last file row is the top row, alpha as stored",
         bmpFile({.width = 2, .height = 2, .bits = 32, .pixels = {1, 2, 3, 0x40, 4, 5, 6, 0, 7, 8, 9, 0x80, 10, 11, 12, 0xFF}}),
         2, 2, {0x80090807, 0xFF0C0B0A, 0x40030201, 0x00060504}, true},
        {"32-bit BMP with the standard bit fields after the header",
         bmpFile({.width = 1, .height = 1, .bits = 32, .compression = 3,
                  .palette = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0}, .pixels = {1, 2, 3, 4}}),
         1, 1, {0x04030201}, true},
        {"24-bit BMP of width 3 skips three padding bytes per row",
         bmpFile({.width = 3, .height = 2, .bits = 24,
                  .pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA, 0xAA, 0xAA, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xBB, 0xBB, 0xBB}}),
         3, 2, {0xFF0D0C0B, 0xFF100F0E, 0xFF131211, 0xFF030201, 0xFF060504, 0xFF090807}, false},
        {"negative height: top-down rows",
         bmpFile({.width = 1, .height = -2, .bits = 24, .pixels = {1, 2, 3, 0, 4, 5, 6, 0}}),
         1, 2, {0xFF030201, 0xFF060504}, false},
        {"8-bit BMP: bytes read as grey from the stored offset, alpha byte 0",
         bmpFile({.width = 2, .height = 1, .bits = 8, .palette = tBytes(1024, 0x55), .pixels = {0x10, 0xF0, 0, 0}}),
         2, 1, {0x00101010, 0x00F0F0F0}, false},
        {"TGA without descriptor bit 5: bottom-up",
         tgaFile({.width = 1, .height = 2, .bits = 24, .pixels = {1, 2, 3, 4, 5, 6}}),
         1, 2, {0xFF060504, 0xFF030201}, false},
        {"TGA with descriptor bit 5: top-down",
         tgaFile({.width = 1, .height = 2, .bits = 32, .descriptor = 0x28, .pixels = {1, 2, 3, 4, 5, 6, 7, 8}}),
         1, 2, {0x04030201, 0x08070605}, true},
        {"8-bit grey TGA",
         tgaFile({.imageType = 3, .width = 2, .height = 1, .bits = 8, .descriptor = 0x20, .pixels = {0x7F, 0xFF}}),
         2, 1, {0x007F7F7F, 0x00FFFFFF}, false},
        {"a colour map before a true-colour TGA is skipped",
         tgaFile({.mapType = 1, .imageType = 2, .mapLength = 3, .mapEntryBits = 24, .width = 1, .height = 1, .bits = 24,
                  .pixels = {1, 2, 3}}),
         1, 1, {0xFF030201}, false},
        {"PNG all opaque", pngFile(2, 2, opaque), 2, 2, std::vector<uint32_t>(4, 0xFFFFFFFF), false},
        {"PNG with one alpha of 254", pngFile(2, 2, oneTranslucent), 2, 2, {0xFFFFFFFF, 0xFFFFFFFF, 0xFEFFFFFF, 0xFFFFFFFF}, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        _SGFX32_SURFACE* surface = load(c.file);
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(surface->width, c.width);
        EXPECT_EQ(surface->height, c.height);
        EXPECT_EQ(pixelsOf(*surface), c.pixels);
        EXPECT_EQ((surface->flags & SGFX32_HAS_ALPHA) != 0, c.hasAlpha);
        EXPECT_EQ(surface->flags & (SGFX32_OWNS_RECORD | SGFX32_OWNS_PIXELS), SGFX32_OWNS_RECORD | SGFX32_OWNS_PIXELS);
        EXPECT_EQ(surface->clip_x0, 0);
        EXPECT_EQ(surface->clip_y0, 0);
        // The right and bottom clip edges equal the size, so they lie one past the last pixel.
        EXPECT_EQ(surface->clip_x1, c.width);
        EXPECT_EQ(surface->clip_y1, c.height);
        // The same scale of 1 as a fixed-point number with ten fraction bits: 1 * 1024.
        EXPECT_EQ(surface->scale_q10, 1024);
        EXPECT_EQ(surface->scale, 1.0f);
        sgfx32_surface_release(surface);

        // Into a caller's record: the record is not the renderer's to free.
        _SGFX32_SURFACE record{};
        ASSERT_EQ(load(c.file, &record), &record);
        EXPECT_EQ(record.flags & (SGFX32_OWNS_RECORD | SGFX32_OWNS_PIXELS), SGFX32_OWNS_PIXELS);
        EXPECT_EQ(pixelsOf(record), c.pixels);
        sgfx32_surface_release(&record);
        // The caller's record outlives the release, so its cleared flags can be read here. The
        // allocated surface above must not be touched after its release.
        EXPECT_EQ(record.flags, 0u);
    }
}

TEST_F(SGFX32Load, RefusesWhatItCannotReadWholeAndLeavesTheRecordAlone) {
    const tBytes bmp24 = bmpFile({.width = 3, .height = 2, .bits = 24, .pixels = tBytes(24, 7)});
    tBytes truncatedBmp = bmp24, paddingMissing = bmp24;
    // The two rows take 12 bytes each, 9 of pixels and 3 of padding. Removing 13 leaves 11, less
    // than one whole row.
    truncatedBmp.resize(truncatedBmp.size() - 13);
    paddingMissing.resize(paddingMissing.size() - 1);
    // The header claims rows of 98304 bytes, 3221127168 bytes in all, more than a signed 32-bit
    // integer holds. The resize lengthens the 54 bytes to 60, so almost none of the claimed data
    // exists.
    tBytes hugeOnSmallFile = bmpFile({.width = 32767, .height = 32767, .bits = 24});
    hugeOnSmallFile.resize(60);
    tBytes truncatedTga = tgaFile({.width = 2, .height = 2, .bits = 32, .pixels = tBytes(15, 1)});
    tBytes badCrc = pngFile(2, 2, tBytes(16, 0x80));
    // The closing IEND chunk is 12 bytes long: length, type and CRC of 4 each. The byte before it
    // is the last of the IDAT's CRC, and flipping one bit leaves the pixel data itself intact.
    badCrc[badCrc.size() - 12 - 1] ^= 0x01;  // the IDAT's CRC, just before IEND
    tBytes truncatedPng = pngFile(8, 8, tBytes(8 * 8 * 4, 0x31));
    truncatedPng.resize(truncatedPng.size() / 2);
    tBytes notBmp = bmp24;
    notBmp[1] = 'X';

    const struct {
        const char* what;
        // A case should be wrong in one respect only. The 16385-wide BMP therefore brings its full
        // padded row of 16388 bytes, so only the width cap can refuse it, and 16384 x 8192 keeps
        // each side within the cap while its 134217728 pixels exceed the limit on the total.
        tBytes file;
    } kCases[] = {
        {"empty file", {}},
        {"shorter than the 12 bytes that decide the kind", tBytes{'B', 'M', 0, 0}},
        {"unknown first byte", tBytes(64, 'Z')},
        {"B not followed by M", notBmp},
        {"BMP rows cut short", truncatedBmp},
        {"BMP without the last row's padding", paddingMissing},
        {"BMP width 0", bmpFile({.width = 0, .height = 1, .bits = 24, .pixels = tBytes(4, 0)})},
        {"BMP width -1", bmpFile({.width = -1, .height = 1, .bits = 24, .pixels = tBytes(4, 0)})},
        {"BMP height 0", bmpFile({.width = 1, .height = 0, .bits = 24, .pixels = tBytes(4, 0)})},
        {"BMP 32767 x 32767 in 60 bytes", hugeOnSmallFile},
        {"BMP wider than the cap", bmpFile({.width = 16385, .height = 1, .bits = 8, .pixels = tBytes(16388, 0)})},
        {"BMP depth 16", bmpFile({.width = 1, .height = 1, .bits = 16, .pixels = tBytes(4, 0)})},
        {"BMP depth 4", bmpFile({.width = 1, .height = 1, .bits = 4, .pixels = tBytes(4, 0)})},
        {"BMP compression 1 (RLE8)", bmpFile({.width = 1, .height = 1, .bits = 8, .compression = 1, .pixels = tBytes(4, 0)})},
        {"BMP bit fields with other masks", bmpFile({.width = 1, .height = 1, .bits = 32, .compression = 3, .pixels = tBytes(4, 0)})},
        {"BMP with the OS/2 core header", bmpFile({.width = 1, .height = 1, .bits = 24, .infoBytes = 12, .pixels = tBytes(4, 0)})},
        {"TGA colour-map type 2", tgaFile({.mapType = 2, .pixels = tBytes(3, 0)})},
        {"TGA colour-mapped image", tgaFile({.mapType = 1, .imageType = 1, .mapLength = 2, .mapEntryBits = 24, .bits = 8, .pixels = {0}})},
        {"TGA RLE image", tgaFile({.imageType = 10, .pixels = {0x80, 1, 2, 3}})},
        {"TGA rows cut short", truncatedTga},
        {"TGA width 0", tgaFile({.width = 0, .height = 1, .pixels = tBytes(3, 0)})},
        {"TGA width above 32767 (negative as signed)", tgaFile({.width = 40000, .height = 1, .pixels = tBytes(3, 0)})},
        {"TGA depth 16", tgaFile({.width = 1, .height = 1, .bits = 16, .pixels = tBytes(2, 0)})},
        {"TGA colour map longer than the file", tgaFile({.mapType = 1, .mapLength = 65535, .mapEntryBits = 32})},
        {"PNG with a bad CRC", badCrc},
        {"PNG cut short", truncatedPng},
        {"PNG header claiming 2^31 x 1", pngHeaderOnly(0x80000000u, 1)},
        {"PNG wider than the cap", pngHeaderOnly(16385, 1)},
        {"PNG of more pixels than the cap", pngHeaderOnly(16384, 8192)},
        {"PNG whose data could never fill it", pngHeaderOnly(4096, 4096)},
        {"PNG width 0", pngHeaderOnly(0, 1)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.file), nullptr);
        _SGFX32_SURFACE record;
        // Both records are filled with the same pattern before the comparison, padding bytes
        // included, so a refused load that had written anything but 0xA5 into the caller's record
        // shows up in memcmp.
        std::memset(&record, 0xA5, sizeof(record));
        EXPECT_EQ(load(c.file, &record), nullptr);
        _SGFX32_SURFACE untouched;
        std::memset(&untouched, 0xA5, sizeof(untouched));
        EXPECT_EQ(std::memcmp(&record, &untouched, sizeof(record)), 0);
    }
    EXPECT_EQ(sgfx32_surface_loadf(nullptr, nullptr), nullptr);
}

// ImageMagick wrote every file (make-images.sh) and decoded it to R, G, B, A bytes beside it.
TEST_F(SGFX32Load, DecodesWhatImageMagickWritesAsImageMagickReadsIt) {
    const char* const kFiles[] = {"rgba.png",      "interlaced.png", "rgba16.png", "rgb16.png",  "rgb.png",
                                  "palette.png",   "grey.png",       "grey-alpha.png", "grey1.png", "one.png",
                                  "rgb24.bmp",     "rgba-v5.bmp",    "rgb.tga",    "rgba.tga"};
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        const tBytes file = readFile(kImages + name), rgba = readFile(kImages + name + ".rgba");
        ASSERT_FALSE(file.empty());
        std::vector<uint32_t> decoded[2];
        for (int round = 0; round < 2; ++round) {
            // Fresh pixel memory filled with two different patterns: a pixel the decoder left
            // unwritten would differ between the rounds.
            sgfx32_surface_set_fresh_fill(true, round ? 0x5A5A5A5Au : 0xA5A5A5A5u);
            _SGFX32_SURFACE* surface = load(file);
            ASSERT_NE(surface, nullptr);
            // The raw file has four bytes per pixel and no header, so its length is checked
            // against the decoded size first. The vectors compared below then have equal lengths.
            ASSERT_EQ(size_t(surface->width) * size_t(surface->height) * 4, rgba.size());
            decoded[round] = pixelsOf(*surface);
            sgfx32_surface_release(surface);
        }
        EXPECT_EQ(decoded[0], decoded[1]);
        std::vector<uint32_t> expected(rgba.size() / 4);
        // The raw bytes are in the order R, G, B, A and are packed into the surface's word: 11 22
        // 33 FF becomes 0xFF112233.
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = uint32_t(rgba[4 * i + 3]) << 24 | uint32_t(rgba[4 * i]) << 16 | uint32_t(rgba[4 * i + 1]) << 8 |
                          rgba[4 * i + 2];
        EXPECT_EQ(decoded[0], expected);
    }
    EXPECT_EQ(load(readFile(kImages + "rle.tga")), nullptr) << "RLE TGAs are refused";
}

TEST_F(SGFX32Load, CreatesSurfacesFromRawData) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    const struct {
        const char* what;
        // The pitch counts pixels, not bytes. In the first case a pitch of 2 puts the second row
        // at byte 2 * 4 = 8, so its word is read from 9, 10, 11, 12 as 0x0C0B0A09.
        int width, height, pitch, format;
        std::vector<uint32_t> pixels;  // empty: null expected
    } kCases[] = {
        {"32-bit words copied, pitch skips the rest of a row", 1, 2, 2, 0, {0x04030201, 0x0C0B0A09}},
        {"three bytes R, G, B", 2, 1, 2, 1, {0x00010203, 0x00040506}},
        {"three 16-bit channels, high bytes", 1, 2, 1, 2, {0x00020406, 0x00080A0C}},
        {"grey bytes", 3, 1, 3, 3, {0x00010101, 0x00020202, 0x00030303}},
        {"format 4", 1, 1, 1, 4, {}},
        {"format -1", 1, 1, 1, -1, {}},
        {"pitch below the width", 2, 1, 1, 0, {}},
        {"width 0", 0, 1, 1, 0, {}},
        {"height -1", 1, -1, 1, 0, {}},
        {"above the cap", 16385, 1, 16385, 0, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        _SGFX32_SURFACE* surface = sgfx32_surface_create_from_data(c.width, c.height, bytes, c.pitch, c.format, nullptr);
        if (c.pixels.empty()) {
            EXPECT_EQ(surface, nullptr);
            continue;
        }
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(pixelsOf(*surface), c.pixels);
        // Compared as a whole, so SGFX32_HAS_ALPHA must be clear even for the 32-bit words, whose
        // top bytes are copied unchanged.
        EXPECT_EQ(surface->flags, SGFX32_OWNS_RECORD | SGFX32_OWNS_PIXELS);
        sgfx32_surface_release(surface);
    }
    EXPECT_EQ(sgfx32_surface_create_from_data(1, 1, nullptr, 1, 0, nullptr), nullptr);
}

TEST_F(SGFX32Load, MemoryStreamNeverReadsOutsideItsBlock) {
    const char data[5] = {'a', 'b', 'c', 'd', 'e'};
    sdFileReadMemory file(data, 5);
    char buffer[8] = {};
    EXPECT_EQ(file.Stream(buffer, 3), 3);
    EXPECT_EQ(file.Stream(buffer, 8), 2) << "more than remains copies what remains";
    EXPECT_EQ(std::string(buffer, 2), "de");
    EXPECT_EQ(file.position, 5);
    EXPECT_EQ(file.Stream(buffer, 4), 0);
    EXPECT_EQ(file.SetPosition(9), 9);
    // The position may be set past the end, and the count returned is then what remains, 5 - 9 =
    // -4, which also brings the position back to 5. Callers should compare the result with the
    // count they asked for, since a nonzero result does not mean that bytes were copied.
    EXPECT_EQ(file.Stream(buffer, 4), -4) << "from past the end: back to the end";
    EXPECT_EQ(file.position, 5);
    file.SetPosition(1);
    EXPECT_EQ(file.Skip(2), 2);
    // Skip stops at the end and returns the distance moved: from 3 only 2 of the 10 are left.
    EXPECT_EQ(file.Skip(10), 2);
    EXPECT_EQ(file.position, 5);
    file.SetPosition(-3);
    EXPECT_EQ(file.Stream(buffer, 4), 0) << "a negative position reads nothing";
    file.SetPosition(2);
    EXPECT_EQ(file.Stream(buffer, -1), 0);
    EXPECT_EQ(file.position, 2);
    EXPECT_EQ(file.GetLength(), 5);
    EXPECT_EQ(file.GetDataPointer(), data);
}

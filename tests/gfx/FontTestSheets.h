// Glyph sheets for the font tests: small sheets built from box widths, encoded as 32-bit BMP
// files for sdFont::Load, and the fixture sheets read from the test data.
#pragma once

#include "sdFont.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace MarzelTest {

struct cSheet {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// A sheet of iHeight rows whose glyph j is a box of iWidths[j] columns, rows iTop to iBottom
// (inclusive, the bottom one row lower for every odd glyph when it fits), boxes iGap columns
// apart from column iFirst on; the sheet ends iTrailing columns after the last box.
inline cSheet makeSheet(int iHeight, int iFirst, const std::vector<int>& iWidths, int iTop, int iBottom,
                        uint32_t iKey = 0xFF000000u, uint32_t iInk = 0xFFFFFFFFu, int iGap = 1, int iTrailing = 1) {
    cSheet sheet;
    sheet.height = iHeight;
    sheet.width = iFirst;
    for (size_t j = 0; j < iWidths.size(); ++j) sheet.width += iWidths[j] + (j + 1 < iWidths.size() ? iGap : 0);
    sheet.width += iTrailing;
    sheet.pixels.assign(size_t(sheet.width) * size_t(iHeight), iKey);
    int x = iFirst;
    for (size_t j = 0; j < iWidths.size(); ++j) {
        const int bottom = (j % 2 && iBottom + 1 < iHeight) ? iBottom + 1 : iBottom;
        for (int y = iTop; y <= bottom; ++y)
            for (int k = 0; k < iWidths[j]; ++k) sheet.at(x + k, y) = iInk;
        x += iWidths[j] + iGap;
    }
    return sheet;
}

// An uncompressed 32-bit top-down BMP of the sheet.
inline std::vector<unsigned char> encodeBmp(const cSheet& iSheet) {
    std::vector<unsigned char> out;
    auto put32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto put16 = [&out](uint32_t v) {
        out.push_back(static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(v >> 8));
    };
    const uint32_t pixelBytes = uint32_t(iSheet.pixels.size() * 4);
    out.push_back('B');
    out.push_back('M');
    put32(54 + pixelBytes);
    put32(0);
    put32(54);
    put32(40);
    put32(uint32_t(iSheet.width));
    put32(uint32_t(-iSheet.height));  // top-down
    put16(1);
    put16(32);
    put32(0);
    put32(pixelBytes);
    put32(2835);
    put32(2835);
    put32(0);
    put32(0);
    for (uint32_t p : iSheet.pixels) put32(p);
    return out;
}

inline bool loadSheet(sdFont& oFont, const cSheet& iSheet, int iSpacing, float iScale) {
    const std::vector<unsigned char> bytes = encodeBmp(iSheet);
    return oFont.Load(int(bytes.size()), bytes.data(), iSpacing, iScale);
}

inline std::vector<unsigned char> readTestFile(const std::string& iName) {
    std::ifstream in(std::string(MARZEL_TEST_DATA_DIR) + "/gfx/" + iName, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixture font of the golden paragraphs: scale 1 or its double-resolution sheet at scale 2.
inline bool loadFixtureFont(sdFont& oFont, int iScale) {
    const std::vector<unsigned char> bytes = readTestFile(iScale == 2 ? "font-fixture-2x.png" : "font-fixture-1x.png");
    return !bytes.empty() && oFont.Load(int(bytes.size()), bytes.data(), kSFontDefaultSpacing, float(iScale));
}

} // namespace MarzelTest

// Build tool: packs the text picture of the built-in font (BuiltinFont.txt) into the words of
// its 1136 × 12 one-bit sheet and writes them as a C++ source file.
// Usage: FontSheetBits <picture.txt> <output.cpp>. Exits non-zero, naming the line, when the
// picture breaks a rule (order of codes, 12 rows per group, ink in every glyph column, widths
// 2 to 8, the sheet's width).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 1136 × 12 is 13632 bits, exactly 426 words of 32. A single row is 35.5 words, so rows do not
// each start on a word boundary.
constexpr int kWidth = 1136, kHeight = 12, kMinGlyph = 2, kMaxGlyph = 8;

struct cGlyph {
    int code;
    std::vector<std::string> rows;
};

[[noreturn]] void fail(const std::string& iFile, int iLine, const std::string& iMessage) {
    std::fprintf(stderr, "%s:%d: %s\n", iFile.c_str(), iLine, iMessage.c_str());
    std::exit(1);
}

// Runs of blanks count as one separator and a blank line gives an empty list, which the callers
// then reject by its size.
std::vector<std::string> split(const std::string& iLine) {
    std::vector<std::string> parts;
    std::istringstream in(iLine);
    for (std::string part; in >> part;) parts.push_back(part);
    return parts;
}

// 127 comes first, then 32 to 126 (95 codes) and 160 to 255 (96 codes): 192 glyphs in all.
std::vector<int> expectedOrder() {
    std::vector<int> order{127};
    for (int c = 32; c <= 126; ++c) order.push_back(c);
    for (int c = 160; c <= 255; ++c) order.push_back(c);
    return order;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <picture.txt> <output.cpp>\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    std::ifstream in(path);
    if (!in) fail(path, 0, "cannot open");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Lets a picture saved with CRLF line ends pass; the carriage return would otherwise end
        // up in a comparison or message.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }

    std::vector<cGlyph> glyphs;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Blank lines and comments are skipped between groups only. Inside a group each of the 12
        // lines after the header counts as a picture row, so a blank one there fails the cell
        // count.
        if (line.empty() || line.rfind("//", 0) == 0) continue;
        const int lineNumber = int(i) + 1;
        if (line[0] != '@') fail(path, lineNumber, "expected a comment or a line \"@ codes\"");
        const std::vector<std::string> codes = split(line.substr(1));
        if (codes.empty()) fail(path, lineNumber, "a group without codes");
        // Cell k of every row in this group belongs to glyphs[first + k].
        const size_t first = glyphs.size();
        for (const std::string& code : codes) {
            char* end = nullptr;
            const long value = std::strtol(code.c_str(), &end, 10);
            // A character left after the number rejects input such as "65x"; a number too large
            // for a long is capped by strtol and fails the range test.
            if (*end != 0 || value < 1 || value > 255) fail(path, lineNumber, "bad code \"" + code + "\"");
            glyphs.push_back(cGlyph{int(value), {}});
        }
        for (int row = 0; row < kHeight; ++row) {
            // Advances the outer loop's index too, so that loop resumes after the group's last
            // row.
            if (++i >= lines.size()) fail(path, lineNumber, "a group needs 12 picture rows");
            const std::vector<std::string> cells = split(lines[i]);
            if (cells.size() != codes.size())
                fail(path, int(i) + 1, "a picture row needs one cell per code of its group");
            for (size_t k = 0; k < cells.size(); ++k) {
                if (cells[k].find_first_not_of("#.") != std::string::npos)
                    fail(path, int(i) + 1, "picture cells hold only '#' and '.'");
                std::vector<std::string>& rows = glyphs[first + k].rows;
                // The first row sets the glyph's width and the other eleven must match it, which
                // lets the packing below index any row by the same x.
                if (!rows.empty() && rows[0].size() != cells[k].size())
                    fail(path, int(i) + 1, "a glyph's rows differ in width");
                rows.push_back(cells[k]);
            }
        }
    }

    const std::vector<int> order = expectedOrder();
    if (glyphs.size() != order.size()) fail(path, 0, "expected " + std::to_string(order.size()) + " glyphs");
    std::vector<uint32_t> words(kWidth * kHeight / 32, 0);
    int column = 1;  // an empty first column keeps the key colour in the top-left pixel
    for (size_t g = 0; g < glyphs.size(); ++g) {
        const cGlyph& glyph = glyphs[g];
        const std::string name = "glyph " + std::to_string(glyph.code);
        // The words written out hold no codes, so a glyph can be told only by its place in this
        // order.
        if (glyph.code != order[g]) fail(path, 0, name + " is out of order, expected " + std::to_string(order[g]));
        const int width = int(glyph.rows[0].size());
        if (width < kMinGlyph || width > kMaxGlyph) fail(path, 0, name + " must be 2 to 8 pixels wide");
        for (int x = 0; x < width; ++x) {
            // Each glyph column needs ink in at least one row: with the blank column left between
            // neighbours, an empty column in the sheet then marks a boundary and not a gap inside
            // a glyph.
            bool ink = false;
            for (const std::string& row : glyph.rows) ink |= row[size_t(x)] == '#';
            if (!ink) fail(path, 0, name + " has an empty column " + std::to_string(x));
        }
        if (column + width > kWidth) fail(path, 0, "the glyphs do not fit in 1136 columns");
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < width; ++x)
                if (glyph.rows[size_t(y)][size_t(x)] == '#') {
                    // Bits run on row after row, lowest bit of a word first. The pixel at y = 1,
                    // sheet column 1 is bit 1136 + 1 = 1137, which is word 35, bit 17.
                    const int bit = y * kWidth + column + x;
                    words[size_t(bit / 32)] |= uint32_t(1) << (bit % 32);
                }
        // The extra 1 leaves the blank separating column.
        column += width + 1;
    }

    std::ofstream out(argv[2]);
    out << "// Made by FontSheetBits from BuiltinFont.txt at build time: edit the picture, not this file.\n"
           "#include \"sdFont.h\"\n\n"
           "const uint32_t kBuiltinFontBits[sdFont::kBuiltinWords] = {\n";
    char buffer[16];
    for (size_t w = 0; w < words.size(); ++w) {
        std::snprintf(buffer, sizeof buffer, "0x%08Xu,", unsigned(words[w]));
        out << (w % 8 == 0 ? "    " : " ") << buffer << (w % 8 == 7 || w + 1 == words.size() ? "\n" : "");
    }
    out << "};\n";
    // Closed before the check, so that a failure while flushing the last bytes is seen as well; a
    // file that could not be opened is also reported here.
    out.close();
    if (!out) fail(argv[2], 0, "cannot write");
    return 0;
}

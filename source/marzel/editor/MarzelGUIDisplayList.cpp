/*
 * Interprets a flat list of floats as drawing commands and carries them out on a bitmap. Each
 * command starts with its opcode; the interpreter works out how many entries it spans, checks that
 * they are all present, executes it and steps to the next. Operands pass through small converters
 * that turn NaN, infinite and huge values into bounded coordinates, colours and alphas before they
 * reach the bitmap. The data views don't get their values from the list: they read them from the
 * store through object ids. Clip rectangles sit on a stack that the caller may supply.
 */
#include "MarzelGUIDisplayList.h"

#include "LogUtils.h"
#include "MarzelMIDIUtils.h"
#include "WaveSplicer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace DisplayList {

// A plain cast is undefined outside the int32 range, so the ends saturate. The bounds are written
// as 2^31 because INT32_MAX has no exact float; the nearest float below it is 2147483520.
int32_t toInt(float iValue) {
    if (std::isnan(iValue)) return 0;
    if (iValue >= 2147483648.0f) return INT32_MAX;
    if (iValue <= -2147483648.0f) return INT32_MIN;
    return int32_t(iValue);
}

namespace {
// At 4194304 a few coordinates can be added without leaving 32 bits, and each still has an exact
// float.
constexpr int64_t kCoordLimit = int64_t(1) << 22;
}

int32_t toCoord(float iValue) { return int32_t(std::clamp<int64_t>(toInt(iValue), -kCoordLimit, kCoordLimit)); }

// Each float carries one UTF-8 byte in its low eight bits. Two-byte sequences are combined: 0xC3
// 0xA9 gives (3 << 6) | 0x29 = 233. Characters beyond Latin-1 become the byte 1, including three-
// and four-byte sequences, which are skipped as a unit. The result is true when the last sequence
// runs past the end of the text.
bool utf8CodesToLatin1(const float* iCodes, int iLength, std::string& oText) {
    oText.clear();
    // Reading past the end gives 0, so a sequence cut off at the end needs no test of its own in
    // the loop.
    auto code = [&](int iIndex) -> unsigned { return iIndex < iLength ? unsigned(toInt(iCodes[iIndex])) & 0xFF : 0; };
    int used = 0;
    while (used < iLength) {
        const unsigned byte = code(used);
        if (byte < 0x80) {
            oText += char(byte);
            used += 1;
        } else if ((byte & 0x20) == 0) {
            const unsigned combined = ((byte & 0x1F) << 6) | (code(used + 1) & 0x3F);
            oText += char(combined > 0xFF ? 1 : combined);
            used += 2;
        } else {
            oText += char(1);
            used += (byte & 0x10) ? 4 : 3;
        }
    }
    // A single 0xC3 advances used to 2 with a length of 1, which is how a truncated ending shows.
    return used > iLength;
}

// An event code holds a class in its whole part and a level in its fraction, and the gain may
// touch the level alone. Code 3.5 with gain 0.5 becomes 3.25. With gain 4 the level would be 2, so
// it's held at 0.9999 and the code stays in class 3.
float eventCodeWithGain(float iCode, float iGain) {
    const float t = std::isfinite(iCode) ? std::trunc(iCode) : iCode;
    const float classPart = iCode >= 0.0f ? t : std::fabs(t);
    const float fraction = iCode >= 0.0f ? iCode - t : t + 1.0f - iCode;
    const float level = fraction * iGain;
    return classPart + (level < 0.0f ? 0.0f : (level > 0.9999f ? 0.9999f : level));
}

} // namespace DisplayList

using DisplayList::toCoord;
using DisplayList::toInt;

namespace {

constexpr float kFloatCoordLimit = float(int64_t(1) << 22);
constexpr char kNoSuchOpcode[] = "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!";
constexpr char kNoSuchFont[] = "cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!";
// Bounds the work of drawBeatGrid, for its lines and its bars alike, since its operands could
// otherwise ask for an enormous number.
constexpr int kMaxGridLines = 4096;
constexpr uint32_t kEventGreen = 0x53CE3E;

// A float coordinate, size or angle for the anti-aliased shapes: limited like the integer ones;
// a NaN stays NaN, so the renderer drops the shape.
float fc(float iValue) { return std::isnan(iValue) ? iValue : std::clamp(iValue, -kFloatCoordLimit, kFloatCoordLimit); }
// The double is limited before the conversion because a value beyond float's range can't be
// converted with a defined result. The float overload then applies the real limit.
float fc(double iValue) { return fc(float(std::isnan(iValue) ? iValue : std::clamp(iValue, -1e9, 1e9))); }

// A double result truncated like an integer operand and limited like a coordinate.
int32_t coordOf(double iValue) {
    if (std::isnan(iValue)) return 0;
    return int32_t(std::clamp(std::trunc(iValue), -double(int64_t(1) << 22), double(int64_t(1) << 22)));
}
int32_t coordOf(int64_t iValue) { return int32_t(std::clamp<int64_t>(iValue, -(int64_t(1) << 22), int64_t(1) << 22)); }

// Takes 64-bit values so that callers can add and subtract coordinates freely; the limit is
// applied once, here.
sdRect rectOf(int64_t iX, int64_t iY, int64_t iWidth, int64_t iHeight) {
    return sdRect{coordOf(iX), coordOf(iY), coordOf(iWidth), coordOf(iHeight)};
}

// Keeps the low 24 bits, red in the highest of the three bytes. Floats hold integers exactly up to
// 2^24, so no colour is rounded.
uint32_t colourOf(float iValue) { return uint32_t(toInt(iValue)) & 0xFFFFFF; }
// Values within 0 to 1 map to 0 to 255, so 0.5 gives 127. Above 1 the byte wraps rather than
// saturating: 1.01 gives 257, which leaves 1.
unsigned char alphaOf(double iValue) {
    const float scaled = float(std::isnan(iValue) ? 0.0 : std::clamp(iValue * 255.0, -4e9, 4e9));
    return static_cast<unsigned char>(uint32_t(toInt(scaled)) & 0xFF);
}

// A value rounded toward zero, as a float (for event codes, whose whole part is a class).
float whole(float iValue) { return std::isfinite(iValue) ? std::trunc(iValue) : iValue; }
// A NaN fails both comparisons and is returned unchanged.
float clampf(float iValue, float iLow, float iHigh) { return iValue < iLow ? iLow : (iValue > iHigh ? iHigh : iValue); }
// Bends the range 0 to 1 while keeping both ends in place. The input 0.5 comes out as iC, so iC =
// 0.1 turns 0.5 into 0.1, and iC = 0.5 leaves values as they are.
float curve(float iX, float iC) { return iC * iX / ((2.0f * iC - 1.0f) * iX + 1.0f - iC); }

// The bytes of a string object, cut to whole records; read again while the size moves.
std::vector<char> readBlob(const Model::pStore& iStore, int32_t iId, size_t iRecord) {
    // Size and content come from separate calls, and the object may change between them. A read
    // counts as consistent when the size before, the bytes received and the size after agree;
    // after eight tries the last read is used as it is.
    std::vector<char> bytes;
    if (!iStore) return bytes;
    size_t got = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int32_t size = iStore->getStringSize(iId);
        if (size <= 0) return {};
        bytes.resize(size_t(size));
        got = size_t(std::max(0, iStore->getString(iId, bytes.data(), size)));
        if (int32_t(got) == size && iStore->getStringSize(iId) == size) break;
    }
    // Integer division drops a partial record at the end: 10 bytes with a record of 4 leave 8.
    // Callers can index by record without checking for a remainder.
    bytes.resize(std::min(got, bytes.size()) / iRecord * iRecord);
    return bytes;
}

int32_t readLittle32(const char* iBytes) {
    // Going through unsigned char keeps bytes above 127 from being sign-extended into the higher
    // ones.
    const auto* b = reinterpret_cast<const unsigned char*>(iBytes);
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

std::vector<int32_t> readIds(const Model::pStore& iStore, int32_t iId) {
    const std::vector<char> bytes = readBlob(iStore, iId, 4);
    std::vector<int32_t> ids(bytes.size() / 4);
    for (size_t k = 0; k < ids.size(); ++k) ids[k] = readLittle32(bytes.data() + 4 * k);
    return ids;
}

float getFloat(const Model::pStore& iStore, int32_t iId) { return iStore ? iStore->getFloat(iId) : 0.0f; }

// A vertical bar of half height a around the centre line, its ends between a and the previous
// column's half height fading away from the core.
void softEndedBar(sdBitmap& ioBitmap, int64_t iColumn, int64_t iCentre, int64_t iHalf, int64_t iPrevious,
                  uint32_t iColour, int iMode, unsigned char iAlpha) {
    // A half height of 0 would give an empty rectangle, so one pixel marks the centre line.
    if (iHalf == 0) {
        ioBitmap.DrawFilledRect(rectOf(iColumn, iCentre, 1, 1), iColour, iMode, iAlpha);
        return;
    }
    // With a half height of 10 after 4, the solid core reaches 4 either side of the centre, and
    // the six rows beyond it, up to 10, fade out at each end. Taking the smaller and larger of the
    // two makes rising and falling columns look alike.
    const int64_t lo = std::min(iHalf, iPrevious), hi = std::max(iHalf, iPrevious), d = hi - lo;
    if (d > 0) {
        ioBitmap.DrawFilledRect(rectOf(iColumn, iCentre - hi, 1, d), iColour, iMode, 0, iAlpha);
        ioBitmap.DrawFilledRect(rectOf(iColumn, iCentre + hi - d, 1, d), iColour, iMode, iAlpha, 0);
    }
    ioBitmap.DrawFilledRect(rectOf(iColumn, iCentre - lo, 1, 2 * lo), iColour, iMode, iAlpha);
}

// Saves the clip, narrows it to a box and restores it at the end of the scope.
class cClipScope {
public:
    cClipScope(sdBitmap& ioBitmap, const sdRect& iBox) : fBitmap(ioBitmap) {
        fBitmap.GetClipRect(fSaved);
        fBitmap.ClipRectUnion(iBox);
    }
    // Running in the destructor, the restore also happens on an early return or an exception.
    ~cClipScope() { fBitmap.SetClipRect(fSaved); }
    // A copy would restore the same clip a second time, at the end of its own scope.
    cClipScope(const cClipScope&) = delete;
    cClipScope& operator=(const cClipScope&) = delete;

private:
    sdBitmap& fBitmap;
    sdRect fSaved{};
};

class cInterpreter {
public:
    // The context's bitmap is dereferenced here without a test, so it must not be null;
    // drawFromFloatSpec checks that first.
    cInterpreter(cDisplayListContext& ioContext, int iCount, const float* iList)
        : fContext(ioContext), fBitmap(*ioContext.fBitmap), fList(iList), fCount(iCount) {
        // Kept for popClip, which goes back to this clip when there's nothing left on the stack.
        fBitmap.GetClipRect(fStartClip);
        // With a stack from the context, pushes that a list leaves open are still there for the
        // next list drawn with it. The local stack ends with this interpreter.
        fClipStack = ioContext.fClipStack ? ioContext.fClipStack : &fLocalClipStack;
    }

    // An unknown opcode throws, since the position of the next command can't be known. A command
    // whose operands are cut off ends the run quietly. In both cases what was drawn before stays
    // on the bitmap.
    void run() {
        int64_t i = 0;
        while (i < fCount) {
            const int32_t op = toInt(fList[i]);
            // The test relies on drawBitmap being the lowest opcode and drawPolarCurve the
            // highest. An opcode added beyond either end needs this line changed too.
            if (op < eDrawingOpcode_drawBitmap || op > eDrawingOpcode_drawPolarCurve)
                MARZEL_THROW(std::runtime_error(kNoSuchOpcode));
            // Must be set before strideOf, which reads count operands relative to it.
            fAt = i;
            const int64_t stride = strideOf(op, fCount - i);
            if (stride <= 0 || stride > fCount - i) return;  // the operands run past the list
            execute(op);
            i += stride;
        }
    }

private:
    // Index 0 is the opcode itself, so operands start at 1. The index isn't checked here; run has
    // made sure of the command's whole stride before execute is called.
    float op(int iIndex) const { return fList[fAt + iIndex]; }
    int32_t in(int iIndex) const { return toInt(op(iIndex)); }
    int32_t co(int iIndex) const { return toCoord(op(iIndex)); }

    // The number includes the opcode, so 9 means eight operands. A new opcode that isn't listed
    // gets 9; with more operands than that, its code would read into the next command.
    static int64_t fixedStride(int32_t iOp) {
        switch (iOp) {
            case eDrawingOpcode_popClip: return 1;
            case eDrawingOpcode_drawBeatGrid:
            case eDrawingOpcode_drawValueBars: return 10;
            case eDrawingOpcode_drawText:
            case eDrawingOpcode_drawTextInRect:
            case eDrawingOpcode_drawMidiNotes: return 11;
            case eDrawingOpcode_drawPolarCurve: return 12;
            case eDrawingOpcode_drawReverbGraph:
            case eDrawingOpcode_drawWaveAndHits: return 18;
            case eDrawingOpcode_drawLevelHistory: return 19;
            default: return 9;
        }
    }

    // How many further entries a variable command reads: a count operand above iFrom, rounded
    // up, each of iEach entries; 0 for NaN. -1 when they would pass iRoom entries.
    static int64_t further(float iCount, float iFrom, int64_t iEach, int64_t iRoom) {
        // Written as a negated comparison so that NaN counts as nothing further.
        if (!(iCount > iFrom)) return 0;
        // A path with 5 points has 2 in its fixed part and 3 more of two entries each, hence 6. A
        // count of 4.5 is rounded up to the same 3.
        const double items = std::ceil(double(iCount) - double(iFrom));
        // The comparison is made in double before the cast, so an infinite or huge count is
        // refused here instead of overflowing the integer.
        if (items * double(iEach) > double(iRoom)) return -1;
        return int64_t(items) * iEach;
    }

    // The command's stride, or 0 when its operands run past the iRoom entries left.
    int64_t strideOf(int32_t iOp, int64_t iRoom) const {
        const int64_t base = fixedStride(iOp);
        // This comes before the switch because the count operands at 7 and 10 may be read only
        // when the fixed part is present.
        if (base > iRoom) return 0;
        int64_t extra = 0;
        switch (iOp) {
            case eDrawingOpcode_drawText:
            case eDrawingOpcode_drawTextInRect: extra = textLength(); break;
            case eDrawingOpcode_drawLines:
            case eDrawingOpcode_fillPolygon: extra = further(op(7), 2.0f, 2, iRoom - base); break;
            case eDrawingOpcode_drawColumnSpans: extra = further(op(7), 0.0f, 2, iRoom - base); break;
            default: break;
        }
        return extra < 0 ? 0 : base + extra;
    }

    // The character codes follow the eleven fixed entries; a negative length counts as 0.
    int64_t textLength() const { return std::max(0, in(10)); }

    void execute(int32_t iOp) {
        switch (iOp) {
            case eDrawingOpcode_drawBitmap: drawBitmap(); break;
            case eDrawingOpcode_drawText:
            case eDrawingOpcode_drawTextInRect: drawText(iOp == eDrawingOpcode_drawTextInRect); break;
            case eDrawingOpcode_fillRect:
                fBitmap.DrawFilledRect(sdRect{co(1), co(2), co(3), co(4)}, colourOf(op(5)), 0, alphaOf(op(6)));
                break;
            case eDrawingOpcode_drawRect:
                fBitmap.DrawRect(sdRect{co(1), co(2), co(3), co(4)}, co(5), colourOf(op(6)), 0, alphaOf(op(7)));
                break;
            case eDrawingOpcode_drawLines:
            case eDrawingOpcode_fillPolygon: drawPath(iOp == eDrawingOpcode_fillPolygon); break;
            case eDrawingOpcode_drawCircle:
                fBitmap.DrawPolyCircle(fc(op(1)), fc(op(2)), fc(op(3)), fc(op(4)), colourOf(op(5)), 0, alphaOf(op(6)),
                                       fc(op(7)), -1);
                break;
            case eDrawingOpcode_pushClip: pushClip(); break;
            case eDrawingOpcode_popClip: popClip(); break;
            case eDrawingOpcode_degradePixels: degradePixels(); break;
            case eDrawingOpcode_drawKnob:
                fBitmap.DrawPolyKnob(fc(op(1)), fc(op(2)), fc(op(3)), fc(op(4)), colourOf(op(5)), 0, alphaOf(op(6)),
                                     fc(op(7)), fc(op(8)), 1.0f, 1.0f);
                break;
            case eDrawingOpcode_drawDial:
                fBitmap.DrawPolyDial(fc(op(1)), fc(op(2)), fc(op(3)), fc(op(4)), fc(op(5)), colourOf(op(6)), 0,
                                     alphaOf(op(7)), fc(op(8)), 1.0f);
                break;
            case eDrawingOpcode_drawReverbGraph:
                // Without a graph object the command draws nothing, but its 18 entries are still
                // stepped over.
                if (fContext.fReverbGraph)
                    fContext.fReverbGraph->draw(fBitmap, fc(op(1)), fc(op(2)), fc(op(3)), fc(op(4)), op(5), op(6),
                                                op(7), op(8), op(9), op(10), op(11), in(12), colourOf(op(13)),
                                                toInt(op(14) * 255.0f), colourOf(op(15)), toInt(op(16) * 255.0f));
                break;
            case eDrawingOpcode_drawColumnSpans: drawColumnSpans(); break;
            case eDrawingOpcode_drawMidiNotes: drawMidiNotes(); break;
            case eDrawingOpcode_drawBeatGrid: drawBeatGrid(); break;
            case eDrawingOpcode_drawLevelHistory: drawLevelHistory(); break;
            case eDrawingOpcode_drawValueBars: drawValueBars(); break;
            case eDrawingOpcode_drawWaveAndHits: drawWaveAndHits(); break;
            case eDrawingOpcode_drawPolarCurve: drawPolarCurve(); break;
            default: break;
        }
    }

    //==== primitives ====

    void drawBitmap() {
        // An id beyond the 32-bit range is outside the list (saturated it would read as odd).
        if (!fContext.fImages || !(std::fabs(op(5)) < 2147483648.0f)) return;
        // The listed id is mapped to the entry for the current resolution, and that entry is
        // range-checked before use. A missing or unloaded image leaves the command without effect,
        // whereas a font index past the list throws in drawText.
        const int entry = getPotentialRetinaResourceId(in(5), fContext.fRetina);
        if (entry < 0 || size_t(entry) >= fContext.fImages->size()) return;
        cUseCachedResourceInScope<cMarzelGUIBitmap> image((*fContext.fImages)[size_t(entry)], false);
        if (!image) return;
        int64_t x = co(1), y = co(2), width = co(3), height = co(4);
        const int64_t tag = image->fTag;
        // A non-zero tag widens the box by that margin on each side: with a tag of 2, a 40 by 20
        // box at (10, 10) becomes 44 by 24 at (8, 8).
        if (tag != 0) {
            x -= tag;
            y -= tag;
            width += 2 * tag;
            height += 2 * tag;
        }
        // At least 1, because the frame height below divides by it.
        const int64_t frames = std::max(1, image->fFrameCount);
        int64_t frame = in(6);
        // Frame numbers outside the image show the first frame.
        if (frame >= frames || frame < 0) frame = 0;
        const int64_t logicalWidth = image->fBitmap.GetDPIWidth();
        const int64_t frameHeight = image->fBitmap.GetDPIHeight() / frames;
        // Frames are stacked from top to bottom: in an image 300 high with 3 frames, frame 2
        // starts at row 200.
        const sdRect source = rectOf(0, frame * frameHeight, logicalWidth, frameHeight);
        const unsigned char alpha = alphaOf(op(7));
        const uint32_t tint = colourOf(op(8));
        // With the flag set the frame is resized to the box. Otherwise it keeps its own size and
        // is centred, so a frame 60 wide in a box of 100 starts 20 units in.
        if (image->fTr)
            fBitmap.DrawTileResize(image->fBitmap, rectOf(x, y, width, height), source, image->fBlendMode, alpha, tint);
        else
            fBitmap.Draw(image->fBitmap, coordOf(x + (width - logicalWidth) / 2),
                         coordOf(y + (height - frameHeight) / 2), source, image->fBlendMode, alpha, tint);
    }

    void drawText(bool iInRect) {
        const int32_t index = in(5);
        const size_t fontCount = fContext.fFonts ? fContext.fFonts->size() : 0;
        // An index past the font list throws, while a negative one selects the context's current
        // font. The mapped entry below is checked separately and only skips the text.
        if (index >= 0 && size_t(index) >= fontCount) MARZEL_THROW(std::runtime_error(kNoSuchFont));
        const sdFont* font = nullptr;
        int mode = SD_BLEND_COLOR;
        // Declared out here because font points into the resource it holds; created inside the
        // branch, it would let go of that resource before the text is drawn.
        std::unique_ptr<cUseCachedResourceInScope<cMarzelGUIFont>> pin;
        if (index < 0) {
            font = fContext.fCurrentFont;
        } else {
            const int entry = getPotentialRetinaResourceId(index, fContext.fRetina);
            if (entry < 0 || size_t(entry) >= fontCount) return;
            pin = std::make_unique<cUseCachedResourceInScope<cMarzelGUIFont>>((*fContext.fFonts)[size_t(entry)], false);
            if (!*pin) return;
            font = &(*pin)->fFont;
            mode = (*pin)->fBlendMode;
        }
        if (!font || font->IsEmpty()) return;

        std::string text;
        // The conversion has to be the first operand: it fills text whether or not tracing is on,
        // and the verbose test decides only about the warning.
        if (DisplayList::utf8CodesToLatin1(&fList[fAt + 11], int(textLength()), text) && Tavik::verboseOn(false))
            Tavik::trace("Warning! Error in UTF-8 to Latin-1 conversion : %s", text.c_str());

        const int64_t x = co(1), y = co(2), width = co(3), height = co(4);
        const uint32_t colour = colourOf(op(6));
        const unsigned char alpha = alphaOf(op(7));
        const uint32_t flags = uint32_t(in(8));
        const int spacing = in(9);
        const sdRect box = rectOf(x, y, width, height);
        // Both kinds of text are cut to their box, even where the glyphs would be taller or wider.
        cClipScope clip(fBitmap, box);
        if (iInRect) {
            fBitmap.DrawTextInRect(text.c_str(), *font, box.x, box.y, box, colour, flags | kTextWrap, spacing, mode,
                                   alpha);
            return;
        }
        // Centres the line vertically by its baseline. With a baseline offset of 12 and a glyph
        // bitmap 16 high, a box at y = 100 of height 30 gives 100 + 15 + 12 - 8 = 119.
        const int64_t adjust = font->GetBaselineOffset() - font->GetBitmapHeight() / 2;
        const int32_t ty = coordOf(y + height / 2 + adjust);
        // Only the exact values 1 and 2 move the anchor, to the middle and to the right edge.
        // Other flags are passed on with the left edge as anchor.
        if (flags == 1)
            fBitmap.DrawText(text.c_str(), *font, coordOf(x + width / 2), ty, colour, 1, spacing, mode, alpha);
        else if (flags == 2)
            fBitmap.DrawText(text.c_str(), *font, coordOf(x + width), ty, colour, 2, spacing, mode, alpha);
        else
            fBitmap.DrawText(text.c_str(), *font, box.x, ty, colour, flags, spacing, mode, alpha);
    }

    void drawPath(bool iFilled) {
        // No room limit is needed here because strideOf has already checked the same count against
        // the list. The first two points sit in operands 1 to 4 and the rest from entry 9 on,
        // after the line width at 8, which a polygon ignores.
        const int64_t pairs = further(op(7), 2.0f, 1, INT64_MAX);
        if (iFilled) {
            fBitmap.PolygonBegin(fc(op(1)), fc(op(2)));
            fBitmap.PolygonLineTo(fc(op(3)), fc(op(4)));
            for (int64_t k = 0; k < pairs; ++k)
                fBitmap.PolygonLineTo(fc(fList[fAt + 9 + 2 * k]), fc(fList[fAt + 10 + 2 * k]));
            fBitmap.PolygonDraw(colourOf(op(5)), SD_BLEND_COLOR, alphaOf(op(6)));
        } else {
            fBitmap.LinesBegin(fc(op(1)), fc(op(2)), fc(op(8)));
            fBitmap.LinesLineTo(fc(op(3)), fc(op(4)));
            for (int64_t k = 0; k < pairs; ++k)
                fBitmap.LinesLineTo(fc(fList[fAt + 9 + 2 * k]), fc(fList[fAt + 10 + 2 * k]));
            fBitmap.LinesDraw(colourOf(op(5)), SD_BLEND_COLOR, alphaOf(op(6)));
        }
    }

    // The current clip is saved whole and the new one is its overlap with the box, so nested
    // pushes can only narrow the area.
    void pushClip() {
        sdRect c;
        fBitmap.GetClipRect(c);
        fClipStack->push_back(c);
        const int64_t x = co(1), y = co(2);
        const int64_t left = std::max<int64_t>(c.x, x), top = std::max<int64_t>(c.y, y);
        // Holding right at or beyond left makes a box outside the clip empty rather than negative.
        // With a clip from 0 to 100 and a box at 150, both edges end at 150 and the width is 0.
        const int64_t right = std::max(left, std::min<int64_t>(int64_t(c.x) + c.width, x + co(3)));
        const int64_t bottom = std::max(top, std::min<int64_t>(int64_t(c.y) + c.height, y + co(4)));
        fBitmap.SetClipRect(rectOf(left, top, right - left, bottom - top));
    }

    void popClip() {
        // A pop without a matching push returns to the clip the bitmap had when this interpreter
        // was made.
        if (fClipStack->empty()) {
            fBitmap.SetClipRect(fStartClip);
            return;
        }
        fBitmap.SetClipRect(fClipStack->back());
        fClipStack->pop_back();
    }

    // Bit-depth and sample-rate reduction along each pixel row of a box (logical units, scaled to
    // pixels like the clip it is kept inside).
    void degradePixels() {
        const _SGFX32_SURFACE* surface = fBitmap.GetSurface();
        uint32_t* pixels = fBitmap._access_bits();
        if (!surface || !pixels || surface->width <= 0) return;
        // The scale is fixed point with 1024 meaning 1, so at 1536 a box at x = 10 starts at pixel
        // 15.
        const int64_t scale = surface->scale_q10;
        const int64_t x = int64_t(co(1)) * scale >> 10, y = int64_t(co(2)) * scale >> 10;
        const int64_t width = int64_t(co(3)) * scale >> 10, height = int64_t(co(4)) * scale >> 10;
        // A phase of 128 stands for one sample. An operand of 1 takes a fresh sample at each
        // pixel; 0.25 gives a step of 32 and holds each one for four pixels.
        const int64_t step = toInt(op(5) * 128.0f);
        const float depth = op(6);
        // The mask keeps the upper bits of each colour byte. A depth of 1 gives 255 and changes
        // nothing, 0.5 clears four bits and gives 240, and at 0.001 or less just the top bit
        // remains.
        int64_t mask = 0x80;
        if (!(depth <= 0.001f)) {
            const int64_t bits = std::clamp<int64_t>(toInt((1.0f - depth) * 8.0f), 0, 8);
            mask = 256 - (int64_t(1) << bits);
        }
        // Sets how hard the steps between samples are. At 1 the slope is 0 and the blend stays at
        // 16384, so the held value shows unblended; at 0 the blend is phase * 128, a straight line
        // from the old sample to the held one.
        const int64_t s = std::clamp<int64_t>(toInt((1.0f - op(7)) * 128.0f), -(int64_t(1) << 20), int64_t(1) << 20);
        const int64_t m = toInt(op(8) * 65535.0f);

        // This code writes to the pixels directly, past the bitmap's own clipping, so the box has
        // to be cut to the clip here.
        const int64_t rowStart = std::max<int64_t>(y, surface->clip_y0);
        const int64_t rowEnd = std::min<int64_t>(y + height, surface->clip_y1);
        const int64_t colStart = std::max<int64_t>(x, surface->clip_x0);
        const int64_t colEnd = std::min<int64_t>(x + width, surface->clip_x1);
        if (colStart >= colEnd || rowStart >= rowEnd) return;
        // The pixel just left of the box seeds each row, so the first blend starts from the
        // neighbouring colour. It's kept inside the surface for boxes at or beyond its edges.
        const int64_t heldColumn = std::min<int64_t>(std::max<int64_t>(x - 1, 0), surface->width - 1);
        // Bounds phase and blend so the 64-bit products can't overflow: 2^40 times the slope's
        // limit of 2^20 is 2^60.
        constexpr int64_t kTLimit = int64_t(1) << 40;
        for (int64_t r = rowStart; r < rowEnd; ++r) {
            uint32_t* row = pixels + r * surface->width;
            int64_t held[3], old[3];
            for (int k = 0; k < 3; ++k) held[k] = old[k] = (row[heldColumn] >> (8 * k)) & 0xFF;
            // Starting at a full sample makes the first pixel of each row load its own colour.
            // Rows don't influence one another.
            int64_t phase = 128;
            for (int64_t col = colStart; col < colEnd; ++col) {
                uint32_t p = row[col];
                int64_t cur[3];
                for (int k = 0; k < 3; ++k) cur[k] = (p >> (8 * k)) & 0xFF;
                if (phase >= 128) {
                    phase -= 128;
                    for (int k = 0; k < 3; ++k) {
                        old[k] = held[k];
                        held[k] = cur[k];
                    }
                }
                // The blend is fixed point with 16384 as 1: 0 shows the old sample and 16384 the
                // held one.
                const int64_t t =
                    std::clamp<int64_t>((std::min(phase, kTLimit) - 128) * s + 16384, -kTLimit, kTLimit);
                for (int k = 0; k < 3; ++k) {
                    // The bits are masked after blending, so interpolated values are coarse too.
                    // The line below mixes that result with the original colour, 65535 being
                    // almost entirely the reduced one.
                    const int64_t v = (old[k] + ((held[k] - old[k]) * t >> 14)) & mask;
                    const int64_t out = (cur[k] + ((v - cur[k]) * m >> 16)) & 0xFF;
                    p = (p & ~(uint32_t(0xFF) << (8 * k))) | uint32_t(out) << (8 * k);
                }
                row[col] = p;
                phase = std::clamp<int64_t>(phase + step, -kTLimit, kTLimit);
            }
        }
    }

    void drawColumnSpans() {
        // The column count stays a float for the spacing and is rounded up only for the number of
        // spans: 2.5 draws three, each width / 2.5 apart.
        const float x = op(1), y = op(2), width = op(3), columns = op(7);
        const int64_t count = further(columns, 0.0f, 1, INT64_MAX);
        if (count <= 0) return;
        cClipScope clipScope(fBitmap, sdRect{co(1), co(2), co(3), co(4)});
        sdRect clip;
        fBitmap.GetClipRect(clip);
        const int32_t columnWidth = co(8);
        const uint32_t colour = colourOf(op(5));
        const unsigned char alpha = alphaOf(op(6));
        for (int64_t k = 0; k < count; ++k) {
            const int32_t left = coordOf(double(x) + double(k) * double(width) / double(columns));
            // Columns wholly left or right of the clip are passed over before any drawing, which
            // matters for long lists in a small window.
            if (int64_t(left) + columnWidth <= clip.x || int64_t(left) >= int64_t(clip.x) + clip.width) continue;
            // The two values are offsets from y, cut to whole units before being added to it.
            const float top = float(toInt(fList[fAt + 9 + 2 * k])), bottom = float(toInt(fList[fAt + 10 + 2 * k]));
            const float yTop = y + top;
            fBitmap.DrawFilledRect(sdRect{left, coordOf(double(yTop)), columnWidth, coordOf(double((y + bottom) - yTop))},
                                   colour, SD_BLEND_COLOR, alpha);
        }
    }

    void drawBeatGrid() {
        const int64_t subdivisions = in(9);
        if (subdivisions == 0) return;
        // The number of grid steps across the full width. With 16 subdivisions and an operand 7 of
        // 8 it is 32, two bars. The integer division makes subdivisions of 1 to 3 give 0, which
        // draws nothing.
        const double d = double(subdivisions / 4) * double(op(7));
        if (!std::isfinite(d) || d <= 0.0) return;
        // The swing operand is neutral at 0.5 and squared with its sign: 0.75 gives 0.5 and then
        // 0.25, so odd lines move right by a quarter of a step.
        const double s = 2.0 * (double(op(8)) - 0.5);
        const double swing = std::isfinite(s) ? s * std::fabs(s) : 0.0;
        const double x = op(1), width = op(3);
        const int32_t y = co(2), height = co(4);
        const uint32_t colour = colourOf(op(5));
        const unsigned char alpha = alphaOf(op(6));
        int lines = 0, bars = 0;
        // Bars are counted apart from lines because a negative subdivision count combined with a
        // negative operand 7 passes the test above and never draws a line; only this limit ends
        // that loop.
        for (int64_t k = 0; bars < kMaxGridLines; ++k, ++bars) {
            for (int64_t j = 0;; ++j) {
                const double p = double(k) * double(subdivisions) + double(j) + ((j & 1) ? swing : 0.0);
                const double t = p / d;
                // j runs one past the bar's last line and then decides: go on with the next bar
                // while still inside the width, or finish.
                if (j > subdivisions) {
                    if (t < 1.0) break;
                    return;
                }
                if (lines++ >= kMaxGridLines) return;
                // The first line of a bar is three units wide and starts one unit early, which
                // keeps it centred on the position of a thin line.
                if (j == 0)
                    fBitmap.DrawFilledRect(sdRect{coordOf(x + width * t - 1.0), y, 3, height}, colour, 0, alpha);
                else
                    fBitmap.DrawFilledRect(sdRect{coordOf(x + width * t), y, 1, height}, colour, 0, alpha);
                // Tested after drawing, so the line at the right edge is still drawn.
                if (!(t < 1.0)) return;
            }
        }
    }

    //==== data views ====

    void drawMidiNotes() {
        // Each record is eight bytes: a 32-bit time, then status, note and velocity; the last byte
        // isn't read. An incomplete record at the end has been cut off.
        const std::vector<char> events = readBlob(fContext.fStore, in(8), 8);
        const double beats = op(7);
        if (events.empty() || beats * 4.0 == 0.0) return;
        // Comes to 1920 ticks per beat. For 4 beats that is 7680, so a note at tick 3840 lies
        // halfway across.
        const double ticks = beats * 4.0 * 1920.0 * 0.25;
        const double x = op(1), y = op(2), width = op(3), height = op(4), alpha = op(6), s = op(10);
        const uint32_t colour = colourOf(op(5));
        const int32_t mode = in(9);
        for (size_t e = 0; e < events.size(); e += 8) {
            const int32_t time = readLittle32(&events[e]);
            const unsigned status = uint8_t(events[e + 4]), note = uint8_t(events[e + 5]), velocity = uint8_t(events[e + 6]);
            // The low four bits hold the MIDI channel, so note-ons of all channels pass and other
            // messages are skipped.
            if ((status & 0xF0) != 0x90) continue;
            const double p = double(time) / ticks;
            if (!(p <= 1.0)) continue;
            // Velocity scales opacity between half and full: 127 keeps the whole alpha, 64 about
            // three quarters.
            const unsigned char a = alphaOf(alpha * (0.5 * velocity / 127.0 + 0.5));
            const int category = std::clamp(midiNoteNumberToCategory(int(note)), 0, 5);
            // A non-zero mode places notes by velocity, 127 at the top, and the category picks the
            // symbol. Mode 0 places them in six rows by category.
            if (mode != 0) {
                const double px = x + p * width, py = y + (1.0 - velocity / 127.0) * height;
                if (category == 4) {
                    fBitmap.LinesBegin(fc(px - 0.6 * s), fc(py - 0.6 * s), 1.6f);
                    fBitmap.LinesLineTo(fc(px + 0.6 * s), fc(py + 0.6 * s));
                    // Moves without drawing, so the two strokes of the cross go out in a single
                    // LinesDraw.
                    fBitmap.LinesMoveTo(fc(px + 0.6 * s), fc(py - 0.6 * s));
                    fBitmap.LinesLineTo(fc(px - 0.6 * s), fc(py + 0.6 * s));
                    fBitmap.LinesDraw(colour, SD_BLEND_COLOR, a);
                } else if (category == 5) {
                    fBitmap.DrawPolyCircle(fc(px), fc(py), fc(0.7 * s), fc(0.7 * s), colour, SD_BLEND_COLOR, a, -1, -1);
                    fBitmap.DrawPolyCircle(fc(px), fc(py), fc(0.5 * s), fc(0.5 * s), 0x000000, SD_BLEND_COLOR, 255, -1,
                                           -1);
                } else {
                    fBitmap.PolygonBegin(fc(px), fc(py - 0.5 * s));
                    fBitmap.PolygonLineTo(fc(px), fc(py + 0.5 * s));
                    fBitmap.PolygonLineTo(fc(px + s), fc(py));
                    fBitmap.PolygonDraw(colour, SD_BLEND_COLOR, a);
                }
                continue;
            }
            // The last four units are treated apart. With a width of 200 the limit is 0.98; a
            // later note becomes a bar four units wide at x + 196 instead of a triangle reaching
            // past the edge.
            const double usable = 1.0 - 4.0 / width;
            if (p < usable) {
                // The extra 0.5 aims at the middle of the row: category 2 in a height of 60 lies
                // 25 below y.
                const double px = x + p * width, cy = y + (category + 0.5) * height / 6.0;
                fBitmap.PolygonBegin(fc(px), fc(cy - height / 12.0));
                fBitmap.PolygonLineTo(fc(px), fc(cy + height / 12.0));
                fBitmap.PolygonLineTo(fc(px + 0.02 * width), fc(cy));
                fBitmap.PolygonDraw(colour, SD_BLEND_COLOR, a);
            } else {
                fBitmap.DrawFilledRect(sdRect{coordOf(x + width * usable), coordOf(y + category * height / 6.0), 4,
                                              coordOf(height / 6.0)},
                                       colour, SD_BLEND_COLOR, a);
            }
        }
    }

    // Runs from black through blue, magenta, red and yellow to white in steps of 0.2. At 0.5 red
    // is full, green is 0 and blue is 1 - 0.5, giving 255, 0, 127. The ramps divide by 0.2 because
    // each of them is that wide.
    static uint32_t heat(float v) {
        auto ramp = [v](float iFrom, float iTo) {
            if (v < iFrom) return 0.0f;
            if (v > iTo) return 1.0f;
            return (v - iFrom) / 0.2f;
        };
        const uint32_t r = uint32_t(std::clamp(toInt(ramp(0.2f, 0.4f) * 255.0f), 0, 255));
        const uint32_t g = uint32_t(std::clamp(toInt(ramp(0.6f, 0.8f) * 255.0f), 0, 255));
        const float b = ramp(0.0f, 0.2f) - ramp(0.4f, 0.6f) + ramp(0.8f, 1.0f);
        return r << 16 | g << 8 | uint32_t(std::clamp(toInt(b * 255.0f), 0, 255));
    }

    void drawValueBars() {
        const std::vector<int32_t> ids = readIds(fContext.fStore, in(5));
        const int64_t n = in(6);
        if (ids.size() < 3 || n <= 0) return;
        // The first two ids of the list aren't values, so the bars start at the third. At least
        // three ids are needed for anything to appear.
        const int64_t count = std::min<int64_t>(n, int64_t(ids.size()) - 2);
        const int64_t x = co(1), y = co(2), width = co(3), height = co(4), gap = co(7);
        // Cells are sized by the requested number, not by the ids found, so a short list leaves
        // space free at the right.
        const int64_t cell = toCoord(float(width) / float(n));
        const int64_t bar = cell - gap;
        const int32_t style = in(8);
        const uint32_t colour = colourOf(op(9));
        for (int64_t k = 0; k < count; ++k) {
            const float v = getFloat(fContext.fStore, ids[size_t(k + 2)]);
            if (style == 1) {
                int64_t barHeight = toCoord(v * float(height));
                // An even height keeps the bar centred. For a height of 100 and a value of 0.25,
                // 25 becomes 26 and the top is 37, so the bar covers 37 to 63 around the middle at
                // 50.
                if (barHeight & 1) ++barHeight;
                const int64_t top = y + toCoord((float(height) - v * float(height)) * 0.5f);
                fBitmap.DrawFilledRect(rectOf(x + k * cell, top, cell - 2 * gap, barHeight), colour, 0, alphaOf(v));
            } else if (style == 2) {
                // This style advances by the bar width instead of the cell, so the coloured fields
                // touch and the gaps add up at the right end.
                fBitmap.DrawFilledRect(rectOf(x + k * bar, y, bar, height), heat(v), 0, 0xE5);
            } else {
                return;
            }
        }
    }

    void drawWaveAndHits() {
        const int64_t x = co(1), y = co(2), width = co(3), height = co(4);
        const uint32_t colour1 = colourOf(op(5)), colour2 = colourOf(op(7));
        const unsigned char alpha1 = alphaOf(op(6)), alpha2 = alphaOf(op(8));
        if (in(9) != -1 && width > 0) {
            const std::vector<char> bytes = readBlob(fContext.fStore, in(9), 4);
            const int64_t values = int64_t(bytes.size() / 4);
            const int64_t midY = y + (height >> 1) - 10;
            int64_t previous = 0;
            // Drawn from right to left, one float per column, so previous is the neighbour on the
            // right.
            for (int64_t c = std::min(width, values) - 1; c >= 0; --c) {
                float v;
                std::memcpy(&v, &bytes[size_t(c) * 4], 4);
                const int64_t half = toInt(std::fabs(v * 0.5f) * float(height - 20));
                // Zero, NaN and values far out of range are drawn as a single pixel. An infinite
                // sample saturates in toInt and is caught by the upper bound.
                if (half == 0 || half < -height || half > height)
                    fBitmap.DrawFilledRect(rectOf(x + c, midY, 1, 1), colour1, SD_BLEND_COLOR, alpha1);
                else
                    softEndedBar(fBitmap, x + c, midY, half, previous, colour1, SD_BLEND_COLOR, alpha1);
                previous = half;
            }
        }
        if (in(10) == -1) return;
        const std::vector<char> bytes = readBlob(fContext.fStore, in(10), sizeof(hitpoint_s));
        std::vector<hitpoint_s> hits(bytes.size() / sizeof(hitpoint_s));
        // Copied instead of reading the records in place because a byte buffer needn't be aligned
        // for the struct.
        if (!hits.empty()) std::memcpy(hits.data(), bytes.data(), hits.size() * sizeof(hitpoint_s));
        if (hits.empty()) return;
        float maxCentroid = 0.0f;
        // Taken over all hits, before filtering, so the relative number in a label doesn't change
        // when the thresholds move.
        for (const hitpoint_s& hit : hits) maxCentroid = std::max(maxCentroid, hit.spectralCentroid);
        const float onset = op(11), peak = op(12), energy = op(13);
        std::vector<int32_t> columns;
        std::vector<const hitpoint_s*> kept;
        for (const hitpoint_s& hit : hits) {
            // A hit has to exceed all three thresholds; one equal to a threshold is dropped.
            if (!(hit.peakVal > peak && hit.transVal > onset && hit.fpEnergy > energy)) continue;
            kept.push_back(&hit);
            columns.push_back(coordOf(hit.samplePosFrac * double(width) + double(x)));
        }
        // All hit lines are drawn before any of the details, so no line crosses the bands or text
        // of an earlier hit.
        for (size_t h = 0; h < kept.size(); ++h)
            fBitmap.DrawFilledRect(rectOf(columns[h], y, 1, height), colour2, SD_BLEND_COLOR, alpha2);
        if (in(14) == 0) return;
        const sdFont* font = fContext.fCurrentFont;
        for (size_t h = 0; h < kept.size(); ++h) {
            const int64_t xh = columns[h];
            for (int b = 0; b < 9; ++b) {
                // A band value of 1 reaches a quarter of the height, and at least one unit is
                // drawn. The nine bands take every second column from 1 to 17 right of the line,
                // which leaves the label at 20 free.
                const int64_t bandHeight =
                    std::max<int64_t>(1, toCoord(kept[h]->fingerPrint[b] * float(height) * 0.25f));
                fBitmap.DrawFilledRect(rectOf(xh + 1 + 2 * b, y + height - bandHeight, 1, bandHeight), colour1,
                                       SD_BLEND_COLOR, alpha2);
            }
            if (!font || font->IsEmpty()) continue;
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", double(kept[h]->spectralCentroid / maxCentroid));
            fBitmap.DrawText(text, *font, coordOf(xh + 20), coordOf(y + height - 1), colour1, 0, 0, SD_BLEND_COLOR, 255);
            std::snprintf(text, sizeof text, "%.2f", double(kept[h]->fpEnergy));
            fBitmap.DrawText(text, *font, coordOf(xh + 20), coordOf(y + height - 10), colour1, 0, 0, SD_BLEND_COLOR,
                             255);
        }
    }

    std::vector<float> readValues(int32_t iListId, int64_t iCount) const {
        const std::vector<int32_t> ids = readIds(fContext.fStore, iListId);
        // Limits the count to the ids present and takes a negative one as 0. Unlike the lists in
        // drawValueBars and drawLevelHistory, this one holds values from its first id.
        std::vector<float> values(size_t(std::clamp<int64_t>(std::min<int64_t>(iCount, int64_t(ids.size())), 0,
                                                             int64_t(ids.size()))));
        for (size_t k = 0; k < values.size(); ++k) values[k] = getFloat(fContext.fStore, ids[k]);
        return values;
    }

    void drawPolarCurve() {
        const int64_t x = co(1), y = co(2), width = co(3), height = co(4);
        const int64_t count = in(10);
        const int32_t mode = in(11);
        const std::vector<float> a = readValues(in(8), count);
        const std::vector<float> b = mode != 0 ? readValues(in(9), count) : std::vector<float>();
        const int64_t cx = x + (width + 1) / 2, cy = y + (height + 1) / 2;
        const int64_t d = (width + 4) / 8;
        const float r = float(height) * 0.5f;
        auto curveAt = [&](const std::vector<float>& iValues, int64_t iCentre) {
            const size_t n = iValues.size();
            // A single value has no outline, so fewer than two draw nothing.
            if (n < 2) return;
            const float ox = float(iCentre), oy = float(cy);
            fBitmap.LinesBegin(fc(ox), fc(oy + iValues[0] * r), fc(op(5)));
            for (size_t k = 1; k < n; ++k) {
                // The angle starts at the bottom and turns toward the right: with four values they
                // lie below, right, above and left of the centre. A value of 1 reaches half the
                // height.
                const double phi = 2.0 * std::numbers::pi * double(k) / double(n);
                fBitmap.LinesLineTo(fc(ox + std::sin(phi) * iValues[k] * r), fc(oy + std::cos(phi) * iValues[k] * r));
            }
            // Returns to the first point, since the loop stops one step short of the full turn.
            fBitmap.LinesLineTo(fc(ox), fc(oy + iValues[0] * r));
            fBitmap.LinesDraw(colourOf(op(6)), SD_BLEND_COLOR, alphaOf(op(7)));
        };
        // Mode 0 centres one curve and mode 1 sets two side by side, each about an eighth of the
        // width off centre. Other modes draw the first curve at its left position and leave the
        // right one empty.
        if (mode == 0) {
            curveAt(a, cx);
        } else if (mode == 1) {
            curveAt(a, cx - d);
            curveAt(b, cx + d);
        } else {
            curveAt(a, cx - d);
        }
    }

    //==== the level history ====

    void drawLevelHistory() {
        const int64_t x = co(1), y = co(2), w = co(3), h = co(4);
        const uint32_t colour1 = colourOf(op(5)), colour2 = colourOf(op(10));
        const float baseAlpha = op(6);
        const unsigned char alpha = alphaOf(baseAlpha);
        const int32_t style = in(9);
        const bool hasEvents = in(11) != -1;
        const int32_t mode = in(13);
        const float floorDb = op(14), c = op(15);
        const int64_t margin = co(16), extra = co(17);
        cClipScope clip(fBitmap, rectOf(x, y, w, h));

        const std::vector<int32_t> idsA = readIds(fContext.fStore, in(7));
        // The list's third id holds the current position and the values follow from the fourth,
        // hence the 3. Columns beyond the stored history aren't drawn.
        const int64_t n = std::min<int64_t>(w + extra, int64_t(idsA.size()) - 3);
        if (n <= 0) return;
        // The second modulo brings negative numbers into range: with n = 100, -1 first stays -1
        // and then becomes 99.
        auto wrap = [n](int64_t iIndex) { return ((iIndex % n) + n) % n; };
        const int64_t pos = wrap(toInt(getFloat(fContext.fStore, idsA[2])));
        auto read = [&](const std::vector<int32_t>& iIds) {
            // Entries without an id stay 0, so all three series have n values and share one index.
            std::vector<float> values(size_t(n), 0.0f);
            for (int64_t k = 0; k < n && k + 3 < int64_t(iIds.size()); ++k)
                values[size_t(k)] = getFloat(fContext.fStore, iIds[size_t(k + 3)]);
            return values;
        };
        std::vector<float> va = read(idsA);
        std::vector<float> vb = style != 1 ? read(readIds(fContext.fStore, in(8))) : std::vector<float>(size_t(n), 0.0f);
        std::vector<float> vc = hasEvents ? read(readIds(fContext.fStore, in(11))) : std::vector<float>(size_t(n), 0.0f);

        // Style 4 takes its second series as stored, with neither gain nor curve.
        const bool mapB = style != 4;
        if (in(12) != -1) {
            const float g = getFloat(fContext.fStore, in(12));
            for (float& v : va) v *= g;
            if (mapB)
                for (float& v : vb) v *= g;
            // Multiplying the code directly would change its class, so only the level in its
            // fraction is scaled.
            for (float& v : vc) v = DisplayList::eventCodeWithGain(v, g);
        }
        auto mapLevel = [&](float v) {
            if (mode == 1) {
                // With a floor of -60, a level of 0.1 is -20 dB and maps to 40 / 60, about 0.67,
                // before the curve. Silence gives minus infinity and lands on the floor, so it
                // maps to 0. Levels above 10 dB are cut there.
                float d = std::min(20.0f * std::log10(std::fabs(v)), 10.0f);
                if (d < floorDb) d = floorDb;
                const float range = std::fabs(floorDb);
                return curve((d + range) / range, c);
            }
            return c != 0.5f ? curve(v, c) : v;
        };
        if (mode == 1 || c != 0.5f) {
            for (float& v : va) v = mapLevel(v);
            if (mapB)
                for (float& v : vb) v = mapLevel(v);
            for (float& v : vc) {
                // The curve applies to the fraction alone, and the result stays below 1 so that
                // the class survives.
                const float t = whole(v);
                v = clampf(mapLevel(v - t), 0.0f, 0.9999f) + t;
            }
        }

        const int64_t e = h - 2 * margin, top = y + margin, hh = e >> 1, mid = top + hh, bottom = top + e;
        const int64_t limit = margin + e;
        // Keeps bar lengths from going negative, which could happen when the margins take more
        // than the height, and cuts saturated values.
        auto limited = [limit](int64_t iHalf) { return std::max<int64_t>(0, std::min(iHalf, limit)); };
        auto bars = [&]() {
            int64_t previous = 0;
            for (int64_t k = 0; k < n; ++k) {
                // Slot pos is the newest and sits at the right edge; each step left goes back one.
                // The louder of a slot and the one before it is shown, and slot 0 is paired with
                // itself rather than with the far end of the ring.
                const int64_t i = wrap(pos - k), j = i == 0 ? i : i - 1;
                const float v = std::max(std::fabs(va[size_t(i)]), std::fabs(va[size_t(j)]));
                const int64_t a = limited(toInt(v * 0.5f * float(e)));
                softEndedBar(fBitmap, x + w - k, mid, a, previous, colour1, SD_BLEND_COLOR, alpha);
                previous = a;
            }
        };
        auto line = [&](const std::vector<float>& iValues, uint32_t iColour, bool iFromBottom) {
            for (int64_t k = 0; k < n; ++k) {
                const float v = iValues[size_t(wrap(pos - k))];
                const float px = float(x + w - k);
                // From the bottom, 0 lies at mid + hh and 1 at the centre line; otherwise 0 lies
                // on the centre line and 1 at the top.
                const float py = iFromBottom ? float(mid + hh) - v * float(hh) : float(mid) - v * float(hh);
                if (k == 0)
                    fBitmap.LinesBegin(fc(px), fc(py), 2.0f);
                else
                    fBitmap.LinesLineTo(fc(px), fc(py));
            }
            fBitmap.LinesDraw(iColour, SD_BLEND_COLOR, alpha);
        };
        auto stroke = [&](float iX, float iY0, float iY1, uint32_t iColour) {
            fBitmap.LinesBegin(fc(iX), fc(iY0), 1.0f);
            fBitmap.LinesLineTo(fc(iX), fc(iY1));
            fBitmap.LinesDraw(iColour, SD_BLEND_COLOR, alpha);
        };

        switch (style) {
            case 0:
            case 1:
            case 2: bars(); break;
            case 3:
            case 4:
                for (int64_t k = 0; k < n; ++k) {
                    const size_t i = size_t(wrap(pos - k));
                    const float col = float(x + w - k), m = float(mid), half = float(hh);
                    stroke(col, m - va[i] * half, m + va[i] * half, colour1);
                    // Style 3 mirrors the second series around the centre line like the first;
                    // style 4 draws it only above.
                    stroke(col, m - vb[i] * half, style == 3 ? m + vb[i] * half : m, colour2);
                }
                break;
            case 5:
                bars();
                line(vb, colour2, false);
                break;
            case 6: {
                int64_t previous = 0;
                int counter = 0;
                for (int64_t k = 0; k < n; ++k) {
                    // This style walks from the oldest slot, just after pos, to the newest,
                    // because the highlight below has to fade in the direction of time.
                    const int64_t i = wrap(pos + 1 + k), j = i == 0 ? i : i - 1;
                    const float v = std::max(va[size_t(j)], va[size_t(i)]);
                    const int64_t a = limited(toInt(v * float(e)));
                    const int32_t eventClass = toInt(vc[size_t(i)]);
                    // Classes other than 0, 3 and 5 start a highlight lasting 20 columns; a
                    // further event restarts it.
                    if (eventClass != 0 && eventClass != 3 && eventClass != 5) counter = 20;
                    float columnAlpha = baseAlpha;
                    if (counter > 0) {
                        // The alpha begins at 0.8 and falls back to the base along a steep curve.
                        // Halfway, at 10, the curve gives 0.1, so a base of 0.3 is already down to
                        // 0.35.
                        columnAlpha = curve(float(counter) / 20.0f, 0.1f) * (0.8f - baseAlpha) + baseAlpha;
                        --counter;
                    }
                    // The bar is centred on the bottom line, so its upper half shows the level;
                    // the clip set at the start cuts what falls below the box.
                    softEndedBar(fBitmap, x - extra + k, bottom, a, previous, colour1, 0, alphaOf(columnAlpha));
                    previous = a;
                }
                break;
            }
            case 7:
                bars();
                for (int64_t k = 0; k < n; ++k)
                    if (vc[size_t(wrap(pos - k))] != 0.0f)
                        fBitmap.DrawFilledRect(rectOf(x + w - 1 - k, top, 1, e), kEventGreen, SD_BLEND_COLOR, 0xE5);
                break;
            case 8:
            case 9: {
                line(va, colour1, style == 9);
                // An operand of -1 shows the second line unconditionally; otherwise the named
                // object switches it off while its value is 0.
                const bool enabled = in(18) == -1 || getFloat(fContext.fStore, in(18)) != 0.0f;
                if (enabled) line(vb, colour2, style == 9);
                break;
            }
            default: break;
        }

        // Style 7 has already drawn its events as full-height lines and gets no markers.
        if (style == 7 || !hasEvents) return;
        // Must match the scale of the bars: style 6 rises from the bottom over the full height,
        // the others from the centre over half of it.
        const int64_t scaleHeight = style == 6 ? e : hh;
        const float base = float(top + scaleHeight);
        for (int64_t k = 0; k < n; ++k) {
            const float v = vc[size_t(wrap(pos - k))];
            if (v == 0.0f) continue;
            const int32_t eventClass = toInt(v);
            const float f = (v - float(eventClass)) * float(scaleHeight);
            uint32_t colour = kEventGreen;
            unsigned char markerAlpha = 206;
            float s = 5.0f;
            if (eventClass == 3) {
                colour = 0xC72A1A;
                markerAlpha = 255;
                s = 4.0f;
            } else if (eventClass == 5) {
                colour = colour1;
                // For a base alpha of 0.4 this is 256 - 127 = 129, about 0.5, so the marker stands
                // out slightly from the bars in the same colour.
                markerAlpha = static_cast<unsigned char>((256 - int64_t(toInt((1.0f - baseAlpha - 0.1f) * 255.0f))) & 0xFF);
                s = 4.0f;
            }
            const float col = float(x + w - k);
            // The marker floats above its level by its own size, so it doesn't cover the end of
            // the bar.
            const float ym = base - (f + s);
            fBitmap.PolygonBegin(fc(col), fc(ym - s / 2.0f));
            fBitmap.PolygonLineTo(fc(col), fc(ym + s / 2.0f));
            fBitmap.PolygonLineTo(fc(col + s), fc(ym));
            fBitmap.PolygonDraw(colour, SD_BLEND_COLOR, markerAlpha);
            // Styles 4 and 6 have nothing mirrored below the centre, so they need no second
            // marker.
            if (style == 4 || style == 6) continue;
            const float y2 = float(mid) + f + s;
            fBitmap.PolygonBegin(fc(col - 1.0f), fc(y2 - 2.5f));
            fBitmap.PolygonLineTo(fc(col - 1.0f), fc(y2 + 2.5f));
            fBitmap.PolygonLineTo(fc(col + 4.0f), fc(y2));
            fBitmap.PolygonDraw(colour, SD_BLEND_COLOR, markerAlpha);
        }
    }

    cDisplayListContext& fContext;
    sdBitmap& fBitmap;
    const float* fList;
    int64_t fCount;
    // The index of the current command's opcode; op, in and co are all relative to it.
    int64_t fAt = 0;
    sdRect fStartClip{};
    // May point at fLocalClipStack in this same object, so the interpreter must not be copied or
    // moved.
    std::vector<sdRect>* fClipStack = nullptr;
    std::vector<sdRect> fLocalClipStack;
};

} // namespace

// A missing list or bitmap draws nothing. Unknown opcodes and fonts throw out of this call after
// the earlier commands have been drawn. A clip that the list pushes and doesn't pop stays set on
// the bitmap afterwards.
void drawFromFloatSpec(cDisplayListContext& ioContext, int iCount, const float* iList) {
    if (iCount <= 0 || !iList || !ioContext.fBitmap) return;
    cInterpreter(ioContext, iCount, iList).run();
}

// The window's frame drawing: the host asks for a rectangle, the window picks the
// resolution, lets the script function draw build a display list per pass (or once for all
// invalidated rectangles), renders it over the background into the window image and returns
// pixel rectangles that point into that image. Debug aids: a random tint per repainted area,
// a banner while verbose tracing is on, the timing overlay and modes that skip work.
#include "MarzelGUI.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelGUIDisplayList.h"
#include "MarzelGlobals.h"

#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

// On the first pass with profilingStartup set, the chunk stops the profiler and clears that flag,
// so later passes skip this step. The form "draw and draw()" lets a script without a draw function
// pass quietly instead of raising a call of nil.
constexpr const char* kDrawChunk =
    "if profilingStartup then luaProfileEnable(false); profilingStartup = false end; return draw and draw()";
constexpr const char* kBadClip = "draw() BAD CLIP COORDS!";
constexpr const char* kMissingCount = "draw() missing GUIPrimitivesN!";
constexpr const char* kMissingList = "draw() missing GUIPrimitives!";
constexpr const char* kLuaDrawException = "cLuaGGUIWindow lua draw exception: ";
constexpr const char* kDrawCaught = "cLuaGGUIWindow draw caught exception: ";
constexpr const char* kDrawCaughtUnknown = "cLuaGGUIWindow draw caught unknown exception";
constexpr const char* kVerboseBanner = "VERBOSE TRACING IS ON !    <#>    ";
constexpr int32_t kSpareEntries = 20;  // operands read past a cut list stay inside the buffer
constexpr uint32_t kBandColour = 0x222222u;
constexpr uint32_t kNoTint = 0x808080u;
constexpr int kBlendCopy = 0, kBlendAdd = 2, kBlendAlpha = 5;
constexpr int32_t kHistoryLength = 128;

void setGlobal(lua_State* L, const char* iName, int32_t iValue) {
    lua_pushnumber(L, lua_Number(iValue));
    lua_setglobal(L, iName);
}

} // namespace

// No exception leaves this method: both handlers turn it into an alert, and the timing at the end
// runs after a failed frame too. oDoubleResolution is written only once the resize has succeeded;
// if that throws, the caller's value stays.
void cLuaGGUIWindow::draw(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                          std::vector<PlugWrap::cPixelDataRect>& oRects, float iDisplayScale,
                          bool& oDoubleResolution) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose != 0);
    scope("draw: %d %d %d %d", int(iX), int(iY), int(iWidth), int(iHeight));
    // Read once, so the depth increment below and the decrement at the end agree even if
    // fMeasureDraw changes during the draw.
    const bool measuring = fMeasureDraw;
    // Only the outermost of nested draws starts the clock; inner ones just raise the depth.
    if (measuring && fDrawDepth++ == 0) fDrawStart = std::chrono::steady_clock::now();
    try {
        const float override = fMarzelRetinaOverride;
        // An override of 1 forces double resolution, -1 leaves the choice to zoom and display
        // scale, and other values force single. Zoom 1 on a display scale of 2 gives 2 and so
        // double; zoom 0.5 on the same display gives exactly 1 and stays single.
        const bool retina = override != -1.0f ? override == 1.0f : float(fMarzelZoom) * iDisplayScale > 1.0f;
        // Must come before the passes: it adopts the size last requested, may replace the window
        // image, and then empties fInvalidatedRects, which makes drawPasses repaint the whole
        // window.
        doInternalResizeIfNeeded(retina, false);
        oDoubleResolution = fRetina;
        // The current frame is not in this value, because its time is added only at the end of the
        // call. For example, 6000 microseconds over 3 frames are stored as 2.0, and no finished
        // frame gives 0.
        if (measuring && !fMeasuredDrawTimeHistory.fIds.empty()) {
            // Each element: the mean time of the frames since the previous one, in milliseconds.
            const float frame = fDrawCount > 0 ? float(double(fDrawSumMicros) / double(fDrawCount) / 1000.0) : 0.0f;
            const int32_t next = nextQueuePosition(fMeasuredDrawTimeHistory);
            fStore->setFloat(fMeasuredDrawTimeHistory.fIds[size_t(next)], frame);
            fStore->setFloat(fMeasuredDrawTimeHistory.fBaseId, float(next));
            fDrawSumMicros = fDrawCount = fDrawMaxMicros = 0;
        }
        if (!Tavik::alertIsActive() && fLua) drawPasses(iX, iY, iWidth, iHeight, oRects);
    } catch (const std::exception& e) {
        const bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        alertException(Tavik::getGeneralErrorMessage(outOfMemory) + kDrawCaught + e.what());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kDrawCaughtUnknown).c_str());
    }
    // Reached after success and failure alike, which brings the depth back to 0 for the next
    // frame. Nested draws are not counted separately: their time is already part of the outermost
    // one.
    if (measuring && fDrawDepth > 0 && --fDrawDepth == 0) {
        const int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - fDrawStart)
                                    .count();
        fDrawSumMicros += elapsed;
        fDrawCount += 1;
        fDrawMaxMicros = std::max(fDrawMaxMicros, elapsed);
        fDrawStart = {};
    }
}

// Turns the host's request into passes. The request only decides whether the queued rectangles are
// enough; what is painted and returned is those rectangles or the whole window, never the
// requested rectangle as such.
void cLuaGGUIWindow::drawPasses(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                std::vector<PlugWrap::cPixelDataRect>& oRects) {
    // A window of no size draws nothing and returns nothing.
    if (fWidth <= 0 || fHeight <= 0 || !fWindowImage.GetSurface()) {
        fInvalidatedRects.clear();
        return;
    }
    if (iX == 0 && iY == 0 && iWidth == fWidth && iHeight == fHeight) {
        fInvalidatedRects.clear();
    } else if (!fInvalidatedRects.empty()) {
        // A request that reaches outside the box around the queued rectangles cannot be served by
        // them, so the list is dropped and the whole window painted. With a box from 10 to 60, a
        // request at x 40 of width 30 ends at 70 and does this. The sums are 64-bit so that large
        // host values cannot overflow.
        const sdRect box = boundingBox(fInvalidatedRects);
        if (iX < box.x || iY < box.y || int64_t(iX) + iWidth > box.x + box.width ||
            int64_t(iY) + iHeight > box.y + box.height)
            fInvalidatedRects.clear();
    }
    if (fInvalidatedRects.empty()) fInvalidatedRects.push_back(sdRect{0, 0, fWidth, fHeight});
    // A script may queue repaints while it draws: the passes are those invalidated now.
    const std::vector<sdRect> list = fInvalidatedRects;
    const sdRect all = boundingBox(list);
    // With one pass the script draws once for the box around all rectangles, and its list is then
    // rendered for each rectangle. Otherwise the script runs again for each one.
    const bool onePass = float(fForceDoOneLuaPass) == 1.0f;
    const size_t passes = onePass ? 1 : list.size();
    if (gLogUtilsTraceVerbose) Tavik::trace("passes: %d", int(passes));

    // Mode 3 skips the passes, mode 2 replaces the drawing with one pixel, and mode 1 draws in
    // full but returns no rectangles to the host.
    const float mode = fMarzelDrawPerf;
    if (mode != 3.0f) {
        for (size_t i = 0; i < passes; ++i) {
            const sdRect pass = onePass ? all : list[i];
            if (pass.width <= 0 || pass.height <= 0) continue;
            // Checked before any pixel is touched, since the code below computes addresses from
            // the rectangle without testing them. The exception ends the whole draw, not just this
            // pass.
            if (pass.x + pass.width > fWidth || pass.y + pass.height > fHeight)
                MARZEL_THROW(std::runtime_error(kBadClip));
            if (mode == 2.0f) {
                // Only the cost of the rest: one pixel of random colour per rectangle.
                const int32_t scale = fRetina ? 2 : 1;
                uint32_t colour = 0xFF000000u;
                // One generator step for each of the three colour bytes, taken from bit 16 upwards
                // because the low bits of such a generator repeat after short periods. The alpha
                // byte is already set to 255.
                for (int shift = 0; shift < 24; shift += 8) {
                    fDebugRandom = fDebugRandom * 1103515245u + 12345u;
                    colour |= ((fDebugRandom >> 16) & 0xFFu) << shift;
                }
                // Rectangles are in logical units, the image in real pixels. At double resolution,
                // x 10 and y 5 in an image 800 pixels wide give 5 * 2 * 800 + 10 * 2 = 8020.
                fWindowImage._access_bits()[size_t(pass.y) * scale * size_t(fWindowImage.GetWidth()) +
                                            size_t(pass.x) * scale] = colour;
                appendPixelRect(pass, oRects);
                continue;
            }
            // Needed although renderDisplayList sets its own clip: with script drawing off that
            // step is skipped, and this clip then confines the tint and the overlays to the pass.
            fWindowImage.SetClipRect(pass);
            drawPass(pass, onePass ? &list : nullptr);
            // Comes after all drawing of the pass, so the pixels end up opaque whatever alpha the
            // blending left.
            markPixelsOpaque(pass);
            if (mode != 1.0f) appendPixelRect(pass, oRects);
        }
    }
    fInvalidatedRects.clear();
    fGlobals->userResourceCache_updateTime();
}

// Runs the script, renders its list, then adds the tint and the overlays on top. A null
// iOnePassList means the list is rendered for iPass alone.
void cLuaGGUIWindow::drawPass(const sdRect& iPass, const std::vector<sdRect>* iOnePassList) {
    lua_State* L = fLua->getLua()->getState();
    // The script must see these before it draws. X2 and Y2 are the edges just past the rectangle:
    // x 10 with width 50 gives 10 and 60.
    setGlobal(L, "clipX1", iPass.x);
    setGlobal(L, "clipY1", iPass.y);
    setGlobal(L, "clipX2", iPass.x + iPass.width);
    setGlobal(L, "clipY2", iPass.y + iPass.height);
    if (fScriptDrawing) {
        try {
            fLua->doString(kDrawChunk, "");
        } catch (const std::exception& e) {
            // The flag stays off for the following passes, so a failing script raises one alert
            // and not one per frame, while the tint and the overlays go on.
            fScriptDrawing = false;
            Tavik::alert((std::string(kLuaDrawException) + e.what()).c_str());
        } catch (...) {
            fScriptDrawing = false;
            Tavik::alert((std::string(kLuaDrawException) + "UNKNOWN").c_str());
        }
    }
    // Tested again because the handlers above may just have cleared it, and the primitives of an
    // aborted draw may be half built. Errors from readDisplayList go to the handler in draw and
    // leave the flag as it is.
    if (fScriptDrawing) {
        const int32_t count = readDisplayList();
        if (iOnePassList) {
            for (const sdRect& clip : *iOnePassList) renderDisplayList(clip, count);
        } else {
            renderDisplayList(iPass, count);
        }
    }
    if (float(fDebugRenderArea) != 0.0f) {
        fDebugRandom = fDebugRandom * 1103515245u + 12345u;
        const uint32_t first = (fDebugRandom >> 16) & 0x7FFFu;
        fDebugRandom = fDebugRandom * 1103515245u + 12345u;
        const uint32_t second = (fDebugRandom >> 16) & 0x7FFFu;
        // The rectangle is the whole window, but the clip limits the tint to the area being
        // repainted. The mask keeps each channel at 63 or less: 5 and 2 give 20005, or 0x4E25,
        // which becomes 0x0E25.
        fWindowImage.DrawFilledRect(sdRect{0, 0, fWidth, fHeight}, (first + second * 10000u) & 0x3F3F3Fu, kBlendAdd,
                                    255);
    }
    drawOverlays();
}

// Copies the script's list into fDisplayList and returns the number of entries. The Lua stack is
// put back to its old height before the return and before both exceptions.
int32_t cLuaGGUIWindow::readDisplayList() {
    lua_State* L = fLua->getLua()->getState();
    const int top = lua_gettop(L);
    lua_getglobal(L, "GUIPrimitivesN");
    // lua_type and not lua_isnumber, which would also accept a string that reads as a number.
    if (lua_type(L, -1) != LUA_TNUMBER) {
        lua_settop(L, top);
        MARZEL_THROW(std::runtime_error(kMissingCount));
    }
    lua_getglobal(L, "GUIPrimitives");
    if (!lua_istable(L, -1)) {
        lua_settop(L, top);
        MARZEL_THROW(std::runtime_error(kMissingList));
    }
    // A count from a script: no more than the table holds and the list may have, never negative.
    const double wanted = lua_tonumber(L, -2);
    const double limit = double(std::min<size_t>(lua_objlen(L, -1), size_t(kMaxDisplayListEntries)));
    // NaN is sorted out first because clamp would let it through, and the range is limited before
    // the cast because converting an out-of-range double to an integer is undefined. With 120
    // entries in the table, 7.9 gives 7, -3 gives 0 and 500 gives 120.
    const int32_t count = std::isnan(wanted) ? 0 : int32_t(std::clamp(std::trunc(wanted), 0.0, limit));
    // The spare entries past the count are not filled below and may still hold values of an
    // earlier, longer list.
    fDisplayList.resize(size_t(count) + kSpareEntries);
    for (int32_t i = 0; i < count; ++i) {
        // Lua tables count from 1, the vector from 0. The pop keeps the table on top for the next
        // round, and an entry that is no number, such as nil, is read as 0.
        lua_rawgeti(L, -1, i + 1);
        fDisplayList[size_t(i)] = float(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    lua_settop(L, top);
    return count;
}

// Can be called repeatedly for one list, as the single-pass mode does: each call sets its clip and
// lays down the background before the list is drawn over it. The context only points at the
// window's own image, caches and clip stack, so it must not outlive the call.
void cLuaGGUIWindow::renderDisplayList(const sdRect& iClip, int32_t iCount) {
    fWindowImage.SetClipRect(iClip);
    drawBackground();
    cDisplayListContext context;
    context.fBitmap = &fWindowImage;
    context.fRetina = fRetina;
    context.fImages = &fImages;
    context.fFonts = &fFonts;
    context.fCurrentFont = fCurrentFont;
    context.fClipStack = &fClipStack;
    context.fStore = fStore;
    context.fReverbGraph = &fReverbGraph;
    drawFromFloatSpec(context, iCount, fDisplayList.data());
}

void cLuaGGUIWindow::drawBackground() {
    if (fBackgroundId == -1) return;
    const cUseCachedResourceInScope<cMarzelGUIBitmap> image(
        getImageEntry(getPotentialRetinaResourceId(fBackgroundId, fRetina)), false);
    if (!image || !image->fBitmap.GetSurface()) return;
    const sdBitmap& bitmap = image->fBitmap;
    const int32_t plugWidth = DisplayList::toCoord(fPlugWidth), plugHeight = DisplayList::toCoord(fPlugHeight);
    // Both sides are logical sizes, so a double-resolution bitmap matches the same plug size as
    // the single one. A match is drawn unscaled and the rest filled: plug 800 by 600 in a window
    // of 1000 by 700 gets a right band of 200 by 700 and a bottom band of 800 by 100, which do not
    // overlap.
    if (bitmap.GetDPIWidth() == plugWidth && bitmap.GetDPIHeight() == plugHeight) {
        fWindowImage.Draw(bitmap, 0, 0, kBlendCopy, 255, kNoTint);
        fWindowImage.DrawFilledRect(sdRect{plugWidth, 0, fWidth - plugWidth, fHeight}, kBandColour);
        fWindowImage.DrawFilledRect(sdRect{0, plugHeight, plugWidth, fHeight - plugHeight}, kBandColour);
    } else {
        fWindowImage.Draw(bitmap, sdRect{0, 0, fWidth, fHeight}, sdRect{0, 0, bitmap.GetDPIWidth(), bitmap.GetDPIHeight()},
                          kBlendCopy, 255, kNoTint);
    }
}

void cLuaGGUIWindow::drawOverlays() {
    const bool verbose = gLogUtilsTraceVerbose != 0;
    if (verbose != fTraceVerbose) {
        fTraceVerbose = verbose;
        // The current pass may cover only part of the window, so a change of the banner needs a
        // full repaint. The flag is stored first, so each change asks once.
        wantRepaint(0, 0, fWidth, fHeight);
    }
    if (fTraceVerbose)
        fWindowImage.DrawText(kVerboseBanner, *fCurrentFont, DisplayList::toCoord(fPlugWidth) / 2,
                              DisplayList::toCoord(fPlugHeight) - 3, 0xFF0000u, 1, 0, kBlendAlpha, 255);
    if (fStore->getFloat(fMeasurePerformanceId) != 0.0f) drawPerformanceOverlay();
}

// Works in two rounds because the curves share one scale: the first collects the values and finds
// their common maximum, the second draws them. Both must skip the same histories.
void cLuaGGUIWindow::drawPerformanceOverlay() {
    const int32_t flags = DisplayList::toInt(fStore->getFloat(fMeasurePerformanceId));
    fWindowImage.DrawFilledRect(sdRect{10, 5, 178, 30}, 0xFF000000u);
    fWindowImage.DrawLine(11, 34, 139, 34, 0x333333u, kBlendCopy, 255);
    const struct {
        int32_t bit;
        const Model::cCircularQueue* queue;
        uint32_t colour;
    } kHistories[] = {{1, &fMeasuredDrawTimeHistory, 0xFF0000u},
                      {2, &fMeasuredMouseTimeHistory, 0xFFBB00u},
                      {4, &fMeasuredProcessTimeHistory, 0x0088FFu}};
    float values[3][kHistoryLength] = {};
    // Tiny but not zero, so the divisions below stay defined when all values are 0.
    float maximum = 1e-11f;
    for (int h = 0; h < 3; ++h) {
        const auto& history = kHistories[h];
        if (!(flags & history.bit) || history.queue->fIds.size() < size_t(kHistoryLength)) continue;
        // The slot to be written next holds the oldest value, so reading starts there and wraps.
        // From slot 100, step 27 reads slot 127 and step 28 reads slot 0.
        const int64_t oldest = nextQueuePosition(*history.queue);
        for (int32_t k = 0; k < kHistoryLength; ++k) {
            values[h][k] = fStore->getFloat(history.queue->fIds[size_t((oldest + k) % kHistoryLength)]);
            if (values[h][k] > maximum) maximum = values[h][k];
        }
    }
    for (int h = 0; h < 3; ++h) {
        const auto& history = kHistories[h];
        if (!(flags & history.bit) || history.queue->fIds.size() < size_t(kHistoryLength)) continue;
        // The maximum lands on y 5 and zero on the base line at 34; half the maximum gives 19.5.
        fWindowImage.LinesBegin(11.0f, 34.0f - 29.0f * values[h][0] / maximum, 1.6f);
        for (int32_t k = 1; k < kHistoryLength; ++k)
            fWindowImage.LinesLineTo(float(k + 11), 34.0f - 29.0f * values[h][k] / maximum);
        fWindowImage.LinesDraw(history.colour, kBlendAlpha, 255);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%f", double(maximum));
    fWindowImage.DrawText(text, *fCurrentFont, 138, 20, 0xFFFFFFu, 0, 0, kBlendAlpha, 255);
    // The peak as a rate per second, for values in milliseconds: 4 gives 250.
    std::snprintf(text, sizeof text, "%f", 1000.0 / double(maximum));
    fWindowImage.DrawText(text, *fCurrentFont, 138, 33, 0xFFFFFFu, 0, 0, kBlendAlpha, 255);
}

// Sets the alpha byte and leaves the colour alone. The rectangle must lie inside the image, as
// nothing is checked here.
void cLuaGGUIWindow::markPixelsOpaque(const sdRect& iRect) {
    const size_t scale = fRetina ? 2 : 1, stride = size_t(fWindowImage.GetWidth());
    const size_t x0 = size_t(iRect.x) * scale, x1 = size_t(iRect.x + iRect.width) * scale;
    const size_t y0 = size_t(iRect.y) * scale, y1 = size_t(iRect.y + iRect.height) * scale;
    uint32_t* pixels = fWindowImage._access_bits();
    for (size_t y = y0; y < y1; ++y) {
        uint32_t* const row = pixels + y * stride;
        // Blocks of eight with a fixed count, which the compiler turns into vector code.
        size_t x = x0;
        // Written as x + 8 because x1 - 8 would wrap around for unsigned values below 8. A row of
        // 20 pixels takes two blocks, and the loop below does the last 4.
        for (; x + 8 <= x1; x += 8)
            for (size_t k = 0; k < 8; ++k) row[x + k] |= 0xFF000000u;
        for (; x < x1; ++x) row[x] |= 0xFF000000u;
    }
}

void cLuaGGUIWindow::appendPixelRect(const sdRect& iRect, std::vector<PlugWrap::cPixelDataRect>& oRects) {
    const int32_t scale = fRetina ? 2 : 1;
    PlugWrap::cPixelDataRect rect;
    rect.fX = iRect.x * scale;
    rect.fY = iRect.y * scale;
    rect.fWidth = iRect.width * scale;
    rect.fHeight = iRect.height * scale;
    rect.fRowBytes = fWindowImage.GetWidth() * 4;
    // Points into the window image without copying, so it holds only until
    // doInternalResizeIfNeeded frees that image. The row step is that of the full image: at double
    // resolution and 800 pixels width, a rectangle at 10, 5 starts 8020 pixels in and its rows are
    // 3200 bytes apart.
    rect.fPixels = reinterpret_cast<const uint8_t*>(fWindowImage._access_bits() + size_t(rect.fY) * size_t(fWindowImage.GetWidth()) +
                                                    size_t(rect.fX));
    oRects.push_back(rect);
}

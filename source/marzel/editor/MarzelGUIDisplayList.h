// The display list: the flat float array in which the editor scripts describe a frame. Each
// command is an opcode (1000 to 1020) followed by its operands; drawFromFloatSpec executes them
// in order on the window image. Integer operands are floats truncated toward zero, saturated at
// the 32-bit limits (NaN gives 0); coordinates and sizes are further limited to ±2^22, so no value
// a script writes reaches the renderer as undefined arithmetic. A command whose operands would
// reach past the list's count is not drawn and ends the list.
// The interpreter needs nothing of the window but what the context names: the target image, the
// image and font lists, the current font, the clip stack, the model store and the reverb graph.
// Threads: the message thread (frame drawing); the model store may change under the audio thread.
#pragma once

#include "MarzelGUIUtils.h"
#include "Model.h"

#include <cstdint>
#include <string>
#include <vector>

enum eDrawingOpcode {
    eDrawingOpcode_drawBitmap = 1000,
    eDrawingOpcode_drawText = 1001,
    eDrawingOpcode_fillRect = 1002,
    eDrawingOpcode_drawRect = 1003,
    eDrawingOpcode_drawLines = 1004,
    eDrawingOpcode_fillPolygon = 1005,
    eDrawingOpcode_drawCircle = 1006,
    eDrawingOpcode_pushClip = 1007,
    eDrawingOpcode_popClip = 1008,
    eDrawingOpcode_degradePixels = 1009,
    eDrawingOpcode_drawKnob = 1010,
    eDrawingOpcode_drawDial = 1011,
    eDrawingOpcode_drawReverbGraph = 1012,
    eDrawingOpcode_drawTextInRect = 1013,
    eDrawingOpcode_drawColumnSpans = 1014,
    eDrawingOpcode_drawMidiNotes = 1015,
    eDrawingOpcode_drawBeatGrid = 1016,
    eDrawingOpcode_drawLevelHistory = 1017,
    eDrawingOpcode_drawValueBars = 1018,
    eDrawingOpcode_drawWaveAndHits = 1019,
    eDrawingOpcode_drawPolarCurve = 1020,
};

// What the window lends the interpreter for one list. Only the image is required; an absent
// list, font, store or graph makes the commands that need it draw nothing.
struct cDisplayListContext {
    sdBitmap* fBitmap = nullptr;                              // the window image
    bool fRetina = false;                                     // take the 2x entry of each pair
    const std::vector<pSharedUserResource>* fImages = nullptr;  // 1x at even ids, 2x at id + 1
    const std::vector<pSharedUserResource>* fFonts = nullptr;
    const sdFont* fCurrentFont = nullptr;                     // font index -1 and the hit texts
    std::vector<sdRect>* fClipStack = nullptr;                // the window's; kept between lists
    Model::pStore fStore;
    cSorvelGraphDrawing* fReverbGraph = nullptr;
};

// Executes the first iCount entries of iList (nothing for iCount <= 0). Throws
// std::runtime_error "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!" for an opcode outside
// 1000..1020 (the commands before it are drawn), "cLuaGGUIWindow::drawFromFloatSpec()
// eDrawingOpcode_drawText no such font!" for a font index beyond the font list (before the clip
// is touched), and the error of getPotentialRetinaResourceId for an odd image or font id.
// A pop on an empty clip stack restores the clip the list started with.
void drawFromFloatSpec(cDisplayListContext& ioContext, int iCount, const float* iList);

namespace DisplayList {

// The saturating conversion of every integer operand: truncation toward zero, NaN 0.
int32_t toInt(float iValue);
// An integer coordinate or size: toInt limited to ±2^22.
int32_t toCoord(float iValue);
// The UTF-8 codes of a text command (each code's low 8 bits) as Latin-1; a character above 0xFF
// and every sequence of three or four bytes become 1. True when the sequences ran past the codes.
bool utf8CodesToLatin1(const float* iCodes, int iLength, std::string& oText);
// An event code of the level history under a gain: the class (the whole part; for a negative
// code, which stands for a level above 1, its magnitude) plus the level times the gain, limited
// to 0 .. 0.9999.
float eventCodeWithGain(float iCode, float iGain);

} // namespace DisplayList

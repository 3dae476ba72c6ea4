// The cache's font objects: the loader of kind "B", a glyph sheet with the blend mode and the
// double-resolution scale that its file name's tags give.
#include "MarzelGUIUtils.h"

pUserResourceBase createMarzelGUIFontFromFiledata(int iSize, const unsigned char* iData, const char* iPath,
                                                  const std::string&, int& oBytes) {
    int unused = 0;  // "fc" and "xp" both write it; a font has no frames and no box tag
    bool tr = false, doubleResolution = false;
    SD_BLEND blendMode = SD_BLEND_COLOR;
    parseBitmapFilenameForInfo(iPath ? iPath : "", unused, tr, doubleResolution, unused, blendMode);
    auto font = std::make_shared<cMarzelGUIFont>();
    font->fBlendMode = blendMode;
    font->fFont.Load(iSize, iData, kSFontDefaultSpacing, doubleResolution ? 2.0f : 1.0f);
    oBytes = iSize < 0 ? 0 : iSize;
    return font;
}

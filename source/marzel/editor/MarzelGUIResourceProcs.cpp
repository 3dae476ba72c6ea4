// The window's resource procedures: fonts and images loaded by name as 1x/2x pairs of shared
// cache entries under even ids, and the queries on them. Loading only builds spec texts and
// takes cache entries; an image or font is decoded on its first use.
#include "MarzelGUI.h"

#include "LogUtils.h"
#include "MarzelGUIArguments.h"
#include "MarzelGUIUtils.h"
#include "MarzelGlobals.h"
#include "sdFontText.h"

#include <optional>
#include <stdexcept>

using namespace EditorArguments;

namespace {

// Keeps fonts and images in two lists where slot k holds the 1x entry of a pair and slot k + 1 the
// 2x entry, and k is the id given to the script. The load procedures find files through
// getImageResourcePath and append pairs; the queries turn an id back into an entry through
// imageOfId or fontOfId, which choose the slot from fRetina and raise when it is out of range.
// Entries must be appended two at a time, since a single one would shift every later id onto the
// wrong slot. A query pins its entry while it reads from it.
constexpr const char* kNoSuchImage = ": no such image id ";
constexpr const char* kNoSuchFont = ": no such font id ";
constexpr int kImageType = 0;
constexpr int kFontType = 1;
constexpr int kDoubleStep = 4;        // pixel doubling
constexpr int kWrapWords = 0x10;      // wrap words onto further lines to fit the width
// The order is the preference: when several files share a base name, the .png is taken before the
// .jpg, and that before the .tga.
const char* const kSuffixes1x[] = {".png", ".jpg", ".tga"};
const char* const kSuffixes2x[] = {"_2x.png", "_2x.jpg", "_2x.tga"};

// The entry at iIndex of a list, or a raise naming the procedure and the id.
const pSharedUserResource& entryOf(const std::vector<pSharedUserResource>& iList, const cLuaGGUIWindow::tArgs& iArguments,
                                   int32_t iId, int32_t iIndex, const char* iWhat) {
    // With two pairs loaded the list has four entries, so index 3 passes and 4 raises. The message
    // gives the id the script passed, not the slot derived from it.
    if (iIndex < 0 || size_t(iIndex) >= iList.size())
        MARZEL_THROW(std::runtime_error(at(iArguments, 0).asString() + iWhat + std::to_string(iId)));
    // The reference points into the list itself, so it must not be kept across a load: appending a
    // pair can move the entries.
    return iList[size_t(iIndex)];
}

} // namespace

// On success oPath is the resource that exists. On failure it holds the last candidate tried, so
// callers must go by the return value.
bool cLuaGGUIWindow::getImageResourcePath(const char* iDomain, const std::string& iName, bool iFlat,
                                          std::string& oPath, bool iDoubleResolution) {
    const size_t n = iName.size();
    // Drops a three-letter extension: "knob.tga" becomes "knob", and knob.png is then found first
    // if it exists. The length test keeps at least one character of base, so "a.png" gives "a"
    // while ".png" stays whole. "photo.jpeg" has no dot four from the end and is kept as it is.
    const std::string base = n >= 5 && iName[n - 4] == '.' ? iName.substr(0, n - 4) : iName;
    const pMarzelGlobals globals = getMarzelGlobals();
    // Both suffix lists must have the same length: only then are they one array type, which lets
    // the conditional yield an array the loop can walk.
    for (const char* suffix : iDoubleResolution ? kSuffixes2x : kSuffixes1x) {
        oPath = base + suffix;
        if (globals->resourceExists(iDomain, oPath.c_str(), iFlat)) return true;
    }
    return false;
}

const pSharedUserResource& cLuaGGUIWindow::imageOfId(const tArgs& iArguments, int32_t iId) const {
    return entryOf(fImages, iArguments, iId, getPotentialRetinaResourceId(iId, fRetina), kNoSuchImage);
}

const pSharedUserResource& cLuaGGUIWindow::fontOfId(const tArgs& iArguments, int32_t iId) const {
    return entryOf(fFonts, iArguments, iId, getPotentialRetinaResourceId(iId, fRetina), kNoSuchFont);
}

void cLuaGGUIWindow::procLoadFont(const tArgs& iArguments, tArgs& oResults) {
    const std::string& domain = stringAt(iArguments, 1);
    const std::string& name = stringAt(iArguments, 2);
    const bool flat = booleanAt(iArguments, 3);
    std::string path;
    // A font needs its 1x file; one that exists only as 2x answers -1, whereas procLoadBitmap
    // accepts that case.
    if (!getImageResourcePath(domain.c_str(), name, flat, path, false)) {
        oResults.emplace_back(-1);
        return;
    }
    const pSharedUserResource font1x = marzel_getSharedUserResource(kFontType, domain.c_str(), path.c_str(), flat, "");
    // Without a 2x file both slots hold the same entry, so the pair is still complete.
    pSharedUserResource font2x = font1x;
    if (getImageResourcePath(domain.c_str(), name, flat, path, true))
        font2x = marzel_getSharedUserResource(kFontType, domain.c_str(), path.c_str(), flat, "");
    // The id is the size before the two appends: with 4 entries held it is 4, and the pair fills
    // slots 4 and 5. No search for an equal pair is made here, so loading the same font again
    // gives a new id.
    const int32_t id = int32_t(fFonts.size());
    fFonts.push_back(font1x);
    fFonts.push_back(font2x);
    oResults.emplace_back(id);
}

void cLuaGGUIWindow::procGetTextExtent(const tArgs& iArguments, tArgs& oResults) {
    const std::string& text = stringAt(iArguments, 1);
    // A missing id means 0, the first font loaded, while an explicit negative id selects
    // fCurrentFont below.
    const int32_t fontId = has(iArguments, 2) ? integerAt(iArguments, 2) : 0;
    const int32_t spacing = has(iArguments, 3) ? integerAt(iArguments, 3) : 0;
    const bool limited = has(iArguments, 4);
    const int32_t widthLimit = limited ? integerAt(iArguments, 4) : -1;
    // The pin holds the font for the whole call; the layout, which points at it, goes first.
    std::optional<cUseCachedResourceInScope<cMarzelGUIFont>> pin;
    sdFont empty;
    sdFont* font = fCurrentFont;
    if (fontId >= 0) {
        pin.emplace(fontOfId(iArguments, fontId), false);
        // If the font cannot be had from the cache, the empty font takes its place, so the script
        // still receives a width and a height. An id outside the list raises instead.
        font = *pin ? &(*pin)->fFont : &empty;
    }
    sdFontText layout;
    // Word wrapping is switched on only together with a width limit; without the fourth argument
    // the limit is -1 and the flag 0.
    layout.Create(text.c_str(), *font, widthLimit, -1, limited ? kWrapWords : 0, spacing);
    oResults.emplace_back(layout.GetWidth());
    oResults.emplace_back(layout.GetHeight());
}

void cLuaGGUIWindow::procLoadBitmap(const tArgs& iArguments, tArgs& oResults) {
    const std::string& domain = stringAt(iArguments, 1);
    const std::string& spec = stringAt(iArguments, 2);
    const bool flat = booleanAt(iArguments, 3);
    const pMarzelGlobals globals = getMarzelGlobals();
    std::string file, calculation;
    bool hasResize = false;
    parseBitmapCommandSpec(spec, file, calculation, false, &hasResize);

    pSharedUserResource image1x, image2x;
    std::string path;
    if (getImageResourcePath(domain.c_str(), file, flat, path, false)) {
        // The spec text is made now because the 2x lookup further down overwrites path.
        const std::string base1 = globals->getSharedUserResourceSpec(kImageType, domain.c_str(), path.c_str(), flat, "");
        image1x = globals->getSharedUserResourceFromSpec(base1 + calculation);
        std::string base2;
        int frames = 1, tag = 0;
        bool tr = false, doubleResolution = false;
        SD_BLEND blend = SD_BLEND_DEFAULT;
        parseBitmapFilenameForInfo(file, frames, tr, doubleResolution, tag, blend);
        // The 2x source is chosen in order: a real 2x file; else, for a spec that resizes, the 1x
        // file, to be resized to the double size; else, when the file name sets tr, a
        // pixel-doubled 1x image. If none applies, base2 stays empty and both slots share the 1x
        // entry.
        if (getImageResourcePath(domain.c_str(), file, flat, path, true))
            base2 = globals->getSharedUserResourceSpec(kImageType, domain.c_str(), path.c_str(), flat, "");
        else if (hasResize)
            base2 = base1;
        else if (tr)
            base2 = globals->getSharedUserCalculationSpec(kDoubleStep, "", base1);
        if (base2.empty()) {
            image2x = image1x;
        } else {
            std::string calculation2x = calculation;
            // Only a resize depends on the resolution, so the steps are parsed again for 2x in
            // that case; otherwise the 1x steps are reused unchanged.
            if (hasResize) parseBitmapCommandSpec(spec, file, calculation2x, true);
            image2x = globals->getSharedUserResourceFromSpec(base2 + calculation2x);
        }
    } else {
        if (!getImageResourcePath(domain.c_str(), file, flat, path, true)) {
            oResults.emplace_back(-1);
            return;
        }
        const std::string base2 = globals->getSharedUserResourceSpec(kImageType, domain.c_str(), path.c_str(), flat, "");
        std::string halved, doubled;
        // With only a 2x file present, both members start from it: this parse yields the steps
        // that bring it down to 1x, the next one the steps for 2x.
        parseBitmapCommandSpec(spec, file, halved, false, nullptr, true);
        parseBitmapCommandSpec(spec, file, doubled, true);
        image1x = globals->getSharedUserResourceFromSpec(base2 + halved);
        image2x = globals->getSharedUserResourceFromSpec(base2 + doubled);
    }
    // A pair already held keeps its id. Only even slots start pairs: the same entry may also
    // be the 2x member of another pair.
    for (size_t k = 0; k + 1 < fImages.size(); k += 2) {
        // Both members must match. An image with the same 1x entry but another 2x entry gets a
        // pair of its own.
        if (fImages[k] == image1x && fImages[k + 1] == image2x) {
            oResults.emplace_back(int32_t(k));
            return;
        }
    }
    const int32_t id = int32_t(fImages.size());
    fImages.push_back(image1x);
    fImages.push_back(image2x);
    oResults.emplace_back(id);
}

void cLuaGGUIWindow::procGetBitmapSize(const tArgs& iArguments, tArgs& oResults) {
    const int32_t id = integerAt(iArguments, 1);
    const cUseCachedResourceInScope<cMarzelGUIBitmap> image(imageOfId(iArguments, id), false);
    // An image that cannot be had still yields two results, so a script that reads width and
    // height gets numbers.
    if (!image) {
        oResults.emplace_back(0);
        oResults.emplace_back(0);
        return;
    }
    oResults.emplace_back(image->fBitmap.GetDPIWidth());
    // The frames are stacked vertically, so the height of one is reported: 300 with 10 frames
    // gives 30. max turns a frame count of 0 or less into 1 and so prevents a division by zero.
    oResults.emplace_back(image->fBitmap.GetDPIHeight() / std::max(image->fFrameCount, 1));
}

void cLuaGGUIWindow::procGetBitmapFrameCount(const tArgs& iArguments, tArgs& oResults) {
    const int32_t id = integerAt(iArguments, 1);
    const cUseCachedResourceInScope<cMarzelGUIBitmap> image(imageOfId(iArguments, id), false);
    // An image that cannot be had counts as one frame, though its size is reported as 0 by 0.
    oResults.emplace_back(image ? image->fFrameCount : 1);
}

void cLuaGGUIWindow::procCreateBitmapFromWav(const tArgs& iArguments, tArgs& oResults) {
    integerAt(iArguments, 1);
    numberAt(iArguments, 2);
    numberAt(iArguments, 3);
    // The values read above are not used; once they are accepted the answer is -1, and no slot is
    // added to fImages.
    oResults.emplace_back(-1);
}

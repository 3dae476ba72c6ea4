// The editor's images and fonts in the shared user-resource cache: the tags of their file
// names, the 1x/2x pairs under even ids, bitmap command specs ("knob.png|resize 40|color -100")
// and the cache's loaders ("A" images, "B" fonts) and calculation ("a" to "f", derived images);
// and cSorvelGraphDrawing, the echo and reverb response picture of the display list.
// Threads: the loaders and the calculation run inside a cache entry's first access, on the
// thread that accesses it (never the audio thread); the graph belongs to the editor's message
// thread. Nothing here keeps state between calls but the pixel counter and the graph's tables.
#pragma once

#include "MarzelGlobals.h"
#include "SGFX32Spans.h"
#include "sdBitmap.h"
#include "sdFont.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

//==== pinning a cache entry ====

// Holds a cache entry and its object for as long as the pin lives: the object stays valid even
// when the cache drops the entry meanwhile. An empty entry, or an object of another class, gives
// an empty object. Destruction releases the object first, then the entry; it tells the cache
// nothing.
template <class tObject>
class cUseCachedResourceInScope {
public:
    cUseCachedResourceInScope(const pSharedUserResource& iResource, bool iReload) : fResource(iResource) {
        if (fResource) fObject = std::dynamic_pointer_cast<tObject>(fResource->accessStart(iReload));
    }
    cUseCachedResourceInScope(const cUseCachedResourceInScope&) = delete;
    cUseCachedResourceInScope& operator=(const cUseCachedResourceInScope&) = delete;

    tObject* get() const { return fObject.get(); }
    tObject* operator->() const { return fObject.get(); }
    explicit operator bool() const { return fObject != nullptr; }

    pSharedUserResource fResource;  // declared first: released last
    std::shared_ptr<tObject> fObject;
};

//==== the cached objects ====

// An editor image: the pixels (a vertical strip when there are several frames) and what the
// tags of its file name say about drawing it.
class cMarzelGUIBitmap : public iUserResourceBase {
public:
    // Empty: no pixels, one frame, no tags.
    cMarzelGUIBitmap() = default;
    // Decodes the bytes (JPEG with iJpeg, else PNG, BMP or TGA); bytes that cannot be decoded
    // leave the bitmap empty.
    cMarzelGUIBitmap(int iSize, const unsigned char* iData, int iFrameCount, bool iTr, int iTag, SD_BLEND iBlendMode,
                     bool iJpeg);

    sdBitmap fBitmap;
    int32_t fFrameCount = 1;               // at least 1
    bool fTr = false;                      // "tr": drawn as a nine-slice
    int32_t fTag = 0;                      // "xp": the box grows by this many units on every side
    SD_BLEND fBlendMode = SD_BLEND_DEFAULT;  // "screen", "add" or "mul"
};

using pMarzelGUIBitmap = std::shared_ptr<cMarzelGUIBitmap>;

// An editor font: the glyph sheet and the blend mode its text is drawn with.
class cMarzelGUIFont : public iUserResourceBase {
public:
    sdFont fFont;
    int32_t fUnused = 0;                   // kept for the record's layout; the renderer never reads it
    SD_BLEND fBlendMode = SD_BLEND_COLOR;  // colour fill unless the file name's tags set another
};

using pMarzelGUIFont = std::shared_ptr<cMarzelGUIFont>;

// Bytes of pixels decoded from image files so far (width × height × 4 each; derived images do
// not count). It only grows; any thread.
extern std::atomic<int64_t> s_info_pixeldata_loaded;

//==== names, ids and command specs ====

// Reads the tags after the first "__" of the name (frame count "fc<n>", tag "xp<n>", blend mode
// "screen", "add" or "mul", "tr") and whether "_2x" marks a double-resolution file. Sets what
// the name gives and leaves the rest as preset. Malformed tags are traced, never an error.
void parseBitmapFilenameForInfo(const std::string& iName, int& ioFrameCount, bool& ioTr, bool& ioDoubleResolution,
                                int& ioTag, SD_BLEND& ioBlendMode);

// The slot of a 1x/2x pair that serves the display: -1 for -1, iId + 1 for an even id with
// iRetina, else iId. An odd id throws std::runtime_error.
int getPotentialRetinaResourceId(int iId, bool iRetina);

// The cache entry of a file resource of type 0 (image), 1 (font) or 2 (sound); the file is read
// on the entry's first access, not here.
pSharedUserResource marzel_getSharedUserResource(int iType, const char* iDomain, const char* iPath, bool iFlat,
                                                 const char* iExtra);

// Splits "file|command|command..." into the file name and the calculation text to append to
// the file's resource spec: "resize " (kind b with iRetina, else a), "color " (c), "colorMul "
// (f), "halfRes " (d). iHalveFirst starts with a half-resolution step. Unknown commands are
// traced and skipped. *oHasResize, when given, tells whether a resize step was added.
void parseBitmapCommandSpec(const std::string& iSpec, std::string& oFile, std::string& oCalculation, bool iRetina,
                            bool* oHasResize = nullptr, bool iHalveFirst = false);

//==== the cache's loaders and calculation ====

// Hands the three functions below to the globals as kinds "A", "B" and "a" to "f" of the
// user-resource cache. The instance calls it at boot and the editor window when it is
// built; so do tests that reach the cache alone.
void registerMarzelGUIResourceLoaders();

// Kind "A": an image from a file's bytes (null bytes: an empty image). oBytes = w × h × 4.
pUserResourceBase createMarzelGUIBitmapFromFiledata(int iSize, const unsigned char* iData, const char* iPath,
                                                    const std::string& iExtra, int& oBytes);

// Kind "B": a font from a glyph sheet's bytes, at scale 2 for a "_2x" name (null bytes or a
// sheet that does not load: an empty font). oBytes = the file's byte count.
pUserResourceBase createMarzelGUIFontFromFiledata(int iSize, const unsigned char* iData, const char* iPath,
                                                  const std::string& iExtra, int& oBytes);

// Kinds "a" to "f": a derived image made from the image of the spec before its last "|||".
// An empty source gives an empty image; so does a result beyond the renderer's surface cap.
pUserResourceBase marzelProcessBitmap(const std::string& iSpec, int iKind, int& oBytes);

// Reads an argument text: an optional sign and decimal digits up to the first other character,
// saturated at the 32-bit limits; no digits read as 0.
int32_t marzelReadIntArgument(const std::string& iText);

//==== reporting ====

// The editor's one report of a caught exception: shows iText in an alert. In the companion
// cloud-sync application (a plug-in name beginning with "Nimbolt") it also writes the verbose
// trace line "Nimbolt exception quit!!!"; a plug-in never ends its host, so nothing more.
void alertException(const std::string& iText);

//==== the reverb response picture ====

// A picture of the echo and reverb response that eleven parameters produce: echoes as spikes,
// the tail as a textured decaying band, drawn filled and outlined. Synthesised, not measured:
// a smoothed noise table built once (from its own generator seeded with 666) and two curves
// recomputed on every draw. Message thread.
class cSorvelGraphDrawing {
public:
    static constexpr int kColumns = 500;
    static constexpr int kNoiseRows = 6;

    // Sizes and clears the tables and builds the noise table.
    void init();
    // Fills the first iColumns entries of the tail curve (at most kColumns).
    void updateReverbData(int iColumns, float iPreDelay, float iTexture, float iDecay, int iVariant);
    // Computes the response curve and draws it into the box (logical units) of the bitmap.
    // Mix, feedback and the odd-echo shift are limited to 0..1; a value that is not finite
    // draws nothing.
    void draw(sdBitmap& ioBitmap, float iX, float iY, float iWidth, float iHeight, float iMix, float iSpacing,
              float iFeedback, float iOddShift, float iPreDelay, float iTexture, float iDecay, int iVariant,
              uint32_t iFillColor, int iFillAlpha, uint32_t iLineColor, int iLineAlpha);

    const std::vector<float>& getNoise() const { return fNoise; }
    const std::vector<float>& getTail() const { return fTail; }
    const std::vector<float>& getResponse() const { return fResponse; }

    // The noise generator: the additive feedback sequence that glibc's rand() gives for a seed,
    // computed here so the process-wide generator, which hosts share, is never touched.
    class cNoiseRandom {
    public:
        void seed(uint32_t iSeed);
        int32_t next();  // 0 .. 2^31 - 1

    private:
        uint32_t fState[31] = {};
        int fFront = 3;
        int fRear = 0;
    };

private:
    void addAmplitude(int iColumn, float iAmplitude);
    void addTail(int iPosition, int iColumns, float iAmplitude);

    bool fInitialised = false;
    std::vector<float> fNoise;     // kNoiseRows rows of kColumns: raw, then ever smoother
    std::vector<float> fTail;      // the reverb tail of the last draw
    std::vector<float> fResponse;  // the summed picture of the last draw, 1 at the top
    cNoiseRandom fRandom;
};

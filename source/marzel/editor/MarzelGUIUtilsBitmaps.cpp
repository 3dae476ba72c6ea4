// The cache's image objects: the loader of kind "A" (PNG, BMP and TGA through the renderer,
// JPEG through JUCE over Debian's libjpeg) and the calculation of derived images (kinds "a" to
// "f": resize, double-resolution resize, colour, half resolution, double, colour multiply).
#include "MarzelGUIUtils.h"

#include "LogUtils.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

std::atomic<int64_t> s_info_pixeldata_loaded{0};

namespace {

constexpr int64_t kMaxResizeSide = 16000;

//==== JPEG ====

// libjpeg requires error_exit never to return, but JUCE's decoder installs one that does, so
// a corrupt stream would run libjpeg on past its error. A stream reaches JUCE only after
// libjpeg itself has read it whole here, with an error handler that unwinds, without running
// out of data early, and at a size within the surface cap.
struct cJpegCheck {
    jpeg_error_mgr fErrors;
    std::jmp_buf fJump;
    bool fTruncated;
};

[[noreturn]] void onJpegError(j_common_ptr iInfo) {
    std::longjmp(static_cast<cJpegCheck*>(iInfo->client_data)->fJump, 1);
}

void onJpegMessage(j_common_ptr iInfo, int iLevel) {
    if (iLevel == -1 && iInfo->err->msg_code == JWRN_JPEG_EOF)
        static_cast<cJpegCheck*>(iInfo->client_data)->fTruncated = true;
}

void onJpegOutput(j_common_ptr) {}

// Only plain C objects live in this frame, so the long jump skips no destructor.
bool jpegReadsCleanly(const unsigned char* iData, int iSize) {
    jpeg_decompress_struct info;
    cJpegCheck check;
    check.fTruncated = false;
    info.err = jpeg_std_error(&check.fErrors);
    check.fErrors.error_exit = onJpegError;
    check.fErrors.emit_message = onJpegMessage;
    check.fErrors.output_message = onJpegOutput;
    jpeg_create_decompress(&info);
    info.client_data = &check;
    if (setjmp(check.fJump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_mem_src(&info, iData, static_cast<unsigned long>(iSize));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_calc_output_dimensions(&info);
    if (!sgfx32_surface_size_ok(info.output_width, info.output_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * JDIMENSION(info.output_components), 1);
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return !check.fTruncated;
}

// JUCE decodes; its 32-bit ARGB rows are copied into a zero-filled bitmap without alpha.
bool decodeJpeg(sdBitmap& oBitmap, int iSize, const unsigned char* iData) {
    if (!iData || iSize <= 0 || !jpegReadsCleanly(iData, iSize)) return false;
    juce::MemoryInputStream stream(iData, size_t(iSize), false);
    juce::JPEGImageFormat format;
    juce::Image image = format.decodeImage(stream);
    if (!image.isValid() || !sgfx32_surface_size_ok(image.getWidth(), image.getHeight())) return false;
    image = image.convertedToFormat(juce::Image::ARGB);
    const int width = image.getWidth(), height = image.getHeight();
    if (!oBitmap.Create(width, height, 0)) return false;
    const juce::Image::BitmapData rows(image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < height; ++y)
        std::memcpy(oBitmap._access_bits() + size_t(y) * size_t(width), rows.getLinePointer(y), size_t(width) * 4);
    return true;
}

//==== derived images ====

int32_t argument(const std::vector<std::string>& iArguments, size_t iIndex, int32_t iMissing) {
    return iIndex < iArguments.size() ? marzelReadIntArgument(iArguments[iIndex]) : iMissing;
}

int bytesOf(const sdBitmap& iBitmap) { return iBitmap.GetWidth() * iBitmap.GetHeight() * 4; }

// A result beyond the surface cap is made empty instead of being allocated.
bool fitsOrEmpty(cMarzelGUIBitmap& ioResult, int64_t iWidth, int64_t iHeight, const std::string& iSpec) {
    if (sgfx32_surface_size_ok(iWidth, iHeight)) return true;
    Tavik::trace("marzelProcessBitmap: %lldx%lld pixels is too large: %s", static_cast<long long>(iWidth),
                 static_cast<long long>(iHeight), iSpec.c_str());
    ioResult.fBitmap.Free();
    return false;
}

void resize(cMarzelGUIBitmap& ioResult, const cMarzelGUIBitmap& iSource, const std::vector<std::string>& iArguments,
            int64_t iFactor, const std::string& iSpec) {
    const int64_t frames = std::max<int64_t>(1, iSource.fFrameCount);
    const int64_t width = argument(iArguments, 0, 1);
    int64_t frameHeight = 0;
    if (iArguments.size() >= 2) {
        frameHeight = argument(iArguments, 1, 0);
    } else {
        const int64_t sourceWidth = iSource.fBitmap.GetDPIWidth();
        // A source narrower than one logical unit gives no proportion: the limit below makes it 1.
        if (sourceWidth > 0) frameHeight = (iSource.fBitmap.GetDPIHeight() / frames) * width / sourceWidth;
    }
    const int64_t w = std::clamp<int64_t>(width, 1, kMaxResizeSide);
    const int64_t h = std::clamp<int64_t>(frameHeight * frames, 1, kMaxResizeSide);
    if (!fitsOrEmpty(ioResult, iFactor * w, iFactor * h, iSpec)) return;
    ioResult.fBitmap.Resize(int(iFactor * w), int(iFactor * h), true);
    ioResult.fBitmap.SetDPIScaling(float(iFactor));
}

void colour(cMarzelGUIBitmap& ioResult, const std::vector<std::string>& iArguments) {
    static constexpr int32_t kMissing[9] = {0, 100, 0, 100, 100, 100, 0, 0, 0};
    float v[9];
    for (size_t i = 0; i < 9; ++i) v[i] = float(argument(iArguments, i, kMissing[i])) / 100.0f;
    ioResult.fBitmap.Process(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
}

void halfResolution(cMarzelGUIBitmap& ioResult, const std::vector<std::string>& iArguments) {
    int32_t count = 1;
    if (!iArguments.empty() && !iArguments.front().empty()) count = marzelReadIntArgument(iArguments.front());
    sdBitmap& bitmap = ioResult.fBitmap;
    for (int32_t i = 0; i < count && bitmap.GetWidth() >= 3 && bitmap.GetHeight() >= 3; ++i) {
        const int before = bitmap.GetWidth();
        bitmap.Half();
        if (bitmap.GetWidth() == before) break;  // the half could not be allocated
        bitmap.SetDPIScaling(bitmap.GetDPIScaling() * 0.5f);
    }
}

void twice(cMarzelGUIBitmap& ioResult, const std::string& iSpec) {
    sdBitmap& bitmap = ioResult.fBitmap;
    const int64_t w = int64_t(bitmap.GetWidth()) * 2, h = int64_t(bitmap.GetHeight()) * 2;
    if (!fitsOrEmpty(ioResult, w, h, iSpec)) return;
    bitmap.Resize(int(w), int(h), false);
    bitmap.SetDPIScaling(2.0f);
}

void colourMultiply(cMarzelGUIBitmap& ioResult, const std::vector<std::string>& iArguments) {
    float gains[3];
    for (size_t i = 0; i < 3; ++i)
        gains[i] = i < iArguments.size() ? float(marzelReadIntArgument(iArguments[i])) / 255.0f : 1.0f;
    ioResult.fBitmap.Process(0, 1, 0, gains[0], gains[1], gains[2], 0, 0, 0);
}

} // namespace

//==== the image object and its loader ====

cMarzelGUIBitmap::cMarzelGUIBitmap(int iSize, const unsigned char* iData, int iFrameCount, bool iTr, int iTag,
                                   SD_BLEND iBlendMode, bool iJpeg)
    : fFrameCount(iFrameCount), fTr(iTr), fTag(iTag), fBlendMode(iBlendMode) {
    if (iJpeg) {
        if (!decodeJpeg(fBitmap, iSize, iData)) fBitmap.Free();
    } else {
        fBitmap.Load(iSize, iData);
    }
}

pUserResourceBase createMarzelGUIBitmapFromFiledata(int iSize, const unsigned char* iData, const char* iPath,
                                                    const std::string&, int& oBytes) {
    int frames = 1, tag = 0;
    bool tr = false, doubleResolution = false;
    SD_BLEND blendMode = SD_BLEND_DEFAULT;
    const std::string path = iPath ? iPath : "";
    parseBitmapFilenameForInfo(path, frames, tr, doubleResolution, tag, blendMode);
    // Lower case only: "JPG" goes to the renderer's decoders like any other file.
    const bool jpeg = path.size() > 3 && path.compare(path.size() - 3, 3, "jpg") == 0;
    auto bitmap = std::make_shared<cMarzelGUIBitmap>(iSize, iData, frames, tr, tag, blendMode, jpeg);
    oBytes = bytesOf(bitmap->fBitmap);
    s_info_pixeldata_loaded.fetch_add(oBytes);
    if (doubleResolution) bitmap->fBitmap.SetDPIScaling(2.0f);
    return bitmap;
}

//==== derived images ====

pUserResourceBase marzelProcessBitmap(const std::string& iSpec, int iKind, int& oBytes) {
    pSharedUserResource sourceEntry;
    std::vector<std::string> arguments;
    marzelGlobalsHelper_specToSingleSourceCalc(iSpec, sourceEntry, arguments);
    const cUseCachedResourceInScope<cMarzelGUIBitmap> source(sourceEntry, false);

    auto result = std::make_shared<cMarzelGUIBitmap>();
    oBytes = 0;
    // An empty source gives an empty result before any arithmetic on its size.
    if (!source || !source->fBitmap.GetSurface()) return result;
    result->fFrameCount = source->fFrameCount;
    result->fTr = source->fTr;
    result->fTag = source->fTag;
    result->fBlendMode = source->fBlendMode;
    if (!result->fBitmap.CreateClone(source->fBitmap)) return result;

    switch (iKind) {
        case 0:
        case 1:
            resize(*result, *source.get(), arguments, iKind == 1 ? 2 : 1, iSpec);
            break;
        case 2:
            colour(*result, arguments);
            break;
        case 3:
            halfResolution(*result, arguments);
            break;
        case 4:
            twice(*result, iSpec);
            break;
        case 5:
            colourMultiply(*result, arguments);
            break;
        default:
            Tavik::trace("marzelProcessBitmap error: %s", iSpec.c_str());
            break;
    }
    oBytes = bytesOf(result->fBitmap);
    return result;
}

// Span writers and blits in Mpixel/s (items per second), each beside pixman doing the same job
// on the same sizes: 1024-pixel rows of copy, alpha, add, multiply and screen in the solid,
// same-size, nearest-scaled, bilinear and fading forms, and 800 × 600 blits (copy, alpha, 2:1
// half, bilinear at 0.6×). Sources carry random alpha so neither side takes an opaque shortcut.
#include "SGFX32Trace.h"

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Registers pairs of benchmarks during static initialization, ours and pixman's, and passes each
// the operation and form or the blit it shall run. Every run builds its buffers from fixed seeds
// and sets up surfaces, images and writers before the timed loop, so only the drawing is measured.
// The target is not refilled between iterations: each pass draws over the result of the last.
// Rates count target pixels, also where the source has another size.
constexpr int kRow = 1024;

// One 32-bit generator output fills one pixel, alpha included. Equal seeds give equal pixels,
// which is how both sides of a pair start from the same data.
std::vector<uint32_t> randomPixels(size_t iCount, uint32_t iSeed) {
    std::mt19937 random(iSeed);
    std::vector<uint32_t> pixels(iCount);
    for (auto& p : pixels) p = random();
    return pixels;
}

// The surface borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The clip ends at the full size, fields not set here are zero, and both scale fields
// say 1.0 (1024 / 2^10).
_SGFX32_SURFACE surfaceOver(std::vector<uint32_t>& iPixels, int iWidth, int iHeight) {
    _SGFX32_SURFACE s{};
    s.width = iWidth;
    s.height = iHeight;
    s.pixels = iPixels.data();
    s.flags = SGFX32_HAS_ALPHA;
    s.clip_x1 = iWidth;
    s.clip_y1 = iHeight;
    s.scale_q10 = 1024;
    s.scale = 1.0f;
    return s;
}

struct cOperation {
    const char* name;
    int mode;           // SD_BLEND mode for our dispatchers
    pixman_op_t peer;   // pixman's operator for the same job
};
const cOperation kOperations[] = {{"copy", SD_BLEND_COPY, PIXMAN_OP_SRC},
                                  {"alpha", SD_BLEND_ALPHA, PIXMAN_OP_OVER},
                                  {"add", SD_BLEND_ADD, PIXMAN_OP_ADD},
                                  {"multiply", SD_BLEND_MUL, PIXMAN_OP_MULTIPLY},
                                  {"screen", SD_BLEND_SCREEN, PIXMAN_OP_SCREEN}};

enum class eForm { solid, sameSize, nearest, bilinear, fading };
// Fading is the default case, so a form added to eForm would share its name until it gets a case
// of its own.
const char* formName(eForm iForm) {
    switch (iForm) {
    case eForm::solid: return "solid";
    case eForm::sameSize: return "same-size";
    case eForm::nearest: return "nearest";
    case eForm::bilinear: return "bilinear";
    default: return "fading";
    }
}

// The source of the scaled forms is 0.75 of a row wide, stretched over the row.
constexpr int kScaledSource = kRow * 3 / 4;

void ourRow(benchmark::State& state, cOperation iOperation, eForm iForm) {
    std::vector<uint32_t> target = randomPixels(kRow, 1), source = randomPixels(kRow, 2);
    _SGFX32_SURFACE t = surfaceOver(target, kRow, 1), s = surfaceOver(source, kRow, 1);
    // Source advance per target pixel in 16.16 fixed point: 768 × 65536 / 1024 = 49152, which is
    // 0.75.
    const int step = kScaledSource * 65536 / kRow;
    // The solid form uses this pointer; same-size, fading and nearest use index into the writer
    // tables instead. Both are settled before the loop, so choosing a writer is not timed. The
    // bilinear form calls its writer by name.
    SGFX32_HLINE solid = nullptr;
    int index = 0;
    if (iForm == eForm::solid)  // the solid alpha writer is what a copy fill below full alpha takes
        solid = iOperation.mode == SD_BLEND_ALPHA ? _GetHLine0(&t, SD_BLEND_COPY, 0x80, 0x00C06030)
                                                  : _GetHLine0(&t, iOperation.mode, 255, 0x80C06030);
    else
        index = sgfx32_resolve_blend(&t, &s, iOperation.mode, iForm == eForm::fading ? 160 : 255, 0x808080);
    for (auto _ : state) {
        switch (iForm) {
        case eForm::solid: solid(&t, t.pixels, kRow); break;
        case eForm::sameSize:
        case eForm::fading: sHLine2[index](&t, t.pixels, s.pixels, kRow); break;
        case eForm::nearest: sHLine3[index](&t, t.pixels, s.pixels, kRow, 0, step); break;
        case eForm::bilinear:
            // The last position is 1023 × 0.75 = 767.25, so blending two neighbours needs pixels
            // 767 and 768. The source has 1024 pixels, which leaves room for the second pointer
            // too, although it starts one pixel further on.
            sgfx32_hline4_copy(&t, t.pixels, s.pixels, s.pixels + 1, kRow, 0, step, 0x4000, kScaledSource + 1);
            break;
        }
        // Together with the clobber this makes the written pixels count as used, so the compiler
        // cannot drop the drawing.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kRow);
}

void pixmanRow(benchmark::State& state, cOperation iOperation, eForm iForm) {
    // The source image below is two rows high, so its buffer must hold two strides: 2 × 1024
    // pixels for same-size and fading, 2 × 768 for the scaled forms.
    std::vector<uint32_t> target = randomPixels(kRow, 1), source = randomPixels(2 * kRow, 2);
    // pixman draws straight into the vector's memory and takes the stride in bytes, hence the
    // factor of 4. The vector has to live until the image is released.
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kRow, 1, target.data(), kRow * 4);
    pixman_image_t* src = nullptr;
    pixman_image_t* mask = nullptr;
    if (iForm == eForm::solid) {
        // Channels are 16 bits wide and premultiplied, so no colour exceeds the alpha. An 8-bit
        // value widens by 257: 0x80 becomes 0x8080.
        const pixman_color_t color = {0x3030, 0x6060, 0x1818, 0x8080};
        src = pixman_image_create_solid_fill(&color);
    } else {
        src = pixman_image_create_bits(PIXMAN_a8r8g8b8, iForm == eForm::sameSize || iForm == eForm::fading ? kRow : kScaledSource,
                                       2, source.data(), (iForm == eForm::sameSize || iForm == eForm::fading ? kRow : kScaledSource) * 4);
        if (iForm == eForm::nearest || iForm == eForm::bilinear) {
            pixman_transform_t scale;
            // A pixman transform maps target to source positions, so a factor of 0.75 stretches
            // 768 source pixels over 1024 target pixels.
            pixman_transform_init_scale(&scale, pixman_double_to_fixed(double(kScaledSource) / kRow), pixman_double_to_fixed(1.0));
            pixman_image_set_transform(src, &scale);
            pixman_image_set_filter(src, iForm == eForm::nearest ? PIXMAN_FILTER_NEAREST : PIXMAN_FILTER_BILINEAR, nullptr, 0);
        }
        if (iForm == eForm::fading) {
            // Only the mask's alpha matters here: 0xA0 is the 160 that ourRow passes for the
            // fading form, widened to 16 bits.
            const pixman_color_t fade = {0, 0, 0, 0xA0A0};
            mask = pixman_image_create_solid_fill(&fade);
        }
    }
    for (auto _ : state) {
        pixman_image_composite32(iOperation.peer, src, mask, dst, 0, 0, 0, 0, 0, 0, kRow, 1);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kRow);
    // Only the fading form creates a mask, and pixman_image_unref must not be given null.
    if (mask) pixman_image_unref(mask);
    pixman_image_unref(src);
    pixman_image_unref(dst);
}

constexpr int kBlitW = 800, kBlitH = 600;
enum class eBlit { copy, alpha, half, bilinear };
// Indexed by the value of eBlit, so both lists must keep the same order.
const char* const kBlitNames[] = {"copy", "alpha", "half", "bilinear-0.6"};

void ourBlit(benchmark::State& state, eBlit iBlit) {
    // Half reads 1600 × 1200 and fills 800 × 600; bilinear reads 800 × 600 and fills 480 × 360,
    // the top left part of the target. The other two are 800 × 600 on both sides.
    const int sourceW = iBlit == eBlit::half ? 2 * kBlitW : kBlitW, sourceH = iBlit == eBlit::half ? 2 * kBlitH : kBlitH;
    const int targetW = iBlit == eBlit::bilinear ? kBlitW * 3 / 5 : kBlitW, targetH = iBlit == eBlit::bilinear ? kBlitH * 3 / 5 : kBlitH;
    std::vector<uint32_t> target = randomPixels(size_t(kBlitW) * kBlitH, 3), source = randomPixels(size_t(sourceW) * sourceH, 4);
    _SGFX32_SURFACE t = surfaceOver(target, kBlitW, kBlitH), s = surfaceOver(source, sourceW, sourceH);
    for (auto _ : state) {
        switch (iBlit) {
        case eBlit::copy: sgfx32_blitrect_trace_safesrc(&t, 0, 0, &s, 0, 0, kBlitW, kBlitH, sgfx32_hline2_copy); break;
        case eBlit::alpha: sgfx32_blitrect_trace_safesrc(&t, 0, 0, &s, 0, 0, kBlitW, kBlitH, sgfx32_hline2_alpha); break;
        // Takes bare pointers and sizes instead of surfaces, so the clip fields play no part and
        // the sizes must fit the buffers.
        case eBlit::half: sgfx32_blit_scalehalf_hq(t.pixels, kBlitW, kBlitW, kBlitH, s.pixels, sourceW); break;
        case eBlit::bilinear:
            sgfx32_blitrectscaled_trace_hline4(&t, 0, 0, targetW, targetH, s.pixels, sourceW, sourceW, sourceH, 0, 0,
                                               sourceW, sourceH, sgfx32_hline4_copy);
            break;
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(targetW) * targetH);
}

void pixmanBlit(benchmark::State& state, eBlit iBlit) {
    const int sourceW = iBlit == eBlit::half ? 2 * kBlitW : kBlitW, sourceH = iBlit == eBlit::half ? 2 * kBlitH : kBlitH;
    const int targetW = iBlit == eBlit::bilinear ? kBlitW * 3 / 5 : kBlitW, targetH = iBlit == eBlit::bilinear ? kBlitH * 3 / 5 : kBlitH;
    std::vector<uint32_t> target = randomPixels(size_t(kBlitW) * kBlitH, 3), source = randomPixels(size_t(sourceW) * sourceH, 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kBlitW, kBlitH, target.data(), kBlitW * 4);
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, sourceW, sourceH, source.data(), sourceW * 4);
    if (iBlit == eBlit::half || iBlit == eBlit::bilinear) {
        pixman_transform_t scale;
        // One factor serves both axes because the sizes keep their proportions: 1600 / 800 = 1200
        // / 600 = 2 for half, and 800 / 480 = 600 / 360 ≈ 1.667 for bilinear.
        const double factor = double(sourceW) / targetW;
        pixman_transform_init_scale(&scale, pixman_double_to_fixed(factor), pixman_double_to_fixed(factor));
        pixman_image_set_transform(src, &scale);
        // At exactly 2:1 each target pixel centre falls between four source pixels (0.5 × 2 =
        // 1.0), so the bilinear filter averages a 2 × 2 block.
        pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    }
    const pixman_op_t op = iBlit == eBlit::alpha ? PIXMAN_OP_OVER : PIXMAN_OP_SRC;
    for (auto _ : state) {
        pixman_image_composite32(op, src, nullptr, dst, 0, 0, 0, 0, 0, 0, targetW, targetH);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(targetW) * targetH);
    pixman_image_unref(src);
    pixman_image_unref(dst);
}

// Initializing this constant runs the lambda before main, which is what registers the benchmarks;
// the value itself carries nothing. Four forms with five operations plus one bilinear copy make 21
// row pairs, and with four blit pairs that gives 50 benchmarks.
const bool kRegistered = [] {
    for (const eForm form : {eForm::solid, eForm::sameSize, eForm::nearest, eForm::bilinear, eForm::fading})
        for (const auto& op : kOperations) {
            if (form == eForm::bilinear && op.mode != SD_BLEND_COPY) continue;  // the bilinear span only copies
            const std::string name = std::string("Row/") + formName(form) + "/" + op.name;
            benchmark::RegisterBenchmark((name + "/ours").c_str(), ourRow, op, form);
            benchmark::RegisterBenchmark((name + "/pixman").c_str(), pixmanRow, op, form);
        }
    for (const eBlit blit : {eBlit::copy, eBlit::alpha, eBlit::half, eBlit::bilinear}) {
        const std::string name = std::string("Blit800x600/") + kBlitNames[int(blit)];
        benchmark::RegisterBenchmark((name + "/ours").c_str(), ourBlit, blit);
        benchmark::RegisterBenchmark((name + "/pixman").c_str(), pixmanBlit, blit);
    }
    return true;
}();

} // namespace

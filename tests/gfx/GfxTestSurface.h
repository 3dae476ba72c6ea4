// A surface over a vector that the test owns, with a clip box of the whole surface.
#pragma once

#include "SGFX32Surface.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace MarzelTest {

// Pairs a pixel vector with the surface struct that the drawing functions take, its pixel pointer
// aimed at the vector's storage, so that what they write can be read back through at(). Copying is
// deleted because a copied surface would still point into the first object's vector.
struct cTestSurface {
    cTestSurface(int iWidth, int iHeight, uint32_t iFill = 0) : fPixels(size_t(iWidth) * size_t(iHeight), iFill) {
        fSurface.width = iWidth;
        fSurface.height = iHeight;
        fSurface.pixels = fPixels.data();
        fSurface.flags = 0;
        fSurface.clip_x0 = fSurface.clip_y0 = 0;
        fSurface.clip_x1 = iWidth;
        fSurface.clip_y1 = iHeight;
        fSurface.color = 0;
        fSurface.fade_alpha = 255;
        fSurface.scale_q10 = 1024;
        fSurface.scale = 1.0f;
    }
    cTestSurface(const cTestSurface&) = delete;
    cTestSurface& operator=(const cTestSurface&) = delete;

    // Assigning may move the vector's storage, so the pointer is taken again. Width and height
    // stay as they were: iPixels must hold width × height values, row by row.
    void set(const std::vector<uint32_t>& iPixels) {
        fPixels = iPixels;
        fSurface.pixels = fPixels.data();
    }
    uint32_t& at(int iX, int iY) { return fPixels[size_t(iY) * size_t(fSurface.width) + size_t(iX)]; }
    void clip(int iX0, int iY0, int iX1, int iY1) {
        fSurface.clip_x0 = iX0;
        fSurface.clip_y0 = iY0;
        fSurface.clip_x1 = iX1;
        fSurface.clip_y1 = iY1;
    }
    _SGFX32_SURFACE* operator->() { return &fSurface; }
    _SGFX32_SURFACE* get() { return &fSurface; }

    std::vector<uint32_t> fPixels;
    _SGFX32_SURFACE fSurface{};
};

} // namespace MarzelTest

// Decoding of SOLK blocks: 64 frames of a sum channel A and a difference channel B (left =
// A + B, right = A - B), each coded per cluster in one of ten formats: silence (0), or 4-, 6-
// or 8-bit residual codes that a direct, running-sum or double-running-sum predictor turns
// into samples. DecompressStereoBlockA is specialised for each of the 100 format pairs with
// SSE2; DecompressStereoBlockScalar is the plain reference it must match bit for bit.
// Threads: pure functions over the caller's bytes and buffers: audio thread safe (no
// allocation, no lock, no I/O).
#pragma once

#include <cstdint>

constexpr int kSOLKFramesPerBlock = 64;
constexpr int kSOLKBlocksPerCluster = 32;
constexpr int kSOLKFramesPerCluster = kSOLKFramesPerBlock * kSOLKBlocksPerCluster;
constexpr int kSOLKFormatCount = 10;
constexpr int kSOLKGroupsPerBlock = kSOLKFramesPerBlock / 4;

// Code width in bits of a format (0 for silence).
constexpr int SOLKCodeBits(int iFormat) {
    return iFormat <= 0 || iFormat >= kSOLKFormatCount ? 0 : 4 + 2 * ((iFormat - 1) % 3);
}
// Bytes that a format's 4 codes of one group take.
constexpr int SOLKGroupBytes(int iFormat) { return SOLKCodeBits(iFormat) / 2; }
// Codes c stand for the residual steps c - centre: symmetric around zero.
constexpr float SOLKCodeCentre(int iFormat) {
    return SOLKCodeBits(iFormat) == 0 ? 0.0f : static_cast<float>((1 << (SOLKCodeBits(iFormat) - 1))) - 0.5f;
}
// 0 direct, 1 running sum, 2 double running sum.
constexpr int SOLKPredictor(int iFormat) { return iFormat <= 0 || iFormat >= kSOLKFormatCount ? 0 : (iFormat - 1) / 3; }
// Bytes of one block: the two-byte header of each coded channel and 16 groups of codes.
constexpr int SOLKBlockStride(int iFormatA, int iFormatB) {
    return kSOLKGroupsPerBlock * (SOLKGroupBytes(iFormatA) + SOLKGroupBytes(iFormatB)) + (iFormatA != 0 ? 2 : 0) +
           (iFormatB != 0 ? 2 : 0);
}

using tSOLKBlockDecoder = const uint8_t* (*)(const uint8_t*, int, int, float, float, float, float, float*, float*);

// audio thread: decodes one block whose code groups start at iCodes (the headers are read
// by the caller) into 64 frames of oLeft and oRight; returns iCodes + 16 × the group bytes,
// where the next block's headers begin. Formats must be 0 to 9.
const uint8_t* DecompressStereoBlockA(const uint8_t* iCodes, int iFormatA, int iFormatB, float iGainA, float iGainB,
                                      float iDeltaA, float iDeltaB, float* oLeft, float* oRight);
// The same, one frame at a time, without vector code: the reference for the one above.
const uint8_t* DecompressStereoBlockScalar(const uint8_t* iCodes, int iFormatA, int iFormatB, float iGainA,
                                           float iGainB, float iDeltaA, float iDeltaB, float* oLeft, float* oRight);

// Helpers of the delay, pan, filter and limiter plug tests: plug set-up, test signals, a
// 64-frame batch runner with the silent-flag convention under an allocation guard, level
// measures and a probe that recovers a biquad's coefficients from one batch of audio.
// Threads: test thread only.
#pragma once

#include "AEPlug.h"
#include "AllocationChecker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace LinKit {

constexpr int kBatch = 64;

inline pAEPlug make(const std::string& iName, float iRate = 44100.0f, bool iStereo = false) {
    pAEPlug plug = CreatePlug(iName, nullptr);
    EXPECT_TRUE(plug) << iName;
    if (plug) plug->ResetAudio(iRate, kBatch, iStereo);
    return plug;
}

inline std::vector<float> sine(int iFrames, double iFrequency, double iRate, float iAmplitude = 0.5f) {
    std::vector<float> out(static_cast<size_t>(iFrames));
    const double w = 2.0 * std::numbers::pi * iFrequency / iRate;
    for (int i = 0; i < iFrames; ++i) out[static_cast<size_t>(i)] = static_cast<float>(iAmplitude * std::sin(w * i));
    return out;
}

inline std::vector<float> noise(int iFrames, uint32_t iSeed, float iAmplitude = 1.0f) {
    std::vector<float> out(static_cast<size_t>(iFrames));
    std::mt19937 generator(iSeed);
    for (float& sample : out)
        sample = static_cast<float>((static_cast<double>(generator()) / 4294967295.0 * 2.0 - 1.0) * iAmplitude);
    return out;
}

inline std::vector<float> impulse(int iFrames, int iAt = 0) {
    std::vector<float> out(static_cast<size_t>(iFrames), 0.0f);
    if (iAt >= 0 && iAt < iFrames) out[static_cast<size_t>(iAt)] = 1.0f;
    return out;
}

inline bool zeros(const float* iData, int iFrames) {
    for (int i = 0; i < iFrames; ++i)
        if (iData[i] != 0.0f) return false;
    return true;
}

// One batch, which must not allocate. The silent flag goes in set exactly when the input
// is all zeros; it comes back as the plug left it.
inline bool batch(iAEPlug& ioPlug, float* ioLeft, float* ioRight, bool iBypass = false) {
    bool silent = zeros(ioLeft, kBatch) && zeros(ioRight, kBatch);
    cFailOnAllocation guard;
    ioPlug.Process(kBatch, iBypass, silent, ioLeft, ioRight);
    return silent;
}

// Whole batches over the buffers, in place; ioRight null means a mono call. Returns the
// silent flags per batch.
inline std::vector<bool> run(iAEPlug& ioPlug, std::vector<float>& ioLeft, std::vector<float>* ioRight = nullptr,
                             bool iBypass = false) {
    std::vector<bool> flags;
    for (size_t start = 0; start + kBatch <= ioLeft.size(); start += kBatch) {
        float* left = ioLeft.data() + start;
        float* right = ioRight ? ioRight->data() + start : left;
        flags.push_back(batch(ioPlug, left, right, iBypass));
    }
    return flags;
}

inline double rms(const std::vector<float>& iData, size_t iBegin, size_t iEnd) {
    double sum = 0.0;
    for (size_t i = iBegin; i < iEnd; ++i) sum += double(iData[i]) * iData[i];
    return std::sqrt(sum / double(iEnd - iBegin));
}

inline double decibels(double iRatio) { return 20.0 * std::log10(iRatio); }

// Gain in dB of a mono plug for a sine, measured after it settled.
inline double sineGainDb(iAEPlug& ioPlug, double iFrequency, double iRate) {
    const int settle = static_cast<int>(iRate * 0.25) / kBatch * kBatch;
    const int measure = static_cast<int>(iRate * 0.5) / kBatch * kBatch;
    std::vector<float> in = sine(settle + measure, iFrequency, iRate);
    std::vector<float> out = in;
    run(ioPlug, out);
    return decibels(rms(out, size_t(settle), out.size()) / rms(in, size_t(settle), in.size()));
}

// Magnitude in dB of b0 + b1 z^-1 + b2 z^-2 over 1 + a1 z^-1 + a2 z^-2.
struct cDoubleBiQuad {
    double b0, b1, b2, a1, a2;
    double magnitudeDb(double iFrequency, double iRate) const {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * iFrequency / iRate);
        const std::complex<double> z2 = z1 * z1;
        return decibels(std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)));
    }
};

// Solves the 5x5 normal equations of y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1]
// - a2 y[n-2] over frames 2 .. kBatch-1 of one batch; fills the residual RMS.
inline cDoubleBiQuad probe(const float* iIn, const float* iOut, double& oResidual) {
    double m[5][6] = {};
    for (int n = 2; n < kBatch; ++n) {
        const double row[5] = {iIn[n], iIn[n - 1], iIn[n - 2], -double(iOut[n - 1]), -double(iOut[n - 2])};
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c) m[r][c] += row[r] * row[c];
            m[r][5] += row[r] * iOut[n];
        }
    }
    for (int p = 0; p < 5; ++p) {
        int best = p;
        for (int r = p + 1; r < 5; ++r)
            if (std::fabs(m[r][p]) > std::fabs(m[best][p])) best = r;
        for (int c = 0; c < 6; ++c) std::swap(m[p][c], m[best][c]);
        for (int r = 0; r < 5; ++r) {
            if (r == p) continue;
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 6; ++c) m[r][c] -= f * m[p][c];
        }
    }
    cDoubleBiQuad k{m[0][5] / m[0][0], m[1][5] / m[1][1], m[2][5] / m[2][2], m[3][5] / m[3][3], m[4][5] / m[4][4]};
    double sum = 0.0;
    for (int n = 2; n < kBatch; ++n) {
        const double y = k.b0 * iIn[n] + k.b1 * iIn[n - 1] + k.b2 * iIn[n - 2] - k.a1 * iOut[n - 1] - k.a2 * iOut[n - 2];
        sum += (y - iOut[n]) * (y - iOut[n]);
    }
    oResidual = std::sqrt(sum / (kBatch - 2));
    return k;
}

} // namespace LinKit

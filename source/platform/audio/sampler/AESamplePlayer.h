// Sample player of the drum sampler's voices: reads one sample supplier at a variable rate
// into 64-frame batches, through a window of up to 1024 source frames per channel and
// four-point Catmull-Rom interpolation from a 256-row weight table. The read position is an
// integer frame plus a fraction in 1/256 frame, so the table row is its low 8 bits.
// Threads: Start, Release, the renders and LoadBuffers run on the audio thread (no allocation,
// no lock, no I/O: the window is part of the player); Reset runs while no audio runs.
#pragma once

#include "AESampleDataSupplier.h"
#include "BlockLimits.h"

#include <array>
#include <cstdint>

namespace Block {

// Catmull-Rom weights of the taps x[n-1], x[n], x[n+1], x[n+2] at t = row / 256, computed in
// double precision and stored as float. Constant from program start, so no player can read it
// before it is filled.
using tCubicInterpolationTable = std::array<std::array<float, 4>, 256>;
extern const tCubicInterpolationTable gCubicInterpolationTable;

// The positions of the four frames of a group within the group, for gain ramps.
alignas(16) inline constexpr float kOneByFour[4] = {0.0f, 0.25f, 0.5f, 0.75f};

class cAESamplePlayer {
public:
    static constexpr int32_t kWindowFrames = 1024;
    static constexpr int32_t kGroups = kBatchFrames / 4;
    static constexpr float kMaxStep = 16.0f;            // source frames per output frame
    static constexpr int32_t kLookAheadFrames = 32768;  // asked to be resident before every read

    cAESamplePlayer() = default;
    // Gives back the usage count the player holds.
    ~cAESamplePlayer() { Release(); }
    cAESamplePlayer(const cAESamplePlayer&) = delete;
    cAESamplePlayer& operator=(const cAESamplePlayer&) = delete;

    // audio thread: starts iSupplier (null: none) at playback ratio iRate so that source frame 0
    // is reached iDelayFrames output frames from now. A new supplier takes a usage count (the
    // old one's is given back) and empties the window; the same supplier keeps it.
    void Start(iAESampleDataSupplier* iSupplier, double iRate, int32_t iDelayFrames) noexcept;
    // audio thread: gives back the supplier's usage count; the player then has none.
    void Release() noexcept;
    // Releases the supplier, empties the window and takes 1 / iSampleRate as the inverse sample
    // rate (1/44100 when the rate is not finite and positive).
    void Reset(float iSampleRate) noexcept;

    // audio thread: makes the window hold source frames iFirst .. iFirst + iCount - 1 (iCount up
    // to kWindowFrames). Reads start at the supplier's block boundary when that leaves room for
    // the range, else where the held frames end; after a short read from a block boundary they
    // go on where it ended. Frames the supplier does not deliver (it reports 0 or fewer frames)
    // read as zeros; the refill never spins.
    void LoadBuffers(int32_t iFirst, int32_t iCount) noexcept;

    // audio thread: 64 frames of both channels. iRate is the playback ratio before the
    // supplier's own sample rate is applied; iPitch holds 8 multipliers, one per 8 frames. A
    // player without supplier writes nothing.
    void RenderStereo(double iRate, const float* iPitch, float* oLeft, float* oRight) noexcept;
    // audio thread: two players that advance together at ioA's position and rate; both end at
    // ioA's new position.
    static void RenderDouble(cAESamplePlayer& ioA, cAESamplePlayer& ioB, double iRate, const float* iPitch,
                             float* oALeft, float* oARight, float* oBLeft, float* oBRight) noexcept;
    // audio thread: 64 frames of gain x ((1 - balance) x left + balance x right), gain and
    // balance moving towards their targets by iSmoothing of the distance per 4 frames.
    void RenderMono(double iRate, const float* iPitch, float* oOut, float iGainTarget, float iBalanceTarget,
                    float iSmoothing) noexcept;

    // audio thread: RenderMono's 64 frames added into ioOut, each sum as out + rendered frame.
    void RenderMonoAdd(double iRate, const float* iPitch, float* ioOut, float iGainTarget, float iBalanceTarget,
                       float iSmoothing) noexcept;

    iAESampleDataSupplier* Supplier() const noexcept { return fSupplier; }
    int32_t Frame() const noexcept { return fFrame; }
    float Fraction() const noexcept { return fFraction; }
    int32_t WindowStart() const noexcept { return fWindowStart; }
    int32_t WindowCount() const noexcept { return fWindowCount; }
    float InverseSampleRate() const noexcept { return fInverseSampleRate; }

    // The plain build of the player's and the chains' vector loops instead of the SSE2 one (the
    // same results); for tests and benchmarks. Any thread; set it while no audio runs.
    static void useScalarLoops(bool iScalar) noexcept;
    static bool scalarLoops() noexcept;

    float fGain = 0.0f;     // mono render: current output gain (smoothed)
    float fBalance = 0.0f;  // mono render: 0 left .. 1 right (smoothed)

private:
    template <int kMode, bool kVector>
    static void render(cAESamplePlayer& ioA, cAESamplePlayer* ioB, double iRate, const float* iPitch, float* oOut0,
                       float* oOut1, float* oOut2, float* oOut3, float iGainTarget, float iBalanceTarget,
                       float iSmoothing) noexcept;
    template <int kMode, bool kVector, bool kUnit>
    static void renderBatch(cAESamplePlayer& ioA, cAESamplePlayer* ioB, float iStep, const float* iPitch,
                            float* oOut0, float* oOut1, float* oOut2, float* oOut3, float iGainTarget,
                            float iBalanceTarget, float iSmoothing) noexcept;
    // The position (and the mono gain and balance) after a batch.
    template <int kMode>
    static void finishBatch(cAESamplePlayer& ioA, cAESamplePlayer* ioB, int32_t iFrame, float iFraction, float iGain,
                            float iBalance) noexcept;
    float stepOf(double iRate) const noexcept;
    void ensureHeld(int32_t iFirst, int32_t iLast) noexcept {
        if (iFirst < fWindowStart || iLast >= fWindowStart + fWindowCount) LoadBuffers(iFirst, iLast - iFirst + 1);
    }

    float fInverseSampleRate = 1.0f / 44100.0f;
    int32_t fFrame = 0;
    float fFraction = 0.0f;
    iAESampleDataSupplier* fSupplier = nullptr;
    int32_t fWindowStart = 0;
    int32_t fWindowCount = 0;
    alignas(16) float fLeft[kWindowFrames] = {};
    alignas(16) float fRight[kWindowFrames] = {};
};

} // namespace Block

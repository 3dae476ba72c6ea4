// Pieces the four reverb networks share: the delay ring with its tap records, the damped
// comb and one-pole passes that run four lines side by side, the biquad OrvFilter, and the
// two text helpers of the reverb's parameter display.
// Threads: everything but the text helpers runs on the audio thread (no allocation, no lock);
// the text helpers run wherever the caller is and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// One tap of the delay ring: the marks say whether a network reads or writes at it.
struct cOrvTap {
    uint8_t fRead = 0;
    uint8_t fWrite = 0;
    int32_t fPosition = 0;  // slot index in the ring, a multiple of 4
};

// Four consecutive samples of one line, or one sample of four lines: lane-wise single
// precision arithmetic, the same as four scalar operations.
using OrvVec4 = float __attribute__((vector_size(16)));

inline OrvVec4 OrvSplat(float iValue) { return OrvVec4{iValue, iValue, iValue, iValue}; }
inline OrvVec4 OrvLoad(const float* iFrom) {
    OrvVec4 v;
    std::memcpy(&v, iFrom, sizeof(v));
    return v;
}
inline void OrvStore(float* oTo, OrvVec4 iValue) { std::memcpy(oTo, &iValue, sizeof(iValue)); }

// The shared delay ring: kSize slots indexed modulo kSize, followed by a guard whose first
// four slots mirror slots 0..3, so a four-slot read with a sub-offset of 0..3 never wraps.
class cOrvRing {
public:
    static constexpr int32_t kSize = 65536;
    static constexpr int32_t kMask = kSize - 1;
    static constexpr int32_t kMemory = kSize + 64;  // the guard

    explicit cOrvRing(float* iMemory) : fData(iMemory) {}
    void clear() { std::memset(fData, 0, sizeof(float) * kMemory); }
    // audio thread: slot 0, for a network that addresses the slots itself.
    float* data() const { return fData; }

    // audio thread: four consecutive slots from iPosition + iSubOffset (iPosition < kSize).
    OrvVec4 read4(int32_t iPosition, int iSubOffset) const { return OrvLoad(fData + iPosition + iSubOffset); }
    // audio thread: four consecutive slots from iPosition, a multiple of 4 below kSize.
    void write4(int32_t iPosition, OrvVec4 iValues) {
        OrvStore(fData + iPosition, iValues);
        if (iPosition == 0) OrvStore(fData + kSize, iValues);
    }

private:
    float* fData;
};

// audio thread: one-pole low-pass run sample by sample across four lines, each line given
// as its four consecutive samples: y = p x + (1 - p) state, in place; ioStates[4] (or the
// lanes of ioState) keeps the last value of each line.
inline void OrvDampLanes(OrvVec4 ioLines[4], float* ioStates, OrvVec4 iCoefficients);
inline void OrvDampLanes(OrvVec4 ioLines[4], OrvVec4& ioState, OrvVec4 iCoefficients);

// audio thread: four damped feedback combs i0 .. i0 + 3 of a comb bank laid out as ring
// segments, iAt samples into the call: comb i reads the record i + 1 (sub-offsets 0, 3, 1, 2
// by lane), damps with iDamp and writes x + iGain y at record i. Reads all four first. The
// combs' damping states are ioStates[i0 .. i0 + 3], or one vector a caller keeps in a local.
inline void OrvCombPass(cOrvRing& ioRing, const cOrvTap* iTaps, int iAt, int iFirstComb, OrvVec4 iInput, float iGain,
                        float iDamp, float* ioStates);
inline void OrvCombPass(cOrvRing& ioRing, const cOrvTap* iTaps, int iAt, int iFirstComb, OrvVec4 iInput, float iGain,
                        float iDamp, OrvVec4& ioState);

// Ring position of a tap iAt samples after the start of the call.
inline int32_t OrvAt(const cOrvTap& iTap, int iAt) { return (iTap.fPosition + iAt) & cOrvRing::kMask; }

// Biquad of the plate network (Audio EQ Cookbook), direct form I, single precision.
class OrvFilter {
public:
    OrvFilter(float iSampleRate, int32_t iType, float iFrequency, float iQ, float iGainDb);

    // Clears the state and computes the coefficients for the current rate.
    void reset();
    void clearState();
    void setSampleRate(float iSampleRate) { fSampleRate = iSampleRate; }

    // audio thread
    float step(float iInput) {
        fLastInput = iInput;
        const float y = fB2 * fX2 + (fB1 * fX1 + fB0 * iInput) - fA1 * fY1 - fA2 * fY2;
        fLastOutput = y;
        fY2 = fY1;
        fY1 = y;
        fX2 = fX1;
        fX1 = iInput;
        return y;
    }

    // audio thread: the state (x1, x2, y1, y2), for a caller that steps several filters side
    // by side and puts their states back afterwards.
    void getState(float (&oState)[4]) const {
        oState[0] = fX1;
        oState[1] = fX2;
        oState[2] = fY1;
        oState[3] = fY2;
    }
    void setState(const float (&iState)[4]) {
        fLastInput = fX1 = iState[0];
        fX2 = iState[1];
        fLastOutput = fY1 = iState[2];
        fY2 = iState[3];
    }

    float a0() const { return fA0; }
    float a1() const { return fA1; }
    float a2() const { return fA2; }
    float b0() const { return fB0; }
    float b1() const { return fB1; }
    float b2() const { return fB2; }

private:
    float fSampleRate;
    int32_t fType;
    float fFrequency;
    float fQ;
    float fGainDb;
    float fA0 = 1.0f;
    float fA1 = 1.0f;  // each divided by a0
    float fA2 = 1.0f;
    float fB0 = 1.0f;
    float fB1 = 1.0f;
    float fB2 = 1.0f;
    float fLastInput = 0.0f;
    float fX1 = 0.0f;
    float fX2 = 0.0f;
    float fLastOutput = 0.0f;
    float fY1 = 0.0f;
    float fY2 = 0.0f;
};

// Up to four OrvFilters stepped side by side, one per lane, each lane with the arithmetic of
// OrvFilter::step (so the same results bit for bit). Lanes without a filter stay at zero.
class OrvFilterLanes {
public:
    // audio thread: takes the coefficients and states of iFilters (up to four).
    OrvFilterLanes(OrvFilter* const* iFilters, int iCount) : fFilters(iFilters), fCount(iCount) {
        for (int i = 0; i < iCount; ++i) {
            const OrvFilter& f = *iFilters[i];
            float state[4];
            f.getState(state);
            fB0[i] = f.b0();
            fB1[i] = f.b1();
            fB2[i] = f.b2();
            fA1[i] = f.a1();
            fA2[i] = f.a2();
            fX1[i] = state[0];
            fX2[i] = state[1];
            fY1[i] = state[2];
            fY2[i] = state[3];
        }
    }
    // Gives the states back to the filters.
    ~OrvFilterLanes() {
        for (int i = 0; i < fCount; ++i) fFilters[i]->setState({fX1[i], fX2[i], fY1[i], fY2[i]});
    }
    OrvFilterLanes(const OrvFilterLanes&) = delete;
    OrvFilterLanes& operator=(const OrvFilterLanes&) = delete;

    // audio thread: one sample into each lane's filter.
    OrvVec4 step(OrvVec4 iInput) {
        const OrvVec4 y = fB2 * fX2 + (fB1 * fX1 + fB0 * iInput) - fA1 * fY1 - fA2 * fY2;
        fY2 = fY1;
        fY1 = y;
        fX2 = fX1;
        fX1 = iInput;
        return y;
    }

private:
    OrvFilter* const* fFilters;
    int fCount;
    OrvVec4 fB0{}, fB1{}, fB2{}, fA1{}, fA2{};
    OrvVec4 fX1{}, fX2{}, fY1{}, fY2{};
};

// Prints iValue in fixed-point notation with iDecimals digits after the point, bounded by
// iTextSize (the text is cut, never overrun).
void float2string2(float iValue, int iDecimals, char* oText, std::size_t iTextSize);

// The decimal value of a text (C library conversion); -1 for a null text. A text of 256 or
// more characters is cut in place after 255 characters.
double getNumber(char* ioText);

//==== implementation details below ====

namespace OrvDetail {
// Rows become columns: four lines of four samples become four samples of four lines.
inline void transpose(OrvVec4 ioRows[4]) {
    const OrvVec4 t0 = __builtin_shufflevector(ioRows[0], ioRows[1], 0, 4, 1, 5);
    const OrvVec4 t1 = __builtin_shufflevector(ioRows[0], ioRows[1], 2, 6, 3, 7);
    const OrvVec4 t2 = __builtin_shufflevector(ioRows[2], ioRows[3], 0, 4, 1, 5);
    const OrvVec4 t3 = __builtin_shufflevector(ioRows[2], ioRows[3], 2, 6, 3, 7);
    ioRows[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    ioRows[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    ioRows[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    ioRows[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
constexpr int kCombSubOffsets[4] = {0, 3, 1, 2};
} // namespace OrvDetail

inline void OrvDampLanes(OrvVec4 ioLines[4], OrvVec4& ioState, OrvVec4 iCoefficients) {
    OrvDetail::transpose(ioLines);
    const OrvVec4 keep = OrvSplat(1.0f) - iCoefficients;
    OrvVec4 state = ioState;
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
        state = iCoefficients * ioLines[t] + keep * state;
        ioLines[t] = state;
    }
    ioState = state;
    OrvDetail::transpose(ioLines);
}

inline void OrvDampLanes(OrvVec4 ioLines[4], float* ioStates, OrvVec4 iCoefficients) {
    OrvVec4 state = OrvLoad(ioStates);
    OrvDampLanes(ioLines, state, iCoefficients);
    OrvStore(ioStates, state);
}

inline void OrvCombPass(cOrvRing& ioRing, const cOrvTap* iTaps, int iAt, int iFirstComb, OrvVec4 iInput, float iGain,
                        float iDamp, OrvVec4& ioState) {
    OrvVec4 lines[4];
#pragma GCC unroll 4
    for (int lane = 0; lane < 4; ++lane)
        lines[lane] = ioRing.read4(OrvAt(iTaps[iFirstComb + lane + 1], iAt), OrvDetail::kCombSubOffsets[lane]);
    OrvDampLanes(lines, ioState, OrvSplat(iDamp));
    const OrvVec4 gain = OrvSplat(iGain);
#pragma GCC unroll 4
    for (int lane = 0; lane < 4; ++lane)
        ioRing.write4(OrvAt(iTaps[iFirstComb + lane], iAt), iInput + gain * lines[lane]);
}

inline void OrvCombPass(cOrvRing& ioRing, const cOrvTap* iTaps, int iAt, int iFirstComb, OrvVec4 iInput, float iGain,
                        float iDamp, float* ioStates) {
    OrvVec4 state = OrvLoad(ioStates + iFirstComb);
    OrvCombPass(ioRing, iTaps, iAt, iFirstComb, iInput, iGain, iDamp, state);
    OrvStore(ioStates + iFirstComb, state);
}

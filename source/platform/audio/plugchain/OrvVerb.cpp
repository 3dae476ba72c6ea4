// The reverb plug: frame (parameters, texts, resampling, silence cut) and the four networks.
#include "OrvVerb.h"

#include "AEPlugCreators.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// processReplacing cuts longer calls into slices of this length, and the four areas of fBuffers
// and the work lines of the resamplers are sized by it. As a multiple of 16, a full slice still
// gives the network four whole groups of four samples at fourfold oversampling.
constexpr int kBatch = 64;               // most samples a network handles per call
constexpr int32_t kSilenceLimit = 2048;  // near-silent output samples that end the tail
constexpr float kSilenceLevel = 1e-7f;
// The networks share one array and use its first entries: 12 in the ambience, 16 in the room, 20
// in the hall and 24 in the plate. A set-up zeroes just the part its own network uses.
constexpr int kLoopStateCount = 100;
constexpr float kDefaultParameter = 0.5f;

// Indexed by algorithm: ambience, room, hall, plate. Some set-up constants are derived from these
// values and must change with them: 0.3685673 is 1.8428364 / 5, 29.650818 is 32 * 0.92658806 and
// 0.41657293 is half of 0.83314586.
constexpr float kSizeConstants[4] = {1.8428364f, 0.92658806f, 0.12762651f, 0.83314586f};
// These counts must match the number of taps the set-ups lay out. A tap missed by advanceTaps
// would stand still while the others move on, and its delay would drift with every call.
constexpr int kTapCounts[4] = {74, 41, 47, 81};
constexpr float kRoomVerbGain4 = 1.0f / 6.0f;
constexpr float kHallVerbGain4 = 0.1f;
constexpr float kDenormalOffset = 1e-12f;
constexpr float kFlush = 1e-4f;

constexpr const char* kParamNames[4] = {"Algorithm", "Decay", "Damp", "Diffusion"};

// The hall's loop gain, in single precision throughout: the set-up and a later Decay change
// must give the same bits.
float hallDecayCoefficient(float iDecay) {
    // For Decay in 0 .. 1 the result stays below 1, so the combs die away: Decay 0 gives
    // exp(-0.0203 * 31.34), about 0.53, and Decay 1 gives about 0.979.
    return std::exp(std::log(std::exp(0.019606479f * std::sqrt(iDecay)) / 1.0205f) * 31.341452f);
}

struct cFilterSpec {
    float fFrequency;
    float fQ;
};
// Only the plate runs these filters. Entries 0 and 1 filter its input, 2 .. 5 the left tank sums
// and 6 .. 9 the right ones, so the order of the table is part of the routing.
constexpr cFilterSpec kFilterSpecs[10] = {{1600.0f, 1.2f},      {1603.0f, 1.2f},     {7127.19f, 0.5f},
                                          {6381.352f, 0.5f},    {5656.8545f, 0.5f},  {5064.883f, 0.5f},
                                          {7162.8257f, 0.5f},   {6349.604f, 0.5f},   {5685.1387f, 0.5f},
                                          {5039.684f, 0.5f}};
constexpr int32_t kAllPassType = 10;
constexpr float kFilterGainDb = 24.0f;

// Resampler coefficients.
constexpr double kC0 = -0.00346141, kC1 = 0.0392996, kC2 = -0.146707, kC3 = 0.61239;
// Used by the fourfold downsampler, with a middle tap of weight 1. The weights add up to 2 *
// 1.555953 + 1, about 4.11, and the final factor 0.25 brings a constant input back to roughly its
// own level.
constexpr double kD0 = 0.183443, kD1 = 0.516773, kD2 = 0.855737;
constexpr double kE0 = -0.0531, kE1 = 0.5621;

//==== ambience tables ====
constexpr float kAPTaps[36] = {
    0.0077044f,  0.0054478203f, 0.00091564073f, 0.0076044f,  0.0053771096f, 0.0010256511f,
    0.0087506f,  0.0061875936f, 0.00092950906f, 0.0083506f,  0.0059047514f, 0.0011262957f,
    0.0104698f,  0.0074032485f, 0.0012442988f,  0.0100698f,  0.0071204067f, 0.0013581745f,
    0.0073044f,  0.005164978f,  0.0008681022f,  0.0072044f,  0.005094268f,  0.0009717007f,
    0.0077506f,  0.0054804883f, 0.0008232867f,  0.0073506f,  0.0051976466f, 0.0009914195f,
    0.0114698f,  0.008110354f,  0.0013631453f,  0.0110698f,  0.007827512f,  0.0014930505f};

// The ambience writes its input at tap 0 and once more at tap 18, a tenth of the scaled size
// further back. A tap with fWithA set is placed behind that second copy, so its effective delay is
// still just fFactor times the scaled size.
struct cInputTap {
    float fFactor;
    bool fWithA;
};
// Input taps r1 .. r36.
constexpr cInputTap kAmbienceInputTaps[36] = {
    {0.02031f, true},  {0.00723f, false}, {0.01571f, false}, {0.03931f, true},  {0.02793f, false},
    {0.0412f, false},  {0.06031f, true},  {0.05314f, false}, {0.05921f, false}, {0.07131f, true},
    {0.06243f, false}, {0.06853f, false}, {0.08331f, true},  {0.07745f, false}, {0.08543f, false},
    {0.09831f, true},  {0.09269f, false}, {0.1f, false},     {0.01931f, false}, {0.00731f, true},
    {0.01511f, true},  {0.03731f, false}, {0.02693f, true},  {0.0422f, true},   {0.05831f, false},
    {0.05414f, true},  {0.05821f, true},  {0.07231f, false}, {0.06143f, true},  {0.06953f, true},
    {0.08531f, false}, {0.07845f, true},  {0.08443f, true},  {0.09731f, false}, {0.09369f, true},
    {0.099f, true}};
// One row per lane. Tap positions are multiples of four, and these sub-offsets shift a read by up
// to three samples within that grid.
constexpr int kAmbienceSubOffsets[4][3] = {{0, 2, 3}, {1, 0, 2}, {0, 1, 0}, {3, 0, 3}};

//==== room tables ====
constexpr float kRoomCombs[16] = {31.795645f, 46.144669f, 33.68631f,  48.888573f, 35.689404f, 51.795639f,
                                  37.811607f, 54.875568f, 31.74802f,  46.213993f, 33.635857f, 48.962017f,
                                  35.635948f, 51.873451f, 37.754974f, 54.958008f};
// Every value is smaller than the comb value of the same index, so an early tap falls inside the
// line of that comb and needs no memory of its own.
constexpr float kRoomEarly[16] = {11.159383f, 10.410482f, 16.137794f, 16.757023f, 21.794815f, 27.905098f,
                                  35.19907f,  38.3042f,   11.215886f, 10.385396f, 16.168127f, 16.651852f,
                                  21.883652f, 27.791044f, 35.299255f, 38.3042f};
constexpr float kRoomDiffusers[8] = {9.5512495f, 3.578475f, 6.980625f, 2.696475f,
                                     9.1762495f, 3.953475f, 7.130625f, 2.546475f};
// The room uses the first eight entries for each side, the hall all ten.
constexpr int kEarlySubOffsets[10] = {0, 1, 3, 2, 0, 1, 2, 3, 0, 0};

//==== hall tables ====
constexpr float kCombOffsets[20] = {160.12186f, 179.7307f,  195.99771f, 201.74089f, 213.73703f,
                                    157.82503f, 167.2098f,  177.1526f,  187.68665f, 198.84706f,
                                    162.45088f, 182.34496f, 198.84857f, 204.67528f, 216.8459f,
                                    160.12065f, 169.64192f, 179.72934f, 190.41661f, 201.73936f};
// Unlike the room's values these are divisors, as in kCombOffsets: a larger number gives a shorter
// delay. Each one exceeds the comb value of the same index, which keeps the early tap inside that
// comb's line.
constexpr float kEarlyReflectionsOffsets[20] = {192.5f,  236.50002f, 369.59998f, 367.4f,  409.2f,
                                                169.6f,  210.6f,     424.5f,     405.2f,  579.6f,
                                                192.81f, 238.05002f, 366.49997f, 371.12f, 413.85f,
                                                169.6f,  210.29001f, 423.57f,    403.34003f, 576.5f};
// Already negative, so setHallEx multiplies by them directly where setRoom negates its table.
constexpr float kHallDiffusers[6] = {-12.235f, -4.7713f, -9.5075f, -12.735f, -4.1713f, -9.2075f};

//==== plate tables ====
struct cPlateTap {
    // A tap with just the read mark taps a line that another tap writes. The factor is the
    // distance from the tap before it, not from the start of the ring.
    uint16_t fMarks;  // read mark in the low byte, write mark in the high byte
    float fFactor;
};
constexpr uint16_t kW = 0x0100, kR = 0x0001, kRW = 0x0101;
constexpr cPlateTap kTapOffsets[81] = {
    {kW, 0.0f},
    {kRW, 3.3646634f}, {kRW, 4.9837494f}, {kRW, 8.120729f},
    {kRW, 3.314067f},  {kRW, 5.009048f},  {kRW, 8.146028f},
    // tank lines 0 .. 23: long segment, all-pass segment
    {kRW, 60.0f},      {kRW, 1.5811388f}, {kRW, 61.758133f}, {kRW, 1.6274698f}, {kRW, 63.567787f},
    {kRW, 1.6751583f}, {kRW, 65.430466f}, {kRW, 1.7242441f}, {kRW, 67.347725f}, {kRW, 1.7747684f},
    {kRW, 69.32116f},  {kRW, 1.826773f},  {kRW, 71.352425f}, {kRW, 1.8803016f}, {kRW, 73.443214f},
    {kRW, 1.9353986f}, {kRW, 75.59526f},  {kRW, 1.9921101f}, {kRW, 77.81037f},  {kRW, 2.0504835f},
    {kRW, 80.09039f},  {kRW, 2.110567f},  {kRW, 82.43722f},  {kRW, 2.1724114f}, {kRW, 60.6f},
    {kRW, 1.5969502f}, {kRW, 61.158134f}, {kRW, 1.6116583f}, {kRW, 64.167786f}, {kRW, 1.6909696f},
    {kRW, 64.83047f},  {kRW, 1.7084327f}, {kRW, 67.94772f},  {kRW, 1.7905797f}, {kRW, 68.72116f},
    {kRW, 1.8109616f}, {kRW, 71.95242f},  {kRW, 1.8644902f}, {kRW, 72.843216f}, {kRW, 1.95121f},
    {kRW, 76.19527f},  {kRW, 2.0079215f}, {kRW, 77.21037f},  {kRW, 2.034672f},  {kRW, 80.69039f},
    {kRW, 2.1263785f}, {kRW, 81.83722f},  {kRW, 2.1566f},
    // output cascade
    {kRW, 1.965f}, {kRW, 2.175f}, {kRW, 3.315f}, {kRW, 3.855f}, {kRW, 1.95f}, {kRW, 2.19f}, {kRW, 3.345f},
    {kRW, 3.825f},
    // taps of the left input copy
    {kRW, 21.4f}, {kR, 6.525f}, {kR, 2.325f}, {kR, 8.4f}, {kR, 2.04f}, {kR, 0.255f}, {kR, 0.45f},
    {kR, 1.71f}, {kR, 11.895f},
    // taps of the right input copy
    {kRW, 21.4f}, {kR, 6.6f}, {kR, 2.235f}, {kR, 8.43f}, {kR, 1.95f}, {kR, 0.3f}, {kR, 0.585f},
    {kR, 1.5f}, {kR, 12.03f}};
constexpr int kTankUSubOffsets[4] = {0, 2, 2, 3};
constexpr int kTankZSubOffsets[4] = {2, 0, 1, 1};

// round4: clears the two low bits (toward minus infinity).
inline int32_t round4(int32_t iValue) { return iValue & ~3; }

// Outputs are rounded to the resolution of single precision at 1e-4, which turns values
// below about 7.3e-12 into zero.
inline OrvVec4 flushTiny(OrvVec4 iValue) {
    // This works only while the addition and subtraction are carried out as written. Compiler
    // options that let floating-point terms be regrouped would cancel the two steps and remove the
    // rounding.
    const OrvVec4 flush = OrvSplat(kFlush);
    const OrvVec4 raised = iValue + flush;
    return raised - flush;
}

// The input of a group: both channels summed plus the alternating denormal guard.
inline OrvVec4 groupInput(float** iIn, int iAt, float iSign) {
    // The sign flips within a group, and the callers flip iSign from group to group, so the guard
    // adds up to zero over four samples and leaves no constant level in the loops. The networks
    // thus get a mono input; the stereo image comes from the different taps of the two sides.
    const float offset = iSign * kDenormalOffset;
    return (OrvLoad(iIn[0] + iAt) + OrvLoad(iIn[1] + iAt)) + OrvVec4{offset, -offset, offset, -offset};
}

// Without oversampling the input and output buffers may be the same memory. That works because a
// group's input has been read from both channels before this stores the group's output.
inline void storeOutput(float** iOut, int iAt, OrvVec4 iLeft, OrvVec4 iRight) {
    OrvStore(iOut[0] + iAt, flushTiny(iLeft));
    OrvStore(iOut[1] + iAt, flushTiny(iRight));
}

// The NaN test must come first: std::clamp compares with its bounds, both comparisons fail for
// NaN, and it would return the NaN unchanged.
inline float sanitizeParameter(float iValue) {
    if (std::isnan(iValue)) return kDefaultParameter;
    return std::clamp(iValue, 0.0f, 1.0f);
}

inline bool allFinite(const float* iLeft, const float* iRight, int iFrames) {
    // x * 0 is 0 for a finite x and NaN otherwise.
    OrvVec4 sum = OrvSplat(0.0f);
    // The product has to be evaluated for real; options that assume finite math would fold it to
    // zero and make the test pass every time. Groups of four are summed first, the last one to
    // three frames singly, so ten frames take two vectors and two single steps.
    const OrvVec4 zero = OrvSplat(0.0f);
    int i = 0;
    for (; i + 4 <= iFrames; i += 4) sum += OrvLoad(iLeft + i) * zero + OrvLoad(iRight + i) * zero;
    float rest = 0.0f;
    for (; i < iFrames; ++i) rest += iLeft[i] * 0.0f + iRight[i] * 0.0f;
    return sum[0] == 0.0f && sum[1] == 0.0f && sum[2] == 0.0f && sum[3] == 0.0f && rest == 0.0f;
}

inline bool isQuiet(float iLeft, float iRight) { return std::fabs(iLeft) + std::fabs(iRight) < kSilenceLevel; }

// x^e as exp(e ln x), so a zero base gives 0.
inline double powByLog(double iBase, double iExponent) { return std::exp(iExponent * std::log(iBase)); }

} // namespace

pAEPlug CreateOrvVerbPlugIn(int iAlgorithm) { return std::make_shared<OrvVerbPlugIn>(iAlgorithm); }

//==== construction ====

OrvVerbPlugIn::OrvVerbPlugIn(int iAlgorithm)
    : fDampingTable(new float[12]()),
      fBuffers(new float[4 * kBatch]()),
      fAlgorithm(iAlgorithm),
      fLoopStates(new float[kLoopStateCount]()),
      fMemory(new float[cOrvRing::kMemory]()),
      fRing(fMemory.get()),
      fSilenceCounter(kSilenceLimit) {
    // fRing works on the storage of fMemory, and members are initialised in the order of their
    // declaration, so fMemory has to be declared before fRing. The rate given here is provisional:
    // resume sets the internal rate on the filters before they run.
    for (int i = 0; i < 10; ++i)
        fFilters[i] = std::make_unique<OrvFilter>(44100.0f, kAllPassType, kFilterSpecs[i].fFrequency,
                                                  kFilterSpecs[i].fQ, kFilterGainDb);
    // An algorithm outside 0 .. 3 is accepted and means that no network runs; processSlice then
    // passes the audio through.
    if (fAlgorithm >= 0 && fAlgorithm <= 3) fSize = kSizeConstants[fAlgorithm];
}

OrvVerbPlugIn::~OrvVerbPlugIn() = default;

//==== iAEPlug face ====

int OrvVerbPlugIn::FindParam(const std::string& iName) {
    for (int i = 0; i < 4; ++i)
        if (iName == kParamNames[i]) return i;
    return -1;
}

// The outer index counts Algorithm as 0, the inner one starts at Decay, hence the minus one. For
// Algorithm the inner index is -1, which gives an empty text while the call still returns true.
bool OrvVerbPlugIn::ConvertParamValueToText(int iIndex, float iValue, std::string& oText) {
    char text[kTextSize];
    getParameterTextFromValue(iIndex - 1, text, iValue);
    oText = text;
    return true;
}

// A rejected rate leaves the previous one in force. While bypassed, the new rate is only stored,
// and the later resume from Process picks it up.
void OrvVerbPlugIn::ResetAudio(float iSampleRate, int, bool) {
    suspend();
    // A rate of zero, below zero or not finite cannot be folded into the design range.
    if (std::isnormal(iSampleRate) && iSampleRate > 0.0f) fHostRate = iSampleRate;
    if (!fSuspended) resume();
}

void OrvVerbPlugIn::SoftResetAudio() {
    if (fSuspended) return;
    suspend();
    resume();
}

// Index 0 chooses the network; the others go to the inner parameters, one lower. Decay, Damp and
// Diffusion change coefficients while the tail keeps sounding, whereas a new algorithm rebuilds
// the tap layout and clears the ring.
void OrvVerbPlugIn::SetParam(int iIndex, float iValue) {
    if (iIndex != 0) {
        setParameter(iIndex - 1, iValue);
        return;
    }
    if (std::isnan(iValue)) return;
    // Converting a float outside the range of int32_t is undefined, so the value is limited first.
    // The conversion cuts toward zero: 2.9 selects 2 and -0.5 selects 0.
    const int32_t algorithm = static_cast<int32_t>(std::clamp(iValue, -1.0e9f, 1.0e9f));
    // Setting the same algorithm again must not reach runSetUp, which would cut off a sounding
    // tail.
    if (algorithm == fAlgorithm) return;
    fAlgorithm = algorithm;
    if (fAlgorithm >= 0 && fAlgorithm <= 3) {
        fSize = kSizeConstants[fAlgorithm];
        // While bypassed nothing needs building yet, because resume runs the set-up for whatever
        // algorithm is then chosen.
        if (!fSuspended) runSetUp();
    }
}

// Works in place. A change of iBypass is handled before anything else, even for a call without
// frames. Silent input is still processed until kSilenceLimit quiet output samples have been
// counted; after that the call returns with ioSilent still true and the buffers untouched.
void OrvVerbPlugIn::Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) {
    if (iBypass != fSuspended) {
        if (iBypass)
            suspend();
        else
            resume();
        fSuspended = iBypass;
    }
    if (iBypass || iFrames <= 0) return;
    if (!ioSilent)
        // Quiet output right after sound is not yet the end of the tail: the first reflection
        // may still be on its way, so the count starts below zero by the network's pre-delay.
        fSilenceCounter = -fPreDelay;
    else if (fSilenceCounter >= kSilenceLimit)
        return;  // the tail has ended: silence costs nothing

    float* channels[2] = {ioLeft, ioRight};
    processReplacing(channels, channels, iFrames);

    // The test runs on the output, after the networks, so it catches a bad input as well as a
    // value that grew inside a loop. It must precede the silence count, since a NaN compares as
    // not quiet.
    if (!allFinite(ioLeft, ioRight, iFrames)) {
        // A value that is not finite would circulate forever: start again from silence.
        clearAudio();
        std::memset(ioLeft, 0, sizeof(float) * iFrames);
        std::memset(ioRight, 0, sizeof(float) * iFrames);
        fSilenceCounter = kSilenceLimit;
        ioSilent = true;
        return;
    }
    if (fSilenceCounter + iFrames < kSilenceLimit) {
        // The count cannot reach the limit in this call: only the last loud sample matters.
        int last = iFrames - 1;
        while (last >= 0 && isQuiet(ioLeft[last], ioRight[last])) --last;
        // With a counter of -500, a fully quiet block of 512 gives 12. If sample 411 is the last
        // loud one, the count becomes 512 - 1 - 411 = 100, whatever it was before.
        fSilenceCounter = last < 0 ? fSilenceCounter + iFrames : iFrames - 1 - last;
    } else {
        // Here the limit can be reached inside the block, so the samples are counted one by one.
        // From 1900, a quiet block reaches 2048 after 148 samples and the loop stops there.
        for (int i = 0; i < iFrames && fSilenceCounter < kSilenceLimit; ++i)
            fSilenceCounter = isQuiet(ioLeft[i], ioRight[i]) ? fSilenceCounter + 1 : 0;
    }
    // This also holds for the block in which the count reaches the limit, because its samples were
    // computed. The next silent block is the first to be skipped.
    ioSilent = false;
}

//==== inner effect face ====

void OrvVerbPlugIn::resume() {
    // Both resampler factors keep their last samples in the same history arrays but with different
    // lengths, so the arrays must be cleared before a new rate may select another factor.
    std::memset(fDownHistory, 0, sizeof(fDownHistory));
    std::memset(fUpHistory, 0, sizeof(fUpHistory));

    // The two loops bring the rate into 19200 .. 192000, and the division below leaves an internal
    // rate between 19200 and 66150. For example 44100 stays as it is, 96000 becomes 48000 with
    // factor 2, and 192000 becomes 48000 with factor 4.
    float rate = fHostRate;
    while (rate > 192000.0f) rate *= 0.5f;
    while (rate < 19200.0f) rate *= 2.0f;  // bounded: the host rate is a normal positive number
    if (rate > 132300.0f) {
        fOversampling = 2;
        rate /= 4.0f;
    } else if (rate > 66150.0f) {
        fOversampling = 1;
        rate /= 2.0f;
    } else {
        fOversampling = 0;
    }
    fInternalRate = rate;
    if (fOversampling != 0) std::memset(fBuffers.get(), 0, sizeof(float) * 4 * kBatch);

    // The filters run inside the network, so they need the internal rate and not the host's.
    for (auto& filter : fFilters) {
        filter->setSampleRate(fInternalRate);
        filter->reset();
    }
    runSetUp();
    // Nothing sounds after a set-up, so the count starts at its limit and silent input is skipped
    // at once.
    fSilenceCounter = kSilenceLimit;
}

// The value is stored even when no network is chosen. updateCoefficient then does nothing, and a
// later set-up derives its coefficients from the stored fields.
void OrvVerbPlugIn::setParameter(int iIndex, float iValue) {
    if (iIndex < 0 || iIndex > 2) return;
    const float value = sanitizeParameter(iValue);
    if (iIndex == 0)
        fDecay = value;
    else if (iIndex == 1)
        fDamp = value;
    else
        fDiffusion = value;
    updateCoefficient(iIndex);
}

float OrvVerbPlugIn::getParameter(int iIndex) {
    switch (iIndex) {
        case 0: return fDecay;
        case 1: return fDamp;
        case 2: return fDiffusion;
        default: return 0.0f;
    }
}

void OrvVerbPlugIn::getParameterName(int iIndex, char* oText) {
    if (iIndex < 0 || iIndex > 2) return;
    std::snprintf(oText, kTextSize, "%s", kParamNames[iIndex + 1]);
}

// oText must hold kTextSize characters. Damp and Diffusion are shown as percent and Decay as
// seconds on an exponential curve: 0.25 to 1 in the ambience, 0.5 to 10 in the room, 0.75 to 15 in
// the hall and 0.5 to 30 in the plate. Other indices and unknown algorithms leave an empty text.
void OrvVerbPlugIn::getParameterTextFromValue(int iIndex, char* oText, float iValue) {
    oText[0] = '\0';
    if (iIndex == 1 || iIndex == 2) {
        float2string2(iValue * 100.0f, 0, oText, kTextSize);
        return;
    }
    if (iIndex != 0) return;
    float seconds;
    switch (fAlgorithm) {
        case kOrvAmbience: seconds = 0.25f * std::exp(1.3862944f * iValue); break;
        case kOrvRoom: seconds = 0.5f * std::exp(2.9957323f * std::pow(iValue, 1.4285715f)); break;
        case kOrvHall: seconds = 0.75f * std::exp(2.9957323f * std::pow(iValue, 1.5623989f)); break;
        case kOrvPlate: seconds = 0.5f * std::exp(4.0943446f * std::pow(iValue, 1.5623989f)); break;
        default: return;
    }
    float2string2(seconds, 3, oText, kTextSize);
}

// Inverts getParameterTextFromValue for the current algorithm, so the same text gives another
// Decay in another network. Numbers beyond the range are limited: "150" percent gives 1, and "20"
// seconds in the hall counts as 15. Other indices and a null text give 0.
float OrvVerbPlugIn::getParameterValueFromText(int iIndex, const char* iText) {
    char text[264];
    if (iText == nullptr) return 0.0f;
    // At most 263 characters are looked at and copied, which leaves room for the terminator; a
    // longer text is cut.
    std::size_t length = 0;
    while (length < sizeof(text) - 1 && iText[length] != '\0') ++length;
    std::memcpy(text, iText, length);
    text[length] = '\0';
    const double number = getNumber(text);
    if (std::isnan(number)) return 0.0f;  // a text such as "nan" is no number
    if (iIndex == 1 || iIndex == 2) {
        if (number < 0.0) return 0.0f;
        return static_cast<float>(std::min(number, 100.0) * 0.01);
    }
    if (iIndex != 0) return 0.0f;
    // Single precision, as the texts were printed; x^e as exp(e ln x), so ln 1 gives 0.
    const float n = static_cast<float>(std::clamp(number, -1.0e30, 1.0e30));
    // The exponents used below are the reciprocals of those in the text conversion, such as 0.7
    // for 1.4285715. In the room, 10 seconds gives ln 20 / 2.9957323 = 1, and 0.5 seconds gives ln
    // 1 = 0, whose logarithm is minus infinity and whose result is 0.
    auto power = [](float iBase, float iExponent) { return std::exp(iExponent * std::log(iBase)); };
    switch (fAlgorithm) {
        case kOrvAmbience: return std::log(4.0f * std::clamp(n, 0.25f, 1.0f)) / 1.3862944f;
        case kOrvRoom: return power(std::log(2.0f * std::clamp(n, 0.5f, 10.0f)) / 2.9957323f, 0.7f);
        case kOrvHall: return power(std::log(1.3333334f * std::clamp(n, 0.75f, 15.0f)) / 2.9957323f, 0.6400414f);
        case kOrvPlate: return power(std::log(2.0f * std::clamp(n, 0.5f, 30.0f)) / 4.0943446f, 0.6400414f);
        default: return 0.0f;
    }
}

// A call of 150 frames becomes slices of 64, 64 and 22. The slices must run in order, since the
// ring, the histories and the filters carry on from one to the next.
void OrvVerbPlugIn::processReplacing(float** iInputs, float** iOutputs, int iFrames) {
    for (int done = 0; done < iFrames; done += kBatch) {
        const int frames = std::min(kBatch, iFrames - done);
        float* in[2] = {iInputs[0] + done, iInputs[1] + done};
        float* out[2] = {iOutputs[0] + done, iOutputs[1] + done};
        processSlice(in, out, frames);
    }
}

//==== frame internals ====

void OrvVerbPlugIn::processSlice(float** iInputs, float** iOutputs, int iFrames) {
    if (fAlgorithm < 0 || fAlgorithm > 3) {
        // No network: the block passes unchanged in every mode.
        if (iInputs[0] != iOutputs[0]) std::memcpy(iOutputs[0], iInputs[0], sizeof(float) * iFrames);
        // The copy is left out when both pointers are equal, because memcpy does not allow its
        // areas to overlap.
        if (iInputs[1] != iOutputs[1]) std::memcpy(iOutputs[1], iInputs[1], sizeof(float) * iFrames);
        return;
    }
    if (fOversampling == 0) {
        runNetwork(iInputs, iOutputs, iFrames);
        return;
    }
    // The four areas of fBuffers are the downsampled input, left and right, and then the network's
    // output, left and right. Keeping them apart from the host's buffers lets the upsampler write
    // in place.
    float* down[2] = {fBuffers.get(), fBuffers.get() + kBatch};
    float* net[2] = {fBuffers.get() + 2 * kBatch, fBuffers.get() + 3 * kBatch};
    // A call that is not a whole number of groups leaves a partial group the network does not fill.
    const int factor = fOversampling == 1 ? 2 : 4;
    // For 24 frames at factor 4 the network gets 6 samples and fills one group, and the last two
    // would otherwise be left over from an earlier slice. The two output areas lie side by side,
    // so a single memset clears both.
    if ((iFrames / factor) % 4 != 0) std::memset(net[0], 0, sizeof(float) * 2 * kBatch);
    if (fOversampling == 1) {
        inputDownsample2x(iInputs, down, iFrames);
        runNetwork(down, net, iFrames / 2);
        outputUpsample2x(net, iOutputs, iFrames);
    } else {
        inputDownsample4x(iInputs, down, iFrames);
        runNetwork(down, net, iFrames / 4);
        outputUpsample4x(net, iOutputs, iFrames);
    }
}

void OrvVerbPlugIn::runNetwork(float** iIn, float** iOut, int iFrames) {
    switch (fAlgorithm) {
        case kOrvAmbience: ambienceProcessReplacing(iIn, iOut, iFrames); break;
        case kOrvRoom: roomProcessReplacing(iIn, iOut, iFrames); break;
        case kOrvHall: hallExProcessReplacing(iIn, iOut, iFrames); break;
        case kOrvPlate: basicPlateProcessReplacing(iIn, iOut, iFrames); break;
        default: break;
    }
}

// Must run after resume has fixed fInternalRate and fOversampling, since the tap distances depend
// on the first and fPreDelay on both.
void OrvVerbPlugIn::runSetUp() {
    switch (fAlgorithm) {
        case kOrvAmbience: setAmbience(); break;
        case kOrvRoom: setRoom(); break;
        case kOrvHall: setHallEx(); break;
        case kOrvPlate: setBasicPlate(); break;
        default: return;
    }
    // The delay of one path from the input to an output that never has zero gain: the
    // nearest ambience tap; an early reflection through a diffuser side (which is a plain
    // delay without diffusion); the plate's input copy into the output cascade.
    auto slots = [this](int iUpper, int iLower) {
        // Taps further back in time have lower positions, so upper minus lower is the delay, and
        // the mask corrects the wrap: from position 0 to 64896 in the 65536-slot ring it gives
        // 640.
        return (fTaps[iUpper].fPosition - fTaps[iLower].fPosition) & cOrvRing::kMask;
    };
    int32_t path = 0;
    switch (fAlgorithm) {
        case kOrvAmbience: path = slots(0, 2); break;
        case kOrvRoom: path = slots(0, 25) + slots(16, 20); break;
        case kOrvHall: path = slots(0, 27) + slots(20, 23); break;
        default: path = slots(62, 63) + slots(54, 55); break;
    }
    const int32_t factor = fOversampling == 2 ? 4 : fOversampling == 1 ? 2 : 1;
    // The path is in network samples, while the silence counter runs in host samples, hence the
    // factor. An ambience path of 640 at factor 2 gives (640 + 64) * 2 = 1408, so Process starts
    // counting at -1408.
    fPreDelay = (path + kBatch) * factor;  // plus the resamplers' few samples
}

// Clears every place that holds past samples but keeps the taps and coefficients, so the network
// can go on at once. A new buffer or filter state has to be added here too, or a NaN kept in it
// would come back in the next call.
void OrvVerbPlugIn::clearAudio() {
    fRing.clear();
    std::memset(fLoopStates.get(), 0, sizeof(float) * kLoopStateCount);
    std::memset(fBuffers.get(), 0, sizeof(float) * 4 * kBatch);
    std::memset(fDownHistory, 0, sizeof(fDownHistory));
    std::memset(fUpHistory, 0, sizeof(fUpHistory));
    for (auto& filter : fFilters) filter->clearState();
}

// All taps move by the same amount, which preserves the distances between them, that is, the
// delays. iFrames has to be a multiple of four, so that positions stay on the grid of four.
void OrvVerbPlugIn::advanceTaps(int iCount, int iFrames) {
    for (int i = 0; i < iCount; ++i) fTaps[i].fPosition = (fTaps[i].fPosition + iFrames) & cOrvRing::kMask;
}

// Gain j is iScale * 2^(-j * (1 - Decay)). With Decay 0 each gain is half the one before, with
// Decay 0.5 it halves every two steps, and with Decay 1 all six are equal.
void OrvVerbPlugIn::setAmbienceGains(float iScale) {
    for (int j = 0; j < 6; ++j)
        fOutputGains[j] = iScale * std::exp(-static_cast<float>(j) * 0.6931472f * (1.0f - fDecay));
}

// Recomputes only what the one parameter affects and leaves ring and states alone, so it can
// follow a moving control. The formulas mirror those of the set-ups, and a change to one side has
// to be made on the other as well.
void OrvVerbPlugIn::updateCoefficient(int iIndex) {
    if (fAlgorithm < 0 || fAlgorithm > 3) return;
    const double rateRatio = fInternalRate / 44100.0;
    if (iIndex == 1) {
        if (fAlgorithm == kOrvAmbience) {
            // The table holds q, q^2 .. q^6 twice, because lines j and j + 6 of the ambience share
            // a value. Damp 0 gives q = 1 and thus six ones; Damp 1 gives q = 0.5^0.3686, about
            // 0.775.
            const double q = std::pow((1.0f - fDamp) * 0.5f + 0.5f, fSize / 5.0f);
            for (int j = 0; j < 6; ++j) fDampingTable[j] = fDampingTable[j + 6] = static_cast<float>(powByLog(q, j + 1));
        } else {
            // The base runs from 1 at Damp 0 to 0.2 at Damp 1, so it never reaches zero. At an
            // internal rate of 48000, Damp 0.5 gives 0.6^1.088, about 0.574.
            fDampingCoefficient = static_cast<float>(std::pow((1.0f - fDamp) * 0.8f + 0.2f, rateRatio));
        }
        return;
    }
    // The root makes Decay act faster near zero. In each loop formula the largest exponential
    // stays just under its divisor, so the loop gain remains below 1: at Decay 1 about 0.971 in
    // the room and 0.988 in the plate.
    const double root = std::sqrt(static_cast<double>(fDecay));
    if (iIndex == 0) {
        switch (fAlgorithm) {
            case kOrvAmbience: setAmbienceGains(0.3f); break;
            case kOrvRoom:
                fDecayCoefficient = static_cast<float>(std::pow(std::exp(0.019312328 * root) / 1.0205, 32.0 * fSize));
                break;
            case kOrvHall: fDecayCoefficient = hallDecayCoefficient(fDecay); break;
            case kOrvPlate:
                fDecayCoefficient = static_cast<float>(std::pow(std::exp(0.5007753 * root) / 1.7, 0.5 * fSize));
                break;
            default: break;
        }
        return;
    }
    // The ambience has no case here, since its all-passes use a fixed coefficient of 0.7.
    switch (fAlgorithm) {
        case kOrvRoom: fDiffusionCoefficient = 0.7f * fDiffusion; break;
        case kOrvHall: fDiffusionCoefficient = 0.9f * 0.7f * fDiffusion; break;
        case kOrvPlate: fDiffusionCoefficient = 0.6f * 0.7f * fDiffusion; break;
        default: break;
    }
}

//==== resamplers ====
// Each channel keeps its last inputs (oldest first) in its history; a call works on a line
// of the history followed by the new inputs. Products are formed in double precision and
// every partial sum is rounded to single precision. Four outputs are computed side by side
// (lane by lane the same operations), the rest one by one.

namespace {

using OrvVecD4 = double __attribute__((vector_size(32)));

// float(c * v) and float(sum + c * v), lane by lane (double vectors stay inside, so no
// function passes them).
inline OrvVec4 product(double iCoefficient, OrvVec4 iValue) {
    // The vector and scalar versions must keep the same widening and rounding. Otherwise a
    // sample's value would depend on whether it fell into a group of four or into the remainder,
    // and so on the block length.
    const OrvVecD4 c = {iCoefficient, iCoefficient, iCoefficient, iCoefficient};
    return __builtin_convertvector(c * __builtin_convertvector(iValue, OrvVecD4), OrvVec4);
}
inline OrvVec4 accumulate(OrvVec4 iSum, double iCoefficient, OrvVec4 iValue) {
    const OrvVecD4 c = {iCoefficient, iCoefficient, iCoefficient, iCoefficient};
    return __builtin_convertvector(
        __builtin_convertvector(iSum, OrvVecD4) + c * __builtin_convertvector(iValue, OrvVecD4), OrvVec4);
}
inline float product(double iCoefficient, float iValue) { return static_cast<float>(iCoefficient * iValue); }
inline float accumulate(float iSum, double iCoefficient, float iValue) {
    return static_cast<float>(iSum + iCoefficient * iValue);
}

// The history, then the new inputs, in one line.
inline void joinHistory(const float* iHistory, int iHistoryLength, const float* iIn, int iFrames, float* oLine) {
    std::memcpy(oLine, iHistory, sizeof(float) * iHistoryLength);
    std::memcpy(oLine + iHistoryLength, iIn, sizeof(float) * iFrames);
}

// Rows become columns (four outputs of four inputs become four inputs of four outputs).
inline void transpose(OrvVec4& ioA, OrvVec4& ioB, OrvVec4& ioC, OrvVec4& ioD) {
    // From rows a, b, c, d the first step gives a0 b0 a1 b1 and c0 d0 c1 d1, and the second joins
    // their halves to a0 b0 c0 d0 and a1 b1 c1 d1. Applying it twice restores the rows.
    const OrvVec4 t0 = __builtin_shufflevector(ioA, ioB, 0, 4, 1, 5);
    const OrvVec4 t1 = __builtin_shufflevector(ioA, ioB, 2, 6, 3, 7);
    const OrvVec4 t2 = __builtin_shufflevector(ioC, ioD, 0, 4, 1, 5);
    const OrvVec4 t3 = __builtin_shufflevector(ioC, ioD, 2, 6, 3, 7);
    ioA = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    ioB = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    ioC = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    ioD = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

} // namespace

// A 15-tap half-band filter over the input ages 0 .. 14, one output per two inputs.
void OrvVerbPlugIn::inputDownsample2x(float** iIn, float** iOut, int iFrames) {
    constexpr int kHistory = 14;
    const int outputs = iFrames / 2;
    for (int ch = 0; ch < 2; ++ch) {
        float line[kHistory + kBatch];
        joinHistory(fDownHistory[ch], kHistory, iIn[ch], iFrames, line);
        // Odd and even line slots: the input of age a for output k is odd[7 + k - a / 2]
        // for even a, and age 7 is even[4 + k].
        float odd[(kHistory + kBatch) / 2], even[(kHistory + kBatch) / 2];
        // Splitting the line lets four neighbouring outputs load their inputs as one vector,
        // although these lie two samples apart. The newest input of output k is slot 15 + 2k, thus
        // odd[7 + k].
        for (int j = 0; j < (kHistory + iFrames) / 2; ++j) even[j] = line[2 * j], odd[j] = line[2 * j + 1];
        float* out = iOut[ch];
        int k = 0;
        for (; k + 4 <= outputs; k += 4) {
            auto O = [&](int iAt) { return OrvLoad(odd + k + iAt); };
            OrvVec4 sum = product(kC0, O(7) + O(0));
            sum = accumulate(sum, kC1, O(6) + O(1));
            sum = accumulate(sum, kC2, O(5) + O(2));
            sum = accumulate(sum, kC3, O(4) + O(3));
            // The middle tap has weight 1 and is the only one that reads the even slots. The outer
            // weights add up to about 1.003, so the total is about 2.003 and the factor 0.5
            // restores the level.
            sum = sum + OrvLoad(even + k + 4);
            OrvStore(out + k, product(0.5, sum));
        }
        for (; k < outputs; ++k) {
            float sum = product(kC0, odd[7 + k] + odd[k]);
            sum = accumulate(sum, kC1, odd[6 + k] + odd[k + 1]);
            sum = accumulate(sum, kC2, odd[5 + k] + odd[k + 2]);
            sum = accumulate(sum, kC3, odd[4 + k] + odd[k + 3]);
            sum = sum + even[4 + k];
            out[k] = static_cast<float>(0.5 * sum);
        }
        // The last 14 values of the joined line become the next history. Taking them from the line
        // rather than the input also works when a call brings fewer than 14 new samples, as older
        // history then moves along.
        std::memcpy(fDownHistory[ch], line + iFrames, sizeof(float) * kHistory);
    }
}

// Two outputs per input: an interpolated one, then the input three samples back.
void OrvVerbPlugIn::outputUpsample2x(float** iIn, float** iOut, int iFrames) {
    constexpr int kHistory = 7;
    const int inputs = iFrames / 2;
    for (int ch = 0; ch < 2; ++ch) {
        float line[kHistory + kBatch];
        joinHistory(fUpHistory[ch], kHistory, iIn[ch], inputs, line);
        float* out = iOut[ch];
        int k = 0;
        for (; k + 4 <= inputs; k += 4) {
            auto X = [&](int iAt) { return OrvLoad(line + k + iAt); };  // X(7) holds inputs k .. k + 3
            OrvVec4 sum = product(kC0, X(7) + X(0));
            sum = accumulate(sum, kC1, X(6) + X(1));
            sum = accumulate(sum, kC2, X(5) + X(2));
            sum = accumulate(sum, kC3, X(4) + X(3));
            // The eight taps are centred between X(3) and X(4), so the interpolated value lies
            // half an input step before X(4). That is why it comes first of each pair when the two
            // are interleaved.
            const OrvVec4 delayed = X(4);
            OrvStore(out + 2 * k, __builtin_shufflevector(sum, delayed, 0, 4, 1, 5));
            OrvStore(out + 2 * k + 4, __builtin_shufflevector(sum, delayed, 2, 6, 3, 7));
        }
        for (; k < inputs; ++k) {
            const float* x = line + kHistory + k;
            float sum = product(kC0, x[0] + x[-7]);
            sum = accumulate(sum, kC1, x[-1] + x[-6]);
            sum = accumulate(sum, kC2, x[-2] + x[-5]);
            sum = accumulate(sum, kC3, x[-3] + x[-4]);
            out[2 * k] = sum;
            out[2 * k + 1] = x[-3];
        }
        std::memcpy(fUpHistory[ch], line + inputs, sizeof(float) * kHistory);
    }
}

// A 7-tap filter over the input ages 3 .. 9, one output per four inputs.
void OrvVerbPlugIn::inputDownsample4x(float** iIn, float** iOut, int iFrames) {
    constexpr int kHistory = 6;
    const int outputs = iFrames / 4;
    for (int ch = 0; ch < 2; ++ch) {
        float line[kHistory + kBatch + 2] = {};
        joinHistory(fDownHistory[ch], kHistory, iIn[ch], iFrames, line);
        float* out = iOut[ch];
        int k = 0;
        for (; k + 4 <= outputs; k += 4) {
            // Output k reads line slots 4k .. 4k + 6.
            OrvVec4 a0 = OrvLoad(line + 4 * k), a1 = OrvLoad(line + 4 * k + 4), a2 = OrvLoad(line + 4 * k + 8),
                    a3 = OrvLoad(line + 4 * k + 12);
            // Each output needs seven slots starting at 4k, more than one vector holds. The rows
            // are therefore loaded twice, the second time four slots later; the last column of
            // that second set is not used.
            OrvVec4 b0 = a1, b1 = a2, b2 = a3, b3 = OrvLoad(line + 4 * k + 16);
            transpose(a0, a1, a2, a3);  // a_j: slot 4k + j of each output
            transpose(b0, b1, b2, b3);  // b_j: slot 4k + 4 + j
            OrvVec4 sum = product(kD0, b2 + a0);
            sum = accumulate(sum, kD1, b1 + a1);
            sum = accumulate(sum, kD2, b0 + a2);
            sum = sum + a3;
            OrvStore(out + k, product(0.25, sum));
        }
        for (; k < outputs; ++k) {
            const float* x = line + kHistory + 4 * k;
            float sum = product(kD0, x[0] + x[-6]);
            sum = accumulate(sum, kD1, x[-1] + x[-5]);
            sum = accumulate(sum, kD2, x[-2] + x[-4]);
            sum = sum + x[-3];
            out[k] = static_cast<float>(0.25 * sum);
        }
        std::memcpy(fDownHistory[ch], line + iFrames, sizeof(float) * kHistory);
    }
}

// Four outputs per input. Both channels go through one loop, so their chains of rounded
// partial sums overlap.
void OrvVerbPlugIn::outputUpsample4x(float** iIn, float** iOut, int iFrames) {
    constexpr int kHistory = 4;
    const int inputs = iFrames / 4;
    float lines[2][kHistory + kBatch];
    for (int ch = 0; ch < 2; ++ch) joinHistory(fUpHistory[ch], kHistory, iIn[ch], inputs, lines[ch]);
    int k = 0;
    for (; k + 4 <= inputs; k += 4) {
        for (int ch = 0; ch < 2; ++ch) {
            // X(4 - j): the inputs j samples back, for four consecutive inputs.
            const float* line = lines[ch];
            auto X = [&](int iAt) { return OrvLoad(line + k + iAt); };
            // The first output lies halfway between X(1) and X(2), and the second one quarter step
            // before X(2). X(2) itself passes unchanged as the third, and the fourth uses the
            // second one's weights mirrored around it.
            OrvVec4 o0 = accumulate(product(kE0, X(3) + X(0)), kE1, X(2) + X(1));
            OrvVec4 o1 = accumulate(accumulate(accumulate(product(-0.015, X(0)), -0.0744, X(3)), 0.2351, X(1)),
                                    0.8732, X(2));
            OrvVec4 o2 = X(2);
            OrvVec4 o3 = accumulate(accumulate(accumulate(product(-0.015, X(4)), -0.0744, X(1)), 0.2351, X(3)),
                                    0.8732, X(2));
            // Before this each vector holds one output phase for four inputs; afterwards each
            // holds the four consecutive outputs of one input.
            transpose(o0, o1, o2, o3);
            float* out = iOut[ch] + 4 * k;
            OrvStore(out, o0);
            OrvStore(out + 4, o1);
            OrvStore(out + 8, o2);
            OrvStore(out + 12, o3);
        }
    }
    for (; k < inputs; ++k) {
        for (int ch = 0; ch < 2; ++ch) {
            const float* x = lines[ch] + kHistory + k;
            float* o = iOut[ch] + 4 * k;
            o[0] = accumulate(product(kE0, x[-1] + x[-4]), kE1, x[-2] + x[-3]);
            o[1] = accumulate(accumulate(accumulate(product(-0.015, x[-4]), -0.0744, x[-1]), 0.2351, x[-3]), 0.8732,
                              x[-2]);
            o[2] = x[-2];
            o[3] = accumulate(accumulate(accumulate(product(-0.015, x[0]), -0.0744, x[-3]), 0.2351, x[-1]), 0.8732,
                              x[-2]);
        }
    }
    for (int ch = 0; ch < 2; ++ch) std::memcpy(fUpHistory[ch], lines[ch] + inputs, sizeof(float) * kHistory);
}

//==== ambience ====

void OrvVerbPlugIn::setAmbience() {
    // A new layout makes everything in the ring meaningless, because old samples would be read at
    // new delays. That is why the set-up ends by clearing the ring and the damping states.
    fSize = kSizeConstants[kOrvAmbience];
    const float q = std::pow((1.0f - fDamp) * 0.5f + 0.5f, 0.3685673f);
    for (int j = 0; j < 6; ++j)
        fDampingTable[j] = fDampingTable[j + 6] = std::exp(static_cast<float>(j + 1) * std::log(q));
    setAmbienceGains(0.2f);

    const float rate = fInternalRate;
    const float v = rate * fSize;
    // This is the offset of the second input copy, truncated to an integer. At 48000 the scaled
    // size v is about 88456 and a is -8845.
    const int32_t a = static_cast<int32_t>(-0.1 * v);
    const float af = static_cast<float>(a);
    int32_t offsets[74];
    offsets[0] = 0;
    for (int i = 0; i < 36; ++i) {
        const float product = kAmbienceInputTaps[i].fFactor * v;
        offsets[i + 1] = static_cast<int32_t>(kAmbienceInputTaps[i].fWithA ? af - product : -product);
    }
    // The all-pass lines start 64 slots behind the furthest input tap, so their first write lies
    // clear of the input copies. Each of the 36 all-pass taps is then measured from the one before
    // it.
    offsets[37] = static_cast<int32_t>(static_cast<double>(a) - 0.099 * v - 64.0);
    const float s = 2.0f * std::sqrt(fSize / 2.0f) * rate;
    for (int i = 0; i < 36; ++i)
        offsets[38 + i] = static_cast<int32_t>(static_cast<float>(offsets[37 + i]) - kAPTaps[i] * s);

    fTaps = {};
    for (int i = 0; i < 74; ++i) {
        // Masking a negative offset both wraps it into the ring and rounds it down to a multiple
        // of four: -639 becomes 64896, a delay of 640.
        fTaps[i].fPosition = i == 0 ? 0 : (offsets[i] & 0xFFFC);
        fTaps[i].fRead = i >= 1;
        fTaps[i].fWrite = i == 0 || i == 18 || i >= 37;
    }
    fRing.clear();
    std::memset(fLoopStates.get(), 0, sizeof(float) * 12);
}

// Twelve lines, handled four at a time, each sum three input taps, damp the sum and pass it
// through three all-passes. No line output returns to the input copies; the only recursion is in
// the all-passes and the damping. Frames beyond the last whole group of four are neither processed
// nor counted in the tap advance.
void OrvVerbPlugIn::ambienceProcessReplacing(float** iIn, float** iOut, int iFrames) {
    const cOrvTap* r = fTaps.data();
    const OrvVec4 k07 = OrvSplat(0.7f);
    OrvVec4 g[6];
    for (int j = 0; j < 6; ++j) g[j] = OrvSplat(fOutputGains[j]);
    float sign = 1.0f;
    for (int at = 0; at + 4 <= iFrames; at += 4, sign = -sign) {
        const OrvVec4 x = groupInput(iIn, at, sign);
        OrvVec4 l[12];
        for (int j = 0; j < 3; ++j) {
            // Reads come before the writes of the four lines, because lines share taps: the last
            // all-pass read of line m is at tap 40 + 3m, which is also where line m + 1 writes its
            // first value.
            OrvVec4 lines[4], z[4][3];
            for (int lane = 0; lane < 4; ++lane) {
                const int m = 4 * j + lane;
                const int* sub = kAmbienceSubOffsets[lane];
                lines[lane] = (fRing.read4(OrvAt(r[1 + 3 * m], at), sub[0]) + fRing.read4(OrvAt(r[2 + 3 * m], at), sub[1])) +
                              fRing.read4(OrvAt(r[3 + 3 * m], at), sub[2]);
                for (int s = 0; s < 3; ++s) z[lane][s] = fRing.read4(OrvAt(r[38 + 3 * m + s], at), 0);
            }
            OrvDampLanes(lines, fLoopStates.get() + 4 * j, OrvLoad(fDampingTable.get() + 4 * j));
            for (int lane = 0; lane < 4; ++lane) {
                const int m = 4 * j + lane;
                const OrvVec4 z1 = z[lane][0], z2 = z[lane][1], z3 = z[lane][2];
                const OrvVec4 w1 = lines[lane] + k07 * z1;
                const OrvVec4 w2 = z1 - k07 * w1 + k07 * z2;
                const OrvVec4 w3 = z2 - k07 * w2 + k07 * z3;
                l[m] = z3 - k07 * w3;
                fRing.write4(OrvAt(r[37 + 3 * m], at), w1);
                fRing.write4(OrvAt(r[38 + 3 * m], at), w2);
                fRing.write4(OrvAt(r[39 + 3 * m], at), w3);
            }
        }
        fRing.write4(OrvAt(r[0], at), x);
        fRing.write4(OrvAt(r[18], at), x);
        // Line i uses gain i % 6, and each of the twelve lines goes to one side only: the even
        // lines of the first six and the odd ones of the second go left, the others right.
        const OrvVec4 left = ((((l[11] * g[5] + l[4] * g[4]) + l[9] * g[3]) + l[2] * g[2]) + l[7] * g[1]) + l[0] * g[0];
        const OrvVec4 right = ((((l[5] * g[5] + l[10] * g[4]) + l[3] * g[3]) + l[8] * g[2]) + l[1] * g[1]) + l[6] * g[0];
        storeOutput(iOut, at, left, right);
    }
    advanceTaps(kTapCounts[kOrvAmbience], iFrames / 4 * 4);
}

//==== room ====

// The tap layout of the comb networks (room and hall): positions from the layout, every tap
// but the first read, the first iLastWritten + 1 written; the ring and loop states start clean.
void OrvVerbPlugIn::installCombTaps(const int32_t* iPositions, int iCount, int iLastWritten, int iLoopStates) {
    fTaps = {};
    for (int i = 0; i < iCount; ++i) {
        fTaps[i].fPosition = iPositions[i] & cOrvRing::kMask;
        fTaps[i].fRead = i >= 1;
        fTaps[i].fWrite = i <= iLastWritten;
    }
    fRing.clear();
    std::memset(fLoopStates.get(), 0, sizeof(float) * static_cast<size_t>(iLoopStates));
}

namespace {

// One side's early reflections: the sum of iCount taps, each read at its own sub-offset.
inline OrvVec4 sumEarlyReflections(const cOrvRing& iRing, const cOrvTap* iTaps, int iCount, int iAt) {
    OrvVec4 sum = iRing.read4(OrvAt(iTaps[0], iAt), kEarlySubOffsets[0]);
    for (int t = 1; t < iCount; ++t) sum += iRing.read4(OrvAt(iTaps[t], iAt), kEarlySubOffsets[t]);
    return sum;
}

} // namespace

// The taps form one chain: 0 .. 16 bound the sixteen combs, 16 .. 24 the diffuser segments, and 25
// .. 40 are early reflections placed inside the combs.
void OrvVerbPlugIn::setRoom() {
    fSize = kSizeConstants[kOrvRoom];
    const double root = std::sqrt(static_cast<double>(fDecay));
    fDecayCoefficient = static_cast<float>(std::pow(std::exp(0.019312328 * root) / 1.0205, 29.650818));
    fDiffusionCoefficient = static_cast<float>(0.7 * fDiffusion);
    fDampingCoefficient = static_cast<float>(std::pow((1.0f - fDamp) * 0.8f + 0.2f, fInternalRate / 44100.0));

    // Converts the table's values to samples. At 48000 the scale is about 44.476, so the first
    // comb gives -1414 - 2 = -1416, already a multiple of four, and the first early tap gives
    // -497, rounded to -500.
    const float m = static_cast<float>(static_cast<double>(fInternalRate * fSize) * 0.001);
    int32_t pos[41];
    pos[0] = 0;
    for (int i = 0; i < 16; ++i) {
        pos[i + 1] = round4(pos[i] + static_cast<int32_t>(-kRoomCombs[i] * m) - 2);
        pos[25 + i] = round4(pos[i] + static_cast<int32_t>(-kRoomEarly[i] * m) - 1);
    }
    for (int j = 0; j < 8; ++j) pos[17 + j] = round4(pos[16 + j] + static_cast<int32_t>(-kRoomDiffusers[j] * m));

    installCombTaps(pos, 41, 24, 16);
}

// The four comb passes have to finish before the diffusers write, because the tap that ends the
// last comb, 16, is where the left diffuser stores its input.
void OrvVerbPlugIn::roomProcessReplacing(float** iIn, float** iOut, int iFrames) {
    const cOrvTap* r = fTaps.data();
    const float g = fDecayCoefficient, p = fDampingCoefficient;
    const OrvVec4 d = OrvSplat(fDiffusionCoefficient), gain = OrvSplat(kRoomVerbGain4);
    float sign = 1.0f;
    for (int at = 0; at + 4 <= iFrames; at += 4, sign = -sign) {
        const OrvVec4 x = groupInput(iIn, at, sign);
        for (int j = 0; j < 4; ++j) OrvCombPass(fRing, r, at, 4 * j, x, g, p, fLoopStates.get());

        OrvVec4 early[2];
        for (int side = 0; side < 2; ++side) {
            // Left takes its eight reflections from the first eight comb lines and right from the
            // other eight, which is how a mono input gets two different sides.
            early[side] = sumEarlyReflections(fRing, r + 25 + 8 * side, 8, at);
        }
        OrvVec4 z[8];
        // Tap 20 is the end of the left diffuser chain and the start of the right one. Reading all
        // eight values first keeps the right side's write from replacing what the left still
        // needs.
        for (int t = 0; t < 8; ++t) z[t] = fRing.read4(OrvAt(r[17 + t], at), 0);
        OrvVec4 out[2];
        for (int side = 0; side < 2; ++side) {
            const OrvVec4 a = z[4 * side], b = z[4 * side + 1], c = z[4 * side + 2], e = z[4 * side + 3];
            // Four nested stages, the last two subtracting where the others add. With Diffusion 0
            // they reduce to w1 = input, w2 = a, w3 = b, w4 = c and output e, a plain delay over
            // four segments.
            const OrvVec4 w1 = early[side] * gain + d * a;
            const OrvVec4 w2 = a - d * (b + w1);
            const OrvVec4 w3 = b + d * (c + w2);
            const OrvVec4 w4 = c - d * (w3 - e);
            out[side] = e - d * w4;
            fRing.write4(OrvAt(r[16 + 4 * side], at), w1);
            fRing.write4(OrvAt(r[17 + 4 * side], at), w2);
            fRing.write4(OrvAt(r[18 + 4 * side], at), w3);
            fRing.write4(OrvAt(r[19 + 4 * side], at), w4);
        }
        storeOutput(iOut, at, out[0], out[1]);
    }
    advanceTaps(kTapCounts[kOrvRoom], iFrames / 4 * 4);
}

//==== hall ====

void OrvVerbPlugIn::setHallEx() {
    fSize = kSizeConstants[kOrvHall];
    fDecayCoefficient = hallDecayCoefficient(fDecay);
    fDiffusionCoefficient = fDiffusion * 0.9f * 0.7f;
    fDampingCoefficient = static_cast<float>(std::pow((1.0f - fDamp) * 0.8f + 0.2f, fInternalRate / 44100.0));

    const float rate = fInternalRate;
    int32_t pos[47];
    pos[0] = 0;
    for (int i = 0; i < 20; ++i) {
        // At 48000 the first comb is 48000 / (160.12 * 0.1276), about 2348.8; with the extra 2 it
        // truncates to -2350 and rounds down to -2352.
        const float comb = -rate / (kCombOffsets[i] * fSize) - 2.0f;
        const float early = -rate / (kEarlyReflectionsOffsets[i] * fSize) - 1.0f;
        pos[i + 1] = round4(pos[i] + static_cast<int32_t>(comb));
        pos[27 + i] = round4(pos[i] + static_cast<int32_t>(early));
    }
    const float s =
        static_cast<float>(static_cast<double>(rate) * 44.1 * 5.0 * 0.5 * static_cast<double>(0.7071f) / 1445024640.0) *
        32767.0f * 0.75f;
    // At 48000 the scale s is about 63.64, so the first diffuser offset is -778, which rounds to a
    // segment of 780 slots.
    for (int j = 0; j < 6; ++j) pos[21 + j] = round4(pos[20 + j] + static_cast<int32_t>(kHallDiffusers[j] * s));

    installCombTaps(pos, 47, 26, 20);
}

namespace {

constexpr int kHallTaps = 47, kHallCombs = 20;
constexpr int kPlateTaps = 81;

// A network's taps through the ring: positions wrap, and a write to slot 0 is mirrored into
// the guard. The taps and the ring's address are local copies: the ring's stores may alias
// any memory, so members would be read again after every store.
template <int kTaps>
struct cRingTaps {
    cOrvRing ring;
    cOrvTap taps[kTaps];
    OrvVec4 read(int iTap, int iAt, int iSubOffset) const { return ring.read4(OrvAt(taps[iTap], iAt), iSubOffset); }
    void write(int iTap, int iAt, OrvVec4 iValues) { ring.write4(OrvAt(taps[iTap], iAt), iValues); }
};

// The same taps for a call in which none of them wraps or comes to slot 0: each one read
// and written directly at its address.
template <int kTaps>
struct cDirectTaps {
    // A read with a sub-offset near the end of the ring may load up to three slots past it, which
    // lie in the guard. Writes through these pointers update no guard, hence the condition that no
    // tap comes to slot 0.
    float* at[kTaps];
    OrvVec4 read(int iTap, int iAt, int iSubOffset) const { return OrvLoad(at[iTap] + iAt + iSubOffset); }
    void write(int iTap, int iAt, OrvVec4 iValues) { OrvStore(at[iTap] + iAt, iValues); }
};

// Runs iRun with the direct taps when no tap of the first kTaps wraps or comes to slot 0 in
// the next iFrames, else with the ring's.
template <int kTaps, typename tRun>
void withTaps(cOrvRing& ioRing, const cOrvTap* iTaps, int iFrames, tRun&& iRun) {
    bool direct = true;
    // All kTaps positions are tested, so one tap near the end sends the whole call through the
    // ring version. With 64 frames in a 65536-slot ring, position 65472 still qualifies and 65476
    // does not.
    for (int i = 0; i < kTaps; ++i)
        direct = direct && iTaps[i].fPosition != 0 && iTaps[i].fPosition + iFrames <= cOrvRing::kSize;
    if (direct) {
        cDirectTaps<kTaps> taps;
        for (int i = 0; i < kTaps; ++i) taps.at[i] = ioRing.data() + iTaps[i].fPosition;
        iRun(taps);
    } else {
        cRingTaps<kTaps> taps{ioRing, {}};
        std::copy_n(iTaps, kTaps, taps.taps);
        iRun(taps);
    }
}

// Written once for both kinds of taps, so both paths do the same arithmetic and a change applies
// to each. The damping states stay with the caller, which loads them before and stores them after
// the call.
template <typename tTaps>
void runHall(tTaps& ioTaps, float** iIn, float** iOut, int iFrames, float iGain, float iDamp, float iDiffusion,
             OrvVec4 (&ioStates)[kHallCombs / 4]) {
    const OrvVec4 g = OrvSplat(iGain), p = OrvSplat(iDamp), c = OrvSplat(iDiffusion);
    const OrvVec4 gain = OrvSplat(kHallVerbGain4);
    float sign = 1.0f;
    for (int at = 0; at + 4 <= iFrames; at += 4, sign = -sign) {
        const OrvVec4 x = groupInput(iIn, at, sign);
        // Comb bank: comb i reads record i + 1, damps and writes x + g y at record i.
#pragma GCC unroll 5
        for (int j = 0; j < kHallCombs / 4; ++j) {
            // The four lines are read before any is written, as the tap that ends one comb is
            // where the next stores its input. The groups must also run upward: the last tap read
            // by group j is the first one written by group j + 1.
            OrvVec4 lines[4];
#pragma GCC unroll 4
            for (int lane = 0; lane < 4; ++lane)
                lines[lane] = ioTaps.read(4 * j + lane + 1, at, OrvDetail::kCombSubOffsets[lane]);
            OrvDampLanes(lines, ioStates[j], p);
#pragma GCC unroll 4
            for (int lane = 0; lane < 4; ++lane) ioTaps.write(4 * j + lane, at, x + g * lines[lane]);
        }

        OrvVec4 early[2];
#pragma GCC unroll 2
        for (int side = 0; side < 2; ++side) {
            // Taps 27 .. 36 lie in combs 0 .. 9 and feed the left side; taps 37 .. 46 lie in combs
            // 10 .. 19 and feed the right.
            const int first = 27 + 10 * side;
            OrvVec4 sum = ioTaps.read(first, at, kEarlySubOffsets[0]);
#pragma GCC unroll 10
            for (int t = 1; t < 10; ++t) sum += ioTaps.read(first + t, at, kEarlySubOffsets[t]);
            early[side] = sum;
        }
        OrvVec4 z[6];
#pragma GCC unroll 6
        // Tap 23 ends the left diffuser chain and starts the right one, so all six reads precede
        // the writes below.
        for (int t = 0; t < 6; ++t) z[t] = ioTaps.read(21 + t, at, 0);
        OrvVec4 out[2];
#pragma GCC unroll 2
        for (int side = 0; side < 2; ++side) {
            const OrvVec4 a = z[3 * side], b = z[3 * side + 1], e = z[3 * side + 2];
            const OrvVec4 w1 = early[side] * gain + c * a;
            const OrvVec4 w2 = a - c * (b + w1);
            const OrvVec4 w3 = b + c * (e + w2);
            out[side] = e - c * w3;
            ioTaps.write(20 + 3 * side, at, w1);
            ioTaps.write(21 + 3 * side, at, w2);
            ioTaps.write(22 + 3 * side, at, w3);
        }
        storeOutput(iOut, at, out[0], out[1]);
    }
}

} // namespace

void OrvVerbPlugIn::hallExProcessReplacing(float** iIn, float** iOut, int iFrames) {
    // The states work as local vectors during the call and are copied back afterwards. Without
    // that copy the damping would start each call from outdated values and the sound would jump at
    // slice borders.
    OrvVec4 states[kHallCombs / 4];
    for (int j = 0; j < kHallCombs / 4; ++j) states[j] = OrvLoad(fLoopStates.get() + 4 * j);
    const int frames = iFrames / 4 * 4;
    withTaps<kHallTaps>(fRing, fTaps.data(), frames, [&](auto& ioTaps) {
        runHall(ioTaps, iIn, iOut, frames, fDecayCoefficient, fDampingCoefficient, fDiffusionCoefficient, states);
    });
    for (int j = 0; j < kHallCombs / 4; ++j) OrvStore(fLoopStates.get() + 4 * j, states[j]);
    advanceTaps(kTapCounts[kOrvHall], frames);
}

//==== plate ====

void OrvVerbPlugIn::setBasicPlate() {
    fSize = kSizeConstants[kOrvPlate];
    fDiffusionCoefficient = static_cast<float>(fDiffusion * 0.6 * 0.7);
    fDampingCoefficient = static_cast<float>(std::pow((1.0f - fDamp) * 0.8f + 0.2f, fInternalRate / 44100.0));
    const double root = std::sqrt(static_cast<double>(fDecay));
    fDecayCoefficient = static_cast<float>(std::pow(std::exp(0.5007753 * root) / 1.7, 0.41657293));

    // At 48000 this is about 15.996 slots per unit, so a long segment with factor 60 becomes 959
    // slots before rounding.
    const float s = 0.2f * static_cast<float>(2.0 * (static_cast<double>(fInternalRate * fSize) * 0.001));
    fTaps = {};
    int32_t acc = 0;
    for (int i = 0; i < 81; ++i) {
        // The running sum keeps the unrounded distances and only the position is rounded, so the
        // rounding errors do not add up along the 81 taps. Adding i % 4 before the mask varies the
        // rounding: tap 1 at -53 goes to -52.
        acc -= static_cast<int32_t>(kTapOffsets[i].fFactor * s);
        fTaps[i].fRead = static_cast<uint8_t>(kTapOffsets[i].fMarks & 0xFF);
        fTaps[i].fWrite = static_cast<uint8_t>(kTapOffsets[i].fMarks >> 8);
        // The whole layout fits the 65536-slot ring at every design rate.
        fTaps[i].fPosition = (acc + (i % 4)) & 0xFFFC;
    }
    fRing.clear();
    std::memset(fLoopStates.get(), 0, sizeof(float) * 24);
}

namespace {

// The plate's coefficients for one call.
struct cPlateCoefficients {
    float decay, diffusion, damping;
};

// The input filters (lanes 0 and 1: filters 0 and 1) and the output filters of each side
// (lanes: filters 2 .. 5 and 6 .. 9) of one call, stepped side by side.
struct cPlateFilters {
    // Works on copies of the filter states. As long as this object lives, the OrvFilter objects
    // hold outdated states, so they must not be run or cleared in between.
    explicit cPlateFilters(OrvFilter* const (&iFilters)[10])
        : input(iFilters, 2), left(iFilters + 2, 4), right(iFilters + 6, 4) {}
    OrvFilterLanes input, left, right;
};

// Four samples of four lines in, the four filters of iLanes run over them sample by sample
// (line i through lane i), four samples of four lines out.
inline void filterLines(OrvFilterLanes& ioLanes, OrvVec4 (&ioLines)[4]) {
    // A recursive filter needs its samples in order, so four lines, not four samples, run side by
    // side. The first transpose makes vector k hold sample k of all lines, and the second restores
    // one vector per line.
    OrvDetail::transpose(ioLines);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) ioLines[k] = ioLanes.step(ioLines[k]);
    OrvDetail::transpose(ioLines);
}

// One group passes through the input filters and diffusers, 24 tank loops, the output cascade and
// the output filters. Segments share their end taps, so the stages read a shared tap before a
// later stage writes it, and their order cannot be changed freely.
template <typename tTaps>
void runPlate(tTaps& P, float** iIn, float** iOut, int iFrames, const cPlateCoefficients& iCoefficients,
              OrvVec4 (&ioStates)[6], cPlateFilters& ioFilters) {
    const float cs = iCoefficients.diffusion;
    const OrvVec4 g = OrvSplat(iCoefficients.decay), c = OrvSplat(cs), half = OrvSplat(0.5f);
    const OrvVec4 damping = OrvSplat(iCoefficients.damping);
    // Each k value is minus twice the m value of the same stage below, for example 1.4 against
    // -0.7, so they have to be changed in pairs. With Diffusion 0 both vanish and v8 becomes R(55)
    // + R(56) + R(57) + R(58).
    const OrvVec4 k1 = OrvSplat(1.4f * cs), k2 = OrvSplat(-1.58f * cs), k3 = OrvSplat(1.68f * cs),
                  k4 = OrvSplat(-1.84f * cs);
    const OrvVec4 m07 = OrvSplat(-0.7f * cs), m079 = OrvSplat(0.79f * cs), m084 = OrvSplat(-0.84f * cs),
                  m092 = OrvSplat(0.92f * cs);
    float sign = 1.0f;
    for (int at = 0; at + 4 <= iFrames; at += 4, sign = -sign) {
        const OrvVec4 x = groupInput(iIn, at, sign);
        // Both input filters take the same sample; their outputs come back as lines a and b.
        OrvVec4 ab[4];
#pragma GCC unroll 4
        // The same sample goes to all lanes, but only lanes 0 and 1 carry filters whose results
        // are used. After the transpose, ab[0] and ab[1] are four consecutive samples of each.
        for (int k = 0; k < 4; ++k) ab[k] = ioFilters.input.step(OrvSplat(x[k]));
        OrvDetail::transpose(ab);
        const OrvVec4 a = ab[0], b = ab[1];

        // Input diffusers: Schroeder all-passes of coefficient 0.5, reads first.
        const OrvVec4 z1 = P.read(1, at, 0), z2 = P.read(2, at, 3), z3 = P.read(3, at, 1), z4 = P.read(4, at, 0),
                      z5 = P.read(5, at, 2), z6 = P.read(6, at, 1);
        const OrvVec4 w1 = a + half * z1;
        const OrvVec4 w2 = z1 - half * w1 + half * z2;
        const OrvVec4 w3 = z2 - half * w2 + half * z3;
        const OrvVec4 da = z3 - half * w3;
        const OrvVec4 w4 = b + half * z4;
        const OrvVec4 w5 = z4 - half * w4 + half * z5;
        const OrvVec4 w6 = z5 - half * w5 + half * z6;
        const OrvVec4 db = z6 - half * w6;
        P.write(0, at, w1);
        P.write(1, at, w2);
        P.write(2, at, w3);
        P.write(3, at, w4);
        P.write(4, at, w5);
        P.write(5, at, w6);

        // Tank: 24 loops, each a long segment, an all-pass, a damping filter and feedback.
        OrvVec4 y[24];
#pragma GCC unroll 6
        for (int j = 0; j < 6; ++j) {
            OrvVec4 lines[4];
#pragma GCC unroll 4
            for (int lane = 0; lane < 4; ++lane) {
                const int i = 4 * j + lane;
                const OrvVec4 u = P.read(7 + 2 * i, at, kTankUSubOffsets[lane]);
                const OrvVec4 z = P.read(8 + 2 * i, at, kTankZSubOffsets[lane]);
                OrvVec4 w;
                // Odd lanes use the opposite sign for the all-pass coefficient, so neighbouring
                // loops have different phase. The value w goes to the tap where u was just read,
                // which starts the all-pass segment behind the long one.
                if ((lane & 1) == 0) {
                    w = u + c * z;
                    y[i] = z - c * w;
                } else {
                    w = u - c * z;
                    y[i] = z + c * w;
                }
                lines[lane] = y[i];
                P.write(7 + 2 * i, at, w);
            }
            OrvDampLanes(lines, ioStates[j], damping);
            // The two diffused inputs alternate between lanes and swap roles after the first
            // twelve loops. The write below inverts both feedback and input, and happens only
            // after the four lanes have read, because loop i + 1 writes at the tap where loop i
            // ends.
            const OrvVec4 even = j < 3 ? da : db, odd = j < 3 ? db : da;
#pragma GCC unroll 4
            for (int lane = 0; lane < 4; ++lane)
                P.write(6 + 2 * (4 * j + lane), at, -(g * lines[lane] + ((lane & 1) ? odd : even)));
        }
        // The tank's sums for the output filters of each side.
        OrvVec4 L[4] = {y[1] + y[14] + y[0], y[4] + y[5] + y[15], y[19] + y[8] + y[18], y[22] + y[23] + y[9]};
        // Each of the 24 loops appears in exactly one of the two sets, twelve to a side, and each
        // output filter receives the sum of three.
        OrvVec4 Rt[4] = {y[13] + y[2] + y[12], y[16] + y[17] + y[3], y[7] + y[20] + y[6], y[10] + y[11] + y[21]};

        // Output cascade: all reads first.
        static constexpr int kCascadeSubOffsets[27] = {0, 3, 0, 2, 0, 1, 0, 0, 0,   // A54 .. A62
                                                       0, 1, 2, 0, 2, 1, 0, 1, 3,   // T63 .. T71
                                                       0, 3, 1, 0, 3, 2, 0, 1, 3};  // T72 .. T80
        OrvVec4 A[27];  // A[i] holds record 54 + i
#pragma GCC unroll 27
        // Tap 62 ends the right cascade and starts the copy of a, and tap 71 ends that copy and
        // starts the copy of b. All 27 reads must therefore come before the ten writes below.
        for (int t = 0; t < 27; ++t) A[t] = P.read(54 + t, at, kCascadeSubOffsets[t]);
        auto R = [&A](int iRecord) { return A[iRecord - 54]; };
        // v8 collects the four left stages from taps 54 .. 58 and v9 the right ones from 58 .. 62.
        // They bypass the output filters and are added to the filtered tank sums. The brackets fix
        // the order of rounding, so regrouping would change the low bits.
        const OrvVec4 v8 = (k4 * R(57) + R(58)) + ((k3 * R(56) + R(57)) + ((k2 * R(55) + R(56)) + (k1 * R(54) + R(55))));
        const OrvVec4 v9 = (k4 * R(61) + R(62)) + ((k3 * R(60) + R(61)) + ((k2 * R(59) + R(60)) + (k1 * R(58) + R(59))));
        const OrvVec4 x1 = half * R(63) + half * R(73);
        const OrvVec4 x2 = half * R(64) + half * R(72);
        const OrvVec4 x3 = OrvSplat(0.35f) * R(66) + (OrvSplat(0.32f) * R(68) + OrvSplat(0.2f) * R(71));
        const OrvVec4 x4 = OrvSplat(0.31f) * R(67) + (OrvSplat(0.29f) * R(69) + OrvSplat(0.28f) * R(70));
        const OrvVec4 x5 = OrvSplat(0.35f) * R(75) + (OrvSplat(0.32f) * R(77) + OrvSplat(0.2f) * R(80));
        const OrvVec4 x6 = OrvSplat(0.31f) * R(76) + (OrvSplat(0.29f) * R(78) + OrvSplat(0.28f) * R(79));
        const OrvVec4 k04 = OrvSplat(0.4f);
        // Both sides mix taps of the two input copies, so each cascade carries some of a and some
        // of b. The values x1 .. x6 were formed from the reads above and do not see what is
        // written here.
        P.write(54, at, m07 * R(55) + x1);
        P.write(55, at, m079 * R(56) + k04 * R(65));
        P.write(56, at, m084 * R(57) + x3);
        P.write(57, at, m092 * R(58) + x6);
        P.write(58, at, m07 * R(59) + x2);
        P.write(59, at, m079 * R(60) + k04 * R(74));
        P.write(60, at, m084 * R(61) + x5);
        P.write(61, at, m092 * R(62) + x4);
        P.write(62, at, a);
        P.write(71, at, b);

        // Output filters: the left sums through filters 2 .. 5, the right ones through 6 .. 9,
        // added in the same order as one filter at a time would.
        filterLines(ioFilters.left, L);
        filterLines(ioFilters.right, Rt);
        const OrvVec4 tenth = OrvSplat(0.1f);
        storeOutput(iOut, at, tenth * ((((L[0] + v8) + L[1]) + L[2]) + L[3]),
                    tenth * ((((Rt[0] + v9) + Rt[1]) + Rt[2]) + Rt[3]));
    }
}

} // namespace

void OrvVerbPlugIn::basicPlateProcessReplacing(float** iIn, float** iOut, int iFrames) {
    // With less than one group there is nothing to compute, and the copying of states to and fro
    // is spared.
    if (iFrames < 4) return;
    const int frames = iFrames / 4 * 4;
    OrvVec4 states[6];
    for (int j = 0; j < 6; ++j) states[j] = OrvLoad(fLoopStates.get() + 4 * j);
    OrvFilter* const filters[10] = {fFilters[0].get(), fFilters[1].get(), fFilters[2].get(), fFilters[3].get(),
                                    fFilters[4].get(), fFilters[5].get(), fFilters[6].get(), fFilters[7].get(),
                                    fFilters[8].get(), fFilters[9].get()};
    {
        cPlateFilters lanes(filters);  // gives the filters their states back when it goes
        const cPlateCoefficients coefficients{fDecayCoefficient, fDiffusionCoefficient, fDampingCoefficient};
        withTaps<kPlateTaps>(fRing, fTaps.data(), frames,
                             [&](auto& ioTaps) { runPlate(ioTaps, iIn, iOut, frames, coefficients, states, lanes); });
    }
    for (int j = 0; j < 6; ++j) OrvStore(fLoopStates.get() + 4 * j, states[j]);
    advanceTaps(kTapCounts[kOrvPlate], frames);
}

// Mapping filter: parameters, curves, pedal window, stroke-type table and the forward,
// inverse and list processing of events.
#include "MidiFilterMapping.h"

#include "LogUtils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int kHihatCurve = kMidiFilterMapKitPieceSlots;
constexpr int kDefaultSampleRate = 44100;

// Stroke types whose choke style parameters 232 .. 239 set.
constexpr int kCymbalChokeStrokes[] = {34, 36, 38, 67, 69, 71};
constexpr int kRide1ChokeStrokes[] = {21, 22, 23, 44};
constexpr int kRide2ChokeStrokes[] = {62, 63, 64, 66};

// Several names share a slot, such as KPS_None with KPS_Hihat on 2 and KPS_Ride with KPS_Ride1 on
// 11. A name missing here makes InitFromStrokeTypeTable stop at its row.
const struct {
    const char* name;
    uint8_t slot;
} kSlotNames[] = {
    {"KPS_Kick", 0},  {"KPS_Snare", 1}, {"KPS_Hihat", 2},  {"KPS_Xtra", 3},   {"KPS_Tom1", 4},   {"KPS_Tom2", 5},
    {"KPS_Tom3", 6},  {"KPS_Tom4", 7},  {"KPS_Cym1", 8},   {"KPS_Cym2", 9},   {"KPS_Cym3", 10},  {"KPS_Ride", 11},
    {"KPS_None", 2},  {"KPS_Flex1", 3}, {"KPS_Flex2", 12}, {"KPS_Flex3", 13}, {"KPS_Cym4", 14},  {"KPS_Cym5", 15},
    {"KPS_Cym6", 16}, {"KPS_Ride1", 11}, {"KPS_Ride2", 17}};

// Hi-hat openness: the notes 8, 7 and 9 by the pedal position / 16.
constexpr uint8_t kOpennessMap[3][8] = {{49, 49, 51, 51, 54, 55, 56, 57},
                                        {50, 50, 52, 52, 54, 55, 56, 57},
                                        {53, 53, 53, 53, 58, 58, 58, 58}};

// Float to int toward zero, saturating (NaN gives 0): settings come from outside.
int32_t truncSat(double iValue) {
    if (!(iValue == iValue)) return 0;
    if (iValue >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (iValue <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(iValue);
}
// Differs from truncSat below zero: -0.5 gives -1, not 0, so adding 0.5 first rounds negative
// values to the nearest too.
int32_t floorSat(double iValue) { return truncSat(std::floor(iValue)); }
// Wraps modulo 256: -1 becomes 255, which the event code takes for no note or no controller.
uint8_t lowByte(int32_t iValue) { return static_cast<uint8_t>(static_cast<uint32_t>(iValue) & 0xFFu); }
int clampInt(int iValue, int iLo, int iHi) { return std::min(std::max(iValue, iLo), iHi); }

// A velocity from a float result: 1 when 0 or less, else at most 127.
int velocityOf(int32_t iRounded) { return iRounded <= 0 ? 1 : std::min(iRounded, 126) + 1; }

// atoi without its undefined overflow: saturates to int.
int cellInt(const char* iText) {
    errno = 0;
    const long value = std::strtol(iText, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool hasHighDataBit(const cTQSequencerEvent& iEvent) { return ((iEvent.fData1 | iEvent.fData2) & 0x80) != 0; }

} // namespace

//==== curves ====

uint8_t TQMidiFilterSpaceTransform::Transform(uint8_t iX, int iMaxValue, int iInverse) const {
    // Follows straight lines from (0, 0) through the points to (iMaxValue, iMaxValue). The inverse
    // runs the same walk with x and y exchanged, so it finds the input for a wanted output as long
    // as the outputs rise too.
    const auto input = [iInverse](const TQMidiFilterSpaceTransformCoord& p) -> int { return iInverse ? p.y : p.x; };
    const auto output = [iInverse](const TQMidiFilterSpaceTransformCoord& p) -> int { return iInverse ? p.x : p.y; };
    const int x = iX;
    int loIn = 0, loOut = 0, hiIn = 0, hiOut = 0;
    bool stopped = false;
    for (const TQMidiFilterSpaceTransformCoord& p : fCoords) {
        hiIn = input(p);
        hiOut = output(p);
        if (loIn > x) {
            loIn = hiIn;
            loOut = hiOut;
            continue;
        }
        if (loIn == x || hiIn > x) {
            stopped = true;
            break;
        }
        loIn = hiIn;
        loOut = hiOut;
    }
    if (!stopped) hiIn = hiOut = iMaxValue;
    int result;
    if (hiIn != loIn) {
        const float t = static_cast<float>(x - loIn) / static_cast<float>(hiIn - loIn);
        // Adding 0.5 rounds to the nearest: between (0, 0) and (40, 80), x = 10 gives 80 * 0.25 +
        // 0.5 = 20.5 and so 20.
        result = truncSat(static_cast<float>(loOut) + (static_cast<float>(hiOut - loOut) * t + 0.5f));
    } else {
        // A vertical step has no slope to divide by. It yields the value after the step, so a
        // first point (0, 20) turns 0 into 20. At the top input the point set there wins over the
        // corner: with iMaxValue 127, a last point (127, 110) turns 127 into 110.
        result = loIn == iMaxValue ? loOut : hiOut;
    }
    return static_cast<uint8_t>(clampInt(result, 0, std::max(iMaxValue, 0)));
}

//==== pedal window ====

EventDeltaValuesOverTime::EventDeltaValuesOverTime() : fRing(new cEntry[static_cast<size_t>(fRingSize)]) {}

void EventDeltaValuesOverTime::addTime(int64_t iTime) noexcept {
    // Kept within int32 either way; only a positive total is ever applied.
    fPendingTime = std::clamp<int64_t>(fPendingTime + iTime, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max());
}

// Applies the collected time in one step. The getters and ChangeValue call it first, so that
// expired entries are gone before sums are read or a change is stamped. A negative or zero total
// is dropped.
void EventDeltaValuesOverTime::update() noexcept {
    if (fPendingTime > 0) PassTimeInternal(static_cast<int32_t>(fPendingTime));
    fPendingTime = 0;
}

int32_t EventDeltaValuesOverTime::newestValue() const noexcept { return fCount > 0 ? at(fCount - 1).value : fValue; }

int32_t EventDeltaValuesOverTime::previousOfNewest() const noexcept { return fCount > 1 ? at(fCount - 2).value : fValue; }

// Both sums hold sizes, not signed steps: a step of -12 adds 12 to fFalls, and iSign -1 takes the
// same 12 out again when the entry leaves.
void EventDeltaValuesOverTime::countStep(int32_t iStep, int32_t iSign) noexcept {
    if (iStep > 0) fRises += iSign * iStep;
    else fFalls -= iSign * iStep;
}

// The newest value becomes the base. Setting fSinceLastChange to the whole window marks it as
// quiet that long and gives the next change a full window to live.
void EventDeltaValuesOverTime::dropAll() noexcept {
    fValue = newestValue();
    fRises = fFalls = 0;
    fCount = 0;
    fSinceLastChange = fWindowLength;
}

// The entries' deltas and fSinceLastChange add up to fWindowLength: the first delta is what the
// oldest entry has left, the others are gaps between changes. In a window of 100, changes at 0 and
// 30 give 70 + 30 + 0; 80 later the first is out and 20 + 80 remain.
void EventDeltaValuesOverTime::PassTimeInternal(int32_t iTime) noexcept {
    if (iTime <= 0 || fCount == 0) return;
    if (static_cast<int64_t>(fSinceLastChange) + iTime >= fWindowLength) {
        dropAll();
        return;
    }
    fSinceLastChange += iTime;
    while (fCount > 0 && iTime >= at(0).delta) {
        const cEntry& oldest = at(0);
        countStep(oldest.value - fValue, -1);
        fValue = oldest.value;
        iTime -= oldest.delta;
        fHead = (fHead + 1) % fRingModulus;
        --fCount;
    }
    if (fCount > 0) at(0).delta -= iTime;
}

void EventDeltaValuesOverTime::ChangeValue(int32_t iValue) noexcept {
    update();
    const int32_t newest = newestValue();
    if (iValue == newest) return;
    if (fSinceLastChange != 0) {
        if (fCount >= fMaxEntries) return;
        at(fCount) = cEntry{fSinceLastChange, iValue};
        ++fCount;
        fSinceLastChange = 0;
        countStep(iValue - newest, 1);
    } else if (fCount > 0) {
        // A second change at the same time merges into the newest entry: its step becomes the
        // one from the value before it, so the sums stay those of the values in the window.
        const int32_t previous = previousOfNewest();
        countStep(newest - previous, -1);
        countStep(iValue - previous, 1);
        at(fCount - 1).value = iValue;
    } else {
        fValue = iValue;
    }
}

// Entries timed for the old length would break the sum that PassTimeInternal relies on, so they
// are dropped; the newest value stays as the base.
void EventDeltaValuesOverTime::setWindowLength(int32_t iLength) noexcept {
    if (fCount > 0) dropAll();
    fWindowLength = std::clamp(iLength, 1, kMaxWindow);
    fSinceLastChange = fWindowLength;
}

int32_t EventDeltaValuesOverTime::getRises() noexcept {
    update();
    return fRises;
}

int32_t EventDeltaValuesOverTime::getFalls() noexcept {
    update();
    return fFalls;
}

int32_t EventDeltaValuesOverTime::getCount() noexcept {
    update();
    return fCount;
}

//==== names ====

void TQMidiFilterMap_GetInternalName(int iIndex, char* oBuffer) {
    static const char* const kFixed[] = {
        "MAP_CCHihat_ReverseInput", "MAP_CCHihat_PedalControllerNumber", "MAP_CCHihat_PedalControllerNumber2",
        "MAP_CCHihat_ChickSensitivity", "MAP_CCHihat_SplashSensitivity"};  // 200 .. 204
    static const char* const kLater[] = {
        "MAP_CCLearnActive", "MAP_CCLearnKey", "MAP_PosSnare_ReverseInput", "MAP_PosSnare_ControllerNumber",
        "MAP_PosSnare_TransitionRangeLo", "MAP_PosSnare_TransitionRangeHi", "MAP_PosSnare_VelComp",
        "MAP_PosRide1_ReverseInput", "MAP_PosRide1_ControllerNumber", "MAP_PosRide1_TransitionRangeLo",
        "MAP_PosRide1_TransitionRangeHi", "MAP_PosRide1_VelComp", "MAP_PosRide2_ReverseInput",
        "MAP_PosRide2_ControllerNumber", "MAP_PosRide2_TransitionRangeLo", "MAP_PosRide2_TransitionRangeHi",
        "MAP_PosRide2_VelComp", "MAP_ChokeStyle_Cym1", "MAP_ChokeStyle_Cym2", "MAP_ChokeStyle_Cym3",
        "MAP_ChokeStyle_Cym4", "MAP_ChokeStyle_Cym5", "MAP_ChokeStyle_Cym6", "MAP_ChokeStyle_Ride1",
        "MAP_ChokeStyle_Ride2", "MAP_Global_Vel_Lo", "MAP_Global_Vel_Hi", "MAP_Internal_NoProcessing",
        "MAP_Internal_IgnoreAllMidi", "MAP_Internal_SampleRate", "MAP_Internal_BPM"};  // 215 .. 245
    static_assert(sizeof(kLater) / sizeof(kLater[0]) == 31);
    // An index out of range leaves oBuffer as it was, so a caller clears it first. The buffer must
    // hold kMidiFilterMapNameBytes characters.
    if (oBuffer == nullptr || iIndex < 0 || iIndex >= kMidiFilterMapFixedParams + kMidiFilterMapMaxStrokeTypes) return;
    const size_t n = kMidiFilterMapNameBytes;
    if (iIndex < 128) {
        std::snprintf(oBuffer, n, "MAP_KeyMap_%03d", iIndex);
    } else if (iIndex < 200) {
        // Four indexes per slot, in the order X1, Y1, X2, Y2: 134 gives k = 6 and so
        // MAP_KPS02_TransformX2. SetParam splits the index the same way and must stay in step.
        const int k = iIndex - 128;
        std::snprintf(oBuffer, n, (iIndex & 1) ? "MAP_KPS%02d_TransformY%d" : "MAP_KPS%02d_TransformX%d", k / 4 + 1,
                      (iIndex & 2) ? 2 : 1);
    } else if (iIndex < 205) {
        std::snprintf(oBuffer, n, "%s", kFixed[iIndex - 200]);
    } else if (iIndex < 215) {
        // Here the odd indexes are the X values, the reverse of the slot curves, because the block
        // starts at an odd number: 205 is X1, 214 is Y5.
        if (iIndex & 1) std::snprintf(oBuffer, n, "MAP_CCHihat_TransformX%d", (iIndex - 205) / 2 + 1);
        else std::snprintf(oBuffer, n, "MAP_CCHihat_TransformY%d", (iIndex - 206) / 2 + 1);
    } else if (iIndex < kMidiFilterMapFixedParams) {
        std::snprintf(oBuffer, n, "%s", kLater[iIndex - 215]);
    } else {
        std::snprintf(oBuffer, n, "MAP_ST%03d_Vel_Modifier", iIndex - kMidiFilterMapFixedParams);
    }
}

//==== construction and parameters ====

cTQMidiFilterEdrummingandCustomMapping::cTQMidiFilterEdrummingandCustomMapping(std::shared_ptr<Model::iStore> iModel,
                                                                               const std::string& iPrefix)
    : fModel(std::move(iModel)), fPrefix(iPrefix), fState(std::make_unique<TQMidiFilterInstanceState>()) {
    // SetParam indexes these points without a size check: 2 points per slot fill 128 to 199, and
    // the 5 pedal points fill 205 to 214.
    for (int i = 0; i < kMidiFilterMapKitPieceSlots; ++i) fTransforms[i].fCoords.resize(2);
    fTransforms[kHihatCurve].fCoords.resize(5);
    fStrokeTypes.reserve(kMidiFilterMapMaxStrokeTypes);

    const auto findOrZero = [this](const char* iName) {
        const std::string name = fPrefix + iName;
        int32_t id = fModel->nameToId(name.c_str());
        if (id == -1) {
            id = fModel->createObject(name.c_str(), Model::kTypeFloat);
            fModel->setFloat(id, 0.0f);
        }
        return id;
    };
    fCCLearnKeyId = findOrZero("MAP_CCLearnKey");
    fCCLearnActiveId = findOrZero("MAP_CCLearnActive");
    const auto feedback = [this](const std::string& iName, float iDefault) {
        return Model::getOrCreate(fModel, (fPrefix + iName).c_str(), iDefault, true);
    };
    char slot[16];
    for (int s = 0; s < kMidiFilterMapKitPieceSlots; ++s) {
        std::snprintf(slot, sizeof(slot), "MAP_KPS%.02d", s + 1);
        fSlotVelIds[s][0] = feedback(std::string(slot) + "_PreVel", -1.0f);
        fSlotVelIds[s][1] = feedback(std::string(slot) + "_PostVel", -1.0f);
    }
    fHihatCurrValInId = feedback("MAP_CCHihat_CurrValIn", 0.0f);
    fHihatCurrValOutId = feedback("MAP_CCHihat_CurrValOut", 0.0f);
    fSnareFbId = feedback("MAP_CCSnareFb", 0.0f);
    fRide1FbId = feedback("MAP_CCRide1Fb", 0.0f);
    fRide2FbId = feedback("MAP_CCRide2Fb", 0.0f);
}

cTQMidiFilterEdrummingandCustomMapping::~cTQMidiFilterEdrummingandCustomMapping() = default;

// Grows with the stroke types, so the table has to be loaded before the parameters are walked, as
// cMidiFilterMapWithModel does.
int cTQMidiFilterEdrummingandCustomMapping::GetParamCount() {
    return kMidiFilterMapFixedParams + static_cast<int>(fStrokeTypes.size());
}

void cTQMidiFilterEdrummingandCustomMapping::GetParamInternalName(int iIndex, char* oBuffer) {
    TQMidiFilterMap_GetInternalName(iIndex, oBuffer);
}

void cTQMidiFilterEdrummingandCustomMapping::setChokeStyle(int iStrokeType, float iValue) {
    if (iStrokeType < static_cast<int>(fStrokeTypes.size()))
        fStrokeTypes[static_cast<size_t>(iStrokeType)].fChokeStyle = lowByte(truncSat(iValue));
}

// At 44100 the window is 5733 samples long. A call also empties the pedal window, through
// setWindowLength, and a rate of zero or less falls back to 44100.
void cTQMidiFilterEdrummingandCustomMapping::setSampleRate(float iValue) {
    fSampleRate = truncSat(iValue);
    if (fSampleRate <= 0) fSampleRate = kDefaultSampleRate;
    const int64_t length = static_cast<int64_t>(fSampleRate) * 130 / 1000;  // 130 ms
    fState->fPedalWindow.setWindowLength(
        static_cast<int32_t>(std::min<int64_t>(length, EventDeltaValuesOverTime::kMaxWindow)));
}

// Dispatches by index ranges, in the numbering of TQMidiFilterMap_GetInternalName. Infinite and
// NaN values are ignored and leave the old setting.
void cTQMidiFilterEdrummingandCustomMapping::SetParam(int iIndex, float iValue) {
    if (!std::isfinite(iValue)) return;
    const float v = iValue;
    if (iIndex >= 0 && iIndex < 128) {
        fKeyMap[iIndex] = lowByte(truncSat(v));
        // The inverse map is rebuilt at the next ProcessMidiEventInverse, not here, so setting 128
        // keys in a row costs one rebuild.
        fInverseKeyMapValid = 0;
        return;
    }
    if (iIndex >= 128 && iIndex < 200) {
        // Index 134 is slot 1, point 1, x. The scale is 126 because the slot curves run on
        // velocity minus 1, 0 to 126; the pedal curve below uses 127, the range of a controller
        // value.
        TQMidiFilterSpaceTransformCoord& p = fTransforms[(iIndex - 128) / 4].fCoords[((iIndex - 128) / 2) % 2];
        (iIndex & 1 ? p.y : p.x) = lowByte(truncSat(v * 126.0f));
        return;
    }
    if (iIndex >= 205 && iIndex < 215) {
        TQMidiFilterSpaceTransformCoord& p = fTransforms[kHihatCurve].fCoords[(iIndex - 205) / 2];
        (iIndex & 1 ? p.x : p.y) = lowByte(truncSat(v * 127.0f));
        return;
    }
    if (iIndex >= kMidiFilterMapFixedParams) {
        const int stroke = iIndex - kMidiFilterMapFixedParams;
        // A modifier outside 0 .. 1 would push velocities outside 1 .. 127.
        if (stroke < static_cast<int>(fStrokeTypes.size()))
            fStrokeTypes[static_cast<size_t>(stroke)].fVelModifier = std::clamp(v, 0.0f, 1.0f);
        return;
    }
    switch (iIndex) {
    case 200: fTransforms[kHihatCurve].fReverseInput = lowByte(truncSat(v)); break;
    case 201: fHihatPedalCC = truncSat(v); break;
    case 202: fHihatPedalCC2 = truncSat(v); break;
    case 203: fChickSensitivity = v * v; break;
    case 204: fSplashSensitivity = v * v; break;
    case 215: fCCLearnActive = v != 0.0f; break;
    case 216: fCCLearnKey = v != 0.0f; break;
    case 217: fSnare.fReverse = truncSat(v); break;
    case 218: fPosSnareCC = truncSat(v); break;
    case 219: fSnare.fRangeLo = v; break;
    case 220: fSnare.fRangeHi = v; break;
    case 221: fSnare.fVelComp = v; break;
    case 222: fRide1.fReverse = truncSat(v); break;
    case 223: fPosRide1CC = truncSat(v); break;
    case 224: fRide1.fRangeLo = v; break;
    case 225: fRide1.fRangeHi = v; break;
    case 226: fRide1.fVelComp = v; break;
    case 227: fRide2.fReverse = truncSat(v); break;
    case 228: fPosRide2CC = truncSat(v); break;
    case 229: fRide2.fRangeLo = v; break;
    case 230: fRide2.fRangeHi = v; break;
    case 231: fRide2.fVelComp = v; break;
    case 232: case 233: case 234: case 235: case 236: case 237:
        setChokeStyle(kCymbalChokeStrokes[iIndex - 232], v);
        break;
    case 238: for (int s : kRide1ChokeStrokes) setChokeStyle(s, v); break;
    case 239: for (int s : kRide2ChokeStrokes) setChokeStyle(s, v); break;
    case 240: fGlobalVelLo = v; break;
    case 241: fGlobalVelHi = v; break;
    case 242: fNoProcessing = v != 0.0f; break;
    case 243: fIgnoreAllMidi = v != 0.0f; break;
    case 244: setSampleRate(v); break;
    case 245: fBPM = v; break;
    default: break;
    }
}

//==== stroke types ====

void cTQMidiFilterEdrummingandCustomMapping::AddStrokeType(int iNote, int iKitPieceSlot, int iChokeNote) {
    // mapVelocity indexes the curves and feedback ids by slot without a test, so this check is
    // what bounds them.
    if (iKitPieceSlot < 0 || iKitPieceSlot >= kMidiFilterMapKitPieceSlots) return;
    if (fStrokeTypes.size() >= static_cast<size_t>(kMidiFilterMapMaxStrokeTypes)) return;
    TQMidiFilterStrokeType stroke;
    stroke.fNote = lowByte(iNote);
    stroke.fKitPieceSlot = lowByte(iKitPieceSlot);
    stroke.fChokeNote = lowByte(iChokeNote);
    fStrokeTypes.push_back(stroke);
}

bool cTQMidiFilterEdrummingandCustomMapping::InitFromStrokeTypeTable(CSVParser<char>* iTable) {
    if (iTable == nullptr) return true;
    int noteColumn = -1, slotColumn = -1, chokeColumn = -1;
    for (int c = 0; c < iTable->GetColumnCount(); ++c) {
        const char* header = iTable->GetCell(0, c);
        if (noteColumn < 0 && std::strcmp(header, "MasterMapNoteNr") == 0) noteColumn = c;
        if (slotColumn < 0 && std::strcmp(header, "KitPieceSlot") == 0) slotColumn = c;
        if (chokeColumn < 0 && std::strcmp(header, "ChokeNoteNr") == 0) chokeColumn = c;
    }
    // Data starts at row 2; row 1 is not read. Rows are added in order, so with an empty list row
    // 2 becomes stroke type 0, and the choke parameters find their stroke types by this position.
    for (int row = 2; row < iTable->GetRowCount(); ++row) {
        if (fStrokeTypes.size() >= static_cast<size_t>(kMidiFilterMapMaxStrokeTypes)) {
            if (Tavik::verboseOn(false))
                Tavik::trace("stroke-type table: rows from %d on ignored (at most %d stroke types)", row + 1,
                             kMidiFilterMapMaxStrokeTypes);
            break;
        }
        const char* slotName = iTable->GetCell(row, slotColumn);
        int slot = -1;
        for (const auto& entry : kSlotNames)
            if (std::strcmp(slotName, entry.name) == 0) {
                slot = entry.slot;
                break;
            }
        if (slot < 0) return false;
        AddStrokeType(cellInt(iTable->GetCell(row, noteColumn)), slot, cellInt(iTable->GetCell(row, chokeColumn)));
    }
    return true;
}

//==== events ====

void cTQMidiFilterEdrummingandCustomMapping::ProcessMidiEventsBegin(int iLength) {
    // Event times inside a batch count from its start, so the last event time begins at 0.
    fBatchLength = iLength;
    fState->fLastEventTime = 0;
}

void cTQMidiFilterEdrummingandCustomMapping::ProcessMidiEventsEnd() {
    EventDeltaValuesOverTime& window = fState->fPedalWindow;
    // Ages the window by the rest of the batch, so that a batch adds exactly its length: 512 with
    // pedal events at 100 and 300 adds 100 + 200 + 212.
    window.addTime(static_cast<int64_t>(fBatchLength) - fState->fLastEventTime);
    fState->fLastEventTime = -1;
    // Applied now, so that time handed in batch after batch cannot pile up past int32.
    window.getCount();
}

void cTQMidiFilterEdrummingandCustomMapping::setFeedback(int32_t iId, float iValue) { fModel->setFloat(iId, iValue); }

// Key map value 0 means unmapped, so stroke type 0 cannot be reached by a key. oStroke is written
// only on success.
bool cTQMidiFilterEdrummingandCustomMapping::strokeOf(int iKey, const TQMidiFilterStrokeType*& oStroke) const {
    const int m = fKeyMap[iKey & 0x7F];
    if (m == 0 || m >= static_cast<int>(fStrokeTypes.size())) return false;  // unmapped
    oStroke = &fStrokeTypes[static_cast<size_t>(m)];
    return true;
}

// Stretches the travel from fRangeLo to fRangeHi over 0 to 127 and holds values outside at the
// ends: with 0.25 and 0.75, 32 gives (32 - 63.5) / 0.5 + 64 = 1 and 95 gives 127. Equal ends make
// a switch at that point.
int cTQMidiFilterEdrummingandCustomMapping::positionValue(const cPositionInput& iInput, int iData2) {
    const int h = iInput.fReverse ? 127 - iData2 : iData2;
    const float lo = iInput.fRangeLo, hi = iInput.fRangeHi;
    if (hi - lo != 0.0f) return clampInt(floorSat((h + (lo + hi) * -63.5f) / (hi - lo) + 64.0f), 0, 127);
    return lo > static_cast<float>(h) / 127.0f ? 0 : 127;
}

// Takes a velocity of 1 to 127 and applies the global range, the slot's curve and the stroke
// type's modifier in that order; ProcessMidiEventInverse takes them in the opposite order. The
// caller turns velocity 0 into a note-off first, since the curve input is velocity minus 1.
void cTQMidiFilterEdrummingandCustomMapping::mapVelocity(const TQMidiFilterStrokeType& iStroke,
                                                         cTQSequencerEvent& ioEvent) {
    const int slot = iStroke.fKitPieceSlot;
    int v = ioEvent.fData2;
    setFeedback(fSlotVelIds[slot][0], static_cast<float>(v) / 127.0f);
    const float lo = fGlobalVelLo, hi = fGlobalVelHi;
    // Maps 1 to 127 onto the range: with 0.5 and 1, velocity 1 gives 0.5 * -63 + 94.5 + 0.5 =
    // 63.5, floored to 63 and so 64, while 127 stays 127. The neutral range is skipped.
    if (!(lo == 0.0f && hi == 1.0f))
        v = velocityOf(floorSat((hi - lo) * static_cast<float>((v - 1) - 63) + ((lo + hi) * 63.0f + 0.5f)));
    const TQMidiFilterSpaceTransform& curve = fTransforms[slot];
    const int x = curve.fReverseInput ? 128 - v : v;
    v = curve.Transform(static_cast<uint8_t>(x - 1), 126, 0) + 1;
    const float f = iStroke.fVelModifier;  // 0 .. 1
    // 0.5 changes nothing; above it the distance to 127 shrinks, below it the distance to 1.
    // Velocity 101 becomes 126 - 0.25 * 52 + 1 = 114 at 0.75 and 0.25 * 200 + 1 = 51 at 0.25.
    if (f != 0.5f) {
        const float w = f > 0.5f ? 126.0f - (1.0f - f) * static_cast<float>(2 * (127 - v))
                                 : f * static_cast<float>(2 * v - 2);
        v = clampInt(floorSat(w + 0.5f) + 1, 1, 127);
    }
    setFeedback(fSlotVelIds[slot][1], static_cast<float>(v) / 127.0f);
    ioEvent.fData2 = static_cast<uint8_t>(v);
}

// Rewrites the pedal as controller 4, or turns the event into a note-on when the window holds
// enough movement; oGenerated then tells the caller that a note-off is owed. On false the event is
// not passed on, yet ProcessMidiEvent can still hand it to followPosition.
bool cTQMidiFilterEdrummingandCustomMapping::mapHihatPedal(cTQSequencerEvent& ioEvent, bool& oGenerated) {
    TQMidiFilterInstanceState& state = *fState;
    const TQMidiFilterSpaceTransform& curve = fTransforms[kHihatCurve];
    const int d = curve.fReverseInput ? 127 - ioEvent.fData2 : ioEvent.fData2;
    setFeedback(fHihatCurrValInId, static_cast<float>(d) / 127.0f);
    const int y = curve.Transform(static_cast<uint8_t>(d), 127, 0);
    ioEvent.fData1 = 4;
    ioEvent.fData2 = static_cast<uint8_t>(y);
    setFeedback(fHihatCurrValOutId, static_cast<float>(y) / 127.0f);

    EventDeltaValuesOverTime& window = state.fPedalWindow;
    // The time must be added before ChangeValue, which stamps the new value with it.
    window.addTime(static_cast<int64_t>(ioEvent.fTime) - state.fLastEventTime);
    state.fLastEventTime = ioEvent.fTime;
    window.ChangeValue(y);
    const int32_t falls = window.getFalls();
    const int32_t rises = window.getRises();

    if (state.fChickLatch == 0) {
        // A chick needs the pedal below 30 and enough fall in the window: with a sensitivity of 1,
        // a drop from 90 to 20 gives c = 70 and a velocity of 2 * 55 / 1.01, cut to 108.
        const float c = static_cast<float>(y < 30 ? 1 : 0) * static_cast<float>(falls) * fChickSensitivity;
        if (c > 15.0f) {
            ioEvent.fStatus = 0x9F;
            ioEvent.fData1 = 48;
            ioEvent.fData2 = static_cast<uint8_t>(clampInt(truncSat(2.0f * (c - 15.0f) / (fChickSensitivity + 0.01f)), 1, 127));
            // The event is now a note, so followPosition will not read the pedal value from it; it
            // is stored here.
            state.fHihatPosition = y;
            state.fSplashLatch = 0;
            state.fChickLatch = 1;
            oGenerated = true;
            return true;
        }
    }
    if (state.fSplashLatch != 0 || falls < 16) return false;
    // A splash needs a pedal above 40 and enough rise, besides the 16 of fall tested above, within
    // the same window: at sensitivity 1 a rise of 22 gives 61.6 and a velocity of 31.
    const double s = static_cast<double>(fSplashSensitivity) * 2.8 * ((y > 40 ? 1 : 0) * static_cast<double>(rises));
    if (s > 30.0) {
        ioEvent.fStatus = 0x9F;
        ioEvent.fData1 = 59;
        ioEvent.fData2 = static_cast<uint8_t>(clampInt(truncSat(s - 30.0), 1, 127));
        state.fHihatPosition = y;
        state.fSplashLatch = 1;
        state.fChickLatch = 0;
        oGenerated = true;
    }
    return true;
}

// Works on events already mapped to channel 16: positions from controllers are remembered and
// shape the notes that follow, so event order matters. The latches come last because they test the
// position just stored.
void cTQMidiFilterEdrummingandCustomMapping::followPosition(cTQSequencerEvent& ioEvent) {
    TQMidiFilterInstanceState& state = *fState;
    const int d2 = ioEvent.fData2;
    if (ioEvent.fStatus == 0xBF) {
        switch (ioEvent.fData1) {
        case 17: state.fRide1Position = d2; setFeedback(fRide1FbId, d2 * (1.0f / 127.0f)); break;
        case 18: state.fRide2Position = d2; setFeedback(fRide2FbId, d2 * (1.0f / 127.0f)); break;
        case 16: state.fSnarePosition = d2; setFeedback(fSnareFbId, d2 * (1.0f / 127.0f)); break;
        case 4: state.fHihatPosition = d2; break;
        default: break;
        }
    } else if (ioEvent.fStatus == 0x9F) {
        const auto compensate = [&ioEvent](int iPosition, float iComp) {
            // Position 64 and a compensation of 0.5 are neutral. At position 127 with 1.0 the
            // factor is 1 + 63 / 127, about 1.496, so velocity 80 becomes 119.
            const float factor = 1.0f + static_cast<float>(iPosition - 64) * ((iComp - 0.5f) * 2.0f) / 127.0f;
            ioEvent.fData2 = static_cast<uint8_t>(clampInt(truncSat(ioEvent.fData2 * factor), 1, 127));
        };
        switch (ioEvent.fData1) {
        case 6: if (fSnare.fVelComp != 0.5f) compensate(state.fSnarePosition, fSnare.fVelComp); break;
        case 5: compensate(state.fSnarePosition, fSnare.fVelComp); break;
        case 4: if (fRide1.fVelComp != 0.5f) compensate(state.fRide1Position, fRide1.fVelComp); break;
        case 3: if (fRide2.fVelComp != 0.5f) compensate(state.fRide2Position, fRide2.fVelComp); break;
        default: break;
        }
    }
    if (ioEvent.fStatus == 0x9F || ioEvent.fStatus == 0x8F) {
        // Position 70 falls in step 4, so note 8 becomes 54 and note 9 becomes 58.
        const int i = clampInt(state.fHihatPosition / 16, 0, 7);
        if (ioEvent.fData1 == 8) ioEvent.fData1 = kOpennessMap[0][i];
        else if (ioEvent.fData1 == 7) ioEvent.fData1 = kOpennessMap[1][i];
        else if (ioEvent.fData1 == 9) ioEvent.fData1 = kOpennessMap[2][i];
    }
    // The release points lie away from where the notes fire, 46 against below 30 and 24 against
    // above 40, so a pedal resting near one threshold does not repeat the note.
    if (state.fChickLatch != 0 && state.fHihatPosition >= 46) state.fChickLatch = 0;
    if (state.fSplashLatch != 0 && state.fHihatPosition <= 24) state.fSplashLatch = 0;
}

// Maps one event in place. False means the caller drops it; oGenerated means a pedal or aftertouch
// event became a note-on and the caller must add the note-off, as ProcessMidiEventBatch does.
// iUpdateState adds the pass through followPosition.
bool cTQMidiFilterEdrummingandCustomMapping::ProcessMidiEvent(cTQSequencerEvent& ioEvent, bool& oGenerated,
                                                              bool iUpdateState) {
    oGenerated = false;
    // A data byte of 0x80 or more would index outside the key tables: dropped, nothing touched.
    if (hasHighDataBit(ioEvent)) return false;
    if (fNoProcessing) return true;

    bool pass = true;
    // Channel 16 marks events that are already mapped, so they skip the tables; mapped events
    // leave on it. Kinds without a branch below, such as pitch bend, pass with just the channel
    // changed.
    if ((ioEvent.fStatus & 0x0F) != 0x0F) {
        ioEvent.fStatus |= 0x0F;
        const int kind = ioEvent.fStatus & 0xF0;
        const TQMidiFilterStrokeType* stroke = nullptr;
        if (kind == 0x80 || kind == 0x90 || kind == 0xA0) {
            if (!strokeOf(ioEvent.fData1, stroke) || stroke->fNote >= 128) {
                pass = false;
            } else {
                ioEvent.fData1 = stroke->fNote;
                if (kind == 0x90 && ioEvent.fData2 == 0) {
                    ioEvent.fStatus = 0x8F;
                } else if (kind == 0x90) {
                    mapVelocity(*stroke, ioEvent);
                } else if (kind == 0xA0) {
                    // A choke note of 128 or more has no note to send.
                    if (stroke->fChokeStyle == 1 && stroke->fChokeNote < 128) {
                        ioEvent.fStatus = 0x9F;
                        ioEvent.fData1 = stroke->fChokeNote;
                        if (ioEvent.fData2 == 0) ioEvent.fData2 = 1;
                        oGenerated = true;
                    } else {
                        pass = false;
                    }
                }
            }
        } else if (kind == 0xB0) {
            const int c = ioEvent.fData1;
            if (fCCLearnActive) {
                // Hands the controller number to the model and switches learning off there.
                // fCCLearnActive is not cleared here; it follows when the model's change returns
                // through SetParam.
                setFeedback(fCCLearnKeyId, static_cast<float>(c));
                setFeedback(fCCLearnActiveId, 0.0f);
            } else if ((c == fHihatPedalCC || c == fHihatPedalCC2) && ioEvent.fTime != -1) {
                // The pedal is tested first, so a number set for both pedal and position acts as
                // the pedal. An event of time -1 skips this branch and leaves the window alone.
                pass = mapHihatPedal(ioEvent, oGenerated);
            } else if (fPosSnareCC != -1 && c == fPosSnareCC) {
                ioEvent.fData1 = 16;
                ioEvent.fData2 = static_cast<uint8_t>(positionValue(fSnare, ioEvent.fData2));
            } else if (fPosRide1CC != -1 && c == fPosRide1CC) {
                ioEvent.fData1 = 17;
                ioEvent.fData2 = static_cast<uint8_t>(positionValue(fRide1, ioEvent.fData2));
            } else if (fPosRide2CC != -1 && c == fPosRide2CC) {
                ioEvent.fData1 = 18;
                ioEvent.fData2 = static_cast<uint8_t>(positionValue(fRide2, ioEvent.fData2));
            } else {
                pass = false;
            }
        }
    }

    // Recorded after mapping and before followPosition, so notes 7, 8 and 9 are still unresolved
    // here. Mapped events that do not pass are recorded too.
    const cTQMidiFilterStoredInfo info{ioEvent.fStatus, ioEvent.fData1, ioEvent.fData2};
    fState->fInfoQueue.push(1, &info);  // a full queue drops the record
    if (fIgnoreAllMidi) pass = false;
    // Runs even when the event does not pass, so the stored positions keep moving while
    // fIgnoreAllMidi is set.
    if (iUpdateState) followPosition(ioEvent);
    return pass;
}

// Keys are walked upward and later ones overwrite, so of two keys on one note the higher stays. 0
// means no key.
void cTQMidiFilterEdrummingandCustomMapping::rebuildInverseKeyMap() {
    std::memset(fInverseKeyMap, 0, sizeof(fInverseKeyMap));
    for (int k = 0; k < 128; ++k) {
        const TQMidiFilterStrokeType* stroke = nullptr;
        if (strokeOf(k, stroke) && stroke->fNote < 128) fInverseKeyMap[stroke->fNote] = static_cast<uint8_t>(k);
    }
    fInverseKeyMapValid = 1;
}

// Goes from mapped notes and controllers back to the keys and controller numbers set for them;
// false when there is none. Results are on channel 1, since the low status bits are cleared.
bool cTQMidiFilterEdrummingandCustomMapping::ProcessMidiEventInverse(cTQSequencerEvent& ioEvent) {
    if (hasHighDataBit(ioEvent)) return false;
    if (fNoProcessing) return true;
    if (!fInverseKeyMapValid) rebuildInverseKeyMap();
    ioEvent.fStatus &= 0xF0;
    const int kind = ioEvent.fStatus;
    if (kind == 0x80 || kind == 0x90) {
        if (kind == 0x90 && ioEvent.fData2 == 0) ioEvent.fStatus = 0x80;
        const int k = fInverseKeyMap[ioEvent.fData1];
        const TQMidiFilterStrokeType* stroke = nullptr;
        if (k == 0 || !strokeOf(k, stroke)) return false;
        ioEvent.fData1 = static_cast<uint8_t>(k);
        if (ioEvent.fStatus == 0x80) return true;

        int d = ioEvent.fData2;
        const float c = stroke->fVelModifier;
        // At 0 the forward step turns every velocity into 1 and at 1 into 127, so nothing can be
        // recovered, and the formulas below would divide by 0.
        if (c == 0.0f) {
            d = 1;
        } else if (c == 1.0f) {
            d = 127;
        } else if (c != 0.5f) {
            // Undoes the modifier: at 0.75, 114 gives -13 * 0.5 / 0.25 + 126 = 100 and so 101
            // again.
            const float e = c > 0.5f ? static_cast<float>(d - 127) * 0.5f / (1.0f - c) + 126.0f
                                     : static_cast<float>(d - 1) * 0.5f / c;
            d = velocityOf(floorSat(e + 0.5f));
        }
        const TQMidiFilterSpaceTransform& curve = fTransforms[stroke->fKitPieceSlot];
        const int x = curve.fReverseInput ? 128 - d : d;
        d = curve.Transform(static_cast<uint8_t>(x - 1), 126, 1) + 1;
        const float lo = fGlobalVelLo, hi = fGlobalVelHi;
        if (!(lo == 0.0f && hi == 1.0f)) {
            const int n = d - 1;
            if (hi - lo == 0.0f) d = lo > static_cast<float>(n) / 126.0f ? 1 : 127;
            else d = velocityOf(floorSat((static_cast<float>(n) + (lo + hi) * -63.0f) / (hi - lo) + 63.5f));
        }
        ioEvent.fData2 = static_cast<uint8_t>(d);
        return true;
    }
    if (kind == 0xB0) {
        // A controller number that does not fit a data byte (-1: switched off) has no input.
        const auto inputNumber = [&ioEvent](int32_t iController) {
            if (lowByte(iController) >= 128) return false;
            ioEvent.fData1 = lowByte(iController);
            return true;
        };
        const auto position = [&ioEvent](const cPositionInput& iInput) {
            // Undoes positionValue: with 0.25 and 0.75, 0 gives 32 and 127 gives 95. The reversal
            // comes after the range here because positionValue does it first.
            const float lo = iInput.fRangeLo, hi = iInput.fRangeHi;
            const int o = clampInt(
                floorSat((hi - lo) * (static_cast<float>(ioEvent.fData2) - 63.5f) + ((lo + hi) * 63.5f + 0.5f)), 0, 127);
            ioEvent.fData2 = static_cast<uint8_t>(iInput.fReverse ? 127 - o : o);
        };
        switch (ioEvent.fData1) {
        case 4: {
            const TQMidiFilterSpaceTransform& curve = fTransforms[kHihatCurve];
            if (!inputNumber(fHihatPedalCC)) return false;
            const int d = curve.fReverseInput ? 127 - ioEvent.fData2 : ioEvent.fData2;
            ioEvent.fData2 = curve.Transform(static_cast<uint8_t>(d), 127, 1);
            return true;
        }
        case 16: if (!inputNumber(fPosSnareCC)) return false; position(fSnare); return true;
        case 17: if (!inputNumber(fPosRide1CC)) return false; position(fRide1); return true;
        case 18: if (!inputNumber(fPosRide2CC)) return false; position(fRide2); return true;
        default: return false;
        }
    }
    return true;
}

// Expects the list in time order. followPosition does not run here, as the state update is off;
// Begin and End around the loop keep the pedal window ageing by the batch length.
void cTQMidiFilterEdrummingandCustomMapping::ProcessMidiEventBatch(int iLength, std::vector<cTQSequencerEvent>& ioEvents,
                                                                   int iInverse) {
    ProcessMidiEventsBegin(iLength);
    for (size_t i = 0; i < ioEvents.size();) {
        cTQSequencerEvent& event = ioEvents[i];
        bool generated = false;
        const bool pass = iInverse ? ProcessMidiEventInverse(event) : ProcessMidiEvent(event, generated, false);
        if (!pass) {
            // The next event slides into place i, so i is not advanced.
            ioEvents.erase(ioEvents.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (generated) {
            // A copy, taken before the insert, which may move the vector's storage and leave the
            // reference dangling.
            cTQSequencerEvent noteOff = event;
            noteOff.fTime = event.fTime == std::numeric_limits<int32_t>::max() ? event.fTime : event.fTime + 1;
            noteOff.fStatus = 0x8F;
            // Placed after the events of the same time to keep the list in time order. The loop
            // reaches this note-off later; its channel 16 status lets it through unmapped.
            size_t at = i + 1;
            while (at < ioEvents.size() && ioEvents[at].fTime == event.fTime) ++at;
            ioEvents.insert(ioEvents.begin() + static_cast<std::ptrdiff_t>(at), noteOff);
        }
        ++i;
    }
    ProcessMidiEventsEnd();
}

// Takes up to iMaxCount records and returns how many it got; a null oInfo or a count of 0 or less
// takes none.
int cTQMidiFilterEdrummingandCustomMapping::GetStoredInfo(cTQMidiFilterStoredInfo* oInfo, int iMaxCount) {
    PemThreads::Queue<cTQMidiFilterStoredInfo>& queue = fState->fInfoQueue;
    const int taken = (oInfo != nullptr && iMaxCount > 0) ? queue.pop(iMaxCount, oInfo) : 0;
    queue.pop(queue.capacity(), nullptr);
    return taken;
}

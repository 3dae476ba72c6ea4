// The shaper FX automation block ("cShaperFXAutomation"): turns ten user-facing controls (the
// "sfx_" objects) into the settings of a three-shaper transient processor: a main shaper, a
// low-band and a high-band shaper behind a crossover ("MaShaper_", "LoShaper_", "HiShaper_"
// shaper FX blocks), a low-band gain, an output gain and a limiter switch. It passes its
// audio untouched; all its work happens when a control changes. While "sfx_Bypass" is on the
// targets stay neutral; switching it off maps every control again.
// Threads: construction on the graph thread; prepare and objectChanged (the engine's flush of
// the first handle) on the audio thread. A mapping writes at most 21 model values and
// allocates nothing.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockTransients.h"

#include <cmath>
#include <cstdint>

namespace Block {

namespace {

enum eControl : int32_t {
    kAlgo, kMode, kAttack, kSustain, kKickTightness, kSnareBody, kBusPresence, kOutLevel, kLimiter, kBypass,
    kControlCount
};

struct cControl {
    const char* fName;
    float fDefault;
};

constexpr cControl kControls[kControlCount] = {
    {"sfx_Algo", 0.5f},          {"sfx_Mode", 1.0f},      {"sfx_Attack", 0.5f},       {"sfx_Sustain", 0.5f},
    {"sfx_KickTightness", 0.5f}, {"sfx_SnareBody", 0.5f}, {"sfx_BusPresence", 0.5f},  {"sfx_OutLevel", 0.5f},
    {"sfx_Limiter", 0.0f},       {"sfx_Bypass", 0.0f},
};

enum eTarget : int32_t {
    kMaAttack, kMaSustain, kMaAttackTime, kMaSustainTime, kMaNatural, kMaNatD1, kCrossoverEnable, kCrossoverFreq,
    kLoAttack, kLoSustain, kLoAttackTime, kLoSustainTime, kLoNatD1, kHiAttack, kHiSustain, kHiAttackTime,
    kHiSustainTime, kHiNatD1, kLoGain, kOutGain, kLimiterEnable, kTargetCount
};

struct cTarget {
    const char* fName;
    float fCreatedWith;
};

constexpr cTarget kTargets[kTargetCount] = {
    {"MaShaper_Attack", 0.5f},     {"MaShaper_Sustain", 0.5f},     {"MaShaper_AttackTime", 0.5f},
    {"MaShaper_SustainTime", 0.5f}, {"MaShaper_Natural", 0.0f},     {"MaShaper_Nat_D1", 0.5f},
    {"Crossover_Enable", 1.0f},    {"Crossover_Freq", 0.7f},       {"LoShaper_Attack", 0.5f},
    {"LoShaper_Sustain", 0.5f},    {"LoShaper_AttackTime", 0.5f},  {"LoShaper_SustainTime", 0.5f},
    {"LoShaper_Nat_D1", 0.5f},     {"HiShaper_Attack", 0.5f},      {"HiShaper_Sustain", 0.5f},
    {"HiShaper_AttackTime", 0.5f}, {"HiShaper_SustainTime", 0.5f}, {"HiShaper_Nat_D1", 0.5f},
    {"LoShaperGain", 1.0f},        {"OutGain", 1.0f},              {"Limiter_Enable", 0.0f},
};

// The main shaper's times by mode (kick, snare, bus) and law (classic, Natural): the attack
// time for an attack at or above 0.5 and below it, the sustain time likewise.
struct cMainTimes {
    float fAttackUp, fAttackDown, fSustainUp, fSustainDown;
};
constexpr cMainTimes kMainTimes[3][2] = {
    {{0.56f, 0.67f, 0.48f, 0.41f}, {0.65f, 0.65f, 0.63f, 0.45f}},
    {{0.6f, 0.7f, 0.59f, 0.48f}, {0.65f, 0.71f, 0.6f, 0.52f}},
    {{0.55f, 0.8f, 0.51f, 0.49f}, {0.65f, 0.75f, 0.69f, 0.41f}},
};

class cShaperFXAutomationBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cShaperFXAutomationBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    void processAudio(cAudioBatchBuffer&) override {}
    // audio thread (the engine's flush of the first handle): a control changed; iUserId -1
    // maps everything, as after a prepare.
    void objectChanged(int32_t iId, int32_t iUserId) override;

private:
    float control(eControl iControl) const noexcept;
    void write(eTarget iTarget, float iValue) const noexcept;

    cSampleRateGuard fRate;
    int32_t fControlIds[kControlCount];
    int32_t fTargetIds[kTargetCount];
};

cShaperFXAutomationBlock::cShaperFXAutomationBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    for (int32_t& id : fTargetIds) id = -1;
    for (int32_t i = 0; i < kControlCount; ++i) {
        fControlIds[i] = Model::getOrCreate(fArgs.fModel, kControls[i].fName, kControls[i].fDefault, false);
        addModelListener(fControlIds[i], 0, this);
    }
}

void cShaperFXAutomationBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    for (int32_t i = 0; i < kTargetCount; ++i)
        fTargetIds[i] = Model::getOrCreate(fArgs.fModel, kTargets[i].fName, kTargets[i].fCreatedWith, false);
    objectChanged(fControlIds[kAlgo], -1);
}

float cShaperFXAutomationBlock::control(eControl iControl) const noexcept {
    const int32_t id = fControlIds[iControl];
    const float value = id >= 0 ? fArgs.fModel->getFloat(id) : kControls[iControl].fDefault;
    return sanitize(value, 0.0f, 1.0f, kControls[iControl].fDefault);
}

void cShaperFXAutomationBlock::write(eTarget iTarget, float iValue) const noexcept {
    const int32_t id = fTargetIds[iTarget];
    if (id >= 0) fArgs.fModel->setFloat(id, iValue);
}

void cShaperFXAutomationBlock::objectChanged(int32_t iId, int32_t iUserId) {
    const bool bypassed = control(kBypass) > 0.5f;
    if (bypassed) {
        if (iId == fControlIds[kBypass] || iUserId < 0) {
            for (eTarget t : {kMaAttack, kMaSustain, kLoAttack, kLoSustain, kHiAttack, kHiSustain}) write(t, 0.5f);
            write(kCrossoverEnable, 0.0f);
            write(kLoGain, 1.0f);
            write(kOutGain, 1.0f);
            write(kLimiterEnable, 0.0f);
        }
        return;
    }

    const float algo = control(kAlgo);
    const float attack = control(kAttack);
    const float sustain = control(kSustain);
    const float mode = control(kMode);
    int32_t modeIndex;
    if (mode == 0.0f)
        modeIndex = 0;
    else if (mode == 0.5f)
        modeIndex = 1;
    else if (mode == 1.0f)
        modeIndex = 2;
    else
        return;  // no mode of its own: the targets stay as they are

    const cMainTimes& main = kMainTimes[modeIndex][algo != 0.0f ? 1 : 0];
    float crossoverFreq, loSustain, bandAttackTime, bandSustainTime, loNatD1, hiAttack, hiSustain, hiNatD1, loGain;
    if (modeIndex == 0) {
        const float m = 2.0f * (0.5f - control(kKickTightness));
        crossoverFreq = 0.37f;
        loNatD1 = 0.36f;
        hiNatD1 = 0.5f;
        if (m >= 0.0f) {
            loSustain = 0.9f;
            bandAttackTime = 0.82f;
            bandSustainTime = 0.5f * m;
            hiAttack = 0.5f - 0.0699999928f * m;
            hiSustain = 0.54f;
            loGain = 1.0f - 0.2f * m;
        } else {
            loSustain = m + 0.5f;
            bandAttackTime = 0.7f;
            bandSustainTime = 0.81f;
            hiAttack = 0.5f - 0.0799999833f * m;
            hiSustain = 0.5f;
            loGain = 1.0f - 0.45f * m;
        }
    } else if (modeIndex == 1) {
        const float m = 2.0f * (control(kSnareBody) - 0.5f);
        crossoverFreq = 0.68f;
        loSustain = 0.459999979f * m + 0.5f;
        bandAttackTime = 0.4f;
        bandSustainTime = 0.35f;
        loNatD1 = 0.34f;
        hiAttack = 0.5f;
        hiSustain = 0.5f;
        hiNatD1 = 0.5f;
        loGain = m >= 0.0f ? 1.0f - 0.15f * m : 1.0f - 0.2f * m;
    } else {
        crossoverFreq = 0.66f;
        loSustain = 0.5f;
        bandAttackTime = 0.68f;
        bandSustainTime = 0.33f;
        loNatD1 = 0.5f;
        hiAttack = control(kBusPresence);
        hiSustain = 0.5f;
        hiNatD1 = 0.29f;
        loGain = 1.0f;
    }

    write(kMaNatural, algo != 0.0f ? 1.0f : 0.0f);
    write(kMaNatD1, algo == 1.0f ? 0.23f : 0.5f);
    write(kMaAttack, attack);
    write(kMaSustain, sustain);
    write(kMaAttackTime, attack >= 0.5f ? main.fAttackUp : main.fAttackDown);
    write(kMaSustainTime, sustain >= 0.5f ? main.fSustainUp : main.fSustainDown);
    write(kCrossoverEnable, 1.0f);
    write(kCrossoverFreq, crossoverFreq);
    write(kLoAttack, 0.5f);
    write(kLoSustain, loSustain);
    write(kLoAttackTime, bandAttackTime);
    write(kLoSustainTime, bandSustainTime);
    write(kLoNatD1, loNatD1);
    write(kHiAttack, hiAttack);
    write(kHiSustain, hiSustain);
    write(kHiAttackTime, bandAttackTime);
    write(kHiSustainTime, bandSustainTime);
    write(kHiNatD1, hiNatD1);
    write(kLoGain, loGain);
    const double level = static_cast<double>(control(kOutLevel));
    write(kOutGain, static_cast<float>(std::pow(10.0, ((level - 0.5) * 24.0) / 20.0)));
    write(kLimiterEnable, control(kLimiter) > 0.5f ? 1.0f : 0.0f);
}

} // namespace

pBlock createShaperFXAutomationBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cShaperFXAutomationBlock>(
        iArgs, "Block::pBlock Block::createShaperFXAutomationBlock(const Block::cCreateArguments &)");
}

} // namespace Block

// Magic distortion plug: small-signal gains of the stage models, rate independence of the
// transformer and the air pressure, the wet glide, bypass keeping the stage states, and the
// band split, stage chains, distortion low-pass and mix against their formulas.
#include "AEMagicDistortion.h"
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>

using namespace PlugTest;

namespace {

using cStage = cAEMagicDistortion;

void setByName(iAEPlug& ioPlug, const char* iName, float iValue) {
    const int index = ioPlug.FindParam(iName);
    ASSERT_GE(index, 0) << iName;
    ioPlug.SetParam(index, iValue);
}

// Runs a stage over a signal, sample by sample, on channel 0.
template <typename tStage>
std::vector<float> runStage(tStage& ioStage, const std::vector<float>& iInput) {
    std::vector<float> output(iInput.size());
    for (size_t i = 0; i < iInput.size(); ++i) output[i] = ioStage.process(iInput[i], 0);
    return output;
}

// Gain of a stage for a small sine, measured over whole cycles after one second of settling.
template <typename tStage>
double smallSignalGain(tStage& ioStage, double iFrequency, double iRate, float iAmplitude) {
    const int settle = static_cast<int>(iRate);
    const int cycles = static_cast<int>(iFrequency);  // one more second of whole cycles
    const int measured = static_cast<int>(std::lround(cycles * iRate / iFrequency));
    const std::vector<float> output = runStage(ioStage, Sine(settle + measured, iFrequency, iRate, iAmplitude));
    return ToneLevel(output, iFrequency, iRate, settle) / iAmplitude;
}

double magnitude(std::complex<double> iZInverse, double iB0, double iB1, double iA1) {
    return std::abs((iB0 + iB1 * iZInverse) / (1.0 - iA1 * iZInverse));
}

} // namespace

TEST(AEMagicDistortion, TubePairAndAirPressureSmallSignalGains) {
    const struct {
        const char* stage;
        float amount;
        double frequency, gain;
    } kCases[] = {
        {"tube", 0.0f, 500.0, 1.0},  {"tube", 1.0f, 500.0, 4.0},
        {"air", 0.0f, 2000.0, 1.5},  {"air", 1.0f, 2000.0, 7.75},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.stage << " amount " << c.amount);
        double gain;
        if (std::strcmp(c.stage, "tube") == 0) {
            cStage::tubePair tube;
            tube.setup(44100.0f, c.amount);
            gain = smallSignalGain(tube, c.frequency, 44100.0, 1e-4f);
        } else {
            cStage::airPressure air;
            air.reset();
            air.setup(44100.0f, c.amount);
            gain = smallSignalGain(air, c.frequency, 44100.0, 1e-4f);
        }
        EXPECT_NEAR(gain, c.gain, 0.02 * c.gain);
    }
}

// Above its shelf the transformer's gain is 1.2 + 0.5a; the shelf, the high cut and the
// leaky difference are taken out with their own transfer functions.
TEST(AEMagicDistortion, TransformerSmallSignalGainAboveShelf) {
    const double rate = 44100.0, frequency = 3000.0;
    const std::complex<double> zInverse = std::polar(1.0, -2.0 * M_PI * frequency / rate);
    for (float a : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "amount " << a);
        cStage::ironTransformer transformer;
        transformer.setup(static_cast<float>(rate), a);
        const double filters =
            magnitude(zInverse, transformer.highCut.k, transformer.highCut.k2, transformer.highCut.p) *
            magnitude(zInverse, transformer.shelfC0, transformer.shelfC1, transformer.shelfPole) *
            magnitude(zInverse, 1.0, -1.0, transformer.leak);
        const double gain = smallSignalGain(transformer, frequency, rate, 1e-3f) / filters;
        EXPECT_NEAR(gain, 1.2 + 0.5 * a, 0.01 * (1.2 + 0.5 * a));
    }
}

// The transformer's core leaks with the same half-life in seconds at every rate: its
// low-frequency response and its decay after a step match across rates.
TEST(AEMagicDistortion, TransformerLowEndAndDecayMatchAcrossRates) {
    const double rates[] = {44100.0, 48000.0, 96000.0};
    for (float a : {0.0f, 1.0f}) {
        double lowEnd[3][2] = {}, decay[3][3] = {};
        for (int r = 0; r < 3; ++r) {
            const double rate = rates[r];
            const double tones[2] = {2.0, 5.0};
            for (int t = 0; t < 2; ++t) {
                cStage::ironTransformer transformer;
                transformer.setup(static_cast<float>(rate), a);
                lowEnd[r][t] = ToDecibels(smallSignalGain(transformer, tones[t], rate, 1e-3f));
            }
            cStage::ironTransformer transformer;
            transformer.setup(static_cast<float>(rate), a);
            const int start = static_cast<int>(0.3 * rate);
            std::vector<float> step(static_cast<size_t>(0.5 * rate), 0.0f);
            for (size_t i = start; i < step.size(); ++i) step[i] = 1e-3f;
            const std::vector<float> output = runStage(transformer, step);
            const double times[3] = {0.02, 0.05, 0.1};
            for (int t = 0; t < 3; ++t)
                decay[r][t] = ToDecibels(std::fabs(output[static_cast<size_t>(start + times[t] * rate)]));
        }
        for (int r = 1; r < 3; ++r) {
            SCOPED_TRACE(testing::Message() << "amount " << a << " rate " << rates[r]);
            for (int t = 0; t < 2; ++t) EXPECT_NEAR(lowEnd[r][t], lowEnd[0][t], 0.5);
            for (int t = 0; t < 3; ++t) EXPECT_NEAR(decay[r][t], decay[0][t], 0.5);
        }
    }
}

// Below 44.1 kHz the air-pressure delay is under one sample; its gain stays that of 44.1 kHz.
TEST(AEMagicDistortion, AirPressureGainMatchesAcrossRates) {
    for (double rate : {8000.0, 22050.0, 44100.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        cStage::airPressure air;
        air.reset();
        air.setup(static_cast<float>(rate), 0.0f);
        EXPECT_NEAR(ToDecibels(smallSignalGain(air, 200.0, rate, 1e-4f)), ToDecibels(1.5), 0.5);
    }
}

// With both mixed shares muted the output is (1 - wet) x: a change of "mix" glides.
TEST(AEMagicDistortion, MixChangesGlide) {
    pAEPlug plug = MakePlug("magicDistort", 44100.0f, false);
    setByName(*plug, "distDB", -100.0f);
    setByName(*plug, "passDB", -100.0f);
    cAudio wet = Mono(std::vector<float>(64 * 40, 0.5f));
    RunBatches(*plug, wet);
    EXPECT_LT(std::fabs(wet.left.back()), 1e-3f);

    setByName(*plug, "mix", 0.0f);
    cAudio dry = Mono(std::vector<float>(64 * 100, 0.5f));
    RunBatches(*plug, dry);
    EXPECT_LT(dry.left[0], 0.05f * 0.5f);  // no step
    for (size_t i = 1; i < 64 * 10; ++i) ASSERT_GE(dry.left[i], dry.left[i - 1]) << i;
    EXPECT_NEAR(dry.left.back(), 0.5f, 1e-4f);
}

TEST(AEMagicDistortion, BypassKeepsStageStatesAndRefLevelChangesNothing) {
    pAEPlug plug = MakePlug("magicDistort", 48000.0f);
    auto& magic = dynamic_cast<cAEMagicDistortion&>(*plug);
    setByName(*plug, "shape", 0.0f);
    setByName(*plug, "amount", 50.0f);
    cAudio sound = Stereo(Noise(64 * 10, 1, 0.5f), Noise(64 * 10, 2, 0.5f));
    RunBatches(*plug, sound);

    cStage::tubePair before = magic.fTubeA;
    std::vector<float> left = Noise(64, 3), right = Noise(64, 4);
    const std::vector<float> leftCopy = left, rightCopy = right;
    bool silent = false;
    plug->Process(64, true, silent, left.data(), right.data());
    EXPECT_EQ(left, leftCopy);
    EXPECT_EQ(right, rightCopy);
    EXPECT_EQ(std::memcmp(&before, &magic.fTubeA, sizeof before), 0);
    EXPECT_NE(magic.fTubeA.dc1.y1[0], 0.0f);

    // The split states were cleared: silence is reported at once, and the stages keep waiting.
    cAudio quiet = Stereo(Silence(64), Silence(64));
    EXPECT_EQ(RunBatches(*plug, quiet).silentBatches, 1);
    EXPECT_EQ(std::memcmp(&before, &magic.fTubeA, sizeof before), 0);

    std::vector<float> outputs[2];
    const float refLevels[2] = {0.0f, 40.0f};
    for (int i = 0; i < 2; ++i) {
        pAEPlug other = MakePlug("magicDistort", 48000.0f, false);
        setByName(*other, "amount", 70.0f);
        setByName(*other, "refLevel", refLevels[i]);
        cAudio audio = Mono(Noise(64 * 20, 9, 0.7f));
        RunBatches(*other, audio);
        outputs[i] = audio.left;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

//==== band split, stage chain, distortion low-pass and mix against their formulas ====

namespace {

float flushed(float iValue) {
    volatile float shifted = iValue + 0.0001f;
    return shifted - 0.0001f;
}

// The plug around its stages, worked out from its formulas; the stages themselves are the
// plug's own (their gains are measured above), set up as the plug sets them up.
class cMagicModel {
public:
    struct cSettings {
        float amount, distDB, passDB, distLP, highFreq, lowFreq, mix;
        int shape;
    };

    cMagicModel(const cSettings& iSettings, float iRate, bool iStereo) : fShape(iSettings.shape), fStereo(iStereo) {
        const float a = 0.01f * iSettings.amount;
        fWet = 0.01f * iSettings.mix;
        fDistGain = std::exp(0.05f * iSettings.distDB * 2.3025851f);
        fPassGain = std::exp(0.05f * iSettings.passDB * 2.3025851f);
        const float low = iSettings.lowFreq / iRate, high = iSettings.highFreq / iRate;
        fLowCoefficient = 1.0f - std::exp(-6.2831855f * std::min(low, 0.49999f));
        fHighCoefficient = 1.0f - std::exp(-6.2831855f * std::min(std::max(low, high), 0.49999f));
        fDistCoefficient = 1.0f - std::exp(-6.2831855f * std::min(iSettings.distLP / iRate, 0.49999f));
        // The wet smoothing: a 50 Hz low-pass with gain 1 at DC, starting from rest.
        const float t = static_cast<float>(double(6.2831852f) * double(std::min(50.0f, 0.499f * iRate)) / iRate);
        fPole = static_cast<float>(std::exp(-double(t)));
        fK = (1.0f - fPole) / 1.12f;
        fK2 = 0.12f * fK;
        fAirA.reset();
        fAirB.reset();
        switch (fShape) {
            case 0: fTubeA.setup(iRate, a); break;
            case 1: fAirA.setup(iRate, a); break;
            case 2: fTransformerA.setup(iRate, a); break;
            default:
                fAirB.setup(iRate, 0.33f * a);
                fTransformerB.setup(iRate, a);
                fTubeB.setup(iRate, a);
                break;
        }
    }

    // One call of the plug over iFrames frames (iRight null: mono).
    void call(float* ioLeft, float* ioRight, int iFrames) {
        for (int i = 0; i < iFrames; ++i) {
            const float b = fPole * fWetOut + (fK2 * fWetIn + fK * fWet);
            fWetIn = fWet;
            fWetOut = b;
            ioLeft[i] = sample(ioLeft[i], 0, b);
            if (ioRight) ioRight[i] = sample(ioRight[i], 1, b);
        }
        for (int ch = 0; ch < 2; ++ch) {
            fS1[ch] = flushed(fS1[ch]);
            fS2[ch] = flushed(fS2[ch]);
            fS3[ch] = flushed(fS3[ch]);
        }
    }

private:
    float sample(float iX, int iChannel, float iB) {
        float& s1 = fS1[iChannel];
        float& s2 = fS2[iChannel];
        float& s3 = fS3[iChannel];
        const float rest = fStereo ? flushed(iX - s1) : iX - s1;
        s1 = s1 + fLowCoefficient * rest;
        const float low = s1;
        const float band = fStereo ? flushed((iX - low) - s2) : (iX - low) - s2;
        s2 = s2 + fHighCoefficient * band;
        const float mid = s2;
        const float high = iX - low - mid;
        float y = 0.0f;
        switch (fShape) {
            case 0: y = fTubeA.process(mid, iChannel); break;
            case 1: y = fAirA.process(mid, iChannel); break;
            case 2: y = fTransformerA.process(mid, iChannel); break;
            default:
                y = 0.5f * (fTubeB.process(fTransformerB.process(mid, iChannel), iChannel) + fAirB.process(mid, iChannel));
                break;
        }
        const float z = s3 + flushed(y - s3) * fDistCoefficient;
        s3 = z;
        return (1.0f - iB) * iX + (iB * fDistGain * z + (high + low) * (fPassGain * iB));
    }

    int fShape;
    bool fStereo;
    float fWet, fDistGain, fPassGain, fLowCoefficient, fHighCoefficient, fDistCoefficient;
    float fPole, fK, fK2, fWetIn = 0.0f, fWetOut = 0.0f;
    float fS1[2] = {}, fS2[2] = {}, fS3[2] = {};
    cStage::tubePair fTubeA, fTubeB;
    cStage::airPressure fAirA, fAirB;
    cStage::ironTransformer fTransformerA, fTransformerB;
};

} // namespace

// Every shape, mono and stereo: the low band and the high band pass at the pass level, the
// band between them goes through the shape's stages (shape 3: the mean of transformer into
// tube pair and of the air pressure at a third of the amount) and the distortion low-pass,
// and the wet share glides in from 0.
TEST(AEMagicDistortion, SplitStagesAndMixFollowTheirFormulas) {
    const float rate = 48000.0f;
    const int frames = 64 * 50;
    std::vector<float> left = Sine(frames, 100.0, rate, 0.4f), mid = Sine(frames, 1000.0, rate, 0.3f),
                       top = Sine(frames, 6000.0, rate, 0.2f);
    for (int i = 0; i < frames; ++i) left[size_t(i)] += mid[size_t(i)] + top[size_t(i)];
    const std::vector<float> right = Noise(frames, 21, 0.5f);
    for (int shape = 0; shape < 4; ++shape) {
        for (bool stereo : {false, true}) {
            SCOPED_TRACE("shape " + std::to_string(shape) + (stereo ? " stereo" : " mono"));
            const cMagicModel::cSettings settings{50.0f, 3.0f, -2.0f, 8000.0f, 3000.0f, 200.0f, 70.0f, shape};
            pAEPlug plug = MakePlug("magicDistort", rate, stereo);
            const std::pair<const char*, float> kParams[] = {
                {"amount", settings.amount},     {"distDB", settings.distDB},   {"passDB", settings.passDB},
                {"distLP", settings.distLP},     {"highFreq", settings.highFreq}, {"lowFreq", settings.lowFreq},
                {"mix", settings.mix},           {"shape", float(shape)}};
            for (const auto& [name, value] : kParams) setByName(*plug, name, value);
            cAudio audio = stereo ? Stereo(left, right) : Mono(left);
            RunBatches(*plug, audio);

            cMagicModel model(settings, rate, stereo);
            std::vector<float> modelLeft = left, modelRight = right;
            for (int start = 0; start < frames; start += 64)
                model.call(modelLeft.data() + start, stereo ? modelRight.data() + start : nullptr, 64);
            double worst = 0.0, changed = 0.0;
            for (int i = 0; i < frames; ++i) {
                worst = std::max(worst, double(std::fabs(audio.left[size_t(i)] - modelLeft[size_t(i)])));
                changed = std::max(changed, double(std::fabs(modelLeft[size_t(i)] - left[size_t(i)])));
                if (stereo) worst = std::max(worst, double(std::fabs(audio.right[size_t(i)] - modelRight[size_t(i)])));
            }
            EXPECT_LT(worst, 1e-5);
            EXPECT_GT(changed, 0.05);
        }
    }
}

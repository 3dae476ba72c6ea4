// Relation engine: the text parser, the formulas, noise relations and the sync driver,
// driven from C++ the way the Lua bridge will drive it.
#include "TraceCapture.h"
#include "LogUtils.h"
#include "LuaExceptions.h"
#include "ModelSync.h"
#include "PemThreads.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using MarzelTest::cTraceCapture;

namespace {

// Builds relation texts as the prelude's syncCommit writes them.
class cSpec {
public:
    explicit cSpec(bool iInit = false) {
        if (iInit) fText = "I ";
    }
    cSpec& op(const char* iOpcode) {
        fText += iOpcode;
        fText += ' ';
        return *this;
    }
    cSpec& id(int32_t iId) { return raw(static_cast<int64_t>(iId)); }
    cSpec& num(double iValue) { return raw(static_cast<int64_t>(std::floor(iValue * 65536.0))); }
    cSpec& raw(int64_t iValue) {
        char text[24];
        std::snprintf(text, sizeof text, "%" PRIX64 " ", static_cast<uint64_t>(iValue));  // 16 digits when negative
        fText += text;
        return *this;
    }
    const std::string& str() const { return fText; }

private:
    std::string fText;
};

// The owner of one engine, as the Lua connection will be.
struct ModelSync : ::testing::Test {
    Model::pStore fStore = ModelStore_createInstance(2000);
    std::unique_ptr<cModelSync> fSync = std::make_unique<cModelSync>();
    int32_t fSpec = -1;

    void SetUp() override {
        fSync->init(fStore);
        fSpec = fStore->createObject("Spec", Model::kTypeString);
        fSync->hookRelationSpecParam(fSpec);
    }
    int32_t obj(const std::string& iName, float iValue = 0.0f) {
        const int32_t id = Model::getOrCreate(fStore, iName.c_str(), 0.0f, false);
        fStore->setFloat(id, iValue);
        return id;
    }
    float value(int32_t iId) const { return fStore->getFloat(iId); }
    // Writes the text and lets the next sync parse it.
    void commit(const std::string& iText, int32_t iSpec = -1) {
        fStore->setString(iSpec == -1 ? fSpec : iSpec, iText.c_str(), -1);
        fSync->doSync(689.0625f, false);
    }
    cRelationSpecHandler& slot(int32_t iSlot = 0) { return fSync->fRelationSpecs[static_cast<size_t>(iSlot)]; }
};

} // namespace

TEST_F(ModelSync, ParsesTheExampleText) {
    // Objects A..E with ids 5, 6, 7, 0x1F and 0x20.
    while (fStore->getObjectCount() < 5) obj("filler" + std::to_string(fStore->getObjectCount()));
    const int32_t a = obj("A", 0.4f), b = obj("B", 0.2f), c = obj("C");
    while (fStore->getObjectCount() < 0x1F) obj("filler" + std::to_string(fStore->getObjectCount()));
    const int32_t d = obj("D"), e = obj("E");
    ASSERT_EQ(a, 5);
    ASSERT_EQ(e, 0x20);
    commit("I Dc 5 1F a 5 6 7 f 5 0 10000 20 0 8000 8000 ");
    EXPECT_EQ(slot().fCount, 3);
    EXPECT_FLOAT_EQ(value(d), 0.4f);
    EXPECT_FLOAT_EQ(value(c), 0.6f);
    EXPECT_FLOAT_EQ(value(e), 0.2f);

    fStore->setFloat(a, 0.8f);
    EXPECT_FLOAT_EQ(value(d), 0.8f);  // direct: inside the set
    EXPECT_FLOAT_EQ(value(c), 0.6f);  // queued: at the next sync
    fSync->doSync(689.0625f, false);
    EXPECT_FLOAT_EQ(value(c), 1.0f);
    EXPECT_FLOAT_EQ(value(e), 0.4f);
    fStore->setFloat(b, 0.1f);
    fSync->doSync(689.0625f, false);
    EXPECT_FLOAT_EQ(value(c), 0.9f);
}

TEST_F(ModelSync, ParserEdgeCases) {
    const int32_t a = obj("A", 0.25f), b = obj("B");
    const std::string A = std::to_string(a), B = std::to_string(b);  // below 10: decimal is hex
    enum eError { kNone, kSpace, kOpcode, kInvalidId };
    const struct {
        std::string text;
        eError error;
        std::string what;  // the error's text, or its end for "Expected space"
        int32_t count;
    } kCases[] = {
        {"", kNone, "", 0},
        {"I ", kNone, "", 0},
        {"Ic " + A + " " + B + " ", kSpace, ", spec=Ic " + A + " " + B + " ", 0},
        {"I", kSpace, ", spec=I", 0},
        {"c " + A + " " + B + " c " + A + " " + B, kSpace, ", spec=c " + A + " " + B + " c " + A + " " + B, 1},
        {"c " + A + " " + B + "  c " + A + " " + B + " ", kOpcode,
         "No such operand relationSpecUpdated, spec=c " + A + " " + B + " ", 1},
        {"c " + A + " " + B + " D", kOpcode, "No such operand relationSpecUpdated, spec=", 1},
        {"cx", kSpace, ", spec=cx", 0},
        {"z 1 2 ", kOpcode, "No such operand relationSpecUpdated, spec= 1 2 ", 0},
        {"c " + A + " 7D0 ", kInvalidId, "relationSpecUpdated() invalid object id 7D0, spec=c " + A + " 7D0 ", 0},
        {"c 7FFFFFFF " + B + " ", kInvalidId, "relationSpecUpdated() invalid object id 7FFFFFFF, spec=c 7FFFFFFF " + B + " ", 0},
        {"Dc " + A + " " + B + " c FFFFFFFFFFFF0000 " + B + " ", kInvalidId,
         "relationSpecUpdated() invalid object id FFFF0000, spec=Dc " + A + " " + B + " c FFFFFFFFFFFF0000 " + B + " ", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        std::string what;
        eError error = kNone;
        try {
            slot().relationSpecUpdated(c.text.c_str(), fSync->fHandle);
        } catch (const Diluculum::LuaError& e) {
            error = kSpace;
            what = e.what();
        } catch (const char* e) {
            what = e;
            error = what.rfind("relationSpecUpdated() invalid", 0) == 0 ? kInvalidId : kOpcode;
        }
        EXPECT_EQ(error, c.error);
        if (c.error == kSpace) {
            EXPECT_EQ(what.rfind("Expected space at ModelSync.cpp:", 0), 0u) << what;
            EXPECT_EQ(what.substr(what.size() - std::min(what.size(), c.what.size())), c.what);
        } else {
            EXPECT_EQ(what, c.what);
        }
        EXPECT_EQ(slot().fCount, c.count);
    }
    // Lower-case digits read like upper-case ones.
    while (fStore->getObjectCount() < 0x2A) obj("filler" + std::to_string(fStore->getObjectCount()));
    const int32_t x = obj("X", 0.5f), y = obj("Y");
    ASSERT_EQ(x, 0x2A);
    ASSERT_EQ(y, 0x2B);
    commit("I c 2a 2b ");
    EXPECT_EQ(slot().fCount, 1);
    EXPECT_EQ(value(y), 0.5f);
}

TEST_F(ModelSync, NumbersAndResetNoneFromNegativeSixteenDigits) {
    const int32_t from = obj("From", 0.0f), to = obj("To");
    commit(cSpec(true).op("f").id(from).num(-1.0).num(1.0).id(to).num(0).num(10).num(0.5).str());
    EXPECT_NE(slot().fRelations[0].getF(0), 0.0f);
    EXPECT_EQ(slot().fRelations[0].getF(0), -1.0f);
    EXPECT_FLOAT_EQ(value(to), 5.0f);

    const int32_t gain = obj("Gain", 0.5f), dst = obj("Dst");
    commit(cSpec().op("N").id(dst).id(gain).id(gain).id(gain).id(gain).num(-1.0).str());
    EXPECT_EQ(slot().fCount, 1);
    EXPECT_EQ(slot().fRelations[0].getI(2), -1);
}

TEST_F(ModelSync, RelationLimitKeepsTheFirst768) {
    const int32_t a = obj("A", 0.5f), b = obj("B");
    std::string text;
    for (int i = 0; i < kMaxRelationsPerSpec; ++i) text += cSpec().op("c").id(a).id(b).str();
    commit(text);
    EXPECT_EQ(slot().fCount, kMaxRelationsPerSpec);
    text += cSpec().op("c").id(a).id(b).str();
    fStore->setString(fSpec, text.c_str(), -1);
    try {
        fSync->doSync(1.0f, false);
        FAIL();
    } catch (const char* e) {
        EXPECT_STREQ(e, "relationSpecUpdated()  fCount >= kMaxRelationsPerSpec");
    }
    EXPECT_EQ(slot().fCount, kMaxRelationsPerSpec);
    fStore->setFloat(a, 0.75f);
    fSync->doSync(1.0f, false);
    EXPECT_EQ(value(b), 0.75f);
}

TEST_F(ModelSync, ListenersComeAndGoWithTheText) {
    const int32_t a = obj("A", 0.25f), c = obj("C");
    commit(cSpec().op("a").id(a).id(a).id(c).str());  // A named twice: two listeners
    fStore->setFloat(a, 0.3f);
    fSync->doSync(1.0f, false);
    EXPECT_FLOAT_EQ(value(c), 0.6f);
    commit("");
    fStore->setFloat(a, 0.4f);
    fSync->doSync(1.0f, false);
    EXPECT_FLOAT_EQ(value(c), 0.6f);  // neither listener is left

    // S and U of objects without ".meta" copy the value.
    const int32_t p = obj("P", 0.3f), q = obj("Q"), r = obj("R");
    commit(cSpec(true).op("S").id(p).id(q).op("U").id(p).id(r).str());
    EXPECT_FLOAT_EQ(value(q), 0.3f);
    EXPECT_FLOAT_EQ(value(r), 0.3f);
    // With meta specs: S applies the law of the source, U the inverse law of the destination.
    Model::createMetaString(fStore, "P", "meta", "{ 0, 0, 10, 20 }");
    Model::createMetaString(fStore, "R", "meta", "{ 0, 28, 0, 1, 0.5, \"a,0\nb,0.3\nc,1\" }");
    commit(cSpec(true).op("DS").id(p).id(q).op("U").id(p).id(r).str());
    EXPECT_FLOAT_EQ(value(q), 13.0f);
    EXPECT_FLOAT_EQ(value(r), 0.5f);
    fStore->setFloat(p, 0.5f);
    EXPECT_FLOAT_EQ(value(q), 15.0f);
}

TEST_F(ModelSync, Formulas) {
    const int32_t a = obj("A"), b = obj("B"), c = obj("C"), d = obj("D"), e = obj("E");
    struct cCase {
        const char* name;
        std::string text;
        float va, vb, vc;
        int32_t dst;
        float expected;
    };
    const float tAtOne = (29.0f + std::sqrt(1001.0f)) / 80.0f;
    auto one = [&](const char* op) { return cSpec(true).op(op).id(a).id(d).str(); };
    auto two = [&](const char* op) { return cSpec(true).op(op).id(a).id(b).id(d).str(); };
    auto fromTo = cSpec(true).op("f").id(a).num(0.25).num(0.75).id(d).num(10).num(20).num(0.5).str();
    auto fromToKnob = cSpec(true).op("F").id(a).id(d).num(1).num(5).num(9).num(0.5).num(0.5).str();
    auto knobAny = cSpec(true).op("K").id(a).id(d).num(-20).num(10).num(0.5).num(0.5).str();
    auto quant = [&](double f) { return cSpec(true).op("q").id(a).id(d).num(f).str(); };
    auto mod = cSpec(true).op("b").id(a).id(b).id(d).id(c).str();
    auto triple = [&](double ca) { return cSpec(true).op("M").id(a).id(b).id(c).id(d).num(ca).num(0.5).num(0.5).str(); };
    const cCase kCases[] = {
        {"c", one("c"), 0.3f, 0, 0, d, 0.3f},
        {"k 0.5", one("k"), 0.5f, 0, 0, d, 1.0f},
        {"k 4", one("k"), 4.0f, 0, 0, d, powf(10.0f, 64.75f * 0.05f)},
        {"k 9", one("k"), 9.0f, 0, 0, d, powf(10.0f, 64.75f * 0.05f)},
        {"k below", one("k"), 0.0049f, 0, 0, d, 0.0f},
        {"k threshold", one("k"), 0.005f, 0, 0, d, powf(10.0f, (18.0f * 0.005f - 7.0f - 1.0f / 0.005f) * 0.05f)},
        {"l 1", one("l"), 1.0f, 0, 0, d, 0.5f},
        {"l +10 dB", one("l"), 3.1622777f, 0, 0, d, 1.0f},
        {"l +40 dB", one("l"), 100.0f, 0, 0, d, 1.0f},
        {"l below", one("l"), 4.5e-11f, 0, 0, d, 0.0f},
        {"t 1", one("t"), 1.0f, 0, 0, d, tAtOne},
        {"s of t 1", one("s"), tAtOne, 0, 0, d, 1.0f},
        {"s below", one("s"), 0.0099f, 0, 0, d, 0.0f},
        {"t below", one("t"), 3.7e-7f, 0, 0, d, 0.0f},
        {"a", two("a"), 0.25f, 0.5f, 0, d, 0.75f},
        {"m", two("m"), 0.25f, 0.5f, 0, d, 0.125f},
        {"n", two("n"), 0.75f, 0.5f, 0, d, 0.625f},
        {"o", two("o"), 0.75f, 0.25f, 0, d, 0.375f},
        {"p", two("p"), 0.5f, 0.25f, 0, d, 0.875f},
        {"f mid", fromTo, 0.5f, 0, 0, d, 15.0f},
        {"f below", fromTo, 0.0f, 0, 0, d, 10.0f},
        {"f above", fromTo, 2.0f, 0, 0, d, 20.0f},
        {"F 0.5", fromToKnob, 0.5f, 0, 0, d, 5.0f},
        {"F 0.25", fromToKnob, 0.25f, 0, 0, d, 3.0f},
        {"F 1", fromToKnob, 1.0f, 0, 0, d, 9.0f},
        {"K 0", knobAny, 0.0f, 0, 0, d, 0.1f},
        {"K 0.5", knobAny, 0.5f, 0, 0, d, 1.0f},
        {"K 1", knobAny, 1.0f, 0, 0, d, 3.1622777f},
        {"q 0.25", quant(0.25), 2.4f, 0, 0, d, 0.5f},
        {"q 4", quant(4), 0.3f, 0, 0, d, 1.0f},
        {"q 1", quant(1), -1.7f, 0, 0, d, -1.0f},
        {"q huge", quant(1), 1e30f, 0, 0, d, 1e30f},
        {"M plain", triple(0.5), 0.5f, 0.4f, 0.25f, d, 0.05f},
        {"M curved", triple(0.75), 0.5f, 0.4f, 0.25f, d, 0.075f},
        {"b 0.2", mod, 0.6f, 0.5f, 0.2f, d, 0.9f},
        {"b 0.4", mod, 0.6f, 0.5f, 0.4f, d, 0.3f},
        {"b 0.55", mod, 0.6f, 0.5f, 0.55f, d, 0.3f},
        {"b 0.7", mod, 0.6f, -0.9f, 0.7f, d, 0.0f},
        {"b 0.8", mod, 0.6f, -0.9f, 0.8f, d, -0.3f},
        {"b 0.88 floor", mod, 1.0f, 0.95f, 0.88f, d, 0.1f},
        {"b 0.88", mod, 1.0f, 0.2f, 0.88f, d, 0.8f},
        {"b 0.93", mod, 0.5f, -0.4f, 0.93f, d, 0.3f},
        {"b 0.97", mod, 0.6f, 0.25f, 0.97f, d, 0.35f},
        {"b NaN", mod, 0.6f, 0.25f, std::numeric_limits<float>::quiet_NaN(), d, 0.35f},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        commit("");
        fStore->setFloat(a, k.va);
        fStore->setFloat(b, k.vb);
        fStore->setFloat(c, k.vc);
        fStore->setFloat(k.dst, -123.0f);
        commit(k.text);
        EXPECT_NEAR(value(k.dst), k.expected, 1e-5f * (1.0f + std::fabs(k.expected)));
    }
    // X sets LEFT and RIGHT and has no destination of its own.
    for (const auto& x : {std::vector<float>{0.0f, 1.0f, 0.0f}, {0.5f, 1.0f, 1.0f}, {1.0f, 0.0f, 1.0f},
                          {0.25f, 1.0f, 0.5f}}) {
        commit("");
        fStore->setFloat(a, x[0]);
        commit(cSpec(true).op("X").id(a).id(d).id(e).str());
        EXPECT_EQ(value(d), x[1]) << x[0];
        EXPECT_EQ(value(e), x[2]) << x[0];
    }
}

TEST_F(ModelSync, CopyCycleSettlesAndTracesWhenVerbose) {
    const int32_t a = obj("A"), b = obj("B");
    commit(cSpec().op("c").id(a).id(b).op("c").id(b).id(a).str());
    fStore->setFloat(a, 0.5f);
    {
        cTraceCapture trace(true, true);  // the flush scopes are the audio thread's
        fSync->doSync(1.0f, false);
        EXPECT_EQ(trace.count("modelsync: flush"), 3);  // copy, copy back (no change), quiet
        EXPECT_EQ(trace.count("=> B set to 0.500000"), 1);
        EXPECT_EQ(trace.count("=> A set to 0.500000"), 1);
    }
    EXPECT_EQ(value(b), 0.5f);
    {
        cTraceCapture trace(true, true);
        fSync->doSync(1.0f, false);
        EXPECT_EQ(trace.count("modelsync: flush"), 1);
    }
    cTraceCapture quiet;
    gLogUtilsTraceVerbose = false;
    fStore->setFloat(a, 0.25f);
    fSync->doSync(1.0f, false);
    EXPECT_EQ(quiet.count("=> "), 0);
    EXPECT_EQ(value(b), 0.25f);
}

TEST_F(ModelSync, NoiseRelations) {
    const float rate = 689.0625f;
    const int32_t dst = obj("Dst"), gain = obj("Gain", 0.5f), chaos = obj("Chaos", 0.25f), smooth = obj("Smooth", 0.5f),
                  decay = obj("Decay", 0.5f), reset = obj("Reset", 0.0f);
    const std::string text = cSpec().op("N").id(dst).id(gain).id(chaos).id(smooth).id(decay).id(reset).str();
    commit(text);
    auto fresh = [&](float iGain) {
        cNoiseGenData ref;
        NoiseGen_Reset(ref, 0);
        NoiseGen_SetParams(ref, iGain, 0.25f, 0.5f, 0.5f, false, rate);
        return ref;
    };
    cNoiseGenData ref = fresh(0.5f);
    for (int step = 0; step < 5; ++step) {
        fSync->doSync(rate, true);
        EXPECT_EQ(value(dst), NoiseGen_GetValue(ref) * 16.0f) << step;
    }
    // Same rate, no notice: the parameters are not set again (a silent gain change is not seen).
    fStore->enableListener(fSync->fHandle, gain, 0, false, nullptr);
    fStore->setFloat(gain, 1.0f);
    fSync->doSync(rate, true);
    EXPECT_EQ(value(dst), NoiseGen_GetValue(ref) * 16.0f);
    fStore->enableListener(fSync->fHandle, gain, 0, true, nullptr);
    fStore->setFloat(gain, 0.5f);

    // A reset object set to its current value does not restart; a changed one does.
    fStore->setFloat(reset, 0.0f);
    fSync->doSync(rate, true);
    EXPECT_EQ(value(dst), NoiseGen_GetValue(ref) * 16.0f);
    fStore->setFloat(reset, 1.0f);
    fSync->doSync(rate, false);  // the notice is taken, the restart waits for the next step
    ref = fresh(0.5f);
    for (int step = 0; step < 3; ++step) {
        fSync->doSync(rate, true);
        EXPECT_EQ(value(dst), NoiseGen_GetValue(ref) * 16.0f) << step;
    }
    // A drive-less sync writes nothing; a re-parse restarts from the seed.
    const float before = value(dst);
    fSync->doSync(rate, false);
    EXPECT_EQ(value(dst), before);
    slot().relationSpecUpdated(text.c_str(), fSync->fHandle);
    ref = fresh(0.5f);
    fSync->doSync(rate, true);
    EXPECT_EQ(value(dst), NoiseGen_GetValue(ref) * 16.0f);
    // A step at rate 0 keeps the value finite.
    for (int step = 0; step < 4; ++step) {
        fSync->doSync(0.0f, true);
        EXPECT_TRUE(std::isfinite(value(dst)));
    }
}

TEST_F(ModelSync, DriverSlotsLengthsAndLoops) {
    const int32_t a = obj("A", 0.5f), b = obj("B");
    commit("I " + cSpec().op("c").id(a).id(b).str());
    EXPECT_EQ(value(b), 0.5f);
    fStore->setFloat(b, 0.9f);
    fSync->hookRelationSpecParam(fSpec);  // hooked already: no new parse
    EXPECT_EQ(value(b), 0.9f);

    std::vector<int32_t> specs{fSpec};
    for (int k = 1; k < kMaxRelationSpecs; ++k) {
        specs.push_back(fStore->createObject(("Spec" + std::to_string(k)).c_str(), Model::kTypeString));
        fSync->hookRelationSpecParam(specs.back());
    }
    const int32_t extra = fStore->createObject("Spec16", Model::kTypeString);
    try {
        fSync->hookRelationSpecParam(extra);
        FAIL();
    } catch (const char* e) {
        EXPECT_STREQ(e, "hookRelationSpecParam() NO MORE SLOTS fRelationSpecs");
    }
    for (int k = 0; k < kMaxRelationSpecs; ++k) EXPECT_EQ(slot(k).fSpecId, specs[static_cast<size_t>(k)]);
    EXPECT_THROW(fSync->hookRelationSpecParam(-1), const char*);

    // 16383 stored bytes parse; 16384 raise and leave the relations.
    const std::string fits = "c " + std::string(kMaxRelationSpecBytes - 8, '0') + std::to_string(a) + " " +
                             std::to_string(b) + " ";
    ASSERT_EQ(fits.size(), size_t(kMaxRelationSpecBytes - 2));
    commit(fits, specs[1]);
    EXPECT_EQ(slot(1).fCount, 1);
    fStore->setString(specs[1], ("0" + fits).c_str(), -1);
    try {
        fSync->doSync(1.0f, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cModelSync : relationSpec too long");
    }
    EXPECT_EQ(slot(1).fCount, 1);

    // A relation feeding its own source never settles.
    const int32_t step = obj("Step", 1.0f), counter = obj("Counter");
    commit(cSpec().op("a").id(counter).id(step).id(counter).str(), specs[2]);
    fStore->setFloat(counter, 1.0f);
    try {
        fSync->doSync(1.0f, false);
        FAIL();
    } catch (const char* e) {
        EXPECT_STREQ(e, "cModelSync::doSync() stuck in loop?");
    }
    EXPECT_EQ(value(counter), 17.0f);
    commit("", specs[2]);
}

TEST_F(ModelSync, BadTextDoesNotStallOtherRelations) {
    const int32_t a = obj("A"), b = obj("B");
    const int32_t other = fStore->createObject("Other", Model::kTypeString);
    fSync->hookRelationSpecParam(other);
    commit(cSpec().op("c").id(a).id(b).str());
    fStore->setString(other, "c 1 ", -1);  // its notice is queued before A's
    fStore->setFloat(a, 0.5f);
    EXPECT_THROW(fSync->doSync(1.0f, false), Diluculum::LuaError);
    EXPECT_EQ(value(b), 0.0f);
    fStore->setString(other, "", -1);
    fSync->doSync(1.0f, false);
    EXPECT_EQ(value(b), 0.5f);
}

TEST_F(ModelSync, DirectSelfFeedingRelationStopsNesting) {
    const int32_t counter = obj("Counter"), step = obj("Step", 1.0f);
    commit(cSpec().op("Da").id(counter).id(step).id(counter).str());
    fStore->setFloat(counter, 1.0f);  // would otherwise recurse until the value stops growing
    EXPECT_GT(value(counter), 1.0f);
    EXPECT_LT(value(counter), 1000.0f);
}

// A change queued for a relation when its text is rewritten reaches the rewritten relation:
// the rewrite's own notice is delivered first and removes the old listeners, pending notice
// and all.
TEST_F(ModelSync, ChangeQueuedBeforeARewriteReachesTheNewRelations) {
    const int32_t src = obj("Src"), copy = obj("Copy"), q = obj("Q"), r = obj("R");
    const std::string chain = cSpec().op("Dc").id(src).id(copy).op("c").id(copy).id(q).str();
    const struct {
        const char* what;
        std::string rewrite;
        int32_t target;
    } kCases[] = {
        {"relation added after", chain + cSpec().op("c").id(r).id(r).str(), q},
        {"relation moved to another index", cSpec().op("c").id(r).id(r).str() + chain, q},
        {"new destination", cSpec().op("Dc").id(src).id(copy).op("c").id(copy).id(r).str(), r},
        {"failing tail", chain + "Z ", q},
    };
    float next = 0.0f;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        commit(chain);
        fStore->setString(fSpec, c.rewrite.c_str(), -1);
        next += 0.1f;
        fStore->setFloat(src, next);  // copied at once; Q's notice queued after the rewrite's
        try {
            fSync->doSync(1.0f, false);
        } catch (const char* e) {
            EXPECT_EQ(std::string(e).rfind("No such operand", 0), 0u) << e;
            fSync->doSync(1.0f, false);
        }
        EXPECT_EQ(value(copy), next);
        EXPECT_EQ(value(c.target), next);
    }
    // Without a dropped notice a rewrite evaluates nothing (only "I" does).
    commit(chain);
    fStore->setFloat(q, 5.0f);
    commit(chain);
    EXPECT_EQ(value(q), 5.0f);
}

// Two direct relations that write back into their common source fan out at every level;
// a change evaluates a bounded number of them and the rest are reported as nested too deep.
TEST_F(ModelSync, FeedbackIntoTheSourceEvaluatesABoundedNumberOfRelations) {
    struct cCounting final : Model::iObserver {
        int32_t fCalls = 0;
        void objectChanged(int32_t, int32_t) override { ++fCalls; }
    };
    const int32_t p0 = obj("P0"), p1 = obj("P1", 1.0f), a = obj("A"), b = obj("B"), c = obj("C");
    const struct {
        const char* what;
        std::string text;
        int32_t source;
        float value;
        int32_t relations;  // direct relations listening to the source
    } kCases[] = {
        // Each evaluation adds one: the old code ran until the sum stopped growing (2^24).
        {"two sums into the source", cSpec().op("Da").id(p0).id(p1).id(p0).op("Da").id(p0).id(p1).id(p0).str(), p0,
         8388608.0f, 2},
        // NaN never equals itself, so a ring carrying it never settles.
        {"ring of copies carrying NaN",
         cSpec().op("Dc").id(a).id(b).op("Dc").id(b).id(c).op("Dc").id(c).id(a).op("Dc").id(c).id(b).str(), a,
         std::numeric_limits<float>::quiet_NaN(), 1},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        commit(k.text);
        cCounting counting;
        const Model::ObserverHandle handle = fStore->connectObserver(counting, true);
        for (const int32_t id : {p0, a, b, c}) fStore->addListener(handle, id, 0, &counting, true);
        slot().takeNestingStops();
        fStore->setFloat(k.source, k.value);
        // One change of each evaluation's destination at most, plus the set itself.
        EXPECT_LE(counting.fCalls, k.relations * kMaxEvaluationsPerChange + 1);
        EXPECT_GT(slot().takeNestingStops(), 0);
    }
}

namespace {

// Listens and does nothing: fills a handle's listener items in tests.
struct cNobody final : Model::iObserver {
    void objectChanged(int32_t, int32_t) override {}
};

// How many more listeners the engine's handle takes: adds them until it refuses, then
// removes them again.
int32_t freeListenerItems(Model::iStore& ioStore, const Model::ObserverHandle& iHandle, int32_t iObject) {
    cNobody nobody;
    int32_t added = 0;
    try {
        while (added <= Model::kMaxListenersPerHandle) {
            ioStore.addListener(iHandle, iObject, 100000 + added, &nobody, false);
            ++added;
        }
    } catch (const std::runtime_error&) {
    }
    for (int32_t k = added - 1; k >= 0; --k) ioStore.removeListener(iHandle, iObject, 100000 + k, &nobody);
    return added;
}

} // namespace

// Slots share the engine's handle and relation indices: rewriting or clearing one slot must
// leave the listeners of the others, queued or direct, whichever was registered first.
TEST_F(ModelSync, SlotsReadingOneSourceKeepEachOthersListeners) {
    const int32_t a = obj("A", 0.5f), b = obj("B"), c = obj("C"), d = obj("D");
    const int32_t other = fStore->createObject("Other", Model::kTypeString);
    fSync->hookRelationSpecParam(other);
    for (const char* first : {"c", "Dc"}) {
        for (const char* second : {"c", "Dc"}) {
            SCOPED_TRACE(std::string(first) + " in slot 0, " + second + " in slot 1");
            commit("");
            commit("", other);
            fStore->setFloat(a, 0.5f);
            commit(cSpec(true).op(first).id(a).id(b).str());
            commit(cSpec(true).op(second).id(a).id(c).str(), other);
            ASSERT_EQ(value(b), 0.5f);
            ASSERT_EQ(value(c), 0.5f);

            commit(cSpec(true).op(second).id(a).id(d).str(), other);  // slot 1 rewritten
            fStore->setFloat(a, 0.75f);
            fSync->doSync(1.0f, false);
            EXPECT_EQ(value(b), 0.75f);
            EXPECT_EQ(value(c), 0.5f);
            EXPECT_EQ(value(d), 0.75f);

            commit("", other);  // slot 1 cleared
            fStore->setFloat(a, 0.25f);
            fSync->doSync(1.0f, false);
            EXPECT_EQ(value(b), 0.25f);
            EXPECT_EQ(value(d), 0.75f);

            commit(cSpec().op(second).id(a).id(c).str(), other);
            commit("");  // slot 0 cleared, slot 1 stays
            fStore->setFloat(a, 0.125f);
            fSync->doSync(1.0f, false);
            EXPECT_EQ(value(b), 0.25f);
            EXPECT_EQ(value(c), 0.125f);
        }
    }
}

// When the handle runs out of listener items part-way through a relation, the relation
// leaves nothing behind: the ones before it stay, its own listeners go, a noise relation is
// not driven, and once every text is cleared all items can be taken again.
TEST_F(ModelSync, ListenerItemsRunOutPartWayAndComeBack) {
    const int32_t a = obj("A", 0.5f), b = obj("B"), c = obj("C", 0.5f), dst = obj("Dst", -1.0f), first = obj("First");
    const int32_t filler = obj("Filler");
    const int32_t hooked = Model::kMaxListenersPerHandle - freeListenerItems(*fStore, fSync->fHandle, filler);
    EXPECT_EQ(hooked, 1);  // the spec object's own listener
    const struct {
        const char* name;
        std::string failing;  // needs 3 or more listeners
    } kCases[] = {
        {"M", cSpec().op("M").id(a).id(b).id(c).id(dst).num(0.5).num(0.5).num(0.5).str()},
        {"DM", cSpec().op("DM").id(a).id(b).id(c).id(dst).num(0.5).num(0.5).num(0.5).str()},
        {"N", cSpec().op("N").id(dst).id(a).id(b).id(c).id(a).num(-1).str()},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        // Leave three items: one for the copy, two for the failing relation.
        cNobody nobody;
        const int32_t fill = Model::kMaxListenersPerHandle - hooked - 3;
        for (int32_t n = 0; n < fill; ++n) fStore->addListener(fSync->fHandle, filler, n, &nobody, false);
        fStore->setString(fSpec, (cSpec().op("c").id(a).id(first).str() + k.failing).c_str(), -1);
        EXPECT_THROW(fSync->doSync(1.0f, false), std::runtime_error);
        EXPECT_EQ(slot().fCount, 1);
        for (int32_t n = 0; n < fill; ++n) fStore->removeListener(fSync->fHandle, filler, n, &nobody);

        fStore->setFloat(a, 0.25f);
        fSync->doSync(689.0625f, true);
        EXPECT_EQ(value(first), 0.25f);  // the relation before the failing one is in force
        EXPECT_EQ(value(dst), -1.0f);    // the failing one neither evaluated nor driven

        commit("");
        fStore->setFloat(a, 0.75f);
        fSync->doSync(689.0625f, true);
        EXPECT_EQ(value(dst), -1.0f);
        EXPECT_EQ(freeListenerItems(*fStore, fSync->fHandle, filler), Model::kMaxListenersPerHandle - hooked);
        fStore->setFloat(a, 0.5f);
        fStore->setFloat(first, 0.0f);
    }
}

// A listener's index counts only while its relation is in force: a call for an index past
// the slot's relations (left from a longer text) evaluates nothing.
TEST_F(ModelSync, IndicesPastTheSlotsRelationsAreNotEvaluated) {
    const int32_t a = obj("A", 0.5f), b = obj("B"), c = obj("C");
    std::string longer;
    for (int i = 0; i < 6; ++i) longer += cSpec().op("c").id(a).id(b).str();
    commit(longer);
    commit(cSpec().op("c").id(a).id(c).str());
    fStore->setFloat(b, 0.0f);
    slot().objectChanged(a, 5);
    EXPECT_EQ(value(b), 0.0f);
    slot().objectChanged(a, 0);
    EXPECT_EQ(value(c), 0.5f);
}

// A self-feeding direct relation is stopped at its nesting bound on the setting thread, which
// writes nothing to the trace; the engine's owner reports the stops once per flush pass.
TEST_F(ModelSync, NestingStopsAreReportedOncePerPassOnTheFlushingThread) {
    const int32_t counter = obj("Counter"), step = obj("Step", 1.0f);
    commit(cSpec().op("Da").id(counter).id(step).id(counter).str());
    cTraceCapture trace(false);
    std::thread setter([&] {
        fStore->setFloat(counter, 1.0f);
        fStore->setFloat(counter, 0.5f);
    });
    setter.join();
    EXPECT_EQ(trace.count("nested too deep"), 0);
    EXPECT_GT(value(counter), 1.0f);
    fSync->doSync(1.0f, false);
    ASSERT_EQ(trace.count("nested too deep"), 1);
    std::string line;
    for (const auto& l : trace.fLines)
        if (l.find("nested too deep") != std::string::npos) line = l;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%p  ", static_cast<void*>(PemThreads::Thread::getCurrentId()));
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_NE(line.find("modelsync: flush 0: 2 evaluations"), std::string::npos) << line;
    fSync->doSync(1.0f, false);
    EXPECT_EQ(trace.count("nested too deep"), 1);  // counted once, reported once
}

// Stack files: their errors, versions, layers, envelopes and slots, linked to a store of
// named suppliers; the picks by velocity and level, alternates and envelope lookups.
#include "AELoopedSample.h"
#include "AESplicedSample.h"
#include "AllocationChecker.h"
#include "MQStack.h"
#include "SampleStoreTestSupport.h"
#include "ScopedLocale.h"
#include "TestErrors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

using namespace MarzelTest;

namespace {

class cNamedSupplier final : public cStubSupplier {
public:
    explicit cNamedSupplier(std::string iName) : fName(std::move(iName)) {}
    const std::string& GetName() const override { return fName; }
    // The deltas add up, so a release passed as a negative delta would bring the total back down.
    void UpdateUsageCount(int iDelta) override { fUsage += iDelta; }
    void Touch(eAELoadPriority, int iFirst, int iCount) override { fTouches.push_back({iFirst, iCount}); }
    std::string fName;
    int fUsage = 0;
    std::vector<std::pair<int, int>> fTouches;
};

// Suppliers by exact name; derived samples made and kept as the store does.
class cNameStore final : public cNullSampleManager {
public:
    // Adding a name again destroys the supplier kept under it, so pointers handed out earlier for
    // that name must not be used afterwards.
    cNamedSupplier* add(const std::string& iName) {
        auto& slot = fOwned[iName];
        slot = std::make_unique<cNamedSupplier>(iName);
        return static_cast<cNamedSupplier*>(slot.get());
    }
    // The lookup is exact, with no case folding or extension handling. A missing name gives null,
    // which a stack shows as an empty channel in that alternate.
    iAESampleDataSupplier* FindSample(const std::string& iName) override {
        const auto found = fOwned.find(iName);
        return found == fOwned.end() ? nullptr : found->second.get();
    }
    iAESampleDataSupplier* CreateSplicedSample(iAESampleDataSupplier* iA, int iFrameA, iAESampleDataSupplier* iB,
                                               int iFrameB) override {
        return keep(std::make_unique<cAESplicedSample>(iA, iFrameA, iB, iFrameB));
    }
    iAESampleDataSupplier* CreateLoopedSample(iAESampleDataSupplier* iSource, int iStart, int iEnd) override {
        return keep(std::make_unique<cAELoopedSample>(iSource, iStart, iEnd));
    }

private:
    // The raw pointer is taken before the move because the map index and the return value both
    // need the sample while ownership passes to the map. A derived sample with a name already held
    // replaces and destroys the older one.
    iAESampleDataSupplier* keep(std::unique_ptr<iAESampleDataSupplier> iSample) {
        iAESampleDataSupplier* sample = iSample.get();
        fOwned[sample->GetName()] = std::move(iSample);
        return sample;
    }
    std::map<std::string, std::unique_ptr<iAESampleDataSupplier>> fOwned;
};

// A stack text: the rows that the version places, then iSections.
struct cStackText {
    int version = 5;
    std::vector<std::string> settings;
    std::string count = "2", range = "40";
    std::vector<std::string> layerRows = {"20", "20"};  // cells after the layer number, top layer first
    std::string gains;
    std::string sections = "--- Layer 1 ---\n0\t-1\t-1\t-1\t001234_036_XX_soft.wav\n"
                           "--- Layer 2 ---\n1\t-1\t-1\t-1\t001234_036_XX_loud.wav\n";

    // With version 5 and no settings, row 6 holds count and range, rows 9 and 10 the layers, row
    // 13 the gains, and row 14 starts the sections. Adding or dropping a line here shifts the rows
    // named in the error table.
    std::string text() const {
        std::string out;
        const int layers = static_cast<int>(layerRows.size());
        // Version 1 has neither settings nor layer rows, so both fields are ignored here and the
        // stack has to work out its layer ranges from count and range alone.
        if (version == 1) return "Stack\n" + count + "\t" + range + "\n\n\n" + gains + "\n" + sections;
        out = "Version " + std::to_string(version) + "\n";
        // Filler rows between the version and the settings: three from version 3 on, one for
        // version 2.
        for (int row = 1; row < (version >= 3 ? 4 : 2); ++row) out += "-\n";
        for (const std::string& setting : settings) out += setting + "\n";
        out += "Layers\n" + count + "\t" + range + "\n\n\n";
        // Layer numbers count down from the number of rows, so with two rows the first is layer 2
        // and the second layer 1.
        for (int k = 0; k < layers; ++k) out += std::to_string(layers - k) + "\t" + layerRows[static_cast<size_t>(k)] + "\n";
        return out + "\n\n" + gains + "\n" + sections;
    }
};

// A store holding the close-microphone samples the default sections name.
struct cStackRig {
    cStackRig() {
        // The sections write XX where the channel code goes, so soft resolves to one channel and
        // loud to three. The progress test relies on that total of four.
        for (const char* name : {"001234_036_CL_soft", "001234_036_CL_loud", "001234_036_OH_loud", "001234_036_05_loud"})
            fStore.add(name);
    }
    // The stack's alternates hold plain pointers to suppliers owned by fStore, so the rig has to
    // outlive the stacks it makes.
    std::unique_ptr<scAEStack> make(const cStackText& iText, int iKeyOffset = 0) {
        return std::make_unique<scAEStack>("S", iText.text(), 1, 16.0, iKeyOffset, fStore);
    }
    cNameStore fStore;
};

TEST(StackFile, ErrorsNameTheFileTheProblemAndTheCell) {
    cStackRig rig;
    // Applies one change to a fresh default text, so each case differs from a valid file only by
    // the fault it names.
    auto with = [](auto iChange) {
        cStackText text;
        iChange(text);
        return text;
    };
    // This text lacks layer 1, yet the slot cases built on it expect their own error, which pins
    // that slot rows are checked before missing layers. Its slot sits on row 15, so an appended
    // line is row 16.
    const std::string loud = "--- Layer 2 ---\n1\t-1\t-1\t-1\t001234_036_XX_loud\n";
    const struct {
        const char* label;
        cStackText text;
        const char* error;
    } kCases[] = {
        {"version", with([](cStackText& t) { t.version = 7; }), "Invalid stack file (S, unknown version 7)"},
        {"pitch", with([](cStackText& t) { t.settings = {"Pitch 20"}; }), "Invalid stack file (S, invalid pitch adjustment 20)"},
        {"count", with([](cStackText& t) { t.count = "two"; }),
         "Invalid stack file (S, invalid / missing layer count column) (row 6, column 1)"},
        {"range", with([](cStackText& t) { t.range = ""; }),
         "Invalid stack file (S, invalid / missing dynamic range column) (row 6, column 2)"},
        {"no layers", with([](cStackText& t) { t.count = "0"; }), "Invalid stack file (S, no layers defined)"},
        {"huge count", with([](cStackText& t) { t.count = "1000000000"; }), "Invalid stack file (S, missing layer 129)"},
        {"layer number", with([](cStackText& t) { t.count = "3"; }), "Invalid stack file (S, invalid layer 2)"},
        {"VDR", with([](cStackText& t) { t.layerRows[1] = "x"; }),
         "Invalid stack file (S, invalid / missing VDR column) (row 10, column 2)"},
        {"envelope time", with([](cStackText& t) { t.version = 6, t.layerRows[0] = "20\t1\t\t0\t500"; }),
         "Invalid stack file (S, missing AmpEnv time) (row 9, column 4)"},
        {"envelope value", with([](cStackText& t) { t.version = 6, t.layerRows[0] = "20\t1\t0.1\tx\t500"; }),
         "Invalid stack file (S, Missing AmpEnv value) (row 9, column 5)"},
        {"envelope curve", with([](cStackText& t) { t.version = 6, t.layerRows[0] = "20\t1\t0.1\t300"; }),
         "Invalid stack file (S, missing AmpEnv curve) (row 9, column 6)"},
        {"section layer", with([](cStackText& t) { t.sections += "--- Layer 3 ---\n"; }), "Invalid stack file (S, invalid layer 3)"},
        {"duplicate layer", with([&](cStackText& t) { t.sections += "--- Layer 2 ---\n"; }), "Invalid stack file (S, duplicate layer 2)"},
        {"missing layer", with([&](cStackText& t) { t.sections = loud; }), "Invalid stack file (S, missing layer 1)"},
        {"slot column", with([&](cStackText& t) { t.sections = loud + "x\n"; }),
         "Invalid stack file (S, invalid / missing slot column) (row 16, column 1)"},
        {"slot range", with([&](cStackText& t) { t.sections = loud + "2001\n"; }), "Invalid stack file (S, invalid slot 2001)"},
        {"duplicate slot", with([&](cStackText& t) { t.sections = loud + "1\n"; }), "Invalid stack file (S, duplicate slot 1)"},
        {"jump", with([&](cStackText& t) { t.sections = loud + "3\t100\t-1\t-1\tx\n"; }),
         "Invalid stack file (S, slot 3 has invalid jump definition)"},
        {"loop", with([&](cStackText& t) { t.sections = loud + "3\t1000\t3\t1000\tx\n"; }),
         "Invalid stack file (S, slot 3, invalid loop point)"},
        {"name", with([&](cStackText& t) { t.sections = loud + "3\n"; }),
         "Invalid stack file (S, invalid / missing sample file name) (row 16, column 5)"},
        {"short name", with([&](cStackText& t) { t.sections = loud + "3\t-1\t-1\t-1\t12345678901234567.wav\n"; }),
         "Invalid stack file (S, sample name too short: 12345678901234567)"},
        {"short name with --", with([&](cStackText& t) { t.sections = loud + "3\t-1\t-1\t-1\tKk--abcdefghijklXX\n"; }),
         "Invalid stack file (S, sample name too short: Kk--abcdefghijklXX)"},
        {"jump target", with([&](cStackText& t) { t.sections = loud + "3\t10\t7\t0\t001234_036_XX_loud\n"; }),
         "Invalid stack file format (S, missing slot 7)"},
        {"cycle", with([&](cStackText& t) {
             t.sections = "--- Layer 1 ---\n0\t10\t1\t0\t001234_036_XX_soft\n--- Layer 2 ---\n1\t10\t0\t0\t001234_036_XX_loud\n";
         }),
         "Invalid stack file format (S, contains cyclic jump references)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errorOf([&] { rig.make(c.text); }), c.error);
    }
    // The third constructor argument is 1 everywhere else. With 2, the same valid text is refused,
    // and the message carries no file name or detail.
    EXPECT_EQ(errorOf([&] { scAEStack("S", cStackText().text(), 2, 16.0, 0, rig.fStore); }), "Invalid stack file");
    // The control case: the unchanged text loads, so the errors above come from the changes and
    // not from the shared default.
    EXPECT_EQ(errorOf([&] { rig.make(cStackText()); }), "(no error)");
}

TEST(StackFile, VersionsPlaceTheirRowsAndLayersGetTheirVelocities) {
    cStackRig rig;
    // The header of layer 4 is indented on purpose: leading blanks before the dashes must not hide
    // a section.
    const std::string four = "--- Layer 1 ---\n0\t-1\t-1\t-1\t001234_036_XX_soft\n--- Layer 2 ---\n1\t-1\t-1\t-1\t001234_036_XX_soft\n"
                             "--- Layer 3 ---\n2\t-1\t-1\t-1\t001234_036_XX_soft\n  --- Layer 4 ---\n3\t-1\t-1\t-1\t001234_036_XX_soft\n";
    const struct {
        int version;
        std::vector<float> vdr;  // bottom first
    } kCases[] = {{1, {10, 10, 10, 10}}, {2, {4, 3, 2, 1}}, {3, {4, 3, 2, 1}}, {6, {4, 3, 2, 1}}};
    // Rows are written top layer first while GetLayers() starts at the bottom, so 1, 2, 3, 4 comes
    // back as 4, 3, 2, 1. Version 1 has no rows and shares the range evenly: 40 / 4 = 10 each.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.version);
        cStackText text;
        text.version = c.version, text.count = "4", text.layerRows = {"1", "2", "3", "4"}, text.sections = four;
        auto stack = rig.make(text);
        ASSERT_EQ(stack->GetLayers().size(), 4u);
        std::vector<float> vdr;
        std::vector<int> upper;
        for (const cAEStackLayer& layer : stack->GetLayers()) vdr.push_back(layer.fVDR), upper.push_back(layer.fUpperVelocity);
        EXPECT_EQ(vdr, c.vdr);
        // Four layers split the 128 velocities into blocks of 32, whose last values are 31, 63, 95
        // and 127.
        EXPECT_EQ(upper, (std::vector<int>{31, 63, 95, 127}));
        EXPECT_EQ(stack->GetDynamicRange(), 40.0f);
    }
    // settings: pitch, and a transposed copy's rate and gain, read with a dot whatever the
    // locale a host has set
    for (const char* locale : {"C", MarzelTest::kDecimalCommaLocale}) {
        SCOPED_TRACE(locale);
        MarzelTest::cScopedLocale scoped(locale);
        // Without this check a host lacking the locale would run the numbers under its old one and
        // pass without testing anything.
        ASSERT_TRUE(scoped.isSet()) << MarzelTest::kNoDecimalCommaLocale;
        cStackText tuned;
        // "Other" is no known setting and must be skipped without an error.
        tuned.settings = {"Pitch 1.5", "Key2Pitch 0.5", "Key2Gain 2", "Other"};
        tuned.gains = "-6\t0\t0\t0\t0\t0\t0\t0\t3";
        auto stack = rig.make(tuned, 12);
        // Twelve keys at 0.5 make six semitones, a factor of 2^(6/12) = sqrt(2), multiplied by the
        // stack's own pitch of 1.5.
        EXPECT_NEAR(stack->GetStackRateAdjust(), 1.5 * std::sqrt(2.0), 1e-5);
        // Key2Gain adds 2 dB per key, so 24 dB here. Channel 0 gets -6 + 24 = 18 dB and channel 8
        // gets 3 + 24 = 27 dB.
        EXPECT_NEAR(stack->GetStereoChannelGains()[0], std::pow(10.0, 18.0 / 20), 1e-3);
        EXPECT_NEAR(stack->GetStereoChannelGains()[8], std::pow(10.0, 27.0 / 20), 1e-3);
    }
}

TEST(StackFile, SlotsFindTheirChannelsAndBecomeLoopsAndJumps) {
    cStackRig rig;
    // Slot 1 and its target slot 2 share only channel 0, and there under different codes, CL and
    // 00. This tests that splices pair by channel and not by spelling.
    for (const char* name : {"001234_036_RM_jump", "001234_036_CL_jump", "001234_036_00_next", "001234_036_03_next",
                             "KP-abcdefghijklmnOH", "abcdefghijklmnopqrstuvwxOH", "Kk--abcdefghijklm08"})
        rig.fStore.add(name);
    cStackText text;
    text.count = "1", text.layerRows = {"20"};
    text.sections = "--- Layer 1 ---\n"
                    "0\t1000\t0\t200\t001234_036_XX_loud\n"  // a self-jump: a loop 200..1000
                    "1\t500\t2\t10\t001234_036_XX_jump\n"    // a jump into slot 2
                    "2\t-1\t-1\t-1\t001234_036_XX_next\n"
                    "3\t-1\t-1\t-1\tKP-abcdefghijklmnXX.wav\n"     // character 2 "-": code at 17
                    "4\t-1\t-1\t-1\tabcdefghijklmnopqrstuvwxXX\n"  // otherwise at 24
                    "5\t-1\t-1\t-1\tKk--abcdefghijklmXX\n";        // 19 characters with "--"
    auto stack = rig.make(text);
    const auto& alternates = stack->GetLayers()[0].fAlternates;
    ASSERT_EQ(alternates.size(), 6u);
    // Lists the suppliers in channel order with "-" for null, so one comparison checks both which
    // channels were found and where they sit.
    auto names = [](const cAEStackLayerAlt& iAlt) {
        std::vector<std::string> out;
        for (iAESampleDataSupplier* s : iAlt.fSuppliers) out.push_back(s ? s->GetName() : "-");
        return out;
    };
    const std::string none = "-";
    // The loop applies to each channel found: CL, OH and 05 land at places 0, 1 and 5. The start
    // comes from the target frame, 200, and the end from the jump frame, 1000.
    EXPECT_EQ(names(alternates[0]), (std::vector<std::string>{"001234_036_CL_loud|200..1000", "001234_036_OH_loud|200..1000",
                                                              none, none, none, "001234_036_05_loud|200..1000", none, none, none}));
    EXPECT_EQ(names(alternates[1])[0], "001234_036_CL_jump->001234_036_00_next@500,10");
    // A splice is still made when its second part is null, which leaves nothing after the arrow.
    EXPECT_EQ(names(alternates[1])[2], "001234_036_RM_jump->@500,10");  // the target lacks the channel
    EXPECT_EQ(names(alternates[2])[3], "001234_036_03_next");
    EXPECT_EQ(names(alternates[3])[1], "KP-abcdefghijklmnOH");
    EXPECT_EQ(names(alternates[4])[1], "abcdefghijklmnopqrstuvwxOH");
    EXPECT_EQ(names(alternates[5])[8], "Kk--abcdefghijklm08");
}

// Picks of a two-layer stack (0..63 soft, 64..127 loud, VDR 20 each, range 40) whose loud
// layer has iAlternates alternates.
std::unique_ptr<scAEStack> pickStack(cStackRig& ioRig, int iAlternates) {
    cStackText text;
    text.sections = "--- Layer 1 ---\n0\t-1\t-1\t-1\t001234_036_XX_soft\n--- Layer 2 ---\n";
    // Slot numbers start at 1 because the soft layer uses slot 0 and duplicates are refused. The
    // loud slots name the same sample, so alternates can be told apart by position but not by
    // supplier name.
    for (int a = 0; a < iAlternates; ++a) text.sections += std::to_string(a + 1) + "\t-1\t-1\t-1\t001234_036_XX_loud\n";
    return ioRig.make(text);
}

// GetSuppliers() points into fAlternates, so the distance from its start is the index of the
// current pick. The layer must come from a stack, because the cast is unchecked.
int currentAlternate(iSampleDataLayer* iLayer) {
    auto& layer = static_cast<cAEStackLayer&>(*iLayer);
    return static_cast<int>(layer.GetSuppliers() - layer.fAlternates.data());
}

TEST(StackPicks, AlternatesAvoidTheLastSwitchedOne) {
    cStackRig rig;
    for (int n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        auto stack = pickStack(rig, n);
        float gain = 0.0f;
        iSampleDataLayer* layer = nullptr;
        std::set<int> seen;
        for (int i = 0; i < 60; ++i) {
            ASSERT_TRUE(stack->GetAltByVelocity(127, false, gain, layer));
            // Read after the pick but before SwitchAlterningSample(), while it still holds the
            // alternate of the previous round. Reading it later would compare the pick with
            // itself.
            const int before = static_cast<int>(static_cast<cAEStackLayer*>(layer)->fLastSwitchedAlternate.load());
            const int picked = currentAlternate(layer);
            // A single alternate has to repeat, so the rule against repeats applies from two on.
            // With exactly two, the pick is forced to be the other one.
            if (n > 1) {
                EXPECT_NE(picked, before);
            }
            if (n == 2) {
                EXPECT_EQ(picked, 1 - before);
            }
            seen.insert(picked);
            layer->SwitchAlterningSample();
        }
        // Avoiding the last pick is not enough: with three alternates, swinging between two of
        // them would pass the checks above but leave one unheard.
        EXPECT_EQ(static_cast<int>(seen.size()), n);
    }
}

TEST(StackPicks, VelocitiesAndLevelsGiveTheirLayersAndGains) {
    cStackRig rig;
    auto stack = pickStack(rig, 2);
    const auto& layers = stack->GetLayers();
    float gain = 0.0f;
    iSampleDataLayer* layer = nullptr;
    {
        // While the guard lives, the calls below must not allocate. The results are not checked
        // here, and the stack is built before the guard because building it does allocate.
        cFailOnAllocation guard;
        float top = 0.0f, offset = 0.0f;
        stack->GetAltByVelocity(100, false, gain, layer);
        stack->GetAltByVelocity2(100, 10, true, 0.5f, gain, layer);
        stack->GetAltByNormalized(0.5f, layer, &top, &offset);
        layer->SwitchAlterningSample();
        layer->GetRMSdBAtTime(0.5f);
    }
    const struct {
        int velocity;
        int layer;
        // Within a layer the gain climbs over its 20 dB VDR, from -20 at the lowest velocity to 0
        // at the highest. Out-of-range velocities act like the nearest end: 200 like 127, -5 like
        // 0.
        float gaindB;
    } kVelocity[] = {{0, 0, -20.0f}, {63, 0, 0.0f}, {64, 1, -20.0f}, {127, 1, 0.0f}, {200, 1, 0.0f}, {-5, 0, -20.0f}};
    for (const auto& c : kVelocity) {
        ASSERT_TRUE(stack->GetAltByVelocity(c.velocity, false, gain, layer));
        EXPECT_EQ(layer, &layers[static_cast<size_t>(c.layer)]) << c.velocity;
        EXPECT_NEAR(20.0f * std::log10(gain), c.gaindB, 1e-3) << c.velocity;
    }
    ASSERT_TRUE(stack->GetAltByVelocity(0, true, gain, layer));  // the top layer, scaled over the whole range
    EXPECT_EQ(layer, &layers[1]);
    EXPECT_NEAR(20.0f * std::log10(gain), -40.0f, 1e-3);

    const struct {
        int layerVelocity, levelVelocity;
        float blend;
        int layer;
        // Velocity 0 stands for -40 dB and 127 for 0 dB, measured against the chosen layer's top.
        // Layer 0 tops out at -20 dB, so level 127 on it needs +20. Blend moves from the level
        // velocity's dB to the layer velocity's: at 0.5, -40 and 0 meet at -20.
        float gaindB;
    } kVelocity2[] = {
        {127, 127, 0.0f, 1, 0.0f},   {64, 64, 0.0f, 1, -20.0f},   {127, 0, 0.0f, 1, -40.0f},
        {0, 127, 0.0f, 0, 20.0f},    {127, 0, 1.0f, 1, 0.0f},     {127, 0, 0.5f, 1, -20.0f},
    };
    for (const auto& c : kVelocity2) {
        SCOPED_TRACE(c.layerVelocity * 1000 + c.levelVelocity);
        ASSERT_TRUE(stack->GetAltByVelocity2(c.layerVelocity, c.levelVelocity, false, c.blend, gain, layer));
        EXPECT_EQ(layer, &layers[static_cast<size_t>(c.layer)]);
        EXPECT_NEAR(20.0f * std::log10(gain), c.gaindB, 1e-3);
    }
    // Velocity 64 is the bottom of the loud layer and gives its first alternate, 127 is the top
    // and gives its last.
    stack->GetAltByVelocity2(64, 64, false, 0.0f, gain, layer);  // alternate by place in the layer
    EXPECT_EQ(currentAlternate(layer), 0);
    stack->GetAltByVelocity2(127, 127, false, 0.0f, gain, layer);
    EXPECT_EQ(currentAlternate(layer), 1);

    float top = 1.0f, offset = 1.0f;
    // Over a 40 dB range, 0.75 is -40 + 30 = -10 dB. That lies in the loud layer, which spans -20
    // to 0, so top is 0 and offset -10.
    ASSERT_TRUE(stack->GetAltByNormalized(0.75f, layer, &top, &offset));  // 10 dB below the top
    EXPECT_EQ(layer, &layers[1]);
    EXPECT_EQ(top, 0.0f);
    EXPECT_EQ(offset, -10.0f);
    // NaN fails every ordered comparison, so without handling it could end in a bad layer index.
    // It has to fall to the bottom layer, whose top is -20 dB.
    ASSERT_TRUE(stack->GetAltByNormalized(std::nanf(""), layer, &top, &offset));
    EXPECT_EQ(layer, &layers[0]);
    EXPECT_EQ(top, -20.0f);
}

TEST(StackPicks, ManyLayersGiveFiniteGainsAtEveryVelocity) {
    cStackRig rig;
    // With 65 layers some hold a single velocity, and with 128 each does. A gain slope divided by
    // such a layer's width of zero would give infinity or NaN.
    for (int count : {65, 128}) {
        SCOPED_TRACE(count);
        cStackText text;
        text.count = std::to_string(count);
        text.layerRows.assign(static_cast<size_t>(count), "1");
        text.sections.clear();
        for (int l = 1; l <= count; ++l)
            text.sections += "--- Layer " + std::to_string(l) + " ---\n" + std::to_string(l) + "\t-1\t-1\t-1\t001234_036_XX_soft\n";
        auto stack = rig.make(text);
        for (int v = 0; v <= 127; ++v) {
            float gain = -1.0f;
            iSampleDataLayer* layer = nullptr;
            ASSERT_TRUE(stack->GetAltByVelocity(v, false, gain, layer));
            EXPECT_TRUE(std::isfinite(gain)) << v;
            // 127 - v differs from v at each step because 127 is odd, so layer and level velocity
            // are never equal here.
            ASSERT_TRUE(stack->GetAltByVelocity2(v, 127 - v, false, 0.3f, gain, layer));
            EXPECT_TRUE(std::isfinite(gain)) << v;
        }
    }
}

TEST(StackEnvelope, LookupsFollowTheCurvesAndKeepTheFirstElevenAndLastPoints) {
    cStackRig rig;
    cStackText text;
    text.version = 6;
    std::string points = "15";
    // Point j lies at 0.1 * (j + 1) seconds with value 100 * j, which makes 10 dB per point
    // because values count tenths of a dB above the floor.
    for (int j = 0; j < 15; ++j) points += "\t" + std::to_string(0.1 * (j + 1)) + "\t" + std::to_string(100 * j) + "\t0.5";
    text.layerRows = {"20\t" + points,
                      "20\t2\t0.2\t400\t0.5\t0.2\t600\t0.5"};  // two points at one time
    auto stack = rig.make(text);
    cAEStackLayer& top = const_cast<cAEStackLayer&>(stack->GetLayers()[1]);
    // Of fifteen points twelve are kept: indexes 0 to 10 as they are, then the final one in place
    // 11. That is why entry 11 jumps from 1.1 s to 1.5 s.
    EXPECT_EQ(top.fEnvelopePointCount, 12);
    EXPECT_FLOAT_EQ(top.fEnvelope[10].time, 1.1f);
    EXPECT_FLOAT_EQ(top.fEnvelope[11].time, 1.5f);
    EXPECT_EQ(top.fEnvelope[11].value, 1400);
    EXPECT_NEAR(top.GetRMSdBPeak(), 140.0f - 90.28511f, 1e-4);
    const float floor = kAEStackEnvelopeFloordB;
    const struct {
        float time, dB;
    } kLookups[] = {{-1.0f, floor},           {0.05f, floor + 0.0f},   {0.1f, floor},          {0.15f, floor + 5.0f},
                    {0.3f, floor + 20.0f},    {1.1f, floor + 100.0f},  {1.3f, floor + 120.0f}, {1.5f, floor + 140.0f},
                    {2.25f, floor + 70.0f},   {4.0f, floor},           {0.15f, floor + 5.0f}};
    for (const auto& c : kLookups) EXPECT_NEAR(top.GetRMSdBAtTime(c.time), c.dB, 1e-3) << c.time;  // also backwards
    cAEStackLayer& bottom = const_cast<cAEStackLayer&>(stack->GetLayers()[0]);
    // The two points at 0.2 s enclose a segment of no width, where interpolating would divide by
    // zero. At exactly that time the later point wins: 600 is 60 dB above the floor.
    for (float t : {0.1f, 0.2f, 0.3f, 0.4f}) EXPECT_TRUE(std::isfinite(bottom.GetRMSdBAtTime(t))) << t;
    EXPECT_NEAR(bottom.GetRMSdBAtTime(0.2f), floor + 60.0f, 1e-3);
    EXPECT_TRUE(stack->HasRmsEnvelope());
    EXPECT_NEAR(stack->GetReleaseMatchingMaxdB(), floor + 4.0f, 1e-3);

    cStackText last;  // a last point at time 0: the segment after it has no width
    last.version = 6;
    last.layerRows = {"20\t1\t0\t300\t0.5", "20"};
    auto single = rig.make(last);
    EXPECT_FALSE(single->HasRmsEnvelope());
    cAEStackLayer& layer = const_cast<cAEStackLayer&>(single->GetLayers()[1]);
    // The fall after the last point lasts as long as that point's time, here zero, so both times
    // read the floor and not the point's 30 dB.
    for (float t : {0.0f, 0.5f}) EXPECT_NEAR(layer.GetRMSdBAtTime(t), floor, 1e-3) << t;
}

TEST(StackSuppliers, UsageTouchesAndProgressReachTheSwitchedChannels) {
    cStackRig rig;
    auto stack = pickStack(rig, 1);
    // The cast holds because the rig adds only cNamedSupplier objects. A looped or spliced sample
    // found by name would be another type.
    auto* loudCL = static_cast<cNamedSupplier*>(rig.fStore.FindSample("001234_036_CL_loud"));
    auto* loudOH = static_cast<cNamedSupplier*>(rig.fStore.FindSample("001234_036_OH_loud"));
    PemThreads::AtomicInt switches[kAEMicChannels];
    // Only channel 0 is switched on, so the usage count must reach CL and skip OH.
    switches[0].assign(1);
    stack->UpdateSampleUsageCount(1, switches);
    // A null switch array means every channel, so OH is touched although its switch is off.
    stack->TouchSamples(kAELoadKitHeads, 0, 32768, nullptr);
    EXPECT_EQ(loudCL->fUsage, 1);
    EXPECT_EQ(loudOH->fUsage, 0);
    EXPECT_EQ(loudOH->fTouches, (std::vector<std::pair<int, int>>{{0, 32768}}));
    int head = -1, full = -1, total = -1;
    stack->CalcLoadingProgress(head, full, total, nullptr, false);
    EXPECT_EQ(total, 4);  // soft CL; loud CL, OH and 05
    EXPECT_EQ(head, 4);
    // The final true limits the count to the bottom layer and the switches limit it to channel 0,
    // which leaves the soft CL sample.
    stack->CalcLoadingProgress(head, full, total, switches, true);  // layer 0 only, channel 0
    EXPECT_EQ(total, 1);
}

} // namespace

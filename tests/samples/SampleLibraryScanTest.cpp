// The process's sample library built by the globals: kit pieces, samples loose and in
// packages, stacks linked to them, recorded keys spread over the keys around them, tuning
// files, files that cannot be read skipped with one alert, and the library handed to other
// threads only once it is complete.
#include "AERawSample.h"
#include "AESOLKSample.h"
#include "BrelTestWriter.h"
#include "DebugUtils.h"
#include "GlobalsTestTree.h"
#include "MQStack.h"
#include "MarzelGlobals.h"
#include "SOLKTestEncoder.h"
#include "SampleStoreTestSupport.h"
#include "TestSignals.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

using namespace MarzelTest;

namespace {

// A one-layer stack whose slot names the sample iSample ("XX" at the channel code).
std::string stackText(const std::string& iSample) {
    return "Version 5\n-\n-\n-\nLayers\n1\t20\n\n\n1\t20\n\n\n\n--- Layer 1 ---\n0\t-1\t-1\t-1\t" + iSample + ".wav\n";
}

std::mutex gAlertMutex;
std::vector<std::string> gAlerts;
bool recordAlert(const std::string&, const std::string& iMessage, void*) {
    std::lock_guard<std::mutex> lock(gAlertMutex);
    gAlerts.push_back(iMessage);
    return true;
}

class SampleLibraryScan : public ::testing::Test {
protected:
    void SetUp() override {
        Tavik::setAlertSink(&recordAlert, nullptr);
        std::lock_guard<std::mutex> lock(gAlertMutex);
        gAlerts.clear();
    }
    void TearDown() override { Tavik::setAlertSink(nullptr, nullptr); }

    // Kit piece 1234 recorded at keys 36 (a WAV file) and 40 (SOLK files, one in a package),
    // with a "rim" stroke; kit piece 2222 recorded at key 121; kit piece 5678 has a stack but
    // no ".kpinfo" file; and three files that cannot be read.
    void writeLibrary() {
        const auto kits = fTree.sound() / "Kits";
        writeTextFile(kits / "001234_Snare.kpinfo", "");
        writeTextFile(kits / "002222_Hat.kpinfo", "");
        writeFloatWav(kits / "001234_036_CL_hits.wav", TestSignals::noise(300, 1, 0.5f), {}, 48000);
        writeTextFile(kits / "001234_040_CL_hits.solk", fSolk.file.sample);
        writeTextFile(kits / "Pack.brel", writeBrelPackage({{"001234_040_OH_hits.solk", "", fSolk.file.sample}}));
        writeTextFile(kits / "001234_036_Snare.stackv3", stackText("001234_036_XX_hits"));
        writeTextFile(kits / "001234_040_Snare.stackv3", stackText("001234_040_XX_hits"));
        writeTextFile(kits / "001234_rim_Snare.stackv3", stackText("001234_036_XX_hits"));
        writeTextFile(kits / "002222_121_Hat.stackdata", stackText("001234_036_XX_hits"));
        writeTextFile(kits / "005678_036_Tom.stackv3", stackText("001234_036_XX_hits"));
        writeTextFile(fTree.app() / "1234_mods.txt", "stroke,cents\n36,100\n,50\n40,0\n");
        // files that cannot be read
        writeTextFile(kits / "12.kpinfo", "");
        writeTextFile(kits / "001234_zzz_Bad.stackv3", "Version 9\n");
        writeTextFile(kits / "Broken.wav", "not a wav file");
    }
    iMarzelGlobals& globals() {
        if (!fGlobals) fGlobals = getMarzelGlobals();
        return *fGlobals;
    }
    double rateOf(int iKitPiece, int iKey) { return globals().getMultiSample(iKitPiece, iKey)->GetStackRateAdjust(); }

    cGlobalsTree fTree;
    cEncodedSample fSolk{2 * 2048, 5};
    pMarzelGlobals fGlobals;
};

TEST_F(SampleLibraryScan, BuildsStacksForDeclaredKitPiecesAndSpreadsRecordedKeys) {
    writeLibrary();
    globals().scanAndManageSamples({"sound"});

    for (int key = 12; key <= 85; ++key) EXPECT_TRUE(globals().getMultiSample(1234, key)) << key;
    for (int key : {11, 86}) EXPECT_FALSE(globals().getMultiSample(1234, key)) << key;
    const struct {
        int key;
        double semitones;  // the transposition, plus the tuning file's 100 cents on key 36
    } kRates[] = {{12, -24}, {35, -1}, {36, 1}, {37, 1}, {38, -2}, {39, -1}, {40, 0}, {85, 45}};
    for (const auto& c : kRates) EXPECT_NEAR(rateOf(1234, c.key) / std::exp2(c.semitones / 12), 1.0, 1e-5) << c.key;

    for (int key = 12; key <= 121; ++key) EXPECT_TRUE(globals().getMultiSample(2222, key)) << key;
    EXPECT_FALSE(globals().getMultiSample(2222, 122));
    EXPECT_NEAR(rateOf(2222, 120), std::exp2(-1.0 / 12), 1e-5);
    EXPECT_FALSE(globals().getMultiSample(5678, 36));  // no ".kpinfo": ignored

    EXPECT_EQ(globals().strokeTypeNameToId("036"), 36);
    EXPECT_EQ(globals().strokeTypeNameToId("rim"), 127);
    EXPECT_EQ(globals().strokeTypeNameToId("nope"), -1);
    EXPECT_TRUE(globals().getMultiSample(1234, 127));

    // linked to a WAV file, a loose SOLK file and one in a package
    float gain = 0.0f;
    iSampleDataLayer* layer = nullptr;
    ASSERT_TRUE(globals().getMultiSample(1234, 36)->GetAltByVelocity(127, false, gain, layer));
    EXPECT_NE(dynamic_cast<cAERawSample*>(layer->GetSuppliers()->fSuppliers[0]), nullptr);
    ASSERT_TRUE(globals().getMultiSample(1234, 40)->GetAltByVelocity(127, false, gain, layer));
    auto* closeMic = dynamic_cast<cAESOLKSample*>(layer->GetSuppliers()->fSuppliers[0]);
    ASSERT_NE(closeMic, nullptr);
    EXPECT_NE(dynamic_cast<cAESOLKSample*>(layer->GetSuppliers()->fSuppliers[1]), nullptr);

    // the skipped files: one alert naming them; the loader runs
    {
        std::lock_guard<std::mutex> lock(gAlertMutex);
        ASSERT_EQ(gAlerts.size(), 1u);
        EXPECT_EQ(gAlerts[0].rfind("Sample library: 3 file(s) could not be read and were skipped: ", 0), 0u) << gAlerts[0];
        for (const char* name : {"12.kpinfo", "001234_zzz_Bad.stackv3", "Broken.wav"})
            EXPECT_NE(gAlerts[0].find(name), std::string::npos) << name;
    }
    closeMic->UpdateUsageCount(1);
    closeMic->Touch(kAELoadNow, 0, -1);
    EXPECT_TRUE(eventually([&] { return closeMic->IsInMemory(0, closeMic->GetFrameCount()); }));
    closeMic->UpdateUsageCount(-1);

    // a second scan changes nothing
    const pAESampleManager manager = globals().getSampleManager();
    const pMultiSample stack = globals().getMultiSample(1234, 36);
    writeTextFile(fTree.app() / "Kits/003333_X.kpinfo", "");
    globals().scanAndManageSamples({"app", "sound"});
    EXPECT_EQ(globals().getSampleManager(), manager);
    EXPECT_EQ(globals().getMultiSample(1234, 36), stack);
    EXPECT_NEAR(rateOf(1234, 36), std::exp2(1.0 / 12), 1e-4);
}

TEST_F(SampleLibraryScan, TuningRowsThatWouldTakeAStackOutOfItsRatesAreSkipped) {
    const auto kits = fTree.sound() / "Kits";
    writeTextFile(kits / "001234_Snare.kpinfo", "");
    writeFloatWav(kits / "001234_036_CL_hits.wav", TestSignals::noise(300, 1, 0.5f), {}, 48000);
    writeTextFile(kits / "001234_036_Snare.stackv3", stackText("001234_036_XX_hits"));
    writeTextFile(kits / "001234_040_Snare.stackv3", stackText("001234_036_XX_hits"));
    // Keys 37 (36 up a semitone), 38 (40 down two) and 41 (40 up one) are copies.
    writeTextFile(fTree.app() / "1234_mods.txt",
                  "stroke,cents\n36,1e6\n37,-1e6\n38,4801\n40,-1200\n39,nan\n39,inf\n"
                  "41,1200\n41,1200\n41,1200\n41,1200\n");
    cTraceCapture trace(false);
    globals().scanAndManageSamples({"sound"});
    const struct {
        int key;
        double semitones;
    } kRates[] = {{36, 0}, {37, 1}, {38, -2}, {39, -1}, {40, -12}, {41, 1 + 36}};
    for (const auto& c : kRates) EXPECT_NEAR(rateOf(1234, c.key) / std::exp2(c.semitones / 12), 1.0, 1e-5) << c.key;
    EXPECT_EQ(trace.count("Sample library: 1234_mods.txt, row "), 6);
    EXPECT_TRUE(trace.saw("Sample library: 1234_mods.txt, row 2: invalid tuning 1e+06 cents, row skipped"));
    EXPECT_TRUE(trace.saw("Sample library: 1234_mods.txt, row 11: invalid tuning 1200 cents, row skipped"));
}

TEST_F(SampleLibraryScan, ConcurrentReadersSeeNothingUntilTheLibraryIsComplete) {
    writeLibrary();
    iMarzelGlobals& g = globals();
    constexpr int kReaders = 4;
    std::atomic<bool> done{false};
    // Readers that have read once (before the scan begins), and that have seen the library.
    std::atomic<int> reading{0}, sawLibrary{0}, partial{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&] {
            bool counted = false, saw = false;
            while (!done.load()) {
                const bool stack = g.getMultiSample(1234, 40) != nullptr;
                const int rim = g.strokeTypeNameToId("rim");
                pAESampleManager manager = g.getSampleManager();
                iAESampleDataSupplier* sample = manager ? manager->FindSample("001234_040_CL_hits") : nullptr;
                // Read in this order, whatever shows the library published makes every later
                // read show it too: the library is published whole, after the samples.
                if (stack && !(rim == 127 && sample)) ++partial;
                if (rim != -1 && !(rim == 127 && sample)) ++partial;
                if (!counted) counted = true, ++reading;
                if (stack && !saw) saw = true, ++sawLibrary;
            }
        });
    // The readers read all through the scan, and each goes on until it has seen the library.
    // The bounds are met only where a reader never runs or never sees it.
    EXPECT_TRUE(eventually([&] { return reading.load() == kReaders; }));
    g.scanAndManageSamples({"sound"});
    EXPECT_TRUE(eventually([&] { return sawLibrary.load() == kReaders; }));
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(partial.load(), 0);
}

} // namespace

// Shared user-resource cache: spec texts, entries loaded once, the byte budget and its
// purge, the spec splitter, malformed specs, and the sound loader with its WAV parsing.
#include "MarzelGUIUtils.h"
#include "MarzelGlobals.h"
#include "MarzelUserResourceCache.h"
#include "TestErrors.h"
#include "MarzelResourceScanner.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using MarzelTest::cRerootedUser;
using MarzelTest::errorOf;
using MarzelTest::writeTextFile;

namespace {

// The fixture registers fake loaders that log their calls and take an object's size from the first
// number in the spec, so tests can assert the usage to the byte. A spec text goes to the globals,
// which hand out an entry. The first accessStart on that entry runs the loader, or the
// calculation, which in turn accesses its source entry. build() has to run before entry() and
// access(), because they go through fGlobals, which is unset until then. The load counts are
// shared with the loader callbacks under fLock, since the stress test loads from several threads.
// The parser and byte reader tests work on bytes in memory and need no globals.
const fs::path kAppFolder = "share/Tavik Audio/Halverd/App";

// What the fake loaders and calculations make: a record of the call.
struct cFakeObject : iUserResourceBase {
    std::string fName;
    std::string fArguments;
    std::string fData;
    bool fHadData = false;
    int fKind = -1;
    // Holding the source's object lets a test check that a calculation was given the very object
    // the source entry has cached.
    pUserResourceBase fSource;
};

//==== WAV files for the sound loader ====

std::string le16(int iValue) { return {char(iValue & 0xFF), char((iValue >> 8) & 0xFF)}; }
// The low half goes first, so 0x12345678 becomes the bytes 78 56 34 12, the little-endian order
// RIFF needs.
std::string le32(uint32_t iValue) { return le16(int(iValue & 0xFFFF)) + le16(int(iValue >> 16)); }

// A 32-bit float WAV file of interleaved samples.
std::string floatWav(int iChannels, const std::vector<float>& iSamples, uint32_t iRate = 44100) {
    std::string data(iSamples.size() * 4, '\0');
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes. The floats are copied in the host's byte order, which matches WAV on little-endian
    // machines.
    if (!iSamples.empty()) std::memcpy(data.data(), iSamples.data(), data.size());
    // Bytes per frame: two channels give 8, and at 44100 Hz a byte rate of 352800.
    const int align = iChannels * 4;
    // The fmt body is 16 bytes long. Format tag 3 means IEEE float, which goes with the 32 bits
    // per sample at the end.
    const std::string fmt = "fmt " + le32(16) + le16(3) + le16(iChannels) + le32(iRate) + le32(iRate * align) +
                            le16(align) + le16(32);
    const std::string chunks = fmt + "data" + le32(uint32_t(data.size())) + data;
    // The RIFF size leaves out its own 8-byte header. Two stereo frames have 16 data bytes, so the
    // chunks take 24 + 24 bytes and the field holds 52.
    return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

// The pointer borrows the string's storage, so the string has to outlive the call that reads it.
const unsigned char* bytesOf(const std::string& iText) { return reinterpret_cast<const unsigned char*>(iText.data()); }

//==== the fixture ====

// Builds fresh globals in a re-rooted user. Kinds A and B load fakes whose size is their
// first argument; the calculations make fakes of their first argument's size from their
// source's object.
class UserResourceCache : public ::testing::Test {
protected:
    // The scan cache is process-wide: no domain list of an earlier test's folders is reused.
    void SetUp() override {
        flushMarzelGlobals();
        resetFileScanCache();
    }
    void TearDown() override {
        // The fixture's own reference goes before the flush, so that it does not keep the old
        // globals alive. The callbacks capture this fixture, so they are replaced by empty ones
        // below before it is destroyed.
        fGlobals.reset();
        flushMarzelGlobals();
        resetFileScanCache();
        marzelGlobals_RegisterRendererFuncs({}, {}, {});
    }

    // With iRegister false the editor's real loaders are used instead of the fakes, and loads()
    // then stays at 0.
    iMarzelGlobals& build(bool iRegister = true) {
        if (iRegister) {
            auto loader = [this](int iSize, const unsigned char* iData, const char* iName, const std::string& iArguments,
                                 int& oBytes) -> pUserResourceBase {
                {
                    std::lock_guard<std::mutex> lock(fLock);
                    // Counted before the possible throw, so a failed load counts as a load too.
                    ++fLoads[iName];
                    if (fFailuresLeft > 0) {
                        --fFailuresLeft;
                        throw std::runtime_error("decoder failed");
                    }
                }
                auto object = std::make_shared<cFakeObject>();
                object->fName = iName;
                object->fArguments = iArguments;
                object->fHadData = iData != nullptr;
                if (iData != nullptr) object->fData.assign(reinterpret_cast<const char*>(iData), size_t(iSize));
                // atoi stops at the first character that is not part of the number: "25 x" gives
                // 25, and empty arguments give size 0.
                oBytes = std::atoi(iArguments.c_str());
                return object;
            };
            auto calculation = [this](const std::string& iSpec, int iKind, int& oBytes) -> pUserResourceBase {
                pSharedUserResource source;
                std::vector<std::string> arguments;
                marzelGlobalsHelper_specToSingleSourceCalc(iSpec, source, arguments);
                {
                    // The lock must end with this block. Accessing the source below can run the
                    // loader, which takes fLock itself, and a std::mutex locked twice by one
                    // thread is undefined behaviour, typically a deadlock.
                    std::lock_guard<std::mutex> lock(fLock);
                    ++fLoads[iSpec];
                }
                auto object = std::make_shared<cFakeObject>();
                object->fName = iSpec;
                object->fKind = iKind;
                if (source) object->fSource = source->accessStart(false);
                // front() needs at least one element. The splitter gives a single empty string for
                // a spec without arguments, which makes the size 0.
                oBytes = std::atoi(arguments.front().c_str());
                return object;
            };
            marzelGlobals_RegisterRendererFuncs(loader, loader, calculation);
        } else {
            registerMarzelGUIResourceLoaders();  // the editor's own, as the instance registers them at boot
        }
        fGlobals = getMarzelGlobals();
        return *fGlobals;
    }

    pSharedUserResource entry(const std::string& iSpec) { return fGlobals->getSharedUserResourceFromSpec(iSpec); }
    // The result is null when the loaded object is not one of the fakes, for example a sound.
    std::shared_ptr<cFakeObject> access(const std::string& iSpec, bool iReload = false) {
        return std::dynamic_pointer_cast<cFakeObject>(entry(iSpec)->accessStart(iReload));
    }
    // Loaders count under the file name and calculations under their whole spec. A name that was
    // never loaded is inserted here with 0.
    int loads(const std::string& iName) {
        std::lock_guard<std::mutex> lock(fLock);
        return fLoads[iName];
    }

    // Declared first and so destroyed last: the folders outlive the globals that read from them.
    cRerootedUser fUser;
    pMarzelGlobals fGlobals;
    std::mutex fLock;
    std::map<std::string, int> fLoads;  // fLock
    int fFailuresLeft = 0;               // fLock
};

} // namespace

TEST_F(UserResourceCache, SpecBuildersJoinKindArgumentsAndFlatKey) {
    iMarzelGlobals& globals = build();
    // The kind number picks the letter, 0 to 2 giving A to C. The flat flag writes F before the
    // domain, and its absence writes an underscore.
    const std::string knob = globals.getSharedUserResourceSpec(0, "app", "Knob.png", true, "");
    EXPECT_EQ(knob, "|||A@@@Fapp:Knob.png");
    // A calculation is appended to its source's spec with a lower-case letter counted from a, so
    // kind 3 gives d.
    EXPECT_EQ(globals.getSharedUserCalculationSpec(3, "2", knob), "|||A@@@Fapp:Knob.png|||d2");
    EXPECT_EQ(globals.getSharedUserResourceSpec(2, "user", "Sounds/Hit.wav", false, "1 2"), "|||C1 2@@@_user:Sounds/Hit.wav");
    EXPECT_EQ(globals.getSharedUserResourceSpec(1, "app", "Font.png", true, nullptr), "|||B@@@Fapp:Font.png");

    entry(knob);  // never accessed: said so when the globals go
    access("|||A@@@Fapp:Used.png");
    // The capture starts before the globals are released, because the messages are written while
    // they go away.
    MarzelTest::cTraceCapture trace;
    fGlobals.reset();
    flushMarzelGlobals();
    EXPECT_TRUE(trace.saw("Unaccessed resource |||A@@@Fapp:Knob.png"));
    EXPECT_FALSE(trace.saw("Unaccessed resource |||A@@@Fapp:Used.png"));
}

TEST_F(UserResourceCache, SameSpecGivesSameEntryThatLoadsOnce) {
    writeTextFile(fUser / kAppFolder / "skins/Knob.png", "png bytes");
    iMarzelGlobals& globals = build();
    const std::string spec = "|||A25 x@@@Fapp:Knob.png";
    const pSharedUserResource first = entry(spec);
    EXPECT_EQ(entry(spec), first);
    EXPECT_STREQ(first->getDebugName(), spec.c_str());
    EXPECT_EQ(globals.userResourceCache_getUsage(), 0);  // nothing loads before the first access

    const auto object = std::dynamic_pointer_cast<cFakeObject>(first->accessStart(false));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->fName, "Knob.png");
    EXPECT_EQ(object->fArguments, "25 x");
    EXPECT_TRUE(object->fHadData);
    EXPECT_EQ(object->fData, "png bytes");
    EXPECT_EQ(first->accessStart(false), object);
    EXPECT_EQ(loads("Knob.png"), 1);
    EXPECT_EQ(globals.userResourceCache_getUsage(), 25);
}

TEST_F(UserResourceCache, ReloadLoadsAgainAndCountsTheSizeOnce) {
    iMarzelGlobals& globals = build();
    const auto first = access("|||A30@@@Fapp:Knob.png");
    // A reload runs the loader although the entry still holds an object. Since first keeps the old
    // object alive, the new one cannot reuse its address, and comparing the pointers is
    // meaningful.
    const auto second = access("|||A30@@@Fapp:Knob.png", true);
    EXPECT_NE(first, second);
    EXPECT_EQ(loads("Knob.png"), 2);
    // The old object's 30 bytes are taken off when it is replaced. Otherwise the usage would be
    // 60.
    EXPECT_EQ(globals.userResourceCache_getUsage(), 30);
    entry("|||A30@@@Fapp:Knob.png")->purge();
    EXPECT_EQ(globals.userResourceCache_getUsage(), 0);
    EXPECT_EQ(second->fName, "Knob.png");  // holders keep a purged object
}

TEST_F(UserResourceCache, LoadOverBudgetDropsTheOldestEntryFirst) {
    iMarzelGlobals& globals = build();
    globals.userResourceCache_setMaxUsage(100);
    globals.userResourceCache_updateTime();
    access("|||A60@@@Fapp:a.png");
    // Moves the clock on between the two loads, so a.png is one tick older than b.png and is the
    // first to be dropped.
    globals.userResourceCache_updateTime();
    access("|||A40@@@Fapp:b.png");
    ASSERT_EQ(globals.userResourceCache_getUsage(), 100);

    MarzelTest::cTraceCapture trace;
    access("|||A5@@@Fapp:c.png");  // usage at the budget: purge 10 %, target 90
    // Dropping a.png takes the usage from 100 to 40, already under the target of 90, so b.png
    // stays. The 5 bytes of c.png then make 45.
    EXPECT_EQ(globals.userResourceCache_getUsage(), 45);
    EXPECT_TRUE(trace.saw("resource purge start 0 (max:0) "));
    EXPECT_TRUE(trace.saw("  resource purge |||A60@@@Fapp:a.png  0 kb, tickdiff: 1"));
    EXPECT_TRUE(trace.saw("resource purge complete 0 (max:0) "));
    EXPECT_FALSE(trace.saw("resource purge |||A40"));

    access("|||A40@@@Fapp:b.png");
    // The usage of 45 is below the budget before this load, so nothing is purged, and 45 + 60 ends
    // above the budget.
    access("|||A60@@@Fapp:a.png");
    EXPECT_EQ(loads("b.png"), 1);
    EXPECT_EQ(loads("a.png"), 2);
    EXPECT_EQ(globals.userResourceCache_getUsage(), 105);  // a load is never refused
}

TEST_F(UserResourceCache, PurgeOfAllDropsEveryObjectWithASize) {
    iMarzelGlobals& globals = build();
    for (const char* spec : {"|||A10@@@Fapp:a.png", "|||A0@@@Fapp:b.png", "|||A20@@@Fapp:c.png"}) access(spec);
    ASSERT_EQ(globals.userResourceCache_getUsage(), 30);
    MarzelTest::cTraceCapture trace;
    globals.userResourceCache_purge(100);
    EXPECT_EQ(globals.userResourceCache_getUsage(), 0);
    // This purge closes with "complete2", whereas the 10 % purge that a load set off in the
    // previous test closed with "complete".
    EXPECT_TRUE(trace.saw("resource purge complete2 0 (max:123) "));
    // A second access tells what was dropped: a purged entry runs its loader again and a kept one
    // does not.
    for (const char* spec : {"|||A10@@@Fapp:a.png", "|||A0@@@Fapp:b.png", "|||A20@@@Fapp:c.png"}) access(spec);
    EXPECT_EQ(loads("a.png"), 2);
    EXPECT_EQ(loads("b.png"), 1);  // an object of size 0 is never dropped
    EXPECT_EQ(loads("c.png"), 2);
}

TEST_F(UserResourceCache, SplitterGivesArgumentsAndSourceEntry) {
    build();
    // In a calculation spec the last ||| divides the source, which may itself be a calculation,
    // from the letter and its arguments. A file spec has its arguments between the letter and @@@,
    // and no source.
    const struct {
        const char* spec;
        std::vector<std::string> arguments;
        const char* source;  // null: no source
    } kCases[] = {
        {"|||A@@@Fapp:Knob.png|||d2 4", {"2", "4"}, "|||A@@@Fapp:Knob.png"},
        {"|||A2 0@@@Fapp:Knob.png", {"2", "0"}, nullptr},
        {"|||A@@@Fapp:Knob.png", {""}, nullptr},
        {"|||A@@@Fapp:Knob.png|||a|||f7", {"7"}, "|||A@@@Fapp:Knob.png|||a"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        // Both outputs start with old values, so the cases also prove that the splitter overwrites
        // them, including resetting the source when there is none.
        pSharedUserResource source = entry("|||A@@@Fapp:Old.png");
        std::vector<std::string> arguments{"old"};
        marzelGlobalsHelper_specToSingleSourceCalc(c.spec, source, arguments);
        EXPECT_EQ(arguments, c.arguments);
        if (c.source == nullptr) {
            EXPECT_FALSE(source);
        } else {
            EXPECT_EQ(source, entry(c.source));
        }
    }
}

TEST_F(UserResourceCache, CalculationGetsSpecAndKindAndLoadsItsSourceOnce) {
    iMarzelGlobals& globals = build();
    const auto scaled = access("|||A10@@@Fapp:Knob.png|||d7 1");
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->fName, "|||A10@@@Fapp:Knob.png|||d7 1");
    EXPECT_EQ(scaled->fKind, 3);
    // The same pointer means that the calculation used the cached object and did not load a second
    // copy.
    EXPECT_EQ(scaled->fSource, entry("|||A10@@@Fapp:Knob.png")->accessStart(false));
    access("|||A10@@@Fapp:Knob.png|||a3");
    EXPECT_EQ(loads("Knob.png"), 1);
    // The source counts 10 bytes once, and the two calculations add 7 and 3.
    EXPECT_EQ(globals.userResourceCache_getUsage(), 20);
}

TEST_F(UserResourceCache, MissingFileCallsTheLoaderWithoutData) {
    writeTextFile(fUser / kAppFolder / "skins/Knob.png", "png");
    build();
    // The file lies in the app's skins folder. It is found by bare name or with the subfolder,
    // while the user domain does not see it. The loader gets the text after the colon unchanged as
    // the name.
    const struct {
        const char* spec;
        const char* name;
        bool hasData;
    } kCases[] = {
        {"|||A@@@Fapp:Missing.png", "Missing.png", false},
        {"|||A@@@_app:Knob.png", "Knob.png", true},  // the lookup is flat whatever the key says
        {"|||A@@@Fapp:skins/Knob.png", "skins/Knob.png", true},
        {"|||B@@@Fuser:Knob.png", "Knob.png", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        const auto object = access(c.spec);
        ASSERT_TRUE(object);
        EXPECT_EQ(object->fName, c.name);
        EXPECT_EQ(object->fHadData, c.hasData);
        EXPECT_EQ(object->fData, c.hasData ? "png" : "");
    }
}

TEST_F(UserResourceCache, FailedLoadLeavesTheEntryUnloadedUntilTheNextAccess) {
    iMarzelGlobals& globals = build();
    fFailuresLeft = 1;
    const pSharedUserResource knob = entry("|||A50@@@Fapp:Knob.png");
    // The loader's exception passes through accessStart to the caller, and the entry must not be
    // left marked as loaded.
    EXPECT_EQ(errorOf([&] { knob->accessStart(false); }), "decoder failed");
    EXPECT_EQ(globals.userResourceCache_getUsage(), 0);
    EXPECT_TRUE(knob->accessStart(false));
    // One count is the failed attempt and the other the retry.
    EXPECT_EQ(loads("Knob.png"), 2);
    EXPECT_EQ(globals.userResourceCache_getUsage(), 50);
}

TEST_F(UserResourceCache, MalformedSpecsRaiseCleanErrorsAndLoadNothing) {
    iMarzelGlobals& globals = build();
    // Another application's "app" domain without redirects: 63 characters that resolve to
    // a missing folder.
    const std::string domain63 = std::string(49, 'x') + "/NOREDIRECTapp";
    std::string chain = "|||A1@@@Fapp:Knob.png";
    // The base is level 1 and the loop adds 31 calculations, which gives exactly the 32 levels
    // allowed. One more makes chain33 fail.
    for (int level = 1; level < 32; ++level) chain += "|||a1";
    const std::string chain33 = chain + "|||a1";
    const std::string kInvalid = "invalid user-resource spec: ";
    const struct {
        std::string spec;
        std::string error;
    } kCases[] = {
        {"|||D@@@Fapp:Knob.png", kInvalid + "|||D@@@Fapp:Knob.png"},
        {"|||g1", kInvalid + "|||g1"},
        {"|||~", kInvalid + "|||~"},
        {"|||A1 2 Knob.png", kInvalid + "|||A1 2 Knob.png"},
        {"|||A@@@Fapp.Knob.png", kInvalid + "|||A@@@Fapp.Knob.png"},
        {"|||A@@@", kInvalid + "|||A@@@"},
        {"|||A@@@Fx" + domain63 + ":Knob.png", kInvalid + "|||A@@@Fx" + domain63 + ":Knob.png"},
        {"Knob.png", kInvalid + "Knob.png"},
        {"|||", kInvalid + "|||"},
        {"", kInvalid},
        {"Knob.png|||a1", kInvalid + "Knob.png"},  // the source's own error comes out
        {chain33, "user-resource spec nests more than 32 levels: " + chain33},
        {"|||A@@@F" + domain63 + ":Knob.png", "(no error)"},
        {chain, "(no error)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        // Asking for the entry succeeds even for a malformed spec. The error comes only from the
        // access.
        const pSharedUserResource resource = entry(c.spec);
        EXPECT_EQ(errorOf([&] { resource->accessStart(false); }), c.error);
        if (c.error != "(no error)") {
            EXPECT_EQ(globals.userResourceCache_getUsage(), 0);
        }
        // Drops what a valid case loaded, so the check for zero usage does not depend on the order
        // of the cases.
        globals.userResourceCache_purge(100);
    }
    // The count also shows that chain33 is refused before its base is loaded, which would have
    // made it 3.
    EXPECT_EQ(loads("Knob.png"), 2);  // the 63-character domain and the chain's base
}

TEST_F(UserResourceCache, BuiltInKindsLoadMissingFilesAsEmptyOrRaise) {
    iMarzelGlobals& globals = build(false);
    const struct {
        const char* spec;
        const char* error;
    } kCases[] = {
        {"|||A@@@Fapp:Knob.png", "(no error)"},  // the editor's image and font: empty
        {"|||B@@@Fapp:Font.png", "(no error)"},
        {"|||A@@@Fapp:Knob.png|||d2", "(no error)"},
        {"|||C@@@Fapp:Hit.wav", "parseWav UNKNOWN FORMAT"},  // the file is missing
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        const pSharedUserResource resource = entry(c.spec);
        EXPECT_EQ(errorOf([&] { resource->accessStart(false); }), c.error);
        // The second access must end like the first: an empty object stays usable and a failed
        // sound raises the same error again.
        EXPECT_EQ(errorOf([&] { resource->accessStart(false); }), c.error);
    }
    EXPECT_EQ(globals.userResourceCache_getUsage(), 0);
}

TEST_F(UserResourceCache, StereoSoundIsSplitByChannelAndScaledToItsPeak) {
    std::vector<float> interleaved;
    for (int frame = 0; frame < 100; ++frame) {
        // The left channel peaks at 0.5 in frame 37, as its other samples reach at most 9 / 40 =
        // 0.225.
        interleaved.push_back(frame == 37 ? 0.5f : float(frame % 10) / 40.0f);
        interleaved.push_back(frame == 3 ? -0.9f : -float(frame % 7) / 20.0f);  // negative peaks do not count
    }
    writeTextFile(fUser / kAppFolder / "Sounds/Hit.wav", floatWav(2, interleaved, 48000));
    iMarzelGlobals& globals = build();
    // The fixture registers fakes for kinds A and B only, so kind C reaches the real sound loader
    // here.
    const auto sound =
        std::dynamic_pointer_cast<cMarzelSampleData>(entry("|||C@@@Fapp:Hit.wav")->accessStart(false));
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->fFrameCount, 100);
    EXPECT_EQ(sound->fChannelCount, 2);
    EXPECT_EQ(sound->fSampleRate, 48000);
    ASSERT_EQ(sound->fSamples.size(), 200u);
    // The highest positive sample of the whole file is brought to 0.758, a factor of 1.516 for
    // both channels. If magnitudes counted, the -0.9 on the right would give a smaller factor.
    const float factor = 0.758f / 0.5f;
    // The loaded samples are no longer interleaved: channel c fills 100 consecutive floats from c
    // * 100.
    for (int c = 0; c < 2; ++c)
        for (int frame = 0; frame < 100; ++frame)
            ASSERT_FLOAT_EQ(sound->fSamples[c * 100 + frame], interleaved[frame * 2 + c] * factor) << c << " " << frame;
    EXPECT_FLOAT_EQ(sound->fSamples[37], 0.758f);
    const float* first = sound->fSamples.data();
    // Each channel has a begin and an end pointer into fSamples, the end being one past its last
    // sample. The end of the left channel is therefore also the start of the right.
    EXPECT_EQ(sound->fChannelRanges, (std::vector<float*>{const_cast<float*>(first), const_cast<float*>(first) + 100,
                                                           const_cast<float*>(first) + 100, const_cast<float*>(first) + 200}));
    // 200 floats of 4 bytes each.
    EXPECT_EQ(globals.userResourceCache_getUsage(), 800);
}

TEST_F(UserResourceCache, SilentOrNegativeSoundsStayUnscaled) {
    // None of these has a positive peak to scale by. Dividing by a peak of zero would turn the
    // samples into infinities or NaNs.
    const std::vector<float> kCases[] = {std::vector<float>(64, 0.0f), std::vector<float>(64, -0.25f), {}};
    for (const auto& samples : kCases) {
        const std::string file = floatWav(1, samples);
        // Starting at -1 shows that the loader writes the size even for the empty sound, where it
        // is 0.
        int bytes = -1;
        const auto sound = std::dynamic_pointer_cast<cMarzelSampleData>(
            loadSharedWav(int(file.size()), bytesOf(file), "Hit.wav", "", bytes));
        ASSERT_TRUE(sound);
        EXPECT_EQ(sound->fSamples, samples);
        EXPECT_EQ(bytes, int(samples.size()) * 4);
        EXPECT_EQ(sound->fChannelRanges.size(), 2u);
    }
}

TEST(ParseWav, DecodesWavAndAiffAndRefusesOtherData) {
    const std::string wav = floatWav(2, {0.25f, -0.5f, 1.0f, 0.0f}, 22050);
    // 8-bit AIFF, one channel, 44100 Hz, three frames.
    const std::string comm = std::string("COMM") + '\0' + '\0' + '\0' + char(18) + '\0' + char(1) + std::string(3, '\0') +
                             char(3) + '\0' + char(8) + std::string("\x40\x0E\xAC\x44", 4) + std::string(6, '\0');
    // The chunk size 11 is 8 bytes of offset and block size plus three samples. The signed bytes
    // 0x40 and 0xC0 are 64 and -64, which divided by 128 give 0.5 and -0.5.
    const std::string ssnd = std::string("SSND") + std::string(3, '\0') + char(11) + std::string(8, '\0') + std::string("\x40\xC0\x00", 3);
    // The sound chunk has an odd size, so a pad byte follows that its size field does not count.
    const std::string body = "AIFF" + comm + ssnd + '\0';
    // The body is 50 bytes long, so its size fits in the last byte of the four-byte field.
    const std::string aiff = "FORM" + std::string(3, '\0') + char(body.size()) + body;
    // The leading tag decides which parser's error comes out. On failure the samples stay empty,
    // and channels and rate keep the zeros they were set to.
    const struct {
        std::string data;
        std::string error;
        std::vector<float> samples;
        int channels;
        int rate;
    } kCases[] = {
        {wav, "(no error)", {0.25f, -0.5f, 1.0f, 0.0f}, 2, 22050},
        {aiff, "(no error)", {0.5f, -0.5f, 0.0f}, 1, 44100},
        {"RIF", "parseWav UNKNOWN FORMAT", {}, 0, 0},
        {"", "parseWav UNKNOWN FORMAT", {}, 0, 0},
        {"OggS" + std::string(60, '\x01'), "parseWav UNKNOWN FORMAT", {}, 0, 0},
        {"RIFF" + le32(4) + "WAVX", "Invalid WAV file (not valid RIFF WAVE format)", {}, 0, 0},
        {"FORM", "Invalid AIFF file (not valid FORM AIFF format)", {}, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data.substr(0, 4));
        std::vector<float> samples;
        int channels = 0;
        int rate = 0;
        EXPECT_EQ(errorOf([&] { parseWav(int(c.data.size()), bytesOf(c.data), samples, &channels, &rate); }), c.error);
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(rate, c.rate);
    }
    std::vector<float> samples;
    // Too short to hold a tag, so null data raises the same error. The call below shows that the
    // channel and rate pointers are optional.
    EXPECT_EQ(errorOf([&] { parseWav(3, nullptr, samples, nullptr, nullptr); }), "parseWav UNKNOWN FORMAT");
    EXPECT_EQ(errorOf([&] { parseWav(int(wav.size()), bytesOf(wav), samples, nullptr, nullptr); }), "(no error)");
}

TEST(ParseWav, HeaderClaimingHugeDataReadsOnlyWhatIsPresent) {
    // A data chunk that claims a gigabyte inside a file of a few dozen bytes.
    std::string wav = floatWav(2, {0.5f, 0.25f});
    // The file ends with 8 bytes of samples, so the data chunk's 4-byte size field starts 12 bytes
    // before the end.
    wav.replace(wav.size() - 12, 4, le32(0x40000000u));
    std::vector<float> samples;
    int channels = 0;
    EXPECT_EQ(errorOf([&] { parseWav(int(wav.size()), bytesOf(wav), samples, &channels, nullptr); }), "(no error)");
    EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.25f}));
}

TEST(RawByteReader, CopiesUpToTheEndAndLeavesTheRestOfTheBuffer) {
    const unsigned char data[] = {1, 2, 3, 4, 5};
    cRawByteReader reader(5, data);
    EXPECT_EQ(reader.getSize(), 5);
    // A read past the end is cut short: position 3 with count 6 copies just 4 and 5. A negative
    // position copies nothing, even though its range would reach the first byte.
    const struct {
        int position;
        int count;
        std::vector<uint8_t> expected;
    } kCases[] = {
        {0, 3, {1, 2, 3, 9, 9, 9}},
        {3, 6, {4, 5, 9, 9, 9, 9}},
        {5, 2, {9, 9, 9, 9, 9, 9}},
        {-1, 2, {9, 9, 9, 9, 9, 9}},
        {1, 0, {9, 9, 9, 9, 9, 9}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.position);
        // The 9 does not occur in the data, so any byte written by mistake shows up.
        std::vector<uint8_t> buffer(6, 9);
        reader.readBytes(c.position, c.count, buffer.data());
        EXPECT_EQ(buffer, c.expected);
    }
}

TEST_F(UserResourceCache, StressLoadsOncePerPurgeAndKeepsTheUsageExact) {
    iMarzelGlobals& globals = build();
    // The fourth entry is a calculation on the third, so accessing it can also load s2.png. Purges
    // may drop either of the two on its own.
    const std::vector<std::pair<std::string, int>> kEntries = {
        {"|||A1000@@@Fapp:s0.png", 1000}, {"|||A700@@@Fapp:s1.png", 700}, {"|||A300@@@Fapp:s2.png", 300},
        {"|||A300@@@Fapp:s2.png|||b200", 200}, {"|||B50@@@Fapp:s3.png", 50}};
    MarzelTest::cTraceCapture trace;  // counts the drops of each entry
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 8; ++t) {
        users.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                // The thread number shifts the start, so threads tend to ask for different entries
                // at the same moment while each still goes through them all.
                const auto& [spec, size] = kEntries[size_t(t + i) % kEntries.size()];
                if (!globals.getSharedUserResourceFromSpec(spec)->accessStart(false)) ADD_FAILURE() << spec;
                if (i % 50 == 0) globals.userResourceCache_updateTime();
            }
        });
    }
    std::thread purger([&] {
        const int kBudgets[] = {0, 1500, 100000};
        const int kPercents[] = {10, 50, 100};
        // Goes on for one round of every budget and share after the users are done, so the
        // purges meet loaded entries however the threads happen to be scheduled.
        for (int i = 0, after = 0; after < 9; ++i) {
            if (stop.load()) ++after;
            // The budget changes every round and the share every third, so any nine consecutive
            // rounds cover all nine pairs.
            globals.userResourceCache_setMaxUsage(kBudgets[i % 3]);
            globals.userResourceCache_purge(kPercents[(i / 3) % 3]);
            std::this_thread::yield();
        }
    });
    // The users finish before stop is set, and the purger is joined before anything is counted, so
    // the loads, drops and usage compared below no longer change.
    for (auto& user : users) user.join();
    stop = true;
    purger.join();

    int expectedUsage = 0;
    int allDrops = 0;
    for (const auto& [spec, size] : kEntries) {
        SCOPED_TRACE(spec);
        // Calculations are counted under the full spec, loaders under the name after the colon.
        const int loaded = loads(spec.find("|||b") != std::string::npos ? spec : spec.substr(spec.find(':') + 1));
        // The two trailing spaces end the spec in the message. Without them the drops of s2.png
        // would include those of the calculation built on it, whose spec begins with the same
        // text.
        const int drops = trace.count("  resource purge " + spec + "  ");
        EXPECT_GE(loaded, 1);
        // An entry loads only while empty and is dropped only while loaded, so the two alternate.
        // The difference is 1 if it is loaded now and 0 if not: five loads and four drops of
        // s1.png leave 700 bytes in use.
        EXPECT_TRUE(loaded - drops == 0 || loaded - drops == 1) << loaded << " loads, " << drops << " drops";
        expectedUsage += (loaded - drops) * size;
        allDrops += drops;
    }
    EXPECT_GT(allDrops, 0);  // the purges did meet loaded entries
    EXPECT_EQ(globals.userResourceCache_getUsage(), expectedUsage);
}

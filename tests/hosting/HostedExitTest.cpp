// A host that ends without unloading Halverd, as many do: the built LV2 and VST3 binaries are
// loaded with dlopen and driven through their C entry points alone (no JUCE on the host's side,
// as in Ardour), some instances are freed and the rest left alive, and the process calls exit()
// with the plug-in's threads still running: JUCE's message thread with Halverd's idle timer on
// it. ardour7-lua ends so when its script calls os.exit, leaving every instance its Lua still
// references.
// exit() destroys the statics of a library loaded later first, so the bundle's are gone while
// the host's own are still being destroyed; a big host takes a while over that. An exit
// handler of the host, registered before the bundle is loaded, stands for that while here:
// whatever a live thread of the bundle touches in those moments must still exist. The child
// process that exits is checked by its exit status. The handler's check of its own memory needs
// glibc's allocator, which hands a freed block out again at once; under AddressSanitizer, whose
// allocator keeps freed blocks back, a use of a destroyed object by instrumented code fails it
// instead (a lock taken inside the C library it does not see).
#include "ChildProcess.h"
#include "DirectLv2Host.h"
#include "HostedScratchAccount.h"

#include <gtest/gtest.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The built bundles (cmake/MarzelConfiguredPaths.cmake); declared here, as the only program
// besides the LV2 host test that names the LV2 folder.
const char* marzelConfigured_MARZEL_LV2_FOLDER();

namespace {

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kBlocks = 8;      // run by every instance before the end
constexpr int kInstances = 6;   // made of each format; every other one is freed
// How long the host's own static destruction takes after the bundle's: some ticks of the idle
// timer (60 a second) fall into it.
constexpr int kHostTeardownMs = 300;
constexpr size_t kLargestBlock = 256;   // the sizes of block the host's teardown takes, 8 bytes apart
constexpr int kBlocksPerSize = 512;
constexpr uint32_t kHostWord = 1;

// The host's own static destruction, after the bundle's statics are gone: it frees and takes
// memory, and glibc hands out the blocks freed last first, those the bundle has just freed
// among them. What the host writes into its blocks must stay there while it holds them: a
// thread of the bundle that still uses memory the bundle freed writes into the host's. The
// host's words of 1 look, to a lock that finds its old place, like a lock held by another
// thread of a kind that may be entered again: a thread that still locks it marks it as waited
// for.
void hostTeardown() {
    std::vector<std::pair<uint32_t*, size_t>> blocks;
    blocks.reserve(kLargestBlock / 8 * kBlocksPerSize);
    for (size_t bytes = 8; bytes <= kLargestBlock; bytes += 8)
        for (int n = 0; n < kBlocksPerSize; ++n) {
            auto* block = static_cast<uint32_t*>(std::malloc(bytes));
            std::fill(block, block + bytes / 4, kHostWord);
            blocks.emplace_back(block, bytes / 4);
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(kHostTeardownMs));
    for (const auto& [block, words] : blocks)
        for (size_t at = 0; at < words; ++at)
            if (block[at] != kHostWord) {
                std::fprintf(stderr, "host: a block of %zu bytes that the host holds was written at byte %zu after the "
                             "bundle's statics were destroyed\n", words * 4, at * 4);
                std::_Exit(3);
            }
    for (const auto& [block, words] : blocks) std::free(block);
}

// The exiting child's failures on standard error; a failed step ends it at once with status 2.
void require(bool iOk, const char* iWhat) {
    if (iOk) return;
    std::fprintf(stderr, "host: %s\n", iWhat);
    std::_Exit(2);
}

void* openBinary(const std::string& iPath) {
    void* library = ::dlopen(iPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::fprintf(stderr, "host: %s\n", ::dlerror());
    require(library != nullptr, "the binary does not load");
    return library;
}

//==== LV2, as lilv and Ardour call it

// kInstances instances of the LV2 made, activated and run; every other one is deactivated and
// freed, the rest are left as they are: their host objects are never destroyed.
void makeLv2Instances() {
    const std::filesystem::path bundle = std::filesystem::path(MARZEL_LV2_FOLDER) / "Halverd.lv2";
    const auto input = [](int64_t iFrame) { return 0.25f * std::sin(0.05f * static_cast<float>(iFrame % kBlock)); };
    std::vector<HostedTest::cDirectLv2Host*> made;
    for (int n = 0; n < kInstances; ++n) {
        try {
            made.push_back(new HostedTest::cDirectLv2Host(bundle, kSampleRate, kBlock));
        } catch (const std::exception& e) {
            require(false, e.what());
        }
        made.back()->activate();
        std::vector<float> out;
        for (int block = 0; block < kBlocks; ++block) made.back()->run(kBlock, int64_t{block} * kBlock, input, out);
    }
    for (size_t n = 0; n < made.size(); n += 2) delete made[n];
}

//==== VST3, as Ardour calls it

using namespace Steinberg;

struct sVst3Instance {
    Vst::IComponent* fComponent = nullptr;
    Vst::IAudioProcessor* fProcessor = nullptr;
};

void runVst3(Vst::IAudioProcessor& iProcessor) {
    std::array<std::vector<float>, 4> audio;
    for (auto& channel : audio) channel.assign(kBlock, 0.0f);
    std::array<float*, 2> ins{audio[0].data(), audio[1].data()};
    std::array<float*, 2> outs{audio[2].data(), audio[3].data()};
    Vst::AudioBusBuffers input{};
    input.numChannels = 2;
    input.channelBuffers32 = ins.data();
    Vst::AudioBusBuffers output{};
    output.numChannels = 2;
    output.channelBuffers32 = outs.data();
    Vst::ProcessData data{};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = kBlock;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &input;
    data.outputs = &output;
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = 0; i < kBlock; ++i) audio[0][static_cast<size_t>(i)] = 0.25f * std::sin(0.05f * i);
        require(iProcessor.process(data) == kResultOk, "the VST3 did not process");
    }
}

// kInstances components of the VST3 made, set up, activated and run; every other one is
// stopped, terminated and released, the rest are left as they are.
void makeVst3Instances(std::vector<sVst3Instance>& oKept) {
    const std::string binary = std::string(MARZEL_VST3_BUNDLE) + "/Contents/x86_64-linux/Halverd.so";
    void* library = openBinary(binary);
    using tModuleEntry = bool (*)(void*);
    using tGetFactory = IPluginFactory* (*)();
    auto moduleEntry = reinterpret_cast<tModuleEntry>(::dlsym(library, "ModuleEntry"));
    auto getFactory = reinterpret_cast<tGetFactory>(::dlsym(library, "GetPluginFactory"));
    require(moduleEntry != nullptr && getFactory != nullptr, "no VST3 entry points");
    require(moduleEntry(library), "ModuleEntry failed");
    IPluginFactory* factory = getFactory();
    require(factory != nullptr, "no plug-in factory");
    PClassInfo effect{};
    bool found = false;
    for (int32 i = 0; i < factory->countClasses() && !found; ++i)
        found = factory->getClassInfo(i, &effect) == kResultOk &&
                std::strcmp(effect.category, kVstAudioEffectClass) == 0;
    require(found, "the factory has no audio effect");

    for (int n = 0; n < kInstances; ++n) {
        sVst3Instance instance;
        void* made = nullptr;
        require(factory->createInstance(effect.cid, Vst::IComponent_iid, &made) == kResultOk && made != nullptr,
                "no VST3 component");
        instance.fComponent = static_cast<Vst::IComponent*>(made);
        require(instance.fComponent->initialize(nullptr) == kResultOk, "the component did not initialize");
        require(instance.fComponent->queryInterface(Vst::IAudioProcessor_iid, &made) == kResultOk,
                "the component is no audio processor");
        instance.fProcessor = static_cast<Vst::IAudioProcessor*>(made);
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, kBlock, kSampleRate};
        require(instance.fProcessor->setupProcessing(setup) == kResultOk, "setupProcessing failed");
        instance.fComponent->setActive(true);
        instance.fProcessor->setProcessing(true);
        runVst3(*instance.fProcessor);
        oKept.push_back(instance);
    }
    for (size_t n = 0; n < oKept.size(); n += 2) {
        oKept[n].fProcessor->setProcessing(false);
        oKept[n].fComponent->setActive(false);
        oKept[n].fProcessor->release();
        oKept[n].fComponent->terminate();
        oKept[n].fComponent->release();
        oKept[n] = {};
    }
    factory->release();
}

// The exiting child's leak check off while it lives: the instances left alive at the end are
// what it tests, not a leak. Its other sanitizer options stay.
class cNoLeakCheckInChild {
public:
    cNoLeakCheckInChild() {
        const char* old = std::getenv("ASAN_OPTIONS");
        if (old != nullptr) fSaved = old;
        ::setenv("ASAN_OPTIONS", (fSaved ? *fSaved + ":" : std::string()).append("detect_leaks=0").c_str(), 1);
    }
    ~cNoLeakCheckInChild() {
        if (fSaved) ::setenv("ASAN_OPTIONS", fSaved->c_str(), 1);
        else ::unsetenv("ASAN_OPTIONS");
    }
    cNoLeakCheckInChild(const cNoLeakCheckInChild&) = delete;
    cNoLeakCheckInChild& operator=(const cNoLeakCheckInChild&) = delete;

private:
    std::optional<std::string> fSaved;
};

// The host's end: the instances left behind stay alive and the libraries loaded; exit() runs
// the static destructors while the bundle's threads still run.
template <typename tMake>
void expectACleanExitWithInstancesAlive(const char* iTag, tMake&& iMake) {
    const MarzelTest::cChildTemporaryFolder childFolder;  // holds the child's account, which it never removes
    const MarzelTest::cHostedScratchAccount account(iTag);
    const cNoLeakCheckInChild noLeakCheck;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&hostTeardown);  // before the bundle loads: it runs after its statics are gone
            iMake();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the idle timer ticks
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HostedExit, TheLv2LeftLoadedWithLiveInstancesLetsTheHostExitCleanly) {
    expectACleanExitWithInstancesAlive("hosted-exit-lv2", [] {
        makeLv2Instances();
    });
}

TEST(HostedExit, TheVst3LeftLoadedWithLiveInstancesLetsTheHostExitCleanly) {
    expectACleanExitWithInstancesAlive("hosted-exit-vst3", [] {
        makeVst3Instances(*new std::vector<sVst3Instance>);
    });
}

TEST(HostedExit, BothFormatsLeftLoadedInOneProcessLetTheHostExitCleanly) {
    expectACleanExitWithInstancesAlive("hosted-exit-both", [] {
        makeLv2Instances();
        makeVst3Instances(*new std::vector<sVst3Instance>);
    });
}

} // namespace

// The reboot proxy under load: an audio thread processes blocks, a host thread writes and
// reads parameters, and the message thread idles and reboots through every style with an
// editor open. Run under ThreadSanitizer and AddressSanitizer, no race and no use of a
// released instance may show.
#include "InstanceTestSupport.h"
#include "PlugWrapRebootProxy.h"

#include <atomic>
#include <thread>

using InstanceTest::cInstanceFixture;

namespace {

class cQuietHost final : public PlugWrap::iHost {
public:
    bool beginEditParam(int32_t) override { return true; }
    void setEditParam(int32_t, float) override {}
    void endEditParam(int32_t) override {}
    std::string getWrapperType() override { return "VST"; }
    std::string getDescription() override { return "Stress Host"; }
    std::string getCommandLine() override { return ""; }
    void reboot(PlugWrap::eRebootStyle) override {}
    PlugWrap::iHost* getInnerHost() override { return this; }
};

class cQuietWindow final : public PlugWrap::iHostGUI {
public:
    void invalidate(int32_t, int32_t, int32_t, int32_t) override {}
    PlugWrap::iWebBrowser* createWebBrowser(int32_t, int32_t, int32_t, int32_t, PlugWrap::iWebBrowserEvents*) override {
        return nullptr;
    }
    void createTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring&, bool, int32_t, wchar_t) override {}
    void grabKeyboardFocusX() override {}
    bool performExternalDragDropOfFiles(const std::vector<std::wstring>&, bool) override { return false; }
};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRunEvery = 25;  // 40 whole reboots
#else
constexpr int kRunEvery = 1;   // 1000 whole reboots
#endif
constexpr int kRebootRequests = 1000;

class RebootProxyStress : public cInstanceFixture {};

TEST_F(RebootProxyStress, ThousandRebootsWhileTheHostAndTheAudioThreadRun) {
    writeApp("Params.csv", "SymbolName,Default,Type,HostTextStyle,Set_HostExposed,Set_State\n"
                           "Gain,0.5,float,%,1,1\nPan,0.5,float,pan,1,1\nLevel,1,float,,,1\n");
    cQuietHost host;
    cQuietWindow window;
    auto proxy = std::make_unique<cPlugWrapRebootProxy>(&host);
    proxy->prepare(2, 2, 44100.0f, 64);
    std::unique_ptr<PlugWrap::iGUI> editor(proxy->createEditor(&window));

    std::atomic<bool> stop{false};
    std::atomic<int64_t> blocks{0};
    std::thread audio([&] {
        float left[64] = {}, right[64] = {};
        float* channels[] = {left, right};
        while (!stop.load()) {
            proxy->process(64, channels, 2, 2, 0, nullptr);
            blocks.fetch_add(1);
            std::this_thread::yield();
        }
    });
    std::thread hostThread([&] {
        for (int i = 0; !stop.load(); ++i) {
            const int32_t index = i % 3;  // 2 is outside the list
            const float value = static_cast<float>(i % 100) / 100.0f;
            proxy->setParam(index, value);
            const float read = proxy->getParam(index);
            EXPECT_GE(read, 0.0f);
            EXPECT_LE(read, 1.0f);
            EXPECT_FALSE(proxy->getParamAsText(index < 2 ? index : 0, value).empty());
            std::this_thread::yield();
        }
    });

    // Every request names a style; the message thread idles until the request ran after each
    // kRunEvery-th one (a reboot boots a whole instance, which sanitizers make slow), and the
    // requests in between replace one another as a host's quick repeats would.
    int32_t swaps = 0, expectedSwaps = 0;
    for (int i = 0; i < kRebootRequests; ++i) {
        const bool run = (i + 1) % kRunEvery == 0;
        const int32_t style = 1 + (run ? i / kRunEvery : i) % 5;
        proxy->reboot(static_cast<PlugWrap::eRebootStyle>(style));
        if (!run) continue;
        PlugWrap::iPlug* before = proxy->getCurrentInstance();
        // It runs once the audio thread has passed the last swap and no call is in flight.
        for (int tick = 0; tick < 100000 && (tick == 0 || proxy->isRebootPending()); ++tick) {
            if (tick > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            proxy->idle();
        }
        if (proxy->isRebootPending()) {
            ADD_FAILURE() << "reboot " << i << " never ran";
            break;  // the threads still have to be joined
        }
        if (proxy->getCurrentInstance() != before) ++swaps;
        if (style != PlugWrap::kRebootEditorOnly) ++expectedSwaps;
        if (i % (kRunEvery * 7) == kRunEvery - 1) {
            std::vector<PlugWrap::cPixelDataRect> rects;
            bool doubled = false;
            editor->draw(0, 0, 100, 100, rects, 1.0f, doubled);
        }
    }
    // Let the last replaced instance go while the threads still run.
    for (int i = 0; i < 1000 && proxy->holdsPrevious(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        proxy->idle();
    }
    stop.store(true);
    audio.join();
    hostThread.join();
    EXPECT_FALSE(proxy->holdsPrevious());
    EXPECT_EQ(swaps, expectedSwaps);  // every style but the editor-only one makes a new instance
    EXPECT_GT(blocks.load(), 0);
    editor.reset();
    proxy.reset();
}

} // namespace

// One full editor frame at 800 x 600: the script function draw builds a display list of 48
// knobs (panel, value arc, knob, name and value text) over a background, and the window renders
// it into its image, at single and at double resolution. Reported beside it: the script's share
// alone (the same draw() without the rendering). Our targets: a whole frame within 2 ms at
// single and 6 ms at double resolution; no standard library draws a scripted frame.
#include "MarzelGUI.h"
#include "MarzelGlobals.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "TestFolders.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr const char* kScene = R"(
local function add(list, entries)
  local n = #list
  for i = 1, #entries do list[n + i] = entries[i] end
end
local function addText(list, x, y, w, h, text, colour)
  add(list, {1001, x, y, w, h, -1, colour, 1, 1, 0, #text})
  local n = #list
  for i = 1, #text do list[n + i] = text:byte(i) end
end
for i = 1, 48 do cpp:create('Knob' .. i, (i % 10) / 10) end
function draw()
  local list = {}
  add(list, {1002, 0, 0, 800, 600, 0x1C2127, 1, 0, 0})
  for i = 0, 47 do
    local x, y = 20 + (i % 8) * 96, 20 + math.floor(i / 8) * 96
    local value = cpp:get('Knob' .. (i + 1))
    add(list, {1002, x, y, 88, 88, 0x262C34, 1, 0, 0})
    add(list, {1011, x + 44, y + 44, 30, -135, -135 + 270 * value, 0xE8A33D, 1, 4})
    add(list, {1010, x + 44, y + 44, 26, -135 + 270 * value, 0x8A96A3, 1, 3, 0.6})
    addText(list, x, y + 2, 88, 14, 'Knob ' .. (i + 1), 0xDDE3EA)
    addText(list, x, y + 72, 88, 14, string.format('%.2f', value), 0xDDE3EA)
  end
  GUIPrimitives = list
  GUIPrimitivesN = #list
end
)";

class cNoObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// A window over the scene in an account re-rooted into a scratch folder.
class cSceneWindow {
public:
    cSceneWindow() {
        std::filesystem::create_directories(fUser / "bin");
        setBinaryFolderForTesting(ConvertToWideStringFromUTF8((fUser / "bin").string().c_str()) + L"/");
        resetFileScanCache();
        flushMarzelGlobals();
        const std::filesystem::path app = fUser / "share/Tavik Audio/Halverd/App";
        std::filesystem::create_directories(app);
        std::ofstream(app / "GUIBoot.lua") << kScene;
        fStore = ModelStore_createInstance(4000);
        fHandleA = fStore->connectObserver(fNoObserver, false);
        fHandleB = fStore->connectObserver(fNoObserver, false);
        fWindow = std::make_shared<cLuaGGUIWindow>(nullptr, fStore, fHandleA, fHandleB,
                                                   std::make_shared<Block::cDriveManager>());
        fWindow->sizeChangeRealized(800, 600);
    }
    ~cSceneWindow() {
        fWindow.reset();
        setBinaryFolderForTesting(L"");
        resetFileScanCache();
        flushMarzelGlobals();
    }

    MarzelTest::cRerootedUser fUser;
    cNoObserver fNoObserver;
    Model::pStore fStore;
    Model::ObserverHandle fHandleA, fHandleB;
    std::shared_ptr<cLuaGGUIWindow> fWindow;
};

void BM_EditorFrame(benchmark::State& ioState) {
    cSceneWindow scene;
    const float scale = float(ioState.range(0));
    std::vector<PlugWrap::cPixelDataRect> rects;
    bool retina = false;
    for (auto _ : ioState) {
        rects.clear();
        scene.fWindow->draw(0, 0, 800, 600, rects, scale, retina);
        benchmark::DoNotOptimize(rects.data());
    }
    if (rects.size() != 1) ioState.SkipWithError("the frame returned no rectangle");
}
BENCHMARK(BM_EditorFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The script's share of a frame: draw() alone, building the same list.
void BM_EditorFrameScriptOnly(benchmark::State& ioState) {
    cSceneWindow scene;
    for (auto _ : ioState) benchmark::DoNotOptimize(scene.fWindow->getLua()->doString("draw()", ""));
}
BENCHMARK(BM_EditorFrameScriptOnly)->Unit(benchmark::kMillisecond);

} // namespace

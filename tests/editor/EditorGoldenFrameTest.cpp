// Golden frames: a fixture application (background image, filmstrip knobs, labels, a nine-slice
// panel, anti-aliased knobs, a level history over two fixture queues and the reverb graph) drawn headless through the window's frame
// drawing at 400 x 300, at single and at double resolution, each compared with its reference.
#include "WindowTestSupport.h"

#include <cmath>

using namespace WindowTest;

namespace {

// Renders one scripted window at two scales and compares each result with a stored image. The Lua
// text below is the application under test: its draw() fills a flat list of numbers, in which a
// text entry carries its length followed by its bytes, and publishes it through GUIPrimitives and
// GUIPrimitivesN. The test writes the bitmaps and this script before it makes the window, over a
// store whose two queues the script looks up by name.
constexpr const char* kFixtureApplication = R"(
cpp:set('MainBackground', 'back.png')
cpp:create('PlugWidth', 400) cpp:create('PlugHeight', 300)
strip = cppProc.loadBitmap('app', 'knob__fc4.png', true)
panel = cppProc.loadBitmap('app', 'panel__tr.png', true)
levels = cpp:nameToId('FixtureLevelsConf')
envelope = cpp:nameToId('FixtureEnvelopeConf')
local function add(list, entries)
  local n = #list
  for i = 1, #entries do list[n + i] = entries[i] end
end
local function addText(list, x, y, w, h, text, colour, flags)
  add(list, {1001, x, y, w, h, -1, colour, 1, flags, 0, #text})
  local n = #list
  for i = 1, #text do list[n + i] = text:byte(i) end
end
function draw()
  local list = {}
  add(list, {1000, 20, 150, 360, 130, panel, 0, 1, 0x808080})
  for i = 0, 3 do
    add(list, {1000, 30 + i * 40, 30, 32, 32, strip, i, 1, 0x808080})
    addText(list, 30 + i * 40, 66, 32, 12, 'K' .. i, 0xFFFFFF, 1)
  end
  add(list, {1011, 260, 60, 36, -135, 60, 0xE8A33D, 1, 5})
  add(list, {1010, 260, 60, 28, 60, 0xB0B8C0, 0.9, 3, 0.6})
  add(list, {1010, 340, 60, 20, -90, 0x60C060, 1, 2, 0.5})
  addText(list, 200, 110, 120, 14, 'Anti-aliased', 0xFFE080, 1)
  add(list, {1017, 30, 88, 160, 52, 0x70E070, 0.8, levels, envelope, 5, 0xFFFFFF, -1, -1, 0, -60, 0.5, 2, 0, -1})
  add(list, {1012, 40, 170, 320, 90, 0.6, 0.3, 0.5, 0.2, 0.1, 0.5, 0.7, 1, 0x3070C0, 0.5, 0xA0D0FF, 1, 0})
  GUIPrimitives = list
  GUIPrimitivesN = #list
end
function keyPressed() return false end
)";

class EditorGoldenFrame : public cEditorFixture {
protected:
    // Two level queues of 160 columns, the newest at position 100: a decaying burst every 40
    // columns and its slow envelope.
    Model::pStore storeWithLevels() {
        Model::pStore store = newStore();
        Model::cCircularQueue levels, envelope;
        levels.init(store, "FixtureLevels", 160, 0.0f, true);
        envelope.init(store, "FixtureEnvelope", 160, 0.0f, true);
        // Both curves restart at k = 0, 40, 80 and 120. At k = 0 the level is 0.05 + 0.9 * 0.6 =
        // 0.59 and the envelope 0.8; by k = 39 the envelope has fallen to about 0.29. The sine
        // keeps levels above 0.05 and at most 0.95.
        for (int k = 0; k < 160; ++k) {
            const float burst = std::exp(-float(k % 40) / 8.0f);
            store->setFloat(levels.fIds[size_t(k)], 0.05f + 0.9f * burst * (0.6f + 0.4f * std::sin(float(k) * 1.7f)));
            store->setFloat(envelope.fIds[size_t(k)], 0.2f + 0.6f * std::exp(-float(k % 40) / 20.0f));
        }
        store->setFloat(levels.fBaseId, 100.0f);
        store->setFloat(envelope.fBaseId, 100.0f);
        return store;
    }
};

TEST_F(EditorGoldenFrame, TheFixtureApplicationAtBothResolutions) {
    writePng("back.png", 400, 300);
    writePng("back_2x.png", 800, 600);
    // The strip is four 32 x 32 frames stacked, matching the indices 0 to 3 that draw() asks for;
    // the _2x file doubles both sides.
    writePng("knob__fc4.png", 32, 128);
    writePng("knob__fc4_2x.png", 64, 256);
    writePng("panel__tr.png", 24, 24);
    writePng("panel__tr_2x.png", 48, 48);
    writeApp("GUIBoot.lua", kFixtureApplication);
    cLuaGGUIWindow& window = makeWindow(storeWithLevels());
    const struct {
        float scale;
        const char* golden;
    } kCases[] = {{1.0f, "editor/frame_fixture_1x"}, {2.0f, "editor/frame_fixture_2x"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.golden);
        // The window stays 400 x 300 for both cases; only the scale given to draw changes, so the
        // second image must be 800 pixels wide.
        window.sizeChangeRealized(400, 300);
        std::vector<PlugWrap::cPixelDataRect> rects;
        bool retina = false;
        window.draw(0, 0, 400, 300, rects, c.scale, retina);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].fWidth, int32_t(400 * c.scale));
        EXPECT_TRUE(MarzelTest::matchesGolden(*window.getWindowImage().GetSurface(), c.golden, 2));
    }
    // The streamed front() is evaluated only when the check fails, so it is not called on an empty
    // list.
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

} // namespace

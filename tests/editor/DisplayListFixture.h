// A window image for display lists at scale 1 or 2 (the image iWidth × iHeight logical units,
// opaque black), with the window's lists: images 0/1 a 4-frame strip of 16 × 16 frames (red,
// green, blue, yellow), images 2/3 a cyan nine-slice ("tr") with tag 3, fonts 0/1 the fixture
// font in blend mode "add"; the fixture font as the current font, a reverb graph, a clip stack
// and a model store holding a few blobs and queues (fModel). Shared by the tests and the
// display-list fuzz target.
#pragma once

#include "MarzelGUIDisplayList.h"
#include "MarzelMIDIUtils.h"
#include "Model.h"
#include "WaveSplicer.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace MarzelTest {

// A cache entry that always holds one object.
class cFixtureResource final : public iSharedUserResource {
public:
    explicit cFixtureResource(pUserResourceBase iObject) : fObject(std::move(iObject)) {}
    pUserResourceBase accessStart(bool) override { return fObject; }
    void purge() override {}
    const char* getDebugName() override { return "fixture"; }

private:
    pUserResourceBase fObject;
};

// The constructor builds the image, resources and model and points fContext at them. A test then
// calls run() with a float list and reads the result through at(), pixels() or region(). fContext
// holds addresses of this object's own members, so a copied or moved fixture would still draw into
// the first one.
class cDisplayListFixture {
public:
    // Colours as at() reads them: 0xRRGGBB, the alpha byte left off.
    static constexpr uint32_t kBackground = 0x000000u;
    static constexpr uint32_t kFrameColours[4] = {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFF00u};
    static constexpr uint32_t kNineSliceColour = 0x00FFFFu;
    static constexpr SD_BLEND kFontBlend = SD_BLEND_ADD;

    // Object ids in fStore, set by makeModel(). The tests cast them to float to use them as list
    // operands.
    struct cModel {
        int32_t sequence, valueArray, overview, hits, polarA, polarB, queueA, queueB, queueC, gain;
    };
    // Store ids of one queue: its "Conf" object, its position and its elements in storage order.
    struct cQueue {
        int32_t conf = -1, position = -1;
        std::vector<int32_t> elements;
    };
    struct cEvent {
        int32_t time;
        uint8_t status, data1, data2;
    };

    // The bitmap is created in physical pixels, but the clip is given in logical units, so
    // SetDPIScaling must come before SetClipRect.
    explicit cDisplayListFixture(int iScale, int iWidth = 64, int iHeight = 64) : fScale(iScale) {
        fImage.Create(iWidth * iScale, iHeight * iScale, 0);
        fImage.SetDPIScaling(float(iScale));
        fill(0xFF000000u | kBackground);
        fImage.SetClipRect(sdRect{0, 0, iWidth, iHeight});
        // Each resource is pushed for scale 1, then scale 2, so the pairs sit at 0/1 and 2/3.
        // Changing the order breaks the ids used in the lists and the lookup in font().
        for (int scale : {1, 2}) {
            fImages.push_back(std::make_shared<cFixtureResource>(makeStrip(scale)));
        }
        for (int scale : {1, 2}) fImages.push_back(std::make_shared<cFixtureResource>(makeNineSlice(scale)));
        for (int scale : {1, 2}) {
            auto font = std::make_shared<cMarzelGUIFont>();
            loadFont(font->fFont, scale);
            font->fBlendMode = kFontBlend;
            fFonts.push_back(std::make_shared<cFixtureResource>(font));
        }
        loadFont(fCurrentFont, iScale);
        fStore = ModelStore_createInstance(8192);
        fGraph.init();
        fContext.fBitmap = &fImage;
        fContext.fRetina = iScale == 2;
        fContext.fImages = &fImages;
        fContext.fFonts = &fFonts;
        fContext.fCurrentFont = &fCurrentFont;
        fContext.fClipStack = &fClipStack;
        fContext.fStore = fStore;
        fContext.fReverbGraph = &fGraph;
        // Comes last because it creates its objects through fStore.
        makeModel();
    }

    // Runs the list with 20 spare entries after it (a whole fill, which must never be drawn);
    // iCount INT_MIN: the list's size.
    void run(std::vector<float> iList, int iCount = INT_MIN) {
        // Taken before the spare entries are added, so the default count covers the caller's list
        // alone.
        const int count = iCount == INT_MIN ? int(iList.size()) : iCount;
        // Seven entries start a white 4096 × 4096 fill and the 13 added below complete it. An
        // interpreter reading past the count would therefore paint the picture white instead of
        // failing unseen.
        for (float spare : {1002.0f, 0.0f, 0.0f, 4096.0f, 4096.0f, 16777215.0f, 1.0f}) iList.push_back(spare);
        iList.resize(iList.size() + 13, 1002.0f);
        drawFromFloatSpec(fContext, count, iList.data());
    }

    // The colour (0xRRGGBB) at logical (x, y): of its top-left pixel at scale 2.
    uint32_t at(int iX, int iY) const {
        // At scale 2 a 64-unit image is 128 pixels wide, so at(10, 3) reads index 6 × 128 + 20 =
        // 788. The coordinates are not checked and must lie inside the image.
        return fImage._access_bits()[size_t(iY * fScale) * size_t(fImage.GetWidth()) + size_t(iX * fScale)] & 0xFFFFFFu;
    }
    // A copy with the alpha bytes kept, so it can be compared after further drawing.
    std::vector<uint32_t> pixels() const {
        const uint32_t* p = fImage._access_bits();
        return std::vector<uint32_t>(p, p + size_t(fImage.GetWidth()) * size_t(fImage.GetHeight()));
    }
    // Returns physical pixels row by row: a 44 × 64 region holds 88 × 128 entries at scale 2.
    std::vector<uint32_t> region(int iX, int iY, int iWidth, int iHeight) const {
        std::vector<uint32_t> out;
        for (int y = iY * fScale; y < (iY + iHeight) * fScale; ++y)
            for (int x = iX * fScale; x < (iX + iWidth) * fScale; ++x)
                out.push_back(fImage._access_bits()[size_t(y) * size_t(fImage.GetWidth()) + size_t(x)]);
        return out;
    }
    // Writes the pixels directly, so the clip does not limit it, and iPixel needs its alpha byte.
    void fill(uint32_t iPixel) {
        std::fill_n(fImage._access_bits(), size_t(fImage.GetWidth()) * size_t(fImage.GetHeight()), iPixel);
    }
    // The font the interpreter takes for index iIndex at this scale.
    const sdFont& font(int iIndex) const {
        // iIndex is the scale 1 index: 0 gives entry 0 at scale 1 and entry 1 at scale 2. The
        // returned reference stays valid because fFonts keeps the font alive.
        auto object = fFonts[size_t(iIndex + (fScale == 2 ? 1 : 0))]->accessStart(false);
        return static_cast<cMarzelGUIFont*>(object.get())->fFont;
    }

    //==== model objects ====

    int32_t floatObject(float iValue) {
        const int32_t id = fStore->createObject(nextName().c_str(), Model::kTypeFloat);
        fStore->setFloat(id, iValue);
        return id;
    }
    // Also carries binary blobs. The length is passed along because packed ids and floats can
    // contain zero bytes.
    int32_t textObject(const std::string& iBytes) {
        const int32_t id = fStore->createObject(nextName().c_str(), Model::kTypeString);
        fStore->setString(id, iBytes.data(), int32_t(iBytes.size()));
        return id;
    }
    int32_t idList(const std::vector<int32_t>& iIds) { return textObject(bytesOf(iIds.data(), iIds.size() * 4)); }
    int32_t floatBlob(const std::vector<float>& iValues) { return textObject(bytesOf(iValues.data(), iValues.size() * 4)); }
    int32_t hitObject(const std::vector<hitpoint_s>& iHits) {
        return textObject(bytesOf(iHits.data(), iHits.size() * sizeof(hitpoint_s)));
    }
    // Packs eight bytes per event: the time in native byte order, status, two data bytes and a
    // zero. The bytes are appended one by one so that the last is a defined zero rather than
    // struct padding.
    int32_t sequence(const std::vector<cEvent>& iEvents) {
        std::string bytes;
        for (const cEvent& e : iEvents) {
            bytes += bytesOf(&e.time, 4);
            bytes += char(e.status);
            bytes += char(e.data1);
            bytes += char(e.data2);
            bytes += char(0);
        }
        return textObject(bytes);
    }
    // A circular queue of iSize elements of iValue, position 0.
    cQueue queue(const std::string& iName, int iSize, float iValue) {
        Model::cCircularQueue q;
        q.init(fStore, (iName + nextName()).c_str(), iSize, iValue, true);
        cQueue out;
        // Relies on fLastName still being the name made for init() above, so no other object may
        // be created in between. The first queue of makeModel() is found as "QAObj30Conf".
        out.conf = fStore->nameToId((iName + fLastName + "Conf").c_str());
        out.position = q.fBaseId;
        out.elements = q.fIds;
        fStore->setFloat(out.position, 0.0f);
        return out;
    }
    // iElement is a storage index, not an age. With position 30 and a 60-wide box, element 29 is
    // drawn in the last column, 59.
    void setQueue(const cQueue& iQueue, int iElement, float iValue) {
        fStore->setFloat(iQueue.elements[size_t(iElement)], iValue);
    }
    // Takes a float so that tests can store NaN or 1e9 as a position.
    void setPosition(const cQueue& iQueue, float iPosition) { fStore->setFloat(iQueue.position, iPosition); }

    int fScale;
    sdBitmap fImage;
    std::vector<pSharedUserResource> fImages, fFonts;
    sdFont fCurrentFont;
    // Kept outside run(), so a clip pushed by one list can be popped by a later one.
    std::vector<sdRect> fClipStack;
    Model::pStore fStore;
    cSorvelGraphDrawing fGraph;
    cDisplayListContext fContext;
    cModel fModel{};

private:
    static std::string bytesOf(const void* iData, size_t iSize) {
        return std::string(static_cast<const char*>(iData), iSize);
    }

    std::string nextName() {
        fLastName = "Obj" + std::to_string(fNames++);
        return fLastName;
    }

    static void loadFont(sdFont& oFont, int iScale) {
#ifdef MARZEL_TEST_DATA_DIR
        std::ifstream in(std::string(MARZEL_TEST_DATA_DIR) + (iScale == 2 ? "/gfx/font-fixture-2x.png" : "/gfx/font-fixture-1x.png"),
                         std::ios::binary);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A missing file leaves bytes empty; that, or a failed load, falls through to the default
        // font.
        if (!bytes.empty() && oFont.Load(int(bytes.size()), bytes.data(), kSFontDefaultSpacing, float(iScale))) return;
#endif
        oFont.CreateDefault(0);
    }

    static pUserResourceBase makeStrip(int iScale) {
        auto image = std::make_shared<cMarzelGUIBitmap>();
        const int w = 16 * iScale, h = 64 * iScale;
        std::vector<uint32_t> pixels(size_t(w * h));
        // The row picks the frame: at scale 2, row 70 gives 70 / 32 = 2, blue.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels[size_t(y * w + x)] = 0xFF000000u | kFrameColours[y / (16 * iScale)];
        image->fBitmap.Create(w, h, 0, pixels.data());
        image->fBitmap.SetDPIScaling(float(iScale));
        image->fFrameCount = 4;
        return image;
    }

    static pUserResourceBase makeNineSlice(int iScale) {
        auto image = std::make_shared<cMarzelGUIBitmap>();
        const int w = 6 * iScale;
        std::vector<uint32_t> pixels(size_t(w * w), 0xFF000000u | kNineSliceColour);
        image->fBitmap.Create(w, w, 0, pixels.data());
        image->fBitmap.SetDPIScaling(float(iScale));
        image->fTr = true;
        // The tag widens the drawn box by 3 units on each side: {10, 10, 20, 20} becomes {7, 7,
        // 26, 26}.
        image->fTag = 3;
        return image;
    }

    void makeModel() {
        fModel.sequence = sequence({{0, 0x90, 36, 127}, {240, 0x90, 42, 90}, {480, 0x90, 38, 110}, {720, 0x90, 46, 60},
                                    {960, 0x99, 49, 127}, {1200, 0x90, 45, 80}, {1440, 0x80, 36, 0}, {1680, 0x90, 50, 40},
                                    {1900, 0x90, 36, 127}});
        // The first two ids are bookkeeping and are not drawn; the bars start at the third, with
        // values 0, 0.2 up to 1.
        std::vector<int32_t> values{-1, -1};
        for (int k = 0; k < 6; ++k) values.push_back(floatObject(float(k) / 5.0f));
        fModel.valueArray = idList(values);
        std::vector<float> overview;
        // A sine under a ramp that restarts at zero every ninth sample, so the values stay within
        // -1 to 1.
        for (int k = 0; k < 64; ++k) overview.push_back(std::sin(float(k) * 0.4f) * float(k % 9) / 9.0f);
        fModel.overview = floatBlob(overview);
        std::vector<hitpoint_s> hits(3);
        for (size_t k = 0; k < hits.size(); ++k) {
            hits[k].samplePosFrac = 0.1 + 0.3 * double(k);
            for (int b = 0; b < 9; ++b) hits[k].fingerPrint[b] = float((b + int(k)) % 5) / 4.0f;
            hits[k].spectralCentroid = 0.2f + 0.1f * float(k);
            hits[k].fpEnergy = -2.0f * float(k);
            hits[k].transVal = 0.5f;
            hits[k].peakVal = 0.5f + 0.1f * float(k);
        }
        fModel.hits = hitObject(hits);
        std::vector<int32_t> a, b;
        for (int k = 0; k < 9; ++k) {
            // PolarCurves depends on the first values: with a half height of 20, 0.5 must reach 10
            // units from the centre and b's 1.0 must reach 20.
            a.push_back(floatObject(k == 0 ? 0.5f : 0.3f + 0.05f * float(k)));
            b.push_back(floatObject(k == 0 ? 1.0f : 0.8f - 0.05f * float(k)));
        }
        fModel.polarA = idList(a);
        fModel.polarB = idList(b);
        cQueue qa = queue("QA", 60, 0.0f), qb = queue("QB", 60, 0.0f), qc = queue("QC", 60, 0.0f);
        for (int k = 0; k < 60; ++k) {
            setQueue(qa, k, 0.5f + 0.45f * std::sin(float(k) * 0.3f));
            setQueue(qb, k, 0.3f + 0.2f * std::cos(float(k) * 0.2f));
            // Event codes: the whole part is the class, the fraction the level. The tests run in
            // order, so k = 0, a multiple of all three, gets 1.4.
            setQueue(qc, k, k % 11 == 0 ? 1.4f : (k % 13 == 0 ? 3.2f : (k % 17 == 0 ? 5.5f : 0.0f)));
        }
        // Only queue A is moved; B and C stay at 0. The event tests also set just the level
        // queue's position and expect the events to follow it.
        setPosition(qa, 37);
        fModel.queueA = qa.conf;
        fModel.queueB = qb.conf;
        fModel.queueC = qc.conf;
        // Applied to the event codes of queue C, this turns 1.4 into 1.6 and 3.2 into 3.3, leaving
        // the class unchanged.
        fModel.gain = floatObject(1.5f);
    }

    int fNames = 0;
    std::string fLastName;
};

} // namespace MarzelTest

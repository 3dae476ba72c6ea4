// Display lists from scripts: byte 0 says how many of the floats that follow (bytes 1 on, four
// each, little-endian) lie beyond the list's count, as the window's 20 spare entries do (0 to 20;
// a value above 20 makes the count 0 or negative). The list runs on a 64 × 64 window image at
// scales 1 and 2 with the fixture images, fonts, blobs and queues of the display-list tests;
// the clip and the clip stack are reset before each run. Oracle: no sanitizer report, no hang,
// and nothing escapes but a std::runtime_error (an unknown opcode, font or odd id).
#include "DisplayListFixture.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

MarzelTest::cDisplayListFixture& fixture(int iScale) {
    static MarzelTest::cDisplayListFixture one(1), two(2);
    return iScale == 2 ? two : one;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize < 1 || iSize > (size_t(1) << 20)) return 0;
    std::vector<float> list((iSize - 1) / 4);
    if (!list.empty()) std::memcpy(list.data(), iData + 1, list.size() * 4);
    const int spare = iData[0] % 24;
    const int count = int(list.size()) - spare;
    list.resize(list.size() + 20, 0.0f);  // the spare entries of the window's buffer
    for (int scale : {1, 2}) {
        MarzelTest::cDisplayListFixture& f = fixture(scale);
        f.fill(0xFF000000u);
        f.fImage.SetClipRect(sdRect{0, 0, 64, 64});
        f.fClipStack.clear();
        try {
            drawFromFloatSpec(f.fContext, count, list.data());
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}

// The transient trigger block beside aubio's onset detector (Debian's aubio-tools): a
// synthesised loop of clicks and decaying bursts at known frames, written as a WAV file, run
// through the block and analysed by aubioonset.
#include "BlockTransientsTrig.h"

#include "BlockTestFixture.h"
#include "OtherToolFiles.h"
#include "TestFolders.h"
#include "WaveSplicerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace WaveSplicerSignals;

TEST(TransientTrigOtherTool, NotesAgreeWithKnownBurstsAndWithAubio) {
    const int rate = 44100;
    // Clicks (noise decaying in 2 ms) and bursts (in 30 ms), alternating.
    std::vector<Hit> known, bursts;
    for (int i = 0; i < 8; ++i) {
        const int at = 3000 + i * (rate * 3 / 10) + (i % 3) * 257;  // not on the batch grid
        known.push_back({at, 0.3f + 0.08f * static_cast<float>(i), i % 2 == 0 ? Kind::click : Kind::noise});
        if (i % 2 == 1) bursts.push_back(known.back());
    }
    const int32_t batches = (known.back().at + rate / 2) / BlockTest::kFrames;
    std::vector<float> buffer = synthesise(bursts, batches * BlockTest::kFrames, rate);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (const Hit& hit : known) {
        if (hit.kind != Kind::click) continue;
        const double tau = 0.002 * rate;
        for (int n = 0; n < static_cast<int>(8 * tau); ++n)
            buffer[static_cast<size_t>(hit.at + n)] +=
                hit.gain * static_cast<float>(std::exp(-n / tau)) * (n == 0 ? 1.0f : noise(random));
    }
    MarzelTest::cScratchFolder folder("trig-aubio");
    const std::filesystem::path wav = folder.path() / "hits.wav";
    TransientTest::writeWav16(wav, buffer, rate);

    BlockTest::cBlockRig rig;
    rig.create("cTransientTrig", "wsize,64");
    rig.consumeMidi();
    BlockTest::cSignal in;
    in.channels.assign(2, buffer);
    rig.feed("in", in);
    rig.prepare(static_cast<float>(rate));
    const BlockTest::cRunResult run = rig.run(batches + 100);
    // The reported latency, and the batch the rig's source is pulled late.
    constexpr int32_t kFrames = BlockTest::kFrames;
    const auto latency = static_cast<int32_t>(std::ceil(-rig.get("Blk_Latency") * rate / kFrames - 1e-3)) * kFrames;
    ASSERT_EQ(latency, 69 * kFrames);

    std::vector<double> ours;
    for (size_t i = 0; i < run.midi.size(); ++i) {
        const BlockTest::cTimedMidi& e = run.midi[i];
        if (e.status != 0x90) continue;
        ours.push_back(e.batch * kFrames + e.offset - latency - kFrames);
        bool ended = false;
        for (size_t j = i + 1; j < run.midi.size() && !ended; ++j)
            ended = run.midi[j].status == 0x80 && run.midi[j].data1 == e.data1 && run.midi[j].offset == e.offset;
        EXPECT_TRUE(ended) << "note " << ours.size() << " has no note-off";
    }
    ASSERT_EQ(ours.size(), known.size());
    for (size_t i = 0; i < known.size(); ++i) EXPECT_NEAR(ours[i], known[i].at, kFrames) << "hit " << i;

    if (!TransientTest::onPath("aubioonset")) GTEST_SKIP() << "aubioonset (Debian package aubio-tools) is not installed";
    std::vector<int> knownFrames;
    for (const Hit& hit : known) knownFrames.push_back(hit.at);
    TransientTest::expectNearAubio(knownFrames, ours, TransientTest::aubioOnsets(wav, folder.path(), rate), rate);
}

} // namespace

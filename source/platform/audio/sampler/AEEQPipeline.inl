// The EQ pipeline of the close chains' side-by-side stages. AEDirectChain.cpp includes this
// file once per instruction set, in a namespace of its own, with MARZEL_LANES_TARGET naming the
// set; P is a pack of lanes (load, set1, store, select and the arithmetic operators).
//
// The bands run as a pipeline over the batch, band j working on frame t - j at step t, each on
// all lanes at once. Band j's output of frame f is kept in ring j + 1, slot f & 3 (ring 0 holds
// the input, slots 3 and 2 the frames -1 and -2 before the batch), so a band reads its last
// inputs from the ring before it and its last outputs from its own. A lane whose band is off
// passes its input on unchanged. The output of the last band goes back into the frames.
// Threads: audio thread.

template <class P>
MARZEL_LANES_TARGET void runEQPipeline(cAELaneWorkspace& ioWork, const bool* iAllOn, int32_t iM,
                                       bool iSteady) noexcept {
    constexpr int32_t kLast = kBatchFrames - 1;
    auto& coefficients = ioWork.fCoefficients;
    auto& ring = ioWork.fRing;
    auto& frames = ioWork.fFrames;
    const P r = P::set1(gChainRoundingOffset);
    const int32_t last = iM - 1;
    for (int32_t t = 0; t < kBatchFrames + last; ++t) {
        if (t < kBatchFrames) P::store(P::load(frames[t]), ring[0][t & 3]);
        const int32_t first = t > kLast ? t - kLast : 0;
        const int32_t end = t < last ? t : last;
        for (int32_t j = first; j <= end; ++j) {
            const int32_t f = t - j;
            const float(&c)[5][cAELaneWorkspace::kMaxLanes] = coefficients[iSteady ? 0 : f >> 3][j];
            const P x = P::load(ring[j][f & 3]);
            const P x1 = P::load(ring[j][(f - 1) & 3]);
            const P x2 = P::load(ring[j][(f - 2) & 3]);
            const P y1 = P::load(ring[j + 1][(f - 1) & 3]);
            const P y2 = P::load(ring[j + 1][(f - 2) & 3]);
            P y = P::load(c[0]) * x + P::load(c[1]) * x1 + P::load(c[2]) * x2 - P::load(c[3]) * y1 -
                  P::load(c[4]) * y2;
            y = (y + r) - r;
            if (!iAllOn[j]) y = P::select(ioWork.fMasks[j], y, x);
            P::store(y, ring[j + 1][f & 3]);
        }
        if (t >= last) P::store(P::load(ring[iM][(t - last) & 3]), frames[t - last]);
    }
}

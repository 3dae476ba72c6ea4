// How much a rendering thread may read from disk itself in one batch. A streamed supplier that
// meets a cluster the loader has not brought yet reads it on the spot, but only while the
// batch's bound lasts; beyond it the cluster plays silence for that batch, is counted as an
// underrun and is left to the loader, so one slow disk costs a batch a bounded time.
// Threads: per thread; a renderer opens a batch on the thread that renders it, for the time
// it renders. Outside a batch (the loader, tools, a supplier driven by hand) reads are unbounded.
#pragma once

#include <cstdint>

// Cluster reads one batch may make on its own thread.
constexpr int32_t kAEMaxAudioClusterReadsPerBatch = 2;

// audio thread: no allocation, no lock. While it lives, this thread may read iClusterReads
// clusters (negative counts as 0); its end gives the thread back the bound it had before.
class cAEAudioReadBatch {
public:
    explicit cAEAudioReadBatch(int32_t iClusterReads = kAEMaxAudioClusterReadsPerBatch) noexcept;
    ~cAEAudioReadBatch();
    cAEAudioReadBatch(const cAEAudioReadBatch&) = delete;
    cAEAudioReadBatch& operator=(const cAEAudioReadBatch&) = delete;

private:
    int32_t fOuter;
};

// audio thread: takes one read of this thread's bound; false when the bound is spent.
bool AETakeAudioClusterRead() noexcept;

// The first, uncached scan of a domain of 20,000 loose files in 100 folders, against the
// standard library listing the same tree with a stat per entry.
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StringUtils.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Two benchmarks walk one tree that is built on first use, before either timed loop starts, and
// deleted at process exit. Our side makes a fresh scanner on each pass and counts through a
// callback; the library side counts successful stat calls. Both rates use the nominal 20,000
// files, not the counted value.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;

// Made once per process, removed at exit.
struct cTree {
    std::filesystem::path fRoot;
    cTree() {
        // The process id keeps two runs at the same time from filling, and at exit deleting, the
        // same folder.
        fRoot = std::filesystem::temp_directory_path() / ("marzel_bm_scan_" + std::to_string(::getpid()));
        for (int f = 0; f < kFolders; ++f) {
            const auto folder = fRoot / ("folder" + std::to_string(f));
            std::filesystem::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("file" + std::to_string(i) + ".wav")) << 'x';
        }
    }
    ~cTree() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(fRoot, ignored);
    }
};

const cTree& tree() {
    static const cTree sTree;
    return sTree;
}

struct cCounter : iScanForResourcesAction {
    void forEach(const std::string&, const std::string&, const cTQResourceFileSpec&) override { ++fCount; }
    size_t fCount = 0;
};

void BM_ScanUncached(benchmark::State& iState) {
    auto io = createIOResourceInstance();
    io->setPath("user", ConvertToWideStringFromUTF8((tree().fRoot.string() + "/").c_str()));
    for (auto _ : iState) {
        // Declared before the scanner, so it is destroyed after it: the scanner is handed its
        // address.
        cCounter counter;
        auto scanner = createScanForResources();
        scanner->addScanAction(&counter, "wav");
        scanner->doScan(io.get(), "user", false, true, true);
        benchmark::DoNotOptimize(counter.fCount);
    }
    iState.SetItemsProcessed(iState.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_ScanUncached)->Unit(benchmark::kMillisecond);

void BM_RecursiveDirectoryIteratorWithStat(benchmark::State& iState) {
    const auto& root = tree().fRoot;
    for (auto _ : iState) {
        size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            // The iterator yields folders as well as files, so count ends at 20,100 when every
            // stat succeeds.
            struct stat info;
            if (::stat(entry.path().c_str(), &info) == 0) ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    iState.SetItemsProcessed(iState.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_RecursiveDirectoryIteratorWithStat)->Unit(benchmark::kMillisecond);

} // namespace

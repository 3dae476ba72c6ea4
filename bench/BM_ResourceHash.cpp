// The MD5 digest of a 64 MiB resource through the globals, as a loose file and as an entry
// without layers inside a package, against OpenSSL's MD5 over the same bytes in memory.
// The difference is the cost of reading the resource stream.
#include "BrelTestWriter.h"
#include "MarzelGlobals.h"
#include "MarzelResources.h"
#include "StringUtils.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// 64 * 2^20 = 67,108,864 bytes, also the byte count behind all three throughput figures.
constexpr size_t kResourceBytes = size_t(64) << 20;

// A re-rooted account whose application domain holds the resource twice; made once per
// process, removed at exit.
struct cHashTree {
    std::filesystem::path fRoot;
    std::string fBytes;
    pMarzelGlobals fGlobals;

    cHashTree() {
        namespace fs = std::filesystem;
        // The process id keeps benchmark processes running at the same time out of each other's
        // folders.
        fRoot = fs::temp_directory_path() / ("marzel_bm_hash_" + std::to_string(::getpid()));
        for (const char* folder : {"home", "data", "share", "state", "cache", "config", "runtime", "bin"})
            fs::create_directories(fRoot / folder);
        // The XDG rules want the runtime folder open to its owner alone, mode 0700.
        fs::permissions(fRoot / "runtime", fs::perms::owner_all);
        const std::pair<const char*, const char*> kVariables[] = {
            {"HOME", "home"},         {"XDG_DATA_HOME", "data"},     {"XDG_DATA_DIRS", "share"},
            {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"},
            {"XDG_RUNTIME_DIR", "runtime"}};
        // The variables and the binary folder are set before getMarzelGlobals() runs at the end,
        // so paths it takes from them lie under fRoot. They stay changed for the rest of the
        // process.
        for (const auto& [variable, folder] : kVariables) ::setenv(variable, (fRoot / folder).c_str(), 1);
        setBinaryFolderForTesting(ConvertToWideStringFromUTF8((fRoot / "bin").string().c_str()) + L"/");

        fBytes.resize(kResourceBytes);
        uint32_t state = 12345;
        for (char& byte : fBytes) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        const fs::path app = fRoot / "share/Tavik Audio/Halverd/App";
        fs::create_directories(app);
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the globals are fetched. The package on the next line wraps the same bytes, so
        // both resources have the same content.
        std::ofstream(app / "loose.bin", std::ios::binary) << fBytes;
        std::ofstream(app / "big.brel", std::ios::binary) << MarzelTest::writeBrelPackage({{"packed.bin", "", fBytes}});
        fGlobals = getMarzelGlobals();
    }
    ~cHashTree() {
        // The globals are let go before their files are deleted. The error_code overload reports a
        // failed removal without throwing, as an exception leaving a destructor would end the
        // process.
        fGlobals.reset();
        std::error_code ignored;
        std::filesystem::remove_all(fRoot, ignored);
    }
};

// The tree is built on the first call, whichever benchmark makes it.
cHashTree& tree() {
    static cHashTree sTree;
    return sTree;
}

void hashResource(benchmark::State& iState, const char* iName) {
    // Fetched before the loop, so generating and writing the 64 MiB files is not timed.
    iMarzelGlobals& globals = *tree().fGlobals;
    for (auto _ : iState) benchmark::DoNotOptimize(globals.getResourceHash("app", iName, true));
    iState.SetBytesProcessed(int64_t(iState.iterations()) * int64_t(kResourceBytes));
}

void BM_ResourceHashLoose(benchmark::State& iState) { hashResource(iState, "loose.bin"); }
BENCHMARK(BM_ResourceHashLoose)->Unit(benchmark::kMillisecond);

void BM_ResourceHashPackaged(benchmark::State& iState) { hashResource(iState, "packed.bin"); }
BENCHMARK(BM_ResourceHashPackaged)->Unit(benchmark::kMillisecond);

void BM_OpenSSLMD5InMemory(benchmark::State& iState) {
    const std::string& bytes = tree().fBytes;
    for (auto _ : iState) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        // One update covers the whole buffer already in memory, so there is no file access in this
        // figure.
        EVP_DigestUpdate(context, bytes.data(), bytes.size());
        // Sized for the largest digest OpenSSL has; MD5 fills 16 bytes and length receives that
        // number.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        benchmark::DoNotOptimize(digest);
    }
    iState.SetBytesProcessed(int64_t(iState.iterations()) * int64_t(kResourceBytes));
}
BENCHMARK(BM_OpenSSLMD5InMemory)->Unit(benchmark::kMillisecond);

} // namespace

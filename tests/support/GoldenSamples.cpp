/*
 * Compares a run's floats with a reference file by their bits, or rewrites that file when the
 * environment asks for it. The switch is checked first, so a rewriting run never reads the old
 * reference. Otherwise the file's length must match before any value is compared.
 */
#include "GoldenSamples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace MarzelTest {

bool goldenRegenerating() {
    const char* value = std::getenv("MARZEL_GOLDEN_REGENERATE");
    // An unset variable gives null, which must not reach std::string.
    return value && std::string(value) == "1";
}

void expectMatchesGoldenSamples(const std::filesystem::path& iPath, const std::vector<float>& iActual,
                                const std::function<std::string(size_t)>& iDescribe) {
    ASSERT_FALSE(iActual.empty());
    const auto bytes = static_cast<std::streamsize>(iActual.size() * sizeof(float));
    if (goldenRegenerating()) {
        std::filesystem::create_directories(iPath.parent_path());
        std::ofstream out(iPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(iActual.data()), bytes);
        ASSERT_TRUE(out.good()) << "could not write " << iPath;
        return;
    }
    std::ifstream in(iPath, std::ios::binary);
    ASSERT_TRUE(in) << "no reference " << iPath << " (regenerate with MARZEL_GOLDEN_REGENERATE=1)";
    std::vector<float> expected(iActual.size());
    in.read(reinterpret_cast<char*>(expected.data()), bytes);
    ASSERT_EQ(in.gcount(), bytes) << "reference too short";
    // The read stops at the expected size, so only this peek notices extra bytes.
    ASSERT_EQ(in.peek(), std::char_traits<char>::eof()) << "reference too long";
    int reported = 0;
    for (size_t i = 0; i < iActual.size() && reported < 5; ++i) {
        // Comparing floats with == would accept -0.0 for 0.0 and reject a NaN equal to its
        // reference.
        uint32_t a, e;
        std::memcpy(&a, &iActual[i], sizeof a);
        std::memcpy(&e, &expected[i], sizeof e);
        if (a != e) {
            ADD_FAILURE() << iDescribe(i) << ": " << iActual[i] << " instead of " << expected[i];
            ++reported;
        }
    }
}

} // namespace MarzelTest

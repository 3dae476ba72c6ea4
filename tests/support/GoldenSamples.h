// Golden sample files: a run's float values compared bit for bit with a raw little-endian float
// file recorded from earlier code. References change only when the environment holds
// MARZEL_GOLDEN_REGENERATE=1; then the file is rewritten from the run instead.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace MarzelTest {

// True while the environment asks for references to be rewritten.
bool goldenRegenerating();

// Adds a failure for each of the first five values of iActual whose bits differ from the file at
// iPath (or for a file that is missing, short or long); iDescribe names the place of value i.
void expectMatchesGoldenSamples(const std::filesystem::path& iPath, const std::vector<float>& iActual,
                                const std::function<std::string(size_t)>& iDescribe);

} // namespace MarzelTest

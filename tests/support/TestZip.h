// Zip archives for tests: entries written with the names exactly as given, so tests can
// build archives with entries such as "../x" or "/abs/x" that no packer would write.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace MarzelTest {

// Writes a zip archive of (stored name, content) entries, making the file's folders.
void writeZipFile(const std::filesystem::path& iPath, const std::vector<std::pair<std::string, std::string>>& iEntries);

} // namespace MarzelTest

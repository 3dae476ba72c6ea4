/*
 * Adds the entries to a zip builder and writes the archive in one go, throwing when the file
 * cannot be opened or written.
 */
#include "TestZip.h"

#include <juce_core/juce_core.h>

#include <stdexcept>

namespace MarzelTest {

void writeZipFile(const std::filesystem::path& iPath, const std::vector<std::pair<std::string, std::string>>& iEntries) {
    std::filesystem::create_directories(iPath.parent_path());
    juce::ZipFile::Builder builder;
    for (const auto& [name, content] : iEntries) {
        builder.addEntry(new juce::MemoryInputStream(content.data(), content.size(), true), 0,
                         juce::String(juce::CharPointer_UTF8(name.c_str())), juce::Time::getCurrentTime());
    }
    const juce::File file(juce::String(juce::CharPointer_UTF8(iPath.c_str())));
    // FileOutputStream opens an existing file at its end, so the new archive would follow the old
    // bytes.
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk() || !builder.writeToStream(out, nullptr)) throw std::runtime_error("writeZipFile failed");
}

} // namespace MarzelTest

// Redirect files from outside: the first byte is the length of the installer's "user.csv",
// which the following bytes fill; the rest becomes "config.txt" of this product and of the
// installer. A new resource file system then resolves a fixed set of domains: each gives a
// folder ending with "/" or a clean std::exception.
#include "FuzzRerootedTree.h"
#include "MarzelResources.h"
#include "StringUtils.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path gRoot;

// Writes the file unless it already holds these bytes (the last input's part often does).
void writeFile(const fs::path& iPath, const char* iData, size_t iSize) {
    static std::map<fs::path, std::string> written;
    std::string& last = written[iPath];
    if (fs::exists(iPath) && last.size() == iSize && last.compare(0, iSize, iData, iSize) == 0) return;
    std::ofstream out(iPath, std::ios::binary | std::ios::trunc);
    out.write(iData, static_cast<std::streamsize>(iSize));
    last.assign(iData, iSize);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gRoot = FuzzTree::makeRerootedTree("fuzz_config_txt");
    for (const char* sub : {"data/Tavik Online Installer", "share/Tavik Audio/Halverd/App",
                            "share/Tavik Audio/Tavik Online Installer/App", "bin"})
        fs::create_directories(gRoot / sub);
    setBinaryFolderForTesting(ConvertToWideStringFromUTF8((gRoot / "bin").string().append("/").c_str()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize == 0) return 0;
    const char* bytes = reinterpret_cast<const char*>(iData) + 1;
    const size_t rest = iSize - 1;
    const size_t userCount = iData[0] < rest ? iData[0] : rest;
    writeFile(gRoot / "data/Tavik Online Installer/user.csv", bytes, userCount);
    writeFile(gRoot / "share/Tavik Audio/Halverd/App/config.txt", bytes + userCount, rest - userCount);
    writeFile(gRoot / "share/Tavik Audio/Tavik Online Installer/App/config.txt", bytes + userCount, rest - userCount);

    const pIOResourceInstance io = createIOResourceInstance();
    for (const char* domain : {"app", "user", "logs", "vst", "NOOVERRIDEuser", "NOREDIRECTuser", "Corvane/user"}) {
        try {
            const std::wstring folder = io->getResourcePath(domain, "");
            if (folder.empty() || folder.back() != L'/') std::abort();
        } catch (const std::exception&) {
            // a clean refusal
        }
    }
    return 0;
}

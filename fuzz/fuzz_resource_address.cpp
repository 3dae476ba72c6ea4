// Resource addresses from outside: the bytes up to the first newline are a domain text,
// the rest a path. Resolution either refuses the address or, for every domain but "raw",
// yields a path inside that domain's folder with no ".." component.
#include "FuzzRerootedTree.h"
#include "MarzelResources.h"
#include "StringUtils.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {
pIOResourceInstance gIO;

bool hasDotDot(const std::wstring& iPath) {
    size_t start = 0;
    while (start <= iPath.size()) {
        const size_t slash = iPath.find(L'/', start);
        const size_t end = slash == std::wstring::npos ? iPath.size() : slash;
        if (end - start == 2 && iPath.compare(start, 2, L"..") == 0) return true;
        if (slash == std::wstring::npos) break;
        start = slash + 1;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzTree::makeRerootedTree("fuzz_resource_address");
    gIO = createIOResourceInstance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string input(reinterpret_cast<const char*>(iData), iSize);
    const size_t split = input.find('\n');
    std::string domain = input.substr(0, split);
    std::string path = split == std::string::npos ? std::string() : input.substr(split + 1);
    domain = domain.substr(0, domain.find('\0'));
    path = path.substr(0, path.find('\0'));
    try {
        const std::wstring result = gIO->getResourcePath(domain.c_str(), path.c_str());
        if (domain == "raw" || domain.empty()) return 0;
        const std::wstring folder = gIO->getResourcePath(domain.c_str(), "");
        if (result.compare(0, folder.size(), folder) != 0 || hasDotDot(result)) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}

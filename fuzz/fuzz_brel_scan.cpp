// A package from outside in the user's folder: the bytes become the file "Pack.brel" of a
// re-rooted user domain, which the resource scanner walks afresh (folder catalog, package
// file catalog, nested packages through their windows); every file it lists is opened and
// read whole as the globals read resources. Each file gives its bytes or a clean exception;
// the walk ends, stays within its bounds, and no read holds more than the package.
#include "FuzzRerootedTree.h"
#include "MarzelResourceCatalogs.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StringUtils.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::filesystem::path gFolder;
pIOResourceInstance gIO;

class cReadEveryFile final : public iScanForResourcesAction {
public:
    explicit cReadEveryFile(size_t iPackageSize) : fPackageSize(iPackageSize) {}
    void forEach(const std::string&, const std::string& iName, const cTQResourceFileSpec& iSpec) override {
        ++fItems;
        if (iName.empty()) return;
        try {
            std::vector<unsigned char> data;
            ReadEntireResourceStream(iSpec.OpenFile().get(), data);
            if (data.size() > fPackageSize) std::abort();
        } catch (const std::exception&) {
            // a clean refusal
        }
    }
    size_t fItems = 0;

private:
    size_t fPackageSize;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gFolder = FuzzTree::makeRerootedTree("fuzz_brel_scan", [] { gIO.reset(); }) / "resources";
    std::filesystem::create_directories(gFolder);
    gIO = createIOResourceInstance();
    gIO->setPath("user", ConvertToWideStringFromUTF8((gFolder.string() + "/").c_str()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    {
        std::ofstream out(gFolder / "Pack.brel", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(iData), static_cast<std::streamsize>(iSize));
    }
    cReadEveryFile reader(iSize);
    auto scanner = createScanForResources();
    scanner->addScanAction(&reader, nullptr);
    scanner->doScan(gIO.get(), "user", false, true, true);  // walked afresh, never cached
    // Every listed item stands for an entry or an opened catalog of the walk.
    if (reader.fItems > 2u * static_cast<size_t>(kMaxScanEntries) + 1) std::abort();
    return 0;
}

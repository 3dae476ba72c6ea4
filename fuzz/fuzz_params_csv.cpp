// Fuzz target for the parameter table: the bytes become "Params.csv" at the top of the
// application domain of a private folder tree, and a new instance's model is built from
// it with room for 1000 objects. The result is a store whose id sets name only its own
// objects, or one of the clean refusals (the store is full, the table is absurdly large).
#include "CSVParser.h"
#include "FuzzRerootedTree.h"
#include "MarzelGlobals.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

constexpr int kCapacity = 1000;

std::filesystem::path gTable;
pMarzelGlobals gGlobals;

[[noreturn]] void failOracle(const char* iWhy, const std::string& iDetail) {
    std::fprintf(stderr, "oracle: %s: %s\n", iWhy, iDetail.c_str());
    std::abort();
}

bool isCleanRefusal(const char* iText) {
    return std::strstr(iText, "model store full") != nullptr ||
           std::strncmp(iText, "CSVParser() Table too large: ", 29) == 0 ||
           std::strncmp(iText, "createModelForNewInstance() Set too large: ", 43) == 0;
}

// Every set column of the header names an object listing whole ids of existing objects.
void checkStore(const Model::pStore& iStore, const std::string& iText) {
    const int32_t count = iStore->getObjectCount();
    if (count > kCapacity) failOracle("store beyond its capacity", std::to_string(count));
    const std::string table = iText.substr(0, iText.find('\0'));
    const CSVParser<char> parsed(table.data(), static_cast<int64_t>(table.size()), ',', '"', '\r', '\n');
    for (int32_t c = 3; c < parsed.GetColumnCount(); ++c) {
        const char* name = parsed.GetCell(0, c);
        if (std::strncmp(name, "Set_", 4) != 0) continue;
        const int32_t id = iStore->nameToId(name);
        if (id < 0 || iStore->getType(id) != Model::kTypeString) failOracle("set missing", name);
        const int32_t size = iStore->getStringSize(id);
        if (size % 4 != 0) failOracle("set of partial ids", name);
        std::string bytes(static_cast<size_t>(size), '\0');
        iStore->getString(id, bytes.data(), size);
        for (int32_t i = 0; i < size; i += 4) {
            int32_t member = 0;
            std::memcpy(&member, bytes.data() + i, 4);
            if (member < 0 || member >= count) failOracle("set member out of range", name);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto root = FuzzTree::makeRerootedTree("fuzz_params_csv", [] { gGlobals.reset(); });
    gTable = root / "share/Tavik Audio/Halverd/App/Params.csv";
    std::filesystem::create_directories(gTable.parent_path());
    // A top-level flat name is found without a rescan, so one globals object serves every run.
    gGlobals = getMarzelGlobals();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    {
        std::ofstream out(gTable, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(iData), static_cast<std::streamsize>(iSize));
    }
    try {
        Model::pStore store = gGlobals->createModelForNewInstance(kCapacity);
        checkStore(store, std::string(reinterpret_cast<const char*>(iData), iSize));
    } catch (const std::exception& e) {
        if (!isCleanRefusal(e.what())) failOracle("unexpected error", e.what());
    } catch (...) {
        failOracle("not a std::exception", "");
    }
    return 0;
}

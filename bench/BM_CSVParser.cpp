// CSV parser on a 10 MB table shaped like the parameter table, against libcsv building the
// same rows and cells through its callbacks. Ours should be no slower than 1.5x libcsv.
#include "CSVParser.h"

#include <benchmark/benchmark.h>
#include <csv.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// glibc returns freed heap to the system once the top of the heap passes a threshold that it
// adapts as it goes; whether a 40 MB table is faulted in afresh every iteration then depends
// on allocation order, not on the parser. Fixed thresholds measure both parsers alike.
const bool kMallocFixed = [] {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    return true;
}();

const std::string& paramsLikeTable() {
    static const std::string text = [] {
        std::string out = "SymbolName,Default,Type,HostTextStyle,Set_State,Set_HostExposed,Comment\r\n";
        char line[256];
        for (int i = 0; out.size() < 10u * 1024u * 1024u; ++i) {
            std::snprintf(line, sizeof line, "Param_%d,%g,%s,\"%%.%df dB\",%d,%d,\"gain, \"\"%d\"\" stage\"\r\n", i,
                          (i % 100) * 0.01, (i % 3) ? "float" : "string", i % 3, i % 2, (i / 2) % 2, i);
            out += line;
        }
        return out;
    }();
    return text;
}

void BM_CSVParser(benchmark::State& iState) {
    const std::string& text = paramsLikeTable();
    for (auto _ : iState) {
        CSVParser<char> parser(text.data(), static_cast<int64_t>(text.size()), ',', '"', '\r', '\n');
        benchmark::DoNotOptimize(parser.fRows.data());
    }
    iState.SetBytesProcessed(int64_t(iState.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_CSVParser)->Unit(benchmark::kMillisecond);

struct cLibcsvTable {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
};

void onCell(void* iCell, size_t iLength, void* iTable) {
    static_cast<cLibcsvTable*>(iTable)->row.emplace_back(static_cast<const char*>(iCell), iLength);
}

void onRow(int, void* iTable) {
    auto* table = static_cast<cLibcsvTable*>(iTable);
    table->rows.push_back(std::move(table->row));
    table->row = {};
    table->row.reserve(table->rows.front().size());
}

void BM_Libcsv(benchmark::State& iState) {
    const std::string& text = paramsLikeTable();
    for (auto _ : iState) {
        csv_parser parser;
        csv_init(&parser, 0);
        cLibcsvTable table;
        csv_parse(&parser, text.data(), text.size(), onCell, onRow, &table);
        csv_fini(&parser, onCell, onRow, &table);
        csv_free(&parser);
        benchmark::DoNotOptimize(table.rows.data());
    }
    iState.SetBytesProcessed(int64_t(iState.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Libcsv)->Unit(benchmark::kMillisecond);

} // namespace

// Tab-separated table on arbitrary bytes: parse, then every typed getter over the whole
// table and one row and column beyond it.
#include "MQShared.h"
#include "TQExceptions.h"

#include <algorithm>
#include <cstdint>
#include <string>

// Each raise writes a stack back-trace to the log, so each required getter is called until
// its first raise only; the optional getters cover every position.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    cTQTable table(0, 0);
    cTQTable::ParseTabSeparatedString(std::string(reinterpret_cast<const char*>(iData), iSize), table);
    const int32_t rows = table.GetRowCount();
    int32_t widest = 0;
    for (int32_t r = 0; r < rows; ++r) widest = std::max(widest, table.GetColumnCount(r));
    bool raised[3] = {false, false, false};
    const auto required = [&raised](int iKind, auto&& iCall) {
        if (raised[iKind]) return;
        try {
            iCall();
        } catch (const xTQFormatException&) {
            raised[iKind] = true;
        }
    };
    for (int32_t r = -1; r <= rows; ++r) {
        for (int32_t c = -1; c <= widest; ++c) {
            table.Exists(r, c);
            table.GetOptionalString(r, c, "");
            table.GetOptionalInt(r, c, 0);
            table.GetOptionalDouble(r, c, 0);
            required(0, [&] { table.GetRequiredString(r, c, "s"); });
            required(1, [&] { table.GetRequiredInt(r, c, "i"); });
            required(2, [&] { table.GetRequiredDouble(r, c, "d"); });
        }
    }
    return 0;
}

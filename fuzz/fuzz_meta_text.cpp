// Meta spec texts from scripts: parsed with and without the quoted section, then every
// value of interest scaled and printed into a bounded buffer.
#include "Model.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string spec(reinterpret_cast<const char*>(iData), iSize);  // ends at its first zero byte
    const float xs[] = {-1.0f, 0.0f, 0.5f, 1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
    for (const bool strings : {false, true}) {
        Model::cMetaData meta;
        Model::parseMetaSpec(spec.c_str(), &meta, strings);
        char buffer[256];
        for (const float x : xs) {
            const int32_t n = meta.scaleAndFormatValue(buffer, sizeof buffer, x);
            if (std::strlen(buffer) >= sizeof buffer || n < 0) __builtin_trap();
            if (meta.fScaleData.fScaleR) (void)meta.fScaleData.fScaleR(x, &meta.fScaleData);
        }
    }
    return 0;
}

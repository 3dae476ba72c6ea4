// WAV reader over arbitrary bytes: header parsing, then every frame as floats and integers.
#include "FuzzByteReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    fuzzAudioReader<PemAudioFiles::WAVReader>(iData, iSize);
    return 0;
}

// sdFileReadMemory: reads never leave [data, data + length).
#include "sdFile.h"

#include <cstring>

int sdFileReadMemory::advance(int iCount) {
    // A negative count or position would move or read before the data: nothing happens.
    if (iCount < 0 || position < 0) return 0;
    const int remaining = length - position;
    const int n = iCount < remaining ? iCount : remaining;
    position += n;
    return n;
}

int sdFileReadMemory::Stream(void* buffer, int count) {
    const int start = position;
    const int n = advance(count);
    if (n > 0) std::memcpy(buffer, data + start, static_cast<size_t>(n));
    return n;
}

int sdFileReadMemory::Skip(int count) { return advance(count); }

// SOLK reader and block decoders over arbitrary bytes. The first byte splits the rest: 0 means
// no head file, any other value b makes the first (rest × b / 255) bytes the ".pre" head file
// of the rest. A file that parses has every cluster loaded and every block decoded by the
// vector decoder and the scalar reference: both must give the same finite frames. Parsing may
// fail only with the reader's own exceptions.
#include "SOLKSample.h"
#include "TQExceptions.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace {

class cFuzzStream final : public iAESampleInputStream {
public:
    cFuzzStream(const uint8_t* iData, size_t iSize) : fData(iData), fSize(iSize) {}
    int64_t GetFullSize() override { return static_cast<int64_t>(fSize); }
    void Seek(int64_t iPosition) override { fPosition = iPosition; }
    void Read(int iCount, unsigned char* oBuffer) override {
        ReadRandom(fPosition, iCount, oBuffer);
        fPosition += iCount;
    }
    void ReadRandom(int64_t iPosition, int iCount, unsigned char* oBuffer) override {
        if (iPosition < 0 || iCount < 0 || static_cast<uint64_t>(iPosition) + static_cast<uint64_t>(iCount) > fSize)
            throw xTQEOFException("End of file error (trying to read beyond end of file)");
        if (iCount > 0) std::memcpy(oBuffer, fData + iPosition, static_cast<size_t>(iCount));
    }

private:
    const uint8_t* fData;
    size_t fSize;
    int64_t fPosition = 0;
};

void checkClusters(cSOLKSample& iSample) {
    static float vectorLeft[kSOLKFramesPerCluster], vectorRight[kSOLKFramesPerCluster];
    static float scalarLeft[kSOLKFramesPerCluster], scalarRight[kSOLKFramesPerCluster];
    for (int c = 0; c < iSample.GetClusterCount(); ++c) {
        iSample.LoadCluster(c);  // the streams hold the parsed data region: reads cannot fail
        const int blocks = iSample.RenderBlocks(c, 0, 32, vectorLeft, vectorRight);
        iSample.RenderBlocks(c, 0, 32, scalarLeft, scalarRight, &DecompressStereoBlockScalar);
        if (blocks != 32) std::abort();
        if (std::memcmp(vectorLeft, scalarLeft, sizeof vectorLeft) != 0) std::abort();
        if (std::memcmp(vectorRight, scalarRight, sizeof vectorRight) != 0) std::abort();
        for (int i = 0; i < kSOLKFramesPerCluster; ++i)
            if (!std::isfinite(vectorLeft[i]) || !std::isfinite(vectorRight[i])) std::abort();
        float left[128], right[128];  // two blocks remain from block 30
        if (iSample.RenderBlocks(c, 30, 5, left, right) != 2) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize < 1) return 0;
    const size_t restSize = iSize - 1;
    const uint8_t* rest = iData + 1;
    const size_t headSize = restSize * iData[0] / 255;
    pAESampleInputStream file = std::make_shared<cFuzzStream>(rest, restSize);
    pAESampleInputStream head = iData[0] ? std::make_shared<cFuzzStream>(rest, headSize) : nullptr;
    std::unique_ptr<cSOLKSample> sample;
    try {
        sample = std::make_unique<cSOLKSample>(file, head);
    } catch (const xTQException&) {   // format and end-of-file errors
        return 0;
    } catch (const xEOFException&) {  // a table shorter than it says (cannot happen: checked)
        std::abort();
    } catch (const std::exception& e) {
        if (typeid(e) != typeid(std::exception)) std::abort();  // channel count, negative offset
        return 0;
    }
    checkClusters(*sample);
    return 0;
}

// Publications of decoded audio and the slots of the two hand-over records.
#include "MarzelGUIAudio.h"

#include "SampleDataRegistry.h"

#include <vector>

namespace {

bool hasZeroByte(uint64_t iToken) {
    for (int i = 0; i < 8; ++i)
        if (((iToken >> (8 * i)) & 0xFFu) == 0) return true;
    return false;
}

} // namespace

cPublishedWav::cPublishedWav(const pWavPin& iPin) : fData(iPin ? iPin->get() : nullptr) {
    std::vector<cSampleChannel> channels;
    if (fData != nullptr && fData->fChannelRanges.size() >= 2 * static_cast<size_t>(fData->fChannelCount)) {
        channels.reserve(static_cast<size_t>(fData->fChannelCount));
        // A sound without frames may have no storage; its frame count of 0 is never read.
        static const float kNoFrames = 0.0f;
        for (int c = 0; c < fData->fChannelCount; ++c) {
            const float* first = fData->fChannelRanges[2 * size_t(c)];
            if (fData->fFrameCount > 0 && first != nullptr)
                channels.push_back({first, fData->fFrameCount});
            else
                channels.push_back({&kNoFrames, 0});
        }
    }
    // The registry keeps the pin, and with it the samples, until no block reads them.
    fToken = SampleDataRegistry_instance().publish(std::move(channels), static_cast<float>(fData ? fData->fSampleRate : 0),
                                                   iPin);
}

cPublishedWav::~cPublishedWav() { SampleDataRegistry_instance().retire(fToken); }

std::string cWavHandOverSlot::set(tValue iValue) {
    fValue = std::move(iValue);
    char record[kSampleRecordSize];
    SampleRecord_write(fValue->token(), record);
    return std::string(record, sizeof(record));
}

std::string cRootHandOverSlot::set(tValue iValue) {
    uint64_t token = fSlot.set(iValue);
    // The token travels in a model string, which readers may take as text up to its first
    // zero byte: a token with a zero byte is exchanged for another one.
    while (hasZeroByte(token)) token = fSlot.set(iValue);
    return AudioRootRegistry::toBytes(token);
}

pPublishedWav cSwapWavData::publicationOf(const cMarzelSampleData* iData) const {
    for (const pPublishedWav* value : {&pending(), &slot(0).value(), &slot(1).value()})
        if (*value && (*value)->data() == iData) return *value;
    return nullptr;
}

// The mapping filter block: parameters from the model, events through the filter, the pedal
// window moved on by batches that were not pulled.
#include "BlockMidiFilterMap.h"

#include "BlockNumbers.h"
#include "LogUtils.h"

#include <algorithm>
#include <limits>

namespace Block {

namespace {
constexpr int32_t kBatchClockWrap = 1 << 24;
}

cMidiFilterMapBlock::cMidiFilterMapBlock(const cCreateArguments& iArgs)
    : abcMidiFilter(iArgs), fMapping(iArgs.fModel, iArgs.fModelPrefix, iArgs.fArgString) {
    const std::string& prefix = iArgs.fModelPrefix;
    const std::string setName = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
    cTQMidiFilterEdrummingandCustomMapping& filter = fMapping.getFilter();
    char name[kMidiFilterMapNameBytes];
    for (int i = 0; i < filter.GetParamCount(); ++i) {
        name[0] = 0;
        filter.GetParamInternalName(i, name);
        Model::initMetaParams(iArgs.fModel, iArgs.fAddToParamSet, setName, prefix + name, iArgs.fAddToStateSet, 0.0f);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiFilterMapBlock::processMidiEvents(cMidiBatchBuffer& iInput) {
    fMapping.flush();
    cTQMidiFilterEdrummingandCustomMapping& filter = fMapping.getFilter();
    int32_t elapsed = iInput.fBatchTime - fPrevBatchTime;
    if (elapsed < 0) elapsed += kBatchClockWrap;
    fPrevBatchTime = iInput.fBatchTime;
    if (elapsed > kBatchFrames) {
        // Batches that were not pulled: the pedal window moves on by the time that passed.
        filter.ProcessMidiEventsBegin(elapsed - kBatchFrames);
        filter.ProcessMidiEventsEnd();
    }
    filter.ProcessMidiEventsBegin(kBatchFrames);
    int32_t lastTime = 0;
    for (int32_t i = 0; i < iInput.fNumEvents; ++i) {
        const PlugWrap::cMidiEvent& in = iInput.fEvents[i];
        if (!isDataByte(in.fData1) || !isDataByte(in.fData2)) {
            emit(in);  // such bytes index no table: passed on as they came
            continue;
        }
        // The window needs ascending times within the batch; the events keep their offsets.
        lastTime = std::max(lastTime, std::clamp(in.fSampleOffset, 0, kBatchFrames));
        cTQSequencerEvent event;
        event.fTime = lastTime;
        event.fStatus = in.fStatus;
        event.fData1 = in.fData1;
        event.fData2 = in.fData2;
        bool generated = false;
        if (!filter.ProcessMidiEvent(event, generated, true)) continue;
        PlugWrap::cMidiEvent out = in;
        out.fStatus = event.fStatus;
        out.fData1 = event.fData1;
        out.fData2 = event.fData2;
        emit(out);
        if (generated) {
            if (out.fSampleOffset < std::numeric_limits<int32_t>::max()) ++out.fSampleOffset;
            out.fStatus = static_cast<uint8_t>((out.fStatus & 0x0F) | 0x80);
            emit(out);
        }
    }
    filter.ProcessMidiEventsEnd();
}

pBlock createMidiFilterMapBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiFilterMapBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiFilterMapBlock>(iArgs);
}

} // namespace Block

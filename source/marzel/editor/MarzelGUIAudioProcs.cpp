// The window's audio procedures: the list of loaded audio files and what scripts read of it,
// the loop splicing with the offline hit finder, the comparison of two files, the audio
// recorder of the graph, the sample library scan, and the hand-over of decoded audio to the
// sample-playing blocks (swapWavData). Every audio index, channel, range and object name is
// checked: a bad one raises an error naming the procedure and the value, before anything is
// read or written.
#include "MarzelGUI.h"

#include "AudioScratchPad.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelGUIArguments.h"
#include "MarzelGUIAudio.h"
#include "MarzelGlobals.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace EditorArguments;

namespace {

constexpr int kSoundType = 2;
constexpr const char* kNoAudioIndex = ": no such audio index ";
constexpr const char* kNotDecodedAudio = ": no decoded audio at index ";
constexpr const char* kNoChannel = ": no such channel ";
constexpr const char* kBadRange = ": frames outside the audio: offset ";
constexpr const char* kBadCount = ": bad count ";
constexpr const char* kNoStringObject = ": no string object named ";
constexpr const char* kNoFloatObject = ": no number object named ";
constexpr const char* kHandedOver = ": the audio is in use by the audio side: index ";
constexpr const char* kBadPosition = ": bad position ";
constexpr const char* kDeprecatedAddSampleData = "DEPRECATED, is this used? addSampleData";
constexpr const char* kSaveFailed = "Error in saveWaveFileFromAudioRecorder:";
constexpr const char* kSaveFailedUnknown = "Unknown error in saveWaveFileFromAudioRecorder (...)";
// Only a starting capacity for the text of one hit; a longer entry still grows.
constexpr size_t kHitEntryBytes = 4096;

// The procedure's name, as errors start.
const std::string& nameOf(const cLuaGGUIWindow::tArgs& iArguments) { return stringAt(iArguments, 0); }

// Puts the procedure's name in front of the message and the offending value behind it. It never
// returns, so callers go on after their check as if the value were good.
[[noreturn]] void raise(const cLuaGGUIWindow::tArgs& iArguments, const char* iWhat, const std::string& iValue) {
    MARZEL_THROW(std::runtime_error(nameOf(iArguments) + iWhat + iValue));
}

// The id of the object of that name and type; raises when there is none.
int32_t objectOf(const Model::pStore& iStore, const cLuaGGUIWindow::tArgs& iArguments, const std::string& iName,
                 Model::eType iType) {
    // The id is tested before its type is asked for. A missing object and one of the wrong type
    // raise the same message, chosen by the type the caller expected.
    const int32_t id = iStore->nameToId(iName.c_str());
    if (id < 0 || iStore->getType(id) != iType)
        raise(iArguments, iType == Model::kTypeString ? kNoStringObject : kNoFloatObject, iName);
    return id;
}

// The store takes a 32-bit length, so larger data raises before the cast could change it. An empty
// vector may give a null pointer, hence the empty literal for zero bytes.
void setBytes(const Model::pStore& iStore, int32_t iId, const void* iData, size_t iBytes) {
    if (iBytes > size_t(INT32_MAX)) MARZEL_THROW(std::runtime_error("object data too large"));
    iStore->setString(iId, iBytes ? static_cast<const char*>(iData) : "", static_cast<int32_t>(iBytes));
}

// "%.7f" of a value, independent of the process's locale; appended to ioText.
void appendFixed7(std::string& ioText, double iValue) {
    // The worst case is a sign, 309 integer digits, the point and 7 decimals, 318 characters in
    // all. That is why the conversion's error code is not looked at; more decimals would need this
    // size worked out again.
    char digits[400];  // the longest double in fixed notation with 7 decimals fits
    const auto result = std::to_chars(digits, digits + sizeof(digits), iValue, std::chars_format::fixed, 7);
    ioText.append(digits, result.ptr);
}

// One hit of the hit text: "[i] = { peakVal=..., fingerPrint={ ... } },".
void appendHitEntry(std::string& ioText, int32_t iNumber, const hitpoint_s& iHit, float iHalfAmpPos,
                    float iTransientLength) {
    std::string entry;
    entry.reserve(kHitEntryBytes);
    entry.append("[").append(std::to_string(iNumber)).append("] = { peakVal=");
    appendFixed7(entry, iHit.peakVal);
    entry += ", transVal=";
    appendFixed7(entry, iHit.transVal);
    entry.append(", samplePos=").append(std::to_string(iHit.samplePos)).append(", samplePosFrac=");
    appendFixed7(entry, iHit.samplePosFrac);
    entry += ", spectralCentroid=";
    appendFixed7(entry, iHit.spectralCentroid);
    entry += ", halfAmpPos=";
    appendFixed7(entry, iHalfAmpPos);
    entry += ", transientLength=";
    appendFixed7(entry, iTransientLength);
    entry += ", fpEnergy=";
    appendFixed7(entry, iHit.fpEnergy);
    entry += ", fingerPrint={ ";
    for (size_t band = 0; band < std::size(iHit.fingerPrint); ++band) {
        appendFixed7(entry, iHit.fingerPrint[band]);
        // Separates the bands without a comma after the last one. The entry as a whole does end in
        // a comma, which a Lua table constructor accepts after its final element.
        if (band + 1 < std::size(iHit.fingerPrint)) entry += ", ";
    }
    entry += " } },";
    ioText += entry;
}

} // namespace

//==== the list of loaded audio ====

pWavPin cLuaGGUIWindow::pinWavData(const tArgs& iArguments, int32_t iIndex, bool iReload) const {
    // The first of two checks that callers rely on: the index must name an entry of the list, and
    // that entry must hold decoded audio whose tables match its channel and frame counts. Callers
    // therefore index channels and frames without testing the layout again.
    if (iIndex < 0 || size_t(iIndex) >= fWavData.size()) raise(iArguments, kNoAudioIndex, std::to_string(iIndex));
    auto pin = std::make_shared<tWavPin>(fWavData[size_t(iIndex)].fResource, iReload);
    const cMarzelSampleData* data = pin->get();
    // The channel table must cover every channel: everything below indexes through it.
    if (data == nullptr || data->fChannelCount < 1 || data->fFrameCount < 0 ||
        data->fChannelRanges.size() != 2 * size_t(data->fChannelCount) ||
        data->fSamples.size() < size_t(data->fChannelCount) * size_t(data->fFrameCount))
        raise(iArguments, kNotDecodedAudio, std::to_string(iIndex));
    // The decoded data is reached through the pin, so a caller must hold the pin for as long as it
    // uses the data or a pointer taken from it.
    return pin;
}

void cLuaGGUIWindow::procLoadWavFile(const tArgs& iArguments, tArgs& oResults) {
    const std::string& domain = stringAt(iArguments, 1);
    const std::string& name = stringAt(iArguments, 2);
    const bool flat = booleanAt(iArguments, 3);
    // A file that does not exist is an ordinary outcome here: the script gets -1 instead of an
    // error, and the list stays unchanged.
    if (!fGlobals->resourceExists(domain.c_str(), name.c_str(), flat)) {
        oResults.emplace_back(-1);
        return;
    }
    cWavData entry{marzel_getSharedUserResource(kSoundType, domain.c_str(), name.c_str(), flat, ""), domain, name,
                   flat};
    // Entries are appended without a search for an earlier load, so loading one file twice gives
    // two indices. The index returned is zero-based: the first file loaded gets 0.
    fWavData.push_back(std::move(entry));
    oResults.emplace_back(double(fWavData.size() - 1));
}

void cLuaGGUIWindow::procGetWavLength(const tArgs& iArguments, tArgs& oResults) {
    // The temporary pin lives until the end of the full expression, so the frame count is read
    // while the audio is still held.
    oResults.emplace_back(pinWavData(iArguments, integerAt(iArguments, 1), false)->get()->fFrameCount);
}

void cLuaGGUIWindow::procGetWavRate(const tArgs& iArguments, tArgs& oResults) {
    oResults.emplace_back(pinWavData(iArguments, integerAt(iArguments, 1), false)->get()->fSampleRate);
}

// Looks through the hand-over records for one that keeps this decoded audio, whether still pending
// or in either slot. The match is by the data's address, not by list index.
bool cLuaGGUIWindow::isHandedOver(const cMarzelSampleData* iData) const {
    for (const auto& [ackId, record] : fPendingWavSwaps)
        if (record->publicationOf(iData)) return true;
    return false;
}

void cLuaGGUIWindow::procAddSampleData(const tArgs& iArguments, tArgs&) {
    Tavik::alert(kDeprecatedAddSampleData);
    const int32_t sourceIndex = integerAt(iArguments, 1);
    const int32_t sourceOffset = integerAt(iArguments, 2);
    const int32_t sourceChannel = integerAt(iArguments, 3);
    const int32_t count = integerAt(iArguments, 4);
    const int32_t targetIndex = integerAt(iArguments, 5);
    const int32_t targetOffset = integerAt(iArguments, 6);
    const int32_t targetChannel = integerAt(iArguments, 7);
    // Just the sign of this argument matters: positive fades in, negative fades out, and zero or
    // no argument mixes at constant gain.
    const int32_t fade = has(iArguments, 8) ? integerAt(iArguments, 8) : 0;
    const float gain = has(iArguments, 9) ? float(numberAt(iArguments, 9)) : 1.0f;
    // Each pin holds its audio for the length of the call.
    const pWavPin source = pinWavData(iArguments, sourceIndex, false);
    const pWavPin target = pinWavData(iArguments, targetIndex, false);
    // Mixing into audio that the audio side may read would race with its playback.
    if (isHandedOver(target->get())) raise(iArguments, kHandedOver, std::to_string(targetIndex));
    if (count < 0) raise(iArguments, kBadCount, std::to_string(count));
    const struct {
        const cMarzelSampleData* data;
        int32_t channel, offset;
    } kEnds[] = {{source->get(), sourceChannel, sourceOffset}, {target->get(), targetChannel, targetOffset}};
    // Both ends are checked before a sample is written. The sum is taken in 64 bits because an
    // offset near the 32-bit maximum plus the count would overflow. With 100 frames and offset 90,
    // a count of 10 passes and 11 raises.
    for (const auto& end : kEnds) {
        if (end.channel < 0 || end.channel >= end.data->fChannelCount)
            raise(iArguments, kNoChannel, std::to_string(end.channel));
        if (end.offset < 0 || int64_t(end.offset) + count > end.data->fFrameCount)
            raise(iArguments, kBadRange, std::to_string(end.offset) + ", count " + std::to_string(count));
    }
    // Nothing to mix, and the step below would divide by zero.
    if (count == 0) return;
    // The channel table holds two pointers per channel and the even one is the channel's first
    // frame, so channel 1 is found at element 2.
    const float* s = source->get()->fChannelRanges[2 * size_t(sourceChannel)] + sourceOffset;
    float* d = target->get()->fChannelRanges[2 * size_t(targetChannel)] + targetOffset;
    // The fade is exponential, spreading three powers of ten over the range. For a fade-in of 3
    // frames the step is 1 and the weights are 0.01, 0.1 and 1 times the gain. A fade-out ends at
    // 0.001 times the gain.
    const float step = 3.0f / float(count);
    for (int32_t k = 0; k < count; ++k) {
        float weight = gain;
        if (fade > 0)
            weight = gain * 0.001f * std::pow(10.0f, float(k + 1) * step);
        else if (fade < 0)
            weight = gain * 0.001f * std::pow(10.0f, float(count - 1 - k) * step);
        d[k] += weight * s[k];
    }
}

//==== loop splicing and comparison ====

void cLuaGGUIWindow::procSpliceLoop(const tArgs& iArguments, tArgs& oResults) {
    const std::string& domain = stringAt(iArguments, 1);
    const std::string& name = stringAt(iArguments, 2);
    const bool flat = booleanAt(iArguments, 3);
    const int32_t points = integerAt(iArguments, 4);
    // The three target objects are resolved before the file is decoded, so a misspelt object name
    // raises before any work is done or any object is written.
    const int32_t hitsId = objectOf(fStore, iArguments, stringAt(iArguments, 5), Model::kTypeString);
    const int32_t peaksId = objectOf(fStore, iArguments, stringAt(iArguments, 6), Model::kTypeString);
    const int32_t onsetsId = objectOf(fStore, iArguments, stringAt(iArguments, 7), Model::kTypeString);
    const float corner = float(numberAt(iArguments, 8));
    const float sensitivity = float(numberAt(iArguments, 9));
    const float spacing = float(numberAt(iArguments, 10));

    std::vector<float> samples;
    int32_t channels = 0, rate = 0;
    parseWavFromMarzelResource(domain.c_str(), name.c_str(), flat, samples, &channels, &rate);
    // Two channels or more: the mean of channels 0 and 1 of every frame.
    std::vector<float> mixed;
    if (channels >= 2) {
        // The samples are interleaved, so frame k starts at k times the channel count. With 6
        // channels, 12 samples make 2 frames, and channels 2 to 5 do not enter the mix.
        const size_t frames = samples.size() / size_t(channels);
        mixed.resize(frames);
        for (size_t k = 0; k < frames; ++k)
            mixed[k] = (samples[k * size_t(channels)] + samples[k * size_t(channels) + 1]) * 0.5f;
    } else {
        mixed = std::move(samples);
    }
    if (mixed.size() > size_t(INT32_MAX)) MARZEL_THROW(std::runtime_error("spliceLoop: file too long"));
    // The splicer takes an array of channel pointers; after the mix there is exactly one channel,
    // so the address of this single pointer serves as the array.
    float* channel = mixed.data();
    fSplicer.processAudio(&channel, 1, rate, int(mixed.size()), points, corner, sensitivity, spacing);

    const std::vector<hitpoint_s>& hits = fSplicer.getHits();
    // The hits are stored as the raw bytes of the structures, so whatever reads this object must
    // use the same layout of hitpoint_s.
    setBytes(fStore, hitsId, hits.data(), hits.size() * sizeof(hitpoint_s));
    setBytes(fStore, peaksId, fSplicer.getPeakOverview().data(), fSplicer.getPeakOverview().size() * sizeof(float));
    setBytes(fStore, onsetsId, fSplicer.getOnsetOverview().data(),
             fSplicer.getOnsetOverview().size() * sizeof(float));

    // Builds the hits as the text of a Lua table. Hits are numbered from 1 in the text but from 0
    // in the splicer's calls; without hits the result is "{}".
    std::string text = "{";
    for (size_t i = 0; i < hits.size(); ++i)
        appendHitEntry(text, int32_t(i + 1), hits[i], fSplicer.getTransientHalfAmpPos(int(i)),
                       fSplicer.getTransientLengthMeasure(int(i)));
    text += "}";
    oResults.emplace_back(std::move(text));
    oResults.emplace_back(double(mixed.size()));
}

void cLuaGGUIWindow::procCompareWavFiles(const tArgs& iArguments, tArgs& oResults) {
    std::vector<float> files[2];
    int32_t channels[2] = {0, 0};
    // Each file takes three arguments: 1 to 3 for the first, 4 to 6 for the second. The null
    // pointer stands where the sample rate would go, so rates play no part in the comparison.
    for (size_t f = 0; f < 2; ++f)
        parseWavFromMarzelResource(stringAt(iArguments, 1 + 3 * f).c_str(), stringAt(iArguments, 2 + 3 * f).c_str(),
                                   booleanAt(iArguments, 3 + 3 * f), files[f], &channels[f], nullptr);
    // This value remains the answer when the files cannot be compared: no samples, different
    // lengths or different channel counts. Identical files give 0. It is not an upper limit, since
    // samples of 1 and -1 differ by 2.
    float largest = 1.0f;
    if (!files[0].empty() && files[0].size() == files[1].size() && channels[0] == channels[1]) {
        largest = 0.0f;
        for (size_t k = 0; k < files[0].size(); ++k) {
            const float difference = std::fabs(files[0][k] - files[1][k]);
            if (difference > largest) largest = difference;  // not a number: passed over
        }
    }
    oResults.emplace_back(largest);
}

//==== the audio recorder and the sample library ====

void cLuaGGUIWindow::procSaveWaveFileFromAudioRecorder(const tArgs& iArguments, tArgs& oResults) {
    const std::string& path = stringAt(iArguments, 1);
    const float fade = has(iArguments, 2) ? float(numberAt(iArguments, 2)) : 0.0f;
    const int32_t start = has(iArguments, 3) ? integerAt(iArguments, 3) : 0;
    const int32_t end = has(iArguments, 4) ? integerAt(iArguments, 4) : 0;
    const bool circular = has(iArguments, 5) ? booleanAt(iArguments, 5) : false;
    // The recorder takes frame positions, which are never negative.
    for (const int32_t position : {start, end})
        if (position < 0) raise(iArguments, kBadPosition, std::to_string(position));
    Model::iAudioScratchPad* recorder = fStore->getAudioScratchPad();
    // Without a recorder or a recording the procedure returns no result, just as it does after a
    // successful save; a result appears only when saving raised.
    if (recorder == nullptr || !recorder->haveRecording()) return;
    unsigned int size = 0;
    // The buffer belongs to the recorder's allocator and must go back through freeWaveFile, which
    // is why the early return below frees a non-null buffer of size 0 too.
    unsigned char* bytes = recorder->createWaveFile(size, fade, unsigned(start), unsigned(end), circular);
    if (bytes == nullptr || size == 0) {
        if (bytes != nullptr) recorder->freeWaveFile(bytes);
        return;
    }
    // Both handlers turn a failure into a result string instead of letting it travel on, so
    // control reaches the release of the buffer below.
    try {
        fGlobals->saveRawResource("user", path.c_str(), false, reinterpret_cast<const char*>(bytes), size);
    } catch (const std::exception& e) {
        oResults.emplace_back(std::string(kSaveFailed) + e.what());
    } catch (...) {
        oResults.emplace_back(kSaveFailedUnknown);
    }
    recorder->freeWaveFile(bytes);
}

void cLuaGGUIWindow::procGetWavePointsFromAudioRecorder(const tArgs& iArguments, tArgs&) {
    const int32_t id = objectOf(fStore, iArguments, stringAt(iArguments, 1), Model::kTypeString);
    const int32_t points = integerAt(iArguments, 2);
    float start = has(iArguments, 3) ? float(numberAt(iArguments, 3)) : 0.0f;
    float end = has(iArguments, 4) ? float(numberAt(iArguments, 4)) : 1.0f;
    const bool absolute = has(iArguments, 5) ? booleanAt(iArguments, 5) : false;
    if (points < 0) raise(iArguments, kBadCount, std::to_string(points));
    Model::iAudioScratchPad* recorder = fStore->getAudioScratchPad();
    if (recorder == nullptr) return;
    // Relative positions are fractions of the recording: 0.25 of 48000 frames becomes 12000.
    // Absolute positions are passed on as given.
    if (!absolute) {
        const float frames = float(recorder->getSampleSize());
        start *= frames;
        end *= frames;
    }
    std::vector<float> values;
    // The conversion raises for NaN or a position outside 32 bits, and does so before the target
    // object is written.
    recorder->getWavePoints(truncateToInt32(start), truncateToInt32(end), absolute, points, values);
    setBytes(fStore, id, values.data(), values.size() * sizeof(float));
}

void cLuaGGUIWindow::procScanAndManageSamples(const tArgs& iArguments, tArgs&) {
    std::vector<std::string> domains;
    // Only the table's values are used; its keys are ignored. A value that is not a string raises
    // here, before the scan starts.
    for (const auto& [key, value] : at(iArguments, 1).tableRef()) domains.push_back(value.asString());
    fGlobals->scanAndManageSamples(domains);
}

//==== the hand-over of decoded audio ====

void cLuaGGUIWindow::procSwapWavData(const tArgs& iArguments, tArgs&) {
    const int32_t index = integerAt(iArguments, 1);
    const std::string& name = stringAt(iArguments, 2);
    const bool reload = has(iArguments, 3) ? booleanAt(iArguments, 3) : false;
    // The one caller that can ask for a reload; the other procedures here pin the audio with
    // false.
    const pWavPin pin = pinWavData(iArguments, index, reload);
    const int32_t targetId = objectOf(fStore, iArguments, name, Model::kTypeString);
    // The acknowledgement object is found by name: a target called "kick" needs a number object
    // "kickCount". Both are resolved before a publication or a record is made.
    const int32_t ackId = objectOf(fStore, iArguments, name + "Count", Model::kTypeFloat);
    auto found = fPendingWavSwaps.find(ackId);
    // The same decoded audio keeps the token it was handed over with; other audio is published
    // now, so that a failure leaves the record as it was.
    pPublishedWav published = found == fPendingWavSwaps.end() ? nullptr : found->second->publicationOf(pin->get());
    // The publication shares the pin, so the audio stays loaded after this procedure's own pin is
    // gone.
    if (!published) published = std::make_shared<const cPublishedWav>(pin);
    if (found == fPendingWavSwaps.end()) {
        // Created on the first hand-over to this target and reused afterwards, so the listener is
        // added once per record. Both the listener and the map entry are in place before the offer
        // below writes, so the acknowledgement of that first write finds its record.
        auto record = std::make_unique<cSwapWavData>(targetId, ackId, nullptr);
        fStore->addListener(fWindowHandle, ackId, kWavAcknowledged, nullptr, false);
        found = fPendingWavSwaps.emplace(ackId, std::move(record)).first;
    }
    // Writes at once when no write is in flight. Otherwise the publication waits for the
    // acknowledgement, replacing one already waiting: of three quick swaps, the second is dropped
    // and the third follows the first.
    found->second->offer(fStore, std::move(published));
}

// The instance's audio path (prepare, process, transport), its latency, channel layout and
// channel names, and the editor's geometry, timing and creation.
#include "MarzelInstance.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelAudio.h"
#include "MarzelGUI.h"
#include "MarzelGlobals.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Runs the audio engine on the host's blocks and answers the host's questions about latency,
// channels and editor size from values in the store. A block passes through process in a fixed
// order: time measurement, queued model changes, Lua notifications, engine. An exception turns the
// block into silence and leaves a report that idle shows later, which is why readyAudioReports has
// to run before audio starts. Store, engine and editor owner can each be missing after a failed
// boot, so keep the null tests ahead of their use.
constexpr const char* kPrepareException = "cMarzelInstance::prepare exception: ";
constexpr const char* kPrepareUnknown = "cMarzelInstance::prepareunknown exception";
constexpr const char* kProcessException = "cMarzelInstance::process exception: ";
constexpr const char* kProcessUnknown = "cMarzelInstance::processunknown exception";
constexpr int32_t kBatchFrames = 64;
constexpr int32_t kBlocksPerHistoryEntry = 32;  // an entry once more than this were measured
constexpr int32_t kReportBytes = 1024;

int64_t nowMicroseconds() noexcept {
    // A steady clock does not follow changes of the system time, so the difference of two readings
    // cannot turn negative.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// audio thread: the outputs of a failed or engine-less block become silence.
void silence(int32_t iFrames, float** iChannels, int32_t iOutCount) noexcept {
    // The frame count is tested before the cast to size_t, where a negative count would become a
    // huge length for memset. A null channel is skipped, and channels from iOutCount on are left
    // as they are.
    if (iChannels == nullptr || iFrames <= 0) return;
    for (int32_t c = 0; c < iOutCount; ++c)
        if (iChannels[c] != nullptr) std::memset(iChannels[c], 0, sizeof(float) * static_cast<size_t>(iFrames));
}

// audio thread: hands the alert text over to the message thread, no allocation. The general
// messages are copied at load time of the first instance, off the audio thread.
struct cGeneralMessages {
    static constexpr int kLongest = 511;  // characters kept of each
    char fPlain[kLongest + 1];
    char fOutOfMemory[kLongest + 1];
    cGeneralMessages() {
        // The texts alone: a call stack here would only show this boot.
        std::snprintf(fPlain, sizeof fPlain, "%s", Tavik::getGeneralErrorText(false).c_str());
        // Fetched now because the strings behind it need memory, which may be gone when this text
        // is wanted.
        std::snprintf(fOutOfMemory, sizeof fOutOfMemory, "%s", Tavik::getGeneralErrorText(true).c_str());
    }
};
const cGeneralMessages& generalMessages() {
    // The first call builds the strings and later calls only read them. Without the early call
    // from readyAudioReports, the first failing block would do this work on the audio thread.
    static const cGeneralMessages sMessages;
    return sMessages;
}

void reportProcessFailure(bool iOutOfMemory, const char* iWhat) noexcept {
    // A general message is never longer than its array keeps, so it and the words after it
    // always fit; only the end of a long exception text can be cut.
    constexpr int kLongest = cGeneralMessages::kLongest;
    static_assert(kLongest + std::char_traits<char>::length(kProcessException) < kReportBytes);
    static_assert(kLongest + std::char_traits<char>::length(kProcessUnknown) < kReportBytes);
    // The buffer lives on the stack, so reporting needs no heap even after a bad_alloc. With the
    // longest general message, 511 + 36 characters are taken before the exception text, which
    // leaves it 476 of the 1023 that fit.
    char text[kReportBytes];
    const cGeneralMessages& messages = generalMessages();
    const char* general = iOutOfMemory ? messages.fOutOfMemory : messages.fPlain;
    if (iWhat)
        std::snprintf(text, sizeof text, "%.*s%s%s", kLongest, general, kProcessException, iWhat);
    else
        std::snprintf(text, sizeof text, "%.*s%s", kLongest, messages.fPlain, kProcessUnknown);
    Tavik::reportFromAudioThread(text, true);
}

} // namespace

//==== audio ====

void cMarzelInstance::readyAudioReports() { generalMessages(); }

void cMarzelInstance::prepare(int32_t iInChannels, int32_t iOutChannels, float iSampleRate, int32_t iMaxFrames) {
    Tavik::cScopeTrace scope(true);
    scope("virtual void cMarzelInstance::prepare(int32_t, int32_t, float, int32_t)");
    // Without an engine there is nothing to prepare; process then writes silence. An exception
    // from the engine ends in this method and is shown at once, whereas process has to defer its
    // alert to idle.
    if (!fEngine) return;
    try {
        fEngine->prepare(iInChannels, iOutChannels, iSampleRate, iMaxFrames);
    } catch (const std::bad_alloc& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(true) + kPrepareException + e.what()).c_str());
    } catch (const std::exception& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kPrepareException + e.what()).c_str());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kPrepareUnknown).c_str());
    }
}

void cMarzelInstance::updateTransport(float iTempo, int32_t iNumerator, int32_t iDenominator, bool iPlaying,
                                      double iPositionInQuarters, bool iJump) {
    Tavik::cScopeTrace scope(true, true);
    scope("virtual void cMarzelInstance::updateTransport(float, int32_t, int32_t, bool, double, bool)");
    if (fEngine) fEngine->updateTransport(iTempo, iNumerator, iDenominator, iPlaying, iPositionInQuarters, iJump);
}

void cMarzelInstance::stopTransport() {
    Tavik::cScopeTrace scope(true);
    scope("virtual void cMarzelInstance::stopTransport()");
    if (fEngine) fEngine->stopTransport();
}

void cMarzelInstance::measureStart() noexcept {
    if (!fMeasuring) return;
    // The averages are written at the start of a later block, before the clock starts, so the
    // store writes here do not count as processing time of that outer block. The test on the block
    // count also keeps the division below away from zero.
    if (fMeasuredBlocks > kBlocksPerHistoryEntry && fMeasuredHistory.fBaseId >= 0 && !fMeasuredHistory.fIds.empty()) {
        const int32_t size = static_cast<int32_t>(fMeasuredHistory.fIds.size());
        // The base object holds the index of the newest entry and the ring wraps: with 8 entries,
        // index 7 is followed by (7 + 1) % 8 = 0. A negative index in the store can leave a
        // negative remainder, which is written as 0 below.
        const int32_t position = (static_cast<int32_t>(fStore->getFloat(fMeasuredHistory.fBaseId)) + 1) % size;
        // The entry: the mean processing time of a host block in microseconds.
        const float mean = static_cast<float>(fMeasureTotal) / static_cast<float>(fMeasuredBlocks);
        // 33 blocks that took 6600 microseconds together give an entry of 200. The value goes in
        // before the index moves on to it.
        fStore->setFloat(fMeasuredHistory.fIds[static_cast<size_t>(position < 0 ? 0 : position)], mean);
        fStore->setFloat(fMeasuredHistory.fBaseId, static_cast<float>(position < 0 ? 0 : position));
        fMeasuredBlocks = 0;
        fMeasureTotal = 0;
        fMeasureMax = 0;
    }
    // Only the outermost call starts the clock; nested calls just raise the count, so their time
    // is not added twice.
    if (fMeasuring && fMeasureNesting++ == 0) fMeasureStart = nowMicroseconds();
}

void cMarzelInstance::measureEnd() noexcept {
    // If measuring is switched on between measureStart and this call, the nesting is still 0 and
    // there is no start time to subtract, so the block is not counted.
    if (!fMeasuring || fMeasureNesting <= 0) return;
    if (--fMeasureNesting == 0) {
        const int64_t elapsed = nowMicroseconds() - fMeasureStart;
        fMeasureTotal += elapsed;
        ++fMeasuredBlocks;
        if (elapsed > fMeasureMax) fMeasureMax = elapsed;
        fMeasureStart = 0;
    }
}

void cMarzelInstance::process(int32_t iFrames, float** iChannels, int32_t iInCount, int32_t iOutCount,
                              int32_t iEventCount, const PlugWrap::cMidiEvent* iEvents) {
    Tavik::cScopeTrace scope(true, true);
    scope("virtual void cMarzelInstance::process(int32_t, float *const *, int32_t, int32_t, int32_t, const "
          "PlugWrap::cMidiEvent *)");
    if (!fStore) {  // the boot ended before the store
        silence(iFrames, iChannels, iOutCount);
        return;
    }
    // measureStart reads the store, so it has to stay below the early return for a missing one.
    measureStart();
    try {
        // Queued model changes are delivered first and the Lua notifications second, so both are
        // done before the engine computes this block.
        if (fQueuedHandle) fStore->flushNotificationQueue(fQueuedHandle);
        if (fLua) fLua->sendNotifications(0.0f, true);
        if (fEngine)
            fEngine->process(iFrames, iChannels, iInCount, iOutCount, iEventCount, iEvents);
        else
            silence(iFrames, iChannels, iOutCount);  // a half-built instance plays silence
        measureEnd();
    } catch (const std::bad_alloc& e) {
        // Closes the measureStart above. Without it the nesting would stay at 1, and later blocks
        // would neither start the clock nor be counted. The silence that follows replaces whatever
        // the engine had already written to the outputs.
        measureEnd();
        silence(iFrames, iChannels, iOutCount);
        reportProcessFailure(true, e.what());
    } catch (const std::exception& e) {
        measureEnd();
        silence(iFrames, iChannels, iOutCount);
        reportProcessFailure(false, e.what());
    } catch (...) {
        measureEnd();
        silence(iFrames, iChannels, iOutCount);
        reportProcessFailure(false, nullptr);
    }
}

void cMarzelInstance::restart() {
    if (fEngine) fEngine->restart();
}

//==== latency and channels ====

namespace {
// The product's latency (the sum of its values) is at most 10 s, whatever its scripts write:
// the host is told it and the bypass lines are sized by it.
constexpr double kMaxLatencySeconds = 10.0;
constexpr double kRateForAnUnusableRate = 48000.0;

int32_t maxLatencyFrames(float iSampleRate) {
    // An infinite, NaN, zero or negative rate would make the limit useless, so 48000 stands in for
    // it and gives 480000 frames. At 44100 the limit is 441000.
    const double rate = std::isfinite(iSampleRate) && iSampleRate > 0.0f ? iSampleRate : kRateForAnUnusableRate;
    // The cap of 1e9 is applied while the number is still a double, so the cast to int32_t cannot
    // overflow at an absurd rate.
    return static_cast<int32_t>(std::min(kMaxLatencySeconds * rate, 1e9));
}
} // namespace

int32_t cMarzelInstance::getLatencySamples(float iSampleRate) {
    if (!fStore) return kBatchFrames;
    const int32_t most = maxLatencyFrames(iSampleRate);
    const auto frames = [&](float iValue) { return latencyValueToFrames(iValue, iSampleRate, most); };
    // The sum is 64 bits wide because several values near the cap of 1e9 would not fit into 32.
    // This first object is created with 0 when it is missing; the numbered ones are only looked
    // up.
    int64_t total = frames(fStore->getFloat(Model::getOrCreate(fStore, "PluginLatency", 0.0f, false)));
    for (int k = 2; k <= 9; ++k) {
        char name[32];  // a buffer of this call: instances may ask from several threads
        std::snprintf(name, sizeof name, "PluginLatency%d", k);
        const int32_t id = fStore->nameToId(name);
        // The numbering must have no gap: without "PluginLatency3", a "PluginLatency4" is not
        // added.
        if (id < 0) break;
        total += frames(fStore->getFloat(id));
    }
    // The limit applies to the product's sum and the batch comes on top, so at 44100 the host can
    // be told up to 441064 samples.
    total = std::min<int64_t>(total, most) + kBatchFrames;  // the engine runs one batch behind the host
    // The store gets a copy as a float, while the host gets the integer itself, which stays exact
    // above the 16777216 up to which a float holds every whole number.
    fStore->setFloat(Model::getOrCreate(fStore, "PluginLatencySamples", 0.0f, false), static_cast<float>(total));
    if (gLogUtilsTraceVerbose) Tavik::trace("PluginLatencySamples %d", static_cast<int>(total));
    return static_cast<int32_t>(total);
}

float cMarzelInstance::floatOr(const char* iName, float iDefault) const {
    return Model::floatOr(fStore, iName, iDefault);
}

int32_t cMarzelInstance::getInChannels() { return static_cast<int32_t>(floatOr("NumInChannels", 0.0f)); }
int32_t cMarzelInstance::getOutChannels() { return static_cast<int32_t>(floatOr("NumOutChannels", 2.0f)); }

namespace {
// Both formats must take exactly one int. An object of another type than string counts as no name,
// so channel 3 without a usable "OutChannelName3" becomes "OutChannel3".
std::string channelName(const Model::pStore& iStore, const char* iObjectFormat, const char* iFallbackFormat,
                        int32_t iChannel) {
    char name[64];
    std::snprintf(name, sizeof name, iObjectFormat, static_cast<int>(iChannel));
    const int32_t id = iStore ? iStore->nameToId(name) : -1;
    if (id >= 0 && iStore->getType(id) == Model::kTypeString) {
        std::string text;
        iStore->getString(id, text);
        // Cuts the text at its first null character, since a std::string may carry more behind it.
        text.resize(std::strlen(text.c_str()));
        return text;
    }
    std::snprintf(name, sizeof name, iFallbackFormat, static_cast<int>(iChannel));
    return name;
}
} // namespace

std::string cMarzelInstance::getInChannelName(int32_t iChannel) {
    return channelName(fStore, "InChannelName%d", "InChannel%d", iChannel);
}
std::string cMarzelInstance::getOutChannelName(int32_t iChannel) {
    return channelName(fStore, "OutChannelName%d", "OutChannel%d", iChannel);
}

//==== editor geometry and timing ====

std::string cMarzelInstance::getName() {
    Tavik::cScopeTrace scope(true);
    scope("virtual std::string cMarzelInstance::getName()");
    return getMarzelPluginName();
}

int32_t cMarzelInstance::sizeWithDebugLayout(const char* iSize, const char* iMinimum, const char* iExtra) {
    const int32_t size = static_cast<int32_t>(floatOr(iSize, std::strcmp(iSize, "PlugWidth") == 0 ? 640.0f : 480.0f));
    // The value is cut to an integer first, so 0.5 still counts as off and gives the plain size.
    if (static_cast<int32_t>(floatOr("big_debug", 0.0f)) == 0) return size;
    const int32_t minimum = static_cast<int32_t>(floatOr(iMinimum, 0.0f));
    const int32_t extra = static_cast<int32_t>(floatOr(iExtra, 0.0f));
    // The minimum applies to the enlarged size: 640 with an extra of 200 and a minimum of 1000
    // gives 1000, and with a minimum of 800 it gives 840.
    return std::max(minimum, size + extra);
}

int32_t cMarzelInstance::getWidth() {
    Tavik::cScopeTrace scope(true);
    scope("virtual int32_t cMarzelInstance::getWidth()");
    return sizeWithDebugLayout("PlugWidth", "BigDebugMinWidth", "BigDebugExtraWidth");
}

int32_t cMarzelInstance::getHeight() {
    Tavik::cScopeTrace scope(true);
    scope("virtual int32_t cMarzelInstance::getHeight()");
    return sizeWithDebugLayout("PlugHeight", "BigDebugMinHeight", "BigDebugExtraHeight");
}

float cMarzelInstance::getZoom() { return floatOr("MarzelZoom", 1.0f); }

float cMarzelInstance::getIdleRate() {
    if (!fStore) return 60.0f;
    // Asking creates the object with 60 when it is missing, so it can be found in the store
    // afterwards; getZoom only reads.
    return fStore->getFloat(Model::getOrCreate(fStore, "MarzelIdleRate", 60.0f, false));
}

bool cMarzelInstance::hasEditor() {
    if (!fGUI) return false;
    const int32_t id = fStore->nameToId("HasEditor");
    // A product without "HasEditor" has an editor; it takes an explicit 0 to turn it off.
    return id < 0 || fStore->getFloat(id) != 0.0f;
}

PlugWrap::iGUI* cMarzelInstance::createEditor(PlugWrap::iHostGUI* iWindow) {
    return fGUI ? fGUI->openWindow(fHost, iWindow) : nullptr;
}

void cMarzelInstance::idle() {
    // Stands outside the test for the editor owner, so an instance without an editor reports its
    // audio failures too.
    Tavik::deliverAudioThreadAlerts();  // a failure of process is shown here, once
    if (fGUI) fGUI->idle();
}

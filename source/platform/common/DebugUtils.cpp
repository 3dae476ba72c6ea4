/*
 * Sends error texts to one replaceable sink and blocks later alerts once the user declines one. On
 * ordinary threads alert calls the sink directly; on a marked audio thread it passes the text to
 * reportFromAudioThread, which fills a single slot. deliverAudioThreadAlerts later empties that
 * slot and sends the text back through alert or to the trace. The settings are shared as atomics,
 * the title under a mutex.
 */
#include "DebugUtils.h"

#include "LogUtils.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace Tavik {

namespace {

std::mutex gTitleLock;
std::string gTitle = "Marzel";
std::atomic<bool> gAlertIsActive{false};
std::atomic<bool> gAlertBlock{false};
std::atomic<bool> gHeadlessAnswer{true};
std::atomic<AlertSink> gSink{nullptr};
std::atomic<void*> gSinkParam{nullptr};
std::atomic<KeyStateFunction> gKeyState{nullptr};
// Kept per thread, so markAudioThread affects its caller alone.
thread_local bool tIsAudioThread = false;

// One hand-over slot from the audio thread: filled without allocation or waiting.
constexpr size_t kAudioAlertBytes = 1024;
char gAudioAlert[kAudioAlertBytes];
// The state runs 0, 1, 2 and back to 0. Only the thread that moved it from 0 to 1 writes the text
// and gAudioAlertShows, and they are read only under state 2.
std::atomic<int> gAudioAlertState{0};  // 0 free, 1 being written, 2 ready
bool gAudioAlertShows = true;           // written with the text, under state 1
std::atomic<int> gAudioAlertsMissed{0};

bool headlessSink(const std::string&, const std::string&, void*) { return gHeadlessAnswer.load(); }

} // namespace

void setTitle(const std::string& iTitle) {
    std::lock_guard<std::mutex> lock(gTitleLock);
    gTitle = iTitle;
}

std::string getTitle() {
    // A copy is returned, so alert holds no lock while its sink waits for the user.
    std::lock_guard<std::mutex> lock(gTitleLock);
    return gTitle;
}

bool alert(const char* iMessage) {
    const char* message = iMessage ? iMessage : "";
    if (gAlertBlock.load()) return false;
    if (tIsAudioThread) {
        reportFromAudioThread(message, true);
        return false;
    }
    bool expected = false;
    // The exchange lets one caller through. A second alert, from another thread or from inside the
    // sink, is traced and answered false instead of being queued.
    if (!gAlertIsActive.compare_exchange_strong(expected, true)) {
        trace("MORE THAN ONE ALERT!!!  skipped: %s", message);
        return false;
    }
    trace("%s", message);
    const AlertSink sink = gSink.load();
    const bool confirmed = sink ? sink(getTitle(), message, gSinkParam.load()) : headlessSink(getTitle(), message, nullptr);
    if (!confirmed) gAlertBlock.store(true);
    gAlertIsActive.store(false);
    return confirmed;
}

bool alertIsActive() { return gAlertIsActive.load(); }

void setAlertSink(AlertSink iSink, void* iParam) {
    // The parameter is stored first because alert loads the sink first: a sink just installed does
    // not meet the initial null parameter.
    gSinkParam.store(iParam);
    gSink.store(iSink);
}

void setHeadlessAlertAnswer(bool iAnswer) { gHeadlessAnswer.store(iAnswer); }

void markAudioThread(bool iIsAudio) { tIsAudioThread = iIsAudio; }
bool isAudioThread() { return tIsAudioThread; }

void reportFromAudioThread(const char* iText, bool iShowAlert) {
    int expected = 0;
    // Acquire pairs with the release that frees the slot, so the old text has been copied out
    // before it is overwritten.
    if (!gAudioAlertState.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        gAudioAlertsMissed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A text of 1023 bytes or more fills the copy without a terminator, so the next line sets one.
    std::strncpy(gAudioAlert, iText ? iText : "", kAudioAlertBytes - 1);
    gAudioAlert[kAudioAlertBytes - 1] = 0;
    gAudioAlertShows = iShowAlert;
    gAudioAlertState.store(2, std::memory_order_release);
}

int audioThreadReportsMissed() { return gAudioAlertsMissed.load(std::memory_order_relaxed); }

bool deliverAudioThreadAlerts() {
    if (gAudioAlertState.load(std::memory_order_acquire) != 2) return false;
    const std::string text(gAudioAlert);
    const bool shows = gAudioAlertShows;
    const int missed = gAudioAlertsMissed.exchange(0, std::memory_order_relaxed);
    // The slot is freed before alert, which may wait for the user, so the audio thread can file
    // its next report meanwhile. From here on only the local copies may be used.
    gAudioAlertState.store(0, std::memory_order_release);
    if (missed > 0) trace("Audio thread: %d further reports were not kept", missed);
    if (shows)
        alert(text.c_str());
    else
        trace("%s", text.c_str());
    return true;
}

void setKeyStateFunction(KeyStateFunction iFunction) { gKeyState.store(iFunction); }

bool keyIsDown(int iKey) {
    const KeyStateFunction reader = gKeyState.load();
    return reader ? reader(iKey) : false;
}

std::string getBrowserVersion() { return {}; }

} // namespace Tavik

// Records the messages of the alerts shown while it lives, in place of the headless sink;
// messages() first delivers the reports the audio thread handed over, so they are recorded
// too. Only one recorder at a time.
// Threads: alerts may come from any thread; the record takes its own mutex.
#pragma once

#include "DebugUtils.h"

#include <mutex>
#include <string>
#include <vector>

namespace MarzelTest {

class cAlertRecorder {
public:
    cAlertRecorder() { Tavik::setAlertSink(&record, this); }
    ~cAlertRecorder() {
        deliver();
        Tavik::setAlertSink(nullptr, nullptr);
    }
    cAlertRecorder(const cAlertRecorder&) = delete;
    cAlertRecorder& operator=(const cAlertRecorder&) = delete;

    std::vector<std::string> messages() {
        deliver();
        std::lock_guard<std::mutex> lock(fMutex);
        return fMessages;
    }
    void clear() {
        deliver();
        std::lock_guard<std::mutex> lock(fMutex);
        fMessages.clear();
    }

private:
    static void deliver() {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    static bool record(const std::string&, const std::string& iMessage, void* iRecorder) {
        auto* recorder = static_cast<cAlertRecorder*>(iRecorder);
        std::lock_guard<std::mutex> lock(recorder->fMutex);
        recorder->fMessages.push_back(iMessage);
        return true;
    }

    std::mutex fMutex;
    std::vector<std::string> fMessages;
};

} // namespace MarzelTest

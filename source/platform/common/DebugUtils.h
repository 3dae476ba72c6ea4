// Alerts, key state and the browser version: small operating-system services. An alert
// shows an error text and waits for the user; headless (tests, render tool) the text goes
// to the trace log and a configured answer comes back. Threads: alert may be called from
// any thread; on a thread marked as audio it never waits (the text is handed over to the
// message thread, which shows it from deliverAudioThreadAlerts).
#pragma once

#include <string>

namespace Tavik {

enum eKey { kKeyShift = 1, kKeyControl, kKeyEscape, kKeyOption, kKeyCommand, kKeyUp, kKeyDown, kKeyLeft, kKeyRight };

void setTitle(const std::string& iTitle);
std::string getTitle();

// True only when the user confirmed with the default button. After one Cancel every
// later alert of the process returns false at once.
bool alert(const char* iMessage);
bool alertIsActive();

// Shows one alert and returns whether the default button was chosen. A sink that needs
// the message thread arranges that itself; the caller waits for its answer.
using AlertSink = bool (*)(const std::string& iTitle, const std::string& iMessage, void* iParam);
void setAlertSink(AlertSink iSink, void* iParam);  // null: the headless sink
void setHeadlessAlertAnswer(bool iAnswer);          // what the headless sink answers (true)

// Marks the calling thread as the audio thread (or not).
void markAudioThread(bool iIsAudio);
bool isAudioThread();
// Message thread: shows the alert that an audio-thread caller handed over, if any (a
// trace-only report is traced instead), after tracing how many reports found the slot
// taken. Returns whether there was one.
bool deliverAudioThreadAlerts();
// Any thread, for the audio thread: no allocation, no waiting. Puts iText into the one
// hand-over slot; with iShowAlert false the message thread only traces it. While the slot
// holds an undelivered report, later ones are counted and their texts dropped.
void reportFromAudioThread(const char* iText, bool iShowAlert);
// Reports that found the slot taken since the last delivery.
int audioThreadReportsMissed();

// Whether a key is held now. Headless every key is up; a display installs its reader.
using KeyStateFunction = bool (*)(int iKey);
void setKeyStateFunction(KeyStateFunction iFunction);
bool keyIsDown(int iKey);

std::string getBrowserVersion();

} // namespace Tavik

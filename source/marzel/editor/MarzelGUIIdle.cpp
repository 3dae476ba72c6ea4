// The window's idle tick (keys, tick count, trace lines, transport watchdog, MIDI recording,
// command lines, cache settings, the script function idle, the MIDI filter maps' changes),
// the dirty-rectangle bookkeeping that every event and tick ends with, opening and closing on
// a host window, and the trace hook and audio decoding that the procedures use.
#include "MarzelGUI.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "LuaState.h"
#include "MarzelGUIData.h"
#include "MarzelGlobals.h"
#include "MidiFilterMapWithModel.h"
#include "SampleDataRegistry.h"
#include "WebBrowserData.h"

#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* kIdleCaught = "cLuaGGUIWindow idle caught exception: ";
constexpr const char* kIdleCaughtUnknown = "cLuaGGUIWindow idle caught unknown exception";
// The chunk is named by its own text, and its failures read, as when it ran as a string.
constexpr const char* kIdleChunk = "return idle and idle()";
constexpr const char* kIdleChunkFailed = "Lua doString exception: ";
// The registry key of the compiled chunk (its address).
const char kIdleChunkKey = 0;
// watchTransport counts down from this, so it compares the transport once in sixteen idle ticks
// and returns early on the other fifteen.
constexpr int32_t kTransportCheckEvery = 16;
// Recorded times, the record position and the lead-in trim are in these ticks. At 120 beats per
// minute one second is two quarters, or 3840 ticks.
constexpr int32_t kTicksPerQuarter = 1920;
// Added when the time stamp has run backwards since the recording began, which is taken as one
// wrap of the clock. Up to 2^24 a float still holds each whole number exactly.
constexpr float kAudioClockPeriod = 16777216.0f;  // 2^24
constexpr float kDefaultTempo = 120.0f;
constexpr float kDefaultSampleRate = 44100.0f;

// The transport and recording objects (the window's id tables).
enum { kTimeStamp, kSampleRate, kHostTempo, kHostPosition, kHostIsPlaying, kHostIsDriving };
// These index fRecordingIds, so their order must match the order in which those ids were filled.
// MarzelGUIMidiProcs.cpp reaches kRecordedMidiEvents through its own constant 2, which has to move
// along with it.
enum {
    kRecordedMidiText,
    kHostTimeSignRatio,
    kRecordedMidiEvents,
    kRecordedMidiBeatLength,
    kRecordedMidiPosition,
    kStopOnRewind,
    kStopOnHostStop,
    kTrimBegSecs,
    kTrimEnd
};

// Switches in the store are floats. A NaN fails the comparison and so reads as off.
bool isOn(float iValue) { return iValue > 0.5f; }
// A tempo or sample rate the arithmetic can use: finite and positive, else the default.
float usable(float iValue, float iDefault) { return std::isfinite(iValue) && iValue > 0.0f ? iValue : iDefault; }
// The upper four bits of the status byte, with the channel dropped: 8 is a note-off and 9 a
// note-on, so 0x93 gives 9.
int32_t statusKind(const Model::cMidiFileEvent& iEvent) { return iEvent.fStatus >> 4; }

// Leaves the compiled chunk on the stack, or nil if it was not compiled yet. The raw read runs no
// metamethods.
void pushIdleChunk(lua_State* iL) {
    lua_pushlightuserdata(iL, const_cast<char*>(&kIdleChunkKey));
    lua_rawget(iL, LUA_REGISTRYINDEX);
}

// Inside a protected call: compiles the chunk into the registry.
void compileIdleChunk(lua_State* iL, void*) {
    // The key goes on the stack before the function because lua_rawset expects the value on top
    // and the key below it. A failed load leaves its message on top, which is what lua_error then
    // raises to the protected call.
    lua_pushlightuserdata(iL, const_cast<char*>(&kIdleChunkKey));
    if (luaL_loadbuffer(iL, kIdleChunk, std::strlen(kIdleChunk), kIdleChunk) != 0) lua_error(iL);
    lua_rawset(iL, LUA_REGISTRYINDEX);
}

} // namespace

//==== the idle tick ====

void cLuaGGUIWindow::idle() {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose != 0);
    scope("virtual void cLuaGGUIWindow::idle()");
    // Done ahead of the early return below, so closed views are finished even while an alert is up
    // or no script is loaded.
    for (const auto& entry : fWebBrowsers) entry->finishClose();  // views their own callbacks closed
    if (Tavik::alertIsActive() || !fLua) return;
    try {
        updateKeys();
        fIdleTimerTick = float(++fIdleTicks);
        TraceTextRing::copyToModel(fStore, fTraceCounter);
        // Must run before recordMidi: if it finds the host stalled it clears the playing flag, and
        // recordMidi then sees the host stop in this same tick.
        watchTransport();
        recordMidi();
        // One line per tick; the others wait in the queue. The line leaves the queue before the
        // store is told, so one whose handling throws is not tried again on the next tick.
        if (!gCommandLines.empty()) {
            if (gLogUtilsTraceVerbose) Tavik::trace("CommandLines: %d", int(gCommandLines.size()));
            const std::string line = std::move(gCommandLines.front());
            gCommandLines.pop_front();
            // Through the empty text: the same line twice notifies twice.
            fStore->setString(fCommandLineId, "", -1);
            fStore->setString(fCommandLineId, line.c_str(), -1);
        }
        // The queue of the script's handle is flushed here only while the script asks for it, and
        // before the window's own queue.
        if (fStore->getFloat(fFlushIdleObserverEnableId) != 0.0f) {
            Tavik::cScopeTrace feedbacks(gLogUtilsTraceVerbose != 0);
            feedbacks("idle flush feedbacks");
            fStore->flushNotificationQueue(fScriptHandle);
        }
        fStore->flushNotificationQueue(fWindowHandle);
        // Decoded audio that the blocks let go of since is freed here, not on the audio thread.
        SampleDataRegistry_instance().collect();
        pollCacheSettings();
        runScriptIdle();
        if (fStore->getFloat(fMeasurePerformanceId) != 0.0f) wantRepaint(10, 5, 178, 30);
        if (fMeasureMouse && !fMeasuredMouseTimeHistory.fIds.empty()) {
            // Moves the ring of mouse timings on by one: the next slot is cleared first, then its
            // position is published as the current one.
            const int32_t next = nextQueuePosition(fMeasuredMouseTimeHistory);
            fStore->setFloat(fMeasuredMouseTimeHistory.fIds[size_t(next)], 0.0f);
            fStore->setFloat(fMeasuredMouseTimeHistory.fBaseId, float(next));
        }
        for (const auto& map : fMidiFilterMaps) map->flush();
        // A new colour space affects all pixels, so the single rectifying entry is the full
        // window. Smaller rectangles collected so far lie within it and are dropped.
        if (fColourSpaceChanged) {
            fColourSpaceChanged = false;
            gUseStandardRGBColorSpace = float(fUseStandardRGBColorSpace) != 0.0f;
            fDirtyRects.clear();
            fInvalidatedRects.clear();
            fDirtyRects.push_back(sdRect{0, 0, fWidth, fHeight});
        }
        // The flush comes last so that rectangles marked earlier in the tick, such as the one for
        // the performance display, reach the host now and not a tick later.
        GUIFlush();
        releaseHeldLocks();
        flushQueuedDraw(false);
    } catch (const std::exception& e) {
        // No exception leaves the tick. What follows the throwing step is skipped until the next
        // tick, and running out of memory selects a different general message.
        const bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        alertException(Tavik::getGeneralErrorMessage(outOfMemory) + kIdleCaught + e.what());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kIdleCaughtUnknown).c_str());
    }
}

// Calls the script's idle function through a chunk that is compiled once and then fetched from the
// registry. The chunk tests the global first, so a script without an idle function does nothing
// here.
void cLuaGGUIWindow::runScriptIdle() {
    lua_State* L = fLua->getLua()->getState();
    pushIdleChunk(L);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        Diluculum::callProtected(L, compileIdleChunk, nullptr);
        pushIdleChunk(L);
    }
    // Neither the registry read nor a protected call raises past this frame.
    if (lua_pcall(L, 0, 0, 0) != 0) {
        // The message is copied before the pop, since Lua may collect the string once it is off
        // the stack. Throwing after the pop leaves the stack as it was found.
        std::string text;
        Diluculum::errorTextOf(L, text);
        lua_pop(L, 1);
        MARZEL_THROW(std::runtime_error(kIdleChunkFailed + text));
    }
}

// Detects a transport that has gone quiet by comparing the host position and the time stamp with
// the values of the previous check.
void cLuaGGUIWindow::watchTransport() {
    if (fWatchdogCountdown > 1) {
        --fWatchdogCountdown;
        return;
    }
    const float position = fStore->getFloat(fTransportIds[kHostPosition]);
    // A position that has not moved since the last check means the host stands still. The flag is
    // only cleared here, never set, so raising it is left to whoever reports the transport.
    if (position == fWatchdogHostPosition) fStore->setFloat(fTransportIds[kHostIsPlaying], 0.0f);
    fWatchdogHostPosition = position;
    const float timeStamp = fStore->getFloat(fTransportIds[kTimeStamp]);
    // Unlike the playing flag this one is written both ways: a moving time stamp sets it, an
    // unchanged one clears it.
    fStore->setFloat(fTransportIds[kHostIsDriving], timeStamp == fWatchdogTimeStamp ? 0.0f : 1.0f);
    fWatchdogTimeStamp = timeStamp;
    fWatchdogCountdown = kTransportCheckEvery;
}

void cLuaGGUIWindow::pollCacheSettings() {
    // The flag is lowered before the work, so a throw from applying the limit does not repeat on
    // each tick. The new limit is in force before the purge runs.
    if (fCacheLimitChanged) {
        fCacheLimitChanged = false;
        applyResourceCacheLimit();
        fGlobals->userResourceCache_purge(0);
    }
    // The usage is read only while the debug switch is on. The divisor is 2^30, so 536870912 is
    // shown as 0.5.
    if (float(fBigDebug) != 0.0f)
        fResourceCacheUsage = float(double(fGlobals->userResourceCache_getUsage()) / 1073741824.0);
}

//==== MIDI recording ====

void cLuaGGUIWindow::recordMidi() {
    // Turns the record switch into start and stop edges, moves waiting events from the scratch pad
    // into the recording, and publishes the result. Events are held twice: in the track with delta
    // times, and in fRecordedEvents with absolute times.
    const auto value = [this](int32_t iId) { return fStore->getFloat(iId); };
    const bool hostPlaying = isOn(value(fTransportIds[kHostIsPlaying]));
    // Acts on the change only, not on a host that is simply stopped, so recording can be started
    // without the host running. The record switch is read after this, so a stop made here is
    // handled in the same tick.
    if (hostPlaying != fWasHostPlaying) {
        fWasHostPlaying = hostPlaying;
        if (!hostPlaying && isOn(value(fRecordingIds[kStopOnHostStop]))) fStore->setFloat(fRecordingMidiId, 0.0f);
    }
    const bool recording = isOn(value(fRecordingMidiId));
    const bool started = recording && !fWasRecording;
    const bool stopped = !recording && fWasRecording;
    fWasRecording = recording;
    // The tick in which recording ends goes on, because the finished text still has to be
    // published. It takes no more events from the pad.
    if (!recording && !stopped) return;
    if (fRecordedMidi.fTracks.empty()) fRecordedMidi.fTracks.emplace_back();
    cMidiFileTrack& track = fRecordedMidi.fTracks[0];
    bool sawNoteOff = false;
    if (recording) {
        // A host that reports no usable tempo or rate: the defaults, for this tick.
        const float tempo = usable(value(fTransportIds[kHostTempo]), kDefaultTempo);
        const float sampleRate = usable(value(fTransportIds[kSampleRate]), kDefaultSampleRate);
        if (started) {
            fRecordedMidi.fTicksPerQuarterNote = kTicksPerQuarter;
            // Microseconds per quarter note, as MIDI files store tempo: 120 beats per minute give
            // 500000.
            fRecordedMidi.fTempo = int32_t(60000000.0 / double(tempo));
            track.fEvents.clear();
            track.fEndPadding = 0;  // an earlier recording's padding is not this one's
            fRecordedEvents.clear();
            fStore->setFloat(fRecordingIds[kRecordedMidiPosition], 0.0f);
            fRecordedTicks = 0;
            // The clock starts at the first event that is not a note-off, not at the press of the
            // record switch; until then the position stays 0.
            fWaitingForFirstNote = true;
            fStore->setString(fRecordingIds[kRecordedMidiText], "", -1);
        }
        if (!fWaitingForFirstNote) {
            // Elapsed samples since the first event. With a start at 16777000 and a stamp of 200
            // now, the difference is -16776800, and adding the period gives 416.
            float elapsed = value(fTransportIds[kTimeStamp]) - fRecordStartTimeStamp;
            if (elapsed < 0.0f) elapsed += kAudioClockPeriod;
            // Samples to seconds to beats to ticks: 44100 samples at a rate of 44100 and 120 beats
            // per minute give 3840.
            const float position = elapsed / sampleRate * tempo * float(kTicksPerQuarter) * (1.0f / 60.0f);
            fStore->setFloat(fRecordingIds[kRecordedMidiPosition], position);
            // A host position before the one at the first event counts as a rewind. The local
            // recording flag was read earlier, so the stop edge and the final publishing follow on
            // the next tick.
            if (isOn(value(fRecordingIds[kStopOnRewind])) &&
                fRecordStartHostPosition > value(fTransportIds[kHostPosition])) {
                fStore->setFloat(fRecordingMidiId, 0.0f);
                fRecordedEvents.clear();
            }
        }
        const Model::pMidiScratchPad pad = fStore->getMidiScratchPad();
        Model::cMidiFileEvent event;
        bool appended = false;
        while (pad && pad->popEvent(event)) {
            bool noteOff = statusKind(event) == 8;
            // Times are deltas to the previous event. Negative ones become 0, so the running total
            // cannot go backwards.
            event.fTime = std::max(event.fTime, 0);
            if (fWaitingForFirstNote) {
                // A note-off before anything else belongs to a key pressed before the recording,
                // so it is dropped and the wait goes on.
                if (noteOff) continue;
                fWaitingForFirstNote = false;
                fRecordStartTimeStamp = value(fTransportIds[kTimeStamp]);
                fRecordStartHostPosition = value(fTransportIds[kHostPosition]);
                // The sign selects the lead-in trim: negative removes all time up to the first
                // note-on, positive removes that many seconds, zero keeps the timing.
                const float trim = value(fRecordingIds[kTrimBegSecs]);
                if (trim < 0.0f) {
                    fRecordTrimCountdown = -1;
                    event.fTime = 0;
                } else if (trim > 0.0f) {
                    // Seconds to ticks, rounded by the added half: 0.5 seconds at 120 beats per
                    // minute give 1920. The cap keeps a huge or infinite trim convertible to 32
                    // bits.
                    const double ticks = double(trim) * kTicksPerQuarter * (double(tempo) / 60.0) + 0.5;
                    fRecordTrimCountdown = int32_t(std::min(ticks, double(INT32_MAX)));
                } else {
                    fRecordTrimCountdown = 0;  // zero, and a NaN
                }
                if (gLogUtilsTraceVerbose)
                    Tavik::trace("midi scratch pad trim: %d, %f, %d", int(fRecordTrimCountdown), double(trim),
                                 int(event.fTime));
                noteOff = false;
            } else if (noteOff) {
                sawNoteOff = true;
            }
            // Events up to and including the first note-on are moved to time 0; that note-on ends
            // the trimming.
            if (fRecordTrimCountdown < 0) {
                event.fTime = 0;
                if (statusKind(event) == 9) fRecordTrimCountdown = 0;
            } else if (fRecordTrimCountdown > 0 && !noteOff) {
                // The trim is used up across deltas. With 1920 ticks to remove, a delta of 1000
                // becomes 0 and leaves 920, and the next delta of 1000 becomes 80. Note-offs pass
                // with their time unchanged.
                if (event.fTime >= fRecordTrimCountdown) {
                    event.fTime -= fRecordTrimCountdown;
                    fRecordTrimCountdown = 0;
                } else {
                    fRecordTrimCountdown -= event.fTime;
                    event.fTime = 0;
                }
            }
            track.fEvents.push_back(event);
            // Summed in 64 bits and capped, so a very long recording stops at the largest 32-bit
            // time instead of overflowing.
            fRecordedTicks = int32_t(std::min<int64_t>(int64_t(fRecordedTicks) + event.fTime, INT32_MAX));
            Model::cMidiFileEvent absolute = event;
            absolute.fTime = fRecordedTicks;
            fRecordedEvents.push_back(absolute);
            appended = true;
        }
        if (appended) {
            // The length in beats, in whole bars. In 4/4, 3840 ticks count as 3 quarters and give
            // one bar, 4 beats; 5760 ticks count as 4 quarters and already give two bars, 8 beats.
            const float quarters = std::trunc(float(fRecordedTicks) / float(kTicksPerQuarter) + 1.0f);
            // Quarters per bar from the time signature as a fraction: 3/4 is 0.75 and gives 3. A
            // ratio that is zero, negative or not finite falls back to 4.
            float perBar = value(fRecordingIds[kHostTimeSignRatio]) * 4.0f;
            if (!(std::isfinite(perBar) && perBar > 0.0f)) perBar = 4.0f;
            const float bars = std::trunc(quarters / perBar + 1.0f);
            fStore->setFloat(fRecordingIds[kRecordedMidiBeatLength], bars * perBar);
            fStore->setString(fRecordingIds[kRecordedMidiEvents], reinterpret_cast<const char*>(fRecordedEvents.data()),
                              int32_t(std::min<size_t>(fRecordedEvents.size() * sizeof(Model::cMidiFileEvent),
                                                       size_t(INT32_MAX))));
        }
    }
    // Publishing at note-offs keeps the text current while recording runs, without writing it on
    // ticks that bring no finished note.
    if (sawNoteOff || stopped) publishRecording(stopped);
}

// Writes the recording as MIDI text. A stopped recording without any note-on is published as empty
// text. recordMidi makes sure that track 0 exists before it calls this.
void cLuaGGUIWindow::publishRecording(bool iStopped) {
    std::string text;
    if (!iStopped || fRecordedMidi.containsAnyNoteOns()) {
        cMidiFileTrack& track = fRecordedMidi.fTracks[0];
        if (fStore->getFloat(fRecordingIds[kTrimBegSecs]) < 0.0f && !track.fEvents.empty())
            track.fEvents[0].fTime = 0;
        if (iStopped && !isOn(fStore->getFloat(fRecordingIds[kTrimEnd]))) {
            // Up to the next whole quarter note at or after the stop position (and the last event).
            const float stop = fStore->getFloat(fRecordingIds[kRecordedMidiPosition]);
            const int64_t stopTicks = std::isfinite(stop) && stop > 0.0f ? int64_t(std::min(stop, 2.0e9f)) : 0;
            const int64_t end = std::max<int64_t>(stopTicks, fRecordedTicks);
            // Rounds up to a quarter. With the stop at 5000 and the last event at 4000, the end is
            // 5000, the boundary 5760 and the padding 1760. The end is never before the last
            // event, so the padding cannot be negative.
            const int64_t boundary = (end + kTicksPerQuarter - 1) / kTicksPerQuarter * kTicksPerQuarter;
            track.fEndPadding = uint32_t(boundary - fRecordedTicks);
        }
        std::vector<char> hex;
        cMidiParserWriteTextMem stream(hex);
        fRecordedMidi.save(&stream, kMidiSaveAll, nullptr);
        text.assign(hex.begin(), hex.end());
    }
    // A different text goes in first so that an unchanged recording still notifies. The empty text
    // would not serve here, because the new text can itself be empty.
    fStore->setString(fRecordingIds[kRecordedMidiText], "force notification", -1);
    fStore->setString(fRecordingIds[kRecordedMidiText], text.c_str(), -1);
}

//==== dirty rectangles ====

void cLuaGGUIWindow::wantRepaint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) {
    // In 64 bits: a script's numbers may reach the 32-bit limits.
    const int64_t right = int64_t(iX) + iWidth, bottom = int64_t(iY) + iHeight;
    // Rectangles wholly outside the window are dropped; touching its edge from outside does not
    // count as inside.
    if (bottom <= 0 || right <= 0 || iX >= fWidth || iY >= fHeight) return;
    const int32_t left = std::max(iX, 0), top = std::max(iY, 0);
    // Clips to the window: x -10 with width 30 becomes x 0 with width 20. A negative width ends
    // before it begins, and the inner maximum turns that into width 0.
    sdRect rect{left, top, int32_t(std::max<int64_t>(std::min<int64_t>(right, fWidth), left) - left),
                int32_t(std::max<int64_t>(std::min<int64_t>(bottom, fHeight), top) - top)};
    // An entry that overlaps the new rectangle is taken out and absorbed into it. Rectangles that
    // merely share an edge stay separate.
    for (size_t i = 0; i < fDirtyRects.size();) {
        const sdRect& entry = fDirtyRects[i];
        const bool overlaps = entry.x < rect.x + rect.width && rect.x < entry.x + entry.width &&
                              entry.y < rect.y + rect.height && rect.y < entry.y + entry.height;
        if (!overlaps) {
            ++i;
            continue;
        }
        // The union is worked out in full before the erase, since entry refers into the vector and
        // is not valid afterwards.
        const int32_t x0 = std::min(rect.x, entry.x), y0 = std::min(rect.y, entry.y);
        const int32_t x1 = std::max(rect.x + rect.width, entry.x + entry.width);
        const int32_t y1 = std::max(rect.y + rect.height, entry.y + entry.height);
        rect = sdRect{x0, y0, x1 - x0, y1 - y0};
        fDirtyRects.erase(fDirtyRects.begin() + ptrdiff_t(i));  // the next entry moves into place i
    }
    fDirtyRects.push_back(rect);
}

// The smallest rectangle around all entries. The list must not be empty, as the first entry is the
// starting box.
sdRect cLuaGGUIWindow::boundingBox(const std::vector<sdRect>& iRects) {
    sdRect box = iRects.front();
    for (const sdRect& rect : iRects) {
        // The far edges are computed before x and y move, because the old width and height are
        // measured from the old corner.
        const int32_t x1 = std::max(box.x + box.width, rect.x + rect.width);
        const int32_t y1 = std::max(box.y + box.height, rect.y + rect.height);
        box.x = std::min(box.x, rect.x);
        box.y = std::min(box.y, rect.y);
        box.width = x1 - box.x;
        box.height = y1 - box.y;
    }
    return box;
}

// The position after the stored one, wrapped: in a queue of 8, position 7 gives 0, and a negative
// -5 gives 4. An empty queue counts as size 1 and gives 0. The clamp keeps the conversion to an
// integer defined for wild values.
int32_t cLuaGGUIWindow::nextQueuePosition(const Model::cCircularQueue& iQueue) const {
    const int64_t size = std::max<int64_t>(int64_t(iQueue.fIds.size()), 1);
    const float position = fStore->getFloat(iQueue.fBaseId);
    const int64_t whole = std::isfinite(position) ? int64_t(std::clamp(position, -1e9f, 1e9f)) : 0;
    return int32_t(((whole + 1) % size + size) % size);
}

// Hands the collected rectangles to the host. Without a host window it returns early and
// fDirtyRects keeps its entries for a later flush.
void cLuaGGUIWindow::flushQueuedDraw(bool) {
    if (!fHostGUI) return;
    fInvalidatedRects.insert(fInvalidatedRects.end(), fDirtyRects.begin(), fDirtyRects.end());
    // A limit that is no number merges everything too.
    const float passes = fNumDrawingPasses;
    if (!fInvalidatedRects.empty() && !(float(fInvalidatedRects.size()) <= passes)) {
        const sdRect box = boundingBox(fInvalidatedRects);
        fInvalidatedRects.assign(1, box);
    }
    fDirtyRects.clear();
    // fInvalidatedRects is not emptied here, so its entries are passed to the host again by the
    // next flush unless something else has cleared them.
    for (const sdRect& rect : fInvalidatedRects) fHostGUI->invalidate(rect.x, rect.y, rect.width, rect.height);
}

//==== opening and closing ====

void cLuaGGUIWindow::openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI) {
    // Both host pointers are set before the browser views and the script run, as the views are
    // given the host window. The flush at the end sends what the script marked while opening.
    fHost = iHost;
    fHostGUI = iHostGUI;
    for (const auto& entry : fWebBrowsers) entry->refresh(fHostGUI);
    fGuiWindowIsOpen = 1.0f;
    if (!fLua) return;
    callScript("openWindow");
    flushQueuedDraw(false);
}

// The host window is let go first, so a flush during the script's closing function sends nothing
// to it. The browser views close only after the script has run.
void cLuaGGUIWindow::closeWindow() {
    fHostGUI = nullptr;
    fGuiWindowIsOpen = 0.0f;
    if (fLua) callScript("closeWindow");
    for (const auto& entry : fWebBrowsers) entry->close();
    fWindowImage.Free();
    // At size 0 by 0 wantRepaint has no area left to mark.
    fWidth = fHeight = 0;
}

//==== trace hook and audio decoding ====

void cLuaGGUIWindow::pushTraceText(const char* iLine, void*) { TraceTextRing::push(iLine); }

void cLuaGGUIWindow::parseWavFromMarzelResource(const char* iDomain, const char* iName, bool iFlat,
                                                std::vector<float>& oSamples, int32_t* oChannels,
                                                int32_t* oSampleRate) {
    std::vector<uint8_t> bytes;
    getMarzelGlobals()->getRawResource(iDomain, iName, iFlat, bytes, true);
    int channels = 0, rate = 0;
    // Set to 0 before the size check and the parsing, so a caller does not read old values after
    // either of them throws.
    if (oChannels) *oChannels = 0;
    if (oSampleRate) *oSampleRate = 0;
    // The parser takes the size as an int, so a larger file has to be refused before the cast.
    if (bytes.size() > size_t(INT32_MAX)) MARZEL_THROW(std::runtime_error("parseWav file too large"));
    parseWav(int(bytes.size()), bytes.data(), oSamples, &channels,
             oSampleRate ? &rate : nullptr);
    if (oChannels) *oChannels = channels;
    if (oSampleRate) *oSampleRate = rate;
}

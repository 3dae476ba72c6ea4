// Trace log: line formatting, the start-up buffer, the log file and the stack trace.
#include "LogUtils.h"

#include "PemThreads.h"
#include "ThrowTracing.h"

#include <juce_core/juce_core.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

Tavik::cTraceSwitch gLogUtilsTraceVerbose;
Tavik::cTraceSwitch gLogUtilsTraceVerboseAudio;

namespace Tavik {

namespace {

constexpr const char* kOutOfMemoryMessage =
    "Sorry! You seem to have run out of memory! Make sure you are running in 64 bit, and that you have enough "
    "RAM\r\n\r\n Error information:\r\n\r\n";
constexpr const char* kSeriousErrorMessage =
    "Sorry! A serious error occurred, try running the Tavik Online Installer again. If this does not fix the "
    "problem, contact support.\r\n\r\n Error information:\r\n\r\n";
constexpr const char kBufferFullNotice[] = "\r\nTrace buffer full!!\r\n";

std::atomic<bool> gThrowTracing{true};
// The outermost quiet throw site open on this thread: no line of this thread is written
// until it closes.
thread_local const detail::cThrowSiteScope* tQuietThrowSite = nullptr;
thread_local int tQuietThrows = 0;  // cQuietThrows open on this thread

// Process-wide state. Constructed on first use so that tracing from static constructors
// of other files is safe.
struct TraceState {
    PemThreads::Mutex fLock;
    std::string fLogPath;
    FILE* fFile = nullptr;
    std::string fLogNote;  // goes into the log at fLogPath with its first line; empty once written
    std::string fStartMessage;
    bool fStartMessageDone = false;
    std::string fGeneralErrorMessage;
    TraceHook fHook = nullptr;
    void* fHookParam = nullptr;
    char fBuffer[kTraceBufferBytes];
    int fBufferPos = 0;
};

TraceState& state() {
    static TraceState* sState = new TraceState;  // never destroyed: tracing may outlive main
    return *sState;
}

AlertFunction gAlertFunction = nullptr;

// Appends to the log file, opening (and truncating) it on first use. Caller holds the lock.
void diskDebug(TraceState& iState, const char* iText, size_t iLength) {
    if (!iState.fFile) {
        const auto slash = iState.fLogPath.rfind('/');
        if (slash != std::string::npos && slash > 0) ::mkdir(iState.fLogPath.substr(0, slash).c_str(), 0700);
        iState.fFile = std::fopen(iState.fLogPath.c_str(), "wb");
        if (!iState.fFile) return;
    }
    std::fwrite(iText, 1, iLength, iState.fFile);
    std::fflush(iState.fFile);
}

// Writes what the start-up buffer holds to the log file and empties it. Caller holds the lock.
void flushStartupBuffer(TraceState& iState) {
    if (iState.fBufferPos <= 0) return;
    const int buffered = std::min(iState.fBufferPos, kTraceBufferBytes - 1);
    diskDebug(iState, iState.fBuffer, strnlen(iState.fBuffer, static_cast<size_t>(buffered)));
    iState.fBufferPos = 0;
}

// Formats one line (thread, indent, text, "\r\n") and sends it to standard error, the hook
// and the log file, or while no path is set to the start-up buffer. Caller holds the lock.
void sendLine(TraceState& iState, const char* iFormat, va_list iArgs) {
    char line[kTraceLineBytes];
    int prefix = std::snprintf(line, sizeof line, "%p  ", static_cast<void*>(PemThreads::Thread::getCurrentId()));
    if (prefix < 0) prefix = 0;
    const int indent = (gDebugUtilsIndent.get() * 2) & 0x1FE;
    std::memset(line + prefix, ' ', static_cast<size_t>(indent));
    prefix += indent;

    // Room for the text: 8189 bytes minus the prefix; a cut text keeps 8188 minus the prefix.
    const int room = 8189 - prefix;
    int length = std::vsnprintf(line + prefix, static_cast<size_t>(room), iFormat, iArgs);
    if (length < 0 || length >= room) length = room - 1;
    length += prefix;
    line[length++] = '\r';
    line[length++] = '\n';
    line[length] = 0;

    std::fwrite(line, 1, static_cast<size_t>(length), stderr);
    if (iState.fHook) iState.fHook(line, iState.fHookParam);

    if (!iState.fLogPath.empty()) {
        flushStartupBuffer(iState);
        diskDebug(iState, line, static_cast<size_t>(length));
    } else if (iState.fBufferPos < kTraceBufferBytes) {
        const int copied = std::min(length, kTraceBufferBytes - iState.fBufferPos);
        std::memcpy(iState.fBuffer + iState.fBufferPos, line, static_cast<size_t>(copied));
        iState.fBufferPos += length;
        if (iState.fBufferPos >= kTraceBufferBytes) {
            std::memcpy(iState.fBuffer + kTraceBufferBytes - sizeof kBufferFullNotice, kBufferFullNotice,
                        sizeof kBufferFullNotice);
        } else {
            iState.fBuffer[iState.fBufferPos] = 0;
        }
    }
}

// One line from a format and its arguments. Caller holds the lock.
void sendFormatted(TraceState& iState, const char* iFormat, ...) __attribute__((format(printf, 2, 3)));
void sendFormatted(TraceState& iState, const char* iFormat, ...) {
    va_list args;
    va_start(args, iFormat);
    sendLine(iState, iFormat, args);
    va_end(args);
}

// The log's note, once the log is being written: a log that nothing else writes to is not made
// for the note alone. Caller holds the lock.
void sendLogNote(TraceState& iState) {
    if (iState.fLogNote.empty() || iState.fLogPath.empty()) return;
    const std::string note = std::move(iState.fLogNote);
    iState.fLogNote.clear();
    sendFormatted(iState, "%s", note.c_str());  // literal: a % in it is no conversion
}

void writeLine(TraceState& iState, const char* iFormat, va_list iArgs) {
    if (tQuietThrowSite != nullptr) return;
    PemThreads::MutexLock lock(iState.fLock);
    if (!iState.fStartMessageDone) {
        iState.fStartMessageDone = true;
        const std::string start =
            iState.fStartMessage.empty() ? getDefaultStartTraceMessage() : iState.fStartMessage;
        sendFormatted(iState, "%s", start.c_str());  // literal: a % in it is no conversion
    }
    sendLogNote(iState);
    sendLine(iState, iFormat, iArgs);
}

} // namespace

PemThreads::AtomicInt gDebugUtilsIndent;

namespace detail {
void traceList(const char* iFormat, va_list iArgs) { writeLine(state(), iFormat, iArgs); }
} // namespace detail

void trace(const char* iFormat, ...) {
    va_list args;
    va_start(args, iFormat);
    writeLine(state(), iFormat, args);
    va_end(args);
}

void cScopeTrace::operator()(const char* iFormat, ...) {
    if (!fEnable || fOpened) return;
    if (verboseOn(fAudioThread)) {
        va_list args;
        va_start(args, iFormat);
        detail::traceList(iFormat, args);
        va_end(args);
        trace("{");
    }
    fOpened = true;
    gDebugUtilsIndent.increment();
}

cScopeTrace::~cScopeTrace() {
    if (!fEnable || !fOpened) return;
    gDebugUtilsIndent.decrement();
    if (verboseOn(fAudioThread)) trace("}");
}

void setLogPath(const std::string& iPath, const std::string& iNote) {
    TraceState& s = state();
    {
        PemThreads::MutexLock lock(s.fLock);
        s.fLogPath.clear();
        if (s.fFile) {
            std::fclose(s.fFile);
            s.fFile = nullptr;
        }
    }
    PemThreads::MutexLock lock(s.fLock);
    s.fLogPath = iPath;
    s.fLogNote = iNote;
    // The start-up lines reach the file now, not only with the next line: a process that
    // traces nothing more still leaves them in its log, and the note after them.
    if (!s.fLogPath.empty() && s.fBufferPos > 0) {
        flushStartupBuffer(s);
        sendLogNote(s);
    }
}

std::string getLogPath(const std::string& iSuffix) {
    TraceState& s = state();
    PemThreads::MutexLock lock(s.fLock);
    std::string path = s.fLogPath;
    if (iSuffix.empty()) return path;
    const auto at = path.find(" Log.txt");
    if (at != std::string::npos) path.insert(at, " " + iSuffix);
    return path;
}

void setStartTraceMessage(const std::string& iText) {
    TraceState& s = state();
    PemThreads::MutexLock lock(s.fLock);
    s.fStartMessage = iText;
    s.fStartMessageDone = false;
}

std::string getDefaultStartTraceMessage() { return std::string("Built on ") + __DATE__ + "\r\nLinux\r\n"; }

void setGeneralErrorMessage(const std::string& iText) {
    TraceState& s = state();
    PemThreads::MutexLock lock(s.fLock);
    s.fGeneralErrorMessage = iText;
}

std::string getGeneralErrorMessage(bool iOutOfMemory) {
    traceStack();
    return getGeneralErrorText(iOutOfMemory);
}

std::string getGeneralErrorText(bool iOutOfMemory) {
    TraceState& s = state();
    PemThreads::MutexLock lock(s.fLock);
    if (!s.fGeneralErrorMessage.empty()) return s.fGeneralErrorMessage;
    return iOutOfMemory ? kOutOfMemoryMessage : kSeriousErrorMessage;
}

void setTraceHook(TraceHook iHook, void* iParam) {
    TraceState& s = state();
    PemThreads::MutexLock lock(s.fLock);
    s.fHook = iHook;
    s.fHookParam = iParam;
}

void verboseTracing(bool iOn, bool iAudio) {
    if (iAudio)
        gLogUtilsTraceVerboseAudio = iOn;
    else
        gLogUtilsTraceVerbose = iOn;
}

void setAlertFunction(AlertFunction iFunction) { gAlertFunction = iFunction; }
AlertFunction getAlertFunction() { return gAlertFunction; }
int getTraceIndent() { return gDebugUtilsIndent.get(); }

namespace {
std::atomic<bool> gThrowSiteStackTrace{true};
} // namespace

void setThrowTracing(bool iOn) { gThrowTracing.store(iOn, std::memory_order_relaxed); }
bool getThrowTracing() { return gThrowTracing.load(std::memory_order_relaxed) && tQuietThrows == 0; }

cQuietThrows::cQuietThrows() { ++tQuietThrows; }
cQuietThrows::~cQuietThrows() { --tQuietThrows; }

void setThrowSiteStackTrace(bool iOn) { gThrowSiteStackTrace.store(iOn, std::memory_order_relaxed); }
bool getThrowSiteStackTrace() { return gThrowSiteStackTrace.load(std::memory_order_relaxed); }

namespace detail {
void traceStackAtSite() {
    if (getThrowSiteStackTrace()) ::traceStack();
}

cThrowSiteScope::cThrowSiteScope() : fQuiet(!getThrowTracing()) {
    if (!fQuiet) {
        fScope("Exception thrown");
    } else if (tQuietThrowSite == nullptr) {
        tQuietThrowSite = this;
    }
}

cThrowSiteScope::~cThrowSiteScope() {
    if (tQuietThrowSite == this) tQuietThrowSite = nullptr;
}
} // namespace detail

} // namespace Tavik

void traceStack() {
    const juce::String backtrace = juce::SystemStats::getStackBacktrace();
    Tavik::trace("traceStack\r\n%s", backtrace.toRawUTF8());
}

// Trace log: line formatting, the start-up buffer, the log file and the stack trace.
#include "LogUtils.h"

#include "PemThreads.h"
#include "ThrowTracing.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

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
constexpr const char* kPluginLogSuffix = " Plugin Log.txt";
constexpr int kOwnLogNames = 100;  // own names tried beside a log name that is taken

std::atomic<bool> gThrowTracing{true};
// The outermost quiet throw site open on this thread: no line of this thread is written
// until it closes.
thread_local const detail::cThrowSiteScope* tQuietThrowSite = nullptr;
thread_local int tQuietThrows = 0;  // cQuietThrows open on this thread

// Process-wide state. Constructed on first use so that tracing from static constructors
// of other files is safe.
struct TraceState {
    PemThreads::Mutex fLock;
    std::string fRequestedPath;  // as setLogPath was given it
    std::string fLogPath;        // where the lines go: fRequestedPath, or a name of our own beside it
    FILE* fFile = nullptr;
    std::vector<std::string> fLogNotes;  // go into the log at fLogPath with its first line; empty once written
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

std::string fileNameOf(const std::string& iPath) {
    const auto slash = iPath.rfind('/');
    return slash == std::string::npos ? iPath : iPath.substr(slash + 1);
}

// Makes the log file, only ever as a new file: one that is there is another process's log, or
// one that a process which has ended left, and stays as it is. Two processes that start in the
// same second get one name; the lock on it only tells the living apart. The log then takes the
// first own name that is free, and says why. Caller holds the lock.
void openLogFile(TraceState& iState) {
    if (iState.fFile || iState.fLogPath.empty()) return;
    const std::string wanted = iState.fLogPath;
    const auto slash = wanted.rfind('/');
    if (slash != std::string::npos && slash > 0) ::mkdir(wanted.substr(0, slash).c_str(), 0700);
    for (int copy = 0; copy <= kOwnLogNames; ++copy) {
        const std::string path = copy == 0 ? wanted : ownLogName(wanted, copy);
        if (copy > 0 && path == wanted) continue;
        // O_EXCL: never an existing file, nor one that a link stands for.
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file < 0 && errno == EEXIST) continue;
        if (file < 0) return;  // no log (no folder for it): tried again with the next line
        iState.fFile = ::fdopen(file, "wb");
        if (!iState.fFile) {
            ::close(file);
            return;
        }
        if (copy > 0) {
            iState.fLogPath = path;
            iState.fLogNotes.push_back("Log file " + fileNameOf(wanted) + " is there already; logging to " +
                                       fileNameOf(path));
        }
        return;
    }
}

// Appends to the log file, making it on first use. Caller holds the lock.
void diskDebug(TraceState& iState, const char* iText, size_t iLength) {
    openLogFile(iState);
    if (!iState.fFile) return;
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

// The log's notes, once the log is being written: a log that nothing else writes to is not made
// for the notes alone. Caller holds the lock.
void sendLogNote(TraceState& iState) {
    if (iState.fLogNotes.empty() || iState.fLogPath.empty()) return;
    const std::vector<std::string> notes = std::move(iState.fLogNotes);
    iState.fLogNotes.clear();
    for (const std::string& note : notes)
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
    // The line goes to the log file: made now, so that a note on the name it got comes first.
    openLogFile(iState);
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
        // Set again: the log stays open, under the name it got (a second opening would find
        // the file there and take another name).
        if (iPath == s.fRequestedPath) return;
        s.fLogPath.clear();
        if (s.fFile) {
            std::fclose(s.fFile);
            s.fFile = nullptr;
        }
    }
    PemThreads::MutexLock lock(s.fLock);
    s.fRequestedPath = iPath;
    s.fLogPath = iPath;
    s.fLogNotes.clear();
    if (!iNote.empty()) s.fLogNotes.push_back(iNote);
    // The start-up lines reach the file now, not only with the next line: a process that
    // traces nothing more still leaves them in its log, and the note after them.
    if (!s.fLogPath.empty() && s.fBufferPos > 0) {
        flushStartupBuffer(s);
        sendLogNote(s);
    }
}

std::string ownLogName(const std::string& iLogName, int iCopy) {
    const auto slash = iLogName.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t suffixLength = std::strlen(kPluginLogSuffix);
    size_t insertAt = iLogName.size();
    if (iLogName.size() >= nameStart + suffixLength &&
        iLogName.compare(iLogName.size() - suffixLength, suffixLength, kPluginLogSuffix) == 0) {
        insertAt = iLogName.size() - suffixLength;
    } else if (const auto dot = iLogName.rfind('.'); dot != std::string::npos && dot > nameStart) {
        insertAt = dot;
    }
    std::string stem = iLogName.substr(0, insertAt);
    const std::string pid = std::string(" ").append(std::to_string(::getpid()));
    // A name of this process's own already ("<pid>" or "<pid>-N") is the stem of the others.
    if (const auto at = stem.rfind(pid); at != std::string::npos && at >= nameStart) {
        const std::string rest = stem.substr(at + pid.size());
        const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
        const bool copyNumber = rest.size() > 1 && rest[0] == '-' && std::all_of(rest.begin() + 1, rest.end(), digit);
        if (rest.empty() || copyNumber) stem.erase(at);
    }
    stem += pid;
    if (iCopy > 1) stem.append("-").append(std::to_string(iCopy));
    return stem + iLogName.substr(insertAt);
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

std::string getDefaultStartTraceMessage() {
    return std::string("Built on ").append(__DATE__).append("\r\nLinux\r\n");
}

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

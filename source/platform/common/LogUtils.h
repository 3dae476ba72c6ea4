// Trace log: the engine's one logging facility, process-wide and shared by all instances.
// Every line goes to standard error, to an optional hook and to the log file; until a log
// path is set, lines wait in a 1 MiB start-up buffer. Also the throw-site convention
// (MARZEL_THROW) that every raise in the engine goes through.
// Threads: any thread may trace (the lock is held only while one line is written).
#pragma once

#include <atomic>
#include <cstdarg>
#include <exception>
#include <string>
#include <type_traits>

namespace Tavik {
// A process-wide switch read as a plain bool by every thread, the audio thread included:
// written on the message thread, read with relaxed loads (a reader may see a change a little
// late, never a torn or undefined value).
class cTraceSwitch {
public:
    constexpr cTraceSwitch() = default;
    cTraceSwitch(const cTraceSwitch&) = delete;
    cTraceSwitch& operator=(const cTraceSwitch&) = delete;
    operator bool() const noexcept { return fOn.load(std::memory_order_relaxed); }
    cTraceSwitch& operator=(bool iOn) noexcept {
        fOn.store(iOn, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<bool> fOn{false};
};
} // namespace Tavik

extern Tavik::cTraceSwitch gLogUtilsTraceVerbose;       // verbose lines; callers test it before tracing
extern Tavik::cTraceSwitch gLogUtilsTraceVerboseAudio;  // chosen by verboseTracing(on, true)

namespace PemThreads {
class AtomicInt;
}

namespace Tavik {

// Open trace scopes, process-wide (not per thread); a line is indented by 2 x (count mod 256).
extern PemThreads::AtomicInt gDebugUtilsIndent;

using TraceHook = void (*)(const char* iLine, void* iParam);
using AlertFunction = bool (*)(const char* iText);

constexpr int kTraceLineBytes = 8192;
constexpr int kTraceBufferBytes = 1048576;

void trace(const char* iFormat, ...) __attribute__((format(printf, 1, 2)));

namespace detail {
void traceList(const char* iFormat, va_list iArgs);
// va_list is a plain pointer on some targets (x86-64): a 0, NULL or nullptr meant for the
// format would choose a non-template list form. Only an argument of va_list's own type (as
// a parameter holds it) does; the type is taken from traceList to keep the compiler quiet.
template <typename tFunction>
struct cSecondParameter;
template <typename tResult, typename tFirst, typename tSecond>
struct cSecondParameter<tResult(tFirst, tSecond)> {
    using type = tSecond;
};
template <typename tArgs>
concept VaListArgument = std::is_same_v<tArgs, typename cSecondParameter<decltype(traceList)>::type>;
} // namespace detail

// The same line from a variable-argument list; the form every other writer ends in.
template <detail::VaListArgument tArgs>
void trace(const char* iFormat, tArgs iArgs) {
    detail::traceList(iFormat, iArgs);
}

// Whether optional lines are written here: verbose, and on the audio thread also the audio flag.
inline bool verboseOn(bool iAudioThread) {
    return gLogUtilsTraceVerbose && (!iAudioThread || gLogUtilsTraceVerboseAudio);
}

// Brackets a scope with "{" and "}" when verbose; indents the lines inside it in any case. A
// scope on the audio thread (iAudioThread) writes its lines only when the audio flag is on too.
class cScopeTrace {
public:
    explicit cScopeTrace(bool iEnable, bool iAudioThread = false) : fEnable(iEnable), fAudioThread(iAudioThread) {}
    ~cScopeTrace();
    cScopeTrace(const cScopeTrace&) = delete;
    cScopeTrace& operator=(const cScopeTrace&) = delete;

    void operator()(const char* iFormat, ...) __attribute__((format(printf, 2, 3)));

private:
    bool fEnable;
    bool fAudioThread;
    bool fOpened = false;
};

// iNote, when given, is a note on that log (why it has this name, say): a line that goes out just
// before the first line written to it, after the start-up lines, and never makes the log alone.
// The file is made when the first line goes out, and only as a new file: a file that is there
// already (another process's log, or one a process that has ended left) is never opened, let
// alone truncated; the log then goes to a name of this process's own beside it (ownLogName),
// with a note saying so, and getLogPath gives that name from then on. The path set last, set
// again, changes nothing: the log it led to stays open.
void setLogPath(const std::string& iPath, const std::string& iNote = {});
std::string getLogPath(const std::string& iSuffix);
// A log name of this process's own for iLogName: " <pid>" inserted before " Plugin Log.txt"
// (else before the file name's extension), " <pid>-<iCopy>" from the second copy on. A name
// that has such a part of this process already gets it replaced.
std::string ownLogName(const std::string& iLogName, int iCopy);
void setStartTraceMessage(const std::string& iText);
void setGeneralErrorMessage(const std::string& iText);
// Writes the current call stack first (for exception handlers), then the text below.
std::string getGeneralErrorMessage(bool iOutOfMemory);
// The general error message alone, without a stack: the override, else the built-in text.
std::string getGeneralErrorText(bool iOutOfMemory);
void setTraceHook(TraceHook iHook, void* iParam);
void verboseTracing(bool iOn, bool iAudio);
void setAlertFunction(AlertFunction iFunction);
AlertFunction getAlertFunction();
int getTraceIndent();

// Whether throw sites write the call stack (on at load). Process-wide; fuzz targets switch
// it off, since one back-trace costs more than the input that raised it.
void setThrowSiteStackTrace(bool iOn);
bool getThrowSiteStackTrace();

// The start message written before the first line: "Built on <date>\r\nLinux\r\n".
std::string getDefaultStartTraceMessage();

namespace detail {
void traceStackAtSite();

// The scope a throw site opens first (MARZEL_THROW's and the Lua bridge's). While raising
// writes something it is the scope "Exception thrown"; while it writes nothing
// (setThrowTracing(false)) no line of this thread is written until it closes, whatever
// traces meanwhile (the exception's making included).
class cThrowSiteScope {
public:
    cThrowSiteScope();
    ~cThrowSiteScope();
    cThrowSiteScope(const cThrowSiteScope&) = delete;
    cThrowSiteScope& operator=(const cThrowSiteScope&) = delete;

    bool quiet() const { return fQuiet; }

private:
    cScopeTrace fScope{true};
    bool fQuiet;
};

// The throw site: scope "Exception thrown", the site line, the stack, then the raise. A
// std::exception is made, caught once, its text traced, and made and raised again. While
// throw tracing is off (setThrowTracing(false)) the site writes nothing: no scope, no site
// line, no stack, and not the exception's text.
template <typename tMake>
[[noreturn]] void throwAtSite(tMake&& iMake, const char* iText, const char* iFile, int iLine) {
    cThrowSiteScope site;
    if (!site.quiet()) {
        trace("Exception %s thrown at %s:%d", iText, iFile, iLine);
        traceStackAtSite();
    }
    using tThrown = std::decay_t<decltype(iMake())>;
    if constexpr (std::is_base_of_v<std::exception, tThrown>) {
        try {
            throw iMake();
        } catch (const std::exception& e) {
            trace("%s", e.what());
            throw iMake();
        }
    } else {
        throw iMake();
    }
}
} // namespace detail

} // namespace Tavik

void traceStack();

// How the engine raises an error: MARZEL_THROW(xTQFormatException("bad row")), so that a
// raise leaves its site (and, unless switched off, its stack) in the trace before it unwinds;
// while raising writes nothing (setThrowTracing(false), as in the fuzz targets) it leaves no
// line at all. A plain `throw` is right in three places only: std::bad_alloc (tracing could
// itself need memory), the Lua bridge's own error types (its throw site in LuaWithModel
// traces the Lua call stack instead), and the command-line tools, whose errors go to the user
// on stderr. A rethrow (`throw;`) stays plain everywhere. No raise happens on the audio
// thread.
#define MARZEL_THROW(iExpression) \
    ::Tavik::detail::throwAtSite([&]() { return iExpression; }, #iExpression, __FILE__, __LINE__)

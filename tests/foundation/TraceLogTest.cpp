// Trace log: line format, cut, start-up buffer, scopes and the throw-site lines.
#include "TraceCapture.h"
#include "LogUtils.h"
#include "PemThreads.h"
#include "TQExceptions.h"
#include "TestFolders.h"
#include "ThrowTracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using MarzelTest::cTraceCapture;

namespace {

// Builds what a trace line starts with: the calling thread's id and two blanks. It has to be
// called on the thread that traces, or the ids differ.
std::string threadPrefix() {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%p  ", static_cast<void*>(PemThreads::Thread::getCurrentId()));
    return prefix;
}

// Binary, so that the CR LF of the lines is compared as written. A file that cannot be opened
// reads as an empty text, so tests that need its absence ask exists() instead.
std::string readFile(const std::filesystem::path& iPath) {
    std::ifstream in(iPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(TraceLog, StartMessagePrecedesTheFirstLineAfterRearming) {
    // An empty message stands for the default one and arms it again, even if it went out earlier
    // in this process.
    Tavik::setStartTraceMessage("");
    cTraceCapture capture(false);
    Tavik::trace("hello %d", 7);
    Tavik::trace("second");
    ASSERT_EQ(capture.fLines.size(), 3u);
    // The library's own build date: this file may have been compiled on another day.
    const std::string start = Tavik::getDefaultStartTraceMessage();
    EXPECT_THAT(start, testing::MatchesRegex("Built on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\r\nLinux\r\n"));
    // The default message ends with a line end of its own, and the trace adds another, so a blank
    // line follows it.
    EXPECT_EQ(capture.fLines[0], threadPrefix() + start + "\r\n");
    EXPECT_EQ(capture.fLines[1], threadPrefix() + "hello 7\r\n");
    EXPECT_EQ(capture.fLines[2], threadPrefix() + "second\r\n");

    Tavik::setStartTraceMessage("100% custom");  // a % in the message is literal text
    Tavik::trace("x");
    // Two traces before and one now give five lines, because the new message went out as a line of
    // its own.
    ASSERT_EQ(capture.fLines.size(), 5u);
    EXPECT_EQ(capture.fLines[3], threadPrefix() + "100% custom\r\n");
}

TEST(TraceLog, LongLinesAreCutTo8190Bytes) {
    Tavik::trace("warm-up");  // the start message, if armed, is out of the way
    cTraceCapture capture(false);
    const std::string text(10000, 'a');
    Tavik::trace("%s", text.c_str());
    ASSERT_EQ(capture.fLines.size(), 1u);
    // The limit counts the prefix and the line end too: the cut takes text away, and CR LF still
    // closes the line.
    EXPECT_EQ(capture.fLines[0].size(), 8190u);
    EXPECT_EQ(capture.fLines[0].substr(8188), "\r\n");
}

TEST(TraceLog, NullLikeArgumentsAreFormatArguments) {
    Tavik::trace("warm-up");
    cTraceCapture capture(false);
    Tavik::trace("value %d", 0);
    Tavik::trace("value %ld", NULL);
    Tavik::trace("pointer %p", nullptr);
    ASSERT_EQ(capture.fLines.size(), 3u);
    EXPECT_EQ(capture.fLines[0], threadPrefix() + "value 0\r\n");
    EXPECT_EQ(capture.fLines[1], threadPrefix() + "value 0\r\n");
    // Only the start is compared, since the text %p gives for a null pointer is up to the C
    // library. rfind with position 0 tests for a beginning.
    EXPECT_EQ(capture.fLines[2].rfind(threadPrefix() + "pointer ", 0), 0u);
}

TEST(TraceLog, ScopesIndentAndBracketWhenVerbose) {
    Tavik::trace("warm-up");
    // A scope indents by two blanks even when the verbose flag is off, but then writes no lines.
    // Inside the two outer scopes the text stands at 4 blanks, or at 6 once the third scope is
    // enabled too.
    const struct {
        bool verbose;
        bool enable;
        std::vector<std::string> lines;
    } kCases[] = {
        {true, true, {"open", "{", "      inner", "}"}},  // outer scopes: 2 more below
        {false, true, {"      inner"}},
        {false, false, {"    inner"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.verbose) + std::to_string(c.enable));
        const int before = Tavik::getTraceIndent();
        cTraceCapture capture(c.verbose);
        {
            Tavik::cScopeTrace outer1(true), outer2(true);
            outer1("a");
            outer2("b");
            // Drops what the outer scopes wrote on opening, so that the capture starts with the
            // scope under test.
            capture.fLines.clear();
            Tavik::cScopeTrace scope(c.enable);
            scope("open");
            Tavik::trace("inner");
        }
        // Read after the block: the destructors have taken back what the three scopes added.
        EXPECT_EQ(Tavik::getTraceIndent(), before);
        std::vector<std::string> expected;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            std::string text = c.lines[i];
            const bool scoped = (text == "open" || text == "{");
            // The scope's own lines stand at the 4 blanks of the outer scopes. The inner text
            // brings its blanks from the table.
            const std::string indent = scoped ? "    " : (text == "}" ? "    " : "");
            expected.push_back(threadPrefix() + indent + text + "\r\n");
        }
        if (c.verbose) {
            // the closing scopes of outer1/outer2 add their own "}" lines
            ASSERT_GE(capture.fLines.size(), expected.size());
            // The size was checked first, as resize() on a shorter vector would add empty lines.
            capture.fLines.resize(expected.size());
        }
        EXPECT_EQ(capture.fLines, expected);
    }
}

// The scope's own text is formatted from its arguments, and a scope on the audio thread writes
// its lines only when the audio flag is on as well; it indents in any case.
TEST(TraceLog, ScopeTextsAreFormattedAndAudioScopesNeedTheAudioFlag) {
    Tavik::trace("warm-up");
    const struct {
        bool audioThread;
        bool audioFlag;
        bool written;
    } kCases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.audioThread) + std::to_string(c.audioFlag));
        cTraceCapture capture(true, c.audioFlag);
        const int before = Tavik::getTraceIndent();
        {
            Tavik::cScopeTrace scope(true, c.audioThread);
            scope("open %s %d %.1f", "text", 7, 2.5);
            EXPECT_EQ(Tavik::getTraceIndent(), before + 1);
        }
        EXPECT_EQ(Tavik::getTraceIndent(), before);
        const std::vector<std::string> written = {"open text 7 2.5", "{", "}"};
        // The loop below indexes the expected texts by captured line, so the counts have to agree
        // first.
        ASSERT_EQ(capture.fLines.size(), c.written ? written.size() : 0u);
        // Compares the end of the line: the text and its two bytes of CR LF, leaving out the
        // prefix and the blanks of the indent.
        for (size_t i = 0; i < capture.fLines.size(); ++i)
            EXPECT_EQ(capture.fLines[i].substr(capture.fLines[i].size() - written[i].size() - 2), written[i] + "\r\n");
    }
}

// Both flags are read on audio threads while the message thread switches them.
TEST(TraceLog, ConcurrentSwitchingOfTheVerboseFlags) {
    std::atomic<bool> stop{false};
    // Gives the reads a use; the count itself is not checked, so relaxed order is enough.
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (!stop.load()) seen.fetch_add(Tavik::verboseOn(true) ? 1 : 0, std::memory_order_relaxed);
    });
    cTraceCapture capture(false);  // no line is written: only the flags change
    // The divisors 2 and 3 take the pair of flags through its four combinations within six rounds.
    for (int i = 0; i < 20000; ++i) {
        Tavik::verboseTracing(i % 2 == 0, false);
        Tavik::verboseTracing(i % 3 == 0, true);
    }
    // The reader loops until this is set, so the join would not return without it.
    stop.store(true);
    reader.join();
    EXPECT_TRUE(capture.fLines.empty());
}

TEST(TraceLog, IndentIsBoundedForLargeAndNegativeCounters) {
    Tavik::trace("warm-up");
    cTraceCapture capture(false);
    // Held by pointer, so that 256 scopes can be open at once and be closed together by clear().
    std::vector<std::unique_ptr<Tavik::cScopeTrace>> scopes;
    for (int i = 0; i < 256; ++i) {
        scopes.push_back(std::make_unique<Tavik::cScopeTrace>(true));
        (*scopes.back())("s");
    }
    capture.fLines.clear();
    Tavik::trace("at256");
    // 256 open scopes come round to an indent of 0, so the line has no blanks.
    EXPECT_EQ(capture.fLines.at(0), threadPrefix() + "at256\r\n");
    scopes.clear();

    // A counter that went negative still gives 2 x (counter mod 256) blanks.
    const int before = Tavik::getTraceIndent();
    // Worked through: -1 mod 256 is 255, which gives 510 blanks; -128 gives 128 and 256 blanks;
    // -256 gives 0; -257 is 255 again.
    const struct {
        int counter;
        size_t blanks;
    } kNegative[] = {{-1, 510}, {-128, 256}, {-256, 0}, {-257, 510}};
    for (const auto& c : kNegative) {
        SCOPED_TRACE(c.counter);
        // Adds the difference to reach the wanted value, since the counter holds whatever the
        // round before left.
        Tavik::gDebugUtilsIndent.add(c.counter - Tavik::getTraceIndent());
        ASSERT_EQ(Tavik::getTraceIndent(), c.counter);
        capture.fLines.clear();
        Tavik::trace("negative");
        // The counter is shared by the whole process, so it is put back before the checks; a
        // failing ASSERT would otherwise leave it wrong for later tests.
        Tavik::gDebugUtilsIndent.add(before - Tavik::getTraceIndent());
        ASSERT_EQ(capture.fLines.size(), 1u);
        EXPECT_EQ(capture.fLines[0], threadPrefix() + std::string(c.blanks, ' ') + "negative\r\n");
    }
}

TEST(TraceLog, StartupBufferReachesTheFileInOrder) {
    const MarzelTest::cScratchFolder scratch("trace");
    const auto& folder = scratch.path();
    // Earlier tests may have left lines in the start-up buffer. A path sends them to a file of
    // their own, and the empty path below starts the buffering afresh.
    Tavik::setLogPath((folder / "first Log.txt").string());
    Tavik::trace("flush anything buffered before");
    Tavik::setLogPath("");
    Tavik::trace("early one");
    Tavik::trace("early two");
    // The folder "sub" is not made here: the log creates it.
    const auto path = folder / "sub" / "2026 Plugin Log.txt";
    Tavik::setLogPath(path.string());
    EXPECT_EQ(Tavik::getLogPath(""), path.string());
    // A log of another kind has its name put in before " Log.txt", in the same folder.
    EXPECT_EQ(Tavik::getLogPath("Curl"), (folder / "sub" / "2026 Plugin Curl Log.txt").string());
    Tavik::trace("after");
    const std::string p = threadPrefix();
    EXPECT_EQ(readFile(path), p + "early one\r\n" + p + "early two\r\n" + p + "after\r\n");
    // The path is shared by the process and would otherwise outlive the scratch folder.
    Tavik::setLogPath("");
}

TEST(TraceLog, StartupLinesReachTheFileAsSoonAsThePathIsSet) {
    const MarzelTest::cScratchFolder scratch("trace");
    const auto& folder = scratch.path();
    Tavik::setLogPath((folder / "first Log.txt").string());
    Tavik::trace("flush anything buffered before");
    Tavik::setLogPath("");
    Tavik::trace("the only line");
    const auto path = folder / "quiet Log.txt";
    Tavik::setLogPath(path.string());  // and nothing traced after it
    EXPECT_EQ(readFile(path), threadPrefix() + "the only line\r\n");
    Tavik::setLogPath("");
}

// A log's note (why it has the name it has) never makes the log alone: it goes out with the
// first line written to that log, after the start-up lines and the start message.
TEST(TraceLog, ALogsNoteGoesOutOnlyWithTheLogsFirstLine) {
    const MarzelTest::cScratchFolder scratch("trace");
    const auto& folder = scratch.path();
    const std::string p = threadPrefix();
    // The order in a log is start-up lines or start message, then the note, then the first line.
    // The first row has nothing to write and so expects no file.
    const struct {
        const char* what;
        const char* before;  // traced while no path is set
        const char* start;   // a start message due
        const char* after;   // traced once the path is set
        std::string expected;  // empty: no log file
    } kCases[] = {
        {"nothing traced", nullptr, nullptr, nullptr, ""},
        {"a line", nullptr, nullptr, "a line", p + "100% note\r\n" + p + "a line\r\n"},
        {"start-up lines", "early", nullptr, nullptr, p + "early\r\n" + p + "100% note\r\n"},
        {"a start message", nullptr, "boot", "a line", p + "boot\r\n" + p + "100% note\r\n" + p + "a line\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Tavik::setLogPath((folder / "flush Log.txt").string());
        // Also uses up a start message that is still armed, so that a row gets one only by asking
        // for it.
        Tavik::trace("flush anything buffered before");
        Tavik::setLogPath("");
        const auto path = folder / (std::string(c.what) + " Log.txt");
        if (c.before != nullptr) Tavik::trace("%s", c.before);
        if (c.start != nullptr) Tavik::setStartTraceMessage(c.start);
        Tavik::setLogPath(path.string(), "100% note");  // a % in the note is literal text
        if (c.after != nullptr) Tavik::trace("%s", c.after);
        // The note alone has not made the file, although the path is set.
        if (c.expected.empty()) EXPECT_FALSE(std::filesystem::exists(path));
        else EXPECT_EQ(readFile(path), c.expected);
        // Gives the first row its first line too, so that the checks on the note hold for every
        // row.
        Tavik::trace("a later line");
        const std::string log = readFile(path);
        const auto note = log.find("100% note");
        ASSERT_NE(note, std::string::npos);
        EXPECT_LT(note, log.find("a later line"));
        EXPECT_EQ(log.find("100% note", note + 1), std::string::npos) << "the note is written once";
        Tavik::setLogPath("");
    }

    // A note belongs to its log: another path set before anything was written drops it.
    const auto noted = folder / "noted Log.txt";
    const auto next = folder / "next Log.txt";
    Tavik::setLogPath(noted.string(), "a note");
    // Nothing has been written under the first path, so its note has no log to go to and must not
    // turn up in this one.
    Tavik::setLogPath(next.string());
    Tavik::trace("a line");
    EXPECT_FALSE(std::filesystem::exists(noted));
    EXPECT_EQ(readFile(next), p + "a line\r\n");
    Tavik::setLogPath("");
    // Puts the default message back in place of "boot" and arms it, which is why other tests trace
    // a warm-up line first.
    Tavik::setStartTraceMessage("");
}

// Two processes that start in the same second get one log name. The log file is only ever made
// as a new file: one that is there (the log of a process that has ended, or a link) is left as
// it is, and the lines go to a name of this process's own beside it, with a note saying why.
// Set again, the path keeps the log it led to.
TEST(TraceLog, ALogThatIsThereAlreadyIsNeverOpened) {
    const std::string shared = "2017-05-11 - 14-03-22 Plugin Log.txt";
    const std::string pid = std::to_string(::getpid());
    // The process number goes between the time and the rest of the name. If that name is taken as
    // well, "-2" is added to the number.
    const std::string own = "2017-05-11 - 14-03-22 " + pid + " Plugin Log.txt";
    const std::string ownSecond = "2017-05-11 - 14-03-22 " + pid + "-2 Plugin Log.txt";
    const std::string p = threadPrefix();
    enum class eThere { kFile, kLink };
    const struct {
        const char* what;
        std::vector<std::pair<std::string, eThere>> there;
        std::string expected;
    } kCases[] = {
        {"nothing", {}, shared},
        {"an ended process's log", {{shared, eThere::kFile}}, own},
        {"its log and an own name's", {{shared, eThere::kFile}, {own, eThere::kFile}}, ownSecond},
        {"a link to a file", {{shared, eThere::kLink}}, own},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const MarzelTest::cScratchFolder scratch("trace");
        const auto& folder = scratch.path();
        Tavik::setLogPath((folder / "flush Log.txt").string());
        Tavik::trace("flush anything buffered before");
        Tavik::setLogPath("");
        const auto target = folder / "target.txt";
        // The link leads here, so a log written through the link would show as a change of this
        // text.
        MarzelTest::writeTextFile(target, "the link's file\n");
        for (const auto& [name, kind] : c.there) {
            if (kind == eThere::kFile) MarzelTest::writeTextFile(folder / name, "an ended process's log\n");
            else std::filesystem::create_symlink(target, folder / name);
        }

        Tavik::setLogPath((folder / shared).string(), "a note");
        Tavik::trace("a line");
        // Without a note and with the name asked for first, not the one in use: both lines must
        // still end up in the same file.
        Tavik::setLogPath((folder / shared).string());  // as globals rebuilt in the same second do
        Tavik::trace("a later line");
        // Answers with the name really in use, which differs from the one set when that was taken.
        EXPECT_EQ(Tavik::getLogPath(""), (folder / c.expected).string());
        // The message about the other name is a trace line with its own prefix and stands between
        // the note and the first line.
        const std::string moved =
            c.expected == shared ? "" : p + "Log file " + shared + " is there already; logging to " + c.expected + "\r\n";
        EXPECT_EQ(readFile(folder / c.expected), p + "a note\r\n" + moved + p + "a line\r\n" + p + "a later line\r\n");
        for (const auto& [name, kind] : c.there) {
            if (kind == eThere::kFile) EXPECT_EQ(readFile(folder / name), "an ended process's log\n") << name;
            else EXPECT_TRUE(std::filesystem::is_symlink(folder / name)) << name;
        }
        EXPECT_EQ(readFile(target), "the link's file\n");
        Tavik::setLogPath("");
    }
}

TEST(TraceLog, OwnLogNamesCarryTheProcessNumber) {
    const std::string pid = std::to_string(::getpid());
    // A copy number of 1 gives the process number alone; from 2 on it is added behind a dash. A
    // name that bears this process's number has that part replaced, not repeated. The dot of the
    // folder "/l.d" is not taken for the start of an extension.
    const struct {
        std::string name;
        int copy;
        std::string expected;
    } kCases[] = {
        {"/l/2017 Plugin Log.txt", 1, "/l/2017 " + pid + " Plugin Log.txt"},
        {"/l/2017 Plugin Log.txt", 3, "/l/2017 " + pid + "-3 Plugin Log.txt"},
        {"/l/2017 " + pid + " Plugin Log.txt", 2, "/l/2017 " + pid + "-2 Plugin Log.txt"},
        {"/l/2017 " + pid + "-2 Plugin Log.txt", 1, "/l/2017 " + pid + " Plugin Log.txt"},
        {"/l/first.txt", 1, "/l/first " + pid + ".txt"},
        {"/l.d/first", 2, "/l.d/first " + pid + "-2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tavik::ownLogName(c.name, c.copy), c.expected);
    }
}

TEST(TraceLog, FullStartupBufferEndsWithTheNotice) {
    const MarzelTest::cScratchFolder scratch("trace");
    const auto& folder = scratch.path();
    Tavik::setLogPath((folder / "flush Log.txt").string());
    Tavik::trace("flush");
    Tavik::setLogPath("");
    {
        // The block ends before the path is set, so the capture is gone when the last line is
        // traced.
        cTraceCapture quiet(false);  // the hook takes the flood (standard error still gets it)
        const std::string text(1000, 'b');
        // About 1.1 million bytes with the prefixes on top, meant to run over the buffer; a larger
        // kTraceBufferBytes needs more rounds here.
        for (int i = 0; i < 1100; ++i) Tavik::trace("%s", text.c_str());
    }
    const auto path = folder / "full Log.txt";
    Tavik::setLogPath(path.string());
    Tavik::trace("after the flood");
    const std::string file = readFile(path);
    const std::string tail = "\r\nTrace buffer full!!\r\n" + threadPrefix() + "after the flood\r\n";
    ASSERT_GE(file.size(), tail.size());
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
    // The notice with its two line ends is 23 bytes and counts as part of the full buffer, so it
    // is taken off the tail: the file is the buffer's bytes less one, plus the line traced
    // afterwards.
    EXPECT_EQ(file.size(), static_cast<size_t>(Tavik::kTraceBufferBytes - 1) + tail.size() - 23);
    Tavik::setLogPath("");
}

TEST(TraceLog, ThrowSiteWritesItsLinesAndRaises) {
    Tavik::trace("warm-up");
    // Verbose, because the heading and the braces of the throw site are scope lines.
    cTraceCapture capture(true);
    try {
        MARZEL_THROW(xTQFormatException("bad cell"));
    } catch (const xTQFormatException& e) {
        EXPECT_STREQ(e.what(), "bad cell");
    }
    const std::string p = threadPrefix();
    // Seven lines at least: heading, opening brace, place, stack, two messages and closing brace.
    // The stack trace may add more.
    ASSERT_GE(capture.fLines.size(), 7u);
    EXPECT_EQ(capture.fLines[0], p + "Exception thrown\r\n");
    EXPECT_EQ(capture.fLines[1], p + "{\r\n");
    // The site shows the expression as it stands in the source. The place behind "at" changes with
    // every edit, so the check ends there.
    EXPECT_EQ(capture.fLines[2].rfind(p + "  Exception xTQFormatException(\"bad cell\") thrown at ", 0), 0u);
    EXPECT_EQ(capture.fLines[3].rfind(p + "  traceStack\r\n", 0), 0u);
    // The exception is constructed twice: each construction traces its message.
    int messages = 0;
    for (const auto& line : capture.fLines)
        if (line == p + "  Exception: bad cell\r\n") ++messages;
    EXPECT_EQ(messages, 2);
    EXPECT_EQ(capture.fLines.back(), p + "}\r\n");
}

TEST(TraceLog, ThrowSiteStackCanBeSwitchedOff) {
    Tavik::trace("warm-up");
    // The test relies on the switch being on and leaves it on; a failure here means that another
    // test left it off.
    ASSERT_TRUE(Tavik::getThrowSiteStackTrace());
    cTraceCapture capture(false);
    Tavik::setThrowSiteStackTrace(false);
    EXPECT_THROW(MARZEL_THROW(std::runtime_error("quiet")), std::runtime_error);
    // Turned on again before the checks, as it holds for the whole process.
    Tavik::setThrowSiteStackTrace(true);
    EXPECT_TRUE(capture.saw("Exception std::runtime_error(\"quiet\") thrown at "));
    EXPECT_FALSE(capture.saw("traceStack"));
    EXPECT_THROW(MARZEL_THROW(std::runtime_error("loud")), std::runtime_error);
    // Uses the same capture as the check for absence, so that one did not pass merely because
    // nothing was captured.
    EXPECT_TRUE(capture.saw("traceStack"));
}

TEST(TraceLog, ThrowTracingOffWritesNothingPerThrow) {
    Tavik::trace("warm-up");
    ASSERT_TRUE(Tavik::getThrowTracing());
    cTraceCapture capture(false);
    Tavik::setThrowTracing(false);
    EXPECT_THROW(MARZEL_THROW(xTQFormatException("quiet cell")), xTQFormatException);
    EXPECT_THROW(MARZEL_THROW(std::runtime_error("quiet")), std::runtime_error);
    // An exception made without being thrown is covered too: its constructor traces its message
    // when the switch is on.
    const xTQException made("made quietly");
    Tavik::setThrowTracing(true);
    // front() on an empty vector would be undefined, but the text behind << is evaluated only when
    // the check fails.
    EXPECT_TRUE(capture.fLines.empty()) << capture.fLines.front();
    EXPECT_THROW(MARZEL_THROW(xTQFormatException("loud cell")), xTQFormatException);
    EXPECT_TRUE(capture.saw("Exception: loud cell"));
}

// The quiet switch belongs to the throw site, not to a text: what traces while the site
// makes its exception stays quiet, and a scope elsewhere that happens to bear the site's
// words writes its lines.
TEST(TraceLog, ThrowTracingOffQuietsTheThrowSiteAlone) {
    Tavik::trace("warm-up");
    cTraceCapture capture(true);
    // Traces while the site is still making its exception, which is the moment the switch has to
    // cover.
    const auto traced = [](const char* iText) {
        Tavik::trace("making %s", iText);
        return std::runtime_error(iText);
    };
    Tavik::setThrowTracing(false);
    EXPECT_THROW(MARZEL_THROW(traced("quiet")), std::runtime_error);
    {
        // Opened while the switch is still off, with the words the throw site uses as its heading;
        // the line inside must come through.
        Tavik::cScopeTrace scope(true);
        scope("Exception thrown");
        Tavik::trace("inside a scope of the same words");
    }
    Tavik::trace("after");
    Tavik::setThrowTracing(true);
    EXPECT_FALSE(capture.saw("making quiet"));
    EXPECT_TRUE(capture.saw("inside a scope of the same words"));
    EXPECT_TRUE(capture.saw("after"));
    EXPECT_THROW(MARZEL_THROW(traced("loud")), std::runtime_error);
    EXPECT_TRUE(capture.saw("making loud"));
}

// A cQuietThrows quiets the throw sites of its own thread alone, and only while it lives.
TEST(TraceLog, QuietThrowsQuietTheirOwnThreadAloneWhileTheyLive) {
    Tavik::trace("warm-up");
    cTraceCapture capture(false);
    {
        const Tavik::cQuietThrows quiet;
        // The answer is that of the calling thread, since the object quiets this thread and no
        // other.
        EXPECT_FALSE(Tavik::getThrowTracing());
        EXPECT_THROW(MARZEL_THROW(std::runtime_error("quiet here")), std::runtime_error);
        EXPECT_THROW(MARZEL_THROW(xTQFormatException("quiet cell")), xTQFormatException);
        // Joined inside the block, so the other thread throws while quiet is still alive; its line
        // shows that the effect does not cross threads.
        std::thread([] { EXPECT_THROW(MARZEL_THROW(std::runtime_error("loud there")), std::runtime_error); }).join();
    }
    EXPECT_TRUE(Tavik::getThrowTracing());
    EXPECT_THROW(MARZEL_THROW(std::runtime_error("loud after")), std::runtime_error);
    EXPECT_FALSE(capture.saw("quiet here"));
    EXPECT_FALSE(capture.saw("quiet cell"));
    EXPECT_TRUE(capture.saw("loud there"));
    EXPECT_TRUE(capture.saw("loud after"));
}

TEST(TraceLog, GeneralErrorMessages) {
    Tavik::trace("warm-up");
    cTraceCapture capture(false);
    const std::string oom = Tavik::getGeneralErrorMessage(true);
    // True picks the text for lack of memory, false the general one; the beginning is compared and
    // the rest left open.
    EXPECT_EQ(oom.rfind("Sorry! You seem to have run out of memory!", 0), 0u);
    ASSERT_FALSE(capture.fLines.empty());
    // Asking for the message also traces the stack, unlike the text functions below.
    EXPECT_NE(capture.fLines[0].find("traceStack"), std::string::npos);
    EXPECT_EQ(Tavik::getGeneralErrorMessage(false).rfind("Sorry! A serious error occurred", 0), 0u);
    // A custom message replaces both texts, whatever the argument; an empty one brings the
    // defaults back.
    Tavik::setGeneralErrorMessage("custom");
    EXPECT_EQ(Tavik::getGeneralErrorMessage(true), "custom");
    Tavik::setGeneralErrorMessage("");

    // The texts alone, for callers that only keep them: no stack.
    capture.fLines.clear();
    // Equal to the message taken before the custom text was set, so this also shows that the
    // default is back.
    EXPECT_EQ(Tavik::getGeneralErrorText(true), oom);
    EXPECT_EQ(Tavik::getGeneralErrorText(false).rfind("Sorry! A serious error occurred", 0), 0u);
    EXPECT_TRUE(capture.fLines.empty());
}

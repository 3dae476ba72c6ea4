// halverd-render: renders an audio file through the plug-in the way a host would, without any
// audio device or display. The processor is created through the framework's entry point with
// the file's channel layout and rate, prepared for the block size and fed block by block with
// the idle tick between blocks. Files are read and written through libsndfile, MPEG audio (MP3)
// is read through libmpg123, streamed in blocks, so memory stays the same whatever the length.
// Input and output levels (peak and RMS in dBFS) and the reported latency go to standard output;
// the engine's trace lines go to its log file and standard error. Every output (the audio file, a saved state) is checked before
// the input is read and opened before the render, beside its final name or, for a device, a
// FIFO or standard output, in the temporary folder, and put in place only once all of them
// are whole. A signal that stops the run removes the temporary files and the engine's lock
// files first.
//
// Exit status: 0 done, 1 the input, the plug-in, a state, an output or the tool's own text
// (--help, the levels) failed, 2 bad arguments, 128 + N (as a shell shows it) stopped by
// signal N.
#include "HalverdRenderMpeg.h"
#include "HalverdRenderWave.h"
#include "JuceIdleHandler.h"
#include "JuceWrapFilter.h"
#include "MarzelInstance.h"
#include "MarzelResources.h"
#include "PemThreads.h"
#include "PlugWrapRebootProxy.h"
#include "StateBlob.h"
#include "StringUtils.h"
#include "UserFolders.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <sndfile.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef HALVERD_VERSION
#define HALVERD_VERSION "unknown"
#endif

namespace {

using namespace HalverdRender;

constexpr const char* kTool = "halverd-render";
constexpr int kDefaultBlock = 512;
constexpr int kMaxBlock = 1 << 16;
constexpr int kSettleTicks = 4;                     // idle ticks that let parameter relations settle
constexpr size_t kMaxStateBytes = 64 << 20;         // far beyond any saved state
constexpr size_t kReadBytes = 64 << 10;             // read at a time from a state
constexpr double kListRate = 48000.0;               // the rate --list-params boots the plug-in at
constexpr float kRangeSlack = 1e-4f;                // a typed end of the range may round past it
constexpr int kListPoints[] = {0, 25, 50, 75, 100};  // knob positions in percent
// sox streaming an AIFF gives its sample chunk as many whole frames as fit in these bytes.
constexpr uint32_t kAiffStreamBytes = 0x7F000000u;

constexpr const char* kHelp =
    "usage: halverd-render --in IN --out OUT [options]\n"
    "       halverd-render --list-params | --version | --help\n"
    "\n"
    "Renders the audio file IN through Halverd into OUT, as a host would at the file's rate.\n"
    "WAV (any common kind, WAVE_FORMAT_EXTENSIBLE included), AIFF and FLAC are read, mono or\n"
    "stereo, and so are MP3 (through libmpg123) and the other types libsndfile reads (Ogg\n"
    "Vorbis and Opus; not FLAC in Ogg).\n"
    "OUT is a WAV, AIFF or FLAC file of the type its name says (--in take.flac --out take.wav\n"
    "writes a WAV); a name without an extension takes --format's type, else IN's.\n"
    "\n"
    "options (one that takes a value takes it as --in IN or --in=IN alike):\n"
    "  --in IN             the file to render; - reads standard input (a pipe or a file)\n"
    "  --out OUT           the file to write (replaced only when the render succeeds), named\n"
    "                      .wav, .aiff, .aif or .flac (the type written), or without an\n"
    "                      extension (IN's type, where it is one of these, or --format's);\n"
    "                      other names (.mp3, .ogg) are refused; a link is followed, a device\n"
    "                      or a FIFO is written into; - writes standard output (as does\n"
    "                      another name of it, such as /dev/stdout)\n"
    "  --format F          OUT's format: wav, aiff or flac (the type OUT's name says, where it\n"
    "                      says one), optionally with the sample format after a colon: 16,\n"
    "                      24, 32 (integer) or float (wav and aiff only), e.g. wav:float or\n"
    "                      flac:24; without it IN's sample format where the type holds it and\n"
    "                      it is not compressed (8-bit in the type's own form), else 24-bit\n"
    "  --block N           frames per processing block, 1 to 65536 (default 512)\n"
    "  --param Name=V      sets a host parameter before rendering: V in the parameter's unit as\n"
    "                      its readout shows it, the unit optional (Output=-6dB, Output=-6,\n"
    "                      XoverFreq=1000Hz, XoverFreq=1k); or the knob position from 0% to\n"
    "                      100% (Low=50%; for a parameter whose readout is in percent, V% is\n"
    "                      that readout); may be given more than once\n"
    "  --load-state FILE   applies a state saved by --save-state or a host before --param;\n"
    "                      - is standard input; a state that is not applied stops the render\n"
    "  --save-state FILE   writes the plug-in's state after the render (checked before it:\n"
    "                      when it cannot be written, OUT is not replaced either)\n"
    "  --no-tail           keep IN's length: the last latency's worth of output is not rendered\n"
    "  --list-params       lists the host parameters with their readouts at a few points\n"
    "  --version           prints the version\n"
    "  -h, --help          prints this help\n"
    "\n"
    "Latency: the output is not shifted back. Like a host, Halverd delays its output by its\n"
    "latency (printed at the end, 64 frames at the defaults): a click at frame 4800 of IN is at\n"
    "frame 4864 of OUT. So that the end of IN is not cut off, OUT is longer than IN by the\n"
    "latency (silence fed after IN's end); --no-tail keeps IN's length instead.\n"
    "\n"
    "A WAV (an RF64 or a Wave64 too) or AIFF input shorter than its header says is rendered\n"
    "as far as it goes, with a warning; a FLAC input cut short or damaged is refused. An MP3\n"
    "(in free format, joined from files, in a WAV, a RIFX, an RF64 or a Wave64, behind ID3v2\n"
    "tags) is rendered to the end of what it\n"
    "holds, read past damage with a warning, and is said to end early only where its Xing/Info\n"
    "header gives its number of frames or the WAV holding it the size of its data. MPEG audio\n"
    "is read from its first run of frames, at the file's start or behind junk (passed over\n"
    "with a warning; free format only at the start); data without a run, video (an MP4 cut\n"
    "short too) and MPEG audio in any other form are refused, whatever their first bytes.\n"
    "Without its product (installData/installData_app beside the tool, or the system's\n"
    "folder) the plug-in is empty: the tool then stops and names the folder it looked in.\n"
    "\n"
    "Exit status: 0 done, 1 a file, the plug-in or a state failed (or this tool's own text\n"
    "could not be written), 2 bad arguments. A run stopped by SIGINT (Ctrl-C), SIGTERM or\n"
    "SIGHUP, or by SIGPIPE when the reader of OUT goes, removes its temporary files and the\n"
    "engine's lock files and ends as that signal ends it. SIGQUIT (Ctrl-\\) and SIGKILL end it\n"
    "at once: they leave the hidden temporary beside OUT (.NAME.PID.part) and the lock files.\n";

struct cArguments {
    std::string in;
    std::string out;
    std::string format;
    int block = kDefaultBlock;
    std::vector<std::pair<std::string, std::string>> params;  // name, value text
    std::string loadState;
    std::string saveState;
    bool tail = true;
    bool listParams = false;
    bool help = false;
    bool version = false;
};

// The line after the message of a mistake in the arguments.
constexpr const char* kUsageHint = "(halverd-render --help shows the usage)\n";

// A mistake in the arguments: exit status 2.
class cUsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

//==== standard streams

// Which of standard input, output and error were closed when the tool started. The first file
// or socket opened would take a closed one's number (a library's, JUCE's message queue), and
// the tool would read a state from it or write the audio into it as into the stream. So each
// is held from the start, before anything opens a file (the first of the binary's load-time
// constructors; the libraries loaded before it open none), on the reading end of a pipe whose
// writing end is closed, and refused wherever the tool is asked to use it. Such an end keeps
// nothing: a write into it fails as one into a closed stream does (EBADF, never SIGPIPE) and a
// read finds the end at once. It needs nothing but a pipe (no file system, no memfd_create,
// which an old kernel or a sandbox may lack), and its own inode tells its names (/dev/stdout,
// /proc/self/fd/1) from any file, the null device included.
bool gClosedAtStart[3] = {};
int gUnheld = -1;    // a closed stream that could not be held (no descriptor was left), and why
int gHoldError = 0;
constexpr const char* kStreamNames[] = {"standard input", "standard output", "standard error"};

__attribute__((constructor(101))) void holdClosedStandardStreams() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        gClosedAtStart[descriptor] = true;
        // Every lower number is open by now, so the reading end takes this one (a new
        // descriptor takes the lowest free number, the reading end first). The writing end
        // may take a higher closed one for a moment: it is closed before that one is looked at.
        int ends[2];
        if (::pipe(ends) != 0) {
            gHoldError = errno;
            gUnheld = descriptor;
            return;
        }
        ::close(ends[1]);
    }
}

// The stream the tool's own lines reach through stdout: standard output, or standard error
// once the audio has taken standard output (--out -).
int gTextStream = STDOUT_FILENO;

// Whether the tool's own text reached its stream, checked as the shell's own tools check it:
// a write that failed on the way or at the last flush (a full device; a pipe whose reader went
// while SIGPIPE is ignored) is said on standard error and ends the run with exit status 1. A
// stream closed at start keeps nothing, so text sent there is lost too: an error when the text
// is what was asked for (--help, --version, --list-params), while a render's report is dropped
// there, since the render is for its files and the user closed the stream it would go to.
// The reason of the first write of the tool's text that failed on the way (a text longer than
// stdio's buffer is written out before the last flush), where writeText saw it; else 0.
int gTextWriteError = 0;

void writeText(const char* iText) {
    errno = 0;
    if (std::fputs(iText, stdout) == EOF && gTextWriteError == 0) gTextWriteError = errno;
}

int checkTextWritten(int iStatus, bool iTextIsTheResult) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stdout)) return iStatus;
    const bool closed = gClosedAtStart[gTextStream];
    if (closed && !iTextIsTheResult) return iStatus;
    // A write that failed before the last flush, other than through writeText, has left only
    // the stream's error flag, not its reason.
    std::string reason;
    if (closed)
        reason = std::string(kStreamNames[gTextStream]) + " is closed";
    else if (gTextWriteError != 0)
        reason = std::strerror(gTextWriteError);
    else if (!flushed && error != 0)
        reason = std::strerror(error);
    std::fprintf(stderr, "%s: write error%s%s\n", kTool, reason.empty() ? "" : ": ", reason.c_str());
    return iStatus == 0 ? 1 : iStatus;
}

// Numbers in arguments are read the same way in every locale.
template <typename T>
bool parseNumber(const std::string& iText, T& oValue) {
    const char* end = iText.data() + iText.size();
    const auto [next, error] = std::from_chars(iText.data(), end, oValue);
    return error == std::errc() && next == end;
}

// Options without a value, and options with one, which is given as the next argument or after
// "=" in the same one ("--in take.wav", "--in=take.wav"), as getopt-style tools take it.
constexpr const char* kFlagOptions[] = {"-h", "--help", "--version", "--list-params", "--no-tail"};
constexpr const char* kValueOptions[] = {"--in",    "--out",        "--format",    "--block",
                                         "--param", "--load-state", "--save-state"};

template <size_t N>
bool isOneOf(const std::string& iOption, const char* const (&iNames)[N]) {
    return std::any_of(std::begin(iNames), std::end(iNames), [&](const char* name) { return iOption == name; });
}

// "; did you mean --in?" for an unknown option that one of ours is plainly meant by, else empty:
// a letter of a short form as other tools have it (-i, -o, -f), or a longer or shorter form of
// one long option (--input, --output, --form).
std::string meantOption(const std::string& iOption) {
    const char* meant = nullptr;
    int candidates = 0;
    const auto consider = [&](const char* iName) {
        const std::string name = iName;
        const bool shortForm = iOption.size() == 2 && iOption[0] == '-' && name.size() > 3 && iOption[1] == name[2];
        const bool longForm = iOption.size() > 3 && iOption.rfind("--", 0) == 0 &&
                              (iOption.rfind(name, 0) == 0 || name.rfind(iOption, 0) == 0);
        if (!shortForm && !longForm) return;
        meant = iName;
        ++candidates;
    };
    for (const char* name : kValueOptions) consider(name);
    for (const char* name : kFlagOptions) consider(name);
    return candidates == 1 ? std::string("; did you mean ") + meant + "?" : std::string();
}

cArguments parseArguments(int iCount, char** iArguments) {
    cArguments arguments;
    for (int i = 1; i < iCount; ++i) {
        const std::string given = iArguments[i];
        const size_t equals = given.rfind("--", 0) == 0 ? given.find('=') : std::string::npos;
        const bool attached = equals != std::string::npos;
        const std::string option = attached ? given.substr(0, equals) : given;
        if (isOneOf(option, kFlagOptions)) {
            if (attached) throw cUsageError(given + ": " + option + " takes no value");
            if (option == "-h" || option == "--help")
                arguments.help = true;
            else if (option == "--version")
                arguments.version = true;
            else if (option == "--list-params")
                arguments.listParams = true;
            else
                arguments.tail = false;
            continue;
        }
        // A name on its own, as sox and cp take their files, is not taken: which file is
        // which is said by the option before it.
        if (!given.empty() && (given == "-" || given.front() != '-'))
            throw cUsageError(given + ": not an option; give the input and the output as --in IN --out OUT");
        if (!isOneOf(option, kValueOptions)) throw cUsageError("unknown option " + given + meantOption(option));
        if (!attached && i + 1 >= iCount) throw cUsageError("missing value after " + option);
        const std::string value = attached ? given.substr(equals + 1) : iArguments[++i];
        if (value.empty()) throw cUsageError("missing value after " + option);
        // The option and its value as they were given, for messages.
        const std::string subject = option + (attached ? "=" : " ") + value;
        if (option == "--in") {
            arguments.in = value;
        } else if (option == "--out") {
            arguments.out = value;
        } else if (option == "--format") {
            arguments.format = value;
        } else if (option == "--block") {
            if (!parseNumber(value, arguments.block) || arguments.block < 1 || arguments.block > kMaxBlock)
                throw cUsageError(subject + ": needs a whole number from 1 to " + std::to_string(kMaxBlock));
        } else if (option == "--param") {
            const size_t split = value.find('=');
            if (split == std::string::npos || split == 0 || split + 1 == value.size())
                throw cUsageError(subject + ": needs Name=value");
            arguments.params.emplace_back(value.substr(0, split), value.substr(split + 1));
        } else if (option == "--load-state") {
            arguments.loadState = value;
        } else {
            arguments.saveState = value;
        }
    }
    if (arguments.help || arguments.version || arguments.listParams) return arguments;
    if (arguments.in.empty() || arguments.out.empty()) throw cUsageError("--in and --out are required");
    return arguments;
}

//==== output formats

struct cContainer {
    const char* fName;
    const char* fShown;
    int fMajor;
};
// By name the first entry counts; an extensible WAV input stays extensible.
constexpr cContainer kContainers[] = {{"wav", "WAV", SF_FORMAT_WAV},    {"wav", "WAV", SF_FORMAT_WAVEX},
                                      {"aiff", "AIFF", SF_FORMAT_AIFF}, {"aif", "AIFF", SF_FORMAT_AIFF},
                                      {"flac", "FLAC", SF_FORMAT_FLAC}};

struct cEncoding {
    const char* fName;
    const char* fShown;
    int fSubtype;
};
constexpr cEncoding kEncodings[] = {{"16", "16-bit", SF_FORMAT_PCM_16},
                                    {"24", "24-bit", SF_FORMAT_PCM_24},
                                    {"32", "32-bit integer", SF_FORMAT_PCM_32},
                                    {"float", "32-bit float", SF_FORMAT_FLOAT}};

std::string lowerCase(std::string iText) {
    for (char& c : iText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return iText;
}

// Printable text of a name read from a file or given in the arguments, for messages.
std::string shown(const std::string& iText) {
    std::string text;
    for (const char c : iText.substr(0, 64)) text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return text;
}

const cContainer* containerOfMajor(int iMajor) {
    for (const auto& container : kContainers)
        if (container.fMajor == iMajor) return &container;
    return nullptr;
}

// "WAV 24-bit" and the like, for messages.
std::string describeFormat(int iFormat) {
    SF_FORMAT_INFO major{iFormat & SF_FORMAT_TYPEMASK, nullptr, nullptr};
    SF_FORMAT_INFO subtype{iFormat & SF_FORMAT_SUBMASK, nullptr, nullptr};
    std::string text;
    if (const cContainer* container = containerOfMajor(iFormat & SF_FORMAT_TYPEMASK))
        text = container->fShown;
    else if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name)
        text = major.name;
    for (const auto& encoding : kEncodings)
        if (encoding.fSubtype == (iFormat & SF_FORMAT_SUBMASK)) return text + " " + encoding.fShown;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &subtype, sizeof subtype) == 0 && subtype.name)
        return text + " " + subtype.name;
    return text;
}

// Bits of an integer sample format, 0 for the rest (float, compressed).
int integerBits(int iFormat) {
    switch (iFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
    }
}

// Integer samples are rounded here, to the nearest step of the file's own bit depth, and
// handed over as 32-bit words that libsndfile only shifts: its own float conversion rounds
// down when it clips and scales by 2^(bits-1) - 1 when it does not, so a file rendered at
// unity would not come back sample for sample. Returns the number of samples clipped.
size_t toIntegerWords(const float* iSamples, size_t iCount, int iBits, int32_t* oWords) {
    const double scale = std::ldexp(1.0, iBits - 1);
    const int shift = 32 - iBits;
    size_t clipped = 0;
    for (size_t i = 0; i < iCount; ++i) {
        double step = std::nearbyint(static_cast<double>(iSamples[i]) * scale);
        if (step > scale - 1.0 || step < -scale) {
            step = std::clamp(step, -scale, scale - 1.0);
            ++clipped;
        }
        oWords[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(step)) << shift);
    }
    return clipped;
}

bool formatIsWritable(int iFormat, int iChannels, int iRate) {
    SF_INFO info{};
    info.format = iFormat;
    info.channels = iChannels;
    info.samplerate = iRate;
    return sf_format_check(&info) != 0;
}

// The extension of the file name in iPath, lower case; empty for none (a leading dot only
// hides a file).
std::string extensionOf(const std::string& iPath) {
    const size_t start = iPath.rfind('/') == std::string::npos ? 0 : iPath.rfind('/') + 1;
    const size_t dot = iPath.rfind('.');
    if (dot == std::string::npos || dot <= start) return {};
    return lowerCase(iPath.substr(dot + 1));
}

// The type the tool writes that a file name's extension (or --format's type) names, or null.
const cContainer* containerNamed(const std::string& iName) {
    for (const auto& container : kContainers)
        if (iName == container.fName) return &container;
    return nullptr;
}

// Sample formats that an output keeps from its input where its type holds them: plain samples
// (integer, float, and the telephone formats that every player reads). A compressed input
// (MP3, Vorbis, Opus, ADPCM) is decoded: coding it again would lose more and play in fewer
// places, so its output gets plain samples.
bool isPlainSampleFormat(int iFormat) {
    switch (iFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return true;
    default: return false;
    }
}

constexpr const char* kTypesWritten = "outputs are WAV, AIFF or FLAC";

// An output and a state to load as messages name them.
std::string outputName(const std::string& iGiven) { return iGiven == "-" ? "standard output" : iGiven; }
std::string stateName(const std::string& iGiven) { return iGiven == "-" ? "standard input" : iGiven; }

// The subtype of iInput's samples in the output type iMajor, where it holds them: plain samples
// as they are, 8-bit ones in the type's own form (unsigned in a WAV, signed in AIFF and FLAC:
// libsndfile writes unsigned ones into an AIFF-C that few programs read); else 24-bit, which
// holds every integer format up to it and more of float than 16 bits do.
int keptSubtype(int iMajor, const SF_INFO& iInput) {
    int subtype = iInput.format & SF_FORMAT_SUBMASK;
    if (!isPlainSampleFormat(iInput.format)) return SF_FORMAT_PCM_24;
    if (subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8)
        subtype = iMajor == SF_FORMAT_WAV || iMajor == SF_FORMAT_WAVEX ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
    return formatIsWritable(iMajor | subtype, iInput.channels, iInput.samplerate) ? subtype : SF_FORMAT_PCM_24;
}

// The output's libsndfile format. Its type is --format's, else the one the output's name says
// (as sox and ffmpeg take it), else, for a name without an extension, the input's where the tool
// writes that type (WAV, AIFF, FLAC; an extensible WAV stays one where the output is a WAV).
// The samples are --format's, else the input's (keptSubtype). A name that says another type
// than --format, or one the tool does not write, is refused rather than mislabelled.
int chooseOutputFormat(const cArguments& iArguments, const SF_INFO& iInput) {
    const std::string extension = extensionOf(iArguments.out);
    const cContainer* named = containerNamed(extension);
    const cContainer* own = containerOfMajor(iInput.format & SF_FORMAT_TYPEMASK);
    const cContainer* container = named;
    if (own != nullptr && (named == nullptr ? extension.empty() : std::strcmp(named->fShown, own->fShown) == 0))
        container = own;
    const cEncoding* encoding = nullptr;
    std::string subject;  // --format as given, for messages
    if (!iArguments.format.empty()) {
        subject = "--format " + iArguments.format;
        const std::string text = lowerCase(iArguments.format);
        const size_t colon = text.find(':');
        container = containerNamed(text.substr(0, colon));
        if (container == nullptr) throw cUsageError(subject + ": the type is wav, aiff or flac");
        if (colon != std::string::npos) {
            const std::string name = text.substr(colon + 1);
            encoding = std::find_if(std::begin(kEncodings), std::end(kEncodings),
                                    [&](const cEncoding& e) { return name == e.fName; });
            if (encoding == std::end(kEncodings))
                throw cUsageError(subject + ": the sample format is 16, 24, 32 or float");
        }
    }
    if (container == nullptr) {
        const std::string input = describeFormat(iInput.format & SF_FORMAT_TYPEMASK);
        if (extension.empty())
            throw cUsageError(iArguments.out + ": a name without an extension takes the input's type, and " + input +
                              " is not written: " + kTypesWritten +
                              " (name it .wav, .aiff or .flac, or choose the type with --format)");
        throw cUsageError(iArguments.out + ": ." + shown(extension) + " is not a type written: " + kTypesWritten +
                          " (name it .wav, .aiff or .flac)");
    }
    const int major = container->fMajor;
    int subtype = keptSubtype(major, iInput);
    if (encoding != nullptr) {
        subtype = encoding->fSubtype;
        if (!formatIsWritable(major | subtype, iInput.channels, iInput.samplerate))
            throw cUsageError(subject + ": " + container->fShown + " cannot hold " + encoding->fShown + " samples");
    }
    const int format = major | subtype;
    if (!formatIsWritable(format, iInput.channels, iInput.samplerate))
        throw cRenderError(outputName(iArguments.out) + ": cannot be written as " + describeFormat(format) +
                           " (choose another with --format)");
    // Only --format can differ from the name.
    const int namedMajor = major == SF_FORMAT_WAVEX ? SF_FORMAT_WAV : major;
    if (!extension.empty() && (named == nullptr || named->fMajor != namedMajor)) {
        if (named != nullptr)
            throw cUsageError(iArguments.out + ": the name says " + named->fShown + " but the output is " +
                              describeFormat(format) + " (choose --format " + named->fName + " or change the name)");
        throw cUsageError(iArguments.out + ": ." + shown(extension) + " is not the type written: the output is " +
                          describeFormat(format) + " (name it for that type)");
    }
    return format;
}

//==== files

// A WAV's format tags for the sample formats libsndfile reads as they come: integer PCM, IEEE
// float, A-law and µ-law.
constexpr int kWaveFormatPcm = 0x0001;
constexpr int kWaveFormatFloat = 0x0003;
constexpr int kWaveFormatALaw = 0x0006;
constexpr int kWaveFormatMuLaw = 0x0007;
constexpr int kWaveFormatExtensible = 0xFFFE;  // the real tag heads the sub-format's GUID
// Formats whose samples come in blocks, each of a size and a number of frames its format chunk
// gives (block align, and frames per block after the size of its extension).
constexpr int kWaveFormatMsAdpcm = 0x0002;
constexpr int kWaveFormatImaAdpcm = 0x0011;
constexpr int kWaveFormatGsm610 = 0x0031;
// G.721 ADPCM, whose format chunk gives the block align and the bits of a sample.
constexpr int kWaveFormatG721 = 0x0040;

uint16_t twoBytes(const unsigned char* iBytes, bool iBigEndian) {
    return static_cast<uint16_t>(iBigEndian ? iBytes[0] << 8 | iBytes[1] : iBytes[1] << 8 | iBytes[0]);
}

// The format tag of a WAV's format chunk of iSize bytes at iData, a WAVE_FORMAT_EXTENSIBLE one's
// from its sub-format; -1 where the chunk is too short to say.
int waveFormatTag(const unsigned char* iData, uint32_t iSize, bool iBigEndian) {
    if (iSize < 2) return -1;
    const int tag = twoBytes(iData, iBigEndian);
    if (tag != kWaveFormatExtensible) return tag;
    return iSize < 26 ? -1 : twoBytes(iData + 24, iBigEndian);
}

cRenderError cannotRead(const std::string& iName, int iError) {
    return cRenderError(iName + ": cannot be read (" + std::strerror(iError) + ")");
}

cRenderError cannotWrite(const std::string& iName, int iError) {
    return cRenderError(iName + ": cannot be written (" + std::strerror(iError) + ")");
}

struct cSndFileCloser {
    void operator()(SNDFILE* iFile) const { sf_close(iFile); }
};
using tSndFile = std::unique_ptr<SNDFILE, cSndFileCloser>;

// Bytes of one sample of a libsndfile sample format whose samples all have one size, else 0.
int fixedSampleBytes(int iFormat) {
    switch (iFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;
    }
}

// The chunk iId of iFile as its header gives it: its size, and its first bytes (up to
// oBytes' size) where oBytes is given; false where it has none or they cannot be read.
bool headerChunk(SNDFILE* iFile, const char* iId, uint32_t& oSize, std::vector<unsigned char>* oBytes = nullptr) {
    SF_CHUNK_INFO wanted{};
    std::strcpy(wanted.id, iId);
    wanted.id_size = 4;
    SF_CHUNK_ITERATOR* chunk = sf_get_chunk_iterator(iFile, &wanted);
    SF_CHUNK_INFO found{};
    if (chunk == nullptr || sf_get_chunk_size(chunk, &found) != SF_ERR_NO_ERROR) return false;
    oSize = found.datalen;
    if (oBytes == nullptr) return true;
    if (found.datalen > oBytes->size()) return false;  // a format chunk is never that large
    oBytes->resize(found.datalen);
    found.data = oBytes->data();
    return sf_get_chunk_data(chunk, &found) == SF_ERR_NO_ERROR;
}

// The frames of the whole blocks that iDataBytes of samples that come in blocks hold (ADPCM,
// GSM 6.10), or of the codes of G.721: by the block's size and frames that a WAV's format
// chunk gives, or that an AIFF-C's compression type stands for; -1 where the header gives
// neither.
sf_count_t blockFrames(SNDFILE* iFile, const SF_INFO& iInfo, uint32_t iDataBytes) {
    const bool wav = (iInfo.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_AIFF;
    const bool big = !wav || (iInfo.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG;  // AIFF, RIFX
    std::vector<unsigned char> format(256);
    uint32_t size = 0;
    if (!headerChunk(iFile, wav ? "fmt " : "COMM", size, &format)) return -1;
    uint32_t blockBytes = 0, blockFrames = 0;
    const auto channels = static_cast<uint32_t>(iInfo.channels);
    if (!wav) {
        // A block of each channel in turn, of the bytes and frames its compression type has.
        static constexpr struct {
            const char* fType;
            uint32_t fBytes, fFrames;
        } kAiffBlocks[] = {{"ima4", 34, 64}, {"GSM ", 33, 160}};
        if (size < 22) return -1;
        for (const auto& kind : kAiffBlocks) {
            if (std::memcmp(format.data() + 18, kind.fType, 4) != 0) continue;
            blockBytes = kind.fBytes * channels;
            blockFrames = kind.fFrames;
        }
    } else if (size >= 16) {
        const int tag = waveFormatTag(format.data(), size, big);
        blockBytes = twoBytes(format.data() + 12, big);
        if ((tag == kWaveFormatMsAdpcm || tag == kWaveFormatImaAdpcm || tag == kWaveFormatGsm610) && size >= 20 &&
            twoBytes(format.data() + 16, big) >= 2)
            blockFrames = twoBytes(format.data() + 18, big);
        // G.721 codes follow each other, one a sample, of the bits the chunk gives.
        const uint32_t sampleBits = twoBytes(format.data() + 14, big) * channels;
        if (tag == kWaveFormatG721 && sampleBits > 0) return static_cast<sf_count_t>(iDataBytes) * 8 / sampleBits;
    }
    if (blockBytes == 0 || blockFrames == 0) return -1;
    return static_cast<sf_count_t>(iDataBytes / blockBytes) * blockFrames;
}

// The length the input's header promises, in frames, or -1 when it promises none. libsndfile
// counts the frames a WAV or AIFF file really holds, so there the size the header gives its
// sample chunk counts, through the size of a frame or, where the samples come in blocks, of a
// block; other types (FLAC) give libsndfile the header's count. An Ogg file's header holds
// none: libsndfile takes its length from the stream's last page. SF_COUNT_MAX is libsndfile's
// length unknown (a FLAC stream written without its count, an Ogg file cut short).
sf_count_t promisedFrames(SNDFILE* iFile, const SF_INFO& iInfo) {
    const int major = iInfo.format & SF_FORMAT_TYPEMASK;
    if (iInfo.frames == SF_COUNT_MAX || major == SF_FORMAT_OGG) return -1;
    const bool wav = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
    if (!wav && major != SF_FORMAT_AIFF) return iInfo.frames;
    uint32_t size = 0;
    if (!headerChunk(iFile, wav ? "data" : "SSND", size)) return iInfo.frames;
    if (size == 0 || size >= kPlaceholderSizes) return -1;
    const uint32_t header = wav ? 0 : 8;  // an AIFF sample chunk starts with its offset and block size
    const uint32_t samples = size <= header ? 0 : size - header;
    const int frameBytes = fixedSampleBytes(iInfo.format) * iInfo.channels;
    if (frameBytes <= 0) {
        const sf_count_t frames = blockFrames(iFile, iInfo, samples);
        return frames < 0 ? iInfo.frames : frames;
    }
    if (!wav && size > header && samples <= kAiffStreamBytes && kAiffStreamBytes - samples < static_cast<uint32_t>(frameBytes))
        return -1;
    return static_cast<sf_count_t>(samples / static_cast<uint32_t>(frameBytes));
}

// The same for a file whose header gives the bytes of its samples, iBytes (-1: none): in frames
// of samples of one size, else (ADPCM) libsndfile's length.
sf_count_t promisedFrames(const SF_INFO& iInfo, off_t iBytes) {
    const int frameBytes = fixedSampleBytes(iInfo.format) * iInfo.channels;
    if (iBytes < 0) return -1;
    return frameBytes > 0 ? static_cast<sf_count_t>(iBytes / frameBytes) : iInfo.frames;
}

// The samples of a file from an offset to its end, as libsndfile reads headerless ones, which
// it reads only from a file's start: through reads of this at that offset (from a descriptor of
// its own), which must outlive what libsndfile opens of them.
class cRawSamples {
public:
    cRawSamples(int iFile, off_t iAt) : fFile(::fcntl(iFile, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)), fStart(iAt) {}
    ~cRawSamples() {
        if (fFile >= 0) ::close(fFile);
    }
    cRawSamples(const cRawSamples&) = delete;
    cRawSamples& operator=(const cRawSamples&) = delete;

    // Of ioInfo's sample format (little-endian), channels and rate, their frames then in ioInfo;
    // null where they cannot be opened.
    tSndFile open(SF_INFO& ioInfo) {
        if (fFile < 0) return nullptr;
        SF_INFO raw{};
        raw.format = SF_FORMAT_RAW | SF_ENDIAN_LITTLE | (ioInfo.format & SF_FORMAT_SUBMASK);
        raw.channels = ioInfo.channels;
        raw.samplerate = ioInfo.samplerate;
        static SF_VIRTUAL_IO kReads = {&length, &seek, &read, &write, &tell};
        tSndFile file(sf_open_virtual(&kReads, SFM_READ, &raw, this));
        if (file) ioInfo.frames = raw.frames;
        return file;
    }

private:
    static cRawSamples& of(void* iSamples) { return *static_cast<cRawSamples*>(iSamples); }
    static sf_count_t length(void* iSamples) {
        struct stat status {};
        const cRawSamples& samples = of(iSamples);
        return ::fstat(samples.fFile, &status) != 0 ? 0 : std::max<sf_count_t>(0, status.st_size - samples.fStart);
    }
    static sf_count_t seek(sf_count_t iOffset, int iWhence, void* iSamples) {
        cRawSamples& samples = of(iSamples);
        const sf_count_t base = iWhence == SEEK_CUR ? samples.fAt : iWhence == SEEK_END ? length(iSamples) : 0;
        if (iOffset < -base) return -1;
        samples.fAt = base + iOffset;
        return samples.fAt;
    }
    static sf_count_t read(void* oData, sf_count_t iCount, void* iSamples) {
        cRawSamples& samples = of(iSamples);
        const ssize_t got = readAt(samples.fFile, samples.fStart + samples.fAt, oData, static_cast<size_t>(iCount));
        if (got < 0) return 0;
        samples.fAt += got;
        return got;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* iSamples) { return of(iSamples).fAt; }

    int fFile;
    off_t fStart;
    sf_count_t fAt = 0;
};

// Everything iFile holds from where it stands to its end, read in blocks, so that a pipe or a
// FIFO serves as well as a file.
std::vector<uint8_t> readStateBytes(int iFile, const std::string& iName) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> block(kReadBytes);
    for (;;) {
        const ssize_t got = ::read(iFile, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw cannotRead(iName, errno);
        if (got == 0) return bytes;
        if (bytes.size() + static_cast<size_t>(got) > kMaxStateBytes)
            throw cRenderError(iName + ": too large to be a saved state");
        bytes.insert(bytes.end(), block.begin(), block.begin() + got);
    }
}

// The bytes of a saved state; "-" is standard input.
std::vector<uint8_t> readStateFile(const std::string& iPath) {
    if (iPath == "-") return readStateBytes(STDIN_FILENO, stateName(iPath));
    const int file = ::open(iPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) throw cRenderError(iPath + ": cannot be opened (" + std::strerror(errno) + ")");
    try {
        std::vector<uint8_t> bytes = readStateBytes(file, iPath);
        ::close(file);
        return bytes;
    } catch (...) {
        ::close(file);
        throw;
    }
}

bool sameInode(const struct stat& iA, const struct stat& iB) { return iA.st_dev == iB.st_dev && iA.st_ino == iB.st_ino; }

// Whether iPath leads to what descriptor iDescriptor is (its device and inode).
bool namesDescriptor(const std::string& iPath, int iDescriptor) {
    struct stat held {}, named {};
    return ::fstat(iDescriptor, &held) == 0 && ::stat(iPath.c_str(), &named) == 0 && sameInode(held, named);
}

// Whether iPath is read from standard input: "-", or another name of what standard input is
// (/dev/stdin, the FIFO or the file it was sent from).
bool namesStandardInput(const std::string& iPath) { return iPath == "-" || namesDescriptor(iPath, STDIN_FILENO); }

// An input from standard input needs one that is open and not a terminal.
void checkInputSource(const cArguments& iArguments) {
    if (!namesStandardInput(iArguments.in)) return;
    const std::string subject = "--in " + iArguments.in;
    if (gClosedAtStart[STDIN_FILENO]) throw cUsageError(subject + ": standard input is closed");
    if (::isatty(STDIN_FILENO))
        throw cUsageError(subject + ": standard input is a terminal; send the input from a file or a program");
}

// A state from standard input needs one that is open and not a terminal, and one that --in
// does not read as well. Checked before anything is read.
void checkStateSource(const cArguments& iArguments) {
    if (iArguments.loadState.empty() || !namesStandardInput(iArguments.loadState)) return;
    const std::string subject = "--load-state " + iArguments.loadState;
    if (gClosedAtStart[STDIN_FILENO]) throw cUsageError(subject + ": standard input is closed");
    if (::isatty(STDIN_FILENO))
        throw cUsageError(subject + ": standard input is a terminal; send the state from a file or a program");
    if (namesStandardInput(iArguments.in))
        throw cUsageError(subject + ": standard input is read by --in " + iArguments.in +
                          " already; give the state or the input in a file");
}

//==== outputs

// Where an output leads. A file that is there is reached through its links by the system (a
// link into /proc/self/fd included) and known by its device and inode; a name with no file
// behind it yet is followed through its links here (a dangling link names the file it will
// create) and known by its resolved folder and name. Either way two names of one file are
// seen to be one. Another name of standard output (/dev/stdout, /proc/self/fd/1, the file or
// FIFO it was sent to) is standard output, as "-" is.
struct cOutputTarget {
    enum class eKind {
        kNew,             // nothing there yet: created by a move
        kRegular,         // a file: replaced by a move, keeping its mode
        kInPlace,         // a device or a FIFO: written into
        kStandardOutput,  // "-" or another name of standard output
    };
    std::string fOption;  // "--out" or "--save-state", for messages
    std::string fGiven;   // the name as given
    std::string fPath;    // kNew, kRegular: where it leads, links followed and the folder resolved
    eKind fKind = eKind::kNew;
    struct stat fStatus {};  // of the file there (every kind but kNew)

    bool exists() const { return fKind != eKind::kNew; }
    bool inPlace() const { return fKind == eKind::kInPlace || fKind == eKind::kStandardOutput; }
    bool discards() const;
    std::string shownName() const { return fKind == eKind::kStandardOutput ? "standard output" : fGiven; }
};

constexpr int kMaxLinks = 40;                // as many as the system follows
constexpr size_t kMaxTemporaryStem = 200;    // of a name, in its temporary's name (NAME_MAX is 255)
constexpr int kTemporaryAttempts = 16;       // names tried when one is taken
constexpr size_t kCopyBytes = 64 << 10;      // a block copied into a device or FIFO

// The null device, under any name or node of it (by its device number).
bool isNullDevice(const struct stat& iStatus) {
    struct stat null {};
    return S_ISCHR(iStatus.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           iStatus.st_rdev == null.st_rdev;
}

// An output named as the null device keeps nothing, so it clashes with no other. Standard
// output stays one stream wherever it goes: "-" twice is refused even into the null device.
bool cOutputTarget::discards() const { return fKind == eKind::kInPlace && isNullDevice(fStatus); }

std::string folderOf(const std::string& iPath) {
    const size_t slash = iPath.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : iPath.substr(0, slash);
}

std::string nameOf(const std::string& iPath) {
    const size_t slash = iPath.rfind('/');
    return slash == std::string::npos ? iPath : iPath.substr(slash + 1);
}

std::string joined(const std::string& iFolder, const std::string& iName) {
    return iFolder + (iFolder.back() == '/' ? "" : "/") + iName;
}

// The file a name with nothing behind it leads to: its links followed to the last one's
// target, that one's folder resolved. The folder must be there.
std::string newFilePath(const std::string& iGiven) {
    std::string path = iGiven;
    for (int links = 0;; ++links) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
        if (links == kMaxLinks) throw cannotWrite(iGiven, ELOOP);
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0) throw cannotWrite(iGiven, errno);
        if (length == 0 || static_cast<size_t>(length) == sizeof target) throw cannotWrite(iGiven, ENAMETOOLONG);
        const std::string text(target, static_cast<size_t>(length));
        path = text.front() == '/' ? text : joined(folderOf(path), text);
    }
    const std::string name = nameOf(path);
    // A name that ends in a folder ("sub/", "sub/.") with nothing there: that folder is missing.
    if (name.empty() || name == "." || name == "..") throw cannotWrite(iGiven, ENOENT);
    char* folder = ::realpath(folderOf(path).c_str(), nullptr);
    if (folder == nullptr) throw cannotWrite(iGiven, errno);
    const std::string resolved = folder;
    std::free(folder);
    return joined(resolved, name);
}

// Standard output carries the output alone: the tool's own lines go to standard error.
cOutputTarget standardOutput(cOutputTarget iTarget) {
    const std::string subject = iTarget.fOption + " " + iTarget.fGiven;
    if (gClosedAtStart[STDOUT_FILENO] || ::fstat(STDOUT_FILENO, &iTarget.fStatus) != 0)
        throw cUsageError(subject + ": standard output is closed");
    if (::isatty(STDOUT_FILENO))
        throw cUsageError(subject + ": standard output is a terminal; send it to a file or a program");
    iTarget.fKind = cOutputTarget::eKind::kStandardOutput;
    return iTarget;
}

cOutputTarget resolveOutput(const std::string& iOption, const std::string& iGiven) {
    cOutputTarget target;
    target.fOption = iOption;
    target.fGiven = iGiven;
    if (iGiven == "-") return standardOutput(std::move(target));
    // A closed stream is refused by any of its names.
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor)
        if (gClosedAtStart[descriptor] && namesDescriptor(iGiven, descriptor))
            throw cUsageError(iOption + " " + iGiven + ": " + kStreamNames[descriptor] + " is closed");
    if (::stat(iGiven.c_str(), &target.fStatus) != 0) {
        if (errno != ENOENT) throw cannotWrite(iGiven, errno);
        target.fPath = newFilePath(iGiven);
        return target;
    }
    // The null device stays itself even when standard output goes there too: nothing can mix
    // into it, and the tool's lines still go where standard output was sent.
    struct stat standard {};
    if (!isNullDevice(target.fStatus) && ::fstat(STDOUT_FILENO, &standard) == 0 && sameInode(standard, target.fStatus))
        return standardOutput(std::move(target));
    const mode_t type = target.fStatus.st_mode & S_IFMT;
    if (type == S_IFDIR) throw cannotWrite(iGiven, EISDIR);
    if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK) {
        if (::faccessat(AT_FDCWD, iGiven.c_str(), W_OK, AT_EACCESS) != 0) throw cannotWrite(iGiven, errno);
        target.fKind = cOutputTarget::eKind::kInPlace;  // opened by its name, links and all, at the end
        return target;
    }
    if (type != S_IFREG) throw cRenderError(iGiven + ": cannot be written (not a file, a device or a FIFO)");
    char* path = ::realpath(iGiven.c_str(), nullptr);
    if (path == nullptr) throw cannotWrite(iGiven, errno);
    target.fPath = path;
    std::free(path);
    // Replaced by a move, which asks only for the folder: a file its user may not write is
    // refused as cp and sox refuse it (root may write any).
    if (::faccessat(AT_FDCWD, target.fPath.c_str(), W_OK, AT_EACCESS) != 0) throw cannotWrite(iGiven, errno);
    target.fKind = cOutputTarget::eKind::kRegular;
    return target;
}

bool sameTarget(const cOutputTarget& iA, const cOutputTarget& iB) {
    if (iA.exists() != iB.exists() || iA.discards() || iB.discards()) return false;
    return iA.exists() ? sameInode(iA.fStatus, iB.fStatus) : iA.fPath == iB.fPath;
}

// Every output leads to a file of its own that is not the input: checked before the plug-in
// boots, so a clash writes nothing.
void checkOutputs(const std::string& iInput, const std::vector<cOutputTarget>& iOutputs) {
    struct stat input {};
    const bool inputIsFile = iInput != "-" && ::stat(iInput.c_str(), &input) == 0;
    for (size_t i = 0; i < iOutputs.size(); ++i) {
        const cOutputTarget& output = iOutputs[i];
        if (inputIsFile && output.exists() && sameInode(input, output.fStatus))
            throw cUsageError(output.fOption + " " + output.fGiven + ": is the input file; choose another output");
        for (size_t j = 0; j < i; ++j)
            if (sameTarget(iOutputs[j], output))
                throw cUsageError(output.fOption + " " + output.fGiven + ": leads to the same file as " +
                                  iOutputs[j].fOption + " " + iOutputs[j].fGiven + "; choose another for one of them");
    }
}

//==== temporary files and signals

// Temporary files that an interrupted run removes. A signal is taken by whichever thread does
// not block it, the engine's included, so the handler only reads: a slot's path is whole
// before the slot is marked, and a slot is used once, so that no path is rewritten while a
// handler may read it. A file is made with signals blocked on its thread, its slot
// marked "making" meanwhile: a handler on another thread waits for it, so that no file made
// just after the handler looked is left behind.
constexpr int kTemporarySlots = 3 * kTemporaryAttempts + 4;  // two outputs and a copy of the input
enum eTemporarySlot : int {
    kTemporaryFree,
    kTemporaryMaking,  // the path is whole; the file is being made
    kTemporaryNamed,   // the file may exist under the path
};
struct cTemporarySlot {
    std::atomic<int> fState{kTemporaryFree};
    char fPath[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
cTemporarySlot gTemporaries[kTemporarySlots];
int gTemporariesClaimed = 0;  // by the main thread only

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Set by the first handler to run, which removes the files and ends the run.
std::atomic<bool> gStopping{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler claims the clean-up");

// Any thread, in a signal handler: async-signal-safe calls only. The engine's lock files (the
// trace log's, one per run) go too, as they would when the engine let go of them. A stopped
// run meets its signals in bursts (timeout(1) signals the tool and then its whole group), each
// taken by whichever thread does not block it. The first handler to run claims the clean-up,
// its thread blocking every cleaned signal meanwhile (the action's mask); a later one, in any
// thread, waits here until the process ends, so no second signal, whatever its kind, ends the
// process before the files are gone. The first then puts back its signal's default action and
// takes the signal once more, so the run ends as that signal ends it (a shell shows 128 + its
// number).
void removeOwnFilesAndStop(int iSignal) {
    if (gStopping.exchange(true)) {
        for (;;) ::pause();
    }
    for (cTemporarySlot& slot : gTemporaries) {
        const int state = PemThreads::waitInSignalHandlerWhile(slot.fState, kTemporaryMaking);
        if (state == kTemporaryNamed) ::unlink(slot.fPath);
    }
    cResourceLock::removeHeldLockFilesForSignal();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(iSignal, &action, nullptr);
    ::raise(iSignal);  // held back by this thread's mask
    // Only this signal is let through, here: on return the system might first hand this thread
    // another cleaned signal that waits for it, whose handler would never return.
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, iSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    for (;;) ::pause();  // not reached: the default action has ended the process
}

// Before the engine starts, so that none of its locks outlives a stopped run. A signal that
// was ignored when the tool started (nohup, a shell's background job) stays ignored.
void removeOwnFilesOnSignals() {
    sigset_t cleaned;
    sigemptyset(&cleaned);
    for (const int signal : kCleanedSignals) sigaddset(&cleaned, signal);
    for (const int signal : kCleanedSignals) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = removeOwnFilesAndStop;
        action.sa_mask = cleaned;
        ::sigaction(signal, &action, nullptr);
    }
}

// A temporary file's name, removed by a signal until it is withdrawn: once the file is moved
// into place or removed. It is "making" until named() says the file is made or not.
class cTemporaryName {
public:
    explicit cTemporaryName(const std::string& iPath) : fPath(iPath) {
        if (iPath.size() >= PATH_MAX) throw cannotWrite(iPath, ENAMETOOLONG);
        if (gTemporariesClaimed == kTemporarySlots) throw cannotWrite(iPath, EMFILE);
        fSlot = &gTemporaries[gTemporariesClaimed++];
        std::memcpy(fSlot->fPath, iPath.c_str(), iPath.size() + 1);
        fSlot->fState.store(kTemporaryMaking);  // before the run's stop is looked at: both in one order
    }
    ~cTemporaryName() { fSlot->fState.store(kTemporaryFree, std::memory_order_release); }
    cTemporaryName(const cTemporaryName&) = delete;
    cTemporaryName& operator=(const cTemporaryName&) = delete;

    void named() { fSlot->fState.store(kTemporaryNamed, std::memory_order_release); }
    const std::string& path() const { return fPath; }

private:
    std::string fPath;
    cTemporarySlot* fSlot = nullptr;
};

// Creates "<folder>/<stem>.<pid>.part" (or with another number after the pid when that name
// is taken), never through a link, its name known to the signal handler before it exists.
int createTemporary(const std::string& iFolder, const std::string& iStem, mode_t iMode,
                    std::unique_ptr<cTemporaryName>& oName, int& oError) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        const std::string number = std::to_string(::getpid()) + (attempt > 0 ? '-' + std::to_string(attempt) : "");
        const std::string path = joined(iFolder, iStem + "." + number + ".part");
        const PemThreads::SignalsBlocked blocked;  // from the name's listing until the file is made
        oName = std::make_unique<cTemporaryName>(path);
        // A run that a signal is ending makes no file: its handler may have looked already.
        int file = -1;
        if (gStopping.load())
            oError = EINTR;
        else if ((file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, iMode)) < 0)
            oError = errno;
        if (file >= 0) {
            oName->named();
            return file;
        }
        oName.reset();  // not ours
        if (oError != EEXIST) break;
    }
    return -1;
}

// $TMPDIR, else /tmp.
std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A file of the temporary folder that the tool alone reads and writes, its name removed at
// once so that nothing of it outlives the run. Where the name cannot be removed, oName keeps
// it, for its owner to remove at the end. iWhat names the file in the message of a failure:
// "<iWhat> cannot be made in <folder> (<reason>)".
int createStagingFile(const std::string& iWhat, std::unique_ptr<cTemporaryName>& oName) {
    const std::string folder = temporaryFolder();
    int error = 0;
    const int file = createTemporary(folder, "halverd-render", 0600, oName, error);
    if (file < 0) throw cRenderError(iWhat + " cannot be made in " + folder + " (" + std::strerror(error) + ")");
    if (::unlink(oName->path().c_str()) == 0) oName.reset();
    return file;
}

void writeAll(int iFile, const char* iData, size_t iSize, const std::string& iName) {
    while (iSize > 0) {
        const ssize_t put = ::write(iFile, iData, iSize);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw cannotWrite(iName, errno);
        iData += put;
        iSize -= static_cast<size_t>(put);
    }
}

// One output while the render runs, so that a failed or interrupted run leaves every output
// as it was. A file, or the place of a new one, gets a temporary file beside it that is moved
// over it once every output is whole (a replaced file keeps its mode; nothing is deleted
// first). A device, a FIFO or standard output is written into: the whole file is put together
// in the temporary folder first (that temporary is removed from its folder at once) and copied
// into it then.
class cPendingOutput {
public:
    explicit cPendingOutput(cOutputTarget iTarget) : fTarget(std::move(iTarget)) {
        if (fTarget.fKind == cOutputTarget::eKind::kStandardOutput) takeStandardOutput();
        if (fTarget.inPlace())
            fFile = createStagingFile(fTarget.shownName() + ": its temporary file", fName);
        else
            createBeside();
    }
    ~cPendingOutput() {
        if (fFile >= 0) ::close(fFile);
        if (fStandardOutput >= 0) ::close(fStandardOutput);
        if (fName) ::unlink(fName->path().c_str());
    }
    cPendingOutput(const cPendingOutput&) = delete;
    cPendingOutput& operator=(const cPendingOutput&) = delete;

    const cOutputTarget& target() const { return fTarget; }
    int file() const { return fFile; }

    // Puts the whole file in its place.
    void commit() {
        if (fTarget.inPlace()) {
            copyIntoTarget();
            return;
        }
        if (::fsync(fFile) != 0) throw cannotWrite(fTarget.fGiven, errno);
        const int closed = ::close(fFile);
        fFile = -1;
        if (closed != 0) throw cannotWrite(fTarget.fGiven, errno);
        if (::rename(fName->path().c_str(), fTarget.fPath.c_str()) != 0) throw cannotWrite(fTarget.fGiven, errno);
        fName.reset();
    }

private:
    // Standard output carries this output: the tool's own lines go to standard error from now
    // on, and so does anything else that would have written to standard output.
    void takeStandardOutput() {
        std::fflush(stdout);
        fStandardOutput = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (fStandardOutput < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            const int error = errno;
            if (fStandardOutput >= 0) ::close(fStandardOutput);
            throw cannotWrite(fTarget.shownName(), error);
        }
        gTextStream = STDERR_FILENO;
    }

    void createBeside() {
        const bool replacing = fTarget.fKind == cOutputTarget::eKind::kRegular;
        const std::string stem = "." + nameOf(fTarget.fPath).substr(0, kMaxTemporaryStem);
        int error = 0;
        fFile = createTemporary(folderOf(fTarget.fPath), stem, replacing ? 0600 : 0666, fName, error);
        if (fFile < 0) throw cannotWrite(fTarget.fGiven, error);
        if (!replacing) return;
        // The owner is kept where the system lets us (root replacing a user's file).
        if (fTarget.fStatus.st_uid != ::geteuid() || fTarget.fStatus.st_gid != ::getegid())
            static_cast<void>(::fchown(fFile, fTarget.fStatus.st_uid, fTarget.fStatus.st_gid));
        if (::fchmod(fFile, fTarget.fStatus.st_mode & 07777) != 0) throw cannotWrite(fTarget.fGiven, errno);
    }

    void copyIntoTarget() {
        const std::string name = fTarget.shownName();
        int target = fStandardOutput;
        if (fTarget.fKind == cOutputTarget::eKind::kInPlace) {
            target = ::open(fTarget.fGiven.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);  // a FIFO waits for its reader
            if (target < 0) throw cannotWrite(name, errno);
            struct stat status {};
            if (::fstat(target, &status) != 0 || !sameInode(status, fTarget.fStatus)) {
                ::close(target);
                throw cRenderError(name + ": was replaced by another file during the render; not written");
            }
        }
        try {
            if (::lseek(fFile, 0, SEEK_SET) != 0) throw cannotWrite(name, errno);
            std::vector<char> buffer(kCopyBytes);
            for (;;) {
                const ssize_t got = ::read(fFile, buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throw cannotWrite(name, errno);
                if (got == 0) break;
                writeAll(target, buffer.data(), static_cast<size_t>(got), name);
            }
        } catch (...) {
            if (target != fStandardOutput) ::close(target);
            throw;
        }
        if (target == fStandardOutput) fStandardOutput = -1;  // closed now: its reader sees the end
        if (::close(target) != 0) throw cannotWrite(name, errno);
    }

    cOutputTarget fTarget;
    int fStandardOutput = -1;  // kStandardOutput: where standard output led when the tool started
    std::unique_ptr<cTemporaryName> fName;  // while the temporary has a name that is not the output's
    int fFile = -1;
};

//==== the input

enum class eIsoMedia { kNo, kYes, kUndecided };

// Whether iFile holds from iStart the boxes that an ISO media file (MP4, MOV, M4A) starts with:
// a first box of a type such a file starts with, then a box of any type (four printable
// characters), each of a plausible size: 0 (to the end), 1 (a 64-bit size of at least 16
// follows) or at least 8, and within the file where its length is known (iWhole). A text may
// spell "free" or "mdat" in its bytes 4 to 7, but then its first box is as large as four
// characters make it (at least 538 MB), which no text that short holds and no box follows
// where it ends. A file cut short ends within its media ("mdat") or their description
// ("moov"), the second box often: such a second box may run past the file's end. A stream's
// head tells the same as its whole file: kUndecided where it does not yet hold the second
// box's header, or, of another type, the second box's end.
eIsoMedia isoMediaOf(int iFile, off_t iStart, bool iWhole) {
    off_t length = -1;  // from iStart
    off_t held = -1;    // from iStart, what iFile holds so far
    struct stat status {};
    if (::fstat(iFile, &status) == 0 && S_ISREG(status.st_mode)) held = status.st_size - iStart;
    if (iWhole) length = held;
    off_t at = 0;  // from iStart
    for (int box = 0; box < 2; ++box) {
        unsigned char header[16];
        const ssize_t got = readAt(iFile, iStart + at, header, sizeof header);
        if (got < 0) return eIsoMedia::kNo;
        if (box == 1 && got == 0 && length >= 0) return eIsoMedia::kYes;  // the first box ends the file
        if (got < 8) return iWhole ? eIsoMedia::kNo : eIsoMedia::kUndecided;
        const unsigned char* const type = header + 4;
        const auto isType = [&](const char* iType) { return std::memcmp(type, iType, 4) == 0; };
        if (box == 0) {
            if (!isType("ftyp") && !isType("moov") && !isType("mdat") && !isType("free") && !isType("wide") &&
                !isType("skip"))
                return eIsoMedia::kNo;
        } else if (!std::all_of(type, type + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; })) {
            return eIsoMedia::kNo;
        }
        uint64_t size = bigEndian32(header);
        if (size == 0) return eIsoMedia::kYes;  // to the end: nothing follows
        if (size == 1) {
            if (got < 16) return iWhole ? eIsoMedia::kNo : eIsoMedia::kUndecided;
            size = static_cast<uint64_t>(bigEndian32(header + 8)) << 32 | bigEndian32(header + 12);
            if (size < 16) return eIsoMedia::kNo;
        }
        if (size < 8 || size > static_cast<uint64_t>(INT64_MAX - iStart - at)) return eIsoMedia::kNo;
        if (box == 1 && held >= 0 && size > static_cast<uint64_t>(held - at)) {
            if (isType("mdat") || isType("moov")) return eIsoMedia::kYes;  // cut short there
            return iWhole ? eIsoMedia::kNo : eIsoMedia::kUndecided;        // its end may come
        }
        if (length >= 0 && size > static_cast<uint64_t>(length - at)) return eIsoMedia::kNo;
        at += static_cast<off_t>(size);
    }
    return eIsoMedia::kYes;
}

// The container of video (or of audio in a video's form) that iFile holds from iStart, told by
// its signature, in words, or FLAC in Ogg; nullptr where it holds none of them. The tool reads
// none of these containers, which hold MPEG audio frames among others (an MP4's MP3 audio, a
// program stream's layer II) that the search for a run of frames would take up, each cut from
// the next.
// oUndecided where what iFile holds so far (iWhole: the whole stream; else the head of one
// still coming) is too short to tell.
const char* unreadContainerOf(int iFile, off_t iStart, bool iWhole, bool& oUndecided) {
    constexpr size_t kPacketBytes = 188;  // of an MPEG transport stream, each after its sync byte 0x47
    constexpr int kPackets = 4;
    unsigned char head[kPackets * kPacketBytes];
    const ssize_t got = readAt(iFile, iStart, head, sizeof head);
    oUndecided = false;
    if (got < 0) return nullptr;  // the reader's own failure says why
    const size_t held = static_cast<size_t>(got);
    const auto at = [&](size_t iAt, const char* iBytes, size_t iCount) {
        return held >= iAt + iCount && std::memcmp(head + iAt, iBytes, iCount) == 0;
    };
    if (held < 16 && !iWhole) {
        oUndecided = true;
        return nullptr;
    }
    switch (isoMediaOf(iFile, iStart, iWhole)) {
    case eIsoMedia::kYes: return "an MP4 or QuickTime container";
    case eIsoMedia::kUndecided:
        oUndecided = true;
        return nullptr;
    case eIsoMedia::kNo: break;
    }
    if (at(0, "\x1A\x45\xDF\xA3", 4)) return "a Matroska or WebM container";
    if (at(0, "RIFF", 4) && at(8, "AVI ", 4)) return "an AVI container";
    if (at(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16)) return "an ASF container";
    if (at(0, "FLV\x01", 4)) return "an FLV container";
    if (at(0, "\x00\x00\x01\xBA", 4)) return "an MPEG program stream";
    // FLAC in Ogg, which libsndfile fails to read ("unknown error in flac decoder"): the first
    // packet of its first page, past the page's segment table, starts with 0x7F "FLAC".
    if (at(0, "OggS", 4)) {
        const size_t packet = held > 26 ? 27 + size_t{head[26]} : SIZE_MAX;
        if (packet != SIZE_MAX && held >= packet + 5) return at(packet, "\x7F" "FLAC", 5) ? "FLAC in an Ogg container" : nullptr;
        oUndecided = !iWhole;
        return nullptr;
    }
    // A transport stream: a sync byte at the start of each of its first packets.
    if (head[0] != 0x47) return nullptr;
    for (size_t packet = 1; packet < kPackets; ++packet) {
        if (held <= packet * kPacketBytes) {
            oUndecided = !iWhole;
            return nullptr;
        }
        if (head[packet * kPacketBytes] != 0x47) return nullptr;
    }
    return "an MPEG transport stream";
}

// An input refused as the container iContainer (unreadContainerOf), in the tool's form.
cRenderError unreadContainer(const std::string& iName, const char* iContainer) {
    return cRenderError(iName + ": cannot be read (" + iContainer + ", which the tool does not read)");
}

// Whether libsndfile reads the samples of a WAV whose format tag is iTag in order, as they
// come: only those whose every frame has one size. Block codecs (MS and IMA ADPCM, GSM 6.10),
// G.721 and MPEG audio (format 0x55 or 0x50, which the tool decodes itself) are read from the
// copy, as from their file: from a pipe libsndfile renders the length the header gives, its
// last block repeated past the stream's end, or fails.
bool waveReadableAsItComes(int iTag) {
    return iTag == kWaveFormatPcm || iTag == kWaveFormatFloat || iTag == kWaveFormatALaw || iTag == kWaveFormatMuLaw;
}

// The same for an AIFF-C's compression type: not compressed, of either byte order, floating
// point, A-law and µ-law; not IMA ADPCM ("ima4"), GSM 6.10 and the like.
bool aiffReadableAsItComes(const unsigned char* iType) {
    for (const char* type : {"NONE", "twos", "sowt", "raw ", "in24", "in32", "fl32", "FL32", "fl64", "FL64", "ulaw",
                             "ULAW", "alaw", "ALAW"})
        if (std::memcmp(iType, type, 4) == 0) return true;
    return false;
}

// Whether a pipe's stream starts as a WAV or an AIFF whose samples libsndfile reads from a pipe
// in order, as they come (see waveReadableAsItComes); where its first write does not hold the
// format (sox and editors write the header at once), the stream is copied, as any other type
// is. An RF64 is copied too: from a pipe, libsndfile's RF64 reader looks on for chunks past
// the data chunk's header, and the first samples are lost to that search. Looked at through
// tee(2), which copies what the pipe holds without taking it, so libsndfile still reads the
// stream from its first byte.
bool readableAsItComes(int iPipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    unsigned char head[512] = {};
    ssize_t got = 0;
    do got = ::tee(iPipe, ends[1], sizeof head, 0);  // waits for the stream's first bytes
    while (got < 0 && errno == EINTR);
    const bool read = got >= 12 && ::read(ends[0], head, static_cast<size_t>(got)) == got;
    ::close(ends[0]);
    ::close(ends[1]);
    if (!read) return false;
    const bool aiff = std::memcmp(head, "FORM", 4) == 0;
    if (aiff && std::memcmp(head + 8, "AIFF", 4) == 0) return true;  // never compressed
    const bool riff = std::memcmp(head, "RIFF", 4) == 0;
    const bool rifx = std::memcmp(head, "RIFX", 4) == 0;  // a WAV of big-endian numbers
    if (!(aiff && std::memcmp(head + 8, "AIFC", 4) == 0) && !((riff || rifx) && std::memcmp(head + 8, "WAVE", 4) == 0))
        return false;
    const char* const wanted = aiff ? "COMM" : "fmt ";
    for (ssize_t at = 12; at + 8 <= got;) {
        const uint32_t size = aiff || rifx ? bigEndian32(head + at + 4) : littleEndian32(head + at + 4);
        const unsigned char* const data = head + at + 8;
        const uint32_t held = static_cast<uint32_t>(std::min<ssize_t>(got - at - 8, size));
        if (std::memcmp(head + at, wanted, 4) == 0) {
            if (aiff) return held >= 22 && aiffReadableAsItComes(data + 18);
            return waveReadableAsItComes(waveFormatTag(data, held, rifx));
        }
        if (size > static_cast<uint32_t>(got)) break;
        at += 8 + static_cast<ssize_t>(size) + static_cast<ssize_t>(size & 1);
    }
    return false;
}

// The word at iAt in lower case, unless it is in capitals ("WAV", "MPEG-1").
void lowerCaseWordAt(std::string& ioText, size_t iAt) {
    const auto upper = [&](size_t i) { return i < ioText.size() && std::isupper(static_cast<unsigned char>(ioText[i])); };
    if (upper(iAt) && !upper(iAt + 1)) ioText[iAt] = static_cast<char>(std::tolower(static_cast<unsigned char>(ioText[iAt])));
}

// libsndfile's reason for a failure on iFile (nullptr: of an open), worded as the tool's own
// reasons: "Format not recognised." is "format not recognised", "Error : flac decoder lost
// sync." is "flac decoder lost sync", "Error in WAV file. No 'data' chunk marker." is "error
// in WAV file: no 'data' chunk marker". A system error gives the system's reason as it words
// it, as the tool's other messages do (libsndfile words it "System error : <reason>.").
std::string soundFileReason(SNDFILE* iFile) {
    constexpr std::string_view kSystemError = "System error : ";
    std::string reason = sf_strerror(iFile);
    if (sf_error(iFile) == SF_ERR_SYSTEM && reason.rfind(kSystemError, 0) == 0) {
        reason.erase(0, kSystemError.size());
        if (!reason.empty() && reason.back() == '.') reason.pop_back();
        return reason;
    }
    for (const std::string_view prefix : {"Error : ", "Error: ", "Error. "}) {
        if (reason.rfind(prefix, 0) != 0) continue;
        reason.erase(0, prefix.size());
        break;
    }
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    lowerCaseWordAt(reason, 0);
    for (size_t stop = reason.find(". "); stop != std::string::npos; stop = reason.find(". ", stop)) {
        reason[stop] = ':';
        lowerCaseWordAt(reason, stop + 2);
    }
    return reason;
}

// A failure of libsndfile on iFile (nullptr: of an open) in the tool's form, its reason in
// brackets.
cRenderError soundFileFailure(const std::string& iName, const char* iWhat, SNDFILE* iFile) {
    return cRenderError(iName + ": " + iWhat + " (" + soundFileReason(iFile) + ")");
}

// Whether libsndfile took what it opened for MPEG audio: of its MPEG type, or in a container
// (a WAV's data of format 0x55). The tool tells MPEG audio apart before libsndfile looks at an
// input, so this never holds; if it did, libsndfile's MPEG reader, which stops at a length it
// guesses and prints to standard error, would read it, and the input is refused instead.
bool openedAsMpeg(const SF_INFO& iInfo) {
    const int subtype = iInfo.format & SF_FORMAT_SUBMASK;
    return (iInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG || subtype == SF_FORMAT_MPEG_LAYER_I ||
           subtype == SF_FORMAT_MPEG_LAYER_II || subtype == SF_FORMAT_MPEG_LAYER_III;
}

cRenderError mpegNotRead(const std::string& iName) {
    return cRenderError(iName + ": cannot be read (MPEG audio in a form the tool does not read)");
}

// The input, opened by libsndfile, or by libmpg123 for MPEG audio. A file is read as it is, and
// so is a stream of a type that libsndfile reads as it comes (a WAV or an AIFF of plain samples
// from a pipe or a FIFO). Any other stream is copied into a file of the temporary folder and
// read from there, as the same file would be: libsndfile seeks in FLAC (back to its start,
// after looking at its first bytes), which a pipe cannot do, reads ADPCM and GSM 6.10 rightly
// only from a file, and memory stays the same whatever the length. The copy has no name from
// the start, so nothing of it outlives the run, however the run ends. At first only the
// stream's head is copied, as much as its decoder needs to tell the type, the channels and the
// rate, which the outputs are checked against; the rest is copied by finish(), so that a bad
// output is refused at once rather than when the stream ends.
class cInput {
public:
    explicit cInput(const std::string& iPath) : fPath(iPath) {
        const bool standard = iPath == "-";
        // Opening a FIFO waits for its writer.
        const int descriptor = standard ? STDIN_FILENO : ::open(iPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw cannotRead(iPath, errno);
        struct stat status {};
        const int error = ::fstat(descriptor, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
        if (error != 0) {
            if (!standard) ::close(descriptor);
            throw cannotRead(iPath, error);
        }
        const bool fifo = S_ISFIFO(status.st_mode);
        const bool stream = fifo || S_ISSOCK(status.st_mode);
        // From where the descriptor stands, as libsndfile reads it.
        const off_t start = stream ? -1 : ::lseek(descriptor, 0, SEEK_CUR);
        if (start >= 0) {
            fSearch = cFrameSearch(start);
            openFile(descriptor, start, !standard);
            return;
        }
        if (!stream || (fifo && readableAsItComes(descriptor))) {
            // libsndfile closes what it is given to close, also when it fails.
            fFile.reset(sf_open_fd(descriptor, SFM_READ, &fInfo, standard ? SF_FALSE : SF_TRUE));
            if (!fFile) throw soundFileFailure(iPath, "cannot be read", nullptr);
            if (openedAsMpeg(fInfo)) throw mpegNotRead(iPath);
            return;
        }
        fStream = descriptor;
        fOwnsStream = !standard;
        try {
            fCopy = createStagingFile(fPath + ": its copy", fCopyName);
            fBlock.resize(kCopyBytes);
            if (!copyHead()) openCopy();
        } catch (...) {
            release();
            throw;
        }
    }
    ~cInput() { release(); }
    cInput(const cInput&) = delete;
    cInput& operator=(const cInput&) = delete;

    // The type, channels and rate; the length too once finished.
    const SF_INFO& info() const { return fInfo; }

    // The whole input: a stream is copied to its end and opened.
    void finish() {
        if (fFile || fMpeg) return;
        while (copyBlock()) {
        }
        // The outputs and the render's buffers were made for what the head told: the whole
        // stream must read so too.
        const SF_INFO head = fInfo;
        openCopy();
        if (fInfo.channels != head.channels || fInfo.samplerate != head.samplerate)
            throw cRenderError(fPath + ": reads as " + std::to_string(fInfo.samplerate) + " Hz with " +
                               std::to_string(fInfo.channels) + " channels whole, but as " +
                               std::to_string(head.samplerate) + " Hz with " + std::to_string(head.channels) +
                               " from its head");
    }

    // Reads up to iFrames interleaved frames into oFrames, once finished; fewer only at the
    // input's end.
    sf_count_t read(float* oFrames, sf_count_t iFrames) {
        if (fMpeg) return fMpeg->read(oFrames, iFrames);
        const sf_count_t frames = sf_readf_float(fFile.get(), oFrames, iFrames);
        if (frames < 0 || sf_error(fFile.get()) != SF_ERR_NO_ERROR)
            throw soundFileFailure(fPath, "read failed", fFile.get());
        return frames;
    }

    // The length the input's header promises, in frames, or -1 when it promises none.
    sf_count_t promised() const {
        if (fMpeg) return fMpeg->promisedFrames();
        return fPromisedBytes ? promisedFrames(fInfo, *fPromisedBytes) : promisedFrames(fFile.get(), fInfo);
    }

    // The MPEG decoder reading the input, or null.
    const cMpegInput* mpeg() const { return fMpeg.get(); }

private:
    // Closes the stream and the copy, and removes the copy's name where it kept one.
    void release() {
        if (fOwnsStream) ::close(fStream);
        fOwnsStream = false;
        if (fCopy >= 0) ::close(fCopy);
        fCopy = -1;
        if (fCopyName) ::unlink(fCopyName->path().c_str());
        fCopyName.reset();
    }

    // What failed of the copy, with the reason errno gives.
    cRenderError copyFailed(const char* iWhat) const {
        const int reason = errno;
        return cRenderError(fPath + ": its copy in " + temporaryFolder() + " " + iWhat + " (" + std::strerror(reason) +
                            ")");
    }

    // Copies what the stream gives at one read; false at its end. Written at the copy's own
    // offsets, so that where libsndfile leaves the copy's offset is no matter.
    bool copyBlock() {
        ssize_t got = 0;
        do got = ::read(fStream, fBlock.data(), fBlock.size());
        while (got < 0 && errno == EINTR);
        if (got < 0) throw cannotRead(fPath, errno);
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::pwrite(fCopy, fBlock.data() + done, static_cast<size_t>(got - done), fCopied);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) throw copyFailed("cannot be written");
            done += put;
            fCopied += put;
        }
        return got > 0;
    }

    // Whether the stream has more to give at once (or has ended): a read would not wait.
    bool streamReady() const {
        pollfd ready{fStream, POLLIN, 0};
        return ::poll(&ready, 1, 0) != 0;
    }

    // Copies the stream's head, until libsndfile tells the format from it; false when the
    // stream ended first. It is tried whenever the copy has doubled and whenever the stream
    // pauses with more copied than at the last try, so a head larger than a block (a FLAC with
    // a picture in it) costs a few tries, and a writer that is slow or holds the stream open
    // is not waited for.
    bool copyHead() {
        off_t tried = 0;
        off_t next = kCopyBytes;
        for (;;) {
            if (fCopied > tried && (fCopied >= next || !streamReady())) {
                tried = fCopied;
                if (tellsFormat()) return true;
                while (next <= fCopied) next *= 2;
            }
            if (!copyBlock()) return false;
        }
    }

    // Whether libsndfile, or libmpg123 for MPEG audio, tells the type, the channels and the
    // rate from the copy so far. libsndfile never sees an MPEG stream's head, whose decoder
    // would say on standard error what it makes of a stream cut short.
    bool tellsFormat() {
        cMpegStream stream;
        switch (streamTypeOf(fCopy, 0, false, stream, fRunSearch)) {
        case eStreamType::kUndecided:
        case eStreamType::kNoRun: return false;  // told once the stream has ended
        case eStreamType::kMpeg: return tellsMpegFormat(stream);
        case eStreamType::kOther: break;
        }
        int type = SF_FORMAT_WAV;
        switch (wavMpegData(fCopy, 0, stream, &type)) {
        case eWavMpeg::kIncomplete: return false;
        case eWavMpeg::kYes: return tellsMpegFormat(stream, type);
        case eWavMpeg::kNo: break;
        }
        const int head = ::fcntl(fCopy, F_DUPFD_CLOEXEC, 0);
        if (head < 0) return false;
        if (::lseek(head, 0, SEEK_SET) != 0) {
            ::close(head);
            return false;
        }
        SF_INFO info{};
        const tSndFile opened(sf_open_fd(head, SFM_READ, &info, SF_TRUE));
        if (opened) {
            if (openedAsMpeg(info)) throw mpegNotRead(fPath);
            fInfo = info;
            return true;
        }
        // A container the tool does not read is refused as soon as its head tells it, whatever
        // libsndfile made of the head (it fails on Ogg FLAC in its own words).
        const bool unrecognised = sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT;
        bool undecided = false;
        if (const char* const container = unreadContainerOf(fCopy, 0, false, undecided)) throw unreadContainer(fPath, container);
        if (!unrecognised) return false;
        // A run of MPEG frames behind what is not MPEG audio, in the copy so far: searched on
        // from where the last try stopped, so the tries read the head once in all.
        return !undecided && fSearch.find(fCopy, false, stream) && tellsMpegFormat(stream);
    }

    // iType: the type the input is, where it is not MPEG audio alone (a WAV, an RF64 or a Wave64
    // that holds it); its samples are the frames' layer all the same.
    bool tellsMpegFormat(const cMpegStream& iStream, int iType = 0) {
        try {
            const cMpegInput head(fCopy, iStream, false, fPath);
            fInfo = head.info();
            if (iType != 0) fInfo.format = iType | (fInfo.format & SF_FORMAT_SUBMASK);
            return true;
        } catch (const cRenderError&) {
            return false;  // no whole frame yet
        }
    }

    // The stream has ended: the copy, from its start, is the input.
    void openCopy() {
        if (fOwnsStream) ::close(fStream);
        fOwnsStream = false;
        if (::lseek(fCopy, 0, SEEK_SET) != 0) throw copyFailed("cannot be read");
        openFile(std::exchange(fCopy, -1), 0, true);  // the decoder's to close from here on
    }

    // Opens what iFile holds from iStart, a file or the copy of a stream. MPEG audio goes to
    // libmpg123: a stream that starts as MPEG audio, the MPEG audio that a WAV holds (neither
    // of which libsndfile sees), and the first run of MPEG frames in what libsndfile recognises
    // no type in, unless it is a video container the tool does not read (refused by its
    // signature); the rest to libsndfile, except what starts with a frame header but holds no
    // run of frames, which is refused as libsndfile refuses what it does not recognise (its own
    // MPEG reader would decode it), as is anything else libsndfile opens as MPEG audio. iFile
    // is closed when iOwns, at once where libsndfile reads the input.
    void openFile(int iFile, off_t iStart, bool iOwns) {
        cMpegStream stream;
        const eStreamType type = streamTypeOf(iFile, iStart, true, stream, fRunSearch);
        if (type == eStreamType::kMpeg) return openMpeg(iFile, stream, iOwns);
        if (type == eStreamType::kNoRun) {
            if (iOwns) ::close(iFile);
            throw cRenderError(fPath + ": cannot be read (format not recognised)");
        }
        int container = SF_FORMAT_WAV;
        if (wavMpegData(iFile, iStart, stream, &container) == eWavMpeg::kYes) {
            openMpeg(iFile, stream, iOwns);
            // Of its container's type all the same (a WAV, an RF64, a Wave64), to the output it
            // gets, of the frames' layer.
            fInfo.format = container | (fInfo.format & SF_FORMAT_SUBMASK);
            return;
        }
        // libsndfile reads a descriptor of its own, which it closes (also when it fails), so
        // that iFile stays open for the MPEG audio it does not read.
        const int own = ::fcntl(iFile, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (own < 0) {
            const int error = errno;
            if (iOwns) ::close(iFile);
            throw cannotRead(fPath, error);
        }
        SF_INFO info{};
        tSndFile file(sf_open_fd(own, SFM_READ, &info, SF_TRUE));
        if (!file) {
            const bool unrecognised = sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT;
            bool undecided = false;
            const char* const container = unreadContainerOf(iFile, iStart, true, undecided);
            const cRenderError failure =
                container != nullptr ? unreadContainer(fPath, container) : soundFileFailure(fPath, "cannot be read", nullptr);
            if (container == nullptr && unrecognised && fSearch.find(iFile, true, stream)) return openMpeg(iFile, stream, iOwns);
            if (iOwns) ::close(iFile);
            throw failure;
        }
        // libsndfile gives an RF64 or a Wave64 the length the file holds, not the one its header
        // promises: that is read here.
        const int major = info.format & SF_FORMAT_TYPEMASK;
        cWaveHeader wave;
        if ((major == SF_FORMAT_RF64 || major == SF_FORMAT_W64) && readWaveHeader(iFile, iStart, wave) == eWaveHeader::kYes)
            fPromisedBytes = wave.fDataBytes;
        // An RF64 that a writer streamed (ffmpeg into a pipe) has its ds64 chunk's sizes at 0,
        // which libsndfile takes for no samples at all: as a streamed WAV's are, its samples are
        // read from its data chunk to the file's end, where they are of one size each.
        if (major == SF_FORMAT_RF64 && fPromisedBytes == off_t{-1} && info.frames == 0 && fixedSampleBytes(info.format) > 0) {
            auto samples = std::make_unique<cRawSamples>(iFile, wave.fDataStart);
            if (tSndFile read = samples->open(info)) {
                file = std::move(read);
                fRawSamples = std::move(samples);
            }
        }
        if (iOwns) ::close(iFile);
        if (openedAsMpeg(info)) throw mpegNotRead(fPath);
        fFile = std::move(file);
        fInfo = info;
    }

    void openMpeg(int iFile, const cMpegStream& iStream, bool iOwns) {
        fMpeg = std::make_unique<cMpegInput>(iFile, iStream, iOwns, fPath);
        fInfo = fMpeg->info();
    }

    std::string fPath;
    SF_INFO fInfo{};
    std::unique_ptr<cRawSamples> fRawSamples;  // what fFile reads, where it reads samples at an offset
    tSndFile fFile;
    std::unique_ptr<cMpegInput> fMpeg;  // instead of fFile, for MPEG audio
    int fStream = -1;  // a stream being copied
    bool fOwnsStream = false;
    int fCopy = -1;
    std::unique_ptr<cTemporaryName> fCopyName;  // where the copy's name could not be removed
    std::vector<char> fBlock;                   // one read of the stream
    off_t fCopied = 0;
    cFrameSearch fSearch;  // for a run of MPEG frames, in the file or the copy so far
    cFrameSearch fRunSearch{-1};  // for the run after a first frame that none of its kind follows
    std::optional<off_t> fPromisedBytes;  // of samples, where the tool reads the header's (-1: none promised)
};

//==== levels

class cLevels {
public:
    void add(const float* iSamples, size_t iCount) {
        for (size_t i = 0; i < iCount; ++i) {
            const double sample = iSamples[i];
            fPeak = std::max(fPeak, std::fabs(sample));
            fSum += sample * sample;
        }
        fCount += iCount;
    }
    void print(const char* iLabel) const {
        const double rms = fCount > 0 ? std::sqrt(fSum / static_cast<double>(fCount)) : 0.0;
        std::printf("%s: peak %.2f dBFS, RMS %.2f dBFS\n", iLabel, decibels(fPeak), decibels(rms));
    }

private:
    static double decibels(double iLevel) { return iLevel > 0.0 ? 20.0 * std::log10(iLevel) : -INFINITY; }
    double fPeak = 0.0;
    double fSum = 0.0;
    size_t fCount = 0;
};

//==== the plug-in

void settle() {
    for (int i = 0; i < kSettleTicks; ++i) cIdleHandler::IdleAll();
}

// Without its product (parameter table and scripts) the plug-in boots as an empty instance
// that renders silence and alerts about its editor: a tool copied away from its product stops
// before it creates the plug-in and says where the product was looked for.
std::string missingProduct(const std::string& iFolder) {
    return "the plug-in's product is not in " + iFolder + " nor in installData/installData_app beside the tool (" +
           ConvertToUTF8(getBinaryFolder()) + ")";
}

// Why the home cannot hold the user's folders (it is not set, not there, not a folder or not
// writable), or empty when it can.
std::string homeProblem() {
    const char* variable = std::getenv("HOME");
    const bool set = variable != nullptr && variable[0] == '/';
    const std::string home = Tavik::getHomeFolder();
    if (home.empty()) return "HOME is not set";
    const std::string named = set ? "HOME=" + home : "HOME is not set; the account's home is " + home;
    struct stat status {};
    if (::stat(home.c_str(), &status) != 0) return named + ": " + std::strerror(errno);
    if (!S_ISDIR(status.st_mode)) return named + ": " + std::strerror(ENOTDIR);
    if (::faccessat(AT_FDCWD, home.c_str(), W_OK, AT_EACCESS) != 0) return named + ": " + std::strerror(errno);
    return {};
}

// Without a usable home the engine keeps no settings and writes no log, and makes no home:
// said in one line, as the render goes on all the same. A folder set through XDG_DATA_HOME or
// XDG_STATE_HOME serves without a home.
void sayWhatTheHomeLacks() {
    const pIOResourceInstance resources = createIOResourceInstance();
    const bool settings = !findResourcePath(*resources, "user", "").empty();
    const bool logs = !findResourcePath(*resources, "logs", "").empty();
    if (settings && logs) return;
    const std::string problem = homeProblem();
    if (problem.empty()) return;  // a file where a folder belongs: the engine goes on without it, as in a host
    const char* what = !settings && !logs ? "settings and logs" : !settings ? "settings" : "logs";
    std::fprintf(stderr, "%s: warning: no usable home folder (%s): the user's %s are off\n", kTool,
                 problem.c_str(), what);
}

void requireProduct() {
    sayWhatTheHomeLacks();
    cProductLocation product;
    try {
        product = findProduct();
    } catch (const std::exception& e) {
        throw cRenderError(std::string("the plug-in's product cannot be looked for: ") + e.what());
    }
    if (!product.fFound) throw cRenderError(missingProduct(product.fFolder));
}

// The plug-in booted its product to the end; a failing boot script has said why already.
void requireBooted(JuceWrapFilter& iFilter) {
    const auto* proxy = dynamic_cast<const cPlugWrapRebootProxy*>(iFilter.getPlug());
    const auto* instance = proxy != nullptr ? dynamic_cast<const cMarzelInstance*>(proxy->getCurrentInstance()) : nullptr;
    if (instance == nullptr) throw cRenderError("the plug-in could not be created (its trace log says why)");
    if (!instance->hasProduct()) throw cRenderError(missingProduct(instance->getProductFolder()));
    if (!instance->isBooted())
        throw cRenderError("the plug-in's product in " + instance->getProductFolder() +
                           " failed to start (the lines above say why)");
}

std::unique_ptr<JuceWrapFilter> createFilter(int iChannels, double iRate, int iBlock) {
    requireProduct();
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    auto* filter = dynamic_cast<JuceWrapFilter*>(processor.get());
    if (filter == nullptr) throw cRenderError("the plug-in could not be created (its trace log says why)");
    processor.release();
    std::unique_ptr<JuceWrapFilter> owned(filter);
    juce::AudioProcessor::BusesLayout layout;
    const auto set = iChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    if (!owned->setBusesLayout(layout)) throw cRenderError("the plug-in refuses this channel layout");
    owned->setRateAndBufferSizeDetails(iRate, iBlock);
    requireBooted(*owned);
    return owned;
}

std::string parameterNames(JuceWrapFilter& iFilter) {
    std::string names;
    for (int i = 0; i < iFilter.getNumParameters(); ++i)
        names += (i > 0 ? ", " : "") + iFilter.getParameterName(i).toStdString();
    return names;
}

int findParameter(JuceWrapFilter& iFilter, const std::string& iName) {
    for (int i = 0; i < iFilter.getNumParameters(); ++i)
        if (iFilter.getParameterName(i).toStdString() == iName) return i;
    if (iFilter.getNumParameters() == 0)
        throw cRenderError("--param " + iName + ": the plug-in reports no parameters");
    throw cUsageError("--param " + iName + ": no such parameter (the parameters are " + parameterNames(iFilter) + ")");
}

std::string readout(JuceWrapFilter& iFilter, int iIndex, float iValue) {
    return iFilter.getParameterTextByValue(iIndex, iValue).toStdString();
}

// The knob position that "N%" gives (N from 0 to 100), or false when iText has not that form.
bool knobPosition(const std::string& iText, float& oValue) {
    size_t end = iText.size();
    if (end == 0 || iText[end - 1] != '%') return false;
    --end;
    while (end > 0 && iText[end - 1] == ' ') --end;
    size_t start = 0;
    while (start < end && iText[start] == ' ') ++start;
    if (start < end && iText[start] == '+') ++start;  // the reader takes no plus sign
    double percent = 0.0;
    size_t length = 0;
    // In the locale's decimal separator as well, as the readouts are.
    if (!ReadTypedNumber(std::string_view(iText).substr(start, end - start), percent, length) ||
        length != end - start || !std::isfinite(percent))
        return false;
    oValue = static_cast<float>(percent) / 100.0f;
    return true;
}

// V is read in the parameter's unit as its readout shows it, with or without the unit, through
// the same conversion as a value typed into a host's parameter field. "N%" is the knob
// position, except for a parameter whose readout is itself in percent: there it is that
// readout, like any other value in the unit.
float parameterValue(JuceWrapFilter& iFilter, int iIndex, const std::string& iName, const std::string& iText) {
    const std::string subject = "--param " + iName + "=" + iText;
    const bool percentReadout = readout(iFilter, iIndex, 0.5f).find('%') != std::string::npos;
    float value = 0.0f;
    if (!percentReadout && knobPosition(iText, value)) {
        if (value < 0.0f || value > 1.0f)
            throw cUsageError(subject + ": a knob position is from 0% to 100%");
        return value;
    }
    if (!iFilter.getParameterValueForText(iIndex, iText, value))
        throw cUsageError(subject + ": not a value of " + iName + " (give it as its readout shows it, e.g. " +
                          readout(iFilter, iIndex, 0.25f) + ", or the knob position from 0% to 100%)");
    if (value < -kRangeSlack || value > 1.0f + kRangeSlack)
        throw cUsageError(subject + ": outside the range of " + iName + ", " + readout(iFilter, iIndex, 0.0f) +
                          " to " + readout(iFilter, iIndex, 1.0f));
    return std::clamp(value, 0.0f, 1.0f);
}

// A state is applied only when it is one the plug-in takes: a blob it can read that names
// this product. Anything else stops the render here, before any output is written.
void loadState(JuceWrapFilter& iFilter, const std::string& iPath) {
    const std::vector<uint8_t> blob = readStateFile(iPath);
    const std::string name = stateName(iPath);
    PlugWrap::tStateMap state;
    if (!StateBlob_parse(blob.data(), static_cast<int64_t>(blob.size()), state))
        throw cRenderError(name + ": not a saved state of the plug-in; not applied");
    juce::MemoryBlock ownBlob;
    iFilter.getStateInformation(ownBlob);
    PlugWrap::tStateMap own;
    StateBlob_parse(ownBlob.getData(), static_cast<int64_t>(ownBlob.getSize()), own);
    const std::string ownProduct = own.count("StateProductName") ? own["StateProductName"] : iFilter.getName().toStdString();
    const auto product = state.find("StateProductName");
    if (product == state.end())
        throw cRenderError(name + ": the state names no product; not applied");
    if (product->second != ownProduct)
        throw cRenderError(name + ": a state of " + shown(product->second) + ", not of " + ownProduct +
                           "; not applied");
    iFilter.setStateInformation(blob.data(), static_cast<int>(blob.size()));
}

void listParameters() {
    const auto filter = createFilter(2, kListRate, kDefaultBlock);
    settle();
    const int count = filter->getNumParameters();
    if (count == 0) {
        std::printf("The plug-in reports no host parameters.\n");
        return;
    }
    std::printf("Host parameters (--param Name=V, V as the readout shows it, or the knob position N%%):\n");
    size_t width = 0;
    for (int i = 0; i < count; ++i) width = std::max(width, filter->getParameterName(i).toStdString().size());
    for (int i = 0; i < count; ++i) {
        const std::string name = filter->getParameterName(i).toStdString();
        std::printf("  %-*s  %s to %s, now %s\n", static_cast<int>(width), name.c_str(), readout(*filter, i, 0.0f).c_str(),
                    readout(*filter, i, 1.0f).c_str(), filter->getParameterText(i).toRawUTF8());
        std::string points;
        for (const int point : kListPoints)
            points += std::string(points.empty() ? "" : "   ") + std::to_string(point) + "%: " +
                      readout(*filter, i, static_cast<float>(point) / 100.0f);
        std::printf("  %-*s  %s\n", static_cast<int>(width), "", points.c_str());
    }
}

//==== the render

int render(const cArguments& iArguments) {
    checkInputSource(iArguments);
    checkStateSource(iArguments);  // before "--in -" reads standard input
    // Every output is checked before the input is read: a bad one is refused at once, also
    // while a stream is still coming.
    std::vector<cOutputTarget> targets{resolveOutput("--out", iArguments.out)};
    if (!iArguments.saveState.empty()) targets.push_back(resolveOutput("--save-state", iArguments.saveState));
    checkOutputs(iArguments.in, targets);
    cInput input(iArguments.in);  // of a stream that is copied, only its head so far
    const int channels = input.info().channels;
    if (channels != 1 && channels != 2)
        throw cRenderError(iArguments.in + ": has " + std::to_string(channels) +
                           " channels; only mono and stereo files can be rendered");
    if (input.info().samplerate <= 0) throw cRenderError(iArguments.in + ": has no sample rate");
    const int outputFormat = chooseOutputFormat(iArguments, input.info());
    cPendingOutput pending(targets[0]);
    std::unique_ptr<cPendingOutput> pendingState;
    if (targets.size() > 1) pendingState = std::make_unique<cPendingOutput>(targets[1]);
    // Opened before the plug-in starts, so that whatever libsndfile refuses is said at once.
    SF_INFO outputInfo{};
    outputInfo.format = outputFormat;
    outputInfo.channels = channels;
    outputInfo.samplerate = input.info().samplerate;
    tSndFile output(sf_open_fd(pending.file(), SFM_WRITE, &outputInfo, SF_FALSE));
    if (!output) throw soundFileFailure(targets[0].shownName(), "cannot be written", nullptr);
    sf_command(output.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);  // other encodings clip, never wrap
    input.finish();
    const SF_INFO& inputInfo = input.info();

    const double rate = inputInfo.samplerate;
    const int block = iArguments.block;
    const auto filter = createFilter(channels, rate, block);
    if (!iArguments.loadState.empty()) loadState(*filter, iArguments.loadState);
    for (const auto& [name, text] : iArguments.params) {
        const int index = findParameter(*filter, name);
        filter->getParameters()[index]->setValueNotifyingHost(parameterValue(*filter, index, name, text));
    }
    settle();
    filter->prepareToPlay(rate, block);
    settle();
    const int latency = std::max(0, filter->getLatencySamples());

    const int bits = integerBits(outputFormat);

    std::vector<float> interleaved(static_cast<size_t>(block) * static_cast<size_t>(channels));
    std::vector<int32_t> words(bits > 0 ? interleaved.size() : 0);
    size_t clipped = 0;
    juce::AudioBuffer<float> buffer(channels, block);
    juce::MidiBuffer midi;
    cLevels inputLevels, outputLevels;
    sf_count_t written = 0;
    sf_count_t framesRead = 0;
    int64_t tailLeft = iArguments.tail ? latency : 0;
    for (;;) {
        sf_count_t frames = input.read(interleaved.data(), block);
        inputLevels.add(interleaved.data(), static_cast<size_t>(frames) * static_cast<size_t>(channels));
        framesRead += frames;
        if (frames == 0) {  // past the input's end: silence for the tail
            if (tailLeft == 0) break;
            frames = std::min<int64_t>(block, tailLeft);
            tailLeft -= frames;
            std::fill(interleaved.begin(), interleaved.end(), 0.0f);
        }
        const int count = static_cast<int>(frames);
        buffer.setSize(channels, count, false, false, true);
        for (int c = 0; c < channels; ++c) {
            float* channel = buffer.getWritePointer(c);
            for (int f = 0; f < count; ++f) channel[f] = interleaved[static_cast<size_t>(f * channels + c)];
        }
        filter->processBlock(buffer, midi);
        for (int c = 0; c < channels; ++c) {
            const float* channel = buffer.getReadPointer(c);
            for (int f = 0; f < count; ++f) interleaved[static_cast<size_t>(f * channels + c)] = channel[f];
        }
        outputLevels.add(interleaved.data(), static_cast<size_t>(count) * static_cast<size_t>(channels));
        const size_t samples = static_cast<size_t>(count) * static_cast<size_t>(channels);
        if (bits > 0) clipped += toIntegerWords(interleaved.data(), samples, bits, words.data());
        const sf_count_t put = bits > 0 ? sf_writef_int(output.get(), words.data(), frames)
                                        : sf_writef_float(output.get(), interleaved.data(), frames);
        if (put != frames)
            throw soundFileFailure(targets[0].shownName(), "write failed", output.get());
        written += frames;
        cIdleHandler::IdleAll();
    }
    filter->releaseResources();
    if (sf_close(output.release()) != 0) throw cRenderError(targets[0].shownName() + ": cannot be written");
    if (pendingState) {
        juce::MemoryBlock blob;
        filter->getStateInformation(blob);
        writeAll(pendingState->file(), static_cast<const char*>(blob.getData()), blob.getSize(),
                 pendingState->target().shownName());
    }
    // Every output is whole: only now is any of them put in place, first those written into
    // (a FIFO's reader or a full device can still fail them), then the moves.
    std::vector<cPendingOutput*> outputs{&pending};
    if (pendingState) outputs.push_back(pendingState.get());
    for (cPendingOutput* each : outputs)
        if (each->target().inPlace()) each->commit();
    for (cPendingOutput* each : outputs)
        if (!each->target().inPlace()) each->commit();

    // As sox does, a file cut short is rendered as far as it goes, with a word. A stream the
    // decoder read on past damage gets one word for both: what it skipped falls short too. The
    // MPEG audio of a WAV whose data chunk the file does not hold whole falls short of the
    // bytes the chunk's size promises (its frames are known only where a Xing/Info header
    // gives them; where that header gives the stream's bytes too, they decide).
    const sf_count_t promised = input.promised();
    const cMpegInput* mpeg = input.mpeg();
    const long long heldBytes = mpeg != nullptr ? mpeg->heldBytes() : -1;
    const long long promisedBytes = mpeg != nullptr ? mpeg->promisedBytes() : -1;
    if (mpeg != nullptr && mpeg->passedOver() > 0) {
        const bool one = mpeg->passedOver() == 1;
        std::fprintf(stderr,
                     "%s: %s: warning: it does not start as MPEG audio: the %lld %s before its first MPEG audio "
                     "frame %s passed over\n",
                     kTool, iArguments.in.c_str(), static_cast<long long>(mpeg->passedOver()), one ? "byte" : "bytes",
                     one ? "was" : "were");
    }
    if (mpeg != nullptr && mpeg->damagedFirstFrames() > 0) {
        const int frames = mpeg->damagedFirstFrames();
        const std::string which = frames == 1 ? "its first frame" : "a frame among its first " + std::to_string(frames);
        std::fprintf(stderr,
                     "%s: %s: warning: the stream is damaged at its start: %s does not read as its encoder wrote "
                     "it (a checksum that fails, or what it codes out of place); the decoder read it as it is\n",
                     kTool, iArguments.in.c_str(), which.c_str());
    }
    if (mpeg != nullptr && mpeg->formatChanges() > 0) {
        const cMpegInput::cChange& change = mpeg->firstFormatChange();
        const auto kind = [](long iRate, int iChannels) {
            return std::to_string(iRate) + " Hz " + (iChannels == 1 ? "mono" : "stereo");
        };
        const int changes = mpeg->formatChanges();
        std::fprintf(stderr,
                     "%s: %s: warning: the stream changes from %s to %s at %.3f s (%d change%s in all); the "
                     "decoder converted what differs to %s, as it starts\n",
                     kTool, iArguments.in.c_str(), kind(change.fFromRate, change.fFromChannels).c_str(),
                     kind(change.fToRate, change.fToChannels).c_str(), static_cast<double>(change.fFrame) / rate,
                     changes, changes == 1 ? "" : "s", kind(inputInfo.samplerate, channels).c_str());
    }
    if (mpeg != nullptr && mpeg->damagedPlaces() > 0) {
        char promise[128] = "";
        if (mpeg->endsEarly(framesRead))
            std::snprintf(promise, sizeof promise, " of the %lld its header promises (%.3f s)",
                          static_cast<long long>(promised), static_cast<double>(promised) / rate);
        else if (heldBytes >= 0)
            std::snprintf(promise, sizeof promise, ", from %lld of the %lld bytes of MPEG audio its header promises",
                          heldBytes, promisedBytes);
        const int places = mpeg->damagedPlaces();
        std::fprintf(stderr,
                     "%s: %s: warning: the stream is damaged: the decoder skipped what it could not read, first at "
                     "%.3f s (%d place%s in all), and read on; %lld frames were read (%.3f s)%s; rendered what was "
                     "read\n",
                     kTool, iArguments.in.c_str(), static_cast<double>(mpeg->firstDamageFrame()) / rate, places,
                     places == 1 ? "" : "s", static_cast<long long>(framesRead), static_cast<double>(framesRead) / rate,
                     promise);
    } else if (mpeg != nullptr ? mpeg->endsEarly(framesRead) : promised > framesRead) {
        std::fprintf(stderr,
                     "%s: %s: warning: the file ends early: its header promises %lld frames (%.3f s), "
                     "%lld were read (%.3f s); rendered what was read\n",
                     kTool, iArguments.in.c_str(), static_cast<long long>(promised), static_cast<double>(promised) / rate,
                     static_cast<long long>(framesRead), static_cast<double>(framesRead) / rate);
    } else if (heldBytes >= 0) {
        std::fprintf(stderr,
                     "%s: %s: warning: the file ends early: its header promises %lld bytes of MPEG audio, "
                     "%lld were read (%lld frames, %.3f s); rendered what was read\n",
                     kTool, iArguments.in.c_str(), promisedBytes, heldBytes, static_cast<long long>(framesRead),
                     static_cast<double>(framesRead) / rate);
    }
    inputLevels.print("input");
    outputLevels.print("output");
    std::printf("latency: %d samples\n", latency);
    std::printf("written: %s (%s, %d channel%s, %d Hz, %lld frames)\n", targets[0].shownName().c_str(),
                describeFormat(outputFormat).c_str(), channels, channels == 1 ? "" : "s", inputInfo.samplerate,
                static_cast<long long>(written));
    if (clipped > 0)
        std::fprintf(stderr, "%s: %s: %zu samples went above full scale and were clipped (--format wav:float keeps them)\n",
                     kTool, targets[0].shownName().c_str(), clipped);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The environment's locale, as a host application takes it: the plug-in must work the
    // same under any of them (a German one writes numbers with a decimal comma).
    std::setlocale(LC_ALL, "");
    if (gUnheld >= 0) {
        std::fprintf(stderr, "%s: %s is closed and cannot be held so: %s\n", kTool, kStreamNames[gUnheld],
                     std::strerror(gHoldError));
        return 1;
    }
    cArguments arguments;
    try {
        arguments = parseArguments(argc, argv);
    } catch (const cUsageError& e) {
        std::fprintf(stderr, "%s: %s\n%s", kTool, e.what(), kUsageHint);
        return 2;
    }
    if (arguments.help) {
        writeText(kHelp);
        return checkTextWritten(0, true);
    }
    if (arguments.version) {
        std::printf("%s %s (%s)\n", kTool, HALVERD_VERSION, sf_version_string());
        return checkTextWritten(0, true);
    }
    removeOwnFilesOnSignals();
    juce::ScopedJuceInitialiser_GUI juce;  // the message thread is this one; idle ticks come from the loop
    try {
        if (arguments.listParams) {
            listParameters();
            return checkTextWritten(0, true);
        }
        return checkTextWritten(render(arguments), false);
    } catch (const cUsageError& e) {
        std::fprintf(stderr, "%s: %s\n%s", kTool, e.what(), kUsageHint);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}

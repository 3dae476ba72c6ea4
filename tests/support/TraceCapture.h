// Collects every trace line while it lives, with verbose tracing switched as asked (on by
// default; iAudio also switches the audio thread's lines on); restores both flags and
// removes its hook when it goes.
#pragma once

#include "LogUtils.h"

#include <string>
#include <vector>

namespace MarzelTest {

class cTraceCapture {
public:
    explicit cTraceCapture(bool iVerbose = true, bool iAudio = false)
        : fWasVerbose(gLogUtilsTraceVerbose), fWasVerboseAudio(gLogUtilsTraceVerboseAudio) {
        Tavik::verboseTracing(iVerbose, false);
        Tavik::verboseTracing(iAudio, true);
        Tavik::setTraceHook(&cTraceCapture::collect, this);
    }
    ~cTraceCapture() {
        Tavik::setTraceHook(nullptr, nullptr);
        Tavik::verboseTracing(fWasVerbose, false);
        Tavik::verboseTracing(fWasVerboseAudio, true);
    }
    cTraceCapture(const cTraceCapture&) = delete;
    cTraceCapture& operator=(const cTraceCapture&) = delete;

    int count(const std::string& iText) const {
        int n = 0;
        for (const auto& line : fLines) n += line.find(iText) != std::string::npos ? 1 : 0;
        return n;
    }
    bool saw(const std::string& iText) const { return count(iText) > 0; }

    std::vector<std::string> fLines;

private:
    static void collect(const char* iLine, void* iSelf) { static_cast<cTraceCapture*>(iSelf)->fLines.emplace_back(iLine); }
    bool fWasVerbose;
    bool fWasVerboseAudio;
};

} // namespace MarzelTest

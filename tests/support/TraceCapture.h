// Collects every trace line while it lives, with verbose tracing switched as asked (on by
// default); restores the verbose flag and removes its hook when it goes.
#pragma once

#include "LogUtils.h"

#include <string>
#include <vector>

namespace MarzelTest {

class cTraceCapture {
public:
    explicit cTraceCapture(bool iVerbose = true) : fWasVerbose(gLogUtilsTraceVerbose) {
        Tavik::verboseTracing(iVerbose, false);
        Tavik::setTraceHook(&cTraceCapture::collect, this);
    }
    ~cTraceCapture() {
        Tavik::setTraceHook(nullptr, nullptr);
        Tavik::verboseTracing(fWasVerbose, false);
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
};

} // namespace MarzelTest

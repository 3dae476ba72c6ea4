// Linked into every fuzz target: throw sites write no call stack. Refusals come by the
// thousand, one back-trace costs more than the input that raised it, and the stacks would
// fill the run's log with gigabytes that say nothing.
#include "LogUtils.h"

namespace {

const bool gQuiet = [] {
    Tavik::setThrowSiteStackTrace(false);
    return true;
}();

} // namespace

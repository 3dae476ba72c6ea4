// Linked into every fuzz target: raising writes nothing, neither the throw site's lines and
// call stack nor an engine exception's own message. Refusals come by the thousand a second,
// and even two lines per throw filled a target's log with a gigabyte in minutes.
#include "LogUtils.h"
#include "ThrowTracing.h"

namespace {

const bool gQuiet = [] {
    Tavik::setThrowSiteStackTrace(false);
    Tavik::setThrowTracing(false);
    return true;
}();

} // namespace

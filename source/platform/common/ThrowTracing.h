// Whether raising writes anything to the trace log (on at load). Off, a throw site writes
// none of its lines (its scope, its site, its stack, the exception's text) and an engine
// exception does not trace its message when it is made. Process-wide; the fuzz targets switch
// it off, since they raise thousands of refusals a second and two lines per raise filled a
// target's log with a gigabyte in minutes. A cQuietThrows switches it off for its own thread
// alone while it lives: around a call whose failure the caller expects and answers itself.
// Threads: any thread (a relaxed flag; a raise may see a change a little late).
#pragma once

namespace Tavik {

void setThrowTracing(bool iOn);
// The process-wide switch, off on a thread inside a cQuietThrows.
bool getThrowTracing();

class cQuietThrows {
public:
    cQuietThrows();
    ~cQuietThrows();
    cQuietThrows(const cQuietThrows&) = delete;
    cQuietThrows& operator=(const cQuietThrows&) = delete;
};

} // namespace Tavik

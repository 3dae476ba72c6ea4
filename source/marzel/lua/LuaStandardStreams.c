/* The C library's standard streams, as the interpreter linked into the engine reads them.
   Its archive is compiled for executables, whose code reads stdin, stdout and stderr directly;
   inside a plug-in (a shared object) it reads these instead (the build renames its references,
   cmake/MarzelDependencies.cmake). They take the streams' values when the binary is loaded, in
   the first of its load-time constructors (priority 101 runs before every constructor and C++
   static initializer without one), so a Lua state made by any static initializer finds them. */
#include <stdio.h>

FILE* marzelLuaStdin;
FILE* marzelLuaStdout;
FILE* marzelLuaStderr;

__attribute__((constructor(101))) static void marzelLuaTakeStandardStreams(void) {
    marzelLuaStdin = stdin;
    marzelLuaStdout = stdout;
    marzelLuaStderr = stderr;
}

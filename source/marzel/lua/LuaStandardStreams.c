/* The C library's standard streams, as the interpreter linked into the engine reads them.
   Its archive is compiled for executables, whose code reads stdin, stdout and stderr directly;
   inside a plug-in (a shared object) it reads these instead (the build renames its references,
   cmake/MarzelDependencies.cmake). They take the streams' values when the binary is loaded, before any
   Lua state exists. */
#include <stdio.h>

FILE* marzelLuaStdin;
FILE* marzelLuaStdout;
FILE* marzelLuaStderr;

__attribute__((constructor)) static void marzelLuaTakeStandardStreams(void) {
    marzelLuaStdin = stdin;
    marzelLuaStdout = stdout;
    marzelLuaStderr = stderr;
}

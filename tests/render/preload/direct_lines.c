// Preloaded (LD_PRELOAD) into halverd-render by its checks: where DIRECT_LINES_REPORT names a
// file, every pread of the tool writes a line straight to descriptor 2, as a sanitizer's
// report or glibc's fatal messages do, and the number of lines written goes to that file when
// the program ends. The tool reads its inputs through pread, also from inside the decoder's
// calls, so the checks see whether standard error lets such lines through at every moment.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static long gWritten;

static void writeLine(void) {
    static const char kLine[] = "a line written to descriptor 2\n";
    if (getenv("DIRECT_LINES_REPORT") == NULL) return;
    if (syscall(SYS_write, 2, kLine, sizeof kLine - 1) == (long)(sizeof kLine - 1)) ++gWritten;
}

ssize_t pread(int iFile, void* oData, size_t iSize, off_t iAt) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (real == NULL) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    writeLine();
    return real(iFile, oData, iSize, iAt);
}

ssize_t pread64(int iFile, void* oData, size_t iSize, off_t iAt) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (real == NULL) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    writeLine();
    return real(iFile, oData, iSize, iAt);
}

__attribute__((destructor)) static void reportLines(void) {
    const char* path = getenv("DIRECT_LINES_REPORT");
    if (path == NULL || *path == '\0') return;
    FILE* report = fopen(path, "w");
    if (report == NULL) return;
    fprintf(report, "%ld\n", gWritten);
    fclose(report);
}

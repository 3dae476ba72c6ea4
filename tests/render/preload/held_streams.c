// Preloaded (LD_PRELOAD) into halverd-render by its checks: when the program ends, writes to
// the file that HELD_STREAMS_REPORT names what each of its standard streams holds, one line
// "<descriptor> <bytes>" each: a file's size (an anonymous one included), the bytes a pipe
// holds unread, 0 for anything else, -1 for a descriptor that is not open. So the checks see
// what a stream closed at start kept of what was written to it, which nothing outside the
// process can see once it has ended. Runs after the program's own exit handlers: a library
// preloaded is the first one set up and so the last one finished.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static long long heldBytes(int iDescriptor) {
    struct stat status;
    if (fstat(iDescriptor, &status) != 0) return -1;
    if (S_ISREG(status.st_mode)) return (long long)status.st_size;
    int unread = 0;
    if (S_ISFIFO(status.st_mode) && ioctl(iDescriptor, FIONREAD, &unread) == 0) return unread;
    return 0;
}

__attribute__((destructor)) static void reportHeldStreams(void) {
    const char* path = getenv("HELD_STREAMS_REPORT");
    if (path == NULL || *path == '\0') return;
    long long bytes[3];
    for (int descriptor = 0; descriptor < 3; ++descriptor) bytes[descriptor] = heldBytes(descriptor);
    FILE* report = fopen(path, "w");
    if (report == NULL) return;
    for (int descriptor = 0; descriptor < 3; ++descriptor) fprintf(report, "%d %lld\n", descriptor, bytes[descriptor]);
    fclose(report);
}

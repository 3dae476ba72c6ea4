// Preloaded (LD_PRELOAD) into halverd-render by its checks: memfd_create fails as it does on
// a kernel without it or in a sandbox that denies it, so that the checks see what the tool
// does then. It takes the place of the C library's function, which a program reaches through
// that symbol.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/mman.h>

int memfd_create(const char* iName, unsigned int iFlags) {
    (void)iName;
    (void)iFlags;
    errno = ENOSYS;
    return -1;
}

/* Preloaded (LD_PRELOAD) into a JACK client that asks libjack for a realtime thread of its own:
 * jack-play makes its disk thread with jack_client_create_thread(..., realtime 1, ...) whatever
 * the server's mode. A user without the right to realtime scheduling (no CAP_SYS_NICE, no
 * RLIMIT_RTPRIO) then gets no thread at all ("Cannot create thread res = 1"), and jack-play
 * plays zeros for good. Here such a thread is realtime only where the client's server is: the
 * checks' servers run with --no-realtime, so every thread of theirs takes the caller's own
 * scheduling, which any user has. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>

typedef void* (*thread_routine)(void*);
typedef int (*create_thread_function)(void*, pthread_t*, int, int, thread_routine, void*);
typedef int (*is_realtime_function)(void*);

int jack_client_create_thread(void* client, pthread_t* thread, int priority, int realtime,
                              thread_routine routine, void* arg)
{
    create_thread_function create = (create_thread_function)dlsym(RTLD_NEXT, "jack_client_create_thread");
    is_realtime_function is_realtime = (is_realtime_function)dlsym(RTLD_NEXT, "jack_is_realtime");
    if (create == NULL || is_realtime == NULL)
        return -1;  /* no libjack behind this one: as libjack's own failure, which the check shows */
    return create(client, thread, priority, realtime && is_realtime(client), routine, arg);
}

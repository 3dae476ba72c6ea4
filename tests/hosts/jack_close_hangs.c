/* For the host checks' own test (jackfaults): a close of a JACK client that waits for good, as
 * libjack's does where its notification thread was stopped holding a lock. Preloaded after
 * jack_close_at_exit.c, it is never reached; alone, it holds jack_lsp in its close. */
#include <unistd.h>

int jack_client_close(void* client)
{
    (void)client;
    for (;;)
        pause();
}

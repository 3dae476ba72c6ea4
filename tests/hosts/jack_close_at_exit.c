/* Preloaded (LD_PRELOAD) into jack_lsp, which the checks run many times a run to see ports and
 * connections come up. libjack's jack_client_close stops the client's thread for the server's
 * notifications and then takes a lock that this thread may have held when it was stopped: a
 * notification that comes as the client closes (another client's ports or connections
 * changing) leaves the close waiting for good, and jack_lsp with it. jack_lsp closes its client
 * only to exit, with status 0, its answer printed: here it exits so at once, its output written,
 * and the server removes the client as it removes any whose connection ends. */
#include <stdio.h>
#include <unistd.h>

int jack_client_close(void* client)
{
    (void)client;
    fflush(NULL);
    _exit(0);
}

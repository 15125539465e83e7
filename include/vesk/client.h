/* vesk-client: drives vesk-service from a program of your own.
 *
 * Each call opens a new connection to the service's socket, checks that the server there runs as
 * root or as the calling user (and sends nothing otherwise), signs the request with the shared
 * secret, sends it as one frame, reads the one reply frame and closes the connection. It waits at
 * most 5 seconds to connect and 60 seconds for the reply (a start runs the core's configuration
 * test and may wait behind other requests); vesk_client_set_limits() changes both. A request
 * larger than a frame may be (10,485,760 bytes) is refused before any connection is made
 * (VESK_BAD_ARGUMENT, "the request is N bytes; the limit is M"). A service that closes the
 * connection early is VESK_NO_REPLY: the library never lets SIGPIPE end the calling process,
 * whatever the process does with that signal.
 *
 * Threads: the library keeps no global state. A client may be used by one thread at a time;
 * several threads may each use a client of their own at once.
 *
 * Results: every call returns a status. A text or value a call hands back belongs to the client
 * and stays valid until the next call on that client or until it is freed. After every failure
 * vesk_client_message() says what went wrong, in words a program can show: the service's own
 * failure text, why no reply came, or why the server was not trusted. No C++ exception and no
 * allocation failure crosses this interface: running out of memory is VESK_NO_MEMORY.
 */
#ifndef VESK_CLIENT_H
#define VESK_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VESK_EXPORT __attribute__((visibility("default")))
#else
#define VESK_EXPORT
#endif

typedef enum vesk_status {
  VESK_OK = 0,           /* the service answered, and says it succeeded */
  VESK_REFUSED = 1,      /* the service answered, and says it failed: the message is its text */
  VESK_NO_REPLY = 2,     /* no reply: no service, a server not trusted, a closed or late reply */
  VESK_BAD_ARGUMENT = 3, /* an argument is missing or unusable, or the request is too large */
  VESK_NO_SECRET = 4,    /* no shared secret to sign with */
  VESK_NO_MEMORY = 5     /* memory ran out */
} vesk_status;

typedef struct vesk_client vesk_client;

/* Makes a client for the service at `socket_path` (NULL: VESK_SERVICE_SOCKET, else
 * /tmp/vesk-service.sock) that signs with `secret` (28 printable ASCII characters; NULL:
 * VESK_SERVICE_SECRET, else the installed secret file). The library holds no secret of its own.
 * On VESK_NO_SECRET or VESK_BAD_ARGUMENT, *client is still a client whose message says why, to
 * be freed; it is NULL only on VESK_NO_MEMORY. */
VESK_EXPORT vesk_status vesk_client_new(const char* socket_path, const char* secret,
                                        vesk_client** client);

/* Frees the client and everything it handed back; NULL is allowed. */
VESK_EXPORT void vesk_client_free(vesk_client* client);

/* How long to wait to connect and for the reply, in milliseconds; 0 keeps the current limit. */
VESK_EXPORT void vesk_client_set_limits(vesk_client* client, uint32_t connect_ms,
                                        uint32_t reply_ms);

/* What the last call's failure was, or "" after a success; never NULL. */
VESK_EXPORT const char* vesk_client_message(const vesk_client* client);

/* StartClash: starts the core at `bin_path` with the configuration folder `config_dir`, its
 * output in `log_file`, and its controller at `controller` (NULL: the service's default). */
VESK_EXPORT vesk_status vesk_client_start(vesk_client* client, const char* bin_path,
                                          const char* config_dir, const char* log_file,
                                          const char* controller);

/* StopClash: stops the core the service started. */
VESK_EXPORT vesk_status vesk_client_stop(vesk_client* client);

/* GetStatus: whether a core the service started is recorded (*running 1 or 0), and its pid (0
 * when none). Either pointer may be NULL. */
VESK_EXPORT vesk_status vesk_client_status(vesk_client* client, int* running, uint32_t* pid);

/* GetVersion: the service's version ("1.3.39") and its protocol's (2). Either pointer may be
 * NULL. */
VESK_EXPORT vesk_status vesk_client_version(vesk_client* client, const char** service_version,
                                            uint64_t* protocol_version);

/* Sends any request: `command` is its wire name ("GetStatus"), `payload_json` its payload as JSON
 * text (NULL: null), `id` its id (NULL: one made by the library). *reply_json, when not NULL,
 * receives the reply's JSON text as the service sent it; the status says whether it reports
 * success. */
VESK_EXPORT vesk_status vesk_client_request(vesk_client* client, const char* id,
                                            const char* command, const char* payload_json,
                                            const char** reply_json);

#ifdef __cplusplus
}
#endif

#endif /* VESK_CLIENT_H */

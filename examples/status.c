/* Asks vesk-service for its version and for the core's status, as a program of your own would.
 *
 *   status [SOCKET]
 *
 * The secret comes from VESK_SERVICE_SECRET, else the installed secret file. Exit status: 0 when
 * both answers came, 1 otherwise, with the library's message on standard error. */
#include <stdint.h>
#include <stdio.h>
#include <vesk/client.h>

static int failed(vesk_client* client) {
  fprintf(stderr, "status: %s\n", client != NULL ? vesk_client_message(client) : "no memory");
  vesk_client_free(client);
  return 1;
}

int main(int argc, char** argv) {
  vesk_client* client = NULL;
  if (vesk_client_new(argc > 1 ? argv[1] : NULL, NULL, &client) != VESK_OK) {
    return failed(client);
  }

  const char* version = NULL;
  uint64_t protocol = 0;
  if (vesk_client_version(client, &version, &protocol) != VESK_OK) return failed(client);
  printf("vesk-service %s, protocol %llu\n", version, (unsigned long long)protocol);

  int running = 0;
  uint32_t pid = 0;
  if (vesk_client_status(client, &running, &pid) != VESK_OK) return failed(client);
  if (running) {
    printf("core running, pid %lu\n", (unsigned long)pid);
  } else {
    printf("no core running\n");
  }
  vesk_client_free(client);
  return 0;
}

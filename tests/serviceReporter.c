/* An application of its own, for tests with many processes: opens the
 * library in WORKDIR against the service at HOST:PORT, waits for the
 * service to say where the machine is, reports EVENTS feature starts whose
 * codes are TAG-0, TAG-1, ..., and then sends again what waits in the
 * cache until everything has left the process. Prints each code the
 * library took on a line of its own, then "done RC" with the status of the
 * last flush (0: every record delivered).
 *
 *   serviceReporter WORKDIR HOST PORT EVENTS TAG */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorlan.h"

static int located(void) {
  char* stats = NULL;
  int known;
  if (KVAGetStats(&stats) != KEST_OK) return 0;
  known = strstr(stats, "<LocationInfo>1</LocationInfo>") != NULL;
  KVAFree(stats);
  return known;
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  char doc[1024];
  int events, i, rc = -1, tries;
  if (argc != 6) return 2;
  events = atoi(argv[4]);
  snprintf(doc, sizeof doc,
           "<p><KVAEnabled>1</KVAEnabled><WorkDir>%s</WorkDir>"
           "<DaemonIP>%s</DaemonIP><DaemonPort>%s</DaemonPort></p>",
           argv[1], argv[2], argv[3]);
  if (KestLibOpen(doc) != KEST_OK) return 1;
  for (tries = 0; tries < 600 && !located(); ++tries) pause_ms(50);
  for (i = 0; i < events; ++i) {
    char code[64];
    unsigned int transaction = 0;
    snprintf(code, sizeof code, "%s-%d", argv[5], i);
    if (KVAFeatureStart("u", code, NULL, &transaction) == KEST_OK)
      printf("%s\n", code);
  }
  for (tries = 0; tries < 60; ++tries) {
    unsigned int transaction = 0;
    rc = KVAFlush(10000);
    if (rc == KEST_OK) break;
    KVASendCache(NULL, &transaction);
    pause_ms(200);
  }
  printf("done %d\n", rc);
  fflush(stdout);
  KestLibClose();
  return 0;
}

/*
 * Reports how an application is used: opens libVorlan against an analytics
 * service, reports one event of each kind, prints the library's statistics
 * and closes.
 *
 *   vorlan-example WORK-DIRECTORY SERVICE-HOST SERVICE-PORT
 *
 * scripts/example.sh runs it against the project's analytics test service.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vorlan.h>

/* Prints what went wrong when `rc` is not KEST_OK; returns `rc`. */
static int check(const char* what, int rc) {
  char* text = NULL;
  if (rc != KEST_OK) {
    KestGetErrorMsg(rc, &text);
    fprintf(stderr, "%s failed: %d %s\n", what, rc, text ? text : "");
    free(text);
  }
  return rc;
}

/* One number from the library's statistics, -1 when it cannot be read. */
static long statistic(const char* name) {
  char* stats = NULL;
  long value = -1;
  if (KVAGetStats(&stats) != KEST_OK) return -1;
  char open[64];
  snprintf(open, sizeof open, "<%s>", name);
  const char* at = strstr(stats, open);
  if (at != NULL) value = strtol(at + strlen(open), NULL, 10);
  KVAFree(stats);
  return value;
}

/* Nothing waits to be sent, to be cached, or is being sent. */
static int idle(void) {
  return statistic("Queued Jobs") == 0 && statistic("Running Jobs") == 0 &&
         statistic("Current Cache Que Len") == 0;
}

/*
 * Waits up to ten seconds for `done` to hold on five looks in a row, 20 ms
 * apart (a record moves between the workers and the cache in microseconds,
 * so a moment of quiet means it has arrived). 1 when it did.
 */
static int waitFor(int (*done)(void)) {
  struct timespec pause = {0, 20 * 1000 * 1000};
  int inARow = 0;
  for (int i = 0; i < 500 && inARow < 5; ++i) {
    inARow = done() ? inARow + 1 : 0;
    nanosleep(&pause, NULL);
  }
  return inARow == 5;
}

/* The service has said where the machine is, and the workers are done:
   a record made before that has reached the offline cache. */
static int located(void) { return statistic("LocationInfo") == 1 && idle(); }

/* What an application reports over its run, one event of each kind. */
static int reportUsage(const char* user) {
  /* The same variable passed to a start and its stop ties the two records
     together: holding 0, the start gives it a new transaction number. */
  unsigned int session = 0;
  if (check("KVAAppStart", KVAAppStart(user, NULL, &session)) != KEST_OK)
    return 1;

  /* The library asks the service where the machine is as it opens; a
     record made before the answer waits in the offline cache, and is sent
     once the answer has come. An application goes on at once; this
     example waits for the answer, so that its table shows the order. */
  if (!waitFor(located)) {
    fprintf(stderr, "the service did not answer\n");
    return 1;
  }

  if (check("KVALogin", KVALogin(user, NULL, NULL)) != KEST_OK) return 1;
  /* Sent only when the description changed since the last one. */
  if (check("KVASysInfo", KVASysInfo(user, "en", "2.1", "Pro", "2107",
                                     "licensed", NULL, NULL)) != KEST_OK)
    return 1;
  unsigned int exportJob = 0;
  if (check("KVAFeatureStart",
            KVAFeatureStart(user, "Export", NULL, &exportJob)) != KEST_OK)
    return 1;
  /* client_data is XML content, carried by the record as it is. */
  if (check("KVAException", KVAException(user, "E1001", "disk full",
                                         "<path>/tmp/out.csv</path>", NULL)) !=
      KEST_OK)
    return 1;
  if (check("KVAFeatureStop",
            KVAFeatureStop(user, "Export", NULL, &exportJob)) != KEST_OK)
    return 1;
  if (check("KVALogout", KVALogout(user, NULL, NULL)) != KEST_OK) return 1;
  if (check("KVAAppStop", KVAAppStop(user, NULL, &session)) != KEST_OK)
    return 1;

  /* A reporting call returns once its record is queued. Closing cuts short
     what is still being sent and keeps it in the cache for a later run; the
     example waits until everything has gone. */
  if (!waitFor(idle)) {
    fprintf(stderr, "records still on their way\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s WORK-DIRECTORY SERVICE-HOST SERVICE-PORT\n",
            argv[0]);
    return 2;
  }
  /* Analytics on; the library's files in the given directory; DaemonIP and
     DaemonPort send the records there instead of the build's service. (A
     value holding "&" or "<" would have to be written as an entity.) */
  char params[8192];
  snprintf(params, sizeof params,
           "<vorlan>"
           "<KVAEnabled>1</KVAEnabled>"
           "<WorkDir>%s</WorkDir>"
           "<DaemonIP>%s</DaemonIP>"
           "<DaemonPort>%s</DaemonPort>"
           "</vorlan>",
           argv[1], argv[2], argv[3]);
  if (check("KestLibOpen", KestLibOpen(params)) != KEST_OK) return 1;

  int failed = reportUsage("alice");

  /* The statistics: the cache thread's and the SOAP workers' counters. */
  char* stats = NULL;
  if (check("KVAGetStats", KVAGetStats(&stats)) == KEST_OK) {
    printf("%s", stats);
    KVAFree(stats);
  } else {
    failed = 1;
  }
  if (check("KestLibClose", KestLibClose()) != KEST_OK) return 1;
  return failed;
}

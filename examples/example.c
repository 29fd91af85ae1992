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

/* What an application reports over its run, one event of each kind. */
static int reportUsage(const char* user) {
  /* The same variable passed to a start and its stop ties the two records
     together: holding 0, the start gives it a new transaction number. */
  unsigned int session = 0;
  /* The library asks the service where the machine is as it opens; a
     record made before the answer (this one, most likely) waits in the
     offline cache, and goes once the answer has come. */
  if (check("KVAAppStart", KVAAppStart(user, NULL, &session)) != KEST_OK)
    return 1;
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

  /* A reporting call returns once its record is queued. A short program
     waits for its records to arrive before it goes (KestLibClose would
     also wait, up to the parameter document's CloseTimeout). */
  return check("KVAFlush", KVAFlush(5000)) == KEST_OK ? 0 : 1;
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

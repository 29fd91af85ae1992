/* An application of its own in another process: opens the library with the
 * parameter document given as its argument and answers one line per command
 * read from standard input:
 *   open        -> "<rc>"   (KestLibOpen)
 *   privacy N   -> "<rc>"   (KVASetPrivacy)
 *   get         -> "<rc>"   (KVAGetPrivacy)
 *   login       -> "<rc>"   (KVALogin)
 *   sysinfo     -> "<rc>"   (KVASysInfo)
 *   located     -> "1" once the service has said where the machine is,
 *                  else "0" (KVAGetStats)
 *   close       -> "<rc>"   (KestLibClose)
 * Closes the library at the end of its input. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorlan.h"

static int located(void) {
  char* stats = NULL;
  int known;
  if (KVAGetStats(&stats) != KEST_OK) return 0;
  known = strstr(stats, "<LocationInfo>1</LocationInfo>") != NULL;
  KVAFree(stats);
  return known;
}

int main(int argc, char** argv) {
  char line[64];
  if (argc != 2) return 2;
  while (fgets(line, sizeof line, stdin) != NULL) {
    int rc;
    if (strncmp(line, "open", 4) == 0)
      rc = KestLibOpen(argv[1]);
    else if (strncmp(line, "privacy ", 8) == 0)
      rc = KVASetPrivacy(atoi(line + 8));
    else if (strncmp(line, "get", 3) == 0)
      rc = KVAGetPrivacy();
    else if (strncmp(line, "login", 5) == 0)
      rc = KVALogin("other process", NULL, NULL);
    else if (strncmp(line, "sysinfo", 7) == 0)
      rc = KVASysInfo("other process", "en", "1.0", "pro", "7", "trial", NULL,
                      NULL);
    else if (strncmp(line, "located", 7) == 0)
      rc = located();
    else if (strncmp(line, "close", 5) == 0)
      rc = KestLibClose();
    else
      rc = 1;
    printf("%d\n", rc);
    fflush(stdout);
  }
  KestLibClose();
  return 0;
}

/*
 * An application of someone else's, built against an installed libVorlan
 * the way its users build theirs (find_package or pkg-config): opens the
 * library, reports one event, checks the version and which file it loaded,
 * and closes.
 *
 *   consumer WORK-DIRECTORY EXPECTED-VERSION EXPECTED-LIBRARY-DIRECTORY
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorlan.h>

static int failures = 0;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "consumer: check failed: %s (line %d)\n", #cond, \
              __LINE__);                                               \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

int main(int argc, char** argv) {
  char params[4096];
  char expected[256];
  char* text = NULL;
  unsigned int transaction = 0;
  Dl_info where;
  char loaded[PATH_MAX];
  char directory[PATH_MAX];

  if (argc != 4) {
    fprintf(stderr, "usage: consumer WORKDIR VERSION LIBDIR\n");
    return 2;
  }
  snprintf(params, sizeof params,
           "<p><KVAEnabled>1</KVAEnabled><OfflineMode>1</OfflineMode>"
           "<WorkDir>%s</WorkDir></p>",
           argv[1]);
  CHECK(KestLibOpen(params) == KEST_OK);
  CHECK(KVAGetVersion(&text) == KEST_OK);
  snprintf(expected, sizeof expected, "Library Version: %s KVA: %s", argv[2],
           argv[2]);
  CHECK(text != NULL && strcmp(text, expected) == 0);
  KVAFree(text);
  /* The installed header names the installed library's version. */
  CHECK(strcmp(VORLAN_VERSION_STRING, argv[2]) == 0);
  CHECK(KVAFeatureStart("consumer", "Install", NULL, &transaction) == KEST_OK);
  CHECK(transaction != 0);
  CHECK(KestGetErrorMsg(KEST_E_PRIVACY, &text) == KEST_OK);
  CHECK(text != NULL && strcmp(text, "Can't complete due to privacy set") == 0);
  free(text);

  /* The library that was loaded is the installed one. */
  CHECK(dladdr((void*)KestLibOpen, &where) != 0);
  CHECK(realpath(where.dli_fname, loaded) != NULL);
  CHECK(realpath(argv[3], directory) != NULL);
  CHECK(strncmp(loaded, directory, strlen(directory)) == 0 &&
        loaded[strlen(directory)] == '/');
  CHECK(KestLibClose() == KEST_OK);
  if (failures == 0) printf("consumer: %s from %s\n", argv[2], loaded);
  return failures == 0 ? 0 : 1;
}

/* The public header is valid C, and the library can be driven from C
   alone: open with a document, query, close. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorlan.h>

/* Each failed CHECK adds one here, and main returns 1 when it is non-zero. */
static int failures = 0;

/* Prints the file, line and text of a failed condition and carries on, so one run reports every
   failed check; the do/while makes it a single statement. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

int main(int argc, char** argv) {
  char params[1024];
  char* text = NULL;
  char* path = NULL;
  char version[64];
  /* argv[1] is the work directory. Without it the exit is 2, kept apart from 1 for failed checks. */
  if (argc < 2) return 2;
  snprintf(params, sizeof params,
           "<p><KVAEnabled>1</KVAEnabled><WorkDir>%s</WorkDir>"
           "<LogLevel>1</LogLevel></p>",
           argv[1]);

  CHECK(KestGetErrorMsg(KEST_E_NOT_ACTIVATED, &text) == KEST_OK);
  CHECK(text != NULL && strcmp(text, "Neither KVA nor KVL activated") == 0);
  free(text);
  /* The check expects the number below KEST_E_TRANSFER_FIRST to be the one the message names: 28
     below it gives "SOAP transmission error 28". */
  CHECK(KestGetErrorMsg(KEST_E_TRANSFER_FIRST - 28, &text) == KEST_OK);
  CHECK(text != NULL && strcmp(text, "SOAP transmission error 28") == 0);
  free(text);

  /* Before any open, a close is refused as not activated. */
  CHECK(KestLibClose() == KEST_E_NOT_ACTIVATED);
  CHECK(KestLibOpen(params) == KEST_OK);
  CHECK(KestLibOpen(params) == KEST_E_ALREADY_OPEN);
  CHECK(KestGetFilepath(".log", &path) == KEST_OK);
  CHECK(path != NULL && strncmp(path, argv[1], strlen(argv[1])) == 0);
  free(path);
  /* The header's version is the one the library reports, and its numbers
     are the parts of its text. */
  CHECK(ReturnVersion(&text, NULL) == KEST_OK);
  CHECK(text != NULL && strcmp(text, "Library Version: " VORLAN_VERSION_STRING
                                     " KVA: " VORLAN_VERSION_STRING) == 0);
  free(text);
  snprintf(version, sizeof version, "%d.%d.%d.%d", VORLAN_VERSION_MAJOR,
           VORLAN_VERSION_MINOR, VORLAN_VERSION_PATCH, VORLAN_VERSION_TWEAK);
  CHECK(strcmp(version, VORLAN_VERSION_STRING) == 0);
  CHECK(KestLibClose() == KEST_OK);
  /* After the close the query fails, and it must write NULL into path itself, since path still
     holds the pointer freed above. */
  CHECK(KestGetFilepath(".log", &path) == KEST_E_STAMP_INVALID);
  CHECK(path == NULL);

  return failures == 0 ? 0 : 1;
}

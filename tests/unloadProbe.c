/*
 * Loads libVorlan.so the way a plug-in host does, opens it with analytics
 * on against a loopback port nobody listens on, reports, and unloads it
 * without closing it; then goes on for a while, as a host does.
 *
 *   unloadProbe LIBRARY WORKDIR
 *
 * Prints "alive" and exits 0 when the host lived through it; exits 1 when
 * a call failed, 2 when the library cannot be loaded.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

typedef int (*OpenFn)(const char*);
typedef int (*LoginFn)(const char*, const char*, unsigned int*);

int main(int argc, char** argv) {
  char document[4096];
  void* library;
  OpenFn libOpen;
  LoginFn login;
  int i;
  if (argc != 3) {
    fprintf(stderr, "usage: unloadProbe LIBRARY WORKDIR\n");
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "unloadProbe: %s\n", dlerror());
    return 2;
  }
  /* POSIX makes dlsym() results convertible to function pointers. */
  libOpen = (OpenFn)dlsym(library, "KestLibOpen");
  login = (LoginFn)dlsym(library, "KVALogin");
  if (libOpen == NULL || login == NULL) return 2;
  snprintf(document, sizeof document,
           "<p><KVAEnabled>1</KVAEnabled><WorkDir>%s</WorkDir>"
           "<DaemonIP>127.0.0.1</DaemonIP><DaemonPort>9</DaemonPort>"
           "<LogLevel>3</LogLevel></p>",
           argv[2]);
  if (libOpen(document) != 0) return 1;
  for (i = 0; i < 100; ++i)
    if (login("u", NULL, NULL) != 0) return 1;
  dlclose(library);
  /* The library's threads are still running: time for them to run into
   * whatever the unload took away. */
  usleep(1500000);
  puts("alive");
  fflush(stdout);
  /* What is probed is the unload. An exit with the library still open
   * is another matter (its dependencies' own clean-up at exit runs while
   * the library's threads do): leave without it. */
  _exit(0);
}

/* The public header alone, compiled under old and new language standards. */
#include <vorlan.h>

/* The version numbers are whole numbers a host can test in #if. */
#if !(VORLAN_VERSION_MAJOR >= 4 && VORLAN_VERSION_MINOR >= 0 && \
      VORLAN_VERSION_PATCH >= 0 && VORLAN_VERSION_TWEAK >= 0)
#error "the version numbers of vorlan.h are not usable in #if"
#endif
static const char vorlanVersion[] = VORLAN_VERSION_STRING;

int vorlanHeaderCheck(void);
int vorlanHeaderCheck(void) {
  VorlanLogContext* log = 0;
  enum KestStatus ok = KEST_OK;
  return ReturnVersion(0, log) + (int)ok + (int)KEST_E_TRANSFER_LAST +
         (vorlanVersion[0] != '\0');
}

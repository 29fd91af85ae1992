/* The public header alone, compiled under old and new language standards. */
#include <vorlan.h>

int vorlanHeaderCheck(void);
int vorlanHeaderCheck(void) {
  VorlanLogContext* log = 0;
  enum KestStatus ok = KEST_OK;
  return ReturnVersion(0, log) + (int)ok + (int)KEST_E_TRANSFER_LAST;
}

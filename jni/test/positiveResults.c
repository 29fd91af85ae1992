/*
 * Stand-ins for a few of the library's C functions, preloaded ahead of it
 * by one Java test. They give results the library itself never gives:
 * positive status codes, which the native methods return to Java as 0
 * (all but KVAGetPrivacy, which passes its result through).
 */
#include "include/vorlan.h"

static int lastPrivacy = -1;

int KestLibOpen(const char* params_xml) {
  (void)params_xml;
  return 3;
}

int KVALogin(const char* user, const char* client_data,
             unsigned int* trans_id) {
  (void)user;
  (void)client_data;
  if (trans_id != 0) *trans_id = 77;
  return 7;
}

/* Keeps the value it was given for KVAGetPrivacy to return. */
int KVASetPrivacy(int privacy) {
  lastPrivacy = privacy;
  return 1;
}

int KVAGetPrivacy(void) { return lastPrivacy; }

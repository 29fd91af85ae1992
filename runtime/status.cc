/*
 * Expands VORLAN_STATUS_LIST into two switches, one giving each listed code's name and one its
 * text; codes in the computed transfer range are caught before either switch because they are not
 * in the list.
 */
#include "runtime/status.h"

namespace vorlan {
namespace {

bool transferCode(int code) {
  // The range runs down from FIRST to LAST, both included, so FIRST is the larger value.
  return code <= KEST_E_TRANSFER_FIRST && code >= KEST_E_TRANSFER_LAST;
}

}  // namespace

const char* statusName(int code) {
  if (transferCode(code)) return "KEST_E_TRANSFER";
  switch (code) {
#define VORLAN_STATUS_NAME_(name, value, text) \
  case value:                                  \
    return #name;
    VORLAN_STATUS_LIST(VORLAN_STATUS_NAME_)
#undef VORLAN_STATUS_NAME_
    default:
      return "unknown status";
  }
}

const char* statusText(int code) {
  if (transferCode(code)) return nullptr;
  switch (code) {
#define VORLAN_STATUS_TEXT_(name, value, text) \
  case value:                                  \
    return text;
    VORLAN_STATUS_LIST(VORLAN_STATUS_TEXT_)
#undef VORLAN_STATUS_TEXT_
    default:
      return "Invalid Error Code";
  }
}

}  // namespace vorlan

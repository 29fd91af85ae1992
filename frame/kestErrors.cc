/*
 * Hands a caller malloc() copies of status texts and of the stored error detail; a code without a
 * text of its own is reported as a numbered SOAP transmission error.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/vorlan.h"
#include "runtime/errorDetail.h"
#include "runtime/kestMem.h"
#include "runtime/status.h"

extern "C" int KestGetErrorMsg(int code, char** message) {
  if (message == nullptr) return KEST_E_INVALID_PARAMETER;
  *message = nullptr;
  const char* text = vorlan::statusText(code);
  // Codes that statusText() does not know are counted down from KEST_E_TRANSFER_FIRST, so a code
  // three below it reads "SOAP transmission error 3".
  if (text == nullptr) {
    char computed[48];
    int n =
        std::snprintf(computed, sizeof computed, "SOAP transmission error %d",
                      KEST_E_TRANSFER_FIRST - code);
    *message = vorlan::copyCText(computed, static_cast<std::size_t>(n));
    return *message != nullptr ? KEST_OK : KEST_E_MEMORY;
  }
  *message = vorlan::copyCText(text, std::strlen(text));
  return *message != nullptr ? KEST_OK : KEST_E_MEMORY;
}

// Reading the detail leaves it in place: a caller may read it, and the
// message, in any order.
extern "C" int KestGetErrorDetail(char** detail) {
  if (detail == nullptr) return KEST_E_INVALID_PARAMETER;
  *detail = nullptr;
  const std::string& text = vorlan::errorDetail();
  *detail = vorlan::copyCText(text.c_str(), text.size());
  return *detail != nullptr ? KEST_OK : KEST_E_MEMORY;
}

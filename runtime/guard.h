// The one guard at the C boundary: no exception ever leaves an exported
// function, and each call starts with no error detail (errorDetail.h).
#ifndef VORLAN_RUNTIME_GUARD_H
#define VORLAN_RUNTIME_GUARD_H

#include <new>

#include "runtime/errorDetail.h"

namespace vorlan {

// Clears this thread's error detail, runs `body` and returns its status;
// memory exhaustion, or any other exception, becomes `memoryCode`.
template <class Body>
int guardCall(int memoryCode, Body&& body) noexcept {
  clearErrorDetail();
  try {
    return body();
  } catch (...) {
    return memoryCode;
  }
}

}  // namespace vorlan

#endif

// The library's status codes, by name. Every code comes from the one list
// in include/vorlan.h; this header adds what the inside of the library
// needs around it. Any thread.
#ifndef VORLAN_RUNTIME_STATUS_H
#define VORLAN_RUNTIME_STATUS_H

#include "include/vorlan.h"

namespace vorlan {

// The log handle of the public header, under its internal name.
using LogContext = ::VorlanLogContext;

// The symbolic name of `code` ("KEST_E_MEMORY"); "KEST_E_TRANSFER" for
// the computed transfer range, "unknown status" for anything else. Never
// null; for log lines and test messages.
const char* statusName(int code);

// The message text of `code`: the list's text, "Invalid Error Code" for
// codes the list lacks. The computed transfer range has no fixed text and
// gives null here.
const char* statusText(int code);

}  // namespace vorlan

#endif

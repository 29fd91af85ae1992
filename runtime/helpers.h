// Text checks, transaction numbers and random bytes.
#ifndef VORLAN_RUNTIME_HELPERS_H
#define VORLAN_RUNTIME_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "runtime/status.h"

namespace vorlan {

// Decides whether `text` (null and "" are fine) is acceptable UTF-8:
// TAB, LF, CR and 0x20..0x7F, and well-formed sequences of two to four
// bytes without overlongs, surrogates, U+FFFE, U+FFFF or code points
// beyond U+10FFFF. 0 valid; KEST_E_INVALID_UTF8 at the first offending
// sequence; KEST_E_RT_MEMORY when the dump cannot be allocated. With `dump`
// given, a KEST_E_INVALID_UTF8 leaves in *dump a malloc() text of one "0x%02X "
// entry per byte of that sequence (stopping at the terminator; empty for a byte
// that cannot begin one), which the caller frees. Any thread; reads nothing
// past the terminator.
int utf8Check(const char* text, char** dump);

// Broken-down local time with its microseconds.
struct LocalMoment {
  std::tm tm;
  long micros;
};

// The transaction number of a moment: (micros + minute) * 1000 +
// second * 10000 + hour * 100 + mday * wday + (month + year) * 10, in
// 32 bits. Not unique.
std::uint32_t transIdAt(const LocalMoment& moment);

// The moment `micros` (since the epoch) at `utcOffset` seconds east of
// UTC, by arithmetic alone.
LocalMoment localMomentAt(std::int64_t micros, long utcOffset);

// Reads the local time's offset from UTC now, for the clock below. It takes
// the C library's time-zone lock, which every caller of localtime() in the
// process shares: done once per open, never per call. false when the local
// time cannot be had (the offset read before stays). Any thread.
bool refreshUtcOffset();

// Where generateTransId() takes the time from; tests hand in their own.
// Returns false when the local time cannot be had.
using LocalClock = bool (*)(LocalMoment* out);
// Now, at the offset read last (read first when there is none yet).
bool systemLocalClock(LocalMoment* out);

// *id gets the transaction number of now. 0, or KEST_E_SUBSYSTEM (id untouched)
// when the local time cannot be had. Any thread.
int generateTransId(std::uint32_t* id, LogContext* log,
                    LocalClock clock = systemLocalClock);

// Fills `out` with `n` bytes from the kernel's random generator. Not
// through OpenSSL's generator: its first use in a process sets it up, which
// costs more than the rest of a first KestLibOpen. false when the kernel
// cannot supply them (out then undefined). Any thread.
bool kernelRandomBytes(void* out, std::size_t n);

}  // namespace vorlan

#endif

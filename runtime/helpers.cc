#include "runtime/helpers.h"

#include <apr_time.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "runtime/logging.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "helpers";

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the sequence at `s` when it is acceptable, else 0 with
// *offending set to the length reported for it.
int acceptSequence(const unsigned char* s, int* offending) {
  unsigned char c = s[0];
  if (c < 0x80) {
    if (c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D) return 1;
    *offending = 1;
    return 0;
  }
  int length = 0;
  bool ok = true;
  if (c >= 0xC0 && c <= 0xDF) {
    length = 2;
    ok = c >= 0xC2 && continuation(s[1]);
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // Each test stops at the first byte that is not a continuation, so the
    // terminator is never passed.
    ok = continuation(s[1]) && continuation(s[2]) &&
         !(c == 0xE0 && s[1] < 0xA0) && !(c == 0xED && s[1] >= 0xA0) &&
         !(c == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF));
  } else if (c >= 0xF0 && c <= 0xF7) {
    length = 4;
    ok = c <= 0xF4 && continuation(s[1]) && continuation(s[2]) &&
         continuation(s[3]) && !(c == 0xF0 && s[1] < 0x90) &&
         !(c == 0xF4 && s[1] >= 0x90);
  }
  if (length != 0 && ok) return length;
  *offending = length;  // 0 for a byte that cannot begin a sequence
  return 0;
}

}  // namespace

int utf8Check(const char* text, char** dump) {
  if (dump != nullptr) *dump = nullptr;
  if (text == nullptr) return 0;
  auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != 0) {
    int offending = 0;
    int n = acceptSequence(s, &offending);
    if (n > 0) {
      s += n;
      continue;
    }
    if (dump == nullptr) return KEST_E_INVALID_UTF8;
    auto size = static_cast<std::size_t>(5 * offending + 1);
    char* out = static_cast<char*>(std::malloc(size));
    if (out == nullptr) return KEST_E_RT_MEMORY;
    char* at = out;
    *at = '\0';
    for (int i = 0; i < offending && s[i] != 0; ++i) {
      std::snprintf(at, 6, "0x%02X ", s[i]);
      at += 5;
    }
    *dump = out;
    return KEST_E_INVALID_UTF8;
  }
  return 0;
}

std::uint32_t transIdAt(const LocalMoment& m) {
  auto u = [](long v) { return static_cast<std::uint32_t>(v); };
  return (u(m.micros) + u(m.tm.tm_min)) * 1000u + u(m.tm.tm_sec) * 10000u +
         u(m.tm.tm_hour) * 100u + u(m.tm.tm_mday) * u(m.tm.tm_wday) +
         (u(m.tm.tm_mon) + u(m.tm.tm_year)) * 10u;
}

namespace {

// LONG_MIN: not read yet.
std::atomic<long> utcOffsetNow{LONG_MIN};

}  // namespace

LocalMoment localMomentAt(std::int64_t micros, long utcOffset) {
  using namespace std::chrono;
  const sys_time<microseconds> at{microseconds(micros) + seconds(utcOffset)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{at - day};
  LocalMoment m{};
  m.tm.tm_year = static_cast<int>(date.year()) - 1900;
  m.tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  m.tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  m.tm.tm_wday = static_cast<int>(weekday(day).c_encoding());
  m.tm.tm_hour = static_cast<int>(time.hours().count());
  m.tm.tm_min = static_cast<int>(time.minutes().count());
  m.tm.tm_sec = static_cast<int>(time.seconds().count());
  m.micros = static_cast<long>(time.subseconds().count());
  return m;
}

bool refreshUtcOffset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return false;
  utcOffsetNow.store(local.tm_gmtoff, std::memory_order_relaxed);
  return true;
}

bool systemLocalClock(LocalMoment* out) {
  long offset = utcOffsetNow.load(std::memory_order_relaxed);
  if (offset == LONG_MIN) {
    if (!refreshUtcOffset()) return false;
    offset = utcOffsetNow.load(std::memory_order_relaxed);
  }
  *out = localMomentAt(static_cast<std::int64_t>(apr_time_now()), offset);
  return true;
}

bool kernelRandomBytes(void* out, std::size_t n) {
  auto* at = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(at, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

int generateTransId(std::uint32_t* id, LogContext* log, LocalClock clock) {
  logEntry(log, kUnit, __LINE__);
  LocalMoment moment{};
  if (!clock(&moment)) return logExit(log, KEST_E_SUBSYSTEM, kUnit, __LINE__);
  *id = transIdAt(moment);
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan

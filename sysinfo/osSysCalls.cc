/*
 * Probes the machine for the operating system, memory, CPU, word size, language, profile and host
 * name, each writing one text value and returning 0 or a KEST_E_ code between logEntry and
 * logExit. A probe that cannot learn its value mostly stores kNotAvailable rather than failing.
 * The CPU path reads /proc/cpuinfo, and for an ARM implementer also runs lscpu through a
 * CommandRunner and merges what parseArmCpu finds. Commands go through runShellCommand, whose
 * capped output and wait status the parsers check. BitAgeProbe keeps the first nonzero word size
 * in an atomic, so later calls need no command.
 */
#include "sysinfo/osSysCalls.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/logging.h"

namespace vorlan {

// probeProfile reports a laptop when any of these exists as a directory.
const std::vector<std::string> kBatteryPaths = {
    "/sys/class/power_supply/BAT0", "/sys/class/power_supply/BAT1",
    "/proc/acpi/battery/BAT0", "/proc/acpi/battery/BAT1"};

namespace {

constexpr const char* kUnit = "osSysCalls";
// Output past this cap is still read from the pipe but dropped.
constexpr std::size_t kMaxCommandOutput = 64 * 1024;
// Only the first 2047 bytes of an lscpu line are examined.
constexpr std::size_t kLscpuPiece = 2047;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// True when `line` is the line of `key`: only blanks stand between the key
// and its colon, or it has no colon at all (a malformed line of the key).
// lscpu also prints keys that merely begin with another ("CPU(s) scaling
// MHz" after "CPU(s)"), which must not replace it.
bool isKey(std::string_view line, std::string_view key) {
  // For example, "CPU(s):  8" matches "CPU(s)" because only blanks precede the colon. "CPU(s)
  // scaling MHz: 100%" does not, since 's' follows and the line has a colon. A bare "CPU(s)"
  // matches, so colonValue later reports its missing colon.
  if (!startsWith(line, key)) return false;
  std::size_t at = line.find_first_not_of(" \t", key.size());
  return at == std::string_view::npos || line[at] == ':' ||
         line.find(':') == std::string_view::npos;
}

// A status of -1 means pclose failed; a command killed by a signal is not WIFEXITED and also
// counts as failure.
bool commandSucceeded(const CommandOutput& c) {
  return c.started && c.status != -1 && WIFEXITED(c.status) &&
         WEXITSTATUS(c.status) == 0;
}

// Splits `text` into lines, each with its newline.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  // "a\nb" yields "a\n" then "b": a last line without a newline is passed as it is. A false return
  // from fn ends the scan.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    if (!fn(text.substr(0, length))) return;
    text.remove_prefix(length);
  }
}

}  // namespace

CommandOutput runShellCommand(const char* command) {
  CommandOutput out;
  // The glibc "e" mode sets close-on-exec on the pipe. If popen fails, started stays false and the
  // parsers treat the command as not started.
  FILE* pipe = popen(command, "re");
  if (pipe == nullptr) return out;
  out.started = true;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (out.output.size() < kMaxCommandOutput)
      out.output.append(buffer,
                        std::min(n, kMaxCommandOutput - out.output.size()));
  }
  // The wait status from pclose is what commandSucceeded decodes.
  out.status = pclose(pipe);
  return out;
}

// Takes the text after the first delimiter, skips leading whitespace and stops before the first
// newline; trailing blanks stay. "model name\t: X Y\n" gives "X Y". With no delimiter it returns
// KEST_E_MISSING_CHAR and an empty value; with nothing after it, 0 and an empty value.
int colonValue(std::string_view line, char delimiter, std::string* value,
               LogContext* log) {
  value->clear();
  std::size_t at = line.find(delimiter);
  if (at == std::string_view::npos) {
    writeLog(kLogExit, log, "String missing char %s: %d", kUnit, __LINE__);
    return KEST_E_MISSING_CHAR;
  }
  line.remove_prefix(at + 1);
  std::size_t start = line.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return 0;
  line.remove_prefix(start);
  *value = std::string(line.substr(0, line.find('\n')));
  return 0;
}

// The value is sysname and release joined by a colon; if uname fails, both halves are
// kNotAvailable.
int probeOperatingSystem(std::string* value, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  struct utsname names;
  if (uname(&names) == 0)
    *value = std::string(names.sysname) + ":" + names.release;
  else
    *value = std::string(kNotAvailable) + ":" + kNotAvailable;
  return logExit(log, 0, kUnit, __LINE__);
}

int probeMemory(std::string* value, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  struct sysinfo info;
  // totalram divided by 2^20, truncated.
  if (sysinfo(&info) == 0)
    *value = std::to_string(static_cast<unsigned long>(info.totalram) >> 20);
  else
    *value = kNotAvailable;
  return logExit(log, 0, kUnit, __LINE__);
}

// *out is reset first, so any failure leaves defaults. Lines are parsed even when lscpu failed; a
// parse error takes precedence over the exit failure. A repeated key overwrites the earlier value.
int parseArmCpu(const CommandOutput& lscpu, ArmCpu* out, LogContext* log) {
  *out = ArmCpu{};
  logEntry(log, kUnit, __LINE__);
  if (!lscpu.started) {
    writeLog(kLogExit, log, "lscpu not started %s: %d", kUnit, __LINE__);
    return KEST_E_COMMAND_FAILED;
  }
  std::optional<std::string> architecture, model, byteOrder, flags;
  std::uint32_t count = 0;
  int rc = 0;
  forEachLine(lscpu.output, [&](std::string_view line) {
    // Lines are read in pieces of 2047 bytes; only a first piece holds a
    // key. Newer lscpu indents the keys of its sections.
    std::string_view piece = line.substr(0, kLscpuPiece);
    // The min turns npos, an all-blank piece, into an empty piece.
    piece.remove_prefix(std::min(piece.find_first_not_of(" \t"), piece.size()));
    std::optional<std::string>* target = nullptr;
    bool isCount = false;
    if (isKey(piece, "Architecture"))
      target = &architecture;
    else if (isKey(piece, "Model name"))
      target = &model;
    else if (isKey(piece, "CPU(s)"))
      isCount = true;
    else if (isKey(piece, "Byte Order"))
      target = &byteOrder;
    else if (isKey(piece, "Flags"))
      target = &flags;
    else
      return true;
    std::string value;
    // A matched key without a colon stops the scan.
    if ((rc = colonValue(piece, ':', &value, log)) != 0) {
      writeLog(kLogDetail, log, "%s: %d(%s)", kUnit, __LINE__,
               std::string(piece).c_str());
      return false;
    }
    if (isCount)
      count =
          static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else
      *target = value;
    return true;
  });
  if (rc == 0 && !commandSucceeded(lscpu)) {
    writeLog(kLogDetail, log, "lscpu failed (%d) %s: %d", lscpu.status, kUnit,
             __LINE__);
    // Even fully parsed output is discarded when lscpu did not exit with 0.
    rc = KEST_E_COMMAND_NOT_FOUND;
  }
  if (rc != 0) {
    writeLog(kLogExit, log, "%s: %d(%d)", kUnit, __LINE__, rc);
    return rc;
  }
  out->count = count;
  out->vendor = "ARM";
  // With only a model, the text is ":" followed by the model; with neither, architectureAndModel
  // keeps its default.
  if (architecture || model) {
    std::string text = architecture.value_or("");
    if (model) text += ":" + *model;
    out->architectureAndModel = text;
  }
  out->details = "cpuEndian:" + byteOrder.value_or(kNotAvailable) +
                 " cpuFlags:" + flags.value_or(kNotAvailable);
  return logExit(log, 0, kUnit, __LINE__);
}

// Counts "processor" lines, but reads fields only while counter is 1, so lines before the first
// processor and every later block are ignored.
int parseCpuInfo(std::string_view cpuinfo, CommandRunner lscpu, CpuFacts* out,
                 LogContext* log) {
  *out = CpuFacts{};
  logEntry(log, kUnit, __LINE__);
  std::optional<std::string> vendor, model;
  std::uint32_t counter = 0;
  int rc = 0;
  forEachLine(cpuinfo, [&](std::string_view line) {
    if (startsWith(line, "processor")) {
      ++counter;
      return true;
    }
    if (counter != 1) return true;
    std::optional<std::string>* target = nullptr;
    bool implementer = false;
    if (startsWith(line, "CPU implementer"))
      implementer = true;
    else if (startsWith(line, "vendor_id"))
      target = &vendor;
    else if (startsWith(line, "model name"))
      target = &model;
    else
      return true;
    std::string value;
    if ((rc = colonValue(line, ':', &value, log)) != 0) {
      writeLog(kLogDetail, log, "%s: %d(%s)", kUnit, __LINE__,
               std::string(line).c_str());
      return false;
    }
    if (!implementer) {
      *target = value;
      return true;
    }
    // Implementers other than 0x41 leave the fields as /proc/cpuinfo gives them.
    if (!startsWith(value, "0x41")) return true;
    ArmCpu arm;
    // Its keys are matched in English, whatever the machine's language.
    int armRc = parseArmCpu(lscpu("LC_ALL=C lscpu 2>/dev/null"), &arm, log);
    if (armRc != 0) {
      writeLog(kLogDetail, log, "ARM info collection failed %s: %d(%d)", kUnit,
               __LINE__, armRc);
      // When lscpu fails, the scan goes on, so processors are still counted from /proc/cpuinfo.
      return true;
    }
    // The lscpu count and names replace those from /proc/cpuinfo. Stopping here keeps later
    // "processor" lines from changing the count.
    counter = arm.count;
    vendor = arm.vendor;
    model = arm.architectureAndModel;
    out->armDetails = arm.details;
    return false;  // the ARM facts are complete
  });
  // After a parse error, the outputs are the fixed failure values and the code is returned.
  if (rc != 0) {
    out->processor = kNotAvailable;
    out->count = "0";
    out->armDetails.reset();
    return logExit(log, rc, kUnit, __LINE__);
  }
  // Without a vendor_id line, for example, the text is kNotAvailable, a colon and the model.
  out->processor =
      vendor.value_or(kNotAvailable) + ":" + model.value_or(kNotAvailable);
  out->count = std::to_string(counter);
  return logExit(log, 0, kUnit, __LINE__);
}

// An unreadable /proc/cpuinfo gives empty text, so the count is "0" and both halves of the
// processor are kNotAvailable.
int probeCpu(CpuFacts* out, LogContext* log) {
  std::ifstream in("/proc/cpuinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return parseCpuInfo(text.str(), runShellCommand, out, log);
}

// Returns 0 in every case. The value stays kNotAvailable unless getconf succeeded and printed one
// or two characters before its newline: "64\n" gives "64", while "128\n" is rejected.
int parseBitAge(const CommandOutput& getconf, std::string* value,
                LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  *value = kNotAvailable;
  if (!getconf.started) {
    writeLog(kLogExit, log, "getconf not started %s: %d", kUnit, __LINE__);
    return 0;
  }
  // One line of at most 11 characters is read.
  std::size_t end = getconf.output.find('\n');
  std::string line = end == std::string::npos
                         ? getconf.output
                         : getconf.output.substr(0, end + 1);
  line = line.substr(0, 11);
  if (line.empty())
    writeLog(kLogDetail, log, "getconf printed nothing %s: %d", kUnit,
             __LINE__);
  // A failed command keeps kNotAvailable and still returns 0.
  if (!commandSucceeded(getconf)) return logExit(log, 0, kUnit, __LINE__);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.empty() || line.size() > 2) {
    writeLog(kLogExit, log, "Unexpected word size %s: %d", kUnit, __LINE__);
    return 0;
  }
  *value = line;
  return logExit(log, 0, kUnit, __LINE__);
}

int probeBitAge(std::string* value, LogContext* log, CommandRunner run) {
  return parseBitAge(run("getconf LONG_BIT 2>/dev/null"), value, log);
}

BitAgeProbe processBitAge;

// Concurrent first calls may each run getconf. The atomic only keeps the read and store of known_
// free of data races.
int BitAgeProbe::probe(std::string* value, LogContext* log) {
  if (int bits = known_.load(std::memory_order_relaxed); bits != 0) {
    *value = std::to_string(bits);
    return 0;
  }
  if (int rc = probeBitAge(value, log, run_); rc != 0) return rc;
  // parseBitAge keeps at most two characters.
  if (!value->empty() &&
      value->find_first_not_of("0123456789") == std::string::npos) {
    int bits = std::atoi(value->c_str());
    // kNotAvailable and "0" are not cached, so the next call asks getconf again.
    if (bits != 0) known_.store(bits, std::memory_order_relaxed);
  }
  return 0;
}

int probeOsLanguage(std::string* value, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  // If LANG is unset, the value is kNotAvailable; otherwise it is taken exactly as set.
  const char* lang = std::getenv("LANG");
  *value = lang != nullptr ? lang : kNotAvailable;
  return logExit(log, 0, kUnit, __LINE__);
}

int probeProfile(std::string* value, LogContext* log,
                 const std::vector<std::string>& batteryPaths) {
  logEntry(log, kUnit, __LINE__);
  *value = "DESKTOP";
  for (const std::string& path : batteryPaths) {
    struct stat st;
    // stat follows links, so a link to a directory also counts.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      *value = "LAPTOP";
      break;
    }
  }
  return logExit(log, 0, kUnit, __LINE__);
}

int probeComputerName(std::string* value, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  // The zeroed buffer and the 255-byte limit keep the last byte NUL even if a truncated name is
  // left unterminated.
  char name[256] = {};
  if (gethostname(name, 255) == 0) {
    *value = name;
  } else {
    writeLog(kLogExit, log, "gethostname failed (%d) %s: %d", errno, kUnit,
             __LINE__);
    *value = kNotAvailable;
  }
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan

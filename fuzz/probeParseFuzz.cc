// libFuzzer target: the parsers of the machine probes, fed with command
// results and /proc/cpuinfo texts made from the input. The first byte
// chooses whether each command started and how it ended; the rest is split
// at the first NUL into the cpuinfo text and the command's output.
// Invariants:
// - parseBitAge gives 0 and "KESTNA" or the command's first line when that
//   has one or two characters and the command exited with 0;
// - parseArmCpu gives 0 with the vendor "ARM" and one-line details, or one
//   of its codes with an empty result;
// - parseCpuInfo gives 0 or KEST_E_MISSING_CHAR, a "vendor:model" of one
//   line and a decimal count; it runs lscpu only for an implementer line,
//   and has ARM details only from one successful run, with the vendor
//   "ARM".
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sysinfo/osSysCalls.h"

namespace {

void check(bool invariant) {
  if (!invariant) std::abort();
}

// What the fake lscpu gives, and how often it ran in this input.
vorlan::CommandOutput lscpuResult;
int lscpuRuns = 0;

vorlan::CommandOutput fakeLscpu(const char* command) {
  check(std::strcmp(command, "LC_ALL=C lscpu 2>/dev/null") == 0);
  ++lscpuRuns;
  return lscpuResult;
}

// Wait statuses as pclose() reports them: exits 0, 1 and 127, a signal,
// and pclose's own failure.
constexpr int kStatuses[] = {0, 1 << 8, 127 << 8, SIGKILL, -1};

bool exitedWithZero(const vorlan::CommandOutput& c) {
  return c.started && c.status == 0;
}

bool oneLine(const std::string& s) { return s.find('\n') == std::string::npos; }

void checkBitAge(const vorlan::CommandOutput& getconf) {
  std::string value = "stale";
  check(vorlan::parseBitAge(getconf, &value, nullptr) == 0);
  std::string firstLine = getconf.output.substr(0, getconf.output.find('\n'));
  if (exitedWithZero(getconf) && !firstLine.empty() && firstLine.size() <= 2)
    check(value == firstLine);
  else
    check(value == vorlan::kNotAvailable);
}

void checkArmCpu(const vorlan::CommandOutput& lscpu) {
  vorlan::ArmCpu arm;
  arm.count = 9;
  int rc = vorlan::parseArmCpu(lscpu, &arm, nullptr);
  check(rc == 0 || rc == KEST_E_COMMAND_FAILED ||
        rc == KEST_E_COMMAND_NOT_FOUND || rc == KEST_E_MISSING_CHAR);
  if (!lscpu.started) check(rc == KEST_E_COMMAND_FAILED);
  if (rc != 0) {
    check(arm.count == 0 && arm.vendor.empty() && arm.details.empty() &&
          !arm.architectureAndModel);
    return;
  }
  check(exitedWithZero(lscpu));
  check(arm.vendor == "ARM");
  check(arm.details.rfind("cpuEndian:", 0) == 0 &&
        arm.details.find(" cpuFlags:") != std::string::npos);
  check(oneLine(arm.details));
  if (arm.architectureAndModel) check(oneLine(*arm.architectureAndModel));
}

void checkCpuInfo(std::string_view cpuinfo) {
  lscpuRuns = 0;
  vorlan::CpuFacts facts;
  facts.armDetails = "stale";
  int rc = vorlan::parseCpuInfo(cpuinfo, fakeLscpu, &facts, nullptr);
  check(rc == 0 || rc == KEST_E_MISSING_CHAR);
  // lscpu runs for an implementer line only; once it answers, no more.
  if (lscpuRuns != 0)
    check(cpuinfo.find("CPU implementer") != std::string_view::npos);
  check(!facts.count.empty() &&
        facts.count.find_first_not_of("0123456789") == std::string::npos);
  if (rc != 0) {
    check(facts.processor == vorlan::kNotAvailable && facts.count == "0" &&
          !facts.armDetails);
    return;
  }
  check(facts.processor.find(':') != std::string::npos);
  check(oneLine(facts.processor));
  if (facts.armDetails) {
    check(lscpuRuns == 1);
    check(facts.processor.rfind("ARM:", 0) == 0);
    check(oneLine(*facts.armDetails));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = rest.find('\0');
  std::string_view cpuinfo = rest.substr(0, cut);
  std::string_view output =
      cut == std::string_view::npos ? rest : rest.substr(cut + 1);

  vorlan::CommandOutput command;
  command.started = (mode & 0x80) == 0;
  command.status = kStatuses[(mode & 0x7F) % std::size(kStatuses)];
  command.output = std::string(output);

  checkBitAge(command);
  checkArmCpu(command);
  lscpuResult = command;
  checkCpuInfo(cpuinfo);
  return 0;
}

// The machine probes, fed with fixtures where they read the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "sysinfo/graphicinfo.h"
#include "sysinfo/osSysCalls.h"
#include "testUtil.h"

namespace vorlan {
namespace {

// Tests the machine probes by feeding their parsers fixed text where they would read the machine,
// and by calling the live probes where only the machine can answer. x86CpuInfo and armCpuInfo
// build cpuinfo-format text, and exited wraps output as a finished command. The runner functions
// take lscpu's place and count their calls in the lscpuCalls global, which each case resets.
// BitAgeProbe is driven by countingRunner, whose reply each test sets through the shared `answer`
// before probing. Tests that change LANG or DISPLAY save the old value first, and the Xvfb test is
// skipped where no server is installed.
std::string x86CpuInfo(int processors) {
  std::string text;
  for (int i = 0; i < processors; ++i) {
    text += "processor\t: " + std::to_string(i) + "\n";
    text += "vendor_id\t: GenuineIntel\n";
    text += "cpu family\t: 6\n";
    text += "model\t\t: 85\n";
    text += "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n";
    text += "flags\t\t: fpu vme de pse\n\n";
  }
  return text;
}

// Four processor blocks with the given implementer: with 0x41 the parser asks lscpu and takes its
// count, 8; with 0x51 it does not ask, and the count is the 4 blocks.
std::string armCpuInfo(const char* implementer) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += "processor\t: " + std::to_string(i) + "\n";
    text += "BogoMIPS\t: 50.00\n";
    text += "Features\t: fp asimd evtstrm\n";
    text += std::string("CPU implementer\t: ") + implementer + "\n";
    text += "CPU architecture: 8\n\n";
  }
  return text;
}

// A command that started and exited with `code`: exited(1, ...) gives status 256 and exited(127,
// ...) gives 32512.
CommandOutput exited(int code, std::string output) {
  CommandOutput c;
  c.started = true;
  c.status = code << 8;  // as wait() reports a normal exit
  c.output = std::move(output);
  return c;
}

// Only workingLscpu and missingLscpu raise it, so the case where lscpu cannot start expects 0
// whether or not the parser tried it.
int lscpuCalls = 0;
CommandOutput workingLscpu(const char* command) {
  ++lscpuCalls;
  // Fails the case unless the parser asks for exactly this command line.
  EXPECT_STREQ(command, "LC_ALL=C lscpu 2>/dev/null");
  return exited(0,
                "Architecture:            aarch64\n"
                "  CPU op-mode(s):        32-bit, 64-bit\n"
                "  Byte Order:            Little Endian\n"
                "CPU(s):                  8\n"
                "  On-line CPU(s) list:   0-7\n"
                "Vendor ID:               ARM\n"
                "  Model name:            Neoverse-N1\n"
                "    CPU(s) scaling MHz:  100%\n"
                "    Flags:               fp asimd evtstrm aes\n");
}
// Exit 127 is the shell's status for a command it cannot find; the parser then keeps KESTNA:KESTNA
// and the cpuinfo count.
CommandOutput missingLscpu(const char*) {
  ++lscpuCalls;
  return exited(127, "");
}
// A default CommandOutput, which these tests treat as a shell that did not start.
CommandOutput unstartedCommand(const char*) { return CommandOutput{}; }

TEST(CpuProbe, ParsesX86AndArmFixtures) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    CommandRunner lscpu;
    int lscpuCallsExpected;
    std::string processor, count;
    std::optional<std::string> details;
  } cases[] = {
      {"x86 with 8 processors", x86CpuInfo(8), workingLscpu, 0,
       "GenuineIntel:Intel(R) Xeon(R) CPU @ 2.20GHz", "8", std::nullopt},
      {"ARM with lscpu", armCpuInfo("0x41"), workingLscpu, 1,
       "ARM:aarch64:Neoverse-N1", "8",
       "cpuEndian:Little Endian cpuFlags:fp asimd evtstrm aes"},
      {"ARM without lscpu", armCpuInfo("0x41"), missingLscpu, 1,
       "KESTNA:KESTNA", "4", std::nullopt},
      {"ARM, lscpu cannot start", armCpuInfo("0x41"), unstartedCommand, 0,
       "KESTNA:KESTNA", "4", std::nullopt},
      {"implementer 0x51", armCpuInfo("0x51"), workingLscpu, 0, "KESTNA:KESTNA",
       "4", std::nullopt},
      {"empty file", "", workingLscpu, 0, "KESTNA:KESTNA", "0", std::nullopt},
  };
  // parseCpuInfo returns 0 in every case, the empty file included, which gives the count "0".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lscpuCalls = 0;
    CpuFacts facts;
    EXPECT_EQ(parseCpuInfo(c.cpuinfo, c.lscpu, &facts, nullptr), 0);
    EXPECT_EQ(facts.processor, c.processor);
    EXPECT_EQ(facts.count, c.count);
    EXPECT_EQ(facts.armDetails, c.details);
    EXPECT_EQ(lscpuCalls, c.lscpuCallsExpected);
  }
  // Only the first processor's block is read.
  std::string later = "processor : 0\nprocessor : 1\nvendor_id : Late\n";
  // vendor_id comes after "processor : 1", so it lies outside the first block and the processor
  // stays KESTNA:KESTNA; the count still takes both processor lines, 2.
  CpuFacts facts;
  EXPECT_EQ(parseCpuInfo(later, workingLscpu, &facts, nullptr), 0);
  EXPECT_EQ(facts.processor, "KESTNA:KESTNA");
  EXPECT_EQ(facts.count, "2");
}

// A key line without a colon fails the whole parse with KEST_E_MISSING_CHAR and leaves KESTNA and
// "0" in the facts.
TEST(CpuProbe, KeyLinesWithoutAColonAreMalformed) {
  CpuFacts facts;
  EXPECT_STATUS(parseCpuInfo("processor : 0\nvendor_id GenuineIntel\n",
                             workingLscpu, &facts, nullptr),
                KEST_E_MISSING_CHAR);
  EXPECT_EQ(facts.processor, "KESTNA");
  EXPECT_EQ(facts.count, "0");
  ArmCpu arm;
  EXPECT_STATUS(parseArmCpu(exited(0, "Architecture aarch64\n"), &arm, nullptr),
                KEST_E_MISSING_CHAR);
  // With only Architecture present, the parse succeeds and the endian and flags fields come out as
  // KESTNA.
  EXPECT_EQ(parseArmCpu(exited(0, "Architecture: x\n"), &arm, nullptr), 0);
  EXPECT_EQ(arm.architectureAndModel, "x");
  EXPECT_EQ(arm.details, "cpuEndian:KESTNA cpuFlags:KESTNA");
  // A command that ran but exited non-zero gives KEST_E_COMMAND_NOT_FOUND; one that never started
  // gives KEST_E_COMMAND_FAILED.
  EXPECT_STATUS(parseArmCpu(exited(1, "Architecture: x\n"), &arm, nullptr),
                KEST_E_COMMAND_NOT_FOUND);
  EXPECT_STATUS(parseArmCpu(CommandOutput{}, &arm, nullptr),
                KEST_E_COMMAND_FAILED);

  std::string value;
  // colonValue skips the spaces and tabs after the delimiter, stops at the newline and keeps
  // trailing spaces, giving "value with end  ".
  EXPECT_EQ(colonValue("key:  \t value with end  \nnext", ':', &value, nullptr),
            0);
  EXPECT_EQ(value, "value with end  ");
  EXPECT_STATUS(colonValue("no delimiter", ':', &value, nullptr),
                KEST_E_MISSING_CHAR);
}

// parseBitAge always returns 0 here; only "64\n" and "32" are taken, while the three-digit "640",
// empty output, exit 1 and an unstarted shell all give KESTNA.
TEST(BitAgeProbe, TakesAShortFirstLine) {
  struct Case {
    CommandOutput getconf;
    const char* value;
  } cases[] = {
      {exited(0, "64\n"), "64"},      {exited(0, "32"), "32"},
      {exited(0, "640\n"), "KESTNA"}, {exited(0, ""), "KESTNA"},
      {exited(1, "64\n"), "KESTNA"},  {CommandOutput{}, "KESTNA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.getconf.output);
    std::string value;
    EXPECT_EQ(parseBitAge(c.getconf, &value, nullptr), 0);
    EXPECT_EQ(value, c.value);
  }
  std::string real;
  // The live probe must match the width of long in this binary, for example 64 where long is 8
  // bytes.
  EXPECT_EQ(probeBitAge(&real, nullptr), 0);
  EXPECT_EQ(real, std::to_string(8 * sizeof(long)));
}

// Counts the commands it is asked to run; answers what `answer` says.
int commandsRun = 0;
CommandOutput answer;
CommandOutput countingRunner(const char*) {
  ++commandsRun;
  return answer;
}

// The word size is asked once per process, but an answer that is no
// number is no reason to stop asking.
TEST(BitAge, AskedOnceANumberIsKnown) {
  // The unstarted answer is not kept, so the first "64" probe runs the command again and the two
  // probes after it run nothing: 2 commands in all.
  BitAgeProbe probe(countingRunner);
  commandsRun = 0;
  answer = CommandOutput{};  // the shell did not start
  std::string value;
  EXPECT_EQ(probe.probe(&value, nullptr), 0);
  EXPECT_EQ(value, "KESTNA");
  answer = exited(0, "64\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(probe.probe(&value, nullptr), 0);
    EXPECT_EQ(value, "64");
  }
  EXPECT_EQ(commandsRun, 2);
}

TEST(SimpleProbes, ReadTheMachine) {
  std::string value;
  EXPECT_EQ(probeOperatingSystem(&value, nullptr), 0);
  // rfind from position 0 can only match at the start, so the value must begin with "Linux:".
  EXPECT_EQ(value.rfind("Linux:", 0), 0u) << value;
  EXPECT_EQ(probeMemory(&value, nullptr), 0);
  EXPECT_GT(std::stoul(value), 0u);
  EXPECT_EQ(probeComputerName(&value, nullptr), 0);
  // The buffer is zero-filled and the limit is 255, so a terminating zero remains even for a
  // 255-byte name.
  char host[256] = {};
  gethostname(host, 255);
  EXPECT_EQ(value, host);
  CpuFacts cpu;
  EXPECT_EQ(probeCpu(&cpu, nullptr), 0);
  // Compared with configured processors, offline ones included.
  EXPECT_EQ(std::stoul(cpu.count), sysconf(_SC_NPROCESSORS_CONF));

  // LANG is copied into a string because setenv and unsetenv may invalidate the pointer getenv
  // returned.
  const char* saved = std::getenv("LANG");
  std::string savedLang = saved != nullptr ? saved : "";
  unsetenv("LANG");
  // An unset LANG gives KESTNA, while a set but empty LANG is reported as "".
  EXPECT_EQ(probeOsLanguage(&value, nullptr), 0);
  EXPECT_EQ(value, "KESTNA");
  setenv("LANG", "", 1);
  EXPECT_EQ(probeOsLanguage(&value, nullptr), 0);
  EXPECT_EQ(value, "");
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(probeOsLanguage(&value, nullptr), 0);
  EXPECT_EQ(value, "de_DE.UTF-8");
  if (saved != nullptr)
    setenv("LANG", savedLang.c_str(), 1);
  else
    unsetenv("LANG");
}

// LAPTOP once any listed path is a directory, a symbolic link to one included; missing paths and a
// regular file leave DESKTOP.
TEST(ProfileProbe, ABatteryDirectoryMakesALaptop) {
  test::TempDir dir;
  std::vector<std::string> paths = {dir.file("BAT0"), dir.file("BAT1")};
  std::string value;
  EXPECT_EQ(probeProfile(&value, nullptr, paths), 0);
  EXPECT_EQ(value, "DESKTOP");
  test::writeFile(dir.file("BAT0"), "not a directory");
  EXPECT_EQ(probeProfile(&value, nullptr, paths), 0);
  EXPECT_EQ(value, "DESKTOP");
  ASSERT_EQ(mkdir(dir.file("BAT1").c_str(), 0700), 0);
  EXPECT_EQ(probeProfile(&value, nullptr, paths), 0);
  EXPECT_EQ(value, "LAPTOP");
  ASSERT_EQ(symlink(dir.file("BAT1").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(probeProfile(&value, nullptr, {dir.file("link")}), 0);
  EXPECT_EQ(value, "LAPTOP");
}

TEST(ScreenProbe, WithoutADisplayBothAreUnknown) {
  const char* saved = std::getenv("DISPLAY");
  std::string savedDisplay = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  std::string width, height;
  EXPECT_EQ(probeScreen(&width, &height, nullptr), 0);
  EXPECT_EQ(width, "KESTNA");
  EXPECT_EQ(height, "KESTNA");
  // Even with a display name that nothing serves, the probe returns 0 and leaves the width KESTNA.
  setenv("DISPLAY", ":97", 1);  // nobody serves it
  EXPECT_EQ(probeScreen(&width, &height, nullptr), 0);
  EXPECT_EQ(width, "KESTNA");
  if (saved != nullptr)
    setenv("DISPLAY", savedDisplay.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

TEST(ScreenProbe, ReadsAVirtualDisplay) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // Xvfb picks a free display itself and tells its number on a pipe.
  int numberPipe[2];
  ASSERT_EQ(pipe(numberPipe), 0);
  pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    close(numberPipe[0]);
    std::string fd = std::to_string(numberPipe[1]);
    execl(xvfb, xvfb, "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
          "-nolisten", "tcp", static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the parent's exit handlers and buffers.
    _exit(127);
  }
  // With the parent's write end closed, the read loop sees end of file if Xvfb dies before sending
  // a newline, and the assertion after it reports that.
  close(numberPipe[1]);
  // The number arrives in more than one write; the pipe stays open until
  // the end, since Xvfb gives up when a write to it fails.
  std::string number;
  char c;
  while (number.find('\n') == std::string::npos &&
         read(numberPipe[0], &c, 1) == 1)
    number += c;
  ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
  std::string display = ":" + number.substr(0, number.find('\n'));
  setenv("DISPLAY", display.c_str(), 1);
  std::string width, height;
  // Up to 200 tries 50 ms apart, about 10 s, because the server may report its number before it
  // accepts clients.
  for (int i = 0; i < 200 && width != "1280"; ++i) {
    usleep(50000);
    ASSERT_EQ(probeScreen(&width, &height, nullptr), 0);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  close(numberPipe[0]);
  unsetenv("DISPLAY");
  EXPECT_EQ(width, "1280");
  EXPECT_EQ(height, "1024");
}

}  // namespace
}  // namespace vorlan

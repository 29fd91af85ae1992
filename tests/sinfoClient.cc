// Drives the ".sinfo" store of a work directory from another process, one
// command per line of standard input, one answer line each:
//   load       -> "<rc> <kvaid>"
//   privacy N  -> "<rc>"      (stores the privacy choice N)
//   refresh    -> "<rc>"      (collects and saves the description)
//   get        -> "<rc> <privacy>"
#include <apr_general.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sysinfo/gethostinfoP.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  apr_initialize();
  vorlan::VorlanXML* raw = nullptr;
  if (vorlan::createSysInfoStore(&raw, nullptr) != 0) return 1;
  vorlan::StorePtr store(raw);
  store->filePath = argv[1];
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string command = line;
    if (command.rfind("load", 0) == 0) {
      std::string kvaid;
      int rc = vorlan::loadSysInfo(1, store.get(), &kvaid, nullptr);
      std::printf("%d %s\n", rc, kvaid.c_str());
    } else if (command.rfind("privacy ", 0) == 0) {
      auto value = static_cast<std::uint16_t>(std::atoi(line + 8));
      std::printf("%d\n",
                  vorlan::storePrivacyChoice(1, store.get(), value, nullptr));
    } else if (command.rfind("refresh", 0) == 0) {
      int changed = 0;
      std::printf("%d\n",
                  vorlan::refreshSysInfo(1, store.get(), "en", "1.0", nullptr,
                                         nullptr, nullptr, &changed, nullptr));
    } else if (command.rfind("get", 0) == 0) {
      std::uint16_t privacy = 0;
      int rc = vorlan::getSysInfoField(1, &privacy, store.get(),
                                       vorlan::kSiSystemPrivacy, nullptr);
      std::printf("%d %u\n", rc, static_cast<unsigned>(privacy));
    } else {
      std::printf("unknown\n");
    }
    std::fflush(stdout);
  }
  store.reset();
  apr_terminate();
  return 0;
}

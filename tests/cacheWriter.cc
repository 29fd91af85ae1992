// Writes records to an offline cache file from its own process, driven line
// by line on standard input:
//   open M          opens the analytics subsystem (offline, privacy on) on
//                   the cache file named by the argument, of at most M bytes
//   online PORT M   opens it online instead, privacy off, against the
//                   service on loopback PORT: the location reply resends
//                   what the file holds
//   append TAG N [SIZE]
//                   appends N records marked TAG-0 .. TAG-(N-1) directly to
//                   the cache, each built as the reporting functions build
//                   them or, with SIZE, of exactly SIZE bytes; prints
//                   "TAG-i BYTES" as each append returns (BYTES negative:
//                   its status), then "done"
// Every answer is a line, written at once. At the end of the input the
// subsystem is closed.
#include <apr_general.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "analytics/kvaCache.h"
#include "cacheUtil.h"

namespace {

void answer(const std::string& line) {
  std::string text = line + "\n";
  // Straight to the pipe: a process killed later must have said it.
  if (write(1, text.data(), text.size()) < 0) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  apr_initialize();
  xmlInitParser();  // before the workers, as the library's open does
  bool opened = false;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    std::istringstream line(buffer);
    std::string command;
    line >> command;
    if (command == "open") {
      std::uint32_t maxCache = 0;
      line >> maxCache;
      vorlan::KvaSettings s =
          vorlan::test::cacheSettings(argv[1], maxCache, /*port=*/1);
      s.offline = true;
      s.identityFlags = 2;  // privacy on: nothing but the appends below
      s.sinfoPath = std::string(argv[1]) + ".writer.sinfo";
      int rc = vorlan::kvaLibOpen(s, nullptr);
      opened = rc == 0;
      answer(std::to_string(rc));
    } else if (command == "online") {
      int port = 0;
      std::uint32_t maxCache = 0;
      line >> port >> maxCache;
      vorlan::KvaSettings s =
          vorlan::test::cacheSettings(argv[1], maxCache, port);
      s.sinfoPath = std::string(argv[1]) + ".writer.sinfo";
      int rc = vorlan::kvaLibOpen(s, nullptr);
      opened = rc == 0;
      answer(std::to_string(rc));
    } else if (command == "append") {
      std::string tag;
      int count = 0;
      std::size_t size = 0;
      line >> tag >> count >> size;
      for (int i = 0; i < count; ++i) {
        std::string mark = tag + "-" + std::to_string(i);
        vorlan::XmlDocPtr record;
        int rc = 0;
        std::uint64_t written = 0;
        if (size != 0)
          record = std::move(vorlan::test::sizedRecord(size, mark).doc);
        else
          rc = vorlan::test::markedRecord(mark, &record);
        std::string text;
        if (rc == 0) {
          vorlan::xmlToText(&text, record.get(), nullptr);
          rc = vorlan::appendCacheRecord(vorlan::kvaContext(), text, &written,
                                         nullptr);
        }
        answer(mark + " " +
               (rc == 0 ? std::to_string(written) : std::to_string(rc)));
      }
      answer("done");
    } else {
      answer("unknown");
    }
  }
  if (opened) vorlan::kvaLibClose(nullptr);
  apr_terminate();
  return 0;
}

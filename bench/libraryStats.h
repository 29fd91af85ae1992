// The library's statistics as the benchmarks read them.
#ifndef VORLAN_BENCH_LIBRARYSTATS_H
#define VORLAN_BENCH_LIBRARYSTATS_H

#include <cstdlib>
#include <string>

#include "include/vorlan.h"

namespace vorlan::bench {

// A number of KVAGetStats, by its element's name, or -1.
inline long statistic(const char* element) {
  char* text = nullptr;
  if (KVAGetStats(&text) != KEST_OK) return -1;
  std::string stats = text;
  KVAFree(text);
  std::string open = std::string("<") + element + ">";
  std::size_t at = stats.find(open);
  if (at == std::string::npos) return -1;
  return std::atol(stats.c_str() + at + open.size());
}

}  // namespace vorlan::bench

#endif

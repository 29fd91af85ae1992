#include "runtime/errorDetail.h"

#include <cstring>

namespace vorlan {
namespace {

// Bounded, so that a detail built from a long value stays a line.
constexpr std::size_t kMaxDetail = 4096;

thread_local std::string detail;

}  // namespace

void setErrorDetail(std::string_view text) noexcept {
  try {
    detail.assign(text.substr(0, kMaxDetail));
  } catch (...) {
    detail.clear();
  }
}

void addErrorDetail(std::string_view text) noexcept {
  if (detail.empty()) {
    setErrorDetail(text);
    return;
  }
  if (detail.size() + 2 + text.size() > kMaxDetail) return;
  try {
    detail.append("; ").append(text);
  } catch (...) {
    detail.clear();
  }
}

void setFileErrorDetail(std::string_view what, std::string_view path,
                        int errorNumber) noexcept {
  char buffer[256];
  // The GNU strerror_r: the text may or may not be in the buffer.
  const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
  try {
    std::string line(what);
    line.append(" ").append(path).append(": ").append(text);
    setErrorDetail(line);
  } catch (...) {
    detail.clear();
  }
}

void clearErrorDetail() noexcept { detail.clear(); }

const std::string& errorDetail() noexcept { return detail; }

}  // namespace vorlan

#include "runtime/binhex.h"

#include <cstdint>
#include <cstdlib>

namespace vorlan {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The one hex writer: 2n characters for n bytes, high nibble first.
void writeHex(const unsigned char* bytes, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
}

}  // namespace

int bin2hex(std::int32_t n, const unsigned char* bytes, char** out) {
  *out = nullptr;
  // The result, 2n, must fit the return value.
  if (n < 0 || n > INT32_MAX / 2) return KEST_E_RT_MEMORY;
  auto count = static_cast<std::size_t>(n);
  // One byte more than needed, so that zero bytes still get a buffer.
  auto* hex = static_cast<char*>(std::malloc(2 * count + 1));
  if (hex == nullptr) return KEST_E_RT_MEMORY;
  writeHex(bytes, count, hex);
  *out = hex;
  return 2 * n;
}

void appendHex(std::string_view bytes, std::string* out) {
  std::size_t at = out->size();
  out->resize(at + 2 * bytes.size());
  writeHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           out->data() + at);
}

std::string hexToBytes(std::string_view hex) {
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] =
        static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return bytes;
}

}  // namespace vorlan

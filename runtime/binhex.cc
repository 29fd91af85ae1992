#include "runtime/binhex.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorlan {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The two characters of each byte, and the nibble of each character (0 for
// a character that is not a hex digit): one look-up per byte or character
// instead of a test per nibble.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = kHex[b >> 4];
    pairs[2 * b + 1] = kHex[b & 15];
  }
  return pairs;
}();

constexpr std::array<unsigned char, 256> kNibbles = [] {
  std::array<unsigned char, 256> nibbles{};
  for (int c = 0; c < 10; ++c) nibbles['0' + c] = static_cast<unsigned char>(c);
  for (int c = 0; c < 6; ++c) {
    nibbles['a' + c] = static_cast<unsigned char>(10 + c);
    nibbles['A' + c] = static_cast<unsigned char>(10 + c);
  }
  return nibbles;
}();

int nibble(char c) { return kNibbles[static_cast<unsigned char>(c)]; }

}  // namespace

void writeHex(const unsigned char* bytes, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n; ++i)
    std::memcpy(out + 2 * i, &kHexPairs[2 * bytes[i]], 2);
}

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

// libFuzzer target: the payload cipher. Any text deciphers to a code or to
// exactly (length / 2 - 18) bytes, the same through both interfaces;
// enciphering that plain text again with the same salt deciphers back to it
// and, when the text was already in the cipher's own form, gives the text
// itself. Any text of two bytes or more enciphers to lower-case hex of
// 2n + 36 characters with a salt of 18 digits and deciphers back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/binhex.h"
#include "runtime/payloadCipher.h"

namespace {

void check(bool invariant) {
  if (!invariant) std::abort();
}

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string decipherC(const char* text, int expectedRc) {
  char* out = reinterpret_cast<char*>(1);
  check(vorlan::payloadDecipher(text, &out) == expectedRc);
  if (expectedRc != 0) {
    check(out == nullptr);
    return {};
  }
  check(out != nullptr);
  std::string plain = out;
  std::free(out);
  return plain;
}

void checkDecipher(const std::string& text) {
  std::string plain = "stale";
  int rc = vorlan::payloadDecipher(text, &plain);
  std::string fromC = decipherC(text.c_str(), rc);
  if (text.size() <= 2 * vorlan::kSaltDigits) check(rc == KEST_E_CIPHER_KEY);
  check(rc == 0 || rc == KEST_E_CIPHER_KEY);
  if (rc != 0) {
    check(plain.empty());
    return;
  }
  check(plain.size() == text.size() / 2 - vorlan::kSaltDigits);
  // The C text ends at the first NUL of the plain bytes.
  check(fromC == plain.substr(0, plain.find('\0')));

  std::string salt =
      vorlan::hexToBytes(text).substr(plain.size(), vorlan::kSaltDigits);
  if (plain.size() < 2 || plain.find('\0') != std::string::npos) return;
  char* again = nullptr;
  check(vorlan::payloadEncipherWithSalt(plain.c_str(), salt, &again) == 0);
  std::string reenciphered = again;
  std::free(again);
  std::string back;
  check(vorlan::payloadDecipher(reenciphered, &back) == 0 && back == plain);
  if (text.size() % 2 == 0 && isLowerHex(text)) check(reenciphered == text);
}

void checkEncipher(const std::string& plain) {
  char* out = reinterpret_cast<char*>(1);
  int rc = vorlan::payloadEncipher(plain.c_str(), &out);
  if (plain.size() < 2) {
    check(rc == KEST_E_CIPHER_TOO_LONG && out == nullptr);
    return;
  }
  check(rc == 0 && out != nullptr);
  std::string text = out;
  std::free(out);
  check(text.size() == 2 * plain.size() + 2 * vorlan::kSaltDigits);
  check(isLowerHex(text));
  std::string salt = vorlan::hexToBytes(text.substr(2 * plain.size()));
  check(salt.size() == vorlan::kSaltDigits &&
        salt.find_first_not_of("0123456789") == std::string::npos);
  std::string back;
  check(vorlan::payloadDecipher(text, &back) == 0 && back == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));
  checkDecipher(text);
  checkEncipher(text);
  return 0;
}

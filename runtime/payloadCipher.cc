#include "runtime/payloadCipher.h"

#include <apr_time.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/binhex.h"
#include "runtime/kestMem.h"

namespace vorlan {
namespace {

constexpr std::size_t kKeyLength = sizeof kCipherConstant - 1 + kSaltDigits;
constexpr std::uint64_t kSaltRange = 10000000000ull;  // 0 to 9 999 999 999

std::atomic<std::uint64_t> saltCounter{0};

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// splitmix64: a small, well-mixed generator of the library's own.
std::uint64_t nextRandom(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::string newCipherSalt() {
  std::uint64_t state = static_cast<std::uint64_t>(apr_time_now()) ^
                        (saltCounter.fetch_add(1) * 0xD1B54A32D192ED03ull);
  std::string salt;
  while (salt.size() < kSaltDigits)
    salt += std::to_string(nextRandom(&state) % kSaltRange);
  salt.resize(kSaltDigits);
  return salt;
}

const EVP_MD* cipherDigest() {
  // Fetched once: an implicit fetch on every block cost ten times the
  // hashing itself. Lives as long as the process.
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

namespace {

// Writes the first n bytes of the keystream of `salt` to `keystream`. 0 or
// KEST_E_CIPHER_MEMORY, as scramblePayload.
int makeKeystream(std::string_view salt, const EVP_MD* digest, std::size_t n,
                  char* keystream) {
  if (digest == nullptr || EVP_MD_get_size(digest) != SHA256_DIGEST_LENGTH ||
      salt.size() != kSaltDigits)
    return KEST_E_CIPHER_MEMORY;
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (context == nullptr) return KEST_E_CIPHER_MEMORY;
  unsigned char input[kKeyLength + 8];
  std::memcpy(input, kCipherConstant, sizeof kCipherConstant - 1);
  std::memcpy(input + sizeof kCipherConstant - 1, salt.data(), kSaltDigits);
  unsigned char block[SHA256_DIGEST_LENGTH];
  for (std::size_t j = 0; j < n; j += sizeof block) {
    std::uint64_t index = j / sizeof block;
    for (int b = 0; b < 8; ++b)
      input[kKeyLength + b] = static_cast<unsigned char>(index >> (56 - 8 * b));
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(context.get(), digest, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), input, sizeof input) != 1 ||
        EVP_DigestFinal_ex(context.get(), block, &length) != 1 ||
        length != sizeof block)
      return KEST_E_CIPHER_MEMORY;
    std::memcpy(keystream + j, block, std::min(sizeof block, n - j));
  }
  return 0;
}

}  // namespace

int scramblePayload(std::string* data, std::string_view salt,
                    const EVP_MD* digest) {
  // The keystream is made whole before any byte changes, so that a failing
  // digest leaves the data as it was.
  std::string keystream(data->size(), '\0');
  if (int rc = makeKeystream(salt, digest, data->size(), keystream.data());
      rc != 0)
    return rc;
  for (std::size_t j = 0; j < data->size(); ++j)
    (*data)[j] = static_cast<char>((*data)[j] ^ keystream[j]);
  return 0;
}

int appendEncipheredWithSalt(std::string_view plain, std::string_view salt,
                             std::string* out) {
  if (plain.size() < 2) return KEST_E_CIPHER_TOO_LONG;
  if (salt.size() != kSaltDigits) return KEST_E_CIPHER_KEY;
  try {
    // The keystream, then the scrambled bytes; written out only once whole.
    std::string scrambled(plain.size(), '\0');
    if (int rc =
            makeKeystream(salt, cipherDigest(), plain.size(), scrambled.data());
        rc != 0)
      return rc;
    for (std::size_t j = 0; j < plain.size(); ++j)
      scrambled[j] = static_cast<char>(scrambled[j] ^ plain[j]);
    out->reserve(out->size() + 2 * (plain.size() + kSaltDigits));
    appendHex(scrambled, out);
    appendHex(salt, out);
  } catch (const std::bad_alloc&) {
    return KEST_E_CIPHER_MEMORY;
  }
  return 0;
}

int appendEnciphered(std::string_view plain, std::string* out) {
  try {
    return appendEncipheredWithSalt(plain, newCipherSalt(), out);
  } catch (const std::bad_alloc&) {
    return KEST_E_CIPHER_MEMORY;
  }
}

int payloadEncipherWithSalt(const char* plain, std::string_view salt,
                            char** out) {
  *out = nullptr;
  if (plain == nullptr) return KEST_E_CIPHER_EMPTY;
  try {
    std::string text;
    if (int rc = appendEncipheredWithSalt(plain, salt, &text); rc != 0)
      return rc;
    *out = copyCText(text.data(), text.size());
  } catch (const std::bad_alloc&) {
    return KEST_E_CIPHER_MEMORY;
  }
  return *out != nullptr ? 0 : KEST_E_CIPHER_MEMORY;
}

int payloadEncipher(const char* plain, char** out) {
  *out = nullptr;
  if (plain == nullptr) return KEST_E_CIPHER_EMPTY;
  try {
    return payloadEncipherWithSalt(plain, newCipherSalt(), out);
  } catch (const std::bad_alloc&) {
    return KEST_E_CIPHER_MEMORY;
  }
}

int payloadDecipher(std::string_view enciphered, std::string* plain) {
  plain->clear();
  if (enciphered.size() <= 2 * kSaltDigits) return KEST_E_CIPHER_KEY;
  try {
    std::string bytes = hexToBytes(enciphered);  // drops an odd last one
    std::string salt = bytes.substr(bytes.size() - kSaltDigits);
    if (salt.find('\0') != std::string::npos) return KEST_E_CIPHER_KEY;
    bytes.resize(bytes.size() - kSaltDigits);
    if (int rc = scramblePayload(&bytes, salt); rc != 0) return rc;
    *plain = std::move(bytes);
  } catch (const std::bad_alloc&) {
    return KEST_E_CIPHER_MEMORY;
  }
  return 0;
}

int payloadDecipher(const char* enciphered, char** out) {
  *out = nullptr;
  if (enciphered == nullptr) return KEST_E_CIPHER_EMPTY;
  std::string plain;
  if (int rc = payloadDecipher(std::string_view(enciphered), &plain); rc != 0)
    return rc;
  *out = copyCText(plain.data(), plain.size());
  return *out != nullptr ? 0 : KEST_E_CIPHER_MEMORY;
}

}  // namespace vorlan

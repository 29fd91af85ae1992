// SHA256_Init and the rest are deprecated since OpenSSL 3.0; the keystream
// uses them on purpose (see Keystream::next).
#define OPENSSL_SUPPRESS_DEPRECATED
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

#include "runtime/forkGate.h"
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
  ForkSection section;
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

namespace {

// The keystream of one salt, a digest's block at a time.
class Keystream {
 public:
  // 0; KEST_E_CIPHER_MEMORY when the digest is missing or not SHA-256's
  // size, the salt has another length or memory runs out.
  int start(std::string_view salt, const EVP_MD* digest) {
    if (digest == nullptr || EVP_MD_get_size(digest) != kBlock ||
        salt.size() != kSaltDigits)
      return KEST_E_CIPHER_MEMORY;
    if (digest != cipherDigest()) {
      context_.reset(EVP_MD_CTX_new());
      if (context_ == nullptr) return KEST_E_CIPHER_MEMORY;
    }
    digest_ = digest;
    std::memcpy(input_, kCipherConstant, sizeof kCipherConstant - 1);
    std::memcpy(input_ + sizeof kCipherConstant - 1, salt.data(), kSaltDigits);
    return 0;
  }

  // The next kBlock bytes. 0 or KEST_E_CIPHER_MEMORY.
  int next(unsigned char* block) {
    for (int b = 0; b < 8; ++b)
      input_[kKeyLength + b] =
          static_cast<unsigned char>(index_ >> (56 - 8 * b));
    ++index_;
    if (context_ == nullptr) {
      // The cipher's own SHA-256 through OpenSSL's SHA-256 functions rather
      // than EVP: in OpenSSL 3.0 every EVP_DigestInit_ex2 frees and
      // allocates the algorithm's context, which with a digest for each 32
      // bytes of keystream cost a third of an exchange's own time at ten
      // threads (47 allocations an exchange). It is the same digest; the
      // keystream is the cipher's fixed definition, not a security
      // function, so that EVP's choice of provider does not matter here.
      SHA256_CTX context;
      if (SHA256_Init(&context) != 1 ||
          SHA256_Update(&context, input_, sizeof input_) != 1 ||
          SHA256_Final(block, &context) != 1)
        return KEST_E_CIPHER_MEMORY;
      return 0;
    }
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(context_.get(), digest_, nullptr) != 1 ||
        EVP_DigestUpdate(context_.get(), input_, sizeof input_) != 1 ||
        EVP_DigestFinal_ex(context_.get(), block, &length) != 1 ||
        length != kBlock)
      return KEST_E_CIPHER_MEMORY;
    return 0;
  }

  static constexpr std::size_t kBlock = SHA256_DIGEST_LENGTH;

 private:
  // Only for a digest other than cipherDigest() (tests give failing ones).
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context_;
  const EVP_MD* digest_ = nullptr;
  unsigned char input_[kKeyLength + 8];
  std::uint64_t index_ = 0;
};

// XORs `n` bytes of `data` with the keystream of `salt`, block by block.
// 0 or Keystream's code; on failure the data is partly changed.
int xorKeystream(char* data, std::size_t n, std::string_view salt,
                 const EVP_MD* digest) {
  ForkSection section;  // the keystream's whole life
  Keystream keystream;
  if (int rc = keystream.start(salt, digest); rc != 0) return rc;
  unsigned char block[Keystream::kBlock];
  for (std::size_t j = 0; j < n; j += sizeof block) {
    if (int rc = keystream.next(block); rc != 0) return rc;
    for (std::size_t k = 0; k < sizeof block && j + k < n; ++k)
      data[j + k] = static_cast<char>(data[j + k] ^ block[k]);
  }
  return 0;
}

}  // namespace

int scramblePayload(std::string* data, std::string_view salt,
                    const EVP_MD* digest) {
  // Scrambled in a copy, so that a failing digest leaves the data as it
  // was.
  std::string scrambled = *data;
  if (int rc = xorKeystream(scrambled.data(), scrambled.size(), salt, digest);
      rc != 0)
    return rc;
  *data = std::move(scrambled);
  return 0;
}

int appendEncipheredWithSalt(std::string_view plain, std::string_view salt,
                             std::string* out) {
  if (plain.size() < 2) return KEST_E_CIPHER_TOO_LONG;
  if (salt.size() != kSaltDigits) return KEST_E_CIPHER_KEY;
  const std::size_t at = out->size();
  try {
    out->resize(at + 2 * (plain.size() + kSaltDigits));
  } catch (const std::bad_alloc&) {
    return KEST_E_CIPHER_MEMORY;
  }
  // Each block of the keystream goes out as hex as soon as it is made; a
  // failing digest takes back all that was appended.
  char* hex = out->data() + at;
  ForkSection section;  // the keystream's whole life
  Keystream keystream;
  int rc = keystream.start(salt, cipherDigest());
  unsigned char block[Keystream::kBlock];
  for (std::size_t j = 0; rc == 0 && j < plain.size(); j += sizeof block) {
    if ((rc = keystream.next(block)) != 0) break;
    std::size_t n = std::min(sizeof block, plain.size() - j);
    for (std::size_t k = 0; k < n; ++k)
      block[k] = static_cast<unsigned char>(block[k] ^ plain[j + k]);
    writeHex(block, n, hex + 2 * j);
  }
  if (rc != 0) {
    out->resize(at);
    return rc;
  }
  writeHex(reinterpret_cast<const unsigned char*>(salt.data()), kSaltDigits,
           hex + 2 * plain.size());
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
    std::size_t n = bytes.size() - kSaltDigits;
    std::string_view salt(bytes.data() + n, kSaltDigits);
    if (salt.find('\0') != std::string_view::npos) return KEST_E_CIPHER_KEY;
    if (int rc = xorKeystream(bytes.data(), n, salt, cipherDigest()); rc != 0)
      return rc;
    bytes.resize(n);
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

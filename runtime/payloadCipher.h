// The payload cipher: a reversible scrambling into hexadecimal text with an
// 18-digit salt, for SOAP payloads and results and for store files. The
// service implements the same definition:
//   key       = library constant (18 digits) + salt (18 digits), 36 bytes
//   keystream = SHA-256(key || i) for i = 0, 1, 2, ... (i as 8 bytes, big
//               endian), concatenated
//   scrambled byte j = plain byte j XOR keystream byte j
//   text      = hex(scrambled) + hex(salt), lower case: 2n + 36 characters
#ifndef VORLAN_RUNTIME_PAYLOADCIPHER_H
#define VORLAN_RUNTIME_PAYLOADCIPHER_H

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "runtime/status.h"

namespace vorlan {

inline constexpr char kCipherConstant[] = "739104826351907264";
inline constexpr std::size_t kSaltDigits = 18;

// 18 decimal digits from the library's own generator, seeded with the
// microsecond clock and a per-process counter; never the C library's rand.
// Any thread.
std::string newCipherSalt();

// SHA-256 as the cipher uses it: fetched once for the process; null when
// the TLS library cannot provide it.
const EVP_MD* cipherDigest();

// XORs `data` in place with the keystream of `salt` (18 characters) made
// with `digest`. 0; KEST_E_CIPHER_MEMORY (data unchanged) when the digest is
// missing or fails, or the salt has another length. Any thread.
int scramblePayload(std::string* data, std::string_view salt,
                    const EVP_MD* digest = cipherDigest());

// *out gets a malloc() text: 0; KEST_E_CIPHER_EMPTY null text;
// KEST_E_CIPHER_TOO_LONG shorter than two bytes; KEST_E_CIPHER_MEMORY memory.
// Any thread.
int payloadEncipher(const char* plain, char** out);

// Same, with the salt given (known-answer tests); KEST_E_CIPHER_KEY a salt
// of another length.
int payloadEncipherWithSalt(const char* plain, std::string_view salt,
                            char** out);

// Appends the text payloadEncipher gives for `plain` to *out, with a new
// salt or the one given; the same codes, and *out is left as it was on
// any failure. Any thread.
int appendEnciphered(std::string_view plain, std::string* out);
int appendEncipheredWithSalt(std::string_view plain, std::string_view salt,
                             std::string* out);

// *out gets a malloc(), NUL-terminated plain text: 0; KEST_E_CIPHER_EMPTY null
// input; KEST_E_CIPHER_KEY 36 characters or fewer, or a salt holding a NUL
// byte; KEST_E_CIPHER_MEMORY memory. An odd last character is ignored; non-hex
// characters count as 0.
int payloadDecipher(const char* enciphered, char** out);

// The same over std::string, for internal callers; same codes.
int payloadDecipher(std::string_view enciphered, std::string* plain);

}  // namespace vorlan

#endif

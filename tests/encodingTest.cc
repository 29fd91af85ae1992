// UTF-8 checks, transaction numbers, hexadecimal and the payload cipher.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>

#include "runtime/binhex.h"
#include "runtime/helpers.h"
#include "runtime/payloadCipher.h"
#include "testUtil.h"

namespace vorlan {
namespace {

std::string take(char* text) {
  std::string copy = text != nullptr ? text : "(null)";
  std::free(text);
  return copy;
}

TEST(Utf8Check, AcceptsAndRefusesAsDefined) {
  struct Case {
    const char* text;
    int rc;
    const char* dump;  // expected dump on KEST_E_INVALID_UTF8
  } cases[] = {
      {"", 0, nullptr},
      {"Plain\ttext\r\nwith controls", 0, nullptr},
      {"\x7F", 0, nullptr},
      {"a\x01z", KEST_E_INVALID_UTF8, "0x01 "},
      {"\x1F", KEST_E_INVALID_UTF8, "0x1F "},
      {"\xC3\xA9", 0, nullptr},
      {"\xC2\x80", 0, nullptr},
      {"\xC0\x80", KEST_E_INVALID_UTF8, "0xC0 0x80 "},
      {"\xC1\xBF", KEST_E_INVALID_UTF8, "0xC1 0xBF "},
      {"\xC3(", KEST_E_INVALID_UTF8, "0xC3 0x28 "},
      {"\xE0\x80\x80", KEST_E_INVALID_UTF8, "0xE0 0x80 0x80 "},
      {"\xE0\xA0\x80", 0, nullptr},
      {"\xED\xA0\x80", KEST_E_INVALID_UTF8, "0xED 0xA0 0x80 "},
      {"\xED\x9F\xBF", 0, nullptr},
      {"\xEF\xBF\xBE", KEST_E_INVALID_UTF8, "0xEF 0xBF 0xBE "},
      {"\xEF\xBF\xBF", KEST_E_INVALID_UTF8, "0xEF 0xBF 0xBF "},
      {"\xEF\xBF\xBD", 0, nullptr},
      {"\xF0\x90\x80\x80", 0, nullptr},
      {"\xF4\x8F\xBF\xBF", 0, nullptr},
      {"\xF0\x8F\xBF\xBF", KEST_E_INVALID_UTF8, "0xF0 0x8F 0xBF 0xBF "},
      {"\xF4\x90\x80\x80", KEST_E_INVALID_UTF8, "0xF4 0x90 0x80 0x80 "},
      {"\xF5\x80\x80\x80", KEST_E_INVALID_UTF8, "0xF5 0x80 0x80 0x80 "},
      {"ok \xE2\x82", KEST_E_INVALID_UTF8,
       "0xE2 0x82 "},  // cut off by the terminator
      {"\xF0\x9F\x98", KEST_E_INVALID_UTF8, "0xF0 0x9F 0x98 "},
      {"\x80", KEST_E_INVALID_UTF8, ""},
      {"\xBF rest", KEST_E_INVALID_UTF8, ""},
      {"\xF8\x88\x80\x80\x80", KEST_E_INVALID_UTF8, ""},
      {"\xFF", KEST_E_INVALID_UTF8, ""},
      {"x\x01\xC0\x80", KEST_E_INVALID_UTF8,
       "0x01 "},  // only the first is reported
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf8Check(c.text, nullptr), c.rc);
    char* dump = reinterpret_cast<char*>(1);
    EXPECT_EQ(utf8Check(c.text, &dump), c.rc);
    if (c.dump == nullptr)
      EXPECT_EQ(dump, nullptr);
    else
      EXPECT_EQ(take(dump), c.dump);
  }
  char* dump = reinterpret_cast<char*>(1);
  EXPECT_EQ(utf8Check(nullptr, &dump), 0);
  EXPECT_EQ(dump, nullptr);
}

bool fixedClock(LocalMoment* out) {
  *out = LocalMoment{};
  out->tm.tm_year = 115;  // 2015-03-04 05:06:07.000008, a Wednesday
  out->tm.tm_mon = 2;
  out->tm.tm_mday = 4;
  out->tm.tm_hour = 5;
  out->tm.tm_min = 6;
  out->tm.tm_sec = 7;
  out->tm.tm_wday = 3;
  out->micros = 8;
  return true;
}
bool brokenClock(LocalMoment*) { return false; }

TEST(TransId, FollowsTheFormula) {
  std::uint32_t id = 0;
  ASSERT_EQ(generateTransId(&id, nullptr, fixedClock), 0);
  EXPECT_EQ(id, 85682u);
  id = 7;
  EXPECT_STATUS(generateTransId(&id, nullptr, brokenClock), KEST_E_SUBSYSTEM);
  EXPECT_EQ(id, 7u);
  // The largest moment stays below 2^31.
  LocalMoment last{};
  last.micros = 999999;
  last.tm.tm_min = 59;
  last.tm.tm_sec = 60;
  last.tm.tm_hour = 23;
  last.tm.tm_mday = 31;
  last.tm.tm_wday = 6;
  last.tm.tm_mon = 11;
  last.tm.tm_year = 8099;
  EXPECT_LT(transIdAt(last), 1u << 31);
  EXPECT_EQ(generateTransId(&id, nullptr), 0);
}

// The clock breaks a moment down as the C library does, without its
// time-zone lock: at UTC as gmtime_r, and at this machine's offset as
// localtime_r (a moment away from any change of the offset).
TEST(TransId, TheClockAgreesWithTheCLibrary) {
  const std::int64_t moments[] = {
      0,                    // the epoch, a Thursday
      951782400000000 - 1,  // the last microsecond of 2000-02-28
      951782400123456,      // 2000-02-29, a leap day
      1704067199999999,     // the last microsecond of 2023
      4102444800000001,     // 2100-01-01, after a year without a leap day
      -86400000000 + 5,     // the day before the epoch
  };
  auto same = [](const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon &&
           a.tm_mday == b.tm_mday && a.tm_wday == b.tm_wday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min &&
           a.tm_sec == b.tm_sec;
  };
  for (std::int64_t micros : moments) {
    SCOPED_TRACE(micros);
    const std::time_t seconds = static_cast<std::time_t>(
        micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
    std::tm expected{};
    ASSERT_NE(gmtime_r(&seconds, &expected), nullptr);
    LocalMoment got = localMomentAt(micros, 0);
    EXPECT_TRUE(same(got.tm, expected));
    EXPECT_EQ(got.micros, static_cast<long>(micros - seconds * 1000000));
    // Shifted by an offset, as a zone east or west of UTC.
    for (long offset : {-12600L, 19800L}) {
      const std::time_t shifted = seconds + offset;
      ASSERT_NE(gmtime_r(&shifted, &expected), nullptr);
      EXPECT_TRUE(same(localMomentAt(micros, offset).tm, expected)) << offset;
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  ASSERT_TRUE(refreshUtcOffset());
  LocalMoment clock{};
  ASSERT_TRUE(systemLocalClock(&clock));
  std::tm fromClock = clock.tm;
  fromClock.tm_isdst = local.tm_isdst;
  EXPECT_LE(std::abs(std::mktime(&fromClock) - now), 2)
      << "the clock's local time is not the C library's";
}

TEST(BinHex, WritesLowerCasePairs) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  char* hex = nullptr;
  ASSERT_EQ(bin2hex(4, bytes, &hex), 8);
  EXPECT_EQ(std::string(hex, 8), "000fa5ff");
  std::free(hex);
  ASSERT_EQ(bin2hex(0, bytes, &hex), 0);
  EXPECT_NE(hex, nullptr);
  std::free(hex);
  // Counts whose result, 2n, cannot be returned are refused before any byte
  // is read (there are only four here).
  for (std::int32_t n : {-1, 1 << 30, INT32_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_STATUS(bin2hex(n, bytes, &hex), KEST_E_RT_MEMORY);
    EXPECT_EQ(hex, nullptr);
  }
  EXPECT_EQ(hexToBytes("000FA5ff7"), std::string("\x00\x0f\xa5\xff", 4));
  EXPECT_EQ(hexToBytes("zz1g"), std::string("\x00\x10", 2));
}

// A digest that cannot be used must fail the cipher, never leave the
// keystream unset with a success.
TEST(PayloadCipher, AFailingDigestIsReportedAndChangesNothing) {
  EVP_MD* failing = EVP_MD_meth_new(NID_sha256, NID_undef);
  ASSERT_NE(failing, nullptr);
  EVP_MD_meth_set_result_size(failing, 32);
  EVP_MD_meth_set_init(failing, [](EVP_MD_CTX*) { return 0; });
  const std::string salt = "123456789012345678";
  for (const EVP_MD* digest : {static_cast<const EVP_MD*>(nullptr),
                               static_cast<const EVP_MD*>(failing)}) {
    std::string data = "some record text";
    EXPECT_STATUS(scramblePayload(&data, salt, digest), KEST_E_CIPHER_MEMORY);
    EXPECT_EQ(data, "some record text");
  }
  EVP_MD_meth_free(failing);
  std::string data = "some record text";
  ASSERT_STATUS(scramblePayload(&data, salt), KEST_OK);
  EXPECT_NE(data, "some record text");
  ASSERT_STATUS(scramblePayload(&data, salt), KEST_OK);
  EXPECT_EQ(data, "some record text");
}

// Known answers, computed independently: every reader of these texts
// (the service among them) must agree with them.
TEST(PayloadCipher, MatchesKnownAnswers) {
  struct Vector {
    std::string plain, salt, hex;
  } vectors[] = {
      {"ab", "000000000000000000", "7afa303030303030303030303030303030303030"},
      {"<vorlanserver/>", "123456789012345678",
       "743725d47cbf6d8fce50de87bd05d8313233343536373839303132333435363738"},
      {"h\xC3\xA9llo w\xC3\xB6rld", "999999999999999999",
       "26bccda1a2546ae1371c5baa61393939393939393939393939393939393939"},
      {std::string(70, 'x'), "314159265358979323",
       "242499f6901f0d44b73c34633b7d1e353beb9006f02bf12301e09d0c54012ab513cc5f"
       "704ac6270781812e39b22898e0c4b08ccd5bac15aafa722526f8bfe1317947ac4695d9"
       "333134313539323635333538393739333233"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.plain);
    char* out = nullptr;
    ASSERT_EQ(payloadEncipherWithSalt(v.plain.c_str(), v.salt, &out), 0);
    EXPECT_EQ(take(out), v.hex);
    std::string appended = "<![CDATA[";
    ASSERT_EQ(appendEncipheredWithSalt(v.plain, v.salt, &appended), 0);
    EXPECT_EQ(appended, "<![CDATA[" + v.hex);
    ASSERT_EQ(payloadDecipher(v.hex.c_str(), &out), 0);
    EXPECT_EQ(take(out), v.plain);
    // Upper-case hex reads the same.
    std::string upper = v.hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    ASSERT_EQ(payloadDecipher(upper.c_str(), &out), 0);
    EXPECT_EQ(take(out), v.plain);
  }
}

TEST(PayloadCipher, LengthsAndRefusals) {
  char* out = reinterpret_cast<char*>(1);
  EXPECT_STATUS(payloadEncipher(nullptr, &out), KEST_E_CIPHER_EMPTY);
  EXPECT_EQ(out, nullptr);
  EXPECT_STATUS(payloadEncipher("x", &out), KEST_E_CIPHER_TOO_LONG);
  EXPECT_STATUS(payloadEncipher("", &out), KEST_E_CIPHER_TOO_LONG);
  std::string kept = "kept";
  EXPECT_STATUS(appendEnciphered("x", &kept), KEST_E_CIPHER_TOO_LONG);
  EXPECT_STATUS(appendEncipheredWithSalt("xy", "12345", &kept),
                KEST_E_CIPHER_KEY);
  EXPECT_EQ(kept, "kept");
  EXPECT_STATUS(payloadDecipher(static_cast<const char*>(nullptr), &out),
                KEST_E_CIPHER_EMPTY);
  std::string salt36 = "303030303030303030303030303030303030";
  EXPECT_STATUS(payloadDecipher(salt36.c_str(), &out), KEST_E_CIPHER_KEY);
  ASSERT_EQ(payloadDecipher((salt36 + "f").c_str(), &out), 0);  // 37
  EXPECT_EQ(take(out), "");
  // A salt with a NUL byte cannot make a 36-byte key.
  std::string nulSalt = "ab" + std::string("00") + std::string(34, '3');
  EXPECT_STATUS(payloadDecipher(nulSalt.c_str(), &out), KEST_E_CIPHER_KEY);
  // An odd last character is dropped.
  ASSERT_EQ(payloadEncipherWithSalt("hello", "111111111111111111", &out), 0);
  std::string hex = take(out);
  ASSERT_EQ(payloadDecipher((hex + "7").c_str(), &out), 0);
  EXPECT_EQ(take(out), "hello");

  std::string text(100, 'q');
  ASSERT_EQ(payloadEncipher(text.c_str(), &out), 0);
  hex = take(out);
  ASSERT_EQ(hex.size(), 236u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string saltBytes = hexToBytes(hex.substr(200));
  EXPECT_EQ(saltBytes.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(saltBytes.size(), 18u);
}

// Texts no writer makes are read byte by byte: a character beyond ASCII is
// two or three bytes, each the nibble 0 whatever digit it is; a salt holding
// a NUL byte is refused. The test service's decipher is held to the same
// answers (testing/service/test_kestserv.py).
TEST(PayloadCipher, ReadsHostileTextsByteByByte) {
  const std::string ab = "7afa303030303030303030303030303030303030";
  const std::string salt = ab.substr(4), head = ab.substr(0, 38);
  const std::string arabicThree = "\xD9\xA3";         // U+0663
  const std::string fullWidthThree = "\xEF\xBC\x93";  // U+FF13
  const std::string superscriptTwo = "\xC2\xB2";      // U+00B2
  struct Case {
    const char* name;
    std::string text;
    int rc;
    std::string plain;
  } cases[] = {
      {"Arabic-Indic digits", arabicThree + arabicThree + ab, KEST_OK,
       "\x1B\x98\x07\x36"},
      {"a full-width digit", "7" + fullWidthThree + "fa" + salt, KEST_OK,
       "\x6B\x98\x87"},
      {"a superscript digit", "7" + superscriptTwo + "fa" + salt, KEST_OK,
       "\x20\x3B"},
      {"a NUL byte in the salt", head + "00", KEST_E_CIPHER_KEY, ""},
      {"a non-hex pair in the salt", head + "zz", KEST_E_CIPHER_KEY, ""},
      {"a digit of another script in the salt", head + arabicThree,
       KEST_E_CIPHER_KEY, ""},
      {"odd in characters, even in bytes", ab + arabicThree, KEST_E_CIPHER_KEY,
       ""},
      {"a non-hex nibble in the salt", head + "z1", KEST_OK, "\x3A\xEC"},
      {"a salt that is not digits", head + "41", KEST_OK, "\x72\xAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain = "unchanged";
    EXPECT_STATUS(payloadDecipher(std::string_view(c.text), &plain), c.rc);
    EXPECT_EQ(plain, c.plain);
  }
}

TEST(PayloadCipher, RoundTripsAndSaltsDiffer) {
  std::mt19937 gen(1234);
  std::set<std::string> salts;
  for (int round = 0; round < 200; ++round) {
    std::string plain(2 + gen() % 300, ' ');
    for (char& c : plain) c = static_cast<char>(1 + gen() % 255);
    char* hex = nullptr;
    ASSERT_EQ(payloadEncipher(plain.c_str(), &hex), 0);
    std::string text = take(hex);
    EXPECT_EQ(text.size(), 2 * plain.size() + 36);
    salts.insert(text.substr(text.size() - 36));
    char* back = nullptr;
    ASSERT_EQ(payloadDecipher(text.c_str(), &back), 0);
    EXPECT_EQ(take(back), plain);
  }
  // Calls in the same microsecond still draw different salts.
  EXPECT_EQ(salts.size(), 200u);
  for (int i = 0; i < 50; ++i) {
    std::string salt = newCipherSalt();
    ASSERT_EQ(salt.size(), 18u);
    EXPECT_EQ(salt.find_first_not_of("0123456789"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorlan

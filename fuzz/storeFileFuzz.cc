// libFuzzer target: a system-information store file of any content, read
// through the locked file as the library reads it, plain and enciphered,
// and then every field through its getter. Invariants:
// - reading gives 0, KEST_E_XML_READ or a cipher code, and leaves a
//   document exactly when it gives 0;
// - the same content read plain, and enciphered by the library then read
//   deciphered, gives the same result, text and fields;
// - each getter gives 0 with its value, or KEST_E_XML_LOOKUP /
//   KEST_E_XML_CONVERT with the value cleared;
// - a document that was read is written back and reads as written, and
//   from then on keeps its text and fields through writing and reading.
#include <apr_general.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/payloadCipher.h"
#include "xml/SIAccess.h"

namespace {

void check(bool invariant) {
  if (!invariant) std::abort();
}

std::string storePath;

struct StoreDeleter {
  void operator()(vorlan::VorlanXML* s) const {
    vorlan::freeSysInfoStore(s, nullptr);
  }
};
using StorePtr = std::unique_ptr<vorlan::VorlanXML, StoreDeleter>;

StorePtr newStore() {
  vorlan::VorlanXML* store = nullptr;
  check(vorlan::createSysInfoStore(&store, nullptr) == 0);
  store->filePath = storePath;
  return StorePtr(store);
}

void writeStoreFile(const std::string& content) {
  std::FILE* f = std::fopen(storePath.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(content.data(), 1, content.size(), f) == content.size());
  check(std::fclose(f) == 0);
}

// The file's content read into `store` under its locks; the read's code.
int readStore(vorlan::VorlanXML* store, int encoding) {
  check(vorlan::lockVorlanXML(0, store, nullptr) == 0);
  int rc = vorlan::readVorlanXML(encoding, store, nullptr);
  check(vorlan::unlockVorlanXML(store, nullptr) == 0);
  check(rc == 0 || rc == KEST_E_XML_READ || rc == KEST_E_CIPHER_KEY);
  check((rc == 0) == (store->doc != nullptr));
  if (rc != 0) check(store->text.empty());
  return rc;
}

// Every field as its getter gives it, codes included, in one text.
std::string allFields(vorlan::VorlanXML* store) {
  std::string fields;
  for (int i = vorlan::kSiOperatingSystem; i <= vorlan::kSiSysInfoDate; ++i) {
    auto index = static_cast<vorlan::SysInfoField>(i);
    std::string value;
    int rc = 0;
    if (index == vorlan::kSiSystemPrivacy) {
      std::uint16_t n = 7;
      rc = vorlan::getSysInfoField(1, &n, store, index, nullptr);
      check(rc == 0 || n == 0);
      value = std::to_string(n);
    } else if (index == vorlan::kSiSysInfoDate) {
      std::uint64_t n = 7;
      rc = vorlan::getSysInfoField(1, &n, store, index, nullptr);
      check(rc == 0 || n == 0);
      value = std::to_string(n);
    } else {
      char* text = reinterpret_cast<char*>(1);
      rc = vorlan::getSysInfoField(1, &text, store, index, nullptr);
      check((rc == 0) == (text != nullptr));
      if (text != nullptr) value = text;
      std::free(text);
    }
    check(rc == 0 || rc == KEST_E_XML_LOOKUP || rc == KEST_E_XML_CONVERT);
    // Only the two numbers convert.
    if (rc == KEST_E_XML_CONVERT)
      check(index == vorlan::kSiSystemPrivacy ||
            index == vorlan::kSiSysInfoDate);
    fields += std::to_string(rc) + "=" + value + "\n";
  }
  return fields;
}

// Writes `store`'s document to the file, enciphered, and reads it into a
// new store, which has the text written.
StorePtr rewrite(vorlan::VorlanXML* store) {
  check(vorlan::lockVorlanXML(0, store, nullptr) == 0);
  int rc = vorlan::writeVorlanXML(1, store, nullptr);
  check(vorlan::unlockVorlanXML(store, nullptr) == 0);
  check(rc == 0);
  StorePtr again = newStore();
  check(readStore(again.get(), 1) == 0);
  check(again->text == store->text);
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(apr_initialize() == APR_SUCCESS);
  char dir[] = "/tmp/vorlan-store-fuzz-XXXXXX";
  check(mkdtemp(dir) != nullptr);
  storePath = std::string(dir) + "/fuzz.sinfo";
  // The directory goes with the process; its one file is rewritten per run.
  static std::string directory = dir;
  std::atexit([] {
    unlink(storePath.c_str());
    rmdir(directory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);

  // As it is: read plain, and read as if enciphered.
  writeStoreFile(content);
  StorePtr plain = newStore();
  int plainRc = readStore(plain.get(), 0);
  std::string plainFields = allFields(plain.get());
  StorePtr raw = newStore();
  readStore(raw.get(), 1);
  allFields(raw.get());

  // Enciphered by the library, read deciphered: the same as read plain.
  if (content.size() >= 2 && content.find('\0') == std::string::npos) {
    char* cipher = nullptr;
    check(vorlan::payloadEncipher(content.c_str(), &cipher) == 0);
    writeStoreFile(cipher);
    std::free(cipher);
    StorePtr deciphered = newStore();
    check(readStore(deciphered.get(), 1) == plainRc);
    check(deciphered->text == plain->text);
    check(allFields(deciphered.get()) == plainFields);
  }

  // What was read, written back, reads as written; written and read once
  // more, it is unchanged. (The first write may change the text of a field
  // that holds elements: the document is written indented.)
  if (plainRc == 0) {
    StorePtr first = rewrite(plain.get());
    StorePtr second = rewrite(first.get());
    check(second->text == first->text);
    check(allFields(second.get()) == allFields(first.get()));
  }
  return 0;
}

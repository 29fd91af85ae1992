// Indexed record stores in memory and in their locked, enciphered files.
#include <apr_portable.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/binhex.h"
#include "runtime/payloadCipher.h"
#include "storeUtil.h"
#include "testUtil.h"
#include "xml/HLAccess.h"
#include "xml/SIAccess.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

using test::childNames;
using test::readFile;
using test::StorePtr;
using test::TempDir;
using test::textField;
using test::writeFile;

StorePtr sysInfoStore(const std::string& rootXml = "") {
  VorlanXML* store = nullptr;
  EXPECT_EQ(createSysInfoStore(&store, nullptr), 0);
  if (!rootXml.empty()) {
    XmlDocPtr doc;
    EXPECT_EQ(textToXml(rootXml.data(), rootXml.size(), &doc, nullptr), 0);
    store->doc = std::move(doc);
  }
  return StorePtr(store);
}

TEST(Store, SetReplacesInPlaceOrAppends) {
  StorePtr store = sysInfoStore("<sysinfo/>");
  const char* os = "Linux:6.1";
  ASSERT_EQ(setSysInfoField(1, const_cast<char*>(os), store.get(),
                            kSiOperatingSystem, nullptr),
            0);
  std::uint16_t privacy = 2;
  ASSERT_EQ(
      setSysInfoField(1, &privacy, store.get(), kSiSystemPrivacy, nullptr), 0);
  std::uint64_t date = 1700000000123ull;
  ASSERT_EQ(setSysInfoField(1, &date, store.get(), kSiSysInfoDate, nullptr), 0);
  const char* os2 = "Linux:6.2";
  ASSERT_EQ(setSysInfoField(1, const_cast<char*>(os2), store.get(),
                            kSiOperatingSystem, nullptr),
            0);
  EXPECT_EQ(childNames(store.get()),
            "operatingsystem systemprivacy sysinfoDate ");
  EXPECT_EQ(textField(store.get(), kSiOperatingSystem), "Linux:6.2");
  std::uint64_t dateBack = 0;
  EXPECT_EQ(getSysInfoField(1, &dateBack, store.get(), kSiSysInfoDate, nullptr),
            0);
  EXPECT_EQ(dateBack, date);
  // A null text leaves an element that reads as missing.
  ASSERT_EQ(
      setSysInfoField(1, nullptr, store.get(), kSiOperatingSystem, nullptr), 0);
  EXPECT_EQ(textField(store.get(), kSiOperatingSystem), "rc KEST_E_XML_LOOKUP");
  EXPECT_EQ(childNames(store.get()),
            "operatingsystem systemprivacy sysinfoDate ");

  // Host-location stores take signed numbers.
  VorlanXML* raw = nullptr;
  ASSERT_EQ(createHostLocationStore(&raw, nullptr), 0);
  StorePtr hl(raw);
  XmlDocPtr doc;
  ASSERT_EQ(textToXml("<location/>", 11, &doc, nullptr), 0);
  hl->doc = std::move(doc);
  std::int32_t rv = -32;
  ASSERT_EQ(setHostLocationField(1, &rv, hl.get(), kHlReturnValue, nullptr), 0);
  std::int32_t back = 0;
  EXPECT_EQ(getHostLocationField(1, &back, hl.get(), kHlReturnValue, nullptr),
            0);
  EXPECT_EQ(back, -32);
}

TEST(Store, GetsReportMissingAndBadValues) {
  StorePtr empty = sysInfoStore();
  const char* v = "x";
  EXPECT_EQ(
      setSysInfoField(1, const_cast<char*>(v), empty.get(), kSiKvaId, nullptr),
      0);  // nothing stored without a document
  EXPECT_EQ(textField(empty.get(), kSiKvaId), "rc KEST_E_XML_LOOKUP");

  StorePtr store = sysInfoStore(
      "<s><kvaid></kvaid><systemprivacy>65536</systemprivacy>"
      "<sysinfoDate>12x</sysinfoDate></s>");
  char* value = reinterpret_cast<char*>(1);
  EXPECT_STATUS(getSysInfoField(1, &value, store.get(), kSiKvaId, nullptr),
                KEST_E_XML_LOOKUP);
  EXPECT_EQ(value, nullptr);
  std::uint16_t privacy = 9;
  EXPECT_EQ(
      getSysInfoField(1, &privacy, store.get(), kSiSystemPrivacy, nullptr), 0);
  EXPECT_EQ(privacy, 0);  // 65536 truncated to 16 bits
  std::uint64_t date = 9;
  EXPECT_STATUS(getSysInfoField(1, &date, store.get(), kSiSysInfoDate, nullptr),
                KEST_E_XML_CONVERT);
  EXPECT_EQ(date, 0u);
  std::string xml = "<s><systemprivacy>12x</systemprivacy></s>";
  StorePtr bad = sysInfoStore(xml);
  privacy = 9;
  EXPECT_STATUS(
      getSysInfoField(1, &privacy, bad.get(), kSiSystemPrivacy, nullptr),
      KEST_E_XML_CONVERT);
  EXPECT_EQ(privacy, 0);
}

// A field whose element holds only markup reads as the empty value; only an
// element without any child is missing.
TEST(Store, MarkupOnlyFieldsReadAsEmpty) {
  struct Case {
    const char* content;
    std::string text;  // as textField gives it
    int numberRc;
  } cases[] = {
      {"<kvaid/><systemprivacy/>", "rc KEST_E_XML_LOOKUP", KEST_E_XML_LOOKUP},
      {"<kvaid><!--c--></kvaid><systemprivacy><!--c--></systemprivacy>", "",
       KEST_OK},
      {"<kvaid><?pi x?></kvaid><systemprivacy><?pi x?></systemprivacy>", "",
       KEST_OK},
      {"<kvaid><e/></kvaid><systemprivacy><e>7</e></systemprivacy>", "",
       KEST_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    StorePtr store = sysInfoStore(std::string("<s>") + c.content + "</s>");
    EXPECT_EQ(textField(store.get(), kSiKvaId), c.text);
    std::uint16_t privacy = 9;
    EXPECT_STATUS(
        getSysInfoField(1, &privacy, store.get(), kSiSystemPrivacy, nullptr),
        c.numberRc);
    EXPECT_EQ(privacy, 0);
  }
}

class StoreFileTest : public ::testing::Test {
 protected:
  StorePtr fileStore(const std::string& name, const std::string& rootXml = "") {
    StorePtr store = sysInfoStore(rootXml);
    store->filePath = dir_.file(name);
    return store;
  }
  TempDir dir_;
};

TEST_F(StoreFileTest, WriteThenReadGivesTheSameFields) {
  StorePtr store = fileStore("a.sinfo", "<sysinfo/>");
  const char* id = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(
      setSysInfoField(1, const_cast<char*>(id), store.get(), kSiKvaId, nullptr),
      0);
  std::uint16_t privacy = 1;
  ASSERT_EQ(
      setSysInfoField(1, &privacy, store.get(), kSiSystemPrivacy, nullptr), 0);
  ASSERT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
  ASSERT_EQ(writeVorlanXML(1, store.get(), nullptr), 0);
  ASSERT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
  std::string first = readFile(dir_.file("a.sinfo"));
  EXPECT_EQ(first.size(), 2 * store->text.size() + 36);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
  ASSERT_EQ(writeVorlanXML(1, store.get(), nullptr), 0);
  ASSERT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
  EXPECT_NE(readFile(dir_.file("a.sinfo")), first) << "a new salt each time";

  StorePtr reader = fileStore("a.sinfo");
  ASSERT_EQ(lockVorlanXML(0, reader.get(), nullptr), 0);
  ASSERT_EQ(readVorlanXML(1, reader.get(), nullptr), 0);
  ASSERT_EQ(unlockVorlanXML(reader.get(), nullptr), 0);
  EXPECT_EQ(textField(reader.get(), kSiKvaId), id);
  std::uint16_t back = 0;
  EXPECT_EQ(getSysInfoField(1, &back, reader.get(), kSiSystemPrivacy, nullptr),
            0);
  EXPECT_EQ(back, 1);
  EXPECT_EQ(reader->text, store->text);

  // A store swapped into another takes the document and text along.
  StorePtr target = sysInfoStore("<old/>");
  EXPECT_EQ(swapVorlanXML(1, 1, target.get(), reader.get(), nullptr), 0);
  EXPECT_EQ(textField(target.get(), kSiKvaId), id);
  EXPECT_EQ(reader->doc, nullptr);
  EXPECT_TRUE(reader->text.empty());
}

TEST_F(StoreFileTest, LockAndReadFailures) {
  StorePtr store = fileStore("b.sinfo", "<s/>");
  // A just-created, empty file.
  ASSERT_EQ(lockVorlanXML(1, store.get(), nullptr), 0);
  EXPECT_STATUS(readVorlanXML(1, store.get(), nullptr), KEST_E_XML_READ);
  EXPECT_EQ(store->doc, nullptr);
  ASSERT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
  // Exclusive create on an existing file.
  EXPECT_STATUS(lockVorlanXML(1, store.get(), nullptr), KEST_E_XML_OPEN);
  // The file lock was released: the next lock goes through.
  ASSERT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
  // A system unlock that fails (its descriptor closed behind its back)
  // still releases everything.
  apr_os_file_t fd = -1;
  ASSERT_EQ(apr_os_file_get(&fd, store->file), APR_SUCCESS);
  close(fd);
  EXPECT_STATUS(unlockVorlanXML(store.get(), nullptr), KEST_E_XML_UNLOCK);
  EXPECT_EQ(store->file, nullptr);
  ASSERT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
  ASSERT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
  StorePtr nowhere = fileStore("missing-dir/c.sinfo");
  EXPECT_STATUS(lockVorlanXML(0, nowhere.get(), nullptr), KEST_E_XML_OPEN);
}

// Enciphers `plain` with a salt of its own; "" when that fails.
std::string encipher(const std::string& plain, std::string_view salt) {
  char* cipher = nullptr;
  if (payloadEncipherWithSalt(plain.c_str(), salt, &cipher) != 0) return "";
  std::string text = cipher;
  std::free(cipher);
  return text;
}

TEST_F(StoreFileTest, EachDamageGivesItsOwnCode) {
  std::string valid, plain;
  {
    StorePtr store = fileStore("v.sinfo", "<s><kvaid>abc</kvaid></s>");
    ASSERT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
    ASSERT_EQ(writeVorlanXML(1, store.get(), nullptr), 0);
    ASSERT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
    valid = readFile(dir_.file("v.sinfo"));
    plain = store->text;
  }
  // A file cut in half has lost its salt: its last 18 bytes, cipher text,
  // are taken for one. Whether they hold a NUL byte depends on the salt
  // the file was written with, so this row is written with a fixed one.
  std::string withFixedSalt = encipher(plain, "314159265358979323");
  std::string halved = withFixedSalt.substr(0, withFixedSalt.size() / 2);
  std::string halvedBytes = hexToBytes(halved);
  ASSERT_EQ(halvedBytes.find('\0', halvedBytes.size() - kSaltDigits),
            std::string::npos)
      << "the row needs a salt whose cut holds no NUL byte";
  std::string nulSalt = valid;
  nulSalt.replace(nulSalt.size() - 2, 2, "00");
  const std::string salt(kSaltDigits, '7');
  std::string withDtd =
      encipher("<!DOCTYPE s [<!ENTITY a \"aaaa\">]><s>&a;</s>", salt);
  // Sound documents of exactly the size limit, and of one byte more (an odd
  // last character, which the decipher would drop).
  std::size_t limitPlain = (kMaxStoreFileSize - 2 * kSaltDigits) / 2;
  std::string atLimit =
      encipher("<s>" + std::string(limitPlain - 7, 'x') + "</s>", salt);
  ASSERT_EQ(atLimit.size(), kMaxStoreFileSize);
  std::string overLimit = atLimit + "\n";
  std::string garbage(50 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    const char* name;
    std::string content;
    int rc;
  } cases[] = {
      // The tail taken for a salt holds no NUL: the rest deciphers into
      // bytes that do not parse.
      {"cut in half, the salt lost", halved, KEST_E_XML_READ},
      // Deciphers into the document's first 20 bytes.
      {"body cut short, the salt kept",
       valid.substr(0, 40) + valid.substr(valid.size() - 2 * kSaltDigits),
       KEST_E_XML_READ},
      {"a salt holding a NUL byte", nulSalt, KEST_E_CIPHER_KEY},
      {"nothing but a salt", valid.substr(valid.size() - 2 * kSaltDigits),
       KEST_E_CIPHER_KEY},
      // Every non-hex character reads as 0: a salt of NUL bytes.
      {"not hex", std::string(valid.size(), 'z'), KEST_E_CIPHER_KEY},
      // Deciphers well; the parser refuses the declaration.
      {"document type declaration", withDtd, KEST_E_XML_READ},
      {"sound, exactly the size limit", atLimit, 0},
      // Refused by their size before anything is deciphered.
      {"sound, one byte over the size limit", overLimit, KEST_E_XML_READ},
      {"50 MB of garbage", garbage, KEST_E_XML_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_.file("d.sinfo"), c.content);
    StorePtr store = fileStore("d.sinfo");
    ASSERT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
    EXPECT_STATUS(readVorlanXML(1, store.get(), nullptr), c.rc);
    EXPECT_EQ(store->doc != nullptr, c.rc == 0);
    EXPECT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
  }
}

TEST_F(StoreFileTest, SecondProcessWaitsForTheFile) {
  test::LockHolder holder(VORLAN_STORE_LOCKER, dir_.file("shared.sinfo"));
  ASSERT_EQ(holder.nextLine(), "locked");
  StorePtr store = fileStore("shared.sinfo");
  std::atomic<bool> acquired{false};
  // The thread that takes the file releases it: the file lock is a mutex.
  std::thread waiter([&] {
    EXPECT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
    acquired = true;
    EXPECT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired.load()) << "the other process holds the file";
  EXPECT_TRUE(holder.release());
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// The work directory is writable by every user: whatever another user
// planted under a store's name is refused, and nothing behind it touched.
TEST_F(StoreFileTest, PlantedNamesAreRefusedWithoutTouchingTheirTargets) {
  std::string target = dir_.file("precious.txt");
  writeFile(target, "the user's own file");
  ASSERT_EQ(symlink(target.c_str(), dir_.file("link.sinfo").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("made-through-a-link").c_str(),
                    dir_.file("dangling.sinfo").c_str()),
            0);
  ASSERT_EQ(mkfifo(dir_.file("fifo.sinfo").c_str(), 0666), 0);
  ASSERT_EQ(mkdir(dir_.file("dir.sinfo").c_str(), 0777), 0);
  for (const char* name :
       {"link.sinfo", "dangling.sinfo", "fifo.sinfo", "dir.sinfo"}) {
    SCOPED_TRACE(name);
    StorePtr store = fileStore(name, "<s/>");
    EXPECT_STATUS(lockVorlanXML(0, store.get(), nullptr), KEST_E_XML_OPEN);
    EXPECT_EQ(store->file, nullptr);
  }
  EXPECT_EQ(readFile(target), "the user's own file");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("made-through-a-link")));
  // The file lock was given back each time.
  StorePtr store = fileStore("plain.sinfo", "<s/>");
  ASSERT_STATUS(lockVorlanXML(0, store.get(), nullptr), KEST_OK);
  EXPECT_STATUS(unlockVorlanXML(store.get(), nullptr), KEST_OK);
}

TEST_F(StoreFileTest, FilesLargerThanAStoreCanBeAreRefusedUnread) {
  // A real store file holds about 1 KiB; 64 KiB is the most read.
  constexpr std::size_t kMost = 64 * 1024;
  for (std::size_t size : {kMost, kMost + 1}) {
    SCOPED_TRACE(size);
    std::string xml = "<s>" + std::string(size - 7, 'a') + "</s>";
    ASSERT_EQ(xml.size(), size);
    writeFile(dir_.file("big.sinfo"), xml);
    StorePtr store = fileStore("big.sinfo");
    ASSERT_STATUS(lockVorlanXML(0, store.get(), nullptr), KEST_OK);
    EXPECT_STATUS(readVorlanXML(0, store.get(), nullptr),
                  size <= kMost ? KEST_OK : KEST_E_XML_READ);
    EXPECT_STATUS(unlockVorlanXML(store.get(), nullptr), KEST_OK);
  }
}

// A process stopped while it holds a store file must not hang the others:
// the wait is bounded and then reported.
TEST_F(StoreFileTest, WaitingForAnotherProcessIsBounded) {
  auto holder = std::make_unique<test::LockHolder>(VORLAN_STORE_LOCKER,
                                                   dir_.file("held.sinfo"));
  ASSERT_EQ(holder->nextLine(), "locked");
  StorePtr store = fileStore("held.sinfo");
  store->lockPatience = 300 * 1000;
  auto started = std::chrono::steady_clock::now();
  std::future<int> waited = std::async(std::launch::async, [&] {
    return lockVorlanXML(0, store.get(), nullptr);
  });
  if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    holder.reset();  // lets a wait without bound end, to report it
  int rc = waited.get();
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_NE(holder, nullptr) << "the wait had no bound";
  EXPECT_STATUS(rc, KEST_E_XML_LOCK);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_EQ(store->file, nullptr);
  EXPECT_TRUE(holder->release());
  ASSERT_STATUS(lockVorlanXML(0, store.get(), nullptr), KEST_OK);
  EXPECT_STATUS(unlockVorlanXML(store.get(), nullptr), KEST_OK);
}

// Two stores of one process on one file exclude each other through the
// per-path mutex, and where APR locks with flock(2), whose lock belongs to
// the open file rather than the process, through the file lock as well:
// these tests fail only when both are gone.
TEST_F(StoreFileTest, TwoStoresOfOneProcessTakeTheFileInTurn) {
  StorePtr first = fileStore("one.sinfo");
  StorePtr second = fileStore("one.sinfo");
  std::mutex eventsMutex;
  std::vector<std::string> events;
  auto record = [&](const char* event) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(event);
  };
  std::atomic<bool> firstHolds{false}, secondTries{false};
  // Each store is locked and unlocked on one thread of its own.
  std::thread holder([&] {
    EXPECT_EQ(lockVorlanXML(0, first.get(), nullptr), 0);
    record("first locked");
    firstHolds = true;
    while (!secondTries) std::this_thread::yield();
    // Time for the second lock to get through, were it not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    record("first unlocks");
    EXPECT_EQ(unlockVorlanXML(first.get(), nullptr), 0);
  });
  while (!firstHolds) std::this_thread::yield();
  std::thread waiter([&] {
    secondTries = true;
    EXPECT_EQ(lockVorlanXML(0, second.get(), nullptr), 0);
    record("second locked");
    EXPECT_EQ(unlockVorlanXML(second.get(), nullptr), 0);
  });
  holder.join();
  waiter.join();
  EXPECT_EQ(events, (std::vector<std::string>{"first locked", "first unlocks",
                                              "second locked"}));
}

TEST_F(StoreFileTest, UpdatesThroughStoresOfOneProcessAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  {
    StorePtr store = fileStore("count.sinfo", "<s/>");
    std::uint64_t zero = 0;
    ASSERT_EQ(setSysInfoField(1, &zero, store.get(), kSiSysInfoDate, nullptr),
              0);
    ASSERT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
    ASSERT_EQ(writeVorlanXML(1, store.get(), nullptr), 0);
    ASSERT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
  }
  // Each thread counts up through a store of its own on the one file.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      StorePtr store = fileStore("count.sinfo");
      for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(lockVorlanXML(0, store.get(), nullptr), 0);
        std::uint64_t count = 0;
        EXPECT_EQ(readVorlanXML(1, store.get(), nullptr), 0);
        EXPECT_EQ(
            getSysInfoField(1, &count, store.get(), kSiSysInfoDate, nullptr),
            0);
        ++count;
        EXPECT_EQ(
            setSysInfoField(1, &count, store.get(), kSiSysInfoDate, nullptr),
            0);
        EXPECT_EQ(writeVorlanXML(1, store.get(), nullptr), 0);
        EXPECT_EQ(unlockVorlanXML(store.get(), nullptr), 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  StorePtr reader = fileStore("count.sinfo");
  ASSERT_EQ(lockVorlanXML(0, reader.get(), nullptr), 0);
  ASSERT_EQ(readVorlanXML(1, reader.get(), nullptr), 0);
  ASSERT_EQ(unlockVorlanXML(reader.get(), nullptr), 0);
  std::uint64_t count = 0;
  EXPECT_EQ(getSysInfoField(1, &count, reader.get(), kSiSysInfoDate, nullptr),
            0);
  EXPECT_EQ(count, std::uint64_t{kThreads * kRounds});
}

}  // namespace
}  // namespace vorlan

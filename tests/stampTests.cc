// vorlan-stamp against copies of the built library. Every check runs real
// processes: the tool itself, and a probe that loads the stamped copy the
// way an application does and reports the file name the library derives
// from the stamped IDs.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/stampRecord.h"
#include "testUtil.h"

// The parent's environment, which run copies into every child except for its HOME entry.
extern char** environ;

namespace vorlan {
namespace {

namespace fs = std::filesystem;

// Paths supplied at build time: the built library, the stamping tool and the probe. Tests stamp
// copies or crafted files, and only read kLibrary itself.
constexpr const char* kLibrary = VORLAN_LIBRARY_FILE;
constexpr const char* kTool = VORLAN_STAMP_TOOL;
constexpr const char* kProbe = VORLAN_STAMP_PROBE;

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string, which
// is why the refusal test asserts its content is non-empty.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and rewrites the file in place. A failed ASSERT here returns only from this helper;
// the failure is recorded, but the calling test goes on.
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The offset of the one valid stamp record in a file's bytes, found
// without the tool's ELF parsing so that the two cannot share a mistake.
std::optional<std::size_t> recordOffset(const std::string& bytes) {
  // Holds the first valid record seen. A second valid one makes the result empty, so a file with
  // two records counts as having none.
  std::optional<std::size_t> found;
  const std::string_view magic(kStampMagic, sizeof kStampMagic);
  // Each search resumes one byte after the last match, so overlapping occurrences of the magic are
  // also tried.
  for (std::size_t at = bytes.find(magic); at != std::string::npos;
       at = bytes.find(magic, at + 1)) {
    // A match too close to the end to hold a whole record ends the search, since every later match
    // is even closer.
    if (bytes.size() - at < sizeof(StampRecord)) break;
    StampRecord r;
    // Copied into an aligned local rather than cast in place, because the match can sit at any
    // byte offset.
    std::memcpy(&r, bytes.data() + at, sizeof r);
    // The magic text may also occur outside the record; such copies fail validation and are
    // skipped.
    if (!stampRecordValid(r)) continue;
    if (found) return std::nullopt;
    found = at;
  }
  return found;
}

// The name the library gives its files for IDs whose decimal text is
// `text`: the first 2 * L hex characters of that text's SHA-1.
std::string expectedStem(const std::string& text) {
  // SHA-1 gives 20 bytes, so the hex text has 40 characters.
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // High nibble first, lowercase digits.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  // substr clamps at the end. "1200345" (7 characters) keeps the first 14 hex digits, and the
  // 20-character "18446744071562067968" keeps all 40.
  return hex.substr(0, 2 * text.size());
}

// What a child process left behind: its exit status and its captured stdout and stderr text.
struct Outcome {
  int exitCode = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// A minimal ELF64 file with a section table of [null, .shstrtab,
// .vorlan_stamp] and a valid record; `damage` then breaks one header value.
using Damage = void (*)(Elf64_Ehdr&, Elf64_Shdr*);
std::string craftElf(Damage damage) {
  // The leading NUL puts ".shstrtab" at offset 1 and the stamp section's name at offset 11. The
  // NUL after that name is not in `names` but comes from the zero-filled output, counted by the +1
  // in sh_size.
  const std::string names = std::string("\0.shstrtab\0", 11) + kStampSection;
  const std::size_t namesAt = sizeof(Elf64_Ehdr);
  // The record is placed after the string table and its final NUL, rounded up to 8. With a
  // 13-character section name, names has 24 bytes, and 64 + 24 + 1 = 89 rounds up to 96.
  const std::size_t recordAt = (namesAt + names.size() + 1 + 7) / 8 * 8;
  // The section headers follow the record directly and end the file.
  const std::size_t headersAt = recordAt + sizeof(StampRecord);

  // Zero-initialised, so there are no program headers. Only the fields a section-table reader
  // needs are set.
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_shoff = headersAt;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 1;
  // sh[0] stays the all-zero null section unless a damage function uses it for extended numbering.
  Elf64_Shdr sh[3]{};
  // sh_name 1 is the offset of ".shstrtab" in the table; the size includes the terminating NUL.
  sh[1] = {.sh_name = 1,
           .sh_type = SHT_STRTAB,
           .sh_offset = namesAt,
           .sh_size = names.size() + 1,
           .sh_addralign = 1};
  // Offset 11 names the stamp section. The alignment of 8 matches recordAt.
  sh[2] = {.sh_name = 11,
           .sh_type = SHT_PROGBITS,
           .sh_flags = SHF_ALLOC,
           .sh_offset = recordAt,
           .sh_size = sizeof(StampRecord),
           .sh_addralign = 8};
  // A record with fixed, recognisable values, so a later show can tell that fields not given to
  // set were kept.
  StampRecord record{.magic = "VORLAN-STAMP",
                     .layoutVersion = kStampLayoutVersion,
                     .customerId = 7,
                     .productId = 8,
                     .maxCacheSize = 100,
                     .maxLogSize = 200,
                     .host = "host.example",
                     .suffix = "/path"};
  // The checksum is computed last, over the filled-in record, and damage touches only headers.
  // Refusals of crafted files therefore come from their headers, never from the record.
  record.checksum = stampChecksum(record);
  // Damage runs after the layout is fixed. Bytes are placed at namesAt, recordAt and headersAt,
  // not at the (possibly broken) header values, so the file keeps its shape.
  if (damage != nullptr) damage(eh, sh);

  // Zero-filled, so every gap and the byte after the names is NUL.
  std::string bytes(headersAt + sizeof sh, '\0');
  std::memcpy(bytes.data(), &eh, sizeof eh);
  std::memcpy(bytes.data() + namesAt, names.data(), names.size());
  std::memcpy(bytes.data() + recordAt, &record, sizeof record);
  std::memcpy(bytes.data() + headersAt, sh, sizeof sh);
  return bytes;
}

// Each test gets a fresh temporary root holding lib, home and capture directories; TearDown
// removes the whole root.
class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when set and non-empty.
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                          "/stampTests-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place in pattern's buffer and creates the directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    // capture sits outside libDir, so run's output files never show up in libDirEntries.
    for (const fs::path& dir : {libDir(), home(), root_ / "capture"})
      fs::create_directory(dir);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps cleanup from throwing. An empty root_ means SetUp failed
    // before creating anything.
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // Where the files under test live; nothing else is put there, so any
  // other entry is a leftover of the tool.
  fs::path libDir() const { return root_ / "lib"; }
  // HOME for every child; probePath expects the library's files under it.
  fs::path home() const { return root_ / "home"; }

  // overwrite_existing lets a test copy the library again under the same name.
  fs::path copyLibrary(const std::string& name = "libVorlan.so") {
    fs::path copy = libDir() / name;
    fs::copy_file(kLibrary, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  // Runs `argv` with HOME pointing into the test directory; `fileLimit`
  // caps how large the child may make any file.
  Outcome run(const std::vector<std::string>& argv,
              rlim_t fileLimit = RLIM_INFINITY) {
    // HOME comes first and every inherited HOME entry is dropped, so the child sees exactly one.
    std::vector<std::string> env{"HOME=" + home().string()};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
    // The pointers point into `texts`, so args and env must stay alive until execve. Both are
    // locals of this function.
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> p;
      for (std::string& t : texts) p.push_back(t.data());
      p.push_back(nullptr);
      return p;
    };
    // A mutable copy, because execve takes char* and a const string yields only const char*.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args), envp = pointers(env);
    // Output goes to files rather than pipes: nothing to drain, no
    // deadlock when a child fills one stream while we read the other.
    const std::string outFile = (root_ / "capture" / "out").string();
    const std::string errFile = (root_ / "capture" / "err").string();

    pid_t pid = fork();
    if (pid == 0) {
      // Each run truncates the capture files, so an Outcome holds only its own child's output.
      int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 126 marks a failed setup and 127 a failed execve; both use _exit so the forked copy runs
      // none of the parent's exit handlers or destructors.
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
      if (fileLimit != RLIM_INFINITY) {
        // Over the limit write() then fails with EFBIG instead of the
        // signal killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both set, so the child cannot raise its own limit back.
        rlimit limit{fileLimit, fileLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      }
      // execve does no PATH search, so argp[0] must be a path, as kTool and kProbe are.
      execve(argp[0], argp.data(), envp.data());
      _exit(127);
    }
    Outcome outcome;
    // EXPECT rather than ASSERT because this function returns a value. A failed fork leaves
    // exitCode at -1.
    EXPECT_GT(pid, 0) << std::strerror(errno);
    int status = 0;
    // Death by signal or a failed waitpid also leaves exitCode at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      outcome.exitCode = WEXITSTATUS(status);
    // Read only after the child has exited, so the files are complete.
    outcome.out = readBytes(outFile);
    outcome.err = readBytes(errFile);
    return outcome;
  }

  Outcome stamp(const std::vector<std::string>& args,
                rlim_t fileLimit = RLIM_INFINITY) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, fileLimit);
  }

  // The probe takes the library's path as its only argument.
  Outcome probe(const fs::path& library) {
    return run({kProbe, library.string()});
  }

  // What the probe prints for a library whose IDs have the decimal text
  // `text`; the library joins its directory and the name with one more
  // slash.
  std::string probePath(const std::string& text) const {
    // For the text "0" this yields home + "/.kestavorn//" + the first two hex digits of SHA-1("0")
    // + ".log", followed by the newline the probe prints.
    return home().string() + "/.kestavorn/" + "/" + expectedStem(text) +
           ".log\n";
  }

  // Sorted, so comparisons do not depend on directory order. Anything the tool leaves behind in
  // libDir appears here.
  std::vector<std::string> libDirEntries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(libDir()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Empty until SetUp has created the temporary directory.
  fs::path root_;
};

// The `key: value` lines `show` prints, in order.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // getline splits on newlines; a final newline adds no empty last entry.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Parameterized cases are named by their `name` member, in test names and
// when gtest prints a case.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  // gtest accepts only letters, digits and underscores in these names, which every case name here
  // keeps to.
  return info.param.name;
}
// Constrained to types with a name member. Found through argument-dependent lookup because the
// case structs share this namespace.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// --- The probe names its files after the stamped IDs -----------------------

struct PathCase {
  const char* name;
  std::optional<std::uint32_t> customer;  // nothing: the library as built
  // Only used when customer is set.
  std::uint32_t product;
  const char* decimal;  // the decimal text the library hashes
};

class StampedLibrary : public StampTest,
                       public ::testing::WithParamInterface<PathCase> {};

TEST_P(StampedLibrary, ProbeFindsFilesNamedAfterTheIds) {
  const PathCase& c = GetParam();
  // The as-built row expects "1200345", that is 12 * 100000 + 345, so it holds only for a library
  // built with those IDs.
  if (!c.customer &&
      (VORLAN_BUILT_CUSTOMER_ID != 12 || VORLAN_BUILT_PRODUCT_ID != 345))
    GTEST_SKIP() << "the library was built with other IDs than 12/345";
  fs::path library = copyLibrary();
  // Without a customer the copy keeps the record it was built with.
  if (c.customer) {
    Outcome set = stamp({"set", library.string(), "--customer-id",
                         std::to_string(*c.customer), "--product-id",
                         std::to_string(c.product)});
    ASSERT_EQ(set.exitCode, 0) << set.err;
  }
  Outcome p = probe(library);
  EXPECT_EQ(p.exitCode, 0) << p.err;
  // For example 21474 * 100000 + 83648 = 2^31 wraps to -2^31, and sign-extended and read as
  // unsigned that is 2^64 - 2^31 = 18446744071562067968. Likewise 5000000001 - 2^32 = 705032705,
  // and 9999999999 - 2 * 2^32 = 1410065407.
  EXPECT_EQ(p.out, probePath(c.decimal));
}

// Texts worked out by hand: customer * 100000 + product in 32-bit two's
// complement, printed as its sign-extended 64-bit value, unsigned.
INSTANTIATE_TEST_SUITE_P(
    Ids, StampedLibrary,
    ::testing::Values(PathCase{"AsBuilt", std::nullopt, 0, "1200345"},
                      PathCase{"Customer21474Product83648", 21474, 83648,
                               "18446744071562067968"},
                      PathCase{"Customer50000Product1", 50000, 1, "705032705"},
                      PathCase{"Customer99999Product99999", 99999, 99999,
                               "1410065407"},
                      PathCase{"Customer0Product0", 0, 0, "0"}),
    caseName<PathCase>);

// --- show and set on a good library ----------------------------------------

using StampTool = StampTest;

TEST_F(StampTool, ShowPrintsEveryFieldSetWrote) {
  fs::path library = copyLibrary();
  // Every value is at the largest the tool accepts: the refusal cases show one more of each is
  // rejected, with a 127-character host and a 255-character suffix.
  Outcome set =
      stamp({"set", library.string(), "--customer-id", "21474", "--product-id",
             "83648", "--flags", "4294967295", "--max-cache", "2147483647",
             "--max-log", "0", "--host", std::string(127, 'h'), "--suffix",
             "/" + std::string(254, 's')});
  ASSERT_EQ(set.exitCode, 0) << set.err;

  Outcome show = stamp({"show", library.string()});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  std::vector<std::string> got = lines(show.out);
  // Exactly eleven lines: nine fields, then the checksum and its verdict.
  ASSERT_EQ(got.size(), 11u) << show.out;
  EXPECT_EQ(got[0], "magic: VORLAN-STAMP");
  EXPECT_EQ(got[1], "layout-version: 1");
  EXPECT_EQ(got[2], "customer-id: 21474");
  EXPECT_EQ(got[3], "product-id: 83648");
  EXPECT_EQ(got[4], "flags: 4294967295");
  EXPECT_EQ(got[5], "max-cache: 2147483647");
  EXPECT_EQ(got[6], "max-log: 0");
  EXPECT_EQ(got[7], "host: " + std::string(127, 'h'));
  EXPECT_EQ(got[8], "suffix: /" + std::string(254, 's'));
  // The checksum value is not predicted; rfind from position 0 is a prefix test.
  EXPECT_EQ(got[9].rfind("checksum: 0x", 0), 0u) << got[9];
  EXPECT_EQ(got[10], "checksum-valid: yes");

  // The library agrees with the tool's checksum.
  Outcome p = probe(library);
  EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
  // The probe loads the library, so this passes only if the library also accepts the tool's
  // checksum.
  EXPECT_EQ(p.out, probePath("18446744071562067968"));
}

TEST_F(StampTool, SetKeepsFieldsNotGiven) {
  fs::path library = copyLibrary();
  ASSERT_EQ(
      stamp({"set", library.string(), "--customer-id", "1", "--product-id", "2",
             "--flags", "3", "--max-cache", "4", "--max-log", "5", "--host",
             "kept.example", "--suffix", "/kept"})
          .exitCode,
      0);
  // A second stamp over a longer host first: shorter texts must not leave
  // a tail of the old one.
  ASSERT_EQ(stamp({"set", library.string(), "--customer-id", "50000",
                   "--product-id", "1", "--host", "k.example"})
                .exitCode,
            0);

  Outcome show = stamp({"show", library.string()});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  std::vector<std::string> got = lines(show.out);
  // At least, not exactly, so a longer show output does not hide these field checks.
  ASSERT_GE(got.size(), 11u) << show.out;
  EXPECT_EQ(got[2], "customer-id: 50000");
  EXPECT_EQ(got[3], "product-id: 1");
  EXPECT_EQ(got[4], "flags: 3");
  EXPECT_EQ(got[5], "max-cache: 4");
  EXPECT_EQ(got[6], "max-log: 5");
  EXPECT_EQ(got[7], "host: k.example");
  EXPECT_EQ(got[8], "suffix: /kept");
  EXPECT_EQ(got[10], "checksum-valid: yes");

  std::string bytes = readBytes(library);
  std::optional<std::size_t> at = recordOffset(bytes);
  ASSERT_TRUE(at);
  StampRecord r;
  std::memcpy(&r, bytes.data() + *at, sizeof r);
  // The raw field must be "k.example" followed only by NUL bytes, with nothing left of
  // "kept.example".
  EXPECT_EQ(std::string(r.host, sizeof r.host),
            "k.example" + std::string(sizeof r.host - 9, '\0'));
}

TEST_F(StampTool, SetRewritesOnlyTheRecordAndKeepsTheMode) {
  fs::path library = copyLibrary();
  // An unusual mode, which a replaced file would not keep by chance.
  fs::permissions(library, fs::perms(0751));
  const std::string before = readBytes(library);
  // The offset is taken before stamping, so the bytes around the record can be compared
  // afterwards.
  std::optional<std::size_t> at = recordOffset(before);
  ASSERT_TRUE(at) << "no single valid record in the built library";

  // Through a symbolic link: the link stays, its target is stamped.
  fs::path link = libDir() / "link.so";
  // The target is relative and resolves inside libDir.
  fs::create_symlink(library.filename(), link);
  Outcome set = stamp(
      {"set", link.string(), "--customer-id", "99999", "--product-id", "0"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_TRUE(fs::is_symlink(link));

  const std::string after = readBytes(library);
  // Only the record's bytes may change; the size and every byte before and after it must stay the
  // same.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, *at), before.substr(0, *at));
  EXPECT_EQ(after.substr(*at + sizeof(StampRecord)),
            before.substr(*at + sizeof(StampRecord)));
  EXPECT_NE(after.substr(*at, sizeof(StampRecord)),
            before.substr(*at, sizeof(StampRecord)));
  // The stamped file still has exactly one valid record, at the same offset.
  EXPECT_EQ(recordOffset(after), at);
  EXPECT_EQ(fs::status(library).permissions() & fs::perms::mask,
            fs::perms(0751));
  // No temporary file is left beside the library, and the link itself remains.
  EXPECT_EQ(libDirEntries(),
            (std::vector<std::string>{"libVorlan.so", "link.so"}));
}

TEST_F(StampTool, SetAcceptsMinimalElfFiles) {
  // The well-formed counterparts of the damaged files refused below.
  struct Variant {
    const char* name;
    Damage change;
  } variants[] = {
      {"plain", nullptr},
      // The form for files of 0xff00 sections or more: the count and the
      // string table index are kept in the first section header.
      {"extended numbering", [](Elf64_Ehdr& e, Elf64_Shdr* s) {
         // The real count (3) and string-table index (1) move into the null section header, and
         // the ELF header points there.
         s[0].sh_size = e.e_shnum;
         s[0].sh_link = e.e_shstrndx;
         e.e_shnum = 0;
         e.e_shstrndx = SHN_XINDEX;
       }}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // The same name is rewritten for each variant.
    fs::path file = libDir() / "minimal.so";
    writeBytes(file, craftElf(v.change));
    Outcome set = stamp(
        {"set", file.string(), "--customer-id", "5", "--product-id", "6"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    Outcome show = stamp({"show", file.string()});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    std::vector<std::string> got = lines(show.out);
    ASSERT_GE(got.size(), 11u) << show.out;
    EXPECT_EQ(got[2], "customer-id: 5");
    EXPECT_EQ(got[3], "product-id: 6");
    // set was given only the IDs, so the crafted record's host must survive.
    EXPECT_EQ(got[7], "host: host.example");
    EXPECT_EQ(got[10], "checksum-valid: yes");
  }
}

// A file-size limit of half the library lets the tool start its copy but not finish it.
TEST_F(StampTool, FailedWriteLeavesTheOriginal) {
  fs::path library = copyLibrary();
  const std::string before = readBytes(library);
  // Too small a file size limit for the temporary copy: the write fails
  // halfway through.
  Outcome set = stamp(
      {"set", library.string(), "--customer-id", "1", "--product-id", "1"},
      before.size() / 2);
  EXPECT_NE(set.exitCode, 0);
  // The tool must report the failed write, leave the library byte for byte as it was, and remove
  // its partial copy.
  EXPECT_NE(set.err.find("cannot write"), std::string::npos) << set.err;
  EXPECT_EQ(readBytes(library), before);
  EXPECT_EQ(libDirEntries(), std::vector<std::string>{"libVorlan.so"});
}

// --- Refusals: nothing changes ---------------------------------------------

std::string builtLibrary() { return readBytes(kLibrary); }

// The built library with one byte of its record changed.
template <std::size_t Offset, char Xor>
std::string damagedLibrary() {
  // Flips bits of one byte at Offset within the record. If no single valid record is found, the
  // library is returned unchanged.
  std::string bytes = builtLibrary();
  std::optional<std::size_t> at = recordOffset(bytes);
  if (at) bytes[*at + Offset] ^= Xor;
  return bytes;
}

// One set invocation the tool must refuse. Rows that omit showRefuses leave it false, so show must
// still succeed on their file.
struct Refusal {
  const char* name;
  std::string (*content)();  // the target file
  std::vector<std::string> options;
  const char* message;  // part of what the tool must say
  bool showRefuses;     // the file itself is unusable, not only the options
};

// The smallest valid ID options, added to cases that test something else.
const std::vector<std::string> kIds{"--customer-id", "1", "--product-id", "1"};

std::vector<std::string> idsAnd(std::vector<std::string> more) {
  std::vector<std::string> all = kIds;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

class StampRefusal : public StampTest,
                     public ::testing::WithParamInterface<Refusal> {};

TEST_P(StampRefusal, LeavesTheFileAsItWas) {
  const Refusal& c = GetParam();
  fs::path target = libDir() / "target.so";
  // Each content function builds its bytes afresh.
  const std::string before = c.content();
  ASSERT_FALSE(before.empty());
  writeBytes(target, before);

  std::vector<std::string> args{"set", target.string()};
  args.insert(args.end(), c.options.begin(), c.options.end());
  Outcome set = stamp(args);
  EXPECT_NE(set.exitCode, 0) << set.out;
  EXPECT_NE(set.err.find(c.message), std::string::npos)
      << "stderr: " << set.err;
  // A refusal must leave the target's bytes as they were and no extra file in libDir.
  EXPECT_EQ(readBytes(target), before);
  EXPECT_EQ(libDirEntries(), std::vector<std::string>{"target.so"});

  Outcome show = stamp({"show", target.string()});
  // When only the options were bad, the file is fine and show must work on it.
  if (c.showRefuses) {
    EXPECT_NE(show.exitCode, 0) << show.out;
    EXPECT_NE(show.err.find(c.message), std::string::npos)
        << "stderr: " << show.err;
  } else {
    EXPECT_EQ(show.exitCode, 0) << show.err;
  }
}

// Option rows use the intact built library; file rows pair each kind of broken file with the words
// the tool's message must contain.
INSTANTIATE_TEST_SUITE_P(
    Set, StampRefusal,
    ::testing::Values(
        // Options.
        Refusal{"CustomerIdAbove99999",
                builtLibrary,
                {"--customer-id", "100000", "--product-id", "1"},
                "99999"},
        Refusal{"ProductIdAbove99999",
                builtLibrary,
                {"--customer-id", "1", "--product-id", "100000"},
                "99999"},
        Refusal{"CustomerIdNotANumber",
                builtLibrary,
                {"--customer-id", "abc", "--product-id", "1"},
                "abc"},
        Refusal{"CustomerIdWithTrailingText",
                builtLibrary,
                {"--customer-id", "12x", "--product-id", "1"},
                "12x"},
        Refusal{"CustomerIdEmpty",
                builtLibrary,
                {"--customer-id", "", "--product-id", "1"},
                "--customer-id"},
        Refusal{"ProductIdNegative",
                builtLibrary,
                {"--customer-id", "1", "--product-id", "-1"},
                "negative"},
        Refusal{
            "ProductIdBeyond64Bits",
            builtLibrary,
            {"--customer-id", "1", "--product-id", "99999999999999999999999"},
            "--product-id"},
        Refusal{"FlagsBeyond32Bits", builtLibrary,
                idsAnd({"--flags", "4294967296"}), "--flags"},
        Refusal{"MaxCacheBeyondInt32", builtLibrary,
                idsAnd({"--max-cache", "2147483648"}), "--max-cache"},
        Refusal{"MaxLogNegative", builtLibrary, idsAnd({"--max-log", "-1"}),
                "--max-log"},
        Refusal{"Host128Characters", builtLibrary,
                idsAnd({"--host", std::string(128, 'h')}), "--host"},
        Refusal{"Suffix256Characters", builtLibrary,
                idsAnd({"--suffix", std::string(256, 's')}), "--suffix"},
        Refusal{"CustomerIdMissing",
                builtLibrary,
                {"--product-id", "1"},
                "--customer-id"},
        Refusal{"ProductIdMissing",
                builtLibrary,
                {"--customer-id", "1"},
                "--product-id"},
        Refusal{"UnknownOption", builtLibrary, idsAnd({"--colour", "red"}),
                "--colour"},
        Refusal{"OptionWithoutValue", builtLibrary, idsAnd({"--host"}),
                "--host"},
        // Files.
        Refusal{"TextFile", [] { return std::string(1000, 'x'); }, kIds, "ELF",
                true},
        Refusal{"ElfWithoutSection", [] { return readBytes("/bin/true"); },
                kIds, ".vorlan_stamp", true},
        Refusal{"ShorterThanElfHeader",
                [] { return builtLibrary().substr(0, 40); }, kIds, "ELF", true},
        Refusal{"TruncatedElf",
                [] {
                  std::string b = builtLibrary();
                  // Half the library: the ELF header survives but the section table no longer
                  // fits.
                  return b.substr(0, b.size() / 2);
                },
                kIds, "truncated", true},
        Refusal{"ThirtyTwoBitElf",
                [] {
                  std::string b = builtLibrary();
                  // Only the class byte changes; the rest is still a 64-bit layout.
                  b[EI_CLASS] = ELFCLASS32;
                  return b;
                },
                kIds, "64-bit", true},
        Refusal{"WrongMagic", damagedLibrary<0, 0x20>, kIds, "magic", true},
        Refusal{"WrongLayoutVersion",
                damagedLibrary<offsetof(StampRecord, layoutVersion), 0x02>,
                kIds, "layout version", true},
        // Carrying the other fields of a damaged record over would bless
        // them with a fresh checksum.
        Refusal{"DamagedRecord",
                damagedLibrary<offsetof(StampRecord, host), 0x01>, kIds,
                "checksum"},
        // Hostile section headers.
        Refusal{"SectionTooSmall",
                [] {
                  return craftElf([](Elf64_Ehdr&, Elf64_Shdr* s) {
                    // One byte too small to hold a record.
                    s[2].sh_size = sizeof(StampRecord) - 1;
                  });
                },
                kIds, "too small", true},
        Refusal{"SectionWithoutContent",
                [] {
                  return craftElf([](Elf64_Ehdr&, Elf64_Shdr* s) {
                    // A NOBITS section has no bytes in the file, so it holds no record.
                    s[2].sh_type = SHT_NOBITS;
                  });
                },
                kIds, "too small", true},
        Refusal{"SectionBeyondEnd",
                [] {
                  return craftElf([](Elf64_Ehdr&, Elf64_Shdr* s) {
                    // Adding the record's size to this offset overflows 64 bits.
                    s[2].sh_offset = ~0ull - 100;
                  });
                },
                kIds, "beyond the end", true},
        Refusal{"SectionNameBeyondStringTable",
                [] {
                  return craftElf([](Elf64_Ehdr&, Elf64_Shdr* s) {
                    // A name offset far past the end of the string table.
                    s[2].sh_name = 0xffffff00u;
                  });
                },
                kIds, "broken", true},
        Refusal{"StringTableBeyondEnd",
                [] {
                  // The largest possible size, far beyond the file.
                  return craftElf(
                      [](Elf64_Ehdr&, Elf64_Shdr* s) { s[1].sh_size = ~0ull; });
                },
                kIds, "broken", true},
        Refusal{"StringTableWithoutTerminator",
                [] {
                  return craftElf([](Elf64_Ehdr&, Elf64_Shdr* s) {
                    // The table now ends at offset 14, three bytes into the name that starts at
                    // 11, so that name has no NUL inside the table.
                    s[1].sh_size = 14;  // cuts ".vorlan_stamp" short
                  });
                },
                kIds, "broken", true},
        Refusal{"StringTableIndexOutOfRange",
                [] {
                  // Index 3 equals e_shnum, one past the last section.
                  return craftElf(
                      [](Elf64_Ehdr& e, Elf64_Shdr*) { e.e_shstrndx = 3; });
                },
                kIds, "broken", true},
        Refusal{"SectionHeadersBeyondEnd",
                [] {
                  return craftElf([](Elf64_Ehdr& e, Elf64_Shdr*) {
                    // Headers near the top of the 64-bit range: offset plus table size overflows.
                    e.e_shoff = ~0ull - 8;
                  });
                },
                kIds, "truncated", true},
        Refusal{"TooManySections",
                [] {
                  // 0xffff headers of 64 bytes need about 4 MiB, far more than the file holds.
                  return craftElf(
                      [](Elf64_Ehdr& e, Elf64_Shdr*) { e.e_shnum = 0xffff; });
                },
                kIds, "truncated", true},
        Refusal{"HugeExtendedSectionCount",
                [] {
                  return craftElf([](Elf64_Ehdr& e, Elf64_Shdr* s) {
                    e.e_shnum = 0;
                    // With e_shnum 0 the count is read from sh[0]; this count times 64 bytes
                    // overflows 64 bits.
                    s[0].sh_size = ~0ull / 8;
                  });
                },
                kIds, "truncated", true},
        Refusal{"ShortSectionHeaderEntries",
                [] {
                  return craftElf([](Elf64_Ehdr& e, Elf64_Shdr*) {
                    // 56-byte entries, shorter than an Elf64_Shdr.
                    e.e_shentsize = sizeof(Elf64_Shdr) - 8;
                  });
                },
                kIds, "broken", true},
        Refusal{"TwoStampSections",
                [] {
                  return craftElf([](Elf64_Ehdr&, Elf64_Shdr* s) {
                    s[1].sh_name = 11;  // names the string table the same
                  });
                },
                kIds, "more than one", true}),
    caseName<Refusal>);

// --- A damaged record stops the library from opening ------------------------

struct DamageCase {
  // The byte to flip, given as an offset from the start of the record.
  const char* name;
  std::size_t offset;  // of the flipped byte in the record
};

class StampDamage : public StampTest,
                    public ::testing::WithParamInterface<DamageCase> {};

// The copy is stamped and shown to open first, so the failure afterwards comes from the flipped
// byte alone.
TEST_P(StampDamage, LibraryRefusesToOpen) {
  fs::path library = copyLibrary();
  Outcome set = stamp({"set", library.string(), "--customer-id", "21474",
                       "--product-id", "83648"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  Outcome good = probe(library);
  ASSERT_EQ(good.exitCode, 0) << good.out << good.err;

  std::string bytes = readBytes(library);
  std::optional<std::size_t> at = recordOffset(bytes);
  ASSERT_TRUE(at);
  // XOR with 0xff inverts every bit, so the byte always changes whatever it held.
  bytes[*at + GetParam().offset] ^= static_cast<char>(0xff);
  writeBytes(library, bytes);

  Outcome bad = probe(library);
  // The probe is expected to exit with 1 and print the code KestLibOpen returned.
  EXPECT_EQ(bad.exitCode, 1) << bad.err;
  EXPECT_EQ(bad.out,
            "KestLibOpen: " + std::to_string(KEST_E_STAMP_INVALID) + "\n");
}

// Besides the first byte of each field, rows flip inner bytes of multi-byte fields and the last
// bytes of host and suffix, past any stamped text. Passing shows the library's check covers those
// bytes as well.
INSTANTIATE_TEST_SUITE_P(
    Record, StampDamage,
    ::testing::Values(
        DamageCase{"Magic", 0},
        DamageCase{"LayoutVersion", offsetof(StampRecord, layoutVersion)},
        DamageCase{"CustomerId", offsetof(StampRecord, customerId)},
        DamageCase{"ProductId", offsetof(StampRecord, productId) + 3},
        DamageCase{"Flags", offsetof(StampRecord, flags)},
        DamageCase{"MaxCacheSize", offsetof(StampRecord, maxCacheSize)},
        DamageCase{"MaxLogSize", offsetof(StampRecord, maxLogSize) + 1},
        DamageCase{"Host", offsetof(StampRecord, host)},
        DamageCase{"HostPadding", offsetof(StampRecord, host) + 127},
        DamageCase{"SuffixPadding", offsetof(StampRecord, suffix) + 255},
        DamageCase{"Checksum", offsetof(StampRecord, checksum) + 7}),
    caseName<DamageCase>);

}  // namespace
}  // namespace vorlan

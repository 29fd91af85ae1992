// The machine-identity component, fed with fixture trees laid out like a
// machine's root, and once with the real machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/logging.h"
#include "sysinfo/machineIdentity.h"
#include "testUtil.h"

namespace vorlan {
namespace {

// Fixed 32-digit lowercase hex fixtures: the known answers below hold only for these exact values.
constexpr char kMachineId[] = "7d3f9a1c5e8b4f2a9c6d0e1b3a5f7c9d";
constexpr char kOtherMachineId[] = "b2e4c6a8d0f21357b9e1d3c5a7f90246";
constexpr char kKvaId[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr char kOtherKvaId[] = "1234567890abcdef1234567890abcdef";
constexpr char kAddress[] = "52:54:00:12:34:56";
constexpr char kOtherAddress[] = "00:16:3e:aa:bb:cc";
// Customer and product enter every derivation; changing either one changes every identifier.
constexpr std::uint32_t kCustomer = 12;
constexpr std::uint32_t kProduct = 345;

// A directory laid out like a machine's root, removed with its content.
class MachineTree {
 public:
  const std::string& root() const { return dir_.path(); }
  // `relative` is appended after a slash, so it is written without a leading one.
  std::string path(const std::string& relative) const {
    return dir_.path() + "/" + relative;
  }
  // Writes `content` to `relative`, making its directories.
  MachineTree& file(const std::string& relative, const std::string& content) {
    // The parent directories are made first, so a nested path can be written in a single call;
    // returning *this lets the calls be chained.
    std::filesystem::create_directories(
        std::filesystem::path(path(relative)).parent_path());
    test::writeFile(path(relative), content);
    return *this;
  }
  MachineTree& directory(const std::string& relative) {
    std::filesystem::create_directories(path(relative));
    return *this;
  }
  MachineTree& machineId(const std::string& id) {
    // The ID followed by exactly one newline, the only form that is accepted (see the newline
    // cases below).
    return file("etc/machine-id", id + "\n");
  }
  // An interface of /sys/class/net; physical ones have a `device` entry.
  // Null texts leave their file out.
  MachineTree& interface(const std::string& name, bool physical,
                         const char* assignType, const char* address) {
    std::string base = "sys/class/net/" + name + "/";
    directory(base);
    // The `device` entry is an empty directory; its presence alone marks the interface as
    // physical.
    if (physical) directory(base + "device");
    if (assignType != nullptr) file(base + "addr_assign_type", assignType);
    if (address != nullptr) file(base + "address", address);
    return *this;
  }
  MachineTree& physical(const std::string& name, const char* address) {
    // Assignment type "0" and an address ending in a newline: the kind of interface whose address
    // computerid2 is taken from.
    return interface(name, true, "0\n", (std::string(address) + "\n").c_str());
  }

 private:
  test::TempDir dir_;
};

// Runs with no log and expects KEST_OK; since EXPECT does not stop the test, a failure still
// returns whatever identity was filled in.
MachineIdentity computed(const MachineTree& tree,
                         std::uint32_t customer = kCustomer,
                         std::uint32_t product = kProduct,
                         const char* kvaid = kKvaId) {
  MachineIdentity identity;
  EXPECT_STATUS(computeMachineIdentity(tree.root(), customer, product, kvaid,
                                       &identity, nullptr),
                KEST_OK);
  return identity;
}

// Exactly `digits` characters, all of them lowercase hex digits, so an upper-case digit fails.
bool isLowerHex(const std::string& s, std::size_t digits) {
  return s.size() == digits &&
         s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void expectShape(const MachineIdentity& id) {
  EXPECT_TRUE(isLowerHex(id.computerId1, 64)) << id.computerId1;
  EXPECT_TRUE(isLowerHex(id.computerId2, 64)) << id.computerId2;
  EXPECT_TRUE(isLowerHex(id.computerId, kComputerIdDigits)) << id.computerId;
  // Even a plain machine is given a name here ("none"), never an empty one.
  EXPECT_FALSE(id.virtualMachine.empty());
}

// The sources are compared as well, so equal values reached by different routes still fail.
void expectSameIds(const MachineIdentity& a, const MachineIdentity& b) {
  EXPECT_EQ(a.computerId1, b.computerId1);
  EXPECT_EQ(a.computerId2, b.computerId2);
  EXPECT_EQ(a.computerId, b.computerId);
  EXPECT_EQ(a.computerId1Source, b.computerId1Source);
  EXPECT_EQ(a.computerId2Source, b.computerId2Source);
  EXPECT_EQ(a.computerIdSource, b.computerIdSource);
}

// Only the values are compared, because a change of customer, product or kvaid does not change the
// source.
void expectAllDiffer(const MachineIdentity& a, const MachineIdentity& b) {
  EXPECT_NE(a.computerId1, b.computerId1);
  EXPECT_NE(a.computerId2, b.computerId2);
  EXPECT_NE(a.computerId, b.computerId);
}

// Values worked out apart from the library (Python's hmac): the derivation
// must never change, or every machine would change its identity.
TEST(MachineIdentity, KnownAnswers) {
  MachineTree full;
  // The ID and the address are both present, so computerid1 and computerid come from the machine
  // ID and computerid2 from the address.
  full.machineId(kMachineId).physical("eth0", kAddress);
  MachineIdentity id = computed(full);
  EXPECT_EQ(id.computerId1,
            "2354a0414cc47da775d3f679bd180c6a4e444fe88b4c7fb6f51fd08b7990a18e");
  EXPECT_EQ(id.computerId2,
            "203043b45bd991c62111b4ef0536ae620d0252f17b42fabea7b61f64cd2af948");
  EXPECT_EQ(id.computerId, "0ea762a172f712b77e03");
  EXPECT_EQ(id.computerId1Source, IdentitySource::kMachineId);
  EXPECT_EQ(id.computerId2Source, IdentitySource::kHardwareAddress);
  EXPECT_EQ(id.computerIdSource, IdentitySource::kMachineId);

  // With neither source, all three identifiers fall back to the installation's kvaid.
  MachineTree empty;
  id = computed(empty);
  EXPECT_EQ(id.computerId1,
            "8dea2b81043dc99667df0dcf532a176521b35ad0a8a9a3f9a4c0cf2249a972cb");
  EXPECT_EQ(id.computerId2,
            "3da81fadd860f0876e4657bf73b62e473a8a9e139bc0c9c2a026844e4a0d4496");
  EXPECT_EQ(id.computerId, "463d089659f15c39e4cc");
  EXPECT_EQ(id.computerId1Source, IdentitySource::kInstallation);
  EXPECT_EQ(id.computerId2Source, IdentitySource::kInstallation);
  EXPECT_EQ(id.computerIdSource, IdentitySource::kInstallation);
}

// The same in another process, and again in this one; another customer or
// product gets other values for every identifier, from every kind of
// source.
TEST(MachineIdentity, StableAndSpecificToTheProduct) {
  // One tree with both sources and one with neither, so that stability and product specificity are
  // checked for every kind of source.
  MachineTree full, bare;
  full.machineId(kMachineId).physical("eth0", kAddress);
  for (const MachineTree* tree : {&full, &bare}) {
    MachineIdentity id = computed(*tree);
    expectShape(id);
    // A second computation in the same process must give the same result.
    expectSameIds(id, computed(*tree));

    // The child computes in a fresh process and writes the three identifiers joined together down
    // the pipe. The parent closes its write end before reading, or its read would never see the
    // end of the data.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      MachineIdentity there;
      computeMachineIdentity(tree->root(), kCustomer, kProduct, kKvaId, &there,
                             nullptr);
      std::string text =
          there.computerId1 + there.computerId2 + there.computerId;
      // _exit leaves the child without running the parent's exit handlers; its status says whether
      // the whole text went through.
      _exit(write(pipeFds[1], text.data(), text.size()) ==
                    static_cast<ssize_t>(text.size())
                ? 0
                : 1);
    }
    close(pipeFds[1]);
    std::string fromChild;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
      fromChild.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fromChild, id.computerId1 + id.computerId2 + id.computerId);

    // (345, 12) shows that the two IDs are not simply run together.
    for (auto [customer, product] :
         {std::pair{13u, 345u}, std::pair{12u, 346u}, std::pair{345u, 12u}}) {
      SCOPED_TRACE(std::to_string(customer) + "/" + std::to_string(product));
      // Each pair differs from (12, 345) in a single way, and every identifier must change each
      // time.
      expectAllDiffer(id, computed(*tree, customer, product));
    }
  }
}

// The three identifiers of one machine are unrelated to each other, from
// the machine ID and from the kvaid alike: each derivation has its label.
TEST(MachineIdentity, EveryDerivationHasItsOwnLabel) {
  MachineTree withId, bare;
  withId.machineId(kMachineId);
  // Within one tree, computerid1 and computerid2 share a source yet have other values, and
  // computerid is no prefix of either one: the derivations differ only by their labels.
  for (const MachineTree* tree : {&withId, &bare}) {
    MachineIdentity id = computed(*tree);
    EXPECT_EQ(id.computerId1Source, id.computerId2Source);
    EXPECT_NE(id.computerId1, id.computerId2);
    EXPECT_NE(id.computerId, id.computerId1.substr(0, kComputerIdDigits));
    EXPECT_NE(id.computerId, id.computerId2.substr(0, kComputerIdDigits));
  }
  // kOtherMachineId as kvaid: the same secret from another source still
  // gives other values.
  MachineTree other;
  other.machineId(kOtherMachineId);
  // The same 32 digits read as a machine ID and given as the kvaid must give different
  // identifiers.
  expectAllDiffer(computed(other),
                  computed(bare, kCustomer, kProduct, kOtherMachineId));
}

// The accepted file is 32 hex digits and one newline, in either case. /etc comes before dbus, and
// "uninitialized" or a directory in /etc falls through to dbus. In every case without a dbus file,
// any other content falls back to the kvaid.
TEST(MachineIdentity, MachineIdFromEtcElseDbusElseKvaid) {
  const std::string valid = std::string(kMachineId) + "\n";
  const std::string other = std::string(kOtherMachineId) + "\n";
  // The upper-case form must give the same identifiers as the lower-case one.
  std::string upper = kMachineId;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::function<void(MachineTree&)> setUp;
    const char* expected;  // the machine ID used, null for the kvaid
  } cases[] = {
      {"in /etc", [&](MachineTree& t) { t.file("etc/machine-id", valid); },
       kMachineId},
      {"in dbus only",
       [&](MachineTree& t) { t.file("var/lib/dbus/machine-id", valid); },
       kMachineId},
      {"/etc wins",
       [&](MachineTree& t) {
         t.file("etc/machine-id", valid).file("var/lib/dbus/machine-id", other);
       },
       kMachineId},
      {"/etc uninitialized, dbus",
       [&](MachineTree& t) {
         t.file("etc/machine-id", "uninitialized\n")
             .file("var/lib/dbus/machine-id", valid);
       },
       kMachineId},
      {"/etc a directory, dbus",
       [&](MachineTree& t) {
         t.directory("etc/machine-id").file("var/lib/dbus/machine-id", valid);
       },
       kMachineId},
      {"/etc a link to a valid file",
       [&](MachineTree& t) {
         t.file("run/machine-id", valid).directory("etc");
         // The link holds an absolute path into the tree. An ASSERT inside the lambda returns only
         // from the lambda, not from the test.
         ASSERT_EQ(symlink(t.path("run/machine-id").c_str(),
                           t.path("etc/machine-id").c_str()),
                   0);
       },
       kMachineId},
      {"upper case", [&](MachineTree& t) { t.machineId(upper); }, kMachineId},
      {"no newline",
       [&](MachineTree& t) { t.file("etc/machine-id", kMachineId); }, nullptr},
      {"two newlines",
       [&](MachineTree& t) { t.file("etc/machine-id", valid + "\n"); },
       nullptr},
      {"more after it",
       [&](MachineTree& t) {
         // Text after the line makes the file invalid rather than being ignored.
         t.file("etc/machine-id", valid + std::string(10000, 'x'));
       },
       nullptr},
      {"31 digits",
       [&](MachineTree& t) { t.machineId(std::string(kMachineId).substr(1)); },
       nullptr},
      {"33 digits",
       [&](MachineTree& t) { t.machineId(std::string(kMachineId) + "a"); },
       nullptr},
      {"not hex",
       [&](MachineTree& t) {
         t.machineId("g" + std::string(kMachineId).substr(1));
       },
       nullptr},
      {"all zeros", [&](MachineTree& t) { t.machineId(std::string(32, '0')); },
       nullptr},
      {"empty", [&](MachineTree& t) { t.file("etc/machine-id", ""); }, nullptr},
      {"none", [](MachineTree&) {}, nullptr},
  };
  MachineTree bare;
  // Reference for every case that falls back: the bare tree computed with the default kvaid.
  MachineIdentity fromKvaid = computed(bare);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineTree tree;
    c.setUp(tree);
    MachineIdentity id = computed(tree);
    if (c.expected == nullptr) {
      // A fallback must give exactly the bare tree's identifiers and sources.
      expectSameIds(id, fromKvaid);
      EXPECT_EQ(id.computerId1Source, IdentitySource::kInstallation);
      continue;
    }
    MachineTree reference;
    // The reference holds the expected ID in its plain form, so the link and upper-case cases must
    // match a plain file.
    reference.machineId(c.expected);
    expectSameIds(id, computed(reference));
    EXPECT_EQ(id.computerId1Source, IdentitySource::kMachineId);
    EXPECT_EQ(id.computerIdSource, IdentitySource::kMachineId);
  }
}

// A machine ID makes the kvaid irrelevant; without one every identifier
// follows it.
TEST(MachineIdentity, KvaidIsTheLastResort) {
  MachineTree withId, bare;
  withId.machineId(kMachineId);
  // With a machine ID present, another kvaid changes nothing, sources included.
  expectSameIds(computed(withId),
                computed(withId, kCustomer, kProduct, kOtherKvaId));
  MachineIdentity one = computed(bare);
  MachineIdentity two = computed(bare, kCustomer, kProduct, kOtherKvaId);
  expectShape(two);
  // Without one, another kvaid gives other values for all three identifiers, still in the right
  // shape.
  expectAllDiffer(one, two);
}

TEST(MachineIdentity, RefusesBadArguments) {
  MachineTree tree;
  tree.machineId(kMachineId);
  MachineIdentity id;
  // The stale values show that a refused call empties the output rather than leaving it as it was.
  id.computerId1 = "stale";
  id.virtualMachine = "stale";
  // The kvaid must be exactly 32 lowercase hex digits; these inputs break the case rule, the
  // length either way, or the hex alphabet.
  for (const char* kvaid :
       {"", "0F1E2D3C4B5A69788796A5B4C3D2E1F0",
        "0f1e2d3c4b5a69788796a5b4c3d2e1f", "0f1e2d3c4b5a69788796a5b4c3d2e1f0a",
        "0f1e2d3c4b5a69788796a5b4c3d2e1g0"}) {
    SCOPED_TRACE(kvaid);
    EXPECT_STATUS(computeMachineIdentity(tree.root(), kCustomer, kProduct,
                                         kvaid, &id, nullptr),
                  KEST_E_INVALID_PARAMETER);
    EXPECT_EQ(id.computerId1, "");
    EXPECT_EQ(id.virtualMachine, "");
  }
  // An unusable root and a null output are refused with the same status.
  EXPECT_STATUS(
      computeMachineIdentity("", kCustomer, kProduct, kKvaId, &id, nullptr),
      KEST_E_INVALID_PARAMETER);
  EXPECT_STATUS(computeMachineIdentity(tree.root(), kCustomer, kProduct, kKvaId,
                                       nullptr, nullptr),
                KEST_E_INVALID_PARAMETER);
  // A root given with a trailing slash is the same root.
  MachineIdentity slashed;
  EXPECT_STATUS(computeMachineIdentity(tree.root() + "/", kCustomer, kProduct,
                                       kKvaId, &slashed, nullptr),
                KEST_OK);
  // The result must match the same tree given without the slash, sources included.
  expectSameIds(slashed, computed(tree));
}

struct Interface {
  std::string name;
  bool physical;
  // Null texts leave their file out, as in MachineTree::interface.
  const char* assignType;
  const char* address;
};

// Sixteen physical interfaces, each with its own address, whose first by
// name has `first`: the directory's order (a hash on ext4) is unlikely to
// put it first, so that only sorting finds it.
std::vector<Interface> manyInterfaces(const std::string& prefix,
                                      const std::string& suffix,
                                      const char* first) {
  // Sixteen distinct addresses whose last byte runs from 00 to 0f, each ending in a newline. They
  // are built once and kept static, so the c_str pointers stored below stay valid.
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> list;
    for (int i = 0; i < 16; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "02:00:00:00:01:%02x\n", i);
      list.emplace_back(text);
    }
    return list;
  }();
  std::vector<std::string> names;
  // Names such as eth1 to eth16, or enp1s0 to enp16s0.
  for (int i = 0; i < 16; ++i)
    names.push_back(prefix + std::to_string(i + 1) + suffix);
  std::vector<std::string> sorted = names;
  // Plain byte order: eth1 sorts first among the eth names, but enp10s0 comes before enp1s0
  // because '0' sorts before 's'.
  std::sort(sorted.begin(), sorted.end());
  std::vector<Interface> list;
  for (int i = 0; i < 16; ++i)
    list.push_back({names[i], true, "0\n",
                    names[i] == sorted[0] ? first : addresses[i].c_str()});
  return list;
}

// computerid2 comes from the first physical interface in byte order of name whose assignment type
// is "0" and whose address is six colon-separated hex pairs, neither all zero nor all ff. Virtual
// interfaces are passed over; with no usable interface, computerid2 falls back to the machine ID.
TEST(MachineIdentity, HardwareAddressOfTheFirstPhysicalInterface) {
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;  // made in this order
    const char* expected;  // the address used, null for the machine ID
  } cases[] = {
      {"one", {{"eth0", true, "0\n", "52:54:00:12:34:56\n"}}, kAddress},
      {"upper case",
       {{"eth0", true, "0\n", "00:16:3E:AA:BB:CC\n"}},
       kOtherAddress},
      {"loopback only", {{"lo", false, "0\n", "00:00:00:00:00:00\n"}}, nullptr},
      {"virtual before physical",
       {{"br0", false, "0\n", "00:16:3e:aa:bb:cc\n"},
        {"eth1", true, "0\n", "52:54:00:12:34:56\n"}},
       kAddress},
      {"virtual only",
       {{"veth0", false, "0\n", "52:54:00:12:34:56\n"}},
       nullptr},
      {"name order",
       {{"eth1", true, "0\n", "00:16:3e:aa:bb:cc\n"},
        {"eno1", true, "0\n", "52:54:00:12:34:56\n"},
        {"wlan0", true, "0\n", "02:00:00:00:00:01\n"}},
       kAddress},
      // eth1 < eth10 < ... < eth16 < eth2 and enp10s0 < ... < enp1s0.
      {"name order among many",
       manyInterfaces("eth", "", "52:54:00:12:34:56\n"), kAddress},
      {"name order is byte order",
       manyInterfaces("enp", "s0", "00:16:3e:aa:bb:cc\n"), kOtherAddress},
      {"random address skipped",
       {{"eth0", true, "1\n", "00:16:3e:aa:bb:cc\n"},
        {"eth1", true, "0\n", "52:54:00:12:34:56\n"}},
       kAddress},
      {"set address skipped",
       {{"eth0", true, "3\n", "00:16:3e:aa:bb:cc\n"},
        {"eth1", true, "0\n", "52:54:00:12:34:56\n"}},
       kAddress},
      {"no assignment type skipped",
       {{"eth0", true, nullptr, "00:16:3e:aa:bb:cc\n"},
        {"eth1", true, "0\n", "52:54:00:12:34:56\n"}},
       kAddress},
      {"all-zero skipped",
       {{"eth0", true, "0\n", "00:00:00:00:00:00\n"},
        {"eth1", true, "0\n", "52:54:00:12:34:56\n"}},
       kAddress},
      {"broadcast skipped",
       {{"eth0", true, "0\n", "ff:ff:ff:ff:ff:ff\n"},
        {"eth1", true, "0\n", "52:54:00:12:34:56\n"}},
       kAddress},
      {"malformed skipped",
       {{"eth0", true, "0\n", "52:54:00:12:34\n"},
        {"eth1", true, "0\n", "52-54-00-12-34-56\n"},
        {"eth2", true, "0\n", "52:54:00:12:34:56:78\n"},
        {"eth3", true, "0\n", "52:54:00:12:34:5g\n"},
        {"eth4", true, "0\n", nullptr},
        {"eth5", true, "0\n", "00:16:3e:aa:bb:cc\n"}},
       kOtherAddress},
      {"InfiniBand skipped",
       {{"ib0", true, "0\n",
         "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de\n"}},
       nullptr},
  };
  // Every case tree also holds kMachineId, so computerid1 and computerid must equal those of the
  // tree with the ID alone.
  MachineTree idOnly;
  idOnly.machineId(kMachineId);
  MachineIdentity fromMachineId = computed(idOnly);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineTree tree;
    tree.machineId(kMachineId);
    for (const Interface& i : c.interfaces)
      tree.interface(i.name, i.physical, i.assignType, i.address);
    MachineIdentity id = computed(tree);
    // The interfaces decide computerid2 alone.
    EXPECT_EQ(id.computerId1, fromMachineId.computerId1);
    EXPECT_EQ(id.computerId, fromMachineId.computerId);
    if (c.expected == nullptr) {
      // With no usable interface, computerid2 takes its source and its value from the machine ID.
      EXPECT_EQ(id.computerId2Source, IdentitySource::kMachineId);
      EXPECT_EQ(id.computerId2, fromMachineId.computerId2);
      continue;
    }
    EXPECT_EQ(id.computerId2Source, IdentitySource::kHardwareAddress);
    // Another machine ID, the same interface: the same computerid2.
    MachineTree reference;
    // Another machine ID with the expected address on eth0: an equal computerid2 shows that only
    // the address decides it.
    reference.machineId(kOtherMachineId).physical("eth0", c.expected);
    EXPECT_EQ(id.computerId2, computed(reference).computerId2);
  }
  // A hardware address without a machine ID.
  MachineTree noId;
  // Without a machine ID, computerid1 falls back to the installation, but computerid2 still comes
  // from the address.
  noId.physical("eth0", kAddress);
  MachineIdentity id = computed(noId);
  EXPECT_EQ(id.computerId1Source, IdentitySource::kInstallation);
  EXPECT_EQ(id.computerId2Source, IdentitySource::kHardwareAddress);
}

// Neither the identifiers nor the log carry a secret or a part of one.
TEST(MachineIdentity, SecretsNeverAppear) {
  test::TempDir logDir;
  LogContext* log = nullptr;
  // A real log at level 4, so that everything computeMachineIdentity writes can be searched.
  ASSERT_STATUS(openLog(&log, 0, 100, 4, logDir.file("log").c_str()), KEST_OK);
  MachineTree full, bare;
  full.machineId(kMachineId).physical("eth0", kAddress);
  std::string outputs;
  for (const MachineTree* tree : {&full, &bare}) {
    MachineIdentity id;
    ASSERT_STATUS(computeMachineIdentity(tree->root(), kCustomer, kProduct,
                                         kKvaId, &id, log),
                  KEST_OK);
    outputs += id.computerId1 + " " + id.computerId2 + " " + id.computerId +
               " " + id.virtualMachine + "\n";
  }
  // Records still queued at close are dropped, so the queue must be empty first.
  ASSERT_TRUE(test::waitUntil([log] { return pendingLogRecords(log) == 0; }));
  closeLog(log);
  std::string logText = test::readFile(logDir.file("log"));
  // The log does name the component and the path it read.
  EXPECT_NE(logText.find("machineIdentity"), std::string::npos);
  EXPECT_NE(logText.find("/etc/machine-id"), std::string::npos) << logText;

  // The address is searched for both with and without its colons.
  std::string address = kAddress;
  std::string addressDigits;
  for (char c : address)
    if (c != ':') addressDigits += c;
  std::vector<std::string> secrets = {address, addressDigits};
  // Every 12 digits of the 32-digit secrets: a chance match in the 64-digit
  // outputs is far below one in a billion.
  for (std::string_view secret : {kMachineId, kKvaId})
    for (std::size_t at = 0; at + 12 <= secret.size(); ++at)
      secrets.emplace_back(secret.substr(at, 12));
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    // Each piece is searched for in the identifiers and in the log alike.
    EXPECT_EQ(outputs.find(secret), std::string::npos) << outputs;
    EXPECT_EQ(logText.find(secret), std::string::npos);
  }
}

// A FIFO where /etc/machine-id belongs is refused at once, not waited on
// (which would hang the library's open): the child computes under an alarm.
TEST(MachineIdentity, OnlyRegularFilesAreRead) {
  MachineTree tree;
  // /etc/machine-id is a FIFO while dbus holds a valid ID: success with the reference's
  // computerid1 shows that the FIFO was passed over and dbus was read.
  tree.directory("etc").file("var/lib/dbus/machine-id",
                             std::string(kMachineId) + "\n");
  ASSERT_EQ(mkfifo(tree.path("etc/machine-id").c_str(), 0600), 0);
  MachineTree reference;
  reference.machineId(kMachineId);
  // Computed before the fork, so that the child only has to compare.
  std::string expected = computed(reference).computerId1;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If the open blocks, SIGALRM ends the child after 10 seconds, and the parent sees a death by
    // signal instead of a hang.
    alarm(10);
    MachineIdentity id;
    int rc = computeMachineIdentity(tree.root(), kCustomer, kProduct, kKvaId,
                                    &id, nullptr);
    _exit(rc == 0 && id.computerId1 == expected ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two processor blocks whose flags line includes "hypervisor" only when asked, placed between
// other flags, so it must be found as a whole word.
std::string cpuinfo(bool hypervisor) {
  std::string flags = "fpu vme de pse tsc msr pae mce cx8 apic sep";
  if (hypervisor) flags += " hypervisor";
  std::string text;
  for (int i = 0; i < 2; ++i)
    text += "processor\t: " + std::to_string(i) +
            "\nvendor_id\t: GenuineIntel\nflags\t\t: " + flags + " lahf_lm\n\n";
  return text;
}

// DMI names as /sys/class/dmi/id holds them.
std::function<void(MachineTree&)> dmi(const char* sysVendor,
                                      const char* productName,
                                      const char* boardVendor = nullptr,
                                      const char* biosVendor = nullptr,
                                      const char* productVersion = nullptr) {
  // Writes only the DMI names that were given, each followed by a newline.
  return [=](MachineTree& t) {
    const char* names[] = {"sys_vendor", "product_name", "board_vendor",
                           "bios_vendor", "product_version"};
    const char* values[] = {sysVendor, productName, boardVendor, biosVendor,
                            productVersion};
    for (int i = 0; i < 5; ++i)
      if (values[i] != nullptr)
        t.file(std::string("sys/class/dmi/id/") + names[i],
               std::string(values[i]) + "\n");
  };
}

// What the cases show: a container wins over a virtual machine, and WSL wins over Hyper-V's DMI
// names. DMI names of a vendor's hardware without the hypervisor flag give "none", while Parallels
// and Bochs are named from DMI alone. The flag alone gives "vm-other", and /proc/vz together with
// /proc/bc gives "none".
TEST(MachineIdentity, VirtualisationInSystemdsWords) {
  using SetUp = std::function<void(MachineTree&)>;
  // Runs the given set-ups in order on one tree.
  auto all = [](std::vector<SetUp> steps) -> SetUp {
    return [steps](MachineTree& t) {
      for (const SetUp& s : steps) s(t);
    };
  };
  // The content is a std::string, so the NUL separators of the environ texts survive; those texts
  // are built with explicit lengths for that reason, e.g. 24 for "PATH=/bin", NUL,
  // "container=lxc", NUL.
  auto with = [](const char* path, std::string content) -> SetUp {
    return [=](MachineTree& t) { t.file(path, content); };
  };
  auto flag = [](bool on) -> SetUp {
    return [on](MachineTree& t) { t.file("proc/cpuinfo", cpuinfo(on)); };
  };
  // Only the existence of /.dockerenv matters here, so it is left empty; the cgroup line is one a
  // host's init process would have.
  auto dockerenv = with(".dockerenv", "");
  auto hostCgroup = with("proc/1/cgroup", "0::/init.scope\n");
  struct Case {
    const char* name;
    SetUp setUp;
    const char* expected;
  } cases[] = {
      {"empty tree", [](MachineTree&) {}, "none"},
      {"bare metal",
       all({dmi("Dell Inc.", "PowerEdge R640", "Dell Inc.", "Dell Inc."),
            flag(false), hostCgroup,
            with("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n")}),
       "none"},
      {"Microsoft hardware",
       all({dmi("Microsoft Corporation", "Surface Pro 7",
                "Microsoft Corporation", "Microsoft Corporation"),
            flag(false)}),
       "none"},
      {"KVM", all({dmi("Red Hat", "KVM"), flag(true)}), "kvm"},
      {"KVM whose vendor says QEMU", all({dmi("QEMU", "KVM"), flag(true)}),
       "kvm"},
      {"OpenStack",
       all({dmi("OpenStack Foundation", "OpenStack Nova"), flag(true)}), "kvm"},
      {"QEMU", all({dmi("QEMU", "Standard PC (Q35 + ICH9, 2009)"), flag(true)}),
       "qemu"},
      {"VMware",
       all({dmi("VMware, Inc.", "VMware Virtual Platform", "Intel Corporation",
                "Phoenix Technologies LTD"),
            flag(true)}),
       "vmware"},
      {"Hyper-V",
       all({dmi("Microsoft Corporation", "Virtual Machine",
                "Microsoft Corporation", "Microsoft Corporation",
                "Hyper-V UEFI Release v4.1"),
            flag(true)}),
       "microsoft"},
      {"Hyper-V without its version",
       all({dmi("Microsoft Corporation", "Virtual Machine"), flag(true)}),
       "microsoft"},
      {"VirtualBox",
       all({dmi("innotek GmbH", "VirtualBox", "Oracle Corporation",
                "innotek GmbH"),
            flag(true)}),
       "oracle"},
      {"Xen", all({dmi("Xen", "HVM domU", nullptr, "Xen"), flag(true)}), "xen"},
      {"Amazon EC2", all({dmi("Amazon EC2", "m5.large"), flag(true)}),
       "amazon"},
      {"Amazon EC2 bare metal",
       all({dmi("Amazon EC2", "m5.metal"), flag(false)}), "none"},
      {"Google", all({dmi("Google", "Google Compute Engine"), flag(true)}),
       "google"},
      {"Parallels",
       dmi("Parallels Software International Inc.",
           "Parallels Virtual Platform"),
       "parallels"},
      {"Bochs", dmi("Bochs", "Bochs"), "bochs"},
      {"hypervisor flag only", flag(true), "vm-other"},
      {"a longer flag is not the flag",
       with("proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu hypervisorx\n"),
       "none"},
      {"docker", all({dockerenv, flag(false)}), "docker"},
      {"podman",
       all({with("run/.containerenv", "engine=\"podman-4.3.1\"\n"), dockerenv}),
       "podman"},
      {"lxc via environ",
       with("proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 24)),
       "lxc"},
      {"lxc-libvirt via environ",
       with("proc/1/environ", std::string("container=lxc-libvirt\0", 22)),
       "lxc-libvirt"},
      {"an unknown manager",
       with("proc/1/environ", std::string("container=acme\0", 15)),
       "container-other"},
      {"oci and /.dockerenv",
       all({with("proc/1/environ", std::string("container=oci\0", 14)),
            dockerenv}),
       "docker"},
      {"oci alone", with("proc/1/environ", std::string("container=oci\0", 14)),
       "container-other"},
      {"systemd-nspawn", with("run/systemd/container", "systemd-nspawn\n"),
       "systemd-nspawn"},
      {"host's container-manager",
       all({with("run/host/container-manager", "podman\n"), dockerenv}),
       "podman"},
      {"openvz", [](MachineTree& t) { t.directory("proc/vz"); }, "openvz"},
      {"openvz host",
       [](MachineTree& t) { t.directory("proc/vz").directory("proc/bc"); },
       "none"},
      {"WSL 1", with("proc/sys/kernel/osrelease", "4.4.0-19041-Microsoft\n"),
       "wsl"},
      {"WSL 2",
       all({with("proc/sys/kernel/osrelease",
                 "5.15.90.1-microsoft-standard-WSL2\n"),
            dmi("Microsoft Corporation", "Virtual Machine"), flag(true)}),
       "wsl"},
      {"docker cgroup v1",
       with("proc/1/cgroup", "12:cpu,cpuacct:/docker/0123abcd\n0::/\n"),
       "docker"},
      {"docker cgroup, systemd driver",
       with("proc/1/cgroup", "0::/system.slice/docker-0123abcd.scope\n"),
       "docker"},
      {"podman cgroup",
       with("proc/1/cgroup", "0::/machine.slice/libpod-0123abcd.scope\n"),
       "podman"},
      {"lxc cgroup", with("proc/1/cgroup", "0::/lxc.payload.web\n"), "lxc"},
      {"kubernetes cgroup",
       with("proc/1/cgroup", "0::/kubepods/besteffort/pod1/0123abcd\n"),
       "container-other"},
      {"container inside a KVM guest",
       all({dmi("QEMU", "KVM"), flag(true), dockerenv}), "docker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineTree tree;
    c.setUp(tree);
    // The detector on its own and the virtualMachine field of the full computation must agree.
    EXPECT_EQ(detectVirtualisation(tree.root()), c.expected);
    EXPECT_EQ(computed(tree).virtualMachine, c.expected);
  }
}

// The real machine: only the shape, and that two computations agree.
TEST(MachineIdentity, RealMachine) {
  // Nothing is known about the real machine's values, so only their shape, their repeatability and
  // the detector's agreement are checked.
  MachineIdentity one, two;
  ASSERT_STATUS(
      computeMachineIdentity("/", kCustomer, kProduct, kKvaId, &one, nullptr),
      KEST_OK);
  ASSERT_STATUS(
      computeMachineIdentity("/", kCustomer, kProduct, kKvaId, &two, nullptr),
      KEST_OK);
  expectShape(one);
  expectSameIds(one, two);
  EXPECT_EQ(one.virtualMachine, two.virtualMachine);
  EXPECT_EQ(detectVirtualisation("/"), one.virtualMachine);
  // The virtualisation name and the source names are recorded as properties of the test's report.
  RecordProperty("virtualMachine", one.virtualMachine);
  RecordProperty("computerid1", identitySourceName(one.computerId1Source));
  RecordProperty("computerid2", identitySourceName(one.computerId2Source));
  RecordProperty("computerid", identitySourceName(one.computerIdSource));
}

}  // namespace
}  // namespace vorlan

#include "sysinfo/machineIdentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "runtime/forkGate.h"
#include "runtime/binhex.h"
#include "runtime/logging.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "machineIdentity";

// Every file here is a line or a few; /proc/cpuinfo's first processor block
// and PID 1's environment and cgroups may take a little more.
constexpr std::size_t kMaxRead = 4096;
constexpr std::size_t kMaxLongRead = 8192;
constexpr std::size_t kMachineIdDigits = 32;
constexpr std::size_t kDigestBytes = 32;

// Holds a secret and wipes it when it goes, so that no copy of it lingers
// in freed memory.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) : bytes_(bytes) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret& operator=(Secret&& other) noexcept {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
    return *this;
  }
  ~Secret() { wipe(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view bytes() const { return bytes_; }

 private:
  void wipe() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::string bytes_;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

struct MacDeleter {
  void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};

struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isKvaId(std::string_view id) {
  return id.size() == kMachineIdDigits &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// At most `limit` bytes of the regular file at `path`, or nothing. The
// open does not wait: a FIFO put where a file belongs is refused, not
// waited on.
std::optional<std::string> readBounded(const std::string& path,
                                       std::size_t limit = kMaxRead) {
  FdCloser file{
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  struct stat st;
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  std::string text(limit, '\0');
  std::size_t have = 0;
  // Files of /proc and /sys may come in several pieces.
  while (have < limit) {
    ssize_t n = read(file.fd, text.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return text;
}

// What the paths of the machine ("/etc/machine-id") are appended to: "/"
// becomes "", "/fixture/" "/fixture".
std::string withoutTrailingSlashes(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The first line of a file, without its newline and trailing blanks; empty
// when the file is absent.
std::string firstLine(const std::string& path) {
  std::optional<std::string> text = readBounded(path);
  if (!text) return "";
  std::string line = text->substr(0, text->find('\n'));
  line.erase(line.find_last_not_of(" \t\r\v\f") + 1);
  return line;
}

// ---- identity sources ----

std::optional<std::string> readMachineId(const std::string& root,
                                         const char** from) {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // One byte more than a valid file holds, so that a longer one is seen.
    std::optional<std::string> text =
        readBounded(root + path, kMachineIdDigits + 2);
    if (!text) continue;
    std::optional<std::string> id = parseMachineId(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (id) {
      *from = path;
      return id;
    }
  }
  return std::nullopt;
}

// The permanent address of the first physical interface, by name, that has
// a usable one; its name in *name.
std::optional<HardwareAddress> readHardwareAddress(const std::string& root,
                                                   std::string* name) {
  std::string netDir = root + "/sys/class/net";
  std::unique_ptr<DIR, DirCloser> dir(opendir(netDir.c_str()));
  if (!dir) return std::nullopt;
  // Only physical interfaces have a `device` entry; a host with many
  // virtual ones (bridges, veth pairs) costs one stat each.
  std::vector<std::string> physical;
  while (dirent* entry = readdir(dir.get())) {
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    std::string device = std::string(entryName) + "/device";
    struct stat st;
    if (fstatat(dirfd(dir.get()), device.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
        0)
      physical.emplace_back(entryName);
  }
  std::sort(physical.begin(), physical.end());
  for (const std::string& interface : physical) {
    std::string base = netDir + "/" + interface + "/";
    // 0 is NET_ADDR_PERM: neither random nor set by software, nor stolen
    // from another interface.
    if (firstLine(base + "addr_assign_type") != "0") continue;
    std::optional<std::string> text = readBounded(base + "address", 64);
    if (!text) continue;
    std::optional<HardwareAddress> address = parseHardwareAddress(*text);
    if (address) {
      *name = interface;
      return address;
    }
  }
  return std::nullopt;
}

// ---- virtualisation ----

// "hypervisor" among the first flags line of /proc/cpuinfo's text.
bool hasHypervisorFlag(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    std::size_t end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size()
                                                        : end + 1);
    if (!startsWith(line, "flags")) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        line.substr(5, colon - 5).find_first_not_of(" \t") !=
            std::string_view::npos)
      continue;
    line.remove_prefix(colon + 1);
    // A line cut by the read bound may end in part of a word.
    if (end == std::string_view::npos)
      line = line.substr(0, line.find_last_of(" \t") + 1);
    while (!line.empty()) {
      std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t stop = line.find_first_of(" \t");
      if (line.substr(0, stop) == "hypervisor") return true;
      line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
    }
    return false;
  }
  return false;
}

// The value of `name` in a NUL-separated environment, or empty. An entry
// cut by the read bound has no terminator and is not taken.
std::string environmentValue(std::string_view environ, std::string_view name) {
  while (true) {
    std::size_t end = environ.find('\0');
    if (end == std::string_view::npos) return "";
    std::string_view entry = environ.substr(0, end);
    environ.remove_prefix(end + 1);
    if (entry.size() > name.size() && startsWith(entry, name) &&
        entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
  }
}

const char* containerFiles(const std::string& root) {
  // Podman first: a Docker image may carry /.dockerenv into other managers.
  if (exists(root + "/run/.containerenv")) return "podman";
  if (exists(root + "/.dockerenv")) return "docker";
  return nullptr;
}

// A container manager's own name for itself, in systemd's words.
const char* containerFromName(const std::string& root, std::string_view name) {
  if (name == "oci") {
    const char* found = containerFiles(root);
    return found != nullptr ? found : "container-other";
  }
  for (const char* known : {"lxc", "lxc-libvirt", "systemd-nspawn", "docker",
                            "podman", "rkt", "wsl", "proot", "pouch"})
    if (name == known) return known;
  return "container-other";
}

// The container that PID 1's cgroup paths name, or null.
const char* containerFromCgroups(std::string_view cgroups) {
  bool docker = false, podman = false, lxc = false, other = false;
  while (!cgroups.empty()) {
    std::size_t end = cgroups.find('\n');
    std::string_view line = cgroups.substr(0, end);
    cgroups.remove_prefix(end == std::string_view::npos ? cgroups.size()
                                                        : end + 1);
    // hierarchy-ID:controller-list:cgroup-path
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos
                             ? std::string_view::npos
                             : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    auto has = [path](std::string_view mark) {
      return path.find(mark) != std::string_view::npos;
    };
    docker = docker || has("/docker/") || has("/docker-");
    podman = podman || has("/libpod-") || has("/libpod_parent");
    lxc = lxc || has("/lxc/") || has("/lxc.payload");
    other = other || has("/kubepods") || has("/containerd") || has("/crio-");
  }
  if (docker) return "docker";
  if (podman) return "podman";
  if (lxc) return "lxc";
  if (other) return "container-other";
  return nullptr;
}

// In the order systemd-detect-virt asks: each later source only when the
// earlier ones say nothing.
const char* detectContainer(const std::string& root) {
  if (exists(root + "/proc/vz") && !exists(root + "/proc/bc")) return "openvz";
  std::string release = firstLine(root + "/proc/sys/kernel/osrelease");
  if (release.find("Microsoft") != std::string::npos ||
      release.find("WSL") != std::string::npos)
    return "wsl";
  for (const char* file :
       {"/run/host/container-manager", "/run/systemd/container"}) {
    std::string name = firstLine(root + file);
    if (!name.empty()) return containerFromName(root, name);
  }
  // Readable only with privilege; else the files below decide.
  if (std::optional<std::string> environ =
          readBounded(root + "/proc/1/environ", kMaxLongRead)) {
    std::string name = environmentValue(*environ, "container");
    if (!name.empty()) return containerFromName(root, name);
  }
  if (const char* found = containerFiles(root)) return found;
  if (std::optional<std::string> cgroups =
          readBounded(root + "/proc/1/cgroup", kMaxLongRead))
    return containerFromCgroups(*cgroups);
  return nullptr;
}

const char* detectHypervisor(const std::string& root) {
  struct Vendor {
    const char* prefix;
    const char* name;
  };
  static constexpr Vendor kVendors[] = {
      {"KVM", "kvm"},
      {"OpenStack", "kvm"},
      {"KubeVirt", "kvm"},
      {"Amazon EC2", "amazon"},
      {"QEMU", "qemu"},
      {"VMware", "vmware"},
      {"VMW", "vmware"},
      {"innotek GmbH", "oracle"},
      {"VirtualBox", "oracle"},
      {"Oracle Corporation", "oracle"},
      {"Xen", "xen"},
      {"Bochs", "bochs"},
      {"Parallels", "parallels"},
      {"BHYVE", "bhyve"},
      {"Hyper-V", "microsoft"},
      {"Apple Virtualization", "apple"},
      {"Google Compute Engine", "google"},
  };
  std::string dmi = root + "/sys/class/dmi/id/";
  // The product first: a KVM machine's vendor may still say QEMU.
  std::string productName = firstLine(dmi + "product_name");
  std::string sysVendor = firstLine(dmi + "sys_vendor");
  const char* found = nullptr;
  for (const std::string& value :
       {productName, sysVendor, firstLine(dmi + "board_vendor"),
        firstLine(dmi + "bios_vendor"), firstLine(dmi + "product_version")}) {
    for (const Vendor& vendor : kVendors)
      if (startsWith(value, vendor.prefix)) {
        found = vendor.name;
        break;
      }
    if (found != nullptr) break;
  }
  if (found != nullptr && std::string_view(found) == "amazon") {
    // EC2's bare-metal instances carry the same vendor; their product
    // names end in ".metal" or have "-" after it.
    std::size_t metal = productName.find(".metal");
    if (metal != std::string::npos &&
        (metal + 6 == productName.size() || productName[metal + 6] == '-'))
      found = nullptr;
  }
  if (found != nullptr) return found;
  // Hyper-V names its machines this way, while Microsoft's own hardware
  // carries its product names.
  if (startsWith(sysVendor, "Microsoft Corporation") &&
      startsWith(productName, "Virtual Machine"))
    return "microsoft";
  std::optional<std::string> cpuinfo =
      readBounded(root + "/proc/cpuinfo", kMaxLongRead);
  if (cpuinfo && hasHypervisorFlag(*cpuinfo)) return "vm-other";
  return nullptr;
}

// The descriptor of the machine below `base` (a root without its trailing
// slashes).
std::string virtualisationBelow(const std::string& base) {
  if (const char* container = detectContainer(base)) return container;
  if (const char* hypervisor = detectHypervisor(base)) return hypervisor;
  return "none";
}

// ---- derivation ----

class Deriver {
 public:
  Deriver() {
    ForkSection section;
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  }
  ~Deriver() {
    ForkSection section;
    mac_.reset();
  }
  Deriver(const Deriver&) = delete;
  Deriver& operator=(const Deriver&) = delete;

  // *hex gets the derivation of `field` from `secret` (see the header).
  int derive(const Secret& secret, const char* field, IdentitySource source,
             std::uint32_t customerId, std::uint32_t productId,
             std::string* hex) const {
    if (!mac_ || secret.empty()) return KEST_E_ENCRYPTION;
    ForkSection section;
    std::string message = std::string("vorlan ") + field + " " +
                          identitySourceName(source) + '\0';
    for (std::uint32_t id : {customerId, productId})
      for (int shift = 24; shift >= 0; shift -= 8)
        message += static_cast<char>((id >> shift) & 0xFF);
    std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(
        EVP_MAC_CTX_new(mac_.get()));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    unsigned char out[kDigestBytes];
    std::size_t length = 0;
    std::string_view key = secret.bytes();
    if (!context ||
        EVP_MAC_init(context.get(),
                     reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), params) != 1 ||
        EVP_MAC_update(context.get(),
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        EVP_MAC_final(context.get(), out, &length, sizeof out) != 1 ||
        length != sizeof out)
      return KEST_E_ENCRYPTION;
    hex->clear();
    appendHex(std::string_view(reinterpret_cast<const char*>(out), length),
              hex);
    return 0;
  }

 private:
  std::unique_ptr<EVP_MAC, MacDeleter> mac_;
};

// As computeMachineIdentity, below `base` (a root without its trailing
// slashes), with the arguments checked.
int computeIdentity(const std::string& base, std::uint32_t customerId,
                    std::uint32_t productId, std::string_view kvaid,
                    MachineIdentity* out, LogContext* log) {
  const char* machineIdFile = nullptr;
  std::optional<std::string> machineIdText =
      readMachineId(base, &machineIdFile);
  Secret machineId(machineIdText ? std::string_view(*machineIdText) : "");
  if (machineIdText) OPENSSL_cleanse(machineIdText->data(), kMachineIdDigits);
  std::string interface;
  std::optional<HardwareAddress> address =
      readHardwareAddress(base, &interface);
  Secret hardware;
  if (address) {
    hardware = Secret(std::string_view(
        reinterpret_cast<const char*>(address->data()), address->size()));
    OPENSSL_cleanse(address->data(), address->size());
  }
  Secret installation(kvaid);

  // Each identifier takes the first source the machine has.
  struct Choice {
    IdentitySource source;
    const Secret* secret;
  };
  auto first = [&](std::initializer_list<Choice> choices) {
    for (const Choice& c : choices)
      if (!c.secret->empty()) return c;
    return Choice{IdentitySource::kInstallation, &installation};
  };
  Choice one = first({{IdentitySource::kMachineId, &machineId}});
  Choice two = first({{IdentitySource::kHardwareAddress, &hardware},
                      {IdentitySource::kMachineId, &machineId}});
  Choice shortId = first({{IdentitySource::kMachineId, &machineId}});

  Deriver deriver;
  MachineIdentity identity;
  if (int rc = deriver.derive(*one.secret, "computerid1", one.source,
                              customerId, productId, &identity.computerId1);
      rc != 0)
    return rc;
  if (int rc = deriver.derive(*two.secret, "computerid2", two.source,
                              customerId, productId, &identity.computerId2);
      rc != 0)
    return rc;
  if (int rc = deriver.derive(*shortId.secret, "computerid", shortId.source,
                              customerId, productId, &identity.computerId);
      rc != 0)
    return rc;
  identity.computerId.resize(kComputerIdDigits);
  identity.computerId1Source = one.source;
  identity.computerId2Source = two.source;
  identity.computerIdSource = shortId.source;
  identity.virtualMachine = virtualisationBelow(base);

  writeLog(kLogDetail, log,
           "Machine identity: machine ID %s, hardware address %s, "
           "virtualMachine %s %s: %d",
           machineIdFile != nullptr ? machineIdFile : "absent",
           address ? interface.c_str() : "absent",
           identity.virtualMachine.c_str(), kUnit, __LINE__);
  *out = std::move(identity);
  return 0;
}

}  // namespace

const char* identitySourceName(IdentitySource source) {
  switch (source) {
    case IdentitySource::kMachineId:
      return "machine-id";
    case IdentitySource::kHardwareAddress:
      return "hardware-address";
    case IdentitySource::kInstallation:
      return "installation";
  }
  return "installation";
}

std::optional<std::string> parseMachineId(std::string_view text) {
  if (text.size() != kMachineIdDigits + 1 || text.back() != '\n')
    return std::nullopt;
  text.remove_suffix(1);
  if (!std::all_of(text.begin(), text.end(), isHexDigit) ||
      text.find_first_not_of('0') == std::string_view::npos)
    return std::nullopt;
  std::string id(text);
  for (char& c : id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

std::optional<HardwareAddress> parseHardwareAddress(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  HardwareAddress address;
  if (text.size() != 3 * address.size() - 1) return std::nullopt;
  for (std::size_t i = 0; i < address.size(); ++i) {
    std::string_view octet = text.substr(3 * i, 2);
    if (!isHexDigit(octet[0]) || !isHexDigit(octet[1]) ||
        (i + 1 < address.size() && text[3 * i + 2] != ':'))
      return std::nullopt;
    address[i] = static_cast<unsigned char>(hexValue(octet[0]) * 16 +
                                            hexValue(octet[1]));
  }
  auto all = [&address](unsigned char b) {
    return std::all_of(address.begin(), address.end(),
                       [b](unsigned char x) { return x == b; });
  };
  if (all(0x00) || all(0xFF)) return std::nullopt;
  return address;
}

std::string detectVirtualisation(const std::string& root) {
  return virtualisationBelow(withoutTrailingSlashes(root));
}

int computeMachineIdentity(const std::string& root, std::uint32_t customerId,
                           std::uint32_t productId, std::string_view kvaid,
                           MachineIdentity* out, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (out == nullptr)
    return logExit(log, KEST_E_INVALID_PARAMETER, kUnit, __LINE__);
  *out = MachineIdentity{};
  if (root.empty() || !isKvaId(kvaid))
    return logExit(log, KEST_E_INVALID_PARAMETER, kUnit, __LINE__);
  int rc;
  try {
    rc = computeIdentity(withoutTrailingSlashes(root), customerId, productId,
                         kvaid, out, log);
  } catch (const std::bad_alloc&) {
    rc = KEST_E_RT_MEMORY;
  }
  if (rc != 0) *out = MachineIdentity{};
  return logExit(log, rc, kUnit, __LINE__);
}

}  // namespace vorlan

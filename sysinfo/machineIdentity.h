// The machine's identifiers in analytics records ("computerid1",
// "computerid2", "computerid") and the virtualisation it runs in
// ("virtualMachine").
//
// The identifiers are pseudonyms: each is an HMAC-SHA-256 keyed by a secret
// of the machine over a label and the product's customer and product ID,
//   hex(HMAC-SHA-256(secret, label || 0x00 || BE32(customerId) ||
//                    BE32(productId)))
// in lower-case hexadecimal, so that one machine gives every product its own
// unrelated values and the secret never leaves the process. The secrets, in
// the order they are tried:
//   computerid1  the machine ID, else the installation's kvaid;
//   computerid2  the permanent hardware address of the first physical
//                network interface, else the machine ID, else the kvaid;
//   computerid   the machine ID, else the kvaid; its first 20 digits.
// The machine ID is /etc/machine-id, else /var/lib/dbus/machine-id: 32 hex
// digits and a newline (keyed as its 32 digits in lower case; anything else,
// all zeros included, counts as absent). A hardware address is keyed as its
// 6 bytes. The labels are "vorlan <field> <source>", <field> being
// "computerid1", "computerid2" or "computerid" and <source> the name of the
// secret's source (identitySourceName()): no two derivations share one.
// These definitions make the values stable across versions: change none.
//
// Everything is read below a root directory, "/" in production, that tests
// point at fixture trees. Of each file at most its first 4 KiB are read
// (8 KiB of /proc/cpuinfo and of PID 1's environment and cgroups); links
// are followed (these are system paths, not the work directory); anything
// but a regular file, and a file that cannot be opened or read, counts as
// absent. No command is run.
#ifndef VORLAN_SYSINFO_MACHINEIDENTITY_H
#define VORLAN_SYSINFO_MACHINEIDENTITY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/status.h"

namespace vorlan {

inline constexpr std::size_t kComputerIdDigits = 20;

// Where an identifier's secret came from.
enum class IdentitySource {
  kMachineId,        // /etc/machine-id or /var/lib/dbus/machine-id
  kHardwareAddress,  // a physical interface's permanent address
  kInstallation,     // the installation's kvaid
};

// "machine-id", "hardware-address", "installation": the <source> of the
// labels. Never null.
const char* identitySourceName(IdentitySource source);

struct MachineIdentity {
  std::string computerId1;     // "computerid1": 64 lower-case hex digits
  std::string computerId2;     // "computerid2": 64 lower-case hex digits
  std::string computerId;      // "computerid": 20 lower-case hex digits
  std::string virtualMachine;  // "virtualMachine", as detectVirtualisation()
  // The source of each identifier's secret, for the log and tests.
  IdentitySource computerId1Source = IdentitySource::kInstallation;
  IdentitySource computerId2Source = IdentitySource::kInstallation;
  IdentitySource computerIdSource = IdentitySource::kInstallation;
};

// Computes the identifiers and the virtualisation descriptor of the machine
// below `root` for the product (customerId, productId). `kvaid` is the
// installation's identifier, 32 lower-case hex digits, the secret of last
// resort: a machine without any of the other sources still gets its
// identifiers. Cheap enough for the library's open: a handful of small file
// reads and three HMACs. Uses OpenSSL's default library context as it
// stands and loads, sets or keeps none of OpenSSL's state. Logs which
// sources it used, never a secret.
// 0; KEST_E_INVALID_PARAMETER a null `out`, an empty `root` or a malformed
// kvaid; KEST_E_ENCRYPTION the HMAC cannot be computed; KEST_E_RT_MEMORY
// memory. On failure *out holds empty texts. Any thread.
int computeMachineIdentity(const std::string& root, std::uint32_t customerId,
                           std::uint32_t productId, std::string_view kvaid,
                           MachineIdentity* out, LogContext* log);

// The hypervisor or container the machine below `root` runs in, in the
// words of systemd-detect-virt; a container wins over a hypervisor. From:
// - containers: /proc/vz without /proc/bc ("openvz"); "Microsoft" or "WSL"
//   in /proc/sys/kernel/osrelease ("wsl"); the container manager's name in
//   /run/host/container-manager, /run/systemd/container or the `container`
//   variable of /proc/1/environ ("docker", "podman", "lxc", "lxc-libvirt",
//   "systemd-nspawn", "rkt", "wsl", "proot", "pouch"; any other name,
//   "container-other"; "oci" goes on to the files); /run/.containerenv
//   ("podman"); /.dockerenv ("docker"); the cgroup names of /proc/1/cgroup
//   (docker, libpod, lxc; kubepods, containerd or crio: "container-other");
// - hypervisors: the DMI names in /sys/class/dmi/id (product_name,
//   sys_vendor, board_vendor, bios_vendor, product_version) by vendor
//   ("kvm", "qemu", "vmware", "microsoft", "oracle", "xen", "bochs",
//   "parallels", "amazon" unless a ".metal" product, "google", "bhyve",
//   "apple"); else the "hypervisor" CPU flag of /proc/cpuinfo ("vm-other");
// - "none" without any of these.
// Without the CPUID instruction (which is not below `root`) a QEMU machine
// accelerated by KVM reads "qemu" and one without DMI names "vm-other",
// where systemd-detect-virt says "kvm". Any thread.
std::string detectVirtualisation(const std::string& root);

// The machine ID in a machine-id file's text: 32 hex digits and a newline,
// nothing else, not all zeros. The digits in lower case, or nothing.
std::optional<std::string> parseMachineId(std::string_view text);

// The hardware address in an interface's `address` text,
// "aa:bb:cc:dd:ee:ff" (either case) and an optional newline. Nothing for
// any other text, and for the all-zero and broadcast addresses, which name
// no machine.
using HardwareAddress = std::array<unsigned char, 6>;
std::optional<HardwareAddress> parseHardwareAddress(std::string_view text);

}  // namespace vorlan

#endif

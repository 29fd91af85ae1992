#include "tools/stampFile.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vorlan {
namespace {

// True when [offset, offset + length) lies inside a buffer of `size`
// bytes; written so that no sum can overflow on hostile header values.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The section header at `index`, copied out because the file buffer has
// no alignment guarantee.
Elf64_Shdr sectionHeader(const std::vector<char>& file, const Elf64_Ehdr& eh,
                         std::uint64_t index) {
  Elf64_Shdr sh;
  std::memcpy(&sh, file.data() + eh.e_shoff + index * eh.e_shentsize,
              sizeof sh);
  return sh;
}

}  // namespace

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::vector<char> readFile(const std::string& path, mode_t* mode) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(systemError("cannot open", path));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) throw Failure(systemError("cannot stat", path));
  // Anything but a regular file (a device, a pipe) cannot be replaced by
  // rename() and may never end.
  if (!S_ISREG(st.st_mode)) throw Failure(path + " is not a regular file");
  *mode = st.st_mode & 07777;
  // Read to the end rather than to the size fstat() saw, so that a file
  // that grows meanwhile is not written back cut short.
  std::vector<char> content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(systemError("cannot read", path));
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  return content;
}

// The file offset of the stamp record.
std::size_t findStamp(const std::vector<char>& file, const std::string& path) {
  const std::string notElf = path + " is not a 64-bit ELF file of this host";
  Elf64_Ehdr eh;
  if (file.size() < sizeof eh) throw Failure(notElf + " (too short)");
  std::memcpy(&eh, file.data(), sizeof eh);
  // Records and headers are read in the host's byte order, so a library of
  // the other order cannot be handled.
  constexpr unsigned char kHostData =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != kHostData)
    throw Failure(notElf);
  const std::string broken = path + ": broken ELF section headers";
  if (eh.e_shoff == 0)
    throw Failure(path + " has no section headers (stripped of them?)");
  const std::string truncated =
      path + ": section headers past the end (truncated file?)";
  if (eh.e_shentsize < sizeof(Elf64_Shdr)) throw Failure(broken);
  if (!inside(eh.e_shoff, eh.e_shentsize, file.size()))
    throw Failure(truncated);
  // With many sections the real count and string table index move into
  // the first header.
  Elf64_Shdr first = sectionHeader(file, eh, 0);
  std::uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  std::uint64_t names =
      eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  // The first test keeps the product below from overflowing.
  if (count > file.size() / eh.e_shentsize ||
      !inside(eh.e_shoff, count * eh.e_shentsize, file.size()))
    throw Failure(truncated);
  if (names == SHN_UNDEF || names >= count) throw Failure(broken);
  Elf64_Shdr strtab = sectionHeader(file, eh, names);
  if (strtab.sh_type == SHT_NOBITS ||
      !inside(strtab.sh_offset, strtab.sh_size, file.size()))
    throw Failure(broken);
  const char* table = file.data() + strtab.sh_offset;

  std::optional<Elf64_Shdr> found;
  for (std::uint64_t i = 1; i < count; ++i) {
    Elf64_Shdr sh = sectionHeader(file, eh, i);
    if (sh.sh_name >= strtab.sh_size) throw Failure(broken);
    // The name must end inside the table, not run off its end.
    const char* name = table + sh.sh_name;
    std::size_t room = strtab.sh_size - sh.sh_name;
    if (std::memchr(name, '\0', room) == nullptr) throw Failure(broken);
    if (std::strcmp(name, kStampSection) != 0) continue;
    if (found)
      throw Failure(path + " has more than one " + kStampSection + " section");
    found = sh;
  }
  if (!found) throw Failure(path + " has no " + kStampSection + " section");
  if (found->sh_type == SHT_NOBITS || found->sh_size < sizeof(StampRecord))
    throw Failure(path + ": the " + kStampSection + " section is too small");
  if (!inside(found->sh_offset, found->sh_size, file.size()))
    throw Failure(path + ": the " + kStampSection +
                  " section lies beyond the end of the file");
  return static_cast<std::size_t>(found->sh_offset);
}

StampRecord readStamp(const std::vector<char>& file, std::size_t offset,
                      const std::string& path) {
  StampRecord r;
  std::memcpy(&r, file.data() + offset, sizeof r);
  // Another magic or layout means the fields below cannot be trusted to be
  // where this tool expects them.
  if (std::memcmp(r.magic, kStampMagic, sizeof r.magic) != 0)
    throw Failure(path + ": the stamp record has the wrong magic");
  if (r.layoutVersion != kStampLayoutVersion)
    throw Failure(path + ": the stamp record has layout version " +
                  std::to_string(r.layoutVersion) + ", this tool knows " +
                  std::to_string(kStampLayoutVersion));
  return r;
}

}  // namespace vorlan

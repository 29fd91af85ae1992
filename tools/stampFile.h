// Reading the identity record out of a built libVorlan.so (an ELF file),
// for the tools that show or change it.
#ifndef VORLAN_TOOLS_STAMPFILE_H
#define VORLAN_TOOLS_STAMPFILE_H

#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/stampRecord.h"

namespace vorlan {

// A failure with its message, for the tool to print.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "what path: strerror(errno)".
std::string systemError(const std::string& what, const std::string& path);

// The whole regular file at `path`; *mode receives its permission bits.
// Throws Failure.
std::vector<char> readFile(const std::string& path, mode_t* mode);

// The file offset of the stamp record in an ELF file's content. Throws
// Failure naming `path` when there is none or the file is damaged.
std::size_t findStamp(const std::vector<char>& file, const std::string& path);

// The record at `offset`, when its magic and layout are this build's.
// Throws Failure otherwise. The checksum is not checked.
StampRecord readStamp(const std::vector<char>& file, std::size_t offset,
                      const std::string& path);

}  // namespace vorlan

#endif

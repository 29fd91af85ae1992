// The work directory and the names of the files the library keeps in it.
// Every process of one build derives the same names, so they share files.
#ifndef VORLAN_FRAME_KESTNAMES_H
#define VORLAN_FRAME_KESTNAMES_H

#include <cstdint>
#include <string>

#include "runtime/status.h"

namespace vorlan {

// The decimal text of customerId * 100000 + productId, computed in 32-bit
// two's complement and written as the sign-extended 64-bit value, unsigned.
std::string fileStemNumber(std::uint32_t customerId, std::uint32_t productId);

// The first 2 * L characters of the lower-case hexadecimal SHA-1 of that
// text of L characters.
std::string fileStem(std::uint32_t customerId, std::uint32_t productId);

// The path of a work-directory file of the build: `dir`, "/", the file
// stem and `suffix`. Makes nothing; workdirCheck() builds its paths so.
std::string workFilePath(const std::string& dir, std::uint32_t customerId,
                         std::uint32_t productId, const char* suffix);

// Sets the work directory: `configured` when not null, else the default
// (the home directory followed by "/.kestavorn/"). 0, or KEST_E_DIR_NOT_FOUND
// when there is no home directory (the directory then stays unset). Opening
// thread.
int resolveWorkDir(const char* configured);

// Forgets the work directory. Closing thread.
void clearWorkDir();

// A copy of the work directory, resolving the default first when none is
// set. 0; KEST_E_DIR_NOT_FOUND without a home directory. Any thread.
int copyWorkDir(std::string* out, LogContext* log);

// *outPath receives a malloc() text: work directory, "/", file stem and
// `suffix`. Creates the directory (mode 0777) when it is missing; its mode is
// widened through a descriptor, never through a link swapped in meanwhile.
// 0; KEST_E_DIR_NOT_FOUND no home directory; KEST_E_DIR_CREATE the directory
// cannot be made; KEST_E_RT_MEMORY memory. *outPath is null on failure. Any
// thread.
int workdirCheck(char** outPath, std::uint32_t productId,
                 std::uint32_t customerId, const char* suffix, LogContext* log);

// Called, for tests, between the creation of the work directory and the
// widening of its mode. Null: none.
using WorkDirHook = void (*)(const std::string& dir);
void setWorkDirCreatedHook(WorkDirHook hook);

}  // namespace vorlan

#endif

// Files of the work directory. The directory is shared by every user of the
// build and writable by all, so anyone may plant a name in it: its files
// are opened without following a link and only when they are regular files.
#ifndef VORLAN_RUNTIME_WORKFILES_H
#define VORLAN_RUNTIME_WORKFILES_H

#include <apr_file_io.h>
#include <apr_time.h>

#include <string>

#include "runtime/kestMem.h"
#include "runtime/status.h"

namespace vorlan {

// Opens `path` for reading and writing, creating it (mode 0666 narrowed by
// the umask) when missing; with `exclusiveCreate` it must not exist yet.
// A link or anything but a regular file is refused (EINVAL), and a FIFO
// never stalls the open. The descriptor (close-on-exec), or -1 with errno.
int openRegularFile(const std::string& path, bool exclusiveCreate);

// The same as an APR file in a new pool of its own, which closes the file
// when destroyed. APR_SUCCESS, or an APR status (APR_ENOMEM for the pool).
apr_status_t openWorkFile(const std::string& path, bool exclusiveCreate,
                          PoolPtr* pool, apr_file_t** file, LogContext* log);

// Opens an existing `path` for reading only, in a pool of its own as
// openWorkFile() does; never creates it. A link or anything but a regular
// file is refused (APR status of EINVAL); a missing file gives ENOENT's.
apr_status_t openWorkFileForReading(const std::string& path, PoolPtr* pool,
                                    apr_file_t** file, LogContext* log);

// How long the library waits for another process to release a work file's
// lock before it carries on without the file: anyone who may read a file
// can hold a shared lock on it, and a process stopped while it holds one
// never lets go.
inline constexpr apr_interval_time_t kWorkFileLockPatience = 250000;

// Takes the file's exclusive advisory lock (or, with `shared`, a shared one,
// which writers of the file exclude and other readers do not), waiting at
// most `patience` for another process to release it: a process stopped
// while holding it must not hang this one. The lock is flock(2)'s, whatever
// APR was built to use: it never meets the byte-range (fcntl) locks a file
// may hold besides. APR_SUCCESS, or the last APR status.
apr_status_t lockFileWithin(apr_file_t* file, apr_interval_time_t patience,
                            bool shared = false);

// Releases the lock lockFileWithin took. APR_SUCCESS or APR's status.
apr_status_t unlockFile(apr_file_t* file);

// Writes all `n` bytes where the file's next write goes (its end when it
// was opened to append), as apr_file_write_full does, unless they would
// take it past the process's file-size limit (RLIMIT_FSIZE): that write
// fails with the status of EFBIG, unmade. Past the limit the kernel would
// send SIGXFSZ, whose default ends the process, and the host's signal
// dispositions are the host's. *written is the bytes written.
apr_status_t writeWithinSizeLimit(apr_file_t* file, const void* data,
                                  apr_size_t n, apr_size_t* written);

}  // namespace vorlan

#endif

/*
 * Opens work files through descriptors, refusing anything under the name that is not a regular
 * file, and then hands each descriptor to APR in a new pool whose cleanup closes it. Also takes
 * and drops flock() locks with a bounded retry, and writes without passing the process's file-size
 * limit.
 */
#include "runtime/workFiles.h"

#include <apr_portable.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vorlan {
namespace {

apr_status_t closeDescriptor(void* fd) {
  close(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)));
  return APR_SUCCESS;
}

// Opens `path` with `flags`, which include O_NOFOLLOW and O_NONBLOCK, and
// keeps the descriptor only when it names a regular file.
int openRegular(const std::string& path, int flags) {
  // O_NONBLOCK keeps a FIFO planted under the name from stalling the open.
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close(), which may change errno, so that a wrong kind of file reads as EINVAL.
    errno = EINVAL;
    return -1;
  }
  // Blocking mode comes back once the file is known to be regular.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The descriptor `fd` as an APR file in a new pool that closes it.
apr_status_t wrapDescriptor(int fd, apr_int32_t flags, PoolPtr* pool,
                            apr_file_t** file, LogContext* log) {
  apr_pool_t* raw = nullptr;
  if (createMemPool(&raw, nullptr, "workFile", 0, log) != 0) {
    // No cleanup owns the descriptor yet, so it is closed here.
    close(fd);
    return APR_ENOMEM;
  }
  PoolPtr owner(raw);
  // Registered before apr_os_file_put, so the pool's cleanup closes the descriptor from here on
  // and a failing put needs no close of its own.
  apr_pool_cleanup_register(raw, reinterpret_cast<void*>(std::intptr_t{fd}),
                            closeDescriptor, apr_pool_cleanup_null);
  apr_os_file_t osFile = fd;
  if (apr_status_t put = apr_os_file_put(file, &osFile, flags, raw);
      put != APR_SUCCESS)
    return put;
  *pool = std::move(owner);
  return APR_SUCCESS;
}

}  // namespace

int openRegularFile(const std::string& path, bool exclusiveCreate) {
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (exclusiveCreate) flags |= O_EXCL;
  return openRegular(path, flags);
}

apr_status_t openWorkFile(const std::string& path, bool exclusiveCreate,
                          PoolPtr* pool, apr_file_t** file, LogContext* log) {
  int fd = openRegularFile(path, exclusiveCreate);
  if (fd < 0) return APR_FROM_OS_ERROR(errno);
  return wrapDescriptor(fd, APR_FOPEN_READ | APR_FOPEN_WRITE, pool, file, log);
}

apr_status_t openWorkFileForReading(const std::string& path, PoolPtr* pool,
                                    apr_file_t** file, LogContext* log) {
  // A reader leaves even the access time alone where it may (O_NOATIME
  // needs the file's owner or a privileged process).
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = openRegular(path, flags | O_NOATIME);
  // EPERM here means O_NOATIME was refused, so the open is retried without it.
  if (fd < 0 && errno == EPERM) fd = openRegular(path, flags);
  if (fd < 0) return APR_FROM_OS_ERROR(errno);
  return wrapDescriptor(fd, APR_FOPEN_READ, pool, file, log);
}

apr_status_t lockFileWithin(apr_file_t* file, apr_interval_time_t patience,
                            bool shared) {
  apr_os_file_t fd = -1;
  if (apr_status_t st = apr_os_file_get(&fd, file); st != APR_SUCCESS)
    return st;
  const int type = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  apr_time_t deadline = apr_time_now() + patience;
  // Pauses start at 1 ms and double up to 50 ms (1, 2, 4, … 32, 50, 50 ms) until the deadline; a
  // patience of 0 gives a single try.
  apr_interval_time_t pause = 1000;
  for (;;) {
    apr_status_t st =
        flock(fd, type) == 0 ? APR_SUCCESS : APR_FROM_OS_ERROR(errno);
    // EINTR retries at once; any error other than EAGAIN returns immediately.
    if (APR_STATUS_IS_EINTR(st)) continue;
    if (!APR_STATUS_IS_EAGAIN(st) || apr_time_now() >= deadline) return st;
    apr_sleep(pause);
    pause = std::min<apr_interval_time_t>(pause * 2, 50000);
  }
}

apr_status_t unlockFile(apr_file_t* file) {
  apr_os_file_t fd = -1;
  if (apr_status_t st = apr_os_file_get(&fd, file); st != APR_SUCCESS)
    return st;
  return flock(fd, LOCK_UN) == 0 ? APR_SUCCESS : APR_FROM_OS_ERROR(errno);
}

apr_status_t writeWithinSizeLimit(apr_file_t* file, const void* data,
                                  apr_size_t n, apr_size_t* written) {
  *written = 0;
  rlimit limit{};
  // Only a finite soft RLIMIT_FSIZE is checked; writing past it would raise SIGXFSZ, so the limit
  // is tested before anything is written.
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    apr_off_t end = 0;
    // In append mode a write lands at the end whatever the position, so the file size is the end;
    // otherwise it is the current offset, read by a zero seek from APR_CUR.
    if ((apr_file_flags_get(file) & APR_FOPEN_APPEND) != 0) {
      apr_finfo_t info;
      if (apr_status_t st = apr_file_info_get(&info, APR_FINFO_SIZE, file);
          st != APR_SUCCESS)
        return st;
      end = info.size;
    } else if (apr_status_t st = apr_file_seek(file, APR_CUR, &end);
               st != APR_SUCCESS) {
      return st;
    }
    // With a limit of 1000, an end of 990 and n of 20, 1010 exceeds 1000, so EFBIG comes back and
    // nothing is written.
    if (static_cast<std::uint64_t>(end) + n >
        static_cast<std::uint64_t>(limit.rlim_cur))
      return APR_FROM_OS_ERROR(EFBIG);
  }
  return apr_file_write_full(file, data, n, written);
}

}  // namespace vorlan

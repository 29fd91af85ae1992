// The fork gate: no thread of the library is inside libxml2, libcurl or
// OpenSSL when the host forks.
//
// Those libraries keep process-wide locks (libxml2 guards its dictionaries
// and its random seed with one global lock, libcurl its global set-up,
// OpenSSL its stores and generators). After fork() only the forking thread
// lives on in the child; a lock another thread held at that moment stays
// held there for good, and the child's first KestLibOpen, which parses its
// parameters with libxml2, would wait on it forever. So every use of these
// libraries by the library runs in a section (ForkSection), and a
// pthread_atfork prepare handler closes the gate before each fork: it waits
// until no thread is in a section and keeps new ones out, with the gate's
// own mutex held, until the fork is done. The parent's handler then opens
// the gate again; the child's makes it afresh (nothing of the parent's
// threads is in a section there).
//
// The handlers are registered once per process, on first use of the gate
// (KestLibOpen makes sure of it); the library is linked -z nodelete, so
// their code stays mapped for as long as the process lives, even after the
// host unloads it.
//
// Contract of a section:
// - It is short: it waits for nothing but the CPU and leaf locks (below).
//   No network wait (a transfer runs its sockets' waits outside, see
//   soap/clientSoap.cc), no file lock, no queue that waits, no sleep, no
//   join. A fork waits for the longest section under way, never longer.
// - Sections nest on one thread (a thread-local depth): only the outermost
//   counts and only it may wait at the gate. An inner one never waits, so a
//   thread in a section never deadlocks with a prepare handler waiting for
//   it to leave.
// - A fork from a thread that is itself in a section waits for the other
//   threads only; the child inherits the section and leaves it as usual.
//
// Lock rules:
// - Code in a section takes leaf locks only: locks under which no section
//   is ever entered and no other lock is waited for. These are the locks
//   within libxml2, libcurl and OpenSSL themselves, the SOAP client's share
//   and socket locks, and the log queue's lock (writeLog never waits).
// - Any other lock of the library (a store's docLock, a path mutex, the
//   cache file's, the describe lock) is taken outside sections: a section
//   starts after it is taken and ends before it is given back. Entering a
//   section while holding such a lock is allowed: the entry may wait for a
//   fork, and the fork waits only for threads in sections, which never wait
//   for that lock.
// - The gate's mutex is held from the prepare handler to the parent's or
//   the child's handler, and otherwise only for a few instructions; nothing
//   is waited for under it but its condition variable.
//
// Outside the gate: threads the library does not own (a host thread of its
// own inside libxml2 at the fork, or libcurl's name resolver thread, which
// runs getaddrinfo while the transfer that started it waits outside its
// section) can still leave a lock held in the child; only the library's own
// uses are covered.
#ifndef VORLAN_RUNTIME_FORKGATE_H
#define VORLAN_RUNTIME_FORKGATE_H

namespace vorlan {

// Registers the fork handlers, once per process. Any thread; cheap after
// the first call. Entering a section does it too.
void installForkGate();

// A section: the calling thread is inside libxml2, libcurl or OpenSSL (or
// about to be) until it goes. The outermost one waits while a fork is being
// prepared. Any thread.
class ForkSection {
 public:
  ForkSection();
  ~ForkSection();
  ForkSection(const ForkSection&) = delete;
  ForkSection& operator=(const ForkSection&) = delete;
};

}  // namespace vorlan

#endif

// A fast stand-in for the analytics service on loopback, for benchmarks
// only. The test service in testing/service checks every request and is
// written for clarity, not speed; this one only answers: every request gets
// the service's reply for its operation (a location for "GetLocation",
// return value 0 for anything else), enciphered as the service enciphers
// it, over HTTP/1.1. A connection closes after the reply when the request
// says "Connection: close" (as the library's do by default) and otherwise
// stays open for the client's next request, as a persistent HTTP/1.1
// connection does; each reply is made once and kept. It counts
// what it answered, keeps one record request as it arrived, and can be told
// to stop answering and hold each connection open instead.
//
// It runs in a child process, so that its CPU time is not the measured
// process's and the figures measure the library, not its peer. The child is
// forked by the constructor: make the service before the process starts any
// thread.
#ifndef VORLAN_BENCH_LOOPBACKSERVICE_H
#define VORLAN_BENCH_LOOPBACKSERVICE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace vorlan::bench {

// Shared between the benchmark and the child; the child writes the
// counters, the benchmark sets `silent`.
struct ServiceCounters {
  std::atomic<std::uint64_t> records{0};      // replies to record requests
  std::atomic<std::uint64_t> locations{0};    // replies to location requests
  std::atomic<std::uint64_t> held{0};         // requests held unanswered now
  std::atomic<std::uint64_t> connections{0};  // connections accepted
  std::atomic<int> silent{0};                 // 1: hold requests, never answer
  // The first "RecordFeatureStart" request, headers and body as received.
  std::atomic<std::uint32_t> sampleSize{0};
  std::uint32_t sampleBodyAt = 0;  // where the body starts in `sample`
  char sample[64 * 1024] = {};
};

class LoopbackService {
 public:
  // Listens on a free port of 127.0.0.1 and forks the child, which serves
  // with `threads` threads until the service is destroyed (or the
  // benchmark ends: the child does not outlive it). ok() tells whether it
  // runs.
  explicit LoopbackService(int threads = 1);
  ~LoopbackService();
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  ServiceCounters& counters() { return *counters_; }

  // The kept record request's body and its Content-Type value; empty until
  // one has arrived.
  std::string sampleBody() const;
  std::string sampleContentType() const;

 private:
  ServiceCounters* counters_ = nullptr;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vorlan::bench

#endif

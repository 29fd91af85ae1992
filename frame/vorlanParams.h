// The parameter record, read from the XML parameter document that the
// application hands to KestLibOpen().
#ifndef VORLAN_FRAME_VORLANPARAMS_H
#define VORLAN_FRAME_VORLANPARAMS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/status.h"

namespace vorlan {

struct VorlanParams {
  int kvaEnabled = 0;
  int httpsEnabled = 0;
  int offlineMode = 0;
  int httpsVerify = 1;  // verify the service's certificate and host name
  int keepAlive = 0;    // each worker keeps its connection to the service
  int logLevel = 0;     // 0 to 6
  int logQLen = 600;
  int cacheQLen = 0;  // 0: as many as the queue memory allows
  int soapQLen = 0;   // most jobs waiting for a worker; 0: no count
  // The memory jobs may hold waiting for a worker, and again waiting for
  // the cache thread, in bytes; 0: the library's default.
  std::uint32_t queueMemory = 0;
  int soapThreadsMax = 10;
  int soapThreadsMin = 10;
  std::uint32_t maxLogSize = 0;  // 0: never rotate
  int kvaConnTO = 0;             // milliseconds; set by a document
  int kvaTransTO = 0;            // milliseconds; set by a document
  // How long KestLibClose waits for records to be delivered, milliseconds.
  std::uint32_t closeTimeout = 1000;
  std::optional<std::string> httpsCAFile;  // PEM bundle trusted instead
  std::optional<std::string> workDir;
  std::optional<std::string> workGroup;
  std::optional<std::string> proxyIP;
  std::optional<std::string> proxyPort;
  std::optional<std::string> proxyUsername;
  std::optional<std::string> proxyPassword;
  std::optional<std::string> daemonIP;
  std::optional<std::string> daemonPort;
  std::optional<std::string> clientHostname;
  // What the document held that was not taken, a line each ("Setting
  // DeamonPort unknown (did you mean DaemonPort?): ignored"), for the log.
  std::vector<std::string> refused;
};

// A new record with the defaults; its MaxLogSize is the identity's default.
// 0; KEST_E_MEMORY memory; KEST_E_STAMP_INVALID no identity loaded.
int createVorlanParams(VorlanParams** out, LogContext* log);

// Reads `document` (null: keep the defaults) into `params`. *redacted gets
// the document as it may be logged: the first ProxyUsername and the first
// ProxyPassword replaced by "KESTREMOVED". Turns the process-wide HTTPS
// switch on when HTTPSEnabled is. Every setting refused (unknown, given
// twice, not of its kind, too long, out of range) and replaced by its
// default goes to params->refused and to this thread's error detail.
// 0; KEST_E_PARAMS_XML not well-formed; KEST_E_NOT_ACTIVATED KVAEnabled
// not on; KEST_E_MEMORY memory.
int readVorlanParams(const char* document, std::string* redacted,
                     VorlanParams* params, LogContext* log);

// Releases the record; null accepted.
int releaseVorlanParams(VorlanParams* params, LogContext* log);

}  // namespace vorlan

#endif

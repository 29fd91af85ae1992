// Opening and closing the library, and the frame's exported queries.
#include "frame/vorlan.h"

#include <apr_general.h>
#include <curl/curl.h>
#include <grp.h>
#include <libxml/parser.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "analytics/kvaP.h"
#include "frame/kestNames.h"
#include "frame/stampAccess.h"
#include "frame/vorlanParams.h"
#include "include/vorlan.h"
#include "runtime/errorDetail.h"
#include "runtime/forkGate.h"
#include "runtime/guard.h"
#include "runtime/kestMem.h"
#include "runtime/logging.h"
#include "runtime/perProcess.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "vorlan";
// Identity flag: every exchange over HTTPS, whatever the document says.
constexpr std::uint32_t kFlagAlwaysHttps = 0x20;
constexpr int kGroupLookupDoublings = 52;

// Frame state. KestLibOpen() and KestLibClose() run on one application
// thread and never alongside another call; the proxy texts are read by
// exchanges while the library is open, hence their mutex. A child made by
// fork() gets a fresh frame: the library is not open there until the child
// opens it, and nothing of the parent's is closed or joined in the child.
struct Frame {
  VorlanParams* params = nullptr;  // present exactly while open
  LogContext* log = nullptr;
  Mutex proxyMutex;
  std::string proxyAddress GUARDED_BY(proxyMutex);
  std::string proxyCredentials GUARDED_BY(proxyMutex);
  TlsSettings tls GUARDED_BY(proxyMutex);
};
PerProcess<Frame> frameState;
Frame& frame() { return frameState.get(); }
std::atomic<int> https{0};

void initDependencies() {
  // From here on, every fork of the process waits for the library's uses
  // of libxml2, libcurl and OpenSSL to end (runtime/forkGate.h).
  installForkGate();
  apr_initialize();
  ForkSection section;
  xmlInitParser();
  curl_global_init(CURL_GLOBAL_ALL);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS |
                       OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
}

// Reference-counted clean-ups only: libxml2's and OpenSSL's process-wide
// clean-ups would pull them from under a host that uses them too; both
// free their state at exit.
void cleanupDependencies() {
  {
    ForkSection section;
    curl_global_cleanup();
  }
  apr_terminate();
}

void setProxyTexts(const VorlanParams& p) {
  Frame& f = frame();
  std::string address, credentials;
  if (p.proxyIP) address = *p.proxyIP + ":" + p.proxyPort.value_or("80");
  if (p.proxyUsername)
    credentials = *p.proxyUsername + ":" + p.proxyPassword.value_or("");
  MutexLock lock(f.proxyMutex);
  f.proxyAddress = std::move(address);
  f.proxyCredentials = std::move(credentials);
  f.tls.verify = p.httpsVerify != 0;
  f.tls.caFile = p.httpsCAFile.value_or("");
}

void clearProxyTexts() {
  Frame& f = frame();
  MutexLock lock(f.proxyMutex);
  f.proxyAddress.clear();
  f.proxyCredentials.clear();
  f.tls = TlsSettings{};
}

}  // namespace

int applyWorkGroup(const char* group, std::optional<mode_t>* previous) {
  if (group == nullptr) return 0;
  if (strncasecmp(group, "kestworld", 9) == 0) {
    mode_t old = umask(0);
    if (previous != nullptr) *previous = old;
    return 0;
  }
  std::vector<char> buffer;
  try {
    buffer.resize(1024);
  } catch (const std::bad_alloc&) {
    return KEST_E_RT_MEMORY;
  }
  for (int doublings = 0;; ++doublings) {
    struct group entry;
    struct group* found = nullptr;
    int rc = getgrnam_r(group, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      if (doublings == kGroupLookupDoublings) return KEST_E_RT_MEMORY;
      try {
        buffer.resize(buffer.size() * 2);
      } catch (const std::bad_alloc&) {
        return KEST_E_RT_MEMORY;
      }
      continue;
    }
    if (found != nullptr) {
      mode_t old = umask(2);
      if (previous != nullptr) *previous = old;
      return 0;
    }
    if (rc == 0 || rc == EPERM || rc == ENOENT || rc == ESRCH || rc == EBADF) {
      setErrorDetail(std::string("Setting WorkGroup ") + group +
                     ": no such group");
      return KEST_E_INVALID_GROUP;
    }
    // The group database failed: not a status of ours, so the group's.
    setFileErrorDetail(
        "Setting WorkGroup cannot be looked up in the group "
        "database for",
        group, rc);
    return KEST_E_INVALID_GROUP;
  }
}

void setHttpsSwitch(int on) { https.store(on != 0 ? 1 : 0); }
int httpsSwitch() { return https.load(); }

TlsSettings tlsSettings() {
  Frame& f = frame();
  MutexLock lock(f.proxyMutex);
  return f.tls;
}

std::string proxyAddress() {
  Frame& f = frame();
  MutexLock lock(f.proxyMutex);
  return f.proxyAddress;
}

std::string proxyCredentials() {
  Frame& f = frame();
  MutexLock lock(f.proxyMutex);
  return f.proxyCredentials;
}

LogContext* frameLog() { return frame().log; }

namespace {

// The analytics subsystem's settings: the parameter document, the build's
// identity, the frame's HTTPS switch, TLS settings and proxy texts.
int analyticsSettings(const VorlanParams& p, KvaSettings* s) {
  std::uint32_t customer = 0, product = 0, flags = 0;
  std::int32_t maxCache = 0;
  if (int rc = stampCustomerId(&customer, nullptr); rc != 0) return rc;
  if (int rc = stampProductId(&product, nullptr); rc != 0) return rc;
  if (int rc = stampFlags(&flags, nullptr); rc != 0) return rc;
  if (stampMaxCacheSize(&maxCache, nullptr) != 0 || maxCache < 0)
    maxCache = 4 << 20;  // the default stamp's
  char* host = nullptr;
  char* suffix = nullptr;
  if (int rc = stampHost(&host, nullptr); rc != 0) return rc;
  CText hostOwner(host);
  if (int rc = stampSuffix(&suffix, nullptr); rc != 0) return rc;
  CText suffixOwner(suffix);
  SoapEndpoint& e = s->endpoint;
  // A relay host and port replace the identity's, each on its own.
  e.host = p.daemonIP ? *p.daemonIP : host;
  e.suffix = p.daemonPort ? ":" + *p.daemonPort : suffix;
  e.https = (flags & kFlagAlwaysHttps) != 0 || httpsSwitch() != 0;
  TlsSettings tls = tlsSettings();
  e.verifyPeer = tls.verify;
  e.caFile = tls.caFile;
  e.proxy = proxyAddress();
  e.proxyCredentials = proxyCredentials();
  e.connectTimeoutMs = p.kvaConnTO;
  e.transferTimeoutMs = p.kvaTransTO;
  e.keepAlive = p.keepAlive != 0;
  e.customerId = customer;
  e.productId = product;
  s->identityFlags = flags;
  s->maxCacheSize = static_cast<std::uint32_t>(maxCache);
  s->offline = p.offlineMode != 0;
  s->closeTimeoutMs = p.closeTimeout;
  if (p.cacheQLen != 0) s->cacheQueueLength = p.cacheQLen;
  s->soapQueueLength = p.soapQLen;
  if (p.queueMemory != 0) s->queueMemory = p.queueMemory;
  s->soapThreadsMin = p.soapThreadsMin;
  s->soapThreadsMax = p.soapThreadsMax;
  s->clientHostname = p.clientHostname;
  for (auto [suffixText, path] : {std::pair{".cache", &s->cachePath},
                                  std::pair{".sinfo", &s->sinfoPath}}) {
    char* built = nullptr;
    if (int rc = workdirCheck(&built, product, customer, suffixText, nullptr);
        rc != 0)
      return rc;
    CText owner(built);
    *path = built;
  }
  return 0;
}

int openFrame(const char* document) {
  Frame& f = frame();
  if (f.params != nullptr) return KEST_E_ALREADY_OPEN;
  initDependencies();
  // Whatever this open made is undone when it fails, so that the next open
  // starts from nothing.
  bool opened = false;
  std::string redacted;
  std::optional<mode_t> previousMask;
  struct Undo {
    Frame& f;
    bool& opened;
    std::optional<mode_t>& previousMask;
    ~Undo() {
      if (opened) return;
      if (previousMask) umask(*previousMask);
      closeLog(f.log);
      f.log = nullptr;
      releaseVorlanParams(f.params, nullptr);
      f.params = nullptr;
      clearProxyTexts();
      clearWorkDir();
      releaseLibraryStamp(nullptr);
      cleanupDependencies();
    }
  } undo{f, opened, previousMask};

  if (int rc = loadLibraryStamp(); rc != 0) return rc;
  // Each open decides https afresh from its own document.
  setHttpsSwitch(0);
  VorlanParams* params = nullptr;
  if (int rc = createVorlanParams(&params, nullptr); rc != 0) return rc;
  f.params = params;
  if (int rc = readVorlanParams(document, &redacted, params, nullptr); rc != 0)
    return rc;
  setProxyTexts(*params);
  if (int rc = applyWorkGroup(
          params->workGroup ? params->workGroup->c_str() : nullptr,
          &previousMask);
      rc != 0)
    return rc;
  // Without a home directory the work directory stays unset and every path
  // request reports it.
  resolveWorkDir(params->workDir ? params->workDir->c_str() : nullptr);
  // The log's path is built on every open, so that a work directory that
  // cannot be made is reported whether or not anything is logged.
  std::uint32_t customer = 0, product = 0;
  stampCustomerId(&customer, nullptr);
  stampProductId(&product, nullptr);
  char* path = nullptr;
  if (int rc = workdirCheck(&path, product, customer, ".log", nullptr); rc != 0)
    return rc;
  CText pathOwner(path);
  if (int rc = openLog(&f.log, params->maxLogSize, params->logQLen,
                       params->logLevel, path);
      rc != 0)
    return rc;
  setLogModuleName("VORLAN", f.log);
  writeLog(kLogInfo, f.log, "kvaLibOpen with %s", redacted.c_str());
  for (const std::string& line : params->refused)
    writeLog(kLogError, f.log, "%s %s: %d", line.c_str(), kUnit, __LINE__);
  if (params->httpsVerify == 0)
    writeLog(kLogWarning, f.log,
             "HTTPS peers are not verified (HTTPSVerify 0) %s: %d", kUnit,
             __LINE__);
  if (params->kvaEnabled != 0) {
    KvaSettings settings;
    int rc = analyticsSettings(*params, &settings);
    if (rc == 0) rc = kvaLibOpen(settings, f.log);
    if (rc != 0) {
      writeLog(kLogError, f.log, "Analytics not opened (%s) %s: %d",
               statusName(rc), kUnit, __LINE__);
      return rc;
    }
  }
  writeLog(kLogInfo, f.log, "Initialization complete %s: %d", kUnit, __LINE__);
  opened = true;
  return KEST_OK;
}

int closeFrame() {
  Frame& f = frame();
  if (f.params == nullptr) return KEST_E_NOT_ACTIVATED;
  if (f.params->kvaEnabled != 0) {
    if (int rc = kvaLibClose(f.log); rc != 0)
      writeLog(kLogError, f.log, "kvaLibClose failed %s: %d (%d)", kUnit,
               __LINE__, rc);
  }
  clearProxyTexts();
  releaseVorlanParams(f.params, f.log);
  f.params = nullptr;
  closeLog(f.log);
  f.log = nullptr;
  clearWorkDir();
  releaseLibraryStamp(nullptr);
  cleanupDependencies();
  return KEST_OK;
}

int filePath(const char* suffix, char** path) {
  Frame& f = frame();
  // The identity is this process's only while the library is open here (a
  // child made by fork inherits the parent's).
  if (f.params == nullptr) return KEST_E_STAMP_INVALID;
  std::uint32_t customer = 0, product = 0;
  if (int rc = stampCustomerId(&customer, f.log); rc != 0) return rc;
  if (int rc = stampProductId(&product, f.log); rc != 0) return rc;
  return workdirCheck(path, product, customer, suffix, f.log);
}

int returnVersion(char** version, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (version == nullptr) return logExit(log, 0, kUnit, __LINE__);
  *version = nullptr;
  constexpr std::size_t kSize = 40;
  *version = static_cast<char*>(std::malloc(kSize));
  if (*version == nullptr) return logExit(log, KEST_E_MEMORY, kUnit, __LINE__);
  std::snprintf(*version, kSize, "Library Version: %s KVA: %s", kLibraryVersion,
                kLibraryVersion);
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace
}  // namespace vorlan

extern "C" {

int KestLibOpen(const char* params_xml) {
  return vorlan::guardCall(KEST_E_MEMORY,
                           [&] { return vorlan::openFrame(params_xml); });
}

int KestLibClose(void) {
  return vorlan::guardCall(KEST_E_MEMORY, [] { return vorlan::closeFrame(); });
}

int KestGetFilepath(const char* suffix, char** path) {
  return vorlan::guardCall(KEST_E_RT_MEMORY, [&]() -> int {
    if (path == nullptr) return KEST_E_INVALID_PARAMETER;
    *path = nullptr;
    if (suffix == nullptr) return KEST_E_INVALID_PARAMETER;
    return vorlan::filePath(suffix, path);
  });
}

int ReturnVersion(char** version, VorlanLogContext* log) {
  return vorlan::guardCall(KEST_E_MEMORY,
                           [&] { return vorlan::returnVersion(version, log); });
}

}  // extern "C"

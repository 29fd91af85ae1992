#include "soap/clientSoap.h"

#include <apr_time.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "runtime/errorDetail.h"
#include "runtime/forkGate.h"
#include "runtime/kestMem.h"
#include "runtime/logging.h"
#include "runtime/payloadCipher.h"
#include "soap/kestsoap.h"

namespace vorlan {

// One worker's libcurl objects, kept between its exchanges: an easy handle
// and the multi handle that drives it. The multi handle keeps the
// connections of its transfers, so a kept connection stays with the slot.
// The connections' sockets are close-on-exec; the multi handle's own
// wake-up socket pair is not, in libcurl before 8.8, and a program the host
// starts inherits it (a pair joined to itself, holding nothing else).
struct TransferSlot {
  ~TransferSlot() {
    ForkSection section;
    // The multi handle first: it closes its connections, through the
    // client's socket callbacks, with the easy handle already out of it.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

struct SoapClient {
  ~SoapClient() {
    ForkSection section;
    // The slots before the share their easy handles are attached to, and
    // while the socket set their connections' close callbacks use exists.
    idleSlots.clear();
    if (share != nullptr) curl_share_cleanup(share);
    X509_STORE_free(trustStore);
  }

  SoapEndpoint endpoint;
  std::string libraryId;
  std::string url;
  std::string clientInfo;            // "KestavornKVA/<version>"
  std::string agentHeader;           // "User-Agent: " and clientInfo
  X509_STORE* trustStore = nullptr;  // null: libcurl's own, or no checks
  CURLSH* share = nullptr;           // TLS sessions and resolved names
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];

  // The slots no exchange is using, the last given back on top: there are
  // never more slots than exchanges ever ran at once. A leaf lock, held
  // for a push or a pop.
  Mutex slotsLock;
  std::vector<std::unique_ptr<TransferSlot>> idleSlots GUARDED_BY(slotsLock);

  // Once set, transfers stop: the progress callback refuses to go on and
  // the connections open now are shut down.
  std::atomic<bool> aborted{false};
  Mutex socketsLock;
  std::set<curl_socket_t> sockets GUARDED_BY(socketsLock);
};

namespace {

constexpr const char* kUnit = "clientSoap";
constexpr const char* kCallerTag = "KVA";

// libcurl's objects are released in fork sections, like every other use.
struct CurlDeleter {
  void operator()(CURL* c) const noexcept {
    ForkSection section;
    curl_easy_cleanup(c);
  }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept {
    ForkSection section;
    curl_slist_free_all(l);
  }
};

// An exchange's slot: taken from the client's idle ones, or made when none
// is idle, and given back, reset, when the exchange ends. An idle slot holds
// no option that points into a finished exchange (its reply, headers,
// envelope, error buffer); curl_easy_reset keeps the handle's connections
// (in the multi handle), its share and its caches.
class SlotLease {
 public:
  explicit SlotLease(SoapClient& client) : client_(client) {
    {
      MutexLock lock(client_.slotsLock);
      if (!client_.idleSlots.empty()) {
        slot_ = std::move(client_.idleSlots.back());
        client_.idleSlots.pop_back();
        return;
      }
    }
    std::unique_ptr<TransferSlot> made(new (std::nothrow) TransferSlot);
    if (made == nullptr) return;
    ForkSection section;
    made->easy = curl_easy_init();
    made->multi = curl_multi_init();
    if (made->easy == nullptr || made->multi == nullptr) return;
    // Never libcurl's SIGPIPE handling, which swaps the process's
    // disposition around its calls, the clean-up among them.
    curl_easy_setopt(made->easy, CURLOPT_NOSIGNAL, 1L);
    // One transfer at a time: one connection worth keeping.
    curl_multi_setopt(made->multi, CURLMOPT_MAXCONNECTS, 1L);
    slot_ = std::move(made);
  }
  ~SlotLease() {
    if (slot_ == nullptr) return;
    {
      ForkSection section;
      curl_easy_reset(slot_->easy);
      // The reset turns signal handling back on; an idle handle may be
      // cleaned up at any time.
      curl_easy_setopt(slot_->easy, CURLOPT_NOSIGNAL, 1L);
    }
    MutexLock lock(client_.slotsLock);
    try {
      client_.idleSlots.push_back(std::move(slot_));
    } catch (const std::bad_alloc&) {
      // Not kept: the slot goes, with its connection.
    }
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

  // Null when no slot could be made (memory).
  TransferSlot* get() const { return slot_.get(); }

 private:
  SoapClient& client_;
  std::unique_ptr<TransferSlot> slot_;
};

// The longest a transfer waits for its sockets at once; libcurl shortens
// it to its own next time-out.
constexpr int kPollMs = 1000;

// Runs the slot's easy handle to its end through the slot's multi handle:
// its result, as curl_easy_perform's. The transfer's waits for its sockets
// (curl_multi_poll) run outside fork sections and only the work in between
// (curl_multi_perform: connecting, TLS, sending, receiving what is there)
// runs inside: a fork never waits for the network. curl_multi_poll touches
// the transfer's own handles and sockets and no process-wide state of
// libcurl or OpenSSL; a child made meanwhile never uses the parent's
// handles.
CURLcode runTransfer(TransferSlot& slot) {
  auto failure = [](CURLMcode mc) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  };
  {
    ForkSection section;
    if (CURLMcode mc = curl_multi_add_handle(slot.multi, slot.easy);
        mc != CURLM_OK)
      return failure(mc);
  }
  // Out of the multi handle again whatever happens: the next exchange adds
  // it afresh, and the multi handle keeps the connection.
  struct Remove {
    TransferSlot& slot;
    ~Remove() {
      ForkSection section;
      curl_multi_remove_handle(slot.multi, slot.easy);
    }
  } remove{slot};
  for (;;) {
    int running = 0;
    {
      ForkSection section;
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      if (mc != CURLM_OK) return failure(mc);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(slot.multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == slot.easy)
          return m->data.result;
    }
    // Not running and not done does not happen; were it to, the transfer
    // ends rather than spin.
    if (running == 0) return CURLE_FAILED_INIT;
    if (CURLMcode mc =
            curl_multi_poll(slot.multi, nullptr, 0, kPollMs, nullptr);
        mc != CURLM_OK)
      return failure(mc);
  }
}

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* client) {
  static_cast<SoapClient*>(client)->shareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* client) {
  static_cast<SoapClient*>(client)->shareLocks[data].unlock();
}

curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* client = static_cast<SoapClient*>(data);
  if (client->aborted.load()) return CURL_SOCKET_BAD;
  curl_socket_t s = socket(address->family, address->socktype | SOCK_CLOEXEC,
                           address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  MutexLock lock(client->socketsLock);
  client->sockets.insert(s);
  return s;
}

int closeSocket(void* data, curl_socket_t s) {
  auto* client = static_cast<SoapClient*>(data);
  {
    MutexLock lock(client->socketsLock);
    client->sockets.erase(s);
  }
  return close(s);
}

int abortWhenAsked(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<SoapClient*>(data)->aborted.load() ? 1 : 0;
}

// libcurl's TLS context gets the client's trust store, read once, instead
// of reading the bundle from disk for every connection.
CURLcode useTrustStore(CURL*, void* sslContext, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext),
                          static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Why a CA file gave no certificate: the system's error opening it, or
// what it holds.
std::string caFileProblem(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    char buffer[256];
    return strerror_r(errno, buffer, sizeof buffer);
  }
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular ? "no PEM certificate in it" : "not a regular file";
}

// The trust store of an endpoint: its CA file alone when it names one (no
// system authority then), else the bundle and directory libcurl would use.
X509_STORE* loadTrustStore(const SoapEndpoint& endpoint, LogContext* log) {
  ForkSection section;  // reads local files only, once per client
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  ERR_set_mark();
  bool loaded = false;
  if (!endpoint.caFile.empty()) {
    loaded = X509_STORE_load_file(store, endpoint.caFile.c_str()) == 1;
  } else {
    std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
    char* caInfo = nullptr;
    char* caPath = nullptr;
    if (probe != nullptr) {
      curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &caInfo);
      curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &caPath);
    }
    if (caInfo != nullptr && X509_STORE_load_file(store, caInfo) == 1)
      loaded = true;
    if (caPath != nullptr && X509_STORE_load_path(store, caPath) == 1)
      loaded = true;
    if (!loaded) loaded = X509_STORE_set_default_paths(store) == 1;
  }
  // What failed to load stays out of the thread's error queue, which may
  // be the host's.
  ERR_pop_to_mark();
  if (!loaded) {
    setErrorDetail(
        endpoint.caFile.empty()
            ? std::string("The system's trust store cannot be read")
            : "Setting HTTPSCAFile " + endpoint.caFile +
                  " cannot be used: " + caFileProblem(endpoint.caFile));
    writeLog(kLogError, log, "%s %s: %d", textForLog(errorDetail()).c_str(),
             kUnit, __LINE__);
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// Whether a reply keeps within the shape the service gives its replies: at
// most kMaxReplyAttributes attributes on an element and kMaxReplyDepth
// levels of elements. A linear scan of the markup, before any parse; what
// it cannot make out is left to the parser to refuse.
bool withinReplyShape(std::string_view text) {
  int depth = 0;
  std::size_t i = 0;
  auto skipPast = [&](std::string_view end) {
    std::size_t at = text.find(end, i);
    i = at == std::string_view::npos ? text.size() : at + end.size();
  };
  while ((i = text.find('<', i)) != std::string_view::npos) {
    std::string_view rest = text.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      skipPast("-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      skipPast("]]>");
    } else if (rest.substr(0, 2) == "<?") {
      skipPast("?>");
    } else if (rest.substr(0, 2) == "<!") {
      skipPast(">");
    } else if (rest.substr(0, 2) == "</") {
      --depth;
      skipPast(">");
    } else {
      int attributes = 0;
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < text.size(); ++j) {
        char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++attributes > kMaxReplyAttributes) return false;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= text.size()) return true;  // cut off: the parser refuses it
      if (text[j - 1] != '/' && ++depth > kMaxReplyDepth) return false;
      i = j + 1;
    }
  }
  return true;
}

// Scans a text of the reply, refusing shapes beyond the service's first.
int scanReplyText(XmlScanner* scanner, std::string_view text,
                  XmlScanHandler* handler, LogContext* log) {
  if (!withinReplyShape(text)) {
    writeLog(kLogError, log, "Reply refused: beyond the service's shape %s: %d",
             kUnit, __LINE__);
    return KEST_E_XML_READ;
  }
  return scanner->scan(text.data(), text.size(), handler, log);
}

// The first element of a name in document order, followed through a scan
// for what its tree node would give: whether it has any child node, and
// the text of its text and CDATA children (elementText's). Each event
// comes with the depth of the element it happens in (0: outside the root).
class FirstElement {
 public:
  explicit FirstElement(std::string_view name) : name_(name) {}

  bool found() const { return found_; }
  bool hasChild() const { return hasChild_; }
  const std::string& text() const { return text_; }

  // An element starts within the element at `depth`.
  void startElement(std::string_view name, int depth) {
    if (depth == open_) hasChild_ = true;
    if (!found_ && name == name_) {
      found_ = true;
      open_ = depth + 1;
    }
  }
  // The element at `depth` ends.
  void endElement(int depth) {
    if (depth == open_) open_ = -1;
  }
  void text(std::string_view data, int depth) {
    if (depth != open_) return;
    hasChild_ = true;
    text_ += data;
  }
  void otherNode(int depth) {
    if (depth == open_) hasChild_ = true;
  }

 private:
  std::string_view name_;
  bool found_ = false;
  bool hasChild_ = false;
  int open_ = -1;  // its depth while it is open
  std::string text_;
};

// What the envelope holds: its first "<operation>Result" element with the
// text of that element's first child node (the cipher, when that is a text
// or CDATA node), and its first "Fault" element with all the text within
// (xmlNodeGetContent's). Adjacent runs of text, or of CDATA sections, are
// one node, as in libxml2's tree.
class EnvelopeScan : public XmlScanHandler {
 public:
  explicit EnvelopeScan(std::string_view resultName)
      : resultName_(resultName) {}

  bool resultFound() const { return resultFound_; }
  bool resultHasChild() const { return first_ != Node::kNone; }
  // The first child's text; empty when it is no text or CDATA node.
  const std::string& cipher() const { return cipher_; }
  bool faultFound() const { return faultFound_; }
  const std::string& faultText() const { return faultText_; }

  void startElement(std::string_view name) override {
    if (depth_ == resultDepth_) otherChild();
    ++depth_;
    if (!resultFound_ && name == resultName_) {
      resultFound_ = true;
      resultDepth_ = depth_;
    }
    if (!faultFound_ && name == "Fault") {
      faultFound_ = true;
      faultDepth_ = depth_;
    }
  }
  void endElement() override {
    if (depth_ == resultDepth_) resultDepth_ = -1;
    if (depth_ == faultDepth_) faultDepth_ = -1;
    --depth_;
  }
  void text(std::string_view data, bool cdata) override {
    if (faultDepth_ >= 0) faultText_ += data;
    if (depth_ != resultDepth_) return;
    Node kind = cdata ? Node::kCData : Node::kText;
    if (first_ == Node::kNone) {
      first_ = kind;
      inFirst_ = true;
    } else if (kind != first_) {
      inFirst_ = false;
    }
    if (inFirst_) cipher_ += data;
  }
  void otherNode() override {
    if (depth_ == resultDepth_) otherChild();
  }

 private:
  enum class Node { kNone, kText, kCData, kOther };

  // A child of the result that is neither text nor CDATA: the first child
  // when there was none, the end of its run when there was.
  void otherChild() {
    if (first_ == Node::kNone) first_ = Node::kOther;
    inFirst_ = false;
  }

  std::string_view resultName_;
  int depth_ = 0;
  bool resultFound_ = false;
  int resultDepth_ = -1;  // its depth while it is open
  Node first_ = Node::kNone;
  bool inFirst_ = false;  // still within the run of the first child
  std::string cipher_;
  bool faultFound_ = false;
  int faultDepth_ = -1;  // its depth while it is open
  std::string faultText_;
};

// What the document a result deciphers to holds: whether it has a root,
// its first "returnvalue" and "errormessage" elements, and whether it has
// the relay mark "KestavornDaemon" anywhere.
class ResultScan : public XmlScanHandler {
 public:
  bool hasRoot() const { return hasRoot_; }
  // The value as getXmlString reads it: none for a missing element or one
  // without any child.
  std::optional<std::string> returnValue() const {
    return valueOf(returnValue_);
  }
  std::optional<std::string> errorMessage() const {
    return valueOf(errorMessage_);
  }
  bool relay() const { return relay_; }

  void startElement(std::string_view name) override {
    hasRoot_ = true;
    returnValue_.startElement(name, depth_);
    errorMessage_.startElement(name, depth_);
    if (name == "KestavornDaemon") relay_ = true;
    ++depth_;
  }
  void endElement() override {
    returnValue_.endElement(depth_);
    errorMessage_.endElement(depth_);
    --depth_;
  }
  void text(std::string_view data, bool) override {
    returnValue_.text(data, depth_);
    errorMessage_.text(data, depth_);
  }
  void otherNode() override {
    returnValue_.otherNode(depth_);
    errorMessage_.otherNode(depth_);
  }

 private:
  static std::optional<std::string> valueOf(const FirstElement& element) {
    if (!element.found() || !element.hasChild()) return std::nullopt;
    return element.text();
  }

  int depth_ = 0;
  bool hasRoot_ = false;
  FirstElement returnValue_{"returnvalue"};
  FirstElement errorMessage_{"errormessage"};
  bool relay_ = false;
};

// The status for a return value that does not start with "0": n - 4200 for
// the service, n itself from a relay host, and KEST_E_SERVER_FAILURE for
// anything that would not be a negative code, so that no refusal ever reads
// as a success. The value is read as the C library reads it, in 64 bits; a
// text that is not a whole number counts as 0.
int returnValueStatus(const std::string& value, bool relay) {
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0') n = 0;
  if (errno == ERANGE) return KEST_E_SERVER_FAILURE;
  if (n == -32) return KEST_E_SERVER_INTERNAL;
  long long mapped = relay ? n : n - 4200;
  if (mapped >= 0 || mapped < INT_MIN) return KEST_E_SERVER_FAILURE;
  return static_cast<int>(mapped);
}

// What a finished transfer did, from libcurl's counters.
void describeTransfer(CURL* c, CURLcode e, const char* errorText,
                      const SoapReply& reply, ExchangeReport* report) {
  ForkSection section;
  long status = 0;
  curl_off_t sent = 0;
  curl_off_t total = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
  report->httpStatus = status;
  report->bytesSent = sent > 0 ? static_cast<std::uint64_t>(sent) : 0;
  report->bytesReceived = reply.bytes.size();
  report->milliseconds = static_cast<long>(total / 1000);
  if (e != CURLE_OK)
    report->transportError =
        errorText[0] != 0 ? errorText : curl_easy_strerror(e);
}

// Whether a transfer failed only because the connection it reused was gone:
// a send or receive failure on a connection it did not make, with nothing
// of the reply received.
bool droppedOnReuse(const SoapClient& client, CURL* c, CURLcode e,
                    const SoapReply& reply) {
  if (e != CURLE_SEND_ERROR && e != CURLE_RECV_ERROR) return false;
  if (!reply.bytes.empty() || client.aborted.load()) return false;
  ForkSection section;
  long connects = -1;
  long headerBytes = -1;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &headerBytes);
  return connects == 0 && headerBytes == 0;
}

}  // namespace

int createSoapClient(const SoapEndpoint& endpoint, SoapClient** out,
                     LogContext* log) {
  *out = nullptr;
  logEntry(log, kUnit, __LINE__);
  std::unique_ptr<SoapClient> client(new (std::nothrow) SoapClient);
  if (client == nullptr)
    return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
  client->endpoint = endpoint;
  if (int rc = makeLibraryId(endpoint.customerId, endpoint.productId,
                             &client->libraryId);
      rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  client->url = std::string(endpoint.https ? "https://" : "http://") +
                endpoint.host + endpoint.suffix;
  client->clientInfo =
      std::string("Kestavorn") + kCallerTag + "/" + kLibraryVersion;
  client->agentHeader = "User-Agent: " + client->clientInfo;
  if (endpoint.https && endpoint.verifyPeer) {
    client->trustStore = loadTrustStore(endpoint, log);
    if (client->trustStore == nullptr)
      return logExit(log, KEST_E_NET_INIT, kUnit, __LINE__);
  }
  ForkSection section;
  client->share = curl_share_init();
  if (client->share == nullptr ||
      curl_share_setopt(client->share, CURLSHOPT_LOCKFUNC, lockShare) !=
          CURLSHE_OK ||
      curl_share_setopt(client->share, CURLSHOPT_UNLOCKFUNC, unlockShare) !=
          CURLSHE_OK ||
      curl_share_setopt(client->share, CURLSHOPT_USERDATA, client.get()) !=
          CURLSHE_OK ||
      curl_share_setopt(client->share, CURLSHOPT_SHARE,
                        CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) !=
          CURLSHE_OK)
    return logExit(log, KEST_E_NET_INIT, kUnit, __LINE__);
  *out = client.release();
  return logExit(log, 0, kUnit, __LINE__);
}

void freeSoapClient(SoapClient* client) { delete client; }

void abortSoapExchanges(SoapClient& client) {
  client.aborted.store(true);
  MutexLock lock(client.socketsLock);
  for (curl_socket_t s : client.sockets) shutdown(s, SHUT_RDWR);
}

bool soapExchangesAborted(const SoapClient& client) {
  return client.aborted.load();
}

const SoapEndpoint& soapEndpoint(const SoapClient& client) {
  return client.endpoint;
}

std::size_t collectReply(char* data, std::size_t size, std::size_t count,
                         void* userdata) {
  auto* reply = static_cast<SoapReply*>(userdata);
  std::size_t n = size * count;
  if (n > kMaxReplySize - reply->bytes.size()) return 0;  // aborts: too big
  try {
    reply->bytes.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

int curlErrorToStatus(int e) {
  static constexpr struct {
    CURLcode curl;
    int status;
  } kCurlStatus[] = {
      {CURLE_FAILED_INIT, KEST_E_NET_INIT},
      {CURLE_URL_MALFORMAT, KEST_E_NET_URL},
      {CURLE_COULDNT_RESOLVE_PROXY, KEST_E_NET_PROXY},
      {CURLE_COULDNT_RESOLVE_HOST, KEST_E_NET_HOST},
      {CURLE_COULDNT_CONNECT, KEST_E_NET_CONNECT},
      {CURLE_WRITE_ERROR, KEST_E_NET_WRITE},
      {CURLE_READ_ERROR, KEST_E_NET_READ},
      {CURLE_OUT_OF_MEMORY, KEST_E_NET_MEMORY},
      {CURLE_OPERATION_TIMEDOUT, KEST_E_NET_TIMEOUT},
      {CURLE_GOT_NOTHING, KEST_E_NET_EMPTY},
      {CURLE_SEND_ERROR, KEST_E_NET_SEND},
      {CURLE_RECV_ERROR, KEST_E_NET_RECV},
      {CURLE_FILESIZE_EXCEEDED, KEST_E_NET_FILESIZE},
  };
  for (const auto& row : kCurlStatus)
    if (row.curl == e) return row.status;
  return KEST_E_TRANSFER_FIRST - e;
}

int postSoapRequest(const SoapClient& client, const char* operation,
                    const char* payload, SoapReply* reply, LogContext* log,
                    ExchangeReport* report) {
  logEntry(log, kUnit, __LINE__);
  if (report != nullptr) {
    *report = ExchangeReport{};
    report->operation = operation != nullptr ? operation : "";
    report->url = client.url;
    report->startedAt = static_cast<std::int64_t>(apr_time_now());
  }
  const SoapEndpoint& endpoint = client.endpoint;
  // What the transfer reads from until it ends.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string envelope;
  // Setting the transfer up only computes: one section, up to the transfer.
  std::optional<ForkSection> setup(std::in_place);
  // libcurl's own words for a failure ("wrong version number", "Connection
  // refused"), which say more than its error number. It outlives the
  // lease, whose end takes it from the handle, as libcurl asks.
  char errorText[CURL_ERROR_SIZE] = "";
  if (operation == nullptr)
    return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
  // Given back, reset, when the exchange ends; before the texts above go.
  SlotLease slot(const_cast<SoapClient&>(client));
  if (slot.get() == nullptr)
    return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
  CURL* c = slot.get()->easy;
  if (endpoint.https) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, endpoint.verifyPeer ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, endpoint.verifyPeer ? 2L : 0L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // Never libcurl's own bundle: the client's store, read once, is the
    // whole of what is trusted.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    if (client.trustStore != nullptr) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useTrustStore);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, client.trustStore);
    }
  }
  curl_easy_setopt(c, CURLOPT_SHARE, client.share);
  curl_easy_setopt(c, CURLOPT_URL, client.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 always: libcurl would negotiate HTTP/2 over TLS, where the
  // Connection header has no place.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Without keep-alive, one request per connection: it ends with the
  // exchange, whatever the server does, and the slot keeps nothing open.
  if (!endpoint.keepAlive) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP09_ALLOWED, 1L);

  std::string contentType =
      std::string(
          "Content-Type: application/soap+xml; charset=utf-8; "
          "action=\"") +
      kServiceNamespace + "/" + operation + "\"";
  curl_slist* list = nullptr;
  // With keep-alive, no Connection header: HTTP/1.1 keeps the connection.
  for (const char* line : {client.agentHeader.c_str(),
                           endpoint.keepAlive ? nullptr : "Connection: close",
                           contentType.c_str(), "Expect:"}) {
    if (line == nullptr) continue;
    curl_slist* longer = curl_slist_append(list, line);
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
    }
    list = longer;
  }
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (buildSoapEnvelope(endpoint.encoding, &envelope, client.clientInfo.c_str(),
                        client.libraryId.c_str(), 0, operation, payload,
                        log) != 0)
    return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(endpoint.connectTimeoutMs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(endpoint.transferTimeoutMs));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectReply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The client's sockets, so that closing can cut exchanges short.
  auto* self = const_cast<SoapClient*>(&client);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, self);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, self);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenAsked);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, self);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  if (!endpoint.proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, endpoint.proxy.c_str());
    if (!endpoint.proxyCredentials.empty())
      curl_easy_setopt(c, CURLOPT_PROXYUSERPWD,
                       endpoint.proxyCredentials.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  } else {
    // Never a proxy from the environment: only the caller configures it.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  writeLog(kLogDetail, log, "%s: %d(%s, %lu)", kUnit, __LINE__, operation,
           static_cast<unsigned long>(apr_time_sec(apr_time_now())));
  setup.reset();
  // With keep-alive, a kept connection the service dropped (idle time-out,
  // request limit, restart) costs no record: libcurl finds one closed while
  // idle before it sends, and sends again on a new connection a request
  // whose first send failed on a reused connection or that got nothing back
  // on it (read failure or end). A long request whose body is still going
  // out when the reset comes may end in a send failure that libcurl leaves
  // to its caller: that one is sent again here, once, on a new connection.
  CURLcode e = runTransfer(*slot.get());
  if (endpoint.keepAlive && droppedOnReuse(client, c, e, *reply)) {
    writeLog(kLogDetail, log, "%s: %d(%d) kept connection gone, sent again",
             kUnit, __LINE__, static_cast<int>(e));
    {
      ForkSection section;
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    }
    e = runTransfer(*slot.get());
  }
  if (report != nullptr) describeTransfer(c, e, errorText, *reply, report);
  if (e == CURLE_OK) return logExit(log, 0, kUnit, __LINE__);
  // A detail: while the service is away every request fails so, and the
  // caller logs a run of failures in one line.
  writeLog(kLogExit, log, "%s: %d(%d)", kUnit, __LINE__, static_cast<int>(e));
  return curlErrorToStatus(e);
}

int parseSoapReply(int encoding, const char* operation, const char* bytes,
                   std::size_t length, XmlDocPtr* out, LogContext* log) {
  if (out != nullptr) out->reset();
  logEntry(log, kUnit, __LINE__);
  std::string_view text(bytes != nullptr ? bytes : "",
                        bytes != nullptr ? length : 0);
  // One scanner for the envelope and the document in it: no tree is built
  // for either, but for the document when the caller keeps it. Its parser
  // context costs about as much to make as a reply to read, so each thread
  // keeps one for all its replies.
  thread_local XmlScanner scanner;
  std::string resultName = std::string(operation) + "Result";
  EnvelopeScan envelope(resultName);
  if (scanReplyText(&scanner, text, &envelope, log) != 0) {
    if (!text.empty())
      writeLog(kLogDetail | kLogError, log, "%s: %d -- Server Returned: %s",
               kUnit, __LINE__, textForLog(text).c_str());
    else
      writeLog(kLogDetail | kLogError, log,
               "%s: %d -- Server Returned empty str", kUnit, __LINE__);
    return logExit(log, KEST_E_SERVER_XML, kUnit, __LINE__);
  }
  if (!envelope.resultFound()) {
    if (envelope.faultFound()) {
      std::string faultText = !envelope.faultText().empty()
                                  ? textForLog(envelope.faultText())
                                  : "Server Error";
      writeLog(kLogError, log, "Server Fault: %s: %d: %s", kUnit, __LINE__,
               faultText.c_str());
    }
    return logExit(log, KEST_E_SERVER_FUNCTION, kUnit, __LINE__);
  }
  if (!envelope.resultHasChild()) {
    writeLog(kLogDetail | kLogError, log, "%s: %d -- Server ret empty str",
             kUnit, __LINE__);
    return logExit(log, KEST_E_SERVER_XML, kUnit, __LINE__);
  }
  std::string inner;
  if (encoding == 1) {
    if (int rc = payloadDecipher(envelope.cipher(), &inner); rc != 0) {
      writeLog(kLogExit, log, "%s: %d (%s)", kUnit, __LINE__, statusName(rc));
      return rc;
    }
  } else {
    inner = envelope.cipher();
  }
  ResultScan result;
  if (scanReplyText(&scanner, inner, &result, log) != 0)
    return logExit(log, KEST_E_XML_READ, kUnit, __LINE__);
  if (!result.hasRoot()) return logExit(log, KEST_E_CACHE_XML, kUnit, __LINE__);
  // The document itself only for a caller that keeps it (the location
  // request's): the scan has read it whole and kept to its shape.
  XmlDocPtr doc;
  if (out != nullptr && textToXml(inner.data(), inner.size(), &doc, log) != 0)
    return logExit(log, KEST_E_XML_READ, kUnit, __LINE__);
  if (out != nullptr) *out = std::move(doc);
  std::optional<std::string> value = result.returnValue();
  if (!value) return logExit(log, KEST_E_SERVER_NO_INFO, kUnit, __LINE__);
  if (!value->empty() && (*value)[0] == '0')
    return logExit(log, 0, kUnit, __LINE__);
  if (std::optional<std::string> message = result.errorMessage())
    writeLog(kLogError, log, "%s: %d - %s(%s)", kUnit, __LINE__,
             textForLog(*value).c_str(), textForLog(*message).c_str());
  else
    writeLog(kLogError, log, "%s: %d - %s (Error message failed)", kUnit,
             __LINE__, textForLog(*value).c_str());
  int rc = returnValueStatus(*value, result.relay());
  writeLog(kLogExit, log, "%s: %d(%d)", kUnit, __LINE__, rc);
  return rc;
}

int soapExchange(const SoapClient& client, const char* operation,
                 const char* payload, XmlDocPtr* reply, LogContext* log,
                 ExchangeReport* report) {
  if (reply != nullptr) reply->reset();
  logEntry(log, kUnit, __LINE__);
  SoapReply collected;
  if (int rc =
          postSoapRequest(client, operation, payload, &collected, log, report);
      rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  int rc = parseSoapReply(client.endpoint.encoding, operation,
                          collected.bytes.data(), collected.bytes.size(), reply,
                          log);
  return logExit(log, rc, kUnit, __LINE__);
}

}  // namespace vorlan

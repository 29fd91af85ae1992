// SOAP exchanges with the analytics service over HTTP or HTTPS: the request
// document is wrapped, enciphered, in the envelope and posted with libcurl,
// and the reply is turned into a status and a reply document.
//
// A SoapClient holds what every exchange shares: the endpoint its caller
// built once, the library ID, the trust store (read from disk once, not on
// every exchange) and the TLS session cache, so that most HTTPS exchanges
// resume a session instead of running a full handshake. It also keeps the
// libcurl handles of its exchanges: each exchange takes an idle one or makes
// one, so that there are as many as exchanges ever ran at once (the
// workers). Each exchange has its own connection (one request per
// connection) unless the endpoint keeps them alive: then each handle keeps
// its connection for the next exchange that takes it. Any number of
// exchanges may run at once on one client.
#ifndef VORLAN_SOAP_CLIENTSOAP_H
#define VORLAN_SOAP_CLIENTSOAP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/logging.h"
#include "runtime/status.h"
#include "soap/exchangeReport.h"
#include "xml/xmlHelpers.h"

namespace vorlan {

// Where and how the exchanges reach the service; built once by the caller.
struct SoapEndpoint {
  std::string host;    // the server host, with ":port" when it has one
  std::string suffix;  // the service path, or ":" and a port
  bool https = false;
  bool verifyPeer = true;        // check the server's certificate and host name
  std::string caFile;            // PEM bundle trusted in place of the system's
  std::string proxy;             // "host:port"; empty: no proxy, none from the
                                 // environment either
  std::string proxyCredentials;  // "user:password" or "user:"; proxy only
  int connectTimeoutMs = 30000;
  int transferTimeoutMs = 30000;
  std::uint32_t customerId = 0;
  std::uint32_t productId = 0;
  int encoding = 1;  // 1: the payload cipher
  // Keep each connection for the next request (HTTP/1.1 persistent, no
  // Connection header) instead of "Connection: close" and one per request.
  bool keepAlive = false;
};

// The most a reply may hold; a longer one aborts the transfer
// (KEST_E_NET_WRITE). Real replies hold about half a kilobyte.
inline constexpr std::size_t kMaxReplySize = 64 * 1024;

// The most attributes on one element and the deepest nesting a reply (and
// the document its result deciphers to) may have; the service's replies
// stay far below. Anything beyond is refused before libxml2 sees it, since
// some of its checks grow faster than the text.
inline constexpr int kMaxReplyAttributes = 256;
inline constexpr int kMaxReplyDepth = 48;

// The bytes a transfer delivered.
struct SoapReply {
  std::string bytes;
};

struct SoapClient;

// Makes a client for `endpoint`: its library ID and, for HTTPS with
// verification, the trust store (endpoint.caFile alone when given, else the
// system's, as libcurl would find it). 0; KEST_E_CIPHER_DATA an ID above
// 99999; KEST_E_SOAP_MEMORY memory; KEST_E_NET_INIT the trust store or the
// session cache cannot be made (a CA file that cannot be read among them).
// Any thread; the client is then shared by any number of threads.
int createSoapClient(const SoapEndpoint& endpoint, SoapClient** out,
                     LogContext* log);

// Releases the client with its handles, closing the connections they
// keep; null accepted. No exchange may still be using it.
void freeSoapClient(SoapClient* client);

struct SoapClientDeleter {
  void operator()(SoapClient* c) const noexcept { freeSoapClient(c); }
};
using SoapClientPtr = std::unique_ptr<SoapClient, SoapClientDeleter>;

// Cuts short every exchange of the client under way, at once, shuts the
// connections kept for later ones, and makes every later one fail without
// a connection: for closing. Any thread.
void abortSoapExchanges(SoapClient& client);

// Whether abortSoapExchanges() was called: every exchange fails from then
// on. Any thread.
bool soapExchangesAborted(const SoapClient& client);

// The endpoint a client was made with.
const SoapEndpoint& soapEndpoint(const SoapClient& client);

// libcurl's write callback: appends to the SoapReply in `userdata`;
// refuses (aborting the transfer) past kMaxReplySize.
std::size_t collectReply(char* data, std::size_t size, std::size_t count,
                         void* userdata);

// The library's status for a libcurl error number.
int curlErrorToStatus(int curlError);

// Posts one request for `operation` (with `payload` enciphered in the
// envelope, when given) over HTTP/1.1, one request per connection ("Connection:
// close") or, with endpoint.keepAlive, on the connection the handle it takes
// kept (the request is sent again on a new one when the service dropped
// that connection and nothing of the reply came): URL
// "https://host+suffix" with TLS 1.2 at least and, unless verifyPeer is off,
// the peer and its host name verified against the client's trust store, or
// "http://host+suffix"; through the proxy when there is one. The reply's
// bytes go to `reply`. 0 or a status; a transfer that fails is logged as a
// detail only (the caller logs runs of them). `report`, when given, gets
// what the transfer did: the URL, the HTTP status or libcurl's error text,
// the bytes and the time.
int postSoapRequest(const SoapClient& client, const char* operation,
                    const char* payload, SoapReply* reply, LogContext* log,
                    ExchangeReport* report = nullptr);

// Reads the reply of `operation` (see soapExchange for codes) in one scan
// of the envelope and one of the document its result deciphers to, with
// no tree built; the document is also parsed into *out when `out` is
// given.
int parseSoapReply(int encoding, const char* operation, const char* bytes,
                   std::size_t length, XmlDocPtr* out, LogContext* log);

// The whole exchange of the record text `payload` (null: no payload), as
// postSoapRequest. 0 with *reply set;
// negative on failure, *reply then set only for KEST_E_SERVER_NO_INFO,
// KEST_E_SERVER_INTERNAL and the server's own return values: n - 4200, or
// n from a relay host, whenever that is a negative code; any other return
// value gives KEST_E_SERVER_FAILURE. `reply` may be null: the reply's
// document is then read for its status only, never built (the records'
// replies; the location request keeps its document).
// `report` as for postSoapRequest.
int soapExchange(const SoapClient& client, const char* operation,
                 const char* payload, XmlDocPtr* reply, LogContext* log,
                 ExchangeReport* report = nullptr);

}  // namespace vorlan

#endif

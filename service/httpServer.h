// The service's HTTP and HTTPS listener (libmicrohttpd): the library's
// protocol on POST to any path, the dashboard, its API, /healthz and
// /metrics on GET. A record's request waits, suspended, until the group
// commit has stored its record; nothing blocks the server's threads.
#ifndef VORLAN_SERVICE_HTTPSERVER_H
#define VORLAN_SERVICE_HTTPSERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/api.h"
#include "service/geoLocation.h"
#include "service/metrics.h"
#include "service/options.h"
#include "service/protocol.h"
#include "service/recordStore.h"

namespace vorlan::service {

// Answers a GET of the dashboard or its API (called once the token has been
// checked for paths under /api/); none: not a path it serves. Called on the
// server's threads, several at once.
using WebHandler = std::function<std::optional<HttpAnswer>(
    std::string_view path, const QueryArgument& argument)>;

class HttpServer {
 public:
  struct Parts {
    const ServiceOptions* options = nullptr;
    RecordStore* store = nullptr;        // for /healthz
    GroupCommitter* committer = nullptr;  // where records go
    Metrics* metrics = nullptr;
    WebHandler web;
    const GeoLocator* geo = nullptr;  // none: the options' location
    std::string token;  // of /api/
    std::string certPem, keyPem;  // both: HTTPS
  };
  // Starts listening and serving. 0 with the server in *out; -1 with a
  // sentence in *error. Every part outlives the server.
  static int start(Parts parts, std::unique_ptr<HttpServer>* out,
                   std::string* error);
  ~HttpServer();  // stops at once; call drain() first for a clean stop
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Stops taking connections, then waits (at most `seconds`) until every
  // request taken has been answered. The committer must be stopped (every
  // record's wait told) before or while this waits.
  void stopAccepting();
  void waitAnswered(double seconds);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlan::service

#endif

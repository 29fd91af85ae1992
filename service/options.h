// vorlan-service's command line.
#ifndef VORLAN_SERVICE_OPTIONS_H
#define VORLAN_SERVICE_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vorlan::service {

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 8574;
inline constexpr char kDefaultDatabase[] = "sqlite:vorlan-service.db";
inline constexpr char kDefaultTokenFile[] = "vorlan-service.token";
inline constexpr char kDefaultChartJs[] =
    "/usr/share/javascript/chart.js/chart.min.js";

struct ServiceOptions {
  std::string host = kDefaultHost;  // numeric IPv4 or IPv6 address
  std::uint16_t port = kDefaultPort;  // 0: a free one, told on stdout
  std::string database = kDefaultDatabase;
  std::string token;  // none: read or made in tokenFile
  std::string tokenFile = kDefaultTokenFile;
  std::string certFile, keyFile;  // both: the listener speaks HTTPS
  std::string chartJs = kDefaultChartJs;
  // The location GetLocation answers with, the country taken from the
  // GeoIP database when one is given and knows the client's address.
  std::string country = "Unknown", countryId = "0";
  std::string geoip;
  int threads = 0;                 // HTTP threads; 0: one per core, at least 2
  int maxConnectionsPerClient = 128;
  int maxRequestsPerSecond = 5000;  // per client address; 0: no limit
  int idleSeconds = 15;  // a connection quiet this long is closed
  bool help = false;
};

// Reads argv. 0 with *out set; 2 with a sentence in *error for an unknown
// option, a missing or bad value.
int parseOptions(const std::vector<std::string>& args, ServiceOptions* out,
                 std::string* error);

// The text --help prints.
const char* usageText();

}  // namespace vorlan::service

#endif

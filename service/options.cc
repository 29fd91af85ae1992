/*
 * Turns the command line into ServiceOptions and holds the usage text. parseOptions starts from
 * default options and walks the arguments as option and value pairs, overwriting the field each
 * option names, so a later repeat wins. Numbers are checked through readNumber and addresses
 * through readListen, and it ends by checking that certificate and key come together. Any failure
 * leaves a sentence in *error and returns 2.
 */
#include "service/options.h"

#include <charconv>
#include <string_view>

namespace vorlan::service {

namespace {

// Accepts only text that is wholly a decimal number, optionally negative, within low to high
// inclusive: "80" passes, while "", " 80", "+80" and "80x" fail.
bool readNumber(std::string_view text, long low, long high, long* out) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// "HOST:PORT", "[V6]:PORT" or ":PORT".
bool readListen(std::string_view text, std::string* host, std::uint16_t* port) {
  // The last colon splits host from port, so IPv6 addresses keep their own colons: "[::1]:8080"
  // gives host ::1 and port 8080.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  long p = 0;
  // Port 0 is allowed; the usage text says it picks a free port.
  if (!readNumber(text.substr(colon + 1), 0, 65535, &p)) return false;
  // Brackets are removed only when both are present. ":8080" leaves an empty host, which becomes
  // kDefaultHost.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  *host = h.empty() ? std::string(kDefaultHost) : std::string(h);
  *port = static_cast<std::uint16_t>(p);
  return true;
}

}  // namespace

const char* usageText() {
  return R"(usage: vorlan-service [OPTION]...
Receives what libVorlan reports, keeps it in a database and shows it on a
dashboard.

  --listen HOST:PORT   address to serve (default 127.0.0.1:8574; port 0
                       picks a free one); the line "listening HOST PORT"
                       tells it once the service serves
  --db URL             sqlite:PATH (default sqlite:vorlan-service.db) or
                       postgresql://USER@HOST:PORT/DATABASE
  --token TOKEN        token of the dashboard and the API; without it the
                       token is read from --token-file, or made there and
                       printed at the first start
  --token-file PATH    default vorlan-service.token
  --cert PEM --key PEM serve HTTPS with this certificate and key
  --chart-js PATH      Chart.js to serve to the dashboard (default Debian's
                       /usr/share/javascript/chart.js/chart.min.js)
  --country NAME --country-id ID
                       location of GetLocation replies (default Unknown, 0)
  --geoip PATH         a GeoIP database in MaxMind's format (a GeoLite2 or
                       GeoIP2 Country file): the client's country, where it
                       knows the address, replaces the default
  --threads N          HTTP threads (default: one per core, at least 2)
  --max-connections-per-client N   (default 128)
  --max-rate N         requests per second from one address (default 5000;
                       0: no limit); past it requests get a Fault (503)
                       and records stay in the library's cache
  --idle-seconds N     close connections quiet this long (default 15)
  --help               this text
)";
}

int parseOptions(const std::vector<std::string>& args, ServiceOptions* out,
                 std::string* error) {
  *out = ServiceOptions();
  error->clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Only --help and -h take no value. Every other argument must start with -- and be followed by
    // a value.
    if (name == "--help" || name == "-h") {
      out->help = true;
      continue;
    }
    if (name.rfind("--", 0) != 0) {
      *error = "unexpected argument '" + name + "'";
      return 2;
    }
    if (i + 1 >= args.size()) {
      *error = "option " + name + " needs a value";
      return 2;
    }
    // The value is taken even when it looks like an option: --db --help stores --help as the
    // database.
    const std::string& value = args[++i];
    long n = 0;
    // Checks the value against an inclusive range and writes an error naming the option, the range
    // and the value. It returns false so that the caller returns 2.
    auto number = [&](long low, long high) {
      if (readNumber(value, low, high, &n)) return true;
      *error = "option " + name + " needs a number from " + std::to_string(low) +
               " to " + std::to_string(high) + ", not '" + value + "'";
      return false;
    };
    if (name == "--listen") {
      if (!readListen(value, &out->host, &out->port)) {
        *error = "option --listen needs HOST:PORT, not '" + value + "'";
        return 2;
      }
    } else if (name == "--db") {
      out->database = value;
    } else if (name == "--token") {
      if (value.empty()) {
        *error = "option --token needs a token that is not empty";
        return 2;
      }
      out->token = value;
    } else if (name == "--token-file") {
      out->tokenFile = value;
    } else if (name == "--cert") {
      out->certFile = value;
    } else if (name == "--key") {
      out->keyFile = value;
    } else if (name == "--chart-js") {
      out->chartJs = value;
    } else if (name == "--country") {
      out->country = value;
    } else if (name == "--country-id") {
      // The country id is kept as text and is not checked here.
      out->countryId = value;
    } else if (name == "--geoip") {
      out->geoip = value;
    } else if (name == "--threads") {
      // The ranges below bound each number before it is narrowed to int.
      if (!number(0, 256)) return 2;
      out->threads = static_cast<int>(n);
    } else if (name == "--max-connections-per-client") {
      if (!number(1, 1000000)) return 2;
      out->maxConnectionsPerClient = static_cast<int>(n);
    } else if (name == "--max-rate") {
      if (!number(0, 100000000)) return 2;
      out->maxRequestsPerSecond = static_cast<int>(n);
    } else if (name == "--idle-seconds") {
      if (!number(1, 3600)) return 2;
      out->idleSeconds = static_cast<int>(n);
    } else {
      *error = "unknown option '" + name + "'";
      return 2;
    }
  }
  // --cert without --key, or --key without --cert, is refused. run reads both files only when
  // --cert is given.
  if (out->certFile.empty() != out->keyFile.empty()) {
    *error = "--cert and --key go together";
    return 2;
  }
  return 0;
}

}  // namespace vorlan::service

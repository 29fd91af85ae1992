#include "frame/vorlanParams.h"

#include <arpa/inet.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "frame/stampAccess.h"
#include "frame/vorlan.h"
#include "runtime/errorDetail.h"
#include "runtime/forkGate.h"
#include "runtime/kestThreads.h"
#include "runtime/logging.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "vorlanParams";
constexpr std::size_t kClientHostnameMax = 184;
constexpr const char* kRedacted = "KESTREMOVED";

// Every key the document may hold, in the order they are read.
constexpr const char* kKeys[] = {
    "KVAEnabled",    "HTTPSEnabled",   "HTTPSCAFile",    "HTTPSVerify",
    "WorkDir",       "WorkGroup",      "ProxyIP",        "ProxyUsername",
    "ProxyPassword", "ProxyPort",      "ClientHostname", "DaemonIP",
    "DaemonPort",    "LogLevel",       "MaxLogSize",     "KVAConnTO",
    "KVATRANSTO",    "LogQLen",        "CacheQLen",      "SoapQLen",
    "QueueMemory",   "SoapThreadsMax", "SoapThreadsMin", "OfflineMode",
    "CloseTimeout",  "KeepAlive"};

// The most of a refused value a line shows.
constexpr std::size_t kShownValue = 64;

bool isKey(std::string_view name) {
  for (const char* key : kKeys)
    if (name == key) return true;
  return false;
}

// Edits that turn `a` into `b` (Levenshtein), ignoring case; for a hint at
// a misspelled key.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                  std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key a misspelling most likely meant; null when none is close.
const char* nearestKey(std::string_view name) {
  const char* best = nullptr;
  std::size_t bestDistance = 3;  // at most two edits away
  for (const char* key : kKeys) {
    std::size_t d = distance(name, key);
    if (d < bestDistance) {
      best = key;
      bestDistance = d;
    }
  }
  return best;
}

// A value as a log line shows it: quoted, control characters escaped, at
// most kShownValue bytes with the length of the rest.
std::string shown(std::string_view value) {
  std::string out = "\"";
  std::size_t end = std::min(value.size(), kShownValue);
  while (end < value.size() && end > 0 &&
         (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
    --end;
  for (unsigned char c : value.substr(0, end)) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '<' ||
        c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\"";
  if (end < value.size())
    out += "... (" + std::to_string(value.size()) + " bytes)";
  return out;
}

// A port: decimal digits alone, 1 to 65535.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

// A host name (letters, digits, '-', '_' and dots; bytes of an
// internationalised name), an IPv4 address, or an IPv6 address in
// brackets; any of them may carry ":port". Not a URL.
bool isHost(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    std::string inside(text.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, inside.c_str(), &address) != 1) return false;
    std::string_view rest = text.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
  }
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (!isPort(text.substr(colon + 1))) return false;
    text = text.substr(0, colon);
  }
  if (text.empty() || text.front() == '.' || text.front() == '-') return false;
  bool digitsAndDots = true;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80))
      return false;
    if (!std::isdigit(c) && c != '.') digitsAndDots = false;
  }
  if (text.find("..") != std::string_view::npos) return false;
  if (digitsAndDots) {
    std::string dotted(text);
    in_addr address{};
    return inet_pton(AF_INET, dotted.c_str(), &address) == 1;
  }
  return true;
}

// A host without a port: the proxy's port has its own setting.
bool isBareHost(std::string_view text) {
  if (!isHost(text)) return false;
  return text.front() == '[' ? text.back() == ']'
                             : text.find(':') == std::string_view::npos;
}

bool isCredential(std::string_view key) {
  return key == "ProxyUsername" || key == "ProxyPassword";
}

void redact(xmlNode* element);

class Reader {
 public:
  Reader(xmlDoc* doc, std::vector<std::string>* refused)
      : doc_(doc), root_(xmlDocGetRootElement(doc)), refused_(refused) {}

  xmlNode* element(const char* key) const {
    return findFirstElement(root_, key);
  }

  // The value of `key`; nullopt when absent or empty.
  std::optional<std::string> value(const char* key) const {
    std::optional<std::string> v = elementText(doc_, element(key));
    if (v && v->empty()) return std::nullopt;
    return v;
  }

  // A switch: on when its value starts with "1", off when it starts with
  // "0"; anything else is refused and gives `def`.
  bool flag(const char* key, bool def = false) {
    std::optional<std::string> v = value(key);
    if (!v) return def;
    if ((*v)[0] == '1' || (*v)[0] == '0') return (*v)[0] == '1';
    refuse(key, shown(*v), "not 0 or 1", def ? "on" : "off");
    return def;
  }

  // A text of at most `limit` bytes; a longer one is refused.
  std::optional<std::string> text(const char* key, std::size_t limit,
                                  const char* instead, bool secret = false) {
    std::optional<std::string> v = value(key);
    if (v && v->size() > limit) {
      refuse(key, secret ? std::string(kRedacted) : shown(*v),
             ("longer than " + std::to_string(limit) + " bytes").c_str(),
             instead);
      return std::nullopt;
    }
    return v;
  }

  // A text that must also pass `check`.
  std::optional<std::string> checked(const char* key, std::size_t limit,
                                     bool (*check)(std::string_view),
                                     const char* what, const char* instead) {
    std::optional<std::string> v = text(key, limit, instead);
    if (v && !check(*v)) {
      refuse(key, shown(*v), what, instead);
      return std::nullopt;
    }
    return v;
  }

  // An unsigned decimal number that takes the whole text, in 32 bits, as the
  // C library's conversion gives it: a value too large for it saturates
  // (so does a negative one). A value the conversion takes but 32 bits
  // cannot hold is refused: cut to 32 bits it would be another number.
  std::optional<std::uint32_t> number(const char* key, const char* instead) {
    std::optional<std::string> v = value(key);
    std::uint32_t n = 0;
    std::uint64_t wide = 0;
    if (!v) return std::nullopt;
    if (strToUint(v->c_str(), &n, nullptr) != 0 ||
        strToUint64(v->c_str(), &wide, nullptr) != 0) {
      refuse(key, shown(*v), "not a number", instead);
      return std::nullopt;
    }
    if (wide > UINT32_MAX && wide != UINT64_MAX) {
      refuse(key, shown(*v), "out of range", instead);
      return std::nullopt;
    }
    return n;
  }

  // A count or a time: 0 gives `def`, as documented; values beyond `most`
  // are refused and give it too. `instead` names the default when `def`
  // alone would not say it.
  int positive(const char* key, int def, int most = INT_MAX,
               const char* instead = nullptr) {
    std::string defText = instead != nullptr ? instead : std::to_string(def);
    std::optional<std::uint32_t> n = number(key, defText.c_str());
    if (!n || *n == 0) return def;
    if (*n > static_cast<std::uint32_t>(most)) {
      refuse(key, shown(*value(key)),
             ("out of range, at most " + std::to_string(most)).c_str(),
             defText.c_str());
      return def;
    }
    return static_cast<int>(*n);
  }

  void refuse(const char* key, const std::string& value, const char* why,
              const char* instead) {
    refused_->push_back(std::string("Setting ") + key + " " + value +
                        " refused (" + why + "): " + instead + " is used");
  }

  // Elements that hold no element and name no setting (a misspelled key),
  // and keys given twice (the first counts).
  void noteStrayElements() {
    std::vector<std::string> seen;
    walk(root_, &seen, true);
  }

 private:
  void walk(xmlNode* node, std::vector<std::string>* seen, bool root) {
    for (; node != nullptr; node = node->next) {
      if (node->type != XML_ELEMENT_NODE) continue;
      std::string_view name(reinterpret_cast<const char*>(node->name));
      bool leaf = true;
      for (xmlNode* c = node->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) leaf = false;
      if (isKey(name)) {
        if (std::find(seen->begin(), seen->end(), name) != seen->end()) {
          refused_->push_back("Setting " + std::string(name) +
                              " given again: the first is used");
          // Its value is a credential all the same.
          if (isCredential(name)) redact(node);
        } else {
          seen->emplace_back(name);
        }
      } else if (leaf && !root) {
        std::string line =
            "Setting " + std::string(name.substr(0, kShownValue)) + " unknown";
        const char* near = nearestKey(name);
        if (near != nullptr)
          line += std::string(" (did you mean ") + near + "?)";
        refused_->push_back(line + ": ignored");
        // A misspelt credential is still one.
        if (near != nullptr && isCredential(near)) redact(node);
      }
      if (!leaf) walk(node->children, seen, false);
      if (root) break;  // the root's later siblings hold no settings
    }
  }

  xmlDoc* doc_;
  xmlNode* root_;
  std::vector<std::string>* refused_;
};

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string cutUtf8(const std::string& s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

void redact(xmlNode* element) {
  ForkSection section;
  if (element != nullptr)
    xmlNodeSetContent(element, reinterpret_cast<const xmlChar*>(kRedacted));
}

}  // namespace

int createVorlanParams(VorlanParams** out, LogContext* log) {
  *out = nullptr;
  logEntry(log, kUnit, __LINE__);
  std::int32_t maxLog = 0;
  if (int rc = stampMaxLogSize(&maxLog, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  auto* params = new (std::nothrow) VorlanParams;
  if (params == nullptr) return logExit(log, KEST_E_MEMORY, kUnit, __LINE__);
  params->maxLogSize = static_cast<std::uint32_t>(maxLog);
  *out = params;
  return logExit(log, 0, kUnit, __LINE__);
}

int readVorlanParams(const char* document, std::string* redacted,
                     VorlanParams* params, LogContext* log) {
  redacted->clear();
  logEntry(log, kUnit, __LINE__);
  if (document == nullptr) return logExit(log, 0, kUnit, __LINE__);
  std::string error;
  XmlDocPtr doc = parseXmlText(document, &error);
  if (doc == nullptr || xmlDocGetRootElement(doc.get()) == nullptr) {
    setErrorDetail("Parameter document not well-formed" +
                   (error.empty() ? std::string() : ", " + error));
    return logExit(log, KEST_E_PARAMS_XML, kUnit, __LINE__);
  }
  params->refused.clear();
  Reader in(doc.get(), &params->refused);
  // Whatever the document holds, what was refused is told: in the detail
  // of this call, and in the log once it is open.
  struct Tell {
    VorlanParams* params;
    ~Tell() {
      for (const std::string& line : params->refused) addErrorDetail(line);
    }
  } tell{params};

  params->kvaEnabled = in.flag("KVAEnabled");
  if (!params->kvaEnabled) {
    std::optional<std::string> v = in.value("KVAEnabled");
    params->refused.push_back(
        "Setting KVAEnabled " + (v ? shown(*v) : std::string("absent")) +
        ": analytics is off unless it is 1, and the open fails");
    return logExit(log, KEST_E_NOT_ACTIVATED, kUnit, __LINE__);
  }
  in.noteStrayElements();
  params->httpsEnabled = in.flag("HTTPSEnabled");
  if (params->httpsEnabled) setHttpsSwitch(1);
  params->httpsCAFile =
      in.text("HTTPSCAFile", 4096, "the system's trust store");
  // On unless it says "0": verification is the safe default.
  params->httpsVerify = in.flag("HTTPSVerify", true) ? 1 : 0;
  params->workDir = in.text("WorkDir", 4096, "the default directory");
  params->workGroup = in.text("WorkGroup", 256, "no group");
  params->proxyIP = in.checked(
      "ProxyIP", 1024, isBareHost,
      "not a host name or address; a URL is not one, the port goes in "
      "ProxyPort",
      "no proxy");
  params->proxyUsername = in.text("ProxyUsername", 256, "no proxy user", true);
  redact(in.element("ProxyUsername"));
  params->proxyPassword =
      in.text("ProxyPassword", 256, "no proxy password", true);
  redact(in.element("ProxyPassword"));
  params->proxyPort =
      in.checked("ProxyPort", 10, isPort, "not a port, 1 to 65535", "port 80");
  if (std::optional<std::string> host = in.value("ClientHostname"))
    params->clientHostname = cutUtf8(*host, kClientHostnameMax);
  else
    params->clientHostname = "KESTNA";
  params->daemonIP = in.checked(
      "DaemonIP", 1024, isHost,
      "not a host name or address; a URL is not one, the port goes in "
      "DaemonPort",
      "the build's service host");
  params->daemonPort =
      in.checked("DaemonPort", 10, isPort, "not a port, 1 to 65535",
                 "the build's service address");
  // A DaemonIP with its own port takes no second one.
  if (params->daemonIP && params->daemonPort && !isBareHost(*params->daemonIP)) {
    in.refuse("DaemonPort", shown(*params->daemonPort),
              "DaemonIP carries a port already", "the port of DaemonIP");
    params->daemonPort.reset();
  }
  // A level that is not a number still asks for a log: errors, at least,
  // so that the refusal itself is seen.
  std::optional<std::uint32_t> level = in.number("LogLevel", "1 (errors)");
  if (!level && in.value("LogLevel")) level = 1;
  if (level && *level > 6)
    in.refuse("LogLevel", shown(*in.value("LogLevel")), "above 6", "6");
  params->logLevel = !level ? 0 : *level > 6 ? 6 : static_cast<int>(*level);
  params->maxLogSize = in.number("MaxLogSize", "0 (no rotation)").value_or(0);
  params->kvaConnTO = in.positive("KVAConnTO", 30000);
  params->kvaTransTO = in.positive("KVATRANSTO", 30000);
  params->logQLen = in.positive("LogQLen", 600, kMaxQueueCapacity);
  params->cacheQLen = in.positive("CacheQLen", 0, kMaxQueueCapacity,
                                  "as many as the queue memory holds");
  params->soapQLen = in.positive("SoapQLen", 0, INT_MAX, "no count");
  params->queueMemory = static_cast<std::uint32_t>(
      in.positive("QueueMemory", 0, INT_MAX, "the library's default"));
  params->soapThreadsMax = in.positive("SoapThreadsMax", 10);
  params->soapThreadsMin = in.positive("SoapThreadsMin", 10);
  params->offlineMode = in.flag("OfflineMode");
  // 0 is a value here: a close that does not wait.
  params->closeTimeout = in.number("CloseTimeout", "1000").value_or(1000);
  params->keepAlive = in.flag("KeepAlive");

  xmlToText(redacted, doc.get(), log);
  if (redacted->empty()) *redacted = "KESTNA";
  return logExit(log, 0, kUnit, __LINE__);
}

int releaseVorlanParams(VorlanParams* params, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  delete params;
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan

#include "soap/kestsoap.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <string_view>
#include <utility>

#include "runtime/binhex.h"
#include "runtime/logging.h"
#include "runtime/payloadCipher.h"
#include "xml/xmlHelpers.h"

#ifndef VORLAN_SERVICE_NAMESPACE
#define VORLAN_SERVICE_NAMESPACE "http://services.kestavorn.example/KestActServ"
#endif
#ifndef VORLAN_LIBRARY_KEY
#define VORLAN_LIBRARY_KEY "Vn4rQ8zKt2Lw7Xp1Hc9MbS"
#endif

namespace vorlan {

const char* const kServiceNamespace = VORLAN_SERVICE_NAMESPACE;
const char* const kLibraryKey = VORLAN_LIBRARY_KEY;
static_assert(sizeof(VORLAN_LIBRARY_KEY) - 1 == 22,
              "the library key has 22 characters");

namespace {

constexpr const char* kUnit = "kestsoap";
constexpr const char* kPrefix = "KestActServ";

// One indented line holding an element with text, or an empty element for
// null text.
void appendTextElement(std::string* out, int level, std::string_view name,
                       const char* text) {
  out->append(2 * level, ' ');
  *out += '<';
  *out += name;
  if (text == nullptr) {
    *out += "/>\n";
    return;
  }
  *out += '>';
  appendXmlText(out, text);
  *out += "</";
  *out += name;
  *out += ">\n";
}

}  // namespace

int makeLibraryId(std::uint32_t customerId, std::uint32_t productId,
                  std::string* out) {
  out->clear();
  char ids[24];
  int n = std::snprintf(ids, sizeof ids, "%05" PRIu32 "%05" PRIu32, customerId,
                        productId);
  if (n != 10) return KEST_E_CIPHER_DATA;
  for (int i = 0; i < 10; ++i)
    ids[i] = static_cast<char>(ids[i] ^ kLibraryKey[i]);
  appendHex(std::string_view(ids, 10), out);
  return 0;
}

int readLibraryId(std::string_view text, std::uint32_t* customerId,
                  std::uint32_t* productId) {
  *customerId = 0;
  *productId = 0;
  if (text.size() != 20) return KEST_E_CIPHER_DATA;
  std::uint32_t ids[2] = {0, 0};
  for (std::size_t i = 0; i < 10; ++i) {
    int byte = 0;
    for (char c : text.substr(2 * i, 2)) {
      int nibble;
      if (c >= '0' && c <= '9') {
        nibble = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        nibble = c - 'a' + 10;
      } else {
        return KEST_E_CIPHER_DATA;
      }
      byte = byte << 4 | nibble;
    }
    const int digit = byte ^ static_cast<unsigned char>(kLibraryKey[i]);
    if (digit < '0' || digit > '9') return KEST_E_CIPHER_DATA;
    ids[i / 5] = ids[i / 5] * 10 + static_cast<std::uint32_t>(digit - '0');
  }
  *customerId = ids[0];
  *productId = ids[1];
  return 0;
}

namespace {

// The envelope from its declaration to SOAPKestParms' start tag: the same
// for every request, so written once.
const std::string& envelopeHead() {
  static const std::string head = [] {
    const std::string_view ns = kServiceNamespace;
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<SOAP-ENV:Envelope";
    // The service's namespace, and its SOAP and SOAP 1.2 bindings.
    const struct {
      const char* name;
      std::string_view uri, suffix;
    } namespaces[] = {
        {"xmlns:SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", ""},
        {"xmlns:SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", ""},
        {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance", ""},
        {"xmlns:xsd", "http://www.w3.org/2001/XMLSchema", ""},
        {"xmlns:KestActServ", ns, ""},
        {"xmlns:KestActServ2", ns, "Soap"},
        {"xmlns:KestActServ3", ns, "Soap12"},
    };
    for (const auto& [name, uri, suffix] : namespaces) {
      out += ' ';
      out += name;
      out += "=\"";
      appendXmlAttribute(&out, uri);
      appendXmlAttribute(&out, suffix);
      out += '"';
    }
    out += ">\n  <SOAP-ENV:Header>\n    <SOAPKestParms xmlns=\"";
    appendXmlAttribute(&out, ns);
    out += "\">\n";
    return out;
  }();
  return head;
}

}  // namespace

// The envelope is written as text, not built as a libxml2 tree and
// serialised: the tree and its serialisation cost more than the rest of
// the request put together. The text is the one libxml2 writes for that
// tree with its default settings (xmlDocDumpFormatMemoryEnc, UTF-8): the
// declaration, two spaces of indentation per level, the root's namespace
// declarations in their order, no indentation inside an element holding
// text; tests/soapTest.cc compares the two.
int buildSoapEnvelope(int encoding, std::string* envelope,
                      const char* clientInfo, const char* libraryId,
                      std::uint64_t headerNumber, const char* operation,
                      const char* payload, LogContext* log) {
  envelope->clear();
  logEntry(log, kUnit, __LINE__);
  if (operation == nullptr)
    return logExit(log, KEST_E_SOAP_FUNCTION, kUnit, __LINE__);
  std::string_view data = payload != nullptr ? payload : "";
  char number[24];
  std::snprintf(number, sizeof number, "%" PRIu64, headerNumber);
  int rc = 0;
  try {
    std::string& out = *envelope;
    const std::string& head = envelopeHead();
    out.reserve(head.size() + 512 + 2 * (data.size() + kSaltDigits));
    out = head;
    appendTextElement(&out, 3, "libraryInformation", clientInfo);
    appendTextElement(&out, 3, "libraryID",
                      libraryId != nullptr ? libraryId : "KESTNA");
    appendTextElement(&out, 3, "headerInformation", number);
    out +=
        "    </SOAPKestParms>\n  </SOAP-ENV:Header>\n"
        "  <SOAP-ENV:Body>\n    <";
    out += kPrefix;
    out += ':';
    out += operation;
    if (payload == nullptr) {
      out += "/>\n";
    } else {
      out += ">\n      <";
      out += kPrefix;
      out += ":XMLData>";
      if (encoding == 1) {
        // Enciphered text is hexadecimal, which never holds "]]>": it goes
        // into one CDATA section as it is made.
        out += "<![CDATA[";
        rc = appendEnciphered(data, &out);
        out += "]]>";
      } else {
        appendXmlCData(&out, data);
      }
      out += "</";
      out += kPrefix;
      out += ":XMLData>\n    </";
      out += kPrefix;
      out += ':';
      out += operation;
      out += ">\n";
    }
    out += "  </SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
  } catch (const std::bad_alloc&) {
    envelope->clear();
    return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
  }
  if (rc != 0) {
    envelope->clear();
    writeLog(kLogExit, log, "%s: %d (%d)", kUnit, __LINE__, rc);
    return rc;
  }
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan

// libFuzzer target: the parameter document reader. Any text gives one of
// its codes; an accepted document gives a record within its bounds (levels,
// counts and times in range, texts no longer than their limits, the client
// host name cut on a character boundary), and the text that may be logged
// has both proxy credentials replaced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "frame/stampAccess.h"
#include "frame/vorlanParams.h"
#include "xml/xmlHelpers.h"

namespace {

constexpr const char kRedacted[] = "KESTREMOVED";

void check(bool invariant) {
  if (!invariant) std::abort();
}

// Structurally valid UTF-8: lead bytes followed by as many continuation
// bytes as they announce, nothing cut off at the end.
bool wholeUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c >= 0x80 && c < 0xC0) return false;
    if (i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

void checkText(const std::optional<std::string>& v, std::size_t limit) {
  if (v) check(!v->empty() && v->size() <= limit);
}

xmlNode* firstElement(const vorlan::XmlDocPtr& doc, const char* name) {
  return vorlan::findFirstElement(xmlDocGetRootElement(doc.get()), name);
}

bool isWithin(xmlNode* inner, xmlNode* outer) {
  for (xmlNode* n = inner; n != nullptr; n = n->parent)
    if (n == outer) return true;
  return false;
}

// The first element `name` of the logged text reads "KESTREMOVED".
void checkRedacted(const vorlan::XmlDocPtr& logged, const char* name) {
  xmlNode* element = firstElement(logged, name);
  check(element != nullptr);
  std::optional<std::string> text = vorlan::elementText(logged.get(), element);
  check(text && *text == kRedacted);
}

// Each credential's first element is replaced in the logged text. When one
// is nested in the other, replacing the outer one's content takes the
// inner one away: only the outer one is then left to look at.
void checkCredentialsRedacted(const std::string& document,
                              const vorlan::XmlDocPtr& logged) {
  vorlan::XmlDocPtr original = vorlan::parseXmlText(document.c_str());
  check(original != nullptr);
  xmlNode* user = firstElement(original, "ProxyUsername");
  xmlNode* password = firstElement(original, "ProxyPassword");
  bool userInside = user != nullptr && isWithin(user, password);
  bool passwordInside = password != nullptr && isWithin(password, user);
  if (user != nullptr && !userInside) checkRedacted(logged, "ProxyUsername");
  if (password != nullptr && !passwordInside)
    checkRedacted(logged, "ProxyPassword");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // createVorlanParams takes the default log size from the identity.
  check(vorlan::loadLibraryStamp() == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string document(reinterpret_cast<const char*>(data), size);
  document.resize(std::strlen(document.c_str()));  // as a C caller hands it

  vorlan::VorlanParams* params = nullptr;
  check(vorlan::createVorlanParams(&params, nullptr) == 0);
  std::string redacted = "stale";
  int rc =
      vorlan::readVorlanParams(document.c_str(), &redacted, params, nullptr);
  check(rc == 0 || rc == KEST_E_PARAMS_XML || rc == KEST_E_NOT_ACTIVATED);
  if (rc != 0) {
    check(redacted.empty());
  } else {
    check(params->kvaEnabled == 1);
    check(params->httpsEnabled == 0 || params->httpsEnabled == 1);
    check(params->offlineMode == 0 || params->offlineMode == 1);
    check(params->keepAlive == 0 || params->keepAlive == 1);
    check(params->httpsVerify == 0 || params->httpsVerify == 1);
    check(params->logLevel >= 0 && params->logLevel <= 6);
    for (int positive :
         {params->kvaConnTO, params->kvaTransTO, params->logQLen,
          params->soapThreadsMax, params->soapThreadsMin})
      check(positive > 0);
    // 0: the library's default; a count only on top of the memory bound.
    for (int bound : {params->cacheQLen, params->soapQLen})
      check(bound >= 0);
    checkText(params->httpsCAFile, 4096);
    checkText(params->workDir, 4096);
    checkText(params->workGroup, 256);
    checkText(params->proxyIP, 1024);
    checkText(params->proxyUsername, 256);
    checkText(params->proxyPassword, 256);
    checkText(params->proxyPort, 10);
    checkText(params->daemonIP, 1024);
    checkText(params->daemonPort, 10);
    check(params->clientHostname.has_value());
    check(params->clientHostname->size() <= 184);
    check(wholeUtf8(*params->clientHostname));

    // What may be logged is a document again, without the credentials.
    check(!redacted.empty());
    vorlan::XmlDocPtr logged = vorlan::parseXmlText(redacted.c_str());
    check(logged != nullptr);
    checkCredentialsRedacted(document, logged);
  }
  check(vorlan::releaseVorlanParams(params, nullptr) == 0);
  return 0;
}

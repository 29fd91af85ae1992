// One exchange with the analytics service in a process of its own, for
// tests that give the client an environment of its own (an OpenSSL
// configuration, a mount namespace):
//   soapExchanger exchange SCHEME HOST SUFFIX [CAFILE]
//     SCHEME http, https or https-unverified; prints the exchange's status;
//   soapExchanger probe URL
//     a plain libcurl GET with libcurl's defaults and the peer unverified;
//     prints libcurl's error number.
#include <apr_general.h>
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "soap/clientSoap.h"

namespace {

int exchange(const std::string& scheme, const char* host, const char* suffix,
             const char* caFile) {
  vorlan::SoapEndpoint e;
  e.host = host;
  e.suffix = suffix;
  e.https = scheme != "http";
  e.verifyPeer = scheme != "https-unverified";
  e.caFile = caFile != nullptr ? caFile : "";
  e.customerId = 42;
  e.productId = 7;
  e.connectTimeoutMs = 3000;
  e.transferTimeoutMs = 5000;
  vorlan::SoapClient* raw = nullptr;
  if (int rc = vorlan::createSoapClient(e, &raw, nullptr); rc != 0) return rc;
  vorlan::SoapClientPtr client(raw);
  vorlan::XmlDocPtr reply;
  return vorlan::soapExchange(*client, "GetLocation", nullptr, &reply, nullptr);
}

int probe(const char* url) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  CURLcode e = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  int result = 0;
  apr_initialize();
  curl_global_init(CURL_GLOBAL_ALL);
  if (command == "exchange" && (argc == 5 || argc == 6)) {
    result = exchange(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  } else if (command == "probe" && argc == 3) {
    result = probe(argv[2]);
  } else {
    std::fprintf(stderr, "usage: soapExchanger exchange|probe ...\n");
    return 2;
  }
  std::printf("%d\n", result);
  curl_global_cleanup();
  apr_terminate();
  return 0;
}

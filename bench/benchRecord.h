// What the benchmarks of the SOAP exchange send and receive: a record of
// realistic size and the service's reply to it.
#ifndef VORLAN_BENCH_BENCHRECORD_H
#define VORLAN_BENCH_BENCHRECORD_H

#include <cstdlib>
#include <string>

#include "runtime/payloadCipher.h"
#include "soap/kestsoap.h"

namespace vorlan::bench {

// A record as the reporting functions send it, without blank text: a
// feature event and the machine's description, about 1.45 KB once
// serialised with indentation.
inline std::string recordText() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<vorlanserver><featureevent>"
         "<featurecode>EDIT-EXPORT-PDF</featurecode>"
         "<featureversion>4.0.0.29</featureversion>"
         "<eventtype>start</eventtype><eventtime>1718000000</eventtime>"
         "<sessionid>7f3c2a9e61b04d8c9a5e3f21c7d80b46</sessionid>"
         "<licensekey>KV-2291-88A7-51C0-FF3E</licensekey>"
         "<userid>u-000123456</userid><seat>12</seat>"
         "<clienthostname>build-host-01.example.org</clienthostname>"
         "<timezone>Europe/Berlin</timezone><duration>0</duration>"
         "<applicationname>Kestavorn Studio</applicationname>"
         "</featureevent><KVASysInfo>"
         "<operatingsystem>Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"
         "</operatingsystem><bitage>64</bitage>"
         "<screenresx>1920</screenresx><screenresy>1080</screenresy>"
         "<proc>x86_64</proc><cores>2</cores>"
         "<cpuInfo>Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz</cpuInfo>"
         "<memory>24576</memory><oslanguage>en_US.UTF-8</oslanguage>"
         "<applanguage>en</applanguage><profile>default</profile>"
         "<computername>build-host-01</computername>"
         "<version>4.0.0.29</version><edition>Professional</edition>"
         "<build>29</build><productstatus>licensed</productstatus>"
         "<kvaid>00112233445566778899aabbccddeeff</kvaid>"
         "<systemprivacy>0</systemprivacy>"
         "<sysinfoDate>1718000000</sysinfoDate>"
         "</KVASysInfo></vorlanserver>";
}

// The service's reply to `operation`, as the analytics test service
// writes it: a result that deciphers to returnvalue 0, with a location for
// "GetLocation". Empty when the cipher fails.
inline std::string replyText(const std::string& operation) {
  std::string inner =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><vorlanserver>"
      "<returnvalue>0</returnvalue>";
  if (operation == "GetLocation")
    inner +=
        "<location><country>Utopia</country><countryid>42</countryid>"
        "<region>North</region><city>Capital</city><zipcode>12345</zipcode>"
        "</location>";
  inner += "</vorlanserver>";
  char* cipher = nullptr;
  if (payloadEncipher(inner.c_str(), &cipher) != 0) return "";
  std::string text =
      std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") +
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<soap:Body><" +
      operation + "Response xmlns=\"" + kServiceNamespace + "\"><" + operation +
      "Result>" + cipher + "</" + operation + "Result></" + operation +
      "Response></soap:Body></soap:Envelope>";
  std::free(cipher);
  return text;
}

// A libcurl write function appending to the std::string at `out`.
inline std::size_t keepBytes(char* data, std::size_t size, std::size_t count,
                             void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace vorlan::bench

#endif

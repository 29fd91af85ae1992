// Helpers of the offline cache tests, shared with the cacheWriter helper:
// the analytics subsystem opened on a cache file of the test's choosing
// with any maximum size, and records told apart by a mark.
#ifndef VORLAN_TESTS_CACHEUTIL_H
#define VORLAN_TESTS_CACHEUTIL_H

#include <cstdint>
#include <string>

#include "analytics/kvaP.h"
#include "analytics/kvaRecord.h"
#include "analytics/kvasoap.h"

namespace vorlan::test {

// The subsystem's settings for a cache file at `cachePath` of at most
// `maxCache` bytes, reporting to the test service on loopback `port` (an
// unused port for a service that refuses connections). The store of the
// system information lives beside the cache file.
inline KvaSettings cacheSettings(const std::string& cachePath,
                                 std::uint32_t maxCache, int port) {
  KvaSettings s;
  s.endpoint.host = "127.0.0.1";
  s.endpoint.suffix = ":" + std::to_string(port);
  s.endpoint.connectTimeoutMs = 5000;
  s.endpoint.transferTimeoutMs = 30000;
  s.endpoint.customerId = 12;
  s.endpoint.productId = 345;
  s.maxCacheSize = maxCache;
  s.cachePath = cachePath;
  s.sinfoPath = cachePath + ".sinfo";
  return s;
}

// A record whose text, as the cache stores it, is exactly `size` bytes: a
// "vorlanserver" of type "RecordLogIn" holding a "mark" and a "fill" of x;
// `sendable`, it holds the identity of the tests' build first (a
// transaction, product 345, customer 12), and a resend sends it.
// An empty text (and no document) when `size` is too small for that.
struct SizedRecord {
  XmlDocPtr doc;
  std::string text;
};
inline SizedRecord sizedRecord(std::size_t size, const std::string& mark,
                               bool sendable = false) {
  auto build = [&](std::size_t fill) {
    auto name = [](const char* text) {
      return reinterpret_cast<const xmlChar*>(text);
    };
    SizedRecord r;
    r.doc.reset(xmlNewDoc(name("1.0")));
    xmlNode* root =
        xmlNewDocNode(r.doc.get(), nullptr, name("vorlanserver"), nullptr);
    xmlDocSetRootElement(r.doc.get(), root);
    xmlSetProp(root, name("type"), name(kLogIn));
    if (sendable) {
      xmlNewTextChild(root, nullptr, name("transactionid"), name("0_0"));
      xmlNewTextChild(root, nullptr, name("productid"), name("00345"));
      xmlNewTextChild(root, nullptr, name("customerid"), name("12"));
    }
    xmlNewTextChild(root, nullptr, name("mark"), name(mark.c_str()));
    xmlNewTextChild(root, nullptr, name("fill"),
                    name(std::string(fill, 'x').c_str()));
    xmlToText(&r.text, r.doc.get(), nullptr);
    return r;
  };
  SizedRecord r = build(1);
  if (r.text.size() > size) return {};
  return build(size - r.text.size() + 1);
}

// A record of `type` as the reporting functions build it, with one more
// child "mark" holding `mark`, for the open context. 0 or the build's status.
inline int markedRecord(const std::string& mark, XmlDocPtr* out,
                        const char* type = kLogIn) {
  KvaContext* ctx = kvaContext();
  if (ctx == nullptr) return KEST_E_KVA_NOT_OPEN;
  if (int rc =
          buildKvaRecord("0_0", out, type, "cacheTest", nullptr, ctx, nullptr);
      rc != 0)
    return rc;
  return addRecordChild(out->get(), "mark", mark.c_str(), nullptr);
}

}  // namespace vorlan::test

#endif

// Helpers of the analytics tests: the library opened against the analytics
// test service, and what the service received, read back as records.
#ifndef VORLAN_TESTS_ANALYTICSUTIL_H
#define VORLAN_TESTS_ANALYTICSUTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include/vorlan.h"
#include "serviceFixture.h"
#include "testUtil.h"
#include "xml/xmlHelpers.h"

namespace vorlan::test {

// The text of a JSON string that starts at `text[at]` (the opening quote);
// `at` moves past its closing quote.
inline std::string jsonString(const std::string& text, std::size_t* at) {
  std::string out;
  std::size_t i = *at + 1;
  while (i < text.size() && text[i] != '"') {
    char c = text[i++];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = text[i++];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned code = std::stoul(text.substr(i, 4), nullptr, 16);
        i += 4;
        if (code >= 0xD800 && code < 0xDC00 && text.compare(i, 2, "\\u") == 0) {
          unsigned low = std::stoul(text.substr(i + 2, 4), nullptr, 16);
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | code >> 6);
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          out += static_cast<char>(0xE0 | code >> 12);
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | code >> 18);
          out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default:
        out += e;
    }
  }
  *at = i + 1;
  return out;
}

// The string value of `key` in one JSON line, or nullopt (null or absent).
inline std::optional<std::string> jsonText(const std::string& line,
                                            const std::string& key) {
  std::string marker = "\"" + key + "\": ";
  std::size_t at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  at += marker.size();
  if (line[at] != '"') return std::nullopt;
  return jsonString(line, &at);
}

// One request as the service received it.
struct Received {
  std::string operation;
  std::string record;  // the deciphered record, "" for none
  bool problems = false;
  std::string line;
};

inline std::vector<Received> received(const TestService& service) {
  std::vector<Received> out;
  for (const std::string& line : service.requests()) {
    Received r;
    r.operation = jsonText(line, "operation").value_or("");
    r.record = jsonText(line, "record").value_or("");
    r.problems = line.find("\"problems\": []") == std::string::npos;
    r.line = line;
    out.push_back(r);
  }
  return out;
}

// How many requests the service has recorded, asked of the service itself
// (cheap, where reading its record grows with every request).
inline std::size_t recordedCount(const TestService& service) {
  CURL* c = curl_easy_init();
  std::string url = "http://" + service.hostPort() + "/control", body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char* data, std::size_t s, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, s * n);
        return s * n;
      });
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  std::size_t at = body.find("\"recorded\": ");
  if (rc != CURLE_OK || at == std::string::npos) return 0;
  return std::strtoul(body.c_str() + at + 12, nullptr, 10);
}

// The records (not location requests) the service received.
inline std::vector<Received> records(const TestService& service) {
  std::vector<Received> out;
  for (Received& r : received(service))
    if (r.operation != "GetLocation") out.push_back(std::move(r));
  return out;
}

// The names of the root's element children and their texts, in order.
struct RecordChild {
  std::string name, text;
};
inline std::vector<RecordChild> children(const std::string& recordXml,
                                         std::string* type = nullptr) {
  std::vector<RecordChild> out;
  XmlDocPtr doc;
  if (textToXml(recordXml.data(), recordXml.size(), &doc, nullptr) != 0)
    return out;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (type != nullptr) {
    XmlCharPtr t(xmlGetProp(root, reinterpret_cast<const xmlChar*>("type")));
    *type = t ? reinterpret_cast<const char*>(t.get()) : "";
  }
  for (xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    XmlCharPtr content(xmlNodeGetContent(n));
    out.push_back(
        {reinterpret_cast<const char*>(n->name),
         content ? reinterpret_cast<const char*>(content.get()) : ""});
  }
  return out;
}

inline std::string childText(const std::vector<RecordChild>& c,
                             const std::string& name) {
  for (const RecordChild& child : c)
    if (child.name == name) return child.text;
  return "(none)";
}

// The analytics statistics' value of `element`, or "".
inline std::string statistic(const std::string& element) {
  char* stats = nullptr;
  if (KVAGetStats(&stats) != KEST_OK) return "";
  std::string text = stats;
  KVAFree(stats);
  std::string open = "<" + element + ">";
  std::size_t at = text.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return text.substr(at, text.find('<', at) - at);
}

// The library opened in-process against the analytics test service, in a
// work directory of the test's own; closed after each test.
class AnalyticsFixture : public ::testing::Test {
 protected:
  void TearDown() override { KestLibClose(); }

  // The parameter document: analytics on, this test's work directory, the
  // test service as relay host.
  std::string document(const std::string& extra = "") const {
    std::string doc =
        "<p><KVAEnabled>1</KVAEnabled><WorkDir>" + dir_.path() + "</WorkDir>";
    if (service_ != nullptr)
      doc += "<DaemonIP>127.0.0.1</DaemonIP><DaemonPort>" +
             std::to_string(service_->port()) + "</DaemonPort>";
    return doc + extra + "</p>";
  }
  // The parameter document against a loopback port nobody listens on.
  std::string deadServiceDocument(const std::string& extra = "") const {
    return "<p><KVAEnabled>1</KVAEnabled><WorkDir>" + dir_.path() +
           "</WorkDir><DaemonIP>127.0.0.1</DaemonIP><DaemonPort>" +
           std::to_string(freePort()) + "</DaemonPort>" + extra + "</p>";
  }
  void startService() {
    service_ = std::make_unique<TestService>(dir_);
    ASSERT_TRUE(service_->ok());
  }
  void open(const std::string& extra = "") {
    ASSERT_STATUS(KestLibOpen(document(extra).c_str()), KEST_OK);
  }
  static bool locationKnown() { return statistic("LocationInfo") == "1"; }
  // Waits for the location, then for the service to have `n` records.
  std::vector<Received> waitForRecords(std::size_t n) {
    waitUntil([&] { return records(*service_).size() >= n; });
    return records(*service_);
  }

  // Lines of the library's log holding `text` (the log is written by its
  // own thread, so callers wait for the count they expect).
  static std::size_t logLines(const std::string& text) {
    std::string path = libraryFile(".log");
    if (path.empty()) return 0;
    std::string log = readFile(path);
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1))
      ++n;
    return n;
  }

  TempDir dir_;
  std::unique_ptr<TestService> service_;
};

}  // namespace vorlan::test

#endif

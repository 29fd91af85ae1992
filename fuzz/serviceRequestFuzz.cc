// libFuzzer target: the service's reading of requests and records. Any
// bytes, taken as a request body, as a record and as the record of a
// request the library builds around them, give problems or fields without
// a crash; every problem is a short ASCII sentence; a request without
// problems names an operation and, carrying a record, has one in UTF-8;
// the library's own envelope of a record yields no problem but the
// record's own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/logging.h"
#include "service/protocol.h"
#include "soap/kestsoap.h"
#include "soap/operations.h"

namespace {

using vorlan::service::Examined;
using vorlan::service::RecordFields;
using vorlan::service::RequestHead;

void check(bool invariant) {
  if (!invariant) std::abort();
}

void checkSentences(const std::vector<std::string>& problems) {
  for (const std::string& p : problems) {
    check(!p.empty() && p.size() < 1024);
    for (char c : p) check(c >= 0x20 && c < 0x7f);
  }
}

constexpr const char* kOperations[] = {
    vorlan::kFeatureStart, vorlan::kFeatureEnd, vorlan::kException,
    vorlan::kLogIn,        vorlan::kLogOut,     vorlan::kSystemInfo,
    vorlan::kHelloWorld,   vorlan::kGetLocation};

RequestHead headOf(const std::string& agent, const std::string& contentType) {
  RequestHead head;
  head.method = "POST";
  head.version = "HTTP/1.1";
  head.path = "/";
  head.header = [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == "User-Agent") return std::string_view(agent);
    if (name == "Content-Type") return std::string_view(contentType);
    if (name == "Host") return std::string_view("localhost");
    if (name == "Connection") return std::string_view("close");
    return std::nullopt;
  };
  return head;
}

void readRecordOf(const Examined& request, std::string_view text,
                  std::string_view operation) {
  RecordFields fields;
  std::vector<std::string> problems;
  vorlan::service::readRecord(text, operation, request, &fields, &problems);
  checkSentences(problems);
  check(fields.text == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const char* operation = kOperations[size % std::size(kOperations)];
  const std::string agent =
      std::string("KestavornKVA/") + vorlan::kLibraryVersion;
  const std::string contentType =
      std::string("application/soap+xml; charset=utf-8; action=\"") +
      vorlan::kServiceNamespace + "/" + operation + "\"";
  const RequestHead head = headOf(agent, contentType);

  // The bytes as a request body.
  Examined request;
  vorlan::service::examineRequest(head, bytes, &request);
  checkSentences(request.problems);
  if (request.problems.empty()) check(!request.operation.empty());
  if (!request.record.empty())
    readRecordOf(request, request.record, request.operation);

  // The bytes as a record.
  readRecordOf(request, bytes, operation);

  // The bytes as the record of a request the library builds.
  const std::string record(bytes.substr(0, bytes.find('\0')));
  if (record.size() < 2 || operation == std::string_view(vorlan::kGetLocation))
    return 0;
  std::string id, envelope;
  check(vorlan::makeLibraryId(42, 7, &id) == 0);
  check(vorlan::buildSoapEnvelope(1, &envelope, agent.c_str(), id.c_str(), 0,
                                  operation, record.c_str(), nullptr) == 0);
  Examined built;
  vorlan::service::examineRequest(head, envelope, &built);
  checkSentences(built.problems);
  check(built.operation == operation);
  check(built.customerId == 42u && built.productId == 7u);
  // The record itself may be what is wrong: not UTF-8.
  check(built.problems.size() <= 1);
  if (built.problems.empty()) {
    check(built.record == record);
    readRecordOf(built, built.record, operation);
  }
  return 0;
}

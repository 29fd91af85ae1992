// The library's protocol as the service reads and answers it: a request's
// HTTP head and SOAP 1.2 envelope checked as strictly as the library writes
// them, the enciphered record deciphered and read into its fields, and the
// enciphered replies. Pure functions over text: no I/O, no state but a
// per-thread XML parser. Any thread.
#ifndef VORLAN_SERVICE_PROTOCOL_H
#define VORLAN_SERVICE_PROTOCOL_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::service {

// The head of one HTTP request, as the server library hands it over.
struct RequestHead {
  std::string_view method;   // "POST"
  std::string_view version;  // "HTTP/1.1"
  std::string_view path;
  // The value of a header (names compared without case), or none.
  std::function<std::optional<std::string_view>(std::string_view)> header;
};

// What examineRequest makes of a request. `problems` is empty when the
// request is one the library sends; each entry says in a sentence what is
// wrong ("User-Agent is 'x', expected 'KestavornKVA/4.0.0.29'").
struct Examined {
  std::string operation;         // the Body's element, "" when none
  std::string libraryId;         // as sent
  std::optional<std::uint32_t> customerId, productId;  // from libraryId
  std::string record;            // deciphered XMLData (UTF-8), record ops
  std::vector<std::string> problems;
};

// Checks the head and the body of a request. Through a proxy (a Via or
// X-Forwarded-For header) HTTP/1.0 and any Connection header are accepted;
// otherwise "Connection: close" or none (a client that keeps its
// connections). Any other difference from what the library sends is a
// problem: User-Agent, Content-Type and its action, Expect, XML
// declaration, DOCTYPE, envelope shape, SOAPKestParms, libraryID, the
// operation and its namespace, XMLData, the cipher. The body is parsed
// with the library's hardened parser settings (no entities, no network,
// no DTD) and at most kMaxDepth deep.
inline constexpr std::size_t kMaxBodyBytes = 8u << 20;
inline constexpr int kMaxDepth = 64;
void examineRequest(const RequestHead& head, std::string_view body,
                    Examined* out);

// The fields of one record, read from its deciphered text. Missing text
// elements read as "KESTNA", as the library writes them.
struct RecordFields {
  std::string type;           // the root's "type"
  std::string transactionId;  // "%u_%lu"
  std::uint64_t transactionNumber = 0;  // the part before "_"
  std::int64_t clientTime = 0;          // "clientdate", seconds
  std::string kvaid;
  std::string computerId, computerId1, computerId2, computerId3;
  std::string userName;
  std::string clientHostname;
  std::uint32_t customerId = 0, productId = 0;  // "customerid", "productid"
  std::string libraryVersion;                   // "kestversion"
  std::string code;         // "featurecode" or "exceptioncode", else ""
  std::string description;  // "description" of an exception, else ""
  std::string country, countryId;  // of "location"
  bool cached = false;             // carries "cacheloc" (resent)
  // Of a system-information record's "KVASysInfo", else "".
  std::string operatingSystem, appVersion;
  std::string text;  // the record as deciphered, in full
  // What tells this record from every other, 64 lower-case hex digits: the
  // SHA-256 of its content without "cacheloc" and without the blank text
  // between elements, so that the record sent again from the library's
  // cache has the identity it had. Its transaction ID alone does not: the
  // library gives calls of one microsecond the same one.
  std::string identity;
};

// Reads a deciphered record of the request's `operation`. Adds to
// `problems` what a record the library builds never has: not XML, root
// other than "vorlanserver", "type" other than the operation, a common
// child missing, out of order or not text, numbers that are not decimal
// (customer ID and product ID at most 99999, clientdate and the transaction
// number in range), customer and product other than the libraryID's, a
// kvaid that is not 32 lower-case hex digits. Fields are filled as far as
// they could be read.
void readRecord(std::string_view text, std::string_view operation,
                const Examined& request, RecordFields* out,
                std::vector<std::string>* problems);

// The location a GetLocation reply carries.
struct Location {
  std::string country, countryId, region, city, zipcode;
};

// The reply envelope of `operation`: HTTP 200's body, with OPResponse/
// OPResult holding the enciphered inner document "vorlanserver" with
// "returnvalue", "errormessage" when the value does not start with "0",
// and "location" when given. Texts are escaped.
std::string replyEnvelope(std::string_view operation,
                          std::string_view returnValue,
                          std::string_view errorMessage,
                          const Location* location);

// A SOAP 1.2 Fault: code "soap:Sender" (the request is wrong) or
// "soap:Receiver" (the service failed), and the reason text.
std::string faultEnvelope(bool sender, std::string_view reason);

// The Content-Type of both.
inline constexpr char kReplyContentType[] =
    "application/soap+xml; charset=utf-8";

}  // namespace vorlan::service

#endif

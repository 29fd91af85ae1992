// The operations of the analytics service: one per record type, the test of
// the connection, the location request, and the resend order that never
// leaves the library. The library's jobs and the service's request handling
// both name them from here.
#ifndef VORLAN_SOAP_OPERATIONS_H
#define VORLAN_SOAP_OPERATIONS_H

#include <string_view>

namespace vorlan {

// Record types, each sent as the operation of its own name.
inline constexpr char kFeatureStart[] = "RecordFeatureStart";
inline constexpr char kFeatureEnd[] = "RecordFeatureEnd";
inline constexpr char kException[] = "RecordException";
inline constexpr char kLogIn[] = "RecordLogIn";
inline constexpr char kLogOut[] = "RecordLogOut";
inline constexpr char kSystemInfo[] = "RecordSystemInfo";
inline constexpr char kHelloWorld[] = "HelloWorld";
// An order to resend the offline cache; never an operation on the wire.
inline constexpr char kRecordCache[] = "RecordCache";
// The location request: no record, its reply carries the location.
inline constexpr char kGetLocation[] = "GetLocation";

// Whether `operation` is one whose request carries a record: the six record
// types and "HelloWorld".
inline bool carriesRecord(std::string_view operation) {
  for (std::string_view o : {kFeatureStart, kFeatureEnd, kException, kLogIn,
                             kLogOut, kSystemInfo, kHelloWorld})
    if (o == operation) return true;
  return false;
}

}  // namespace vorlan

#endif

// Where a client is, from a GeoIP database in MaxMind's format (libmaxminddb):
// the country's English name and its ISO code for the location replies.
#ifndef VORLAN_SERVICE_GEOLOCATION_H
#define VORLAN_SERVICE_GEOLOCATION_H

#include <sys/socket.h>

#include <memory>
#include <string>

#include "service/protocol.h"

namespace vorlan::service {

class GeoLocator {
 public:
  // Opens the database at `path` (read-only, mapped). 0 with the locator in
  // *out; -1 with a sentence in *error.
  static int open(const std::string& path, std::unique_ptr<GeoLocator>* out,
                  std::string* error);
  ~GeoLocator();
  GeoLocator(const GeoLocator&) = delete;
  GeoLocator& operator=(const GeoLocator&) = delete;

  // The location of `address`: `fallback` with its country and countryid
  // replaced by the database's English name and ISO code of the country,
  // when the database knows them. Any thread, concurrently.
  Location locate(const sockaddr* address, const Location& fallback) const;

  struct Database;

 private:
  explicit GeoLocator(std::unique_ptr<Database> db);
  std::unique_ptr<Database> db_;
};

}  // namespace vorlan::service

#endif

/*
 * Finds the country of a client address in a memory-mapped MaxMind database. open maps the file
 * once into a Database owned by the locator; locate asks libmaxminddb for the entry of a socket
 * address and copies the country's ISO code and English name into a copy of the caller's fallback;
 * the destructor closes the mapping.
 */
#include "service/geoLocation.h"

#include <maxminddb.h>

namespace vorlan::service {

// Keeps libmaxminddb's handle behind the header's forward declaration, so only this file includes
// maxminddb.h.
struct GeoLocator::Database {
  MMDB_s mmdb = {};
};

namespace {

// The text at `path` below `entry`, or "" when there is none.
std::string textAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data = {};
  // The value must exist and be a UTF-8 string; a lookup error, a missing key or a value of
  // another type all read as "".
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return "";
  // utf8_string is not NUL-terminated, so exactly data_size bytes are copied.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

GeoLocator::GeoLocator(std::unique_ptr<Database> db) : db_(std::move(db)) {}

// db_ is never null here: only open constructs a locator, and only after MMDB_open succeeded.
GeoLocator::~GeoLocator() { MMDB_close(&db_->mmdb); }

int GeoLocator::open(const std::string& path, std::unique_ptr<GeoLocator>* out,
                     std::string* error) {
  out->reset();
  auto db = std::make_unique<Database>();
  const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb);
  if (rc != MMDB_SUCCESS) {
    *error = path + ": " + MMDB_strerror(rc);
    return -1;
  }
  out->reset(new GeoLocator(std::move(db)));
  return 0;
}

Location GeoLocator::locate(const sockaddr* address,
                            const Location& fallback) const {
  Location where = fallback;
  // A null address, a failed lookup or an address the database lacks leaves the fallback
  // untouched.
  if (address == nullptr) return where;
  int error = 0;
  MMDB_lookup_result_s found =
      MMDB_lookup_sockaddr(&db_->mmdb, address, &error);
  if (error != MMDB_SUCCESS || !found.found_entry) return where;
  static const char* const kIso[] = {"country", "iso_code", nullptr};
  static const char* const kName[] = {"country", "names", "en", nullptr};
  std::string iso = textAt(&found.entry, kIso);
  // Without an ISO code nothing is replaced; a missing English name makes the country the code
  // itself.
  if (iso.empty()) return where;
  std::string name = textAt(&found.entry, kName);
  where.countryId = iso;
  where.country = name.empty() ? iso : name;
  return where;
}

}  // namespace vorlan::service

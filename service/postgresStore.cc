// The PostgreSQL store: libpq with parameterised statements only. A batch
// is one transaction of multi-row statements (a round trip per table, not
// per record); several service instances may share the database, so the
// schema is made under an advisory lock and rollup rows are taken in key
// order.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "service/storeInternal.h"

namespace vorlan::service::store {

// Schema steps in order: running step v takes a database from version v to v + 1, and migrate
// stores in schema_version how many steps have run, so a new step must be appended after the last
// one and never put before or into an existing one. Here there is one step. The UNIQUE identity
// column lets ON CONFLICT DO NOTHING skip a record stored before, and each rollup table's primary
// key is the conflict target that its upsert in addRollups adds onto.
const SchemaSteps& postgresSchema() {
  static const SchemaSteps steps = {
      {
          R"(CREATE TABLE records (
               id BIGSERIAL PRIMARY KEY, type TEXT NOT NULL,
               client_time BIGINT NOT NULL, day INTEGER NOT NULL,
               received_us BIGINT NOT NULL, customer_id INTEGER NOT NULL,
               product_id INTEGER NOT NULL, kvaid TEXT NOT NULL,
               computer_id TEXT NOT NULL, computer_id1 TEXT NOT NULL,
               computer_id2 TEXT NOT NULL, computer_id3 TEXT NOT NULL,
               user_name TEXT NOT NULL, client_hostname TEXT NOT NULL,
               library_version TEXT NOT NULL, code TEXT NOT NULL,
               description TEXT NOT NULL, transaction_id TEXT NOT NULL,
               transaction_number BIGINT NOT NULL, country TEXT NOT NULL,
               country_id TEXT NOT NULL, cached BOOLEAN NOT NULL,
               operating_system TEXT NOT NULL, app_version TEXT NOT NULL,
               record TEXT NOT NULL,
               identity TEXT NOT NULL UNIQUE))",
          "CREATE INDEX records_pair ON records (kvaid, transaction_number)",
          "CREATE INDEX records_day ON records (product_id, day)",
          R"(CREATE TABLE products (product_id INTEGER PRIMARY KEY,
                                    customer_id INTEGER NOT NULL))",
          R"(CREATE TABLE day_types (product_id INTEGER, day INTEGER,
               type TEXT, records BIGINT NOT NULL, cached BIGINT NOT NULL,
               PRIMARY KEY (product_id, day, type)))",
          R"(CREATE TABLE day_installations (product_id INTEGER,
               day INTEGER, kvaid TEXT, PRIMARY KEY (product_id, day, kvaid)))",
          R"(CREATE TABLE day_installation_counts (product_id INTEGER,
               day INTEGER, installations BIGINT NOT NULL,
               PRIMARY KEY (product_id, day)))",
          R"(CREATE TABLE feature_uses (product_id INTEGER, day INTEGER,
               code TEXT, uses BIGINT NOT NULL,
               PRIMARY KEY (product_id, day, code)))",
          R"(CREATE TABLE feature_durations (product_id INTEGER, day INTEGER,
               code TEXT, bucket BIGINT, pairs BIGINT NOT NULL,
               PRIMARY KEY (product_id, day, code, bucket)))",
          R"(CREATE TABLE exceptions (product_id INTEGER, day INTEGER,
               code TEXT, records BIGINT NOT NULL,
               PRIMARY KEY (product_id, day, code)))",
          R"(CREATE TABLE systems (product_id INTEGER, kind TEXT, value TEXT,
               kvaid TEXT, day INTEGER,
               PRIMARY KEY (product_id, kind, value, kvaid, day)))",
          R"(CREATE TABLE lateness (product_id INTEGER, day INTEGER,
               bucket BIGINT, records BIGINT NOT NULL,
               PRIMARY KEY (product_id, day, bucket)))",
          R"(CREATE TABLE day_max_lateness (product_id INTEGER, day INTEGER,
               late_us BIGINT NOT NULL, PRIMARY KEY (product_id, day)))",
      },
  };
  return steps;
}

namespace {

// Taken by every instance that makes or migrates the schema.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7307480169301)";

// Deleters, so that Conn and Result free libpq objects with the library's own calls on every
// return path, early returns on error included.
struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnFinish>;
using Result = std::unique_ptr<PGresult, ResultClear>;

// libpq ends its messages with newlines, which are cut here so the text fits inside a sentence. A
// null connection, which PQconnectdb gives only when it cannot allocate one, has no message of its
// own.
std::string connectionError(PGconn* c) {
  std::string message = c ? PQerrorMessage(c) : "out of memory";
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return "PostgreSQL: " + message;
}

// On failure the half-made connection is released and *out is left null. insert reads a null
// writer_ as "connect again", and withReader reads a null reader the same way.
int connect(const std::string& url, Conn* out, std::string* error) {
  out->reset(PQconnectdb(url.c_str()));
  if (PQstatus(out->get()) == CONNECTION_OK) return 0;
  *error = connectionError(out->get());
  out->reset();
  return -1;
}

// Runs `sql` with text parameters; the result when it succeeded, else null
// with *error.
Result exec(PGconn* c, const std::string& sql,
            const std::vector<std::string>& params, std::string* error) {
  // The pointers stay valid while `params` lives, which covers the call. Every parameter goes as
  // text, with null types, lengths and formats, and the SQL casts each placeholder itself. Results
  // come back as text, which number parses.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  Result r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()),
                        nullptr, values.data(), nullptr, nullptr, 0));
  // PQresultStatus reads a null result, which PQexecParams gives when it cannot even send, as
  // PGRES_FATAL_ERROR, so that case also takes the error branch with the connection's message.
  ExecStatusType s = PQresultStatus(r.get());
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return r;
  *error = connectionError(c);
  return nullptr;
}

// libpq reads a NULL field as an empty string, and strtoll turns that into 0. Callers that must
// tell NULL apart from 0 check PQgetisnull first, as readFigures does for the maximum lateness.
std::int64_t number(PGresult* r, int row, int column) {
  return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

// "($1::t1, $2::t2), ($3::t1, $4::t2)": placeholders for `rows` rows, the
// parameters themselves passed apart from the text.
std::string placeholders(std::size_t rows,
                         const std::vector<const char*>& types) {
  // Example: rows 2 and types {"int", "text"} give "($1::int, $2::text), ($3::int, $4::text)". n
  // keeps counting across rows, so each placeholder number is used once in the statement and lines
  // up with the flattened params.
  std::string text;
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    text += r ? ", (" : "(";
    for (std::size_t c = 0; c < types.size(); ++c) {
      if (c) text += ", ";
      text += '$';
      text += std::to_string(++n);
      text += "::";
      text += types[c];
    }
    text += ")";
  }
  return text;
}

// Rows per statement: libpq's parameters are counted in 16 bits.
constexpr std::size_t kMaxParameters = 30000;

// Runs "head VALUES (...) tail" over `rows` in as few statements as the
// parameter limit allows; `each` sees every result.
template <typename Each>
int insertRows(PGconn* c, const std::string& head, const std::string& tail,
               const std::vector<const char*>& types,
               const std::vector<std::vector<std::string>>& rows,
               std::string* error, Each each) {
  // per is the number of whole rows that fit under kMaxParameters. The 25 record columns give 1200
  // rows, so 2500 rows run as statements of 1200, 1200 and 100 rows. When `rows` is empty no
  // statement runs and the call succeeds.
  std::size_t per = kMaxParameters / types.size();
  for (std::size_t at = 0; at < rows.size(); at += per) {
    std::size_t n = std::min(per, rows.size() - at);
    std::vector<std::string> params;
    params.reserve(n * types.size());
    for (std::size_t i = at; i < at + n; ++i)
      params.insert(params.end(), rows[i].begin(), rows[i].end());
    // `tail` comes after the VALUES list, so it can carry ON CONFLICT, RETURNING or the rest of a
    // SELECT. A failed chunk stops the loop and leaves the earlier chunks' effects in the open
    // transaction, for the caller to roll back.
    Result r = exec(c, head + " VALUES " + placeholders(n, types) + " " + tail,
                    params, error);
    if (!r) return -1;
    each(r.get());
  }
  return 0;
}

// For statements whose results nobody reads.
int insertRows(PGconn* c, const std::string& head, const std::string& tail,
               const std::vector<const char*>& types,
               const std::vector<std::vector<std::string>>& rows,
               std::string* error) {
  return insertRows(c, head, tail, types, rows, error, [](PGresult*) {});
}

template <typename... Args>
std::vector<std::string> row(const Args&... args) {
  // Turns mixed values into one row of text parameters. Anything convertible to string_view, C
  // strings included, is copied as it stands, and numbers go through std::to_string. This is why
  // insertOnce passes `cached` as "t" or "f".
  std::vector<std::string> out;
  auto one = [&](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_convertible_v<T, std::string_view>)
      out.emplace_back(std::string_view(value));
    else
      out.push_back(std::to_string(value));
  };
  (one(args), ...);
  return out;
}

// $1 is the product, and $2 and $3 are the first and last day, both included by BETWEEN. Every
// figure query begins its parameters with these three; the systems query adds a fourth.
constexpr char kFigureRange[] =
    " WHERE product_id = $1::int AND day BETWEEN $2::int AND $3::int";

// RecordStore over two kinds of connection. The writer connection is used only by insert and is
// made at open. The reader connections form a pool shared by query, products and healthy, and each
// one is borrowed for a single call.
class PostgresStore final : public RecordStore {
 public:
  explicit PostgresStore(std::string url) : url_(std::move(url)) {}

  // Connects and brings the schema up to date inside one transaction. The advisory lock that
  // migrate takes is held until COMMIT or ROLLBACK. Because PostgreSQL DDL is transactional, a
  // failed migration leaves no partial tables behind.
  int openWriter(const SchemaSteps& steps, std::string* error) {
    if (connect(url_, &writer_, error) != 0) return -1;
    if (!exec(writer_.get(), "BEGIN", {}, error)) return -1;
    if (migrate(steps, error) != 0 ||
        !exec(writer_.get(), "COMMIT", {}, error)) {
      std::string ignored;
      exec(writer_.get(), "ROLLBACK", {}, &ignored);
      return -1;
    }
    return 0;
  }

  int insert(std::span<const StoredRecord* const> batch,
             std::string* error) override {
    // A connection lost since the last call (or during this one) is made
    // again and the batch tried once more: rows kept by a commit whose
    // answer was lost are skipped as duplicates, rollups and all.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // writer_ is null after a failed connect and not OK after a lost connection. In both cases a
      // new connection is made: on the first attempt of a later call, or on the retry of this one.
      if (!writer_ || PQstatus(writer_.get()) != CONNECTION_OK) {
        if (connect(url_, &writer_, error) != 0) return -1;
      }
      if (insertOnce(batch, error) == 0) return 0;
      // A failure on a connection that is still up is an error in the statements themselves. The
      // transaction is rolled back and the batch refused without a second attempt, which would
      // fail the same way.
      if (PQstatus(writer_.get()) == CONNECTION_OK) {
        std::string ignored;
        exec(writer_.get(), "ROLLBACK", {}, &ignored);
        return -1;
      }
    }
    return -1;
  }

  int query(const DashboardQuery& q, DashboardData* out,
            std::string* error) override {
    *out = {};
    // *out is cleared again inside the lambda. withReader may run it a second time after a lost
    // connection, and the lists would otherwise also hold the first attempt's rows.
    return withReader(error, [&](PGconn* c) {
      *out = {};
      return readFigures(c, q, out, error);
    });
  }

  int products(std::vector<ProductSummary>* out, std::string* error) override {
    out->clear();
    return withReader(error, [&](PGconn* c) {
      out->clear();
      // The join with day_types means a product is listed only once it has day_types rows. Each
      // row gives the records summed, the first and last day, and the customer, ordered by product
      // id.
      Result r = exec(c,
                      "SELECT p.product_id, p.customer_id, sum(d.records),"
                      " min(d.day), max(d.day) FROM products p JOIN day_types d"
                      " ON d.product_id = p.product_id"
                      " GROUP BY p.product_id, p.customer_id ORDER BY 1",
                      {}, error);
      if (!r) return -1;
      for (int i = 0; i < PQntuples(r.get()); ++i)
        out->push_back({static_cast<std::uint32_t>(number(r.get(), i, 0)),
                        static_cast<std::uint32_t>(number(r.get(), i, 1)),
                        number(r.get(), i, 2), number(r.get(), i, 3),
                        number(r.get(), i, 4)});
      return 0;
    });
  }

  // Healthy when a reader connection, pooled or newly made, answers SELECT 1.
  bool healthy() override {
    std::string error;
    return withReader(&error, [&](PGconn* c) {
             return exec(c, "SELECT 1", {}, &error) ? 0 : -1;
           }) == 0;
  }

 private:
  // Runs inside openWriter's transaction. The advisory lock makes instances that start together
  // take turns, and a missing schema_version table is made with one row of 0. Example: at version
  // 0 with one step, that step's statements run and the version becomes 1. At version 1 nothing
  // runs. Version 2 is a newer schema and is refused.
  int migrate(const SchemaSteps& steps, std::string* error) {
    PGconn* c = writer_.get();
    if (!exec(c, kSchemaLock, {}, error)) return -1;
    Result found = exec(c, "SELECT to_regclass('schema_version') IS NOT NULL",
                        {}, error);
    if (!found) return -1;
    if (std::string_view(PQgetvalue(found.get(), 0, 0)) != "t" &&
        (!exec(c, "CREATE TABLE schema_version (version INTEGER NOT NULL)", {},
               error) ||
         !exec(c, "INSERT INTO schema_version VALUES (0)", {}, error)))
      return -1;
    Result version = exec(c, "SELECT version FROM schema_version", {}, error);
    if (!version) return -1;
    std::int64_t at = number(version.get(), 0, 0);
    if (at > static_cast<std::int64_t>(steps.size())) {
      *error = newerSchemaSentence(at, steps.size());
      return -1;
    }
    for (std::size_t v = at; v < steps.size(); ++v) {
      for (const std::string& sql : steps[v])
        if (!exec(c, sql, {}, error)) return -1;
      // The version is raised after each step. Since the whole run is one transaction, a failure
      // part way rolls everything back to the version read at the start.
      if (!exec(c, "UPDATE schema_version SET version = $1::int",
                {std::to_string(v + 1)}, error))
        return -1;
    }
    return 0;
  }

  // One attempt at a batch: insert the records, learn which were new, pair feature starts with
  // stops, add the rollups, commit. On any failure it returns -1 with the transaction still open,
  // and insert rolls it back.
  int insertOnce(std::span<const StoredRecord* const> batch,
                 std::string* error) {
    PGconn* c = writer_.get();
    if (!exec(c, "BEGIN", {}, error)) return -1;
    // In key order, so that two instances inserting the same records wait
    // for each other rather than deadlock.
    std::vector<const StoredRecord*> sorted(batch.begin(), batch.end());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) {
      return a->fields.identity < b->fields.identity;
    });
    std::vector<std::vector<std::string>> rows;
    // byKey leads each identity that RETURNING gives back to its record. Only rows really inserted
    // come back, so records already kept add nothing to the rollups; this is what makes a retried
    // batch count once.
    std::unordered_map<std::string, const StoredRecord*> byKey;
    for (const StoredRecord* r : sorted) {
      const RecordFields& f = r->fields;
      byKey.emplace(f.identity, r);
      // The order of these values must match the column list and the types list of the insert
      // below, 25 of each.
      rows.push_back(row(
          f.type, f.clientTime, dayOf(f.clientTime), r->receivedUs,
          f.customerId, f.productId, f.kvaid, f.computerId, f.computerId1,
          f.computerId2, f.computerId3, f.userName, f.clientHostname,
          f.libraryVersion, f.code, f.description, f.transactionId,
          static_cast<std::int64_t>(f.transactionNumber), f.country,
          f.countryId, f.cached ? "t" : "f", f.operatingSystem, f.appVersion,
          f.text, f.identity));
    }
    Rollups rollups;
    std::set<std::int64_t> fresh;  // ids this transaction inserted
    std::vector<const StoredRecord*> features;
    // RETURNING gives the id in column 0 and the identity in column 1. A new record of a type that
    // has a pair is kept for pairFeatures.
    auto inserted = [&](PGresult* r) {
      for (int i = 0; i < PQntuples(r); ++i) {
        auto it = byKey.find(PQgetvalue(r, i, 1));
        if (it == byKey.end()) continue;
        fresh.insert(number(r, i, 0));
        rollups.add(*it->second);
        if (!pairedType(it->second->fields.type).empty())
          features.push_back(it->second);
      }
    };
    if (insertRows(
            c,
            "INSERT INTO records (type, client_time, day, received_us,"
            " customer_id, product_id, kvaid, computer_id, computer_id1,"
            " computer_id2, computer_id3, user_name, client_hostname,"
            " library_version, code, description, transaction_id,"
            " transaction_number, country, country_id, cached,"
            " operating_system, app_version, record, identity)",
            "ON CONFLICT DO NOTHING RETURNING id, identity",
            {"text", "bigint", "int", "bigint", "int", "int", "text", "text",
             "text", "text", "text", "text", "text", "text", "text", "text",
             "text", "bigint", "text", "text", "boolean", "text", "text",
             "text", "text"},
            rows, error, inserted))
      return -1;
    // Pairing runs after all records are in, so its join also sees this batch's rows. It runs
    // before addRollups, so the pairs land in the same rollups.
    if (pairFeatures(features, fresh, &rollups, error) != 0 ||
        addRollups(rollups, error) != 0)
      return -1;
    return exec(c, "COMMIT", {}, error) ? 0 : -1;
  }

  // A new stop pairs with its start, old or new; a new start with a stop
  // kept before, so that a pair arriving in one batch counts once.
  int pairFeatures(const std::vector<const StoredRecord*>& features,
                   const std::set<std::int64_t>& fresh, Rollups* rollups,
                   std::string* error) {
    // Each row holds the feature's index in `features` and the fields its other half must match. i
    // counts over the whole list, not per chunk, so q.i maps each match back to its feature even
    // when the statement is split.
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < features.size(); ++i) {
      const RecordFields& f = features[i]->fields;
      rows.push_back(row(i, f.kvaid,
                         static_cast<std::int64_t>(f.transactionNumber),
                         pairedType(f.type), f.code, f.productId));
    }
    std::vector<bool> paired(features.size());
    // ORDER BY q.i, o.id puts each feature's oldest match first, and paired[] keeps only that one.
    // Example: a start and its stop, both new in this batch. The stop finds the start and counts a
    // pair. The start finds the stop, which is in fresh, and is skipped, so the pair counts once.
    return insertRows(
        writer_.get(), "SELECT q.i, o.id, o.client_time FROM (",
        ") AS q (i, kvaid, tn, type, code, product) JOIN records o"
        " ON o.kvaid = q.kvaid AND o.transaction_number = q.tn"
        " AND o.type = q.type AND o.code = q.code AND o.product_id = q.product"
        " ORDER BY q.i, o.id",
        {"int", "text", "bigint", "text", "text", "int"}, rows, error,
        [&](PGresult* r) {
          for (int i = 0; i < PQntuples(r); ++i) {
            std::size_t at = number(r, i, 0);
            const RecordFields& f = features[at]->fields;
            bool isStart = f.type == kFeatureStart;
            if (paired[at] || (isStart && fresh.contains(number(r, i, 1))))
              continue;
            paired[at] = true;
            std::int64_t other = number(r, i, 2);
            // addPair receives the start's client time first and the stop's second, whichever of
            // the two is the new record.
            rollups->addPair(f.productId, f.code,
                             isStart ? f.clientTime : other,
                             isStart ? other : f.clientTime);
          }
        });
  }

  // Writes the batch's rollups one table after another, each as chunked upserts that add onto
  // counts already stored. It runs inside insertOnce's transaction, so a failure leaves none of
  // them behind.
  int addRollups(const Rollups& r, std::string* error) {
    PGconn* c = writer_.get();
    std::vector<std::vector<std::string>> rows;
    // flush skips an empty list and always clears rows before the next table is built.
    auto flush = [&](const char* head, const char* tail,
                     const std::vector<const char*>& types) {
      int rc = rows.empty() ? 0 : insertRows(c, head, tail, types, rows, error);
      rows.clear();
      return rc;
    };
    for (const auto& [product, customer] : r.products)
      rows.push_back(row(product, customer));
    if (flush("INSERT INTO products (product_id, customer_id)",
              "ON CONFLICT DO NOTHING", {"int", "int"}))
      return -1;
    for (const auto& [k, n] : r.dayTypes)
      rows.push_back(row(std::get<0>(k), std::get<1>(k), std::get<2>(k),
                         n.first, n.second));
    if (flush("INSERT INTO day_types AS t (product_id, day, type, records,"
              " cached)",
              "ON CONFLICT (product_id, day, type) DO UPDATE SET"
              " records = t.records + excluded.records,"
              " cached = t.cached + excluded.cached",
              {"int", "int", "text", "bigint", "bigint"}))
      return -1;
    // day_installations keeps each (product, day, kvaid) once. RETURNING yields only the triples
    // new to the table, which are counted per product and day and added to
    // day_installation_counts. Example: kvaids A and B on day 5, A already stored: one row comes
    // back, and day 5's count rises by 1.
    for (const auto& [product, day, kvaid] : r.installations)
      rows.push_back(row(product, day, kvaid));
    std::map<Rollups::DayKey, std::int64_t> newInstallations;
    if (!rows.empty() &&
        insertRows(c, "INSERT INTO day_installations (product_id, day, kvaid)",
                   "ON CONFLICT DO NOTHING RETURNING product_id, day",
                   {"int", "int", "text"}, rows, error, [&](PGresult* res) {
                     for (int i = 0; i < PQntuples(res); ++i)
                       ++newInstallations[{
                           static_cast<std::uint32_t>(number(res, i, 0)),
                           number(res, i, 1)}];
                   }))
      return -1;
    // The insert above bypassed flush, so rows is cleared here before the counts are built.
    rows.clear();
    for (const auto& [k, n] : newInstallations)
      rows.push_back(row(k.first, k.second, n));
    if (flush("INSERT INTO day_installation_counts AS t (product_id, day,"
              " installations)",
              "ON CONFLICT (product_id, day) DO UPDATE SET"
              " installations = t.installations + excluded.installations",
              {"int", "int", "bigint"}))
      return -1;
    for (const auto& [k, n] : r.featureUses)
      rows.push_back(row(std::get<0>(k), std::get<1>(k), std::get<2>(k), n));
    if (flush("INSERT INTO feature_uses AS t (product_id, day, code, uses)",
              "ON CONFLICT (product_id, day, code) DO UPDATE SET"
              " uses = t.uses + excluded.uses",
              {"int", "int", "text", "bigint"}))
      return -1;
    for (const auto& [k, n] : r.durations)
      rows.push_back(row(std::get<0>(k), std::get<1>(k), std::get<2>(k),
                         std::get<3>(k), n));
    if (flush("INSERT INTO feature_durations AS t (product_id, day, code,"
              " bucket, pairs)",
              "ON CONFLICT (product_id, day, code, bucket) DO UPDATE SET"
              " pairs = t.pairs + excluded.pairs",
              {"int", "int", "text", "bigint", "bigint"}))
      return -1;
    for (const auto& [k, n] : r.exceptions)
      rows.push_back(row(std::get<0>(k), std::get<1>(k), std::get<2>(k), n));
    if (flush("INSERT INTO exceptions AS t (product_id, day, code, records)",
              "ON CONFLICT (product_id, day, code) DO UPDATE SET"
              " records = t.records + excluded.records",
              {"int", "int", "text", "bigint"}))
      return -1;
    // systems rows carry no counts. readFigures counts distinct kvaids per value.
    for (const auto& [product, kind, value, kvaid, day] : r.systems)
      rows.push_back(row(product, kind, value, kvaid, day));
    if (flush("INSERT INTO systems (product_id, kind, value, kvaid, day)",
              "ON CONFLICT DO NOTHING", {"int", "text", "text", "text", "int"}))
      return -1;
    for (const auto& [k, n] : r.lateness)
      rows.push_back(row(std::get<0>(k), std::get<1>(k), std::get<2>(k), n));
    if (flush("INSERT INTO lateness AS t (product_id, day, bucket, records)",
              "ON CONFLICT (product_id, day, bucket) DO UPDATE SET"
              " records = t.records + excluded.records",
              {"int", "int", "bigint", "bigint"}))
      return -1;
    for (const auto& [k, late] : r.maxLateUs)
      rows.push_back(row(k.first, k.second, late));
    // The per-day maximum keeps the greater of the stored value and the new one instead of adding
    // them.
    return flush("INSERT INTO day_max_lateness AS t (product_id, day, late_us)",
                 "ON CONFLICT (product_id, day) DO UPDATE SET"
                 " late_us = greatest(t.late_us, excluded.late_us)",
                 {"int", "int", "bigint"});
  }

  // Fills `out` from the rollup tables for the product and the inclusive day range, one query per
  // figure.
  int readFigures(PGconn* c, const DashboardQuery& q, DashboardData* out,
                  std::string* error) {
    std::vector<std::string> range = row(q.productId, q.fromDay, q.toDay);
    auto select = [&](const std::string& sql) {
      return exec(c, sql, range, error);
    };
    // One snapshot for every figure.
    if (!exec(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, error))
      return -1;
    // End commits on every return, errors included, so the reader connection goes back to the pool
    // outside a transaction.
    struct End {
      PGconn* c;
      ~End() {
        std::string ignored;
        exec(c, "COMMIT", {}, &ignored);
      }
    } end{c};
    Result r = select(std::string("SELECT day, type, records, cached FROM"
                                  " day_types") +
                      kFigureRange + " ORDER BY day, type");
    if (!r) return -1;
    // Each day_types row adds to the totals as well as to the per-day list.
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      out->recordsPerDay.push_back({number(r.get(), i, 0),
                                    PQgetvalue(r.get(), i, 1),
                                    number(r.get(), i, 2)});
      out->records += number(r.get(), i, 2);
      out->cachedRecords += number(r.get(), i, 3);
    }
    r = select(std::string("SELECT day, installations FROM"
                           " day_installation_counts") +
               kFigureRange + " ORDER BY day");
    if (!r) return -1;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      out->installationsPerDay.push_back(
          {number(r.get(), i, 0), number(r.get(), i, 1)});
    // `top` picks the same twenty codes as the next query, in the same order, so the durations
    // read are those of the listed features.
    std::string top = std::string("SELECT code FROM feature_uses") +
                      kFigureRange +
                      " GROUP BY code ORDER BY sum(uses) DESC, code LIMIT 20";
    r = select(std::string("SELECT code, sum(uses) AS n FROM feature_uses") +
               kFigureRange + " GROUP BY code ORDER BY n DESC, code LIMIT 20");
    if (!r) return -1;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      out->topFeatures.push_back(
          {PQgetvalue(r.get(), i, 0), number(r.get(), i, 1), std::nullopt});
    r = select(std::string("SELECT code, bucket, sum(pairs) FROM"
                           " feature_durations") +
               kFigureRange + " AND code IN (" + top +
               ") GROUP BY code, bucket ORDER BY code, bucket");
    if (!r) return -1;
    std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>
        buckets;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      buckets[PQgetvalue(r.get(), i, 0)].emplace_back(number(r.get(), i, 1),
                                                      number(r.get(), i, 2));
    // operator[] gives an empty bucket list to a top feature that has no durations.
    for (DashboardData::Feature& f : out->topFeatures)
      f.medianSeconds = medianOf(buckets[f.code]);
    r = select(std::string("SELECT code, sum(records) AS n FROM exceptions") +
               kFigureRange + " GROUP BY code ORDER BY n DESC, code");
    if (!r) return -1;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      out->exceptions.push_back(
          {PQgetvalue(r.get(), i, 0), number(r.get(), i, 1)});
    // The same query serves both kinds, with the kind as $4. Counting distinct kvaids over the
    // whole range counts an installation once per value, however many days it reported.
    for (auto [kind, list] : {std::pair{"version", &out->versions},
                              std::pair{"os", &out->operatingSystems}}) {
      r = exec(c,
               std::string("SELECT value, count(DISTINCT kvaid) AS n FROM"
                           " systems") +
                   kFigureRange +
                   " AND kind = $4::text GROUP BY value ORDER BY n DESC, value",
               row(q.productId, q.fromDay, q.toDay, kind), error);
      if (!r) return -1;
      for (int i = 0; i < PQntuples(r.get()); ++i)
        list->push_back({PQgetvalue(r.get(), i, 0), number(r.get(), i, 1)});
    }
    r = select(std::string("SELECT bucket, sum(records) FROM lateness") +
               kFigureRange + " GROUP BY bucket ORDER BY bucket");
    if (!r) return -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> late;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      late.emplace_back(number(r.get(), i, 0), number(r.get(), i, 1));
    out->medianLateSeconds = medianOf(late);
    r = select(std::string("SELECT max(late_us) FROM day_max_lateness") +
               kFigureRange);
    if (!r) return -1;
    // max over no rows gives one NULL row, and the figure is then left unset. Otherwise
    // microseconds become seconds: 2500000 gives 2.5.
    if (!PQgetisnull(r.get(), 0, 0))
      out->maxLateSeconds = static_cast<double>(number(r.get(), 0, 0)) / 1e6;
    return 0;
  }

  // Runs `use` on an idle reader connection, making one when none is; a
  // connection found lost is dropped and `use` tried once on a new one.
  template <typename Use>
  int withReader(std::string* error, Use use) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      Conn c;
      {
        // The lock guards only the pool. `use` runs outside it, so several readers work at once,
        // each on its own connection.
        std::lock_guard lock(readersMutex_);
        if (!readers_.empty()) {
          c = std::move(readers_.back());
          readers_.pop_back();
        }
      }
      if (!c && connect(url_, &c, error) != 0) return -1;
      int rc = use(c.get());
      // A lost connection is dropped here, destroyed at the end of the iteration, and the next
      // attempt takes another one or connects. A connection still up goes back to the pool
      // whatever rc is, so a failed statement is not retried.
      if (PQstatus(c.get()) != CONNECTION_OK) continue;
      std::lock_guard lock(readersMutex_);
      readers_.push_back(std::move(c));
      return rc;
    }
    return -1;
  }

  // Kept for every reconnect, of the writer and of the readers alike.
  const std::string url_;
  Conn writer_;  // insert's, one thread at a time
  std::mutex readersMutex_;
  std::vector<Conn> readers_;  // idle ones
};

}  // namespace

// The store is handed out only after its schema is ready. On failure *out is left as it was, and
// the store is destroyed along with its connection.
int openPostgresStore(std::string_view url, const SchemaSteps& steps,
                      std::unique_ptr<RecordStore>* out, std::string* error) {
  auto store = std::make_unique<PostgresStore>(std::string(url));
  if (store->openWriter(steps, error) != 0) return -1;
  *out = std::move(store);
  return 0;
}

}  // namespace vorlan::service::store

// Jobs: one analytics event on its way to the service. A job is made on the
// application's thread, dispatched to the SOAP pool ("KestSoap"), sent by a
// worker, and handed to the cache thread when it cannot be sent (unless it
// carries the discard flag). Location requests are jobs of type
// "GetLocation" without a record.
//
// Ownership: a job belongs to one thread at a time; the hand-overs are the
// pool's and the cache queue's pushes. Whoever ends its life frees it
// (freeKvaJob / KvaJobPtr).
#ifndef VORLAN_ANALYTICS_KVASOAP_H
#define VORLAN_ANALYTICS_KVASOAP_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/deliveryLedger.h"
#include "analytics/kvaP.h"
#include "analytics/kvaRecord.h"
#include "soap/operations.h"
#include "xml/xmlHelpers.h"

namespace vorlan {

// Job flags.
enum KvaJobFlag : int {
  kJobDiscard = 1,        // freed, never cached, when it cannot be sent
  kJobOffline = 2,        // never sent
  kJobLocationKnown = 4,  // the location was known when it was made;
                          // a record: the one it carries is known
  kJobSpilled = 8,        // sent to the cache because the pool was full
  kJobResent = 16,        // a record read back from the cache
  kJobCameBack = 32,      // the service was tried and did not take it
};

struct KvaJob {
  int encoding = 1;
  std::string type;
  std::int64_t created = 0;  // microseconds since the epoch
  // The record, held one of two ways: as the text that is sent and cached
  // (a report's record, written at once), or as a tree where one is needed
  // (the system description attached to it, a record read back from the
  // cache, a resend order), written to text where it is sent or cached.
  // Neither for "GetLocation" (recordText).
  std::string requestText;
  XmlDocPtr request;
  // What the record is built from while it is not built yet
  // (buildJobRecord); neither form is held meanwhile.
  std::optional<KvaRecordCapture> unbuilt;
  XmlDocPtr reply;  // a location request's reply document
  KvaContext* context = nullptr;
  int flags = 0;
  char transaction[32] = {};  // "%u_%lu": the number and `created`
  std::uint32_t id = 0;       // for trace lines
  // A record counted in the context's ledger (acceptKvaJob): the epoch it
  // counts in, -1 for none, and how it will have left when it is freed.
  int epoch = -1;
  Settlement settlement = Settlement::kKept;
  // What it holds beyond the fixed part, for jobWeight: its texts, those
  // held parsed (client data, a cached record's text, a description)
  // counted kParsedTextWeight times.
  std::size_t heldBytes = 0;
  // A resent record's place in the cache file, where it stays until its
  // delivery settles.
  std::optional<CacheRecordRef> cached;
};

// Whether the job holds its record, in either form.
bool holdsRecord(const KvaJob& job);

// The job's record as text: requestText, or its tree written into *scratch
// by xmlToText. Empty for a job without a record (or a tree that could not
// be written).
const std::string& recordText(const KvaJob& job, std::string* scratch,
                              LogContext* log);

// What a job holds in memory while it waits, as its queues count it:
// kJobFixedWeight and its heldBytes. Measured: a record without client
// data holds some 460 bytes; parsed XML takes up to 16 bytes for each byte
// of its text (4 KiB of client data in 64 small elements: 66 KiB).
std::size_t jobWeight(const KvaJob& job);
inline constexpr std::size_t kJobFixedWeight = 512;
inline constexpr std::size_t kParsedTextWeight = 16;
// What building its record as a tree adds (measured: some 7.5 KiB more
// than the capture); written as text it adds the text's length. A job is
// never built while it waits in a queue, so that the weight it left with
// is the one it came with.
inline constexpr std::size_t kBuiltRecordWeight = 8192;

// Frees the job; a record counted in the ledger is counted out, as its
// settlement says. Null accepted.
void freeKvaJob(KvaJob* job, LogContext* log);

// Counts a record job in the context's ledger (sets its context), until it
// is freed: a report or a resent record, just before its dispatch. A job
// whose dispatch then fails is withdrawn (withdrawKvaJob) by its owner.
void acceptKvaJob(KvaContext* ctx, KvaJob* job);
void withdrawKvaJob(KvaJob* job);

struct KvaJobDeleter {
  void operator()(KvaJob* job) const noexcept { freeKvaJob(job, nullptr); }
};
using KvaJobPtr = std::unique_ptr<KvaJob, KvaJobDeleter>;

// Makes a job with a transaction number: *transId when it is not 0, a new
// one (stored into *transId) when it is, 0 when transId is null.
// 0; KEST_E_SOAP_MEMORY; KEST_E_SUBSYSTEM when no number can be made.
int createKvaJob(KvaContext* ctx, unsigned int* transId, KvaJobPtr* out,
                 LogContext* log);

// Sets the job's flags: `extra` (0 or kJobDiscard) and what the context
// says now (offline, location known, a cache that holds nothing).
void setKvaJobFlags(KvaContext* ctx, KvaJob* job, int extra, LogContext* log);

// Takes what the job's record will hold (captureKvaRecord) into
// job->unbuilt, and sets the job's kJobLocationKnown as the location taken
// says: whether the record is sent at once or kept for the location follows
// the location it carries. captureKvaRecord's codes; throws std::bad_alloc.
int captureJobRecord(KvaContext* ctx, KvaJob* job, const char* user,
                     const char* clientData, LogContext* log);

// The form a job's record is made in: the text that is sent and cached,
// or a tree, for a caller that adds to it.
enum class RecordForm { kText, kTree };

// Makes the job's record from its capture, when it has one that is not
// made yet; the thread that owns the job, before it first needs the
// record. As text (requestText) unless a tree is asked for or only
// libxml2 writes what it holds; as a tree (request) otherwise. 0 (also
// with nothing to make); buildCapturedRecord's codes, KEST_E_SOAP_MEMORY
// when memory runs out for the text, the capture then dropped and the job
// without a record.
int buildJobRecord(KvaJob* job, LogContext* log,
                   RecordForm form = RecordForm::kText);

// Hands the job to the SOAP pool alone. 0 with the job taken (*job null);
// KEST_E_QUEUE_FULL when the waiting jobs are at the pool's bounds,
// KEST_E_JOB_FAILED once it is closing, the job still the caller's. Any
// thread; never waits.
int submitKvaJob(KvaContext* ctx, KvaJobPtr* job);

// Whether a new report's job may find room: false when the waiting jobs
// already fill both the SOAP pool and the cache queue, so that the caller
// refuses it before making anything. A hint; dispatch decides. Any thread.
bool dispatchHasRoom(KvaContext* ctx);

// Hands the job to the SOAP pool, or, when the pool refuses it (full, or
// closing), to the cache thread, which builds its record (a job the full
// pool refused is marked kJobSpilled, to be resent once the pool has room).
// 0 with the job taken (*job null); the cache queue's status or the
// build's otherwise, the job still the caller's. Any thread; never waits.
int dispatchKvaJob(KvaContext* ctx, KvaJobPtr* job, LogContext* log);

// One exchange for the job; a location request's reply document stays in
// the job (no other job's is built), what the transfer did in `report`. 0
// or a status. Throws std::bad_alloc when memory runs out.
int sendKvaJob(KvaJob* job, LogContext* log, ExchangeReport* report);

// Writes the information line of an exchange with its outcome, and keeps a
// failed one (rc not 0) as the context's last failure. Any thread.
void logKvaExchange(KvaContext* ctx, const ExchangeReport& report, int rc,
                    std::string_view outcome, LogContext* log) noexcept;

// For tests: a function every exchange calls first on its worker, with the
// job's type (it may throw, as an exchange that runs out of memory does).
// Null (the default) for none. Any thread.
using SendHook = void (*)(const char* type);
void setSendHook(SendHook hook);

// Queues a location request unless one is under way. KEST_E_PRIVACY when
// the privacy choice refuses it; 0; KEST_E_JOB_FAILED.
int queueLocationRequest(KvaContext* ctx, LogContext* log);

// The pool's job function: sends the job, or hands it on. Consumes it.
// Nothing it meets leaves it: a record it holds when memory runs out is
// kept in the offline cache (or, failing that, logged as lost), and a
// location request ends so that the next record asks again.
void soapWorker(void* job);

// Ends a job the pool will not run (it was waiting when the pool was
// cancelled): its record is kept in the offline cache like any record that
// could not be sent; a location request ends without one under way.
void releaseUnsentJob(void* job);

// Writes a trace line "Job: ID:%lu TIME:%lu <state>" at the detail level.
void traceKvaJob(const KvaJob* job, const char* state, LogContext* log);

// Microseconds since the epoch.
std::int64_t nowMicros();

}  // namespace vorlan

#endif

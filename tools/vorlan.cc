// vorlan: what libVorlan keeps in its work directory on this machine, read
// with the library's own code (file names, store and cache readers, file
// locks), so that what it shows is what the library sees.
//
// Every command but "privacy on|off" only reads: files are opened for
// reading, without following a link, regular files only, under a shared
// advisory lock that waits for the library's writers and holds none of
// them up for long; nothing missing is created. A file that does not read
// gives a message and exit status 1; a bad command line exit status 2.
#include <apr_general.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/cacheFile.h"
#include "analytics/privacy.h"
#include "frame/kestNames.h"
#include "frame/stampRecord.h"
#include "runtime/logging.h"
#include "runtime/status.h"
#include "runtime/workFiles.h"
#include "soap/exchangeReport.h"
#include "sysinfo/gethostinfoP.h"
#include "tools/stampFile.h"
#include "xml/xmlHelpers.h"

#ifndef VORLAN_TOOL_LIBDIR
#define VORLAN_TOOL_LIBDIR "../lib"
#endif
#ifndef VORLAN_TOOL_SONAME
#define VORLAN_TOOL_SONAME "libVorlan.so"
#endif

namespace vorlan {

// The identity compiled into the library code this tool carries: the
// build's, used when no libVorlan.so is found.
extern const StampRecord kCompiledStamp;

namespace {

// The store files are enciphered with the payload cipher.
constexpr int kEncoding = 1;
// How long a reader waits for a writer of the library to let go of a file.
constexpr apr_interval_time_t kReadPatience = 10 * APR_USEC_PER_SEC;
// The most the log reader takes at once, and the longest record it shows
// whole (a longer one shows in pieces of that size).
constexpr std::size_t kLogChunk = 64 * 1024;
constexpr std::size_t kLongestRecord = 64 * 1024;
// The records `vorlan log` prints unless --lines says otherwise: the last.
constexpr std::size_t kDefaultLogLines = 50;
// How often a backward read of the log begins again at the new end when the
// log was rotated under it.
constexpr int kRotationRetries = 5;

constexpr const char* kUsage =
    "usage: vorlan [--workdir DIR] [--library FILE] COMMAND [ARGS]\n"
    "\n"
    "Shows what libVorlan keeps in its work directory for this build.\n"
    "\n"
    "commands:\n"
    "  status                  the work directory's files, kvaid, privacy,\n"
    "                          the offline cache's fill, the last delivery\n"
    "                          and the last failure\n"
    "  sinfo                   the deciphered system-information document\n"
    "  cache [--xml]           one line per live cached record, or the "
    "records\n"
    "  log [--lines N|all] [--follow] [--level N]\n"
    "                          the log's last records, one per line\n"
    "  privacy on|off|show     sets or shows the stored privacy choice\n"
    "\n"
    "options (before or after the command):\n"
    "  --workdir DIR   the work directory (default: $HOME/.kestavorn/)\n"
    "  --library FILE  the libVorlan.so whose identity names the files\n"
    "                  (default: the one installed with this tool)\n"
    "  --help          this text; COMMAND --help: the command's\n";

const std::map<std::string_view, const char*> kCommandHelp = {
    {"status",
     "usage: vorlan status [--workdir DIR]\n"
     "Lists the work directory's files of this build (log and its copies,\n"
     "offline cache, .sinfo) with their sizes, the installation's kvaid,\n"
     "the stored privacy choice, the offline cache's fill, wrap state and\n"
     "number of live records, and the newest exchange with the service\n"
     "that was delivered and the newest that failed, as the log tells\n"
     "(it has a line for each at LogLevel 3 or more). Names the files of\n"
     "other builds in the directory. Reads only.\n"},
    {"sinfo",
     "usage: vorlan sinfo [--workdir DIR]\n"
     "Prints the system-information document kept in the .sinfo file,\n"
     "deciphered. Reads only.\n"},
    {"cache",
     "usage: vorlan cache [--xml] [--workdir DIR]\n"
     "Prints one line per live record of the offline cache: its type,\n"
     "transaction, client date and size in bytes; with --xml the records\n"
     "themselves. Reads only.\n"},
    {"log",
     "usage: vorlan log [--lines N|all] [--follow] [--level N] "
     "[--workdir DIR]\n"
     "Prints the log's last 50 records, one per line; --lines N the last N,\n"
     "--lines all every one. --level N shows the messages a LogLevel of N\n"
     "writes (1 errors, 2 and warnings, 3 and information, 4 to 6\n"
     "everything); start, end and rotation records always show. --follow\n"
     "goes on printing records as they are written, across rotations, until\n"
     "interrupted. The log is read back from its end only as far as the\n"
     "records printed. Reads only.\n"},
    {"privacy",
     "usage: vorlan privacy on|off|show [--workdir DIR]\n"
     "show prints the stored privacy choice. on and off store it as\n"
     "KVASetPrivacy(1) and KVASetPrivacy(0) do, under the same file lock,\n"
     "for every process of the build that uses the work directory; a\n"
     "missing or unreadable .sinfo file is made afresh, as the library\n"
     "does.\n"},
};

struct UsageError : Failure {
  using Failure::Failure;
};

std::string describeStatus(int rc) {
  return std::string(statusName(rc)) + " (" + statusText(rc) + ")";
}

// The code point of a UTF-8 bidirectional formatting character at the
// start of `text` (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), or 0.
unsigned bidiControlAt(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && at(0) == 0xd8 && at(1) == 0x9c) return 0x061c;
  if (text.size() < 3 || at(0) != 0xe2) return 0;
  if (at(1) < 0x80 || at(1) > 0xbf || at(2) < 0x80 || at(2) > 0xbf) return 0;
  unsigned code = 0x2000 | (at(1) & 0x3fu) << 6 | (at(2) & 0x3fu);
  if (code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
      (code >= 0x2066 && code <= 0x2069))
    return code;
  return 0;
}

// Text from the work directory as it may go to a terminal. Anyone may
// write names and files there, and a control character (an escape
// sequence, in C0 or as a UTF-8 C1 code) would act on the terminal of
// whoever reads it: each is shown as "\xNN" or "\u00NN" instead. So is a
// bidirectional override, isolate or mark ("\u202e"), which would make
// what follows it read in another order than it is written. Tabs stay;
// line breaks stay with `keepLineBreaks`, else they show as "\n" and
// "\r", so that a record stays one line.
std::string printable(std::string_view text, bool keepLineBreaks = false) {
  std::string out;
  out.reserve(text.size());
  char code[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (unsigned bidi = byte >= 0xd8 ? bidiControlAt(text.substr(i)) : 0) {
      std::snprintf(code, sizeof code, "\\u%04x", bidi);
      out += code;
      i += bidi == 0x061c ? 1 : 2;
    } else if (byte == '\n' && keepLineBreaks) {
      out += '\n';
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      out += code;
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      std::snprintf(code, sizeof code, "\\u00%02x",
                    static_cast<unsigned char>(text[++i]));
      out += code;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Command {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> workdir;
  std::optional<std::string> library;
  bool help = false;
};

// The commands' own options, and whether each takes a value. Which
// command takes which is the command's to say.
const std::map<std::string_view, bool> kCommandOptions = {
    {"--xml", false},
    {"--follow", false},
    {"--level", true},
    {"--lines", true},
};

// Options go before or after the command. An option that no command has is
// refused by name: taken for a command's argument, a misspelt one would
// make its value the command ("unknown command DIR").
Command parseCommandLine(int argc, char** argv) {
  Command c;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--workdir" || a == "--library") {
      if (i + 1 == argc) throw UsageError(std::string(a) + " needs a value");
      (a == "--workdir" ? c.workdir : c.library) = argv[++i];
    } else if (a == "--help" || a == "-h") {
      c.help = true;
    } else if (a.starts_with("-")) {
      auto option = kCommandOptions.find(a);
      if (option == kCommandOptions.end())
        throw UsageError("unknown option " + printable(a));
      c.args.emplace_back(a);
      if (option->second) {
        if (i + 1 == argc) throw UsageError(std::string(a) + " needs a value");
        c.args.emplace_back(argv[++i]);
      }
    } else if (c.name.empty()) {
      c.name = a;
    } else {
      c.args.emplace_back(a);
    }
  }
  return c;
}

// The identity that names the files: the stamp of the library this tool
// was installed (or built) with.
struct Identity {
  StampRecord record;
  std::string source;
};

std::string executableDirectory() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

Identity findIdentity(const Command& c) {
  std::vector<std::string> candidates;
  if (c.library) {
    candidates.push_back(*c.library);
  } else {
    std::string here = executableDirectory();
    candidates.push_back(here + "/" VORLAN_TOOL_LIBDIR "/" VORLAN_TOOL_SONAME);
    candidates.push_back(here + "/" VORLAN_TOOL_SONAME);  // the build tree
  }
  for (const std::string& path : candidates) {
    struct stat st;
    if (!c.library && stat(path.c_str(), &st) != 0) continue;
    mode_t mode;
    std::vector<char> file = readFile(path, &mode);
    StampRecord r = readStamp(file, findStamp(file, path), path);
    if (!stampRecordValid(r))
      throw Failure(path +
                    ": the identity record is damaged; the library refuses "
                    "to open (KEST_E_STAMP_INVALID)");
    return {r, path};
  }
  return {kCompiledStamp,
          "the tool's own copy of the build's (no libVorlan.so found)"};
}

struct Context {
  Identity identity;
  std::string workdir;
  std::string logPath, cachePath, sinfoPath;
};

// A work directory to read must be there, and be a directory (or a link
// to one, which the library follows too).
void checkWorkDir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw Failure(printable(dir) + ": no such directory");
    throw Failure(printable(dir) + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode))
    throw Failure(printable(dir) + ": is not a directory");
}

// The context of a command; with `readOnly` the work directory must be
// there already (only storing the privacy choice makes it, as the library
// does).
Context makeContext(const Command& c, bool readOnly = true) {
  Context ctx{findIdentity(c), {}, {}, {}, {}};
  if (c.workdir) {
    ctx.workdir = *c.workdir;
  } else if (int rc = copyWorkDir(&ctx.workdir, nullptr); rc != 0) {
    throw Failure("no work directory: " + describeStatus(rc) +
                  "; give one with --workdir");
  }
  if (readOnly) checkWorkDir(ctx.workdir);
  const StampRecord& r = ctx.identity.record;
  ctx.logPath = workFilePath(ctx.workdir, r.customerId, r.productId, ".log");
  ctx.cachePath =
      workFilePath(ctx.workdir, r.customerId, r.productId, ".cache");
  ctx.sinfoPath =
      workFilePath(ctx.workdir, r.customerId, r.productId, ".sinfo");
  return ctx;
}

std::string formatMicros(std::uint64_t micros) {
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm;
  gmtime_r(&seconds, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%06u UTC",
                static_cast<unsigned>(micros % 1000000));
  return text;
}

// How a work-directory name looks, without following a link.
std::string describeFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (!S_ISREG(st.st_mode))
    return "not a regular file (the library refuses it)";
  return std::to_string(st.st_size) + " bytes, modified " +
         formatMicros(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000 +
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000));
}

// The rotated copies of the log: "<log>_<microseconds>", regular files.
std::vector<std::string> logCopies(const Context& ctx) {
  std::vector<std::string> copies;
  std::string name = ctx.logPath.substr(ctx.logPath.rfind('/') + 1) + "_";
  DIR* dir = opendir(ctx.workdir.c_str());
  if (dir == nullptr) return copies;
  while (dirent* e = readdir(dir)) {
    if (std::string_view(e->d_name).starts_with(name))
      copies.push_back(ctx.workdir + "/" + e->d_name);
  }
  closedir(dir);
  std::sort(copies.begin(), copies.end());
  return copies;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Whether `name` is a work file's name that another build's identity
// gives: a stem as fileStem() makes them (lower-case hexadecimal, an even
// number of digits, at most a SHA-1's) other than `own`, and a suffix of
// the library's (the log's rotated copies too). The stem goes to *stem.
bool otherBuildsFile(std::string_view name, const std::string& own,
                     std::string* stem) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot % 2 != 0 || dot > 40)
    return false;
  std::string_view suffix = name.substr(dot);
  if (suffix != ".log" && suffix != ".cache" && suffix != ".sinfo" &&
      !suffix.starts_with(".log_"))
    return false;
  std::string_view digits = name.substr(0, dot);
  if (digits == own || !std::all_of(digits.begin(), digits.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
      }))
    return false;
  *stem = digits;
  return true;
}

// Where the work directory holds files of other builds (whose library has
// another identity, and so other names), what to do about it: the tool
// reads only the files of the library it describes. Empty when it holds
// none.
std::string otherBuildsHint(const Context& ctx) {
  const StampRecord& r = ctx.identity.record;
  const std::string own = fileStem(r.customerId, r.productId);
  std::set<std::string> stems;
  if (DIR* dir = opendir(ctx.workdir.c_str())) {
    std::string stem;
    while (dirent* e = readdir(dir))
      if (otherBuildsFile(e->d_name, own, &stem)) stems.insert(stem);
    closedir(dir);
  }
  if (stems.empty()) return {};
  std::string names;
  for (const std::string& stem : stems)
    names += (names.empty() ? "" : ", ") + stem + ".*";
  return stems.size() == 1
             ? "files of another build: " + names +
                   "; name its library with --library FILE"
             : "files of other builds: " + names +
                   "; name the library of one with --library FILE";
}

// `problem` of the build's file at `path`, with a word on other builds'
// files when the build's own is not there.
std::string withOtherBuilds(const Context& ctx, const std::string& path,
                            std::string problem) {
  if (exists(path)) return problem;
  std::string hint = otherBuildsHint(ctx);
  return hint.empty() ? problem : problem + "; " + hint;
}

// The system-information store read from its file, or a message.
struct SysInfo {
  StorePtr store;
  int status = 0;
};

SysInfo readSysInfo(const Context& ctx) {
  SysInfo info;
  VorlanXML* raw = nullptr;
  if (int rc = createSysInfoStore(&raw, nullptr); rc != 0)
    throw Failure("out of memory: " + describeStatus(rc));
  info.store.reset(raw);
  info.store->filePath = ctx.sinfoPath;
  info.store->lockPatience = kReadPatience;
  info.status = inspectSysInfoFile(kEncoding, info.store.get(), nullptr);
  return info;
}

std::string sinfoProblem(const Context& ctx, int rc) {
  if (!exists(ctx.sinfoPath))
    return ctx.sinfoPath +
           " does not exist yet (the library makes it when "
           "it opens)";
  if (rc == KEST_E_XML_LOCK)
    return ctx.sinfoPath + " is held by another process for more than 10 s";
  // Such a name is refused, not replaced: the library's open fails on it.
  if (struct stat st;
      lstat(ctx.sinfoPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return ctx.sinfoPath +
           " is not a regular file: the library refuses it, and does not "
           "open until it is removed";
  return ctx.sinfoPath + " cannot be read: " + describeStatus(rc) +
         "; the library replaces it by a default document (new kvaid, "
         "privacy not chosen) when it next opens";
}

// The stored choice as text: `stored` as the library reads it from `raw`,
// the text stored (none when the file holds no choice), `flags` the
// build's.
std::string privacyText(int stored, const std::optional<std::string>& raw,
                        std::uint32_t flags) {
  if (stored == kPrivacyOff) return "off (0): reporting allowed";
  if (stored == kPrivacyOn) return "on (1): nothing is reported";
  return "not chosen" + (raw ? " (" + printable(*raw) + ")" : std::string()) +
         ": the build's default applies, " +
         (privacyOnFor(stored, flags) ? "nothing is reported"
                                      : "reporting allowed");
}

// The stored privacy choice as text, and whether it could be read.
bool storedPrivacy(const Context& ctx, VorlanXML* store, std::string* text) {
  std::string raw;
  int rc = getStoreFieldText(1, store, kSiSystemPrivacy, &raw, nullptr);
  int stored = storedPrivacyOf(rc, raw);
  if (stored < 0) {
    *text = "unreadable: " + describeStatus(rc);
    return false;
  }
  *text = privacyText(stored, rc == 0 ? std::optional(raw) : std::nullopt,
                      ctx.identity.record.flags);
  return true;
}

// The cache file as read under one hold of its shared lock. The lock is
// let go before anything is printed: output that waits for its reader (a
// pager, a full pipe) must not hold up the library's writers.
struct CacheContents {
  CacheScan scan;
  std::vector<CacheRecordSpan> records;
  std::vector<std::string> live;  // the live records' data, in file order
};

std::uint64_t cacheBound(const Context& ctx) {
  return std::max<std::int64_t>(ctx.identity.record.maxCacheSize,
                                kCacheHeaderSize);
}

// Reads the cache (with `withData`, the live records' data too). 0, or a
// message in *problem.
int readCache(const Context& ctx, bool withData, CacheContents* contents,
              std::string* problem) {
  PoolPtr pool;  // destroyed last: closes the file
  apr_file_t* file = nullptr;
  if (openWorkFileForReading(ctx.cachePath, &pool, &file, nullptr) !=
      APR_SUCCESS) {
    *problem = exists(ctx.cachePath)
                   ? ctx.cachePath + " is not a regular file or cannot be read"
                   : ctx.cachePath + " does not exist yet";
    return KEST_E_CACHE_OPEN;
  }
  if (lockFileWithin(file, kReadPatience, true) != APR_SUCCESS) {
    *problem = ctx.cachePath + " is held by another process for more than 10 s";
    return KEST_E_CACHE_LOCK;
  }
  struct Unlock {
    apr_file_t* file;
    ~Unlock() { unlockFile(file); }
  } unlock{file};
  int rc =
      scanCacheFile(file, cacheBound(ctx), &contents->scan, &contents->records);
  // An empty file is a new one, as the library's open takes it: the
  // library makes the file before it holds its lock and writes the header.
  if (rc == KEST_E_CACHE_CORRUPT && contents->scan.size == 0) return 0;
  if (rc == KEST_E_CACHE_CORRUPT) {
    *problem = ctx.cachePath + " is damaged (" + describeStatus(rc) + ", " +
               std::to_string(contents->scan.size) + " bytes, maximum " +
               std::to_string(cacheBound(ctx)) +
               "); the library empties it when it next opens";
    return rc;
  }
  for (std::size_t i = 0; rc == 0 && withData && i < contents->records.size();
       ++i) {
    if (contents->records[i].live)
      rc = readCacheRecord(file, contents->records[i],
                           &contents->live.emplace_back());
  }
  if (rc != 0)
    *problem = ctx.cachePath + " cannot be read: " + describeStatus(rc);
  return rc;
}

int runSinfo(const Command& c) {
  if (!c.args.empty()) throw UsageError("sinfo takes no arguments");
  Context ctx = makeContext(c);
  SysInfo info = readSysInfo(ctx);
  if (info.status != 0)
    throw Failure(
        withOtherBuilds(ctx, ctx.sinfoPath, sinfoProblem(ctx, info.status)));
  std::string text;
  {
    MutexLock lock(info.store->docLock);
    if (int rc = xmlToText(&text, info.store->doc.get(), nullptr); rc != 0)
      throw Failure("cannot print the document: " + describeStatus(rc));
  }
  text = printable(text, true);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!text.empty() && text.back() != '\n') std::putchar('\n');
  return 0;
}

std::string childText(xmlDoc* doc, xmlNode* root, const char* name) {
  std::optional<std::string> text =
      elementText(doc, findFirstElement(root, name));
  return text && !text->empty() ? *text : "-";
}

int runCache(const Command& c) {
  bool xml = false;
  for (const std::string& a : c.args) {
    if (a == "--xml")
      xml = true;
    else
      throw UsageError("cache: unknown argument " + printable(a));
  }
  Context ctx = makeContext(c);
  CacheContents cache;
  std::string problem;
  if (readCache(ctx, true, &cache, &problem) != 0)
    throw Failure(withOtherBuilds(ctx, ctx.cachePath, problem));
  if (!xml)
    std::printf("%-20s %-28s %-23s %s\n", "type", "transaction", "client date",
                "bytes");
  int exitStatus = 0;
  for (const std::string& data : cache.live) {
    if (xml) {
      std::string text = printable(data, true);
      std::fwrite(text.data(), 1, text.size(), stdout);
      if (text.back() != '\n') std::putchar('\n');
      continue;
    }
    XmlDocPtr doc;
    xmlNode* root = nullptr;
    if (textToXml(data.data(), data.size(), &doc, nullptr) == 0)
      root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
      // A resend stops at such a record; it and the later ones stay.
      std::printf("%-20s %-28s %-23s %zu\n", "(not a record)", "-", "-",
                  data.size());
      exitStatus = 1;
      continue;
    }
    XmlCharPtr type(xmlGetProp(root, reinterpret_cast<const xmlChar*>("type")));
    std::string date = childText(doc.get(), root, "clientdate");
    std::uint64_t seconds = 0;
    if (strToUint64(date.c_str(), &seconds, nullptr) == 0)
      date = formatMicros(seconds * 1000000).substr(0, 19) + " UTC";
    std::printf(
        "%-20s %-28s %-23s %zu\n",
        type ? printable(reinterpret_cast<const char*>(type.get())).c_str()
             : "(no type)",
        printable(childText(doc.get(), root, "transactionid")).c_str(),
        printable(date).c_str(), data.size());
  }
  return exitStatus;
}

// "<tag>TIME: rest</tag>" records: the time and the rest.
bool timedRecord(std::string_view record, std::string_view tag,
                 std::string* out) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  if (!record.starts_with(open) || !record.ends_with(close)) return false;
  std::string_view inner =
      record.substr(open.size(), record.size() - open.size() - close.size());
  std::size_t colon = inner.find(':');
  std::string digits(inner.substr(0, colon));
  std::uint64_t micros = 0;
  if (digits.empty() || strToUint64(digits.c_str(), &micros, nullptr) != 0)
    return false;
  *out = formatMicros(micros);
  if (colon != std::string_view::npos)
    *out += printable(inner.substr(colon + 1));
  return true;
}

// A message record of the log, read back: its text points into the record.
struct LogMessage {
  std::string module, gress;
  int level = 0;
  unsigned long pid = 0;
  std::string_view text;
};

// The parts of a "<logmessage ...>TEXT</logmessage>" record (its line
// break dropped); nullopt for any other record.
std::optional<LogMessage> parseLogMessage(std::string_view record) {
  constexpr std::string_view kOpen = "<logmessage type=\"";
  constexpr std::string_view kClose = "</logmessage>";
  if (!record.starts_with(kOpen) || !record.ends_with(kClose))
    return std::nullopt;
  std::size_t headEnd = record.find('>');
  std::string head(record.substr(0, headEnd));
  char module[256] = "", gress[16] = "";
  LogMessage m;
  unsigned long long thread = 0;
  if (std::sscanf(head.c_str(),
                  "<logmessage type=\"%255[^\"]\" gress=\"%15[^\"]\" "
                  "loglevel=%d thid=%llu, pid=%lu",
                  module, gress, &m.level, &thread, &m.pid) != 5)
    return std::nullopt;
  m.module = module;
  m.gress = gress;
  m.text =
      record.substr(headEnd + 1, record.size() - headEnd - 1 - kClose.size());
  return m;
}

// Whether --level (as the mask of the levels it shows, 0 for all) shows
// the record.
bool recordShown(std::string_view record, int mask) {
  if (mask == 0) return true;
  std::optional<LogMessage> m = parseLogMessage(record);
  return !m || (m->level & mask) != 0;
}

// Formats one record; nullopt when --level hides it.
std::optional<std::string> formatLogRecord(std::string_view record, int mask) {
  std::string rest;
  if (timedRecord(record, "logstart", &rest)) return "start    " + rest;
  if (timedRecord(record, "logend", &rest)) return "end      " + rest;
  if (timedRecord(record, "logTruncated", &rest)) return "rotated  " + rest;
  if (std::optional<LogMessage> m = parseLogMessage(record)) {
    if (mask != 0 && (m->level & mask) == 0) return std::nullopt;
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "level %-2d pid %-7lu %-4s ", m->level,
                  m->pid, printable(m->gress).c_str());
    return std::string(prefix) + printable(m->module) + ": " +
           printable(m->text);
  }
  return printable(record);  // another record, shown as it is
}

// Where the record starting at `data` ends (just after it), or npos when it
// is not complete yet. A message ends at its closing tag and line break,
// so that its text may hold line breaks; any other record at its line
// break.
std::size_t recordEnd(std::string_view data) {
  if (data.starts_with("<logmessage")) {
    std::size_t end = data.find("</logmessage>\n");
    return end == std::string_view::npos ? end : end + 14;
  }
  std::size_t end = data.find('\n');
  return end == std::string_view::npos ? end : end + 1;
}

// The first bytes of the log (its first record's start, which holds the
// time the file was started or rotated).
std::string readTop(apr_file_t* file, std::uint64_t size) {
  char top[64];
  apr_size_t n = static_cast<apr_size_t>(std::min<std::uint64_t>(size, 64));
  apr_off_t at = 0;
  if (n == 0 || apr_file_seek(file, APR_SET, &at) != APR_SUCCESS ||
      apr_file_read_full(file, top, n, &n) != APR_SUCCESS)
    return {};
  return std::string(top, n);
}

// Takes the log's shared lock (the log thread writes whole records, and
// rotates, under its exclusive one) and reads the log's size and, in *top,
// its first bytes. The caller releases the lock.
std::uint64_t holdLog(apr_file_t* file, const std::string& path,
                      std::string* top) {
  if (lockFileWithin(file, kReadPatience, true) != APR_SUCCESS)
    throw Failure(path + " is held by another process for more than 10 s");
  apr_finfo_t finfo;
  std::uint64_t size =
      apr_file_info_get(&finfo, APR_FINFO_SIZE, file) == APR_SUCCESS
          ? static_cast<std::uint64_t>(finfo.size)
          : 0;
  *top = readTop(file, size);
  return size;
}

// The log read from an end back towards its start, one record at a time,
// in pieces of kLogChunk, each under the log's shared lock as the forward
// reader takes its own: a record and a piece at most are held, however
// large the file. The records are those the forward reader finds: lines,
// and a message whose text holds line breaks with all its lines; a line
// longer than kLongestRecord comes in pieces of that size, counted from
// its end, so that the forward reader, started at a piece, cuts the line
// where this one did.
class LogBackwards {
 public:
  enum class Step { kRecord, kStart, kRotated };

  // `end` and `top`: the file's size and first bytes, taken together.
  LogBackwards(apr_file_t* file, const std::string& path, std::uint64_t end,
               std::string top)
      : file_(file),
        path_(path),
        end_(end),
        top_(std::move(top)),
        start_(end) {}

  // The record before the last one given, with the offset it starts at.
  // kStart: no record is left; kRotated: the log was rotated since `end`
  // (what it held is in a copy now).
  Step previous(std::uint64_t* offset, std::string* record) {
    Line last;
    if (Step s = previousLine(&last); s != Step::kRecord) return s;
    *offset = last.offset;
    *record = last.text;
    std::string_view text = last.text;
    if (last.cut || text.starts_with("<logmessage") ||
        !text.ends_with("</logmessage>"))
      return Step::kRecord;
    // The last line of a message whose text holds line breaks: its first
    // line begins the record. Without one in reach, the line is a record
    // of its own, as the forward reader takes it.
    std::string savedWindow = window_;
    std::uint64_t savedStart = start_;
    std::string joined = last.text;
    Line line;
    while (joined.size() <= kLongestRecord) {
      Step s = previousLine(&line);
      if (s == Step::kRotated) return s;
      if (s == Step::kStart || line.cut ||
          std::string_view(line.text).ends_with("</logmessage>"))
        break;
      joined = line.text + "\n" + joined;
      if (line.text.starts_with("<logmessage")) {
        *offset = line.offset;
        *record = std::move(joined);
        return Step::kRecord;
      }
    }
    window_ = std::move(savedWindow);
    start_ = savedStart;
    return Step::kRecord;
  }

 private:
  // One line, without its line break; `cut` when it is a piece of a longer
  // one.
  struct Line {
    std::uint64_t offset = 0;
    std::string text;
    bool cut = false;
  };

  Step previousLine(Line* line) {
    for (;;) {
      if (window_.empty() && start_ == 0) return Step::kStart;
      // The line's own line break ends the window; the file's last line may
      // have none.
      std::size_t body = window_.size();
      if (body != 0 && window_.back() == '\n') --body;
      std::size_t lineBreak =
          body == 0 ? std::string::npos : window_.rfind('\n', body - 1);
      std::size_t begin = 0;
      if (lineBreak != std::string::npos) {
        begin = lineBreak + 1;
      } else if (start_ != 0 && window_.size() <= kLongestRecord) {
        if (!readBefore()) return Step::kRotated;
        continue;
      }
      line->cut = window_.size() - begin > kLongestRecord;
      if (line->cut) begin = window_.size() - kLongestRecord;
      line->offset = start_ + begin;
      line->text.assign(window_, begin, body - std::min(begin, body));
      window_.resize(begin);
      return Step::kRecord;
    }
  }

  // Puts the piece before the window in front of it; false when the log
  // was rotated (it shrank, or its first bytes changed).
  bool readBefore() {
    std::string top;
    std::uint64_t size = holdLog(file_, path_, &top);
    std::size_t both = std::min(top.size(), top_.size());
    bool rotated = size < end_ || top.compare(0, both, top_, 0, both) != 0;
    std::string piece;
    apr_status_t rc = APR_SUCCESS;
    if (!rotated) {
      piece.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(kLogChunk, start_)));
      apr_off_t at = static_cast<apr_off_t>(start_ - piece.size());
      apr_size_t got = 0;
      rc = apr_file_seek(file_, APR_SET, &at);
      if (rc == APR_SUCCESS)
        rc = apr_file_read_full(file_, piece.data(), piece.size(), &got);
    }
    unlockFile(file_);
    if (rotated) return false;
    if (rc != APR_SUCCESS) {
      char text[256];
      throw Failure(path_ +
                    " cannot be read: " + apr_strerror(rc, text, sizeof text));
    }
    window_.insert(0, piece);
    start_ -= piece.size();
    return true;
  }

  apr_file_t* file_;
  const std::string& path_;
  std::uint64_t end_;
  std::string top_;
  std::string window_;   // what is left to give: the bytes from start_ on
  std::uint64_t start_;  // where the window begins in the file
};

// The log's size and (in *top) its first bytes, taken together under its
// shared lock: where a backward read starts.
std::uint64_t logEnd(apr_file_t* file, const std::string& path,
                     std::string* top) {
  std::uint64_t size = holdLog(file, path, top);
  unlockFile(file);
  return size;
}

// Where the last `lines` records that `mask` shows begin in the log (0:
// there are no more than that); the log's first bytes at the time go to
// *top.
std::uint64_t lastRecordsStart(apr_file_t* file, const std::string& path,
                               std::size_t lines, int mask, std::string* top) {
  for (int attempt = 0; attempt < kRotationRetries; ++attempt) {
    std::uint64_t size = logEnd(file, path, top);
    if (lines == 0) return size;
    LogBackwards records(file, path, size, *top);
    std::uint64_t offset = 0;
    std::string record;
    std::size_t shown = 0;
    for (;;) {
      LogBackwards::Step step = records.previous(&offset, &record);
      if (step == LogBackwards::Step::kStart) return 0;
      if (step == LogBackwards::Step::kRotated) break;
      if (recordShown(record, mask) && ++shown == lines) return offset;
    }
  }
  throw Failure(path + " is rotated faster than it can be read");
}

// Feeds what follows `offset` in the newest copy of the log that begins
// with `top` (the rotated file's first bytes, as last read); nothing when
// no copy does (the copy failed, or more rotations have come since).
template <typename Feed>
void readRotatedTail(const Context& ctx, const std::string& top,
                     std::uint64_t offset, std::vector<char>& chunk,
                     Feed& feed) {
  if (top.empty()) return;
  std::vector<std::string> copies = logCopies(ctx);
  for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
    PoolPtr pool;
    apr_file_t* file = nullptr;
    if (openWorkFileForReading(*copy, &pool, &file, nullptr) != APR_SUCCESS)
      continue;
    apr_finfo_t finfo;
    if (apr_file_info_get(&finfo, APR_FINFO_SIZE, file) != APR_SUCCESS ||
        readTop(file, static_cast<std::uint64_t>(finfo.size))
                .compare(0, top.size(), top) != 0)
      continue;
    apr_off_t at = static_cast<apr_off_t>(offset);
    if (apr_file_seek(file, APR_SET, &at) != APR_SUCCESS) return;
    for (;;) {
      apr_size_t got = chunk.size();
      if (apr_file_read(file, chunk.data(), &got) != APR_SUCCESS || got == 0)
        return;
      feed(chunk.data(), got);
    }
  }
}

// The newest exchange with the service that was delivered (or answered)
// and the newest that was not, as the log's exchange lines tell.
struct LastExchanges {
  std::optional<ExchangeLine> delivery, failure;
  bool any = false;  // whether the log holds an exchange line at all
};

// Reads the log back from its end until it has found both or reached its
// start. Only the log itself is read, not its rotated copies. False, with
// a message in *problem, when it cannot be read; a missing log holds none.
bool readLastExchanges(const Context& ctx, LastExchanges* last,
                       std::string* problem) {
  PoolPtr pool;
  apr_file_t* file = nullptr;
  if (openWorkFileForReading(ctx.logPath, &pool, &file, nullptr) !=
      APR_SUCCESS) {
    if (!exists(ctx.logPath)) return true;
    *problem = ctx.logPath + " is not a regular file or cannot be read";
    return false;
  }
  try {
    for (int attempt = 0; attempt < kRotationRetries; ++attempt) {
      *last = LastExchanges();
      std::string top;
      std::uint64_t size = logEnd(file, ctx.logPath, &top);
      LogBackwards records(file, ctx.logPath, size, top);
      std::uint64_t offset = 0;
      std::string record;
      for (;;) {
        LogBackwards::Step step = records.previous(&offset, &record);
        if (step == LogBackwards::Step::kStart) return true;
        if (step == LogBackwards::Step::kRotated) break;
        std::optional<LogMessage> m = parseLogMessage(record);
        if (!m || (m->level & kLogInfo) == 0) continue;
        std::optional<ExchangeLine> line = parseExchangeLine(m->text);
        if (!line) continue;
        last->any = true;
        std::optional<ExchangeLine>& slot =
            line->delivered ? last->delivery : last->failure;
        if (!slot) slot = std::move(line);
        if (last->delivery && last->failure) return true;
      }
    }
    *problem = ctx.logPath + " is rotated faster than it can be read";
  } catch (const Failure& e) {
    *problem = e.what();
  }
  return false;
}

// Prints what the log tells of the exchanges with the service; false when
// it cannot be read.
bool printLastExchanges(const Context& ctx) {
  LastExchanges last;
  std::string problem;
  if (!readLastExchanges(ctx, &last, &problem)) {
    std::printf("exchanges:      %s\n", problem.c_str());
    return false;
  }
  auto exchange = [](const ExchangeLine& e) {
    return printable(e.time) + " " + printable(e.operation) + " to " +
           printable(e.url);
  };
  if (last.delivery)
    std::printf("last delivery:  %s\n", exchange(*last.delivery).c_str());
  else
    std::printf("last delivery:  none in the log\n");
  if (last.failure)
    std::printf("last failure:   %s\n                %s: %s\n",
                exchange(*last.failure).c_str(),
                printable(last.failure->outcome).c_str(),
                printable(last.failure->result).c_str());
  else
    std::printf("last failure:   none in the log\n");
  if (!last.any)
    std::printf(
        "                (the library writes a line for each exchange "
        "with the service at\n                LogLevel 3 or more%s)\n",
        logCopies(ctx).empty() ? ""
                               : "; the log's rotated copies are "
                                 "not read");
  return true;
}

int runStatus(const Command& c) {
  if (!c.args.empty()) throw UsageError("status takes no arguments");
  Context ctx = makeContext(c);
  int exitStatus = 0;
  const StampRecord& r = ctx.identity.record;
  std::printf("work directory: %s\n", ctx.workdir.c_str());
  std::printf("identity:       customer %" PRIu32 ", product %" PRIu32
              ", maximum cache %" PRId32 " bytes\n",
              r.customerId, r.productId, r.maxCacheSize);
  std::printf("                from %s\n", ctx.identity.source.c_str());
  std::printf("files:\n");
  std::printf("  log    %s: %s\n", ctx.logPath.c_str(),
              describeFile(ctx.logPath).c_str());
  for (const std::string& copy : logCopies(ctx))
    std::printf("  copy   %s: %s\n", printable(copy).c_str(),
                describeFile(copy).c_str());
  std::printf("  cache  %s: %s\n", ctx.cachePath.c_str(),
              describeFile(ctx.cachePath).c_str());
  std::printf("  sinfo  %s: %s\n", ctx.sinfoPath.c_str(),
              describeFile(ctx.sinfoPath).c_str());
  if (std::string hint = otherBuildsHint(ctx); !hint.empty())
    std::printf("  other  %s\n", hint.c_str());

  SysInfo info = readSysInfo(ctx);
  if (info.status == 0) {
    std::string kvaid, privacy;
    if (getSysInfoText(1, info.store.get(), kSiKvaId, &kvaid, nullptr) != 0)
      kvaid = "none (the library makes one when it next opens)";
    if (!storedPrivacy(ctx, info.store.get(), &privacy)) exitStatus = 1;
    std::printf("kvaid:          %s\n", printable(kvaid).c_str());
    std::printf("privacy:        %s\n", privacy.c_str());
  } else {
    std::printf("kvaid, privacy: %s\n", sinfoProblem(ctx, info.status).c_str());
    if (exists(ctx.sinfoPath)) exitStatus = 1;
  }

  CacheContents cache;
  std::string problem;
  if (int rc = readCache(ctx, false, &cache, &problem); rc != 0) {
    std::printf("cache:          %s\n", problem.c_str());
    if (exists(ctx.cachePath)) exitStatus = 1;
  } else {
    std::size_t live = static_cast<std::size_t>(
        std::count_if(cache.records.begin(), cache.records.end(),
                      [](const CacheRecordSpan& s) { return s.live; }));
    std::uint64_t bound = cacheBound(ctx);
    std::printf("cache:          %" PRIu64 " of %" PRIu64
                " bytes (%u %%), %s, %zu live record%s\n",
                cache.scan.size, bound,
                static_cast<unsigned>(cache.scan.size * 100 / bound),
                cache.scan.wrapped ? "wrapped" : "not wrapped", live,
                live == 1 ? "" : "s");
    if (cache.scan.wholeEnd != cache.scan.size)
      std::printf("                the last record was cut short at %" PRIu64
                  " (the next open drops it)\n",
                  cache.scan.wholeEnd);
  }
  if (!printLastExchanges(ctx)) exitStatus = 1;
  return exitStatus;
}

// The number --lines takes: a count of records, or "all" (nullopt).
std::optional<std::size_t> lineCount(const std::string& text) {
  if (text == "all") return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw UsageError("--lines takes a number or all");
  return n;
}

int runLog(const Command& c) {
  bool follow = false;
  int mask = 0;
  std::optional<std::size_t> lines = kDefaultLogLines;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (c.args[i] == "--follow") {
      follow = true;
    } else if (c.args[i] == "--lines" && i + 1 < c.args.size()) {
      lines = lineCount(c.args[++i]);
    } else if (c.args[i] == "--level" && i + 1 < c.args.size()) {
      std::int32_t level = 0;
      if (strToInt(c.args[i + 1].c_str(), &level, nullptr) != 0 || level < 1 ||
          level > 6)
        throw UsageError("--level takes a number from 1 to 6");
      mask = logMaskForLevel(level);
      ++i;
    } else {
      throw UsageError("log: unknown argument " + printable(c.args[i]));
    }
  }
  Context ctx = makeContext(c);
  PoolPtr pool;
  apr_file_t* file = nullptr;
  if (openWorkFileForReading(ctx.logPath, &pool, &file, nullptr) != APR_SUCCESS)
    throw Failure(
        exists(ctx.logPath)
            ? ctx.logPath + " is not a regular file or cannot be read"
            : withOtherBuilds(
                  ctx, ctx.logPath,
                  ctx.logPath + " does not exist (LogLevel 0 keeps none)"));
  // The last records are found reading back from the end, and printed
  // reading on from the first of them, as --follow goes on.
  std::string firstBytes;
  std::uint64_t offset =
      lines ? lastRecordsStart(file, ctx.logPath, *lines, mask, &firstBytes)
            : 0;
  std::string pending;
  // Takes bytes of the log in, and prints each record they complete.
  auto feed = [&](const char* bytes, std::size_t n) {
    pending.append(bytes, n);
    std::size_t used = 0;
    for (;;) {
      std::string_view rest(pending.data() + used, pending.size() - used);
      if (rest.empty()) break;
      std::size_t end = recordEnd(rest);
      if (end == std::string_view::npos && rest.size() <= kLongestRecord) break;
      // A longer record shows in pieces, cut where reading back cuts it.
      if (end == std::string_view::npos || end > kLongestRecord)
        end = kLongestRecord;
      std::string_view record = rest.substr(0, end);
      while (!record.empty() && record.back() == '\n') record.remove_suffix(1);
      if (std::optional<std::string> line = formatLogRecord(record, mask))
        std::printf("%s\n", line->c_str());
      used += end;
    }
    pending.erase(0, used);
  };
  // Prints what is left of a record the file ends in.
  auto finish = [&] {
    if (!pending.empty()) {
      if (std::optional<std::string> line = formatLogRecord(pending, mask))
        std::printf("%s\n", line->c_str());
    }
    pending.clear();
  };
  std::vector<char> chunk(kLogChunk);
  for (;;) {
    // Each piece is read under the log's shared lock.
    std::string top;
    std::uint64_t size = holdLog(file, ctx.logPath, &top);
    // A rotation empties the file in place and starts it with a record
    // of its own time: a file that shrank, or whose first bytes changed,
    // was rotated since the last read, and is read again from its top.
    // (The first record may still have been short of the bytes compared
    // at the last read: only what both reads hold is compared.)
    std::size_t both = std::min(top.size(), firstBytes.size());
    bool rotated =
        size < offset ||
        (offset != 0 && top.compare(0, both, firstBytes, 0, both) != 0);
    std::string followedTop = firstBytes;
    firstBytes = top;
    apr_size_t got = 0;
    if (!rotated && size > offset) {
      apr_off_t at = static_cast<apr_off_t>(offset);
      got = chunk.size();
      if (apr_file_seek(file, APR_SET, &at) != APR_SUCCESS ||
          (apr_file_read(file, chunk.data(), &got) != APR_SUCCESS && got == 0))
        got = 0;
    }
    unlockFile(file);
    if (rotated) {
      // What was written after the last read and before the rotation is
      // in the copy the rotation made.
      if (offset != 0) readRotatedTail(ctx, followedTop, offset, chunk, feed);
      finish();
      offset = 0;
      continue;
    }
    offset += got;
    feed(chunk.data(), got);
    if (got != 0) continue;  // more may be there already
    if (!follow) break;
    std::fflush(stdout);
    apr_sleep(200 * 1000);
  }
  finish();
  return 0;
}

int runPrivacy(const Command& c) {
  if (c.args.size() != 1) throw UsageError("privacy takes on, off or show");
  const std::string& what = c.args[0];
  if (what != "on" && what != "off" && what != "show")
    throw UsageError("privacy takes on, off or show, not " + what);
  Context ctx = makeContext(c, what == "show");
  if (what == "show") {
    SysInfo info = readSysInfo(ctx);
    if (info.status != 0)
      throw Failure(
          withOtherBuilds(ctx, ctx.sinfoPath, sinfoProblem(ctx, info.status)));
    std::string text;
    if (!storedPrivacy(ctx, info.store.get(), &text))
      throw Failure(ctx.sinfoPath + ": privacy " + text);
    std::printf("privacy: %s\n", text.c_str());
    return 0;
  }
  // The library's path, made as the library makes it (the work directory
  // is created when missing).
  const StampRecord& r = ctx.identity.record;
  if (int rc = resolveWorkDir(ctx.workdir.c_str()); rc != 0)
    throw Failure("no work directory: " + describeStatus(rc));
  char* raw = nullptr;
  int rc = workdirCheck(&raw, r.productId, r.customerId, ".sinfo", nullptr);
  CText path(raw);
  if (rc != 0)
    throw Failure("cannot use the work directory " + ctx.workdir + ": " +
                  describeStatus(rc));
  const int choice = what == "on" ? kPrivacyOn : kPrivacyOff;
  if ((rc = storePrivacyChoiceInFile(path.get(), choice, nullptr)) != 0)
    throw Failure("cannot store the privacy choice in " +
                  std::string(path.get()) + ": " + describeStatus(rc));
  std::printf("privacy: %s (stored in %s)\n",
              privacyText(choice, std::to_string(choice), r.flags).c_str(),
              path.get());
  return 0;
}

int run(const Command& c) {
  if (c.name.empty()) {
    if (c.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    throw UsageError("no command given");
  }
  auto help = kCommandHelp.find(c.name);
  if (help == kCommandHelp.end())
    throw UsageError("unknown command " + printable(c.name));
  if (c.help) {
    std::fputs(help->second, stdout);
    return 0;
  }
  if (c.name == "status") return runStatus(c);
  if (c.name == "sinfo") return runSinfo(c);
  if (c.name == "cache") return runCache(c);
  if (c.name == "log") return runLog(c);
  return runPrivacy(c);
}

}  // namespace
}  // namespace vorlan

int main(int argc, char** argv) {
  // The tool is a process of its own: it may set up APR for itself.
  if (apr_initialize() != APR_SUCCESS) {
    std::fprintf(stderr, "vorlan: cannot initialise APR\n");
    return 1;
  }
  int rc;
  try {
    rc = vorlan::run(vorlan::parseCommandLine(argc, argv));
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      throw vorlan::Failure("cannot write the output");
  } catch (const vorlan::UsageError& e) {
    std::fprintf(stderr, "vorlan: %s\n%s", e.what(), vorlan::kUsage);
    rc = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorlan: %s\n", e.what());
    rc = 1;
  }
  apr_terminate();
  return rc;
}

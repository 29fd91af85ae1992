/*
 * libVorlan: usage analytics for desktop and server applications.
 *
 * The one public header. Valid C and C++. Every function returns a status
 * code: 0 on success, a negative KEST_E_* value on failure. Out pointers are
 * cleared before anything else happens; texts handed out are owned by the
 * caller and released with the C library's free().
 */
#ifndef VORLAN_H
#define VORLAN_H

/* VORLAN_VERSION_MAJOR, _MINOR, _PATCH, _TWEAK and VORLAN_VERSION_STRING. */
#include "vorlanVersion.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VORLAN_API __attribute__((visibility("default")))
#else
#define VORLAN_API
#endif

/*
 * Every status code, its symbolic name and its message text, in one list.
 * KestGetErrorMsg() returns the text. X(name, value, text).
 */
#define VORLAN_STATUS_LIST(X)                                                  \
  X(KEST_OK, 0, "No Error")                                                    \
  X(KEST_E_MEMORY, -1001, "Memory error")                                      \
  X(KEST_E_INVALID_PARAMETER, -1012, "Invalid parameter to routine")           \
  X(KEST_E_ALREADY_OPEN, -1074, "library already initialized")                 \
  X(KEST_E_PARAMS_XML, -1075, "XML corrupt or invalid")                        \
  X(KEST_E_KVA_NOT_OPEN, -1076, "KVA library not initialized")                 \
  X(KEST_E_PRIVACY, -1080, "Can't complete due to privacy set")                \
  X(KEST_E_NOT_ACTIVATED, -1085, "Neither KVA nor KVL activated")              \
  X(KEST_E_KVA_MUTEX, -1147, "Mutex creation failed")                          \
  X(KEST_E_CIPHER_MEMORY, -2000, "memory error")                               \
  X(KEST_E_CIPHER_KEY, -2016, "invalid key")                                   \
  X(KEST_E_CIPHER_TOO_LONG, -2018, "Plain text too long")                      \
  X(KEST_E_CIPHER_EMPTY, -2022, "encrypt or decrypt data empty")               \
  X(KEST_E_CIPHER_DATA, -2900, "A data error occurred")                        \
  X(KEST_E_RT_MEMORY, -3000, "Memory error")                                   \
  X(KEST_E_FILE_WRITE, -3003, "File write error")                              \
  X(KEST_E_DIR_CREATE, -3017, "Directory create failure")                      \
  X(KEST_E_DIR_NOT_FOUND, -3020, "Directory not found")                        \
  X(KEST_E_THREAD_CREATE, -3027, "thread creation")                            \
  X(KEST_E_LOCATION_INVALID, -3039, "Missing or invalid location information") \
  X(KEST_E_LOG_FILE, -3042, "Missing or invalid log file")                     \
  X(KEST_E_LOG_LOCK, -3043, "Error locking log file")                          \
  X(KEST_E_LOG_UNLOCK, -3044, "Error unlocking log file")                      \
  X(KEST_E_POOL_CANCEL, -3045, "Error deleting jobs from pool")                \
  X(KEST_E_QUEUE_MISSING, -3047, "Thread queue missing")                       \
  X(KEST_E_QUEUE, -3048, "Job queue error")                                    \
  X(KEST_E_COUNTRY_CODE, -3053, "Invalid country code")                        \
  X(KEST_E_SUBSYSTEM, -3057, "Library subsystem failure")                      \
  X(KEST_E_LOG_HEADER, -3058, "Invalid log header")                            \
  X(KEST_E_FILE_LOCK, -3059, "File lock error")                                \
  X(KEST_E_FILE_UNLOCK, -3060, "File unlock error")                            \
  X(KEST_E_RT_MUTEX, -3062, "Mutex creation failed")                           \
  X(KEST_E_XML_COPY, -3064, "Copy of XML data failed")                         \
  X(KEST_E_INVALID_GROUP, -3072, "Invalid group specified")                    \
  X(KEST_E_XML_SET, -3073, "Attempt to set xml failed")                        \
  X(KEST_E_LOG_WRITE, -3077, "Log file write error")                           \
  X(KEST_E_LOG_OPEN, -3078, "Log file open error")                             \
  X(KEST_E_LOG_SEEK, -3079, "Log file seek error")                             \
  X(KEST_E_LOG_START, -3080, "Log file header error")                          \
  X(KEST_E_SYSINFO_EXISTS, -3081, "SysInfo already exists")                    \
  X(KEST_E_QUEUE_FULL, -3088, "Thread job queue full")                         \
  X(KEST_E_COMMAND_NOT_FOUND, -3514, "Linux command not found")                \
  X(KEST_E_COMMAND_FAILED, -3641, "System command failed")                     \
  X(KEST_E_MISSING_CHAR, -3648, "String missing char")                         \
  X(KEST_E_EMPTY_VALUE, -3650, "Empty value")                                  \
  X(KEST_E_ENCRYPTION, -3651, "Encryption error")                              \
  X(KEST_E_INVALID_UTF8, -3655, "Invalid UTF8 encoding")                       \
  X(KEST_E_SOAP_MEMORY, -4001, "memory error")                                 \
  X(KEST_E_SERVER_XML, -4006, "Server returned invalid XML")                   \
  X(KEST_E_SERVER_FUNCTION, -4007, "Server responded to wrong function")       \
  X(KEST_E_REGISTRATION_XML, -4008, "Invalid registration xml")                \
  X(KEST_E_SOAP_FUNCTION, -4011, "Invalid SOAP function")                      \
  X(KEST_E_JOB_FAILED, -4013, "KVA thread job failed")                         \
  X(KEST_E_CACHE_ACCESS, -4015, "Invalid access to cache file")                \
  X(KEST_E_CACHE_LOCK, -4016, "Cache file lock error")                         \
  X(KEST_E_CACHE_UNLOCK, -4017, "Cache file unlock error")                     \
  X(KEST_E_CACHE_OPEN, -4018, "Cache file open failure")                       \
  X(KEST_E_CACHE_TRUNCATE, -4019, "Cache file truncation error")               \
  X(KEST_E_CACHE_SEEK, -4020, "Cache file seek error")                         \
  X(KEST_E_CACHE_WRITE, -4021, "Cache file write failure")                     \
  X(KEST_E_CACHE_READ, -4022, "Cache file read failure")                       \
  X(KEST_E_CACHE_XML, -4023, "XML corrupt or invalid")                         \
  X(KEST_E_CACHE_LOCATION, -4024, "Location information missing")              \
  X(KEST_E_RECORD_MUTEX, -4025, "Mutex creation failed")                       \
  X(KEST_E_CACHE_MUTEX, -4026, "Mutex Lock error")                             \
  X(KEST_E_CACHE_TOO_SMALL, -4027, "Cache file too small")                     \
  X(KEST_E_CACHE_CORRUPT, -4028, "Cache file corrupt")                         \
  X(KEST_E_SERVER_INTERNAL, -4037, "Internal use")                             \
  X(KEST_E_SERVER_NO_INFO, -4038, "Server errored but did not return info")    \
  X(KEST_E_FLUSH_TIMEOUT, -4040, "Flush timed out, records on their way")      \
  X(KEST_E_FLUSH_KEPT, -4041, "Flush done, some records kept or dropped")      \
  X(KEST_E_SERVER_FAILURE, -4200, "SOAP failure")                              \
  X(KEST_E_SERVER_SOAP_DATA, -4201, "SOAP invalid soap data")                  \
  X(KEST_E_SERVER_PRODUCT_ID, -4204, "SOAP product ID invalid")                \
  X(KEST_E_SERVER_CUSTOMER_ID, -4205, "SOAP customer ID invalid")              \
  X(KEST_E_SERVER_DATE, -4207, "SOAP date invalid")                            \
  X(KEST_E_SERVER_DB, -4208, "SOAP DB error")                                  \
  X(KEST_E_SERVER_IP, -4209, "SOAP cannot get IP address")                     \
  X(KEST_E_SERVER_IDS, -4210, "SOAP invalid prodID or custID")                 \
  X(KEST_E_NET_INIT, -4300, "SOAP Network initialization failed")              \
  X(KEST_E_NET_URL, -4301, "SOAP Invalid URL specified")                       \
  X(KEST_E_NET_PROXY, -4302, "SOAP Proxy can't be resolved")                   \
  X(KEST_E_NET_HOST, -4303, "SOAP Host can't be resolved")                     \
  X(KEST_E_NET_CONNECT, -4304, "SOAP Couldn't connect to host")                \
  X(KEST_E_NET_WRITE, -4305, "SOAP Network write error")                       \
  X(KEST_E_NET_READ, -4306, "SOAP Network read error")                         \
  X(KEST_E_NET_MEMORY, -4307, "SOAP Memory error")                             \
  X(KEST_E_NET_TIMEOUT, -4308, "SOAP Connection timed out")                    \
  X(KEST_E_NET_EMPTY, -4309, "SOAP Empty response from server")                \
  X(KEST_E_NET_SEND, -4310, "SOAP Network send error")                         \
  X(KEST_E_NET_RECV, -4311, "SOAP Network receive error")                      \
  X(KEST_E_NET_FILESIZE, -4312, "SOAP Network filesize error")                 \
  X(KEST_E_XML_MEMORY, -6000, "Memory error")                                  \
  X(KEST_E_XML_LOOKUP, -6003, "Lookup of tag failed")                          \
  X(KEST_E_XML_READ, -6008, "XML file read error")                             \
  X(KEST_E_XML_WRITE, -6009, "XML file write error")                           \
  X(KEST_E_XML_CONVERT, -6010, "XML type conversion failed")                   \
  X(KEST_E_XML_MUTEX, -6011, "Mutex creation failed")                          \
  X(KEST_E_XML_OPEN, -6013, "XML file open error")                             \
  X(KEST_E_XML_LOCK, -6014, "XML file lock failed")                            \
  X(KEST_E_XML_UNLOCK, -6015, "XML file unlock failed")                        \
  X(KEST_E_XML_SEEK, -6021, "XML file seek error")                             \
  X(KEST_E_STAMP_MEMORY, -7001, "Memory error")                                \
  X(KEST_E_CONTEXT_MUTEX, -7102, "Mutex creation failed")                      \
  X(KEST_E_STAMP_INVALID, -7115, "Library's stamped values invalid")           \
  X(KEST_E_JNI_MEMORY, -9007, "JNI memory error")                              \
  X(KEST_E_JAVA_MEMORY, -9015, "Java or JNI memory error")                     \
  X(KEST_E_JNI_RANGE, -9017, "Value out of range")                             \
  X(KEST_E_JNI_ALLOC, -9024, "JNI memory error")

#define VORLAN_STATUS_ENUM_(name, value, text) name = (value),
enum KestStatus {
  VORLAN_STATUS_LIST(VORLAN_STATUS_ENUM_)
  /*
   * Transfer errors of the HTTP client without a text of their own are
   * reported as KEST_E_TRANSFER_FIRST minus the client's error number, down
   * to KEST_E_TRANSFER_LAST; their message is "SOAP transmission error N".
   * They also end the list, which C89 wants without a trailing comma.
   */
  KEST_E_TRANSFER_FIRST = -4400,
  KEST_E_TRANSFER_LAST = -4498
};
#undef VORLAN_STATUS_ENUM_

/* Handle of a log; internal to the library. Pass NULL where one is asked. */
typedef struct VorlanLogContext VorlanLogContext;

/*
 * Opens the library for this process with an XML parameter document (UTF-8,
 * or NULL for the frame alone with every default). KEST_E_ALREADY_OPEN when
 * already open. After a failure the library is not open and may be opened
 * again. Call from one thread, not concurrently with any other function.
 */
VORLAN_API int KestLibOpen(const char* params_xml);

/*
 * Closes the library, after waiting up to the parameter document's
 * CloseTimeout (milliseconds, 1000 by default, 0 for none) for the records
 * reported to be delivered, as KVAFlush does; what is still on its way is
 * then kept in the offline cache. KEST_E_NOT_ACTIVATED when it is not
 * open. Other threads may still be calling the analytics functions (a
 * shutdown hook, a signal-driven exit): the close waits for the calls
 * already inside, and every later one returns KEST_E_KVA_NOT_OPEN. Never
 * call it from two threads at once, nor alongside KestLibOpen.
 */
VORLAN_API int KestLibClose(void);

/*
 * Builds the path of a file in the work directory: the directory, "/", the
 * file stem of this build and `suffix` (for example ".log"). *path receives
 * a new text; release it with free(). KEST_E_STAMP_INVALID when the library
 * is not open.
 */
VORLAN_API int KestGetFilepath(const char* suffix, char** path);

/*
 * *version receives a new text "Library Version: V KVA: V". A NULL
 * `version` does nothing and returns 0. `log` may be NULL.
 */
VORLAN_API int ReturnVersion(char** version, VorlanLogContext* log);

/*
 * *message receives a new text for `code` ("Invalid Error Code" for codes
 * the library does not know). Needs no open library.
 */
VORLAN_API int KestGetErrorMsg(int code, char** message);

/*
 * *detail receives a new text (release it with free()) that says more about
 * the last call this thread made than its status code can: the path and
 * the system's error for a file or directory, the name of a CA file,
 * libcurl's error text and the URL of an exchange that failed, the setting
 * refused and the value used instead. Empty when there is nothing to add.
 * Every other function clears it as it starts, so read it right after the
 * call it belongs to (KestGetErrorMsg and KVAFree leave it alone). A
 * successful KestLibOpen that refused settings leaves them here too.
 * Needs no open library.
 */
VORLAN_API int KestGetErrorDetail(char** detail);

/*
 * Usage analytics. Open the library with <KVAEnabled>1</KVAEnabled> first;
 * until then, and after KestLibClose, every function below returns
 * KEST_E_KVA_NOT_OPEN. Any thread may call them, several at once.
 *
 * Texts are UTF-8 (tab, line feed and carriage return are the only control
 * characters allowed: KEST_E_INVALID_UTF8 otherwise) and may be NULL, which
 * is reported as "KESTNA". `client_data` is XML content (plain words or
 * elements), KEST_E_REGISTRATION_XML when it is not well-formed or nests
 * elements more than 255 deep (its record could not be read back).
 * `trans_id`, when not NULL, ties records together: holding 0 it receives
 * a new transaction number, holding another it is used as it is; the same
 * variable passed to a start and its stop gives both the same number.
 *
 * A reporting call returns KEST_OK as soon as its record is queued; the
 * record is then sent by the library's workers, or kept in the offline
 * cache in the work directory until it can be. With the user's privacy
 * choice on, every reporting call returns KEST_E_PRIVACY and reports
 * nothing.
 */
VORLAN_API int KVAAppStart(const char* user, const char* client_data,
                           unsigned int* trans_id);
VORLAN_API int KVAAppStop(const char* user, const char* client_data,
                          unsigned int* trans_id);
VORLAN_API int KVAFeatureStart(const char* user, const char* feature,
                               const char* client_data,
                               unsigned int* trans_id);
VORLAN_API int KVAFeatureStop(const char* user, const char* feature,
                              const char* client_data, unsigned int* trans_id);
VORLAN_API int KVAException(const char* user, const char* exception_code,
                            const char* description, const char* client_data,
                            unsigned int* trans_id);
VORLAN_API int KVALogin(const char* user, const char* client_data,
                        unsigned int* trans_id);
VORLAN_API int KVALogout(const char* user, const char* client_data,
                         unsigned int* trans_id);

/*
 * Describes the machine and the application. Sent only when something
 * changed since the last description (the first call always sends); an
 * unchanged description returns KEST_OK and leaves `trans_id` alone.
 */
VORLAN_API int KVASysInfo(const char* user, const char* app_language,
                          const char* version, const char* edition,
                          const char* build, const char* product_status,
                          const char* client_data, unsigned int* trans_id);

/*
 * Queues a "HelloWorld" record, which is sent but never cached: KEST_OK
 * means queued, not delivered. KVATestConnection does the same.
 */
VORLAN_API int KVATestConnection2(const char* client_data,
                                  unsigned int* trans_id);
VORLAN_API int KVATestConnection(const char* client_data,
                                 unsigned int* trans_id);

/* Asks for the offline cache to be sent again now (in the background). */
VORLAN_API int KVASendCache(const char* user, unsigned int* trans_id);

/*
 * Waits, `timeout_ms` at most, until every record reported before the call
 * has left the process: delivered, or kept in the offline cache. Records
 * made before the service said where the machine is are waited for until
 * that answer has sent them. KEST_OK when every one was delivered;
 * KEST_E_FLUSH_KEPT when some were kept in the cache (the service is down
 * or refused them; they go with a later resend) or dropped;
 * KEST_E_FLUSH_TIMEOUT when the time ran out first. Returns at once with
 * nothing to wait for. Any thread; KestLibClose does the same for up to
 * `CloseTimeout` of the parameter document (1000 ms) before it closes.
 */
VORLAN_API int KVAFlush(unsigned int timeout_ms);

/*
 * The user's privacy choice, kept in the work directory across runs and
 * shared by every process of the application; each takes up a choice
 * another one stores within a second. KVASetPrivacy(1) stops all reporting
 * at once: reporting calls return KEST_E_PRIVACY and nothing more leaves
 * the process, neither a resend of the offline cache nor a location
 * request (records queued before are still sent; records in the cache stay
 * there). KVASetPrivacy(0) allows reporting again, asks for the location
 * and lets the cache be sent. Only 0 and 1 are choices: any other value
 * (65537 too) gives KEST_E_INVALID_PARAMETER and changes nothing.
 *
 * Until the user chooses, the build's default applies: reporting allowed,
 * or privacy on in a build stamped private by default. KVAGetPrivacy
 * returns the stored choice, 0 or 1, or 2 when none is stored (the default
 * applies); it changes nothing.
 */
VORLAN_API int KVASetPrivacy(int privacy);
VORLAN_API int KVAGetPrivacy(void);

/*
 * Each receives a new text (KVAFree releases it), and sets *out to NULL
 * first: the statistics as an XML document; the analytics host; the
 * version "Library Version: V KVA: V"; the machine identifier (at most 20
 * characters) that records carry as "computerid".
 */
VORLAN_API int KVAGetStats(char** out);
VORLAN_API int KVAGetHostName(char** out);
VORLAN_API int KVAGetVersion(char** out);
VORLAN_API int KVAGetComputerID(char** out);

/*
 * Releases a text from one of the four functions above; NULL accepted.
 * Needs no open library: texts handed out before a close are released
 * after it too.
 */
VORLAN_API int KVAFree(char* text);

#ifdef __cplusplus
}
#endif

#endif /* VORLAN_H */

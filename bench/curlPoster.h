// Bare libcurl posting a ready envelope with the options the library sets
// for every exchange: a new handle and connection per request, HTTP/1.1,
// POST, the same four headers, the same time-outs, no proxy, names and TLS
// sessions shared; over HTTPS, the peer verified against a trust store
// read once from one CA file. What the benchmarks set the library beside.
// Made with `Connections::kKept`, it instead sends no "Connection: close",
// and a thread that posts through its own KeptHandle reuses that handle
// and its connection from one post to the next.
#ifndef VORLAN_BENCH_CURLPOSTER_H
#define VORLAN_BENCH_CURLPOSTER_H

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "bench/benchRecord.h"

namespace vorlan::bench {

enum class Connections { kOnePerRequest, kKept };

class CurlPoster {
 public:
  // One thread's handle, kept between its posts; frees it. Used by one
  // thread at a time, and destroyed before the CurlPoster.
  class KeptHandle {
   public:
    KeptHandle() = default;
    ~KeptHandle() { curl_easy_cleanup(handle_); }
    KeptHandle(const KeptHandle&) = delete;
    KeptHandle& operator=(const KeptHandle&) = delete;

   private:
    friend class CurlPoster;
    CURL* handle_ = nullptr;
  };

  // `url` starts with http:// or https://; `caFile` is used with https://.
  // Throws std::runtime_error when the CA file cannot be read.
  CurlPoster(std::string url, std::string envelope,
             const std::string& userAgent, const std::string& contentType,
             long connectMs, long transferMs, const std::string& caFile = "",
             Connections connections = Connections::kOnePerRequest)
      : url_(std::move(url)),
        envelope_(std::move(envelope)),
        connectMs_(connectMs),
        transferMs_(transferMs) {
    if (url_.rfind("https://", 0) == 0) {
      store_ = X509_STORE_new();
      if (store_ == nullptr ||
          X509_STORE_load_file(store_, caFile.c_str()) != 1) {
        X509_STORE_free(store_);
        throw std::runtime_error("trust store " + caFile);
      }
    }
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    headers_ =
        curl_slist_append(headers_, ("User-Agent: " + userAgent).c_str());
    if (connections == Connections::kOnePerRequest)
      headers_ = curl_slist_append(headers_, "Connection: close");
    for (const std::string& line :
         {"Content-Type: " + contentType, std::string("Expect:")})
      headers_ = curl_slist_append(headers_, line.c_str());
  }
  ~CurlPoster() {
    curl_slist_free_all(headers_);
    curl_share_cleanup(share_);
    X509_STORE_free(store_);
  }
  CurlPoster(const CurlPoster&) = delete;
  CurlPoster& operator=(const CurlPoster&) = delete;

  // One exchange: libcurl's result, with the HTTP status and the reply.
  // Any thread. Through `kept`, when given, the handle it holds (made on
  // its first post) and that handle's connection are used again.
  CURLcode post(long* status, std::string* reply, KeptHandle* kept = nullptr) {
    *status = 0;
    reply->clear();
    if (kept != nullptr && kept->handle_ != nullptr)
      return perform(kept->handle_, status, reply);
    CURL* c = curl_easy_init();
    if (c == nullptr) return CURLE_OUT_OF_MEMORY;
    setOptions(c);
    if (kept != nullptr) {
      kept->handle_ = c;
      return perform(c, status, reply);
    }
    CURLcode e = perform(c, status, reply);
    curl_easy_cleanup(c);
    return e;
  }

 private:
  void setOptions(CURL* c) {
    if (store_ != nullptr) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useStore);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store_);
    }
    curl_easy_setopt(c, CURLOPT_SHARE, share_);
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP09_ALLOWED, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope_.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(envelope_.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs_);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, transferMs_);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepBytes);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }

  static CURLcode perform(CURL* c, long* status, std::string* reply) {
    curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
    CURLcode e = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    return e;
  }

  static CURLcode useStore(CURL*, void* sslContext, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext),
                            static_cast<X509_STORE*>(store));
    return CURLE_OK;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlPoster*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlPoster*>(self)->locks_[data].unlock();
  }

  std::string url_;
  std::string envelope_;
  long connectMs_, transferMs_;
  X509_STORE* store_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

}  // namespace vorlan::bench

#endif

// The native methods of the Java classes com.kestavorn.kestlibrary.KEST and
// com.kestavorn.kestlibrary.KVA. Each one converts its Java arguments, calls
// the exported C function of the same role on the calling Java thread and
// copies the results back. Nothing is kept between calls (no class or method
// lookups, no cached references, no thread attachment), so any number of
// Java threads may call at once; the C functions serialise what they share.
//
// Every JNI call that can fail is checked, and an exception it raised is
// cleared: the Java caller gets a status code, never an exception, a crash
// or a read past one of its arrays. No adapter creates a local reference
// other than the string it returns.
#include <jni.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "include/vorlan.h"

namespace vorlan {
namespace {

// Clears the exception the last JNI call left pending, if any, and says
// whether there was one.
bool jniFailed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Positive results of the C functions are successes to Java.
jint mappedResult(int result) { return result > 0 ? KEST_OK : result; }

struct CFree {
  void operator()(char* text) const { std::free(text); }
};
struct KvaFree {
  void operator()(char* text) const { KVAFree(text); }
};

// A Java input string: a byte[] holding the bytes of a text and, normally,
// a terminating zero byte. A null array, or one of length 0 or 1, is an
// absent text (a null pointer to C). Otherwise the whole array is copied
// into a buffer one byte longer, which is always terminated: an array
// without a zero byte is read to its end and no further.
class InputText {
 public:
  InputText(JNIEnv* env, jbyteArray array) {
    if (array == nullptr) return;
    const jsize length = env->GetArrayLength(array);
    if (length <= 1) return;
    buffer_.reset(static_cast<char*>(std::malloc(std::size_t(length) + 1)));
    if (!buffer_) {
      ok_ = false;
      return;
    }
    env->GetByteArrayRegion(array, 0, length,
                            reinterpret_cast<jbyte*>(buffer_.get()));
    if (jniFailed(env)) {
      buffer_.reset();
      ok_ = false;
      return;
    }
    buffer_.get()[length] = '\0';
  }
  InputText(const InputText&) = delete;
  InputText& operator=(const InputText&) = delete;

  // False when the copy could not be made.
  bool ok() const { return ok_; }
  // The text, or null for an absent one.
  const char* get() const { return buffer_.get(); }

 private:
  std::unique_ptr<char, CFree> buffer_;
  bool ok_ = true;
};

// The transaction number of an event: element 0 of a long[]. -1 (or a null
// array) is no number; 0 to 4294967295 is passed to C by reference and the
// value C leaves there is written back, zero-extended; other negative
// values are passed as their low 32 bits.
class TransactionNumber {
 public:
  // KEST_OK, KEST_E_JNI_MEMORY when element 0 cannot be read (an empty
  // array) or KEST_E_JNI_RANGE above 4294967295.
  int read(JNIEnv* env, jlongArray array) {
    if (array == nullptr) return KEST_OK;
    jlong value = 0;
    env->GetLongArrayRegion(array, 0, 1, &value);
    if (jniFailed(env)) return KEST_E_JNI_MEMORY;
    if (value == -1) return KEST_OK;
    if (value > jlong{UINT32_MAX}) return KEST_E_JNI_RANGE;
    value_ = static_cast<std::uint32_t>(value);
    array_ = array;
    return KEST_OK;
  }
  // What the C function receives.
  unsigned int* pointer() { return array_ != nullptr ? &value_ : nullptr; }
  // Writes the number back when one was given: KEST_OK, or
  // KEST_E_JAVA_MEMORY when the array cannot be written.
  int writeBack(JNIEnv* env) {
    if (array_ == nullptr) return KEST_OK;
    const jlong value = jlong{value_};
    env->SetLongArrayRegion(array_, 0, 1, &value);
    return jniFailed(env) ? KEST_E_JAVA_MEMORY : KEST_OK;
  }

 private:
  jlongArray array_ = nullptr;
  unsigned int value_ = 0;
};

// An event adapter: converts every text, then the number, calls `report`
// with the texts in order and the number, writes the number back and maps
// the result. A conversion failure returns before anything is reported.
template <typename Report, typename... Arrays>
jint reportEvent(JNIEnv* env, Report report, jlongArray number,
                 Arrays... arrays) {
  const std::array<InputText, sizeof...(Arrays)> texts{
      InputText(env, arrays)...};
  for (const InputText& text : texts)
    if (!text.ok()) return KEST_E_JNI_MEMORY;
  TransactionNumber transaction;
  if (int status = transaction.read(env, number); status != KEST_OK)
    return status;
  const int result = std::apply(
      [&](const auto&... text) {
        return report(text.get()..., transaction.pointer());
      },
      texts);
  const int written = transaction.writeBack(env);
  const jint mapped = mappedResult(result);
  return mapped == KEST_OK ? written : mapped;
}

// An output-string adapter: asks `get` for a new text and copies it, with
// its zero byte, to the start of `out`. Returns the text's length, the C
// status, KEST_E_JAVA_MEMORY for a success without a text, or
// KEST_E_JNI_ALLOC (nothing written) when `out` is too short.
jint copyOut(JNIEnv* env, int (*get)(char**), jbyteArray out) {
  char* raw = nullptr;
  const int result = get(&raw);
  const std::unique_ptr<char, KvaFree> text(raw);
  if (result < 0) return result;
  if (!text) return KEST_E_JAVA_MEMORY;
  const std::size_t length = std::strlen(text.get());
  const jsize room = out != nullptr ? env->GetArrayLength(out) : 0;
  if (length >= std::size_t{INT_MAX} || std::size_t(room) < length + 1)
    return KEST_E_JNI_ALLOC;
  env->SetByteArrayRegion(out, 0, static_cast<jsize>(length + 1),
                          reinterpret_cast<const jbyte*>(text.get()));
  if (jniFailed(env)) return KEST_E_JAVA_MEMORY;
  return static_cast<jint>(length);
}

}  // namespace
}  // namespace vorlan

using vorlan::copyOut;
using vorlan::mappedResult;
using vorlan::reportEvent;

extern "C" {

JNIEXPORT jstring JNICALL Java_com_kestavorn_kestlibrary_KEST_KestGetErrorMsg(
    JNIEnv* env, jclass, jint code) {
  char* raw = nullptr;
  const int result = KestGetErrorMsg(code, &raw);
  const std::unique_ptr<char, vorlan::CFree> message(raw);
  jstring text = nullptr;
  if (result >= 0 && message) {
    text = env->NewStringUTF(message.get());
    vorlan::jniFailed(env);
  }
  if (text == nullptr) {
    text = env->NewStringUTF("Error\n");
    // Out of Java memory even for that: null, with nothing pending.
    vorlan::jniFailed(env);
  }
  return text;
}

JNIEXPORT jint JNICALL
Java_com_kestavorn_kestlibrary_KEST_KestLibClose(JNIEnv*, jclass) {
  return KestLibClose();
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KEST_KestLibOpen(
    JNIEnv* env, jclass, jbyteArray parameters) {
  // Copied like any input string: a document without its zero byte is read
  // to the end of the array and no further.
  const vorlan::InputText document(env, parameters);
  if (!document.ok()) return KEST_E_JNI_MEMORY;
  return mappedResult(KestLibOpen(document.get()));
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAGetStats(
    JNIEnv* env, jclass, jbyteArray out) {
  return copyOut(env, KVAGetStats, out);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAGetHostName(
    JNIEnv* env, jclass, jbyteArray out) {
  return copyOut(env, KVAGetHostName, out);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAGetVersion(
    JNIEnv* env, jclass, jbyteArray out) {
  return copyOut(env, KVAGetVersion, out);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAGetComputerID(
    JNIEnv* env, jclass, jbyteArray out) {
  return copyOut(env, KVAGetComputerID, out);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAFlush(
    JNIEnv*, jclass, jint timeoutMs) {
  if (timeoutMs < 0) return KEST_E_INVALID_PARAMETER;
  return mappedResult(KVAFlush(static_cast<unsigned int>(timeoutMs)));
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVASetPrivacy(
    JNIEnv*, jclass, jshort value) {
  return mappedResult(KVASetPrivacy(static_cast<std::uint16_t>(value)));
}

JNIEXPORT jint JNICALL
Java_com_kestavorn_kestlibrary_KVA_KVAGetPrivacy(JNIEnv*, jclass) {
  return KVAGetPrivacy();
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVASendCache(
    JNIEnv* env, jclass, jbyteArray user, jlongArray number) {
  return reportEvent(env, KVASendCache, number, user);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVATestConnection(
    JNIEnv* env, jclass, jbyteArray clientData, jlongArray number) {
  return reportEvent(env, KVATestConnection, number, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVATestConnection2(
    JNIEnv* env, jclass, jbyteArray clientData, jlongArray number) {
  return reportEvent(env, KVATestConnection2, number, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVASysInfo(
    JNIEnv* env, jclass, jbyteArray user, jbyteArray appLanguage,
    jbyteArray version, jbyteArray edition, jbyteArray build,
    jbyteArray productStatus, jbyteArray clientData, jlongArray number) {
  return reportEvent(env, KVASysInfo, number, user, appLanguage, version,
                     edition, build, productStatus, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAException(
    JNIEnv* env, jclass, jbyteArray user, jbyteArray exceptionCode,
    jbyteArray description, jbyteArray clientData, jlongArray number) {
  return reportEvent(env, KVAException, number, user, exceptionCode,
                     description, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAFeatureStop(
    JNIEnv* env, jclass, jbyteArray user, jbyteArray feature,
    jbyteArray clientData, jlongArray number) {
  return reportEvent(env, KVAFeatureStop, number, user, feature, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAFeatureStart(
    JNIEnv* env, jclass, jbyteArray user, jbyteArray feature,
    jbyteArray clientData, jlongArray number) {
  return reportEvent(env, KVAFeatureStart, number, user, feature, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAApStop(
    JNIEnv* env, jclass, jbyteArray user, jbyteArray clientData,
    jlongArray number) {
  return reportEvent(env, KVAAppStop, number, user, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVAApStart(
    JNIEnv* env, jclass, jbyteArray user, jbyteArray clientData,
    jlongArray number) {
  return reportEvent(env, KVAAppStart, number, user, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVALogout(
    JNIEnv* env, jclass, jbyteArray user, jbyteArray clientData,
    jlongArray number) {
  return reportEvent(env, KVALogout, number, user, clientData);
}

JNIEXPORT jint JNICALL Java_com_kestavorn_kestlibrary_KVA_KVALogin(
    JNIEnv* env, jclass, jbyteArray user, jbyteArray clientData,
    jlongArray number) {
  return reportEvent(env, KVALogin, number, user, clientData);
}

}  // extern "C"

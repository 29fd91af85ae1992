package com.kestavorn.kestlibrary;

/**
 * Reports usage to the analytics service: the native methods of libVorlan's
 * analytics functions. Open the library with {@link KEST#KestLibOpen} and
 * {@code <KVAEnabled>1</KVAEnabled>} first; until then, and after {@link
 * KEST#KestLibClose}, every method returns {@link
 * Status#KEST_E_KVA_NOT_OPEN}. Any number of threads may call them at once.
 * A reporting method returns as soon as its record is queued: the library's
 * own threads send it, or keep it in the offline cache until they can, so
 * no caller waits for the network.
 *
 * <p>Conventions of the arguments:
 *
 * <ul>
 *   <li>A text is a {@code byte[]} holding the text's bytes (UTF-8) followed
 *       by one zero byte; the bytes are passed as they are. An array of
 *       length 0 or 1, or {@code null}, is an absent text, which the record
 *       holds as "KESTNA". An array without a zero byte is read to its end
 *       and no further. Tab, line feed and carriage return are the only
 *       control characters a text may hold ({@link Status#KEST_E_INVALID_UTF8}
 *       otherwise). Client data is XML content ({@link
 *       Status#KEST_E_REGISTRATION_XML} when it is not well-formed, or nests
 *       elements more than 255 deep).
 *   <li>A transaction number is a {@code long[]} of at least one element;
 *       element 0 is used. -1 (or a {@code null} array) means no number and
 *       is left as it is. 0 asks the library for a new number, which is
 *       written back; a number from 1 to 4294967295 is used as it is. Passing
 *       the same array to a start and its stop gives both records the same
 *       number. Above 4294967295 the call returns {@link
 *       Status#KEST_E_JNI_RANGE} and reports nothing; another negative value
 *       is taken as its low 32 bits.
 *   <li>An output text is a {@code byte[]} the caller provides: the text and
 *       a zero byte are written at its start, the rest is left as it was. The
 *       method returns the text's length in bytes, or {@link
 *       Status#KEST_E_JNI_ALLOC} with the array unchanged when the array is
 *       shorter than the text plus its zero byte.
 * </ul>
 *
 * <p>Results of the reporting methods: 0 once the record is queued; {@link
 * Status#KEST_E_PRIVACY} when the user's privacy choice is on (nothing is
 * reported); {@link Status#KEST_E_JNI_MEMORY} when an argument cannot be
 * copied (nothing is reported); {@link Status#KEST_E_JAVA_MEMORY} when the
 * transaction number cannot be written back; another negative code of the
 * library. {@link KEST#KestGetErrorMsg} gives the message of each.
 */
public final class KVA {
  static {
    NativeLibrary.load();
  }

  private KVA() {}

  /**
   * The subsystem's statistics, an XML document (queue lengths, cache
   * writes, whether the location is known).
   *
   * @param out receives the document and a zero byte
   * @return the document's length in bytes; {@link Status#KEST_E_JNI_ALLOC}
   *     when {@code out} is too short; {@link Status#KEST_E_KVA_NOT_OPEN}
   */
  public static native int KVAGetStats(byte[] out);

  /**
   * Sets the user's privacy choice, kept in the work directory across runs
   * and taken up within a second by every process of the application. While
   * it is on nothing leaves the process: no report, no resend of the offline
   * cache, no location request.
   *
   * @param privacy 1 stops all reporting at once, 0 allows it; any other
   *     value is refused and changes nothing
   * @return 0; {@link Status#KEST_E_INVALID_PARAMETER} for a value other
   *     than 0 or 1; the store's code when the choice cannot be written
   *     (it holds for this process all the same)
   */
  public static native int KVASetPrivacy(short privacy);

  /**
   * Reads the user's privacy choice; changes nothing.
   *
   * @return 0 (reporting allowed), 1 (privacy on), 2 (none stored: the
   *     build's default applies), or a negative code
   */
  public static native int KVAGetPrivacy();

  /**
   * Asks for the offline cache to be sent again now, in the background.
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVASendCache(byte[] user, long[] number);

  /**
   * Tests the connection to the service: queues a "HelloWorld" record,
   * which carries no user name ("KESTNA") and is sent but never kept in the
   * offline cache. A result of 0 means queued, not delivered: {@link
   * #KVAFlush} tells whether it was delivered.
   *
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVATestConnection(byte[] clientData, long[] number);

  /**
   * Tests the connection to the service, as {@link #KVATestConnection}
   * does: the library's two names of one function.
   *
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVATestConnection2(byte[] clientData, long[] number);

  /**
   * Waits until every record reported before the call has left the process:
   * delivered, or kept in the offline cache (a record made before the
   * service said where the machine is is waited for until that answer has
   * sent it); no longer than the time-out, and not at all with nothing on
   * its way. {@code KEST.KestLibClose} does the same for up to the parameter
   * document's {@code CloseTimeout} (1000 ms).
   *
   * @param timeoutMs the longest wait, in milliseconds, 0 or more
   * @return 0 when every record was delivered; {@link Status#KEST_E_FLUSH_KEPT}
   *     when some were kept in the offline cache or dropped; {@link
   *     Status#KEST_E_FLUSH_TIMEOUT} when the time ran out first; {@link
   *     Status#KEST_E_INVALID_PARAMETER} for a negative time-out
   */
  public static native int KVAFlush(int timeoutMs);

  /**
   * Describes the machine and the application. Sent only when something
   * changed since the last description (the first call always sends); an
   * unchanged description returns 0 and leaves the number alone.
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param appLanguage the application's language, a zero-terminated UTF-8 text
   * @param version the application's version, a zero-terminated UTF-8 text
   * @param edition the application's edition, a zero-terminated UTF-8 text
   * @param build the application's build, a zero-terminated UTF-8 text
   * @param productStatus the product's status (for instance "trial"), a zero-terminated UTF-8
   *     text
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVASysInfo(
      byte[] user,
      byte[] appLanguage,
      byte[] version,
      byte[] edition,
      byte[] build,
      byte[] productStatus,
      byte[] clientData,
      long[] number);

  /**
   * Reports an exception.
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param exceptionCode the exception's code, a zero-terminated UTF-8 text
   * @param description its description, a zero-terminated UTF-8 text
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVAException(
      byte[] user, byte[] exceptionCode, byte[] description, byte[] clientData, long[] number);

  /**
   * Reports the end of a feature's use.
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param feature the feature's code, a zero-terminated UTF-8 text
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one; the
   *     start's array ties both
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVAFeatureStop(
      byte[] user, byte[] feature, byte[] clientData, long[] number);

  /**
   * Reports the start of a feature's use.
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param feature the feature's code, a zero-terminated UTF-8 text
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVAFeatureStart(
      byte[] user, byte[] feature, byte[] clientData, long[] number);

  /**
   * Reports that the application stopped (a feature stop of "APPLICATION").
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one; the
   *     start's array ties both
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVAApStop(byte[] user, byte[] clientData, long[] number);

  /**
   * Reports that the application started (a feature start of
   * "APPLICATION").
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVAApStart(byte[] user, byte[] clientData, long[] number);

  /**
   * Reports that a user logged out.
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVALogout(byte[] user, byte[] clientData, long[] number);

  /**
   * Reports that a user logged in.
   *
   * @param user the user name, a zero-terminated UTF-8 text (absent: "KESTNA")
   * @param clientData XML content added to the record, a zero-terminated UTF-8 text
   * @param number the transaction number in element 0: -1 none, 0 receives a new one
   * @return 0 once queued; {@link Status#KEST_E_JNI_RANGE} or {@link Status#KEST_E_JNI_MEMORY}
   *     for an argument refused before anything is reported; {@link Status#KEST_E_PRIVACY}; see
   *     the class description for the others
   */
  public static native int KVALogin(byte[] user, byte[] clientData, long[] number);

  /**
   * The host the records go to.
   *
   * @param out receives the host name and a zero byte
   * @return the name's length in bytes; {@link Status#KEST_E_JNI_ALLOC} when
   *     {@code out} is too short; {@link Status#KEST_E_MEMORY}; {@link
   *     Status#KEST_E_KVA_NOT_OPEN}
   */
  public static native int KVAGetHostName(byte[] out);

  /**
   * The library's version, "Library Version: V KVA: V" (39 bytes).
   *
   * @param out receives the version and a zero byte: 40 bytes are enough
   * @return the version's length in bytes; {@link Status#KEST_E_JNI_ALLOC}
   *     when {@code out} is too short; {@link Status#KEST_E_MEMORY}; {@link
   *     Status#KEST_E_KVA_NOT_OPEN}
   */
  public static native int KVAGetVersion(byte[] out);

  /**
   * The machine's identifier for this product, the one every record
   * carries as "computerid": 20 lower-case hexadecimal digits. It is a
   * pseudonym made from the machine's ID (without one, from the
   * installation's identifier kept in the work directory) and the product's
   * customer and product ID: stable across runs, different for every
   * product, and the machine's ID cannot be read back from it.
   *
   * @param out receives the identifier and a zero byte: 21 bytes are enough
   * @return the identifier's length in bytes; {@link Status#KEST_E_JNI_ALLOC}
   *     when {@code out} is too short; {@link Status#KEST_E_MEMORY}; {@link
   *     Status#KEST_E_KVA_NOT_OPEN}
   */
  public static native int KVAGetComputerID(byte[] out);
}

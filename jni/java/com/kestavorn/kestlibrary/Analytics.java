package com.kestavorn.kestlibrary;

import java.nio.charset.StandardCharsets;

/**
 * Reports usage with Java strings: each method builds the zero-terminated arrays and calls the
 * {@link KVA} method of the same role. Open the library first ({@link VorlanSession}). Any
 * number of threads may call these methods at once; each report returns as soon as its record is
 * queued, and only {@link #flush} waits for the network.
 *
 * <p>Texts are sent as UTF-8. A {@code null} text, and the empty text, are absent: the record
 * holds "KESTNA" instead. A text holding the character U+0000 is refused with {@link
 * Status#KEST_E_INVALID_UTF8}, as the library refuses other control characters than tab, line
 * feed and carriage return. Client data is XML content. A {@code null} {@link TransactionId}
 * gives the record no number of the caller's.
 *
 * <p>No method throws for a failure of the library: each returns its status code. The reporting
 * methods, {@link #flush} and the privacy methods return the code itself: {@link Status#KEST_OK}
 * once the record is queued, a negative code otherwise (see {@link KVA}; {@link Status#name} and
 * {@link KEST#KestGetErrorMsg} describe it). The methods that give a text return a {@link
 * TextResult}, holding the text or the code. Before the library is open, and after it is closed,
 * every method gives {@link Status#KEST_E_KVA_NOT_OPEN}.
 */
public final class Analytics {
  /** The largest output text asked for; far more than the library ever gives. */
  private static final int MAX_TEXT = 1 << 24;

  private Analytics() {}

  /**
   * Reports the start of a feature's use.
   *
   * @param user the user name
   * @param feature the feature's code
   * @param clientData XML content added to the record
   * @param transaction the transaction number, or null
   * @return the status code
   */
  public static int featureStart(
      String user, String feature, String clientData, TransactionId transaction) {
    if (holdsNul(user, feature, clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVAFeatureStart(bytes(user), bytes(feature), bytes(clientData), cell(transaction));
  }

  /**
   * Reports the end of a feature's use.
   *
   * @param user the user name
   * @param feature the feature's code
   * @param clientData XML content added to the record
   * @param transaction the start's transaction number, or null
   * @return the status code
   */
  public static int featureStop(
      String user, String feature, String clientData, TransactionId transaction) {
    if (holdsNul(user, feature, clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVAFeatureStop(bytes(user), bytes(feature), bytes(clientData), cell(transaction));
  }

  /**
   * Reports that the application started.
   *
   * @param user the user name
   * @param clientData XML content added to the record
   * @param transaction the transaction number, or null
   * @return the status code
   */
  public static int appStart(String user, String clientData, TransactionId transaction) {
    if (holdsNul(user, clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVAApStart(bytes(user), bytes(clientData), cell(transaction));
  }

  /**
   * Reports that the application stopped.
   *
   * @param user the user name
   * @param clientData XML content added to the record
   * @param transaction the start's transaction number, or null
   * @return the status code
   */
  public static int appStop(String user, String clientData, TransactionId transaction) {
    if (holdsNul(user, clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVAApStop(bytes(user), bytes(clientData), cell(transaction));
  }

  /**
   * Reports that a user logged in.
   *
   * @param user the user name
   * @param clientData XML content added to the record
   * @param transaction the transaction number, or null
   * @return the status code
   */
  public static int login(String user, String clientData, TransactionId transaction) {
    if (holdsNul(user, clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVALogin(bytes(user), bytes(clientData), cell(transaction));
  }

  /**
   * Reports that a user logged out.
   *
   * @param user the user name
   * @param clientData XML content added to the record
   * @param transaction the transaction number, or null
   * @return the status code
   */
  public static int logout(String user, String clientData, TransactionId transaction) {
    if (holdsNul(user, clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVALogout(bytes(user), bytes(clientData), cell(transaction));
  }

  /**
   * Reports an exception.
   *
   * @param user the user name
   * @param exceptionCode the exception's code
   * @param description its description
   * @param clientData XML content added to the record
   * @param transaction the transaction number, or null
   * @return the status code
   */
  public static int exception(
      String user,
      String exceptionCode,
      String description,
      String clientData,
      TransactionId transaction) {
    if (holdsNul(user, exceptionCode, description, clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVAException(
        bytes(user), bytes(exceptionCode), bytes(description), bytes(clientData),
        cell(transaction));
  }

  /**
   * Describes the machine and the application; sent only when something changed since the last
   * description.
   *
   * @param user the user name
   * @param appLanguage the application's language
   * @param version the application's version
   * @param edition the application's edition
   * @param build the application's build
   * @param productStatus the product's status
   * @param clientData XML content added to the record
   * @param transaction the transaction number, or null
   * @return the status code
   */
  public static int sysInfo(
      String user,
      String appLanguage,
      String version,
      String edition,
      String build,
      String productStatus,
      String clientData,
      TransactionId transaction) {
    if (holdsNul(user, appLanguage, version, edition, build, productStatus, clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVASysInfo(
        bytes(user), bytes(appLanguage), bytes(version), bytes(edition), bytes(build),
        bytes(productStatus), bytes(clientData), cell(transaction));
  }

  /**
   * Asks for the offline cache to be sent again now, in the background.
   *
   * @param user the user name
   * @param transaction the transaction number, or null
   * @return the status code
   */
  public static int sendCache(String user, TransactionId transaction) {
    if (holdsNul(user)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVASendCache(bytes(user), cell(transaction));
  }

  /**
   * Tests the connection to the service: queues a "HelloWorld" record, which carries no user
   * name ("KESTNA") and is sent but never kept in the offline cache. {@link Status#KEST_OK} means
   * queued, not delivered: a {@link #flush} after it tells whether it was.
   *
   * @param clientData XML content added to the record
   * @param transaction the transaction number, or null
   * @return the status code
   */
  public static int testConnection(String clientData, TransactionId transaction) {
    if (holdsNul(clientData)) {
      return Status.KEST_E_INVALID_UTF8;
    }
    return KVA.KVATestConnection(bytes(clientData), cell(transaction));
  }

  /**
   * Waits until every record reported before the call has left the process: delivered, or kept
   * in the offline cache; no longer than the time-out, and not at all with nothing on its way. A
   * record reported before the service said where the machine is is waited for until that answer
   * has sent it. A short program calls it before it closes the library, whose close waits no
   * longer than the parameter document's {@code CloseTimeout} (1000 ms).
   *
   * @param timeoutMs the longest wait, in milliseconds, 0 or more
   * @return {@link Status#KEST_OK} when every record was delivered; {@link
   *     Status#KEST_E_FLUSH_KEPT} when some were kept in the offline cache (a later resend takes
   *     them) or dropped; {@link Status#KEST_E_FLUSH_TIMEOUT} when the time ran out first; {@link
   *     Status#KEST_E_INVALID_PARAMETER} for a negative time-out; {@link
   *     Status#KEST_E_KVA_NOT_OPEN} when the library is not open
   * @see KVA#KVAFlush
   */
  public static int flush(int timeoutMs) {
    return KVA.KVAFlush(timeoutMs);
  }

  /**
   * Sets the user's privacy choice, kept across runs.
   *
   * @param on true stops all reporting, false allows it
   * @return the status code
   */
  public static int setPrivacy(boolean on) {
    return KVA.KVASetPrivacy((short) (on ? 1 : 0));
  }

  /**
   * The user's privacy choice.
   *
   * @return 0 (reporting allowed), 1 (privacy on), 2 (none stored: the build's default applies),
   *     or a negative status code
   */
  public static int privacy() {
    return KVA.KVAGetPrivacy();
  }

  /**
   * The analytics statistics: queue lengths, cache writes, whether the location is known.
   *
   * @return the statistics, an XML document; or the status code, for instance {@link
   *     Status#KEST_E_KVA_NOT_OPEN}
   */
  public static TextResult stats() {
    return text(KVA::KVAGetStats, 1024);
  }

  /**
   * The host the records go to.
   *
   * @return the host name; or the status code
   */
  public static TextResult hostName() {
    return text(KVA::KVAGetHostName, 256);
  }

  /**
   * The library's version.
   *
   * @return "Library Version: V KVA: V"; or the status code
   */
  public static TextResult version() {
    return text(KVA::KVAGetVersion, 64);
  }

  /**
   * The machine's identifier for this product, the one every record carries as "computerid".
   *
   * @return 20 lower-case hexadecimal digits, stable across runs (see {@link
   *     KVA#KVAGetComputerID}); or the status code
   */
  public static TextResult computerId() {
    return text(KVA::KVAGetComputerID, 32);
  }

  /** A Java string as the native methods take it: UTF-8 and a zero byte; null stays null. */
  static byte[] bytes(String text) {
    if (text == null) {
      return null;
    }
    byte[] utf8 = text.getBytes(StandardCharsets.UTF_8);
    byte[] terminated = new byte[utf8.length + 1];
    System.arraycopy(utf8, 0, terminated, 0, utf8.length);
    return terminated;
  }

  private static boolean holdsNul(String... texts) {
    for (String text : texts) {
      if (text != null && text.indexOf('\0') >= 0) {
        return true;
      }
    }
    return false;
  }

  private static long[] cell(TransactionId transaction) {
    return transaction != null ? transaction.cell() : new long[] {-1};
  }

  private interface OutputText {
    int into(byte[] out);
  }

  /** Asks with a larger array while the text does not fit. */
  private static TextResult text(OutputText method, int size) {
    while (true) {
      byte[] out = new byte[size];
      int length = method.into(out);
      if (length >= 0) {
        return new TextResult(Status.KEST_OK, new String(out, 0, length, StandardCharsets.UTF_8));
      }
      if (length != Status.KEST_E_JNI_ALLOC || size >= MAX_TEXT) {
        return new TextResult(length, null);
      }
      size *= 2;
    }
  }
}

package com.kestavorn.kestlibrary;

/**
 * Opens and closes libVorlan and turns its status codes into messages.
 *
 * <p>The native methods call the library's C functions of the same names.
 * Texts travel as {@code byte[]} arrays holding the text's bytes (UTF-8)
 * followed by one zero byte; the bytes are passed as they are. An array of
 * length 0 or 1, or {@code null}, stands for an absent text. An array
 * without a zero byte is read to its end and no further. {@link Analytics}
 * and {@link VorlanSession} build these arrays from Java strings.
 *
 * <p>Status codes: 0 ({@link Status#KEST_OK}) on success, a negative
 * {@code KEST_E_*} code of {@link Status} on failure; {@link
 * #KestGetErrorMsg} gives the message of any code. Loading this class loads
 * libVorlan.so from {@code java.library.path}, with an {@link
 * UnsatisfiedLinkError} naming that path when it is not there.
 */
public final class KEST {
  static {
    NativeLibrary.load();
  }

  private KEST() {}

  /**
   * Opens the library for this process. Call it from one thread, while no
   * other method of the library runs, once before any {@link KVA} method.
   *
   * @param parameters the XML parameter document (UTF-8, for instance
   *     {@code <p><KVAEnabled>1</KVAEnabled></p>}) followed by a zero byte;
   *     an absent document opens the library with every default and the
   *     analytics off
   * @return 0; {@link Status#KEST_E_ALREADY_OPEN} when already open; {@link
   *     Status#KEST_E_PARAMS_XML} for a document that is not well-formed;
   *     {@link Status#KEST_E_JNI_MEMORY} when the document cannot be copied;
   *     another negative code of the opening. After a failure the library is
   *     not open.
   */
  public static native int KestLibOpen(byte[] parameters);

  /**
   * Closes the library: stops its workers and releases everything it holds.
   * Call it from one thread, while no other method of the library runs.
   *
   * @return 0; {@link Status#KEST_E_NOT_ACTIVATED} when it is not open
   */
  public static native int KestLibClose();

  /**
   * The message of a status code. Needs no open library.
   *
   * @param code any status code
   * @return its message; for a code the library does not know, the message
   *     the library gives for it ("Invalid Error Code"); "Error\n" when the
   *     message cannot be had; never an error code
   */
  public static native String KestGetErrorMsg(int code);
}

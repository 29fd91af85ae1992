package com.kestavorn.kestlibrary;

/** A failure of libVorlan, reported by the convenience classes with its status code. */
public class VorlanException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  /** The negative status code of the failure. */
  private final int status;

  /**
   * A failure with its status code; the message names the code and gives the library's message
   * for it.
   *
   * @param status a negative status code
   */
  public VorlanException(int status) {
    super(describe(status));
    this.status = status;
  }

  /** A status code's name, value and the library's message for it. */
  static String describe(int status) {
    return Status.name(status) + " (" + status + "): " + KEST.KestGetErrorMsg(status).trim();
  }

  /**
   * The status code.
   *
   * @return the negative status code of the failure
   */
  public int status() {
    return status;
  }
}

package com.kestavorn.kestlibrary;

/** A failure of libVorlan, reported by the convenience classes with its status code. */
public class VorlanException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  private final int status;

  /**
   * A failure with its status code; the message names the code and gives the library's message
   * for it.
   *
   * @param status a negative status code
   */
  public VorlanException(int status) {
    super(Status.name(status) + " (" + status + "): " + KEST.KestGetErrorMsg(status).trim());
    this.status = status;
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

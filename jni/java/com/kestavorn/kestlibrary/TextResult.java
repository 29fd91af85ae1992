package com.kestavorn.kestlibrary;

/**
 * A text of the library, or the status code that tells why it could not be had: the result of
 * {@link Analytics#stats}, {@link Analytics#hostName}, {@link Analytics#version} and {@link
 * Analytics#computerId}.
 *
 * <pre>{@code
 * TextResult id = Analytics.computerId();
 * if (id.ok()) {
 *   System.out.println("this machine: " + id.text());
 * } else {
 *   System.err.println(KEST.KestGetErrorMsg(id.status()));
 * }
 * }</pre>
 */
public final class TextResult {
  private final int status;
  private final String text;

  TextResult(int status, String text) {
    this.status = status;
    this.text = status == Status.KEST_OK ? text : null;
  }

  /**
   * The status code.
   *
   * @return {@link Status#KEST_OK} when the text was had, a negative status code otherwise (for
   *     instance {@link Status#KEST_E_KVA_NOT_OPEN} before the library is open)
   */
  public int status() {
    return status;
  }

  /**
   * Whether the text was had.
   *
   * @return true when {@link #status} is {@link Status#KEST_OK}
   */
  public boolean ok() {
    return status == Status.KEST_OK;
  }

  /**
   * The text.
   *
   * @return the text, never null when {@link #ok}; null otherwise
   */
  public String text() {
    return text;
  }

  /**
   * The text, or for a failure the status code's name, value and message, for instance
   * "KEST_E_KVA_NOT_OPEN (-1076): KVA library not initialized".
   *
   * @return the text or the description of the failure
   */
  @Override
  public String toString() {
    if (ok()) {
      return text;
    }
    return VorlanException.describe(status);
  }
}

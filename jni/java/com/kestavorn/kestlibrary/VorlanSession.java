package com.kestavorn.kestlibrary;

/**
 * The open library, for a try-with-resources block: {@link #open} opens it, {@link #close}
 * closes it.
 *
 * <pre>{@code
 * try (VorlanSession session = VorlanSession.open("<p><KVAEnabled>1</KVAEnabled></p>")) {
 *   Analytics.appStart("alice", null, null);
 * }
 * }</pre>
 *
 * <p>The library is opened once per process: open a second session only after the first is
 * closed. Open and close from one thread, while no other thread calls the library.
 */
public final class VorlanSession implements AutoCloseable {
  private boolean open = true;

  private VorlanSession() {}

  /**
   * Opens the library.
   *
   * @param parameters the XML parameter document, for instance {@code
   *     <p><KVAEnabled>1</KVAEnabled><WorkDir>/var/lib/app</WorkDir></p>}; {@code null} opens it
   *     with every default and the analytics off
   * @return the open session
   * @throws VorlanException with the status code when the library does not open (for instance
   *     {@link Status#KEST_E_ALREADY_OPEN}, {@link Status#KEST_E_PARAMS_XML})
   */
  public static VorlanSession open(String parameters) {
    if (parameters != null && parameters.indexOf('\0') >= 0) {
      throw new VorlanException(Status.KEST_E_PARAMS_XML);
    }
    int status = KEST.KestLibOpen(Analytics.bytes(parameters));
    if (status != Status.KEST_OK) {
      throw new VorlanException(status);
    }
    return new VorlanSession();
  }

  /**
   * Closes the library, once: later calls do nothing.
   *
   * @throws VorlanException with the status code when the library does not close (for
   *     instance {@link Status#KEST_E_NOT_ACTIVATED} when someone closed it already)
   */
  @Override
  public synchronized void close() {
    if (!open) {
      return;
    }
    open = false;
    int status = KEST.KestLibClose();
    if (status != Status.KEST_OK) {
      throw new VorlanException(status);
    }
  }
}

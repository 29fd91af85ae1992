package com.kestavorn.kestlibrary;

/** Loads libVorlan.so once, for every class that has native methods. */
final class NativeLibrary {
  private static boolean loaded;

  private NativeLibrary() {}

  /**
   * Loads the library from java.library.path.
   *
   * @throws UnsatisfiedLinkError saying where it was looked for, when it
   *     is not there or cannot be loaded
   */
  static synchronized void load() {
    if (loaded) {
      return;
    }
    try {
      System.loadLibrary("Vorlan");
    } catch (UnsatisfiedLinkError e) {
      UnsatisfiedLinkError clear =
          new UnsatisfiedLinkError(
              "libVorlan.so could not be loaded; put the folder that holds it on"
                  + " java.library.path (java -Djava.library.path=FOLDER ...)."
                  + " java.library.path is now \""
                  + System.getProperty("java.library.path")
                  + "\". The system said: "
                  + e.getMessage());
      clear.initCause(e);
      throw clear;
    }
    loaded = true;
  }
}

package com.kestavorn.kestlibrary;

/**
 * A transaction number that ties records together: pass the same object to a start and its
 * stop. A new object holds 0, and the first report it is given stores the library's new number
 * in it. It is changed by the reports it is passed to; use it from one thread at a time.
 */
public final class TransactionId {
  private final long[] cell;

  /** A transaction number that the first report it is given makes. */
  public TransactionId() {
    this(0);
  }

  /**
   * A given transaction number.
   *
   * @param value 0 (the next report makes one) or a number up to 4294967295
   * @throws IllegalArgumentException for a value outside 0 to 4294967295
   */
  public TransactionId(long value) {
    if (value < 0 || value > 0xFFFFFFFFL) {
      throw new IllegalArgumentException("a transaction number is 0 to 4294967295: " + value);
    }
    cell = new long[] {value};
  }

  /**
   * The number.
   *
   * @return the number, 0 until a report has made one
   */
  public long value() {
    return cell[0];
  }

  /** The array the native methods read and write. */
  long[] cell() {
    return cell;
  }

  @Override
  public String toString() {
    return Long.toString(cell[0]);
  }
}

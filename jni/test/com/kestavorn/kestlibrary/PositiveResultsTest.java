package com.kestavorn.kestlibrary;

import static com.kestavorn.kestlibrary.BindingTest.assertStatus;
import static com.kestavorn.kestlibrary.BindingTest.z;
import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/**
 * What the native methods make of positive C results, which the library itself never gives. Runs
 * only with the stand-ins of test/positiveResults.c preloaded ahead of the library (ctest's
 * Java.PositiveResults does that); without them it fails.
 */
class PositiveResultsTest {
  @Test
  void positiveResultsAreSuccesses() {
    // The stand-in returns 3.
    assertStatus(Status.KEST_OK, KEST.KestLibOpen(z("<p/>")));
    // The stand-in writes 77 and returns 7.
    long[] number = {0};
    assertStatus(Status.KEST_OK, KVA.KVALogin(z("u"), null, number));
    assertEquals(77, number[0]);
    // The stand-in returns 1, and keeps the value for KVAGetPrivacy, which
    // passes any result through: the low 16 bits, unsigned.
    assertStatus(Status.KEST_OK, KVA.KVASetPrivacy((short) -1));
    assertEquals(65535, KVA.KVAGetPrivacy());
    assertStatus(Status.KEST_OK, KVA.KVASetPrivacy((short) 2));
    assertEquals(2, KVA.KVAGetPrivacy());
  }
}

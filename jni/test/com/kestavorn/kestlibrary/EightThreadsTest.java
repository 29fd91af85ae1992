package com.kestavorn.kestlibrary;

import static com.kestavorn.kestlibrary.BindingTest.z;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/** Eight Java threads report at once through the native methods. */
class EightThreadsTest {
  private static final int THREADS = 8;

  /**
   * Events per thread: 1000, or a share of it when the sanitizer builds ask the analytics tests
   * for fewer events (VORLAN_TEST_EVENTS, out of that test's 10 000).
   */
  private static int eventsPerThread() {
    String asked = System.getenv("VORLAN_TEST_EVENTS");
    if (asked == null) {
      return 1000;
    }
    return Math.max(1, (int) (1000L * Integer.parseInt(asked) / 10000));
  }

  // Every call returns 0, every number lands in its own thread's array, and
  // the service receives every record once and nothing else.
  @Test
  void everyRecordOnce() throws Exception {
    int events = eventsPerThread();
    int total = THREADS * events;
    try (TestService service = new TestService()) {
      service.open("");
      AtomicInteger refused = new AtomicInteger();
      Map<String, Long> numbers = new ConcurrentHashMap<>();
      List<Thread> reporters = new ArrayList<>();
      for (int t = 0; t < THREADS; ++t) {
        final int thread = t;
        reporters.add(
            new Thread(
                () -> {
                  for (int i = 0; i < events; ++i) {
                    String feature = thread + "-" + i;
                    // Every other event asks for a new number.
                    long[] number = {i % 2 == 0 ? 0 : -1};
                    if (KVA.KVAFeatureStart(z("u" + thread), z(feature), null, number) != 0) {
                      refused.incrementAndGet();
                    }
                    if (i % 2 == 0) {
                      numbers.put(feature, number[0]);
                    }
                  }
                }));
      }
      for (Thread r : reporters) {
        r.start();
      }
      for (Thread r : reporters) {
        r.join();
      }
      assertEquals(0, refused.get());
      // Every record and the one location request.
      assertTrue(
          TestService.waitUntil(
              () -> {
                try {
                  Thread.sleep(50);
                  return service.recordedCount() >= total + 1;
                } catch (Exception e) {
                  return false;
                }
              },
              Duration.ofSeconds(600)),
          "the service did not receive every record");
      Thread.sleep(200);
      List<TestService.Received> got = service.records();
      assertEquals(total, got.size());
      List<String> features = new ArrayList<>();
      Map<String, String> transaction = new HashMap<>();
      for (TestService.Received r : got) {
        String feature = r.field("featurecode");
        features.add(feature);
        transaction.put(feature, r.transaction());
        assertEquals("u" + feature.substring(0, feature.indexOf('-')), r.field("username"));
      }
      Collections.sort(features);
      List<String> expected = new ArrayList<>();
      for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < events; ++i) {
          expected.add(t + "-" + i);
        }
      }
      Collections.sort(expected);
      assertEquals(expected, features, "a record is missing or arrived twice");
      for (Map.Entry<String, Long> e : numbers.entrySet()) {
        assertTrue(e.getValue() > 0, e.getKey());
        assertEquals(Long.toString(e.getValue()), transaction.get(e.getKey()), e.getKey());
      }
      assertEquals("0", TestService.statistic("Cache writes"));
    }
  }
}

package com.kestavorn.kestlibrary;

import static com.kestavorn.kestlibrary.BindingTest.assertStatus;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import java.util.function.IntSupplier;
import java.util.function.Supplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The convenience classes: Java strings in, status codes and strings out. */
class ConvenienceTest {
  private TestService service;

  @BeforeEach
  void startService() throws Exception {
    service = new TestService();
  }

  @AfterEach
  void stopService() throws Exception {
    service.close();
  }

  private void waitForLocation() {
    assertTrue(TestService.waitUntil(() -> TestService.statistic("LocationInfo").equals("1")));
  }

  @Test
  void reportsWithStrings() {
    try (VorlanSession session = VorlanSession.open(service.document(""))) {
      waitForLocation();
      TransactionId t = new TransactionId();
      assertStatus(Status.KEST_OK, Analytics.featureStart("Ælfrida", "export", "<doc>1</doc>", t));
      assertTrue(t.value() > 0);
      assertStatus(Status.KEST_OK, Analytics.featureStop("Ælfrida", "export", "<doc>2</doc>", t));
      assertStatus(Status.KEST_OK, Analytics.login("", null, null));
      assertStatus(Status.KEST_OK, Analytics.exception("u", "E1", "bad \"input\" & more", null, t));
      // A NUL would cut the text short: refused, nothing reported.
      assertStatus(Status.KEST_E_INVALID_UTF8, Analytics.logout("a\0b", null, null));
      List<TestService.Received> got = service.waitForRecords(4);
      Map<String, TestService.Received> byType = new java.util.HashMap<>();
      for (TestService.Received r : service.settledRecords()) {
        byType.put(r.type(), r);
      }
      assertEquals(4, got.size());
      assertEquals("Ælfrida", byType.get("RecordFeatureStart").field("username"));
      assertEquals("1", byType.get("RecordFeatureStart").field("doc"));
      assertEquals("2", byType.get("RecordFeatureEnd").field("doc"));
      assertEquals(Long.toString(t.value()), byType.get("RecordFeatureEnd").transaction());
      assertEquals("KESTNA", byType.get("RecordLogIn").field("username"));
      assertEquals("bad \"input\" & more", byType.get("RecordException").field("description"));
    }
  }

  // A short program: reports right after the open, then flushes; the
  // service has every record. A negative time-out is refused.
  @Test
  void flushDelivers() {
    try (VorlanSession session = VorlanSession.open(service.document(""))) {
      assertStatus(Status.KEST_OK, Analytics.appStart("u", null, null));
      assertStatus(Status.KEST_OK, Analytics.login("u", null, null));
      assertStatus(Status.KEST_OK, Analytics.flush(5000));
      // Delivered means the service has them now, without waiting.
      assertEquals(2, service.records().size());
      assertStatus(Status.KEST_E_INVALID_PARAMETER, KVA.KVAFlush(-1));
    }
  }

  @Test
  void textsOut() {
    try (VorlanSession session = VorlanSession.open(service.document(""))) {
      waitForLocation();
      byte[] raw = new byte[64];
      int n = KVA.KVAGetVersion(raw);
      assertEquals(
          new String(raw, 0, n, java.nio.charset.StandardCharsets.UTF_8),
          Analytics.version().text());
      TextResult result = Analytics.stats();
      assertStatus(Status.KEST_OK, result.status());
      String stats = result.text();
      assertTrue(stats.length() > 64, stats); // larger than the first array it tries
      assertTrue(stats.contains("<LocationInfo>1</LocationInfo>"), stats);
      assertTrue(stats.trim().endsWith("</KVA Current Statistics>"), stats);
      assertEquals(stats, result.toString());
      assertTrue(!Analytics.hostName().text().isEmpty());
      assertStatus(Status.KEST_OK, Analytics.setPrivacy(true));
      assertEquals(1, Analytics.privacy());
      assertStatus(Status.KEST_E_PRIVACY, Analytics.appStart("u", null, null));
      assertStatus(Status.KEST_OK, Analytics.setPrivacy(false));
      assertEquals(0, Analytics.privacy());
    }
  }

  // Without an open library every method gives the failure's code, none
  // throws: the texts' results hold the code and no text.
  @Test
  void notOpen() {
    for (int round = 0; round < 2; ++round) {
      List<Map.Entry<String, Supplier<TextResult>>> texts =
          List.of(
              Map.entry("stats", Analytics::stats),
              Map.entry("hostName", Analytics::hostName),
              Map.entry("version", Analytics::version),
              Map.entry("computerId", Analytics::computerId));
      for (Map.Entry<String, Supplier<TextResult>> m : texts) {
        TextResult r = m.getValue().get();
        assertStatus(Status.KEST_E_KVA_NOT_OPEN, r.status());
        assertFalse(r.ok(), m.getKey());
        assertNull(r.text(), m.getKey());
        assertEquals("KEST_E_KVA_NOT_OPEN (-1076): KVA library not initialized", r.toString());
      }
      TransactionId t = new TransactionId();
      List<Map.Entry<String, IntSupplier>> codes =
          List.of(
              Map.entry("flush", () -> Analytics.flush(1000)),
              Map.entry("testConnection", () -> Analytics.testConnection("<a/>", t)),
              Map.entry("login", () -> Analytics.login("u", null, t)),
              Map.entry("privacy", Analytics::privacy));
      for (Map.Entry<String, IntSupplier> m : codes) {
        assertStatus(Status.KEST_E_KVA_NOT_OPEN, m.getValue().getAsInt());
      }
      assertEquals(0, t.value());
      // Then open and close, for the round after the close.
      VorlanSession.open(service.document("")).close();
    }
  }

  // The connection test's record reaches the service, with the client data
  // and the number, and a flush sees it delivered.
  @Test
  void testConnectionReachesTheService() {
    try (VorlanSession session = VorlanSession.open(service.document(""))) {
      waitForLocation();
      TransactionId t = new TransactionId();
      assertStatus(Status.KEST_OK, Analytics.testConnection("<probe>7</probe>", t));
      assertTrue(t.value() > 0);
      assertStatus(Status.KEST_OK, Analytics.flush(5000));
      List<TestService.Received> got = service.records();
      assertEquals(1, got.size());
      TestService.Received hello = got.get(0);
      assertEquals("HelloWorld", hello.type());
      assertEquals("KESTNA", hello.field("username"));
      assertEquals("7", hello.field("probe"));
      assertEquals(Long.toString(t.value()), hello.transaction());
      assertStatus(Status.KEST_E_INVALID_UTF8, Analytics.testConnection("a\0b", null));
    }
  }

  // The identifier is the native method's, 20 lower-case hexadecimal
  // digits, the same as the records carry and the same after a reopen.
  @Test
  void computerId() {
    String id;
    try (VorlanSession session = VorlanSession.open(service.document(""))) {
      TextResult result = Analytics.computerId();
      assertStatus(Status.KEST_OK, result.status());
      id = result.text();
      assertTrue(id.matches("[0-9a-f]{20}"), id);
      byte[] raw = new byte[21];
      int n = KVA.KVAGetComputerID(raw);
      assertEquals(id, new String(raw, 0, n, java.nio.charset.StandardCharsets.US_ASCII));
      assertStatus(Status.KEST_OK, Analytics.login("u", null, null));
      assertStatus(Status.KEST_OK, Analytics.flush(5000));
      assertEquals(id, service.records().get(0).field("computerid"));
    }
    try (VorlanSession session = VorlanSession.open(service.document(""))) {
      assertEquals(id, Analytics.computerId().text());
    }
  }

  // The session closes the library once; a failed open says why.
  @Test
  void session() {
    VorlanSession session = VorlanSession.open(service.document(""));
    VorlanException again =
        assertThrows(VorlanException.class, () -> VorlanSession.open(service.document("")));
    assertStatus(Status.KEST_E_ALREADY_OPEN, again.status());
    session.close();
    session.close();
    assertStatus(Status.KEST_E_KVA_NOT_OPEN, Analytics.login("u", null, null));
    VorlanException bad =
        assertThrows(VorlanException.class, () -> VorlanSession.open("<p><KVAEnabled>1</p>"));
    assertStatus(Status.KEST_E_PARAMS_XML, bad.status());
    assertTrue(bad.getMessage().contains("XML corrupt or invalid"), bad.getMessage());
    // Someone else closed it: close() says so.
    VorlanSession other = VorlanSession.open(service.document(""));
    assertStatus(Status.KEST_OK, KEST.KestLibClose());
    VorlanException closed = assertThrows(VorlanException.class, other::close);
    assertStatus(Status.KEST_E_NOT_ACTIVATED, closed.status());
  }

  @Test
  void transactionIdRange() {
    assertThrows(IllegalArgumentException.class, () -> new TransactionId(-1));
    assertThrows(IllegalArgumentException.class, () -> new TransactionId(4294967296L));
    assertEquals(4294967295L, new TransactionId(4294967295L).value());
  }
}

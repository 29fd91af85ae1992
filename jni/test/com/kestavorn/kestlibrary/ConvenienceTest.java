package com.kestavorn.kestlibrary;

import static com.kestavorn.kestlibrary.BindingTest.assertStatus;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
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
      assertEquals(new String(raw, 0, n, java.nio.charset.StandardCharsets.UTF_8), Analytics.version());
      String stats = Analytics.stats();
      assertTrue(stats.length() > 64, stats); // larger than the first array it tries
      assertTrue(stats.contains("<LocationInfo>1</LocationInfo>"), stats);
      assertTrue(stats.trim().endsWith("</KVA Current Statistics>"), stats);
      assertTrue(!Analytics.hostName().isEmpty());
      assertStatus(Status.KEST_OK, Analytics.setPrivacy(true));
      assertEquals(1, Analytics.privacy());
      assertStatus(Status.KEST_E_PRIVACY, Analytics.appStart("u", null, null));
      assertStatus(Status.KEST_OK, Analytics.setPrivacy(false));
      assertEquals(0, Analytics.privacy());
    }
    VorlanException e = assertThrows(VorlanException.class, Analytics::stats);
    assertStatus(Status.KEST_E_KVA_NOT_OPEN, e.status());
    assertTrue(e.getMessage().startsWith("KEST_E_KVA_NOT_OPEN"), e.getMessage());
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

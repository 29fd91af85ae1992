package com.kestavorn.kestlibrary;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.IntSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The native methods of KEST and KVA, against the analytics test service. */
class BindingTest {
  private TestService service;

  @BeforeEach
  void startService() throws Exception {
    service = new TestService();
  }

  @AfterEach
  void stopService() throws Exception {
    service.close();
  }

  /** A text as the native methods take it: its UTF-8 bytes and a zero byte. */
  static byte[] z(String text) {
    return Analytics.bytes(text);
  }

  static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  /** Compares status codes by name. */
  static void assertStatus(int expected, int actual) {
    assertEquals(
        Status.name(expected) + " (" + expected + ")", Status.name(actual) + " (" + actual + ")");
  }

  static Map<String, TestService.Received> byFeature(List<TestService.Received> records) {
    Map<String, TestService.Received> out = new HashMap<>();
    for (TestService.Received r : records) {
      out.put(r.field("featurecode"), r);
    }
    return out;
  }

  static Stream<Arguments> absentTexts() {
    return Stream.of(
        Arguments.of("null", null),
        Arguments.of("empty", new byte[0]),
        Arguments.of("zero byte alone", new byte[] {0}),
        Arguments.of("one byte, no zero", new byte[] {'x'}));
  }

  // A text given as no array, an empty array or a one-byte array is absent:
  // C receives a null pointer and the record holds the placeholder.
  @ParameterizedTest(name = "{0}")
  @MethodSource("absentTexts")
  void absentTextsReachTheLibraryAsNull(String name, byte[] absent) {
    service.open("");
    assertStatus(Status.KEST_OK, KVA.KVAFeatureStart(absent, absent, null, new long[] {-1}));
    assertStatus(Status.KEST_OK, KVA.KVAException(z("u"), z("E1"), absent, null, null));
    List<TestService.Received> got = service.waitForRecords(2);
    assertEquals(2, got.size());
    for (TestService.Received r : got) {
      if (r.type().equals("RecordException")) {
        assertEquals("KESTNA", r.field("description"));
      } else {
        assertEquals("KESTNA", r.field("username"));
        assertEquals("KESTNA", r.field("featurecode"));
      }
    }
  }

  // The bytes are passed as they are, up to the first zero byte or the end
  // of the array; nothing past the array is read.
  @Test
  void textsArePassedAsTheyAreToTheirEnd() {
    service.open("");
    byte[][] users = {
      bytes("abc"), // no zero byte
      {'a', 'b', 0, 'c', 'd', 0},
      z("Grüße"),
      bytes("ünterminated"),
      {'o', 'k'},
    };
    String[] expected = {"abc", "ab", "Grüße", "ünterminated", "ok"};
    for (int i = 0; i < users.length; ++i) {
      assertStatus(Status.KEST_OK, KVA.KVAFeatureStart(users[i], z("f" + i), null, null));
    }
    Map<String, TestService.Received> got = byFeature(service.waitForRecords(users.length));
    for (int i = 0; i < users.length; ++i) {
      assertEquals(expected[i], got.get("f" + i).field("username"), "text " + i);
    }
  }

  static Stream<Arguments> numbers() {
    return Stream.of(
        // element 0 before, after (null: a new number), the record's number
        Arguments.of(-1L, -1L, null),
        Arguments.of(0L, null, null),
        Arguments.of(12345L, 12345L, "12345"),
        Arguments.of(4294967295L, 4294967295L, "4294967295"),
        Arguments.of(-2L, 4294967294L, "4294967294"));
  }

  // -1 stays -1; 0 receives the library's new number, the one the record
  // carries; other numbers are used as they are and written back as
  // non-negative values.
  @ParameterizedTest(name = "{0}")
  @MethodSource("numbers")
  void transactionNumbers(long before, Long after, String inRecord) {
    service.open("");
    long[] number = {before};
    assertStatus(Status.KEST_OK, KVA.KVAFeatureStart(z("u"), z("start"), null, number));
    if (after != null) {
      assertEquals((long) after, number[0]);
    } else {
      assertTrue(number[0] > 0 && number[0] <= 4294967295L, "new number " + number[0]);
    }
    long first = number[0];
    // The same array ties the stop to the start.
    assertStatus(Status.KEST_OK, KVA.KVAFeatureStop(z("u"), z("stop"), null, number));
    assertEquals(first, number[0]);
    Map<String, TestService.Received> got = byFeature(service.waitForRecords(2));
    String startNumber = got.get("start").transaction();
    if (inRecord != null) {
      assertEquals(inRecord, startNumber);
    } else if (before == 0) {
      assertEquals(Long.toString(first), startNumber);
    }
    if (before != -1) {
      assertEquals(startNumber, got.get("stop").transaction());
    }
  }

  // Arguments the native method refuses itself: it returns the code before
  // calling the library, so that nothing is reported, and leaves the number
  // as it was and no exception pending.
  @Test
  void refusedArgumentsReportNothing() {
    service.open("");
    long[][] numbers = {{4294967296L}, {Long.MAX_VALUE}, {}};
    int[] expected = {Status.KEST_E_JNI_RANGE, Status.KEST_E_JNI_RANGE, Status.KEST_E_JNI_MEMORY};
    for (int i = 0; i < numbers.length; ++i) {
      long[] copy = numbers[i].clone();
      assertStatus(expected[i], KVA.KVAFeatureStart(z("u"), z("refused"), null, numbers[i]));
      assertStatus(expected[i], KVA.KVALogin(z("refused"), null, numbers[i]));
      assertArrayEquals(copy, numbers[i]);
    }
    // A null number array is no number.
    assertStatus(Status.KEST_OK, KVA.KVAFeatureStart(z("u"), z("marker"), null, null));
    service.waitForRecords(1);
    List<TestService.Received> got = service.settledRecords();
    assertEquals(1, got.size());
    assertEquals("marker", got.get(0).field("featurecode"));
  }

  // Each event method reaches its own C function with its texts in order.
  @Test
  void eachEventReachesItsFunction() throws Exception {
    service.open("");
    long[] n = {0};
    assertStatus(Status.KEST_OK, KVA.KVAApStart(z("ap-start"), z("<c>1</c>"), n));
    assertStatus(Status.KEST_OK, KVA.KVAApStop(z("ap-stop"), z("<c>2</c>"), n));
    assertStatus(Status.KEST_OK, KVA.KVALogin(z("login"), z("<c>3</c>"), n));
    assertStatus(Status.KEST_OK, KVA.KVALogout(z("logout"), z("<c>4</c>"), n));
    assertStatus(Status.KEST_OK, KVA.KVAFeatureStart(z("f-start"), z("F1"), z("<c>5</c>"), n));
    assertStatus(Status.KEST_OK, KVA.KVAFeatureStop(z("f-stop"), z("F2"), z("<c>6</c>"), n));
    assertStatus(
        Status.KEST_OK, KVA.KVAException(z("exception"), z("E7"), z("went wrong"), z("<c>7</c>"), n));
    assertStatus(
        Status.KEST_OK,
        KVA.KVASysInfo(
            z("sysinfo"), z("de-CH"), z("9.1"), z("Pro"), z("b77"), z("trial"), z("<c>8</c>"), n));
    assertTrue(n[0] > 0);
    Map<String, TestService.Received> got = new HashMap<>();
    for (TestService.Received r : service.waitForRecords(8)) {
      got.put(r.field("username"), r);
    }
    String[][] expected = {
      // user, type, field, value
      {"ap-start", "RecordFeatureStart", "featurecode", "APPLICATION", "1"},
      {"ap-stop", "RecordFeatureEnd", "featurecode", "APPLICATION", "2"},
      {"login", "RecordLogIn", "c", "3", "3"},
      {"logout", "RecordLogOut", "c", "4", "4"},
      {"f-start", "RecordFeatureStart", "featurecode", "F1", "5"},
      {"f-stop", "RecordFeatureEnd", "featurecode", "F2", "6"},
      {"exception", "RecordException", "exceptioncode", "E7", "7"},
      {"sysinfo", "RecordSystemInfo", "applanguage", "de-CH", "8"},
    };
    for (String[] e : expected) {
      TestService.Received r = got.get(e[0]);
      assertTrue(r != null, "no record of " + e[0]);
      assertEquals(e[1], r.type(), e[0]);
      assertEquals(e[3], r.field(e[2]), e[0]);
      assertEquals(e[4], r.field("c"), e[0] + ": client data");
      assertEquals(Long.toString(n[0]), r.transaction(), e[0]);
    }
    assertEquals("went wrong", got.get("exception").field("description"));
    TestService.Received sysInfo = got.get("sysinfo");
    assertEquals("9.1", sysInfo.field("version"));
    assertEquals("Pro", sysInfo.field("edition"));
    assertEquals("b77", sysInfo.field("build"));
    assertEquals("trial", sysInfo.field("productstatus"));
    // The cache order is taken (and is no record of its own).
    long[] order = {0};
    assertStatus(Status.KEST_OK, KVA.KVASendCache(z("cache"), order));
    assertTrue(order[0] > 0);
    // A failure of the C function comes back as its code.
    assertStatus(
        Status.KEST_E_INVALID_UTF8, KVA.KVALogin(new byte[] {'a', 1, 0}, null, new long[] {-1}));
    assertStatus(Status.KEST_E_REGISTRATION_XML, KVA.KVALogout(z("u"), z("<a>"), null));
  }

  // Both names of the connection test queue a "HelloWorld" record with the
  // client data and the number; a failure of the C function comes back as
  // its code.
  @Test
  void connectionTestsReachTheirFunction() {
    service.open("");
    long[] n = {0};
    assertStatus(Status.KEST_OK, KVA.KVATestConnection(z("<c>1</c>"), n));
    long first = n[0];
    assertTrue(first > 0, "new number " + first);
    assertStatus(Status.KEST_OK, KVA.KVATestConnection2(z("<c>2</c>"), n));
    assertEquals(first, n[0]);
    Map<String, TestService.Received> got = new HashMap<>();
    for (TestService.Received r : service.waitForRecords(2)) {
      got.put(r.field("c"), r);
    }
    for (String c : new String[] {"1", "2"}) {
      TestService.Received r = got.get(c);
      assertTrue(r != null, "no record with client data " + c);
      assertEquals("HelloWorld", r.type(), c);
      assertEquals("KESTNA", r.field("username"), c);
      assertEquals(Long.toString(first), r.transaction(), c);
    }
    assertStatus(Status.KEST_E_REGISTRATION_XML, KVA.KVATestConnection(z("<a>"), null));
    assertStatus(Status.KEST_E_INVALID_UTF8, KVA.KVATestConnection2(new byte[] {'a', 1, 0}, null));
  }

  private interface OutputMethod {
    int into(byte[] out);
  }

  static Stream<Arguments> outputMethods() {
    return Stream.of(
        Arguments.of("KVAGetVersion", (OutputMethod) KVA::KVAGetVersion),
        Arguments.of("KVAGetHostName", (OutputMethod) KVA::KVAGetHostName),
        Arguments.of("KVAGetStats", (OutputMethod) KVA::KVAGetStats),
        Arguments.of("KVAGetComputerID", (OutputMethod) KVA::KVAGetComputerID));
  }

  // The text and its zero byte go to the start of the array, the rest stays
  // as it was; an array one byte short is left alone.
  @ParameterizedTest(name = "{0}")
  @MethodSource("outputMethods")
  void outputArrays(String name, OutputMethod method) {
    service.open("");
    // The statistics stay the same while nothing is queued or running.
    service.settledRecords();
    byte[] big = new byte[65536];
    int length = method.into(big);
    assertTrue(length > 0, name + " gave " + length);
    String text = new String(big, 0, length, StandardCharsets.UTF_8);
    if (name.equals("KVAGetVersion")) {
      assertTrue(text.startsWith("Library Version: "), text);
      assertEquals(39, length);
    }
    if (name.equals("KVAGetComputerID")) {
      assertTrue(text.matches("[0-9a-f]{20}"), text);
    }
    // Exactly long enough.
    byte[] exact = new byte[length + 1];
    Arrays.fill(exact, (byte) 0x55);
    assertEquals(length, method.into(exact));
    assertEquals(0, exact[length]);
    assertEquals(text, new String(exact, 0, length, StandardCharsets.UTF_8));
    // Longer: the rest is untouched.
    byte[] longer = new byte[length + 10];
    Arrays.fill(longer, (byte) 0x55);
    assertEquals(length, method.into(longer));
    assertEquals(0, longer[length]);
    for (int i = length + 1; i < longer.length; ++i) {
      assertEquals(0x55, longer[i], "byte " + i);
    }
    // One byte short, empty or none.
    byte[] shorter = new byte[length];
    Arrays.fill(shorter, (byte) 0x55);
    byte[] before = shorter.clone();
    assertStatus(Status.KEST_E_JNI_ALLOC, method.into(shorter));
    assertArrayEquals(before, shorter);
    assertStatus(Status.KEST_E_JNI_ALLOC, method.into(new byte[0]));
    assertStatus(Status.KEST_E_JNI_ALLOC, method.into(null));
  }

  @Test
  void errorMessages() {
    Object[][] cases = {
      {Status.KEST_OK, "No Error"},
      {Status.KEST_E_PRIVACY, "Can't complete due to privacy set"},
      {Status.KEST_E_JNI_MEMORY, "JNI memory error"},
      {Status.KEST_E_JAVA_MEMORY, "Java or JNI memory error"},
      {Status.KEST_E_JNI_RANGE, "Value out of range"},
      {Status.KEST_E_JNI_ALLOC, "JNI memory error"},
      {123456, "Invalid Error Code"},
      {Status.KEST_E_TRANSFER_FIRST - 5, "SOAP transmission error 5"},
    };
    for (Object[] c : cases) {
      assertEquals(c[1], KEST.KestGetErrorMsg((Integer) c[0]), "code " + c[0]);
    }
  }

  // KVAGetPrivacy gives the choice; a refused report leaves a number of 0
  // alone; a value that is no choice is refused and changes nothing.
  @Test
  void privacy() {
    service.open("");
    assertStatus(Status.KEST_OK, KVA.KVASetPrivacy((short) 1));
    assertEquals(1, KVA.KVAGetPrivacy());
    long[] number = {0};
    assertStatus(Status.KEST_E_PRIVACY, KVA.KVAFeatureStart(z("u"), z("f"), null, number));
    assertEquals(0, number[0]);
    assertStatus(Status.KEST_E_INVALID_PARAMETER, KVA.KVASetPrivacy((short) 5));
    assertEquals(1, KVA.KVAGetPrivacy());
    assertStatus(Status.KEST_E_INVALID_PARAMETER, KVA.KVASetPrivacy((short) -1));
    assertEquals(1, KVA.KVAGetPrivacy());
    assertStatus(Status.KEST_OK, KVA.KVASetPrivacy((short) 0));
    assertEquals(0, KVA.KVAGetPrivacy());
  }

  // Without an open library every KVA method says so, and writes nothing.
  @Test
  void beforeOpenAndAfterClose() {
    for (int round = 0; round < 2; ++round) {
      long[] number = {0};
      byte[] out = new byte[100];
      List<IntSupplier> calls = new ArrayList<>();
      calls.add(() -> KVA.KVAApStart(z("u"), null, number));
      calls.add(() -> KVA.KVAApStop(z("u"), null, number));
      calls.add(() -> KVA.KVALogin(z("u"), null, number));
      calls.add(() -> KVA.KVALogout(z("u"), null, number));
      calls.add(() -> KVA.KVAFeatureStart(z("u"), z("f"), null, number));
      calls.add(() -> KVA.KVAFeatureStop(z("u"), z("f"), null, number));
      calls.add(() -> KVA.KVAException(z("u"), z("e"), z("d"), null, number));
      calls.add(() -> KVA.KVASysInfo(z("u"), null, null, null, null, null, null, number));
      calls.add(() -> KVA.KVASendCache(z("u"), number));
      calls.add(() -> KVA.KVATestConnection(null, number));
      calls.add(() -> KVA.KVATestConnection2(null, number));
      calls.add(() -> KVA.KVAFlush(0));
      calls.add(() -> KVA.KVASetPrivacy((short) 0));
      calls.add(() -> KVA.KVAGetPrivacy());
      calls.add(() -> KVA.KVAGetStats(out));
      calls.add(() -> KVA.KVAGetHostName(out));
      calls.add(() -> KVA.KVAGetVersion(out));
      calls.add(() -> KVA.KVAGetComputerID(out));
      for (int i = 0; i < calls.size(); ++i) {
        assertStatus(Status.KEST_E_KVA_NOT_OPEN, calls.get(i).getAsInt());
      }
      assertEquals(0, number[0]);
      assertArrayEquals(new byte[100], out);
      assertStatus(Status.KEST_E_NOT_ACTIVATED, KEST.KestLibClose());
      service.open("");
      assertStatus(Status.KEST_OK, KEST.KestLibClose());
    }
  }

  // The parameter document is copied like any text: one without its zero
  // byte is read to the end of the array.
  @Test
  void opening() {
    byte[] unterminated = bytes(service.document(""));
    assertStatus(Status.KEST_OK, KEST.KestLibOpen(unterminated));
    assertStatus(Status.KEST_E_ALREADY_OPEN, KEST.KestLibOpen(z(service.document(""))));
    assertStatus(Status.KEST_OK, KEST.KestLibClose());
    assertStatus(Status.KEST_E_PARAMS_XML, KEST.KestLibOpen(z("<p><KVAEnabled>1</p>")));
    assertStatus(Status.KEST_E_PARAMS_XML, KEST.KestLibOpen(bytes("<p><KVAEnabled>1</KVAEnabled></p")));
    // An absent document opens the library with every default, the
    // analytics off.
    assertStatus(Status.KEST_OK, KEST.KestLibOpen(new byte[] {0}));
    assertStatus(Status.KEST_E_KVA_NOT_OPEN, KVA.KVALogin(null, null, null));
    assertStatus(Status.KEST_OK, KEST.KestLibClose());
  }

  /** Loads the library in a JVM of its own (see missingLibraryIsNamed). */
  public static final class LoadProbe {
    public static void main(String[] args) {
      System.out.println(KEST.KestGetErrorMsg(0));
    }
  }

  // A JVM that cannot find the library says what to do and where it looked.
  @Test
  void missingLibraryIsNamed() throws Exception {
    String classPath =
        new File(KEST.class.getProtectionDomain().getCodeSource().getLocation().toURI())
            + File.pathSeparator
            + new File(BindingTest.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    ProcessBuilder builder =
        new ProcessBuilder(
            System.getProperty("java.home") + "/bin/java",
            "-Djava.library.path=/nonexistent-vorlan-dir",
            "-cp",
            classPath,
            LoadProbe.class.getName());
    builder.environment().remove("LD_PRELOAD");
    builder.redirectErrorStream(true);
    Process p = builder.start();
    String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS));
    assertTrue(p.exitValue() != 0, output);
    assertTrue(output.contains("libVorlan.so could not be loaded"), output);
    assertTrue(output.contains("java.library.path is now \"/nonexistent-vorlan-dir\""), output);
    // And with it, it loads.
    ProcessBuilder found =
        new ProcessBuilder(
            System.getProperty("java.home") + "/bin/java",
            "-Djava.library.path=" + System.getProperty("java.library.path"),
            "-cp",
            classPath,
            LoadProbe.class.getName());
    found.redirectErrorStream(true);
    Process q = found.start();
    String ok = new String(q.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(q.waitFor(60, TimeUnit.SECONDS));
    assertEquals("No Error\n", ok);
  }
}

package com.kestavorn.kestlibrary;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.Proxy;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.BooleanSupplier;
import java.util.stream.Stream;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Element;
import org.w3c.dom.Node;

/**
 * The project's analytics test service on loopback, strict and recording what it receives, with
 * the library opened against it in a work directory of the test's own. close() closes the
 * library, stops the service, removes the directory and fails the test when the service found
 * fault with any request.
 */
final class TestService implements AutoCloseable {
  /** One request as the service received it. */
  static final class Received {
    final String operation;
    final String record; // the deciphered record, "" for none
    final boolean problems;
    final String line;

    Received(Map<String, Object> json, String line) {
      this.operation = json.get("operation") instanceof String ? (String) json.get("operation") : "";
      this.record = json.get("record") instanceof String ? (String) json.get("record") : "";
      Object p = json.get("problems");
      this.problems = !(p instanceof List) || !((List<?>) p).isEmpty();
      this.line = line;
    }

    /** The record's type attribute. */
    String type() {
      return root().getAttribute("type");
    }

    /** The record's transaction number (its "transactionid" up to the "_" and the time). */
    String transaction() {
      String id = field("transactionid");
      int end = id.indexOf('_');
      return end >= 0 ? id.substring(0, end) : id;
    }

    /** The text of the record's first element `name` at any depth, or "(none)". */
    String field(String name) {
      Node n = root().getElementsByTagName(name).item(0);
      return n != null ? n.getTextContent() : "(none)";
    }

    private Element root() {
      try {
        return DocumentBuilderFactory.newInstance()
            .newDocumentBuilder()
            .parse(new ByteArrayInputStream(record.getBytes(StandardCharsets.UTF_8)))
            .getDocumentElement();
      } catch (Exception e) {
        throw new AssertionError("the record is not XML: " + record, e);
      }
    }
  }

  private final Path dir;
  private final Path recordFile;
  private final Process process;
  private final int port;

  TestService() throws IOException {
    dir = Files.createTempDirectory("vorlan-java-test-");
    recordFile = dir.resolve("requests.jsonl");
    ProcessBuilder builder =
        new ProcessBuilder(
            // Killed with this JVM, also when a sanitizer ends it at once:
            // left running, it would hold the test runner's output open.
            "setpriv",
            "--pdeathsig",
            "KILL",
            "python3",
            System.getProperty("vorlan.testService"),
            "--host",
            "127.0.0.1",
            "--port",
            "0",
            "--record",
            recordFile.toString(),
            "--strict");
    // The sanitizer runtime preloaded into this JVM is no business of the
    // service's.
    builder.environment().remove("LD_PRELOAD");
    builder.redirectError(ProcessBuilder.Redirect.INHERIT);
    process = builder.start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    String line = out.readLine();
    if (line == null || !line.startsWith("listening ")) {
      process.destroy();
      throw new IOException("the test service did not start: " + line);
    }
    port = Integer.parseInt(line.trim().split(" ")[2]);
  }

  Path dir() {
    return dir;
  }

  /** The parameter document: analytics on, the test's work directory, the service as relay. */
  String document(String extra) {
    return "<p><KVAEnabled>1</KVAEnabled><WorkDir>"
        + dir.resolve("work")
        + "</WorkDir><DaemonIP>127.0.0.1</DaemonIP><DaemonPort>"
        + port
        + "</DaemonPort>"
        + extra
        + "</p>";
  }

  /** Opens the library against the service and waits until it knows its location. */
  void open(String extra) {
    int status = KEST.KestLibOpen(BindingTest.z(document(extra)));
    BindingTest.assertStatus(Status.KEST_OK, status);
    assertTrue(waitUntil(() -> statistic("LocationInfo").equals("1")), "no location");
  }

  /** A value of the analytics statistics, "" when they cannot be had. */
  static String statistic(String element) {
    byte[] out = new byte[8192];
    int n = KVA.KVAGetStats(out);
    if (n < 0) {
      return "";
    }
    String text = new String(out, 0, n, StandardCharsets.UTF_8);
    int at = text.indexOf("<" + element + ">");
    if (at < 0) {
      return "";
    }
    at += element.length() + 2;
    return text.substring(at, text.indexOf('<', at));
  }

  /** Polls `done` for up to `limit`; its last answer. */
  static boolean waitUntil(BooleanSupplier done, Duration limit) {
    Instant end = Instant.now().plus(limit);
    while (!done.getAsBoolean()) {
      if (Instant.now().isAfter(end)) {
        return done.getAsBoolean();
      }
      try {
        Thread.sleep(5);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        return false;
      }
    }
    return true;
  }

  static boolean waitUntil(BooleanSupplier done) {
    return waitUntil(done, Duration.ofSeconds(30));
  }

  /** Every request received so far, in order. */
  List<Received> requests() {
    List<Received> out = new ArrayList<>();
    String text;
    try {
      text = Files.exists(recordFile) ? Files.readString(recordFile) : "";
    } catch (IOException e) {
      throw new AssertionError(e);
    }
    // A request whose line the service is still writing is not read yet.
    text = text.substring(0, text.lastIndexOf('\n') + 1);
    for (String line : text.split("\n")) {
      if (!line.isEmpty()) {
        @SuppressWarnings("unchecked")
        Map<String, Object> json = (Map<String, Object>) new Json(line).value();
        out.add(new Received(json, line));
      }
    }
    return out;
  }

  /** The records (not location requests) received so far. */
  List<Received> records() {
    List<Received> out = new ArrayList<>();
    for (Received r : requests()) {
      if (!r.operation.equals("GetLocation")) {
        out.add(r);
      }
    }
    return out;
  }

  /** Waits for `n` records and returns them all. */
  List<Received> waitForRecords(int n) {
    waitUntil(() -> records().size() >= n);
    return records();
  }

  /**
   * Waits until the library's workers have nothing queued or running, then returns the records:
   * what a call reported has arrived by then.
   */
  List<Received> settledRecords() {
    assertTrue(
        waitUntil(
            () ->
                statistic("Queued Jobs").equals("0")
                    && statistic("Running Jobs").equals("0")
                    && statistic("Current Cache Que Len").equals("0")),
        "the library's workers did not settle");
    return records();
  }

  /** How many requests the service has recorded, asked of the service itself. */
  long recordedCount() throws IOException {
    HttpURLConnection c =
        (HttpURLConnection)
            new URL("http://127.0.0.1:" + port + "/control").openConnection(Proxy.NO_PROXY);
    try (InputStream in = c.getInputStream()) {
      @SuppressWarnings("unchecked")
      Map<String, Object> json =
          (Map<String, Object>) new Json(new String(in.readAllBytes(), StandardCharsets.UTF_8)).value();
      return ((Number) json.get("recorded")).longValue();
    } finally {
      c.disconnect();
    }
  }

  /** Changes how the service answers (a JSON object, see the service's README). */
  void control(String json) throws IOException {
    HttpURLConnection c =
        (HttpURLConnection)
            new URL("http://127.0.0.1:" + port + "/control").openConnection(Proxy.NO_PROXY);
    c.setRequestMethod("POST");
    c.setDoOutput(true);
    try (OutputStream out = c.getOutputStream()) {
      out.write(json.getBytes(StandardCharsets.UTF_8));
    }
    if (c.getResponseCode() != 200) {
      fail("control " + json + ": HTTP " + c.getResponseCode());
    }
    c.disconnect();
  }

  @Override
  public void close() throws IOException {
    KEST.KestLibClose();
    process.destroy();
    try {
      process.waitFor();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    List<Received> all = requests();
    List<Received> faulty = new ArrayList<>();
    for (Received r : all) {
      if (r.problems) {
        faulty.add(r);
      }
    }
    try (Stream<Path> paths = Files.walk(dir)) {
      paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    }
    if (!faulty.isEmpty()) {
      fail(
          "The service found fault with "
              + faulty.size()
              + " of "
              + all.size()
              + " requests; the first: "
              + faulty.get(0).line);
    }
  }

  /** Just enough of a JSON reader for the service's record lines. */
  static final class Json {
    private final String text;
    private int at;

    Json(String text) {
      this.text = text;
    }

    Object value() {
      skipBlanks();
      char c = text.charAt(at);
      switch (c) {
        case '{':
          return object();
        case '[':
          return array();
        case '"':
          return string();
        case 't':
          at += 4;
          return Boolean.TRUE;
        case 'f':
          at += 5;
          return Boolean.FALSE;
        case 'n':
          at += 4;
          return null;
        default:
          return number();
      }
    }

    private Map<String, Object> object() {
      Map<String, Object> out = new LinkedHashMap<>();
      ++at;
      skipBlanks();
      if (text.charAt(at) == '}') {
        ++at;
        return out;
      }
      while (true) {
        skipBlanks();
        String key = string();
        skipBlanks();
        ++at; // ':'
        out.put(key, value());
        skipBlanks();
        if (text.charAt(at++) == '}') {
          return out;
        }
      }
    }

    private List<Object> array() {
      List<Object> out = new ArrayList<>();
      ++at;
      skipBlanks();
      if (text.charAt(at) == ']') {
        ++at;
        return out;
      }
      while (true) {
        out.add(value());
        skipBlanks();
        if (text.charAt(at++) == ']') {
          return out;
        }
      }
    }

    private String string() {
      StringBuilder out = new StringBuilder();
      ++at;
      while (true) {
        char c = text.charAt(at++);
        if (c == '"') {
          return out.toString();
        }
        if (c != '\\') {
          out.append(c);
          continue;
        }
        char e = text.charAt(at++);
        switch (e) {
          case 'n':
            out.append('\n');
            break;
          case 't':
            out.append('\t');
            break;
          case 'r':
            out.append('\r');
            break;
          case 'b':
            out.append('\b');
            break;
          case 'f':
            out.append('\f');
            break;
          case 'u':
            out.append((char) Integer.parseInt(text.substring(at, at + 4), 16));
            at += 4;
            break;
          default:
            out.append(e);
        }
      }
    }

    private Number number() {
      int start = at;
      while (at < text.length() && "+-0123456789.eE".indexOf(text.charAt(at)) >= 0) {
        ++at;
      }
      String n = text.substring(start, at);
      if (n.contains(".") || n.contains("e") || n.contains("E")) {
        return Double.parseDouble(n);
      }
      return Long.parseLong(n);
    }

    private void skipBlanks() {
      while (at < text.length() && Character.isWhitespace(text.charAt(at))) {
        ++at;
      }
    }
  }
}

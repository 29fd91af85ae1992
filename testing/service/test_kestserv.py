"""Tests of the analytics service stand-in (kestserv.py).

Run with: python3 -m unittest discover -s testing/service
"""

import hashlib
import http.client
import io
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kestserv  # noqa: E402

SOAP = "http://www.w3.org/2003/05/soap-envelope"
SVC = "http://services.kestavorn.example/KestActServ"
AGENT = "KestavornKVA/4.0.0.29"
ROOT_PREFIXES = ["SOAP-ENV", "SOAP-ENC", "xsi", "xsd",
                 "KestActServ", "KestActServ2", "KestActServ3"]


def library_id(customer, product):
    """The library identifier, computed here from its definition."""
    text = ("%05u%05u" % (customer, product)).encode("ascii")
    key = b"Vn4rQ8zKt2Lw7Xp1Hc9MbS"[:10]
    return bytes(t ^ k for t, k in zip(text, key)).hex()


def envelope(operation, xml_data=None, lib_id=None, library_information=AGENT,
             header_information="0", parms=None, body=None, root_attrs=None):
    """A request envelope as the library writes it; pieces can be replaced
    to build faulty variants."""
    if lib_id is None:
        lib_id = library_id(42, 7)
    if root_attrs is None:
        root_attrs = (
            ' xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:SOAP-ENC="http://www.w3.org/2003/05/soap-encoding"'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
            ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
            ' xmlns:KestActServ="http://services.kestavorn.example/KestActServ"'
            ' xmlns:KestActServ2="http://services.kestavorn.example/KestActServSoap"'
            ' xmlns:KestActServ3="http://services.kestavorn.example/KestActServSoap12"')
    if parms is None:
        parms = ('<SOAPKestParms xmlns="%s">'
                 '<libraryInformation>%s</libraryInformation>'
                 '<libraryID>%s</libraryID>'
                 '<headerInformation>%s</headerInformation>'
                 '</SOAPKestParms>' % (SVC, library_information, lib_id,
                                       header_information))
    if body is None:
        if xml_data is None:
            body = "<KestActServ:%s/>" % operation
        else:
            body = ("<KestActServ:%s><KestActServ:XMLData><![CDATA[%s]]>"
                    "</KestActServ:XMLData></KestActServ:%s>"
                    % (operation, xml_data, operation))
    text = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SOAP-ENV:Envelope%s>\n'
            '  <SOAP-ENV:Header>%s</SOAP-ENV:Header>\n'
            '  <SOAP-ENV:Body>%s</SOAP-ENV:Body>\n'
            '</SOAP-ENV:Envelope>\n' % (root_attrs, parms, body))
    return text.encode("utf-8")


def request_headers(operation):
    return {
        "User-Agent": AGENT,
        "Connection": "close",
        "Content-Type": 'application/soap+xml; charset=utf-8; '
                        'action="%s/%s"' % (SVC, operation),
    }


# ---------------------------------------------------------------------------
# Cipher


class CipherTest(unittest.TestCase):
    KNOWN = [
        (b"ab", "000000000000000000",
         "7afa303030303030303030303030303030303030"),
        (b"<vorlanserver/>", "123456789012345678",
         "743725d47cbf6d8fce50de87bd05d831"
         "3233343536373839303132333435363738"),
        (b"x" * 70, "314159265358979323",
         "242499f6901f0d44b73c34633b7d1e353beb9006f02bf12301e09d0c54012ab5"
         "13cc5f704ac6270781812e39b22898e0c4b08ccd5bac15aafa722526f8bfe131"
         "7947ac4695d9333134313539323635333538393739333233"),
    ]

    def test_known_answers(self):
        for plain, salt, hex_text in self.KNOWN:
            with self.subTest(plain=plain[:16], salt=salt):
                self.assertEqual(kestserv.encipher(plain, salt), hex_text)
                self.assertEqual(kestserv.decipher(hex_text), plain)

    def test_round_trip(self):
        cases = [b"a", b"\x00" * 31, bytes(range(32)), bytes(range(33)),
                 "<r>\u00e9\u4e2d</r>".encode("utf-8"), os.urandom(64),
                 os.urandom(1000)]
        for plain in cases:
            with self.subTest(length=len(plain)):
                text = kestserv.encipher(plain)
                self.assertRegex(text, r"^[0-9a-f]+$")
                self.assertEqual(len(text), 2 * len(plain) + 36)
                self.assertRegex(bytes.fromhex(text[-36:]).decode("ascii"),
                                 r"^[0-9]{18}$")
                self.assertEqual(kestserv.decipher(text), plain)

    def test_fresh_salt_each_time(self):
        texts = {kestserv.encipher(b"same text") for _ in range(5)}
        self.assertEqual(len(texts), 5)

    def test_decipher_edge_cases(self):
        ab = self.KNOWN[0][2]
        cases = [
            ("empty", "", None),
            ("none", None, None),
            ("36 characters", "3" * 36, None),
            ("salt only, odd", "3" * 37, b""),
            ("upper case", ab.upper(), b"ab"),
            ("odd last character dropped", ab + "f", b"ab"),
            # "7a" -> "7g": g counts as 0, the same as "70".
            ("non-hex is nibble 0", "7g" + ab[2:],
             kestserv.decipher("70" + ab[2:])),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(kestserv.decipher(text), expected)
        self.assertNotEqual(kestserv.decipher("70" + ab[2:]), b"ab")

    def test_hostile_texts_read_as_the_library_reads_them(self):
        # Answers of the library's payloadDecipher (None: KEST_E_CIPHER_KEY).
        # It reads bytes: a character beyond ASCII is two or three of them,
        # each counting as the nibble 0, whatever digit the character is.
        ab = self.KNOWN[0][2]
        salt = ab[4:]
        cases = [
            ("Arabic-Indic digits", "\u0663\u0663" + ab, bytes.fromhex("1b980736")),
            ("a full-width digit", "7\uff13fa" + salt, bytes.fromhex("6b9887")),
            ("a superscript digit", "7\u00b2fa" + salt, bytes.fromhex("203b")),
            ("a NUL byte in the salt", ab[:38] + "00", None),
            ("a non-hex pair in the salt", ab[:38] + "zz", None),
            ("a digit of another script in the salt", ab[:38] + "\u0663", None),
            ("odd in characters, even in bytes", ab + "\u0663", None),
            ("a non-hex nibble in the salt", ab[:38] + "z1", bytes.fromhex("3aec")),
            ("a salt that is not digits", ab[:38] + "41", bytes.fromhex("72ad")),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(kestserv.decipher(text), expected)
                self.assertEqual(kestserv.decipher(text.encode("utf-8")), expected)

    def test_keystream_follows_sha256_of_key_and_counter(self):
        salt = b"271828182845904523"
        key = b"739104826351907264" + salt
        stream = b"".join(hashlib.sha256(key + i.to_bytes(8, "big")).digest()
                          for i in range(3))
        plain = bytes(range(80))
        expected = bytes(p ^ s for p, s in zip(plain, stream)) + salt
        self.assertEqual(kestserv.encipher(plain, salt.decode()), expected.hex())

    def test_bad_salt_refused(self):
        for salt in ["12345", "12345678901234567x", "1" * 19]:
            with self.subTest(salt=salt):
                with self.assertRaises(ValueError):
                    kestserv.encipher(b"x", salt)


# ---------------------------------------------------------------------------
# Library identifier


class LibraryIdTest(unittest.TestCase):
    def test_known_value(self):
        expected = library_id(42, 7)
        self.assertEqual(len(expected), 20)
        self.assertEqual(kestserv.encode_library_id(42, 7), expected)
        self.assertEqual(kestserv.decode_library_id(expected), (42, 7))

    def test_table(self):
        cases = [
            (library_id(0, 0), (0, 0)),
            (library_id(99999, 65535), (99999, 65535)),
            (library_id(12345, 1), (12345, 1)),
            ("KESTNA", (None, None)),
            ("", (None, None)),
            (None, (None, None)),
            (library_id(42, 7)[:18], (None, None)),
            ("zz" + library_id(42, 7)[2:], (None, None)),
            ("00" * 10, (None, None)),  # XOR with the key gives no digits
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(kestserv.decode_library_id(text), expected)


# ---------------------------------------------------------------------------
# Request checks (no server)


class ExamineTest(unittest.TestCase):
    def test_well_formed(self):
        record = "<featurestart><name>Print</name></featurestart>"
        info = kestserv.examine_envelope(
            envelope("RecordFeatureStart", kestserv.encipher(record)))
        self.assertEqual(info["problems"], [])
        self.assertEqual(info["operation"], "RecordFeatureStart")
        self.assertEqual(info["library_information"], AGENT)
        self.assertEqual(info["library_id"], library_id(42, 7))
        self.assertEqual(info["header_information"], "0")
        self.assertEqual(info["xmlns_order"], ROOT_PREFIXES)
        self.assertTrue(info["xmldata_cdata"])
        self.assertEqual(info["record"], record)

    def test_get_location_and_no_library_id(self):
        info = kestserv.examine_envelope(envelope("GetLocation", lib_id="KESTNA"))
        self.assertEqual(info["problems"], [])
        self.assertEqual(info["operation"], "GetLocation")
        self.assertIsNone(info["record"])

    def test_xmlns_order_as_written(self):
        attrs = (' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
                 ' xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope"'
                 " xmlns:KestActServ='http://services.kestavorn.example/KestActServ'")
        info = kestserv.examine_envelope(
            envelope("RecordLogin", kestserv.encipher("x"), root_attrs=attrs))
        self.assertEqual(info["xmlns_order"], ["xsd", "SOAP-ENV", "KestActServ"])

    def test_faulty_envelopes(self):
        # A fixed salt: with a random one the eight hex digits of the record
        # are now and then all decimal, and its upper-case form is itself.
        good = kestserv.encipher("<r/>", salt="987654321098765432")
        self.assertNotEqual(good.upper(), good)
        parms = ('<SOAPKestParms xmlns="%s"><libraryInformation>%s'
                 '</libraryInformation><libraryID>%s</libraryID>'
                 '<headerInformation>0</headerInformation></SOAPKestParms>')
        cases = [
            ("empty body", b"", "empty"),
            ("not XML", b"<?xml version='1.0'?><a><b></a>", "not well-formed"),
            ("no declaration",
             envelope("RecordAppStart", good).split(b"\n", 1)[1], "declaration"),
            ("doctype",
             envelope("RecordAppStart", good).replace(
                 b"\n", b'\n<!DOCTYPE x [<!ENTITY e "e">]>\n', 1),
             "document type"),
            ("root not SOAP 1.2",
             envelope("RecordAppStart", good).replace(
                 b"http://www.w3.org/2003/05/soap-envelope",
                 b"http://schemas.xmlsoap.org/soap/envelope/"),
             "root element"),
            ("no header",
             envelope("RecordAppStart", good).replace(
                 envelope("RecordAppStart", good).split(b"<SOAP-ENV:Header>")[1]
                 .split(b"</SOAP-ENV:Header>")[0], b"").replace(
                     b"<SOAP-ENV:Header></SOAP-ENV:Header>", b""),
             "Envelope holds"),
            ("parms prefixed",
             envelope("RecordAppStart", good, parms=(
                 '<KestActServ:SOAPKestParms><KestActServ:libraryInformation>%s'
                 '</KestActServ:libraryInformation><KestActServ:libraryID>%s'
                 '</KestActServ:libraryID><KestActServ:headerInformation>0'
                 '</KestActServ:headerInformation></KestActServ:SOAPKestParms>'
                 % (AGENT, library_id(1, 2)))),
             "default namespace"),
            ("parms out of order",
             envelope("RecordAppStart", good, parms=(
                 '<SOAPKestParms xmlns="%s"><libraryID>%s</libraryID>'
                 '<libraryInformation>%s</libraryInformation>'
                 '<headerInformation>0</headerInformation></SOAPKestParms>'
                 % (SVC, library_id(1, 2), AGENT))),
             "SOAPKestParms holds"),
            ("parms in no namespace",
             envelope("RecordAppStart", good, parms=(
                 parms.replace(' xmlns="%s"', "") % (AGENT, library_id(1, 2)))),
             "the Header holds"),
            ("wrong library information",
             envelope("RecordAppStart", good, library_information="Other/1.0"),
             "libraryInformation"),
            ("upper-case library ID",
             envelope("RecordAppStart", good, lib_id=library_id(1, 2).upper()),
             "libraryID"),
            ("library ID not digits",
             envelope("RecordAppStart", good, lib_id="00" * 10), "libraryID"),
            ("header information not a number",
             envelope("RecordAppStart", good, header_information="x"),
             "headerInformation"),
            ("two operations",
             envelope("RecordAppStart", body=(
                 "<KestActServ:RecordAppStart/><KestActServ:RecordAppStop/>")),
             "Body holds 2"),
            ("operation in wrong namespace",
             envelope("RecordAppStart", body=(
                 '<RecordAppStart xmlns="urn:other"><XMLData>%s</XMLData>'
                 '</RecordAppStart>' % good)),
             "the operation RecordAppStart is in namespace urn:other"),
            ("no XMLData",
             envelope("RecordAppStart", body="<KestActServ:RecordAppStart/>"),
             "RecordAppStart holds nothing"),
            ("XMLData with a sibling",
             envelope("RecordAppStart", body=(
                 "<KestActServ:RecordAppStart><KestActServ:XMLData>%s"
                 "</KestActServ:XMLData><KestActServ:More/>"
                 "</KestActServ:RecordAppStart>" % good)),
             "RecordAppStart holds"),
            ("two CDATA sections",
             envelope("RecordAppStart", body=(
                 "<KestActServ:RecordAppStart><KestActServ:XMLData>"
                 "<![CDATA[%s]]><![CDATA[%s]]></KestActServ:XMLData>"
                 "</KestActServ:RecordAppStart>" % (good[:40], good[40:]))),
             "CDATA sections"),
            ("XMLData too short", envelope("RecordAppStart", "ab" * 18),
             "does not decipher"),
            ("XMLData upper case", envelope("RecordAppStart", good.upper()),
             "lower-case"),
            ("salt not digits",
             envelope("RecordAppStart", good[:-36] + "41" * 18), "salt"),
            ("GetLocation not empty",
             envelope("GetLocation", body=(
                 "<KestActServ:GetLocation><KestActServ:XMLData>%s"
                 "</KestActServ:XMLData></KestActServ:GetLocation>" % good)),
             "GetLocation is not empty"),
        ]
        for name, body, fragment in cases:
            with self.subTest(name):
                problems = kestserv.examine_envelope(body)["problems"]
                self.assertTrue(any(fragment in p for p in problems),
                                "%r not in %r" % (fragment, problems))

    def test_headers(self):
        good = request_headers("RecordAppStop")
        good["Host"] = "127.0.0.1:1"
        cases = [
            ("good", {}, "RecordAppStop", None),
            ("other agent", {"User-Agent": "curl/8"}, "RecordAppStop", "User-Agent"),
            ("no agent", {"User-Agent": None}, "RecordAppStop", "User-Agent"),
            ("keep-alive", {"Connection": "keep-alive"}, "RecordAppStop", "Connection"),
            ("expect", {"Expect": "100-continue"}, "RecordAppStop", "Expect"),
            ("no host", {"Host": None}, "RecordAppStop", "Host"),
            ("action differs", {}, "RecordAppStart", "action names"),
            ("SOAP 1.1 type", {"Content-Type": "text/xml; charset=utf-8"},
             "RecordAppStop", "Content-Type"),
            ("charset missing",
             {"Content-Type": 'application/soap+xml; action="%s/RecordAppStop"' % SVC},
             "RecordAppStop", "Content-Type"),
        ]
        for name, change, operation, fragment in cases:
            with self.subTest(name):
                headers = dict(good)
                for k, v in change.items():
                    if v is None:
                        headers.pop(k)
                    else:
                        headers[k] = v
                action, expect, problems = kestserv.examine_headers(
                    "POST", "HTTP/1.1", headers, operation)
                self.assertEqual(expect, "Expect" in headers)
                if fragment is None:
                    self.assertEqual(problems, [])
                    self.assertEqual(action, "RecordAppStop")
                else:
                    self.assertTrue(any(fragment in p for p in problems),
                                    "%r not in %r" % (fragment, problems))

    def test_header_view_answers_as_the_message_does(self):
        raw = (b"User-Agent: a\r\nuser-agent: b\r\nCONTENT-type: t\r\n"
               b"Expect:\r\nX-Folded: one\r\n two\r\n\r\n")
        message = http.client.parse_headers(io.BytesIO(raw))
        view = kestserv.HeaderView(message.items())
        for name in ["User-Agent", "USER-AGENT", "Content-Type", "Expect",
                     "x-folded", "Host"]:
            with self.subTest(name):
                self.assertEqual(view.get(name), message.get(name))
        self.assertEqual(view.get("Host", "none"), "none")

    def test_connection_header_of_a_keeping_client(self):
        # A client that keeps its connections sends no Connection header;
        # every other header is checked as before.
        headers = request_headers("RecordAppStop")
        headers["Host"] = "127.0.0.1:1"
        cases = [
            ("none", None, None),
            ("close", "close", "expected none"),
            ("keep-alive", "keep-alive", "expected none"),
        ]
        for name, value, fragment in cases:
            with self.subTest(name):
                h = dict(headers)
                h.pop("Connection")
                if value is not None:
                    h["Connection"] = value
                _, _, problems = kestserv.examine_headers(
                    "POST", "HTTP/1.1", h, "RecordAppStop", keep_alive=True)
                if fragment is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(fragment in p for p in problems), problems)
        h = dict(headers)
        h["User-Agent"] = "curl/8"
        h.pop("Connection")
        _, _, problems = kestserv.examine_headers(
            "POST", "HTTP/1.1", h, "RecordAppStop", keep_alive=True)
        self.assertTrue(any("User-Agent" in p for p in problems), problems)


    def test_http_version(self):
        headers = request_headers("RecordAppStop")
        headers["Host"] = "127.0.0.1:1"
        cases = [
            ("HTTP/1.1", None, True),
            ("HTTP/1.0", None, False),
            ("HTTP/0.9", None, False),
            # Through a proxy, the hop to the service may be HTTP/1.0.
            ("HTTP/1.1", "1.1 proxy (tinyproxy/1.11.1)", True),
            ("HTTP/1.0", "1.0 proxy (tinyproxy/1.11.1)", True),
            ("HTTP/0.9", "1.1 proxy (tinyproxy/1.11.1)", False),
        ]
        for version, via, right in cases:
            with self.subTest(version=version, via=via):
                h = dict(headers)
                if via is not None:
                    h["Via"] = via
                _, _, problems = kestserv.examine_headers(
                    "POST", version, h, "RecordAppStop")
                if right:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any("HTTP version is " + version in p
                                        for p in problems), problems)


# ---------------------------------------------------------------------------
# The running server


class Running:
    """kestserv.py started in a subprocess on a free port."""

    def __init__(self, directory, *extra, stderr_path=None):
        self.record_path = os.path.join(directory, "record-%d.jsonl" % id(self))
        self.port_file = os.path.join(directory, "port-%d" % id(self))
        # Its standard error goes to stderr_path when given.
        err = open(stderr_path, "w") if stderr_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "kestserv.py"), "--host",
                 "127.0.0.1", "--port", "0", "--record", self.record_path,
                 "--port-file", self.port_file] + list(extra),
                stdout=subprocess.PIPE, stderr=err, text=True)
        finally:
            if stderr_path:
                err.close()
        try:
            line = self.proc.stdout.readline().split()
            if line[:2] != ["listening", "127.0.0.1"]:
                raise RuntimeError("server did not start: %r" % line)
            self.port = int(line[2])
            with open(self.port_file) as f:
                if int(f.read()) != self.port:
                    raise RuntimeError("port file disagrees")
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            raise

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = "did not stop"
        self.proc.stdout.close()
        return rc

    def records(self):
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


class HTTP10Connection(http.client.HTTPConnection):
    _http_vsn = 10
    _http_vsn_str = "HTTP/1.0"


def post(port, operation, body, headers=None, context=None, path="/KestActServ",
         http10=False):
    if http10:
        conn = HTTP10Connection("127.0.0.1", port, timeout=30)
    elif context is None:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                           context=context)
    try:
        conn.request("POST", path, body,
                     headers if headers is not None else request_headers(operation))
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def control(port, settings=None, context=None):
    if context is None:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                           context=context)
    try:
        if settings is None:
            conn.request("GET", "/control")
        else:
            conn.request("POST", "/control", json.dumps(settings),
                         {"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def result_text(body, operation):
    root = ET.fromstring(body)
    result = root.find("{%s}Body/{%s}%sResponse/{%s}%sResult"
                       % (SOAP, SVC, operation, SVC, operation))
    return None if result is None else (result.text or "")


def inner(body, operation):
    plain = kestserv.decipher(result_text(body, operation))
    return ET.fromstring(plain)


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestserv-test-")
        cls.server = Running(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        status, _ = control(self.server.port, {"mode": "normal"})
        self.assertEqual(status, 200)

    def test_well_formed_request_recorded_and_answered(self):
        record = "<appstart><name>Demo \u00e9</name></appstart>"
        body = envelope("RecordFeatureStart", kestserv.encipher(record))
        before = len(self.server.records())
        status, headers, reply = post(self.server.port, "RecordFeatureStart", body)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/soap+xml; charset=utf-8")
        self.assertEqual(headers["Connection"], "close")
        self.assertTrue(reply.startswith(b'<?xml version="1.0" encoding="utf-8"?>'))
        doc = inner(reply, "RecordFeatureStart")
        self.assertEqual(doc.tag, "vorlanserver")
        self.assertEqual(doc.findtext("returnvalue"), "0")
        self.assertIsNone(doc.find("errormessage"))
        self.assertIsNone(doc.find("KestavornDaemon"))

        records = self.server.records()
        self.assertEqual(len(records), before + 1)
        r = records[-1]
        self.assertEqual(r["path"], "/KestActServ")
        self.assertEqual(r["method"], "POST")
        self.assertEqual(r["headers"]["User-Agent"], AGENT)
        self.assertEqual(r["headers"]["Connection"], "close")
        self.assertFalse(r["expect_header_present"])
        self.assertEqual(r["operation"], "RecordFeatureStart")
        self.assertEqual(r["action_operation"], "RecordFeatureStart")
        self.assertEqual(r["library_information"], AGENT)
        self.assertEqual(r["library_id"], library_id(42, 7))
        self.assertEqual((r["customer_id"], r["product_id"]), (42, 7))
        self.assertEqual(r["header_information"], "0")
        self.assertEqual(r["xmlns_order"], ROOT_PREFIXES)
        self.assertEqual(r["record"], record)
        self.assertEqual(r["problems"], [])
        self.assertEqual(r["mode"], "normal")
        self.assertIsInstance(r["time"], float)

    def test_faulty_request_recorded_with_problems(self):
        body = envelope("RecordLogin", kestserv.encipher("<x/>"), lib_id="KESTNA")
        headers = request_headers("RecordLogout")
        headers["Expect"] = "100-continue"
        status, _, reply = post(self.server.port, "RecordLogin", body, headers,
                                path="/")
        self.assertEqual(status, 200)
        r = self.server.records()[-1]
        self.assertEqual(r["path"], "/")
        self.assertTrue(r["expect_header_present"])
        self.assertEqual((r["customer_id"], r["product_id"]), (None, None))
        self.assertEqual(r["action_operation"], "RecordLogout")
        self.assertEqual(r["operation"], "RecordLogin")
        self.assertTrue(any("Expect" in p for p in r["problems"]))
        self.assertTrue(any("action names" in p for p in r["problems"]))

    def test_modes(self):
        xml_data = kestserv.encipher("<r/>")

        def no_echo(status, headers, body):
            self.assertIsNone(inner(body, "RecordAppStop").find("echo"))

        def fault(status, headers, body):
            self.assertEqual(status, 500)
            root = ET.fromstring(body)
            f = root.find("{%s}Body/{%s}Fault" % (SOAP, SOAP))
            self.assertIsNotNone(f)
            self.assertEqual(f.findtext("{%s}Code/{%s}Value" % (SOAP, SOAP)),
                             "soap:Receiver")
            self.assertEqual(f.findtext("{%s}Reason/{%s}Text" % (SOAP, SOAP)),
                             "Server was unable to process request")
            self.assertNotIn(b"Result", body)

        def not_xml(status, headers, body):
            self.assertEqual(status, 200)
            self.assertTrue(body)
            with self.assertRaises(ET.ParseError):
                ET.fromstring(body)

        def empty_body(status, headers, body):
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Length"], "0")
            self.assertEqual(body, b"")

        def relay(status, headers, body):
            doc = inner(body, "RecordAppStop")
            self.assertEqual(doc.findtext("returnvalue"), "-5")
            self.assertEqual(doc.findtext("KestavornDaemon"), "1")
            self.assertTrue(doc.findtext("errormessage"))

        def location(status, headers, body):
            doc = inner(body, "GetLocation")
            self.assertEqual(doc.findtext("returnvalue"), "0")
            self.assertEqual(doc.findtext("location/countryid"), "99")
            self.assertEqual(doc.findtext("location/country"), "Utopia")
            self.assertEqual(doc.findtext("location/zipcode"), "12345")

        def no_location(status, headers, body):
            doc = inner(body, "GetLocation")
            self.assertEqual(doc.findtext("returnvalue"), "0")
            self.assertIsNone(doc.find("location"))

        def returnvalue_00(status, headers, body):
            doc = inner(body, "RecordAppStop")
            self.assertEqual(doc.findtext("returnvalue"), "00")
            self.assertIsNone(doc.find("errormessage"))

        def returnvalue_error(status, headers, body):
            doc = inner(body, "RecordAppStop")
            self.assertEqual(doc.findtext("returnvalue"), "abc")
            self.assertEqual(doc.findtext("errormessage"), "go away")

        def no_returnvalue(status, headers, body):
            doc = inner(body, "RecordAppStop")
            self.assertIsNone(doc.find("returnvalue"))

        def bad_cipher(status, headers, body):
            text = result_text(body, "RecordAppStop")
            self.assertEqual(text, "zz")
            self.assertIsNone(kestserv.decipher(text))

        def empty_result(status, headers, body):
            self.assertEqual(result_text(body, "RecordAppStop"), "")

        def doctype(status, headers, body):
            self.assertEqual(status, 200)
            head = body[:200]
            self.assertIn(b'<!DOCTYPE soap:Envelope [<!ENTITY a "aaaa', head)
            self.assertGreaterEqual(body.count(b"&a;"), 100)

        def inner_doctype(status, headers, body):
            plain = kestserv.decipher(result_text(body, "RecordAppStop"))
            self.assertIn(b"<!DOCTYPE vorlanserver [<!ENTITY a", plain)
            self.assertIn(b"&a;", plain)

        def echoed(status, headers, body):
            self.assertEqual(inner(body, "RecordAppStop").findtext("echo"), "<r/>")

        def delayed(status, headers, body):
            self.assertEqual(inner(body, "RecordAppStop").findtext("returnvalue"), "0")

        def huge(status, headers, body):
            self.assertEqual(status, 200)
            self.assertEqual(len(body), 3 * 1024 * 1024)
            self.assertTrue(body.startswith(b"<?xml"))

        cases = [
            ({"mode": "normal"}, "RecordAppStop", no_echo),
            ({"mode": "fault"}, "RecordAppStop", fault),
            ({"mode": "not-xml"}, "RecordAppStop", not_xml),
            ({"mode": "empty-body"}, "RecordAppStop", empty_body),
            ({"mode": "relay", "returnvalue": "-5"}, "RecordAppStop", relay),
            ({"mode": "normal", "countryid": "99"}, "GetLocation", location),
            ({"mode": "normal", "returnvalue": "00"}, "RecordAppStop", returnvalue_00),
            ({"mode": "normal", "returnvalue": "abc", "errormessage": "go away"},
             "RecordAppStop", returnvalue_error),
            ({"mode": "no-returnvalue"}, "RecordAppStop", no_returnvalue),
            ({"mode": "no-location"}, "GetLocation", no_location),
            ({"mode": "bad-cipher"}, "RecordAppStop", bad_cipher),
            ({"mode": "empty-result"}, "RecordAppStop", empty_result),
            ({"mode": "doctype"}, "RecordAppStop", doctype),
            ({"mode": "inner-doctype"}, "RecordAppStop", inner_doctype),
            ({"mode": "delay", "seconds": 0.05}, "RecordAppStop", delayed),
            ({"mode": "normal", "echo": True}, "RecordAppStop", echoed),
            ({"mode": "huge"}, "RecordAppStop", huge),
        ]
        for settings, operation, check in cases:
            with self.subTest(settings=settings):
                status, current = control(self.server.port, settings)
                self.assertEqual(status, 200)
                self.assertEqual(current["mode"], settings["mode"])
                body = envelope(operation, None if operation == "GetLocation"
                                else xml_data)
                check(*post(self.server.port, operation, body))
                self.assertEqual(self.server.records()[-1]["mode"], settings["mode"])

    def test_padded_replies(self):
        body = envelope("RecordAppStop", kestserv.encipher("<r/>"))
        _, _, plain = post(self.server.port, "RecordAppStop", body)
        for size in [len(plain) - 1, len(plain), 1000, 65536, 65537]:
            with self.subTest(size=size):
                status, _ = control(self.server.port,
                                    {"mode": "normal", "reply_bytes": size})
                self.assertEqual(status, 200)
                status, headers, reply = post(self.server.port, "RecordAppStop", body)
                self.assertEqual(status, 200)
                self.assertEqual(len(reply), max(size, len(plain)))
                self.assertEqual(headers["Content-Length"], str(len(reply)))
                self.assertEqual(reply.rstrip(b" "), reply[:len(plain)])
                self.assertEqual(inner(reply, "RecordAppStop").findtext("returnvalue"),
                                 "0")

    def test_close_mode(self):
        control(self.server.port, {"mode": "close"})
        body = envelope("RecordCache", kestserv.encipher("<c/>"))
        with self.assertRaises(http.client.RemoteDisconnected):
            post(self.server.port, "RecordCache", body)
        r = self.server.records()[-1]
        self.assertEqual((r["mode"], r["operation"]), ("close", "RecordCache"))

    def _kept_connection_posts(self, count):
        """Posts `count` records on one connection without a Connection
        header; the status of each, or the exception that ended it."""
        body = envelope("RecordAppStart", kestserv.encipher("<s/>"))
        headers = request_headers("RecordAppStart")
        del headers["Connection"]
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        outcomes = []
        try:
            for _ in range(count):
                try:
                    conn.request("POST", "/KestActServ", body, headers)
                    resp = conn.getresponse()
                    resp.read()
                    outcomes.append(resp.status)
                except (ConnectionError, http.client.HTTPException) as exc:
                    outcomes.append(type(exc))
                    break
        finally:
            conn.close()
        return outcomes

    def test_kept_connections_are_numbered(self):
        control(self.server.port, {"mode": "normal", "keep_alive": True})
        before = len(self.server.records())
        self.assertEqual(self._kept_connection_posts(3), [200, 200, 200])
        self.assertEqual(self._kept_connection_posts(1), [200])
        records = self.server.records()[before:]
        self.assertEqual([r["problems"] for r in records], [[]] * 4)
        numbers = [r["connection"] for r in records]
        self.assertEqual(len(set(numbers[:3])), 1, numbers)
        self.assertNotEqual(numbers[3], numbers[0])
        # Without keep_alive, the missing "Connection: close" is a problem.
        control(self.server.port, {"mode": "normal"})
        self._kept_connection_posts(1)
        self.assertTrue(any("Connection" in p
                            for p in self.server.records()[-1]["problems"]))

    def test_hangup_after(self):
        control(self.server.port,
                {"mode": "normal", "keep_alive": True, "hangup_after": 2})
        before = len(self.server.records())
        outcomes = self._kept_connection_posts(3)
        self.assertEqual(outcomes[:2], [200, 200])
        self.assertEqual(len(outcomes), 3)
        self.assertTrue(issubclass(outcomes[2], (ConnectionError,
                                                 http.client.HTTPException)),
                        outcomes)
        records = self.server.records()[before:]
        self.assertEqual([r["mode"] for r in records], ["normal", "normal", "hangup"])
        self.assertEqual(len({r["connection"] for r in records}), 1)
        self.assertIsNone(records[2]["operation"])
        self.assertEqual(records[2]["headers"], {})
        # A new connection is answered again.
        self.assertEqual(self._kept_connection_posts(1), [200])

    def test_reset_mode(self):
        status, _ = control(self.server.port, {"mode": "reset"})
        self.assertEqual(status, 200)
        body = envelope("RecordSystemInfo", "5a" * (8 << 20))
        with self.assertRaises((ConnectionError, ssl.SSLError)):
            post(self.server.port, "RecordSystemInfo", body)
        r = self.server.records()[-1]
        self.assertEqual(r["mode"], "reset")
        # Closed after the first bytes, before the request was read: nothing
        # is known to be wrong with it.
        self.assertIsNone(r["operation"])
        self.assertEqual((r["reset_after_bytes"], r["problems"]),
                         (kestserv.RESET_PREFIX_BYTES, []))
        # Control requests still get through.
        status, current = control(self.server.port)
        self.assertEqual((status, current["mode"]), (200, "reset"))
        status, current = control(self.server.port, {"mode": "normal"})
        self.assertEqual((status, current["mode"]), (200, "normal"))

    def test_reset_mode_on_open_connection(self):
        # A connection kept open from before the switch is reset on its
        # next request, once that request has been read.
        body = envelope("RecordAppStart", kestserv.encipher("<s/>"))
        headers = request_headers("RecordAppStart")
        del headers["Connection"]
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.request("POST", "/KestActServ", body, headers)
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
            self.assertTrue(any("Connection" in p
                                for p in self.server.records()[-1]["problems"]))
            control(self.server.port, {"mode": "reset"})
            with self.assertRaises(ConnectionError):
                conn.request("POST", "/KestActServ", body, headers)
                conn.getresponse().read()
        finally:
            conn.close()
            control(self.server.port, {"mode": "normal"})
        r = self.server.records()[-1]
        self.assertEqual((r["mode"], r["operation"]), ("reset", "RecordAppStart"))

    def test_control_api(self):
        port = self.server.port
        before = len(self.server.records())
        status, current = control(port, {"mode": "relay", "returnvalue": "-32"})
        self.assertEqual(status, 200)
        # Without a mode, only the keys named change.
        status, current = control(port, {"countryid": "7"})
        self.assertEqual(status, 200)
        status, current = control(port)
        self.assertEqual(status, 200)
        self.assertEqual((current["mode"], current["returnvalue"], current["countryid"]),
                         ("relay", "-32", "7"))
        bad = [{"mode": "nonsense"}, {"colour": "red"}, {"seconds": -1},
               {"status": "x"}, ["mode", "fault"], {"returnvalue": None},
               {"strict": 1}, {"echo": "yes"}, {"reply_bytes": -1},
               {"reply_bytes": True}, {"keep_alive": 1}, {"hangup_after": 0},
               {"hangup_after": True}]
        for settings in bad:
            with self.subTest(settings=settings):
                status, answer = control(port, settings)
                self.assertEqual(status, 400)
                self.assertIn("error", answer)
                self.assertEqual(control(port)[1]["mode"], "relay")
        # A mode starts again from the defaults.
        status, current = control(port, {"mode": "normal"})
        self.assertEqual((current["returnvalue"], current["countryid"]), ("0", "42"))
        self.assertEqual(len(self.server.records()), before)
        self.assertEqual(current["recorded"], before)

    def test_ten_clients_at_once(self):
        control(self.server.port, {"mode": "delay", "seconds": 0.3})
        before = len(self.server.records())
        results = [None] * 10
        barrier = threading.Barrier(10)

        def client(i):
            body = envelope("RecordException",
                            kestserv.encipher("<e n='%d'>%s</e>" % (i, "y" * 5000)))
            barrier.wait()
            try:
                status, _, reply = post(self.server.port, "RecordException", body)
                results[i] = (status, inner(reply, "RecordException")
                              .findtext("returnvalue"))
            except Exception as exc:  # reported below
                results[i] = exc

        threads = [threading.Thread(target=client, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [(200, "0")] * 10)
        records = self.server.records()[before:]
        self.assertEqual(sorted(r["record"].split("'")[1] for r in records),
                         sorted(str(i) for i in range(10)))
        self.assertTrue(all(r["problems"] == [] for r in records))

    def test_get_on_service_path(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.request("GET", "/KestActServ", headers={"Connection": "close"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 405)
        finally:
            conn.close()
        r = self.server.records()[-1]
        self.assertEqual(r["method"], "GET")
        self.assertTrue(any("method is GET" in p for p in r["problems"]))


class StrictTest(unittest.TestCase):
    """A service started with --strict refuses every request with a problem."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestserv-strict-")
        cls.server = Running(cls.tmp, "--strict")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        status, current = control(self.server.port, {"mode": "normal"})
        self.assertEqual((status, current["strict"]), (200, True))

    def refused(self, reply):
        """The problems a refusal names."""
        root = ET.fromstring(reply)
        f = root.find("{%s}Body/{%s}Fault" % (SOAP, SOAP))
        self.assertIsNotNone(f)
        self.assertEqual(f.findtext("{%s}Code/{%s}Value" % (SOAP, SOAP)),
                         "soap:Sender")
        reason = f.findtext("{%s}Reason/{%s}Text" % (SOAP, SOAP))
        self.assertTrue(reason.startswith(kestserv.REFUSAL_REASON), reason)
        return reason

    def test_faulty_requests_refused(self):
        good = kestserv.encipher("<r/>", salt="987654321098765432")
        nul_salt = good[:-2] + "00"
        other_agent = request_headers("RecordLogin")
        other_agent["User-Agent"] = "curl/8"
        no_type = request_headers("RecordLogin")
        del no_type["Content-Type"]
        keep_alive = request_headers("RecordLogin")
        keep_alive["Connection"] = "keep-alive"
        cases = [
            ("another User-Agent", envelope("RecordLogin", good), other_agent,
             False, "User-Agent"),
            ("no Content-Type", envelope("RecordLogin", good), no_type, False,
             "no Content-Type"),
            ("no Connection: close", envelope("RecordLogin", good), keep_alive,
             False, "Connection"),
            ("HTTP/1.0", envelope("RecordLogin", good), None, True,
             "HTTP version is HTTP/1.0"),
            ("a library ID that does not decode",
             envelope("RecordLogin", good, lib_id="00" * 10), None, False,
             "libraryID"),
            ("SOAPKestParms out of order",
             envelope("RecordLogin", good, parms=(
                 '<SOAPKestParms xmlns="%s"><libraryID>%s</libraryID>'
                 '<libraryInformation>%s</libraryInformation>'
                 '<headerInformation>0</headerInformation></SOAPKestParms>'
                 % (SVC, library_id(1, 2), AGENT))), None, False,
             "SOAPKestParms holds"),
            ("XMLData too short", envelope("RecordLogin", "ab" * 18), None, False,
             "does not decipher"),
            ("a salt holding a NUL byte", envelope("RecordLogin", nul_salt), None,
             False, "does not decipher"),
        ]
        for name, body, headers, http10, fragment in cases:
            with self.subTest(name):
                status, _, reply = post(self.server.port, "RecordLogin", body,
                                        headers, http10=http10)
                self.assertEqual(status, 400)
                self.assertIn(fragment, self.refused(reply))
                r = self.server.records()[-1]
                self.assertTrue(any(fragment in p for p in r["problems"]),
                                r["problems"])

    def test_well_formed_requests_answered(self):
        cases = [("RecordLogin", kestserv.encipher("<login/>")),
                 ("GetLocation", None)]
        for operation, xml_data in cases:
            with self.subTest(operation):
                status, _, reply = post(self.server.port, operation,
                                        envelope(operation, xml_data))
                self.assertEqual(status, 200)
                self.assertEqual(inner(reply, operation).findtext("returnvalue"), "0")
                r = self.server.records()[-1]
                self.assertEqual((r["problems"], r["http_version"]), ([], "HTTP/1.1"))

    def test_strictness_switched_by_control(self):
        body = envelope("RecordLogin", kestserv.encipher("<r/>"), lib_id="00" * 10)
        status, _ = control(self.server.port, {"strict": False})
        self.assertEqual(status, 200)
        self.assertEqual(post(self.server.port, "RecordLogin", body)[0], 200)
        # A mode starts again from the command line's strictness.
        control(self.server.port, {"mode": "normal"})
        self.assertEqual(post(self.server.port, "RecordLogin", body)[0], 400)


class CommandLineTest(unittest.TestCase):
    def test_defaults_and_clean_stop(self):
        cases = [
            (signal.SIGTERM, ["--mode", "fault", "--returnvalue", "-32"],
             {"mode": "fault", "returnvalue": "-32"}),
            (signal.SIGINT, ["--countryid", "99", "--country", "Erewhon"],
             {"mode": "normal", "countryid": "99", "country": "Erewhon"}),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for sig, args, expected in cases:
                with self.subTest(args=args):
                    server = Running(tmp, *args)
                    try:
                        status, current = control(server.port)
                    finally:
                        rc = server.stop(sig)
                    self.assertEqual(status, 200)
                    for key, value in expected.items():
                        self.assertEqual(current[key], value)
                    self.assertEqual(rc, 0)

    def test_refuses_other_addresses(self):
        proc = subprocess.run(
            [sys.executable, os.path.join(HERE, "kestserv.py"), "--host", "0.0.0.0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("loopback", proc.stderr)


class VerboseTest(unittest.TestCase):
    """What --verbose writes to standard error: one line per request, and no
    traceback for a client that goes away."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestserv-verbose-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.stderr_path = os.path.join(self.tmp, "stderr")

    def start(self, *extra):
        server = Running(self.tmp, "--verbose", *extra,
                         stderr_path=self.stderr_path)
        self.addCleanup(server.stop)
        return server

    def wait_for_stderr(self, text, seconds=20):
        """Whether the server's standard error comes to hold text."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with open(self.stderr_path, encoding="utf-8") as f:
                if text in f.read():
                    return True
            time.sleep(0.02)
        return False

    def stderr_lines(self, server):
        self.assertEqual(server.stop(), 0)
        with open(self.stderr_path, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("Traceback", text)
        return text.splitlines()

    def test_one_line_per_request(self):
        server = self.start()
        login = envelope("RecordLogIn", kestserv.encipher("<login/>"))
        self.assertEqual(post(server.port, "RecordLogIn", login)[0], 200)
        self.assertEqual(post(server.port, "GetLocation",
                              envelope("GetLocation"))[0], 200)
        control(server.port, {"mode": "fault"})
        self.assertEqual(post(server.port, "RecordLogIn", login)[0], 500)
        lines = self.stderr_lines(server)
        self.assertEqual(len(lines), 4, lines)
        # Each request's thread writes its line once it has answered: two
        # requests in a row may be told in either order.
        expected = [("RecordLogIn", "answered 200"),
                    ("GetLocation", "answered 200"),
                    ("control", "answered 200"),
                    ("RecordLogIn", "fault 500")]
        left = list(lines)
        for operation, outcome in expected:
            match = [line for line in left
                     if re.search(r"\b%s\b" % operation, line)
                     and line.endswith(": " + outcome)]
            self.assertTrue(match, (operation, outcome, lines))
            left.remove(match[0])

    def test_client_that_goes_away(self):
        # The reply meets a connection the client has reset: a large one
        # while it is being written, a late one before it starts.
        cases = [
            ("large reply", ["--reply-bytes", str(8 << 20)], True),
            ("late reply", ["--mode", "delay", "--seconds", "0.5"], False),
        ]
        for name, extra, read_first in cases:
            with self.subTest(name):
                server = self.start(*extra)
                body = envelope("RecordFeatureStart", kestserv.encipher("<f/>"))
                head = ("POST /KestActServ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        + "".join("%s: %s\r\n" % item for item in
                                  request_headers("RecordFeatureStart").items())
                        + "Content-Length: %d\r\n\r\n" % len(body))
                with socket.create_connection(("127.0.0.1", server.port),
                                              timeout=30) as s:
                    s.sendall(head.encode("ascii") + body)
                    if read_first:
                        self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))
                    # Closed with a reset rather than a FIN: the server's
                    # next write fails.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 struct.pack("ii", 1, 0))
                self.assertTrue(self.wait_for_stderr("client went away"))
                # It serves on.
                self.assertEqual(control(server.port)[0], 200)
                lines = self.stderr_lines(server)
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], r"\bRecordFeatureStart\b")
                self.assertTrue(lines[0].endswith(": client went away"), lines)


@unittest.skipUnless(shutil.which("openssl"), "openssl command not found")
class HttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestserv-tls-")
        cls.cert = os.path.join(cls.tmp, "c.pem")
        cls.key = key = os.path.join(cls.tmp, "k.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
             "-subj", "/CN=localhost",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", key, "-out", cls.cert],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.server = Running(cls.tmp, "--cert", cls.cert, "--key", key)
        cls.context = ssl.create_default_context(cafile=cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_tls_1_2_minimum(self):
        context = kestserv.make_ssl_context(self.cert, self.key)
        self.assertEqual(context.minimum_version, ssl.TLSVersion.TLSv1_2)

    def test_tls_1_1_only(self):
        server = Running(self.tmp, "--cert", self.cert, "--key", self.key,
                         "--tls11-only")
        try:
            # A client of today's defaults refuses it ...
            with self.assertRaises(ssl.SSLError):
                control(server.port, context=self.context)
            # ... one that allows TLS 1.1 gets it, and nothing newer.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                legacy = ssl.create_default_context(cafile=self.cert)
                legacy.minimum_version = ssl.TLSVersion.TLSv1_1
            legacy.set_ciphers("DEFAULT:@SECLEVEL=0")
            conn = http.client.HTTPSConnection("127.0.0.1", server.port,
                                               timeout=30, context=legacy)
            try:
                conn.request("GET", "/control")
                self.assertEqual(conn.getresponse().status, 200)
                self.assertEqual(conn.sock.version(), "TLSv1.1")
            finally:
                conn.close()
        finally:
            server.stop()

    def test_post_over_https(self):
        control(self.server.port, {"mode": "normal"}, self.context)
        record = "<login user='u'/>"
        body = envelope("RecordLogin", kestserv.encipher(record))
        status, _, reply = post(self.server.port, "RecordLogin", body,
                                context=self.context)
        self.assertEqual(status, 200)
        self.assertEqual(inner(reply, "RecordLogin").findtext("returnvalue"), "0")
        r = self.server.records()[-1]
        self.assertEqual((r["scheme"], r["record"], r["problems"]),
                         ("https", record, []))

    def test_failed_handshake_leaves_server_serving(self):
        cases = [
            ("client trusts nothing", ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT),
             ssl.SSLCertVerificationError),
            ("plain HTTP to the TLS port", None, ConnectionError),
        ]
        for name, context, error in cases:
            with self.subTest(name):
                before = len(self.server.records())
                if context is None:
                    # The server takes the request line for a bad handshake
                    # and closes the connection.
                    with self.assertRaises(error):
                        post(self.server.port, "RecordLogin", b"x")
                else:
                    with self.assertRaises(error):
                        post(self.server.port, "RecordLogin", b"x", context=context)
                self.assertEqual(len(self.server.records()), before)
                status, _ = control(self.server.port, context=self.context)
                self.assertEqual(status, 200)

    def test_reset_after_handshake(self):
        control(self.server.port, {"mode": "reset"}, self.context)
        try:
            body = envelope("RecordSystemInfo", "5a" * (8 << 20))
            with self.assertRaises((ConnectionError, ssl.SSLError)):
                post(self.server.port, "RecordSystemInfo", body, context=self.context)
            self.assertEqual(self.server.records()[-1]["mode"], "reset")
        finally:
            status, current = control(self.server.port, {"mode": "normal"},
                                      self.context)
        self.assertEqual((status, current["mode"]), (200, "normal"))


if __name__ == "__main__":
    unittest.main()

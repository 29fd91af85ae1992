#!/usr/bin/env python3
"""Prints the record file of the analytics test service as a table.

    python3 scripts/requestTable.py REQUESTS.jsonl [--expect N]

One row per request, records in the order the application made them
(location requests where they arrived): when the record was made and when
it arrived, its type, user, feature (the exception code for an exception),
transaction number ("-" for none) and whether it came straight from the
application or was resent from the offline cache. Exits with 1 when the
service found something wrong with a request, or when fewer than N records
arrived.
"""
import argparse
import datetime
import json
import sys
import xml.etree.ElementTree as ET


def clock(seconds):
    t = datetime.datetime.fromtimestamp(seconds)
    return t.strftime("%H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def row(entry):
    """The table's cells for one request, and the time it sorts by."""
    arrived = entry["time"]
    cells = {"arrived": clock(arrived), "type": entry["operation"] or "?",
             "made": "-", "user": "-", "feature": "-", "transaction": "-",
             "via": "-"}
    record = entry.get("record")
    if not record:
        return arrived, cells
    root = ET.fromstring(record.encode("utf-8"))
    text = lambda name: root.findtext(name) or "-"
    number, _, micros = text("transactionid").partition("_")
    made = int(micros) / 1e6 if micros.isdigit() else arrived
    cells.update({
        "type": root.get("type", cells["type"]),
        "made": clock(made),
        "user": text("username"),
        "feature": text("exceptioncode") if root.find("exceptioncode")
        is not None else text("featurecode"),
        "transaction": number if number not in ("", "0") else "-",
        "via": "cache" if root.find("cacheloc") is not None else "direct",
    })
    return made, cells


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("requests", help="the service's --record file")
    parser.add_argument("--expect", type=int, default=0,
                        help="records (not location requests) that must be there")
    args = parser.parse_args()

    with open(args.requests, encoding="utf-8") as f:
        entries = [json.loads(line) for line in f if line.strip()]
    rows = sorted((row(e) for e in entries), key=lambda r: r[0])
    columns = ["made", "arrived", "type", "user", "feature", "transaction",
               "via"]
    widths = {c: max([len(c)] + [len(cells[c]) for _, cells in rows])
              for c in columns}
    print("  ".join(c.ljust(widths[c]) for c in columns).rstrip())
    for _, cells in rows:
        print("  ".join(cells[c].ljust(widths[c]) for c in columns).rstrip())

    records = sum(1 for e in entries if e.get("record"))
    locations = sum(1 for e in entries if e["operation"] == "GetLocation")
    print("%d requests: %d records, %d location request%s" %
          (len(entries), records, locations, "" if locations == 1 else "s"))
    failed = False
    for e in entries:
        if e.get("problems"):
            print("problem with %s: %s" % (e["operation"], "; ".join(e["problems"])))
            failed = True
    if records < args.expect:
        print("expected %d records, %d arrived" % (args.expect, records))
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

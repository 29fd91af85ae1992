#!/usr/bin/env python3
"""Prints what vorlan-service stored in a SQLite database as a table.

    python3 scripts/storedTable.py RECORDS.db [--expect N]

One row per stored record, in the order the application made them: when it
was made (the record's transaction time) and when the service received it,
its type, user, feature (the exception code for an exception), transaction
number ("-" for none) and whether it came straight from the application or
was resent from the offline cache. Exits with 1 when fewer than N records
are stored.
"""
import argparse
import datetime
import sqlite3
import sys


def clock(seconds):
    t = datetime.datetime.fromtimestamp(seconds)
    return t.strftime("%H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("database", help="the service's SQLite file")
    parser.add_argument("--expect", type=int, default=0,
                        help="records that must be stored")
    args = parser.parse_args()

    db = sqlite3.connect("file:%s?mode=ro" % args.database, uri=True)
    stored = db.execute(
        "SELECT type, transaction_id, received_us, user_name, code, cached "
        "FROM records").fetchall()
    rows = []
    for kind, transaction, received, user, code, cached in stored:
        number, _, micros = transaction.partition("_")
        made = int(micros) / 1e6 if micros.isdigit() else received / 1e6
        rows.append((made, {
            "made": clock(made), "stored": clock(received / 1e6),
            "type": kind, "user": user or "-", "feature": code or "-",
            "transaction": number if number not in ("", "0") else "-",
            "via": "cache" if cached else "direct"}))
    rows.sort(key=lambda r: r[0])
    columns = ["made", "stored", "type", "user", "feature", "transaction", "via"]
    widths = {c: max([len(c)] + [len(cells[c]) for _, cells in rows])
              for c in columns}
    print("  ".join(c.ljust(widths[c]) for c in columns).rstrip())
    for _, cells in rows:
        print("  ".join(cells[c].ljust(widths[c]) for c in columns).rstrip())
    print("%d records stored" % len(rows))
    if len(rows) < args.expect:
        print("expected %d records, %d stored" % (args.expect, len(rows)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

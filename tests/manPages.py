#!/usr/bin/env python3
"""The reference pages: every function the shared library exports has its
page in section 3, every status code a page names is one of the header's,
with the header's message, each code its RETURN VALUE section lists gives
the header's value, and groff reads every page without a warning.

    manPages.py LIBRARY HEADER MAN-DIRECTORY
"""
import pathlib
import re
import subprocess
import sys

library, header, mandir = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
problems = []

symbols = set()
for line in subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                           capture_output=True, text=True).stdout.splitlines():
    fields = line.split()
    if len(fields) == 3 and fields[1] in "TtDdBbRrVvWwi":
        name = fields[2].split("@")[0]
        if not name.startswith("Java_"):
            symbols.add(name)
if not symbols:
    problems.append(f"{library} exports nothing")

text = header.read_text()
entries = re.findall(r'X\((KEST_[A-Z0-9_]+), (-?\d+), "((?:[^"\\]|\\.)*)"\)', text)
messages = {name: message for name, _, message in entries}
values = {name: int(value) for name, value, _ in entries}
known = set(messages) | set(re.findall(r"\b(KEST_E_TRANSFER_(?:FIRST|LAST))\b", text))

pages = sorted(mandir.glob("man*/*.[0-9]"))
for symbol in sorted(symbols):
    page = mandir / "man3" / f"{symbol}.3"
    if not page.exists():
        problems.append(f"{symbol} has no page {page}")
        continue
    body = page.read_text()
    if not re.search(rf"^\.TH {re.escape(symbol)} 3 ", body, re.M):
        problems.append(f"{page}: its .TH line does not name {symbol}")
    if not re.search(rf"^{re.escape(symbol)} \\- ", body, re.M):
        problems.append(f"{page}: its NAME section does not name {symbol}")
    if ".SH RETURN VALUE" not in body:
        problems.append(f"{page}: no RETURN VALUE section")
overview = mandir / "man3" / "vorlan.3"
if not overview.exists():
    problems.append("no overview page vorlan(3)")

for page in pages:
    body = page.read_text()
    for code in sorted(set(re.findall(r"\bKEST_[A-Z0-9_]*[A-Z0-9]\b", body))):
        if code not in known:
            problems.append(f"{page.name}: {code} is not a status code of {header.name}")
    # A listed code is followed by its message: .B CODE, or .BR CODE " (VALUE)",
    # then "message":
    for code, message in re.findall(r'^\.BR? (KEST_[A-Z0-9_]+)\b.*\n"([^"\n]*)"', body, re.M):
        expected = messages.get(code)
        if expected is not None and message.replace("\\-", "-").replace("\\e", "\\") != expected:
            problems.append(f'{page.name}: {code} has the message "{message}", '
                            f'the header says "{expected}"')
    # Each code the RETURN VALUE section lists is tagged with its value:
    # .TP, then .BR CODE " (VALUE)", a minus written \-.
    returns = re.search(r"^\.SH RETURN VALUE\n(.*?)(?=^\.SH |\Z)", body, re.M | re.S)
    for tag in re.findall(r"^\.TP\n(.*)$", returns.group(1) if returns else "", re.M):
        named = re.search(r"\bKEST_[A-Z0-9_]*[A-Z0-9]\b", tag)
        if named is None or named.group(0) not in values:
            continue
        code = named.group(0)
        given = re.fullmatch(r'\.BR (KEST_[A-Z0-9_]+) " \((\\-)?(\d+)\)"', tag)
        if given is None:
            problems.append(f"{page.name}: {code} is listed without its value "
                            f'(.BR {code} " (VALUE)")')
        elif given.group(1) != code or \
                (-1 if given.group(2) else 1) * int(given.group(3)) != values[code]:
            problems.append(f"{page.name}: {code} is given the value "
                            f"{tag.split(None, 2)[2]}, the header says {values[code]}")
    lint = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", str(page)],
                          capture_output=True, text=True)
    if lint.returncode != 0 or lint.stderr.strip():
        problems.append(f"{page.name}: groff: {lint.stderr.strip()}")

for p in problems:
    print(p)
print(f"{len(symbols)} exported functions, {len(pages)} pages, "
      f"{len(problems)} problem(s)")
sys.exit(1 if problems else 0)

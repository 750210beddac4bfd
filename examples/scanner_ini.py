"""TextScanner: an INI reader with error messages that point into the file.

Sections in brackets, ``key = value`` or ``key: value`` lines, comments from
``;`` or ``#`` at the start of a line, blank lines. Keys are case-sensitive;
a key given twice in one section, or before any section, is an error.
"""

from __future__ import annotations

import re
import traceback

from quartz_kit.scanner import ScanError, TextScanner

BLANKS = " \t"
SECTION = re.compile(r"\[[^\]\n]+\]")
KEY = re.compile(r"[^\s=:;#\[][^=:\n]*?(?=[ \t]*[=:])")

Config = dict[str, dict[str, str]]


def read_ini(text: str, filename: str = "<ini>") -> Config:
    scanner = TextScanner(text, filename)
    config: Config = {}
    section: dict[str, str] | None = None
    while not scanner.eos:
        scanner.skip_chars(BLANKS)
        ch = scanner.peek(0)
        if ch in ("\n", "\r") or scanner.eos:  # a blank line
            scanner.skip_chars("\r\n")
        elif ch in (";", "#"):
            scanner.take_until("\n")
        elif ch == "[":
            header = scanner.scan(SECTION)
            if header is None:
                scanner.error("expected a section name in brackets")
            section = config.setdefault(header[1:-1].strip(), {})
            end_of_line(scanner)
        else:
            start = scanner.index
            key = scanner.scan(KEY)
            if key is None:
                scanner.error("expected 'key = value'")
            # both errors point at the key, not past it
            if section is None:
                scanner.error("key outside of a section", start)
            if key in section:
                scanner.error(f"duplicate key {key!r}", start)
            scanner.skip_chars(BLANKS)
            scanner.tick()  # the "=" or ":" the key pattern looked ahead to
            scanner.skip_chars(BLANKS)
            section[key] = scanner.take_until("\n").rstrip()
    return config


def end_of_line(scanner: TextScanner) -> None:
    scanner.skip_chars(BLANKS)
    if scanner.check(r"[;#]|\r?\n|\Z") is None:
        scanner.error("unexpected text after the section name")
    scanner.take_until("\n")


SAMPLE = """\
; deployment settings
[server]
host = example.org
port: 8443
  timeout = 30 s

[paths]
root = /srv/app   ; not a comment: values run to the end of the line
# a comment
logs = /var/log/app
"""


def demo() -> None:
    for name, section in read_ini(SAMPLE).items():
        print(f"[{name}]")
        for key, value in section.items():
            print(f"  {key!r} = {value!r}")
    for bad in ("[a]\nx = 1\nx = 2\n", "y = 1\n", "[a] trailing\n", "[a]\n= value\n"):
        try:
            read_ini(bad, "settings.ini")
        except ScanError as exc:
            print(f"{bad!r} ->")
            print("".join("    " + line for line in traceback.format_exception_only(exc)), end="")


if __name__ == "__main__":
    demo()

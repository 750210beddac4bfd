"""TextScanner: a whole JSON tokenizer, runs of characters, and one token at a time.

* The JSON tokenizer of examples/scanner_json.py (one ``scan_token`` call per
  token) over generated JSON (ns per character of input), against the same
  tokenizer written with a TextScanner call per step (``skip_chars``, ``peek``,
  ``scan``: the README's first style), with str indexing, a ``re.finditer``
  master-pattern tokenizer, and calling ``pattern.match(text, i)`` on the str
  itself. Every tokenizer yields the
  same (kind, text, start) tokens; the cases check that before timing. Two
  shapes of JSON: records of short values (about 5 characters per token, most
  tokens punctuation) and documents with longer texts (about 15 characters per
  token); each in ASCII and with strings mostly of CJK and emoji (a str of the
  widest kind).
* ``skip_chars`` over a long run against a Python loop of ``peek``/``tick``
  (ns per character).
* One token after another: ``scan(p)`` and ``tick()`` against
  ``m = p.match(text, i); m.group(); i = m.end() + 1``, and ``line``/``column``
  against counting newlines.

``bench/run.py scanner`` runs these cases with the other modules' (interleaved
rounds, medians, ``--filter``) on 1 MB JSON inputs; for the 10 MB inputs of a
report, run this file with the size and any of run.py's options, e.g.
``python bench/cases_scanner.py --mb 10 --filter JSON --rounds 7``.
"""

from __future__ import annotations

import argparse
import importlib
import json
import random
import re
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

from harness import OURS, Case

from quartz_kit.scanner import TextScanner
from quartz_kit.text_scanner import StringCursor

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from scanner_json import (  # noqa: E402
    LITERALS,
    NUMBER,
    NUMBER_START,
    PUNCTUATION,
    STRING,
    tokenize,
    tokenize_by_steps,
)

Token = tuple[str, str, int]

# --- generated JSON ---------------------------------------------------------

WORDS = ["id", "name", "value", "items", "enabled", "created", "tags", "price", "owner", "note"]
ASCII_TEXT = 'the quick brown fox jumps over a lazy dog while "quotes" and \\slashes\\ rest. ' * 5
WIDE_TEXT = "東京都の天気は晴れ、気温は二十度です。🌤️ 明日は雨😄 — ЖЁЛТЫЙ café, ok. " * 5
SHAPES = {"records": 24, "documents": 240}  # the longest string value of each shape


def generate_json(size: int, wide: bool, shape: str = "records", seed: int = 5) -> str:
    """About `size` characters of JSON: a list of records, some nested, pretty-printed in part."""
    rng = random.Random(seed)
    source = WIDE_TEXT if wide else ASCII_TEXT
    longest = SHAPES[shape]

    def text() -> str:
        start = rng.randrange(len(source) // 2)
        return source[start : start + rng.randrange(1, longest)]

    def value(depth: int) -> object:
        r = rng.random()
        if depth < 3 and r < 0.15:
            return {rng.choice(WORDS): value(depth + 1) for _ in range(rng.randrange(1, 5))}
        if depth < 3 and r < 0.25:
            return [value(depth + 1) for _ in range(rng.randrange(0, 6))]
        if r < 0.45:
            return rng.randrange(-(10**6), 10**9)
        if r < 0.6:
            return round(rng.uniform(-1e4, 1e4), rng.randrange(0, 6))
        if r < 0.65:
            return rng.choice([True, False, None])
        return text()

    parts = []
    total = 0
    while total < size:
        record = {word: value(0) for word in rng.sample(WORDS, rng.randrange(3, 8))}
        indent = 2 if rng.random() < 0.5 else None
        part = json.dumps(record, ensure_ascii=False, indent=indent)
        parts.append(part)
        total += len(part) + 2
    return "[" + ",\n".join(parts) + "]"


# --- the same tokenizer without TextScanner ---------------------------------

WHITESPACE = frozenset(" \t\n\r")
DIGITS = frozenset("0123456789")
HEX = frozenset("0123456789abcdefABCDEF")
ESCAPES = frozenset('"\\/bfnrt')


def tokenize_str(text: str) -> list[Token]:
    """Character by character with str indexing, the grammar written out."""
    tokens: list[Token] = []
    append = tokens.append
    n = len(text)
    i = 0
    while True:
        while i < n and text[i] in WHITESPACE:
            i += 1
        if i >= n:
            return tokens
        ch = text[i]
        start = i
        if ch in PUNCTUATION:
            i += 1
            append((ch, ch, start))
        elif ch == '"':
            i += 1
            while True:
                if i >= n:
                    raise ValueError(f"unterminated string at {start}")
                c = text[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\":
                    e = text[i + 1 : i + 2]
                    if e == "u" and len(text[i + 2 : i + 6]) == 4 and all(h in HEX for h in text[i + 2 : i + 6]):
                        i += 6
                    elif e and e in ESCAPES:
                        i += 2
                    else:
                        raise ValueError(f"invalid escape at {i}")
                elif c < " ":
                    raise ValueError(f"control character in string at {i}")
                else:
                    i += 1
            append(("string", text[start:i], start))
        elif ch in NUMBER_START:
            if ch == "-":
                i += 1
            if i < n and text[i] == "0":
                i += 1
            elif i < n and text[i] in DIGITS:
                while i < n and text[i] in DIGITS:
                    i += 1
            else:
                raise ValueError(f"invalid number at {start}")
            if i + 1 < n and text[i] == "." and text[i + 1] in DIGITS:
                i += 2
                while i < n and text[i] in DIGITS:
                    i += 1
            if i < n and text[i] in "eE":
                j = i + 1
                if j < n and text[j] in "+-":
                    j += 1
                if j < n and text[j] in DIGITS:
                    i = j
                    while i < n and text[i] in DIGITS:
                        i += 1
            append(("number", text[start:i], start))
        elif ch in LITERALS:
            word = LITERALS[ch]
            if not text.startswith(word, i):
                raise ValueError(f"expected {word!r} at {i}")
            i += len(word)
            append((word, word, start))
        else:
            raise ValueError(f"unexpected character {ch!r} at {i}")


SPACES = re.compile(r"[ \t\n\r]*")


def tokenize_re_at(text: str) -> list[Token]:
    """The TextScanner tokenizer's steps, with pattern.match(text, i) on the str itself."""
    tokens: list[Token] = []
    append = tokens.append
    spaces, string, number = SPACES.match, STRING.match, NUMBER.match
    n = len(text)
    i = 0
    while True:
        i = spaces(text, i).end()  # type: ignore[union-attr]  # matches everywhere
        if i >= n:
            return tokens
        ch = text[i]
        start = i
        if ch in PUNCTUATION:
            i += 1
            append((ch, ch, start))
        elif ch == '"':
            m = string(text, i)
            if m is None:
                raise ValueError(f"invalid string at {i}")
            i = m.end()
            append(("string", m.group(), start))
        elif ch in NUMBER_START:
            m = number(text, i)
            if m is None:
                raise ValueError(f"invalid number at {i}")
            i = m.end()
            append(("number", m.group(), start))
        elif ch in LITERALS:
            word = LITERALS[ch]
            if not text.startswith(word, i):
                raise ValueError(f"expected {word!r} at {i}")
            i += len(word)
            append((word, word, start))
        else:
            raise ValueError(f"unexpected character {ch!r} at {i}")


MASTER = re.compile(
    "|".join(
        [
            r"(?P<ws>[ \t\n\r]+)",
            f"(?P<string>{STRING.pattern})",
            f"(?P<number>{NUMBER.pattern})",
            r"(?P<punct>[{}\[\]:,])",
            r"(?P<literal>true|false|null)",
            r"(?P<error>.)",
        ]
    ),
    re.S,
)


def tokenize_finditer(text: str) -> list[Token]:
    """One master pattern with a named group per kind, driven by re.finditer."""
    tokens: list[Token] = []
    append = tokens.append
    for m in MASTER.finditer(text):
        kind = m.lastgroup
        if kind == "ws":
            continue
        token = m.group()
        if kind == "punct" or kind == "literal":
            kind = token
        elif kind == "error":
            raise ValueError(f"unexpected character {token!r} at {m.start()}")
        append((kind, token, m.start()))  # type: ignore[arg-type]  # every group is named
    return tokens


TOKENIZERS: dict[str, Callable[[str], list[Token]]] = {
    OURS: tokenize,
    "TextScanner, a call per step": tokenize_by_steps,
    "str indexing": tokenize_str,
    "re.finditer master pattern": tokenize_finditer,
    "pattern.match(text, i)": tokenize_re_at,
}

_inputs: dict[tuple[int, bool, str], str] = {}


def json_input(size: int, wide: bool, shape: str) -> str:
    key = (size, wide, shape)
    if key not in _inputs:
        text = generate_json(size, wide, shape)
        expected = tokenize(text)
        assert len(expected) > size // 50
        for name, fn in TOKENIZERS.items():
            assert fn(text) == expected, name
        _inputs[key] = text
    return _inputs[key]


def tokenizer_cases(size: int) -> Iterator[Case]:
    for shape in SHAPES:
        for wide in (False, True):
            group = f"JSON {shape}, {size / 1e6:g} MB{', CJK + emoji' if wide else ''} (per char)"
            for impl, fn in TOKENIZERS.items():

                def make(
                    fn: Callable[[str], list[Token]] = fn, wide: bool = wide, shape: str = shape
                ) -> Callable[[], object]:
                    text = json_input(size, wide, shape)
                    return lambda: fn(text)

                yield Case(group, impl, make, size)


# --- runs of characters -----------------------------------------------------


def run_cases(length: int) -> Iterator[Case]:
    text = " " * length + "x"
    group = f"skip a run of {length:,} spaces (per char)"

    def make_ours() -> Callable[[], object]:
        s = TextScanner(text)

        def run() -> None:
            s.index = 0
            s.skip_chars(" ")

        return run

    def make_loop() -> Callable[[], object]:
        c = StringCursor(text)

        def run() -> None:
            c.index = 0
            peek, tick = c.peek, c.tick
            while peek(0) == " ":
                tick()

        return run

    yield Case(group, OURS, make_ours, length)
    yield Case(group, "peek/tick loop", make_loop, length)


# --- one token at a time ----------------------------------------------------


def token_cases() -> Iterator[Case]:
    count = 500
    text = "abc123 " * count
    word = re.compile(r"[a-z]+\d*")
    group = "one token after another: scan(p) and a move"

    def make_ours() -> Callable[[], object]:
        s = TextScanner(text)

        def run() -> None:
            s.index = 0
            scan, tick = s.scan, s.tick
            for _ in range(count):
                scan(word)
                tick()

        return run

    def make_re() -> Callable[[], object]:
        def run() -> None:
            match = word.match
            i = 0
            for _ in range(count):
                m = match(text, i)
                m.group()  # type: ignore[union-attr]
                i = m.end() + 1  # type: ignore[union-attr]

        return run

    yield Case(group, OURS, make_ours, count)
    yield Case(group, "p.match(text, i), group(), end()", make_re, count)

    lines = "".join(f"line {k}: {'x' * (k % 70)}\n" for k in range(20_000))
    positions = random.Random(3).sample(range(len(lines)), 500)
    group = "line and column of an index, 20,000 lines"

    def make_lines() -> Callable[[], object]:
        s = TextScanner(lines)

        def run() -> None:
            for i in positions:
                s.index = i
                s.line, s.column  # noqa: B018

        return run

    def make_count() -> Callable[[], object]:
        def run() -> None:
            for i in positions:
                lines.count("\n", 0, i) + 1, i - lines.rfind("\n", 0, i)  # noqa: B018

        return run

    yield Case(group, OURS, make_lines, len(positions))
    yield Case(group, "str.count / str.rfind", make_count, len(positions))


# Characters of each generated JSON input; ``--mb`` sets it for a run.
JSON_SIZE = 1_000_000


def cases() -> Iterator[Case]:
    yield from tokenizer_cases(JSON_SIZE)
    yield from run_cases(100_000)
    yield from token_cases()


def main(argv: list[str] | None = None) -> int:
    """These cases through bench/run.py (whose options pass through), on JSON inputs of ``--mb`` MB."""
    parser = argparse.ArgumentParser(description=main.__doc__)
    parser.add_argument("--mb", type=float, default=JSON_SIZE / 1e6, help="size of each JSON input in MB")
    args, rest = parser.parse_known_args(argv)
    import run

    # run.py loads the cases by module name: set the size on that module, not on this __main__.
    importlib.import_module("cases_scanner").JSON_SIZE = int(args.mb * 1_000_000)
    return run.main(["scanner", *rest])


if __name__ == "__main__":
    sys.exit(main())

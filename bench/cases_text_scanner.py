"""StringCursor against plain str indexing with an int position.

* A small tokenizer (identifiers, numbers, punctuation, whitespace) over about
  1 MB of generated source, written once with a cursor and once with str
  indexing (ns per character of source). Two cursor styles are measured: one
  that looks ahead with ``peek(k)`` and then moves once per token, and one
  that ticks once per character.
* ``matches_ahead(t)`` against ``text.startswith(t, i)``.
* Construction against the length of the text, next to the nearest stdlib
  equivalent of the code-point copy (``array('I', text.encode('utf-32-le'))``).
"""

from __future__ import annotations

import random
from array import array
from collections.abc import Callable

from harness import Case

from quartz_kit.text_scanner import StringCursor

IDENT_START = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_")
IDENT_REST = IDENT_START | frozenset("0123456789")
DIGITS = frozenset("0123456789")
SPACE = frozenset(" \t\n")
PUNCT = "()[]{}+-*/=<>,.;:"

IDENT, NUMBER, OP = 1, 2, 3


def generate_source(size: int, seed: int = 42) -> str:
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz_ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    parts: list[str] = []
    total = 0
    while total < size:
        r = rng.random()
        if r < 0.40:
            word = rng.choice(letters) + "".join(rng.choice(letters + "0123456789") for _ in range(rng.randrange(12)))
        elif r < 0.55:
            word = str(rng.randrange(10 ** rng.randrange(1, 7)))
        elif r < 0.80:
            word = rng.choice(PUNCT)
        elif r < 0.95:
            word = " "
        else:
            word = "\n" + "    " * rng.randrange(3)
        parts.append(word)
        total += len(word)
    return "".join(parts)


# --- the tokenizer, three ways (same token stream: (kind, start, end)) -------


def tokenize_str(text: str) -> list[tuple[int, int, int]]:
    tokens = []
    n = len(text)
    i = 0
    while i < n:
        ch = text[i]
        if ch in SPACE:
            i += 1
        elif ch in IDENT_START:
            start = i
            i += 1
            while i < n and text[i] in IDENT_REST:
                i += 1
            tokens.append((IDENT, start, i))
        elif ch in DIGITS:
            start = i
            i += 1
            while i < n and text[i] in DIGITS:
                i += 1
            tokens.append((NUMBER, start, i))
        else:
            tokens.append((OP, i, i + 1))
            i += 1
    return tokens


def tokenize_cursor(text: str) -> list[tuple[int, int, int]]:
    """Looks ahead with peek(k) and moves once per token; "" ends the text."""
    tokens = []
    c = StringCursor(text)
    while ch := c.peek(0):
        if ch in SPACE:
            c.tick()
        elif ch in IDENT_START:
            k = 1
            while c.peek(k) in IDENT_REST:
                k += 1
            start = c.index
            tokens.append((IDENT, start, start + k))
            c.move(k)
        elif ch in DIGITS:
            k = 1
            while c.peek(k) in DIGITS:
                k += 1
            start = c.index
            tokens.append((NUMBER, start, start + k))
            c.move(k)
        else:
            start = c.index
            tokens.append((OP, start, start + 1))
            c.tick()
    return tokens


def tokenize_cursor_ticking(text: str) -> list[tuple[int, int, int]]:
    """Moves one character at a time with tick()."""
    tokens = []
    c = StringCursor(text)
    while ch := c.peek(0):
        if ch in SPACE:
            c.tick()
        elif ch in IDENT_START:
            start = c.index
            c.tick()
            while c.peek(0) in IDENT_REST:
                c.tick()
            tokens.append((IDENT, start, c.index))
        elif ch in DIGITS:
            start = c.index
            c.tick()
            while c.peek(0) in DIGITS:
                c.tick()
            tokens.append((NUMBER, start, c.index))
        else:
            start = c.index
            tokens.append((OP, start, start + 1))
            c.tick()
    return tokens


SOURCE_SIZE = 1_000_000
_source: str | None = None


def source() -> str:
    global _source
    if _source is None:
        _source = generate_source(SOURCE_SIZE)
        expected = tokenize_str(_source)
        assert tokenize_cursor(_source) == expected
        assert tokenize_cursor_ticking(_source) == expected
    return _source


def tokenizer_case(group: str, impl: str, fn: Callable[[str], object]) -> Case:
    def make() -> Callable[[], object]:
        text = source()
        return lambda: fn(text)

    return Case(group, impl, make, SOURCE_SIZE)


# --- matches_ahead against startswith ---------------------------------------


def match_cases(label: str, needle_len: int, hit: bool) -> list[Case]:
    rng = random.Random(7)
    positions_count = 500
    text = generate_source(4000, seed=3)
    positions = [rng.randrange(len(text) - needle_len) for _ in range(positions_count)]
    needles = []
    for p in positions:
        t = text[p : p + needle_len]
        if not hit:
            t = t[:-1] + ("\x01" if t[-1] != "\x01" else "\x02")
        needles.append(t)
    pairs = list(zip(positions, needles))

    def make_ours() -> Callable[[], object]:
        work = []
        for p, t in pairs:
            c = StringCursor(text)
            c.set_index(p)
            work.append((c, t))

        def run() -> None:
            for c, t in work:
                c.matches_ahead(t)

        return run

    def make_str() -> Callable[[], object]:
        work = pairs

        def run() -> None:
            for i, t in work:
                text.startswith(t, i)

        return run

    group = f"matches_ahead {label}"
    return [
        Case(group, "quartz_kit", make_ours, positions_count),
        Case(group, "str.startswith(t, i)", make_str, positions_count),
    ]


# --- construction against len(text) -----------------------------------------


def construct_cases(size: int, wide: bool) -> list[Case]:
    base = generate_source(size, seed=11)[:size]
    if wide:
        base = base.replace("a", "\u03b1").replace("e", "\U0001d4d4")
    text = base
    group = f"construct, {size:,} chars{' (astral)' if wide else ''}"
    reps = max(1, 100_000 // size)

    def make_ours() -> Callable[[], object]:
        def run() -> None:
            for _ in range(reps):
                StringCursor(text)

        return run

    def make_array() -> Callable[[], object]:
        def run() -> None:
            for _ in range(reps):
                array("I", text.encode("utf-32-le"))

        return run

    return [
        Case(group, "quartz_kit", make_ours, reps),
        Case(group, "array('I', utf-32 copy)", make_array, reps),
    ]


def cases():
    lookahead = "tokenize ~1 MB (per char), peek(k) lookahead"
    yield tokenizer_case(lookahead, "quartz_kit", tokenize_cursor)
    yield tokenizer_case(lookahead, "str indexing", tokenize_str)
    ticking = "tokenize ~1 MB (per char), tick() per char"
    yield tokenizer_case(ticking, "quartz_kit", tokenize_cursor_ticking)
    yield tokenizer_case(ticking, "str indexing", tokenize_str)
    yield from match_cases("3-char hit", 3, True)
    yield from match_cases("3-char miss (last char)", 3, False)
    yield from match_cases("40-char hit", 40, True)
    for size in (10, 1_000, 100_000, 1_000_000):
        yield from construct_cases(size, False)
    yield from construct_cases(100_000, True)

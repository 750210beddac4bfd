"""TextScanner against re and plain-Python models, driven by hypothesis.

The pattern methods are compared with re.Pattern.match/search on the same text
and position, the runs of characters with a loop over the str, line and column
with a plain count of newlines; the state machine also keeps checking every
StringCursor behaviour while the scanner moves by whole tokens.
"""

import re

import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.stateful import initialize, invariant, rule
from test_text_scanner_model import CursorMachine, Model

from quartz_kit.scanner import ScanError, TextScanner

# Every width of str, line ends, U+0000 and a lone surrogate.
chars = st.one_of(
    st.sampled_from("ab1 _\n\r\t"),
    st.sampled_from("\x00\xe9\xff\u0101\u2028\uffff\ud800\U0001f600\U0010ffff"),
    st.characters(),
)
texts = st.text(chars, max_size=16)

# Anchored, unanchored, empty-matching, lookaround and wide patterns: what a
# tokenizer uses, and what tells a position apart from a slice of the text.
FIXED_PATTERNS = [
    r"\w+",
    r"\d+",
    r"\s*",
    r"[^\n]*",
    r"a|ab",
    r"(a)(b)?",
    r"\W",
    r".",
    r"(?s).",
    r"^a",
    r"$",
    r"\b",
    r"(?<=a)b",
    r"(?<!\n)\w",
    r"(?=1)\d",
    r"\Z",
    r"\n|\r\n?",
    "\xe9+",
    "[\u0100-\uffff]+",
    "\U0001f600|\U0010ffff",
    r"(?i)A+",
    r"x*",
    "",
]
FIXED = [re.compile(p) for p in FIXED_PATTERNS]


def patterns_for(text):
    """Fixed patterns, and literal pieces of the text so that matches are frequent."""
    piece = st.builds(lambda a, n: re.escape(text[a : a + n]), st.integers(0, 16), st.integers(0, 3))
    return st.one_of(st.sampled_from(FIXED), st.sampled_from(FIXED_PATTERNS), piece, piece.map(re.compile))


def compiled(p):
    return p if isinstance(p, re.Pattern) else re.compile(p)


def positions(text):
    """Cursor positions: before the start (with allow_negative), in the text, at the end."""
    return st.integers(-3, len(text))


def at(text, i, allow_negative=True):
    s = TextScanner(text, allow_negative=allow_negative)
    s.set_index(i)
    return s


def same_match(got, expected):
    """The same match, by an equal compiled pattern: a pattern str is compiled
    through the scanner's own cache, which may hold an older (equal) object
    than re.compile's once re's cache has let its entry go."""
    if expected is None:
        return got is None
    return (
        isinstance(got, re.Match)
        and got.re == expected.re
        and got.string is expected.string
        and got.span() == expected.span()
        and got.groups() == expected.groups()
    )


@given(data=st.data(), text=texts)
def test_anchored_methods_against_match(data, text):
    pattern = data.draw(patterns_for(text))
    i = data.draw(positions(text))
    expected = compiled(pattern).match(text, i) if i >= 0 else None
    for method in ("scan", "check", "skip"):
        s = at(text, i)
        start = s.index
        got = getattr(s, method)(pattern)
        assert same_match(s.match, expected)
        if expected is None:
            assert got is None and s.index == start
        elif method == "scan":
            assert got == expected.group() and s.index == expected.end()
        elif method == "check":
            assert got == expected.group() and s.index == start
        else:
            assert got == expected.end() - start and s.index == expected.end()


@given(data=st.data(), text=texts)
def test_searching_methods_against_search(data, text):
    pattern = data.draw(patterns_for(text))
    i = data.draw(positions(text))
    expected = compiled(pattern).search(text, i) if i >= 0 else None
    for method in ("scan_until", "skip_until"):
        s = at(text, i)
        start = s.index
        got = getattr(s, method)(pattern)
        assert same_match(s.match, expected)
        if expected is None:
            assert got is None and s.index == start
        elif method == "scan_until":
            assert got == text[start : expected.end()] and s.index == expected.end()
        else:
            assert got == expected.end() - start and s.index == expected.end()


def run_end(text, i, members, inside):
    while i < len(text) and (text[i] in members) == inside:
        i += 1
    return i


sets = st.one_of(
    st.text(chars, max_size=6),
    st.sampled_from([" \t\n\r", "0123456789", "\u3000\u2028 ", "\U0001f600\xe9a", "\x00"]),
)


@given(data=st.data(), text=texts, members=sets)
def test_runs_of_characters_against_a_loop(data, text, members):
    i = data.draw(positions(text))
    # nothing lies ahead of a position before the start: every run is empty
    run = run_end(text, i, members, True) if i >= 0 else i
    until = run_end(text, i, members, False) if i >= 0 else i
    expected = {
        "skip_chars": (run - i, run),
        "take_chars": (text[i:run] if i >= 0 else "", run),
        "take_until": (text[i:until] if i >= 0 else "", until),
    }
    for method, (result, index) in expected.items():
        s = at(text, i)
        assert (getattr(s, method)(members), s.index) == (result, index)


@given(data=st.data(), text=texts, filename=st.sampled_from([None, "in.txt"]))
def test_line_and_column_against_a_count(data, text, filename):
    i = data.draw(st.integers(0, len(text)))
    s = TextScanner(text, filename)
    s.set_index(i)
    line = text.count("\n", 0, i) + 1
    start = text.rfind("\n", 0, i) + 1
    assert (s.line, s.column) == (line, i - start + 1)
    # the error at an index is the error raised with the cursor there
    elsewhere = data.draw(st.integers(-3, len(text) + 3))
    s.set_index(elsewhere)
    try:
        s.error("boom", i)
    except ScanError as e:
        end = text.find("\n", start)
        line_text = text[start:] if end < 0 else text[start:end].removesuffix("\r")
        assert (e.msg, e.lineno, e.offset, e.text, e.filename) == ("boom", line, i - start + 1, line_text, filename)
        assert s.index == max(0, min(elsewhere, len(text)))
    else:
        raise AssertionError("error() returned")


@given(data=st.data(), line=st.text(st.sampled_from("ab \xe9\u3042\U0001f600"), min_size=150, max_size=700))
def test_error_text_is_a_window_of_a_long_line(data, line):
    """The shown text: the whole line up to 200 characters, else a part of it
    around the error (cut ends marked), with the caret's place in it."""
    text = "first\n" + line + "\r\nlast"
    spot = data.draw(st.integers(0, len(line)))
    s = at(text, 6 + spot)
    try:
        s.error("here")
    except ScanError as e:
        assert (e.lineno, e.column, e.end_offset) == (2, spot + 1, e.offset + 1)
        if len(line) <= 200:
            assert (e.text, e.offset) == (line, spot + 1)
            return
        cut_before, cut_after = e.text.startswith("..."), e.text.endswith("...")
        shown = e.text[3 if cut_before else 0 : -3 if cut_after else None]
        start = spot - (e.offset - 1 - (3 if cut_before else 0))
        end = start + len(shown)
        assert len(e.text) <= 200 and line[start:end] == shown
        assert (cut_before, cut_after) == (start > 0, end < len(line))
        assert start <= spot <= end
        # context on both sides, as much as the line has up to about half the window
        assert spot - start >= min(spot, 90) and end - spot >= min(len(line) - spot, 90)
    else:
        raise AssertionError("error() returned")


@given(data=st.data(), text=texts, skip=sets, singles=sets)
def test_scan_token_against_the_steps_it_replaces(data, text, skip, singles):
    """skip_chars, then a single character, then the rules' patterns in order."""
    rules = tuple((k, data.draw(patterns_for(text))) for k in range(data.draw(st.integers(0, 3))))
    i = data.draw(positions(text))
    s = at(text, i)
    got = s.scan_token(rules, skip, singles)
    if i < 0:
        assert got is None and s.index == i
        return
    start = run_end(text, i, skip, True)
    expected, end, match = None, start, None
    if start < len(text) and text[start] in singles:
        expected, end = (text[start], text[start], start), start + 1
    elif start < len(text):
        for kind, pattern in rules:
            m = compiled(pattern).match(text, start)
            if m and m.end() > start:  # an empty match is passed over
                expected, end, match = (kind, m.group(), start), m.end(), m
                break
    assert (got, s.index) == (expected, end)
    assert same_match(s.match, match)


class ScannerMachine(CursorMachine):
    """The cursor machine, run on a TextScanner, with whole-token moves mixed in."""

    @initialize(text=texts, allow_negative=st.booleans(), by_keyword=st.booleans())
    def build(self, text, allow_negative, by_keyword):
        if by_keyword:
            self.cursor = TextScanner(text=text, allow_negative=allow_negative)
        else:
            self.cursor = TextScanner(text, allow_negative=allow_negative)
        self.model = Model(text, allow_negative)
        self.last = None  # the model of `match`
        self.unscan_to = None  # where the last successful move by a pattern started, until unscanned

    def pattern(self, data):
        return data.draw(patterns_for(self.model.text))

    @rule(data=st.data(), method=st.sampled_from(["scan", "check", "skip"]))
    def anchored(self, data, method):
        p, m = self.pattern(data), self.model
        expected = compiled(p).match(m.text, m.i) if m.i >= 0 else None
        got = getattr(self.cursor, method)(p)
        self.last = expected
        if expected is None:
            assert got is None
            return
        assert got == (expected.end() - m.i if method == "skip" else expected.group())
        if method != "check":
            self.unscan_to = m.i
            m.i = expected.end()

    @rule(data=st.data(), method=st.sampled_from(["scan_until", "skip_until"]))
    def searching(self, data, method):
        p, m = self.pattern(data), self.model
        expected = compiled(p).search(m.text, m.i) if m.i >= 0 else None
        got = getattr(self.cursor, method)(p)
        self.last = expected
        if expected is None:
            assert got is None
            return
        assert got == (expected.end() - m.i if method == "skip_until" else m.text[m.i : expected.end()])
        self.unscan_to = m.i
        m.i = expected.end()

    @rule(data=st.data(), skip=sets, singles=sets)
    def token(self, data, skip, singles):
        m = self.model
        rules = tuple((k, self.pattern(data)) for k in range(data.draw(st.integers(0, 2))))
        got = self.cursor.scan_token(rules, skip, singles)
        if m.i < 0:
            assert got is None
            self.last = None
            return
        start = run_end(m.text, m.i, skip, True)
        expected, end, self.last = None, start, None
        if start < m.n and m.text[start] in singles:
            expected, end = (m.text[start], m.text[start], start), start + 1
        elif start < m.n:
            for kind, pattern in rules:
                found = compiled(pattern).match(m.text, start)
                if found and found.end() > start:
                    expected, end, self.last = (kind, found.group(), start), found.end(), found
                    break
        assert got == expected
        if expected is not None:
            self.unscan_to = m.i
        m.i = end

    @rule()
    def unscan(self):
        if self.unscan_to is None:
            with pytest.raises(RuntimeError):
                self.cursor.unscan()
            return
        self.cursor.unscan()
        self.model.i, self.unscan_to, self.last = self.unscan_to, None, None

    @rule()
    def getch(self):
        m = self.model
        if 0 <= m.i < m.n:
            assert self.cursor.getch() == m.text[m.i]
            m.i += 1
        else:
            assert self.cursor.getch() == ""

    @rule(members=sets, method=st.sampled_from(["skip_chars", "take_chars", "take_until"]))
    def run(self, members, method):
        m = self.model
        if m.i < 0:
            assert getattr(self.cursor, method)(members) in (0, "")
            return
        end = run_end(m.text, m.i, members, method != "take_until")
        got = getattr(self.cursor, method)(members)
        assert got == (end - m.i if method == "skip_chars" else m.text[m.i : end])
        m.i = end

    @invariant()
    def scanner_observables(self):
        c, m = self.cursor, self.model
        assert same_match(c.match, self.last)
        assert c.rest == m.text[max(m.i, 0) :]
        assert c.eos is (m.i >= m.n)
        before = m.text[: max(m.i, 0)]
        assert c.line == before.count("\n") + 1
        assert c.column == m.i - (before.rfind("\n") + 1) + 1


TestScannerModel = ScannerMachine.TestCase

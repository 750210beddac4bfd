"""StringCursor against a plain-Python model of the cursor, driven by hypothesis."""

import sys

from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from quartz_kit.text_scanner import StringCursor

SSIZE_MAX = sys.maxsize
SSIZE_MIN = -sys.maxsize - 1
NONE = "\x00"  # what a read outside the text gives, like a U+0000 in the text


class Model:
    def __init__(self, text, allow_negative):
        self.text = text
        self.n = len(text)
        self.neg = allow_negative
        self.i = 0

    @staticmethod
    def total(a, b):  # the native sum saturates instead of wrapping
        return max(SSIZE_MIN, min(SSIZE_MAX, a + b))

    def char(self, p):
        return self.text[p] if 0 <= p < self.n else NONE

    def clamp(self, t):
        if not self.neg and t < 0:
            return 0
        return min(t, self.n)

    def peek(self, k):
        ch = self.char(self.total(self.i, k))
        return "" if ch == NONE else ch

    def within_bounds(self):
        return self.i < self.n if self.neg else 0 <= self.i < self.n

    def n_char_equals(self, k, s):
        if not self.neg and self.total(self.i, k) < 0:
            return False
        return s is not None and s != "" and self.char(self.total(self.i, k)) == s[0]

    def prev_char_equals(self, s):
        if not self.neg and self.i == 0:
            return False
        return s is not None and s != "" and self.char(self.total(self.i, -1)) == s[0]

    def end_equals(self, p, s):
        return self.n > 0 and bool(s) and self.char(p) == s[0]

    def repr(self, name, label=None):
        """The cursor's repr: index, size and up to 20 characters each side."""
        at = min(max(self.i, 0), self.n)
        lo, hi = max(at - 20, 0), min(at + 20, self.n)
        shown = f"{'...' if lo else ''}{self.text[lo:at]!r}|{self.text[at:hi]!r}{'...' if hi < self.n else ''}"
        named = f"{name} {label!r}" if label is not None else name
        return f"<{named} index={self.i} size={self.n} {shown}>"

    def matches_ahead(self, s):
        if s is None:
            return False
        if self.i < 0:
            return s == ""
        return self.text.startswith(s, self.i)


# Every width of str, U+0000 and a lone surrogate included.
chars = st.one_of(
    st.sampled_from("ab\x00"),
    st.sampled_from("\xe9\xff\u0101\uffff\ud800\U0001f600\U0010ffff"),
    st.characters(),
)
texts = st.one_of(st.text(chars, max_size=12), st.text(st.sampled_from("ab\n'"), min_size=30, max_size=60))
offsets = st.one_of(
    st.integers(-4, 4),
    st.integers(-20, 20),
    st.sampled_from([SSIZE_MAX, SSIZE_MIN, SSIZE_MAX - 1, SSIZE_MIN + 1, 2**62, -(2**62)]),
)


class CursorMachine(RuleBasedStateMachine):
    @initialize(text=texts, allow_negative=st.booleans(), by_keyword=st.booleans())
    def build(self, text, allow_negative, by_keyword):
        self.cursor = (
            StringCursor(text=text, allow_negative=allow_negative)
            if by_keyword
            else StringCursor(text, allow_negative=allow_negative)
        )
        self.model = Model(text, allow_negative)

    def s_values(self):
        # substrings around the position, so that matches are frequent
        return st.one_of(
            st.none(), st.text(chars, max_size=3), st.builds(self.substring, st.integers(-2, 3), st.integers(0, 4))
        )

    def substring(self, shift, size):
        start = max(0, self.model.i + shift)
        return self.model.text[start : start + size]

    # --- moves ---

    @rule(k=offsets)
    def move(self, k):
        self.cursor.move(k)
        self.model.i = self.model.clamp(self.model.total(self.model.i, k))

    @rule(k=offsets)
    def set_index(self, k):
        self.cursor.set_index(k)
        self.model.i = self.model.clamp(k)

    @rule(k=offsets)
    def assign_index(self, k):
        self.cursor.index = k
        self.model.i = self.model.clamp(k)

    @rule()
    def tick(self):
        self.cursor.tick()
        self.model.i = self.model.clamp(self.model.total(self.model.i, 1))

    @rule()
    def tock(self):
        self.cursor.tock()
        if self.model.neg or self.model.i != 0:
            self.model.i = self.model.clamp(self.model.total(self.model.i, -1))

    @rule()
    def head(self):
        self.cursor.head()
        self.model.i = 0

    @rule()
    def tail(self):
        self.cursor.tail()
        self.model.i = max(self.model.n - 1, 0)

    # --- reads and comparisons ---

    @rule(k=offsets)
    def peek(self, k):
        assert self.cursor.peek(k) == self.model.peek(k)

    @rule(data=st.data())
    def is_char(self, data):
        s = data.draw(self.s_values())
        assert self.cursor.is_char(s) is (bool(s) and self.model.char(self.model.i) == s[0])

    @rule(data=st.data(), k=offsets)
    def n_char_equals(self, data, k):
        s = data.draw(self.s_values())
        assert self.cursor.n_char_equals(k, s) is self.model.n_char_equals(k, s)

    @rule(data=st.data())
    def neighbours(self, data):
        s = data.draw(self.s_values())
        assert self.cursor.prev_char_equals(s) is self.model.prev_char_equals(s)
        assert self.cursor.next_char_equals(s) is self.model.n_char_equals(1, s)

    @rule(data=st.data())
    def ends(self, data):
        s = data.draw(self.s_values())
        assert self.cursor.head_equals(s) is self.model.end_equals(0, s)
        assert self.cursor.tail_equals(s) is self.model.end_equals(self.model.n - 1, s)

    @rule(data=st.data())
    def matches_ahead(self, data):
        s = data.draw(self.s_values())
        assert self.cursor.matches_ahead(s) is self.model.matches_ahead(s)

    @precondition(lambda self: self.model.n > 0)
    @rule(data=st.data())
    def matches_the_rest(self, data):
        rest = self.model.text[max(self.model.i, 0) :]
        assert self.cursor.matches_ahead(rest) is self.model.matches_ahead(rest)
        if rest:
            longer = rest + data.draw(chars)
            assert self.cursor.matches_ahead(longer) is False

    @invariant()
    def observables(self):
        c, m = self.cursor, self.model
        assert c.index == m.i
        assert c.size == m.n and c.is_empty is (m.n == 0) and c.not_empty is (m.n > 0)
        assert c.allow_neg is m.neg and c.collection == m.text
        assert repr(c) == m.repr(type(c).__name__)
        assert c.within_bounds is m.within_bounds()
        if m.within_bounds():
            assert c.current == m.peek(0)
        else:
            try:
                c.current
            except IndexError:
                pass
            else:
                raise AssertionError("current did not raise")
        for attr, p in (("head_value", 0), ("tail_value", m.n - 1)):
            expected = m.char(p) if m.n else NONE
            try:
                got = getattr(c, attr)
            except IndexError:
                assert expected == NONE
            else:
                assert got == expected != NONE
        assert [c.peek(k) for k in (-2, -1, 0, 1, 2)] == [m.peek(k) for k in (-2, -1, 0, 1, 2)]


TestCursorModel = CursorMachine.TestCase

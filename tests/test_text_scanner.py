"""quartz_kit.text_scanner: the StringCursor and its native method table."""

import copy
import ctypes
import gc
import os
import pickle
import subprocess
import sys
import textwrap
import traceback
import weakref

import pytest

import quartz_kit.common as common
import quartz_kit.text_scanner as ts
from quartz_kit.text_scanner import StringCursor

SSIZE_MAX = sys.maxsize
SSIZE_MIN = -sys.maxsize - 1
PREFIX = "quartz_kit.text_scanner."

# One text per internal width of str, plus a U+0000 in the middle.
TEXTS = {
    "ascii": "abc",
    "latin1": "a\xe9\xff",
    "bmp": "a\u0101\uffff",
    "astral": "a\U0001f600\U0010ffff",
    "nul": "a\x00c",
}


def tb_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


# --- module and type --------------------------------------------------------


def test_module_namespace_and_no_exports():
    names = {name for name in vars(ts) if not name.startswith("__")}
    refusals = {name for name in names if name.startswith("_")}
    assert names - refusals == {"StringCursor"}
    assert len(refusals) == 2  # the pickling refusals, under generated names
    assert not hasattr(ts, "__pyx_capi__")
    assert ts.__test__ == {}
    for name in refusals:
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__\n"):
            getattr(ts, name)(StringCursor("x"))


def test_type_properties():
    c = StringCursor("abc")
    assert StringCursor.__module__ == "quartz_kit.text_scanner"
    assert StringCursor.__doc__.startswith("A movable cursor over a str")
    assert StringCursor.__text_signature__ == "(text='', *, allow_negative=False)"
    assert not hasattr(c, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(c)
    with pytest.raises(AttributeError):
        c.anything = 1
    assert not gc.is_tracked(c)
    # the interpreter's defaults: identity equality and hashing, no len
    other = StringCursor("abc")
    assert c == c and c != other and hash(c) == object.__hash__(c)
    with pytest.raises(TypeError):
        len(c)
    with pytest.raises(TypeError):
        iter(c)


@pytest.mark.parametrize(
    "refuse",
    [
        lambda c: pickle.dumps(c),
        lambda c: copy.copy(c),
        lambda c: copy.deepcopy(c),
        lambda c: c.__reduce__(),
        lambda c: c.__setstate__({}),
    ],
)
def test_pickling_and_copying_refused(refuse):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__\n"):
        refuse(StringCursor("abc"))


METHOD_DOCS = {
    "peek": (
        "StringCursor.peek(self, Py_ssize_t offset) -> str",
        "Peek at character at offset from current index.",
        "str",
    ),
    "move": ("StringCursor.move(self, Py_ssize_t offset) -> None", "Move the cursor by a given offset.", "None"),
    "set_index": (
        "StringCursor.set_index(self, Py_ssize_t new_index) -> None",
        "Set the cursor's index to a new value.",
        "None",
    ),
    "tick": ("StringCursor.tick(self) -> None", "Move the cursor forward by one.", "None"),
    "tock": ("StringCursor.tock(self) -> None", "Move the cursor backward by one.", "None"),
    "head": ("StringCursor.head(self) -> None", "Set index to the first character in the text.", "None"),
    "tail": ("StringCursor.tail(self) -> None", "Set index to the last character in the text.", "None"),
    "is_char": ("StringCursor.is_char(self, str s)", "Check if current character equals target character.", None),
    "prev_char_equals": (
        "StringCursor.prev_char_equals(self, str s)",
        "Check if previous character equals target character.",
        None,
    ),
    "next_char_equals": (
        "StringCursor.next_char_equals(self, str s)",
        "Check if next character equals target character.",
        None,
    ),
    "n_char_equals": (
        "StringCursor.n_char_equals(self, Py_ssize_t offset, str s)",
        "Check if character at offset equals target character.",
        None,
    ),
    "head_equals": ("StringCursor.head_equals(self, str s)", "Check if the first character equals target.", None),
    "tail_equals": ("StringCursor.tail_equals(self, str s)", "Check if the last character equals target.", None),
    "matches_ahead": ("StringCursor.matches_ahead(self, str s)", "Check if string ahead matches target.", None),
}


@pytest.mark.parametrize("name", METHOD_DOCS)
def test_method_objects(name):
    signature, summary, annotation = METHOD_DOCS[name]
    func = vars(StringCursor)[name]
    assert func.__name__ == name
    assert func.__qualname__ == f"StringCursor.{name}"
    assert func.__module__ == "quartz_kit.text_scanner"
    assert func.__doc__ == f"{signature}\n\n{summary}"
    assert func.__annotations__ == ({"return": annotation} if annotation else {})
    # unbound calls work and check their receiver
    c = StringCursor("abc")
    bound = getattr(c, name)
    assert bound.__self__ is c and bound.__func__ is func
    with pytest.raises(TypeError):
        func("not a cursor")


PROPERTY_DOCS = {
    "collection": "StringCursor.collection: str\n\nGet the entire text being scanned.",
    "index": "Get current cursor index.",
    "size": "Get the size of the text.",
    "is_empty": "Check if the text is empty.",
    "not_empty": "Check if the text is not empty.",
    "within_bounds": "Check if cursor is within bounds.",
    "current": "StringCursor.current: str\n\nGet the current character at the cursor's index.",
    "head_value": "StringCursor.head_value: str\n\nGet the first character in the text.",
    "tail_value": "StringCursor.tail_value: str\n\nGet the last character in the text.",
    "allow_neg": "Check if negative indexing is allowed.",
}


@pytest.mark.parametrize("name", PROPERTY_DOCS)
def test_property_docs_and_read_only(name):
    assert vars(StringCursor)[name].__doc__ == PROPERTY_DOCS[name]
    if name != "index":
        with pytest.raises(AttributeError):
            setattr(StringCursor("abc"), name, 1)
        with pytest.raises(AttributeError):
            delattr(StringCursor("abc"), name)


# --- construction -----------------------------------------------------------


def test_defaults_scan_the_empty_text():
    c = StringCursor()
    assert (c.collection, c.size, c.index, c.allow_neg) == ("", 0, 0, False)
    assert c.is_empty and not c.not_empty and not c.within_bounds


def test_collection_is_the_very_object():
    text = "".join(["hello ", "world"])  # not interned
    c = StringCursor(text)
    assert c.collection is text
    assert StringCursor(text=text).collection is text


def test_text_reference_is_released():
    text = "".join(["owned ", "text"])
    before = sys.getrefcount(text)
    c = StringCursor(text)
    assert sys.getrefcount(text) == before + 1
    del c
    assert sys.getrefcount(text) == before


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("a", "b"), {}, TypeError, r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"),
        (("a", True), {}, TypeError, r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"),
        ((), {"txt": "a"}, TypeError, r"^__cinit__\(\) got an unexpected keyword argument 'txt'$"),
        (("a",), {"text": "b"}, TypeError, r"^__cinit__\(\) got multiple values for keyword argument 'text'$"),
        ((1,), {}, TypeError, r"^Argument 'text' has incorrect type \(expected str, got int\)$"),
        ((b"abc",), {}, TypeError, r"^Argument 'text' has incorrect type \(expected str, got bytes\)$"),
        ((None,), {}, TypeError, r"^Argument 'text' has incorrect type \(expected str, got NoneType\)$"),
        ((), {"text": None}, TypeError, r"^Argument 'text' has incorrect type \(expected str, got NoneType\)$"),
    ],
)
def test_construction_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message) as excinfo:
        StringCursor(*args, **kwargs)
    assert PREFIX + "StringCursor.__cinit__" in tb_names(excinfo)


def test_str_subclass_refused_as_text():
    class S(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got S\)$"):
        StringCursor(S("abc"))


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize(
    "flag, expected",
    [
        (True, True),
        (False, False),
        (1, True),
        (0, False),
        ([0], True),
        ("", False),
        (None, False),
        (Truthy(True), True),
        (Truthy(False), False),
    ],
)
def test_allow_negative_by_truth_value(flag, expected):
    assert StringCursor("ab", allow_negative=flag).allow_neg is expected


def test_allow_negative_truth_test_raising_propagates():
    text = "".join(["x", "yz"])
    before = sys.getrefcount(text)
    with pytest.raises(ZeroDivisionError) as excinfo:
        StringCursor(text, allow_negative=Truthy(ZeroDivisionError("boom")))
    assert PREFIX + "StringCursor.__cinit__" in tb_names(excinfo)
    del excinfo
    assert sys.getrefcount(text) == before


def test_allow_negative_is_keyword_only_but_may_come_first():
    c = StringCursor(allow_negative=True, text="ab")
    assert c.allow_neg and c.collection == "ab"


def test_subclassing():
    events = []

    class Sub(StringCursor):
        __slots__ = ()

        def __init__(self, text, allow_negative=False):
            events.append(("init", text, allow_negative))

    s = Sub("abc", allow_negative=True)
    assert isinstance(s, StringCursor) and s.allow_neg and s.peek(1) == "b"
    assert events == [("init", "abc", True)]

    class WithDict(StringCursor):
        def __del__(self):
            events.append("del")

        def peek(self, offset):  # an override is seen by Python callers only
            return "override"

    w = WithDict("xy")
    w.extra = 1
    assert w.peek(0) == "override" and StringCursor.peek(w, 0) == "x"
    assert w.__pyx_vtable__ is StringCursor.__pyx_vtable__
    del w
    gc.collect()
    assert events[-1] == "del"

    class Extra(StringCursor):
        def __init__(self, text, extra):
            pass

    # construction arguments are consumed at allocation: they must fit it
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"):
        Extra("abc", 1)


def test_subclass_finaliser_may_resurrect():
    saved, calls = [], []

    class Phoenix(StringCursor):
        def __del__(self):
            calls.append(1)
            if len(calls) == 1:
                saved.append(self)

    p = Phoenix("".join(["ab", "c"]))
    p.tick()
    del p
    gc.collect()
    assert len(saved) == 1
    back = saved.pop()
    assert back.index == 1 and back.peek(0) == "b" and back.collection == "abc"
    text = back.collection
    before = sys.getrefcount(text)
    del back
    gc.collect()
    assert calls == [1] and sys.getrefcount(text) == before - 1  # finalised once only


# --- reading and moving: the edge cases -------------------------------------


def test_empty_text():
    c = StringCursor("")
    assert c.peek(0) == "" and c.peek(1) == "" and c.peek(-1) == ""
    assert not c.within_bounds
    assert c.matches_ahead("") and not c.matches_ahead("a")
    with pytest.raises(IndexError, match=r"^Cursor index out of bounds$") as excinfo:
        c.current
    assert PREFIX + "StringCursor.current.__get__" in tb_names(excinfo)
    with pytest.raises(IndexError, match=r"^Empty text has no head$") as excinfo:
        c.head_value
    assert PREFIX + "StringCursor.head_value.__get__" in tb_names(excinfo)
    with pytest.raises(IndexError, match=r"^Empty text has no tail$"):
        c.tail_value
    for s in ("", "a", "\x00", None):
        assert c.head_equals(s) is False and c.tail_equals(s) is False
    c.tail()
    assert c.index == 0
    c.tick()
    assert c.index == 0
    c.tock()
    assert c.index == 0


@pytest.mark.parametrize("kind", TEXTS)
def test_walk_to_the_end_and_back(kind):
    text = TEXTS[kind]
    c = StringCursor(text)
    seen = []
    for _ in range(3):
        seen.append(c.peek(0))
        c.tick()
    assert seen == [ch if ch != "\x00" else "" for ch in text]
    assert c.index == 3 and not c.within_bounds
    c.tick()
    assert c.index == 3
    with pytest.raises(IndexError, match=r"^Cursor index out of bounds$"):
        c.current
    assert c.matches_ahead("") and not c.matches_ahead(text[-1])
    assert c.peek(0) == "" and c.next_char_equals("\x00") and c.is_char("\x00")
    c.tock()
    assert c.index == 2 and c.current == text[2]
    assert c.head_value == text[0] and c.tail_value == text[2]
    c.head()
    assert c.index == 0
    c.tail()
    assert c.index == 2


@pytest.mark.parametrize("allow_negative", [False, True])
@pytest.mark.parametrize(
    "action, plain, negative",
    [
        (lambda c: c.set_index(-1), 0, -1),
        (lambda c: c.set_index(-5), 0, -5),
        (lambda c: c.set_index(13), 3, 3),
        (lambda c: c.set_index(SSIZE_MIN), 0, SSIZE_MIN),
        (lambda c: c.set_index(SSIZE_MAX), 3, 3),
        (lambda c: setattr(c, "index", 100), 3, 3),
        (lambda c: setattr(c, "index", -2), 0, -2),
        (lambda c: c.move(10**6), 3, 3),
        (lambda c: c.move(-(10**6)), 0, 1 - 10**6),
        (lambda c: c.move(SSIZE_MAX), 3, 3),
        (lambda c: c.move(SSIZE_MIN), 0, SSIZE_MIN + 1),
        (lambda c: c.tock(), 0, 0),
        (lambda c: (c.tock(), c.tock()), 0, -1),
        (lambda c: (c.head(), c.tock()), 0, -1),
        # sums past the signed 64-bit range never wrap
        (lambda c: (c.set_index(3), c.move(SSIZE_MAX)), 3, 3),
        (lambda c: (c.set_index(SSIZE_MIN), c.move(-1)), 0, SSIZE_MIN),
        (lambda c: (c.set_index(SSIZE_MIN), c.move(SSIZE_MIN)), 0, SSIZE_MIN),
        (lambda c: (c.set_index(SSIZE_MIN), c.tock()), 0, SSIZE_MIN),
        (lambda c: (c.set_index(SSIZE_MIN), c.move(SSIZE_MAX)), 3, -1),
    ],
)
def test_moves_clamp(action, plain, negative, allow_negative):
    c = StringCursor("abc", allow_negative=allow_negative)
    c.set_index(1)
    action(c)
    assert c.index == (negative if allow_negative else plain)


def test_negative_positions():
    c = StringCursor("abc", allow_negative=True)
    c.set_index(-1)
    assert c.index == -1 and c.within_bounds and c.current == "" and c.peek(0) == ""
    assert c.peek(1) == "a" and c.next_char_equals("a") and c.n_char_equals(3, "c")
    assert c.is_char("\x00") and not c.is_char("a") and c.prev_char_equals("\x00")
    # nothing before the start to compare with: only the empty string matches
    assert c.matches_ahead("") and not c.matches_ahead("a") and not c.matches_ahead("\x00abc")
    c.set_index(SSIZE_MIN)
    assert c.within_bounds and c.current == "" and not c.matches_ahead("abc")
    assert c.peek(SSIZE_MIN) == "" and c.peek(SSIZE_MAX) == "" and c.prev_char_equals("\x00")


@pytest.mark.parametrize("allow_negative", [False, True])
def test_reads_past_the_signed_range_give_no_character(allow_negative):
    c = StringCursor("abc", allow_negative=allow_negative)
    c.set_index(3)
    assert c.peek(SSIZE_MAX) == ""
    assert not c.n_char_equals(SSIZE_MAX, "a") and c.n_char_equals(SSIZE_MAX, "\x00")
    c.set_index(2)
    assert c.peek(SSIZE_MIN) == ""
    assert c.n_char_equals(SSIZE_MIN, "\x00") is allow_negative


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda c: c.peek(2**63), OverflowError),
        (lambda c: c.move(-(2**63) - 1), OverflowError),
        (lambda c: c.set_index(2**64), OverflowError),
        (lambda c: c.n_char_equals(2**63, "a"), OverflowError),
        (lambda c: c.peek(1.0), TypeError),
        (lambda c: c.move("1"), TypeError),
        (lambda c: setattr(c, "index", 1.5), TypeError),
        (lambda c: setattr(c, "index", 2**63), OverflowError),
    ],
)
def test_offset_conversion_errors_leave_the_cursor_unchanged(call, exc):
    c = StringCursor("abc")
    c.set_index(1)
    with pytest.raises(exc):
        call(c)
    assert c.index == 1


def test_integer_like_offsets():
    class Idx:
        def __index__(self):
            return 2

    c = StringCursor("abcd")
    assert c.peek(Idx()) == "c" and c.peek(True) == "b"
    c.move(Idx())
    c.index = Idx()
    assert c.index == 2
    c.set_index(new_index=3)
    c.move(offset=-1)
    assert c.index == 2 and c.peek(offset=1) == "d"


def test_index_setter_error_names_the_property():
    with pytest.raises(TypeError) as excinfo:
        StringCursor("abc").index = "1"
    assert PREFIX + "StringCursor.index.__set__" in tb_names(excinfo)


def test_index_delete_refused():
    c = StringCursor("abc")
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        del c.index
    assert c.index == 0


def test_nul_in_the_text():
    c = StringCursor("a\x00c")
    c.tick()
    assert c.peek(0) == "" and c.current == "" and c.within_bounds
    assert c.is_char("\x00") and c.n_char_equals(0, "\x00")
    c.head()
    assert c.matches_ahead("a\x00") and c.matches_ahead("a\x00c") and not c.matches_ahead("a\x01")
    for text, error in (("\x00bc", "head"), ("ab\x00", "tail")):
        d = StringCursor(text)
        with pytest.raises(IndexError, match=rf"^Empty text has no {error}$"):
            getattr(d, f"{error}_value")
        assert getattr(d, f"{error}_equals")("\x00")


# --- comparisons ------------------------------------------------------------


@pytest.mark.parametrize(
    "position, method, args, expected",
    [
        (1, "is_char", ("b",), True),
        (1, "is_char", ("bz",), True),  # only the first character counts
        (1, "is_char", ("a",), False),
        (1, "is_char", ("",), False),
        (1, "is_char", (None,), False),
        (0, "prev_char_equals", ("\x00",), False),  # never at 0 without allow_negative
        (0, "prev_char_equals", ("a",), False),
        (1, "prev_char_equals", ("a",), True),
        (1, "prev_char_equals", ("",), False),
        (1, "prev_char_equals", (None,), False),
        (2, "next_char_equals", ("\x00",), True),  # beyond the last character: no character
        (2, "next_char_equals", ("c",), False),
        (1, "next_char_equals", ("c",), True),
        (1, "next_char_equals", (None,), False),
        (1, "n_char_equals", (-1, "a"), True),
        (1, "n_char_equals", (-2, "\x00"), False),  # before the start without allow_negative
        (1, "n_char_equals", (5, "\x00"), True),
        (1, "n_char_equals", (1, "cab"), True),
        (1, "n_char_equals", (1, ""), False),
        (2, "head_equals", ("a",), True),
        (2, "head_equals", ("abc",), True),
        (2, "head_equals", ("b",), False),
        (2, "head_equals", (None,), False),
        (0, "tail_equals", ("c",), True),
        (0, "tail_equals", ("",), False),
        (1, "matches_ahead", ("bc",), True),
        (1, "matches_ahead", ("bcd",), False),  # longer than the rest of the text
        (1, "matches_ahead", ("b",), True),
        (1, "matches_ahead", ("c",), False),
        (1, "matches_ahead", ("",), True),
        (1, "matches_ahead", (None,), False),
    ],
)
def test_comparison_rules(position, method, args, expected):
    c = StringCursor("abc")
    c.set_index(position)
    assert getattr(c, method)(*args) is expected
    assert c.index == position


@pytest.mark.parametrize("kind_text", TEXTS.values())
@pytest.mark.parametrize("kind_s", ["", "\xe9", "\u0101", "\U0001f600"])
def test_matches_ahead_across_widths(kind_text, kind_s):
    # the same code points must match whatever width either string is stored in
    text = kind_text + "xy"
    c = StringCursor(text + kind_s)
    for i in range(len(text) + 1):
        c.set_index(i)
        for j in range(i, len(text) + 2):
            s = (text + kind_s)[i:j] + kind_s
            assert c.matches_ahead(s) is (text + kind_s).startswith(s, i), (i, s)
    long = "q" * 40 + kind_s + "r" * 33
    c = StringCursor("p" + long)
    c.tick()
    assert c.matches_ahead(long) and not c.matches_ahead(long[:-1] + "s") and not c.matches_ahead(long + "r")
    assert not c.matches_ahead("s" + long[1:])


@pytest.mark.parametrize("width", ["a", "\xe9", "\u0101", "\U0001f600"])
def test_matches_ahead_finds_every_single_difference(width):
    # a difference at any place of a long string (every lane of a block and
    # the tail) is found; wide code points never match their low bits
    base = ("abcdefghijklmnopqrstuvwxyz0123456789" * 2)[:70] + width
    c = StringCursor("_" + base + "_")
    c.tick()
    assert c.matches_ahead(base)
    for n in (1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 71):
        assert c.matches_ahead(base[:n])
    for i in range(len(base)):
        for other in ("\x00", chr(ord(base[i]) ^ 1), chr(ord(base[i]) + 0x100), chr(ord(base[i]) + 0x10000)):
            changed = base[:i] + other + base[i + 1 :]
            assert not c.matches_ahead(changed), (i, other)
    wide = StringCursor("x" * 20 + "\u0161" + "\U00010062" + "x" * 20)
    assert not wide.matches_ahead("x" * 20 + "a") and not wide.matches_ahead("x" * 20 + "\u0161b")
    assert wide.matches_ahead("x" * 20 + "\u0161\U00010062x")


@pytest.mark.parametrize(
    "method, args",
    [
        ("is_char", (b"a",)),
        ("prev_char_equals", (1,)),
        ("next_char_equals", (["a"],)),
        ("n_char_equals", (0, 1)),
        ("head_equals", (b"a",)),
        ("tail_equals", (object(),)),
        ("matches_ahead", (b"ab",)),
    ],
)
def test_s_argument_type(method, args):
    c = StringCursor("abc")
    with pytest.raises(TypeError, match=r"^Argument 's' has incorrect type \(expected str, got \w+\)$") as excinfo:
        getattr(c, method)(*args)
    assert PREFIX + f"StringCursor.{method}" in tb_names(excinfo)


def test_str_subclass_refused_as_s():
    class S(str):
        pass

    c = StringCursor("abc")
    for method in ("is_char", "prev_char_equals", "next_char_equals", "head_equals", "tail_equals", "matches_ahead"):
        with pytest.raises(TypeError, match=r"got S\)$"):
            getattr(c, method)(S("a"))
    with pytest.raises(TypeError, match=r"got S\)$"):
        c.n_char_equals(0, S("a"))


def test_n_char_equals_converts_offset_before_checking_s():
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        StringCursor("abc").n_char_equals(1.5, 1)


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("peek", (), r"^peek\(\) takes exactly 1 positional argument \(0 given\)$"),
        ("peek", (1, 2), r"^peek\(\) takes exactly 1 positional argument \(2 given\)$"),
        ("move", (), r"^move\(\) takes exactly 1 positional argument \(0 given\)$"),
        ("set_index", (1, 2), r"^set_index\(\) takes exactly 1 positional argument \(2 given\)$"),
        ("tick", (1,), r"^tick\(\) takes no arguments \(1 given\)$"),
        ("tock", (1, 2), r"^tock\(\) takes no arguments \(2 given\)$"),
        ("head", (1,), r"^head\(\) takes no arguments \(1 given\)$"),
        ("tail", (1,), r"^tail\(\) takes no arguments \(1 given\)$"),
        ("is_char", (), r"^is_char\(\) takes exactly 1 positional argument \(0 given\)$"),
        ("n_char_equals", (1,), r"^n_char_equals\(\) takes exactly 2 positional arguments \(1 given\)$"),
        ("matches_ahead", ("a", "b"), r"^matches_ahead\(\) takes exactly 1 positional argument \(2 given\)$"),
    ],
)
def test_method_argument_counts(method, args, message):
    with pytest.raises(TypeError, match=message) as excinfo:
        getattr(StringCursor("abc"), method)(*args)
    assert PREFIX + f"StringCursor.{method}" in tb_names(excinfo)


@pytest.mark.parametrize(
    "method, kwargs, message",
    [
        ("peek", {"off": 1}, r"^peek\(\) got an unexpected keyword argument 'off'$"),
        ("tick", {"x": 1}, r"^tick\(\) takes no keyword arguments$"),
        ("is_char", {"s": "a", "t": "b"}, r"^is_char\(\) got an unexpected keyword argument 't'$"),
    ],
)
def test_method_keyword_errors(method, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(StringCursor("abc"), method)(**kwargs)


def test_keywords_accepted():
    c = StringCursor("abc")
    assert c.n_char_equals(offset=1, s="b") and c.n_char_equals(1, s="b") and c.is_char(s="a")
    assert c.matches_ahead(s="ab") and c.head_equals(s="a") and c.tail_equals(s="c")
    with pytest.raises(TypeError, match=r"^n_char_equals\(\) got multiple values for keyword argument 'offset'$"):
        c.n_char_equals(1, offset=1)


# --- the native method table ------------------------------------------------

from native_access import bind_slots  # noqa: E402

P = ctypes.py_object
SLOTS = [  # (name, restype, argtypes after self)
    ("_peek_char", ctypes.c_uint32, [ctypes.c_ssize_t]),
    ("_peek_str", None, [ctypes.c_ssize_t]),
    ("_current_char", ctypes.c_uint32, []),
    ("_current_str", None, []),
    ("_char_equals", ctypes.c_int, [ctypes.c_ssize_t, ctypes.c_uint32]),
    ("_is_char_code", ctypes.c_int, [ctypes.c_uint32]),
    ("_within_bounds", ctypes.c_int, []),
    ("_move", None, [ctypes.c_ssize_t]),
    ("_tick", None, []),
    ("_tock", None, []),
    ("_set_index", None, [ctypes.c_ssize_t]),
    ("_go_head", None, []),
    ("_go_tail", None, []),
    ("_head_char", ctypes.c_uint32, []),
    ("_tail_char", ctypes.c_uint32, []),
    ("_head_equals", ctypes.c_int, [ctypes.c_uint32]),
    ("_tail_equals", ctypes.c_int, [ctypes.c_uint32]),
    ("_matches_ahead", ctypes.c_int, [P]),
]


@pytest.fixture(scope="module")
def native():
    return bind_slots(StringCursor, SLOTS)


def test_native_table(native):
    c = StringCursor("a\U0001f600\x00d")
    assert native["_peek_char"](c, 1) == 0x1F600 and native["_peek_char"](c, 2) == 0
    assert native["_peek_char"](c, -1) == 0 and native["_peek_char"](c, SSIZE_MAX) == 0
    assert native["_current_char"](c) == ord("a")
    assert native["_char_equals"](c, 3, ord("d")) == 1 and native["_char_equals"](c, 9, 0) == 1
    assert native["_is_char_code"](c, ord("a")) == 1 and native["_within_bounds"](c) == 1
    native["_move"](c, 2)
    assert c.index == 2 and native["_current_char"](c) == 0
    native["_tick"](c)
    native["_tick"](c)
    native["_tick"](c)
    assert c.index == 4
    native["_tock"](c)
    native["_set_index"](c, -7)
    assert c.index == 0
    native["_go_tail"](c)
    assert c.index == 3
    native["_go_head"](c)
    assert c.index == 0
    assert native["_head_char"](c) == ord("a") and native["_tail_char"](c) == ord("d")
    assert native["_head_equals"](c, ord("a")) == 1 and native["_tail_equals"](c, ord("a")) == 0
    assert native["_matches_ahead"](c, "a\U0001f600") == 1 and native["_matches_ahead"](c, "ab") == 0
    # None (or any non-str) is never compared as a string
    assert native["_matches_ahead"](c, None) == 0 and native["_matches_ahead"](c, 5) == 0
    empty = StringCursor("")
    assert native["_head_char"](empty) == 0 and native["_tail_char"](empty) == 0
    assert native["_head_equals"](empty, 0) == 1 and native["_matches_ahead"](empty, "") == 1


def test_native_table_serves_subclasses(native):
    class Sub(StringCursor):
        pass

    s = Sub("xyz")
    native["_move"](s, 2)
    assert s.index == 2 and native["_current_char"](s) == ord("z")


# --- no allocation on the hot paths -----------------------------------------


def test_positional_calls_do_not_allocate():
    import tracemalloc

    c = StringCursor("abc def " * 10)
    s = "abc def abc def abc"

    def ops():
        c.peek(1)
        c.matches_ahead(s)
        c.is_char("a")
        c.n_char_equals(2, "c")
        c.prev_char_equals("x")
        c.next_char_equals("b")
        c.head_equals("a")
        c.tail_equals(" ")
        c.tick()
        c.tock()
        c.move(3)
        c.set_index(1)
        c.head()
        c.tail()
        c.index = 2
        c.within_bounds
        c.current
        c.index
        c.head_value
        c.tail_value

    ops()  # first use of each one-character string
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        ops()
        ops()
        assert tracemalloc.get_traced_memory() == (0, 0)
    finally:
        tracemalloc.stop()


@pytest.mark.skipif(not common._invariant_checks, reason="only the debug build (-DQK_DEBUG=ON) checks invariants")
def test_debug_build_stops_at_a_corrupted_cursor_state():
    script = textwrap.dedent(
        """
        import ctypes
        from quartz_kit.text_scanner import StringCursor

        cur = StringCursor("abc")
        # header, method table, text, then the state: chars, index, length
        index = id(cur) + object.__basicsize__ + 3 * ctypes.sizeof(ctypes.c_void_p)
        ctypes.c_ssize_t.from_address(index).value = 10  # beyond the end of the copy
        cur.peek(0)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode != 0
    assert "quartz_kit invariant failed" in out.stderr


# --- representation, signatures, protocols ----------------------------------


@pytest.mark.parametrize(
    "text, index, expected",
    [
        ("", 0, "<StringCursor index=0 size=0 ''|''>"),
        ("hello world", 6, "<StringCursor index=6 size=11 'hello '|'world'>"),
        ("a\nb'c", 5, """<StringCursor index=5 size=5 "a\\nb'c"|''>"""),  # each side is repr'd
        ("x" * 30 + "y" * 30, 30, "<StringCursor index=30 size=60 ...'" + "x" * 20 + "'|'" + "y" * 20 + "'...>"),
        ("ab", -3, "<StringCursor index=-3 size=2 ''|'ab'>"),
    ],
)
def test_repr_shows_index_size_and_a_window(text, index, expected):
    c = StringCursor(text, allow_negative=True)
    c.set_index(index)
    assert repr(c) == expected


def test_repr_of_a_huge_text_is_short():
    c = StringCursor("\U0001f600" * 10**6)
    c.set_index(500_000)
    assert len(repr(c)) < 100


def test_every_public_callable_has_a_signature():
    import inspect

    own = {name: value for name, value in vars(StringCursor).items() if callable(value) and not name.startswith("__")}
    assert len(own) == 14
    for name, value in own.items():
        assert str(inspect.signature(value)).startswith("(self, /"), name
    assert str(inspect.signature(StringCursor.n_char_equals)) == "(self, /, offset, s)"
    assert str(inspect.signature(StringCursor)) == "(text='', *, allow_negative=False)"


@pytest.mark.parametrize(
    "use",
    [lambda c: "a" in c, iter, reversed, len, lambda c: c[0]],
    ids=["in", "iter", "reversed", "len", "getitem"],
)
def test_no_sequence_protocol_fallbacks(use):
    c = StringCursor("abc")
    c.tick()
    with pytest.raises(TypeError):
        use(c)
    assert c.index == 1

"""quartz_kit.scanner: TextScanner, whole-token scanning on a StringCursor."""

import copy
import copyreg
import ctypes
import gc
import pickle
import re
import subprocess
import sys
import traceback
import weakref

import pytest

import quartz_kit
import quartz_kit.scanner as sc
from quartz_kit.scanner import ScanError, TextScanner
from quartz_kit.text_scanner import StringCursor

PREFIX = "quartz_kit.scanner.TextScanner."
WORD = re.compile(r"\w+")


def tb_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


def fresh(text):
    """An equal str that is not the literal's (interned) object."""
    return "".join(list(text))


# --- module and type --------------------------------------------------------


def test_module_namespace():
    names = {name for name in vars(sc) if not name.startswith("__")}
    refusals = {name for name in names if name.startswith("_")}
    assert names - refusals == {"TextScanner", "ScanError"}
    assert len(refusals) == 2  # the pickling refusals, under generated names
    assert not hasattr(sc, "__pyx_capi__") and sc.__test__ == {}


def test_type_properties():
    s = TextScanner("abc")
    assert TextScanner.__mro__ == (TextScanner, StringCursor, object)
    assert TextScanner.__module__ == "quartz_kit.scanner"
    assert TextScanner.__doc__.startswith("A StringCursor that scans whole tokens")
    assert TextScanner.__text_signature__ == "(text='', filename=None, *, allow_negative=False)"
    assert issubclass(ScanError, SyntaxError) and ScanError.__module__ == "quartz_kit.scanner"
    assert not hasattr(s, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(s)
    assert gc.is_tracked(s)  # it holds the last match
    assert vars(TextScanner)["__pyx_vtable__"] is not vars(StringCursor)["__pyx_vtable__"]
    # a StringCursor allocation cannot make a scanner without its own fields
    with pytest.raises(TypeError, match=r"is not safe"):
        StringCursor.__new__(TextScanner, "abc")


@pytest.fixture
def pickling_enabled():
    saved = dict(copyreg.dispatch_table)  # put back in place: pickle and copy hold that very dict
    quartz_kit.enable_pickling()
    yield
    copyreg.dispatch_table.clear()
    copyreg.dispatch_table.update(saved)


REFUSALS = [pickle.dumps, copy.copy, copy.deepcopy, lambda s: s.__reduce__(), lambda s: s.__setstate__({})]


@pytest.mark.parametrize("refuse", REFUSALS)
def test_pickling_and_copying_refused_until_enabled(refuse):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__\n"):
        refuse(TextScanner("abc"))


@pytest.mark.parametrize("refuse", REFUSALS[3:])
def test_the_type_itself_still_refuses_when_enabled(refuse, pickling_enabled):
    class Sub(TextScanner):  # copyreg's table matches exact types only
        pass

    for s in (TextScanner("abc"), Sub("abc")):
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__\n"):
            refuse(s)
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__\n"):
        pickle.dumps(Sub("abc"))


@pytest.mark.parametrize(
    "round_trip",
    [lambda s, p=p: pickle.loads(pickle.dumps(s, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    + [copy.copy, copy.deepcopy],
)
def test_pickled_and_copied_when_enabled(round_trip, pickling_enabled):
    s = TextScanner("ab\ncd \U0001f600", "in.txt", allow_negative=True)
    s.scan_until(r"\n")
    restored = round_trip(s)
    assert type(restored) is TextScanner and restored is not s
    assert (restored.collection, restored.index, restored.allow_neg) == (s.collection, 3, True)
    assert restored.filename == "in.txt"
    assert restored.match is None and s.match.group() == "\n"  # the last match is not carried over
    assert (restored.line, restored.column) == (2, 1) and restored.scan(r"\w+") == "cd"
    assert s.index == 3  # the original did not move
    restored.set_index(-2)
    assert round_trip(restored).index == -2


METHODS = {  # name: (signature line, return annotation)
    "scan": ("TextScanner.scan(self, pattern) -> str | None", "str | None"),
    "check": ("TextScanner.check(self, pattern) -> str | None", "str | None"),
    "skip": ("TextScanner.skip(self, pattern) -> int | None", "int | None"),
    "scan_until": ("TextScanner.scan_until(self, pattern) -> str | None", "str | None"),
    "skip_until": ("TextScanner.skip_until(self, pattern) -> int | None", "int | None"),
    "skip_chars": ("TextScanner.skip_chars(self, str chars) -> int", "int"),
    "take_chars": ("TextScanner.take_chars(self, str chars) -> str", "str"),
    "take_until": ("TextScanner.take_until(self, str chars) -> str", "str"),
    "error": ("TextScanner.error(self, str message, index=None) -> NoReturn", "NoReturn"),
    "unscan": ("TextScanner.unscan(self) -> None", "None"),
    "getch": ("TextScanner.getch(self) -> str", "str"),
}


@pytest.mark.parametrize("name", METHODS)
def test_method_objects(name):
    signature, annotation = METHODS[name]
    func = vars(TextScanner)[name]
    assert (func.__name__, func.__qualname__, func.__module__) == (name, f"TextScanner.{name}", "quartz_kit.scanner")
    assert func.__doc__.startswith(signature + "\n\n") and func.__annotations__ == {"return": annotation}
    with pytest.raises(TypeError):
        func(StringCursor("abc"), "x")  # a plain cursor has no scanner fields


@pytest.mark.parametrize("name", ["match", "rest", "eos", "line", "column"])
def test_properties_are_read_only(name):
    s = TextScanner("abc")
    with pytest.raises(AttributeError):
        setattr(s, name, 1)


def test_import_loads_only_the_cursor_module():
    code = "import sys, quartz_kit.scanner\nprint(sorted(m for m in sys.modules if m.startswith('quartz_kit.')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == "['quartz_kit.common', 'quartz_kit.scanner', 'quartz_kit.text_scanner']"


# --- construction: StringCursor's --------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a", "b", "c"), {}, r"^__cinit__\(\) takes at most 2 positional arguments \(3 given\)$"),
        (("a", "b"), {"filename": "c"}, r"^__cinit__\(\) got multiple values for keyword argument 'filename'$"),
        (("a", 3), {}, r"^expected str, bytes or os.PathLike object, not int$"),
        ((), {"txt": "a"}, r"^__cinit__\(\) got an unexpected keyword argument 'txt'$"),
        ((1,), {}, r"^Argument 'text' has incorrect type \(expected str, got int\)$"),
        ((None,), {}, r"^Argument 'text' has incorrect type \(expected str, got NoneType\)$"),
    ],
)
def test_construction_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message) as excinfo:
        TextScanner(*args, **kwargs)
    assert PREFIX + "__cinit__" in tb_names(excinfo)


def test_cursor_behaviour_is_kept():
    s = TextScanner(allow_negative=True, text="ab\U0001f600")
    assert (s.collection, s.size, s.allow_neg, s.index, s.match) == ("ab\U0001f600", 3, True, 0, None)
    s.tock()
    assert s.index == -1 and s.within_bounds and s.current == "" and s.peek(3) == "\U0001f600"
    s.move(100)
    assert s.index == 3 and s.eos and s.rest == ""
    with pytest.raises(IndexError, match="^Cursor index out of bounds$"):
        s.current


# --- pattern methods --------------------------------------------------------


def test_scan_moves_past_the_match():
    s = TextScanner("let x1 = 42;")
    assert s.scan(r"[a-z]+") == "let" and s.index == 3
    assert s.match.span() == (0, 3) and s.match.string is s.collection
    assert s.scan(r"[a-z]+") is None and s.index == 3 and s.match is None
    assert s.skip(r"\s+") == 1 and s.index == 4
    assert s.check(r"(?P<name>[a-z])(\d)") == "x1" and s.index == 4
    assert s.match["name"] == "x" and s.match.group(2) == "1"
    assert s.scan_until(re.compile(r"=\s*")) == "x1 = " and s.index == 9
    assert s.skip_until(";") == 3 and s.eos
    assert s.scan(r"") == "" and s.match.span() == (12, 12)  # an empty match at the end


def test_patterns_see_the_whole_text():
    """Matching at a position is not matching a slice: lookbehind and ^ see what lies before."""
    s = TextScanner("ab")
    s.tick()
    assert s.check(r"(?<=a)b") == "b"
    assert s.check(r"^b") is None
    assert s.check(r"\Bb") == "b"


def test_indexes_are_code_points_of_every_width():
    text = "\xe9\u0101\U0001f600x"
    s = TextScanner(text)
    assert s.scan("\xe9\u0101") == "\xe9\u0101" and s.index == 2
    assert s.scan_until("x") == "\U0001f600x" and s.index == 4 and s.eos


def test_pattern_strings_are_compiled_once():
    s = TextScanner("aaa")
    source = fresh(r"a(?#scanner-cache-probe)")
    s.check(source)
    first = s.match.re
    s.check(fresh(source))  # an equal str finds the same compiled pattern
    assert s.match.re is first
    # more distinct patterns than the cache holds: the oldest are compiled again
    for i in range(600):
        assert s.check(f"a{{{i % 2}}}a") == ("aa" if i % 2 else "a")
        assert s.check(fresh(f"(?#{i})a")) == "a"
    assert s.check(source) == "a"


def test_pattern_strings_compile_as_re_compile_does():
    """The scanner's cache outlives re's: an equal pattern, not always re's object."""
    source = fresh(r"(?i)a(?#scanner-purge-probe)")
    s = TextScanner("Aa")
    assert s.scan(source) == "A"
    ours = s.match.re
    re.purge()
    theirs = re.compile(source)
    assert ours is not theirs and ours == theirs and (ours.pattern, ours.flags) == (theirs.pattern, theirs.flags)
    assert s.scan(source) == "a" and s.match.re is ours


@pytest.mark.parametrize(
    "pattern, exc, message",
    [
        (1, TypeError, r"^Argument 'pattern' has incorrect type \(expected re.Pattern or str, got int\)$"),
        (None, TypeError, r"got NoneType\)$"),
        (b"a", TypeError, r"got bytes\)$"),
        (type("S", (str,), {})("a"), TypeError, r"got S\)$"),
        (re.compile(b"a"), TypeError, r"bytes pattern on a string-like object"),
        ("(", re.error, r"missing \), unterminated subpattern"),
    ],
)
@pytest.mark.parametrize("method", ["scan", "check", "skip", "scan_until", "skip_until"])
def test_pattern_errors_leave_the_scanner_unchanged(method, pattern, exc, message):
    s = TextScanner("abc")
    s.scan("a")
    last = s.match
    with pytest.raises(exc, match=message) as excinfo:
        getattr(s, method)(pattern)
    assert s.index == 1 and s.match is last
    names = tb_names(excinfo)
    assert PREFIX + method in names and PREFIX + "_" + method in names


@pytest.mark.parametrize("method", ["scan", "check", "skip", "scan_until", "skip_until"])
def test_nothing_lies_before_the_start(method):
    s = TextScanner("abc", allow_negative=True)
    s.scan("a")
    s.set_index(-2)
    assert getattr(s, method)(r"|.") is None  # even a pattern that matches the empty string
    assert s.index == -2 and s.match is None
    assert s.rest == "abc" and not s.eos


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.scan(), r"^scan\(\) takes exactly 1 positional argument \(0 given\)$"),
        (lambda s: s.skip("a", "b"), r"^skip\(\) takes exactly 1 positional argument \(2 given\)$"),
        (lambda s: s.check(pat="a"), r"^check\(\) got an unexpected keyword argument 'pat'$"),
        (lambda s: s.take_chars("a", chars="b"), r"^take_chars\(\) got multiple values for keyword argument 'chars'$"),
        (lambda s: s.error(), r"^error\(\) takes at least 1 positional argument \(0 given\)$"),
        (lambda s: s.error("a", 1, 2), r"^error\(\) takes at most 2 positional arguments \(3 given\)$"),
        (lambda s: s.error("a", "b"), r"'str' object cannot be interpreted as an integer"),
        (lambda s: s.unscan(1), r"^unscan\(\) takes no arguments \(1 given\)$"),
        (lambda s: s.getch(x=1), r"^getch\(\) takes no keyword arguments$"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(TextScanner("abc"))


def test_keywords_accepted():
    s = TextScanner("ab  c")
    assert s.scan(pattern="a") == "a" and s.check(pattern="b") == "b" and s.skip(pattern="b") == 1
    assert s.skip_chars(chars=" ") == 2 and s.take_until(chars="") == "c"


# --- runs of characters -----------------------------------------------------


def test_runs_of_characters():
    s = TextScanner("  \t42abc\u3000\U0001f600!\x00x")
    assert s.skip_chars(" \t") == 3 and s.index == 3
    assert s.take_chars("0123456789") == "42"
    assert s.take_chars("0123456789") == "" and s.index == 5
    assert s.take_until("\u3000\U0001f600") == "abc"
    assert s.take_chars("\U0001f600\u3000") == "\u3000\U0001f600"
    assert s.take_until("\x00") == "!" and s.skip_chars("\x00") == 1  # U+0000 is a character like any other
    assert s.take_until("") == "x" and s.eos
    assert s.skip_chars("x") == 0 and s.take_until("x") == ""


def test_runs_leave_the_last_match_alone():
    s = TextScanner("ab")
    s.scan("a")
    m = s.match
    s.take_chars("b")
    assert s.match is m


@pytest.mark.parametrize("method", ["skip_chars", "take_chars", "take_until"])
@pytest.mark.parametrize("chars, got", [(None, "NoneType"), (["a"], "list"), (type("S", (str,), {})("a"), "S")])
def test_chars_must_be_a_str(method, chars, got):
    s = TextScanner("abc")
    with pytest.raises(TypeError, match=rf"^Argument 'chars' has incorrect type \(expected str, got {got}\)$"):
        getattr(s, method)(chars)
    assert s.index == 0


def test_sets_are_cached_and_released():
    """Many different sets in turn: each is built again once it left the cache, and given back."""
    s = TextScanner("abcdefghijklmnopqrstuvwxyz" * 4)
    sets = [fresh("abcdefghijklmnopqrstuvwxyz"[:k] + "\u0100") for k in range(1, 26)]
    before = [sys.getrefcount(x) for x in sets]
    for _ in range(3):
        for k, chars in enumerate(sets, 1):
            s.set_index(0)
            assert s.skip_chars(chars) == k
            assert s.skip_chars(chars) == 0  # the cached set
    del chars
    s.skip_chars(fresh(" "))
    for _ in range(20):  # push the cache full of other sets
        s.skip_chars(fresh("xyz"))
    assert [sys.getrefcount(x) for x in sets] == before


# --- line, column and errors ------------------------------------------------


@pytest.mark.parametrize(
    "text, index, line, column, line_text",
    [
        ("", 0, 1, 1, ""),
        ("abc", 3, 1, 4, "abc"),
        ("ab\ncd", 2, 1, 3, "ab"),  # on the line end itself
        ("ab\ncd", 3, 2, 1, "cd"),
        ("ab\n", 3, 2, 1, ""),  # after a final line end: an empty last line
        ("ab\r\ncd\r\n", 5, 2, 2, "cd"),  # "\r\n" ends a line; the text has neither
        ("a\rb\nc", 2, 1, 3, "a\rb"),  # a lone "\r" does not end a line
        ("\n\n\n\U0001f600x", 4, 4, 2, "\U0001f600x"),
    ],
)
def test_line_column_and_error(text, index, line, column, line_text):
    s = TextScanner(text)
    s.set_index(index)
    assert (s.line, s.column) == (line, column)
    with pytest.raises(ScanError) as excinfo:
        s.error("unexpected token")
    e = excinfo.value
    assert (e.msg, e.lineno, e.offset, e.text, e.filename) == ("unexpected token", line, column, line_text, None)
    assert e.column == column
    assert (e.end_lineno, e.end_offset) == (line, column + 1)
    assert str(e) == f"unexpected token (line {line})"
    assert s.index == index
    assert PREFIX + "error" in tb_names(excinfo) and PREFIX + "_error" in tb_names(excinfo)


def test_columns_before_the_start():
    s = TextScanner("ab\ncd", allow_negative=True)
    s.set_index(-3)
    assert (s.line, s.column) == (1, -2)
    with pytest.raises(ScanError) as excinfo:
        s.error("before")
    assert (excinfo.value.lineno, excinfo.value.offset, excinfo.value.text) == (1, -2, "ab")
    assert excinfo.value.column == -2


LONG = "".join(chr(ord("a") + k % 26) for k in range(1000))  # no "." of its own, no line end


@pytest.mark.parametrize(
    "text, index, offset, shown",
    [
        # (text, index, offset in the shown text, the shown text); the column is index + 1 on the first line
        (LONG[:200], 150, 151, LONG[:200]),  # up to 200 characters: the whole line
        (LONG[:201], 0, 1, LONG[:197] + "..."),
        (LONG, 97, 98, LONG[:197] + "..."),  # as near the start as the window centres
        (LONG, 98, 101, "..." + LONG[1:195] + "..."),
        (LONG, 500, 101, "..." + LONG[403:597] + "..."),
        (LONG, 903, 104, "..." + LONG[803:]),  # near the end: the window holds the end
        (LONG, 1000, 201, "..." + LONG[803:]),  # at the end of the line, after its last character
        (LONG + "\r\nnext", 1000, 201, "..." + LONG[803:]),  # the line end is not shown
        ("\U0001f600" * 300, 150, 101, "..." + "\U0001f600" * 194 + "..."),
    ],
)
def test_error_shows_a_window_of_a_long_line(text, index, offset, shown):
    s = TextScanner(text)
    s.set_index(index)
    with pytest.raises(ScanError) as excinfo:
        s.error("here")
    e = excinfo.value
    assert (e.lineno, e.column, e.offset, e.end_offset, e.text) == (1, index + 1, offset, offset + 1, shown)
    assert len(e.text) <= 200
    line = text.split("\n")[0].removesuffix("\r")
    assert e.text[offset - 1 : offset] == line[index : index + 1]  # the caret's character


def test_long_lines_are_cut_on_their_own_line_only():
    text = "short\n" + LONG + "\n" + LONG[:10]
    s = TextScanner(text, allow_negative=True)
    for index, lineno, column, shown in [
        (3, 1, 4, "short"),
        (6 + 10, 2, 11, LONG[:197] + "..."),
        (len(text), 3, 11, LONG[:10]),
        (-5, 1, -4, "short"),
    ]:
        s.set_index(index)
        with pytest.raises(ScanError) as excinfo:
            s.error("x")
        e = excinfo.value
        assert (e.lineno, e.column, e.text) == (lineno, column, shown)


def test_column_of_errors_raised_elsewhere_is_none():
    assert ScanError.column is None and ScanError("plain").column is None
    e = pickle.loads(pickle.dumps(cut_error()))
    assert (e.column, e.offset, e.text[:3]) == (501, 101, "...")


def cut_error():
    s = TextScanner(LONG)
    s.set_index(500)
    try:
        s.error("cut")
    except ScanError as e:
        return e
    raise AssertionError("error() returned")


def test_tracebacks_point_at_the_input():
    s = TextScanner('{"a": tru}')
    s.set_index(6)
    with pytest.raises(ScanError) as excinfo:
        s.error("expected a value")
    shown = traceback.format_exception_only(excinfo.value)
    assert shown == [
        '  File "<string>", line 1\n',
        '    {"a": tru}\n',
        "          ^\n",
        "quartz_kit.scanner.ScanError: expected a value\n",
    ]


def test_tracebacks_point_into_a_cut_line():
    shown = traceback.format_exception_only(cut_error())
    assert shown[1] == "    ..." + LONG[403:597] + "...\n"
    assert shown[2] == " " * 4 + " " * 100 + "^\n"


def test_error_message_must_be_a_str():
    with pytest.raises(TypeError, match=r"^Argument 'message' has incorrect type \(expected str, got int\)$"):
        TextScanner("x").error(1)


def test_line_index_is_built_once_and_freed():
    text = "line\n" * 10_000
    s = TextScanner(text)
    for i in (0, 4, 5, 49_999, 50_000, 25_003):
        s.set_index(i)
        assert (s.line, s.column) == (i // 5 + 1, i % 5 + 1)


# --- ownership, collection, subclassing -------------------------------------


def unique_pattern(tag):
    p = re.compile(fresh(f"(?#{tag}-{id(object())})x"))
    re.purge()  # re's own cache would keep it alive
    return p


def test_the_last_match_owns_its_pattern():
    s = TextScanner("xx")
    p = unique_pattern("a")
    ref = weakref.ref(p)
    assert s.scan(p) == "x"
    del p
    gc.collect()
    assert ref() is not None and s.match.re is ref()
    s.scan("y")  # a failed attempt forgets the match
    assert ref() is None

    p = unique_pattern("b")
    ref = weakref.ref(p)
    s.set_index(0)
    s.check(p)
    del p, s
    assert ref() is None


def test_references_are_released():
    text = fresh("x word")
    p = unique_pattern("c")
    before = sys.getrefcount(text), sys.getrefcount(p)
    s = TextScanner(text)
    s.scan(p)
    token = s.scan_until(WORD)
    assert token == " word" and s.eos
    del s, token
    assert (sys.getrefcount(text), sys.getrefcount(p)) == before


def test_released_weakref_callback_may_use_the_scanner():
    """Giving up the previous match can run Python code; the scanner is consistent by then."""
    s = TextScanner("xyz")
    p = unique_pattern("d")
    seen = []
    ref = weakref.ref(p, lambda _: seen.append((s.index, s.match and s.match.group())))
    assert s.check(p) == "x"
    del p
    s.scan("xy")
    assert seen == [(2, "xy")] and ref() is None


def test_cycles_through_a_subclass_are_collected():
    class Sub(TextScanner):
        pass

    s = Sub("abc")
    s.me = s
    s.scan("a")
    s.keep = s.match
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None


def test_collector_sees_the_match():
    s = TextScanner("abc")
    s.scan("ab")
    assert s.match in gc.get_referents(s)


def test_subclassing():
    events = []

    class Tokens(TextScanner):
        __slots__ = ("kinds",)

        def __init__(self, text, allow_negative=False):
            self.kinds = []

        def scan(self, pattern):  # seen by Python callers only
            events.append(pattern)
            return super().scan(pattern)

        def __del__(self):
            events.append("del")

    t = Tokens("ab12", allow_negative=True)
    assert isinstance(t, StringCursor) and t.allow_neg and t.kinds == []
    assert t.scan("[a-z]+") == "ab" and TextScanner.scan(t, r"\d") == "1" and t.index == 3
    assert t.take_chars("0123456789") == "2" and t.eos
    del t
    gc.collect()
    assert events == ["[a-z]+", "del"]


def test_subclass_finaliser_may_resurrect():
    saved, calls = [], []

    class Phoenix(TextScanner):
        def __del__(self):
            calls.append(1)
            if len(calls) == 1:
                saved.append(self)

    p = Phoenix("a\nbc")
    p.scan_until("b")
    del p
    gc.collect()
    back = saved.pop()
    assert (back.index, back.line, back.column, back.match.group()) == (3, 2, 2, "b")
    ref = weakref.ref(back)
    del back
    gc.collect()
    assert calls == [1] and ref() is None


def test_a_scanner_reached_before_its_construction_ends_refuses():
    # Python code meets a scanner whose construction has not ended in two
    # ways: StringCursor's allocation runs allow_negative's __bool__ while the
    # new scanner is already known to the collector, and a failed construction
    # hands the object to a subclass's __del__ (which may keep it). Such a
    # scanner has the cursor's table only and perhaps no text: the scanner's
    # methods refuse it (they used to call past the cursor's table, and rest
    # read the text before there was one). A finished scanner comes out whole.
    code = """if True:
        import gc
        from quartz_kit.scanner import TextScanner

        def try_all(o):
            outcomes = []
            for use in (lambda: o.line, lambda: o.column, lambda: o.rest, lambda: o.scan("a"),
                        lambda: o.skip_until("d"), lambda: o.take_chars("ab"), lambda: o.error("x")):
                try:
                    use()
                    outcomes.append("answered")
                except RuntimeError:
                    outcomes.append("refused")
            return outcomes

        class Sub(TextScanner):
            pass

        seen = []

        class Prowl:
            def __bool__(self):
                for o in gc.get_objects():
                    if isinstance(o, TextScanner) and o.collection is None:
                        seen.append(try_all(o))
                return False

        for cls in (TextScanner, Sub):
            s = cls("abc\\ndef", allow_negative=Prowl())
            s.skip_until("d")
            print(cls.__name__, seen, s.line, s.column, s.scan("ef"), s.eos)
            seen.clear()

        kept = []

        class Doomed(TextScanner):
            def __del__(self):
                seen.append(try_all(self))
                kept.append(self)

        class ProwlAndFail(Prowl):
            def __bool__(self):
                super().__bool__()
                raise TypeError

        # (Argument errors of the scanner's own parsing come before any object.)
        for bad in ({"text": 5}, {"text": "ab", "allow_negative": ProwlAndFail()}):
            try:
                Doomed(**bad)
            except TypeError:
                pass
        print("Doomed", seen, [try_all(o) for o in kept], [o.eos for o in kept])
        kept.clear()
        gc.collect()
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    refused = ["refused"] * 7
    assert out.stdout.splitlines() == [
        f"TextScanner {[refused]} 2 2 ef True",
        f"Sub {[refused]} 2 2 ef True",
        # the __del__ of each, and the prowl in the second, which also meets the first kept one
        f"Doomed {[refused] * 4} {[refused, refused]} [True, True]",
    ]


def test_no_memory_is_kept_by_repeated_scanning():
    import tracemalloc

    s = TextScanner("key = value\n" * 50)

    def work():
        s.head()
        while not s.eos:
            s.scan(r"\w+")
            s.skip(r"\s*=\s*")
            s.check(r"\w")
            s.take_until("\n")
            s.skip_chars("\n")
            s.scan_until("=")
            s.skip_until(r"$|\n")
            s.line, s.column, s.rest  # noqa: B018

    work()
    tracemalloc.start()
    try:
        work()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            work()
        assert tracemalloc.get_traced_memory()[0] <= start
    finally:
        tracemalloc.stop()


# --- the native method table ------------------------------------------------

from native_access import bind_slots, method_table  # noqa: E402
from test_text_scanner import SLOTS as CURSOR_SLOTS  # noqa: E402

P = ctypes.py_object
SSIZE = ctypes.c_ssize_t
SCANNER_SLOTS = [  # (name, restype, argtypes after self)
    ("_scan", P, [P]),
    ("_check", P, [P]),
    ("_skip", SSIZE, [P]),
    ("_scan_until", P, [P]),
    ("_skip_until", SSIZE, [P]),
    ("_skip_chars", SSIZE, [P]),
    ("_take_chars", P, [P]),
    ("_take_until", P, [P]),
    ("_line", SSIZE, []),
    ("_column", SSIZE, []),
    ("_error", P, [P]),
    ("_error_at", P, [P, SSIZE]),
    ("_unscan", ctypes.c_int, []),
    ("_getch", P, []),
    ("_scan_token", P, [P, P, P]),
]


@pytest.fixture(scope="module")
def native():
    return bind_slots(TextScanner, CURSOR_SLOTS + SCANNER_SLOTS)


def test_table_starts_with_the_cursor_table():
    cursor = method_table(StringCursor, len(CURSOR_SLOTS))
    scanner = method_table(TextScanner, len(CURSOR_SLOTS))
    assert list(scanner) == list(cursor)


def test_native_table(native):
    s = TextScanner("ab 12\ncd")
    native["_move"](s, 1)
    assert native["_current_char"](s) == ord("b")
    assert native["_scan"](s, r"\w") == "b" and s.index == 2
    assert native["_check"](s, r"\w") is None and s.match is None
    assert native["_skip"](s, " ") == 1 and native["_skip"](s, " ") == -1
    assert native["_skip_chars"](s, "0123456789") == 2
    assert (native["_line"](s), native["_column"](s)) == (1, 6)
    assert native["_scan_until"](s, "c") == "\nc" and native["_skip_until"](s, "x") == -1
    assert native["_take_until"](s, "") == "d" and native["_take_chars"](s, "d") == ""
    with pytest.raises(ScanError):
        native["_error"](s, "here")
    with pytest.raises(TypeError, match="'pattern'"):
        native["_skip"](s, 3)
    with pytest.raises(TypeError, match="'chars'"):
        native["_skip_chars"](s, None)
    s.set_index(0)
    assert native["_getch"](s) == "a" and s.index == 1
    with pytest.raises(ScanError) as excinfo:
        native["_error_at"](s, "there", 7)
    assert (excinfo.value.lineno, excinfo.value.column) == (2, 2)
    assert native["_scan"](s, r"b ") == "b " and native["_unscan"](s) == 0 and s.index == 1
    with pytest.raises(RuntimeError, match="^nothing to unscan"):
        native["_unscan"](s)
    assert native["_scan_token"](s, (("w", r"\w+"),), " ", P()) == ("w", "b", 1)  # null: no set
    assert native["_scan_token"](s, (), P(), " ") == (" ", " ", 2)
    for slot, name in (("_scan", "pattern"), ("_take_until", "chars"), ("_error", "message")):
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected .*, got NULL\)$"):
            native[slot](s, P())  # a null argument


# --- file names, errors at an index, unscan, getch --------------------------


class Path:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("x",), {}, None),
        (("x", None), {}, None),
        (("x", "config.ini"), {}, "config.ini"),
        (("x",), {"filename": "a/b.txt"}, "a/b.txt"),
        ((), {"filename": "k.txt", "text": "x", "allow_negative": True}, "k.txt"),
        (("x", Path("p.txt")), {}, "p.txt"),
        (("x", Path(b"b.txt")), {}, "b.txt"),
        (("x", b"raw.txt"), {}, "raw.txt"),
        (("x", StrSub("sub.txt")), {}, "sub.txt"),
    ],
    ids=["none", "none-given", "str", "keyword", "all-keywords", "pathlike", "pathlike-bytes", "bytes", "str-sub"],
)
def test_filename_forms(args, kwargs, expected):
    s = TextScanner(*args, **kwargs)
    assert s.filename == expected and (expected is None or type(s.filename) is str)
    assert s.collection == "x" and s.allow_neg is bool(kwargs.get("allow_negative"))
    with pytest.raises(ScanError) as excinfo:
        s.error("bad")
    assert excinfo.value.filename == expected


def test_filename_conversion_error_makes_no_scanner():
    class Broken:
        def __fspath__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError) as excinfo:
        TextScanner("x", Broken())
    assert PREFIX + "__cinit__" in tb_names(excinfo)


def test_filename_is_held_once_and_released():
    name = fresh("config.ini")
    before = sys.getrefcount(name)
    s = TextScanner("a", filename=name)
    held = sys.getrefcount(name)
    assert held == before + 1 and s.filename is name
    with pytest.raises(ScanError) as excinfo:
        s.error("x")
    assert excinfo.value.filename is name
    del excinfo, s
    assert sys.getrefcount(name) == before


def test_tracebacks_name_the_file():
    s = TextScanner("[server]\nport = eighty\n", "config.ini")
    s.skip_until("= ")
    with pytest.raises(ScanError) as excinfo:
        s.error("expected a number")
    assert traceback.format_exception_only(excinfo.value) == [
        '  File "config.ini", line 2\n',
        "    port = eighty\n",
        "           ^\n",
        "quartz_kit.scanner.ScanError: expected a number\n",
    ]


@pytest.mark.parametrize(
    "index, allow_negative, line, column",
    [
        (0, False, 1, 1),
        (3, False, 2, 1),
        (4, False, 2, 2),
        (100, False, 2, 4),  # beyond the end: at the end
        (-2, False, 1, 1),  # before the start: at the start
        (-2, True, 1, -1),
        (True, False, 1, 2),  # any integer-like object
    ],
)
def test_error_at_an_index(index, allow_negative, line, column):
    s = TextScanner("ab\ncde", allow_negative=allow_negative)
    s.set_index(6)
    with pytest.raises(ScanError) as excinfo:
        s.error("here", index)
    e = excinfo.value
    assert (e.lineno, e.column, e.offset) == (line, column, column)
    assert s.index == 6  # the cursor stays
    assert PREFIX + "error" in tb_names(excinfo) and PREFIX + "_error_at" in tb_names(excinfo)
    with pytest.raises(ScanError) as by_keyword:
        s.error(message="here", index=index)
    assert by_keyword.value.column == column


def test_error_with_index_none_is_at_the_current_index():
    s = TextScanner("ab\ncde")
    s.set_index(5)
    with pytest.raises(ScanError) as excinfo:
        s.error("here", None)
    assert (excinfo.value.lineno, excinfo.value.column) == (2, 3)


def test_error_index_conversion_may_move_the_cursor():
    # The position is read after the conversion (Python code) has run.
    s = TextScanner("ab\ncd")

    class Index:
        def __index__(self):
            s.set_index(0)
            return 4

    s.set_index(5)
    with pytest.raises(ScanError) as excinfo:
        s.error("x", Index())
    assert excinfo.value.column == 2 and s.index == 0


@pytest.mark.parametrize(
    "move, start, end",
    [
        (lambda s: s.scan(r"\w+"), 2, 5),
        (lambda s: s.skip(r"\w+"), 2, 5),
        (lambda s: s.scan_until(" "), 2, 6),
        (lambda s: s.skip_until(" "), 2, 6),
        (lambda s: s.scan(r"\w*?"), 2, 2),  # an empty match can be unscanned too
    ],
    ids=["scan", "skip", "scan_until", "skip_until", "empty"],
)
def test_unscan_goes_back_once(move, start, end):
    s = TextScanner("> abc def")
    s.set_index(start)
    assert move(s) is not None and s.index == end
    s.unscan()
    assert s.index == start and s.match is None
    with pytest.raises(RuntimeError, match=r"^nothing to unscan: no scan, skip, scan_until, skip_until or scan_token"):
        s.unscan()
    assert s.index == start


def test_unscan_undoes_the_last_successful_move_only():
    s = TextScanner("abc def")
    s.scan(r"\w+")
    s.skip_chars(" ")
    assert s.scan(r"\d") is None and s.check(r"d") == "d"  # failures and checks record nothing
    assert (s.take_chars("de"), s.getch(), s.index) == ("de", "f", 7)  # neither do runs and getch
    s.unscan()
    assert s.index == 0
    s.scan(r"\w+")
    s.skip_until("e")
    s.unscan()
    assert s.index == 3  # one level: where skip_until started


def test_unscan_after_moves_goes_back_to_the_recorded_start():
    s = TextScanner("abc def", allow_negative=True)
    s.set_index(4)
    s.scan("def")
    s.set_index(-3)
    s.unscan()
    assert s.index == 4


def test_unscan_on_a_fresh_scanner_refuses():
    s = TextScanner("abc")
    with pytest.raises(RuntimeError) as excinfo:
        s.unscan()
    assert {PREFIX + "unscan", PREFIX + "_unscan"} <= set(tb_names(excinfo)) and s.index == 0


@pytest.mark.parametrize(
    "text, index, allow_negative, expected, after",
    [
        ("ab", 0, False, "a", 1),
        ("ab", 1, False, "b", 2),
        ("ab", 2, False, "", 2),  # at the end
        ("", 0, False, "", 0),
        ("a\x00b", 1, False, "\x00", 2),  # U+0000 is a character here
        ("\U0001f600\u0101\xff", 0, False, "\U0001f600", 1),
        ("\U0001f600\u0101\xff", 1, False, "\u0101", 2),
        ("ab", -2, True, "", -2),  # nothing lies before the start
    ],
)
def test_getch(text, index, allow_negative, expected, after):
    s = TextScanner(text, allow_negative=allow_negative)
    s.set_index(index)
    got = s.getch()
    assert (got, type(got), s.index) == (expected, str, after)


def test_getch_reads_every_character():
    text = "k=\U0001f600\n\x00\xe9"
    s = TextScanner(text)
    assert list(iter(s.getch, "")) == list(text) and s.eos


# --- representation, signatures, protocols ----------------------------------


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: TextScanner("key = 1"), "<TextScanner index=0 size=7 ''|'key = 1'>"),
        (lambda: TextScanner("key = 1", "a.ini"), "<TextScanner 'a.ini' index=0 size=7 ''|'key = 1'>"),
        (lambda: TextScanner("ab\ncd", allow_negative=True), "<TextScanner index=-1 size=5 ''|'ab\\ncd'>"),
    ],
)
def test_repr(build, expected):
    s = build()
    if s.allow_neg:
        s.tock()
    assert repr(s) == expected


def test_repr_of_a_subclass_shows_its_name():
    class Lexer(TextScanner):
        pass

    s = Lexer("a" * 50 + "b" * 50, "f")
    s.set_index(50)
    assert repr(s) == "<Lexer 'f' index=50 size=100 ...'" + "a" * 20 + "'|'" + "b" * 20 + "'...>"


def test_every_public_callable_has_a_signature():
    import inspect

    for name, value in vars(TextScanner).items():
        if callable(value) and not name.startswith("__"):
            assert str(inspect.signature(value)).startswith("(self, /"), name
    assert str(inspect.signature(TextScanner.error)) == "(self, /, message, index=None)"
    assert str(inspect.signature(TextScanner)) == "(text='', filename=None, *, allow_negative=False)"
    assert str(inspect.signature(ScanError)) == "(*args)"


@pytest.mark.parametrize(
    "use",
    [lambda s: "a" in s, iter, reversed, len, lambda s: s[0]],
    ids=["in", "iter", "reversed", "len", "getitem"],
)
def test_no_sequence_protocol_fallbacks(use):
    s = TextScanner("abc")
    s.tick()
    with pytest.raises(TypeError):
        use(s)
    assert s.index == 1


# --- scan_token -------------------------------------------------------------

NUM = re.compile(r"\d+")
NAME = re.compile(r"[a-z]+")
RULES = (("num", NUM), ("name", NAME), ("arrow", "->"))


@pytest.mark.parametrize(
    "text, start, expected, index",
    [
        ("  12 ab", 0, ("num", "12", 2), 4),
        ("ab12", 0, ("name", "ab", 0), 2),
        ("->x", 0, ("arrow", "->", 0), 2),
        ("  (x", 0, ("(", "(", 2), 3),  # a single character is a token of its own kind
        ("\n\n)", 0, (")", ")", 2), 3),
        ("   ", 0, None, 3),  # the end, after the blanks
        ("", 0, None, 0),
        ("  ?", 0, None, 2),  # nothing matches: stops at the culprit
        ("ab", -2, None, -2),  # nothing lies before the start
    ],
)
def test_scan_token(text, start, expected, index):
    s = TextScanner(text, allow_negative=True)
    s.set_index(start)
    assert s.scan_token(RULES, " \n", "()") == expected
    assert s.index == index


def test_scan_token_match_and_unscan():
    s = TextScanner("  ab (")
    assert s.scan_token(RULES, " ", "(") == ("name", "ab", 2)
    assert s.match.group() == "ab" and s.match.re is NAME
    s.unscan()
    assert s.index == 0  # back to where the call started, before the blanks
    s.set_index(4)
    assert s.scan_token(RULES, " ", "(") == ("(", "(", 5) and s.match is None
    assert s.scan_token(RULES, " ", "(") is None and s.eos


def test_scan_token_takes_rules_in_order_and_any_kind():
    kind = object()
    s = TextScanner("abc")
    assert s.scan_token((("empty", "x*"), (kind, "a"), ("long", "abc"))) == (kind, "a", 0)  # empty: passed over
    assert s.scan_token((("empty", "x*"),)) is None and s.index == 1
    assert s.scan_token((), "", "bc") == ("b", "b", 1)


@pytest.mark.parametrize(
    "rules, exc", [((("k", "("),), re.error), ((("k", 1),), TypeError), (("k",), TypeError)], ids=repr
)
def test_scan_token_failing_after_the_blanks_leaves_the_cursor(rules, exc):
    s = TextScanner("x  ab")
    s.tick()
    s.scan(r"\s")  # a match and an unscan record that the failure keeps
    with pytest.raises(exc):
        s.scan_token(rules, " ")
    assert s.index == 2 and s.match.group() == " "
    s.unscan()
    assert s.index == 1


def test_scan_token_characters_of_every_width():
    s = TextScanner("\u3000\U0001f600\x00\u2028x")
    assert s.scan_token((("x", "x"),), "\u3000", "\U0001f600\x00\u2028") == ("\U0001f600", "\U0001f600", 1)
    assert s.scan_token((), "", "\U0001f600\x00\u2028") == ("\x00", "\x00", 2)
    assert s.scan_token((), "", "\u2028") == ("\u2028", "\u2028", 3)
    assert s.scan_token((("x", "x"),)) == ("x", "x", 4)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((["a"],), TypeError, r"^Argument 'rules' has incorrect type \(expected tuple, got list\)$"),
        ((("a",),), TypeError, r"^rules must be \(kind, pattern\) pairs, not str$"),
        (((("k", "a", "b"),),), TypeError, r"^rules must be \(kind, pattern\) pairs, not tuple$"),
        (((("k", 3),),), TypeError, r"^Argument 'pattern' has incorrect type"),
        (((("k", "("),),), re.error, "missing"),
        (((), 1), TypeError, r"^Argument 'skip' has incorrect type \(expected str, got int\)$"),
        (((), "", b"x"), TypeError, r"^Argument 'singles' has incorrect type \(expected str, got bytes\)$"),
        ((), TypeError, r"^scan_token\(\) takes at least 1 positional argument \(0 given\)$"),
    ],
)
def test_scan_token_errors(args, exc, message):
    s = TextScanner("ab")
    with pytest.raises(exc, match=message) as excinfo:
        s.scan_token(*args)
    assert PREFIX + "scan_token" in tb_names(excinfo)
    assert s.index == 0

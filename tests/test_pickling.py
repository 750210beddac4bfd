"""Pickling and copying: refused by default, complete after enable_pickling()."""

from __future__ import annotations

import copy
import copyreg
import dataclasses
import multiprocessing
import pickle
import subprocess
import sys
import textwrap
import threading
import traceback
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quartz_kit
import quartz_kit.frozen
import quartz_kit.utils
from quartz_kit import FrozenDict, LRUCache, NullFrozenDict, SimpooQueue, StringCursor, TextScanner, freeze
from quartz_kit.frozen import NULL_FROZEN_DICT
from quartz_kit.utils import BasicHashable, CacheKey, HashableValues

TYPES = (
    FrozenDict,
    NullFrozenDict,
    LRUCache,
    SimpooQueue,
    StringCursor,
    TextScanner,
    BasicHashable,
    HashableValues,
    CacheKey,
)
NOTE = "call quartz_kit.enable_pickling() once to allow it"
SUBCLASS_NOTE = (
    "quartz_kit.enable_pickling() covers the package's own types, not subclasses: "
    "define __reduce__ on the subclass to allow it"
)
# pytest matches the message followed by the exception's notes
REFUSED = r"^no default __reduce__ due to non-trivial __cinit__\n"


@pytest.fixture(autouse=True)
def pickling() -> Iterator[None]:
    """enable_pickling() for one test; the process-wide registry is put back
    afterwards (in place: pickle and copy hold that very dict), so the other
    test modules still see the refusals."""
    saved = dict(copyreg.dispatch_table)
    quartz_kit.enable_pickling()
    try:
        yield
    finally:
        copyreg.dispatch_table.clear()
        copyreg.dispatch_table.update(saved)


def refuses_release_from_another_thread(cache: LRUCache[Any, Any]) -> bool:
    """True for a thread-safe cache: only it has a lock that another thread
    cannot release."""
    refused: list[bool] = []

    def release() -> None:
        try:
            cache._unlock_it()
        except RuntimeError:
            refused.append(True)

    thread = threading.Thread(target=release)
    thread.start()
    thread.join()
    return bool(refused)


def queue_items(q: SimpooQueue[Any]) -> list[Any]:
    items = list(q)
    q.extend(items)
    return items


def state(obj: Any) -> Any:
    """Everything observable about one of the package's objects."""
    if isinstance(obj, NullFrozenDict):
        return (NullFrozenDict, obj.items())
    if isinstance(obj, FrozenDict):
        return (FrozenDict, obj.items(), hash(obj) if _hashable(obj) else None)
    if isinstance(obj, LRUCache):
        return (LRUCache, obj.capacity, refuses_release_from_another_thread(obj), obj.items())
    if isinstance(obj, SimpooQueue):
        return (SimpooQueue, queue_items(obj))
    if isinstance(obj, TextScanner):  # the last match is not kept
        return (TextScanner, obj.collection, obj.index, obj.allow_neg)
    if isinstance(obj, StringCursor):
        return (StringCursor, obj.collection, obj.index, obj.allow_neg)
    if isinstance(obj, (HashableValues, CacheKey)):
        return (type(obj), state(obj.values), hash(obj))
    if isinstance(obj, BasicHashable):
        return (type(obj),)
    if isinstance(obj, (list, tuple)):
        return type(obj)(state(x) for x in obj)
    return obj


def _hashable(fd: FrozenDict[Any, Any]) -> bool:
    try:
        hash(fd)
    except TypeError:
        return False
    return True


def lru_cache_sample() -> LRUCache[Any, Any]:
    cache: LRUCache[Any, Any] = LRUCache(3, thread_safe=True)
    cache["a"] = [1]
    cache[2] = freeze({"k": [1, 2]})
    cache[(3, "c")] = None
    cache.get("a")  # recency: 2, (3, "c"), "a"
    return cache


def cursor_at(text: str, index: int, allow_negative: bool = False, kind: type[StringCursor] = StringCursor) -> Any:
    cursor = kind(text, allow_negative=allow_negative)
    cursor.index = index
    return cursor


def scanner_after_a_match() -> TextScanner:
    scanner = TextScanner("key = \U0001f600 value\n", allow_negative=True)
    scanner.scan_until(r"=\s*")
    return scanner


SAMPLES: dict[str, Callable[[], Any]] = {
    "FrozenDict": lambda: freeze({"a": [1, 2], "n": {"x": None}, 3: {4}}),
    "FrozenDict empty": FrozenDict,
    "FrozenDict unhashable value": lambda: FrozenDict({"b": bytearray(b"xy")}),
    "NULL_FROZEN_DICT": lambda: NULL_FROZEN_DICT,
    "NullFrozenDict": NullFrozenDict,
    "LRUCache thread-safe": lru_cache_sample,
    "LRUCache default capacity": lambda: LRUCache(0),
    "SimpooQueue": lambda: SimpooQueue([1, "two", (3,), freeze({"q": 1})]),
    "SimpooQueue empty": SimpooQueue,
    "StringCursor negative index": lambda: cursor_at("h\u00e9llo \U0001f600", -1, allow_negative=True),
    "StringCursor at the end": lambda: cursor_at("abc", 3),
    "StringCursor empty": StringCursor,
    "TextScanner after a match": scanner_after_a_match,
    "TextScanner negative index": lambda: cursor_at("ab", -2, allow_negative=True, kind=TextScanner),
    "TextScanner empty": TextScanner,
    "HashableValues": lambda: HashableValues(1, "two", (3,), freeze({"q": [4]})),
    "CacheKey": lambda: CacheKey("f", 1, None),
    "BasicHashable": BasicHashable,
}

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
ROUND_TRIPS: dict[str, Callable[[Any], Any]] = {
    **{f"pickle protocol {p}": (lambda x, p=p: pickle.loads(pickle.dumps(x, p))) for p in PROTOCOLS},
    "pure-Python pickle": lambda x: pickle._loads(pickle._dumps(x, pickle.HIGHEST_PROTOCOL)),  # type: ignore[attr-defined]
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("make", SAMPLES.values(), ids=SAMPLES.keys())
@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip_restores_everything_and_leaves_the_original(make, round_trip):
    original = make()
    before = state(original)
    restored = round_trip(original)
    assert type(restored) is type(original)
    assert state(restored) == before
    assert state(original) == before  # the queue, drained to be read, is back as it was
    if original is NULL_FROZEN_DICT:
        assert restored is NULL_FROZEN_DICT  # the module's one instance stays one
    elif not isinstance(original, FrozenDict):
        assert restored is not original


def test_restored_frozen_dict_hashes_and_compares_alike():
    fd = freeze({"z": 1, "a": {"b": [2]}})
    for round_trip in ROUND_TRIPS.values():
        restored = round_trip(fd)
        assert restored == fd and hash(restored) == hash(fd)
        assert restored.keys() == ["z", "a"]
        assert {restored: 1}[fd] == 1


# --- copies are independent ---------------------------------------------------


def test_cache_copies_share_values_only_when_shallow():
    original = lru_cache_sample()
    shallow, deep = copy.copy(original), copy.deepcopy(original)
    assert shallow["a"] is original["a"] and deep["a"] is not original["a"]
    assert deep["a"] == original["a"]
    for clone in (shallow, deep):
        clone["new"] = 1  # evicts in the copy only
        del clone["a"]
    assert state(original) == state(lru_cache_sample())


def test_queue_copies_are_independent():
    item = [1]
    original = SimpooQueue([item, "x"])
    shallow, deep = copy.copy(original), copy.deepcopy(original)
    assert shallow.peek() is item and deep.peek() is not item and deep.peek() == item
    for clone in (shallow, deep):
        clone.put("more")
        clone.get()
    assert queue_items(original) == [item, "x"]
    assert queue_items(shallow) == queue_items(deep) == ["x", "more"]


def test_cursor_copies_move_on_their_own():
    original = cursor_at("scan me", 2)
    for clone in (copy.copy(original), copy.deepcopy(original)):
        assert clone.collection is original.collection  # str is immutable: shared
        clone.move(3)
        assert (clone.index, original.index) == (5, 2)


def test_frozen_dict_deep_copy_copies_values_freezing_passed_through():
    original = FrozenDict({"b": bytearray(b"x")})
    assert copy.copy(original)["b"] is original["b"]
    deep = copy.deepcopy(original)
    deep["b"].extend(b"y")
    assert original["b"] == bytearray(b"x")


def test_shared_and_nested_objects_keep_their_structure():
    fd = freeze({"k": [1, 2]})
    cache: LRUCache[Any, Any] = LRUCache(4)
    cache["fd"] = fd
    queue = SimpooQueue([fd, cache])
    nested = [cache, fd, queue, (fd,)]
    for round_trip in (lambda x: pickle.loads(pickle.dumps(x)), copy.deepcopy):
        c2, fd2, q2, (fd3,) = round_trip(nested)
        assert fd2 == fd and c2["fd"] is fd2 and fd3 is fd2
        assert queue_items(q2) == [fd2, c2]


def test_cache_that_holds_itself():
    cache: LRUCache[Any, Any] = LRUCache(2)
    cache["me"] = cache
    cache["list"] = [cache]
    for round_trip in (lambda x: pickle.loads(pickle.dumps(x)), copy.deepcopy):
        restored = round_trip(cache)
        assert restored["me"] is restored and restored["list"][0] is restored
        assert restored.keys() == ["me", "list"]
    for key in ("me", "list"):  # the cache is not collected: break the cycle
        del cache[key]


# --- restored caches evict as the original would -----------------------------

keys = st.integers(0, 7)
operations = st.lists(
    st.one_of(
        st.tuples(st.just("set"), keys, st.integers()),
        st.tuples(st.just("get"), keys),
        st.tuples(st.just("pop"), keys),
    ),
    max_size=40,
)


def apply(cache: LRUCache[Any, Any], ops: list[tuple[Any, ...]]) -> list[Any]:
    seen = []
    for op in ops:
        if op[0] == "set":
            cache[op[1]] = op[2]
        elif op[0] == "get":
            seen.append(cache.get(op[1]))
        else:
            seen.append(cache.pop(op[1], "absent"))
        seen.append(cache.items())
    return seen


@given(
    capacity=st.integers(1, 5),
    thread_safe=st.booleans(),
    before=operations,
    after=operations,
    how=st.sampled_from(sorted(ROUND_TRIPS)),
)
def test_restored_cache_behaves_like_the_original(capacity, thread_safe, before, after, how):
    original: LRUCache[Any, Any] = LRUCache(capacity, thread_safe)
    apply(original, before)
    restored = ROUND_TRIPS[how](original)
    assert state(restored) == state(original)
    assert apply(restored, after) == apply(original, after)


# --- the queue is read without anyone seeing it emptied ------------------------


def test_copying_a_queue_while_another_thread_puts():
    def produce(queue: SimpooQueue[int], count: int, done: threading.Event) -> None:
        for i in range(count):
            queue.put(i)
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter will
    try:
        for _ in range(25):
            queue: SimpooQueue[int] = SimpooQueue()
            done = threading.Event()
            producer = threading.Thread(target=produce, args=(queue, 5_000, done))
            producer.start()
            snapshots = []
            while not done.is_set():
                snapshots.append(copy.copy(queue))
            producer.join()
            assert queue_items(queue) == list(range(5_000))
            for snapshot in snapshots:  # each a prefix: no item put meanwhile was reordered or lost
                items = list(snapshot)
                assert items == list(range(len(items)))
    finally:
        sys.setswitchinterval(interval)


# --- beyond pickle and copy ---------------------------------------------------


@dataclasses.dataclass
class Settings:
    frozen: FrozenDict[Any, Any]
    cache: LRUCache[Any, Any]
    queue: SimpooQueue[Any]
    cursor: StringCursor
    null: NullFrozenDict
    scanner: TextScanner


def test_dataclasses_asdict_copies_each_field():
    settings = Settings(
        freeze({"a": [1]}),
        lru_cache_sample(),
        SimpooQueue([1, 2]),
        cursor_at("text", 1),
        NULL_FROZEN_DICT,
        scanner_after_a_match(),
    )
    plain = dataclasses.asdict(settings)
    for name, value in plain.items():
        assert state(value) == state(getattr(settings, name))
    plain["cache"]["x"] = 1
    plain["queue"].get()
    assert "x" not in settings.cache and queue_items(settings.queue) == [1, 2]


def test_multiprocessing_pool_sends_and_receives():
    objects = [make() for make in SAMPLES.values()]
    context = multiprocessing.get_context("spawn")  # a fresh interpreter in every start method's place
    with context.Pool(1, initializer=quartz_kit.enable_pickling) as pool:
        returned = pool.apply(copy.deepcopy, (objects,))
    assert state(returned) == state(objects)


# --- enabled on request only --------------------------------------------------


def test_enable_pickling_is_idempotent():
    registered = {cls: copyreg.dispatch_table[cls] for cls in TYPES}
    assert quartz_kit.enable_pickling() is None
    assert {cls: copyreg.dispatch_table[cls] for cls in TYPES} == registered


def test_the_types_themselves_still_refuse():
    class Mine(FrozenDict):  # type: ignore[type-arg]
        pass

    with pytest.raises(TypeError, match=REFUSED):
        pickle.dumps(Mine({"a": 1}))  # the registry matches exact types only
    with pytest.raises(TypeError, match=REFUSED):
        SimpooQueue().__reduce__()
    with pytest.raises(TypeError, match="^LRUCache cannot be pickled$"):
        LRUCache(1).__reduce_ex__(2)


class SubDict(FrozenDict):  # type: ignore[type-arg]
    pass


# The type's own refusal, reached directly: enable_pickling() (on in this
# module) goes through copyreg, never through it. Subclasses are left out of
# enable_pickling(), and their note says so.
REFUSALS: dict[str, tuple[Callable[[], object], str]] = {
    "__reduce__": (lambda: SimpooQueue().__reduce__(), NOTE),
    "__reduce_ex__": (lambda: NullFrozenDict().__reduce_ex__(2), NOTE),
    "__setstate__": (lambda: StringCursor("x").__setstate__({}), NOTE),
    "sibling type": (lambda: quartz_kit.utils.CacheKey(1).__reduce__(), NOTE),
    "the module's copy": (lambda: quartz_kit.frozen._FrozenDict__reduce__(), NOTE),  # type: ignore[attr-defined]
    "pickle a subclass": (lambda: pickle.dumps(SubDict({"a": 1})), SUBCLASS_NOTE),
    "copy a subclass": (lambda: copy.copy(SubDict()), SUBCLASS_NOTE),
    "deepcopy a subclass": (lambda: copy.deepcopy(SubDict()), SUBCLASS_NOTE),
}


@pytest.mark.parametrize("attempt, note", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusal_says_how_to_allow_it(attempt: Callable[[], object], note: str) -> None:
    with pytest.raises(TypeError, match=REFUSED) as info:
        attempt()
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
    assert info.value.__notes__ == [note]
    shown = "".join(traceback.format_exception(info.value))
    assert shown.endswith(f"TypeError: no default __reduce__ due to non-trivial __cinit__\n{note}\n")


def run_fresh(script: str, stdin: bytes = b"") -> str:
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], input=stdin, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()
    return out.stdout.decode()


def test_refused_until_enabled_in_a_fresh_interpreter():
    out = run_fresh("""
        import copy, pickle
        import quartz_kit
        from quartz_kit import FrozenDict, LRUCache, NullFrozenDict, SimpooQueue, StringCursor, TextScanner

        objects = [FrozenDict({"a": 1}), NullFrozenDict(), LRUCache(2), SimpooQueue([1]), StringCursor("x"),
                   TextScanner("y")]
        for obj in objects:
            expected = ("LRUCache cannot be pickled" if isinstance(obj, LRUCache)
                        else "no default __reduce__ due to non-trivial __cinit__")
            for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
                try:
                    attempt(obj)
                except TypeError as exc:
                    assert str(exc) == expected, (obj, attempt, exc)
                else:
                    raise AssertionError(f"{attempt} accepted {obj!r}")
        quartz_kit.enable_pickling()
        print(len([pickle.dumps(copy.deepcopy(obj)) for obj in objects]))
    """)
    assert out.split() == ["6"]


def test_pickles_load_in_a_process_that_never_enabled_pickling():
    objects = [make() for make in SAMPLES.values()]
    describe = """
        def describe(objects):
            out = []
            for obj in objects:
                kind = type(obj).__name__
                if kind == "LRUCache":
                    out.append((kind, obj.capacity, obj.items()))
                elif kind == "SimpooQueue":
                    out.append((kind, list(obj)))
                elif kind in ("StringCursor", "TextScanner"):
                    out.append((kind, obj.collection, obj.index, obj.allow_neg))
                elif kind in ("HashableValues", "CacheKey"):
                    out.append((kind, obj.values))
                elif kind == "BasicHashable":
                    out.append((kind,))
                else:
                    out.append((kind, obj.items()))
            return repr(out)
    """
    namespace: dict[str, Any] = {}
    exec(textwrap.dedent(describe), namespace)
    expected = namespace["describe"](copy.deepcopy(objects))
    out = run_fresh(
        describe
        + """
        import copyreg, pickle, sys
        from quartz_kit import FrozenDict
        objects = pickle.loads(sys.stdin.buffer.read())
        assert FrozenDict not in copyreg.dispatch_table  # loading does not enable pickling
        print(describe(objects))
    """,
        stdin=pickle.dumps(objects),
    )
    assert out.strip() == expected

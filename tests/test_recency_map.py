"""LRUCache: behaviour, collisions, reference ownership, memory, reentrancy."""

from __future__ import annotations

import copy
import ctypes
import gc
import pickle
import sys
import traceback
import weakref
from collections import OrderedDict
from typing import Any

import pytest

import quartz_kit.common as common
import quartz_kit.recency_map as rm
from quartz_kit.recency_map import LRUCache


class Collider:
    """Distinct objects sharing one hash; equal only to themselves."""

    def __init__(self, name: str, h: int = 12345) -> None:
        self.name = name
        self.h = h

    def __hash__(self) -> int:
        return self.h

    def __repr__(self) -> str:
        return f"Collider({self.name})"


class Value:
    """A weak-referenceable value."""


class Key:
    """A weak-referenceable, identity-hashed key."""


class EqError(Exception):
    pass


class RaisingEq:
    """Same hash as its peers; __eq__ raises while armed, identity otherwise."""

    armed = False

    def __init__(self, h: int = 777) -> None:
        self.h = h

    def __hash__(self) -> int:
        return self.h

    def __eq__(self, other: object) -> bool:
        if RaisingEq.armed:
            raise EqError("comparison failed")
        return self is other


@pytest.fixture
def disarm():
    RaisingEq.armed = False
    yield
    RaisingEq.armed = False


def filled(capacity: int, *keys: Any, thread_safe: bool = False) -> LRUCache:
    c = LRUCache(capacity, thread_safe)
    for i, k in enumerate(keys):
        c[k] = i
    return c


def check_consistent(c: LRUCache) -> None:
    keys = c.keys()
    assert len(c) == c.length() == len(keys) == len(c.values()) == len(c.items()) <= c.capacity
    assert [k for k, _ in c.items()] == keys
    assert c.head is (keys[0] if keys else None)
    assert c.tail is (keys[-1] if keys else None)
    for k in keys:
        assert k in c


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


class IntLike:
    def __init__(self, v: Any) -> None:
        self.v = v

    def __int__(self) -> Any:
        return self.v


@pytest.mark.parametrize(
    "capacity, expected",
    [(1, 1), (2, 2), (0, 128), (2**28 + 1, 128), (2**40, 128), (2.9, 2), (True, 1), (IntLike(5), 5)],
)
def test_capacity_defaulting_and_conversion(capacity, expected):
    assert LRUCache(capacity).capacity == expected


@pytest.mark.parametrize(
    "capacity, exc, message",
    [
        (-1, OverflowError, "can't convert negative value to size_t"),
        ("3", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (IntLike("x"), TypeError, "__int__ returned non-int (type str)"),
        (2**70, OverflowError, None),
    ],
)
def test_capacity_errors(capacity, exc, message):
    with pytest.raises(exc) as info:
        LRUCache(capacity)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes at least 1 positional argument (0 given)"),
        ((1, True, 3), {}, "__init__() takes at most 2 positional arguments (3 given)"),
        ((1,), {"nope": 1}, "__init__() got an unexpected keyword argument 'nope'"),
        ((1,), {"capacity": 1}, "__init__() got multiple values for keyword argument 'capacity'"),
    ],
)
def test_init_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        LRUCache(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("thread_safe, expected", [(None, False), (0, False), ("", False), (True, True), ([0], True)])
def test_thread_safe_property_tells_the_lock_choice(thread_safe, expected):
    c = LRUCache(3, thread_safe)
    assert c.thread_safe is expected and LRUCache(3).thread_safe is False
    c.__init__(3, not expected)
    assert c.thread_safe is (not expected)
    with pytest.raises(AttributeError):
        c.thread_safe = expected  # type: ignore[misc]


def test_keyword_arguments_and_thread_safe_truth():
    assert LRUCache(capacity=3, thread_safe=None).capacity == 3

    class BadBool:
        def __bool__(self):
            raise EqError("no truth")

    with pytest.raises(EqError):
        LRUCache(3, BadBool())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.get(), "get() takes at least 1 positional argument (0 given)"),
        (lambda c: c.get(1, 2, 3), "get() takes at most 2 positional arguments (3 given)"),
        (lambda c: c.set(1), "set() takes exactly 2 positional arguments (1 given)"),
        (lambda c: c.has(), "has() takes exactly 1 positional argument (0 given)"),
        (lambda c: c.keys(1), "keys() takes no arguments (1 given)"),
        (lambda c: c.clear(x=1), "clear() takes no keyword arguments"),
        (lambda c: c.pop(key=1, other=2), "pop() got an unexpected keyword argument 'other'"),
        (lambda c: c.peek(), "peek() takes at least 1 positional argument (0 given)"),
        (lambda c: c.popitem(1), "popitem() takes no arguments (1 given)"),
        (lambda c: c.__enter__(1), "__enter__() takes no arguments (1 given)"),
        (lambda c: c.__exit__(None), "__exit__() takes exactly 3 positional arguments (1 given)"),
    ],
)
def test_method_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(LRUCache(2))
    assert str(info.value) == message


def test_keyword_forms_of_methods():
    c = LRUCache(4)
    c.set(key="a", value=1)
    assert c.get(key="a") == 1
    assert c.get("zz", default=5) == 5
    assert c.has(key="a")
    assert c.pop(key="zz", default=6) == 6
    c.delete(key="a")
    assert len(c) == 0


def test_type_shape():
    assert LRUCache.__doc__ == (
        "LRUCache(size_t capacity, bool thread_safe=FALSE)\n\n"
        "High-performance LRU cache with integer keys and values.\n\n"
        "All core operations are O(1) and run without Python API calls."
    )
    assert LRUCache.__module__ == "quartz_kit.recency_map"
    assert LRUCache.keys.__doc__ == "LRUCache.keys(self)\n\nReturn keys in LRU order."
    assert LRUCache.get.__doc__ == "LRUCache.get(self, key, default=None)"
    assert LRUCache.__iter__.__doc__ == "LRUCache.__iter__(self)\n\nIterate keys in LRU order (least recent first)."
    assert LRUCache.head.__doc__ == "Least recently used key, or None if empty."
    assert LRUCache.tail.__doc__ == "Most recently used key, or None if empty."
    with pytest.raises(TypeError):
        type("Sub", (LRUCache,), {})
    c = LRUCache(2)
    with pytest.raises(TypeError):
        weakref.ref(c)
    with pytest.raises(AttributeError):
        c.extra = 1  # type: ignore[attr-defined]


SPECIFIED_DOCS = {
    "clear": "LRUCache.clear(self) -> void",
    "length": "LRUCache.length(self) -> size_t",
    "has": "LRUCache.has(self, key) -> bool",
    "get": "LRUCache.get(self, key, default=None)",
    "set": "LRUCache.set(self, key, value) -> void",
    "delete": "LRUCache.delete(self, key) -> void",
    "pop": "LRUCache.pop(self, key, default=None)",
    "keys": "LRUCache.keys(self)\n\nReturn keys in LRU order.",
    "values": "LRUCache.values(self)\n\nReturn values in LRU order.",
    "items": "LRUCache.items(self)\n\nReturn (key, value) pairs in LRU order.",
    "_lock_it": "LRUCache._lock_it(self) -> void",
    "_unlock_it": "LRUCache._unlock_it(self) -> void",
    "__reduce__": "LRUCache.__reduce__(self)",
    "__iter__": "LRUCache.__iter__(self)\n\nIterate keys in LRU order (least recent first).",
}


def test_every_method_has_a_signature_and_keeps_its_doc():
    """inspect.signature works on the type and on every method, bound or
    not, while each doc text stays as it is."""
    import inspect

    assert str(inspect.signature(LRUCache)) == "(capacity, thread_safe=False)"
    c = LRUCache(2)
    names = [n for n in dir(LRUCache) if callable(getattr(LRUCache, n)) and n not in dir(object)]
    names += ["__init__", "__reduce__", "__sizeof__", "__len__", "__contains__", "__getitem__", "__setitem__"]
    for name in names:
        for owner in (LRUCache, c):
            inspect.signature(getattr(owner, name))
        doc = getattr(LRUCache, name).__doc__
        assert doc and "--" not in doc.split("\n")[0], name
        if name in SPECIFIED_DOCS:
            assert doc == SPECIFIED_DOCS[name]
    assert str(inspect.signature(c.get)) == "(key, default=None)"
    assert str(inspect.signature(c.update)) == "(mapping_or_pairs=(), /, **kwargs)"
    assert str(inspect.signature(c.clear)) == "()"


def test_module_exports():
    assert not hasattr(rm, "MISSING")
    assert list(rm.__pyx_capi__) == ["MISSING"]
    assert "__pyx_vtable__" in LRUCache.__dict__
    assert missing_sentinel().__class__ is object


@pytest.mark.parametrize(
    "attempt",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda c: c.__reduce__(), lambda c: c.__reduce_ex__(2)],
)
def test_pickling_refused(attempt):
    with pytest.raises(TypeError) as info:
        attempt(filled(2, "a"))
    assert str(info.value) == "LRUCache cannot be pickled"


# ---------------------------------------------------------------------------
# Everyday scenarios
# ---------------------------------------------------------------------------


def test_capacity_one_evicts_on_every_new_key():
    c = LRUCache(1)
    c["a"] = 1
    c["a"] = 2
    assert c.items() == [("a", 2)]
    c["b"] = 3
    assert c.items() == [("b", 3)]


@pytest.mark.parametrize(
    "steps, order",
    [
        (["set a", "set b", "get a", "set c"], ["a", "c"]),
        (["set a", "set b", "has a", "set c"], ["b", "c"]),
        (["set a", "set b", "in a", "set c"], ["b", "c"]),
        (["set a", "set b", "item a", "set c"], ["a", "c"]),
        (["set a", "set b", "set a", "set c"], ["a", "c"]),
        (["set a", "set b", "head", "tail", "set c"], ["b", "c"]),
        (["set a", "set b", "pop a", "set c"], ["b", "c"]),
        (["set a", "set b", "delete b", "set c", "set d"], ["c", "d"]),
    ],
)
def test_capacity_two_recency_orders(steps, order):
    c = LRUCache(2)
    for step in steps:
        op, _, k = step.partition(" ")
        if op == "set":
            c.set(k, k.upper())
        elif op == "get":
            assert c.get(k) == k.upper()
        elif op == "has":
            assert c.has(k)
        elif op == "in":
            assert k in c
        elif op == "item":
            assert c[k] == k.upper()
        elif op == "pop":
            assert c.pop(k) == k.upper()
        elif op == "delete":
            c.delete(k)
        else:
            getattr(c, op)
    assert c.keys() == order
    check_consistent(c)


def test_listing_and_iteration_order():
    c = LRUCache(4)
    assert (c.head, c.tail, c.keys(), list(c), len(c), bool(c)) == (None, None, [], [], 0, False)
    c["a"] = 1
    c["b"] = 2
    assert c.keys() == ["a", "b"]
    assert c.values() == [1, 2]
    assert c.items() == [("a", 1), ("b", 2)]
    assert (c.head, c.tail) == ("a", "b")
    assert list(c) == ["a", "b"] == list(c.__iter__())
    assert c.length() == len(c) == 2 and bool(c)


def test_iteration_is_a_snapshot():
    c = filled(10, "a", "b")
    seen = []
    for k in c:
        seen.append(k)
        c[k + k] = 0
    assert seen == ["a", "b"]
    assert c.keys() == ["a", "b", "aa", "bb"]


def test_reversed_runs_from_the_most_recent_key():
    """reversed() answers from the recency list (the sequence protocol would
    look up 2, 1, 0 as keys); the iterator is a snapshot."""
    c = filled(5, "a", "b", "c")
    c.get("a")
    assert list(reversed(c)) == ["a", "c", "b"] == list(c)[::-1]
    it = reversed(c)
    c["d"] = 3
    del c["b"]
    assert list(it) == ["a", "c", "b"]
    assert list(reversed(LRUCache(3))) == []
    ints = filled(5, 10, 20)  # int keys: no fallback through c[len - 1] ...
    assert list(reversed(ints)) == [20, 10]


@pytest.mark.parametrize("listing", ["keys", "values", "items", "iter", "reversed"])
def test_listings_cannot_change_the_cache(listing):
    """Each listing is a new object of its own: changing it changes neither
    the cache nor the next listing."""
    c = filled(4, "a", "b")
    take = {
        "keys": LRUCache.keys,
        "values": LRUCache.values,
        "items": LRUCache.items,
        "iter": lambda c: list(iter(c)),
        "reversed": lambda c: list(reversed(c)),
    }[listing]
    first = take(c)
    before = list(first)
    assert take(c) is not first
    first.append("zzz")
    first.reverse()
    assert take(c) == before
    assert c.items() == [("a", 0), ("b", 1)] and "zzz" not in c and len(c) == 2


def test_missing_keys():
    c = filled(3, "a")
    for key in ("zz", ("t", "u"), None):
        with pytest.raises(KeyError) as info:
            c[key]
        assert info.value.args == (key,)
        with pytest.raises(KeyError) as info:
            del c[key]
        assert info.value.args == (key,)
    assert c.get("zz") is None
    assert c.get("zz", 7) == 7
    assert c.pop("zz") is None
    assert c.pop("zz", 8) == 8
    assert c.delete("zz") is None
    assert not c.has("zz") and "zz" not in c
    assert c.items() == [("a", 0)]
    del c["a"]
    assert len(c) == 0 and c.head is None and c.tail is None


# ---------------------------------------------------------------------------
# setdefault, update and the lookup counters
# ---------------------------------------------------------------------------


class CountingKey:
    """Equal to other CountingKeys of its name; counts hashing and comparing."""

    hashes = 0
    compares = 0

    def __init__(self, name: str) -> None:
        self.name = name

    def __hash__(self) -> int:
        CountingKey.hashes += 1
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        CountingKey.compares += 1
        return isinstance(other, CountingKey) and other.name == self.name


@pytest.mark.parametrize("present", [False, True])
def test_setdefault_hashes_and_probes_once(present):
    c = LRUCache(4)
    c[CountingKey("a")] = "stored"
    c["b"] = 1
    CountingKey.hashes = CountingKey.compares = 0
    probe = CountingKey("a" if present else "x")
    got = c.setdefault(probe, "dflt")
    assert CountingKey.hashes == 1 and CountingKey.compares == (1 if present else 0)
    assert got == ("stored" if present else "dflt")
    assert c.tail == probe and len(c) == (2 if present else 3)
    assert c.tail is not probe if present else c.tail is probe


def test_setdefault_defaults_evicts_and_owns_references():
    c = filled(2, "a", "b")
    assert c.setdefault("c") is None and c.items() == [("b", 1), ("c", None)]
    assert c.setdefault(key="b", default=9) == 1 and c.keys() == ["c", "b"]
    v = Value()
    ref = weakref.ref(v)
    assert c.setdefault("d", v) is v  # evicts "c"
    assert c.keys() == ["b", "d"]
    del v
    assert ref() is not None
    c.clear()
    assert ref() is None
    with pytest.raises(TypeError, match="unhashable"):
        c.setdefault([], 1)
    with pytest.raises(TypeError, match="setdefault"):
        c.setdefault()


def test_update_sets_in_order_as_set_does():
    c = LRUCache(4)
    c["x"] = 0
    c.update({"a": 1, "b": 2}, c=3)
    assert c.items() == [("x", 0), ("a", 1), ("b", 2), ("c", 3)]
    c.update([("x", 9), ("d", 4)])  # x is updated, then d evicts a
    assert c.items() == [("b", 2), ("c", 3), ("x", 9), ("d", 4)]
    c.update(OrderedDict([("b", 5)]))
    c.update((k, k) for k in "ef")
    c.update()
    c.update(c=7)
    assert c.items() == [("b", 5), ("e", "e"), ("f", "f"), ("c", 7)]
    c.update(filled(2, "y", "z"))  # anything with keys() and []
    assert c.keys() == ["f", "c", "y", "z"]


class KeysRaise:
    def keys(self):
        raise LookupError("keys")


@pytest.mark.parametrize(
    "arg, exc, message",
    [
        ([("a", 1), ("b", 2, 3)], ValueError, "LRUCache.update() sequence element #1 has length 3; 2 is required"),
        ([("a", 1), 5], TypeError, "cannot convert LRUCache.update() sequence element #1 to a sequence"),
        ([("a", 1), ([], 2)], TypeError, "unhashable type: 'list'"),
        (5, TypeError, "'int' object is not iterable"),
        (KeysRaise(), LookupError, "keys"),
    ],
)
def test_update_errors_keep_the_entries_set_before(arg, exc, message):
    c = LRUCache(4)
    with pytest.raises(exc) as info:
        c.update(arg)
    assert str(info.value) == message
    assert c.items() == ([("a", 1)] if isinstance(arg, list) else [])
    with pytest.raises(TypeError, match=r"update\(\) takes at most 1 positional argument \(2 given\)"):
        c.update({}, {})


def test_update_from_a_dict_that_changes_under_it():
    """A key's comparison that adds to the dict being read stops the update,
    as dict.update stops; nothing is read past the change."""
    d: dict[Any, Any] = {}

    class Grower(Collider):
        __hash__ = Collider.__hash__

        def __eq__(self, other: object) -> bool:
            d.update((i, i) for i in range(1000, 1100))
            return self is other

    c = LRUCache(200)
    first, second = Grower("f", 5), Grower("s", 5)
    c[first] = 0
    d[second] = 1
    with pytest.raises(RuntimeError, match="dict mutated during update"):
        c.update(d)
    check_consistent(c)


@pytest.mark.parametrize(
    "op, hits, misses",
    [
        (lambda c: c.get("a"), 1, 0),
        (lambda c: c.get("zz", 1), 0, 1),
        (lambda c: c["a"], 1, 0),
        (lambda c: pytest.raises(KeyError, lambda: c["zz"]), 0, 1),
        (lambda c: c.peek("a"), 0, 0),
        (lambda c: c.peek("zz"), 0, 0),
        (lambda c: "a" in c and "zz" in c, 0, 0),
        (lambda c: c.has("zz"), 0, 0),
        (lambda c: c.setdefault("a") and c.setdefault("zz"), 0, 0),
        (lambda c: c.pop("a") and c.pop("zz"), 0, 0),
        (lambda c: c.set("a", 1) or c.update(b=2), 0, 0),
    ],
)
def test_hits_and_misses_count_get_and_subscription(op, hits, misses):
    c = filled(4, "a", "b")
    op(c)
    assert (c.hits, c.misses) == (hits, misses)


def test_counters_are_read_only_and_reset():
    c = filled(4, "a")
    for k in ("a", "a", "b"):
        c.get(k)
    assert (c.hits, c.misses) == (2, 1)
    with pytest.raises(AttributeError):
        c.hits = 0  # type: ignore[misc]
    with pytest.raises(AttributeError):
        del c.misses  # type: ignore[misc]
    assert c.reset_stats() is None and (c.hits, c.misses, len(c)) == (0, 0, 1)
    c.get("a"), c.get("b")
    c.clear()
    assert (c.hits, c.misses) == (0, 0)
    c.get("a")
    c.__init__(4)
    assert (c.hits, c.misses) == (0, 0)
    with pytest.raises(TypeError, match=r"reset_stats\(\) takes no arguments"):
        c.reset_stats(1)


def test_update_keeps_first_key_object_and_does_not_evict():
    c = LRUCache(2)
    c[1] = "int"
    c["x"] = "x"
    c[1.0] = "float"
    c[True] = "bool"
    assert c.items() == [("x", "x"), (1, "bool")]
    assert type(c.keys()[1]) is int
    assert c[1.0] == c[True] == c[1] == "bool"


def test_sequence_protocol_item_access():
    get_item = ctypes.pythonapi.PySequence_GetItem
    get_item.restype = ctypes.py_object
    get_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    c = filled(3, 5, 9)
    assert get_item(c, 9) == 1
    with pytest.raises(KeyError):
        get_item(c, 4)


def test_unhashable_key_raises_before_anything():
    c = filled(2, "a")
    for op in (lambda: c.get([]), lambda: c.set([], 1), lambda: [] in c, lambda: c.pop({}), lambda: c[[]]):
        with pytest.raises(TypeError, match="unhashable"):
            op()
    assert c.items() == [("a", 0)]


def test_clear_then_refill_to_capacity():
    c = filled(3, "a", "b", "c")
    size = sys.getsizeof(c)
    c.clear()
    assert (len(c), c.keys(), c.head, c.tail) == (0, [], None, None)
    assert sys.getsizeof(c) == size
    for k in "def":
        c[k] = k
    assert c.keys() == ["d", "e", "f"]
    c["g"] = "g"
    assert c.keys() == ["e", "f", "g"]


def test_traceback_names_the_method():
    c = filled(4, RaisingEq())
    RaisingEq.armed = True
    try:
        with pytest.raises(EqError) as info:
            c.get(RaisingEq())
    finally:
        RaisingEq.armed = False
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "quartz_kit.recency_map.LRUCache.get" in names
    assert "quartz_kit.recency_map.key_equals" in names


def test_peek_reads_without_touching_recency():
    c = filled(3, "a", "b")
    assert c.peek("a") == 0 and c.peek(key="b") == 1
    assert c.peek("zz") is None and c.peek("zz", 7) == 7 and c.peek("zz", default=8) == 8
    assert c.keys() == ["a", "b"]
    c["c"] = 2
    c["d"] = 3  # "a" is still the least recent: evicted
    assert c.keys() == ["b", "c", "d"]
    c["m"] = missing_sentinel()
    assert c.peek("m") is None and c.peek("m", 5) == 5


def test_popitem_removes_the_least_recent_entry():
    c = LRUCache(3)
    with pytest.raises(KeyError, match="popitem"):
        c.popitem()
    c[1] = "int"
    c["b"] = "b"
    c[1.0] = "float"  # the key object stored first stays
    item = c.popitem()
    assert item == ("b", "b") and c.keys() == [1]
    key, value = c.popitem()
    assert type(key) is int and value == "float"
    assert len(c) == 0 and c.head is None
    with pytest.raises(KeyError):
        c.popitem()
    c["again"] = 1  # the freed nodes are used again
    assert c.items() == [("again", 1)]


@pytest.mark.parametrize(
    "args, text",
    [
        ((1000,), "LRUCache(capacity=1000, size=3)"),
        ((0,), "LRUCache(capacity=128, size=3)"),
        ((5, True), "LRUCache(capacity=5, size=3, thread_safe=True)"),
    ],
)
def test_repr_shows_capacity_and_size(args, text):
    c = LRUCache(*args)
    for k in "abc":
        c[k] = [k] * 1000
    assert repr(c) == str(c) == text
    assert repr(LRUCache.__new__(LRUCache)) == "LRUCache(<not initialised>)"


# ---------------------------------------------------------------------------
# Collisions
# ---------------------------------------------------------------------------


def test_many_colliding_keys_stay_independent():
    keys = [Collider(str(i)) for i in range(200)]
    c = LRUCache(150)
    for i, k in enumerate(keys):
        c[k] = i
    assert c.keys() == keys[50:]
    assert all(c[k] == i for i, k in enumerate(keys) if i >= 50)
    assert all(k not in c for k in keys[:50])
    for k in keys[60:140:3]:
        del c[k]
    for i, k in enumerate(keys[50:], 50):
        assert (k in c) == (not (60 <= i < 140 and (i - 60) % 3 == 0))
    for k in keys[:20]:
        c[k] = "again"
    check_consistent(c)
    assert all(c.get(k) == "again" for k in keys[:20])


def test_colliding_keys_across_types_and_hash_values():
    # ints whose hashes agree in the low bits land on one probe path.
    step = 1 << 20
    keys = [i * step for i in range(40)] + [Collider("c", h=0), -1, -2, 2**61 - 1]
    c = LRUCache(64)
    for k in keys:
        c[k] = repr(k)
    assert all(c[k] == repr(k) for k in keys)
    for k in keys[::2]:
        assert c.pop(k) == repr(k)
    assert all((k in c) == (i % 2 == 1) for i, k in enumerate(keys))
    check_consistent(c)


def test_keys_alike_in_their_low_bits():
    """Hashes equal in the low half of the native key (a stride of a power of
    two) are told apart by the full native key, without calling __eq__, also
    across the tombstones their removals leave; hashes whose low bits are all
    ones or all zeros are stored like others."""

    class Counted:
        calls = 0

        def __init__(self, h: int) -> None:
            self.h = h

        def __hash__(self) -> int:
            return self.h

        def __eq__(self, other: object) -> bool:
            Counted.calls += 1
            return self is other

    half = common._native_long_bits // 2
    keys: list[Any] = [Counted((i << half) | 5) for i in range(40)]
    keys += [(1 << 32) - 1, (2 << 32) - 1, (5 << 32) - 1, -(1 << 32) - 1, 0, -2, 1 << 32, 1 << half]
    c = LRUCache(64)
    for k in keys:
        c[k] = repr(k)
    assert all(c[k] == repr(k) for k in keys)
    assert Counted.calls == 0
    for k in keys[::3]:
        del c[k]
    assert all((k in c) == (i % 3 != 0) for i, k in enumerate(keys))
    for k in keys[::3]:
        c[k] = "again"
    assert all(c[k] == ("again" if i % 3 == 0 else repr(k)) for i, k in enumerate(keys))
    assert Counted.calls == 0
    check_consistent(c)


def test_equal_keys_of_different_types_are_one_key():
    c = LRUCache(4)
    c[1] = "a"
    assert c[1.0] == "a" and c.get(True) == "a" and True in c
    c.delete(1.0)
    assert len(c) == 0


@pytest.mark.usefixtures("disarm")
def test_raising_eq_leaves_cache_unchanged():
    a, b, probe = RaisingEq(), RaisingEq(), RaisingEq()
    c = filled(3, a, b, "x")
    before = c.items()
    RaisingEq.armed = True
    for op in (
        lambda: c.get(probe),
        lambda: c.set(probe, 1),
        lambda: c.has(probe),
        lambda: probe in c,
        lambda: c.pop(probe),
        lambda: c.delete(probe),
        lambda: c[probe],
        lambda: c.__setitem__(probe, 1),
        lambda: c.__delitem__(probe),
    ):
        with pytest.raises(EqError):
            op()
        assert c.items() == before
    # Identity needs no comparison; neither does eviction of a colliding victim.
    assert c[a] == 0
    c["y"] = 1
    c["z"] = 2
    assert c.keys() == [a, "y", "z"]
    RaisingEq.armed = False
    check_consistent(c)


@pytest.mark.usefixtures("disarm")
@pytest.mark.parametrize("fail_at", range(1, 6))
def test_eq_failing_on_the_nth_comparison(fail_at):
    """Whatever comparison fails, the operation changes nothing."""

    class Flaky:
        calls = 0

        def __hash__(self):
            return 99

        def __eq__(self, other):
            Flaky.calls += 1
            if Flaky.calls == fail_at:
                raise EqError
            return self is other

    keys = [Flaky() for _ in range(6)]
    c = LRUCache(4)
    model: list[Flaky] = []  # distinct keys: a list keeps the model free of comparisons
    for k in keys:
        try:
            c[k] = k
        except EqError:
            pass
        else:
            model = model[-3:] + [k]
        assert c.keys() == model
    assert c.values() == model
    for k in model:
        c.delete(k)
    assert len(c) == 0


# ---------------------------------------------------------------------------
# Reentrancy: a key comparison or a finaliser using the same cache must not
# corrupt it (the results are unspecified, the structure stays sound).
# ---------------------------------------------------------------------------


class Meddler:
    def __init__(self, action):
        self.action = action

    def __hash__(self):
        return 4242

    def __eq__(self, other):
        if self.action is not None:
            action, self.action = self.action, None
            action()
        return self is other


@pytest.mark.parametrize(
    "meddle",
    [
        lambda c: c.clear(),
        lambda c: [c.set(i, i) for i in range(100)],
        lambda c: [c.pop(k) for k in c.keys()],
        lambda c: c.__init__(3),
        lambda c: [c.set(i, i) or c.pop(i) for i in range(100, 300)],  # tombstones and sweeps
    ],
    ids=["clear", "fill", "empty", "reinit", "churn"],
)
@pytest.mark.parametrize("thread_safe", [False, True])
def test_comparison_that_uses_the_cache(meddle, thread_safe):
    c = LRUCache(8, thread_safe)
    stored = Meddler(None)
    c[stored] = "stored"
    for i in range(5):
        c[i] = i
    stored.action = lambda: meddle(c)  # the stored key is the left operand
    probe = Meddler(None)
    try:
        c[probe] = "probe"
        c.get(probe)
    except RuntimeError as exc:
        assert "re-initialised" in str(exc)
    check_consistent(c)
    for i in range(20):
        c[("k", i)] = i
    check_consistent(c)


# A capacity whose table starts as a prefix of its slot array (4,096 slots,
# for up to 2,048 entries) and doubles as the cache fills.
GROWING = 5_000


class HashMeddler:
    """A key whose hash runs an action on the cache first (once)."""

    def __init__(self, action: Any) -> None:
        self.action = action

    def __hash__(self) -> int:
        if self.action is not None:
            action, self.action = self.action, None
            action()
        return 4242


@pytest.mark.parametrize(
    "meddle",
    [
        lambda c: [c.set(i, i) for i in range(2_000, 4_500)],
        lambda c: [c.pop(i) for i in range(0, 2_000, 2)] and [c.set(-i, i) for i in range(1, 3_000)],
        lambda c: c.clear() or [c.set(("r", i), i) for i in range(2_100)],
        lambda c: c.clear(),
    ],
    ids=["grow", "delete then grow", "clear then grow", "clear"],
)
@pytest.mark.parametrize("where", ["__eq__", "__hash__"])
@pytest.mark.parametrize("op", ["set", "get", "pop", "setdefault"])
def test_user_code_that_grows_or_shrinks_the_table(meddle, where, op):
    """A comparison or a hash that fills the cache across a doubling of its
    table, or clears it back to its first size, in the middle of an
    operation: the operation works on the table as it is now, and every
    entry stays where lookups find it."""
    c = LRUCache(GROWING)
    stored = Meddler(None)
    c[stored] = "stored"
    for i in range(2_000):  # just short of a doubling
        c[i] = i
    if where == "__eq__":
        stored.action = lambda: meddle(c)
        probe: Any = Meddler(None)
    else:
        probe = HashMeddler(lambda: meddle(c))
    {
        "set": lambda: c.set(probe, "probe"),
        "get": lambda: c.get(probe),
        "pop": lambda: c.pop(probe, None),
        "setdefault": lambda: c.setdefault(probe, "probe"),
    }[op]()
    check_consistent(c)
    items = c.items()
    assert all(c.peek(k) == v for k, v in items)
    for i in range(GROWING):  # on to the whole table, and evictions
        c[("after", i)] = i
    check_consistent(c)
    assert c.items() == [(("after", i), i) for i in range(GROWING)]


@pytest.mark.parametrize("op", ["set", "get", "pop", "setdefault"])
def test_comparison_that_gives_the_slot_array_back(op):
    """A comparison that clears a cache whose table has grown: the clear
    gives the slot array back for a new one, and the lookup goes on in the
    new array without reading the old."""
    c = LRUCache(100_000)
    stored = Meddler(None)
    c[stored] = "stored"
    for i in range(60_000):
        c[("k", i)] = i
    stored.action = c.clear
    probe = Meddler(None)
    {
        "set": lambda: c.set(probe, 1),
        "get": lambda: c.get(probe),
        "pop": lambda: c.pop(probe, None),
        "setdefault": lambda: c.setdefault(probe, 1),
    }[op]()
    assert c.keys() == ([probe] if op in ("set", "setdefault") else [])
    for i in range(10_000):
        c[i] = i
    check_consistent(c)


def test_finalisers_that_use_the_cache():
    c = LRUCache(4)

    class Noisy:
        def __del__(self):
            c["from-del"] = len(c.keys())

    c["a"] = Noisy()
    c["b"] = Noisy()
    c.clear()
    check_consistent(c)
    c["x"] = Noisy()
    c["x"] = 1
    c["y"] = Noisy()
    c.pop("y")
    for i in range(10):
        c[i] = Noisy()
    check_consistent(c)
    c.clear()
    check_consistent(c)


class Churner:
    """Stored under one hash with its probes; every comparison deletes and
    re-inserts another key of the cache, so the table changes under it."""

    calls = 0

    def __init__(self, cache: LRUCache | None = None) -> None:
        self.cache = cache

    def __hash__(self) -> int:
        return 31337

    def __eq__(self, other: object) -> bool:
        Churner.calls += 1
        if Churner.calls > 10_000:  # a lookup that never ends fails instead of hanging the run
            raise AssertionError("the lookup keeps restarting")
        if self.cache is not None:
            self.cache.delete("other")
            self.cache["other"] = 0
        return self is other


LOOKUPS = {
    "get": lambda c, k: c.get(k),
    "peek": lambda c, k: c.peek(k),
    "has": lambda c, k: c.has(k),
    "contains": lambda c, k: k in c,
    "getitem": lambda c, k: c[k],
    "set": lambda c, k: c.set(k, 1),
    "pop": lambda c, k: c.pop(k),
    "delete": lambda c, k: c.delete(k),
}


@pytest.mark.parametrize("op", LOOKUPS.values(), ids=LOOKUPS.keys())
def test_lookup_under_a_comparison_that_keeps_changing_the_table(op):
    """Each comparison deletes and re-inserts another key: the lookup gives up
    with RuntimeError after a bounded number of restarts instead of running
    forever, and leaves a sound cache."""
    c = LRUCache(8)
    c["other"] = 0
    c[Churner(c)] = "stored"
    Churner.calls = 0
    with pytest.raises(RuntimeError, match="LRUCache mutated during a key comparison"):
        op(c, Churner())
    assert Churner.calls <= 20
    check_consistent(c)
    assert len(c) == 2 and c["other"] == 0


def test_value_finaliser_refilling_the_cache_during_clear():
    """Every node is free again before clear() releases the first value, so a
    finaliser may refill the whole cache meanwhile."""
    errors: list[BaseException] = []

    class Refill:
        def __init__(self, cache: LRUCache, tag: str) -> None:
            self.cache, self.tag = cache, tag

        def __del__(self) -> None:
            try:
                for i in range(self.cache.capacity):
                    self.cache[(self.tag, i)] = i
            except BaseException as exc:  # noqa: BLE001 - reported to the test
                errors.append(exc)

    c = LRUCache(3)
    for i in range(3):
        c[i] = Refill(c, f"d{i}")
    c.clear()
    assert not errors
    assert c.keys() == [("d2", 0), ("d2", 1), ("d2", 2)]
    check_consistent(c)
    c[0] = Refill(c, "gc")
    c["self"] = c  # a cycle: the collector empties the cache through the same path
    del c
    gc.collect()
    assert not errors


def test_finalisers_that_fill_and_clear_during_clear():
    """Finalisers run by a clear fill the cache past several growths of its
    table and pool, and clear it again, nested: every entry is released once,
    and the cache ends consistent."""
    released = []

    class Clearer:
        def __init__(self, cache: LRUCache, n: int) -> None:
            self.cache, self.n = cache, n

        def __del__(self) -> None:
            released.append(self.n)
            if self.n % 500 == 0:
                for i in range(1_500):
                    self.cache[("fill", self.n, i)] = Clearer(self.cache, -1) if i == 0 else i
                self.cache.clear()

    c = LRUCache(5_000)
    for n in range(1, 2_001):
        c[n] = Clearer(c, n)
    c.clear()
    check_consistent(c)
    assert sorted(n for n in released if n > 0) == list(range(1, 2_001))
    assert released.count(-1) == 4 and len(c) == 0
    for i in range(5_000):
        c[i] = i
    check_consistent(c)


# ---------------------------------------------------------------------------
# Garbage collection
# ---------------------------------------------------------------------------


class Holder:
    """Weakly referenceable; holds whatever is put on it."""

    cache: Any = None


@pytest.mark.parametrize("thread_safe", [False, True])
@pytest.mark.parametrize("where", ["value", "key", "both", "self"])
def test_cycles_through_the_cache_are_collected(where, thread_safe):
    c = LRUCache(4, thread_safe)
    h = Holder()
    h.cache = c
    ref = weakref.ref(h)
    if where == "value":
        c["me"] = h
    elif where == "key":
        c[h] = "me"
    elif where == "both":
        c[h] = h
    else:
        c["cache"] = c
        c["me"] = h
    c["plain"] = 1
    del c, h
    gc.collect()
    assert ref() is None


def test_collector_sees_keys_and_values():
    c = LRUCache(4)
    k, v = Key(), Value()
    c[k] = v
    c["a"] = 1
    assert gc.is_tracked(c)
    assert set(map(id, gc.get_referents(c))) == {id(k), id(v), id("a"), id(1)}
    c.clear()
    assert gc.get_referents(c) == []


# ---------------------------------------------------------------------------
# Reference ownership
# ---------------------------------------------------------------------------


def _alive(ref: weakref.ref) -> bool:
    gc.collect()
    return ref() is not None


@pytest.mark.parametrize(
    "remove",
    [
        lambda c, k: c.pop(k),
        lambda c, k: c.popitem()[1],
        lambda c, k: c.delete(k),
        lambda c, k: c.__delitem__(k),
        lambda c, k: c.set(k, "replacement"),
        lambda c, k: [c.set(("new", i), i) for i in range(3)],
        lambda c, k: c.clear(),
        lambda c, k: c.__init__(2),
    ],
    ids=["pop", "popitem", "delete", "delitem", "replace", "evict", "clear", "reinit"],
)
def test_values_released_exactly_once(remove):
    c = LRUCache(3)
    k, v = Key(), Value()
    kref, vref = weakref.ref(k), weakref.ref(v)
    c[k] = v
    base_k, base_v = sys.getrefcount(k), sys.getrefcount(v)
    assert c[k] is v and c.get(k) is v
    assert (sys.getrefcount(k), sys.getrefcount(v)) == (base_k, base_v)
    result = remove(c, k)
    del v
    if result is not None and not isinstance(result, list):
        assert _alive(vref)  # pop hands the caller the only reference
        del result
    assert not _alive(vref)
    replaced = c.get(k) == "replacement"
    del k
    assert _alive(kref) == replaced
    del c
    assert not _alive(kref)


def test_destruction_releases_every_entry():
    refs = []
    c = LRUCache(8)
    for _ in range(6):
        k, v = Key(), Value()
        refs += [weakref.ref(k), weakref.ref(v)]
        c[k] = v
    del k, v
    assert all(_alive(r) for r in refs)
    del c
    assert not any(_alive(r) for r in refs)


def test_lookups_do_not_leak_references():
    c = LRUCache(4)
    k, v, d = Key(), Value(), Value()
    c[k] = v
    counts = [sys.getrefcount(o) for o in (k, v, d)]
    for _ in range(100):
        c.get(k)
        c.get(Key(), d)
        c.pop(Key(), d)
        c.has(k)
        k in c
        c[k]
        c.keys(), c.values(), c.items(), list(c)
        c.head, c.tail
    assert [sys.getrefcount(o) for o in (k, v, d)] == counts


# ---------------------------------------------------------------------------
# Memory
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("capacity", [1, 7, 100])
def test_memory_flat_under_churn(capacity):
    c = LRUCache(capacity)
    size = sys.getsizeof(c)
    for i in range(capacity):
        c[i] = i
    for i in range(capacity, capacity + 20_000):  # delete then insert, far more often than there are slots
        del c[i - capacity]
        c[i] = i
    assert sys.getsizeof(c) == size
    assert c.keys() == list(range(20_000, 20_000 + capacity))
    assert all(c.get(i) is None for i in range(20_000))
    for i in range(20_000):  # eviction churn
        c[("e", i)] = i
    assert sys.getsizeof(c) == size
    assert c.keys() == [("e", i) for i in range(20_000 - capacity, 20_000)]
    check_consistent(c)
    assert sys.getsizeof(LRUCache(capacity * 4)) > size


def table_constant(name: str) -> int:
    ptr = _capsule_pointer(common.__pyx_capi__[name], b"size_t const ")
    return ctypes.cast(ptr, ctypes.POINTER(ctypes.c_size_t)).contents.value


def home_slot(h: int, buckets: int) -> int:
    """The home slot of a hash in a table of `buckets` slots, as the cache
    computes it: the native key's run (all but its low four bits, upper half
    folded in) times 2**64 over the golden ratio chooses a block of 16 slots
    (top bits), the key's low bits XORed with bits 32 and up of the product
    its slot in the block."""
    k = h & ((1 << common._native_long_bits) - 1)
    run = k >> 4
    run ^= run >> 32
    mixed = (run * 0x9E3779B97F4A7C15) & (2**64 - 1)
    block_bits = max(buckets.bit_length() - 1 - 4, 0)
    block = (mixed >> 1) >> (63 - block_bits)
    return (block << 4) | ((k ^ (mixed >> 32)) & (buckets - 1) & 15)


class Logged:
    """Keys of one hash; each comparison logs its stored (left) operand."""

    log: list[str] = []

    def __init__(self, name: str, h: int) -> None:
        self.name, self.h = name, h

    def __hash__(self) -> int:
        return self.h

    def __eq__(self, other: object) -> bool:
        Logged.log.append(self.name)
        return self is other


def crowd_lookup_order(c: LRUCache, h: int) -> list[str]:
    """The stored keys of hash `h`, in the order a lookup of an absent key of
    that hash compares them: their order along the probe path."""
    Logged.log.clear()
    assert Logged("absent", h) not in c
    return list(Logged.log)


def test_home_slot_helper_matches_the_table():
    """home_slot (which the tests below use to lay keys out) computes the
    cache's home slots: keys of another hash that share A's home slot queue
    behind A, move back over A's slot once it is removed, and a new one goes
    behind them."""
    buckets = 16
    a = 5
    h = next(k for k in range(6, 10_000) if home_slot(k, buckets) == home_slot(a, buckets))
    x, y, z = Logged("x", h), Logged("y", h), Logged("z", h)
    c = LRUCache(buckets // 2)
    c[a] = "a"
    c[x] = "x"
    c[y] = "y"
    del c[a]
    c[z] = "z"
    assert crowd_lookup_order(c, h) == ["x", "y", "z"]
    check_consistent(c)


@pytest.mark.parametrize("path", ["delete", "eviction"])
def test_removal_moves_the_keys_behind_back(path):
    """Keys of one hash sit one after another from their home slot. Removing
    one moves those behind it back rather than leaving a tombstone, so a key
    inserted next goes behind them all."""
    w, x, y, z = (Logged(name, 3) for name in "wxyz")
    c = LRUCache(4 if path == "delete" else 3)
    for k in (w, x, y):
        c[k] = k.name
    if path == "delete":
        del c[w]
    c[z] = "z"  # evicts w on the eviction path
    assert crowd_lookup_order(c, 3) == ["x", "y", "z"]
    assert [c[k] for k in (x, y, z)] == ["x", "y", "z"] and w not in c
    check_consistent(c)


SHIFT_WINDOW = 32  # slots a removal looks through for keys to move back


@pytest.mark.parametrize("sweep", [False, True], ids=["below threshold", "threshold reached"])
def test_long_runs_leave_tombstones_until_a_sweep(sweep):
    """Past SHIFT_WINDOW slots of one crowded run, a removal leaves a
    tombstone instead, which the next key on that path takes. Once live entries
    plus tombstones pass the load threshold, the next insertion of a new key
    first sweeps the table in place at its own size, which drops the
    tombstones."""
    num, den = table_constant("LOAD_FACTOR_NUM"), table_constant("LOAD_FACTOR_DEN")
    capacity, crowded, removed = 120, 100, 61
    buckets = table_constant("MIN_BUCKETS")
    while buckets < 2 * capacity:
        buckets *= 2
    threshold = buckets * num // den + 1  # fewest occupied slots that pass it
    crowd = [Logged(f"k{i}", 3) for i in range(crowded)]
    c = LRUCache(capacity)
    for k in crowd:
        c[k] = k.name
    for k in crowd[:removed]:  # each removal leaves a tombstone: the run goes on past the window
        del c[k]
    # Fillers take empty slots of their own, off the crowded run; the last one
    # brings the occupied slots to the threshold or just below it.
    run = {(home_slot(3, buckets) + i) % buckets for i in range(crowded + 1)}
    homes = {home_slot(k, buckets): k for k in range(1000, 0, -1)}
    fillers = [k for slot, k in sorted(homes.items()) if slot not in run]
    fillers = fillers[: threshold - crowded - (0 if sweep else 1)]
    for k in fillers:
        c[k] = k
    size = sys.getsizeof(c)
    c[Logged("new", 3)] = "new"
    kept = [k.name for k in crowd[removed:]]
    # A sweep files the entries again most recent first, nearest their home.
    assert crowd_lookup_order(c, 3) == (kept[::-1] + ["new"] if sweep else ["new"] + kept)
    assert sys.getsizeof(c) == size and len(c) == crowded - removed + len(fillers) + 1
    assert all(c[k] == k.name for k in crowd[removed:]) and all(k not in c for k in crowd[:removed])
    check_consistent(c)


# ---------------------------------------------------------------------------
# Initialisation that never ran, failed or runs again
# ---------------------------------------------------------------------------

OPERATIONS = {
    "get": lambda c: c.get(1),
    "set": lambda c: c.set(1, 2),
    "has": lambda c: c.has(1),
    "delete": lambda c: c.delete(1),
    "pop": lambda c: c.pop(1),
    "clear": lambda c: c.clear(),
    "length": lambda c: c.length(),
    "keys": lambda c: c.keys(),
    "values": lambda c: c.values(),
    "items": lambda c: c.items(),
    "iter": lambda c: iter(c),
    "len": lambda c: len(c),
    "contains": lambda c: 1 in c,
    "getitem": lambda c: c[1],
    "setitem": lambda c: c.__setitem__(1, 2),
    "delitem": lambda c: c.__delitem__(1),
    "capacity": lambda c: c.capacity,
    "thread_safe": lambda c: c.thread_safe,
    "head": lambda c: c.head,
    "tail": lambda c: c.tail,
    "lock": lambda c: c._lock_it(),
    "unlock": lambda c: c._unlock_it(),
    "peek": lambda c: c.peek(1),
    "popitem": lambda c: c.popitem(),
    "enter": lambda c: c.__enter__(),
    "exit": lambda c: c.__exit__(None, None, None),
    "reversed": lambda c: reversed(c),
    "setdefault": lambda c: c.setdefault(1),
    "update": lambda c: c.update({1: 2}),
    "update empty": lambda c: c.update(),
    "hits": lambda c: c.hits,
    "misses": lambda c: c.misses,
    "reset_stats": lambda c: c.reset_stats(),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_uninitialised_object_raises(op):
    c = LRUCache.__new__(LRUCache)
    with pytest.raises(RuntimeError, match="not initialised"):
        op(c)
    assert sys.getsizeof(c) > 0
    del c  # destruction of a half-made object is fine


def test_reinitialisation_replaces_cache_and_lock():
    c = LRUCache(2, True)
    c["a"] = 1
    c.__init__(5)
    assert (c.capacity, len(c)) == (5, 0)
    c._lock_it()
    c._unlock_it()
    c._unlock_it()  # the plain cache's lock steps do nothing
    c.__init__(3, True)
    c._lock_it()
    with pytest.raises(RuntimeError, match="re-initialised"):
        c.__init__(4)
    c._unlock_it()
    with pytest.raises(OverflowError):
        c.__init__(-1)
    assert c.capacity == 3  # a bad argument leaves the cache as it was


# ---------------------------------------------------------------------------
# The native method table and the MISSING export
# ---------------------------------------------------------------------------

from native_access import capsule_pointer as _capsule_pointer  # noqa: E402


def missing_sentinel() -> object:
    ptr = _capsule_pointer(rm.__pyx_capi__["MISSING"], b"PyObject *")
    return ctypes.cast(ptr, ctypes.POINTER(ctypes.py_object)).contents.value


class VTable:
    """The LRUCache method table, called through ctypes (with the GIL held)."""

    obj = ctypes.py_object
    long = ctypes.c_int32 if common._native_long_bits == 32 else ctypes.c_int64
    ptr = ctypes.c_void_p
    signatures = [
        ("clear", None, [obj]),
        ("length", ctypes.c_size_t, [obj]),
        ("_has", ctypes.c_int, [obj, long, obj]),
        ("_get", obj, [obj, long, obj, ptr]),
        ("_set", None, [obj, long, obj, obj]),
        ("_delete", None, [obj, long, obj]),
        ("_pop", obj, [obj, long, obj, ptr]),
        ("_lock_it", None, [obj]),
        ("_unlock_it", None, [obj]),
        ("has", ctypes.c_int, [obj, obj]),
        ("get", obj, [obj, obj, ptr]),
        ("set", None, [obj, obj, obj]),
        ("delete", None, [obj, obj]),
        ("pop", obj, [obj, obj, ptr]),
        ("_collect_keys", obj, [obj]),
        ("_collect_values", obj, [obj]),
        ("_collect_items", obj, [obj]),
    ]

    def __init__(self) -> None:
        base = _capsule_pointer(LRUCache.__dict__["__pyx_vtable__"], None)
        slots = ctypes.cast(base, ctypes.POINTER(ctypes.c_void_p))
        for i, (name, restype, argtypes) in enumerate(self.signatures):
            setattr(self, name, ctypes.PYFUNCTYPE(restype, *argtypes)(slots[i]))


class OptArg(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32), ("value", ctypes.py_object)]


def test_method_table_slots():
    vt = VTable()
    c = LRUCache(3)
    vt.set(c, "a", 1)
    vt._set(c, hash("b"), "b", 2)
    assert c.items() == [("a", 1), ("b", 2)]
    assert vt.length(c) == 2
    assert vt._has(c, hash("a"), "a") == 1 and vt.has(c, "zz") == 0
    assert vt._get(c, hash("a"), "a", None) == 1 and c.tail == "a"
    assert vt._get(c, hash("zz"), "zz", None) is missing_sentinel()
    dflt = OptArg(1, "dflt")
    assert vt._get(c, hash("zz"), "zz", ctypes.addressof(dflt)) == "dflt"
    assert vt.get(c, "zz", None) is None
    assert vt.get(c, "zz", ctypes.addressof(dflt)) == "dflt"
    assert vt._collect_keys(c) == ["b", "a"]
    assert vt._collect_values(c) == [2, 1]
    assert vt._collect_items(c) == [("b", 2), ("a", 1)]
    assert vt._pop(c, hash("b"), "b", None) == 2
    assert vt._pop(c, hash("b"), "b", None) is missing_sentinel()
    assert vt.pop(c, "b", None) is None
    vt._delete(c, hash("a"), "a")
    vt.set(c, "q", 1)
    vt.delete(c, "q")
    assert len(c) == 0
    vt.set(c, "q", 1)
    vt.clear(c)
    assert len(c) == 0
    vt._lock_it(c)
    vt._unlock_it(c)
    with pytest.raises(TypeError):
        vt.set(c, [], 1)
    assert vt.length(LRUCache.__new__(LRUCache)) == 0


def test_stored_missing_reads_as_absent():
    c = LRUCache(3)
    c["m"] = missing_sentinel()
    assert c.get("m") is None and c.get("m", 5) == 5
    with pytest.raises(KeyError):
        c["m"]


def native_long_constant(name: str) -> int:
    ptr = _capsule_pointer(common.__pyx_capi__[name], b"long const ")
    width = ctypes.c_int32 if common._native_long_bits == 32 else ctypes.c_int64
    return ctypes.cast(ptr, ctypes.POINTER(width)).contents.value


def test_native_key_equal_to_empty_key_is_stored_and_found():
    """A native key equal to the empty-slot marker is filed under another
    value; keys that may have that value, and the marker's neighbours, all
    keep entries of their own."""
    vt = VTable()
    bits = common._native_long_bits
    empty = native_long_constant("EMPTY_KEY")

    def wrap(v: int) -> int:
        v &= (1 << bits) - 1
        return v - (1 << bits) if v >> (bits - 1) else v

    native = [empty, wrap(empty ^ (1 << (bits - 1))), wrap(empty ^ 1), wrap(empty + 1), wrap(empty - 1), empty]
    c = LRUCache(8)
    keys = [Key() for _ in native]
    for k, nk in zip(keys, native):
        vt._set(c, nk, k, nk)
    assert c.keys() == keys
    assert all(vt._get(c, nk, k, None) == nk for k, nk in zip(keys, native))
    assert vt._has(c, empty, keys[0]) == 1 and vt._has(c, empty, Key()) == 0
    vt._delete(c, empty, keys[0])
    assert vt._get(c, empty, keys[0], None) is missing_sentinel()
    assert all(vt._get(c, nk, k, None) == nk for k, nk in zip(keys[1:], native[1:]))
    assert vt.length(c) == len(native) - 1
    c.clear()
    ints = list(dict.fromkeys(native))  # the same, through the interpreter's hash
    for k, i in zip(keys, ints):
        c[i] = k
    assert all(c[i] is k for k, i in zip(keys, ints))


@pytest.mark.parametrize("key", [0, -5, 2**29, 2**40, -(2**40), 2**70, -(10**30)])
def test_equal_ints_that_are_other_objects_find_the_entry(key):
    cache = LRUCache(8)
    cache[key] = "v"
    copy = int(str(key))
    assert cache.get(copy) == "v" and copy in cache and cache.pop(copy) == "v" and len(cache) == 0
    cache[key] = "v"
    assert cache.get(key + 1) is None and cache.get(float(key)) == ("v" if float(key) == key else None)
    if key == 0:
        assert cache.get(False) == "v"


NAN = float("nan")


@pytest.mark.parametrize(
    "stored, probe, same",
    [
        (1, 1.0, True),
        (1.0, True, True),
        (False, 0.0, True),
        (-0.0, 0, True),
        (0.0, float("-0.0"), True),
        (2**60, float(2**60), True),  # past the integers a double holds exactly: left to the interpreter
        (float(2**60), 2**60, True),
        (float("inf"), float("inf"), True),
        (NAN, NAN, True),  # the same object
        (NAN, float("nan"), False),  # another NaN: equal to nothing, its hash is its identity's
        (b"key", bytes(bytearray(b"key")), True),
        ("a", b"a", False),  # equal hashes, unequal types
        ((1, "a", b"b", 2.0), (1.0, "".join(["a"]), b"b", 2), True),
        ((1, (2, (3, (4, (5, (6,)))))), (1, (2, (3, (4, (5, (6.0,)))))), True),  # nested past the native depth
        ((1, (2, 3)), (1, (2, 4)), False),
        ((), (), True),
    ],
)
def test_primitive_keys_equal_across_objects_and_types(stored, probe, same):
    cache = LRUCache(8)
    cache[stored] = "v"
    assert (probe in cache, cache.get(probe)) == ((True, "v") if same else (False, None))
    assert len(cache) == 1 and cache.keys()[0] is stored


def test_tuple_keys_with_other_objects_use_their_comparison():
    a, b = Logged("a", 9), Logged("b", 9)
    cache = LRUCache(8)
    cache[(1, a)] = "a"
    Logged.log.clear()
    assert cache.get((1, b)) is None and Logged.log == ["a"]
    assert cache.get((1.0, a)) == "a"
